// Resolving an access file by name: the explicit path, the personal folder,
// the access-file folders, the cache folders, the caller's places and the
// bare name, online or offline order.
#include "access/wqaccresolve.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "access/wqacccache.h"
#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccsync.h"
#include "access/wqaccweb.h"
#include "access/wqaccwalk.h"
#include "access/wqafloader.h"
#include "folders/cache_copy.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqcom.h"
#include "foundation/wqfile.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqproc.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"

namespace {

constexpr uint32_t kTechnicalLoadAfFromLocalFirst = 40;
// Limit for each folder while the resolver decides between online and offline order. The search
// itself uses the longer WQACC_GetProbeTimeout.
constexpr uint32_t kAvailabilityTimeoutMs = 1000;
// A stamp younger than this keeps the folder out (15 s in 100 ns units).
constexpr uint64_t kStampWindow = 149999999;

// The values carry no ranking. The sequence of the search comes from the vectors built in
// WQACC_ResolveAccessFile.
enum Place { kPersonal = 1, kFolders = 2, kCaches = 3, kSources = 4, kBareName = 5 };

// Each separator moves the start past itself, so "a/b.yaf" gives "b.yaf" and a name ending in a
// separator gives an empty string, which callers have to expect.
std::wstring LastComponent(const wchar_t* name, const wchar_t* separators) {
  const wchar_t* last = name;
  for (const wchar_t* p = name; *p != L'\0'; ++p) {
    if (wcschr(separators, *p) != nullptr) {
      last = p + 1;
    }
  }
  return last;
}

WQFileTime Now() {
  WQFileTime now = 0;
  WQTIME_GetSystemTimeAsFileTime(&now);
  return now;
}

// Read once per process: a change of the flag takes effect only after a restart.
bool LocalFirstSwitch() {
  static const bool on = WQPOL_GetTechnicalFlag(kTechnicalLoadAfFromLocalFirst) != 0;
  return on;
}

// Writes the same stamp that WQACC_IsAccessFileFolderAvailable reads, under the folder's own name.
// It is for a folder that passed the availability check but then timed out during the load.
void StampFolder(const wchar_t* folder) {
  WQRegKey product, stamps;
  WQREG_KeyInit(&product);
  WQREG_KeyInit(&stamps);
  if (SUCCEEDED(WQREG_OpenUserProductKey(&product, KEY_ALL_ACCESS, 0)) &&
      SUCCEEDED(WQREG_CreateKeyUnder(&stamps, &product, WQACC_FAILURE_STAMP_KEY, KEY_WRITE))) {
    const WQFileTime now = Now();
    WQREG_SetBinary(&stamps, folder, &now, sizeof(now));
  }
  WQREG_KeyRelease(&stamps);
  WQREG_KeyRelease(&product);
}

// One result is reused through all steps of a search. It owns the path, so whoever hands the path
// on must set it to null here.
struct Outcome {
  WQComPtr<iAccessFile> file;
  WQBstr path = nullptr;
  ~Outcome() { WQBSTR_Free(path); }
};

bool FromFolder(const wchar_t* folder, const wchar_t* name, uint32_t flags, uint32_t origin,
                const uint8_t* expectedId, Outcome* out, HRESULT* result = nullptr) {
  // The path left by an earlier attempt is freed first, because the load overwrites the pointer.
  WQBSTR_Free(out->path);
  out->path = nullptr;
  const HRESULT hr =
      WQACC_LoadAccessFileFromFolder(folder, name, flags, origin, expectedId, out->file.Put(), &out->path);
  if (result != nullptr) {
    *result = hr;
  }
  return SUCCEEDED(hr);
}

bool FromWebStore(const wchar_t* location, const wchar_t* name, const uint8_t* expectedId, Outcome* out,
                  HRESULT* result) {
  WQBSTR_Free(out->path);
  out->path = nullptr;
  *result = WQACC_LoadAccessFileFromWebStore(location, name, WQACC_GetProbeTimeout(), expectedId, out->file.Put(),
                                             &out->path);
  return SUCCEEDED(*result);
}

// A file that is there but cannot be loaded (unreadable, damaged, another
// installation's key) says more than "not found" when no place has it; a
// folder of that name is no file and counts as absent.
void KeepLoadFailure(HRESULT hr, HRESULT* result) {
  constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003u);
  // Only the first telling failure is kept: once the result is no longer "not found", later ones
  // do not replace it. An unreadable file at the explicit path is therefore still what gets
  // reported after the bare name fails too.
  if (FAILED(hr) && hr != E_FILE_NOT_FOUND && hr != kPathNotFound && hr != E_IS_DIRECTORY &&
      *result == E_FILE_NOT_FOUND) {
    *result = hr;
  }
}

}  // namespace

// The setting is in seconds and the result in milliseconds: 5 gives 5000, and a missing or zero
// value gives 7000. It is read once per process.
uint32_t WQACC_GetProbeTimeout() {
  static const uint32_t timeout = [] {
    WQRegKey key;
    WQREG_KeyInit(&key);
    uint32_t seconds = 0;
    if (SUCCEEDED(WQREG_OpenKey(&key, WQREG_HKEY_MACHINE_PRODUCT, L"Specials", KEY_READ))) {
      WQREG_QueryDword(&key, L"Special10", &seconds);
    }
    WQREG_KeyRelease(&key);
    return seconds != 0 ? seconds * 1000 : 7000u;
  }();
  return timeout;
}

// A recent failure stamp answers 0 without touching the folder, which spares every search the full
// timeout on a dead server. Without such a stamp the folder is tried, and the outcome clears or
// sets the stamp. If the user's product key cannot be opened, the folder is reported as available.
int32_t WQACC_IsAccessFileFolderAvailable(const wchar_t* folder, int32_t probe, uint32_t timeoutMs, void* userToken,
                                          int32_t noStamp) {
  if (folder == nullptr) {
    return 0;
  }
  WQRegKey product, stamps;
  WQREG_KeyInit(&product);
  WQREG_KeyInit(&stamps);
  if (FAILED(WQREG_OpenUserProductKey(&product, KEY_ALL_ACCESS, 0))) {
    return 1;
  }
  // Taken before the folder is tried, so a new stamp dates from the start of the attempt. After a
  // probe that failed after 7 s, the folder stays out for about 8 s more, not 15.
  const WQFileTime now = Now();
  const bool opened = SUCCEEDED(WQREG_OpenKeyUnder(&stamps, &product, WQACC_FAILURE_STAMP_KEY, KEY_READ_WRITE));
  if (opened) {
    WQFileTime stamp = 0;
    uint32_t size = sizeof(stamp);
    // A stamp that is not in the past is ignored, so setting the clock back cannot keep a folder
    // out for longer than the window.
    if (SUCCEEDED(WQREG_QueryBinary(&stamps, folder, &stamp, &size)) && size == sizeof(stamp) && stamp < now &&
        now - stamp <= kStampWindow) {
      WQREG_KeyRelease(&stamps);
      WQREG_KeyRelease(&product);
      if (WQACC_IsWebStoreLocation(folder) != 0) {
        // No connection was tried this time. The store is reported as timed out on the strength of
        // the stamp alone.
        WQACC_ReportWebStoreUnreachable(folder, E_TIMEOUT);
      }
      return 0;
    }
  }
  bool available = false;
  if (WQACC_IsWebStoreLocation(folder) != 0) {
    WQACCWebStore store;
    available = SUCCEEDED(store.Connect(folder, probe != 0 ? timeoutMs : 0));
  } else if (probe != 0) {
    // The timed query bounds the wait on a mount that does not answer; the plain one below can
    // block as long as the file system does. In both cases something that is not a directory
    // counts as unavailable.
    uint32_t mode = 0;
    available = SUCCEEDED(WQFILE_GetAttributesTimed(folder, timeoutMs, 0, &mode)) && S_ISDIR(mode);
  } else {
    WQFileInfo info;
    available = SUCCEEDED(WQFILE_GetInfo(folder, &info)) && S_ISDIR(info.mode);
  }
  if (available) {
    if (opened) {
      WQREG_DeleteValue(&stamps, folder);
    }
  } else if (noStamp == 0) {
    // The key may not exist before the first failure, so it is created only when there is
    // something to record.
    if (!opened) {
      WQREG_CreateKeyUnder(&stamps, &product, WQACC_FAILURE_STAMP_KEY, KEY_WRITE);
    }
    WQREG_SetBinary(&stamps, folder, &now, sizeof(now));
  }
  WQREG_KeyRelease(&stamps);
  WQREG_KeyRelease(&product);
  return available ? 1 : 0;
}

// Loads from one place named by the caller: a folder, an engine storage, a container's storage, or
// a callback that supplies such a storage. The caller's path stays null for the storage kinds, and
// AfterSteps takes that as a reason to queue a reload.
HRESULT WQACC_LoadAccessFileFromSource(const WQAccessFileSource* source, const wchar_t* name,
                                       const uint8_t* expectedId, uint32_t flags, iAccessFile** file, WQBstr* path) {
  if (source == nullptr || source->value == nullptr || file == nullptr) {
    return E_FILE_NOT_FOUND;
  }
  *file = nullptr;
  if (source->kind == eWQAFSource_Folder) {
    const auto* folder = static_cast<const wchar_t*>(source->value);
    HRESULT hr = WQACC_LoadAccessFileFromFolder(folder, name, flags, eWQAFOrigin_OtherPlace, expectedId, file, path);
    if (SUCCEEDED(hr) && (flags & eWQResolve_NoCacheUpdate) == 0) {
      WQACC_CopyLoadedFolderFileToCacheFolders(folder, name, *file);
    }
    return hr;
  }
  if (source->kind != eWQAFSource_ContainerStorage && source->kind != eWQAFSource_StorageCallback &&
      source->kind != eWQAFSource_StorageHandle) {
    return E_FILE_NOT_FOUND;
  }
  // The name becomes a stream or cache entry name from here on, so anything but a plain file name
  // is turned away as not found.
  if (WQACC_IsPlainAccessFileName(name) == 0) {
    return E_FILE_NOT_FOUND;
  }
  WQComPtr<iAccessFile> loaded;
  HRESULT hr = E_FILE_NOT_FOUND;
  if (source->kind == eWQAFSource_StorageHandle) {
    // A stream of that name in an engine storage.
    WQBstr bytes = nullptr;
    hr = WQACC_ReadEngineStream(const_cast<void*>(source->value), name, &bytes);
    // A read that succeeds without data means there is no such stream, and is turned into "not
    // found" before the bytes are used.
    if (SUCCEEDED(hr) && bytes == nullptr) {
      hr = E_FILE_NOT_FOUND;
    }
    if (SUCCEEDED(hr)) {
      hr = WQACC_CreateAccessFile(loaded.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = loaded->LoadFromMemory(reinterpret_cast<uint8_t*>(bytes), WQBSTR_ByteLen(bytes), nullptr,
                                  eWQAFOrigin_OtherPlace);
    }
    WQBSTR_Free(bytes);
  } else if (source->kind == eWQAFSource_ContainerStorage) {
    // A container's storage: its embedded cache.
    void* storage = const_cast<void*>(source->value);
    // The extra reference holds the storage for the length of the load and is given back right
    // after, so the caller's own count is unchanged.
    WQACC_AddRefStorage(storage);
    hr = WQACC_LoadFromContainerCache(storage, name, loaded.Put());
    WQACC_ReleaseStorage(storage);
  } else {
    const auto callback = reinterpret_cast<WQAFStorageCallback>(const_cast<void*>(source->value));
    void* storage = callback(source->user);
    if (storage != nullptr) {
      hr = WQACC_LoadFromContainerCache(storage, name, loaded.Put());
      // The storage came from the callback, so it goes back through the source's release function
      // if there is one, and through the general release otherwise. One of the two must run even
      // when the load failed.
      if (source->release != nullptr) {
        source->release(source->user, storage);
      } else {
        WQACC_ReleaseStorage(storage);
      }
    }
  }
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t id[16];
  // A file of the right name but the wrong id counts as not found, so the resolver goes on to the
  // next place instead of stopping with an error.
  if (expectedId != nullptr && (FAILED(loaded->GetId(id)) || memcmp(id, expectedId, 16) != 0)) {
    return E_FILE_NOT_FOUND;
  }
  if ((source->flags & eWQResolve_NoCacheUpdate) == 0) {
    // Saved through a copy: a save records the saved path in the file,
    // and this one still comes from the container.
    WQComPtr<iAccessFile> copy;
    if (SUCCEEDED(WQACC_DuplicateAccessFile(loaded.Get(), copy.Put()))) {
      WQACC_SaveAccessFileToCacheFolders(copy.Get(), name);
    }
  }
  if (path != nullptr) {
    *path = nullptr;
  }
  *file = loaded.Detach();
  return S_OK;
}

namespace {

std::atomic<WQResolveFailureHook> g_failureHook{nullptr};

// Time the resolver waits for the personal synchronisation (longer when
// its main folder is a web store).
constexpr uint32_t kPersonalSyncWaitMs = 1000;
constexpr uint32_t kPersonalSyncWebWaitMs = 30000;

// The synchronisation's answer, handed back by its worker.
struct SyncCell {
  HRESULT result;
  WQBstr path;
  uint32_t origin;
};

void FreeSyncCell(void* data) {
  auto* cell = static_cast<SyncCell*>(data);
  WQBSTR_Free(cell->path);
  free(cell);
}

// Reports S_OK whatever the synchronisation did; its real result travels in the cell. A failure
// from WQTHR_RunWithTimeout therefore means that no answer came, not that the copy failed.
HRESULT RunSync(void* input, void* output) {
  auto* cell = static_cast<SyncCell*>(output);
  cell->result = SyncPersonalAccessFile(static_cast<const wchar_t*>(input), 1, &cell->path, &cell->origin);
  return S_OK;
}

// Brings the personal access file in step; when the copy the resolver
// loaded was replaced, it is loaded again.
void PersonalStep(const wchar_t* name, uint32_t origin, uint32_t flags, const uint8_t* expectedId,
                  const wchar_t* mainFolder, Outcome* found) {
  if (WQACC_IsSyncedPersonalAccessFile(name, nullptr) == 0) {
    return;
  }
  auto* cell = static_cast<SyncCell*>(calloc(1, sizeof(SyncCell)));
  if (cell == nullptr) {
    return;
  }
  // Without probing, the synchronisation runs on this thread and has no time limit.
  if ((flags & eWQResolve_NoProbe) != 0) {
    RunSync(const_cast<wchar_t*>(name), cell);
  } else {
    // The worker owns its copy of the name and the cell, so it may finish
    // after this call stopped waiting.
    WQTimedCall call = {};
    call.callback = &RunSync;
    call.releaseInput = &free;
    call.releaseOutput = &FreeSyncCell;
    call.input = wcsdup(name);
    call.output = cell;
    call.timeoutMs = WQACC_IsWebStoreLocation(mainFolder) != 0 ? kPersonalSyncWebWaitMs : kPersonalSyncWaitMs;
    // From here the call structure owns the cell. Clearing the local pointer keeps this function
    // from freeing memory a late worker may still be writing to.
    cell = nullptr;
    if (call.input == nullptr) {
      FreeSyncCell(call.output);
      return;
    }
    if (FAILED(WQTHR_RunWithTimeout(&call))) {
      return;
    }
    // The worker answered in time, so the cell is back in this function's hands and is freed at
    // the end.
    cell = static_cast<SyncCell*>(call.output);
  }
  // The cell's origin names the side that was overwritten. A file loaded from the personal folder
  // is stale only after a download; after an upload the origin is the access-file folder, and the
  // loaded file stays as it is.
  if (cell->result == S_OK && cell->origin == origin) {
    // Loaded into a separate object, so a reload that fails or brings another id leaves the file
    // already found in place.
    Outcome reloaded;
    uint8_t id[16];
    if (SUCCEEDED(WQACC_CreateAccessFile(reloaded.file.Put())) &&
        SUCCEEDED(reloaded.file->LoadFromPath(found->path, origin)) &&
        (expectedId == nullptr || (SUCCEEDED(reloaded.file->GetId(id)) && memcmp(id, expectedId, 16) == 0))) {
      found->file = reloaded.file;
    }
  }
  FreeSyncCell(cell);
}

// What follows a successful resolution: a file taken while the folders did
// not answer (or from a storage) is queued for a background reload; the
// user's own personal access file is brought in step.
void AfterSteps(const wchar_t* name, const std::wstring& current, const uint8_t* expectedId, uint32_t flags,
                void* userToken, const void* sources, uint32_t sourceKind, bool offline, const wchar_t* mainFolder,
                const wchar_t* personal, Outcome* found) {
  if (offline || found->path == nullptr) {
    CAFDelayedLoader* loader = CAFDelayedLoader::Instance();
    if ((flags & eWQResolve_NoDelayedLoad) == 0 && loader != nullptr) {
      loader->Enqueue(name, expectedId, flags, userToken, sources, sourceKind);
    }
    return;
  }
  // The source text is fetched only because the call returns it along with the origin, and it is
  // freed unused.
  uint32_t fileFlag = 0;
  WQBstr source = nullptr;
  uint32_t origin = 0;
  if (FAILED(found->file->GetFileFlag(&fileFlag)) || fileFlag == 0 ||
      FAILED(found->file->GetSource(&source, &origin))) {
    return;
  }
  WQBSTR_Free(source);
  std::wstring syncName = current;
  // These origins do not say which folder was hit, so the parent directory decides: the main
  // folder or the personal folder gives the matching origin, and any other gives none, which skips
  // the synchronisation. For an explicit path the name passed in is the whole path, so its last
  // component is used.
  if (origin == eWQAFOrigin_OtherPlace || origin == eWQAFOrigin_ExplicitPath) {
    WQBstr parent = nullptr;
    if (FAILED(WQPATH_GetParentBstr(found->path, &parent))) {
      return;
    }
    if (mainFolder != nullptr && WQACC_IsSameFolder(parent, mainFolder) != 0) {
      origin = eWQAFOrigin_AccessFileFolder;
    } else if (personal != nullptr && WQACC_IsSameFolder(parent, personal) != 0) {
      origin = eWQAFOrigin_Personal;
    } else {
      origin = eWQAFOrigin_None;
    }
    WQBSTR_Free(parent);
    const std::wstring last = LastComponent(current.c_str(), L"/");
    if (!last.empty()) {
      syncName = last;
    }
  }
  if (origin == eWQAFOrigin_Personal || origin == eWQAFOrigin_AccessFileFolder) {
    PersonalStep(syncName.c_str(), origin, flags, expectedId, mainFolder, found);
  }
}

// "The access file "<name>" could not be loaded: <why>" and the folders
// looked in, one line each.
constexpr uint32_t kResResolveFailureText = 0x60325;

std::wstring FolderListText(const WQAccessFileFolders& list) {
  std::wstring text;
  for (uint32_t i = 0; i < list.count; ++i) {
    text += list.folders[i];
    text += L' ';
  }
  return text;
}

}  // namespace

HRESULT WQACC_FormatResolveFailure(const wchar_t* name, HRESULT result, wchar_t** text) {
  if (name == nullptr || text == nullptr) {
    return E_INVALIDARG;
  }
  *text = nullptr;
  // Zeroed first and looked up without checking the results: if a lookup fails, that list is
  // simply empty and the message can still be built.
  WQAccessFileFolders folders = {}, caches = {};
  WQACC_GetAccessFileFolders(&folders, nullptr);
  WQACC_GetAccessFileCacheFolders(&caches, nullptr);
  wchar_t* personal = WQPOL_GetString(kWQPolicyPersonalAccessFileLocation, 1);
  wchar_t* error = WQRES_FormatErrorMessage(result, nullptr);
  HRESULT hr = S_OK;
  // Building the folder lists can throw. Catching it here lets the releases below run and keeps
  // the exception from reaching the caller.
  try {
    wchar_t* report = WQRES_FormatString(kResResolveFailureText, name, error != nullptr ? error : L"",
                                         FolderListText(folders).c_str(), FolderListText(caches).c_str(),
                                         personal != nullptr ? personal : L"");
    *text = report != nullptr ? wcsdup(report) : nullptr;
    WQRES_FreeString(report);
    hr = *text != nullptr ? S_OK : E_OUTOFMEMORY;
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  WQRES_FreeErrorMessage(error);
  free(personal);
  WQACC_FreeAccessFileFolders(&folders);
  WQACC_FreeAccessFileFolders(&caches);
  return hr;
}

// The text is formatted only when a hook is set, and is freed as soon as the hook returns, so a
// hook that needs it longer must copy it.
void WQACC_ReportResolveFailure(const wchar_t* name, HRESULT result) {
  const WQResolveFailureHook hook = g_failureHook.load();
  wchar_t* text = nullptr;
  if (hook != nullptr && SUCCEEDED(WQACC_FormatResolveFailure(name, result, &text))) {
    hook(name, result, text);
  }
  free(text);
}

void WQACC_SetResolveFailureHook(WQResolveFailureHook hook) { g_failureHook.store(hook); }

// Works through an ordered list of places and stops at the first one that yields the file. A name
// with a slash is tried as a path before that. Folder lookups, loads, cache copies and follow-up
// steps all run as the given user, so every exit after the impersonation has to revert it.
HRESULT WQACC_ResolveAccessFile(const wchar_t* name, const uint8_t* expectedId, uint32_t flags, void* userToken,
                                const void* sources, uint32_t sourceKind, iAccessFile** file, WQBstr* path) {
  if (name == nullptr || *name == L'\0') {
    return E_INVALIDARG;
  }
  if (sourceKind == 0 || sources == nullptr) {
    // Without any sources this flag would leave a search with nothing to look in, so it is dropped
    // and the usual places are used.
    flags &= ~eWQResolve_SourcesOnly;
  }
  if (userToken != nullptr) {
    const HRESULT hr = WQPROC_ImpersonateUser(userToken);
    if (FAILED(hr)) {
      if ((flags & eWQResolve_NoFailureReport) == 0) {
        WQACC_ReportResolveFailure(name, hr);
      }
      return hr;
    }
  }
  WQAccessFileFolders folders = {}, caches = {};
  wchar_t* personal = nullptr;
  std::vector<Place> order;
  bool offline = false;
  if ((flags & eWQResolve_SourcesOnly) != 0) {
    order = {kSources};
  } else {
    WQACC_GetAccessFileFolders(&folders, userToken);
    WQACC_GetAccessFileCacheFolders(&caches, userToken);
    personal = WQPOL_GetString(kWQPolicyPersonalAccessFileLocation, 1);
    // Both flags rule out the check, so the folders are assumed to answer and the online order is
    // used.
    if ((flags & (static_cast<uint32_t>(eWQResolve_SkipAvailabilityCheck) | eWQResolve_NoProbe)) != 0) {
      offline = false;
    } else if (((flags & eWQResolve_LocalFirst) != 0 || LocalFirstSwitch()) &&
               WQACC_IsPersonalAccessFileName(LastComponent(name, L"/").c_str()) == 0) {
      // Local first takes the offline order without asking any folder. The personal access file is
      // exempt and goes through the availability check below.
      offline = true;
    } else {
      offline = true;
      // The first folder that answers ends the loop, and only if none does is the search offline;
      // an empty list counts as offline too. Folders that fail are stamped, so the later folder
      // step passes over them without a second wait while the stamp is young.
      for (uint32_t i = 0; i < folders.count && offline; ++i) {
        offline = WQACC_IsAccessFileFolderAvailable(folders.folders[i], 1, kAvailabilityTimeoutMs, userToken, 0) == 0;
      }
    }
    // Offline moves the caches ahead of the caller's sources and leaves the folders until last, so
    // a copy at hand is found before any more waiting on the network.
    order = offline ? std::vector<Place>{kPersonal, kCaches, kSources, kBareName, kFolders}
                    : std::vector<Place>{kPersonal, kFolders, kSources, kCaches, kBareName};
  }
  if ((flags & eWQResolve_NoCache) == 0) {
    for (uint32_t i = 0; i < caches.count; ++i) {
      WQACC_CreateCacheFolder(caches.folders[i]);
    }
  }

  Outcome found;
  HRESULT result = E_FILE_NOT_FOUND;
  bool done = false;
  std::wstring plain = name;
  // A slash makes the name an explicit path. If it fails and only the path was allowed, its own
  // error is returned. Otherwise the search goes on with the last component: "/x/y.yaf" is then
  // looked for as "y.yaf".
  if (wcschr(name, L'/') != nullptr) {
    HRESULT hr = E_FAIL;
    if (FromFolder(nullptr, name, flags, eWQAFOrigin_ExplicitPath, expectedId, &found, &hr)) {
      done = true;
      if ((flags & eWQResolve_NoCacheUpdate) == 0) {
        WQACC_CopyLoadedAccessFileToCacheFolders(found.path, found.file.Get());
      }
    } else if ((flags & eWQResolve_PathOnly) != 0) {
      result = hr;
      order.clear();
    } else {
      KeepLoadFailure(hr, &result);
      plain = LastComponent(name, L"/\\");
    }
  }
  // Past this point the name is joined to folders: it must be a file name.
  if (!done && WQACC_IsPlainAccessFileName(plain.c_str()) == 0) {
    order.clear();
  }
  for (size_t step = 0; !done && step < order.size(); ++step) {
    switch (order[step]) {
      case kPersonal:
        if (personal != nullptr && *personal != L'\0' &&
            FromFolder(personal, plain.c_str(), flags, eWQAFOrigin_Personal, expectedId, &found)) {
          done = true;
          if ((flags & eWQResolve_NoCacheUpdate) == 0) {
            WQACC_CopyLoadedFolderFileToCacheFolders(personal, plain.c_str(), found.file.Get());
          }
        }
        break;
      case kFolders:
        for (uint32_t i = 0; !done && i < folders.count; ++i) {
          const wchar_t* folder = folders.folders[i];
          const int32_t probe = WQACC_ShouldProbeFolder(flags, folder);
          // This is where a stamped folder drops out of the search: it is skipped, not treated as
          // an error, and the next folder gets its turn.
          if (WQACC_IsAccessFileFolderAvailable(folder, probe, WQACC_GetProbeTimeout(), userToken, 0) == 0) {
            continue;
          }
          HRESULT hr = S_OK;
          const bool loaded =
              WQACC_IsWebStoreLocation(folder) != 0
                  ? FromWebStore(folder, plain.c_str(), expectedId, &found, &hr)
                  : FromFolder(folder, plain.c_str(), flags, eWQAFOrigin_AccessFileFolder, expectedId, &found, &hr);
          if (loaded) {
            done = true;
            if ((flags & eWQResolve_NoCacheUpdate) == 0) {
              WQACC_CopyLoadedFolderFileToCacheFolders(folder, plain.c_str(), found.file.Get());
            }
          } else if (hr == E_TIMEOUT) {
            // The break leaves only the folder loop: the remaining folders are not tried, but the
            // places after this one are. Setting offline makes AfterSteps queue a background
            // reload for a file found there.
            StampFolder(folder);
            offline = true;
            break;
          }
        }
        break;
      case kCaches:
        WQBSTR_Free(found.path);
        found.path = nullptr;
        done = SUCCEEDED(WQACC_LoadAccessFileFromCacheFolders(&caches, plain.c_str(), flags, expectedId,
                                                              found.file.Put(), &found.path));
        break;
      case kSources: {
        const auto* list = static_cast<const WQAccessFileSource*>(sources);
        if (list == nullptr || sourceKind == 0) {
          break;
        }
        // A single source is wrapped as a list entry so that one loop serves both forms. It has no
        // end marker behind it, which is why the loop must break after its first pass in that
        // case.
        const WQAccessFileSource single = {sourceKind, sources, flags, nullptr, nullptr};
        if (sourceKind != eWQAFSource_List) {
          list = &single;
        }
        for (; !done && list->kind != eWQAFSource_None; ++list) {
          WQBSTR_Free(found.path);
          found.path = nullptr;
          done = SUCCEEDED(WQACC_LoadAccessFileFromSource(list, plain.c_str(), expectedId, flags | list->flags,
                                                          found.file.Put(), &found.path));
          if (sourceKind != eWQAFSource_List) {
            break;
          }
        }
        if (done) {
          // A file the caller supplied itself is not to be replaced by a background reload.
          flags |= eWQResolve_NoDelayedLoad;
        }
        break;
      }
      case kBareName: {
        HRESULT hr = S_OK;
        done = FromFolder(nullptr, plain.c_str(), flags, eWQAFOrigin_OtherPlace, expectedId, &found, &hr);
        KeepLoadFailure(hr, &result);
        break;
      }
    }
  }

  // Still runs under the user's identity, and before the folder lists are freed, because it uses
  // the main and personal folder names.
  if (done && (flags & (eWQResolve_SourcesOnly | eWQResolve_NoCacheUpdate)) == 0) {
    AfterSteps(name, plain, expectedId, flags, userToken, sources, sourceKind, offline, folders.main, personal, &found);
  }
  free(personal);
  WQACC_FreeAccessFileFolders(&folders);
  WQACC_FreeAccessFileFolders(&caches);
  if (!done) {
    // Found nowhere: the failure is about the name asked for, unless a file
    // it needed (the record-protection key) is already named.
    if (result == E_FILE_NOT_FOUND && WQERR_PeekFailureSubject(result) == nullptr) {
      WQERR_SetFailureSubject(result, name);
    }
    // Reported before reverting, so the hook runs as the impersonated user and the folders named
    // in the message are looked up under that identity.
    if ((flags & eWQResolve_NoFailureReport) == 0) {
      WQACC_ReportResolveFailure(name, result);
    }
    if (userToken != nullptr) {
      WQPROC_RevertToSelf();
    }
    return result;
  }
  if (userToken != nullptr) {
    WQPROC_RevertToSelf();
  }
  // Ownership of the path passes to the caller, and clearing it here keeps the destructor from
  // freeing it. It may be null for a file taken from a storage. Both outputs are optional;
  // whatever is not asked for is released with the result.
  if (path != nullptr) {
    *path = found.path;
    found.path = nullptr;
  }
  if (file != nullptr) {
    *file = found.file.Detach();
  }
  return S_OK;
}
