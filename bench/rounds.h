// Ours beside a peer in interleaved rounds. Every round runs each pair's two
// sides back to back (ours first in odd rounds, the peer first in even ones)
// before the next round starts, so a change in the machine's load hits both
// sides of a pair alike. A round's ratio is our rate over the peer's, that
// is the peer's time over ours: above 1 we are faster. The table at the end
// gives each round's ratio and their minimum and median.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace rounds {

using Body = std::function<void(benchmark::State&)>;

struct Pair {
  std::string row;
  Body ours;
  Body peer;
  double goal = 0;  // lowest acceptable ratio; 0: none
};

// Bytes or items per second when the benchmark counts them, else runs per
// second of real time.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) {
        continue;
      }
      if (run.error_occurred) {
        failed_.insert(run.run_name.function_name);
        continue;
      }
      double rate = 0;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) {
        it = run.counters.find("items_per_second");
      }
      if (it != run.counters.end()) {
        rate = it->second.value;
      } else if (run.iterations > 0 && run.real_accumulated_time > 0) {
        rate = static_cast<double>(run.iterations) / run.real_accumulated_time;
      }
      rates_[run.run_name.function_name] = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // 0 when the benchmark did not run or failed.
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0.0 : it->second;
  }
  bool Failed(const std::string& name) const { return failed_.count(name) != 0; }

 private:
  std::map<std::string, double> rates_;
  std::set<std::string> failed_;
};

inline std::string Name(const Pair& p, const char* side, int round) {
  return p.row + "/" + side + "/round:" + std::to_string(round);
}

// Registers the rounds in their running order; configure sets each
// benchmark's unit, iterations or timing.
inline void Register(const std::vector<Pair>& pairs, int count,
                     const std::function<void(benchmark::internal::Benchmark*)>& configure) {
  for (int r = 1; r <= count; ++r) {
    for (const Pair& p : pairs) {
      std::pair<const char*, const Body*> sides[2] = {{"ours", &p.ours}, {"peer", &p.peer}};
      if (r % 2 == 0) {
        std::swap(sides[0], sides[1]);
      }
      for (const auto& [side, body] : sides) {
        configure(benchmark::RegisterBenchmark(Name(p, side, r).c_str(), *body));
      }
    }
  }
}

// The rates of one side of a pair, in round order; empty unless it ran in
// every round.
inline std::vector<double> Rates(const Reporter& reporter, const Pair& p, const char* side, int count) {
  std::vector<double> rates;
  for (int r = 1; r <= count; ++r) {
    const double rate = reporter.Rate(Name(p, side, r));
    if (rate <= 0) {
      return {};
    }
    rates.push_back(rate);
  }
  return rates;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median over rounds of ours / peer for one pair; 0 unless both sides ran
// in every round.
inline double MedianRatio(const Reporter& reporter, const Pair& p, int count) {
  const std::vector<double> ours = Rates(reporter, p, "ours", count);
  const std::vector<double> peer = Rates(reporter, p, "peer", count);
  std::vector<double> r;
  for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
    r.push_back(ours[i] / peer[i]);
  }
  return Median(r);
}

// One line per pair that ran in every round; false when a pair with a goal
// misses it at the median.
inline bool PrintRatios(const Reporter& reporter, const std::vector<Pair>& pairs, int count) {
  bool met = true;
  printf("\nratio = ours / peer rate (peer time / ours), %d interleaved rounds\n", count);
  int width = 3;
  for (const Pair& p : pairs) {
    width = std::max(width, static_cast<int>(p.row.size()));
  }
  printf("%-*s", width, "row");
  for (int r = 1; r <= count; ++r) {
    printf(" %7s%d", "round ", r);
  }
  printf(" %8s %8s  %s\n", "min", "median", "goal");
  for (const Pair& p : pairs) {
    std::vector<double> ratios;
    bool ran = false;
    for (int r = 1; r <= count; ++r) {
      const double ours = reporter.Rate(Name(p, "ours", r));
      const double peer = reporter.Rate(Name(p, "peer", r));
      ran = ran || ours > 0 || peer > 0 || reporter.Failed(Name(p, "ours", r)) || reporter.Failed(Name(p, "peer", r));
      if (ours > 0 && peer > 0) {
        ratios.push_back(ours / peer);
      }
    }
    if (!ran) {
      continue;  // filtered out
    }
    if (ratios.size() != static_cast<size_t>(count)) {
      // A side that failed in some round is a miss, whatever its goal.
      printf("%-*s FAILED in %d of %d rounds\n", width, p.row.c_str(), count - static_cast<int>(ratios.size()), count);
      met = false;
      continue;
    }
    printf("%-*s", width, p.row.c_str());
    for (double v : ratios) {
      printf(" %8.2f", v);
    }
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    printf(" %8.2f %8.2f", sorted.front(), median);
    if (p.goal > 0) {
      printf("  >= %.2f %s", p.goal, median >= p.goal ? "met" : "MISSED");
      met = met && median >= p.goal;
    }
    printf("\n");
  }
  return met;
}

}  // namespace rounds
