#include "msgcatalog.h"

#include <sys/stat.h>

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

}  // namespace vyrtest
