// Product start-up and shut-down of this program, its folders and the
// conversion of the process arguments.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "access/wqacccache.h"
#include "access/wqaccfolders.h"
#include "access/wqcertgrace.h"
#include "access/wqmandatory.h"
#include "container/wqvyr.h"
#include "container/wqyfsservices.h"
#include "cryptoaccess/wqcacertchecks.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "pki/certfile.h"
#include "pki/wqcertstores.h"
#include "foundation/wqsys.h"
#include "policy/policies.h"
#include "tool/console.h"
#include "tool/wqapp.h"
#include "web/wqwebstore.h"

const wchar_t* ProgramName = nullptr;

namespace {

constexpr const wchar_t* kNamePrefix = L"~vyr";
constexpr const wchar_t* kUserBaseFolder = L"$HOME/.korvo";

struct AppState {
  uint32_t major = 0;
  uint32_t minor = 0;
  const wchar_t* namePrefix = nullptr;
  wchar_t* productName = nullptr;
  wchar_t* docFolder = nullptr;
  wchar_t* watermarkFolder = nullptr;
};

AppState g_app;

HRESULT Join(const wchar_t* first, const wchar_t* second, wchar_t** out) {
  size_t a = wcslen(first);
  while (a > 1 && first[a - 1] == L'/') {
    --a;
  }
  while (*second == L'/') {
    ++second;
  }
  return WQSTR_FormatAlloc(out, L"%.*ls/%ls", static_cast<int>(a), first, second);
}

bool IsDirectory(const wchar_t* path) {
  char* narrow = nullptr;
  if (FAILED(WQSTR_WideToLocale(path, &narrow))) {
    return false;
  }
  struct stat st;
  bool directory = stat(narrow, &st) == 0 && S_ISDIR(st.st_mode);
  free(narrow);
  return directory;
}

// The local share folder holds the edition when it has its folder.
bool LocalShareHoldsEdition(const wchar_t* editionId) {
  wchar_t* folder = nullptr;
  if (editionId == nullptr || FAILED(Join(WQRES_LOCAL_SHARE_FOLDER, editionId, &folder))) {
    return false;
  }
  bool exists = IsDirectory(folder);
  free(folder);
  return exists;
}

const wchar_t* LanguageFolder(uint32_t languageId) {
  switch (languageId) {
    case 1031: return L"de";
    case 1034: return L"es";
    case 1036: return L"fr";
    case 1040: return L"it";
    case 1042: return L"ko";
    case 1043: return L"nl";
    case 2070: return L"pt";
    default: return L"en";
  }
}

// The runtime layer in its fixed order (runtime checks, product code,
// language, registry files, policy layer, catalogue); a failed step undoes
// the steps before it.
HRESULT StartLayer(uint32_t catalogMode, uint32_t flags, const wchar_t* editionId,
                   uint32_t languageGiven, uint32_t languageId, const wchar_t* machinePolicies,
                   const wchar_t* userPolicies) {
  return WQSYS_InitLayer(catalogMode, flags, editionId, languageGiven, languageId, g_WQSystemErrorTexts,
                         machinePolicies, userPolicies, editionId, WQPOL_GetLayerArgs());
}

void StopLayer() { WQSYS_TermLayer(); }

HRESULT CheckMandatoryItem(const wchar_t* name, const wchar_t* value) {
  return WQACC_CheckMandatoryAccessItem(name, value, nullptr);
}

constexpr uint32_t kResWebStoreUnreachable = 0x602A5;

// This program installs no request object, so a web store in the
// access-file folders can never answer: the user hears it once per folder
// rather than finding the folder silently skipped.
void TellWebStoreUnreachable(const wchar_t* location, HRESULT) {
  ConsolePrintResErrLine(kResWebStoreUnreachable, location != nullptr ? location : L"");
}

}  // namespace

void SetProgramName(const wchar_t* argv0) {
  if (argv0 == nullptr) {
    ProgramName = nullptr;
    return;
  }
  const wchar_t* slash = wcsrchr(argv0, L'/');
  ProgramName = slash != nullptr ? slash + 1 : argv0;
}

HRESULT ConvertArguments(int argc, char** argv, wchar_t*** out) {
  if (argc < 0 || argv == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  auto* wide = static_cast<wchar_t**>(calloc(static_cast<size_t>(argc) + 1, sizeof(wchar_t*)));
  if (wide == nullptr) {
    return E_OUTOFMEMORY;
  }
  for (int i = 0; i < argc; ++i) {
    HRESULT hr = WQSTR_LocaleToWide(argv[i], &wide[i]);
    if (FAILED(hr)) {
      FreeArguments(i, wide);
      return hr;
    }
  }
  *out = wide;
  return S_OK;
}

void FreeArguments(int argc, wchar_t** argv) {
  if (argv == nullptr) {
    return;
  }
  // The arguments may hold passwords.
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr) {
      explicit_bzero(argv[i], wcslen(argv[i]) * sizeof(wchar_t));
      free(argv[i]);
    }
  }
  free(argv);
}

HRESULT WQAPP_Initialize(uint32_t catalogMode, uint32_t flags, const wchar_t* editionId,
                         const wchar_t* productName, uint32_t languageGiven,
                         uint32_t languageId, uint32_t major, uint32_t minor) {
  // Protected records reach AES through the crypto core's table.
  WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher());
  // Key loading checks certificates with the access layer's grace policies.
  WQCA_SetCertChecks(WQACC_GetCertChecks());
  // Certificate files are found where access files are, and their
  // certificates checked with the same grace policies.
  WQPKI_SetCertFileServices(WQACC_GetCertFileServices());
  // The container's services for the layers below it (the file wiper, certificate stores inside containers).
  WQYFS_RegisterServices();
  // A new watermark comes from this program's profile first.
  WQVYR_SetDefaultWatermarkSource(&WQAPP_GetDefaultWatermarkImage);
  // Every writer of a mandatory-members list refuses an item its reader
  // would refuse.
  WQPOL_SetItemCheck(kWQPolicyMandatoryItems, &CheckMandatoryItem);
  // Access-file folders may be web stores.
  WQWEB_RegisterWebStoreServices(&TellWebStoreUnreachable);
  g_app.major = major;
  g_app.minor = minor;
  g_app.namePrefix = kNamePrefix;
  // The embedded access-file cache is named after the prefix.
  WQACC_SetTempNamePrefix(kNamePrefix);
  free(g_app.productName);
  g_app.productName = nullptr;
  if (productName != nullptr && FAILED(WQSTR_Duplicate(productName, &g_app.productName))) {
    return E_OUTOFMEMORY;
  }
  // The policy file paths, handed to the policy layer as it starts with the
  // layer.
  wchar_t* machinePolicies = nullptr;
  wchar_t* userPolicies = nullptr;
  HRESULT hr = WQSTR_FormatAlloc(&machinePolicies, L"/etc/korvo/%ls-policies.xml",
                                 editionId != nullptr ? editionId : L"");
  if (SUCCEEDED(hr)) {
    hr = WQSTR_FormatAlloc(&userPolicies, L"$HOME$/.korvo/%ls-userpolicies.xml",
                           editionId != nullptr ? editionId : L"");
  }
  if (SUCCEEDED(hr) && LocalShareHoldsEdition(editionId)) {
    flags |= WQAPP_FLAG_LOCAL_SHARE;
  }
  if (SUCCEEDED(hr)) {
    hr = StartLayer(catalogMode, flags, editionId, languageGiven, languageId, machinePolicies, userPolicies);
  }
  free(machinePolicies);
  free(userPolicies);
  if (FAILED(hr)) {
    return hr;
  }
  if (g_app.productName != nullptr) {
    WQRES_SetProductName(g_app.productName, static_cast<uint32_t>(wcslen(g_app.productName)));
  }
  hr = WQAPP_InitFolders(flags, editionId);
  return hr > 0 ? S_OK : hr;
}

HRESULT WQAPP_InitFolders(uint32_t flags, const wchar_t* editionId) {
  if (!(flags & WQAPP_FLAG_NO_CERTSTORES)) {
    HRESULT hr = WQPKI_InitCertStores(kUserBaseFolder, editionId);
    if (FAILED(hr)) {
      return hr;
    }
  }
  const wchar_t* edition = editionId != nullptr ? editionId : L"";
  bool local = LocalShareHoldsEdition(editionId);

  free(g_app.docFolder);
  g_app.docFolder = nullptr;
  wchar_t* docBase = nullptr;
  HRESULT hr = Join(local ? L"/usr/local/share/doc" : L"/usr/share/doc/", edition, &docBase);
  uint32_t languageId = 0;
  WQRES_GetLanguageId(&languageId);
  if (SUCCEEDED(hr)) {
    hr = Join(docBase, LanguageFolder(languageId), &g_app.docFolder);
  }
  free(docBase);
  if (FAILED(hr)) {
    return hr;
  }

  free(g_app.watermarkFolder);
  g_app.watermarkFolder = nullptr;
  wchar_t* share = nullptr;
  hr = Join(local ? WQRES_LOCAL_SHARE_FOLDER : WQRES_SHARE_FOLDER, edition, &share);
  if (SUCCEEDED(hr)) {
    hr = Join(share, L"Watermarks", &g_app.watermarkFolder);
  }
  free(share);
  return hr;
}

void WQAPP_Terminate() {
  StopLayer();
  WQPKI_FreeCertStoresPath();
  free(g_app.docFolder);
  free(g_app.watermarkFolder);
  free(g_app.productName);
  g_app.docFolder = nullptr;
  g_app.watermarkFolder = nullptr;
  g_app.productName = nullptr;
  // The catalogue no longer has the product name it pointed at.
  WQRES_SetProductName(nullptr, 0);
}

HRESULT WQAPP_SetLanguage(uint32_t flags, const wchar_t* editionId, uint32_t languageId) {
  if (LocalShareHoldsEdition(editionId)) {
    flags |= WQAPP_FLAG_LOCAL_SHARE;
  }
  HRESULT hr = WQRES_ReopenCatalog(1, flags, editionId, languageId, g_WQSystemErrorTexts);
  if (FAILED(hr)) {
    return hr;
  }
  return WQAPP_InitFolders(flags, editionId);
}

HRESULT WQAPP_GetUserGuidePath(wchar_t** out) {
  if (out == nullptr || g_app.docFolder == nullptr) {
    return E_INVALIDARG;
  }
  return WQSTR_FormatAlloc(out, L"%ls/%ls", g_app.docFolder, L"VYR! User Guide.pdf");
}

HRESULT WQAPP_GetWatermarkFolder(wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (g_app.watermarkFolder == nullptr || FAILED(WQSTR_Duplicate(g_app.watermarkFolder, out))) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

uint32_t WQAPP_GetKeptVersionMajor() { return g_app.major; }
uint32_t WQAPP_GetKeptVersionMinor() { return g_app.minor; }
const wchar_t* WQAPP_GetNamePrefix() { return g_app.namePrefix; }

HRESULT WQAPP_GetKeptProductName(wchar_t** out) {
  if (out == nullptr || g_app.productName == nullptr) {
    return E_INVALIDARG;
  }
  return WQSTR_Duplicate(g_app.productName, out);
}

HRESULT WQAPP_GetDocFolder(wchar_t** out) {
  if (out == nullptr || g_app.docFolder == nullptr) {
    return E_INVALIDARG;
  }
  return WQSTR_Duplicate(g_app.docFolder, out);
}
