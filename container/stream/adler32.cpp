// Adler-32 as zlib computes it, 32 bytes a step with AVX2 where the processor
// has it: zlib's own runs a byte at a time, and on data that does not
// compress (stored blocks) it costs more than inflating them.
#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "container/wqzlib.h"

namespace {

constexpr uint32_t kBase = 65521;
// Bytes a run may take before the sums must be reduced: the largest n with
// 255 n (n + 1) / 2 + (n + 1) (kBase - 1) below 2^32, in whole 32-byte steps.
constexpr size_t kRun = 5552 / 32 * 32;

__attribute__((target("avx2"))) uint32_t Avx2(uint32_t adler, const uint8_t* p, size_t n) {
  uint32_t s1 = adler & 0xffff;
  uint32_t s2 = adler >> 16;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                           13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (n >= 32) {
    const size_t run = std::min(n, kRun) / 32 * 32;
    // Per lane: v1 the byte sums (s1 in lane 0), v2 the weighted sums, v3
    // the s1 each step started from, which the step adds 32 times to s2.
    __m256i v1 = _mm256_setr_epi32(static_cast<int>(s1), 0, 0, 0, 0, 0, 0, 0);
    __m256i v2 = zero;
    __m256i v3 = zero;
    for (size_t i = 0; i < run; i += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      v3 = _mm256_add_epi32(v3, v1);
      v1 = _mm256_add_epi32(v1, _mm256_sad_epu8(bytes, zero));
      v2 = _mm256_add_epi32(v2, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    v2 = _mm256_add_epi32(v2, _mm256_slli_epi32(v3, 5));
    alignas(32) uint32_t a[8];
    alignas(32) uint32_t b[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), v1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), v2);
    uint64_t sum1 = 0;
    uint64_t sum2 = s2;
    for (int i = 0; i < 8; ++i) {
      sum1 += a[i];
      sum2 += b[i];
    }
    s1 = static_cast<uint32_t>(sum1 % kBase);
    s2 = static_cast<uint32_t>(sum2 % kBase);
    p += run;
    n -= run;
  }
  for (; n != 0; --n) {
    s1 += *p++;
    s2 += s1;
  }
  return ((s2 % kBase) << 16) | (s1 % kBase);
}

bool HasAvx2() {
  __builtin_cpu_init();  // it may run before the library's own initialisers
  return __builtin_cpu_supports("avx2") != 0;
}
const bool g_avx2 = HasAvx2();

}  // namespace

uint32_t WQZLIB_Adler32(uint32_t adler, const uint8_t* data, size_t length) {
  if (g_avx2) {
    return Avx2(adler, data, length);
  }
  // zlib's takes a 32-bit length.
  while (length != 0) {
    const auto n = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
    adler = static_cast<uint32_t>(adler32(adler, data, n));
    data += n;
    length -= n;
  }
  return adler;
}
