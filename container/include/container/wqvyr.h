// The container handle API: plain functions over an opaque handle to an open
// container. A handle is opened (and unlocked) or created, used for the
// container's accesses, control data, watermark and entries by path, and
// closed, which saves and reseals what changed.
//
// Entry paths use '/' between components; a path without '/' lies in the
// root folder. Names that an operation creates (the last component of a
// store, folder or move destination) must not be empty, ".", ".." or hold a
// '\\': E_INVALID_NAME.
#pragma once

#include <cstdint>

#include "access/wqenckey.h"
#include "access/wqwrap.h"
#include "cfstorage/stginterfaces.h"
#include "container/wqctlcontent.h"
#include "foundation/wqtypes.h"

struct WQVyrHandleCell;
// A heap cell holding one reference to the open container.
typedef WQVyrHandleCell* WQVyrHandle;
inline WQVyrHandle const WQVYR_INVALID_HANDLE = reinterpret_cast<WQVyrHandle>(~uintptr_t{0});

// Open flags.
inline constexpr uint32_t WQVYR_OPEN_PASSWORD = 0x00000001;  // texts: access label, password
inline constexpr uint32_t WQVYR_OPEN_KEYFILE = 0x00000002;   // texts: key-file path, its password
inline constexpr uint32_t WQVYR_OPEN_READONLY = 0x01000000;
inline constexpr uint32_t WQVYR_OPEN_LOADEDKEYS = 0x20000000;
// A container whose seal does not match what it holds because its writer
// died before closing it opens anyway (WQVYR_AcceptBrokenSeal), with the
// success code S_VYR_NOT_CLOSED_CLEANLY. Also handed to the unlock with
// loaded keys.
inline constexpr uint32_t WQVYR_OPEN_ACCEPT_BROKEN_SEAL = 0x00000008;
// Bits handed to the unlock with loaded keys.
inline constexpr uint32_t WQVYR_OPEN_LOADEDKEYS_PASS = 0x10000018;

// Create flag: replace an existing file. Store flag: replace an entry.
inline constexpr uint32_t WQVYR_CREATE_REPLACE = 0x1;
inline constexpr uint32_t WQVYR_STORE_REPLACE = 0x1;

// Entry attributes.
inline constexpr uint32_t WQVYR_ATTR_FOLDER = 0x10;

// Codes of the handle API without a name in the shared list.
inline constexpr HRESULT E_VYR_EMPTY_FILE = static_cast<HRESULT>(0x807B1196u);
// Success, but the container was not closed cleanly: its seal did not match
// and was accepted; every entry is checked against its own MAC when read,
// and the next close seals the container again.
inline constexpr HRESULT S_VYR_NOT_CLOSED_CLEANLY = static_cast<HRESULT>(0x007B1238u);
inline constexpr HRESULT E_VYR_WATERMARK_FORCED = static_cast<HRESULT>(0x807B1240u);
inline constexpr HRESULT E_VYR_WATERMARK_FILE_INVALID = static_cast<HRESULT>(0x807B1241u);
inline constexpr HRESULT E_VYR_WATERMARK_DISABLED = static_cast<HRESULT>(0x807B1246u);

// (context, total size, bytes done); a negative result stops the operation,
// which then fails with it.
typedef HRESULT (*WQVyrProgressCallback)(void* context, uint64_t total, uint64_t done);

struct WQVyrAccessInfo {
  uint8_t id[16];
  uint32_t kind;  // 1 password, 2 certificate, 4 access file
  WQBstr label;
  WQBstr sourcePath;      // where the access came from, when recorded
  WQBstr accessFileName;  // access-file accesses
};

struct WQVyrEntryInfo {
  uint32_t attributes;  // WQVYR_ATTR_FOLDER or 0
  WQFileTime creationTime;
  WQFileTime lastAccessTime;
  WQFileTime lastWriteTime;
  uint64_t size;
};

inline constexpr uint32_t WQVYR_FIND_NAME_CHARS = 260;

struct WQVyrFindData {
  uint32_t attributes;
  WQFileTime creationTime;
  WQFileTime lastAccessTime;
  WQFileTime lastWriteTime;
  uint64_t size;
  wchar_t name[WQVYR_FIND_NAME_CHARS];
};

struct WQVyrFindContext;
typedef WQVyrFindContext* WQVyrFind;

// --- life of a handle -------------------------------------------------------

HRESULT WQVYR_Initialize();
void WQVYR_Terminate();
// A compound file without control data (a creation that died before
// storing any) is no container here, writable or not: E_YFS_CTL_FORMAT.
HRESULT WQVYR_Open(const wchar_t* path, uint32_t flags, const wchar_t* first, const wchar_t* second, void* reserved,
                   const wchar_t* openText, WQVyrHandle* out);
HRESULT WQVYR_Create(const wchar_t* path, uint32_t flags, void* reserved, WQVyrHandle* out);
// Saves and reseals a changed container, then releases everything and frees
// the handle in every case; the first failure of the save or the seal is
// returned.
HRESULT WQVYR_Close(WQVyrHandle handle, WQVyrProgressCallback progress, void* context);
HRESULT WQVYR_CloseAndRewrite(WQVyrHandle handle, WQVyrProgressCallback progress, void* context);
HRESULT WQVYR_Reseal(WQVyrHandle handle, WQVyrProgressCallback progress, void* context);
HRESULT WQVYR_RewriteFile(const wchar_t* path);
HRESULT WQVYR_UnlockWithLoadedKeys(WQVyrHandle handle);
// Unlocks a locked container whose seal does not match (0x807B1238 from a
// plain unlock) with a password (WQVYR_OPEN_PASSWORD: label, password), a
// key file (WQVYR_OPEN_KEYFILE: path, password) or the loaded keys
// (WQVYR_OPEN_LOADEDKEYS): the breakage is acknowledged, entries are still
// checked against their own MACs, and the container is marked changed so
// that its close seals it again. S_VYR_NOT_CLOSED_CLEANLY when the seal was
// broken, S_OK when it held; the unlock's failure otherwise.
HRESULT WQVYR_AcceptBrokenSeal(WQVyrHandle handle, uint32_t flags, const wchar_t* first, const wchar_t* second);
HRESULT WQVYR_IsModified(WQVyrHandle handle, uint32_t* modified);
uint32_t WQVYR_IsReadOnly(WQVyrHandle handle);
uint32_t WQVYR_IsSealed(WQVyrHandle handle);
uint32_t WQVYR_GetControlKind(WQVyrHandle handle);
// No reference added.
HRESULT WQVYR_GetRootStorage(WQVyrHandle handle, IStorage** out);
HRESULT WQVYR_GetCryptoAccess(WQVyrHandle handle, IUnknown** out);
HRESULT WQVYR_GetContainerKey(WQVyrHandle handle, iEncryptionKey** out);

// --- accesses, control and watermark ---------------------------------------

HRESULT WQVYR_AddPasswordAccess(WQVyrHandle handle, const wchar_t* label, const wchar_t* password, uint8_t id[16]);
HRESULT WQVYR_AddCertificateAccess(WQVyrHandle handle, const uint8_t* certificate, uint32_t length, uint8_t* keyId);
HRESULT WQVYR_AddAccessFileAccess(WQVyrHandle handle, const wchar_t* name, uint8_t* fileId);
HRESULT WQVYR_RemoveAccess(WQVyrHandle handle, const uint8_t* id);
HRESULT WQVYR_SetAccessLabel(WQVyrHandle handle, const uint8_t* id, const wchar_t* label, uint8_t* newId);
// The ids array is freed with free().
HRESULT WQVYR_ListAccesses(WQVyrHandle handle, uint8_t** ids, uint32_t* count);
HRESULT WQVYR_GetAccessInfo(WQVyrHandle handle, const uint8_t* id, WQVyrAccessInfo* info);
void WQVYR_FreeAccessInfo(WQVyrAccessInfo* info);
HRESULT WQVYR_CloneWrappings(WQVyrHandle handle, iCtlWrappings** out);
HRESULT WQVYR_SetWrappings(WQVyrHandle handle, iCtlWrappings* wrappings);
HRESULT WQVYR_GetControlProperties(WQVyrHandle handle, iEncryptedFileProperties** out);
HRESULT WQVYR_SetLink(WQVyrHandle handle, const wchar_t* text, const uint8_t* id);
// text (malloc'd, may stay NULL) and id are set only when present is 1.
HRESULT WQVYR_GetLink(WQVyrHandle handle, uint32_t* present, wchar_t** text, uint8_t* id);
HRESULT WQVYR_GetUnlockInfo(WQVyrHandle handle, uint8_t* id, uint32_t* privileged);
HRESULT WQVYR_GetControlFileId(WQVyrHandle handle, uint8_t* id);
HRESULT WQVYR_RenewControlFileId(WQVyrHandle handle, const uint8_t* id);
HRESULT WQVYR_SetWatermark(WQVyrHandle handle, const wchar_t* imagePath);
// The image in a new file (mode 0600) of a new folder only the user can
// enter, under the temporary folder; the caller frees the path with free()
// and removes the file and its folder when done.
HRESULT WQVYR_ExportWatermark(WQVyrHandle handle, wchar_t** path);
HRESULT WQVYR_ResetPersonalKey();

// The watermark image, its extension (no dot) and its forced flag for a new
// watermark of the container (handle optional) and the image path
// (optional).
HRESULT WQVYR_ChooseWatermark(WQVyrHandle handle, const wchar_t* imagePath, WQBstr* image, WQBstr* extension,
                              uint32_t* forced);
// The product's built-in watermark image (a counted byte string through
// *image, NULL when it has none); the program fills it at start-up. Until
// then there is no built-in image.
typedef HRESULT (*WQVYR_DefaultWatermarkFn)(void** image);
void WQVYR_SetDefaultWatermarkSource(WQVYR_DefaultWatermarkFn source);
// The source installed last; NULL before any.
WQVYR_DefaultWatermarkFn WQVYR_GetDefaultWatermarkSource();

// --- entries by path --------------------------------------------------------

HRESULT WQVYR_CreateFolder(WQVyrHandle handle, const wchar_t* path);
HRESULT WQVYR_WriteEntry(WQVyrHandle handle, const WQBstr data, const wchar_t* path, uint32_t flags,
                         WQVyrProgressCallback progress, void* context);
HRESULT WQVYR_ImportFile(WQVyrHandle handle, const wchar_t* source, const wchar_t* path, uint32_t flags,
                         WQVyrProgressCallback progress, void* context);
// The entry's bytes as a counted byte string (WQBSTR_Free); an entry of
// 4 GiB or more gives E_FILE_TOO_LARGE.
HRESULT WQVYR_ReadEntry(WQVyrHandle handle, const wchar_t* path, WQBstr* data, void* reserved,
                        WQVyrProgressCallback progress, void* context);
// replace must be exactly 1 to overwrite an existing target.
HRESULT WQVYR_ExtractFile(WQVyrHandle handle, const wchar_t* path, const wchar_t* target, uint32_t replace,
                          WQVyrProgressCallback progress, void* context);
HRESULT WQVYR_CopyEntry(WQVyrHandle handle, const wchar_t* source, const wchar_t* destination, uint32_t flags,
                        WQVyrProgressCallback progress, void* context);
HRESULT WQVYR_CopyEntryTo(WQVyrHandle sourceHandle, WQVyrHandle destinationHandle, const wchar_t* source,
                          const wchar_t* destination, uint32_t flags, WQVyrProgressCallback progress,
                          void* context);
HRESULT WQVYR_MoveEntry(WQVyrHandle handle, const wchar_t* source, const wchar_t* destination, uint32_t flags);
HRESULT WQVYR_DeleteEntry(WQVyrHandle handle, const wchar_t* path);
HRESULT WQVYR_DeleteRootFiles(WQVyrHandle handle);
HRESULT WQVYR_GetEntryAttributes(WQVyrHandle handle, const wchar_t* path, uint32_t* attributes);
HRESULT WQVYR_GetEntryInfo(WQVyrHandle handle, const wchar_t* path, WQVyrEntryInfo* info);
HRESULT WQVYR_GetEntryCount(WQVyrHandle handle, uint32_t* count);
HRESULT WQVYR_GetItemCount(WQVyrHandle handle, uint32_t* count);
HRESULT WQVYR_GetTotalSize(WQVyrHandle handle, uint64_t* size);
HRESULT WQVYR_FindFirst(WQVyrHandle handle, const wchar_t* pattern, WQVyrFind* find, WQVyrFindData* data);
HRESULT WQVYR_FindNext(WQVyrHandle handle, WQVyrFind find, WQVyrFindData* data);
HRESULT WQVYR_FindClose(WQVyrHandle handle, WQVyrFind find);
HRESULT WQVYR_OpenEntryStream(WQVyrHandle handle, const wchar_t* path, IStream** out);
