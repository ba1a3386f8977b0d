// RC2 (RFC 2268) with a selectable effective key length.
#include <cstring>

#include "cipher/bytes.h"
#include "cryptocore/cipher.h"
#include "foundation/rtc.h"

namespace {

// The permutation built from the digits of pi (RFC 2268 section 2).
const uint8_t kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};

struct Rc2Key {
  uint32_t keyLength;   // 1..128
  uint8_t l[128];       // expanded key, read as 64 little-endian words
};

inline uint16_t Rotl16(uint16_t x, unsigned n) { return static_cast<uint16_t>((x << n) | (x >> (16 - n))); }
inline uint16_t Rotr16(uint16_t x, unsigned n) { return static_cast<uint16_t>((x >> n) | (x << (16 - n))); }

constexpr unsigned kRot[4] = {1, 2, 3, 5};

WQCC_Status Crypt(void* keyObject, const uint8_t* in, uint8_t* out, bool decrypt) {
  WQRTC_CHECK(keyObject != nullptr && in != nullptr && out != nullptr);
  if (keyObject == nullptr || in == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  const auto* key = static_cast<const Rc2Key*>(keyObject);
  struct {
    uint16_t k[64];
    uint16_t r[4];
  } v;
  for (int i = 0; i < 64; ++i) {
    v.k[i] = wqcc::LoadLe16(key->l + 2 * i);
  }
  for (int i = 0; i < 4; ++i) {
    v.r[i] = wqcc::LoadLe16(in + 2 * i);
  }
  uint16_t* r = v.r;
  const uint16_t* k = v.k;
  if (!decrypt) {
    int j = 0;
    for (int round = 0; round < 16; ++round) {
      for (int i = 0; i < 4; ++i) {
        r[i] = static_cast<uint16_t>(r[i] + k[j++] + (r[(i + 3) & 3] & r[(i + 2) & 3]) +
                                     (~r[(i + 3) & 3] & r[(i + 1) & 3]));
        r[i] = Rotl16(r[i], kRot[i]);
      }
      if (round == 4 || round == 10) {
        for (int i = 0; i < 4; ++i) {
          r[i] = static_cast<uint16_t>(r[i] + k[r[(i + 3) & 3] & 63]);
        }
      }
    }
  } else {
    int j = 63;
    for (int round = 15; round >= 0; --round) {
      for (int i = 3; i >= 0; --i) {
        r[i] = Rotr16(r[i], kRot[i]);
        r[i] = static_cast<uint16_t>(r[i] - k[j--] - (r[(i + 3) & 3] & r[(i + 2) & 3]) -
                                     (~r[(i + 3) & 3] & r[(i + 1) & 3]));
      }
      if (round == 11 || round == 5) {
        for (int i = 3; i >= 0; --i) {
          r[i] = static_cast<uint16_t>(r[i] - k[r[(i + 3) & 3] & 63]);
        }
      }
    }
  }
  for (int i = 0; i < 4; ++i) {
    wqcc::StoreLe16(out + 2 * i, r[i]);
  }
  wqcc::SecureZero(&v, sizeof v);
  return WQCC_OK;
}

// 16-byte keys with 1024 effective bits; ciphertexts from an independent
// implementation.
const uint8_t kKatKey0[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const uint8_t kKatPt0[8] = {0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kKatCt0[8] = {0x50, 0xdc, 0x01, 0x62, 0xbd, 0x75, 0x7f, 0x31};
const uint8_t kKatKey1[16] = {0x88, 0xbc, 0xa9, 0x0e, 0x90, 0x87, 0x5a, 0x7f,
                              0x0f, 0x79, 0xc3, 0x84, 0x62, 0x7b, 0xaf, 0xb2};
const uint8_t kKatPt1[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kKatCt1[8] = {0x16, 0x4e, 0x87, 0xb5, 0x48, 0x46, 0x1a, 0x11};
const uint8_t kKatKey2[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kKatPt2[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kKatCt2[8] = {0xda, 0xaa, 0x76, 0xae, 0xdf, 0x33, 0x86, 0xdf};
const uint8_t kKatKey3[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                              0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t kKatPt3[8] = {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t kKatCt3[8] = {0x3c, 0xc2, 0x0c, 0x77, 0x28, 0xc1, 0xce, 0xb5};
const uint32_t kKatBits = 1024;

const WQCC_CipherKat kRc2Kats[] = {
    {16, kKatKey0, kKatPt0, kKatCt0, &kKatBits},
    {16, kKatKey1, kKatPt1, kKatCt1, &kKatBits},
    {16, kKatKey2, kKatPt2, kKatCt2, &kKatBits},
    {16, kKatKey3, kKatPt3, kKatCt3, &kKatBits},
    {0, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

WQCC_Status WQCC_Rc2CheckKeyLength(uint32_t length) {
  return (length >= 1 && length <= 128) ? WQCC_OK : WQCC_KEYLEN;
}

WQCC_Status WQCC_Rc2KeyCreate(const WQCC_Allocator* allocator, const void* parameter, const uint8_t* key,
                              uint32_t length, void** keyObject) {
  WQRTC_CHECK(key != nullptr && keyObject != nullptr);
  if (key == nullptr || keyObject == nullptr) {
    return WQCC_ARG;
  }
  if (WQCC_Rc2CheckKeyLength(length) != WQCC_OK) {
    return WQCC_KEYLEN;
  }
  const uint32_t bits = parameter != nullptr ? *static_cast<const uint32_t*>(parameter) : 8 * length;
  // Outside 1..1024 the expansion would index past its 128 bytes.
  if (bits < 1 || bits > 1024) {
    return WQCC_ARG;
  }
  auto* k = static_cast<Rc2Key*>(WQCC_Alloc(allocator, sizeof(Rc2Key)));
  if (k == nullptr) {
    return WQCC_MEM;
  }
  k->keyLength = length;
  uint8_t* l = k->l;
  memcpy(l, key, length);
  for (uint32_t i = length; i < 128; ++i) {
    l[i] = kPiTable[static_cast<uint8_t>(l[i - 1] + l[i - length])];
  }
  const uint32_t t8 = (bits + 7) / 8;
  const uint8_t tm = static_cast<uint8_t>(255u >> (8 * t8 - bits));
  l[128 - t8] = kPiTable[l[128 - t8] & tm];
  for (int i = 127 - static_cast<int>(t8); i >= 0; --i) {
    l[i] = kPiTable[l[i + 1] ^ l[i + t8]];
  }
  *keyObject = k;
  return WQCC_OK;
}

void WQCC_Rc2KeyFree(const WQCC_Allocator* allocator, void* keyObject) {
  if (keyObject == nullptr) {
    return;
  }
  WQCC_WipeAndVerify(keyObject, sizeof(Rc2Key));
  WQCC_Free(allocator, keyObject);
}

uint32_t WQCC_Rc2KeyLength(const void* keyObject) {
  return keyObject == nullptr ? 0 : static_cast<const Rc2Key*>(keyObject)->keyLength;
}

uint32_t WQCC_Rc2BlockSize() { return 8; }

WQCC_Status WQCC_Rc2EncryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t /*word*/) {
  return Crypt(keyObject, in, out, false);
}

WQCC_Status WQCC_Rc2DecryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t /*word*/) {
  return Crypt(keyObject, in, out, true);
}

const WQCC_KeyDesc WQCC_Rc2KeyDescriptor = {WQCC_KIND_KEY, WQCC_Rc2KeyCreate, WQCC_Rc2KeyFree, WQCC_Rc2KeyLength,
                                            WQCC_Rc2CheckKeyLength};

const WQCC_CipherDesc WQCC_Rc2CipherDescriptor = {WQCC_KIND_BLOCK_CIPHER, 0,         &WQCC_Rc2KeyDescriptor,
                                                  WQCC_Rc2BlockSize,      WQCC_Rc2EncryptBlock, WQCC_Rc2DecryptBlock,
                                                  kRc2Kats};
