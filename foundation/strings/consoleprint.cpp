// Console and stream output with wide formats.
#include <cerrno>
#include <cstdlib>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqresult.h"
#include "foundation/wqtext.h"

namespace {

HRESULT LastErrorOr(HRESULT fallback) {
  HRESULT hr = WQHR_FromErrno(errno);
  return FAILED(hr) ? hr : fallback;
}

HRESULT PrintV(FILE* stream, int* count, const wchar_t* format, va_list args) {
  WQRTC_CHECK(stream != nullptr && format != nullptr);
  if (stream == nullptr || format == nullptr) {
    return E_INVALIDARG;
  }
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(format, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  errno = 0;
  int n = vfprintf(stream, narrow, args);
  free(narrow);
  if (n < 0) {
    return LastErrorOr(E_FAIL);
  }
  if (count != nullptr) {
    *count = n;
  }
  return S_OK;
}

}  // namespace

HRESULT WQSTR_PrintStdoutV(int* count, const wchar_t* format, va_list args) {
  return PrintV(stdout, count, format, args);
}

HRESULT WQSTR_PrintFileV(FILE* stream, const wchar_t* format, va_list args) {
  return PrintV(stream, nullptr, format, args);
}

HRESULT WQSTR_PutLine(const wchar_t* text) {
  WQRTC_CHECK(text != nullptr);
  if (text == nullptr) {
    return E_INVALIDARG;
  }
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(text, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  errno = 0;
  int rc = puts(narrow);
  free(narrow);
  return rc < 0 ? LastErrorOr(E_FAIL) : S_OK;
}
