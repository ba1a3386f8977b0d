// One-shot symmetric entries: block size, output length, encryption and
// decryption by mechanism, and GCM.
#include <cstring>

#include "api/api_internal.h"
#include "cryptocore/modes.h"
#include "cryptocore/symmetric.h"

using wqapi::Given;
using wqapi::KeyRef;

namespace {

bool IsCbcFamily(uint32_t mechanism) { return (mechanism & WQCC_MECH_IV_CBC_FAMILY) != 0; }

// The cipher descriptor and a single-length secret key of the mechanism's
// algorithm.
HRESULT CipherAndKey(uint32_t mechanism, WQCC_KeyHandle handle, const WQCC_CipherDesc** desc, KeyRef* ref) {
  HRESULT hr = WQCC_GetCipherDescriptor(WQCC_MechAlgorithm(mechanism), desc);
  if (hr < 0) {
    return hr;
  }
  if ((*desc)->kind != WQCC_KIND_BLOCK_CIPHER && (*desc)->kind != WQCC_KIND_STREAM_CIPHER) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (WQCC_MechVariant(mechanism) == WQCC_VAR_GCM) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  hr = WQCC_KeyRefGet(handle, ref->out());
  if (hr < 0) {
    return hr;
  }
  const uint32_t type = WQCC_KeyType(ref->get());
  if ((type & 0xFFFFu) != WQCC_MechAlgorithm(mechanism) || !WQCC_IsSingleSecretKeyType(type)) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  return S_OK;
}

// The IV rules of the one-shot entries.
HRESULT CheckIv(uint32_t mechanism, const WQCC_CipherDesc* desc, const uint8_t* iv, uint32_t ivLength) {
  if (IsCbcFamily(mechanism)) {
    const uint32_t b = desc->blockSize != nullptr ? desc->blockSize() : 0;
    if (ivLength != b || b == 0) {
      return E_WQ_CRYPTO_IVLEN_INVALID;
    }
    return iv != nullptr ? S_OK : E_INVALIDARG;
  }
  return ivLength == 0 ? S_OK : E_WQ_CRYPTO_IVLEN_INVALID;
}

// The mode functions of one direction; encryption and decryption share the
// dispatch below.
struct ModeFunctions {
  decltype(&WQCC_EcbEncrypt) ecb;
  decltype(&WQCC_CbcEncrypt) cbc;
  decltype(&WQCC_CbcPadEncrypt) cbcPad;
  decltype(&WQCC_CbcStreamEncrypt) cbcStream;
  decltype(&WQCC_CtsEncrypt) cts;
  decltype(&WQCC_StreamEncrypt) stream;
};

constexpr ModeFunctions kEncryptModes{WQCC_EcbEncrypt,       WQCC_CbcEncrypt, WQCC_CbcPadEncrypt,
                                      WQCC_CbcStreamEncrypt, WQCC_CtsEncrypt, WQCC_StreamEncrypt};
constexpr ModeFunctions kDecryptModes{WQCC_EcbDecrypt,       WQCC_CbcDecrypt, WQCC_CbcPadDecrypt,
                                      WQCC_CbcStreamDecrypt, WQCC_CtsDecrypt, WQCC_StreamDecrypt};

HRESULT CryptByRef(const ModeFunctions& modes, uint32_t mechanism, const WQCC_CipherDesc* desc,
                   WQCC_KeyObject* key, const uint8_t* iv, uint32_t ivLength, const uint8_t* in,
                   uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  WQCC_Status st;
  switch (WQCC_MechVariant(mechanism)) {
    case WQCC_VAR_ECB:
      st = modes.ecb(desc, key->key1, in, inLength, out, *outLength);
      break;
    case WQCC_VAR_CBC:
      st = modes.cbc(desc, key->key1, in, inLength, iv, ivLength, out, *outLength);
      break;
    case WQCC_VAR_CBC_PAD:
      // The padded mode sets the output length itself.
      return modes.cbcPad(desc, key->key1, in, inLength, iv, ivLength, out, outLength) == WQCC_OK ? S_OK
                                                                                                   : E_FAIL;
    case WQCC_VAR_CBC_STREAM:
      st = modes.cbcStream(desc, key->key1, in, inLength, iv, ivLength, out, *outLength);
      break;
    case WQCC_VAR_CBC_CTS:
      st = modes.cts(desc, key->key1, in, inLength, iv, ivLength, out, *outLength);
      break;
    case WQCC_VAR_STREAM:
      st = modes.stream(desc, key->key1, in, inLength, out, *outLength);
      break;
    default:
      return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (st != WQCC_OK) {
    return E_FAIL;
  }
  *outLength = inLength;
  return S_OK;
}

// The checks both GCM entries share.
HRESULT GcmCipherAndKey(uint32_t mechanism, WQCC_KeyHandle handle, const WQCC_CipherDesc** desc, KeyRef* ref) {
  if (WQCC_MechVariant(mechanism) != WQCC_VAR_GCM) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  HRESULT hr = WQCC_GetCipherDescriptor(WQCC_MechAlgorithm(mechanism), desc);
  if (hr < 0) {
    return hr;
  }
  hr = WQCC_KeyRefGet(handle, ref->out());
  if (hr < 0) {
    return hr;
  }
  const uint32_t type = WQCC_KeyType(ref->get());
  if ((type & 0xFFFFu) != WQCC_MechAlgorithm(mechanism) || !WQCC_IsSingleSecretKeyType(type)) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  return S_OK;
}

constexpr uint32_t kGcmIvLength = 12;

}  // namespace

uint32_t WQCC_GetBlockSize(uint32_t mechanism) {
  const WQCC_CipherDesc* desc = nullptr;
  if (WQCC_GetCipherDescriptor(WQCC_MechAlgorithm(mechanism), &desc) < 0 || desc->blockSize == nullptr) {
    return 0;
  }
  return desc->blockSize();
}

uint32_t WQCC_GetOutputLength(uint32_t mechanism, uint32_t inputLength) {
  const WQCC_CipherDesc* desc = nullptr;
  if (WQCC_GetCipherDescriptor(WQCC_MechAlgorithm(mechanism), &desc) < 0 ||
      desc->kind != WQCC_KIND_BLOCK_CIPHER || desc->blockSize == nullptr) {
    return 0;
  }
  const uint64_t b = desc->blockSize();
  if (b == 0) {
    return 0;
  }
  const uint64_t n = inputLength;
  uint64_t length = 0;
  switch (WQCC_MechVariant(mechanism)) {
    case WQCC_VAR_CBC_PAD:
      length = b * ((b + n) / b);
      break;
    case WQCC_VAR_ECB:
    case WQCC_VAR_CBC:
      length = b * ((b + n - 1) / b);
      break;
    case WQCC_VAR_KWP:
      length = WQCC_KwpWrappedLength(inputLength);
      break;
    case WQCC_VAR_GCM:
    case WQCC_VAR_STREAM:
    case WQCC_VAR_CBC_STREAM:
    case WQCC_VAR_XTS:
    case WQCC_VAR_CBC_CTS:
      length = n;
      break;
    default:
      return 0;
  }
  // A length past 32 bits would come back wrapped to a small number.
  return length <= UINT32_MAX ? static_cast<uint32_t>(length) : 0;
}

HRESULT WQCC_Encrypt(uint32_t mechanism, WQCC_KeyHandle key, uint32_t generateIv, uint8_t* iv, uint32_t ivLength,
                     const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  if (WQAPI_MISSING(out == nullptr || outLength == nullptr || !Given(in, inLength))) {
    return E_INVALIDARG;
  }
  const WQCC_CipherDesc* desc = nullptr;
  KeyRef ref;
  HRESULT hr = CipherAndKey(mechanism, key, &desc, &ref);
  if (hr < 0) {
    return hr;
  }
  if (*outLength < WQCC_GetOutputLength(mechanism, inLength)) {
    return E_TOO_SMALL;
  }
  hr = CheckIv(mechanism, desc, iv, ivLength);
  if (hr < 0) {
    return hr;
  }
  if (IsCbcFamily(mechanism) && generateIv != 0) {
    hr = WQCC_GenerateRandom(iv, ivLength);
    if (hr < 0) {
      return hr;
    }
  }
  return CryptByRef(kEncryptModes, mechanism, desc, ref.get(), iv, ivLength, in, inLength, out, outLength);
}

HRESULT WQCC_Decrypt(uint32_t mechanism, WQCC_KeyHandle key, const uint8_t* iv, uint32_t ivLength,
                     const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  if (WQAPI_MISSING(out == nullptr || outLength == nullptr || !Given(in, inLength))) {
    return E_INVALIDARG;
  }
  const WQCC_CipherDesc* desc = nullptr;
  KeyRef ref;
  HRESULT hr = CipherAndKey(mechanism, key, &desc, &ref);
  if (hr < 0) {
    return hr;
  }
  if (*outLength < inLength) {
    return E_TOO_SMALL;
  }
  hr = CheckIv(mechanism, desc, iv, ivLength);
  if (hr < 0) {
    return hr;
  }
  return CryptByRef(kDecryptModes, mechanism, desc, ref.get(), iv, ivLength, in, inLength, out, outLength);
}

HRESULT WQCC_EncryptGcm(uint32_t mechanism, WQCC_KeyHandle key, uint32_t generateIv, uint8_t* iv,
                        uint32_t ivLength, const uint8_t* in, uint32_t inLength, const uint8_t* aad,
                        uint32_t aadLength, uint8_t* out, uint32_t* outLength, uint8_t* tag, uint32_t tagLength) {
  if (WQAPI_MISSING(out == nullptr || outLength == nullptr || tag == nullptr || !Given(in, inLength) || !Given(aad, aadLength))) {
    return E_INVALIDARG;
  }
  const WQCC_CipherDesc* desc = nullptr;
  KeyRef ref;
  HRESULT hr = GcmCipherAndKey(mechanism, key, &desc, &ref);
  if (hr < 0) {
    return hr;
  }
  if (*outLength < inLength) {
    return E_TOO_SMALL;
  }
  if (iv == nullptr || ivLength < kGcmIvLength) {
    return E_WQ_CRYPTO_IVLEN_INVALID;
  }
  if (generateIv != 0) {
    hr = WQCC_GenerateRandom(iv, ivLength);
    if (hr < 0) {
      return hr;
    }
  }
  if (WQCC_GcmEncrypt(desc, ref->key1, in, inLength, aad, aadLength, iv, kGcmIvLength, out, tag, tagLength) !=
      WQCC_OK) {
    return E_FAIL;
  }
  *outLength = inLength;
  return S_OK;
}

HRESULT WQCC_DecryptGcm(uint32_t mechanism, WQCC_KeyHandle key, const uint8_t* iv, uint32_t ivLength,
                        const uint8_t* in, uint32_t inLength, const uint8_t* aad, uint32_t aadLength,
                        const uint8_t* tag, uint32_t tagLength, uint8_t* out, uint32_t* outLength) {
  if (WQAPI_MISSING(out == nullptr || outLength == nullptr || tag == nullptr || !Given(in, inLength) || !Given(aad, aadLength))) {
    return E_INVALIDARG;
  }
  const WQCC_CipherDesc* desc = nullptr;
  KeyRef ref;
  HRESULT hr = GcmCipherAndKey(mechanism, key, &desc, &ref);
  if (hr < 0) {
    return hr;
  }
  if (*outLength < inLength) {
    return E_TOO_SMALL;
  }
  if (iv == nullptr || ivLength < kGcmIvLength) {
    return E_WQ_CRYPTO_IVLEN_INVALID;
  }
  if (WQCC_GcmDecrypt(desc, ref->key1, in, inLength, tag, tagLength, aad, aadLength, iv, kGcmIvLength, out) !=
      WQCC_OK) {
    return E_FAIL;
  }
  *outLength = inLength;
  return S_OK;
}
