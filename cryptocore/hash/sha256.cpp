// SHA-256 (FIPS 180-4).
#include <cstring>

#include "cryptocore/hash.h"
#include "hash/hash_api.h"
#include "hash/md_common.h"

namespace wqcc {
namespace {

alignas(64) constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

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
  SHA256_ROUND(a, b, c, d, e, f, g, h, kK[(i) + 0], w((i) + 0)); \
  SHA256_ROUND(h, a, b, c, d, e, f, g, kK[(i) + 1], w((i) + 1)); \
  SHA256_ROUND(g, h, a, b, c, d, e, f, kK[(i) + 2], w((i) + 2)); \
  SHA256_ROUND(f, g, h, a, b, c, d, e, kK[(i) + 3], w((i) + 3)); \
  SHA256_ROUND(e, f, g, h, a, b, c, d, kK[(i) + 4], w((i) + 4)); \
  SHA256_ROUND(d, e, f, g, h, a, b, c, kK[(i) + 5], w((i) + 5)); \
  SHA256_ROUND(c, d, e, f, g, h, a, b, kK[(i) + 6], w((i) + 6)); \
  SHA256_ROUND(b, c, d, e, f, g, h, a, kK[(i) + 7], w((i) + 7))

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
