// Writes a whole file without ever losing the old one: the content goes to a
// new file beside the target (created exclusively, so no planted link is
// followed), is flushed to disk, and only then renamed over the target
// (WQSaveTarget). Only a regular file is ever replaced: a character device
// or a FIFO at the target is written into, anything else is refused.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "foundation/wqsavepath.h"
#include "foundation/wqtypes.h"

class ReplacingWriter {
 public:
  ReplacingWriter() = default;
  ReplacingWriter(const ReplacingWriter&) = delete;
  ReplacingWriter& operator=(const ReplacingWriter&) = delete;

  // target in the locale's code set. A folder at the target gives the code
  // of EISDIR; a link, a socket or a block device E_BAD_PATHNAME; with
  // replace false anything at the target E_EXISTS. A FIFO without a reader
  // gives the code of ENXIO. Links on the way, nodes of other users and
  // folders others may rename in are refused (foundation/wqsavepath.h).
  // The new file gets the permission bits of a replaced regular file
  // (without execute bits; less the umask where the file was another
  // user's and others may write in the folder), else 0666 less the umask.
  // With followLast a link at the target is followed (by the same rule as
  // links on the way).
  HRESULT Begin(const char* target, bool replace = true, bool followLast = false);
  // Before Begin: a new file is made as the owner of the folder it lands in
  // (WQSaveTarget::NewFileAsFolderOwner).
  void NewFileAsFolderOwner() { target_.NewFileAsFolderOwner(); }
  // Before Begin: the file beside is made in the folder above the
  // target's (WQSaveTarget::BesideAbove).
  void BesideAbove() { target_.BesideAbove(); }
  // Before Begin, which creates the file with its mode: the mode the file
  // gets instead, whatever the umask.
  void SetMode(mode_t mode) { mode_ = mode; }
  // Before Begin: the file never gets more permission bits than these (a
  // copy takes no wider mode than its source).
  void LimitMode(mode_t widest) { widest_ = widest; }
  HRESULT Write(const void* data, size_t length);
  // Sets the times the file will carry (nanoseconds kept).
  HRESULT SetTimes(const struct timespec times[2]);
  // Flushes and renames over the target; where Begin was not to replace,
  // an existing target is left alone and the result is E_EXISTS.
  HRESULT Commit();

  int fd() const { return target_.fd(); }
  // The regular file replaced, as Begin found it (owner, mode); NULL for a
  // new file or a device or FIFO written in place.
  const struct stat* Replaced() const { return target_.replaced(); }
  // Whether the bytes go into a device or FIFO at the target (no new file).
  bool inPlace() const { return target_.inPlace(); }

 private:
  WQSaveTarget target_;
  mode_t mode_ = 0;
  mode_t widest_ = 0777;
};

// The folder part of a narrow path: "." for a bare name, "/" for a name in
// the root.
std::string WQFILE_FolderOf(const std::string& path);

// The process's umask, read without changing it.
mode_t WQFILE_CurrentUmask();
