// Container options from the VyrOptions policy and the user's registry
// values, and the watermark image helpers.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "access/wqaccalg.h"
#include "container/wqyfsopt.h"
#include "foundation/rtc.h"
#include "foundation/wqfile.h"
#include "foundation/wqguid.h"
#include "foundation/wqprop.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"

namespace {

// These two numbers select the policies that ReadPolicy and the password pasting functions read or
// set through the WQPOL calls.
constexpr uint32_t kPolicyVyrOptions = 200;
constexpr uint32_t kPolicyEnablePasswordPasting = 68;
constexpr uint64_t kUserProduct = WQREG_HKEY_USER_PRODUCT;
// CheckWatermarkFile gives this code when no watermark file is configured, which keeps that case
// apart from a configured file that is absent (E_FILE_NOT_FOUND).
constexpr HRESULT kNoWatermarkFile = static_cast<HRESULT>(0x807A0002u);

// Indexed by openMode, so the order must match the numbers ReadPolicy assigns: 0 Open, 1 OpenOnly,
// 2 Modify, 3 ModifyOnly.
constexpr const wchar_t* kModeNames[] = {L"Open", L"OpenOnly", L"Modify", L"ModifyOnly"};

// The copy comes from malloc because FreeText releases the record's texts with free, whether they
// came from here or from the registry. Null means the allocation failed; text itself must not be
// null.
wchar_t* Dup(const wchar_t* text) {
  const size_t n = wcslen(text);
  auto* copy = static_cast<wchar_t*>(malloc((n + 1) * sizeof(wchar_t)));
  if (copy != nullptr) {
    wmemcpy(copy, text, n + 1);
  }
  return copy;
}

void FreeText(wchar_t** text) {
  free(*text);
  *text = nullptr;
}

// Compares only as many characters as word has, so "openonly" matches "Open", while the shorter
// "Op" does not.
bool StartsWithNoCase(const wchar_t* text, const wchar_t* word) {
  return wcsncasecmp(text, word, wcslen(word)) == 0;
}

// Passes null through, so the result of a failed property lookup can be handed in directly and
// tested afterwards.
const wchar_t* SkipBlanks(const wchar_t* text) {
  while (text != nullptr && (*text == L' ' || *text == L'\t')) {
    ++text;
  }
  return text;
}

// Apart from the full word FALSE, only the first character decides: "No" and "0" give 0, "Yes" and
// "1" give 1. A missing or empty value counts as 0.
uint32_t BoolOf(const wchar_t* value) {
  if (value == nullptr || *value == L'\0' || wcscasecmp(value, L"FALSE") == 0 || value[0] == L'N' ||
      value[0] == L'n' || value[0] == L'0') {
    return 0;
  }
  return 1;
}

// Only a leading Y, y or 1 forces an option. A missing Forced property, or any other text such as
// "true", leaves it unforced.
uint32_t ForcedOf(const WQPropertyList* item) {
  const wchar_t* f = SkipBlanks(WQPROP_ListFind(item, L"Forced"));
  return f != nullptr && (f[0] == L'Y' || f[0] == L'y' || f[0] == L'1') ? 1 : 0;
}

// The policy's options; false when a copy failed.
bool ReadPolicy(WQContainerOptions* o) {
  wchar_t* text = WQPOL_GetString(kPolicyVyrOptions, 0);
  // No policy text, like a text that does not parse below, is no failure: the record keeps its
  // values and the caller goes on to the user's settings.
  if (text == nullptr) {
    return true;
  }
  WQPropertyList* list = WQPROP_ParseToList(text, WQPROP_ENCLOSED, L'{', L'}');
  free(text);
  if (list == nullptr) {
    return true;
  }
  bool ok = true;
  // The text has two levels, as in OpenMode={Value=Modify;Forced=1}: the outer list gives the
  // option's name and its braced part, which is parsed again into Value and Forced. The loop stops
  // at the first failed copy, yet both lists are still deleted.
  for (uint32_t i = 0; ok && i < list->count; ++i) {
    const wchar_t* name = list->items[i]->name;
    const wchar_t* braced = list->items[i]->value;
    if (name == nullptr || braced == nullptr) {
      continue;
    }
    const bool isPath = wcscasecmp(name, L"Location") == 0 || wcscasecmp(name, L"WatermarkFile") == 0;
    WQPropertyList* item =
        WQPROP_ParseToList(braced, isPath ? WQPROP_NO_ESCAPES | WQPROP_EXPAND : 0, L'{', L'}');
    if (item == nullptr) {
      continue;
    }
    // May be null when the option has no Value. The texts kept in the record are copied with Dup,
    // because the list is deleted at the end of each round.
    const wchar_t* value = SkipBlanks(WQPROP_ListFind(item, L"Value"));
    const uint32_t forced = ForcedOf(item);
    if (wcscasecmp(name, L"OpenMode") == 0) {
      if (value != nullptr) {
        // Longer names first: "OpenOnly" also begins with "Open".
        if (StartsWithNoCase(value, L"OpenOnly")) {
          o->openMode = 1;
        } else if (StartsWithNoCase(value, L"Open")) {
          o->openMode = 0;
        } else if (StartsWithNoCase(value, L"ModifyOnly")) {
          o->openMode = 3;
        } else if (StartsWithNoCase(value, L"Modify")) {
          o->openMode = 2;
        }
      }
      // The two "only" modes count as forced whatever Forced says: {Value=OpenOnly;Forced=0} gives
      // openMode 1 and openModeForced 1. A Value matching none of the names leaves the mode as it
      // was.
      o->openModeForced = forced != 0 || o->openMode == 1 || o->openMode == 3 ? 1 : 0;
    } else if (wcscasecmp(name, L"Location") == 0) {
      FreeText(&o->location);
      // "Auto" is stored as a null location, and FormatPolicyText writes null back as "Auto". The
      // forced flag is still recorded, so a forced "Auto" keeps the user's folder from being used.
      if (value != nullptr && !StartsWithNoCase(value, L"Auto")) {
        o->location = Dup(value);
        ok = o->location != nullptr;
      }
      o->locationForced = forced;
      // Only a forced folder is created here, and the result is not looked at, so a folder that
      // cannot be made does not stop the reading.
      if (ok && o->location != nullptr && forced != 0) {
        WQFILE_EnsureDirectoryTree(o->location);
      }
    } else if (wcscasecmp(name, L"WatermarkFile") == 0) {
      FreeText(&o->watermarkFile);
      if (value != nullptr) {
        o->watermarkFile = Dup(value);
        ok = o->watermarkFile != nullptr;
      }
      o->watermarkFileForced = forced;
    } else if (wcscasecmp(name, L"WatermarkSha1") == 0 || wcscasecmp(name, L"WatermarkSha256") == 0 ||
               wcscasecmp(name, L"WatermarkSha512") == 0) {
      // The three digests differ only in their field, so one branch picks it and replaces its
      // text. CheckWatermarkFile later decides which of them counts.
      wchar_t** field = wcscasecmp(name, L"WatermarkSha1") == 0     ? &o->watermarkSha1
                        : wcscasecmp(name, L"WatermarkSha256") == 0 ? &o->watermarkSha256
                                                                    : &o->watermarkSha512;
      FreeText(field);
      if (value != nullptr) {
        *field = Dup(value);
        ok = *field != nullptr;
      }
    } else if (wcscasecmp(name, L"DisableWatermark") == 0) {
      o->disableWatermark = BoolOf(value);
      o->disableWatermarkForced = forced;
    } else if (wcscasecmp(name, L"NotifyUserOfReintegration") == 0) {
      o->notifyUserOnReintegration = BoolOf(value);
      o->notifyForced = forced;
    } else if (wcscasecmp(name, L"DisableWorkFile") == 0) {
      o->disableWorkFile = BoolOf(value);
      o->disableWorkFileForced = forced;
    } else if (wcscasecmp(name, L"DisableInactivity") == 0) {
      o->disableInactivity = BoolOf(value);
      o->disableInactivityForced = forced;
    } else if (wcscasecmp(name, L"InactivityTimer") == 0) {
      if (value != nullptr) {
        // Base 0 also accepts hexadecimal, so "0x10" means 16. Text without a number gives 0,
        // which falls outside 1 to 999 and, like "1000", leaves the earlier timer in place.
        const unsigned long minutes = wcstoul(value, nullptr, 0);
        if (minutes >= 1 && minutes <= 999) {
          o->inactivityTimer = static_cast<uint32_t>(minutes);
        }
      }
      o->inactivityTimerForced = forced;
    }
    WQPROP_ListDelete(item);
  }
  WQPROP_ListDelete(list);
  return ok;
}

// A user's flag: deleted when the option is forced, else read when present.
void UserFlag(const wchar_t* name, uint32_t forced, uint32_t* field, bool asBool) {
  if (forced != 0) {
    // Removing the user's value keeps it from coming back into effect if the policy later stops
    // forcing the option.
    WQREG_DeleteValueAt(kUserProduct, WQOPT_USER_KEY, name);
    return;
  }
  uint32_t v = 0;
  // A value that cannot be read leaves the field alone, so what the policy or the defaults put
  // there stands.
  if (SUCCEEDED(WQREG_ReadDwordAt(kUserProduct, WQOPT_USER_KEY, name, &v))) {
    *field = asBool ? (v != 0 ? 1 : 0) : v;
  }
}

HRESULT WriteFlag(const wchar_t* name, uint32_t value) {
  return WQREG_WriteDwordAt(kUserProduct, WQOPT_USER_KEY, name, value);
}

// Writes the user's value, then updates the record unless forced.
HRESULT SetFlag(const wchar_t* name, uint32_t value, uint32_t forced, uint32_t* field) {
  HRESULT hr = WriteFlag(name, value);
  if (FAILED(hr)) {
    return hr;
  }
  if (forced != 0) {
    return S_FALSE;
  }
  *field = value;
  return S_OK;
}

// Process-wide and atomic, so it can be set and read from different threads. While it is off, the
// watermark is disabled whatever the options say.
std::atomic<bool> g_watermarkSwitch{true};

}  // namespace

// Has to run on a new record before its first read, since reading starts by freeing the text
// pointers. On a record already filled it would overwrite those pointers and leak the texts.
void WQOPT_InitContainerOptions(WQContainerOptions* o) {
  memset(o, 0, sizeof(*o));
  o->notifyUserOnReintegration = 1;
  o->inactivityTimer = 5;
}

// FreeText nulls each pointer, so calling this twice does no harm. Clearing loaded makes the
// getters' check fail until the options are read again.
void WQOPT_FreeContainerOptions(WQContainerOptions* o) {
  FreeText(&o->location);
  FreeText(&o->watermarkFile);
  FreeText(&o->watermarkSha1);
  FreeText(&o->watermarkSha256);
  FreeText(&o->watermarkSha512);
  o->loaded = 0;
  o->openMode = 0;
  o->openModeForced = 0;
  o->locationForced = 0;
  o->watermarkFileForced = 0;
  o->notifyUserOnReintegration = 0;
}

// Policy first, then the user's registry values on top, except where the policy forces an option.
// The loaded flag is set on the last line only, so a failed copy or a missing temporary folder
// leaves the record marked unloaded.
void WQOPT_ReadContainerOptions(WQContainerOptions* o) {
  WQOPT_FreeContainerOptions(o);
  if (!ReadPolicy(o)) {
    return;
  }
  o->enablePasswordPasting = WQPOL_GetBool(kPolicyEnablePasswordPasting) != 0 ? 1 : 0;
  o->passwordPastingFixed = WQPOL_IsFixed(kPolicyEnablePasswordPasting) != 0 ? 1 : 0;

  if (o->openModeForced != 0) {
    WQREG_DeleteValueAt(kUserProduct, WQOPT_USER_KEY, L"EditFlags");
  } else {
    uint32_t flags = 0;
    if (SUCCEEDED(WQREG_ReadDwordAt(kUserProduct, WQOPT_USER_KEY, L"EditFlags", &flags))) {
      // Bit 0 is the only part of EditFlags used: set means Modify (2), clear means Open (0). The
      // user's value thus replaces an unforced mode from the policy and cannot yield an "only"
      // mode.
      o->openMode = (flags & 1) != 0 ? 2 : 0;
    }
  }
  if (o->locationForced != 0) {
    WQREG_DeleteValueAt(kUserProduct, WQOPT_USER_KEY, L"EditFolder");
  } else {
    wchar_t* folder = nullptr;
    // An absent, unreadable or empty folder setting falls back to the temporary directory, so an
    // unforced location is non-null once loading succeeds.
    if (FAILED(WQREG_ReadStringAt(kUserProduct, WQOPT_USER_KEY, L"EditFolder", &folder)) || folder == nullptr ||
        folder[0] == L'\0') {
      free(folder);
      folder = nullptr;
      if (FAILED(WQPATH_GetTempDir(&folder)) || folder == nullptr) {
        return;
      }
    }
    FreeText(&o->location);
    // The record takes over the folder text, and FreeText releases it later.
    o->location = folder;
  }
  UserFlag(L"DisableWatermark", o->disableWatermarkForced, &o->disableWatermark, true);
  UserFlag(L"DisableWorkfile", o->disableWorkFileForced, &o->disableWorkFile, true);
  UserFlag(L"DisableInactivity", o->disableInactivityForced, &o->disableInactivity, true);
  UserFlag(L"InactivityTimer", o->inactivityTimerForced, &o->inactivityTimer, false);
  // No policy option covers this flag, so 0 is passed as its forced state and the user's value is
  // never deleted here.
  UserFlag(L"CheckForUpdateAtLaunch", 0, &o->checkForUpdateAtLaunch, true);
  UserFlag(L"NotifyUserOnReintegration", o->notifyForced, &o->notifyUserOnReintegration, true);
  o->loaded = 1;
}

// Deletes the stored values, then rereads, so the record shows policy and fallback values at once.
// The results of the deletes are ignored because a value that was never set is no error.
HRESULT WQOPT_ResetUserOptions(WQContainerOptions* o) {
  for (const wchar_t* name : {L"Watermark", L"DisableWatermark", L"DisableWorkfile", L"DisableInactivity",
                              L"InactivityTimer", L"CheckForUpdateAtLaunch", L"NotifyUserOnReintegration",
                              L"EditFlags", L"EditFolder"}) {
    WQREG_DeleteValueAt(kUserProduct, WQOPT_USER_KEY, name);
  }
  WQOPT_ReadContainerOptions(o);
  return S_OK;
}

// Guards the getters and setters against a record that was never read, was freed, or whose reading
// stopped early.
#define WQOPT_LOADED(o) WQRTC_CHECK((o)->loaded != 0)

uint32_t WQOPT_GetOpenMode(const WQContainerOptions* o) { WQOPT_LOADED(o); return o->openMode; }
uint32_t WQOPT_IsOpenModeForced(const WQContainerOptions* o) { WQOPT_LOADED(o); return o->openModeForced; }
// The text still belongs to the record: it must not be freed, and it goes stale once the options
// are reread or freed or the location is set.
const wchar_t* WQOPT_GetLocation(const WQContainerOptions* o) { WQOPT_LOADED(o); return o->location; }
uint32_t WQOPT_IsLocationForced(const WQContainerOptions* o) { WQOPT_LOADED(o); return o->locationForced; }
const wchar_t* WQOPT_GetWatermarkFile(const WQContainerOptions* o) { WQOPT_LOADED(o); return o->watermarkFile; }
uint32_t WQOPT_IsWatermarkFileForced(const WQContainerOptions* o) {
  WQOPT_LOADED(o);
  return o->watermarkFileForced;
}
const wchar_t* WQOPT_GetWatermarkSha1(const WQContainerOptions* o) { WQOPT_LOADED(o); return o->watermarkSha1; }
const wchar_t* WQOPT_GetWatermarkSha256(const WQContainerOptions* o) {
  WQOPT_LOADED(o);
  return o->watermarkSha256;
}
const wchar_t* WQOPT_GetWatermarkSha512(const WQContainerOptions* o) {
  WQOPT_LOADED(o);
  return o->watermarkSha512;
}
uint32_t WQOPT_GetCheckForUpdateAtLaunch(const WQContainerOptions* o) {
  WQOPT_LOADED(o);
  return o->checkForUpdateAtLaunch;
}
uint32_t WQOPT_GetNotifyUserOnReintegration(const WQContainerOptions* o) {
  WQOPT_LOADED(o);
  return o->notifyUserOnReintegration;
}
uint32_t WQOPT_IsNotifyUserOnReintegrationForced(const WQContainerOptions* o) {
  WQOPT_LOADED(o);
  return o->notifyForced;
}

namespace {
// Lets a getter return the value and its forced state in one call; a caller who does not need the
// state passes null.
uint32_t WithFlag(uint32_t value, uint32_t flag, uint32_t* out) {
  if (out != nullptr) {
    *out = flag;
  }
  return value;
}
}  // namespace

uint32_t WQOPT_GetDisableWatermark(const WQContainerOptions* o, uint32_t* forced) {
  WQOPT_LOADED(o);
  return WithFlag(o->disableWatermark, o->disableWatermarkForced, forced);
}
uint32_t WQOPT_GetDisableWorkFile(const WQContainerOptions* o, uint32_t* forced) {
  WQOPT_LOADED(o);
  return WithFlag(o->disableWorkFile, o->disableWorkFileForced, forced);
}
uint32_t WQOPT_GetDisableInactivity(const WQContainerOptions* o, uint32_t* forced) {
  WQOPT_LOADED(o);
  return WithFlag(o->disableInactivity, o->disableInactivityForced, forced);
}
uint32_t WQOPT_GetInactivityTimer(const WQContainerOptions* o, uint32_t* forced) {
  WQOPT_LOADED(o);
  return WithFlag(o->inactivityTimer, o->inactivityTimerForced, forced);
}
uint32_t WQOPT_GetEnablePasswordPasting(const WQContainerOptions* o, uint32_t* fixed) {
  WQOPT_LOADED(o);
  return WithFlag(o->enablePasswordPasting, o->passwordPastingFixed, fixed);
}

// Changes bit 0 alone and keeps the other EditFlags bits: stored flags 6 with mode 2 become 7,
// with mode 0 they stay 6. Modes 1 and 3 store the same bit as 0 and 2, so only the record
// remembers the "only" part.
HRESULT WQOPT_SetOpenMode(WQContainerOptions* o, uint32_t mode) {
  WQOPT_LOADED(o);
  uint32_t flags = 0;
  if (FAILED(WQREG_ReadDwordAt(kUserProduct, WQOPT_USER_KEY, L"EditFlags", &flags))) {
    flags = 0;
  }
  flags = mode < 2 ? flags & ~1u : flags | 1u;
  HRESULT hr = WriteFlag(L"EditFlags", flags);
  if (FAILED(hr)) {
    return hr;
  }
  if (o->openModeForced != 0) {
    return S_FALSE;
  }
  o->openMode = mode;
  return S_OK;
}

HRESULT WQOPT_SetLocation(WQContainerOptions* o, const wchar_t* location) {
  WQOPT_LOADED(o);
  if (location != nullptr) {
    HRESULT hr = WQREG_WriteStringAt(kUserProduct, WQOPT_USER_KEY, L"EditFolder", location);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (o->locationForced != 0) {
    return S_FALSE;
  }
  wchar_t* copy = nullptr;
  if (location != nullptr) {
    // The copy is made before the old text is freed, so running out of memory keeps the old
    // location, and passing the record's own location pointer also works.
    copy = Dup(location);
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  FreeText(&o->location);
  o->location = copy;
  return S_OK;
}

HRESULT WQOPT_SetDisableWatermark(WQContainerOptions* o, uint32_t value) {
  WQOPT_LOADED(o);
  return SetFlag(L"DisableWatermark", value != 0 ? 1 : 0, o->disableWatermarkForced, &o->disableWatermark);
}
HRESULT WQOPT_SetDisableWorkFile(WQContainerOptions* o, uint32_t value) {
  WQOPT_LOADED(o);
  return SetFlag(L"DisableWorkfile", value != 0 ? 1 : 0, o->disableWorkFileForced, &o->disableWorkFile);
}
HRESULT WQOPT_SetDisableInactivity(WQContainerOptions* o, uint32_t value) {
  WQOPT_LOADED(o);
  return SetFlag(L"DisableInactivity", value != 0 ? 1 : 0, o->disableInactivityForced, &o->disableInactivity);
}
HRESULT WQOPT_SetCheckForUpdateAtLaunch(WQContainerOptions* o, uint32_t value) {
  WQOPT_LOADED(o);
  return SetFlag(L"CheckForUpdateAtLaunch", value != 0 ? 1 : 0, 0, &o->checkForUpdateAtLaunch);
}
HRESULT WQOPT_SetNotifyUserOnReintegration(WQContainerOptions* o, uint32_t value) {
  WQOPT_LOADED(o);
  return SetFlag(L"NotifyUserOnReintegration", value != 0 ? 1 : 0, 0, &o->notifyUserOnReintegration);
}
HRESULT WQOPT_SetInactivityTimer(WQContainerOptions* o, uint32_t value) {
  WQOPT_LOADED(o);
  return SetFlag(L"InactivityTimer", value, o->inactivityTimerForced, &o->inactivityTimer);
}
HRESULT WQOPT_SetEnablePasswordPasting(WQContainerOptions* o, uint32_t value) {
  WQOPT_LOADED(o);
  // Unlike the other setters, this one stores nothing when the value is fixed, and it writes
  // through the policy layer instead of the container options key.
  if (o->passwordPastingFixed != 0) {
    return S_FALSE;
  }
  HRESULT hr = WQPOL_SetUserBool(kPolicyEnablePasswordPasting, value != 0 ? 1 : 0);
  if (FAILED(hr)) {
    return hr;
  }
  o->enablePasswordPasting = value != 0 ? 1 : 0;
  return S_OK;
}

bool WQOPT_CheckWatermarkFile(const WQContainerOptions* o, HRESULT* code) {
  HRESULT ignored = S_OK;
  // Binding to a local when code is null lets every path below store its result without a test.
  HRESULT& result = code != nullptr ? *code : ignored;
  if (o->watermarkFile == nullptr) {
    result = kNoWatermarkFile;
    return false;
  }
  if (!WQFILE_Exists(o->watermarkFile)) {
    result = E_FILE_NOT_FOUND;
    return false;
  }
  WQBstr content = nullptr;
  HRESULT hr = WQFILE_ReadBlob(o->watermarkFile, &content);
  if (FAILED(hr)) {
    result = hr;
    return false;
  }
  // SHA-512 wins over SHA-256 when both are set. The kind passed to the hash must follow the same
  // choice, or the lengths would differ and a good file would be refused.
  const wchar_t* expected = o->watermarkSha512 != nullptr ? o->watermarkSha512 : o->watermarkSha256;
  const uint32_t kind = o->watermarkSha512 != nullptr ? 4 : 3;
  // With no digest configured at all, a file that exists and could be read is accepted.
  if (expected == nullptr) {
    WQBSTR_Free(content);
    // SHA-1 digests are not accepted for the watermark.
    result = o->watermarkSha1 != nullptr ? E_WQ_CRYPTO_MECH_INVALID : S_OK;
    return o->watermarkSha1 == nullptr;
  }
  uint8_t* want = nullptr;
  size_t wantLength = 0;
  hr = WQSTR_HexToBytesAlloc(expected, &want, &wantLength);
  uint8_t* have = nullptr;
  uint32_t haveLength = 0;
  if (SUCCEEDED(hr)) {
    hr = WQACC_HashBuffer(kind, reinterpret_cast<const uint8_t*>(content),
                          content == nullptr ? 0 : WQBSTR_ByteLen(content), &have, &haveLength);
  }
  WQBSTR_Free(content);
  bool ok = false;
  if (FAILED(hr)) {
    result = hr;
  } else if (wantLength == 0 || haveLength == 0) {
    result = S_OK;
    ok = true;
  } else {
    ok = wantLength == haveLength && memcmp(want, have, haveLength) == 0;
    result = ok ? S_OK : E_INVALID_DATA;
  }
  // Both pointers start as null, so these frees hold on every path, including a failed hex
  // conversion where no hash was made.
  free(want);
  free(have);
  return ok;
}

HRESULT WQOPT_FormatPolicyText(const WQContainerOptions* o, wchar_t** text) {
  if (o == nullptr || text == nullptr) {
    return E_INVALIDARG;
  }
  *text = nullptr;
  // Keeps the index into kModeNames within its four entries.
  if (o->openMode > 3) {
    return E_INTERNAL;
  }
  const wchar_t* location = o->location != nullptr ? o->location : L"Auto";
  // The fixed text with the longest mode name takes 99 characters, so 160 beyond the location
  // leaves room for the terminator too. Anyone adding an option to the format must check this sum.
  const size_t size = wcslen(location) + 160;
  auto* out = static_cast<wchar_t*>(malloc(size * sizeof(wchar_t)));
  if (out == nullptr) {
    return E_OUTOFMEMORY;
  }
  // A record fresh from WQOPT_InitContainerOptions gives
  // OpenMode={Value=Open;Forced=0};Location={Value=Auto;Forced=0};DisableWatermark={Value=0;Forced=0}.
  // The caller frees the text.
  swprintf(out, size, L"%ls={%ls=%ls;%ls=%u};%ls={%ls=%ls;%ls=%u};%ls={%ls=%u;%ls=%u}", L"OpenMode", L"Value",
           kModeNames[o->openMode], L"Forced", o->openModeForced != 0 ? 1u : 0u, L"Location", L"Value", location,
           L"Forced", o->locationForced != 0 ? 1u : 0u, L"DisableWatermark", L"Value",
           o->disableWatermark != 0 ? 1u : 0u, L"Forced", o->disableWatermarkForced != 0 ? 1u : 0u);
  *text = out;
  return S_OK;
}

// The image is a byte-for-byte copy owned by the caller; the extension is not used, and second, if
// given, is set to null.
HRESULT WQWM_ConvertWatermarkImage(const WQBstr bytes, const wchar_t*, WQBstr* image, WQBstr* second) {
  if (bytes == nullptr || image == nullptr) {
    return E_INVALIDARG;
  }
  *image = WQBSTR_AllocBytes(bytes, WQBSTR_ByteLen(bytes));
  if (*image == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (second != nullptr) {
    *second = nullptr;
  }
  return S_OK;
}

HRESULT WQWM_LoadWatermarkImage(const wchar_t* path, WQBstr* image, WQBstr* second) {
  if (path == nullptr || image == nullptr) {
    return E_INVALIDARG;
  }
  WQBstr bytes = nullptr;
  HRESULT hr = WQFILE_ReadBlob(path, &bytes);
  if (FAILED(hr)) {
    return hr;
  }
  const wchar_t* dot = wcsrchr(path, L'.');
  const wchar_t* slash = wcsrchr(path, L'/');
  // A dot counts only after the last slash: "/a/logo.png" gives ".png", while "/a.b/logo" gives an
  // empty extension.
  const wchar_t* extension = dot != nullptr && (slash == nullptr || dot > slash) ? dot : L"";
  hr = WQWM_ConvertWatermarkImage(bytes, extension, image, second);
  // Freed whether or not the conversion worked, since the image is a copy of its own.
  WQBSTR_Free(bytes);
  return hr;
}

// Each call reads policy and registry afresh, so a change shows at once, but it also carries the
// read's side effects, such as deleting user values that are forced. The switch is tested first,
// which spares all that when it is off.
bool WQAPP_IsWatermarkEnabled() {
  if (!g_watermarkSwitch.load()) {
    return false;
  }
  WQContainerOptions o;
  WQOPT_InitContainerOptions(&o);
  WQOPT_ReadContainerOptions(&o);
  const bool enabled = o.disableWatermark == 0;
  WQOPT_FreeContainerOptions(&o);
  return enabled;
}

void WQAPP_SetWatermarkSwitch(bool on) { g_watermarkSwitch.store(on); }
