// Byte-order helpers and the wipe used for temporaries of the cipher code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <strings.h>

namespace wqcc {

inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint64_t LoadBe64(const uint8_t* p) {
  return (uint64_t{LoadBe32(p)} << 32) | LoadBe32(p + 4);
}
inline void StoreBe64(uint8_t* p, uint64_t v) {
  StoreBe32(p, static_cast<uint32_t>(v >> 32));
  StoreBe32(p + 4, static_cast<uint32_t>(v));
}
inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
inline void StoreLe64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// out = a XOR b over n bytes, eight bytes at a time where possible.
inline void XorBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    StoreLe64(out + i, LoadLe64(a + i) ^ LoadLe64(b + i));
  }
  for (; i < n; ++i) {
    out[i] = a[i] ^ b[i];
  }
}

// Zeroes temporaries in a way the compiler keeps.
inline void SecureZero(void* p, size_t n) { explicit_bzero(p, n); }

}  // namespace wqcc
