// showinfo end to end: the built program in the sandbox, whose /etc/korvo
// holds the sample's record-protection key, on the committed sample
// container (tests/data/sample.vyr with its access file sample.yaf beside
// it). What it lists is checked against peers: olefile sees the container's
// control set, python3's MD5 gives the password access's id, the
// independent access-file reader the access file's id, label and inner
// access, OpenSSL the certificate's name. Accesses marked to be left out
// (the generator's "hidden" variant) are not listed. Then the failures: no
// container named in quiet mode, a missing file, a compound file that gsf
// made, a text file, and damaged copies of the sample (flipped bytes, cut
// files): exit status 255 with one error line, never a crash.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "access/wqaccalg.h"
#include "container/wqencfile.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "msgcatalog.h"
#include "testenv.h"
#include "tooltest.h"

namespace cmd_showinfo_e2e_test {

namespace {

using tooltest::ErrorLine;
using tooltest::F;
using tooltest::Narrow;
using tooltest::Result;
using tooltest::T;
using tooltest::Wide;
using vyrtest::Quote;

// 16 bytes in hex (as stored) to the GUID text.
std::string GuidText(const std::string& hex) {
  auto at = [&](int i) { return hex.substr(2 * i, 2); };
  std::string g = "{" + at(3) + at(2) + at(1) + at(0) + "-" + at(5) + at(4) + "-" + at(7) + at(6) + "-" + at(8) +
                  at(9) + "-";
  for (int i = 10; i < 16; ++i) {
    g += at(i);
  }
  for (char& c : g) {
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return g + "}";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text)) {
    if (l == line) {
      return true;
    }
  }
  return false;
}

constexpr const char* kPython = "/usr/bin/python3";

class ShowInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new vyrtest::TempDir();
    const std::string share = *root_ / "share", etc = *root_ / "etc", home = *root_ / "home",
                      data = *root_ / "tests/data";
    for (const std::string& d : {share, share + "/vyr_pro", etc, home, *root_ / "tests", data, *root_ / "bad", *root_ / "logs"}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }
    const std::string catalogue = vyrtest::BuiltEnglishCatalogue();
    vyrtest::WriteFile(share + "/vyr_pro/wqml0409.mdb", vyrtest::ReadFile(catalogue));
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(catalogue).c_str(), g_WQSystemErrorTexts, nullptr), S_OK);
    const std::string source = vyrtest::DataDir();
    key_ = vyrtest::Trim(vyrtest::ReadFile(source + "/sample/record-protection.key"));
    vyrtest::WriteFile(etc + "/record-protection.key", key_ + "\n");
    sample_ = vyrtest::ReadFile(source + "/sample.vyr");
    ASSERT_GT(sample_.size(), 4096u);
    vyrtest::WriteFile(data + "/sample.vyr", sample_);
    vyrtest::WriteFile(data + "/sample.yaf", vyrtest::ReadFile(source + "/sample.yaf"));
    certificate_ = source + "/sample/recovery.pem";

    std::vector<tooltest::Run> runs = {
        {"plain", {"si", "-z", "tests/data/sample.vyr"}},
        {"detail", {"si", "-d", "-z", "tests/data/sample.vyr"}},
        {"technical", {"si", "-t", "-z", "tests/data/sample.vyr"}},
        {"recurse", {"si", "-r", "-z", "tests/data/sample.vyr"}},
        {"detail recurse", {"showinfo", "-detail", "-recurse", "-vyr:tests/data/sample.vyr"}},
        {"expand", {"si", "-e", "-d", "-r", "-z", "tests/data/sample.vyr"}},
        {"asked", {"si"}, "tests/data/sample.vyr\n"},
        {"log", {"si", "-r", "-z", "tests/data/sample.vyr", "-g", "logs/si.log"}},
        {"fresh", {"si", "-r", "-z", "fresh/sample.vyr"}},
        {"hidden", {"si", "-d", "-r", "-z", "hidden/sample.vyr"}},
        {"fresh detail", {"si", "-d", "-r", "-z", "fresh/sample.vyr"}},
        {"quiet without container", {"si", "-q", "-d"}},
        {"missing", {"si", "-z", "tests/data/none.vyr"}},
        {"compound file", {"si", "-z", "bad/other.ole"}},
        {"text file", {"si", "-z", "bad/text.vyr"}},
        {"looping chain", {"si", "-z", "bad/loop.vyr"}},
        {"labels", {"si", "-z", "labels/sample.vyr", "-g", "logs/labels.log"}},
        {"labels in C", {"si", "-z", "labels/sample.vyr"}, "", "LANG=C LC_ALL=C"},
    };
    // Damaged copies: a flipped byte in the compound file's header, its
    // directory, the control image's head and body, and at every 1000th
    // byte; cut at the end, in the middle and inside the header.
    // A container whose control set's mini chain runs in a circle (found by
    // fuzzing: si once spun on it for ever).
    vyrtest::WriteFile(*root_ / "bad/loop.vyr",
                       vyrtest::ReadFile(vyrtest::SourceDir() + "/fuzz/corpus/container_open/looping_mini_chain"));
    vyrtest::WriteFile(*root_ / "bad/text.vyr", "not a container at all\n");
    const size_t control = sample_.find(std::string(reinterpret_cast<const char*>(WQYFS_CTL_MAGIC), 16));
    ASSERT_NE(control, std::string::npos);
    std::vector<size_t> flips = {0, 30, 0x50, control, control + 16, control + WQYFS_CTL_HEAD_SIZE,
                                 control + WQYFS_CTL_HEAD_SIZE + 40};
    for (size_t at = 1; at < sample_.size(); at += 1000) {
      flips.push_back(at);
    }
    for (size_t at : flips) {
      std::string copy = sample_;
      copy[at] = static_cast<char>(copy[at] ^ 0x5A);
      const std::string name = "bad/flip" + std::to_string(at) + ".vyr";
      vyrtest::WriteFile(*root_ / name, copy);
      runs.push_back({"flip " + std::to_string(at), {"si", "-d", "-r", "-z", name}});
      flips_.push_back(at);
    }
    for (size_t length : {sample_.size() - 1, sample_.size() / 2, size_t{300}}) {
      const std::string name = "bad/cut" + std::to_string(length) + ".vyr";
      vyrtest::WriteFile(*root_ / name, sample_.substr(0, length));
      runs.push_back({"cut " + std::to_string(length), {"si", "-d", "-z", name}});
      cuts_.push_back(length);
    }

    std::string script = "set -u\ncd " + Quote(root_->path()) + "\n";
    script += "echo 'a stream of another program' >bad/payload && gsf createole bad/other.ole bad/payload\n";
    // A new sample from the generator, as tests/sample/make_sample.sh makes it.
    script += "mkdir fresh && " + Quote(vyrtest::BinaryDir() + "/tests/sample/make_sample_container") +
              " fresh " + Quote(source + "/sample") + " >fresh.out 2>&1; echo $? >fresh.rc\n";
    // The same with one more access in the container and in its access
    // file, each marked to be left out of listings.
    script += "mkdir hidden && " + Quote(vyrtest::BinaryDir() + "/tests/sample/make_sample_container") +
              " hidden " + Quote(source + "/sample") + " hidden >hidden.out 2>&1; echo $? >hidden.rc\n";
    // The same with accesses whose labels would lay lines out of their own.
    script += "mkdir labels && " + Quote(vyrtest::BinaryDir() + "/tests/sample/make_sample_container") +
              " labels " + Quote(source + "/sample") + " labels >labels.out 2>&1; echo $? >labels.rc\n";
    script += tooltest::RunLines(*root_, runs, "TZ=UTC LANG=C.UTF-8 LC_ALL=C.UTF-8");
    tooltest::RunScript(*root_, etc, share, home, script, runs, &results_);
  }
  static void TearDownTestSuite() {
    WQRES_CloseCatalog();
    delete root_;
    results_.clear();
    flips_.clear();
    cuts_.clear();
  }

  static const Result& Get(const std::string& name) { return tooltest::Find(results_, name); }
  // The independent access-file reader's view of the sample's access file.
  static std::map<std::string, std::string> AccessFile() {
    const vyrtest::ProcessResult r =
        vyrtest::RunProcess({kPython, vyrtest::SourceDir() + "/access/tests/yaf_reader.py", "decode",
                             *root_ / "tests/data/sample.yaf", key_});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> fields;
    for (const std::string& line : Lines(r.out)) {
      std::istringstream words(line);
      std::string a, b, c, d, e;
      words >> a >> b >> c >> d;
      if (a == "inner") {
        fields["inner " + b] = d;
      } else if (a == "wrapping" && (words >> e)) {
        fields["wrapping " + c] = e;
      }
    }
    return fields;
  }
  static std::string Utf16Text(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 3 < hex.size(); i += 4) {
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
  }
  static std::string Md5Id(const std::string& label) {
    const vyrtest::ProcessResult r = vyrtest::RunProcess(
        {kPython, "-c", "import hashlib,sys; print(hashlib.md5(sys.argv[1].encode('utf-16-le')).hexdigest())",
         label});
    EXPECT_EQ(r.status, 0);
    return GuidText(r.out.substr(0, 32));
  }
  static std::string CommonName() {
    const vyrtest::ProcessResult r = vyrtest::RunProcess(
        {"openssl", "x509", "-in", certificate_, "-noout", "-subject", "-nameopt", "sep_multiline,utf8"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& line : Lines(r.out)) {
      const size_t cn = line.find("CN=");
      if (cn != std::string::npos) {
        return line.substr(cn + 3);
      }
    }
    return "";
  }
  static std::string AccessLine(int width, const std::string& label, uint32_t kind) {
    return "    " + label + std::string(width - label.size(), ' ') + " (" + T(kind) + ") ";
  }

  static vyrtest::TempDir* root_;
  static std::string key_, sample_, certificate_;
  static std::vector<size_t> flips_, cuts_;
  static std::map<std::string, Result> results_;
};

vyrtest::TempDir* ShowInfo::root_ = nullptr;
std::string ShowInfo::key_, ShowInfo::sample_, ShowInfo::certificate_;
std::vector<size_t> ShowInfo::flips_, ShowInfo::cuts_;
std::map<std::string, Result> ShowInfo::results_;

TEST_F(ShowInfo, TheSampleIsAContainerForOlefile) {
  const vyrtest::ProcessResult r = vyrtest::RunProcess(
      {kPython, vyrtest::SourceDir() + "/container/tests/peers/yfs_list.py", *root_ / "tests/data/sample.vyr"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("set 000000FF-8804-4CA8-8868-7E3B9A0C41D5"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("property _ctlfile 65"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("~vyrCFSTG_PGI_SEAL_STREAM"), std::string::npos) << r.out;
}

TEST_F(ShowInfo, ListingChangesNothing) {
  // Every run above opened these two files; none wrote them.
  EXPECT_TRUE(vyrtest::ReadFile(*root_ / "tests/data/sample.vyr") == sample_);
  EXPECT_TRUE(vyrtest::ReadFile(*root_ / "tests/data/sample.yaf") ==
              vyrtest::ReadFile(vyrtest::DataDir() + "/sample.yaf"));
  // Nor did any leave a file beside them.
  EXPECT_EQ(vyrtest::RunProcess({"/bin/sh", "-c", "ls -A " + Quote(*root_ / "tests/data")}).out,
            "sample.vyr\nsample.yaf\n");
}

TEST_F(ShowInfo, ListsTheAccessesWithPaddedLabels) {
  const Result& plain = Get("plain");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  const std::map<std::string, std::string> yaf = AccessFile();
  const std::string fileLabel = Utf16Text(yaf.at("inner 35"));
  const std::string holder = CommonName();
  ASSERT_EQ(fileLabel, "Sample desk");
  ASSERT_FALSE(holder.empty());
  const int width = static_cast<int>(std::max(holder.size(), fileLabel.size()));
  const std::vector<std::string> lines = Lines(plain.out);
  ASSERT_EQ(lines.size(), 6u) << plain.out;
  // The first line names the container and its control data kind.
  EXPECT_EQ(lines[0], "[tests/data/sample.vyr] (control data kind 2)");
  EXPECT_EQ(lines[0], F(0x603D4, L"tests/data/sample.vyr", 2u));
  EXPECT_EQ(lines[1].rfind("  " + F(0x60254, L""), 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("  " + F(0x60255, L""), 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], AccessLine(width, "owner", 0x601E0));
  EXPECT_EQ(lines[4], AccessLine(width, holder, 0x601E1));
  EXPECT_EQ(lines[5], AccessLine(width, fileLabel, 0x6023D));
  // The prompt takes the same name.
  const Result& asked = Get("asked");
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, T(0x110005) + " " + plain.out);
}

TEST_F(ShowInfo, DetailsMatchThePeers) {
  const Result& detail = Get("detail");
  ASSERT_EQ(detail.status, 0) << detail.err;
  const std::map<std::string, std::string> yaf = AccessFile();
  // The password access's id is the MD5 of its label; the access file's
  // access carries the file's own id.
  EXPECT_TRUE(HasLine(detail.out, "      " + T(0x60223) + ": " + Md5Id("owner"))) << detail.out;
  EXPECT_TRUE(HasLine(detail.out, "      " + T(0x60223) + ": " + GuidText(yaf.at("inner 32805")))) << detail.out;
  EXPECT_TRUE(HasLine(detail.out, "      " + T(0x6023E) + " sample.yaf")) << detail.out;
  // The generator linked the password access to an item.
  EXPECT_TRUE(HasLine(detail.out, "      " + F(0x60324, L"Sample project"))) << detail.out;
  EXPECT_TRUE(HasLine(detail.out, "      " + T(0x60225))) << detail.out;
  EXPECT_TRUE(HasLine(detail.out, "  " + F(0x60257, 2u))) << detail.out;
  EXPECT_TRUE(HasLine(detail.out, "  " + F(0x60258, L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}"))) << detail.out;
  // Without -t no identifiers of the control data.
  EXPECT_EQ(detail.out.find(T(0x60259)), std::string::npos);
  EXPECT_EQ(Get("plain").out.find(T(0x60223)), std::string::npos);

  const Result& technical = Get("technical");
  ASSERT_EQ(technical.status, 0) << technical.err;
  // -t shows the details as well, then the control id and watermark flag.
  EXPECT_EQ(technical.out.find(T(0x60223)) != std::string::npos, true);
  bool controlId = false;
  for (const std::string& line : Lines(technical.out)) {
    const std::string head = "  " + T(0x60259);
    if (line.rfind(head, 0) == 0) {
      controlId = line.size() == head.size() + 38 && line[head.size()] == '{' && line.back() == '}';
    }
  }
  EXPECT_TRUE(controlId) << technical.out;
  EXPECT_TRUE(HasLine(technical.out, "  " + T(0x6025F))) << technical.out;
}

TEST_F(ShowInfo, RecursionShowsTheAccessFile) {
  const std::map<std::string, std::string> yaf = AccessFile();
  const std::string inner = Utf16Text(yaf.at("wrapping 32881"));
  ASSERT_EQ(inner, "desk");
  const Result& recurse = Get("recurse");
  ASSERT_EQ(recurse.status, 0) << recurse.err;
  EXPECT_EQ(recurse.out.substr(Get("plain").out.size()),
            "\n  " + F(0x60243, L"sample.yaf") + "\n" + AccessLine(4, inner, 0x601E0) + "\n");
  const Result& both = Get("detail recurse");
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out.rfind(Get("detail").out, 0), 0u);
  EXPECT_TRUE(HasLine(both.out, "      " + T(0x60223) + ": " + GuidText(yaf.at("wrapping 32882")))) << both.out;
  // The first derivation of the inner password access: algorithm, salt
  // and count as the reader finds them.
  const uint32_t algorithm = static_cast<uint32_t>(std::stoul(yaf.at("wrapping 32885"), nullptr, 16));
  const std::string derivation = "      " + T(0x6021C) + " " + T(0xB0000 | WQALG_AlgorithmNameMessage(algorithm)) +
                                 ", " + T(0x60221) + ": " + std::to_string(yaf.at("wrapping 32886").size() / 2) +
                                 ", " + T(0x60222) + ": " +
                                 std::to_string(std::stoul(yaf.at("wrapping 32887"), nullptr, 16));
  EXPECT_TRUE(HasLine(both.out, derivation)) << derivation << "\n" << both.out;
}

TEST_F(ShowInfo, TheGeneratorMakesTheSameSampleAgain) {
  ASSERT_EQ(vyrtest::Trim(vyrtest::ReadFile(*root_ / "fresh.rc")), "0") << vyrtest::ReadFile(*root_ / "fresh.out");
  const Result& fresh = Get("fresh");
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  // New ids and times, the same accesses and access file.
  std::vector<std::string> made = Lines(fresh.out), committed = Lines(Get("recurse").out);
  ASSERT_EQ(made.size(), committed.size()) << fresh.out;
  EXPECT_EQ(made[0], "[fresh/sample.vyr] (control data kind 2)");
  for (size_t i = 3; i < made.size(); ++i) {
    EXPECT_EQ(made[i], committed[i]);
  }
}

TEST_F(ShowInfo, AccessesMarkedToBeLeftOutAreNotListed) {
  ASSERT_EQ(vyrtest::Trim(vyrtest::ReadFile(*root_ / "hidden.rc")), "0") << vyrtest::ReadFile(*root_ / "hidden.out");
  // The peer reader finds the marked access in the access file.
  const vyrtest::ProcessResult yaf = vyrtest::RunProcess(
      {kPython, vyrtest::SourceDir() + "/access/tests/yaf_reader.py", "decode", *root_ / "hidden/sample.yaf", key_});
  ASSERT_EQ(yaf.status, 0) << yaf.err;
  EXPECT_NE(yaf.out.find(" 32881 4 680069006400640065006e00\n"), std::string::npos) << yaf.out;
  // Yet the listing, details and the access file's accesses included, is
  // line for line the one of the generator's container without them.
  const Result& hidden = Get("hidden");
  const Result& fresh = Get("fresh detail");
  ASSERT_EQ(hidden.status, 0) << hidden.err;
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  // Creation times and ids are the file's own: only their labels compare.
  const std::vector<std::string> ownValues = {F(0x60255, L""), T(0x60223) + ": "};
  auto comparable = [&](const std::string& line) {
    const size_t text = line.find_first_not_of(' ');
    for (const std::string& label : ownValues) {
      if (text != std::string::npos && line.compare(text, label.size(), label) == 0) {
        return line.substr(0, text + label.size());
      }
    }
    return line;
  };
  const std::vector<std::string> withHidden = Lines(hidden.out), without = Lines(fresh.out);
  ASSERT_EQ(withHidden.size(), without.size()) << hidden.out;
  for (size_t i = 1; i < withHidden.size(); ++i) {
    EXPECT_EQ(withHidden[i].find("hidden"), std::string::npos) << withHidden[i];
    EXPECT_EQ(comparable(withHidden[i]), comparable(without[i])) << "line " << i;
  }
}

// A label's line break, tab and invisible characters are shown escaped, on
// the console and in the command log: only the listing's own layout breaks
// lines. Where the code set is ASCII (LANG=C), letters outside it are
// escaped too, and the listing completes.
TEST_F(ShowInfo, LabelsCannotLayOutTheListing) {
  ASSERT_EQ(vyrtest::Trim(vyrtest::ReadFile(*root_ / "labels.rc")), "0") << vyrtest::ReadFile(*root_ / "labels.out");
  const std::string shown = "Fake\\x0avyrcmd: injected\\x09line\\u2028x\\u200b\\ufeff";
  const Result& labels = Get("labels");
  ASSERT_EQ(labels.status, 0) << labels.err;
  const std::string log =
      vyrtest::RunProcess({"iconv", "-f", "UTF-32", "-t", "UTF-8", *root_ / "logs/labels.log"}).out;
  for (const std::string* text : {&labels.out, &log}) {
    EXPECT_NE(text->find(shown), std::string::npos) << *text;
    EXPECT_NE(text->find("M\xc3\xbcller"), std::string::npos) << *text;
    // The injected words appear only inside the escaped label.
    for (const std::string& line : Lines(*text)) {
      if (line.find(shown) == std::string::npos) {
        EXPECT_EQ(line.find("injected"), std::string::npos) << line;
      }
    }
  }
  EXPECT_EQ(labels.out.find('\t'), std::string::npos) << labels.out;
  const Result& ascii = Get("labels in C");
  ASSERT_EQ(ascii.status, 0) << ascii.err;
  EXPECT_NE(ascii.out.find("M\\u00fcller"), std::string::npos) << ascii.out;
  EXPECT_NE(ascii.out.find(shown), std::string::npos) << ascii.out;
  // Every access is listed, the access file's one (the sample's last) too.
  EXPECT_EQ(Lines(ascii.out).size(), Lines(labels.out).size()) << ascii.out;
  for (unsigned char c : ascii.out) {
    EXPECT_LT(c, 0x80) << ascii.out;
  }
}

TEST_F(ShowInfo, TheListingGoesIntoTheCommandLog) {
  const Result& logged = Get("log");
  ASSERT_EQ(logged.status, 0) << logged.err;
  EXPECT_EQ(logged.out, Get("recurse").out);
  const vyrtest::ProcessResult log =
      vyrtest::RunProcess({"iconv", "-f", "UTF-32", "-t", "UTF-8", *root_ / "logs/si.log"});
  ASSERT_EQ(log.status, 0) << log.err;
  for (const std::string& text : {F(0x110004, L"tests/data/sample.vyr"),
                                  std::string("[tests/data/sample.vyr] (control data kind 2)"),
                                  F(0x60243, L"sample.yaf"), AccessLine(4, "desk", 0x601E0)}) {
    EXPECT_NE(log.out.find(text), std::string::npos) << text << "\n" << log.out;
  }
}

TEST_F(ShowInfo, ExpandPrintsOnlyTheCommandLine) {
  const Result& expand = Get("expand");
  EXPECT_EQ(expand.status, 0) << expand.err;
  EXPECT_EQ(expand.out, T(0x601AD) + "\n" + T(0x601AE) + "\nsi -d -z \"tests/data/sample.vyr\"\n");
  EXPECT_EQ(expand.err, "");
}

// The error line of a failure about a file: "vyrcmd: SUBJECT: text (0x...)",
// the text in its own case, its full stop gone.
std::string NamedLine(const std::string& subject, HRESULT code) {
  std::string text = ErrorLine(code);
  text.pop_back();
  if (!text.empty() && text.back() == '.') {
    text.pop_back();
  }
  char hex[16];
  snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(code));
  return "vyrcmd: " + subject + ": " + text + " (0x" + hex + ")\n";
}

TEST_F(ShowInfo, FailuresExitWithOneErrorLine) {
  const Result& quiet = Get("quiet without container");
  EXPECT_EQ(quiet.status, 255);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, NamedLine("-z", E_CMD_MISSING_SWITCH));
  const Result& missing = Get("missing");
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, NamedLine("tests/data/none.vyr", E_FILE_NOT_FOUND));
  // Not a container: a compound file of another program, and no compound
  // file at all.
  const Result& other = Get("compound file");
  EXPECT_EQ(other.status, 255) << other.out;
  EXPECT_EQ(other.out, "");
  // Control data that does not read names the key it was deciphered with.
  EXPECT_EQ(other.err, NamedLine("bad/other.ole (deciphered with the record-protection key "
                                 "/etc/korvo/record-protection.key)",
                                 E_YFS_CTL_FORMAT));
  const Result& text = Get("text file");
  EXPECT_EQ(text.status, 255) << text.out;
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(Lines(text.err).size(), 1u) << text.err;
  EXPECT_NE(vyrtest::TextOfCode(0x800300FBu), "");
  EXPECT_EQ(text.err, NamedLine("bad/text.vyr", static_cast<HRESULT>(0x800300FBu)));
  const Result& loop = Get("looping chain");
  EXPECT_EQ(loop.status, 255) << loop.out;
  EXPECT_EQ(loop.out, "");
  EXPECT_EQ(Lines(loop.err).size(), 1u) << loop.err;
}

TEST_F(ShowInfo, DamagedCopiesFailCleanlyOrListWhatTheyStillHold) {
  auto clean = [](const Result& r, const std::string& what) {
    // 255 with one error line; or 0 when the flipped byte lies where si
    // never reads (entry data, unused sector space).
    EXPECT_TRUE(r.status == 0 || r.status == 255) << what << " status " << r.status << "\n" << r.err;
    if (r.status == 255) {
      EXPECT_EQ(Lines(r.err).size(), 1u) << what << "\n" << r.err;
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << what;
      // Every failure has a text of its own.
      EXPECT_EQ(r.err.find("no description"), std::string::npos) << what << "\n" << r.err;
      EXPECT_EQ(r.err.find("[RESID"), std::string::npos) << what << "\n" << r.err;
    } else {
      EXPECT_EQ(r.err, "") << what;
    }
  };
  for (size_t at : flips_) {
    clean(Get("flip " + std::to_string(at)), "flip " + std::to_string(at));
  }
  // A cut through the sectors si reads fails; the last byte of the file
  // lies in the whole-file seal, which only an unlocked container checks.
  for (size_t length : cuts_) {
    const Result& r = Get("cut " + std::to_string(length));
    clean(r, "cut " + std::to_string(length));
    if (length < sample_.size() - 1) {
      EXPECT_EQ(r.status, 255) << "cut " << length;
    }
  }
  const size_t control = sample_.find(std::string(reinterpret_cast<const char*>(WQYFS_CTL_MAGIC), 16));
  // The header's signature and the control image's magic and first body
  // block are always read.
  for (size_t at : {size_t{0}, control, control + WQYFS_CTL_HEAD_SIZE}) {
    const Result& r = Get("flip " + std::to_string(at));
    EXPECT_EQ(r.status, 255) << "flip " << at << "\n" << r.out;
    EXPECT_EQ(r.out, "") << "flip " << at;
  }
}

}  // namespace

}  // namespace cmd_showinfo_e2e_test
