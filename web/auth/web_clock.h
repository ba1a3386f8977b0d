// The clocks the web-authentication code reads: the current time (token
// expiries, the credential cache) and the boot time (session marks). Tests
// put clocks of their own in place to step time without waiting.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

namespace wqweb {

using NowClock = HRESULT (*)(WQFileTime* now);
using BootClock = HRESULT (*)(uint64_t* bootMs);

// NULL restores the system's clock.
void SetClocks(NowClock now, BootClock boot);
HRESULT Now(WQFileTime* now);
HRESULT BootTime(uint64_t* bootMs);
// Whole seconds since 1970 times 1000; 0 when the clock cannot be read.
uint64_t NowMsWholeSeconds();

}  // namespace wqweb
