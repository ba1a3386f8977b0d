// The mandatory-access list policy parsed into its accesses.
#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "access/wqmandatory.h"
#include "foundation/wqguid.h"
#include "foundation/wqprop.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"

namespace {

// Bits that AccessFlags combines for an item; kFlagMandatory is part of every result it returns.
enum : uint32_t {
  kFlagRecovery = 0x01,
  kFlagAdministrator = 0x02,
  kFlagMandatory = 0x04,
  kFlagSosOnly = 0x40,
};

// Owns the properties parsed from one policy text. Parsing happens in the constructor, so callers
// look at status() before they draw conclusions from an absent name.
class Properties {
 public:
  explicit Properties(const wchar_t* text) { hr_ = WQPROP_Parse(text, &items_, &count_, 0, 0, 0); }
  ~Properties() { WQPROP_FreeItems(items_, count_); }
  // Not copyable, since two objects would free the same items.
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;

  HRESULT status() const { return hr_; }
  bool Has(const wchar_t* name) const { return WQPROP_HasName(name, items_, count_); }
  const wchar_t* Find(const wchar_t* name) const { return WQPROP_FindValue(name, items_, count_); }
  // A missing name and a false value both give false; AccessFlags also asks Has where the two must
  // differ.
  bool IsTrue(const wchar_t* name) const { return Has(name) && WQACC_PolicyTextIsTrue(Find(name)); }

 private:
  WQProperty** items_ = nullptr;
  uint32_t count_ = 0;
  HRESULT hr_ = S_OK;
};

bool EqualsNoCase(const wchar_t* a, const wchar_t* b) { return a != nullptr && wcscasecmp(a, b) == 0; }

// kSha1 is kept apart from kMissing so that callers can set sha1Refused, although both lead to the
// same error code.
enum class Digest { kFound, kMissing, kSha1 };

// The first digest property present decides.
Digest FindDigest(const Properties& p, uint32_t* kind, uint8_t** bytes, size_t* length) {
  // Callers pass in a null *bytes, because the failure paths free it. Only kFound leaves a buffer
  // behind, and the caller frees that.
  const wchar_t* name = nullptr;
  if (p.Has(L"sha512")) {
    name = L"sha512";
    *kind = WQACC_DIGEST_SHA512;
  } else if (p.Has(L"sha256")) {
    name = L"sha256";
    *kind = WQACC_DIGEST_SHA256;
  } else if (p.Has(L"sha1")) {
    // Refused by name alone: the value is not decoded and the outputs stay as the caller set them.
    return Digest::kSha1;
  } else if (p.Has(L"hash")) {
    name = L"hash";
  } else {
    return Digest::kMissing;
  }
  // A property that is present but does not decode, or decodes to nothing, ends the search: beside
  // a bad sha512 value a good sha256 is not tried.
  if (FAILED(WQSTR_HexToBytesAlloc(p.Find(name), bytes, length)) || *length == 0) {
    free(*bytes);
    *bytes = nullptr;
    return Digest::kMissing;
  }
  // Only hash needs its length here to set the kind: 64 hex digits give 32 bytes and so SHA-256,
  // 128 give 64 bytes and SHA-512.
  if (wcscmp(name, L"hash") == 0) {
    // The length names the hash.
    switch (*length) {
      case 32:
        *kind = WQACC_DIGEST_SHA256;
        return Digest::kFound;
      case 64:
        *kind = WQACC_DIGEST_SHA512;
        return Digest::kFound;
      default:
        free(*bytes);
        *bytes = nullptr;
        // 40 hex digits make 20 bytes, the size of a SHA-1 digest, so the result is the same as
        // for a sha1 property.
        return *length == 20 ? Digest::kSha1 : Digest::kMissing;
    }
  }
  return Digest::kFound;
}

uint32_t AccessFlags(const Properties& p) {
  // Later tests override earlier ones, so their order matters. Without properties the result is
  // 0x05; recovery=0 or normal=1 gives 0x04; admin=1 gives 0x06 whatever the other two say.
  uint32_t flags = kFlagMandatory | kFlagRecovery;
  if (p.Has(L"recovery") && !p.IsTrue(L"recovery")) {
    flags = kFlagMandatory;
  }
  if (p.IsTrue(L"normal")) {
    flags = kFlagMandatory;
  }
  if (p.IsTrue(L"admin")) {
    flags = kFlagMandatory | kFlagAdministrator;
  }
  // helpdesk counts only when sosonly is absent: sosonly=0 with helpdesk=1 leaves the bit clear.
  // The bit is added to the flags chosen above, so admin=1 with sosonly=1 gives 0x46.
  const bool sosOnly = p.Has(L"sosonly") ? p.IsTrue(L"sosonly") : p.IsTrue(L"helpdesk");
  if (sosOnly) {
    flags |= kFlagSosOnly;
  }
  return flags;
}

// Also takes half-built items, whose unfilled fields are still null from the calloc in MakeItem.
void FreeItem(WQMandatoryAccess* item) {
  if (item == nullptr) {
    return;
  }
  free(item->name);
  WQBSTR_Free(item->digest);
  free(item->value);
  free(item->target);
  free(item->id);
  free(item);
}

// NULL stays NULL; false when a copy runs out of memory.
bool CopyText(const wchar_t* text, wchar_t** out) {
  *out = nullptr;
  return text == nullptr || SUCCEEDED(WQSTR_Duplicate(text, out));
}

HRESULT MakeItem(const WQPolicyListItem& source, const Properties& p, uint32_t kind, const uint8_t* digest,
                 size_t length, WQMandatoryAccess** out) {
  auto* item = static_cast<WQMandatoryAccess*>(calloc(1, sizeof(WQMandatoryAccess)));
  if (item == nullptr) {
    return E_OUTOFMEMORY;
  }
  item->digestKind = kind;
  item->accessFlags = AccessFlags(p);
  item->digest = WQBSTR_AllocBytes(digest, static_cast<uint32_t>(length));
  // Name and value become empty strings when the policy entry has none, while target and id stay
  // null when the property is absent.
  const bool copied = item->digest != nullptr && CopyText(source.name != nullptr ? source.name : L"", &item->name) &&
                      CopyText(source.value != nullptr ? source.value : L"", &item->value) &&
                      CopyText(p.Find(L"target"), &item->target) && CopyText(p.Find(L"id"), &item->id);
  if (!copied) {
    FreeItem(item);
    return E_OUTOFMEMORY;
  }
  *out = item;
  return S_OK;
}

}  // namespace

// 0, No and 01 are false by their first character, and false is matched in any letter case. Other
// text that is not empty, such as 1 or yes, is true.
bool WQACC_PolicyTextIsTrue(const wchar_t* value) {
  if (value == nullptr || value[0] == L'\0') {
    return false;
  }
  if (value[0] == L'0' || value[0] == L'n' || value[0] == L'N') {
    return false;
  }
  return wcscasecmp(value, L"false") != 0;
}

// Tests one entry by the same steps as WQACC_ParseMandatoryAccessPolicy, but builds no item and
// also compares the digest length with its kind.
HRESULT WQACC_CheckMandatoryAccessItem(const wchar_t* name, const wchar_t* value, uint32_t* sha1Refused) {
  if (sha1Refused != nullptr) {
    *sha1Refused = 0;
  }
  const Properties p(value);
  if (FAILED(p.status())) {
    return E_WQ_WQKI_MANDATORY_HASH_MISSING;
  }
  // These names need no digest, so text that parses is enough.
  if (EqualsNoCase(name, L"none") || EqualsNoCase(name, L"GlobalOptions")) {
    return S_OK;
  }
  uint32_t kind = 0;
  uint8_t* digest = nullptr;
  size_t length = 0;
  const Digest found = FindDigest(p, &kind, &digest, &length);
  free(digest);
  // The reader takes a digest of any length, but one that is not as long as
  // its kind's could never match a file: a change is refused it.
  const size_t wanted = kind == WQACC_DIGEST_SHA512 ? 64 : 32;
  if (found == Digest::kFound && length == wanted) {
    return S_OK;
  }
  if (sha1Refused != nullptr) {
    *sha1Refused = found == Digest::kSha1 ? 1 : 0;
  }
  return E_WQ_WQKI_MANDATORY_HASH_MISSING;
}

// The zeroed header matters: the parser resets count and items, but it only ever sets hasItems,
// neverRemoveExisting and sha1Refused.
WQMandatoryAccessList* WQACC_NewMandatoryAccessHeader() {
  return static_cast<WQMandatoryAccessList*>(calloc(1, sizeof(WQMandatoryAccessList)));
}

// Empties the list but keeps the header and its flags, so sha1Refused can still be read after a
// failed parse.
void WQACC_FreeMandatoryAccessList(WQMandatoryAccessList* list) {
  if (list == nullptr) {
    return;
  }
  if (list->items != nullptr) {
    for (uint32_t i = 0; i < list->count; ++i) {
      FreeItem(list->items[i]);
    }
    free(list->items);
  }
  list->items = nullptr;
  list->count = 0;
}

HRESULT WQACC_ParseMandatoryAccessPolicy(WQMandatoryAccessList* list, uint32_t policyIndex) {
  if (list == nullptr) {
    return E_INVALIDARG;
  }
  // Earlier items are dropped here without being freed, so a filled list must first go through
  // WQACC_FreeMandatoryAccessList.
  list->count = 0;
  list->items = nullptr;
  WQPolicyListItem* policy = nullptr;
  uint32_t policyCount = 0;
  HRESULT hr = WQPOL_GetList(policyIndex, &policy, &policyCount);
  if (FAILED(hr)) {
    WQACC_FreeMandatoryAccessList(list);
    return hr;
  }
  if (policyCount != 0) {
    // Set for any policy with entries, even if they are all none or GlobalOptions and count stays
    // 0.
    list->hasItems = 1;
    list->items = static_cast<WQMandatoryAccess**>(calloc(policyCount, sizeof(WQMandatoryAccess*)));
    if (list->items == nullptr) {
      WQPOL_FreeList(policy, policyCount);
      return E_OUTOFMEMORY;
    }
  }
  hr = S_OK;
  for (uint32_t i = 0; i < policyCount && SUCCEEDED(hr); ++i) {
    const Properties p(policy[i].value);
    if (FAILED(p.status())) {
      hr = E_WQ_WQKI_MANDATORY_HASH_MISSING;
      break;
    }
    // Read before the name test below, so that a GlobalOptions entry can carry this switch.
    if (p.IsTrue(L"NeverRemoveExisting")) {
      list->neverRemoveExisting = 1;
    }
    if (EqualsNoCase(policy[i].name, L"none") || EqualsNoCase(policy[i].name, L"GlobalOptions")) {
      continue;
    }
    uint32_t kind = 0;
    uint8_t* digest = nullptr;
    size_t length = 0;
    const Digest found = FindDigest(p, &kind, &digest, &length);
    if (found != Digest::kFound) {
      // One entry without a usable digest fails the whole policy; the flag survives the clean-up
      // at the end.
      list->sha1Refused |= found == Digest::kSha1 ? 1 : 0;
      hr = E_WQ_WQKI_MANDATORY_HASH_MISSING;
      break;
    }
    // count advances only on success, so skipped entries leave no gaps: with none as the second of
    // three entries, slots 0 and 1 are filled.
    hr = MakeItem(policy[i], p, kind, digest, length, &list->items[list->count]);
    free(digest);
    if (SUCCEEDED(hr)) {
      ++list->count;
    }
  }
  WQPOL_FreeList(policy, policyCount);
  if (FAILED(hr)) {
    WQACC_FreeMandatoryAccessList(list);
  }
  return hr;
}
