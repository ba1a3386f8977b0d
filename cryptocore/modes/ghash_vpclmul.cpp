// GHASH with VPCLMULQDQ on 256-bit registers: sixteen blocks, two per
// register, per reduction. Same representation as the 128-bit back end.
#include <immintrin.h>

#include "modes/ghash.h"
#include "modes/ghash_clmul_inl.h"

#define WQ_VPCLMUL __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

namespace wqcc {

namespace {

WQ_VPCLMUL void Blocks(const uint8_t powers[256], uint8_t y[16], const uint8_t* data, size_t blocks) {
  const __m256i rev = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                      9, 10, 11, 12, 13, 14, 15);
  __m128i acc = clmul::Reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
  for (; blocks >= 16; blocks -= 16, data += 256) {
    __m256i lo = _mm256_setzero_si256();
    __m256i hi = _mm256_setzero_si256();
    for (int j = 0; j < 8; ++j) {
      __m256i x = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * j)), rev);
      if (j == 0) {
        x = _mm256_xor_si256(x, _mm256_inserti128_si256(_mm256_setzero_si256(), acc, 0));
      }
      const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(powers + 32 * j));
      const __m256i t0 = _mm256_clmulepi64_epi128(x, h, 0x00);
      const __m256i t3 = _mm256_clmulepi64_epi128(x, h, 0x11);
      const __m256i mid =
          _mm256_xor_si256(_mm256_clmulepi64_epi128(x, h, 0x10), _mm256_clmulepi64_epi128(x, h, 0x01));
      lo = _mm256_xor_si256(lo, _mm256_xor_si256(t0, _mm256_bslli_epi128(mid, 8)));
      hi = _mm256_xor_si256(hi, _mm256_xor_si256(t3, _mm256_bsrli_epi128(mid, 8)));
    }
    const __m128i lo128 = _mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
    const __m128i hi128 = _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
    acc = clmul::Reduce(lo128, hi128);
  }
  for (; blocks >= 8; blocks -= 8, data += 128) {
    acc = clmul::Aggregate(powers, acc, data, 8);
  }
  if (blocks != 0) {
    acc = clmul::Aggregate(powers, acc, data, blocks);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), clmul::Reverse(acc));
}

}  // namespace

void GhashVpclmulBlocks(const uint8_t powers[256], uint8_t y[16], const uint8_t* data, size_t blocks) {
  Blocks(powers, y, data, blocks);
}

}  // namespace wqcc
