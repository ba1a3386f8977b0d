// "Light": a hash-chained generator over SHA-512. A holds the current
// output block, B the chaining block whose first byte counts the bytes of A
// not yet delivered.
#include <cstring>

#include "cryptocore/hash.h"
#include "random/random_internal.h"

namespace wqcc {
namespace {

struct Light {
  uint8_t a[64];
  uint8_t b[64];
  const WQCC_Allocator* allocator;
};

// Labels: seven visible characters and a zero byte.
constexpr uint8_t kOne[8] = {'O', 'N', 'E', '-', '-', '-', '-', 0};
constexpr uint8_t kTwo[8] = {'T', 'W', 'O', '-', '-', '-', '-', 0};
constexpr uint8_t kThree[8] = {'T', 'H', 'R', 'E', 'E', '-', '-', 0};
constexpr uint8_t kFour[8] = {'F', 'O', 'U', 'R', '-', '-', '-', 0};
constexpr uint8_t kFive[8] = {'F', 'I', 'V', 'E', '-', '-', '-', 0};
constexpr uint8_t kSix[8] = {'S', 'I', 'X', '-', '-', '-', '-', 0};
constexpr uint8_t kSeven[8] = {'S', 'E', 'V', 'E', 'N', '-', '-', 0};

// SHA-512 over the pieces, in order, into out (64 bytes).
WQCC_Status Sha512Pieces(const Light* s, const Piece* pieces, int count, uint8_t* out) {
  void* ctx = nullptr;
  WQCC_Status st = WQCC_Sha512Create(s->allocator, &ctx);
  if (st != WQCC_OK) {
    return st;
  }
  for (int i = 0; st == WQCC_OK && i < count; ++i) {
    if (pieces[i].length != 0) {
      st = WQCC_Sha512Update(ctx, pieces[i].data, pieces[i].length);
    }
  }
  WQCC_Status fin = WQCC_Sha512Final(s->allocator, ctx, st == WQCC_OK ? out : nullptr);
  return st != WQCC_OK ? st : fin;
}

WQCC_Status Mix(Light* s, const uint8_t* x, uint32_t xLength, const uint8_t* y, uint32_t yLength) {
  uint8_t next[64];
  const Piece first[] = {{kOne, 8}, {x, xLength}, {kTwo, 8}, {s->a, 64}, {s->b, 64}, {kThree, 8}};
  WQCC_Status st = Sha512Pieces(s, first, 6, next);
  if (st == WQCC_OK) {
    memcpy(s->b, next, 64);
    const Piece second[] = {{y, yLength}, {kFour, 8}, {s->a, 64}, {s->b, 64}, {kFive, 8}};
    st = Sha512Pieces(s, second, 5, next);
  }
  if (st == WQCC_OK) {
    memcpy(s->a, next, 64);
    s->b[0] = 64;
  }
  WQCC_Wipe(next, sizeof(next));
  return st;
}

void Release(Light* s) {
  const WQCC_Allocator* a = s->allocator;
  WQCC_Wipe(s, sizeof(*s));
  WQCC_Free(a, s);
}

}  // namespace
}  // namespace wqcc

using namespace wqcc;

WQCC_Status WQCC_LightInstantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                  uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                  const uint8_t* personalization, uint32_t personalizationLength, void** state) {
  WQRTC_CHECK(state != nullptr);
  if (state == nullptr || flags >= 2 || !InputOk(entropy, entropyLength) || !InputOk(nonce, nonceLength) ||
      !InputOk(personalization, personalizationLength)) {
    return WQCC_ARG;
  }
  auto* s = static_cast<Light*>(WQCC_Alloc(allocator, sizeof(Light)));
  if (s == nullptr) {
    return WQCC_MEM;
  }
  memset(s, 0, sizeof(*s));
  s->allocator = allocator;
  WQCC_Status st = WQCC_OK;
  if (entropy != nullptr || personalization != nullptr) {
    st = Mix(s, entropy, entropyLength, personalization, personalizationLength);
  }
  if (st == WQCC_OK && nonce != nullptr) {
    st = Mix(s, nonce, nonceLength, personalization, personalizationLength);
  }
  if (st != WQCC_OK) {
    Release(s);
    return st;
  }
  *state = s;
  return WQCC_OK;
}

void WQCC_LightUninstantiate(void* state) {
  if (state != nullptr) {
    Release(static_cast<Light*>(state));
  }
}

WQCC_Status WQCC_LightMix(void* state, const uint8_t* entropy, uint32_t entropyLength, const uint8_t* additional,
                          uint32_t additionalLength) {
  if (state == nullptr || !InputOk(entropy, entropyLength) || !InputOk(additional, additionalLength)) {
    return WQCC_ARG;
  }
  return Mix(static_cast<Light*>(state), entropy, entropyLength, additional, additionalLength);
}

WQCC_Status WQCC_LightGenerate(void* state, const uint8_t* additional, uint32_t additionalLength, uint32_t count,
                               uint8_t* out) {
  auto* s = static_cast<Light*>(state);
  if (s == nullptr || !InputOk(additional, additionalLength) || (out == nullptr && count != 0)) {
    return WQCC_ARG;
  }
  uint32_t r = s->b[0] <= 64 ? s->b[0] : 64;
  uint8_t next[64];
  WQCC_Status st = WQCC_OK;
  for (uint32_t done = 0; done < count;) {
    if (r == 0) {
      // B still carries the count this call started with.
      const Piece in[] = {{additional, additionalLength}, {kSix, 8}, {s->a, 64}, {s->b, 64}, {kSeven, 8}};
      st = Sha512Pieces(s, in, 5, next);
      if (st != WQCC_OK) {
        break;
      }
      memcpy(s->a, next, 64);
      r = 64;
    }
    const uint32_t take = count - done < r ? count - done : r;
    memcpy(out + done, s->a + (64 - r), take);
    r -= take;
    done += take;
  }
  WQCC_Wipe(next, sizeof(next));
  s->b[0] = static_cast<uint8_t>(r);
  return st;
}

WQCC_Status WQCC_LightCreateSeeded(const WQCC_Allocator* allocator, const uint8_t* personalization,
                                   uint32_t personalizationLength, WQCC_Generator** instance) {
  if (instance == nullptr) {
    return WQCC_ARG;
  }
  WQCC_Generator* g = nullptr;
  WQCC_Status st = WQCC_GeneratorCreate(&WQCC_LightDescriptor, allocator, 0, nullptr, 0, personalization,
                                        personalizationLength, &g);
  if (st != WQCC_OK) {
    return st;
  }
  uint8_t fresh[32];
  const HRESULT hr = WQCC_RandomBytes(allocator, nullptr, 0, sizeof(fresh), fresh);
  if (hr < 0) {
    WQCC_GeneratorFree(g);
    return hr == E_OUTOFMEMORY ? WQCC_MEM : WQCC_DATA;
  }
  WQCC_MixTimeSample(g, fresh, sizeof(fresh));
  WQCC_Wipe(fresh, sizeof(fresh));
  *instance = g;
  return WQCC_OK;
}
