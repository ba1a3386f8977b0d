#include "foundation/wqsavepath.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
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

// Whether a user other than root, the caller and trusted may rename names
// in the folder: its owner may; others only with write permission, and in
// a sticky folder only names they own.
bool MayBeRenamedByOthers(const struct stat& folder, uid_t trusted) {
  return (!Trusted(folder.st_uid) && folder.st_uid != trusted) ||
         ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0);
}

bool OthersMayRename(const struct stat& folder) { return MayBeRenamedByOthers(folder, geteuid()); }

HRESULT RefuseRename(const std::string& path) {
  WQERR_SetFailureSubjectRes(E_NOT_PERMITTED, kResOthersRename, Wide(path).c_str());
  return E_NOT_PERMITTED;
}

// The walk of every save, from descriptor to descriptor: each component is
// opened (O_PATH, never followed by the kernel) in the folder reached so
// far, where another user must not be able to rename it; a link is
// followed only when it is the caller's or root's, and read through its
// own descriptor; a component that cannot be reached fails there. The
// last component is then neither followed (with followLast, only when it
// is a link) nor entered: *name is it ("." where the path has none), and
// *held the folder it lies in, which the caller judges. *above, where
// asked for, is the folder the walk entered *held from (judged as every
// folder a component is taken from), or none after a ".." or a link that
// starts again from the root.
HRESULT Walk(const char* path, bool followLast, std::string* resolved, Fd* held, std::string* name,
             Fd* above = nullptr) {
  Fd unused;
  if (above == nullptr) {
    above = &unused;
  }
  std::string done = path[0] == '/' ? "/" : "";
  Fd at;
  at.reset(open(done.empty() ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) {
    return WQSYS_LastErrnoResult();
  }
  bool atJudged = false;  // whether names in the folder at were found safe
  *name = ".";
  std::vector<std::string> rest;
  PushComponents(path, &rest);
  int links = 0;
  while (!rest.empty()) {
    const std::string part = rest.back();
    rest.pop_back();
    if (rest.empty() && !followLast) {
      *name = part;
      done = Join(done, part);
      break;
    }
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      done = Up(done);
      above->reset(-1);
      at.reset(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (at.get() < 0) {
        return WQSYS_LastErrnoResult();
      }
      atJudged = false;
      continue;
    }
    const std::string next = Join(done, part);
    struct stat st {};
    Fd node;
    node.reset(openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (rest.empty() && (node.get() < 0 ? errno == ENOENT : fstat(node.get(), &st) == 0 && !S_ISLNK(st.st_mode))) {
      *name = part;  // a last component that is no link: the name to save at
      done = next;
      break;
    }
    if (node.get() < 0 || fstat(node.get(), &st) != 0) {
      return WQSYS_LastErrnoResult();
    }
    if (S_ISLNK(st.st_mode) && !Trusted(st.st_uid)) {
      WQERR_SetFailureSubjectRes(E_NOT_PERMITTED, kResOthersLink, Wide(next).c_str(),
                                 WQFILE_UserName(st.st_uid).c_str());
      return E_NOT_PERMITTED;
    }
    // Another user who may rename names here could have put this one here,
    // even one of root's: it leads where they chose.
    if (!atJudged) {
      struct stat folder {};
      if (fstat(at.get(), &folder) != 0) {
        return WQSYS_LastErrnoResult();
      }
      if (OthersMayRename(folder)) {
        return RefuseRename(next);
      }
      atJudged = true;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      above->reset(at.release());
      at.reset(node.release());
      atJudged = false;
      continue;
    }
    if (++links > kMostLinks) {
      return WQSYS_ErrnoResult(ELOOP);
    }
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    // Read through the descriptor judged: not another link put at its name.
    const ssize_t n = readlinkat(node.get(), "", link.data(), link.size());
    if (n < 0) {
      return WQSYS_LastErrnoResult();
    }
    if (n == 0 || static_cast<size_t>(n) >= link.size()) {
      return WQSYS_ErrnoResult(ENOENT);  // emptied or grown while read
    }
    link.resize(static_cast<size_t>(n));
    if (link[0] == '/') {
      done = "/";
      above->reset(-1);
      at.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (at.get() < 0) {
        return WQSYS_LastErrnoResult();
      }
      atJudged = false;
    }
    PushComponents(link, &rest);
  }
  // The folder itself, opened through the descriptor that reached it.
  held->reset(openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (held->get() < 0) {
    return WQSYS_LastErrnoResult();
  }
  *resolved = done.empty() ? "." : done;
  return S_OK;
}

}  // namespace


void WQFILE_EndOwnerForNewFile() { WQPROC_RestoreIds(); }

std::wstring WQFILE_UserName(uid_t uid) {
  std::string buffer(16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return Wide(entry.pw_name);
  }
  return std::to_wstring(uid);
}

HRESULT WQFILE_OpenSaveFolder(const char* path, int* folder, std::string* name, std::string* resolved) {
  if (path == nullptr || *path == '\0' || folder == nullptr || name == nullptr || resolved == nullptr) {
    return E_INVALIDARG;
  }
  try {
    Fd held;
    const HRESULT hr = Walk(path, false, resolved, &held, name);
    if (SUCCEEDED(hr)) {
      *folder = held.release();
    }
    return hr;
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

// Whether a file made in the folder above can be renamed into the folder:
// the same mount (else EXDEV), and the same owner, who makes the file
// there when a new file is made as the folder's owner.
bool OneMountOneOwner(int above, int folder, const struct stat& folderSt) {
  struct statx a {}, f {};
  constexpr unsigned kWant = STATX_MNT_ID | STATX_UID;
  if (statx(above, "", AT_EMPTY_PATH, kWant, &a) != 0 || statx(folder, "", AT_EMPTY_PATH, kWant, &f) != 0) {
    return false;
  }
  return (a.stx_mask & f.stx_mask & kWant) == kWant && a.stx_mnt_id == f.stx_mnt_id &&
         a.stx_uid == folderSt.st_uid && f.stx_uid == folderSt.st_uid;
}

// Whether only the process's user (or root) may write in the folder.
bool FolderIsOwnAlone(const struct stat& folder) {
  return Trusted(folder.st_uid) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

HRESULT WQSaveTarget::Check(const char* path, bool replace) {
  WQSaveTarget target;
  target.asOwner_ = true;
  target.probe_ = true;
  return target.Open(path, replace);
}

HRESULT WQSaveTarget::Open(const char* path, bool replace, bool followLast) {
  if (path == nullptr || *path == '\0' || folder_ >= 0) {
    return E_INVALIDARG;
  }
  if (void (*hook)(const char*) = g_beginHook.load()) {
    hook(path);
  }
  try {
    Fd folder;
    Fd above;
    HRESULT hr = Walk(path, followLast, &path_, &folder, &name_, besideAbove_ ? &above : nullptr);
    if (FAILED(hr)) {
      return hr;
    }
    folder_ = folder.release();
    // Every check below looks at the folder held and at the name in it.
    struct stat dir {};
    if (fstat(folder_, &dir) != 0) {
      return WQSYS_LastErrnoResult();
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
    // A new file made as the folder's owner is theirs anyway: only others
    // than they must not rename in the folder.
    const bool asOwner = asOwner_ && !replacing_;
    if (MayBeRenamedByOthers(dir, asOwner ? dir.st_uid : geteuid())) {
      return RefuseRename(path_);
    }
    if (probe_) {
      return S_OK;
    }
    if (above.get() >= 0 && OneMountOneOwner(above.get(), folder_, dir)) {
      // Opened from the reference the walk holds (no name looked up again),
      // for a descriptor the folder can be synced through.
      besideIn_ = openat(above.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (asOwner) {
      // Who the file is made as comes from the folder held, judged above
      // as the caller; failing to switch only means making it as ourselves.
      WQPROC_SetEffectiveIds(dir.st_uid, dir.st_gid);
      if (void (*hook)(const char*) = g_ownerSwitchHook.load()) {
        hook(WQFILE_FolderOf(path_).c_str());
      }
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
