// SHA-256 (FIPS 180-4).
#include <cstring>

#include "cryptocore/hash.h"
#include "hash/hash_api.h"
#include "hash/hash_internal.h"
#include "hash/md_common.h"

namespace wqcc {
namespace {

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t BigS0(uint32_t x) { return Rotr32(x, 2) ^ Rotr32(x, 13) ^ Rotr32(x, 22); }
inline uint32_t BigS1(uint32_t x) { return Rotr32(x, 6) ^ Rotr32(x, 11) ^ Rotr32(x, 25); }
inline uint32_t SmallS0(uint32_t x) { return Rotr32(x, 7) ^ Rotr32(x, 18) ^ (x >> 3); }
inline uint32_t SmallS1(uint32_t x) { return Rotr32(x, 17) ^ Rotr32(x, 19) ^ (x >> 10); }

// One round; the caller rotates the roles of the eight working words.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, k, w)                \
  do {                                                            \
    uint32_t t1 = h + BigS1(e) + (g ^ (e & (f ^ g))) + (k) + (w); \
    uint32_t t2 = BigS0(a) + ((a & b) | (c & (a | b)));           \
    d += t1;                                                      \
    h = t1 + t2;                                                  \
  } while (0)

#define SHA256_SCHEDULE(j) \
  (W[(j)&15] += SmallS1(W[((j) + 14) & 15]) + W[((j) + 9) & 15] + SmallS0(W[((j) + 1) & 15]))

#define SHA256_EIGHT(i, w)                                       \
  SHA256_ROUND(a, b, c, d, e, f, g, h, kSha256K[(i) + 0], w((i) + 0)); \
  SHA256_ROUND(h, a, b, c, d, e, f, g, kSha256K[(i) + 1], w((i) + 1)); \
  SHA256_ROUND(g, h, a, b, c, d, e, f, kSha256K[(i) + 2], w((i) + 2)); \
  SHA256_ROUND(f, g, h, a, b, c, d, e, kSha256K[(i) + 3], w((i) + 3)); \
  SHA256_ROUND(e, f, g, h, a, b, c, d, kSha256K[(i) + 4], w((i) + 4)); \
  SHA256_ROUND(d, e, f, g, h, a, b, c, kSha256K[(i) + 5], w((i) + 5)); \
  SHA256_ROUND(c, d, e, f, g, h, a, b, kSha256K[(i) + 6], w((i) + 6)); \
  SHA256_ROUND(b, c, d, e, f, g, h, a, kSha256K[(i) + 7], w((i) + 7))

#define SHA256_LOADED(j) W[(j)&15]

}  // namespace

void Sha256BlocksPortable(uint32_t* state, const uint8_t* data, size_t blocks) {
  uint32_t W[16];
  while (blocks-- != 0) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int j = 0; j < 16; ++j) {
      W[j] = Load32Be(data + 4 * j);
    }
    SHA256_EIGHT(0, SHA256_LOADED);
    SHA256_EIGHT(8, SHA256_LOADED);
    for (int i = 16; i < 64; i += 16) {
      SHA256_EIGHT(i, SHA256_SCHEDULE);
      SHA256_EIGHT(i + 8, SHA256_SCHEDULE);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    data += 64;
  }
  WQCC_Wipe(W, sizeof(W));
}

void Sha256Init(Sha256Context* c) {
  c->countHigh = 0;
  c->countLow = 0;
  memcpy(c->state, kInit, sizeof(kInit));
}

void Sha256Absorb(Sha256Context* c, const uint8_t* data, size_t length) {
  Absorb64<Sha256Context, Sha256Blocks>(c, data, length);
}

void Sha256Finish(Sha256Context* c, uint8_t* out) {
  Pad64<Sha256Context, Sha256Blocks, true>(c);
  WQCC_PutBe32Words(c->state, 32, out);
  WQCC_Wipe(c, sizeof(*c));
}

using Sha256Api = HashApi<Sha256Context, Sha256Init, Sha256Absorb, Sha256Finish>;

extern const WQCC_HashDesc kSha256Desc = {
    WQCC_KIND_HASH,    WQCC_Sha256BlockSize, WQCC_Sha256DigestSize, WQCC_Sha256Create,
    WQCC_Sha256Update, WQCC_Sha256Final,     WQCC_Sha256Digest,
};

}  // namespace wqcc

uint32_t WQCC_Sha256BlockSize() { return 64; }
uint32_t WQCC_Sha256DigestSize() { return 32; }
WQCC_Status WQCC_Sha256Create(const WQCC_Allocator* allocator, void** context) {
  return wqcc::Sha256Api::Create(allocator, context);
}
WQCC_Status WQCC_Sha256Update(void* context, const uint8_t* data, uint32_t length) {
  return wqcc::Sha256Api::Update(context, data, length);
}
WQCC_Status WQCC_Sha256Final(const WQCC_Allocator* allocator, void* context, uint8_t* out) {
  return wqcc::Sha256Api::Final(allocator, context, out);
}
WQCC_Status WQCC_Sha256Digest(const uint8_t* data, uint32_t length, uint8_t* out) {
  return wqcc::Sha256Api::Digest(data, length, out);
}
