#include "modes/ghash.h"

#include <cstdlib>
#include <cstring>

#include "cipher/bytes.h"

namespace wqcc {
namespace {

constexpr size_t kTableBytes = 16 * 256 * 16;

// A block as two big-endian halves; bit 0 of the field element is the top
// bit of byte 0.
struct Elem {
  uint64_t hi, lo;
};

inline Elem LoadElem(const uint8_t* p) { return {LoadBe64(p), LoadBe64(p + 8)}; }
inline void StoreElem(uint8_t* p, Elem e) {
  StoreBe64(p, e.hi);
  StoreBe64(p + 8, e.lo);
}

// Multiplication by x: a right shift in the bit order of the standard,
// reduced by x^128 + x^7 + x^2 + x + 1 (0xE1 into byte 0).
inline Elem TimesX(Elem e) {
  const uint64_t carry = e.lo & 1;
  e.lo = (e.lo >> 1) | (e.hi << 63);
  e.hi = (e.hi >> 1) ^ (carry * 0xE100000000000000ull);
  return e;
}

// Table k, entry v: H times the block with v at byte k and zeros elsewhere.
void BuildTables(const uint8_t h[16], uint8_t* tables) {
  Elem e = LoadElem(h);
  for (unsigned k = 0; k < 16; ++k) {
    uint8_t* table = tables + k * 256 * 16;
    memset(table, 0, 16);
    for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
      StoreElem(table + bit * 16, e);
      e = TimesX(e);
    }
    // e is now table k's entry 0x01 times x: the start of table k + 1.
    for (unsigned v = 2; v < 256; ++v) {
      const unsigned low = v & (0u - v);  // lowest set bit
      if (low != v) {
        XorBytes(table + v * 16, table + low * 16, table + (v ^ low) * 16, 16);
      }
    }
  }
}

void TableBlocks(const uint8_t* tables, uint8_t y[16], const uint8_t* data, size_t blocks) {
  uint8_t x[16];
  for (size_t n = 0; n < blocks; ++n, data += 16) {
    XorBytes(x, y, data, 16);
    Elem acc = {0, 0};
    for (unsigned k = 0; k < 16; ++k) {
      const Elem t = LoadElem(tables + (k * 256 + x[k]) * 16);
      acc.hi ^= t.hi;
      acc.lo ^= t.lo;
    }
    StoreElem(y, acc);
  }
  SecureZero(x, sizeof x);
}

}  // namespace

Ghash::~Ghash() {
  if (tables_ != nullptr) {
    SecureZero(tables_, kTableBytes);
    free(tables_);
  }
  SecureZero(y_, sizeof y_);
  SecureZero(powers_, sizeof powers_);
}

bool Ghash::Init(const uint8_t h[16], CpuPath path) {
  path_ = path;
  memset(y_, 0, sizeof y_);
  if (path_ == CpuPath::kPortable) {
    tables_ = static_cast<uint8_t*>(malloc(kTableBytes));
    if (tables_ == nullptr) {
      return false;
    }
    BuildTables(h, tables_);
  } else {
    GhashClmulInit(h, powers_);
  }
  return true;
}

void Ghash::Blocks(const uint8_t* data, size_t blocks) {
  switch (path_) {
    case CpuPath::kPortable:
      TableBlocks(tables_, y_, data, blocks);
      break;
    case CpuPath::kAesNi:
      GhashClmulBlocks(powers_, y_, data, blocks);
      break;
    case CpuPath::kVaes:
      GhashVpclmulBlocks(powers_, y_, data, blocks);
      break;
  }
}

void Ghash::Update(const uint8_t* data, size_t length) {
  const size_t full = length / 16;
  if (full != 0) {
    Blocks(data, full);
  }
  const size_t rest = length % 16;
  if (rest != 0) {
    uint8_t last[16] = {};
    memcpy(last, data + 16 * full, rest);
    Blocks(last, 1);
    SecureZero(last, sizeof last);
  }
}

void Ghash::Final(uint64_t aadLength, uint64_t textLength, uint8_t out[16]) {
  uint8_t lengths[16];
  StoreBe64(lengths, aadLength * 8);
  StoreBe64(lengths + 8, textLength * 8);
  Blocks(lengths, 1);
  memcpy(out, y_, 16);
}

}  // namespace wqcc
