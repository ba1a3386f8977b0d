// The process-wide diagnostic trace in the temporary folder.
#include <cstdlib>
#include <cwchar>
#include <string>

#include "foundation/wqfile.h"
#include "foundation/wqproc.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/rtc.h"
#include "foundation/wqtrace.h"
#include "trace/trace_internal.h"

namespace {

WQTraceFile* g_diagnosticTrace = nullptr;

}  // namespace

HRESULT WQTRACE_DiagnosticTracePath(const wchar_t* name, wchar_t** path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* program = nullptr;
  if (name == nullptr) {
    HRESULT hr = WQPROC_GetImagePath(0, &program);
    if (FAILED(hr)) {
      return hr;
    }
    name = program;
  }
  const wchar_t* last = wcsrchr(name, L'/');
  std::wstring base(last == nullptr ? name : last + 1);
  free(program);
  size_t dot = base.rfind(L'.');
  if (dot != std::wstring::npos) {
    base.resize(dot);
  }
  wchar_t* user = nullptr;
  HRESULT hr = WQPROC_GetProcessUserName(WQPROC_GetProcessId(), &user, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  wchar_t* folder = nullptr;
  hr = WQPATH_GetTempDir(&folder);
  if (SUCCEEDED(hr)) {
    size_t len = wcslen(folder);
    hr = WQSTR_FormatAlloc(path, L"%ls%ls%ls_%ls.yct", folder,
                           len > 0 && folder[len - 1] == L'/' ? L"" : L"/", base.c_str(),
                           user != nullptr ? user : L"");
  }
  free(folder);
  free(user);
  if (SUCCEEDED(hr)) {
    TraceRollFiles(*path, 0);
    // A file still in the way means the roll-over failed; testers hear of it.
    WQRTC_CHECK(!WQFILE_Exists(*path));
  }
  return hr;
}

HRESULT WQTRACE_OpenDiagnosticTrace(uint32_t flags, const wchar_t* name) {
  if (g_diagnosticTrace != nullptr) {
    return E_ALREADY_INITIALIZED;
  }
  wchar_t* path = nullptr;
  HRESULT hr = WQTRACE_DiagnosticTracePath(name, &path);
  if (FAILED(hr)) {
    return hr;
  }
  WQTraceFile* t = nullptr;
  hr = TraceOpen(path, flags, &t);
  free(path);
  if (FAILED(hr)) {
    return hr;
  }
  TraceWriteHeader(t);
  g_diagnosticTrace = t;
  return S_OK;
}

HRESULT WQTRACE_CloseDiagnosticTrace() {
  WQTraceFile* t = g_diagnosticTrace;
  g_diagnosticTrace = nullptr;
  WQTRACE_Close(t);
  return S_OK;
}

WQTraceFile* WQTRACE_GetDiagnosticTrace() { return g_diagnosticTrace; }

bool WQTRACE_IsDiagnosticTraceOpen() { return g_diagnosticTrace != nullptr; }

void WQTRACE_PrintList(const wchar_t* const* texts, uint32_t count, const wchar_t* format, ...) {
  WQTraceFile* t = g_diagnosticTrace;
  if (t == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  WQTRACE_VPrintfLine(t, WQTRACE_LEVEL_PLAIN, format, args);
  va_end(args);
  WQTRACE_PushIndent(t, 2);
  for (uint32_t i = 0; texts != nullptr && i < count; ++i) {
    if (texts[i] != nullptr) {
      WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, texts[i]);
    }
  }
  WQTRACE_PrintfLine(t, WQTRACE_LEVEL_PLAIN, L" ");
  WQTRACE_PopIndent(t);
}
