// DES and triple DES (EDE with two or three keys). Round subkeys are kept
// as eight 6-bit values per round so a block costs no bit selection; the
// round function is eight lookups in combined S-box and P tables.
#include <cstring>

#include "cipher/bytes.h"
#include "cryptocore/cipher.h"
#include "foundation/rtc.h"

namespace {

using wqcc::LoadBe32;
using wqcc::StoreBe32;

constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5, 10, 3, 13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5, 1,  13, 12, 7,  11, 4,  2, 8, 13, 7,  0, 9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7, 1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4, 15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9, 14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3, 8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9, 3,  14, 5,  0,  12, 7,  1, 15, 13, 8,  10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9,  2, 7,  11, 4,  1,  9,  12, 14, 2, 0,  6,  10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

constexpr bool SboxRowsArePermutations() {
  for (const auto& box : kSbox) {
    for (int row = 0; row < 4; ++row) {
      unsigned seen = 0;
      for (int col = 0; col < 16; ++col) {
        seen |= 1u << box[16 * row + col];
      }
      if (seen != 0xFFFF) {
        return false;
      }
    }
  }
  return true;
}
static_assert(SboxRowsArePermutations(), "every S-box row is a permutation of 0..15");

// S-box i followed by P: entry v is the contribution of box i's 6-bit input v.
struct SpTables {
  uint32_t sp[8][64];
};

constexpr SpTables MakeSp() {
  SpTables t{};
  for (int i = 0; i < 8; ++i) {
    for (int v = 0; v < 64; ++v) {
      const int row = ((v >> 4) & 2) | (v & 1);
      const int col = (v >> 1) & 15;
      const uint32_t s = uint32_t{kSbox[i][16 * row + col]} << (28 - 4 * i);
      uint32_t p = 0;
      for (int k = 0; k < 32; ++k) {
        p |= ((s >> (32 - kP[k])) & 1u) << (31 - k);
      }
      t.sp[i][v] = p;
    }
  }
  return t;
}
constexpr SpTables kSp = MakeSp();

// For round r and subkey bit j (0..47), the key bit (1..64) that PC-1, the
// left shifts and PC-2 select.
struct KeySelection {
  uint8_t bit[16][48];
};

constexpr KeySelection MakeKeySelection() {
  KeySelection t{};
  uint8_t c[28] = {};
  uint8_t d[28] = {};
  for (int i = 0; i < 28; ++i) {
    c[i] = kPc1[i];
    d[i] = kPc1[28 + i];
  }
  for (int r = 0; r < 16; ++r) {
    for (int s = 0; s < kShifts[r]; ++s) {
      const uint8_t c0 = c[0];
      const uint8_t d0 = d[0];
      for (int i = 0; i < 27; ++i) {
        c[i] = c[i + 1];
        d[i] = d[i + 1];
      }
      c[27] = c0;
      d[27] = d0;
    }
    for (int j = 0; j < 48; ++j) {
      const int from = kPc2[j] - 1;
      t.bit[r][j] = from < 28 ? c[from] : d[from - 28];
    }
  }
  return t;
}
constexpr KeySelection kKeySel = MakeKeySelection();

// The initial permutation as five swap-and-mask steps on the two halves
// (big-endian words); the final permutation runs the same steps backwards.
constexpr void SwapMask(uint32_t& a, uint32_t& b, unsigned n, uint32_t mask) {
  const uint32_t w = ((a >> n) ^ b) & mask;
  b ^= w;
  a ^= w << n;
}

constexpr void InitialPermutation(uint32_t& l, uint32_t& r) {
  SwapMask(l, r, 4, 0x0F0F0F0Fu);
  SwapMask(l, r, 16, 0x0000FFFFu);
  SwapMask(r, l, 2, 0x33333333u);
  SwapMask(r, l, 8, 0x00FF00FFu);
  SwapMask(l, r, 1, 0x55555555u);
}

constexpr void FinalPermutation(uint32_t& l, uint32_t& r) {
  SwapMask(l, r, 1, 0x55555555u);
  SwapMask(r, l, 8, 0x00FF00FFu);
  SwapMask(r, l, 2, 0x33333333u);
  SwapMask(l, r, 16, 0x0000FFFFu);
  SwapMask(l, r, 4, 0x0F0F0F0Fu);
}

// The permutations are linear, so agreeing on every single-bit input
// proves the swap-and-mask form equals the table of the standard.
constexpr bool InitialPermutationMatchesTable() {
  for (int k = 1; k <= 64; ++k) {
    uint32_t l = k <= 32 ? (1u << (32 - k)) : 0;
    uint32_t r = k > 32 ? (1u << (64 - k)) : 0;
    InitialPermutation(l, r);
    uint32_t el = 0;
    uint32_t er = 0;
    for (int i = 0; i < 64; ++i) {
      if (kIp[i] == k) {
        (i < 32 ? el : er) = 1u << (31 - (i % 32));
      }
    }
    if (l != el || r != er) {
      return false;
    }
    FinalPermutation(l, r);
    if (l != (k <= 32 ? (1u << (32 - k)) : 0) || r != (k > 32 ? (1u << (64 - k)) : 0)) {
      return false;
    }
  }
  return true;
}
static_assert(InitialPermutationMatchesTable(), "swap-and-mask permutation equals the standard's table");

constexpr uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }

inline uint32_t RoundF(uint32_t r, const uint8_t* k) {
  // Six-bit chunk i of the expansion E is bits 4i .. 4i+5 (1-based, bit 0 = bit 32).
  return kSp.sp[0][(Rotl(r, 31) >> 26) ^ k[0]] ^ kSp.sp[1][((Rotl(r, 3) >> 26) & 63) ^ k[1]] ^
         kSp.sp[2][((Rotl(r, 7) >> 26) & 63) ^ k[2]] ^ kSp.sp[3][((Rotl(r, 11) >> 26) & 63) ^ k[3]] ^
         kSp.sp[4][((Rotl(r, 15) >> 26) & 63) ^ k[4]] ^ kSp.sp[5][((Rotl(r, 19) >> 26) & 63) ^ k[5]] ^
         kSp.sp[6][((Rotl(r, 23) >> 26) & 63) ^ k[6]] ^ kSp.sp[7][((Rotl(r, 27) >> 26) & 63) ^ k[7]];
}

constexpr uint32_t kScheduleBytes = 128;  // 16 rounds x 8 subkey values

struct DesKey {
  uint32_t keyLength;      // 8, 16 or 24
  uint32_t scheduleBytes;  // 128 single DES, 384 triple DES
  uint8_t schedule[3][kScheduleBytes];
};

void ScheduleKey(const uint8_t key[8], uint8_t out[kScheduleBytes]) {
  uint8_t bits[65];
  for (int i = 1; i <= 64; ++i) {
    bits[i] = (key[(i - 1) / 8] >> (7 - (i - 1) % 8)) & 1;
  }
  for (int r = 0; r < 16; ++r) {
    for (int box = 0; box < 8; ++box) {
      uint8_t v = 0;
      for (int j = 0; j < 6; ++j) {
        v = static_cast<uint8_t>((v << 1) | bits[kKeySel.bit[r][6 * box + j]]);
      }
      out[8 * r + box] = v;
    }
  }
  wqcc::SecureZero(bits, sizeof bits);
}

// One DES pass over the halves (already through the initial permutation).
inline void Pass(const uint8_t* ks, bool decrypt, uint32_t& l, uint32_t& r) {
  for (int round = 0; round < 16; ++round) {
    const uint8_t* k = ks + 8 * (decrypt ? 15 - round : round);
    const uint32_t t = r;
    r = l ^ RoundF(r, k);
    l = t;
  }
  const uint32_t t = l;
  l = r;
  r = t;
}

WQCC_Status Crypt(void* keyObject, const uint8_t* in, uint8_t* out, bool decrypt) {
  WQRTC_CHECK(keyObject != nullptr && in != nullptr && out != nullptr);
  if (keyObject == nullptr || in == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  const auto* key = static_cast<const DesKey*>(keyObject);
  struct {
    uint32_t l, r;
  } v = {LoadBe32(in), LoadBe32(in + 4)};
  InitialPermutation(v.l, v.r);
  if (key->scheduleBytes >= 256) {
    // EDE: encrypt K1, decrypt K2, encrypt K3; decryption the reverse.
    Pass(key->schedule[decrypt ? 2 : 0], decrypt, v.l, v.r);
    Pass(key->schedule[1], !decrypt, v.l, v.r);
    Pass(key->schedule[decrypt ? 0 : 2], decrypt, v.l, v.r);
  } else {
    Pass(key->schedule[0], decrypt, v.l, v.r);
  }
  FinalPermutation(v.l, v.r);
  StoreBe32(out, v.l);
  StoreBe32(out + 4, v.r);
  wqcc::SecureZero(&v, sizeof v);
  return WQCC_OK;
}

// Four single-DES vectors: the classic worked example, the "Now is t"
// example, and two from the NBS validation tables.
const uint8_t kKat0Key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
const uint8_t kKat0Pt[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const uint8_t kKat0Ct[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
const uint8_t kKat1Key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const uint8_t kKat1Pt[8] = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
const uint8_t kKat1Ct[8] = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
const uint8_t kKat2Key[8] = {0x0E, 0x32, 0x92, 0x32, 0xEA, 0x6D, 0x0D, 0x73};
const uint8_t kKat2Pt[8] = {0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0x87};
const uint8_t kKat2Ct[8] = {0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kKat3Key[8] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
const uint8_t kKat3Pt[8] = {0x95, 0xF8, 0xA5, 0xE5, 0xDD, 0x31, 0xD9, 0x00};
const uint8_t kKat3Ct[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};

const WQCC_CipherKat kDesKats[] = {
    {8, kKat0Key, kKat0Pt, kKat0Ct, nullptr},
    {8, kKat1Key, kKat1Pt, kKat1Ct, nullptr},
    {8, kKat2Key, kKat2Pt, kKat2Ct, nullptr},
    {8, kKat3Key, kKat3Pt, kKat3Ct, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

WQCC_Status WQCC_DesCheckKeyLength(uint32_t length) {
  return (length == 8 || length == 16 || length == 24) ? WQCC_OK : WQCC_KEYLEN;
}

WQCC_Status WQCC_DesKeyCreate(const WQCC_Allocator* allocator, const void* /*parameter*/, const uint8_t* key,
                              uint32_t length, void** keyObject) {
  WQRTC_CHECK(key != nullptr && keyObject != nullptr);
  if (key == nullptr || keyObject == nullptr) {
    return WQCC_ARG;
  }
  if (WQCC_DesCheckKeyLength(length) != WQCC_OK) {
    return WQCC_KEYLEN;
  }
  const uint32_t scheduleBytes = length == 8 ? kScheduleBytes : 3 * kScheduleBytes;
  const size_t size = offsetof(DesKey, schedule) + scheduleBytes;
  auto* k = static_cast<DesKey*>(WQCC_Alloc(allocator, size));
  if (k == nullptr) {
    return WQCC_MEM;
  }
  k->keyLength = length;
  k->scheduleBytes = scheduleBytes;
  ScheduleKey(key, k->schedule[0]);
  if (length > 8) {
    ScheduleKey(key + 8, k->schedule[1]);
    // Two-key triple DES reuses K1 as K3.
    ScheduleKey(length == 24 ? key + 16 : key, k->schedule[2]);
  }
  *keyObject = k;
  return WQCC_OK;
}

void WQCC_DesKeyFree(const WQCC_Allocator* allocator, void* keyObject) {
  if (keyObject == nullptr) {
    return;
  }
  auto* k = static_cast<DesKey*>(keyObject);
  WQCC_WipeAndVerify(k->schedule, k->scheduleBytes);
  WQCC_Free(allocator, k);
}

uint32_t WQCC_DesKeyLength(const void* keyObject) {
  return keyObject == nullptr ? 0 : static_cast<const DesKey*>(keyObject)->keyLength;
}

uint32_t WQCC_DesBlockSize() { return 8; }

WQCC_Status WQCC_DesEncryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t /*word*/) {
  return Crypt(keyObject, in, out, false);
}

WQCC_Status WQCC_DesDecryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t /*word*/) {
  return Crypt(keyObject, in, out, true);
}

const WQCC_KeyDesc WQCC_DesKeyDescriptor = {WQCC_KIND_KEY, WQCC_DesKeyCreate, WQCC_DesKeyFree, WQCC_DesKeyLength,
                                            WQCC_DesCheckKeyLength};

const WQCC_CipherDesc WQCC_DesCipherDescriptor = {WQCC_KIND_BLOCK_CIPHER, 0,         &WQCC_DesKeyDescriptor,
                                                  WQCC_DesBlockSize,      WQCC_DesEncryptBlock, WQCC_DesDecryptBlock,
                                                  kDesKats};
