// Access-file folders and the local cache folders: lists from the policies,
// loading from a folder or the caches, and refreshing the caches.
#include "access/wqaccfolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "access/wqaccfile.h"
#include "access/wqaccweb.h"
#include "folders/cache_copy.h"
#include "access/wqcertgrace.h"
#include "foundation/wqcom.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqresult.h"
#include "foundation/wqsidefiles.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "foundation/wqtrace.h"
#include "policy/policies.h"

namespace {

// Cache folders may sit in shared places: nobody but the owner writes.
constexpr mode_t kCacheFolderMode = 0755;

HRESULT ReadList(uint32_t policy, WQAccessFileFolders* list) {
  if (list == nullptr) {
    return E_INVALIDARG;
  }
  *list = {};
  HRESULT hr = WQPOL_GetPathList(policy, &list->folders, &list->count);
  if (FAILED(hr)) {
    return hr;
  }
  // Entries left empty by the trimming are dropped.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < list->count; ++i) {
    wchar_t* entry = list->folders[i];
    const wchar_t* b = entry;
    while (*b == L' ' || *b == L'\t') {
      ++b;
    }
    size_t n = wcslen(b);
    while (n > 0 && (b[n - 1] == L' ' || b[n - 1] == L'\t')) {
      --n;
    }
    if (n == 0) {
      free(entry);
      continue;
    }
    wmemmove(entry, b, n);
    entry[n] = L'\0';
    list->folders[kept++] = entry;
  }
  list->count = kept;
  if (kept == 0) {
    free(list->folders);
    list->folders = nullptr;
  }
  return S_OK;
}

std::wstring LastComponent(const wchar_t* name, const wchar_t* separators) {
  const wchar_t* last = name;
  for (const wchar_t* p = name; *p != L'\0'; ++p) {
    if (wcschr(separators, *p) != nullptr) {
      last = p + 1;
    }
  }
  return last;
}

HRESULT JoinPath(const wchar_t* folder, const wchar_t* name, bool expand, std::wstring* out) {
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'/') {
    path += L'/';
  }
  path += name;
  if (expand) {
    wchar_t* expanded = nullptr;
    const HRESULT hr = WQENV_ExpandVariables(path.c_str(), &expanded);
    if (FAILED(hr)) {
      return hr;
    }
    path = expanded;
    free(expanded);
  }
  *out = path;
  return S_OK;
}

// A regular file reached without a symbolic link in its last component.
bool IsRegularFile(const std::wstring& path) {
  int fd = -1;
  if (FAILED(WQFILE_Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, &fd))) {
    return false;
  }
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

bool TrustedOwner(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void TraceSkipped(const wchar_t* what, const std::wstring& path, const wchar_t* why) {
  WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_WARNING, L"%ls %ls skipped: %ls", what, path.c_str(), why);
}

// Why a cache folder is not used (nothing to say for one that is missing).
enum class WalkEnd { kOk, kMissing, kUntrusted };

// Opens a cache folder by walking its path one folder at a time from the
// root (or the working folder), never through a link. A folder that others
// may write must be sticky (as /tmp and /var/tmp are), and every folder
// below such a one belongs to root or to this user: a folder another user
// made or replaced on the way is never entered. The cache folder itself
// nobody but its owner (root or this user) may write. With create, missing
// folders are made on the way (mode 0755): by root, or inside a folder of
// this user.
WalkEnd WalkToCacheFolder(const std::wstring& path, bool create, int* out) {
  *out = -1;
  char* narrow = nullptr;
  if (path.empty() || FAILED(WQSTR_WideToLocale(path.c_str(), &narrow))) {
    return WalkEnd::kMissing;
  }
  std::string rest = narrow;
  free(narrow);
  int fd = open(rest[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return WalkEnd::kMissing;
  }
  const uid_t me = geteuid();
  struct stat st;
  bool shared = false;  // a folder on the way that others may write
  WalkEnd end = WalkEnd::kOk;
  size_t at = 0;
  while (true) {
    if (fstat(fd, &st) != 0) {
      end = WalkEnd::kMissing;
      break;
    }
    if (shared && st.st_uid != 0 && st.st_uid != me) {
      end = WalkEnd::kUntrusted;
      break;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      if ((st.st_mode & S_ISVTX) == 0) {
        end = WalkEnd::kUntrusted;
        break;
      }
      shared = true;
    }
    while (at < rest.size() && rest[at] == '/') {
      ++at;
    }
    if (at >= rest.size()) {
      break;
    }
    const size_t slash = rest.find('/', at);
    const std::string name = rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? rest.size() : slash;
    if (name == ".") {
      continue;
    }
    if (name == "..") {
      end = WalkEnd::kUntrusted;
      break;
    }
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create && (me == 0 || st.st_uid == me)) {
      if (mkdirat(fd, name.c_str(), kCacheFolderMode) == 0 || errno == EEXIST) {
        next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
    }
    if (next < 0) {
      // A link or something else in the place of a folder is no way in.
      end = errno == ENOENT ? WalkEnd::kMissing : WalkEnd::kUntrusted;
      break;
    }
    close(fd);
    fd = next;
  }
  if (end == WalkEnd::kOk && !TrustedOwner(st)) {
    end = WalkEnd::kUntrusted;
  }
  if (end != WalkEnd::kOk) {
    close(fd);
    return end;
  }
  *out = fd;
  return WalkEnd::kOk;
}

// A cache folder opened for use when it passes the check; entries are then
// reached through the open descriptor, so a folder renamed or replaced by a
// link after the check is never read or written.
class CacheFolder {
 public:
  explicit CacheFolder(const wchar_t* path, bool create = false) : path_(path != nullptr ? path : L"") {
    if (WalkToCacheFolder(path_, create, &fd_) == WalkEnd::kUntrusted) {
      TraceSkipped(L"Cache folder", path_,
                   L"it, or a folder on its path, is a link, belongs to another user or others can write it");
    }
  }
  ~CacheFolder() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  CacheFolder(const CacheFolder&) = delete;
  CacheFolder& operator=(const CacheFolder&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::wstring& path() const { return path_; }
  std::wstring Entry(const std::wstring& name) const {
    return L"/proc/self/fd/" + std::to_wstring(fd_) + L"/" + name;
  }
  std::wstring Shown(const std::wstring& name) const {
    return !path_.empty() && path_.back() == L'/' ? path_ + name : path_ + L"/" + name;
  }

  // A regular file of the folder, its owner checked as the folder's; -1
  // and the reason otherwise.
  int OpenFile(const std::wstring& name, HRESULT* why) const {
    char* narrow = nullptr;
    *why = WQSTR_WideToLocale(name.c_str(), &narrow);
    if (FAILED(*why)) {
      return -1;
    }
    const int fd = openat(fd_, narrow, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    free(narrow);
    if (fd < 0) {
      *why = E_FILE_NOT_FOUND;
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !TrustedOwner(st)) {
      TraceSkipped(L"Cached file", Shown(name), L"not a file of root or of this user that only its owner can write");
      close(fd);
      *why = E_FILE_NOT_FOUND;
      return -1;
    }
    *why = S_OK;
    return fd;
  }

  // Puts the bytes in place of the entry: written to a new file of this
  // folder (created exclusively, mode 0600), given its mode and times on
  // that descriptor, flushed, then renamed over the entry (a link there is
  // replaced, never followed).
  HRESULT Replace(const std::wstring& name, const uint8_t* bytes, uint32_t size, mode_t mode,
                  const struct timespec times[2]) const {
    char* narrow = nullptr;
    HRESULT hr = WQSTR_WideToLocale(name.c_str(), &narrow);
    if (FAILED(hr)) {
      return hr;
    }
    const std::string target = narrow;
    free(narrow);
    std::string temp;
    int fd = -1;
    static std::atomic<uint32_t> serial{0};
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
      temp = "." + target.substr(0, 200) + "." + std::to_string(getpid()) + "." + std::to_string(serial++);
      fd = openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) {
        return WQHR_FromErrno(errno);
      }
    }
    if (fd < 0) {
      return E_EXISTS;
    }
    const int slot = WQFILE_RegisterSideFile(fd_, temp.c_str());
    uint32_t done = 0;
    hr = S_OK;
    while (SUCCEEDED(hr) && done < size) {
      const ssize_t n = write(fd, bytes + done, size - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      hr = n > 0 ? S_OK : (n < 0 ? WQHR_FromErrno(errno) : E_FAIL);
      done += n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    if (SUCCEEDED(hr) && (fchmod(fd, mode) != 0 || futimens(fd, times) != 0 || fsync(fd) != 0)) {
      hr = WQHR_FromErrno(errno);
    }
    if (close(fd) != 0 && SUCCEEDED(hr)) {
      hr = WQHR_FromErrno(errno);
    }
    if (SUCCEEDED(hr)) {
      WQFILE_BeforeRename(temp.c_str(), target.c_str());
      if (renameat(fd_, temp.c_str(), fd_, target.c_str()) != 0) {
        hr = WQHR_FromErrno(errno);
      }
    }
    if (FAILED(hr)) {
      unlinkat(fd_, temp.c_str(), 0);
    }
    WQFILE_ReleaseSideFile(slot);
    if (FAILED(hr)) {
      return hr;
    }
    fsync(fd_);
    return S_OK;
  }

 private:
  std::wstring path_;
  int fd_ = -1;
};

// The whole of a checked cached file, refused above the size of any real
// access file.
HRESULT ReadCachedFile(int fd, uint8_t** bytes, uint32_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return E_READ_FAULT;
  }
  if (static_cast<uint64_t>(st.st_size) > WQACCFILE_MAX_READ_SIZE) {
    return E_FILE_TOO_LARGE;
  }
  const auto total = static_cast<uint32_t>(st.st_size);
  auto* buffer = static_cast<uint8_t*>(malloc(total == 0 ? 1 : total));
  if (buffer == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t got = 0;
  while (got < total) {
    const ssize_t n = read(fd, buffer + got, total - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      free(buffer);
      return E_READ_FAULT;
    }
    got += static_cast<uint32_t>(n);
  }
  *bytes = buffer;
  *size = total;
  return S_OK;
}

HRESULT LoadFromCacheFolder(const wchar_t* folder, const wchar_t* name, uint32_t flags, const uint8_t* expectedId,
                            iAccessFile** file, WQBstr* path) {
  if (WQACC_IsPlainAccessFileName(name) == 0) {
    return E_INVALID_NAME;
  }
  CacheFolder dir(folder);
  if (!dir.ok()) {
    return E_FILE_NOT_FOUND;
  }
  std::wstring actual = name;
  if (WQACC_ShouldProbeFolder(flags, folder) != 0) {
    // The file name may differ in case from what the access names.
    wchar_t* found = nullptr;
    if (SUCCEEDED(WQFILE_FindNoCase(dir.Entry(name).c_str(), &found)) && found != nullptr) {
      actual = LastComponent(found, L"/");
    }
    free(found);
  }
  HRESULT hr = S_OK;
  const int fd = dir.OpenFile(actual, &hr);
  if (fd < 0) {
    return hr;
  }
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  hr = ReadCachedFile(fd, &bytes, &size);
  close(fd);
  if (FAILED(hr)) {
    return hr;
  }
  const std::wstring shown = dir.Shown(actual);
  WQComPtr<iAccessFile> loaded;
  hr = WQACC_CreateAccessFile(loaded.Put());
  if (SUCCEEDED(hr)) {
    hr = loaded->LoadFromMemory(bytes, size, shown.c_str(), eWQAFOrigin_CacheFolder);
  }
  free(bytes);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t id[16];
  if (expectedId != nullptr && (FAILED(loaded->GetId(id)) || memcmp(id, expectedId, 16) != 0)) {
    return E_FILE_NOT_FOUND;
  }
  if (path != nullptr) {
    *path = WQBSTR_Alloc(shown.c_str());
    if (*path == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  *file = loaded.Detach();
  return S_OK;
}

HRESULT Hand(const std::wstring& text, wchar_t** out) {
  wchar_t* copy = wcsdup(text.c_str());
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

HRESULT FirstExisting(const WQAccessFileFolders& list, const wchar_t* name, bool expand, wchar_t** path) {
  for (uint32_t i = 0; i < list.count; ++i) {
    std::wstring candidate;
    const HRESULT hr = JoinPath(list.folders[i], name, expand, &candidate);
    if (FAILED(hr)) {
      return hr;
    }
    if (IsRegularFile(candidate)) {
      return Hand(candidate, path);
    }
  }
  return E_FILE_NOT_FOUND;
}

// The first cache folder that passes the check and holds a checked file of
// that name.
HRESULT FirstCached(const WQAccessFileFolders& list, const wchar_t* name, wchar_t** path) {
  for (uint32_t i = 0; i < list.count; ++i) {
    CacheFolder dir(list.folders[i]);
    HRESULT why = S_OK;
    const int fd = dir.ok() ? dir.OpenFile(name, &why) : -1;
    if (fd >= 0) {
      close(fd);
      return Hand(dir.Shown(name), path);
    }
  }
  return E_FILE_NOT_FOUND;
}

}  // namespace

HRESULT WQACC_GetAccessFileFolders(WQAccessFileFolders* list, void* userToken) {
  const HRESULT hr = ReadList(kWQPolicyAccessFilesLocation, list);
  if (FAILED(hr)) {
    return hr;
  }
  list->main = list->count > 0 ? list->folders[0] : nullptr;
  for (uint32_t i = 0; i < list->count; ++i) {
    // An address (a web store, or one no store answers for) is no local
    // folder to make.
    if (wcsstr(list->folders[i], L"://") == nullptr) {
      WQFILE_CreateDirectoryTreeInherit(list->folders[i]);
    }
  }
  return S_OK;
}

HRESULT WQACC_GetAccessFileCacheFolders(WQAccessFileFolders* list, void* userToken) {
  return ReadList(kWQPolicyAccessFilesCacheLocation, list);
}

void WQACC_FreeAccessFileFolders(WQAccessFileFolders* list) {
  if (list == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < list->count; ++i) {
    free(list->folders[i]);
  }
  free(list->folders);
  *list = {};
}

int32_t WQACC_IsSameFolder(const wchar_t* a, const wchar_t* b) {
  if (a == nullptr || b == nullptr) {
    return 0;
  }
  size_t na = wcslen(a), nb = wcslen(b);
  na -= (na > 0 && a[na - 1] == L'/') ? 1 : 0;
  nb -= (nb > 0 && b[nb - 1] == L'/') ? 1 : 0;
  if (na != nb) {
    return 0;
  }
  for (size_t i = 0; i < na; ++i) {
    if (towlower(a[i]) != towlower(b[i])) {
      return 0;
    }
  }
  return 1;
}

int32_t WQACC_IsPlainAccessFileName(const wchar_t* name) {
  return name != nullptr && *name != L'\0' && wcschr(name, L'/') == nullptr && wcschr(name, L'\\') == nullptr &&
                 wcscmp(name, L".") != 0 && wcscmp(name, L"..") != 0
             ? 1
             : 0;
}

int32_t WQACC_ShouldProbeFolder(uint32_t flags, const wchar_t* folder) {
  if ((flags & eWQResolve_NoProbe) != 0) {
    return 0;
  }
  // No folder is known to be on a network drive here.
  return (flags & eWQResolve_ProbeNetworkOnly) != 0 ? 0 : 1;
}

HRESULT WQACC_LoadAccessFileFromFolder(const wchar_t* folder, const wchar_t* name, uint32_t flags, uint32_t origin,
                                       const uint8_t* expectedId, iAccessFile** file, WQBstr* path) {
  if (name == nullptr || *name == L'\0' || file == nullptr) {
    return E_INVALIDARG;
  }
  *file = nullptr;
  if (folder != nullptr && WQACC_IsPlainAccessFileName(name) == 0) {
    return E_INVALID_NAME;
  }
  if (WQACC_IsWebStoreLocation(folder) != 0) {
    return E_FILE_NOT_FOUND;  // no path on this machine; the store loads it
  }
  std::wstring full;
  HRESULT hr = JoinPath(folder != nullptr ? folder : L"", name, (flags & eWQResolve_NoExpand) == 0, &full);
  if (FAILED(hr)) {
    return hr;
  }
  if (WQACC_ShouldProbeFolder(flags, folder) != 0) {
    // The file name may differ in case from what the access names.
    wchar_t* found = nullptr;
    if (SUCCEEDED(WQFILE_FindNoCase(full.c_str(), &found)) && found != nullptr) {
      full = found;
    }
    free(found);
  }
  WQComPtr<iAccessFile> loaded;
  hr = WQACC_CreateAccessFile(loaded.Put());
  if (SUCCEEDED(hr)) {
    hr = loaded->LoadFromPath(full.c_str(), origin);
  }
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t id[16];
  if (expectedId != nullptr && (FAILED(loaded->GetId(id)) || memcmp(id, expectedId, 16) != 0)) {
    return E_FILE_NOT_FOUND;
  }
  if (path != nullptr) {
    *path = WQBSTR_Alloc(full.c_str());
    if (*path == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  *file = loaded.Detach();
  return S_OK;
}

HRESULT WQACC_LoadAccessFileFromCacheFolders(const WQAccessFileFolders* caches, const wchar_t* name, uint32_t flags,
                                             const uint8_t* expectedId, iAccessFile** file, WQBstr* path) {
  if ((flags & eWQResolve_NoCache) != 0 || caches == nullptr) {
    return E_FILE_NOT_FOUND;
  }
  for (uint32_t i = 0; i < caches->count; ++i) {
    if (SUCCEEDED(LoadFromCacheFolder(caches->folders[i], name, flags, expectedId, file, path))) {
      return S_OK;
    }
  }
  return E_FILE_NOT_FOUND;
}

HRESULT WQACC_LoadAccessFileFromCache(const wchar_t* name, const uint8_t* expectedId, void* userToken,
                                      iAccessFile** file, WQBstr* path) {
  if (name == nullptr || file == nullptr) {
    return E_INVALIDARG;
  }
  WQAccessFileFolders caches;
  HRESULT hr = WQACC_GetAccessFileCacheFolders(&caches, userToken);
  if (FAILED(hr)) {
    return hr;
  }
  const std::wstring plain = LastComponent(name, L"/\\:");
  hr = WQACC_LoadAccessFileFromCacheFolders(&caches, plain.c_str(), 0, expectedId, file, path);
  WQACC_FreeAccessFileFolders(&caches);
  return hr;
}

HRESULT WQACC_FindAccessFilePath(const wchar_t* name, void* userToken, uint32_t expand, wchar_t** path) {
  if (name == nullptr || path == nullptr) {
    return E_INVALIDARG;
  }
  *path = nullptr;
  std::wstring plain = name;
  if (wcschr(name, L'/') != nullptr) {
    std::wstring direct;
    HRESULT hr = JoinPath(L"", name, expand != 0, &direct);
    if (FAILED(hr)) {
      return hr;
    }
    if (IsRegularFile(direct)) {
      return Hand(direct, path);
    }
    plain = LastComponent(name, L"/");
  }
  if (WQACC_IsPlainAccessFileName(plain.c_str()) == 0) {
    return E_FILE_NOT_FOUND;
  }
  WQAccessFileFolders personal = {};
  wchar_t* personalFolder = WQPOL_GetString(kWQPolicyPersonalAccessFileLocation, 1);
  wchar_t* personalList[1] = {personalFolder};
  if (personalFolder != nullptr && *personalFolder != L'\0') {
    personal.folders = personalList;
    personal.count = 1;
  }
  WQAccessFileFolders folders = {}, caches = {};
  HRESULT hr = FirstExisting(personal, plain.c_str(), expand != 0, path);
  if (hr == E_FILE_NOT_FOUND && SUCCEEDED(hr = ReadList(kWQPolicyAccessFilesLocation, &folders))) {
    hr = FirstExisting(folders, plain.c_str(), expand != 0, path);
  }
  if (hr == E_FILE_NOT_FOUND && SUCCEEDED(hr = ReadList(kWQPolicyAccessFilesCacheLocation, &caches))) {
    hr = FirstCached(caches, plain.c_str(), path);
  }
  free(personalFolder);
  WQACC_FreeAccessFileFolders(&folders);
  WQACC_FreeAccessFileFolders(&caches);
  return hr;
}

HRESULT WQACC_FindCachedAccessFilePath(const wchar_t* name, void* userToken, uint32_t expand, wchar_t** path) {
  if (name == nullptr || path == nullptr) {
    return E_INVALIDARG;
  }
  *path = nullptr;
  const std::wstring plain = LastComponent(name, L"/\\:");
  if (WQACC_IsPlainAccessFileName(plain.c_str()) == 0) {
    return E_FILE_NOT_FOUND;
  }
  WQAccessFileFolders caches;
  HRESULT hr = WQACC_GetAccessFileCacheFolders(&caches, userToken);
  if (SUCCEEDED(hr)) {
    hr = FirstCached(caches, plain.c_str(), path);
  }
  WQACC_FreeAccessFileFolders(&caches);
  return hr;
}

namespace {

std::atomic<WQACCCacheCopyHook> g_copyHook{nullptr};

// The bytes of a file about to enter the caches. It is a regular file of
// root or of this user (another user's file never enters them), opened
// once without following a link and read through that descriptor, no
// larger than any real access file, and it loads as a valid access file;
// when the file the caller loaded is given, it must be the same bytes.
class CacheSource {
 public:
  ~CacheSource() { free(bytes_); }

  HRESULT Read(const std::wstring& path, iAccessFile* loaded) {
    int fd = -1;
    if (FAILED(WQFILE_Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, &fd))) {
      return E_FILE_NOT_FOUND;
    }
    if (fstat(fd, &st_) != 0 || !S_ISREG(st_.st_mode)) {
      close(fd);
      return E_FILE_NOT_FOUND;
    }
    if (st_.st_uid != 0 && st_.st_uid != geteuid()) {
      close(fd);
      TraceSkipped(L"Access file", path, L"another user's file is not copied into the caches");
      return E_DENIED;
    }
    const WQACCCacheCopyHook hook = g_copyHook.load();
    if (hook != nullptr) {
      hook(path.c_str());
    }
    HRESULT hr = ReadCachedFile(fd, &bytes_, &size_);
    close(fd);
    if (FAILED(hr)) {
      return hr;
    }
    // Loading deciphers in place: the check works on a copy.
    auto* scratch = static_cast<uint8_t*>(malloc(size_ == 0 ? 1 : size_));
    if (scratch == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(scratch, bytes_, size_);
    WQComPtr<iAccessFile> check;
    hr = WQACC_CreateAccessFile(check.Put());
    if (SUCCEEDED(hr)) {
      hr = check->LoadFromMemory(scratch, size_, nullptr, eWQAFOrigin_None);
    }
    free(scratch);
    if (FAILED(hr)) {
      WQACC_TraceLoadFailure(path.c_str());
    }
    if (SUCCEEDED(hr) && loaded != nullptr && !SameBytes(check.Get(), loaded)) {
      TraceSkipped(L"Access file", path, L"it changed after it was loaded");
      hr = E_FILE_NOT_FOUND;
    }
    return hr;
  }

  // Into one cache folder, made when missing; a folder that fails its
  // check gets no copy, and that is no failure.
  HRESULT CopyInto(const wchar_t* cacheFolder, const std::wstring& name) const {
    CacheFolder dir(cacheFolder, true);
    if (!dir.ok()) {
      return S_OK;
    }
    const struct timespec times[2] = {st_.st_atim, st_.st_mtim};
    // Never wider than the source, and never writable by others (a cached
    // file that is would not be read).
    return dir.Replace(name, bytes_, size_, st_.st_mode & 0644, times);
  }

 private:
  static bool SameBytes(iAccessFile* a, iAccessFile* b) {
    WQBstr da = nullptr, db = nullptr;
    const bool same = SUCCEEDED(a->GetMandatoryDigest(WQACCFILE_DIGEST_SHA256, &da)) &&
                      SUCCEEDED(b->GetMandatoryDigest(WQACCFILE_DIGEST_SHA256, &db)) &&
                      WQBSTR_ByteLen(da) == WQBSTR_ByteLen(db) && memcmp(da, db, WQBSTR_ByteLen(da)) == 0;
    WQBSTR_Free(da);
    WQBSTR_Free(db);
    return same;
  }

  uint8_t* bytes_ = nullptr;
  uint32_t size_ = 0;
  struct stat st_ = {};
};

// The source into every cache folder but skip (the source's own folder).
HRESULT CopySourceToCaches(const std::wstring& source, const std::wstring& name, const wchar_t* skip,
                           iAccessFile* loaded, bool noCacheIsFalse) {
  CacheSource bytes;
  HRESULT hr = bytes.Read(source, loaded);
  if (FAILED(hr)) {
    return hr;
  }
  WQAccessFileFolders caches;
  hr = WQACC_GetAccessFileCacheFolders(&caches, nullptr);
  if (SUCCEEDED(hr) && caches.count == 0 && noCacheIsFalse) {
    hr = S_FALSE;
  }
  for (uint32_t i = 0; hr == S_OK && i < caches.count; ++i) {
    if (skip == nullptr || wcscmp(caches.folders[i], skip) != 0) {
      hr = bytes.CopyInto(caches.folders[i], name);
    }
  }
  WQACC_FreeAccessFileFolders(&caches);
  return hr;
}

}  // namespace

void WQACC_SetCacheCopyHook(WQACCCacheCopyHook hook) { g_copyHook.store(hook); }

void WQACC_CreateCacheFolder(const wchar_t* folder) {
  CacheFolder made(folder, true);
}

HRESULT WQACC_CopyLoadedAccessFileToCacheFolders(const wchar_t* path, iAccessFile* loaded) {
  if (path == nullptr || wcschr(path, L'/') == nullptr || path[wcslen(path) - 1] == L'/') {
    return E_INVALIDARG;
  }
  const std::wstring source = path;
  const std::wstring name = LastComponent(path, L"/");
  WQAccessFileFolders caches;
  HRESULT hr = WQACC_GetAccessFileCacheFolders(&caches, nullptr);
  // Already the cached copy: that folder is left alone.
  std::wstring skip;
  for (uint32_t i = 0; SUCCEEDED(hr) && i < caches.count && skip.empty(); ++i) {
    std::wstring target;
    if (SUCCEEDED(JoinPath(caches.folders[i], name.c_str(), false, &target)) && target == source) {
      skip = caches.folders[i];
    }
  }
  WQACC_FreeAccessFileFolders(&caches);
  if (SUCCEEDED(hr)) {
    hr = CopySourceToCaches(source, name, skip.empty() ? nullptr : skip.c_str(), loaded, false);
  }
  return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT WQACC_CopyAccessFileToCacheFolders(const wchar_t* path) {
  return WQACC_CopyLoadedAccessFileToCacheFolders(path, nullptr);
}

namespace {

// The web store's file, downloaded once into a private folder, then copied
// into each cache folder like a file of a local folder.
HRESULT CopyWebStoreFileToCacheFolders(const wchar_t* location, const wchar_t* name) {
  WQACCWebStore store;
  HRESULT hr = store.Connect(location, 0);
  if (FAILED(hr)) {
    return hr;
  }
  if (!store.Holds(name)) {
    return E_FILE_NOT_FOUND;
  }
  WQAccessFileFolders caches;
  hr = WQACC_GetAccessFileCacheFolders(&caches, nullptr);
  const bool none = SUCCEEDED(hr) && caches.count == 0;
  WQACC_FreeAccessFileFolders(&caches);
  if (FAILED(hr) || none) {
    return FAILED(hr) ? hr : S_FALSE;
  }
  WQACCPrivateFolder temp;
  const std::wstring source = temp.Entry(name);
  hr = temp.ok() ? store.DownloadRaw(name, source.c_str()) : E_DENIED;
  return hr == S_OK ? CopySourceToCaches(source, name, nullptr, nullptr, true) : hr;
}

}  // namespace

HRESULT WQACC_CopyLoadedFolderFileToCacheFolders(const wchar_t* folder, const wchar_t* name, iAccessFile* loaded) {
  if (folder == nullptr || WQACC_IsPlainAccessFileName(name) == 0) {
    return E_INVALIDARG;
  }
  if (WQACC_IsWebStoreLocation(folder) != 0) {
    return CopyWebStoreFileToCacheFolders(folder, name);
  }
  std::wstring source;
  HRESULT hr = JoinPath(folder, name, false, &source);
  if (FAILED(hr)) {
    return hr;
  }
  wchar_t* found = nullptr;
  if (SUCCEEDED(WQFILE_FindNoCase(source.c_str(), &found)) && found != nullptr) {
    source = found;
  }
  free(found);
  return CopySourceToCaches(source, name, folder, loaded, true);
}

HRESULT WQACC_CopyFolderFileToCacheFolders(const wchar_t* folder, const wchar_t* name) {
  return WQACC_CopyLoadedFolderFileToCacheFolders(folder, name, nullptr);
}

HRESULT WQACC_SaveAccessFileToCacheFolders(iAccessFile* file, const wchar_t* name) {
  if (file == nullptr || WQACC_IsPlainAccessFileName(name) == 0) {
    return E_INVALIDARG;
  }
  WQAccessFileFolders caches;
  HRESULT hr = WQACC_GetAccessFileCacheFolders(&caches, nullptr);
  if (SUCCEEDED(hr) && caches.count == 0) {
    hr = S_FALSE;
  }
  for (uint32_t i = 0; hr == S_OK && i < caches.count; ++i) {
    CacheFolder dir(caches.folders[i], true);
    if (!dir.ok()) {
      continue;
    }
    const std::wstring target = dir.Entry(name);
    if (!IsRegularFile(target)) {
      WQFILE_Delete(target.c_str());  // a link is replaced, not followed
    } else {
      WQFILE_SetMode(target.c_str(), 0644);  // read-only from an earlier save
    }
    hr = file->SaveToFile(target.c_str());
    if (SUCCEEDED(hr)) {
      hr = WQFILE_SetMode(target.c_str(), 0444);
    }
  }
  WQACC_FreeAccessFileFolders(&caches);
  return hr;
}

HRESULT WQACC_CheckAccessFilePath(const wchar_t* path) {
  const size_t n = path != nullptr ? wcslen(path) : 0;
  if (n < 5 || wcscasecmp(path + n - 4, L".yaf") != 0) {
    return E_WQ_WQKI_ACCFILE_INVALID;
  }
  WQFileInfo info;
  HRESULT hr = WQFILE_GetInfo(path, &info);
  if (FAILED(hr)) {
    return hr;
  }
  if (info.size == 0) {
    return S_OK;
  }
  int fd = -1;
  hr = WQFILE_Open(path, O_RDONLY | O_CLOEXEC, 0, &fd);
  if (FAILED(hr)) {
    return hr;
  }
  char head[4] = {};
  const ssize_t got = read(fd, head, sizeof(head));
  close(fd);
  if (got <= 0) {
    return got < 0 ? E_FAIL : E_WQ_WQKI_ACCFILE_INVALID;
  }
  return got == 4 && memcmp(head, "YAF!", 4) == 0 ? S_OK : E_WQ_WQKI_ACCFILE_INVALID;
}

const WQPKICertFileServices* WQACC_GetCertFileServices() {
  static constexpr WQPKICertFileServices kServices = {WQACC_FindAccessFilePath, WQACC_FindCachedAccessFilePath,
                                                      WQACC_CheckCertForWrapping};
  return &kServices;
}
