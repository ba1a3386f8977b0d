// Digest, unit-checksum and PBKDF2 throughput of the crypto core beside
// OpenSSL's libcrypto on the same buffers, in interleaved rounds with the
// ratio ours / OpenSSL of each. Run the release build:
// build/<dir>/bench/hash_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../cryptocore/hash/hash_internal.h"  // the portable-path switch
#include "cryptocore/hash.h"
#include "cryptocore/kdf.h"
#include "cryptocore/wqcc.h"
#include "rounds.h"

namespace {

struct Algorithm {
  const char* name;
  uint32_t id;
  const char* opensslName;
  double goal;  // lowest acceptable ratio ours / OpenSSL
};

const Algorithm kDigests[] = {
    {"SHA256", WQCC_ALG_SHA256, "SHA256", 0.9},
    {"SHA1", WQCC_ALG_SHA1, "SHA1", 0.9},
    {"SHA512", WQCC_ALG_SHA512, "SHA512", 0.8},
    {"MD5", WQCC_ALG_MD5, "MD5", 0.8},
};

const Algorithm kPbkdf2[] = {
    {"PBKDF2-HMAC-SHA256", WQCC_ALG_SHA256, "SHA256", 1.0},
    {"PBKDF2-HMAC-SHA1", WQCC_ALG_SHA1, "SHA1", 0.0},
    {"PBKDF2-HMAC-SHA512", WQCC_ALG_SHA512, "SHA512", 0.0},
};

constexpr size_t kSizes[] = {16 * 1024, 1024 * 1024};
constexpr uint32_t kIterations = 10000;
// Container entries are checksummed in 512-byte units, each hashed behind
// its 8-byte number and 16-byte entry id.
constexpr uint32_t kUnit = 512;
constexpr uint32_t kUnitHead = 24;

const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(1024 * 1024);
    std::mt19937_64 rng(1);
    for (auto& b : d) {
      b = static_cast<uint8_t>(rng());
    }
    return d;
  }();
  return data;
}

void OursDigest(benchmark::State& state, uint32_t id, size_t n, bool portable) {
  wqcc::ForcePortableHashes(portable);
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(id);
  uint8_t out[64];
  for (auto _ : state) {
    h->digest(Buffer().data(), static_cast<uint32_t>(n), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  wqcc::ForcePortableHashes(false);
}

void OpenSslDigest(benchmark::State& state, const char* name, size_t n) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t out[64];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, Buffer().data(), n);
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

// The unit heads of the 1 MiB buffer: unit number (little-endian) and id.
std::vector<uint8_t> UnitHeads() {
  const size_t units = Buffer().size() / kUnit;
  std::vector<uint8_t> heads(units * kUnitHead, 0x5A);
  for (size_t u = 0; u < units; ++u) {
    for (int b = 0; b < 8; ++b) {
      heads[u * kUnitHead + b] = static_cast<uint8_t>(u >> (8 * b));
    }
  }
  return heads;
}

// Bytes are the units' data bytes.
void OursUnits(benchmark::State& state, uint32_t id) {
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(id);
  const std::vector<uint8_t> heads = UnitHeads();
  const uint32_t units = static_cast<uint32_t>(Buffer().size() / kUnit);
  std::vector<const uint8_t*> headPtr(units), bodyPtr(units);
  for (uint32_t u = 0; u < units; ++u) {
    headPtr[u] = heads.data() + u * kUnitHead;
    bodyPtr[u] = Buffer().data() + u * kUnit;
  }
  std::vector<uint8_t> out(units * h->digestSize());
  for (auto _ : state) {
    WQCC_DigestMessages(h, headPtr.data(), kUnitHead, bodyPtr.data(), kUnit, units, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Buffer().size()));
}

void OpenSslUnits(benchmark::State& state, const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::vector<uint8_t> heads = UnitHeads();
  const size_t units = Buffer().size() / kUnit;
  uint8_t out[64];
  unsigned int len = 0;
  for (auto _ : state) {
    for (size_t u = 0; u < units; ++u) {
      EVP_DigestInit_ex2(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, heads.data() + u * kUnitHead, kUnitHead);
      EVP_DigestUpdate(ctx, Buffer().data() + u * kUnit, kUnit);
      EVP_DigestFinal_ex(ctx, out, &len);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Buffer().size()));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

const uint8_t kPassword[] = "correct horse battery staple";
const uint8_t kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Items are PBKDF2 iterations.
void OursPbkdf2(benchmark::State& state, uint32_t id) {
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(id);
  uint8_t out[32];
  for (auto _ : state) {
    WQCC_Pbkdf2(nullptr, h, kSalt, sizeof(kSalt), kIterations, kPassword, sizeof(kPassword) - 1, sizeof(out),
                out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kIterations));
}

void OpenSslPbkdf2(benchmark::State& state, const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  uint8_t out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(kPassword), sizeof(kPassword) - 1, kSalt, sizeof(kSalt),
                      kIterations, md, sizeof(out), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kIterations));
  EVP_MD_free(md);
}

std::vector<rounds::Pair> Pairs() {
  std::vector<rounds::Pair> pairs;
  for (const auto& a : kDigests) {
    for (size_t size : kSizes) {
      pairs.push_back({std::string(a.name) + " " + std::to_string(size / 1024) + " KiB",
                       [a, size](benchmark::State& s) { OursDigest(s, a.id, size, false); },
                       [a, size](benchmark::State& s) { OpenSslDigest(s, a.opensslName, size); }, a.goal});
    }
  }
  for (const auto& a : kDigests) {
    if (a.id == WQCC_ALG_SHA1 || a.id == WQCC_ALG_SHA256) {
      pairs.push_back({std::string(a.name) + " 512-byte units", [a](benchmark::State& s) { OursUnits(s, a.id); },
                       [a](benchmark::State& s) { OpenSslUnits(s, a.opensslName); }, a.goal});
    }
  }
  for (const auto& a : kPbkdf2) {
    pairs.push_back({a.name, [a](benchmark::State& s) { OursPbkdf2(s, a.id); },
                     [a](benchmark::State& s) { OpenSslPbkdf2(s, a.opensslName); }, a.goal});
  }
  // For information: the portable code, which CPUs without the SHA
  // extensions run.
  if (wqcc::CpuHasShaNi()) {
    for (const auto& a : kDigests) {
      if (a.id == WQCC_ALG_SHA1 || a.id == WQCC_ALG_SHA256) {
        pairs.push_back({std::string("portable ") + a.name + " 1024 KiB",
                         [a](benchmark::State& s) { OursDigest(s, a.id, kSizes[1], true); },
                         [a](benchmark::State& s) { OpenSslDigest(s, a.opensslName, kSizes[1]); }});
      }
    }
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::vector<rounds::Pair> pairs = Pairs();
  constexpr int kRounds = 3;
  rounds::Register(pairs, kRounds, [](benchmark::internal::Benchmark* b) { b->MinTime(0.3); });
  rounds::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  rounds::PrintRatios(reporter, pairs, kRounds);
  printf("\nSHA-1/SHA-256 on %s, SHA-512 on %s.\n", wqcc::CpuHasShaNi() ? "the SHA extensions" : "portable code",
         wqcc::CpuHasAvx512VlBmi2() ? "AVX-512VL"
         : wqcc::CpuHasAvx2Bmi2()   ? "AVX2"
                                    : "portable code");
  benchmark::Shutdown();
  return 0;
}
