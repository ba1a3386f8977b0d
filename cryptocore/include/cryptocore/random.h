// Random bytes of the crypto core: the entropy source (the system's random
// source, the wall clock and a stack snapshot), the deterministic random
// bit generators (Hash_DRBG, HMAC_DRBG and CTR_DRBG of SP 800-90A and the
// hash-chained "Light" generator), the one-call WQCC_RandomBytes, and the
// process-wide random-generator layer with its persisted seed state.
//
// Generators are reached through their descriptors (wqcc.h); the named
// entries below are the descriptors' operations. They return core status
// words: 0 ok, 1 the reseed counter is exhausted, 2 no memory, 5 a bad
// argument, 6 the generator is in its error state. The entropy functions,
// WQCC_RandomBytes and the layer return HRESULTs.
#pragma once

#include <cstdint>

#include "cryptocore/wqcc.h"

// ---------------------------------------------------------------------------
// Result codes without a name in the common table

// The layer runs on an interim generator until an extension module with a
// generator is registered.
constexpr HRESULT E_WQCC_NO_EXTERNAL_GENERATOR = static_cast<HRESULT>(0x80000001u);

// The allocator context of the core's own objects (the process heap).
extern const WQCC_Allocator WQCC_CoreAllocator;

// ---------------------------------------------------------------------------
// Entropy source

// Fills out with count bytes from the system's random source. Every byte
// must come from the source: a source that cannot be reached or delivers
// fewer bytes is a failure (the errno-derived code, or E_READ_FAULT for a
// short read), and out is then wiped.
HRESULT WQCC_ReadUrandom(uint32_t count, uint8_t* out);

// errno value to result code (the crypto core's own table).
HRESULT WQCC_ErrnoToResult(int error);

// Microseconds since the previous sample of the process (low 32 bits; the
// first sample counts from the epoch); records the current time.
uint32_t WQCC_TimeSampleDelta();

// Size of the time-sample record: 512 stack bytes, wall-clock seconds and
// microseconds (i64 each) and the delta (u32), little-endian.
constexpr uint32_t WQCC_TIME_SAMPLE_SIZE = 512 + 8 + 8 + 4;

// Reseeds the instance with a fresh time-sample record as entropy input and
// the caller's bytes as additional input; the reseed's status is not
// reported. The record is wiped afterwards.
void WQCC_MixTimeSample(WQCC_Generator* instance, const uint8_t* additional, uint32_t length);

// count bytes (at most 65536) from a fresh HASH_SHA256 generator seeded
// with the caller's entropy (optional), 32 bytes of the system's random
// source and a time sample. 0; E_INVALIDARG for a missing out with a
// non-zero count; the source's failure; E_OUTOFMEMORY for any other one.
HRESULT WQCC_RandomBytes(const WQCC_Allocator* allocator, const uint8_t* entropy, uint32_t entropyLength,
                         uint32_t count, uint8_t* out);

// ---------------------------------------------------------------------------
// Byte-string arithmetic (big-endian)

// target = (target + addend) mod 2^(8 x targetLength), the addend aligned
// at the right (an addend longer than the target contributes its low part).
void WQCC_AddBigEndian(uint8_t* target, uint32_t targetLength, const uint8_t* addend, uint32_t addendLength);
// Adds 1, wrapping to zero.
void WQCC_IncrementBigEndian(uint8_t* buffer, uint32_t length);

// ---------------------------------------------------------------------------
// Deterministic random bit generators. Common contracts:
//  instantiate: flags bit 0 turns the continuous test on, flags of 2 or
//    more give 5; an input is absent when its pointer is null (a null
//    pointer with a non-zero length gives 5).
//  generate: at most 65536 bytes per call (Hash, HMAC, CTR); out may be
//    null only for a count of 0.
//  uninstantiate: wipes every secret buffer and releases the state.

constexpr uint32_t WQCC_DRBG_MAX_REQUEST = 65536;

// Hash_DRBG (SP 800-90A 10.1.1). seedlen: 55 bytes for SHA-256, 111 for
// SHA-512; the general form takes any hash descriptor and seedlen of at
// least its digest size.
WQCC_Status WQCC_HashDrbgInstantiate(const WQCC_Allocator* allocator, const WQCC_HashDesc* hash, uint32_t seedlen,
                                     uint32_t flags, const uint8_t* entropy, uint32_t entropyLength,
                                     const uint8_t* nonce, uint32_t nonceLength, const uint8_t* personalization,
                                     uint32_t personalizationLength, void** state);
WQCC_Status WQCC_HashDrbgSha256Instantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                           uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                           const uint8_t* personalization, uint32_t personalizationLength,
                                           void** state);
WQCC_Status WQCC_HashDrbgSha512Instantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                           uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                           const uint8_t* personalization, uint32_t personalizationLength,
                                           void** state);
void WQCC_HashDrbgUninstantiate(void* state);
WQCC_Status WQCC_HashDrbgReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                                const uint8_t* additional, uint32_t additionalLength);
WQCC_Status WQCC_HashDrbgGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                                  uint32_t count, uint8_t* out);

// HMAC_DRBG (SP 800-90A 10.1.2) over the hash with id 9 or 11 (or any hash
// descriptor given with its id).
WQCC_Status WQCC_HmacDrbgInstantiate(const WQCC_Allocator* allocator, uint32_t hashId, const WQCC_HashDesc* hash,
                                     uint32_t flags, const uint8_t* entropy, uint32_t entropyLength,
                                     const uint8_t* nonce, uint32_t nonceLength, const uint8_t* personalization,
                                     uint32_t personalizationLength, void** state);
WQCC_Status WQCC_HmacDrbgSha256Instantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                           uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                           const uint8_t* personalization, uint32_t personalizationLength,
                                           void** state);
WQCC_Status WQCC_HmacDrbgSha512Instantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                           uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                           const uint8_t* personalization, uint32_t personalizationLength,
                                           void** state);
void WQCC_HmacDrbgUninstantiate(void* state);
WQCC_Status WQCC_HmacDrbgReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                                const uint8_t* additional, uint32_t additionalLength);
WQCC_Status WQCC_HmacDrbgGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                                  uint32_t count, uint8_t* out);

// CTR_DRBG (SP 800-90A 10.2.1) over any block cipher descriptor, with or
// without the derivation function (10.3.2). Without it the entropy input
// (instantiate and reseed) must be exactly seedlen = key + block length.
WQCC_Status WQCC_CtrDrbgInstantiate(const WQCC_Allocator* allocator, const WQCC_CipherDesc* cipher,
                                    uint32_t keyLength, uint32_t derivationFunction, uint32_t continuousTest,
                                    const uint8_t* entropy, uint32_t entropyLength, const uint8_t* nonce,
                                    uint32_t nonceLength, const uint8_t* personalization,
                                    uint32_t personalizationLength, void** state);
// AES with a 32-byte key and the derivation function.
WQCC_Status WQCC_CtrDrbgAes256DfInstantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                            uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                            const uint8_t* personalization, uint32_t personalizationLength,
                                            void** state);
void WQCC_CtrDrbgUninstantiate(void* state);
WQCC_Status WQCC_CtrDrbgReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                               const uint8_t* additional, uint32_t additionalLength);
WQCC_Status WQCC_CtrDrbgGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                                 uint32_t count, uint8_t* out);

// "Light": a hash-chained generator over SHA-512 without request limit,
// reseed counter or error state. Its reseed entry mixes the entropy input
// and the additional input into the chain.
WQCC_Status WQCC_LightInstantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                  uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                  const uint8_t* personalization, uint32_t personalizationLength, void** state);
void WQCC_LightUninstantiate(void* state);
WQCC_Status WQCC_LightMix(void* state, const uint8_t* entropy, uint32_t entropyLength, const uint8_t* additional,
                          uint32_t additionalLength);
WQCC_Status WQCC_LightGenerate(void* state, const uint8_t* additional, uint32_t additionalLength, uint32_t count,
                               uint8_t* out);

// A "Light" instance ready to draw from for one padding, OAEP seed or PSS
// salt: instantiated with the personalisation (or none), then mixed with a
// time sample and 32 fresh bytes of WQCC_RandomBytes. WQCC_DATA when the
// random source fails, WQCC_MEM without memory.
WQCC_Status WQCC_LightCreateSeeded(const WQCC_Allocator* allocator, const uint8_t* personalization,
                                   uint32_t personalizationLength, WQCC_Generator** instance);

// The descriptors ("HASH_SHA256", "HASH_SHA512", "HMAC_SHA256",
// "HMAC_SHA512", "CTR_AES256_DF" with their known-answer vectors; "Light"
// without).
extern const WQCC_GeneratorDesc WQCC_HashDrbgSha256Descriptor;
extern const WQCC_GeneratorDesc WQCC_HashDrbgSha512Descriptor;
extern const WQCC_GeneratorDesc WQCC_HmacDrbgSha256Descriptor;
extern const WQCC_GeneratorDesc WQCC_HmacDrbgSha512Descriptor;
extern const WQCC_GeneratorDesc WQCC_CtrDrbgAes256DfDescriptor;
extern const WQCC_GeneratorDesc WQCC_LightDescriptor;

// ---------------------------------------------------------------------------
// Random-generator layer: one process-wide main generator, a HASH_SHA256
// seed generator beside it, and a generator state the host persists.

// Generator codes of WQCC_RngInitialize.
enum : int32_t {
  WQCC_RNG_HASH_SHA256 = 1,
  WQCC_RNG_HASH_SHA512 = 2,
  WQCC_RNG_HMAC_SHA256 = 3,
  WQCC_RNG_HMAC_SHA512 = 4,
  WQCC_RNG_CTR_AES256_DF = 5,
  WQCC_RNG_EXTERNAL = 6,  // the registered extension module's generator
};

// Flags of WQCC_RngInitialize.
enum : uint32_t {
  WQCC_RNG_FLAG_SELFTEST = 2,    // run the generator known-answer tests
  WQCC_RNG_FLAG_CONTINUOUS = 4,  // continuous test in the main generator
};

constexpr uint32_t WQCC_RNG_STATE_SIZE = 256;
constexpr uint32_t WQCC_RNG_MAX_ADDITIONAL = 48;

// Receives the renewed state: the first length (= the seed length) bytes
// matter and must be copied before returning; the result is ignored.
typedef HRESULT (*WQCC_RngPersistCallback)(const uint8_t* state, uint32_t length);

// The operations the core's entry points use while the layer runs.
struct WQCC_RandomOps {
  HRESULT (*draw)(uint32_t count, uint8_t* out);
  HRESULT (*addEntropy)(const uint8_t* data, uint32_t length, uint32_t* enough);
  HRESULT (*mixTime)(const uint8_t* data, uint32_t length);
  HRESULT (*poolStep)();
};

// Counted start: 1 when already started; E_INVALIDARG for an unknown code;
// the self tests' failure; the random source's failure; E_FAIL when a
// generator cannot be instantiated; 0 when running. A failed first start
// leaves the layer stopped.
HRESULT WQCC_RngInitialize(int32_t code, uint32_t flags, uint32_t seedLength, const uint8_t* additional,
                           uint32_t additionalLength, const uint8_t* persistedState, uint32_t stateLength,
                           WQCC_RngPersistCallback callback);
// 1 while other starts remain; 0 after the last stop (the state is renewed
// and persisted once more).
HRESULT WQCC_RngFinalize();

// The installed operations table, or null while the layer is stopped.
const WQCC_RandomOps* WQCC_RngGetOperations();

HRESULT WQCC_RngDraw(uint32_t count, uint8_t* out);
HRESULT WQCC_RngAddEntropy(const uint8_t* data, uint32_t length, uint32_t* enough);
HRESULT WQCC_RngMixTime(const uint8_t* data, uint32_t length);
HRESULT WQCC_RngPoolStep();

// Provider entries: E_WQCC_NO_GENERATOR while no layer runs.
HRESULT WQCC_AddEntropy(const uint8_t* data, uint32_t length);
HRESULT WQCC_AddEntropyEx(const uint8_t* data, uint32_t length, uint32_t* enough);
HRESULT WQCC_GenerateRandom(uint8_t* out, uint32_t count);
