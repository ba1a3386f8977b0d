// RSA and Diffie-Hellman entries on key handles.
#include <cstring>

#include "api/api_internal.h"
#include "cryptocore/asymops.h"
#include "cryptocore/hash.h"
#include "cryptocore/keywrap.h"
#include "cryptocore/rsa.h"

using wqapi::KeyRef;
using wqapi::NewKey;
using wqapi::SecretBuffer;

namespace {

constexpr uint32_t kMaxEncryptVariant = 0x4FFFFu;
// The one variant of the agreement entries.
constexpr uint32_t kDhVariant = 0x100;

// The hash of an OAEP variant, or null.
const WQCC_HashDesc* OaepHash(uint32_t variant) {
  switch (variant) {
    case WQCC_VAR_OAEP_SHA1:
      return WQCC_GetHashDescriptor(WQCC_ALG_SHA1);
    case WQCC_VAR_OAEP_SHA512:
      return WQCC_GetHashDescriptor(WQCC_ALG_SHA512);
    case WQCC_VAR_OAEP_SHA256:
      return WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
    default:
      return nullptr;
  }
}

// The RSA key behind the handle, of the class (public or private) and the
// mechanism's algorithm.
HRESULT RsaKey(const WQCC_AsymCipherDesc* desc, uint32_t mechanism, WQCC_KeyHandle handle, uint32_t classBit,
               KeyRef* ref) {
  const HRESULT hr = WQCC_KeyRefGet(handle, ref->out());
  if (hr < 0) {
    return hr;
  }
  const uint32_t type = WQCC_KeyType(ref->get());
  const uint32_t need = WQCC_KEYTYPE_ASYM | classBit;
  if ((type & need) != need || (type & 0xFFFFu) != WQCC_MechAlgorithm(mechanism) || (*ref)->asym == nullptr ||
      WQCC_KeyAsymDesc(ref->get()) != desc->keyDesc) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  return S_OK;
}

uint32_t ModulusLength(const WQCC_AsymCipherDesc* desc, const WQCC_KeyObject* key) {
  return desc->keyDesc->length(key->asym);
}

// The checks the agreement entries share: the descriptor and a key of the
// mechanism's algorithm with all of the class bits.
HRESULT DhKey(uint32_t mechanism, WQCC_KeyHandle handle, uint32_t classBits, const WQCC_AgreementDesc** desc,
              KeyRef* ref) {
  *desc = WQCC_GetAgreementDescriptor(WQCC_MechAlgorithm(mechanism));
  if (*desc == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  const HRESULT hr = WQCC_KeyRefGet(handle, ref->out());
  if (hr < 0) {
    return hr;
  }
  const uint32_t type = WQCC_KeyType(ref->get());
  if ((type & 0xFFFFu) != WQCC_MechAlgorithm(mechanism) || (type & classBits) != classBits ||
      (*ref)->asym == nullptr) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  return S_OK;
}

// The agreed secret becomes a key of type 0x2000000A.
HRESULT SecretKeyFrom(SecretBuffer* secret, uint32_t length, WQCC_KeyHandle* out) {
  const WQCC_KeyDesc* keyDesc = nullptr;
  HRESULT hr = WQCC_GetKeyDescriptor(WQCC_ALG_HMAC, &keyDesc);
  if (hr < 0) {
    return hr;
  }
  KeyRef created;
  hr = WQCC_KeyRefCreateSecret(keyDesc, WQCC_KEYTYPE_GENERIC_SECRET, length, secret->get(), created.out());
  if (hr < 0) {
    return hr;
  }
  secret->release();
  wqapi::MixKey(created.get());
  *out = WQCC_KeyHandleOf(created.get());
  return S_OK;
}

WQCC_Status DrawForAgreement(void* context, uint8_t* out, uint32_t length) {
  return WQCC_ApiRandomCallback(context, out, length);
}

}  // namespace

HRESULT WQCC_CreateRsaKey(uint32_t type, const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                          uint32_t exponentLength, WQCC_KeyHandle* key) {
  if (WQAPI_MISSING(modulus == nullptr || modulusLength == 0 || exponent == nullptr || exponentLength == 0 || key == nullptr)) {
    return E_INVALIDARG;
  }
  const WQCC_Attribute attributes[2] = {
      {WQCC_ATTR_MODULUS, WQCC_ATTR_BYTES, 0, modulus, modulusLength},
      {WQCC_ATTR_EXPONENT, WQCC_ATTR_BYTES, 0, exponent, exponentLength},
  };
  return WQCC_ImportAsymKey(type, attributes, 2, key);
}

HRESULT WQCC_RsaUnwrapKey(uint32_t mechanism, WQCC_KeyHandle privateKey, const uint8_t* wrapped,
                          uint32_t wrappedLength, uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(wrapped == nullptr || wrappedLength == 0 || key == nullptr)) {
    return E_INVALIDARG;
  }
  const WQCC_KeyDesc* keyDesc = nullptr;
  if (type == WQCC_KEYTYPE_PWD) {
    if (keyLength % 2 != 0 || keyLength < 2) {
      return E_INVALIDARG;
    }
  } else {
    const HRESULT hr = WQCC_GetKeyDescriptor(type & 0xFFFFu, &keyDesc);
    if (hr < 0) {
      return hr;
    }
  }
  const WQCC_AsymCipherDesc* desc = WQCC_GetAsymCipherDescriptor(WQCC_MechAlgorithm(mechanism));
  if (desc == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  KeyRef rsa;
  HRESULT hr = RsaKey(desc, mechanism, privateKey, WQCC_KEYCLASS_PRIVATE, &rsa);
  if (hr < 0) {
    return hr;
  }
  if (WQCC_KeyTypeCheckLength(type, keyLength) < 0) {
    return E_WQ_CRYPTO_KEYLEN_INVALID;
  }
  SecretBuffer plain(keyLength);
  if (plain.get() == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t length = keyLength;
  const uint32_t variant = WQCC_MechVariant(mechanism);
  WQCC_Status st;
  if (variant == WQCC_VAR_PKCS1V15) {
    st = WQCC_Pkcs1V15Unpad(wqapi::Allocator(), 2, rsa->asym, wrapped, wrappedLength, plain.get(), &length);
  } else if (const WQCC_HashDesc* hash = OaepHash(variant)) {
    st = WQCC_OaepDecrypt(wqapi::Allocator(), hash, nullptr, 0, rsa->asym, wrapped, wrappedLength, plain.get(),
                          &length);
  } else {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (st != WQCC_OK) {
    return E_FAIL;
  }
  if (length < keyLength) {
    return E_INVALID_DATA;
  }
  KeyRef created;
  hr = WQCC_KeyRefCreateSecret(keyDesc, type, keyLength, plain.get(), created.out());
  if (hr < 0) {
    return hr;
  }
  plain.release();
  wqapi::MixKey(created.get());
  *key = WQCC_KeyHandleOf(created.get());
  return S_OK;
}

HRESULT WQCC_RsaWrapKey(uint32_t mechanism, WQCC_KeyHandle publicKey, WQCC_KeyHandle key, uint8_t* out,
                        uint32_t outLength) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(out == nullptr || outLength == 0)) {
    return E_INVALIDARG;
  }
  const WQCC_AsymCipherDesc* desc = WQCC_GetAsymCipherDescriptor(WQCC_MechAlgorithm(mechanism));
  if (desc == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  KeyRef rsa;
  HRESULT hr = RsaKey(desc, mechanism, publicKey, WQCC_KEYCLASS_PUBLIC, &rsa);
  if (hr < 0) {
    return hr;
  }
  KeyRef wrapped;
  hr = WQCC_KeyRefGet(key, wrapped.out());
  if (hr < 0) {
    return hr;
  }
  if ((WQCC_KeyType(wrapped.get()) & (WQCC_KEYCLASS_SECRET | WQCC_KEYCLASS_PASSWORD)) == 0 ||
      WQCC_KeyIsAsym(wrapped.get())) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  if (outLength < ModulusLength(desc, rsa.get())) {
    return E_TOO_SMALL;
  }
  const uint32_t variant = WQCC_MechVariant(mechanism);
  WQCC_Status st;
  if (variant == WQCC_VAR_PKCS1V15) {
    st = WQCC_Pkcs1V15Pad(wqapi::Allocator(), 2, rsa->asym, wrapped->value, wrapped->length, out, outLength);
  } else if (const WQCC_HashDesc* hash = OaepHash(variant)) {
    st = WQCC_OaepEncrypt(wqapi::Allocator(), hash, nullptr, 0, rsa->asym, wrapped->value, wrapped->length, out,
                          outLength);
  } else {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (st != WQCC_OK) {
    return E_FAIL;
  }
  wqapi::MixKey(rsa.get());
  return S_OK;
}

HRESULT WQCC_RsaEncrypt(uint32_t mechanism, WQCC_KeyHandle publicKey, uint32_t blockType, const uint8_t* data,
                        uint32_t dataLength, uint8_t* out, uint32_t outLength) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(data == nullptr || dataLength == 0 || out == nullptr || outLength == 0)) {
    return E_INVALIDARG;
  }
  const WQCC_AsymCipherDesc* desc = WQCC_GetAsymCipherDescriptor(WQCC_MechAlgorithm(mechanism));
  if (desc == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  KeyRef rsa;
  const HRESULT hr = RsaKey(desc, mechanism, publicKey, WQCC_KEYCLASS_PUBLIC, &rsa);
  if (hr < 0) {
    return hr;
  }
  const uint32_t k = ModulusLength(desc, rsa.get());
  if (outLength < k) {
    return E_TOO_SMALL;
  }
  if (mechanism > kMaxEncryptVariant) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  const uint32_t variant = WQCC_MechVariant(mechanism);
  WQCC_Status st;
  if (variant == WQCC_VAR_NONE) {
    // The raw operation reads exactly k bytes.
    if (dataLength != k) {
      return E_INVALIDARG;
    }
    st = desc->encrypt(rsa->asym, data, out);
  } else if (variant == WQCC_VAR_PKCS1V15) {
    st = WQCC_Pkcs1V15Pad(wqapi::Allocator(), blockType, rsa->asym, data, dataLength, out, outLength);
  } else if (const WQCC_HashDesc* hash = OaepHash(variant)) {
    st = WQCC_OaepEncrypt(wqapi::Allocator(), hash, nullptr, 0, rsa->asym, data, dataLength, out, outLength);
  } else {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (st != WQCC_OK) {
    return E_FAIL;
  }
  wqapi::MixKey(rsa.get());
  return S_OK;
}

HRESULT WQCC_RsaDecrypt(uint32_t mechanism, WQCC_KeyHandle privateKey, uint32_t blockType, const uint8_t* in,
                        uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(in == nullptr || inLength == 0 || out == nullptr || outLength == nullptr || *outLength == 0)) {
    return E_INVALIDARG;
  }
  const WQCC_AsymCipherDesc* desc = WQCC_GetAsymCipherDescriptor(WQCC_MechAlgorithm(mechanism));
  if (desc == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  KeyRef rsa;
  const HRESULT hr = RsaKey(desc, mechanism, privateKey, WQCC_KEYCLASS_PRIVATE, &rsa);
  if (hr < 0) {
    return hr;
  }
  if (*outLength < ModulusLength(desc, rsa.get())) {
    return E_TOO_SMALL;
  }
  const uint32_t variant = WQCC_MechVariant(mechanism);
  uint32_t length = *outLength;
  WQCC_Status st;
  if (variant == WQCC_VAR_PKCS1V15) {
    st = WQCC_Pkcs1V15Unpad(wqapi::Allocator(), blockType, rsa->asym, in, inLength, out, &length);
  } else if (const WQCC_HashDesc* hash = OaepHash(variant)) {
    st = WQCC_OaepDecrypt(wqapi::Allocator(), hash, nullptr, 0, rsa->asym, in, inLength, out, &length);
  } else {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (st != WQCC_OK) {
    return E_FAIL;
  }
  *outLength = length;
  wqapi::MixKey(rsa.get());
  return S_OK;
}

HRESULT WQCC_DhGetAgreementLength(uint32_t mechanism, const void* reserved, uint32_t reservedLength,
                                  WQCC_KeyHandle key, uint32_t* length) {
  (void)reserved;
  (void)reservedLength;
  if (WQAPI_MISSING(WQCC_MechVariant(mechanism) != kDhVariant || key == 0 || length == nullptr)) {
    return E_INVALIDARG;
  }
  const WQCC_AgreementDesc* desc = nullptr;
  KeyRef ref;
  const HRESULT hr = DhKey(mechanism, key, WQCC_KEYCLASS_ASYM, &desc, &ref);
  if (hr < 0) {
    return hr;
  }
  if (desc->publicValueLength == nullptr || desc->publicValueLength(ref->asym, length) != WQCC_OK) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT WQCC_DhAgreeEphemeral(uint32_t mechanism, const void* reserved, uint32_t reservedLength,
                              WQCC_KeyHandle peerPublicKey, WQCC_KeyHandle* secret, uint8_t* ephemeral,
                              uint32_t ephemeralLength) {
  (void)reserved;
  (void)reservedLength;
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(peerPublicKey == 0 || secret == nullptr || ephemeral == nullptr ||
      WQCC_MechVariant(mechanism) != kDhVariant)) {
    return E_INVALIDARG;
  }
  const WQCC_AgreementDesc* desc = nullptr;
  KeyRef peer;
  HRESULT hr = DhKey(mechanism, peerPublicKey, WQCC_KEYCLASS_ASYM, &desc, &peer);
  if (hr < 0) {
    return hr;
  }
  uint32_t s = 0;
  if (desc->publicValueLength == nullptr || desc->publicValueLength(peer->asym, &s) != WQCC_OK) {
    return E_FAIL;
  }
  if (ephemeralLength != s) {
    return E_INVALIDARG;
  }
  SecretBuffer shared(s);
  if (shared.get() == nullptr) {
    return E_OUTOFMEMORY;
  }
  // The fresh key pair needs the random layer.
  if (WQCC_GetRngTable() == nullptr) {
    return E_WQCC_NO_GENERATOR;
  }
  if (desc->agreeWithNewKey == nullptr ||
      desc->agreeWithNewKey(peer->asym, DrawForAgreement, nullptr, shared.get(), s, ephemeral, ephemeralLength) !=
          WQCC_OK) {
    return E_FAIL;
  }
  return SecretKeyFrom(&shared, s, secret);
}

HRESULT WQCC_DhAgree(uint32_t mechanism, const void* reserved, uint32_t reservedLength,
                     WQCC_KeyHandle privateKey, const uint8_t* peerValue, uint32_t peerLength,
                     WQCC_KeyHandle* secret) {
  (void)reserved;
  (void)reservedLength;
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(privateKey == 0 || peerValue == nullptr || peerLength == 0 || secret == nullptr ||
      WQCC_MechVariant(mechanism) != kDhVariant)) {
    return E_INVALIDARG;
  }
  const WQCC_AgreementDesc* desc = nullptr;
  KeyRef own;
  HRESULT hr = DhKey(mechanism, privateKey, WQCC_KEYTYPE_ASYM | WQCC_KEYCLASS_PRIVATE, &desc, &own);
  if (hr < 0) {
    return hr;
  }
  uint32_t s = 0;
  if (desc->secretLength == nullptr || desc->secretLength(own->asym, &s) != WQCC_OK) {
    return E_FAIL;
  }
  SecretBuffer shared(s);
  if (shared.get() == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (desc->agreeWithValue == nullptr ||
      desc->agreeWithValue(wqapi::Allocator(), own->asym, peerValue, peerLength, shared.get(), s) != WQCC_OK) {
    return E_FAIL;
  }
  return SecretKeyFrom(&shared, s, secret);
}
