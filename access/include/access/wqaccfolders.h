// Where access files live: the access-file folders (the first is the main
// folder), the personal folder and the local cache folders that keep
// copies of them; loading an access file from a folder or from the caches,
// and refreshing the caches.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"
#include "pki/certfile.h"

struct iAccessFile;

// Policies naming the folders (';'-separated, expanded).
inline constexpr uint32_t kWQPolicyPersonalAccessFileLocation = 16;
inline constexpr uint32_t kWQPolicyAccessFilesLocation = 17;
inline constexpr uint32_t kWQPolicyAccessFilesCacheLocation = 18;

// Resolver flags read here.
enum : uint32_t {
  eWQResolve_NoCache = 0x00010000,
  eWQResolve_NoExpand = 0x00020000,
  eWQResolve_NoProbe = 0x00080000,
  eWQResolve_ProbeNetworkOnly = 0x00100000,
};

struct WQAccessFileFolders {
  const wchar_t* main;  // the first entry; access-file folders only
  wchar_t** folders;
  uint32_t count;
};

// Fills the list from AccessFilesLocation and creates missing folders
// (with the permission bits of their nearest existing parent).
HRESULT WQACC_GetAccessFileFolders(WQAccessFileFolders* list, void* userToken);
HRESULT WQACC_GetAccessFileCacheFolders(WQAccessFileFolders* list, void* userToken);
void WQACC_FreeAccessFileFolders(WQAccessFileFolders* list);

// The two paths, each without one trailing '/', equal ignoring case.
int32_t WQACC_IsSameFolder(const wchar_t* a, const wchar_t* b);
// A stored access-file name is a plain file name: not empty, no '/', no
// '\', not "." or "..".
int32_t WQACC_IsPlainAccessFileName(const wchar_t* name);
int32_t WQACC_ShouldProbeFolder(uint32_t flags, const wchar_t* folder);

// Loads folder/name (the name alone without a folder; a folder given with a
// name that is no plain file name is refused). E_FILE_NOT_FOUND also for a
// file of another id than expectedId (optional). path optional.
HRESULT WQACC_LoadAccessFileFromFolder(const wchar_t* folder, const wchar_t* name, uint32_t flags, uint32_t origin,
                                       const uint8_t* expectedId, iAccessFile** file, WQBstr* path);
// The cache folders in order; origin 7.
HRESULT WQACC_LoadAccessFileFromCacheFolders(const WQAccessFileFolders* caches, const wchar_t* name, uint32_t flags,
                                             const uint8_t* expectedId, iAccessFile** file, WQBstr* path);
HRESULT WQACC_LoadAccessFileFromCache(const wchar_t* name, const uint8_t* expectedId, void* userToken,
                                      iAccessFile** file, WQBstr* path);
// The path (malloc) of an existing file: the personal folder, the
// access-file folders, then the cache folders.
HRESULT WQACC_FindAccessFilePath(const wchar_t* name, void* userToken, uint32_t expand, wchar_t** path);
HRESULT WQACC_FindCachedAccessFilePath(const wchar_t* name, void* userToken, uint32_t expand, wchar_t** path);
// What the access layer offers the certificate-file reader below it: files
// found where access files are, certificates checked for key wrapping.
const WQPKICertFileServices* WQACC_GetCertFileServices();

// Cache refreshes. Only regular files are copied (a symbolic link is not
// followed); S_FALSE without cache folders for the last two.
// Cache folders may lie in places every user can write (/var/tmp): a cache
// folder and its files are used, read or written, only when they belong to
// root or to the user running the program and nobody else can write them.
// Their path is walked folder by folder without following a link; a folder
// on it that others may write must be sticky, and every folder below one
// belongs to root or the user. Others are skipped with a trace line. A
// missing cache folder is made only by root or inside a folder of the
// running user. Only files of root or of the user that load as access files
// are copied into them, never with a wider mode than their source.
void WQACC_CreateCacheFolder(const wchar_t* folder);
HRESULT WQACC_CopyAccessFileToCacheFolders(const wchar_t* path);
HRESULT WQACC_CopyFolderFileToCacheFolders(const wchar_t* folder, const wchar_t* name);
HRESULT WQACC_SaveAccessFileToCacheFolders(iAccessFile* file, const wchar_t* name);

// The name ends with ".yaf" and the file is empty or starts with "YAF!".
HRESULT WQACC_CheckAccessFilePath(const wchar_t* path);

// The access-file locations of the list policy VM_AfFolders (folders or
// web-store addresses), freed with WQPOL_FreeList. E_NOTFOUND when the
// machine policy file does not define it, or when its only item is "none".
struct WQPolicyListItem;
inline constexpr uint32_t kWQPolicyAccessFileLocations = 246;
HRESULT WQACC_GetAccessFileLocationPolicy(WQPolicyListItem** items, uint32_t* count);

// Receives each access file a scan loads; a negative result ends the scan
// with that result. The file is the scan's and released after the call.
using WQAccessFileScanCallback = HRESULT (*)(void* user, const wchar_t* path, const wchar_t* name,
                                             iAccessFile* file);
// Loads every "*.yaf" entry of the folder (extension in any case) with the
// origin and hands each file that loads to the callback (optional); files
// that do not load are skipped, a missing folder holds none.
HRESULT WQACC_ScanFolderForAccessFiles(const wchar_t* folder, uint32_t origin, WQAccessFileScanCallback callback,
                                       void* user);
// The same over every access-file folder in order (origin 4); the first
// failure ends the walk.
HRESULT WQACC_ScanAccessFileFolders(WQAccessFileScanCallback callback, void* user);

// The diagnostic hook of a failed or empty load: one warning line with the
// file's name and the user in the diagnostic trace while it is open; never
// a line in the default trace (the command log).
void WQACC_TraceLoadFailure(const wchar_t* fileName);
