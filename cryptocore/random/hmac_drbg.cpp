// HMAC_DRBG (SP 800-90A 10.1.2) over a hash descriptor.
#include <cstring>

#include "cryptocore/hash.h"
#include "cryptocore/kdf.h"
#include "random/random_internal.h"

namespace wqcc {
namespace {

struct HmacDrbg {
  DrbgCommon common;
  const WQCC_HashDesc* hash;
  uint32_t hashId;
  uint32_t outlen;
  uint8_t* v;         // outlen
  uint8_t* key;       // outlen
  uint8_t* previous;  // outlen, with the continuous test only
};

WQCC_Status Mac(const HmacDrbg* s, const uint8_t* data, uint32_t length, uint8_t* out) {
  return WQCC_HmacByDescriptor(s->common.allocator, s->hash, s->key, s->outlen, data, length, out);
}

// V = HMAC(Key, V).
WQCC_Status StepV(HmacDrbg* s) {
  uint8_t next[WQCC_MAX_DIGEST_SIZE];
  WQCC_Status st = Mac(s, s->v, s->outlen, next);
  if (st == WQCC_OK) {
    memcpy(s->v, next, s->outlen);
  }
  WQCC_Wipe(next, sizeof(next));
  return st;
}

// HMAC_DRBG_Update over the concatenation of the pieces.
WQCC_Status Update(HmacDrbg* s, const Piece* pieces, int count) {
  uint64_t provided = 0;
  for (int i = 0; i < count; ++i) {
    provided += pieces[i].length;
  }
  if (provided > 0xFFFFFFFFu - s->outlen - 1) {
    return WQCC_ARG;
  }
  const uint32_t total = s->outlen + 1 + static_cast<uint32_t>(provided);
  SecretBlock buffer(s->common.allocator, total);
  if (!buffer.ok()) {
    return WQCC_MEM;
  }
  uint8_t* b = buffer.get();
  uint32_t at = s->outlen + 1;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].length != 0) {
      memcpy(b + at, pieces[i].data, pieces[i].length);
      at += pieces[i].length;
    }
  }
  uint8_t newKey[WQCC_MAX_DIGEST_SIZE];
  WQCC_Status st = WQCC_OK;
  for (uint8_t round = 0; st == WQCC_OK && round < 2; ++round) {
    if (round == 1 && provided == 0) {
      break;
    }
    memcpy(b, s->v, s->outlen);
    b[s->outlen] = round;
    st = Mac(s, b, total, newKey);
    if (st == WQCC_OK) {
      memcpy(s->key, newKey, s->outlen);
      st = StepV(s);
    }
  }
  WQCC_Wipe(newKey, sizeof(newKey));
  return st;
}

void Release(HmacDrbg* s) {
  const WQCC_Allocator* a = s->common.allocator;
  for (uint8_t** p : {&s->v, &s->key, &s->previous}) {
    DrbgDropBuffer(a, *p, s->outlen);
  }
  WQCC_Wipe(s, sizeof(*s));
  WQCC_Free(a, s);
}

}  // namespace
}  // namespace wqcc

using namespace wqcc;

WQCC_Status WQCC_HmacDrbgInstantiate(const WQCC_Allocator* allocator, uint32_t hashId, const WQCC_HashDesc* hash,
                                     uint32_t flags, const uint8_t* entropy, uint32_t entropyLength,
                                     const uint8_t* nonce, uint32_t nonceLength, const uint8_t* personalization,
                                     uint32_t personalizationLength, void** state) {
  WQRTC_CHECK(hash != nullptr && state != nullptr);
  if (state == nullptr || hash == nullptr || hash->kind != WQCC_KIND_HASH || flags >= 2 ||
      !InputOk(entropy, entropyLength) || !InputOk(nonce, nonceLength) ||
      !InputOk(personalization, personalizationLength)) {
    return WQCC_ARG;
  }
  const uint32_t outlen = hash->digestSize();
  if (outlen == 0 || outlen > WQCC_MAX_DIGEST_SIZE) {
    return WQCC_ARG;
  }
  auto* s = static_cast<HmacDrbg*>(WQCC_Alloc(allocator, sizeof(HmacDrbg)));
  if (s == nullptr) {
    return WQCC_MEM;
  }
  memset(s, 0, sizeof(*s));
  s->common.allocator = allocator;
  s->common.continuousTest = static_cast<uint8_t>(flags & 1u);
  s->hash = hash;
  s->hashId = hashId;
  s->outlen = outlen;
  s->v = static_cast<uint8_t*>(WQCC_Alloc(allocator, outlen));
  s->key = static_cast<uint8_t*>(WQCC_Alloc(allocator, outlen));
  if (s->common.continuousTest != 0) {
    s->previous = static_cast<uint8_t*>(WQCC_Alloc(allocator, outlen));
  }
  if (s->v == nullptr || s->key == nullptr || (s->common.continuousTest != 0 && s->previous == nullptr)) {
    Release(s);
    return WQCC_MEM;
  }
  memset(s->key, 0x00, outlen);
  memset(s->v, 0x01, outlen);
  const Piece seed[] = {{entropy, entropyLength}, {nonce, nonceLength}, {personalization, personalizationLength}};
  WQCC_Status st = Update(s, seed, 3);
  if (st != WQCC_OK) {
    Release(s);
    return st;
  }
  s->common.reseedCounter = 1;
  s->common.firstBlock = 1;
  *state = s;
  return WQCC_OK;
}

WQCC_Status WQCC_HmacDrbgSha256Instantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                           uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                           const uint8_t* personalization, uint32_t personalizationLength,
                                           void** state) {
  return WQCC_HmacDrbgInstantiate(allocator, WQCC_ALG_SHA256, WQCC_GetHashDescriptor(WQCC_ALG_SHA256), flags,
                                  entropy, entropyLength, nonce, nonceLength, personalization, personalizationLength,
                                  state);
}

WQCC_Status WQCC_HmacDrbgSha512Instantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                           uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                           const uint8_t* personalization, uint32_t personalizationLength,
                                           void** state) {
  return WQCC_HmacDrbgInstantiate(allocator, WQCC_ALG_SHA512, WQCC_GetHashDescriptor(WQCC_ALG_SHA512), flags,
                                  entropy, entropyLength, nonce, nonceLength, personalization, personalizationLength,
                                  state);
}

void WQCC_HmacDrbgUninstantiate(void* state) {
  if (state != nullptr) {
    Release(static_cast<HmacDrbg*>(state));
  }
}

WQCC_Status WQCC_HmacDrbgReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                                const uint8_t* additional, uint32_t additionalLength) {
  auto* s = static_cast<HmacDrbg*>(state);
  if (s == nullptr || !InputOk(entropy, entropyLength) || !InputOk(additional, additionalLength)) {
    return WQCC_ARG;
  }
  if (s->common.error != 0) {
    return WQCC_DATA;
  }
  const Piece in[] = {{entropy, entropyLength}, {additional, additionalLength}};
  WQCC_Status st = Update(s, in, 2);
  if (st != WQCC_OK) {
    s->common.error = 1;
    return st;
  }
  s->common.reseedCounter = 1;
  return WQCC_OK;
}

WQCC_Status WQCC_HmacDrbgGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                                  uint32_t count, uint8_t* out) {
  auto* s = static_cast<HmacDrbg*>(state);
  if (s == nullptr || !InputOk(additional, additionalLength)) {
    return WQCC_ARG;
  }
  WQCC_Status st = DrbgGenerateChecks(&s->common, count, out);
  if (st != WQCC_OK) {
    return st;
  }
  const Piece addin[] = {{additional, additionalLength}};
  if (additionalLength != 0) {
    st = Update(s, addin, 1);
  }
  if (st == WQCC_OK && s->common.continuousTest != 0 && s->common.firstBlock != 0) {
    st = StepV(s);
    if (st == WQCC_OK) {
      memcpy(s->previous, s->v, s->outlen);
      s->common.firstBlock = 0;
    }
  }
  for (uint32_t done = 0; st == WQCC_OK && done < count;) {
    st = StepV(s);
    if (st == WQCC_OK && s->common.continuousTest != 0) {
      st = ContinuousTest(s->previous, s->v, s->outlen);
    }
    if (st == WQCC_OK) {
      const uint32_t take = count - done < s->outlen ? count - done : s->outlen;
      memcpy(out + done, s->v, take);
      done += take;
    }
  }
  if (st == WQCC_OK) {
    st = Update(s, addin, 1);
  }
  if (st != WQCC_OK) {
    s->common.error = 1;
    return st;
  }
  DrbgCountGenerate(&s->common);
  return WQCC_OK;
}
