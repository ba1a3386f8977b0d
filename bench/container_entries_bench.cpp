// N small entries (16 bytes each) stored one after another into one new
// container through the handle functions, then the container closed, each
// time in a fresh process (this program started again), so every round pays
// what a first `vyrcmd` run pays; then the container opened as `si` opens it
// (no unlock) and opened with its password and listed whole. For each N:
// entries per second, bytes and write calls per entry (what the storing
// process handed to write(2), as /proc/self/io counts them), and the open and
// listing times, and the time the storing process spent in the commits'
// fdatasync calls. Linear storing keeps the bytes per entry flat as N grows.
// For each N, the storing process's processor time and the bytes it read an
// entry, and those reads over the size of the file it left (goal: at most
// 2, by the median round). The last lines set the cost per entry of the
// largest N against the smallest, elapsed and in processor time (goals: at
// most 1.3 elapsed and 1.2 in processor time, by the median round), and with
// N = 65535 the time to store and close them in the first round and by the
// median; a missed goal ends it with 1.
// Beside it, the disk's own floor in the same folder: one 4 KiB block
// rewritten and fdatasync'd (65535 of them are the least a store that makes
// every entry durable on its own can take there), the peer's commit of one
// row (one run of three blocks) and the least a commit of ours can write
// (the header at offset 0 and a run of four blocks elsewhere).
// From a run of its own (untimed), what one commit writes: its places
// (write calls), 4 KiB blocks and the disk's write requests.
// And the peer in the same rounds: SQLite in WAL mode, one row a
// transaction, in the same folder (ours first in odd rounds, SQLite first in
// even ones), with synchronous=FULL (each row durable when its insert
// returns) and synchronous=NORMAL (synced at a checkpoint and the close, the
// guarantee closest to ours: an entry of ours is durable at the next commit
// or the close), what each side guarantees printed beside them, with bytes
// and writes per entry, and the ratio SQLite time / ours for each N (goal,
// against FULL, by the median of the five rounds: at least 0.8 from 250 up
// to 4096 entries, 0.6 beyond; none below 250, where the session's own
// commits outweigh its entries); then for
// each N what the least commit of ours leaves of FULL's time a row for all
// else, beside what ours spends outside and inside fdatasync now. Built
// without SQLite, those rows are left out.
//
// Usage: container_entries_bench [benchmark flags] [N...]   (default 250 1000 4000)
// The containers and registry files go to a work folder under TMPDIR (/tmp
// when unset), removed with all in it at the end.
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cfstorage/cfengine.h"
#include "container/wqvyr.h"
#include "container/wqyfs.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "proc_io.h"
#include "small_entries.h"
#include "work_folder.h"

#ifdef VYR_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace {

constexpr const char* kStoreMode = "--store-in-this-process";
// The storing process works in its parent's folder.
std::string g_folder;

const wchar_t kOwner[] = L"owner";
const wchar_t kPassword[] = L"Owner-Pass-2024!x";

std::string Folder() {
  static std::string folder = [] {
    if (!g_folder.empty()) {
      return g_folder;
    }
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/container_entries_bench.XXXXXX";
    const char* made = mkdtemp(pattern.data());
    return std::string(made != nullptr ? made : "");
  }();
  return folder;
}

// The work folder and all in it; links are removed, never followed.
void RemoveFolder() {
  if (!Folder().empty()) {
    nftw(Folder().c_str(), work_folder::RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  }
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Bytes and calls this process has handed to write(2) and its kin so far.
using Io = proc_io::Io;
Io ReadIo() { return proc_io::Counted(true); }

bool Setup() { return !Folder().empty() && small_entries::SetUp(Folder()); }

struct Result {
  double storeSeconds = 0;
  double storeCpuSeconds = 0;  // user and system time of this process
  double bytesPerEntry = 0;
  double callsPerEntry = 0;
  double openSeconds = 0;
  double listSeconds = 0;
  double syncSeconds = 0;  // inside the commits' fdatasync calls
  double syncs = 0;
  double readsPerEntry = 0;  // bytes the storing process read, create to close
  double fileBytes = 0;      // the container's size after the close
};
std::map<int64_t, std::vector<Result>> g_results;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double CpuSeconds() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double g_syncSeconds = 0;
int64_t g_syncs = 0;

int TimedSync(int fd) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = fdatasync(fd);
  g_syncSeconds += Since(start);
  ++g_syncs;
  return rc;
}

// The shape of each commit, in a run of its own (untimed): the write calls
// and 4 KiB blocks this process handed the kernel since the sync before,
// read at each sync, and the write requests the disk under the folder
// completed in the whole run (other processes' included).
bool g_countShape = false;
Io g_lastIo;
std::vector<double> g_places, g_blocks;

int CountingSync(int fd) {
  const Io now = ReadIo();
  g_places.push_back(static_cast<double>(now.calls - g_lastIo.calls));
  g_blocks.push_back(static_cast<double>((now.bytes - g_lastIo.bytes + 4095) / 4096));
  const int rc = fdatasync(fd);
  g_lastIo = ReadIo();
  return rc;
}

// Write requests the block device holding folder has completed, or -1.
int64_t DiskWriteRequests(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) {
    return -1;
  }
  std::ifstream f("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                  "/stat");
  int64_t readIos = 0, readMerges = 0, readSectors = 0, readTicks = 0, writeIos = -1;
  f >> readIos >> readMerges >> readSectors >> readTicks >> writeIos;
  return f ? writeIos : -1;
}

// Stores n entries into a new container and closes it, in this process.
bool StoreHere(const std::wstring& path, int64_t n, Result* r) {
  unlink(std::string(path.begin(), path.end()).c_str());
  WQVyrHandle h = nullptr;
  uint8_t id[16];
  if (FAILED(WQVYR_Create(path.c_str(), 0, nullptr, &h)) || FAILED(WQVYR_AddPasswordAccess(h, kOwner, kPassword, id))) {
    return false;
  }
  const Io before = ReadIo();
  const Io readBefore = proc_io::Counted(false);
  const double cpu = CpuSeconds();
  cfengine::g_commitSync = g_countShape ? CountingSync : TimedSync;
  g_lastIo = before;
  g_syncSeconds = 0;
  g_syncs = 0;
  const auto start = std::chrono::steady_clock::now();
  bool ok = small_entries::Write(h, n);
  ok = SUCCEEDED(WQVYR_Close(h, nullptr, nullptr)) && ok;
  r->storeSeconds = Since(start);
  r->syncSeconds = g_syncSeconds;
  r->syncs = static_cast<double>(g_syncs);
  r->storeCpuSeconds = CpuSeconds() - cpu;
  const Io after = ReadIo();
  r->bytesPerEntry = static_cast<double>(after.bytes - before.bytes) / static_cast<double>(n);
  r->callsPerEntry = static_cast<double>(after.calls - before.calls) / static_cast<double>(n);
  r->readsPerEntry =
      static_cast<double>(proc_io::Counted(false).bytes - readBefore.bytes) / static_cast<double>(n);
  struct stat st {};
  r->fileBytes = stat(std::string(path.begin(), path.end()).c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
  return ok;
}

// StoreHere in a fresh process: this program started again in its store
// mode, its result read from a pipe.
bool Store(const std::wstring& path, int64_t n, Result* r) {
  std::string reply;
  if (!work_folder::RunSelf({kStoreMode, Folder(), std::string(path.begin(), path.end()), std::to_string(n)}, &reply)) {
    return false;
  }
  return sscanf(reply.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &r->storeSeconds, &r->storeCpuSeconds,
                &r->bytesPerEntry, &r->callsPerEntry, &r->syncSeconds, &r->syncs, &r->readsPerEntry,
                &r->fileBytes) == 8;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// What a commit writes, from a store of n entries in a fresh process.
struct Shape {
  double places = 0;  // write calls a sync, median
  double placesMax = 0;
  double blocks = 0;  // 4 KiB blocks a sync, median
  double blocksMax = 0;
  double requests = -1;  // the disk's write requests a sync
};

bool MeasureShape(const std::wstring& path, int64_t n, Shape* shape) {
  std::string reply;
  if (!work_folder::RunSelf({kStoreMode, Folder(), std::string(path.begin(), path.end()), std::to_string(n), "shape"},
                            &reply)) {
    return false;
  }
  return sscanf(reply.c_str(), "%lf %lf %lf %lf %lf", &shape->places, &shape->placesMax, &shape->blocks,
                &shape->blocksMax, &shape->requests) == 5;
}

// The store mode: FOLDER PATH N [shape]; prints the result on one line.
int StoreMode(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && strcmp(argv[5], "shape") == 0)) {
    return 2;
  }
  g_folder = argv[2];
  g_countShape = argc == 6;
  const std::string path = argv[3];
  Result r;
  const int64_t requests = DiskWriteRequests(g_folder);
  if (!Setup() || !StoreHere(std::wstring(path.begin(), path.end()), atoll(argv[4]), &r)) {
    return 1;
  }
  if (g_countShape) {
    const int64_t after = DiskWriteRequests(g_folder);
    printf("%.1f %.0f %.1f %.0f %.2f\n", Median(g_places), *std::max_element(g_places.begin(), g_places.end()),
           Median(g_blocks), *std::max_element(g_blocks.begin(), g_blocks.end()),
           requests >= 0 && after >= 0 ? static_cast<double>(after - requests) / static_cast<double>(g_places.size())
                                       : -1.0);
    WQVYR_Terminate();
    return 0;
  }
  printf("%.9f %.9f %.3f %.3f %.9f %.0f %.3f %.0f\n", r.storeSeconds, r.storeCpuSeconds, r.bytesPerEntry,
         r.callsPerEntry, r.syncSeconds, r.syncs, r.readsPerEntry, r.fileBytes);
  WQVYR_Terminate();
  return 0;
}

// Opens as si does (no unlock), then with the password and lists every
// entry of the root folder.
bool OpenAndList(const std::wstring& path, int64_t n, Result* r) {
  auto start = std::chrono::steady_clock::now();
  WQComPtr<iYFS> yfs;
  if (FAILED(WQYFS_OpenContainer(path.c_str(), 0, nullptr, nullptr, yfs.Put()))) {
    return false;
  }
  yfs.Reset();
  r->openSeconds = Since(start);
  start = std::chrono::steady_clock::now();
  WQVyrHandle h = nullptr;
  if (FAILED(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD, kOwner, kPassword, nullptr, nullptr, &h))) {
    return false;
  }
  const int64_t seen = small_entries::FindAll(h, [](const WQVyrFindData&) { return true; });
  WQVYR_Close(h, nullptr, nullptr);
  r->listSeconds = Since(start);
  return seen == n;
}

void BM_StoreEntries(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::wstring path = Wide(Folder() + "/many.vyr");
  for (auto _ : state) {
    Result r;
    if (!Store(path, n, &r) || !OpenAndList(path, n, &r)) {
      state.SkipWithError("store or listing failed");
      return;
    }
    state.SetIterationTime(r.storeSeconds);
    g_results[n].push_back(r);
  }
  state.SetItemsProcessed(n * static_cast<int64_t>(state.iterations()));  // entries a second
  unlink(std::string(path.begin(), path.end()).c_str());
}

#ifdef VYR_BENCH_SQLITE
// The peer: SQLite in WAL mode, one row of the same 16 bytes a
// transaction, in the same folder; timed from the first row to the close,
// as ours is. synchronous=FULL syncs the log at every commit: a row is
// durable when its insert returns. synchronous=NORMAL syncs only at a
// checkpoint and the close: a power loss keeps the database whole but may
// take the rows of the last transactions, as ours may take its last commit.
struct PeerMode {
  const char* name;
  const char* pragma;
};
constexpr PeerMode kPeerModes[] = {{"FULL", "PRAGMA synchronous=FULL;"}, {"NORMAL", "PRAGMA synchronous=NORMAL;"}};
std::map<int64_t, std::vector<Result>> g_peer[std::size(kPeerModes)];

bool PeerStore(const std::string& path, int64_t n, const PeerMode& mode, Result* r) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    unlink((path + suffix).c_str());
  }
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) == SQLITE_OK &&
       sqlite3_exec(db, mode.pragma, nullptr, nullptr, nullptr) == SQLITE_OK &&
       sqlite3_exec(db, "CREATE TABLE entries(name TEXT PRIMARY KEY, data BLOB NOT NULL);", nullptr, nullptr,
                    nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO entries VALUES(?1, ?2)", -1, &insert, nullptr) == SQLITE_OK;
  const Io before = ReadIo();
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; ok && i < n; ++i) {
    char data[32];
    snprintf(data, sizeof data, "entry %010lld", static_cast<long long>(i));
    const std::string name = "e" + std::to_string(i);
    ok = sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_bind_blob(insert, 2, data, 16, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
  }
  sqlite3_finalize(insert);
  ok = sqlite3_close(db) == SQLITE_OK && ok;
  r->storeSeconds = Since(start);
  r->storeCpuSeconds = CpuSeconds() - cpu;
  const Io after = ReadIo();
  r->bytesPerEntry = static_cast<double>(after.bytes - before.bytes) / static_cast<double>(n);
  r->callsPerEntry = static_cast<double>(after.calls - before.calls) / static_cast<double>(n);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    unlink((path + suffix).c_str());
  }
  return ok;
}

// range(0): N; range(1): the index in kPeerModes.
void BM_PeerEntries(benchmark::State& state) {
  const int64_t n = state.range(0);
  const size_t mode = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    Result r;
    if (!PeerStore(Folder() + "/peer.db", n, kPeerModes[mode], &r)) {
      state.SkipWithError("SQLite store failed");
      return;
    }
    state.SetIterationTime(r.storeSeconds);
    g_peer[mode][n].push_back(r);
  }
  state.SetItemsProcessed(n * static_cast<int64_t>(state.iterations()));  // entries a second
}
#endif

// The disk's floor, in a 1 MiB file of the work folder written and synced
// first: kFloorSyncs times a shape of writes, each followed by fdatasync.
// Runs take three places in turn, as a commit of ours never writes over
// what the last header names.
constexpr int kFloorSyncs = 2000;
struct FloorShape {
  const char* what;
  bool header;    // the 512 bytes at offset 0 as well
  int runBlocks;  // 4 KiB blocks of the run
  bool inPlace;   // the same block each time
};
constexpr FloorShape kShapes[] = {
    {"one 4 KiB block rewritten", false, 1, true},
    // SQLite's commit of one small row: two WAL frames of 4120 bytes, three blocks.
    {"the peer's commit: one run of 3 blocks", false, 3, false},
    // The fewest a new small stream of the format changes under a header
    // switch: the directory sector with the entry and its parent's link, the
    // FAT sector naming where that sector went, the mini FAT sector chaining
    // the data and the mini stream sector holding it.
    {"ours at the least: the header and a run of 4 blocks", true, 4, false},
};
std::vector<double> g_floor[std::size(kShapes)];

void BM_DiskFloor(benchmark::State& state) {
  const FloorShape& shape = kShapes[state.range(0)];
  const std::string path = Folder() + "/floor.bin";
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::vector<char> block(static_cast<size_t>(shape.runBlocks) * 4096, 'x');
  bool ok = fd >= 0;
  for (int i = 0; ok && i < 256; ++i) {
    ok = pwrite(fd, block.data(), 4096, static_cast<off_t>(i) * 4096) == 4096;
  }
  ok = ok && fsync(fd) == 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; ok && i < kFloorSyncs; ++i) {
      block[0] = static_cast<char>(i);
      const off_t at = shape.inPlace ? static_cast<off_t>(i % 256) * 4096 : static_cast<off_t>(16 + (i % 3) * 8) * 4096;
      ok = (!shape.header || pwrite(fd, block.data(), 512, 0) == 512) &&
           pwrite(fd, block.data(), block.size(), at) == static_cast<ssize_t>(block.size()) && fdatasync(fd) == 0;
    }
    const double seconds = Since(start);
    state.SetIterationTime(seconds);
    g_floor[state.range(0)].push_back(seconds / kFloorSyncs);
  }
  if (fd >= 0) {
    close(fd);
  }
  unlink(path.c_str());
  if (!ok) {
    state.SkipWithError("write or sync failed");
  }
}

constexpr int kRounds = 5;
// SQLite WAL synchronous=FULL time / ours the median round must reach.
double PeerGoal(int64_t n) { return n <= 4096 ? 0.8 : 0.6; }
// Below this many entries a session's own commits (the first entries' and
// the close's, with its seal) outweigh what its entries cost: no goal.
constexpr int64_t kPeerGoalFrom = 250;
// The largest N's processor time an entry / the smallest's, by the median
// round: a commit costs the same in a small file and a large one.
constexpr double kCpuGoal = 1.2;
// Bytes the storing process reads / the size of the file it leaves.
constexpr double kReadGoal = 2.0;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], kStoreMode) == 0) {
    return StoreMode(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; ++i) {
    sizes.push_back(atoll(argv[i]));
  }
  if (sizes.empty()) {
    sizes = {250, 1000, 4000};
  }
  if (!Folder().empty()) {
    work_folder::RemoveOnSignal(Folder());
  }
  if (!Setup()) {
    fprintf(stderr, "set-up failed\n");
    RemoveFolder();
    return 1;
  }
  // Five rounds, each N once per round, so a busy moment hits every N alike;
  // beside each N the peer, ours first in odd rounds and the peer first in
  // even ones.
  for (int round = 0; round < kRounds; ++round) {
    for (size_t shape = 0; shape < std::size(kShapes); ++shape) {
      benchmark::RegisterBenchmark("BM_DiskFloor", BM_DiskFloor)
          ->Arg(static_cast<int64_t>(shape))
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    for (int64_t n : sizes) {
      struct Side {
        const char* name;
        void (*body)(benchmark::State&);
        int64_t mode;  // in kPeerModes; -1 for ours
      };
      std::vector<Side> sides = {{"BM_StoreEntries", BM_StoreEntries, -1}};
#ifdef VYR_BENCH_SQLITE
      sides.insert(round % 2 == 0 ? sides.end() : sides.begin(),
                   {{"BM_SqliteWalFullEntries", BM_PeerEntries, 0}, {"BM_SqliteWalNormalEntries", BM_PeerEntries, 1}});
#endif
      for (const Side& side : sides) {
        auto* b = benchmark::RegisterBenchmark(side.name, side.body);
        (side.mode < 0 ? b->Arg(n) : b->Args({n, side.mode}))
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  printf("\n%8s %26s %12s %12s %14s %10s %10s\n", "N", "store s first/min/med", "entries/s", "bytes/entry",
         "writes/entry", "open s", "list s");
  for (const auto& [n, runs] : g_results) {
    std::vector<double> store, bytes, calls, open, list;
    for (const Result& r : runs) {
      store.push_back(r.storeSeconds);
      bytes.push_back(r.bytesPerEntry);
      calls.push_back(r.callsPerEntry);
      open.push_back(r.openSeconds);
      list.push_back(r.listSeconds);
    }
    printf("%8lld %8.2f /%8.2f /%8.2f %12.0f %12.0f %14.1f %10.3f %10.3f   (medians of %zu rounds)\n",
           static_cast<long long>(n), store.front(), *std::min_element(store.begin(), store.end()), Median(store),
           static_cast<double>(n) / Median(store), Median(bytes), Median(calls), Median(open), Median(list),
           runs.size());
  }
  printf("\n%8s %26s %14s %14s\n", "N", "in fdatasync s first/med", "us per call", "calls/entry");
  for (const auto& [n, runs] : g_results) {
    std::vector<double> sync, per, calls;
    for (const Result& r : runs) {
      sync.push_back(r.syncSeconds);
      per.push_back(r.syncs > 0 ? r.syncSeconds / r.syncs * 1e6 : 0);
      calls.push_back(r.syncs / static_cast<double>(n));
    }
    printf("%8lld %12.2f /%12.2f %14.0f %14.2f\n", static_cast<long long>(n), sync.front(), Median(sync), Median(per),
           Median(calls));
  }
  // The shape of a commit at the largest N (4000 at most), untimed.
  if (!g_results.empty()) {
    const int64_t n = std::min<int64_t>(g_results.rbegin()->first, 4000);
    Shape shape;
    if (MeasureShape(Wide(Folder() + "/shape.vyr"), n, &shape)) {
      printf("\none commit of %lld entries stored one a commit (a run of its own, untimed): places (write calls)"
             " %.1f median, %.0f most; 4 KiB blocks %.1f median, %.0f most; the disk's write requests a sync %.2f"
             " (every process's)\n",
             static_cast<long long>(n), shape.places, shape.placesMax, shape.blocks, shape.blocksMax, shape.requests);
    }
    unlink((Folder() + "/shape.vyr").c_str());
  }
  if (!g_floor[0].empty()) {
    printf("\nthis disk, each shape of writes followed by fdatasync, %d times a round (us a sync)\n", kFloorSyncs);
    printf("%-56s %8s %8s\n", "", "first", "median");
    for (size_t shape = 0; shape < std::size(kShapes); ++shape) {
      printf("%-56s %8.0f %8.0f\n", kShapes[shape].what, g_floor[shape].front() * 1e6, Median(g_floor[shape]) * 1e6);
    }
    printf("65535 rewrites of one block alone: %.2f s\n", Median(g_floor[0]) * 65535);
  }
  // The cost per entry of the largest N against the smallest, by the
  // fastest and the middle round of each; and the largest N's time.
  bool met = true;
#ifdef VYR_BENCH_SQLITE
  // Each round's ratio pairs ours and the peer of that round.
  if (!g_peer[0].empty()) {
    printf("\nwhat each side guarantees:\n"
           "  ours    a commit syncs the sectors it wrote, then writes the header that names them without a sync:\n"
           "          an entry is durable at the next commit or the close; a power loss may take the last one\n"
           "  FULL    SQLite syncs its log at every commit: a row is durable when its insert returns\n"
           "  NORMAL  SQLite syncs its log only at a checkpoint and the close: a power loss may take the rows\n"
           "          since the last checkpoint (up to about 1000 pages of log)\n");
  }
  for (size_t mode = 0; mode < std::size(kPeerModes); ++mode) {
    if (g_peer[mode].empty()) {
      continue;
    }
    const bool goal = mode == 0;
    printf("\nbeside SQLite in WAL mode, synchronous=%s, one row a transaction, same folder and rounds "
           "(ratio = SQLite time / ours; above 1 we are faster)\n",
           kPeerModes[mode].name);
    printf("%8s %6s %12s %12s %13s", "N", "side", "store s med", "bytes/entry", "writes/entry");
    for (int r = 1; r <= kRounds; ++r) {
      printf("  round %d", r);
    }
    printf("  %7s  %s\n", "median", goal ? "goal" : "");
    for (const auto& [n, peerRuns] : g_peer[mode]) {
      const std::vector<Result>& ourRuns = g_results[n];
      for (const auto& [side, runs] : {std::pair{"ours", &ourRuns}, std::pair{"SQLite", &peerRuns}}) {
        std::vector<double> store, bytes, calls;
        for (const Result& r : *runs) {
          store.push_back(r.storeSeconds);
          bytes.push_back(r.bytesPerEntry);
          calls.push_back(r.callsPerEntry);
        }
        printf("%8lld %6s %12.3f %12.0f %13.1f", static_cast<long long>(n), side, Median(store), Median(bytes),
               Median(calls));
        if (runs == &ourRuns) {
          printf("\n");
        }
      }
      std::vector<double> ratios;
      for (size_t i = 0; i < peerRuns.size() && i < ourRuns.size(); ++i) {
        ratios.push_back(peerRuns[i].storeSeconds / ourRuns[i].storeSeconds);
        printf(" %8.2f", ratios.back());
      }
      const double mid = Median(ratios);
      const bool all = ratios.size() == static_cast<size_t>(kRounds);
      if (goal && n < kPeerGoalFrom) {
        printf("  %7.2f  no goal below %lld entries: the session's own commits outweigh them\n", mid,
               static_cast<long long>(kPeerGoalFrom));
      } else if (goal) {
        printf("  %7.2f  at least %.2f by the median of %d rounds: %s\n", mid, PeerGoal(n), kRounds,
               all && mid >= PeerGoal(n) ? "met" : "MISSED");
        met = met && all && mid >= PeerGoal(n);
      } else {
        printf("  %7.2f\n", mid);
      }
    }
  }
  {
    const auto& full = g_peer[0];
    // What the least commit of ours leaves against the peer's time a row.
    if (!g_floor[2].empty()) {
      printf("\n%8s %16s %22s %14s %22s %18s\n", "N", "FULL us a row", "ours at least in sync", "left for all",
             "ours now outside sync", "ours now in sync");
      for (const auto& [n, peerRuns] : full) {
        std::vector<double> peer, outside, inside;
        for (const Result& r : peerRuns) {
          peer.push_back(r.storeSeconds / static_cast<double>(n) * 1e6);
        }
        for (const Result& r : g_results[n]) {
          outside.push_back((r.storeSeconds - r.syncSeconds) / static_cast<double>(n) * 1e6);
          inside.push_back(r.syncSeconds / static_cast<double>(n) * 1e6);
        }
        const double least = Median(g_floor[2]) * 1e6;
        printf("%8lld %16.0f %22.0f %14.0f %22.0f %18.0f\n", static_cast<long long>(n), Median(peer), least,
               Median(peer) - least, Median(outside), Median(inside));
      }
    }
  }
#endif
  // What the storing process read, create to close, against the file it
  // left: a commit reads what it changes, not the file, and the close reads
  // the file about once more.
  printf("\n%8s %14s %14s %14s %14s %12s\n", "N", "CPU us/entry", "reads/entry", "file bytes", "reads/file", "goal");
  for (const auto& [n, runs] : g_results) {
    std::vector<double> cpu, reads, file, over;
    for (const Result& r : runs) {
      cpu.push_back(r.storeCpuSeconds / static_cast<double>(n) * 1e6);
      reads.push_back(r.readsPerEntry);
      file.push_back(r.fileBytes);
      over.push_back(r.fileBytes > 0 ? r.readsPerEntry * static_cast<double>(n) / r.fileBytes : 1e9);
    }
    const double mid = Median(over);
    printf("%8lld %14.1f %14.0f %14.0f %14.2f   at most %.1f: %s\n", static_cast<long long>(n), Median(cpu),
           Median(reads), Median(file), mid, kReadGoal, mid <= kReadGoal ? "met" : "MISSED");
    met = met && mid <= kReadGoal;
  }
  if (g_results.size() >= 2) {
    const auto& [small, smallRuns] = *g_results.begin();
    const auto& [large, largeRuns] = *g_results.rbegin();
    auto perEntry = [](const std::vector<Result>& runs, int64_t n, bool cpu, bool median) {
      std::vector<double> v;
      for (const Result& r : runs) {
        v.push_back((cpu ? r.storeCpuSeconds : r.storeSeconds) / static_cast<double>(n));
      }
      return median ? Median(v) : *std::min_element(v.begin(), v.end());
    };
    for (const bool cpu : {false, true}) {
      const double lo = perEntry(largeRuns, large, cpu, false) / perEntry(smallRuns, small, cpu, false);
      const double mid = perEntry(largeRuns, large, cpu, true) / perEntry(smallRuns, small, cpu, true);
      printf("\ncost per entry at %lld against %lld (%s): %.2f min / %.2f median", static_cast<long long>(large),
             static_cast<long long>(small), cpu ? "processor time" : "elapsed", lo, mid);
      if (!cpu) {
        printf("   goal at most 1.30: %s", mid <= 1.3 ? "met" : "MISSED");
        met = met && mid <= 1.3;
      } else {
        printf("   goal at most %.2f: %s", kCpuGoal, mid <= kCpuGoal ? "met" : "MISSED");
        met = met && mid <= kCpuGoal;
      }
    }
    printf("\n");
    if (large == 65535) {
      const double first = largeRuns.front().storeSeconds;
      const double mid = perEntry(largeRuns, large, false, true) * static_cast<double>(large);
      printf("%lld entries stored and closed in a fresh process: %.2f s first round, %.2f s median\n",
             static_cast<long long>(large), first, mid);
      std::vector<double> rest;
      for (const Result& r : largeRuns) {
        rest.push_back(r.storeSeconds - r.syncSeconds);
      }
      printf("the same without the time inside fdatasync: %.2f s first round, %.2f s median\n", rest.front(),
             Median(rest));
    }
  }
  WQVYR_Terminate();
  RemoveFolder();
  return met ? 0 : 1;
}
