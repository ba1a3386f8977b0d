// Wildcard patterns for directory listings: '*' (a run of characters
// without '/'), '?' (one character other than '/'), a final "*." (a name
// without extension) and a final "*.*" (any name).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/wqconv.h"
#include "foundation/wqtypes.h"

// Results of the wildcard operations.
enum : int {
  WQWILD_OK = 0,        // compiled, or matched
  WQWILD_NO_MATCH = 1,
  WQWILD_NO_MEMORY = 2,
  WQWILD_REFUSED = 3,   // empty pattern, or "**"
};

// Compile flag: '*' also crosses '/'.
constexpr uint32_t WQWILD_STAR_CROSSES_SLASH = 0x1;

struct WQWildPattern;

// Compiles n characters of pattern (no NUL needed). Null functions mean
// malloc and free; the pattern is freed with WQWILD_Free and the same free
// function.
int WQWILD_Compile(WQAllocFunc allocFn, WQFreeFunc freeFn, const wchar_t* pattern, uint32_t n,
                   WQWildPattern** out);
int WQWILD_CompileEx(WQAllocFunc allocFn, WQFreeFunc freeFn, const wchar_t* pattern, uint32_t n,
                     uint32_t flags, WQWildPattern** out);
// Case-sensitive match of n characters of text: WQWILD_OK or WQWILD_NO_MATCH.
int WQWILD_Match(const WQWildPattern* pattern, const wchar_t* text, uint32_t n);
void WQWILD_Free(WQFreeFunc freeFn, WQWildPattern* pattern);

// The pattern rebuilt from its parts ("*.*" comes back as "*"), without NUL.
uint32_t WQWILD_TextLength(const WQWildPattern* pattern);
// Writes the rebuilt text and a NUL; E_TOO_SMALL when capacity (characters,
// NUL included) is not enough.
HRESULT WQWILD_ToText(const WQWildPattern* pattern, wchar_t* buffer, uint32_t capacity);
