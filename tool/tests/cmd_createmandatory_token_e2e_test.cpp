// cm with token accesses through the built program, in the sandbox: a
// SoftHSM2 token store of the test's own holds OpenSSL-made keys and
// certificates, the Tokens policy names the SoftHSM2 library, the dialogue's
// token choice is driven on a pseudo-terminal, and the access files written
// are opened by the independent Python reader with the private keys. Wrong
// PINs, tokens without certificates and the policy refusal leave no file;
// the PIN is never shown; a token option does not exist.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "msgcatalog.h"
#include "testenv.h"

namespace cmd_createmandatory_token_e2e_test {

namespace {

using vyrtest::Quote;
using vyrtest::Trim;
using vyrtest::TextOfCode;

constexpr const char* kPin = "472913";
constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

struct Step {
  std::string name;
  std::string command;  // shell words; $V is the program, $D the test folder
};

class CreateMandatoryToken : public ::testing::Test {
 protected:
  void SetUp() override {
    etc_ = root_ / "etc";
    share_ = root_ / "share";
    home_ = root_ / "home";
    for (const std::string& d : {etc_, share_, share_ + "/vyr_pro", home_, root_ / "tokens"}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }
    vyrtest::WriteFile(share_ + "/vyr_pro/wqml0409.mdb",
                       vyrtest::ReadFile(vyrtest::BuiltEnglishCatalogue()));
    std::random_device random;
    static const char* digits = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
      key_ += digits[random() % 16];
    }
    vyrtest::WriteFile(etc_ + "/record-protection.key", key_ + "\n", 0600);
    vyrtest::WriteFile(root_ / "softhsm2.conf",
                       "directories.tokendir = " + (root_ / "tokens") +
                           "\nobjectstore.backend = file\nlog.level = ERROR\n",
                       0600);
  }

  // Runs the steps in order inside the sandbox, each with its own output,
  // error and status files. The first steps fill the token store: token
  // Alpha holds the keys and certificates of alice and bob, token Bare a key
  // without certificate; the Tokens policy names the SoftHSM2 library.
  void Run(const std::vector<Step>& steps) {
    std::vector<Step> all = {
        {"alpha", InitToken("Alpha") + " && " + KeyWithCertificate("Alpha", "alice", "a1") +
                      " && " + KeyWithCertificate("Alpha", "bob", "b2")},
        {"bare", InitToken("Bare") + " && " + Key("Bare", "carol", "c3")},
        {"policy", "$V mp -q -t -a " + Quote(std::string("296;") + kSoftHsm)},
    };
    all.insert(all.end(), steps.begin(), steps.end());
    std::string script = "cd " + Quote(root_.path()) + "\nV=" + Quote(vyrtest::VyrcmdPath()) +
                         "\nD=" + Quote(root_.path()) +
                         "\nexport LANG=C.UTF-8 LC_ALL=C.UTF-8 SOFTHSM2_CONF=\"$D/softhsm2.conf\"\n";
    for (const Step& s : all) {
      script += "( " + s.command + " ) </dev/null >" + s.name + ".out 2>" + s.name +
                ".err; echo $? >" + s.name + ".rc\n";
    }
    vyrtest::WriteFile(root_ / "steps.sh", script);
    vyrtest::ProcessResult r =
        vyrtest::RunSandboxed(etc_, share_, home_, {"/bin/sh", root_ / "steps.sh"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* setup : {"alpha", "bare", "policy"}) {
      ASSERT_EQ(Status(setup), 0) << setup << ": " << Out(setup) << Err(setup);
    }
  }

  static std::string InitToken(const std::string& label) {
    return "softhsm2-util --init-token --free --label " + label + " --so-pin 12345678 --pin " +
           kPin + " >/dev/null";
  }
  // An OpenSSL-made key imported into the token under the id.
  static std::string Key(const std::string& token, const std::string& name,
                         const std::string& id) {
    return "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -outform DER -out " +
           name + ".der -days 30 -subj /CN=" + name +
           " -addext keyUsage=critical,keyEncipherment"
           " -addext basicConstraints=critical,CA:FALSE 2>/dev/null"
           " && softhsm2-util --import " + name + ".key --token " + token + " --label " + name +
           " --id " + id + " --pin " + kPin + " >/dev/null";
  }
  // The same and its certificate beside it.
  static std::string KeyWithCertificate(const std::string& token, const std::string& name,
                                        const std::string& id) {
    return Key(token, name, id) + " && pkcs11-tool --module " + kSoftHsm + " --token-label " +
           token + " --login --pin " + kPin + " --write-object " + name +
           ".der --type cert --id " + id + " --label " + name + " >/dev/null 2>&1";
  }

  int Status(const std::string& step) {
    return std::stoi(vyrtest::ReadFile(root_ / (step + ".rc")));
  }
  std::string Out(const std::string& step) { return vyrtest::ReadFile(root_ / (step + ".out")); }
  std::string Err(const std::string& step) { return vyrtest::ReadFile(root_ / (step + ".err")); }
  bool Exists(const std::string& name) {
    struct stat st {};
    return stat((root_ / name).c_str(), &st) == 0;
  }
  std::string Log(const std::string& name) {
    return vyrtest::RunProcess({"iconv", "-f", "UTF-32", "-t", "UTF-8", root_ / name}).out;
  }

  // The content key that the independent reader unwraps with the private
  // key of name, or "" with the reader's complaint in *why.
  std::string Unwrap(const std::string& file, const std::string& name,
                     std::string* why = nullptr) {
    vyrtest::ProcessResult r = vyrtest::RunProcess(
        {"/usr/bin/python3", vyrtest::SourceDir() + "/access/tests/yaf_reader.py", "unwrap-cert",
         root_ / file, key_, root_ / (name + ".key")});
    if (why != nullptr) {
      *why = r.err;
    }
    return r.status == 0 ? Trim(r.out) : "";
  }

  vyrtest::TempDir root_;
  std::string etc_, share_, home_, key_;
};

TEST_F(CreateMandatoryToken, TokenOptionIsUnknown) {
  // Tokens are reached only through the dialogue; a -t option is refused by
  // the parser before anything is asked or written, whatever its value.
  Run({{"short", "$V cm -q -f short.yaf -l L -t 'Alpha;a;1;" + std::string(kPin) + "'"},
       {"long", "$V cm -q -f long.yaf -l L -token Alpha -p 'Admin;a;Str0ng-Pass#2026;N'"}});
  // The line names the option before the text, whose full stop goes.
  std::string text = TextOfCode(0x807A0021);
  ASSERT_FALSE(text.empty());
  if (text.back() == '.') {
    text.pop_back();
  }
  for (const char* step : {"short", "long"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Status(step), 255) << Out(step) << Err(step);
    EXPECT_NE(Err(step).find(text), std::string::npos) << Err(step);
    EXPECT_FALSE(Exists(std::string(step) + ".yaf"));
    EXPECT_EQ(Out(step).find(kPin), std::string::npos) << Out(step);
  }
}

TEST_F(CreateMandatoryToken, DialogueOnATerminal) {
  const std::string script =
      "/usr/bin/python3 " + Quote(vyrtest::SourceDir() + "/tool/tests/data/cm_token_dialogue.py");
  Run({{"dialogue", script + " $V dlg.yaf Alpha " + kPin + " bob"},
       // PasswordsAttempts (5 by default) wrong PINs, every one but the last
       // reported, then the command fails.
       {"tries", script + " --wrong-pins 5 $V tries.yaf Alpha 9" + std::string(kPin)}});
  ASSERT_EQ(Status("dialogue"), 0) << Out("dialogue") << Err("dialogue");
  // Typed without echo: the transcript never shows the PIN.
  EXPECT_EQ(Out("dialogue").find(kPin), std::string::npos) << Out("dialogue");
  std::string why;
  EXPECT_EQ(Unwrap("dlg.yaf", "bob", &why).size(), 64u) << why;
  EXPECT_EQ(Unwrap("dlg.yaf", "alice"), "");

  ASSERT_EQ(Status("tries"), 0) << Out("tries") << Err("tries");
  const std::string tries = Out("tries");
  size_t reports = 0;
  for (size_t at = tries.find("The PIN is incorrect."); at != std::string::npos;
       at = tries.find("The PIN is incorrect.", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 4u) << tries;
  EXPECT_NE(tries.find(TextOfCode(0x807A0056)), std::string::npos) << tries;
  EXPECT_FALSE(Exists("tries.yaf"));
}

TEST_F(CreateMandatoryToken, DialogueFailuresAddNothing) {
  // The token choice fails, the dialogue goes on, no other access is added:
  // the command fails and writes nothing.
  struct Case {
    std::string name;
    std::string token;  // "-": the choice fails before any list
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"noCertificate", "Bare", 0x807A0075},
      // Key files and tokens refused (DisableCspAccess is set by default).
      {"refused", "-", 0x807A027C},
  };
  const std::string script = "/usr/bin/python3 " +
                             Quote(vyrtest::SourceDir() + "/tool/tests/data/cm_token_dialogue.py") +
                             " --failing $V ";
  std::vector<Step> steps;
  for (const Case& c : cases) {
    if (c.name == "refused") {
      steps.push_back({"disable", "$V mp -q -t -a '103;Y' -a '104;Y'"});
    }
    steps.push_back({c.name, script + c.name + ".yaf " + c.token + " " + kPin});
  }
  Run(steps);
  ASSERT_EQ(Status("disable"), 0) << Out("disable") << Err("disable");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Status(c.name), 0) << Out(c.name) << Err(c.name);
    const std::string text = TextOfCode(c.code);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(Out(c.name).find(text), std::string::npos) << Out(c.name);
    EXPECT_NE(Out(c.name).find("No access was added"), std::string::npos) << Out(c.name);
    EXPECT_EQ(Out(c.name).find(kPin), std::string::npos) << Out(c.name);
    EXPECT_FALSE(Exists(c.name + ".yaf"));
  }
}

}  // namespace

}  // namespace cmd_createmandatory_token_e2e_test
