// RSA: key objects, the raw operation, key generation, the PKCS#1 paddings
// (v1.5, OAEP, PSS) and the DER key blobs (PKCS#1 RSAPublicKey and
// RSAPrivateKey) with the small DER reader and writer they share with
// Diffie-Hellman. Everything here returns core status words.
#pragma once

#include <cstdint>

#include "cryptocore/bignum.h"
#include "cryptocore/wqcc.h"

// ---------------------------------------------------------------------------
// DER: SEQUENCE, INTEGER and definite lengths only.
//
// Readers take the blob and its length and point their outputs into the blob
// (nothing is copied); each output pointer is optional. Anything malformed is
// WQCC_DATA; a reader never changes its outputs on failure.

WQCC_Status WQCC_DerReadLength(const uint8_t* data, uint32_t length, uint32_t* headerSize, uint32_t* value);
WQCC_Status WQCC_DerReadInteger(const uint8_t* data, uint32_t length, uint32_t* elementSize,
                                const uint8_t** content, uint32_t* contentLength);
// The INTEGER's content as a magnitude; with skipLeadingZeros every leading
// 0x00 octet is dropped (zero has length 0).
WQCC_Status WQCC_DerReadUnsigned(const uint8_t* data, uint32_t length, int skipLeadingZeros, uint32_t* elementSize,
                                 const uint8_t** magnitude, uint32_t* magnitudeLength);
// At most five content octets; WQCC_OVER when the content runs past the data.
WQCC_Status WQCC_DerReadSmallInteger(const uint8_t* data, uint32_t length, uint32_t* elementSize,
                                     uint32_t* value);
WQCC_Status WQCC_DerReadRsaPublicKey(const uint8_t* data, uint32_t length, const uint8_t** modulus,
                                     uint32_t* modulusLength, const uint8_t** publicExponent,
                                     uint32_t* publicExponentLength);

// Components of an RSA private key blob as big-endian magnitudes.
struct WQCC_RsaPrivateParts {
  const uint8_t* modulus;
  uint32_t modulusLength;
  const uint8_t* publicExponent;
  uint32_t publicExponentLength;
  const uint8_t* privateExponent;
  uint32_t privateExponentLength;
  const uint8_t* prime1;
  uint32_t prime1Length;
  const uint8_t* prime2;
  uint32_t prime2Length;
  const uint8_t* exponent1;
  uint32_t exponent1Length;
  const uint8_t* exponent2;
  uint32_t exponent2Length;
  const uint8_t* coefficient;
  uint32_t coefficientLength;
};
WQCC_Status WQCC_DerReadRsaPrivateKey(const uint8_t* data, uint32_t length, WQCC_RsaPrivateParts* parts);

// Writers: with a null buffer and a zero length they only measure. *size
// receives the full encoding size in both modes (also when the buffer is
// too short, which is WQCC_OVER with nothing written). Values too long to
// encode are WQCC_ARG.
WQCC_Status WQCC_DerWriteLength(uint32_t value, uint8_t* out, uint32_t outLength, uint32_t* size);
WQCC_Status WQCC_DerWriteUnsigned(const uint8_t* magnitude, uint32_t magnitudeLength, uint8_t* out,
                                  uint32_t outLength, uint32_t* size);
WQCC_Status WQCC_DerWriteSmallInteger(uint32_t value, uint8_t* out, uint32_t outLength, uint32_t* size);
WQCC_Status WQCC_DerWriteRsaPublicKey(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                                      uint32_t exponentLength, uint8_t* out, uint32_t outLength, uint32_t* size);
// Written in PKCS#1 order (version 0, n, e, d, p, q, dp, dq, qinv).
WQCC_Status WQCC_DerWriteRsaPrivateKey(const uint8_t* modulus, uint32_t modulusLength,
                                       const uint8_t* privateExponent, uint32_t privateExponentLength,
                                       const uint8_t* publicExponent, uint32_t publicExponentLength,
                                       const uint8_t* prime1, uint32_t prime1Length, const uint8_t* prime2,
                                       uint32_t prime2Length, const uint8_t* exponent1, uint32_t exponent1Length,
                                       const uint8_t* exponent2, uint32_t exponent2Length,
                                       const uint8_t* coefficient, uint32_t coefficientLength, uint8_t* out,
                                       uint32_t outLength, uint32_t* size);

// ---------------------------------------------------------------------------
// Key objects

struct WQCC_RsaFast;  // Montgomery contexts and CRT values of a key

struct WQCC_RsaKey {
  const WQCC_Allocator* ctx;  // where the key's memory came from
  WQCC_BigNum* modulus;
  WQCC_BigNum* exponent;      // e of a public key, d of a private key
  uint32_t k;                 // modulus bytes; bitlen(n) == 8k
  uint32_t isPrivate;
  uint8_t* blob;              // copy of the key's DER blob, or null
  uint32_t blobLength;
  WQCC_RsaFast* fast;         // or null: then the plain exponentiation
};

// Import kinds (first field of the format record handed to import).
enum : uint32_t {
  WQCC_RSA_IMPORT_PRIVATE = 1,         // private key blob -> private key
  WQCC_RSA_IMPORT_PUBLIC_OF_PRIVATE = 2,  // private key blob -> public key
  WQCC_RSA_IMPORT_PUBLIC = 3,          // public key blob
  WQCC_RSA_IMPORT_COMPONENTS = 4,      // WQCC_RsaComponents, length = its size
};

struct WQCC_RsaImportFormat {
  uint32_t kind;
};

struct WQCC_RsaComponents {
  const uint8_t* modulus;
  uint32_t modulusLength;
  const uint8_t* exponent;
  uint32_t exponentLength;
};

struct WQCC_RsaGenParams {
  uint32_t bits;
  const uint8_t* publicExponent;
  uint32_t publicExponentLength;
};

// Takes the two numbers (and copies the blob) on success.
WQCC_Status WQCC_RsaKeyCreate(const WQCC_Allocator* ctx, uint32_t k, WQCC_BigNum* modulus, WQCC_BigNum* exponent,
                              uint32_t isPrivate, const uint8_t* blob, uint32_t blobLength, WQCC_RsaKey** out);
WQCC_Status WQCC_RsaKeyCreateFromBytes(const WQCC_Allocator* ctx, const uint8_t* modulus, uint32_t k,
                                       const uint8_t* exponent, uint32_t exponentLength, uint32_t isPrivate,
                                       const uint8_t* blob, uint32_t blobLength, WQCC_RsaKey** out);

// Entries of the RSA key and cipher descriptors (keys are WQCC_RsaKey).
void WQCC_RsaKeyFree(void* key);
uint32_t WQCC_RsaModulusLength(const void* key);
WQCC_Status WQCC_RsaBlobLength(const void* key, const void* format, uint32_t* length);
WQCC_Status WQCC_RsaExportBlob(const void* key, const void* format, uint8_t* out, uint32_t length);
WQCC_Status WQCC_RsaKeyDuplicate(const WQCC_Allocator* ctx, const void* key, void** copy);
WQCC_Status WQCC_RsaImport(const WQCC_Allocator* ctx, const void* format, const uint8_t* data, uint32_t length,
                           void** key);
WQCC_Status WQCC_RsaGenerate(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                             const void* parameters, void** publicKey, void** privateKey);
WQCC_Status WQCC_RsaGenerateLike(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                                 const void* reserved, const void* templateKey, void** publicKey,
                                 void** privateKey);
// in and out are k bytes; in must be below the modulus.
WQCC_Status WQCC_RsaPublicOp(const void* key, const uint8_t* in, uint8_t* out);
WQCC_Status WQCC_RsaPrivateOp(const void* key, const uint8_t* in, uint8_t* out);

extern const WQCC_AsymKeyDesc WQCC_RsaKeyDescriptor;
extern const WQCC_AsymCipherDesc WQCC_RsaCipherDescriptor;

// ---------------------------------------------------------------------------
// Key generation

// Key pair from a seed of at least 64 bytes through a HASH_SHA512 generator
// personalised "*RSAGEN*": the same seed, size and exponent give the same
// pair. n and d fill their buffers exactly (left-padded); the prime and CRT
// buffers are optional (null with length 0).
WQCC_Status WQCC_RsaGenerateKeyPair(const WQCC_Allocator* ctx, const uint8_t* seed, uint32_t seedLength,
                                    uint32_t bits, const uint8_t* publicExponent, uint32_t publicExponentLength,
                                    uint8_t* n, uint32_t nLength, uint8_t* d, uint32_t dLength, uint8_t* p,
                                    uint32_t pLength, uint8_t* q, uint32_t qLength, uint8_t* dp, uint32_t dpLength,
                                    uint8_t* dq, uint32_t dqLength, uint8_t* qinv, uint32_t qinvLength);

// The generation core on any random callback.
WQCC_Status WQCC_RsaGenerateCore(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                                 uint32_t bits, const uint8_t* publicExponent, uint32_t publicExponentLength,
                                 uint8_t* n, uint32_t nLength, uint8_t* d, uint32_t dLength, uint8_t* p,
                                 uint32_t pLength, uint8_t* q, uint32_t qLength, uint8_t* dp, uint32_t dpLength,
                                 uint8_t* dq, uint32_t dqLength, uint8_t* qinv, uint32_t qinvLength);

// Steps of the prime search, exposed for tests.
// Moves c up to the next residue mod 210 prime to 210; *gapIndex is the
// index of the gap that follows it.
WQCC_Status WQCC_RsaWheelStart(WQCC_BigNum* c, uint32_t* gapIndex);
// 2^(c-1) mod c == 1; writes c - 1. WQCC_ARG says composite.
WQCC_Status WQCC_RsaFermatBase2(const WQCC_Allocator* ctx, const WQCC_BigNum* c, WQCC_BigNum* cMinus1);
// WQCC_OK probably prime, WQCC_ARG composite, WQCC_DATA for c <= 1.
WQCC_Status WQCC_RsaMillerRabin(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                                const WQCC_BigNum* c, const WQCC_BigNum* cMinus1, uint32_t rounds);
// Searches upwards from c (in place) for a prime with gcd(c - 1, e) = 1.
WQCC_Status WQCC_RsaFindPrime(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                              WQCC_BigNum* c, const WQCC_BigNum* e, WQCC_BigNum* cMinus1);
// out (outLength bytes) = in^exponent mod modulus, all big-endian.
WQCC_Status WQCC_RsaModExpBytes(const WQCC_Allocator* ctx, const uint8_t* in, uint32_t inLength,
                                const uint8_t* exponent, uint32_t exponentLength, const uint8_t* modulus,
                                uint32_t modulusLength, uint8_t* out, uint32_t outLength);

// ---------------------------------------------------------------------------
// Paddings (RFC 8017). k is the key's modulus length in bytes, hLen the
// hash's digest size.

// Block types 0, 1 and 2; output k bytes.
WQCC_Status WQCC_Pkcs1V15Pad(const WQCC_Allocator* ctx, uint32_t blockType, const void* key, const uint8_t* data,
                             uint32_t dataLength, uint8_t* out, uint32_t outLength);
// The input must be exactly k bytes (WQCC_OVER otherwise).
WQCC_Status WQCC_Pkcs1V15Unpad(const WQCC_Allocator* ctx, uint32_t blockType, const void* key, const uint8_t* in,
                               uint32_t inLength, uint8_t* out, uint32_t* outLength);
// Signature check by encoding: the block recovered from the signature must
// equal 00 01 FF.. 00 || digestInfo exactly. WQCC_DATA when it does not.
WQCC_Status WQCC_Pkcs1V15VerifyEncoded(const WQCC_Allocator* ctx, const void* key, const uint8_t* signature,
                                       uint32_t signatureLength, const uint8_t* digestInfo,
                                       uint32_t digestInfoLength);
WQCC_Status WQCC_Mgf1(const WQCC_Allocator* ctx, const WQCC_HashDesc* hash, const uint8_t* seed,
                      uint32_t seedLength, uint8_t* out, uint32_t outLength);
WQCC_Status WQCC_OaepEncrypt(const WQCC_Allocator* ctx, const WQCC_HashDesc* hash, const uint8_t* label,
                             uint32_t labelLength, const void* key, const uint8_t* message, uint32_t messageLength,
                             uint8_t* out, uint32_t outLength);
WQCC_Status WQCC_OaepDecode(const WQCC_Allocator* ctx, const WQCC_HashDesc* hash, const uint8_t* label,
                            uint32_t labelLength, const uint8_t* block, uint32_t blockLength, uint8_t* out,
                            uint32_t* outLength);
WQCC_Status WQCC_OaepDecrypt(const WQCC_Allocator* ctx, const WQCC_HashDesc* hash, const uint8_t* label,
                             uint32_t labelLength, const void* key, const uint8_t* cipher, uint32_t cipherLength,
                             uint8_t* out, uint32_t* outLength);
// salt null with a non-zero length: a random salt.
WQCC_Status WQCC_PssEncode(const WQCC_Allocator* ctx, const uint8_t* messageHash, uint32_t messageHashLength,
                           const WQCC_HashDesc* hash, const uint8_t* salt, uint32_t saltLength, uint8_t* block,
                           uint32_t blockLength);
// emBits is the encoded message's bit length (8k - 1 for a modulus of 8k
// bits): the bits above it must be zero.
WQCC_Status WQCC_PssVerify(const WQCC_Allocator* ctx, const uint8_t* block, uint32_t blockLength,
                           const uint8_t* messageHash, uint32_t messageHashLength, const WQCC_HashDesc* hash,
                           uint8_t* salt, uint32_t* saltLength);
