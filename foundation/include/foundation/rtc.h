// Runtime-check reporter: argument and state checks report here when the
// ini file turns checks on; with checks off they only return their codes.
#pragma once

#include <atomic>

// Read at every check site; set once at start-up from the ini file.
extern std::atomic<bool> g_WQRTC_Checks;

// Reports a failed check at the caller's return address.
void WQRTC_CheckFailed(const char* information);

// The usual check site: reports when checks are on and the condition fails.
// The caller still handles the condition with its ordinary result code.
#define WQRTC_CHECK(cond)                                                  \
  do {                                                                     \
    if (!(cond) && g_WQRTC_Checks.load(std::memory_order_relaxed)) {       \
      WQRTC_CheckFailed(nullptr);                                          \
    }                                                                      \
  } while (0)
