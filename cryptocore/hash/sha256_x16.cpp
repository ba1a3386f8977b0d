// SHA-256 over sixteen messages at once, one in each 32-bit lane of the
// AVX-512 registers. A single message cannot go faster than the SHA
// extensions take it, but the many short units of a container entry can:
// sixteen lanes of plain vector rounds outrun two streams on the SHA
// extensions. Only called after the CPU check in hash_dispatch.cpp.
#include <immintrin.h>

#include "hash/hash_internal.h"

// GCC 12 at -O3 takes the "undefined" vectors inside its own AVX-512
// headers for uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define WQCC_X16_TARGET __attribute__((target("avx512f,avx512bw")))
#define WQCC_INLINE inline __attribute__((always_inline))

namespace wqcc {
namespace {

// Three rotations (or two and a shift) folded by one three-way XOR.
template <int a, int b, int c>
WQCC_X16_TARGET WQCC_INLINE __m512i RotXor(__m512i x) {
  return _mm512_ternarylogic_epi32(_mm512_ror_epi32(x, a), _mm512_ror_epi32(x, b), _mm512_ror_epi32(x, c), 0x96);
}

template <int a, int b, int shift>
WQCC_X16_TARGET WQCC_INLINE __m512i RotShiftXor(__m512i x) {
  return _mm512_ternarylogic_epi32(_mm512_ror_epi32(x, a), _mm512_ror_epi32(x, b), _mm512_srli_epi32(x, shift),
                                   0x96);
}

// Block b of every lane as w[i] = word i of the sixteen lanes: each lane's
// 64 bytes are read as one row, big-endian, and the 16 x 16 words turned.
WQCC_X16_TARGET WQCC_INLINE void LoadWords(const uint8_t* const* data, size_t b, __m512i* w) {
  const __m512i swap = _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
  __m512i r[16];
  __m512i t[16];
  for (int l = 0; l < 16; ++l) {
    r[l] = _mm512_shuffle_epi8(_mm512_loadu_si512(data[l] + 64 * b), swap);
  }
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // r[4q + m], 128-bit part k: word 4k + m of lanes 4q .. 4q + 3.
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int m = 0; m < 4; ++m) {
    const __m512i evenLow = _mm512_shuffle_i32x4(r[m], r[4 + m], 0x88);
    const __m512i oddLow = _mm512_shuffle_i32x4(r[m], r[4 + m], 0xDD);
    const __m512i evenHigh = _mm512_shuffle_i32x4(r[8 + m], r[12 + m], 0x88);
    const __m512i oddHigh = _mm512_shuffle_i32x4(r[8 + m], r[12 + m], 0xDD);
    w[m] = _mm512_shuffle_i32x4(evenLow, evenHigh, 0x88);
    w[m + 8] = _mm512_shuffle_i32x4(evenLow, evenHigh, 0xDD);
    w[m + 4] = _mm512_shuffle_i32x4(oddLow, oddHigh, 0x88);
    w[m + 12] = _mm512_shuffle_i32x4(oddLow, oddHigh, 0xDD);
  }
}

}  // namespace

WQCC_X16_TARGET void Sha256BlocksAvx512X16(uint32_t (*state)[16], const uint8_t* const* data, size_t blocks) {
  __m512i s[8];
  for (int i = 0; i < 8; ++i) {
    s[i] = _mm512_loadu_si512(state[i]);
  }
  for (size_t b = 0; b < blocks; ++b) {
    __m512i w[16];
    LoadWords(data, b, w);
    __m512i a = s[0], bb = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    // Unrolled whole, the sixteen schedule words stay in registers.
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
      if (i >= 16) {
        const __m512i w15 = w[(i - 15) & 15];
        const __m512i w2 = w[(i - 2) & 15];
        w[i & 15] = _mm512_add_epi32(_mm512_add_epi32(w[i & 15], RotShiftXor<7, 18, 3>(w15)),
                                     _mm512_add_epi32(w[(i - 7) & 15], RotShiftXor<17, 19, 10>(w2)));
      }
      const __m512i choose = _mm512_ternarylogic_epi32(e, f, g, 0xCA);    // e ? f : g
      const __m512i majority = _mm512_ternarylogic_epi32(a, bb, c, 0xE8);  // at least two of a, b, c
      const __m512i wk = _mm512_add_epi32(w[i & 15], _mm512_set1_epi32(static_cast<int>(kSha256K[i])));
      const __m512i t1 = _mm512_add_epi32(_mm512_add_epi32(h, RotXor<6, 11, 25>(e)), _mm512_add_epi32(choose, wk));
      const __m512i t2 = _mm512_add_epi32(RotXor<2, 13, 22>(a), majority);
      h = g;
      g = f;
      f = e;
      e = _mm512_add_epi32(d, t1);
      d = c;
      c = bb;
      bb = a;
      a = _mm512_add_epi32(t1, t2);
    }
    s[0] = _mm512_add_epi32(s[0], a);
    s[1] = _mm512_add_epi32(s[1], bb);
    s[2] = _mm512_add_epi32(s[2], c);
    s[3] = _mm512_add_epi32(s[3], d);
    s[4] = _mm512_add_epi32(s[4], e);
    s[5] = _mm512_add_epi32(s[5], f);
    s[6] = _mm512_add_epi32(s[6], g);
    s[7] = _mm512_add_epi32(s[7], h);
  }
  for (int i = 0; i < 8; ++i) {
    _mm512_storeu_si512(state[i], s[i]);
  }
}

}  // namespace wqcc
