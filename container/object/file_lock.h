// The lock every open of a container file holds: shared for readers,
// exclusive for a writer, so a second writer (or a writer beside readers)
// is told at once instead of overwriting the other's work.
#pragma once

#include <sys/statvfs.h>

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
// Whether the path still names the file fd locks (same device and inode).
// A compaction replaces the file by a copy that its store locks from its
// creation on, so the writer keeps the file it compacted without moving its
// own lock, and nobody else can take the copy's lock first.
bool StillNamed(const wchar_t* path, int fd);
// The free space of the file system holding a locked file, asked through
// its descriptor (fstatvfs); tests count the questions through it.
extern int (*g_freeSpaceOf)(int fd, struct statvfs64* out);

}  // namespace yfslock
