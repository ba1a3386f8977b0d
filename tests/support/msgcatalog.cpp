#include "msgcatalog.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "testenv.h"

namespace vyrtest {

std::string BuildCatalogue(const std::string& folder, const std::string& name,
                           const std::string& source) {
  std::string src = folder + "/" + name + ".msg";
  std::string out = folder + "/" + name;
  WriteFile(src, source);
  ProcessResult r = RunProcess({"gencat", "--new", "-o", out, src}, "", {"LC_ALL=C.UTF-8"});
  if (r.status != 0) {
    ADD_FAILURE() << "gencat failed: " << r.err;
    return "";
  }
  return out;
}

std::string BuiltEnglishCatalogue() {
  std::string path = BinaryDir() + "/catalogue/wqml0409.mdb";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << path << " is missing; build the catalogue target";
    return "";
  }
  return path;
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

std::string TextOfCode(uint32_t code) {
  std::ifstream in(SourceDir() + "/tool/catalogue/wqml0409.msg");
  char wanted[32];
  snprintf(wanted, sizeof wanted, "result 0x%08X", code);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("$ ", 0) == 0 && line.find(wanted) != std::string::npos && std::getline(in, line)) {
      const size_t open = line.find('"');
      const size_t close = line.rfind('"');
      return open != std::string::npos && close > open ? line.substr(open + 1, close - open - 1) : "";
    }
  }
  return "";
}

std::string TextOfId(uint32_t id) {
  auto texts = ParseCatalogueSource(SourceDir() + "/tool/catalogue/wqml0409.msg");
  auto it = texts.find(id);
  return it != texts.end() ? it->second : "";
}

}  // namespace vyrtest
