// The lock every open of a container file holds: shared for readers,
// exclusive for a writer, so a second writer (or a writer beside readers)
// is told at once instead of overwriting the other's work.
#pragma once

#include <cstdint>

#include "foundation/wqresult.h"

namespace yfslock {

// Opens the path without blocking (a FIFO never stalls it) and takes the
// lock without waiting. Only a regular file passes: a folder gives
// E_FILE_NOT_FOUND, anything else that is no file the code of a file that
// is no compound file; a lock held elsewhere gives E_SHARING_VIOLATION.
// The descriptor holds the lock until Release.
HRESULT Acquire(const wchar_t* path, bool exclusive, int* fd);
void Release(int fd);
// A compaction writes the file anew and renames it over the old one: when
// the path no longer names the file *fd locks, the lock moves to the file it
// names now (the old one is released only once the new one is held).
HRESULT Follow(const wchar_t* path, bool exclusive, int* fd);
// Whether the path still names the file fd locks (same device and inode).
bool StillNamed(const wchar_t* path, int fd);

// A writer that may replace its file by a compacted copy holds its folder's
// turn around the replacement and the move of its lock: Acquire takes the
// lock only between two such turns, so nobody takes the new file's lock
// before the writer that made it. -1 when the folder cannot be opened.
int BeginReplace(const wchar_t* path);
void EndReplace(int turn);

}  // namespace yfslock
