// Files and folders by wide path: thin wrappers over the system calls with
// result codes, whole-file reading and writing, copies and moves, folder
// trees and listings, temporary files, path text, and two operations that
// run on a worker thread with a time-out.
//
// Paths are converted to the locale's code set just before each system call.
// Files and folders created here are created as the owner of the folder that
// receives them when the program runs as root.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "foundation/wqtypes.h"

// Codes of this layer that have no name in the shared list.
constexpr HRESULT E_PATH_NOT_FOUND = static_cast<HRESULT>(0x80070003u);
constexpr HRESULT E_NOT_SAME_DEVICE = static_cast<HRESULT>(0x80070011u);
constexpr HRESULT E_SETMODE_FAILED = static_cast<HRESULT>(0x80600028u);

// Longest path a WQFileInfo holds, NUL included.
constexpr uint32_t WQFILE_INFO_PATH_CHARS = 260;

struct WQFileInfo {
  uint32_t mode;  // st_mode: type and permission bits
  WQFileTime changeTime;
  WQFileTime accessTime;
  WQFileTime writeTime;
  uint64_t size;
  wchar_t path[WQFILE_INFO_PATH_CHARS];
};

// --- thin wrappers ----------------------------------------------------------

HRESULT WQFILE_FOpen(const wchar_t* path, const char* mode, FILE** stream);
HRESULT WQFILE_Open(const wchar_t* path, int flags, mode_t mode, int* fd);
HRESULT WQFILE_OpenDir(const wchar_t* path, DIR** dir);
HRESULT WQFILE_Stat(const wchar_t* path, struct stat64* st);
HRESULT WQFILE_StatVfs(const wchar_t* path, struct statvfs64* st);
HRESULT WQFILE_GetBlockSize(const wchar_t* path, uint32_t* blockSize);
// E_BAD_PATHNAME for a path of 260 characters or more.
HRESULT WQFILE_GetInfo(const wchar_t* path, WQFileInfo* info);
HRESULT WQFILE_RemoveDirectory(const wchar_t* path);
// Renames; when the path does not exist in the locale's code set, retries
// with the names in UTF-8 and then ISO-8859-1 (files named under another
// encoding), never touching a file that has another name in the locale's
// code set and never replacing a target in such a retry.
HRESULT WQFILE_Rename(const wchar_t* oldPath, const wchar_t* newPath);
HRESULT WQFILE_SetMode(const wchar_t* path, mode_t mode);
HRESULT WQFILE_SetReadOnly(const wchar_t* path);
// Access and modification times, to the second.
HRESULT WQFILE_SetTimes(const wchar_t* path, WQFileTime accessTime, WQFileTime writeTime);
// The same for a file the caller holds open.
HRESULT WQFILE_SetOpenFileTimes(int fd, WQFileTime accessTime, WQFileTime writeTime);
// 1 when the file cannot be opened for update. Always S_OK.
HRESULT WQFILE_IsReadOnly(const wchar_t* path, int* readOnly);
// S_FALSE when there is no file.
HRESULT WQFILE_Truncate(const wchar_t* path);
HRESULT WQLIB_Load(const wchar_t* path, void** library);
// Always 0 (unknown).
uint32_t WQFILE_GetDriveType(const wchar_t* path);

// --- tests (1 or 0) ---------------------------------------------------------

int WQFILE_Exists(const wchar_t* path);
int WQFILE_DirectoryExists(const wchar_t* path);
int WQFILE_ExistsLocale(const char* path);
int WQFILE_ExistsIn(const wchar_t* folder, const wchar_t* name);
int WQFILE_ExistsJoinedLocale(const char* folder, const char* name);
int WQFILE_ExistsNoCase(const wchar_t* path);

// --- whole files, trees and copies -----------------------------------------

// S_FALSE when no file is there (a folder counts as none).
HRESULT WQFILE_Delete(const wchar_t* path);
// A file, or a folder with everything below it. Symbolic links are removed,
// never followed.
HRESULT WQFILE_DeleteTree(const wchar_t* path);
HRESULT WQFILE_CreateDirectory(const wchar_t* path, mode_t mode);
// E_EXISTS when the folder already exists; E_PATH_NOT_FOUND when a level is
// not a folder.
HRESULT WQFILE_CreateDirectoryTree(const wchar_t* path, mode_t mode);
// With the permission bits of the nearest existing ancestor.
HRESULT WQFILE_CreateDirectoryTreeInherit(const wchar_t* path);
// As the previous, an existing folder counting as success.
HRESULT WQFILE_EnsureDirectoryTree(const wchar_t* path);

// The whole file: NULL and S_OK for an empty file. A file whose size does
// not fit a counted buffer (4 GiB or more) is refused with E_FILE_TOO_LARGE;
// a file that changes size while it is read gives E_READ_FAULT.
constexpr HRESULT E_FILE_TOO_LARGE = static_cast<HRESULT>(0x800700DFu);
HRESULT WQFILE_ReadBlob(const wchar_t* path, WQBstr* content);
HRESULT WQFILE_ReadBuffer(const wchar_t* path, uint8_t** content, uint32_t* size);
// Writes the whole new content: into a new file beside the target, flushed
// to disk and then renamed over it, so the old content stays until the new
// one is complete. A new file gets mode 0666 less the umask; a replaced file
// keeps its permission bits (execute bits dropped).
HRESULT WQFILE_WriteBuffer(const wchar_t* path, const void* data, uint32_t length);
// The same for a file that must not exist yet: E_EXISTS when one appeared
// meanwhile (never replaced, even by a process racing for the same name).
HRESULT WQFILE_WriteNewBuffer(const wchar_t* path, const void* data, uint32_t length);
HRESULT WQFILE_WriteBlob(const wchar_t* path, const wchar_t* content);
// Flags of WQFILE_SaveBytes. Replace: a regular file at the target is
// replaced (else E_EXISTS, also for one that appears meanwhile).
constexpr uint32_t WQFILE_SAVE_REPLACE = 1;
// The file beside is made in the folder above the target's, so that a
// listing of the target's folder never shows it (WQSaveTarget::BesideAbove).
constexpr uint32_t WQFILE_SAVE_BESIDE_ABOVE = 2;
// The whole-file write above for a path in the locale's code set; the new
// file gets mode exactly, whatever the umask (0: as above). A character
// device or FIFO at the target is written into, never replaced
// (WQSaveTarget::Open).
HRESULT WQFILE_SaveBytes(const char* path, const void* data, size_t length, mode_t mode, uint32_t flags);
// Content and access and modification times; E_EXISTS with failIfExists
// when the target exists; E_FILE_NOT_FOUND for a missing source or a folder.
HRESULT WQFILE_Copy(const wchar_t* source, const wchar_t* target, int failIfExists);
HRESULT WQFILE_Move(const wchar_t* source, const wchar_t* target, int replace);
// A read-only copy in targetFolder named base_YYYYMMDD_HHMMSS.ext.
HRESULT WQFILE_BackupCopy(const wchar_t* source, const wchar_t* targetFolder, const wchar_t* newBaseName,
                          const wchar_t* extension, wchar_t** newPath);

// --- case-insensitive lookup of the last component -----------------------

HRESULT WQFILE_FindNoCase(const wchar_t* path, wchar_t** found);
HRESULT WQFILE_CopyNoCase(const wchar_t* path, const wchar_t* target, int failIfExists);
HRESULT WQFILE_ReadBlobNoCase(const wchar_t* path, WQBstr* content);

// --- folders ----------------------------------------------------------------

// Names (or full paths) of the entries matching the pattern (all when NULL).
// A missing folder gives S_OK and leaves *names and *count untouched.
HRESULT WQFILE_ListDirectory(const wchar_t* folder, const wchar_t* pattern, int fullPath, wchar_t*** names,
                             uint32_t* count);
HRESULT WQFILE_ListDirectoryNames(const wchar_t* folder, wchar_t*** names, uint32_t* count);
// Frees a name list.
void WQFILE_FreeNames(wchar_t** names, uint32_t count);
HRESULT WQFILE_CountEntries(const wchar_t* folder, uint32_t* count);
HRESULT WQFILE_GetDirectorySize(const wchar_t* folder, uint64_t* size);
HRESULT WQFILE_GetTotalSize(const wchar_t* const* paths, uint32_t count, uint64_t* size);
// Last components of the existing and of the missing paths, in array order
// (each list holds count entries at most; the missing ones count - existing).
HRESULT WQFILE_SplitExisting(const wchar_t* const* paths, uint32_t count, uint32_t* existingCount,
                             wchar_t*** existing, wchar_t*** missing);

// --- temporary files --------------------------------------------------------

// TMP when set and not empty, else "/tmp".
HRESULT WQPATH_GetTempDir(wchar_t** path);
HRESULT WQPATH_GetTempDirBstr(WQBstr* path);
// A new empty file (mode 0600, created exclusively, so a planted link is
// never followed) named "yc~XXXXXX" (flag set) or "~wqXXXXXX".
HRESULT WQFILE_CreateTempFile(wchar_t** path, int prefixFlag);
HRESULT WQFILE_CreateTempFileBstr(WQBstr* path, int prefixFlag);

// --- path text --------------------------------------------------------------

const wchar_t* WQPATH_FindFileName(const wchar_t* path);
const wchar_t* WQPATH_FindExtension(const wchar_t* path);
const wchar_t* WQPATH_FindDotExtension(const wchar_t* path);
HRESULT WQPATH_ReplaceExtension(const wchar_t* path, const wchar_t* suffix, wchar_t** out);
const wchar_t* WQPATH_FindLastComponent(const wchar_t* path);
const char* WQPATH_FindLastComponentLocale(const char* path);
HRESULT WQPATH_GetLastComponent(const wchar_t* path, wchar_t** out);
HRESULT WQPATH_GetParent(const wchar_t* path, wchar_t** out);
HRESULT WQPATH_GetParentBstr(const wchar_t* path, WQBstr* out);
int WQPATH_Equal(const wchar_t* a, const wchar_t* b);
int WQPATH_EqualBstr(const wchar_t* a, const wchar_t* b);
HRESULT WQPATH_JoinLocale(const char* folder, const char* name, char** out);
HRESULT WQPATH_GetFullPath(const wchar_t* path, wchar_t** out);
HRESULT WQPATH_GetFullPathLocale(const char* path, char** out);
void WQPATH_ReplaceInvalidChars(wchar_t* path, wchar_t replacement);

// --- environment, lines and time-outs ---------------------------------------

// E_TOO_SMALL unless the result has fewer than n characters.
HRESULT WQENV_ExpandToBuffer(wchar_t* buffer, const wchar_t* path, uint32_t n, int expand);
HRESULT WQENV_ExpandOrCopy(const wchar_t* path, int expand, wchar_t** out);
HRESULT WQENV_ExpandOrCopyBstr(const wchar_t* path, int expand, WQBstr* out);
// One line of at most n - 1 bytes (line feed included). E_HANDLE_EOF at the
// end of the stream.
HRESULT WQFILE_ReadLine(wchar_t** line, uint32_t n, FILE* stream);
ssize_t WQFILE_ReadLineDelim(char** line, size_t* size, FILE* stream);
// WQFILE_GetInfo's mode bits, and WQFILE_WriteBlob, on a worker thread:
// E_TIMEOUT when it does not finish in time (it then finishes alone).
HRESULT WQFILE_GetAttributesTimed(const wchar_t* path, uint32_t timeoutMs, uintptr_t context, uint32_t* mode);
HRESULT WQFILE_WriteBlobTimed(const wchar_t* path, uint32_t timeoutMs, uintptr_t context, const wchar_t* content);
