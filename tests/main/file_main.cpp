// The main() of the shared test programs: every tests/*_test.cpp of a library
// is linked into one program, and each file still runs in a process of its
// own. --vyr_test_file=<path> runs only the tests defined in that file
// (intersected with --gtest_filter, which death tests and re-executions of
// the program pass themselves); --vyr_check_files=<list file> checks that
// every registered test comes from a file on the list and that each listed
// file defines tests, so no test is linked in and then run by nobody.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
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
