// Every failure a newcomer meets prints one line, "vyrcmd: <subject>:
// <text> (0x<code>)", whose subject names what failed: the command word, the
// option and its field, the value and what is allowed, the file, the server,
// the access, the argument. The built program runs each case in the
// sandbox, as root and as a second user, in English and in German (its
// locale built here with localedef); no line shows a password.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "msgcatalog.h"
#include "policy/policies.h"
#include "sandboxcases.h"
#include "testenv.h"

namespace failure_lines_e2e_test {

namespace {

using vyrtest::Quote;

constexpr const char* kPassword = "Str0ng-Pass#2026";
constexpr const char* kWeakPassword = "xyzzy";
constexpr const char* kKeyFilePassword = "Kf-Secret#77";
// A password the C locale cannot read: it must not show even as escapes.
constexpr const char* kLocalePassword = "P\xC3\xA4sswort-Lang#1";
constexpr const char* kLocalePasswordTail = "sswort-Lang";
constexpr const char* kNobody = "setpriv --reuid 65534 --regid 65534 --clear-groups";

struct Language {
  const char* name;
  const char* stem;    // catalogue
  const char* locale;  // localedef input, or NULL for C.UTF-8
};
const Language kLanguages[] = {{"en", "wqml0409", nullptr}, {"de", "wqml0407", "de_DE"}};

// The texts of a language's catalogue source.
const std::map<uint32_t, std::string>& Texts(const Language& l) {
  static std::map<std::string, std::map<uint32_t, std::string>> cache;
  auto it = cache.find(l.stem);
  if (it == cache.end()) {
    it = cache.emplace(l.stem, vyrtest::ParseCatalogueSource(vyrtest::SourceDir() + "/tool/catalogue/" + l.stem +
                                                              ".msg"))
             .first;
  }
  return it->second;
}

// A resource of the language with its printf directives replaced by the
// words, in order.
std::string Format(const Language& l, uint32_t id, const std::vector<std::string>& words) {
  const auto found = Texts(l).find(id);
  if (found == Texts(l).end()) {
    ADD_FAILURE() << l.stem << " has no 0x" << std::hex << id;
    return "";
  }
  const std::string& text = found->second;
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && (text[j] == 'l' || text[j] == 'h' || (text[j] >= '0' && text[j] <= '9'))) {
      ++j;
    }
    out += next < words.size() ? words[next] : "";
    ++next;
    i = j;
  }
  EXPECT_EQ(next, words.size()) << l.stem << " 0x" << std::hex << id;
  return out;
}

// The letters a resource of allowed characters holds, parted by blanks.
std::string Spaced(const std::string& letters) {
  std::string out;
  for (char c : letters) {
    if (!out.empty()) {
      out += ' ';
    }
    out += c;
  }
  return out;
}

std::string Hex(uint32_t code) {
  char text[16];
  snprintf(text, sizeof text, "(0x%08X)", code);
  return text;
}

// One row of the table: what was typed and what its line must name.
struct Row {
  const char* row;
  std::string step;
  std::string command;  // shell words; $V is the program, $N runs as the second user
  std::string subject;  // the line is "vyrcmd: " + subject + ": <text> " + code
  uint32_t code;
  int status = 255;     // 0: the command runs on after the line
};

class FailureLines : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second user reads the program's folders and the catalogues.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    etc_ = root_ / "etc";
    share_ = root_ / "share";
    home_ = root_ / "home";
    locales_ = root_ / "locales";
    for (const std::string& d : {etc_, share_, share_ + "/vyr_pro", home_, locales_, root_ / "w", root_ / "nobody",
                             root_ / "shut"}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }
    // The second user's own home.
    ASSERT_EQ(chown((root_ / "nobody").c_str(), 65534, 65534), 0);
    // A test's own key, which the second user may read too.
    vyrtest::WriteRecordKey(etc_);
    ASSERT_EQ(chmod((etc_ + "/record-protection.key").c_str(), 0644), 0);
    for (const Language& l : kLanguages) {
      vyrtest::WriteFile(share_ + "/vyr_pro/" + l.stem + ".mdb",
                         vyrtest::ReadFile(vyrtest::BinaryDir() + "/catalogue/" + l.stem + ".mdb"));
      if (l.locale != nullptr) {
        const vyrtest::ProcessResult made = vyrtest::RunProcess(
            {"localedef", "-i", l.locale, "-f", "UTF-8", locales_ + "/" + l.locale + ".UTF-8"});
        ASSERT_EQ(made.status, 0) << made.err;
      }
    }
    vyrtest::WriteFile(root_ / "w/cert.cnf",
                       "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=EcUser\n"
                       "[v3]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyEncipherment\n"
                       "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,keyEncipherment\n");
    std::string many;
    for (int i = 0; i < 300; ++i) {
      many += "sp -a\n";
    }
    vyrtest::WriteFile(root_ / "w/many.rsp", many);
  }

  // The files the rows use, made once before the first language.
  static std::string Prepare() {
    return "mkfifo fifo && mkdir adir locked && echo secret >rootonly.txt && chmod 600 rootonly.txt"
           " && echo x >x"
           " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key 2>/dev/null"
           " && openssl req -x509 -new -key ec.key -config cert.cnf -extensions v3 -days 30 -out ec.pem"
           " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null"
           " && openssl req -x509 -new -key rsa.key -config cert.cnf -extensions v3 -days 30 -out rsa.pem"
           " && openssl req -x509 -new -key rsa.key -config cert.cnf -extensions ca -days 30 -out ca.pem"
           " && openssl pkcs12 -export -in rsa.pem -inkey rsa.key -passout pass:" +
           std::string(kKeyFilePassword) + " -out modern.p12"
           " && echo @self.rsp >self.rsp && echo 'sh -2 -f x' >r.rsp"
           " && ln -s loop loop && ln -s loop.xml loop.xml"
           " && openssl pkcs12 -export -legacy -in rsa.pem -inkey rsa.key -passout pass:" +
           std::string(kKeyFilePassword) + " -out legacy.p12"
           " && printf '<?xml version=\"1.0\"?>\\n<export><policies><policy id=\"VyrPwdMinimalQuality\">"
           "<number>730</number><int>200</int></policy></policies></export>\\n' >quality.xml"
           " && echo '<export><policies><policy id=\"OutOfDateCertificatesDelay\"><int>-5</int></policy>"
           "</policies></export>' >negative.xml"
           " && echo '<foo/>' >foo.xml"
           " && echo '<export><policies><policy id=\"CanUseOutOfDateCertificates\"><bool>maybe</bool></policy>"
           "</policies></export>' >maybe.xml"
           " && echo '<export><policies><policy id=\"MandatoryMembersForVyr\"><list><name>a.yaf</name>"
           "<val>sha256=abcd</val></list></policy></policies></export>' >digest.xml"
           // Policy files that give an item or a policy twice, or an item
           // without a name.
           " && echo '<export><policies><policy id=\"RestrictCertRoots\"><list><name>w</name><val>1</val></list>"
           "<list><name>W</name><val>2</val></list></policy></policies></export>' >itemtwice.xml"
           " && echo '<export><policies><policy id=\"RestrictCertRoots\"><list><name></name><val>1</val></list>"
           "</policy></policies></export>' >nameless.xml"
           " && echo '<export><policies><policy id=\"OutOfDateCertificatesDelay\"><int>5</int></policy>"
           "<policy id=\"OutOfDateCertificatesDelay\"><int>6</int></policy></policies></export>' >policytwice.xml"
           // Inputs past the size bound, sparse: nothing big is written.
           " && truncate -s 67108865 big.xml && truncate -s 1G big.rsp"
           " && echo x >linked.xml && ln linked.xml link2.xml"
           // A file system with one page left.
           " && mkdir half && mount -t tmpfs -o size=8k tmpfs half && dd if=/dev/zero of=half/filler bs=4k count=1"
           " 2>/dev/null"
           // A home on a full file system.
           " && mkdir full && mount -t tmpfs -o size=8k tmpfs full"
           " && { dd if=/dev/zero of=full/filler bs=1k count=64 2>/dev/null; df full | grep -q ' 100% '; }";
  }

  std::vector<Row> Rows(const Language& l) {
    const std::string pwd = kPassword;
    const std::string admin = "-p 'Admin;a;" + pwd + ";N'";
    const std::string cm = "$V cm -q -l L ";
    auto option = [&](const char* letter, const char* n) { return Format(l, 0x603E8, {letter, n}); };
    const std::string letters = Spaced(Format(l, 0x601B7, {}));
    // LANG=C (or LC_ALL=C beside a German LANG): the arguments are bytes the
    // locale cannot read.
    const std::string cLocale = l.locale == nullptr ? "LANG=C LC_ALL=C " : "LC_ALL=C ";
    // The variable that chose the C locale, LC_ALL aside.
    const std::string cType = l.locale == nullptr ? "unset LC_ALL LC_CTYPE; LANG=C " : "LC_CTYPE=C ";
    const std::string cTypeName = l.locale == nullptr ? "LANG" : "LC_CTYPE";
    const std::string longPath(530, 'p');
    const std::string tooLong = longPath + " " + Format(l, 0x603FD, {"530", "519"});
    // A question and the text of a cancelled answer as the line shows them.
    auto question = [&](uint32_t id) {
      std::string text = Format(l, id, {});
      while (!text.empty() && (text.back() == ':' || text.back() == ' ' || text.back() == '?')) {
        text.pop_back();
      }
      return text;
    };
    // A command that must leave the machine policy file as it was, or make
    // no file of the name; a second line on standard error says it did.
    auto unchanged = [](const std::string& command) {
      const std::string machine = "/etc/korvo/vyr_pro-policies.xml";
      return "b=$(cat " + machine + " 2>/dev/null); " + command + "; rc=$?; [ \"$b\" = \"$(cat " + machine +
             " 2>/dev/null)\" ] || echo changed >&2; exit $rc";
    };
    auto made = [](const std::string& command, const std::string& file) {
      return command + "; rc=$?; [ -e " + file + " ] && echo made >&2; exit $rc";
    };
    std::string deep = Format(l, 0x60285, {"self.rsp", "1", "64"});
    deep = deep.substr(0, deep.find(": "));
    return {
        {"1", "unknownCommand", "$V foo", "foo", 0x807A002B},
        {"2", "repeatedOption", "$V sh -2 -2 -f x", "-2", 0x807A0029},
        {"3", "quietSh", "$V sh -q", "-f", 0x807A0028},
        {"3", "quietSi", "$V si -q", "-z", 0x807A0028},
        {"3", "quietMp", "$V mp -q", "-a", 0x807A0028},
        {"4", "numberFormat", "$V sp -n abc", "-n \"abc\"", 0x807A0024},
        {"5", "outOfRange", "$V mp -q -a '99999;1'", option("a", "1") + ": " + Format(l, 0x603E9, {"99999", "1", "10000"}),
         0x807A0027},
        {"6", "letterP", cm + "-f c6.yaf -p 'A;z;" + pwd + ";N'",
         option("p", "2") + ": " + Format(l, 0x603EC, {"z", letters}), 0x807A002D},
        {"6", "letterC", cm + "-f c6.yaf -c 'x.pem;z'", option("c", "2") + ": " + Format(l, 0x603EC, {"z", letters}),
         0x807A002D},
        {"7", "markP", cm + "-f c7.yaf -p 'A;a;" + pwd + ";X'", option("p", "4") + " \"X\"", 0x807A0024},
        {"8", "accessDenied", "$N $V sh -2 -f rootonly.txt", "rootonly.txt", 0x80070005},
        {"9", "folderDenied", "$N $V cm -q -l L -f locked/n.yaf " + admin, "locked/n.yaf", 0x80070005},
        {"10", "fifo", "$V sh -q -2 -f fifo", "fifo", 0x800700A1},
        {"10", "device", "$V sh -q -2 -f /dev/zero", "/dev/zero", 0x800700A1},
        // A loop of links is named as one, not as a file that is missing.
        {"-", "loopSh", "$V sh -q -2 -f loop", "loop", 0x80610028},
        {"-", "loopIp", "$V ip -q -f loop.xml", "loop.xml", 0x80610028},
        {"11", "certificateFolder", cm + "-f c11.yaf -c 'adir;a'", "adir", 0x80610002},
        {"12", "ecCertificate", cm + "-f c12.yaf -c 'ec.pem;a'", "ec.pem", 0x807A0044},
        {"13", "serverDown",
         "$V mp -q -t -a '195;local;Name=127.0.0.1\\;Port=1' >/dev/null && " + cm + "-f c13.yaf -d 'local;jo;a'",
         "local (LDAP://127.0.0.1:1)", 0x807B0001},
        {"14", "weakSecond", cm + "-f c14.yaf " + admin + " -p 'Second;n;" + kWeakPassword + ";N'",
         Format(l, 0x603ED, {"Second"}), 0x807A005A},
        // A home the user cannot write: start-up names the folder it needs.
        {"-", "homeDenied", "$N env HOME=" + Quote(root_ / "shut") + " $V sh -2 -f x",
         root_ / "shut/.korvo/certstores", 0x80070005},
        // A full home at the first run: start-up names the file it writes.
        {"-", "fullHome", "env HOME=" + Quote(root_ / "w/full") + " $V sh -2 -f x",
         root_ / "w/full/.korvo/certstores/cache/cache.xml", 0x8061001C},
        {"15", "shortRead", "$V sh -2 -f /proc/self/status", "/proc/self/status", 0x8007001E},
        {"17", "pipedPassword", "echo " + Quote(pwd) + " | $V cm -f c17.yaf -l L -p 'Admin;a'", Format(l, 0x603EE, {}),
         0x80610019},
        {"18", "cLocale", cLocale + "$V sh -2 -f 'caf\xC3\xA9.txt'",
         Format(l, 0x603EF, {"4", "caf\\xC3\\xA9.txt", "LC_ALL"}), 0x80610054},
        {"18", "cLocalePassword",
         cLocale + "$V cm -q -f c18.yaf -l L -p 'Admin;a;" + std::string(kLocalePassword) + ";N'",
         Format(l, 0x603EF, {"8", "Admin;a;********;N", "LC_ALL"}), 0x80610054},
        {"18", "cType", cType + "$V sh -2 -f 'caf\xC3\xA9.txt'",
         Format(l, 0x603EF, {"4", "caf\\xC3\\xA9.txt", cTypeName}), 0x80610054},
        // Under a UTF-8 locale no setting helps: the bytes are not UTF-8.
        {"18", "notUtf8", "$V sh -2 -f 'caf\xE9.txt'", Format(l, 0x603F4, {"4", "caf\\xE9.txt"}), 0x80610054},
        // Paths of 520 characters or more, given or answered.
        {"20", "longPath", "$V sh -q -2 -f " + longPath, tooLong, 0x8007007A},
        {"20", "longExport", "$V ep -q -f " + longPath, tooLong, 0x8007007A},
        {"20", "longAnswer", "echo " + longPath + " | $V sh -2", tooLong, 0x8007007A},
        {"20", "longCertificate", cm + "-f c20.yaf -c '" + longPath + ";a'", tooLong, 0x8007007A},
        // A log path too long: the command runs on without its log.
        {"20", "longLog", "echo hi >lg.txt && $V sh -q -2 -f lg.txt -g " + std::string(530, 'g'),
         Format(l, 0x601A8, {std::string(530, 'g') + " " + Format(l, 0x603FD, {"530", "259"})}), 0x8007007A, 0},
        // No administrator access among those made.
        {"21", "noAdministrator", cm + "-f c21.yaf -p 'Rec;r;" + pwd + ";N' -p 'Plain;n;" + pwd + ";N'",
         Format(l, 0x603ED, {"Rec"}) + ", " + Format(l, 0x603ED, {"Plain"}), 0x807A0268},
        // Input that ends, or a cancel, at a question.
        {"22", "endAtFilePrompt", "$V sh -2", question(0x60282), 0x800704C7},
        {"22", "endAtKindMenu", "$V cm -f c22.yaf -l L", question(0x6026B), 0x800704C7},
        {"22", "cancelledMenu", "echo 0 | $V mp", question(0x601B3), 0x800704C7},
        {"23", "selfIncluding", "$V @self.rsp", deep, 0x80610018},
        // Words the options do not take.
        {"24", "extraWord", "$V sh -2 -f x extra", "-f \"extra\": " + Format(l, 0x603F1, {"f"}), 0x807A0023},
        {"24", "dashValue", "$V sh -2 -f -x", "-f \"-x\": " + Format(l, 0x603F2, {}), 0x807A0022},
        // A value that may hold a password is not shown, even as a word
        // taken for an option.
        {"24", "dashSecret", cm + "-f c24.yaf -p '-Admin;a;" + pwd + ";N'", "-p: " + Format(l, 0x603F2, {}),
         0x807A0022},
        {"24", "badField", cm + "-f c24.yaf -c 'x.pem;a;q'", option("c", "3") + " \"q\"", 0x807A0024},
        {"24", "negativeField", cm + "-f c24.yaf -c 'x.pem;a;-3'", option("c", "3") + " \"-3\"", 0x807A0024},
        // The words of a response file given as an option's value.
        {"-", "responseAsValue", "$V sh -2 -f @r.rsp",
         "-f \"@r.rsp\": " + Format(l, 0x603FE, {"r.rsp", "4", "f", "1", "r.rsp", "r.rsp"}), 0x807A0029},
        {"-", "emptyCommand", "$V ''", "\"\"", 0x807A002B},
        // One value per policy and list item in one change.
        {"-", "policyTwice", "$V mp -q -a '143;5' -a '143;6'", "-a \"143;6\": " + Format(l, 0x603FB, {"143"}),
         0x807A0029},
        {"-", "itemTwice", "$V mp -q -a '141;w;1' -a '141;W;2'",
         "-a \"141;W\": " + Format(l, 0x603FC, {"W", "141"}), 0x807A0029},
        {"24", "noAccessOption", cm + "-f c24.yaf", Format(l, 0x603F3, {"-p, -c, -d, -a"}), 0x807A0028},
        {"25", "negativeNumber", "$V mp -q -a '143;-1'", Format(l, 0x60319, {"143", "-1", "143", "0", "2147483646"}),
         0x807A0024},
        {"25", "unreachableQuality", "$V mp -q -a '730;200'", Format(l, 0x60319, {"730", "200", "730", "0", "100"}),
         0x807A0027},
        // A quality no import or change stores, written into the machine
        // file by hand.
        {"25", "qualityInForce",
         "cp /etc/korvo/vyr_pro-policies.xml kept.xml && cp quality.xml /etc/korvo/vyr_pro-policies.xml && " + cm +
             "-f c25.yaf -p 'Q;a;" + pwd + ";N'; rc=$?; cp kept.xml /etc/korvo/vyr_pro-policies.xml; exit $rc",
         Format(l, 0x603ED, {"Q"}), 0x807A005A},
        {"26", "pipeForSi", "$V si -q -z fifo", "fifo", 0x800700A1},
        // An import refuses what a change refuses, naming the policy and
        // what it takes, and a file that is no policy file.
        {"-", "importQuality", "$V ip -q -f quality.xml", Format(l, 0x6031B, {"quality.xml", "730", "200", "0", "100"}),
         0x8007000D},
        {"-", "importNegative", "$V ip -q -f negative.xml",
         Format(l, 0x6031B, {"negative.xml", "143", "-5", "0", "2147483646"}), 0x8007000D},
        {"-", "importNoPolicies", "$V ip -q -f foo.xml", Format(l, 0x603F8, {"foo.xml", "foo"}), 0x8007000D},
        {"-", "importMaybe", "$V ip -q -f maybe.xml", Format(l, 0x60400, {"maybe.xml", "142", "maybe"}), 0x8007000D},
        {"-", "importShortDigest", "$V ip -q -f digest.xml",
         Format(l, 0x603F7, {"digest.xml", "139", Format(l, 0x603F6, {"a.yaf"})}), 0x807A0261},
        {"-", "shortDigest", "$V mp -q -a '139;a.yaf;sha256=abcd'",
         option("a", "3") + " \"sha256=abcd\": " + Format(l, 0x603F6, {"a.yaf"}), 0x807A0261},
        // An import refuses what a change refuses, the machine file kept.
        {"-", "importItemTwice", unchanged("$V ip -q -f itemtwice.xml"),
         Format(l, 0x603F7, {"itemtwice.xml", "141", Format(l, 0x60401, {"w"})}), 0x8007000D},
        {"-", "importNameless", unchanged("$V ip -q -f nameless.xml"),
         Format(l, 0x603F7, {"nameless.xml", "141", Format(l, 0x60403, {})}), 0x8007000D},
        {"-", "importPolicyTwice", unchanged("$V ip -q -f policytwice.xml"),
         Format(l, 0x603F7, {"policytwice.xml", "143", Format(l, 0x60402, {})}), 0x8007000D},
        {"-", "controlCharacter", unchanged("$V mp -q -a \"$(printf '743;a\\001b')\""),
         option("a", "2") + " \"a\\x01b\": " + Format(l, 0x60405, {"0001"}), 0x807A002D},
        {"-", "itemNotListed", unchanged("$V mp -q -d '141;nosuchitem'"),
         "-d \"141;nosuchitem\": " + Format(l, 0x60404, {"nosuchitem", "141"}), 0x800704C7},
        // Log lines: the command runs on without its log.
        {"-", "logFolderMissing", "$V sh -q -2 -f x -g nodir/sh.log", Format(l, 0x601A7, {"nodir"}), 0x80070003, 0},
        {"-", "logFull", "$V sh -q -2 -f x -g full/sh.log", Format(l, 0x60406, {"full/sh.log"}), 0x8061001C, 0},
        // Room for the log's first lines, not for the listing copied there.
        {"-", "logFillsUp", "$V sp -a -g half/" + std::string(l.name) + ".log >/dev/null",
         Format(l, 0x60406, {"half/" + std::string(l.name) + ".log"}), 0x8061001C, 0},
        // A log that would be the output file: neither is made.
        {"-", "logIsOutput", made(cm + "-f same.yaf -g same.yaf " + admin, "same.yaf"),
         "-g \"same.yaf\": " + Format(l, 0x60407, {"f"}), 0x80070057},
        {"-", "logIsOutputSpelled", made("$V ep -q -f e.xml -g ../w/e.xml", "e.xml"),
         "-g \"../w/e.xml\": " + Format(l, 0x60407, {"f"}), 0x80070057},
        {"-", "logIsOutputLinked", "$V ep -q -f linked.xml -g link2.xml",
         "-g \"link2.xml\": " + Format(l, 0x60407, {"f"}), 0x80070057},
        // Inputs past the bound are refused before they are read.
        {"-", "bigPolicyFile", unchanged("$V ip -q -f big.xml"),
         Format(l, 0x60408, {"big.xml", "67108865", "67108864"}), 0x8061001B},
        {"-", "bigResponseFile", "$V @big.rsp", Format(l, 0x60408, {"big.rsp", "1073741824", "67108864"}),
         0x8061001B},
        {"19", "modernKeyFile",
         cm + "-f c19.yaf -g " + l.name + ".c19.log -c 'modern.p12;a;1;" + std::string(kKeyFilePassword) + "'",
         "modern.p12: " + Format(l, 0x603F0, {"SHA-256"}), 0x807A0040},
    };
  }

  // Runs every row of both languages in one sandbox that keeps the real
  // user ids, each step with its own output, error and status files.
  void Run(const std::vector<std::pair<std::string, std::string>>& steps) {
    const std::string suppressions = vyrtest::SourceDir() + "/tests/support/locpath_leak.supp";
    std::string script = "cd " + Quote(root_ / "w") + "\nV=" + Quote(vyrtest::VyrcmdPath()) + "\nN='env HOME=" + root_.path() +
                         "/nobody " + kNobody + "'\nexport LSAN_OPTIONS=print_suppressions=0:suppressions=" + Quote(suppressions) +
                         " LOCPATH=" + Quote(locales_) + "\n";
    for (const auto& [name, command] : steps) {
      script += "( " + command + " ) </dev/null >" + name + ".out 2>" + name + ".err; echo $? >" + name + ".rc\n";
    }
    vyrtest::WriteFile(root_ / "w/steps.sh", script);
    const vyrtest::ProcessResult r = vyrtest::RunProcess(
        {vyrtest::SourceDir() + "/tests/support/sandbox", "--users", "--etc", etc_, "--share", share_, "--home",
         home_, "--", "/bin/sh", root_ / "w/steps.sh"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The environment that chooses the language.
  static std::string LanguageSettings(const Language& l) {
    return l.locale == nullptr ? "export LANG=C.UTF-8 LC_ALL=C.UTF-8"
                               : std::string("unset LC_ALL LC_CTYPE LC_MESSAGES; export LANG=") + l.locale + ".UTF-8";
  }

  // The text of the bool element of policy id in a policy file.
  static std::string BoolIn(const std::string& xml, const std::string& id) {
    const size_t policy = xml.find("id=\"" + id + "\"");
    const size_t open = xml.find("<bool>", policy);
    const size_t close = xml.find("</bool>", open);
    if (policy == std::string::npos || open == std::string::npos || close == std::string::npos) {
      return "";
    }
    return xml.substr(open + 6, close - open - 6);
  }

  int Status(const std::string& step) { return std::stoi(vyrtest::ReadFile(root_ / ("w/" + step + ".rc"))); }
  std::string Out(const std::string& step) { return vyrtest::ReadFile(root_ / ("w/" + step + ".out")); }
  std::string Err(const std::string& step) { return vyrtest::ReadFile(root_ / ("w/" + step + ".err")); }
  std::string Log(const std::string& name) {
    return vyrtest::RunProcess({"iconv", "-f", "UTF-32", "-t", "UTF-8", root_ / ("w/" + name)}).out;
  }

  vyrtest::TempDir root_;
  std::string etc_, share_, home_, locales_;
};

TEST_F(FailureLines, EveryRowNamesWhatFailed) {
  std::vector<std::pair<std::string, std::string>> steps = {{"prepare", Prepare()}};
  for (const Language& l : kLanguages) {
    for (const Row& row : Rows(l)) {
      steps.emplace_back(std::string(l.name) + "." + row.step, LanguageSettings(l) + " && " + row.command);
    }
    steps.emplace_back(std::string(l.name) + ".certificateTwice",
                       LanguageSettings(l) + " && $V cm -q -l L -f " + l.name + ".ct.yaf -p 'Admin;a;" + kPassword +
                           ";N' -c 'rsa.pem;n' -c 'rsa.pem;n'");
    steps.emplace_back(std::string(l.name) + ".keyFilePrompt",
                       LanguageSettings(l) + " && $V cm -l L -f " + l.name + ".kp.yaf -c 'legacy.p12;a'");
    // A home that cannot be written serves commands that change nothing
    // in the certificate stores.
    steps.emplace_back(std::string(l.name) + ".readOnlyHome",
                       LanguageSettings(l) + " && mkdir -p rohome && HOME=" + Quote(root_ / "w/rohome") +
                           " $V sh -2 -f x >/dev/null && mount --bind rohome rohome && mount -o remount,bind,ro rohome"
                           " && HOME=" + Quote(root_ / "w/rohome") + " $V sh -2 -f x && HOME=" +
                           Quote(root_ / "w/rohome") + " $V sp; rc=$?; umount rohome; exit $rc");
    // Row 16: output to a reader that went away, SIGPIPE ignored as a
    // caller may leave it, so that the writes fail with EPIPE.
    steps.emplace_back(std::string(l.name) + ".closedPipe",
                       LanguageSettings(l) + " && trap '' PIPE && $V @many.rsp | head -c1");
  }
  Run(steps);
  ASSERT_EQ(Status("prepare"), 0) << Err("prepare");

  for (const Language& l : kLanguages) {
    EXPECT_FALSE(Out(std::string(l.name) + ".longLog").empty());
  }
  for (const Language& l : kLanguages) {
    for (const Row& row : Rows(l)) {
      const std::string step = std::string(l.name) + "." + row.step;
      SCOPED_TRACE("row " + std::string(row.row) + ": " + step);
      EXPECT_EQ(Status(step), row.status);
      const std::string err = Err(step);
      ASSERT_FALSE(err.empty());
      // One line, naming its subject first and ending with the code.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
      const std::string lead = "vyrcmd: " + row.subject + ": ";
      EXPECT_EQ(err.rfind(lead, 0), 0u) << err << "wanted: " << lead;
      const std::string tail = " " + Hex(row.code) + "\n";
      EXPECT_TRUE(err.size() > tail.size() && err.compare(err.size() - tail.size(), tail.size(), tail) == 0)
          << err << "wanted code " << Hex(row.code);
      // No password shows, on either output.
      for (const std::string& secret : {std::string(kPassword), std::string(kLocalePasswordTail),
                                        std::string(kKeyFilePassword), std::string(kWeakPassword)}) {
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
        EXPECT_EQ(Out(step).find(secret), std::string::npos) << Out(step);
      }
    }
    const std::string name = l.name;
    // The loop's own text (its last full stop goes before the code).
    std::string loop = Format(l, 0x120028, {});
    loop = loop.substr(0, loop.size() - 1) + " (0x80610028)\n";
    EXPECT_EQ(Err(name + ".loopSh"), "vyrcmd: loop: " + loop);
    EXPECT_EQ(Err(name + ".loopIp"), "vyrcmd: loop.xml: " + loop);
    // Row 9: the refusal comes before the keys are generated, and so does
    // that of options that make no access.
    const std::string generating = Format(l, 0x601B6, {});
    for (const char* step : {".folderDenied", ".noAccessOption"}) {
      EXPECT_EQ(Out(name + step).find(generating), std::string::npos) << step << Out(name + step);
    }
    // The rules count different characters of each kind, and say so.
    const std::string different = l.locale == nullptr ? "2 different upper-case letters" : "2 verschiedene Großbuchstaben";
    EXPECT_NE(Err(name + ".weakSecond").find(different), std::string::npos) << Err(name + ".weakSecond");
    // A certificate given twice: a warning naming both files; the command
    // goes on.
    EXPECT_EQ(Status(name + ".certificateTwice"), 0) << Err(name + ".certificateTwice");
    EXPECT_EQ(Err(name + ".certificateTwice"), Format(l, 0x603FF, {"rsa.pem", name + ".ct.yaf"}) + "\n");
    // The key file's password prompt names the file.
    EXPECT_NE(Out(name + ".keyFilePrompt").find(Format(l, 0x601BF, {"legacy.p12"})), std::string::npos)
        << Out(name + ".keyFilePrompt");
    // Row 12: nothing refused is announced as added.
    std::string adding = Format(l, 0x60268, {""});
    EXPECT_EQ(Out(name + ".ecCertificate").find(adding), std::string::npos) << Out(name + ".ecCertificate");
    // Row 17: the line says how to give the password instead.
    EXPECT_NE(Err(name + ".pipedPassword").find("-q"), std::string::npos);
    // Row 18: what to do, with the variable that chose the locale.
    EXPECT_NE(Err(name + ".cLocale").find("LC_ALL=C.UTF-8"), std::string::npos);
    EXPECT_EQ(Err(name + ".notUtf8").find("=C.UTF-8"), std::string::npos) << Err(name + ".notUtf8");
    // Nothing removed is not told as a change.
    EXPECT_EQ(Out(name + ".itemNotListed").find(Format(l, 0x6021B, {})), std::string::npos)
        << Out(name + ".itemNotListed");
    EXPECT_EQ(Status(name + ".readOnlyHome"), 0) << Err(name + ".readOnlyHome");
    EXPECT_EQ(Err(name + ".readOnlyHome"), "");
    // Row 25: the rule no password meets is named.
    EXPECT_NE(Err(name + ".qualityInForce").find(Format(l, 0x603F5, {"200", "100"})), std::string::npos)
        << Err(name + ".qualityInForce");
    // Row 16: the line the command gives for a full disk.
    const std::string pipe = Err(name + ".closedPipe");
    EXPECT_EQ(pipe.rfind("vyrcmd: " + Format(l, 0x60310, {}) + ": ", 0), 0u) << pipe;
    EXPECT_EQ(pipe.find('\n'), pipe.size() - 1) << pipe;
    EXPECT_NE(pipe.find(Hex(0x80610020)), std::string::npos) << pipe;
  }
  // Row 19: the command log holds the failure line once, as the console
  // shows it.
  for (const Language& l : kLanguages) {
    const std::string log = Log(std::string(l.name) + ".c19.log");
    const std::string shown = Err(std::string(l.name) + ".modernKeyFile");
    ASSERT_FALSE(shown.empty());
    const std::string line = shown.substr(0, shown.size() - 1);
    for (const std::string& once : {line, std::string("MAC uses SHA-256")}) {
      const size_t first = log.find(once);
      EXPECT_NE(first, std::string::npos) << once << "\n" << log;
      EXPECT_EQ(log.find(once, first + 1), std::string::npos) << once << "\n" << log;
    }
  }
}

// cm refuses what it can tell from its options and the files they name
// before it announces the key generation: nothing is announced, no file is
// made and the machine's folder stays as it was. Each refusal keeps its
// line, naming what failed.
TEST_F(FailureLines, CmRefusesBeforeItAnnouncesTheKeys) {
  const std::string admin = std::string(" -p 'Admin;a;") + kPassword + ";N'";
  // Accesses refused by the policies, for one command, and the policy file
  // put back after it.
  const std::string keep = "cp /etc/korvo/vyr_pro-policies.xml kept.xml";
  const std::string noCertificates = keep + " && $V mp -q -t -a '103;y' -a '104;y' -a '105;y' >/dev/null";
  const std::string putBack = "cp kept.xml /etc/korvo/vyr_pro-policies.xml";
  const struct {
    const char* step;
    std::string options;  // after cm -q -l L -f <step>.yaf
    std::string subject;  // the line's subject (empty: not checked)
    uint32_t code;        // the code the line ends with, or 0
    uint32_t bare;        // else the resource of the code's text, the whole line
    std::string before;   // run first, its effect undone after
    std::string after;
  } cases[] = {
      {"missing", "-c 'nofile.pem;a'", "nofile.pem", 0x80070002, 0, "", ""},
      {"folder", "-c 'adir;a'", "adir", 0x80610002, 0, "", ""},
      {"authority", "-c 'ca.pem;a'", "ca.pem", 0x8000FFFF, 0, "", ""},
      {"ecKey", "-c 'ec.pem;a'", "ec.pem", 0x807A0044, 0, "", ""},
      {"notCertificate", "-c 'x;a'", "x", 0x807A0074, 0, "", ""},
      {"keyFileQuiet", "-c 'legacy.p12;a'", "legacy.p12", 0x807A0022, 0, "", ""},
      {"keyFileWrong", "-c 'legacy.p12;a;1;not-the-password'", "legacy.p12", 0x807A0056, 0, "", ""},
      // A good certificate first: every file is read before the keys.
      {"secondFile", "-c 'rsa.pem;a' -c 'ec.pem;n'", "ec.pem", 0x807A0044, 0, "", ""},
      {"noEntry", admin + " -d 'srv;\\;\\;;a'", "", 0, 0x10137, "", ""},
      {"certificatesRefused", "-c 'rsa.pem;a'", "", 0, 0x10114, noCertificates, putBack},
      {"directoryRefused", admin + " -d 'srv;jo;n'", "", 0, 0x10114, noCertificates, putBack},
      {"passwordsRefused", admin, "", 0, 0x10113, keep + " && $V mp -q -t -a '102;y' >/dev/null", putBack},
      {"markP", "-p 'A;a;" + std::string(kPassword) + ";X'", "", 0x807A0024, 0, "", ""},
      {"weakQuiet", "-p 'A;a;" + std::string(kWeakPassword) + ";N'", "", 0x807A005A, 0, "", ""},
  };
  // The working folder (this step's own output aside) and the machine's
  // folder, with sizes and times.
  auto listing = [](const std::string& step) {
    return "{ ls -A | grep -vF " + Quote(step + ".") + "; ls -lA --full-time /etc/korvo; }";
  };
  std::vector<std::pair<std::string, std::string>> steps = {{"prepare", Prepare() + " && " + LanguageSettings(kLanguages[0]) + " && $V mp -q -a '143;45'"}};
  for (const Language& l : kLanguages) {
    for (const auto& c : cases) {
      const std::string step = std::string(l.name) + "." + c.step;
      std::string command = LanguageSettings(l) + (c.before.empty() ? "" : " && " + c.before) + " && b=$(" +
                            listing(step) + "); ( $V cm -q -l L -f " + step + ".yaf " + c.options + " ); rc=$?; [ \"$b\" = \"$(" +
                            listing(step) + ")\" ] && touch " + step + ".same; ";
      command += (c.after.empty() ? "" : c.after + "; ") + "exit $rc";
      steps.emplace_back(step, command);
    }
  }
  Run(steps);
  ASSERT_EQ(Status("prepare"), 0) << Err("prepare");
  for (const Language& l : kLanguages) {
    const std::string generating = Format(l, 0x601B6, {});
    for (const auto& c : cases) {
      const std::string step = std::string(l.name) + "." + c.step;
      SCOPED_TRACE(step);
      EXPECT_EQ(Status(step), 255);
      const std::string err = Err(step);
      EXPECT_EQ(Out(step).find(generating), std::string::npos) << Out(step);
      EXPECT_EQ(err.find(generating), std::string::npos) << err;
      EXPECT_EQ(access((root_ / ("w/" + step + ".same")).c_str(), F_OK), 0) << "files changed";
      EXPECT_NE(access((root_ / ("w/" + step + ".yaf")).c_str(), F_OK), 0);
      // The refusal's own line, last on standard error.
      if (c.code == 0) {
        EXPECT_EQ(err, Format(l, c.bare, {}) + "\n");
        continue;
      }
      const std::string tail = " " + Hex(c.code) + "\n";
      EXPECT_TRUE(err.size() > tail.size() && err.compare(err.size() - tail.size(), tail.size(), tail) == 0) << err;
      if (!c.subject.empty()) {
        EXPECT_EQ(err.rfind("vyrcmd: " + c.subject + ": ", 0), 0u) << err;
      }
    }
  }
}

// A response file that cannot run gives one line naming the file and the
// line, and why: UTF-16 (with its remedy), a NUL byte, an open quote, a byte
// that is not UTF-8. Lone CR and CR LF end lines as LF does.
TEST_F(FailureLines, ResponseFileLinesNameTheFileAndTheLine) {
  auto utf16 = [](const std::string& text, bool big, const std::string& mark) {
    std::string out = mark;
    for (char c : text) {
      out += big ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
  };
  const std::string line = "sh -2 -f x\n";
  const struct {
    const char* name;
    std::string content;
    uint32_t id;      // 0: the file runs
    uint32_t lineNo;  // the line named, or the number of commands run
    uint32_t code;
  } cases[] = {
      {"u16le", utf16(line, false, "\xFF\xFE"), 0x603F9, 1, 0x8007000D},
      {"u16be", utf16(line, true, "\xFE\xFF"), 0x603F9, 1, 0x8007000D},
      {"u16bare", utf16(line, false, ""), 0x603F9, 1, 0x8007000D},
      {"u16bareBe", utf16(line, true, ""), 0x603F9, 1, 0x8007000D},
      {"nul", line + std::string("sh -2\0 -f x\n", 12) + line, 0x60284, 2, 0x8007000D},
      {"crNul", std::string("sh -2 -f x\rsh -3 -f x\rsh -2\0\r", 29), 0x60284, 3, 0x8007000D},
      {"quote", line + "\n# \"\nsh -2 -f \"x\n", 0x60287, 4, 0x8007000D},
      {"latin1", line + "sh -2 -f caf\xE9\n", 0x603FA, 2, 0x80610054},
      {"cr", "sh -2 -f x\rsh -3 -f x\r", 0, 2, 0},
      {"crlf", "sh -2 -f x\r\nsh -3 -f x\nsh -2 -f x", 0, 3, 0},
  };
  std::vector<std::pair<std::string, std::string>> steps = {{"prepare", "echo x >x"}};
  for (const auto& c : cases) {
    vyrtest::WriteFile(root_ / ("w/" + std::string(c.name) + ".rsp"), c.content);
    for (const Language& l : kLanguages) {
      steps.emplace_back(std::string(l.name) + "." + c.name,
                         LanguageSettings(l) + " && $V @" + c.name + ".rsp");
    }
  }
  Run(steps);
  ASSERT_EQ(Status("prepare"), 0) << Err("prepare");
  for (const Language& l : kLanguages) {
    for (const auto& c : cases) {
      const std::string step = std::string(l.name) + "." + c.name;
      SCOPED_TRACE(step);
      const std::string file = std::string(c.name) + ".rsp";
      if (c.id == 0) {
        EXPECT_EQ(Status(step), 0) << Err(step);
        EXPECT_EQ(Err(step), "");
        // Each line run is echoed first.
        size_t runs = 0;
        for (size_t at = Out(step).find("sh -"); at != std::string::npos; at = Out(step).find("sh -", at + 1)) {
          ++runs;
        }
        EXPECT_EQ(runs, c.lineNo) << Out(step);
        continue;
      }
      std::string told = Format(l, c.id, c.id == 0x603FA ? std::vector<std::string>{file, std::to_string(c.lineNo), "UTF-8"}
                                                          : std::vector<std::string>{file, std::to_string(c.lineNo)});
      told.pop_back();  // its full stop
      EXPECT_EQ(Status(step), 255);
      EXPECT_EQ(Err(step), "vyrcmd: " + told + " " + Hex(c.code) + "\n");
      EXPECT_EQ(Out(step), "");
    }
  }
}

// A change (mp) and an import (ip) ask one table of what each policy takes:
// for every row of it, for a number policy without one and for every yes/no
// policy, each value at or beyond a bound is stored by both or refused by
// both, and a refused import leaves the machine file as it was. A yes/no
// value either stores is the one the other stores.
TEST_F(FailureLines, ChangeAndImportTakeTheSameValues) {
  constexpr uint32_t kUnboundedNumber = 33;  // P143, bounded only by what a change reads
  std::vector<uint32_t> indices = {kUnboundedNumber};
  uint32_t count = 0;
  const WQPolicyValueCheck* checks = WQPOL_GetValueChecks(&count);
  ASSERT_GT(count, 0u);
  for (uint32_t i = 0; i < count; ++i) {
    indices.push_back(checks[i].index);
  }
  size_t bools = 0;
  for (const WQPolicyDefinition* def = WQPOL_ProductDefinitions(); def->id != nullptr; ++def) {
    if (def->type == eWQPolicyType_Bool) {
      indices.push_back(def->index);
      ++bools;
    }
  }
  struct Case {
    std::string change;  // the -a value
    std::string element;
    bool refused;        // beyond a bound
    std::string id;      // a yes/no policy's id, and the text both store
    std::string stored;
  };
  std::vector<Case> cases;
  const std::string good256 = std::string(64, 'a');
  for (uint32_t index : indices) {
    const WQPolicyDefinition* def = WQPOL_ProductDefinitions();
    while (def->id != nullptr && def->index != index) {
      ++def;
    }
    ASSERT_NE(def->id, nullptr) << index;
    if ((WQPOL_ProductValueRows()[index].flags & kWQPolicyFixed) != 0) {
      continue;  // neither command stores it
    }
    const std::string number = std::to_string(def->number);
    char id[128];
    snprintf(id, sizeof id, "%ls", def->id);
    auto policy = [&](const std::string& value) {
      return std::string("<export><policies><policy id=\"") + id + "\">" + value + "</policy></policies></export>\n";
    };
    if (def->type == eWQPolicyType_Bool) {
      // A change takes y and n, an import True and False in any case (what
      // a change writes); neither takes what the reader would read as false
      // without saying so.
      const struct {
        const char* change;
        const char* element;
        const char* stored;  // empty: refused
      } values[] = {{"y", "True", "True"}, {"n", "false", "False"}, {"o", "TRUE", "True"},
                    {"maybe", "maybe", ""},  {"1", "1", ""},         {"0", "0", ""}};
      for (const auto& v : values) {
        cases.push_back({number + ";" + v.change, policy(std::string("<bool>") + v.element + "</bool>"),
                         *v.stored == '\0', id, v.stored});
      }
    } else if (def->type == eWQPolicyType_Int) {
      int32_t lowest = 0;
      int32_t highest = 0;
      WQPOL_GetIntRange(index, &lowest, &highest);
      for (int64_t v : {int64_t{lowest} - 1, int64_t{lowest}, int64_t{highest}, int64_t{highest} + 1}) {
        cases.push_back({number + ";" + std::to_string(v), policy("<int>" + std::to_string(v) + "</int>"),
                         v < lowest || v > highest, "", ""});
      }
    } else {
      ASSERT_EQ(def->type, static_cast<uint32_t>(eWQPolicyType_List)) << index;
      ASSERT_NE(WQPOL_ItemCheckOf(index), 0u) << index;
      const std::pair<std::string, bool> items[] = {{"sha256=" + good256, false},
                                                    {"sha512=" + good256 + good256, false},
                                                    {"sha256=abcd", true},
                                                    {"sha512=" + good256, true},
                                                    {"sha1=" + std::string(40, 'b'), true},
                                                    {"admin=1", true}};
      for (const auto& [value, refused] : items) {
        cases.push_back({number + ";a.yaf;" + value,
                         policy("<list><name>a.yaf</name><val>" + value + "</val></list>"), refused, "", ""});
      }
    }
  }
  const std::string machine = "/etc/korvo/vyr_pro-policies.xml";
  std::vector<std::pair<std::string, std::string>> steps = {
      {"start", LanguageSettings(kLanguages[0]) + " && $V mp -q -a '143;45'"}};
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::string n = std::to_string(k);
    vyrtest::WriteFile(root_ / ("w/in" + n + ".xml"), cases[k].element);
    steps.emplace_back("mp" + n, LanguageSettings(kLanguages[0]) + " && $V mp -q -t -a " + Quote(cases[k].change) +
                                     "; rc=$?; cp " + machine + " before" + n + ".xml; exit $rc");
    steps.emplace_back("ip" + n, LanguageSettings(kLanguages[0]) + " && $V ip -q -f in" + n + ".xml; rc=$?; cp " +
                                     machine + " after" + n + ".xml; exit $rc");
  }
  Run(steps);
  ASSERT_EQ(Status("start"), 0) << Err("start");
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::string n = std::to_string(k);
    SCOPED_TRACE(cases[k].change);
    EXPECT_EQ(Status("mp" + n), cases[k].refused ? 255 : 0) << Err("mp" + n);
    EXPECT_EQ(Status("ip" + n), Status("mp" + n)) << Err("ip" + n);
    if (cases[k].refused) {
      EXPECT_EQ(vyrtest::ReadFile(root_ / ("w/after" + n + ".xml")), vyrtest::ReadFile(root_ / ("w/before" + n + ".xml")));
    }
    if (!cases[k].stored.empty()) {
      for (const std::string file : {"before", "after"}) {
        EXPECT_EQ(BoolIn(vyrtest::ReadFile(root_ / ("w/" + file + n + ".xml")), cases[k].id), cases[k].stored) << file;
      }
    }
  }
  EXPECT_GT(bools, 0u);
}

}  // namespace

}  // namespace failure_lines_e2e_test
