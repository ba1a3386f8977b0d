// Registry emulation: keys and typed values in three XML files (machine,
// current user, users), reached through u64 key handles and key objects.
//
// Handles: 0 none; 1 machine root, 2 current-user root, 3 users root; 257,
// 258 and 259 the product key under the current-user, machine and users root
// (only as the parent of opening, creating and one-shot operations); above
// 1,024 an open key. Key paths are '/'-separated; names compare exactly.
//
// Every edit holds the process-wide registry mutex and an exclusive flock on
// the root file, reads the file again under that lock and writes it back
// whole before it returns, so edits of several processes never overwrite
// each other. Reads take a shared flock while they read a file.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "foundation/wqtypes.h"

// Predefined handles.
constexpr uint64_t WQREG_HKEY_MACHINE = 1;
constexpr uint64_t WQREG_HKEY_USER = 2;
constexpr uint64_t WQREG_HKEY_USERS = 3;
constexpr uint64_t WQREG_HKEY_USER_PRODUCT = 257;
constexpr uint64_t WQREG_HKEY_MACHINE_PRODUCT = 258;
constexpr uint64_t WQREG_HKEY_USERS_PRODUCT = 259;
// Handles up to this value are never freed.
constexpr uint64_t WQREG_HKEY_LAST_PREDEFINED = 1024;

// Access rights.
constexpr uint32_t KEY_QUERY_VALUE = 0x1;
constexpr uint32_t KEY_SET_VALUE = 0x2;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x4;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x8;
constexpr uint32_t KEY_NOTIFY = 0x10;
constexpr uint32_t WQREG_DELETE = 0x10000;
constexpr uint32_t WQREG_READ_CONTROL = 0x20000;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_READ_WRITE = 0x2001F;  // what the one-shot writers open with
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Value types.
constexpr uint32_t REG_SZ = 1;       // wide string with its NUL; (chars + 1) * 4 bytes
constexpr uint32_t REG_BINARY = 3;   // bytes
constexpr uint32_t REG_DWORD = 4;    // 4 bytes
constexpr uint32_t REG_QWORD = 11;   // 8 bytes

// Characters of the name buffers the key object functions use.
constexpr uint32_t WQREG_NAME_CHARS = 260;

// ---------------------------------------------------------------------------
// Set-up.

// The three root files (copied); NULL leaves a root without file. A root
// whose path changes forgets the document it had loaded.
HRESULT WQREG_SetFilePaths(const wchar_t* machinePath, const wchar_t* userPath, const wchar_t* usersPath);
// A new copy (malloc) of the file behind a root (1-3) or its product key
// (257-259); E_NOT_INITIALIZED while the root has no file.
HRESULT WQREG_GetRootFilePath(uint64_t root, wchar_t** path);
// Use of flock on the root files (on by default).
HRESULT WQREG_SetFileLocking(int on);
// The product key path: a copy of the edition id, "unknown" for NULL.
// Before it is set it is "Software/Korvo/<Others>".
HRESULT WQREG_SetProductKeyPath(const wchar_t* editionId);
// Re-reads root 1 or 2 when its file changed.
HRESULT WQREG_RefreshMachine();
HRESULT WQREG_RefreshUser();
// Reads the machine file into a new document under a shared lock; S_OK
// without change when there is no file, E_FILE_NOT_FOUND without a path.
HRESULT WQREG_ReloadMachineFile();

// ---------------------------------------------------------------------------
// The store behind the key API.

// Brings the root of a root or key handle up to date with its file.
HRESULT RegStoreLoadRoot(uint64_t handle, int lock);
// Opens an existing key: E_FILE_NOT_FOUND when it does not exist, E_DENIED
// when access exceeds an open parent's, E_BAD_PATHNAME for an empty path
// element. A NULL or empty sub-path gives a new handle on the parent itself.
HRESULT RegStoreOpenKey(uint64_t parent, const wchar_t* subPath, uint32_t access, uint64_t* out);
// Opens or creates one key level and saves the file.
HRESULT RegStoreCreateKeyLevel(uint64_t parent, const wchar_t* name, uint32_t access, uint64_t* out);
// Removes the key with everything below it; E_NOTFOUND when it does not
// exist.
HRESULT RegStoreDeleteKey(uint64_t parent, const wchar_t* subPath);
// Removes the values of that name (any type); a missing value is S_OK.
HRESULT RegStoreDeleteValue(uint64_t key, const wchar_t* name);
// Reads a value: with *size smaller than the value, *size becomes the
// value's size and the result is E_MORE_DATA when a buffer was given (S_OK
// when only the size was asked). type, data and size may each be NULL, but
// not data without size.
HRESULT RegStoreQueryValue(uint64_t key, const wchar_t* name, uint32_t* type, void* data, uint32_t* size);
// The index-th sub-key name (index 0 builds the list). *length: capacity in
// characters in, name length + 1 out.
HRESULT RegStoreEnumKey(uint64_t key, uint32_t index, wchar_t* name, uint32_t* length);
HRESULT RegStoreEnumValue(uint64_t key, uint32_t index, wchar_t* name, uint32_t* length, uint32_t* type,
                          void* data, uint32_t* size);
HRESULT RegStoreSetValue(uint64_t key, const wchar_t* name, uint32_t type, const void* data, uint32_t size);
HRESULT RegStoreCloseKey(uint64_t handle);
// A handle on the current-user root itself with the given access.
HRESULT RegStoreOpenUserRoot(uint32_t access, uint64_t* out);

// ---------------------------------------------------------------------------
// Key objects.

struct WQRegKey {
  uint64_t handle;  // 0 when empty
};

void WQREG_KeyInit(WQRegKey* key);
// Closes an open key (not 0, 1 or 2) and empties the object; 1 and 2 stay.
void WQREG_KeyRelease(WQRegKey* key);
// As release with a result: S_FALSE for 1 or 2 (now emptied), S_OK for 0.
HRESULT WQREG_CloseKey(WQRegKey* key);
void WQREG_KeyAttach(WQRegKey* key, uint64_t handle);
uint64_t WQREG_KeyDetach(WQRegKey* key);
// key takes other's handle; other is emptied; key's old one is closed.
void WQREG_KeyMove(WQRegKey* key, WQRegKey* other);
uint64_t WQREG_KeyGetHandle(const WQRegKey* key);

// Opening and creating: the object receives the new key and its old key is
// closed; on failure it keeps its key.
HRESULT WQREG_OpenKey(WQRegKey* key, uint64_t parent, const wchar_t* subPath, uint32_t access);
HRESULT WQREG_OpenKeyUnder(WQRegKey* key, const WQRegKey* parent, const wchar_t* subPath, uint32_t access);
HRESULT WQREG_OpenKeyInPlace(WQRegKey* key, const wchar_t* subPath, uint32_t access);
// Every missing level is created (the file is written once per level).
HRESULT WQREG_CreateKey(WQRegKey* key, uint64_t parent, const wchar_t* path, uint32_t access);
HRESULT WQREG_CreateKeyUnder(WQRegKey* key, const WQRegKey* parent, const wchar_t* path, uint32_t access);
HRESULT WQREG_CreateKeyInPlace(WQRegKey* key, const wchar_t* path, uint32_t access);
// The product key of the current user (created when access holds all of
// KEY_WRITE); with flag, the current-user root itself.
HRESULT WQREG_OpenUserProductKey(WQRegKey* key, uint32_t access, int flag);
// 0 with flag: the user product key; 257-259: the product key; any other
// handle is handed through. A handle that differs from the one given must
// be closed.
HRESULT WQREG_ResolveHandle(uint64_t* out, uint64_t handle, int flag, uint32_t access);

// Values of the key an object holds.
// A new malloc buffer with the data (NULL for 0 bytes) and its size.
HRESULT WQREG_QueryValue(const WQRegKey* key, const wchar_t* name, uint32_t* type, uint8_t** data,
                         uint32_t* size);
HRESULT WQREG_QueryDword(const WQRegKey* key, const wchar_t* name, uint32_t* value);
HRESULT WQREG_QueryQword(const WQRegKey* key, const wchar_t* name, uint64_t* value);
// A new NUL-terminated wide string; type may be NULL.
HRESULT WQREG_QueryString(const WQRegKey* key, const wchar_t* name, wchar_t** value, uint32_t* type);
// Into the caller's buffer; a NULL buffer asks for the size.
HRESULT WQREG_QueryBinary(const WQRegKey* key, const wchar_t* name, void* buffer, uint32_t* size);
HRESULT WQREG_QueryGuid(const WQRegKey* key, const wchar_t* name, GUID* value);
HRESULT WQREG_SetValue(const WQRegKey* key, const wchar_t* name, uint32_t type, const void* data, uint32_t size);
HRESULT WQREG_SetDword(const WQRegKey* key, const wchar_t* name, uint32_t value);
HRESULT WQREG_SetQword(const WQRegKey* key, const wchar_t* name, uint64_t value);
HRESULT WQREG_SetString(const WQRegKey* key, const wchar_t* name, const wchar_t* value);
HRESULT WQREG_SetBinary(const WQRegKey* key, const wchar_t* name, const void* data, uint32_t size);
HRESULT WQREG_SetGuid(const WQRegKey* key, const wchar_t* name, const GUID* value);
// A missing value is no error.
HRESULT WQREG_DeleteValue(const WQRegKey* key, const wchar_t* name);
// E_NOTFOUND when the sub-key does not exist.
HRESULT WQREG_DeleteSubKey(const WQRegKey* key, const wchar_t* name);
// Name of the index-th sub-key or value in a new buffer of 260 characters.
HRESULT WQREG_EnumSubKey(const WQRegKey* key, uint32_t index, wchar_t** name);
HRESULT WQREG_EnumValue(const WQRegKey* key, uint32_t index, wchar_t** name, uint32_t* type);

// Open a sub-path under a handle into the object with KEY_READ, then query.
HRESULT WQREG_OpenAndQueryValue(WQRegKey* key, uint64_t parent, const wchar_t* subPath, const wchar_t* name,
                                uint32_t* type, uint8_t** data, uint32_t* size);
HRESULT WQREG_OpenAndQueryDword(WQRegKey* key, uint64_t parent, const wchar_t* subPath, const wchar_t* name,
                                uint32_t* value);
HRESULT WQREG_OpenAndQueryString(WQRegKey* key, uint64_t parent, const wchar_t* subPath, const wchar_t* name,
                                 wchar_t** value, uint32_t* type);
HRESULT WQREG_OpenAndQueryBinary(WQRegKey* key, uint64_t parent, const wchar_t* subPath, const wchar_t* name,
                                 void* buffer, uint32_t* size);
HRESULT WQREG_OpenAndQueryGuid(WQRegKey* key, uint64_t parent, const wchar_t* subPath, const wchar_t* name,
                               GUID* value);

// ---------------------------------------------------------------------------
// One-shot operations: open the key (writers: KEY_READ_WRITE, creating it
// when it cannot be opened), do one value operation and close it. A failure
// leaves the out value unchanged (NULL for the buffer reader).

HRESULT WQREG_ReadDwordAt(uint64_t parent, const wchar_t* path, const wchar_t* name, uint32_t* value);
HRESULT WQREG_WriteDwordAt(uint64_t parent, const wchar_t* path, const wchar_t* name, uint32_t value);
HRESULT WQREG_ReadStringAt(uint64_t parent, const wchar_t* path, const wchar_t* name, wchar_t** value);
HRESULT WQREG_WriteStringAt(uint64_t parent, const wchar_t* path, const wchar_t* name, const wchar_t* value);
HRESULT WQREG_ReadBinaryAt(uint64_t parent, const wchar_t* path, const wchar_t* name, WQBstr* value);
HRESULT WQREG_WriteBinaryAt(uint64_t parent, const wchar_t* path, const wchar_t* name, const void* data,
                            uint32_t size);
// A 64-bit number kept as an 8-byte little-endian binary value; another
// size gives E_INVALID_DATA.
HRESULT WQREG_ReadInt64At(uint64_t parent, const wchar_t* path, const wchar_t* name, uint64_t* value);
HRESULT WQREG_WriteInt64At(uint64_t parent, const wchar_t* path, const wchar_t* name, uint64_t value);
HRESULT WQREG_DeleteValueAt(uint64_t parent, const wchar_t* path, const wchar_t* name);

// ---------------------------------------------------------------------------
// Trees and multi-strings.

// Deletes the sub-key name of parent with everything below it.
HRESULT WQREG_DeleteKeyTree(WQRegKey* parent, const wchar_t* name);
// Copies every value and, recursively, every sub-key of source into target.
// Always S_OK.
HRESULT WQREG_CopyKeyTree(WQRegKey* target, WQRegKey* source);

// Wide strings one after another, each with its NUL, ended by an empty one.
// Bytes including the ending empty string (0 for NULL).
uint32_t WQREG_MultiStringSize(const wchar_t* multi);
// A new multi-string with text added at the end (multi may be NULL).
HRESULT WQREG_MultiStringAppend(const wchar_t* multi, const wchar_t* text, wchar_t** out);
// The index-th string; NULL and E_FILE_NOT_FOUND past the end; NULL and S_OK
// for a NULL multi-string.
HRESULT WQREG_MultiStringAt(const wchar_t* multi, uint32_t index, const wchar_t** out);

// Frees the block *pointer points to and sets *pointer to NULL.
template <class T>
inline void WQMEM_FreeAndNull(T** pointer) {
  if (pointer != nullptr) {
    free(*pointer);
    *pointer = nullptr;
  }
}
