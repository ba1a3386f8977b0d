// The collection of the accesses of one content key.
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/rtc.h"
#include "wrappings/wrapping_util.h"

namespace {

using namespace wqwrap;

// Each tag marks the record of one whole access nested in the collection's bytes. Decode learns
// the kind from the tag alone and picks the class to create by it.
enum : uint16_t {
  kTagPassword = 32865,
  kTagCertificate = 32866,
  kTagIndirect = 32867,
};

// No kind has to occur, so a collection without accesses fits the schema as well.
constexpr WQTlvSchemaRow kSchema[] = {
    {kTagPassword, 0, WQTLV_TYPE_RECORD, 0, 65535},
    {kTagCertificate, 0, WQTLV_TYPE_RECORD, 0, 65535},
    {kTagIndirect, 0, WQTLV_TYPE_RECORD, 0, 65535},
    {0, 0, 0, 0, 0},
};

// The stored element of each kind, in the order a read takes them.
struct KindTag {
  uint32_t type;
  uint16_t tag;
};
// PutItem looks up a tag by type, and Decode walks the rows from top to bottom, so their order
// decides the positions after a read. With a certificate access created at time 3 and a password
// access at time 5, Encode writes the certificate first, yet Decode puts the password at position
// 1 and the certificate at 2. A new kind needs a row here, a row in kSchema and a case in
// CreateEmpty.
constexpr KindTag kKindTags[] = {
    {WQACC_TYPE_PASSWORD, kTagPassword},
    {WQACC_TYPE_CERTIFICATE, kTagCertificate},
    {WQACC_TYPE_INDIRECT, kTagIndirect},
};

// Creates an access of the given kind with nothing in it, neither source nor data; CreateWrapping
// and AppendDecoded add those. An unknown type gives E_INTERNAL and a null *out.
HRESULT CreateEmpty(uint32_t type, iCtlWrapping** out) {
  *out = nullptr;
  IUnknown* object = nullptr;
  HRESULT hr = E_INTERNAL;
  switch (type) {
    case WQACC_TYPE_PASSWORD: {
      // Each factory wants a pointer to its own interface type, hence a separate p in each case
      // that is then converted to IUnknown.
      iCtlWrappingPwd* p = nullptr;
      hr = WQACC_CreateWrappingPwd(&p);
      object = p;
      break;
    }
    case WQACC_TYPE_CERTIFICATE: {
      iCtlWrappingRSA* p = nullptr;
      hr = WQACC_CreateWrappingRSA(&p);
      object = p;
      break;
    }
    case WQACC_TYPE_INDIRECT: {
      iCtlWrappingInd* p = nullptr;
      hr = WQACC_CreateWrappingInd(&p);
      object = p;
      break;
    }
    default:
      return E_INTERNAL;
  }
  if (SUCCEEDED(hr)) {
    // The query takes a reference of its own, so the one from the factory is dropped afterwards.
    // The caller ends up with exactly one, and if the query fails the Release lets go of the new
    // object.
    hr = object->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(out));
    object->Release();
  }
  return hr;
}

// qsort passes pointers to the array slots, and the slots are pointers themselves, hence the extra
// level of indirection.
int CompareByAge(const void* a, const void* b) {
  return WQACC_CompareWrappingsByAge(*static_cast<iCtlWrapping* const*>(a), *static_cast<iCtlWrapping* const*>(b));
}

// A doubly linked list of accesses that holds one reference on each item. Callers address items by
// positions from 1 to count_, and a position shifts down when an earlier item is removed. The
// source path and kind kept here are handed to accesses made by CreateWrapping or Decode, while
// those passed to Add keep their own.
class CWrappings : public CWQInternalComRootTpl<CWrappings>,
                   public virtual iCtlWrappings,
                   public virtual iCtlEncoderDecoder,
                   public virtual iCtlObject {
 public:
  using Interfaces = WQInterfaces<CWrappings, iCtlWrappings, iCtlEncoderDecoder, iCtlObject>;

  ~CWrappings() override {
    // Unlink moves head_ on to the next node, which is what ends this loop, and releases the item.
    while (head_ != nullptr) {
      Unlink(head_);
    }
    for (IUnknown* object : attached_) {
      if (object != nullptr) {
        object->Release();
      }
    }
    WQBSTR_Free(source_);
  }

  uint32_t GetCount() override { return count_; }

  HRESULT GetDescriptions(WQAccessDescription** records, uint32_t* count) override {
    if (records == nullptr || count == nullptr) {
      return E_POINTER;
    }
    *records = nullptr;
    *count = 0;
    if (count_ == 0) {
      return S_OK;  // nothing the free function would have to release
    }
    // The array is zeroed, so after a failure partway the free function can be given the full
    // count: the entries not yet filled hold no stray pointers.
    auto* array = static_cast<WQAccessDescription*>(calloc(count_, sizeof(WQAccessDescription)));
    if (array == nullptr) {
      return E_OUTOFMEMORY;
    }
    uint32_t filled = 0;
    for (Node* n = head_; n != nullptr; n = n->next, ++filled) {
      HRESULT hr = n->item->GetDescription(&array[filled]);
      if (FAILED(hr)) {
        WQACC_FreeAccessRecords(array, count_);
        return hr;
      }
    }
    *records = array;
    *count = filled;
    return S_OK;
  }

  // A null wrapping turns the call into a test whether the position exists. Otherwise the caller
  // gets a reference to release.
  HRESULT GetItem(uint32_t position, iCtlWrapping** wrapping) override {
    Node* n = At(position);
    if (n == nullptr) {
      return E_NOTFOUND;
    }
    if (wrapping != nullptr) {
      n->item->AddRef();
      *wrapping = n->item;
    }
    return S_OK;
  }

  // Searches from the head, so the first item wins if two share an id. Both outputs are optional
  // and stay untouched when nothing is found; a failing GetId ends the search with that error.
  HRESULT FindById(const uint8_t* id, iCtlWrapping** wrapping, uint32_t* position) override {
    if (id == nullptr) {
      return E_POINTER;
    }
    uint32_t at = 1;
    for (Node* n = head_; n != nullptr; n = n->next, ++at) {
      uint8_t itemId[16];
      HRESULT hr = n->item->GetId(itemId);
      if (FAILED(hr)) {
        return hr;
      }
      if (memcmp(itemId, id, 16) == 0) {
        if (wrapping != nullptr) {
          n->item->AddRef();
          *wrapping = n->item;
        }
        if (position != nullptr) {
          *position = at;
        }
        return S_OK;
      }
    }
    return E_NOTFOUND;
  }

  HRESULT GetAll(iCtlWrapping*** wrappings, uint32_t* count) override {
    if (wrappings != nullptr) {
      // At least one slot is requested, because malloc(0) may return null and an empty collection
      // would then look like a lack of memory.
      auto* array = static_cast<iCtlWrapping**>(malloc((count_ != 0 ? count_ : 1) * sizeof(iCtlWrapping*)));
      if (array == nullptr) {
        return E_OUTOFMEMORY;
      }
      uint32_t i = 0;
      for (Node* n = head_; n != nullptr; n = n->next) {
        // Every pointer in the array carries its own reference. The caller releases each of them
        // and then frees the array, as Encode does.
        n->item->AddRef();
        array[i++] = n->item;
      }
      *wrappings = array;
    }
    if (count != nullptr) {
      *count = count_;
    }
    return S_OK;
  }

  HRESULT EnumIds(IEnumGUID** ids) override {
    if (ids == nullptr) {
      return E_POINTER;
    }
    auto* array = static_cast<GUID*>(malloc((count_ != 0 ? count_ : 1) * sizeof(GUID)));
    if (array == nullptr) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    uint32_t i = 0;
    for (Node* n = head_; n != nullptr && SUCCEEDED(hr); n = n->next, ++i) {
      // The id is written as 16 raw bytes straight into the GUID slot, with no change of byte
      // order.
      hr = n->item->GetId(reinterpret_cast<uint8_t*>(&array[i]));
    }
    if (SUCCEEDED(hr)) {
      hr = WQCOM_CreateEnumGUID(array, count_, ids);
    }
    free(array);
    return hr;
  }

  HRESULT Remove(uint32_t position) override {
    Node* n = At(position);
    if (n == nullptr) {
      return E_NOTFOUND;
    }
    Unlink(n);
    return S_OK;
  }

  // Appends at the tail, so the new item gets position count_. The collection takes its own
  // reference and the caller keeps his. Ids are not compared, so an access added twice is listed
  // twice.
  HRESULT Add(iCtlWrapping* wrapping) override {
    if (wrapping == nullptr) {
      return E_POINTER;
    }
    Node* n = new (std::nothrow) Node;
    if (n == nullptr) {
      return E_OUTOFMEMORY;
    }
    wrapping->AddRef();
    n->item = wrapping;
    n->prev = tail_;
    (tail_ != nullptr ? tail_->next : head_) = n;
    tail_ = n;
    ++count_;
    return S_OK;
  }

  // The new access receives the collection's source but is not put into the list; that takes a
  // separate call of Add.
  HRESULT CreateWrapping(uint32_t type, iCtlWrapping** wrapping) override {
    if (wrapping == nullptr) {
      return E_POINTER;
    }
    WQComPtr<iCtlWrapping> created;
    HRESULT hr = CreateEmpty(type, created.Put());
    if (SUCCEEDED(hr)) {
      hr = created->SetSource(source_, sourceKind_);
    }
    if (FAILED(hr)) {
      *wrapping = nullptr;
      return hr;
    }
    *wrapping = created.Detach();
    return S_OK;
  }

  // The kind changes only once the path has been copied, so the two stay a matching pair on
  // failure. Accesses already in the list are not updated.
  HRESULT SetSource(const wchar_t* path, uint32_t kind) override {
    HRESULT hr = ReplaceBstr(&source_, path);
    if (SUCCEEDED(hr)) {
      sourceKind_ = kind;
    }
    return hr;
  }

  HRESULT GetSource(WQBstr* path, uint32_t* kind) override {
    // Without a stored source the path output is left as it was, so a caller should set it to null
    // beforehand.
    if (path != nullptr && source_ != nullptr && !CopyBstr(source_, path)) {
      return E_OUTOFMEMORY;
    }
    if (kind != nullptr) {
      *kind = sourceKind_;
    }
    return S_OK;
  }

  // Writes the accesses by age rather than by list position, working on a sorted array of
  // references so that the list itself keeps its order.
  HRESULT Encode(uint8_t** bytes, uint32_t* size) override {
    if (bytes == nullptr || size == nullptr) {
      return E_POINTER;
    }
    *bytes = nullptr;
    *size = 0;
    iCtlWrapping** sorted = nullptr;
    uint32_t count = 0;
    HRESULT hr = GetAll(&sorted, &count);
    if (FAILED(hr)) {
      return hr;
    }
    qsort(sorted, count, sizeof *sorted, CompareByAge);
    Tlv w;
    hr = WQTLV_Create(WQTLV_MODE_WRITER, kSchema, nullptr, nullptr, &w.p);
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
      hr = PutItem(w.p, sorted[i]);
    }
    // Runs on failure too: GetAll took a reference on every item, whether or not the item was
    // written.
    for (uint32_t i = 0; i < count; ++i) {
      sorted[i]->Release();
    }
    free(sorted);
    const uint8_t* record = nullptr;
    uint32_t length = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Finish(w.p, &record, &length);
    }
    // A finished record of length 0 is a success with null bytes and size 0, so callers must not
    // take a null pointer for an error.
    if (FAILED(hr) || length == 0) {
      return FAILED(hr) ? hr : S_OK;
    }
    *bytes = static_cast<uint8_t*>(malloc(length));
    if (*bytes == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(*bytes, record, length);
    *size = length;
    return S_OK;
  }

  // Appends to what the list already holds and does not clear it first. Items decoded before a
  // failure stay in the list.
  HRESULT Decode(const uint8_t* bytes, uint32_t size) override {
    Tlv r;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kSchema, nullptr, nullptr, &r.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Load(r.p, bytes, size);
    }
    for (const KindTag& kind : kKindTags) {
      // The record count is not stored, so each kind is read with rising numbers until E_NOTFOUND.
      // That code is reset to S_OK, otherwise the next kind would be skipped.
      for (uint32_t n = 1; SUCCEEDED(hr); ++n) {
        const uint8_t* item = nullptr;
        uint32_t length = 0;
        hr = WQTLV_GetRecord(r.p, kind.tag, n, &item, &length);
        if (hr == E_NOTFOUND) {
          hr = S_OK;
          break;
        }
        // A record of length 0 adds no access, but the numbering goes on past it.
        if (SUCCEEDED(hr) && length != 0) {
          hr = AppendDecoded(kind.type, item, length);
        }
      }
    }
    return FAILED(hr) ? hr : S_OK;
  }

  // The copy gets the source and a clone of each item in list order, so positions match. Attached
  // objects are not carried over.
  HRESULT Clone(iCtlObject** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = nullptr;
    return CreateInstanceFilled(IID_iCtlObject, reinterpret_cast<void**>(out), [this](CWrappings* copy) {
      HRESULT hr = copy->SetSource(source_, sourceKind_);
      for (Node* n = head_; n != nullptr && SUCCEEDED(hr); n = n->next) {
        hr = CloneInto(n->item, copy);
      }
      return hr;
    });
  }

  void SetAttached(uint32_t index, IUnknown* object) override {
    WQRTC_CHECK(index >= 1 && index <= WQACC_ATTACHED_MAX);
    if (index < 1 || index > WQACC_ATTACHED_MAX) {
      return;
    }
    // The new object gains its reference before the old one loses his, so setting the same object
    // again cannot destroy it in between. The slot is already updated when Release runs.
    if (object != nullptr) {
      object->AddRef();
    }
    IUnknown* old = attached_[index - 1];
    attached_[index - 1] = object;
    if (old != nullptr) {
      old->Release();
    }
  }

  IUnknown* GetAttached(uint32_t index) override {
    WQRTC_CHECK(index >= 1 && index <= WQACC_ATTACHED_MAX);
    // Indexes start at 1, so index 1 is slot 0. This test still guards the array where the check
    // above lets execution go on.
    if (index < 1 || index > WQACC_ATTACHED_MAX) {
      return nullptr;
    }
    IUnknown* object = attached_[index - 1];
    // The caller receives a reference of its own and has to release it, null excepted.
    if (object != nullptr) {
      object->AddRef();
    }
    return object;
  }

 private:
  struct Node {
    iCtlWrapping* item = nullptr;
    Node* prev = nullptr;
    Node* next = nullptr;
  };

  // Walks from the head, so the cost grows with the position. Position 0 and positions beyond
  // count_ give null, which GetItem and Remove report as E_NOTFOUND.
  Node* At(uint32_t position) {
    if (position == 0 || position > count_) {
      return nullptr;
    }
    Node* n = head_;
    for (uint32_t i = 1; i < position; ++i) {
      n = n->next;
    }
    return n;
  }

  // Where a neighbour is missing, head_ or tail_ is changed in its place, so removing the sole
  // node leaves both null. The item is released only after the list and count_ are consistent
  // again.
  void Unlink(Node* n) {
    (n->prev != nullptr ? n->prev->next : head_) = n->next;
    (n->next != nullptr ? n->next->prev : tail_) = n->prev;
    --count_;
    n->item->Release();
    delete n;
  }

  static HRESULT PutItem(WQTlvContext* w, iCtlWrapping* wrapping) {
    uint16_t tag = 0;
    for (const KindTag& kind : kKindTags) {
      if (kind.type == wrapping->GetType()) {
        tag = kind.tag;
      }
    }
    // No row uses tag 0, so it serves as the mark for a type without a row.
    if (tag == 0) {
      return E_INTERNAL;
    }
    WQComPtr<iCtlEncoderDecoder> coder;
    HRESULT hr = wrapping->QueryInterface(IID_iCtlEncoderDecoder, coder.PutVoid());
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    if (SUCCEEDED(hr)) {
      hr = coder->Encode(&bytes, &size);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutRecord(w, tag, bytes, size);
    }
    // bytes starts as null, so this is harmless when the query or Encode failed early.
    free(bytes);
    return hr;
  }

  // Adds the access only after decoding and setting the source have both worked. Add takes its own
  // reference, and the local pointer drops the first one on return.
  HRESULT AppendDecoded(uint32_t type, const uint8_t* bytes, uint32_t size) {
    WQComPtr<iCtlWrapping> wrapping;
    WQComPtr<iCtlEncoderDecoder> coder;
    HRESULT hr = CreateEmpty(type, wrapping.Put());
    if (SUCCEEDED(hr)) {
      hr = wrapping.As(&coder);
    }
    if (SUCCEEDED(hr)) {
      hr = coder->Decode(bytes, size);
    }
    if (SUCCEEDED(hr)) {
      hr = wrapping->SetSource(source_, sourceKind_);
    }
    if (SUCCEEDED(hr)) {
      hr = Add(wrapping.Get());
    }
    return hr;
  }

  static HRESULT CloneInto(iCtlWrapping* item, CWrappings* target) {
    WQComPtr<iCtlObject> object;
    WQComPtr<iCtlObject> copy;
    WQComPtr<iCtlWrapping> wrapping;
    HRESULT hr = item->QueryInterface(IID_iCtlObject, object.PutVoid());
    if (SUCCEEDED(hr)) {
      hr = object->Clone(copy.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = copy.As(&wrapping);
    }
    if (SUCCEEDED(hr)) {
      hr = target->Add(wrapping.Get());
    }
    return hr;
  }

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  uint32_t count_ = 0;
  IUnknown* attached_[WQACC_ATTACHED_MAX] = {};
  WQBstr source_ = nullptr;
  uint32_t sourceKind_ = 0;
};

// A missing collection or id is reported as a failure of the look-up.
HRESULT Contains(iCtlWrappings* wrappings, const uint8_t* id, iCtlWrapping** found) {
  return wrappings->FindById(id, found, nullptr);
}

}  // namespace

HRESULT WQACC_CreateWrappings(iCtlWrappings** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWrappings::CreateInstance(IID_iCtlWrappings, reinterpret_cast<void**>(out));
}

// Orders by creation time and then by the id bytes: times 10 and 20 give -1, equal times give the
// result of memcmp. A null access or a failing getter gives 0, so 0 does not prove that the two
// are the same.
int WQACC_CompareWrappingsByAge(iCtlWrapping* a, iCtlWrapping* b) {
  WQFileTime timeA = 0;
  WQFileTime timeB = 0;
  uint8_t idA[16];
  uint8_t idB[16];
  if (a == nullptr || b == nullptr || FAILED(a->GetCreationTime(&timeA)) || FAILED(b->GetCreationTime(&timeB)) ||
      FAILED(a->GetId(idA)) || FAILED(b->GetId(idB))) {
    return 0;
  }
  if (timeA != timeB) {
    return timeA < timeB ? -1 : 1;
  }
  return memcmp(idA, idB, 16);
}

// Compares by id. With X and Y in a, and Y and Z in b, X sets aHasOther, Z sets bHasOther, and Y
// sets modificationDiffers if its two modification times differ. The outputs are optional and are
// written only when the whole comparison succeeds.
HRESULT WQACC_CompareWrappings(iCtlWrappings* a, iCtlWrappings* b, uint32_t* bHasOther, uint32_t* aHasOther,
                               uint32_t* modificationDiffers) {
  if (a == nullptr || b == nullptr) {
    return E_POINTER;
  }
  uint32_t first = 0;
  uint32_t second = 0;
  uint32_t third = 0;
  for (uint32_t i = 1; i <= a->GetCount(); ++i) {
    WQComPtr<iCtlWrapping> item;
    WQComPtr<iCtlWrapping> match;
    uint8_t id[16];
    HRESULT hr = a->GetItem(i, item.Put());
    if (SUCCEEDED(hr)) {
      hr = item->GetId(id);
    }
    if (SUCCEEDED(hr)) {
      hr = Contains(b, id, match.Put());
    }
    // Has to come before the times are read, since match is null for an id that b lacks.
    if (hr == E_NOTFOUND) {
      second = 1;
      continue;
    }
    WQFileTime mine = 0;
    WQFileTime theirs = 0;
    if (SUCCEEDED(hr)) {
      hr = item->GetModificationTime(&mine);
    }
    if (SUCCEEDED(hr)) {
      hr = match->GetModificationTime(&theirs);
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (mine != theirs) {
      third = 1;
    }
  }
  // One id missing from a settles the answer, so this loop stops there. The loop above must go on,
  // as a later pair may still differ in its times.
  for (uint32_t i = 1; i <= b->GetCount() && first == 0; ++i) {
    WQComPtr<iCtlWrapping> item;
    uint8_t id[16];
    HRESULT hr = b->GetItem(i, item.Put());
    if (SUCCEEDED(hr)) {
      hr = item->GetId(id);
    }
    if (SUCCEEDED(hr)) {
      hr = Contains(a, id, nullptr);
    }
    if (hr == E_NOTFOUND) {
      first = 1;
    } else if (FAILED(hr)) {
      return hr;
    }
  }
  if (bHasOther != nullptr) {
    *bHasOther = first;
  }
  if (aHasOther != nullptr) {
    *aHasOther = second;
  }
  if (modificationDiffers != nullptr) {
    *modificationDiffers = third;
  }
  return S_OK;
}
