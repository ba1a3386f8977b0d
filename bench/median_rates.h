// Shared by the cipher benchmarks: a console reporter that keeps each
// benchmark's median byte rate so the program can print ours/peer ratios, and
// the names of the CPU paths.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../cryptocore/cipher/cpu.h"

inline const char* CpuPathName(wqcc::CpuPath p) {
  switch (p) {
    case wqcc::CpuPath::kPortable:
      return "Portable";
    case wqcc::CpuPath::kAesNi:
      return "AesNi";
    case wqcc::CpuPath::kVaes:
      return "Vaes";
  }
  return "?";
}

class MedianRateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) {
        continue;
      }
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && (median || rates_.count(run.run_name.function_name) == 0)) {
        rates_[run.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Bytes per second of the named benchmark, 0 when it did not run.
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> rates_;
};
