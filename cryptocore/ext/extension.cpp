// Registration of a crypto-extension module's cipher and generator tables
// and the adapters that present them as core descriptors.
#include <atomic>

#include "cryptocore/extension.h"
#include "ext/extension_internal.h"
#include "foundation/rtc.h"

namespace wqcc {
namespace {

std::atomic<int32_t> g_registrations{0};
std::atomic<const WQCC_ExtCipherTable*> g_cipher{nullptr};
std::atomic<const WQCC_ExtGeneratorTable*> g_generator{nullptr};
std::atomic<uint32_t> g_liveKeys{0};
std::atomic<uint32_t> g_liveGenerators{0};

bool CipherTableUsable(const WQCC_ExtCipherTable* t) {
  return t != nullptr && t->size != 0 && t->size >= sizeof(WQCC_ExtCipherTable) && t->checkKeyLength != nullptr &&
         t->blockSize != nullptr && t->createKey != nullptr && t->freeKey != nullptr && t->setKeyValue != nullptr &&
         t->encryptBlock != nullptr && t->decryptBlock != nullptr;
}

bool GeneratorTableUsable(const WQCC_ExtGeneratorTable* t) {
  return t != nullptr && t->size >= sizeof(WQCC_ExtGeneratorTable) && t->instantiate != nullptr &&
         t->uninstantiate != nullptr && t->reseed != nullptr && t->generate != nullptr;
}

}  // namespace

uint32_t ExtLiveKeysForTests() { return g_liveKeys.load(); }
uint32_t ExtLiveGeneratorsForTests() { return g_liveGenerators.load(); }
int32_t ExtRegistrationCountForTests() { return g_registrations.load(); }

}  // namespace wqcc

using namespace wqcc;

const WQCC_KeyDesc WQCC_ExtKeyDescriptor = {
    WQCC_KIND_KEY, WQCC_ExtKeyCreate, WQCC_ExtKeyFree, nullptr, WQCC_ExtCheckKeyLength,
};

const WQCC_CipherDesc WQCC_ExtCipherDescriptor = {
    WQCC_KIND_BLOCK_CIPHER, 0, &WQCC_ExtKeyDescriptor, WQCC_ExtBlockSize, WQCC_ExtEncryptBlock, WQCC_ExtDecryptBlock,
    nullptr,
};

const WQCC_GeneratorDesc WQCC_ExtGeneratorDescriptor = {
    "CryExt", WQCC_ExtGenInstantiate, WQCC_ExtGenUninstantiate, WQCC_ExtGenReseed, WQCC_ExtGenGenerate, nullptr,
};

WQCC_Status WQCC_ExtResultToStatus(WQCC_ExtResult result) {
  switch (result) {
    case 0:
      return WQCC_OK;
    case 1:
      return WQCC_MEM;
    case 3:
      return WQCC_KEYLEN;
    default:
      return WQCC_ARG;
  }
}

HRESULT WQCC_RegisterExtension(const char* modulePath, const WQCC_ExtCipherTable* cipher,
                               const WQCC_ExtGeneratorTable* generator) {
  if (g_registrations.fetch_add(1) != 0) {
    return S_FALSE;
  }
  const bool cipherOk = CipherTableUsable(cipher);
  const bool generatorOk = GeneratorTableUsable(generator);
  if (!cipherOk && !generatorOk) {
    g_registrations.store(0);
    return E_INVALIDARG;
  }
  g_liveKeys.store(0);
  g_liveGenerators.store(0);
  if (cipherOk) {
    g_cipher.store(cipher);
    WQCC_SetExternalCipher(WQCC_ALG_SYMEXT, &WQCC_ExtCipherDescriptor);
  }
  if (generatorOk) {
    g_generator.store(generator);
    WQCC_SetExternalGenerator(&WQCC_ExtGeneratorDescriptor);
  }
  return S_OK;
}

HRESULT WQCC_UnregisterExtension() {
  const int32_t before = g_registrations.fetch_sub(1);
  if (before > 1) {
    return S_FALSE;
  }
  if (before <= 0) {
    g_registrations.store(0);
    return E_NOT_INITIALIZED;
  }
  if (g_liveKeys.load() != 0 || g_liveGenerators.load() != 0) {
    g_registrations.store(1);
    return E_BUSY;
  }
  if (g_generator.exchange(nullptr) != nullptr) {
    WQCC_SetExternalGenerator(nullptr);
  }
  if (g_cipher.exchange(nullptr) != nullptr) {
    WQCC_SetExternalCipher(WQCC_ALG_SYMEXT, nullptr);
  }
  return S_OK;
}

WQCC_Status WQCC_ExtCheckKeyLength(uint32_t length) {
  const WQCC_ExtCipherTable* t = g_cipher.load();
  return t != nullptr ? WQCC_ExtResultToStatus(t->checkKeyLength(length)) : WQCC_ARG;
}

uint32_t WQCC_ExtBlockSize() {
  const WQCC_ExtCipherTable* t = g_cipher.load();
  return t != nullptr ? t->blockSize() : 0;
}

WQCC_Status WQCC_ExtKeyCreate(const WQCC_Allocator* allocator, const void* parameter, const uint8_t* key,
                              uint32_t length, void** keyObject) {
  const WQCC_ExtCipherTable* t = g_cipher.load();
  if (t == nullptr || keyObject == nullptr || (key == nullptr && length != 0)) {
    return WQCC_ARG;
  }
  void* handle = nullptr;
  WQCC_Status st = WQCC_ExtResultToStatus(t->createKey(length, &handle));
  if (st != WQCC_OK) {
    return st;
  }
  g_liveKeys.fetch_add(1);
  st = WQCC_ExtResultToStatus(t->setKeyValue(handle, key, length));
  if (st != WQCC_OK) {
    t->freeKey(handle);
    if (handle != nullptr) {
      g_liveKeys.fetch_sub(1);
    }
    return st;
  }
  *keyObject = handle;
  return WQCC_OK;
}

void WQCC_ExtKeyFree(const WQCC_Allocator* allocator, void* keyObject) {
  const WQCC_ExtCipherTable* t = g_cipher.load();
  if (t == nullptr) {
    return;
  }
  t->freeKey(keyObject);
  if (keyObject != nullptr) {
    g_liveKeys.fetch_sub(1);
  }
}

WQCC_Status WQCC_ExtEncryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t flags) {
  const WQCC_ExtCipherTable* t = g_cipher.load();
  return t != nullptr ? WQCC_ExtResultToStatus(t->encryptBlock(keyObject, in, out)) : WQCC_ARG;
}

WQCC_Status WQCC_ExtDecryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t flags) {
  const WQCC_ExtCipherTable* t = g_cipher.load();
  return t != nullptr ? WQCC_ExtResultToStatus(t->decryptBlock(keyObject, in, out)) : WQCC_ARG;
}

WQCC_Status WQCC_ExtGenInstantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                   uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                   const uint8_t* personalization, uint32_t personalizationLength, void** state) {
  const WQCC_ExtGeneratorTable* t = g_generator.load();
  if (t == nullptr || flags > 1 || state == nullptr) {
    return WQCC_ARG;
  }
  void* instance = t->instantiate(entropy, entropyLength, personalization, personalizationLength);
  if (instance == nullptr) {
    return WQCC_MEM;
  }
  *state = instance;
  g_liveGenerators.fetch_add(1);
  return WQCC_OK;
}

void WQCC_ExtGenUninstantiate(void* state) {
  const WQCC_ExtGeneratorTable* t = g_generator.load();
  if (t == nullptr) {
    return;
  }
  t->uninstantiate(state);
  if (state != nullptr) {
    g_liveGenerators.fetch_sub(1);
  }
}

WQCC_Status WQCC_ExtGenReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                              const uint8_t* additional, uint32_t additionalLength) {
  const WQCC_ExtGeneratorTable* t = g_generator.load();
  return t != nullptr ? WQCC_ExtResultToStatus(t->reseed(state, entropy, entropyLength, additional, additionalLength))
                      : WQCC_ARG;
}

WQCC_Status WQCC_ExtGenGenerate(void* state, const uint8_t* additional, uint32_t additionalLength, uint32_t count,
                                uint8_t* out) {
  const WQCC_ExtGeneratorTable* t = g_generator.load();
  return t != nullptr ? WQCC_ExtResultToStatus(t->generate(state, additional, additionalLength, count, out))
                      : WQCC_ARG;
}
