#include "foundation/wqsavepath.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "files/replace_writer.h"
#include "foundation/wqconv.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "foundation/wqproc.h"
#include "seams.h"
#include "system/errno_result.h"

namespace {

// Catalogue texts of the subjects below.
constexpr uint32_t kResOthersLink = 0x6032A;
constexpr uint32_t kResOthersNode = 0x6032B;
constexpr uint32_t kResOthersRename = 0x6032C;

// A link of this depth is a loop, as the kernel counts.
constexpr int kMostLinks = 40;

using wqseam::g_beginHook;
using wqseam::g_folderHook;
using wqseam::g_inPlaceOpenHook;
using wqseam::g_ownerSwitchHook;
using wqseam::g_targetHook;

// The folder this thread's save switched identity for: the new file may be
// created only in that folder, not in one put at its name since.
struct ExpectedFolder {
  bool set = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
thread_local ExpectedFolder t_expected;

bool Trusted(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::wstring Wide(const std::string& text) {
  wchar_t* wide = nullptr;
  if (FAILED(WQSTR_LocaleToWide(text.c_str(), &wide))) {
    return L"?";
  }
  std::wstring out = wide;
  free(wide);
  return out;
}

// The components of path, the last one first.
void PushComponents(const std::string& path, std::vector<std::string>* stack) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) {
      parts.push_back(path.substr(at, end - at));
    }
    at = end + 1;
  }
  stack->insert(stack->end(), parts.rbegin(), parts.rend());
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder == "/" ? "/" + name : folder + "/" + name;
}

// One level up from a path with no links in it: taking off its last
// component is the same as going through "..".
std::string Up(const std::string& path) {
  if (path.empty() || path == ".." || (path.size() > 2 && path.compare(path.size() - 3, 3, "/..") == 0)) {
    return Join(path, "..");
  }
  if (path == "/") {
    return path;
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : slash == 0 ? "/" : path.substr(0, slash);
}

// A descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The walk of WQFILE_ResolveSavePath. With held given it goes from
// descriptor to descriptor: each component is opened (O_PATH, never
// followed by the kernel) in the folder reached so far, a link is judged
// and read through its own descriptor, and a component that cannot be
// reached fails there. The last component is then neither followed nor
// entered: *name is it ("." where the path has none), and *held the
// folder it lies in.
HRESULT Walk(const char* path, bool followLast, std::string* resolved, Fd* held, std::string* name) {
  const bool hold = held != nullptr;
  std::string done = path[0] == '/' ? "/" : "";
  Fd at;
  if (hold) {
    at.reset(open(done.empty() ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) {
      return WQSYS_LastErrnoResult();
    }
    *name = ".";
  }
  std::vector<std::string> rest;
  PushComponents(path, &rest);
  int links = 0;
  while (!rest.empty()) {
    const std::string part = rest.back();
    rest.pop_back();
    const bool last = rest.empty() && !followLast;
    if (last && hold) {
      *name = part;
      done = Join(done, part);
      break;
    }
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      done = Up(done);
      if (hold) {
        at.reset(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (at.get() < 0) {
          return WQSYS_LastErrnoResult();
        }
      }
      continue;
    }
    const std::string next = Join(done, part);
    struct stat st {};
    Fd node;
    if (hold) {
      node.reset(openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (node.get() < 0 || fstat(node.get(), &st) != 0) {
        return WQSYS_LastErrnoResult();
      }
    } else if (last || lstat(next.c_str(), &st) != 0) {
      st.st_mode = 0;  // what is missing or no folder fails where it is used
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      if (hold) {
        at.reset(node.release());
      }
      continue;
    }
    if (!Trusted(st.st_uid)) {
      WQERR_SetFailureSubjectRes(E_NOT_PERMITTED, kResOthersLink, Wide(next).c_str(),
                                 WQFILE_UserName(st.st_uid).c_str());
      return E_NOT_PERMITTED;
    }
    if (++links > kMostLinks) {
      return WQSYS_ErrnoResult(ELOOP);
    }
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    // Read through the descriptor judged: not another link put at its name.
    const ssize_t n = hold ? readlinkat(node.get(), "", link.data(), link.size())
                           : readlink(next.c_str(), link.data(), link.size());
    if (n < 0) {
      return WQSYS_LastErrnoResult();
    }
    if (n == 0 || static_cast<size_t>(n) >= link.size()) {
      return WQSYS_ErrnoResult(ENOENT);  // emptied or grown while read
    }
    link.resize(static_cast<size_t>(n));
    if (link[0] == '/') {
      done = "/";
      if (hold) {
        at.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (at.get() < 0) {
          return WQSYS_LastErrnoResult();
        }
      }
    }
    PushComponents(link, &rest);
  }
  if (hold) {
    // The folder itself, opened through the descriptor that reached it.
    held->reset(openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held->get() < 0) {
      return WQSYS_LastErrnoResult();
    }
  }
  *resolved = done.empty() ? "." : done;
  return S_OK;
}

// Whether another user may rename names in the folder: its owner may; others
// only with write permission, and in a sticky folder only names they own.
bool OthersMayRename(const struct stat& folder) {
  return !Trusted(folder.st_uid) || ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0);
}

}  // namespace


void WQFILE_BecomeOwnerForNewFile(const char* folder) {
  struct stat st {};
  if (folder == nullptr || stat(folder, &st) != 0) {
    return;  // no switch: the file is created as ourselves
  }
  // Failing to switch only means creating as ourselves.
  WQPROC_SetEffectiveIds(st.st_uid, st.st_gid);
  t_expected = {true, st.st_dev, st.st_ino};
  if (void (*hook)(const char*) = g_ownerSwitchHook.load()) {
    hook(folder);
  }
}

void WQFILE_EndOwnerForNewFile() {
  t_expected = {};
  WQPROC_RestoreIds();
}

std::wstring WQFILE_UserName(uid_t uid) {
  std::string buffer(16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return Wide(entry.pw_name);
  }
  return std::to_wstring(uid);
}

HRESULT WQFILE_ResolveSavePath(const char* path, bool followLast, std::string* resolved) {
  if (path == nullptr || *path == '\0' || resolved == nullptr) {
    return E_INVALIDARG;
  }
  try {
    return Walk(path, followLast, resolved, nullptr, nullptr);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

namespace {

// Whether the descriptor leads to the node judged: the same kind, device
// and inode; else it was swapped since (E_BAD_PATHNAME, as a swap found
// anywhere else).
HRESULT SameNode(int fd, const struct stat& judged) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return WQSYS_LastErrnoResult();
  }
  if ((st.st_mode & S_IFMT) != (judged.st_mode & S_IFMT) || st.st_dev != judged.st_dev || st.st_ino != judged.st_ino) {
    return E_BAD_PATHNAME;
  }
  return S_OK;
}

// Whether only the process's user (or root) may write in the folder.
bool FolderIsOwnAlone(const struct stat& folder) {
  return Trusted(folder.st_uid) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

HRESULT WQSaveTarget::Open(const char* path, bool replace) {
  if (path == nullptr || *path == '\0' || folder_ >= 0) {
    return E_INVALIDARG;
  }
  if (void (*hook)(const char*) = g_beginHook.load()) {
    hook(path);
  }
  try {
    Fd folder;
    HRESULT hr = Walk(path, false, &path_, &folder, &name_);
    if (FAILED(hr)) {
      return hr;
    }
    folder_ = folder.release();
    // Every check below looks at the folder held and at the name in it.
    struct stat dir {};
    if (fstat(folder_, &dir) != 0) {
      return WQSYS_LastErrnoResult();
    }
    // The identity chosen for a new file was that of the folder then at
    // this name; another folder put there since would get a file of theirs.
    if (t_expected.set && (dir.st_dev != t_expected.dev || dir.st_ino != t_expected.ino)) {
      WQERR_SetFailureSubjectRes(E_NOT_PERMITTED, kResOthersRename, Wide(path_).c_str());
      return E_NOT_PERMITTED;
    }
    ownAlone_ = FolderIsOwnAlone(dir);
    if (fstatat(folder_, name_.c_str(), &node_, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(node_.st_mode)) {
        return WQSYS_ErrnoResult(EISDIR);
      }
      if (!replace) {
        return E_EXISTS;
      }
      if (!S_ISREG(node_.st_mode)) {
        return OpenInPlace();
      }
      if (FAILED(hr = CheckNode())) {
        return hr;
      }
      replacing_ = true;
      mode_ = node_.st_mode & 0666;
      // Not ours: no wider than ours would be.
      lessUmask_ = !ownAlone_ && node_.st_uid != geteuid();
    } else if (errno != ENOENT) {
      return WQSYS_LastErrnoResult();
    } else {
      mode_ = 0666;
      lessUmask_ = true;
    }
    if (OthersMayRename(dir)) {
      WQERR_SetFailureSubjectRes(E_NOT_PERMITTED, kResOthersRename, Wide(path_).c_str());
      return E_NOT_PERMITTED;
    }
    if (void (*hook)(const char*) = g_folderHook.load()) {
      hook(WQFILE_FolderOf(path_).c_str());
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// A node of another user at the target, in a folder another user may write.
HRESULT WQSaveTarget::CheckNode() const {
  if (ownAlone_ || Trusted(node_.st_uid)) {
    return S_OK;
  }
  WQERR_SetFailureSubjectRes(E_NOT_PERMITTED, kResOthersNode, Wide(path_).c_str(),
                             WQFILE_UserName(node_.st_uid).c_str());
  return E_NOT_PERMITTED;
}

HRESULT WQSaveTarget::OpenInPlace() {
  if (!S_ISCHR(node_.st_mode) && !S_ISFIFO(node_.st_mode)) {
    // A link, a socket or a block device: a rename would put a file in its
    // place, and what it stood for would be gone.
    return E_BAD_PATHNAME;
  }
  // Another user's node is not opened at all: opening a device may act.
  HRESULT hr = CheckNode();
  if (FAILED(hr)) {
    return hr;
  }
  if (void (*hook)(const char*) = g_targetHook.load()) {
    hook(path_.c_str());
  }
  // The node at the name is first taken as a bare reference (O_PATH: no
  // driver is opened, no FIFO's reader woken) and must be the node judged;
  // only then is that very node opened, through its reference, never a
  // node put at the name since. The open never waits: a FIFO without a
  // reader fails at once (ENXIO) rather than holding the program up. It
  // stays non-blocking: writes wait for room only within the process's wait.
  constexpr int kWriteFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd ref;
  ref.reset(openat(folder_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (ref.get() < 0) {
    return WQSYS_LastErrnoResult();
  }
  if (FAILED(hr = SameNode(ref.get(), node_))) {
    return hr;
  }
  if (void (*hook)(const char*) = g_inPlaceOpenHook.load()) {
    hook(path_.c_str());
  }
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", ref.get());
  Fd opened;
  opened.reset(open(self, kWriteFlags));
  if (opened.get() < 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
    // No /proc: the name is opened again only where no other user can put
    // a node at it, and written only when it is still the node judged.
    if (!ownAlone_) {
      return E_BAD_PATHNAME;
    }
    opened.reset(openat(folder_, name_.c_str(), kWriteFlags | O_NOFOLLOW));
    if (opened.get() >= 0 && FAILED(hr = SameNode(opened.get(), node_))) {
      return hr;
    }
  }
  if (opened.get() < 0) {
    return WQSYS_LastErrnoResult();
  }
  fd_ = opened.release();
  inPlace_ = true;
  return S_OK;
}
