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

WQ_AESNI inline void Enc8(const RoundKeys& rk, __m128i* b) {
  for (int i = 0; i < 8; ++i) {
    b[i] = _mm_xor_si128(b[i], rk.k[0]);
  }
  for (unsigned r = 1; r < rk.rounds; ++r) {
    const __m128i k = rk.k[r];
    for (int i = 0; i < 8; ++i) {
      b[i] = _mm_aesenc_si128(b[i], k);
    }
  }
  const __m128i k = rk.k[rk.rounds];
  for (int i = 0; i < 8; ++i) {
    b[i] = _mm_aesenclast_si128(b[i], k);
  }
}

WQ_AESNI inline void Dec8(const RoundKeys& rk, __m128i* b) {
  for (int i = 0; i < 8; ++i) {
    b[i] = _mm_xor_si128(b[i], rk.k[0]);
  }
  for (unsigned r = 1; r < rk.rounds; ++r) {
    const __m128i k = rk.k[r];
    for (int i = 0; i < 8; ++i) {
      b[i] = _mm_aesdec_si128(b[i], k);
    }
  }
  const __m128i k = rk.k[rk.rounds];
  for (int i = 0; i < 8; ++i) {
    b[i] = _mm_aesdeclast_si128(b[i], k);
  }
}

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
    __m128i b[8];
    for (int i = 0; i < 8; ++i) {
      b[i] = Load(in + 16 * i);
    }
    Enc8(rk, b);
    for (int i = 0; i < 8; ++i) {
      Store(out + 16 * i, b[i]);
    }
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
    __m128i b[8];
    for (int i = 0; i < 8; ++i) {
      b[i] = Load(in + 16 * i);
    }
    Dec8(rk, b);
    for (int i = 0; i < 8; ++i) {
      Store(out + 16 * i, b[i]);
    }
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
    __m128i c[8];
    __m128i b[8];
    for (int i = 0; i < 8; ++i) {
      c[i] = Load(in + 16 * i);
      b[i] = c[i];
    }
    Dec8(rk, b);
    Store(out, _mm_xor_si128(b[0], prev));
    for (int i = 1; i < 8; ++i) {
      Store(out + 16 * i, _mm_xor_si128(b[i], c[i - 1]));
    }
    prev = c[7];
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
    __m128i tw[8];
    __m128i b[8];
    for (int i = 0; i < 8; ++i) {
      tw[i] = t;
      t = MulAlpha(t);
      b[i] = _mm_xor_si128(Load(in + 16 * i), tw[i]);
    }
    Enc8(rk, b);
    for (int i = 0; i < 8; ++i) {
      Store(out + 16 * i, _mm_xor_si128(b[i], tw[i]));
    }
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
    __m128i tw[8];
    __m128i b[8];
    for (int i = 0; i < 8; ++i) {
      tw[i] = t;
      t = MulAlpha(t);
      b[i] = _mm_xor_si128(Load(in + 16 * i), tw[i]);
    }
    Dec8(rk, b);
    for (int i = 0; i < 8; ++i) {
      Store(out + 16 * i, _mm_xor_si128(b[i], tw[i]));
    }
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
    __m128i b[8];
    for (int i = 0; i < 8; ++i) {
      b[i] = _mm_insert_epi32(base, static_cast<int>(__builtin_bswap32(n + static_cast<uint32_t>(i))), 3);
    }
    n += 8;
    Enc8(rk, b);
    for (int i = 0; i < 8; ++i) {
      Store(out + 16 * i, _mm_xor_si128(b[i], Load(in + 16 * i)));
    }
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
