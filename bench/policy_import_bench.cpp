// ip of a list policy with many items: WQPOL_Import of an export file whose
// list holds N items into an empty machine file, beside libxml2 reading the
// same file and writing it back formatted (the least any import of it must
// do). The ratio ours / peer per item count shows whether the import stays
// linear: it stays about the same from 10k to 100k items (an import that
// searched the list again for each item fell tenfold with every tenfold N).
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "policy/policies.h"

namespace {

std::string Folder() {
  static std::string folder = [] {
    char pattern[] = "/tmp/policy_import_bench.XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return folder;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The export file with n items in the list policy RestrictCertRoots.
std::string Source(int64_t n) {
  std::string path = Folder() + "/source_" + std::to_string(n) + ".xml";
  if (access(path.c_str(), F_OK) != 0) {
    std::string text = "<?xml version=\"1.0\"?>\n<export><host>h</host><date>d</date><policies>\n"
                       "<policy id=\"RestrictCertRoots\"><number>141</number>\n";
    for (int64_t i = 0; i < n; ++i) {
      text += "<list><name>root" + std::to_string(i) + "</name><val>CN=Root " + std::to_string(i) +
              ",O=Example</val></list>\n";
    }
    text += "</policy></policies></export>\n";
    FILE* f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
    }
  }
  return path;
}

void BM_Ours_ImportList(benchmark::State& state) {
  const std::string source = Source(state.range(0));
  const std::string machine = Folder() + "/machine.xml";
  for (auto _ : state) {
    state.PauseTiming();
    unlink(machine.c_str());
    WQPOL_Init(Wide(machine).c_str(), nullptr, L"vyr_pro", WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(),
               kWQPolicyRowCount, WQPOL_ProductTechnicalNames());
    state.ResumeTiming();
    if (WQPOL_Import(Wide(source).c_str()) != S_OK) {
      state.SkipWithError("import failed");
      break;
    }
    state.PauseTiming();
    WQPOL_Term();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Peer_Libxml2ReadWrite(benchmark::State& state) {
  const std::string source = Source(state.range(0));
  const std::string copy = Folder() + "/copy.xml";
  for (auto _ : state) {
    xmlDoc* doc = xmlReadFile(source.c_str(), nullptr, XML_PARSE_NONET);
    if (doc == nullptr || xmlSaveFormatFile(copy.c_str(), doc, 1) < 0) {
      state.SkipWithError("libxml2 failed");
      xmlFreeDoc(doc);
      break;
    }
    xmlFreeDoc(doc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Ours_ImportList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_Libxml2ReadWrite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Keeps the best items-per-second rate of each run name ("BM_x/10000").
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) {
        continue;
      }
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) {
        double& best = rates_[run.benchmark_name()];
        best = std::max(best, static_cast<double>(it->second));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    printf("\nItems per second, best of the repetitions; ratio = ours / peer (libxml2 read and write).\n");
    printf("%10s %14s %14s %8s\n", "items", "ours", "peer", "ratio");
    for (int n : {10000, 100000}) {
      double ours = Rate("BM_Ours_ImportList/" + std::to_string(n));
      double peer = Rate("BM_Peer_Libxml2ReadWrite/" + std::to_string(n));
      printf("%10d %14.0f %14.0f %8.3f\n", n, ours, peer, peer > 0 ? ours / peer : 0.0);
    }
  }

 private:
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  const std::string folder = Folder();
  for (const char* name : {"/source_10000.xml", "/source_100000.xml", "/machine.xml", "/copy.xml"}) {
    unlink((folder + name).c_str());
  }
  rmdir(folder.c_str());
  return 0;
}
