// RSA-2048 key generation of an access file through the crypto access
// object's GenerateRsaKeyPair (seed, generation, PKCS#1 encoding and the
// encryption of the private key) beside OpenSSL's EVP key generation, the
// path of `openssl genpkey -algorithm RSA`. One key per repetition, 20
// repetitions, medians compared (ratio = OpenSSL time / our time).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <string>

#include "cryptoaccess/wqca.h"
#include "foundation/wqstring.h"

namespace {

constexpr uint32_t kAes = 1;
constexpr uint32_t kAesCbcPad = 102;

void Ours_GenerateRsaKeyPair(benchmark::State& state) {
  IWQCA* ca = nullptr;
  if (FAILED(WQCA_CreateCryptoAccess(&ca)) || FAILED(ca->Initialize())) {
    state.SkipWithError("no crypto access object");
    return;
  }
  IWQCA3* ca3 = nullptr;
  ca->QueryInterface(IWQCA3::kIid, reinterpret_cast<void**>(&ca3));
  const uint8_t id[16] = {1};
  uint64_t key = 0;
  WQBstr iv = nullptr;
  if (ca3 == nullptr || FAILED(ca3->GenerateKeyWithIv(kAes, 32, id, &key, &iv))) {
    state.SkipWithError("no encryption key");
  }
  const uint8_t e[3] = {1, 0, 1};
  WQBstr exponent = WQBSTR_AllocBytes(e, 3);
  for (auto _ : state) {
    WQBstr publicKey = nullptr;
    WQBstr encrypted = nullptr;
    if (FAILED(ca->GenerateRsaKeyPair(uint32_t(state.range(0)), exponent, kAesCbcPad, iv, key, &publicKey,
                                      &encrypted, nullptr))) {
      state.SkipWithError("failed");
    }
    WQBSTR_Free(publicKey);
    WQBSTR_Free(encrypted);
  }
  WQBSTR_Free(exponent);
  WQBSTR_Free(iv);
  if (ca3 != nullptr) {
    ca3->Release();
  }
  ca->Uninitialize();
  ca->Release();
}

void OpenSsl_GenerateRsaKeyPair(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, int(state.range(0)));
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_generate(ctx, &pkey) != 1) state.SkipWithError("failed");
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
  }
}

BENCHMARK(Ours_GenerateRsaKeyPair)->Arg(2048)->Iterations(1)->Repetitions(20)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSsl_GenerateRsaKeyPair)->Arg(2048)->Iterations(1)->Repetitions(20)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's median time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  void PrintRatio() const {
    auto ours = times_.find("Ours_GenerateRsaKeyPair");
    auto peer = times_.find("OpenSsl_GenerateRsaKeyPair");
    if (ours == times_.end() || peer == times_.end()) {
      return;
    }
    std::printf("\nRSA-2048 key pair: ours %.1f ms, OpenSSL %.1f ms, ratio %.2f (median of 20; OpenSSL / ours)\n",
                ours->second, peer->second, peer->second / ours->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
