// One-shot value operations, key trees and multi-strings.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/wqreg.h"
#include "foundation/wqstring.h"

namespace {

// A key object that closes its key when it goes.
class ScopedKey {
 public:
  ScopedKey() { WQREG_KeyInit(&m_key); }
  ~ScopedKey() { WQREG_KeyRelease(&m_key); }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  WQRegKey* get() { return &m_key; }

 private:
  WQRegKey m_key;
};

HRESULT OpenForWriting(WQRegKey* key, uint64_t parent, const wchar_t* path) {
  HRESULT hr = WQREG_OpenKey(key, parent, path, KEY_READ_WRITE);
  if (FAILED(hr)) {
    hr = WQREG_CreateKey(key, parent, path, KEY_READ_WRITE);
  }
  return hr;
}

}  // namespace

HRESULT WQREG_ReadDwordAt(uint64_t parent, const wchar_t* path, const wchar_t* name, uint32_t* value) {
  ScopedKey key;
  HRESULT hr = WQREG_OpenKey(key.get(), parent, path, KEY_READ);
  return SUCCEEDED(hr) ? WQREG_QueryDword(key.get(), name, value) : hr;
}

HRESULT WQREG_WriteDwordAt(uint64_t parent, const wchar_t* path, const wchar_t* name, uint32_t value) {
  ScopedKey key;
  HRESULT hr = OpenForWriting(key.get(), parent, path);
  return SUCCEEDED(hr) ? WQREG_SetDword(key.get(), name, value) : hr;
}

HRESULT WQREG_ReadStringAt(uint64_t parent, const wchar_t* path, const wchar_t* name, wchar_t** value) {
  ScopedKey key;
  HRESULT hr = WQREG_OpenKey(key.get(), parent, path, KEY_READ);
  return SUCCEEDED(hr) ? WQREG_QueryString(key.get(), name, value, nullptr) : hr;
}

HRESULT WQREG_WriteStringAt(uint64_t parent, const wchar_t* path, const wchar_t* name, const wchar_t* value) {
  ScopedKey key;
  HRESULT hr = OpenForWriting(key.get(), parent, path);
  return SUCCEEDED(hr) ? WQREG_SetString(key.get(), name, value) : hr;
}

HRESULT WQREG_ReadBinaryAt(uint64_t parent, const wchar_t* path, const wchar_t* name, WQBstr* value) {
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  *value = nullptr;
  ScopedKey key;
  HRESULT hr = WQREG_OpenKey(key.get(), parent, path, KEY_READ);
  uint32_t size = 0;
  if (SUCCEEDED(hr)) {
    hr = WQREG_QueryBinary(key.get(), name, nullptr, &size);
  }
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr bytes = WQBSTR_AllocBytes(nullptr, size);
  if (bytes == nullptr) {
    return E_OUTOFMEMORY;
  }
  hr = WQREG_QueryBinary(key.get(), name, bytes, &size);
  if (FAILED(hr)) {
    WQBSTR_Free(bytes);
    return hr;
  }
  *value = bytes;
  return S_OK;
}

HRESULT WQREG_WriteBinaryAt(uint64_t parent, const wchar_t* path, const wchar_t* name, const void* data,
                            uint32_t size) {
  ScopedKey key;
  HRESULT hr = OpenForWriting(key.get(), parent, path);
  return SUCCEEDED(hr) ? WQREG_SetBinary(key.get(), name, data, size) : hr;
}

HRESULT WQREG_ReadInt64At(uint64_t parent, const wchar_t* path, const wchar_t* name, uint64_t* value) {
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  ScopedKey key;
  HRESULT hr = WQREG_OpenKey(key.get(), parent, path, KEY_READ);
  uint32_t size = 0;
  if (SUCCEEDED(hr)) {
    hr = WQREG_QueryBinary(key.get(), name, nullptr, &size);
  }
  if (SUCCEEDED(hr) && size != 8) {
    hr = E_INVALID_DATA;
  }
  uint8_t bytes[8];
  if (SUCCEEDED(hr)) {
    hr = WQREG_QueryBinary(key.get(), name, bytes, &size);
  }
  if (FAILED(hr)) {
    return hr;
  }
  uint64_t number = 0;
  for (int i = 7; i >= 0; --i) {
    number = (number << 8) | bytes[i];
  }
  *value = number;
  return S_OK;
}

HRESULT WQREG_WriteInt64At(uint64_t parent, const wchar_t* path, const wchar_t* name, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return WQREG_WriteBinaryAt(parent, path, name, bytes, sizeof bytes);
}

HRESULT WQREG_DeleteValueAt(uint64_t parent, const wchar_t* path, const wchar_t* name) {
  ScopedKey key;
  HRESULT hr = WQREG_OpenKey(key.get(), parent, path, KEY_READ_WRITE);
  return SUCCEEDED(hr) ? WQREG_DeleteValue(key.get(), name) : hr;
}

// ---------------------------------------------------------------------------
// Trees.

HRESULT WQREG_DeleteKeyTree(WQRegKey* parent, const wchar_t* name) {
  if (parent == nullptr || name == nullptr) {
    return E_INVALIDARG;
  }
  {
    ScopedKey key;
    HRESULT hr = WQREG_OpenKeyUnder(key.get(), parent, name, KEY_READ_WRITE);
    if (FAILED(hr)) {
      return hr;
    }
    // Depth first; after a success the enumeration starts again at 0, after
    // a failure it moves on.
    uint32_t index = 0;
    wchar_t* child = nullptr;
    while (SUCCEEDED(WQREG_EnumSubKey(key.get(), index, &child))) {
      HRESULT deleted = WQREG_DeleteKeyTree(key.get(), child);
      free(child);
      child = nullptr;
      index = SUCCEEDED(deleted) ? 0 : index + 1;
    }
  }
  return WQREG_DeleteSubKey(parent, name);
}

HRESULT WQREG_CopyKeyTree(WQRegKey* target, WQRegKey* source) {
  if (target == nullptr || source == nullptr) {
    return S_OK;
  }
  wchar_t* name = nullptr;
  uint32_t type = 0;
  for (uint32_t i = 0; SUCCEEDED(WQREG_EnumValue(source, i, &name, &type)); ++i) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (SUCCEEDED(WQREG_QueryValue(source, name, &type, &data, &size))) {
      WQREG_SetValue(target, name, type, data != nullptr ? data : reinterpret_cast<const uint8_t*>(""), size);
    }
    free(data);
    free(name);
    name = nullptr;
  }
  for (uint32_t i = 0; SUCCEEDED(WQREG_EnumSubKey(source, i, &name)); ++i) {
    ScopedKey targetChild;
    ScopedKey sourceChild;
    if (SUCCEEDED(WQREG_CreateKeyUnder(targetChild.get(), target, name, KEY_READ_WRITE)) &&
        SUCCEEDED(WQREG_OpenKeyUnder(sourceChild.get(), source, name, KEY_READ))) {
      WQREG_CopyKeyTree(targetChild.get(), sourceChild.get());
    }
    free(name);
    name = nullptr;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Multi-strings.

uint32_t WQREG_MultiStringSize(const wchar_t* multi) {
  if (multi == nullptr) {
    return 0;
  }
  const wchar_t* p = multi;
  while (*p != L'\0') {
    p += wcslen(p) + 1;
  }
  return static_cast<uint32_t>((p - multi + 1) * sizeof(wchar_t));
}

HRESULT WQREG_MultiStringAppend(const wchar_t* multi, const wchar_t* text, wchar_t** out) {
  if (text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t oldChars = multi != nullptr ? WQREG_MultiStringSize(multi) / sizeof(wchar_t) - 1 : 0;
  size_t textChars = wcslen(text) + 1;
  auto* result = static_cast<wchar_t*>(malloc((oldChars + textChars + 1) * sizeof(wchar_t)));
  if (result == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (oldChars > 0) {
    wmemcpy(result, multi, oldChars);
  }
  wmemcpy(result + oldChars, text, textChars);
  result[oldChars + textChars] = L'\0';
  *out = result;
  return S_OK;
}

HRESULT WQREG_MultiStringAt(const wchar_t* multi, uint32_t index, const wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  if (multi == nullptr) {
    return S_OK;
  }
  const wchar_t* p = multi;
  for (uint32_t i = 0; *p != L'\0'; ++i) {
    if (i == index) {
      *out = p;
      return S_OK;
    }
    p += wcslen(p) + 1;
  }
  return E_FILE_NOT_FOUND;
}
