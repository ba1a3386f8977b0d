// Whole-process benchmarks of vyrcmd beside a peer command. The program
// makes a work folder (mkdtemp under TMPDIR), starts itself once inside
// tests/support/sandbox with that folder's etc, share and home as
// /etc/korvo, the share folder and HOME, and runs every round in there, so
// the sandbox's own set-up is never timed. The work folder and all in it
// go when the run ends.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace sandboxed {

constexpr const char* kInside = "--inside";

struct Setup {
  std::string vyrcmd = VYR_VYRCMD;
  std::string catalogue = VYR_CATALOGUE;
  std::string work;                  // the work folder, outside and inside alike
  std::vector<std::string> options;  // for Google Benchmark
  bool inside = false;
};

// [benchmark options] [VYRCMD [CATALOGUE]], or the inner form
// --inside WORK VYRCMD [benchmark options].
inline bool Parse(int argc, char** argv, Setup* s) {
  int i = 1;
  if (argc >= 4 && strcmp(argv[1], kInside) == 0) {
    s->inside = true;
    s->work = argv[2];
    s->vyrcmd = argv[3];
    i = 4;
  }
  std::vector<std::string> positional;
  for (; i < argc; ++i) {
    (strncmp(argv[i], "--", 2) == 0 ? s->options : positional).push_back(argv[i]);
  }
  if (s->inside ? !positional.empty() : positional.size() > 2) {
    fprintf(stderr, "usage: %s [benchmark options] [VYRCMD [CATALOGUE]]\n", argv[0]);
    return false;
  }
  if (!positional.empty()) {
    s->vyrcmd = positional[0];
  }
  if (positional.size() > 1) {
    s->catalogue = positional[1];
  }
  return true;
}

inline std::string Absolute(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string r = real != nullptr ? real : "";
  free(real);
  return r;
}

inline bool Copy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return in.good() && out.good();
}

// The work folder with etc/, share/vyr_pro/ holding the catalogue, and home/.
inline bool MakeWork(Setup* s) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/vyr_bench.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) {
    return false;
  }
  s->work = buffer.data();
  for (const char* sub : {"/etc", "/share", "/share/vyr_pro", "/home"}) {
    if (mkdir((s->work + sub).c_str(), 0700) != 0) {
      return false;
    }
  }
  return Copy(s->catalogue, s->work + "/share/vyr_pro/wqml0409.mdb");
}

inline int RemoveOne(const char* path, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

// Only the folder MakeWork made; links are removed, never followed.
inline void RemoveWork(const Setup& s) {
  if (!s.work.empty()) {
    nftw(s.work.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  }
}

// What a run's time is: wall time from start to exit, or the CPU time
// (user and system) the child used.
enum class Clock { kWall, kCpu };

// Runs argv (no shell, output to /dev/null); true when it exited with 0.
// seconds: the run's time on clock; peakKiB: the child's peak resident set.
inline bool Run(const std::vector<std::string>& argv, double* seconds = nullptr, long* peakKiB = nullptr,
                Clock clock = Clock::kWall) {
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
      _exit(127);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  const bool waited = pid > 0 && wait4(pid, &status, 0, &usage) == pid;
  if (seconds != nullptr && clock == Clock::kWall) {
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else if (seconds != nullptr) {
    *seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  if (peakKiB != nullptr) {
    *peakKiB = usage.ru_maxrss;
  }
  return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Times argv once per iteration, on clock.
inline void Time(benchmark::State& state, const std::vector<std::string>& argv, long* peakKiB = nullptr,
                 Clock clock = Clock::kWall) {
  for (auto _ : state) {
    double seconds = 0;
    long peak = 0;
    if (!Run(argv, &seconds, &peak, clock)) {
      state.SkipWithError((argv[0] + " failed").c_str());
      return;
    }
    if (peakKiB != nullptr && peak > *peakKiB) {
      *peakKiB = peak;
    }
    state.SetIterationTime(seconds);
  }
}

// This program again, inside the sandbox; its exit status.
inline int RunInside(const Setup& s) {
  const std::string self = Absolute("/proc/self/exe");
  std::vector<std::string> argv = {VYR_SANDBOX, "--etc",    s.work + "/etc", "--share", s.work + "/share",
                                   "--home",    s.work + "/home", "--", self, kInside, s.work, Absolute(s.vyrcmd)};
  argv.insert(argv.end(), s.options.begin(), s.options.end());
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Google Benchmark over the options passed on.
inline void InitializeBenchmark(const Setup& s, const char* program) {
  std::vector<char*> args = {const_cast<char*>(program)};
  for (const std::string& o : s.options) {
    args.push_back(const_cast<char*>(o.c_str()));
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
}

// The main of a benchmark program: outside, it makes the work folder (and
// what prepare adds to it), starts itself inside the sandbox and removes the
// folder after; inside, it runs inside.
inline int Main(int argc, char** argv, int (*inside)(const Setup&, const char*),
                bool (*prepare)(const Setup&) = nullptr) {
  Setup s;
  if (!Parse(argc, argv, &s)) {
    return 2;
  }
  if (s.inside) {
    return inside(s, argv[0]);
  }
  if (!MakeWork(&s) || (prepare != nullptr && !prepare(s))) {
    fprintf(stderr, "cannot prepare the work folder\n");
    RemoveWork(s);
    return 1;
  }
  const int status = RunInside(s);
  RemoveWork(s);
  return status;
}

}  // namespace sandboxed
