// The crypto access bridge over a real crypto access object.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca_test_util.h"
#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcabridge.h"

namespace bridge_test {

namespace {

using catest::Bstr;

// The fixture pairs a bridge that has no parent yet with a separate inner object, and both start
// out uninitialized. A test first calls StartInner, then hands the inner object over with
// SetParent, and from then on compares what the bridge answers with what the inner object would.
// Without a parent the bridge's key and random calls report E_UNEXPECTED. The fixture keeps its
// own reference to the inner object, so it can still be used directly after the bridge has let go
// of it.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WQCA_CreateCryptoAccessBridge(&bridge_), S_OK);
    ASSERT_EQ(WQCA_CreateCryptoAccess(&inner_), S_OK);
  }
  void TearDown() override {
    // The bridge goes first, so it is released while the inner object it may still forward to is
    // running.
    bridge_->Release();
    inner_->Uninitialize();
    inner_->Release();
  }
  void StartInner() {
    IWQCA2* inner2 = nullptr;
    ASSERT_EQ(inner_->QueryInterface(IID_IWQCA2, reinterpret_cast<void**>(&inner2)), S_OK);
    ASSERT_EQ(inner2->Initialize(WQCA_INIT_SOFTWARE), S_OK);
    inner2->Release();
  }
  IWQCA* bridge_ = nullptr;
  IWQCA* inner_ = nullptr;
};

TEST_F(BridgeTest, EmptyBridge) {
  WQCAKeyInfo* keys = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(bridge_->EnumKeys(&keys, &count), E_UNEXPECTED);
  EXPECT_EQ(bridge_->Initialize(), S_OK);
  EXPECT_EQ(bridge_->Uninitialize(), S_OK);
  EXPECT_EQ(dynamic_cast<IWQCA2*>(bridge_)->CheckKeyLength(1, 256, nullptr, nullptr), E_UNEXPECTED);
  void* other = nullptr;
  // QueryInterface offers less than the C++ class implements: the dynamic_cast above reaches
  // IWQCA2, but asking for it by IID is refused and leaves the out pointer null.
  EXPECT_EQ(bridge_->QueryInterface(IID_IWQCA2, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(bridge_->QueryInterface(IID_IWQCA, nullptr), E_INVALIDARG);
  IWQCA* same = nullptr;
  ASSERT_EQ(bridge_->QueryInterface(IID_IWQCA, reinterpret_cast<void**>(&same)), S_OK);
  EXPECT_EQ(same, bridge_);
  same->Release();
}

TEST_F(BridgeTest, ForwardsToTheInnerObjectUntilItIsDropped) {
  StartInner();
  ASSERT_EQ(bridge_->SetParent(inner_), S_OK);
  Bstr random;
  ASSERT_EQ(bridge_->GenerateRandom(24, random.put()), S_OK);
  EXPECT_EQ(random.bytes().size(), 24u);
  // A success code of the inner object arrives as S_OK: an object without
  // its single-sign-on object answers S_FALSE.
  IWQCA* idle = nullptr;
  ASSERT_EQ(WQCA_CreateCryptoAccess(&idle), S_OK);
  IWQCASP* sso = nullptr;
  EXPECT_EQ(idle->QuerySsoInterface(&sso), S_FALSE);
  ASSERT_EQ(bridge_->SetParent(idle), S_OK);
  EXPECT_EQ(bridge_->QuerySsoInterface(&sso), S_OK);
  // The next step replaces the parent, so no call is forwarded to idle after this release.
  idle->Release();
  // The other interfaces go to the inner object's own.
  ASSERT_EQ(bridge_->SetParent(inner_), S_OK);
  uint32_t usable = 0;
  uint32_t ivLength = 0;
  EXPECT_EQ(dynamic_cast<IWQCA2*>(bridge_)->CheckKeyLength(1, 256, &usable, &ivLength), S_OK);
  EXPECT_EQ(usable, 256u);
  uint64_t key = 0;
  ASSERT_EQ(bridge_->GenerateSecretKey(1, 32, &key), S_OK);
  const uint8_t id[16] = {1, 2, 3};
  uint8_t back[16] = {};
  ASSERT_EQ(dynamic_cast<IWQCA4*>(bridge_)->SetKeyId(key, id), S_OK);
  ASSERT_EQ(dynamic_cast<IWQCA4*>(bridge_)->GetKeyId(key, back), S_OK);
  // back started as zeros, so the 3 can only have come through SetKeyId and GetKeyId.
  EXPECT_EQ(back[2], 3);

  // Uninitialize drops the inner object but leaves it running for others.
  ASSERT_EQ(bridge_->Uninitialize(), S_OK);
  EXPECT_EQ(bridge_->GenerateRandom(8, random.put()), E_UNEXPECTED);
  EXPECT_EQ(inner_->GenerateRandom(8, random.put()), S_OK);
}

// Four threads each make and release 50 keys through one bridge. Each thread counts in its own
// vector element, so the counters need no lock, and the vector has its full size before the first
// thread starts.
TEST_F(BridgeTest, ThreadsShareTheInnerObject) {
  StartInner();
  ASSERT_EQ(bridge_->SetParent(inner_), S_OK);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < 50; ++i) {
        uint64_t key = 0;
        // ReleaseKey runs only when a key was made, so one failed round counts once.
        if (bridge_->GenerateSecretKey(1, 32, &key) != S_OK || bridge_->ReleaseKey(key) != S_OK) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace

}  // namespace bridge_test
