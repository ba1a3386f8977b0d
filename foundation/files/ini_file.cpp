#include <glib.h>

#include <cstdlib>
#include <cstring>

#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfile.h"
#include "foundation/wqini.h"

namespace {

// Locale-encoded copies of the wide arguments of one call.
class Narrow {
 public:
  Narrow() = default;
  Narrow(const Narrow&) = delete;
  Narrow& operator=(const Narrow&) = delete;
  ~Narrow() { free(text_); }

  HRESULT From(const wchar_t* wide) { return WQSTR_WideToLocale(wide, &text_); }
  const char* c_str() const { return text_; }

 private:
  char* text_ = nullptr;
};

// The GLib error's code (E_FAIL without one); frees the error.
HRESULT TakeError(GError* error) {
  HRESULT hr = WQHR_FromGError(error);
  if (error != nullptr) {
    g_error_free(error);
  }
  return hr;
}

HRESULT CheckFile(const WQIniFile* ini) {
  if (ini == nullptr) {
    return E_INVALIDARG;
  }
  return ini->keyFile != nullptr ? S_OK : E_NOT_INITIALIZED;
}

HRESULT NarrowGroupKey(const wchar_t* group, const wchar_t* key, Narrow* g, Narrow* k) {
  HRESULT hr = g->From(group);
  if (SUCCEEDED(hr) && key != nullptr) {
    hr = k->From(key);
  }
  return hr;
}

void FreeWideArray(wchar_t** array, uint32_t count) {
  if (array == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    free(array[i]);
  }
  free(array);
}

// A GLib string list as a new array of wide strings.
HRESULT WidenList(gchar** list, gsize length, wchar_t*** out, uint32_t* count) {
  *out = nullptr;
  *count = 0;
  wchar_t** array = static_cast<wchar_t**>(calloc(length + 1, sizeof(wchar_t*)));
  if (array == nullptr) {
    return E_OUTOFMEMORY;
  }
  for (gsize i = 0; i < length; ++i) {
    HRESULT hr = WQSTR_LocaleToWide(list[i], &array[i]);
    if (FAILED(hr)) {
      FreeWideArray(array, static_cast<uint32_t>(i));
      return hr;
    }
  }
  *out = array;
  *count = static_cast<uint32_t>(length);
  return S_OK;
}

}  // namespace

void WQINI_Init(WQIniFile* ini) {
  if (ini != nullptr) {
    ini->keyFile = nullptr;
  }
}

void WQINI_Free(WQIniFile* ini) {
  if (ini != nullptr && ini->keyFile != nullptr) {
    g_key_file_free(ini->keyFile);
    ini->keyFile = nullptr;
  }
}

HRESULT WQINI_New(WQIniFile* ini) {
  if (ini == nullptr) {
    return E_INVALIDARG;
  }
  WQINI_Free(ini);
  ini->keyFile = g_key_file_new();
  return ini->keyFile != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT WQINI_Load(WQIniFile* ini, const wchar_t* path) {
  if (ini == nullptr || path == nullptr) {
    return E_INVALIDARG;
  }
  if (!WQFILE_Exists(path)) {
    return E_FILE_NOT_FOUND;
  }
  Narrow narrowPath;
  HRESULT hr = narrowPath.From(path);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQINI_New(ini);
  if (FAILED(hr)) {
    return hr;
  }
  GError* error = nullptr;
  if (!g_key_file_load_from_file(ini->keyFile, narrowPath.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
    // A failed load leaves a new, empty key file.
    WQINI_New(ini);
    return TakeError(error);
  }
  return S_OK;
}

HRESULT WQINI_Save(WQIniFile* ini, const wchar_t* path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = CheckFile(ini);
  if (FAILED(hr)) {
    return hr;
  }
  GError* error = nullptr;
  gsize length = 0;
  gchar* text = g_key_file_to_data(ini->keyFile, &length, &error);
  if (text == nullptr) {
    return TakeError(error);
  }
  if (length > UINT32_MAX) {
    g_free(text);
    return E_OUTOFMEMORY;
  }
  hr = WQFILE_WriteBuffer(path, text, static_cast<uint32_t>(length));
  g_free(text);
  return hr;
}

HRESULT WQINI_GetString(WQIniFile* ini, const wchar_t* group, const wchar_t* key, wchar_t** value) {
  if (group == nullptr || key == nullptr || value == nullptr) {
    return E_INVALIDARG;
  }
  *value = nullptr;
  HRESULT hr = CheckFile(ini);
  Narrow g;
  Narrow k;
  if (SUCCEEDED(hr)) {
    hr = NarrowGroupKey(group, key, &g, &k);
  }
  if (FAILED(hr)) {
    return hr;
  }
  GError* error = nullptr;
  gchar* text = g_key_file_get_string(ini->keyFile, g.c_str(), k.c_str(), &error);
  if (text == nullptr) {
    return TakeError(error);
  }
  hr = WQSTR_LocaleToWide(text, value);
  g_free(text);
  return hr;
}

HRESULT WQINI_SetString(WQIniFile* ini, const wchar_t* group, const wchar_t* key, const wchar_t* value) {
  if (group == nullptr || key == nullptr || value == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = CheckFile(ini);
  Narrow g;
  Narrow k;
  Narrow v;
  if (SUCCEEDED(hr)) {
    hr = NarrowGroupKey(group, key, &g, &k);
  }
  if (SUCCEEDED(hr)) {
    hr = v.From(value);
  }
  if (FAILED(hr)) {
    return hr;
  }
  g_key_file_set_string(ini->keyFile, g.c_str(), k.c_str(), v.c_str());
  return S_OK;
}

namespace {

// One yes/no answer of GLib about a key; a GLib error counts as no.
template <typename Query>
HRESULT QueryKeyFlag(WQIniFile* ini, const wchar_t* group, const wchar_t* key, int* out,
                     Query query) {
  if (group == nullptr || key == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  *out = 0;
  HRESULT hr = CheckFile(ini);
  Narrow g;
  Narrow k;
  if (SUCCEEDED(hr)) {
    hr = NarrowGroupKey(group, key, &g, &k);
  }
  if (FAILED(hr)) {
    return hr;
  }
  GError* error = nullptr;
  gboolean flag = query(ini->keyFile, g.c_str(), k.c_str(), &error);
  if (error != nullptr) {
    g_error_free(error);
    flag = FALSE;
  }
  *out = flag ? 1 : 0;
  return S_OK;
}

}  // namespace

HRESULT WQINI_GetBoolean(WQIniFile* ini, const wchar_t* group, const wchar_t* key, int* value) {
  return QueryKeyFlag(ini, group, key, value, g_key_file_get_boolean);
}

HRESULT WQINI_SetBoolean(WQIniFile* ini, const wchar_t* group, const wchar_t* key, int value) {
  if (group == nullptr || key == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = CheckFile(ini);
  Narrow g;
  Narrow k;
  if (SUCCEEDED(hr)) {
    hr = NarrowGroupKey(group, key, &g, &k);
  }
  if (FAILED(hr)) {
    return hr;
  }
  g_key_file_set_boolean(ini->keyFile, g.c_str(), k.c_str(), value != 0);
  return S_OK;
}

void WQINI_FreeGroupKeys(WQIniGroup* group) {
  if (group == nullptr) {
    return;
  }
  FreeWideArray(group->keys, group->keyCount);
  group->keys = nullptr;
  group->keyCount = 0;
}

HRESULT WQINI_GetGroups(WQIniFile* ini, WQIniGroup** groups, uint32_t* count) {
  if (groups == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *groups = nullptr;
  *count = 0;
  HRESULT hr = CheckFile(ini);
  if (FAILED(hr)) {
    return hr;
  }
  gsize groupCount = 0;
  gchar** names = g_key_file_get_groups(ini->keyFile, &groupCount);
  WQIniGroup* array = static_cast<WQIniGroup*>(calloc(groupCount + 1, sizeof(WQIniGroup)));
  if (array == nullptr) {
    g_strfreev(names);
    return E_OUTOFMEMORY;
  }
  gsize built = 0;
  for (; built < groupCount && SUCCEEDED(hr); ++built) {
    WQIniGroup& group = array[built];
    hr = WQSTR_LocaleToWide(names[built], &group.name);
    if (FAILED(hr)) {
      break;
    }
    gsize keyCount = 0;
    gchar** keys = g_key_file_get_keys(ini->keyFile, names[built], &keyCount, nullptr);
    hr = WidenList(keys, keys != nullptr ? keyCount : 0, &group.keys, &group.keyCount);
    g_strfreev(keys);
    if (FAILED(hr)) {
      free(group.name);
      group.name = nullptr;
      break;
    }
  }
  g_strfreev(names);
  if (FAILED(hr)) {
    for (gsize i = 0; i < built; ++i) {
      free(array[i].name);
      WQINI_FreeGroupKeys(&array[i]);
    }
    free(array);
    return hr;
  }
  *groups = array;
  *count = static_cast<uint32_t>(groupCount);
  return S_OK;
}

HRESULT WQINI_HasGroup(WQIniFile* ini, const wchar_t* group, int* exists) {
  if (group == nullptr || exists == nullptr) {
    return E_INVALIDARG;
  }
  *exists = 0;
  HRESULT hr = CheckFile(ini);
  Narrow g;
  if (SUCCEEDED(hr)) {
    hr = g.From(group);
  }
  if (FAILED(hr)) {
    return hr;
  }
  *exists = g_key_file_has_group(ini->keyFile, g.c_str()) ? 1 : 0;
  return S_OK;
}

HRESULT WQINI_HasKey(WQIniFile* ini, const wchar_t* group, const wchar_t* key, int* exists) {
  return QueryKeyFlag(ini, group, key, exists, g_key_file_has_key);
}

HRESULT WQINI_RemoveGroup(WQIniFile* ini, const wchar_t* group) {
  if (group == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = CheckFile(ini);
  Narrow g;
  if (SUCCEEDED(hr)) {
    hr = g.From(group);
  }
  if (FAILED(hr)) {
    return hr;
  }
  GError* error = nullptr;
  if (!g_key_file_remove_group(ini->keyFile, g.c_str(), &error) && error != nullptr) {
    g_error_free(error);
  }
  return S_OK;
}

HRESULT WQINI_RemoveKey(WQIniFile* ini, const wchar_t* group, const wchar_t* key) {
  if (group == nullptr || key == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = CheckFile(ini);
  Narrow g;
  Narrow k;
  if (SUCCEEDED(hr)) {
    hr = NarrowGroupKey(group, key, &g, &k);
  }
  if (FAILED(hr)) {
    return hr;
  }
  GError* error = nullptr;
  if (!g_key_file_remove_key(ini->keyFile, g.c_str(), k.c_str(), &error) && error != nullptr) {
    g_error_free(error);
  }
  return S_OK;
}
