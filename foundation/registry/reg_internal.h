// Records of the registry emulation shared by its source units. Everything
// here is used under the registry mutex.
#pragma once

#include <cstdint>

#include "foundation/wqfilelock.h"
#include "foundation/wqlock.h"
#include "foundation/wqreg.h"
#include "foundation/wqxml.h"

// One value as read from its element.
struct WQRegValue {
  wchar_t* name = nullptr;
  uint32_t type = 0;
  wchar_t* text = nullptr;   // REG_SZ
  WQBstr bytes = nullptr;    // REG_BINARY
  uint64_t number = 0;       // REG_DWORD (low 32 bits) and REG_QWORD
  uint32_t size = 0;         // bytes of the data

  // The value's data as the API hands it out.
  const void* Data() const;
};

void RegFreeValue(WQRegValue* value);

// Sub-key names of a key, built by enumeration at index 0.
struct WQRegNameCache {
  wchar_t** names = nullptr;
  uint32_t count = 0;
  bool built = false;
  void Clear();
};

struct WQRegValueCache {
  WQRegValue* values = nullptr;
  uint32_t count = 0;
  bool built = false;
  void Clear();
};

struct WQRegRoot {
  wchar_t* path = nullptr;   // none until set, none for the user without HOME
  iWQXmlDoc* doc = nullptr;  // none until first loaded
  WQFileTime loadTime = 0;
  // The version of the file the document was read from (none when the
  // document does not come from the file).
  bool hasStamp = false;
  WQFileStamp stamp{};
  WQRegNameCache subKeys;
  WQRegValueCache values;
  // While an edit holds the file: its exclusive lock, whether the document
  // was read again under it, and whether the edit saved.
  WQFileLock* editLock = nullptr;
  bool refreshedInEdit = false;
  bool savedInEdit = false;
  // The user's file keeps protected tokens and passwords: only its owner
  // may read it, from its creation on and after every save.
  bool privateFile = false;

  WQRegRoot() = default;
  explicit WQRegRoot(bool privateRoot) : privateFile(privateRoot) {}
  WQRegRoot(const WQRegRoot&) = delete;
  WQRegRoot& operator=(const WQRegRoot&) = delete;
  ~WQRegRoot();
  // Forgets the document and the caches.
  void Reset();
};

struct WQRegKeyRecord {
  WQRegRoot* root = nullptr;
  wchar_t* keyPath = nullptr;  // "" for a root itself, else "/a/b"
  wchar_t* xpath = nullptr;    // selects the key's element
  uint32_t access = 0;
  WQRegNameCache subKeys;
  WQRegValueCache values;
};

// --- process-wide state (registry_roots.cpp) --------------------------------

CLockerMutex& RegMutex();
// Root 1, 2 or 3; NULL for any other number.
WQRegRoot* RegRoot(uint64_t handle);
bool RegLockingOn();
const wchar_t* RegProductKeyPath();
// Hands out a handle above 1,024 for the record (which the table then owns).
HRESULT RegRegisterRecord(WQRegKeyRecord* record, uint64_t* handle);
WQRegKeyRecord* RegLookupRecord(uint64_t handle);
// Removes and frees the record; E_INVALIDARG for an unknown handle.
HRESULT RegCloseRecord(uint64_t handle);
void RegStoreFreeKeyRecord(WQRegKeyRecord* record);

// The root of a root or key handle, and the record for a key handle (NULL
// for a root). E_INVALIDARG for any other handle.
HRESULT RegResolve(uint64_t handle, WQRegRoot** root, WQRegKeyRecord** record);

// --- files (registry_files.cpp) ----------------------------------------------

// Brings the root's document up to date with its file (see wqreg.h); lock
// chooses a shared flock while reading.
HRESULT RegLoadRoot(WQRegRoot* root, bool lock);
// Writes the root's document to its file: through the edit's lock when one
// is held, else as a new save of the XML layer.
HRESULT RegStoreSaveRoot(WQRegRoot* root);
// Runs change under the mutex and the exclusive file lock, after reading the
// file again; change saves when it changed something.
template <class Change>
HRESULT RegRunEdit(uint64_t handle, Change&& change);
HRESULT RegBeginEdit(WQRegRoot* root, WQFileLock* lock, int* created, bool* retry);
void RegEndEdit(WQRegRoot* root, WQFileLock* lock, int created);

// Name of the file a registry file that does not parse is moved to.
HRESULT RegSetAsideName(const wchar_t* path, uint32_t attempt, wchar_t** out);

// --- keys and values (registry_store.cpp) --------------------------------------

// The XPath of the key element for a key path; E_BAD_PATHNAME for an empty
// element.
HRESULT RegBuildKeyXPath(const wchar_t* keyPath, wchar_t** out);
HRESULT RegStoreMakeKeyRecord(uint64_t handle, const wchar_t* subPath, uint32_t access, bool lock,
                         WQRegKeyRecord** out);
HRESULT RegStoreReadValueElement(iWQXmlNode* element, WQRegValue* value);

template <class Change>
HRESULT RegRunEdit(uint64_t handle, Change&& change) {
  WQLockGuard guard(RegMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  WQRegRoot* root = nullptr;
  WQRegKeyRecord* record = nullptr;
  HRESULT hr = RegResolve(handle, &root, &record);
  if (FAILED(hr)) {
    return hr;
  }
  if (root->path == nullptr) {
    return E_INVALIDARG;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    WQFileLock lock = WQFILELOCK_INIT;
    int created = 0;
    bool retry = false;
    hr = RegBeginEdit(root, &lock, &created, &retry);
    if (SUCCEEDED(hr) && !retry) {
      hr = change(root, record);
    }
    RegEndEdit(root, &lock, created);
    if (!retry) {
      return hr;
    }
  }
  return E_SHARING_VIOLATION;
}
