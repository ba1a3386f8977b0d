// Crypto-extension modules: table checks, counted registration, live
// objects that keep a module registered, and a real module (a shared
// library built beside this test) registered, used through the cipher
// lookup and the random layer, and released.
#include <dlfcn.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "cryptocore/extension.h"
#include "cryptocore/modes.h"
#include "cryptocore/random.h"
#include "ext/extension_internal.h"
#include "random/random_internal.h"

namespace extension_test {

namespace {

using cctest::Bytes;

// Leaves nothing registered (fails the test when something still lives).
void UnregisterAll() {
  // Each pass drops one counted registration. After two registrations the calls give S_FALSE, S_OK
  // and then E_NOT_INITIALIZED, which ends the loop on the third pass.
  for (int i = 0; i < 8; ++i) {
    const HRESULT hr = WQCC_UnregisterExtension();
    if (hr == E_NOT_INITIALIZED) {
      return;
    }
    // E_BUSY means a key or generator is still live, and another try would not change that. The
    // fatal assertion returns from this helper at once.
    ASSERT_NE(hr, E_BUSY);
  }
}

// ---------------------------------------------------------------------------
// In-process tables.

WQCC_ExtResult Ok1(uint32_t) { return 0; }
uint32_t Block16() { return 16; }
// The one allocated byte gives the host a distinct pointer to pass back and to count. FreeKey and
// Uninstantiate release such handles with plain free.
WQCC_ExtResult CreateKey(uint32_t, void** key) {
  *key = malloc(1);
  return 0;
}
void FreeKey(void* key) { free(key); }
WQCC_ExtResult SetKey(void*, const uint8_t*, uint32_t) { return 0; }
// Serves as both block operations of kCipher. memmove lets in and out be the same buffer, and the
// 16 bytes moved match Block16.
WQCC_ExtResult Copy(void*, const uint8_t* in, uint8_t* out) {
  memmove(out, in, 16);
  return 0;
}
void* Instantiate(const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return malloc(1); }
void Uninstantiate(void* g) { free(g); }
WQCC_ExtResult Reseed(void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return 0; }
WQCC_ExtResult Generate(void*, const uint8_t*, uint32_t, uint32_t count, uint8_t* out) {
  memset(out, 0x3c, count);
  return 0;
}

// The 64 is the size of the table itself: an 8-byte size field and seven 8-byte function pointers,
// 8 + 7 * 8. The test below breaks copies of this table, so the constant stays intact.
const WQCC_ExtCipherTable kCipher = {64, Ok1, Block16, CreateKey, FreeKey, SetKey, Copy, Copy};
// Likewise 40 = 8 + 4 * 8, for four operations.
const WQCC_ExtGeneratorTable kGenerator = {40, Instantiate, Uninstantiate, Reseed, Generate};

// Registration state belongs to the process, not to a test. Tearing it down after each test keeps
// a leftover registration from turning the next test's first S_OK into S_FALSE.
class Registration : public testing::Test {
 protected:
  void TearDown() override { UnregisterAll(); }
};

TEST_F(Registration, ResultsMapToStatusWords) {
  const struct {
    WQCC_ExtResult result;
    WQCC_Status status;
  } cases[] = {{0, WQCC_OK}, {1, WQCC_MEM}, {2, WQCC_ARG}, {3, WQCC_KEYLEN}, {4, WQCC_ARG}, {0xFFFFFFFF, WQCC_ARG}};
  // Codes above 3 have no meaning of their own and fall back to WQCC_ARG. The cases take the first
  // such code, 4, and the largest one.
  for (const auto& c : cases) {
    EXPECT_EQ(WQCC_ExtResultToStatus(c.result), c.status) << c.result;
  }
}

TEST_F(Registration, TablesAreCheckedOneByOne) {
  // Each of the seven cipher operations is required, and 64 bytes of table.
  std::vector<std::pair<std::string, WQCC_ExtCipherTable>> badCiphers;
  for (int op = 0; op < 7; ++op) {
    WQCC_ExtCipherTable t = kCipher;
    // The pointers start 8 bytes in, right after the size field, so an index reaches each
    // operation without naming it. Here op 0 clears Ok1 and op 6 clears the second Copy.
    void** slots = reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(&t) + 8);
    slots[op] = nullptr;
    badCiphers.emplace_back("operation " + std::to_string(op), t);
  }
  // The pointers stay valid in these copies, so the size alone causes the refusal. 63 is one byte
  // short of the table.
  for (uint64_t size : {0ull, 63ull}) {
    WQCC_ExtCipherTable t = kCipher;
    t.size = size;
    badCiphers.emplace_back("size " + std::to_string(size), t);
  }
  for (const auto& [name, table] : badCiphers) {
    SCOPED_TRACE(name);
    // With no generator table to fall back on, a refused cipher table leaves nothing to register,
    // so the call fails and the count stays 0.
    EXPECT_EQ(WQCC_RegisterExtension("m", &table, nullptr), E_INVALIDARG);
    EXPECT_EQ(wqcc::ExtRegistrationCountForTests(), 0);
    // With a usable generator table beside it, only the generator is taken.
    ASSERT_EQ(WQCC_RegisterExtension("m", &table, &kGenerator), S_OK);
    const WQCC_CipherDesc* desc = nullptr;
    // The lookup depends on an accepted cipher table and not on the count: a registration exists
    // at this point, yet algorithm 8 is unknown.
    EXPECT_EQ(WQCC_GetCipherDescriptor(WQCC_ALG_SYMEXT, &desc), E_WQ_CRYPTO_MECH_INVALID);
    EXPECT_EQ(WQCC_GetExternalGenerator(), &WQCC_ExtGeneratorDescriptor);
    // Releasing inside the loop matters. With a registration left over, the next round would be
    // counted as a second one and its tables would not be examined.
    ASSERT_EQ(WQCC_UnregisterExtension(), S_OK);
    EXPECT_EQ(WQCC_GetExternalGenerator(), nullptr);
  }
  for (int op = 0; op < 4; ++op) {
    WQCC_ExtGeneratorTable t = kGenerator;
    // Same indexing as for the cipher table: op 0 clears Instantiate and op 3 clears Generate. The
    // roles are then swapped, with a good cipher table beside the broken generator table.
    void** slots = reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(&t) + 8);
    slots[op] = nullptr;
    EXPECT_EQ(WQCC_RegisterExtension("m", nullptr, &t), E_INVALIDARG) << op;
    ASSERT_EQ(WQCC_RegisterExtension("m", &kCipher, &t), S_OK);
    EXPECT_EQ(WQCC_GetExternalGenerator(), nullptr);
    const WQCC_CipherDesc* desc = nullptr;
    EXPECT_EQ(WQCC_GetCipherDescriptor(WQCC_ALG_SYMEXT, &desc), S_OK);
    EXPECT_EQ(desc, &WQCC_ExtCipherDescriptor);
    ASSERT_EQ(WQCC_UnregisterExtension(), S_OK);
  }
  WQCC_ExtGeneratorTable small = kGenerator;
  small.size = 39;
  EXPECT_EQ(WQCC_RegisterExtension("m", nullptr, &small), E_INVALIDARG);
  EXPECT_EQ(WQCC_RegisterExtension("m", nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(wqcc::ExtRegistrationCountForTests(), 0);
}

TEST_F(Registration, CountedRegistrationAndRelease) {
  EXPECT_EQ(WQCC_UnregisterExtension(), E_NOT_INITIALIZED);
  EXPECT_EQ(wqcc::ExtRegistrationCountForTests(), 0);
  ASSERT_EQ(WQCC_RegisterExtension("m", &kCipher, nullptr), S_OK);
  // The second registration does not look at its tables.
  EXPECT_EQ(WQCC_RegisterExtension("m", nullptr, &kGenerator), S_FALSE);
  // The generator table passed to the second call was dropped, although the first registration had
  // brought none.
  EXPECT_EQ(WQCC_GetExternalGenerator(), nullptr);
  // The count goes from 2 to 1, which S_FALSE reports. The module stays in place, so the lookup
  // below still succeeds until the next call brings the count to 0.
  EXPECT_EQ(WQCC_UnregisterExtension(), S_FALSE);
  const WQCC_CipherDesc* desc = nullptr;
  EXPECT_EQ(WQCC_GetCipherDescriptor(WQCC_ALG_SYMEXT, &desc), S_OK);
  EXPECT_EQ(WQCC_UnregisterExtension(), S_OK);
  EXPECT_EQ(WQCC_GetCipherDescriptor(WQCC_ALG_SYMEXT, &desc), E_WQ_CRYPTO_MECH_INVALID);
  const WQCC_KeyDesc* key = nullptr;
  EXPECT_EQ(WQCC_GetKeyDescriptor(WQCC_ALG_SYMEXT, &key), E_WQ_CRYPTO_MECH_INVALID);
  // One release too many gives the same answer as a release before any registration, and the count
  // does not go below 0.
  EXPECT_EQ(WQCC_UnregisterExtension(), E_NOT_INITIALIZED);
}

TEST_F(Registration, LiveObjectsKeepTheModuleRegistered) {
  ASSERT_EQ(WQCC_RegisterExtension("m", &kCipher, &kGenerator), S_OK);
  const WQCC_KeyDesc* keys = nullptr;
  ASSERT_EQ(WQCC_GetKeyDescriptor(WQCC_ALG_SYMEXT, &keys), S_OK);
  // The key descriptor for algorithm 8 has no length callback, so code that walks key descriptors
  // has to test this pointer before calling it.
  EXPECT_EQ(keys->length, nullptr);
  const uint8_t value[16] = {1};
  void* a = nullptr;
  void* b = nullptr;
  // Two keys are made so that freeing one still leaves the module busy. A plain in-use flag would
  // pass with a single key but not here.
  ASSERT_EQ(keys->create(nullptr, nullptr, value, 16, &a), WQCC_OK);
  ASSERT_EQ(keys->create(nullptr, nullptr, value, 16, &b), WQCC_OK);
  keys->free(nullptr, a);
  EXPECT_EQ(wqcc::ExtLiveKeysForTests(), 1u);
  // A busy release changes nothing: the count stays 1, and the same call works later, once the
  // last object is gone.
  EXPECT_EQ(WQCC_UnregisterExtension(), E_BUSY);
  EXPECT_EQ(wqcc::ExtRegistrationCountForTests(), 1);
  keys->free(nullptr, b);
  keys->free(nullptr, nullptr);  // does not count
  EXPECT_EQ(wqcc::ExtLiveKeysForTests(), 0u);

  WQCC_Generator* g = nullptr;
  ASSERT_EQ(WQCC_GeneratorCreate(WQCC_GetExternalGenerator(), nullptr, 1, value, 16, nullptr, 0, &g), WQCC_OK);
  EXPECT_STREQ(WQCC_GeneratorGetName(g), "CryExt");
  // The live key count is already back to 0, so it is the generator alone that holds the module
  // here.
  EXPECT_EQ(WQCC_UnregisterExtension(), E_BUSY);
  WQCC_GeneratorFree(g);
  EXPECT_EQ(WQCC_UnregisterExtension(), S_OK);
  // Without tables the adapters refuse or do nothing.
  void* state = nullptr;
  EXPECT_EQ(WQCC_ExtGenInstantiate(nullptr, 0, value, 16, nullptr, 0, nullptr, 0, &state), WQCC_ARG);
  EXPECT_EQ(WQCC_ExtCheckKeyLength(16), WQCC_ARG);
  // This function returns a size and has no status to report, so 0 stands for the lack of a table.
  EXPECT_EQ(WQCC_ExtBlockSize(), 0u);
  EXPECT_EQ(WQCC_ExtKeyCreate(nullptr, nullptr, value, 16, &state), WQCC_ARG);
}

TEST_F(Registration, GeneratorFlagsAbove1AreRefused) {
  ASSERT_EQ(WQCC_RegisterExtension("m", nullptr, &kGenerator), S_OK);
  void* state = nullptr;
  const uint8_t e[8] = {0};
  // A flags value of 2 has to be refused before anything is counted. An instance left in the live
  // count would make the release in TearDown fail with E_BUSY.
  EXPECT_EQ(WQCC_ExtGenInstantiate(nullptr, 2, e, 8, nullptr, 0, nullptr, 0, &state), WQCC_ARG);
  EXPECT_EQ(wqcc::ExtLiveGeneratorsForTests(), 0u);
  ASSERT_EQ(WQCC_ExtGenInstantiate(nullptr, 1, e, 8, e, 8, nullptr, 0, &state), WQCC_OK);
  EXPECT_EQ(wqcc::ExtLiveGeneratorsForTests(), 1u);
  WQCC_ExtGenUninstantiate(state);
  EXPECT_EQ(wqcc::ExtLiveGeneratorsForTests(), 0u);
}

// ---------------------------------------------------------------------------
// The module built beside this test.

struct SampleStats {
  // The module fills this struct through a pointer obtained with dlsym, so no compiler compares
  // the two declarations. Field order and sizes have to match the struct of the same name in
  // sample_extension.c: ten 32-bit words and two 64-byte arrays, 168 bytes.
  uint32_t keysCreated, keysFreed, instantiates, uninstantiates, reseeds, generates;
  uint32_t instantiateEntropyLength, instantiatePersonalizationLength;
  uint32_t reseedEntropyLength, reseedAdditionalLength;
  uint8_t personalization[64];
  uint8_t reseedAdditional[64];
};

// Loads the sample library for each test and unwinds in a fixed order: first the random layer,
// which may hold a generator of the module, then the registration, and last the library, whose
// code and tables both of them use.
class Module : public testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test. RTLD_LOCAL
    // keeps the module's names out of global lookup, so they are reached through dlsym on this
    // handle.
    handle_ = dlopen(VYR_SAMPLE_EXTENSION, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto cipherEntry = reinterpret_cast<WQCC_ExtGetCipherTable>(dlsym(handle_, WQCC_EXT_CIPHER_ENTRY));
    auto generatorEntry = reinterpret_cast<WQCC_ExtGetGeneratorTable>(dlsym(handle_, WQCC_EXT_GENERATOR_ENTRY));
    ASSERT_NE(cipherEntry, nullptr);
    ASSERT_NE(generatorEntry, nullptr);
    // The tables are static objects inside the library. These pointers are not owned by the
    // fixture and become invalid with dlclose.
    cipher_ = cipherEntry(0);
    generator_ = generatorEntry(0);
    // Checked before a test calls through the table, since a smaller size would mean that some of
    // the pointers are not there.
    ASSERT_GE(cipher_->size, 64u);
    ASSERT_GE(generator_->size, 40u);
    // These three controls are extras of the sample and not part of the extension interface. The
    // casts have to match the C signatures by hand.
    stats_ = reinterpret_cast<void (*)(SampleStats*)>(dlsym(handle_, "SampleExt_GetStats"));
    reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "SampleExt_Reset"));
    fail_ = reinterpret_cast<void (*)(int)>(dlsym(handle_, "SampleExt_SetFailure"));
    ASSERT_TRUE(stats_ && reset_ && fail_);
    // The counters and the failure switch are statics of the library, so values from an earlier
    // test would survive if the library had stayed loaded.
    reset_();
  }
  void TearDown() override {
    // Runs until no operations are left, so a test that stopped at a failed assertion still gives
    // up the layer and the module generator it may hold.
    while (WQCC_RngGetOperations() != nullptr) {
      WQCC_RngFinalize();
    }
    UnregisterAll();
    // googletest runs TearDown even when SetUp failed, so the handle may still be null here.
    if (handle_ != nullptr) {
      EXPECT_EQ(dlclose(handle_), 0);
    }
  }
  SampleStats Stats() const {
    SampleStats s;
    stats_(&s);
    return s;
  }
  void* handle_ = nullptr;
  const WQCC_ExtCipherTable* cipher_ = nullptr;
  const WQCC_ExtGeneratorTable* generator_ = nullptr;
  void (*stats_)(SampleStats*) = nullptr;
  void (*reset_)() = nullptr;
  void (*fail_)(int) = nullptr;
};

TEST_F(Module, CipherServesAlgorithm8ThroughTheModes) {
  ASSERT_EQ(WQCC_RegisterExtension(VYR_SAMPLE_EXTENSION, cipher_, generator_), S_OK);
  const WQCC_KeyDesc* keys = nullptr;
  ASSERT_EQ(WQCC_GetKeyDescriptor(WQCC_ALG_SYMEXT, &keys), S_OK);
  EXPECT_EQ(keys->check(16), WQCC_OK);
  EXPECT_EQ(keys->check(24), WQCC_KEYLEN);
  const Bytes key = cctest::Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  void* k = nullptr;
  EXPECT_EQ(keys->create(nullptr, nullptr, key.data(), 24, &k), WQCC_KEYLEN);
  ASSERT_EQ(keys->create(nullptr, nullptr, key.data(), 32, &k), WQCC_OK);
  EXPECT_EQ(WQCC_ExtBlockSize(), 16u);

  // CBC over algorithm 8 equals CBC written out over the module's block
  // operation, and decrypts back.
  std::mt19937_64 rng(8);
  const Bytes plain = cctest::RandomBytes(rng, 64), iv = cctest::RandomBytes(rng, 16);
  Bytes ours(64), back(64);
  ASSERT_EQ(WQCC_CbcEncryptById(WQCC_ALG_SYMEXT, k, plain.data(), 64, iv.data(), 16, ours.data(), 64), WQCC_OK);
  void* direct = nullptr;
  // This key is made straight through the module's table. The host does not count it as live, and
  // it has to go back through the same table's freeKey.
  ASSERT_EQ(cipher_->createKey(32, &direct), 0u);
  ASSERT_EQ(cipher_->setKeyValue(direct, key.data(), 32), 0u);
  // The chain starts as the IV and then takes each ciphertext block, as CBC requires. want
  // collects the four 16-byte blocks.
  Bytes chain = iv, want;
  for (size_t off = 0; off < 64; off += 16) {
    uint8_t block[16];
    for (int i = 0; i < 16; ++i) {
      block[i] = plain[off + i] ^ chain[i];
    }
    // Input and output are the same buffer. The sample allows this because it works on a local
    // copy and writes out at the end.
    ASSERT_EQ(cipher_->encryptBlock(direct, block, block), 0u);
    chain.assign(block, block + 16);
    want.insert(want.end(), block, block + 16);
  }
  cipher_->freeKey(direct);
  EXPECT_EQ(ours, want);
  // Without this check, a cipher that changed nothing could pass the round trip below.
  EXPECT_NE(ours, plain);
  ASSERT_EQ(WQCC_CbcDecryptById(WQCC_ALG_SYMEXT, k, ours.data(), 64, iv.data(), 16, back.data(), 64), WQCC_OK);
  EXPECT_EQ(back, plain);
  keys->free(nullptr, k);
  // Both counts are 2, for k and the direct key. The refused 24-byte attempt never reached the
  // counter in the sample's CreateKey.
  EXPECT_EQ(Stats().keysFreed, Stats().keysCreated);
}

TEST_F(Module, FailedKeyValueFreesTheNewKey) {
  ASSERT_EQ(WQCC_RegisterExtension(VYR_SAMPLE_EXTENSION, cipher_, nullptr), S_OK);
  // Switch 3 lets createKey succeed and makes setKeyValue return 1, which arrives as WQCC_MEM. The
  // key already made then has to be freed by the adapter, since the caller gets no handle.
  fail_(3);
  const uint8_t value[16] = {0};
  void* k = nullptr;
  EXPECT_EQ(WQCC_ExtKeyCreate(nullptr, nullptr, value, 16, &k), WQCC_MEM);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(Stats().keysCreated, 1u);
  EXPECT_EQ(Stats().keysFreed, 1u);
  EXPECT_EQ(wqcc::ExtLiveKeysForTests(), 0u);
  EXPECT_EQ(WQCC_UnregisterExtension(), S_OK);
}

TEST_F(Module, RandomLayerSwitchesToTheModuleGenerator) {
  const Bytes additional = cctest::Str("host additional input");
  ASSERT_EQ(WQCC_RngInitialize(WQCC_RNG_EXTERNAL, 2, 0, additional.data(), static_cast<uint32_t>(additional.size()),
                               nullptr, 0, nullptr),
            S_OK);
  uint8_t out[64];
  // Starting the layer before a module exists is allowed, and it is the draw that fails. The same
  // layer then works after registration, without a new start.
  EXPECT_EQ(WQCC_GenerateRandom(out, 64), E_WQCC_NO_EXTERNAL_GENERATOR);

  ASSERT_EQ(WQCC_RegisterExtension(VYR_SAMPLE_EXTENSION, nullptr, generator_), S_OK);
  ASSERT_EQ(WQCC_GenerateRandom(out, 64), S_OK);
  EXPECT_STREQ(WQCC_GeneratorGetName(wqcc::GetRngMainForTests()), "CryExt");
  const SampleStats s = Stats();
  // Instantiated on the seed-length state with the additional input as
  // personalisation, then reseeded with 256 bytes of the interim generator.
  EXPECT_EQ(s.instantiates, 1u);
  EXPECT_EQ(s.instantiateEntropyLength, 256u);
  // The 21 bytes of text fit the 64-byte record in the statistics, so the comparison covers all of
  // them.
  EXPECT_EQ(Bytes(s.personalization, s.personalization + additional.size()), additional);
  EXPECT_GE(s.reseeds, 1u);
  EXPECT_GE(s.generates, 1u);
  // The module's generator is used from now on, and releasing the layer
  // frees the instance so that the module can go.
  const uint32_t before = Stats().generates;
  ASSERT_EQ(WQCC_GenerateRandom(out, 64), S_OK);
  EXPECT_GT(Stats().generates, before);
  // The layer's generator counts as a live object like any other, so the random layer has to be
  // finalized before the module can be released.
  EXPECT_EQ(WQCC_UnregisterExtension(), E_BUSY);
  ASSERT_EQ(WQCC_RngFinalize(), S_OK);
  EXPECT_EQ(Stats().uninstantiates, 1u);
  EXPECT_EQ(WQCC_UnregisterExtension(), S_OK);
}

TEST_F(Module, RegisteredGeneratorServesCode6FromTheStart) {
  ASSERT_EQ(WQCC_RegisterExtension(VYR_SAMPLE_EXTENSION, cipher_, generator_), S_OK);
  ASSERT_EQ(WQCC_RngInitialize(WQCC_RNG_EXTERNAL, 4, 128, nullptr, 0, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(wqcc::GetRngReadyForTests(), 1u);
  EXPECT_EQ(Stats().instantiateEntropyLength, 128u + 32u);  // the state and fresh source bytes
  uint8_t out[32];
  EXPECT_EQ(WQCC_GenerateRandom(out, 32), S_OK);
  // A module that fails to generate makes draws fail.
  fail_(2);
  // The sample's Generate returns 2 under this switch, but a draw reports the random layer's own
  // code, E_OUTOFMEMORY.
  EXPECT_EQ(WQCC_GenerateRandom(out, 32), E_OUTOFMEMORY);
  fail_(0);
  ASSERT_EQ(WQCC_RngFinalize(), S_OK);
  EXPECT_EQ(WQCC_UnregisterExtension(), S_OK);
}

TEST_F(Module, FailingModuleInstantiationFailsTheStart) {
  ASSERT_EQ(WQCC_RegisterExtension(VYR_SAMPLE_EXTENSION, nullptr, generator_), S_OK);
  fail_(1);
  // Switch 1 makes the module's instantiate return NULL. The start fails as a whole and leaves
  // neither operations nor a live generator, so the release below gives S_OK.
  EXPECT_EQ(WQCC_RngInitialize(WQCC_RNG_EXTERNAL, 0, 0, nullptr, 0, nullptr, 0, nullptr), E_FAIL);
  EXPECT_EQ(WQCC_RngGetOperations(), nullptr);
  EXPECT_EQ(WQCC_UnregisterExtension(), S_OK);
}

}  // namespace

}  // namespace extension_test
