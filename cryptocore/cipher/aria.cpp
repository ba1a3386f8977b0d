// ARIA (RFC 5794). SB1 and SB3 are the AES S-box and its inverse, SB4 the
// inverse of SB2. The block is four big-endian words; four tables of 256
// words each carry an S-box's output in three of a word's bytes, so a
// substitution layer and the in-word part of the diffusion layer A are
// sixteen look-ups, and the rest of A is word XORs and byte moves. The key
// schedule runs the same rounds. Look-ups indexed by secret bytes are not
// constant time: cache timing can leak, as with any table-driven cipher.
#include <cstring>

#include "cipher/aes_core.h"
#include "cipher/bytes.h"
#include "cryptocore/cipher.h"
#include "foundation/rtc.h"

namespace {

constexpr uint8_t kSb2[256] = {
    0xe2, 0x4e, 0x54, 0xfc, 0x94, 0xc2, 0x4a, 0xcc, 0x62, 0x0d, 0x6a, 0x46, 0x3c, 0x4d, 0x8b, 0xd1,
    0x5e, 0xfa, 0x64, 0xcb, 0xb4, 0x97, 0xbe, 0x2b, 0xbc, 0x77, 0x2e, 0x03, 0xd3, 0x19, 0x59, 0xc1,
    0x1d, 0x06, 0x41, 0x6b, 0x55, 0xf0, 0x99, 0x69, 0xea, 0x9c, 0x18, 0xae, 0x63, 0xdf, 0xe7, 0xbb,
    0x00, 0x73, 0x66, 0xfb, 0x96, 0x4c, 0x85, 0xe4, 0x3a, 0x09, 0x45, 0xaa, 0x0f, 0xee, 0x10, 0xeb,
    0x2d, 0x7f, 0xf4, 0x29, 0xac, 0xcf, 0xad, 0x91, 0x8d, 0x78, 0xc8, 0x95, 0xf9, 0x2f, 0xce, 0xcd,
    0x08, 0x7a, 0x88, 0x38, 0x5c, 0x83, 0x2a, 0x28, 0x47, 0xdb, 0xb8, 0xc7, 0x93, 0xa4, 0x12, 0x53,
    0xff, 0x87, 0x0e, 0x31, 0x36, 0x21, 0x58, 0x48, 0x01, 0x8e, 0x37, 0x74, 0x32, 0xca, 0xe9, 0xb1,
    0xb7, 0xab, 0x0c, 0xd7, 0xc4, 0x56, 0x42, 0x26, 0x07, 0x98, 0x60, 0xd9, 0xb6, 0xb9, 0x11, 0x40,
    0xec, 0x20, 0x8c, 0xbd, 0xa0, 0xc9, 0x84, 0x04, 0x49, 0x23, 0xf1, 0x4f, 0x50, 0x1f, 0x13, 0xdc,
    0xd8, 0xc0, 0x9e, 0x57, 0xe3, 0xc3, 0x7b, 0x65, 0x3b, 0x02, 0x8f, 0x3e, 0xe8, 0x25, 0x92, 0xe5,
    0x15, 0xdd, 0xfd, 0x17, 0xa9, 0xbf, 0xd4, 0x9a, 0x7e, 0xc5, 0x39, 0x67, 0xfe, 0x76, 0x9d, 0x43,
    0xa7, 0xe1, 0xd0, 0xf5, 0x68, 0xf2, 0x1b, 0x34, 0x70, 0x05, 0xa3, 0x8a, 0xd5, 0x79, 0x86, 0xa8,
    0x30, 0xc6, 0x51, 0x4b, 0x1e, 0xa6, 0x27, 0xf6, 0x35, 0xd2, 0x6e, 0x24, 0x16, 0x82, 0x5f, 0xda,
    0xe6, 0x75, 0xa2, 0xef, 0x2c, 0xb2, 0x1c, 0x9f, 0x5d, 0x6f, 0x80, 0x0a, 0x72, 0x44, 0x9b, 0x6c,
    0x90, 0x0b, 0x5b, 0x33, 0x7d, 0x5a, 0x52, 0xf3, 0x61, 0xa1, 0xf7, 0xb0, 0xd6, 0x3f, 0x7c, 0x6d,
    0xed, 0x14, 0xe0, 0xa5, 0x3d, 0x22, 0xb3, 0xf8, 0x89, 0xde, 0x71, 0x1a, 0xaf, 0xba, 0xb5, 0x81,
};

struct Tables {
  uint32_t s1[256];  // SB1 in bytes 1, 2, 3 (byte 0 the most significant)
  uint32_t s2[256];  // SB2 in bytes 0, 2, 3
  uint32_t x1[256];  // SB3 in bytes 0, 1, 3
  uint32_t x2[256];  // SB4 in bytes 0, 1, 2
};

Tables MakeTables() {
  Tables t{};
  uint8_t sb4[256];
  for (unsigned x = 0; x < 256; ++x) {
    sb4[kSb2[x]] = static_cast<uint8_t>(x);
  }
  for (unsigned x = 0; x < 256; ++x) {
    t.s1[x] = wqcc::kAesSbox[x] * 0x00010101u;
    t.s2[x] = kSb2[x] * 0x01000101u;
    t.x1[x] = wqcc::kAesInvSbox[x] * 0x01010001u;
    t.x2[x] = sb4[x] * 0x01010100u;
  }
  return t;
}
// The S-boxes it reads are constant-initialised, so ready before this.
const Tables kTables = MakeTables();

inline unsigned B0(uint32_t w) { return w >> 24; }
inline unsigned B1(uint32_t w) { return (w >> 16) & 0xff; }
inline unsigned B2(uint32_t w) { return (w >> 8) & 0xff; }
inline unsigned B3(uint32_t w) { return w & 0xff; }

// Substitution with the in-word step of A: each byte of the result is the
// XOR of the other three substituted bytes (odd layer SB1 SB2 SB3 SB4); the
// even layer (SB3 SB4 SB1 SB2) gives the same turned by two bytes.
inline uint32_t SubOdd(uint32_t w) {
  return kTables.s1[B0(w)] ^ kTables.s2[B1(w)] ^ kTables.x1[B2(w)] ^ kTables.x2[B3(w)];
}
inline uint32_t SubEven(uint32_t w) {
  return kTables.x1[B0(w)] ^ kTables.x2[B1(w)] ^ kTables.s1[B2(w)] ^ kTables.s2[B3(w)];
}

inline uint32_t SwapPairs(uint32_t w) { return ((w << 8) & 0xff00ff00u) | ((w >> 8) & 0x00ff00ffu); }
inline uint32_t Turn16(uint32_t w) { return (w << 16) | (w >> 16); }

inline void MixWords(uint32_t* t) {
  t[1] ^= t[2];
  t[2] ^= t[3];
  t[0] ^= t[1];
  t[3] ^= t[1];
  t[2] ^= t[0];
  t[1] ^= t[2];
}

// The rest of A after the in-word step: words mixed, the bytes of three
// words moved, mixed again. The even layer's turned words take the byte
// moves two words on.
inline void Finish(uint32_t* t, int pairs, int turned, int reversed) {
  MixWords(t);
  t[pairs] = SwapPairs(t[pairs]);
  t[turned] = Turn16(t[turned]);
  t[reversed] = __builtin_bswap32(t[reversed]);
  MixWords(t);
}
inline void FinishOdd(uint32_t* t) { Finish(t, 1, 2, 3); }
inline void FinishEven(uint32_t* t) { Finish(t, 3, 0, 1); }

// FO (odd) and FE (even): A(SL(x XOR k)).
inline void RoundOdd(uint32_t* t, const uint32_t* k) {
  for (int i = 0; i < 4; ++i) {
    t[i] = SubOdd(t[i] ^ k[i]);
  }
  FinishOdd(t);
}
inline void RoundEven(uint32_t* t, const uint32_t* k) {
  for (int i = 0; i < 4; ++i) {
    t[i] = SubEven(t[i] ^ k[i]);
  }
  FinishEven(t);
}

// A alone: the in-word step on the bytes as they are, then the rest.
void Diffuse(uint32_t* t) {
  for (int i = 0; i < 4; ++i) {
    const uint32_t w = t[i];
    t[i] = ((w << 8) | (w >> 24)) ^ Turn16(w) ^ ((w >> 8) | (w << 24));
  }
  FinishOdd(t);
}

void Load(const uint8_t* p, uint32_t* t) {
  for (int i = 0; i < 4; ++i) {
    t[i] = wqcc::LoadBe32(p + 4 * i);
  }
}
void Store(uint8_t* p, const uint32_t* t) {
  for (int i = 0; i < 4; ++i) {
    wqcc::StoreBe32(p + 4 * i, t[i]);
  }
}

// acc ^= x rotated right by n bits (n not a multiple of 32) as a 128-bit
// big-endian number.
void XorRotr(uint32_t* acc, const uint32_t* x, unsigned n) {
  const unsigned words = n / 32;
  const unsigned bits = n % 32;
  for (unsigned i = 0; i < 4; ++i) {
    acc[i] ^= (x[(i + 4 - words) % 4] >> bits) | (x[(i + 3 - words) % 4] << (32 - bits));
  }
}

struct AriaKey {
  uint32_t keyLength;  // 16, 24 or 32
  uint32_t rounds;     // 12, 14 or 16
  uint8_t ek[17][16];
  uint8_t dk[17][16];
};

const uint32_t kC[3][4] = {
    {0x517cc1b7, 0x27220a94, 0xfe13abe8, 0xfa9a6ee0},
    {0x6db14acc, 0x9e21c820, 0xff28b1d5, 0xef5de2b0},
    {0xdb92371d, 0x2126e970, 0x03249775, 0x04e8c90e},
};

void Schedule(const uint8_t* key, uint32_t length, AriaKey* k) {
  const unsigned first = (length - 16) / 8;  // CK1 is C1, C2 or C3
  struct {
    uint32_t w[4][4];
    uint32_t kr[4];
    uint32_t t[4];
    uint8_t padded[16];
  } v{};
  Load(key, v.w[0]);
  memcpy(v.padded, key + 16, length - 16);
  Load(v.padded, v.kr);
  // W1 = FO(W0, CK1) ^ KR, W2 = FE(W1, CK2) ^ W0, W3 = FO(W2, CK3) ^ W1.
  for (unsigned j = 1; j < 4; ++j) {
    memcpy(v.t, v.w[j - 1], sizeof v.t);
    if (j == 2) {
      RoundEven(v.t, kC[(first + j - 1) % 3]);
    } else {
      RoundOdd(v.t, kC[(first + j - 1) % 3]);
    }
    const uint32_t* with = j == 1 ? v.kr : v.w[j - 2];
    for (int i = 0; i < 4; ++i) {
      v.w[j][i] = v.t[i] ^ with[i];
    }
  }

  // ek(4g + i + 1) = W_i XOR (W_(i+1 mod 4) rotated), the rotations right
  // by 19 and 31, then left by 61, 31 and 19 (right by 128 - n).
  constexpr unsigned kRotr[5] = {19, 31, 128 - 61, 128 - 31, 128 - 19};
  for (unsigned n = 0; n <= k->rounds; ++n) {
    const unsigned g = n / 4;
    const unsigned i = n % 4;
    memcpy(v.t, v.w[i], sizeof v.t);
    XorRotr(v.t, v.w[(i + 1) % 4], kRotr[g]);
    Store(k->ek[n], v.t);
  }
  memcpy(k->dk[0], k->ek[k->rounds], 16);
  for (unsigned n = 1; n < k->rounds; ++n) {
    Load(k->ek[k->rounds - n], v.t);
    Diffuse(v.t);
    Store(k->dk[n], v.t);
  }
  memcpy(k->dk[k->rounds], k->ek[0], 16);
  wqcc::SecureZero(&v, sizeof v);
}

WQCC_Status Crypt(void* keyObject, const uint8_t* in, uint8_t* out, bool decrypt) {
  WQRTC_CHECK(keyObject != nullptr && in != nullptr && out != nullptr);
  if (keyObject == nullptr || in == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  const auto* key = static_cast<const AriaKey*>(keyObject);
  const uint8_t(*rk)[16] = decrypt ? key->dk : key->ek;
  uint32_t t[4];
  uint32_t k[4];
  Load(in, t);
  for (unsigned r = 0; r + 1 < key->rounds; r += 2) {
    Load(rk[r], k);
    RoundOdd(t, k);
    Load(rk[r + 1], k);
    if (r + 2 < key->rounds) {
      RoundEven(t, k);
    }
  }
  // The last round: the even substitution without A, its bytes taken from
  // the tables, then the last round key.
  for (int i = 0; i < 4; ++i) {
    const uint32_t w = t[i] ^ k[i];
    t[i] = (kTables.x1[B0(w)] & 0xff000000u) ^ (kTables.x2[B1(w)] & 0x00ff0000u) ^
           (kTables.s1[B2(w)] & 0x0000ff00u) ^ (kTables.s2[B3(w)] & 0x000000ffu);
  }
  Load(rk[key->rounds], k);
  for (int i = 0; i < 4; ++i) {
    t[i] ^= k[i];
  }
  Store(out, t);
  wqcc::SecureZero(t, sizeof t);
  wqcc::SecureZero(k, sizeof k);
  return WQCC_OK;
}

// RFC 5794 appendix A, 256-bit key.
const uint8_t kKatKey[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                             0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                             0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t kKatPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t kKatCipher[16] = {0xf9, 0x2b, 0xd7, 0xc7, 0x9f, 0xb7, 0x2e, 0x2f,
                                0x2b, 0x8f, 0x80, 0xc1, 0x97, 0x2d, 0x24, 0xfc};

const WQCC_CipherKat kAriaKats[] = {
    {32, kKatKey, kKatPlain, kKatCipher, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

WQCC_Status WQCC_AriaCheckKeyLength(uint32_t length) {
  return (length == 16 || length == 24 || length == 32) ? WQCC_OK : WQCC_KEYLEN;
}

WQCC_Status WQCC_AriaKeyCreate(const WQCC_Allocator* allocator, const void* /*parameter*/, const uint8_t* key,
                               uint32_t length, void** keyObject) {
  WQRTC_CHECK(key != nullptr && keyObject != nullptr);
  if (key == nullptr || keyObject == nullptr) {
    return WQCC_ARG;
  }
  if (WQCC_AriaCheckKeyLength(length) != WQCC_OK) {
    return WQCC_KEYLEN;
  }
  auto* k = static_cast<AriaKey*>(WQCC_Alloc(allocator, sizeof(AriaKey)));
  if (k == nullptr) {
    return WQCC_MEM;
  }
  k->keyLength = length;
  k->rounds = length / 4 + 8;
  Schedule(key, length, k);
  *keyObject = k;
  return WQCC_OK;
}

void WQCC_AriaKeyFree(const WQCC_Allocator* allocator, void* keyObject) {
  if (keyObject == nullptr) {
    return;
  }
  auto* k = static_cast<AriaKey*>(keyObject);
  WQCC_WipeAndVerify(k->ek, sizeof k->ek + sizeof k->dk);
  WQCC_Free(allocator, k);
}

uint32_t WQCC_AriaKeyLength(const void* keyObject) {
  return keyObject == nullptr ? 0 : static_cast<const AriaKey*>(keyObject)->keyLength;
}

uint32_t WQCC_AriaBlockSize() { return 16; }

WQCC_Status WQCC_AriaEncryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t /*word*/) {
  return Crypt(keyObject, in, out, false);
}

WQCC_Status WQCC_AriaDecryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t /*word*/) {
  return Crypt(keyObject, in, out, true);
}

const WQCC_KeyDesc WQCC_AriaKeyDescriptor = {WQCC_KIND_KEY, WQCC_AriaKeyCreate, WQCC_AriaKeyFree,
                                             WQCC_AriaKeyLength, WQCC_AriaCheckKeyLength};

const WQCC_CipherDesc WQCC_AriaCipherDescriptor = {
    WQCC_KIND_BLOCK_CIPHER, 0, &WQCC_AriaKeyDescriptor, WQCC_AriaBlockSize, WQCC_AriaEncryptBlock,
    WQCC_AriaDecryptBlock,  kAriaKats};
