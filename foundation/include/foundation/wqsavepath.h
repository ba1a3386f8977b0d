// Checks on a path a user names for output, before anything is written
// there. Another user may have prepared the name: a link at it or on the
// way to it, a FIFO, device or file of theirs under it, or a folder in
// which they can rename names. Root and the process's own user are trusted;
// anyone else is "another user". Paths are in the locale's code set.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "foundation/wqtypes.h"

// The folder a file named for output lies in, reached as every save
// reaches it: from descriptor to descriptor, a symbolic link followed only
// where it is the process's user's or root's (another user's is refused
// with E_NOT_PERMITTED, the failure's subject naming the link and its
// owner), and no component taken from a folder in which another user may
// rename names (E_NOT_PERMITTED, naming it). *folder is the folder held
// (O_RDONLY, the caller closes it), *name the last component, never
// followed, *resolved the path with the links resolved, for messages.
HRESULT WQFILE_OpenSaveFolder(const char* path, int* folder, std::string* name, std::string* resolved);

// A whole-file save: the new content goes to a file beside the target,
// created exclusively, and is renamed over the target only when complete.
// The target's folder is reached once, component by component, and held
// open from its checks to the rename and the folder's sync: every step
// acts on that descriptor, so a folder another user puts at its name (or
// at the name of a folder above it) meanwhile receives nothing.
class WQSaveTarget {
 public:
  WQSaveTarget() = default;
  ~WQSaveTarget();  // removes a file beside that was not committed
  WQSaveTarget(const WQSaveTarget&) = delete;
  WQSaveTarget& operator=(const WQSaveTarget&) = delete;

  // The folder is reached as by WQFILE_OpenSaveFolder; a link as the last
  // component is followed with followLast (by the same rule), else never. What lies at the target:
  // nothing, or a regular file, which a new file replaces: S_OK; a folder:
  // the code of EISDIR; with replace false, anything: E_EXISTS; a
  // character device or a FIFO: opened for writing, non-blocking (inPlace;
  // a FIFO without a reader gives the code of ENXIO at once); anything
  // else (a link, a socket, a block device): E_BAD_PATHNAME. Refused with
  // E_NOT_PERMITTED, naming it: a FIFO, device or file of another user in
  // a folder another user may write; for a new file renamed in, a folder
  // in which another user may rename names (they could swap the file
  // beside for one of theirs before the rename).
  HRESULT Open(const char* path, bool replace, bool followLast = false);
  // Before Open: a new file is made as the user and group owning the
  // folder the walk holds (only others than they must not rename in it);
  // the caller restores the ids (WQFILE_EndOwnerForNewFile) once the
  // target is gone.
  void NewFileAsFolderOwner() { asOwner_ = true; }
  // Before Open: the file beside is made in the folder above the target's
  // (the one the walk entered it from, held and judged the same way), so
  // a listing of the target's folder never shows it; where that folder is
  // on another mount or has another owner, or the walk came through ".."
  // or a link from the root, it is made beside the target after all.
  void BesideAbove() { besideAbove_ = true; }
  // Whether a save as the folder's owner could go to path (all the judging
  // of Open, nothing switched, made or opened for writing).
  static HRESULT Check(const char* path, bool replace);
  // The file beside the target, created with the mode the new file gets
  // (where the umask counts, as the kernel applies it); its name is "."
  // and the target's name (cut to 200 bytes), a random tag and suffix.
  // Until it is renamed, a SIGINT, SIGTERM or SIGHUP that ends the process
  // removes it.
  HRESULT CreateBeside(const char* suffix);
  // In place: flushes and closes the node. Else gives the file its mode,
  // flushes it, puts it at the target's name and syncs the folder through
  // syncFolder (fsync for NULL): a folder that cannot be synced is
  // reported, though the file is in place. Only the regular file the open
  // found and was allowed to replace is renamed over; a node found at a
  // name that was free stays, and the result is E_EXISTS.
  // Writes length bytes: into a FIFO or device within the process's wait
  // (WQFILE_WriteAllWithin), into the file beside as they come.
  HRESULT Write(const void* data, size_t length);
  HRESULT Commit(int (*syncFolder)(int fd));

  // The mode the new file gets: that of the regular file it replaces
  // (without execute bits; less the umask where the file was another
  // user's and others may write in the folder), else 0666 less the umask.
  // SetMode gives it this mode exactly, whatever the umask; both before
  // CreateBeside.
  void SetMode(mode_t mode) {
    mode_ = mode;
    lessUmask_ = false;
  }
  void LimitMode(mode_t widest) { mode_ &= widest; }

  // The target with the links on the way resolved, for messages.
  const std::string& path() const { return path_; }
  // The regular file the new one replaces, as seen in the folder held;
  // NULL for a new file or a device or FIFO written in place.
  const struct stat* replaced() const { return replacing_ ? &node_ : nullptr; }
  // The device's or FIFO's descriptor, or the new file's.
  int fd() const { return fd_; }
  bool inPlace() const { return inPlace_; }

 private:
  HRESULT CheckNode() const;
  HRESULT OpenInPlace();
  void BesideGone();
  int BesideFolder() const { return besideIn_ >= 0 ? besideIn_ : folder_; }
  HRESULT KeepModeMade();

  std::string path_;
  std::string name_;   // in the folder
  std::string beside_;  // the new file's name in the folder, until it is renamed
  int folder_ = -1;
  int besideIn_ = -1;  // the folder above, where the file beside is made there
  int fd_ = -1;
  struct stat node_ {};  // what was at the target, where something was
  mode_t mode_ = 0600;
  bool lessUmask_ = false;  // mode_ is still to lose the umask's bits
  int besideSlot_ = -1;     // for removal by a signal that ends the process
  bool ownAlone_ = false;
  bool asOwner_ = false;
  bool besideAbove_ = false;
  bool probe_ = false;
  bool inPlace_ = false;
  bool replacing_ = false;
};

// Ends the switch a save for a new file made (WQSaveTarget::NewFileAsFolderOwner).
void WQFILE_EndOwnerForNewFile();

// The name of the user, or its number where it has none.
std::wstring WQFILE_UserName(uid_t uid);
