// Message digests of the crypto core: MD5, SHA-1, SHA-256 and SHA-512.
// Generic code goes through WQCC_GetHashDescriptor (wqcc.h); these named
// functions are the descriptors' entries and may be called directly.
//
// Create allocates a context through the allocator context (null: heap);
// final writes the digest when out is given, zeroes the context and always
// releases it through the same allocator context. All return WQCC_OK,
// WQCC_MEM or WQCC_ARG.
#pragma once

#include "cryptocore/wqcc.h"

#define WQCC_DECLARE_HASH(Name)                                                              \
  uint32_t WQCC_##Name##BlockSize();                                                         \
  uint32_t WQCC_##Name##DigestSize();                                                        \
  WQCC_Status WQCC_##Name##Create(const WQCC_Allocator* allocator, void** context);          \
  WQCC_Status WQCC_##Name##Update(void* context, const uint8_t* data, uint32_t length);      \
  WQCC_Status WQCC_##Name##Final(const WQCC_Allocator* allocator, void* context, uint8_t* out); \
  WQCC_Status WQCC_##Name##Digest(const uint8_t* data, uint32_t length, uint8_t* out);

WQCC_DECLARE_HASH(Md5)
WQCC_DECLARE_HASH(Sha1)
WQCC_DECLARE_HASH(Sha256)
WQCC_DECLARE_HASH(Sha512)

#undef WQCC_DECLARE_HASH

constexpr uint32_t WQCC_MAX_DIGEST_SIZE = 64;
constexpr uint32_t WQCC_MAX_HASH_BLOCK_SIZE = 128;

// Digests of `count` messages of one length at once: message i is heads[i]
// (headLength bytes) followed by bodies[i] (bodyLength bytes), and its
// digest goes to out + i * the hash's digest size. With AVX-512 SHA-256
// takes sixteen messages side by side, and with the SHA extensions SHA-1
// and SHA-256 take two. WQCC_ARG for a missing hash, out or message pointer.
WQCC_Status WQCC_DigestMessages(const WQCC_HashDesc* hash, const uint8_t* const* heads, uint32_t headLength,
                                const uint8_t* const* bodies, uint32_t bodyLength, uint32_t count, uint8_t* out);

// Big-endian packing; lengths are bytes and whole multiples of the word size.
void WQCC_PutBe32Words(const uint32_t* words, uint32_t length, uint8_t* out);
void WQCC_PutBe64Words(const uint64_t* words, uint32_t length, uint8_t* out);
void WQCC_GetBe32Words(const uint8_t* bytes, uint32_t length, uint32_t* words);
void WQCC_GetBe64Words(const uint8_t* bytes, uint32_t length, uint64_t* words);
