// Store names, the certificate lists of the trust policies and the
// preparation of the store "safe".
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <vector>

#include "cryptocore/hash.h"
#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqguid.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqprop.h"
#include "foundation/wqstring.h"
#include "pki/asnobject.h"
#include "pki/certfile.h"
#include "pki/certstorexml.h"
#include "pki/csresources.h"
#include "pki/p7certlist.h"
#include "pki/pkiblob.h"
#include "pki/wqcertstores.h"
#include "policy/policies.h"
#include "stores/store_util.h"

namespace {

// Brings the stores trusted_pol and untrusted_pol in line with the two policy lists of
// certificates, and opens or creates the store safe around them. Policy items are parsed into
// entries; an entry yields certificate blobs from its inline content or from a file whose digest
// must match; the sync then adds what is new and removes what is no longer listed. Both ways of
// preparing safe make the inner stores first, then sync, then save the index. The file reader is
// process-wide state that can be swapped.
constexpr wchar_t kSafe[] = L"safe";
constexpr wchar_t kCache[] = L"cache";
constexpr wchar_t kInternalCache[] = L"internal_cache";
constexpr wchar_t kTrusted[] = L"trusted";
constexpr wchar_t kUntrusted[] = L"untrusted";
constexpr wchar_t kTrustedPolicy[] = L"trusted_pol";
constexpr wchar_t kUntrustedPolicy[] = L"untrusted_pol";

// The four stores of "safe", in the order the preparations walk them.
constexpr struct {
  const wchar_t* name;
  uint32_t displayId;
} kStores[] = {
    {kTrusted, 0x80010},
    {kUntrusted, 0x8000F},
    {kTrustedPolicy, 0x80011},
    {kUntrustedPolicy, 0x80012},
};

constexpr struct {
  uint32_t policy;
  const wchar_t* store;
} kPolicyStores[] = {
    {kWQPolicyTrustedCertificates, kTrustedPolicy},
    {kWQPolicyDistrustedCertificates, kUntrustedPolicy},
};

void FreeBlobs(WQBstr* blobs, uint32_t count) {
  if (blobs == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    WQBSTR_Free(blobs[i]);
  }
  free(blobs);
}

bool SameBlob(WQBstr a, WQBstr b) {
  uint32_t n = WQBSTR_ByteLen(a);
  // Lengths are compared first, so memcmp stays within both blobs, and two empty blobs are equal
  // without memcmp being called on them.
  return n == WQBSTR_ByteLen(b) && (n == 0 || memcmp(a, b, n) == 0);
}

// Hexadecimal text into a counted buffer; 0x807A0500 for text that is not.
HRESULT HexDigest(const wchar_t* text, WQBstr* out) {
  uint8_t* bytes = nullptr;
  size_t count = 0;
  if (FAILED(WQSTR_HexToBytesAlloc(text, &bytes, &count))) {
    return E_WQ_WQCS_CERTIFICATE_HASH_MISSING;
  }
  *out = WQBSTR_AllocBytes(bytes, static_cast<uint32_t>(count));
  free(bytes);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT Base64Content(const wchar_t* text, WQBstr* out) {
  char* narrow = nullptr;
  uint32_t length = 0;
  if (FAILED(WQSTR_WideToLocale(text, &narrow, &length))) {
    return E_WQ_WQCS_CERTIFICATE_BAD_B64_CONTENT;
  }
  length = static_cast<uint32_t>(strlen(narrow));
  // The extra byte keeps the request above zero, where malloc may return null without being out of
  // memory.
  auto* bytes = static_cast<uint8_t*>(malloc(WQB64_DecodedCapacity(length) + 1));
  if (bytes == nullptr) {
    free(narrow);
    return E_OUTOFMEMORY;
  }
  uint32_t skipped = 0;
  size_t decoded = WQB64_DecodePem(narrow, length, bytes, &skipped);
  free(narrow);
  HRESULT hr = S_OK;
  // Some skipping is tolerated, up to half the decoded size: 100 decoded bytes pass with 50
  // skipped and fail with 51. The division rounds down, so one decoded byte allows none.
  if (skipped > decoded / 2) {
    hr = E_WQ_WQCS_CERTIFICATE_BAD_B64_CONTENT;
  } else {
    *out = WQBSTR_AllocBytes(bytes, static_cast<uint32_t>(decoded));
    hr = *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  free(bytes);
  return hr;
}

// One item's property string into an entry (name not yet set).
HRESULT ParseItem(const wchar_t* value, WQPolicyCertEntry* entry) {
  WQProperty** props = nullptr;
  uint32_t count = 0;
  if (FAILED(WQPROP_Parse(value != nullptr ? value : L"", &props, &count, WQPROP_ENCLOSED, L'{', L'}'))) {
    return E_WQ_WQCS_CERTIFICATE_HASH_MISSING;
  }
  const wchar_t* content = WQPROP_FindValue(L"content", props, count);
  const wchar_t* sha512 = WQPROP_FindValue(L"sha512", props, count);
  const wchar_t* sha256 = WQPROP_FindValue(L"sha256", props, count);
  const wchar_t* hash = WQPROP_FindValue(L"hash", props, count);
  HRESULT hr;
  if (content != nullptr) {
    hr = Base64Content(content, &entry->content);
  } else if (sha512 != nullptr) {
    entry->digestKind = 4;
    hr = HexDigest(sha512, &entry->digest);
  } else if (sha256 != nullptr) {
    entry->digestKind = 3;
    hr = HexDigest(sha256, &entry->digest);
  } else if (WQPROP_HasName(L"sha1", props, count)) {
    // An item with sha1 but no content, sha512 or sha256 is refused, even when it has a hash
    // property too.
    hr = E_WQ_WQKI_MANDATORY_HASH_MISSING;
  } else if (hash != nullptr) {
    entry->digestKind = 3;
    hr = HexDigest(hash, &entry->digest);
    // A plain hash does not name its algorithm and is taken as kind 3, so it must have 32 bytes:
    // 64 hexadecimal digits pass, while 40 digits give 20 bytes and fail.
    if (SUCCEEDED(hr) && WQBSTR_ByteLen(entry->digest) != 32) {
      hr = E_WQ_WQKI_MANDATORY_HASH_MISSING;
    }
  } else {
    hr = E_WQ_WQCS_CERTIFICATE_HASH_MISSING;
  }
  WQPROP_FreeItems(props, count);
  return hr;
}

// Zeroing leaves null pointers behind, so the slot can be filled again or cleared twice.
void ClearEntry(WQPolicyCertEntry* entry) {
  free(entry->name);
  WQBSTR_Free(entry->digest);
  WQBSTR_Free(entry->content);
  memset(entry, 0, sizeof(*entry));
}

// The default reader: the file is found the way access files are, and
// every certificate it holds is kept.
HRESULT ReadPolicyFile(const wchar_t* name, uint32_t digestKind, WQBstr** certificates, uint32_t* count,
                       WQBstr* digest) {
  return WQPKI_ReadCertificateFile(name, nullptr, WQPKI_CERTFILE_KEEP_ALL, 1, 0, static_cast<int32_t>(digestKind),
                                   nullptr, certificates, count, nullptr, digest);
}

// Serves entries without inline content. It is never null, because the setter turns null into the
// default.
WQPKIPolicyFileReader g_reader = ReadPolicyFile;

}  // namespace

const wchar_t* WQPKI_GetSafeStoreName() { return kSafe; }
const wchar_t* WQPKI_GetCacheStoreName() { return kCache; }
const wchar_t* WQPKI_GetInternalCacheStoreName() { return kInternalCache; }
const wchar_t* WQPKI_GetTrustedStoreName() { return kTrusted; }
const wchar_t* WQPKI_GetUntrustedStoreName() { return kUntrusted; }
const wchar_t* WQPKI_GetTrustedPolicyStoreName() { return kTrustedPolicy; }
const wchar_t* WQPKI_GetUntrustedPolicyStoreName() { return kUntrustedPolicy; }

// The match is exact and case-sensitive, and just the stores inside safe are known: trusted gives
// 0x80010, Trusted and cache give E_NOTFOUND.
HRESULT WQPKI_GetStoreDisplayId(const wchar_t* name, uint32_t* id) {
  if (name == nullptr || id == nullptr) {
    return E_INVALIDARG;
  }
  for (const auto& store : kStores) {
    if (wcscmp(name, store.name) == 0) {
      *id = store.displayId;
      return S_OK;
    }
  }
  return E_NOTFOUND;
}

HRESULT WQPKI_GetStoreDisplayName(const wchar_t* name, wchar_t** text) {
  uint32_t id = 0;
  HRESULT hr = WQPKI_GetStoreDisplayId(name, &id);
  if (FAILED(hr)) {
    return hr;
  }
  if (text == nullptr) {
    return E_INVALIDARG;
  }
  // The loaded string goes back through WQRES_FreeString, so the caller gets a copy of its own.
  wchar_t* loaded = WQRES_LoadString(id);
  *text = pki::CopyText(loaded);
  WQRES_FreeString(loaded);
  return *text != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A null or unknown name is an answer of 0 with S_OK, not an error.
HRESULT WQPKI_IsKnownStoreName(const wchar_t* name, int32_t* known) {
  if (known == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t id = 0;
  *known = SUCCEEDED(WQPKI_GetStoreDisplayId(name, &id)) ? 1 : 0;
  return S_OK;
}

void WQPKI_ClearPolicyCertList(WQPolicyCertList* list) {
  if (list == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < list->count; i++) {
    ClearEntry(&list->entries[i]);
  }
  free(list->entries);
  list->entries = nullptr;
  list->count = 0;
}

// The list must be zeroed or hold an earlier result, because its old entries are freed first.
// After a failure it can still hold the entries before the bad item, so the caller clears it
// either way.
HRESULT WQPKI_ParsePolicyCertList(WQPolicyCertList* list, uint32_t policyIndex) {
  if (list == nullptr) {
    return E_INVALIDARG;
  }
  WQPKI_ClearPolicyCertList(list);
  WQPolicyListItem* items = nullptr;
  uint32_t itemCount = 0;
  HRESULT hr = WQPOL_GetList(policyIndex, &items, &itemCount);
  if (FAILED(hr)) {
    return hr;
  }
  if (itemCount != 0) {
    // There is room for every item, but count advances for accepted ones only. With three items
    // and the second switched off, slots 0 and 1 are filled and count is 2.
    list->entries = static_cast<WQPolicyCertEntry*>(calloc(itemCount, sizeof(WQPolicyCertEntry)));
    hr = list->entries != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  for (uint32_t i = 0; i < itemCount && SUCCEEDED(hr); i++) {
    const WQPolicyListItem& item = items[i];
    if (item.flag == 0 || item.name == nullptr || wcscasecmp(item.name, L"none") == 0) {
      continue;
    }
    WQPolicyCertEntry* entry = &list->entries[list->count];
    hr = ParseItem(item.value, entry);
    if (SUCCEEDED(hr)) {
      entry->name = pki::CopyText(item.name);
      hr = entry->name != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
      // The count has not moved past this entry, so clearing the list later would miss what it
      // holds.
      ClearEntry(entry);
      break;
    }
    list->count++;
  }
  WQPOL_FreeList(items, itemCount);
  return hr;
}

void WQPKI_SetPolicyFileReader(WQPKIPolicyFileReader reader) {
  g_reader = reader != nullptr ? reader : ReadPolicyFile;
}

// All or nothing: one bad entry frees what was collected and fails the call. On success the caller
// owns the array and its blobs; no certificates means S_OK with a null array and count 0.
HRESULT LoadPolicyCertificates(uint32_t policyIndex, WQBstr** blobs, uint32_t* count) {
  if (blobs == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *blobs = nullptr;
  *count = 0;
  WQPolicyCertList list = {};
  HRESULT hr = WQPKI_ParsePolicyCertList(&list, policyIndex);
  std::vector<WQBstr> out;
  for (uint32_t i = 0; i < list.count && SUCCEEDED(hr); i++) {
    const WQPolicyCertEntry& entry = list.entries[i];
    if (entry.content != nullptr) {
      // Copied because the list, which owns the content, is cleared before the result is handed
      // out.
      WQBstr copy = WQBSTR_AllocBytes(entry.content, WQBSTR_ByteLen(entry.content));
      hr = copy != nullptr ? S_OK : E_OUTOFMEMORY;
      if (SUCCEEDED(hr)) {
        out.push_back(copy);
      }
      continue;
    }
    WQBstr* certificates = nullptr;
    uint32_t certificateCount = 0;
    WQBstr digest = nullptr;
    hr = g_reader(entry.name, entry.digestKind, &certificates, &certificateCount, &digest);
    if (hr == E_FILE_NOT_FOUND) {
      hr = E_WQ_WQCS_CERTIFICATE_NOT_FOUND;
    } else if (FAILED(hr)) {
      hr = E_WQ_WQCS_CERTIFICATE_BAD;
    } else if (!SameBlob(digest, entry.digest)) {
      hr = E_WQ_WQCS_CERTIFICATE_HASH_CHECK_FAILED;
    }
    // Each blob either moves into out or is freed here, so afterwards just the array is left to
    // free.
    for (uint32_t c = 0; c < certificateCount; c++) {
      if (SUCCEEDED(hr)) {
        out.push_back(certificates[c]);
      } else {
        WQBSTR_Free(certificates[c]);
      }
    }
    free(certificates);
    WQBSTR_Free(digest);
  }
  WQPKI_ClearPolicyCertList(&list);
  if (SUCCEEDED(hr) && !out.empty()) {
    *blobs = static_cast<WQBstr*>(calloc(out.size(), sizeof(WQBstr)));
    hr = *blobs != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  if (FAILED(hr)) {
    for (WQBstr b : out) {
      WQBSTR_Free(b);
    }
    return hr;
  }
  for (size_t i = 0; i < out.size(); i++) {
    (*blobs)[i] = out[i];
  }
  *count = static_cast<uint32_t>(out.size());
  return S_OK;
}

// If the policy lists A and B and the store holds B and C, A is added, B is met as E_EXISTS and C
// is removed. An empty policy list therefore empties its store. Both policy stores must exist
// beforehand.
HRESULT WQPKI_SyncPolicyStores(iCertStoreResources* resources) {
  if (resources == nullptr) {
    return E_INVALIDARG;
  }
  for (const auto& pair : kPolicyStores) {
    WQBstr* blobs = nullptr;
    uint32_t count = 0;
    // The list is loaded in full before the store is touched, so a bad list leaves its own store
    // as it was.
    HRESULT hr = LoadPolicyCertificates(pair.policy, &blobs, &count);
    if (FAILED(hr)) {
      return hr;
    }
    std::vector<WQBstr> kept;
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); i++) {
      WQComPtr<iAsnObject> object;
      hr = WQPKI_CreateAsnObject(object.Put());
      if (SUCCEEDED(hr)) {
        hr = object->SetData(blobs[i], WQASNOBJ_CERTIFICATE, 1);
      }
      if (SUCCEEDED(hr)) {
        hr = resources->AddCertificate(object.Get(), pair.store);
        if (hr == E_EXISTS) {
          hr = S_OK;
        }
      }
      WQBstr content = nullptr;
      if (SUCCEEDED(hr)) {
        // Read back from the object instead of reusing the blob, so both sides of the later
        // comparison come from GetData.
        hr = object->GetData(&content);
      }
      if (SUCCEEDED(hr)) {
        kept.push_back(content);
      }
    }
    FreeBlobs(blobs, count);
    iAsnObject** stored = nullptr;
    uint32_t storedCount = 0;
    if (SUCCEEDED(hr)) {
      hr = resources->GetCertificates(pair.store, &stored, &storedCount);
    }
    for (uint32_t i = 0; i < storedCount && SUCCEEDED(hr); i++) {
      WQBstr content = nullptr;
      hr = resources->LoadCertificate(stored[i], pair.store);
      if (SUCCEEDED(hr)) {
        hr = stored[i]->GetData(&content);
      }
      if (FAILED(hr)) {
        break;
      }
      bool stays = false;
      for (WQBstr k : kept) {
        stays = stays || SameBlob(k, content);
      }
      WQBSTR_Free(content);
      if (!stays) {
        hr = resources->RemoveCertificate(stored[i], pair.store);
      }
    }
    WQPKI_FreeObjects(stored, storedCount);
    for (WQBstr k : kept) {
      WQBSTR_Free(k);
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

HRESULT WQPKI_OpenLocalSafeStore(iCertStoreResources* resources) {
  if (resources == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = resources->OpenCertStore(kSafe);
  if (hr == E_NOTFOUND) {
    hr = resources->CreateCertStore(kSafe, 0);
    if (FAILED(hr)) {
      return hr;
    }
  } else if (hr != S_OK && hr != E_ALREADY_INITIALIZED) {
    // A store that is already open is fine. Anything else but S_OK ends here, even a positive
    // success code.
    return hr;
  }
  for (const auto& store : kStores) {
    int32_t exists = 0;
    hr = resources->StoreExists(store.name, &exists);
    if (SUCCEEDED(hr) && !exists) {
      hr = resources->CreateStore(store.name, 1);
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  // Needs the policy stores made in the loop, and comes before SaveIndex so that the index is
  // saved after its changes.
  hr = WQPKI_SyncPolicyStores(resources);
  if (SUCCEEDED(hr)) {
    hr = resources->SaveIndex();
  }
  // Positive codes such as S_FALSE, which is 1, become S_OK; errors are negative and pass through.
  return hr > 0 ? S_OK : hr;
}

// Unlike WQPKI_OpenLocalSafeStore it neither opens safe nor asks which stores exist: it creates
// everything, and the first failure ends it.
HRESULT WQPKI_CreatePolicySafeStore(iCertStoreResources* resources) {
  if (resources == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = resources->CreateCertStore(kSafe, 0);
  for (size_t i = 0; i < std::size(kStores) && SUCCEEDED(hr); i++) {
    hr = resources->CreateStore(kStores[i].name, 0);
  }
  if (SUCCEEDED(hr)) {
    hr = WQPKI_SyncPolicyStores(resources);
  }
  if (SUCCEEDED(hr)) {
    hr = resources->SaveIndex();
  }
  return hr > 0 ? S_OK : hr;
}

// Works on a resources object of its own, released on every path once created. A missing safe
// store gives S_FALSE, not an error.
HRESULT WQPKI_ReplaceSafeStoreAccess(const void* access, const void* accessId, uint32_t reserved, void* data) {
  iCertStoreResources* resources = nullptr;
  HRESULT hr = WQPKI_CreateCertStoreResources(&resources);
  if (FAILED(hr)) {
    return hr;
  }
  hr = resources->Open(WQCSR_KIND_CONTAINER);
  if (SUCCEEDED(hr)) {
    hr = resources->OpenCertStore(kSafe);
    if (hr == E_NOTFOUND) {
      hr = S_FALSE;
    } else if (SUCCEEDED(hr)) {
      hr = resources->ReplaceAccess(access, accessId, reserved, data);
    }
  }
  resources->Release();
  return hr;
}
