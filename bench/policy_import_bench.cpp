// ip of a list policy with many items: WQPOL_Import of an export file whose
// list holds N items into an empty machine file, beside libxml2 reading the
// same file and writing it back formatted (the least any import of it must
// do). Every N is run alike: one import (one read and write) per benchmark,
// in interleaved rounds, the sources made before the first round, so no
// size meets a colder or warmer process than another. The ratio ours / peer
// per item count shows whether the import stays linear: the goal is that
// the ratio at the largest N is at least 0.75 of the ratio at the smallest
// (an import that searched the list again for each item fell tenfold with
// every tenfold N). Exits with 1 when the goal is missed; the work folder
// (under TMPDIR, /tmp when unset) goes at the end.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "policy/policies.h"
#include "rounds.h"
#include "work_folder.h"

namespace {

constexpr int kRounds = 5;
const int64_t kSizes[] = {10000, 30000, 100000};
constexpr double kLinearGoal = 0.75;

std::string Folder() {
  static std::string folder = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/policy_import_bench.XXXXXX";
    const char* made = mkdtemp(pattern.data());
    return std::string(made != nullptr ? made : "");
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

void OursImportList(benchmark::State& state, int64_t n) {
  const std::string source = Source(n);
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
  state.SetItemsProcessed(state.iterations() * n);
}

void PeerLibxml2ReadWrite(benchmark::State& state, int64_t n) {
  const std::string source = Source(n);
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
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (Folder().empty()) {
    fprintf(stderr, "cannot make a work folder\n");
    return 1;
  }
  work_folder::RemoveOnSignal(Folder());
  std::vector<rounds::Pair> pairs;
  for (int64_t n : kSizes) {
    Source(n);
    pairs.push_back({"ip " + std::to_string(n) + " items / libxml2 read + write",
                     [n](benchmark::State& s) { OursImportList(s, n); },
                     [n](benchmark::State& s) { PeerLibxml2ReadWrite(s, n); }});
  }
  rounds::Register(pairs, kRounds, [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  });
  rounds::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  rounds::PrintRatios(reporter, pairs, kRounds);
  // Linear like the peer: the ratio holds from the smallest N to the largest.
  auto medianRatio = [&](const rounds::Pair& p) { return rounds::MedianRatio(reporter, p, kRounds); };
  const double small = medianRatio(pairs.front());
  const double large = medianRatio(pairs.back());
  const double held = small > 0 ? large / small : 0;
  const bool met = held >= kLinearGoal;
  printf("ratio at %lld items over ratio at %lld items (medians): %.2f   goal at least %.2f: %s\n",
         static_cast<long long>(kSizes[2]), static_cast<long long>(kSizes[0]), held, kLinearGoal,
         met ? "met" : "MISSED");
  benchmark::Shutdown();
  nftw(Folder().c_str(), work_folder::RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  return met ? 0 : 1;
}
