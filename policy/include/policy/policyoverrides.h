// Run-time policy overrides, the policy browser that walks combinations of
// override values, and the typed readers of technical settings.
//
// While the override mode is on, every policy read of the process answers
// from the override list or the built-in defaults, never from a file.
#pragma once

#include <cstdint>

#include "policy/policies.h"

HRESULT WQPOL_BeginOverrides();
uint32_t WQPOL_OverridesActive();
void WQPOL_EndOverrides();
void WQPOL_ClearOverrides();

// Each appends an entry (readers use the first entry of an index).
// E_NOT_INITIALIZED while the mode is off.
HRESULT WQPOL_SetOverrideBool(uint32_t index, uint32_t value);
HRESULT WQPOL_SetOverrideInt(uint32_t index, int32_t value);
HRESULT WQPOL_SetOverrideString(uint32_t index, const wchar_t* text);
HRESULT WQPOL_SetOverrideExpandableString(uint32_t index, const wchar_t* text);
// Adds the item to the first entry of the index when that is a list, else
// appends a new list entry with this one item.
HRESULT WQPOL_AddOverrideListItem(uint32_t index, const wchar_t* name, const wchar_t* value);
// Removes every entry of the index.
HRESULT WQPOL_RemoveOverride(uint32_t index);

// The readers' answers in override mode (the readers of the policy layer
// call them while the mode is on).
uint32_t WQPOL_OverrideGetBool(uint32_t index);
int32_t WQPOL_OverrideGetInt(uint32_t index);
wchar_t* WQPOL_OverrideGetString(uint32_t index, uint32_t expand);
HRESULT WQPOL_OverrideGetList(uint32_t index, WQPolicyListItem** items, uint32_t* count);
int32_t WQPOL_OverrideIsDefined(uint32_t index);
wchar_t* WQPOL_OverrideGetTechnicalSetting(uint32_t technicalIndex);
int32_t WQPOL_IsFixedOverride(uint32_t index);

// ---------------------------------------------------------------------------
// The policy browser: runs the callbacks once for every combination of one
// value per int, bool and string record and one contiguous window of items
// per list record, each combination set as overrides (the mode must be on).

typedef HRESULT (*WQPolicyBrowseCallback)(void* context);

class iUnitTest_BrowsePolicies {
 public:
  virtual HRESULT AddIntCandidates(uint32_t index, const uint32_t* values, uint32_t count) = 0;
  virtual HRESULT AddBoolCandidates(uint32_t index, const uint32_t* values, uint32_t count) = 0;
  // The strings are not copied and must outlive the browser.
  virtual HRESULT AddStringCandidates(uint32_t index, const wchar_t* const* values, uint32_t count) = 0;
  // E_INVALIDARG when the two sequences differ in length.
  virtual HRESULT AddListCandidates(uint32_t index, const wchar_t* const* names, uint32_t nameCount,
                                    const wchar_t* const* values, uint32_t valueCount) = 0;
  virtual HRESULT AddCallback(WQPolicyBrowseCallback callback, void* context) = 0;
  // The first failing override operation or callback ends the walk.
  virtual HRESULT Browse() = 0;
  virtual ~iUnitTest_BrowsePolicies() = default;
};

// NULL when out of memory; freed with delete.
iUnitTest_BrowsePolicies* WQPOL_CreatePolicyBrowser();

// ---------------------------------------------------------------------------
// Technical settings.

// TRUE for a non-empty text.
int32_t WQPOL_HasTechnicalSetting(uint32_t technicalIndex);
// TRUE when the text begins with 'Y', 'y' or '1'.
int32_t WQPOL_GetTechnicalFlag(uint32_t technicalIndex);
// The text as wcstoul with base 0 reads it (low 32 bits); 0 when unset.
uint32_t WQPOL_GetTechnicalNumber(uint32_t technicalIndex);
// The named value in the property string of setting 0 ("Technicals"), as a
// decimal number; the default when the setting, the pair or its value is
// missing.
int32_t WQPOL_GetTechnicalValue(const wchar_t* name, int32_t defaultValue);
