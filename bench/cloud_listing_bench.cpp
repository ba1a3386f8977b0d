// A listing page of the document library read into item records: a 64 MiB
// page beside an 8 MiB one, in three interleaved rounds (bench/rounds.h).
// Read in time linear in the page, the two byte rates are alike (goal: the
// large page at least half the small one's rate; a reader that walks the
// array from its head for every item gets an eighth and less). Then the
// peak memory of a process that reads the 64 MiB page, over the page's
// size (goal: under 12). Exits with 1 when a goal is missed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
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

// The peak resident size a child adds by reading the large page once, over
// the page's size; 0 when it cannot be measured.
double PeakOverPage() {
  const std::string& page = LargePage();
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) {
    return 0;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeEnds[0]);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    uint32_t count = 0;
    double grown = -1;
    if (ReadPage(page, &count)) {
      getrusage(RUSAGE_SELF, &after);
      grown = static_cast<double>(after.ru_maxrss - before.ru_maxrss) * 1024.0;
    }
    const ssize_t written = write(pipeEnds[1], &grown, sizeof(grown));
    _exit(written == static_cast<ssize_t>(sizeof(grown)) ? 0 : 1);
  }
  close(pipeEnds[1]);
  double grown = -1;
  const ssize_t got = pid > 0 ? read(pipeEnds[0], &grown, sizeof(grown)) : -1;
  close(pipeEnds[0]);
  int status = 0;
  if (pid > 0) {
    waitpid(pid, &status, 0);
  }
  return got == static_cast<ssize_t>(sizeof(grown)) && grown >= 0 ? grown / static_cast<double>(page.size()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Made before any timing, so neither side pays for it.
  printf("pages: %zu and %zu bytes\n", SmallPage().size(), LargePage().size());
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
