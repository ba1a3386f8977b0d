// Builds DER by hand for inputs no tool writes (unique identifiers, odd
// times, broken extension values): an element is its tag and its contents,
// the length is worked out here. Independent of the code under test.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "fixtures.h"

namespace asn1test {

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// One element: a one-byte tag and its contents.
inline Bytes Tlv(unsigned char tag, const Bytes& contents) {
  Bytes out{tag};
  size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else {
    Bytes len;
    for (size_t v = n; v != 0; v >>= 8) {
      len.insert(len.begin(), static_cast<unsigned char>(v & 0xFF));
    }
    out.push_back(static_cast<unsigned char>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

inline Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
inline Bytes Set(std::initializer_list<Bytes> parts) { return Tlv(0x31, Cat(parts)); }
inline Bytes Oid(const std::string& hex) { return Tlv(0x06, FromHex(hex)); }
inline Bytes Octets(const Bytes& b) { return Tlv(0x04, b); }
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The elements inside the contents of the element der begins with (tags of
// one byte only).
inline std::vector<Bytes> Children(const Bytes& der) {
  // Reads the length at *at and moves past it.
  auto length = [&der](size_t* at) {
    size_t n = der.at((*at)++);
    if (n & 0x80) {
      size_t k = n & 0x7F;
      n = 0;
      while (k-- > 0) {
        n = (n << 8) | der.at((*at)++);
      }
    }
    return n;
  };
  size_t at = 1;  // past the outer tag
  size_t end = length(&at);
  end += at;
  std::vector<Bytes> out;
  while (at < end) {
    size_t start = at++;
    size_t n = length(&at);
    out.emplace_back(der.begin() + static_cast<long>(start),
                     der.begin() + static_cast<long>(at + n));
    at += n;
  }
  return out;
}

// Where needle starts in haystack, or npos.
inline size_t Find(const Bytes& haystack, const Bytes& needle) {
  if (needle.empty() || needle.size() > haystack.size()) {
    return std::string::npos;
  }
  for (size_t i = 0; i + needle.size() <= haystack.size(); i++) {
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<long>(i))) {
      return i;
    }
  }
  return std::string::npos;
}

// haystack with the first occurrence of from replaced by to (same length,
// so every enclosing length stays right).
inline Bytes Swap(Bytes haystack, const Bytes& from, const Bytes& to) {
  size_t at = Find(haystack, from);
  if (at != std::string::npos && from.size() == to.size()) {
    std::copy(to.begin(), to.end(), haystack.begin() + static_cast<long>(at));
  }
  return haystack;
}

}  // namespace asn1test
