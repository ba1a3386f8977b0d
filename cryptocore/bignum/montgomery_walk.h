// The exponent walks shared by the Montgomery engines. An engine works on
// elements of a fixed number of 64-bit words in its own Montgomery form and
// provides:
//   uint32_t Size() const;                       words per element
//   void Mul(const uint64_t* a, const uint64_t* b, uint64_t* r);
//   void Sqr(const uint64_t* a, uint64_t* r);
//   void Select(const uint64_t* table, uint32_t entries, uint32_t index, uint64_t* out);
// r may be a or b; Select reads every entry whatever the index.
#pragma once

#include <cstdint>
#include <cstring>

#include "cryptocore/bignum.h"

namespace wqbn {

// Working memory of one exponentiation, wiped and released as a whole.
class Workspace {
 public:
  Workspace(const WQCC_Allocator* ctx, size_t limbs) : ctx_(ctx), limbs_(limbs) {
    mem_ = static_cast<uint64_t*>(WQCC_Alloc(ctx, limbs * sizeof(uint64_t)));
  }
  ~Workspace() {
    if (mem_ != nullptr) {
      WQCC_WipeAndVerify(mem_, limbs_ * sizeof(uint64_t));
      WQCC_Free(ctx_, mem_);
    }
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  uint64_t* get() const { return mem_; }

 private:
  const WQCC_Allocator* ctx_;
  size_t limbs_;
  uint64_t* mem_;
};


// Bits [pos, pos + len) of the exponent's words (len <= 8).
inline uint32_t ExponentBits(const uint32_t* e, uint32_t words, uint32_t pos, uint32_t len) {
  uint32_t value = 0;
  for (uint32_t k = len; k-- > 0;) {
    uint32_t bit = pos + k;
    uint32_t b = bit / 32 < words ? (e[bit / 32] >> (bit % 32)) & 1 : 0;
    value = (value << 1) | b;
  }
  return value;
}

// Constant-time table read: every entry is touched.
inline void SelectEntry(const uint64_t* table, uint32_t entries, uint32_t size, uint32_t index, uint64_t* out) {
  memset(out, 0, size * sizeof(uint64_t));
  for (uint32_t k = 0; k < entries; ++k) {
    uint64_t diff = uint64_t{k ^ index};
    uint64_t mask = 0 - ((diff - 1) >> 63);  // all ones when k == index
    const uint64_t* entry = table + size_t{k} * size;
    for (uint32_t j = 0; j < size; ++j) {
      out[j] |= entry[j] & mask;
    }
  }
}

inline uint32_t WindowWidth(uint32_t exponentBits) {
  if (exponentBits > 1536) {
    return 6;
  }
  if (exponentBits > 256) {
    return 5;
  }
  return 4;
}

// acc = base^e for a public exponent: left to right, square and multiply.
template <class Engine>
void WalkPublic(Engine& eng, const uint64_t* base, const WQCC_BigNum* e, uint64_t* acc) {
  memcpy(acc, base, eng.Size() * sizeof(uint64_t));
  for (uint32_t bit = WQCC_BnBitLength(e) - 1; bit-- > 0;) {
    eng.Sqr(acc, acc);
    if ((e->words[bit / 32] >> (bit % 32)) & 1) {
      eng.Mul(acc, base, acc);
    }
  }
}

// acc = base^e in fixed windows over all 32 len(e) bits: the same squarings
// and products whatever the bits, and a table read that touches every
// entry. table holds 2^width elements, sel one.
template <class Engine>
void WalkFixedWindow(Engine& eng, const uint64_t* one, const uint64_t* base, const WQCC_BigNum* e, uint32_t width,
                     uint64_t* table, uint64_t* sel, uint64_t* acc) {
  const uint32_t size = eng.Size();
  const uint32_t entries = 1u << width;
  memcpy(table, one, size * sizeof(uint64_t));
  memcpy(table + size, base, size * sizeof(uint64_t));
  for (uint32_t i = 2; i < entries; ++i) {
    if (i % 2 == 0) {
      eng.Sqr(table + size_t{i / 2} * size, table + size_t{i} * size);
    } else {
      eng.Mul(table + size_t{i - 1} * size, base, table + size_t{i} * size);
    }
  }
  const uint32_t totalBits = 32 * e->length;
  const uint32_t windows = (totalBits + width - 1) / width;
  uint32_t pos = (windows - 1) * width;
  eng.Select(table, entries, ExponentBits(e->words, e->length, pos, totalBits - pos), acc);
  while (pos > 0) {
    pos -= width;
    for (uint32_t s = 0; s < width; ++s) {
      eng.Sqr(acc, acc);
    }
    eng.Select(table, entries, ExponentBits(e->words, e->length, pos, width), sel);
    eng.Mul(acc, sel, acc);
  }
}

}  // namespace wqbn
