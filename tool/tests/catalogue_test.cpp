// The English message catalogue: every resource id that product code refers
// to has a text, the built catalogue holds exactly the source's texts, and
// texts printed without arguments hold no printf directive.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "foundation/wqdiag.h"
#include "foundation/wqmsgtext.h"
#include "msgcatalog.h"
#include "testenv.h"
#include "tool/commands.h"

namespace {

std::wstring Wide(const std::string& s) {
  std::wstring out;
  // The catalogue source is ASCII; anything else would be a test failure
  // below anyway.
  for (unsigned char c : s) {
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

// Parses gencat source: "$set N", "$" comment lines, "$quote", and messages
// "N "text"" whose quoted text may continue over lines ending in a backslash.
std::map<uint32_t, std::string> ParseCatalogueSource(const std::string& path) {
  std::map<uint32_t, std::string> texts;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::string line;
  uint32_t set = 0;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.empty() || line == "$quote \"" || line.rfind("$ ", 0) == 0) {
      continue;
    }
    if (line.rfind("$set ", 0) == 0) {
      set = static_cast<uint32_t>(std::stoul(line.substr(5)));
      continue;
    }
    size_t space = line.find(' ');
    if (space == std::string::npos || line[space + 1] != '"') {
      ADD_FAILURE() << path << ":" << lineNo << ": not a quoted message";
      continue;
    }
    uint32_t number = static_cast<uint32_t>(std::stoul(line.substr(0, space)));
    std::string raw = line.substr(space + 2);
    while (!raw.empty() && raw.back() == '\\' && std::getline(in, line)) {
      ++lineNo;
      raw.pop_back();
      raw += line;
    }
    if (raw.empty() || raw.back() != '"') {
      ADD_FAILURE() << path << ":" << lineNo << ": unterminated message";
      continue;
    }
    raw.pop_back();
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        char c = raw[++i];
        text.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
      } else {
        text.push_back(raw[i]);
      }
    }
    uint32_t id = set << 16 | number;
    EXPECT_TRUE(texts.emplace(id, text).second) << "duplicate message " << std::hex << id;
  }
  return texts;
}

std::map<uint32_t, std::string> EnglishSource() {
  return ParseCatalogueSource(vyrtest::SourceDir() + "/tool/catalogue/wqml0409.msg");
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

TEST(Catalogue, BuiltCatalogueHoldsTheSourceTexts) {
  auto texts = EnglishSource();
  std::string path = vyrtest::BuiltEnglishCatalogue();
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(path).c_str(), g_WQSystemErrorTexts, nullptr), S_OK);
  for (const auto& entry : texts) {
    wchar_t* text = WQRES_LoadString(entry.first);
    EXPECT_EQ(std::wstring(text), Wide(entry.second)) << std::hex << entry.first;
    WQRES_FreeString(text);
  }
  WQRES_CloseCatalog();
}

}  // namespace
