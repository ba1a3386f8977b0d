// Digest and PBKDF2 throughput of the crypto core beside OpenSSL's
// libcrypto on the same buffers, with the ratio ours / OpenSSL printed at
// the end. Run the release build: build/<dir>/bench/hash_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../cryptocore/hash/hash_internal.h"  // the portable-path switch
#include "cryptocore/hash.h"
#include "cryptocore/kdf.h"
#include "cryptocore/wqcc.h"

namespace {

struct Algorithm {
  const char* name;
  uint32_t id;
  const char* opensslName;
  double target;  // lowest acceptable ratio ours / OpenSSL
};

const Algorithm kDigests[] = {
    {"SHA256", WQCC_ALG_SHA256, "SHA256", 0.9},
    {"SHA1", WQCC_ALG_SHA1, "SHA1", 0.9},
    {"SHA512", WQCC_ALG_SHA512, "SHA512", 0.8},
    {"MD5", WQCC_ALG_MD5, "MD5", 0.8},
};

const Algorithm kPbkdf2[] = {
    {"PBKDF2-HMAC-SHA256", WQCC_ALG_SHA256, "SHA256", 0.8},
    {"PBKDF2-HMAC-SHA1", WQCC_ALG_SHA1, "SHA1", 0.0},
    {"PBKDF2-HMAC-SHA512", WQCC_ALG_SHA512, "SHA512", 0.0},
};

constexpr size_t kSizes[] = {16 * 1024, 1024 * 1024};
constexpr uint32_t kIterations = 10000;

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

void OursDigest(benchmark::State& state, uint32_t id, bool portable) {
  wqcc::ForcePortableHashes(portable);
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(id);
  const size_t n = static_cast<size_t>(state.range(0));
  uint8_t out[64];
  for (auto _ : state) {
    h->digest(Buffer().data(), static_cast<uint32_t>(n), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  wqcc::ForcePortableHashes(false);
}

void OpenSslDigest(benchmark::State& state, const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const size_t n = static_cast<size_t>(state.range(0));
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

// Keeps each benchmark's best rate over its repetitions (the least
// disturbed by other load on the machine), then prints the comparison.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) {
        continue;
      }
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) {
        it = run.counters.find("items_per_second");
      }
      if (it != run.counters.end()) {
        const auto& n = run.run_name;
        double& best = rates_[n.function_name + (n.args.empty() ? "" : "/" + n.args)];
        best = std::max(best, it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    printf("\nBest rate of each benchmark over its repetitions; ratio = ours / OpenSSL.\n");
    printf("%-22s %10s %14s %14s %8s %8s\n", "algorithm", "size", "ours", "OpenSSL", "ratio", "target");
    for (const auto& a : kDigests) {
      for (size_t size : kSizes) {
        Row(a, "Digest", size, "MB/s", 1e-6);
      }
    }
    for (const auto& a : kPbkdf2) {
      Row(a, "Pbkdf2", 0, "k it/s", 1e-3);
    }
    printf("\nSHA-1/SHA-256 on %s, SHA-512 on %s.\n",
           wqcc::CpuHasShaNi() ? "the SHA extensions" : "portable code",
           wqcc::CpuHasAvx512VlBmi2() ? "AVX-512VL"
           : wqcc::CpuHasAvx2Bmi2()   ? "AVX2"
                                      : "portable code");
    if (wqcc::CpuHasShaNi()) {
      printf("The portable SHA-1 and SHA-256 code, for information:\n");
      for (const char* name : {"SHA256", "SHA1"}) {
        for (size_t size : kSizes) {
          std::string suffix = std::string("/") + name + "/" + std::to_string(size);
          double p = Rate("Portable/Digest" + suffix), o = Rate("OpenSSL/Digest" + suffix);
          printf("%-22s %10zu %9.0f MB/s %9.0f MB/s %8.2f\n", name, size, p * 1e-6, o * 1e-6,
                 o > 0 ? p / o : 0.0);
        }
      }
    }
  }

 private:
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0.0 : it->second;
  }

  void Row(const Algorithm& a, const char* kind, size_t size, const char* unit, double scale) const {
    std::string suffix = std::string("/") + a.name + (size ? "/" + std::to_string(size) : "");
    double ours = Rate(std::string("Ours/") + kind + suffix);
    double theirs = Rate(std::string("OpenSSL/") + kind + suffix);
    if (ours == 0 || theirs == 0) {
      return;  // filtered out
    }
    double ratio = ours / theirs;
    char target[32] = "";
    if (a.target > 0) {
      snprintf(target, sizeof(target), "%.2f %s", a.target, ratio >= a.target ? "ok" : "LOW");
    }
    printf("%-22s %10s %9.0f %-4s %9.0f %-4s %8.2f %s\n", a.name, size ? std::to_string(size).c_str() : "-",
           ours * scale, unit, theirs * scale, unit, ratio, target);
  }

  std::map<std::string, double> rates_;
};

void Register() {
  for (const auto& a : kDigests) {
    for (size_t size : kSizes) {
      const int64_t s = static_cast<int64_t>(size);
      benchmark::RegisterBenchmark((std::string("Ours/Digest/") + a.name).c_str(), OursDigest, a.id, false)
          ->Arg(s);
      benchmark::RegisterBenchmark((std::string("OpenSSL/Digest/") + a.name).c_str(), OpenSslDigest,
                                   a.opensslName)
          ->Arg(s);
      if (a.id == WQCC_ALG_SHA1 || a.id == WQCC_ALG_SHA256) {
        benchmark::RegisterBenchmark((std::string("Portable/Digest/") + a.name).c_str(), OursDigest, a.id,
                                     true)
            ->Arg(s);
      }
    }
  }
  for (const auto& a : kPbkdf2) {
    benchmark::RegisterBenchmark((std::string("Ours/Pbkdf2/") + a.name).c_str(), OursPbkdf2, a.id);
    benchmark::RegisterBenchmark((std::string("OpenSSL/Pbkdf2/") + a.name).c_str(), OpenSslPbkdf2,
                                 a.opensslName);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  // Five repetitions unless asked otherwise.
  std::vector<char*> args(argv, argv + argc);
  bool repetitions = false;
  for (int i = 1; i < argc; ++i) {
    repetitions = repetitions || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  }
  static char defaultRepetitions[] = "--benchmark_repetitions=5";
  if (!repetitions) {
    args.push_back(defaultRepetitions);
  }
  args.push_back(nullptr);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
