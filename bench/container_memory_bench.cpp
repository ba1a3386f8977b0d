// Peak memory of a container of N small entries (16 bytes each; default
// 65,535, the most a container holds) opened with its password: storing
// them one after another into a new container and closing it, listing them
// (find first / find next over the root folder), and extracting every entry
// the listing names (each to /dev/null through the extraction's own path).
// Each is measured in a fresh process (this program started again), by the
// peak resident size (VmHWM) that process reports at its end; beside them
// the same process after its set-up alone, and after an open that does not
// unlock, as `si` opens. Prints each peak, what it adds over the set-up
// alone, per entry, and its goal: under 48 MiB to list or extract, under
// 64 MiB to store. A missed goal ends it with 1.
//
// Usage: container_memory_bench [N]
// The container and registry files go to a work folder under TMPDIR (/tmp
// when unset), removed with all in it at the end.
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "container/wqvyr.h"
#include "container/wqyfs.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "small_entries.h"
#include "work_folder.h"

extern char** environ;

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

bool Setup(const std::string& folder) {
  static std::vector<WQPolicyValueRow> rows(WQPOL_ProductValueRows(), WQPOL_ProductValueRows() + kWQPolicyRowCount);
  const std::wstring d = Wide(folder);
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<uint8_t>(0x5A ^ (i * 29));
  }
  return SUCCEEDED(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher())) &&
         SUCCEEDED(WQPROT_SetRecordKeyOverride(key, sizeof key)) &&
         SUCCEEDED(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                              rows.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames())) &&
         SUCCEEDED(WQPOL_BeginOverrides()) &&
         SUCCEEDED(WQREG_SetFilePaths((d + L"/m.registry").c_str(), (d + L"/u.registry").c_str(),
                                      (d + L"/s.registry").c_str())) &&
         SUCCEEDED(WQVYR_Initialize());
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

// Lists the root folder; with extract, each entry found goes to /dev/null.
bool ListAndExtract(const std::wstring& path, int64_t n, bool extract) {
  WQVyrHandle h = nullptr;
  if (FAILED(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD, kOwner, kPassword, nullptr, nullptr, &h))) {
    return false;
  }
  WQVyrFind find = nullptr;
  WQVyrFindData data{};
  int64_t seen = 0;
  bool ok = true;
  HRESULT hr = WQVYR_FindFirst(h, L"*", &find, &data);
  while (ok && SUCCEEDED(hr)) {
    ++seen;
    ok = !extract || SUCCEEDED(WQVYR_ExtractFile(h, data.name, L"/dev/null", 1, nullptr, nullptr));
    hr = WQVYR_FindNext(h, find, &data);
  }
  WQVYR_FindClose(h, find);
  return SUCCEEDED(WQVYR_Close(h, nullptr, nullptr)) && ok && seen == n;
}

// The measure mode: KIND FOLDER PATH N; prints the peak in KiB.
int MeasureMode(int argc, char** argv) {
  if (argc != 6) {
    return 2;
  }
  const std::string kind = argv[2];
  const std::wstring path = Wide(argv[4]);
  const int64_t n = atoll(argv[5]);
  if (!Setup(argv[3])) {
    return 1;
  }
  bool ok = true;
  if (kind == "store") {
    ok = Store(path, n);
  } else if (kind == "info") {
    ok = Info(path);
  } else if (kind == "list" || kind == "extract") {
    ok = ListAndExtract(path, n, kind == "extract");
  }
  const long peak = PeakKiB();
  WQVYR_Terminate();
  if (!ok || peak < 0) {
    return 1;
  }
  printf("%ld\n", peak);
  return 0;
}

// A measure-mode run of this program; its peak in KiB, or -1.
long Measure(const std::string& kind, const std::string& folder, const std::string& path, int64_t n) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    return -1;
  }
  const std::string count = std::to_string(n);
  const std::string self = "/proc/self/exe";
  std::vector<char*> args = {const_cast<char*>(self.c_str()),  const_cast<char*>(kMeasureMode),
                             const_cast<char*>(kind.c_str()),  const_cast<char*>(folder.c_str()),
                             const_cast<char*>(path.c_str()),  const_cast<char*>(count.c_str()),
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  work_folder::g_child = rc == 0 ? pid : 0;
  close(pipeFds[1]);
  std::string reply;
  char buf[64];
  for (ssize_t got; rc == 0 && (got = read(pipeFds[0], buf, sizeof buf)) > 0;) {
    reply.append(buf, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  const bool exited = rc == 0 && waitpid(pid, &status, 0) == pid;
  work_folder::g_child = 0;
  if (!exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return atol(reply.c_str());
}

int RemoveOne(const char* path, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? rmdir(path) : unlink(path);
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
    long peak = -1;
  };
  // The store first: the others read what it made.
  Row rows[] = {
      {"store", "store and close", 64}, {"base", "set-up alone", 0}, {"info", "open as si (no unlock)", 0},
      {"list", "open and list", 48},    {"extract", "open, list and extract each", 48},
  };
  bool ok = true;
  for (Row& r : rows) {
    r.peak = ok ? Measure(r.kind, folder, path, n) : -1;
    ok = ok && r.peak >= 0;
  }
  nftw(folder.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  if (!ok) {
    fprintf(stderr, "a measured run failed\n");
    return 1;
  }
  const long baseKiB = rows[1].peak;
  printf("%lld entries of 16 bytes, each row in a fresh process: peak resident size (VmHWM)\n",
         static_cast<long long>(n));
  printf("%-30s %10s %14s %12s\n", "", "peak MiB", "over set-up", "per entry");
  bool met = true;
  for (const Row& r : rows) {
    const double over = static_cast<double>(r.peak - baseKiB) * 1024.0;
    printf("%-30s %10.1f %10.1f MiB %8.0f B", r.what, static_cast<double>(r.peak) / 1024.0, over / 1048576.0,
           over / static_cast<double>(n));
    if (r.goalMiB > 0) {
      const bool within = static_cast<double>(r.peak) / 1024.0 < r.goalMiB;
      printf("   goal under %.0f MiB (ratio goal/ours %.2f): %s", r.goalMiB,
             r.goalMiB * 1024.0 / static_cast<double>(r.peak), within ? "met" : "MISSED");
      met = met && within;
    }
    printf("\n");
  }
  return met ? 0 : 1;
}
