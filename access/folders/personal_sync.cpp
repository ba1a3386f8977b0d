// The personal access file: its name, and keeping its local copy and the
// copy in the main access-file folder in step.
#include "access/wqaccsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccweb.h"
#include "foundation/wqcom.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqproc.h"
#include "foundation/wqprop.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "foundation/wqtime.h"
#include "policy/policies.h"

namespace {

// 100-ns units.
constexpr uint64_t kUnitsPerMs = 10000;
// Compared with the age of the last failed attempt to reach the main folder. 30 min is 1800 s, and
// 1800 x 10,000,000 units per second gives this number.
constexpr uint64_t kSyncCheckBackoff = 18000000000ull;      // 30 minutes
// One unit short of 72,000,000,000 because the test in NoticeMismatch is a strict "greater than":
// an age of exactly two hours already passes.
constexpr uint64_t kMismatchNoticeEvery = 71999999999ull;   // 2 hours

// Atomic because the hook may be set on one thread while a synchronisation reads it on another.
// NoticeMismatch loads it once and calls that copy, so a change in between cannot leave it calling
// null.
std::atomic<WQAccessFileMismatchHook> g_mismatchHook{nullptr};

// Closes the keys it holds.
struct Keys {
  WQRegKey product;
  WQRegKey misc;
  Keys() {
    // Both keys are initialised before anything is opened, so the destructor can release them on
    // every early return, including those where misc was not opened.
    WQREG_KeyInit(&product);
    WQREG_KeyInit(&misc);
  }
  ~Keys() {
    WQREG_KeyRelease(&misc);
    WQREG_KeyRelease(&product);
  }
};

// Owns one string. It starts as null and its address is passed as an out parameter, so a function
// can return early at any point without freeing by hand.
struct Text {
  WQBstr value = nullptr;
  ~Text() { WQBSTR_Free(value); }
};

// A value of any size other than that of a file time counts as missing. The caller's variable is
// written only on success, so it keeps its initial value otherwise.
bool ReadTime(const WQRegKey* key, const wchar_t* name, WQFileTime* value) {
  WQFileTime t = 0;
  uint32_t size = sizeof(t);
  if (FAILED(WQREG_QueryBinary(key, name, &t, &size)) || size != sizeof(t)) {
    return false;
  }
  *value = t;
  return true;
}

void WriteTime(const WQRegKey* key, const wchar_t* name, WQFileTime value) {
  WQREG_SetBinary(key, name, &value, sizeof(value));
}

WQFileTime Now() {
  WQFileTime now = 0;
  WQTIME_GetSystemTimeAsFileTime(&now);
  return now;
}

// A path that ends in a slash is returned whole: "a/b.yaf" gives "b.yaf", while "a/b/" stays
// "a/b/" instead of becoming an empty name.
const wchar_t* FileNamePart(const wchar_t* path) {
  const wchar_t* slash = wcsrchr(path, L'/');
  if (slash == nullptr || slash[1] == L'\0') {
    return path;
  }
  return slash + 1;
}

// wcschr also finds the terminating null of the set, so the null character has to be excluded
// explicitly.
bool IsForbiddenNameChar(wchar_t c) { return wcschr(L"\\/\"*:<>?|", c) != nullptr && c != L'\0'; }

// A copy counts only as a regular file reached without a link; its
// modification time.
bool RegularFileTime(const wchar_t* path, WQFileTime* writeTime) {
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from hanging on
  // a pipe without a writer. Type and time are then read from the descriptor, so both belong to
  // the file that was opened even if the path is replaced meanwhile.
  int fd = -1;
  if (FAILED(WQFILE_Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, &fd))) {
    return false;
  }
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular && SUCCEEDED(WQTIME_TimespecToFileTime(&st.st_mtim, writeTime));
}

// The id of the access file at the path; false when it does not load.
bool LoadId(const wchar_t* path, uint32_t origin, uint8_t id[16]) {
  WQComPtr<iAccessFile> file;
  return SUCCEEDED(WQACC_CreateAccessFile(file.Put())) && SUCCEEDED(file->LoadFromPath(path, origin)) &&
         SUCCEEDED(file->GetId(id));
}

bool WebId(const WQACCWebStore& store, const wchar_t* name, uint8_t id[16]) {
  WQComPtr<iAccessFile> file;
  return SUCCEEDED(store.Load(name, 0, eWQAFOrigin_AccessFileFolder, file.Put())) && SUCCEEDED(file->GetId(id));
}

// Calls the hook at most about once in two hours, counted from the time stored under misc. Without
// a hook nothing is stored, so a hook set later gets its first notice without waiting.
void NoticeMismatch(const WQRegKey* misc, const wchar_t* name, WQFileTime now) {
  const WQAccessFileMismatchHook hook = g_mismatchHook.load();
  if (hook == nullptr) {
    return;
  }
  WQFileTime last = 0;
  // A stored time in the future, as after the clock was set back, counts as due. Otherwise notices
  // would stay silent until the clock caught up.
  if (!ReadTime(misc, WQACC_LAST_MISMATCH_NOTICE, &last) || last > now || now - last > kMismatchNoticeEvery) {
    WriteTime(misc, WQACC_LAST_MISMATCH_NOTICE, now);
    hook(name);
  }
}

}  // namespace

// Picks one entry of the rule, expands its variables and turns the result into a file name. The
// order of choice is AD on a machine in a domain, then OTHER, then the first entry without a
// value, then the value of the first entry. On success the caller owns the string.
HRESULT WQACC_ComputePersonalAccessFileName(const wchar_t* rule, WQBstr* name) {
  if (name == nullptr) {
    return E_POINTER;
  }
  *name = nullptr;
  WQProperty** items = nullptr;
  uint32_t count = 0;
  HRESULT hr = WQPROP_Parse(rule, &items, &count, 0, L'\0', L'\0');
  if (FAILED(hr)) {
    return hr;
  }
  const wchar_t* chosen = nullptr;
  if (WQSYS_IsNotInDomain() == 0) {
    chosen = WQPROP_FindValue(L"AD", items, count);
  }
  if (chosen == nullptr) {
    chosen = WQPROP_FindValue(L"OTHER", items, count);
  }
  for (uint32_t i = 0; chosen == nullptr && i < count; ++i) {
    if (items[i]->value == nullptr) {
      chosen = items[i]->name;
    }
  }
  // Reached when every entry has a value but none applies. A rule holding only an AD entry is
  // still used this way on a machine outside a domain.
  if (chosen == nullptr && count > 0) {
    chosen = items[0]->value;
  }
  wchar_t* expanded = nullptr;
  // A percent sign left after expansion means a variable had no value. Failing here keeps a name
  // with an unexpanded variable from being recorded as the user's personal file.
  hr = chosen == nullptr || FAILED(WQENV_ExpandVariables(chosen, &expanded)) || wcschr(expanded, L'%') != nullptr
           ? E_WQ_WQUA_CANNOT_COMPUTE_PAL_FILE_NAME
           : S_OK;
  // The chosen text points into these items, so they can be released only after the expansion.
  WQPROP_FreeItems(items, count);
  if (FAILED(hr)) {
    free(expanded);
    return hr;
  }
  std::wstring text = expanded;
  free(expanded);
  const size_t dot = text.rfind(L'.');
  // Only the last suffix counts, in any letter case: "jdoe" becomes "jdoe.yaf", "j.doe" becomes
  // "j.doe.yaf", and "jdoe.YAF" is left alone.
  if (dot == std::wstring::npos || wcscasecmp(text.c_str() + dot, L".yaf") != 0) {
    text += L".yaf";
  }
  for (wchar_t& c : text) {
    if (IsForbiddenNameChar(c)) {
      c = L' ';
    }
  }
  *name = WQBSTR_Alloc(text.c_str());
  return *name != nullptr ? S_OK : E_OUTOFMEMORY;
}

WQBstr WQACC_ComputePersonalAccessFileNameBstr(const wchar_t* rule) {
  WQBstr name = nullptr;
  return SUCCEEDED(WQACC_ComputePersonalAccessFileName(rule, &name)) ? name : nullptr;
}

// With stored set, the name recorded by an earlier call is returned and the rule is not evaluated.
// Otherwise the name is computed afresh and recorded, and the recorded one serves only as a
// fallback when the computation fails.
HRESULT WQACC_GetPersonalAccessFileName(int32_t stored, WQBstr* name) {
  if (name == nullptr) {
    return E_POINTER;
  }
  *name = nullptr;
  Keys keys;
  HRESULT hr = WQREG_OpenUserProductKey(&keys.product, KEY_ALL_ACCESS, 0);
  if (FAILED(hr)) {
    return hr;
  }
  wchar_t* last = nullptr;
  // A missing key or value is no error here. The recorded name just stays null, and an empty one
  // is treated the same way.
  if (SUCCEEDED(WQREG_OpenKeyUnder(&keys.misc, &keys.product, WQACC_MISC_KEY, KEY_READ))) {
    uint32_t type = 0;
    if (FAILED(WQREG_QueryString(&keys.misc, WQACC_LAST_PERSONAL_NAME, &last, &type)) ||
        (last != nullptr && *last == L'\0')) {
      free(last);
      last = nullptr;
    }
  }
  // Uses up the recorded name: it copies and frees it, so each path calls this at most once and
  // returns straight after.
  auto handLast = [&]() {
    *name = WQBSTR_Alloc(last);
    free(last);
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  };
  if (stored != 0 && last != nullptr) {
    return handLast();
  }
  wchar_t* rule = WQPOL_GetString(kWQPolicyPersonalAccessFileName, 0);
  if (rule == nullptr) {
    free(last);
    return E_INTERNAL;
  }
  WQBstr computed = nullptr;
  hr = WQACC_ComputePersonalAccessFileName(rule, &computed);
  if (FAILED(hr)) {
    free(rule);
    return last != nullptr ? handLast() : E_WQ_WQUA_CANNOT_COMPUTE_PAL_FILE_NAME;
  }
  free(last);
  hr = WQREG_CreateKeyUnder(&keys.misc, &keys.product, WQACC_MISC_KEY, KEY_READ_WRITE);
  // The name is stored before the rule it came from, and the rule only if the name was stored.
  // Failing to store the name fails the call; failing to store the rule does not.
  if (SUCCEEDED(hr) && SUCCEEDED(hr = WQREG_SetString(&keys.misc, WQACC_LAST_PERSONAL_NAME, computed))) {
    WQREG_SetString(&keys.misc, WQACC_LAST_PERSONAL_RULE, rule);
  }
  free(rule);
  if (FAILED(hr)) {
    WQBSTR_Free(computed);
    return hr;
  }
  *name = computed;
  return S_OK;
}

// Compares the last path component, ignoring case, with the recorded name, which is computed only
// if none is recorded. Every failure answers 0.
int32_t WQACC_IsPersonalAccessFileName(const wchar_t* path) {
  if (path == nullptr) {
    return 0;
  }
  Text personal;
  if (FAILED(WQACC_GetPersonalAccessFileName(1, &personal.value)) || personal.value == nullptr) {
    return 0;
  }
  return wcscasecmp(FileNamePart(path), personal.value) == 0 ? 1 : 0;
}

// With the synchronise policy on, copies go both ways. With it off and no location policy defined,
// the file is only uploaded. With it off and a location defined, it is not synchronised at all.
// SyncPersonalAccessFile applies the same three cases when check is set.
int32_t WQACC_IsSyncedPersonalAccessFile(const wchar_t* path, int32_t* uploadOnly) {
  int32_t upload = 0;
  int32_t synced = 0;
  if (WQPOL_GetBool(kWQPolicySynchronizePersonalAccessFile) != 0) {
    synced = WQACC_IsPersonalAccessFileName(path);
  } else if (WQPOL_IsDefined(kWQPolicyAccessFilesLocation) == 0) {
    synced = WQACC_IsPersonalAccessFileName(path);
    upload = 1;
  }
  if (uploadOnly != nullptr) {
    *uploadOnly = upload;
  }
  return synced;
}

// Returns S_OK only when a file was copied, and S_FALSE when there was nothing to do or nowhere to
// do it. The path and origin handed back describe the copy that was overwritten, which tells a
// caller whether the file it has loaded is now out of date.
HRESULT SyncPersonalAccessFile(const wchar_t* name, int32_t check, WQBstr* path, uint32_t* origin) {
  if (path != nullptr) {
    *path = nullptr;
  }
  // The name is joined to two folders: it must be a plain file name.
  if (WQACC_IsPlainAccessFileName(name) == 0) {
    return E_INVALIDARG;
  }
  Keys keys;
  HRESULT hr = WQREG_OpenUserProductKey(&keys.product, KEY_ALL_ACCESS, 0);
  if (FAILED(hr)) {
    return hr;
  }
  bool uploadOnly = false;
  if (check != 0) {
    if (WQPOL_GetBool(kWQPolicySynchronizePersonalAccessFile) == 0) {
      if (WQPOL_IsDefined(kWQPolicyAccessFilesLocation) != 0) {
        return S_FALSE;
      }
      uploadOnly = true;
    }
    if (WQACC_IsPersonalAccessFileName(name) == 0) {
      return S_FALSE;
    }
  }
  hr = WQREG_CreateKeyUnder(&keys.misc, &keys.product, WQACC_MISC_KEY, KEY_READ_WRITE);
  if (FAILED(hr)) {
    return hr;
  }
  const WQFileTime now = Now();
  const uint64_t sinceBoot = static_cast<uint64_t>(WQTIME_GetTickCount()) * kUnitsPerMs;
  const WQFileTime boot = now > sinceBoot ? now - sinceBoot : 0;
  WQFileTime checked = 0;
  // The stamp is set when the main folder could not be reached. It blocks a new attempt only while
  // it is under 30 minutes old, in the past and later than the last boot: a stamp 10 minutes old
  // on a machine started 5 minutes ago is dropped and the folder is tried again.
  if (ReadTime(&keys.misc, WQACC_LAST_PERSONAL_SYNC_CHECK, &checked)) {
    if (checked + kSyncCheckBackoff > now && checked < now && checked > boot) {
      return S_FALSE;
    }
    WQREG_DeleteValue(&keys.misc, WQACC_LAST_PERSONAL_SYNC_CHECK);
  }

  WQAccessFileFolders folders;
  hr = WQACC_GetAccessFileFolders(&folders, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  Text mainFolder, mainPath, localPath;
  if (folders.main != nullptr) {
    mainFolder.value = WQBSTR_Alloc(folders.main);
  }
  WQACC_FreeAccessFileFolders(&folders);
  wchar_t* personal = WQPOL_GetString(kWQPolicyPersonalAccessFileLocation, 1);
  if (mainFolder.value == nullptr || personal == nullptr || *personal == L'\0') {
    free(personal);
    return S_FALSE;  // nowhere to synchronise with
  }
  // The main folder may be a web store, reached through its connection.
  const bool web = WQACC_IsWebStoreLocation(mainFolder.value) != 0;
  WQACCWebStore store;
  if (web ? FAILED(store.Connect(mainFolder.value, 0)) : WQFILE_DirectoryExists(mainFolder.value) == 0) {
    free(personal);
    // The time is read again because connecting may have taken a while, so the back-off runs from
    // the end of the failed attempt.
    WriteTime(&keys.misc, WQACC_LAST_PERSONAL_SYNC_CHECK, Now());
    return S_FALSE;
  }
  hr = WQPATH_CombineBstr(personal, name, &localPath.value);
  free(personal);
  if (SUCCEEDED(hr)) {
    hr = web ? WQACC_WebStoreAddress(mainFolder.value, name, &mainPath.value)
             : WQPATH_CombineBstr(mainFolder.value, name, &mainPath.value);
  }
  if (FAILED(hr)) {
    return hr;
  }

  WQFileTime mainTime = 0, localTime = 0;
  uint8_t mainId[16], localId[16];
  // A side counts as present only if its time can be read and the file loads and yields an id. A
  // copy that does not load is treated as absent in the decision below.
  const bool hasMain = web ? store.Holds(name) && SUCCEEDED(store.ModifiedTime(name, &mainTime)) &&
                                 WebId(store, name, mainId)
                           : RegularFileTime(mainPath.value, &mainTime) &&
                                 LoadId(mainPath.value, eWQAFOrigin_AccessFileFolder, mainId);
  const bool hasLocal = RegularFileTime(localPath.value, &localTime) &&
                        LoadId(localPath.value, eWQAFOrigin_Personal, localId);
  // Different ids mean two unrelated files under one name. Neither may overwrite the other,
  // however their times compare.
  if (hasMain && hasLocal && memcmp(mainId, localId, sizeof(mainId)) != 0) {
    NoticeMismatch(&keys.misc, name, now);
    return S_FALSE;
  }
  WQFileTime lastSync = 0;
  const bool lastSyncValid = ReadTime(&keys.misc, WQACC_LAST_PERSONAL_SYNC, &lastSync);

  enum { kNothing, kDownload, kUpload } action = kNothing;
  if (hasMain && !hasLocal) {
    action = uploadOnly ? kNothing : kDownload;
  } else if (!hasMain && hasLocal) {
    action = kUpload;
  } else if (hasMain && hasLocal) {
    // A main copy changed since the last synchronisation wins even over a newer local one: last
    // sync 100, main 120, local 130 downloads. With main still at 100, the local 130 is uploaded.
    // Without a recorded sync the newer side wins, and equal times do nothing.
    if (lastSyncValid && !uploadOnly && mainTime > lastSync) {
      action = kDownload;
    } else if (mainTime > localTime) {
      action = uploadOnly ? kNothing : kDownload;
    } else if (mainTime < localTime) {
      action = kUpload;
    }
  }
  if (action == kNothing) {
    return S_FALSE;
  }
  const wchar_t* source = action == kDownload ? mainPath.value : localPath.value;
  const wchar_t* target = action == kDownload ? localPath.value : mainPath.value;
  // A new file renamed over the target: the older copy stays until the
  // newer one is complete; a link there is neither followed nor replaced.
  if (!web) {
    hr = WQFILE_Copy(source, target, 0);
  } else if (action == kDownload) {
    hr = store.Download(name, localPath.value);
  } else {
    hr = store.Upload(name, localPath.value);
  }
  if (FAILED(hr)) {
    WQACC_ReportPersonalSyncError(hr);
    return hr;
  }
  // A web-store download keeps the time its entry had before.
  WQFileTime synced = mainTime;
  const bool known = web ? action == kDownload || SUCCEEDED(store.ModifiedTime(name, &synced))
                         : RegularFileTime(mainPath.value, &synced);
  if (known) {
    // What is recorded is the main copy's time, not the clock, because the next run compares it
    // with the main copy's time again. If it cannot be read, the earlier record stays.
    WriteTime(&keys.misc, WQACC_LAST_PERSONAL_SYNC, synced);
  }
  if (path != nullptr) {
    *path = WQBSTR_Alloc(target);
    if (*path == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  if (origin != nullptr) {
    *origin = action == kDownload ? eWQAFOrigin_Personal : eWQAFOrigin_AccessFileFolder;
  }
  return S_OK;
}

void WQACC_ReportPersonalSyncError(HRESULT result) {
  // The message is prepared; this platform shows it nowhere.
  wchar_t* error = WQRES_FormatErrorMessage(result, nullptr);
  WQRES_FreeErrorMessage(error);
}

// Cuts at the last dot, so "jdoe.old.yaf" gives "jdoe.old"; a name without a dot is returned
// whole. Without a file name, the user name of the process is used.
HRESULT WQACC_GetPersonalBaseName(const wchar_t* fileName, WQBstr* out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  if (fileName == nullptr || *fileName == L'\0') {
    return WQPROC_GetProcessUserName(0, nullptr, out);
  }
  const wchar_t* dot = wcsrchr(fileName, L'.');
  const size_t n = dot != nullptr ? static_cast<size_t>(dot - fileName) : wcslen(fileName);
  *out = WQBSTR_AllocLen(fileName, static_cast<uint32_t>(n));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

void WQACC_SetAccessFileMismatchHook(WQAccessFileMismatchHook hook) { g_mismatchHook.store(hook); }
