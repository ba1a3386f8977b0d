// The password-failure lock-out with a clock of the test's own and two
// policies chosen by index, over registry files in a private folder. The
// stored failure times are record-protected, so the cases run inside the
// sandbox with a record key.
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "ca_test_util.h"
#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcalockout.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqtlv.h"

namespace lockout_test {

namespace {

using catest::Bytes;

constexpr uint32_t kSwitch = 14;   // a boolean policy of the table
constexpr uint32_t kSettings = 2;  // a string policy of the table
constexpr int64_t kMinute = 60LL * 10000000LL;
constexpr int64_t kStart = 133000000000000000LL;

std::atomic<int64_t> g_now{kStart};
WQFileTime Clock() { return static_cast<WQFileTime>(g_now.load()); }
void At(double minutes) { g_now.store(kStart + static_cast<int64_t>(minutes * kMinute)); }

class Lockout : public ::testing::Test {
 protected:
  void SetUp() override {
    WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher());
    At(0);
    WQCA_SetLockoutClock(Clock);
    WQCA_SetLockoutPolicies(kSwitch, kSettings);
  }
  void TearDown() override {
    WQCA_SetLockoutClock(nullptr);
    WQCA_SetLockoutPolicies(0, 0);
  }
  void Configure(const wchar_t* settings, uint32_t on = 1) {
    WQPOL_RemoveOverride(kSwitch);
    WQPOL_RemoveOverride(kSettings);
    ASSERT_EQ(WQPOL_SetOverrideBool(kSwitch, on), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideString(kSettings, settings), S_OK);
  }
  static Bytes StoredTimes() {
    WQRegKey key;
    WQREG_KeyInit(&key);
    EXPECT_EQ(WQREG_OpenKey(&key, WQREG_HKEY_MACHINE_PRODUCT, L"(Common)", KEY_READ), S_OK);
    uint32_t type = 0, size = 0;
    uint8_t* data = nullptr;
    EXPECT_EQ(WQREG_QueryValue(&key, L"CheckUserName", &type, &data, &size), S_OK);
    WQREG_KeyRelease(&key);
    Bytes out(data, data + size);
    free(data);
    return out;
  }
  static void Store(const std::vector<int64_t>& times, uint32_t extraBytes = 0) {
    Bytes value(16 + 8 * times.size() + extraBytes);
    memcpy(value.data() + 16, times.data(), 8 * times.size());
    ASSERT_EQ(WQPROT_EncryptInPlace(value.data(), 16, value.data() + 16, static_cast<uint32_t>(value.size() - 16)),
              S_OK);
    WQRegKey key;
    WQREG_KeyInit(&key);
    ASSERT_EQ(WQREG_OpenKey(&key, WQREG_HKEY_MACHINE_PRODUCT, L"(Common)", KEY_READ_WRITE), S_OK);
    ASSERT_EQ(WQREG_SetBinary(&key, L"CheckUserName", value.data(), static_cast<uint32_t>(value.size())), S_OK);
    ASSERT_EQ(WQREG_SetQword(&key, L"CheckUser", static_cast<uint64_t>(g_now.load())), S_OK);
    WQREG_KeyRelease(&key);
  }

  catest::PolicyScope policies_;
  catest::RegistryScope registry_;
};

// Without the policies (index 0, as in this product) nothing ever locks and
// nothing is written. Needs no record key.
TEST_F(Lockout, WithoutPoliciesNothingLocksOrIsStored) {
  WQCA_SetLockoutPolicies(0, 0);
  CWQPasswordFailureTracker tracker;
  for (int i = 0; i < 50; ++i) {
    At(i * 0.01);
    EXPECT_EQ(tracker.RecordFailure(1, nullptr), S_OK);
    EXPECT_EQ(tracker.IsLockedOut(), S_OK);
  }
  EXPECT_EQ(tracker.Period(), 0);
  EXPECT_NE(access(registry_.MachineFile().c_str(), F_OK), 0);
}

TEST(LockoutStore, RunsInsideTheSandbox) {
  if (catest::InSandbox()) {
    GTEST_SKIP() << "runs outside the sandbox only";
  }
  catest::RunInSandbox("LockoutInSandbox.*", "8899aabbccddeeff0011223344556677");
}

class LockoutInSandbox : public Lockout {
 protected:
  void SetUp() override {
    if (!catest::InSandbox()) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    Lockout::SetUp();
    Configure(L"MaxFailure=3;Period=10;MinLock=5;");
    CWQPasswordFailureTracker preparer;
    ASSERT_EQ(preparer.PrepareStore(), S_OK);
  }
};

TEST_F(LockoutInSandbox, TooManyFailuresWithinThePeriodLock) {
  CWQPasswordFailureTracker tracker;
  struct Step {
    double minute;
    bool fail;
    HRESULT expected;
  } steps[] = {
      {0, true, S_OK},  {1, true, S_OK},  {2, true, S_OK},  // three: still open
      {3, true, E_WQCA_PASSWORD_LOCKED_OUT},                // the fourth within ten minutes
      {9, false, E_WQCA_PASSWORD_LOCKED_OUT},               // four failures still within the period
      {10.5, false, S_OK},  // the oldest left the period; the last is more than five minutes old
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.minute);
    At(s.minute);
    if (s.fail) {
      EXPECT_EQ(tracker.RecordFailure(1, nullptr), S_OK);
      At(s.minute + 0.01);  // the check comes a moment after the failure
    }
    EXPECT_EQ(tracker.IsLockedOut(), s.expected);
  }
  // The stored list is enciphered: 16 bytes of IV, then the times.
  const Bytes stored = StoredTimes();
  EXPECT_EQ(stored.size(), 16u + 4 * 8);
  int64_t first = 0;
  memcpy(&first, stored.data() + 16, 8);
  EXPECT_NE(first, kStart);
}

TEST_F(LockoutInSandbox, TheMinimumLockOutlastsTheFailures) {
  Configure(L"MaxFailure=1;Period=2;MinLock=30;");
  CWQPasswordFailureTracker tracker;
  At(0);
  tracker.RecordFailure(2, nullptr);
  At(1);
  tracker.RecordFailure(2, nullptr);
  EXPECT_EQ(tracker.IsLockedOut(), E_WQCA_PASSWORD_LOCKED_OUT);
  At(20);  // both failures are out of the period, the lock holds
  EXPECT_EQ(tracker.IsLockedOut(), E_WQCA_PASSWORD_LOCKED_OUT);
  At(31.5);
  EXPECT_EQ(tracker.IsLockedOut(), S_OK);
  Configure(L"MaxFailure=1;Period=2;MinLock=30;", 0);  // switched off: inactive
  EXPECT_EQ(tracker.IsLockedOut(), S_OK);
  EXPECT_EQ(tracker.Period(), 0);
}

TEST_F(LockoutInSandbox, FailuresOfAnotherProcessCount) {
  CWQPasswordFailureTracker first;
  CWQPasswordFailureTracker second;  // shares only the registry file
  for (int i = 0; i < 3; ++i) {
    At(i);
    first.RecordFailure(1, nullptr);
  }
  EXPECT_EQ(first.IsLockedOut(), S_OK);
  At(4);
  EXPECT_EQ(second.RecordFailure(1, nullptr), S_OK);  // completes the limit
  At(4.01);
  EXPECT_EQ(first.IsLockedOut(), E_WQCA_PASSWORD_LOCKED_OUT);
  EXPECT_EQ(first.Count(), 4u);
}

TEST_F(LockoutInSandbox, StoredValuesAreCheckedAndMended) {
  CWQPasswordFailureTracker tracker;
  At(5);
  // Times in the future and at or below zero are dropped.
  Store({-4, kStart + 1 * kMinute, kStart + 2 * kMinute, kStart + 90 * kMinute});
  EXPECT_EQ(tracker.IsLockedOut(), S_OK);
  EXPECT_EQ(tracker.Count(), 2u);
  // A value whose length is no multiple of 8 is refused and replaced by the
  // next stored failure.
  CWQPasswordFailureTracker other;
  Store({kStart}, 4);
  EXPECT_EQ(other.IsLockedOut(), S_OK);
  EXPECT_EQ(other.Count(), 0u);
  At(6);
  EXPECT_EQ(other.RecordFailure(1, nullptr), S_OK);
  EXPECT_EQ(StoredTimes().size(), 16u + 8);
  // Times out of order are refused as a whole.
  CWQPasswordFailureTracker third;
  Store({kStart + 2 * kMinute, kStart + kMinute});
  EXPECT_EQ(third.IsLockedOut(), S_OK);
  EXPECT_EQ(third.Count(), 0u);
}

TEST_F(LockoutInSandbox, MaxFailureIsCappedAndDefaultsApply) {
  Configure(L"MaxFailure=5000;");
  CWQPasswordFailureTracker tracker;
  EXPECT_EQ(tracker.IsLockedOut(), S_OK);
  EXPECT_EQ(tracker.MaxFailures(), 1000u);
  EXPECT_EQ(tracker.Period(), 1440 * kMinute);
}

}  // namespace

}  // namespace lockout_test
