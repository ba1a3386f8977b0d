// A listing page of the document library read into item records: a 64 MiB
// page beside an 8 MiB one, in three interleaved rounds (bench/rounds.h).
// Read in time linear in the page, the two byte rates are alike (goal: the
// large page at least half the small one's rate; a reader that walks the
// array from its head for every item gets an eighth and less). Then the
// peak memory a fresh process adds reading the 64 MiB page, over the page's
// size (goal: under 12). Exits with 1 when a goal is missed.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rounds.h"
#include "web/wqcloud.h"
#include "web/wqcloudparse.h"

namespace {

constexpr size_t kSmall = 8u << 20;
constexpr size_t kLarge = 64u << 20;
constexpr double kRateGoal = 0.5;
constexpr double kMemoryGoal = 12.0;

// A "children" page of about size bytes, its items shaped as the service
// sends them.
std::string Page(size_t size) {
  std::string page = R"({"@odata.context":"https://contoso.example/_api/v2.0/$metadata","value":[)";
  page.reserve(size + 1024);
  char item[1024];
  for (unsigned i = 0; page.size() < size; ++i) {
    const int n = snprintf(
        item, sizeof(item),
        R"(%s{"id":"01ABCDEF%08uZ","name":"report %u.yaf","webUrl":"https://contoso.example/sites/team/)"
        R"(Shared%%20Documents/af/report%%20%u.yaf","size":%u,"createdDateTime":"2024-03-01T10:00:00Z",)"
        R"("lastModifiedDateTime":"2024-03-02T11:%02u:00Z","createdBy":{"user":{"displayName":"Ann Example"}},)"
        R"("lastModifiedBy":{"user":{"displayName":"Bob Example"}},"file":{"mimeType":"application/octet-stream"},)"
        R"("parentReference":{"driveId":"b!D1","id":"01PARENT","path":"/drives/b!D1/root:/af"}})",
        i == 0 ? "" : ",", i, i, i, 1000 + i, i % 60);
    page.append(item, static_cast<size_t>(n));
  }
  page += "]}";
  return page;
}

const std::string& SmallPage() {
  static const std::string page = Page(kSmall);
  return page;
}

const std::string& LargePage() {
  static const std::string page = Page(kLarge);
  return page;
}

bool ReadPage(const std::string& page, uint32_t* count) {
  WQCloudItem** items = nullptr;
  wchar_t* next = nullptr;
  const HRESULT hr = wqcloud::ParseItemList(page.data(), static_cast<uint32_t>(page.size()), &items, count, &next,
                                            0, 0, 0);
  WQCLOUD_FreeItems(items, *count);
  free(next);
  return SUCCEEDED(hr);
}

void ReadAndCount(benchmark::State& state, const std::string& page) {
  uint32_t count = 0;
  for (auto _ : state) {
    if (!ReadPage(page, &count)) {
      state.SkipWithError("the page did not parse");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  state.counters["items"] = count;
}

// The peak resident size a fresh process adds by reading the large page
// once (the page itself made before the count starts), over the page's
// size; 0 when it cannot be measured.
double PeakOverPage() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    return 0;
  }
  self[n] = '\0';
  FILE* child = popen(("'" + std::string(self) + "' --peak-child").c_str(), "r");
  if (child == nullptr) {
    return 0;
  }
  double over = 0;
  if (fscanf(child, "%lf", &over) != 1) {
    over = 0;
  }
  return pclose(child) == 0 ? over : 0;
}

// The child's side: what reading the page added to the peak, over its size.
int PeakChild() {
  const std::string& page = LargePage();
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  uint32_t count = 0;
  if (!ReadPage(page, &count)) {
    return 1;
  }
  getrusage(RUSAGE_SELF, &after);
  printf("%.3f\n", static_cast<double>(after.ru_maxrss - before.ru_maxrss) * 1024.0 / static_cast<double>(page.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--peak-child") == 0) {
    return PeakChild();
  }
  benchmark::Initialize(&argc, argv);
  // Made before any timing, so neither side pays for it, and each read once
  // so that neither pays for the first growth of the heap.
  printf("pages: %zu and %zu bytes\n", SmallPage().size(), LargePage().size());
  uint32_t count = 0;
  if (!ReadPage(SmallPage(), &count) || !ReadPage(LargePage(), &count)) {
    fprintf(stderr, "the pages do not parse\n");
    return 1;
  }
  const int kRounds = 3;
  const std::vector<rounds::Pair> pairs = {
      {"listing page 64 MiB over 8 MiB", [](benchmark::State& s) { ReadAndCount(s, LargePage()); },
       [](benchmark::State& s) { ReadAndCount(s, SmallPage()); }, kRateGoal},
  };
  rounds::Register(pairs, kRounds, [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
  });
  rounds::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool met = rounds::PrintRatios(reporter, pairs, kRounds);
  const double peak = PeakOverPage();
  printf("\npeak memory reading the 64 MiB page: %.2f times the page (goal < %.0f) %s\n", peak, kMemoryGoal,
         peak > 0 && peak < kMemoryGoal ? "met" : "MISSED");
  met = met && peak > 0 && peak < kMemoryGoal;
  benchmark::Shutdown();
  return met ? 0 : 1;
}
