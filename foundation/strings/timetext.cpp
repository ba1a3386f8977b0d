// Time texts: strftime results widened through the locale, and the local
// offset from UTC.
#include <cstdlib>
#include <cwchar>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqresult.h"
#include "foundation/wqtext.h"

namespace {

constexpr size_t kFirstSize = 256;
constexpr size_t kLastSize = 5120;

}  // namespace

HRESULT WQTIME_FormatTime(const char* format, const struct tm* time, wchar_t** out) {
  WQRTC_CHECK(format != nullptr && time != nullptr && out != nullptr);
  if (format == nullptr || time == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  for (size_t size = kFirstSize; size <= kLastSize; size += kFirstSize) {
    char* narrow = static_cast<char*>(malloc(size));
    if (narrow == nullptr) {
      return E_OUTOFMEMORY;
    }
    // strftime gives 0 both when the text does not fit and when it is
    // empty; either way a larger buffer is tried.
    size_t n = strftime(narrow, size, format, time);
    if (n == 0) {
      free(narrow);
      continue;
    }
    wchar_t* wide = nullptr;
    uint32_t chars = 0;
    HRESULT hr = WQSTR_LocaleToWide(narrow, &wide, &chars);
    free(narrow);
    if (FAILED(hr)) {
      return hr;
    }
    if (chars == 0) {
      free(wide);
      continue;
    }
    *out = wide;
    return S_OK;
  }
  return E_OUTOFMEMORY;
}

HRESULT WQTIME_FormatTimeInto(const char* format, const struct tm* time, wchar_t* buffer, size_t size) {
  WQRTC_CHECK(format != nullptr && time != nullptr && buffer != nullptr);
  if (format == nullptr || time == nullptr || buffer == nullptr || size == 0 || size > UINT32_MAX) {
    return E_INVALIDARG;
  }
  char* narrow = static_cast<char*>(malloc(size));
  if (narrow == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = E_OUTOFMEMORY;
  if (strftime(narrow, size, format, time) != 0) {
    hr = WQSTR_LocaleToWideBuffer(narrow, buffer, static_cast<uint32_t>(size));
  }
  free(narrow);
  return hr;
}

wchar_t* WQTIME_FormatUtcOffset() {
  time_t now = time(nullptr);
  struct tm local;
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) {
    return nullptr;
  }
  long offset = local.tm_gmtoff;
  long hours = offset / 3600;
  unsigned minutes = static_cast<unsigned>((offset < 0 ? -offset : offset) % 3600 / 60);
  wchar_t text[32];
  if (minutes == 0) {
    swprintf(text, 32, L"GMT%+ld", hours);
  } else {
    // The sign comes from the whole offset, so half an hour west stays west.
    swprintf(text, 32, L"GMT%lc%ld:%02u", offset < 0 ? L'-' : L'+', hours < 0 ? -hours : hours, minutes);
  }
  size_t n = wcslen(text) + 1;
  wchar_t* copy = static_cast<wchar_t*>(malloc(n * sizeof(wchar_t)));
  if (copy != nullptr) {
    wmemcpy(copy, text, n);
  }
  return copy;
}
