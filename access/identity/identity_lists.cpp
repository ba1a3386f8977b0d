// The user-identity and approved-identity lists of an object's extension
// map.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "access/wqaccalg.h"
#include "access/wqidentity.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"

namespace {

// Keeps two lists in an object's extension map, one of user identities and one of approvals, each
// as one TLV value under its own id. A read takes the value from the map and decodes it into a
// KeyedSet, which sorts the objects and drops duplicate keys; a change builds a set and writes the
// whole list back. User identities are keyed by Text2, approvals by the text of their
// certificate's hash. Objects handed to callers carry a reference of their own, since the set
// releases its references when it goes out of scope.
struct Tlv {
  WQTlvContext* p = nullptr;
  ~Tlv() { WQTLV_Destroy(p); }
};

// The two lists have the same layout and differ only in tag numbers, so one pair of templates
// handles both. Pass the tags together with the schema built from them.
struct ListTags {
  uint16_t version;
  uint16_t count;
  uint16_t item;
};
constexpr ListTags kUserTags = {0x80F1, 0x80F2, 0x80F3};
constexpr ListTags kApprovedTags = {0x8110, 0x8111, 0x8112};

constexpr WQTlvSchemaRow kUserSchema[] = {
    {kUserTags.version, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kUserTags.count, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kUserTags.item, 0, WQTLV_TYPE_RECORD, 0, 65535},
    {0, 0, 0, 0, 0},
};
constexpr WQTlvSchemaRow kApprovedSchema[] = {
    {kApprovedTags.version, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kApprovedTags.count, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kApprovedTags.item, 0, WQTLV_TYPE_RECORD, 0, 65535},
    {0, 0, 0, 0, 0},
};

// Objects under case-insensitive keys, in ascending key order; one
// reference per object.
template <class I>
class KeyedSet {
 public:
  KeyedSet() = default;
  // A copy would share entries_, and both destructors would free it.
  KeyedSet(const KeyedSet&) = delete;
  KeyedSet& operator=(const KeyedSet&) = delete;
  ~KeyedSet() { Empty(); }

  uint32_t Count() const { return count_; }
  // The index is not checked, and the pointer is lent without a reference.
  I* At(uint32_t i) const { return entries_[i].object; }

  // A key already present leaves the set as it was.
  HRESULT Insert(const wchar_t* key, I* object) {
    uint32_t at = 0;
    // Finds the first greater key. With "ann" and "Carl" stored, "Bob" passes "ann" and stops at
    // "Carl", so at is 1. An equal key returns before a reference is taken, so the object inserted
    // first stays.
    while (at < count_) {
      const int c = wcscasecmp(entries_[at].key, key);
      if (c == 0) {
        return S_OK;
      }
      if (c > 0) {
        break;
      }
      ++at;
    }
    // realloc may move the array, so entries_ takes the new address before the next step can fail.
    // If the key copy then fails, the array merely has one spare slot.
    auto* grown = static_cast<Entry*>(realloc(entries_, (count_ + 1) * sizeof(Entry)));
    if (grown == nullptr) {
      return E_OUTOFMEMORY;
    }
    entries_ = grown;
    WQBstr copy = WQBSTR_Alloc(key);
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    // With three entries and at equal to 1, two entries move up. The reference is taken only now,
    // when nothing can fail any more.
    memmove(&entries_[at + 1], &entries_[at], (count_ - at) * sizeof(Entry));
    object->AddRef();
    entries_[at] = Entry{copy, object};
    ++count_;
    return S_OK;
  }

  // A new array of the objects with a reference each; NULL when empty.
  HRESULT List(I*** array, uint32_t* count) const {
    // With a null array only the count is given. The allocation comes before the first AddRef, so
    // a failure leaves no references to undo. The caller releases the objects and then frees the
    // array.
    if (array != nullptr) {
      *array = nullptr;
      if (count_ != 0) {
        auto* out = static_cast<I**>(malloc(count_ * sizeof(I*)));
        if (out == nullptr) {
          return E_OUTOFMEMORY;
        }
        for (uint32_t i = 0; i < count_; ++i) {
          out[i] = entries_[i].object;
          out[i]->AddRef();
        }
        *array = out;
      }
    }
    if (count != nullptr) {
      *count = count_;
    }
    return S_OK;
  }

  void Empty() {
    for (uint32_t i = 0; i < count_; ++i) {
      WQBSTR_Free(entries_[i].key);
      entries_[i].object->Release();
    }
    free(entries_);
    entries_ = nullptr;
    count_ = 0;
  }

 private:
  struct Entry {
    WQBstr key;
    I* object;
  };
  Entry* entries_ = nullptr;
  uint32_t count_ = 0;
};

using UserSet = KeyedSet<iWQUserIdentity>;
using ApprovedSet = KeyedSet<iWQApprovedUserIdentity>;

HRESULT InsertUser(UserSet* set, iWQUserIdentity* identity) {
  // Text2 is the key, so names that differ only in case are one entry.
  const wchar_t* name = identity->GetText2();
  // An identity without a name (or with an empty one, which reads back as
  // none) would make the stored list unreadable.
  if (name == nullptr || name[0] == L'\0') {
    return E_INVALIDARG;
  }
  return set->Insert(name, identity);
}

HRESULT InsertApproved(ApprovedSet* set, iWQApprovedUserIdentity* approval) {
  iWQUserIdentity* identity = approval->GetIdentity();
  if (identity == nullptr) {
    return E_INVALIDARG;
  }
  WQBstr thumbprint = nullptr;
  HRESULT hr = WQACC_ThumbprintText(approval->GetCertificate(), &thumbprint);
  if (SUCCEEDED(hr)) {
    // This also writes the hash text into the caller's identity as Text1. That text is not part of
    // an encoded identity, so it is set again here whenever a list is read.
    hr = identity->SetText1(thumbprint);
  }
  if (SUCCEEDED(hr)) {
    hr = set->Insert(thumbprint, approval);
  }
  WQBSTR_Free(thumbprint);
  return hr;
}

HRESULT Make(iWQUserIdentity** out) { return WQACC_CreateUserIdentity(out); }
HRESULT Make(iWQApprovedUserIdentity** out) { return WQACC_CreateApprovedUserIdentity(out); }
HRESULT Insert(UserSet* set, iWQUserIdentity* o) { return InsertUser(set, o); }
HRESULT Insert(ApprovedSet* set, iWQApprovedUserIdentity* o) { return InsertApproved(set, o); }

template <class I>
HRESULT DecodeList(const WQTlvSchemaRow* schema, const ListTags& tags, const WQBstr bytes, KeyedSet<I>* set) {
  Tlv r;
  HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, schema, nullptr, nullptr, &r.p);
  if (SUCCEEDED(hr)) {
    hr = WQTLV_Load(r.p, bytes, WQBSTR_ByteLen(bytes));
  }
  uint32_t version = 0;
  uint32_t count = 0;
  if (SUCCEEDED(hr)) {
    hr = WQTLV_GetUInt32(r.p, tags.version, 1, &version);
  }
  if (SUCCEEDED(hr) && version != 1) {
    hr = E_VERSION;
  }
  if (SUCCEEDED(hr)) {
    hr = WQTLV_GetUInt32(r.p, tags.count, 1, &count);
  }
  for (uint32_t i = 1; SUCCEEDED(hr) && i <= count; ++i) {
    const uint8_t* item = nullptr;
    uint32_t length = 0;
    hr = WQTLV_GetRecord(r.p, tags.item, i, &item, &length);
    // An empty record is passed over without an error. After a failure, continue leads to the loop
    // test, which ends the loop.
    if (FAILED(hr) || length == 0) {
      continue;
    }
    I* object = nullptr;
    hr = Make(&object);
    if (SUCCEEDED(hr)) {
      hr = object->Decode(item, length);
    }
    if (SUCCEEDED(hr)) {
      hr = Insert(set, object);
    }
    // The set takes a reference of its own when it keeps the object, so the one from Make is given
    // up whether the insertion worked, failed or met a duplicate.
    if (object != nullptr) {
      object->Release();
    }
  }
  return FAILED(hr) ? hr : S_OK;
}

// Writes the items in key order. DecodeList uses the stored count as its loop bound, so it must
// match the number of items. An empty set is written as a list with a count of 0.
template <class I>
HRESULT EncodeList(const WQTlvSchemaRow* schema, const ListTags& tags, const KeyedSet<I>& set, WQBstr* out) {
  *out = nullptr;
  Tlv w;
  HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, schema, nullptr, nullptr, &w.p);
  if (SUCCEEDED(hr)) {
    hr = WQTLV_PutUInt32(w.p, tags.version, 1);
  }
  if (SUCCEEDED(hr)) {
    hr = WQTLV_PutUInt32(w.p, tags.count, set.Count());
  }
  for (uint32_t i = 0; SUCCEEDED(hr) && i < set.Count(); ++i) {
    WQBstr item = nullptr;
    hr = set.At(i)->Encode(&item);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutRecord(w.p, tags.item, item, WQBSTR_ByteLen(item));
    }
    WQBSTR_Free(item);
  }
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (SUCCEEDED(hr)) {
    hr = WQTLV_Finish(w.p, &bytes, &length);
  }
  if (SUCCEEDED(hr)) {
    *out = WQBSTR_AllocBytes(bytes, length);
    hr = *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  return hr;
}

// The object's extension map, with a reference.
HRESULT MapOf(IUnknown* obj, iCtlExtensions** map) {
  return obj->QueryInterface(IID_iCtlExtensions, reinterpret_cast<void**>(map));
}

const uint8_t* IdBytes(const GUID& id) { return reinterpret_cast<const uint8_t*>(&id); }

// Reads one list; absent gives E_NOTFOUND.
template <class I>
HRESULT ReadList(IUnknown* obj, const GUID& id, const WQTlvSchemaRow* schema, const ListTags& tags,
                 KeyedSet<I>* set) {
  iCtlExtensions* map = nullptr;
  HRESULT hr = MapOf(obj, &map);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr value = nullptr;
  hr = map->GetValue(IdBytes(id), &value);
  map->Release();
  if (SUCCEEDED(hr)) {
    hr = DecodeList(schema, tags, value, set);
  }
  WQBSTR_Free(value);
  return hr;
}

template <class I>
HRESULT StoreList(IUnknown* obj, const GUID& id, const WQTlvSchemaRow* schema, const ListTags& tags,
                  const KeyedSet<I>& set) {
  WQBstr encoded = nullptr;
  // Encoding comes first, so a set that cannot be encoded leaves the stored list untouched.
  HRESULT hr = EncodeList(schema, tags, set, &encoded);
  iCtlExtensions* map = nullptr;
  if (SUCCEEDED(hr)) {
    hr = MapOf(obj, &map);
  }
  if (SUCCEEDED(hr)) {
    (void)map->Remove(IdBytes(id));
    // The result of Remove is ignored, because on the first store there is no former value.
    hr = map->SetValue(IdBytes(id), encoded);
    map->Release();
  }
  WQBSTR_Free(encoded);
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace

HRESULT WQACC_ThumbprintText(const WQBstr certificate, WQBstr* text) {
  if (text == nullptr) {
    return E_INVALIDARG;
  }
  *text = nullptr;
  uint8_t* digest = nullptr;
  uint32_t size = 0;
  HRESULT hr = WQACC_HashBuffer(2, reinterpret_cast<const uint8_t*>(certificate), WQBSTR_ByteLen(certificate),
                                &digest, &size);
  if (FAILED(hr)) {
    return E_FAIL;
  }
  // A size of 0 would make 3 * size - 1 wrap around to a huge length.
  if (size == 0) {
    free(digest);
    return E_UNEXPECTED;
  }
  *text = WQBSTR_AllocLen(nullptr, 3 * size - 1);
  if (*text != nullptr) {
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    // Two digits per byte and a space between bytes, but none after the last, hence 3 * size - 1
    // characters: the two bytes 0x4F and 0xA0 give "4F A0", which is 5. The high half comes first:
    // 0x4F >> 4 is 4, and 0x4F & 15 is 15, the digit F.
    for (uint32_t i = 0; i < size; ++i) {
      (*text)[3 * i] = kDigits[digest[i] >> 4];
      (*text)[3 * i + 1] = kDigits[digest[i] & 15];
      if (i + 1 < size) {
        (*text)[3 * i + 2] = L' ';
      }
    }
  }
  free(digest);
  return *text != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT WQACC_GetAccessUserIdentities(IUnknown* obj, iWQUserIdentity*** identities, uint32_t* count) {
  if (obj == nullptr || identities == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  UserSet set;
  HRESULT hr = ReadList(obj, EXTID_UserIdentityList, kUserSchema, kUserTags, &set);
  return FAILED(hr) ? hr : set.List(identities, count);
}

HRESULT WQACC_GetAccessUserIdentity(IUnknown* obj, iWQUserIdentity** identity) {
  if (obj == nullptr) {
    return E_INVALIDARG;
  }
  UserSet set;
  HRESULT hr = ReadList(obj, EXTID_UserIdentityList, kUserSchema, kUserTags, &set);
  if (FAILED(hr)) {
    return hr;
  }
  // Succeeds only for a list of exactly one: an empty or absent list is E_NOTFOUND, a longer one
  // E_UNEXPECTED. With a null identity the call just tells whether there is one.
  if (set.Count() == 0) {
    return E_NOTFOUND;
  }
  if (set.Count() > 1) {
    return E_UNEXPECTED;
  }
  if (identity != nullptr) {
    *identity = set.At(0);
    (*identity)->AddRef();
  }
  return S_OK;
}

HRESULT WQACC_AddAccessUserIdentity(iWQUserIdentity* identity, IUnknown* obj) {
  if (identity == nullptr || obj == nullptr) {
    return E_INVALIDARG;
  }
  UserSet set;
  HRESULT hr = ReadList(obj, EXTID_UserIdentityList, kUserSchema, kUserTags, &set);
  // No list yet is the same as an empty one here. A name already in the list keeps its present
  // entry, and the call still succeeds.
  if (hr == E_NOTFOUND) {
    hr = S_OK;
  }
  if (SUCCEEDED(hr)) {
    hr = InsertUser(&set, identity);
  }
  if (SUCCEEDED(hr)) {
    hr = StoreList(obj, EXTID_UserIdentityList, kUserSchema, kUserTags, set);
  }
  return hr;
}

HRESULT WQACC_RemoveAccessUserIdentity(iWQUserIdentity* identity, IUnknown* obj) {
  if (identity == nullptr || obj == nullptr) {
    return E_INVALIDARG;
  }
  const wchar_t* name = identity->GetText2();
  UserSet set;
  HRESULT hr = ReadList(obj, EXTID_UserIdentityList, kUserSchema, kUserTags, &set);
  iWQUserIdentity** all = nullptr;
  uint32_t count = 0;
  if (SUCCEEDED(hr)) {
    hr = set.List(&all, &count);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The references from List keep the objects alive while the set is emptied and filled again with
  // those that stay.
  set.Empty();
  bool dropped = false;
  // The loop runs on after a failed insertion, because each object still has to be released.
  for (uint32_t i = 0; i < count; ++i) {
    const wchar_t* other = all[i]->GetText2();
    if (name != nullptr && other != nullptr && wcscmp(other, name) == 0) {
      dropped = true;
    } else if (SUCCEEDED(hr)) {
      hr = InsertUser(&set, all[i]);
    }
    all[i]->Release();
  }
  free(all);
  if (SUCCEEDED(hr)) {
    hr = StoreList(obj, EXTID_UserIdentityList, kUserSchema, kUserTags, set);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The list has been stored again even when nothing matched; the code only tells the caller which
  // case it was.
  return dropped ? S_OK : E_NOTFOUND;
}

HRESULT WQACC_GetApprovedIdentities(IUnknown* obj, iWQApprovedUserIdentity*** approvals, uint32_t* count) {
  if (obj == nullptr) {
    return E_INVALIDARG;
  }
  ApprovedSet set;
  HRESULT hr = ReadList(obj, EXTID_ApprovedIdentityList, kApprovedSchema, kApprovedTags, &set);
  // An object without this list counts as one with no approvals, unlike in
  // WQACC_GetAccessUserIdentities, where E_NOTFOUND reaches the caller.
  if (hr == E_NOTFOUND) {
    hr = S_OK;
  }
  return FAILED(hr) ? hr : set.List(approvals, count);
}

HRESULT WQACC_SetApprovedIdentities(IUnknown* obj, iWQApprovedUserIdentity* const* approvals, uint32_t count) {
  if (obj == nullptr || (approvals == nullptr && count != 0)) {
    return E_INVALIDARG;
  }
  ApprovedSet set;
  HRESULT hr = S_OK;
  // The whole set is built before storing, so a null entry or a failed hash leaves the stored list
  // alone. Approvals with the same certificate collapse into the first. A count of 0 stores an
  // empty list.
  for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    hr = approvals[i] != nullptr ? InsertApproved(&set, approvals[i]) : E_INVALIDARG;
  }
  if (SUCCEEDED(hr)) {
    hr = StoreList(obj, EXTID_ApprovedIdentityList, kApprovedSchema, kApprovedTags, set);
  }
  return hr;
}

HRESULT WQACC_GetAllUserIdentities(IUnknown* obj, iWQUserIdentity*** identities, uint32_t* count) {
  if (obj == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  iWQUserIdentity* own = nullptr;
  HRESULT hr = WQACC_GetAccessUserIdentity(obj, &own);
  if (hr == E_NOTFOUND) {
    hr = S_OK;
  }
  iWQApprovedUserIdentity** approvals = nullptr;
  uint32_t approvalCount = 0;
  if (SUCCEEDED(hr)) {
    hr = WQACC_GetApprovedIdentities(obj, &approvals, &approvalCount);
  }
  iWQUserIdentity** all = nullptr;
  uint32_t n = 0;
  // Sizes the array: two approvals and an own identity need 3 slots.
  const uint32_t total = approvalCount + (own != nullptr ? 1 : 0);
  if (SUCCEEDED(hr) && total != 0 && identities != nullptr) {
    all = static_cast<iWQUserIdentity**>(malloc(total * sizeof(iWQUserIdentity*)));
    if (all == nullptr) {
      hr = E_OUTOFMEMORY;
    }
  }
  // Runs after a failure as well, to release the approvals. The identity gets its reference first,
  // because releasing the approval can destroy it.
  for (uint32_t i = 0; i < approvalCount; ++i) {
    iWQUserIdentity* identity = approvals[i]->GetIdentity();
    if (all != nullptr && identity != nullptr) {
      identity->AddRef();
      all[n++] = identity;
    }
    approvals[i]->Release();
  }
  free(approvals);
  // The own identity goes last, after the approved ones. It gets a reference for the array, and
  // the one held by own is given up below.
  if (all != nullptr && own != nullptr) {
    own->AddRef();
    all[n++] = own;
  }
  if (own != nullptr) {
    own->Release();
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (identities != nullptr) {
    *identities = all;
  }
  *count = identities != nullptr ? n : total;
  return S_OK;
}
