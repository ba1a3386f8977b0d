// Digests by the hash ids that policies and access files use. These belong
// with the access objects; the tool carries them until that layer exists.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

enum : uint32_t {
  WQACC_HASH_MD5 = 1,
  WQACC_HASH_SHA1 = 2,
  WQACC_HASH_SHA256 = 3,
  WQACC_HASH_SHA512 = 4,
};

// The policy that names the hash id used when none is asked for.
inline constexpr uint32_t kWQPolicyHashAlgorithm = 58;

// The digest of length bytes as a new malloc block (free with free()).
// E_WQ_CRYPTO_MECH_INVALID for an unknown id.
HRESULT WQACC_HashBuffer(uint32_t hashId, const uint8_t* bytes, uint32_t length,
                         uint8_t** digest, uint32_t* size);
// The same with the id from the HashAlgorithm policy, which is handed out.
HRESULT WQACC_HashWithPolicyAlgorithm(const uint8_t* bytes, uint32_t length, uint8_t** digest,
                                      uint32_t* size, uint32_t* hashId);
// The id the HashAlgorithm policy holds (checked: 1 to 4).
HRESULT WQACC_GetPolicyHashId(uint32_t* hashId);

// The digest of a whole file of any size, read in pieces through a buffer of
// fixed size. A regular file that changes size while it is read gives
// E_READ_FAULT; open and read failures give the file layer's codes.
HRESULT WQACC_HashFile(uint32_t hashId, const wchar_t* path, uint8_t** digest, uint32_t* size);

// The heading with the hash's name, then the digest as upper-case pairs
// separated by one blank on one line; both copied into the command log.
HRESULT PrintDigest(uint32_t hashId, const uint8_t* digest, uint32_t length);
