// Shared files opened under flock and changed in place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/wqconv.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "foundation/wqfilelock.h"
#include "foundation/wqproc.h"
#include "system/errno_result.h"

namespace {

// How often an opener starts again when the path was replaced while it
// waited for the lock. Each start again means another process saved the
// file meanwhile, and with many writers one opener can wait out dozens of
// saves; the bound only stops a path that is replaced for ever.
constexpr int kOpenAttempts = 4096;

class LocalePath {
 public:
  ~LocalePath() { free(m_path); }
  HRESULT Set(const wchar_t* path) { return WQSTR_WideToLocale(path, &m_path); }
  const char* Get() const { return m_path; }

 private:
  char* m_path = nullptr;
};

WQFileStamp StampOf(const struct stat& st) {
  WQFileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modifiedSeconds = st.st_mtim.tv_sec;
  stamp.modifiedNanoseconds = st.st_mtim.tv_nsec;
  stamp.changedSeconds = st.st_ctim.tv_sec;
  stamp.changedNanoseconds = st.st_ctim.tv_nsec;
  return stamp;
}

int FlockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The descriptor still stands for the file at the path.
bool StillAtPath(int fd, const char* path) {
  struct stat opened;
  struct stat named;
  return fstat(fd, &opened) == 0 && stat(path, &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// A folder gives the code of EISDIR, any other file that is not a regular
// one E_BAD_PATHNAME.
HRESULT RegularFileResult(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return WQSYS_LastErrnoResult();
  }
  if (S_ISDIR(st.st_mode)) {
    return WQSYS_ErrnoResult(EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    return E_BAD_PATHNAME;
  }
  // Reads and writes of a regular file wait as before.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return WQSYS_LastErrnoResult();
  }
  return S_OK;
}

// Creates the missing file as the owner of its folder.
int CreateExclusive(const wchar_t* widePath, const char* path, mode_t mode) {
  wchar_t* parent = nullptr;
  if (SUCCEEDED(WQPATH_GetParent(widePath, &parent))) {
    WQPROC_BecomeOwnerOf(parent);
    free(parent);
  }
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  int saved = errno;
  WQPROC_RestoreIds();
  errno = saved;
  return fd;
}

HRESULT OpenLocked(const wchar_t* widePath, int exclusive, int create, mode_t mode, WQFileLock* lock,
                   int* created) {
  if (widePath == nullptr || lock == nullptr) {
    return E_INVALIDARG;
  }
  *lock = WQFILELOCK_INIT;
  if (created != nullptr) {
    *created = 0;
  }
  LocalePath path;
  HRESULT hr = path.Set(widePath);
  if (FAILED(hr)) {
    return hr;
  }
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    bool madeIt = false;
    // Never blocks on a FIFO: only a regular file is a shared file.
    int fd = open(path.Get(), (exclusive ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      fd = CreateExclusive(widePath, path.Get(), mode);
      if (fd < 0 && errno == EEXIST) {
        continue;  // another process made it first: open that one
      }
      madeIt = fd >= 0;
    }
    if (fd < 0) {
      return WQSYS_LastErrnoResult();
    }
    hr = RegularFileResult(fd);
    if (FAILED(hr)) {
      close(fd);
      return hr;
    }
    if (FlockRetrying(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      hr = WQSYS_LastErrnoResult();
      close(fd);
      return hr;
    }
    if (StillAtPath(fd, path.Get())) {
      lock->fd = fd;
      lock->locked = 1;
      if (created != nullptr) {
        *created = madeIt ? 1 : 0;
      }
      return S_OK;
    }
    // Renamed aside or removed while we waited: lock what is there now.
    FlockRetrying(fd, LOCK_UN);
    close(fd);
  }
  return E_SHARING_VIOLATION;
}

}  // namespace

void WQFILE_UnlockAndClose(WQFileLock* lock) {
  if (lock == nullptr) {
    return;
  }
  if (lock->locked != 0) {
    FlockRetrying(lock->fd, LOCK_UN);  // a failure changes nothing for the caller
    lock->locked = 0;
  }
  if (lock->fd >= 0) {
    close(lock->fd);
    lock->fd = -1;
  }
}

bool WQFILE_SameStamp(const WQFileStamp& a, const WQFileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modifiedSeconds == b.modifiedSeconds && a.modifiedNanoseconds == b.modifiedNanoseconds &&
         a.changedSeconds == b.changedSeconds && a.changedNanoseconds == b.changedNanoseconds;
}

HRESULT WQFILE_GetStamp(const wchar_t* widePath, WQFileStamp* stamp) {
  if (widePath == nullptr || stamp == nullptr) {
    return E_INVALIDARG;
  }
  LocalePath path;
  HRESULT hr = path.Set(widePath);
  if (FAILED(hr)) {
    return hr;
  }
  struct stat st;
  if (stat(path.Get(), &st) != 0) {
    return WQSYS_LastErrnoResult();
  }
  *stamp = StampOf(st);
  return S_OK;
}

// A file that cannot be opened or locked is named by the failure; a missing
// one is often expected by the caller and is left to it.
static HRESULT Named(HRESULT hr, const wchar_t* path) {
  if (FAILED(hr) && hr != E_FILE_NOT_FOUND) {
    WQERR_SetFailureSubject(hr, path);
  }
  return hr;
}

HRESULT WQFILE_OpenLockedShared(const wchar_t* path, WQFileLock* lock) {
  return Named(OpenLocked(path, 0, 0, 0, lock, nullptr), path);
}

HRESULT WQFILE_OpenLockedExclusive(const wchar_t* path, int create, WQFileLock* lock, int* created) {
  return Named(OpenLocked(path, 1, create, 0666, lock, created), path);
}

HRESULT WQFILE_OpenLockedPrivate(const wchar_t* path, int create, WQFileLock* lock, int* created) {
  HRESULT hr = Named(OpenLocked(path, 1, create, 0600, lock, created), path);
  if (SUCCEEDED(hr)) {
    WQFILE_MakePrivate(lock->fd);
  }
  return hr;
}

void WQFILE_MakePrivate(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0) {
    fchmod(fd, st.st_mode & 0700);
  }
}

HRESULT WQFILE_ReadLocked(const WQFileLock* lock, uint8_t** bytes, uint32_t* size, WQFileStamp* stamp) {
  if (lock == nullptr || lock->fd < 0 || bytes == nullptr || size == nullptr) {
    return E_INVALIDARG;
  }
  struct stat st;
  if (fstat(lock->fd, &st) != 0) {
    return WQSYS_LastErrnoResult();
  }
  if (!S_ISREG(st.st_mode)) {
    return E_READ_FAULT;
  }
  if (static_cast<uint64_t>(st.st_size) >= UINT32_MAX) {
    return E_FILE_TOO_LARGE;
  }
  uint32_t length = static_cast<uint32_t>(st.st_size);
  uint8_t* content = nullptr;
  if (length > 0) {
    content = static_cast<uint8_t*>(malloc(length));
    if (content == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = pread(lock->fd, content + done, length - done, done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      HRESULT hr = n < 0 ? WQSYS_LastErrnoResult() : E_READ_FAULT;
      free(content);
      return hr;
    }
    done += static_cast<uint32_t>(n);
  }
  *bytes = content;
  *size = length;
  if (stamp != nullptr) {
    *stamp = StampOf(st);
  }
  return S_OK;
}

HRESULT WQFILE_WriteLocked(const WQFileLock* lock, const void* bytes, uint32_t size, WQFileStamp* stamp) {
  if (lock == nullptr || lock->fd < 0 || (bytes == nullptr && size != 0)) {
    return E_INVALIDARG;
  }
  const auto* data = static_cast<const uint8_t*>(bytes);
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(lock->fd, data + done, size - done, done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? WQSYS_LastErrnoResult() : E_WRITE_FAULT;
    }
    done += static_cast<uint32_t>(n);
  }
  if (ftruncate(lock->fd, size) != 0) {
    return WQSYS_LastErrnoResult();
  }
  if (stamp != nullptr) {
    struct stat st;
    if (fstat(lock->fd, &st) != 0) {
      return WQSYS_LastErrnoResult();
    }
    *stamp = StampOf(st);
  }
  return S_OK;
}
