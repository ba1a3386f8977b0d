// Wrapping and unwrapping keys under symmetric keys.
#include <cstring>
#include <utility>

#include "api/api_internal.h"
#include "cryptocore/keywrap.h"
#include "cryptocore/modes.h"
#include "cryptocore/symmetric.h"

using wqapi::Given;
using wqapi::KeyRef;
using wqapi::NewKey;
using wqapi::SecretBuffer;

namespace {

bool IsCbcFamily(uint32_t mechanism) { return (mechanism & WQCC_MECH_IV_CBC_FAMILY) != 0; }

// Asymmetric blobs are exported in the descriptor's format 0.
struct BlobFormat {
  uint32_t kind;
};
constexpr BlobFormat kExportFormat{0};

HRESULT ExportSize(const WQCC_KeyObject* key, uint32_t* length) {
  const WQCC_AsymKeyDesc* desc = WQCC_KeyAsymDesc(key);
  if (desc == nullptr || desc->exportSize == nullptr ||
      desc->exportSize(key->asym, &kExportFormat, length) != WQCC_OK) {
    return E_FAIL;
  }
  return S_OK;
}

// Bytes the key to wrap contributes: its value, or its exported blob.
HRESULT PayloadLength(const WQCC_KeyObject* key, uint32_t* length) {
  const uint32_t type = WQCC_KeyType(key);
  if ((type & WQCC_KEYCLASS_ASYM) != 0) {
    return ExportSize(key, length);
  }
  if ((type & (WQCC_KEYCLASS_SECRET | WQCC_KEYCLASS_PASSWORD)) != 0) {
    *length = key->length;
    return S_OK;
  }
  return E_WQ_CRYPTO_KEYTYPE_INVALID;
}

// The IV rules of wrapping and unwrapping.
HRESULT CheckIv(uint32_t mechanism, const uint8_t* iv, uint32_t ivLength) {
  if (IsCbcFamily(mechanism)) {
    if (ivLength != WQCC_GetBlockSize(mechanism)) {
      return E_WQ_CRYPTO_IVLEN_INVALID;
    }
    return iv != nullptr ? S_OK : E_INVALIDARG;
  }
  if (WQCC_MechVariant(mechanism) == WQCC_VAR_XTS_WRAP) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  return ivLength == 0 ? S_OK : E_WQ_CRYPTO_IVLEN_INVALID;
}

HRESULT EncryptPayload(uint32_t mechanism, const WQCC_CipherDesc* desc, void* key, const uint8_t* in,
                       uint32_t inLength, const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t outLength) {
  WQCC_Status st;
  uint32_t written = outLength;
  switch (WQCC_MechVariant(mechanism)) {
    case WQCC_VAR_CBC_PAD:
      st = WQCC_CbcPadEncrypt(desc, key, in, inLength, iv, ivLength, out, &written);
      break;
    case WQCC_VAR_ECB:
      st = WQCC_EcbEncrypt(desc, key, in, inLength, out, outLength);
      break;
    case WQCC_VAR_CBC:
      st = WQCC_CbcEncrypt(desc, key, in, inLength, iv, ivLength, out, outLength);
      break;
    case WQCC_VAR_KWP:
      st = WQCC_KwpWrap(desc, key, in, inLength, out, &written);
      break;
    case WQCC_VAR_CBC_STREAM:
      st = WQCC_CbcStreamEncrypt(desc, key, in, inLength, iv, ivLength, out, outLength);
      break;
    case WQCC_VAR_STREAM:
      st = WQCC_StreamEncrypt(desc, key, in, inLength, out, outLength);
      break;
    case WQCC_VAR_CBC_CTS:
      st = WQCC_CtsEncrypt(desc, key, in, inLength, iv, ivLength, out, outLength);
      break;
    default:
      return E_WQ_CRYPTO_MECH_INVALID;
  }
  return st == WQCC_OK && written == outLength ? S_OK : E_FAIL;
}

HRESULT DecryptPayload(uint32_t mechanism, const WQCC_CipherDesc* desc, void* key, const uint8_t* in,
                       uint32_t inLength, const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t* outLength) {
  WQCC_Status st;
  switch (WQCC_MechVariant(mechanism)) {
    case WQCC_VAR_CBC_PAD:
      st = WQCC_CbcPadDecrypt(desc, key, in, inLength, iv, ivLength, out, outLength);
      break;
    case WQCC_VAR_ECB:
      st = WQCC_EcbDecrypt(desc, key, in, inLength, out, *outLength);
      break;
    case WQCC_VAR_CBC:
      st = WQCC_CbcDecrypt(desc, key, in, inLength, iv, ivLength, out, *outLength);
      break;
    case WQCC_VAR_KWP:
      st = WQCC_KwpUnwrap(wqapi::Allocator(), desc, key, in, inLength, out, outLength);
      break;
    case WQCC_VAR_CBC_STREAM:
      st = WQCC_CbcStreamDecrypt(desc, key, in, inLength, iv, ivLength, out, *outLength);
      break;
    case WQCC_VAR_STREAM:
      st = WQCC_StreamDecrypt(desc, key, in, inLength, out, *outLength);
      break;
    case WQCC_VAR_CBC_CTS:
      st = WQCC_CtsDecrypt(desc, key, in, inLength, iv, ivLength, out, *outLength);
      break;
    default:
      return E_WQ_CRYPTO_MECH_INVALID;
  }
  return st == WQCC_OK ? S_OK : E_FAIL;
}

// Decrypts wrapped bytes into a new buffer of the wrapped length, of which
// the first *plainLength bytes are the plaintext (the rest is zero).
HRESULT UnwrapToBuffer(uint32_t mechanism, WQCC_KeyHandle wrappingKey, const uint8_t* wrapped,
                       uint32_t wrappedLength, const uint8_t* iv, uint32_t ivLength, SecretBuffer* plain,
                       uint32_t* plainLength) {
  if (WQAPI_MISSING(wrappedLength == 0 || wrapped == nullptr || plain == nullptr || plainLength == nullptr)) {
    return E_INVALIDARG;
  }
  const WQCC_CipherDesc* desc = nullptr;
  HRESULT hr = WQCC_GetCipherDescriptor(WQCC_MechAlgorithm(mechanism), &desc);
  if (hr < 0) {
    return hr;
  }
  KeyRef wrapper;
  hr = WQCC_KeyRefGet(wrappingKey, wrapper.out());
  if (hr < 0) {
    return hr;
  }
  const uint32_t type = WQCC_KeyType(wrapper.get());
  if ((type & WQCC_KEYCLASS_SECRET) == 0 || (type & 0xFFFFu) != WQCC_MechAlgorithm(mechanism) ||
      wrapper->key1 == nullptr) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  hr = CheckIv(mechanism, iv, ivLength);
  if (hr < 0) {
    return hr;
  }
  SecretBuffer buffer(wrappedLength);
  if (buffer.get() == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t length = wrappedLength;
  hr = DecryptPayload(mechanism, desc, wrapper->key1, wrapped, wrappedLength, iv, ivLength, buffer.get(), &length);
  if (hr < 0) {
    return hr;
  }
  // Whatever lies past the plaintext is cleared now: the key object wipes
  // only its own length when it is freed.
  if (length < wrappedLength) {
    WQCC_Wipe(buffer.get() + length, wrappedLength - length);
  }
  *plain = std::move(buffer);
  *plainLength = length;
  return S_OK;
}

HRESULT UnwrapSecretKey(uint32_t mechanism, WQCC_KeyHandle wrappingKey, const uint8_t* wrapped,
                        uint32_t wrappedLength, const uint8_t* iv, uint32_t ivLength, uint32_t type,
                        uint32_t keyLength, WQCC_KeyHandle* key) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(wrappedLength == 0 || wrapped == nullptr)) {
    return E_INVALIDARG;
  }
  const WQCC_KeyDesc* keyDesc = nullptr;
  if ((type & WQCC_KEYCLASS_SECRET) != 0) {
    const HRESULT hr = WQCC_GetKeyDescriptor(type & 0xFFFFu, &keyDesc);
    if (hr < 0) {
      return hr;
    }
  } else if (type != WQCC_KEYTYPE_PWD) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  SecretBuffer plain;
  uint32_t length = 0;
  HRESULT hr = UnwrapToBuffer(mechanism, wrappingKey, wrapped, wrappedLength, iv, ivLength, &plain, &length);
  if (hr < 0) {
    return hr;
  }
  if (type == WQCC_KEYTYPE_PWD) {
    const uint8_t* p = plain.get();
    if (length == 0 || length % 2 != 0 || p[length - 2] != 0 || p[length - 1] != 0) {
      return E_INVALID_DATA;
    }
  }
  if (keyLength != 0 && keyLength != length) {
    return E_WQ_CRYPTO_KEYLEN_INVALID;
  }
  KeyRef created;
  hr = WQCC_KeyRefCreateSecret(keyDesc, type, length, plain.get(), created.out());
  if (hr < 0) {
    return hr;
  }
  plain.release();
  wqapi::MixKey(created.get());
  *key = WQCC_KeyHandleOf(created.get());
  return S_OK;
}

struct ImportKind {
  uint32_t kind;
};

// One asymmetric key object imported from a private-key blob: the public
// half (format 2) or the private key (format 1).
HRESULT ImportFromPrivateBlob(const WQCC_AsymKeyDesc* desc, uint32_t algorithm, bool publicHalf,
                              const SecretBuffer& blob, uint32_t blobLength, uint32_t keyLength, NewKey* created) {
  const ImportKind format{publicHalf ? 2u : 1u};
  void* object = nullptr;
  if (desc->import(wqapi::Allocator(), &format, blob.get(), blobLength, &object) != WQCC_OK) {
    return E_WQ_CRYPTO_KEY_INVALID;
  }
  if (keyLength != 0 && (desc->length == nullptr || desc->length(object) != keyLength)) {
    desc->free(object);
    return E_WQ_CRYPTO_KEYLEN_INVALID;
  }
  const uint32_t type = algorithm | (publicHalf ? WQCC_KEYTYPE_ASYM | WQCC_KEYCLASS_PUBLIC
                                                : WQCC_KEYTYPE_ASYM | WQCC_KEYCLASS_PRIVATE);
  const HRESULT hr = WQCC_KeyRefCreateAsym(desc, type, object, created->out());
  if (hr < 0) {
    desc->free(object);
    return hr;
  }
  wqapi::MixKey(created->get());
  return S_OK;
}

HRESULT UnwrapAsymKey(uint32_t mechanism, WQCC_KeyHandle wrappingKey, const uint8_t* wrapped,
                      uint32_t wrappedLength, const uint8_t* iv, uint32_t ivLength, uint32_t algorithm,
                      uint32_t keyLength, WQCC_KeyHandle* publicKey, WQCC_KeyHandle* privateKey) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(wrappedLength == 0 || wrapped == nullptr)) {
    return E_INVALIDARG;
  }
  const WQCC_AsymKeyDesc* desc = WQCC_GetAsymKeyDescriptor(algorithm);
  if (desc == nullptr || desc->import == nullptr || desc->free == nullptr) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  SecretBuffer blob;
  uint32_t length = 0;
  HRESULT hr = UnwrapToBuffer(mechanism, wrappingKey, wrapped, wrappedLength, iv, ivLength, &blob, &length);
  if (hr < 0) {
    return hr;
  }
  NewKey pub;
  NewKey priv;
  if (publicKey != nullptr) {
    hr = ImportFromPrivateBlob(desc, algorithm, true, blob, length, keyLength, &pub);
    if (hr < 0) {
      return hr;
    }
  }
  if (privateKey != nullptr) {
    hr = ImportFromPrivateBlob(desc, algorithm, false, blob, length, keyLength, &priv);
    if (hr < 0) {
      return hr;
    }
  }
  if (publicKey != nullptr) {
    *publicKey = pub.Keep();
  }
  if (privateKey != nullptr) {
    *privateKey = priv.Keep();
  }
  return S_OK;
}

}  // namespace

HRESULT WQCC_WrapKey(uint32_t mechanism, WQCC_KeyHandle wrappingKey, WQCC_KeyHandle key, uint32_t generateIv,
                     uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t* outLength) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(out == nullptr || outLength == nullptr)) {
    return E_INVALIDARG;
  }
  const WQCC_CipherDesc* desc = nullptr;
  HRESULT hr = WQCC_GetCipherDescriptor(WQCC_MechAlgorithm(mechanism), &desc);
  if (hr < 0) {
    return hr;
  }
  KeyRef wrapper;
  hr = WQCC_KeyRefGet(wrappingKey, wrapper.out());
  if (hr < 0) {
    return hr;
  }
  if ((WQCC_KeyType(wrapper.get()) & 0xFFFFu) != WQCC_MechAlgorithm(mechanism) || wrapper->key1 == nullptr) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  KeyRef wrapped;
  hr = WQCC_KeyRefGet(key, wrapped.out());
  if (hr < 0) {
    return hr;
  }
  uint32_t payloadLength = 0;
  hr = PayloadLength(wrapped.get(), &payloadLength);
  if (hr < 0) {
    return hr;
  }
  const uint32_t needed = WQCC_GetOutputLength(mechanism, payloadLength);
  if (*outLength < needed) {
    return E_TOO_SMALL;
  }
  hr = CheckIv(mechanism, iv, ivLength);
  if (hr < 0) {
    return hr;
  }
  if (IsCbcFamily(mechanism) && generateIv != 0) {
    hr = WQCC_GenerateRandom(iv, ivLength);
    if (hr < 0) {
      return hr;
    }
  }
  SecretBuffer blob;
  const uint8_t* payload = wrapped->value;
  if (WQCC_KeyIsAsym(wrapped.get())) {
    if (!blob.Allocate(payloadLength)) {
      return E_OUTOFMEMORY;
    }
    const WQCC_AsymKeyDesc* asymDesc = WQCC_KeyAsymDesc(wrapped.get());
    if (asymDesc->exportBlob == nullptr ||
        asymDesc->exportBlob(wrapped->asym, &kExportFormat, blob.get(), payloadLength) != WQCC_OK) {
      return E_FAIL;
    }
    payload = blob.get();
  }
  hr = EncryptPayload(mechanism, desc, wrapper->key1, payload, payloadLength, iv, ivLength, out, needed);
  if (hr < 0) {
    return hr;
  }
  wqapi::MixKey(wrapper.get());
  *outLength = needed;
  return S_OK;
}

HRESULT WQCC_UnwrapKey(uint32_t mechanism, WQCC_KeyHandle wrappingKey, const uint8_t* wrapped,
                       uint32_t wrappedLength, const uint8_t* iv, uint32_t ivLength, uint32_t type,
                       uint32_t keyLength, WQCC_KeyHandle* key) {
  if (WQAPI_MISSING(key == nullptr)) {
    return E_INVALIDARG;
  }
  // The IV travels only when both its pointer and its length are given.
  const uint8_t* givenIv = iv != nullptr && ivLength != 0 ? iv : nullptr;
  const uint32_t givenIvLength = givenIv != nullptr ? ivLength : 0;
  if ((type & WQCC_KEYCLASS_ASYM) == 0) {
    return UnwrapSecretKey(mechanism, wrappingKey, wrapped, wrappedLength, givenIv, givenIvLength, type, keyLength,
                           key);
  }
  switch (type) {
    case WQCC_KEYTYPE_RSA_PRIV:
    case WQCC_KEYTYPE_DH_PRIV:
      return UnwrapAsymKey(mechanism, wrappingKey, wrapped, wrappedLength, givenIv, givenIvLength, type & 0xFFFFu,
                           keyLength, nullptr, key);
    case WQCC_KEYTYPE_RSA_PUB:
    case WQCC_KEYTYPE_DH_PUB:
      return UnwrapAsymKey(mechanism, wrappingKey, wrapped, wrappedLength, givenIv, givenIvLength, type & 0xFFFFu,
                           keyLength, key, nullptr);
    default:
      return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
}

HRESULT WQCC_GetWrappedLength(uint32_t mechanism, WQCC_KeyHandle key, uint32_t* length) {
  if (WQAPI_MISSING(length == nullptr)) {
    return E_INVALIDARG;
  }
  KeyRef ref;
  HRESULT hr = WQCC_KeyRefGet(key, ref.out());
  if (hr < 0) {
    return hr;
  }
  uint32_t payloadLength = 0;
  hr = PayloadLength(ref.get(), &payloadLength);
  if (hr < 0) {
    return hr;
  }
  *length = WQCC_GetOutputLength(mechanism, payloadLength);
  return S_OK;
}
