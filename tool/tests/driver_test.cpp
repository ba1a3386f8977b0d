// Command driver: usage line, command list, dispatch rules, help, response
// files with comments, includes and numbered variables, and echoes.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/wqmsgtext.h"
#include "msgcatalog.h"
#include "testenv.h"
#include "tool/commands.h"
#include "tool/console.h"
#include "tool/driver.h"

namespace driver_test {

namespace {

using namespace std::string_literals;

// Runs the command driver in-process against small command tables and checks its result code, its
// captured output and the calls it makes. Handlers in the tables append the words they receive to
// a shared list, so a test can tell which commands ran, in what order and with what arguments. The
// fixture swaps in a short text table, clears the shared state before a test and captures both
// output streams around a run; a derived fixture reads the built English catalogue instead.
// Response files are written to a temporary folder and passed as an @ word. The last tests call
// the text helpers and table checks directly.
constexpr HRESULT kFailure = E_DENIED;

// Process-wide, because handlers are plain function pointers and cannot carry a test's state.
// SetUp empties it, and a test that runs the driver several times clears it between runs.
std::vector<std::wstring> g_calls;
HRESULT g_nextResult = S_OK;

// Joins the words with single blanks, starting with the command word as typed. Word boundaries are
// lost: one argument holding "two words" is recorded like two arguments, and an empty last
// argument shows as a trailing blank.
HRESULT Record(int argc, wchar_t** argv) {
  std::wstring call;
  for (int i = 0; i < argc; ++i) {
    call += (i ? L" " : L"") + std::wstring(argv[i]);
  }
  g_calls.push_back(call);
  return g_nextResult;
}

// Records the call like the others but drops Record's result, so g_nextResult has no effect on it.
HRESULT Fails(int argc, wchar_t** argv) {
  Record(argc, argv);
  return kFailure;
}

// The two numbers of a row index the texts of SetUp: the first is the list text, the second the
// help text. For ex, 1 gives "Example command" and 2 gives "EXAMPLE HELP"; 0 gives the empty text.
// The row of null names ends the table.
const WQCommandRow kTable[] = {
    {L"ex", L"example", 1, 2, Record, 0, nullptr},
    {L"hid", L"hidden", 0, 0, Record, WQCMD_HIDDEN, nullptr},
    {L"fl", L"failing", 3, 0, Fails, 0, nullptr},
    {L"cm", L"createmandatory", 4, 5, Record, 0, &g_CreateMandatoryOptions},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};

// Both conversions copy unit by unit without decoding, so they suit ASCII paths and texts.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Positions matter: kTable refers to these texts by index, and the closing null ends the list.
    // Inserting a text shifts the ones behind it.
    static const wchar_t* const texts[] = {L"", L"Example command", L"EXAMPLE HELP", L"Fails",
                                           L"Mandatory", L"MANDATORY HELP", nullptr};
    ConsoleUseStringTable(texts);
    g_calls.clear();
    g_nextResult = S_OK;
  }
  void TearDown() override {
    // The provider and its free function are process-wide and go as a pair; the driver refuses to
    // run with a provider that has no free function.
    ConsoleSetTextProvider(nullptr);
    ConsoleSetTextFree(nullptr);
  }

  // Runs the driver over the words with the given table and captures stdout.
  HRESULT Run(std::vector<std::wstring> words, const WQCommandRow* table = kTable) {
    // The program name must go in before the pointers are collected, since the insertion may move
    // the strings that argv points into. The words are a by-value copy, which gives the driver
    // writable buffers that live until it returns.
    words.insert(words.begin(), L"/usr/bin/vyrcmd");
    std::vector<wchar_t*> argv;
    for (auto& w : words) {
      argv.push_back(w.data());
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    HRESULT hr = RunCommandLine(static_cast<int>(argv.size()), argv.data(), table);
    // Text still in the stdio buffers has to reach the capture before it is read back.
    fflush(stdout);
    fflush(stderr);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return hr;
  }

  // Returns the path as a wide string, ready to follow an @ in a command word. A name used again
  // in the same test replaces the earlier content.
  std::wstring File(const std::string& name, const std::string& content) {
    vyrtest::WriteFile(dir_ / name, content);
    return Wide(dir_ / name);
  }

  vyrtest::TempDir dir_;
  std::string out_;
  std::string err_;
};

// The same with the texts of the built English catalogue, for the messages
// that the response-file reader prints.
class DriverMessages : public Driver {
 protected:
  static void SetUpTestSuite() {
    std::string path = vyrtest::BuiltEnglishCatalogue();
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(path).c_str(), g_WQSystemErrorTexts, nullptr), S_OK);
  }
  static void TearDownTestSuite() { WQRES_CloseCatalog(); }
  // The base set-up still has to run for the shared call list and result. Clearing the provider
  // and its free function afterwards makes the texts come from the catalogue opened for the suite.
  void SetUp() override {
    Driver::SetUp();
    ConsoleSetTextProvider(nullptr);
    ConsoleSetTextFree(nullptr);
  }
  // The message of resource id formatted with a file and a line, as printed.
  static std::string Message(uint32_t id, const std::wstring& file, uint32_t line, int value = 0) {
    // The value is an extra argument for messages that also print a number, such as the depth
    // limit; the others have no directive for it.
    wchar_t* text = WQRES_FormatString(id, file.c_str(), line, value);
    std::string narrow = Narrow(text != nullptr ? text : L"");
    WQRES_FreeString(text);
    return narrow + "\n";
  }
  // The one failure line about a line: the message without its full stop,
  // then the code.
  static std::string FailureLine(uint32_t id, const std::wstring& file, uint32_t line, const char* code) {
    std::string told = Message(id, file, line);
    // Drops two characters, the full stop and the line end that Message appended, so the resource
    // must end in a full stop.
    told.resize(told.size() - 2);
    return "vyrcmd: " + told + " " + code + "\n";
  }
};

// No words at all gives the usage line. It takes the visible long names of the real table; out and
// pause, which the last test runs from that table, do not appear.
TEST_F(Driver, UsageLineOfTheToolWrapsAfterModifyPolicies) {
  EXPECT_EQ(Run({}, g_ToolCommands), S_HELP_SHOWN);
  EXPECT_EQ(out_,
            "vyrcmd [ exportpolicies | importpolicies | showpolicies | modifypolicies |\n"
            " showhash | createmandatory | showinfo ]\n");
}

// The hidden name has 21 characters, so the texts start in column 22 (counting from 0) although
// the longest visible name has only 7.
TEST_F(Driver, CommandListLeavesHiddenRowsOutButCountsTheirWidth) {
  const WQCommandRow table[] = {
      {L"ex", L"example", 1, 0, Record, 0, nullptr},
      {L"x", L"averyveryverylongname", 0, 0, Record, WQCMD_HIDDEN, nullptr},
      {L"fl", L"failing", 3, 0, Fails, 0, nullptr},
      {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
  };
  for (const wchar_t* help : {L"-?", L"-h", L"-help"}) {
    EXPECT_EQ(Run({help}, table), S_HELP_SHOWN);
    EXPECT_EQ(out_,
              "vyrcmd\n"
              "example               Example command (ex)\n"
              "failing               Fails (fl)\n");
  }
  EXPECT_TRUE(g_calls.empty());
}

// Long names match in any case, short names only as written: EXAMPLE runs, EX is unknown. A help
// option before a command prints that command's help without calling its handler and gives S_OK,
// not the S_HELP_SHOWN of the bare list. A help text that is empty prints nothing, not even a line
// end.
TEST_F(Driver, DispatchRules) {
  struct Case {
    std::vector<std::wstring> words;
    HRESULT expected;
    std::wstring call;  // empty: no handler ran
    std::string out;
  } cases[] = {
      {{L"ex", L"a"}, S_OK, L"ex a", ""},
      {{L"EXAMPLE"}, S_OK, L"EXAMPLE", ""},
      {{L"eXample", L"-q"}, S_OK, L"eXample -q", ""},
      {{L"EX"}, E_CMD_UNKNOWN_COMMAND, L"", ""},
      {{L"-x"}, E_CMD_UNKNOWN_COMMAND, L"", ""},
      {{L"-x", L"ex"}, E_CMD_UNKNOWN_COMMAND, L"", ""},
      {{L"hidden"}, S_OK, L"hidden", ""},
      {{L"-?", L"ex"}, S_OK, L"", "EXAMPLE HELP\n"},
      {{L"-h", L"Example", L"more"}, S_OK, L"", "EXAMPLE HELP\n"},
      {{L"-?", L"nothing"}, E_CMD_UNKNOWN_COMMAND, L"", ""},
      {{L"-?", L"fl"}, S_OK, L"", ""},
      {{L"fl"}, kFailure, L"fl", ""},
  };
  for (const auto& c : cases) {
    g_calls.clear();
    EXPECT_EQ(Run(c.words), c.expected) << Narrow(c.words[0]);
    EXPECT_EQ(g_calls.empty() ? L"" : g_calls[0], c.call);
    EXPECT_EQ(out_, c.out);
  }
  g_nextResult = 7;  // a positive handler result counts as S_OK
  EXPECT_EQ(Run({L"ex"}), S_OK);
}

TEST_F(Driver, RefusesHalfInstalledTextProviderAndEmptyTable) {
  // Leaves the provider of SetUp in place without its free function, the half-installed state. The
  // next step removes the provider too, so that the second refusal can come only from the empty
  // table.
  ConsoleSetTextFree(nullptr);
  EXPECT_EQ(Run({L"ex"}), E_INVALIDARG);
  ConsoleSetTextProvider(nullptr);
  const WQCommandRow empty[] = {{nullptr, nullptr, 0, 0, nullptr, 0, nullptr}};
  EXPECT_EQ(Run({L"ex"}, empty), E_INVALIDARG);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(Driver, ResponseFileWithCommentsIncludesAndVariables) {
  std::wstring more = File("more.txt", "ex from-more\n");
  // The @ word is taken out of its line: the included commands run first, then what remains, so
  // "ex @more.txt -q" gives "ex from-more" and then "ex -q". The unset variable becomes an empty
  // argument that is still passed on.
  std::wstring main = File("main.txt",
                           "# a comment\n"
                           "\n"
                           "   ex $1 ${2}x \"two words\" \\\"q\n"
                           "ex @" + Narrow(more) + " -q\n"
                           "  # indented comment\n"
                           "EXAMPLE last $HOME_NOT_SET_FOR_TEST\n");
  EXPECT_EQ(Run({L"@" + main, L"A", L"B"}), S_OK);
  std::vector<std::wstring> expected = {L"ex A Bx two words \"q", L"ex from-more", L"ex -q",
                                        L"EXAMPLE last "};
  // The echo puts a blank after each word, so the last line ends in two: one after "last" and one
  // after the empty argument.
  EXPECT_EQ(g_calls, expected);
  // Every line is echoed before it runs.
  EXPECT_EQ(out_, "ex A Bx two words \"q \nex from-more \nex -q \nEXAMPLE last  \n");
  // The variables are gone afterwards.
  EXPECT_EQ(getenv("1"), nullptr);
  // The extra words serve as variables 1 and 2 in the environment only while the file is
  // processed; left behind, they would be substituted in a later file.
  EXPECT_EQ(getenv("2"), nullptr);

  // Without extra words the references stay as written.
  g_calls.clear();
  EXPECT_EQ(Run({L"@" + File("plain.txt", "ex $1\n")}), S_OK);
  EXPECT_EQ(g_calls, std::vector<std::wstring>{L"ex $1"});
}

// Commands run before the failure stay done. An unknown command word counts as such a failure at
// its own line, so "ex one" has already run by then.
TEST_F(Driver, ResponseFileStopsAtTheFirstFailure) {
  std::wstring file = File("stop.txt", "ex one\nfl two\nex three\n");
  EXPECT_EQ(Run({L"@" + file}), kFailure);
  EXPECT_EQ(g_calls, (std::vector<std::wstring>{L"ex one", L"fl two"}));

  g_calls.clear();
  std::wstring unknown = File("unknown.txt", "ex one\nnothing\nex three\n");
  EXPECT_EQ(Run({L"@" + unknown}), E_CMD_UNKNOWN_COMMAND);
  EXPECT_EQ(g_calls, std::vector<std::wstring>{L"ex one"});
}

// Files and their includes are read completely before the first command runs. That is why "ex
// before" and "ex ok" are not called even though they stand ahead of the include that fails.
TEST_F(Driver, ResponseFileFailures) {
  std::wstring comments = File("comments.txt", "# only\n\n   \n#ex\n");
  EXPECT_EQ(Run({L"@" + comments}), S_OK);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(out_, "");

  // The path is built before the file exists because the content has to name the file itself.
  std::wstring self = Wide(dir_ / "self.txt");
  File("self.txt", "ex before\n@" + Narrow(self) + "\n");
  EXPECT_EQ(Run({L"@" + self}), static_cast<HRESULT>(0x80610018));  // too many open files
  EXPECT_TRUE(g_calls.empty());

  EXPECT_EQ(Run({L"@" + Wide(dir_ / "missing.txt")}), E_FILE_NOT_FOUND);
  EXPECT_EQ(Run({L"@" + Wide(dir_.path())}), E_IS_DIRECTORY);
  std::wstring badInclude = File("bad.txt", "ex ok\nex @" + (dir_ / "missing.txt") + "\n");
  EXPECT_EQ(Run({L"@" + badInclude}), E_FILE_NOT_FOUND);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(Driver, LongLineIsReadWhole) {
  // Far longer than a typical line buffer: a reader working in fixed pieces would split the word
  // or run its tail as a separate command.
  std::string word(10000, 'w');
  std::wstring file = File("long.txt", "ex " + word + " end\nex next\n");
  EXPECT_EQ(Run({L"@" + file}), S_OK);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0], L"ex " + Wide(word) + L" end");
  EXPECT_EQ(g_calls[1], L"ex next");
}

// A NUL byte would cut a line short (the rest joined to the next line, or
// lost): the file is refused, naming the file and the line, before any of
// its commands runs.
TEST_F(DriverMessages, LineWithANulByteIsRefused) {
  const std::wstring inc = File("inc.txt", "ex x\n\nex y\0z\n"s);
  const struct Case {
    std::string content;
    bool inIncluded;
    uint32_t line;
  } cases[] = {
      {"ex a\0b\nex after\n"s, false, 1},
      {"ex one\n# c\nex a\0b\nex three\n"s, false, 3},
      {"ex one\nex two\0"s, false, 2},
      {"ex one\n\0\nex three\n"s, false, 2},
      {"ex one\nex @" + Narrow(inc) + " -q\nex three\n", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    g_calls.clear();
    const std::wstring file = File("nul.txt", c.content);
    EXPECT_EQ(Run({L"@" + file}), E_INVALID_DATA);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, FailureLine(0x60284, c.inIncluded ? inc : file, c.line, "(0x8007000D)"));
    EXPECT_NE(err_.find(Narrow(c.inIncluded ? inc : file) + ", line " + std::to_string(c.line) + ":"),
              std::string::npos)
        << err_;
  }
  // Standard input is named as such.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const std::string input = "ex one\nex t\0wo\n"s;
  // The input is small enough to fit in the pipe, so the write cannot block with nobody reading
  // yet. Closing the write end next lets the driver see the end of input.
  ASSERT_EQ(write(pipefd[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(pipefd[1]);
  int saved = dup(0);
  dup2(pipefd[0], 0);
  close(pipefd[0]);
  // The stdin stream is shared by the tests of the process and remembers an end of file. Clearing
  // it lets this read start, and clearing it again after the restore keeps the end from reaching
  // later tests.
  clearerr(stdin);
  g_calls.clear();
  HRESULT hr = Run({L"@"});
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
  EXPECT_EQ(hr, E_INVALID_DATA);
  EXPECT_TRUE(g_calls.empty());
  wchar_t* stdinName = WQRES_LoadString(0x60286);
  EXPECT_EQ(err_, FailureLine(0x60284, stdinName, 2, "(0x8007000D)"));
  WQRES_FreeString(stdinName);
}

// Includes nest at most kWQMaxResponseDepth deep whatever the descriptor
// limit: a chain one file longer stops with the message and runs nothing.
TEST_F(DriverMessages, IncludeChainStopsAtTheDepthLimit) {
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit raised = saved;
  // As high as containers often set it, so that only the depth check can end
  // a long chain.
  raised.rlim_cur = std::max<rlim_t>(saved.rlim_cur, std::min<rlim_t>(saved.rlim_max, 1 << 20));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_GE(raised.rlim_cur, 256u);
  auto chain = [&](int files) {
    for (int i = 0; i < files; ++i) {
      std::string next = i + 1 < files ? "@" + (dir_ / ("c" + std::to_string(i + 1) + ".txt")) + "\n" : "";
      File("c" + std::to_string(i) + ".txt", "ex in-" + std::to_string(i) + "\n" + next);
    }
    return Wide(dir_ / "c0.txt");
  };
  // Every file of a chain of kWQMaxResponseDepth includes is read.
  g_calls.clear();
  EXPECT_EQ(Run({L"@" + chain(kWQMaxResponseDepth + 1)}), S_OK);
  EXPECT_EQ(g_calls.size(), static_cast<size_t>(kWQMaxResponseDepth + 1));
  EXPECT_EQ(err_, "");

  g_calls.clear();
  EXPECT_EQ(Run({L"@" + chain(70)}), static_cast<HRESULT>(0x80610018));  // too many open files
  EXPECT_TRUE(g_calls.empty());
  const std::wstring deepest = Wide(dir_ / ("c" + std::to_string(kWQMaxResponseDepth) + ".txt"));
  // One failure line, naming the file and the line.
  std::string told = Message(0x60285, deepest, 2, kWQMaxResponseDepth);
  told.resize(told.size() - 2);  // its full stop and line end
  EXPECT_EQ(err_, "vyrcmd: " + told + " (0x80610018)\n");
  EXPECT_NE(err_.find(" " + std::to_string(kWQMaxResponseDepth) + " "), std::string::npos) << err_;
  // The limit belongs to the whole process and would otherwise stay raised for the tests that
  // follow.
  setrlimit(RLIMIT_NOFILE, &saved);
}

// The mark must not become part of the first word, or hide a comment sign or an @ include behind
// it. An included file's mark is skipped as well, and a file holding only the mark runs nothing.
TEST_F(Driver, ByteOrderMarkAtTheStartIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::wstring inc = File("bom-inc.txt", bom + "ex included\n");
  const struct Case {
    std::string content;
    std::vector<std::wstring> calls;
  } cases[] = {
      {bom + "ex one\nex two\n", {L"ex one", L"ex two"}},
      {bom + "# comment\nex one\n", {L"ex one"}},
      {bom + "\nex one", {L"ex one"}},
      {bom + "  ex @" + Narrow(inc) + " -q\n", {L"ex included", L"ex -q"}},
      {bom, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    g_calls.clear();
    EXPECT_EQ(Run({L"@" + File("bom.txt", c.content)}), S_OK);
    EXPECT_EQ(g_calls, c.calls);
  }
}

TEST_F(Driver, ResponseFileFromStandardInput) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  std::string input = "ex from-stdin\n";
  ASSERT_EQ(write(pipefd[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(pipefd[1]);
  int saved = dup(0);
  dup2(pipefd[0], 0);
  close(pipefd[0]);
  clearerr(stdin);
  HRESULT hr = Run({L"@"});
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(g_calls, std::vector<std::wstring>{L"ex from-stdin"});
}

TEST_F(Driver, EchoedLinesHidePasswords) {
  // The third field of the option value is masked up to the next semicolon or the end of the word,
  // for both spellings of the option. The mask has eight stars for the 9 characters of "s3cret pw"
  // and the 5 of "other", so it does not reveal the length.
  std::wstring file = File("cm.txt", "cm -p \"adm;a;s3cret pw;F\" -password:x;n;other -l lab\n");
  EXPECT_EQ(Run({L"@" + file}), S_OK);
  EXPECT_EQ(out_, "cm -p adm;a;********;F -password:x;n;******** -l lab \n");
  EXPECT_EQ(out_.find("s3cret"), std::string::npos);
  // The command itself gets the password.
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_NE(g_calls[0].find(L"s3cret pw"), std::wstring::npos);
}

TEST(DriverText, TrimAndSplit) {
  struct Trim {
    std::wstring in;
    bool dq, sq;
    std::wstring out;
  } trims[] = {
      {L"  \t x y \r\n", false, false, L"x y"},
      {L"\"'x'\"", true, false, L"'x'"},
      {L"\"'x'\"", true, true, L"x"},
      {L"\"\"\"", true, false, L""},
      {L"\"a\"b\"", true, false, L"a\"b"},
      {L"", true, true, L""},
  };
  // Iterates by value because TrimText takes a writable buffer; each case is trimmed in its own
  // copy.
  for (auto t : trims) {
    EXPECT_EQ(std::wstring(TrimText(t.in.data(), t.dq, t.sq)), t.out);
  }
  struct Split {
    std::wstring in;
    std::vector<std::wstring> out;
  } splits[] = {
      {L"a  b\tc", {L"a", L"b", L"c"}},
      {L"cm -l \"My label\" x", {L"cm", L"-l", L"My label", L"x"}},
      {L"say \"\" end", {L"say", L"", L"end"}},
      {L"a\\;b c\\\\d", {L"a\\;b", L"c\\\\d"}},
      {L"q \\\"x\\\"", {L"q", L"\"x\""}},
  };
  for (auto s : splits) {
    uint32_t count = 0;
    wchar_t** words = nullptr;
    ASSERT_EQ(SplitResponseLine(s.in.c_str(), &count, &words), S_OK);
    EXPECT_EQ(std::vector<std::wstring>(words, words + count), s.out) << Narrow(s.in);
    // The caller owns each word and the array that holds them, all released with free.
    for (uint32_t i = 0; i < count; ++i) {
      free(words[i]);
    }
    free(words);
  }
  // An open quote would run the rest of the line as one value.
  for (const wchar_t* open : {L"un\"closed quote", L"cm -p \"Admin;a;pw;N", L"x \\\"\""}) {
    uint32_t count = 7;
    wchar_t** words = nullptr;
    EXPECT_EQ(SplitResponseLine(open, &count, &words), E_INVALID_DATA) << Narrow(open);
    EXPECT_EQ(words, nullptr);
  }
}

TEST(DriverText, HelpRequestsAndCommandTableChecks) {
  EXPECT_TRUE(IsHelpRequest(L"-?"));
  EXPECT_TRUE(IsHelpRequest(L"-help"));
  // What follows the h is not looked at, but the letter must be lower case.
  EXPECT_TRUE(IsHelpRequest(L"-hx"));
  EXPECT_FALSE(IsHelpRequest(L"-H"));
  EXPECT_FALSE(IsHelpRequest(L"?"));
  EXPECT_FALSE(IsHelpRequest(nullptr));
  EXPECT_EQ(CheckCommandTable(g_ToolCommands), S_OK);
  EXPECT_EQ(CheckCommandTable(kTable), S_OK);
  // Short names may not differ only in case, although dispatch tells them apart by case.
  const WQCommandRow clash[] = {
      {L"ex", L"example", 0, 0, Record, 0, nullptr},
      {L"EX", L"other", 0, 0, Record, 0, nullptr},
      {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
  };
  EXPECT_EQ(CheckCommandTable(clash), E_INVALIDARG);
  // A short name may not equal another row's long name in any case: typing ex would match the
  // first row by its short name and the second by its long name.
  const WQCommandRow shortIsLong[] = {
      {L"ex", L"example", 0, 0, Record, 0, nullptr},
      {L"o", L"EX", 0, 0, Record, 0, nullptr},
      {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
  };
  EXPECT_EQ(CheckCommandTable(shortIsLong), E_INVALIDARG);
  // Only the first word of the text is compared, and as a whole: "ex rest" is accepted, the
  // beginning "exa" of a name is not.
  EXPECT_EQ(IsCommandWord(L"ex rest", kTable), S_OK);
  EXPECT_EQ(IsCommandWord(L"EXAMPLE", kTable), S_OK);
  EXPECT_EQ(IsCommandWord(L"exa", kTable), E_CMD_UNKNOWN_COMMAND);
}

TEST_F(Driver, HiddenCommandsOfTheTool) {
  // Indexed directly by resource id, hence about 3 MB of pointers, kept static to stay off the
  // stack. Unused entries are empty texts because a null would end the table early; only the last
  // entry is null.
  static const wchar_t* texts[0x601B0 + 1];
  for (auto& t : texts) {
    t = L"";
  }
  texts[0x601AF] = L"PAUSED";
  texts[0x601B0] = nullptr;
  ConsoleUseStringTable(texts);
  EXPECT_EQ(Run({L"out", L"anything"}, g_ToolCommands), S_OK);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(Run({L"pause"}, g_ToolCommands), S_OK);
  EXPECT_EQ(out_, "PAUSED\n");
  EXPECT_EQ(Run({L"pause", L"-q"}, g_ToolCommands), S_OK);
  EXPECT_EQ(out_, "");
  // pause succeeds whatever its options: bad ones are shown, not waited on.
  EXPECT_EQ(Run({L"pause", L"-x"}, g_ToolCommands), S_OK);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(Run({L"pause", L"word"}, g_ToolCommands), S_OK);
  EXPECT_EQ(out_, "");
}

}  // namespace

}  // namespace driver_test
