// The command log opened by a command: secrets of the command line never
// reach it in clear, console output is copied only while mirrored, and the
// expanded command line grows and quotes as documented.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"
#include "msgcatalog.h"
#include "testenv.h"
#include "tool/commandlog.h"
#include "tool/commands.h"
#include "tool/console.h"
#include "tool/options.h"

namespace {

// Allowed flag letters and texts come from the catalogue.
class Catalogue : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string path = vyrtest::BuiltEnglishCatalogue();
    // Copying byte by byte into wide characters is right only for an ASCII path, as UTF-8
    // sequences would not be decoded.
    std::wstring wide(path.begin(), path.end());
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", wide.c_str(), g_WQSystemErrorTexts, nullptr), S_OK);
  }
  void TearDown() override { WQRES_CloseCatalog(); }
};
// The initialiser runs before main, so the catalogue is open before the first test parses options.
// GoogleTest owns and deletes the environment object.
const auto* const g_catalogue = ::testing::AddGlobalTestEnvironment(new Catalogue);

// Turns the UTF-32 log into UTF-8 so that tests can search it with narrow literals. A failed
// conversion is recorded, but the test goes on with whatever iconv printed.
std::string Utf8(const std::string& path) {
  vyrtest::ProcessResult r = vyrtest::RunProcess({"iconv", "-f", "UTF-32", "-t", "UTF-8", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(CommandLog, SecretsAreMaskedAndMirroringDecidesWhatIsCopied) {
  vyrtest::TempDir dir;
  std::string log = dir / "cm.log";
  std::wstring wideLog(log.begin(), log.end());
  std::wstring logOption = L"-g:" + wideLog;
  // The secret comes both as a separate word after -p and joined to it by a colon, because masking
  // has to cover both spellings.
  const wchar_t* words[] = {L"cm", L"-q", L"-f", L"out.yaf", L"-p", L"label;a;Sup3rSecret!;F",
                            L"-p:other;n;Hidden#2", logOption.c_str()};
  int argc = static_cast<int>(sizeof(words) / sizeof(words[0]));
  WQParsedOptions* options = nullptr;
  ASSERT_EQ(ParseOptions(argc, const_cast<wchar_t**>(words), &g_CreateMandatoryOptions, &options),
            S_OK);
  OpenCommandLog(options, L'g', argc, const_cast<wchar_t**>(words), &g_CreateMandatoryOptions);
  ASSERT_TRUE(WQTRACE_IsAvailable(nullptr));
  // The log is already open here, so the missing line shows that the mirror switch decides, not
  // the open log.
  ConsolePrintLine(L"not copied %d", 1);
  SetOutputMirror(true);
  ConsolePrintLine(L"copied %d", 2);
  SetOutputMirror(false);
  WQTRACE_CloseDefault();
  FreeParsedOptions(options);

  std::string text = Utf8(log);
  EXPECT_EQ(text.find("Sup3rSecret"), std::string::npos) << text;
  EXPECT_EQ(text.find("Hidden#2"), std::string::npos) << text;
  // Only the third field is masked. Its 12 characters become eight asterisks, so the mask does not
  // give away the secret's length.
  EXPECT_NE(text.find("label;a;********;F"), std::string::npos) << text;
  EXPECT_NE(text.find("other;n;********"), std::string::npos) << text;
  EXPECT_NE(text.find("out.yaf"), std::string::npos);
  EXPECT_EQ(text.find("not copied"), std::string::npos);
  EXPECT_NE(text.find("INFO     copied 2\n"), std::string::npos) << text;
}

TEST(CommandLog, ExpandedStringQuotesGrowsAndMasks) {
  WQParsedOptions* options = nullptr;
  const wchar_t* words[] = {L"ep", L"-a", L"-f", L"x.xml"};
  ASSERT_EQ(ParseOptions(4, const_cast<wchar_t**>(words), &g_ExportPoliciesOptions, &options), S_OK);
  struct Case {
    // Non-zero writes options by letter (-f), zero by long name (-file).
    uint32_t letters;
    const wchar_t* expected;
  } cases[] = {
      {1, L"vyrcmd ep -a -f \"say \"hi\"\" -p \"********\" -p \"\""},
      {0, L"vyrcmd ep -all -file \"say \"hi\"\" -password \"********\" -password \"\""},
  };
  for (const Case& c : cases) {
    WQUI_CExpandedString s;
    ASSERT_EQ(s.Init(L"vyrcmd ep", options, c.letters), S_OK);
    EXPECT_EQ(s.Capacity(), 1024u);
    EXPECT_EQ(s.AppendOptionIfGiven(L'a', L"all"), S_OK);
    EXPECT_EQ(s.AppendOptionIfGiven(L't', L"technical"), S_OK);  // not given: nothing
    // The value written is the argument, not the parsed x.xml. Quotes inside it are kept as they
    // are, without escaping.
    EXPECT_EQ(s.AppendOptionValueIfGiven(L'f', L"file", L"say \"hi\""), S_OK);
    // A null value adds nothing, so no -x appears in either expected text.
    EXPECT_EQ(s.AppendOptionValue(L'x', L"none", nullptr), S_OK);
    EXPECT_EQ(s.AppendOptionSecret(L'p', L"password", L"Sup3rSecret"), S_OK);
    // An empty secret gives empty quotes instead of asterisks, so the log still shows that no
    // password was set.
    EXPECT_EQ(s.AppendOptionSecret(L'p', L"password", L""), S_OK);
    EXPECT_EQ(std::wstring(s.Text()), c.expected);
  }
  WQUI_CExpandedString s;
  ASSERT_EQ(s.Init(L"", options, 1), S_OK);
  // The first 1000 characters fit the initial 1024. The second chunk makes 2000, so the buffer has
  // to grow and keep what it already holds.
  std::wstring chunk(1000, L'a');
  ASSERT_EQ(s.AppendFormat(L"%ls", chunk.c_str()), S_OK);
  EXPECT_EQ(s.Capacity(), 1024u);
  ASSERT_EQ(s.AppendFormat(L"%ls", chunk.c_str()), S_OK);
  EXPECT_EQ(s.Length(), 2000u);
  EXPECT_EQ(s.Capacity(), 2128u);  // new length plus 128 spare characters
  EXPECT_EQ(std::wstring(s.Text()), chunk + chunk);
  FreeParsedOptions(options);
}

TEST(CommandLog, FindFileInPathList) {
  vyrtest::TempDir dir;
  ASSERT_EQ(mkdir((dir / "b").c_str(), 0700), 0);
  vyrtest::WriteFile(dir / "b/cert.pem", "x");
  // The variable expands to two folders parted by a semicolon: a, which does not exist, and b in
  // quotes. Finding the file means passing over the first and stripping the quotes of the second.
  setenv("C8_FOLDERS", (dir / "a;\"" + dir.path() + "/b\"").c_str(), 1);
  struct Case {
    const wchar_t* name;
    const wchar_t* list;
    HRESULT expected;
    std::string found;
  } cases[] = {
      {L"cert.pem", L"$C8_FOLDERS", S_OK, dir / "b/cert.pem"},
      {L"cert.pem", L"/nowhere;/also/nowhere", E_FILE_NOT_FOUND, ""},  // nothing expands
      {L"other.pem", L"$C8_FOLDERS", E_FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    // The name goes in and out through the same string: success replaces it with the full path,
    // failure leaves it as it was. Whatever it holds afterwards is freed below.
    WQBstr name = WQBSTR_Alloc(c.name);
    EXPECT_EQ(FindFileInPathList(&name, c.list), c.expected);
    std::wstring got(name);
    EXPECT_EQ(got, c.expected == S_OK ? std::wstring(c.found.begin(), c.found.end()) : c.name);
    WQBSTR_Free(name);
  }
  unsetenv("C8_FOLDERS");
}

}  // namespace

namespace {

// The header names the login user, not the effective one. A child process
// takes login uid 65534 (nobody) while running as root, as under sudo.
TEST(CommandLog, HeaderNamesTheLoginUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to set a login uid";
  }
  vyrtest::TempDir dir;
  std::string log = dir / "who.log";
  // The login uid is changed in a child so that the test process keeps its own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FILE* f = fopen("/proc/self/loginuid", "w");
    // Stdio buffers the text, so a refusal by the kernel may only show up when fclose flushes it.
    // Status 77 tells the parent to skip, while 2 makes the test fail.
    if (f == nullptr || fputs("65534", f) < 0 || fclose(f) != 0) {
      _exit(77);
    }
    std::wstring logOption = L"-g:" + std::wstring(log.begin(), log.end());
    const wchar_t* words[] = {L"sh", L"-f", L"/dev/null", logOption.c_str()};
    WQParsedOptions* options = nullptr;
    if (ParseOptions(4, const_cast<wchar_t**>(words), &g_ShowHashOptions, &options) != S_OK) {
      _exit(2);
    }
    OpenCommandLog(options, L'g', 4, const_cast<wchar_t**>(words), &g_ShowHashOptions);
    // _exit runs no exit handlers or destructors, so the log is closed explicitly first.
    WQTRACE_CloseDefault();
    FreeParsedOptions(options);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "the login uid cannot be set here";
  }
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string text = Utf8(log);
  // The child still runs as root, so a header built from the effective user would not say nobody.
  EXPECT_NE(text.find(" by nobody\n"), std::string::npos) << text;
}

}  // namespace
