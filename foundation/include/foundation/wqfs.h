// Handle-based file access in the Win32 manner (create or open with access,
// share mode and disposition; read, write, seek, size, information, flush,
// enumeration), routed per path prefix to mounted providers, with the native
// layer over POSIX descriptors for every other path. Also path joining and a
// few name tests.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

// Win32 values used by the API.
enum : uint32_t {
  WQFS_GENERIC_READ = 0x80000000u,
  WQFS_GENERIC_WRITE = 0x40000000u,
  WQFS_GENERIC_ALL = 0x10000000u,
  WQFS_READ_DATA = 0x1,
  WQFS_WRITE_DATA = 0x2,
  WQFS_READ_ATTRIBUTES = 0x80,
  WQFS_WRITE_ATTRIBUTES = 0x100,

  WQFS_CREATE_NEW = 1,
  WQFS_CREATE_ALWAYS = 2,
  WQFS_OPEN_EXISTING = 3,
  WQFS_OPEN_ALWAYS = 4,

  WQFS_ATTR_READONLY = 1,
  WQFS_ATTR_DIRECTORY = 16,
  WQFS_ATTR_NORMAL = 128,

  WQFS_FLAG_BACKUP_SEMANTICS = 0x2000000u,

  WQFS_MOVE_REPLACE = 1,
  WQFS_MOVE_COPY_ALLOWED = 2,
};

constexpr HRESULT E_FS_INVALID_NAME = static_cast<HRESULT>(0x8007007Bu);

struct WQFsEnumOps;

// Operations of an open handle; state is the handle's state word.
struct WQFsOps {
  HRESULT (*close)(intptr_t state);
  HRESULT (*read)(intptr_t state, void* buffer, uint32_t n, uint32_t* done);
  HRESULT (*readAt)(intptr_t state, void* buffer, uint32_t n, uint64_t offset, uint32_t* done);
  HRESULT (*write)(intptr_t state, const void* data, uint32_t n, uint32_t* done);
  HRESULT (*writeAt)(intptr_t state, const void* data, uint32_t n, uint64_t offset, uint32_t* done);
  HRESULT (*seek)(intptr_t state, int64_t offset, uint32_t origin, uint64_t* position);
  HRESULT (*getSize)(intptr_t state, uint64_t* size);
  HRESULT (*setSize)(intptr_t state, uint64_t size);
  HRESULT (*getInfo)(intptr_t state, uint32_t* attributes, WQFileTime* creation, WQFileTime* access,
                     WQFileTime* write, uint64_t* size);
  HRESULT (*setInfo)(intptr_t state, const uint32_t* attributes, const WQFileTime* creation,
                     const WQFileTime* access, const WQFileTime* write);
  HRESULT (*flush)(intptr_t state);
  // Folders only: starts an enumeration and delivers its first entry.
  HRESULT (*startEnum)(intptr_t state, const WQFsEnumOps** enumOps, void** enumState, wchar_t** name,
                       uint32_t* attributes, WQFileTime* creation, WQFileTime* access, WQFileTime* write,
                       uint64_t* size);
};

// Operations of an enumeration: the next entry (E_NO_MORE_FILES at the end)
// and the end of the enumeration.
struct WQFsEnumOps {
  HRESULT (*next)(intptr_t handleState, void* enumState, wchar_t** name, uint32_t* attributes,
                  WQFileTime* creation, WQFileTime* access, WQFileTime* write, uint64_t* size);
  void (*close)(void* enumState);
};

// A provider's own enumeration, started by its find function.
struct WQFsFindOps {
  HRESULT (*next)(void* findState, wchar_t** name, uint32_t* attributes, WQFileTime* creation,
                  WQFileTime* access, WQFileTime* write, uint64_t* size);
  void (*close)(void* findState);
};

// The functions of a provider; each gets the path after the prefix.
struct WQFsProviderFuncs {
  HRESULT (*open)(const wchar_t* rest, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags,
                  const WQFsOps** ops, intptr_t* state);
  HRESULT (*createDirectory)(const wchar_t* rest);
  HRESULT (*deleteFile)(const wchar_t* rest);
  HRESULT (*removeDirectory)(const wchar_t* rest);
  HRESULT (*rename)(const wchar_t* oldRest, const wchar_t* newRest, uint32_t moveFlags);
  // Optional.
  HRESULT (*find)(const wchar_t* rest, const wchar_t* pattern, const WQFsFindOps** findOps, void** findState,
                  wchar_t** name, uint32_t* attributes, WQFileTime* creation, WQFileTime* access,
                  WQFileTime* write, uint64_t* size);
  HRESULT (*getInfo)(const wchar_t* rest, uint32_t* attributes, WQFileTime* creation, WQFileTime* access,
                     WQFileTime* write, uint64_t* size);
  HRESULT (*setAttributes)(const wchar_t* rest, uint32_t attributes);
};

struct WQFsHandle {
  const WQFsOps* ops;
  intptr_t state;
};

struct WQFsFind;

// --- mount table (not synchronised: change it while no other thread uses
// the API) ---

// E_EXISTS when the prefix lies under a mounted provider.
HRESULT WQFS_RegisterProvider(const wchar_t* prefix, const WQFsProviderFuncs* funcs, uint32_t handledMoveFlags);
HRESULT WQFS_UnregisterProvider(const wchar_t* path);
int WQFS_IsMounted(const wchar_t* path);

// --- handles ---

HRESULT WQFS_CreateFile(const wchar_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                        uint32_t flagsAndAttributes, WQFsHandle** handle);
void WQFS_CloseHandle(WQFsHandle* handle);
HRESULT WQFS_ReadFile(WQFsHandle* handle, void* buffer, uint32_t n, uint32_t* done);
HRESULT WQFS_ReadFileAt(WQFsHandle* handle, void* buffer, uint32_t n, uint64_t offset, uint32_t* done);
HRESULT WQFS_WriteFile(WQFsHandle* handle, const void* data, uint32_t n, uint32_t* done);
HRESULT WQFS_WriteFileAt(WQFsHandle* handle, const void* data, uint32_t n, uint64_t offset, uint32_t* done);
// origin: 0 start, 1 current, 2 end.
HRESULT WQFS_SetFilePointer(WQFsHandle* handle, int64_t offset, uint32_t origin, uint64_t* position);
HRESULT WQFS_GetFileSize(WQFsHandle* handle, uint64_t* size);
HRESULT WQFS_SetFileSize(WQFsHandle* handle, uint64_t size);
HRESULT WQFS_GetFileInfoByHandle(WQFsHandle* handle, uint32_t* attributes, WQFileTime* creation,
                                 WQFileTime* access, WQFileTime* write, uint64_t* size);
HRESULT WQFS_SetFileInfo(WQFsHandle* handle, const uint32_t* attributes, const WQFileTime* creation,
                         const WQFileTime* access, const WQFileTime* write);
HRESULT WQFS_FlushFile(WQFsHandle* handle);
HRESULT WQFS_CreateFileFromCallback(HRESULT (*openFn)(void* context, int* fd), void* context,
                                    WQFsHandle** handle);
HRESULT WQFS_HandleFromDescriptor(int fd, WQFsHandle** handle);
HRESULT WQFS_GetHandleDescriptor(WQFsHandle* handle, int* fd);

// --- paths ---

HRESULT WQFS_DeleteFile(const wchar_t* path);
HRESULT WQFS_CreateDirectory(const wchar_t* path);
HRESULT WQFS_RemoveDirectory(const wchar_t* path);
HRESULT WQFS_MoveFile(const wchar_t* oldPath, const wchar_t* newPath, uint32_t moveFlags);
HRESULT WQFS_GetFileInfo(const wchar_t* path, uint32_t* attributes, WQFileTime* creation, WQFileTime* access,
                         WQFileTime* write, uint64_t* size);
HRESULT WQFS_SetFileAttributes(const wchar_t* path, uint32_t attributes);
HRESULT WQFS_SetFileTimes(const wchar_t* path, const uint32_t* attributes, const WQFileTime* creation,
                          const WQFileTime* access, const WQFileTime* write);
HRESULT WQFS_IsDirectory(const wchar_t* path, int* isDirectory);
HRESULT WQFS_RemoveDirectoryTree(const wchar_t* path, int recursive);
// Entries of the folder whose case-folded names match the case-folded
// pattern; "*.*" and "*." also match names without extension.
HRESULT WQFS_FindFirstFile(const wchar_t* folder, const wchar_t* pattern, WQFsFind** find, wchar_t** name,
                           uint32_t* attributes, WQFileTime* creation, WQFileTime* access, WQFileTime* write,
                           uint64_t* size);
HRESULT WQFS_FindNextFile(WQFsFind* find, wchar_t** name, uint32_t* attributes, WQFileTime* creation,
                          WQFileTime* access, WQFileTime* write, uint64_t* size);
void WQFS_FindClose(WQFsFind* find);
// Creates the first free "stem(2).ext", "stem(3).ext", ... in the folder.
HRESULT WQFS_CreateUniqueFile(const wchar_t* folder, const wchar_t* fileName, wchar_t** path);

// --- path text ---

HRESULT WQPATH_Combine(const wchar_t* base, const wchar_t* name, wchar_t** out);
HRESULT WQPATH_Join(const wchar_t* base, const wchar_t* name, wchar_t** out);
HRESULT WQPATH_CombineBstr(const wchar_t* base, const wchar_t* name, WQBstr* out);
HRESULT WQPATH_Combine3(const wchar_t* base, const wchar_t* name, const wchar_t* third, wchar_t** out);
int WQPATH_IsRelative(const wchar_t* path);
int WQPATH_HasPrefix(const wchar_t* path, const wchar_t* prefix, uint32_t* remaining, wchar_t separator);
int WQPATH_IsShortName(const wchar_t* path);
HRESULT WQPATH_ValidateName(const wchar_t* name);

// --- native layer (paths that no provider serves) ---

extern const WQFsOps WQFSNAT_Ops;
HRESULT WQFSNAT_CreateFile(const wchar_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                           uint32_t flags, const WQFsOps** ops, intptr_t* state);
HRESULT WQFSNAT_CreateDirectory(const wchar_t* path);
HRESULT WQFSNAT_DeleteFile(const wchar_t* path);
HRESULT WQFSNAT_RemoveDirectory(const wchar_t* path);
HRESULT WQFSNAT_Rename(const wchar_t* oldPath, const wchar_t* newPath, uint32_t moveFlags);
HRESULT WQFSNAT_GetFileInfo(const wchar_t* path, uint32_t* attributes, WQFileTime* creation, WQFileTime* access,
                            WQFileTime* write, uint64_t* size);
