// cm through the built program, in the sandbox whose /etc/korvo holds the
// record-protection key: the access files it writes are opened by the
// independent Python reader with the password, and with the private key of
// an OpenSSL-made certificate through python cryptography; sh prints what
// sha256sum prints; wrong inputs fail with their codes and leave no file;
// the dialogue is typed on a pseudo-terminal.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "msgcatalog.h"
#include "testenv.h"

namespace cmd_createmandatory_e2e_test {

namespace {

using vyrtest::Quote;
using vyrtest::Trim;
using vyrtest::TextOfCode;

constexpr const char* kPassword = "Str0ng-Pass#2026";
constexpr const char* kKeyFilePassword = "Kf-Secret#77";

struct Step {
  std::string name;
  std::string command;  // shell words; $V is the program, $D the test folder
};

class CreateMandatory : public ::testing::Test {
 protected:
  void SetUp() override {
    etc_ = root_ / "etc";
    share_ = root_ / "share";
    home_ = root_ / "home";
    certs_ = root_ / "certs";
    for (const std::string& d : {etc_, share_, share_ + "/vyr_pro", home_, certs_}) {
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
    vyrtest::WriteFile(root_ / "cert.cnf",
                       "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Cm Test\n"
                       "[v3]\nbasicConstraints=critical,CA:FALSE\n"
                       "keyUsage=critical,keyEncipherment\n");
  }

  // Runs the steps in order inside the sandbox, each with its own output,
  // error and status files.
  void Run(const std::vector<Step>& steps) {
    std::string script = "cd " + Quote(root_.path()) + "\nV=" + Quote(vyrtest::VyrcmdPath()) +
                         "\nD=" + Quote(root_.path()) +
                         "\nexport LANG=C.UTF-8 LC_ALL=C.UTF-8\n";
    for (const Step& s : steps) {
      script += "( " + s.command + " ) </dev/null >" + s.name + ".out 2>" + s.name +
                ".err; echo $? >" + s.name + ".rc\n";
    }
    vyrtest::WriteFile(root_ / "steps.sh", script);
    vyrtest::ProcessResult r =
        vyrtest::RunSandboxed(etc_, share_, home_, {"/bin/sh", root_ / "steps.sh"});
    ASSERT_EQ(r.status, 0) << r.err;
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

  // The content key that the independent reader unwraps, or "" with the
  // reader's complaint in *why.
  std::string Unwrap(const std::string& op, const std::string& file, const std::string& secret,
                     std::string* why = nullptr, const std::string& other = "") {
    std::vector<std::string> argv = {"/usr/bin/python3", vyrtest::SourceDir() + "/access/tests/yaf_reader.py", op,
                                     root_ / file, key_};
    if (!other.empty()) {
      argv.push_back(other);  // the access file an indirect access names
    }
    argv.push_back(secret);
    vyrtest::ProcessResult r = vyrtest::RunProcess(argv);
    if (why != nullptr) {
      *why = r.err;
    }
    return r.status == 0 ? Trim(r.out) : "";
  }

  // Key pair and certificate made by OpenSSL: certs/NAME.pem and NAME.key.
  static std::string MakeCertificate(const std::string& name) {
    return "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + name +
           ".key 2>/dev/null && openssl req -x509 -new -key " + name +
           ".key -config cert.cnf -extensions v3 -days 30 -out certs/" + name + ".pem";
  }

  vyrtest::TempDir root_;
  std::string etc_, share_, home_, certs_, key_;
};

TEST_F(CreateMandatory, QuietFilesOpenWithIndependentCode) {
  const std::string pwd = kPassword;
  Run({{"certificate", MakeCertificate("cert")},
       {"keyfile", MakeCertificate("inner") +
                       " && openssl pkcs12 -export -legacy -in certs/inner.pem -inkey inner.key"
                       " -passout pass:" + std::string(kKeyFilePassword) + " -out kf.p12"},
       // The certificate is named without its folder: CERT_PATH finds it in
       // its second folder.
       {"cm", "CERT_PATH=\"/nonexistent;$D/certs\" $V cm -q -f out.yaf -l Company -g cm.log"
              " -p 'Admin;a;" + pwd + ";N' -p 'Admin;r;" + pwd + "x;N' -c 'cert.pem;r'"},
       {"sh", "$V sh -2 -f out.yaf"},
       {"sum", "sha256sum out.yaf"},
       {"p12", "$V cm -q -f kf.yaf -l KeyFile -c 'kf.p12;a;1;" + std::string(kKeyFilePassword) +
                   "'"},
       // No access may administer the file: the user names one.
       {"pick", "echo 1 | $V cm -f pick.yaf -l Pick -g pick.log -p 'User;n;" + pwd + ";N'"},
       // A response file readable only by its owner keeps the password off
       // the command line; its echo masks it.
       {"rsp", "umask 077 && echo 'cm -q -f rsp.yaf -l Rsp -p \"Admin;a;" + pwd +
                   ";N\"' > cm.rsp && $V @cm.rsp"}});
  ASSERT_EQ(Status("certificate"), 0) << Err("certificate");
  ASSERT_EQ(Status("keyfile"), 0) << Err("keyfile");
  ASSERT_EQ(Status("cm"), 0) << Out("cm") << Err("cm");

  // Password and certificate open the same content key.
  std::string why;
  const std::string byPassword = Unwrap("unwrap-password", "out.yaf", pwd, &why);
  ASSERT_FALSE(byPassword.empty()) << why;
  EXPECT_EQ(byPassword.size(), 64u) << byPassword;
  EXPECT_EQ(Unwrap("unwrap-cert", "out.yaf", root_ / "cert.key", &why), byPassword) << why;
  EXPECT_EQ(Unwrap("unwrap-password", "out.yaf", pwd + "x"), "")
      << "the second -p of the same label must have been skipped";
  EXPECT_NE(Out("cm").find(TextOfCode(0x807A0258)), std::string::npos) << Out("cm");

  // sh prints the digest sha256sum computes, as upper-case pairs.
  ASSERT_EQ(Status("sh"), 0) << Err("sh");
  std::string printed;
  for (char c : Out("sh").substr(Out("sh").find('\n') + 1)) {
    if (isxdigit(static_cast<unsigned char>(c))) {
      printed += static_cast<char>(tolower(c));
    }
  }
  EXPECT_EQ(printed, Out("sum").substr(0, 64));

  // The log names the accesses and masks the password.
  const std::string log =
      vyrtest::RunProcess({"iconv", "-f", "UTF-32", "-t", "UTF-8", root_ / "cm.log"}).out;
  EXPECT_NE(log.find("********"), std::string::npos) << log;
  EXPECT_NE(log.find("Admin (password) administrator"), std::string::npos) << log;
  // Certificates are added before passwords, whatever the order of options.
  EXPECT_LT(log.find("Cm Test (cert.pem)  recovery"), log.find("Admin (password)")) << log;
  for (const std::string& text : {log, Out("cm"), Err("cm")}) {
    EXPECT_EQ(text.find(pwd), std::string::npos);
  }

  ASSERT_EQ(Status("rsp"), 0) << Out("rsp") << Err("rsp");
  EXPECT_NE(Out("rsp").find("Admin;a;********;N"), std::string::npos) << Out("rsp");
  EXPECT_EQ(Out("rsp").find(pwd), std::string::npos) << Out("rsp");
  EXPECT_EQ(Unwrap("unwrap-password", "rsp.yaf", pwd, &why).size(), 64u) << why;

  ASSERT_EQ(Status("pick"), 0) << Out("pick") << Err("pick");
  EXPECT_NE(Out("pick").find("An administrator access is required."), std::string::npos)
      << Out("pick");
  const std::string pickLog =
      vyrtest::RunProcess({"iconv", "-f", "UTF-32", "-t", "UTF-8", root_ / "pick.log"}).out;
  EXPECT_NE(pickLog.find("User (password) administrator"), std::string::npos) << pickLog;
  EXPECT_EQ(Unwrap("unwrap-password", "pick.yaf", pwd, &why).size(), 64u) << why;

  // A PKCS #12 key file opened with its password gives its certificate.
  ASSERT_EQ(Status("p12"), 0) << Out("p12") << Err("p12");
  EXPECT_EQ(Unwrap("unwrap-cert", "kf.yaf", root_ / "inner.key", &why).size(), 64u) << why;
}

// An access-file access: the file written by one cm opens the one written
// by the next, as the independent reader finds by following it.
TEST_F(CreateMandatory, AccessFileAccessOpensThroughTheOtherFile) {
  const std::string pwd = kPassword;
  Run({{"other", "$V cm -q -f other.yaf -l Other -p 'Helpdesk;a;" + pwd + ";N'"},
       {"top", "$V cm -q -f top.yaf -l Top -g top.log -a other.yaf"},
       {"again", "$V cm -q -f again.yaf -l Again -a other.yaf -a ./other.yaf"}});
  ASSERT_EQ(Status("other"), 0) << Out("other") << Err("other");
  ASSERT_EQ(Status("top"), 0) << Out("top") << Err("top");
  std::string why;
  const std::string opened = Unwrap("unwrap-indirect", "top.yaf", pwd, &why, root_ / "other.yaf");
  EXPECT_EQ(opened.size(), 64u) << why;
  EXPECT_EQ(Unwrap("unwrap-indirect", "top.yaf", pwd + "x", nullptr, root_ / "other.yaf"), "");
  EXPECT_EQ(Unwrap("unwrap-password", "top.yaf", pwd), "") << "top holds no password access of its own";
  // The administrator access inside the other file counts for the new one.
  const std::string log =
      vyrtest::RunProcess({"iconv", "-f", "UTF-32", "-t", "UTF-8", root_ / "top.log"}).out;
  EXPECT_NE(log.find("other.yaf"), std::string::npos) << log;
  // The same file named twice gives one access; the second is reported.
  ASSERT_EQ(Status("again"), 0) << Out("again") << Err("again");
  EXPECT_EQ(Unwrap("unwrap-indirect", "again.yaf", pwd, &why, root_ / "other.yaf").size(), 64u) << why;
}

TEST_F(CreateMandatory, WrongInputsGiveTheirCodesAndLeaveNoFile) {
  struct Case {
    std::string name;
    std::string options;  // after "cm -f NAME.yaf"
    uint32_t code;        // whose text the last line of standard error shows
    std::string names;    // what that line also names, when anything
    uint32_t failure = 0;  // the code the line shows, when not code's
  };
  const std::string pwd = kPassword;
  const std::vector<Case> cases = {
      {"missingCertificate", "-q -l L -c 'absent.pem;a'", 0x80070002, "absent.pem"},
      {"wrongKeyFilePassword", "-q -l L -c 'kf.p12;a;1;wrong'", 0x807A0056, ""},
      {"keyFilePasswordNotGiven", "-q -l L -c 'kf.p12;a'", 0x807A0022, ""},
      // A certificate refused for what it is: the refusal, naming the file,
      // is the last line, with the code of no usable certificate; no vaguer
      // failure follows it.
      {"expiredCertificate", "-q -l L -c 'certs/expired.pem;a'", 0x007A0049, "certs/expired.pem: ", 0x8000FFFF},
      {"weakPassword", "-q -l L -p 'Admin;a;abc;N'", 0x807A005A, ""},
      {"passwordFieldLeftOut", "-q -l L -p 'Admin;a'", 0x807A0028, ""},
      {"badMark", "-q -l L -p 'Admin;a;" + pwd + ";X'", 0x807A0024, ""},
      {"noAccessOption", "-q -l L", 0x807A0028, ""},
      {"noLabel", "-q -p 'Admin;a;" + pwd + ";N'", 0x807A0028, ""},
      {"noAdministrator", "-q -l L -p 'User;n;" + pwd + ";N'", 0x807A0268, ""},
      // A recovery access is no administrator access.
      {"recoveryOnly", "-q -l L -p 'Rec;r;" + pwd + ";N'", 0x807A0268, ""},
      {"missingAccessFile", "-q -l L -a other.yaf", 0x80070002, "other.yaf"},
      {"directoryWithoutEntries", "-q -l L -d 'server;;a'", 0x807A002A, ""},
      {"emptyRoleLetter", "-q -l L -p 'Admin;;" + pwd + ";N'", 0x807A0028, ""},
      // A MAC iteration count above the cap is refused before any work,
      // naming the file and the count.
      {"keyFileIterations", "-q -l L -c 'kfiter.p12;a;1;" + std::string(kKeyFilePassword) + "'",
       0x807A0042, "kfiter.p12: 10000001 "},
      // A damaged access file is reported as such, not as a missing one.
      {"damagedAccessFile", "-q -l L -a ./damaged.yaf", 0x807A025E, "./damaged.yaf: "},
  };
  std::vector<Step> steps = {
      {"keyfile", MakeCertificate("inner") +
                      " && openssl pkcs12 -export -legacy -in certs/inner.pem -inkey inner.key"
                      " -passout pass:" + std::string(kKeyFilePassword) + " -out kf.p12"},
      // kf.p12 with its MAC iteration count (the last INTEGER of the file)
      // rewritten to one above the cap, the DER lengths fixed up.
      {"kfiter",
       "/usr/bin/python3 -c 'import sys\n"
       "def tlv(b, i):\n"
       "    n = b[i + 1]; i += 2\n"
       "    if n & 0x80:\n"
       "        k = n & 0x7f; n = int.from_bytes(b[i:i + k], \"big\"); i += k\n"
       "    return i, n\n"
       "def kids(b):\n"
       "    s, n = tlv(b, 0); out = []; i = s\n"
       "    while i < s + n:\n"
       "        c, m = tlv(b, i); out.append(b[i:c + m]); i = c + m\n"
       "    return out\n"
       "def enc(t, c):\n"
       "    n = len(c)\n"
       "    h = bytes([n]) if n < 128 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + "
       "n.to_bytes((n.bit_length() + 7) // 8, \"big\")\n"
       "    return bytes([t]) + h + c\n"
       "b = open(sys.argv[1], \"rb\").read(); top = kids(b); mac = kids(top[-1])\n"
       "v = int(sys.argv[2]); mac[-1] = enc(2, v.to_bytes((v.bit_length() + 8) // 8, \"big\"))\n"
       "top[-1] = enc(0x30, b\"\".join(mac))\n"
       "open(sys.argv[3], \"wb\").write(enc(0x30, b\"\".join(top)))' kf.p12 10000001 kfiter.p12"},
      {"damaged", "printf 'YAF! cut short' > damaged.yaf"},
      // Valid in 2010 only; OpenSSL 3.0 cannot date a certificate back.
      {"expired",
       "/usr/bin/python3 -c 'import datetime as d, sys\n"
       "from cryptography import x509\n"
       "from cryptography.x509.oid import NameOID\n"
       "from cryptography.hazmat.primitives import hashes, serialization\n"
       "from cryptography.hazmat.primitives.asymmetric import rsa\n"
       "k = rsa.generate_private_key(public_exponent=65537, key_size=2048)\n"
       "n = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, \"Expired\")])\n"
       "c = (x509.CertificateBuilder().subject_name(n).issuer_name(n).public_key(k.public_key())"
       ".serial_number(7).not_valid_before(d.datetime(2010, 1, 1))"
       ".not_valid_after(d.datetime(2010, 12, 31)).sign(k, hashes.SHA256()))\n"
       "open(sys.argv[1], \"wb\").write(c.public_bytes(serialization.Encoding.PEM))' "
       "certs/expired.pem"},
      {"existing", "echo kept > existing.yaf && $V cm -q -f existing.yaf -l L -p 'Admin;a;" +
                       pwd + ";N'"},
  };
  for (const Case& c : cases) {
    steps.push_back({c.name, "$V cm -f " + c.name + ".yaf " + c.options});
  }
  Run(steps);
  ASSERT_EQ(Status("keyfile"), 0) << Err("keyfile");
  ASSERT_EQ(Status("kfiter"), 0) << Err("kfiter");
  ASSERT_EQ(Status("expired"), 0) << Err("expired");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Status(c.name), 255) << Out(c.name) << Err(c.name);
    // The text as a sentence or inside "vyrcmd: FILE: text (0x...)": its
    // capital and full stop aside.
    std::string text = TextOfCode(c.code);
    ASSERT_GT(text.size(), 2u);
    text = text.substr(1, text.size() - 2);
    const std::string err = Err(c.name);
    ASSERT_FALSE(err.empty());
    const size_t start = err.rfind('\n', err.size() - 2);
    const std::string last = err.substr(start == std::string::npos ? 0 : start + 1);
    EXPECT_NE(last.find(text), std::string::npos) << err;
    EXPECT_NE(last.find(c.names), std::string::npos) << err;
    if (!c.names.empty()) {
      char code[16];
      snprintf(code, sizeof code, "(0x%08X)", c.failure != 0 ? c.failure : c.code);
      EXPECT_NE(last.find(code), std::string::npos) << err;
    }
    EXPECT_EQ(err.find(TextOfCode(0x8000FFFF)), std::string::npos) << "no generic line: " << err;
    EXPECT_FALSE(Exists(c.name + ".yaf"));
  }
  EXPECT_EQ(Status("existing"), 255);
  const std::string exists = TextOfCode(0x80070050);
  EXPECT_NE(Err("existing").find("existing.yaf: " + exists.substr(0, exists.size() - 1)), std::string::npos)
      << Err("existing");
  EXPECT_EQ(vyrtest::ReadFile(root_ / "existing.yaf"), "kept\n");
}

// A file cm cannot take says why and what to do, on the console and in the
// command log alike, and fails with a failure code: a key file exported
// with the current default scheme, and a certificate authority's
// certificate as a plain "openssl req -x509" makes it.
TEST_F(CreateMandatory, RefusedFilesNameTheRemedy) {
  const std::string kfPass = kKeyFilePassword;
  Run({{"modern", MakeCertificate("inner") + " && openssl pkcs12 -export -in certs/inner.pem -inkey inner.key"
                                             " -passout pass:" + kfPass + " -out modern.p12"},
       {"authority", "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=Cm-CA -days 30"
                     " -out certs/ca.pem 2>/dev/null"},
       {"cmModern", "$V cm -q -f m.yaf -l L -g m.log -c 'modern.p12;a;1;" + kfPass + "'"},
       {"cmAuthority", "$V cm -q -f a.yaf -l L -g a.log -c 'certs/ca.pem;a'"}});
  ASSERT_EQ(Status("modern"), 0) << Err("modern");
  ASSERT_EQ(Status("authority"), 0) << Err("authority");

  auto lastLine = [](const std::string& text) {
    const size_t start = text.size() > 1 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    return text.substr(start == std::string::npos ? 0 : start + 1);
  };
  auto log = [&](const std::string& name) {
    return vyrtest::RunProcess({"iconv", "-f", "UTF-32", "-t", "UTF-8", root_ / name}).out;
  };

  EXPECT_EQ(Status("cmModern"), 255);
  const std::string modern = lastLine(Err("cmModern"));
  EXPECT_EQ(modern.rfind("vyrcmd: modern.p12: ", 0), 0u) << modern;
  EXPECT_NE(modern.find("\"openssl pkcs12 -export -legacy\""), std::string::npos) << modern;
  EXPECT_NE(modern.find("(0x807A0040)"), std::string::npos) << modern;
  EXPECT_NE(log("m.log").find(modern.substr(0, modern.size() - 1)), std::string::npos) << log("m.log");

  std::string refusal = vyrtest::TextOfId(0x60312);
  ASSERT_EQ(refusal.rfind("%ls: ", 0), 0u) << refusal;
  ASSERT_EQ(refusal.back(), '.');
  refusal = "vyrcmd: certs/ca.pem: " + refusal.substr(5, refusal.size() - 6) + " (0x8000FFFF)";
  EXPECT_NE(refusal.find("basicConstraints=CA:FALSE"), std::string::npos);
  EXPECT_EQ(Status("cmAuthority"), 255);
  EXPECT_EQ(Err("cmAuthority"), refusal + "\n");
  const std::string authorityLog = log("a.log");
  EXPECT_NE(authorityLog.find(refusal), std::string::npos) << authorityLog;
  // The log ends with the command's failure: no certificate of the file
  // may be used.
  EXPECT_NE(authorityLog.find(TextOfCode(0x8000FFFF)), std::string::npos) << authorityLog;
  EXPECT_EQ(authorityLog.find(TextOfCode(0x807A0158)), std::string::npos) << authorityLog;
  for (const char* file : {"m.yaf", "a.yaf"}) {
    EXPECT_FALSE(Exists(file)) << file;
  }
}

// A PEM file of several certificates gives its first, and one warning line
// names the file and how many were left out; a PKCS #7 list of the same
// certificates gives every one, and a file of one certificate no warning.
TEST_F(CreateMandatory, SeveralPemCertificatesGiveTheFirstAndAWarning) {
  const std::string admin = "-p 'Admin;a;" + std::string(kPassword) + ";N'";
  Run({{"certificates", MakeCertificate("first") + " && " + MakeCertificate("second") + " && " +
                            MakeCertificate("third") +
                            " && cat certs/first.pem certs/second.pem certs/third.pem > certs/several.pem"
                            " && openssl crl2pkcs7 -nocrl -certfile certs/several.pem -out certs/several.p7b"},
       {"pem", "$V cm -q -f pem.yaf -l Pem " + admin + " -c 'certs/several.pem;r'"},
       {"list", "$V cm -q -f list.yaf -l List " + admin + " -c 'certs/several.p7b;r'"},
       {"one", "$V cm -q -f one.yaf -l One " + admin + " -c 'certs/second.pem;r'"}});
  ASSERT_EQ(Status("certificates"), 0) << Err("certificates");
  for (const char* step : {"pem", "list", "one"}) {
    ASSERT_EQ(Status(step), 0) << step << "\n" << Out(step) << Err(step);
  }
  std::string warning = vyrtest::TextOfId(0x60387);
  const size_t file = warning.find("%ls");
  ASSERT_NE(file, std::string::npos) << warning;
  warning.replace(file, 3, "certs/several.pem");
  const size_t count = warning.find("%u");
  ASSERT_NE(count, std::string::npos) << warning;
  warning.replace(count, 2, "2");
  EXPECT_EQ(Err("pem"), warning + "\n");
  EXPECT_EQ(Err("list"), "");
  EXPECT_EQ(Err("one"), "");

  const struct {
    const char* file;
    const char* key;
    bool opens;
  } cases[] = {
      {"pem.yaf", "first.key", true},   {"pem.yaf", "second.key", false}, {"pem.yaf", "third.key", false},
      {"list.yaf", "first.key", true},  {"list.yaf", "second.key", true}, {"list.yaf", "third.key", true},
      {"one.yaf", "second.key", true},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(Unwrap("unwrap-cert", c.file, root_ / c.key, &why).size(), c.opens ? 64u : 0u)
        << c.file << " " << c.key << " " << why;
  }
}

// Every mistake the options show is refused before any key is generated.
TEST_F(CreateMandatory, MistakesInTheOptionsCostNoKeyGeneration) {
  const std::string pwd = kPassword;
  const std::string admin = " -p 'Admin;a;" + pwd + ";N'";
  const struct {
    std::string name, command;
  } cases[] = {
      {"badMark", "-q -f m.yaf -l L -p 'Admin;a;" + pwd + ";X'"},
      {"weakPassword", "-q -f m.yaf -l L -p 'Admin;a;abc;N'"},
      {"fieldLeftOut", "-q -f m.yaf -l L -p 'Admin;a'"},
      {"missingFolder", "-q -f nowhere/m.yaf -l L" + admin},
      {"missingAccessFile", "-q -f m.yaf -l L" + admin + " -a absent.yaf"},
      {"noLabel", "-q -f m.yaf" + admin},
  };
  std::vector<Step> steps;
  for (const auto& c : cases) {
    steps.push_back({c.name, "$V cm " + c.command});
  }
  steps.push_back({"good", "$V cm -q -f good.yaf -l L" + admin});
  Run(steps);
  const std::string generating = vyrtest::TextOfId(0x601B6);
  ASSERT_FALSE(generating.empty());
  ASSERT_EQ(Status("good"), 0) << Err("good");
  EXPECT_NE(Out("good").find(generating), std::string::npos) << Out("good");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Status(c.name), 255);
    EXPECT_EQ(Out(c.name).find(generating), std::string::npos) << Out(c.name) << Err(c.name);
    EXPECT_FALSE(Exists("m.yaf"));
  }
}

// A weak password is refused naming the rules of the default policy set
// (12 different characters, 2 upper-case, 2 lower-case, one digit, one
// symbol) that it misses, in the words of the rules text.
TEST_F(CreateMandatory, WeakPasswordNamesTheRulesItMisses) {
  auto text = [](uint32_t id, int n = -1) {
    std::string t = vyrtest::TextOfId(id);
    const size_t at = t.find("%d");
    if (n >= 0 && at != std::string::npos) {
      t.replace(at, 2, std::to_string(n));
    }
    return t;
  };
  const std::string andText = text(0x90001), comma = text(0x90002);
  const struct {
    std::string name, password, needs;
  } cases[] = {
      {"short", "abc", text(0x9000A, 12) + comma + text(0x9000C, 2) + comma + text(0x90013) + andText + text(0x90011)},
      {"digitButShort", "abcdefgh1", text(0x9000A, 12) + comma + text(0x9000C, 2) + andText + text(0x90011)},
      {"noLowerCase", "ABCD1!", text(0x9000A, 12) + andText + text(0x9000E, 2)},
  };
  std::vector<Step> steps;
  for (const auto& c : cases) {
    steps.push_back({c.name, "$V cm -q -f " + c.name + ".yaf -l L -p 'Admin;a;" + c.password + ";N'"});
  }
  Run(steps);
  std::string format = vyrtest::TextOfId(0x60317);
  const size_t at = format.find("%ls");
  ASSERT_NE(at, std::string::npos) << format;
  ASSERT_EQ(format.back(), '.');
  format.pop_back();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Status(c.name), 255);
    // The refusal names the access by its label.
    EXPECT_EQ(Err(c.name), "vyrcmd: access \"Admin\": " + std::string(format).replace(at, 3, c.needs) +
                               " (0x807A005A)\n");
    EXPECT_FALSE(Exists(c.name + ".yaf"));
  }
}

TEST_F(CreateMandatory, DialogueOnATerminal) {
  const std::string pwd = kPassword;
  Run({{"certificate", MakeCertificate("cert")},
       {"dialogue", "/usr/bin/python3 " + Quote(vyrtest::SourceDir() + "/tool/tests/data/cm_dialogue.py") +
                        " $V dlg.yaf Dialogue '" + pwd + "' certs/cert.pem"}});
  ASSERT_EQ(Status("certificate"), 0) << Err("certificate");
  ASSERT_EQ(Status("dialogue"), 0) << Out("dialogue") << Err("dialogue");
  // Typed without echo: the transcript never shows the password.
  EXPECT_EQ(Out("dialogue").find(pwd), std::string::npos) << Out("dialogue");

  std::string why;
  const std::string byPassword = Unwrap("unwrap-password", "dlg.yaf", pwd, &why);
  ASSERT_EQ(byPassword.size(), 64u) << why;
  EXPECT_EQ(Unwrap("unwrap-cert", "dlg.yaf", root_ / "cert.key", &why), byPassword) << why;
}

}  // namespace

}  // namespace cmd_createmandatory_e2e_test
