// Number, time and size texts, hexadecimal dumps, console output with wide
// formats, and the expansion of environment references ($NAME, ${NAME}).
//
// Strings handed back are new malloc blocks that the caller frees with free()
// (counted strings with WQBSTR_Free); out-parameters stay unset on failure.
// Texts go to and from the platform through the locale conversions, whose
// failures come back as they are.
#pragma once

#include <time.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "foundation/wqtypes.h"

// ---------------------------------------------------------------------------
// Numbers.

// Text of value in radix 2 to 36 (digits 0-9 then a-z, '-' for negative
// values); any other radix gives the empty text.
HRESULT WQSTR_IntToText(int32_t value, int radix, wchar_t** out);
// Characters WQSTR_UInt64ToText may write, its NUL included (radix 3).
constexpr size_t WQSTR_UINT64_TEXT_CAPACITY = 42;
// Digits of value in radix 3 to 31 with their NUL into buffer, which holds
// WQSTR_UINT64_TEXT_CAPACITY characters; E_INVALIDARG for another radix or a
// NULL buffer.
HRESULT WQSTR_UInt64ToText(uint64_t value, wchar_t* buffer, int radix);
// Skips leading blanks, takes a sign, a radix prefix (radix 0: 0x selects 16,
// a leading 0 selects 8, else 10; radix 16 also skips 0x) and the digits;
// saturates at 2^64 - 1 and stops there; a '-' negates modulo 2^64. *end (when
// asked for) is the first character not taken. Text without digits gives 0.
// E_INVALIDARG only for NULL text or value or a radix outside 0 and 2 to 36.
HRESULT WQSTR_ParseUInt64(const wchar_t* text, int radix, const wchar_t** end, uint64_t* value);
// strtoul / strtol of the locale form in that radix; the unparsed rest comes
// back as a new wide string when asked for.
HRESULT WQSTR_ParseUnsigned(const wchar_t* text, int radix, unsigned long* value, wchar_t** rest);
HRESULT WQSTR_ParseSigned(const wchar_t* text, int radix, long* value, wchar_t** rest);
// Decimal; text without digits gives 0. A value beyond int is clamped.
HRESULT WQSTR_ParseInt(const wchar_t* text, int* value);
// Decimal wcstol clamped to int: beyond it errno is ERANGE, otherwise errno
// is cleared unless the conversion set ERANGE.
int WQSTR_ToInt32(const wchar_t* text);

// ---------------------------------------------------------------------------
// Times.

// strftime into narrow buffers of 256 bytes, growing by 256 up to 5,120;
// the first result that fits and is not empty is widened. E_OUTOFMEMORY when
// none fits.
HRESULT WQTIME_FormatTime(const char* format, const struct tm* time, wchar_t** out);
// strftime into a narrow buffer of size bytes, widened into the caller's
// buffer of size characters; E_OUTOFMEMORY when it is empty or does not fit.
HRESULT WQTIME_FormatTimeInto(const char* format, const struct tm* time, wchar_t* buffer, size_t size);
// The local offset from UTC now: "GMT+1", "GMT-3:30", "GMT+0"; NULL when the
// local time cannot be had.
wchar_t* WQTIME_FormatUtcOffset();

// ---------------------------------------------------------------------------
// Sizes and dumps.

// "%.1f" of the count in bytes, kilobytes, megabytes or gigabytes (binary
// units) followed by the unit's catalogue text; NULL when out of memory.
wchar_t* WQSTR_FormatByteSize(int64_t count);
// The same in decimal units, in a text of the calling thread that its next
// call overwrites.
const wchar_t* WQSTR_FormatByteSizeDecimal(uint64_t count);
// Bytes as upper-case hexadecimal pairs: each line begins with indent blanks,
// pairs are separated by separator blanks, perLine pairs a line (0: one
// line); lines end with CR LF (WQSTR_FormatHexDump) or LF
// (WQSTR_FormatHexDumpLf), the last one without a line end.
HRESULT WQSTR_FormatHexDump(const uint8_t* bytes, size_t count, uint32_t indent, uint32_t separator,
                            uint32_t perLine, wchar_t** out);
HRESULT WQSTR_FormatHexDumpLf(const uint8_t* bytes, size_t count, uint32_t indent, uint32_t separator,
                              uint32_t perLine, wchar_t** out);

// ---------------------------------------------------------------------------
// Environment.

// setenv with overwrite; E_FAIL when setenv refuses.
HRESULT WQENV_SetVariable(const wchar_t* name, const wchar_t* value);
// Copy of source with every $NAME and ${NAME} replaced by the variable's
// value; unset or empty variables expand to nothing, except that USERNAME
// (any case) falls back to LOGNAME, and HOME to the user's home folder in the
// password database. A name longer than 260 characters gives E_OUTOFMEMORY.
HRESULT WQENV_ExpandVariables(const wchar_t* source, wchar_t** out);
HRESULT WQENV_ExpandVariablesBstr(const wchar_t* source, WQBstr* out);

// ---------------------------------------------------------------------------
// Console output with wide formats (converted to the locale's code set;
// %ls arguments are converted by the C library).

// *count (when asked for) receives the bytes written.
HRESULT WQSTR_PrintStdoutV(int* count, const wchar_t* format, va_list args);
HRESULT WQSTR_PrintFileV(FILE* stream, const wchar_t* format, va_list args);
// puts of the locale form (a line feed is added).
HRESULT WQSTR_PutLine(const wchar_t* text);
