// Compile-time descriptions of the built-in digests, so that HMAC, PBKDF2
// and the hash generators can keep a context on the stack and skip the
// descriptor's allocate-per-hash road. Both roads give the same bytes.
#pragma once

#include <cstring>

#include "hash/hash_internal.h"

namespace wqcc {

// The bit count at the end of MD5's last block: little-endian.
inline void Md5Length(uint8_t* block, uint64_t bytes) {
  Store32Le(block + 56, static_cast<uint32_t>(bytes << 3));
  Store32Le(block + 60, static_cast<uint32_t>(bytes >> 29));
}
// The bit count at the end of a SHA block, big-endian at `At`.
template <size_t At>
void ShaLength(uint8_t* block, uint64_t bytes) {
  Store64Be(block + At, bytes << 3);
}

template <class C, class W, size_t Block, size_t Digest, void (*I)(C*), void (*A)(C*, const uint8_t*, size_t),
          void (*F)(C*, uint8_t*), void (*B)(W*, const uint8_t*, size_t), void (*PutWord)(uint8_t*, W),
          void (*PutLen)(uint8_t*, uint64_t)>
struct DigestTraits {
  using Ctx = C;
  using Word = W;
  static constexpr size_t kBlock = Block, kDigest = Digest, kWords = Digest / sizeof(W);
  static constexpr auto Init = I;
  static constexpr auto Absorb = A;
  static constexpr auto Finish = F;
  static void Blocks(Word* s, const uint8_t* d) { B(s, d, 1); }
  static void Put(const Word* s, uint8_t* out) {
    for (size_t i = 0; i < kWords; ++i) PutWord(out + sizeof(W) * i, s[i]);
  }
  static void PutLength(uint8_t* block, uint64_t bytes) { PutLen(block, bytes); }
};

using Md5Traits = DigestTraits<Md5Context, uint32_t, 64, 16, Md5Init, Md5Absorb, Md5Finish, Md5Blocks, Store32Le,
                               Md5Length>;
using Sha1Traits = DigestTraits<Sha1Context, uint32_t, 64, 20, Sha1Init, Sha1Absorb, Sha1Finish, Sha1Blocks,
                                Store32Be, ShaLength<56>>;
using Sha256Traits = DigestTraits<Sha256Context, uint32_t, 64, 32, Sha256Init, Sha256Absorb, Sha256Finish,
                                  Sha256Blocks, Store32Be, ShaLength<56>>;
using Sha512Traits = DigestTraits<Sha512Context, uint64_t, 128, 64, Sha512Init, Sha512Absorb, Sha512Finish,
                                  Sha512Blocks, Store64Be, ShaLength<120>>;

// Calls fn with the traits of a built-in digest and says whether it did;
// any other descriptor is left to its own entries.
template <class Fn>
bool WithBuiltInDigest(const WQCC_HashDesc* hash, Fn&& fn) {
  if (hash == &kSha256Desc) {
    fn(Sha256Traits{});
  } else if (hash == &kSha512Desc) {
    fn(Sha512Traits{});
  } else if (hash == &kSha1Desc) {
    fn(Sha1Traits{});
  } else if (hash == &kMd5Desc) {
    fn(Md5Traits{});
  } else {
    return false;
  }
  return true;
}

// K0 ^ ipad of an HMAC key into pad (a key longer than the block is hashed
// first, through ctx); the caller has checked the key is not empty.
template <class T>
void InnerPad(const uint8_t* key, uint32_t keyLength, typename T::Ctx* ctx, uint8_t (&pad)[T::kBlock]) {
  memset(pad, 0, sizeof(pad));
  if (keyLength > T::kBlock) {
    T::Init(ctx);
    T::Absorb(ctx, key, keyLength);
    T::Finish(ctx, pad);
  } else {
    memcpy(pad, key, keyLength);
  }
  for (size_t i = 0; i < T::kBlock; ++i) {
    pad[i] ^= 0x36;
  }
}

// HMAC of one message with a stack context. Everything secret is wiped
// before it returns.
template <class T>
void HmacOnStack(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t dataLength, uint8_t* out) {
  struct {
    typename T::Ctx ctx;
    uint8_t pad[T::kBlock];
    uint8_t inner[T::kDigest];
  } st;
  InnerPad<T>(key, keyLength, &st.ctx, st.pad);
  T::Init(&st.ctx);
  T::Absorb(&st.ctx, st.pad, T::kBlock);
  if (dataLength != 0) {
    T::Absorb(&st.ctx, data, dataLength);
  }
  T::Finish(&st.ctx, st.inner);
  for (size_t i = 0; i < T::kBlock; ++i) {
    st.pad[i] ^= 0x36 ^ 0x5c;
  }
  T::Init(&st.ctx);
  T::Absorb(&st.ctx, st.pad, T::kBlock);
  T::Absorb(&st.ctx, st.inner, T::kDigest);
  T::Finish(&st.ctx, out);
  WQCC_Wipe(&st, sizeof(st));
}

}  // namespace wqcc
