// CBC encryption of several data units side by side on AES-NI: one CBC
// chain is serial, but the chains of different units are independent, so
// eight of them keep the AES units busy.
#pragma once

#include <cstddef>
#include <cstdint>

struct WQCC_AesKey;

namespace wqapi {

constexpr uint32_t kCbcLanes = 8;

// Encrypts `lanes` (1..kCbcLanes) units of `blocks` 16-byte blocks each:
// unit i is in + i * stride, written to out + i * stride, chained from the
// IV at ivs + 16 * i. in == out is allowed. Only for CPUs with AES-NI.
void AesCbcEncryptLanes(const WQCC_AesKey* key, const uint8_t* ivs, const uint8_t* in, uint8_t* out,
                        size_t stride, uint32_t lanes, size_t blocks);

}  // namespace wqapi
