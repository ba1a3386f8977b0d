// MD5 (RFC 1321).
#include <cstring>

#include "cryptocore/hash.h"
#include "hash/hash_api.h"
#include "hash/md_common.h"

namespace wqcc {
namespace {

constexpr uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

#define MD5_STEP(F, a, b, c, d, x, t, s) \
  do {                                   \
    a += F(b, c, d) + (x) + (t);         \
    a = Rotl32(a, s) + b;                \
  } while (0)

}  // namespace

void Md5Blocks(uint32_t* state, const uint8_t* data, size_t blocks) {
  uint32_t X[16];
  while (blocks-- != 0) {
    for (int j = 0; j < 16; ++j) {
      X[j] = Load32Le(data + 4 * j);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    MD5_STEP(MD5_F, a, b, c, d, X[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, X[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, X[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, X[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, X[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, X[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, X[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, X[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, X[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, X[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, X[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, X[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, X[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, X[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, X[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, X[15], 0x49b40821, 22);

    MD5_STEP(MD5_G, a, b, c, d, X[1], 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, X[6], 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, X[11], 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, X[0], 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, X[5], 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, X[10], 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, X[15], 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, X[4], 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, X[9], 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, X[14], 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, X[3], 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, X[8], 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, X[13], 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, X[2], 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, X[7], 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, X[12], 0x8d2a4c8a, 20);

    MD5_STEP(MD5_H, a, b, c, d, X[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, X[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, X[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, X[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, X[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, X[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, X[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, X[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, X[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, X[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, X[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, X[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, X[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, X[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, X[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, X[2], 0xc4ac5665, 23);

    MD5_STEP(MD5_I, a, b, c, d, X[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, X[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, X[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, X[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, X[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, X[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, X[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, X[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, X[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, X[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, X[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, X[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, X[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, X[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, X[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, X[9], 0xeb86d391, 21);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    data += 64;
  }
  // The working copy of the message words is zeroed before returning.
  WQCC_Wipe(X, sizeof(X));
}

void Md5Init(Md5Context* c) {
  c->countLow = 0;
  c->countHigh = 0;
  memcpy(c->state, kInit, sizeof(kInit));
}

void Md5Absorb(Md5Context* c, const uint8_t* data, size_t length) {
  Absorb64<Md5Context, Md5Blocks>(c, data, length);
}

void Md5Finish(Md5Context* c, uint8_t* out) {
  Pad64<Md5Context, Md5Blocks, false>(c);
  for (int i = 0; i < 4; ++i) {
    Store32Le(out + 4 * i, c->state[i]);
  }
  WQCC_Wipe(c, sizeof(*c));
}

using Md5Api = HashApi<Md5Context, Md5Init, Md5Absorb, Md5Finish>;

extern const WQCC_HashDesc kMd5Desc = {
    WQCC_KIND_HASH, WQCC_Md5BlockSize, WQCC_Md5DigestSize, WQCC_Md5Create,
    WQCC_Md5Update, WQCC_Md5Final,     WQCC_Md5Digest,
};

}  // namespace wqcc

uint32_t WQCC_Md5BlockSize() { return 64; }
uint32_t WQCC_Md5DigestSize() { return 16; }
WQCC_Status WQCC_Md5Create(const WQCC_Allocator* allocator, void** context) {
  return wqcc::Md5Api::Create(allocator, context);
}
WQCC_Status WQCC_Md5Update(void* context, const uint8_t* data, uint32_t length) {
  return wqcc::Md5Api::Update(context, data, length);
}
WQCC_Status WQCC_Md5Final(const WQCC_Allocator* allocator, void* context, uint8_t* out) {
  return wqcc::Md5Api::Final(allocator, context, out);
}
WQCC_Status WQCC_Md5Digest(const uint8_t* data, uint32_t length, uint8_t* out) {
  return wqcc::Md5Api::Digest(data, length, out);
}
