// The SOS list.
#include <cstdlib>
#include <cstring>
#include <new>

#include "access/wqsos.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"

namespace {

constexpr uint16_t kTagEntry = 0x00A0;
constexpr uint16_t kTagId = 0x80A5;
constexpr uint16_t kTagExtra = 0x80A6;
constexpr uint16_t kTagData = 0x80A7;

// The format has two levels: the list holds entry records, and the bytes of each record follow
// kEntrySchema. No row count is passed to WQTLV_Create, so the zero row has to end the table.
constexpr WQTlvSchemaRow kListSchema[] = {
    {kTagEntry, 0, WQTLV_TYPE_RECORD, 0, 1},
    {0, 0, 0, 0, 0},
};
constexpr WQTlvSchemaRow kEntrySchema[] = {
    {kTagId, 0, WQTLV_TYPE_GUID, 1, 1},
    {kTagExtra, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagData, 0, WQTLV_TYPE_BLOB, 1, 1},
    {0, 0, 0, 0, 0},
};

// Destroys the context on every way out of Encode and Decode, early returns included.
struct Tlv {
  WQTlvContext* p = nullptr;
  ~Tlv() { WQTLV_Destroy(p); }
};

bool Copy(const WQBstr source, WQBstr* target) {
  *target = nullptr;
  // A null source is a valid absent value and gives true with a null target; false means only that
  // the allocation failed.
  if (source == nullptr) {
    return true;
  }
  *target = WQBSTR_AllocBytes(source, WQBSTR_ByteLen(source));
  return *target != nullptr;
}

// Owns its two strings but not its neighbours. Deleting an entry does not take it out of the
// chain, so linked entries are removed through Unlink.
struct WQSosEntry {
  GUID id;
  WQBstr extra = nullptr;
  WQBstr data = nullptr;
  WQSosEntry* prev = nullptr;
  WQSosEntry* next = nullptr;
  ~WQSosEntry() {
    WQBSTR_Free(extra);
    WQBSTR_Free(data);
  }
};

// Positions start at 1, because Find returns 0 for an unknown id, and those behind a removed entry
// move down by one. The list stores copies of the strings it is given and hands out copies, which
// belong to the caller.
class CCtlSos : public CWQInternalComRootTpl<CCtlSos>,
                public virtual iCtlSos,
                public virtual iCtlEncoderDecoder,
                public virtual iCtlObject {
 public:
  using Interfaces = WQInterfaces<CCtlSos, iCtlSos, iCtlEncoderDecoder, iCtlObject>;

  ~CCtlSos() override { RemoveAll(); }

  HRESULT Add(const GUID* id, const WQBstr extra, const WQBstr data) override {
    // extra may be null, data may not. The id is not compared with those already present: a
    // duplicate is appended, and Find goes on returning the earlier entry.
    if (id == nullptr || data == nullptr) {
      return E_INVALIDARG;
    }
    auto* e = new (std::nothrow) WQSosEntry;
    if (e == nullptr) {
      return E_OUTOFMEMORY;
    }
    e->id = *id;
    // The entry joins the list only when it is complete; if the second copy fails, its destructor
    // frees the first.
    if (!Copy(extra, &e->extra) || !Copy(data, &e->data)) {
      delete e;
      return E_OUTOFMEMORY;
    }
    Append(e);
    return S_OK;
  }

  uint32_t Find(const GUID* id, WQBstr* extra, WQBstr* data) override {
    if (extra != nullptr) {
      *extra = nullptr;
    }
    if (data != nullptr) {
      *data = nullptr;
    }
    if (id == nullptr) {
      return 0;
    }
    uint32_t position = 1;
    for (WQSosEntry* e = head_; e != nullptr; e = e->next, ++position) {
      if (memcmp(&e->id, id, sizeof(GUID)) == 0) {
        // The position is returned even when a copy runs out of memory; the output is then null,
        // and a failed extra leaves data null too.
        if ((extra == nullptr || Copy(e->extra, extra)) && data != nullptr) {
          Copy(e->data, data);
        }
        return position;
      }
    }
    return 0;
  }

  uint32_t GetCount() override { return count_; }

  HRESULT GetAt(uint32_t position, GUID* id, WQBstr* extra, WQBstr* data) override {
    WQSosEntry* e = At(position);
    if (e == nullptr) {
      return E_NOTFOUND;
    }
    WQBstr extraCopy = nullptr;
    WQBstr dataCopy = nullptr;
    // Both copies are made before any output is written, so on failure the caller's variables keep
    // their values.
    if ((extra != nullptr && !Copy(e->extra, &extraCopy)) || (data != nullptr && !Copy(e->data, &dataCopy))) {
      WQBSTR_Free(extraCopy);
      return E_OUTOFMEMORY;
    }
    if (id != nullptr) {
      *id = e->id;
    }
    if (extra != nullptr) {
      *extra = extraCopy;
    }
    if (data != nullptr) {
      *data = dataCopy;
    }
    return S_OK;
  }

  HRESULT Remove(uint32_t position) override {
    WQSosEntry* e = At(position);
    if (e == nullptr) {
      return E_NOTFOUND;
    }
    Unlink(e);
    return S_OK;
  }

  HRESULT Encode(uint8_t** bytes, uint32_t* size) override {
    if (bytes == nullptr || size == nullptr) {
      return E_POINTER;
    }
    *bytes = nullptr;
    *size = 0;
    Tlv list;
    Tlv entry;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, kListSchema, nullptr, nullptr, &list.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Create(WQTLV_MODE_WRITER, kEntrySchema, nullptr, nullptr, &entry.p);
    }
    for (WQSosEntry* e = head_; e != nullptr && SUCCEEDED(hr); e = e->next) {
      // The reader refuses empty data: such a list is not written.
      if (WQBSTR_ByteLen(e->data) == 0) {
        hr = E_INVALID_DATA;
        break;
      }
      // One entry writer serves all entries. Its finished record has to go into the list writer
      // before the reset that readies it for the next entry.
      hr = WQTLV_PutGuid(entry.p, kTagId, &e->id);
      if (SUCCEEDED(hr)) {
        hr = WQTLV_PutBlob(entry.p, kTagData, e->data, WQBSTR_ByteLen(e->data));
      }
      // An empty extra is left out, so Decode gives it back as null.
      if (SUCCEEDED(hr) && WQBSTR_ByteLen(e->extra) != 0) {
        hr = WQTLV_PutBlob(entry.p, kTagExtra, e->extra, WQBSTR_ByteLen(e->extra));
      }
      const uint8_t* record = nullptr;
      uint32_t length = 0;
      if (SUCCEEDED(hr)) {
        hr = WQTLV_Finish(entry.p, &record, &length);
      }
      if (SUCCEEDED(hr)) {
        hr = WQTLV_PutRecord(list.p, kTagEntry, record, length);
      }
      if (SUCCEEDED(hr)) {
        hr = WQTLV_Reset(entry.p);
      }
    }
    const uint8_t* record = nullptr;
    uint32_t length = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Finish(list.p, &record, &length);
    }
    // A list that encodes to nothing is a success with *bytes null and *size 0.
    if (FAILED(hr) || length == 0) {
      return FAILED(hr) ? hr : S_OK;
    }
    *bytes = static_cast<uint8_t*>(malloc(length));
    if (*bytes == nullptr) {
      return E_OUTOFMEMORY;
    }
    // The finished bytes are not the caller's to free, and their writer is destroyed on return, so
    // the caller gets its own malloc copy.
    memcpy(*bytes, record, length);
    *size = length;
    return S_OK;
  }

  HRESULT Decode(const uint8_t* bytes, uint32_t size) override {
    // The old content goes first, whatever comes of the new bytes. If a record fails, the entries
    // decoded before it stay in the list.
    RemoveAll();
    Tlv list;
    Tlv entry;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kListSchema, nullptr, nullptr, &list.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Create(WQTLV_MODE_READER, kEntrySchema, nullptr, nullptr, &entry.p);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Load(list.p, bytes, size);
    }
    for (uint32_t n = 1; SUCCEEDED(hr); ++n) {
      const uint8_t* record = nullptr;
      uint32_t length = 0;
      hr = WQTLV_GetRecord(list.p, kTagEntry, n, &record, &length);
      // The end of the list is recognised only here, directly after WQTLV_GetRecord. An E_NOTFOUND
      // that comes out of DecodeEntry stops the loop and is returned as an error.
      if (hr == E_NOTFOUND) {
        return S_OK;
      }
      // A record of length 0 is passed over without adding an entry.
      if (SUCCEEDED(hr) && length != 0) {
        hr = DecodeEntry(entry.p, record, length);
      }
    }
    return hr;
  }

  HRESULT Clone(iCtlObject** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = nullptr;
    // Add copies the strings, so the two objects share none, and adding in list order keeps the
    // positions the same.
    return CreateInstanceFilled(IID_iCtlObject, reinterpret_cast<void**>(out), [this](CCtlSos* copy) {
      HRESULT hr = S_OK;
      for (WQSosEntry* e = head_; e != nullptr && SUCCEEDED(hr); e = e->next) {
        hr = copy->Add(&e->id, e->extra, e->data);
      }
      return hr;
    });
  }

  // Attachments are not stored, so GetAttached has nothing but null to return.
  void SetAttached(uint32_t, IUnknown*) override {}
  IUnknown* GetAttached(uint32_t) override { return nullptr; }

 private:
  HRESULT DecodeEntry(WQTlvContext* reader, const uint8_t* record, uint32_t length) {
    HRESULT hr = WQTLV_Load(reader, record, length);
    auto* e = new (std::nothrow) WQSosEntry;
    if (e == nullptr) {
      return E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetGuid(reader, kTagId, 1, &e->id);
    }
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetBlob(reader, kTagData, 1, &value, &valueLength);
    }
    // Data must be present and not empty, which matches the check in Encode.
    if (SUCCEEDED(hr) && valueLength == 0) {
      hr = E_INVALID_DATA;
    }
    if (SUCCEEDED(hr)) {
      // The entry takes a copy because the same reader is loaded again with the next record.
      e->data = WQBSTR_AllocBytes(value, valueLength);
      hr = e->data != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
      // extra is optional: when it is absent or empty, the field stays null and the entry is still
      // accepted.
      hr = WQTLV_GetBlob(reader, kTagExtra, 1, &value, &valueLength);
      if (SUCCEEDED(hr) && valueLength != 0) {
        e->extra = WQBSTR_AllocBytes(value, valueLength);
        hr = e->extra != nullptr ? S_OK : E_OUTOFMEMORY;
      } else if (hr == E_NOTFOUND) {
        hr = S_OK;
      }
    }
    if (FAILED(hr)) {
      delete e;
      return hr;
    }
    Append(e);
    return S_OK;
  }

  WQSosEntry* At(uint32_t position) {
    // This check is the only bound on the walk below, so count_ must always equal the number of
    // linked entries.
    if (position == 0 || position > count_) {
      return nullptr;
    }
    WQSosEntry* e = head_;
    for (uint32_t i = 1; i < position; ++i) {
      e = e->next;
    }
    return e;
  }

  void Append(WQSosEntry* e) {
    // The old tail has to be read before tail_ moves. The entry is then hung behind it, or becomes
    // head_ in an empty list; its next is still null from construction.
    e->prev = tail_;
    (tail_ != nullptr ? tail_->next : head_) = e;
    tail_ = e;
    ++count_;
  }

  // An entry with no predecessor is the head and one with no successor is the tail, so head_ or
  // tail_ is changed in place of the missing neighbour. Removing the only entry sets both to null.
  // The delete comes last, as the links are read from the entry.
  void Unlink(WQSosEntry* e) {
    (e->prev != nullptr ? e->prev->next : head_) = e->next;
    (e->next != nullptr ? e->next->prev : tail_) = e->prev;
    --count_;
    delete e;
  }

  void RemoveAll() {
    // Unlink moves head_ on each time, so the loop ends with an empty list that can be filled
    // again, as Decode does.
    while (head_ != nullptr) {
      Unlink(head_);
    }
  }

  // head_ and tail_ are both null exactly when count_ is 0; Append and Unlink keep the three in
  // step.
  WQSosEntry* head_ = nullptr;
  WQSosEntry* tail_ = nullptr;
  uint32_t count_ = 0;
};

}  // namespace

HRESULT WQACC_CreateCtlSos(iCtlSos** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CCtlSos::CreateInstance(IID_iCtlSos, reinterpret_cast<void**>(out));
}
