// Password keys and the derivations over them. The byte form each
// derivation hashes is made afresh for every call and wiped after it.
#include <cstring>

#include "api/api_internal.h"
#include "cryptocore/kdf.h"
#include "cryptocore/password.h"
#include "foundation/wqconv.h"

using wqapi::Given;
using wqapi::KeyRef;
using wqapi::SecretBuffer;

namespace {

HRESULT PasswordRef(WQCC_KeyHandle handle, KeyRef* ref) {
  const HRESULT hr = WQCC_KeyRefGet(handle, ref->out());
  if (hr < 0) {
    return hr;
  }
  return WQCC_KeyType(ref->get()) == WQCC_KEYTYPE_PWD ? S_OK : E_WQ_CRYPTO_KEYTYPE_INVALID;
}

// Big-endian UTF-16 with the terminator.
HRESULT Pkcs12Form(const WQCC_KeyObject* password, SecretBuffer* out) {
  if (!out->Allocate(password->length)) {
    return E_OUTOFMEMORY;
  }
  WQCC_SwapBytes16(password->value, password->length / 2, out->get());
  return S_OK;
}

// UTF-8 with the terminator.
HRESULT Pbkdf2Form(const WQCC_KeyObject* password, SecretBuffer* out) {
  const auto* units = reinterpret_cast<const uint16_t*>(password->value);
  uint32_t length = 0;
  HRESULT hr = WQUNI_Utf16ToUtf8Length(units, password->length, &length);
  if (hr < 0) {
    return hr;
  }
  if (!out->Allocate(length)) {
    return E_OUTOFMEMORY;
  }
  uint32_t written = length;
  hr = WQUNI_Utf16ToUtf8Buffer(units, password->length, out->get(), &written);
  if (hr < 0) {
    return hr;
  }
  return written == length ? S_OK : E_FAIL;
}

// PKCS#12 derivation of outLength bytes with the diversifier.
HRESULT Pkcs12Derive(const SecretBuffer& password, uint32_t hashId, const uint8_t* salt, uint32_t saltLength,
                     uint32_t iterations, uint32_t diversifier, uint8_t* out, uint32_t outLength) {
  WQCC_Pkcs12KdfParameters params;
  if (WQCC_Pkcs12KdfParams(salt, saltLength, iterations, diversifier, hashId, &params) != WQCC_OK) {
    return E_FAIL;
  }
  return WQCC_Pkcs12Kdf(nullptr, &params, password.get(), password.length(), out, outLength) == WQCC_OK ? S_OK
                                                                                                        : E_FAIL;
}

HRESULT Pbkdf2Derive(const SecretBuffer& password, uint32_t hashId, const uint8_t* salt, uint32_t saltLength,
                     uint32_t iterations, uint8_t* out, uint32_t outLength) {
  WQCC_Pbkdf2Parameters params;
  if (WQCC_Pbkdf2Params(salt, saltLength, iterations, hashId, &params) != WQCC_OK) {
    return E_FAIL;
  }
  const WQCC_KdfDesc* kdf = WQCC_GetKdfDescriptor(WQCC_ALG_PBKDF2);
  if (kdf == nullptr) {
    return E_FAIL;
  }
  return kdf->derive(nullptr, &params, password.get(), password.length(), out, outLength) == WQCC_OK ? S_OK
                                                                                                      : E_FAIL;
}

}  // namespace

HRESULT WQCC_CreatePasswordKey(const uint16_t* text, uint32_t units, WQCC_KeyHandle* password) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING((units != 0 && text == nullptr) || password == nullptr)) {
    return E_INVALIDARG;
  }
  if (units > (UINT32_MAX - 2) / 2) {
    return E_INVALIDARG;
  }
  const uint32_t length = 2 * units + 2;
  SecretBuffer value(length);
  if (value.get() == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (units != 0) {
    memcpy(value.get(), text, length - 2);
  }
  value.get()[length - 2] = 0;
  value.get()[length - 1] = 0;
  KeyRef ref;
  const HRESULT hr = WQCC_KeyRefCreateSecret(nullptr, WQCC_KEYTYPE_PWD, length, value.get(), ref.out());
  if (hr < 0) {
    return hr;
  }
  value.release();
  wqapi::MixKey(ref.get());
  *password = WQCC_KeyHandleOf(ref.get());
  return S_OK;
}

HRESULT WQCC_DeriveBytesFromPassword(uint32_t mechanism, WQCC_KeyHandle password, const uint8_t* salt,
                                     uint32_t saltLength, uint32_t iterations, uint8_t* out, uint32_t outLength) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(!Given(out, outLength) || !Given(salt, saltLength))) {
    return E_INVALIDARG;
  }
  KeyRef ref;
  HRESULT hr = PasswordRef(password, &ref);
  if (hr < 0) {
    return hr;
  }
  const uint32_t hashId = WQCC_MechAlgorithm(mechanism);
  SecretBuffer bytes;
  switch (WQCC_MechVariant(mechanism)) {
    case WQCC_VAR_PBA:
    case WQCC_VAR_PBE: {
      hr = Pkcs12Form(ref.get(), &bytes);
      if (hr < 0) {
        return hr;
      }
      const uint32_t diversifier =
          WQCC_MechVariant(mechanism) == WQCC_VAR_PBA ? WQCC_PKCS12_ID_MAC : WQCC_PKCS12_ID_KEY;
      hr = Pkcs12Derive(bytes, hashId, salt, saltLength, iterations, diversifier, out, outLength);
      break;
    }
    case WQCC_VAR_PBKDF2:
      hr = Pbkdf2Form(ref.get(), &bytes);
      if (hr < 0) {
        return hr;
      }
      hr = Pbkdf2Derive(bytes, hashId, salt, saltLength, iterations, out, outLength);
      break;
    default:
      return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (hr < 0) {
    return hr;
  }
  wqapi::MixKey(ref.get());
  return S_OK;
}

HRESULT WQCC_PasswordMac(uint32_t mechanism, WQCC_KeyHandle password, const uint8_t* salt, uint32_t saltLength,
                         uint32_t iterations, const uint8_t* data, uint32_t dataLength, uint8_t* mac,
                         uint32_t macLength) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(mac == nullptr || !Given(data, dataLength) || !Given(salt, saltLength))) {
    return E_INVALIDARG;
  }
  if (WQCC_MechVariant(mechanism) != WQCC_VAR_PBA_HMAC) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  KeyRef ref;
  HRESULT hr = PasswordRef(password, &ref);
  if (hr < 0) {
    return hr;
  }
  SecretBuffer bytes;
  hr = Pkcs12Form(ref.get(), &bytes);
  if (hr < 0) {
    return hr;
  }
  const uint32_t hashId = WQCC_MechAlgorithm(mechanism);
  const WQCC_HashDesc* hash = WQCC_GetHashDescriptor(hashId);
  if (hash == nullptr || hash->digestSize == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  const uint32_t d = hash->digestSize();
  if (macLength != d) {
    return E_INVALIDARG;
  }
  SecretBuffer macKey(d);
  if (macKey.get() == nullptr) {
    return E_OUTOFMEMORY;
  }
  hr = Pkcs12Derive(bytes, hashId, salt, saltLength, iterations, WQCC_PKCS12_ID_MAC, macKey.get(), d);
  if (hr < 0) {
    return hr;
  }
  if (WQCC_HmacById(wqapi::Allocator(), hashId, macKey.get(), d, data, dataLength, mac) != WQCC_OK) {
    return E_FAIL;
  }
  wqapi::MixKey(ref.get());
  return S_OK;
}

HRESULT WQCC_DeriveKeyFromPassword(uint32_t mechanism, WQCC_KeyHandle password, const uint8_t* salt,
                                   uint32_t saltLength, uint32_t iterations, uint32_t keyType, uint32_t keyLength,
                                   WQCC_KeyHandle* key, uint8_t* iv, uint32_t ivLength) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(key == nullptr || !Given(salt, saltLength))) {
    return E_INVALIDARG;
  }
  const WQCC_KeyDesc* keyDesc = nullptr;
  HRESULT hr = WQCC_GetKeyDescriptor(keyType & 0xFFFFu, &keyDesc);
  if (hr < 0) {
    return hr;
  }
  KeyRef ref;
  hr = PasswordRef(password, &ref);
  if (hr < 0) {
    return hr;
  }
  if (!WQCC_IsSingleSecretKeyType(keyType)) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  hr = WQCC_KeyTypeCheckLength(keyType, keyLength);
  if (hr < 0) {
    return hr;
  }
  if (ivLength != 0) {
    if (WQAPI_MISSING(iv == nullptr)) {
      return E_INVALIDARG;
    }
    const WQCC_CipherDesc* cipher = nullptr;
    hr = WQCC_GetCipherDescriptor(keyType & 0xFFFFu, &cipher);
    if (hr < 0) {
      return hr;
    }
    if (cipher->blockSize == nullptr || ivLength != cipher->blockSize()) {
      return E_WQ_CRYPTO_IVLEN_INVALID;
    }
  }
  SecretBuffer value(keyLength);
  if (value.get() == nullptr) {
    return E_OUTOFMEMORY;
  }
  const uint32_t hashId = WQCC_MechAlgorithm(mechanism);
  SecretBuffer bytes;
  switch (WQCC_MechVariant(mechanism)) {
    case WQCC_VAR_PBE:
      hr = Pkcs12Form(ref.get(), &bytes);
      if (hr >= 0) {
        hr = Pkcs12Derive(bytes, hashId, salt, saltLength, iterations, WQCC_PKCS12_ID_KEY, value.get(), keyLength);
      }
      if (hr >= 0 && ivLength != 0) {
        hr = Pkcs12Derive(bytes, hashId, salt, saltLength, iterations, WQCC_PKCS12_ID_IV, iv, ivLength);
      }
      break;
    case WQCC_VAR_PBKDF2: {
      if (uint64_t{keyLength} + ivLength > UINT32_MAX) {
        return E_INVALIDARG;
      }
      SecretBuffer both(keyLength + ivLength);
      if (both.get() == nullptr) {
        return E_OUTOFMEMORY;
      }
      hr = Pbkdf2Form(ref.get(), &bytes);
      if (hr >= 0) {
        hr = Pbkdf2Derive(bytes, hashId, salt, saltLength, iterations, both.get(), keyLength + ivLength);
      }
      if (hr >= 0) {
        memcpy(value.get(), both.get(), keyLength);
        if (ivLength != 0) {
          memcpy(iv, both.get() + keyLength, ivLength);
        }
      }
      break;
    }
    default:
      return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (hr < 0) {
    return hr;
  }
  wqapi::NewKey created;
  hr = WQCC_KeyRefCreateSecret(keyDesc, keyType, keyLength, value.get(), created.out());
  if (hr < 0) {
    return hr;
  }
  value.release();
  wqapi::MixKey(created.get());
  *key = created.Keep();
  return S_OK;
}
