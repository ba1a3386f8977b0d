// Portable AES (FIPS 197): the key schedule shared by every path and the
// table-driven block operations. All tables are computed at compile time
// from the field arithmetic.
#include "cipher/aes_core.h"

#include <cstring>

#include "cipher/bytes.h"

namespace wqcc {
namespace {

constexpr uint8_t XTime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x >> 7) * 0x1B)); }

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) {
      r ^= a;
    }
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t GfInverse(uint8_t a) {
  // a^254 = a^-1 in GF(2^8); 0 maps to 0.
  uint8_t result = 1;
  uint8_t base = a;
  for (unsigned e = 254; e != 0; e >>= 1) {
    if (e & 1) {
      result = GfMul(result, base);
    }
    base = GfMul(base, base);
  }
  return a == 0 ? 0 : result;
}

constexpr uint8_t Rotl8(uint8_t x, unsigned n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

struct Tables {
  uint8_t sbox[256];
  uint8_t inv[256];
  uint32_t te[4][256];
  uint32_t td[4][256];
};

constexpr uint32_t Rotr32(uint32_t x, unsigned n) { return n == 0 ? x : (x >> n) | (x << (32 - n)); }

constexpr Tables MakeTables() {
  Tables t{};
  for (unsigned x = 0; x < 256; ++x) {
    const uint8_t b = GfInverse(static_cast<uint8_t>(x));
    const uint8_t s = b ^ Rotl8(b, 1) ^ Rotl8(b, 2) ^ Rotl8(b, 3) ^ Rotl8(b, 4) ^ 0x63;
    t.sbox[x] = s;
    t.inv[s] = static_cast<uint8_t>(x);
  }
  for (unsigned x = 0; x < 256; ++x) {
    const uint8_t s = t.sbox[x];
    const uint32_t e = (uint32_t{GfMul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) | GfMul(s, 3);
    const uint8_t i = t.inv[x];
    const uint32_t d = (uint32_t{GfMul(i, 14)} << 24) | (uint32_t{GfMul(i, 9)} << 16) |
                       (uint32_t{GfMul(i, 13)} << 8) | GfMul(i, 11);
    for (unsigned k = 0; k < 4; ++k) {
      t.te[k][x] = Rotr32(e, 8 * k);
      t.td[k][x] = Rotr32(d, 8 * k);
    }
  }
  return t;
}

constexpr Tables kT = MakeTables();

uint32_t SubWord(uint32_t w) {
  return (uint32_t{kT.sbox[w >> 24]} << 24) | (uint32_t{kT.sbox[(w >> 16) & 255]} << 16) |
         (uint32_t{kT.sbox[(w >> 8) & 255]} << 8) | kT.sbox[w & 255];
}

uint32_t InvMixWord(uint32_t w) {
  return kT.td[0][kT.sbox[w >> 24]] ^ kT.td[1][kT.sbox[(w >> 16) & 255]] ^ kT.td[2][kT.sbox[(w >> 8) & 255]] ^
         kT.td[3][kT.sbox[w & 255]];
}

}  // namespace

// Round keys are spread over the schedule by these permutations; the first
// 11, 13 and 15 entries of each are permutations of 0..10, 0..12, 0..14.
const uint8_t kAesEncSlot[15] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 10, 12, 11, 14, 13};
const uint8_t kAesDecSlot[15] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 9, 8, 12, 11, 14, 13};

const uint8_t kAesSbox[256] = {
#define WQ_S(i) kT.sbox[i]
#define WQ_S4(i) WQ_S(i), WQ_S(i + 1), WQ_S(i + 2), WQ_S(i + 3)
#define WQ_S16(i) WQ_S4(i), WQ_S4(i + 4), WQ_S4(i + 8), WQ_S4(i + 12)
#define WQ_S64(i) WQ_S16(i), WQ_S16(i + 16), WQ_S16(i + 32), WQ_S16(i + 48)
    WQ_S64(0), WQ_S64(64), WQ_S64(128), WQ_S64(192)};
#undef WQ_S
#define WQ_S(i) kT.inv[i]
const uint8_t kAesInvSbox[256] = {WQ_S64(0), WQ_S64(64), WQ_S64(128), WQ_S64(192)};
#undef WQ_S
#undef WQ_S4
#undef WQ_S16
#undef WQ_S64

size_t AesKeyObjectSize(unsigned keyLength) {
  const unsigned rounds = keyLength / 4 + 6;
  return sizeof(WQCC_AesKey) + 15 + 2u * 16u * (rounds + 1);
}

WQCC_AesKey* AesKeyInit(void* block, const uint8_t* key, unsigned keyLength) {
  memset(block, 0, AesKeyObjectSize(keyLength));
  auto* k = static_cast<WQCC_AesKey*>(block);
  const unsigned nk = keyLength / 4;
  const unsigned rounds = nk + 6;
  k->keyLength = static_cast<uint8_t>(keyLength);
  k->rounds = static_cast<uint8_t>(rounds);
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) + sizeof(WQCC_AesKey);
  k->enc = reinterpret_cast<uint8_t*>((start + 15) & ~uintptr_t{15});
  k->dec = k->enc + 16u * (rounds + 1);

  // Expansion into words w[0 .. 4*(rounds+1)-1] (FIPS 197 5.2).
  uint32_t w[60];
  for (unsigned i = 0; i < nk; ++i) {
    w[i] = LoadBe32(key + 4 * i);
  }
  uint8_t rcon = 1;
  for (unsigned i = nk; i < 4 * (rounds + 1); ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = SubWord((t << 8) | (t >> 24)) ^ (uint32_t{rcon} << 24);
      rcon = XTime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      t = SubWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  for (unsigned r = 0; r <= rounds; ++r) {
    uint8_t* e = k->enc + 16u * kAesEncSlot[r];
    uint8_t* d = k->dec + 16u * kAesDecSlot[rounds - r];
    for (unsigned c = 0; c < 4; ++c) {
      const uint32_t word = w[4 * r + c];
      StoreBe32(e + 4 * c, word);
      // The equivalent inverse cipher runs the round keys backwards with
      // InvMixColumns applied to all but the outer two.
      StoreBe32(d + 4 * c, (r == 0 || r == rounds) ? word : InvMixWord(word));
    }
  }
  SecureZero(w, sizeof w);
  return k;
}

void AesEncryptPortable(const WQCC_AesKey* k, const uint8_t in[16], uint8_t out[16]) {
  struct {
    uint32_t s[4];
    uint32_t t[4];
  } v;
  const uint8_t* rk = AesEncRoundKey(k, 0);
  for (unsigned c = 0; c < 4; ++c) {
    v.s[c] = LoadBe32(in + 4 * c) ^ LoadBe32(rk + 4 * c);
  }
  const unsigned rounds = k->rounds;
  for (unsigned r = 1; r < rounds; ++r) {
    rk = AesEncRoundKey(k, r);
    for (unsigned c = 0; c < 4; ++c) {
      v.t[c] = kT.te[0][v.s[c] >> 24] ^ kT.te[1][(v.s[(c + 1) & 3] >> 16) & 255] ^
               kT.te[2][(v.s[(c + 2) & 3] >> 8) & 255] ^ kT.te[3][v.s[(c + 3) & 3] & 255] ^ LoadBe32(rk + 4 * c);
    }
    memcpy(v.s, v.t, sizeof v.s);
  }
  rk = AesEncRoundKey(k, rounds);
  for (unsigned c = 0; c < 4; ++c) {
    const uint32_t o = (uint32_t{kT.sbox[v.s[c] >> 24]} << 24) |
                       (uint32_t{kT.sbox[(v.s[(c + 1) & 3] >> 16) & 255]} << 16) |
                       (uint32_t{kT.sbox[(v.s[(c + 2) & 3] >> 8) & 255]} << 8) | kT.sbox[v.s[(c + 3) & 3] & 255];
    v.t[c] = o ^ LoadBe32(rk + 4 * c);
  }
  for (unsigned c = 0; c < 4; ++c) {
    StoreBe32(out + 4 * c, v.t[c]);
  }
  SecureZero(&v, sizeof v);
}

void AesDecryptPortable(const WQCC_AesKey* k, const uint8_t in[16], uint8_t out[16]) {
  struct {
    uint32_t s[4];
    uint32_t t[4];
  } v;
  const uint8_t* rk = AesDecRoundKey(k, 0);
  for (unsigned c = 0; c < 4; ++c) {
    v.s[c] = LoadBe32(in + 4 * c) ^ LoadBe32(rk + 4 * c);
  }
  const unsigned rounds = k->rounds;
  for (unsigned r = 1; r < rounds; ++r) {
    rk = AesDecRoundKey(k, r);
    for (unsigned c = 0; c < 4; ++c) {
      v.t[c] = kT.td[0][v.s[c] >> 24] ^ kT.td[1][(v.s[(c + 3) & 3] >> 16) & 255] ^
               kT.td[2][(v.s[(c + 2) & 3] >> 8) & 255] ^ kT.td[3][v.s[(c + 1) & 3] & 255] ^ LoadBe32(rk + 4 * c);
    }
    memcpy(v.s, v.t, sizeof v.s);
  }
  rk = AesDecRoundKey(k, rounds);
  for (unsigned c = 0; c < 4; ++c) {
    const uint32_t o = (uint32_t{kT.inv[v.s[c] >> 24]} << 24) |
                       (uint32_t{kT.inv[(v.s[(c + 3) & 3] >> 16) & 255]} << 16) |
                       (uint32_t{kT.inv[(v.s[(c + 2) & 3] >> 8) & 255]} << 8) | kT.inv[v.s[(c + 1) & 3] & 255];
    v.t[c] = o ^ LoadBe32(rk + 4 * c);
  }
  for (unsigned c = 0; c < 4; ++c) {
    StoreBe32(out + 4 * c, v.t[c]);
  }
  SecureZero(&v, sizeof v);
}

const AesBulk* AesBulkCurrent() {
  switch (CurrentCpuPath()) {
    case CpuPath::kVaes:
      return &kAesBulkVaes;
    case CpuPath::kAesNi:
      return &kAesBulkAesNi;
    case CpuPath::kPortable:
      break;
  }
  return nullptr;
}

}  // namespace wqcc
