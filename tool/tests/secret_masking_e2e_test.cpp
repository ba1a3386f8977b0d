// Every value the program takes as a password, a key-file password or a
// directory server's bind password stays out of the command log, the echo of
// a response file and the failure lines, however it was spelled: escaped
// names, blanks around '=', quotes, inline option values, response files.
// The built program runs each spelling in the sandbox with -g.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testenv.h"
#include "tooltest.h"

namespace secret_masking_e2e_test {

namespace {

using vyrtest::Quote;

struct Spelling {
  const char* name;
  std::string files;          // shell lines run before, writing response files
  std::string args;           // shell words after the program; LOG is the log option, VYR the program
  std::vector<const char*> secrets;
  bool stored;                // the value is taken: the step succeeds
};

// The server definitions of policy 195 hold their bind password as the
// item Password, read after the option's escapes and the value's own.
const std::string kServer = "195;corp;Name=dc1\\;Login=cn=admin\\;";

std::vector<Spelling> Spellings() {
  const std::string cm = "cm -q -l L -f out.yaf LOG ";
  return {
      {"escapedName", "", "mp -q -t LOG -a '" + kServer + "Pass\\word=Kq1escName'", {"Kq1escName"}, true},
      {"escapedEquals", "", "mp -q -t LOG -a '" + kServer + "Password\\=Kq2escEq'", {"Kq2escEq"}, true},
      {"doubleEscape", "", "mp -q -t LOG -a '" + kServer + "Pass\\\\word=Kq3double'", {"Kq3double"}, true},
      {"blanks", "", "mp -q -t LOG -a '" + kServer + "pASSword  =  Kq4blank'", {"Kq4blank"}, true},
      {"quoted", "", "mp -q -t LOG -a '" + kServer + "Password=\"Kq5a Kq5b\"'", {"Kq5a", "Kq5b"}, true},
      {"escapedValue", "", "mp -q -t LOG -a '" + kServer + "Password=Kq6a\\\\\\;Kq6b\\\\=Kq6c'",
       {"Kq6a", "Kq6b", "Kq6c"}, true},
      {"inline", "", "mp -q -t LOG -activate:'" + kServer + "Password=Kq7inline'", {"Kq7inline"}, true},
      {"unescapedSemicolon", "", "mp -q -t LOG -a '195;corp;Name=dc1;Password=Kq8semi'", {"Kq8semi"}, false},
      {"lineEcho", "printf '%s\\n' 'mp -q -t LOG -a \"" + kServer + "Pass\\word = Kq10line\"' >r10.txt",
       "@r10.txt", {"Kq10line"}, true},
      {"lineSplit", "printf '%s\\n' 'mp -q -t LOG -a " + kServer + "Password= Kq11split' >r11.txt", "@r11.txt",
       {"Kq11split"}, false},
      {"valuesFile", "printf '%s\\n' '" + kServer + "Pass\\word=Kq12values' >v12.txt", "mp -q -t LOG -a @v12.txt",
       {"Kq12values"}, true},
      {"password", "", cm + "-p 'Admin;a;Kq13-Str0ng#Pass;N'", {"Kq13"}, true},
      {"passwordInline", "", cm + "-password:'Admin;a;Kq14-Str0ng#Pass\\;Kq14b;F'", {"Kq14"}, true},
      {"keyFilePassword", "", cm + "-c 'absent.p12;a;1;Kq15keyfile'", {"Kq15keyfile"}, false},
      // sp shows the stored value on the terminal; the log's copy masks it.
      {"shownStored", "", "mp -q -t -a '" + kServer + "Pass\\\\word=Kq17shown' && VYR sp -t -n 195 LOG", {"Kq17shown"},
       true},
      {"passwordLine", "printf '%s\\n' '" + cm + "-p \"Admin;a;Kq16 Str0ng#Pass;N\"' >r16.txt", "@r16.txt",
       {"Kq16", "Str0ng#Pass"}, true},
  };
}

class SecretMasking : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tooltest::MakeSandboxFolders(root_.path(), &etc_, &share_, &home_));
    vyrtest::WriteRecordKey(etc_);
  }

  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  }

  std::string Read(const std::string& name) { return vyrtest::ReadFile(root_ / name); }
  std::string Log(const std::string& name) {
    return vyrtest::RunProcess({"iconv", "-f", "UTF-32", "-t", "UTF-8", root_ / name}).out;
  }

  vyrtest::TempDir root_;
  std::string etc_, share_, home_;
};

TEST_F(SecretMasking, NoLogEchoOrFailureLineShowsASecret) {
  const std::vector<Spelling> spellings = Spellings();
  std::string script = "cd " + Quote(root_.path()) + "\n";
  for (const Spelling& s : spellings) {
    const std::string log = std::string("-g ") + s.name + ".log";
    if (!s.files.empty()) {
      script += Replace(s.files, "LOG", log) + "\n";
    }
    script += "rm -f /etc/korvo/vyr_pro-policies.xml out.yaf\n";
    script += "env LANG=C.UTF-8 LC_ALL=C.UTF-8 " + Quote(vyrtest::VyrcmdPath()) + " " + Replace(Replace(s.args, "LOG", log), "VYR", Quote(vyrtest::VyrcmdPath())) +
              " </dev/null >" + s.name + ".out 2>" + s.name + ".err; echo $? >" + s.name + ".rc\n";
    script += "cat /etc/korvo/vyr_pro-policies.xml >" + std::string(s.name) + ".xml 2>/dev/null || :\n";
  }
  vyrtest::WriteFile(root_ / "steps.sh", script);
  const vyrtest::ProcessResult r = vyrtest::RunSandboxed(etc_, share_, home_, {"/bin/sh", root_ / "steps.sh"});
  ASSERT_EQ(r.status, 0) << r.err;

  for (const Spelling& s : spellings) {
    SCOPED_TRACE(s.name);
    const std::string log = Log(std::string(s.name) + ".log");
    const std::string out = Read(std::string(s.name) + ".out");
    const std::string err = Read(std::string(s.name) + ".err");
    const int status = std::stoi(Read(std::string(s.name) + ".rc"));
    // A value taken opens the log, which quotes the command line masked; a
    // value refused by the parser ends the command before the log.
    if (s.stored) {
      EXPECT_EQ(status, 0) << out << err;
      EXPECT_NE(log.find("********"), std::string::npos) << log;
    } else {
      EXPECT_NE(status, 0) << out << err;
    }
    // What the program echoes: the lines of a response file, which carry
    // the log option. (mp then shows the stored policy, as it should.)
    std::string echo;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      end = end == std::string::npos ? out.size() : end;
      const std::string line = out.substr(at, end - at);
      if (line.find(std::string("-g ") + s.name + ".log") != std::string::npos) {
        echo += line + "\n";
      }
      at = end + 1;
    }
    if (s.args[0] == '@') {
      EXPECT_NE(echo, "") << out;
    }
    for (const char* secret : s.secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
      EXPECT_EQ(echo.find(secret), std::string::npos) << secret << "\n" << echo;
      EXPECT_EQ(err.find(secret), std::string::npos) << secret << "\n" << err;
    }
  }
  // The meaning is the parser's: what the masks hid is what was stored.
  EXPECT_NE(Read("escapedName.xml").find("Kq1escName"), std::string::npos);
  EXPECT_NE(Read("valuesFile.xml").find("Kq12values"), std::string::npos);
  // The rest of a masked line stays readable.
  EXPECT_NE(Log("escapedName.log").find("Name=dc1\\;Login=cn=admin\\;Pass\\word=********"), std::string::npos)
      << Log("escapedName.log");
  EXPECT_NE(Read("lineEcho.out").find("Login=cn=admin\\;Pass\\word = ********"), std::string::npos)
      << Read("lineEcho.out");
}

}  // namespace

}  // namespace secret_masking_e2e_test
