// SHA-1 (FIPS 180-4).
#include <cstring>

#include "cryptocore/hash.h"
#include "hash/hash_api.h"
#include "hash/md_common.h"

namespace wqcc {
namespace {

constexpr uint32_t kInit[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

#define SHA1_W(j) \
  (W[(j)&15] = Rotl32(W[((j) + 13) & 15] ^ W[((j) + 8) & 15] ^ W[((j) + 2) & 15] ^ W[(j)&15], 1))
#define SHA1_LOADED(j) W[(j)&15]

#define SHA1_F0(b, c, d) (d ^ (b & (c ^ d)))
#define SHA1_F1(b, c, d) (b ^ c ^ d)
#define SHA1_F2(b, c, d) ((b & c) | (d & (b | c)))

#define SHA1_ROUND(a, b, c, d, e, F, k, w)      \
  do {                                          \
    e += Rotl32(a, 5) + F(b, c, d) + (k) + (w); \
    b = Rotl32(b, 30);                          \
  } while (0)

#define SHA1_FIVE(i, F, k, w)                  \
  SHA1_ROUND(a, b, c, d, e, F, k, w((i) + 0)); \
  SHA1_ROUND(e, a, b, c, d, F, k, w((i) + 1)); \
  SHA1_ROUND(d, e, a, b, c, F, k, w((i) + 2)); \
  SHA1_ROUND(c, d, e, a, b, F, k, w((i) + 3)); \
  SHA1_ROUND(b, c, d, e, a, F, k, w((i) + 4))

}  // namespace

void Sha1BlocksPortable(uint32_t* state, const uint8_t* data, size_t blocks) {
  uint32_t W[16];
  while (blocks-- != 0) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int j = 0; j < 16; ++j) {
      W[j] = Load32Be(data + 4 * j);
    }
    SHA1_FIVE(0, SHA1_F0, 0x5a827999, SHA1_LOADED);
    SHA1_FIVE(5, SHA1_F0, 0x5a827999, SHA1_LOADED);
    SHA1_FIVE(10, SHA1_F0, 0x5a827999, SHA1_LOADED);
    SHA1_ROUND(a, b, c, d, e, SHA1_F0, 0x5a827999, SHA1_LOADED(15));
    SHA1_ROUND(e, a, b, c, d, SHA1_F0, 0x5a827999, SHA1_W(16));
    SHA1_ROUND(d, e, a, b, c, SHA1_F0, 0x5a827999, SHA1_W(17));
    SHA1_ROUND(c, d, e, a, b, SHA1_F0, 0x5a827999, SHA1_W(18));
    SHA1_ROUND(b, c, d, e, a, SHA1_F0, 0x5a827999, SHA1_W(19));
    SHA1_FIVE(20, SHA1_F1, 0x6ed9eba1, SHA1_W);
    SHA1_FIVE(25, SHA1_F1, 0x6ed9eba1, SHA1_W);
    SHA1_FIVE(30, SHA1_F1, 0x6ed9eba1, SHA1_W);
    SHA1_FIVE(35, SHA1_F1, 0x6ed9eba1, SHA1_W);
    SHA1_FIVE(40, SHA1_F2, 0x8f1bbcdc, SHA1_W);
    SHA1_FIVE(45, SHA1_F2, 0x8f1bbcdc, SHA1_W);
    SHA1_FIVE(50, SHA1_F2, 0x8f1bbcdc, SHA1_W);
    SHA1_FIVE(55, SHA1_F2, 0x8f1bbcdc, SHA1_W);
    SHA1_FIVE(60, SHA1_F1, 0xca62c1d6, SHA1_W);
    SHA1_FIVE(65, SHA1_F1, 0xca62c1d6, SHA1_W);
    SHA1_FIVE(70, SHA1_F1, 0xca62c1d6, SHA1_W);
    SHA1_FIVE(75, SHA1_F1, 0xca62c1d6, SHA1_W);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    data += 64;
  }
  WQCC_Wipe(W, sizeof(W));
}

void Sha1Init(Sha1Context* c) {
  c->countHigh = 0;
  c->countLow = 0;
  memcpy(c->state, kInit, sizeof(kInit));
}

void Sha1Absorb(Sha1Context* c, const uint8_t* data, size_t length) {
  Absorb64<Sha1Context, Sha1Blocks>(c, data, length);
}

void Sha1Finish(Sha1Context* c, uint8_t* out) {
  Pad64<Sha1Context, Sha1Blocks, true>(c);
  WQCC_PutBe32Words(c->state, 20, out);
  WQCC_Wipe(c, sizeof(*c));
}

using Sha1Api = HashApi<Sha1Context, Sha1Init, Sha1Absorb, Sha1Finish>;

extern const WQCC_HashDesc kSha1Desc = {
    WQCC_KIND_HASH,  WQCC_Sha1BlockSize, WQCC_Sha1DigestSize, WQCC_Sha1Create,
    WQCC_Sha1Update, WQCC_Sha1Final,     WQCC_Sha1Digest,
};

}  // namespace wqcc

uint32_t WQCC_Sha1BlockSize() { return 64; }
uint32_t WQCC_Sha1DigestSize() { return 20; }
WQCC_Status WQCC_Sha1Create(const WQCC_Allocator* allocator, void** context) {
  return wqcc::Sha1Api::Create(allocator, context);
}
WQCC_Status WQCC_Sha1Update(void* context, const uint8_t* data, uint32_t length) {
  return wqcc::Sha1Api::Update(context, data, length);
}
WQCC_Status WQCC_Sha1Final(const WQCC_Allocator* allocator, void* context, uint8_t* out) {
  return wqcc::Sha1Api::Final(allocator, context, out);
}
WQCC_Status WQCC_Sha1Digest(const uint8_t* data, uint32_t length, uint8_t* out) {
  return wqcc::Sha1Api::Digest(data, length, out);
}
