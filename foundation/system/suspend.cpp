// The polkit permission file that lets every local user suspend.
#include <glib.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqproc.h"
#include "system/suspend_internal.h"

namespace {

constexpr char kDefaultFolder[] = "/etc/polkit-1/localauthority/50-local.d/";
constexpr char kFileName[] = "com.korvo.suspend.pkla";
constexpr char kDefaultText[] =
    "[Suspend]\nIdentity=unix-user:*\nAction=org.freedesktop.upower.suspend\nResultActive=yes";

std::string g_folder = kDefaultFolder;

std::string PermissionPath() {
  std::string folder = g_folder;
  if (folder.empty() || folder.back() != '/') {
    folder += '/';
  }
  return folder + kFileName;
}

HRESULT WidePath(wchar_t** path) { return WQSTR_LocaleToWide(PermissionPath().c_str(), path); }

}  // namespace

void WQSYS_SetSuspendPermissionFolder(const char* folder) { g_folder = folder ? folder : kDefaultFolder; }

HRESULT WQSYS_EnsureSuspendPermissionFile(int overwrite) {
  if (geteuid() != 0) {
    return E_DENIED;
  }
  wchar_t* path = nullptr;
  HRESULT hr = WidePath(&path);
  if (FAILED(hr)) {
    return hr;
  }
  if (WQFILE_Exists(path) && !overwrite) {
    free(path);
    return S_OK;
  }
  // A rewrite replaces the old file only once the new text is complete.
  hr = WQFILE_WriteBuffer(path, kDefaultText, sizeof(kDefaultText) - 1);
  free(path);
  return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT WQSYS_SetSuspendPermission(int deny) {
  if (geteuid() != 0) {
    return E_DENIED;
  }
  HRESULT hr = WQSYS_EnsureSuspendPermissionFile(0);
  if (FAILED(hr)) {
    return hr;
  }
  std::string path = PermissionPath();
  GKeyFile* file = g_key_file_new();
  int current = -1;
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
    gchar* value = g_key_file_get_string(file, "Suspend", "ResultActive", nullptr);
    if (value != nullptr && strcasecmp(value, "yes") == 0) {
      current = 0;
    } else if (value != nullptr && strcasecmp(value, "no") == 0) {
      current = 1;
    }
    g_free(value);
  }
  if (current < 0) {
    hr = WQSYS_EnsureSuspendPermissionFile(1);
    if (FAILED(hr)) {
      g_key_file_free(file);
      return hr;
    }
    g_key_file_free(file);
    file = g_key_file_new();
    if (!g_key_file_load_from_data(file, kDefaultText, sizeof(kDefaultText) - 1, G_KEY_FILE_NONE, nullptr)) {
      g_key_file_free(file);
      return E_FAIL;
    }
    current = 0;
  }
  int wanted = deny ? 1 : 0;
  if (wanted == current) {
    g_key_file_free(file);
    return S_OK;
  }
  g_key_file_set_string(file, "Suspend", "ResultActive", wanted ? "no" : "yes");
  gsize length = 0;
  gchar* text = g_key_file_to_data(file, &length, nullptr);
  g_key_file_free(file);
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  wchar_t* wide = nullptr;
  hr = WidePath(&wide);
  if (SUCCEEDED(hr)) {
    hr = WQFILE_WriteBuffer(wide, text, static_cast<uint32_t>(length));
    free(wide);
  }
  g_free(text);
  return SUCCEEDED(hr) ? S_OK : hr;
}
