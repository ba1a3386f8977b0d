// Cases that need the installation's record-protection key run in a copy of
// the test program inside the sandbox, whose /etc holds a key of the test's
// own; a case outside starts the copy and checks what it reports.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "testenv.h"

namespace vyrtest {

// This test program's own file.
inline std::string SelfPath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A fresh random record-protection key in etc; its hex text comes back.
inline std::string WriteRecordKey(const std::string& etc) {
  static const char* digits = "0123456789abcdef";
  std::random_device random;
  std::string key;
  for (int i = 0; i < 16; ++i) {
    const unsigned b = random() & 0xFF;
    key += digits[b >> 4];
    key += digits[b & 15];
  }
  WriteFile(etc + "/record-protection.key", key + "\n", 0600);
  return key;
}

// Runs this program's cases that filter selects in the sandbox (etc, share
// and home as RunSandboxed takes them) with the extra environment; every one
// of them must run and pass.
inline void ExpectSandboxedCasesPass(const std::string& etc, const std::string& share, const std::string& home,
                                     const std::string& filter, const std::vector<std::string>& env) {
  const ProcessResult r = RunSandboxed(etc, share, home, {SelfPath(), "--gtest_filter=" + filter}, "", env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[  FAILED  ]"), std::string::npos) << r.out;
}

// Whether this is the sandboxed copy that RunSelfWithRecordKey started.
inline bool InRecordKeySandbox() { return getenv("VYR_YAF_SANDBOX") != nullptr; }

// Runs this program's cases that filter selects in the sandbox, with a
// fresh record-protection key; they tell InRecordKeySandbox() they are there.
inline void RunSelfWithRecordKey(const std::string& filter) {
  ASSERT_FALSE(SelfPath().empty());
  TempDir dir;
  const std::string etc = dir / "etc";
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  WriteRecordKey(etc);
  ExpectSandboxedCasesPass(etc, "", "", filter, {"VYR_YAF_SANDBOX=1"});
}

}  // namespace vyrtest
