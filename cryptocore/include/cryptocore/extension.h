// Crypto-extension modules: a shared library outside the system may hand
// the core one block cipher (algorithm 8) and one random generator
// ("CryExt", generator code 6) through two function tables. The host loads
// the library and passes the tables to WQCC_RegisterExtension; the core
// checks them, wraps them in a cipher and a generator descriptor, and
// counts the external objects alive so that the library is not released
// under them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cryptocore/wqcc.h"

extern "C" {

// Module results: 0 ok, 1 out of memory, 2 bad argument, 3 bad key length.
typedef uint32_t WQCC_ExtResult;

// Cipher table, owned by the module; valid until unregistration.
struct WQCC_ExtCipherTable {
  uint64_t size;  // at least 64
  WQCC_ExtResult (*checkKeyLength)(uint32_t length);
  uint32_t (*blockSize)();
  WQCC_ExtResult (*createKey)(uint32_t keyLength, void** key);
  void (*freeKey)(void* key);
  WQCC_ExtResult (*setKeyValue)(void* key, const uint8_t* bytes, uint32_t length);
  WQCC_ExtResult (*encryptBlock)(void* key, const uint8_t* in, uint8_t* out);
  WQCC_ExtResult (*decryptBlock)(void* key, const uint8_t* in, uint8_t* out);
};

// Generator table, owned by the module.
struct WQCC_ExtGeneratorTable {
  uint64_t size;  // at least 40
  void* (*instantiate)(const uint8_t* entropy, uint32_t entropyLength, const uint8_t* personalization,
                       uint32_t personalizationLength);
  void (*uninstantiate)(void* instance);
  WQCC_ExtResult (*reseed)(void* instance, const uint8_t* entropy, uint32_t entropyLength,
                           const uint8_t* additional, uint32_t additionalLength);
  WQCC_ExtResult (*generate)(void* instance, const uint8_t* additional, uint32_t additionalLength, uint32_t count,
                             uint8_t* out);
};

// The module's entry points ("CryExt_GetFunctionList" and
// "CryExt_GetFunctionList_RND"), called with 0.
typedef const WQCC_ExtCipherTable* (*WQCC_ExtGetCipherTable)(uint32_t reserved);
typedef const WQCC_ExtGeneratorTable* (*WQCC_ExtGetGeneratorTable)(uint32_t reserved);

}  // extern "C"

static_assert(offsetof(WQCC_ExtCipherTable, decryptBlock) == 56 && sizeof(WQCC_ExtCipherTable) == 64,
              "the module's cipher table layout");
static_assert(offsetof(WQCC_ExtGeneratorTable, generate) == 32 && sizeof(WQCC_ExtGeneratorTable) == 40,
              "the module's generator table layout");

constexpr char WQCC_EXT_CIPHER_ENTRY[] = "CryExt_GetFunctionList";
constexpr char WQCC_EXT_CIPHER_ENTRY_ALT[] = "_CryExt_GetFunctionList@4";
constexpr char WQCC_EXT_GENERATOR_ENTRY[] = "CryExt_GetFunctionList_RND";
constexpr char WQCC_EXT_GENERATOR_ENTRY_ALT[] = "_CryExt_GetFunctionList_RND@4";

// Counted registration: 0 when registered; 1 when already registered (the
// tables are then not looked at); E_INVALIDARG when neither table is
// usable (a table is usable when given, large enough and complete).
HRESULT WQCC_RegisterExtension(const char* modulePath, const WQCC_ExtCipherTable* cipher,
                               const WQCC_ExtGeneratorTable* generator);
// 0 after the last unregistration; 1 while registrations remain; E_BUSY
// while external keys or generator instances live (nothing changes);
// E_NOT_INITIALIZED when nothing is registered.
HRESULT WQCC_UnregisterExtension();

WQCC_Status WQCC_ExtResultToStatus(WQCC_ExtResult result);

// Adapters behind the descriptors (status 5, or nothing, without a table).
WQCC_Status WQCC_ExtCheckKeyLength(uint32_t length);
uint32_t WQCC_ExtBlockSize();
WQCC_Status WQCC_ExtKeyCreate(const WQCC_Allocator* allocator, const void* parameter, const uint8_t* key,
                              uint32_t length, void** keyObject);
void WQCC_ExtKeyFree(const WQCC_Allocator* allocator, void* keyObject);
WQCC_Status WQCC_ExtEncryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t flags);
WQCC_Status WQCC_ExtDecryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t flags);
WQCC_Status WQCC_ExtGenInstantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                   uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                   const uint8_t* personalization, uint32_t personalizationLength, void** state);
void WQCC_ExtGenUninstantiate(void* state);
WQCC_Status WQCC_ExtGenReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                              const uint8_t* additional, uint32_t additionalLength);
WQCC_Status WQCC_ExtGenGenerate(void* state, const uint8_t* additional, uint32_t additionalLength, uint32_t count,
                                uint8_t* out);

extern const WQCC_KeyDesc WQCC_ExtKeyDescriptor;
extern const WQCC_CipherDesc WQCC_ExtCipherDescriptor;
extern const WQCC_GeneratorDesc WQCC_ExtGeneratorDescriptor;
