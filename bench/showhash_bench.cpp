// Whole-process speed of "vyrcmd sh -2 -f FILE" beside "openssl dgst -sha256"
// and "sha256sum" on one 1 GiB file (page cache warm), in interleaved rounds
// inside one sandbox, so the sandbox's set-up is not timed. Prints the
// ratio of each round against the goal of 1.0 beside openssl and vyrcmd's
// peak resident memory against its 64 MiB target; exits with 1 when either
// is missed.
//
// Usage: showhash_bench [benchmark options] [VYRCMD [CATALOGUE]]
// By default the vyrcmd and English catalogue (wqml0409.mdb) of this build;
// the file goes to a work folder under TMPDIR (/tmp when unset).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rounds.h"
#include "sandboxed.h"

namespace {

constexpr int kRounds = 3;
constexpr uint64_t kMiB = 1024;
constexpr long kTargetPeakKiB = 64 * 1024;

bool MakeData(const std::string& path) {
  FILE* random = fopen("/dev/urandom", "rb");
  FILE* out = fopen(path.c_str(), "wb");
  std::vector<char> chunk(1 << 20);
  bool ok = random != nullptr && out != nullptr;
  for (uint64_t i = 0; ok && i < kMiB; ++i) {
    ok = fread(chunk.data(), 1, chunk.size(), random) == chunk.size() &&
         fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
  }
  if (random != nullptr) {
    fclose(random);
  }
  if (out != nullptr && fclose(out) != 0) {
    ok = false;
  }
  return ok;
}

bool Prepare(const sandboxed::Setup& s) { return MakeData(s.work + "/data"); }

int Inside(const sandboxed::Setup& s, const char* program) {
  setenv("LANG", "C.UTF-8", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  sandboxed::InitializeBenchmark(s, program);
  const std::string data = s.work + "/data";
  long peakKiB = 0;
  auto ours = [&](benchmark::State& state) { sandboxed::Time(state, {s.vyrcmd, "sh", "-2", "-q", "-f", data}, &peakKiB); };
  auto perSecond = [](benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB * 1024 * 1024));
  };
  const std::vector<rounds::Pair> pairs = {
      {"sh -2 1 GiB / openssl dgst -sha256",
       [&](benchmark::State& state) {
         ours(state);
         perSecond(state);
       },
       [&](benchmark::State& state) {
         sandboxed::Time(state, {"openssl", "dgst", "-sha256", data});
         perSecond(state);
       },
       1.0},
      {"sh -2 1 GiB / sha256sum",
       [&](benchmark::State& state) {
         ours(state);
         perSecond(state);
       },
       [&](benchmark::State& state) {
         sandboxed::Time(state, {"sha256sum", data});
         perSecond(state);
       }},
  };
  rounds::Register(pairs, kRounds, [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  });
  rounds::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool met = rounds::PrintRatios(reporter, pairs, kRounds);
  if (peakKiB > 0) {
    printf("vyrcmd sh: peak resident memory %.1f MiB, %s the %ld MiB target\n", peakKiB / 1024.0,
           peakKiB < kTargetPeakKiB ? "meets" : "misses", kTargetPeakKiB / 1024);
  }
  benchmark::Shutdown();
  return met && peakKiB > 0 && peakKiB < kTargetPeakKiB ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return sandboxed::Main(argc, argv, Inside, Prepare); }
