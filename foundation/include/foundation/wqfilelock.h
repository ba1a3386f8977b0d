// Files that several processes share and change whole: open under flock,
// read and write through the locked descriptor, and the stamp that tells
// whether a file changed since it was read.
//
// A lock is only worth something on the file the path still names, so the
// openers below check after locking that the path was not replaced or
// removed meanwhile, and try again when it was.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "foundation/wqtypes.h"

// Held by an edit or a read while it has the file open and locked.
struct WQFileLock {
  int32_t locked;  // 1 while flock is held
  int32_t fd;      // -1 for none
};

inline constexpr WQFileLock WQFILELOCK_INIT = {0, -1};

// When locked: flock(LOCK_UN) (an error is ignored) and the flag cleared;
// then the descriptor is closed and set to -1.
void WQFILE_UnlockAndClose(WQFileLock* lock);

// What identifies one version of a file: device, inode, size and the
// modification and change times with their nanoseconds.
struct WQFileStamp {
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  int64_t modifiedSeconds;
  int64_t modifiedNanoseconds;
  int64_t changedSeconds;
  int64_t changedNanoseconds;
};

bool WQFILE_SameStamp(const WQFileStamp& a, const WQFileStamp& b);
// E_FILE_NOT_FOUND when nothing is at the path.
HRESULT WQFILE_GetStamp(const wchar_t* path, WQFileStamp* stamp);

// How long the openers below wait for locks that other processes hold
// (5000 ms at start; 0 tries once): all waits of the process together since
// it started or since the last call, so a command that meets several held
// files waits that long once. Any user who can read a shared file can lock
// it, so no opener waits for ever: past the wait they fail with
// E_SHARING_VIOLATION, naming the file. A file found held past a whole wait
// is tried only once by later openers of the process, until its lock comes.
// The bound is for a lock held without end: a wait during which another
// process saved the file (replaced it, or changed its size or time) is given
// back, and the opener goes on to what the path names then; what is given
// back is at most 11 bounds in all, so twelve bounds end any wait.
void WQFILE_SetLockWait(uint32_t milliseconds);
uint32_t WQFILE_GetLockWait();

// Writes all the bytes, going on after short writes and signals. Where a
// non-blocking descriptor (a FIFO or device) has no room, waits for it
// within what is left of the process's wait above, then fails with
// E_TIMEOUT naming path (locale code set). A descriptor that reports an
// error or hang-up while waited on ends the write at once: with the
// write's error (EPIPE for a reader that went away, never SIGPIPE), or
// E_WRITE_FAULT naming path where it gives none.
HRESULT WQFILE_WriteAllWithin(int fd, const void* data, size_t length, const char* path);

// flock on a file or folder the caller has open, waiting like the openers
// below; E_SHARING_VIOLATION when the lock did not come. The second form
// names path as the failure's subject.
HRESULT WQFILE_LockOpenFile(int fd, int exclusive);
HRESULT WQFILE_LockWithin(int fd, int exclusive, const wchar_t* path);

// Opens the file read-only under a shared lock; E_FILE_NOT_FOUND when it does
// not exist.
HRESULT WQFILE_OpenLockedShared(const wchar_t* path, WQFileLock* lock);
// The same for a file that its writers only ever replace whole (a new file
// renamed over it), so that any version the path names can be read without
// lock: when the lock does not come within the wait, the file is opened
// unlocked (locked stays 0) and its last content is read.
HRESULT WQFILE_OpenForReading(const wchar_t* path, WQFileLock* lock);
// Opens the file read-write under an exclusive lock. With create, a missing
// file is created empty (as the owner of its folder when the program runs as
// root) and *created is set to 1; another process may then hold the lock
// first and fill it.
HRESULT WQFILE_OpenLockedExclusive(const wchar_t* path, int create, WQFileLock* lock, int* created);
// The same, for a file only its owner may read: a missing file is created
// 0600 (never wider for a moment), and an existing one of the process's user
// loses its group and other bits.
HRESULT WQFILE_OpenLockedPrivate(const wchar_t* path, int create, WQFileLock* lock, int* created);
// Takes the group and other bits off an open regular file of the process's
// user.
void WQFILE_MakePrivate(int fd);

// The whole content from offset 0 (a new malloc block, NULL for an empty
// file) and the stamp of the file read.
HRESULT WQFILE_ReadLocked(const WQFileLock* lock, uint8_t** bytes, uint32_t* size, WQFileStamp* stamp);
// Replaces the locked file at path (its path when it was opened) with the
// whole new content: written to a new file beside it that takes its mode,
// flushed, and renamed over it, so a crash, a kill or a full disk leaves the
// old content whole. The new file is locked before the rename and the lock
// moves to it (lock->fd is then the new file's, read-write); openers waiting
// on the old one find it replaced and lock the new one. E_SHARING_VIOLATION
// when the path no longer names the locked file. The stamp of the result
// when asked for.
HRESULT WQFILE_WriteLocked(WQFileLock* lock, const wchar_t* path, const void* bytes, uint32_t size,
                           WQFileStamp* stamp);
