// Descriptor records of the MAC, the MAC key and the KDFs, and the HMAC
// context, shared with the descriptor tables and the tests.
#pragma once

#include "cryptocore/hash.h"
#include "cryptocore/wqcc.h"

namespace wqcc {

extern const WQCC_KeyDesc kMacKeyDesc;
extern const WQCC_MacDesc kHmacDesc;
extern const WQCC_KdfDesc kPbkdf2Desc;
extern const WQCC_KdfDesc kPkcs12KdfDesc;
extern const WQCC_KdfDesc kHkdfDesc;
extern const WQCC_KdfDesc kCopyKdfDesc;

struct HmacContext {
  const WQCC_Allocator* allocator;
  const WQCC_HashDesc* hash;
  void* inner;
  void* outer;
  uint32_t digestSize;
  uint32_t blockSize;
  uint32_t macLength;
  uint8_t k0[WQCC_MAX_HASH_BLOCK_SIZE];
  uint8_t k0Ipad[WQCC_MAX_HASH_BLOCK_SIZE];
  uint8_t k0Opad[WQCC_MAX_HASH_BLOCK_SIZE];
  uint8_t innerDigest[WQCC_MAX_DIGEST_SIZE];
};

}  // namespace wqcc
