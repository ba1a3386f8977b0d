// Environment variables: setting them, and expanding $NAME and ${NAME}
// references inside paths and policy values.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"

namespace {

constexpr size_t kMaxNameLength = 260;
constexpr size_t kGrowth = 128;

// The expanded text, grown by the needed size plus some room.
class Output {
 public:
  ~Output() { free(text_); }

  bool Append(const wchar_t* s, size_t n) {
    if (length_ + n + 1 > capacity_) {
      size_t capacity = length_ + n + 1 + kGrowth;
      wchar_t* grown = static_cast<wchar_t*>(realloc(text_, capacity * sizeof(wchar_t)));
      if (grown == nullptr) {
        return false;
      }
      text_ = grown;
      capacity_ = capacity;
    }
    wmemcpy(text_ + length_, s, n);
    length_ += n;
    text_[length_] = L'\0';
    return true;
  }

  wchar_t* Detach() {
    if (text_ == nullptr && !Append(L"", 0)) {
      return nullptr;
    }
    wchar_t* t = text_;
    text_ = nullptr;
    return t;
  }

 private:
  wchar_t* text_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

bool IsNameChar(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' ||
         c == L'_';
}

bool EqualsAscii(const wchar_t* name, size_t n, const char* word, bool anyCase) {
  if (strlen(word) != n) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    wchar_t a = name[i];
    wchar_t b = static_cast<unsigned char>(word[i]);
    if (anyCase && a >= L'a' && a <= L'z') {
      a = a - L'a' + L'A';
    }
    if (a != b) {
      return false;
    }
  }
  return true;
}

// Home folder of the user from the password database (for a process started
// without HOME); NULL when the user has no entry.
char* HomeFromPasswordDatabase() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 4096;
  for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr) {
      return nullptr;
    }
    passwd entry;
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer, size, &found);
    char* home = nullptr;
    if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
      home = strdup(found->pw_dir);
    }
    free(buffer);
    if (rc != ERANGE) {
      return home;
    }
  }
  return nullptr;
}

// Appends the value of the variable name[0, n) to out.
HRESULT AppendVariable(const wchar_t* name, size_t n, Output* out) {
  if (n == 0) {
    return S_OK;
  }
  if (n > kMaxNameLength) {
    return E_OUTOFMEMORY;
  }
  wchar_t wideName[kMaxNameLength + 1];
  wmemcpy(wideName, name, n);
  wideName[n] = L'\0';
  char* narrowName = nullptr;
  HRESULT hr = WQSTR_WideToLocale(wideName, &narrowName);
  if (FAILED(hr)) {
    return hr;
  }
  const char* value = getenv(narrowName);
  free(narrowName);
  char* home = nullptr;
  if (value == nullptr || *value == '\0') {
    value = nullptr;
    if (EqualsAscii(name, n, "USERNAME", true)) {
      value = getenv("LOGNAME");
    } else if (EqualsAscii(name, n, "HOME", false)) {
      home = HomeFromPasswordDatabase();
      value = home;
    }
  }
  if (value == nullptr || *value == '\0') {
    free(home);
    return S_OK;
  }
  wchar_t* wideValue = nullptr;
  uint32_t chars = 0;
  hr = WQSTR_LocaleToWide(value, &wideValue, &chars);
  free(home);
  if (FAILED(hr)) {
    return hr;
  }
  bool appended = out->Append(wideValue, chars);
  free(wideValue);
  return appended ? S_OK : E_OUTOFMEMORY;
}

HRESULT Expand(const wchar_t* source, Output* out) {
  const wchar_t* p = source;
  while (*p != L'\0') {
    if (*p != L'$') {
      const wchar_t* run = p;
      while (*p != L'\0' && *p != L'$') {
        ++p;
      }
      if (!out->Append(run, static_cast<size_t>(p - run))) {
        return E_OUTOFMEMORY;
      }
      continue;
    }
    ++p;  // the '$'
    const wchar_t* name;
    size_t n;
    for (;;) {
      if (*p == L'{') {
        // Braced: everything up to the '}' (dropped) or the end; a '$' inside
        // drops what came before it and starts a new reference.
        ++p;
        name = p;
        while (*p != L'\0' && *p != L'}' && *p != L'$') {
          ++p;
        }
        if (*p == L'$') {
          ++p;
          continue;
        }
        n = static_cast<size_t>(p - name);
        if (*p == L'}') {
          ++p;
        }
      } else {
        // Bare: letters, digits, '-' and '_'; a '}' after it is dropped, any
        // other character stays text (a '$' starts the next reference).
        name = p;
        while (IsNameChar(*p)) {
          ++p;
        }
        n = static_cast<size_t>(p - name);
        if (*p == L'}') {
          ++p;
        }
      }
      break;
    }
    HRESULT hr = AppendVariable(name, n, out);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

}  // namespace

HRESULT WQENV_SetVariable(const wchar_t* name, const wchar_t* value) {
  WQRTC_CHECK(name != nullptr && value != nullptr);
  if (name == nullptr || value == nullptr) {
    return E_INVALIDARG;
  }
  char* narrowName = nullptr;
  char* narrowValue = nullptr;
  HRESULT hr = WQSTR_WideToLocale(name, &narrowName);
  if (SUCCEEDED(hr)) {
    hr = WQSTR_WideToLocale(value, &narrowValue);
  }
  if (SUCCEEDED(hr) && setenv(narrowName, narrowValue, 1) != 0) {
    hr = E_FAIL;
  }
  free(narrowName);
  free(narrowValue);
  return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT WQENV_ExpandVariables(const wchar_t* source, wchar_t** out) {
  WQRTC_CHECK(source != nullptr && out != nullptr);
  if (source == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  Output text;
  HRESULT hr = Expand(source, &text);
  if (FAILED(hr)) {
    return hr;
  }
  wchar_t* result = text.Detach();
  if (result == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = result;
  return S_OK;
}

HRESULT WQENV_ExpandVariablesBstr(const wchar_t* source, WQBstr* out) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* expanded = nullptr;
  HRESULT hr = WQENV_ExpandVariables(source, &expanded);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr result = WQBSTR_Alloc(expanded);
  free(expanded);
  if (result == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = result;
  return S_OK;
}
