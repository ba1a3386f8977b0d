// Control characters of outside text made visible before it is shown.
#include <cstdlib>
#include <cwchar>
#include <string>

#include "foundation/wqresult.h"
#include "foundation/wqescape.h"
#include "foundation/wqstring.h"

namespace {

bool IsBidiControl(wchar_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
         c == 0x061C;
}

bool NeedsEscape(wchar_t c) {
  if (c == L'\n' || c == L'\t') {
    return false;
  }
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || IsBidiControl(c);
}

}  // namespace

bool WQSTR_HasControls(const wchar_t* src) {
  for (; src != nullptr && *src != L'\0'; ++src) {
    if (NeedsEscape(*src)) {
      return true;
    }
  }
  return false;
}

HRESULT WQSTR_EscapeControls(const wchar_t* src, wchar_t** out) {
  if (src == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  try {
    std::wstring text;
    text.reserve(wcslen(src));
    for (; *src != L'\0'; ++src) {
      if (!NeedsEscape(*src)) {
        text += *src;
        continue;
      }
      wchar_t code[8];
      swprintf(code, 8, *src <= 0xFF ? L"\\x%02x" : L"\\u%04x", static_cast<unsigned>(*src));
      text += code;
    }
    *out = wcsdup(text.c_str());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}
