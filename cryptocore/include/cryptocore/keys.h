// The crypto core as its callers see it: the counted start and stop of the
// core, and key objects named only by random 64-bit handles. Key bytes
// never leave the core except wrapped or as derived bytes.
//
// Every function here returns a result code (never a core status word).
// A handle of 0 or one that names no key gives E_WQ_CRYPTO_KEY_INVALID;
// every handle operation before the first start or after the last stop
// gives E_NOT_INITIALIZED.
#pragma once

#include <cstdint>

#include "cryptocore/random.h"
#include "cryptocore/wqcc.h"

typedef uint64_t WQCC_KeyHandle;

// Flags of WQCC_Initialize.
enum : uint32_t {
  WQCC_INIT_AES_INSTRUCTIONS = 1,          // use hardware AES when available (never is)
  WQCC_INIT_SELFTESTS = 2,                 // run the power-up self tests
  WQCC_INIT_REQUIRE_AES_INSTRUCTIONS = 4,  // refuse software AES from then on
  WQCC_INIT_KEPT = 8,                      // kept, no effect
};

constexpr uint32_t WQCC_KEY_ID_SIZE = 16;

// ---------------------------------------------------------------------------
// Start and stop

// 0 after the first start, S_FALSE for every further start (flags are then
// ignored), or the failing result of the self tests (the start is undone).
HRESULT WQCC_Initialize(uint32_t flags);
// 0 after the last stop (every key is released), S_FALSE while starts
// remain, E_NOT_INITIALIZED when the core was not started.
HRESULT WQCC_Finalize();
// While the core runs: keeps flags & 0xD; flag 4 sets the hardware-AES
// requirement.
void WQCC_AddFlags(uint32_t flags);
void WQCC_RecheckAesInstructions();

// The random-operations table the entries use for their random bytes,
// time mixes and pool steps; none (null) turns those off. Without a table
// set here the one the random layer publishes is used.
void WQCC_SetRngTable(const WQCC_RandomOps* table);
const WQCC_RandomOps* WQCC_GetRngTable();

// The allocator context of the API layer (process heap).
extern const WQCC_Allocator WQCC_ApiAllocator;

// ---------------------------------------------------------------------------
// Key management

// A secret key of the type from raw bytes (copied). The key descriptor of
// the type's algorithm must exist (so password types are refused with
// E_WQ_CRYPTO_MECH_INVALID); a length the algorithm refuses gives E_FAIL,
// an odd length of a double-length type E_WQ_CRYPTO_KEYLEN_INVALID.
HRESULT WQCC_ImportSecretKey(uint32_t type, const uint8_t* key, uint32_t length, WQCC_KeyHandle* handle);
// The handle is unknown at once; the key's bytes are wiped when the last
// user releases it.
HRESULT WQCC_DestroyKey(WQCC_KeyHandle handle);
// A copy with its own handle and a zero id.
HRESULT WQCC_DuplicateKey(WQCC_KeyHandle handle, WQCC_KeyHandle* copy);
// Bytes of the value (2n + 2 for a password of n units), or of the modulus
// or group of an asymmetric key.
HRESULT WQCC_GetKeyLength(WQCC_KeyHandle handle, uint32_t* length);
HRESULT WQCC_GetKeyType(WQCC_KeyHandle handle, uint32_t* type);
// Number of live key objects.
HRESULT WQCC_GetObjectCount(uint32_t* count);
// 0 when a key of this type may have this length, else
// E_WQ_CRYPTO_KEYLEN_INVALID or the descriptor lookup's failure.
HRESULT WQCC_CheckKeyLength(uint32_t type, uint32_t length);
HRESULT WQCC_SetKeyId(WQCC_KeyHandle handle, const uint8_t id[WQCC_KEY_ID_SIZE]);
// The oldest key carrying the id, else E_NOTFOUND.
HRESULT WQCC_FindKeyById(const uint8_t id[WQCC_KEY_ID_SIZE], WQCC_KeyHandle* handle);
// Sixteen zero bytes when no id was set.
HRESULT WQCC_GetKeyId(WQCC_KeyHandle handle, uint8_t id[WQCC_KEY_ID_SIZE]);
// The value of a secret key: without a buffer or with a capacity below the
// key's length, *length receives that length and the result is E_TOO_SMALL.
HRESULT WQCC_ExportSecretKey(WQCC_KeyHandle handle, uint8_t* buffer, uint32_t capacity, uint32_t* type,
                             uint32_t* length);
