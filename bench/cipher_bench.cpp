// AES-256 throughput of the crypto core's modes beside OpenSSL's libcrypto
// on 16 KiB buffers, with the ratio ours / OpenSSL printed at the end; ARIA-256
// in CBC beside OpenSSL's, both table driven (one CPU path).
// Run the release build: build/<dir>/bench/cipher_bench
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "median_rates.h"

#include "cryptocore/cipher.h"
#include "cryptocore/modes.h"

namespace {

// A whole number of 16-byte cipher blocks (16384 / 16 = 1024), so ECB and CBC run without padding
// and the output is as long as the input. XTS takes the whole buffer as one data unit.
constexpr size_t kSize = 16 * 1024;

enum class Mode { kXtsEncrypt, kXtsDecrypt, kGcmEncrypt, kGcmDecrypt, kEcbEncrypt, kCbcDecrypt, kCbcEncrypt };

struct Case {
  const char* name;
  Mode mode;
  const char* opensslName;
  // Must agree with the direction in mode: Ours switches on mode, while OpenSsl hands this flag to
  // EVP_CipherInit_ex.
  bool encrypt;
  double target;  // lowest acceptable ratio ours / OpenSSL
  // Rows that leave out the sixth value get AES; the ARIA rows name their descriptor. AllPaths
  // compares this pointer to decide which CPU paths a row runs.
  const WQCC_CipherDesc* cipher = &WQCC_AesCipherDescriptor;
};

// The first string is also a lookup key: Register builds the benchmark names from it and
// PrintRatios builds the same names to find the rates, so it must be unique.
const Case kCases[] = {
    {"AES-256-XTS-encrypt", Mode::kXtsEncrypt, "AES-256-XTS", true, 0.7},
    {"AES-256-XTS-decrypt", Mode::kXtsDecrypt, "AES-256-XTS", false, 0.7},
    {"AES-256-GCM-encrypt", Mode::kGcmEncrypt, "AES-256-GCM", true, 0.7},
    {"AES-256-GCM-decrypt", Mode::kGcmDecrypt, "AES-256-GCM", false, 0.7},
    {"AES-256-ECB-encrypt", Mode::kEcbEncrypt, "AES-256-ECB", true, 0.7},
    {"AES-256-CBC-decrypt", Mode::kCbcDecrypt, "AES-256-CBC", false, 0.7},
    {"AES-256-CBC-encrypt", Mode::kCbcEncrypt, "AES-256-CBC", true, 0.9},
    {"ARIA-256-CBC-decrypt", Mode::kCbcDecrypt, "ARIA-256-CBC", false, 0.7, &WQCC_AriaCipherDescriptor},
    {"ARIA-256-CBC-encrypt", Mode::kCbcEncrypt, "ARIA-256-CBC", true, 0.7, &WQCC_AriaCipherDescriptor},
};

// ARIA has no CPU-specific path: only the best path's row runs.
bool AllPaths(const Case& c) { return c.cipher == &WQCC_AesCipherDescriptor; }

// A fixed seed gives the same bytes on each run; one 64-bit draw is spent per byte and only its
// low 8 bits are kept.
std::vector<uint8_t> Random(size_t n, uint64_t seed) {
  std::vector<uint8_t> d(n);
  std::mt19937_64 rng(seed);
  for (auto& b : d) {
    b = static_cast<uint8_t>(rng());
  }
  return d;
}

// XTS uses all 64 bytes, the first 32 as data key and the last 32 as tweak key; the other modes
// read only the first 32. Both sides start from this same buffer.
const std::vector<uint8_t> kKey = Random(64, 1);
const std::vector<uint8_t> kIv = Random(16, 2);
const std::vector<uint8_t> kData = Random(kSize, 3);

// Times one case on one CPU path. The path is set before the keys are created, so key setup and
// the timed calls run under the same setting; keys and sealed input are prepared outside the timed
// loop.
void Ours(benchmark::State& state, const Case& c, wqcc::CpuPath path) {
  if (!wqcc::SetCpuPathForTesting(path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  const Mode mode = c.mode;
  const WQCC_CipherDesc* aes = c.cipher;
  void* key = nullptr;
  void* tweakKey = nullptr;
  aes->keyDesc->create(nullptr, nullptr, kKey.data(), 32, &key);
  aes->keyDesc->create(nullptr, nullptr, kKey.data() + 32, 32, &tweakKey);
  std::vector<uint8_t> out(kSize);
  // Decryptions get input that decrypts (GCM checks its tag first).
  std::vector<uint8_t> tag(16);
  std::vector<uint8_t> sealed(kSize);
  WQCC_GcmEncrypt(aes, key, kData.data(), kSize, nullptr, 0, kIv.data(), 12, sealed.data(), tag.data(), 16);
  const auto n = static_cast<uint32_t>(kSize);
  uint64_t unit = 0;
  for (auto _ : state) {
    WQCC_Status st = WQCC_OK;
    switch (mode) {
      case Mode::kXtsEncrypt:
        // Each iteration takes the next data unit number, as OpenSsl does with its counter, so the
        // tweak is computed anew per message on both sides.
        st = WQCC_XtsEncrypt(aes, key, tweakKey, unit++, kData.data(), out.data(), n);
        break;
      case Mode::kXtsDecrypt:
        st = WQCC_XtsDecrypt(aes, key, tweakKey, unit++, kData.data(), out.data(), n);
        break;
      case Mode::kGcmEncrypt:
        st = WQCC_GcmEncrypt(aes, key, kData.data(), n, nullptr, 0, kIv.data(), 12, out.data(), tag.data(), 16);
        break;
      case Mode::kGcmDecrypt:
        st = WQCC_GcmDecrypt(aes, key, sealed.data(), n, tag.data(), 16, nullptr, 0, kIv.data(), 12, out.data());
        break;
      case Mode::kEcbEncrypt:
        st = WQCC_EcbEncrypt(aes, key, kData.data(), n, out.data(), n);
        break;
      case Mode::kCbcDecrypt:
        st = WQCC_CbcDecrypt(aes, key, kData.data(), n, kIv.data(), 16, out.data(), n);
        break;
      case Mode::kCbcEncrypt:
        st = WQCC_CbcEncrypt(aes, key, kData.data(), n, kIv.data(), 16, out.data(), n);
        break;
    }
    // Leaves the loop rather than the function, so the keys are still freed and the CPU path is
    // still restored below.
    if (st != WQCC_OK) {
      state.SkipWithError("mode failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  aes->keyDesc->free(nullptr, key);
  aes->keyDesc->free(nullptr, tweakKey);
  // The chosen path outlives this call, so it is put back to the best one for whatever runs next.
  wqcc::SetCpuPathForTesting(wqcc::BestCpuPath());
}

// The OpenSSL side of a case. The key is set up once before the loop, as in Ours; each iteration
// then supplies only a fresh IV, the data and, for GCM, the tag.
void OpenSsl(benchmark::State& state, const Case& c) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.opensslName, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool gcm = c.mode == Mode::kGcmEncrypt || c.mode == Mode::kGcmDecrypt;
  EVP_CipherInit_ex(ctx, cipher, nullptr, kKey.data(), kIv.data(), c.encrypt ? 1 : 0);
  // With padding on, CBC decryption of the random input would fail its padding check in the final
  // call, and ECB and CBC encryption would add a 17th byte-block's worth of output beyond the
  // input's length.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(kSize + 32);
  std::vector<uint8_t> tag(16);
  std::vector<uint8_t> sealed(kSize + 16);
  if (c.mode == Mode::kGcmDecrypt) {
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(e, cipher, nullptr, kKey.data(), kIv.data());
    EVP_EncryptUpdate(e, sealed.data(), &len, kData.data(), static_cast<int>(kSize));
    EVP_EncryptFinal_ex(e, sealed.data() + len, &len);
    // The tag exists only after the final call. GCM's default IV length is 12 bytes, so only the
    // first 12 bytes of kIv count here, matching the 12 passed in Ours.
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(e);
  }
  const uint8_t* in = c.mode == Mode::kGcmDecrypt ? sealed.data() : kData.data();
  std::vector<uint8_t> iv = kIv;
  uint64_t unit = 0;
  for (auto _ : state) {
    int len = 0;
    int fin = 0;
    // A new IV (or data unit) per message, as each of our calls takes one.
    if (c.mode == Mode::kXtsEncrypt || c.mode == Mode::kXtsDecrypt) {
      // Writes the unit number little-endian into the low 8 bytes, leaving the upper 8 as in kIv:
      // unit 258 (0x0102) gives iv[0] = 2, iv[1] = 1 and zeros up to iv[7].
      for (int i = 0; i < 8; ++i) {
        iv[i] = static_cast<uint8_t>(unit >> (8 * i));
      }
      ++unit;
    }
    if (c.mode != Mode::kEcbEncrypt) {
      // Null cipher and key keep the ones already set, and -1 keeps the direction, so only the IV
      // is restarted.
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1);
    }
    if (c.mode == Mode::kGcmDecrypt) {
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    }
    EVP_CipherUpdate(ctx, out.data(), &len, in, static_cast<int>(kSize));
    // For GCM decryption this call checks the tag, which must therefore be set before it; a
    // mismatch returns something other than 1.
    if (EVP_CipherFinal_ex(ctx, out.data() + len, &fin) != 1) {
      state.SkipWithError("OpenSSL failed");
      break;
    }
    if (gcm && c.encrypt) {
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

// Prints the comparison once every benchmark has run.
class RatioReporter : public MedianRateReporter {
 public:
  void PrintRatios() const {
    const wqcc::CpuPath best = wqcc::BestCpuPath();
    printf("\n16 KiB buffers, median of the repetitions; ours on the %s path\n", CpuPathName(best));
    printf("%-22s %12s %12s %8s %8s\n", "mode", "ours MB/s", "OpenSSL MB/s", "ratio", "target");
    for (const auto& c : kCases) {
      const double ours = Rate(std::string("Ours/") + CpuPathName(best) + "/" + c.name);
      const double theirs = Rate(std::string("OpenSSL/") + c.name);
      // A row lacking either rate is left out, which also keeps the division below from dividing
      // by zero.
      if (ours == 0 || theirs == 0) {
        continue;
      }
      const double ratio = ours / theirs;
      // Rates are shown in units of 10^6 bytes per second. With ours at 1500 and OpenSSL at 2000
      // the ratio is 0.75: ok against a target of 0.7, LOW against 0.9.
      printf("%-22s %12.0f %12.0f %8.2f %5.2f %s\n", c.name, ours * 1e-6, theirs * 1e-6, ratio, c.target,
             ratio >= c.target ? "ok" : "LOW");
    }
    printf("\nOther paths, for information (MB/s):\n");
    for (const auto& c : kCases) {
      if (!AllPaths(c)) {
        continue;
      }
      printf("%-22s", c.name);
      // Walks the path values below the best one, the same ones Register counts down through, so
      // it relies on CpuPath being numbered from 0 without gaps.
      for (int p = 0; p < static_cast<int>(best); ++p) {
        const auto path = static_cast<wqcc::CpuPath>(p);
        printf("  %s %8.0f", CpuPathName(path), Rate(std::string("Ours/") + CpuPathName(path) + "/" + c.name) * 1e-6);
      }
      printf("\n");
    }
  }

};

void Register() {
  for (const auto& c : kCases) {
    // Ours and OpenSSL alternate, so a busy machine hurts both alike.
    const int last = AllPaths(c) ? 0 : static_cast<int>(wqcc::BestCpuPath());
    // If the best path is number 2, an AES row registers paths 2, 1 and 0, and an ARIA row only
    // path 2.
    for (int p = static_cast<int>(wqcc::BestCpuPath()); p >= last; --p) {
      const auto path = static_cast<wqcc::CpuPath>(p);
      auto* b = benchmark::RegisterBenchmark((std::string("Ours/") + CpuPathName(path) + "/" + c.name).c_str(), Ours,
                                             c, path);
      // The best path, which is held against OpenSSL, runs five times and reports aggregates; the
      // lower paths run once and report that run.
      b->Repetitions(path == wqcc::BestCpuPath() ? 5 : 1)->ReportAggregatesOnly(path == wqcc::BestCpuPath());
      if (path == wqcc::BestCpuPath()) {
        benchmark::RegisterBenchmark((std::string("OpenSSL/") + c.name).c_str(), OpenSsl, c)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
      }
    }
  }
}

}  // namespace

// Benchmarks must be registered before the run, and the ratios printed after it, from the rates
// the reporter gathered. A LOW row does not change the exit code.
int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
