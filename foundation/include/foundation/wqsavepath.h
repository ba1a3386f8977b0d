// Checks on a path a user names for output, before anything is written
// there. Another user may have prepared the name: a link at it or on the
// way to it, a FIFO, device or file of theirs under it, or a folder in
// which they can rename names. Root and the process's own user are trusted;
// anyone else is "another user". Paths are in the locale's code set.
#pragma once

#include <sys/stat.h>

#include <string>

#include "foundation/wqtypes.h"

// The path with each symbolic link on the way replaced by what it names,
// where the link belongs to the process's user or to root; a link of
// another user is refused with E_NOT_PERMITTED, the failure's subject
// naming the link and its owner. With followLast false a link as the last
// component is kept as it stands (the save then refuses it itself).
HRESULT WQFILE_ResolveSavePath(const char* path, bool followLast, std::string* resolved);

// Whether only the process's user (or root) may write in the folder.
bool WQFILE_FolderIsOwnAlone(const struct stat& folder);

// A node at the save target (its status) that belongs to another user, in
// a folder another user may write: E_NOT_PERMITTED naming it and its owner.
// Else S_OK; *ownAlone (when given) tells whether only the process's user
// or root may write in the folder.
HRESULT WQFILE_CheckSaveNode(const char* path, const struct stat& node, bool* ownAlone);

// A save that writes a temporary file and renames it by name over the
// target: E_NOT_PERMITTED, naming the target, where another user may
// rename names in its folder (they could swap the temporary file for a
// file of theirs before the rename).
HRESULT WQFILE_CheckRenameFolder(const char* path);

// The name of the user, or its number where it has none.
std::wstring WQFILE_UserName(uid_t uid);
