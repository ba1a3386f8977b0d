// What a user reads when a command fails, through the built program in the
// sandbox: the failure names the file it is about and says what to do, the
// lines come in the order of events when both outputs share one pipe, and a
// refusal is not followed by a vaguer second line.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "msgcatalog.h"
#include "testenv.h"
#include "tooltest.h"

namespace messages_e2e_test {

namespace {

using vyrtest::Quote;
using vyrtest::TextOfCode;

constexpr const char* kPassword = "Str0ng-Pass#2026";

struct Step {
  std::string name;
  std::string command;  // shell words; $V is the program
};

std::string RandomKey() {
  std::random_device random;
  std::string key;
  for (int i = 0; i < 32; ++i) {
    key += "0123456789abcdef"[random() % 16];
  }
  return key;
}

// The catalogue text of a code as "vyrcmd: SUBJECT: text (0x...)" shows
// it: in its own case, no full stop.
std::string InLine(uint32_t code) {
  std::string text = TextOfCode(code);
  if (!text.empty() && text.back() == '.') {
    text.pop_back();
  }
  return text;
}

// The English text of a resource with its directives (%ls, %u, %d)
// replaced by the words, in order.
std::string Format(uint32_t id, const std::vector<std::string>& words) {
  std::string text = vyrtest::TextOfId(id);
  size_t from = 0;
  for (const std::string& word : words) {
    const size_t at = text.find('%', from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "0x" << std::hex << id << " has fewer directives";
      break;
    }
    const size_t length = text.compare(at, 3, "%ls") == 0 ? 3 : 2;
    text.replace(at, length, word);
    from = at + word.size();
  }
  return text;
}

std::string Hex(uint32_t code) {
  char text[16];
  snprintf(text, sizeof text, "(0x%08X)", code);
  return text;
}

class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tooltest::MakeSandboxFolders(root_.path(), &etc_, &share_, &home_));
    // Two installations' keys; /etc/korvo starts with none.
    vyrtest::WriteFile(root_ / "first.key", RandomKey() + "\n");
    vyrtest::WriteFile(root_ / "second.key", RandomKey() + "\n");
  }

  void Run(const std::vector<Step>& steps) {
    std::string script = "cd " + Quote(root_.path()) + "\nV=" + Quote(vyrtest::VyrcmdPath()) +
                         "\nexport LANG=C.UTF-8 LC_ALL=C.UTF-8\n";
    for (const Step& s : steps) {
      script += "( " + s.command + " ) </dev/null >" + s.name + ".out 2>" + s.name + ".err; echo $? >" + s.name +
                ".rc\n";
    }
    vyrtest::WriteFile(root_ / "steps.sh", script);
    vyrtest::ProcessResult r = vyrtest::RunSandboxed(etc_, share_, home_, {"/bin/sh", root_ / "steps.sh"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  int Status(const std::string& step) { return std::stoi(vyrtest::ReadFile(root_ / (step + ".rc"))); }
  std::string Out(const std::string& step) { return vyrtest::ReadFile(root_ / (step + ".out")); }
  std::string Err(const std::string& step) { return vyrtest::ReadFile(root_ / (step + ".err")); }
  bool Exists(const std::string& name) {
    struct stat st {};
    return stat((root_ / name).c_str(), &st) == 0;
  }

  vyrtest::TempDir root_;
  std::string etc_, share_, home_;
};

TEST_F(Messages, FailuresAboutFilesNameTheFile) {
  const std::string pwd = kPassword;
  const std::string cm = "$V cm -q -l L -p 'Admin;a;" + pwd + ";N' -f ";
  Run({// No record-protection key yet.
       {"noKey", cm + "nokey.yaf"},
       {"first", "cp first.key /etc/korvo/record-protection.key && " + cm + "first.yaf"},
       // Another installation's key cannot read what the first one wrote.
       {"otherKey", "cp second.key /etc/korvo/record-protection.key && $V cm -q -l L -f other.yaf -a first.yaf"},
       {"missingResponse", "$V @absent.rsp"},
       {"missingCertificate", "$V cm -q -l L -f cert.yaf -c 'absent.pem;a'"}});

  const struct {
    const char* step;
    std::string line;  // the whole last line of standard error
  } cases[] = {
      {"noKey", "vyrcmd: /etc/korvo/record-protection.key (the record-protection key: ./run creates one, or copy "
                "the installation's key here): " + InLine(0x80070002) + " " + Hex(0x80070002)},
      {"missingResponse", "vyrcmd: absent.rsp: " + InLine(0x80070002) + " " + Hex(0x80070002)},
      {"missingCertificate", "vyrcmd: absent.pem: " + InLine(0x80070002) + " " + Hex(0x80070002)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(Status(c.step), 255);
    const std::string err = Err(c.step);
    ASSERT_FALSE(err.empty());
    const size_t start = err.rfind('\n', err.size() - 2);
    EXPECT_EQ(err.substr(start == std::string::npos ? 0 : start + 1), c.line + "\n") << err;
  }
  EXPECT_FALSE(Exists("nokey.yaf"));

  ASSERT_EQ(Status("first"), 0) << Err("first");
  EXPECT_EQ(Status("otherKey"), 255);
  // The file, that it could not be deciphered, and the key file used.
  const std::string err = Err("otherKey");
  EXPECT_NE(err.find("first.yaf"), std::string::npos) << err;
  EXPECT_NE(err.find("cannot be deciphered"), std::string::npos) << err;
  EXPECT_NE(err.find("/etc/korvo/record-protection.key"), std::string::npos) << err;
  EXPECT_FALSE(Exists("other.yaf"));
}

TEST_F(Messages, OutputsKeepTheOrderOfEventsInOnePipe) {
  vyrtest::WriteFile(etc_ + "/record-protection.key", RandomKey() + "\n");
  vyrtest::WriteFile(root_ / "stops.rsp", "out\nsp -x\n");
  Run({{"echoThenError", "$V @stops.rsp 2>&1 | cat"},
       // Lines on standard output while the file is made, then the refusal.
       {"cmThenError", "$V cm -q -f o.yaf -l L -p 'Rec;r;" + std::string(kPassword) + ";N' 2>&1 | cat"}});
  EXPECT_EQ(Out("echoThenError"), "out \nsp -x \nvyrcmd: -x: " + InLine(0x807A0021) + " " + Hex(0x807A0021) + "\n");
  const std::string both = Out("cmThenError");
  ASSERT_GT(both.size(), 2u);
  const size_t start = both.rfind('\n', both.size() - 2);
  ASSERT_NE(start, std::string::npos) << "output before the error: " << both;
  EXPECT_EQ(both.substr(start + 1),
            "vyrcmd: access \"Rec\": " + InLine(0x807A0268) + " " + Hex(0x807A0268) + "\n")
      << both;
}

TEST_F(Messages, PolicyCommandsSayWhatIsWrong) {
  vyrtest::WriteFile(root_ / "bad.xml", "not XML at all\n");
  vyrtest::WriteFile(root_ / "empty.xml", "");
  vyrtest::WriteFile(root_ / "cut.xml", "<?xml version=\"1.0\"?>\n<export><policies>\n");
  Run({{"mpNone", "$V mp -q -a '40;Y'"},
       {"mpTechnical", "$V mp -q -a '102;Y'"},
       {"mpTechnicalAllowed", "$V mp -q -t -a '102;Y'"},
       // One change that cannot be made: none is made.
       {"mpNoneMade", "$V mp -q -a '143;45' -a '102;Y' ; $V sp -n 143"},
       {"ipNotXml", "$V ip -q -f bad.xml"},
       {"ipEmpty", "$V ip -q -f empty.xml"},
       {"ipCut", "$V ip -q -f cut.xml"},
       // The end of input at a prompt is the user giving up.
       {"endOfInput", "$V mp"},
       {"pauseBad", "$V pause -x"}});

  const struct {
    const char* step;
    std::string err;
  } cases[] = {
      {"mpNone", "vyrcmd: There is no policy 40 " + Hex(0x80070490) + "\n"},
      {"mpTechnical", "vyrcmd: Policy 102 is a technical policy: add -t to change it " + Hex(0x807A0027) + "\n"},
      {"ipNotXml", "vyrcmd: bad.xml is not an XML policy file: line 1: Start tag expected, '<' not found " +
                       Hex(0x80004005) + "\n"},
      {"ipEmpty", "vyrcmd: empty.xml is not an XML policy file: the file is empty " + Hex(0x80004005) + "\n"},
      {"endOfInput", "vyrcmd: Your choice (0 to cancel): " + InLine(0x800704C7) + " " + Hex(0x800704C7) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(Status(c.step), 255);
    EXPECT_EQ(Err(c.step), c.err);
  }
  EXPECT_EQ(Status("mpTechnicalAllowed"), 0) << Err("mpTechnicalAllowed");
  EXPECT_NE(Out("mpNoneMade").find("P143-"), std::string::npos) << Out("mpNoneMade");
  EXPECT_EQ(Out("mpNoneMade").find("= 45"), std::string::npos) << Out("mpNoneMade");
  // A document cut short: the parser's own words, whatever they are.
  EXPECT_EQ(Status("ipCut"), 255);
  EXPECT_EQ(Err("ipCut").rfind("vyrcmd: cut.xml is not an XML policy file: line ", 0), 0u) << Err("ipCut");
  // pause succeeds whatever its options; the bad one is shown.
  EXPECT_EQ(Status("pauseBad"), 0);
  EXPECT_EQ(Err("pauseBad"), "vyrcmd: -x: " + InLine(0x807A0021) + " " + Hex(0x807A0021) + "\n");
}

// A refusal names what it refuses: the option and its value (never a
// password), the file, the policy and what it takes.
TEST_F(Messages, RefusalsNameWhatTheyRefuse) {
  vyrtest::WriteFile(etc_ + "/record-protection.key", RandomKey() + "\n");
  vyrtest::WriteFile(root_ / "existing.yaf", "kept\n");
  vyrtest::WriteFile(root_ / "typed.xml",
                     "<export><policies><policy id='OutOfDateCertificatesDelay'><bool>1</bool></policy>"
                     "</policies></export>");
  const std::string pwd = kPassword;
  Run({{"mpNumber", "$V mp -q -a '143;abc'"},
       {"mpYesNo", "$V mp -q -a '142;maybe'"},
       {"unknownOption", "$V cm -x"},
       {"existing", "$V cm -q -f existing.yaf -l L -p 'Admin;a;" + pwd + ";N'"},
       {"wrongType", "$V ip -q -f typed.xml"},
       {"secretField", "$V cm -q -f s.yaf -l L -p 'Admin;a;" + pwd + ";N;extra'"}});
  const struct {
    const char* step;
    std::string err;
  } cases[] = {
      {"mpNumber", "vyrcmd: " + Format(0x60319, {"143", "abc", "143", "0", "2147483646"}) + ": " + InLine(0x807A0024) + " " +
                       Hex(0x807A0024) + "\n"},
      {"mpYesNo", "vyrcmd: " + Format(0x60318, {"142", "maybe", "142"}) + ": " + InLine(0x807A0024) + " " +
                      Hex(0x807A0024) + "\n"},
      {"unknownOption", "vyrcmd: -x: " + InLine(0x807A0021) + " " + Hex(0x807A0021) + "\n"},
      {"existing", "vyrcmd: existing.yaf: " + InLine(0x80070050) + " " + Hex(0x80070050) + "\n"},
      {"wrongType", "vyrcmd: " + Format(0x6031A, {"typed.xml", "143", "OutOfDateCertificatesDelay", "int"}) + ": " +
                        InLine(0x80070490) + " " + Hex(0x80070490) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(Status(c.step), 255);
    EXPECT_EQ(Err(c.step), c.err);
  }
  EXPECT_EQ(vyrtest::ReadFile(root_ / "existing.yaf"), "kept\n");
  // A value with a password field is named by its option and field alone.
  EXPECT_EQ(Status("secretField"), 255);
  EXPECT_EQ(Err("secretField").rfind("vyrcmd: -p, field 5: ", 0), 0u) << Err("secretField");
  EXPECT_EQ(Err("secretField").find(pwd), std::string::npos) << Err("secretField");
}

// The README's example of a directory server definition typed with mp
// runs as printed and stores the definition whose escapes the directory
// lookup needs.
TEST_F(Messages, ReadmeDirectoryExampleStoresWhatItShows) {
  const std::string readme = vyrtest::ReadFile(vyrtest::SourceDir() + "/README.md");
  const std::string lead = "\n    vyrcmd mp -t -a '195;corp;";
  const size_t at = readme.find(lead);
  ASSERT_NE(at, std::string::npos) << "the README has no mp example for LDAPServers";
  const size_t end = readme.find('\n', at + 1);
  const std::string command = readme.substr(at + 5 + 6, end - at - 5 - 6);  // after "    vyrcmd"
  Run({{"set", "$V" + command}, {"shown", "$V sp -t -n 195"}});
  ASSERT_EQ(Status("set"), 0) << Err("set");
  ASSERT_EQ(Status("shown"), 0) << Err("shown");
  EXPECT_NE(Out("shown").find("+--corp (Name=dir.example.com;Port=389;BaseDN=dc\\=example\\,dc\\=com)\n"),
            std::string::npos)
      << Out("shown");
  // What the README says sp shows.
  EXPECT_NE(readme.find("`corp (Name=dir.example.com;Port=389;BaseDN=dc\\=example\\,dc\\=com)`"), std::string::npos);
}

// The README's example of a mandatory-members item runs as printed and
// stores the digest sh prints with the role word; items the list's reader
// would refuse, which would leave new containers without any mandatory
// access, are refused by mp, naming them.
TEST_F(Messages, ReadmeMandatoryMembersExampleAndRefusedItems) {
  const std::string readme = vyrtest::ReadFile(vyrtest::SourceDir() + "/README.md");
  const std::string lead = "\n    vyrcmd mp -a \"139;corp.yaf;";
  const size_t at = readme.find(lead);
  ASSERT_NE(at, std::string::npos) << "the README has no mp example for MandatoryMembersForVyr";
  std::string command = readme.substr(at + 5, readme.find('\n', at + 1) - at - 5);
  for (size_t v = command.find("vyrcmd "); v != std::string::npos; v = command.find("vyrcmd ", v)) {
    command.replace(v, 7, "$V ");
  }
  vyrtest::WriteFile(root_ / "corp.yaf", "an access file's bytes\n");
  const std::string sha1 = std::string(40, 'a');
  Run({{"example", command},
       {"digest", "$V sh -q -2 -f corp.yaf | tail -1"},
       {"noDigest", "$V mp -q -a '139;other.yaf;admin=1'"},
       {"sha1", "$V mp -q -a '139;other.yaf;sha1=" + sha1 + "'"},
       {"shortHash", "$V mp -q -a '139;other.yaf;hash=abcd\\;admin=1'"},
       {"options", "$V mp -q -a '139;GlobalOptions;NeverRemoveExisting=1'"},
       {"shown", "$V sp -n 139"}});
  ASSERT_EQ(Status("example"), 0) << Err("example");
  std::string digest = Out("digest");
  ASSERT_FALSE(digest.empty());
  digest.pop_back();
  EXPECT_NE(Out("shown").find("+--corp.yaf (sha256=" + digest + ";admin=1)\n"), std::string::npos) << Out("shown");
  const struct {
    const char* step;
    std::string value;
  } refused[] = {{"noDigest", "admin=1"}, {"sha1", "sha1=" + sha1}, {"shortHash", "hash=abcd;admin=1"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.step);
    EXPECT_EQ(Status(r.step), 255);
    const std::string subject = "-a, field 3 \"" + r.value + "\": " + Format(0x603F6, {"other.yaf"});
    EXPECT_EQ(Err(r.step), "vyrcmd: " + subject + ": " + InLine(0x807A0261) + " " + Hex(0x807A0261) + "\n");
  }
  EXPECT_EQ(Status("options"), 0) << Err("options");
  EXPECT_EQ(Out("shown").find("other.yaf"), std::string::npos) << Out("shown");
}

// An import that holds policies this version does not know takes the rest,
// with one warning line for each id left out.
TEST_F(Messages, ImportTellsTheUnknownPoliciesItSkips) {
  vyrtest::WriteFile(root_ / "mixed.xml",
                     "<export><policies><policy id='ZzNoSuchPolicy'><bool>1</bool></policy>"
                     "<policy id='OutOfDateCertificatesDelay'><int>7</int></policy>"
                     "<policy id='AaRetiredPolicy'><int>3</int></policy></policies></export>");
  Run({{"import", "$V ip -q -f mixed.xml"}, {"shown", "$V sp -n 143"}});
  std::string warning = vyrtest::TextOfId(0x60316);
  const size_t at = warning.find("%ls");
  ASSERT_NE(at, std::string::npos) << warning;
  auto line = [&](const std::string& id) { return std::string(warning).replace(at, 3, id) + "\n"; };
  ASSERT_EQ(Status("import"), 0) << Err("import");
  EXPECT_EQ(Err("import"), line("AaRetiredPolicy") + line("ZzNoSuchPolicy"));
  ASSERT_EQ(Status("shown"), 0) << Err("shown");
  EXPECT_NE(Out("shown").find(" = 7\n"), std::string::npos) << Out("shown");
}

// sp lists the numbers it can and skips the others, each with one warning
// line that names it and says why; the command succeeds.
TEST_F(Messages, ShowTellsTheNumbersItSkips) {
  Run({{"mixed", "$V sp -n P142 -n 143 144"},
       {"unknown", "$V sp -n 99999"},
       {"fixedAndHidden", "$V sp -n 2 -n 40 -n 2 -n 102"},
       {"technicalAllowed", "$V sp -t -n 144"}});
  const auto listed = [&](const std::string& step) {
    std::vector<std::string> numbers;
    const std::string out = Out(step);
    for (size_t at = out.find("   |  +-P"); at != std::string::npos; at = out.find("   |  +-P", at + 1)) {
      numbers.push_back(out.substr(at + 9, 3));
    }
    return numbers;
  };
  const struct {
    const char* step;
    std::vector<std::string> listed;
    std::string err;
  } cases[] = {
      {"mixed", {"142", "143"}, Format(0x60385, {"144"}) + "\n"},
      {"unknown", {}, Format(0x60384, {"99999"}) + "\n"},
      {"fixedAndHidden", {}, Format(0x60386, {"2"}) + "\n" + Format(0x60384, {"40"}) + "\n" +
                                 Format(0x60385, {"102"}) + "\n"},
      {"technicalAllowed", {"144"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(Status(c.step), 0);
    EXPECT_EQ(Err(c.step), c.err);
    EXPECT_EQ(listed(c.step), c.listed) << Out(c.step);
  }
}

// A path that names a folder, or whose folder is missing, is told as such
// by every command that takes a file, never as a missing file.
TEST_F(Messages, FoldersAreNotMissingFiles) {
  vyrtest::WriteFile(etc_ + "/record-protection.key", RandomKey() + "\n");
  ASSERT_EQ(mkdir((root_ / "folder").c_str(), 0755), 0);
  Run({{"siFolder", "$V si -q -z folder"},
       {"shFolder", "$V sh -q -f folder"},
       {"siNoFolder", "$V si -q -z nowhere/inner/c.vyr"},
       {"shNoFolder", "$V sh -q -f nowhere/inner/x"},
       {"ipNoFolder", "$V ip -q -f nowhere/inner/p.xml"},
       {"epNoFolder", "$V ep -q -f nowhere/inner/p.xml"}});
  std::string missing = vyrtest::TextOfId(0x60315);
  const size_t at = missing.find("%ls");
  ASSERT_NE(at, std::string::npos) << missing;
  missing.replace(at, 3, "nowhere/inner");
  ASSERT_EQ(missing.back(), '.');
  missing.pop_back();
  const struct {
    const char* step;
    std::string err;
  } cases[] = {
      {"siFolder", "vyrcmd: folder: " + InLine(0x80610002) + " " + Hex(0x80610002) + "\n"},
      {"shFolder", "vyrcmd: folder: " + InLine(0x80610002) + " " + Hex(0x80610002) + "\n"},
      {"siNoFolder", "vyrcmd: " + missing + " " + Hex(0x80070003) + "\n"},
      {"shNoFolder", "vyrcmd: " + missing + " " + Hex(0x80070003) + "\n"},
      {"ipNoFolder", "vyrcmd: " + missing + " " + Hex(0x80070003) + "\n"},
      {"epNoFolder", "vyrcmd: " + missing + " " + Hex(0x80070003) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(Status(c.step), 255);
    EXPECT_EQ(Err(c.step), c.err);
  }
}

// Output that cannot be written is a failure: the status is 255 and
// standard error has one line that says what went wrong, whichever command
// wrote the output (a digest, a policy listing, the command list).
TEST_F(Messages, UnwritableOutputFailsTheCommand) {
  vyrtest::WriteFile(etc_ + "/record-protection.key", RandomKey() + "\n");
  vyrtest::WriteFile(root_ / "x", "some content\n");
  const std::vector<std::string> commands = {"sh -2 -f x", "sp -a", "-?"};
  std::vector<Step> steps;
  for (size_t i = 0; i < commands.size(); ++i) {
    steps.push_back({"full" + std::to_string(i), "$V " + commands[i] + " >/dev/full"});
    steps.push_back({"kept" + std::to_string(i), "$V " + commands[i]});
  }
  Run(steps);
  // ENOSPC, as a code of its own.
  const std::string line = "vyrcmd: " + vyrtest::TextOfId(0x60310) + ": " + InLine(0x8061001C) + " " +
                           Hex(0x8061001C) + "\n";
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    const std::string n = std::to_string(i);
    // The same command with a writable output succeeds and writes enough
    // to fill a buffer's worth or less: the failure comes from the flush.
    ASSERT_EQ(Status("kept" + n), 0) << Err("kept" + n);
    ASSERT_FALSE(Out("kept" + n).empty());
    EXPECT_EQ(Status("full" + n), 255);
    EXPECT_EQ(Err("full" + n), line);
  }
}

}  // namespace

}  // namespace messages_e2e_test
