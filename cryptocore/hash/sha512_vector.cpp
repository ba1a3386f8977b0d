// SHA-512 block functions for CPUs with vector units: the message schedule
// runs two words at a time in vector registers, interleaved with the
// scalar rounds (BMI2 rotations) so that both proceed together. One form
// for AVX2, one for AVX-512VL (single-instruction rotations and three-way
// XOR). Only called after the CPU check in hash_dispatch.cpp.
#include <immintrin.h>

#include "hash/hash_internal.h"
#include "hash/sha512_rounds.h"

#define WQCC_AVX2_TARGET __attribute__((target("avx2,bmi2")))
#define WQCC_AVX512_TARGET __attribute__((target("avx512f,avx512vl,bmi2")))
#define WQCC_INLINE inline __attribute__((always_inline))

namespace wqcc {
namespace {

// (W[t+16], W[t+17]) from the pairs p0 = (W[t], W[t+1]), p1 = (W[t+2],
// W[t+3]), p4 = (W[t+8], ...), p5 = (W[t+10], ...), p7 = (W[t+14], W[t+15]).
WQCC_AVX2_TARGET WQCC_INLINE __m128i Rotr2(__m128i x, int n) {
  return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

WQCC_AVX2_TARGET WQCC_INLINE __m128i NextPairAvx2(__m128i p0, __m128i p1, __m128i p4, __m128i p5,
                                                  __m128i p7) {
  const __m128i w1 = _mm_alignr_epi8(p1, p0, 8);  // W[t+1], W[t+2]
  const __m128i s0 = _mm_xor_si128(_mm_xor_si128(Rotr2(w1, 1), Rotr2(w1, 8)), _mm_srli_epi64(w1, 7));
  const __m128i s1 = _mm_xor_si128(_mm_xor_si128(Rotr2(p7, 19), Rotr2(p7, 61)), _mm_srli_epi64(p7, 6));
  const __m128i w9 = _mm_alignr_epi8(p5, p4, 8);  // W[t+9], W[t+10]
  return _mm_add_epi64(_mm_add_epi64(p0, s0), _mm_add_epi64(w9, s1));
}

WQCC_AVX512_TARGET WQCC_INLINE __m128i NextPairAvx512(__m128i p0, __m128i p1, __m128i p4, __m128i p5,
                                                      __m128i p7) {
  const __m128i w1 = _mm_alignr_epi8(p1, p0, 8);
  const __m128i s0 =
      _mm_ternarylogic_epi64(_mm_ror_epi64(w1, 1), _mm_ror_epi64(w1, 8), _mm_srli_epi64(w1, 7), 0x96);
  const __m128i s1 =
      _mm_ternarylogic_epi64(_mm_ror_epi64(p7, 19), _mm_ror_epi64(p7, 61), _mm_srli_epi64(p7, 6), 0x96);
  const __m128i w9 = _mm_alignr_epi8(p5, p4, 8);
  return _mm_add_epi64(_mm_add_epi64(p0, s0), _mm_add_epi64(w9, s1));
}

}  // namespace

// kw is a ring of sixteen K + W words: the two rounds of a step read their
// pair, then the step's schedule (when given) overwrites it with the pair
// sixteen rounds ahead.
#define SHA512_SCHEDULE_PAIR(j)                                                                   \
  p[j] = NEXT_PAIR(p[j], p[((j) + 1) & 7], p[((j) + 4) & 7], p[((j) + 5) & 7], p[((j) + 7) & 7]); \
  _mm_store_si128(reinterpret_cast<__m128i*>(kw + 2 * (j)),                                       \
                  _mm_add_epi64(p[j], _mm_load_si128(reinterpret_cast<const __m128i*>(k + 2 * (j)))))
#define SHA512_NO_SCHEDULE(j)

#define SHA512_SIXTEEN_STEPS(schedule)                 \
  SHA512_PAIR(a, b, c, d, e, f, g, h, kw[0], kw[1]);   \
  schedule(0);                                         \
  SHA512_PAIR(g, h, a, b, c, d, e, f, kw[2], kw[3]);   \
  schedule(1);                                         \
  SHA512_PAIR(e, f, g, h, a, b, c, d, kw[4], kw[5]);   \
  schedule(2);                                         \
  SHA512_PAIR(c, d, e, f, g, h, a, b, kw[6], kw[7]);   \
  schedule(3);                                         \
  SHA512_PAIR(a, b, c, d, e, f, g, h, kw[8], kw[9]);   \
  schedule(4);                                         \
  SHA512_PAIR(g, h, a, b, c, d, e, f, kw[10], kw[11]); \
  schedule(5);                                         \
  SHA512_PAIR(e, f, g, h, a, b, c, d, kw[12], kw[13]); \
  schedule(6);                                         \
  SHA512_PAIR(c, d, e, f, g, h, a, b, kw[14], kw[15]); \
  schedule(7)

#define SHA512_VECTOR_BLOCKS                                                                           \
  alignas(16) uint64_t kw[16];                                                                         \
  const __m128i swap = _mm_set_epi64x(0x08090a0b0c0d0e0fULL, 0x0001020304050607ULL);                   \
  while (blocks-- != 0) {                                                                              \
    __m128i p[8];                                                                                      \
    for (int j = 0; j < 8; ++j) {                                                                      \
      p[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * j)), swap); \
      _mm_store_si128(                                                                                 \
          reinterpret_cast<__m128i*>(kw + 2 * j),                                                      \
          _mm_add_epi64(p[j], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha512K + 2 * j))));    \
    }                                                                                                  \
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];                                   \
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];                                   \
    uint64_t m0, m1 = b ^ c;                                                                           \
    for (int t = 16; t < 80; t += 16) {                                                                \
      const uint64_t* k = kSha512K + t;                                                                \
      SHA512_SIXTEEN_STEPS(SHA512_SCHEDULE_PAIR);                                                      \
    }                                                                                                  \
    SHA512_SIXTEEN_STEPS(SHA512_NO_SCHEDULE);                                                          \
    state[0] += a;                                                                                     \
    state[1] += b;                                                                                     \
    state[2] += c;                                                                                     \
    state[3] += d;                                                                                     \
    state[4] += e;                                                                                     \
    state[5] += f;                                                                                     \
    state[6] += g;                                                                                     \
    state[7] += h;                                                                                     \
    data += 128;                                                                                       \
  }                                                                                                    \
  WQCC_Wipe(kw, sizeof(kw))

WQCC_AVX2_TARGET void Sha512BlocksAvx2(uint64_t* state, const uint8_t* data, size_t blocks) {
#define NEXT_PAIR NextPairAvx2
  SHA512_VECTOR_BLOCKS;
#undef NEXT_PAIR
}

WQCC_AVX512_TARGET void Sha512BlocksAvx512(uint64_t* state, const uint8_t* data, size_t blocks) {
#define NEXT_PAIR NextPairAvx512
  SHA512_VECTOR_BLOCKS;
#undef NEXT_PAIR
}

}  // namespace wqcc
