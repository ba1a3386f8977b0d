// Small system-information services: local time texts, host and login
// names, environment variables, the desktop kind and a name checksum.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqsys.h"
#include "foundation/wqtext.h"
#include "foundation/wqtime.h"

namespace {

constexpr size_t kStaticChars = 256;
wchar_t g_timeText[kStaticChars];
wchar_t g_dateText[kStaticChars];
wchar_t g_hostText[kStaticChars];
wchar_t g_loginText[kStaticChars];
constexpr wchar_t kTimeReadError[] = L"<Time read error>";

bool LocalTime(const WQFileTime* time, struct tm* out) {
  WQFileTime value = 0;
  if (time != nullptr) {
    value = *time;
  } else if (FAILED(WQTIME_GetSystemTimeAsFileTime(&value))) {
    return false;
  }
  if (value < WQTIME_UNIX_EPOCH) {
    return false;
  }
  time_t seconds = static_cast<time_t>((value - WQTIME_UNIX_EPOCH) / 10000000ull);
  return localtime_r(&seconds, out) != nullptr;
}

const wchar_t* FormatInto(wchar_t* buffer, const char* format, const WQFileTime* time) {
  struct tm broken;
  if (!LocalTime(time, &broken) || FAILED(WQTIME_FormatTimeInto(format, &broken, buffer, kStaticChars))) {
    wcscpy(buffer, kTimeReadError);
  }
  return buffer;
}

}  // namespace

const wchar_t* WQTIME_FormatStatic(const WQFileTime* time, uint32_t angled) {
  return FormatInto(g_timeText, angled != 0 ? "<%c>" : "%c", time);
}

const wchar_t* WQTIME_FormatNowStatic() { return FormatInto(g_timeText, "%c", nullptr); }

const wchar_t* WQTIME_FormatDateStatic(const WQFileTime* time) { return FormatInto(g_dateText, "%x", time); }

const wchar_t* WQTIME_FormatTodayStatic() { return FormatInto(g_dateText, "%x", nullptr); }

HRESULT WQTIME_FormatDateTime(const WQFileTime* time, wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  struct tm broken;
  if (!LocalTime(time, &broken)) {
    return E_FAIL;
  }
  return WQTIME_FormatTime("%x %X", &broken, out);
}

const wchar_t* WQSYS_GetHostNameStatic() {
  char name[256];
  g_hostText[0] = L'\0';
  if (gethostname(name, sizeof name) == 0) {
    name[sizeof name - 1] = '\0';
    if (FAILED(WQSTR_LocaleToWideBuffer(name, g_hostText, kStaticChars))) {
      g_hostText[0] = L'\0';
    }
  }
  return g_hostText;
}

const wchar_t* WQSYS_GetLoginNameStatic() {
  g_loginText[0] = L'\0';
  const char* name = getlogin();
  if (name != nullptr && FAILED(WQSTR_LocaleToWideBuffer(name, g_loginText, kStaticChars))) {
    g_loginText[0] = L'\0';
  }
  return g_loginText;
}

HRESULT WQENV_GetVariable(const char* name, wchar_t** out) {
  if (name == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  const char* value = getenv(name);
  if (value == nullptr) {
    return E_ENVVAR_NOT_FOUND;
  }
  return WQSTR_LocaleToWide(value, out);
}

HRESULT WQSYS_PreparePath(const wchar_t* folder, const wchar_t* subFolder, const wchar_t* fileName,
                          wchar_t** out) {
  if (folder == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  wchar_t* path = nullptr;
  HRESULT hr = WQENV_ExpandVariables(folder, &path);
  if (FAILED(hr)) {
    return hr;
  }
  WQFILE_CreateDirectory(path, 0755);
  if (subFolder != nullptr) {
    wchar_t* joined = nullptr;
    hr = WQSTR_FormatAlloc(&joined, L"%ls/%ls", path, subFolder);
    free(path);
    if (FAILED(hr)) {
      return hr;
    }
    path = joined;
    WQFILE_CreateDirectory(path, 0755);
  }
  if (fileName != nullptr) {
    wchar_t* joined = nullptr;
    hr = WQSTR_FormatAlloc(&joined, L"%ls/%ls", path, fileName);
    free(path);
    if (FAILED(hr)) {
      return hr;
    }
    path = joined;
  }
  *out = path;
  return S_OK;
}

uint32_t WQSYS_GetDesktopKind() {
  const char* session = getenv("DESKTOP_SESSION");
  if (session == nullptr) {
    return 5;
  }
  if (strncmp(session, "kde", 3) == 0) {
    return 1;
  }
  if (strncmp(session, "gnome", 5) == 0) {
    return 0;
  }
  if (strncmp(session, "xfce", 4) == 0) {
    return 3;
  }
  if (strncmp(session, "twm", 3) == 0) {
    return 4;
  }
  return 5;
}

HRESULT WQSYS_NotImplemented() { return E_NOTIMPL; }

GUID WQGUID_Copy(const GUID* guid) { return *guid; }

uint32_t WQSTR_NameChecksum(const wchar_t* format, ...) {
  if (format == nullptr) {
    return 0;
  }
  va_list args;
  va_start(args, format);
  wchar_t* text = nullptr;
  HRESULT hr = WQSTR_FormatAllocV(&text, format, args);
  va_end(args);
  if (FAILED(hr) || text == nullptr) {
    return 0;
  }
  uint32_t sum = 0;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    sum += static_cast<uint32_t>(*p);
  }
  free(text);
  return sum == 0 ? 1 : sum;
}
