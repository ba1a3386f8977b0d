// The main() of the shared test programs: every tests/*_test.cpp of a library
// is linked into one program, and each file still runs in a process of its
// own. --vyr_test_file=<path> runs only the tests defined in that file
// (intersected with --gtest_filter, which death tests and re-executions of
// the program pass themselves); --vyr_check_files=<list file> checks that
// every registered test comes from a file on the list and that each listed
// file defines tests, so no test is linked in and then run by nobody.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// gtest's own filter syntax: "POS1:POS2-NEG1:NEG2" with * and ? wildcards.
bool GlobMatch(const char* pattern, const char* name) {
  for (;;) {
    switch (*pattern) {
      case '\0':
      case ':':
        return *name == '\0';
      case '?':
        if (*name == '\0') return false;
        ++pattern, ++name;
        break;
      case '*':
        if (GlobMatch(pattern + 1, name)) return true;
        if (*name == '\0') return false;
        ++name;
        break;
      default:
        if (*pattern != *name) return false;
        ++pattern, ++name;
    }
  }
}

bool MatchesAny(const std::string& patterns, const std::string& name) {
  size_t start = 0;
  for (;;) {
    if (GlobMatch(patterns.c_str() + start, name.c_str())) return true;
    const size_t colon = patterns.find(':', start);
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

bool MatchesFilter(const std::string& filter, const std::string& name) {
  const size_t dash = filter.find('-');
  std::string positive = filter.substr(0, dash);
  if (positive.empty()) positive = "*";
  if (!MatchesAny(positive, name)) return false;
  return dash == std::string::npos || !MatchesAny(filter.substr(dash + 1), name);
}

// A test's file as the compiler saw it (absolute) against a path relative to
// the source root.
bool SameFile(const std::string& compiled, const std::string& wanted) {
  if (compiled == wanted) return true;
  return compiled.size() > wanted.size() && compiled.compare(compiled.size() - wanted.size(), wanted.size(), wanted) == 0 &&
         compiled[compiled.size() - wanted.size() - 1] == '/';
}

struct Test {
  std::string name;
  std::string file;
};

std::vector<Test> RegisteredTests() {
  std::vector<Test> tests;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& info = *suite.GetTestInfo(j);
      tests.push_back({std::string(info.test_suite_name()) + "." + info.name(), info.file()});
    }
  }
  return tests;
}

int CheckFiles(const char* list_path) {
  std::ifstream list(list_path);
  if (!list) {
    std::fprintf(stderr, "cannot read the test file list %s\n", list_path);
    return 1;
  }
  std::vector<std::string> files;
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) files.push_back(line);
  }
  std::set<std::string> used;
  int bad = 0;
  for (const Test& t : RegisteredTests()) {
    bool found = false;
    for (const std::string& f : files) {
      if (SameFile(t.file, f)) {
        used.insert(f);
        found = true;
        break;
      }
    }
    if (!found) {
      std::fprintf(stderr, "%s (from %s) belongs to no test file on the list: no test run would reach it\n",
                   t.name.c_str(), t.file.c_str());
      ++bad;
    }
  }
  for (const std::string& f : files) {
    if (used.count(f) == 0) {
      std::fprintf(stderr, "%s defines no test in this program\n", f.c_str());
      ++bad;
    }
  }
  if (bad == 0) std::printf("%zu files, every test belongs to one\n", files.size());
  return bad == 0 ? 0 : 1;
}

// The code under test falls back on the machine's own folders: caches under
// HOME and in /var/tmp/korvo, files in /etc/korvo. A test that forgets to
// point it elsewhere must not write them, so every test program runs with a
// HOME of its own and, as root, in a mount namespace of its own in which
// /etc/korvo and /var/tmp/korvo are empty private folders (tests/support/
// sandbox does the same for the built program). A program this one runs
// again (death tests, fresh writers) inherits both, or the HOME its test
// gives it.
constexpr const char* kPrivateHomeVariable = "VYR_TEST_PRIVATE_HOME";
std::string g_privateHome;
pid_t g_privateOwner = 0;
std::string g_mountScratch;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void RemovePrivateFolders() {
  if (getpid() != g_privateOwner) {
    return;  // a forked child leaves them to the program
  }
  if (!g_privateHome.empty()) {
    nftw(g_privateHome.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  if (!g_mountScratch.empty()) {
    umount2(g_mountScratch.c_str(), MNT_DETACH);
    rmdir(g_mountScratch.c_str());
  }
}

// Makes parent/name an empty private folder: a tmpfs on it when it exists;
// otherwise parent is first covered by an overlay whose writable layer is in
// the scratch tmpfs, so the mount point is made without writing the real
// parent.
bool PlacePrivateFolder(const std::string& parent, const std::string& name, int* n) {
  struct stat st;
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return true;  // nothing there to keep safe
  }
  const std::string path = parent + "/" + name;
  if (stat(path.c_str(), &st) != 0) {
    const std::string upper = g_mountScratch + "/up" + std::to_string(*n);
    const std::string work = g_mountScratch + "/work" + std::to_string(*n);
    ++*n;
    const std::string options = "lowerdir=" + parent + ",upperdir=" + upper + ",workdir=" + work;
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0 ||
        mount("overlay", parent.c_str(), "overlay", 0, options.c_str()) != 0 ||
        (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)) {
      return false;
    }
  }
  return mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

void UsePrivateFolders() {
  if (std::getenv(kPrivateHomeVariable) != nullptr || std::getenv("VYR_SANDBOXED_HOME") != nullptr) {
    return;  // run again by a test, or in the sandbox, with the HOME that test chose
  }
  g_privateOwner = getpid();
  char home[] = "/tmp/vyr-test-home.XXXXXX";
  if (mkdtemp(home) == nullptr) {
    std::perror("a private HOME for the tests");
    std::exit(1);
  }
  g_privateHome = home;
  std::atexit(RemovePrivateFolders);
  setenv("HOME", home, 1);
  setenv(kPrivateHomeVariable, home, 1);
  if (geteuid() != 0 || std::getenv("VYR_SANDBOXED") != nullptr) {
    return;  // not ours to write, or the sandbox's folders already
  }
  char scratch[] = "/tmp/vyr-test-mounts.XXXXXX";
  if (mkdtemp(scratch) == nullptr || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", scratch, "tmpfs", 0, "mode=0700") != 0) {
    // Without the right to mount, ./test's look at the machine's folders
    // after the run is what catches a test that writes them.
    std::fprintf(stderr, "warning: no private /etc/korvo and /var/tmp/korvo for the tests: %s\n",
                 std::strerror(errno));
    rmdir(scratch);
    return;
  }
  g_mountScratch = scratch;
  int n = 0;
  if (!PlacePrivateFolder("/etc", "korvo", &n) || !PlacePrivateFolder("/var/tmp", "korvo", &n)) {
    std::fprintf(stderr, "no private /etc/korvo and /var/tmp/korvo for the tests: %s\n", std::strerror(errno));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  UsePrivateFolders();
  ::testing::InitGoogleMock(&argc, argv);
  const char* only_file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--vyr_test_file=", 16) == 0) {
      only_file = argv[i] + 16;
    } else if (std::strncmp(argv[i], "--vyr_check_files=", 18) == 0) {
      return CheckFiles(argv[i] + 18);
    }
  }
  if (only_file != nullptr) {
    const std::string filter = GTEST_FLAG_GET(filter);
    std::string selected;
    for (const Test& t : RegisteredTests()) {
      if (SameFile(t.file, only_file) && MatchesFilter(filter, t.name)) {
        if (!selected.empty()) selected += ':';
        selected += t.name;
      }
    }
    if (selected.empty()) {
      std::fprintf(stderr, "no test of %s matches the filter %s\n", only_file, filter.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, selected);
  }
  return RUN_ALL_TESTS();
}
