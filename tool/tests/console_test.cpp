// Console: output in the locale's code set, resource and error texts, the
// output hook, hexadecimal dumps, typed prompts and menus over a redirected
// standard input, and password input without echo on a pseudo-terminal.
#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <stdio_ext.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/wqmsgtext.h"
#include "foundation/wqstring.h"
#include "msgcatalog.h"
#include "consoleinput.h"
#include "testenv.h"
#include "tool/console.h"
#include "tool/options.h"

namespace console_test {

namespace {

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Texts of the tests by id (a string table).
std::vector<const wchar_t*> g_texts;

void UseTexts(std::initializer_list<std::pair<uint32_t, const wchar_t*>> entries) {
  uint32_t size = 0x601C0;
  g_texts.assign(size + 1, L"");
  g_texts[size] = nullptr;
  for (const auto& e : entries) {
    g_texts[e.first] = e.second;
  }
  ConsoleUseStringTable(g_texts.data());
}

using consoleinput::StdinFrom;

struct HookCall {
  int kind;
  std::wstring format;
};
std::vector<HookCall> g_hookCalls;

void RecordHook(int kind, const wchar_t* format, va_list* args) {
  g_hookCalls.push_back({kind, format});
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTexts({});
    g_hookCalls.clear();
  }
  void TearDown() override {
    ConsoleSetTextProvider(nullptr);
    ConsoleSetTextFree(nullptr);
    SetOutputHook(nullptr);
    WQRES_CloseCatalog();
  }
  void Capture() { testing::internal::CaptureStdout(); }
  std::string Captured() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Console, OutputFamily) {
  UseTexts({{0x601AF, L"Res %ls=%d"}, {0x30007, L"Failure %08X!"}, {0x601B0, L"Other %08X"}});
  Capture();
  EXPECT_EQ(ConsolePrint(L"a%ls", L"b"), S_OK);
  EXPECT_EQ(ConsolePrintLine(L" %d", 5), S_OK);
  EXPECT_EQ(ConsolePrintResLine(0x601AF, L"k", 3), S_OK);
  EXPECT_EQ(ConsolePrintIndentedLine(2, L"x"), S_OK);
  EXPECT_EQ(ConsolePrintErrorLine(static_cast<HRESULT>(0x80040154)), S_OK);
  EXPECT_EQ(ConsolePrintResErrorLine(0x601B0, E_FAIL), S_OK);
  EXPECT_EQ(ConsolePrintResLine(0x700000), S_OK);
  EXPECT_EQ(Captured(),
            "ab 5\nRes k=3\n    x\nFailure 80040154!\nOther 80004005\nMISSING RESID=7340032\n");
}

TEST_F(Console, StandardErrorFamily) {
  UseTexts({{0x601AF, L"Err %d"}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(ConsolePrintErrLine(L"e%d", 1), S_OK);
  EXPECT_EQ(ConsolePrintResErrLine(0x601AF, 2), S_OK);
  EXPECT_EQ(ConsolePrintErrorErrLine(E_FAIL), S_OK);
  fflush(stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "e1\nErr 2\n\n");
}

TEST_F(Console, WithoutCatalogueAnErrorShowsItsCode) {
  ConsoleSetTextProvider(nullptr);
  ConsoleSetTextFree(nullptr);
  Capture();
  EXPECT_EQ(ConsolePrintErrorLine(E_FILE_NOT_FOUND), S_OK);
  EXPECT_EQ(Captured(), "Error 0x80070002\n");
}

TEST_F(Console, ErrorTextIsFormattedOnce) {
  // A code's text that takes a text argument: whatever the argument holds
  // is printed as it is, never read as a format.
  vyrtest::TempDir dir;
  std::string path = vyrtest::BuildCatalogue(dir.path(), "c.mdb",
                                             "$quote \"\n$set 2\n1 \"Bad value <%ls>\"\n");
  static const WQErrorTextRow table[] = {{0x807A1111u, 0x20001}, {0, 0}};
  ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(path).c_str(), table, nullptr), S_OK);
  Capture();
  EXPECT_EQ(ConsolePrintErrorLine(static_cast<HRESULT>(0x807A1111), L"%n%s%ls%d"), S_OK);
  EXPECT_EQ(Captured(), "Bad value <%n%s%ls%d>\n");
}

TEST_F(Console, OutputHookSeesEachPiece) {
  UseTexts({{0x601AF, L"Res %d"}});
  SetOutputHook(RecordHook);
  Capture();
  ConsolePrintLine(L"one %d", 1);
  ConsolePrintRes(0x601AF, 2);
  SetOutputMirror(false);
  ConsolePrintLine(L"hidden");
  SetOutputMirror(true);
  ConsolePrint(L"three");
  Captured();
  ASSERT_EQ(g_hookCalls.size(), 4u);
  EXPECT_EQ(g_hookCalls[0].format, L"one %d");
  EXPECT_EQ(g_hookCalls[1].format, L"\n");
  EXPECT_EQ(g_hookCalls[2].format, L"Res %d");
  EXPECT_EQ(g_hookCalls[3].format, L"three");
  for (const auto& call : g_hookCalls) {
    EXPECT_EQ(call.kind, 1);
  }
  // Lines read from standard input reach the hook as kind 0, unless input
  // mirroring is off.
  g_hookCalls.clear();
  StdinFrom input("typed\nagain\n");
  wchar_t* text = nullptr;
  Capture();
  ASSERT_EQ(PromptString(0, 0, &text, 0), S_OK);
  free(text);
  SetInputMirror(false);
  ASSERT_EQ(PromptString(0, 0, &text, 0), S_OK);
  free(text);
  Captured();
  ASSERT_EQ(g_hookCalls.size(), 1u);
  EXPECT_EQ(g_hookCalls[0].kind, 0);
  EXPECT_EQ(g_hookCalls[0].format, L"typed\n");
}

TEST_F(Console, HexDumpRows) {
  const uint8_t bytes[] = {0x00, 0x01, 0xAB, 0xFF, 0x10, 0x20, 0x30};
  ConsoleSetLineWidth(20);  // (20 - 2 * 2) / 3 = 5 bytes per row at level 1
  Capture();
  EXPECT_EQ(ConsolePrintHexDump(1, bytes, 7, L"Dump %d", 7), S_OK);
  EXPECT_EQ(ConsolePrintHexDump(9, bytes, 7, L"Deep"), E_INVALIDARG);
  ConsoleSetLineWidth(80);
  EXPECT_EQ(Captured(), "  Dump 7\n    00 01 AB FF 10 \n    20 30 \n");
}

TEST_F(Console, ReadLineJoinsLongLines) {
  std::string longLine(3000, 'x');
  StdinFrom input(longLine + "\nlast");
  wchar_t* text = nullptr;
  ASSERT_EQ(ConsoleReadLine(&text), S_OK);
  EXPECT_EQ(std::wstring(text), Wide(longLine) + L"\n");
  free(text);
  ASSERT_EQ(ConsoleReadLine(&text), S_OK);
  EXPECT_EQ(std::wstring(text), L"last");
  free(text);
  // The end of input is the user giving up.
  EXPECT_EQ(ConsoleReadLine(&text), E_CANCEL);
}

TEST_F(Console, TypedPromptsRepeatUntilTheAnswerConverts) {
  UseTexts({{0x601AF, L"Number?"},
            {0x30002, L"HINT-YN"},
            {0x30004, L"HINT-INT"},
            {0x30006, L"HINT-RANGE"},
            {0x3000D, L"HINT-CHAR"},
            {0x30003, L"HINT-TEXT"}});
  setenv("VYRTEST_VALUE", "expanded", 1);
  StdinFrom input(
      "abc\n 12 \n"             // int: not a number, then 12 out of range, then 7
      "7\n"
      "maybe\n\"y\"\n"           // yes/no
      "z\nB\n"                   // char in "ab"
      "\n  \"'$VYRTEST_VALUE'\"  \n");  // string: empty refused, then quotes trimmed
  Capture();
  int32_t number = 0;
  EXPECT_EQ(PromptInt(0, 0x601AF, &number, 1, 10), S_OK);
  EXPECT_EQ(number, 7);
  int yes = 0;
  EXPECT_EQ(PromptYesNo(0, 0, &yes), S_OK);
  EXPECT_EQ(yes, 1);
  wchar_t ch = 0;
  EXPECT_EQ(PromptChar(0, 0, &ch, L"ab"), S_OK);
  EXPECT_EQ(ch, L'b');
  wchar_t* text = nullptr;
  EXPECT_EQ(PromptString(0, 0, &text, 0), S_OK);
  EXPECT_EQ(std::wstring(text), L"expanded");
  free(text);
  EXPECT_EQ(PromptString(0, 0, &text, 1), E_CANCEL) << "end of input";
  EXPECT_EQ(Captured(),
            "Number? HINT-INT\nNumber? HINT-RANGE\nNumber? "
            "HINT-YN\nHINT-CHAR\nHINT-TEXT\n");
  EXPECT_EQ(PromptInt(0, 0, &number, 5, 3), E_INVALIDARG);
}

TEST_F(Console, NumberedAndLetteredMenus) {
  UseTexts({{0x601A0, L"Title"},
            {0x601A1, L"Zero"},
            {0x601A2, L"First"},
            {0x601A3, L"Second"},
            {0x601B7, L"nar"},
            {0x601BA, L"None"},
            {0x601BB, L"Admin"},
            {0x601BC, L"Recovery"},
            {0x601BD, L"Role "},
            {0x601BE, L"Choice:"},
            {0x30006, L"RANGE"},
            {0x3000B, L"NAN"},
            {0x3000D, L"NOCHAR"}});
  const uint32_t ids[] = {0x601A2, 0x601A3};
  uint32_t number = 0, id = 0;
  {
    StdinFrom input("0\n");
    Capture();
    EXPECT_EQ(PromptChoiceNumbered(0, 0x601A0, 0, 0x601A1, ids, 2, &number, &id), E_CANCEL);
    EXPECT_EQ(Captured(), "Title\n    0 - Zero\n    1 - First\n    2 - Second\n");
  }
  {
    StdinFrom input("0\n2\n");
    Capture();
    EXPECT_EQ(PromptChoiceNumbered(0, 0, 0, 0, ids, 2, &number, &id), S_OK);
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(id, 0x601A3u);
    EXPECT_NE(Captured().find("RANGE"), std::string::npos);
  }
  {
    const wchar_t* texts[] = {L"alpha", L"beta"};
    StdinFrom input("x\n9\nbeta\n");
    WQBstr chosen = nullptr;
    Capture();
    EXPECT_EQ(PromptChoiceFromList(0, 0, 0, 0, texts, nullptr, 2, &number, &chosen), S_OK);
    std::string out = Captured();
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(std::wstring(chosen), L"beta");
    WQBSTR_Free(chosen);
    EXPECT_NE(out.find("NAN"), std::string::npos);
    EXPECT_NE(out.find("RANGE"), std::string::npos);
  }
  {
    // Entry 0x601BB is hidden (id 0): its letter is refused.
    const uint32_t letters[] = {0x601BA, 0, 0x601BC};
    StdinFrom input("a\nR\n");
    uint32_t index = 9;
    wchar_t letter = 0;
    Capture();
    EXPECT_EQ(PromptChoiceLetters(0, 0x601BD, 0x601BE, 0, 0, 0x601B7, letters, 3, &index, &id,
                                  &letter),
              S_OK);
    EXPECT_EQ(Captured(), "Role \n    N - None\n    R - Recovery\nChoice: NOCHAR\nChoice: ");
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(letter, L'r');
    EXPECT_EQ(PromptChoiceLetters(0, 0, 0, 0, 0, 0x601B7, letters, 2, &index, &id, &letter),
              E_INVALIDARG);
  }
  {
    StdinFrom input("a\n");
    int first = 0, second = 0;
    Capture();
    EXPECT_EQ(AskThreeWayChoice(&first, &second), S_OK);
    EXPECT_EQ(Captured(), "Role (N-None, A-Admin, R-Recovery) Choice: ");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
  }
}

TEST_F(Console, FilePrompts) {
  vyrtest::TempDir dir;
  vyrtest::WriteFile(dir / "exists.txt", "x");
  std::string missing = dir / "missing.txt";
  UseTexts({{0x601B8, L"New file:"}});
  {
    // Three prompts at most after a missing name from no option.
    StdinFrom input(missing + "\n" + missing + "\n" + missing + "\n" + (dir / "exists.txt") + "\n");
    wchar_t* path = nullptr;
    Capture();
    EXPECT_EQ(PromptExistingFile(0x601B8, nullptr, L'f', &path), E_FILE_NOT_FOUND);
    Captured();
  }
  {
    StdinFrom input(missing + "\n" + (dir / "exists.txt") + "\n");
    wchar_t* path = nullptr;
    Capture();
    EXPECT_EQ(PromptExistingFile(0x601B8, nullptr, L'f', &path), S_OK);
    Captured();
    EXPECT_EQ(Narrow(path), dir / "exists.txt");
    free(path);
  }
  {
    // An existing name is refused, a new one accepted.
    StdinFrom input((dir / "exists.txt") + "\n" + (dir / "new.txt") + "\n");
    WQBstr path = nullptr;
    Capture();
    EXPECT_EQ(PromptNewOutputFile(nullptr, &path), S_OK);
    Captured();
    EXPECT_EQ(Narrow(path), dir / "new.txt");
    WQBSTR_Free(path);
  }
}

// ---------------------------------------------------------------------------
// Passwords on a real terminal.

struct PtyRun {
  std::string shown;   // what the terminal displayed
  std::string result;  // what the child reported
  int status = -1;
};

// Runs PromptSecret in a child on a new pseudo-terminal, types input and
// collects the screen and the child's report (hex of the answer and whether
// echo, line editing and signals were restored).
PtyRun TypePassword(const std::string& typed) {
  PtyRun run;
  int report[2];
  if (pipe(report) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(report[0]);
    static const wchar_t* const texts[] = {L"", L"Password:", nullptr};
    ConsoleUseStringTable(texts);
    struct termios before;
    tcgetattr(0, &before);
    wchar_t* secret = nullptr;
    HRESULT hr = PromptSecret(0, 1, &secret, 0);
    fflush(stdout);
    struct termios after;
    tcgetattr(0, &after);
    char line[4096];
    int n = snprintf(line, sizeof line, "%08X %d ", static_cast<unsigned>(hr),
                     (after.c_lflag & (ECHO | ICANON | ISIG)) == (before.c_lflag & (ECHO | ICANON | ISIG)) ? 1 : 0);
    for (const wchar_t* p = secret; p != nullptr && *p != L'\0' && n < 4000; ++p) {
      n += snprintf(line + n, sizeof line - n, "%02X", static_cast<unsigned>(*p));
    }
    if (write(report[1], line, n) < 0) {
      _exit(3);
    }
    ConsoleFreeSecret(secret);
    _exit(0);
  }
  close(report[1]);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty";
    close(report[0]);
    return run;
  }
  // Wait for the prompt, so that echo is off before anything is typed.
  char buf[4096];
  while (run.shown.find("Password: ") == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) {
      ADD_FAILURE() << "no prompt";
      break;
    }
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    run.shown.append(buf, static_cast<size_t>(n));
  }
  // The prompt is written before the terminal is switched; give the child
  // the moment it needs to turn echo off, which tcsetattr in the child does
  // right after the prompt.
  for (int i = 0; i < 200; ++i) {
    struct termios t;
    if (tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO)) {
      break;
    }
    usleep(10000);
  }
  if (write(master, typed.data(), typed.size()) < 0) {
    ADD_FAILURE() << "write";
  }
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) {
      break;
    }
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    run.shown.append(buf, static_cast<size_t>(n));
  }
  // A child that still waits for input is a failure, not a hang.
  for (int i = 0; i < 500 && waitpid(pid, &run.status, WNOHANG) == 0; ++i) {
    usleep(20000);
  }
  if (kill(pid, 0) == 0 && waitpid(pid, &run.status, WNOHANG) == 0) {
    ADD_FAILURE() << "the prompt did not return";
    kill(pid, SIGKILL);
    waitpid(pid, &run.status, 0);
  }
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) {
    run.result.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  close(master);
  return run;
}

std::string Hex(const std::string& text) {
  std::string out;
  char b[3];
  for (unsigned char c : text) {
    snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

TEST(Password, TypedWithoutEchoAndTakenAsTyped) {
  const std::string secret = "  \"pa$HOME 's\" ";
  PtyRun run = TypePassword(secret + "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.result, "00000000 1 " + Hex(secret));
  EXPECT_EQ(run.shown.find("pa$HOME"), std::string::npos) << run.shown;
  // The prompt, then the line end written in place of the unechoed one.
  EXPECT_EQ(run.shown, "Password: \r\n");
}

TEST(Password, TooLongIsRefusedNotCut) {
  PtyRun run = TypePassword(std::string(1100, 'p') + "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.result.substr(0, 11), "807A002C 1 ");
  EXPECT_EQ(run.shown.find("ppp"), std::string::npos);
}

// The terminal's interrupt and end-of-file characters cancel the prompt at
// once, wherever they come, and the terminal is given back as it was; its
// erase and kill characters edit the line as they do in a shell.
TEST(Password, TerminalKeysCancelOrEdit) {
  const struct {
    const char* name;
    std::string typed;
    std::string result;
  } cases[] = {
      {"Ctrl-C first", "\x03", "800704C7 1 "},
      {"Ctrl-C after some letters", "abc\x03", "800704C7 1 "},
      {"Ctrl-D", "abc\x04", "800704C7 1 "},
      {"erase", "abx\x7f" "c\n", "00000000 1 " + Hex("abc")},
      {"erase a two-byte character", "a\xc3\xa9\x7f" "b\n", "00000000 1 " + Hex("ab")},
      {"kill", "wrong\x15right\n", "00000000 1 " + Hex("right")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyRun run = TypePassword(c.typed);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.result, c.result);
  }
}

TEST(Password, NotATerminal) {
  StdinFrom input("secret\n");
  wchar_t buffer[64];
  testing::internal::CaptureStdout();
  EXPECT_EQ(PromptPassword(buffer, 64), static_cast<HRESULT>(0x80610019));  // ENOTTY
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
}

}  // namespace

}  // namespace console_test
