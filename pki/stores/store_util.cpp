/*
 * Checks and converts names between wide text and the locale's code set, and builds and frees the
 * name arrays given to callers. Names coming in pass IsComponentName before they are converted.
 * Names going out are copied one by one into a calloc array, which the matching free function
 * releases, both for callers and on the failure paths here.
 */
#include "stores/store_util.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/wqconv.h"
#include "foundation/wqstring.h"
#include "pki/safestorage.h"

namespace pki {

// Keeps a name to a single path level: "a/b" and ".." are refused, while "a.b" and "..." pass.
bool IsComponentName(const wchar_t* name) {
  return name != nullptr && name[0] != L'\0' && wcscmp(name, L".") != 0 && wcscmp(name, L"..") != 0 &&
         wcschr(name, L'/') == nullptr;
}

HRESULT NameToComponent(const wchar_t* name, std::string* out) {
  if (!IsComponentName(name)) {
    return E_INVALIDARG;
  }
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(name, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  *out = narrow;
  free(narrow);
  return S_OK;
}

wchar_t* CopyText(const wchar_t* text) {
  if (text == nullptr) {
    return nullptr;
  }
  size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(malloc(bytes));
  if (copy != nullptr) {
    memcpy(copy, text, bytes);
  }
  return copy;
}

HRESULT HandOutFolderNames(const std::vector<std::string>& names, wchar_t*** out, uint32_t* count) {
  *out = nullptr;
  *count = 0;
  if (names.empty()) {
    return S_OK;
  }
  auto** array = static_cast<wchar_t**>(calloc(names.size(), sizeof(wchar_t*)));
  if (array == nullptr) {
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < names.size(); i++) {
    HRESULT hr = WQSTR_LocaleToWide(names[i].c_str(), &array[i]);
    if (FAILED(hr)) {
      // Entries before i are complete. A failure at i = 2 frees entries 0 and 1 and then the
      // array, and the out values stay NULL and 0.
      WQPKI_FreeFolderNames(array, static_cast<uint32_t>(i));
      return hr;
    }
  }
  *out = array;
  *count = static_cast<uint32_t>(names.size());
  return S_OK;
}

HRESULT HandOutItemNames(const std::vector<std::string>& names, WQBstr** out, uint32_t* count) {
  *out = nullptr;
  *count = 0;
  if (names.empty()) {
    return S_OK;
  }
  auto* array = static_cast<WQBstr*>(calloc(names.size(), sizeof(WQBstr)));
  if (array == nullptr) {
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < names.size(); i++) {
    wchar_t* wide = nullptr;
    HRESULT hr = WQSTR_LocaleToWide(names[i].c_str(), &wide);
    if (SUCCEEDED(hr)) {
      array[i] = WQBSTR_Alloc(wide);
      hr = array[i] != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // Freed before the result is tested, so success and failure both release the intermediate
    // text.
    free(wide);
    if (FAILED(hr)) {
      WQPKI_FreeItemNames(array, static_cast<uint32_t>(i));
      return hr;
    }
  }
  *out = array;
  *count = static_cast<uint32_t>(names.size());
  return S_OK;
}

}  // namespace pki

// The strings must come from malloc, as those of CopyText do.
void WQPKI_FreeFolderNames(wchar_t** names, uint32_t count) {
  if (names == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    free(names[i]);
  }
  free(names);
}

void WQPKI_FreeItemNames(WQBstr* names, uint32_t count) {
  if (names == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    WQBSTR_Free(names[i]);
  }
  free(names);
}
