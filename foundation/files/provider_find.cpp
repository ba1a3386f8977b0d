// Directory enumeration with wildcards, folder-tree removal and unique file
// names over the routed file API.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "files/pathconv.h"
#include "files/provider_internal.h"
#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqstring.h"
#include "foundation/wqwild.h"

struct WQFsFind {
  uint32_t kind;  // 1 a find function, 2 a folder handle
  const WQFsFindOps* findOps;
  void* findState;
  WQFsHandle* folder;
  const WQFsEnumOps* enumOps;
  void* enumState;
  WQWildPattern* pattern;
  WQWildPattern* second;
};

namespace {

enum : uint32_t { kFindFunction = 1, kFolderHandle = 2 };

bool IsDots(const wchar_t* name) { return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0; }

// 0 match, 1 no match, anything else a failure.
int MatchFolded(const WQFsFind* find, const wchar_t* name) {
  size_t length = wcslen(name);
  std::wstring folded;
  try {
    folded.assign(name, length);
  } catch (const std::bad_alloc&) {
    return WQWILD_NO_MEMORY;
  }
  WQUNI_FoldUtf32InPlace(folded.data(), static_cast<uint32_t>(length * sizeof(wchar_t)));
  int rc = WQWILD_Match(find->pattern, folded.data(), static_cast<uint32_t>(length));
  if (rc == WQWILD_NO_MATCH && find->second != nullptr) {
    rc = WQWILD_Match(find->second, folded.data(), static_cast<uint32_t>(length));
  }
  return rc;
}

// Reads entries until one matches. *first tells which call is asking, for
// the code at the end of the folder.
HRESULT NextMatch(WQFsFind* find, bool haveEntry, HRESULT entryHr, wchar_t* entryName, wchar_t** name,
                  uint32_t* attributes, WQFileTime* creation, WQFileTime* access, WQFileTime* write,
                  uint64_t* size) {
  HRESULT hr = entryHr;
  wchar_t* current = entryName;
  for (;;) {
    if (!haveEntry) {
      current = nullptr;
      if (find->kind == kFindFunction) {
        hr = find->findOps->next(find->findState, &current, attributes, creation, access, write, size);
      } else {
        hr = find->enumOps->next(find->folder->state, find->enumState, &current, attributes, creation, access,
                                 write, size);
      }
    }
    haveEntry = false;
    if (FAILED(hr)) {
      free(current);
      return hr;
    }
    if (current == nullptr) {
      return E_FAIL;
    }
    if (!IsDots(current)) {
      int rc = MatchFolded(find, current);
      if (rc == WQWILD_OK) {
        if (name != nullptr) {
          *name = current;
        } else {
          free(current);
        }
        return S_OK;
      }
      if (rc != WQWILD_NO_MATCH) {
        free(current);
        return E_FAIL;
      }
    }
    free(current);
  }
}

HRESULT CompilePatterns(const wchar_t* pattern, WQFsFind* find) {
  std::wstring folded;
  try {
    folded = pattern;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  size_t length = folded.size();
  WQUNI_FoldUtf32InPlace(folded.data(), static_cast<uint32_t>(length * sizeof(wchar_t)));
  int rc = WQWILD_Compile(nullptr, nullptr, folded.data(), static_cast<uint32_t>(length), &find->pattern);
  if (rc != WQWILD_OK) {
    return rc == WQWILD_NO_MEMORY ? E_OUTOFMEMORY : E_INVALIDARG;
  }
  // "x." and "x.*" also stand for a name without extension ("x"). A final
  // "*." already means exactly such names, so it gets no second pattern
  // (which would be a bare '*', matching every name).
  size_t cut = 0;
  if (length > 2 && folded.compare(length - 2, 2, L".*") == 0) {
    cut = 2;
  } else if (length > 1 && folded[length - 1] == L'.' && folded[length - 2] != L'*') {
    cut = 1;
  }
  if (cut != 0) {
    rc = WQWILD_Compile(nullptr, nullptr, folded.data(), static_cast<uint32_t>(length - cut), &find->second);
    if (rc == WQWILD_NO_MEMORY) {
      return E_OUTOFMEMORY;
    }
    if (rc != WQWILD_OK) {
      find->second = nullptr;  // an ending that leaves no pattern adds nothing
    }
  }
  return S_OK;
}

}  // namespace

void WQFS_FindClose(WQFsFind* find) {
  if (find == nullptr) {
    return;
  }
  if (find->kind == kFindFunction && find->findOps != nullptr) {
    find->findOps->close(find->findState);
  } else if (find->kind == kFolderHandle) {
    if (find->enumOps != nullptr) {
      find->enumOps->close(find->enumState);
    }
    WQFS_CloseHandle(find->folder);
  }
  WQWILD_Free(nullptr, find->pattern);
  WQWILD_Free(nullptr, find->second);
  free(find);
}

HRESULT WQFS_FindFirstFile(const wchar_t* folder, const wchar_t* pattern, WQFsFind** find, wchar_t** name,
                           uint32_t* attributes, WQFileTime* creation, WQFileTime* access, WQFileTime* write,
                           uint64_t* size) {
  if (folder == nullptr || pattern == nullptr || find == nullptr) {
    return E_INVALIDARG;
  }
  auto* record = static_cast<WQFsFind*>(calloc(1, sizeof(WQFsFind)));
  if (record == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = CompilePatterns(pattern, record);
  wchar_t* first = nullptr;
  if (SUCCEEDED(hr)) {
    const WQFsProviderFuncs* funcs = nullptr;
    const wchar_t* rest = nullptr;
    WQFS_GetProviderFuncs(folder, &funcs, &rest);
    if (funcs != nullptr && funcs->find != nullptr) {
      record->kind = kFindFunction;
      hr = funcs->find(rest, pattern, &record->findOps, &record->findState, &first, attributes, creation, access,
                       write, size);
    } else {
      record->kind = kFolderHandle;
      hr = WQFS_CreateFile(folder, WQFS_GENERIC_READ, 1, WQFS_OPEN_EXISTING, WQFS_FLAG_BACKUP_SEMANTICS,
                           &record->folder);
      if (SUCCEEDED(hr)) {
        hr = record->folder->ops->startEnum == nullptr
                 ? E_NOTIMPL
                 : record->folder->ops->startEnum(record->folder->state, &record->enumOps, &record->enumState,
                                                  &first, attributes, creation, access, write, size);
      }
    }
  }
  if (SUCCEEDED(hr)) {
    hr = NextMatch(record, true, S_OK, first, name, attributes, creation, access, write, size);
  }
  if (hr == E_NO_MORE_FILES) {
    hr = E_FILE_NOT_FOUND;  // nothing in the folder matches
  }
  if (FAILED(hr)) {
    WQFS_FindClose(record);
    return hr;
  }
  *find = record;
  return S_OK;
}

HRESULT WQFS_FindNextFile(WQFsFind* find, wchar_t** name, uint32_t* attributes, WQFileTime* creation,
                          WQFileTime* access, WQFileTime* write, uint64_t* size) {
  if (find == nullptr) {
    return E_INVALIDARG;
  }
  if (find->kind != kFindFunction && find->kind != kFolderHandle) {
    return E_INTERNAL;
  }
  return NextMatch(find, false, S_OK, nullptr, name, attributes, creation, access, write, size);
}

// --- folder trees and unique names ------------------------------------------

namespace {

// A path that no provider serves and that is a link is removed as a link,
// never followed into the folder it names.
bool IsNativeLink(const wchar_t* path) {
  if (WQFS_IsMounted(path)) {
    return false;
  }
  LocalePath narrow(path);
  struct stat st;
  return narrow.ok() && lstat(narrow.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

HRESULT WQFS_RemoveDirectoryTree(const wchar_t* path, int recursive) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t** names = nullptr;
  uint32_t count = 0;
  HRESULT hr = WQFILE_ListDirectoryNames(path, &names, &count);
  if (FAILED(hr)) {
    return hr;
  }
  if (count == 0) {
    WQFS_RemoveDirectory(path);
    return S_OK;
  }
  if (!recursive) {
    WQFILE_FreeNames(names, count);
    return E_DIR_NOT_EMPTY;
  }
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    wchar_t* child = nullptr;
    hr = WQPATH_Combine(path, names[i], &child);
    if (FAILED(hr)) {
      break;
    }
    uint32_t attributes = 0;
    if (IsNativeLink(child)) {
      WQFS_DeleteFile(child);
    } else if (FAILED(hr = WQFS_GetFileInfo(child, &attributes, nullptr, nullptr, nullptr, nullptr))) {
      // ends the removal
    } else if ((attributes & WQFS_ATTR_DIRECTORY) != 0) {
      WQFS_RemoveDirectoryTree(child, 1);
    } else {
      if ((attributes & WQFS_ATTR_READONLY) != 0) {
        hr = WQFS_SetFileAttributes(child, attributes & ~static_cast<uint32_t>(WQFS_ATTR_READONLY));
      }
      if (SUCCEEDED(hr)) {
        WQFS_DeleteFile(child);
      }
    }
    free(child);
  }
  WQFILE_FreeNames(names, count);
  if (FAILED(hr)) {
    return hr;
  }
  WQFS_RemoveDirectory(path);
  return S_OK;
}

HRESULT WQFS_CreateUniqueFile(const wchar_t* folder, const wchar_t* fileName, wchar_t** path) {
  if (folder == nullptr || fileName == nullptr || path == nullptr) {
    return E_INVALIDARG;
  }
  try {
    std::wstring name = fileName;
    size_t dot = name.rfind(L'.');
    std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);
    std::wstring ext = dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
    wchar_t* joined = nullptr;
    HRESULT hr = WQPATH_Combine(folder, stem.c_str(), &joined);
    if (FAILED(hr)) {
      return hr;
    }
    std::wstring base = joined;
    free(joined);
    // Only a taken name moves on to the next number; any other failure
    // (a missing folder) would repeat for every number.
    for (int n = 2; n < 100000; ++n) {
      std::wstring candidate = base + L"(" + std::to_wstring(n) + L")";
      if (dot != std::wstring::npos) {
        candidate += L"." + ext;
      }
      WQFsHandle* handle = nullptr;
      hr = WQFS_CreateFile(candidate.c_str(), WQFS_GENERIC_WRITE, 0, WQFS_CREATE_NEW, WQFS_ATTR_NORMAL, &handle);
      if (SUCCEEDED(hr)) {
        WQFS_CloseHandle(handle);
        return WQSTR_Duplicate(candidate.c_str(), path);
      }
      if (hr != E_FILE_EXISTS) {
        return hr;
      }
    }
    return E_FILE_EXISTS;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
