// Inspection of an event's waiters, for tests that must know that a thread
// is already waiting before they act.
#pragma once

#include "foundation/wqevent.h"

// Threads inside WQSYNC_WaitEvent, and pending waits for several events.
void WQSYNC_DebugCounts(WQEvent* event, int* waiters, int* registrations);
