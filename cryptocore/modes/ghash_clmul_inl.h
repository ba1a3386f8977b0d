// Carry-less multiplication helpers for the GHASH back ends; include only
// from files compiled for PCLMULQDQ.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define WQ_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

namespace wqcc::clmul {

WQ_CLMUL_TARGET inline __m128i Reverse(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// The 256-bit carry-less product a * b, XORed into (lo, hi).
WQ_CLMUL_TARGET inline void MultiplyAdd(__m128i a, __m128i b, __m128i* lo, __m128i* hi) {
  const __m128i t0 = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i t3 = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  *lo = _mm_xor_si128(*lo, _mm_xor_si128(t0, _mm_slli_si128(mid, 8)));
  *hi = _mm_xor_si128(*hi, _mm_xor_si128(t3, _mm_srli_si128(mid, 8)));
}

// Shifts the 256-bit product left by one bit and reduces it modulo the
// field polynomial (in the reflected form).
WQ_CLMUL_TARGET inline __m128i Reduce(__m128i lo, __m128i hi) {
  __m128i c7 = _mm_srli_epi32(lo, 31);
  __m128i c8 = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i c9 = _mm_srli_si128(c7, 12);
  c8 = _mm_slli_si128(c8, 4);
  c7 = _mm_slli_si128(c7, 4);
  lo = _mm_or_si128(lo, c7);
  hi = _mm_or_si128(_mm_or_si128(hi, c8), c9);

  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i b = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i d = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  d = _mm_xor_si128(d, b);
  lo = _mm_xor_si128(lo, d);
  return _mm_xor_si128(hi, lo);
}

WQ_CLMUL_TARGET inline __m128i Multiply(__m128i a, __m128i b) {
  __m128i lo = _mm_setzero_si128();
  __m128i hi = _mm_setzero_si128();
  MultiplyAdd(a, b, &lo, &hi);
  return Reduce(lo, hi);
}

// acc = (acc ^ X_0) H^k ^ X_1 H^(k-1) ^ ... ^ X_(k-1) H for k <= 16 blocks,
// with one reduction. powers holds H^16 .. H^1.
WQ_CLMUL_TARGET inline __m128i Aggregate(const uint8_t* powers, __m128i acc, const uint8_t* data, size_t k) {
  __m128i lo = _mm_setzero_si128();
  __m128i hi = _mm_setzero_si128();
  const uint8_t* p = powers + 16 * (16 - k);
  for (size_t i = 0; i < k; ++i) {
    __m128i x = Reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)));
    if (i == 0) {
      x = _mm_xor_si128(x, acc);
    }
    MultiplyAdd(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), &lo, &hi);
  }
  return Reduce(lo, hi);
}

}  // namespace wqcc::clmul
