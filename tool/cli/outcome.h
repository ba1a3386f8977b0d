// The closing lines that main writes to the default trace, which in this
// tool is the command log a command may have opened. Without an open trace
// they write nothing.
#pragma once

#include "foundation/wqtypes.h"

// Success line (resource 0x601B5, level INFO).
void TraceCommandSuccess();
// Failure heading (resource 0x601B4, level ERROR), then the indentation 3.
void TraceCommandFailureHeading();
// The error line of the code (level ERROR), then the indentation 0.
void TraceCommandFailureCode(HRESULT code);
// Closes the default trace.
void CloseCommandTrace();
