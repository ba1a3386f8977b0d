// Every example of every help page, run as printed by the built program in
// the sandbox of a fresh installation (the catalogue, a record-protection
// key, an empty machine policy file), one after the other in one working
// folder that holds the container the showinfo example names. A password
// the example leaves out is typed on a terminal; nothing else is answered.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "foundation/wqmsgtext.h"
#include "msgcatalog.h"
#include "testenv.h"
#include "tool/commands.h"
#include "tooltest.h"

namespace help_examples_e2e_test {

namespace {

using tooltest::Narrow;
using vyrtest::Quote;

constexpr const char* kPassword = "Str0ng-Pass#2026";

// The order in which the examples can run: each may use what an earlier one
// wrote (ip imports what ep exported, sh digests what cm made).
const char* const kOrder[] = {"ep", "ip", "sp", "mp", "cm", "sh", "si"};

// The words of an example line, double quotes grouping as a shell does.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) {
        words.push_back(word);
      }
      word.clear();
      any = false;
    } else {
      word.push_back(c);
      any = true;
    }
  }
  if (any) {
    words.push_back(word);
  }
  return words;
}

struct Example {
  std::string command;  // short name of the command whose page shows it
  std::vector<std::string> words;
};

class HelpExamples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::wstring path = tooltest::Wide(vyrtest::BuiltEnglishCatalogue());
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", path.c_str(), g_WQSystemErrorTexts, nullptr), S_OK);
  }
  static void TearDownTestSuite() { WQRES_CloseCatalog(); }

  // The examples of every page, in kOrder.
  static std::vector<Example> Examples() {
    std::vector<Example> examples;
    for (const char* name : kOrder) {
      const WQCommandRow* row = g_ToolCommands;
      while (row->shortName != nullptr && Narrow(row->shortName) != name) {
        ++row;
      }
      EXPECT_NE(row->shortName, nullptr) << name;
      if (row->shortName == nullptr) {
        continue;
      }
      const std::string page = tooltest::T(row->helpId);
      size_t at = 0;
      bool found = false;
      while ((at = page.find("Example: vyrcmd ", at)) != std::string::npos) {
        at += 9;
        const size_t end = page.find('\n', at);
        std::vector<std::string> words = Words(page.substr(at, end == std::string::npos ? end : end - at));
        EXPECT_GE(words.size(), 2u);
        if (words.size() >= 2) {
          EXPECT_EQ(words[1], name) << "an example of another command on the page of " << name;
          examples.push_back({name, std::vector<std::string>(words.begin() + 1, words.end())});
        }
        found = true;
      }
      EXPECT_TRUE(found) << "the help page of " << name << " has no example";
    }
    return examples;
  }
};

TEST_F(HelpExamples, EveryExampleWorks) {
  // Every page with help is in the order above.
  for (const WQCommandRow* row = g_ToolCommands; row->shortName != nullptr; ++row) {
    if (row->helpId != 0) {
      EXPECT_NE(std::find_if(std::begin(kOrder), std::end(kOrder),
                             [&](const char* n) { return Narrow(row->shortName) == n; }),
                std::end(kOrder))
          << Narrow(row->shortName);
    }
  }
  const std::vector<Example> examples = Examples();
  ASSERT_FALSE(examples.empty());

  vyrtest::TempDir root;
  const std::string etc = root / "etc", share = root / "share", home = root / "home", work = root / "work";
  for (const std::string& d : {etc, share, share + "/vyr_pro", home, work}) {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  }
  vyrtest::WriteFile(share + "/vyr_pro/wqml0409.mdb", vyrtest::ReadFile(vyrtest::BuiltEnglishCatalogue()));
  // The sample container's own key, so that the container the showinfo
  // example names can be read.
  const std::string sample = vyrtest::SourceDir() + "/tests/data/sample";
  vyrtest::WriteFile(etc + "/record-protection.key", vyrtest::ReadFile(sample + "/record-protection.key"));
  vyrtest::WriteFile(work + "/report.vyr", vyrtest::ReadFile(vyrtest::SourceDir() + "/tests/data/sample.vyr"));

  std::string script = "cd " + Quote(work) + "\nexport LANG=C.UTF-8 LC_ALL=C.UTF-8\n";
  for (size_t i = 0; i < examples.size(); ++i) {
    const std::string n = std::to_string(i);
    script += "/usr/bin/python3 " + Quote(vyrtest::SourceDir() + "/tool/tests/data/type_passwords.py") + " " +
              Quote(kPassword) + " " + Quote(vyrtest::VyrcmdPath());
    for (const std::string& word : examples[i].words) {
      script += " " + Quote(word);
    }
    script += " </dev/null >out." + n + " 2>err." + n + "\necho $? >rc." + n + "\n";
  }
  vyrtest::WriteFile(root / "examples.sh", script);
  const vyrtest::ProcessResult r = vyrtest::RunSandboxed(etc, share, home, {"/bin/sh", root / "examples.sh"});
  ASSERT_EQ(r.status, 0) << r.err;

  for (size_t i = 0; i < examples.size(); ++i) {
    const std::string n = std::to_string(i);
    const Example& e = examples[i];
    std::string shown = "vyrcmd";
    for (const std::string& word : e.words) {
      shown += " " + word;
    }
    SCOPED_TRACE(shown);
    const std::string out = vyrtest::ReadFile(work + "/out." + n);
    EXPECT_EQ(std::stoi(vyrtest::ReadFile(work + "/rc." + n)), 0) << out << vyrtest::ReadFile(work + "/err." + n);
    // What each example is there to show.
    if (e.command == "ep") {
      EXPECT_NE(vyrtest::ReadFile(work + "/policies.xml").find("<export"), std::string::npos);
    } else if (e.command == "ip") {
      EXPECT_NE(out.find(tooltest::T(0x60202)), std::string::npos) << out;
    } else if (e.command == "sp") {
      EXPECT_NE(out.find("P142-"), std::string::npos) << out;
      EXPECT_NE(out.find("P143-"), std::string::npos) << out;
    } else if (e.command == "mp") {
      EXPECT_NE(out.find("= 60"), std::string::npos) << out;
      EXPECT_NE(out.find(tooltest::T(0x6021B)), std::string::npos) << out;
    } else if (e.command == "cm") {
      struct stat st {};
      EXPECT_EQ(stat((work + "/mandatory.yaf").c_str(), &st), 0);
      EXPECT_EQ(out.find(kPassword), std::string::npos) << "typed without echo";
    } else if (e.command == "sh") {
      EXPECT_TRUE(std::regex_search(out, std::regex("([0-9A-F]{2} ?){32}"))) << out;
    } else if (e.command == "si") {
      EXPECT_NE(out.find("[report.vyr]"), std::string::npos) << out;
    }
  }
}

}  // namespace

}  // namespace help_examples_e2e_test
