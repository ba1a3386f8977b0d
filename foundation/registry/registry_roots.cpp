// The three roots, the registry mutex, the table of open keys and the
// product key path: process-wide state built before main.
#include <cstdlib>
#include <cwchar>
#include <new>
#include <unordered_map>

#include "foundation/wqstatics.h"
#include "foundation/wqstring.h"
#include "registry/reg_internal.h"
#include "strings/secure_wipe.h"

const void* WQRegValue::Data() const {
  switch (type) {
    case REG_SZ:
      return text;
    case REG_BINARY:
      return bytes;
    default:
      return &number;  // little-endian: the low 4 bytes are the 32-bit value
  }
}

void RegFreeValue(WQRegValue* value) {
  free(value->name);
  free(value->text);
  WQBSTR_Free(value->bytes);
  *value = WQRegValue();
}

void WQRegNameCache::Clear() {
  for (uint32_t i = 0; i < count; ++i) {
    free(names[i]);
  }
  free(names);
  names = nullptr;
  count = 0;
  built = false;
}

void WQRegValueCache::Clear() {
  for (uint32_t i = 0; i < count; ++i) {
    RegFreeValue(&values[i]);
  }
  delete[] values;
  values = nullptr;
  count = 0;
  built = false;
}

void WQRegRoot::Reset() {
  if (doc != nullptr) {
    doc->Release();
    doc = nullptr;
  }
  loadTime = 0;
  hasStamp = false;
  subKeys.Clear();
  values.Clear();
}

WQRegRoot::~WQRegRoot() {
  Reset();
  free(path);
  path = nullptr;
}

void RegStoreFreeKeyRecord(WQRegKeyRecord* record) {
  if (record == nullptr) {
    return;
  }
  free(record->keyPath);
  free(record->xpath);
  record->subKeys.Clear();
  record->values.Clear();
  delete record;
}

namespace {

// Open keys by handle. Handles count up and are never reused, so a stale
// handle never reaches another key.
class KeyTable {
 public:
  ~KeyTable() {
    for (auto& entry : m_records) {
      RegStoreFreeKeyRecord(entry.second);
    }
  }
  std::unordered_map<uint64_t, WQRegKeyRecord*> m_records;
  uint64_t m_next = 0x10000;
};

wchar_t* g_productKeyPath = nullptr;
bool g_locking = true;

// Roots 1, 2, 3, then the mutex; at exit the mutex goes first, then roots 3,
// 2 and 1. The key table lives with them.
__attribute__((init_priority(WQ_STATIC_ORDER_REGISTRY))) KeyTable g_keys;
__attribute__((init_priority(WQ_STATIC_ORDER_REGISTRY))) WQRegRoot g_machineRoot;
__attribute__((init_priority(WQ_STATIC_ORDER_REGISTRY))) WQRegRoot g_userRoot(true);
__attribute__((init_priority(WQ_STATIC_ORDER_REGISTRY))) WQRegRoot g_usersRoot;
__attribute__((init_priority(WQ_STATIC_ORDER_REGISTRY))) CLockerMutex g_registryMutex;

struct ProductPathOwner {
  ~ProductPathOwner() {
    free(g_productKeyPath);
    g_productKeyPath = nullptr;
  }
};
__attribute__((init_priority(WQ_STATIC_ORDER_REGISTRY))) ProductPathOwner g_productPathOwner;

HRESULT SetRootPath(WQRegRoot* root, const wchar_t* path) {
  if (path == nullptr) {
    free(root->path);
    root->path = nullptr;
    root->Reset();
    return S_OK;
  }
  if (root->path != nullptr && wcscmp(root->path, path) == 0) {
    return S_OK;
  }
  wchar_t* copy = nullptr;
  HRESULT hr = WQSTR_Duplicate(path, &copy);
  if (FAILED(hr)) {
    return hr;
  }
  free(root->path);
  root->path = copy;
  root->Reset();
  return S_OK;
}

}  // namespace

CLockerMutex& RegMutex() { return g_registryMutex; }

WQRegRoot* RegRoot(uint64_t handle) {
  switch (handle) {
    case WQREG_HKEY_MACHINE:
      return &g_machineRoot;
    case WQREG_HKEY_USER:
      return &g_userRoot;
    case WQREG_HKEY_USERS:
      return &g_usersRoot;
    default:
      return nullptr;
  }
}

bool RegLockingOn() { return g_locking; }

const wchar_t* RegProductKeyPath() {
  return g_productKeyPath != nullptr ? g_productKeyPath : L"Software/Korvo/<Others>";
}

HRESULT RegRegisterRecord(WQRegKeyRecord* record, uint64_t* handle) {
  try {
    uint64_t id = g_keys.m_next++;
    g_keys.m_records.emplace(id, record);
    *handle = id;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

WQRegKeyRecord* RegLookupRecord(uint64_t handle) {
  auto found = g_keys.m_records.find(handle);
  return found != g_keys.m_records.end() ? found->second : nullptr;
}

HRESULT RegCloseRecord(uint64_t handle) {
  auto found = g_keys.m_records.find(handle);
  if (found == g_keys.m_records.end()) {
    return E_INVALIDARG;
  }
  RegStoreFreeKeyRecord(found->second);
  g_keys.m_records.erase(found);
  return S_OK;
}

HRESULT RegResolve(uint64_t handle, WQRegRoot** root, WQRegKeyRecord** record) {
  *record = nullptr;
  *root = RegRoot(handle);
  if (*root != nullptr) {
    return S_OK;
  }
  if (handle <= WQREG_HKEY_LAST_PREDEFINED) {
    return E_INVALIDARG;
  }
  *record = RegLookupRecord(handle);
  if (*record == nullptr) {
    return E_INVALIDARG;
  }
  *root = (*record)->root;
  return S_OK;
}

HRESULT WQREG_SetFilePaths(const wchar_t* machinePath, const wchar_t* userPath, const wchar_t* usersPath) {
  WQLockGuard guard(g_registryMutex);
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  HRESULT hr = SetRootPath(&g_machineRoot, machinePath);
  if (SUCCEEDED(hr)) {
    hr = SetRootPath(&g_userRoot, userPath);
  }
  if (SUCCEEDED(hr)) {
    hr = SetRootPath(&g_usersRoot, usersPath);
  }
  return hr;
}

HRESULT WQREG_GetRootFilePath(uint64_t root, wchar_t** path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  *path = nullptr;
  if (root >= WQREG_HKEY_USER_PRODUCT && root <= WQREG_HKEY_USERS_PRODUCT) {
    root = root == WQREG_HKEY_USER_PRODUCT ? WQREG_HKEY_USER
           : root == WQREG_HKEY_MACHINE_PRODUCT ? WQREG_HKEY_MACHINE
                                                : WQREG_HKEY_USERS;
  }
  WQRegRoot* found = RegRoot(root);
  if (found == nullptr) {
    return E_INVALIDARG;
  }
  WQLockGuard guard(g_registryMutex);
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  if (found->path == nullptr) {
    return E_NOT_INITIALIZED;
  }
  return WQSTR_Duplicate(found->path, path);
}

HRESULT WQREG_SetFileLocking(int on) {
  WQLockGuard guard(g_registryMutex);
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  g_locking = on != 0;
  return S_OK;
}

HRESULT WQREG_SetProductKeyPath(const wchar_t* editionId) {
  WQLockGuard guard(g_registryMutex);
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  wchar_t* copy = nullptr;
  HRESULT hr = WQSTR_Duplicate(editionId != nullptr ? editionId : L"unknown", &copy);
  if (FAILED(hr)) {
    return hr;
  }
  free(g_productKeyPath);
  g_productKeyPath = copy;
  return S_OK;
}
