// Container file locks: flock on a descriptor of the container's own.
#include "object/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/wqdiag.h"
#include "foundation/wqfile.h"

namespace yfslock {

namespace {

// What the compound-file layer says of a file that is none.
constexpr HRESULT kNotACompoundFile = static_cast<HRESULT>(0x800300FBu);

HRESULT Errno(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return FAILED(hr) ? hr : E_FAIL;
}

}  // namespace

HRESULT Acquire(const wchar_t* path, bool exclusive, int* fd) {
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
    hr = kNotACompoundFile;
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

void Release(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

HRESULT Follow(const wchar_t* path, bool exclusive, int* fd) {
  if (*fd < 0 || path == nullptr) {
    return S_OK;
  }
  struct stat64 held{};
  struct stat64 named{};
  if (fstat64(*fd, &held) != 0 || FAILED(WQFILE_Stat(path, &named)) ||
      (held.st_dev == named.st_dev && held.st_ino == named.st_ino)) {
    return S_OK;
  }
  int moved = -1;
  HRESULT hr = Acquire(path, exclusive, &moved);
  if (FAILED(hr)) {
    return hr;
  }
  Release(*fd);
  *fd = moved;
  return S_OK;
}

}  // namespace yfslock
