// The content key: its version from the IV, generation through the crypto
// access object under the policies, copies and comparison, handles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/wqenckey.h"
#include "access/wqaccalg.h"
#include "fake_crypto_access.h"
#include "policy_rows.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "testenv.h"

namespace content_key_test {

namespace {

using accesstest::FakeCryptoAccess;

// Exercises the content key object alone and when a crypto access object generates it. The plain
// tests set IV, algorithm and handles directly and read back what the key derives from them. The
// generation tests start the policy engine first, choose algorithm, key size and mode through
// overrides, and pass a fake service that records the id and length it was asked for and can be
// told to fail. Policy settings therefore have to be in place before Generate is called, and they
// are taken down again after each test.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

WQComPtr<iEncryptionKey> NewKey() {
  WQComPtr<iEncryptionKey> key;
  EXPECT_EQ(WQACC_CreateEncKey(key.Put()), S_OK);
  return key;
}

int32_t Version(iEncryptionKey* key) {
  uint32_t v = 0;
  // Folds every result other than S_OK into -1, so that an absent version can stand in a table
  // next to real ones.
  return key->GetVersion(&v) == S_OK ? static_cast<int32_t>(v) : -1;
}

TEST(ContentKey, VersionFollowsTheIv) {
  struct Case {
    std::vector<uint8_t> iv;
    int32_t version;  // -1: absent
  };
  // An IV made only of 0x5A bytes gives version 1, and so does an empty one. A single other byte,
  // such as the 0x5B at the end of the third case, leaves the version absent. The length plays no
  // part: the two-byte IV further down also gives 1.
  const Case cases[] = {
      {std::vector<uint8_t>(16, 0x5A), 1},
      {{}, 1},
      {{0x5A, 0x5A, 0x5B}, -1},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}, -1},
  };
  for (const Case& c : cases) {
    auto key = NewKey();
    WQBstr iv = WQBSTR_AllocBytes(c.iv.data(), static_cast<uint32_t>(c.iv.size()));
    ASSERT_EQ(key->SetIv(iv), S_OK);
    // The string is freed before the key is asked for its version and size, so the key must not
    // depend on the caller's copy.
    WQBSTR_Free(iv);
    EXPECT_EQ(Version(key.Get()), c.version) << c.iv.size();
    EXPECT_EQ(key->GetIvSize(), c.iv.size());
  }
  // Clearing the IV leaves the version as it was.
  auto key = NewKey();
  const uint8_t z[2] = {0x5A, 0x5A};
  ASSERT_EQ(key->SetIvBytes(z, 2), S_OK);
  ASSERT_EQ(Version(key.Get()), 1);
  ASSERT_EQ(key->SetIvBytes(nullptr, 0), S_OK);
  EXPECT_EQ(key->GetIvPtr(), nullptr);
  EXPECT_EQ(Version(key.Get()), 1);
  ASSERT_EQ(key->SetIv(nullptr), S_OK);
  EXPECT_EQ(Version(key.Get()), 1);
  uint32_t v = 7;
  // Removes the version explicitly. GetVersion then fails and also sets its output to 0, so the 7
  // from before does not remain.
  ASSERT_EQ(key->ClearVersion(), S_OK);
  EXPECT_EQ(key->GetVersion(&v), E_NOTFOUND);
  EXPECT_EQ(v, 0u);
  WQBstr copy = reinterpret_cast<WQBstr>(1);
  // A missing IV is no error: the call succeeds and overwrites the bogus pointer with null. Only a
  // missing output pointer is refused.
  EXPECT_EQ(key->GetIv(&copy), S_OK);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(key->GetIv(nullptr), E_POINTER);
}

TEST(ContentKey, AlgorithmSetsItsDerivedValues) {
  auto key = NewKey();
  // One call sets three further values: mechanism, key algorithm and key type. They are not set
  // separately, so a change of algorithm has to refresh all of them, as the next calls check.
  ASSERT_EQ(key->SetAlgorithm(104), S_OK);
  EXPECT_EQ(key->GetCoreMechanism(), 0x880003u);
  EXPECT_EQ(key->GetKeyAlgorithm(), 1u);
  EXPECT_EQ(key->GetCoreKeyType(), 0x20000003u);
  ASSERT_EQ(key->SetAlgorithm(109), S_OK);
  EXPECT_EQ(key->GetCoreMechanism(), 0x400003u);
  EXPECT_EQ(key->GetKeyAlgorithm(), 10u);
  EXPECT_EQ(key->GetCoreKeyType(), 0x28000003u);
  // Plain CBC has a mechanism but is no content-key mode.
  ASSERT_EQ(key->SetAlgorithm(101), S_OK);
  EXPECT_EQ(key->GetCoreMechanism(), 0x80003u);
  EXPECT_EQ(key->GetKeyAlgorithm(), 0u);
  EXPECT_EQ(key->GetCoreKeyType(), 0u);
  // Algorithm 0 clears the mechanism that 101 had left behind.
  ASSERT_EQ(key->SetAlgorithm(0), S_OK);
  EXPECT_EQ(key->GetCoreMechanism(), 0u);
}

TEST(ContentKey, HandlesArePushedTakenAndDetached) {
  auto key = NewKey();
  uint64_t mine = 7;
  // Moves the handle into the key and zeroes the caller's variable, so that only one side owns it
  // afterwards.
  key->TakeHandle(&mine);
  EXPECT_EQ(mine, 0u);
  EXPECT_EQ(key->HasHandle(), 1);
  // Push returns the handle it displaces and keeps it for Pop. Traced: 7 is current, pushing 9
  // returns 7, pushing 11 returns 9 and keeps 9, popping returns 11 and makes 9 current again.
  EXPECT_EQ(key->PushHandle(9), 7u);
  EXPECT_EQ(key->IsHandlePushed(), 1);
  EXPECT_EQ(key->PushHandle(11), 9u);  // one level only: 9 replaces 7
  EXPECT_EQ(key->PopHandle(), 11u);
  EXPECT_EQ(key->GetHandle(), 9u);
  EXPECT_EQ(key->IsHandlePushed(), 0);
  // With nothing pushed, Pop still returns the current handle and leaves the key without one.
  EXPECT_EQ(key->PopHandle(), 9u);
  EXPECT_EQ(key->GetHandle(), 0u);
  key->SetHandle(5);
  EXPECT_EQ(key->DetachHandle(), 5u);
  EXPECT_EQ(key->HasHandle(), 0);
  // The handle was detached just before, so there is nothing to release and no crypto object is
  // needed.
  key->ReleaseHandle(nullptr);
}

TEST(ContentKey, DuplicateEqualsWithoutHandle) {
  auto key = NewKey();
  // A null id makes the key take a new id of its own. The end of this test relies on that: the
  // same call on the copy makes the two keys unequal.
  ASSERT_EQ(key->SetId(nullptr), S_OK);
  ASSERT_EQ(key->SetAlgorithm(104), S_OK);
  ASSERT_EQ(key->SetKeySize(32), S_OK);
  const uint8_t iv[16] = {1, 2, 3};
  ASSERT_EQ(key->SetIvBytes(iv, 16), S_OK);
  // Has to follow the IV, because setting an IV derives the version again. The bytes 1, 2, 3 would
  // leave it absent.
  ASSERT_EQ(key->SetVersion(3), S_OK);
  key->SetHandle(0x99);
  WQComPtr<iEncryptionKey> copy;
  ASSERT_EQ(key->Duplicate(copy.Put()), S_OK);
  EXPECT_EQ(copy->Equals(key.Get()), 1);
  // The handle stays with the original, so the two keys never own the same one.
  EXPECT_EQ(copy->GetHandle(), 0u);
  EXPECT_EQ(copy->GetKeySize(), 32u);
  EXPECT_EQ(Version(copy.Get()), 3);
  // Size does not count; the IV and the id do.
  ASSERT_EQ(copy->SetKeySize(16), S_OK);
  EXPECT_EQ(copy->Equals(key.Get()), 1);
  const uint8_t other[16] = {1, 2, 4};
  ASSERT_EQ(copy->SetIvBytes(other, 16), S_OK);
  EXPECT_EQ(copy->Equals(key.Get()), 0);
  ASSERT_EQ(copy->SetIvBytes(iv, 16), S_OK);
  ASSERT_EQ(copy->SetId(nullptr), S_OK);
  EXPECT_EQ(copy->Equals(key.Get()), 0);
  EXPECT_EQ(key->Equals(nullptr), 0);
}

class ContentKeyGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The policy files lie in the test's temporary directory, which keeps the settings of the
    // machine out of the results.
    ASSERT_EQ(WQPOL_Init(Wide(dir_ / "machine.xml").c_str(), Wide(dir_ / "user.xml").c_str(), L"vyr_pro",
                         WQPOL_ProductDefinitions(), accesstest::SettableAlgorithmRows(), kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
              S_OK);
    ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
    ca_ = FakeCryptoAccess::Make();
  }
  void TearDown() override {
    ca_->Release();
    // Undoes SetUp backwards: the overrides end while the policy engine is still running, and the
    // engine stops last.
    WQPOL_EndOverrides();
    WQPOL_Term();
  }
  vyrtest::TempDir dir_;
  FakeCryptoAccess* ca_ = nullptr;
};

TEST_F(ContentKeyGeneration, DefaultsGiveAes256WithStealing) {
  WQPOL_SetOverrideInt(kWQPolicyEncryptionAlgorithm, 1);
  WQPOL_SetOverrideInt(kWQPolicyEncryptionKeySize, 256);
  WQPOL_SetOverrideInt(kWQPolicyEnableCTSModeForVyr, 1);
  auto key = NewKey();
  const uint8_t id[16] = {0xAB, 0xCD};
  ASSERT_EQ(key->SetId(id), S_OK);
  ASSERT_EQ(key->Generate(static_cast<IWQCA2*>(ca_), 1), S_OK);
  EXPECT_EQ(key->GetAlgorithm(), 104u);
  EXPECT_EQ(key->GetCoreMechanism(), 0x880003u);
  EXPECT_EQ(key->GetKeyAlgorithm(), 1u);
  EXPECT_EQ(key->GetCoreKeyType(), 0x20000003u);
  // The policy counts bits and the key counts bytes: 256 / 8 = 32.
  EXPECT_EQ(key->GetKeySize(), 32u);
  EXPECT_EQ(key->GetIvSize(), 16u);
  // The fake's handle has passed into the key, which is ready for use after Generate.
  EXPECT_EQ(key->GetHandle(), 0x42u);
  EXPECT_EQ(Version(key.Get()), -1);  // a random IV
  // An id set before is kept and given to the service.
  EXPECT_EQ(memcmp(key->GetIdPtr(), id, 16), 0);
  EXPECT_EQ(memcmp(ca_->generatedId, id, 16), 0);
}

TEST_F(ContentKeyGeneration, XtsDoublesTheKeyAndHasNoIv) {
  WQPOL_SetOverrideInt(kWQPolicyEncryptionAlgorithm, 1);
  WQPOL_SetOverrideInt(kWQPolicyEncryptionKeySize, 256);
  WQPOL_SetOverrideInt(kWQPolicyEnableCTSModeForVyr, 5);
  auto key = NewKey();
  ASSERT_EQ(key->Generate(static_cast<IWQCA2*>(ca_), 0), S_OK);
  EXPECT_EQ(key->GetAlgorithm(), 109u);
  EXPECT_EQ(key->GetKeyAlgorithm(), 10u);
  // 256 bits are 32 bytes, and XTS needs two keys of that size, so 64 bytes are requested from the
  // service and recorded in the key.
  EXPECT_EQ(key->GetKeySize(), 64u);
  EXPECT_EQ(ca_->generatedLength, 64u);
  EXPECT_EQ(key->GetIvPtr(), nullptr);
  EXPECT_EQ(Version(key.Get()), 1);
  // A zero id was replaced by a random one.
  const uint8_t zero[16] = {};
  EXPECT_NE(memcmp(key->GetIdPtr(), zero, 16), 0);
}

TEST_F(ContentKeyGeneration, WithValueAlwaysMakesANewIdAndHandsTheValueOut) {
  auto key = NewKey();
  const uint8_t id[16] = {0x11};
  ASSERT_EQ(key->SetId(id), S_OK);
  WQBstr value = nullptr;
  ASSERT_EQ(key->GenerateWithValue(static_cast<IWQCA2*>(ca_), 1, &value), S_OK);
  ASSERT_NE(value, nullptr);
  // No override is set in this test, so the length is compared with the key's own size and not
  // with a fixed number.
  EXPECT_EQ(WQBSTR_ByteLen(value), key->GetKeySize());
  // Unlike Generate, this call does not keep an id set before. The service must have received the
  // new one, as the next check shows.
  EXPECT_NE(memcmp(key->GetIdPtr(), id, 16), 0);
  EXPECT_EQ(memcmp(key->GetIdPtr(), ca_->generatedId, 16), 0);
  WQBSTR_Free(value);
}

TEST_F(ContentKeyGeneration, FailuresLeaveTheKeyAsItWas) {
  auto key = NewKey();
  // The service fails after the policies have been read. Algorithm and handle must still be unset,
  // so the key may take on the new values only once the service has succeeded.
  ca_->generateResult = E_WQ_CRYPTO_KEY_INVALID;
  EXPECT_EQ(key->Generate(static_cast<IWQCA2*>(ca_), 1), E_WQ_CRYPTO_KEY_INVALID);
  EXPECT_EQ(key->HasHandle(), 0);
  EXPECT_EQ(key->GetAlgorithm(), 0u);
  // The service works again, so the next error can only come from the algorithm chosen by policy.
  ca_->generateResult = S_OK;
  WQPOL_SetOverrideInt(kWQPolicyEncryptionAlgorithm, 2);
  EXPECT_EQ(key->Generate(static_cast<IWQCA2*>(ca_), 1), E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(key->Generate(nullptr, 1), E_INVALIDARG);
}

}  // namespace

}  // namespace content_key_test
