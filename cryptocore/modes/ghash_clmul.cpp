// GHASH with PCLMULQDQ on 128-bit registers: eight blocks per reduction.
// Blocks are byte-reversed so that the field's reflected bit order becomes
// a shift by one after the carry-less product (the method of Gueron and
// Kounavis); the powers of H are kept in that form.
#include <immintrin.h>

#include "modes/ghash.h"
#include "modes/ghash_clmul_inl.h"

namespace wqcc {

namespace {

WQ_CLMUL_TARGET void Init(const uint8_t h[16], uint8_t powers[256]) {
  const __m128i hr = clmul::Reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
  __m128i p = hr;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(powers + 16 * 15), p);
  for (int i = 2; i <= 16; ++i) {
    p = clmul::Multiply(p, hr);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(powers + 16 * (16 - i)), p);
  }
}

WQ_CLMUL_TARGET void Blocks(const uint8_t powers[256], uint8_t y[16], const uint8_t* data, size_t blocks) {
  __m128i acc = clmul::Reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
  for (; blocks >= 8; blocks -= 8, data += 128) {
    acc = clmul::Aggregate(powers, acc, data, 8);
  }
  if (blocks != 0) {
    acc = clmul::Aggregate(powers, acc, data, blocks);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), clmul::Reverse(acc));
}

}  // namespace

// Plain entry points, callable from code built for any target.
void GhashClmulInit(const uint8_t h[16], uint8_t powers[256]) { Init(h, powers); }
void GhashClmulBlocks(const uint8_t powers[256], uint8_t y[16], const uint8_t* data, size_t blocks) {
  Blocks(powers, y, data, blocks);
}

}  // namespace wqcc
