// SHA-512 (FIPS 180-4).
#include <cstring>

#include "cryptocore/hash.h"
#include "hash/hash_api.h"
#include "hash/hash_internal.h"

namespace wqcc {
namespace {

alignas(64) constexpr uint64_t kK[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr uint64_t kInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                               0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                               0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

inline uint64_t BigS0(uint64_t x) { return Rotr64(x, 28) ^ Rotr64(x, 34) ^ Rotr64(x, 39); }
inline uint64_t BigS1(uint64_t x) { return Rotr64(x, 14) ^ Rotr64(x, 18) ^ Rotr64(x, 41); }
inline uint64_t SmallS0(uint64_t x) { return Rotr64(x, 1) ^ Rotr64(x, 8) ^ (x >> 7); }
inline uint64_t SmallS1(uint64_t x) { return Rotr64(x, 19) ^ Rotr64(x, 61) ^ (x >> 6); }

#define SHA512_ROUND(a, b, c, d, e, f, g, h, k, w)                \
  do {                                                            \
    uint64_t t1 = h + BigS1(e) + (g ^ (e & (f ^ g))) + (k) + (w); \
    uint64_t t2 = BigS0(a) + ((a & b) | (c & (a | b)));           \
    d += t1;                                                      \
    h = t1 + t2;                                                  \
  } while (0)

#define SHA512_SCHEDULE(j) \
  (W[(j)&15] += SmallS1(W[((j) + 14) & 15]) + W[((j) + 9) & 15] + SmallS0(W[((j) + 1) & 15]))
#define SHA512_LOADED(j) W[(j)&15]

#define SHA512_EIGHT(i, w)                                       \
  SHA512_ROUND(a, b, c, d, e, f, g, h, kK[(i) + 0], w((i) + 0)); \
  SHA512_ROUND(h, a, b, c, d, e, f, g, kK[(i) + 1], w((i) + 1)); \
  SHA512_ROUND(g, h, a, b, c, d, e, f, kK[(i) + 2], w((i) + 2)); \
  SHA512_ROUND(f, g, h, a, b, c, d, e, kK[(i) + 3], w((i) + 3)); \
  SHA512_ROUND(e, f, g, h, a, b, c, d, kK[(i) + 4], w((i) + 4)); \
  SHA512_ROUND(d, e, f, g, h, a, b, c, kK[(i) + 5], w((i) + 5)); \
  SHA512_ROUND(c, d, e, f, g, h, a, b, kK[(i) + 6], w((i) + 6)); \
  SHA512_ROUND(b, c, d, e, f, g, h, a, kK[(i) + 7], w((i) + 7))

}  // namespace

void Sha512Blocks(uint64_t* state, const uint8_t* data, size_t blocks) {
  uint64_t W[16];
  while (blocks-- != 0) {
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int j = 0; j < 16; ++j) {
      W[j] = Load64Be(data + 8 * j);
    }
    SHA512_EIGHT(0, SHA512_LOADED);
    SHA512_EIGHT(8, SHA512_LOADED);
    for (int i = 16; i < 80; i += 16) {
      SHA512_EIGHT(i, SHA512_SCHEDULE);
      SHA512_EIGHT(i + 8, SHA512_SCHEDULE);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    data += 128;
  }
  WQCC_Wipe(W, sizeof(W));
}

void Sha512Init(Sha512Context* c) {
  c->count = 0;
  memcpy(c->state, kInit, sizeof(kInit));
}

void Sha512Absorb(Sha512Context* c, const uint8_t* data, size_t length) {
  if (length == 0) {
    return;
  }
  size_t p = c->count & 127u;
  c->count += length;
  if (p != 0) {
    size_t take = 128 - p;
    if (length < take) {
      memcpy(c->buffer + p, data, length);
      return;
    }
    memcpy(c->buffer + p, data, take);
    Sha512Blocks(c->state, c->buffer, 1);
    data += take;
    length -= take;
  }
  size_t blocks = length / 128;
  if (blocks != 0) {
    Sha512Blocks(c->state, data, blocks);
    data += blocks * 128;
    length -= blocks * 128;
  }
  if (length != 0) {
    memcpy(c->buffer, data, length);
  }
}

// The 16-byte length field keeps its upper 8 bytes zero: messages stay
// below 2^61 bytes.
void Sha512Finish(Sha512Context* c, uint8_t* out) {
  size_t p = c->count & 127u;
  c->buffer[p++] = 0x80;
  if (p > 112) {
    memset(c->buffer + p, 0, 128 - p);
    Sha512Blocks(c->state, c->buffer, 1);
    p = 0;
  }
  memset(c->buffer + p, 0, 120 - p);
  Store64Be(c->buffer + 120, c->count << 3);
  Sha512Blocks(c->state, c->buffer, 1);
  WQCC_PutBe64Words(c->state, 64, out);
  WQCC_Wipe(c, sizeof(*c));
}

using Sha512Api = HashApi<Sha512Context, Sha512Init, Sha512Absorb, Sha512Finish>;

extern const WQCC_HashDesc kSha512Desc = {
    WQCC_KIND_HASH,    WQCC_Sha512BlockSize, WQCC_Sha512DigestSize, WQCC_Sha512Create,
    WQCC_Sha512Update, WQCC_Sha512Final,     WQCC_Sha512Digest,
};

}  // namespace wqcc

uint32_t WQCC_Sha512BlockSize() { return 128; }
uint32_t WQCC_Sha512DigestSize() { return 64; }
WQCC_Status WQCC_Sha512Create(const WQCC_Allocator* allocator, void** context) {
  return wqcc::Sha512Api::Create(allocator, context);
}
WQCC_Status WQCC_Sha512Update(void* context, const uint8_t* data, uint32_t length) {
  return wqcc::Sha512Api::Update(context, data, length);
}
WQCC_Status WQCC_Sha512Final(const WQCC_Allocator* allocator, void* context, uint8_t* out) {
  return wqcc::Sha512Api::Final(allocator, context, out);
}
WQCC_Status WQCC_Sha512Digest(const uint8_t* data, uint32_t length, uint8_t* out) {
  return wqcc::Sha512Api::Digest(data, length, out);
}
