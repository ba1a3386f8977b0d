// One-character steps of the strict UTF-8 and UTF-16 codecs, shared by the
// converters and the case-folding routines.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/wqresult.h"

namespace wq::utf {

// Highest value a decoded UTF-8 sequence may carry: everything above would
// not survive in a wchar_t (negative values, or WEOF).
constexpr uint32_t kMaxDecoded = 0x7FFFFFFF;
constexpr uint32_t kMaxUnicode = 0x10FFFF;

// Decodes the character at src[*pos] (src holds len bytes) and advances *pos.
// Overlong forms and surrogate values are taken as decoded; a lead byte with
// n leading one bits starts an n-byte sequence (up to 8 for 0xFF).
inline HRESULT DecodeUtf8(const uint8_t* src, uint32_t len, uint32_t* pos,
                          uint32_t* cp) {
  uint32_t i = *pos;
  uint8_t lead = src[i];
  if (lead < 0x80) {
    *cp = lead;
    *pos = i + 1;
    return S_OK;
  }
  if (lead < 0xC0) {
    return E_INVALID_DATA;
  }
  uint32_t n = lead == 0xFF
                   ? 8
                   : static_cast<uint32_t>(__builtin_clz(~uint32_t{lead} << 24));
  if (n > len - i) {
    return E_INVALID_DATA;
  }
  uint64_t value = n < 8 ? (lead & (0x7Fu >> n)) : 0;
  for (uint32_t k = 1; k < n; ++k) {
    uint8_t b = src[i + k];
    if ((b & 0xC0) != 0x80) {
      return E_INVALID_DATA;
    }
    value = (value << 6) | (b & 0x3F);
  }
  if (value > kMaxDecoded) {
    return E_INVALID_DATA;
  }
  *cp = static_cast<uint32_t>(value);
  *pos = i + n;
  return S_OK;
}

// Bytes of the UTF-8 form of cp; 0 above U+10FFFF.
inline uint32_t Utf8Length(uint32_t cp) {
  if (cp < 0x80) {
    return 1;
  }
  if (cp < 0x800) {
    return 2;
  }
  if (cp < 0x10000) {
    return 3;
  }
  if (cp <= kMaxUnicode) {
    return 4;
  }
  return 0;
}

// Writes the UTF-8 form of cp (Utf8Length(cp) bytes, which must be > 0).
inline void EncodeUtf8(uint32_t cp, uint8_t* dst) {
  switch (Utf8Length(cp)) {
    case 1:
      dst[0] = static_cast<uint8_t>(cp);
      break;
    case 2:
      dst[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
      dst[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
    case 3:
      dst[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      dst[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      dst[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
    default:
      dst[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      dst[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      dst[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      dst[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
  }
}

// Unit i of a UTF-16 text that may sit at any address.
inline uint16_t Unit16(const void* src, uint32_t i) {
  uint16_t u;
  memcpy(&u, static_cast<const uint8_t*>(src) + size_t{i} * 2, 2);
  return u;
}

inline void PutUnit16(void* dst, uint32_t i, uint16_t u) {
  memcpy(static_cast<uint8_t*>(dst) + size_t{i} * 2, &u, 2);
}

inline uint32_t Unit32(const void* src, uint32_t i) {
  uint32_t u;
  memcpy(&u, static_cast<const uint8_t*>(src) + size_t{i} * 4, 4);
  return u;
}

inline void PutUnit32(void* dst, uint32_t i, uint32_t u) {
  memcpy(static_cast<uint8_t*>(dst) + size_t{i} * 4, &u, 4);
}

// Decodes the character at unit *pos of a text of units units.
inline HRESULT DecodeUtf16(const void* src, uint32_t units, uint32_t* pos,
                           uint32_t* cp) {
  uint32_t i = *pos;
  uint16_t u = Unit16(src, i);
  if (u < 0xD800 || u > 0xDFFF) {
    *cp = u;
    *pos = i + 1;
    return S_OK;
  }
  if (u >= 0xDC00 || i + 1 >= units) {
    return E_INVALID_DATA;
  }
  uint16_t low = Unit16(src, i + 1);
  if (low < 0xDC00 || low > 0xDFFF) {
    return E_INVALID_DATA;
  }
  *cp = 0x10000 + ((uint32_t{u} - 0xD800) << 10) + (uint32_t{low} - 0xDC00);
  *pos = i + 2;
  return S_OK;
}

// Units of the UTF-16 form of cp (surrogate values are one unit); 0 above
// U+10FFFF.
inline uint32_t Utf16Length(uint32_t cp) {
  if (cp <= 0xFFFF) {
    return 1;
  }
  return cp <= kMaxUnicode ? 2 : 0;
}

inline void EncodeUtf16(uint32_t cp, void* dst, uint32_t at) {
  if (cp <= 0xFFFF) {
    PutUnit16(dst, at, static_cast<uint16_t>(cp));
  } else {
    PutUnit16(dst, at, static_cast<uint16_t>(0xD7C0 + (cp >> 10)));
    PutUnit16(dst, at + 1, static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace wq::utf
