// Character-set conversions and simple case folding.
//
// Two families: conversions through iconv (locale code set, ISO-8859-1,
// UTF-16 and the numbered code pages), and strict converters between UTF-8,
// UTF-16 and UTF-32 written here. UTF-16 is handled as host-order (little-
// endian) 16-bit units, UTF-32 as uint32_t or wchar_t (the same on this
// platform), UTF-8 buffers as bytes.
//
// The strict UTF-8 decoder takes overlong forms and surrogate values as
// decoded, so C0 80 yields U+0000. Text that becomes a path, an XPath literal
// or a command word must be decoded with WQCONV_REFUSE_NUL (the *Ex forms),
// which refuses any decoded U+0000 with E_INVALID_DATA.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/wqtypes.h"

// Allocation pair for converters that take one; NULL means malloc / free.
typedef void* (*WQAllocFunc)(size_t size);
typedef void (*WQFreeFunc)(void* block);

// Flags of the *Ex decoders.
enum : uint32_t {
  WQCONV_REFUSE_NUL = 0x1,  // a decoded U+0000 inside the text: E_INVALID_DATA
};

// ---------------------------------------------------------------------------
// Numbered code pages through iconv.

enum : uint32_t {
  WQCP_WCHAR = 1,
  WQCP_UTF16 = 2,
  WQCP_UTF8 = 3,
  WQCP_WINDOWS_874 = 4,
  WQCP_WINDOWS_1250 = 5,
  WQCP_WINDOWS_1251 = 6,
  WQCP_WINDOWS_1252 = 7,
  WQCP_WINDOWS_1253 = 8,
  WQCP_WINDOWS_1254 = 9,
  WQCP_WINDOWS_1255 = 10,
  WQCP_WINDOWS_1256 = 11,
  WQCP_WINDOWS_1257 = 12,
  WQCP_WINDOWS_1258 = 13,
  WQCP_ISO_8859_2 = 14,
  WQCP_ISO_8859_6 = 15,
  WQCP_EUC_KR = 16,
  WQCP_EUC_JP = 17,
  WQCP_SHIFT_JIS = 18,
  WQCP_ISO_2022_JP = 19,
  WQCP_KOI8_R = 20,
  WQCP_BIG5 = 21,
};

// Converts count bytes from code page sourceCp to targetCp into a new block
// (allocated through allocFn/freeFn, malloc/realloc/free when allocFn is
// NULL) ended by zero bytes of the target unit width, which *outBytes does not
// count. Malformed input: E_INVALIDARG.
HRESULT WQCONV_ConvertEx(uint32_t targetCp, uint32_t sourceCp,
                         const void* source, uint32_t count, void** out,
                         uint32_t* outBytes, WQAllocFunc allocFn,
                         WQFreeFunc freeFn);
HRESULT WQCONV_Convert(uint32_t targetCp, uint32_t sourceCp,
                       const void* source, uint32_t count, void** out,
                       uint32_t* outBytes);
// Id of a code-page name ("utf-8" ...) ignoring case; E_NOTFOUND when none.
HRESULT WQCONV_CodePageFromName(const wchar_t* name, uint32_t* id);

// ---------------------------------------------------------------------------
// UTF-16 and wide strings through iconv. Results are allocated with allocFn /
// freeFn (malloc / free when NULL) and NUL-terminated; counts exclude the NUL.

HRESULT WQSTR_Utf16ToWide(const uint16_t* src, wchar_t** out,
                          uint32_t* outChars, WQAllocFunc allocFn = nullptr,
                          WQFreeFunc freeFn = nullptr);
HRESULT WQSTR_Utf16NToWide(const uint16_t* src, uint32_t units, wchar_t** out,
                           uint32_t* outChars, WQAllocFunc allocFn = nullptr,
                           WQFreeFunc freeFn = nullptr);
// WQSTR_Utf16NToWide with flags (WQCONV_REFUSE_NUL: a zero unit inside the
// counted text gives E_INVALID_DATA).
HRESULT WQSTR_Utf16NToWideEx(const uint16_t* src, uint32_t units,
                             uint32_t flags, wchar_t** out, uint32_t* outChars,
                             WQAllocFunc allocFn = nullptr,
                             WQFreeFunc freeFn = nullptr);
HRESULT WQSTR_WideToUtf16(const wchar_t* src, uint16_t** out,
                          uint32_t* outUnits, WQAllocFunc allocFn = nullptr,
                          WQFreeFunc freeFn = nullptr);

// ---------------------------------------------------------------------------
// Locale code set and ISO-8859-1 through iconv (results freed with free()).

HRESULT WQSTR_LocaleToWide(const char* src, wchar_t** out,
                           uint32_t* outChars = nullptr);
// Into the caller's buffer of capacity characters (NUL included);
// E_OUTOFMEMORY when the text or its result does not fit.
HRESULT WQSTR_LocaleToWideBuffer(const char* src, wchar_t* buffer,
                                 uint32_t capacity);
HRESULT WQSTR_WideToLocale(const wchar_t* src, char** out,
                           uint32_t* outBytes = nullptr);
// Counted string of exactly chars characters from mbstowcs of text; NULL when
// the conversion fails or memory runs out.
WQBstr WQBSTR_FromLocale(const char* text, uint32_t chars);
HRESULT WQSTR_WideToLatin1(const wchar_t* src, char** out,
                           uint32_t* outBytes = nullptr);
HRESULT WQSTR_Latin1ToWide(const char* src, wchar_t** out,
                           uint32_t* outChars = nullptr);

// ---------------------------------------------------------------------------
// UTF-8 text and wide strings (strict; results freed with free()).

HRESULT WQUTF8_ToWide(const char* src, wchar_t** out,
                      uint32_t* outChars = nullptr);
HRESULT WQSTR_Utf8ToWide(const char* src, wchar_t** out,
                         uint32_t* outChars = nullptr);
// n bytes of UTF-8 followed by a NUL.
HRESULT WQSTR_Utf8NToWide(const char* src, uint32_t n, wchar_t** out,
                          uint32_t* outChars = nullptr);
// The decoders above with flags (WQCONV_REFUSE_NUL).
HRESULT WQUTF8_ToWideEx(const char* src, uint32_t flags, wchar_t** out,
                        uint32_t* outChars = nullptr);
HRESULT WQSTR_Utf8NToWideEx(const char* src, uint32_t n, uint32_t flags,
                            wchar_t** out, uint32_t* outChars = nullptr);
// E_INVALID_DATA for a value above U+10FFFF.
HRESULT WQUTF8_FromWide(const wchar_t* src, char** out,
                        uint32_t* outBytes = nullptr);
HRESULT WQSTR_WideToUtf8(const wchar_t* src, char** out,
                         uint32_t* outBytes = nullptr);
// NULL on any failure.
WQBstr WQSTR_Utf8ToBstr(const char* src);
// Characters by lead bytes only, without validation. Always S_OK.
HRESULT WQUTF8_CountChars(const char* src, uint32_t* count);

// ---------------------------------------------------------------------------
// Strict UTF converters. Outputs are new malloc blocks of exactly the needed
// size, freed with WQUNI_Free, and not terminated (include a terminator in
// the input count to get one). A count of 0 gives an allocated empty buffer.
// E_INVALIDARG for a NULL out pointer, E_INVALID_DATA for malformed input.

// count = number of code points.
HRESULT WQUNI_WcsToUtf8(const wchar_t* src, uint32_t count, uint8_t** out,
                        uint32_t* outBytes);
HRESULT WQUNI_Utf32ToUtf8(const uint32_t* src, uint32_t count, uint8_t** out,
                          uint32_t* outBytes);
// *outCount = number of code points.
HRESULT WQUNI_Utf8ToWcs(const uint8_t* src, uint32_t bytes, wchar_t** out,
                        uint32_t* outCount);
HRESULT WQUNI_Utf8ToUtf32(const uint8_t* src, uint32_t bytes, uint32_t** out,
                          uint32_t* outCount);
// WQUNI_Utf8ToWcs with flags (WQCONV_REFUSE_NUL).
HRESULT WQUNI_Utf8ToWcsEx(const uint8_t* src, uint32_t bytes, uint32_t flags,
                          wchar_t** out, uint32_t* outCount);
// bytes = byte length of the UTF-32 input.
HRESULT WQUNI_Utf32ToUtf16(const uint32_t* src, uint32_t bytes,
                           uint16_t** out, uint32_t* outBytes);
HRESULT WQUNI_WcsToUtf16(const wchar_t* src, uint32_t bytes, uint16_t** out,
                         uint32_t* outBytes);
HRESULT WQUNI_Utf16ToWcs(const uint16_t* src, uint32_t bytes, wchar_t** out,
                         uint32_t* outBytes, uint32_t* outCount);
HRESULT WQUNI_Utf16ToUtf32(const uint16_t* src, uint32_t bytes,
                           uint32_t** out, uint32_t* outBytes,
                           uint32_t* outCount);
// Validation and UTF-8 size of a UTF-16 text of bytes bytes (U+0000 counts
// as one byte).
HRESULT WQUNI_Utf16ToUtf8Length(const uint16_t* src, uint32_t bytes,
                                uint32_t* outLength);
HRESULT WQUNI_Utf16ToUtf8(const uint16_t* src, uint32_t bytes, uint8_t** out,
                          uint32_t* outBytes);
// *inOutLength: capacity in, bytes written out; E_TOO_SMALL when short.
HRESULT WQUNI_Utf16ToUtf8Buffer(const uint16_t* src, uint32_t bytes,
                                uint8_t* buffer, uint32_t* inOutLength);
HRESULT WQUNI_Utf8ToUtf16Length(const uint8_t* src, uint32_t bytes,
                                uint32_t* outBytes);
HRESULT WQUNI_Utf8ToUtf16(const uint8_t* src, uint32_t bytes, uint16_t** out,
                          uint32_t* outBytes);
// *inOutBytes: capacity in bytes in, bytes written out.
HRESULT WQUNI_Utf8ToUtf16Buffer(const uint8_t* src, uint32_t bytes,
                                uint16_t* buffer, uint32_t* inOutBytes);
// Units before the first zero unit, at most maxUnits.
uint32_t WQUNI_Utf16Length(const uint16_t* src, uint32_t maxUnits);
void WQUNI_Free(void* buffer);

// ---------------------------------------------------------------------------
// Simple case folding (Basic Multilingual Plane).

uint32_t WQUNI_FoldCodePoint(uint32_t cp);
void WQUNI_FoldUtf32InPlace(uint32_t* buffer, uint32_t bytes);
void WQUNI_FoldUtf32InPlace(wchar_t* buffer, uint32_t bytes);
// E_INTERNAL when a folded character needs another length (the characters
// before it are already folded).
HRESULT WQUNI_FoldUtf8InPlace(uint8_t* buffer, uint32_t bytes);
HRESULT WQUNI_FoldUtf16InPlace(uint16_t* buffer, uint32_t bytes);
// maxUnits 0: up to the NUL. *difference: first unequal folded pair, a - b.
HRESULT WQUNI_CompareUtf16NoCase(const uint16_t* a, const uint16_t* b,
                                 uint32_t maxUnits, int32_t* difference);
// True when the text decodes and holds no C0 or C1 control nor DEL.
bool WQUNI_IsUtf8TextWithoutControls(const uint8_t* text, uint32_t bytes);
