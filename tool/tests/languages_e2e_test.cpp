// The built program in every language that has a catalogue: with LANG naming
// the language (its locale built here with localedef, as the machine has only
// C), the command list, a help page, the policy listing and a failure come in
// that language, as valid UTF-8 that keeps to 80 columns where the layout is
// the catalogue's.
#include <locale.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <glib.h>
#include <wchar.h>

#include "msgcatalog.h"
#include "testenv.h"
#include "tool/commands.h"
#include "tooltest.h"

namespace languages_e2e_test {

namespace {

using tooltest::Narrow;
using vyrtest::Quote;

// The translations and the locale that chooses each.
const struct Language {
  // Base name shared by the source and the built catalogue: "wqml0407" stands for
  // tool/catalogue/wqml0407.msg and for catalogue/wqml0407.mdb. It is also the first half of the
  // key in runs_.
  const char* stem;
  const char* locale;  // localedef input; LANG is <locale>.UTF-8
} kLanguages[] = {{"wqml0407", "de_DE"}, {"wqml040a", "es_ES"}, {"wqml040c", "fr_FR"},
                  {"wqml0410", "it_IT"}, {"wqml0412", "ko_KR"}, {"wqml0413", "nl_NL"},
                  {"wqml0816", "pt_PT"}};

// Each row is a label, which the test passes to Result, then one or two arguments; null means no
// second one. The arguments go into the shell script unquoted, so "-?" reaches the program as
// written only while the working folder has no file whose name is a dash and one character.
const char* const kRuns[][3] = {{"list", "-?", nullptr},
                                {"help", "sp", "-?"},
                                {"all", "sp", "-a"},
                                {"missing", "sh", "-f"}};

// A language without a source is skipped by both the set-up and the test, so the test never asks
// for a run that was not made.
bool Present(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0;
}

std::string SourceOf(const Language& l) {
  return vyrtest::SourceDir() + "/tool/catalogue/" + l.stem + ".msg";
}

// Columns of a UTF-8 line; wide characters take two.
int Columns(const std::string& line) {
  glong n = 0;
  gunichar* chars = g_utf8_to_ucs4(line.c_str(), static_cast<glong>(line.size()), nullptr, &n, nullptr);
  // Null means the line is not valid UTF-8; 1000 columns then fails the caller's limit of 80.
  if (chars == nullptr) {
    return 1000;
  }
  // wcwidth answers by the thread's current LC_CTYPE, so a UTF-8 locale is put in place for the
  // loop and the old one restored after it. The locale object is made on the first call and kept
  // for later ones.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  locale_t old = uselocale(utf8);
  int columns = 0;
  for (glong i = 0; i < n; ++i) {
    int w = wcwidth(static_cast<wchar_t>(chars[i]));
    // wcwidth gives -1 for a control character such as a tab, which must not shorten the sum. Two
    // Korean syllables count 4 columns, though they take 6 bytes.
    columns += w < 0 ? 1000 : w;
  }
  uselocale(old);
  g_free(chars);
  return columns;
}

void ExpectFitsEightyColumns(const std::string& out, const std::string& what) {
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    EXPECT_LE(Columns(line), 80) << what << ": " << line;
    // Text after the last newline is measured too, while a closing newline adds no empty line:
    // "ab\ncd" gives "ab", then start 3 and "cd", then start 5 ends the loop.
    start = nl == std::string::npos ? out.size() : nl + 1;
  }
}

class Languages : public ::testing::Test {
 protected:
  // Writes one shell script holding the runs of every language present and starts the sandbox once
  // for it. Each run leaves its output, errors and exit status in numbered files under root_,
  // which Result reads back.
  static void SetUpTestSuite() {
    root_ = new vyrtest::TempDir();
    const std::string share = *root_ / "share";
    const std::string home = *root_ / "home";
    const std::string locales = *root_ / "locales";
    // The order matters: mkdir makes no parents, so share has to come before share/vyr_pro.
    for (const std::string& dir : {share, share + "/vyr_pro", home, locales}) {
      mkdir(dir.c_str(), 0755);
    }
    // Every built catalogue, as ./run installs them.
    const std::string built = vyrtest::BinaryDir() + "/catalogue/";
    vyrtest::WriteFile(share + "/vyr_pro/wqml0409.mdb", vyrtest::ReadFile(built + "wqml0409.mdb"));
    const std::string suppressions = vyrtest::SourceDir() + "/tests/support/locpath_leak.supp";
    std::string script = "set -u\ncd " + Quote(root_->path()) + "\n";
    size_t n = 0;
    for (const Language& l : kLanguages) {
      if (!Present(SourceOf(l))) {
        continue;
      }
      vyrtest::WriteFile(share + "/vyr_pro/" + l.stem + ".mdb", vyrtest::ReadFile(built + l.stem + ".mdb"));
      const std::string lang = std::string(l.locale) + ".UTF-8";
      // The slash in the output path makes localedef write a folder there instead of adding to the
      // system's archive. The folder bears the name given in LANG, which is how the lookup through
      // LOCPATH finds it.
      vyrtest::ProcessResult made =
          vyrtest::RunProcess({"localedef", "-i", l.locale, "-f", "UTF-8", locales + "/" + lang});
      ASSERT_EQ(made.status, 0) << l.locale << ": " << made.err;
      for (const auto& run : kRuns) {
        std::string id = std::to_string(n++);
        // With four runs to a language, the first one present gets "0" to "3" and its list run is
        // "0"; the next one's list run is "4".
        runs_[std::string(l.stem) + " " + run[0]] = id;
        // LC_ALL and the LC_ variables outrank LANG, so inherited ones are removed.
        // print_suppressions=0 keeps the leak checker's summary of matched suppressions out of the
        // error output, which the test compares exactly.
        script += "env -u LC_ALL -u LC_MESSAGES -u LC_CTYPE LANG=" + lang + " LOCPATH=" + Quote(locales) +
                  " LSAN_OPTIONS=print_suppressions=0:suppressions=" + Quote(suppressions) + " " + Quote(vyrtest::VyrcmdPath()) + " " +
                  run[1];
        if (run[2] != nullptr) {
          script += std::string(" ") + run[2];
        }
        if (std::string(run[0]) == "missing") {
          script += " /nonexistent";
        }
        // The empty input makes a prompt meet end of file instead of waiting. The status must be
        // saved by the very next command. A failing run does not stop the script, as set -e is not
        // used.
        script += " </dev/null >out." + id + " 2>err." + id + "\necho $? >rc." + id + "\n";
      }
    }
    vyrtest::WriteFile(*root_ / "runner.sh", script);
    vyrtest::ProcessResult r = vyrtest::RunSandboxed("", share, home, {"/bin/sh", *root_ / "runner.sh"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete root_;
    runs_.clear();
  }

  static tooltest::Result Result(const Language& l, const char* run) {
    tooltest::Result result;
    auto it = runs_.find(std::string(l.stem) + " " + run);
    // An unknown run is recorded as a failure without ending the test, and an empty result is
    // returned; the check below keeps the end iterator from being read.
    EXPECT_NE(it, runs_.end()) << l.stem << " " << run;
    if (it != runs_.end()) {
      result.status = std::stoi(vyrtest::ReadFile(*root_ / ("rc." + it->second)));
      result.out = vyrtest::ReadFile(*root_ / ("out." + it->second));
      result.err = vyrtest::ReadFile(*root_ / ("err." + it->second));
    }
    return result;
  }

  static vyrtest::TempDir* root_;
  static std::map<std::string, std::string> runs_;
};

vyrtest::TempDir* Languages::root_ = nullptr;
std::map<std::string, std::string> Languages::runs_;

TEST_F(Languages, EachLanguageSpeaksItsOwnCatalogue) {
  auto english = vyrtest::ParseCatalogueSource(vyrtest::SourceDir() + "/tool/catalogue/wqml0409.msg");
  size_t width = 0;
  for (const WQCommandRow* row = g_ToolCommands; row->shortName != nullptr; ++row) {
    // Hidden commands count towards the width too, though they are not listed. With a longest name
    // of 10, a name of 4 gets 6 spaces of padding and then the single separating space.
    width = std::max(width, wcslen(row->longName));
  }
  size_t languages = 0;
  for (const Language& l : kLanguages) {
    if (!Present(SourceOf(l))) {
      continue;
    }
    ++languages;
    SCOPED_TRACE(l.stem);
    auto texts = vyrtest::ParseCatalogueSource(SourceOf(l));

    tooltest::Result list = Result(l, "list");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    std::string expected = "vyrcmd\n";
    for (const WQCommandRow* row = g_ToolCommands; row->shortName != nullptr; ++row) {
      if (!(row->flags & WQCMD_HIDDEN)) {
        std::string name = Narrow(row->longName);
        expected += name + std::string(width - name.size(), ' ') + " " + texts[row->descriptionId] + " (" +
                    Narrow(row->shortName) + ")\n";
      }
    }
    EXPECT_EQ(list.out, expected);

    tooltest::Result help = Result(l, "help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out, texts[0x60197] + "\n");
    // A catalogue whose help text was left in English would pass the check above, but fails here.
    EXPECT_NE(help.out, english[0x60197] + "\n");

    // The listing: translated group titles and policy names, and the word for
    // a policy that is not set.
    tooltest::Result all = Result(l, "all");
    EXPECT_EQ(all.status, 0) << all.err;
    for (uint32_t group : {0x60205u, 0x60206u, 0x60207u}) {
      EXPECT_NE(all.out.find("+--" + texts[group] + "\n"), std::string::npos) << texts[group] << "\n" << all.out;
    }
    EXPECT_NE(all.out.find("-" + texts[0x50082] + " "), std::string::npos) << all.out;
    EXPECT_NE(all.out.find(" = " + texts[0x6020B]), std::string::npos) << all.out;
    EXPECT_EQ(all.out.find(english[0x60205]), std::string::npos) << all.out;
    // The values stand in one column, wide characters or not: " = " comes
    // at the same column on every policy line.
    int valueColumn = -1;
    size_t policyLines = 0;
    for (size_t start = 0, end; start < all.out.size(); start = end + 1) {
      end = all.out.find('\n', start);
      if (end == std::string::npos) {
        end = all.out.size();
      }
      const std::string line = all.out.substr(start, end - start);
      const size_t equals = line.find(" = ");
      if (line.find("+-P") == std::string::npos || equals == std::string::npos) {
        continue;
      }
      ++policyLines;
      const int column = Columns(line.substr(0, equals));
      if (valueColumn < 0) {
        valueColumn = column;
      }
      EXPECT_EQ(column, valueColumn) << line;
    }
    // Without this, a listing in which no line matched the filter would pass the column check
    // unnoticed.
    EXPECT_GT(policyLines, 20u);

    // The failure names the file, which is then asked for again.
    tooltest::Result missing = Result(l, "missing");
    EXPECT_EQ(missing.status, 255);
    std::string reason = texts[0x10015];
    // The message is expected without its closing full stop and spaces, because the error code
    // follows on the same line: "Not found. " becomes "Not found".
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) {
      reason.pop_back();
    }
    // rfind from position 0 tests only the start of the output, so text may follow the prompt.
    EXPECT_EQ(missing.out.rfind("vyrcmd: /nonexistent: " + reason + " (0x80070002)\n" + texts[0x60282], 0), 0u)
        << missing.out;
    // Standard input is empty: no name comes, and the command is cancelled,
    // naming the question left without an answer.
    std::string question = texts[0x60282];
    // The prompt's own colon is cut off and one is put back below, so "Name: " appears as "Name: "
    // before the reason, not with two colons.
    while (!question.empty() && (question.back() == ':' || question.back() == ' ')) {
      question.pop_back();
    }
    std::string cancelled = texts[0x10031];
    while (!cancelled.empty() && (cancelled.back() == '.' || cancelled.back() == ' ')) {
      cancelled.pop_back();
    }
    EXPECT_EQ(missing.err, "vyrcmd: " + question + ": " + cancelled + " (0x800704C7)\n");

    for (const tooltest::Result* r : {&list, &help, &all, &missing}) {
      for (const std::string* s : {&r->out, &r->err}) {
        // The length is passed explicitly, so a zero byte inside the output also counts as
        // invalid.
        EXPECT_TRUE(g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr)) << *s;
      }
    }
    ExpectFitsEightyColumns(list.out, "command list");
    ExpectFitsEightyColumns(help.out, "help page");
  }
  // If every language were skipped, the loop would check nothing; this makes that a failure.
  EXPECT_GE(languages, 1u);
}

}  // namespace

}  // namespace languages_e2e_test
