// A 256 MiB stream in a compound file: our engine writing and reading it,
// beside cp copying a plain file of the same bytes and python3-olefile
// reading the same stream, in three interleaved rounds; reads of 64 MiB and
// 1 GiB streams show whether reading stays linear. Also 4 KiB reads at
// random offsets of the stream, with and without the in-memory chain index.
// Prints MiB/s (min / median of the rounds) and ratios at the end.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cfstorage/cfengine.h"

extern char** environ;

namespace {

using namespace cfengine;

constexpr uint64_t kSize = 256ull << 20;
constexpr uint32_t kChunk = 1u << 20;
// Stream sizes read to see that reading stays linear.
constexpr uint64_t kReadSizes[] = {64ull << 20, 256ull << 20, 1024ull << 20};

std::string Folder() {
  static std::string folder = [] {
    char pattern[] = "/tmp/cf_stream_bench.XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return folder;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

const std::vector<char>& Chunk() {
  static std::vector<char> chunk = [] {
    std::vector<char> c(kChunk);
    std::mt19937 rng(1);
    for (char& x : c) {
      x = static_cast<char>(rng());
    }
    return c;
  }();
  return chunk;
}

HRESULT OpenRoot(const std::string& path, bool create, StorageHandle** root) {
  void* h = nullptr;
  HRESULT hr = WQCFM_FileMedium()->Open(Wide(path).c_str(), 0xC0000000u, 0, create ? 2 : 3, 0, &h);
  if (FAILED(hr)) {
    return hr;
  }
  hr = create ? CreateFileStore(nullptr, h, WQCFM_FileMedium(), 0, root)
              : OpenFileStore(nullptr, h, WQCFM_FileMedium(), 1, root);
  if (FAILED(hr)) {
    WQCFM_FileMedium()->Close(h);
  }
  return hr;
}

std::string CompoundFile(uint64_t size = kSize) { return Folder() + "/big" + std::to_string(size >> 20) + ".cf"; }

bool WriteCompound(const std::string& path, uint64_t size = kSize) {
  StorageHandle* root = nullptr;
  if (FAILED(OpenRoot(path, true, &root))) {
    return false;
  }
  StreamHandle* s = nullptr;
  bool ok = SUCCEEDED(CreateStream(root, L"s", 0, &s));
  for (uint64_t done = 0; ok && done < size; done += kChunk) {
    uint32_t n = 0;
    ok = SUCCEEDED(WriteStream(s, Chunk().data(), kChunk, &n)) && n == kChunk;
  }
  CloseStream(s);
  CloseStorage(root);
  return ok;
}

void EnsureFiles() {
  static bool made = [] {
    for (uint64_t size : kReadSizes) {
      if (!WriteCompound(CompoundFile(size), size)) {
        return false;
      }
    }
    FILE* f = fopen((Folder() + "/plain").c_str(), "wb");
    for (uint64_t done = 0; f != nullptr && done < kSize; done += kChunk) {
      fwrite(Chunk().data(), 1, kChunk, f);
    }
    if (f != nullptr) {
      fclose(f);
    }
    return true;
  }();
  (void)made;
}

int Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

void BM_Ours_Write(benchmark::State& state) {
  for (auto _ : state) {
    if (!WriteCompound(Folder() + "/write.cf")) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Ours_Read(benchmark::State& state) {
  EnsureFiles();
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    StorageHandle* root = nullptr;
    StreamHandle* s = nullptr;
    if (FAILED(OpenRoot(CompoundFile(size), false, &root)) || FAILED(OpenStream(root, L"s", 0, &s))) {
      state.SkipWithError("open failed");
      return;
    }
    uint64_t total = 0;
    uint32_t got = 0;
    while (SUCCEEDED(ReadStream(s, buf.data(), kChunk, &got)) && got != 0) {
      total += got;
    }
    CloseStream(s);
    CloseStorage(root);
    if (total != size) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Cp_Copy(benchmark::State& state) {
  EnsureFiles();
  for (auto _ : state) {
    if (Run({"cp", Folder() + "/plain", Folder() + "/copy"}) != 0) {
      state.SkipWithError("cp failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Olefile_Read(benchmark::State& state) {
  EnsureFiles();
  const std::string script =
      "import olefile,sys\n"
      "d=olefile.OleFileIO(sys.argv[1]).openstream('s').read()\n"
      "sys.exit(0 if len(d)==" + std::to_string(kSize) + " else 1)\n";
  for (auto _ : state) {
    if (Run({"/usr/bin/python3", "-c", script, CompoundFile()}) != 0) {
      state.SkipWithError("olefile failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// 4 KiB at 2000 random offsets: the chain index turns each look-up into one
// step instead of a walk from the nearest earlier position.
void RandomReads(benchmark::State& state, bool indexed) {
  EnsureFiles();
  SetChainIndexEnabled(indexed);
  std::vector<char> buf(4096);
  for (auto _ : state) {
    StorageHandle* root = nullptr;
    StreamHandle* s = nullptr;
    if (FAILED(OpenRoot(CompoundFile(), false, &root)) || FAILED(OpenStream(root, L"s", 0, &s))) {
      state.SkipWithError("open failed");
      return;
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
      uint32_t got = 0;
      SeekStream(s, static_cast<int64_t>(rng() % (kSize - 4096)), 0, nullptr);
      ReadStream(s, buf.data(), 4096, &got);
    }
    CloseStream(s);
    CloseStorage(root);
  }
  SetChainIndexEnabled(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2000 * 4096));
}
void BM_Ours_RandomRead(benchmark::State& state) { RandomReads(state, true); }
void BM_Ours_RandomReadNoIndex(benchmark::State& state) { RandomReads(state, false); }

// Every run's rate, by name (with its argument), in the order they ran.
class RoundsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (!run.error_occurred && run.run_type == Run::RT_Iteration && it != run.counters.end()) {
        rates_[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)].push_back(it->second.value / (1024.0 * 1024.0));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // MiB/s of the named benchmark: min and median over its runs (0 when it
  // did not run).
  std::pair<double, double> MinMedian(const std::string& name) const {
    auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) {
      return {0, 0};
    }
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Three rounds, each holding every measurement once, so a busy moment of
  // the machine hits ours and the peer alike.
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("BM_Ours_Write", BM_Ours_Write)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_Cp_Copy", BM_Cp_Copy)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
    for (uint64_t size : kReadSizes) {
      benchmark::RegisterBenchmark("BM_Ours_Read", BM_Ours_Read)
          ->Arg(static_cast<int64_t>(size >> 20))
          ->Iterations(2)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark("BM_Olefile_Read", BM_Olefile_Read)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_Ours_RandomRead", BM_Ours_RandomRead)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_Ours_RandomReadNoIndex", BM_Ours_RandomReadNoIndex)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  RoundsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto show = [&](const char* label, const std::string& name) {
    auto [lo, med] = reporter.MinMedian(name);
    std::printf("  %-28s %8.0f / %8.0f MiB/s\n", label, lo, med);
    return std::make_pair(lo, med);
  };
  std::printf("\nMiB/s, min / median of the rounds:\n");
  auto write = show("ours write 256 MiB", "BM_Ours_Write");
  auto cp = show("cp 256 MiB", "BM_Cp_Copy");
  std::pair<double, double> read[3];
  for (int i = 0; i < 3; ++i) {
    std::string label = "ours read " + std::to_string(kReadSizes[i] >> 20) + " MiB";
    read[i] = show(label.c_str(), "BM_Ours_Read/" + std::to_string(kReadSizes[i] >> 20));
  }
  auto ole = show("olefile read 256 MiB", "BM_Olefile_Read");
  auto random = show("random 4 KiB reads, index", "BM_Ours_RandomRead");
  auto none = show("random 4 KiB reads, no index", "BM_Ours_RandomReadNoIndex");
  if (cp.first > 0 && cp.second > 0) {
    std::printf("ratios (min / median): write/cp %.2f / %.2f, read/cp %.2f / %.2f, read/olefile %.2f\n",
                write.first / cp.first, write.second / cp.second, read[1].first / cp.first,
                read[1].second / cp.second, ole.second > 0 ? read[1].second / ole.second : 0.0);
    std::printf("read rate, 1 GiB over 64 MiB (1.00 or more: linear): %.2f; random read index/none %.1f\n",
                read[0].second > 0 ? read[2].second / read[0].second : 0.0,
                none.second > 0 ? random.second / none.second : 0.0);
  }
  for (uint64_t size : kReadSizes) {
    unlink(CompoundFile(size).c_str());
  }
  for (const char* name : {"/write.cf", "/plain", "/copy"}) {
    unlink((Folder() + name).c_str());
  }
  rmdir(Folder().c_str());
  return 0;
}
