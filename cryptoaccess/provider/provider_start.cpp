// The counted start and release of the software provider: the random
// generator the policy names, its settings and saved state, and the
// crypto-extension module, all once per process.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cryptoaccess/wqcaprovider.h"
#include "cryptocore/extension.h"
#include "cryptocore/random.h"
#include "cryptocore/wqcc.h"
#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "foundation/wqtrace.h"
#include "policy/policies.h"
#include "seams.h"

namespace {

constexpr uint32_t kPolicyCryptoExtension = 63;
constexpr uint32_t kPolicyRandomGenerator = 76;
constexpr const wchar_t* kStateValue = L"Rizezez";
constexpr uint32_t kIvSize = 16;

// One lock over the start count, the module handle and the settings
// location, so starts and releases in different threads never interleave.
using wqseam::g_lock;
int32_t g_count = 0;                   // guarded by g_lock
using wqseam::g_module;
uint64_t g_settingsRoot = WQREG_HKEY_MACHINE_PRODUCT;  // guarded by g_lock
wchar_t* g_settingsKey = nullptr;      // guarded by g_lock; NULL: "(common)"
using wqseam::g_generatorName;

// Saves of the generator state one at a time, so an older state never
// lands after a newer one from a save that overtook it.
std::mutex g_saveLock;
// The product key the state is saved under, kept open from the first save
// to the last release: opening it for writing costs an edit of the file per
// level of its path, many times the save itself. Guarded by g_saveLock.
WQRegKey g_stateKey = {0};

// The generator renews its state every twentieth pool step, and an HMAC or
// a key operation runs one: a container storing small entries renews it
// every few entries, and writing each renewal rewrote the settings file as
// often. The first renewal of a start and the one of the last stop always
// reach the file, the others every kRenewalsPerSave-th (a failed write is
// tried again at the next renewal). A process killed in between leaves the
// state its start wrote, already renewed from the one it read, so the next
// process never starts from the state this one started from (and each start
// mixes fresh system random bytes in as well).
constexpr uint32_t kRenewalsPerSave = 64;
std::atomic<uint32_t> g_unsaved{0};    // renewals since the last one written
std::atomic<bool> g_stopping{false};   // the next renewal is the last

HRESULT SaveRenewedState(const uint8_t* state, uint32_t length) {
  if (g_unsaved.fetch_add(1) + 1 < kRenewalsPerSave && !g_stopping.load()) {
    return S_OK;
  }
  const HRESULT hr = WQCA_SaveGeneratorState(state, length);
  if (SUCCEEDED(hr)) {
    g_unsaved.store(0);
  }
  return hr;
}

// Stops the generator layer; its last renewal reaches the file.
void StopGenerator() {
  g_stopping.store(true);
  WQCC_RngFinalize();
  g_stopping.store(false);
}

struct GeneratorChoice {
  int32_t code;
  const wchar_t* name;
};

void Trace(const wchar_t* format, ...) {
  if (!WQTRACE_IsDiagnosticTraceOpen()) {
    return;
  }
  va_list args;
  va_start(args, format);
  WQTRACE_VPrintfLine(WQTRACE_GetDiagnosticTrace(), 3, format, args);
  va_end(args);
}

GeneratorChoice ChooseGenerator(int32_t policy) {
  switch (policy) {
    case 1:
      return {WQCC_RNG_HASH_SHA512, L"DRBG HASH SHA512"};
    case 2:
      return {WQCC_RNG_HMAC_SHA512, L"DRBG HMAC SHA512"};
    case 3:
      return {WQCC_RNG_CTR_AES256_DF, L"DRBG CTR AES256DF"};
    case 4:
      Trace(L"[WQCC] P385: will not use DRBG Dual EC Custom because it is deprecated, using value DRBG HASH "
            L"SHA512 instead.");
      return {WQCC_RNG_HASH_SHA512, L"DRBG HASH SHA512"};
    case 5:
      return {WQCC_RNG_EXTERNAL, L"DRBG EXTERNAL"};
    default:
      Trace(L"[WQCC] Unknown value %d for P385, using default", policy);
      return {WQCC_RNG_HASH_SHA512, L"DRBG HASH SHA512"};
  }
}

template <class T>
T Resolve(void* module, const char* name, const char* alternative) {
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) {
    symbol = dlsym(module, alternative);
  }
  return reinterpret_cast<T>(symbol);
}

// Loads and registers the module of path + ".so"; anything unusable leaves
// the process without one. Called under g_lock.
void LoadExtension(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0' || g_module != nullptr) {
    return;
  }
  char* narrow = nullptr;
  if (FAILED(WQSTR_WideToLocale(path, &narrow))) {
    return;
  }
  const size_t length = strlen(narrow);
  char* file = static_cast<char*>(malloc(length + 4));
  if (file == nullptr) {
    free(narrow);
    return;
  }
  memcpy(file, narrow, length);
  memcpy(file + length, ".so", 4);
  void* module = nullptr;
  if (SUCCEEDED(WQCA_CheckExtensionPath(file))) {
    module = dlopen(file, RTLD_NOW);
  }
  free(file);
  if (module == nullptr) {
    free(narrow);
    return;
  }
  const WQCC_ExtCipherTable* cipher = nullptr;
  if (auto get = Resolve<WQCC_ExtGetCipherTable>(module, WQCC_EXT_CIPHER_ENTRY, WQCC_EXT_CIPHER_ENTRY_ALT)) {
    cipher = get(0);
    if (cipher != nullptr && cipher->size < 64) {
      cipher = nullptr;
    }
  }
  const WQCC_ExtGeneratorTable* generator = nullptr;
  if (auto get = Resolve<WQCC_ExtGetGeneratorTable>(module, WQCC_EXT_GENERATOR_ENTRY, WQCC_EXT_GENERATOR_ENTRY_ALT)) {
    generator = get(0);
    if (generator != nullptr && generator->size < 40) {
      generator = nullptr;
    }
  }
  if (SUCCEEDED(WQCC_RegisterExtension(narrow, cipher, generator))) {
    g_module = module;
  } else {
    dlclose(module);
  }
  free(narrow);
}

void WipeAndFree(WQBstr value) {
  if (value != nullptr) {
    WQCC_Wipe(value, WQBSTR_ByteLen(value));
    WQBSTR_Free(value);
  }
}

void ReleaseStateKey() {
  std::lock_guard<std::mutex> save(g_saveLock);
  WQREG_KeyRelease(&g_stateKey);
}

}  // namespace

HRESULT WQCA_CheckExtensionPath(const char* path) {
  if (path == nullptr || path[0] != '/') {
    return E_DENIED;
  }
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) {
    return E_FILE_NOT_FOUND;
  }
  struct stat st;
  if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return E_DENIED;
  }
  char* slash = strrchr(resolved, '/');
  if (slash == resolved) {
    slash[1] = '\0';
  } else {
    *slash = '\0';
  }
  if (stat(resolved, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return E_DENIED;
  }
  return S_OK;
}

HRESULT WQCA_StartCryptoCore(const WQCryptoProviderTable* table) {
  if (table == nullptr || table->ReleaseProvider != WQCC_ReleaseProvider) {
    return E_UNEXPECTED;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_count++ != 0) {
    return S_FALSE;
  }
  wchar_t* extension = WQPOL_GetString(kPolicyCryptoExtension, 0);
  const GeneratorChoice choice = ChooseGenerator(WQPOL_GetInt(kPolicyRandomGenerator));
  g_generatorName = choice.name;
  Trace(L"[WQCC] Random generator algorithm used: %ls", choice.name);

  const wchar_t* key = g_settingsKey != nullptr ? g_settingsKey : L"(common)";
  WQBstr additional = nullptr;
  uint32_t maxSeedLength = 0;
  (void)WQREG_ReadBinaryAt(g_settingsRoot, key, L"AdditionalInput", &additional);
  (void)WQREG_ReadDwordAt(g_settingsRoot, key, L"MaxSeedLen", &maxSeedLength);
  uint8_t* state = nullptr;
  uint32_t stateLength = 0;
  (void)WQCA_LoadGeneratorState(&state, &stateLength);
  g_unsaved.store(kRenewalsPerSave - 1);  // the start's renewal is written

  LoadExtension(extension);

  // A process without a random generator cannot make keys: a generator
  // that cannot start fails the start like the core's own start does.
  HRESULT hr = WQCC_RngInitialize(choice.code, WQCC_RNG_FLAG_SELFTEST, maxSeedLength,
                                  reinterpret_cast<const uint8_t*>(additional), WQBSTR_ByteLen(additional), state,
                                  stateLength, SaveRenewedState);
  const bool generatorRuns = SUCCEEDED(hr);
  if (generatorRuns) {
    hr = WQCC_Initialize(WQCC_INIT_SELFTESTS);
  }
  if (FAILED(hr)) {
    // Nothing stays half started: a later start begins afresh instead of
    // reporting a provider that does not run.
    if (generatorRuns) {
      StopGenerator();
      ReleaseStateKey();
    }
    if (g_module != nullptr && WQCC_UnregisterExtension() == S_OK) {
      dlclose(g_module);
      g_module = nullptr;
    }
    g_count = 0;
  }

  free(extension);
  WipeAndFree(additional);
  if (state != nullptr) {
    WQCC_Wipe(state, stateLength);
    free(state);
  }
  return hr > 0 ? S_OK : hr;
}

void WQCC_ReleaseProvider() {
  std::lock_guard<std::mutex> guard(g_lock);
  const int32_t before = g_count--;
  if (before == 1) {
    WQCC_Finalize();
    StopGenerator();  // saves the state one last time
    ReleaseStateKey();
    if (g_module != nullptr && WQCC_UnregisterExtension() == S_OK) {
      dlclose(g_module);
      g_module = nullptr;
    }
  } else if (before <= 0) {
    g_count = 0;
  }
}

HRESULT WQCA_SetProviderSettingsLocation(uint64_t root, const wchar_t* keyPath) {
  if (root == 0 || keyPath == nullptr) {
    return E_INVALIDARG;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_count != 0) {
    return E_ALREADY_INITIALIZED;
  }
  wchar_t* copy = nullptr;
  HRESULT hr = WQSTR_Duplicate(keyPath, &copy);
  if (FAILED(hr)) {
    return hr;
  }
  free(g_settingsKey);
  g_settingsKey = copy;
  g_settingsRoot = root;
  return S_OK;
}

HRESULT WQCA_SaveGeneratorState(const uint8_t* state, uint32_t length) {
  if (state == nullptr || length == 0 || length > UINT32_MAX - kIvSize) {
    return E_INVALIDARG;
  }
  uint8_t* stored = static_cast<uint8_t*>(malloc(kIvSize + length));
  if (stored == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(stored + kIvSize, state, length);
  std::lock_guard<std::mutex> guard(g_saveLock);
  // Never in clear: without the protection key nothing is written.
  HRESULT hr = WQPROT_EncryptInPlace(stored, kIvSize, stored + kIvSize, length);
  if (SUCCEEDED(hr)) {
    // The user's file is only its owner's: the registry makes it so on the
    // descriptor it writes, at every save.
    hr = g_stateKey.handle != 0 ? WQREG_SetBinary(&g_stateKey, kStateValue, stored, kIvSize + length) : E_FAIL;
    if (FAILED(hr)) {
      // Not open yet, or gone since (another writer removed it): opened or
      // made again, as a write of the value by path does.
      WQREG_KeyRelease(&g_stateKey);
      hr = WQREG_OpenKey(&g_stateKey, WQREG_HKEY_USER_PRODUCT, nullptr, KEY_READ_WRITE);
      if (SUCCEEDED(hr)) {
        hr = WQREG_SetBinary(&g_stateKey, kStateValue, stored, kIvSize + length);
      }
    }
  }
  WQCC_Wipe(stored, kIvSize + length);
  free(stored);
  return hr > 0 ? S_OK : hr;
}

HRESULT WQCA_LoadGeneratorState(uint8_t** state, uint32_t* length) {
  if (state == nullptr || length == nullptr) {
    return E_INVALIDARG;
  }
  *state = nullptr;
  *length = 0;
  WQBstr stored = nullptr;
  HRESULT hr = WQREG_ReadBinaryAt(WQREG_HKEY_USER_PRODUCT, nullptr, kStateValue, &stored);
  if (FAILED(hr) || stored == nullptr) {
    return E_NOTFOUND;
  }
  const uint32_t size = WQBSTR_ByteLen(stored);
  if (size <= kIvSize) {
    WipeAndFree(stored);
    return E_NOTFOUND;
  }
  auto* bytes = reinterpret_cast<uint8_t*>(stored);
  uint8_t* out = static_cast<uint8_t*>(malloc(size - kIvSize));
  if (out == nullptr) {
    WipeAndFree(stored);
    return E_OUTOFMEMORY;
  }
  memcpy(out, bytes + kIvSize, size - kIvSize);
  hr = WQPROT_DecryptInPlace(bytes, kIvSize, out, size - kIvSize);
  WipeAndFree(stored);
  if (FAILED(hr)) {
    WQCC_Wipe(out, size - kIvSize);
    free(out);
    return E_NOTFOUND;
  }
  *state = out;
  *length = size - kIvSize;
  return S_OK;
}

