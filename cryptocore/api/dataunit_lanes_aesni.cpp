// Side-by-side CBC encryption of data units on AES-NI (see dataunit_lanes.h).
#include <immintrin.h>

#include "api/dataunit_lanes.h"
#include "cipher/aes_core.h"

#define WQ_AESNI __attribute__((target("aes,sse4.1")))

namespace wqapi {
namespace {

// Every lane loop is unrolled so that the lanes live in registers.
template <uint32_t L>
WQ_AESNI void Lanes(const __m128i* rk, unsigned rounds, const uint8_t* ivs, const uint8_t* in, uint8_t* out,
                    size_t stride, size_t blocks) {
  __m128i chain[L];
#pragma GCC unroll 8
  for (uint32_t i = 0; i < L; ++i) {
    chain[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ivs + 16 * i));
  }
  for (size_t j = 0; j < blocks; ++j) {
    const size_t off = 16 * j;
    __m128i x[L];
#pragma GCC unroll 8
    for (uint32_t i = 0; i < L; ++i) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * stride + off));
      x[i] = _mm_xor_si128(_mm_xor_si128(p, chain[i]), rk[0]);
    }
    for (unsigned r = 1; r < rounds; ++r) {
#pragma GCC unroll 8
      for (uint32_t i = 0; i < L; ++i) {
        x[i] = _mm_aesenc_si128(x[i], rk[r]);
      }
    }
#pragma GCC unroll 8
    for (uint32_t i = 0; i < L; ++i) {
      chain[i] = _mm_aesenclast_si128(x[i], rk[rounds]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * stride + off), chain[i]);
    }
  }
}

}  // namespace

WQ_AESNI void AesCbcEncryptLanes(const WQCC_AesKey* key, const uint8_t* ivs, const uint8_t* in, uint8_t* out,
                                 size_t stride, uint32_t lanes, size_t blocks) {
  __m128i rk[15];
  const unsigned rounds = key->rounds;
  for (unsigned r = 0; r <= rounds; ++r) {
    rk[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(wqcc::AesEncRoundKey(key, r)));
  }
  switch (lanes) {
    case 8: Lanes<8>(rk, rounds, ivs, in, out, stride, blocks); break;
    case 7: Lanes<7>(rk, rounds, ivs, in, out, stride, blocks); break;
    case 6: Lanes<6>(rk, rounds, ivs, in, out, stride, blocks); break;
    case 5: Lanes<5>(rk, rounds, ivs, in, out, stride, blocks); break;
    case 4: Lanes<4>(rk, rounds, ivs, in, out, stride, blocks); break;
    case 3: Lanes<3>(rk, rounds, ivs, in, out, stride, blocks); break;
    case 2: Lanes<2>(rk, rounds, ivs, in, out, stride, blocks); break;
    case 1: Lanes<1>(rk, rounds, ivs, in, out, stride, blocks); break;
    default: break;
  }
  // The round keys are key material.
  volatile __m128i* wipe = rk;
  for (unsigned r = 0; r < 15; ++r) {
    wipe[r] = _mm_setzero_si128();
  }
}

}  // namespace wqapi
