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

}  // namespace vyrtest
