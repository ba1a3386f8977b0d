// Container options: how containers are opened and shown. An administrator
// sets them, each possibly forced, in the text policy VyrOptions; a user sets
// the options that are not forced under the registry key "VYK" of the
// current user's product key. Also the watermark image helpers.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct WQContainerOptions {
  uint32_t loaded;
  uint32_t openMode;  // 0 Open, 1 OpenOnly, 2 Modify, 3 ModifyOnly
  uint32_t openModeForced;
  wchar_t* location;  // owned; NULL means automatic
  uint32_t locationForced;
  wchar_t* watermarkFile;  // owned
  uint32_t watermarkFileForced;
  wchar_t* watermarkSha1;  // owned, hexadecimal
  wchar_t* watermarkSha256;
  wchar_t* watermarkSha512;
  uint32_t disableWatermark;
  uint32_t disableWatermarkForced;
  uint32_t enablePasswordPasting;
  uint32_t passwordPastingFixed;
  uint32_t checkForUpdateAtLaunch;
  uint32_t notifyUserOnReintegration;
  uint32_t notifyForced;
  uint32_t disableWorkFile;
  uint32_t disableWorkFileForced;
  uint32_t disableInactivity;
  uint32_t disableInactivityForced;
  uint32_t inactivityTimer;  // minutes
  uint32_t inactivityTimerForced;
};

// Registry key of the user's options under the product key of the current
// user.
inline constexpr const wchar_t* WQOPT_USER_KEY = L"VYK";

void WQOPT_InitContainerOptions(WQContainerOptions* options);
void WQOPT_FreeContainerOptions(WQContainerOptions* options);
// Never fails: what cannot be read keeps its value; a failed copy or
// temporary-folder look-up leaves the record not loaded.
void WQOPT_ReadContainerOptions(WQContainerOptions* options);
// Deletes the user's values, then reads again.
HRESULT WQOPT_ResetUserOptions(WQContainerOptions* options);

uint32_t WQOPT_GetOpenMode(const WQContainerOptions* options);
uint32_t WQOPT_IsOpenModeForced(const WQContainerOptions* options);
const wchar_t* WQOPT_GetLocation(const WQContainerOptions* options);
uint32_t WQOPT_IsLocationForced(const WQContainerOptions* options);
const wchar_t* WQOPT_GetWatermarkFile(const WQContainerOptions* options);
uint32_t WQOPT_IsWatermarkFileForced(const WQContainerOptions* options);
const wchar_t* WQOPT_GetWatermarkSha1(const WQContainerOptions* options);
const wchar_t* WQOPT_GetWatermarkSha256(const WQContainerOptions* options);
const wchar_t* WQOPT_GetWatermarkSha512(const WQContainerOptions* options);
uint32_t WQOPT_GetCheckForUpdateAtLaunch(const WQContainerOptions* options);
uint32_t WQOPT_GetNotifyUserOnReintegration(const WQContainerOptions* options);
uint32_t WQOPT_IsNotifyUserOnReintegrationForced(const WQContainerOptions* options);
// The value; its forced (or fixed) flag through forced when given.
uint32_t WQOPT_GetDisableWatermark(const WQContainerOptions* options, uint32_t* forced);
uint32_t WQOPT_GetDisableWorkFile(const WQContainerOptions* options, uint32_t* forced);
uint32_t WQOPT_GetDisableInactivity(const WQContainerOptions* options, uint32_t* forced);
uint32_t WQOPT_GetInactivityTimer(const WQContainerOptions* options, uint32_t* forced);
uint32_t WQOPT_GetEnablePasswordPasting(const WQContainerOptions* options, uint32_t* fixed);

// Each writes the user's value, then updates the record; a forced option
// keeps the record's value and gives S_FALSE.
HRESULT WQOPT_SetOpenMode(WQContainerOptions* options, uint32_t mode);
HRESULT WQOPT_SetLocation(WQContainerOptions* options, const wchar_t* location);
HRESULT WQOPT_SetDisableWatermark(WQContainerOptions* options, uint32_t value);
HRESULT WQOPT_SetDisableWorkFile(WQContainerOptions* options, uint32_t value);
HRESULT WQOPT_SetDisableInactivity(WQContainerOptions* options, uint32_t value);
HRESULT WQOPT_SetCheckForUpdateAtLaunch(WQContainerOptions* options, uint32_t value);
HRESULT WQOPT_SetNotifyUserOnReintegration(WQContainerOptions* options, uint32_t value);
HRESULT WQOPT_SetInactivityTimer(WQContainerOptions* options, uint32_t value);
// A fixed policy gives S_FALSE and writes nothing.
HRESULT WQOPT_SetEnablePasswordPasting(WQContainerOptions* options, uint32_t value);

// Whether the watermark file may be used; the reason in *code.
bool WQOPT_CheckWatermarkFile(const WQContainerOptions* options, HRESULT* code);
// The policy text of open mode, location and disable watermark (malloc'd).
HRESULT WQOPT_FormatPolicyText(const WQContainerOptions* options, wchar_t** text);

// The image bytes of a watermark file; no conversion is done here, so the
// second output is always NULL.
HRESULT WQWM_LoadWatermarkImage(const wchar_t* path, WQBstr* image, WQBstr* second);
HRESULT WQWM_ConvertWatermarkImage(const WQBstr bytes, const wchar_t* extension, WQBstr* image, WQBstr* second);

// Whether watermarks are shown: false while the switch is off, else the
// options say.
bool WQAPP_IsWatermarkEnabled();
void WQAPP_SetWatermarkSwitch(bool on);
