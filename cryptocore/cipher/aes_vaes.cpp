// AES on VAES with 256-bit registers (two blocks per register, sixteen in
// flight) for the parallel modes; single blocks and CBC encryption use the
// 128-bit AES-NI forms.
#include <immintrin.h>

#include "cipher/aes_core.h"

#define WQ_VAES __attribute__((target("vaes,avx2,aes,sse4.1")))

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

template <int N>
WQ_VAES inline void EncN(const WideKeys& rk, __m256i* b) {
  for (int i = 0; i < N; ++i) {
    b[i] = _mm256_xor_si256(b[i], rk.k[0]);
  }
  for (unsigned r = 1; r < rk.rounds; ++r) {
    const __m256i k = rk.k[r];
    for (int i = 0; i < N; ++i) {
      b[i] = _mm256_aesenc_epi128(b[i], k);
    }
  }
  const __m256i k = rk.k[rk.rounds];
  for (int i = 0; i < N; ++i) {
    b[i] = _mm256_aesenclast_epi128(b[i], k);
  }
}

template <int N>
WQ_VAES inline void DecN(const WideKeys& rk, __m256i* b) {
  for (int i = 0; i < N; ++i) {
    b[i] = _mm256_xor_si256(b[i], rk.k[0]);
  }
  for (unsigned r = 1; r < rk.rounds; ++r) {
    const __m256i k = rk.k[r];
    for (int i = 0; i < N; ++i) {
      b[i] = _mm256_aesdec_epi128(b[i], k);
    }
  }
  const __m256i k = rk.k[rk.rounds];
  for (int i = 0; i < N; ++i) {
    b[i] = _mm256_aesdeclast_epi128(b[i], k);
  }
}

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

WQ_VAES void EcbEncrypt(const WQCC_AesKey* key, const uint8_t* in, uint8_t* out, size_t blocks) {
  WideKeys rk;
  LoadWide(EncSlot, key, &rk);
  for (; blocks >= 2 * kLanes; blocks -= 2 * kLanes, in += 32 * kLanes, out += 32 * kLanes) {
    __m256i b[kLanes];
    for (int i = 0; i < kLanes; ++i) {
      b[i] = Load2(in + 32 * i);
    }
    EncN<kLanes>(rk, b);
    for (int i = 0; i < kLanes; ++i) {
      Store2(out + 32 * i, b[i]);
    }
  }
  for (; blocks >= 2; blocks -= 2, in += 32, out += 32) {
    __m256i b = Load2(in);
    EncN<1>(rk, &b);
    Store2(out, b);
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
    __m256i b[kLanes];
    for (int i = 0; i < kLanes; ++i) {
      b[i] = Load2(in + 32 * i);
    }
    DecN<kLanes>(rk, b);
    for (int i = 0; i < kLanes; ++i) {
      Store2(out + 32 * i, b[i]);
    }
  }
  for (; blocks >= 2; blocks -= 2, in += 32, out += 32) {
    __m256i b = Load2(in);
    DecN<1>(rk, &b);
    Store2(out, b);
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
    __m256i b[kLanes];
    __m256i x[kLanes];
    // Everything is read before anything is written, so in == out works.
    for (int i = 0; i < kLanes; ++i) {
      b[i] = Load2(in + 32 * i);
    }
    x[0] = _mm256_inserti128_si256(_mm256_castsi128_si256(prev), _mm256_castsi256_si128(b[0]), 1);
    for (int i = 1; i < kLanes; ++i) {
      x[i] = Load2(in + 32 * i - 16);
    }
    prev = _mm256_extracti128_si256(b[kLanes - 1], 1);
    DecN<kLanes>(rk, b);
    for (int i = 0; i < kLanes; ++i) {
      Store2(out + 32 * i, _mm256_xor_si256(b[i], x[i]));
    }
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
    __m256i pair = _mm256_inserti128_si256(_mm256_castsi128_si256(t), MulAlpha1(t), 1);
    for (; blocks >= 2 * kLanes; blocks -= 2 * kLanes, in += 32 * kLanes, out += 32 * kLanes) {
      __m256i tw[kLanes];
      __m256i b[kLanes];
      for (int i = 0; i < kLanes; ++i) {
        tw[i] = pair;
        pair = MulAlpha(MulAlpha(pair));
        b[i] = _mm256_xor_si256(Load2(in + 32 * i), tw[i]);
      }
      if (decrypt) {
        DecN<kLanes>(rk, b);
      } else {
        EncN<kLanes>(rk, b);
      }
      for (int i = 0; i < kLanes; ++i) {
        Store2(out + 32 * i, _mm256_xor_si256(b[i], tw[i]));
      }
    }
    t = _mm256_castsi256_si128(pair);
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
    __m256i b[kLanes];
    for (int i = 0; i < kLanes; ++i) {
      b[i] = _mm256_shuffle_epi8(counters, rev);
      counters = _mm256_add_epi32(counters, two);
    }
    EncN<kLanes>(rk, b);
    for (int i = 0; i < kLanes; ++i) {
      Store2(out + 32 * i, _mm256_xor_si256(b[i], Load2(in + 32 * i)));
    }
  }
  for (; blocks >= 2; blocks -= 2, in += 32, out += 32) {
    __m256i b = _mm256_shuffle_epi8(counters, rev);
    counters = _mm256_add_epi32(counters, two);
    EncN<1>(rk, &b);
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
