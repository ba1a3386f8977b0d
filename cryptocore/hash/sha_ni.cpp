// SHA-1 and SHA-256 block functions on the x86 SHA extensions. Only called
// after the CPU check in hash_dispatch.cpp found them.
#include <immintrin.h>

#include <utility>

#include "hash/hash_internal.h"

#define WQCC_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace wqcc {
namespace {

// Rounds 4k..4k+3 of SHA-256. m[k % 4] holds W[4k..4k+3]; the schedule of
// later words is advanced in the slots no longer needed.
template <int k>
WQCC_SHA_TARGET inline __attribute__((always_inline)) void Sha256Quad(__m128i& s0, __m128i& s1, __m128i* m) {
  __m128i msg = _mm_add_epi32(m[k % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * k)));
  s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
  if constexpr (k >= 3 && k <= 14) {
    __m128i tmp = _mm_alignr_epi8(m[k % 4], m[(k + 3) % 4], 4);
    m[(k + 1) % 4] = _mm_add_epi32(m[(k + 1) % 4], tmp);
    m[(k + 1) % 4] = _mm_sha256msg2_epu32(m[(k + 1) % 4], m[k % 4]);
  }
  msg = _mm_shuffle_epi32(msg, 0x0E);
  s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
  if constexpr (k >= 1 && k <= 12) {
    m[(k + 3) % 4] = _mm_sha256msg1_epu32(m[(k + 3) % 4], m[k % 4]);
  }
}

template <int... k>
WQCC_SHA_TARGET inline __attribute__((always_inline)) void Sha256Rounds(__m128i& s0, __m128i& s1, __m128i* m,
                                                                        std::integer_sequence<int, k...>) {
  (Sha256Quad<k>(s0, s1, m), ...);
}

// Rounds 4k..4k+3 of SHA-1; e0 and e1 alternate as the E carrier.
template <int k>
WQCC_SHA_TARGET inline __attribute__((always_inline)) void Sha1Quad(__m128i& abcd, __m128i& e0, __m128i& e1,
                                                                    __m128i* m) {
  __m128i& ea = (k % 2 == 0) ? e0 : e1;
  __m128i& eb = (k % 2 == 0) ? e1 : e0;
  if constexpr (k == 0) {
    ea = _mm_add_epi32(ea, m[0]);
  } else {
    ea = _mm_sha1nexte_epu32(ea, m[k % 4]);
  }
  eb = abcd;
  if constexpr (k >= 3 && k <= 18) {
    m[(k + 1) % 4] = _mm_sha1msg2_epu32(m[(k + 1) % 4], m[k % 4]);
  }
  abcd = _mm_sha1rnds4_epu32(abcd, ea, k / 5);
  if constexpr (k >= 1 && k <= 16) {
    m[(k + 3) % 4] = _mm_sha1msg1_epu32(m[(k + 3) % 4], m[k % 4]);
  }
  if constexpr (k >= 2 && k <= 17) {
    m[(k + 2) % 4] = _mm_xor_si128(m[(k + 2) % 4], m[k % 4]);
  }
}

template <int... k>
WQCC_SHA_TARGET inline __attribute__((always_inline)) void Sha1Rounds(__m128i& abcd, __m128i& e0, __m128i& e1,
                                                                      __m128i* m,
                                                                      std::integer_sequence<int, k...>) {
  (Sha1Quad<k>(abcd, e0, e1, m), ...);
}

// The same rounds for two independent messages. One chain of SHA rounds
// waits on each instruction's result; two chains keep the unit busy.
template <int k>
WQCC_SHA_TARGET inline __attribute__((always_inline)) void Sha256Quad2(__m128i* s0, __m128i* s1, __m128i* ma,
                                                                       __m128i* mb) {
  Sha256Quad<k>(s0[0], s1[0], ma);
  Sha256Quad<k>(s0[1], s1[1], mb);
}

template <int... k>
WQCC_SHA_TARGET inline __attribute__((always_inline)) void Sha256Rounds2(__m128i* s0, __m128i* s1, __m128i* ma,
                                                                         __m128i* mb,
                                                                         std::integer_sequence<int, k...>) {
  (Sha256Quad2<k>(s0, s1, ma, mb), ...);
}

template <int k>
WQCC_SHA_TARGET inline __attribute__((always_inline)) void Sha1Quad2(__m128i* abcd, __m128i* e0, __m128i* e1,
                                                                     __m128i* ma, __m128i* mb) {
  Sha1Quad<k>(abcd[0], e0[0], e1[0], ma);
  Sha1Quad<k>(abcd[1], e0[1], e1[1], mb);
}

template <int... k>
WQCC_SHA_TARGET inline __attribute__((always_inline)) void Sha1Rounds2(__m128i* abcd, __m128i* e0, __m128i* e1,
                                                                       __m128i* ma, __m128i* mb,
                                                                       std::integer_sequence<int, k...>) {
  (Sha1Quad2<k>(abcd, e0, e1, ma, mb), ...);
}

WQCC_SHA_TARGET inline __attribute__((always_inline)) void Sha256Load(const uint32_t* state, __m128i* s0,
                                                                      __m128i* s1) {
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);   // CDAB
  b = _mm_shuffle_epi32(b, 0x1B);       // EFGH
  *s0 = _mm_alignr_epi8(tmp, b, 8);     // ABEF
  *s1 = _mm_blend_epi16(b, tmp, 0xF0);  // CDGH
}

WQCC_SHA_TARGET inline __attribute__((always_inline)) void Sha256Store(__m128i s0, __m128i s1, uint32_t* state) {
  __m128i tmp = _mm_shuffle_epi32(s0, 0x1B);  // FEBA
  s1 = _mm_shuffle_epi32(s1, 0xB1);           // DCHG
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);        // DCBA
  s1 = _mm_alignr_epi8(s1, tmp, 8);           // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

}  // namespace

WQCC_SHA_TARGET void Sha256BlocksShaNi(uint32_t* state, const uint8_t* data, size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);        // CDAB
  s1 = _mm_shuffle_epi32(s1, 0x1B);          // EFGH
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);  // ABEF
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);       // CDGH

  while (blocks-- != 0) {
    const __m128i save0 = s0;
    const __m128i save1 = s1;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
    }
    Sha256Rounds(s0, s1, m, std::make_integer_sequence<int, 16>());
    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
    data += 64;
  }

  tmp = _mm_shuffle_epi32(s0, 0x1B);    // FEBA
  s1 = _mm_shuffle_epi32(s1, 0xB1);     // DCHG
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);  // DCBA
  s1 = _mm_alignr_epi8(s1, tmp, 8);     // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

WQCC_SHA_TARGET void Sha1BlocksShaNi(uint32_t* state, const uint8_t* data, size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  abcd = _mm_shuffle_epi32(abcd, 0x1B);

  while (blocks-- != 0) {
    const __m128i abcdSave = abcd;
    const __m128i eSave = e0;
    __m128i e1;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
    }
    Sha1Rounds(abcd, e0, e1, m, std::make_integer_sequence<int, 20>());
    e0 = _mm_sha1nexte_epu32(e0, eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
    data += 64;
  }

  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

WQCC_SHA_TARGET void Sha256BlocksShaNiX2(uint32_t* stateA, const uint8_t* a, uint32_t* stateB, const uint8_t* b,
                                         size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i s0[2], s1[2];
  Sha256Load(stateA, &s0[0], &s1[0]);
  Sha256Load(stateB, &s0[1], &s1[1]);
  while (blocks-- != 0) {
    const __m128i save0[2] = {s0[0], s0[1]};
    const __m128i save1[2] = {s1[0], s1[1]};
    __m128i ma[4], mb[4];
    for (int i = 0; i < 4; ++i) {
      ma[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * i)), mask);
      mb[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * i)), mask);
    }
    Sha256Rounds2(s0, s1, ma, mb, std::make_integer_sequence<int, 16>());
    for (int l = 0; l < 2; ++l) {
      s0[l] = _mm_add_epi32(s0[l], save0[l]);
      s1[l] = _mm_add_epi32(s1[l], save1[l]);
    }
    a += 64;
    b += 64;
  }
  Sha256Store(s0[0], s1[0], stateA);
  Sha256Store(s0[1], s1[1], stateB);
}

WQCC_SHA_TARGET void Sha1BlocksShaNiX2(uint32_t* stateA, const uint8_t* a, uint32_t* stateB, const uint8_t* b,
                                       size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  uint32_t* states[2] = {stateA, stateB};
  __m128i abcd[2], e0[2], e1[2];
  for (int l = 0; l < 2; ++l) {
    abcd[l] = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l])), 0x1B);
    e0[l] = _mm_set_epi32(static_cast<int>(states[l][4]), 0, 0, 0);
  }
  while (blocks-- != 0) {
    const __m128i abcdSave[2] = {abcd[0], abcd[1]};
    const __m128i eSave[2] = {e0[0], e0[1]};
    __m128i ma[4], mb[4];
    for (int i = 0; i < 4; ++i) {
      ma[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * i)), mask);
      mb[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * i)), mask);
    }
    Sha1Rounds2(abcd, e0, e1, ma, mb, std::make_integer_sequence<int, 20>());
    for (int l = 0; l < 2; ++l) {
      e0[l] = _mm_sha1nexte_epu32(e0[l], eSave[l]);
      abcd[l] = _mm_add_epi32(abcd[l], abcdSave[l]);
    }
    a += 64;
    b += 64;
  }
  for (int l = 0; l < 2; ++l) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l]), _mm_shuffle_epi32(abcd[l], 0x1B));
    states[l][4] = static_cast<uint32_t>(_mm_extract_epi32(e0[l], 3));
  }
}

}  // namespace wqcc
