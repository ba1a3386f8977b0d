// Digests with the hash id that the HashAlgorithm policy names.
#include "foundation/wqresult.h"
#include "tool/digests.h"
#include "policy/policies.h"

// Takes the hash id from policy, rejecting values outside the MD5 to SHA-512 id range, then
// digests a buffer with it.
HRESULT WQACC_GetPolicyHashId(uint32_t* hashId) {
  if (hashId == nullptr) {
    return E_INVALIDARG;
  }
  int32_t value = WQPOL_GetInt(kWQPolicyHashAlgorithm);
  // Both bounds are inclusive, and on rejection *hashId stays unwritten.
  if (value < static_cast<int32_t>(WQACC_HASH_MD5) || value > static_cast<int32_t>(WQACC_HASH_SHA512)) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  *hashId = static_cast<uint32_t>(value);
  return S_OK;
}

HRESULT WQACC_HashWithPolicyAlgorithm(const uint8_t* bytes, uint32_t length, uint8_t** digest,
                                      uint32_t* size, uint32_t* hashId) {
  uint32_t id = 0;
  HRESULT hr = WQACC_GetPolicyHashId(&id);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQACC_HashBuffer(id, bytes, length, digest, size);
  // hashId is optional; after a failure the caller's variable keeps its old value.
  if (SUCCEEDED(hr) && hashId != nullptr) {
    *hashId = id;
  }
  return hr;
}
