// Container file locks: flock on a descriptor of the container's own.
#include "object/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>
#include <string>

#include "foundation/wqdiag.h"
#include "foundation/wqfile.h"

namespace yfslock {

int (*g_freeSpaceOf)(int fd, struct statvfs64* out) = fstatvfs64;

namespace {

HRESULT Errno(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return FAILED(hr) ? hr : E_FAIL;
}

HRESULT Take(const wchar_t* path, bool exclusive, int* fd) {
  *fd = -1;
  int f = -1;
  HRESULT hr = WQFILE_Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0, &f);
  if (FAILED(hr)) {
    return hr;
  }
  struct stat64 st{};
  if (fstat64(f, &st) != 0) {
    hr = Errno(errno);
  } else if (S_ISDIR(st.st_mode)) {
    hr = E_FILE_NOT_FOUND;
  } else if (!S_ISREG(st.st_mode)) {
    // A pipe or device is no container, and is said to be what it is, as
    // every command that reads a file says it.
    hr = E_BAD_PATHNAME;
  } else {
    while (flock(f, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno != EINTR) {
        hr = errno == EWOULDBLOCK ? E_SHARING_VIOLATION : Errno(errno);
        break;
      }
    }
  }
  if (FAILED(hr)) {
    close(f);
    return hr;
  }
  *fd = f;
  return S_OK;
}

}  // namespace

HRESULT Acquire(const wchar_t* path, bool exclusive, int* fd) { return Take(path, exclusive, fd); }

void Release(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

bool StillNamed(const wchar_t* path, int fd) {
  struct stat64 held{};
  struct stat64 named{};
  return fstat64(fd, &held) == 0 && SUCCEEDED(WQFILE_Stat(path, &named)) && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace yfslock
