// PBKDF2 (RFC 8018) with HMAC over a hash descriptor. For the built-in
// digests the HMAC inner and outer states are computed once per call and
// every further iteration costs two block compressions; other descriptors
// take the plain HMAC road. Both give the same bytes.
#include <cstring>

#include "cryptocore/kdf.h"
#include "foundation/rtc.h"
#include "hash/hash_traits.h"
#include "kdf/kdf_internal.h"

namespace wqcc {
namespace {

// Everything secret of one derivation, wiped in one go.
template <class T>
struct FastState {
  typename T::Ctx ctx;
  typename T::Word inner[T::kWords];  // state after K0 ^ ipad
  typename T::Word outer[T::kWords];  // state after K0 ^ opad
  typename T::Word s[T::kWords];
  typename T::Word t[T::kWords];
  uint8_t pad[T::kBlock];
  uint8_t block[T::kBlock];  // a digest-long message after one key block, padded
  uint8_t tail[T::kDigest];
};

// A context that continues after the key block of an HMAC state.
template <class T>
void Resume(typename T::Ctx* ctx, const typename T::Word* state) {
  T::Init(ctx);
  memcpy(ctx->state, state, sizeof(typename T::Word) * T::kWords);
  if constexpr (sizeof(typename T::Word) == 8) {
    ctx->count = T::kBlock;
  } else {
    ctx->countLow = T::kBlock;
  }
}

template <class T>
void DeriveFast(const uint8_t* password, uint32_t passwordLength, uint8_t* work, uint32_t workLength,
                uint32_t iterations, uint8_t* out, uint32_t outLength) {
  FastState<T> st;
  InnerPad<T>(password, passwordLength, &st.ctx, st.pad);
  T::Init(&st.ctx);
  memcpy(st.inner, st.ctx.state, sizeof(st.inner));
  T::Blocks(st.inner, st.pad);
  for (size_t i = 0; i < T::kBlock; ++i) {
    st.pad[i] ^= 0x36 ^ 0x5c;
  }
  memcpy(st.outer, st.ctx.state, sizeof(st.outer));
  T::Blocks(st.outer, st.pad);

  // Inner and outer hashes of every U after the first see the same shape
  // of message: one key block, then a digest; its padding is fixed.
  memset(st.block, 0, sizeof(st.block));
  st.block[T::kDigest] = 0x80;
  T::PutLength(st.block, T::kBlock + T::kDigest);

  uint32_t done = 0;
  for (uint32_t index = 1; done < outLength; ++index) {
    Store32Be(work + workLength - 4, index);
    // U1 = HMAC(P, S || INT(i)); its inner hash runs over the salt.
    Resume<T>(&st.ctx, st.inner);
    T::Absorb(&st.ctx, work, workLength);
    T::Finish(&st.ctx, st.block);  // writes the first kDigest bytes only
    memcpy(st.s, st.outer, sizeof(st.s));
    T::Blocks(st.s, st.block);
    memcpy(st.t, st.s, sizeof(st.t));
    T::Put(st.s, st.block);
    for (uint32_t j = 1; j < iterations; ++j) {
      memcpy(st.s, st.inner, sizeof(st.s));
      T::Blocks(st.s, st.block);
      T::Put(st.s, st.block);
      memcpy(st.s, st.outer, sizeof(st.s));
      T::Blocks(st.s, st.block);
      T::Put(st.s, st.block);
      for (size_t w = 0; w < T::kWords; ++w) {
        st.t[w] ^= st.s[w];
      }
    }
    T::Put(st.t, st.tail);
    uint32_t take = outLength - done < T::kDigest ? outLength - done : static_cast<uint32_t>(T::kDigest);
    memcpy(out + done, st.tail, take);
    done += take;
  }
  WQCC_Wipe(&st, sizeof(st));
}

// The plain road: every U through the one-shot HMAC.
WQCC_Status DeriveGeneric(const WQCC_HashDesc* hash, uint32_t digestSize, const uint8_t* password,
                          uint32_t passwordLength, uint8_t* work, uint32_t workLength, uint32_t iterations,
                          uint8_t* out, uint32_t outLength) {
  uint32_t u[WQCC_MAX_DIGEST_SIZE / 4];
  uint32_t t[WQCC_MAX_DIGEST_SIZE / 4];
  WQCC_Status status = WQCC_OK;
  uint32_t done = 0;
  for (uint32_t index = 1; done < outLength && status == WQCC_OK; ++index) {
    Store32Be(work + workLength - 4, index);
    status = WQCC_HmacOneShot(&hash, password, passwordLength, work, workLength,
                              reinterpret_cast<uint8_t*>(u), digestSize);
    memcpy(t, u, digestSize);
    for (uint32_t j = 1; j < iterations && status == WQCC_OK; ++j) {
      status = WQCC_HmacOneShot(&hash, password, passwordLength, reinterpret_cast<uint8_t*>(u), digestSize,
                                reinterpret_cast<uint8_t*>(u), digestSize);
      for (uint32_t w = 0; w < digestSize / 4; ++w) {
        t[w] ^= u[w];
      }
    }
    if (status == WQCC_OK) {
      uint32_t take = outLength - done < digestSize ? outLength - done : digestSize;
      memcpy(out + done, t, take);
      done += take;
    }
  }
  WQCC_Wipe(u, sizeof(u));
  WQCC_Wipe(t, sizeof(t));
  if (status != WQCC_OK) {
    WQCC_Wipe(out, done);
  }
  return status;
}

}  // namespace
}  // namespace wqcc

WQCC_Status WQCC_Pbkdf2(const WQCC_Allocator* allocator, const WQCC_HashDesc* hash, const uint8_t* salt,
                        uint32_t saltLength, uint32_t iterations, const uint8_t* password,
                        uint32_t passwordLength, uint32_t outLength, uint8_t* out) {
  using namespace wqcc;
  WQRTC_CHECK(hash != nullptr);
  if (iterations == 0 || hash == nullptr || hash->digestSize == nullptr) {
    return WQCC_ARG;
  }
  const uint32_t digestSize = hash->digestSize();
  if (digestSize > WQCC_MAX_DIGEST_SIZE || digestSize % 4 != 0) {
    return WQCC_OVER;
  }
  // An HMAC key must not be empty; the rest would fail inside HMAC too.
  if (password == nullptr || passwordLength == 0 || (salt == nullptr && saltLength != 0) ||
      (out == nullptr && outLength != 0) || digestSize == 0 || saltLength > UINT32_MAX - 4) {
    return WQCC_ARG;
  }
  if (outLength == 0) {
    return WQCC_OK;
  }
  const uint32_t workLength = saltLength + 4;
  auto* work = static_cast<uint8_t*>(WQCC_Alloc(allocator, workLength));
  if (work == nullptr) {
    return WQCC_MEM;
  }
  if (saltLength != 0) {
    memcpy(work, salt, saltLength);
  }
  WQCC_Status status = WQCC_OK;
  const bool fast = WithBuiltInDigest(hash, [&](auto traits) {
    DeriveFast<decltype(traits)>(password, passwordLength, work, workLength, iterations, out, outLength);
  });
  if (!fast) {
    status = DeriveGeneric(hash, digestSize, password, passwordLength, work, workLength, iterations, out,
                           outLength);
  }
  WQCC_Wipe(work, workLength);
  WQCC_Free(allocator, work);
  return status;
}

WQCC_Status WQCC_Pbkdf2Derive(const WQCC_Allocator* allocator, const void* parameters,
                              const uint8_t* password, uint32_t passwordLength, uint8_t* out,
                              uint32_t outLength) {
  WQRTC_CHECK(parameters != nullptr && password != nullptr && out != nullptr);
  const auto* p = static_cast<const WQCC_Pbkdf2Parameters*>(parameters);
  if (p == nullptr || password == nullptr || passwordLength == 0 || out == nullptr || outLength == 0 ||
      p->hash == nullptr) {
    return WQCC_ARG;
  }
  return WQCC_Pbkdf2(allocator, p->hash, p->salt, p->saltLength, p->iterations, password, passwordLength,
                     outLength, out);
}

WQCC_Status WQCC_Pbkdf2Params(const uint8_t* salt, uint32_t saltLength, uint32_t iterations, uint32_t hashId,
                              WQCC_Pbkdf2Parameters* record) {
  WQRTC_CHECK(record != nullptr);
  const WQCC_HashDesc* hash = WQCC_GetHashDescriptor(hashId);
  if (record == nullptr || hash == nullptr) {
    return WQCC_ARG;
  }
  record->salt = salt;
  record->saltLength = saltLength;
  record->iterations = iterations;
  record->hash = hash;
  return WQCC_OK;
}

namespace wqcc {
extern const WQCC_KdfDesc kPbkdf2Desc = {WQCC_KIND_KDF, WQCC_Pbkdf2Derive};
}  // namespace wqcc
