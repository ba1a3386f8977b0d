/*
 * Loads certificates from bytes or from a named file and hands them out as parallel arrays of
 * decoded objects and buffers. A name is resolved to a path, the file is read, and the blob loader
 * then detects the format, splits a PKCS#7 list, decodes each certificate and drops those unfit
 * for wrapping unless told to keep all. Path lookup and the wrapping check go through a table of
 * functions shared by all callers, which can be replaced at run time.
 */
#include "pki/certfile.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "cryptocore/wqcc.h"
#include "foundation/wqfile.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "pki/certapi.h"
#include "pki/p7certlist.h"
#include "pki/pkiblob.h"

namespace {

// Only a name that holds a slash and exists counts as a path, so a bare "a.cer" is refused even
// when it lies in the current directory. The malloc copy belongs to the caller.
HRESULT FindAsPath(const wchar_t* name, void* userContext, uint32_t option, wchar_t** path) {
  (void)userContext;
  (void)option;
  if (wcschr(name, L'/') == nullptr || WQFILE_Exists(name) == 0) {
    return E_FILE_NOT_FOUND;
  }
  size_t bytes = (wcslen(name) + 1) * sizeof(wchar_t);
  *path = static_cast<wchar_t*>(malloc(bytes));
  if (*path == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(*path, name, bytes);
  return S_OK;
}

HRESULT OwnWrappingCheck(iCertApi* certificate, uint32_t privateUse, uint32_t* usable) {
  (void)privateUse;
  int32_t fit = 0;
  HRESULT hr = certificate->CheckWrappingUsage(0, 0, &fit);
  *usable = fit != 0 ? 1 : 0;
  return hr;
}

constexpr WQPKICertFileServices kBuiltIn = {FindAsPath, FindAsPath, OwnWrappingCheck};
WQPKICertFileServices g_services = kBuiltIn;

// Crypto-core ids of the hash ids 1 to 4.
constexpr uint32_t kHashCoreIds[] = {1, 2, 9, 11};

// Owns what passed the filter until it is handed over, so an early return frees it. Entry i of
// both vectors is the same certificate, and objects are released before their buffers are freed.
struct Kept {
  std::vector<iCertApi*> objects;
  std::vector<WQBstr> ders;
  ~Kept() {
    for (iCertApi* o : objects) {
      o->Release();
    }
    for (WQBstr d : ders) {
      WQBSTR_Free(d);
    }
  }
};

// The certificates of a file's working bytes, in file order.
HRESULT SplitFile(WQBstr file, std::vector<WQBstr>* certificates) {
  uint32_t type = WQPKI_BLOB_UNKNOWN;
  WQBstr decoded = nullptr;
  HRESULT hr = WQPKI_DetectPkiBlob(file, &type, &decoded);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr working = decoded != nullptr ? decoded : WQBSTR_AllocBytes(file, WQBSTR_ByteLen(file));
  if (working == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (type == WQPKI_BLOB_CERT_DER || type == WQPKI_BLOB_CERT_BASE64) {
    certificates->push_back(working);
    return S_OK;
  }
  if (type != WQPKI_BLOB_P7_DER && type != WQPKI_BLOB_P7_BASE64) {
    WQBSTR_Free(working);
    return E_WQASN_INVALID_FILE;
  }
  iP7CertListApi* list = nullptr;
  hr = CP7CertListApi::CreateInstance(&list);
  WQBstr* items = nullptr;
  uint32_t count = 0;
  if (SUCCEEDED(hr)) {
    // The list gets the address of this local variable, so it must be released before working is
    // freed.
    list->Attach(&working);
    hr = list->Decode();
    if (SUCCEEDED(hr)) {
      hr = list->GetCertificates(&items, &count);
    }
    list->Release();
  }
  WQBSTR_Free(working);
  if (SUCCEEDED(hr) && count == 0) {
    hr = E_NOTFOUND;
  }
  for (uint32_t i = 0; i < count; i++) {
    certificates->push_back(items[i]);
  }
  free(items);
  return hr;
}

// Moves the elements into a calloc array that the caller frees. Clearing the vector gives up
// ownership, since its elements are plain pointers; if the allocation fails, the vector keeps them
// and its owner still frees them. An empty vector gives null and S_OK.
template <class T>
HRESULT HandArray(std::vector<T>& from, T** to) {
  *to = nullptr;
  if (from.empty()) {
    return S_OK;
  }
  *to = static_cast<T*>(calloc(from.size(), sizeof(T)));
  if (*to == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(*to, from.data(), from.size() * sizeof(T));
  from.clear();
  return S_OK;
}

}  // namespace

void WQPKI_SetCertFileServices(const WQPKICertFileServices* services) {
  // Starting from the built-in table lets a null argument reset everything; nothing from an
  // earlier call survives.
  g_services = kBuiltIn;
  if (services != nullptr) {
    g_services.findPath = services->findPath != nullptr ? services->findPath : kBuiltIn.findPath;
    g_services.findCachedPath = services->findCachedPath != nullptr ? services->findCachedPath : kBuiltIn.findCachedPath;
    g_services.checkForWrapping =
        services->checkForWrapping != nullptr ? services->checkForWrapping : kBuiltIn.checkForWrapping;
  }
}

void WQPKI_FreeCertificateObjects(iCertApi** objects, uint32_t count) {
  for (uint32_t i = 0; objects != nullptr && i < count; i++) {
    if (objects[i] != nullptr) {
      objects[i]->Release();
    }
  }
  free(objects);
}

void WQPKI_FreeCertificateBuffers(WQBstr* ders, uint32_t count) {
  for (uint32_t i = 0; ders != nullptr && i < count; i++) {
    WQBSTR_Free(ders[i]);
  }
  free(ders);
}

// The out parameters are written only on success; each may be null, and an array nobody asked for
// is freed with kept.
HRESULT WQPKI_LoadCertificatesFromBlob(WQBstr file, uint32_t flags, iCertApi*** objects, WQBstr** ders,
                                       uint32_t* count) {
  if (file == nullptr) {
    return E_INVALIDARG;
  }
  std::vector<WQBstr> certificates;
  HRESULT hr = S_OK;
  try {
    hr = SplitFile(file, &certificates);
  } catch (...) {
    hr = E_OUTOFMEMORY;
  }
  Kept kept;
  size_t next = 0;
  // A certificate that fails to decode ends the whole load, while one unfit for wrapping is
  // dropped: of three with the second unfit, the first and third come back and count is 2.
  for (; next < certificates.size() && SUCCEEDED(hr); next++) {
    iCertApi* cert = nullptr;
    hr = CCertApi::CreateInstance(&cert);
    if (FAILED(hr)) {
      break;
    }
    hr = cert->SetData(&certificates[next]);
    if (SUCCEEDED(hr)) {
      hr = cert->Decode();
    }
    uint32_t usable = 1;
    if (SUCCEEDED(hr) && (flags & WQPKI_CERTFILE_KEEP_ALL) == 0) {
      hr = g_services.checkForWrapping(cert, 0, &usable);
    }
    if (SUCCEEDED(hr) && usable != 0) {
      try {
        kept.objects.push_back(cert);
        // Null marks the reference as owned by kept; the Release below would otherwise drop it too
        // early.
        cert = nullptr;
        kept.ders.push_back(certificates[next]);
        certificates[next] = nullptr;
      } catch (...) {
        hr = E_OUTOFMEMORY;
      }
    }
    if (cert != nullptr) {
      cert->Release();
    }
  }
  // Buffers moved to kept are null by now, so this frees those that were dropped, failed or not
  // reached.
  for (WQBstr c : certificates) {
    WQBSTR_Free(c);
  }
  if (SUCCEEDED(hr) && kept.objects.empty()) {
    hr = E_NOTFOUND;
  }
  if (FAILED(hr)) {
    return hr;
  }
  const auto found = static_cast<uint32_t>(kept.objects.size());
  iCertApi** objectArray = nullptr;
  WQBstr* derArray = nullptr;
  if (objects != nullptr) {
    hr = HandArray(kept.objects, &objectArray);
  }
  if (SUCCEEDED(hr) && ders != nullptr) {
    hr = HandArray(kept.ders, &derArray);
  }
  if (FAILED(hr)) {
    // The objects have already left kept, so its destructor no longer covers them when the second
    // hand-over fails.
    WQPKI_FreeCertificateObjects(objectArray, found);
    return hr;
  }
  if (objects != nullptr) {
    *objects = objectArray;
  }
  if (ders != nullptr) {
    *ders = derArray;
  }
  if (count != nullptr) {
    *count = found;
  }
  return S_OK;
}

HRESULT WQPKI_LoadCertificatesFromFile(const wchar_t* path, uint32_t flags, iCertApi*** objects, WQBstr** ders,
                                       uint32_t* count, WQBstr* content) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  WQBstr file = nullptr;
  HRESULT hr = WQFILE_ReadBlob(path, &file);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQPKI_LoadCertificatesFromBlob(file, flags, objects, ders, count);
  if (SUCCEEDED(hr) && content != nullptr) {
    *content = file;
    file = nullptr;
  }
  WQBSTR_Free(file);
  return hr;
}

HRESULT WQPKI_ReadCertificateFile(const wchar_t* name, void* userContext, uint32_t loadFlags, uint32_t searchOption,
                                  int32_t useCache, int32_t hashId, iCertApi*** objects, WQBstr** ders,
                                  uint32_t* count, wchar_t** path, WQBstr* digest) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  if (digest != nullptr) {
    *digest = nullptr;
  }
  const bool wantDigest = digest != nullptr && hashId != 0;
  const WQCC_HashDesc* hash = nullptr;
  if (wantDigest) {
    // Resolved before any file is touched, so a bad id fails early. Id 3, for example, reads
    // kHashCoreIds[2], which is 9.
    hash = hashId >= 1 && hashId <= 4 ? WQCC_GetHashDescriptor(kHashCoreIds[hashId - 1]) : nullptr;
    if (hash == nullptr) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
  }
  wchar_t* found = nullptr;
  HRESULT hr = useCache != 0 ? g_services.findCachedPath(name, userContext, searchOption, &found)
                             : g_services.findPath(name, userContext, searchOption, &found);
  if (FAILED(hr)) {
    return hr;
  }
  iCertApi** objectArray = nullptr;
  WQBstr* derArray = nullptr;
  uint32_t loaded = 0;
  WQBstr file = nullptr;
  hr = WQPKI_LoadCertificatesFromFile(found, loadFlags, &objectArray, &derArray, &loaded, &file);
  WQBstr sum = nullptr;
  if (SUCCEEDED(hr) && wantDigest) {
    uint8_t bytes[64];
    // The digest covers the file as read, not its decoded form.
    if (hash->digest(reinterpret_cast<const uint8_t*>(file), WQBSTR_ByteLen(file), bytes) != WQCC_OK) {
      hr = E_FAIL;
    } else {
      sum = WQBSTR_AllocBytes(bytes, hash->digestSize());
      hr = sum != nullptr ? S_OK : E_OUTOFMEMORY;
    }
  }
  WQBSTR_Free(file);
  // One cleanup serves both failures: after a failed load the arrays are still null and loaded is
  // 0, after a failed digest they are full.
  if (FAILED(hr)) {
    WQPKI_FreeCertificateObjects(objectArray, loaded);
    WQPKI_FreeCertificateBuffers(derArray, loaded);
    free(found);
    return hr;
  }
  if (objects != nullptr) {
    *objects = objectArray;
  } else {
    WQPKI_FreeCertificateObjects(objectArray, loaded);
  }
  if (ders != nullptr) {
    *ders = derArray;
  } else {
    WQPKI_FreeCertificateBuffers(derArray, loaded);
  }
  if (count != nullptr) {
    *count = loaded;
  }
  if (digest != nullptr) {
    *digest = sum;
  }
  if (path != nullptr) {
    *path = found;
  } else {
    free(found);
  }
  return S_OK;
}
