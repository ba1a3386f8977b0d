// Small text helpers shared by the web code: wide strings built with
// std::wstring and handed out as malloc'd copies, and wiping.
#pragma once

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "foundation/wqtypes.h"

namespace wqweb {

// A malloc'd copy of s; E_OUTOFMEMORY when it cannot be made.
inline HRESULT Hand(const std::wstring& s, wchar_t** out) {
  wchar_t* copy = static_cast<wchar_t*>(malloc((s.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  wmemcpy(copy, s.c_str(), s.size() + 1);
  *out = copy;
  return S_OK;
}

inline HRESULT HandNarrow(const std::string& s, char** out) {
  char* copy = static_cast<char*>(malloc(s.size() + 1));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(copy, s.c_str(), s.size() + 1);
  *out = copy;
  return S_OK;
}

inline std::wstring Str(const wchar_t* s) { return s != nullptr ? std::wstring(s) : std::wstring(); }
inline bool Empty(const wchar_t* s) { return s == nullptr || s[0] == L'\0'; }

// Overwrites bytes the optimiser may not drop.
inline void Wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n-- != 0) {
      *v++ = 0;
    }
  }
}
inline void WipeString(std::wstring* s) {
  Wipe(s->data(), s->size() * sizeof(wchar_t));
  s->clear();
}
inline void WipeString(std::string* s) {
  Wipe(s->data(), s->size());
  s->clear();
}
// Wipes and frees a malloc'd wide string; NULL is ignored.
inline void FreeSecretText(wchar_t* s) {
  if (s != nullptr) {
    Wipe(s, wcslen(s) * sizeof(wchar_t));
    free(s);
  }
}
inline void FreeSecretNarrow(char* s) {
  if (s != nullptr) {
    Wipe(s, strlen(s));
    free(s);
  }
}

}  // namespace wqweb
