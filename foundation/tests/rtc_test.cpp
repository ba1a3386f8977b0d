// Runtime-check reporter: ini switches, check ids, the ignore list and the
// tester's prompt. Every scenario runs in a child process of its own, since
// the reporter's flags live for the whole process. The prompt program is
// this test program itself, which answers as the scenario asks (below).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/rtc.h"
#include "foundation/wqresult.h"
#include "testenv.h"
#include "foundation_test_seams.h"

namespace rtc_test {

namespace {

// Checks the runtime-check reporter from forked children and judges each child by its exit status.
// A Scenario fills a temporary directory with the ini file and the scripted answers, then points
// the reporter at them; it has to exist before the configuration is loaded or a check fails. When
// the reporter starts its prompt, the initializer of g_isFakePrompt takes over before main,
// records the call in that directory and exits with the next answer. The child reads those records
// back, counts failed expectations in g_failures, and Finish turns the count into the exit code
// the parent expects.
constexpr char kPromptName[] = "Korvo runtime check";

// A missing file reads as an empty string, which atoi turns into 0; the prompt counter relies on
// this. NUL bytes are kept, as the command line needs.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Old contents are replaced, and the stream closes on return, so another process can read the data
// at once.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The fake prompt: started under the prompt's name with VYR_FAKE_PROMPT_DIR
// set, it counts its runs, keeps its arguments in args.<n> and exits with the
// n-th answer of the answers file (one code a line; "kill" dies by SIGKILL).
const bool g_isFakePrompt = [] {
  // A normal test run has no such variable and goes on to main. A scenario sets it later, in the
  // child, so only programs started from there see it.
  const char* dir = getenv("VYR_FAKE_PROMPT_DIR");
  if (dir == nullptr) {
    return false;
  }
  std::string cmdline = ReadAll("/proc/self/cmdline");
  // The compared length includes the terminating NUL, so the first argument must be the whole name
  // and not just begin with it.
  if (cmdline.compare(0, sizeof kPromptName, kPromptName, sizeof kPromptName) != 0) {
    return false;
  }
  std::string base = dir;
  // The first run finds no count file, reads 0 and becomes run 1.
  int n = atoi(ReadAll(base + "/count").c_str()) + 1;
  WriteAll(base + "/count", std::to_string(n));
  WriteAll(base + "/args." + std::to_string(n), cmdline);
  std::istringstream answers(ReadAll(base + "/answers"));
  std::string answer;
  for (int i = 0; i < n; ++i) {
    // Once the answers run out, the answer is 0, which makes the reporter abort. With "11" as the
    // only line, run 1 continues, while an unexpected run 2 ends the child instead of passing
    // unseen.
    if (!std::getline(answers, answer)) {
      answer = "0";
    }
  }
  if (answer == "kill") {
    raise(SIGKILL);
  }
  // Leaves from within static initialization, so main and the tests never run in the prompt
  // process.
  _exit(atoi(answer.c_str()));
}();

// The running program's file name.
std::string SelfName() {
  char self[PATH_MAX];
  // readlink adds no terminator, so the length comes from its result; a failure gives an empty
  // name.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(path.rfind('/') + 1);
}

// Scenario helpers, used inside the child process.
int g_failures = 0;

// A gtest expectation that fails in the forked child would not reach the parent, so failures are
// printed and counted here, and the scenario goes on.
#define CHILD_EXPECT(cond)                                                  \
  do {                                                                      \
    if (!(cond)) {                                                          \
      fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #cond);   \
      ++g_failures;                                                         \
    }                                                                       \
  } while (0)

// Each scenario that is meant to survive has to end here: a death test body that simply returns
// counts as a failure.
[[noreturn]] void Finish() { exit(g_failures == 0 ? 0 : 1); }

// Kept out of line so that all calls share one check location. The empty asm keeps the report from
// being the last act, since a tail call would leave the return address of SiteA's caller instead
// of one inside SiteA.
__attribute__((noinline)) void SiteA() {
  WQRTC_CheckFailed(nullptr);
  asm volatile("");
}

// A second location, with its own check id and with an information text.
__attribute__((noinline)) void SiteB() {
  WQRTC_CheckFailed("state");
  asm volatile("");
}

// Goes through the macro, which stays quiet while g_WQRTC_Checks is off, whereas SiteA and SiteB
// call the reporter directly.
__attribute__((noinline)) void CheckSite(bool condition) {
  WQRTC_CHECK(condition);
  asm volatile("");
}

// Changes the environment and the reporter's process-wide settings, so it is made inside the child
// and never in the test process itself.
class Scenario {
 public:
  // ini: the ini file's text, or nullptr for no file.
  Scenario(const std::string& dir, const char* ini, const std::string& answers) : dir_(dir) {
    setenv("VYR_FAKE_PROMPT_DIR", dir.c_str(), 1);
    WriteAll(dir + "/answers", answers);
    // Table tests use one directory for several cases. With a count of 1 left over, the next
    // case's first prompt would be run 2 and miss its answer.
    unlink((dir + "/count").c_str());
    if (ini != nullptr) {
      WriteAll(dir + "/korvo.ini", ini);
    }
    // The path is set even when no file was written, so the case without an ini file also looks in
    // this directory.
    WQRTC_SetConfigFileForTests((dir + "/korvo.ini").c_str());
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    WQRTC_SetPromptProgram(self);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);  // a core dump here must leave no file
  }

  int Prompts() const { return atoi(ReadAll(dir_ + "/count").c_str()); }

  // Arguments of the n-th prompt.
  std::vector<std::string> Args(int n) const {
    // Each argument ends with a NUL, the last one too, and the loop relies on that. For "a", NUL,
    // "bc", NUL the ends are found at 1 and 4, and the loop stops at 5.
    std::string raw = ReadAll(dir_ + "/args." + std::to_string(n));
    std::vector<std::string> args;
    size_t at = 0;
    while (at < raw.size()) {
      size_t end = raw.find('\0', at);
      args.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }

  // The report text is the prompt's last argument; a prompt that never ran gives an empty string.
  std::string Message(int n) const {
    std::vector<std::string> args = Args(n);
    return args.empty() ? std::string() : args.back();
  }

  // Replaces the ini file between two reads and leaves the prompt count as it is.
  void WriteIni(const std::string& text) const { WriteAll(dir_ + "/korvo.ini", text); }

 private:
  std::string dir_;
};

// Returns the rest of the line after the first "name: ", or an empty string if there is none. For
// Location at offset 0 the value starts at 0 + 8 + 2 = 10.
std::string Field(const std::string& message, const std::string& name) {
  size_t at = message.find(name + ": ");
  if (at == std::string::npos) {
    return "";
  }
  at += name.size() + 2;
  return message.substr(at, message.find('\n', at) - at);
}

// The id is read as hex; a message without the field gives 0.
uint32_t CheckIdOf(const std::string& message) {
  return static_cast<uint32_t>(strtoul(Field(message, "CheckId").c_str(), nullptr, 16));
}

class RuntimeChecks : public ::testing::Test {
 protected:
  // The fast style forks at the death test and runs its body right there, so the child works in
  // the same dir_ as its parent. The threadsafe style would start the program again and run the
  // test from its beginning.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  vyrtest::TempDir dir_;
};

TEST_F(RuntimeChecks, NoIniFileLeavesChecksOffAndSilent) {
  // The scenario is a lambda called on the spot inside parentheses, so its commas don't split the
  // macro's arguments. The empty pattern accepts whatever the child prints.
  EXPECT_EXIT(
      ([&] {
        Scenario s(dir_.path(), nullptr, "11\n");
        LoadRuntimeCheckConfig(L"vyr_pro");
        CHILD_EXPECT(!g_WQRTC_Checks);
        CheckSite(false);
        SiteA();
        CHILD_EXPECT(s.Prompts() == 0);
        Finish();
      })(),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeChecks, TestPlatformWithoutProductGroupReportsAndAsks) {
  EXPECT_EXIT(
      ([&] {
        Scenario s(dir_.path(), "[Global]\nTestPlatform=1\n", "11\n11\n");
        LoadRuntimeCheckConfig(L"vyr_pro");
        CHILD_EXPECT(g_WQRTC_Checks);
        CheckSite(true);
        CHILD_EXPECT(s.Prompts() == 0);
        CheckSite(false);
        CHILD_EXPECT(s.Prompts() == 1);
        std::vector<std::string> args = s.Args(1);
        // The program name, five option words and the message make seven; the size is tested again
        // below so that a shorter list is not indexed past its end.
        CHILD_EXPECT(args.size() == 7);
        if (args.size() == 7) {
          CHILD_EXPECT(args[0] == kPromptName);
          CHILD_EXPECT(args[1] == "-center");
          CHILD_EXPECT(args[2] == "-buttons");
          CHILD_EXPECT(args[3] == "Coredump:10,Continue:11,Ignore:12");
          CHILD_EXPECT(args[4] == "-default");
          CHILD_EXPECT(args[5] == "Coredump");
        }
        std::string m = s.Message(1);
        CHILD_EXPECT(m.rfind("Location: 0x", 0) == 0);
        CHILD_EXPECT(Field(m, "Product") == "vyr_pro");
        std::string module = Field(m, "Module");
        std::string pidPart = "[pid=" + std::to_string(getpid()) + "] ";
        CHILD_EXPECT(module.rfind(pidPart, 0) == 0);
        CHILD_EXPECT(module.find(SelfName()) != std::string::npos);
        CHILD_EXPECT(m.find("\nInformation: <>") != std::string::npos);
        CHILD_EXPECT(m.find("Bad use") == std::string::npos);
        // The id is the module-relative location plus a hash of the module's
        // file name.
        std::string path = module.substr(pidPart.size());
        uint32_t h = 0;
        // Walks the file name from its last character back to the slash, modulo 2^32. For "ab", b
        // gives 98 * 67 = 6566, then a gives 6566 * 4001 + 97 * 67 = 26277065.
        for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
          h = h * 4001u + static_cast<unsigned char>(path[i - 1]) * 67u;
        }
        // Only the low 32 bits of the location count, and the sum may wrap.
        uint32_t location = static_cast<uint32_t>(strtoull(Field(m, "Location").c_str(), nullptr, 16));
        CHILD_EXPECT(CheckIdOf(m) == location + h);
        // Continue: the same check is shown again, with the same id.
        CheckSite(false);
        CHILD_EXPECT(s.Prompts() == 2);
        CHILD_EXPECT(CheckIdOf(s.Message(2)) == CheckIdOf(m));
        Finish();
      })(),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeChecks, IgnoreSilencesOnlyThatCheck) {
  EXPECT_EXIT(
      ([&] {
        Scenario s(dir_.path(), "[Global]\nTestPlatform=1\n", "12\n11\n11\n");
        LoadRuntimeCheckConfig(L"vyr_pro");
        SiteA();
        // The answer 12 to the first report silences this one, so the second answer is left for
        // SiteB.
        SiteA();
        CHILD_EXPECT(s.Prompts() == 1);
        SiteB();
        CHILD_EXPECT(s.Prompts() == 2);
        CHILD_EXPECT(CheckIdOf(s.Message(2)) != CheckIdOf(s.Message(1)));
        // An information text marks a bad use.
        CHILD_EXPECT(s.Message(2).find("\nInformation: <state>\n\nBad use") != std::string::npos);
        SiteB();
        CHILD_EXPECT(s.Prompts() == 3);
        Finish();
      })(),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeChecks, GloballyDisabledStillReportsDirectCalls) {
  EXPECT_EXIT(
      ([&] {
        Scenario s(dir_.path(), "[Global]\nTestPlatform=1\nDisableRuntimeChecks=1\n", "11\n");
        LoadRuntimeCheckConfig(L"vyr_pro");
        CHILD_EXPECT(!g_WQRTC_Checks);
        CheckSite(false);
        CHILD_EXPECT(s.Prompts() == 0);
        SiteA();
        CHILD_EXPECT(s.Prompts() == 1);
        // SiteA passes no information text, yet a report made while checks are off still carries
        // this tail; the one from CheckSite with checks on did not.
        CHILD_EXPECT(s.Message(1).find("\n\nBad use") != std::string::npos);
        // Nothing is read again once checks are disabled for all products.
        s.WriteIni("[Global]\nTestPlatform=1\n");
        LoadRuntimeCheckConfig(L"vyr_pro");
        CHILD_EXPECT(!g_WQRTC_Checks);
        Finish();
      })(),
      ::testing::ExitedWithCode(0), "");
}

struct GroupCase {
  const char* name;
  // A std::string, because one case builds its text from the program's file name at run time.
  std::string ini;
  bool checks;
};

// A product group turns checks off with a non-zero DisableRuntimeChecks or with a key named after
// the running program. Keys for another module or product change nothing, and a file that cannot
// be parsed leaves checks off.
TEST_F(RuntimeChecks, ProductGroupSwitches) {
  const GroupCase cases[] = {
      {"no TestPlatform", "[Global]\nTestPlatform=0\n[vyr_pro]\n", false},
      {"TestPlatform not a number", "[Global]\nTestPlatform=yes\n", false},
      {"empty product group", "[Global]\nTestPlatform=1\n[vyr_pro]\n", true},
      {"product disabled", "[Global]\nTestPlatform=1\n[vyr_pro]\nDisableRuntimeChecks=1\n", false},
      {"product disabled with 0", "[Global]\nTestPlatform=1\n[vyr_pro]\nDisableRuntimeChecks=0\n", true},
      {"this module disabled", "[Global]\nTestPlatform=1\n[vyr_pro]\n" + SelfName() + "=1\n", false},
      {"another module disabled", "[Global]\nTestPlatform=1\n[vyr_pro]\nvyrcmd=1\n", true},
      {"another product disabled", "[Global]\nTestPlatform=1\n[other]\nDisableRuntimeChecks=1\n", true},
      {"unparsable file", "[Global\nTestPlatform=1\n", false},
  };
  for (const GroupCase& c : cases) {
    EXPECT_EXIT(
        ([&] {
          Scenario s(dir_.path(), c.ini.c_str(), "11\n");
          LoadRuntimeCheckConfig(L"vyr_pro");
          CHILD_EXPECT(g_WQRTC_Checks == c.checks);
          Finish();
        })(),
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

TEST_F(RuntimeChecks, IdsListedInTheProductGroupAreIgnored) {
  EXPECT_EXIT(
      ([&] {
        Scenario s(dir_.path(), "[Global]\nTestPlatform=1\n", "11\n11\n11\n11\n");
        LoadRuntimeCheckConfig(L"vyr_pro");
        SiteA();
        SiteB();
        CHILD_EXPECT(s.Prompts() == 2);
        char id[16];
        snprintf(id, sizeof id, "%08x", CheckIdOf(s.Message(1)));  // lower case is read too
        // The two extra keys have eight characters like an id, but one is zero and the other is
        // not hex; SiteB must still be reported with them in the list.
        s.WriteIni(std::string("[Global]\nTestPlatform=1\n[vyr_pro]\n") + id + "=1\n00000000=1\nnotanid1=1\n");
        // A second read takes the new list.
        LoadRuntimeCheckConfig(L"vyr_pro");
        CHILD_EXPECT(g_WQRTC_Checks);
        SiteA();
        CHILD_EXPECT(s.Prompts() == 2);
        SiteB();
        CHILD_EXPECT(s.Prompts() == 3);
        // A read without the key forgets it.
        s.WriteIni("[Global]\nTestPlatform=1\n[vyr_pro]\n");
        LoadRuntimeCheckConfig(L"vyr_pro");
        SiteA();
        CHILD_EXPECT(s.Prompts() == 4);
        Finish();
      })(),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeChecks, ReportBeforeStartUpAndAfterShutDown) {
  EXPECT_EXIT(
      ([&] {
        Scenario s(dir_.path(), "[Global]\nTestPlatform=1\n", "11\n11\n");
        // The report reads the configuration itself, without a product.
        SiteA();
        CHILD_EXPECT(s.Prompts() == 1);
        CHILD_EXPECT(Field(s.Message(1), "Product") == "(NoProduct)");
        LoadRuntimeCheckConfig(L"vyr_pro");
        // Shutting down forgets the product name, so the next report is again made without one.
        WQRTC_Term();
        SiteB();
        CHILD_EXPECT(s.Prompts() == 2);
        CHILD_EXPECT(Field(s.Message(2), "Product") == "(NoProduct)");
        Finish();
      })(),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeChecks, OnceOffNothingIsReadAgain) {
  EXPECT_EXIT(
      ([&] {
        Scenario s(dir_.path(), "[Global]\n", "11\n");
        LoadRuntimeCheckConfig(L"vyr_pro");
        s.WriteIni("[Global]\nTestPlatform=1\n");
        // The first read found no TestPlatform and switched the reporter off for good, so the new
        // file has no effect and even a direct call stays silent.
        LoadRuntimeCheckConfig(L"vyr_pro");
        CHILD_EXPECT(!g_WQRTC_Checks);
        SiteA();
        CHILD_EXPECT(s.Prompts() == 0);
        Finish();
      })(),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeChecks, ForcedOnAndOff) {
  EXPECT_EXIT(
      ([&] {
        Scenario s(dir_.path(), nullptr, "11\n");
        // The argument true means no prompt, so the report leaves the count at 0; the later call
        // with false brings the prompt back. No ini file is needed for either.
        WQRTC_ForceOn(true);
        CHILD_EXPECT(g_WQRTC_Checks);
        CheckSite(false);  // reported without a prompt
        CHILD_EXPECT(s.Prompts() == 0);
        WQRTC_ForceOn(false);
        CheckSite(false);
        CHILD_EXPECT(s.Prompts() == 1);
        WQRTC_ForceOff();
        CHILD_EXPECT(!g_WQRTC_Checks);
        SiteA();
        CHILD_EXPECT(s.Prompts() == 1);
        Finish();
      })(),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeChecks, LongInformationKeepsTheBadUseTail) {
  EXPECT_EXIT(
      ([&] {
        Scenario s(dir_.path(), "[Global]\nTestPlatform=1\n", "11\n");
        LoadRuntimeCheckConfig(L"vyr_pro");
        std::string info(3000, 'i');
        WQRTC_CheckFailed(info.c_str());
        std::string m = s.Message(1);
        // The 3000 characters of information are cut so that the whole message has 1023, with the
        // nine characters of the tail still at its end.
        CHILD_EXPECT(m.size() == 1023);
        CHILD_EXPECT(m.size() >= 9 && m.compare(m.size() - 9, 9, "\n\nBad use") == 0);
        Finish();
      })(),
      ::testing::ExitedWithCode(0), "");
}

// One way for a prompt to end without Continue or Ignore.
struct CoreCase {
  const char* name;
  const char* answer;
  bool missingProgram;
};

TEST_F(RuntimeChecks, EveryOtherOutcomeEndsWithACoreDump) {
  const CoreCase cases[] = {
      {"Coredump", "10\n", false},
      {"closed without a button", "0\n", false},
      {"unknown answer", "3\n", false},
      {"prompt killed", "kill\n", false},
      {"no prompt program", "11\n", true},
  };
  for (const CoreCase& c : cases) {
    EXPECT_EXIT(
        ([&] {
          Scenario s(dir_.path(), "[Global]\nTestPlatform=1\n", c.answer);
          if (c.missingProgram) {
            // The path is absolute, so the setter has no reason to refuse it and the failure comes
            // when the prompt is started. The scripted answer would mean Continue, so the abort
            // can only come from the missing program.
            WQRTC_SetPromptProgram((dir_.path() + "/no-such-program").c_str());
          }
          LoadRuntimeCheckConfig(L"vyr_pro");
          SiteA();
          // Reached only if the report returned; the child then exits normally and the expected
          // SIGABRT is missing.
          Finish();
        })(),
        ::testing::KilledBySignal(SIGABRT), "")
        << c.name;
  }
}

TEST(RuntimeCheckSettings, PromptProgramMustBeAbsolute) {
  EXPECT_EQ(WQRTC_SetPromptProgram("xmessage"), E_INVALIDARG);
  EXPECT_EQ(WQRTC_SetPromptProgram("bin/xmessage"), E_INVALIDARG);
  EXPECT_EQ(WQRTC_SetPromptProgram(""), E_INVALIDARG);
  EXPECT_EQ(WQRTC_SetPromptProgram(nullptr), E_INVALIDARG);
  // Starts with a slash and is still refused, because PATH_MAX characters leave no room for the
  // terminator.
  EXPECT_EQ(WQRTC_SetPromptProgram(std::string(PATH_MAX, '/').c_str()), E_INVALIDARG);
  // This test runs in the test process itself, so it ends by putting the default program back.
  EXPECT_EQ(WQRTC_SetPromptProgram(WQRTC_DEFAULT_PROMPT_PROGRAM), S_OK);
  EXPECT_FALSE(g_isFakePrompt);
}

}  // namespace

}  // namespace rtc_test
