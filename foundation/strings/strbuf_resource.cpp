// Appending message-catalogue texts to a growable buffer (kept apart so that
// plain buffer users do not pull in the catalogue).
#include <cstdarg>

#include "foundation/rtc.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqstring.h"

namespace {

HRESULT AppendOwned(WQStringBuffer* buffer, wchar_t* text) {
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = WQSTRBUF_Append(buffer, text);
  WQRES_FreeString(text);
  return hr;
}

}  // namespace

HRESULT WQSTRBUF_AppendResource(WQStringBuffer* buffer, uint32_t id) {
  WQRTC_CHECK(buffer != nullptr);
  if (buffer == nullptr) {
    return E_INVALIDARG;
  }
  return AppendOwned(buffer, WQRES_LoadString(id));
}

HRESULT WQSTRBUF_AppendResourceFormat(WQStringBuffer* buffer, uint32_t id,
                                      ...) {
  WQRTC_CHECK(buffer != nullptr);
  if (buffer == nullptr) {
    return E_INVALIDARG;
  }
  va_list args;
  va_start(args, id);
  wchar_t* text = WQRES_FormatStringV(id, args);
  va_end(args);
  return AppendOwned(buffer, text);
}
