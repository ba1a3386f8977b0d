// Safe storages: named stores, folders inside a store and items (named byte
// blobs) inside folders, plus one index blob per store. The directory
// storage keeps them under the certificate-store folder, the memory storage
// in tables that go with the object. Neither takes a lock.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iSafeStorage = WQIID_Main(0x00000271);

enum : uint32_t {
  WQSAFE_REPLACE = 0x1,           // an existing store, folder or item is replaced
  WQSAFE_DELETE_NOT_EMPTY = 0x2,  // a store or folder may be deleted with its content
};

// Names are single path components: empty names, "." and "..", and names
// holding '/' or a NUL are refused with E_INVALIDARG. Blobs and strings
// handed out belong to the caller.
struct iSafeStorage : public virtual IUnknown {
  static constexpr IID kIid = IID_iSafeStorage;

  virtual HRESULT SetRoot(const wchar_t* root) = 0;
  virtual HRESULT CreateStore(const wchar_t* name, uint32_t flags) = 0;
  virtual HRESULT OpenStore(const wchar_t* name) = 0;
  virtual HRESULT CloseStore() = 0;
  virtual HRESULT DeleteStore(const wchar_t* name, uint32_t flags) = 0;
  virtual HRESULT ReadIndex(WQBstr* index) = 0;
  virtual HRESULT WriteIndex(WQBstr index) = 0;
  virtual HRESULT FolderExists(const wchar_t* name, int32_t* exists) = 0;
  virtual HRESULT CreateFolder(const wchar_t* name, uint32_t flags) = 0;
  virtual HRESULT DeleteFolder(const wchar_t* name, uint32_t flags) = 0;
  virtual HRESULT WriteItem(const wchar_t* item, WQBstr content, const wchar_t* folder, uint32_t flags) = 0;
  virtual HRESULT DeleteItem(const wchar_t* item, const wchar_t* folder) = 0;
  virtual HRESULT ReadItem(const wchar_t* item, const wchar_t* folder, WQBstr* content) = 0;
  // malloc'd wide strings, each and the array freed with free.
  virtual HRESULT ListFolders(wchar_t*** names, uint32_t* count) = 0;
  // Counted strings (WQBSTR_Free), the array freed with free.
  virtual HRESULT ListItems(const wchar_t* folder, WQBstr** names, uint32_t* count) = 0;
  // Only the container storage has accesses; the others answer S_FALSE.
  virtual HRESULT ReplaceAccess(const void* access, const void* accessId, uint32_t reserved, void* data) = 0;
};

// The process-wide certificate-store folder (not a copy; NULL before
// WQPKI_InitCertStores and after WQPKI_FreeCertStoresPath).
const wchar_t* WQPKI_GetCertStoresPath();

// A directory storage rooted at the certificate-store folder: stores and
// folders are made 0700 and items and indexes 0600 whatever the umask.
// E_OUTOFMEMORY while no folder is set.
HRESULT WQPKI_CreateDirectorySafeStorage(iSafeStorage** out);
// An opened memory storage.
HRESULT WQPKI_CreateMemorySafeStorage(iSafeStorage** out);

// Storages of stores kept inside containers come from the container layer,
// which installs its factory at start-up (NULL removes it). Until then the
// certificate-store resources answer storage kind 0 with E_NOTIMPL.
typedef HRESULT (*WQPKI_ContainerStorageFactory)(iSafeStorage** out);
void WQPKI_SetContainerStorageFactory(WQPKI_ContainerStorageFactory factory);

// Frees the name arrays of ListFolders and ListItems.
void WQPKI_FreeFolderNames(wchar_t** names, uint32_t count);
void WQPKI_FreeItemNames(WQBstr* names, uint32_t count);

// The bare classes' factories: not opened, no root, no current store.
HRESULT WQPKI_NewDirectorySafeStorage(iSafeStorage** out);
HRESULT WQPKI_NewMemorySafeStorage(iSafeStorage** out);
