// Growable wide-text buffer kept in a caller's record.
#include <cstdlib>
#include <cwchar>

#include "foundation/rtc.h"
#include "foundation/wqstring.h"

void WQSTRBUF_Init(WQStringBuffer* buffer) {
  WQRTC_CHECK(buffer != nullptr);
  if (buffer != nullptr) {
    buffer->text = nullptr;
    buffer->length = 0;
  }
}

void WQSTRBUF_Free(WQStringBuffer* buffer) {
  WQRTC_CHECK(buffer != nullptr);
  if (buffer != nullptr) {
    free(buffer->text);
    buffer->text = nullptr;
    buffer->length = 0;
  }
}

HRESULT WQSTRBUF_Append(WQStringBuffer* buffer, const wchar_t* str) {
  WQRTC_CHECK(buffer != nullptr && str != nullptr);
  if (buffer == nullptr || str == nullptr) {
    return E_INVALIDARG;
  }
  size_t add = wcslen(str);
  size_t total = size_t{buffer->length} + add;
  if (total > UINT32_MAX - 1) {
    return E_OUTOFMEMORY;
  }
  void* grown = realloc(buffer->text, (total + 1) * sizeof(wchar_t));
  if (grown == nullptr) {
    return E_OUTOFMEMORY;
  }
  buffer->text = static_cast<wchar_t*>(grown);
  wmemcpy(buffer->text + buffer->length, str, add + 1);
  buffer->length = static_cast<uint32_t>(total);
  return S_OK;
}

HRESULT WQSTRBUF_AppendFormat(WQStringBuffer* buffer, const wchar_t* format,
                              ...) {
  WQRTC_CHECK(buffer != nullptr && format != nullptr);
  if (buffer == nullptr || format == nullptr) {
    return E_INVALIDARG;
  }
  va_list args;
  va_start(args, format);
  wchar_t* text = nullptr;
  HRESULT hr = WQSTR_FormatAllocV(&text, format, args);
  va_end(args);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQSTRBUF_Append(buffer, text);
  free(text);
  return hr;
}

const wchar_t* WQSTRBUF_GetText(const WQStringBuffer* buffer) {
  WQRTC_CHECK(buffer != nullptr);
  return buffer != nullptr ? buffer->text : nullptr;
}

HRESULT WQSTRBUF_CopyText(const WQStringBuffer* buffer, wchar_t** out) {
  WQRTC_CHECK(buffer != nullptr && out != nullptr);
  if (buffer == nullptr || out == nullptr || buffer->text == nullptr) {
    return E_INVALIDARG;
  }
  return WQSTR_Duplicate(buffer->text, out);
}

wchar_t* WQSTRBUF_Detach(WQStringBuffer* buffer) {
  WQRTC_CHECK(buffer != nullptr);
  if (buffer == nullptr) {
    return nullptr;
  }
  wchar_t* text = buffer->text;
  buffer->text = nullptr;
  buffer->length = 0;
  return text;
}

bool WQSTRBUF_IsEmpty(const WQStringBuffer* buffer) {
  WQRTC_CHECK(buffer != nullptr);
  return buffer == nullptr || buffer->length == 0;
}
