// Names kept in memory by the tens of thousands (a catalogue's entries, a
// search's results) in a packed form: each character's value in base-128
// digits, low digits first, the top bit set on all but a character's last
// byte. ASCII takes a byte a character rather than the four of a wchar_t,
// and every wchar_t value comes back as it went in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace packed_name {

// Appends name's n characters to out. Throws std::bad_alloc.
inline void Append(const wchar_t* name, size_t n, std::string* out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = static_cast<uint32_t>(name[i]);
    while (v >= 0x80) {
      out->push_back(static_cast<char>(0x80 | (v & 0x7F)));
      v >>= 7;
    }
    out->push_back(static_cast<char>(v));
  }
}

// The characters of a packed name of n bytes, one after another.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool Done() const { return p_ == end_; }
  wchar_t Next() {
    uint32_t v = 0;
    for (uint32_t shift = 0; p_ != end_; shift += 7) {
      const uint8_t b = *p_++;
      v |= static_cast<uint32_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) {
        break;
      }
    }
    return static_cast<wchar_t>(v);
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Characters of a packed name of n bytes.
inline size_t Length(const uint8_t* p, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    count += (p[i] & 0x80) == 0 ? 1 : 0;
  }
  return count;
}

// The characters into out, which has room for Length of them; no NUL.
inline void Unpack(const uint8_t* p, size_t n, wchar_t* out) {
  for (Reader r(p, n); !r.Done();) {
    *out++ = r.Next();
  }
}

}  // namespace packed_name
