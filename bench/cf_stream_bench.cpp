// A 256 MiB stream in a compound file: our engine writing it into a new file
// in one batch, as the product stores an entry, beside cp copying a plain
// file of the same bytes and the copy synced (fdatasync) inside the timing,
// so both end with their bytes on the disk; and reading it (what is read is
// dropped) beside `dd of=/dev/null bs=1M` reading the plain file, in three
// interleaved rounds (bench/rounds.h), the read checked against its goal of
// 0.8. After the ratios, the syncs each writer made. Then python3-olefile
// reading the same stream, reads of 64 MiB and 1 GiB streams (whether
// reading stays linear) and 4 KiB reads at random offsets of the stream,
// with and without the in-memory chain index. Exits with 1 when the read
// misses its goal.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cfstorage/cfengine.h"
#include "rounds.h"
#include "work_folder.h"

extern char** environ;

namespace {

using namespace cfengine;

constexpr uint64_t kSize = 256ull << 20;
constexpr uint32_t kChunk = 1u << 20;
// Stream sizes read to see that reading stays linear.
constexpr uint64_t kReadSizes[] = {64ull << 20, 256ull << 20, 1024ull << 20};

// A private work folder under TMPDIR (/tmp when unset); empty when none
// could be made, as fixed names in a shared folder are for anyone to take.
std::string Folder() {
  static std::string folder = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/cf_stream_bench.XXXXXX";
    const char* made = mkdtemp(pattern.data());
    return std::string(made != nullptr ? made : "");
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

// The engine's commit syncs, counted while our write is timed.
int64_t g_syncs = 0;
int CountedSync(int fd) {
  ++g_syncs;
  return fdatasync(fd);
}
std::vector<int64_t> g_writeSyncs;

bool WriteCompound(const std::string& path, uint64_t size = kSize) {
  StorageHandle* root = nullptr;
  if (FAILED(OpenRoot(path, true, &root))) {
    return false;
  }
  StreamHandle* s = nullptr;
  bool ok = SUCCEEDED(BeginBatch(root));
  const bool batched = ok;
  ok = ok && SUCCEEDED(CreateStream(root, L"s", 0, &s));
  for (uint64_t done = 0; ok && done < size; done += kChunk) {
    uint32_t n = 0;
    ok = SUCCEEDED(WriteStream(s, Chunk().data(), kChunk, &n)) && n == kChunk;
  }
  if (s != nullptr) {
    CloseStream(s);
  }
  ok = batched && SUCCEEDED(EndBatch(root)) && ok;
  CloseStorage(root);
  return ok;
}

// The copy's bytes on the disk, as our write's are after its commit.
bool SyncFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = fdatasync(fd) == 0;
  close(fd);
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
  work_folder::g_child = pid;
  int status = 0;
  waitpid(pid, &status, 0);
  work_folder::g_child = 0;
  return status;
}

void BM_Ours_Write(benchmark::State& state) {
  for (auto _ : state) {
    g_syncs = 0;
    g_commitSync = CountedSync;
    const bool ok = WriteCompound(Folder() + "/write.cf");
    g_commitSync = fdatasync;
    g_writeSyncs.push_back(g_syncs);
    if (!ok) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void OursRead(benchmark::State& state, uint64_t size) {
  EnsureFiles();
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

// The peer of our read: reads the plain file, writes nothing.
void BM_Ours_Read(benchmark::State& state) { OursRead(state, static_cast<uint64_t>(state.range(0)) << 20); }

void BM_Dd_Read(benchmark::State& state) {
  EnsureFiles();
  for (auto _ : state) {
    if (Run({"dd", "if=" + Folder() + "/plain", "of=/dev/null", "bs=1M", "status=none"}) != 0) {
      state.SkipWithError("dd failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Cp_Copy(benchmark::State& state) {
  EnsureFiles();
  for (auto _ : state) {
    if (Run({"cp", Folder() + "/plain", Folder() + "/copy"}) != 0 || !SyncFile(Folder() + "/copy")) {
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (Folder().empty()) {
    fprintf(stderr, "cannot make a work folder\n");
    return 1;
  }
  work_folder::RemoveOnSignal(Folder());
  constexpr int kRounds = 3;
  const std::vector<rounds::Pair> pairs = {
      {"write 256 MiB / cp + fdatasync", BM_Ours_Write, BM_Cp_Copy},
      {"read 256 MiB / dd of=/dev/null bs=1M", [](benchmark::State& s) { OursRead(s, kSize); }, BM_Dd_Read, 0.8},
  };
  rounds::Register(pairs, kRounds, [](benchmark::internal::Benchmark* b) {
    b->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
  });
  // After the rounds: the olefile peer and the linearity of reading.
  benchmark::RegisterBenchmark("olefile read 256 MiB", BM_Olefile_Read)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (uint64_t size : kReadSizes) {
    benchmark::RegisterBenchmark(("ours read " + std::to_string(size >> 20) + " MiB").c_str(), BM_Ours_Read)
        ->Arg(static_cast<int64_t>(size >> 20))
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("random 4 KiB reads, index", BM_Ours_RandomRead)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("random 4 KiB reads, no index", BM_Ours_RandomReadNoIndex)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  rounds::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool met = rounds::PrintRatios(reporter, pairs, kRounds);
  if (!g_writeSyncs.empty()) {
    std::sort(g_writeSyncs.begin(), g_writeSyncs.end());
    std::printf("syncs per 256 MiB stream written (median of %zu writes): ours %lld (commits), cp + fdatasync 1\n",
                g_writeSyncs.size(), static_cast<long long>(g_writeSyncs[g_writeSyncs.size() / 2]));
  }
  const double ole = reporter.Rate("olefile read 256 MiB");
  const double read64 = reporter.Rate("ours read 64 MiB");
  const double read256 = reporter.Rate("ours read 256 MiB");
  const double read1024 = reporter.Rate("ours read 1024 MiB");
  const double random = reporter.Rate("random 4 KiB reads, index");
  const double none = reporter.Rate("random 4 KiB reads, no index");
  if (ole > 0 && read256 > 0) {
    std::printf("read 256 MiB / olefile %.2f\n", read256 / ole);
  }
  if (read64 > 0 && read1024 > 0) {
    std::printf("read rate, 1 GiB over 64 MiB (1.00 or more: linear): %.2f\n", read1024 / read64);
  }
  if (random > 0 && none > 0) {
    std::printf("random 4 KiB reads, index over none: %.1f\n", random / none);
  }
  for (uint64_t size : kReadSizes) {
    unlink(CompoundFile(size).c_str());
  }
  for (const char* name : {"/write.cf", "/plain", "/copy"}) {
    unlink((Folder() + name).c_str());
  }
  rmdir(Folder().c_str());
  benchmark::Shutdown();
  return met ? 0 : 1;
}
