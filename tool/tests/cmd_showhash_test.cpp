// showhash end to end: the built program in a private mount namespace with
// the catalogue in the share folder; its whole outputs against digests that
// sha256sum, sha512sum and md5sum print for the same files; the command log
// it keeps, read back through iconv.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "msgcatalog.h"
#include "testenv.h"
#include "tooltest.h"

namespace cmd_showhash_test {

namespace {

using tooltest::ErrorLine;
using tooltest::Result;
using vyrtest::Quote;

// "ab12..." of a *sum tool as "AB 12 ...".
std::string Pairs(const std::string& sumLine) {
  // A sum tool prints the digest, then blanks and the file name, so the text up to the first blank
  // is the digest. "ab12  f3" gives "ab12", and the loop turns it into "AB 12".
  std::string hex = sumLine.substr(0, sumLine.find(' '));
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!out.empty()) {
      out += ' ';
    }
    // toupper is defined for values of unsigned char, hence the inner cast.
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

// The program runs only in SetUpTestSuite: one script holds all the runs and the sum tools, and
// results_ keeps what each run gave under its name. The tests start no run of their own; they look
// results up with Get and compare them with the files left in root_. A new case therefore needs an
// entry in runs and a test that asks for the same name.
class ShowHash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new vyrtest::TempDir();
    std::string share = *root_ / "share";
    std::string home = *root_ / "home";
    mkdir(share.c_str(), 0755);
    mkdir((share + "/vyr_pro").c_str(), 0755);
    mkdir(home.c_str(), 0755);
    mkdir((*root_ / "logs").c_str(), 0755);
    std::string catalogue = vyrtest::BuiltEnglishCatalogue();
    // The program finds its texts through the share folder, while the test opens the same
    // catalogue in its own process. Expected messages built with Text thus come from the same
    // source as the printed ones.
    vyrtest::WriteFile(share + "/vyr_pro/wqml0409.mdb", vyrtest::ReadFile(catalogue));
    std::wstring path(catalogue.begin(), catalogue.end());
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", path.c_str(), g_WQSystemErrorTexts, nullptr), S_OK);

    // Empty, small, block boundaries of both hashes and one of several MiB.
    for (size_t n : {0, 3, 55, 64, 111, 128, 129, 5 * 1048576 + 7}) {
      std::string data(n, '\0');
      for (size_t i = 0; i < n; ++i) {
        // Adding n makes the contents differ between sizes even in their first byte: the three
        // bytes of f3 are 3, 134 and 9, the last being 265 cut to eight bits.
        data[i] = static_cast<char>((i * 131 + n) & 0xFF);
      }
      std::string name = "f" + std::to_string(n);
      vyrtest::WriteFile(*root_ / name, data);
      sizes_.push_back(name);
    }
    std::vector<tooltest::Run> runs;
    for (const std::string& f : sizes_) {
      runs.push_back({"-2 " + f, {"sh", "-2", "-f", f}});
      runs.push_back({"-3 " + f, {"sh", "-3", "-f", f}});
      runs.push_back({"-a " + f, {"sh", "-a", "-f", f}});
    }
    runs.push_back({"-2 -3", {"sh", "-2", "-3", "-f", "f3"}});
    runs.push_back({"long names", {"showhash", "-sha512", "-file:f3"}});
    runs.push_back({"quiet missing file", {"sh", "-q", "-2", "-f", "nothing"}});
    runs.push_back({"quiet without file", {"sh", "-q", "-2"}});
    // The third field is the program's standard input, one answer per line. Here the first name
    // does not exist and the second does.
    runs.push_back({"asked", {"sh", "-2"}, "nothing\nf3\n"});
    // The existing f3 stands fourth, so it would be hashed only if the program asked more than
    // three times.
    runs.push_back({"asked thrice", {"sh", "-2"}, "x1\nx2\nx3\nf3\n"});
    runs.push_back({"log", {"sh", "-2", "-f", "f3", "-g", "logs/sh.log"}});
    runs.push_back({"log folder", {"sh", "-3", "-f", "f3", "-g", "logs"}});
    runs.push_back({"log missing folder", {"sh", "-2", "-f", "f3", "-g", "nofolder/x.log"}});
    runs.push_back({"log failure", {"sh", "-q", "-2", "-f", "nothing", "-g", "logs/fail.log"}});

    // The script changes into the folder first, because the runs name their files and logs by
    // relative paths.
    std::string script = "set -u\ncd " + Quote(root_->path()) + "\n";
    for (const std::string& f : sizes_) {
      for (const char* tool : {"sha256sum", "sha512sum", "md5sum"}) {
        // Each sum goes to a file named after tool and input, such as "sha256sum.f3", which is
        // where Digest looks for it.
        script += std::string(tool) + " " + f + " >" + tool + "." + f + "\n";
      }
    }
    script += tooltest::RunLines(*root_, runs, "LANG=C.UTF-8 LC_ALL=C.UTF-8");
    tooltest::RunScript(*root_, "", share, home, script, runs, &results_);
  }
  static void TearDownTestSuite() {
    // The folder is deleted only here, after the last test, because the tests still read the sums
    // and the logs from it.
    WQRES_CloseCatalog();
    delete root_;
    results_.clear();
    sizes_.clear();
  }

  static const Result& Get(const std::string& name) { return tooltest::Find(results_, name); }
  static std::string Text(uint32_t id, const wchar_t* argument = nullptr) {
    return argument != nullptr ? tooltest::F(id, argument) : tooltest::T(id);
  }
  static std::string Digest(const char* tool, const std::string& file) {
    return Pairs(vyrtest::ReadFile(*root_ / (std::string(tool) + "." + file)));
  }
  // The whole output expected for one hash: its heading line and its digest line. Outputs with two
  // hashes are two such blocks in a row.
  static std::string Block(const wchar_t* hashName, const char* tool, const std::string& file) {
    return Text(0x60281, hashName) + "\n" + Digest(tool, file) + "\n";
  }
  // The log is written in UTF-32, so it is converted before it can be compared with the narrow
  // strings used here.
  static std::string Utf8Log(const std::string& path) {
    vyrtest::ProcessResult r = vyrtest::RunProcess({"iconv", "-f", "UTF-32", "-t", "UTF-8", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  static vyrtest::TempDir* root_;
  static std::vector<std::string> sizes_;
  static std::map<std::string, Result> results_;
};

vyrtest::TempDir* ShowHash::root_ = nullptr;
std::vector<std::string> ShowHash::sizes_;
std::map<std::string, Result> ShowHash::results_;

TEST_F(ShowHash, DigestsMatchTheSumToolsForEverySize) {
  for (const std::string& f : sizes_) {
    std::string sha256 = Block(L"SHA-256", "sha256sum", f);
    std::string sha512 = Block(L"SHA-512", "sha512sum", f);
    const Result& two = Get("-2 " + f);
    EXPECT_EQ(two.status, 0) << f << two.err;
    // The whole output is compared, so an extra line such as a prompt would fail too.
    EXPECT_EQ(two.out, sha256) << f;
    EXPECT_EQ(two.err, "");
    EXPECT_EQ(Get("-3 " + f).out, sha512) << f;
    // With -a, SHA-256 comes before SHA-512.
    EXPECT_EQ(Get("-a " + f).out, sha256 + sha512) << f;
    // 32 pairs are 95 characters, 64 pairs 191.
    EXPECT_EQ(Digest("sha256sum", f).size(), 95u);
    // The fixed lengths also show that the sum tools did their work: an empty sum file would give
    // an empty digest.
    EXPECT_EQ(Digest("sha512sum", f).size(), 191u);
  }
  // Both options together must print the same as -a would, in the same order.
  EXPECT_EQ(Get("-2 -3").out, Block(L"SHA-256", "sha256sum", "f3") + Block(L"SHA-512", "sha512sum", "f3"));
  EXPECT_EQ(Get("long names").out, Block(L"SHA-512", "sha512sum", "f3"));
}

TEST_F(ShowHash, MissingFilesQuietAndAsked) {
  const Result& missing = Get("quiet missing file");
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.out, "");
  // The failure names the file it is about.
  EXPECT_EQ(missing.err, "vyrcmd: nothing: The file could not be found (0x80070002)\n");
  const Result& noFile = Get("quiet without file");
  EXPECT_EQ(noFile.status, 255);
  // The missing option is named.
  EXPECT_EQ(noFile.err, "vyrcmd: -f: A required option is missing (in quiet mode nothing can be asked) (0x807A0028)\n");

  std::string prompt = Text(0x60282);
  const Result& asked = Get("asked");
  EXPECT_EQ(asked.status, 0) << asked.err;
  // The prompts are part of this output as well, so the digest block is searched for and not
  // compared with the whole.
  EXPECT_NE(asked.out.find(Block(L"SHA-256", "sha256sum", "f3")), std::string::npos) << asked.out;
  EXPECT_NE(asked.out.find(prompt), std::string::npos);
  // Three names that do not exist end the command.
  const Result& thrice = Get("asked thrice");
  EXPECT_EQ(thrice.status, 255);
  // No heading may appear, which shows that the program gave up before it came to f3.
  EXPECT_EQ(thrice.out.find("SHA-256"), std::string::npos);
  EXPECT_NE(thrice.err.find(": The file could not be found (0x80070002)\n"), std::string::npos) << thrice.err;
}

TEST_F(ShowHash, CommandLogHoldsTheDigestsAndTheOutcome) {
  const Result& run = Get("log");
  EXPECT_EQ(run.status, 0) << run.err;
  std::string path = *root_ / "logs/sh.log";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: the log may be read and written by
  // its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string log = Utf8Log(path);
  std::vector<std::string> lines;
  // Text after the last newline is not counted, so finding six lines also means that each of them
  // was properly ended.
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(log.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 6u) << log;
  // Every line: prefix with the program and a pid, then the time.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("[vyrcmd:", 0), 0u) << line;
  }
  // The process id and the time differ from run to run, so both are cut off to let the rest be
  // compared exactly.
  auto body = [&](size_t i) {
    const std::string& line = lines[i];
    size_t at = line.find("] ");
    return line.substr(at + 2 + 9);  // after the prefix and "hh:mm:ss "
  };
  EXPECT_EQ(body(0).rfind("========", 0), 0u);
  // The command line is logged with a blank after every argument, hence the one before ">".
  EXPECT_EQ(body(1), "INFO     " + Text(0x601AB) + " <sh -2 -f f3 -g logs/sh.log >");
  EXPECT_EQ(body(2), "INFO     " + Text(0x60283, L"f3"));
  EXPECT_EQ(body(3), "INFO     " + Text(0x60281, L"SHA-256"));
  EXPECT_EQ(body(4), "INFO     " + Digest("sha256sum", "f3"));
  EXPECT_EQ(body(5), "INFO     " + Text(0x601B5));

  std::string failed = Utf8Log(*root_ / "logs/fail.log");
  EXPECT_NE(failed.find("ERROR    " + Text(0x601B4) + "\n"), std::string::npos) << failed;
  // The failure is logged in two lines: the outcome, then the error's text and code, indented
  // further.
  std::string code = ErrorLine(E_FILE_NOT_FOUND);
  EXPECT_NE(failed.find("ERROR       " + code), std::string::npos) << failed;
}

TEST_F(ShowHash, LogFolderGetsANewNamedFileAndAMissingFolderIsReported) {
  const Result& folder = Get("log folder");
  EXPECT_EQ(folder.status, 0) << folder.err;
  vyrtest::ProcessResult ls = vyrtest::RunProcess({"ls", *root_ / "logs"});
  bool found = false;
  for (size_t start = 0, end; (end = ls.out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string name = ls.out.substr(start, end - start);
    // The program picks the name itself, so the file is known by its ending. The ending has 11
    // characters and the length must exceed 27, so at least 17 stand before it; sh.log and
    // fail.log from the other runs are passed over.
    if (name.size() > 27 && name.compare(name.size() - 11, 11, "_vyrcmd.log") == 0) {
      found = true;
      EXPECT_NE(Utf8Log(*root_ / ("logs/" + name)).find(Digest("sha512sum", "f3")), std::string::npos);
    }
  }
  EXPECT_TRUE(found) << ls.out;

  const Result& missing = Get("log missing folder");
  // Failing to open the log is reported but changes neither the exit status nor the digest.
  EXPECT_EQ(missing.status, 0) << "the command runs without a log";
  EXPECT_EQ(missing.out, Block(L"SHA-256", "sha256sum", "f3"));
  // One line in the failure form: what, the folder's cause and its code.
  const std::string lead = "vyrcmd: " + Text(0x601A7, L"nofolder") + ": ";
  EXPECT_EQ(missing.err.rfind(lead, 0), 0u) << missing.err;
  const std::string tail = "(0x80070003)\n";
  // Requiring more than the two lengths together means that some text for the cause stands between
  // them, without fixing its wording.
  EXPECT_TRUE(missing.err.size() > lead.size() + tail.size() &&
              missing.err.compare(missing.err.size() - tail.size(), tail.size(), tail) == 0)
      << missing.err;
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
}

}  // namespace

}  // namespace cmd_showhash_test
