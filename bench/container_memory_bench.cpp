// Peak memory of a container of N small entries (16 bytes each; default
// 65,535, the most a container holds) opened with its password: storing
// them one after another into a new container and closing it, listing them
// (find first / find next over the root folder), and extracting every entry
// the listing names (each through the extraction's own path into a FIFO in
// the work folder, which a thread of the same process drains).
// Each is measured in a fresh process (this program started again), by the
// peak resident size (VmHWM) that process reports at its end; beside them
// the same process after its set-up alone, and after an open that does not
// unlock, as `si` opens. Prints each peak, what it adds over the set-up
// alone, per entry, the read calls and bytes each process read after its
// set-up (per entry, and against the container file's size), apart from what
// the thread that drains the FIFO read (bytes the extractions wrote, not
// reads of the container), and, with N = 65,535, its goal: under 48 MiB to
// list or extract, under 64 MiB to store. A missed goal ends it with 1.
//
// Usage: container_memory_bench [N]
// The container and registry files go to a work folder under TMPDIR (/tmp
// when unset), removed with all in it at the end.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "container/wqvyr.h"
#include "container/wqyfs.h"
#include "proc_io.h"
#include "small_entries.h"
#include "work_folder.h"

namespace {

constexpr const char* kMeasureMode = "--measure-in-this-process";
const wchar_t kOwner[] = L"owner";
const wchar_t kPassword[] = L"Owner-Pass-2024!x";

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// This process's peak resident size in KiB, or -1.
long PeakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return atol(line.c_str() + 6);
    }
  }
  return -1;
}

bool Store(const std::wstring& path, int64_t n) {
  WQVyrHandle h = nullptr;
  uint8_t id[16];
  if (FAILED(WQVYR_Create(path.c_str(), 0, nullptr, &h))) {
    return false;
  }
  bool ok = SUCCEEDED(WQVYR_AddPasswordAccess(h, kOwner, kPassword, id)) && small_entries::Write(h, n);
  return SUCCEEDED(WQVYR_Close(h, nullptr, nullptr)) && ok;
}

// Opens as si does, without unlocking.
bool Info(const std::wstring& path) {
  WQComPtr<iYFS> yfs;
  return SUCCEEDED(WQYFS_OpenContainer(path.c_str(), 0, nullptr, nullptr, yfs.Put()));
}

// A FIFO in the work folder whose bytes a thread reads and drops: the
// extractions write into it as into a device, with no file made per entry.
class Sink {
 public:
  explicit Sink(const std::string& folder) : path_(folder + "/sink") {
    if (mkfifo(path_.c_str(), 0600) != 0) {
      return;
    }
    read_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Held open so that the reader waits for bytes between extractions
    // instead of seeing the end.
    keep_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int flags = read_ >= 0 ? fcntl(read_, F_GETFL) : -1;
    if (keep_ < 0 || flags < 0 || fcntl(read_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return;
    }
    drain_ = std::thread([this, fd = read_] {
      char buffer[65536];
      for (ssize_t n = 0; (n = read(fd, buffer, sizeof buffer)) >= 0;) {
        // The last read, which sees the end, is a read call too.
        calls_.fetch_add(1, std::memory_order_relaxed);
        bytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        if (n == 0) {
          break;
        }
      }
    });
  }
  ~Sink() { Stop(); }
  // Ends the drain: the last writer gone, the reader sees the end.
  void Stop() {
    if (keep_ >= 0) {
      close(keep_);
      keep_ = -1;
    }
    if (drain_.joinable()) {
      drain_.join();
    }
    if (read_ >= 0) {
      close(read_);
      read_ = -1;
    }
    unlink(path_.c_str());
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  bool ready() const { return drain_.joinable(); }
  std::wstring path() const { return Wide(path_); }
  // What the drain read so far: calls and bytes.
  proc_io::Io Drained() const {
    proc_io::Io io;
    io.calls = calls_.load(std::memory_order_relaxed);
    io.bytes = bytes_.load(std::memory_order_relaxed);
    return io;
  }

 private:
  std::string path_;
  int read_ = -1;
  int keep_ = -1;
  std::thread drain_;
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint64_t> bytes_{0};
};

// Lists the root folder; with extract, each entry found goes into the sink,
// and *drained is what the sink's thread read.
bool ListAndExtract(const std::wstring& path, const std::string& folder, int64_t n, bool extract,
                    proc_io::Io* drained) {
  WQVyrHandle h = nullptr;
  if (FAILED(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD, kOwner, kPassword, nullptr, nullptr, &h))) {
    return false;
  }
  std::unique_ptr<Sink> sink(extract ? new Sink(folder) : nullptr);
  const std::wstring target = sink ? sink->path() : std::wstring();
  const bool ready = !sink || sink->ready();
  const int64_t seen = !ready ? -1 : small_entries::FindAll(h, [&](const WQVyrFindData& data) {
    return !extract || SUCCEEDED(WQVYR_ExtractFile(h, data.name, target.c_str(), 1, nullptr, nullptr));
  });
  const bool closed = SUCCEEDED(WQVYR_Close(h, nullptr, nullptr));
  if (sink) {
    sink->Stop();
    *drained = sink->Drained();
  }
  return closed && seen == n;
}

// The measure mode: KIND FOLDER PATH N; prints the peak in KiB.
int MeasureMode(int argc, char** argv) {
  if (argc != 6) {
    return 2;
  }
  const std::string kind = argv[2];
  const std::wstring path = Wide(argv[4]);
  const int64_t n = atoll(argv[5]);
  if (!small_entries::SetUp(argv[3])) {
    return 1;
  }
  const proc_io::Io before = proc_io::Counted(false);
  proc_io::Io drained;
  bool ok = true;
  if (kind == "store") {
    ok = Store(path, n);
  } else if (kind == "info") {
    ok = Info(path);
  } else if (kind == "list" || kind == "extract") {
    ok = ListAndExtract(path, argv[3], n, kind == "extract", &drained);
  }
  const long peak = PeakKiB();
  const proc_io::Io after = proc_io::Counted(false);
  WQVYR_Terminate();
  if (!ok || peak < 0) {
    return 1;
  }
  printf("%ld %llu %llu %llu %llu\n", peak, static_cast<unsigned long long>(after.bytes - before.bytes),
         static_cast<unsigned long long>(after.calls - before.calls), static_cast<unsigned long long>(drained.bytes),
         static_cast<unsigned long long>(drained.calls));
  return 0;
}

// A measure-mode run of this program: its peak in KiB (-1 when it failed),
// what it read after its set-up, and of that what the FIFO's drain read.
struct Measured {
  long peak = -1;
  unsigned long long readBytes = 0;
  unsigned long long readCalls = 0;
  unsigned long long sinkBytes = 0;
  unsigned long long sinkCalls = 0;
};
Measured Measure(const std::string& kind, const std::string& folder, const std::string& path, int64_t n) {
  std::string reply;
  Measured m;
  if (!work_folder::RunSelf({kMeasureMode, kind, folder, path, std::to_string(n)}, &reply) ||
      sscanf(reply.c_str(), "%ld %llu %llu %llu %llu", &m.peak, &m.readBytes, &m.readCalls, &m.sinkBytes,
             &m.sinkCalls) != 5 ||
      m.sinkBytes > m.readBytes || m.sinkCalls > m.readCalls) {
    m.peak = -1;
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], kMeasureMode) == 0) {
    return MeasureMode(argc, argv);
  }
  const int64_t n = argc > 1 ? atoll(argv[1]) : 65535;
  if (n <= 0) {
    fprintf(stderr, "usage: %s [N]\n", argv[0]);
    return 2;
  }
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/container_memory_bench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    fprintf(stderr, "no work folder\n");
    return 1;
  }
  const std::string folder = pattern;
  work_folder::RemoveOnSignal(folder);
  const std::string path = folder + "/many.vyr";

  struct Row {
    const char* kind;
    const char* what;
    double goalMiB;  // 0: none
    Measured m = {};
  };
  // The store first: the others read what it made.
  Row rows[] = {
      {"store", "store and close", 64}, {"base", "set-up alone", 0}, {"info", "open as si (no unlock)", 0},
      {"list", "open and list", 48},    {"extract", "open, list and extract each", 48},
  };
  bool ok = true;
  for (Row& r : rows) {
    if (ok) {
      r.m = Measure(r.kind, folder, path, n);
    }
    ok = ok && r.m.peak >= 0;
  }
  struct stat st {};
  const double fileBytes = stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
  nftw(folder.c_str(), work_folder::RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  if (!ok) {
    fprintf(stderr, "a measured run failed\n");
    return 1;
  }
  const long baseKiB = rows[1].m.peak;
  printf("%lld entries of 16 bytes, each row in a fresh process: peak resident size (VmHWM)\n",
         static_cast<long long>(n));
  printf("reads after the set-up: read(2) and pread(2) calls and bytes, per entry and against the container file"
         " (%.1f MB), less what the FIFO's drain read (its bytes an entry last)\n",
         fileBytes / 1e6);
  printf("%-30s %10s %14s %12s %12s %12s %10s %12s\n", "", "peak MiB", "over set-up", "per entry", "reads/entry",
         "bytes/entry", "x file", "drain B/ent");
  bool met = true;
  for (const Row& r : rows) {
    const double over = static_cast<double>(r.m.peak - baseKiB) * 1024.0;
    const double calls = static_cast<double>(r.m.readCalls - r.m.sinkCalls);
    const double bytes = static_cast<double>(r.m.readBytes - r.m.sinkBytes);
    printf("%-30s %10.1f %10.1f MiB %8.0f B %12.2f %12.0f %10.2f %12.0f", r.what,
           static_cast<double>(r.m.peak) / 1024.0, over / 1048576.0, over / static_cast<double>(n),
           calls / static_cast<double>(n), bytes / static_cast<double>(n), fileBytes > 0 ? bytes / fileBytes : 0.0,
           static_cast<double>(r.m.sinkBytes) / static_cast<double>(n));
    if (r.goalMiB > 0 && n == 65535) {  // the goals are set for the most entries a container holds
      const bool within = static_cast<double>(r.m.peak) / 1024.0 < r.goalMiB;
      printf("   goal under %.0f MiB (ratio goal/ours %.2f): %s", r.goalMiB,
             r.goalMiB * 1024.0 / static_cast<double>(r.m.peak), within ? "met" : "MISSED");
      met = met && within;
    }
    printf("\n");
  }
  return met ? 0 : 1;
}
