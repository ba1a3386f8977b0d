// Wide strings, counted strings (WQBstr) and growable text buffers.
//
// Wide strings are NUL-terminated wchar_t (UTF-32) blocks from malloc; the
// caller frees what it receives with free(). Counted strings are freed only
// with WQBSTR_Free. Operations that can fail return an HRESULT and hand their
// results back through out-parameters, which stay unset on failure.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "foundation/wqtypes.h"

// ---------------------------------------------------------------------------
// Counted strings. The handle points at the data; the u32 byte length sits in
// the four bytes before it and four zero bytes follow the data. NULL is a
// valid empty handle.

// L + 8 bytes; copies L bytes from src when src is not NULL. NULL when out of
// memory.
WQBstr WQBSTR_AllocBytes(const void* src, uint32_t byteLen);
// Asks the kernel to back the whole 2 MiB pages inside a large buffer that
// is about to be filled with huge pages: a buffer of megabytes then takes a
// few page faults instead of one per 4 KiB, which on some virtual machines
// cost tens of microseconds each. Only a hint: nothing changes when the
// system does not take it. Buffers of at least 4 MiB are worth it.
void WQMEM_PreferLargePages(void* data, size_t length);
// WQBSTR_AllocBytes with L = 4 * chars.
WQBstr WQBSTR_AllocLen(const wchar_t* src, uint32_t chars);
// Copy of a NUL-terminated wide string; NULL for a NULL source.
WQBstr WQBSTR_Alloc(const wchar_t* src);
void WQBSTR_Free(WQBstr str);
uint32_t WQBSTR_ByteLen(const wchar_t* str);
uint32_t WQBSTR_Len(const wchar_t* str);
// Replaces *var by a new copy of chars characters of src: 1 on success (the
// old string is freed), 0 when out of memory (*var left unchanged).
int WQBSTR_ReplaceLen(WQBstr* var, const wchar_t* src, uint32_t chars);
int WQBSTR_Replace(WQBstr* var, const wchar_t* src);
HRESULT WQBSTR_Format(WQBstr* out, const wchar_t* format, ...);
HRESULT WQBSTR_FormatV(WQBstr* out, const wchar_t* format, va_list args);

// ---------------------------------------------------------------------------
// Copying, comparing and case.

HRESULT WQSTR_Duplicate(const wchar_t* src, wchar_t** out);
HRESULT WQSTR_DuplicateNarrow(const char* src, char** out);
// Code-point order: *result negative, 0 or positive.
HRESULT WQSTR_Compare(const wchar_t* a, const wchar_t* b, int* result);
// towupper / towlower of the current locale, in place; returns str.
wchar_t* WQSTR_UpperInPlace(wchar_t* str);
wchar_t* WQSTR_LowerInPlace(wchar_t* str);
// Tab, LF, VT, FF, CR and blank only.
bool WQSTR_IsSpace(wchar_t ch);
// New string first + ch + second.
HRESULT WQSTR_JoinWithChar(const wchar_t* first, wchar_t ch,
                           const wchar_t* second, wchar_t** out);

// ---------------------------------------------------------------------------
// Formatting (wide printf conventions: %ls for wide string arguments).

// Formats into buf (capacity in characters, NUL included), cut to fit.
// Always S_OK.
HRESULT WQSTR_FormatInto(wchar_t* buf, size_t capacity, const wchar_t* format,
                         ...);
// Allocates chars + 1 characters; longer output is cut at chars.
HRESULT WQSTR_FormatAllocN(wchar_t** out, size_t chars, const wchar_t* format,
                           ...);
// New string with the whole formatted text.
HRESULT WQSTR_FormatAllocV(wchar_t** out, const wchar_t* format, va_list args);
// The form without an argument list: copies the format unformatted.
HRESULT WQSTR_FormatAllocV(wchar_t** out, const wchar_t* format);
HRESULT WQSTR_FormatAlloc(wchar_t** out, const wchar_t* format, ...);
// Number of characters the formatted text has.
HRESULT WQSTR_FormatLengthV(size_t* length, const wchar_t* format,
                            va_list args);
// Narrow printf-style formatting into a new malloc block; NULL when out of
// memory or when the format cannot be formatted.
char* WQSTR_FormatNarrowV(const char* format, va_list args);
char* WQSTR_FormatNarrow(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Search, replace and cutting.

// Replaces the first occurrence and scans again from the start until none is
// left. A replacement that contains the pattern (which would never end) is
// done in a single pass instead.
HRESULT WQSTR_ReplaceAll(const wchar_t* src, const wchar_t* pattern,
                         const wchar_t* replacement, wchar_t** out);
// One left-to-right pass over non-overlapping occurrences.
HRESULT WQSTR_ReplaceAllSinglePass(const wchar_t* src, const wchar_t* pattern,
                                   const wchar_t* replacement, wchar_t** out);

enum : int {
  WQSTR_TRIM_END = 1,
  WQSTR_TRIM_START = 2,
  WQSTR_TRIM_BOTH = 3,  // any other value trims both ends too
};
// New string without the characters of set (default: blank, LF, CR, tab) at
// the end, the start or both. A NULL src gives *out = NULL and S_OK.
HRESULT WQSTR_Trim(wchar_t** out, const wchar_t* src, int mode,
                   const wchar_t* set);
// caseSensitive false compares by towlower of the current locale.
bool WQSTR_StartsWith(const wchar_t* str, const wchar_t* prefix,
                      bool caseSensitive);
bool WQSTR_EndsWith(const wchar_t* str, const wchar_t* suffix,
                    bool caseSensitive);
// First position of part in str ignoring case; NULL when absent.
const wchar_t* WQSTR_FindNoCase(const wchar_t* str, const wchar_t* part);
wchar_t* WQSTR_FindNoCase(wchar_t* str, const wchar_t* part);
// Non-empty pieces of src between separators, each a new string in a new
// array (free each piece, then the array). NULL or empty src: *array NULL,
// *count 0.
HRESULT WQSTR_Split(const wchar_t* src, const wchar_t* separator,
                    wchar_t*** array, uint32_t* count);
// insertion after every n characters of src, not after the last one.
HRESULT WQSTR_InsertEvery(const wchar_t* src, const wchar_t* insertion,
                          uint32_t n, wchar_t** out);
// " & ' < > as XML entities.
HRESULT WQSTR_EscapeXml(const wchar_t* src, wchar_t** out);
// A file name cut to at most maxChars characters with '~' marks.
HRESULT WQSTR_ShortenName(uint32_t maxChars, const wchar_t* name,
                          wchar_t** out);

// ---------------------------------------------------------------------------
// Growable text buffer, owned by the caller (usually on the stack).

struct WQStringBuffer {
  wchar_t* text;    // NULL until the first append
  uint32_t length;  // characters in text without the NUL
};

void WQSTRBUF_Init(WQStringBuffer* buffer);
void WQSTRBUF_Free(WQStringBuffer* buffer);
// E_OUTOFMEMORY keeps the old text.
HRESULT WQSTRBUF_Append(WQStringBuffer* buffer, const wchar_t* str);
HRESULT WQSTRBUF_AppendFormat(WQStringBuffer* buffer, const wchar_t* format,
                              ...);
// The catalogue text of a message id, as is or used as a format.
HRESULT WQSTRBUF_AppendResource(WQStringBuffer* buffer, uint32_t id);
HRESULT WQSTRBUF_AppendResourceFormat(WQStringBuffer* buffer, uint32_t id,
                                      ...);
// The buffer's own text (NULL while nothing was appended).
const wchar_t* WQSTRBUF_GetText(const WQStringBuffer* buffer);
// New copy; E_INVALIDARG while the text is NULL.
HRESULT WQSTRBUF_CopyText(const WQStringBuffer* buffer, wchar_t** out);
// Hands the text to the caller and leaves the buffer empty.
wchar_t* WQSTRBUF_Detach(WQStringBuffer* buffer);
bool WQSTRBUF_IsEmpty(const WQStringBuffer* buffer);
