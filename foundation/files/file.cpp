// Thin wrappers, existence tests, deletion, folder trees, whole files,
// copies and moves.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "files/pathconv.h"
#include "files/replace_writer.h"
#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqproc.h"
#include "foundation/wqsavepath.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "system/errno_result.h"

namespace {

// Switches to the owner of a folder for the life of the object. Made
// without a folder, it ends the switch a save made for a new file.
class OwnerSwitch {
 public:
  OwnerSwitch() = default;
  explicit OwnerSwitch(const char* folder) {
    Switch(folder);
  }
  ~OwnerSwitch() { WQFILE_EndOwnerForNewFile(); }
  OwnerSwitch(const OwnerSwitch&) = delete;
  OwnerSwitch& operator=(const OwnerSwitch&) = delete;

 private:
  static void Switch(const char* folder) {
    wchar_t* wide = nullptr;
    if (SUCCEEDED(WQSTR_LocaleToWide(folder, &wide))) {
      WQPROC_BecomeOwnerOf(wide);  // failing to switch only means creating as ourselves
      free(wide);
    }
  }
};

// The folder of a wide path, for the owner switch.
std::string FolderOfLocale(const char* path) { return WQFILE_FolderOf(path); }

HRESULT Utf8Path(const wchar_t* path, char** out) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  return WQUTF8_FromWide(path, out);
}

}  // namespace

// --- thin wrappers ------------------------------------------------------------

HRESULT WQFILE_FOpen(const wchar_t* path, const char* mode, FILE** stream) {
  if (mode == nullptr || stream == nullptr) {
    return E_INVALIDARG;
  }
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  FILE* opened = fopen64(narrow.c_str(), mode);
  if (opened == nullptr) {
    return WQSYS_LastErrnoResult();
  }
  *stream = opened;
  return S_OK;
}

HRESULT WQFILE_Open(const wchar_t* path, int flags, mode_t mode, int* fd) {
  if (fd == nullptr) {
    return E_INVALIDARG;
  }
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  int opened = open64(narrow.c_str(), flags, mode);
  if (opened < 0) {
    return WQSYS_LastErrnoResult();
  }
  *fd = opened;
  return S_OK;
}

HRESULT WQFILE_OpenDir(const wchar_t* path, DIR** dir) {
  if (dir == nullptr) {
    return E_INVALIDARG;
  }
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  DIR* opened = opendir(narrow.c_str());
  if (opened == nullptr) {
    return WQSYS_LastErrnoResult();
  }
  *dir = opened;
  return S_OK;
}

HRESULT WQFILE_Stat(const wchar_t* path, struct stat64* st) {
  if (st == nullptr) {
    return E_INVALIDARG;
  }
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  return stat64(narrow.c_str(), st) == 0 ? S_OK : WQSYS_LastErrnoResult();
}

HRESULT WQFILE_StatVfs(const wchar_t* path, struct statvfs64* st) {
  if (st == nullptr) {
    return E_INVALIDARG;
  }
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  return statvfs64(narrow.c_str(), st) == 0 ? S_OK : WQSYS_LastErrnoResult();
}

HRESULT WQFILE_GetBlockSize(const wchar_t* path, uint32_t* blockSize) {
  if (blockSize == nullptr) {
    return E_INVALIDARG;
  }
  struct stat64 st;
  HRESULT hr = WQFILE_Stat(path, &st);
  if (SUCCEEDED(hr)) {
    *blockSize = static_cast<uint32_t>(st.st_blksize);
  }
  return hr;
}

HRESULT WQFILE_GetInfo(const wchar_t* path, WQFileInfo* info) {
  if (path == nullptr || info == nullptr) {
    return E_INVALIDARG;
  }
  size_t length = wcslen(path);
  if (length >= WQFILE_INFO_PATH_CHARS) {
    return E_BAD_PATHNAME;
  }
  struct stat64 st;
  HRESULT hr = WQFILE_Stat(path, &st);
  if (FAILED(hr)) {
    return hr;
  }
  info->mode = st.st_mode;
  WQTIME_UnixToFileTime(static_cast<uint64_t>(st.st_ctime), &info->changeTime);
  WQTIME_UnixToFileTime(static_cast<uint64_t>(st.st_atime), &info->accessTime);
  WQTIME_UnixToFileTime(static_cast<uint64_t>(st.st_mtime), &info->writeTime);
  info->size = static_cast<uint64_t>(st.st_size);
  wmemcpy(info->path, path, length + 1);
  return S_OK;
}

HRESULT WQFILE_RemoveDirectory(const wchar_t* path) {
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  return rmdir(narrow.c_str()) == 0 ? S_OK : WQSYS_LastErrnoResult();
}

namespace {

// One rename attempt with both names in one encoding. Retries after the first
// must not reach a file that has another name in the locale's code set, nor
// replace a target.
enum class Attempt { kDone, kFailed, kSkipped };

Attempt TryRename(const char* from, const char* to, bool isRetry, const wchar_t* wideFrom, HRESULT* hr) {
  if (isRetry) {
    wchar_t* decoded = nullptr;
    if (SUCCEEDED(WQSTR_LocaleToWide(from, &decoded))) {
      bool other = wcscmp(decoded, wideFrom) != 0;
      free(decoded);
      if (other) {
        return Attempt::kSkipped;  // these bytes are another file's name here
      }
    }
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
      return Attempt::kDone;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      struct stat st;
      if (lstat(to, &st) == 0) {
        *hr = WQSYS_ErrnoResult(EEXIST);
        return Attempt::kFailed;
      }
      if (rename(from, to) == 0) {
        return Attempt::kDone;
      }
    }
  } else if (rename(from, to) == 0) {
    return Attempt::kDone;
  }
  *hr = WQSYS_LastErrnoResult();
  return Attempt::kFailed;
}

}  // namespace

HRESULT WQFILE_Rename(const wchar_t* oldPath, const wchar_t* newPath) {
  if (oldPath == nullptr || newPath == nullptr) {
    return E_INVALIDARG;
  }
  typedef HRESULT (*Converter)(const wchar_t*, char**, uint32_t*);
  const Converter converters[] = {WQSTR_WideToLocale, WQUTF8_FromWide, WQSTR_WideToLatin1};
  HRESULT hr = E_FAIL;
  std::string tried[3];
  int attempts = 0;
  for (int i = 0; i < 3; ++i) {
    char* from = nullptr;
    char* to = nullptr;
    HRESULT conv = converters[i](oldPath, &from, nullptr);
    if (SUCCEEDED(conv)) {
      conv = converters[i](newPath, &to, nullptr);
    }
    if (FAILED(conv)) {
      free(from);
      free(to);
      if (attempts == 0) {
        hr = conv;
      }
      continue;
    }
    bool repeated = false;
    for (int k = 0; k < attempts; ++k) {
      repeated = repeated || tried[k] == from;
    }
    Attempt result = Attempt::kSkipped;
    HRESULT attemptHr = S_OK;
    if (!repeated) {
      result = TryRename(from, to, i > 0, oldPath, &attemptHr);
      try {
        tried[attempts++] = from;
      } catch (const std::bad_alloc&) {
        free(from);
        free(to);
        return E_OUTOFMEMORY;
      }
    }
    free(from);
    free(to);
    if (result == Attempt::kDone) {
      return S_OK;
    }
    if (result == Attempt::kFailed) {
      hr = attemptHr;
      // Only a source missing under this encoding can be named in another.
      if (hr != E_FILE_NOT_FOUND) {
        return hr;
      }
    }
  }
  return hr;
}

HRESULT WQFILE_SetMode(const wchar_t* path, mode_t mode) {
  char* narrow = nullptr;
  HRESULT hr = Utf8Path(path, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  int rc = chmod(narrow, mode);
  free(narrow);
  return rc == 0 ? S_OK : E_SETMODE_FAILED;
}

HRESULT WQFILE_SetReadOnly(const wchar_t* path) { return WQFILE_SetMode(path, 0444); }

namespace {

// Access and modification times as the system sets them, in whole seconds.
void UnixTimes(WQFileTime accessTime, WQFileTime writeTime, struct timespec times[2]) {
  uint64_t access = 0, write = 0;
  WQTIME_FileTimeToUnix(accessTime, &access);
  WQTIME_FileTimeToUnix(writeTime, &write);
  times[0] = {static_cast<time_t>(access), 0};
  times[1] = {static_cast<time_t>(write), 0};
}

}  // namespace

HRESULT WQFILE_SetTimes(const wchar_t* path, WQFileTime accessTime, WQFileTime writeTime) {
  char* narrow = nullptr;
  HRESULT hr = Utf8Path(path, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  struct timespec times[2];
  UnixTimes(accessTime, writeTime, times);
  int rc = utimensat(AT_FDCWD, narrow, times, 0);
  free(narrow);
  return rc == 0 ? S_OK : WQSYS_LastErrnoResult();
}

HRESULT WQFILE_SetOpenFileTimes(int fd, WQFileTime accessTime, WQFileTime writeTime) {
  struct timespec times[2];
  UnixTimes(accessTime, writeTime, times);
  return futimens(fd, times) == 0 ? S_OK : WQSYS_LastErrnoResult();
}

HRESULT WQFILE_IsReadOnly(const wchar_t* path, int* readOnly) {
  if (readOnly == nullptr) {
    return S_OK;
  }
  FILE* stream = nullptr;
  if (SUCCEEDED(WQFILE_FOpen(path, "r+e", &stream))) {
    fclose(stream);
    *readOnly = 0;
  } else {
    *readOnly = 1;
  }
  return S_OK;
}

HRESULT WQFILE_Truncate(const wchar_t* path) {
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  struct stat st;
  if (stat(narrow.c_str(), &st) != 0) {
    return errno == ENOENT ? S_FALSE : WQSYS_LastErrnoResult();
  }
  int fd = open(narrow.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    return WQSYS_LastErrnoResult();
  }
  close(fd);
  return S_OK;
}

HRESULT WQLIB_Load(const wchar_t* path, void** library) {
  if (library == nullptr) {
    return E_INVALIDARG;
  }
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  void* handle = dlopen(narrow.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    return E_FAIL;
  }
  *library = handle;
  return S_OK;
}

uint32_t WQFILE_GetDriveType(const wchar_t* path) { return 0; }

// --- tests ----------------------------------------------------------------

int WQFILE_Exists(const wchar_t* path) {
  WQFileInfo info;
  return SUCCEEDED(WQFILE_GetInfo(path, &info)) && !S_ISDIR(info.mode) ? 1 : 0;
}

int WQFILE_DirectoryExists(const wchar_t* path) {
  WQFileInfo info;
  return SUCCEEDED(WQFILE_GetInfo(path, &info)) && S_ISDIR(info.mode) ? 1 : 0;
}

int WQFILE_ExistsLocale(const char* path) {
  wchar_t* wide = nullptr;
  if (path == nullptr || FAILED(WQSTR_LocaleToWide(path, &wide))) {
    return 0;
  }
  int exists = WQFILE_Exists(wide);
  free(wide);
  return exists;
}

int WQFILE_ExistsIn(const wchar_t* folder, const wchar_t* name) {
  wchar_t* joined = nullptr;
  if (FAILED(WQPATH_Join(folder, name, &joined))) {
    return 0;
  }
  int exists = WQFILE_Exists(joined);
  free(joined);
  return exists;
}

int WQFILE_ExistsJoinedLocale(const char* folder, const char* name) {
  char* joined = nullptr;
  if (FAILED(WQPATH_JoinLocale(folder, name, &joined))) {
    return 0;
  }
  int exists = WQFILE_ExistsLocale(joined);
  free(joined);
  return exists;
}

int WQFILE_ExistsNoCase(const wchar_t* path) {
  wchar_t* found = nullptr;
  if (FAILED(WQFILE_FindNoCase(path, &found))) {
    return 0;
  }
  free(found);
  return 1;
}

// --- deletion -----------------------------------------------------------------

HRESULT WQFILE_Delete(const wchar_t* path) {
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  // A link is removed itself, whatever it points at.
  struct stat st;
  if (lstat(narrow.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return S_FALSE;
  }
  return unlink(narrow.c_str()) == 0 ? S_OK : WQSYS_LastErrnoResult();
}

namespace {

HRESULT DeleteTreeLocale(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return WQSYS_LastErrnoResult();
  }
  if (!S_ISDIR(st.st_mode)) {
    return unlink(path.c_str()) == 0 ? S_OK : WQSYS_LastErrnoResult();
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    return WQSYS_LastErrnoResult();
  }
  HRESULT hr = S_OK;
  for (;;) {
    errno = 0;
    struct dirent64* entry = readdir64(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        hr = WQSYS_LastErrnoResult();
      }
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    try {
      hr = DeleteTreeLocale(path + "/" + entry->d_name);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
      break;
    }
  }
  closedir(dir);
  if (SUCCEEDED(hr) && rmdir(path.c_str()) != 0) {
    hr = WQSYS_LastErrnoResult();
  }
  return hr;
}

}  // namespace

HRESULT WQFILE_DeleteTree(const wchar_t* path) {
  if (path != nullptr && wcslen(path) >= WQFILE_INFO_PATH_CHARS) {
    return E_BAD_PATHNAME;
  }
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  try {
    return DeleteTreeLocale(narrow.c_str());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// --- folders --------------------------------------------------------------------

HRESULT WQFILE_CreateDirectory(const wchar_t* path, mode_t mode) {
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  try {
    OwnerSwitch owner(FolderOfLocale(narrow.c_str()).c_str());
    return mkdir(narrow.c_str(), mode) == 0 ? S_OK : WQSYS_LastErrnoResult();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

namespace {

// Nearest existing ancestor of path (itself included): its length in
// *ancestorLength and its status. Without a '/' left to cut, the root or
// the current folder is the ancestor.
HRESULT FindAncestor(const std::string& path, size_t* ancestorLength, struct stat* st) {
  std::string text = path;
  for (;;) {
    if (stat(text.c_str(), st) == 0) {
      *ancestorLength = text.size();
      return S_OK;
    }
    if (errno == ENOTDIR) {
      return E_PATH_NOT_FOUND;
    }
    if (errno != ENOENT) {
      return WQSYS_LastErrnoResult();
    }
    size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash == 0) {
      const char* top = path[0] == '/' ? "/" : ".";
      if (stat(top, st) != 0) {
        return WQSYS_LastErrnoResult();
      }
      *ancestorLength = 0;
      return S_OK;
    }
    text.resize(slash);
  }
}

std::string WithoutTrailingSlashes(const char* path) {
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

}  // namespace

HRESULT WQFILE_CreateDirectoryTree(const wchar_t* path, mode_t mode) {
  if (WQFILE_DirectoryExists(path)) {
    return E_EXISTS;
  }
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  try {
    std::string text = WithoutTrailingSlashes(narrow.c_str());
    size_t ancestor = 0;
    struct stat st;
    HRESULT hr = FindAncestor(text, &ancestor, &st);
    if (FAILED(hr)) {
      return hr;
    }
    if (!S_ISDIR(st.st_mode)) {
      return E_EXISTS;
    }
    WQPROC_SetEffectiveIds(st.st_uid, st.st_gid);
    // Recreate the cut levels from the ancestor downward.
    size_t at = ancestor;
    while (SUCCEEDED(hr) && at < text.size()) {
      size_t next = text.find('/', at + 1);
      if (next == std::string::npos) {
        next = text.size();
      }
      std::string level = text.substr(0, next);
      if (!level.empty() && level.back() != '/' && mkdir(level.c_str(), mode) != 0) {
        hr = WQSYS_LastErrnoResult();
      }
      at = next;
    }
    WQPROC_RestoreIds();
    return hr;
  } catch (const std::bad_alloc&) {
    WQPROC_RestoreIds();
    return E_OUTOFMEMORY;
  }
}

HRESULT WQFILE_CreateDirectoryTreeInherit(const wchar_t* path) {
  mode_t mode = 0;
  {
    LocalePath narrow(path);
    if (!narrow.ok()) {
      return narrow.result();
    }
    try {
      size_t ancestor = 0;
      struct stat st;
      if (SUCCEEDED(FindAncestor(WithoutTrailingSlashes(narrow.c_str()), &ancestor, &st))) {
        mode = st.st_mode & 07777;
      }
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT hr = WQFILE_CreateDirectoryTree(path, mode);
  return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT WQFILE_EnsureDirectoryTree(const wchar_t* path) {
  HRESULT hr = WQFILE_CreateDirectoryTreeInherit(path);
  return hr == E_EXISTS ? S_OK : hr;
}

// --- whole files ------------------------------------------------------------

namespace {

// Reads the whole regular file into a new block of size + extra bytes (the
// content at offset lead). Refuses what a 32-bit length cannot describe.
HRESULT ReadWhole(const wchar_t* path, uint64_t limit, uint8_t** block, uint32_t* size) {
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  int fd = open64(narrow.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return WQSYS_LastErrnoResult();
  }
  struct stat64 st;
  if (fstat64(fd, &st) != 0) {
    HRESULT hr = WQSYS_LastErrnoResult();
    close(fd);
    return hr;
  }
  uint64_t total = static_cast<uint64_t>(st.st_size);
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    return WQSYS_ErrnoResult(EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return E_BAD_PATHNAME;
  }
  if (total == 0) {
    close(fd);
    *block = nullptr;
    *size = 0;
    return S_OK;
  }
  if (total > limit) {
    close(fd);
    return E_FILE_TOO_LARGE;
  }
  auto* buffer = static_cast<uint8_t*>(malloc(total));
  if (buffer == nullptr) {
    close(fd);
    return E_OUTOFMEMORY;
  }
  uint64_t got = 0;
  HRESULT hr = S_OK;
  while (got < total) {
    ssize_t n = read(fd, buffer + got, total - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      hr = errno != 0 ? WQSYS_LastErrnoResult() : E_READ_FAULT;
      break;
    }
    if (n == 0) {
      hr = E_READ_FAULT;  // shorter than its size: it changed under us
      break;
    }
    got += static_cast<uint64_t>(n);
  }
  if (SUCCEEDED(hr)) {
    uint8_t extra;
    ssize_t n;
    do {
      n = read(fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 0) {
      hr = E_READ_FAULT;  // longer than its size: never hand out a prefix
    }
  }
  close(fd);
  if (FAILED(hr)) {
    free(buffer);
    return hr;
  }
  *block = buffer;
  *size = static_cast<uint32_t>(total);
  return S_OK;
}

}  // namespace

HRESULT WQFILE_ReadBuffer(const wchar_t* path, uint8_t** content, uint32_t* size) {
  if (content == nullptr || size == nullptr) {
    return E_INVALIDARG;
  }
  return ReadWhole(path, UINT32_MAX, content, size);
}

HRESULT WQFILE_ReadBlob(const wchar_t* path, WQBstr* content) {
  if (content == nullptr) {
    return E_INVALIDARG;
  }
  uint8_t* block = nullptr;
  uint32_t size = 0;
  // A counted buffer carries 8 bytes besides its content.
  HRESULT hr = ReadWhole(path, UINT32_MAX - 8, &block, &size);
  if (FAILED(hr)) {
    return hr;
  }
  if (block == nullptr) {
    *content = nullptr;
    return S_OK;
  }
  WQBstr counted = WQBSTR_AllocBytes(block, size);
  free(block);
  if (counted == nullptr) {
    return E_OUTOFMEMORY;
  }
  *content = counted;
  return S_OK;
}

namespace {

HRESULT WriteWhole(const wchar_t* path, const void* data, uint32_t length, bool replace) {
  LocalePath narrow(path);
  return narrow.ok() ? WQFILE_SaveBytes(narrow.c_str(), data, length, 0, replace ? WQFILE_SAVE_REPLACE : 0)
                     : narrow.result();
}

}  // namespace

// One whole-file write through a temporary file.
HRESULT WQFILE_SaveBytes(const char* path, const void* data, size_t length, mode_t mode, uint32_t flags) {
  if (path == nullptr || (data == nullptr && length != 0)) {
    return E_INVALIDARG;
  }
  try {
    // A new file is made as the owner of the folder it lands in; a file
    // replaced is the caller's, who might not trust the folder's owner.
    OwnerSwitch owner;
    ReplacingWriter writer;
    writer.NewFileAsFolderOwner();
    writer.SetMode(mode);
    if (flags & WQFILE_SAVE_BESIDE_ABOVE) {
      writer.BesideAbove();
    }
    HRESULT hr = writer.Begin(path, (flags & WQFILE_SAVE_REPLACE) != 0);
    if (SUCCEEDED(hr) && length != 0) {
      hr = writer.Write(data, length);
    }
    if (SUCCEEDED(hr)) {
      hr = writer.Commit();
    }
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT WQFILE_WriteBuffer(const wchar_t* path, const void* data, uint32_t length) {
  return WriteWhole(path, data, length, true);
}

HRESULT WQFILE_WriteNewBuffer(const wchar_t* path, const void* data, uint32_t length) {
  return WriteWhole(path, data, length, false);
}

HRESULT WQFILE_WriteBlob(const wchar_t* path, const wchar_t* content) {
  return WQFILE_WriteBuffer(path, content, content != nullptr ? WQBSTR_ByteLen(content) : 0);
}

HRESULT WQFILE_Copy(const wchar_t* source, const wchar_t* target, int failIfExists) {
  LocalePath from(source);
  if (!from.ok()) {
    return from.result();
  }
  LocalePath to(target);
  if (!to.ok()) {
    return to.result();
  }
  try {
    // A new copy is made as the owner of the folder that receives it.
    OwnerSwitch owner;
    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    int in = open64(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
      return errno == ENOENT ? E_FILE_NOT_FOUND : WQSYS_LastErrnoResult();
    }
    struct stat64 st;
    if (fstat64(in, &st) != 0 || S_ISDIR(st.st_mode)) {
      close(in);
      return E_FILE_NOT_FOUND;
    }
    if (!S_ISREG(st.st_mode)) {
      close(in);
      return E_BAD_PATHNAME;
    }
    ReplacingWriter writer;
    writer.NewFileAsFolderOwner();
    writer.LimitMode(st.st_mode & 0777);
    HRESULT hr = writer.Begin(to.c_str(), !failIfExists);
    constexpr size_t kPiece = 64 * 1024;
    auto* buffer = static_cast<uint8_t*>(malloc(kPiece));
    if (SUCCEEDED(hr) && buffer == nullptr) {
      hr = E_OUTOFMEMORY;
    }
    uint64_t copied = 0;
    uint64_t total = static_cast<uint64_t>(st.st_size);
    while (SUCCEEDED(hr) && copied < total) {
      size_t want = total - copied < kPiece ? static_cast<size_t>(total - copied) : kPiece;
      ssize_t n = read(in, buffer, want);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        hr = WQSYS_LastErrnoResult();
      } else if (n == 0) {
        hr = E_FAIL;  // the source ended before its size
      } else {
        hr = writer.Write(buffer, static_cast<size_t>(n));
        copied += static_cast<uint64_t>(n);
      }
    }
    free(buffer);
    close(in);
    if (SUCCEEDED(hr)) {
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      writer.SetTimes(times);  // a copy without its times is still a copy
      hr = writer.Commit();
    }
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT WQFILE_Move(const wchar_t* source, const wchar_t* target, int replace) {
  if (!WQFILE_Exists(source)) {
    return E_FILE_NOT_FOUND;
  }
  // The rename replaces the target in one step, so a failed move keeps it.
  if (!replace && WQFILE_Exists(target)) {
    return E_EXISTS;
  }
  HRESULT hr = WQFILE_Rename(source, target);
  return SUCCEEDED(hr) ? S_OK : hr;
}
