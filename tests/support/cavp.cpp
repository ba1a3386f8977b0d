#include "cavp.h"

#include <gtest/gtest.h>

#include "testenv.h"
#include "wycheproof.h"

namespace vyrtest::cavp {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

const std::vector<uint8_t>* Record::Get(std::string_view name, size_t nth) const {
  for (const auto& [key, value] : fields) {
    if (key == name && nth-- == 0) {
      return &value;
    }
  }
  return nullptr;
}

size_t Record::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& field : fields) {
    n += field.first == name ? 1 : 0;
  }
  return n;
}

std::string Record::Describe(const std::string& section) const { return "[" + section + "] COUNT = " + count; }

bool Parse(std::string_view text, std::vector<Section>* out, std::string* error) {
  out->clear();
  Section header;          // the section being described by header lines
  bool headerOpen = false;  // header lines seen since the last record
  size_t lineNumber = 0;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(lineNumber) + ": " + why;
    return false;
  };
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.front() == '[') {
      if (line.back() != ']') {
        return fail("unterminated header");
      }
      const std::string_view inner = line.substr(1, line.size() - 2);
      if (!headerOpen) {
        header = Section();
        headerOpen = true;
      }
      const size_t eq = inner.find('=');
      if (eq == std::string_view::npos) {
        header.name = std::string(Trim(inner));
      } else {
        header.params[std::string(Trim(inner.substr(0, eq)))] = std::string(Trim(inner.substr(eq + 1)));
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return fail("expected Name = value");
    }
    const std::string key(Trim(line.substr(0, eq)));
    const std::string_view value = Trim(line.substr(eq + 1));
    if (key == "COUNT") {
      if (headerOpen) {
        out->push_back(header);
        headerOpen = false;
      }
      if (out->empty()) {
        return fail("record before any section");
      }
      out->back().records.push_back(Record{std::string(value), {}});
      continue;
    }
    if (out->empty() || out->back().records.empty() || headerOpen) {
      return fail("field outside a record");
    }
    std::vector<uint8_t> bytes;
    if (!HexToBytes(value, &bytes)) {
      return fail("bad hex in " + key);
    }
    out->back().records.back().fields.emplace_back(key, std::move(bytes));
  }
  return true;
}

bool Load(const std::string& path, std::vector<Section>* out) {
  std::string error;
  if (!Parse(ReadFile(path), out, &error)) {
    ADD_FAILURE() << path << ": " << error;
    return false;
  }
  if (out->empty()) {
    ADD_FAILURE() << path << ": no sections";
    return false;
  }
  return true;
}

}  // namespace vyrtest::cavp
