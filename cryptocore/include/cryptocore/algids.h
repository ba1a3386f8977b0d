// The system's own algorithm numbers and their translation to crypto-core
// key types and mechanisms and to PKCS#11 mechanisms, and the MD5 digests
// that name keys. Pure functions of their arguments; nothing keeps state.
//
// Every translation returns S_OK and writes its out value, E_INVALIDARG for
// a NULL out pointer, and E_WQ_CRYPTO_MECH_INVALID (key types:
// E_WQ_CRYPTO_KEYTYPE_INVALID) for a number outside its table.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

// Key algorithms.
enum : uint32_t {
  WQALG_KEY_AES = 1,
  WQALG_KEY_DES = 2,
  WQALG_KEY_RC2 = 3,
  WQALG_KEY_RC4 = 4,
  WQALG_KEY_EXTERNAL = 5,
  WQALG_KEY_AES_DOUBLE = 10,
  WQALG_KEY_EXTERNAL_DOUBLE = 11,
  WQALG_KEY_SEED = 16,
  WQALG_KEY_ARIA = 17,
  WQALG_KEY_SEED_DOUBLE = 18,
  WQALG_KEY_ARIA_DOUBLE = 19,
  WQALG_KEY_MKV128 = 20,
  WQALG_KEY_MKV128_DOUBLE = 21,
};

// Hash ids.
enum : uint32_t { WQALG_HASH_MD5 = 1, WQALG_HASH_SHA1 = 2, WQALG_HASH_SHA256 = 3, WQALG_HASH_SHA512 = 4 };

// RSA encryption schemes and signature kinds.
enum : uint32_t {
  WQALG_RSA_PKCS1 = 1,
  WQALG_RSA_OAEP_SHA1 = 2,
  WQALG_RSA_OAEP_SHA256 = 3,
  WQALG_RSA_OAEP_SHA512 = 4,
  WQALG_RSA_PSS = 5,
};

// The PKCS#11 mechanisms these tables hand out (standard values).
enum : uint64_t {
  WQP11_CKM_RSA_PKCS = 0x1,
  WQP11_CKM_MD5_RSA_PKCS = 0x5,
  WQP11_CKM_SHA1_RSA_PKCS = 0x6,
  WQP11_CKM_RSA_PKCS_OAEP = 0x9,
  WQP11_CKM_SHA1_RSA_PKCS_PSS = 0xE,
  WQP11_CKM_SHA256_RSA_PKCS = 0x40,
  WQP11_CKM_SHA512_RSA_PKCS = 0x42,
  WQP11_CKM_SHA256_RSA_PKCS_PSS = 0x43,
  WQP11_CKM_SHA512_RSA_PKCS_PSS = 0x45,
  WQP11_CKM_SHA_1 = 0x220,
  WQP11_CKM_SHA256 = 0x250,
  WQP11_CKM_SHA512 = 0x270,
  WQP11_CKG_MGF1_SHA1 = 1,
  WQP11_CKG_MGF1_SHA256 = 2,
  WQP11_CKG_MGF1_SHA512 = 4,
  WQP11_CKZ_DATA_SPECIFIED = 1,
};

// The standard parameter records of OAEP (40 bytes) and PSS (24 bytes).
struct WQP11_OaepParams {
  uint64_t hashAlg;
  uint64_t mgf;
  uint64_t source;
  void* sourceData;
  uint64_t sourceDataLength;
};
struct WQP11_PssParams {
  uint64_t hashAlg;
  uint64_t mgf;
  uint64_t saltLength;
};
static_assert(sizeof(WQP11_OaepParams) == 40 && sizeof(WQP11_PssParams) == 24, "PKCS#11 records");

// Key algorithm <-> crypto-core key type.
HRESULT WQALG_ToCryptoKeyType(uint32_t keyAlgorithm, uint32_t* keyType);
HRESULT WQALG_FromCryptoKeyType(uint32_t keyType, uint32_t* keyAlgorithm);
// RSA key 1 (public) or 2 (private) -> 0x41000007 / 0x42000007.
HRESULT WQALG_ToCryptoRsaKeyType(uint32_t rsaKey, uint32_t* keyType);
// Double-length types give their single-length type and half the length;
// single-length types of the block ciphers keep both; others (RC2, RC4)
// E_WQ_CRYPTO_KEYTYPE_INVALID.
HRESULT WQALG_NormalizeKeyType(uint32_t keyType, uint32_t keyLength, uint32_t* baseType, uint32_t* baseLength);

// Algorithm ids (cipher with mode, 100-299).
HRESULT WQALG_GetKeyAlgorithm(uint32_t algorithmId, uint32_t* keyAlgorithm);
HRESULT WQALG_ToCryptoKeyMechanism(uint32_t algorithmId, uint32_t* mechanism);
HRESULT WQALG_ToCryptoCipherMechanism(uint32_t algorithmId, uint32_t* mechanism);
// An algorithm id or one of the core values of the AES and DES content
// modes -> the content-key mechanism.
HRESULT WQALG_NormalizeMechanism(uint32_t idOrMechanism, uint32_t* mechanism);
// The padded-CBC id of the id's family (102, 142, 272, 282, 292).
HRESULT WQALG_GetPaddedCbcMechanism(uint32_t algorithmId, uint32_t* paddedId);
// The id that wraps keys of the id's family: the padded-CBC id, or for the
// double-length modes the family's XTS key-wrapping id.
HRESULT WQALG_GetModeOfMechanism(uint32_t algorithmId, uint32_t* wrapId);

// Password schemes, hashes and MACs.
HRESULT WQALG_ToCryptoHashScheme(uint32_t scheme, uint32_t* mechanism);
HRESULT WQALG_ToCryptoKeyOpHashScheme(uint32_t scheme, uint32_t* mechanism);
HRESULT WQALG_ToCryptoHashId(uint32_t hashId, uint32_t* coreHashId);
HRESULT WQALG_ToCryptoMacId(uint32_t macId, uint32_t* mechanism);

// RSA scheme -> core mechanism and, each when asked, the PKCS#11 mechanism
// and a new zero-filled parameter record (malloc; the caller frees it) with
// its size. PSS has no PKCS#11 encryption mechanism: asking for one gives
// E_INVALIDARG.
HRESULT WQALG_ToCryptoRsaEncScheme(uint32_t scheme, uint32_t* mechanism, uint64_t* pkcs11Mechanism,
                                   void** parameters, uint32_t* parameterLength);
// Signature kind and hash -> PKCS#11 signature mechanism; PSS (kind 5) needs
// both parameter outs and gets a new record (malloc).
HRESULT WQALG_ToPkcs11SignMechanism(uint32_t kind, uint32_t hashId, uint64_t* pkcs11Mechanism, void** parameters,
                                    uint32_t* parameterLength);

// MD5 digests that name keys and accesses. Each does nothing when a buffer,
// a length or the output is missing.
void WQACC_Md5OfTwoBuffers(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength,
                           uint8_t out[16]);
// Over the bytes of two counted buffers (modulus and exponent: a key id).
void WQACC_Md5OfTwoBlobs(const WQBstr a, const WQBstr b, uint8_t out[16]);
// Over the UTF-16LE code units of a wide text without its terminator;
// nothing when the text cannot be converted.
void WQACC_Md5OfText(const wchar_t* text, uint8_t out[16]);
