// Start-up cost of vyrcmd: the CPU time (user and system) of "vyrcmd -?"
// beside that of "openssl version", in interleaved rounds inside one
// sandbox, so the sandbox's set-up is not timed. The goal: vyrcmd starts in
// at most 1.5 times openssl's CPU time (a ratio of 0.67 or more); exits
// with 1 when the median misses it.
//
// Usage: startup_bench [benchmark options] [VYRCMD [CATALOGUE]]
// By default the vyrcmd and English catalogue (wqml0409.mdb) of this build.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rounds.h"
#include "sandboxed.h"

namespace {

constexpr int kRounds = 3;
// One start is short; each round times many.
constexpr int kRunsPerRound = 50;

int Inside(const sandboxed::Setup& s, const char* program) {
  setenv("LANG", "C.UTF-8", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  sandboxed::InitializeBenchmark(s, program);
  // "-?" prints the usage and succeeds; openssl loads its configuration.
  const std::vector<rounds::Pair> pairs = {
      {"vyrcmd -? / openssl version",
       [&s](benchmark::State& state) { sandboxed::Time(state, {s.vyrcmd, "-?"}, nullptr, sandboxed::Clock::kCpu); },
       [](benchmark::State& state) { sandboxed::Time(state, {"openssl", "version"}, nullptr, sandboxed::Clock::kCpu); },
       1 / 1.5},
  };
  rounds::Register(pairs, kRounds, [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(kRunsPerRound)->Unit(benchmark::kMicrosecond);
  });
  rounds::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool met = rounds::PrintRatios(reporter, pairs, kRounds);
  benchmark::Shutdown();
  return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return sandboxed::Main(argc, argv, Inside); }
