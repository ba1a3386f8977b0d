// Program entry and product start-up: the product layer of this program
// (edition "vyr_pro"), its folders, and the product profile hooks.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

// Start-up flags.
enum : uint32_t {
  WQAPP_FLAG_NO_POLICIES = 0x02,    // do not start the policy layer
  WQAPP_FLAG_NO_CERTSTORES = 0x04,  // do not set up the certificate-store folder
  WQAPP_FLAG_LOCAL_SHARE = 0x10,    // the local share folder holds the edition
};

// The program name: the part of the wide argv[0] after its last '/'.
extern const wchar_t* ProgramName;
void SetProgramName(const wchar_t* argv0);

// New array of argc new wide strings converted from the locale's code set.
HRESULT ConvertArguments(int argc, char** argv, wchar_t*** out);
void FreeArguments(int argc, wchar_t** argv);

HRESULT WQAPP_Initialize(uint32_t catalogMode, uint32_t flags, const wchar_t* editionId,
                         const wchar_t* productName, uint32_t languageGiven,
                         uint32_t languageId, uint32_t major, uint32_t minor);
void WQAPP_Terminate();
HRESULT WQAPP_InitFolders(uint32_t flags, const wchar_t* editionId);
HRESULT WQAPP_SetLanguage(uint32_t flags, const wchar_t* editionId, uint32_t languageId);
HRESULT WQAPP_GetUserGuidePath(wchar_t** out);
HRESULT WQAPP_GetWatermarkFolder(wchar_t** out);

// The values kept by the start-up.
uint32_t WQAPP_GetKeptVersionMajor();
uint32_t WQAPP_GetKeptVersionMinor();
const wchar_t* WQAPP_GetNamePrefix();
HRESULT WQAPP_GetKeptProductName(wchar_t** out);
HRESULT WQAPP_GetDocFolder(wchar_t** out);

// Product profile of this program.
HRESULT WQAPP_GetProductId(wchar_t** out);
HRESULT WQAPP_GetProductName(wchar_t** out);
uint32_t WQAPP_GetVersionMajor();
uint32_t WQAPP_GetVersionMinor();
uint32_t WQAPP_GetVersionBuild();
// New copies of the company name and the maker's web address.
HRESULT WQAPP_GetCompanyName(wchar_t** out);
HRESULT WQAPP_GetWebAddress(wchar_t** out);
// This program's product code (new string), NULL when out of memory.
wchar_t* WQAPP_BuildProductCode();
// NULL and S_OK: no watermark image of its own.
HRESULT WQAPP_GetDefaultWatermarkImage(void** image);
// 1 for the Windows language ids the product ships texts for, else 0.
int WQAPP_IsSupportedLanguage(uint32_t windowsLanguageId);
// The profile's fixed answers: the text "X12", six numbers (0, 1, 2, 1,
// 1114445 and 0, in this order) and five hooks that answer E_NOTIMPL.
const wchar_t* WQAPP_GetFixedText();
uint32_t WQAPP_GetFixedNumber1();
uint32_t WQAPP_GetFixedNumber2();
uint32_t WQAPP_GetFixedNumber3();
uint32_t WQAPP_GetFixedNumber4();
uint32_t WQAPP_GetFixedNumber5();
uint32_t WQAPP_GetFixedNumber6();
HRESULT WQAPP_NotImplemented1();
HRESULT WQAPP_NotImplemented2();
HRESULT WQAPP_NotImplemented3();
HRESULT WQAPP_NotImplemented4();
HRESULT WQAPP_NotImplemented5();
