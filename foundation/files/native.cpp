// The native file layer: Win32-style handles over POSIX descriptors for
// every path that no mounted provider serves.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "files/pathconv.h"
#include "files/replace_writer.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqtime.h"
#include "system/errno_result.h"

namespace {

int Fd(intptr_t state) { return static_cast<int>(state); }

uint32_t AttributesOf(mode_t mode) {
  bool writable = (mode & 0222) != 0;
  if (S_ISDIR(mode)) {
    return writable ? WQFS_ATTR_DIRECTORY : WQFS_ATTR_DIRECTORY | WQFS_ATTR_READONLY;
  }
  return writable ? WQFS_ATTR_NORMAL : WQFS_ATTR_READONLY;
}

void FillInfo(const struct stat64& st, uint32_t* attributes, WQFileTime* creation, WQFileTime* access,
              WQFileTime* write, uint64_t* size) {
  if (attributes != nullptr) {
    *attributes = AttributesOf(st.st_mode);
  }
  if (creation != nullptr) {
    WQTIME_TimespecToFileTime(&st.st_ctim, creation);
  }
  if (access != nullptr) {
    WQTIME_TimespecToFileTime(&st.st_atim, access);
  }
  if (write != nullptr) {
    WQTIME_TimespecToFileTime(&st.st_mtim, write);
  }
  if (size != nullptr) {
    *size = static_cast<uint64_t>(st.st_size);
  }
}

// ENOENT means "path not found" when the folder that should hold the entry
// is missing too, else "file not found".
HRESULT MissingEntryResult(const char* path) {
  struct stat st;
  std::string folder;
  try {
    folder = WQFILE_FolderOf(path);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return E_PATH_NOT_FOUND;
  }
  return E_FILE_NOT_FOUND;
}

HRESULT NativeClose(intptr_t state) {
  if (Fd(state) != -1) {
    close(Fd(state));  // a failing close has nothing left to undo
  }
  return S_OK;
}

HRESULT NativeRead(intptr_t state, void* buffer, uint32_t n, uint32_t* done) {
  ssize_t got = read(Fd(state), buffer, n);
  if (got < 0) {
    return WQSYS_LastErrnoResult();
  }
  *done = static_cast<uint32_t>(got);
  return S_OK;
}

HRESULT NativeReadAt(intptr_t state, void* buffer, uint32_t n, uint64_t offset, uint32_t* done) {
  ssize_t got = pread64(Fd(state), buffer, n, static_cast<off64_t>(offset));
  if (got < 0) {
    return WQSYS_LastErrnoResult();
  }
  *done = static_cast<uint32_t>(got);
  return S_OK;
}

HRESULT NativeWrite(intptr_t state, const void* data, uint32_t n, uint32_t* done) {
  ssize_t put = write(Fd(state), data, n);
  if (put < 0) {
    return WQSYS_LastErrnoResult();
  }
  *done = static_cast<uint32_t>(put);
  return S_OK;
}

HRESULT NativeWriteAt(intptr_t state, const void* data, uint32_t n, uint64_t offset, uint32_t* done) {
  ssize_t put = pwrite64(Fd(state), data, n, static_cast<off64_t>(offset));
  if (put < 0) {
    return WQSYS_LastErrnoResult();
  }
  *done = static_cast<uint32_t>(put);
  return S_OK;
}

HRESULT NativeSeek(intptr_t state, int64_t offset, uint32_t origin, uint64_t* position) {
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin > 2) {
    return E_INVALIDARG;
  }
  off64_t at = lseek64(Fd(state), offset, kWhence[origin]);
  if (at == -1) {
    return WQSYS_LastErrnoResult();
  }
  if (position != nullptr) {
    *position = static_cast<uint64_t>(at);
  }
  return S_OK;
}

HRESULT NativeGetSize(intptr_t state, uint64_t* size) {
  struct stat64 st;
  if (fstat64(Fd(state), &st) != 0) {
    return WQSYS_LastErrnoResult();
  }
  *size = static_cast<uint64_t>(st.st_size);
  return S_OK;
}

HRESULT NativeSetSize(intptr_t state, uint64_t size) {
  return ftruncate64(Fd(state), static_cast<off64_t>(size)) == 0 ? S_OK : WQSYS_LastErrnoResult();
}

HRESULT NativeGetInfo(intptr_t state, uint32_t* attributes, WQFileTime* creation, WQFileTime* access,
                      WQFileTime* write, uint64_t* size) {
  struct stat64 st;
  if (fstat64(Fd(state), &st) != 0) {
    return WQSYS_LastErrnoResult();
  }
  FillInfo(st, attributes, creation, access, write, size);
  return S_OK;
}

HRESULT NativeSetInfo(intptr_t state, const uint32_t* attributes, const WQFileTime* creation,
                      const WQFileTime* access, const WQFileTime* write) {
  int fd = Fd(state);
  struct stat64 st;
  if (fstat64(fd, &st) != 0) {
    return WQSYS_LastErrnoResult();
  }
  if (attributes != nullptr) {
    mode_t mode = st.st_mode & 07777;
    if ((*attributes & WQFS_ATTR_READONLY) != 0) {
      mode &= ~static_cast<mode_t>(0222);
    } else if ((mode & 0222) == 0) {
      // Writable again as a new file would be: the umask keeps it from
      // becoming writable for everyone.
      mode |= 0222 & ~WQFILE_CurrentUmask();
    }
    if (mode != (st.st_mode & 07777)) {
      fchmod(fd, mode);  // a refused mode change leaves the file as it was
    }
  }
  if (access == nullptr && write == nullptr) {
    return S_OK;
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (access != nullptr) {
    WQTIME_FileTimeToTimespec(*access, &times[0]);
  }
  if (write != nullptr) {
    WQTIME_FileTimeToTimespec(*write, &times[1]);
  }
  return futimens(fd, times) == 0 ? S_OK : WQSYS_LastErrnoResult();
}

HRESULT NativeFlush(intptr_t state) { return fsync(Fd(state)) == 0 ? S_OK : WQSYS_LastErrnoResult(); }

// Reads the next entry of the stream; info relative to the folder's
// descriptor, taken without opening the entry (FIFOs would block).
HRESULT NativeNextEntry(intptr_t handleState, void* enumState, wchar_t** name, uint32_t* attributes,
                        WQFileTime* creation, WQFileTime* access, WQFileTime* write, uint64_t* size) {
  DIR* dir = static_cast<DIR*>(enumState);
  errno = 0;
  struct dirent64* entry = readdir64(dir);
  if (entry == nullptr) {
    return errno != 0 ? WQSYS_LastErrnoResult() : E_NO_MORE_FILES;
  }
  wchar_t* wide = nullptr;
  HRESULT hr = WQSTR_LocaleToWide(entry->d_name, &wide);
  if (FAILED(hr)) {
    return hr;
  }
  if (attributes != nullptr || creation != nullptr || access != nullptr || write != nullptr || size != nullptr) {
    struct stat64 st;
    // A dangling link still has a status of its own.
    if (fstatat64(Fd(handleState), entry->d_name, &st, 0) != 0 &&
        fstatat64(Fd(handleState), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      hr = WQSYS_LastErrnoResult();
      free(wide);
      return hr;
    }
    FillInfo(st, attributes, creation, access, write, size);
  }
  if (name != nullptr) {
    *name = wide;
  } else {
    free(wide);
  }
  return S_OK;
}

void NativeCloseEnum(void* enumState) { closedir(static_cast<DIR*>(enumState)); }

const WQFsEnumOps kNativeEnumOps = {NativeNextEntry, NativeCloseEnum};

HRESULT NativeStartEnum(intptr_t state, const WQFsEnumOps** enumOps, void** enumState, wchar_t** name,
                        uint32_t* attributes, WQFileTime* creation, WQFileTime* access, WQFileTime* write,
                        uint64_t* size) {
  int copy = fcntl(Fd(state), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return WQSYS_LastErrnoResult();
  }
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    HRESULT hr = WQSYS_LastErrnoResult();
    close(copy);
    return hr;
  }
  rewinddir(dir);  // the duplicate shares its position with the handle
  HRESULT hr = NativeNextEntry(state, dir, name, attributes, creation, access, write, size);
  if (FAILED(hr)) {
    closedir(dir);
    return hr;
  }
  *enumOps = &kNativeEnumOps;
  *enumState = dir;
  return S_OK;
}

}  // namespace

const WQFsOps WQFSNAT_Ops = {NativeClose,   NativeRead,    NativeReadAt,  NativeWrite,
                             NativeWriteAt, NativeSeek,    NativeGetSize, NativeSetSize,
                             NativeGetInfo, NativeSetInfo, NativeFlush,   NativeStartEnum};

HRESULT WQFSNAT_CreateFile(const wchar_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                           uint32_t flags, const WQFsOps** ops, intptr_t* state) {
  if (ops == nullptr || state == nullptr) {
    return E_INVALIDARG;
  }
  int openFlags;
  bool writes = (access & (WQFS_GENERIC_WRITE | WQFS_WRITE_DATA)) != 0;
  bool reads = (access & (WQFS_GENERIC_READ | WQFS_READ_DATA)) != 0;
  if ((access & WQFS_GENERIC_ALL) != 0) {
    openFlags = O_RDWR;
  } else if (writes) {
    openFlags = reads ? O_RDWR : O_WRONLY;
  } else if (reads || (access & (WQFS_READ_ATTRIBUTES | WQFS_WRITE_ATTRIBUTES)) != 0) {
    openFlags = O_RDONLY;
  } else {
    return E_INVALIDARG;
  }
  switch (disposition) {
    case WQFS_CREATE_NEW:
      openFlags |= O_CREAT | O_EXCL;
      break;
    case WQFS_CREATE_ALWAYS:
      openFlags |= O_CREAT | O_TRUNC;
      break;
    case WQFS_OPEN_EXISTING:
      break;
    case WQFS_OPEN_ALWAYS:
      openFlags |= O_CREAT;
      break;
    default:
      return E_INVALIDARG;
  }
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  // New data files never get execute bits.
  mode_t mode = (flags & WQFS_ATTR_READONLY) != 0 ? 0444 : 0666;
  // Without O_NONBLOCK, opening a FIFO waits for the other end for ever.
  int fd = (openFlags & O_CREAT) != 0 ? open64(narrow.c_str(), openFlags | O_CLOEXEC | O_NONBLOCK, mode)
                                      : open64(narrow.c_str(), openFlags | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const HRESULT hr = WQSYS_LastErrnoResult();
      close(fd);
      return hr;
    }
    // What is read must be a file (or a folder for a listing), never a
    // pipe, socket or device another user can put in its place.
    if (!writes && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      close(fd);
      return E_BAD_PATHNAME;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) {
      struct stat st;
      return stat(narrow.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? E_DENIED : E_FILE_EXISTS;
    }
    if (err == EISDIR) {
      return E_DENIED;
    }
    if (err == ENOENT) {
      return MissingEntryResult(narrow.c_str());
    }
    return WQSYS_ErrnoResult(err);
  }
  *ops = &WQFSNAT_Ops;
  *state = fd;
  return S_OK;
}

HRESULT WQFSNAT_CreateDirectory(const wchar_t* path) {
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  if (mkdir(narrow.c_str(), 0777) == 0) {
    return S_OK;
  }
  if (errno == ENOENT) {
    return E_PATH_NOT_FOUND;
  }
  return errno == EEXIST ? E_EXISTS : WQSYS_LastErrnoResult();
}

HRESULT WQFSNAT_DeleteFile(const wchar_t* path) {
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  struct stat st;
  // A link is removed itself, even when it points at a folder.
  if (lstat(narrow.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return E_DENIED;
  }
  if (unlink(narrow.c_str()) == 0) {
    return S_OK;
  }
  return errno == ENOENT ? MissingEntryResult(narrow.c_str()) : WQSYS_LastErrnoResult();
}

HRESULT WQFSNAT_RemoveDirectory(const wchar_t* path) {
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  return rmdir(narrow.c_str()) == 0 ? S_OK : WQSYS_LastErrnoResult();
}

HRESULT WQFSNAT_Rename(const wchar_t* oldPath, const wchar_t* newPath, uint32_t moveFlags) {
  LocalePath from(oldPath);
  if (!from.ok()) {
    return from.result();
  }
  LocalePath to(newPath);
  if (!to.ok()) {
    return to.result();
  }
  bool replace = (moveFlags & WQFS_MOVE_REPLACE) != 0;
  struct stat target;
  if (!replace && lstat(to.c_str(), &target) == 0) {
    struct stat source;
    if (lstat(from.c_str(), &source) != 0) {
      return errno == ENOENT ? E_FILE_NOT_FOUND : WQSYS_LastErrnoResult();
    }
    return source.st_dev == target.st_dev ? E_FILE_EXISTS : E_NOT_SAME_DEVICE;
  }
  int rc;
  if (replace) {
    rc = rename(from.c_str(), to.c_str());
  } else {
    // A target that appeared since the test is still never replaced.
    rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      rc = rename(from.c_str(), to.c_str());
    }
  }
  if (rc == 0) {
    return S_OK;
  }
  switch (errno) {
    case ENOENT: {
      HRESULT hr = MissingEntryResult(from.c_str());
      if (hr == E_FILE_NOT_FOUND && MissingEntryResult(to.c_str()) == E_PATH_NOT_FOUND) {
        hr = E_PATH_NOT_FOUND;
      }
      return hr;
    }
    case EXDEV:
      return E_NOT_SAME_DEVICE;
    case EEXIST:
      return E_FILE_EXISTS;
    default:
      return WQSYS_LastErrnoResult();
  }
}

HRESULT WQFSNAT_GetFileInfo(const wchar_t* path, uint32_t* attributes, WQFileTime* creation, WQFileTime* access,
                            WQFileTime* write, uint64_t* size) {
  LocalePath narrow(path);
  if (!narrow.ok()) {
    return narrow.result();
  }
  struct stat64 st;
  if (stat64(narrow.c_str(), &st) != 0) {
    return errno == ENOENT ? MissingEntryResult(narrow.c_str()) : WQSYS_LastErrnoResult();
  }
  FillInfo(st, attributes, creation, access, write, size);
  return S_OK;
}
