// Keyed hashing and key derivation over the hash descriptors: the MAC key
// object, HMAC, PBKDF2, the PKCS#12 derivation, HKDF and the copy
// derivation. Everything returns core status words; a hash function's
// status is passed through.
#pragma once

#include "cryptocore/wqcc.h"

// ---------------------------------------------------------------------------
// MAC key object (key descriptor of algorithm 10): a private copy of bytes.

struct WQCC_MacKey {
  uint32_t length;
  uint8_t* bytes;
};

WQCC_Status WQCC_MacKeyCreate(const WQCC_Allocator* allocator, const void* keyType, const uint8_t* key,
                              uint32_t length, void** keyObject);
void WQCC_MacKeyFree(const WQCC_Allocator* allocator, void* keyObject);
uint32_t WQCC_MacKeyLength(const void* keyObject);
WQCC_Status WQCC_MacKeyCheckLength(uint32_t length);

// ---------------------------------------------------------------------------
// HMAC. hashRef is the address of a variable that holds a hash descriptor.

WQCC_Status WQCC_HmacInit(const WQCC_Allocator* allocator, const WQCC_HashDesc* const* hashRef,
                          const uint8_t* key, uint32_t keyLength, void** context);
WQCC_Status WQCC_HmacUpdate(void* context, const uint8_t* data, uint32_t length);
// outLength must equal the MAC length, else WQCC_ARG and the context lives
// on; without out the context is only released.
WQCC_Status WQCC_HmacFinal(void* context, uint8_t* out, uint32_t outLength);
void WQCC_HmacRelease(void* context);
WQCC_Status WQCC_HmacOneShotEx(const WQCC_Allocator* allocator, const WQCC_HashDesc* const* hashRef,
                               const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                               uint32_t dataLength, uint8_t* out, uint32_t outLength);
WQCC_Status WQCC_HmacOneShot(const WQCC_HashDesc* const* hashRef, const uint8_t* key, uint32_t keyLength,
                             const uint8_t* data, uint32_t dataLength, uint8_t* out, uint32_t outLength);
WQCC_Status WQCC_HmacLength(const WQCC_HashDesc* const* hashRef, uint32_t* length);
// out holds the hash's digest size.
WQCC_Status WQCC_HmacByDescriptor(const WQCC_Allocator* allocator, const WQCC_HashDesc* hash,
                                  const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                                  uint32_t dataLength, uint8_t* out);
WQCC_Status WQCC_HmacById(const WQCC_Allocator* allocator, uint32_t hashId, const uint8_t* key,
                          uint32_t keyLength, const uint8_t* data, uint32_t dataLength, uint8_t* out);

// ---------------------------------------------------------------------------
// Parameter records (caller-owned; pointers are stored, not copied)

struct WQCC_Pbkdf2Parameters {
  const uint8_t* salt;
  uint32_t saltLength;
  uint32_t iterations;
  const WQCC_HashDesc* hash;
};

// Diversifier: the ID byte of the PKCS#12 derivation.
enum : uint32_t { WQCC_PKCS12_ID_KEY = 1, WQCC_PKCS12_ID_IV = 2, WQCC_PKCS12_ID_MAC = 3 };

struct WQCC_Pkcs12KdfParameters {
  const uint8_t* salt;
  uint32_t saltLength;
  uint32_t iterations;
  uint32_t diversifier;
  const WQCC_HashDesc* hash;
};

struct WQCC_HkdfParameters {
  const WQCC_HashDesc* hash;
  const uint8_t* salt;  // null: digest-size zero bytes
  uint32_t saltLength;
  const uint8_t* info;
  uint32_t infoLength;
};

WQCC_Status WQCC_Pbkdf2Params(const uint8_t* salt, uint32_t saltLength, uint32_t iterations, uint32_t hashId,
                              WQCC_Pbkdf2Parameters* record);
WQCC_Status WQCC_Pkcs12KdfParams(const uint8_t* salt, uint32_t saltLength, uint32_t iterations,
                                 uint32_t diversifier, uint32_t hashId, WQCC_Pkcs12KdfParameters* record);
WQCC_Status WQCC_HkdfParams(const uint8_t* salt, uint32_t saltLength, const uint8_t* info, uint32_t infoLength,
                            uint32_t hashId, WQCC_HkdfParameters* record);

// The most iterations a password derivation takes from stored or received
// data (key files, access files, policies): higher counts are refused, as
// they only serve to make the reader wait.
inline constexpr uint32_t WQCC_MAX_ITERATION_COUNT = 10000000;

// ---------------------------------------------------------------------------
// Derivations. The *Derive entries (and WQCC_Pkcs12Kdf, WQCC_CopyKdf) are
// the KDF descriptors' derive operations; parameters points to the record.

WQCC_Status WQCC_Pbkdf2Derive(const WQCC_Allocator* allocator, const void* parameters, const uint8_t* password,
                              uint32_t passwordLength, uint8_t* out, uint32_t outLength);
WQCC_Status WQCC_Pbkdf2(const WQCC_Allocator* allocator, const WQCC_HashDesc* hash, const uint8_t* salt,
                        uint32_t saltLength, uint32_t iterations, const uint8_t* password,
                        uint32_t passwordLength, uint32_t outLength, uint8_t* out);

// The password is hashed exactly as given: callers pass big-endian UTF-16
// with its two-byte zero terminator.
WQCC_Status WQCC_Pkcs12Kdf(const WQCC_Allocator* allocator, const void* parameters, const uint8_t* password,
                           uint32_t passwordLength, uint8_t* out, uint32_t outLength);
WQCC_Status WQCC_Pkcs12KdfCore(const WQCC_Allocator* allocator, const WQCC_HashDesc* hash,
                               const uint8_t* password, uint32_t passwordLength, const uint8_t* salt,
                               uint32_t saltLength, uint32_t iterations, uint32_t diversifier, uint8_t* out,
                               uint32_t outLength);

WQCC_Status WQCC_HkdfDerive(const WQCC_Allocator* allocator, const void* parameters, const uint8_t* ikm,
                            uint32_t ikmLength, uint8_t* out, uint32_t outLength);
WQCC_Status WQCC_HkdfExtract(const WQCC_Allocator* allocator, const WQCC_HashDesc* hash, const uint8_t* salt,
                             uint32_t saltLength, const uint8_t* ikm, uint32_t ikmLength, uint8_t* prk,
                             uint32_t prkLength);
WQCC_Status WQCC_HkdfExpand(const WQCC_Allocator* allocator, const WQCC_HashDesc* hash, const uint8_t* prk,
                            uint32_t prkLength, const uint8_t* info, uint32_t infoLength, uint8_t* out,
                            uint32_t outLength);

WQCC_Status WQCC_CopyKdf(const WQCC_Allocator* allocator, const void* parameters, const uint8_t* secret,
                         uint32_t secretLength, uint8_t* out, uint32_t outLength);
