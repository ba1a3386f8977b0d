// Hexadecimal dumps of bytes for traces and listings.
#include <cstdlib>

#include "foundation/rtc.h"
#include "foundation/wqresult.h"
#include "foundation/wqtext.h"

namespace {

constexpr wchar_t kDigits[] = L"0123456789ABCDEF";

HRESULT HexDump(const uint8_t* bytes, size_t count, uint32_t indent, uint32_t separator, uint32_t perLine,
                const wchar_t* lineEnd, size_t lineEndLength, wchar_t** out) {
  WQRTC_CHECK(out != nullptr && (bytes != nullptr || count == 0));
  if (out == nullptr || (bytes == nullptr && count != 0)) {
    return E_INVALIDARG;
  }
  size_t per = perLine == 0 ? count : perLine;
  size_t lines = per == 0 ? 0 : (count + per - 1) / per;
  // lines x (indent + per x (separator + 2) + 2) + 1 characters, checked.
  size_t lineChars = 0;
  size_t total = 0;
  if (__builtin_mul_overflow(per, static_cast<size_t>(separator) + 2, &lineChars) ||
      __builtin_add_overflow(lineChars, static_cast<size_t>(indent) + 2, &lineChars) ||
      __builtin_mul_overflow(lines, lineChars, &total) || __builtin_add_overflow(total, 1, &total) ||
      total > SIZE_MAX / sizeof(wchar_t)) {
    return E_OUTOFMEMORY;
  }
  wchar_t* text = static_cast<wchar_t*>(malloc(total * sizeof(wchar_t)));
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t column = i % per;
    if (column == 0) {
      for (uint32_t k = 0; k < indent; ++k) {
        text[pos++] = L' ';
      }
    }
    text[pos++] = kDigits[bytes[i] >> 4];
    text[pos++] = kDigits[bytes[i] & 15];
    if (column + 1 == per) {
      if (i + 1 < count) {
        for (size_t k = 0; k < lineEndLength; ++k) {
          text[pos++] = lineEnd[k];
        }
      }
    } else {
      for (uint32_t k = 0; k < separator; ++k) {
        text[pos++] = L' ';
      }
    }
  }
  text[pos] = L'\0';
  *out = text;
  return S_OK;
}

}  // namespace

HRESULT WQSTR_FormatHexDump(const uint8_t* bytes, size_t count, uint32_t indent, uint32_t separator,
                            uint32_t perLine, wchar_t** out) {
  return HexDump(bytes, count, indent, separator, perLine, L"\r\n", 2, out);
}

HRESULT WQSTR_FormatHexDumpLf(const uint8_t* bytes, size_t count, uint32_t indent, uint32_t separator,
                              uint32_t perLine, wchar_t** out) {
  return HexDump(bytes, count, indent, separator, perLine, L"\n", 1, out);
}
