// MAC helpers of the container's seals: keyed MACs through the crypto access
// object, the MAC of a digest by digest kind, and the container's MAC key,
// made and wrapped under the container key or brought back from its wrapping.
#pragma once

#include <cstdint>

#include "access/wqenckey.h"
#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

// Digest kinds of seals and entry checksums.
inline constexpr uint32_t WQSEAL_DIGEST_SHA1 = 2;
inline constexpr uint32_t WQSEAL_DIGEST_SHA256 = 3;
inline constexpr uint32_t WQSEAL_DIGEST_SHA512 = 4;

// A seal or entry MAC that does not match; seal records of another version
// or digest kind.
inline constexpr HRESULT E_YFS_SEAL_MISMATCH = static_cast<HRESULT>(0x807B1238u);
inline constexpr HRESULT E_YFS_SEAL_VERSION = static_cast<HRESULT>(0x807B1197u);
inline constexpr HRESULT E_YFS_SEAL_DIGEST_KIND = static_cast<HRESULT>(0x807B1200u);

// The keyed MAC of data under a MAC key handle of the crypto access object
// (IWQCA7 ComputeHmac, asked for on each call). The MAC is handed out only
// on success.
HRESULT WQSEAL_ComputeHmac(IUnknown* cryptoAccess, uint64_t macKey, uint32_t macId, const WQBstr data, WQBstr* mac);
HRESULT WQSEAL_ComputeMac(IUnknown* cryptoAccess, uint64_t macKey, uint32_t macId, const WQBstr data, WQBstr* mac);
// MAC algorithm digest kind + 49, falling back to 29 + kind when the crypto
// access object does not know that id; a kind outside 2..4 gives
// E_WQ_CRYPTO_MECH_INVALID before anything is asked.
HRESULT WQSEAL_ComputeSealMac(IUnknown* cryptoAccess, uint64_t macKey, uint32_t digestKind, const WQBstr data,
                              WQBstr* mac);
// The same over raw bytes.
HRESULT WQSEAL_ComputeSealMacBytes(IUnknown* cryptoAccess, uint64_t macKey, uint32_t digestKind, const uint8_t* data,
                                   uint32_t length, WQBstr* mac);

// Releases a key handle the helpers made, through the crypto access object.
void WQSEAL_ReleaseKey(IUnknown* cryptoAccess, uint64_t key);

// A new MAC key of the container key's length with a random id, wrapped
// under the container key with the wrap mechanism of its algorithm.
HRESULT WQSEAL_CreateMacKey(IUnknown* cryptoAccess, iEncryptionKey* containerKey, uint64_t* macKey, WQBstr* wrapped,
                            WQBstr* iv, uint32_t* mechanism, uint8_t id[16]);
// The stored MAC key back as a handle; keyLength 0 means the container
// key's length. A container key without a handle: E_WQ_CRYPTO_KEY_INVALID.
HRESULT WQSEAL_UnwrapMacKeyWithLength(IUnknown* cryptoAccess, iEncryptionKey* containerKey, const WQBstr wrapped,
                                      uint32_t mechanism, const WQBstr iv, const uint8_t id[16], uint32_t keyLength,
                                      uint64_t* macKey);
HRESULT WQSEAL_UnwrapMacKey(IUnknown* cryptoAccess, iEncryptionKey* containerKey, const WQBstr wrapped,
                            uint32_t mechanism, const WQBstr iv, const uint8_t id[16], uint64_t* macKey);
