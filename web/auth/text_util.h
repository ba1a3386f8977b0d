// Small text helpers shared by the web code: wide strings built with
// std::wstring and handed out as malloc'd copies, and wiping.
#pragma once

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "foundation/wqtypes.h"

namespace wqweb {

// The largest server reply the web code reads into a JSON tree; a longer
// one is refused as a bad reply rather than parsed (a listing page of the
// service is far smaller).
inline constexpr uint32_t kMaxParsedReply = 32u << 20;

// A malloc'd copy of n characters; E_OUTOFMEMORY when it cannot be made.
inline HRESULT HandChars(const wchar_t* s, size_t n, wchar_t** out) {
  wchar_t* copy = static_cast<wchar_t*>(malloc((n + 1) * sizeof(wchar_t)));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  wmemcpy(copy, s, n);
  copy[n] = L'\0';
  *out = copy;
  return S_OK;
}
inline HRESULT Hand(const std::wstring& s, wchar_t** out) { return HandChars(s.c_str(), s.size(), out); }
inline HRESULT Hand(const wchar_t* s, wchar_t** out) { return HandChars(s, wcslen(s), out); }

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
// An allocator that wipes every block it gives back, so a secret text
// leaves no copy behind when its string grows or goes.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};
using SecretWString = std::basic_string<wchar_t, std::char_traits<wchar_t>, WipingAllocator<wchar_t>>;
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline void WipeString(SecretWString* s) {
  Wipe(s->data(), s->size() * sizeof(wchar_t));
  s->clear();
}
inline void WipeString(SecretString* s) {
  Wipe(s->data(), s->size());
  s->clear();
}
inline HRESULT Hand(const SecretWString& s, wchar_t** out) { return HandChars(s.c_str(), s.size(), out); }
inline SecretWString SecretStr(const wchar_t* s) { return s != nullptr ? SecretWString(s) : SecretWString(); }

inline void WipeString(std::wstring* s) {
  Wipe(s->data(), s->size() * sizeof(wchar_t));
  s->clear();
}
inline void WipeString(std::string* s) {
  Wipe(s->data(), s->size());
  s->clear();
}
// Wipes and frees a malloc'd wide string; NULL is ignored. The whole block
// goes, not only the text before the terminator: a callback may have
// written a shorter text over a longer one in place.
inline void FreeSecretText(wchar_t* s) {
  if (s != nullptr) {
    Wipe(s, malloc_usable_size(s));
    free(s);
  }
}
inline void FreeSecretNarrow(char* s) {
  if (s != nullptr) {
    Wipe(s, malloc_usable_size(s));
    free(s);
  }
}

}  // namespace wqweb
