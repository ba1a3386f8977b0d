// Runtime-check reporter: argument and state checks report here when the
// ini file turns checks on; with checks off they only return their codes.
//
// On a test platform (ini file "/etc/korvo/korvo.ini", group Global, key
// TestPlatform) a failed check is written to the system log and, unless
// prompting is off, offered to the tester through xmessage: "Coredump",
// "Continue" or "Ignore" (that check stays silent from then on).
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/wqtypes.h"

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

// The ini file and the program that asks the tester.
inline constexpr const char* WQRTC_CONFIG_FILE = "/etc/korvo/korvo.ini";
inline constexpr const char* WQRTC_DEFAULT_PROMPT_PROGRAM = "/usr/bin/xmessage";

// Reads the ini file for the product (its edition id, NULL for none) and
// sets the flags; called first by the layer start-up. A missing or
// unreadable file leaves checks off.
void LoadRuntimeCheckConfig(const wchar_t* editionId);
// The report of a failed check at location (syslog, then the prompt).
// Returns on "Continue", on "Ignore" and when the check is not reported;
// otherwise ends the process with a core dump.
void ReportRuntimeCheck(const void* location, const char* information);
// Finds the file and load base of the reporter's own module (once).
void WQRTC_IdentifyModule();
// Frees the product group text (layer shut-down); the flags stay.
void WQRTC_Term();
// Turns reporting and checks on without the ini file, prompting unless
// noPrompt; WQRTC_ForceOff turns them off again after a forced start.
void WQRTC_ForceOn(bool noPrompt);
void WQRTC_ForceOff();

// The prompt program, started by its absolute path (never searched in PATH)
// with an argument vector; E_INVALIDARG for a relative or too long path.
HRESULT WQRTC_SetPromptProgram(const char* absolutePath);
