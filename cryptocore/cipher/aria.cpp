// ARIA (RFC 5794). SB1 and SB3 are the AES S-box and its inverse, SB4 the
// inverse of SB2; the involutive diffusion layer A works on the 16 bytes.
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

struct Boxes {
  uint8_t sb4[256];
};

constexpr Boxes MakeBoxes() {
  Boxes b{};
  for (unsigned x = 0; x < 256; ++x) {
    b.sb4[kSb2[x]] = static_cast<uint8_t>(x);
  }
  return b;
}
constexpr Boxes kBoxes = MakeBoxes();

// Row i lists the input bytes XORed into output byte i.
constexpr uint8_t kA[16][7] = {
    {3, 4, 6, 8, 9, 13, 14},   {2, 5, 7, 8, 9, 12, 15},   {1, 4, 6, 10, 11, 12, 15}, {0, 5, 7, 10, 11, 13, 14},
    {0, 2, 5, 8, 11, 14, 15},  {1, 3, 4, 9, 10, 14, 15},  {0, 2, 7, 9, 10, 12, 13},  {1, 3, 6, 8, 11, 12, 13},
    {0, 1, 4, 7, 10, 13, 15},  {0, 1, 5, 6, 11, 12, 14},  {2, 3, 5, 6, 8, 13, 15},   {2, 3, 4, 7, 9, 12, 14},
    {1, 2, 6, 7, 9, 11, 12},   {0, 3, 6, 7, 8, 10, 13},   {0, 3, 4, 5, 9, 11, 14},   {1, 2, 4, 5, 8, 10, 15},
};

// A is an involution; checking it over the matrix catches a mistyped row.
constexpr bool DiffusionIsInvolution() {
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      int sum = 0;
      for (int k : kA[i]) {
        for (int m : kA[k]) {
          sum += (m == j) ? 1 : 0;
        }
      }
      if ((sum & 1) != (i == j ? 1 : 0)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(DiffusionIsInvolution(), "ARIA diffusion layer must be its own inverse");

void Diffuse(const uint8_t* x, uint8_t* y) {
  uint8_t t[16];
  for (int i = 0; i < 16; ++i) {
    const uint8_t* r = kA[i];
    t[i] = x[r[0]] ^ x[r[1]] ^ x[r[2]] ^ x[r[3]] ^ x[r[4]] ^ x[r[5]] ^ x[r[6]];
  }
  memcpy(y, t, 16);
  wqcc::SecureZero(t, sizeof t);
}

// Substitution layers: odd rounds SB1 SB2 SB3 SB4, even rounds SB3 SB4 SB1 SB2.
inline uint8_t Sub(unsigned which, uint8_t x) {
  switch (which & 3) {
    case 0:
      return wqcc::kAesSbox[x];
    case 1:
      return kSb2[x];
    case 2:
      return wqcc::kAesInvSbox[x];
    default:
      return kBoxes.sb4[x];
  }
}

void SubLayer(uint8_t* x, bool even) {
  for (unsigned i = 0; i < 16; ++i) {
    x[i] = Sub(i + (even ? 2 : 0), x[i]);
  }
}

// FO (odd) and FE (even) round functions: A(SL(x XOR k)).
void RoundF(const uint8_t* x, const uint8_t* k, bool even, uint8_t* y) {
  uint8_t t[16];
  wqcc::XorBytes(t, x, k, 16);
  SubLayer(t, even);
  Diffuse(t, y);
  wqcc::SecureZero(t, sizeof t);
}

// acc ^= x rotated right by n bits as a 128-bit big-endian number.
void XorRotr(uint8_t* acc, const uint8_t* x, unsigned n) {
  const unsigned bytes = n / 8;
  const unsigned bits = n % 8;
  for (unsigned i = 0; i < 16; ++i) {
    const uint8_t hi = x[(i + 16 - bytes) % 16];
    const uint8_t lo = x[(i + 15 - bytes) % 16];
    acc[i] ^= bits == 0 ? hi : static_cast<uint8_t>((hi >> bits) | (lo << (8 - bits)));
  }
}

struct AriaKey {
  uint32_t keyLength;  // 16, 24 or 32
  uint32_t rounds;     // 12, 14 or 16
  uint8_t ek[17][16];
  uint8_t dk[17][16];
};

const uint8_t kC[3][16] = {
    {0x51, 0x7c, 0xc1, 0xb7, 0x27, 0x22, 0x0a, 0x94, 0xfe, 0x13, 0xab, 0xe8, 0xfa, 0x9a, 0x6e, 0xe0},
    {0x6d, 0xb1, 0x4a, 0xcc, 0x9e, 0x21, 0xc8, 0x20, 0xff, 0x28, 0xb1, 0xd5, 0xef, 0x5d, 0xe2, 0xb0},
    {0xdb, 0x92, 0x37, 0x1d, 0x21, 0x26, 0xe9, 0x70, 0x03, 0x24, 0x97, 0x75, 0x04, 0xe8, 0xc9, 0x0e},
};

void Schedule(const uint8_t* key, uint32_t length, AriaKey* k) {
  const unsigned first = (length - 16) / 8;  // CK1 is C1, C2 or C3
  struct {
    uint8_t w[4][16];
    uint8_t kr[16];
    uint8_t t[16];
  } v{};
  memcpy(v.w[0], key, 16);
  memcpy(v.kr, key + 16, length - 16);
  RoundF(v.w[0], kC[first], false, v.t);
  wqcc::XorBytes(v.w[1], v.t, v.kr, 16);
  RoundF(v.w[1], kC[(first + 1) % 3], true, v.t);
  wqcc::XorBytes(v.w[2], v.t, v.w[0], 16);
  RoundF(v.w[2], kC[(first + 2) % 3], false, v.t);
  wqcc::XorBytes(v.w[3], v.t, v.w[1], 16);

  // ek(4g + i + 1) = W_i XOR (W_(i+1 mod 4) rotated), the rotations right
  // by 19 and 31, then left by 61, 31 and 19 (right by 128 - n).
  constexpr unsigned kRotr[5] = {19, 31, 128 - 61, 128 - 31, 128 - 19};
  for (unsigned n = 0; n <= k->rounds; ++n) {
    const unsigned g = n / 4;
    const unsigned i = n % 4;
    memcpy(k->ek[n], v.w[i], 16);
    XorRotr(k->ek[n], v.w[(i + 1) % 4], kRotr[g]);
  }
  memcpy(k->dk[0], k->ek[k->rounds], 16);
  for (unsigned n = 1; n < k->rounds; ++n) {
    Diffuse(k->ek[k->rounds - n], k->dk[n]);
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
  uint8_t x[16];
  memcpy(x, in, 16);
  for (unsigned r = 0; r + 1 < key->rounds; ++r) {
    RoundF(x, rk[r], (r & 1) != 0, x);
  }
  wqcc::XorBytes(x, x, rk[key->rounds - 1], 16);
  SubLayer(x, true);
  wqcc::XorBytes(out, x, rk[key->rounds], 16);
  wqcc::SecureZero(x, sizeof x);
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
