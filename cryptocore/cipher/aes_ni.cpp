// AES on AES-NI with 128-bit registers: eight blocks in flight for the
// parallel modes, one for CBC encryption.
#include <immintrin.h>

#include "cipher/aes_core.h"

#define WQ_AESNI __attribute__((target("aes,sse4.1")))

namespace wqcc {
namespace {

struct RoundKeys {
  __m128i k[15];
  unsigned rounds;
};

WQ_AESNI inline void LoadEnc(const WQCC_AesKey* key, RoundKeys* rk) {
  rk->rounds = key->rounds;
  for (unsigned r = 0; r <= rk->rounds; ++r) {
    rk->k[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(AesEncRoundKey(key, r)));
  }
}

WQ_AESNI inline void LoadDec(const WQCC_AesKey* key, RoundKeys* rk) {
  rk->rounds = key->rounds;
  for (unsigned r = 0; r <= rk->rounds; ++r) {
    rk->k[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(AesDecRoundKey(key, r)));
  }
}

// Round-key registers hold key material; clear them before returning.
WQ_AESNI inline void Clear(RoundKeys* rk) {
  volatile __m128i* p = rk->k;
  for (unsigned r = 0; r < 15; ++r) {
    p[r] = _mm_setzero_si128();
  }
}

WQ_AESNI inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
WQ_AESNI inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

WQ_AESNI inline __m128i Enc1(const RoundKeys& rk, __m128i b) {
  b = _mm_xor_si128(b, rk.k[0]);
  for (unsigned r = 1; r < rk.rounds; ++r) {
    b = _mm_aesenc_si128(b, rk.k[r]);
  }
  return _mm_aesenclast_si128(b, rk.k[rk.rounds]);
}

WQ_AESNI inline __m128i Dec1(const RoundKeys& rk, __m128i b) {
  b = _mm_xor_si128(b, rk.k[0]);
  for (unsigned r = 1; r < rk.rounds; ++r) {
    b = _mm_aesdec_si128(b, rk.k[r]);
  }
  return _mm_aesdeclast_si128(b, rk.k[rk.rounds]);
}

// Eight blocks in named registers: the compilers keep them out of memory
// only when no array index is left after inlining.
#define WQ_FOR8(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7)
#define WQ_DECLARE8 __m128i b0, b1, b2, b3, b4, b5, b6, b7

#define WQ_ROUNDS8(first, round, last)                  \
  do {                                                  \
    const __m128i k0_ = rk.k[0];                        \
    WQ_FOR8(WQ_XOR_K0)                                  \
    for (unsigned r_ = 1; r_ < rk.rounds; ++r_) {       \
      const __m128i k_ = rk.k[r_];                      \
      WQ_FOR8(round)                                    \
    }                                                   \
    const __m128i kl_ = rk.k[rk.rounds];                \
    WQ_FOR8(last)                                       \
  } while (0)
#define WQ_XOR_K0(i) b##i = _mm_xor_si128(b##i, k0_);
#define WQ_ENC(i) b##i = _mm_aesenc_si128(b##i, k_);
#define WQ_ENCLAST(i) b##i = _mm_aesenclast_si128(b##i, kl_);
#define WQ_DEC(i) b##i = _mm_aesdec_si128(b##i, k_);
#define WQ_DECLAST(i) b##i = _mm_aesdeclast_si128(b##i, kl_);
#define WQ_ENC8() WQ_ROUNDS8(WQ_XOR_K0, WQ_ENC, WQ_ENCLAST)
#define WQ_DEC8() WQ_ROUNDS8(WQ_XOR_K0, WQ_DEC, WQ_DECLAST)

// T * alpha in GF(2^128) with the XTS (little-endian) bit order.
WQ_AESNI inline __m128i MulAlpha(__m128i t) {
  const __m128i signs = _mm_srai_epi32(t, 31);
  const __m128i carry = _mm_and_si128(_mm_shuffle_epi32(signs, _MM_SHUFFLE(0, 1, 0, 3)), _mm_set_epi32(0, 1, 0, 0x87));
  return _mm_xor_si128(_mm_slli_epi64(t, 1), carry);
}

WQ_AESNI void Encrypt1(const WQCC_AesKey* key, const uint8_t* in, uint8_t* out) {
  const unsigned rounds = key->rounds;
  __m128i b = _mm_xor_si128(Load(in), _mm_load_si128(reinterpret_cast<const __m128i*>(AesEncRoundKey(key, 0))));
  for (unsigned r = 1; r < rounds; ++r) {
    b = _mm_aesenc_si128(b, _mm_load_si128(reinterpret_cast<const __m128i*>(AesEncRoundKey(key, r))));
  }
  Store(out, _mm_aesenclast_si128(b, _mm_load_si128(reinterpret_cast<const __m128i*>(AesEncRoundKey(key, rounds)))));
}

WQ_AESNI void Decrypt1(const WQCC_AesKey* key, const uint8_t* in, uint8_t* out) {
  const unsigned rounds = key->rounds;
  __m128i b = _mm_xor_si128(Load(in), _mm_load_si128(reinterpret_cast<const __m128i*>(AesDecRoundKey(key, 0))));
  for (unsigned r = 1; r < rounds; ++r) {
    b = _mm_aesdec_si128(b, _mm_load_si128(reinterpret_cast<const __m128i*>(AesDecRoundKey(key, r))));
  }
  Store(out, _mm_aesdeclast_si128(b, _mm_load_si128(reinterpret_cast<const __m128i*>(AesDecRoundKey(key, rounds)))));
}

WQ_AESNI void EcbEncrypt(const WQCC_AesKey* key, const uint8_t* in, uint8_t* out, size_t blocks) {
  RoundKeys rk;
  LoadEnc(key, &rk);
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
    WQ_DECLARE8;
#define WQ_LOAD(i) b##i = Load(in + 16 * i);
#define WQ_STORE(i) Store(out + 16 * i, b##i);
    WQ_FOR8(WQ_LOAD)
    WQ_ENC8();
    WQ_FOR8(WQ_STORE)
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    Store(out, Enc1(rk, Load(in)));
  }
  Clear(&rk);
}

WQ_AESNI void EcbDecrypt(const WQCC_AesKey* key, const uint8_t* in, uint8_t* out, size_t blocks) {
  RoundKeys rk;
  LoadDec(key, &rk);
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
    WQ_DECLARE8;
    WQ_FOR8(WQ_LOAD)
    WQ_DEC8();
    WQ_FOR8(WQ_STORE)
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    Store(out, Dec1(rk, Load(in)));
  }
  Clear(&rk);
}

WQ_AESNI void CbcEncrypt(const WQCC_AesKey* key, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  RoundKeys rk;
  LoadEnc(key, &rk);
  __m128i c = Load(iv);
  // Serial by nature: the fixed-round variants keep every key in a register.
  if (rk.rounds == 14) {
    for (; blocks > 0; --blocks, in += 16, out += 16) {
      __m128i b = _mm_xor_si128(_mm_xor_si128(Load(in), c), rk.k[0]);
      b = _mm_aesenc_si128(b, rk.k[1]);
      b = _mm_aesenc_si128(b, rk.k[2]);
      b = _mm_aesenc_si128(b, rk.k[3]);
      b = _mm_aesenc_si128(b, rk.k[4]);
      b = _mm_aesenc_si128(b, rk.k[5]);
      b = _mm_aesenc_si128(b, rk.k[6]);
      b = _mm_aesenc_si128(b, rk.k[7]);
      b = _mm_aesenc_si128(b, rk.k[8]);
      b = _mm_aesenc_si128(b, rk.k[9]);
      b = _mm_aesenc_si128(b, rk.k[10]);
      b = _mm_aesenc_si128(b, rk.k[11]);
      b = _mm_aesenc_si128(b, rk.k[12]);
      b = _mm_aesenc_si128(b, rk.k[13]);
      c = _mm_aesenclast_si128(b, rk.k[14]);
      Store(out, c);
    }
  } else {
    for (; blocks > 0; --blocks, in += 16, out += 16) {
      c = Enc1(rk, _mm_xor_si128(Load(in), c));
      Store(out, c);
    }
  }
  Store(iv, c);
  Clear(&rk);
}

WQ_AESNI void CbcDecrypt(const WQCC_AesKey* key, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  RoundKeys rk;
  LoadDec(key, &rk);
  __m128i prev = Load(iv);
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
    WQ_DECLARE8;
    WQ_FOR8(WQ_LOAD)
    // The ciphertext is read again for chaining unless out == in has
    // overwritten it; keep the last block of the batch aside first.
    const __m128i last = b7;
    WQ_DEC8();
    if (in != out) {
      b0 = _mm_xor_si128(b0, prev);
#define WQ_CHAIN(i) b##i = _mm_xor_si128(b##i, Load(in + 16 * (i - 1)));
      WQ_CHAIN(1) WQ_CHAIN(2) WQ_CHAIN(3) WQ_CHAIN(4) WQ_CHAIN(5) WQ_CHAIN(6) WQ_CHAIN(7)
      WQ_FOR8(WQ_STORE)
    } else {
      // In place: chain from the top so that no block is read after it
      // was overwritten.
      b7 = _mm_xor_si128(b7, Load(in + 16 * 6));
      Store(out + 16 * 7, b7);
      b6 = _mm_xor_si128(b6, Load(in + 16 * 5));
      Store(out + 16 * 6, b6);
      b5 = _mm_xor_si128(b5, Load(in + 16 * 4));
      Store(out + 16 * 5, b5);
      b4 = _mm_xor_si128(b4, Load(in + 16 * 3));
      Store(out + 16 * 4, b4);
      b3 = _mm_xor_si128(b3, Load(in + 16 * 2));
      Store(out + 16 * 3, b3);
      b2 = _mm_xor_si128(b2, Load(in + 16 * 1));
      Store(out + 16 * 2, b2);
      b1 = _mm_xor_si128(b1, Load(in));
      Store(out + 16 * 1, b1);
      Store(out, _mm_xor_si128(b0, prev));
    }
    prev = last;
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    const __m128i c = Load(in);
    Store(out, _mm_xor_si128(Dec1(rk, c), prev));
    prev = c;
  }
  Store(iv, prev);
  Clear(&rk);
}

WQ_AESNI void XtsEncrypt(const WQCC_AesKey* key, uint8_t tweak[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  RoundKeys rk;
  LoadEnc(key, &rk);
  __m128i t = Load(tweak);
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
    WQ_DECLARE8;
    __m128i t0, t1, t2, t3, t4, t5, t6, t7;
#define WQ_TWEAK(i) \
  t##i = t;         \
  t = MulAlpha(t);  \
  b##i = _mm_xor_si128(Load(in + 16 * i), t##i);
#define WQ_UNTWEAK(i) Store(out + 16 * i, _mm_xor_si128(b##i, t##i));
    WQ_FOR8(WQ_TWEAK)
    WQ_ENC8();
    WQ_FOR8(WQ_UNTWEAK)
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    Store(out, _mm_xor_si128(Enc1(rk, _mm_xor_si128(Load(in), t)), t));
    t = MulAlpha(t);
  }
  Store(tweak, t);
  Clear(&rk);
}

WQ_AESNI void XtsDecrypt(const WQCC_AesKey* key, uint8_t tweak[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  RoundKeys rk;
  LoadDec(key, &rk);
  __m128i t = Load(tweak);
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
    WQ_DECLARE8;
    __m128i t0, t1, t2, t3, t4, t5, t6, t7;
#define WQ_TWEAK(i) \
  t##i = t;         \
  t = MulAlpha(t);  \
  b##i = _mm_xor_si128(Load(in + 16 * i), t##i);
#define WQ_UNTWEAK(i) Store(out + 16 * i, _mm_xor_si128(b##i, t##i));
    WQ_FOR8(WQ_TWEAK)
    WQ_DEC8();
    WQ_FOR8(WQ_UNTWEAK)
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    Store(out, _mm_xor_si128(Dec1(rk, _mm_xor_si128(Load(in), t)), t));
    t = MulAlpha(t);
  }
  Store(tweak, t);
  Clear(&rk);
}

WQ_AESNI void Ctr32(const WQCC_AesKey* key, uint8_t ctr[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  RoundKeys rk;
  LoadEnc(key, &rk);
  const __m128i base = Load(ctr);
  uint32_t n = __builtin_bswap32(static_cast<uint32_t>(_mm_extract_epi32(base, 3)));
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
    WQ_DECLARE8;
#define WQ_COUNTER(i) b##i = _mm_insert_epi32(base, static_cast<int>(__builtin_bswap32(n + i##u)), 3);
#define WQ_XOR_IN(i) Store(out + 16 * i, _mm_xor_si128(b##i, Load(in + 16 * i)));
    WQ_FOR8(WQ_COUNTER)
    n += 8;
    WQ_ENC8();
    WQ_FOR8(WQ_XOR_IN)
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    const __m128i b = _mm_insert_epi32(base, static_cast<int>(__builtin_bswap32(n)), 3);
    ++n;
    Store(out, _mm_xor_si128(Enc1(rk, b), Load(in)));
  }
  Store(ctr, _mm_insert_epi32(base, static_cast<int>(__builtin_bswap32(n)), 3));
  Clear(&rk);
}

}  // namespace

// Plain entry points so that code built for other targets may call them.
void AesNiEncrypt1(const WQCC_AesKey* k, const uint8_t* in, uint8_t* out) { Encrypt1(k, in, out); }
void AesNiDecrypt1(const WQCC_AesKey* k, const uint8_t* in, uint8_t* out) { Decrypt1(k, in, out); }
void AesNiCbcEncrypt(const WQCC_AesKey* k, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  CbcEncrypt(k, iv, in, out, blocks);
}

const AesBulk kAesBulkAesNi = {Encrypt1,   Decrypt1,   EcbEncrypt, EcbDecrypt, CbcEncrypt,
                               CbcDecrypt, XtsEncrypt, XtsDecrypt, Ctr32};

}  // namespace wqcc
