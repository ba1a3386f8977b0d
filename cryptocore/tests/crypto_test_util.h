// Helpers shared by the crypto core's tests: hex, the two hash paths as a
// test parameter, allocator contexts that count, fail or check wiping,
// OpenSSL oracles.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cryptocore/hash.h"
#include "cryptocore/wqcc.h"
#include "hash/hash_internal.h"
#include "wycheproof.h"

namespace cctest {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const std::string& hex) {
  Bytes b;
  EXPECT_TRUE(vyrtest::HexToBytes(hex, &b)) << hex;
  return b;
}
inline std::string ToHex(const Bytes& b) { return vyrtest::BytesToHex(b); }
inline std::string ToHex(const uint8_t* p, size_t n) { return vyrtest::BytesToHex(p, n); }
inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A pointer that is null for an empty vector, as callers pass "nothing".
inline const uint8_t* PtrOrNull(const Bytes& b) { return b.empty() ? nullptr : b.data(); }

inline Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) {
    x = static_cast<uint8_t>(rng());
  }
  return b;
}

// Runs a test once on the hardware SHA path (where the CPU has it) and
// once on the portable path.
enum class HashPath { kAccelerated, kPortable };

inline std::string PathName(const testing::TestParamInfo<HashPath>& info) {
  return info.param == HashPath::kPortable ? "Portable" : "Accelerated";
}

class HashPathTest : public testing::TestWithParam<HashPath> {
 protected:
  void SetUp() override { wqcc::ForcePortableHashes(GetParam() == HashPath::kPortable); }
  void TearDown() override { wqcc::ForcePortableHashes(false); }
};

#define CCTEST_BOTH_PATHS(Suite)                                                                          \
  INSTANTIATE_TEST_SUITE_P(Paths, Suite,                                                                  \
                           testing::Values(cctest::HashPath::kAccelerated, cctest::HashPath::kPortable), \
                           cctest::PathName)

// Allocator context that counts its blocks, and can be told to fail after
// a number of successful allocations.
struct CountingAllocator {
  static inline int live = 0;
  static inline int allocations = 0;
  static inline int failAfter = -1;  // -1: never fail
  static void* Alloc(size_t n) {
    if (failAfter >= 0 && allocations >= failAfter) {
      return nullptr;
    }
    ++allocations;
    ++live;
    return malloc(n);
  }
  static void Free(void* p) {
    if (p != nullptr) {
      --live;
    }
    free(p);
  }
  static void Reset(int fail = -1) {
    live = 0;
    allocations = 0;
    failAfter = fail;
  }
  static const WQCC_Allocator* Get() {
    static const WQCC_Allocator a = {Alloc, Free};
    return &a;
  }
};

// Allocator context that checks every block is wiped before it goes back,
// and can be told to fail after a number of successful allocations. New
// blocks are filled with 0xCC, so a block nobody wrote counts as unwiped too.
struct WipeCheckingAllocator {
  static inline std::map<void*, size_t> blocks;
  static inline int failAfter = -1;
  static inline int allocations = 0;
  static inline int dirtyFrees = 0;
  static void* Alloc(size_t n) {
    if (failAfter >= 0 && allocations >= failAfter) {
      return nullptr;
    }
    ++allocations;
    void* p = malloc(n);
    memset(p, 0xcc, n);
    blocks[p] = n;
    return p;
  }
  static void Free(void* p) {
    if (p == nullptr) {
      return;
    }
    auto it = blocks.find(p);
    ASSERT_NE(it, blocks.end());
    // A block still holding a secret has a long run of non-zero bytes; the
    // plain fields other objects keep (lengths, pointers) have none.
    const auto* b = static_cast<const uint8_t*>(p);
    size_t run = 0;
    for (size_t i = 0; i < it->second && run < 16; ++i) {
      run = b[i] != 0 ? run + 1 : 0;
    }
    dirtyFrees += run >= 16 ? 1 : 0;
    blocks.erase(it);
    free(p);
  }
  static void Reset(int fail) {
    blocks.clear();
    failAfter = fail;
    allocations = 0;
    dirtyFrees = 0;
  }
  static const WQCC_Allocator* Get() {
    static const WQCC_Allocator a = {Alloc, Free};
    return &a;
  }
};

struct HashCase {
  uint32_t id;
  const char* name;
  const EVP_MD* (*md)();
  uint32_t block;
  uint32_t digest;
};

inline const std::vector<HashCase>& AllHashes() {
  static const std::vector<HashCase> cases = {
      {WQCC_ALG_MD5, "MD5", EVP_md5, 64, 16},
      {WQCC_ALG_SHA1, "SHA1", EVP_sha1, 64, 20},
      {WQCC_ALG_SHA256, "SHA256", EVP_sha256, 64, 32},
      {WQCC_ALG_SHA512, "SHA512", EVP_sha512, 128, 64},
  };
  return cases;
}

inline Bytes OpenSslDigest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
  out.resize(n);
  return out;
}

inline Bytes OurDigest(uint32_t id, const Bytes& data) {
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(id);
  Bytes out(h->digestSize());
  EXPECT_EQ(h->digest(PtrOrNull(data), static_cast<uint32_t>(data.size()), out.data()), WQCC_OK);
  return out;
}

}  // namespace cctest
