// Result-code mappings (errno, GLib file errors) and the names of codes,
// errno values, booleans and GUIDs used in diagnostic texts, with a small
// lock-free scratch ring for building such texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/wqtypes.h"

struct _GError;

// errno value to result code: the known values get their system codes, any
// other n gives 0x80610000 + (n & 0xFFFF). 0 gives S_OK.
HRESULT WQHR_FromErrno(int err);
// The same for a negated errno value (as system calls of the kernel return).
HRESULT WQHR_FromNegErrno(int negErr);
// Result code back to an errno value; codes of facility 0x61 without a table
// entry give their low 16 bits as a signed number, any other code the code
// with bit 31 cleared.
int WQHR_ToErrno(HRESULT hr);
int WQHR_ToNegErrno(HRESULT hr);
// 0x80630000 + the low 16 bits of the value.
HRESULT WQHR_FromCode63(uint32_t value);
// GLib error to result code: errors of the file-error domain that have a
// system equivalent map onto it, everything else is 0x80600000 + (code &
// 0xFFFF). The domain is the error's GQuark.
HRESULT WQHR_FromGErrorCode(uint32_t domain, int code);
// The same for a GError; NULL (a failure that told nothing) gives E_FAIL.
HRESULT WQHR_FromGError(const struct _GError* error);

// Names for diagnostic texts. Each returns a constant text, or a fallback
// "0x%08X [!!!]" formatted into a text of its own for the calling thread,
// which the next call of the same operation on that thread overwrites.
// The caller never frees them.
const char* WQDIAG_ResultName(HRESULT hr);
const char* WQDIAG_HttpResultName(HRESULT hr);
const char* WQDIAG_ErrnoName(int err);
// "FALSE", "TRUE", or "TRUE(%d)" for other values.
const char* WQDIAG_BoolName(int value);
// The GUID's braced text, or "(null)".
const char* WQDIAG_GuidName(const GUID* guid);

// Area of the scratch ring, in bytes.
constexpr uint32_t WQDIAG_SCRATCH_SIZE = 8160;

// A short-lived buffer of at least size bytes (rounded up to 8) from the
// process-wide ring; it stays valid until the ring wraps over it, after at
// least WQDIAG_SCRATCH_SIZE bytes of later requests. Lock-free, any thread.
// NULL when the size exceeds the ring.
char* WQDIAG_AllocScratch(size_t size);
// Changes the size of the most recent allocation in place (for example to
// keep only the part a text used). Does nothing and returns false when
// something was taken from the ring after it, when the pointer is not from
// the ring, or when the new size does not fit in the rest of the ring.
bool WQDIAG_ResizeScratch(char* buffer, size_t currentSize, size_t newSize);
