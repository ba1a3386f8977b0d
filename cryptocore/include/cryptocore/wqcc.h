// Vocabulary of the crypto core: status words, algorithm ids, key type and
// mechanism words, the allocator context, the descriptor records through
// which every algorithm is reached, and the small helpers all of them share.
//
// The algorithm layer returns WQCC_Status words; the API layer returns
// HRESULTs (foundation/wqresult.h) and never hands a status word out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/wqresult.h"

// ---------------------------------------------------------------------------
// Core status word

typedef uint32_t WQCC_Status;

enum : WQCC_Status {
  WQCC_OK = 0,
  WQCC_OVER = 1,           // result does not fit its destination
  WQCC_MEM = 2,            // the allocator returned nothing
  WQCC_DIV0 = 3,           // division by zero
  WQCC_NODIV = 4,          // no modular inverse
  WQCC_ARG = 5,            // missing or unacceptable argument
  WQCC_DATA = 6,           // wrong data (padding, check, length relation)
  WQCC_KEYLEN = 7,         // key length not accepted
  WQCC_SELFTEST_FAIL = 8,  // a known-answer test failed
};

// No generator is running (a code without a name in the common table).
constexpr HRESULT E_WQCC_NO_GENERATOR = static_cast<HRESULT>(0x80070032u);

// ---------------------------------------------------------------------------
// Algorithm ids (low 16 bits of key type and mechanism words)

enum : uint32_t {
  WQCC_ALG_MD5 = 1,
  WQCC_ALG_SHA1 = 2,
  WQCC_ALG_AES = 3,
  WQCC_ALG_DES = 4,
  WQCC_ALG_RC2 = 5,
  WQCC_ALG_RC4 = 6,
  WQCC_ALG_RSA = 7,
  WQCC_ALG_SYMEXT = 8,
  WQCC_ALG_SHA256 = 9,
  WQCC_ALG_HMAC = 10,
  WQCC_ALG_SHA512 = 11,
  WQCC_ALG_SYMINT1 = 12,
  WQCC_ALG_SYMINT2 = 13,
  WQCC_ALG_SYMINT3 = 14,
  WQCC_ALG_SYMINT4 = 15,
  WQCC_ALG_SEED = 16,
  WQCC_ALG_ARIA = 17,
  WQCC_ALG_MKV128 = 18,
  WQCC_ALG_DH = 19,
  WQCC_ALG_MAC = 20,
  WQCC_ALG_PBKDF2 = 21,
  WQCC_ALG_PKCS12KDF = 22,
  WQCC_ALG_HKDF = 23,
  WQCC_ALG_COPYKDF = 24,
};

// ---------------------------------------------------------------------------
// Key type words: class bits | algorithm id

enum : uint32_t {
  WQCC_KEYCLASS_PASSWORD = 0x10000000u,
  WQCC_KEYCLASS_SECRET = 0x20000000u,
  WQCC_KEYCLASS_MAC = 0x04000000u,     // with SECRET
  WQCC_KEYCLASS_DOUBLE = 0x08000000u,  // with SECRET: two keys (XTS)
  WQCC_KEYCLASS_ASYM = 0x40000000u,
  WQCC_KEYCLASS_PUBLIC = 0x01000000u,   // with ASYM
  WQCC_KEYCLASS_PRIVATE = 0x02000000u,  // with ASYM

  WQCC_KEYTYPE_PWD = 0x10000000u,
  WQCC_KEYTYPE_SYM = 0x20000000u,
  WQCC_KEYTYPE_AES = 0x20000003u,
  WQCC_KEYTYPE_DES = 0x20000004u,
  WQCC_KEYTYPE_RC2 = 0x20000005u,
  WQCC_KEYTYPE_RC4 = 0x20000006u,
  WQCC_KEYTYPE_SYMEXT = 0x20000008u,
  WQCC_KEYTYPE_GENERIC_SECRET = 0x2000000Au,  // base key of the generic derivation
  WQCC_KEYTYPE_SEED = 0x20000010u,
  WQCC_KEYTYPE_ARIA = 0x20000011u,
  WQCC_KEYTYPE_MKV128 = 0x20000012u,
  WQCC_KEYTYPE_HMAC = 0x2400000Au,
  WQCC_KEYTYPE_AES_DOUBLE = 0x28000003u,
  WQCC_KEYTYPE_ASYM = 0x40000000u,
  WQCC_KEYTYPE_RSA_PUB = 0x41000007u,
  WQCC_KEYTYPE_DH_PUB = 0x41000013u,
  WQCC_KEYTYPE_RSA_PRIV = 0x42000007u,
  WQCC_KEYTYPE_DH_PRIV = 0x42000013u,
};

inline bool WQCC_IsSingleSecretKeyType(uint32_t type) {
  return (type & 0x28000000u) == 0x20000000u;
}
inline bool WQCC_IsDoubleKeyType(uint32_t type) {
  return (type & 0x28000000u) == 0x28000000u;
}

// ---------------------------------------------------------------------------
// Mechanism words: (variant << 16) | algorithm id

enum : uint32_t {
  WQCC_VAR_NONE = 0x0,
  WQCC_VAR_PBA = 0x1,        // hashes: PKCS#12 derivation, diversifier 3
  WQCC_VAR_PKCS1V15 = 0x1,   // RSA
  WQCC_VAR_PBE = 0x2,        // hashes: PKCS#12 derivation, diversifiers 1 and 2
  WQCC_VAR_OAEP_SHA1 = 0x2,  // RSA
  WQCC_VAR_PBKDF2 = 0x3,     // hashes
  WQCC_VAR_KWP = 0x3,        // block ciphers
  WQCC_VAR_OAEP_SHA512 = 0x3,
  WQCC_VAR_ECB = 0x4,
  WQCC_VAR_OAEP_SHA256 = 0x4,
  WQCC_VAR_PSS = 0x5,
  WQCC_VAR_PSS_NOSALT = 0x6,
  WQCC_VAR_GCM = 0x7,
  WQCC_VAR_CBC = 0x8,
  WQCC_VAR_CBC_PAD = 0x18,
  WQCC_VAR_STREAM = 0x20,
  WQCC_VAR_CBC_STREAM = 0x28,
  WQCC_VAR_HMAC = 0x40,  // hashes
  WQCC_VAR_XTS = 0x40,   // block ciphers
  WQCC_VAR_PBA_HMAC = 0x41,
  WQCC_VAR_CBC_CTS_UNIT = 0x58,
  WQCC_VAR_CBC_CTS = 0x88,
  WQCC_VAR_XTS_WRAP = 0x100,
  WQCC_VAR_GENERIC_KDF = 0x200,

  WQCC_MECH_IV_CBC_FAMILY = 0x00080000u,  // the variant bit 0x08
};

inline constexpr uint32_t WQCC_Mechanism(uint32_t variant, uint32_t algorithm) {
  return (variant << 16) | (algorithm & 0xFFFFu);
}
uint32_t WQCC_MechAlgorithm(uint32_t mechanism);
inline constexpr uint32_t WQCC_MechVariant(uint32_t mechanism) { return mechanism >> 16; }

// ---------------------------------------------------------------------------
// Allocator context: a missing context or entry means the process heap.

struct WQCC_Allocator {
  void* (*alloc)(size_t length);
  void (*free)(void* block);
};

void* WQCC_DefaultAlloc(size_t length);
void WQCC_DefaultFree(void* block);
void* WQCC_Alloc(const WQCC_Allocator* allocator, size_t length);
void WQCC_Free(const WQCC_Allocator* allocator, void* block);

// ---------------------------------------------------------------------------
// Descriptor records. Each begins with its kind tag; objects (contexts,
// key objects, states) are opaque and typed void* so that every named entry
// function matches its slot exactly.

enum : uint32_t {
  WQCC_KIND_HASH = 1,
  WQCC_KIND_BLOCK_CIPHER = 2,
  WQCC_KIND_STREAM_CIPHER = 3,
  WQCC_KIND_ASYM_CIPHER = 4,
  WQCC_KIND_ASYM_KEY = 5,
  WQCC_KIND_KEY = 6,
  WQCC_KIND_AGREEMENT = 7,
  WQCC_KIND_MAC = 9,
  WQCC_KIND_KDF = 10,
};

// 1. Hash descriptor.
struct WQCC_HashDesc {
  uint32_t kind;  // WQCC_KIND_HASH
  uint32_t (*blockSize)();
  uint32_t (*digestSize)();
  WQCC_Status (*create)(const WQCC_Allocator* allocator, void** context);
  WQCC_Status (*update)(void* context, const uint8_t* data, uint32_t length);
  // Writes the digest when out is given; releases the context in any case.
  WQCC_Status (*final)(const WQCC_Allocator* allocator, void* context, uint8_t* out);
  WQCC_Status (*digest)(const uint8_t* data, uint32_t length, uint8_t* out);
};

// 5. Key descriptor (symmetric and MAC key objects).
struct WQCC_KeyDesc {
  uint32_t kind;  // WQCC_KIND_KEY
  WQCC_Status (*create)(const WQCC_Allocator* allocator, const void* parameter, const uint8_t* key,
                        uint32_t length, void** keyObject);
  void (*free)(const WQCC_Allocator* allocator, void* keyObject);
  uint32_t (*length)(const void* keyObject);
  WQCC_Status (*check)(uint32_t length);
};

// Known-answer record of a block cipher: one block per record, the list
// ends with a record of key length 0.
struct WQCC_CipherKat {
  uint32_t keyLength;
  const uint8_t* key;
  const uint8_t* plain;
  const uint8_t* cipher;
  const void* createParameter;  // handed to the key descriptor's create
};

// 2./3. Block-cipher descriptor (kind 2) and stream-cipher descriptor
// (kind 3). For a block cipher, encrypt and decrypt work on one block (in
// and out may be the same) and the last word is ignored by the built-in
// ciphers; for the stream cipher it is the byte count.
struct WQCC_CipherDesc {
  uint32_t kind;   // WQCC_KIND_BLOCK_CIPHER or WQCC_KIND_STREAM_CIPHER
  uint32_t flags;  // read only by the known-answer runner; built-ins carry 0
  const WQCC_KeyDesc* keyDesc;
  uint32_t (*blockSize)();  // 0 for the stream cipher
  WQCC_Status (*encrypt)(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t word);
  WQCC_Status (*decrypt)(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t word);
  const WQCC_CipherKat* kats;  // none for the stream cipher
};

// Random callback of key generation: fills length bytes, 0 on success.
typedef WQCC_Status (*WQCC_RandomCallback)(void* state, uint8_t* out, uint32_t length);

// 4. Asymmetric-key descriptor (RSA, DH).
struct WQCC_AsymKeyDesc {
  uint32_t kind;  // WQCC_KIND_ASYM_KEY
  WQCC_Status (*generate)(const WQCC_Allocator* allocator, WQCC_RandomCallback random, void* randomState,
                          const void* parameters, void** publicKey, void** privateKey);
  WQCC_Status (*generateLike)(const WQCC_Allocator* allocator, WQCC_RandomCallback random,
                              void* randomState, const void* reserved, const void* templateKey,
                              void** publicKey, void** privateKey);
  void (*free)(void* key);
  WQCC_Status (*exportBlob)(const void* key, const void* format, uint8_t* out, uint32_t length);
  WQCC_Status (*exportSize)(const void* key, const void* format, uint32_t* length);
  // format points to a record whose first field is the u32 import kind:
  // 1 private blob, 2 public half of a private blob, 3 public blob, 4 components.
  WQCC_Status (*import)(const WQCC_Allocator* allocator, const void* format, const uint8_t* data,
                        uint32_t length, void** key);
  WQCC_Status (*duplicate)(const WQCC_Allocator* allocator, const void* key, void** copy);
  uint32_t (*length)(const void* key);
};

// 3. Asymmetric-cipher descriptor: whole modulus-size blocks.
struct WQCC_AsymCipherDesc {
  uint32_t kind;  // WQCC_KIND_ASYM_CIPHER
  const WQCC_AsymKeyDesc* keyDesc;
  WQCC_Status (*encrypt)(const void* key, const uint8_t* in, uint8_t* out);
  WQCC_Status (*decrypt)(const void* key, const uint8_t* in, uint8_t* out);
};

// 6. Key-agreement descriptor. The two records of DH fill different
// entries and leave the others null: the one of
// WQCC_GetAgreementDescriptorAlt fills byteLength and computeShared, the
// one of WQCC_GetAgreementDescriptor the other four.
struct WQCC_AgreementDesc {
  uint32_t kind;  // WQCC_KIND_AGREEMENT
  const WQCC_AsymKeyDesc* keyDesc;
  WQCC_Status (*byteLength)(const void* key, uint32_t* length);
  WQCC_Status (*computeShared)(const void* peerKey, const void* ownKey, uint8_t* out, uint32_t length);
  WQCC_Status (*secretLength)(const void* key, uint32_t* length);
  WQCC_Status (*publicValueLength)(const void* key, uint32_t* length);
  WQCC_Status (*agreeWithNewKey)(const void* peerPublicKey, WQCC_RandomCallback random, void* randomState,
                                 uint8_t* secret, uint32_t secretLength, uint8_t* ephemeralPublic,
                                 uint32_t ephemeralLength);
  WQCC_Status (*agreeWithValue)(const WQCC_Allocator* allocator, const void* ownPrivateKey,
                                const uint8_t* peerValue, uint32_t peerLength, uint8_t* secret,
                                uint32_t secretLength);
};

// 7. MAC descriptor. hashRef is the address of a variable holding the hash
// descriptor.
struct WQCC_MacDesc {
  uint32_t kind;  // WQCC_KIND_MAC
  WQCC_Status (*outputSize)(const WQCC_HashDesc* const* hashRef, uint32_t* size);
  WQCC_Status (*oneShot)(const WQCC_HashDesc* const* hashRef, const uint8_t* key, uint32_t keyLength,
                         const uint8_t* data, uint32_t dataLength, uint8_t* out, uint32_t outLength);
  WQCC_Status (*create)(const WQCC_Allocator* allocator, const WQCC_HashDesc* const* hashRef,
                        const uint8_t* key, uint32_t keyLength, void** context);
  WQCC_Status (*update)(void* context, const uint8_t* data, uint32_t length);
  WQCC_Status (*final)(void* context, uint8_t* out, uint32_t outLength);
};

// 8. KDF descriptor; parameters is the KDF's own record (kdf.h).
struct WQCC_KdfDesc {
  uint32_t kind;  // WQCC_KIND_KDF
  WQCC_Status (*derive)(const WQCC_Allocator* allocator, const void* parameters, const uint8_t* secret,
                        uint32_t secretLength, uint8_t* out, uint32_t outLength);
};

// Known-answer record of a generator (a null-terminated list of pointers
// to these hangs from the descriptor).
struct WQCC_GeneratorKat {
  const uint8_t* entropy;
  uint64_t entropyLength;
  const uint8_t* nonce;
  uint64_t nonceLength;
  const uint8_t* personalization;
  uint64_t personalizationLength;
  const uint8_t* reseedEntropy;
  uint64_t reseedEntropyLength;
  const uint8_t* reseedAdditional;
  uint64_t reseedAdditionalLength;
  const uint8_t* additional1;
  uint64_t additional1Length;
  const uint8_t* additional2;
  uint64_t additional2Length;
  const uint8_t* expected;
  uint64_t expectedLength;
};

// 9. Generator descriptor: no kind tag, the name comes first.
struct WQCC_GeneratorDesc {
  const char* name;
  WQCC_Status (*instantiate)(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                             uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                             const uint8_t* personalization, uint32_t personalizationLength,
                             void** state);
  void (*uninstantiate)(void* state);
  WQCC_Status (*reseed)(void* state, const uint8_t* entropy, uint32_t entropyLength,
                        const uint8_t* additional, uint32_t additionalLength);
  WQCC_Status (*generate)(void* state, const uint8_t* additional, uint32_t additionalLength,
                          uint32_t count, uint8_t* out);
  const WQCC_GeneratorKat* const* kats;  // null-terminated, or none
};

// Generator instance: allocated through the caller's allocator context.
struct WQCC_Generator {
  const WQCC_Allocator* allocator;
  const WQCC_GeneratorDesc* desc;
  void* state;
};

// ---------------------------------------------------------------------------
// Lookups by algorithm id

const WQCC_HashDesc* WQCC_GetHashDescriptor(uint32_t id);
HRESULT WQCC_GetCipherDescriptor(uint32_t id, const WQCC_CipherDesc** desc);
HRESULT WQCC_GetKeyDescriptor(uint32_t id, const WQCC_KeyDesc** desc);
const WQCC_AsymCipherDesc* WQCC_GetAsymCipherDescriptor(uint32_t id);
const WQCC_AsymKeyDesc* WQCC_GetAsymKeyDescriptor(uint32_t id);
const WQCC_AgreementDesc* WQCC_GetAgreementDescriptor(uint32_t id);
const WQCC_AgreementDesc* WQCC_GetAgreementDescriptorAlt(uint32_t id);
const WQCC_MacDesc* WQCC_GetMacDescriptor(uint32_t id);
const WQCC_KdfDesc* WQCC_GetKdfDescriptor(uint32_t id);

// ---------------------------------------------------------------------------
// Texts for logs. Unknown values are formatted into a per-thread buffer that
// the next unknown value of the same function overwrites.

const char* WQCC_StatusText(WQCC_Status status);
const char* WQCC_AlgorithmText(uint32_t id);
const char* WQCC_KeyTypeText(uint32_t type);
const char* WQCC_MechanismText(uint32_t mechanism);

// ---------------------------------------------------------------------------
// Memory and bytes

// Zero fill that the compiler cannot drop.
void WQCC_Wipe(void* buffer, size_t length);
// Zero fill, read back, repeat until everything reads zero.
void WQCC_WipeAndVerify(void* buffer, size_t length);
// Swaps the two bytes of each of count 16-bit units (source may equal dest).
void WQCC_SwapBytes16(const void* source, size_t count, void* destination);

// ---------------------------------------------------------------------------
// Generator instances

WQCC_Status WQCC_GeneratorCreate(const WQCC_GeneratorDesc* desc, const WQCC_Allocator* allocator,
                                 uint32_t flags, const uint8_t* entropy, uint32_t entropyLength,
                                 const uint8_t* personalization, uint32_t personalizationLength,
                                 WQCC_Generator** instance);
void WQCC_GeneratorFree(WQCC_Generator* instance);
WQCC_Status WQCC_GeneratorReseed(WQCC_Generator* instance, const uint8_t* entropy, uint32_t entropyLength,
                                 const uint8_t* additional, uint32_t additionalLength);
WQCC_Status WQCC_GeneratorGenerate(WQCC_Generator* instance, const uint8_t* additional,
                                   uint32_t additionalLength, uint32_t count, uint8_t* out);
const WQCC_GeneratorDesc* WQCC_GeneratorGetDescriptor(const WQCC_Generator* instance);
const char* WQCC_GeneratorGetName(const WQCC_Generator* instance);
const WQCC_Allocator* WQCC_GeneratorGetAllocator(const WQCC_Generator* instance);

// ---------------------------------------------------------------------------
// Registration slots and hardware AES

WQCC_Status WQCC_SetExternalCipher(uint32_t id, const WQCC_CipherDesc* desc);
void WQCC_SetExternalGenerator(const WQCC_GeneratorDesc* desc);
const WQCC_GeneratorDesc* WQCC_GetExternalGenerator();

int WQCC_HasAesInstructions();
int WQCC_EnableAesInstructions(int enable, int* state);
void WQCC_SetAesSoftwareRestriction();
