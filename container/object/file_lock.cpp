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

namespace {

// What the compound-file layer says of a file that is none.
constexpr HRESULT kNotACompoundFile = static_cast<HRESULT>(0x800300FBu);

HRESULT Errno(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return FAILED(hr) ? hr : E_FAIL;
}

// The folder of path, flocked as asked (waiting); -1 when it cannot be.
int LockFolder(const wchar_t* path, int how) {
  const wchar_t* slash = wcsrchr(path, L'/');
  const std::wstring folder = slash == nullptr ? L"." : slash == path ? L"/" : std::wstring(path, slash);
  int dir = -1;
  if (FAILED(WQFILE_Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &dir))) {
    return -1;
  }
  while (flock(dir, how) != 0) {
    if (errno != EINTR) {
      close(dir);
      return -1;
    }
  }
  return dir;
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

}  // namespace

HRESULT Acquire(const wchar_t* path, bool exclusive, int* fd) {
  // Not while a writer in the folder replaces its file (see BeginReplace).
  const int turn = LockFolder(path, LOCK_SH);
  HRESULT hr = Take(path, exclusive, fd);
  if (turn >= 0) {
    close(turn);
  }
  return hr;
}

int BeginReplace(const wchar_t* path) { return path != nullptr ? LockFolder(path, LOCK_EX) : -1; }

void EndReplace(int turn) {
  if (turn >= 0) {
    close(turn);
  }
}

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
  HRESULT hr = Take(path, exclusive, &moved);  // within the caller's turn
  if (FAILED(hr)) {
    return hr;
  }
  Release(*fd);
  *fd = moved;
  return S_OK;
}

}  // namespace yfslock
