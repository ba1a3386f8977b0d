// Word-level helpers shared by the big-integer sources.
#pragma once

#include <cstdint>

#include "cryptocore/bignum.h"

namespace wqbn {

// Significant length of the first n words.
inline uint32_t Normalize(const uint32_t* w, uint32_t n) {
  while (n > 0 && w[n - 1] == 0) {
    --n;
  }
  return n;
}

inline uint32_t BitLengthOfWord(uint32_t w) { return w == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(w)); }

// -1, 0, 1 comparing two word strings of the same length n.
inline int CompareWords(const uint32_t* a, const uint32_t* b, uint32_t n) {
  for (uint32_t i = n; i-- > 0;) {
    if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return 0;
}

// a[0..n) -= b[0..n); returns the borrow.
inline uint32_t SubWords(uint32_t* a, const uint32_t* b, uint32_t n) {
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t t = static_cast<uint64_t>(a[i]) - b[i] - borrow;
    a[i] = static_cast<uint32_t>(t);
    borrow = (t >> 32) & 1;
  }
  return static_cast<uint32_t>(borrow);
}

// The first n 64-bit limbs of a word string of wordCount words (zero above).
inline void WordsToLimbs(const uint32_t* w, uint32_t wordCount, uint64_t* limbs, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t lo = 2 * i < wordCount ? w[2 * i] : 0;
    uint64_t hi = 2 * i + 1 < wordCount ? w[2 * i + 1] : 0;
    limbs[i] = lo | (hi << 32);
  }
}

// out = the value of n limbs, normalised; the words beyond out's capacity
// must be zero (not checked).
inline void LimbsToNumber(const uint64_t* limbs, uint32_t n, WQCC_BigNum* out) {
  const uint32_t words = 2 * n < out->capacity ? 2 * n : out->capacity;
  for (uint32_t i = 0; i < words; ++i) {
    out->words[i] = static_cast<uint32_t>(limbs[i / 2] >> (32 * (i % 2)));
  }
  out->length = Normalize(out->words, words);
}

// Bytes of a number with the given capacity in words.
inline size_t BnBytes(uint32_t capacity) { return sizeof(WQCC_BigNum) + sizeof(uint32_t) * size_t{capacity}; }

}  // namespace wqbn
