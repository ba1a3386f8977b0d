// Finite-field Diffie-Hellman over the MODP groups 15 to 18 of RFC 3526
// (group ids 1 to 4) or a group given by its numbers (group id 0): key
// objects, key-pair generation, the core's own DER key blobs and the
// agreement. Everything here returns core status words.
#pragma once

#include <cstdint>

#include "cryptocore/bignum.h"
#include "cryptocore/wqcc.h"

struct WQCC_DhKey {
  const WQCC_Allocator* ctx;
  uint32_t groupId;  // 1 to 4, or 0 for a group given by its numbers
  WQCC_BigNum* p;
  WQCC_BigNum* g;
  WQCC_BigNum* q;    // or null when unknown
  WQCC_BigNum* x;    // private value, or null for a public key
  WQCC_BigNum* y;    // public value
  uint32_t s;        // bytes of p
};

// Import kinds (first field of the format record handed to import).
enum : uint32_t {
  WQCC_DH_IMPORT_PRIVATE = 1,            // private key blob
  WQCC_DH_IMPORT_PUBLIC_OF_PRIVATE = 2,  // public half of a private key blob
  WQCC_DH_IMPORT_PUBLIC = 3,             // public key blob
  WQCC_DH_IMPORT_GROUP_VALUE = 4,        // WQCC_DhGroupValue
  WQCC_DH_IMPORT_NUMBERS = 5,            // WQCC_DhNumbers
};

struct WQCC_DhImportFormat {
  uint32_t kind;
};

// A public value in a built-in group.
struct WQCC_DhGroupValue {
  uint32_t groupId;
  const uint8_t* y;
  uint32_t yLength;
};

// A key of a group given by its numbers; q and x are optional (a pair counts
// only when both pointer and length are non-zero).
struct WQCC_DhNumbers {
  const uint8_t* p;
  uint32_t pLength;
  const uint8_t* g;
  uint32_t gLength;
  const uint8_t* q;
  uint32_t qLength;
  const uint8_t* x;
  uint32_t xLength;
  const uint8_t* y;
  uint32_t yLength;
};

// DER blobs: SEQUENCE { group number, [x,] y } (see rsa.h for the common
// reader and writer conventions).
WQCC_Status WQCC_DerReadDhPublicKey(const uint8_t* data, uint32_t length, uint32_t* groupNumber, const uint8_t** y,
                                    uint32_t* yLength);
WQCC_Status WQCC_DerReadDhPrivateKey(const uint8_t* data, uint32_t length, uint32_t* groupNumber, const uint8_t** x,
                                     uint32_t* xLength, const uint8_t** y, uint32_t* yLength);
WQCC_Status WQCC_DerWriteDhPublicKey(uint32_t groupNumber, const uint8_t* y, uint32_t yLength, uint8_t* out,
                                     uint32_t outLength, uint32_t* size);
WQCC_Status WQCC_DerWriteDhPrivateKey(uint32_t groupNumber, const uint8_t* x, uint32_t xLength, const uint8_t* y,
                                      uint32_t yLength, uint8_t* out, uint32_t outLength, uint32_t* size);

// Groups.
WQCC_Status WQCC_DhGetGroup(const WQCC_Allocator* ctx, uint32_t groupId, WQCC_BigNum** p, WQCC_BigNum** g,
                            WQCC_BigNum** q);
WQCC_Status WQCC_DhGroupIdToNumber(uint32_t groupId, uint32_t* number);
WQCC_Status WQCC_DhGroupNumberToId(uint32_t number, uint32_t* groupId);
int WQCC_DhSameGroup(const WQCC_DhKey* a, const WQCC_DhKey* b);

// Key objects; creation takes the numbers on success.
WQCC_Status WQCC_DhKeyCreate(const WQCC_Allocator* ctx, uint32_t groupId, WQCC_BigNum* p, WQCC_BigNum* g,
                             WQCC_BigNum* q, WQCC_BigNum* x, WQCC_BigNum* y, WQCC_DhKey** out);
WQCC_Status WQCC_DhKeyCreateForGroup(const WQCC_Allocator* ctx, uint32_t groupId, WQCC_BigNum* x, WQCC_BigNum* y,
                                     WQCC_DhKey** out);
// x in 1..q-1 with at least bitlen(q)/2 bits, y = g^x mod p.
WQCC_Status WQCC_DhGenerateValues(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                                  const WQCC_BigNum* p, const WQCC_BigNum* g, const WQCC_BigNum* q, WQCC_BigNum** x,
                                  WQCC_BigNum** y);
WQCC_Status WQCC_DhGenerateValuesForGroup(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                                          uint32_t groupId, WQCC_BigNum** x, WQCC_BigNum** y);

// Entries of the key descriptor (parameters of generate: pointer to the
// u32 group id).
WQCC_Status WQCC_DhGenerate(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                            const void* parameters, void** publicKey, void** privateKey);
WQCC_Status WQCC_DhGenerateLike(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                                const void* reserved, const void* templateKey, void** publicKey, void** privateKey);
void WQCC_DhKeyFree(void* key);
WQCC_Status WQCC_DhExportBlob(const void* key, const void* format, uint8_t* out, uint32_t length);
WQCC_Status WQCC_DhBlobLength(const void* key, const void* format, uint32_t* length);
WQCC_Status WQCC_DhImport(const WQCC_Allocator* ctx, const void* format, const uint8_t* data, uint32_t length,
                          void** key);
WQCC_Status WQCC_DhKeyDuplicate(const WQCC_Allocator* ctx, const void* key, void** copy);
uint32_t WQCC_DhModulusLength(const void* key);

// Entries of the agreement descriptors.
WQCC_Status WQCC_DhGetByteLength(const void* key, uint32_t* length);
WQCC_Status WQCC_DhSecretLength(const void* key, uint32_t* length);
WQCC_Status WQCC_DhPublicValueLength(const void* key, uint32_t* length);
// z = y(peer)^x(own) mod p, written as exactly s bytes; refuses z of 0, 1
// and p - 1.
WQCC_Status WQCC_DhComputeShared(const void* peerKey, const void* ownKey, uint8_t* out, uint32_t length);
WQCC_Status WQCC_DhAgreeWithNewKey(const void* peerPublicKey, WQCC_RandomCallback random, void* randomState,
                                   uint8_t* secret, uint32_t secretLength, uint8_t* ephemeralPublic,
                                   uint32_t ephemeralLength);
WQCC_Status WQCC_DhAgreeWithValue(const WQCC_Allocator* ctx, const void* ownPrivateKey, const uint8_t* peerValue,
                                  uint32_t peerLength, uint8_t* secret, uint32_t secretLength);

extern const WQCC_AsymKeyDesc WQCC_DhKeyDescriptor;
extern const WQCC_AgreementDesc WQCC_DhAgreementDescriptor;     // WQCC_GetAgreementDescriptor
extern const WQCC_AgreementDesc WQCC_DhAgreementDescriptorAlt;  // WQCC_GetAgreementDescriptorAlt
