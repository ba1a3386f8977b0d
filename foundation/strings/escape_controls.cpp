// Control characters of outside text made visible before it is shown.
#include <cstdarg>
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

// Line and paragraph separators and characters that show nothing: a value
// holding one could start a line of its own or hide what follows.
bool IsInvisibleOrBreak(wchar_t c) {
  return c == 0x00AD || c == 0x180E || (c >= 0x200B && c <= 0x200D) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x206A && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

bool NeedsEscape(wchar_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || IsBidiControl(c) || IsInvisibleOrBreak(c);
}

// A value's characters outside ASCII where the locale's code set cannot
// carry them (LANG=C): \u00fc rather than a failed conversion.
bool NeedsAsciiEscape(wchar_t c) { return c > 0x7E; }

HRESULT Escape(const wchar_t* src, bool asciiOnly, std::wstring* text) {
  text->reserve(text->size() + wcslen(src));
  for (; *src != L'\0'; ++src) {
    if (!NeedsEscape(*src) && !(asciiOnly && NeedsAsciiEscape(*src))) {
      *text += *src;
      continue;
    }
    wchar_t code[12];
    const unsigned c = static_cast<unsigned>(*src);
    swprintf(code, 12, c <= 0xFF && NeedsEscape(*src) ? L"\\x%02x" : c <= 0xFFFF ? L"\\u%04x" : L"\\U%08x", c);
    *text += code;
  }
  return S_OK;
}

// Reads one argument of a printf conversion and formats that directive
// alone (spec holds it, widths and precisions given as numbers).
HRESULT FormatOne(const std::wstring& spec, wchar_t conversion, const std::wstring& length, va_list* ap,
                  wchar_t** out) {
  switch (conversion) {
    case L'd':
    case L'i':
      if (length == L"ll" || length == L"q" || length == L"j") {
        return WQSTR_FormatAlloc(out, spec.c_str(), va_arg(*ap, long long));
      }
      if (length == L"l" || length == L"z" || length == L"t") {
        return WQSTR_FormatAlloc(out, spec.c_str(), va_arg(*ap, long));
      }
      return WQSTR_FormatAlloc(out, spec.c_str(), va_arg(*ap, int));
    case L'o':
    case L'u':
    case L'x':
    case L'X':
      if (length == L"ll" || length == L"q" || length == L"j") {
        return WQSTR_FormatAlloc(out, spec.c_str(), va_arg(*ap, unsigned long long));
      }
      if (length == L"l" || length == L"z" || length == L"t") {
        return WQSTR_FormatAlloc(out, spec.c_str(), va_arg(*ap, unsigned long));
      }
      return WQSTR_FormatAlloc(out, spec.c_str(), va_arg(*ap, unsigned int));
    case L'e':
    case L'E':
    case L'f':
    case L'F':
    case L'g':
    case L'G':
    case L'a':
    case L'A':
      if (length == L"L") {
        return WQSTR_FormatAlloc(out, spec.c_str(), va_arg(*ap, long double));
      }
      return WQSTR_FormatAlloc(out, spec.c_str(), va_arg(*ap, double));
    case L'c':
      if (length == L"l") {
        return WQSTR_FormatAlloc(out, spec.c_str(), va_arg(*ap, wint_t));
      }
      return WQSTR_FormatAlloc(out, spec.c_str(), va_arg(*ap, int));
    case L's':
      if (length == L"l") {
        const wchar_t* text = va_arg(*ap, const wchar_t*);
        return WQSTR_FormatAlloc(out, spec.c_str(), text != nullptr ? text : L"(null)");
      } else {
        const char* text = va_arg(*ap, const char*);
        return WQSTR_FormatAlloc(out, spec.c_str(), text != nullptr ? text : "(null)");
      }
    case L'S': {
      const wchar_t* text = va_arg(*ap, const wchar_t*);
      return WQSTR_FormatAlloc(out, spec.c_str(), text != nullptr ? text : L"(null)");
    }
    case L'p':
      return WQSTR_FormatAlloc(out, spec.c_str(), va_arg(*ap, void*));
    default:
      return E_INVALIDARG;  // %n and what printf does not know
  }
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
    Escape(src, false, &text);
    *out = wcsdup(text.c_str());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT WQSTR_FormatShownV(wchar_t** out, const wchar_t* format, va_list args, bool asciiOnly) {
  if (out == nullptr || format == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  va_list ap;
  va_copy(ap, args);
  HRESULT hr = S_OK;
  try {
    std::wstring text;
    const wchar_t* p = format;
    while (*p != L'\0' && SUCCEEDED(hr)) {
      if (*p != L'%') {
        const wchar_t* start = p;
        while (*p != L'\0' && *p != L'%') {
          ++p;
        }
        // The format's own text is the program's layout: kept, outside
        // ASCII only escaped where the code set cannot carry it.
        std::wstring literal(start, static_cast<size_t>(p - start));
        if (asciiOnly) {
          for (wchar_t c : literal) {
            if (NeedsAsciiEscape(c)) {
              wchar_t code[12];
              swprintf(code, 12, c <= 0xFFFF ? L"\\u%04x" : L"\\U%08x", static_cast<unsigned>(c));
              text += code;
            } else {
              text += c;
            }
          }
        } else {
          text += literal;
        }
        continue;
      }
      if (p[1] == L'%') {
        text += L'%';
        p += 2;
        continue;
      }
      // One directive: flags, width, precision, length, conversion.
      std::wstring spec = L"%";
      ++p;
      while (*p != L'\0' && wcschr(L"-+ #0'", *p) != nullptr) {
        spec += *p++;
      }
      // A width or precision: digits, or a star that takes an argument.
      auto number = [&]() {
        if (*p == L'*') {
          spec += std::to_wstring(va_arg(ap, int));
          ++p;
        }
        while (*p >= L'0' && *p <= L'9') {
          spec += *p++;
        }
      };
      number();
      if (*p == L'.') {
        spec += *p++;
        number();
      }
      std::wstring length;
      while (*p != L'\0' && wcschr(L"hlLqjzt", *p) != nullptr) {
        length += *p++;
      }
      if (*p == L'\0') {
        hr = E_INVALIDARG;
        break;
      }
      const wchar_t conversion = *p++;
      spec += length;
      spec += conversion;
      wchar_t* piece = nullptr;
      hr = FormatOne(spec, conversion, length, &ap, &piece);
      if (SUCCEEDED(hr)) {
        Escape(piece, asciiOnly, &text);
        free(piece);
      }
    }
    if (SUCCEEDED(hr)) {
      *out = wcsdup(text.c_str());
      hr = *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  va_end(ap);
  return hr;
}
