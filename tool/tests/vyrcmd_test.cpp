// The built program end to end, in a private mount namespace with the
// catalogue at the share folder and HOME in a temporary folder. Setting up
// the namespace is slow, so every run of the suite happens in one sandboxed
// script, and the tests then read the runs' results.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/wqmsgtext.h"
#include "msgcatalog.h"
#include "testenv.h"
#include "tool/commands.h"
#include "tooltest.h"

namespace vyrcmd_test {

namespace {

using tooltest::ErrorLine;
using tooltest::Narrow;
using vyrtest::Quote;
using RunResult = tooltest::Result;

// Runs the built program with many command lines and checks the output, error text and exit status
// of each. Suite set-up makes the folders, opens the English catalogue in this process for the
// expected texts, and has Specs list the runs. RunAll turns that list into one shell script, runs
// it in a sandbox and stores the results by run name. The tests then start nothing themselves:
// they look results up by name, so a new case needs an entry in Specs or kFailures under a name of
// its own, and a test that reads it.
struct RunSpec {
  std::string name;
  std::vector<std::string> args;
  std::string input = "";
  std::string lang = "C.UTF-8";
  std::string before = "";                 // shell commands run first, in the namespace
  // Pasted into the env command unquoted, so it may hold several NAME=value words or none at all.
  // The default sets LC_ALL, which overrides LANG for the C library's locale.
  std::string locale = "LC_ALL=C.UTF-8";  // further locale variables (others unset)
};

// Every variable that can name a locale besides LANG, so that only the
// run's own choice counts.
const char* const kLocaleVariables[] = {"LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE",
                                        "LC_MONETARY", "LC_MESSAGES", "LC_PAPER", "LC_NAME", "LC_ADDRESS",
                                        "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};

// All state is static: it is built once for the suite, and the tests share it as read-only
// results.
class Vyrcmd : public ::testing::Test {
 protected:
  // The order matters: root_ must exist before any path is made from it, and share_ before its
  // vyr_pro folder. Specs writes files below root_ and the script copies english.mdb, so both must
  // be ready before RunAll.
  static void SetUpTestSuite() {
    root_ = new vyrtest::TempDir();
    share_ = *root_ / "share";
    home_ = *root_ / "home";
    mkdir(share_.c_str(), 0755);
    mkdir((share_ + "/vyr_pro").c_str(), 0755);
    mkdir(home_.c_str(), 0755);
    std::string catalogue = vyrtest::BuiltEnglishCatalogue();
    vyrtest::WriteFile(*root_ / "english.mdb", vyrtest::ReadFile(catalogue));
    // Widens byte by byte, which is right for an ASCII path.
    std::wstring path(catalogue.begin(), catalogue.end());
    // Opened in the test process too, so that Text and ErrorLine build the expected lines from the
    // same catalogue the program is given. If this fails, set-up returns before RunAll and
    // results_ stays empty.
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", path.c_str(), g_WQSystemErrorTexts, nullptr), S_OK);
    RunAll(Specs());
  }
  static void TearDownTestSuite() {
    WQRES_CloseCatalog();
    delete root_;
    results_.clear();
  }

  // Writes below root_ and returns the full path. The script changes to that folder first, so it
  // can also use the bare name.
  static std::string File(const std::string& name, const std::string& content) {
    vyrtest::WriteFile(*root_ / name, content);
    return *root_ / name;
  }

  static std::vector<RunSpec> Specs();

  // One script runs every spec in order inside one sandbox.
  static void RunAll(const std::vector<RunSpec>& specs) {
    // There is no set -e: many runs are meant to fail, and the script must go on to the next one.
    std::string script = "set -u\ncd " + Quote(root_->path()) + "\n";
    std::string catalogue = Quote(share_ + "/vyr_pro/wqml0409.mdb");
    // The position in specs numbers the files of a run. ReadResults counts through the same list
    // to find them, so both must see the same order.
    for (size_t i = 0; i < specs.size(); ++i) {
      const RunSpec& s = specs[i];
      std::string n = std::to_string(i);
      File("in." + n, s.input);
      // Each run starts with the English catalogue only.
      script += "rm -f " + Quote(share_) + "/vyr_pro/*.mdb\n";
      script += "cp english.mdb " + catalogue + "\n";
      // Comes after the catalogue is put back, so that a run can remove, copy or rename it.
      script += s.before + "\n";
      script += "env";
      for (const char* variable : kLocaleVariables) {
        script += std::string(" -u ") + variable;
      }
      // The assignments follow the -u options, so a variable cleared there, such as LC_ALL, can be
      // set again here for this run.
      script += " LANG=" + Quote(s.lang) + " " + s.locale + " " + Quote(vyrtest::VyrcmdPath());
      for (const auto& a : s.args) {
        script += " " + Quote(a);
      }
      // The echo must directly follow the program, or $? would be the status of something else. It
      // also ends the script with status 0 even when the last run fails, so the status RunScript
      // checks does not depend on what the program returned.
      script += " <in." + n + " >out." + n + " 2>err." + n + "\necho $? >rc." + n + "\n";
    }
    tooltest::RunScript(*root_, "", share_, home_, script, specs, &results_);
  }

  static const RunResult& Result(const std::string& name) { return tooltest::Find(results_, name); }
  static std::string Text(uint32_t id) { return tooltest::T(id); }

  // A pointer, so that the folder is made in set-up and given up in tear-down, not during static
  // initialization.
  static vyrtest::TempDir* root_;
  static std::string share_, home_;
  static std::map<std::string, RunResult> results_;
};

vyrtest::TempDir* Vyrcmd::root_ = nullptr;
std::string Vyrcmd::share_;
std::string Vyrcmd::home_;
std::map<std::string, RunResult> Vyrcmd::results_;

// Failures that end with their text and status 255; a failure about an
// option names the option and the value it refused.
const struct {
  // Names the run in Specs and finds its result again in the test, so it must differ from the
  // names of all other runs.
  const char* name;
  std::vector<std::string> args;
  HRESULT code;
  // Goes between the program's name and the text. For mp -a "0;x" the line begins "vyrcmd: -a,
  // field 1: 0 (allowed: 1 to 10000): ".
  const char* subject;  // "": the text alone
} kFailures[] = {
    {"unknown", {"foo"}, E_CMD_UNKNOWN_COMMAND, "foo"},
    {"upper-short", {"EP"}, E_CMD_UNKNOWN_COMMAND, "EP"},
    {"dash-word", {"-x"}, E_CMD_UNKNOWN_COMMAND, "-x"},
    {"help-unknown", {"-?", "nothing"}, E_CMD_UNKNOWN_COMMAND, "nothing"},
    {"unknown-switch", {"sp", "-x"}, E_CMD_UNKNOWN_SWITCH, "-x"},
    {"double-dash", {"sp", "--all"}, E_CMD_UNKNOWN_SWITCH, "--all"},
    {"missing-value", {"ep", "-f"}, E_CMD_MISSING_ARG, "-f"},
    {"stray-word", {"ep", "-q", "stray"}, E_CMD_UNEXPECTED_ARG, "-q \"stray\""},
    {"out-of-bounds", {"mp", "-a", "0;x"}, E_CMD_OUT_OF_BOUNDS, "-a, field 1: 0 (allowed: 1 to 10000)"},
    {"too-many-fields", {"mp", "-a", "5;a;b;c"}, E_CMD_TOO_MANY_LIST_ITEMS, "-a, field 4 \"5;a;b;c\""},
    {"missing-field", {"mp", "-a", ";x"}, E_CMD_MISSING_MANDATORY_ITEM, "-a, field 1 \";x\""},
    {"not-a-number", {"mp", "-d", "x"}, E_CMD_BAD_FORMAT_ARG, "-d, field 1 \"x\""},
    {"bad-letter", {"cm", "-p", "lab;z"}, E_CMD_INVALID_CHARACTER, "-p, field 2: z (allowed: n a r)"},
    {"twice", {"sh", "-f", "a", "-f", "b"}, E_CMD_TOO_MANY_SWITCHS, "-f"},
};

// The error line of a failure about a file: "vyrcmd: FILE: text (0x...)",
// the text in its own case, its full stop gone.
std::string NamedLine(const std::string& file, HRESULT code) {
  const std::string line = ErrorLine(code);
  // ErrorLine ends its line with a newline. That has to go first, or back() below would see it and
  // not the full stop.
  std::string text = line.substr(0, line.size() - 1);
  if (!text.empty() && text.back() == '.') {
    text.pop_back();
  }
  char hex[16];
  // Printed as unsigned with eight digits, as in 80070002, which fits the buffer with its
  // terminator.
  snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(code));
  return "vyrcmd: " + file + ": " + text + " (0x" + hex + ")\n";
}

// Entries are filled by position: name, args, input, lang, before, locale. Building the list also
// writes the response files, so root_ and share_ must be set already.
std::vector<RunSpec> Vyrcmd::Specs() {
  std::vector<RunSpec> specs;
  specs.push_back({"usage", {}});
  for (const char* help : {"-?", "-h", "-help"}) {
    specs.push_back({std::string("list") + help, {help}});
  }
  // A null shortName ends the table. Each command gets three runs: help on its short name, help on
  // its long name, and the command itself followed by -?.
  for (const WQCommandRow* row = g_ToolCommands; row->shortName != nullptr; ++row) {
    for (const wchar_t* word : {row->shortName, row->longName}) {
      specs.push_back({"help " + Narrow(word), {"-?", Narrow(word)}});
    }
    specs.push_back({"own help " + Narrow(row->shortName), {Narrow(row->shortName), "-?"}});
  }
  // Help is expected to find the long name in mixed case, whereas kFailures expects EP to be
  // refused as a command.
  specs.push_back({"help mixed case", {"-h", "CreateMandatory"}});
  for (const auto& f : kFailures) {
    specs.push_back({f.name, f.args});
  }
  specs.push_back({"out", {"out", "anything", "goes"}});
  // Standard input is an empty file here, so a read meets its end at once and the script cannot
  // hang.
  specs.push_back({"pause", {"pause"}});
  specs.push_back({"pause quiet", {"pause", "-q"}});
  specs.push_back({"pause bad", {"pause", "-x"}});

  // Runs after the catalogue has been copied in, and so leaves the program with none.
  std::string remove = "rm -f " + Quote(share_ + "/vyr_pro/wqml0409.mdb");
  specs.push_back({"no catalogue help", {"-?"}, "", "C.UTF-8", remove});
  specs.push_back({"no catalogue usage", {}, "", "C.UTF-8", remove});
  specs.push_back({"no catalogue response", {"@/nonexistent"}, "", "C.UTF-8", remove});
  specs.push_back({"no catalogue without LANG", {"-?"}, "", "", remove});
  // LC_ALL keeps its default C.UTF-8, so the run does not need an installed French locale, yet
  // LANG is still expected to choose the catalogue.
  specs.push_back({"french missing", {"-?"}, "", "fr_FR.UTF-8"});
  // No machine has these locales.
  specs.push_back({"locale by LANG", {"-?"}, "", "xx_XX.UTF-8", "", ""});
  // LANG names a good locale here, so the failure can come from LC_ALL alone. The next run does
  // the same for LC_MESSAGES, with LC_ALL left unset because it would take precedence.
  specs.push_back({"locale by LC_ALL", {"-?"}, "", "C.UTF-8", "", "LC_ALL=yy_YY.UTF-8"});
  specs.push_back({"locale by LC_MESSAGES", {"-?"}, "", "C.UTF-8", "", "LC_MESSAGES=zz_ZZ"});
  specs.push_back({"french", {"-?"}, "", "fr_FR.UTF-8",
                   "cp english.mdb " + Quote(share_ + "/vyr_pro/wqml040c.mdb")});
  // Moves the English catalogue to the French name. The run must fail asking for wqml0409.mdb,
  // which shows that the file of another language is not taken in its place.
  specs.push_back({"japanese takes english", {"-?"}, "", "ja_JP.UTF-8",
                   "mv " + Quote(share_ + "/vyr_pro/wqml0409.mdb") + " " +
                       Quote(share_ + "/vyr_pro/wqml040c.mdb")});

  // Written before main.txt, whose text includes its path. It uses the ${2} form, while main.txt
  // uses $1.
  std::string inc = File("inc.txt", "out included ${2}\n");
  std::string main = File("main.txt",
                          "# the first line is a comment\n"
                          "\n"
                          "out $1\n"
                          "  @" + inc + "\n"
                          "pause\n");
  specs.push_back({"response", {"@" + main, "first", "second"}});
  // The second line fails, so the third must be neither echoed nor run.
  specs.push_back({"response stops", {"@" + File("failing.txt", "out\nsp -x\nout never\n")}});
  // The path is worked out before the file is written, because the file includes itself by that
  // path.
  std::string self = *root_ / "self.txt";
  File("self.txt", "out\n@" + self + "\n");
  specs.push_back({"response self", {"@" + self}});
  specs.push_back({"response folder", {"@" + root_->path()}});
  specs.push_back({"missing-response", {"@/nonexistent/response.txt"}});
  // A bare @ takes the lines from standard input.
  specs.push_back({"response stdin", {"@"}, "out from stdin\n# done\n"});
  // Has one secret in an option value that is a separate word and one in a value joined to its
  // option by a colon.
  specs.push_back({"response secrets",
                   {"@" + File("cm.txt", "cm -q -p \"adm;a;Secret-1;F\" -c:c.p12;n;1;kf-secret\n")}});
  return specs;
}

TEST_F(Vyrcmd, WithoutArgumentsPrintsTheUsageLine) {
  const RunResult& r = Result("usage");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "vyrcmd [ exportpolicies | importpolicies | showpolicies | modifypolicies |\n"
            " showhash | createmandatory | showinfo ]\n");
  EXPECT_EQ(r.err, "");
  // The start-up made the private certificate-store folder.
  struct stat st;
  // home_ serves as HOME in the sandbox, so what the runs left there can be checked from outside
  // once the script has ended.
  ASSERT_EQ(stat((home_ + "/.korvo/certstores").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Vyrcmd, HelpListsTheCommands) {
  std::string expected = "vyrcmd\n";
  // Names are padded to 15 characters, the length of createmandatory. The rows stand in the order
  // the program must print them, without out and pause.
  const char* rows[][2] = {{"exportpolicies ", "ep"}, {"importpolicies ", "ip"},
                           {"showpolicies   ", "sp"}, {"modifypolicies ", "mp"},
                           {"showhash       ", "sh"}, {"createmandatory", "cm"},
                           {"showinfo       ", "si"}};
  for (const auto& row : rows) {
    const WQCommandRow* command = g_ToolCommands;
    // Stops on a match only, not at the table's null row, so each short name in rows must be in
    // g_ToolCommands.
    while (Narrow(command->shortName) != row[1]) {
      ++command;
    }
    // The row for ep becomes "exportpolicies", its padding blank, one more blank, the description
    // and " (ep)".
    expected += std::string(row[0]) + " " + Text(command->descriptionId) + " (" + row[1] + ")\n";
  }
  for (const char* help : {"-?", "-h", "-help"}) {
    const RunResult& r = Result(std::string("list") + help);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Vyrcmd, HelpPageOfEachCommand) {
  for (const WQCommandRow* row = g_ToolCommands; row->shortName != nullptr; ++row) {
    // A command with no help page must still succeed, printing nothing.
    std::string expected = row->helpId != 0 ? Text(row->helpId) + "\n" : "";
    for (const wchar_t* word : {row->shortName, row->longName}) {
      const RunResult& r = Result("help " + Narrow(word));
      EXPECT_EQ(r.status, 0) << Narrow(word);
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(r.err, "");
    }
    if (row->helpId != 0) {
      // Both sides of the comparison above come from the same catalogue, so this checks that the
      // text really is the page of this command.
      EXPECT_NE(expected.find("Usage: vyrcmd " + Narrow(row->shortName)), std::string::npos);
      // The command shows the same page for a help word after it.
      const RunResult& r = Result("own help " + Narrow(row->shortName));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, expected);
    }
  }
  const RunResult& r = Result("help mixed case");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Text(0x6019B) + "\n");
}

TEST_F(Vyrcmd, FailuresEndWithTheirTextAndStatus255) {
  for (const auto& f : kFailures) {
    const RunResult& r = Result(f.name);
    EXPECT_EQ(r.status, 255) << f.name;
    EXPECT_EQ(r.out, "") << f.name;
    EXPECT_EQ(r.err, *f.subject != '\0' ? NamedLine(f.subject, f.code) : ErrorLine(f.code)) << f.name;
  }
  // The texts are real sentences of the catalogue.
  EXPECT_EQ(ErrorLine(E_CMD_UNKNOWN_COMMAND).find("[RESID"), std::string::npos);
  // "Error 0x" starts the format ErrorLine hands over for codes without a text, so finding it
  // would mean the catalogue has none for this code.
  EXPECT_EQ(ErrorLine(E_CMD_UNKNOWN_COMMAND).find("Error 0x"), std::string::npos);
}

TEST_F(Vyrcmd, HiddenCommands) {
  EXPECT_EQ(Result("out").status, 0);
  EXPECT_EQ(Result("out").out, "");
  EXPECT_EQ(Result("pause").status, 0);
  EXPECT_EQ(Result("pause").out, Text(0x601AF) + "\n");
  EXPECT_EQ(Result("pause quiet").status, 0);
  EXPECT_EQ(Result("pause quiet").out, "");
  // Bad options are shown, and pause still succeeds.
  EXPECT_EQ(Result("pause bad").status, 0);
  EXPECT_EQ(Result("pause bad").out, "");
  EXPECT_EQ(Result("pause bad").err, NamedLine("-x", E_CMD_UNKNOWN_SWITCH));
}

TEST_F(Vyrcmd, MissingCatalogueFailsBeforeArgumentsAreLookedAt) {
  // Three different command lines must give the same line. For the last one, the missing response
  // file must not be reported in its place.
  for (const char* name : {"no catalogue help", "no catalogue usage", "no catalogue response"}) {
    const RunResult& r = Result(name);
    EXPECT_EQ(r.status, 255) << name;
    EXPECT_EQ(r.out, "") << name;
    // The program sees share_ as /usr/share/korvo, so the message has that path and not the
    // temporary one.
    EXPECT_EQ(r.err,
              "vyrcmd: cannot open the message catalogue /usr/share/korvo/vyr_pro/wqml0409.mdb (0x80070002) "
              "of language 1033, chosen by LANG=C.UTF-8; run ./run once to install it\n")
        << name;
  }
  const RunResult& r = Result("no catalogue without LANG");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "vyrcmd: cannot open the message catalogue /usr/share/korvo/vyr_pro/wqml0409.mdb (0x80070002) "
            "of language 1033, chosen because LANG is not set; run ./run once to install it\n");
}

TEST_F(Vyrcmd, LocaleThatIsNotInstalledIsNamed) {
  const struct {
    const char* name;
    const char* line;
  } cases[] = {
      {"locale by LANG",
       "the locale \"xx_XX.UTF-8\" named by LANG is not installed (0x80070002); install it or set LANG=C.UTF-8"},
      {"locale by LC_ALL",
       "the locale \"yy_YY.UTF-8\" named by LC_ALL is not installed (0x80070002); install it or set "
       "LC_ALL=C.UTF-8"},
      {"locale by LC_MESSAGES",
       "the locale \"zz_ZZ\" named by LC_MESSAGES is not installed (0x80070002); install it or set "
       "LC_MESSAGES=C.UTF-8"},
  };
  for (const auto& c : cases) {
    const RunResult& r = Result(c.name);
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The plain line alone: no raw code line after it.
    EXPECT_EQ(r.err, std::string("vyrcmd: ") + c.line + "\n") << c.name;
  }
}

TEST_F(Vyrcmd, CatalogueOfTheUsersLanguage) {
  EXPECT_EQ(Result("french missing").status, 255);
  // The file name has the language in hexadecimal: 1036 is 040c, as 1033 is 0409.
  EXPECT_EQ(Result("french missing").err,
            "vyrcmd: cannot open the message catalogue /usr/share/korvo/vyr_pro/wqml040c.mdb (0x80070002) "
            "of language 1036, chosen by LANG=fr_FR.UTF-8; run ./run once to install it\n");
  // The French file is a copy of the English one, so success shows that it was found under the
  // French name.
  EXPECT_EQ(Result("french").status, 0) << Result("french").err;
  // A language without a catalogue of its own looks for English only.
  EXPECT_EQ(Result("japanese takes english").status, 255);
  EXPECT_NE(Result("japanese takes english").err.find(" /usr/share/korvo/vyr_pro/wqml0409.mdb (0x80070002) of "
                                                      "language 1033, chosen by LANG=ja_JP.UTF-8;"),
            std::string::npos)
      << Result("japanese takes english").err;
}

TEST_F(Vyrcmd, ResponseFileWithCommentsIncludesAndVariables) {
  const RunResult& r = Result("response");
  EXPECT_EQ(r.status, 0) << r.err;
  // An echoed line has a blank after each word. The comment, the empty line and the @ line are not
  // echoed; the included line appears in place of the @ line, with the second argument filled in.
  // The text after "pause" is the command's own output.
  EXPECT_EQ(r.out, "out first \nout included second \npause \n" + Text(0x601AF) + "\n");
  EXPECT_EQ(r.err, "");

  const RunResult& stops = Result("response stops");
  EXPECT_EQ(stops.status, 255);
  // The failing line is echoed before it fails, so the output shows where the file stopped.
  EXPECT_EQ(stops.out, "out \nsp -x \n");
  EXPECT_EQ(stops.err, NamedLine("-x", E_CMD_UNKNOWN_SWITCH));

  const RunResult& self = Result("response self");
  EXPECT_EQ(self.status, 255);
  // The file begins with a valid out line, yet nothing is echoed: the includes must fail before
  // the first line is run.
  EXPECT_EQ(self.out, "");
  // One failure line, naming the line that went too deep.
  EXPECT_EQ(self.err.rfind("vyrcmd: ", 0), 0u) << self.err;
  EXPECT_NE(self.err.find("self.txt, line 2: "), std::string::npos) << self.err;
  EXPECT_NE(self.err.find("64 levels deep"), std::string::npos) << self.err;
  // The first newline is also the last character, so there is exactly one line.
  EXPECT_EQ(self.err.find('\n'), self.err.size() - 1) << "more than one line: " << self.err;

  // A response file that cannot be read is named.
  const RunResult& folder = Result("response folder");
  EXPECT_EQ(folder.status, 255);
  EXPECT_EQ(folder.err, NamedLine(root_->path(), E_IS_DIRECTORY));
  const RunResult& missing = Result("missing-response");
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.err, NamedLine("/nonexistent/response.txt", E_FILE_NOT_FOUND));

  const RunResult& input = Result("response stdin");
  EXPECT_EQ(input.status, 0);
  EXPECT_EQ(input.out, "out from stdin \n");
}

TEST_F(Vyrcmd, EchoHidesPasswords) {
  const RunResult& r = Result("response secrets");
  // The third field of -p and the fourth of -c are masked, while the fields around them stay
  // readable. The quotes of the response file do not appear in the echo.
  EXPECT_EQ(r.out, "cm -q -p adm;a;********;F -c:c.p12;n;1;******** \n");
  EXPECT_EQ(r.out.find("Secret"), std::string::npos);
  EXPECT_EQ(r.out.find("kf-secret"), std::string::npos);
  // Quiet and without -f: cm cannot ask for the file to create.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, ErrorLine(E_CMD_MISSING_SWITCH));
}

}  // namespace

}  // namespace vyrcmd_test
