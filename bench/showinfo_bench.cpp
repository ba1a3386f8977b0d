// Whole-process cost of "vyrcmd si -z FILE" on a container of 65,535 small
// entries: processor time (user and system) and peak resident memory, each
// against its goal, beside "sha256sum" reading the same file, in interleaved
// rounds inside one sandbox, so the sandbox's set-up is not timed. The
// container is made once before the rounds, through the container handle
// functions of this build. Prints each round, the medians and the ratio
// goal / ours (above 1: the goal is met); exits with 1 when a goal is missed.
//
// Usage: showinfo_bench [benchmark options] [VYRCMD [CATALOGUE]]
// By default the vyrcmd and English catalogue (wqml0409.mdb) of this build;
// the container goes to a work folder under TMPDIR (/tmp when unset),
// removed with all in it at the end.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "container/wqvyr.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "rounds.h"
#include "sandboxed.h"
#include "small_entries.h"

namespace {

constexpr int kRounds = 5;
constexpr int64_t kEntries = 65535;
constexpr double kGoalCpuSeconds = 0.8;
constexpr double kGoalPeakMiB = 40;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Outside the sandbox: the container, its entries 16 bytes each.
bool Prepare(const sandboxed::Setup& s) {
  static std::vector<WQPolicyValueRow> rows(WQPOL_ProductValueRows(), WQPOL_ProductValueRows() + kWQPolicyRowCount);
  const std::wstring d = Wide(s.work);
  // The record-protection key, here and in the sandbox's /etc/korvo.
  uint8_t key[16];
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<uint8_t>(0x5A ^ (i * 29));
    char b[3];
    snprintf(b, sizeof b, "%02x", key[i]);
    hex += b;
  }
  const std::string keyFile = s.work + "/etc/record-protection.key";
  FILE* f = fopen(keyFile.c_str(), "w");
  if (f == nullptr || fprintf(f, "%s\n", hex.c_str()) < 0 || fclose(f) != 0 || chmod(keyFile.c_str(), 0600) != 0) {
    return false;
  }
  if (FAILED(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher())) || FAILED(WQPROT_SetRecordKeyOverride(key, sizeof key)) ||
      FAILED(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                        rows.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames())) ||
      FAILED(WQPOL_BeginOverrides()) ||
      FAILED(WQREG_SetFilePaths((d + L"/m.registry").c_str(), (d + L"/u.registry").c_str(),
                                (d + L"/s.registry").c_str())) ||
      FAILED(WQVYR_Initialize())) {
    return false;
  }
  WQVyrHandle h = nullptr;
  uint8_t id[16];
  bool ok = SUCCEEDED(WQVYR_Create((d + L"/many.vyr").c_str(), 0, nullptr, &h)) &&
            SUCCEEDED(WQVYR_AddPasswordAccess(h, L"owner", L"Owner-Pass-2024!x", id));
  ok = ok && small_entries::Write(h, kEntries);
  ok = h != nullptr && SUCCEEDED(WQVYR_Close(h, nullptr, nullptr)) && ok;
  WQVYR_Terminate();
  return ok;
}

int Inside(const sandboxed::Setup& s, const char* program) {
  setenv("LANG", "C.UTF-8", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  sandboxed::InitializeBenchmark(s, program);
  const std::string file = s.work + "/many.vyr";
  long peakKiB = 0;
  const std::vector<rounds::Pair> pairs = {
      {"si 65,535 entries / sha256sum of the file (CPU time)",
       [&](benchmark::State& state) {
         sandboxed::Time(state, {s.vyrcmd, "si", "-z", file}, &peakKiB, sandboxed::Clock::kCpu);
       },
       [&](benchmark::State& state) { sandboxed::Time(state, {"sha256sum", file}, nullptr, sandboxed::Clock::kCpu); }},
  };
  rounds::Register(pairs, kRounds, [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  });
  rounds::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  rounds::PrintRatios(reporter, pairs, kRounds);
  std::vector<double> rates = rounds::Rates(reporter, pairs[0], "ours", kRounds);
  if (rates.empty() || peakKiB <= 0) {
    return 1;
  }
  std::vector<double> seconds;
  for (double r : rates) {
    seconds.push_back(1 / r);
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = rounds::Median(seconds);
  const double peakMiB = static_cast<double>(peakKiB) / 1024;
  const bool cpuMet = median < kGoalCpuSeconds;
  const bool peakMet = peakMiB < kGoalPeakMiB;
  printf("vyrcmd si, %lld entries: CPU %.3f s min / %.3f s median, goal under %.1f s: ratio goal/ours %.2f %s\n",
         static_cast<long long>(kEntries), seconds.front(), median, kGoalCpuSeconds, kGoalCpuSeconds / median,
         cpuMet ? "met" : "MISSED");
  printf("vyrcmd si, %lld entries: peak resident memory %.1f MiB (highest round), goal under %.0f MiB: ratio "
         "goal/ours %.2f %s\n",
         static_cast<long long>(kEntries), peakMiB, kGoalPeakMiB, kGoalPeakMiB / peakMiB, peakMet ? "met" : "MISSED");
  benchmark::Shutdown();
  return cpuMet && peakMet ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return sandboxed::Main(argc, argv, Inside, Prepare); }
