#include <cstdlib>
#include <cwchar>
#include <string>

#include "foundation/wqfile.h"
#include "foundation/wqproc.h"
#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"

namespace {

constexpr uint32_t kMaxLogPath = 260;

// The running program's file name without folder and extension.
std::wstring ProgramName() {
  wchar_t* image = nullptr;
  std::wstring name;
  if (SUCCEEDED(WQPROC_GetImagePath(0, &image)) && image != nullptr) {
    name = image;
  }
  free(image);
  size_t slash = name.rfind(L'/');
  if (slash != std::wstring::npos) {
    name.erase(0, slash + 1);
  }
  size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) {
    name.resize(dot);
  }
  return name;
}

HRESULT Expand(const wchar_t* source, std::wstring* out) {
  wchar_t buffer[kMaxLogPath];
  HRESULT hr = WQENV_ExpandToBuffer(buffer, source, kMaxLogPath, 1);
  if (SUCCEEDED(hr)) {
    *out = buffer;
  }
  return hr;
}

HRESULT JoinLogFileName(const std::wstring& folder, const wchar_t* name, std::wstring* out) {
  wchar_t* file = nullptr;
  HRESULT hr = WQTRACE_MakeLogFileName(name, &file);
  if (FAILED(hr)) {
    return hr;
  }
  *out = folder;
  if (out->empty() || out->back() != L'/') {
    out->push_back(L'/');
  }
  out->append(file);
  free(file);
  return S_OK;
}

HRESULT Hand(const std::wstring& path, wchar_t** out) { return WQSTR_Duplicate(path.c_str(), out); }

}  // namespace

HRESULT WQTRACE_MakeLogPath(const wchar_t* name, int useProgramName, int programLog,
                            int allowTemporary, const wchar_t* folder, int createFolder,
                            wchar_t** out, int* inTemporary) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  if (inTemporary != nullptr) {
    *inTemporary = 0;
  }
  const std::wstring program = ProgramName();
  bool hasFolder = folder != nullptr && *folder != L'\0';
  const wchar_t* source = hasFolder ? folder : (name != nullptr && *name != L'\0' ? name : nullptr);
  std::wstring path;
  HRESULT hr;

  if (source == nullptr) {
    if (programLog) {
      std::wstring relative = program + L".log";
      hr = Expand(relative.c_str(), &path);
      return SUCCEEDED(hr) ? Hand(path, out) : hr;
    }
    if (!allowTemporary) {
      return E_FILE_NOT_FOUND;
    }
    hr = JoinLogFileName(L"/tmp", program.c_str(), &path);
    if (SUCCEEDED(hr) && inTemporary != nullptr) {
      *inTemporary = 1;
    }
    return SUCCEEDED(hr) ? Hand(path, out) : hr;
  }

  hr = Expand(source, &path);
  if (FAILED(hr)) {
    return hr;
  }
  if (hasFolder && createFolder && !WQFILE_DirectoryExists(path.c_str())) {
    hr = WQFILE_CreateDirectory(path.c_str(), 0775);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (WQFILE_DirectoryExists(path.c_str())) {
    std::wstring joined;
    hr = JoinLogFileName(path, useProgramName ? program.c_str() : nullptr, &joined);
    return SUCCEEDED(hr) ? Hand(joined, out) : hr;
  }
  size_t slash = path.rfind(L'/');
  std::wstring parent = slash == std::wstring::npos ? L"." : path.substr(0, slash == 0 ? 1 : slash);
  if (!WQFILE_DirectoryExists(parent.c_str())) {
    return E_BAD_PATHNAME;
  }
  return Hand(path, out);
}
