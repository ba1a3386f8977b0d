// The tool's side of building accesses: one crypto access object for the
// process, key handles released later in one go, the records of added
// accesses and the console as the only source of secrets.
#include <algorithm>
#include <cstdlib>

#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccresolve.h"
#include "access/wqaccwalk.h"
#include "access/wqenckey.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqcom.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "foundation/wqlock.h"
#include "foundation/wqresult.h"
#include "foundation/wqstatics.h"
#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"
#include "policy/policies.h"
#include "tool/accesstools.h"
#include "tool/console.h"
#include "tool/options.h"

namespace {

// Callers get one lazily created crypto object from GetToolCryptoAccess, and the release functions
// fetch it the same way. Key handles collect in a list under g_toolLock until one is released
// early or ReleaseDeferredKeys empties the list. Access records own copies of their strings and
// are freed through FreeAccessRecord. PromptAccessFile loops over LoadAccessFileForTool until a
// name loads, a hard error occurs or the prompts run out. Secrets are read as text at the console,
// while the secure-input and secret-handle functions give fixed answers.
enum : uint32_t {
  kResSecureInputStarted = 0x601EF,
  kResSecureInputMissing = 0x601F0,
  // Keys the tool loaded for the command's own use.
  kToolKeyGroup = 10,
};

// Null until the first GetToolCryptoAccess call. The one reference is held here, and callers get
// the pointer without one of their own.
IWQCA* g_cryptoAccess = nullptr;
// Zero means no value is set. GetToolCryptoAccess reads it just when it creates the object, so a
// later change has no effect on an existing object.
uint32_t g_initValue = 0;
bool g_secureInputMode = false;

// The tool's recursive mutex and the handles waiting for release.
__attribute__((init_priority(WQ_STATIC_ORDER_TOOL_LOCK))) CLockerMutex g_toolLock;
// Guarded by g_toolLock. Null means that nothing has been deferred since the last
// ReleaseDeferredKeys.
std::vector<uint64_t>* g_deferred = nullptr;

// A null text is a valid absent value and leaves *failed alone, so the flag tells absence from
// lack of memory. It is never reset here, which lets one flag cover a series of copies.
WQBstr CopyOrNull(const wchar_t* text, bool* failed) {
  if (text == nullptr) {
    return nullptr;
  }
  WQBstr copy = WQBSTR_Alloc(text);
  if (copy == nullptr) {
    *failed = true;
  }
  return copy;
}

// The object for releasing handles; NULL when it cannot be had.
IWQCA* ReleasingCryptoAccess() {
  // Creates the object if there is none yet; the flag 1 matters in that case alone.
  IWQCA* ca = nullptr;
  return SUCCEEDED(GetToolCryptoAccess(&ca, 1)) ? ca : nullptr;
}

}  // namespace

HRESULT NewToolCryptoAccess(IWQCA** out) { return WQCA_CreateCryptoAccess(out); }

HRESULT GetToolCryptoAccess(IWQCA** out, uint32_t flags) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  // An existing object is returned as it is, and the flags of this call are ignored.
  if (g_cryptoAccess != nullptr) {
    *out = g_cryptoAccess;
    return S_OK;
  }
  HRESULT hr = NewToolCryptoAccess(&g_cryptoAccess);
  if (FAILED(hr)) {
    g_cryptoAccess = nullptr;
    return hr;
  }
  WQComPtr<IWQCA2> ca2;
  hr = g_cryptoAccess->QueryInterface(IID_IWQCA2, ca2.PutVoid());
  if (SUCCEEDED(hr)) {
    // The interface carries no init value of its own: with one set, the
    // reduced flags stand for the alternative start-up.
    const bool withValue = (flags & 1) != 0 && g_initValue != 0;
    // With an init value set, bit 0 is swapped for bit 1 and the higher bits stay: flags 5 become
    // (5 & ~3) | 2 = 6. Without a value, 5 is passed on unchanged.
    hr = ca2->Initialize(withValue ? ((flags & ~3u) | 2u) : flags);
  } else if (hr == E_NOINTERFACE) {
    // An object without the newer interface is started without flags. Any other query error falls
    // through to the failure check below.
    hr = g_cryptoAccess->Initialize();
  }
  if (FAILED(hr)) {
    return hr;
  }
  *out = g_cryptoAccess;
  return S_OK;
}

void ReleaseToolCryptoAccess() {
  if (g_cryptoAccess == nullptr) {
    return;
  }
  IWQCA* ca = g_cryptoAccess;
  // The global is cleared before the teardown, so a later GetToolCryptoAccess builds a new object.
  g_cryptoAccess = nullptr;
  // The group's keys go first, while the object is still initialized.
  ca->ReleaseKeyGroup(kToolKeyGroup);
  ca->Uninitialize();
  ca->Release();
}

void SetCryptoAccessInitValue(uint32_t value) { g_initValue = value; }

// ---------------------------------------------------------------------------
// Deferred release.

void DeferKeyRelease(uint64_t handle) {
  if (handle == 0) {
    return;
  }
  WQLockGuard guard(g_toolLock);
  if (g_deferred == nullptr) {
    g_deferred = new (std::nothrow) std::vector<uint64_t>();
    if (g_deferred == nullptr) {
      return;
    }
  }
  g_deferred->push_back(handle);
}

void DeferKeyHandleRelease(iEncryptionKey* key) {
  if (key != nullptr && key->HasHandle()) {
    // The key keeps its handle, which must stay usable until the deferred release.
    DeferKeyRelease(key->GetHandle());
  }
}

void ReleaseDeferredKey(uint64_t handle) {
  if (handle == 0) {
    return;
  }
  WQLockGuard guard(g_toolLock);
  if (g_deferred == nullptr) {
    return;
  }
  IWQCA* ca = ReleasingCryptoAccess();
  if (ca == nullptr) {
    return;
  }
  ca->ReleaseKey(handle);
  // Removes every copy of the handle, so ReleaseDeferredKeys does not release it a second time.
  g_deferred->erase(std::remove(g_deferred->begin(), g_deferred->end(), handle), g_deferred->end());
}

void DetachAndReleaseKeyHandle(iEncryptionKey* key) {
  if (key != nullptr && key->HasHandle()) {
    ReleaseDeferredKey(key->DetachHandle());
  }
}

void ReleaseDeferredKeys() {
  WQLockGuard guard(g_toolLock);
  if (g_deferred == nullptr) {
    return;
  }
  IWQCA* ca = ReleasingCryptoAccess();
  if (ca != nullptr) {
    for (uint64_t handle : *g_deferred) {
      ca->ReleaseKey(handle);
    }
  }
  delete g_deferred;
  g_deferred = nullptr;
}

std::vector<uint64_t> DeferredKeyHandles() {
  WQLockGuard guard(g_toolLock);
  // Returns a copy, so the caller can walk it without holding the lock.
  return g_deferred != nullptr ? *g_deferred : std::vector<uint64_t>();
}

// ---------------------------------------------------------------------------
// Added-access records.

void NewAccessRecord(uint32_t kind, const wchar_t* label, const wchar_t* certificatePath,
                     const wchar_t* accessFileName, const wchar_t* directoryServer,
                     const wchar_t* directoryEntries, const wchar_t* tokenLabel,
                     const wchar_t* secret, uint32_t accessFlags, uint32_t certificateIndex,
                     WQAccessRecord** out) {
  // Zeroed memory keeps every field null until it is set. On failure *out is not written, so a
  // caller has to preset it to notice.
  auto* record = static_cast<WQAccessRecord*>(calloc(1, sizeof(WQAccessRecord)));
  if (record == nullptr || out == nullptr) {
    free(record);
    return;
  }
  bool failed = false;
  record->kind = kind;
  record->label = CopyOrNull(label, &failed);
  record->certificatePath = CopyOrNull(certificatePath, &failed);
  record->accessFileName = CopyOrNull(accessFileName, &failed);
  record->directoryServer = CopyOrNull(directoryServer, &failed);
  record->directoryEntries = CopyOrNull(directoryEntries, &failed);
  record->tokenLabel = CopyOrNull(tokenLabel, &failed);
  record->secret = CopyOrNull(secret, &failed);
  record->accessFlags = accessFlags;
  record->certificateIndex = certificateIndex;
  // One check after all the copies is enough, since any of them sets the flag; the partly filled
  // record is then freed as a whole.
  if (failed) {
    FreeAccessRecord(record);
    return;
  }
  *out = record;
}

void FreeAccessRecord(WQAccessRecord* record) {
  if (record == nullptr) {
    return;
  }
  WQBSTR_Free(record->label);
  WQBSTR_Free(record->certificatePath);
  WQBSTR_Free(record->accessFileName);
  WQBSTR_Free(record->directoryServer);
  WQBSTR_Free(record->directoryEntries);
  WQBSTR_Free(record->tokenLabel);
  // The secret goes back through the console's own function, as in ReadSecretInput, and not
  // through WQBSTR_Free.
  ConsoleFreeSecretBstr(record->secret);
  free(record);
}

void FreeAccessRecordIfAny(WQAccessRecord* record) { FreeAccessRecord(record); }

void ReleaseAccessRecordList(WQAccessRecordList* list) {
  if (list == nullptr) {
    return;
  }
  for (WQAccessRecord* record : list->items) {
    FreeAccessRecord(record);
  }
  // Drops the freed pointers, so a second call finds nothing to free. The list object itself stays
  // with the caller.
  list->items.clear();
}

// ---------------------------------------------------------------------------
// Access files named by the user.

HRESULT LoadAccessFileForTool(const wchar_t* name, WQBstr* path, iAccessFile** file,
                              HRESULT* status) {
  // Two results come back: a name that does not resolve is reported in *status with S_OK returned,
  // while the return value carries errors that another name would not cure.
  if (name == nullptr || status == nullptr) {
    return E_INVALIDARG;
  }
  WQBstr given = WQBSTR_Alloc(name);
  if (given == nullptr) {
    return E_OUTOFMEMORY;
  }
  WQComPtr<iAccessFile> loaded;
  WQBstr resolved = nullptr;
  HRESULT hr = WQACC_ResolveAccessFile(given, nullptr, eWQResolve_NoCache, nullptr, nullptr,
                                       eWQAFSource_None, loaded.Put(), &resolved);
  if (FAILED(hr)) {
    // Not loading is an answer for the caller, who may ask for another name.
    if (WQERR_PeekFailureSubject(hr) == nullptr) {
      // A subject already recorded for this error is kept, as it may name something more exact
      // than the given name.
      WQERR_SetFailureSubject(hr, given);
    }
    WQBSTR_Free(given);
    *status = hr;
    return S_OK;
  }
  WQBSTR_Free(given);
  WQBstr expanded = nullptr;
  WQBstr folder = nullptr;
  WQComPtr<iCtlWrappings> wrappings;
  hr = WQENV_ExpandOrCopyBstr(resolved, 1, &expanded);
  if (SUCCEEDED(hr)) {
    hr = loaded->GetWrappings(wrappings.Put());
  }
  if (SUCCEEDED(hr)) {
    hr = WQPATH_GetParentBstr(expanded, &folder);
  }
  if (SUCCEEDED(hr)) {
    // Access files that this one names are looked for beside it first.
    hr = WQACC_PreloadIndirectAccessFiles(wrappings.Get(), nullptr, 0, folder, eWQAFSource_Folder);
  }
  WQBSTR_Free(resolved);
  WQBSTR_Free(folder);
  if (FAILED(hr)) {
    WQBSTR_Free(expanded);
    return hr;
  }
  // Outputs are written after every step has succeeded, and the caller then owns the path and the
  // file reference.
  if (path != nullptr) {
    *path = expanded;
  } else {
    WQBSTR_Free(expanded);
  }
  if (file != nullptr) {
    *file = loaded.Detach();
  }
  *status = S_OK;
  return S_OK;
}

HRESULT PromptAccessFile(uint32_t promptId, const WQParsedOptions* options, wchar_t letter,
                         WQBstr* path, iAccessFile** file) {
  const bool quiet = options != nullptr && IsQuiet(options);
  wchar_t* candidate = nullptr;
  int prompts = 0;
  HRESULT hr = FirstPromptedValue(promptId, options, letter, &candidate, &prompts);
  if (hr == E_CMD_MISSING_SWITCH) {
    return hr;
  }
  while (SUCCEEDED(hr)) {
    HRESULT status = S_OK;
    hr = LoadAccessFileForTool(candidate, path, file, &status);
    free(candidate);
    // Cleared so that the free after the loop cannot hit the same block again.
    candidate = nullptr;
    if (FAILED(hr) || SUCCEEDED(status)) {
      break;
    }
    // Quiet mode never asks again. Otherwise each new prompt adds one to the count from
    // FirstPromptedValue: starting at 1, two more prompts reach 3 and the last load error is
    // returned.
    if (quiet || prompts == 3) {
      hr = status;
      break;
    }
    hr = ConsolePrintErrorLine(status);
    if (SUCCEEDED(hr)) {
      hr = PromptString(0, promptId, &candidate, 0);
      ++prompts;
    }
  }
  free(candidate);
  return hr;
}

// ---------------------------------------------------------------------------
// Secret input.

HRESULT ReadSecretInput(uint32_t, uint32_t, uint32_t, uint64_t* handle, WQBstr* secret,
                        int console) {
  // Refused before any prompt unless the caller asks for the console or the policy is set to a
  // nonzero value.
  if (console == 0 && WQPOL_GetBool(kWQPolicyDisableKeyboardDriver) == 0) {
    return E_NOTIMPL;
  }
  WQBstr answer = nullptr;
  HRESULT hr = PromptSecretBstr(0, 0, &answer, 1);
  if (FAILED(hr)) {
    return hr;
  }
  // A zero handle tells the caller that the secret comes as text.
  if (handle != nullptr) {
    *handle = 0;
  }
  if (secret != nullptr) {
    *secret = answer;
  } else {
    ConsoleFreeSecretBstr(answer);
  }
  return S_OK;
}

bool IsConsoleSecretAllowed() { return true; }
bool IsSecureInputAvailable() { return false; }
int BeginSecureInput() { return 1; }
void EndSecureInput() {}
void PrepareSecureInput() {}
HRESULT ReleaseSecretHandle() { return E_NOTIMPL; }
HRESULT CompareSecretHandles() { return E_NOTIMPL; }
HRESULT IsSecretHandleEmpty() { return E_NOTIMPL; }
HRESULT RateSecretHandle() { return E_NOTIMPL; }
HRESULT GetSecretHandleText() { return E_NOTIMPL; }

HRESULT StartSecureInputMode(uint32_t, uint32_t, uint32_t, const wchar_t* first,
                             const wchar_t* second, const wchar_t* third) {
  if (g_secureInputMode) {
    return S_OK;
  }
  const wchar_t* a = first != nullptr ? first : L"";
  const wchar_t* b = second != nullptr ? second : L"";
  const wchar_t* c = third != nullptr ? third : L"";
  // IsSecureInputAvailable returns false here, so a call traces the warning and still succeeds; a
  // caller cannot take S_OK as proof that the mode is on.
  if (IsSecureInputAvailable()) {
    const int begun = BeginSecureInput();
    if (begun < 0) {
      return static_cast<HRESULT>(begun);
    }
    WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResSecureInputStarted, a, b, c);
    g_secureInputMode = true;
  } else {
    WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_WARNING, kResSecureInputMissing, a, b, c);
  }
  return S_OK;
}

// True means that this call ended the mode; false means that it was not on.
bool StopSecureInputMode() {
  if (!g_secureInputMode) {
    return false;
  }
  EndSecureInput();
  g_secureInputMode = false;
  return true;
}
