// The extension map: values under 16-byte ids, kept in id order.
#include <cstdlib>
#include <cstring>
#include <new>

#include "access/wqctl.h"
#include "cryptocore/wqcc.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"

namespace {

// The stored form has two levels: each map item is a record under 194, which holds the id under
// 192 and the value under 193. Stored maps are read back by these numbers, so they must not
// change.
constexpr uint16_t kTagMapItem = 194;
constexpr uint16_t kTagItemId = 192;
constexpr uint16_t kTagItemValue = 193;

constexpr WQTlvSchemaRow kMapSchema[] = {
    {kTagMapItem, 0, WQTLV_TYPE_RECORD, 0, 65535},
    {0, 0, 0, 0, 0},
};
constexpr WQTlvSchemaRow kItemSchema[] = {
    {kTagItemId, 0, WQTLV_TYPE_GUID, 1, 1},
    {kTagItemValue, 0, WQTLV_TYPE_BLOB, 1, 1},
    {0, 0, 0, 0, 0},
};

// Owns one codec object.
struct Tlv {
  WQTlvContext* p = nullptr;
  ~Tlv() { WQTLV_Destroy(p); }
};

// Adds object identity and reference counting only; the map itself is in the base class, so other
// classes can inherit it as well.
class CExtensionsContainer : public CWQInternalComRootTpl<CExtensionsContainer>, public CWQCtlExtensionsBase {
 public:
  using Interfaces = WQInterfaces<CExtensionsContainer, iCtlExtensions>;
};

}  // namespace

// A node of a singly linked list with unique ids in ascending memcmp order. The node owns its copy
// of the value, which may be NULL, and holds one reference on the object. Objects live in memory
// only: neither CopyTo nor EncodeExtensions passes them on.
struct CWQCtlExtensionsBase::Entry {
  uint8_t id[16];
  WQBstr value = nullptr;
  IUnknown* object = nullptr;
  Entry* next = nullptr;
};

void WQACC_WipeFreeBstr(WQBstr value) {
  if (value != nullptr) {
    // Must come before the free, while the length and the bytes can still be reached.
    WQCC_Wipe(value, WQBSTR_ByteLen(value));
    WQBSTR_Free(value);
  }
}

CWQCtlExtensionsBase::~CWQCtlExtensionsBase() { Clear(); }

CWQCtlExtensionsBase::Entry* CWQCtlExtensionsBase::Find(const uint8_t* id) {
  for (Entry* e = head_; e != nullptr; e = e->next) {
    if (memcmp(e->id, id, 16) == 0) {
      return e;
    }
  }
  return nullptr;
}

uint32_t CWQCtlExtensionsBase::GetCount() { return count_; }

// Index counts from 0: with three entries, 2 is the last and 3 gives E_NOTFOUND. The id is written
// after the value has been copied, so running out of memory leaves it untouched.
HRESULT CWQCtlExtensionsBase::GetAt(uint32_t index, uint8_t* id, WQBstr* value) {
  Entry* e = head_;
  for (uint32_t i = 0; e != nullptr && i < index; ++i) {
    e = e->next;
  }
  if (e == nullptr) {
    return E_NOTFOUND;
  }
  if (value != nullptr) {
    *value = nullptr;
    if (e->value != nullptr) {
      *value = WQBSTR_AllocBytes(e->value, WQBSTR_ByteLen(e->value));
      if (*value == nullptr) {
        return E_OUTOFMEMORY;
      }
    }
  }
  if (id != nullptr) {
    memcpy(id, e->id, 16);
  }
  return S_OK;
}

// Never overwrites: to change a value, call Remove first, which also drops the attached object.
HRESULT CWQCtlExtensionsBase::SetValue(const uint8_t* id, const WQBstr value) {
  if (id == nullptr) {
    return E_INVALIDARG;
  }
  // Walking the links instead of the nodes makes inserting at the head the same as anywhere else.
  // With ids 10 and 30 in the list, 20 stops at the link to 30 and goes in between.
  Entry** link = &head_;
  while (*link != nullptr && memcmp((*link)->id, id, 16) < 0) {
    link = &(*link)->next;
  }
  if (*link != nullptr && memcmp((*link)->id, id, 16) == 0) {
    return S_OK;  // the value already there wins
  }
  Entry* e = new (std::nothrow) Entry;
  if (e == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(e->id, id, 16);
  if (value != nullptr) {
    e->value = WQBSTR_AllocBytes(value, WQBSTR_ByteLen(value));
    if (e->value == nullptr) {
      delete e;
      return E_OUTOFMEMORY;
    }
  }
  // Linked in only when complete, so the failures above leave the list and the count unchanged.
  e->next = *link;
  *link = e;
  ++count_;
  return S_OK;
}

// An entry without a value gives S_OK and NULL; E_NOTFOUND means there is no entry, and the output
// is then not written.
HRESULT CWQCtlExtensionsBase::GetValue(const uint8_t* id, WQBstr* value) {
  if (id == nullptr || value == nullptr) {
    return E_INVALIDARG;
  }
  Entry* e = Find(id);
  if (e == nullptr) {
    return E_NOTFOUND;
  }
  *value = nullptr;
  if (e->value != nullptr) {
    *value = WQBSTR_AllocBytes(e->value, WQBSTR_ByteLen(e->value));
    if (*value == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

HRESULT CWQCtlExtensionsBase::Remove(const uint8_t* id) {
  if (id == nullptr) {
    return E_INVALIDARG;
  }
  for (Entry** link = &head_; *link != nullptr; link = &(*link)->next) {
    Entry* e = *link;
    if (memcmp(e->id, id, 16) == 0) {
      *link = e->next;
      // The entry is out of the list and the count before its object is released, so code run by
      // that release finds a consistent map.
      --count_;
      WQACC_WipeFreeBstr(e->value);
      if (e->object != nullptr) {
        e->object->Release();
      }
      delete e;
      return S_OK;
    }
  }
  return E_NOTFOUND;
}

// The entry must already exist, so SetValue comes first. NULL detaches the current object.
HRESULT CWQCtlExtensionsBase::SetObject(const uint8_t* id, IUnknown* object) {
  if (id == nullptr) {
    return E_INVALIDARG;
  }
  Entry* e = Find(id);
  if (e == nullptr) {
    return E_NOTFOUND;
  }
  if (object != nullptr) {
    // The new reference is taken before the old one is dropped; otherwise setting the same object
    // again could destroy it.
    object->AddRef();
  }
  IUnknown* old = e->object;
  e->object = object;
  if (old != nullptr) {
    old->Release();
  }
  return S_OK;
}

HRESULT CWQCtlExtensionsBase::GetObject(const uint8_t* id, IUnknown** object) {
  if (id == nullptr || object == nullptr) {
    return E_INVALIDARG;
  }
  Entry* e = Find(id);
  if (e == nullptr) {
    return E_NOTFOUND;
  }
  *object = e->object;
  if (*object != nullptr) {
    (*object)->AddRef();
  }
  return S_OK;
}

void CWQCtlExtensionsBase::Clear() {
  while (head_ != nullptr) {
    // The id passed lies inside the entry being deleted. This works because Remove does not read
    // it again once the entry has matched.
    Remove(head_->id);
  }
}

// Merges into the target, which keeps its own value for an id both hold if it is a map of this
// class. A failure leaves the entries copied so far.
HRESULT CWQCtlExtensionsBase::CopyTo(iCtlExtensions* target) {
  if (target == nullptr) {
    return E_INVALIDARG;
  }
  for (Entry* e = head_; e != nullptr; e = e->next) {
    HRESULT hr = target->SetValue(e->id, e->value);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

// The buffer comes from malloc and the caller frees it. A map with nothing to store gives S_OK
// with NULL and 0.
HRESULT CWQCtlExtensionsBase::EncodeExtensions(uint8_t** bytes, uint32_t* size) {
  if (bytes == nullptr || size == nullptr) {
    return E_INVALIDARG;
  }
  *bytes = nullptr;
  *size = 0;
  Tlv map;
  Tlv item;
  HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, kMapSchema, nullptr, nullptr, &map.p);
  if (SUCCEEDED(hr)) {
    hr = WQTLV_Create(WQTLV_MODE_WRITER, kItemSchema, nullptr, nullptr, &item.p);
  }
  for (Entry* e = head_; SUCCEEDED(hr) && e != nullptr; e = e->next) {
    const uint32_t length = WQBSTR_ByteLen(e->value);
    // An entry with an empty value is not stored, so it is gone after a round trip; the decoder
    // skips empty values too.
    if (length == 0) {
      continue;
    }
    const uint8_t* record = nullptr;
    uint32_t recordLength = 0;
    hr = WQTLV_PutGuid(item.p, kTagItemId, e->id);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutBlob(item.p, kTagItemValue, e->value, length);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Finish(item.p, &record, &recordLength);
    }
    // The record still belongs to the item writer, so it goes into the map before the reset that
    // readies the writer for the next entry.
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutRecord(map.p, kTagMapItem, record, recordLength);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Reset(item.p);
    }
  }
  const uint8_t* record = nullptr;
  uint32_t length = 0;
  if (SUCCEEDED(hr)) {
    hr = WQTLV_Finish(map.p, &record, &length);
  }
  if (FAILED(hr) || length == 0) {
    return FAILED(hr) ? hr : S_OK;
  }
  *bytes = static_cast<uint8_t*>(malloc(length));
  if (*bytes == nullptr) {
    return E_OUTOFMEMORY;
  }
  // Copied out because the writer, and the record with it, is destroyed on return.
  memcpy(*bytes, record, length);
  *size = length;
  return S_OK;
}

// Adds to what the map already holds; for an id that is present, the existing value stays. A
// failure keeps the items added before it.
HRESULT CWQCtlExtensionsBase::DecodeExtensions(const uint8_t* bytes, uint32_t size) {
  Tlv map;
  Tlv item;
  HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kMapSchema, nullptr, nullptr, &map.p);
  if (SUCCEEDED(hr)) {
    hr = WQTLV_Create(WQTLV_MODE_READER, kItemSchema, nullptr, nullptr, &item.p);
  }
  if (SUCCEEDED(hr)) {
    hr = WQTLV_Load(map.p, bytes, size);
  }
  // Positions count from 1 and the end shows as E_NOTFOUND: with two items, n = 3 ends the loop
  // with S_OK.
  for (uint32_t n = 1; SUCCEEDED(hr); ++n) {
    const uint8_t* record = nullptr;
    uint32_t length = 0;
    hr = WQTLV_GetRecord(map.p, kTagMapItem, n, &record, &length);
    if (hr == E_NOTFOUND) {
      return S_OK;
    }
    if (FAILED(hr)) {
      return hr;
    }
    uint8_t id[16];
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    // Items that do not read are skipped: older writers may add other kinds.
    if (length == 0 || FAILED(WQTLV_Load(item.p, record, length)) ||
        FAILED(WQTLV_GetGuid(item.p, kTagItemId, 1, id)) || Find(id) != nullptr ||
        FAILED(WQTLV_GetBlob(item.p, kTagItemValue, 1, &value, &valueLength)) || valueLength == 0) {
      continue;
    }
    WQBstr copy = WQBSTR_AllocBytes(value, valueLength);
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    // SetValue stores its own copy, so this one is wiped and freed whether or not that succeeded.
    hr = SetValue(id, copy);
    WQACC_WipeFreeBstr(copy);
  }
  // Reached only with a failure, from the setup or from SetValue; the normal end returns inside
  // the loop.
  return hr;
}

HRESULT WQACC_CreateExtensionsContainer(iCtlExtensions** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CExtensionsContainer::CreateInstance(IID_iCtlExtensions, reinterpret_cast<void**>(out));
}
