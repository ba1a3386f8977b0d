// Shared between the trace files and the diagnostic trace.
#pragma once

#include "foundation/wqtrace.h"

// Writes the header line "======== program <local date and time>" as a
// plain line ahead of the pending text, under the trace's lock.
HRESULT TraceWriteHeader(WQTraceFile* trace);
