// Test programs only: steps into the library's saves, lock waits and
// settings. None of this is in what ships.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "foundation/wqresult.h"

// Called between the look at a device or FIFO target and its open.
void WQFILE_SetSaveTargetHookForTests(void (*hook)(const char* path));
// Called once the node at a device or FIFO target is held and found to be
// the one looked at, before it is opened for writing.
void WQFILE_SetInPlaceOpenHookForTests(void (*hook)(const char* path));
// Called with the target as a whole-file save begins to look at it, before
// its folder is reached.
void WQFILE_SetSaveBeginHookForTests(void (*hook)(const char* target));
// Called with the folder of a whole-file save's target once the folder and
// the node at the target are checked, before the new file is created in it.
void WQFILE_SetSaveFolderHookForTests(void (*hook)(const char* folder));
// Called with the folder a whole-file save switched to the owner of, for a
// new file, once the folder is held and judged.
void WQFILE_SetOwnerSwitchHookForTests(void (*hook)(const char* folder));
// Called with the temporary file and the target just before a whole-file
// save renames the one over the other.
void WQFILE_SetBeforeRenameHookForTests(void (*hook)(const char* temp, const char* target));
// The sync of a node written in place (fsync for NULL).
void WQFILE_SetInPlaceSyncForTests(int (*sync)(int fd));
// The sync of a whole-file save's folder after its rename (fsync for NULL).
void WQFILE_SetFolderSyncForTests(int (*sync)(int fd));
// Called on the waiting thread as each wait for a lock that another process
// holds begins, with the descriptor waited on; NULL for none.
void WQFILE_SetLockWaitHookForTests(void (*hook)(int fd));
// Each write WQFILE_WriteAllWithin makes (write for NULL).
void WQFILE_SetWriteForTests(ssize_t (*write)(int fd, const void* data, size_t length));
// Called as a whole-file XML save takes each piece of its text, with the
// bytes it holds unwritten; may throw std::bad_alloc as the growth of that
// block would.
void WQXML_SetSaveTextHookForTests(void (*hook)(size_t pending));
// Points the runtime-check reporter at another ini file; E_INVALIDARG for
// an empty path.
HRESULT WQRTC_SetConfigFileForTests(const char* path);
