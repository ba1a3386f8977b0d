// The process-wide message catalogue: choosing the language, finding the
// catalogue file of the edition, opening and closing it.
#include <fcntl.h>
#include <limits.h>
#include <nl_types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <locale>
#include <string>

#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqstring.h"
#include "texts/catalog_state.h"

namespace wqres {

// Keeps the message catalogue of the process in g_state: the language, the open handle, the
// error-text tables and the folders that go with them. WQRES_ChooseLanguage comes first, since
// WQRES_OpenLanguageCatalog builds the file name from the stored language id, works out the
// folders and passes them to WQRES_OpenCatalog. An open catalogue is not replaced by a second
// open, so a change of language goes through WQRES_ReopenCatalog, which closes, chooses and opens
// in that order. WQLOC_GetUserLcid stands apart: it reads the locale and leaves g_state alone.
CatalogState g_state;

HRESULT JoinPath(const wchar_t* first, const wchar_t* second, wchar_t** out) {
  if (first == nullptr || second == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t a = wcslen(first);
  // Trailing slashes of first and leading slashes of second are dropped, so "/a/" and "/b" give
  // "/a/b". The loop stops at one character to keep a lone "/", which then serves as the separator
  // itself.
  while (a > 1 && first[a - 1] == L'/') {
    --a;
  }
  while (*second == L'/') {
    ++second;
  }
  size_t b = wcslen(second);
  bool slash = !(a == 1 && first[0] == L'/');
  // The 2 extra places are for the slash and the terminator.
  wchar_t* joined = static_cast<wchar_t*>(malloc((a + b + 2) * sizeof(wchar_t)));
  if (joined == nullptr) {
    return E_OUTOFMEMORY;
  }
  wmemcpy(joined, first, a);
  size_t n = a;
  if (slash) {
    joined[n++] = L'/';
  }
  wmemcpy(joined + n, second, b);
  joined[n + b] = L'\0';
  *out = joined;
  return S_OK;
}

}  // namespace wqres

using wqres::g_state;

namespace {

// The value catopen returns on failure, used here also to mark that no catalogue is open.
const nl_catd kClosed = reinterpret_cast<nl_catd>(-1);

// Fixed storage: it must outlive the layer's shut-down and never leak.
char g_unopenedPath[PATH_MAX + 1];

bool IsKnownLanguage(uint32_t id) {
  switch (id) {
    case 1031: case 1033: case 1034: case 1036: case 1040:
    case 1042: case 1043: case 2070: case 3082:
      return true;
    default:
      return false;
  }
}

// Keeps a failure from being reported as success when the error number maps to S_OK.
HRESULT ErrnoResult(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return hr == S_OK ? E_FAIL : hr;
}

// The folder of the running program.
HRESULT ProgramFolder(wchar_t** out) {
  char path[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
  if (n < 0) {
    return ErrnoResult(errno);
  }
  // readlink writes no terminator. It was offered PATH_MAX bytes of a buffer one larger, so this
  // index stays inside the array. The cut below keeps the slash when the program lies directly in
  // the root folder.
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  if (slash != nullptr) {
    *(slash == path ? slash + 1 : slash) = '\0';
  }
  return WQSTR_LocaleToWide(path, out);
}

}  // namespace

HRESULT WQRES_OpenCatalog(const wchar_t* resourceFolder, const wchar_t* catalogPath,
                          const WQErrorTextRow* table, const WQErrorTextRow* table2) {
  g_unopenedPath[0] = '\0';
  free(g_state.resourceFolder);
  g_state.resourceFolder = nullptr;
  // The folder is replaced even when a catalogue is already open; in that case the handle and both
  // tables stay as they were and S_FALSE tells the caller so.
  HRESULT hr = WQSTR_Duplicate(resourceFolder, &g_state.resourceFolder);
  if (FAILED(hr)) {
    return hr;
  }
  if (g_state.catalog != kClosed) {
    return S_FALSE;
  }
  if (catalogPath == nullptr) {
    return E_INVALIDARG;
  }
  char* path = nullptr;
  hr = WQSTR_WideToLocale(catalogPath, &path);
  if (FAILED(hr)) {
    return hr;
  }
  // catopen may fail without setting errno, so it is cleared first; otherwise a stale value could
  // pass for the reason. The result is saved at once because later calls may change errno.
  errno = 0;
  nl_catd catalog = catopen(path, 0);
  int err = errno;
  if (catalog == kClosed && err != 0) {
    snprintf(g_unopenedPath, sizeof g_unopenedPath, "%s", path);
  }
  free(path);
  if (catalog == kClosed && err != 0) {
    return ErrnoResult(err);
  }
  // A failure that told nothing leaves the catalogue closed; every text then
  // shows its placeholder.
  g_state.catalog = catalog;
  g_state.table = table;
  g_state.table2 = table2;
  return S_OK;
}

HRESULT WQRES_OpenCatalogSimple(const wchar_t* resourceFolder, const wchar_t* catalogPath,
                                const WQErrorTextRow* table) {
  HRESULT hr = WQRES_OpenCatalog(resourceFolder, catalogPath, table, nullptr);
  return hr == S_FALSE ? S_OK : hr;
}

void WQRES_CloseCatalog() {
  if (g_state.catalog == kClosed) {
    return;
  }
  catclose(g_state.catalog);
  // Marks the catalogue closed, so a second call returns early and does not close the handle
  // twice. layerResourceFolder is kept, and WQRES_GetResourceFolder still answers after a close.
  g_state.catalog = kClosed;
  free(g_state.resourceFolder);
  g_state.resourceFolder = nullptr;
}

bool WQRES_IsCatalogOpen() { return g_state.catalog != kClosed; }

const char* WQRES_GetUnopenedCatalogPath() { return g_unopenedPath[0] != '\0' ? g_unopenedPath : nullptr; }

HRESULT WQRES_ChooseLanguage(uint32_t given, uint32_t languageId) {
  if (given != 0) {
    // An explicit id outside the known set falls back to 1033, so the stored language is one of
    // the listed ids.
    g_state.languageId = IsKnownLanguage(languageId) ? languageId : 1033;
    return S_OK;
  }
  static const struct {
    char prefix[3];
    uint32_t id;
  } kByPrefix[] = {{"fr", 1036}, {"en", 1033}, {"de", 1031}, {"es", 1034},
                   {"it", 1040}, {"ko", 1042}, {"nl", 1043}, {"pt", 2070}};
  uint32_t id = 1033;
  const char* lang = getenv("LANG");
  if (lang != nullptr) {
    for (const auto& entry : kByPrefix) {
      // Only the first two letters of LANG count: "de_DE.UTF-8" gives 1031. An unset variable or
      // an unlisted prefix leaves 1033.
      if (strncmp(lang, entry.prefix, 2) == 0) {
        id = entry.id;
        break;
      }
    }
  }
  g_state.languageId = id;
  return S_OK;
}

HRESULT WQRES_OpenLanguageCatalog(uint32_t mode, uint32_t flags, const wchar_t* editionId,
                                  const WQErrorTextRow* table, const WQErrorTextRow* table2) {
  if (mode > 1) {
    return E_INVALIDARG;
  }
  wchar_t fileName[32];
  // The language id goes in as four hex digits: 1036 is 0x40c and gives wqml040c.mdb.
  swprintf(fileName, 32, L"wqml%04x.mdb", static_cast<unsigned>(g_state.languageId));

  wchar_t* folder = nullptr;
  wchar_t* resourceFolder = nullptr;
  HRESULT hr;
  // In mode 1 the catalogue and the resources share one folder, with the edition below it if one
  // is given. In mode 0 the catalogue lies beside the program and the resources in ../Fic. Each
  // later step runs only if the ones before it succeeded, and the pointers start as null so the
  // frees at the end suit every path.
  if (mode == 1) {
    const wchar_t* share =
        (flags & WQRES_FLAG_LOCAL_SHARE) ? WQRES_LOCAL_SHARE_FOLDER : WQRES_SHARE_FOLDER;
    hr = editionId != nullptr ? wqres::JoinPath(share, editionId, &folder)
                              : WQSTR_Duplicate(share, &folder);
    if (SUCCEEDED(hr)) {
      hr = WQSTR_Duplicate(folder, &resourceFolder);
    }
  } else {
    hr = ProgramFolder(&folder);
    if (SUCCEEDED(hr)) {
      hr = wqres::JoinPath(folder, L"../Fic", &resourceFolder);
    }
  }
  wchar_t* catalogPath = nullptr;
  if (SUCCEEDED(hr)) {
    hr = wqres::JoinPath(folder, fileName, &catalogPath);
  }
  if (SUCCEEDED(hr)) {
    free(g_state.layerResourceFolder);
    g_state.layerResourceFolder = nullptr;
    // Stored before the open is tried, so the folder can be asked for even when the catalogue file
    // cannot be opened.
    hr = WQSTR_Duplicate(resourceFolder, &g_state.layerResourceFolder);
  }
  if (SUCCEEDED(hr)) {
    hr = WQRES_OpenCatalog(resourceFolder, catalogPath, table, table2);
    if (hr == S_FALSE) {
      hr = S_OK;
    }
  }
  free(folder);
  free(resourceFolder);
  free(catalogPath);
  return hr;
}

HRESULT WQRES_ReopenCatalog(uint32_t mode, uint32_t flags, const wchar_t* editionId,
                            uint32_t languageId, const WQErrorTextRow* table) {
  // Without the close, the open below would find the old catalogue still in place and keep it,
  // whatever language was chosen.
  WQRES_CloseCatalog();
  WQRES_ChooseLanguage(1, languageId);
  HRESULT hr = WQRES_OpenLanguageCatalog(mode, flags, editionId, table, nullptr);
  return hr == S_FALSE ? S_OK : hr;
}

HRESULT WQRES_GetLanguageId(uint32_t* languageId) {
  if (languageId != nullptr) {
    *languageId = g_state.languageId;
  }
  return S_OK;
}

HRESULT WQRES_GetResourceFolder(wchar_t** out) {
  if (out == nullptr || g_state.layerResourceFolder == nullptr) {
    return E_INVALIDARG;
  }
  // Hands out a copy, so the caller's text survives a later open that frees the stored one.
  return WQSTR_Duplicate(g_state.layerResourceFolder, out);
}

void WQRES_SetProductName(const wchar_t* name, uint32_t length) {
  if (name == nullptr) {
    name = L"#PRODUCTNAME#";
    length = 13;
  }
  g_state.productName = name;
  g_state.productNameLength = length;
}

uint32_t WQLOC_GetUserLcid() {
  const char* candidates[3];
  // Besides returning the name, this switches the character type locale of the whole process to
  // the one from the environment.
  candidates[0] = setlocale(LC_CTYPE, "");
  candidates[1] = getenv("LANG");
  // Declared outside the try block because candidates[2] points into it until the loop below is
  // done.
  std::string deflt;
  try {
    deflt = std::locale("").name();
  } catch (...) {
    // An environment naming a locale that is not installed: no third candidate.
  }
  candidates[2] = deflt.empty() ? nullptr : deflt.c_str();
  const char* name = nullptr;
  for (const char* c : candidates) {
    // Takes the first candidate shaped like "de_DE"; plain "C" is too short and is passed over.
    if (c != nullptr && strlen(c) >= 5 && c[2] == '_') {
      name = c;
      break;
    }
  }
  static const struct {
    char prefix[3];
    uint32_t id;
  } kByPrefix[] = {{"ar", 1025}, {"de", 1031}, {"es", 1034}, {"fr", 1036},
                   {"it", 1040}, {"ja", 1041}, {"ko", 1042}, {"nl", 1043},
                   {"pt", 1046}, {"ru", 1049}, {"zh", 2052}};
  // 0 means that no candidate had a usable form. A usable name with an unlisted prefix, such as
  // "sv_SE", gives 1033, which also covers English.
  uint32_t id = 0;
  if (name != nullptr) {
    id = 1033;
    for (const auto& entry : kByPrefix) {
      if (strncmp(name, entry.prefix, 2) == 0) {
        id = entry.id;
        break;
      }
    }
  }
  return id;
}
