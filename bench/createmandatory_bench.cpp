// Whole-process time of "vyrcmd cm" writing an access file with one password
// and one certificate access (its RSA-2048 key pair generated on the way)
// beside "openssl genpkey" of an RSA-2048 key, in interleaved rounds inside
// one sandbox (whose /etc/korvo holds the record-protection key), so the
// sandbox's set-up is not timed. Both sides are timed in CPU time (user and
// system), the unit of cm's target, so a busy machine's waits stay out.
// Prints the ratio of each round and cm's median CPU time against its 0.5 s
// target; exits with 1 when it misses it.
//
// Usage: createmandatory_bench [benchmark options] [VYRCMD [CATALOGUE]]
// By default the vyrcmd and English catalogue (wqml0409.mdb) of this build.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "rounds.h"
#include "sandboxed.h"

namespace {

constexpr int kRounds = 3;
// Key generation takes a random time; each round times several runs.
constexpr int kRunsPerRound = 7;
constexpr double kTargetSeconds = 0.5;

// Outside the sandbox: the record-protection key and a certificate made by
// OpenSSL.
bool Prepare(const sandboxed::Setup& s) {
  const std::string key = s.work + "/etc/record-protection.key";
  std::ofstream(key) << "00112233445566778899aabbccddeeff\n";
  chmod(key.c_str(), 0600);
  std::ofstream(s.work + "/cert.cnf") << "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Bench\n"
                                          "[v3]\nbasicConstraints=critical,CA:FALSE\n"
                                          "keyUsage=critical,keyEncipherment\n";
  return sandboxed::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", s.work + "/cert.key",
                         "-config", s.work + "/cert.cnf", "-extensions", "v3", "-days", "30", "-out",
                         s.work + "/cert.pem"});
}

int Inside(const sandboxed::Setup& s, const char* program) {
  sandboxed::InitializeBenchmark(s, program);
  int serial = 0;
  const std::vector<rounds::Pair> pairs = {
      {"cm password + certificate / openssl genpkey rsa:2048",
       [&s, &serial](benchmark::State& state) {
         for (auto _ : state) {
           const std::string out = s.work + "/out" + std::to_string(++serial) + ".yaf";
           double seconds = 0;
           const bool ok = sandboxed::Run({s.vyrcmd, "cm", "-q", "-f", out, "-l", "Bench", "-p",
                                           "Admin;a;Str0ng-Pass#2026;N", "-c", s.work + "/cert.pem;r"},
                                          &seconds, nullptr, sandboxed::Clock::kCpu);
           unlink(out.c_str());
           if (!ok) {
             state.SkipWithError("cm failed");
             return;
           }
           state.SetIterationTime(seconds);
         }
       },
       [&s](benchmark::State& state) {
         sandboxed::Time(state, {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                 "-out", s.work + "/genpkey.pem"},
                         nullptr, sandboxed::Clock::kCpu);
       }},
  };
  rounds::Register(pairs, kRounds, [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(kRunsPerRound)->Unit(benchmark::kMillisecond);
  });
  rounds::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  rounds::PrintRatios(reporter, pairs, kRounds);
  const std::vector<double> rates = rounds::Rates(reporter, pairs[0], "ours", kRounds);
  if (rates.empty()) {
    return 1;
  }
  const double seconds = 1 / rounds::Median(rates);
  printf("vyrcmd cm: median of the rounds' mean CPU times %.0f ms, %s the %.1f s CPU target\n", seconds * 1e3,
         seconds < kTargetSeconds ? "meets" : "misses", kTargetSeconds);
  benchmark::Shutdown();
  return seconds < kTargetSeconds ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return sandboxed::Main(argc, argv, Inside, Prepare); }
