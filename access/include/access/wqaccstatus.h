// Read-only questions about the accesses of a collection: does it hold an
// administrator access, and are enough privileged accesses present.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct iCtlWrappings;

// One privileged access is required and none is usable / more than one is
// required and too few are usable.
inline constexpr HRESULT E_WQ_WQKI_ADMIN_ACCESS_REQUIRED = static_cast<HRESULT>(0x807A0268u);
inline constexpr HRESULT E_WQ_WQKI_ADMIN_ACCESSES_REQUIRED = static_cast<HRESULT>(0x807A0269u);

// 1 when some password or certificate access has the administrator flag, or
// some indirect access lacks flag 0x80; else 0 (also when an access cannot
// be read).
int32_t WQACC_HasFlaggedAccess(iCtlWrappings* wrappings);
// The required count is 1, or the integer policy at policyIndex (0 counts
// as 1) when the index is not 0.
HRESULT WQACC_CheckRequiredAccessCount(iCtlWrappings* wrappings, uint32_t policyIndex);
// S_OK when at least required usable password and certificate accesses
// (those of the access files attached to indirect accesses included, each
// access once) are privileged, or when some are and all usable ones are.
HRESULT WQACC_CheckAccessCount(iCtlWrappings* wrappings, uint32_t required);
