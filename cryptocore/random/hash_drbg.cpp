// Hash_DRBG (SP 800-90A 10.1.1) over a hash descriptor.
#include <cstddef>
#include <cstring>

#include "cryptocore/hash.h"
#include "hash/hash_internal.h"
#include "hash/hash_traits.h"
#include "random/random_internal.h"

namespace wqcc {
namespace {

struct HashDrbg {
  DrbgCommon common;
  const WQCC_HashDesc* hash;
  uint32_t outlen;
  uint32_t seedlen;
  uint8_t* v;         // seedlen
  uint8_t* c;         // seedlen
  uint8_t* work;      // max(outlen, seedlen + 1)
  uint32_t workLength;
  uint8_t* previous;  // outlen, with the continuous test only
};

// Hash of up to five pieces, in order; the built-in digests hash on the
// stack, as every generate and reseed makes several of these.
WQCC_Status HashPieces(const HashDrbg* s, const Piece* pieces, int count, uint8_t* out) {
  if (WithBuiltInDigest(s->hash, [&](auto traits) {
        using T = decltype(traits);
        typename T::Ctx ctx;
        T::Init(&ctx);
        for (int i = 0; i < count; ++i) {
          if (pieces[i].length != 0) {
            T::Absorb(&ctx, pieces[i].data, pieces[i].length);
          }
        }
        T::Finish(&ctx, out);  // wipes the context
      })) {
    return WQCC_OK;
  }
  void* ctx = nullptr;
  WQCC_Status st = s->hash->create(s->common.allocator, &ctx);
  if (st != WQCC_OK) {
    return st;
  }
  for (int i = 0; st == WQCC_OK && i < count; ++i) {
    if (pieces[i].length != 0) {
      st = s->hash->update(ctx, pieces[i].data, pieces[i].length);
    }
  }
  WQCC_Status fin = s->hash->final(s->common.allocator, ctx, st == WQCC_OK ? out : nullptr);
  return st != WQCC_OK ? st : fin;
}

// Longest padded Hash_df input that goes through the paired SHA-256 path.
constexpr uint32_t kPairedRoom = 256;

// Hash_df's digests over SHA-256 on the SHA extensions: their inputs differ
// only in the counter byte, so the padded input is laid out once and two
// digests at a time run side by side. False when this path does not apply.
bool HashDfPaired(const HashDrbg* s, const Piece* pieces, int count, uint8_t* out) {
  if (s->hash != &kSha256Desc || !HashAccelerationActive()) {
    return false;
  }
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    total += pieces[i].length;
  }
  const uint64_t padded = (total + 9 + 63) / 64 * 64;
  if (padded > kPairedRoom) {
    return false;
  }
  // The second input follows the first, so everything used is one span.
  struct Work {
    uint32_t stateA[8];
    uint32_t stateB[8];
    uint8_t digest[32];
    alignas(16) uint8_t inputs[2 * kPairedRoom];
  } w;
  uint8_t* const a = w.inputs;
  uint8_t* const b = w.inputs + padded;
  const uint32_t at = GatherPieces(pieces, count, a);
  a[at] = 0x80;
  memset(a + at + 1, 0, padded - at - 1 - 8);
  Store64Be(a + padded - 8, total * 8);
  const size_t blocks = padded / 64;
  Sha256Context initial;
  Sha256Init(&initial);
  uint32_t done = 0;
  for (uint8_t counter = a[0]; done < s->seedlen; counter = static_cast<uint8_t>(counter + 2)) {
    memcpy(w.stateA, initial.state, sizeof(w.stateA));
    a[0] = counter;
    const bool two = s->seedlen - done > 32;
    if (two) {
      memcpy(b, a, padded);
      b[0] = static_cast<uint8_t>(counter + 1);
      memcpy(w.stateB, initial.state, sizeof(w.stateB));
      Sha256BlocksShaNiX2(w.stateA, a, w.stateB, b, blocks);
    } else {
      Sha256BlocksShaNi(w.stateA, a, blocks);
    }
    for (const uint32_t* state : {w.stateA, w.stateB}) {
      const uint32_t take = s->seedlen - done < 32 ? s->seedlen - done : 32;
      uint8_t* dest = take == 32 ? out + done : w.digest;
      WQCC_PutBe32Words(state, 32, dest);
      if (dest != out + done) {
        memcpy(out + done, w.digest, take);
      }
      done += take;
      if (!two) {
        break;
      }
    }
  }
  // Only the bytes this call filled hold secrets.
  WQCC_Wipe(&w, offsetof(Work, inputs) + 2 * padded);
  return true;
}

// Hash_df(pieces, seedlen) into out (seedlen bytes).
WQCC_Status HashDf(HashDrbg* s, const Piece* input, int inputCount, uint8_t* out) {
  uint8_t head[5];
  const uint32_t bits = s->seedlen * 8;
  head[0] = 1;
  head[1] = static_cast<uint8_t>(bits >> 24);
  head[2] = static_cast<uint8_t>(bits >> 16);
  head[3] = static_cast<uint8_t>(bits >> 8);
  head[4] = static_cast<uint8_t>(bits);
  Piece pieces[6];
  pieces[0] = {head, 5};
  for (int i = 0; i < inputCount; ++i) {
    pieces[1 + i] = input[i];
  }
  if (HashDfPaired(s, pieces, 1 + inputCount, out)) {
    return WQCC_OK;
  }
  uint32_t done = 0;
  for (uint8_t counter = 1; done < s->seedlen; ++counter) {
    head[0] = counter;
    const uint32_t take = s->seedlen - done < s->outlen ? s->seedlen - done : s->outlen;
    uint8_t* dest = take == s->outlen ? out + done : s->work;
    WQCC_Status st = HashPieces(s, pieces, 1 + inputCount, dest);
    if (st != WQCC_OK) {
      return st;
    }
    if (dest != out + done) {
      memcpy(out + done, s->work, take);
    }
    done += take;
  }
  return WQCC_OK;
}

// C = Hash_df(0x00 || V).
WQCC_Status DeriveC(HashDrbg* s) {
  static const uint8_t kZero = 0x00;
  const Piece in[] = {{&kZero, 1}, {s->v, s->seedlen}};
  return HashDf(s, in, 2, s->c);
}

// V = V + H + C + counter modulo 2^(8 seedlen), in one pass from the low
// end: the three additions that end every generate, a word at a time.
void AddGenerateStep(HashDrbg* s, const uint8_t* h, uint32_t counter) {
  uint8_t* v = s->v;
  const uint32_t n = s->seedlen;
  unsigned __int128 carry = counter;
  uint32_t low = 0;
  for (; low + 8 <= n; low += 8) {
    const unsigned __int128 sum = carry + WordBelow(v, n, low) + (low < s->outlen ? WordBelow(h, s->outlen, low) : 0) +
                                  WordBelow(s->c, n, low);
    const uint64_t out = __builtin_bswap64(static_cast<uint64_t>(sum));
    memcpy(v + n - low - 8, &out, 8);
    carry = sum >> 64;
  }
  for (; low < n; ++low) {
    const uint32_t sum = static_cast<uint32_t>(carry) + v[n - 1 - low] + s->c[n - 1 - low] +
                         (low < s->outlen ? h[s->outlen - 1 - low] : 0);
    v[n - 1 - low] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
}

void Release(HashDrbg* s) {
  const WQCC_Allocator* a = s->common.allocator;
  DrbgDropBuffer(a, s->v, s->seedlen);
  DrbgDropBuffer(a, s->c, s->seedlen);
  DrbgDropBuffer(a, s->work, s->workLength);
  DrbgDropBuffer(a, s->previous, s->outlen);
  WQCC_Wipe(s, sizeof(*s));
  WQCC_Free(a, s);
}

}  // namespace
}  // namespace wqcc

using namespace wqcc;

WQCC_Status WQCC_HashDrbgInstantiate(const WQCC_Allocator* allocator, const WQCC_HashDesc* hash, uint32_t seedlen,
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
  if (outlen == 0 || seedlen < outlen || seedlen > 0x1FFFFFFFu) {
    return WQCC_ARG;
  }
  auto* s = static_cast<HashDrbg*>(WQCC_Alloc(allocator, sizeof(HashDrbg)));
  if (s == nullptr) {
    return WQCC_MEM;
  }
  memset(s, 0, sizeof(*s));
  s->common.allocator = allocator;
  s->common.continuousTest = static_cast<uint8_t>(flags & 1u);
  s->hash = hash;
  s->outlen = outlen;
  s->seedlen = seedlen;
  s->workLength = outlen > seedlen + 1 ? outlen : seedlen + 1;
  s->v = static_cast<uint8_t*>(WQCC_Alloc(allocator, seedlen));
  s->c = static_cast<uint8_t*>(WQCC_Alloc(allocator, seedlen));
  s->work = static_cast<uint8_t*>(WQCC_Alloc(allocator, s->workLength));
  if (s->common.continuousTest != 0) {
    s->previous = static_cast<uint8_t*>(WQCC_Alloc(allocator, outlen));
  }
  if (s->v == nullptr || s->c == nullptr || s->work == nullptr ||
      (s->common.continuousTest != 0 && s->previous == nullptr)) {
    Release(s);
    return WQCC_MEM;
  }
  const Piece seed[] = {{entropy, entropyLength}, {nonce, nonceLength}, {personalization, personalizationLength}};
  WQCC_Status st = HashDf(s, seed, 3, s->v);
  if (st == WQCC_OK) {
    st = DeriveC(s);
  }
  if (st != WQCC_OK) {
    Release(s);
    return st;
  }
  s->common.reseedCounter = 1;
  s->common.firstBlock = 1;
  *state = s;
  return WQCC_OK;
}

WQCC_Status WQCC_HashDrbgSha256Instantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                           uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                           const uint8_t* personalization, uint32_t personalizationLength,
                                           void** state) {
  return WQCC_HashDrbgInstantiate(allocator, WQCC_GetHashDescriptor(WQCC_ALG_SHA256), 55, flags, entropy,
                                  entropyLength, nonce, nonceLength, personalization, personalizationLength, state);
}

WQCC_Status WQCC_HashDrbgSha512Instantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                           uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                           const uint8_t* personalization, uint32_t personalizationLength,
                                           void** state) {
  return WQCC_HashDrbgInstantiate(allocator, WQCC_GetHashDescriptor(WQCC_ALG_SHA512), 111, flags, entropy,
                                  entropyLength, nonce, nonceLength, personalization, personalizationLength, state);
}

void WQCC_HashDrbgUninstantiate(void* state) {
  if (state != nullptr) {
    Release(static_cast<HashDrbg*>(state));
  }
}

WQCC_Status WQCC_HashDrbgReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                                const uint8_t* additional, uint32_t additionalLength) {
  auto* s = static_cast<HashDrbg*>(state);
  if (s == nullptr || !InputOk(entropy, entropyLength) || !InputOk(additional, additionalLength)) {
    return WQCC_ARG;
  }
  if (s->common.error != 0) {
    return WQCC_DATA;
  }
  // V = Hash_df(0x01 || V || entropy || additional), built in the work
  // buffer because V is overwritten.
  static const uint8_t kOne = 0x01;
  SeedScratch oldV(s->common.allocator, s->seedlen);
  if (!oldV.ok()) {
    s->common.error = 1;
    return WQCC_MEM;
  }
  memcpy(oldV.get(), s->v, s->seedlen);
  const Piece in[] = {{&kOne, 1}, {oldV.get(), s->seedlen}, {entropy, entropyLength}, {additional, additionalLength}};
  WQCC_Status st = HashDf(s, in, 4, s->v);
  if (st == WQCC_OK) {
    st = DeriveC(s);
  }
  if (st != WQCC_OK) {
    s->common.error = 1;
    return st;
  }
  s->common.reseedCounter = 1;
  return WQCC_OK;
}

WQCC_Status WQCC_HashDrbgGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                                  uint32_t count, uint8_t* out) {
  auto* s = static_cast<HashDrbg*>(state);
  if (s == nullptr || !InputOk(additional, additionalLength)) {
    return WQCC_ARG;
  }
  WQCC_Status st = DrbgGenerateChecks(&s->common, count, out);
  if (st != WQCC_OK) {
    return st;
  }
  uint8_t digest[WQCC_MAX_DIGEST_SIZE];  // a part block of output, then Hash(0x03 || V)
  auto fail = [&](WQCC_Status failure) {
    WQCC_Wipe(digest, sizeof(digest));
    WQCC_Wipe(s->work, s->workLength);
    s->common.error = 1;
    return failure;
  };
  if (additionalLength != 0) {
    static const uint8_t kTwo = 0x02;
    const Piece in[] = {{&kTwo, 1}, {s->v, s->seedlen}, {additional, additionalLength}};
    st = HashPieces(s, in, 3, digest);
    if (st != WQCC_OK) {
      return fail(st);
    }
    WQCC_AddBigEndian(s->v, s->seedlen, digest, s->outlen);
  }
  // Hashgen over data = V, V + 1, ...
  SeedScratch data(s->common.allocator, s->seedlen);
  if (!data.ok()) {
    return fail(WQCC_MEM);
  }
  memcpy(data.get(), s->v, s->seedlen);
  const Piece dataPiece[] = {{data.get(), s->seedlen}};
  if (s->common.continuousTest != 0 && s->common.firstBlock != 0) {
    st = HashPieces(s, dataPiece, 1, s->previous);
    if (st != WQCC_OK) {
      return fail(st);
    }
    WQCC_IncrementBigEndian(data.get(), s->seedlen);
    s->common.firstBlock = 0;
  }
  for (uint32_t done = 0; done < count;) {
    const uint32_t take = count - done < s->outlen ? count - done : s->outlen;
    uint8_t* dest = take == s->outlen ? out + done : digest;
    st = HashPieces(s, dataPiece, 1, dest);
    if (st == WQCC_OK && s->common.continuousTest != 0) {
      st = ContinuousTest(s->previous, dest, s->outlen);
    }
    if (st != WQCC_OK) {
      return fail(st);
    }
    if (dest != out + done) {
      memcpy(out + done, digest, take);
    }
    done += take;
    WQCC_IncrementBigEndian(data.get(), s->seedlen);
  }
  // V = V + Hash(0x03 || V) + C + reseed counter.
  static const uint8_t kThree = 0x03;
  const Piece in[] = {{&kThree, 1}, {s->v, s->seedlen}};
  st = HashPieces(s, in, 2, digest);
  if (st != WQCC_OK) {
    return fail(st);
  }
  AddGenerateStep(s, digest, static_cast<uint32_t>(s->common.reseedCounter));
  DrbgCountGenerate(&s->common);
  WQCC_Wipe(digest, sizeof(digest));
  return WQCC_OK;
}
