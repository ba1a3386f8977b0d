// Temporary files, environment expansion into paths, line reading.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "system/errno_result.h"

HRESULT WQPATH_GetTempDir(wchar_t** path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  const char* tmp = getenv("TMP");
  // An empty value names no folder; files would land in "/".
  if (tmp == nullptr || *tmp == '\0') {
    return WQSTR_Duplicate(L"/tmp", path);
  }
  return WQSTR_LocaleToWide(tmp, path);
}

HRESULT WQPATH_GetTempDirBstr(WQBstr* path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* wide = nullptr;
  HRESULT hr = WQPATH_GetTempDir(&wide);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr counted = WQBSTR_Alloc(wide);
  free(wide);
  if (counted == nullptr) {
    return E_OUTOFMEMORY;
  }
  *path = counted;
  return S_OK;
}

HRESULT WQFILE_CreateTempFile(wchar_t** path, int prefixFlag) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* folder = nullptr;
  HRESULT hr = WQPATH_GetTempDir(&folder);
  if (FAILED(hr)) {
    return hr;
  }
  wchar_t* pattern = nullptr;
  hr = WQSTR_FormatAlloc(&pattern, L"%ls/%ls%ls", folder, prefixFlag ? L"yc~" : L"~wq", L"XXXXXX");
  free(folder);
  if (FAILED(hr)) {
    return hr;
  }
  char* narrow = nullptr;
  hr = WQSTR_WideToLocale(pattern, &narrow);
  free(pattern);
  if (FAILED(hr)) {
    return hr;
  }
  // Created exclusively with mode 0600: a name planted in the shared folder
  // (a link included) makes it pick another name, never open that one.
  int fd = mkostemp(narrow, O_CLOEXEC);
  if (fd < 0) {
    hr = WQSYS_LastErrnoResult();
    free(narrow);
    return hr;
  }
  close(fd);
  hr = WQSTR_LocaleToWide(narrow, path);
  if (FAILED(hr)) {
    unlink(narrow);
  }
  free(narrow);
  return hr;
}

HRESULT WQFILE_CreateTempFileBstr(WQBstr* path, int prefixFlag) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* wide = nullptr;
  HRESULT hr = WQFILE_CreateTempFile(&wide, prefixFlag);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr counted = WQBSTR_Alloc(wide);
  free(wide);
  if (counted == nullptr) {
    return E_OUTOFMEMORY;
  }
  *path = counted;
  return S_OK;
}

HRESULT WQENV_ExpandOrCopy(const wchar_t* path, int expand, wchar_t** out) {
  if (path == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  return expand ? WQENV_ExpandVariables(path, out) : WQSTR_Duplicate(path, out);
}

HRESULT WQENV_ExpandOrCopyBstr(const wchar_t* path, int expand, WQBstr* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* text = nullptr;
  HRESULT hr = WQENV_ExpandOrCopy(path, expand, &text);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr counted = WQBSTR_Alloc(text);
  free(text);
  if (counted == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = counted;
  return S_OK;
}

HRESULT WQENV_ExpandToBuffer(wchar_t* buffer, const wchar_t* path, uint32_t n, int expand) {
  if (buffer == nullptr || n == 0) {
    return E_INVALIDARG;
  }
  wchar_t* text = nullptr;
  HRESULT hr = WQENV_ExpandOrCopy(path, expand, &text);
  if (FAILED(hr)) {
    return hr;
  }
  size_t length = wcslen(text);
  if (length >= n) {
    free(text);
    return E_TOO_SMALL;
  }
  wmemcpy(buffer, text, length + 1);
  free(text);
  return S_OK;
}

HRESULT WQFILE_ReadLine(wchar_t** line, uint32_t n, FILE* stream) {
  if (line == nullptr || stream == nullptr || n < 2) {
    return E_INVALIDARG;
  }
  char* buffer = static_cast<char*>(malloc(n));
  if (buffer == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (fgets(buffer, static_cast<int>(n), stream) == nullptr) {
    HRESULT hr = ferror(stream) ? WQSYS_LastErrnoResult() : E_HANDLE_EOF;
    free(buffer);
    return hr;
  }
  HRESULT hr = WQSTR_LocaleToWide(buffer, line);
  free(buffer);
  return hr;
}

ssize_t WQFILE_ReadLineDelim(char** line, size_t* size, FILE* stream) {
  if (line == nullptr || size == nullptr || stream == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return getdelim(line, size, '\n', stream);
}
