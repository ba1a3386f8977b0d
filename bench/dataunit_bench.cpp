// Data-unit encryption of 512-byte units through the provider table beside
// OpenSSL's libcrypto doing the same mode unit by unit, with the ratio
// ours / OpenSSL printed at the end. XTS takes the unit number as tweak;
// the CBC family takes as IV of unit u the encryption of the base IV with
// u XORed into its first eight bytes (made for a whole buffer at once on
// both sides).
// Run the release build: build/<dir>/bench/dataunit_bench
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "median_rates.h"

#include "cryptoaccess/wqcaprovider.h"

namespace {

constexpr size_t kUnit = 512;
constexpr size_t kSize = 64 * 1024;  // 128 units per call
constexpr uint32_t kUnits = kSize / kUnit;

enum class Mode { kXts, kCbcStream, kCts };

struct Case {
  const char* name;
  Mode mode;
  bool encrypt;
  uint32_t variant;
  const char* opensslName;
  double target;  // lowest acceptable ratio ours / OpenSSL
};

const Case kCases[] = {
    {"AES-256-XTS-encrypt", Mode::kXts, true, WQCC_VAR_XTS, "AES-256-XTS", 0.7},
    {"AES-256-XTS-decrypt", Mode::kXts, false, WQCC_VAR_XTS, "AES-256-XTS", 0.7},
    {"AES-256-CBC-stream-encrypt", Mode::kCbcStream, true, WQCC_VAR_CBC_STREAM, "AES-256-CBC", 0.7},
    {"AES-256-CBC-stream-decrypt", Mode::kCbcStream, false, WQCC_VAR_CBC_STREAM, "AES-256-CBC", 0.7},
    {"AES-256-CTS-encrypt", Mode::kCts, true, WQCC_VAR_CBC_CTS, "AES-256-CBC-CTS", 0.7},
};

std::vector<uint8_t> Random(size_t n, uint64_t seed) {
  std::vector<uint8_t> d(n);
  std::mt19937_64 rng(seed);
  for (auto& b : d) {
    b = static_cast<uint8_t>(rng());
  }
  return d;
}

const std::vector<uint8_t> kKey = Random(64, 1);
const std::vector<uint8_t> kIv = Random(16, 2);
const std::vector<uint8_t> kData = Random(kSize, 3);

void Ours(benchmark::State& state, const Case& c) {
  WQCryptoProviderTable t;
  if (WQCC_InitProviderTable(&t) != S_OK || WQCA_StartProvider(&t) != S_OK) {
    state.SkipWithError("provider start failed");
    return;
  }
  const bool xts = c.mode == Mode::kXts;
  WQCC_KeyHandle key = 0;
  t.ImportSecretKey(xts ? WQCC_KEYTYPE_AES_DOUBLE : WQCC_KEYTYPE_AES, kKey.data(), xts ? 64 : 32, &key);
  const uint32_t mechanism = WQCC_Mechanism(c.variant, WQCC_ALG_AES);
  const uint8_t* iv = xts ? nullptr : kIv.data();
  const uint32_t ivLength = xts ? 0 : 16;
  std::vector<uint8_t> out(kSize);
  uint64_t unit = 0;
  for (auto _ : state) {
    const HRESULT hr =
        c.encrypt ? t.EncryptDataUnits(mechanism, key, unit, kUnit, iv, ivLength, kData.data(), kSize, out.data(), kSize)
                  : t.DecryptDataUnits(mechanism, key, unit, kUnit, iv, ivLength, kData.data(), kSize, out.data(), kSize);
    if (hr != S_OK) {
      state.SkipWithError("data-unit call failed");
      break;
    }
    unit += kUnits;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  t.DestroyKey(key);
  t.ReleaseProvider();
}

void OpenSsl(benchmark::State& state, const Case& c) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.opensslName, nullptr);
  EVP_CIPHER* ecbCipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  if (cipher == nullptr || ecbCipher == nullptr) {
    state.SkipWithError("OpenSSL cipher missing");
    return;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  const bool xts = c.mode == Mode::kXts;
  EVP_CipherInit_ex(ctx, cipher, nullptr, kKey.data(), kIv.data(), c.encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  if (c.mode == Mode::kCts) {
    char mode[] = "CS3";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, mode, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_CIPHER_CTX_set_params(ctx, params);
  }
  EVP_EncryptInit_ex(ecb, ecbCipher, nullptr, kKey.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  std::vector<uint8_t> out(kSize + 32);
  std::vector<uint8_t> ivs(16 * kUnits);
  uint64_t unit = 0;
  for (auto _ : state) {
    int len = 0;
    if (!xts) {
      for (uint32_t i = 0; i < kUnits; ++i) {
        std::copy(kIv.begin(), kIv.end(), ivs.begin() + 16 * i);
        for (int b = 0; b < 8; ++b) {
          ivs[16 * i + b] ^= static_cast<uint8_t>((unit + i) >> (8 * b));
        }
      }
      EVP_EncryptUpdate(ecb, ivs.data(), &len, ivs.data(), static_cast<int>(ivs.size()));
    }
    for (uint32_t i = 0; i < kUnits; ++i) {
      uint8_t tweak[16] = {};
      const uint8_t* iv = ivs.data() + 16 * i;
      if (xts) {
        for (int b = 0; b < 8; ++b) {
          tweak[b] = static_cast<uint8_t>((unit + i) >> (8 * b));
        }
        iv = tweak;
      }
      int fin = 0;
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
      EVP_CipherUpdate(ctx, out.data() + kUnit * i, &len, kData.data() + kUnit * i, static_cast<int>(kUnit));
      if (EVP_CipherFinal_ex(ctx, out.data() + kUnit * i + len, &fin) != 1) {
        state.SkipWithError("OpenSSL failed");
        break;
      }
    }
    unit += kUnits;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  EVP_CIPHER_CTX_free(ecb);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(ecbCipher);
  EVP_CIPHER_free(cipher);
}

// Prints the comparison once every benchmark has run.
class RatioReporter : public MedianRateReporter {
 public:
  void PrintRatios() const {
    printf("\n512-byte units, 64 KiB per call, median of the repetitions; ours on the %s path\n",
           CpuPathName(wqcc::BestCpuPath()));
    printf("%-28s %12s %14s %8s %8s\n", "mode", "ours MiB/s", "OpenSSL MiB/s", "ratio", "target");
    for (const auto& c : kCases) {
      const double ours = Rate(std::string("Ours/") + c.name);
      const double theirs = Rate(std::string("OpenSSL/") + c.name);
      if (ours == 0 || theirs == 0) {
        continue;
      }
      const double ratio = ours / theirs;
      printf("%-28s %12.0f %14.0f %8.2f %5.2f %s\n", c.name, ours / (1024.0 * 1024.0), theirs / (1024.0 * 1024.0),
             ratio, c.target, ratio >= c.target ? "ok" : "LOW");
    }
  }

};

void Register() {
  for (const auto& c : kCases) {
    // Ours and OpenSSL alternate, so a busy machine hurts both alike.
    benchmark::RegisterBenchmark((std::string("Ours/") + c.name).c_str(), Ours, c)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark((std::string("OpenSSL/") + c.name).c_str(), OpenSsl, c)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
