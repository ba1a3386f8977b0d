#include "files/replace_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/wqfile.h"
#include "foundation/wqfilelock.h"
#include "foundation/wqguid.h"
#include "foundation/wqsidefiles.h"
#include "seams.h"
#include "system/errno_result.h"

namespace {

using wqseam::g_folderSync;
using wqseam::g_inPlaceSync;
using wqseam::g_renameHook;

// The name of a file beside the target may be this long at most before its
// tag, to stay within the name limit.
constexpr size_t kMostBeside = 200;

}  // namespace

void WQFILE_BeforeRename(const char* temp, const char* target) {
  if (void (*hook)(const char*, const char*) = g_renameHook.load()) {
    hook(temp, target);
  }
}

std::string WQFILE_FolderOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') {
    --end;
  }
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) {
    return ".";
  }
  while (slash > 0 && path[slash - 1] == '/') {
    --slash;
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

mode_t WQFILE_CurrentUmask() {
  FILE* status = fopen("/proc/self/status", "re");
  if (status != nullptr) {
    char line[256];
    while (fgets(line, sizeof(line), status) != nullptr) {
      unsigned mask = 0;
      if (sscanf(line, "Umask: %o", &mask) == 1) {
        fclose(status);
        return static_cast<mode_t>(mask & 0777);
      }
    }
    fclose(status);
  }
  // Unknown (no /proc): as narrow as any umask, so nothing gets wider than
  // the process allows.
  return 077;
}

namespace {

// Flushes and closes a device or FIFO a save wrote into in place.
HRESULT FinishSaveInPlace(int fd) {
  // A device that cannot sync (a terminal, /dev/null) has nothing to sync.
  int (*sync)(int) = g_inPlaceSync.load();
  HRESULT hr = (sync != nullptr ? sync : fsync)(fd) == 0 || errno == EINVAL || errno == EROFS ? S_OK : WQSYS_LastErrnoResult();
  if (close(fd) != 0 && SUCCEEDED(hr)) {
    hr = WQSYS_LastErrnoResult();
  }
  return hr;
}

}  // namespace

// --- the file beside the target and its rename, in the folder held --------

WQSaveTarget::~WQSaveTarget() {
  if (fd_ >= 0) {
    close(fd_);
  }
  if (!beside_.empty()) {
    unlinkat(BesideFolder(), beside_.c_str(), 0);
    BesideGone();
  }
  if (besideIn_ >= 0) {
    close(besideIn_);
  }
  if (folder_ >= 0) {
    close(folder_);
  }
}

HRESULT WQSaveTarget::CreateBeside(const char* suffix) {
  if (folder_ < 0 || fd_ >= 0 || suffix == nullptr) {
    return E_UNEXPECTED;
  }
  try {
    const std::string base = "." + name_.substr(0, kMostBeside) + ".";
    for (int attempt = 0; attempt < 16; ++attempt) {
      GUID g{};
      HRESULT hr = WQGUID_CreateRandom(&g);
      if (FAILED(hr)) {
        return hr;
      }
      char tag[24];
      snprintf(tag, sizeof tag, "%08x%04x%04x", static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
               static_cast<unsigned>(g.Data3));
      std::string beside = base + tag + suffix;
      // Made with its final mode from the first byte: the kernel takes off
      // what the umask (or the folder's default ACL) takes off, with or
      // without /proc to read the umask from.
      fd_ = openat(BesideFolder(), beside.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_ & 0666);
      if (fd_ >= 0) {
        beside_ = std::move(beside);
        besideSlot_ = WQFILE_RegisterSideFile(BesideFolder(), beside_.c_str());
        return lessUmask_ ? KeepModeMade() : S_OK;
      }
      if (errno != EEXIST) {
        return WQSYS_LastErrnoResult();
      }
    }
    return WQSYS_ErrnoResult(EEXIST);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT WQSaveTarget::Write(const void* data, size_t length) {
  if (inPlace_) {
    return WQFILE_WriteAllWithin(fd_, data, length, path_.c_str());
  }
  // Our own file beside the target: nothing to wait for, no reader to lose.
  const auto* at = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = write(fd_, at, length);
    if (n > 0) {
      at += n;
      length -= static_cast<size_t>(n);
    } else if (n == 0) {
      return E_WRITE_FAULT;
    } else if (errno != EINTR) {
      return WQSYS_LastErrnoResult();
    }
  }
  return S_OK;
}

HRESULT WQSaveTarget::Commit(int (*syncFolder)(int fd)) {
  if (inPlace_ && fd_ >= 0) {
    // Neither mode nor name change.
    const int fd = fd_;
    fd_ = -1;
    return FinishSaveInPlace(fd);
  }
  if (fd_ < 0 || beside_.empty()) {
    return E_UNEXPECTED;
  }
  // Mode first, while the file is still ours alone under its private name.
  if (fchmod(fd_, mode_) != 0 || fsync(fd_) != 0) {
    return WQSYS_LastErrnoResult();
  }
  const int rc = close(fd_);
  fd_ = -1;
  if (rc != 0) {
    return WQSYS_LastErrnoResult();
  }
  if (g_renameHook.load() != nullptr) {
    const std::string folder = WQFILE_FolderOf(path_);
    const std::string in = besideIn_ >= 0 ? WQFILE_FolderOf(folder) : folder;
    WQFILE_BeforeRename((in + "/" + beside_).c_str(), path_.c_str());
  }
  const int besideIn = BesideFolder();
  const char* from = beside_.c_str();
  const char* to = name_.c_str();
  // Replace only what the open found and checked: a node another user made
  // at a free name since is not renamed over.
  if (replacing_) {
    if (renameat(besideIn, from, folder_, to) != 0) {
      return WQSYS_LastErrnoResult();
    }
    BesideGone();
  } else if (renameat2(besideIn, from, folder_, to, RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      return E_EXISTS;
    }
    if (errno != EINVAL && errno != ENOSYS) {
      return WQSYS_LastErrnoResult();
    }
    // A file system without the no-replace rename: a hard link fails the
    // same way on an existing target.
    if (linkat(besideIn, from, folder_, to, 0) != 0) {
      return errno == EEXIST ? E_EXISTS : WQSYS_LastErrnoResult();
    }
    if (unlinkat(besideIn, from, 0) == 0) {
      BesideGone();  // else the destructor tries again
    }
  } else {
    BesideGone();
  }
  // The new name is on disk only once the folder is. A file made in the
  // folder above keeps its name there, a second name of the new file,
  // until that folder is on disk too.
  int (*const sync)(int) = syncFolder != nullptr ? syncFolder : fsync;
  for (const int synced : {folder_, besideIn_}) {
    if (synced >= 0 && sync(synced) != 0 && errno != EINVAL) {
      return WQSYS_LastErrnoResult();
    }
  }
  return S_OK;
}

void WQSaveTarget::BesideGone() {
  beside_.clear();
  WQFILE_ReleaseSideFile(besideSlot_);
  besideSlot_ = -1;
}

HRESULT WQSaveTarget::KeepModeMade() {
  struct stat made {};
  if (fstat(fd_, &made) != 0) {
    return WQSYS_LastErrnoResult();
  }
  mode_ = made.st_mode & 0666;
  lessUmask_ = false;
  return S_OK;
}

// --- ReplacingWriter ----------------------------------------------------------

HRESULT ReplacingWriter::Begin(const char* target, bool replace, bool followLast) {
  HRESULT hr = target_.Open(target, replace, followLast);
  if (SUCCEEDED(hr) && !target_.inPlace()) {
    if (mode_ != 0) {
      target_.SetMode(mode_);
    }
    target_.LimitMode(widest_);
    hr = target_.CreateBeside("");
  }
  return hr;
}

HRESULT ReplacingWriter::Write(const void* data, size_t length) {
  return target_.Write(data, length);
}

HRESULT ReplacingWriter::SetTimes(const struct timespec times[2]) {
  if (target_.inPlace()) {
    return S_OK;  // a device's times are not the copy's
  }
  return futimens(target_.fd(), times) == 0 ? S_OK : WQSYS_LastErrnoResult();
}

HRESULT ReplacingWriter::Commit() { return target_.Commit(g_folderSync.load()); }
