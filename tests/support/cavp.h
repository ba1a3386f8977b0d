// Reader of NIST CAVP response files (.rsp) for tests: sections opened by
// "[name]" lines and parameterised by "[key = value]" lines, records opened
// by "COUNT = n" and made of "Name = hex" lines (a name may repeat, e.g.
// AdditionalInput); "#" lines are comments.
//
//   std::vector<vyrtest::cavp::Section> sections;
//   ASSERT_TRUE(vyrtest::cavp::Load(path, &sections));
//   for (const auto& s : sections)
//     for (const auto& r : s.records) { const auto* e = r.Get("EntropyInput"); ... }
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyrtest::cavp {

struct Record {
  std::string count;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> fields;  // in file order

  // The nth field of that name, or null.
  const std::vector<uint8_t>* Get(std::string_view name, size_t nth = 0) const;
  size_t Count(std::string_view name) const;
  bool Has(std::string_view name) const { return Count(name) != 0; }
  // "name COUNT = n" for failure messages.
  std::string Describe(const std::string& section) const;
};

struct Section {
  std::string name;                           // e.g. "SHA-256", "AES-256 use df"
  std::map<std::string, std::string> params;  // e.g. "ReturnedBitsLen" -> "1024"
  std::vector<Record> records;
};

// Parses a whole file text; false with a line number in *error on a line
// that is neither blank, comment, header, COUNT nor "Name = hex".
bool Parse(std::string_view text, std::vector<Section>* out, std::string* error);
// Reads and parses a file; records a test failure when that fails.
bool Load(const std::string& path, std::vector<Section>* out);

}  // namespace vyrtest::cavp
