// Internal hooks of the descriptor tables.
#pragma once

#include "foundation/rtc.h"

namespace wqcc {

// Test hook: the hardware-AES requirement is never cleared in the product.
void ClearAesRequirementForTests();

}  // namespace wqcc
