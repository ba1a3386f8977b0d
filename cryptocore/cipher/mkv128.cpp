// MKV128: a substitution-permutation network on four 32-bit words. Each
// round applies S and L inside every word (M), S again (SW) and the word
// mixing D; the key schedule uses the same components.
#include "cipher/aes_core.h"
#include "cipher/bytes.h"
#include "cipher/mkv128_core.h"
#include "cryptocore/cipher.h"
#include "foundation/rtc.h"

namespace wqcc {

namespace {

constexpr auto& kL = kMkvL;
constexpr auto& kLInv = kMkvLInv;

constexpr uint8_t FieldMul(uint8_t a, uint8_t b) {
  unsigned r = 0;
  unsigned x = a;
  while (b != 0) {
    if (b & 1) {
      r ^= x;
    }
    x <<= 1;
    if (x & 0x100) {
      x ^= kMkvPolynomial;
    }
    b >>= 1;
  }
  return static_cast<uint8_t>(r);
}

constexpr bool InverseIsInverse() {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      uint8_t sum = 0;
      for (int k = 0; k < 4; ++k) {
        sum ^= FieldMul(kL[i][k], kLInv[k][j]);
      }
      if (sum != (i == j ? 1 : 0)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(InverseIsInverse(), "L times L^-1 must be the identity");

// The S-box, computed like the AES one: inversion in the field, then the
// affine map.
struct Boxes {
  uint8_t s[256];
  uint8_t inv[256];
};

constexpr uint8_t Rotl8(uint8_t x, unsigned n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

constexpr Boxes MakeBoxes() {
  Boxes b{};
  for (unsigned x = 0; x < 256; ++x) {
    // x^254 is the inverse of x (and 0 for 0).
    uint8_t inv = 1;
    uint8_t base = static_cast<uint8_t>(x);
    for (unsigned e = 254; e != 0; e >>= 1) {
      if (e & 1) {
        inv = FieldMul(inv, base);
      }
      base = FieldMul(base, base);
    }
    const uint8_t s = inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^ Rotl8(inv, 4) ^ 0x63;
    b.s[x] = s;
    b.inv[s] = static_cast<uint8_t>(x);
  }
  return b;
}

struct Tables {
  uint32_t t[10][256];
};

constexpr Tables MakeTables() {
  constexpr Boxes b = MakeBoxes();
  Tables t{};
  for (unsigned x = 0; x < 256; ++x) {
    const uint8_t s = b.s[x];
    const uint8_t si = b.inv[x];
    for (unsigned k = 0; k < 4; ++k) {
      uint32_t m = 0;
      uint32_t im = 0;
      for (unsigned i = 0; i < 4; ++i) {
        m |= uint32_t{FieldMul(kL[i][k], s)} << (24 - 8 * i);
        im |= uint32_t{FieldMul(kLInv[i][k], si)} << (24 - 8 * i);
      }
      t.t[k][x] = m;
      t.t[5 + k][x] = im;
    }
    t.t[4][x] = uint32_t{s} << 24;
    t.t[9][x] = uint32_t{si} << 24;
  }
  return t;
}

constexpr Tables kT = MakeTables();

inline uint32_t M(uint32_t w) {
  return kT.t[0][w >> 24] ^ kT.t[1][(w >> 16) & 255] ^ kT.t[2][(w >> 8) & 255] ^ kT.t[3][w & 255];
}
inline uint32_t IM(uint32_t w) {
  return kT.t[5][w >> 24] ^ kT.t[6][(w >> 16) & 255] ^ kT.t[7][(w >> 8) & 255] ^ kT.t[8][w & 255];
}
inline uint32_t SW(uint32_t w) {
  return kT.t[4][w >> 24] ^ (kT.t[4][(w >> 16) & 255] >> 8) ^ (kT.t[4][(w >> 8) & 255] >> 16) ^
         (kT.t[4][w & 255] >> 24);
}
inline uint32_t ISW(uint32_t w) {
  return kT.t[9][w >> 24] ^ (kT.t[9][(w >> 16) & 255] >> 8) ^ (kT.t[9][(w >> 8) & 255] >> 16) ^
         (kT.t[9][w & 255] >> 24);
}

// Each word becomes the XOR of the other three.
inline void D(uint32_t* x) {
  const uint32_t all = x[0] ^ x[1] ^ x[2] ^ x[3];
  for (int j = 0; j < 4; ++j) {
    x[j] ^= all;
  }
}

// The key-schedule step F(X, c): no round key, two rounds of SW(M(.)) and D.
void StepF(uint32_t* x, uint32_t c) {
  x[3] ^= c;
  for (int twice = 0; twice < 2; ++twice) {
    for (int j = 0; j < 4; ++j) {
      x[j] = SW(M(x[j]));
    }
    D(x);
  }
}

void Schedule(const uint8_t* key, uint32_t length, WQCC_Mkv128Key* k) {
  struct {
    uint32_t a[4], b[4], ta[4], tb[4];
  } v;
  for (int j = 0; j < 4; ++j) {
    v.a[j] = LoadBe32(key + 4 * j);
    v.b[j] = ~v.a[j];
  }
  if (length >= 24) {
    v.b[0] = LoadBe32(key + 16);
    v.b[1] = LoadBe32(key + 20);
  }
  if (length == 32) {
    v.b[2] = LoadBe32(key + 24);
    v.b[3] = LoadBe32(key + 28);
  }
  const uint32_t n = k->rounds;
  for (int j = 0; j < 4; ++j) {
    k->enc[0][j] = v.a[j];
  }
  for (uint32_t i = 0; i < n; ++i) {
    for (int j = 0; j < 4; ++j) {
      v.ta[j] = v.a[j];
      v.tb[j] = v.b[j];
    }
    StepF(v.ta, 2 * i + 1);
    StepF(v.tb, 2 * i + 2);
    for (int j = 0; j < 4; ++j) {
      v.a[j] = v.tb[j];
      v.b[j] = v.ta[j] ^ v.tb[j];
      k->enc[2 * i + 1][j] = v.a[j];
      k->enc[2 * i + 2][j] = v.b[j];
    }
  }
  for (uint32_t i = 0; i <= 2 * n; ++i) {
    for (int j = 0; j < 4; ++j) {
      // Odd decryption keys pass through L^-1 so that they can be added
      // after IM: L^-1(a ^ k) = L^-1(a) ^ L^-1(k).
      k->dec[i][j] = (i & 1) ? IM(SW(k->enc[i][j])) : k->enc[i][j];
    }
  }
  SecureZero(&v, sizeof v);
}

WQCC_Status Crypt(void* keyObject, const uint8_t* in, uint8_t* out, bool decrypt) {
  WQRTC_CHECK(keyObject != nullptr && in != nullptr && out != nullptr);
  if (keyObject == nullptr || in == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  const auto* k = static_cast<const WQCC_Mkv128Key*>(keyObject);
  const uint32_t n = k->rounds;
  uint32_t x[4];
  if (!decrypt) {
    for (int j = 0; j < 4; ++j) {
      x[j] = LoadBe32(in + 4 * j) ^ k->enc[0][j];
    }
    for (uint32_t r = 1; r <= n; ++r) {
      for (int j = 0; j < 4; ++j) {
        x[j] = SW(M(x[j]) ^ k->enc[2 * r - 1][j]);
      }
      D(x);
      for (int j = 0; j < 4; ++j) {
        x[j] ^= k->enc[2 * r][j];
      }
    }
  } else {
    for (int j = 0; j < 4; ++j) {
      x[j] = LoadBe32(in + 4 * j) ^ k->dec[2 * n][j];
    }
    for (uint32_t r = n; r >= 1; --r) {
      D(x);
      for (int j = 0; j < 4; ++j) {
        x[j] = ISW(IM(x[j]) ^ k->dec[2 * r - 1][j]) ^ k->dec[2 * r - 2][j];
      }
    }
  }
  for (int j = 0; j < 4; ++j) {
    StoreBe32(out + 4 * j, x[j]);
  }
  SecureZero(x, sizeof x);
  return WQCC_OK;
}

}  // namespace

#define WQ_T(n, i) kT.t[n][i]
#define WQ_T4(n, i) WQ_T(n, i), WQ_T(n, i + 1), WQ_T(n, i + 2), WQ_T(n, i + 3)
#define WQ_T16(n, i) WQ_T4(n, i), WQ_T4(n, i + 4), WQ_T4(n, i + 8), WQ_T4(n, i + 12)
#define WQ_T64(n, i) WQ_T16(n, i), WQ_T16(n, i + 16), WQ_T16(n, i + 32), WQ_T16(n, i + 48)
#define WQ_T256(n) {WQ_T64(n, 0), WQ_T64(n, 64), WQ_T64(n, 128), WQ_T64(n, 192)}
const uint32_t kMkvTables[10][256] = {WQ_T256(0), WQ_T256(1), WQ_T256(2), WQ_T256(3), WQ_T256(4),
                                      WQ_T256(5), WQ_T256(6), WQ_T256(7), WQ_T256(8), WQ_T256(9)};
#undef WQ_T
#undef WQ_T4
#undef WQ_T16
#undef WQ_T64
#undef WQ_T256

}  // namespace wqcc

namespace {

// Known answers computed by the independent model in the tests folder
// (mkv128_model.py): key 00 01 02 ..., plaintext 00 11 22 ... ff.
const uint8_t kKatKey[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                             0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                             0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t kKatPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t kKat128[16] = {0x14, 0x6d, 0x66, 0xea, 0xb1, 0x2b, 0x5b, 0xb2, 0xe2, 0xc7, 0xd9, 0xaf, 0x3f, 0x4a, 0xd9, 0xca};
const uint8_t kKat192[16] = {0xf0, 0x8f, 0xf4, 0xac, 0x88, 0xad, 0x94, 0x74, 0x48, 0x93, 0xf1, 0x04, 0x45, 0x9a, 0xe2, 0x13};
const uint8_t kKat256[16] = {0xfc, 0xeb, 0x78, 0x19, 0x97, 0x66, 0xc5, 0x8f, 0xab, 0xa3, 0x89, 0x51, 0xb8, 0x19, 0x3b, 0x63};

const WQCC_CipherKat kMkvKats[] = {
    {16, kKatKey, kKatPlain, kKat128, nullptr},
    {24, kKatKey, kKatPlain, kKat192, nullptr},
    {32, kKatKey, kKatPlain, kKat256, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

WQCC_Status WQCC_Mkv128CheckKeyLength(uint32_t length) {
  return (length == 16 || length == 24 || length == 32) ? WQCC_OK : WQCC_KEYLEN;
}

WQCC_Status WQCC_Mkv128KeyCreate(const WQCC_Allocator* allocator, const void* /*parameter*/, const uint8_t* key,
                                 uint32_t length, void** keyObject) {
  WQRTC_CHECK(key != nullptr && keyObject != nullptr);
  if (key == nullptr || keyObject == nullptr) {
    return WQCC_ARG;
  }
  if (WQCC_Mkv128CheckKeyLength(length) != WQCC_OK) {
    return WQCC_KEYLEN;
  }
  auto* k = static_cast<WQCC_Mkv128Key*>(WQCC_Alloc(allocator, sizeof(WQCC_Mkv128Key)));
  if (k == nullptr) {
    return WQCC_MEM;
  }
  k->rounds = length / 8 + 4;
  k->keyLength = length;
  wqcc::Schedule(key, length, k);
  *keyObject = k;
  return WQCC_OK;
}

void WQCC_Mkv128KeyFree(const WQCC_Allocator* allocator, void* keyObject) {
  if (keyObject == nullptr) {
    return;
  }
  auto* k = static_cast<WQCC_Mkv128Key*>(keyObject);
  WQCC_WipeAndVerify(k->enc, sizeof k->enc + sizeof k->dec);
  WQCC_Free(allocator, k);
}

uint32_t WQCC_Mkv128KeyLength(const void* keyObject) {
  return keyObject == nullptr ? 0 : static_cast<const WQCC_Mkv128Key*>(keyObject)->keyLength;
}

uint32_t WQCC_Mkv128BlockSize() { return 16; }

WQCC_Status WQCC_Mkv128EncryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t /*word*/) {
  return wqcc::Crypt(keyObject, in, out, false);
}

WQCC_Status WQCC_Mkv128DecryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t /*word*/) {
  return wqcc::Crypt(keyObject, in, out, true);
}

const WQCC_KeyDesc WQCC_Mkv128KeyDescriptor = {WQCC_KIND_KEY, WQCC_Mkv128KeyCreate, WQCC_Mkv128KeyFree,
                                               WQCC_Mkv128KeyLength, WQCC_Mkv128CheckKeyLength};

const WQCC_CipherDesc WQCC_Mkv128CipherDescriptor = {
    WQCC_KIND_BLOCK_CIPHER, 0, &WQCC_Mkv128KeyDescriptor, WQCC_Mkv128BlockSize, WQCC_Mkv128EncryptBlock,
    WQCC_Mkv128DecryptBlock, kMkvKats};
