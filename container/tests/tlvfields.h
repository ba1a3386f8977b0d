// Tagged records written by hand from their fields (big-endian tag, type,
// a zero byte, big-endian length, value), so tests compare what the codec
// writes with bytes it did not make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tlvfields {

using Bytes = std::vector<uint8_t>;

enum : uint8_t { kBool = 1, kU32 = 2, kGuid = 3, kString = 4, kBlob = 5, kRecord = 6 };

class Record {
 public:
  Record& Raw(uint16_t tag, uint8_t type, const Bytes& value) {
    b_.push_back(static_cast<uint8_t>(tag >> 8));
    b_.push_back(static_cast<uint8_t>(tag));
    b_.push_back(type);
    b_.push_back(0);
    const auto n = static_cast<uint32_t>(value.size());
    for (int s = 24; s >= 0; s -= 8) {
      b_.push_back(static_cast<uint8_t>(n >> s));
    }
    b_.insert(b_.end(), value.begin(), value.end());
    return *this;
  }
  Record& U32(uint16_t tag, uint32_t v) {
    return Raw(tag, kU32, {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  }
  Record& Bool(uint16_t tag, bool v) { return Raw(tag, kBool, {static_cast<uint8_t>(v ? 1 : 0)}); }
  Record& Guid(uint16_t tag, const Bytes& v) { return Raw(tag, kGuid, v); }
  Record& Blob(uint16_t tag, const Bytes& v) { return Raw(tag, kBlob, v); }
  Record& Blob(uint16_t tag, const std::string& v) { return Raw(tag, kBlob, Bytes(v.begin(), v.end())); }
  Record& Sub(uint16_t tag, const Record& r) { return Raw(tag, kRecord, r.bytes()); }
  // UTF-16LE of an ASCII text, no terminator.
  Record& Text(uint16_t tag, const std::string& v) {
    Bytes u;
    for (char c : v) {
      u.push_back(static_cast<uint8_t>(c));
      u.push_back(0);
    }
    return Raw(tag, kString, u);
  }
  const Bytes& bytes() const { return b_; }

 private:
  Bytes b_;
};

inline Bytes Fill(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>(first + i);
  }
  return b;
}

}  // namespace tlvfields
