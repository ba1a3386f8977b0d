// Element names: conversion between wide strings and the UTF-16 of entries,
// and the order of names in a tree. The order folds case with a fixed table,
// so a file sorts the same under every locale.
#include <cstring>
#include <cwchar>

#include "engine/engine.h"

namespace cfengine {

namespace {

// Upper-case ranges and the distance to their lower-case forms; stride 2
// marks ranges where upper and lower case alternate.
struct FoldRange {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint32_t stride;
};

constexpr FoldRange kFold[] = {
    {0x0041, 0x005A, 32, 1},   {0x00C0, 0x00D6, 32, 1},  {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012F, 1, 2},    {0x0132, 0x0137, 1, 2},   {0x0139, 0x0148, 1, 2},
    {0x014A, 0x0177, 1, 2},    {0x0179, 0x017E, 1, 2},   {0x0391, 0x03A1, 32, 1},
    {0x03A3, 0x03AB, 32, 1},   {0x0400, 0x040F, 80, 1},  {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0481, 1, 2},    {0x048A, 0x04BF, 1, 2},   {0x1E00, 0x1E95, 1, 2},
    {0x1EA0, 0x1EFF, 1, 2},    {0xFF21, 0xFF3A, 32, 1},
};

char32_t Fold(char32_t c) {
  if (c < 0x80) {
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
  }
  if (c == 0x0178) {
    return 0x00FF;
  }
  for (const FoldRange& r : kFold) {
    if (c >= r.first && c <= r.last) {
      if (r.stride == 2 && (c - r.first) % 2 != 0) {
        return c;
      }
      return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
    }
  }
  return c;
}

uint32_t Units(const char16_t* s) {
  uint32_t n = 0;
  while (n < kNameBufUnits && s[n] != 0) {
    ++n;
  }
  return n;
}

// Next code point of a bounded UTF-16 name; a lone surrogate stands for itself.
char32_t Decode(const char16_t* s, uint32_t len, uint32_t* i) {
  char32_t c = s[*i];
  ++*i;
  if (c >= 0xD800 && c <= 0xDBFF && *i < len) {
    char32_t d = s[*i];
    if (d >= 0xDC00 && d <= 0xDFFF) {
      ++*i;
      return 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
    }
  }
  return c;
}

int CompareBounded(const char16_t* a, uint32_t la, const char16_t* b, uint32_t lb) {
  if (la != lb) {
    return la < lb ? -1 : 1;
  }
  uint32_t i = 0;
  uint32_t j = 0;
  while (i < la && j < lb) {
    char32_t ca = Fold(Decode(a, la, &i));
    char32_t cb = Fold(Decode(b, lb, &j));
    if (ca != cb) {
      return ca < cb ? -1 : 1;
    }
  }
  return 0;
}

// Length, then the first seven folded characters, each below 0xFFFF or
// clamped to it; after a clamped one the rest stay zero, so equal hints
// only say "ask the full compare".
void HintOf(const char16_t* s, uint32_t len, TreeHint* out) {
  uint64_t chars[7] = {};
  uint32_t i = 0;
  for (uint64_t& c : chars) {
    if (i >= len) {
      break;
    }
    c = Fold(Decode(s, len, &i));
    if (c >= 0xFFFF) {
      c = 0xFFFF;
      break;
    }
  }
  out->high = static_cast<uint64_t>(len) << 48 | chars[0] << 32 | chars[1] << 16 | chars[2];
  out->low = chars[3] << 48 | chars[4] << 32 | chars[5] << 16 | chars[6];
}

uint32_t EntryUnits(const uint8_t* entry, char16_t units[kNameBufUnits], uint32_t fieldUnits) {
  const uint32_t limit = fieldUnits < kNameBufUnits ? fieldUnits : kNameBufUnits;
  uint32_t n = 0;
  while (n < limit && (units[n] = static_cast<char16_t>(entry[2 * n] | entry[2 * n + 1] << 8)) != 0) {
    ++n;
  }
  return n;
}

// SipHash-2-4 over 64-bit words: a keyed hash whose collisions a file's
// writer cannot choose without the key.
uint64_t Rotl(uint64_t x, int b) { return x << b | x >> (64 - b); }

struct Sip {
  uint64_t v0, v1, v2, v3;
  Sip(const uint64_t key[2])
      : v0(key[0] ^ 0x736f6d6570736575ull),
        v1(key[1] ^ 0x646f72616e646f6dull),
        v2(key[0] ^ 0x6c7967656e657261ull),
        v3(key[1] ^ 0x7465646279746573ull) {}
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13) ^ v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = Rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = Rotl(v1, 17) ^ v2;
    v2 = Rotl(v2, 32);
  }
  void Add(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
  uint64_t End(uint64_t words) {
    Add(words << 56);
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) {
      Round();
    }
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

int CompareNames(const char16_t* a, const char16_t* b) { return CompareBounded(a, Units(a), b, Units(b)); }

// Only the units up to the entry name's end are read: a tree search compares
// with many nodes, and names are short against their 256-unit field.
int CompareEntryName(const uint8_t* entry, const char16_t* name, uint32_t fieldUnits) {
  char16_t units[kNameBufUnits];
  const uint32_t n = EntryUnits(entry, units, fieldUnits);
  return CompareBounded(units, n, name, Units(name));
}

// Names equal under CompareNames hash alike: the length in units, then the
// folded characters, two to a word.
uint64_t NameHash(const uint64_t key[2], const char16_t* name, uint32_t units) {
  Sip sip(key);
  uint64_t words = 1;
  sip.Add(units);
  uint64_t word = 0;
  uint32_t half = 0;
  for (uint32_t i = 0; i < units;) {
    word |= static_cast<uint64_t>(Fold(Decode(name, units, &i))) << (32 * half);
    if (++half == 2) {
      sip.Add(word);
      ++words;
      word = 0;
      half = 0;
    }
  }
  if (half != 0) {
    sip.Add(word);
    ++words;
  }
  return sip.End(words);
}

uint64_t NameHash(const uint64_t key[2], const char16_t* name) { return NameHash(key, name, Units(name)); }

uint64_t EntryNameHash(const uint64_t key[2], const uint8_t* entry, uint32_t fieldUnits) {
  char16_t units[kNameBufUnits];
  return NameHash(key, units, EntryUnits(entry, units, fieldUnits));
}

uint64_t MixHash(const uint64_t key[2], uint64_t a, uint64_t b) {
  Sip sip(key);
  sip.Add(a);
  sip.Add(b);
  return sip.End(2);
}

void NameHint(const char16_t* name, TreeHint* out) { HintOf(name, Units(name), out); }

void EntryNameHint(const uint8_t* entry, TreeHint* out, uint32_t fieldUnits) {
  char16_t units[kNameBufUnits];
  const uint32_t n = EntryUnits(entry, units, fieldUnits);
  HintOf(units, n, out);
}

HRESULT NameToUtf16(const wchar_t* name, char16_t out[kNameBufUnits], uint32_t maxUnits) {
  if (name == nullptr) {
    return CF_E_INVALIDARG;
  }
  uint32_t n = 0;
  for (const wchar_t* p = name; *p != 0; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return CF_E_BADNAME;
    }
    uint32_t need = c >= 0x10000 ? 2 : 1;
    if (n + need > maxUnits) {
      return CF_E_BADNAME;
    }
    if (need == 2) {
      c -= 0x10000;
      out[n++] = static_cast<char16_t>(0xD800 + (c >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out[n++] = static_cast<char16_t>(c);
    }
  }
  memset(out + n, 0, (kNameBufUnits - n) * sizeof(char16_t));
  return S_OK;
}

void EntryNameToWide(const uint8_t* entry, wchar_t* out, uint32_t capacity, uint32_t fieldUnits) {
  char16_t units[kNameBufUnits];
  const uint32_t len = EntryUnits(entry, units, fieldUnits);
  uint32_t i = 0;
  uint32_t o = 0;
  while (i < len && o + 1 < capacity) {
    out[o++] = static_cast<wchar_t>(Decode(units, len, &i));
  }
  if (capacity > 0) {
    out[o] = 0;
  }
}

}  // namespace cfengine
