// The user's personal access file: its name from the naming rule, and the
// synchronisation of its local copy (personal folder) with the copy in the
// main access-file folder. The newer copy replaces the older one unless the
// two are different access files.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

inline constexpr uint32_t kWQPolicySynchronizePersonalAccessFile = 22;
inline constexpr uint32_t kWQPolicyPersonalAccessFileName = 23;

// Values under "Misc" of the user's product key.
inline constexpr const wchar_t* WQACC_MISC_KEY = L"Misc";
inline constexpr const wchar_t* WQACC_LAST_PERSONAL_NAME = L"LastPersonalYafName";
inline constexpr const wchar_t* WQACC_LAST_PERSONAL_RULE = L"LastPersonalYafRule";
inline constexpr const wchar_t* WQACC_LAST_PERSONAL_SYNC_CHECK = L"LastPersonalSyncCheck";
inline constexpr const wchar_t* WQACC_LAST_PERSONAL_SYNC = L"LastPersonalSync";
inline constexpr const wchar_t* WQACC_LAST_MISMATCH_NOTICE = L"LastNotifAccessFileMismatch";

// The rule is a property string: "AD=...", "OTHER=..." or a bare template.
// The name gets ".yaf" unless it has it, and \ / " * : < > ? | become blanks.
HRESULT WQACC_ComputePersonalAccessFileName(const wchar_t* rule, WQBstr* name);
// The same, NULL on failure.
WQBstr WQACC_ComputePersonalAccessFileNameBstr(const wchar_t* rule);
// With stored set, the name last computed wins; otherwise it is computed
// from the policy and stored.
HRESULT WQACC_GetPersonalAccessFileName(int32_t stored, WQBstr* name);
// 1 when the path's file name is the personal access-file name.
int32_t WQACC_IsPersonalAccessFileName(const wchar_t* path);
// 1 when the synchronisation applies to the path; uploadOnly (optional) is 1
// when only the local copy may be carried to the main folder.
int32_t WQACC_IsSyncedPersonalAccessFile(const wchar_t* path, int32_t* uploadOnly);
// S_OK after a copy (path and origin, both optional, tell where the newer
// copy now also lies: 3 the personal folder, 4 the main folder), S_FALSE
// when nothing was done, or a failure. Copies are written as a new file
// renamed over the old one: a failed copy leaves the old copy, and a link
// at the target is replaced, never written through.
HRESULT SyncPersonalAccessFile(const wchar_t* name, int32_t check, WQBstr* path, uint32_t* origin);
void WQACC_ReportPersonalSyncError(HRESULT result);
// The file name without its extension; without one, the process's user.
HRESULT WQACC_GetPersonalBaseName(const wchar_t* fileName, WQBstr* out);

// Called with the name when the two copies hold different access files (at
// most every 2 hours). None is installed by default.
typedef void (*WQAccessFileMismatchHook)(const wchar_t* name);
void WQACC_SetAccessFileMismatchHook(WQAccessFileMismatchHook hook);
