// AES on VAES with 256-bit registers (two blocks per register, sixteen in
// flight) for the parallel modes; single blocks and CBC encryption use the
// 128-bit AES-NI forms.
#include <immintrin.h>

#include "cipher/aes_core.h"

#define WQ_VAES __attribute__((target("vaes,vpclmulqdq,avx2,aes,pclmul,sse4.1")))

namespace wqcc {
namespace {

constexpr int kLanes = 8;  // 256-bit registers per batch

struct WideKeys {
  __m256i k[15];
  unsigned rounds;
};

WQ_VAES inline void LoadWide(const uint8_t* (*slot)(const WQCC_AesKey*, unsigned), const WQCC_AesKey* key,
                             WideKeys* rk) {
  rk->rounds = key->rounds;
  for (unsigned r = 0; r <= rk->rounds; ++r) {
    rk->k[r] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(slot(key, r))));
  }
}

WQ_VAES inline void Clear(WideKeys* rk) {
  volatile __m256i* p = rk->k;
  for (unsigned r = 0; r < 15; ++r) {
    p[r] = _mm256_setzero_si256();
  }
}

WQ_VAES inline __m256i Load2(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
WQ_VAES inline void Store2(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
WQ_VAES inline __m128i Load1(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
WQ_VAES inline void Store1(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Single registers (the short tails).
WQ_VAES inline __m256i Enc2(const WideKeys& rk, __m256i b) {
  b = _mm256_xor_si256(b, rk.k[0]);
  for (unsigned r = 1; r < rk.rounds; ++r) {
    b = _mm256_aesenc_epi128(b, rk.k[r]);
  }
  return _mm256_aesenclast_epi128(b, rk.k[rk.rounds]);
}

WQ_VAES inline __m256i Dec2(const WideKeys& rk, __m256i b) {
  b = _mm256_xor_si256(b, rk.k[0]);
  for (unsigned r = 1; r < rk.rounds; ++r) {
    b = _mm256_aesdec_epi128(b, rk.k[r]);
  }
  return _mm256_aesdeclast_epi128(b, rk.k[rk.rounds]);
}

// Eight registers in named variables, so that no array index keeps them in
// memory after inlining.
#define WQ_FOR8(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7)
#define WQ_DECLARE8 __m256i b0, b1, b2, b3, b4, b5, b6, b7
#define WQ_ROUNDS8(round, last)                    \
  do {                                             \
    const __m256i k0_ = rk.k[0];                   \
    WQ_FOR8(WQ_XOR_K0)                             \
    for (unsigned r_ = 1; r_ < rk.rounds; ++r_) {  \
      const __m256i k_ = rk.k[r_];                 \
      WQ_FOR8(round)                               \
    }                                              \
    const __m256i kl_ = rk.k[rk.rounds];           \
    WQ_FOR8(last)                                  \
  } while (0)
#define WQ_XOR_K0(i) b##i = _mm256_xor_si256(b##i, k0_);
#define WQ_ENC(i) b##i = _mm256_aesenc_epi128(b##i, k_);
#define WQ_ENCLAST(i) b##i = _mm256_aesenclast_epi128(b##i, kl_);
#define WQ_DEC(i) b##i = _mm256_aesdec_epi128(b##i, k_);
#define WQ_DECLAST(i) b##i = _mm256_aesdeclast_epi128(b##i, kl_);
#define WQ_ENC8() WQ_ROUNDS8(WQ_ENC, WQ_ENCLAST)
#define WQ_DEC8() WQ_ROUNDS8(WQ_DEC, WQ_DECLAST)
#define WQ_LOAD(i) b##i = Load2(in + 32 * i);
#define WQ_STORE(i) Store2(out + 32 * i, b##i);

// One block in the low lane of a 256-bit register.
WQ_VAES inline __m128i Enc1(const WideKeys& rk, __m128i b) {
  b = _mm_xor_si128(b, _mm256_castsi256_si128(rk.k[0]));
  for (unsigned r = 1; r < rk.rounds; ++r) {
    b = _mm_aesenc_si128(b, _mm256_castsi256_si128(rk.k[r]));
  }
  return _mm_aesenclast_si128(b, _mm256_castsi256_si128(rk.k[rk.rounds]));
}

WQ_VAES inline __m128i Dec1(const WideKeys& rk, __m128i b) {
  b = _mm_xor_si128(b, _mm256_castsi256_si128(rk.k[0]));
  for (unsigned r = 1; r < rk.rounds; ++r) {
    b = _mm_aesdec_si128(b, _mm256_castsi256_si128(rk.k[r]));
  }
  return _mm_aesdeclast_si128(b, _mm256_castsi256_si128(rk.k[rk.rounds]));
}

const uint8_t* EncSlot(const WQCC_AesKey* k, unsigned r) { return AesEncRoundKey(k, r); }
const uint8_t* DecSlot(const WQCC_AesKey* k, unsigned r) { return AesDecRoundKey(k, r); }

// Each 128-bit lane times alpha (XTS bit order).
WQ_VAES inline __m256i MulAlpha(__m256i t) {
  const __m256i signs = _mm256_srai_epi32(t, 31);
  const __m256i carry = _mm256_and_si256(_mm256_shuffle_epi32(signs, _MM_SHUFFLE(0, 1, 0, 3)),
                                         _mm256_set_epi32(0, 1, 0, 0x87, 0, 1, 0, 0x87));
  return _mm256_xor_si256(_mm256_slli_epi64(t, 1), carry);
}

WQ_VAES inline __m128i MulAlpha1(__m128i t) { return _mm256_castsi256_si128(MulAlpha(_mm256_castsi128_si256(t))); }

// Each 128-bit lane times alpha^n, n given per 64-bit half in `n` (the same
// for both halves of a lane, at most 56) and 64 - n in `rest`: a shift by n
// bits with the bits shifted out of the top reduced by x^7 + x^2 + x + 1.
// No result depends on another, unlike repeated MulAlpha.
WQ_VAES inline __m256i MulAlphaPow(__m256i t, __m256i n, __m256i rest) {
  const __m256i shifted = _mm256_sllv_epi64(t, n);
  const __m256i carries = _mm256_shuffle_epi32(_mm256_srlv_epi64(t, rest), _MM_SHUFFLE(1, 0, 3, 2));
  const __m256i reduced = _mm256_clmulepi64_epi128(carries, _mm256_set_epi64x(0, 0x87, 0, 0x87), 0x00);
  return _mm256_xor_si256(shifted, _mm256_blend_epi32(reduced, carries, 0xCC));
}

WQ_VAES void EcbEncrypt(const WQCC_AesKey* key, const uint8_t* in, uint8_t* out, size_t blocks) {
  WideKeys rk;
  LoadWide(EncSlot, key, &rk);
  for (; blocks >= 2 * kLanes; blocks -= 2 * kLanes, in += 32 * kLanes, out += 32 * kLanes) {
    WQ_DECLARE8;
    WQ_FOR8(WQ_LOAD)
    WQ_ENC8();
    WQ_FOR8(WQ_STORE)
  }
  for (; blocks >= 2; blocks -= 2, in += 32, out += 32) {
    Store2(out, Enc2(rk, Load2(in)));
  }
  if (blocks != 0) {
    Store1(out, Enc1(rk, Load1(in)));
  }
  Clear(&rk);
}

WQ_VAES void EcbDecrypt(const WQCC_AesKey* key, const uint8_t* in, uint8_t* out, size_t blocks) {
  WideKeys rk;
  LoadWide(DecSlot, key, &rk);
  for (; blocks >= 2 * kLanes; blocks -= 2 * kLanes, in += 32 * kLanes, out += 32 * kLanes) {
    WQ_DECLARE8;
    WQ_FOR8(WQ_LOAD)
    WQ_DEC8();
    WQ_FOR8(WQ_STORE)
  }
  for (; blocks >= 2; blocks -= 2, in += 32, out += 32) {
    Store2(out, Dec2(rk, Load2(in)));
  }
  if (blocks != 0) {
    Store1(out, Dec1(rk, Load1(in)));
  }
  Clear(&rk);
}

WQ_VAES void CbcDecrypt(const WQCC_AesKey* key, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  WideKeys rk;
  LoadWide(DecSlot, key, &rk);
  __m128i prev = Load1(iv);
  for (; blocks >= 2 * kLanes; blocks -= 2 * kLanes, in += 32 * kLanes, out += 32 * kLanes) {
    WQ_DECLARE8;
    WQ_FOR8(WQ_LOAD)
    const __m256i first = _mm256_inserti128_si256(_mm256_castsi128_si256(prev), _mm256_castsi256_si128(b0), 1);
    const __m128i last = _mm256_extracti128_si256(b7, 1);
    WQ_DEC8();
    // Chaining values are the ciphertext 16 bytes back; written from the
    // top down, no block is read after out == in overwrote it.
#define WQ_CHAIN(i) Store2(out + 32 * i, _mm256_xor_si256(b##i, Load2(in + 32 * i - 16)));
    WQ_CHAIN(7) WQ_CHAIN(6) WQ_CHAIN(5) WQ_CHAIN(4) WQ_CHAIN(3) WQ_CHAIN(2) WQ_CHAIN(1)
    Store2(out, _mm256_xor_si256(b0, first));
    prev = last;
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    const __m128i c = Load1(in);
    Store1(out, _mm_xor_si128(Dec1(rk, c), prev));
    prev = c;
  }
  Store1(iv, prev);
  Clear(&rk);
}

WQ_VAES void XtsCrypt(const WideKeys& rk, bool decrypt, uint8_t tweak[16], const uint8_t* in, uint8_t* out,
                      size_t blocks) {
  __m128i t = Load1(tweak);
  if (blocks >= 2 * kLanes) {
    // Register i of a batch holds T alpha^(2i) and T alpha^(2i+1), each
    // computed straight from the batch's T.
    __m256i base = _mm256_broadcastsi128_si256(t);
    const __m256i sixteen = _mm256_set1_epi64x(16);
    const __m256i fortyEight = _mm256_set1_epi64x(48);
    for (; blocks >= 2 * kLanes; blocks -= 2 * kLanes, in += 32 * kLanes, out += 32 * kLanes) {
      WQ_DECLARE8;
      __m256i t0, t1, t2, t3, t4, t5, t6, t7;
#define WQ_TWEAK(i)                                                                   \
  t##i = MulAlphaPow(base, _mm256_set_epi64x(2 * i + 1, 2 * i + 1, 2 * i, 2 * i),     \
                     _mm256_set_epi64x(63 - 2 * i, 63 - 2 * i, 64 - 2 * i, 64 - 2 * i)); \
  b##i = _mm256_xor_si256(Load2(in + 32 * i), t##i);
#define WQ_UNTWEAK(i) Store2(out + 32 * i, _mm256_xor_si256(b##i, t##i));
      WQ_FOR8(WQ_TWEAK)
      if (decrypt) {
        WQ_DEC8();
      } else {
        WQ_ENC8();
      }
      WQ_FOR8(WQ_UNTWEAK)
      base = MulAlphaPow(base, sixteen, fortyEight);
    }
    t = _mm256_castsi256_si128(base);
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    const __m128i x = _mm_xor_si128(Load1(in), t);
    Store1(out, _mm_xor_si128(decrypt ? Dec1(rk, x) : Enc1(rk, x), t));
    t = MulAlpha1(t);
  }
  Store1(tweak, t);
}

WQ_VAES void XtsEncrypt(const WQCC_AesKey* key, uint8_t tweak[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  WideKeys rk;
  LoadWide(EncSlot, key, &rk);
  XtsCrypt(rk, false, tweak, in, out, blocks);
  Clear(&rk);
}

WQ_VAES void XtsDecrypt(const WQCC_AesKey* key, uint8_t tweak[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  WideKeys rk;
  LoadWide(DecSlot, key, &rk);
  XtsCrypt(rk, true, tweak, in, out, blocks);
  Clear(&rk);
}

WQ_VAES void Ctr32(const WQCC_AesKey* key, uint8_t ctr[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  WideKeys rk;
  LoadWide(EncSlot, key, &rk);
  // With the block byte-reversed the big-endian counter is the low 32-bit
  // word, so a 32-bit add wraps it exactly as the mode requires.
  const __m256i rev = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7,
                                      8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i c0 = Load1(ctr);
  __m256i counters = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(c0), rev);
  counters = _mm256_add_epi32(counters, _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0));
  const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
  for (; blocks >= 2 * kLanes; blocks -= 2 * kLanes, in += 32 * kLanes, out += 32 * kLanes) {
    WQ_DECLARE8;
#define WQ_COUNTER(i)                         \
  b##i = _mm256_shuffle_epi8(counters, rev); \
  counters = _mm256_add_epi32(counters, two);
#define WQ_XOR_IN(i) Store2(out + 32 * i, _mm256_xor_si256(b##i, Load2(in + 32 * i)));
    WQ_FOR8(WQ_COUNTER)
    WQ_ENC8();
    WQ_FOR8(WQ_XOR_IN)
  }
  for (; blocks >= 2; blocks -= 2, in += 32, out += 32) {
    const __m256i b = Enc2(rk, _mm256_shuffle_epi8(counters, rev));
    counters = _mm256_add_epi32(counters, two);
    Store2(out, _mm256_xor_si256(b, Load2(in)));
  }
  __m128i next = _mm256_castsi256_si128(_mm256_shuffle_epi8(counters, rev));
  if (blocks != 0) {
    Store1(out, _mm_xor_si128(Enc1(rk, next), Load1(in)));
    next = _mm256_extracti128_si256(_mm256_shuffle_epi8(counters, rev), 1);
  }
  Store1(ctr, next);
  Clear(&rk);
}

}  // namespace

const AesBulk kAesBulkVaes = {AesNiEncrypt1, AesNiDecrypt1, EcbEncrypt, EcbDecrypt, AesNiCbcEncrypt,
                              CbcDecrypt,    XtsEncrypt,    XtsDecrypt, Ctr32};

}  // namespace wqcc
