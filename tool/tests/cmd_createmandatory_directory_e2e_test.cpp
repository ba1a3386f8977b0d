// cm -d through the built program against a real slapd: the LDAPServers
// policy of the sandbox's machine policy file names the server, the
// certificates found for the entries become accesses, and the independent
// Python reader opens the written file with each user's private key.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "msgcatalog.h"
#include "slapd_server.h"
#include "testenv.h"
#include "tooltest.h"

namespace cmd_createmandatory_directory_e2e_test {

namespace {

using vyrtest::Trim;
using vyrtest::TextOfCode;

constexpr const char* kPassword = "Str0ng-Pass#2026";

class CreateMandatoryDirectory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new dirtest::SlapdServer();
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_ != nullptr && server_->Running());
    // The kernel completes the handshake of a listening socket by itself;
    // nobody ever reads what the program sends.
    silent_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent_, 8), 0);
    ASSERT_EQ(getsockname(silent_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    silentPort_ = ntohs(address.sin_port);
    ASSERT_NO_FATAL_FAILURE(tooltest::MakeSandboxFolders(root_.path(), &etc_, &share_, &home_));
    std::random_device random;
    for (int i = 0; i < 32; ++i) {
      key_ += "0123456789abcdef"[random() % 16];
    }
    vyrtest::WriteFile(etc_ + "/record-protection.key", key_ + "\n", 0600);
    const std::string port = std::to_string(server_->port());
    const std::string base = "BaseDN=dc\\=example\\,dc\\=test";
    const std::string login = "Login=cn\\=binder\\,ou\\=people\\,dc\\=example\\,dc\\=test";
    auto item = [](const std::string& name, const std::string& value) {
      return "<list><name>" + name + "</name><val>" + value + "</val></list>";
    };
    vyrtest::WriteFile(etc_ + "/vyr_pro-policies.xml",
                       "<?xml version=\"1.0\"?>\n<root><policies><policy id='LDAPServers'>" +
                           item("corp", "Name=127.0.0.1;Port=" + port + ";" + base + ";" + login +
                                            ";Password=" + dirtest::SlapdServer::kBindPassword) +
                           item("badpass", "Name=127.0.0.1;Port=" + port + ";" + base + ";" + login +
                                               ";Password=wrong") +
                           item("anonymous", "Name=127.0.0.1;Port=" + port + ";" + base) +
                           item("signin", "Name=127.0.0.1;Port=" + port + ";" + base + ";LoginMode=1") +
                           item("down", "Name=127.0.0.1;Port=1;" + base) +
                           // Every entry matches: more than the server's size limit.
                           item("everyone", "Name=127.0.0.1;Port=" + port + ";" + base + ";" + login +
                                                ";Password=" + dirtest::SlapdServer::kBindPassword +
                                                ";Filter=(|(cn=%USER%*)(objectclass=*))") +
                           // A port that takes connections and never answers.
                           item("silent", "Name=127.0.0.1;Port=" + std::to_string(silentPort_) + ";Timeout=2;" +
                                              base + ";" + login + ";Password=" +
                                              dirtest::SlapdServer::kBindPassword) +
                           item("silentAnonymous",
                                "Name=127.0.0.1;Port=" + std::to_string(silentPort_) + ";Timeout=2;" + base) +
                           "</policy></policies></root>\n");
  }

  struct Result {
    int status;
    std::string out, err;
  };

  Result Cm(const std::string& name, const std::string& options) {
    const std::string script = "cd '" + root_.path() + "' && LANG=C.UTF-8 LC_ALL=C.UTF-8 '" +
                               vyrtest::VyrcmdPath() + "' cm -q -f " + name + ".yaf -l Directory " + options +
                               " </dev/null";
    vyrtest::ProcessResult r = vyrtest::RunSandboxed(etc_, share_, home_, {"/bin/sh", "-c", script});
    return {r.status, r.out, r.err};
  }

  bool Exists(const std::string& name) {
    struct stat st {};
    return stat((root_ / name).c_str(), &st) == 0;
  }

  std::string Unwrap(const std::string& op, const std::string& file, const std::string& secret,
                     std::string* why = nullptr) {
    vyrtest::ProcessResult r = vyrtest::RunProcess(
        {"/usr/bin/python3", vyrtest::SourceDir() + "/access/tests/yaf_reader.py", op, root_ / file, key_, secret});
    if (why != nullptr) {
      *why = r.err;
    }
    return r.status == 0 ? Trim(r.out) : "";
  }

  void TearDown() override {
    if (silent_ >= 0) {
      close(silent_);
    }
  }

  static dirtest::SlapdServer* server_;
  int silent_ = -1;
  int silentPort_ = 0;
  vyrtest::TempDir root_;
  std::string etc_, share_, home_, key_;
};

dirtest::SlapdServer* CreateMandatoryDirectory::server_ = nullptr;

TEST_F(CreateMandatoryDirectory, UsersCertificatesOpenTheFile) {
  const Result r = Cm("dir", "-d 'corp;jo;a' -d 'corp;Ann (Sales)*;n' -p 'Admin;n;" + std::string(kPassword) + ";N'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string why;
  const std::string contentKey = Unwrap("unwrap-password", "dir.yaf", kPassword, &why);
  ASSERT_EQ(contentKey.size(), 64u) << why;
  // Jo's certificate, both of Joan's (the name matches both users), Ann's.
  for (const char* user : {"jo", "joan", "ann"}) {
    for (const std::string& keyFile : server_->KeyFiles(user)) {
      SCOPED_TRACE(keyFile);
      EXPECT_EQ(Unwrap("unwrap-cert", "dir.yaf", keyFile, &why), contentKey) << why;
    }
  }
  // Bob has no certificate; the binder has none either.
  std::string decoded = vyrtest::RunProcess({"/usr/bin/python3", vyrtest::SourceDir() + "/access/tests/yaf_reader.py",
                                             "decode", root_ / "dir.yaf", key_})
                            .out;
  EXPECT_EQ(decoded.find("Bob"), std::string::npos);

  // One option names several entries when an escaped semicolon parts them.
  const Result both = Cm("both", "-d 'corp;jo\\;Ann (Sales)*;a'");
  ASSERT_EQ(both.status, 0) << both.out << both.err;
  for (const char* user : {"jo", "joan", "ann"}) {
    for (const std::string& keyFile : server_->KeyFiles(user)) {
      SCOPED_TRACE(keyFile);
      EXPECT_EQ(Unwrap("unwrap-cert", "both.yaf", keyFile, &why).size(), 64u) << why;
    }
  }
}

TEST_F(CreateMandatoryDirectory, LookupFailuresGiveTheirCodesAndLeaveNoFile) {
  struct Case {
    std::string name;
    std::string options;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"noCertificate", "-d 'corp;bob;a'", 0x807A0308},
      {"literalStar", "-d 'corp;*;a'", 0x807A0308},
      {"hiddenFromAnonymous", "-d 'anonymous;jo;a'", 0x807A0308},
      {"refusedBind", "-d 'badpass;jo;a'", 0x807A0052},
      {"serverDown", "-d 'down;jo;a'", 0x807B0001},
      // No window can ask for the pair here: the definition must hold it.
      {"signInDialog", "-d 'signin;jo;a'", 0x807A0090},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Cm(c.name, c.options);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    std::string text = TextOfCode(c.code);
    ASSERT_FALSE(text.empty());
    if (c.code == 0x807B0001 || c.code == 0x807A0052) {
      // A server that could not be reached or refused the bind is named,
      // with its URL, then the code's text without its full stop.
      const std::string server = c.options.substr(4, c.options.find(';') - 4);
      EXPECT_NE(r.err.find("vyrcmd: " + server + " (LDAP://127.0.0.1:"), std::string::npos) << r.err;
      text.pop_back();
    }
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(c.name + ".yaf"));
    if (c.code == 0x807A0090) {
      // One line, the last, and it names what to set.
      EXPECT_EQ(Trim(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1)).find(text), 0u) << r.err;
      EXPECT_NE(text.find("Login and Password"), std::string::npos);
    }
  }
}

// The server's size limit cuts the list: the certificates of the entries
// that came back are used, and a warning says the list was cut.
TEST_F(CreateMandatoryDirectory, ListCutByTheServerIsUsedWithAWarning) {
  const Result r = Cm("cut", "-d 'everyone;jo;a'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("the directory server everyone stopped the search at one of its limits"), std::string::npos)
      << r.err;
  // The first entries hold Jo's, Joan's and Ann's certificates.
  std::string why;
  const std::string contentKey = Unwrap("unwrap-cert", "cut.yaf", server_->KeyFiles("jo")[0], &why);
  EXPECT_EQ(contentKey.size(), 64u) << why;
  EXPECT_EQ(Unwrap("unwrap-cert", "cut.yaf", server_->KeyFiles("ann")[0], &why), contentKey) << why;
}

// A server that never answers times out, whether the definition binds with
// a login or searches anonymously.
TEST_F(CreateMandatoryDirectory, SilentServerTimesOut) {
  for (const char* server : {"silent", "silentAnonymous"}) {
    SCOPED_TRACE(server);
    const Result r = Cm(server, std::string("-d '") + server + ";jo;a'");
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    std::string timedOut = TextOfCode(0x800705B4);
    timedOut.pop_back();
    EXPECT_NE(r.err.find("vyrcmd: " + std::string(server) + " (LDAP://127.0.0.1:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(timedOut), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(TextOfCode(0x8000FFFF)), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(std::string(server) + ".yaf"));
  }
}

}  // namespace

}  // namespace cmd_createmandatory_directory_e2e_test
