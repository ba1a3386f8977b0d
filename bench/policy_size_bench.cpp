// ep and ip of a list policy of N and 16N items (default 20,000 and
// 320,000), whole processes of this build's vyrcmd in the test sandbox,
// beside "xmllint --format" of the same export file (parse it, write it
// indented: the least either command must do). ip goes into an empty
// machine file; ep writes the machine file that ip made. Both sides write
// their whole file through the page cache; neither syncs more than its
// own save does (ip and ep sync their file, xmllint does not).
// Interleaved rounds; prints each side's median time at both sizes, its
// growth from N to 16N (16 is linear), and each side's peak resident memory
// (wait4 of the child). Goals: ip's peak at 16N at most 1.5 times
// xmllint's, ep's at most 2 times (it holds the machine file's document and
// builds the export's), and ep and ip growing at most twice as fast as
// xmllint's from N to 16N; a missed goal ends it with 1.
//
// Usage: policy_size_bench [benchmark options] [VYRCMD [CATALOGUE]]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rounds.h"
#include "sandboxed.h"

namespace {

constexpr int kRounds = 3;
constexpr int64_t kSmall = 20000;
constexpr int64_t kLarge = 16 * kSmall;
constexpr double kPeakGoal = 1.5;
constexpr double kExportPeakGoal = 2.0;
constexpr double kGrowthGoal = 2.0;

std::string Source(const sandboxed::Setup& s, int64_t n) { return s.work + "/source_" + std::to_string(n) + ".xml"; }
std::string Machine(const sandboxed::Setup& s) { return s.work + "/etc/vyr_pro-policies.xml"; }
std::string Kept(const sandboxed::Setup& s, int64_t n) { return s.work + "/machine_" + std::to_string(n) + ".xml"; }

// The export file of n items in the list policy RestrictCertRoots.
bool MakeSource(const std::string& path, int64_t n) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  fputs("<?xml version=\"1.0\"?>\n<export><host>h</host><date>d</date><policies>\n"
        "<policy id=\"RestrictCertRoots\"><number>141</number>\n",
        f);
  for (int64_t i = 0; i < n; ++i) {
    fprintf(f, "<list><name>root%lld</name><val>CN=Root %lld,O=Example</val></list>\n", static_cast<long long>(i),
            static_cast<long long>(i));
  }
  fputs("</policy></policies></export>\n", f);
  return fclose(f) == 0;
}

bool Prepare(const sandboxed::Setup& s) { return MakeSource(Source(s, kSmall), kSmall) && MakeSource(Source(s, kLarge), kLarge); }

struct Side {
  std::map<int64_t, long> peakKiB;
};

int Inside(const sandboxed::Setup& s, const char* program) {
  setenv("LANG", "C.UTF-8", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  sandboxed::InitializeBenchmark(s, program);
  // The machine file of each size, made once by ip, untimed.
  for (int64_t n : {kSmall, kLarge}) {
    unlink(Machine(s).c_str());
    if (!sandboxed::Run({s.vyrcmd, "ip", "-q", "-f", Source(s, n)}) || !sandboxed::Copy(Machine(s), Kept(s, n))) {
      fprintf(stderr, "ip of %lld items failed\n", static_cast<long long>(n));
      return 1;
    }
  }
  std::map<std::string, Side> sides;  // "ip", "ep", "xmllint"
  auto run = [&](benchmark::State& state, const std::string& what, int64_t n, const std::vector<std::string>& argv) {
    long peak = 0;
    sandboxed::Time(state, argv, &peak);
    long& kept = sides[what].peakKiB[n];
    kept = std::max(kept, peak);
    state.SetItemsProcessed(state.iterations() * n);
  };
  std::vector<rounds::Pair> pairs;
  for (int64_t n : {kSmall, kLarge}) {
    const std::string items = std::to_string(n) + " items";
    auto xmllint = [&, n](benchmark::State& state) {
      run(state, "xmllint", n, {"xmllint", "--format", Source(s, n), "-o", s.work + "/xmllint.xml"});
    };
    pairs.push_back({"ip " + items + " / xmllint --format",
                     [&, n](benchmark::State& state) {
                       unlink(Machine(s).c_str());
                       run(state, "ip", n, {s.vyrcmd, "ip", "-q", "-f", Source(s, n)});
                     },
                     xmllint});
    pairs.push_back({"ep " + items + " / xmllint --format",
                     [&, n](benchmark::State& state) {
                       if (!sandboxed::Copy(Kept(s, n), Machine(s))) {
                         state.SkipWithError("cannot place the machine file");
                         return;
                       }
                       run(state, "ep", n, {s.vyrcmd, "ep", "-q", "-f", s.work + "/exported.xml"});
                     },
                     xmllint});
  }
  rounds::Register(pairs, kRounds, [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  });
  rounds::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool met = rounds::PrintRatios(reporter, pairs, kRounds);

  // Median seconds of one side of a pair.
  auto seconds = [&](const rounds::Pair& p, const char* side, int64_t n) {
    const double rate = rounds::Median(rounds::Rates(reporter, p, side, kRounds));
    return rate > 0 ? static_cast<double>(n) / rate : 0.0;
  };
  printf("\nmedian seconds, growth from %lld to %lld items (16 = linear), peak resident MiB\n",
         static_cast<long long>(kSmall), static_cast<long long>(kLarge));
  printf("%-8s %10s %10s %8s %10s %10s\n", "", "t small", "t large", "growth", "peak small", "peak large");
  std::map<std::string, double> growth;
  for (const char* what : {"ip", "ep", "xmllint"}) {
    const bool ep = std::string(what) == "ep";
    const rounds::Pair& small = pairs[ep ? 1 : 0];
    const rounds::Pair& large = pairs[ep ? 3 : 2];
    const char* side = std::string(what) == "xmllint" ? "peer" : "ours";
    const double ts = seconds(small, side, kSmall);
    const double tl = seconds(large, side, kLarge);
    growth[what] = ts > 0 ? tl / ts : 0;
    printf("%-8s %10.2f %10.2f %8.1f %10.1f %10.1f\n", what, ts, tl, growth[what],
           sides[what].peakKiB[kSmall] / 1024.0, sides[what].peakKiB[kLarge] / 1024.0);
  }
  bool peakMet = true;
  for (const auto& [what, goal] : {std::pair<const char*, double>{"ip", kPeakGoal}, {"ep", kExportPeakGoal}}) {
    const long theirs = sides["xmllint"].peakKiB[kLarge];
    const double peak = theirs > 0 ? static_cast<double>(sides[what].peakKiB[kLarge]) / theirs : 0;
    const bool ok = peak > 0 && peak <= goal;
    printf("%s peak / xmllint peak at %lld items: %.2f   goal at most %.2f: %s\n", what,
           static_cast<long long>(kLarge), peak, goal, ok ? "met" : "MISSED");
    peakMet = peakMet && ok;
  }
  for (const char* what : {"ip", "ep"}) {
    const double over = growth["xmllint"] > 0 ? growth[what] / growth["xmllint"] : 0;
    const bool ok = over > 0 && over <= kGrowthGoal;
    printf("%s growth / xmllint growth: %.2f   goal at most %.2f: %s\n", what, over, kGrowthGoal,
           ok ? "met" : "MISSED");
    met = met && ok;
  }
  benchmark::Shutdown();
  return met && peakMet ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return sandboxed::Main(argc, argv, Inside, Prepare); }
