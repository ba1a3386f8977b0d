// SHA-512 (FIPS 180-4).
#include <cstring>

#include "cryptocore/hash.h"
#include "hash/hash_api.h"
#include "hash/hash_internal.h"
#include "hash/sha512_rounds.h"

namespace wqcc {
namespace {

constexpr uint64_t kInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                               0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                               0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

}  // namespace

// Rounds with the message schedule kept in a ring of sixteen words.
void Sha512BlocksPortable(uint64_t* state, const uint8_t* data, size_t blocks) {
  uint64_t W[16];
  while (blocks-- != 0) {
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint64_t m0, m1 = b ^ c;
    for (int j = 0; j < 16; ++j) {
      W[j] = Load64Be(data + 8 * j);
    }
    SHA512_SIXTEEN(0, SHA512_LOADED);
    for (int i = 16; i < 80; i += 16) {
      SHA512_SIXTEEN(i, SHA512_SCHEDULE);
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
