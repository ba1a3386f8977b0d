// Per-thread record of the file a failure was about.
#include <cstdarg>
#include <cstdlib>
#include <cwchar>

#include "foundation/wqfailpath.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace {

struct Subject {
  HRESULT code = S_OK;
  wchar_t* text = nullptr;
  ~Subject() { free(text); }
};

thread_local Subject t_subject;

void Clear() {
  free(t_subject.text);
  t_subject.text = nullptr;
  t_subject.code = S_OK;
}

}  // namespace

void WQERR_SetFailureSubject(HRESULT code, const wchar_t* subject) {
  Clear();
  if (SUCCEEDED(code) || subject == nullptr) {
    return;
  }
  if (SUCCEEDED(WQSTR_Duplicate(subject, &t_subject.text))) {
    t_subject.code = code;
  }
}

void WQERR_SetFailureSubjectF(HRESULT code, const wchar_t* format, ...) {
  Clear();
  if (SUCCEEDED(code) || format == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  wchar_t* text = nullptr;
  HRESULT hr = WQSTR_FormatAllocV(&text, format, args);
  va_end(args);
  if (SUCCEEDED(hr)) {
    t_subject.text = text;
    t_subject.code = code;
  }
}

void WQERR_SetFailureSubjectRes(HRESULT code, uint32_t id, ...) {
  Clear();
  if (SUCCEEDED(code)) {
    return;
  }
  va_list args;
  va_start(args, id);
  wchar_t* text = WQRES_FormatStringV(id, args);
  va_end(args);
  if (text != nullptr) {
    WQERR_SetFailureSubject(code, text);
    WQRES_FreeString(text);
  }
}

wchar_t* WQERR_TakeFailureSubject(HRESULT code) {
  wchar_t* out = nullptr;
  if (t_subject.text != nullptr && t_subject.code == code) {
    out = t_subject.text;
    t_subject.text = nullptr;
  }
  Clear();
  return out;
}

void WQERR_ClearFailureSubject() { Clear(); }

const wchar_t* WQERR_PeekFailureSubject(HRESULT code) {
  return t_subject.text != nullptr && t_subject.code == code ? t_subject.text : nullptr;
}
