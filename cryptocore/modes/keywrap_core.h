// The wrapping process W of RFC 3394 and its inverse, on s semiblocks in
// place (semiblock 0 is the integrity value A). Key wrap with padding is
// built on these; tests drive them directly with plain key-wrap vectors.
#pragma once

#include <cstdint>

#include "cryptocore/wqcc.h"

namespace wqcc {

// s >= 3; the cipher's block size must be 16.
WQCC_Status KeyWrapProcess(const WQCC_CipherDesc* desc, void* key, uint8_t* buffer, uint32_t semiblocks);
WQCC_Status KeyUnwrapProcess(const WQCC_CipherDesc* desc, void* key, uint8_t* buffer, uint32_t semiblocks);

}  // namespace wqcc
