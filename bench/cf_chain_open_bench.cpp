// A crafted compound file whose root holds 80,000 streams in a chain (each
// stream's right link names the next, as writers that keep no balance leave
// them): our engine opening it read-only, listing every name and reading the
// stream at the chain's end, beside python3-olefile doing the same, in five
// interleaved rounds (bench/rounds.h). Both sides open the file once in a
// fresh process and time only the open, the listing and the read: olefile
// times itself inside its process, so the interpreter's start and import
// are not counted. Goal: about the time
// olefile takes, a ratio (olefile's time over ours) of at least 1.0 at the
// median. Then ours at 20,000 and 80,000 entries: whether the open stays
// linear. Exits with 1 when the goal is missed.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../cfstorage/tests/chain_file.h"
#include "cfstorage/cfengine.h"
#include "rounds.h"

extern char** environ;

namespace {

using namespace cfengine;

constexpr uint32_t kStreams = 80000;

// A private work folder under TMPDIR (/tmp when unset); empty when none
// could be made, as fixed names in a shared folder are for anyone to take.
std::string Folder() {
  static std::string folder = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/cf_chain_open_bench.XXXXXX";
    const char* made = mkdtemp(pattern.data());
    return std::string(made != nullptr ? made : "");
  }();
  return folder;
}

std::string ChainPath(uint32_t streams) { return Folder() + "/chain" + std::to_string(streams) + ".cf"; }

bool EnsureChain(uint32_t streams) {
  const std::string path = ChainPath(streams);
  if (access(path.c_str(), R_OK) == 0) {
    return true;
  }
  const std::string bytes = chainfile::ChainFile(streams);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Opens read-only, lists, reads the last stream; false when anything differs.
bool OursOnce(uint32_t streams) {
  const std::string path = ChainPath(streams);
  const std::wstring wide(path.begin(), path.end());
  StorageHandle* root = nullptr;
  void* h = nullptr;
  if (FAILED(WQCFM_FileMedium()->Open(wide.c_str(), WQCFM_ACCESS_READ, 1, WQCFM_OPEN_EXISTING, 0, &h))) {
    return false;
  }
  if (FAILED(OpenFileStore(wide.c_str(), h, WQCFM_FileMedium(), 1, &root))) {
    WQCFM_FileMedium()->Close(h);
    return false;
  }
  uint32_t listed = 0;
  ElementInfo info;
  EnumHandle* e = nullptr;
  if (SUCCEEDED(OpenEnum(root, &info, &e))) {
    do {
      ++listed;
    } while (NextElement(e, &info) == S_OK);
    CloseEnum(e);
  }
  const std::string last = chainfile::NameOf(streams - 1);
  const std::wstring lastWide(last.begin(), last.end());
  StreamHandle* s = nullptr;
  std::string data(chainfile::kDataBytes + 1, '\0');
  uint32_t got = 0;
  if (SUCCEEDED(OpenStream(root, lastWide.c_str(), 0, &s))) {
    ReadStream(s, data.data(), static_cast<uint32_t>(data.size()), &got);
    CloseStream(s);
  }
  CloseStorage(root);
  data.resize(got);
  return listed == streams && data == chainfile::DataOf();
}

// Each open in a process of its own, as a command opens a file once: the
// first open's memory is new to the process, as olefile's is to its own.
// The seconds it took, or a negative number when it failed.
double OursInChild(uint32_t streams) {
  int fds[2];
  if (pipe(fds) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = OursOnce(streams);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double out = ok ? seconds : -1;
    _exit(write(fds[1], &out, sizeof out) == sizeof out ? 0 : 1);
  }
  close(fds[1]);
  double seconds = -1;
  if (pid < 0 || read(fds[0], &seconds, sizeof seconds) != sizeof seconds) {
    seconds = -1;
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0 && (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    seconds = -1;
  }
  return seconds;
}

void BM_Ours(benchmark::State& state) {
  const uint32_t streams = static_cast<uint32_t>(state.range(0));
  if (!EnsureChain(streams)) {
    state.SkipWithError("cannot write the chain");
    return;
  }
  for (auto _ : state) {
    const double seconds = OursInChild(streams);
    if (seconds < 0) {
      state.SkipWithError("our engine did not list or read the chain");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

// olefile walks a tree by recursion, one level per link: the limit and the
// thread's stack are raised for the chain.
int RunOlefile(const std::string& path, double* seconds) {
  static const char* script =
      "import olefile,sys,threading,time\n"
      "sys.setrecursionlimit(1000000)\n"
      "threading.stack_size(1<<29)\n"
      "out=[]\n"
      "def run():\n"
      "  t=time.perf_counter()\n"
      "  o=olefile.OleFileIO(sys.argv[1])\n"
      "  n=len(o.listdir())\n"
      "  d=o.openstream(sys.argv[2]).read()\n"
      "  out.append((time.perf_counter()-t, n, len(d)))\n"
      "th=threading.Thread(target=run)\n"
      "th.start()\n"
      "th.join()\n"
      "print('%.6f %d %d' % out[0] if out else 'failed')\n";
  int fds[2];
  if (pipe(fds) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string last = chainfile::NameOf(kStreams - 1);
  std::vector<std::string> args = {"/usr/bin/python3", "-c", script, path, last};
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  unsigned listed = 0, size = 0;
  if (sscanf(out.c_str(), "%lf %u %u", seconds, &listed, &size) != 3) {
    return -1;
  }
  return listed == kStreams && size == chainfile::kDataBytes ? 0 : 1;
}

void BM_Olefile(benchmark::State& state) {
  if (!EnsureChain(kStreams)) {
    state.SkipWithError("cannot write the chain");
    return;
  }
  for (auto _ : state) {
    double seconds = 0;
    const int r = RunOlefile(ChainPath(kStreams), &seconds);
    if (r != 0) {
      state.SkipWithError(r < 0 ? "olefile failed" : "olefile listed or read something else");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (Folder().empty()) {
    fprintf(stderr, "cannot make a work folder\n");
    return 1;
  }
  constexpr int kRounds = 5;
  const std::vector<rounds::Pair> pairs = {
      {"open, list 80000 and read, chain / olefile", [](benchmark::State& s) { BM_Ours(s); }, BM_Olefile, 1.0},
  };
  rounds::Register(pairs, kRounds, [](benchmark::internal::Benchmark* b) {
    b->Arg(kStreams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
  });
  for (uint32_t streams : {20000u, kStreams}) {
    benchmark::RegisterBenchmark(("ours " + std::to_string(streams)).c_str(), BM_Ours)
        ->Arg(streams)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  }
  rounds::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool met = rounds::PrintRatios(reporter, pairs, kRounds);
  const double small = reporter.Rate("ours 20000");
  const double large = reporter.Rate("ours 80000");
  if (small > 0 && large > 0) {
    // Rates are opens per second: linear is a time four times as long.
    std::printf("time per entry, 80000 over 20000 (about 1.00: linear): %.2f\n", small / (4 * large));
  }
  for (uint32_t streams : {20000u, kStreams}) {
    unlink(ChainPath(streams).c_str());
  }
  rmdir(Folder().c_str());
  benchmark::Shutdown();
  return met ? 0 : 1;
}
