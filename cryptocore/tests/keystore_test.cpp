// The core's counted start and stop and its key store: handles, ids,
// import, duplicate, destroy, the length check, and that key bytes are
// wiped when the last reference goes.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "provider_test_util.h"
#include "selftest/selftest_internal.h"

namespace keystore_test {

namespace {

using cctest::Bytes;
using cctest::Pattern;
using cctest::ProviderTest;
using cctest::WatchingAllocator;

// The return value tells the caller where it stands: S_OK for the first start and the last stop,
// S_FALSE for those nested in between. Asking for self-tests on a nested start does not change
// that answer.
TEST(CoreStartTest, StartsAndStopsAreCounted) {
  ASSERT_EQ(WQCC_Initialize(0), S_OK);
  EXPECT_EQ(WQCC_Initialize(WQCC_INIT_SELFTESTS), S_FALSE);
  // Starts at 99 so that the 0 expected below must have been written by the call.
  uint32_t count = 99;
  EXPECT_EQ(WQCC_GetObjectCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(WQCC_Finalize(), S_FALSE);  // one start remains
  EXPECT_EQ(WQCC_GetObjectCount(&count), S_OK);
  EXPECT_EQ(WQCC_Finalize(), S_OK);
  EXPECT_EQ(WQCC_Finalize(), E_NOT_INITIALIZED);
  // The count stayed at 0: the next start is a first start again.
  EXPECT_EQ(WQCC_Initialize(0), S_OK);
  EXPECT_EQ(WQCC_Finalize(), S_OK);
}

// The pointers and the key length are valid, so the stopped core is the only thing left to object
// to besides the made-up handle 1234, and the stopped core is reported first. The test needs a
// start count of 0, so tests before it must have balanced their starts and stops.
TEST(CoreStartTest, HandleOperationsNeedARunningCore) {
  uint32_t value = 0;
  uint8_t id[16] = {1};
  WQCC_KeyHandle h = 0;
  const Bytes key = Pattern(16, 1);
  EXPECT_EQ(WQCC_GetObjectCount(&value), E_NOT_INITIALIZED);
  EXPECT_EQ(WQCC_GetKeyType(1234, &value), E_NOT_INITIALIZED);
  EXPECT_EQ(WQCC_DestroyKey(1234), E_NOT_INITIALIZED);
  EXPECT_EQ(WQCC_FindKeyById(id, &h), E_NOT_INITIALIZED);
  EXPECT_EQ(WQCC_SetKeyId(1234, id), E_NOT_INITIALIZED);
  EXPECT_EQ(WQCC_ImportSecretKey(WQCC_KEYTYPE_AES, key.data(), 16, &h), E_NOT_INITIALIZED);
}

TEST(CoreStartTest, FailingSelfTestUndoesTheStart) {
  const wqcc::SelfTestFault fault{wqcc::SelfTestGroup::kDigest, 0, 0, 0x01};
  wqcc::SetSelfTestFaultForTests(&fault);
  const HRESULT hr = WQCC_Initialize(WQCC_INIT_SELFTESTS);
  // The fault is removed right after the start, before the local it points to goes away and before
  // the later start that has to pass.
  wqcc::SetSelfTestFaultForTests(nullptr);
  EXPECT_LT(hr, 0);
  uint32_t count = 0;
  EXPECT_EQ(WQCC_GetObjectCount(&count), E_NOT_INITIALIZED);
  // A failed start is not counted, so a caller must not pair it with a stop.
  EXPECT_EQ(WQCC_Finalize(), E_NOT_INITIALIZED);
  // A later start tries again.
  EXPECT_EQ(WQCC_Initialize(WQCC_INIT_SELFTESTS), S_OK);
  EXPECT_EQ(WQCC_Finalize(), S_OK);
}

TEST(CoreStartTest, LastStopWipesAndFreesEveryKey) {
  // Set up before the core starts, so that the key's memory comes from the watching allocator and
  // can be followed until it is freed.
  cctest::UseWatchingAllocator watching;
  ASSERT_EQ(WQCC_Initialize(0), S_OK);
  const Bytes key = Pattern(32, 9);
  WQCC_KeyHandle h = 0;
  ASSERT_EQ(WQCC_ImportSecretKey(WQCC_KEYTYPE_AES, key.data(), 32, &h), S_OK);
  // The reference is taken only to learn where the key bytes lie. It is released before the stop,
  // so that the store's own hold is the last one.
  WQCC_KeyRef ref = nullptr;
  ASSERT_EQ(WQCC_KeyRefGet(h, &ref), S_OK);
  WatchingAllocator::WatchBlock(ref->value, ref->length);
  // The address is copied because ref may not be read once it has been released. Afterwards it
  // serves only to look up the watched block.
  const void* value = ref->value;
  WQCC_KeyRefRelease(ref);
  EXPECT_EQ(WQCC_Finalize(), S_OK);
  EXPECT_TRUE(WatchingAllocator::Get(value).freed);
  EXPECT_TRUE(WatchingAllocator::Get(value).zeroWhenFreed);
  // Covers the other allocations too: nothing made since the start is still held.
  EXPECT_EQ(WatchingAllocator::live, 0);
}

class KeyStoreTest : public ProviderTest {};

TEST_F(KeyStoreTest, ImportChecksTypeAndLength) {
  struct Case {
    uint32_t type;
    uint32_t length;
    HRESULT expected;
  };
  // The refusals differ in kind. An AES key of 20 bytes fails in the algorithm with E_FAIL, while
  // a double key of 33 bytes is stopped by the length rule. Password and RSA private types are not
  // accepted through this call at all, whatever the length.
  const Case cases[] = {
      {WQCC_KEYTYPE_AES, 32, S_OK},
      {WQCC_KEYTYPE_AES, 20, E_FAIL},  // the algorithm refuses it
      {WQCC_KEYTYPE_AES_DOUBLE, 64, S_OK},
      {WQCC_KEYTYPE_AES_DOUBLE, 33, E_WQ_CRYPTO_KEYLEN_INVALID},
      {WQCC_KEYTYPE_DES, 24, S_OK},
      {WQCC_KEYTYPE_HMAC, 7, S_OK},
      {WQCC_KEYTYPE_PWD, 4, E_WQ_CRYPTO_MECH_INVALID},
      {WQCC_KEYTYPE_RSA_PRIV, 16, E_WQ_CRYPTO_MECH_INVALID},
      {0x2000000Cu, 16, E_WQ_CRYPTO_MECH_INVALID},  // reserved algorithm
      {WQCC_KEYTYPE_AES, 0, E_INVALIDARG},
  };
  // 64 bytes cover the longest row, the double AES key.
  const Bytes bytes = Pattern(64, 3);
  for (const Case& c : cases) {
    WQCC_KeyHandle h = 0;
    EXPECT_EQ(t.ImportSecretKey(c.type, bytes.data(), c.length, &h), c.expected)
        << std::hex << c.type << " " << std::dec << c.length;
    // The handle is set exactly when the import succeeds; after a refusal it is still 0.
    EXPECT_EQ(h != 0, c.expected == S_OK);
  }
  WQCC_KeyHandle h = 0;
  EXPECT_EQ(t.ImportSecretKey(WQCC_KEYTYPE_AES, nullptr, 16, &h), E_INVALIDARG);
  EXPECT_EQ(t.ImportSecretKey(WQCC_KEYTYPE_AES, bytes.data(), 16, nullptr), E_INVALIDARG);
  // Only the four S_OK rows left a key behind.
  EXPECT_EQ(Count(), 4u);
}

TEST_F(KeyStoreTest, CheckKeyLength) {
  struct Case {
    uint32_t type;
    uint32_t length;
    HRESULT expected;
  };
  // This check answers with the length error where the import of an AES key gives E_FAIL. A double
  // key must split into two valid AES halves: 48 gives 24 and 24, while 40 is even but gives 20.
  // Password lengths are in bytes of two-byte units, so 2 passes and 3 does not; the type is
  // accepted here although it cannot be imported as a secret key.
  const Case cases[] = {
      {WQCC_KEYTYPE_AES_DOUBLE, 48, S_OK},  // two AES-192 halves
      {WQCC_KEYTYPE_AES_DOUBLE, 33, E_WQ_CRYPTO_KEYLEN_INVALID},
      {WQCC_KEYTYPE_AES_DOUBLE, 40, E_WQ_CRYPTO_KEYLEN_INVALID},  // halves of 20
      {WQCC_KEYTYPE_PWD, 2, S_OK},
      {WQCC_KEYTYPE_PWD, 3, E_WQ_CRYPTO_KEYLEN_INVALID},
      {WQCC_KEYTYPE_PWD, 0, E_WQ_CRYPTO_KEYLEN_INVALID},
      {0x2000000Cu, 16, E_WQ_CRYPTO_MECH_INVALID},
      {WQCC_KEYTYPE_AES, 24, S_OK},
      {WQCC_KEYTYPE_AES, 17, E_WQ_CRYPTO_KEYLEN_INVALID},
      {WQCC_KEYTYPE_RC2, 128, S_OK},
      {WQCC_KEYTYPE_RC2, 129, E_WQ_CRYPTO_KEYLEN_INVALID},
      {WQCC_KEYTYPE_HMAC, 1000, S_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.CheckKeyLength(c.type, c.length), c.expected) << std::hex << c.type << " " << std::dec << c.length;
  }
}

TEST_F(KeyStoreTest, QueriesOfLengthTypeAndCount) {
  const WQCC_KeyHandle aes = Import(WQCC_KEYTYPE_AES, Pattern(24, 1));
  const WQCC_KeyHandle pwd = Password(u"hello");
  uint32_t value = 0;
  EXPECT_EQ(t.GetKeyLength(aes, &value), S_OK);
  EXPECT_EQ(value, 24u);
  EXPECT_EQ(t.GetKeyLength(pwd, &value), S_OK);
  EXPECT_EQ(value, 12u);  // five units and the terminator
  EXPECT_EQ(t.GetKeyType(pwd, &value), S_OK);
  EXPECT_EQ(value, WQCC_KEYTYPE_PWD);
  EXPECT_EQ(t.GetKeyType(aes, &value), S_OK);
  EXPECT_EQ(value, WQCC_KEYTYPE_AES);
  EXPECT_EQ(t.GetKeyType(aes, nullptr), E_INVALIDARG);
  EXPECT_EQ(t.GetKeyLength(aes, nullptr), E_INVALIDARG);
  EXPECT_EQ(t.GetObjectCount(nullptr), E_INVALIDARG);
  EXPECT_EQ(t.GetKeyType(0, &value), E_WQ_CRYPTO_KEY_INVALID);
  // Flipping the lowest bit gives a near miss that must belong to neither key. The test thus
  // relies on the two imports not getting handles that differ in that bit alone.
  EXPECT_EQ(t.GetKeyType(aes ^ 1, &value), E_WQ_CRYPTO_KEY_INVALID);
  EXPECT_EQ(Count(), 2u);
  EXPECT_EQ(t.DestroyKey(aes), S_OK);
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(t.GetKeyType(aes, &value), E_WQ_CRYPTO_KEY_INVALID);
  // Destroying twice is reported as an unknown key and does no further harm to the count.
  EXPECT_EQ(t.DestroyKey(aes), E_WQ_CRYPTO_KEY_INVALID);
  EXPECT_EQ(t.DestroyKey(0), E_WQ_CRYPTO_KEY_INVALID);
}

TEST_F(KeyStoreTest, DuplicateHasItsOwnHandleAndNoId) {
  const Bytes bytes = Pattern(32, 5);
  const WQCC_KeyHandle h = Import(WQCC_KEYTYPE_AES, bytes);
  const uint8_t id[16] = {0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xBB};
  ASSERT_EQ(t.SetKeyId(h, id), S_OK);
  WQCC_KeyHandle copy = 0;
  ASSERT_EQ(t.DuplicateKey(h, &copy), S_OK);
  EXPECT_NE(copy, h);
  uint8_t got[16];
  ASSERT_EQ(t.GetKeyId(copy, got), S_OK);
  // Sixteen zero bytes are what a key without an id reports, so the id set on the original was not
  // carried over.
  EXPECT_EQ(Bytes(got, got + 16), Bytes(16, 0));
  EXPECT_EQ(Value(copy), bytes);
  // The copy outlives the original.
  ASSERT_EQ(t.DestroyKey(h), S_OK);
  EXPECT_EQ(Value(copy), bytes);
  // A password key can be duplicated even though the secret key import refuses its type, and the
  // copy keeps that type.
  const WQCC_KeyHandle pwd = Password(u"pw");
  WQCC_KeyHandle pwdCopy = 0;
  ASSERT_EQ(t.DuplicateKey(pwd, &pwdCopy), S_OK);
  uint32_t type = 0;
  EXPECT_EQ(t.GetKeyType(pwdCopy, &type), S_OK);
  EXPECT_EQ(type, WQCC_KEYTYPE_PWD);
  // h was destroyed above, so it can no longer serve as a source.
  EXPECT_EQ(t.DuplicateKey(h, &copy), E_WQ_CRYPTO_KEY_INVALID);
  EXPECT_EQ(t.DuplicateKey(pwd, nullptr), E_INVALIDARG);
}

TEST_F(KeyStoreTest, IdsFindTheOldestKey) {
  const uint8_t id[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  const WQCC_KeyHandle older = Import(WQCC_KEYTYPE_AES, Pattern(16, 1));
  // Never gets an id, so a search has to pass over it to reach the newer key.
  const WQCC_KeyHandle middle = Import(WQCC_KEYTYPE_AES, Pattern(16, 2));
  const WQCC_KeyHandle newer = Import(WQCC_KEYTYPE_AES, Pattern(16, 3));
  // Begins with a non-zero byte, so the all-zero id expected below has to come from the call.
  uint8_t got[16] = {1};
  ASSERT_EQ(t.GetKeyId(older, got), S_OK);
  EXPECT_EQ(Bytes(got, got + 16), Bytes(16, 0));
  WQCC_KeyHandle found = 0;
  EXPECT_EQ(t.FindKeyById(id, &found), E_NOTFOUND);
  // The newer key gets the id first. That the older one is found shows that the age of the key
  // decides, not the order in which ids were set, and that two keys may share an id.
  ASSERT_EQ(t.SetKeyId(newer, id), S_OK);
  ASSERT_EQ(t.SetKeyId(older, id), S_OK);
  ASSERT_EQ(t.FindKeyById(id, &found), S_OK);
  EXPECT_EQ(found, older);
  // With the older key gone, the same id leads to the next key that carries it.
  ASSERT_EQ(t.DestroyKey(older), S_OK);
  ASSERT_EQ(t.FindKeyById(id, &found), S_OK);
  EXPECT_EQ(found, newer);
  ASSERT_EQ(t.GetKeyId(newer, got), S_OK);
  EXPECT_EQ(Bytes(got, got + 16), Bytes(id, id + 16));
  (void)middle;
  EXPECT_EQ(t.SetKeyId(older, id), E_WQ_CRYPTO_KEY_INVALID);
  EXPECT_EQ(t.SetKeyId(newer, nullptr), E_INVALIDARG);
  EXPECT_EQ(t.FindKeyById(nullptr, &found), E_INVALIDARG);
  EXPECT_EQ(t.FindKeyById(id, nullptr), E_INVALIDARG);
  EXPECT_EQ(t.GetKeyId(newer, nullptr), E_INVALIDARG);
}

TEST_F(KeyStoreTest, ExportSecretKey) {
  const Bytes bytes = Pattern(24, 4);
  const WQCC_KeyHandle h = Import(WQCC_KEYTYPE_AES, bytes);
  Bytes out(24);
  uint32_t type = 0;
  uint32_t length = 0;
  EXPECT_EQ(WQCC_ExportSecretKey(h, out.data(), 23, &type, &length), E_TOO_SMALL);
  EXPECT_EQ(length, 24u);
  // Cleared so that the 24 checked next cannot be left over from the previous call.
  length = 0;
  // A null buffer counts as too small even with a claimed capacity of 100, so it can be used to
  // ask for the length.
  EXPECT_EQ(WQCC_ExportSecretKey(h, nullptr, 100, &type, &length), E_TOO_SMALL);
  EXPECT_EQ(length, 24u);
  ASSERT_EQ(WQCC_ExportSecretKey(h, out.data(), 24, &type, &length), S_OK);
  EXPECT_EQ(out, bytes);
  EXPECT_EQ(type, WQCC_KEYTYPE_AES);
  EXPECT_EQ(WQCC_ExportSecretKey(h, out.data(), 24, nullptr, &length), E_INVALIDARG);
  // Password keys are refused by type; the buffer of 24 bytes would have been large enough for
  // this one.
  const WQCC_KeyHandle pwd = Password(u"x");
  EXPECT_EQ(WQCC_ExportSecretKey(pwd, out.data(), 24, &type, &length), E_WQ_CRYPTO_KEYTYPE_INVALID);
}

TEST_F(KeyStoreTest, HandlesAreDistinctAndNeverZero) {
  std::set<WQCC_KeyHandle> seen;
  const Bytes bytes = Pattern(16, 1);
  for (int i = 0; i < 500; ++i) {
    WQCC_KeyHandle h = 0;
    ASSERT_EQ(t.ImportSecretKey(WQCC_KEYTYPE_HMAC, bytes.data(), 16, &h), S_OK);
    EXPECT_NE(h, 0u);
    // insert reports false in second when the handle is already in the set. No key is destroyed
    // during the loop, so all 500 handles are in use at once.
    EXPECT_TRUE(seen.insert(h).second);
  }
  EXPECT_EQ(Count(), 500u);
}

// A key destroyed while another thread holds it: its handle is unknown at
// once, its bytes stay intact for the holder and are wiped when the holder
// lets go.
TEST_F(KeyStoreTest, DestroyWhileHeldElsewhere) {
  cctest::UseWatchingAllocator watching;
  const Bytes bytes = Pattern(32, 11);
  const WQCC_KeyHandle h = Import(WQCC_KEYTYPE_AES, bytes);
  WQCC_KeyRef ref = nullptr;
  ASSERT_EQ(WQCC_KeyRefGet(h, &ref), S_OK);
  WatchingAllocator::WatchBlock(ref->value, ref->length);
  const void* value = ref->value;

  // Stage 1 says that the holder thread is running, stage 2 that the key has been destroyed. The
  // holder waits for 2 before it reads the bytes, so its check really happens after the destroy.
  std::atomic<int> stage{0};
  bool intactAfterDestroy = false;
  std::thread holder([&] {
    stage.store(1);
    while (stage.load() != 2) {
      std::this_thread::yield();
    }
    intactAfterDestroy = Bytes(ref->value, ref->value + ref->length) == bytes;
    WQCC_KeyRefRelease(ref);
  });
  while (stage.load() != 1) {
    std::this_thread::yield();
  }
  ASSERT_EQ(t.DestroyKey(h), S_OK);
  uint32_t type = 0;
  EXPECT_EQ(t.GetKeyType(h, &type), E_WQ_CRYPTO_KEY_INVALID);
  EXPECT_EQ(Count(), 0u);
  // The holder cannot release its reference before stage 2 is set, so this check does not race
  // with the free.
  EXPECT_FALSE(WatchingAllocator::Get(value).freed);
  stage.store(2);
  // The join has to come before the checks below: it makes the holder's plain bool visible here
  // and ensures that the release is over.
  holder.join();
  EXPECT_TRUE(intactAfterDestroy);
  EXPECT_TRUE(WatchingAllocator::Get(value).freed);
  EXPECT_TRUE(WatchingAllocator::Get(value).zeroWhenFreed);
}

// Every allocation of an import failing in turn: the import answers with a
// failure, nothing is linked and nothing leaks.
TEST_F(KeyStoreTest, OutOfMemoryLeavesNothingBehind) {
  cctest::UseWatchingAllocator watching;
  const Bytes bytes = Pattern(32, 2);
  int failures = 0;
  // failAfter rises by one each round, so the failure moves on to the next allocation until the
  // import gets through and the loop ends.
  for (int failAfter = 0; failAfter < 10; ++failAfter) {
    WatchingAllocator::Reset();
    WatchingAllocator::failAfter = failAfter;
    WQCC_KeyHandle h = 0;
    const HRESULT hr = t.ImportSecretKey(WQCC_KEYTYPE_AES, bytes.data(), 32, &h);
    // Switched off at once, so that the later calls in this round are not made to fail as well.
    WatchingAllocator::failAfter = -1;
    if (hr == S_OK) {
      // The round that succeeds also has to give everything back once its key is destroyed.
      ASSERT_EQ(t.DestroyKey(h), S_OK);
      EXPECT_EQ(WatchingAllocator::live, 0);
      break;
    }
    ++failures;
    EXPECT_TRUE(hr == E_OUTOFMEMORY || hr == E_FAIL) << std::hex << hr;
    EXPECT_EQ(WatchingAllocator::live, 0) << failAfter;
    EXPECT_EQ(Count(), 0u);
  }
  // Guards against a hollow pass: if the import succeeded in the first round, no failure would
  // have been tested.
  EXPECT_GE(failures, 3);  // value, record and key schedule
}

}  // namespace

}  // namespace keystore_test
