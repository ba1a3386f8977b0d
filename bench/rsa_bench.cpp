// RSA speed against OpenSSL's libcrypto in one run: the raw private and
// public operations of a 2048-bit key in three interleaved rounds (ours,
// then OpenSSL's, three times; the ratio of each round, then min / median),
// and key generation of 2048 and 4096 bits (median of 20). Ratio = OpenSSL's
// time divided by ours: above 1 means we are faster. Times are CPU times of
// the measuring thread, so another program on a shared core does not count.
//
// VYR_MONT_PATH=portable|mulx|ifma lowers our Montgomery engine (the default
// is the best this CPU has); OPENSSL_ia32cap masks OpenSSL's, e.g.
//   VYR_MONT_PATH=mulx OPENSSL_ia32cap=:~0x200000 rsa_bench
// measures both without AVX-512 IFMA (bit 21 of CPUID leaf 7 EBX).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../cryptocore/bignum/montgomery_kernels.h"
#include "cryptocore/rsa.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One 2048-bit key shared by both sides: made by OpenSSL, imported by us
// from its PKCS#1 blob.
struct SharedKey {
  EVP_PKEY* pkey = nullptr;
  WQCC_RsaKey* priv = nullptr;
  WQCC_RsaKey* pub = nullptr;
  Bytes block;  // an input below the modulus

  SharedKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    EVP_PKEY_generate(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
    unsigned char* der = nullptr;
    int length = i2d_PrivateKey(pkey, &der);
    Bytes blob(der, der + length);
    OPENSSL_free(der);
    WQCC_RsaImportFormat privFormat{WQCC_RSA_IMPORT_PRIVATE};
    WQCC_RsaImportFormat pubFormat{WQCC_RSA_IMPORT_PUBLIC_OF_PRIVATE};
    void* k = nullptr;
    if (WQCC_RsaImport(nullptr, &privFormat, blob.data(), uint32_t(blob.size()), &k) != WQCC_OK) abort();
    priv = static_cast<WQCC_RsaKey*>(k);
    if (WQCC_RsaImport(nullptr, &pubFormat, blob.data(), uint32_t(blob.size()), &k) != WQCC_OK) abort();
    pub = static_cast<WQCC_RsaKey*>(k);
    block.assign(256, 0);
    RAND_bytes(block.data(), 256);
    block[0] &= 0x7F;
  }
};

SharedKey& Key() {
  static SharedKey key;
  return key;
}

void Ours_Rsa2048Private(benchmark::State& state) {
  SharedKey& k = Key();
  Bytes out(256);
  for (auto _ : state) {
    if (WQCC_RsaPrivateOp(k.priv, k.block.data(), out.data()) != WQCC_OK) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data());
  }
}

void OpenSsl_Rsa2048Private(benchmark::State& state) {
  SharedKey& k = Key();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  Bytes out(256);
  for (auto _ : state) {
    size_t length = out.size();
    if (EVP_PKEY_decrypt(ctx, out.data(), &length, k.block.data(), k.block.size()) != 1) {
      state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_PKEY_CTX_free(ctx);
}

void Ours_Rsa2048Public(benchmark::State& state) {
  SharedKey& k = Key();
  Bytes out(256);
  for (auto _ : state) {
    if (WQCC_RsaPublicOp(k.pub, k.block.data(), out.data()) != WQCC_OK) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data());
  }
}

void OpenSsl_Rsa2048Public(benchmark::State& state) {
  SharedKey& k = Key();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  Bytes out(256);
  for (auto _ : state) {
    size_t length = out.size();
    if (EVP_PKEY_encrypt(ctx, out.data(), &length, k.block.data(), k.block.size()) != 1) {
      state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_PKEY_CTX_free(ctx);
}

WQCC_Status RandomBytes(void*, uint8_t* out, uint32_t length) {
  return RAND_bytes(out, int(length)) == 1 ? WQCC_OK : WQCC_DATA;
}

void Ours_KeyGeneration(benchmark::State& state) {
  const uint32_t bits = uint32_t(state.range(0));
  WQCC_RsaGenParams params{bits, reinterpret_cast<const uint8_t*>("\x01\x00\x01"), 3};
  for (auto _ : state) {
    void* pub = nullptr;
    void* priv = nullptr;
    if (WQCC_RsaGenerate(nullptr, RandomBytes, nullptr, &params, &pub, &priv) != WQCC_OK) {
      state.SkipWithError("failed");
    }
    WQCC_RsaKeyFree(pub);
    WQCC_RsaKeyFree(priv);
  }
}

void OpenSsl_KeyGeneration(benchmark::State& state) {
  const int bits = int(state.range(0));
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_generate(ctx, &pkey) != 1) state.SkipWithError("failed");
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
  }
}

constexpr int kRounds = 3;

void RegisterRounds() {
  for (int round = 1; round <= kRounds; ++round) {
    const std::string tail = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("Ours_Rsa2048Private" + tail).c_str(), Ours_Rsa2048Private);
    benchmark::RegisterBenchmark(("OpenSsl_Rsa2048Private" + tail).c_str(), OpenSsl_Rsa2048Private);
    benchmark::RegisterBenchmark(("Ours_Rsa2048Public" + tail).c_str(), Ours_Rsa2048Public);
    benchmark::RegisterBenchmark(("OpenSsl_Rsa2048Public" + tail).c_str(), OpenSsl_Rsa2048Public);
  }
}

// Key generation time varies with the primes found: one key per repetition,
// 20 repetitions, the median counts.
BENCHMARK(Ours_KeyGeneration)->Arg(2048)->Arg(4096)->Iterations(1)->Repetitions(20)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSsl_KeyGeneration)->Arg(2048)->Arg(4096)->Iterations(1)->Repetitions(20)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's CPU time per iteration (the median for repeated
// ones); rounds of one operation are kept apart.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      bool repeated = run.repetitions > 1;
      if (repeated && !(run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
        continue;
      }
      std::string name = run.run_name.function_name;
      std::string args = run.run_name.args;
      const size_t at = name.find("/round:");
      if (at != std::string::npos) {
        args = name.substr(at + 1);
        name = name.substr(0, at);
      }
      times_[name][args.empty() ? name : args] = run.GetAdjustedCPUTime();
    }
  }
  void PrintRatios() const {
    std::printf("\n%-22s %-10s %12s %12s %8s\n", "operation", "run", "ours", "OpenSSL", "ratio");
    for (const auto& [name, ours] : times_) {
      if (name.rfind("Ours_", 0) != 0) continue;
      std::string rest = name.substr(5);
      auto peer = times_.find("OpenSsl_" + rest);
      if (peer == times_.end()) continue;
      std::vector<double> ratios;
      for (const auto& [run, time] : ours) {
        auto other = peer->second.find(run);
        if (other == peer->second.end()) continue;
        ratios.push_back(other->second / time);
        std::printf("%-22s %-10s %12.3f %12.3f %8.2f\n", rest.c_str(), run.c_str(), time, other->second,
                    ratios.back());
      }
      if (ratios.size() > 1) {
        std::sort(ratios.begin(), ratios.end());
        std::printf("%-22s min %.2f / median %.2f\n", rest.c_str(), ratios.front(), ratios[ratios.size() / 2]);
      }
    }
    std::printf("(CPU time per operation in each benchmark's unit; ratio = OpenSSL time / our time)\n");
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* path = std::getenv("VYR_MONT_PATH");
  if (path != nullptr) {
    wqbn::MontPath chosen;
    if (!wqbn::MontPathFromName(path, &chosen) || !wqbn::SetMontPathForTesting(chosen)) {
      std::fprintf(stderr, "VYR_MONT_PATH=%s: not a path this CPU has (portable, mulx, ifma)\n", path);
      return 2;
    }
  }
  static const char* const kPathNames[] = {"portable", "mulx", "ifma"};
  const char* cap = std::getenv("OPENSSL_ia32cap");
  std::printf("our Montgomery path: %s; OPENSSL_ia32cap: %s\n",
              kPathNames[static_cast<int>(wqbn::CurrentMontPath())], cap != nullptr ? cap : "(unset)");
  RegisterRounds();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
