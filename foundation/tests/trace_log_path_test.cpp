/*
 * Checks how WQTRACE_MakeLogPath picks the path of a log from a folder, a name and a few flags.
 * The tests call it through Make, which gathers the result code, the path and the temporary-folder
 * flag in one Outcome and frees the returned string. Where the path holds the current time it is
 * matched by pattern. A folder goes before a name, and the flags count only when both are missing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <regex>
#include <string>

#include "foundation/wqtrace.h"
#include "testenv.h"

namespace trace_log_path_test {

namespace {

// Both conversions go character by character and are right for ASCII only.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const wchar_t* w) { return std::string(w, w + wcslen(w)); }

struct Outcome {
  HRESULT hr;
  std::string path;
  int inTemporary;
};

Outcome Make(const wchar_t* name, int useProgram, int programLog, int allowTemp,
             const wchar_t* folder, int create) {
  wchar_t* out = nullptr;
  int temp = -1;
  // The members in the braces are evaluated from left to right, so temp is read after the call has
  // set it. It stays -1 when the call leaves it alone.
  Outcome o{WQTRACE_MakeLogPath(name, useProgram, programLog, allowTemp, folder, create, &out, &temp), "",
            temp};
  if (out != nullptr) {
    o.path = Narrow(out);
    free(out);
  }
  return o;
}

// The running program's file name, which the log names carry.
const std::string kProgram = [] {
  // Runs once, before the tests. readlink adds no terminator, so the string is built from the
  // returned length, and a failure gives an empty one. Without a slash rfind returns npos, and
  // npos + 1 is 0, which keeps the whole text.
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(path.rfind('/') + 1);
}();
const std::string kStamp = "[0-9]{8}_[0-9]{6}";

TEST(LogPath, FolderGetsTimeStampedNameWithOrWithoutTheProgram) {
  vyrtest::TempDir dir;
  std::wstring folder = Wide(dir.path());
  Outcome plain = Make(nullptr, 0, 0, 0, folder.c_str(), 0);
  ASSERT_EQ(plain.hr, S_OK);
  EXPECT_TRUE(std::regex_match(plain.path, std::regex(dir.path() + "/" + kStamp + "\\.log")))
      << plain.path;
  Outcome named = Make(nullptr, 1, 0, 0, folder.c_str(), 0);
  ASSERT_EQ(named.hr, S_OK);
  EXPECT_TRUE(std::regex_match(
      named.path, std::regex(dir.path() + "/" + kStamp + "_" + kProgram + "\\.log")))
      << named.path;
  EXPECT_EQ(named.inTemporary, 0);
}

TEST(LogPath, FolderIsCreatedOnlyWhenAskedAndNotWorldWritable) {
  vyrtest::TempDir dir;
  std::wstring folder = Wide(dir / "logs");
  // Not created: the missing folder is taken as the log file's own path.
  Outcome asFile = Make(nullptr, 0, 0, 0, folder.c_str(), 0);
  ASSERT_EQ(asFile.hr, S_OK);
  EXPECT_EQ(asFile.path, dir / "logs");
  struct stat st;
  EXPECT_NE(stat((dir / "logs").c_str(), &st), 0);
  Outcome created = Make(nullptr, 0, 0, 0, folder.c_str(), 1);
  ASSERT_EQ(created.hr, S_OK);
  // Searching backwards from position 0 can only match at the start, so this asks whether the path
  // begins with the folder.
  EXPECT_EQ(created.path.rfind(dir / "logs/", 0), 0u) << created.path;
  ASSERT_EQ(stat((dir / "logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
}

// Variables are expanded in both spellings, with and without braces. The file itself need not
// exist, but its folder must.
TEST(LogPath, NamesAreExpandedAndNeedAnExistingParent) {
  vyrtest::TempDir dir;
  setenv("VYR_LOG_TEST_DIR", dir.path().c_str(), 1);
  Outcome file = Make(L"$VYR_LOG_TEST_DIR/run.log", 0, 0, 0, nullptr, 0);
  ASSERT_EQ(file.hr, S_OK);
  EXPECT_EQ(file.path, dir / "run.log");
  EXPECT_EQ(Make(L"${VYR_LOG_TEST_DIR}/missing/run.log", 0, 0, 0, nullptr, 0).hr, E_BAD_PATHNAME);
  // A folder wins over a name.
  Outcome both = Make(L"ignored.log", 0, 0, 0, Wide(dir.path()).c_str(), 0);
  ASSERT_EQ(both.hr, S_OK);
  EXPECT_EQ(both.path.rfind(dir.path() + "/", 0), 0u) << both.path;
  unsetenv("VYR_LOG_TEST_DIR");
}

// The program's own log goes before the temporary folder: with both flags set the result is a
// relative name. Empty strings count like null, and with no flag set there is nothing left to
// choose.
TEST(LogPath, WithoutFolderOrNameTheFlagsDecide) {
  Outcome program = Make(nullptr, 0, 1, 1, nullptr, 0);
  ASSERT_EQ(program.hr, S_OK);
  EXPECT_EQ(program.path, kProgram + ".log");
  EXPECT_EQ(program.inTemporary, 0);

  Outcome temp = Make(L"", 0, 0, 1, L"", 0);
  ASSERT_EQ(temp.hr, S_OK);
  EXPECT_TRUE(std::regex_match(temp.path, std::regex("/tmp/" + kStamp + "_" + kProgram + "\\.log")))
      << temp.path;
  EXPECT_EQ(temp.inTemporary, 1);

  EXPECT_EQ(Make(nullptr, 0, 0, 0, nullptr, 0).hr, E_FILE_NOT_FOUND);
}

TEST(LogPath, OverlongPathsAndMissingOutputFail) {
  std::wstring longName(300, L'a');
  EXPECT_TRUE(FAILED(Make(longName.c_str(), 0, 0, 0, nullptr, 0).hr));
  // The program log is allowed here, so only the missing output pointer can be the reason for the
  // failure.
  EXPECT_EQ(WQTRACE_MakeLogPath(nullptr, 0, 1, 0, nullptr, 0, nullptr, nullptr), E_INVALIDARG);
}

}  // namespace

}  // namespace trace_log_path_test
