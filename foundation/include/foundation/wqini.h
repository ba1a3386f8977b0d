// Ini-style key files (groups in square brackets, key=value lines) with wide
// names and values, over GLib's key-file parser. Arguments are converted to
// the locale's code set before GLib sees them and texts handed back are
// converted to new wide strings (freed with free()).
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct _GKeyFile;

// The key file, or NULL. Start with WQINI_Init (or zero it) and end with
// WQINI_Free.
struct WQIniFile {
  struct _GKeyFile* keyFile;
};

// One group of WQINI_GetGroups: its name and its key names, in file order.
struct WQIniGroup {
  wchar_t* name;
  wchar_t** keys;
  uint32_t keyCount;
};

void WQINI_Init(WQIniFile* ini);
// Frees the key file held (if any) and leaves the record empty.
void WQINI_Free(WQIniFile* ini);

// Drops the key file held and starts an empty one.
HRESULT WQINI_New(WQIniFile* ini);
// E_FILE_NOT_FOUND (and the old key file kept) unless path is an existing
// file. Comments are kept. A file GLib refuses gives the GLib error's code
// and leaves an empty key file.
HRESULT WQINI_Load(WQIniFile* ini, const wchar_t* path);
// Writes the whole key file. The new text goes to a temporary file beside
// the target that replaces it only once complete, so a failed save never
// loses the old file.
HRESULT WQINI_Save(WQIniFile* ini, const wchar_t* path);

// A missing group or key gives the GLib error's code.
HRESULT WQINI_GetString(WQIniFile* ini, const wchar_t* group, const wchar_t* key, wchar_t** value);
HRESULT WQINI_SetString(WQIniFile* ini, const wchar_t* group, const wchar_t* key, const wchar_t* value);
// A missing or malformed value gives 0 and S_OK.
HRESULT WQINI_GetBoolean(WQIniFile* ini, const wchar_t* group, const wchar_t* key, int* value);
HRESULT WQINI_SetBoolean(WQIniFile* ini, const wchar_t* group, const wchar_t* key, int value);

// Every group with its keys. The caller frees each group with
// WQINI_FreeGroupKeys and free(name), then the array with free().
HRESULT WQINI_GetGroups(WQIniFile* ini, WQIniGroup** groups, uint32_t* count);
HRESULT WQINI_HasGroup(WQIniFile* ini, const wchar_t* group, int* exists);
HRESULT WQINI_HasKey(WQIniFile* ini, const wchar_t* group, const wchar_t* key, int* exists);
// A group or key that is not there is not an error.
HRESULT WQINI_RemoveGroup(WQIniFile* ini, const wchar_t* group);
HRESULT WQINI_RemoveKey(WQIniFile* ini, const wchar_t* group, const wchar_t* key);
// Frees the key names and their array; the count becomes 0.
void WQINI_FreeGroupKeys(WQIniGroup* group);
