// Folder listings, sizes, case-insensitive lookup and backup copies.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "files/pathconv.h"
#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqproc.h"
#include "foundation/wqstring.h"
#include "foundation/wqwild.h"
#include "system/errno_result.h"

namespace {

// Growing name list; frees what it holds unless detached.
class NameList {
 public:
  ~NameList() { WQFILE_FreeNames(names_, count_); }
  bool Add(wchar_t* name) {
    if (count_ == capacity_) {
      auto* grown = static_cast<wchar_t**>(realloc(names_, (capacity_ + 10) * sizeof(wchar_t*)));
      if (grown == nullptr) {
        return false;
      }
      names_ = grown;
      capacity_ += 10;
    }
    names_[count_++] = name;
    return true;
  }
  void Detach(wchar_t*** names, uint32_t* count) {
    if (count_ != 0 && count_ < capacity_) {
      auto* shrunk = static_cast<wchar_t**>(realloc(names_, count_ * sizeof(wchar_t*)));
      if (shrunk != nullptr) {
        names_ = shrunk;
      }
    }
    if (count_ == 0) {
      free(names_);
      names_ = nullptr;
    }
    *names = names_;
    *count = count_;
    names_ = nullptr;
    count_ = capacity_ = 0;
  }

 private:
  wchar_t** names_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

bool IsDotEntry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Equal under simple case folding, the comparison of names in this layer.
bool SameNameFolded(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    if (WQUNI_FoldCodePoint(static_cast<uint32_t>(*a)) != WQUNI_FoldCodePoint(static_cast<uint32_t>(*b))) {
      return false;
    }
    if (*a == L'\0') {
      return true;
    }
  }
}

}  // namespace

void WQFILE_FreeNames(wchar_t** names, uint32_t count) {
  if (names == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    free(names[i]);
  }
  free(names);
}

HRESULT WQFILE_ListDirectory(const wchar_t* folder, const wchar_t* pattern, int fullPath, wchar_t*** names,
                             uint32_t* count) {
  if (folder == nullptr || names == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  WQWildPattern* compiled = nullptr;
  if (pattern != nullptr &&
      WQWILD_Compile(nullptr, nullptr, pattern, static_cast<uint32_t>(wcslen(pattern)), &compiled) != WQWILD_OK) {
    return E_INVALIDARG;
  }
  DIR* dir = nullptr;
  HRESULT hr = WQFILE_OpenDir(folder, &dir);
  if (FAILED(hr)) {
    WQWILD_Free(nullptr, compiled);
    return hr == E_FILE_NOT_FOUND ? S_OK : hr;
  }
  NameList list;
  for (;;) {
    errno = 0;
    struct dirent64* entry = readdir64(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        hr = WQSYS_LastErrnoResult();
      }
      break;
    }
    if (IsDotEntry(entry->d_name)) {
      continue;
    }
    wchar_t* name = nullptr;
    hr = WQSTR_LocaleToWide(entry->d_name, &name);
    if (FAILED(hr)) {
      break;
    }
    if (compiled != nullptr && WQWILD_Match(compiled, name, static_cast<uint32_t>(wcslen(name))) != WQWILD_OK) {
      free(name);
      continue;
    }
    if (fullPath) {
      wchar_t* joined = nullptr;
      hr = WQPATH_Combine(folder, name, &joined);
      free(name);
      if (FAILED(hr)) {
        break;
      }
      name = joined;
    }
    if (!list.Add(name)) {
      free(name);
      hr = E_OUTOFMEMORY;
      break;
    }
  }
  closedir(dir);
  WQWILD_Free(nullptr, compiled);
  if (FAILED(hr)) {
    return hr;
  }
  list.Detach(names, count);
  return S_OK;
}

HRESULT WQFILE_ListDirectoryNames(const wchar_t* folder, wchar_t*** names, uint32_t* count) {
  return WQFILE_ListDirectory(folder, nullptr, 0, names, count);
}

HRESULT WQFILE_CountEntries(const wchar_t* folder, uint32_t* count) {
  if (count == nullptr) {
    return E_INVALIDARG;
  }
  DIR* dir = nullptr;
  HRESULT hr = WQFILE_OpenDir(folder, &dir);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t n = 0;
  struct dirent64* entry;
  while ((entry = readdir64(dir)) != nullptr) {
    if (!IsDotEntry(entry->d_name)) {
      ++n;
    }
  }
  closedir(dir);
  *count = n;
  return S_OK;
}

namespace {

struct FolderId {
  dev_t dev;
  ino_t ino;
};

// Links are followed; a folder already on the way down (a link loop) adds
// nothing again.
HRESULT FolderSize(const std::string& path, std::vector<FolderId>* visiting, uint64_t* total) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return WQSYS_LastErrnoResult();
  }
  for (const FolderId& id : *visiting) {
    if (id.dev == st.st_dev && id.ino == st.st_ino) {
      return S_OK;
    }
  }
  visiting->push_back({st.st_dev, st.st_ino});
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    visiting->pop_back();
    return WQSYS_LastErrnoResult();
  }
  HRESULT hr = S_OK;
  struct dirent64* entry;
  while (SUCCEEDED(hr) && (entry = readdir64(dir)) != nullptr) {
    if (IsDotEntry(entry->d_name)) {
      continue;
    }
    std::string child = path + "/" + entry->d_name;
    struct stat cst;
    if (stat(child.c_str(), &cst) != 0) {
      hr = WQSYS_LastErrnoResult();
    } else if (S_ISDIR(cst.st_mode)) {
      hr = FolderSize(child, visiting, total);
    } else {
      *total += static_cast<uint64_t>(cst.st_size);
    }
  }
  closedir(dir);
  visiting->pop_back();
  return hr;
}

}  // namespace

HRESULT WQFILE_GetDirectorySize(const wchar_t* folder, uint64_t* size) {
  if (size == nullptr) {
    return E_INVALIDARG;
  }
  LocalePath narrow(folder);
  if (!narrow.ok()) {
    return narrow.result();
  }
  try {
    std::vector<FolderId> visiting;
    uint64_t total = 0;
    HRESULT hr = FolderSize(narrow.c_str(), &visiting, &total);
    if (SUCCEEDED(hr)) {
      *size = total;
    }
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT WQFILE_GetTotalSize(const wchar_t* const* paths, uint32_t count, uint64_t* size) {
  if (size == nullptr || (paths == nullptr && count != 0)) {
    return E_INVALIDARG;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    WQFileInfo info;
    HRESULT hr = WQFILE_GetInfo(paths[i], &info);
    if (FAILED(hr)) {
      return hr;
    }
    if (S_ISDIR(info.mode)) {
      uint64_t folderSize = 0;
      hr = WQFILE_GetDirectorySize(paths[i], &folderSize);
      if (FAILED(hr)) {
        return hr;
      }
      total += folderSize;
    } else {
      total += info.size;
    }
  }
  *size = total;
  return S_OK;
}

HRESULT WQFILE_SplitExisting(const wchar_t* const* paths, uint32_t count, uint32_t* existingCount,
                             wchar_t*** existing, wchar_t*** missing) {
  if (existingCount == nullptr || existing == nullptr || missing == nullptr || (paths == nullptr && count != 0)) {
    return E_INVALIDARG;
  }
  NameList present, absent;
  for (uint32_t i = 0; i < count; ++i) {
    wchar_t* name = nullptr;
    HRESULT hr = WQPATH_GetLastComponent(paths[i], &name);
    if (FAILED(hr)) {
      return hr;
    }
    if (!(WQFILE_Exists(paths[i]) ? present : absent).Add(name)) {
      free(name);
      return E_OUTOFMEMORY;
    }
  }
  uint32_t presentCount = 0, absentCount = 0;
  present.Detach(existing, &presentCount);
  absent.Detach(missing, &absentCount);
  *existingCount = presentCount;
  return S_OK;
}

// --- case-insensitive lookup ----------------------------------------------

HRESULT WQFILE_FindNoCase(const wchar_t* path, wchar_t** found) {
  if (path == nullptr || found == nullptr || *path == L'\0') {
    return E_INVALIDARG;
  }
  if (WQFILE_Exists(path)) {
    return WQSTR_Duplicate(path, found);
  }
  bool hasFolder = wcschr(path, L'/') != nullptr;
  wchar_t* folder = nullptr;
  HRESULT hr = hasFolder ? WQPATH_GetParent(path, &folder) : WQPATH_GetCurrentDirectory(&folder);
  if (FAILED(hr)) {
    return hr;
  }
  const wchar_t* wanted = WQPATH_FindFileName(path);
  wchar_t** names = nullptr;
  uint32_t count = 0;
  hr = WQFILE_ListDirectoryNames(folder, &names, &count);
  if (SUCCEEDED(hr)) {
    hr = E_FILE_NOT_FOUND;
    for (uint32_t i = 0; i < count; ++i) {
      if (SameNameFolded(names[i], wanted)) {
        wchar_t* joined = nullptr;
        hr = WQPATH_Combine(folder, names[i], &joined);
        if (SUCCEEDED(hr) && !WQFILE_Exists(joined)) {
          free(joined);  // a folder of that name is not the file
          hr = E_FILE_NOT_FOUND;
          continue;
        }
        if (SUCCEEDED(hr)) {
          *found = joined;
        }
        break;
      }
    }
  }
  WQFILE_FreeNames(names, count);
  free(folder);
  return hr;
}

HRESULT WQFILE_CopyNoCase(const wchar_t* path, const wchar_t* target, int failIfExists) {
  wchar_t* found = nullptr;
  HRESULT hr = WQFILE_FindNoCase(path, &found);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQFILE_Copy(found, target, failIfExists);
  free(found);
  return hr;
}

HRESULT WQFILE_ReadBlobNoCase(const wchar_t* path, WQBstr* content) {
  wchar_t* found = nullptr;
  HRESULT hr = WQFILE_FindNoCase(path, &found);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQFILE_ReadBlob(found, content);
  free(found);
  return hr;
}

// --- backup copies ----------------------------------------------------------

HRESULT WQFILE_BackupCopy(const wchar_t* source, const wchar_t* targetFolder, const wchar_t* newBaseName,
                          const wchar_t* extension, wchar_t** newPath) {
  if (source == nullptr || targetFolder == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = WQFILE_CreateDirectoryTreeInherit(targetFolder);
  if (FAILED(hr) && hr != E_EXISTS) {
    return hr;
  }
  try {
    const wchar_t* slash = wcsrchr(source, L'/');
    // The base and the extension come from the source's name only, never
    // from a dot in one of its folders.
    std::wstring name = slash != nullptr ? std::wstring(slash + 1) : std::wstring();
    size_t dot = name.rfind(L'.');
    std::wstring base;
    if (newBaseName != nullptr) {
      base = newBaseName;
    } else {
      if (slash == nullptr || name.empty()) {
        return E_INVALIDARG;
      }
      base = dot == std::wstring::npos ? name : name.substr(0, dot);
    }
    std::wstring ext = extension != nullptr ? std::wstring(extension)
                       : dot == std::wstring::npos ? std::wstring()
                                                   : name.substr(dot);
    wchar_t* joined = nullptr;
    hr = WQPATH_Combine(targetFolder, base.c_str(), &joined);
    if (FAILED(hr)) {
      return hr;
    }
    std::wstring stem = joined;
    free(joined);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    wchar_t date[16], clock[16];
    wcsftime(date, 16, L"%Y%m%d", &local);
    wcsftime(clock, 16, L"%H%M%S", &local);
    std::wstring path = stem + L"_" + date + L"_" + clock + ext;
    hr = WQFILE_Copy(source, path.c_str(), 1);
    if (FAILED(hr)) {
      return hr;
    }
    WQFILE_SetMode(path.c_str(), 0444);
    if (newPath != nullptr) {
      return WQSTR_Duplicate(path.c_str(), newPath);
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
