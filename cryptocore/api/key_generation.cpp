// Random secret keys with an optional random IV.
#include <chrono>
#include <cstring>

#include "api/api_internal.h"
#include "cryptocore/symmetric.h"

HRESULT WQCC_GenerateKeyEx(uint32_t type, uint32_t keyLength, uint32_t flag, WQCC_KeyHandle* key, uint8_t* iv,
                           uint32_t ivLength, uint8_t* keyCopy) {
  (void)flag;
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(keyLength == 0 || key == nullptr)) {
    return E_INVALIDARG;
  }
  const WQCC_KeyDesc* keyDesc = nullptr;
  HRESULT hr = WQCC_GetKeyDescriptor(type & 0xFFFFu, &keyDesc);
  if (hr < 0) {
    return hr;
  }
  hr = WQCC_KeyTypeCheckLength(type, keyLength);
  if (hr < 0) {
    return hr;
  }
  if (ivLength != 0) {
    if (WQCC_IsDoubleKeyType(type)) {
      return E_WQ_CRYPTO_IVLEN_INVALID;
    }
    const WQCC_CipherDesc* cipher = nullptr;
    hr = WQCC_GetCipherDescriptor(type & 0xFFFFu, &cipher);
    if (hr < 0) {
      return hr;
    }
    if (cipher->blockSize == nullptr || ivLength != cipher->blockSize()) {
      return E_WQ_CRYPTO_IVLEN_INVALID;
    }
    if (WQAPI_MISSING(iv == nullptr)) {
      return E_INVALIDARG;
    }
  }
  wqapi::SecretBuffer value(keyLength);
  if (value.get() == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (WQCC_GetRngTable() == nullptr) {
    return E_WQCC_NO_GENERATOR;
  }
  // A little local noise for the time mix: where the buffer lies and when.
  struct {
    const void* where;
    int64_t when;
  } noise{value.get(), std::chrono::steady_clock::now().time_since_epoch().count()};
  wqapi::MixBytes(reinterpret_cast<const uint8_t*>(&noise), sizeof(noise));
  if (iv != nullptr) {
    hr = wqapi::Draw(iv, ivLength);
    if (hr < 0) {
      return hr;
    }
  }
  hr = wqapi::Draw(value.get(), keyLength);
  if (hr < 0) {
    return hr;
  }
  wqapi::NewKey created;
  hr = WQCC_KeyRefCreateSecret(keyDesc, type, keyLength, value.get(), created.out());
  if (hr < 0) {
    return hr;
  }
  uint8_t* bytes = value.release();
  wqapi::MixKey(created.get());
  if (keyCopy != nullptr) {
    memcpy(keyCopy, bytes, keyLength);
  }
  *key = created.Keep();
  return S_OK;
}
