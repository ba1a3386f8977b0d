// Helpers of the tests that reach the crypto core through its provider
// table: a fixture that fills and starts the provider, an allocator that
// watches what the API layer frees, and small key helpers.
#pragma once

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_internal.h"
#include "crypto_test_util.h"
#include "cryptoaccess/wqcaprovider.h"

namespace cctest {

// Fills a table and starts the provider for each test; the release at the
// end of the test stops the core, which frees every key left.
class ProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WQCC_InitProviderTable(&t), S_OK);
    ASSERT_EQ(WQCA_StartProvider(&t), S_OK);
  }
  void TearDown() override { t.ReleaseProvider(); }

  WQCC_KeyHandle Import(uint32_t type, const Bytes& bytes) {
    WQCC_KeyHandle h = 0;
    EXPECT_EQ(t.ImportSecretKey(type, bytes.data(), static_cast<uint32_t>(bytes.size()), &h), S_OK);
    return h;
  }
  WQCC_KeyHandle Password(const std::u16string& text) {
    WQCC_KeyHandle h = 0;
    EXPECT_EQ(t.CreatePasswordKey(reinterpret_cast<const uint16_t*>(text.data()),
                                  static_cast<uint32_t>(text.size()), &h),
              S_OK);
    return h;
  }
  // The value of a secret key (through the core's own export).
  static Bytes Value(WQCC_KeyHandle h) {
    Bytes out(4096);
    uint32_t type = 0;
    uint32_t length = 0;
    EXPECT_EQ(WQCC_ExportSecretKey(h, out.data(), static_cast<uint32_t>(out.size()), &type, &length), S_OK);
    out.resize(length);
    return out;
  }
  uint32_t Count() {
    uint32_t n = 0;
    EXPECT_EQ(t.GetObjectCount(&n), S_OK);
    return n;
  }

  WQCryptoProviderTable t{};
};

// An allocator for the API layer that records, for blocks it was told to
// watch, whether they were all zero when freed, and counts live blocks.
// It can be told to fail after a number of allocations.
struct WatchingAllocator {
  struct Watch {
    const void* block;
    size_t length;
    bool freed;
    bool zeroWhenFreed;
  };
  static inline std::mutex lock;
  static inline std::vector<Watch> watches;
  static inline int live = 0;
  static inline int allocations = 0;
  static inline int failAfter = -1;

  static void* Alloc(size_t n) {
    std::lock_guard<std::mutex> g(lock);
    if (failAfter >= 0 && allocations >= failAfter) {
      return nullptr;
    }
    ++allocations;
    ++live;
    return malloc(n);
  }
  static void Free(void* p) {
    if (p == nullptr) {
      return;
    }
    {
      std::lock_guard<std::mutex> g(lock);
      --live;
      for (Watch& w : watches) {
        if (w.block == p && !w.freed) {
          const auto* b = static_cast<const uint8_t*>(p);
          bool zero = true;
          for (size_t i = 0; i < w.length; ++i) {
            zero = zero && b[i] == 0;
          }
          w.freed = true;
          w.zeroWhenFreed = zero;
        }
      }
    }
    free(p);
  }
  static void WatchBlock(const void* block, size_t length) {
    std::lock_guard<std::mutex> g(lock);
    watches.push_back({block, length, false, false});
  }
  static Watch Get(const void* block) {
    std::lock_guard<std::mutex> g(lock);
    for (const Watch& w : watches) {
      if (w.block == block) {
        return w;
      }
    }
    return {block, 0, false, false};
  }
  static void Reset() {
    std::lock_guard<std::mutex> g(lock);
    watches.clear();
    live = 0;
    allocations = 0;
    failAfter = -1;
  }
  static const WQCC_Allocator* Get() {
    static const WQCC_Allocator a = {Alloc, Free};
    return &a;
  }
};

// Installs the watching allocator for the life of the object.
class UseWatchingAllocator {
 public:
  UseWatchingAllocator() {
    WatchingAllocator::Reset();
    wqapi::SetAllocatorForTesting(WatchingAllocator::Get());
  }
  ~UseWatchingAllocator() { wqapi::SetAllocatorForTesting(nullptr); }
};

inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>(seed + 7 * i + 1);
  }
  return b;
}

}  // namespace cctest
