// Start-up and shut-down of the runtime layer, in a fixed order: runtime
// checks, kept texts, product code, language, registry files, policy layer,
// message catalogue. A failed step shuts down what was started.
#include <cstdlib>
#include <cwchar>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqproduct.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqsys.h"

namespace {

struct LayerTexts {
  wchar_t* editionId = nullptr;
  wchar_t* subFolder = nullptr;
  wchar_t* productCode = nullptr;
  wchar_t* machineRegistry = nullptr;
  wchar_t* usersRegistry = nullptr;
  wchar_t* userRegistry = nullptr;
  wchar_t* productKey = nullptr;
};

LayerTexts g_texts;
void (*g_policyTerm)() = nullptr;
bool g_up = false;

HRESULT Keep(const wchar_t* text, wchar_t** slot) {
  free(*slot);
  *slot = nullptr;
  return text != nullptr ? WQSTR_Duplicate(text, slot) : S_OK;
}

}  // namespace

void WQSYS_FreeLayerStrings() {
  for (wchar_t** slot : {&g_texts.editionId, &g_texts.subFolder, &g_texts.productCode, &g_texts.machineRegistry,
                         &g_texts.usersRegistry, &g_texts.userRegistry, &g_texts.productKey}) {
    free(*slot);
    *slot = nullptr;
  }
}

HRESULT WQSYS_SetupRegistryFiles(uint32_t flags, const wchar_t* editionId) {
  if (flags & WQSYS_NO_REGISTRY_FILES) {
    return S_OK;
  }
  HRESULT hr = Keep(L"/etc/korvo/korvo.registry", &g_texts.machineRegistry);
  if (SUCCEEDED(hr)) {
    hr = Keep(L"/etc/korvo/users.registry", &g_texts.usersRegistry);
  }
  free(g_texts.userRegistry);
  g_texts.userRegistry = nullptr;
  const char* home = getenv("HOME");
  if (SUCCEEDED(hr) && home != nullptr) {
    wchar_t* wideHome = nullptr;
    wchar_t* folder = nullptr;
    hr = WQSTR_LocaleToWide(home, &wideHome);
    if (SUCCEEDED(hr)) {
      hr = WQSTR_FormatAlloc(&folder, L"%ls/.korvo", wideHome);
    }
    if (SUCCEEDED(hr) && !(flags & WQSYS_NO_USER_FOLDER)) {
      WQFILE_CreateDirectory(folder, 0755);  // failures show in later writes
    }
    if (SUCCEEDED(hr)) {
      hr = WQSTR_FormatAlloc(&g_texts.userRegistry, L"%ls/korvo.registry", folder);
    }
    free(folder);
    free(wideHome);
  }
  if (SUCCEEDED(hr)) {
    hr = WQREG_SetFilePaths(g_texts.machineRegistry, g_texts.userRegistry, g_texts.usersRegistry);
  }
  if (SUCCEEDED(hr)) {
    hr = Keep(editionId != nullptr ? editionId : L"unknown", &g_texts.productKey);
  }
  if (SUCCEEDED(hr)) {
    hr = WQREG_SetProductKeyPath(g_texts.productKey);
  }
  return hr;
}

HRESULT WQSYS_InitLayerCommon(uint32_t flags, const wchar_t* editionId, uint32_t languageGiven, uint32_t languageId,
                              const wchar_t* machinePolicyPath, const wchar_t* userPolicyPath,
                              const wchar_t* policySubFolder, const WQSysPolicyArgs* policies) {
  LoadRuntimeCheckConfig(editionId);
  WQSYS_FreeLayerStrings();
  HRESULT hr = Keep(policySubFolder, &g_texts.subFolder);
  if (SUCCEEDED(hr)) {
    hr = Keep(editionId, &g_texts.editionId);
  }
  if (SUCCEEDED(hr)) {
    hr = WQPROD_GetProductCodeAndFlags(nullptr, &g_texts.productCode, nullptr);
  }
  if (SUCCEEDED(hr)) {
    hr = WQRES_ChooseLanguage(languageGiven, languageId);
  }
  if (SUCCEEDED(hr)) {
    hr = WQSYS_SetupRegistryFiles(flags, editionId);
  }
  if (SUCCEEDED(hr) && !(flags & WQSYS_NO_POLICIES)) {
    if (policies == nullptr || policies->init == nullptr) {
      hr = E_INVALIDARG;
    } else {
      hr = policies->init(machinePolicyPath, userPolicyPath, policySubFolder, policies->definitions,
                          policies->valueRows, policies->valueRowCount, policies->technicalNames);
      if (SUCCEEDED(hr)) {
        g_policyTerm = policies->term;
        hr = S_OK;
      }
    }
  }
  return hr;
}

HRESULT WQSYS_InitLayer2(uint32_t catalogueMode, uint32_t flags, const wchar_t* editionId, uint32_t languageGiven,
                         uint32_t languageId, const WQErrorTextRow* errorTexts, const WQErrorTextRow* errorTexts2,
                         const wchar_t* machinePolicyPath, const wchar_t* userPolicyPath,
                         const wchar_t* policySubFolder, const WQSysPolicyArgs* policies) {
  HRESULT hr = WQSYS_InitLayerCommon(flags, editionId, languageGiven, languageId, machinePolicyPath, userPolicyPath,
                                     policySubFolder, policies);
  if (SUCCEEDED(hr)) {
    hr = WQRES_OpenLanguageCatalog(catalogueMode, flags, editionId, errorTexts, errorTexts2);
  }
  if (FAILED(hr)) {
    g_up = true;
    WQSYS_TermLayer();
    return hr;
  }
  g_up = true;
  return hr;
}

HRESULT WQSYS_InitLayer(uint32_t catalogueMode, uint32_t flags, const wchar_t* editionId, uint32_t languageGiven,
                        uint32_t languageId, const WQErrorTextRow* errorTexts, const wchar_t* machinePolicyPath,
                        const wchar_t* userPolicyPath, const wchar_t* policySubFolder,
                        const WQSysPolicyArgs* policies) {
  return WQSYS_InitLayer2(catalogueMode, flags, editionId, languageGiven, languageId, errorTexts, nullptr,
                          machinePolicyPath, userPolicyPath, policySubFolder, policies);
}

void WQSYS_TermLayer() {
  if (g_policyTerm != nullptr) {
    g_policyTerm();
    g_policyTerm = nullptr;
  }
  WQRES_CloseCatalog();
  WQSYS_FreeLayerStrings();
  WQRTC_Term();
  g_up = false;
}

const wchar_t* WQPROD_GetProductCode() { return g_texts.productCode; }
const wchar_t* WQSYS_GetEditionId() { return g_texts.editionId; }
const wchar_t* WQSYS_GetPolicySubFolder() { return g_texts.subFolder; }
const wchar_t* WQSYS_GetMachineRegistryPath() { return g_texts.machineRegistry; }
const wchar_t* WQSYS_GetUserRegistryPath() { return g_texts.userRegistry; }
const wchar_t* WQSYS_GetUsersRegistryPath() { return g_texts.usersRegistry; }

HRESULT WQSYS_GetDocFolder(wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  if (!g_up || g_texts.editionId == nullptr) {
    return E_NOT_INITIALIZED;
  }
  wchar_t* local = nullptr;
  HRESULT hr = WQSTR_FormatAlloc(&local, L"/usr/local/share/korvo/%ls", g_texts.editionId);
  if (FAILED(hr)) {
    return hr;
  }
  bool isLocal = WQFILE_DirectoryExists(local) != 0;
  free(local);
  return isLocal ? WQSTR_FormatAlloc(out, L"/usr/local/share/doc/%ls", g_texts.editionId)
                 : WQSTR_FormatAlloc(out, L"/usr/share/doc/%ls", g_texts.editionId);
}
