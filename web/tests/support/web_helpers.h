// Small helpers of the web tests: objects by kind, registry values, texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/wqcom.h"
#include "foundation/wqguid.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "web/wqwebauth.h"

namespace webtest {

inline std::wstring Take(wchar_t* s) {
  std::wstring out = s != nullptr ? s : L"";
  free(s);
  return out;
}

// The text of a counted wide string, freed.
inline std::wstring TakeBstr(WQBstr s) {
  std::wstring out = s != nullptr ? std::wstring(s, WQBSTR_Len(s)) : L"";
  WQBSTR_Free(s);
  return out;
}

inline WQBstr Bstr(const wchar_t* text) { return WQBSTR_Alloc(text); }

template <class I>
WQComPtr<I> Make(HRESULT (*factory)(iWQWebAuth**)) {
  WQComPtr<iWQWebAuth> auth;
  EXPECT_EQ(factory(auth.Put()), S_OK);
  WQComPtr<I> out;
  if (auth) {
    EXPECT_EQ(auth.As(&out), S_OK);
  }
  return out;
}

inline std::wstring ConfigPath(const GUID& id) {
  wchar_t text[40];
  WQGUID_ToText(&id, text, 40);
  return std::wstring(L"WebAuth/") + text;
}

// The raw bytes of a value of a stored configuration ("" when missing).
inline std::string StoredBytes(const GUID& id, const wchar_t* name, HRESULT* hr = nullptr) {
  WQRegKey key;
  WQREG_KeyInit(&key);
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t type = 0;
  HRESULT result = WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, ConfigPath(id).c_str(), KEY_READ);
  if (SUCCEEDED(result)) {
    result = WQREG_QueryValue(&key, name, &type, &data, &size);
  }
  WQREG_KeyRelease(&key);
  if (hr != nullptr) {
    *hr = result;
  }
  std::string out = data != nullptr ? std::string(reinterpret_cast<char*>(data), size) : "";
  free(data);
  return out;
}

inline std::string StoredString(const GUID& id, const wchar_t* name) {
  std::string bytes = StoredBytes(id, name);
  std::string out;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const char c = bytes[i];
    if (c == 0) {
      break;
    }
    out += c;
  }
  return out;
}

inline uint64_t StoredNumber(const GUID& id, const wchar_t* name) {
  std::string bytes = StoredBytes(id, name);
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) {
    value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  }
  return value;
}

// Writes a configuration by hand, as another version of the program might.
inline void WriteConfig(const GUID& id, int64_t type, const wchar_t* login) {
  WQRegKey key;
  WQREG_KeyInit(&key);
  ASSERT_EQ(WQREG_CreateKey(&key, WQREG_HKEY_USER_PRODUCT, ConfigPath(id).c_str(), KEY_ALL_ACCESS), S_OK);
  ASSERT_EQ(WQREG_SetQword(&key, L"AuthType", static_cast<uint64_t>(type)), S_OK);
  if (login != nullptr) {
    ASSERT_EQ(WQREG_SetString(&key, L"Login", login), S_OK);
  }
  WQREG_KeyRelease(&key);
}

inline GUID Guid(uint32_t n) { return GUID{n, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}; }

}  // namespace webtest
