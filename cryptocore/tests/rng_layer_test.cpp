// The random-generator layer: counted start and stop, arguments, the
// persisted state and its callback, the provider entries, failures of the
// self tests and of the random source, and use from several threads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "cryptocore/random.h"
#include "cryptocore/selftest.h"
#include "random/random_internal.h"
#include "selftest/selftest_internal.h"

namespace rng_layer_test {

namespace {

using cctest::Bytes;

// The host's store. Its own lock keeps it sound even if the layer called it
// from several threads at once; the overlap count shows whether it did.
struct Persisted {
  static inline std::mutex lock;
  static inline int calls = 0;
  static inline std::vector<uint32_t> lengths;
  static inline Bytes last;
  static inline std::atomic<int> inside{0};
  static inline std::atomic<int> overlaps{0};
  static inline std::atomic<bool> slow{false};
  static HRESULT Callback(const uint8_t* state, uint32_t length) {
    if (inside.fetch_add(1) != 0) {
      ++overlaps;
    }
    Bytes copy(state, state + length);
    if (slow.load()) {
      // A store that takes its time, as a registry file on a busy disk does.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      ++calls;
      lengths.push_back(length);
      last = std::move(copy);
    }
    inside.fetch_sub(1);
    return E_FAIL;  // ignored by the layer
  }
  static void Reset() {
    std::lock_guard<std::mutex> guard(lock);
    calls = 0;
    lengths.clear();
    last.clear();
    overlaps = 0;
    slow = false;
  }
};

class LayerTest : public testing::Test {
 protected:
  void SetUp() override {
    Persisted::Reset();
    ASSERT_EQ(WQCC_RngGetOperations(), nullptr);
  }
  void TearDown() override {
    while (WQCC_RngGetOperations() != nullptr) {
      WQCC_RngFinalize();
    }
    wqcc::SetEntropySourceForTests(nullptr);
    wqcc::SetSelfTestFaultForTests(nullptr);
  }
  static HRESULT Start(int32_t code = WQCC_RNG_HASH_SHA512, uint32_t flags = WQCC_RNG_FLAG_SELFTEST,
                       uint32_t seedLength = 0, const Bytes& additional = {}, const Bytes& state = {}) {
    return WQCC_RngInitialize(code, flags, seedLength, cctest::PtrOrNull(additional),
                              static_cast<uint32_t>(additional.size()), cctest::PtrOrNull(state),
                              static_cast<uint32_t>(state.size()), Persisted::Callback);
  }
};

TEST_F(LayerTest, ProviderEntriesNeedARunningLayer) {
  uint8_t out[8];
  EXPECT_EQ(WQCC_GenerateRandom(out, 8), E_WQCC_NO_GENERATOR);
  EXPECT_EQ(WQCC_AddEntropy(out, 8), E_WQCC_NO_GENERATOR);
  EXPECT_EQ(WQCC_RngDraw(8, out), E_NOT_INITIALIZED);
  EXPECT_EQ(WQCC_RngAddEntropy(out, 8, nullptr), E_NOT_INITIALIZED);
  EXPECT_EQ(WQCC_RngMixTime(out, 8), S_OK);
  EXPECT_EQ(WQCC_RngPoolStep(), S_OK);
  EXPECT_EQ(WQCC_GenerateRandom(nullptr, 8), E_INVALIDARG);
  EXPECT_EQ(WQCC_RngFinalize(), S_OK);  // a stop without a start changes nothing
  EXPECT_EQ(Persisted::calls, 0);
}

TEST_F(LayerTest, EveryGeneratorCodeStartsAndDraws) {
  const struct {
    int32_t code;
    const char* name;
  } codes[] = {{WQCC_RNG_HASH_SHA256, "HASH_SHA256"},
               {WQCC_RNG_HASH_SHA512, "HASH_SHA512"},
               {WQCC_RNG_HMAC_SHA256, "HMAC_SHA256"},
               {WQCC_RNG_HMAC_SHA512, "HMAC_SHA512"},
               {WQCC_RNG_CTR_AES256_DF, "CTR_AES256_DF"}};
  for (const auto& c : codes) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Start(c.code, WQCC_RNG_FLAG_SELFTEST | WQCC_RNG_FLAG_CONTINUOUS), S_OK);
    EXPECT_STREQ(WQCC_GeneratorGetName(wqcc::GetRngMainForTests()), c.name);
    const auto* head = static_cast<const wqcc::DrbgCommon*>(wqcc::GetRngMainForTests()->state);
    EXPECT_EQ(head->continuousTest, 1);  // flag 4
    Bytes a(300), b(300);
    EXPECT_EQ(WQCC_GenerateRandom(a.data(), 300), S_OK);
    EXPECT_EQ(WQCC_GenerateRandom(b.data(), 300), S_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(WQCC_GenerateRandom(a.data(), 65537), E_OUTOFMEMORY);
    EXPECT_EQ(WQCC_GenerateRandom(nullptr, 0), S_OK);
    EXPECT_EQ(WQCC_RngFinalize(), S_OK);
    EXPECT_EQ(WQCC_GenerateRandom(a.data(), 8), E_WQCC_NO_GENERATOR);
  }
  ASSERT_EQ(Start(WQCC_RNG_HASH_SHA256, 0), S_OK);
  const auto* head = static_cast<const wqcc::DrbgCommon*>(wqcc::GetRngMainForTests()->state);
  EXPECT_EQ(head->continuousTest, 0);
}

TEST_F(LayerTest, UnknownCodesLeaveTheLayerStopped) {
  for (int32_t code : {0, 7, -1}) {
    EXPECT_EQ(Start(code), E_INVALIDARG) << code;
    EXPECT_EQ(WQCC_RngGetOperations(), nullptr);
  }
  // The failed starts were not counted: one start and one stop suffice.
  ASSERT_EQ(Start(), S_OK);
  EXPECT_EQ(WQCC_RngFinalize(), S_OK);
  EXPECT_EQ(WQCC_RngGetOperations(), nullptr);
}

TEST_F(LayerTest, CountedStartsAndStops) {
  ASSERT_EQ(Start(WQCC_RNG_HASH_SHA512), S_OK);
  const WQCC_Generator* main = wqcc::GetRngMainForTests();
  EXPECT_EQ(Start(WQCC_RNG_CTR_AES256_DF), S_FALSE);  // arguments ignored
  EXPECT_EQ(wqcc::GetRngMainForTests(), main);
  EXPECT_EQ(WQCC_RngFinalize(), S_FALSE);
  uint8_t out[8];
  EXPECT_EQ(WQCC_GenerateRandom(out, 8), S_OK);
  EXPECT_EQ(WQCC_RngFinalize(), S_OK);
  EXPECT_EQ(WQCC_GenerateRandom(out, 8), E_WQCC_NO_GENERATOR);
}

TEST_F(LayerTest, AdditionalInputAndSeedLength) {
  const Bytes additional = cctest::Str("0123456789012345678901234567890123456789012345678901234567890");  // 61
  const struct {
    uint32_t given;
    uint32_t used;
  } lengths[] = {{0, 256}, {100, 128}, {127, 128}, {128, 128}, {200, 200}, {256, 256}, {300, 256}};
  for (const auto& l : lengths) {
    SCOPED_TRACE(l.given);
    Persisted::Reset();
    ASSERT_EQ(Start(WQCC_RNG_HASH_SHA256, 0, l.given, additional, Bytes(10, 1)), S_OK);
    EXPECT_EQ(wqcc::GetRngSeedLengthForTests(), l.used);
    uint8_t kept[WQCC_RNG_MAX_ADDITIONAL];
    ASSERT_EQ(wqcc::GetRngAdditionalForTests(kept), 48u);
    EXPECT_EQ(Bytes(kept, kept + 48), Bytes(additional.begin(), additional.begin() + 48));
    // The start's pool step persisted the renewed state, seed-length bytes.
    EXPECT_EQ(Persisted::calls, 1);
    EXPECT_EQ(Persisted::lengths.at(0), l.used);
    EXPECT_EQ(WQCC_RngFinalize(), S_OK);
  }
}

TEST_F(LayerTest, StateIsRenewedAndPersistedEveryTwentySteps) {
  const Bytes persisted(300, 0x42);  // more than 256 bytes: cut
  ASSERT_EQ(Start(WQCC_RNG_HMAC_SHA256, 0, 200, {}, persisted), S_OK);
  ASSERT_EQ(Persisted::calls, 1);
  const Bytes first = Persisted::last;
  ASSERT_EQ(first.size(), 200u);
  // The renewed state is the persisted one XOR the seed generator's output.
  EXPECT_NE(first, Bytes(persisted.begin(), persisted.begin() + 200));
  uint8_t state[WQCC_RNG_STATE_SIZE];
  wqcc::GetRngStateForTests(state);
  EXPECT_EQ(Bytes(state, state + 200), first);
  EXPECT_EQ(Bytes(state + 200, state + 256), Bytes(56, 0x42));  // beyond the seed length: untouched
  EXPECT_EQ(wqcc::GetRngPoolCounterForTests(), 0u);

  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(WQCC_RngPoolStep(), S_OK);
  }
  EXPECT_EQ(Persisted::calls, 1);
  EXPECT_EQ(wqcc::GetRngPoolCounterForTests(), 19u);
  uint8_t out[4];
  EXPECT_EQ(WQCC_GenerateRandom(out, 4), S_OK);  // runs the twentieth step
  EXPECT_EQ(Persisted::calls, 2);
  EXPECT_NE(Persisted::last, first);
  EXPECT_EQ(Persisted::lengths.at(1), 200u);
  EXPECT_EQ(WQCC_RngFinalize(), S_OK);
  EXPECT_EQ(Persisted::calls, 3);  // the last stop persists once more
}

TEST_F(LayerTest, ShortPersistedStateIsZeroPadded) {
  ASSERT_EQ(Start(WQCC_RNG_HASH_SHA256, 0, 128, {}, Bytes(10, 0xff)), S_OK);
  uint8_t state[WQCC_RNG_STATE_SIZE];
  wqcc::GetRngStateForTests(state);
  EXPECT_EQ(Bytes(state + 128, state + 256), Bytes(128, 0));
}

TEST_F(LayerTest, AddEntropyCountsTowardsEnough) {
  ASSERT_EQ(Start(), S_OK);
  const Bytes data(64, 0x33);
  uint32_t enough = 7;
  ASSERT_EQ(WQCC_AddEntropyEx(data.data(), 63, &enough), S_OK);
  EXPECT_EQ(enough, 0u);
  ASSERT_EQ(WQCC_AddEntropyEx(data.data(), 1, &enough), S_OK);
  EXPECT_EQ(enough, 1u);
  EXPECT_EQ(WQCC_AddEntropy(data.data(), 10), S_OK);
  EXPECT_EQ(WQCC_RngAddEntropy(nullptr, 3, &enough), E_INVALIDARG);
  // The total is never reset, not even by a new start.
  EXPECT_EQ(WQCC_RngFinalize(), S_OK);
  ASSERT_EQ(Start(), S_OK);
  ASSERT_EQ(WQCC_AddEntropyEx(data.data(), 0, &enough), S_OK);
  EXPECT_EQ(enough, 1u);
}

TEST_F(LayerTest, FailingSelfTestStopsTheStart) {
  static wqcc::SelfTestFault fault = {wqcc::SelfTestGroup::kGenerator, 0, 5, 0x01};
  for (uint32_t index : {0u, 3u, 9u}) {
    fault.index = index;
    wqcc::SetSelfTestFaultForTests(&fault);
    EXPECT_EQ(Start(), E_FAIL) << index;
    EXPECT_EQ(WQCC_RngGetOperations(), nullptr);
    uint8_t out[4];
    EXPECT_EQ(WQCC_GenerateRandom(out, 4), E_WQCC_NO_GENERATOR);
    EXPECT_EQ(Persisted::calls, 0);
  }
  // Vectors 0 and 1 are HASH_SHA256's, 3 is HASH_SHA512's, 9 CTR_AES256_DF's.
  EXPECT_STREQ(WQCC_SelfTestFirstFailure(), "CTR_AES256_DF");
  // Without flag 2 the tests do not run.
  EXPECT_EQ(Start(WQCC_RNG_HASH_SHA512, 0), S_OK);
  wqcc::SetSelfTestFaultForTests(nullptr);
}

TEST_F(LayerTest, NoStartWithoutTheRandomSource) {
  static std::atomic<int> reads{0};
  static std::atomic<int> failAt{0};
  wqcc::SetEntropySourceForTests([](uint32_t count, uint8_t* out) -> HRESULT {
    if (reads.fetch_add(1) == failAt.load()) {
      return E_READ_FAULT;
    }
    memset(out, 0x6b, count);
    return S_OK;
  });
  // The start reads the source three times: for the seed generator, the
  // main generator and the final reseed; each failure stops it.
  for (int at = 0; at < 3; ++at) {
    reads = 0;
    failAt = at;
    Persisted::Reset();
    EXPECT_EQ(Start(), E_READ_FAULT) << at;
    EXPECT_EQ(WQCC_RngGetOperations(), nullptr);
    EXPECT_EQ(wqcc::GetRngMainForTests(), nullptr);
  }
  reads = 0;
  failAt = 99;
  EXPECT_EQ(Start(), S_OK);
}

TEST_F(LayerTest, ExternalCodeWithoutAModuleRunsOnAnInterimGenerator) {
  ASSERT_EQ(WQCC_GetExternalGenerator(), nullptr);
  ASSERT_EQ(Start(WQCC_RNG_EXTERNAL), S_OK);
  EXPECT_EQ(wqcc::GetRngReadyForTests(), 0u);
  EXPECT_STREQ(WQCC_GeneratorGetName(wqcc::GetRngMainForTests()), "HASH_SHA512");
  uint8_t out[16];
  EXPECT_EQ(WQCC_GenerateRandom(out, 16), E_WQCC_NO_EXTERNAL_GENERATOR);
  EXPECT_EQ(WQCC_AddEntropy(out, 16), S_OK);
  EXPECT_EQ(WQCC_RngMixTime(out, 16), S_OK);
}

TEST_F(LayerTest, ManyThreads) {
  ASSERT_EQ(Start(WQCC_RNG_CTR_AES256_DF), S_OK);
  const uint64_t renewalsBefore = wqcc::GetRngRenewalsForTests();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      Bytes out(97);
      for (int i = 0; i < 200; ++i) {
        HRESULT hr = (i + t) % 5 == 0 ? WQCC_AddEntropy(out.data(), 16) : WQCC_GenerateRandom(out.data(), 97);
        failures += hr != S_OK ? 1 : 0;
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(wqcc::GetRngRenewalsForTests() - renewalsBefore, 1u + 6 * 160 / 20 - 1);
  EXPECT_GE(Persisted::calls, 1);
  EXPECT_EQ(Persisted::overlaps.load(), 0);
}

// Threads that renew the state at once: the store is written one call at a
// time, and what it holds at the end is the newest state, never one that a
// later renewal had already replaced.
TEST_F(LayerTest, PersistedStateIsNeverOlderThanOneSavedBefore) {
  ASSERT_EQ(Start(WQCC_RNG_HASH_SHA256, 0, 128), S_OK);
  Persisted::slow = true;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const uint64_t renewalsBefore = wqcc::GetRngRenewalsForTests();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 60; ++i) {
          WQCC_RngPoolStep();
        }
      });
    }
    for (auto& th : threads) {
      th.join();
    }
    const uint64_t renewals = wqcc::GetRngRenewalsForTests() - renewalsBefore;
    ASSERT_EQ(renewals, 8u * 60 / 20);
    uint8_t state[WQCC_RNG_STATE_SIZE];
    wqcc::GetRngStateForTests(state);
    EXPECT_EQ(Persisted::last, Bytes(state, state + 128));
    EXPECT_EQ(Persisted::overlaps.load(), 0);
  }
  Persisted::slow = false;
  EXPECT_EQ(WQCC_RngFinalize(), S_OK);
  EXPECT_EQ(Persisted::overlaps.load(), 0);
}

}  // namespace

}  // namespace rng_layer_test
