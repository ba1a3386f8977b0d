// Trace files: format of the lines and of the file, pending lines, levels,
// indentation, roll-over, memory mode, safe creation, and several writers
// (threads and processes) on one file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/wqfilelock.h"
#include "foundation/wqresult.h"
#include "foundation/wqtrace.h"
#include "testenv.h"

namespace trace_file_test {

namespace {

// The file's characters after its mark; fails when the mark is wrong.
std::wstring ReadTrace(const std::string& path) {
  std::string bytes = vyrtest::ReadFile(path);
  EXPECT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.size() % 4, 0u);
  // The mark holds two zero bytes, so the expected string is built with an explicit length; from
  // the plain literal it would end at the first zero. These checks are EXPECT and not ASSERT
  // because gtest allows ASSERT only in functions that return void, so the decoding below still
  // runs after a failure.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE\x00\x00", 4));
  std::wstring out;
  // The condition leaves out an incomplete last character, so a file whose size is no multiple of
  // four is reported by the check above and not read past its end.
  for (size_t i = 4; i + 4 <= bytes.size(); i += 4) {
    // Characters are stored low byte first. Each byte passes through uint8_t because a negative
    // char would spread its sign over the upper bits: FC 00 00 00 has to give 0xFC. The top byte
    // is made unsigned before the shift by 24, which could overflow a signed int.
    uint32_t c = static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 3])) << 24;
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

// Splits at each line feed and returns the lines without it. The text has to end with a line end:
// for "a\nb\n" start moves to 2 and then to 4, the size, while an unfinished last line leaves
// start short and fails the check. An empty text gives no lines.
std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  EXPECT_EQ(start, text.size()) << "text after the last line end";
  return lines;
}

// Widens byte by byte without decoding, so it is right for ASCII only. The paths, names and
// prefixes of these tests have to stay ASCII.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// "[comm:pid] " of this process, taken from /proc, independently of ps.
std::wstring Prefix() {
  // The kernel ends the name in comm with a line feed, which has to go before the name is put in
  // brackets. The process id is read on each call, so the result holds only for lines written by
  // the process that calls this.
  std::string comm = vyrtest::ReadFile("/proc/self/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) {
    comm.pop_back();
  }
  return Wide("[" + comm + ":" + std::to_string(getpid()) + "] ");
}

// gtest builds a new fixture object for each test, so every test works in a TempDir of its own and
// file names may repeat between tests.
class TraceFile : public ::testing::Test {
 protected:
  // A failed open is recorded here but doesn't end the test, since this function returns a value.
  // Callers check the pointer with ASSERT_NE before they use it where a null would spoil the steps
  // that follow. The caller closes the trace.
  WQTraceFile* Open(const std::string& name, uint32_t flags) {
    WQTraceFile* t = nullptr;
    EXPECT_EQ(TraceOpen(Wide(dir_ / name).c_str(), flags, &t), S_OK);
    return t;
  }
  vyrtest::TempDir dir_;
};

TEST_F(TraceFile, NewFileHasMarkAndPrivateModeReopenAppendsWithoutSecondMark) {
  std::string path = dir_ / "a.log";
  WQTraceFile* t = Open("a.log", WQTRACE_FLAG_NO_TIME);
  ASSERT_NE(t, nullptr);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits too, so the file must have exactly mode 0600 and
  // nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 4);  // the mark alone
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_INFO, L"one");
  WQTRACE_Close(t);
  // The second open finds a file that already has its mark. Were another one written, ReadTrace
  // would return it as an extra character between the two lines and the comparison at the end
  // would fail.
  t = Open("a.log", WQTRACE_FLAG_NO_TIME);
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_WARNING, L"two %d", 2);
  WQTRACE_Close(t);
  std::wstring p = Prefix();
  // The level name is padded to nine columns, so that the text of all levels starts in the same
  // place: INFO takes five spaces, WARNING two.
  EXPECT_EQ(ReadTrace(path), p + L"INFO     one\n" + p + L"WARNING  two 2\n");
}

// Each case writes one line to a file of its own and matches what follows the prefix. Time is on
// unless WQTRACE_FLAG_NO_TIME is given, and the date is off unless WQTRACE_FLAG_DATE is given. The
// plain level writes no level name, and neither does 7, a level without a name.
TEST_F(TraceFile, LineLayoutByFlagsAndLevel) {
  struct Case {
    uint32_t flags;
    uint32_t level;
    const char* pattern;  // after the prefix
  } cases[] = {
      {0, WQTRACE_LEVEL_WARNING, R"(\d\d:\d\d:\d\d WARNING  text)"},
      {0, WQTRACE_LEVEL_ERROR, R"(\d\d:\d\d:\d\d ERROR    text)"},
      {WQTRACE_FLAG_DATE, WQTRACE_LEVEL_INFO, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO     text)"},
      {WQTRACE_FLAG_DATE | WQTRACE_FLAG_NO_TIME, WQTRACE_LEVEL_INFO, R"(\d{4}-\d\d-\d\d INFO     text)"},
      {WQTRACE_FLAG_NO_TIME, WQTRACE_LEVEL_PLAIN, R"(text)"},
      {WQTRACE_FLAG_NO_TIME, 7, R"(text)"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "l" + std::to_string(i++) + ".log";
    WQTraceFile* t = Open(name, c.flags);
    ASSERT_NE(t, nullptr);
    WQTRACE_PrintfLine(t, c.level, L"%ls", L"text");
    WQTRACE_Close(t);
    std::vector<std::wstring> lines = Lines(ReadTrace(dir_ / name));
    ASSERT_EQ(lines.size(), 1u) << name;
    std::wstring p = Prefix();
    // The prefix is compared as plain text and cut off first, because the program name in it could
    // hold characters that mean something in a regular expression.
    ASSERT_EQ(lines[0].substr(0, p.size()), p);
    std::string rest(lines[0].begin() + static_cast<long>(p.size()), lines[0].end());
    // regex_match has to cover the whole rest, so a stray space or an extra field fails as well as
    // a missing one.
    EXPECT_TRUE(std::regex_match(rest, std::regex(c.pattern))) << rest << " flags " << c.flags;
  }
}

// All calls go to one trace in sequence, and the file is compared as a whole at the end. That way
// a line that is lost, doubled or out of order shows too, but a call added here needs its line in
// the expected list at the same place.
TEST_F(TraceFile, PendingLinesLevelsCutsIndentAndTextSplitting) {
  WQTraceFile* t = Open("p.log", WQTRACE_FLAG_NO_TIME);
  ASSERT_NE(t, nullptr);
  // Printf leaves its text pending and PrintfLine ends the line, so these four calls give the
  // single line "ab1cd" with one prefix and one level name.
  WQTRACE_Printf(t, WQTRACE_LEVEL_INFO, L"a");
  WQTRACE_Printf(t, WQTRACE_LEVEL_INFO, L"b%d", 1);
  WQTRACE_Printf(t, WQTRACE_LEVEL_INFO, L"c");
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_INFO, L"d");
  WQTRACE_Printf(t, WQTRACE_LEVEL_INFO, L"pending");
  WQTRACE_Printf(t, WQTRACE_LEVEL_ERROR, L"err");  // writes the INFO line first
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_ERROR, L"!");
  // Two limits are met here. One call with 1500 characters is cut to 1022, while a line built from
  // several calls holds 1023: after 1000 times y only 23 of the 500 z still fit. In both cases the
  // excess is dropped and not carried over to a next line.
  std::wstring x1500(1500, L'x');
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"%ls", x1500.c_str());
  std::wstring y1000(1000, L'y'), z500(500, L'z');
  WQTRACE_Printf(t, WQTRACE_LEVEL_PLAIN, L"%ls", y1000.c_str());
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"%ls", z500.c_str());
  // PushIndent adds to the current indentation and PopIndent restores the one before: 3, then 3 +
  // 2 = 5, then 3 again. The second pop finds nothing to restore and must leave the 3 that
  // SetIndent gave, which the line "i3b" shows.
  WQTRACE_SetIndent(t, 3);
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"i3");
  WQTRACE_PushIndent(t, 2);
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"i5");
  WQTRACE_PopIndent(t);
  WQTRACE_PopIndent(t);  // empty stack: nothing
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"i3b");
  WQTRACE_SetIndent(t, 0);
  // The text is split at its line ends, the carriage return is dropped with the line feed, and the
  // empty line between b and c is left out. Three lines come out: a, b and c.
  WQTRACE_PrintTextLine(t, WQTRACE_LEVEL_PLAIN, L"a\r\nb\n\nc");
  WQTRACE_PrintText(t, WQTRACE_LEVEL_PLAIN, L"con");
  WQTRACE_PrintText(t, WQTRACE_LEVEL_PLAIN, L"cat");
  WQTRACE_PrintText(t, WQTRACE_LEVEL_PLAIN, L"\n");  // ends the line the calls built
  WQTRACE_PrintText(t, WQTRACE_LEVEL_PLAIN, L"tail");  // stays pending until close
  WQTRACE_Close(t);
  std::wstring p = Prefix();
  std::vector<std::wstring> expected = {
      p + L"INFO     ab1cd",
      p + L"INFO     pending",
      p + L"ERROR    err!",
      p + std::wstring(1022, L'x'),
      p + y1000 + std::wstring(23, L'z'),
      p + L"   i3",
      p + L"     i5",
      p + L"   i3b",
      p + L"a",
      p + L"b",
      p + L"c",
      p + L"concat",
      p + L"tail",
  };
  EXPECT_EQ(Lines(ReadTrace(dir_ / "p.log")), expected);
}

// A null trace stands for the default one. The default belongs to the whole process, so this test
// needs it closed at the start and closes it again before it ends; otherwise null writes of other
// tests would land in its file.
TEST_F(TraceFile, DefaultTraceAndNullWrites) {
  WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_INFO, L"nowhere");  // no default: nothing
  EXPECT_FALSE(WQTRACE_IsAvailable(nullptr));
  wchar_t* path = nullptr;
  EXPECT_EQ(WQTRACE_GetPath(nullptr, &path), E_NOT_INITIALIZED);
  // Starts at a value that is neither 0 nor 1, so the checks show that the call really set it.
  int opened = -1;
  std::wstring first = Wide(dir_ / "d1.log");
  ASSERT_EQ(WQTRACE_OpenDefault(first.c_str(), WQTRACE_FLAG_NO_TIME, &opened), S_OK);
  EXPECT_EQ(opened, 1);
  // The first open wins. The second one succeeds too, but reports 0, keeps the path of the first,
  // and must not create d2.log, as the last check of the test makes sure.
  ASSERT_EQ(WQTRACE_OpenDefault(Wide(dir_ / "d2.log").c_str(), 0, &opened), S_OK);
  EXPECT_EQ(opened, 0);
  ASSERT_EQ(WQTRACE_GetPath(nullptr, &path), S_OK);
  EXPECT_EQ(std::wstring(path), first);
  // The path is handed out as a block that the caller frees.
  free(path);
  WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_INFO, L"to default");
  WQTRACE_CloseDefault();
  EXPECT_FALSE(WQTRACE_IsAvailable(nullptr));
  EXPECT_EQ(ReadTrace(dir_ / "d1.log"), Prefix() + L"INFO     to default\n");
  EXPECT_NE(access((dir_ / "d2.log").c_str(), F_OK), 0);
}

TEST_F(TraceFile, MemoryModeGathersAndFlushes) {
  WQTraceFile* t = Open("m.log", WQTRACE_FLAG_NO_TIME | WQTRACE_FLAG_MEMORY);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(access((dir_ / "m.log").c_str(), F_OK), 0);  // no file yet
  for (int i = 0; i < 200; ++i) {
    WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"line %d", i);
  }
  // Checked again after 200 lines, so that gathering this many mustn't cause an early write.
  EXPECT_NE(access((dir_ / "m.log").c_str(), F_OK), 0);
  ASSERT_EQ(WQTRACE_SetMemoryMode(t, 0), S_OK);
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"after");
  WQTRACE_Close(t);
  std::vector<std::wstring> lines = Lines(ReadTrace(dir_ / "m.log"));
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[199], Prefix() + L"line 199");
  EXPECT_EQ(lines[200], Prefix() + L"after");
}

// The contents tell which file went where, since each file starts with its own old number: "gen"
// moves to .1, "gen.1" to .2 and so on up to "gen.4" in .5. The oldest, "gen.5", is dropped
// instead of moving to .6, and the base name is free for a new file.
TEST_F(TraceFile, RollOverKeepsFiveGenerations) {
  std::string base = dir_ / "x";
  for (const char* g : {"", ".1", ".2", ".3", ".4", ".5"}) {
    vyrtest::WriteFile(base + g + ".yct", std::string("gen") + g);
  }
  EXPECT_EQ(TraceRollFiles(Wide(base + ".yct").c_str(), 0), S_OK);
  EXPECT_NE(access((base + ".yct").c_str(), F_OK), 0);
  EXPECT_EQ(vyrtest::ReadFile(base + ".1.yct"), "gen");
  EXPECT_EQ(vyrtest::ReadFile(base + ".2.yct"), "gen.1");
  EXPECT_EQ(vyrtest::ReadFile(base + ".5.yct"), "gen.4");
  EXPECT_NE(access((base + ".6.yct").c_str(), F_OK), 0);
}

// A link at the name is never followed, also where the file it points at
// would be taken by name: an empty file of the caller's, or the caller's
// own log.
TEST_F(TraceFile, PlantedLinkAndNonFileAreRefused) {
  std::string victim = dir_ / "victim";
  vyrtest::WriteFile(victim, "keep");
  vyrtest::WriteFile(dir_ / "empty", "", 0600);
  WQTraceFile* own = Open("own.log", WQTRACE_FLAG_NO_TIME);
  ASSERT_NE(own, nullptr);
  WQTRACE_Close(own);
  const std::string ownBefore = vyrtest::ReadFile(dir_ / "own.log");
  ASSERT_EQ(symlink(victim.c_str(), (dir_ / "link.log").c_str()), 0);
  // Creating a file through a dangling link would make its target, so the last check looks for
  // "missing" itself and not for the link.
  ASSERT_EQ(symlink((dir_ / "missing").c_str(), (dir_ / "dangling.log").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "empty").c_str(), (dir_ / "to-empty.log").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "own.log").c_str(), (dir_ / "to-own.log").c_str()), 0);
  // A pipe is no regular file. Opening one can block until the other end is opened too, so the
  // refusal must also come without waiting for a reader.
  ASSERT_EQ(mkfifo((dir_ / "fifo.log").c_str(), 0600), 0);
  for (const char* name : {"link.log", "dangling.log", "to-empty.log", "to-own.log", "fifo.log"}) {
    WQTraceFile* t = nullptr;
    EXPECT_LT(TraceOpen(Wide(dir_ / name).c_str(), 0, &t), 0) << name;
    EXPECT_EQ(t, nullptr);
    // Runs only when the open wrongly succeeded. The line is written so that the content checks
    // below show which file it reached.
    if (t != nullptr) {
      WQTRACE_PrintfLine(t, WQTRACE_LEVEL_INFO, L"followed");
      WQTRACE_Close(t);
    }
  }
  EXPECT_EQ(vyrtest::ReadFile(victim), "keep");
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "empty"), "");
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "own.log"), ownBefore);
  EXPECT_NE(access((dir_ / "missing").c_str(), F_OK), 0);
}

// In a folder of another user's, whatever its mode, a new trace is the
// caller's own and private, and a file the folder's owner made under the
// name is never appended to: they could read every line.
TEST_F(TraceFile, InAnotherUsersFolderTheTraceIsTheCallersOwn) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to hand a folder to a second user";
  }
  const std::string mark("\xFF\xFE\x00\x00", 4);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);  // the second user may reach their folders
  // The three modes are: writable by the owner alone, writable by everybody, and the latter with
  // the sticky bit. Root can create files in each of them, so the results have to be the same.
  for (mode_t mode : {0755, 0777, 01777}) {
    SCOPED_TRACE(mode);
    const std::string folder = dir_ / ("theirs" + std::to_string(mode));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    // The mode is set on its own because the one given to mkdir is reduced by the umask, which
    // would take write permission from 0777.
    ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    const std::string made = folder + "/new.log";
    WQTraceFile* t = nullptr;
    ASSERT_EQ(TraceOpen(Wide(made).c_str(), WQTRACE_FLAG_NO_TIME, &t), S_OK);
    WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"line");
    WQTRACE_Close(t);
    struct stat st;
    // lstat describes the name itself, so a link left there would be seen as a link and not as the
    // file behind it.
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadTrace(made), Prefix() + L"line\n");
    // Both contents would pass as a trace if the user's own file held them, so only the owner can
    // be the ground for E_DENIED. The size keeps the names apart: planted0.log and planted4.log.
    for (const std::string& content : {std::string(), mark}) {
      const std::string planted = folder + "/planted" + std::to_string(content.size()) + ".log";
      vyrtest::WriteFile(planted, content, 0644);
      ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
      t = nullptr;
      EXPECT_EQ(TraceOpen(Wide(planted).c_str(), 0, &t), E_DENIED);
      EXPECT_EQ(t, nullptr);
      WQTRACE_Close(t);
      EXPECT_EQ(vyrtest::ReadFile(planted), content);
    }
  }
}

// A credential in a line, whoever wrote it, reaches the file masked; the
// rest of the line stays as it was.
TEST_F(TraceFile, CredentialsInLinesAreMasked) {
  WQTraceFile* t = Open("c.log", WQTRACE_FLAG_NO_TIME);
  ASSERT_NE(t, nullptr);
  // Only the value is replaced, up to the next semicolon, so Port=1 stays readable. The mask has
  // eight stars for values of 9, 4 and 8 characters alike and so doesn't give away their length.
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"LDAPServers = <%ls>-<%ls>", L"Srv", L"Name=h;Password=Secret123;Port=1");
  // The key and its value come from two calls. Neither text shows a credential with its value by
  // itself, so the masking has to see the joined line.
  WQTRACE_Printf(t, WQTRACE_LEVEL_PLAIN, L"cm -p x;a;Pin=");
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"%ls", L"4711");
  WQTRACE_PrintTextLine(t, WQTRACE_LEVEL_PLAIN, L"a\nUserPassword=%ls", L"Hidden#2");
  WQTRACE_Close(t);
  const std::wstring p = Prefix();
  EXPECT_EQ(ReadTrace(dir_ / "c.log"), p + L"LDAPServers = <Srv>-<Name=h;Password=********;Port=1>\n" + p +
                                          L"cm -p x;a;Pin=********\n" + p + L"a\n" + p + L"UserPassword=********\n");
}

// An existing file is only appended to when it is a trace (empty, or
// starting with the mark) of this user or of root: a document of the same
// name, or a trace-looking file another user made there, is refused and
// left as it was; a refused open leaves nothing behind.
TEST_F(TraceFile, OnlyTracesOfThisUserOrRootAreAppendedTo) {
  // Root can give files to another user, so the last two cases run only then. The others use the
  // user's own files and run for everybody.
  const bool root = geteuid() == 0;
  const std::string mark("\xFF\xFE\x00\x00", 4);
  struct Case {
    const char* name;
    std::string content;
    uid_t owner;  // changed only when the test runs as root
    HRESULT result;
  };
  // The first three differ from a trace in content: other text, a file shorter than the mark, and
  // a mark with its first two bytes swapped. The last two have valid content and differ in the
  // owner alone, which gives another result code.
  const Case cases[] = {
      {"document", "hello, world\n", geteuid(), E_INVALID_DATA},
      {"short", "x", geteuid(), E_INVALID_DATA},
      {"other mark", std::string("\xFE\xFF\x00\x00", 4), geteuid(), E_INVALID_DATA},
      {"own trace", mark, geteuid(), S_OK},
      {"own empty", "", geteuid(), S_OK},
      {"another user's trace", mark, 65534, E_DENIED},
      {"another user's empty file", "", 65534, E_DENIED},
  };
  for (const Case& c : cases) {
    if (c.owner != geteuid() && !root) {
      continue;
    }
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / (std::string(c.name) + ".log");
    vyrtest::WriteFile(path, c.content, 0600);
    // The group id -1 leaves the group as it is. For the user's own files the call changes
    // nothing, so it also works without root.
    ASSERT_EQ(chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    WQTraceFile* t = nullptr;
    EXPECT_EQ(TraceOpen(Wide(path).c_str(), WQTRACE_FLAG_NO_TIME, &t), c.result);
    if (t != nullptr) {
      WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"line");
      WQTRACE_Close(t);
      // ReadTrace insists on the mark, so for the empty file this also shows that opening it added
      // one, and for the file that had one that no second was added.
      EXPECT_EQ(ReadTrace(path), Prefix() + L"line\n");
    } else {
      EXPECT_EQ(vyrtest::ReadFile(path), c.content);
    }
  }
}

// Another process holds the file's lock and never lets go: the line waits
// no longer than the lock wait and is lost, and so is every later one, also
// once the lock is free (a gap would not show); the failure is told.
TEST_F(TraceFile, AHeldLockEndsWritingToTheFile) {
  std::string path = dir_ / "held.log";
  WQTraceFile* t = Open("held.log", WQTRACE_FLAG_NO_TIME);
  ASSERT_NE(t, nullptr);
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"before");
  EXPECT_EQ(WQTRACE_GetWriteError(t), S_OK);
  const int holder = vyrtest::HoldLock(path, LOCK_EX);
  ASSERT_GE(holder, 0);
  // The lock wait is set for the process and not for one trace, so the old value is kept and put
  // back for the tests that follow.
  const uint32_t wait = WQFILE_GetLockWait();
  WQFILE_SetLockWait(50);
  // The default action of SIGALRM ends the process, so a write that waits without limit can't hold
  // up the run. The alarm is cancelled as soon as both writes are back.
  alarm(120);  // a hang is the failure
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"lost");
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"lost too");
  alarm(0);
  WQFILE_SetLockWait(wait);
  EXPECT_EQ(WQTRACE_GetWriteError(t), E_SHARING_VIOLATION);
  kill(holder, SIGKILL);
  // Once the holder has been waited for, its descriptors are closed and its lock is gone. The next
  // line could therefore be written, and its absence from the file shows that the trace has given
  // up for good.
  waitpid(holder, nullptr, 0);
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"given up");
  WQTRACE_Close(t);
  EXPECT_EQ(ReadTrace(path), Prefix() + L"before\n");
}

// Lets a separate program decode the file, so that a mistake made alike by the writer and by
// ReadTrace would still show. iconv takes the byte order from the mark and leaves the mark out of
// its output.
TEST_F(TraceFile, ReadsBackWithIconv) {
  WQTraceFile* t = Open("u.log", WQTRACE_FLAG_NO_TIME);
  ASSERT_NE(t, nullptr);
  // Characters outside ASCII come both from the format and from the argument. The last one lies
  // above 16 bits: it is one wchar_t here and four bytes in the UTF-8 result.
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_INFO, L"gr\u00FC\u00DF %ls", L"\u20AC\U0001F600");
  WQTRACE_Close(t);
  vyrtest::ProcessResult r =
      vyrtest::RunProcess({"iconv", "-f", "UTF-32", "-t", "UTF-8", dir_ / "u.log"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::wstring p = Prefix();
  std::string prefix(p.begin(), p.end());
  EXPECT_EQ(r.out, prefix + "INFO     gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\xF0\x9F\x98\x80\n");
}

TEST_F(TraceFile, ThreadsAndProcessesNeverInterleave) {
  constexpr int kWriters = 4, kLines = 150;
  std::string path = dir_ / "shared.log";
  std::vector<pid_t> children;
  // The children are forked before any thread is started, since a forked child has only the thread
  // that called fork and could inherit a lock held by another. Each child opens the trace itself,
  // so opening and creating the file is also done by several processes at once.
  for (int c = 0; c < 3; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      WQTraceFile* t = nullptr;
      if (TraceOpen(Wide(path).c_str(), WQTRACE_FLAG_NO_TIME, &t) != S_OK) {
        _exit(2);
      }
      std::wstring filler(300, static_cast<wchar_t>(L'a' + c));
      for (int i = 0; i < kLines; ++i) {
        // The line is built from two calls, so this also shows that pending text reaches the file
        // only as part of its full line.
        WQTRACE_Printf(t, WQTRACE_LEVEL_PLAIN, L"P%d-%d-", c, i);
        WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"%ls", filler.c_str());
      }
      WQTRACE_Close(t);
      // _exit leaves at once, so the child doesn't go on with its copy of the test program. The
      // exit code is how a failed open gets back to the parent.
      _exit(0);
    }
    children.push_back(pid);
  }
  WQTraceFile* t = Open("shared.log", WQTRACE_FLAG_NO_TIME);
  ASSERT_NE(t, nullptr);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([t, w] {
      std::wstring filler(300, static_cast<wchar_t>(L'k' + w));
      for (int i = 0; i < kLines; ++i) {
        // Threads share one trace, so each line is written with a single call and doesn't depend
        // on pending text.
        WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"T%d-%d-%ls", w, i, filler.c_str());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  WQTRACE_Close(t);
  std::vector<std::wstring> lines = Lines(ReadTrace(path));  // one mark only
  // Four threads and three children with 150 lines each make 1050. The count finds lost lines, the
  // pattern below finds mixed ones; the order between writers is left open.
  EXPECT_EQ(lines.size(), static_cast<size_t>((kWriters + 3) * kLines));
  // The back reference asks for the first filler character and 299 more of the same, which is the
  // full 300. A line with a piece of another writer's text in it can't match.
  std::wregex shape(LR"(\[[^\]]+:\d+\] ([PT])(\d)-\d+-(\w)\3{299})");
  for (const std::wstring& line : lines) {
    std::wsmatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << "mixed line";
    // The letter follows from the writer's kind and number: P1 has to be filled with b, T2 with m.
    // The ranges a to c and k to n don't overlap, so a head joined to another writer's filler is
    // noticed.
    wchar_t fill = m[1] == L"P" ? static_cast<wchar_t>(L'a' + std::stoi(m[2]))
                                : static_cast<wchar_t>(L'k' + std::stoi(m[2]));
    EXPECT_EQ(m[3].str()[0], fill);
  }
}

TEST_F(TraceFile, WriterKilledWhileHoldingTheLockBlocksNobody) {
  std::string path = dir_ / "k.log";
  WQTraceFile* t = Open("k.log", WQTRACE_FLAG_NO_TIME);
  ASSERT_NE(t, nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens the file anew because flock belongs to the open file description. With the
    // descriptor inherited from the parent both would share one lock, and nothing would be held
    // against the parent.
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
      _exit(2);
    }
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  // Waits until the child reports that it has the lock. Without this the kill could come before
  // the lock was taken, and the test would prove nothing.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(pid, SIGKILL);
  int status = 0;
  // After this the child is gone and the kernel has released its lock, with no unlock call by the
  // child.
  waitpid(pid, &status, 0);
  // A hang here would be the failure; the test runner's time-out ends it.
  alarm(120);
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L"after the kill");
  alarm(0);
  WQTRACE_Close(t);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(ReadTrace(path), Prefix() + L"after the kill\n");
}

TEST_F(TraceFile, DiagnosticTraceInTheTemporaryFolderRollsOnOpen) {
  const char* oldTmp = getenv("TMP");
  // Copied because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
  setenv("TMP", dir_.path().c_str(), 1);
  EXPECT_FALSE(WQTRACE_IsDiagnosticTraceOpen());
  wchar_t* path = nullptr;
  // The folder and the extension of the program path are dropped: /opt/x/tool.bin gives a name
  // that starts with tool_ and ends in .yct, in the folder that TMP names.
  ASSERT_EQ(WQTRACE_DiagnosticTracePath(L"/opt/x/tool.bin", &path), S_OK);
  std::wstring expected = Wide(dir_.path()) + L"/tool_";
  EXPECT_EQ(std::wstring(path).substr(0, expected.size()), expected);
  EXPECT_EQ(std::wstring(path).substr(wcslen(path) - 4), L".yct");
  std::string file(path, path + wcslen(path));
  free(path);

  ASSERT_EQ(WQTRACE_OpenDiagnosticTrace(WQTRACE_FLAG_NO_TIME, L"tool.bin"), S_OK);
  // There is one diagnostic trace per process, and a second open is refused instead of replacing
  // it.
  EXPECT_EQ(WQTRACE_OpenDiagnosticTrace(0, L"tool.bin"), E_ALREADY_INITIALIZED);
  const wchar_t* texts[] = {L"one", L"two"};
  WQTRACE_PrintList(texts, 2, L"heading %d", 7);
  EXPECT_EQ(WQTRACE_CloseDiagnosticTrace(), S_OK);
  EXPECT_FALSE(WQTRACE_IsDiagnosticTraceOpen());
  std::vector<std::wstring> lines = Lines(ReadTrace(file));
  // The five lines are the header written on opening, the heading, the two entries indented by
  // two, and a closing line that holds only spaces.
  ASSERT_EQ(lines.size(), 5u);
  std::wstring p = Prefix();
  EXPECT_EQ(lines[0].substr(0, p.size() + 9), p + L"======== ");
  EXPECT_EQ(lines[1], p + L"heading 7");
  EXPECT_EQ(lines[2], p + L"  one");
  EXPECT_EQ(lines[3], p + L"  two");
  EXPECT_EQ(lines[4], p + L"   ");

  // Opening again rolls the old file to its first generation.
  ASSERT_EQ(WQTRACE_OpenDiagnosticTrace(WQTRACE_FLAG_NO_TIME, L"tool.bin"), S_OK);
  WQTRACE_CloseDiagnosticTrace();
  // The generation number goes in front of the extension, so the four characters of ".yct" are cut
  // off and put back after ".1".
  std::string first = file.substr(0, file.size() - 4) + ".1.yct";
  EXPECT_EQ(Lines(ReadTrace(first)).size(), 5u);
  EXPECT_EQ(Lines(ReadTrace(file)).size(), 1u);  // the header alone
  // A variable that was not set is removed again, since an empty TMP isn't the same as none.
  if (oldTmp != nullptr) {
    setenv("TMP", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMP");
  }
}

// The name is made of date, time and the given text, joined by underscores. Without a text its
// underscore is left out too. An existing file passes the path check, while an empty path and one
// in a missing folder fail with different codes.
TEST(TraceNames, LogFileNameAndCheck) {
  wchar_t* name = nullptr;
  ASSERT_EQ(WQTRACE_MakeLogFileName(L"vyrcmd", &name), S_OK);
  std::wstring n(name);
  free(name);
  EXPECT_TRUE(std::regex_match(n, std::wregex(LR"(\d{8}_\d{6}_vyrcmd\.log)"))) << n.size();
  ASSERT_EQ(WQTRACE_MakeLogFileName(nullptr, &name), S_OK);
  EXPECT_TRUE(std::regex_match(std::wstring(name), std::wregex(LR"(\d{8}_\d{6}\.log)")));
  free(name);
  EXPECT_EQ(WQTRACE_CheckLogPath(L""), E_INVALIDARG);
  EXPECT_EQ(WQTRACE_CheckLogPath(L"/proc/self/status"), S_OK);
  EXPECT_EQ(WQTRACE_CheckLogPath(L"/nonexistent/x.log"), E_FILE_NOT_FOUND);
}

}  // namespace

}  // namespace trace_file_test
