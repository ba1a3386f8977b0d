// The software provider's counted start: the generator the policy names,
// the crypto-extension module and where it may come from, the settings
// location, the saved generator state, and starts and releases from many
// threads.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca_test_util.h"
#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcaprovider.h"
#include "cryptocore/keys.h"
#include "cryptocore/random.h"
#include "cryptocore/symmetric.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqtlv.h"
#include "cryptoaccess_test_seams.h"

// The random layer's own test getters.
namespace wqcc {
uint32_t GetRngSeedLengthForTests();
uint32_t GetRngAdditionalForTests(uint8_t out[WQCC_RNG_MAX_ADDITIONAL]);
}  // namespace wqcc

namespace provider_test {

namespace {

using catest::Bytes;

constexpr uint32_t kCryptoExtension = 63;
constexpr uint32_t kRandomGenerator = 76;

std::string Module(const std::string& name) { return std::string(VYR_EXT_MODULE_DIR) + "/" + name; }

// The sample module's counters (its own export).
struct SampleStats {
  uint32_t keysCreated, keysFreed, instantiates, uninstantiates, reseeds, generates;
  uint32_t instantiateEntropyLength, instantiatePersonalizationLength;
  uint32_t reseedEntropyLength, reseedAdditionalLength;
  uint8_t personalization[64];
  uint8_t reseedAdditional[64];
};

class Provider : public ::testing::Test {
 protected:
  void Start() {
    ASSERT_EQ(WQCC_InitProviderTable(&table_), S_OK);
    ASSERT_EQ(WQCA_StartProvider(&table_), S_OK);
  }
  void Release() { table_.ReleaseProvider(); }
  static bool CoreRuns() {
    uint32_t count = 0;
    return WQCC_GetObjectCount(&count) == S_OK;
  }
  static bool ExternalCipherRegistered() {
    const uint8_t key[16] = {1, 2, 3};
    WQCC_KeyHandle h = 0;
    if (WQCC_ImportSecretKey(0x20000008, key, sizeof key, &h) != S_OK) {
      return false;
    }
    WQCC_DestroyKey(h);
    return true;
  }

  catest::PolicyScope policies_;
  WQCryptoProviderTable table_{};
};

TEST_F(Provider, GeneratorFollowsThePolicyOnTheFirstStartOnly) {
  struct Case {
    int32_t policy;
    const wchar_t* name;
  } cases[] = {
      {1, L"DRBG HASH SHA512"}, {2, L"DRBG HMAC SHA512"},  {3, L"DRBG CTR AES256DF"},
      {4, L"DRBG HASH SHA512"}, {5, L"DRBG EXTERNAL"},     {0, L"DRBG HASH SHA512"},
      {-7, L"DRBG HASH SHA512"}, {6, L"DRBG HASH SHA512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    WQPOL_RemoveOverride(kRandomGenerator);
    ASSERT_EQ(WQPOL_SetOverrideInt(kRandomGenerator, c.policy), S_OK);
    Start();
    EXPECT_STREQ(WQCA_GetGeneratorNameForTests(), c.name);
    uint8_t bytes[32] = {};
    // Without a module the external generator cannot run.
    EXPECT_EQ(SUCCEEDED(WQCC_GenerateRandom(bytes, sizeof bytes)), c.policy != 5);
    Release();
    EXPECT_FALSE(CoreRuns());
  }
  // A second start while running reads nothing again.
  WQPOL_RemoveOverride(kRandomGenerator);
  WQPOL_SetOverrideInt(kRandomGenerator, 2);
  Start();
  WQPOL_RemoveOverride(kRandomGenerator);
  WQPOL_SetOverrideInt(kRandomGenerator, 3);
  WQCryptoProviderTable second{};
  ASSERT_EQ(WQCC_InitProviderTable(&second), S_OK);
  EXPECT_EQ(WQCA_StartProvider(&second), S_FALSE);
  EXPECT_STREQ(WQCA_GetGeneratorNameForTests(), L"DRBG HMAC SHA512");
  second.ReleaseProvider();
  EXPECT_TRUE(CoreRuns());  // two starts, one release
  Release();
  EXPECT_FALSE(CoreRuns());
}

TEST_F(Provider, TablesOfOtherProvidersAreRefused) {
  WQCryptoProviderTable table{};
  EXPECT_EQ(WQCA_SetUpAlternativeProvider(&table), E_FAIL);
  table.GetBlockSize = WQCA_AlternativeMarker;
  EXPECT_EQ(WQCA_StartProvider(&table), E_FAIL);
  WQCryptoProviderTable foreign{};
  ASSERT_EQ(WQCC_InitProviderTable(&foreign), S_OK);
  foreign.ReleaseProvider = nullptr;
  EXPECT_EQ(WQCA_StartProvider(&foreign), E_UNEXPECTED);
  EXPECT_EQ(WQCA_StartCryptoCore(&foreign), E_UNEXPECTED);
  EXPECT_EQ(WQCA_StartProvider(nullptr), E_INVALIDARG);
  EXPECT_FALSE(CoreRuns());
  EXPECT_EQ(WQCC_Unsupported(), E_FAIL);
}

TEST_F(Provider, ExtensionModulesAreRegisteredWithTheTablesTheyOffer) {
  struct Case {
    const char* module;
    bool cipher;
  } cases[] = {{"ext_full", true}, {"ext_rnd_only", false}, {"ext_short_cipher", false}};
  ASSERT_EQ(WQPOL_SetOverrideInt(kRandomGenerator, 5), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    WQPOL_RemoveOverride(kCryptoExtension);
    ASSERT_EQ(WQPOL_SetOverrideString(kCryptoExtension, catest::Wide(Module(c.module)).c_str()), S_OK);
    Start();
    void* module = WQCA_GetExtensionModuleForTests();
    ASSERT_NE(module, nullptr);
    auto stats = reinterpret_cast<void (*)(SampleStats*)>(dlsym(module, "SampleExt_GetStats"));
    ASSERT_NE(stats, nullptr);
    SampleStats before{};
    stats(&before);
    uint8_t bytes[48] = {};
    EXPECT_EQ(WQCC_GenerateRandom(bytes, sizeof bytes), S_OK);
    SampleStats after{};
    stats(&after);
    EXPECT_GT(after.generates, before.generates);  // the module's generator drew them
    EXPECT_EQ(ExternalCipherRegistered(), c.cipher);
    Release();
    EXPECT_EQ(WQCA_GetExtensionModuleForTests(), nullptr);
  }
}

TEST_F(Provider, AGeneratorThatCannotStartFailsTheStartAndLeavesNothing) {
  const std::string path = Module("ext_full");
  void* held = dlopen((path + ".so").c_str(), RTLD_NOW);
  ASSERT_NE(held, nullptr);
  auto setFailure = reinterpret_cast<void (*)(int)>(dlsym(held, "SampleExt_SetFailure"));
  ASSERT_NE(setFailure, nullptr);
  setFailure(1);  // the module's generator cannot be instantiated
  ASSERT_EQ(WQPOL_SetOverrideInt(kRandomGenerator, 5), S_OK);
  ASSERT_EQ(WQPOL_SetOverrideString(kCryptoExtension, catest::Wide(path).c_str()), S_OK);
  ASSERT_EQ(WQCC_InitProviderTable(&table_), S_OK);
  EXPECT_TRUE(FAILED(WQCA_StartProvider(&table_)));
  EXPECT_FALSE(CoreRuns());
  EXPECT_EQ(WQCA_GetExtensionModuleForTests(), nullptr);
  IWQCA* ca = nullptr;
  ASSERT_EQ(WQCA_CreateCryptoAccess(&ca), S_OK);
  EXPECT_TRUE(FAILED(ca->Initialize()));
  EXPECT_EQ(ca->Uninitialize(), S_OK);
  ca->Release();
  EXPECT_FALSE(CoreRuns());
  // The next start begins afresh.
  setFailure(0);
  Start();
  EXPECT_TRUE(CoreRuns());
  Release();
  EXPECT_FALSE(CoreRuns());
  dlclose(held);
}

TEST_F(Provider, ModulesFromUnsafePlacesAreNotLoaded) {
  vyrtest::TempDir dir;
  const std::string source = Module("ext_full") + ".so";
  const std::string groupWritable = dir / "group.so";
  vyrtest::WriteFile(groupWritable, vyrtest::ReadFile(source), 0755);
  ASSERT_EQ(chmod(groupWritable.c_str(), 0775), 0);
  const std::string open = dir / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  vyrtest::WriteFile(open + "/ext.so", vyrtest::ReadFile(source), 0755);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string fine = dir / "fine.so";
  vyrtest::WriteFile(fine, vyrtest::ReadFile(source), 0755);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

  struct Case {
    std::string path;  // as the policy names it
    HRESULT check;
  } cases[] = {
      {dir / "fine", S_OK},
      {"ext_full", E_DENIED},  // relative: whatever folder the process is in
      {dir / "group", E_DENIED},
      {open + "/ext", E_DENIED},
      {dir / "missing", E_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WQCA_CheckExtensionPath((c.path + ".so").c_str()), c.check);
    WQPOL_RemoveOverride(kCryptoExtension);
    ASSERT_EQ(WQPOL_SetOverrideString(kCryptoExtension, catest::Wide(c.path).c_str()), S_OK);
    Start();
    EXPECT_EQ(WQCA_GetExtensionModuleForTests() != nullptr, c.check == S_OK);
    Release();
  }
}

TEST_F(Provider, GeneratorSettingsComeFromTheSettingsLocation) {
  catest::RegistryScope registry;
  const uint8_t additional[5] = {9, 8, 7, 6, 5};
  ASSERT_EQ(WQREG_WriteBinaryAt(WQREG_HKEY_MACHINE_PRODUCT, L"(common)", L"AdditionalInput", additional, 5), S_OK);
  ASSERT_EQ(WQREG_WriteDwordAt(WQREG_HKEY_MACHINE_PRODUCT, L"(common)", L"MaxSeedLen", 160), S_OK);
  Start();
  uint8_t seen[WQCC_RNG_MAX_ADDITIONAL] = {};
  EXPECT_EQ(wqcc::GetRngAdditionalForTests(seen), 5u);
  EXPECT_EQ(Bytes(seen, seen + 5), Bytes(additional, additional + 5));
  EXPECT_EQ(wqcc::GetRngSeedLengthForTests(), 160u);
  Release();
  // Another location, chosen while stopped.
  ASSERT_EQ(WQREG_WriteDwordAt(WQREG_HKEY_MACHINE_PRODUCT, L"elsewhere", L"MaxSeedLen", 200), S_OK);
  ASSERT_EQ(WQCA_SetProviderSettingsLocation(WQREG_HKEY_MACHINE_PRODUCT, L"elsewhere"), S_OK);
  Start();
  EXPECT_EQ(wqcc::GetRngAdditionalForTests(seen), 0u);
  EXPECT_EQ(wqcc::GetRngSeedLengthForTests(), 200u);
  Release();
  ASSERT_EQ(WQCA_SetProviderSettingsLocation(WQREG_HKEY_MACHINE_PRODUCT, L"(common)"), S_OK);
}

TEST_F(Provider, SettingsLocationChangesOnlyWhileStopped) {
  EXPECT_EQ(WQCA_SetProviderSettingsLocation(0, L"(common)"), E_INVALIDARG);
  EXPECT_EQ(WQCA_SetProviderSettingsLocation(WQREG_HKEY_MACHINE_PRODUCT, nullptr), E_INVALIDARG);
  Start();
  EXPECT_EQ(WQCA_SetProviderSettingsLocation(WQREG_HKEY_MACHINE_PRODUCT, L"other"), E_ALREADY_INITIALIZED);
  Release();
  EXPECT_EQ(WQCA_SetProviderSettingsLocation(WQREG_HKEY_MACHINE_PRODUCT, L"(common)"), S_OK);
}

TEST_F(Provider, StartsAndReleasesFromManyThreadsStayCounted) {
  Start();  // held across the threads: the core never stops under them
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        WQCryptoProviderTable table{};
        WQCC_InitProviderTable(&table);
        if (WQCA_StartProvider(&table) != S_FALSE) {
          ++failures;
        }
        uint8_t bytes[16];
        if (FAILED(WQCC_GenerateRandom(bytes, sizeof bytes))) {
          ++failures;  // a release of another thread stopped it under us
        }
        table.ReleaseProvider();
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(CoreRuns());
  Release();
  EXPECT_FALSE(CoreRuns());
}

// ---------------------------------------------------------------------------
// The saved generator state, inside the sandbox with a record key.

TEST(GeneratorState, IsStoredProtectedInAFileOfItsOwner) {
  if (catest::InSandbox()) {
    GTEST_SKIP() << "runs outside the sandbox only";
  }
  catest::RunInSandbox("GeneratorStateInSandbox.WithKey", "00112233445566778899aabbccddeeff");
  catest::RunInSandbox("GeneratorStateInSandbox.NoStartReusesTheStateAnotherStartRead",
                       "00112233445566778899aabbccddeeff");
  catest::RunInSandbox("GeneratorStateInSandbox.WithoutKey", "");
}

class GeneratorStateInSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!catest::InSandbox()) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher());
  }
  catest::PolicyScope policies_;
  catest::RegistryScope registry_;
};

TEST_F(GeneratorStateInSandbox, WithKey) {
  // A user file that others could read before: the save narrows it.
  const uint8_t other = 1;
  ASSERT_EQ(WQREG_WriteBinaryAt(WQREG_HKEY_USER_PRODUCT, nullptr, L"Other", &other, 1), S_OK);
  ASSERT_EQ(chmod(registry_.UserFile().c_str(), 0644), 0);
  WQCryptoProviderTable table{};
  ASSERT_EQ(WQCC_InitProviderTable(&table), S_OK);
  ASSERT_EQ(WQCA_StartProvider(&table), S_OK);
  table.ReleaseProvider();  // the last release saves once more

  WQBstr stored = nullptr;
  ASSERT_EQ(WQREG_ReadBinaryAt(WQREG_HKEY_USER_PRODUCT, nullptr, L"Rizezez", &stored), S_OK);
  const Bytes raw = catest::Vec(stored);
  WQBSTR_Free(stored);
  ASSERT_EQ(raw.size(), 16u + WQCC_RNG_STATE_SIZE);
  // Deciphered with the key of the setting by the foundation's own
  // function, it is the state the loader hands out.
  const Bytes key = catest::FromHex(getenv("VYR_CA_KEY"));
  Bytes body(raw.begin() + 16, raw.end());
  ASSERT_EQ(WQPROT_DecryptWithKey(key.data(), 16, raw.data(), 16, body.data(), static_cast<uint32_t>(body.size())),
            S_OK);
  uint8_t* state = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(WQCA_LoadGeneratorState(&state, &length), S_OK);
  EXPECT_EQ(Bytes(state, state + length), body);
  EXPECT_NE(Bytes(raw.begin() + 16, raw.end()), body);  // never in clear
  free(state);
  struct stat st {};
  ASSERT_EQ(stat(registry_.UserFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds no byte string of the state in clear.
  const std::string file = vyrtest::ReadFile(registry_.UserFile());
  EXPECT_EQ(file.find(catest::Hex(Bytes(body.begin(), body.begin() + 16))), std::string::npos);

  // A saved value that does not decipher is no saved state.
  ASSERT_EQ(WQREG_WriteBinaryAt(WQREG_HKEY_USER_PRODUCT, nullptr, L"Rizezez", raw.data(), 16), S_OK);
  EXPECT_EQ(WQCA_LoadGeneratorState(&state, &length), E_NOTFOUND);

  // While the provider runs, every save reaches the file, also one after
  // another writer removed the key the state is saved under.
  ASSERT_EQ(WQCA_StartProvider(&table), S_OK);
  for (const uint8_t b : {uint8_t{7}, uint8_t{8}}) {
    const Bytes saved(8, b);
    ASSERT_EQ(WQCA_SaveGeneratorState(saved.data(), static_cast<uint32_t>(saved.size())), S_OK);
    ASSERT_EQ(WQCA_LoadGeneratorState(&state, &length), S_OK);
    EXPECT_EQ(Bytes(state, state + length), saved);
    free(state);
    WQRegKey user;
    WQREG_KeyAttach(&user, WQREG_HKEY_USER);
    ASSERT_EQ(WQREG_DeleteSubKey(&user, L"vyr_pro"), S_OK);
  }
  table.ReleaseProvider();
}

// The state each start finds in the file, and what a stop leaves there.
Bytes LoadedState() {
  uint8_t* state = nullptr;
  uint32_t length = 0;
  if (WQCA_LoadGeneratorState(&state, &length) != S_OK) {
    return {};
  }
  Bytes out(state, state + length);
  free(state);
  return out;
}

// Starts the provider in a child, which sends the state its start read,
// runs `draws` random draws (a pool step each) and is killed.
Bytes StartDrawAndKill(int draws) {
  int fds[2];
  if (pipe(fds) != 0) {
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Bytes read = LoadedState();
    WQCryptoProviderTable table{};
    if (WQCC_InitProviderTable(&table) != S_OK || WQCA_StartProvider(&table) != S_OK ||
        write(fds[1], read.data(), read.size()) != static_cast<ssize_t>(read.size())) {
      _exit(1);
    }
    uint8_t bytes[16];
    for (int i = 0; i < draws; ++i) {
      (void)WQCC_GenerateRandom(bytes, sizeof bytes);
    }
    close(fds[1]);
    raise(SIGKILL);
  }
  close(fds[1]);
  Bytes read(WQCC_RNG_STATE_SIZE + 1);
  ssize_t got = 0;
  for (ssize_t n; (n = ::read(fds[0], read.data() + got, read.size() - got)) > 0;) {
    got += n;
  }
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not start";
  read.resize(static_cast<size_t>(got));
  return read;
}

// The state is not written at every renewal: a start writes the one it
// renewed before it draws anything, so a process killed at any point after
// its start never leaves the next one the state it began from; and the last
// stop writes the renewal it makes.
TEST_F(GeneratorStateInSandbox, NoStartReusesTheStateAnotherStartRead) {
  WQCryptoProviderTable table{};
  ASSERT_EQ(WQCC_InitProviderTable(&table), S_OK);
  ASSERT_EQ(WQCA_StartProvider(&table), S_OK);
  table.ReleaseProvider();
  const Bytes first = LoadedState();
  ASSERT_EQ(first.size(), size_t{WQCC_RNG_STATE_SIZE});

  std::vector<Bytes> read;
  for (int draws : {0, 1, 45, 100}) {
    SCOPED_TRACE("killed after " + std::to_string(draws) + " draws");
    read.push_back(StartDrawAndKill(draws));
    ASSERT_EQ(read.back().size(), size_t{WQCC_RNG_STATE_SIZE});
  }
  read.push_back(LoadedState());
  EXPECT_EQ(read.front(), first);
  for (size_t i = 0; i < read.size(); ++i) {
    for (size_t j = i + 1; j < read.size(); ++j) {
      EXPECT_NE(read[i], read[j]) << "the starts " << i << " and " << j << " read one state";
    }
  }

  // A start, draws that renew the state a few times, then the last stop.
  ASSERT_EQ(WQCA_StartProvider(&table), S_OK);
  const Bytes started = LoadedState();
  EXPECT_NE(started, read.back());
  uint8_t bytes[16];
  for (int i = 0; i < 110; ++i) {
    ASSERT_EQ(WQCC_GenerateRandom(bytes, sizeof bytes), S_OK);
  }
  table.ReleaseProvider();
  const Bytes stopped = LoadedState();
  EXPECT_EQ(stopped.size(), size_t{WQCC_RNG_STATE_SIZE});
  EXPECT_NE(stopped, started) << "the last stop did not write its renewal";
}

TEST_F(GeneratorStateInSandbox, WithoutKey) {
  WQCryptoProviderTable table{};
  ASSERT_EQ(WQCC_InitProviderTable(&table), S_OK);
  ASSERT_EQ(WQCA_StartProvider(&table), S_OK);
  uint8_t bytes[16];
  EXPECT_EQ(WQCC_GenerateRandom(bytes, sizeof bytes), S_OK);
  table.ReleaseProvider();
  const uint8_t state[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(WQCA_SaveGeneratorState(state, sizeof state), E_FILE_NOT_FOUND);
  WQBstr stored = nullptr;
  EXPECT_TRUE(FAILED(WQREG_ReadBinaryAt(WQREG_HKEY_USER_PRODUCT, nullptr, L"Rizezez", &stored)));
  EXPECT_EQ(stored, nullptr);
}

}  // namespace

}  // namespace provider_test
