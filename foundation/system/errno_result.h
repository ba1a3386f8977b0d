// Result code of a failed system call: the errno's code, E_FAIL when the
// errno maps to success (a call that failed without setting errno).
#pragma once

#include <cerrno>

#include "foundation/wqresult.h"

HRESULT WQSYS_ErrnoResult(int err);

// The same for the current errno.
inline HRESULT WQSYS_LastErrnoResult() { return WQSYS_ErrnoResult(errno); }
