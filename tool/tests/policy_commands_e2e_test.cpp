// The policy commands through the built program: mp, sp, ep and ip change and
// show the machine policy file under /etc/korvo, here the test's own folder in
// a private mount namespace. All runs share one sandboxed script.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgcatalog.h"
#include "testenv.h"
#include "tooltest.h"

namespace policy_commands_e2e_test {

namespace {

using vyrtest::Quote;

struct Step {
  std::string name;
  std::string args;  // shell words after the program
};

class PolicyCommandsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tooltest::MakeSandboxFolders(root_.path(), &etc_, &share_, &home_));
  }

  // Runs the steps in order; after each one the machine file is copied aside.
  void Run(const std::vector<Step>& steps) {
    std::string script = "cd " + Quote(root_.path()) + "\n";
    for (const Step& s : steps) {
      script += "env LANG=C.UTF-8 LC_ALL=C.UTF-8 " + Quote(vyrtest::VyrcmdPath()) + " " + s.args +
                " </dev/null >" + s.name + ".out 2>" + s.name + ".err; echo $? >" + s.name + ".rc\n";
      script += "cp /etc/korvo/vyr_pro-policies.xml " + s.name + ".xml 2>/dev/null || : >" + s.name +
                ".xml\n";
    }
    vyrtest::WriteFile(root_ / "steps.sh", script);
    vyrtest::ProcessResult r =
        vyrtest::RunSandboxed(etc_, share_, home_, {"/bin/sh", root_ / "steps.sh"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  int Status(const std::string& step) { return std::stoi(vyrtest::ReadFile(root_ / (step + ".rc"))); }
  std::string Out(const std::string& step) { return vyrtest::ReadFile(root_ / (step + ".out")); }
  std::string Err(const std::string& step) { return vyrtest::ReadFile(root_ / (step + ".err")); }
  std::string Machine(const std::string& step) { return vyrtest::ReadFile(root_ / (step + ".xml")); }

  // The line that sp shows for policy number n, or "".
  std::string PolicyLine(const std::string& step, int n) {
    std::string out = Out(step);
    std::string key = "P" + std::to_string(n) + "-";
    size_t at = out.find(key);
    if (at == std::string::npos) {
      return "";
    }
    size_t end = out.find('\n', at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  bool WellFormed(const std::string& path) {
    return vyrtest::RunProcess({"xmllint", "--noout", path}).status == 0;
  }

  vyrtest::TempDir root_;
  std::string etc_, share_, home_;
};

TEST_F(PolicyCommandsEndToEnd, SetExportRemoveImportShowTheSameValues) {
  std::string exported = Quote(home_ + "/export.xml");
  Run({{"set", "mp -q -a '143;45'"},
       {"shown", "sp"},
       {"export", "ep -q -a -f " + exported},
       {"removed", "mp -q -d 143"},
       {"shownRemoved", "sp -a"},
       {"import", "ip -q -f " + exported},
       {"shownImported", "sp"}});

  ASSERT_EQ(Status("set"), 0) << Err("set");
  EXPECT_TRUE(WellFormed(root_ / "set.xml"));
  EXPECT_NE(PolicyLine("shown", 143).find("= 45"), std::string::npos) << Out("shown");

  ASSERT_EQ(Status("export"), 0) << Err("export");
  EXPECT_TRUE(WellFormed(home_ + "/export.xml"));

  ASSERT_EQ(Status("removed"), 0) << Err("removed");
  std::string removed = PolicyLine("shownRemoved", 143);
  EXPECT_NE(removed, "") << Out("shownRemoved");
  EXPECT_EQ(removed.find("= 45"), std::string::npos) << removed;

  ASSERT_EQ(Status("import"), 0) << Err("import");
  EXPECT_TRUE(WellFormed(root_ / "import.xml"));
  EXPECT_NE(PolicyLine("shownImported", 143).find("= 45"), std::string::npos)
      << Out("shownImported");
}

TEST_F(PolicyCommandsEndToEnd, BadInputFailsAndLeavesTheMachineFileAlone) {
  Run({{"set", "mp -q -a '143;45'"},
       {"unknownPolicy", "mp -q -a '99999;1'"},
       {"wrongType", "mp -q -a '143;many'"},
       {"missingImport", "ip -q -f " + Quote(home_ + "/absent.xml")},
       {"quietWithoutFile", "ep -q"}});

  ASSERT_EQ(Status("set"), 0) << Err("set");
  const std::string before = Machine("set");
  ASSERT_FALSE(before.empty());
  for (const char* step : {"unknownPolicy", "wrongType", "missingImport", "quietWithoutFile"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Status(step), 255);
    EXPECT_FALSE(Err(step).empty());
    EXPECT_EQ(Machine(step), before);
  }
}

// Every default and display name as an empty installation shows and exports
// them, compared with committed files: a changed default shows here. Set
// VYR_UPDATE_EXPECTED=1 to rewrite the files after an intended change.
TEST_F(PolicyCommandsEndToEnd, EmptyInstallationShowsAndExportsTheDefaults) {
  Run({{"listing", "sp -a -t"}, {"export", "ep -q -a -f " + Quote(root_ / "defaults.xml")}});
  ASSERT_EQ(Status("listing"), 0) << Err("listing");
  ASSERT_EQ(Status("export"), 0) << Err("export");
  // The export's host and date differ from run to run.
  std::string exported = vyrtest::ReadFile(root_ / "defaults.xml");
  for (const std::string tag : {"host", "date"}) {
    size_t open = exported.find("<" + tag + ">");
    size_t close = exported.find("</" + tag + ">");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << tag;
    exported.replace(open + tag.size() + 2, close - open - tag.size() - 2, "*");
  }
  const std::string dir = vyrtest::SourceDir() + "/tool/tests/data/defaults";
  const std::pair<std::string, std::string> files[] = {{"sp-all-technical.txt", Out("listing")},
                                                       {"ep-all.xml", exported}};
  for (const auto& [name, actual] : files) {
    if (getenv("VYR_UPDATE_EXPECTED") != nullptr) {
      vyrtest::WriteFile(dir + "/" + name, actual);
    }
    EXPECT_EQ(actual, vyrtest::ReadFile(dir + "/" + name)) << name;
  }
}

}  // namespace

}  // namespace policy_commands_e2e_test
