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
#include "foundation/wqsavepath.h"
#include "system/errno_result.h"

namespace {

std::atomic<void (*)(const char*)> g_targetHook{nullptr};
std::atomic<void (*)(const char*, const char*)> g_renameHook{nullptr};
std::atomic<int (*)(int)> g_inPlaceSync{nullptr};
std::atomic<int (*)(int)> g_folderSync{nullptr};

}  // namespace

void WQFILE_SetSaveTargetHookForTests(void (*hook)(const char* path)) { g_targetHook.store(hook); }
void WQFILE_SetBeforeRenameHookForTests(void (*hook)(const char* temp, const char* target)) {
  g_renameHook.store(hook);
}
void WQFILE_SetInPlaceSyncForTests(int (*sync)(int fd)) { g_inPlaceSync.store(sync); }
void WQFILE_SetFolderSyncForTests(int (*sync)(int fd)) { g_folderSync.store(sync); }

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
  return 022;
}

ReplacingWriter::~ReplacingWriter() {
  if (fd_ >= 0) {
    close(fd_);
  }
  if (!temp_.empty()) {
    unlink(temp_.c_str());
  }
}

HRESULT ReplacingWriter::Begin(const char* target, bool replace) {
  if (target == nullptr || *target == '\0') {
    return E_INVALIDARG;
  }
  try {
    HRESULT hr = WQFILE_ResolveSavePath(target, false, &target_);
    if (FAILED(hr)) {
      return hr;
    }
    folder_ = WQFILE_FolderOf(target_);
    struct stat st;
    if (lstat(target_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        return WQSYS_ErrnoResult(EISDIR);
      }
      if (!replace) {
        return E_EXISTS;
      }
      if (!S_ISREG(st.st_mode)) {
        hr = WQFILE_OpenSaveTarget(target_.c_str(), &fd_);
        inPlace_ = hr == S_OK;
        // S_FALSE: something else took the name since; it is not written.
        return hr == S_FALSE ? E_BAD_PATHNAME : hr;
      }
      if (FAILED(hr = WQFILE_CheckSaveNode(target_.c_str(), st, &ownAlone_))) {
        return hr;
      }
      mode_ = st.st_mode & 0666;
      if (!ownAlone_ && st.st_uid != geteuid()) {
        mode_ &= ~WQFILE_CurrentUmask();  // not ours: no wider than ours would be
      }
    } else {
      mode_ = 0666 & ~WQFILE_CurrentUmask();
    }
    if (FAILED(hr = WQFILE_CheckRenameFolder(target_.c_str()))) {
      return hr;
    }
    std::string name = target_.substr(target_.find_last_of('/') == std::string::npos ? 0
                                                                                   : target_.find_last_of('/') + 1);
    if (name.size() > 200) {
      name.resize(200);  // the temporary name must stay within the name limit
    }
    std::string pattern = folder_ + "/." + name + ".XXXXXX";
    if (folder_ == "/") {
      pattern = "/." + name + ".XXXXXX";
    }
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
      return WQSYS_LastErrnoResult();
    }
    temp_ = pattern;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT WQFILE_OpenSaveTarget(const char* path, int* fd) {
  if (path == nullptr || fd == nullptr) {
    return E_INVALIDARG;
  }
  *fd = -1;
  struct stat seen;
  if (lstat(path, &seen) != 0 || S_ISREG(seen.st_mode)) {
    return S_FALSE;
  }
  if (S_ISDIR(seen.st_mode)) {
    return WQSYS_ErrnoResult(EISDIR);
  }
  if (!S_ISCHR(seen.st_mode) && !S_ISFIFO(seen.st_mode)) {
    // A link, a socket or a block device: a rename would put a file in its
    // place, and what it stood for would be gone.
    return E_BAD_PATHNAME;
  }
  // Another user's node is not opened at all: opening a device may act.
  HRESULT hr = WQFILE_CheckSaveNode(path, seen, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  if (void (*hook)(const char*) = g_targetHook.load()) {
    hook(path);
  }
  // The open never waits: a FIFO without a reader fails at once (ENXIO)
  // rather than holding the program up; and the descriptor must lead to
  // the node seen, not to a file put in its place since. It stays
  // non-blocking: writes wait for room only within the process's wait.
  const int opened = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) {
    return WQSYS_LastErrnoResult();
  }
  struct stat st;
  if (fstat(opened, &st) != 0) {
    hr = WQSYS_LastErrnoResult();
    close(opened);
    return hr;
  }
  if ((st.st_mode & S_IFMT) != (seen.st_mode & S_IFMT) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    close(opened);
    return E_BAD_PATHNAME;
  }
  *fd = opened;
  return S_OK;
}

HRESULT WQFILE_FinishSaveInPlace(int fd) {
  // A device that cannot sync (a terminal, /dev/null) has nothing to sync.
  int (*sync)(int) = g_inPlaceSync.load();
  HRESULT hr = (sync != nullptr ? sync : fsync)(fd) == 0 || errno == EINVAL || errno == EROFS ? S_OK : WQSYS_LastErrnoResult();
  if (close(fd) != 0 && SUCCEEDED(hr)) {
    hr = WQSYS_LastErrnoResult();
  }
  return hr;
}

HRESULT ReplacingWriter::Write(const void* data, size_t length) {
  return WQFILE_WriteAllWithin(fd_, data, length, target_.c_str());
}

HRESULT ReplacingWriter::SetTimes(const struct timespec times[2]) {
  if (inPlace_) {
    return S_OK;  // a device's times are not the copy's
  }
  return futimens(fd_, times) == 0 ? S_OK : WQSYS_LastErrnoResult();
}

HRESULT ReplacingWriter::Commit(bool replace) {
  if (inPlace_ && fd_ >= 0) {
    // Neither mode nor name change.
    const int fd = fd_;
    fd_ = -1;
    return WQFILE_FinishSaveInPlace(fd);
  }
  if (fd_ < 0 || temp_.empty()) {
    return E_UNEXPECTED;
  }
  if (fchmod(fd_, mode_) != 0 || fsync(fd_) != 0) {
    return WQSYS_LastErrnoResult();
  }
  int rc = close(fd_);
  fd_ = -1;
  if (rc != 0) {
    return WQSYS_LastErrnoResult();
  }
  if (void (*hook)(const char*, const char*) = g_renameHook.load()) {
    hook(temp_.c_str(), target_.c_str());
  }
  if (replace) {
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
      return WQSYS_LastErrnoResult();
    }
  } else if (renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      return E_EXISTS;
    }
    if (errno != EINVAL && errno != ENOSYS) {
      return WQSYS_LastErrnoResult();
    }
    // A file system without the no-replace rename: a hard link fails the
    // same way on an existing target.
    if (link(temp_.c_str(), target_.c_str()) != 0) {
      return errno == EEXIST ? E_EXISTS : WQSYS_LastErrnoResult();
    }
    unlink(temp_.c_str());
  }
  temp_.clear();
  // The new name is on disk only once the folder is: a save whose folder
  // cannot be synced says so (the file is in place).
  int dir = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return WQSYS_LastErrnoResult();
  }
  int (*sync)(int) = g_folderSync.load();
  HRESULT hr = (sync != nullptr ? sync : fsync)(dir) == 0 || errno == EINVAL ? S_OK : WQSYS_LastErrnoResult();
  close(dir);
  return hr;
}
