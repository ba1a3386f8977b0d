// MAC helpers of the seals.
#include "container/wqseal.h"

#include "cryptoaccess/wqca.h"
#include "cryptocore/algids.h"
#include "foundation/wqguid.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace {

// Fetches the crypto interface the helpers below work through, turning a null object into an
// argument error.
HRESULT Ca7(IUnknown* cryptoAccess, WQComPtr<IWQCA7>* out) {
  if (cryptoAccess == nullptr) {
    return E_INVALIDARG;
  }
  return cryptoAccess->QueryInterface(IWQCA7::kIid, out->PutVoid());
}

}  // namespace

// Writes mac only on success; a string left by a failed call is freed here. The caller owns the
// result.
HRESULT WQSEAL_ComputeHmac(IUnknown* cryptoAccess, uint64_t macKey, uint32_t macId, const WQBstr data, WQBstr* mac) {
  if (mac == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<IWQCA7> ca;
  HRESULT hr = Ca7(cryptoAccess, &ca);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr out = nullptr;
  hr = ca->ComputeHmac(macKey, macId, data, &out);
  if (FAILED(hr)) {
    WQBSTR_Free(out);
    return hr;
  }
  *mac = out;
  return S_OK;
}

HRESULT WQSEAL_ComputeMac(IUnknown* cryptoAccess, uint64_t macKey, uint32_t macId, const WQBstr data, WQBstr* mac) {
  return WQSEAL_ComputeHmac(cryptoAccess, macKey, macId, data, mac);
}

// Maps a digest kind to an HMAC id and computes the MAC. The range check comes first so that the
// sums below stay within the supported kinds.
HRESULT WQSEAL_ComputeSealMac(IUnknown* cryptoAccess, uint64_t macKey, uint32_t digestKind, const WQBstr data,
                              WQBstr* mac) {
  if (digestKind < WQSEAL_DIGEST_SHA1 || digestKind > WQSEAL_DIGEST_SHA512) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  // For digest kind d the id d + 49 is tried first, and d + 29 only if the provider rejects that
  // mechanism. Other errors are returned at once, since a second id would not help.
  HRESULT hr = WQSEAL_ComputeHmac(cryptoAccess, macKey, digestKind + 49, data, mac);
  if (hr == E_WQ_CRYPTO_MECH_INVALID) {
    hr = WQSEAL_ComputeHmac(cryptoAccess, macKey, digestKind + 29, data, mac);
  }
  return hr;
}

// Wraps raw bytes in a temporary string for ComputeSealMac and frees it whether or not the MAC
// succeeded.
HRESULT WQSEAL_ComputeSealMacBytes(IUnknown* cryptoAccess, uint64_t macKey, uint32_t digestKind, const uint8_t* data,
                                   uint32_t length, WQBstr* mac) {
  WQBstr b = WQBSTR_AllocBytes(data, length);
  if (b == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = WQSEAL_ComputeSealMac(cryptoAccess, macKey, digestKind, b, mac);
  WQBSTR_Free(b);
  return hr;
}

// Does nothing when the object is null or lacks the interface. It reports no error, so cleanup
// paths can call it and keep their own result.
void WQSEAL_ReleaseKey(IUnknown* cryptoAccess, uint64_t key) {
  WQComPtr<IWQCA> base;
  if (cryptoAccess != nullptr && SUCCEEDED(cryptoAccess->QueryInterface(IWQCA::kIid, base.PutVoid()))) {
    base->ReleaseKey(key);
  }
}

// Generates a MAC key as long as the container key and wraps it with that key. On success the
// caller owns both strings and the live handle, which must go to WQSEAL_ReleaseKey. The outputs
// are written only after each step has succeeded.
HRESULT WQSEAL_CreateMacKey(IUnknown* cryptoAccess, iEncryptionKey* containerKey, uint64_t* macKey, WQBstr* wrapped,
                            WQBstr* iv, uint32_t* mechanism, uint8_t id[16]) {
  if (containerKey == nullptr || macKey == nullptr || wrapped == nullptr || iv == nullptr || mechanism == nullptr ||
      id == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<IWQCA7> ca;
  HRESULT hr = Ca7(cryptoAccess, &ca);
  if (FAILED(hr)) {
    return hr;
  }
  GUID g{};
  if (FAILED(hr = WQGUID_CreateRandom(&g))) {
    return hr;
  }
  uint8_t newId[16];
  memcpy(newId, &g, 16);
  uint64_t key = 0;
  if (FAILED(hr = ca->GenerateMacKey(0, containerKey->GetKeySize(), newId, &key))) {
    return hr;
  }
  uint32_t wrapId = 0;
  WQBstr w = nullptr;
  WQBstr v = nullptr;
  // The wrapping mode is derived from the container key's algorithm and returned as mechanism,
  // because unwrapping needs the same value.
  hr = WQALG_GetModeOfMechanism(containerKey->GetAlgorithm(), &wrapId);
  if (SUCCEEDED(hr)) {
    hr = ca->WrapKey(containerKey->GetHandle(), key, wrapId, &w, &v);
  }
  if (FAILED(hr)) {
    // The key already exists in the provider at this point, so its handle has to be released
    // before giving up.
    WQSEAL_ReleaseKey(cryptoAccess, key);
    return hr;
  }
  *macKey = key;
  *wrapped = w;
  *iv = v;
  *mechanism = wrapId;
  memcpy(id, newId, 16);
  return S_OK;
}

// Counterpart of WQSEAL_CreateMacKey: takes the stored wrapped bytes, mode, IV and id and yields a
// key handle.
HRESULT WQSEAL_UnwrapMacKeyWithLength(IUnknown* cryptoAccess, iEncryptionKey* containerKey, const WQBstr wrapped,
                                      uint32_t mechanism, const WQBstr iv, const uint8_t id[16], uint32_t keyLength,
                                      uint64_t* macKey) {
  if (containerKey == nullptr || macKey == nullptr) {
    return E_INVALIDARG;
  }
  // Unwrapping uses the container key itself, so it must have been opened or generated first.
  if (!containerKey->HasHandle()) {
    return E_WQ_CRYPTO_KEY_INVALID;
  }
  WQComPtr<IWQCA7> ca;
  HRESULT hr = Ca7(cryptoAccess, &ca);
  if (FAILED(hr)) {
    return hr;
  }
  // A length of 0 means none was recorded; the container key's size is used then, which is the
  // size CreateMacKey generates with.
  uint32_t length = keyLength != 0 ? keyLength : containerKey->GetKeySize();
  return ca->UnwrapKey(containerKey->GetHandle(), mechanism, wrapped, iv, length, id, macKey);
}

HRESULT WQSEAL_UnwrapMacKey(IUnknown* cryptoAccess, iEncryptionKey* containerKey, const WQBstr wrapped,
                            uint32_t mechanism, const WQBstr iv, const uint8_t id[16], uint64_t* macKey) {
  // Passes 0 as length and so expects a MAC key the size of the container key.
  return WQSEAL_UnwrapMacKeyWithLength(cryptoAccess, containerKey, wrapped, mechanism, iv, id, 0, macKey);
}
