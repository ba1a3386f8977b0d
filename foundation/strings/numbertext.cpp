// Numbers to wide text and back.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwchar>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqresult.h"
#include "foundation/wqtext.h"

namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Digits of value in radix, most significant first, with a NUL; returns the
// number of digits. out holds 65 characters (radix 2).
template <typename Char>
size_t WriteDigits(uint64_t value, unsigned radix, Char* out) {
  Char reversed[64];
  size_t n = 0;
  do {
    reversed[n++] = static_cast<Char>(kDigits[value % radix]);
    value /= radix;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) {
    out[i] = reversed[n - 1 - i];
  }
  out[n] = 0;
  return n;
}

int DigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') {
    return c - L'0';
  }
  if (c >= L'a' && c <= L'z') {
    return c - L'a' + 10;
  }
  if (c >= L'A' && c <= L'Z') {
    return c - L'A' + 10;
  }
  return 99;
}

bool IsParseBlank(wchar_t c) { return (c >= 9 && c <= 13) || c == 32; }

bool IsRadix(int radix) { return radix == 0 || (radix >= 2 && radix <= 36); }

// The unparsed rest of the locale form, back as a new wide string.
HRESULT RestOf(const char* end, wchar_t** rest) {
  if (rest == nullptr) {
    return S_OK;
  }
  return WQSTR_LocaleToWide(end, rest);
}

template <typename T, T (*Parse)(const char*, char**, int)>
HRESULT ParseLocale(const wchar_t* text, int radix, T* value, wchar_t** rest) {
  WQRTC_CHECK(text != nullptr && value != nullptr);
  if (text == nullptr || value == nullptr || !IsRadix(radix)) {
    return E_INVALIDARG;
  }
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(text, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  char* end = narrow;
  T parsed = Parse(narrow, &end, radix);
  hr = RestOf(end, rest);
  free(narrow);
  if (FAILED(hr)) {
    return hr;
  }
  *value = parsed;
  return S_OK;
}

}  // namespace

HRESULT WQSTR_IntToText(int32_t value, int radix, wchar_t** out) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* text = static_cast<wchar_t*>(malloc(34 * sizeof(wchar_t)));
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  text[0] = L'\0';
  if (radix >= 2 && radix <= 36) {
    // The magnitude in 64 bits, so INT32_MIN keeps its sign and digits.
    int64_t v = value;
    size_t at = 0;
    if (v < 0) {
      text[at++] = L'-';
      v = -v;
    }
    WriteDigits(static_cast<uint64_t>(v), static_cast<unsigned>(radix), text + at);
  }
  *out = text;
  return S_OK;
}

HRESULT WQSTR_UInt64ToText(uint64_t value, wchar_t* buffer, int radix) {
  WQRTC_CHECK(buffer != nullptr);
  if (buffer == nullptr || radix < 3 || radix > 31) {
    return E_INVALIDARG;
  }
  WriteDigits(value, static_cast<unsigned>(radix), buffer);
  return S_OK;
}

HRESULT WQSTR_ParseUInt64(const wchar_t* text, int radix, const wchar_t** end, uint64_t* value) {
  WQRTC_CHECK(text != nullptr && value != nullptr);
  if (text == nullptr || value == nullptr || !IsRadix(radix)) {
    return E_INVALIDARG;
  }
  const wchar_t* p = text;
  while (IsParseBlank(*p)) {
    ++p;
  }
  bool negative = false;
  if (*p == L'+' || *p == L'-') {
    negative = *p == L'-';
    ++p;
  }
  bool hexPrefix = p[0] == L'0' && (p[1] == L'x' || p[1] == L'X');
  if (radix == 0) {
    radix = hexPrefix ? 16 : p[0] == L'0' ? 8 : 10;
  }
  if (radix == 16 && hexPrefix) {
    p += 2;
  }
  uint64_t v = 0;
  for (;; ++p) {
    int d = DigitValue(*p);
    if (d >= radix) {
      break;
    }
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(radix)) {
      v = UINT64_MAX;
      break;
    }
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
  }
  if (end != nullptr) {
    *end = p;
  }
  *value = negative ? 0 - v : v;
  return S_OK;
}

HRESULT WQSTR_ParseUnsigned(const wchar_t* text, int radix, unsigned long* value, wchar_t** rest) {
  return ParseLocale<unsigned long, strtoul>(text, radix, value, rest);
}

HRESULT WQSTR_ParseSigned(const wchar_t* text, int radix, long* value, wchar_t** rest) {
  return ParseLocale<long, strtol>(text, radix, value, rest);
}

HRESULT WQSTR_ParseInt(const wchar_t* text, int* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  long parsed = 0;
  HRESULT hr = WQSTR_ParseSigned(text, 10, &parsed, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  // Clamped rather than cut to 32 bits, which could flip the sign.
  *value = parsed > INT_MAX ? INT_MAX : parsed < INT_MIN ? INT_MIN : static_cast<int>(parsed);
  return S_OK;
}

int WQSTR_ToInt32(const wchar_t* text) {
  WQRTC_CHECK(text != nullptr);
  if (text == nullptr) {
    errno = EINVAL;
    return 0;
  }
  errno = 0;
  long v = wcstol(text, nullptr, 10);
  if (v > INT_MAX) {
    errno = ERANGE;
    return INT_MAX;
  }
  if (v < INT_MIN) {
    errno = ERANGE;
    return INT_MIN;
  }
  if (errno != ERANGE) {
    errno = 0;
  }
  return static_cast<int>(v);
}
