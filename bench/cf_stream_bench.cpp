// A 256 MiB stream in a compound file: our engine writing and reading it,
// beside cp copying a plain file of the same bytes and python3-olefile
// reading the same stream. Also 4 KiB reads at random offsets of the stream,
// with and without the in-memory chain index. Prints MiB/s ratios at the end.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cfstorage/cfengine.h"
#include "median_rates.h"

extern char** environ;

namespace {

using namespace cfengine;

constexpr uint64_t kSize = 256ull << 20;
constexpr uint32_t kChunk = 1u << 20;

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

std::string CompoundFile() { return Folder() + "/big.cf"; }

bool WriteCompound(const std::string& path) {
  StorageHandle* root = nullptr;
  if (FAILED(OpenRoot(path, true, &root))) {
    return false;
  }
  StreamHandle* s = nullptr;
  bool ok = SUCCEEDED(CreateStream(root, L"s", 0, &s));
  for (uint64_t done = 0; ok && done < kSize; done += kChunk) {
    uint32_t n = 0;
    ok = SUCCEEDED(WriteStream(s, Chunk().data(), kChunk, &n)) && n == kChunk;
  }
  CloseStream(s);
  CloseStorage(root);
  return ok;
}

void EnsureFiles() {
  static bool made = [] {
    if (!WriteCompound(CompoundFile())) {
      return false;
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
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    StorageHandle* root = nullptr;
    StreamHandle* s = nullptr;
    if (FAILED(OpenRoot(CompoundFile(), false, &root)) || FAILED(OpenStream(root, L"s", 0, &s))) {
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
    if (total != kSize) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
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

BENCHMARK(BM_Ours_Write)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_Ours_Read)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_Cp_Copy)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_Olefile_Read)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_Ours_RandomRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_Ours_RandomReadNoIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double mib = 1024.0 * 1024.0;
  auto rate = [&](const char* n) { return reporter.Rate(n) / mib; };
  std::printf("\nMiB/s: ours write %.0f, ours read %.0f, cp %.0f, olefile read %.0f\n", rate("BM_Ours_Write"),
              rate("BM_Ours_Read"), rate("BM_Cp_Copy"), rate("BM_Olefile_Read"));
  if (rate("BM_Cp_Copy") > 0 && rate("BM_Olefile_Read") > 0) {
    std::printf("ratios: write/cp %.2f, read/cp %.2f, read/olefile %.2f, random read index/none %.1f\n",
                rate("BM_Ours_Write") / rate("BM_Cp_Copy"), rate("BM_Ours_Read") / rate("BM_Cp_Copy"),
                rate("BM_Ours_Read") / rate("BM_Olefile_Read"),
                rate("BM_Ours_RandomRead") / rate("BM_Ours_RandomReadNoIndex"));
  }
  for (const char* name : {"/big.cf", "/write.cf", "/plain", "/copy"}) {
    unlink((Folder() + name).c_str());
  }
  rmdir(Folder().c_str());
  return 0;
}
