// The "FILE" medium: a POSIX file descriptor shared by reference-counted
// duplicates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "cfstorage/cfmedium.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqtime.h"

namespace {

// Keeps a POSIX file behind the medium function table. FileOpen or WQCFM_FileFromDescriptor makes
// one FileHandle, and a duplicate is the same pointer with a higher count, so all holders share
// one descriptor and one file position. FileRead, FileWrite and FileSeek move that position, while
// FileReadAt and FileWriteAt leave it alone. Failed system calls go through ErrnoResult, and the
// last FileClose closes the descriptor.
struct FileHandle {
  int fd;
  std::atomic<int32_t> refs;
};

// Falls back to E_FAIL when the mapping gives a success code, so a failed system call cannot be
// reported as success.
HRESULT ErrnoResult(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return FAILED(hr) ? hr : E_FAIL;
}

FileHandle* AsFile(void* handle) { return static_cast<FileHandle*>(handle); }

HRESULT FileOpen(const wchar_t* name, uint32_t access, uint32_t share, uint32_t disposition, uint32_t reserved,
                 void** out) {
  if (name == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  int flags = 0;
  // WQCFM_ACCESS_ALL wins over the other bits; read and write together also give O_RDWR, and none
  // of the three is E_INVALIDARG.
  if ((access & WQCFM_ACCESS_ALL) != 0) {
    flags = O_RDWR;
  } else if ((access & WQCFM_ACCESS_READ) != 0) {
    flags = (access & WQCFM_ACCESS_WRITE) != 0 ? O_RDWR : O_RDONLY;
  } else if ((access & WQCFM_ACCESS_WRITE) != 0) {
    flags = O_WRONLY;
  } else {
    return E_INVALIDARG;
  }
  switch (disposition) {
    case WQCFM_CREATE_NEW:
      // O_EXCL makes open fail when the file already exists.
      flags |= O_CREAT | O_EXCL;
      break;
    case WQCFM_CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case WQCFM_OPEN_EXISTING:
      break;
    case WQCFM_TRUNCATE_EXISTING:
      flags |= O_TRUNC;
      break;
    default:
      return E_INVALIDARG;
  }
  char* path = nullptr;
  HRESULT hr = WQSTR_WideToLocale(name, &path);
  if (FAILED(hr)) {
    return hr;
  }
  // Data files are never executable: 0666 less the umask.
  int fd = open(path, flags | O_LARGEFILE | O_CLOEXEC, 0666);
  // Saved first, since free may change errno.
  int err = errno;
  free(path);
  if (fd < 0) {
    return ErrnoResult(err);
  }
  FileHandle* h = new (std::nothrow) FileHandle{fd, 1};
  if (h == nullptr) {
    // No handle owns the descriptor yet, so it must be closed here.
    close(fd);
    return E_OUTOFMEMORY;
  }
  *out = h;
  return S_OK;
}

HRESULT FileDuplicate(void* handle, const void* argument, void** out) {
  if (handle == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  // Relaxed is enough: the caller already holds a reference, so the count cannot reach zero
  // meanwhile.
  AsFile(handle)->refs.fetch_add(1, std::memory_order_relaxed);
  *out = handle;
  return S_OK;
}

void FileClose(void* handle) {
  if (handle == nullptr) {
    return;
  }
  FileHandle* h = AsFile(handle);
  // fetch_sub returns the old count: with two holders the first close sees 2 and only lowers it,
  // the second sees 1 and frees. acq_rel orders other threads' earlier use of the handle before
  // the delete.
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    close(h->fd);
    delete h;
  }
}

// A short read is S_OK, with 0 bytes at the end of the file, so callers must look at done.
HRESULT FileRead(void* handle, void* buffer, uint32_t count, uint32_t* done) {
  ssize_t n = read(AsFile(handle)->fd, buffer, count);
  if (n < 0) {
    return ErrnoResult(errno);
  }
  if (done != nullptr) {
    *done = static_cast<uint32_t>(n);
  }
  return S_OK;
}

HRESULT FileReadAt(void* handle, void* buffer, uint32_t count, uint32_t* done, uint64_t offset) {
  ssize_t n = pread64(AsFile(handle)->fd, buffer, count, static_cast<off64_t>(offset));
  if (n < 0) {
    return ErrnoResult(errno);
  }
  if (done != nullptr) {
    *done = static_cast<uint32_t>(n);
  }
  return S_OK;
}

HRESULT FileWrite(void* handle, const void* data, uint32_t count, uint32_t* done) {
  ssize_t n = write(AsFile(handle)->fd, data, count);
  if (n < 0) {
    return ErrnoResult(errno);
  }
  if (done != nullptr) {
    *done = static_cast<uint32_t>(n);
  }
  return S_OK;
}

HRESULT FileWriteAt(void* handle, const void* data, uint32_t count, uint32_t* done, uint64_t offset) {
  ssize_t n = pwrite64(AsFile(handle)->fd, data, count, static_cast<off64_t>(offset));
  if (n < 0) {
    return ErrnoResult(errno);
  }
  if (done != nullptr) {
    *done = static_cast<uint32_t>(n);
  }
  return S_OK;
}

HRESULT FileSeek(void* handle, int64_t offset, uint64_t* position, uint32_t origin) {
  if (origin > 2) {
    return E_INVALIDARG;
  }
  // Indexed by origin, hence the range check above; origin 2 with offset -10 in a 100-byte file
  // gives position 90.
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  off64_t at = lseek64(AsFile(handle)->fd, offset, kWhence[origin]);
  if (at < 0) {
    return ErrnoResult(errno);
  }
  if (position != nullptr) {
    *position = static_cast<uint64_t>(at);
  }
  return S_OK;
}

HRESULT FileSetSize(void* handle, uint64_t size) {
  if (ftruncate64(AsFile(handle)->fd, static_cast<off64_t>(size)) != 0) {
    return ErrnoResult(errno);
  }
  return S_OK;
}

// Unlike in FileStat, size must not be null.
HRESULT FileGetSize(void* handle, uint64_t* size) {
  struct stat64 st;
  if (fstat64(AsFile(handle)->fd, &st) != 0) {
    return ErrnoResult(errno);
  }
  *size = static_cast<uint64_t>(st.st_size);
  return S_OK;
}

WQFileTime Seconds(time_t s) {
  // Whole seconds only; s = 0 gives exactly WQTIME_UNIX_EPOCH.
  return static_cast<uint64_t>(s) * WQTIME_UNITS_PER_SECOND + WQTIME_UNIX_EPOCH;
}

HRESULT FileStat(void* handle, uint32_t* attributes, WQFileTime* creation, WQFileTime* access,
                 WQFileTime* modification, uint64_t* size) {
  struct stat64 st;
  if (fstat64(AsFile(handle)->fd, &st) != 0) {
    return ErrnoResult(errno);
  }
  if (attributes != nullptr) {
    *attributes = 0;
  }
  if (creation != nullptr) {
    *creation = Seconds(st.st_ctime);
  }
  if (access != nullptr) {
    *access = Seconds(st.st_atime);
  }
  if (modification != nullptr) {
    *modification = Seconds(st.st_mtime);
  }
  if (size != nullptr) {
    *size = static_cast<uint64_t>(st.st_size);
  }
  return S_OK;
}

constexpr MediumDescriptor kFileMedium = {
    L"FILE",  FileDuplicate, FileOpen, FileClose,   FileRead,    FileReadAt,
    FileWrite, FileWriteAt,  FileSeek, FileSetSize, FileGetSize, FileStat,
};

}  // namespace

const MediumDescriptor* WQCFM_FileMedium() { return &kFileMedium; }

// On success the handle owns fd and the last FileClose closes it; on failure fd stays with the
// caller.
HRESULT WQCFM_FileFromDescriptor(int fd, void** out) {
  if (fd < 0 || out == nullptr) {
    return E_INVALIDARG;
  }
  *out = new (std::nothrow) FileHandle{fd, 1};
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

int WQCFM_FileDescriptor(void* handle) { return handle == nullptr ? -1 : AsFile(handle)->fd; }
