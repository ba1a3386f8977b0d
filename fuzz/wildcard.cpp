// Wildcard compiler and matcher: first byte flags and the pattern length,
// then the pattern and the text (one character per byte).
#include <cstdint>
#include <string>

#include "foundation/wqwild.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  uint32_t flags = data[0] & 1;
  size_t patternLength = data[1];
  std::wstring pattern, text;
  for (size_t i = 2; i < size; ++i) {
    (pattern.size() < patternLength ? pattern : text).push_back(static_cast<wchar_t>(data[i]));
  }
  WQWildPattern* p = nullptr;
  int rc = WQWILD_CompileEx(nullptr, nullptr, pattern.data(), static_cast<uint32_t>(pattern.size()), flags, &p);
  if (rc != WQWILD_OK) {
    if (p != nullptr || (rc != WQWILD_REFUSED && rc != WQWILD_NO_MEMORY)) {
      __builtin_trap();
    }
    return 0;
  }
  int match = WQWILD_Match(p, text.data(), static_cast<uint32_t>(text.size()));
  if (match != WQWILD_OK && match != WQWILD_NO_MATCH) {
    __builtin_trap();
  }
  // Every prefix of the text too, which walks the length checks.
  for (size_t n = 0; n < text.size() && n < 64; ++n) {
    WQWILD_Match(p, text.data(), static_cast<uint32_t>(n));
  }
  std::wstring rebuilt(WQWILD_TextLength(p) + 1, L'\0');
  if (WQWILD_ToText(p, rebuilt.data(), static_cast<uint32_t>(rebuilt.size())) != S_OK) {
    __builtin_trap();
  }
  WQWILD_Free(nullptr, p);
  return 0;
}
