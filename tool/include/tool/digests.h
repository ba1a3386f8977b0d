// What sh prints: the digests come from the access layer by its hash ids.
#pragma once

#include <cstdint>

#include "access/wqaccalg.h"
#include "foundation/wqtypes.h"

enum : uint32_t {
  WQACC_HASH_MD5 = WQALG_HASH_MD5,
  WQACC_HASH_SHA1 = WQALG_HASH_SHA1,
  WQACC_HASH_SHA256 = WQALG_HASH_SHA256,
  WQACC_HASH_SHA512 = WQALG_HASH_SHA512,
};

// The heading with the hash's display name, then the digest as upper-case
// pairs separated by one blank on one line; both copied into the command log.
HRESULT PrintDigest(uint32_t hashId, const uint8_t* digest, uint32_t length);
