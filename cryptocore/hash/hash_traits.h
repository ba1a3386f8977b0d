// Compile-time descriptions of the built-in digests, so that HMAC, PBKDF2
// and the hash generators can keep a context on the stack and skip the
// descriptor's allocate-per-hash road. Both roads give the same bytes.
#pragma once

#include <cstring>

#include "hash/hash_internal.h"

namespace wqcc {

struct Md5Traits {
  using Ctx = Md5Context;
  using Word = uint32_t;
  static constexpr size_t kBlock = 64, kDigest = 16, kWords = 4;
  static constexpr auto Init = Md5Init;
  static constexpr auto Absorb = Md5Absorb;
  static constexpr auto Finish = Md5Finish;
  static void Blocks(Word* s, const uint8_t* d) { Md5Blocks(s, d, 1); }
  static void Put(const Word* s, uint8_t* out) {
    for (size_t i = 0; i < kWords; ++i) Store32Le(out + 4 * i, s[i]);
  }
  static void PutLength(uint8_t* block, uint64_t bytes) {
    Store32Le(block + 56, static_cast<uint32_t>(bytes << 3));
    Store32Le(block + 60, static_cast<uint32_t>(bytes >> 29));
  }
};

// SHA-1 and SHA-256: 64-byte blocks, big-endian 32-bit words.
template <class C, size_t Digest, void (*I)(C*), void (*A)(C*, const uint8_t*, size_t), void (*F)(C*, uint8_t*),
          void (*B)(uint32_t*, const uint8_t*, size_t)>
struct ShaWordTraits {
  using Ctx = C;
  using Word = uint32_t;
  static constexpr size_t kBlock = 64, kDigest = Digest, kWords = Digest / 4;
  static constexpr auto Init = I;
  static constexpr auto Absorb = A;
  static constexpr auto Finish = F;
  static void Blocks(Word* s, const uint8_t* d) { B(s, d, 1); }
  static void Put(const Word* s, uint8_t* out) {
    for (size_t i = 0; i < kWords; ++i) Store32Be(out + 4 * i, s[i]);
  }
  static void PutLength(uint8_t* block, uint64_t bytes) { Store64Be(block + 56, bytes << 3); }
};

using Sha1Traits = ShaWordTraits<Sha1Context, 20, Sha1Init, Sha1Absorb, Sha1Finish, Sha1Blocks>;
using Sha256Traits = ShaWordTraits<Sha256Context, 32, Sha256Init, Sha256Absorb, Sha256Finish, Sha256Blocks>;

struct Sha512Traits {
  using Ctx = Sha512Context;
  using Word = uint64_t;
  static constexpr size_t kBlock = 128, kDigest = 64, kWords = 8;
  static constexpr auto Init = Sha512Init;
  static constexpr auto Absorb = Sha512Absorb;
  static constexpr auto Finish = Sha512Finish;
  static void Blocks(Word* s, const uint8_t* d) { Sha512Blocks(s, d, 1); }
  static void Put(const Word* s, uint8_t* out) {
    for (size_t i = 0; i < kWords; ++i) Store64Be(out + 8 * i, s[i]);
  }
  static void PutLength(uint8_t* block, uint64_t bytes) { Store64Be(block + 120, bytes << 3); }
};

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
