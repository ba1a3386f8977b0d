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

// Constant-time table read: every entry is touched. Eight limbs at a time
// are gathered in registers over all entries, so out is written once.
inline uint64_t EntryMask(uint32_t k, uint32_t index) {
  const uint64_t diff = uint64_t{k ^ index};
  return 0 - ((diff - 1) >> 63);  // all ones when k == index
}

inline void SelectEntry(const uint64_t* table, uint32_t entries, uint32_t size, uint32_t index, uint64_t* out) {
  uint32_t j = 0;
  for (; j + 8 <= size; j += 8) {
    uint64_t acc[8] = {};
    for (uint32_t k = 0; k < entries; ++k) {
      const uint64_t mask = EntryMask(k, index);
      const uint64_t* entry = table + size_t{k} * size + j;
      for (int l = 0; l < 8; ++l) {
        acc[l] |= entry[l] & mask;
      }
    }
    memcpy(out + j, acc, sizeof(acc));
  }
  for (; j < size; ++j) {
    uint64_t acc = 0;
    for (uint32_t k = 0; k < entries; ++k) {
      acc |= table[size_t{k} * size + j] & EntryMask(k, index);
    }
    out[j] = acc;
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

// The fixed-window walk of two exponentiations at once, each with its own
// modulus, base, exponent and table: eng.Mul2 and eng.Sqr2 advance both
// (the first three pointers for the one, the last three for the other),
// eng.Select reads one table. Both cover the longer exponent's windows, the
// shorter reading zeros above its top, so the work depends only on lengths.
struct PairWalk {
  const uint64_t* one[2];
  const uint64_t* base[2];
  const WQCC_BigNum* e[2];
  uint64_t* table[2];
  uint64_t* sel[2];
  uint64_t* acc[2];
};

template <class PairEngine>
void WalkFixedWindowPair(PairEngine& eng, const PairWalk& w, uint32_t width) {
  const uint32_t size = eng.Size();
  const uint32_t entries = 1u << width;
  for (int k = 0; k < 2; ++k) {
    memcpy(w.table[k], w.one[k], size * sizeof(uint64_t));
    memcpy(w.table[k] + size, w.base[k], size * sizeof(uint64_t));
  }
  for (uint32_t i = 2; i < entries; ++i) {
    const size_t at = size_t{i} * size;
    if (i % 2 == 0) {
      const size_t half = size_t{i / 2} * size;
      eng.Sqr2(w.table[0] + half, w.table[0] + at, w.table[1] + half, w.table[1] + at);
    } else {
      const size_t prev = size_t{i - 1} * size;
      eng.Mul2(w.table[0] + prev, w.base[0], w.table[0] + at, w.table[1] + prev, w.base[1], w.table[1] + at);
    }
  }
  const uint32_t words = w.e[0]->length > w.e[1]->length ? w.e[0]->length : w.e[1]->length;
  const uint32_t totalBits = 32 * words;
  const uint32_t windows = (totalBits + width - 1) / width;
  uint32_t pos = (windows - 1) * width;
  for (int k = 0; k < 2; ++k) {
    eng.Select(w.table[k], entries, ExponentBits(w.e[k]->words, w.e[k]->length, pos, totalBits - pos), w.acc[k]);
  }
  while (pos > 0) {
    pos -= width;
    for (uint32_t s = 0; s < width; ++s) {
      eng.Sqr2(w.acc[0], w.acc[0], w.acc[1], w.acc[1]);
    }
    for (int k = 0; k < 2; ++k) {
      eng.Select(w.table[k], entries, ExponentBits(w.e[k]->words, w.e[k]->length, pos, width), w.sel[k]);
    }
    eng.Mul2(w.acc[0], w.sel[0], w.acc[0], w.acc[1], w.sel[1], w.acc[1]);
  }
}

}  // namespace wqbn
