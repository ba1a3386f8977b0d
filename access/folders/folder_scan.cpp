// The access files lying in a folder or in the access-file folders, the
// list policy of access-file locations, and the hook a failed load reports
// to.
#include <cstdlib>
#include <cwchar>

#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "foundation/wqcom.h"
#include "foundation/wqescape.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqproc.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"
#include "policy/policies.h"

namespace {

bool HasAccessFileExtension(const wchar_t* name) {
  const wchar_t* dot = wcsrchr(name, L'.');
  return dot != nullptr && wcscasecmp(dot + 1, L"yaf") == 0;
}

}  // namespace

HRESULT WQACC_GetAccessFileLocationPolicy(WQPolicyListItem** items, uint32_t* count) {
  if (items == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *items = nullptr;
  *count = 0;
  if (WQPOL_IsDefined(kWQPolicyAccessFileLocations) == 0) {
    return E_NOTFOUND;
  }
  WQPolicyListItem* list = nullptr;
  uint32_t n = 0;
  HRESULT hr = WQPOL_GetList(kWQPolicyAccessFileLocations, &list, &n);
  if (FAILED(hr)) {
    return hr;
  }
  if (n == 1 && list[0].value != nullptr && wcscasecmp(list[0].value, L"none") == 0) {
    WQPOL_FreeList(list, n);
    return E_NOTFOUND;
  }
  *items = list;
  *count = n;
  return S_OK;
}

HRESULT WQACC_ScanFolderForAccessFiles(const wchar_t* folder, uint32_t origin, WQAccessFileScanCallback callback,
                                       void* user) {
  if (folder == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t** names = nullptr;
  uint32_t count = 0;
  HRESULT hr = WQFILE_ListDirectoryNames(folder, &names, &count);
  if (FAILED(hr)) {
    return hr;
  }
  hr = S_OK;
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    if (!HasAccessFileExtension(names[i])) {
      continue;
    }
    wchar_t* path = nullptr;
    hr = WQPATH_Combine(folder, names[i], &path);
    if (FAILED(hr)) {
      break;
    }
    WQComPtr<iAccessFile> file;
    hr = WQACC_CreateAccessFile(file.Put());
    if (SUCCEEDED(hr) && SUCCEEDED(file->LoadFromPath(path, origin)) && callback != nullptr) {
      const HRESULT answer = callback(user, path, names[i], file.Get());
      if (FAILED(answer)) {
        hr = answer;
      }
    }
    free(path);
  }
  WQFILE_FreeNames(names, count);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT WQACC_ScanAccessFileFolders(WQAccessFileScanCallback callback, void* user) {
  WQAccessFileFolders folders = {};
  HRESULT hr = WQACC_GetAccessFileFolders(&folders, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  for (uint32_t i = 0; i < folders.count && SUCCEEDED(hr); ++i) {
    hr = WQACC_ScanFolderForAccessFiles(folders.folders[i], eWQAFOrigin_AccessFileFolder, callback, user);
  }
  WQACC_FreeAccessFileFolders(&folders);
  return hr;
}

// The line goes to the diagnostic trace alone: the default trace is the
// user's command log, which shows what the command did, not what a folder
// scan met on the way.
void WQACC_TraceLoadFailure(const wchar_t* fileName) {
  WQTraceFile* trace = WQTRACE_GetDiagnosticTrace();
  if (fileName == nullptr || trace == nullptr) {
    return;
  }
  WQBstr user = nullptr;
  if (FAILED(WQSYS_GetUserName(&user))) {
    user = nullptr;
  }
  // Names come from folders others may fill: shown escaped, one line.
  wchar_t* name = nullptr;
  wchar_t* who = nullptr;
  if (SUCCEEDED(WQSTR_EscapeControls(WQPATH_FindLastComponent(fileName), &name)) &&
      SUCCEEDED(WQSTR_EscapeControls(user != nullptr ? user : L"", &who))) {
    WQTRACE_PrintfLine(trace, WQTRACE_LEVEL_WARNING, L"Access file %ls could not be loaded (user %ls)", name, who);
  }
  free(name);
  free(who);
  WQBSTR_Free(user);
}
