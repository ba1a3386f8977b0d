// Key objects, opening and creating keys, and typed value access through
// them.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/wqguid.h"
#include "foundation/wqreg.h"
#include "registry/reg_internal.h"

namespace {

bool IsProductHandle(uint64_t handle) {
  return handle >= WQREG_HKEY_USER_PRODUCT && handle <= WQREG_HKEY_USERS_PRODUCT;
}

uint64_t RootOfProductHandle(uint64_t handle) {
  switch (handle) {
    case WQREG_HKEY_USER_PRODUCT:
      return WQREG_HKEY_USER;
    case WQREG_HKEY_MACHINE_PRODUCT:
      return WQREG_HKEY_MACHINE;
    default:
      return WQREG_HKEY_USERS;
  }
}

// Handles 0, 1 and 2 are never closed by a key object.
bool ObjectCloses(uint64_t handle) { return handle > WQREG_HKEY_USER; }

void ReplaceKey(WQRegKey* key, uint64_t handle) {
  uint64_t old = key->handle;
  key->handle = handle;
  if (ObjectCloses(old) && old != handle) {
    RegStoreCloseKey(old);
  }
}

// The product key under a root: created when access holds all of
// KEY_WRITE (opened for reading when that is denied), else opened.
HRESULT OpenProductKey(uint64_t root, uint32_t access, uint64_t* out) {
  const wchar_t* path = RegProductKeyPath();
  if ((access & KEY_WRITE) != KEY_WRITE) {
    return RegStoreOpenKey(root, path, access, out);
  }
  WQRegKey created;
  WQREG_KeyInit(&created);
  HRESULT hr = WQREG_CreateKey(&created, root, path, access);
  if (hr == E_DENIED) {
    return RegStoreOpenKey(root, path, KEY_READ, out);
  }
  if (SUCCEEDED(hr)) {
    *out = WQREG_KeyDetach(&created);
  }
  return hr;
}

HRESULT Handle(const WQRegKey* key, uint64_t* handle) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  *handle = key->handle;
  return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key objects.

void WQREG_KeyInit(WQRegKey* key) {
  if (key != nullptr) {
    key->handle = 0;
  }
}

void WQREG_KeyRelease(WQRegKey* key) {
  if (key == nullptr || key->handle == 0 || key->handle == WQREG_HKEY_MACHINE ||
      key->handle == WQREG_HKEY_USER) {
    return;
  }
  RegStoreCloseKey(key->handle);
  key->handle = 0;
}

HRESULT WQREG_CloseKey(WQRegKey* key) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  uint64_t handle = key->handle;
  key->handle = 0;
  if (handle == 0) {
    return S_OK;
  }
  if (handle == WQREG_HKEY_MACHINE || handle == WQREG_HKEY_USER) {
    return S_FALSE;
  }
  return RegStoreCloseKey(handle);
}

void WQREG_KeyAttach(WQRegKey* key, uint64_t handle) {
  if (key != nullptr) {
    ReplaceKey(key, handle);
  }
}

uint64_t WQREG_KeyDetach(WQRegKey* key) {
  if (key == nullptr) {
    return 0;
  }
  uint64_t handle = key->handle;
  key->handle = 0;
  return handle;
}

void WQREG_KeyMove(WQRegKey* key, WQRegKey* other) {
  if (key == nullptr || other == nullptr || key == other) {
    return;
  }
  uint64_t taken = WQREG_KeyDetach(other);
  ReplaceKey(key, taken);
}

uint64_t WQREG_KeyGetHandle(const WQRegKey* key) { return key != nullptr ? key->handle : 0; }

// ---------------------------------------------------------------------------
// Opening and creating.

HRESULT WQREG_OpenKey(WQRegKey* key, uint64_t parent, const wchar_t* subPath, uint32_t access) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  uint64_t product = 0;
  if (IsProductHandle(parent)) {
    HRESULT hr = OpenProductKey(RootOfProductHandle(parent), access, &product);
    if (FAILED(hr)) {
      return hr;
    }
    parent = product;
  }
  uint64_t opened = 0;
  HRESULT hr = RegStoreOpenKey(parent, subPath, access, &opened);
  if (product != 0) {
    RegStoreCloseKey(product);
  }
  if (SUCCEEDED(hr)) {
    ReplaceKey(key, opened);
  }
  return hr;
}

HRESULT WQREG_OpenKeyUnder(WQRegKey* key, const WQRegKey* parent, const wchar_t* subPath, uint32_t access) {
  if (parent == nullptr) {
    return E_INVALIDARG;
  }
  return WQREG_OpenKey(key, parent->handle, subPath, access);
}

HRESULT WQREG_OpenKeyInPlace(WQRegKey* key, const wchar_t* subPath, uint32_t access) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  return WQREG_OpenKey(key, key->handle, subPath, access);
}

HRESULT WQREG_CreateKey(WQRegKey* key, uint64_t parent, const wchar_t* path, uint32_t access) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  const wchar_t* p = path;
  while (p != nullptr && *p == L'/') {
    ++p;
  }
  if (p == nullptr || *p == L'\0') {
    return WQREG_OpenKey(key, parent, nullptr, access);
  }
  uint64_t product = 0;
  if (IsProductHandle(parent)) {
    WQRegKey productKey;
    WQREG_KeyInit(&productKey);
    HRESULT hr = WQREG_CreateKey(&productKey, RootOfProductHandle(parent), RegProductKeyPath(), access);
    if (FAILED(hr)) {
      return hr;
    }
    product = WQREG_KeyDetach(&productKey);
    parent = product;
  }
  HRESULT hr = S_OK;
  uint64_t reached = 0;  // the level made last, which this call owns
  while (SUCCEEDED(hr) && *p != L'\0') {
    const wchar_t* end = wcschr(p, L'/');
    size_t length = end != nullptr ? static_cast<size_t>(end - p) : wcslen(p);
    wchar_t* name = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
    if (name == nullptr) {
      hr = E_OUTOFMEMORY;
      break;
    }
    wmemcpy(name, p, length);
    name[length] = L'\0';
    uint64_t next = 0;
    hr = RegStoreCreateKeyLevel(reached != 0 ? reached : parent, name, access, &next);
    free(name);
    if (SUCCEEDED(hr)) {
      if (reached != 0) {
        RegStoreCloseKey(reached);
      }
      reached = next;
    }
    p += length;
    bool sawSlash = *p == L'/';
    while (*p == L'/') {
      ++p;
    }
    if (SUCCEEDED(hr) && sawSlash && *p == L'\0') {
      hr = E_BAD_PATHNAME;  // a '/' at the end: the last level has no name
    }
  }
  if (product != 0) {
    RegStoreCloseKey(product);
  }
  if (FAILED(hr)) {
    if (reached != 0) {
      RegStoreCloseKey(reached);
    }
    return hr;
  }
  ReplaceKey(key, reached);
  return S_OK;
}

HRESULT WQREG_CreateKeyUnder(WQRegKey* key, const WQRegKey* parent, const wchar_t* path, uint32_t access) {
  if (parent == nullptr) {
    return E_INVALIDARG;
  }
  return WQREG_CreateKey(key, parent->handle, path, access);
}

HRESULT WQREG_CreateKeyInPlace(WQRegKey* key, const wchar_t* path, uint32_t access) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  return WQREG_CreateKey(key, key->handle, path, access);
}

HRESULT WQREG_OpenUserProductKey(WQRegKey* key, uint32_t access, int flag) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  if (flag == 0) {
    return WQREG_OpenKey(key, WQREG_HKEY_USER_PRODUCT, nullptr, access);
  }
  uint64_t handle = 0;
  HRESULT hr = RegStoreOpenUserRoot(access, &handle);
  if (SUCCEEDED(hr)) {
    ReplaceKey(key, handle);
  }
  return hr;
}

HRESULT WQREG_ResolveHandle(uint64_t* out, uint64_t handle, int flag, uint32_t access) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (handle == 0 && flag != 0) {
    WQRegKey key;
    WQREG_KeyInit(&key);
    HRESULT hr = WQREG_OpenUserProductKey(&key, access, 0);
    if (SUCCEEDED(hr)) {
      *out = WQREG_KeyDetach(&key);
    }
    return hr;
  }
  if (IsProductHandle(handle)) {
    return OpenProductKey(RootOfProductHandle(handle), access, out);
  }
  *out = handle;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Values.

HRESULT WQREG_QueryValue(const WQRegKey* key, const wchar_t* name, uint32_t* type, uint8_t** data,
                         uint32_t* size) {
  uint64_t handle = 0;
  HRESULT hr = Handle(key, &handle);
  uint32_t length = 0;
  uint32_t kind = 0;
  if (SUCCEEDED(hr)) {
    hr = RegStoreQueryValue(handle, name, &kind, nullptr, &length);
  }
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t* buffer = nullptr;
  if (data != nullptr && length > 0) {
    buffer = static_cast<uint8_t*>(malloc(length));
    if (buffer == nullptr) {
      return E_OUTOFMEMORY;
    }
    hr = RegStoreQueryValue(handle, name, &kind, buffer, &length);
    if (FAILED(hr)) {
      free(buffer);
      return hr;
    }
  }
  if (data != nullptr) {
    *data = buffer;
  }
  if (type != nullptr) {
    *type = kind;
  }
  if (size != nullptr) {
    *size = length;
  }
  return S_OK;
}

namespace {

// A value of a fixed size and type into number.
template <class Number>
HRESULT QueryNumber(const WQRegKey* key, const wchar_t* name, uint32_t wanted, Number* value) {
  uint64_t handle = 0;
  HRESULT hr = Handle(key, &handle);
  if (FAILED(hr) || value == nullptr) {
    return FAILED(hr) ? hr : E_INVALIDARG;
  }
  uint8_t buffer[sizeof(Number)];
  uint32_t size = sizeof buffer;
  uint32_t type = 0;
  hr = RegStoreQueryValue(handle, name, &type, buffer, &size);
  if (FAILED(hr)) {
    return hr;
  }
  if (type != wanted) {
    return E_INVALID_DATA;
  }
  memcpy(value, buffer, sizeof(Number));
  return S_OK;
}

}  // namespace

HRESULT WQREG_QueryDword(const WQRegKey* key, const wchar_t* name, uint32_t* value) {
  return QueryNumber(key, name, REG_DWORD, value);
}

HRESULT WQREG_QueryQword(const WQRegKey* key, const wchar_t* name, uint64_t* value) {
  return QueryNumber(key, name, REG_QWORD, value);
}

HRESULT WQREG_QueryString(const WQRegKey* key, const wchar_t* name, wchar_t** value, uint32_t* type) {
  uint64_t handle = 0;
  HRESULT hr = Handle(key, &handle);
  if (FAILED(hr) || value == nullptr) {
    return FAILED(hr) ? hr : E_INVALIDARG;
  }
  uint32_t size = 0;
  uint32_t kind = 0;
  hr = RegStoreQueryValue(handle, name, &kind, nullptr, &size);
  if (FAILED(hr)) {
    return hr;
  }
  if (kind != REG_SZ) {
    return E_INVALID_DATA;
  }
  // Room for a NUL the stored data may lack.
  uint32_t chars = size / sizeof(wchar_t) + 1;
  auto* text = static_cast<wchar_t*>(calloc(chars, sizeof(wchar_t)));
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  hr = RegStoreQueryValue(handle, name, &kind, text, &size);
  if (FAILED(hr)) {
    free(text);
    return hr;
  }
  text[chars - 1] = L'\0';
  *value = text;
  if (type != nullptr) {
    *type = kind;
  }
  return S_OK;
}

HRESULT WQREG_QueryBinary(const WQRegKey* key, const wchar_t* name, void* buffer, uint32_t* size) {
  uint64_t handle = 0;
  HRESULT hr = Handle(key, &handle);
  if (FAILED(hr) || size == nullptr) {
    return FAILED(hr) ? hr : E_INVALIDARG;
  }
  uint32_t kind = 0;
  uint32_t length = 0;
  hr = RegStoreQueryValue(handle, name, &kind, nullptr, &length);
  if (FAILED(hr)) {
    return hr;
  }
  if (kind != REG_BINARY) {
    return E_INVALID_DATA;
  }
  return RegStoreQueryValue(handle, name, nullptr, buffer, size);
}

HRESULT WQREG_QueryGuid(const WQRegKey* key, const wchar_t* name, GUID* value) {
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* text = nullptr;
  HRESULT hr = WQREG_QueryString(key, name, &text, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  GUID parsed;
  hr = WQGUID_FromText(text, &parsed);
  free(text);
  if (FAILED(hr)) {
    return E_INVALID_DATA;
  }
  *value = parsed;
  return S_OK;
}

HRESULT WQREG_SetValue(const WQRegKey* key, const wchar_t* name, uint32_t type, const void* data, uint32_t size) {
  uint64_t handle = 0;
  HRESULT hr = Handle(key, &handle);
  return SUCCEEDED(hr) ? RegStoreSetValue(handle, name, type, data, size) : hr;
}

HRESULT WQREG_SetDword(const WQRegKey* key, const wchar_t* name, uint32_t value) {
  return WQREG_SetValue(key, name, REG_DWORD, &value, sizeof value);
}

HRESULT WQREG_SetQword(const WQRegKey* key, const wchar_t* name, uint64_t value) {
  return WQREG_SetValue(key, name, REG_QWORD, &value, sizeof value);
}

HRESULT WQREG_SetString(const WQRegKey* key, const wchar_t* name, const wchar_t* value) {
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  size_t bytes = (wcslen(value) + 1) * sizeof(wchar_t);
  if (bytes > UINT32_MAX) {
    return E_INVALIDARG;
  }
  return WQREG_SetValue(key, name, REG_SZ, value, static_cast<uint32_t>(bytes));
}

HRESULT WQREG_SetBinary(const WQRegKey* key, const wchar_t* name, const void* data, uint32_t size) {
  return WQREG_SetValue(key, name, REG_BINARY, data, size);
}

HRESULT WQREG_SetGuid(const WQRegKey* key, const wchar_t* name, const GUID* value) {
  wchar_t text[WQGUID_TEXT_LENGTH + 1];
  if (value == nullptr || WQGUID_ToText(value, text, WQGUID_TEXT_LENGTH + 1) == 0) {
    return E_INVALID_DATA;
  }
  return WQREG_SetString(key, name, text);
}

HRESULT WQREG_DeleteValue(const WQRegKey* key, const wchar_t* name) {
  uint64_t handle = 0;
  HRESULT hr = Handle(key, &handle);
  return SUCCEEDED(hr) ? RegStoreDeleteValue(handle, name) : hr;
}

HRESULT WQREG_DeleteSubKey(const WQRegKey* key, const wchar_t* name) {
  uint64_t handle = 0;
  HRESULT hr = Handle(key, &handle);
  if (FAILED(hr) || name == nullptr) {
    return FAILED(hr) ? hr : E_INVALIDARG;
  }
  return RegStoreDeleteKey(handle, name);
}

HRESULT WQREG_EnumSubKey(const WQRegKey* key, uint32_t index, wchar_t** name) {
  uint64_t handle = 0;
  HRESULT hr = Handle(key, &handle);
  if (FAILED(hr) || name == nullptr) {
    return FAILED(hr) ? hr : E_INVALIDARG;
  }
  auto* buffer = static_cast<wchar_t*>(malloc(WQREG_NAME_CHARS * sizeof(wchar_t)));
  if (buffer == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t length = WQREG_NAME_CHARS;
  hr = RegStoreEnumKey(handle, index, buffer, &length);
  if (FAILED(hr)) {
    free(buffer);
    return hr;
  }
  *name = buffer;
  return S_OK;
}

HRESULT WQREG_EnumValue(const WQRegKey* key, uint32_t index, wchar_t** name, uint32_t* type) {
  uint64_t handle = 0;
  HRESULT hr = Handle(key, &handle);
  if (FAILED(hr) || name == nullptr) {
    return FAILED(hr) ? hr : E_INVALIDARG;
  }
  auto* buffer = static_cast<wchar_t*>(malloc(WQREG_NAME_CHARS * sizeof(wchar_t)));
  if (buffer == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t length = WQREG_NAME_CHARS;
  hr = RegStoreEnumValue(handle, index, buffer, &length, type, nullptr, nullptr);
  if (FAILED(hr)) {
    free(buffer);
    return hr;
  }
  *name = buffer;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Open, then query.

HRESULT WQREG_OpenAndQueryValue(WQRegKey* key, uint64_t parent, const wchar_t* subPath, const wchar_t* name,
                                uint32_t* type, uint8_t** data, uint32_t* size) {
  HRESULT hr = WQREG_OpenKey(key, parent, subPath, KEY_READ);
  return SUCCEEDED(hr) ? WQREG_QueryValue(key, name, type, data, size) : hr;
}

HRESULT WQREG_OpenAndQueryDword(WQRegKey* key, uint64_t parent, const wchar_t* subPath, const wchar_t* name,
                                uint32_t* value) {
  HRESULT hr = WQREG_OpenKey(key, parent, subPath, KEY_READ);
  return SUCCEEDED(hr) ? WQREG_QueryDword(key, name, value) : hr;
}

HRESULT WQREG_OpenAndQueryString(WQRegKey* key, uint64_t parent, const wchar_t* subPath, const wchar_t* name,
                                 wchar_t** value, uint32_t* type) {
  HRESULT hr = WQREG_OpenKey(key, parent, subPath, KEY_READ);
  return SUCCEEDED(hr) ? WQREG_QueryString(key, name, value, type) : hr;
}

HRESULT WQREG_OpenAndQueryBinary(WQRegKey* key, uint64_t parent, const wchar_t* subPath, const wchar_t* name,
                                 void* buffer, uint32_t* size) {
  HRESULT hr = WQREG_OpenKey(key, parent, subPath, KEY_READ);
  return SUCCEEDED(hr) ? WQREG_QueryBinary(key, name, buffer, size) : hr;
}

HRESULT WQREG_OpenAndQueryGuid(WQRegKey* key, uint64_t parent, const wchar_t* subPath, const wchar_t* name,
                               GUID* value) {
  HRESULT hr = WQREG_OpenKey(key, parent, subPath, KEY_READ);
  return SUCCEEDED(hr) ? WQREG_QueryGuid(key, name, value) : hr;
}
