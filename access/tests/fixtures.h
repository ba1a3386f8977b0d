// Stored forms written by tests/data/make_fixtures.py.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testenv.h"

namespace accesstest {

// Looks up the first line whose first field equals the name and turns its second field into bytes,
// two hex digits at a time, so "0aff" gives {0x0a, 0xff}. A lone last digit is dropped.
inline std::vector<uint8_t> Fixture(const std::string& name) {
  std::ifstream in(vyrtest::SourceDir() + "/access/tests/data/fixtures.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, hex;
    fields >> key >> hex;
    if (key == name) {
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      }
      return bytes;
    }
  }
  // A missing name, or a file that cannot be opened, fails the test but lets it run on with no
  // bytes.
  ADD_FAILURE() << "no fixture " << name;
  return {};
}

}  // namespace accesstest
