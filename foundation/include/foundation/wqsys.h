// System information for log headers, file names and paths, and the start-up
// and shut-down of the runtime layer (runtime checks, product code,
// language, registry files, policy layer, message catalogue).
#pragma once

#include <cstdint>

#include "foundation/wqmsgtext.h"
#include "foundation/wqtypes.h"

// ---------------------------------------------------------------------------
// Start-up flags.

inline constexpr uint32_t WQSYS_NO_REGISTRY_FILES = 0x01;
inline constexpr uint32_t WQSYS_NO_POLICIES = 0x02;
inline constexpr uint32_t WQSYS_NO_CERT_STORES = 0x04;  // used by the product start-up
inline constexpr uint32_t WQSYS_NO_USER_FOLDER = 0x08;
inline constexpr uint32_t WQSYS_SHARE_LOCAL = 0x10;

// The policy layer lives above the foundation; the product start-up hands
// its start and stop functions and its tables in here (opaque to the
// foundation).
struct WQSysPolicyArgs {
  HRESULT (*init)(const wchar_t* machinePath, const wchar_t* userPath, const wchar_t* subFolder,
                  const void* definitions, const void* valueRows, uint32_t valueRowCount,
                  const void* technicalNames);
  void (*term)();
  const void* definitions;
  const void* valueRows;
  uint32_t valueRowCount;
  const void* technicalNames;
};

// Starts the layer in its fixed order; on a failure everything started is
// shut down again and the failure returned.
HRESULT WQSYS_InitLayer(uint32_t catalogueMode, uint32_t flags, const wchar_t* editionId, uint32_t languageGiven,
                        uint32_t languageId, const WQErrorTextRow* errorTexts, const wchar_t* machinePolicyPath,
                        const wchar_t* userPolicyPath, const wchar_t* policySubFolder,
                        const WQSysPolicyArgs* policies);
HRESULT WQSYS_InitLayer2(uint32_t catalogueMode, uint32_t flags, const wchar_t* editionId, uint32_t languageGiven,
                         uint32_t languageId, const WQErrorTextRow* errorTexts, const WQErrorTextRow* errorTexts2,
                         const wchar_t* machinePolicyPath, const wchar_t* userPolicyPath,
                         const wchar_t* policySubFolder, const WQSysPolicyArgs* policies);
// Steps before the catalogue (runtime checks to policy layer).
HRESULT WQSYS_InitLayerCommon(uint32_t flags, const wchar_t* editionId, uint32_t languageGiven, uint32_t languageId,
                              const wchar_t* machinePolicyPath, const wchar_t* userPolicyPath,
                              const wchar_t* policySubFolder, const WQSysPolicyArgs* policies);
void WQSYS_TermLayer();
HRESULT WQSYS_SetupRegistryFiles(uint32_t flags, const wchar_t* editionId);
void WQSYS_FreeLayerStrings();

// Kept texts (owned by the layer; NULL before start-up).
const wchar_t* WQPROD_GetProductCode();
const wchar_t* WQSYS_GetEditionId();
const wchar_t* WQSYS_GetPolicySubFolder();
// The kept registry paths (NULL when not set up).
const wchar_t* WQSYS_GetMachineRegistryPath();
const wchar_t* WQSYS_GetUserRegistryPath();
const wchar_t* WQSYS_GetUsersRegistryPath();
// New string; E_NOT_INITIALIZED before start-up.
HRESULT WQSYS_GetDocFolder(wchar_t** out);

// ---------------------------------------------------------------------------
// System information. The static texts are overwritten by the next call.

const wchar_t* WQTIME_FormatStatic(const WQFileTime* time, uint32_t angled);
const wchar_t* WQTIME_FormatNowStatic();
const wchar_t* WQTIME_FormatDateStatic(const WQFileTime* time);
const wchar_t* WQTIME_FormatTodayStatic();
HRESULT WQTIME_FormatDateTime(const WQFileTime* time, wchar_t** out);
const wchar_t* WQSYS_GetHostNameStatic();
const wchar_t* WQSYS_GetLoginNameStatic();
// 0x800700CB when the variable is not set.
HRESULT WQENV_GetVariable(const char* name, wchar_t** out);
HRESULT WQSYS_PreparePath(const wchar_t* folder, const wchar_t* subFolder, const wchar_t* fileName,
                          wchar_t** out);
uint32_t WQSYS_GetDesktopKind();
HRESULT WQSYS_NotImplemented();
GUID WQGUID_Copy(const GUID* guid);
uint32_t WQSTR_NameChecksum(const wchar_t* format, ...);
