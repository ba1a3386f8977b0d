// The message catalogues: every resource id that product code refers to has
// an English text, texts printed without arguments hold no printf directive,
// every other language has the same messages with the same directives and
// fits the same columns, and the built catalogues hold exactly the sources'
// texts.
#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <wchar.h>

#include <glib.h>

#include "foundation/wqdiag.h"
#include "foundation/wqmsgtext.h"
#include "msgcatalog.h"
#include "testenv.h"
#include "tool/commands.h"

namespace catalogue_test {

namespace {

// Source texts are UTF-8; one that is not valid gives "" (and fails where
// the text is checked).
std::wstring Wide(const std::string& s) {
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    return L"";
  }
  std::wstring out;
  for (const char* p = s.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    out.push_back(static_cast<wchar_t>(g_utf8_get_char(p)));
  }
  return out;
}

using vyrtest::ParseCatalogueSource;

std::map<uint32_t, std::string> EnglishSource() {
  return ParseCatalogueSource(vyrtest::SourceDir() + "/tool/catalogue/wqml0409.msg");
}

// The languages the start-up can choose, by catalogue name. English is the
// reference; a translation is checked once its source is in the folder.
const struct Language {
  const char* stem;
  uint32_t id;
} kLanguages[] = {{"wqml0407", 1031}, {"wqml0409", 1033}, {"wqml040a", 1034}, {"wqml040c", 1036},
                  {"wqml0410", 1040}, {"wqml0412", 1042}, {"wqml0413", 1043}, {"wqml0816", 2070}};

// The catalogue sources in tool/catalogue, by stem.
std::vector<std::string> CatalogueStems() {
  std::vector<std::string> stems;
  std::string folder = vyrtest::SourceDir() + "/tool/catalogue";
  DIR* d = opendir(folder.c_str());
  EXPECT_NE(d, nullptr) << folder;
  while (d != nullptr) {
    dirent* e = readdir(d);
    if (e == nullptr) {
      break;
    }
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0) {
      stems.push_back(name.substr(0, name.size() - 4));
    }
  }
  if (d != nullptr) {
    closedir(d);
  }
  std::sort(stems.begin(), stems.end());
  return stems;
}

// The printf directives of a text, in order ("%%" is none); a per cent sign
// that starts no directive is returned as "%?".
std::vector<std::string> Directives(const std::string& text) {
  static const std::regex directive("^%[-+ #0]*(\\*|[0-9]+)?(\\.(\\*|[0-9]+))?(hh|h|ll|l|L|z|j|t)?[diouxXcsSpaAeEfgG]");
  std::vector<std::string> out;
  for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 1)) {
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
      continue;
    }
    std::smatch m;
    std::string rest = text.substr(i);
    out.push_back(std::regex_search(rest, m, directive, std::regex_constants::match_continuous) ? m.str() : "%?");
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + what.size())) {
    ++n;
  }
  return n;
}

// Terminal columns of a line: wide (East Asian) characters take two.
int Columns(const std::wstring& line) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  EXPECT_NE(utf8, static_cast<locale_t>(0));
  locale_t old = uselocale(utf8);
  int columns = 0;
  for (wchar_t c : line) {
    int w = wcwidth(c);
    columns += w < 0 ? 1000 : w;  // a control character never fits
  }
  uselocale(old);
  return columns;
}

std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  size_t start = 0;
  for (size_t nl = text.find(L'\n'); nl != std::wstring::npos; nl = text.find(L'\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

bool IsSourceFile(const std::string& name) {
  for (const char* ext : {".cpp", ".h", ".c"}) {
    size_t n = strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
      return true;
    }
  }
  return false;
}

void CollectSources(const std::string& dir, std::vector<std::string>* files) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return;
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "tests") {
      continue;
    }
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      CollectSources(path, files);
    } else if (IsSourceFile(name)) {
      files->push_back(path);
    }
  }
  closedir(d);
}

// Product folders: every top-level folder but the build, test, fuzz, bench
// and set-up ones.
std::vector<std::string> ProductSources() {
  std::vector<std::string> files;
  std::string root = vyrtest::SourceDir();
  DIR* d = opendir(root.c_str());
  EXPECT_NE(d, nullptr);
  std::set<std::string> skip = {".", "..", ".git", ".ci", "build", "tests", "fuzz", "bench",
                                "scripts", "cmake"};
  while (d != nullptr) {
    dirent* e = readdir(d);
    if (e == nullptr) {
      break;
    }
    std::string name = e->d_name;
    struct stat st;
    if (skip.count(name) == 0 && stat((root + "/" + name).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      CollectSources(root + "/" + name, &files);
    }
  }
  if (d != nullptr) {
    closedir(d);
  }
  return files;
}

// Resource ids in code are passed to the text functions (ConsolePrintRes...,
// Prompt..., WQRES_..., ...Resource...) or kept in constants whose names say
// which text they name (kPauseMessage, kBytesText, kFlagLetters, ...); the
// tables (commands, options, result codes) are read as data.
TEST(Catalogue, EveryResourceIdOfTheCodeHasAText) {
  auto texts = EnglishSource();
  ASSERT_FALSE(texts.empty());
  std::regex literal("\\b0x([0-9A-Fa-f]{5,6})\\b(?![uUlL])");
  std::regex call("\\b\\w*(Res|Prompt|Choice|Resource)\\w*\\s*\\(");
  std::regex constant(
      "\\b\\w*(Text|Prompt|Hint|Title|Message|Notice|Letters|Id)\\w*\\s*(\\[\\s*\\])?\\s*=");
  size_t seen = 0;
  for (const std::string& file : ProductSources()) {
    std::ifstream in(file);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
      ++lineNo;
      size_t comment = line.find("//");
      std::string code = comment == std::string::npos ? line : line.substr(0, comment);
      // std::regex is slow, and few lines hold a number to look at.
      if (code.find("0x") == std::string::npos) {
        continue;
      }
      bool named = std::regex_search(code, constant);
      for (std::sregex_iterator it(code.begin(), code.end(), literal), end; it != end; ++it) {
        std::string before = code.substr(0, static_cast<size_t>(it->position()));
        if (!named && !std::regex_search(before, call)) {
          continue;
        }
        uint32_t id = static_cast<uint32_t>(std::stoul((*it)[1].str(), nullptr, 16));
        ++seen;
        EXPECT_TRUE(texts.count(id) != 0)
            << file << ":" << lineNo << ": resource id 0x" << std::hex << id
            << " has no text in tool/catalogue/wqml0409.msg";
      }
    }
  }
  EXPECT_GT(seen, 15u);
  std::vector<uint32_t> ids;
  for (const WQCommandRow* row = g_ToolCommands; row->shortName != nullptr; ++row) {
    ids.push_back(row->descriptionId);
    ids.push_back(row->helpId);
    if (row->options == nullptr) {
      continue;
    }
    const WQOptionTable& table = *row->options;
    ids.push_back(table.helpId);
    for (int i = 0; i < kWQOptionRows && table.rows[i].letter != 0; ++i) {
      ids.push_back(table.rows[i].allowedChars);
      for (const WQOptionField& field : table.rows[i].fields) {
        ids.push_back(field.allowedChars);
      }
      ids.push_back(table.defaults[i].resId);
    }
  }
  for (const WQErrorTextRow* row = g_WQSystemErrorTexts; row->resId != 0; ++row) {
    ids.push_back(row->resId);
  }
  for (uint32_t id : ids) {
    EXPECT_TRUE(id == 0 || texts.count(id) != 0) << "table id 0x" << std::hex << id;
  }
  for (const auto& entry : texts) {
    EXPECT_NE(entry.first >> 16, 0u) << "set 0 cannot be stored in a catalogue";
  }
}

// The wide literals with words in them (two words or more) that a
// statement hands to a call that shows a text or keeps a failure's subject,
// or appends to a text it is putting together piece by piece: English there
// reaches the user in every language.
std::vector<std::string> EnglishInMessages(const std::string& source) {
  static const std::regex call("\\b(WQERR_SetFailureSubjectF?|Console(Print|Tell)\\w*)\\s*\\(");
  static const std::regex literal("L\"((?:[^\"\\\\]|\\\\.)*)\"");
  static const std::regex words("[A-Za-z]{2,} [a-z]{2,}");
  static const std::regex appending("(\\+=|\\bappend\\s*\\()\\s*$");
  // Line comments go; statements end at a semicolon outside a literal.
  std::string code;
  for (size_t i = 0; i < source.size(); ++i) {
    if (source.compare(i, 2, "//") == 0 && (i == 0 || source[i - 1] != ':')) {
      i = source.find('\n', i);
      if (i == std::string::npos) {
        break;
      }
    }
    code += source[i];
  }
  std::vector<std::string> found;
  std::string statement;
  bool quoted = false, escaped = false;
  for (char c : code) {
    statement += c;
    if (quoted) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      const bool message = std::regex_search(statement, call);
      for (std::sregex_iterator it(statement.begin(), statement.end(), literal), end; it != end; ++it) {
        const bool appended = std::regex_search(statement.substr(0, static_cast<size_t>(it->position())),
                                                appending);
        if ((message || appended) && std::regex_search((*it)[1].str(), words)) {
          found.push_back((*it)[1].str());
        }
      }
      statement.clear();
    }
  }
  return found;
}

// Every text a user reads is the catalogue's, whole sentences with their
// placeholders: no product source hands English words to a message.
TEST(Catalogue, MessagesHoldNoEnglishLiteral) {
  // The check itself: a literal subject, a literal in a ternary argument,
  // over two lines; a resource id, a layout of placeholders and a comment
  // pass.
  EXPECT_EQ(EnglishInMessages("  WQERR_SetFailureSubjectF(hr, L\"%ls: damaged certificate\", path);\n"),
            (std::vector<std::string>{"%ls: damaged certificate"}));
  EXPECT_EQ(EnglishInMessages("ConsoleTellFailureRes(hr, kRes, path, r != nullptr ? r : L\"the file is empty\");"),
            (std::vector<std::string>{"the file is empty"}));
  EXPECT_EQ(EnglishInMessages("ConsolePrintErrLine(\n    L\"x; see the log\"\n    L\" for more\");").size(), 2u);
  // A report put together piece by piece.
  EXPECT_EQ(EnglishInMessages("report += L\"\\nCache folders: \" + List(caches);\n"
                              "report.append(L\"Personal folder\");\n"
                              "report += L\": \";"),
            (std::vector<std::string>{"\\nCache folders: ", "Personal folder"}));
  EXPECT_TRUE(EnglishInMessages("WQERR_SetFailureSubjectRes(hr, 0x60322, path);\n"
                                "ConsolePrintLine(L\"%ls    %ls: %u\", a, b, 3);\n"
                                "// ConsolePrint(L\"an old english line\");\n"
                                "x = L\"not a message at all\";\n")
                  .empty());
  size_t files = 0;
  for (const std::string& file : ProductSources()) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    ++files;
    for (const std::string& english : EnglishInMessages(text.str())) {
      ADD_FAILURE() << file << ": English in a message: \"" << english << "\" (use a catalogue text)";
    }
  }
  EXPECT_GT(files, 100u);
}

// A failure from the system reaches the user as its code's text: every code
// an errno value or a GLib file error can become has one.
TEST(Catalogue, EverySystemErrorCodeHasAText) {
  auto texts = EnglishSource();
  std::map<uint32_t, uint32_t> rows;
  for (const WQErrorTextRow* row = g_WQSystemErrorTexts; row->resId != 0; ++row) {
    rows[row->code] = row->resId;
  }
  auto check = [&](const std::string& what, HRESULT code) {
    auto it = rows.find(static_cast<uint32_t>(code));
    EXPECT_TRUE(it != rows.end() && texts.count(it->second) != 0)
        << what << " gives 0x" << std::hex << static_cast<uint32_t>(code) << ", which has no text";
  };
  size_t errnos = 0;
  for (int err = 1; err < 256; ++err) {
    if (strncmp(strerror(err), "Unknown error", 13) != 0) {
      check("errno " + std::to_string(err), WQHR_FromErrno(err));
      ++errnos;
    }
  }
  EXPECT_GT(errnos, 120u);
  for (int code = G_FILE_ERROR_EXIST; code <= G_FILE_ERROR_FAILED; ++code) {
    check("GLib file error " + std::to_string(code), WQHR_FromGErrorCode(G_FILE_ERROR, code));
  }
  EXPECT_EQ(texts[0x12001C], "No space left on device.");
}

TEST(Catalogue, TextsPrintedWithoutArgumentsHoldNoDirective) {
  auto texts = EnglishSource();
  std::vector<uint32_t> plain;
  for (const WQCommandRow* row = g_ToolCommands; row->shortName != nullptr; ++row) {
    plain.push_back(row->descriptionId);
    plain.push_back(row->helpId);
  }
  for (const WQErrorTextRow* row = g_WQSystemErrorTexts; row->resId != 0; ++row) {
    plain.push_back(row->resId);
  }
  for (uint32_t id : {0x601ADu, 0x601AFu, 0x601B4u, 0x601B5u, 0x601B7u, 0x601B8u, 0x30002u,
                      0x30003u, 0x30004u, 0x30005u, 0x30006u, 0x3000Au, 0x3000Bu, 0x3000Cu,
                      0x3000Du}) {
    plain.push_back(id);
  }
  for (uint32_t id : plain) {
    if (id == 0) {
      continue;
    }
    const std::string& text = texts[id];
    for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 2)) {
      EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '%')
          << "0x" << std::hex << id << " holds a directive: " << text;
    }
  }
  // The fallback of result codes takes the code alone.
  EXPECT_NE(texts[0x30007].find("%08X"), std::string::npos);
  EXPECT_EQ(texts[0x30007].find("%l"), std::string::npos);
  // The flag letters: none, administrator, recovery.
  EXPECT_EQ(texts[0x601B7].size(), 3u);
}

// The texts of the help pages and of the command list.
std::vector<uint32_t> HelpPageIds() {
  std::vector<uint32_t> ids;
  for (const WQCommandRow* row = g_ToolCommands; row->shortName != nullptr; ++row) {
    if (row->helpId != 0) {
      ids.push_back(row->helpId);
    }
    if (row->options != nullptr && row->options->helpId != 0 && row->options->helpId != row->helpId) {
      ids.push_back(row->options->helpId);
    }
  }
  return ids;
}

TEST(Catalogue, EveryLanguageHasTheEnglishMessagesWithTheirDirectives) {
  auto english = EnglishSource();
  ASSERT_FALSE(english.empty());
  size_t translations = 0;
  for (const std::string& stem : CatalogueStems()) {
    EXPECT_TRUE(std::any_of(std::begin(kLanguages), std::end(kLanguages),
                            [&](const Language& l) { return stem == l.stem; }))
        << stem << ".msg is no language the start-up can choose";
    if (stem == "wqml0409") {
      continue;
    }
    ++translations;
    SCOPED_TRACE(stem);
    auto texts = ParseCatalogueSource(vyrtest::SourceDir() + "/tool/catalogue/" + stem + ".msg");
    for (const auto& [id, text] : english) {
      EXPECT_TRUE(texts.count(id) != 0) << "0x" << std::hex << id << " is missing: " << text;
    }
    for (const auto& [id, text] : texts) {
      auto en = english.find(id);
      if (en == english.end()) {
        ADD_FAILURE() << "0x" << std::hex << id << " is no English message";
        continue;
      }
      EXPECT_FALSE(text.empty()) << std::hex << id;
      EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
          << "0x" << std::hex << id << " is not UTF-8";
      // A directive changed, dropped or moved would read the wrong argument.
      EXPECT_EQ(Directives(text), Directives(en->second)) << "0x" << std::hex << id << ": " << text;
      EXPECT_EQ(text.rfind("#wq#", 0) == 0 || text.rfind("#WQ#", 0) == 0,
                en->second.rfind("#wq#", 0) == 0 || en->second.rfind("#WQ#", 0) == 0)
          << std::hex << id;
      EXPECT_EQ(Count(text, "#PRODUCTNAME#"), Count(en->second, "#PRODUCTNAME#")) << std::hex << id;
    }
    // Letters typed in option values and response files mean the same
    // whatever the user's language.
    for (uint32_t id : {0x601B7u, 0x6026Eu}) {
      EXPECT_EQ(texts[id], english[id]) << std::hex << id;
    }
    // Help pages and command descriptions are really translated.
    for (uint32_t id : HelpPageIds()) {
      EXPECT_NE(texts[id], english[id]) << "0x" << std::hex << id << " is still English";
    }
  }
  EXPECT_GE(translations, 1u);
  // The check itself: directives in order, and a lone per cent sign.
  EXPECT_EQ(Directives("%ls, line %u: %d%% of %08X"),
            (std::vector<std::string>{"%ls", "%u", "%d", "%08X"}));
  EXPECT_EQ(Directives("50 %, then"), (std::vector<std::string>{"%?"}));
}

// The value a usage line shows for an option ("[-f FILE]", "[-g [LOGFILE]]")
// is the one its option line names ("-f, -file FILE", "-g, -log[:LOGFILE]"):
// a reader matches the two by that word.
TEST(Catalogue, UsageAndOptionLinesNameTheSameValues) {
  const std::regex usageValue(R"(\[-(\S) \[?([^\]\[ ]+))");
  const std::regex optionValue(R"(^  -(\S), -\w+(?:\[:([^\]]+)\]| ([^\[ ]+)))");
  for (const std::string& stem : CatalogueStems()) {
    SCOPED_TRACE(stem);
    auto texts = ParseCatalogueSource(vyrtest::SourceDir() + "/tool/catalogue/" + stem + ".msg");
    for (uint32_t id : HelpPageIds()) {
      std::map<std::string, std::string> usage;
      std::map<std::string, std::string> named;
      bool inUsage = false;
      std::istringstream lines(texts[id]);
      for (std::string line; std::getline(lines, line);) {
        // The usage line, and its continuation lines, come before the options.
        inUsage = line.find(" vyrcmd ") != std::string::npos || (inUsage && line.rfind("  ", 0) == 0 &&
                                                                   line.find('[') != std::string::npos &&
                                                                   line.rfind("  -", 0) != 0);
        std::smatch m;
        if (inUsage) {
          for (auto it = std::sregex_iterator(line.begin(), line.end(), usageValue); it != std::sregex_iterator();
               ++it) {
            if ((*it)[2] != "...") {
              usage[(*it)[1]] = (*it)[2];
            }
          }
        } else if (std::regex_search(line, m, optionValue)) {
          named[m[1]] = m[2].matched ? m[2].str() : m[3].str();
        }
      }
      EXPECT_FALSE(usage.empty()) << "0x" << std::hex << id;
      for (const auto& [letter, value] : usage) {
        EXPECT_EQ(named[letter], value) << "-" << letter << " in 0x" << std::hex << id << ":\n" << texts[id];
      }
    }
    // cm's -d takes several entries in one value, parted by \;.
    const std::string& cm = texts[g_CreateMandatoryOptions.helpId];
    const size_t d = cm.find("\n  -d, ");
    ASSERT_NE(d, std::string::npos);
    const size_t next = cm.find("\n  -", d + 1);
    EXPECT_NE(cm.substr(d, next - d).find("\\;"), std::string::npos) << cm.substr(d, next - d);
  }
}

TEST(Catalogue, HelpPagesListsAndPolicyNamesKeepTheirWidth) {
  int nameWidth = 0;
  for (const WQCommandRow* row = g_ToolCommands; row->shortName != nullptr; ++row) {
    nameWidth = std::max(nameWidth, static_cast<int>(wcslen(row->longName)));
  }
  for (const std::string& stem : CatalogueStems()) {
    SCOPED_TRACE(stem);
    auto texts = ParseCatalogueSource(vyrtest::SourceDir() + "/tool/catalogue/" + stem + ".msg");
    for (uint32_t id : HelpPageIds()) {
      for (const std::wstring& line : Lines(Wide(texts[id]))) {
        EXPECT_LE(Columns(line), 80) << "0x" << std::hex << id << ": " << texts[id];
      }
    }
    // "<long name padded> <description> (<short name>)"
    for (const WQCommandRow* row = g_ToolCommands; row->shortName != nullptr; ++row) {
      if (row->flags & WQCMD_HIDDEN) {
        continue;
      }
      const std::string& description = texts[row->descriptionId];
      EXPECT_EQ(description.find('\n'), std::string::npos) << description;
      int columns = nameWidth + 1 + Columns(Wide(description)) + 2 + static_cast<int>(wcslen(row->shortName)) + 1;
      EXPECT_LE(columns, 80) << description;
    }
  }
  // The policy listing pads every name to the longest one: no language may
  // make it wider than English does.
  auto english = EnglishSource();
  int longestName = 0;
  for (const auto& [id, text] : english) {
    if (id >> 16 == 5) {
      longestName = std::max(longestName, Columns(Wide(text)));
    }
  }
  for (const std::string& stem : CatalogueStems()) {
    for (const auto& [id, text] :
         ParseCatalogueSource(vyrtest::SourceDir() + "/tool/catalogue/" + stem + ".msg")) {
      if (id >> 16 == 5) {
        EXPECT_LE(Columns(Wide(text)), longestName) << stem << " 0x" << std::hex << id << ": " << text;
      }
    }
  }
  // Korean syllables take two columns, accented letters one.
  EXPECT_EQ(Columns(L"\uD55C\uAD6D\uC5B4 ok"), 9);
  EXPECT_EQ(Columns(L"D\u00E9j\u00E0"), 4);
}

TEST(Catalogue, BuiltCataloguesHoldTheSourceTexts) {
  for (const std::string& stem : CatalogueStems()) {
    SCOPED_TRACE(stem);
    auto texts = ParseCatalogueSource(vyrtest::SourceDir() + "/tool/catalogue/" + stem + ".msg");
    std::string path = vyrtest::BinaryDir() + "/catalogue/" + stem + ".mdb";
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(path).c_str(), g_WQSystemErrorTexts, nullptr), S_OK) << path;
    for (const auto& entry : texts) {
      wchar_t* text = WQRES_LoadString(entry.first);
      EXPECT_EQ(std::wstring(text), Wide(entry.second)) << std::hex << entry.first;
      WQRES_FreeString(text);
    }
    WQRES_CloseCatalog();
  }
}

}  // namespace

}  // namespace catalogue_test
