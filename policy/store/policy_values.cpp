// Effective policy values: alias and fixed rows, the machine file, the user
// file where a row allows it, then the built-in default; the writers of
// single policies, import, export and the derived readers.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqproc.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "foundation/wqtrace.h"
#include "policy_internal.h"
#include "policy/policyoverrides.h"

// Resolves a policy index to its effective value and changes stored ones, with one process-wide
// state object and one mutex behind it all. WQPOL_Init must run first to fill that state with two
// file handles and the definition and value tables; without it, opening a store yields
// E_NOT_INITIALIZED. Readers ask the override layer first, then go through the value row and
// reload the XML store on each access, so edits to the files are seen without a restart. Writers
// funnel through one template that applies the row rules before touching a store. The derived
// readers and the digest are built on the public getters, so they see overrides and defaults too.
WQPolicyState& PolState() {
  static WQPolicyState state;
  return state;
}

// Must be re-entrant: WQPOL_Init holds it while calling WQPOL_Term, and the readers hold it while
// WQPOL_GetMachineStore takes it again.
CLocker& PolMutex() {
  static CLockerMutex mutex;
  return mutex;
}

namespace {

// Folds success codes such as S_FALSE into S_OK, so callers of the writers see either S_OK or a
// failure.
HRESULT Positive(HRESULT hr) { return SUCCEEDED(hr) ? S_OK : hr; }

// An index without a definition yields 0xFFFFFFFF instead of a type, so type tests on it simply
// fail and callers need no null check of their own.
uint32_t TypeOf(uint32_t index) {
  const WQPolicyDefinition* def = WQPOL_FindDefinition(index);
  return def != nullptr ? def->type : 0xFFFFFFFFu;
}

bool IsStringType(uint32_t type) { return type == eWQPolicyType_String || type == eWQPolicyType_ExpandString; }

// Runtime checks shared by every reader and writer.
void CheckRow(uint32_t index, bool typeOk) {
  // The row is checked, not returned: the readers test it for null again afterwards, because they
  // must still have an answer if a failed check lets execution go on.
  const WQPolicyValueRow* row = PolRow(index);
  WQRTC_CHECK(row != nullptr && row->index == index);
  WQRTC_CHECK(typeOk);
  // A missing row passes here because the first check has already reported it.
  WQRTC_CHECK(row == nullptr || (row->flags & kWQPolicyHidden) == 0);
}

// True if at least one bit of the mask is set, which lets Write test alias and fixed in a single
// call.
bool HasFlag(uint32_t index, uint32_t flag) {
  const WQPolicyValueRow* row = PolRow(index);
  return row != nullptr && (row->flags & flag) != 0;
}

// The machine store's load result is remembered and a failure traced once
// per change, so commands can tell an unreadable file from a missing one.
void NoteMachineLoad(HRESULT hr) {
  WQPolicyState& state = PolState();
  if (FAILED(hr) && hr != state.machineError) {
    WQTRACE_PrintTextLine(nullptr, WQTRACE_LEVEL_ERROR,
                          L"The machine policy file %ls cannot be read (0x%08X); built-in defaults apply.",
                          state.machine != nullptr && state.machine->path != nullptr ? state.machine->path : L"",
                          static_cast<unsigned>(hr));
  }
  // Success clears the remembered code. Two failing loads in a row with the same code give one
  // trace line, but fail, succeed, fail gives two.
  state.machineError = SUCCEEDED(hr) ? S_OK : hr;
}

// A null path is accepted and makes a handle without a file; WQPOL_OpenStore later answers
// E_FILE_NOT_FOUND for it. The zeroed store pointer means the XML object has not been created yet.
HRESULT NewHandle(const wchar_t* path, WQPolicyStore** out) {
  auto* handle = static_cast<WQPolicyStore*>(calloc(1, sizeof(WQPolicyStore)));
  if (handle == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (path != nullptr && FAILED(WQSTR_Duplicate(path, &handle->path))) {
    free(handle);
    return E_OUTOFMEMORY;
  }
  *out = handle;
  return S_OK;
}

// Release drops just the reference owned by the handle. A caller still holding one from
// WQPOL_OpenStore keeps its own.
void FreeHandle(WQPolicyStore* handle) {
  if (handle == nullptr) {
    return;
  }
  if (handle->store != nullptr) {
    handle->store->Release();
  }
  free(handle->path);
  free(handle);
}

// Null text is a valid input and comes back as a null copy with S_OK, which list items without a
// value depend on.
HRESULT CopyText(const wchar_t* text, wchar_t** out) {
  *out = nullptr;
  return text == nullptr ? S_OK : WQSTR_Duplicate(text, out);
}

// Builds a heap copy of the row's built-in list, resolving the alias itself. No row or no names is
// an empty list and S_OK, not an error. The caller releases the result with WQPOL_FreeList.
HRESULT DefaultList(uint32_t index, WQPolicyListItem** items, uint32_t* count) {
  *items = nullptr;
  *count = 0;
  const WQPolicyValueRow* row = PolRow(PolResolveAlias(index));
  if (row == nullptr || row->defaultNames == nullptr) {
    return S_OK;
  }
  uint32_t n = 0;
  // The names array has no stored length; a null entry ends it.
  while (row->defaultNames[n] != nullptr) {
    ++n;
  }
  if (n == 0) {
    return S_OK;
  }
  // Zeroed memory matters for the failure path: if copying stops at item 1 of 3, WQPOL_FreeList
  // still walks all three and meets null pointers in the unfilled ones.
  auto* built = static_cast<WQPolicyListItem*>(calloc(n, sizeof(WQPolicyListItem)));
  if (built == nullptr) {
    return E_OUTOFMEMORY;
  }
  for (uint32_t i = 0; i < n; ++i) {
    built[i].flag = 1;
    // The values run parallel to the names and are optional, both as a whole and per entry.
    const wchar_t* value = row->defaultValues != nullptr ? row->defaultValues[i] : nullptr;
    if (FAILED(WQSTR_Duplicate(row->defaultNames[i], &built[i].name)) ||
        FAILED(CopyText(value, &built[i].value))) {
      WQPOL_FreeList(built, n);
      return E_OUTOFMEMORY;
    }
  }
  *items = built;
  *count = n;
  return S_OK;
}

// Takes ownership of text and hands back either the same pointer or a newly allocated replacement,
// so the caller frees just the returned one. Expansion needs both the request and the ExpandString
// type; a plain String keeps its variable references as written.
wchar_t* ExpandIfAsked(uint32_t index, wchar_t* text, uint32_t expand) {
  if (text == nullptr || expand == 0 || TypeOf(index) != eWQPolicyType_ExpandString) {
    return text;
  }
  wchar_t* expanded = nullptr;
  if (FAILED(WQENV_ExpandVariables(text, &expanded))) {
    return text;  // the unexpanded text stands
  }
  free(text);
  return expanded;
}

// Expects an index whose alias is already resolved. Null covers three cases: no row, no default
// text, and a failed sub-folder expansion. Otherwise the caller frees the copy.
wchar_t* DefaultText(uint32_t index) {
  const WQPolicyValueRow* row = PolRow(index);
  if (row == nullptr || row->defaultText == nullptr) {
    return nullptr;
  }
  wchar_t* copy = nullptr;
  return SUCCEEDED(WQPOL_ExpandSubFolder(row->defaultText, &copy)) ? copy : nullptr;
}

// Writers: mutex, row rules, then the store's operation.
template <class Op>
HRESULT Write(bool machine, uint32_t index, bool userFileTest, Op&& op) {
  // Held across opening the store and running the operation, so the load and the change that
  // follows form one step for other users of this mutex.
  WQLockGuard guard(PolMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  if (PolRow(index) == nullptr || WQPOL_FindDefinition(index) == nullptr) {
    return E_INVALIDARG;
  }
  // Writers do not follow aliases the way readers do. Writing to an alias or fixed row is treated
  // as a programming error, hence the runtime check as well as the failure code.
  if (HasFlag(index, kWQPolicyAlias | kWQPolicyFixed)) {
    WQRTC_CHECK(false);
    return E_UNEXPECTED;
  }
  // Setting a user value needs a row that allows the user file. The remove functions pass false,
  // so a user entry can still be deleted where the row would not permit setting it.
  if (userFileTest && !HasFlag(index, kWQPolicyUserFile)) {
    return E_DENIED;
  }
  iWQXmlPolicies* store = nullptr;
  HRESULT hr = machine ? WQPOL_GetMachineStore(&store) : WQPOL_GetUserStore(&store);
  if (FAILED(hr)) {
    return hr;
  }
  // The operation borrows the store; the reference obtained above is released here whether it
  // succeeded or not.
  hr = op(store);
  store->Release();
  return Positive(hr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and stop.

HRESULT WQPOL_Init(const wchar_t* machinePath, const wchar_t* userPath, const wchar_t* subFolder,
                   const WQPolicyDefinition* definitions, const WQPolicyValueRow* valueRows,
                   uint32_t valueRowCount, const WQTechnicalSettingRow* technicalNames) {
  WQLockGuard guard(PolMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  // Frees the previous handles first, since the assignments below would otherwise overwrite their
  // pointers.
  WQPOL_Term();
  WQPolicyState& state = PolState();
  wchar_t* expandedUser = nullptr;
  // Variables are expanded in the user path here; the machine path is taken literally.
  if (userPath != nullptr && FAILED(WQENV_ExpandVariables(userPath, &expandedUser))) {
    return E_OUTOFMEMORY;
  }
  // The handles go straight into the shared state, so the single WQPOL_Term call on failure also
  // frees whatever was built before the failing step.
  HRESULT hr = NewHandle(machinePath, &state.machine);
  if (SUCCEEDED(hr)) {
    hr = NewHandle(expandedUser, &state.user);
  }
  free(expandedUser);
  if (SUCCEEDED(hr) && subFolder != nullptr) {
    hr = WQSTR_Duplicate(subFolder, &state.subFolder);
  }
  if (FAILED(hr)) {
    WQPOL_Term();
    return E_OUTOFMEMORY;
  }
  state.definitions = definitions;
  state.valueRows = valueRows;
  // A null table forces a zero count, whatever the caller passed, so nothing iterates over absent
  // rows.
  state.rowCount = valueRows != nullptr ? valueRowCount : 0;
  state.technicalNames = technicalNames;
  state.machineError = S_OK;
  return S_OK;
}

void WQPOL_Term() {
  WQLockGuard guard(PolMutex());
  WQPolicyState& state = PolState();
  free(state.subFolder);
  FreeHandle(state.machine);
  FreeHandle(state.user);
  // Resetting the whole state clears the freed pointers, which makes a second call harmless and
  // turns later store requests into E_NOT_INITIALIZED.
  state = WQPolicyState{};
}

// Creates the XML object on first use and keeps it in the handle, but loads the file on every
// call. On success the caller owns one extra reference and must release it; on failure *out is
// null once the arguments have been accepted. Works on the shared handle, so the getters below
// call it under the mutex.
HRESULT WQPOL_OpenStore(WQPolicyStore* handle, iWQXmlPolicies** out) {
  if (handle == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  if (handle->path == nullptr) {
    return E_FILE_NOT_FOUND;
  }
  HRESULT hr = S_OK;
  if (handle->store == nullptr) {
    hr = WQPOL_CreateXmlPolicies(&handle->store);
    if (SUCCEEDED(hr)) {
      hr = handle->store->SetFileName(handle->path, 0);
    }
    if (FAILED(hr)) {
      // A half-configured object must not stay in the handle: the next call would find it non-null
      // and skip SetFileName.
      if (handle->store != nullptr) {
        handle->store->Release();
        handle->store = nullptr;
      }
      return hr;
    }
  }
  // A failed load keeps the object, so the next call retries the load without creating it again.
  hr = handle->store->Load();
  // Failures of the user file are not recorded; WQPOL_GetMachineFileError speaks for the machine
  // file alone.
  if (handle == PolState().machine) {
    NoteMachineLoad(hr);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // One reference stays with the handle and one goes to the caller, so the caller's Release does
  // not destroy the cached object.
  handle->store->AddRef();
  *out = handle->store;
  return S_OK;
}

HRESULT WQPOL_GetMachineStore(iWQXmlPolicies** out) {
  WQLockGuard guard(PolMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  return PolState().machine != nullptr ? WQPOL_OpenStore(PolState().machine, out) : E_NOT_INITIALIZED;
}

HRESULT WQPOL_GetUserStore(iWQXmlPolicies** out) {
  WQLockGuard guard(PolMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  return PolState().user != nullptr ? WQPOL_OpenStore(PolState().user, out) : E_NOT_INITIALIZED;
}

// Loads the machine file just for its result code; the store reference is dropped at once.
HRESULT WQPOL_CheckMachineFile() {
  iWQXmlPolicies* store = nullptr;
  HRESULT hr = WQPOL_GetMachineStore(&store);
  if (store != nullptr) {
    store->Release();
  }
  // A file that is there but does not parse is invalid data to the user.
  if (hr == E_FAIL) {
    // The subject is taken under the old code and set again under the new one, so it has to be
    // fetched before hr changes. Otherwise the file name would be lost from the error report.
    wchar_t* path = WQERR_TakeFailureSubject(hr);
    hr = E_INVALID_DATA;
    WQERR_SetFailureSubject(hr, path);
    free(path);
  }
  return hr;
}

// Returns the result of the latest recorded load and does not touch the file. S_OK can therefore
// also mean that no load has happened since WQPOL_Init.
HRESULT WQPOL_GetMachineFileError() {
  WQLockGuard guard(PolMutex());
  return PolState().machineError;
}

// ---------------------------------------------------------------------------
// Readers.

uint32_t WQPOL_GetBool(uint32_t index) {
  // Active overrides answer alone, before alias resolution, so they receive the index exactly as
  // the caller gave it.
  if (WQPOL_OverridesActive() != 0) {
    return WQPOL_OverrideGetBool(index);
  }
  index = PolResolveAlias(index);
  const WQPolicyValueRow* row = PolRow(index);
  CheckRow(index, TypeOf(index) == eWQPolicyType_Bool);
  if (row == nullptr) {
    return 0;
  }
  WQLockGuard guard(PolMutex());
  // A fixed row never consults the files. A lock failure takes the same exit, because this reader
  // has no way to report an error.
  if (FAILED(guard.Result()) || (row->flags & kWQPolicyFixed) != 0) {
    return row->defaultNumber;
  }
  uint32_t value = 0;
  iWQXmlPolicies* store = nullptr;
  // An unreadable file and a policy missing from it are handled alike: both fall through to the
  // next source.
  if (SUCCEEDED(WQPOL_GetMachineStore(&store))) {
    HRESULT hr = store->GetBool(index, &value);
    store->Release();
    if (SUCCEEDED(hr)) {
      return value;
    }
  }
  // Reached when the machine file gave no value, so a machine setting wins over the user's. The
  // flag is tested first, which avoids loading the user file for rows that ignore it.
  if ((row->flags & kWQPolicyUserFile) != 0 && SUCCEEDED(WQPOL_GetUserStore(&store))) {
    HRESULT hr = store->GetBool(index, &value);
    store->Release();
    if (SUCCEEDED(hr)) {
      return value;
    }
  }
  return row->defaultNumber;
}

int32_t WQPOL_GetInt(uint32_t index) {
  if (WQPOL_OverridesActive() != 0) {
    return WQPOL_OverrideGetInt(index);
  }
  index = PolResolveAlias(index);
  const WQPolicyValueRow* row = PolRow(index);
  CheckRow(index, TypeOf(index) == eWQPolicyType_Int);
  if (row == nullptr) {
    return 0;
  }
  // Bool and Int share one unsigned default field; the cast restores negative defaults, for
  // example 0xFFFFFFFF becomes -1.
  int32_t fallback = static_cast<int32_t>(row->defaultNumber);
  WQLockGuard guard(PolMutex());
  if (FAILED(guard.Result()) || (row->flags & kWQPolicyFixed) != 0) {
    return fallback;
  }
  int32_t value = 0;
  iWQXmlPolicies* store = nullptr;
  if (SUCCEEDED(WQPOL_GetMachineStore(&store))) {
    HRESULT hr = store->GetInt(index, &value);
    store->Release();
    if (SUCCEEDED(hr)) {
      return value;
    }
  }
  if ((row->flags & kWQPolicyUserFile) != 0 && SUCCEEDED(WQPOL_GetUserStore(&store))) {
    HRESULT hr = store->GetInt(index, &value);
    store->Release();
    if (SUCCEEDED(hr)) {
      return value;
    }
  }
  return fallback;
}

// Returns a heap string for the caller to free, or null if there is neither a stored value nor a
// default. Expansion happens last, so it applies to stored and default text alike.
wchar_t* WQPOL_GetString(uint32_t index, uint32_t expand) {
  if (WQPOL_OverridesActive() != 0) {
    return WQPOL_OverrideGetString(index, expand);
  }
  index = PolResolveAlias(index);
  const WQPolicyValueRow* row = PolRow(index);
  CheckRow(index, IsStringType(TypeOf(index)));
  if (row == nullptr) {
    return nullptr;
  }
  WQLockGuard guard(PolMutex());
  if (FAILED(guard.Result())) {
    return nullptr;
  }
  wchar_t* text = nullptr;
  bool found = false;
  if ((row->flags & kWQPolicyFixed) == 0) {
    iWQXmlPolicies* store = nullptr;
    if (SUCCEEDED(WQPOL_GetMachineStore(&store))) {
      // Success is tracked separately from the pointer, so a getter that succeeds with null text
      // still counts as found and suppresses the default.
      found = SUCCEEDED(store->GetString(index, &text));
      store->Release();
    }
    if (!found && (row->flags & kWQPolicyUserFile) != 0 && SUCCEEDED(WQPOL_GetUserStore(&store))) {
      found = SUCCEEDED(store->GetString(index, &text));
      store->Release();
    }
  }
  if (!found) {
    // Drops anything a failed getter may have left behind before the pointer is replaced.
    free(text);
    text = DefaultText(index);
  }
  return ExpandIfAsked(index, text, expand);
}

// Unlike the scalar readers, this one joins machine and user entries instead of letting the first
// source win. Items may be null when just the count is wanted, except while overrides are active,
// where that is E_INVALIDARG. The caller frees the array with WQPOL_FreeList.
HRESULT WQPOL_GetList(uint32_t index, WQPolicyListItem** items, uint32_t* count) {
  if (items != nullptr) {
    *items = nullptr;
  }
  WQRTC_CHECK(count != nullptr);
  if (count == nullptr) {
    return E_INVALIDARG;
  }
  *count = 0;
  if (WQPOL_OverridesActive() != 0) {
    if (items == nullptr) {
      return E_INVALIDARG;
    }
    return WQPOL_OverrideGetList(index, items, count);
  }
  index = PolResolveAlias(index);
  const WQPolicyValueRow* row = PolRow(index);
  CheckRow(index, TypeOf(index) == eWQPolicyType_List);
  if (row == nullptr) {
    return E_INVALIDARG;
  }
  WQLockGuard guard(PolMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  WQPolicyListItem* merged = nullptr;
  uint32_t total = 0;
  HRESULT hr = S_OK;
  if ((row->flags & kWQPolicyFixed) == 0) {
    iWQXmlPolicies* store = nullptr;
    if (SUCCEEDED(WQPOL_GetMachineStore(&store))) {
      if (SUCCEEDED(store->GetList(index, &merged, &total))) {
        for (uint32_t i = 0; i < total; ++i) {
          // The flag records the origin: 1 for the machine file and for built-in defaults, 0 for
          // the user file.
          merged[i].flag = 1;
        }
      } else {
        merged = nullptr;
        total = 0;
      }
      store->Release();
    }
    if ((row->flags & kWQPolicyUserFile) != 0 && SUCCEEDED(WQPOL_GetUserStore(&store))) {
      WQPolicyListItem* userItems = nullptr;
      uint32_t userCount = 0;
      if (SUCCEEDED(store->GetList(index, &userItems, &userCount)) && userCount > 0) {
        // User entries go after the machine ones and duplicates are kept. With 2 machine and 3
        // user entries, slots 0 and 1 carry flag 1, slots 2 to 4 carry flag 0, and total becomes
        // 5.
        auto* grown = static_cast<WQPolicyListItem*>(
            realloc(merged, (static_cast<size_t>(total) + userCount) * sizeof(WQPolicyListItem)));
        // A failed realloc leaves the old block intact, so merged is still valid and is freed
        // further down.
        if (grown == nullptr) {
          hr = E_OUTOFMEMORY;
          WQPOL_FreeList(userItems, userCount);
        } else {
          merged = grown;
          for (uint32_t i = 0; i < userCount; ++i) {
            merged[total + i] = userItems[i];
            merged[total + i].flag = 0;
          }
          total += userCount;
          // The strings now belong to the merged array through the copied pointers. Freeing just
          // the outer block is right here; WQPOL_FreeList would free them twice.
          free(userItems);
        }
      }
      store->Release();
    }
  }
  if (FAILED(hr)) {
    WQPOL_FreeList(merged, total);
    return hr;
  }
  // Defaults are used when both sources together gave nothing; one stored entry is enough to hide
  // the whole default list.
  if (total == 0) {
    free(merged);
    hr = DefaultList(index, &merged, &total);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (items == nullptr) {
    WQPOL_FreeList(merged, total);
  } else {
    *items = merged;
  }
  *count = total;
  return S_OK;
}

// Name matching is exact, including case, and the first match wins, so a machine entry hides a
// user entry of the same name. An entry without a value gives S_OK with a null *value; no match
// gives E_NOTFOUND.
HRESULT WQPOL_GetListItem(uint32_t index, const wchar_t* name, wchar_t** value, uint32_t* flag) {
  if (value != nullptr) {
    *value = nullptr;
  }
  if (flag != nullptr) {
    *flag = 0;
  }
  WQRTC_CHECK(name != nullptr);
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  HRESULT hr = WQPOL_GetList(index, &items, &count);
  if (FAILED(hr)) {
    return hr;
  }
  hr = E_NOTFOUND;
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i].name != nullptr && wcscmp(items[i].name, name) == 0) {
      hr = S_OK;
      if (value != nullptr && items[i].value != nullptr) {
        hr = WQSTR_Duplicate(items[i].value, value);
      }
      if (flag != nullptr) {
        *flag = items[i].flag;
      }
      break;
    }
  }
  WQPOL_FreeList(items, count);
  return hr;
}

// Looks at the machine file alone: a value from the user file or a default does not count as
// defined, and a fixed row reports 0 even if the file has an entry for it.
int32_t WQPOL_IsDefined(uint32_t index) {
  if (WQPOL_OverridesActive() != 0) {
    return WQPOL_OverrideIsDefined(index);
  }
  index = PolResolveAlias(index);
  if (PolRow(index) == nullptr || HasFlag(index, kWQPolicyFixed)) {
    return 0;
  }
  WQLockGuard guard(PolMutex());
  if (FAILED(guard.Result())) {
    return 0;
  }
  iWQXmlPolicies* store = nullptr;
  if (FAILED(WQPOL_GetMachineStore(&store))) {
    return 0;
  }
  int32_t exists = store->Exists(index);
  store->Release();
  return exists;
}

int32_t WQPOL_IsFixed(uint32_t index) { return HasFlag(PolResolveAlias(index), kWQPolicyFixed) ? 1 : 0; }
// Tests the index as given, in contrast to WQPOL_IsFixed above, which reports on the row the alias
// leads to.
int32_t WQPOL_IsAlias(uint32_t index) { return HasFlag(index, kWQPolicyAlias) ? 1 : 0; }

int32_t WQPOL_GetDefault(uint32_t index) {
  const WQPolicyValueRow* row = PolRow(PolResolveAlias(index));
  return row != nullptr ? static_cast<int32_t>(row->defaultNumber) : 0;
}

uint32_t WQPOL_GetDefaultBool(uint32_t index) {
  const WQPolicyValueRow* row = PolRow(PolResolveAlias(index));
  return row != nullptr ? row->defaultNumber : 0;
}

wchar_t* WQPOL_GetDefaultString(uint32_t index, uint32_t expand) {
  index = PolResolveAlias(index);
  return ExpandIfAsked(index, DefaultText(index), expand);
}

// Ignores files and overrides. With null items the built list is freed again and just the count is
// delivered.
HRESULT WQPOL_GetDefaultList(uint32_t index, WQPolicyListItem** items, uint32_t* count) {
  if (count == nullptr) {
    return E_INVALIDARG;
  }
  WQPolicyListItem* built = nullptr;
  HRESULT hr = DefaultList(index, &built, count);
  if (items != nullptr) {
    *items = built;
  } else {
    WQPOL_FreeList(built, *count);
  }
  return hr;
}

// Finds the name for a technical index and reads it as a list item of the reserved policy in the
// machine file. There is no user file and no default here: null means unknown index, unreadable
// file or no entry. The caller frees the result.
wchar_t* WQPOL_GetTechnicalSetting(uint32_t technicalIndex) {
  if (WQPOL_OverridesActive() != 0) {
    return WQPOL_OverrideGetTechnicalSetting(technicalIndex);
  }
  const WQTechnicalSettingRow* table = PolState().technicalNames;
  if (table == nullptr) {
    return nullptr;
  }
  const wchar_t* name = nullptr;
  // The table has no count; a row with a null name ends it, and the first row with the index is
  // used.
  for (const WQTechnicalSettingRow* row = table; row->name != nullptr; ++row) {
    if (row->index == technicalIndex) {
      name = row->name;
      break;
    }
  }
  if (name == nullptr) {
    return nullptr;
  }
  WQLockGuard guard(PolMutex());
  if (FAILED(guard.Result())) {
    return nullptr;
  }
  iWQXmlPolicies* store = nullptr;
  if (FAILED(WQPOL_GetMachineStore(&store))) {
    return nullptr;
  }
  wchar_t* value = nullptr;
  if (FAILED(store->GetListItem(kWQPolicyReserved, name, &value))) {
    value = nullptr;
  }
  store->Release();
  return value;
}

// Count must be the number of items allocated, since the strings of each one are freed before the
// array. A null array is accepted with whatever count.
void WQPOL_FreeList(WQPolicyListItem* items, uint32_t count) {
  if (items == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    free(items[i].name);
    free(items[i].value);
  }
  free(items);
}

// ---------------------------------------------------------------------------
// Writers.

HRESULT WQPOL_SetMachineBool(uint32_t index, uint32_t value) {
  CheckRow(index, TypeOf(index) == eWQPolicyType_Bool);
  return Write(true, index, false, [&](iWQXmlPolicies* s) { return s->SetBool(index, value); });
}

HRESULT WQPOL_SetMachineInt(uint32_t index, int32_t value) {
  CheckRow(index, TypeOf(index) == eWQPolicyType_Int);
  return Write(true, index, false, [&](iWQXmlPolicies* s) { return s->SetInt(index, value); });
}

HRESULT WQPOL_SetMachineString(uint32_t index, const wchar_t* text) {
  CheckRow(index, IsStringType(TypeOf(index)));
  return Write(true, index, false, [&](iWQXmlPolicies* s) { return s->SetString(index, text); });
}

HRESULT WQPOL_SetMachineListItem(uint32_t index, const wchar_t* name, const wchar_t* value) {
  CheckRow(index, TypeOf(index) == eWQPolicyType_List);
  return Write(true, index, false, [&](iWQXmlPolicies* s) { return s->SetListItem(index, name, value); });
}

// No CheckRow call, so removal works for all policy types and for hidden rows; Write still refuses
// unknown, alias and fixed indices.
HRESULT WQPOL_RemoveMachinePolicy(uint32_t index) {
  return Write(true, index, false, [&](iWQXmlPolicies* s) { return s->Remove(index); });
}

HRESULT WQPOL_RemoveMachineListItem(uint32_t index, const wchar_t* name) {
  // A wrong type is answered with an error code here, not with the runtime check the setters use.
  if (TypeOf(index) != eWQPolicyType_List) {
    return E_INVALIDARG;
  }
  return Write(true, index, false, [&](iWQXmlPolicies* s) { return s->RemoveListItem(index, name); });
}

// Bypasses Write because there is no single row to test; it therefore takes the mutex and releases
// the store itself.
HRESULT WQPOL_RemoveAllMachinePolicies() {
  WQLockGuard guard(PolMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  iWQXmlPolicies* store = nullptr;
  HRESULT hr = WQPOL_GetMachineStore(&store);
  if (FAILED(hr)) {
    return hr;
  }
  hr = store->RemoveAll();
  store->Release();
  return Positive(hr);
}

HRESULT WQPOL_SetUserBool(uint32_t index, uint32_t value) {
  CheckRow(index, TypeOf(index) == eWQPolicyType_Bool);
  return Write(false, index, true, [&](iWQXmlPolicies* s) { return s->SetBool(index, value); });
}

HRESULT WQPOL_SetUserInt(uint32_t index, int32_t value) {
  CheckRow(index, TypeOf(index) == eWQPolicyType_Int);
  return Write(false, index, true, [&](iWQXmlPolicies* s) { return s->SetInt(index, value); });
}

HRESULT WQPOL_SetUserString(uint32_t index, const wchar_t* text) {
  CheckRow(index, IsStringType(TypeOf(index)));
  return Write(false, index, true, [&](iWQXmlPolicies* s) { return s->SetString(index, text); });
}

HRESULT WQPOL_SetUserListItem(uint32_t index, const wchar_t* name, const wchar_t* value) {
  CheckRow(index, TypeOf(index) == eWQPolicyType_List);
  return Write(false, index, true, [&](iWQXmlPolicies* s) { return s->SetListItem(index, name, value); });
}

HRESULT WQPOL_RemoveUserPolicy(uint32_t index) {
  return Write(false, index, false, [&](iWQXmlPolicies* s) { return s->Remove(index); });
}

HRESULT WQPOL_RemoveUserListItem(uint32_t index, const wchar_t* name) {
  if (TypeOf(index) != eWQPolicyType_List) {
    return E_INVALIDARG;
  }
  return Write(false, index, false, [&](iWQXmlPolicies* s) { return s->RemoveListItem(index, name); });
}

// Holds the callback for the import in progress. It is filled and cleared under the mutex, so one
// import cannot pick up the callback of another.
WQPolicySkipSink& PolImportSkipSink() {
  static WQPolicySkipSink sink;
  return sink;
}

HRESULT WQPOL_Import(const wchar_t* path) { return WQPOL_ImportTellingSkipped(path, nullptr, nullptr); }

HRESULT WQPOL_ImportTellingSkipped(const wchar_t* path, WQPolicySkippedFn skipped, void* context) {
  WQLockGuard guard(PolMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  iWQXmlPolicies* store = nullptr;
  HRESULT hr = WQPOL_GetMachineStore(&store);
  if (FAILED(hr)) {
    return hr;
  }
  // Must be set before Import and cleared right after it: the context belongs to the caller and
  // may be gone once this function returns.
  PolImportSkipSink() = {skipped, context};
  hr = store->Import(path);
  PolImportSkipSink() = {};
  store->Release();
  return Positive(hr);
}

HRESULT WQPOL_Export(const wchar_t* path, uint32_t all) {
  WQLockGuard guard(PolMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  iWQXmlPolicies* store = nullptr;
  HRESULT hr = WQPOL_GetMachineStore(&store);
  if (FAILED(hr)) {
    return hr;
  }
  hr = store->Export(path, all);
  store->Release();
  return Positive(hr);
}

// ---------------------------------------------------------------------------
// Derived readers.

namespace {

// Null text gives an empty list object, while a null return means that parsing or allocation
// failed. Callers can thus tell an unset policy from a bad one.
WQPropertyList* ParseList(const wchar_t* text, uint32_t flags, wchar_t open, wchar_t close) {
  auto* list = static_cast<WQPropertyList*>(calloc(1, sizeof(WQPropertyList)));
  if (list == nullptr) {
    return nullptr;
  }
  if (text != nullptr && FAILED(WQPROP_Parse(text, &list->items, &list->count, flags, open, close))) {
    free(list);
    return nullptr;
  }
  return list;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Calls fn(begin, end) for each trimmed entry of text split at any of seps.
template <class Fn>
void ForEachEntry(const wchar_t* text, const wchar_t* seps, Fn&& fn) {
  const wchar_t* p = text;
  while (true) {
    const wchar_t* end = p + wcscspn(p, seps);
    const wchar_t* b = p;
    const wchar_t* e = end;
    while (b < e && IsBlank(*b)) {
      ++b;
    }
    while (e > b && IsBlank(e[-1])) {
      --e;
    }
    if (!fn(b, e)) {
      return;
    }
    if (*end == L'\0') {
      return;
    }
    p = end + 1;
  }
}

bool EqualsNoCase(const wchar_t* b, const wchar_t* e, const wchar_t* word) {
  size_t n = static_cast<size_t>(e - b);
  // Comparing lengths first keeps the loop inside both strings, as the entry is a range and not
  // null-terminated.
  if (wcslen(word) != n) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (std::towlower(static_cast<wint_t>(b[i])) != std::towlower(static_cast<wint_t>(word[i]))) {
      return false;
    }
  }
  return true;
}

HRESULT CurrentUserName(wchar_t** out) {
  for (const char* variable : {"USERNAME", "LOGNAME"}) {
    const char* value = getenv(variable);
    if (value != nullptr && *value != '\0') {
      return WQSTR_LocaleToWide(value, out);
    }
  }
  WQBstr name = nullptr;
  HRESULT hr = WQSYS_GetEffectiveUserName(&name);
  if (SUCCEEDED(hr)) {
    hr = name != nullptr ? WQSTR_Duplicate(name, out) : E_NOTFOUND;
    WQBSTR_Free(name);
  }
  return hr;
}

}  // namespace

WQPropertyList* WQPOL_GetPropertyList(uint32_t index, uint32_t expand, uint32_t quoted) {
  wchar_t* text = WQPOL_GetString(index, 0);
  // The text is fetched unexpanded and the wish to expand reaches the parser through the flags
  // instead: 5 is 1 with bit 4 added, set just for ExpandString policies. The type is read from
  // the resolved index because an alias has its own entry.
  uint32_t flags = (expand != 0 && TypeOf(PolResolveAlias(index)) == eWQPolicyType_ExpandString) ? 5 : 1;
  WQPropertyList* list = ParseList(text, flags, quoted != 0 ? L'"' : L'\0', quoted != 0 ? L'"' : L'\0');
  free(text);
  return list;
}

WQPropertyList* WQPOL_GetBracedPropertyList(uint32_t index, uint32_t expand) {
  wchar_t* text = WQPOL_GetString(index, 0);
  // Same rule as in WQPOL_GetPropertyList: bit 4 turns 3 into 7 when expansion is asked for and
  // the type permits it.
  uint32_t flags = (expand != 0 && TypeOf(PolResolveAlias(index)) == eWQPolicyType_ExpandString) ? 7 : 3;
  WQPropertyList* list = ParseList(text, flags, L'{', L'}');
  free(text);
  return list;
}

WQPropertyList* WQPOL_GetTechnicalPropertyList(uint32_t technicalIndex) {
  wchar_t* text = WQPOL_GetTechnicalSetting(technicalIndex);
  WQPropertyList* list = ParseList(text, 3, L'{', L'}');
  free(text);
  return list;
}

// Releases the names, values and entries before the array and the list object. Null lists and null
// entries are accepted, so the result of a failed parse can be passed in directly.
void WQPOL_FreePropertyList(WQPropertyList* list) {
  if (list == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < list->count; ++i) {
    if (list->items[i] != nullptr) {
      free(list->items[i]->name);
      free(list->items[i]->value);
      free(list->items[i]);
    }
  }
  free(list->items);
  free(list);
}

const wchar_t* WQPOL_FindProperty(const WQPropertyList* list, const wchar_t* name) {
  if (list == nullptr || name == nullptr) {
    return nullptr;
  }
  return WQPROP_FindValue(name, list->items, list->count);
}

// Looks at the first character alone: "Yes", "y" and "10" give 1, while "true", an empty value and
// a missing name give 0.
int32_t WQPOL_GetPropertyFlag(const WQPropertyList* list, const wchar_t* name) {
  const wchar_t* value = WQPOL_FindProperty(list, name);
  return value != nullptr && (value[0] == L'Y' || value[0] == L'y' || value[0] == L'1') ? 1 : 0;
}

// Hands out the list's own array, not a copy, so it is valid until WQPOL_FreePropertyList. A null
// list leaves both outputs untouched; callers should set them beforehand.
void WQPOL_GetPropertyItems(const WQPropertyList* list, WQProperty*** items, uint32_t* count) {
  if (list == nullptr) {
    return;
  }
  if (items != nullptr) {
    *items = list->items;
  }
  if (count != nullptr) {
    *count = list->count;
  }
}

int32_t WQPOL_HasProperties(const WQPropertyList* list) { return list != nullptr && list->items != nullptr; }

// Splits first and expands each entry afterwards, so a semicolon inside a variable's value does
// not create another path. Blank entries are skipped. An unset policy gives S_OK with a null array
// and count 0. The caller frees each string and then the array.
HRESULT WQPOL_GetPathList(uint32_t index, wchar_t*** paths, uint32_t* count) {
  if (paths == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *paths = nullptr;
  *count = 0;
  wchar_t* text = WQPOL_GetString(index, 0);
  if (text == nullptr) {
    return S_OK;
  }
  std::vector<wchar_t*> gathered;
  HRESULT hr = S_OK;
  ForEachEntry(text, L";", [&](const wchar_t* b, const wchar_t* e) {
    if (b == e) {
      return true;
    }
    std::wstring entry(b, e);
    wchar_t* expanded = nullptr;
    hr = WQENV_ExpandVariables(entry.c_str(), &expanded);
    if (SUCCEEDED(hr)) {
      gathered.push_back(expanded);
    }
    // Returning false on the first failed expansion ends the walk, with the reason kept in hr for
    // the cleanup below.
    return SUCCEEDED(hr);
  });
  free(text);
  wchar_t** array = nullptr;
  if (SUCCEEDED(hr) && !gathered.empty()) {
    array = static_cast<wchar_t**>(malloc(gathered.size() * sizeof(wchar_t*)));
    hr = array != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // Until the array is handed over, the expanded strings are owned by nobody but the vector, which
  // would not free them itself.
  if (FAILED(hr)) {
    for (wchar_t* p : gathered) {
      free(p);
    }
    return hr;
  }
  std::copy(gathered.begin(), gathered.end(), array);
  *paths = array;
  *count = static_cast<uint32_t>(gathered.size());
  return S_OK;
}

// Converts the result of WQPOL_GetPathList and frees the plain strings along the way, even after
// an allocation has failed, so a single pass settles their ownership. It delivers all paths or
// none.
HRESULT WQPOL_GetPathListBstr(uint32_t index, WQBstr** paths, uint32_t* count) {
  if (paths == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *paths = nullptr;
  *count = 0;
  wchar_t** plain = nullptr;
  uint32_t n = 0;
  HRESULT hr = WQPOL_GetPathList(index, &plain, &n);
  if (FAILED(hr) || n == 0) {
    return hr;
  }
  auto* array = static_cast<WQBstr*>(calloc(n, sizeof(WQBstr)));
  for (uint32_t i = 0; i < n; ++i) {
    if (array != nullptr) {
      array[i] = WQBSTR_Alloc(plain[i]);
      if (array[i] == nullptr) {
        hr = E_OUTOFMEMORY;
      }
    }
    free(plain[i]);
  }
  free(plain);
  if (array == nullptr || FAILED(hr)) {
    for (uint32_t i = 0; array != nullptr && i < n; ++i) {
      WQBSTR_Free(array[i]);
    }
    free(array);
    return E_OUTOFMEMORY;
  }
  *paths = array;
  *count = n;
  return S_OK;
}

HRESULT WQPOL_GetIntList(uint32_t index, int32_t** values, uint32_t* count) {
  if (values == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *values = nullptr;
  *count = 0;
  // Expansion is requested before splitting, the reverse of WQPOL_GetPathList, so one variable in
  // an ExpandString policy can supply several numbers.
  wchar_t* text = WQPOL_GetString(index, 1);
  if (text == nullptr) {
    return S_OK;
  }
  std::vector<int32_t> gathered;
  HRESULT hr = S_OK;
  const wchar_t* p = text;
  while (SUCCEEDED(hr)) {
    const wchar_t* end = p + wcscspn(p, L";");
    std::wstring entry(p, end);
    int value = 0;
    hr = WQSTR_ParseInt(entry.c_str(), &value);
    // Zero is dropped, not stored: "3;0;7" gives {3, 7} and count 2. An entry that does not parse
    // fails the whole call and no partial list is returned.
    if (SUCCEEDED(hr) && value != 0) {
      gathered.push_back(value);
    }
    if (*end == L'\0') {
      break;
    }
    p = end + 1;
  }
  free(text);
  if (FAILED(hr)) {
    return hr;
  }
  if (!gathered.empty()) {
    auto* array = static_cast<int32_t*>(malloc(gathered.size() * sizeof(int32_t)));
    if (array == nullptr) {
      return E_OUTOFMEMORY;
    }
    std::copy(gathered.begin(), gathered.end(), array);
    *values = array;
    *count = static_cast<uint32_t>(gathered.size());
  }
  return S_OK;
}

// Commas and semicolons both separate here. " ; ,x" gives 1 and " ;, " gives 0, since an entry of
// blanks is trimmed to nothing.
int32_t WQPOL_HasNonBlankEntry(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') {
    return 0;
  }
  bool found = false;
  ForEachEntry(text, L",;", [&](const wchar_t* b, const wchar_t* e) {
    found = b != e;
    return !found;
  });
  return found ? 1 : 0;
}

// With a null user the current user's name is looked up; if that fails, just the wildcards can
// match. An unset or empty policy lists nobody.
int32_t WQPOL_IsUserListed(const wchar_t* user, uint32_t index) {
  wchar_t* text = WQPOL_GetString(index, 1);
  if (text == nullptr || *text == L'\0') {
    free(text);
    return 0;
  }
  wchar_t* current = nullptr;
  if (user == nullptr && SUCCEEDED(CurrentUserName(&current))) {
    user = current;
  }
  bool listed = false;
  ForEachEntry(text, L",;", [&](const wchar_t* b, const wchar_t* e) {
    // The wildcards "*" and "all" ignore case, so "ALL" matches too, whereas the user name
    // comparison below is exact.
    if (EqualsNoCase(b, e, L"*") || EqualsNoCase(b, e, L"all")) {
      listed = true;
    } else if (user != nullptr && b != e && wcslen(user) == static_cast<size_t>(e - b) &&
               wmemcmp(b, user, static_cast<size_t>(e - b)) == 0) {
      listed = true;
    }
    return !listed;
  });
  // Freed through its own pointer, because user may be the caller's string.
  free(current);
  free(text);
  return listed ? 1 : 0;
}

// Answers 1 for a policy that is not a plain String and for one with no text at all; 0 is left for
// text that is present but has no entry in it.
int32_t WQPOL_IsStringListed(uint32_t index) {
  if (TypeOf(PolResolveAlias(index)) != eWQPolicyType_String) {
    return 1;
  }
  wchar_t* text = WQPOL_GetString(index, 0);
  if (text == nullptr) {
    return 1;
  }
  int32_t listed = WQPOL_HasNonBlankEntry(text);
  free(text);
  return listed;
}

// A policy that is not a Bool is judged by its text. A plain Bool stands for itself. A linked Bool
// is enabled when it is set and its companion policy names nothing: TRUE with companion "x" gives
// 0, TRUE with "" or " ; " gives 1.
int32_t WQPOL_IsFeatureEnabled(uint32_t index) {
  uint32_t resolved = PolResolveAlias(index);
  if (TypeOf(resolved) != eWQPolicyType_Bool) {
    return WQPOL_IsStringListed(index);
  }
  // The row is taken from the index as given, not from the resolved one, because the linked flag
  // and aliasIndex are read from this very row. In a linked row aliasIndex names the companion
  // policy.
  const WQPolicyValueRow* row = PolRow(index);
  if (row == nullptr || (row->flags & kWQPolicyLinked) == 0) {
    return WQPOL_GetBool(index) != 0 ? 1 : 0;
  }
  if (WQPOL_GetBool(index) == 0) {
    return 0;
  }
  wchar_t* text = WQPOL_GetString(row->aliasIndex, 0);
  bool empty = text == nullptr || *text == L'\0';
  free(text);
  return empty ? 1 : (WQPOL_IsStringListed(row->aliasIndex) != 0 ? 0 : 1);
}

// ---------------------------------------------------------------------------
// Digest over policy values.

namespace {

// Feeds text to a running hash. Once an update fails, ok stays false and further calls do nothing,
// so the caller can check it once per policy.
struct Hasher {
  const WQCC_HashDesc* desc;
  void* context;
  bool ok;

  void Text(const wchar_t* text, bool terminator) {
    size_t n = wcslen(text) + (terminator ? 1 : 0);
    for (size_t i = 0; i < n && ok; ++i) {
      uint32_t unit = static_cast<uint32_t>(text[i]);
      // Each character is hashed as four little-endian bytes, independent of the platform's byte
      // order: "A" becomes 41 00 00 00.
      uint8_t le[4] = {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8),
                       static_cast<uint8_t>(unit >> 16), static_cast<uint8_t>(unit >> 24)};
      ok = desc->update(context, le, 4) == WQCC_OK;
    }
  }
};

}  // namespace

// Hashes number, separator and effective value of the chosen policies. Null indices select all
// rows that have a definition, and count is then ignored. The caller frees the digest; on failure
// it stays null with length 0. Separators, terminators and order are part of the result, so
// changing one of them changes the digests.
HRESULT HashPolicies(const uint32_t* indices, uint32_t count, uint8_t** digest, uint32_t* length,
                     uint32_t hashAlgorithm) {
  if (digest == nullptr || length == nullptr) {
    return E_INVALIDARG;
  }
  *digest = nullptr;
  *length = 0;
  const WQCC_HashDesc* desc = WQCC_GetHashDescriptor(hashAlgorithm);
  if (desc == nullptr || desc->digestSize() == 0) {
    return E_UNEXPECTED;
  }
  uint32_t size = desc->digestSize();
  auto* buffer = static_cast<uint8_t*>(malloc(size));
  if (buffer == nullptr) {
    return E_OUTOFMEMORY;
  }
  Hasher hasher{desc, nullptr, true};
  if (desc->create(nullptr, &hasher.context) != WQCC_OK) {
    free(buffer);
    return E_FAIL;
  }
  std::vector<uint32_t> order;
  if (indices != nullptr) {
    order.assign(indices, indices + count);
    // Sorting makes the digest independent of the order the caller listed: {7, 3} and {3, 7}
    // agree. Duplicates stay and are hashed twice.
    std::sort(order.begin(), order.end());
  } else {
    for (uint32_t i = 0; i < WQPOL_GetRowCount(); ++i) {
      if (WQPOL_FindDefinition(i) != nullptr) {
        order.push_back(i);
      }
    }
  }
  HRESULT hr = S_OK;
  for (uint32_t index : order) {
    const WQPolicyDefinition* def = WQPOL_FindDefinition(index);
    if (def == nullptr) {
      hr = E_UNEXPECTED;
      break;
    }
    // Sixteen characters hold the longest 32-bit values, 4294967295 and -2147483648, with the
    // terminator.
    wchar_t number[16];
    swprintf(number, 16, L"%u", def->number);
    hasher.Text(number, false);
    hasher.Text(L"####", true);
    switch (def->type) {
      case eWQPolicyType_Bool:
        hasher.Text(WQPOL_GetBool(index) != 0 ? L"TRUE" : L"FALSE", true);
        break;
      case eWQPolicyType_Int: {
        wchar_t text[16];
        swprintf(text, 16, L"%d", WQPOL_GetInt(index));
        hasher.Text(text, false);
        break;
      }
      case eWQPolicyType_String:
      case eWQPolicyType_ExpandString: {
        wchar_t* text = WQPOL_GetString(index, 0);
        if (text != nullptr) {
          hasher.Text(text, false);
        } else {
          // The terminator is included here and not for real text, so an unset string hashes
          // differently from one that literally contains "NULL".
          hasher.Text(L"NULL", true);
        }
        free(text);
        break;
      }
      case eWQPolicyType_List: {
        WQPolicyListItem* items = nullptr;
        uint32_t n = 0;
        hr = WQPOL_GetList(index, &items, &n);
        if (SUCCEEDED(hr)) {
          // Ordered by name so that the position of entries in the policy file does not affect the
          // digest; a null name sorts and hashes as empty text.
          std::sort(items, items + n, [](const WQPolicyListItem& a, const WQPolicyListItem& b) {
            return wcscmp(a.name != nullptr ? a.name : L"", b.name != nullptr ? b.name : L"") < 0;
          });
          for (uint32_t i = 0; i < n; ++i) {
            hasher.Text(items[i].name != nullptr ? items[i].name : L"", false);
            hasher.Text(items[i].value != nullptr ? items[i].value : L"", false);
          }
        }
        WQPOL_FreeList(items, n);
        break;
      }
      default:
        hr = E_UNEXPECTED;
    }
    // Leaves the for loop; the breaks inside the switch end just the switch, so errors are
    // examined here.
    if (FAILED(hr) || !hasher.ok) {
      break;
    }
  }
  if (SUCCEEDED(hr) && !hasher.ok) {
    hr = E_FAIL;
  }
  // Runs on failure too, then with a null output buffer, because it is the one call here that
  // finishes the context made by create. An earlier error in hr is kept over a failure of this
  // call.
  if (desc->final(nullptr, hasher.context, SUCCEEDED(hr) ? buffer : nullptr) != WQCC_OK && SUCCEEDED(hr)) {
    hr = E_FAIL;
  }
  if (FAILED(hr)) {
    free(buffer);
    return hr;
  }
  *digest = buffer;
  *length = size;
  return S_OK;
}
