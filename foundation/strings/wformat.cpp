// printf-style formatting into new wide and narrow strings.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "foundation/rtc.h"
#include "foundation/wqstring.h"

namespace {

// The scratch buffer grows by 256 characters per attempt; beyond 64 Ki
// characters it doubles, so that long texts do not take thousands of
// attempts. Past the limit the text is refused.
constexpr size_t kFirstChars = 256;
constexpr size_t kStepChars = 256;
constexpr size_t kLinearLimit = 64 * 1024;
constexpr size_t kMaxChars = 64 * 1024 * 1024;

size_t NextSize(size_t size) {
  return size < kLinearLimit ? size + kStepChars : size * 2;
}

// Formats into a growing scratch buffer; on success *text owns it and *length
// is the formatted length.
HRESULT FormatGrowing(const wchar_t* format, va_list args, wchar_t** text,
                      size_t* length) {
  for (size_t size = kFirstChars; size <= kMaxChars; size = NextSize(size)) {
    auto* buf = static_cast<wchar_t*>(malloc(size * sizeof(wchar_t)));
    if (buf == nullptr) {
      return E_OUTOFMEMORY;
    }
    va_list copy;
    va_copy(copy, args);
    errno = 0;
    int n = vswprintf(buf, size, format, copy);
    int err = errno;
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) <= size - 2) {
      *text = buf;
      *length = static_cast<size_t>(n);
      return S_OK;
    }
    free(buf);
    // A character the formatter cannot convert fails at any size.
    if (n < 0 && err == EILSEQ) {
      return E_OUTOFMEMORY;
    }
  }
  return E_OUTOFMEMORY;
}

// Formats into buf of capacity characters, cut to fit.
void FormatCut(wchar_t* buf, size_t capacity, const wchar_t* format,
               va_list args) {
  if (capacity == 0) {
    return;
  }
  va_list copy;
  va_copy(copy, args);
  int n = vswprintf(buf, capacity, format, copy);
  va_end(copy);
  if (n >= 0) {
    return;
  }
  // Too long (or unformattable): keep the part that fits.
  wchar_t* whole = nullptr;
  size_t length = 0;
  if (SUCCEEDED(FormatGrowing(format, args, &whole, &length))) {
    size_t keep = length < capacity - 1 ? length : capacity - 1;
    wmemcpy(buf, whole, keep);
    buf[keep] = L'\0';
    free(whole);
  } else {
    buf[0] = L'\0';
  }
}

}  // namespace

HRESULT WQSTR_FormatAllocV(wchar_t** out, const wchar_t* format,
                           va_list args) {
  WQRTC_CHECK(out != nullptr && format != nullptr);
  if (out == nullptr || format == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* text = nullptr;
  size_t length = 0;
  HRESULT hr = FormatGrowing(format, args, &text, &length);
  if (SUCCEEDED(hr)) {
    *out = text;
  }
  return hr;
}

HRESULT WQSTR_FormatAllocV(wchar_t** out, const wchar_t* format) {
  WQRTC_CHECK(out != nullptr && format != nullptr);
  if (out == nullptr || format == nullptr) {
    return E_INVALIDARG;
  }
  return WQSTR_Duplicate(format, out);
}

HRESULT WQSTR_FormatAlloc(wchar_t** out, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = WQSTR_FormatAllocV(out, format, args);
  va_end(args);
  return hr > 0 ? S_OK : hr;
}

HRESULT WQSTR_FormatLengthV(size_t* length, const wchar_t* format,
                            va_list args) {
  WQRTC_CHECK(length != nullptr && format != nullptr);
  if (length == nullptr || format == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* text = nullptr;
  size_t n = 0;
  HRESULT hr = FormatGrowing(format, args, &text, &n);
  if (SUCCEEDED(hr)) {
    free(text);
    *length = n;
  }
  return hr;
}

HRESULT WQSTR_FormatInto(wchar_t* buf, size_t capacity, const wchar_t* format,
                         ...) {
  WQRTC_CHECK(buf != nullptr && format != nullptr);
  if (buf == nullptr || format == nullptr) {
    return S_OK;
  }
  va_list args;
  va_start(args, format);
  FormatCut(buf, capacity, format, args);
  va_end(args);
  return S_OK;
}

HRESULT WQSTR_FormatAllocN(wchar_t** out, size_t chars, const wchar_t* format,
                           ...) {
  WQRTC_CHECK(out != nullptr && format != nullptr);
  if (out == nullptr || format == nullptr || chars >= SIZE_MAX / 8) {
    return E_INVALIDARG;
  }
  auto* buf = static_cast<wchar_t*>(malloc((chars + 1) * sizeof(wchar_t)));
  if (buf == nullptr) {
    return E_OUTOFMEMORY;
  }
  va_list args;
  va_start(args, format);
  FormatCut(buf, chars + 1, format, args);
  va_end(args);
  *out = buf;
  return S_OK;
}

char* WQSTR_FormatNarrowV(const char* format, va_list args) {
  WQRTC_CHECK(format != nullptr);
  if (format == nullptr) {
    return nullptr;
  }
  for (size_t size = 64; size <= kMaxChars; size *= 2) {
    auto* buf = static_cast<char*>(malloc(size));
    if (buf == nullptr) {
      return nullptr;
    }
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buf, size, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < size) {
      return buf;
    }
    free(buf);
    if (n < 0) {
      return nullptr;
    }
  }
  return nullptr;
}

char* WQSTR_FormatNarrow(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = WQSTR_FormatNarrowV(format, args);
  va_end(args);
  return text;
}
