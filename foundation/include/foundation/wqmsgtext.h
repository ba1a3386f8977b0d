// Message-catalogue texts: every text shown to a user is a 32-bit resource
// id (set = id >> 16, message = id & 0xFFFF) looked up in the X/Open message
// catalogue of the user's language.
//
// Texts handed back are new malloc blocks, or the static "MALLOCERROR" text
// when memory ran out; free them only with the free function named beside
// the call, which leaves the static text alone.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "foundation/wqtypes.h"

// {result code, resource id}; a row with resource id 0 ends a table.
struct WQErrorTextRow {
  uint32_t code;
  uint32_t resId;
};

// {id, reserved (0), path relative to the resource folder}; id 0 ends a table.
struct WQResourceFileRow {
  uint32_t id;
  uint32_t reserved;
  const wchar_t* path;
};

// The system's error-text table: the known result codes with their catalogue
// messages (set 1 and, for container codes, set 16).
extern const WQErrorTextRow g_WQSystemErrorTexts[];
// The resource files that sit beside the catalogue.
extern const WQResourceFileRow g_WQResourceFiles[];

// Share folders searched for the edition's catalogue folder.
inline constexpr const wchar_t* WQRES_SHARE_FOLDER = L"/usr/share/korvo";
inline constexpr const wchar_t* WQRES_LOCAL_SHARE_FOLDER = L"/usr/local/share/korvo";

// Start-up flag: the product is installed under the local share folder.
inline constexpr uint32_t WQRES_FLAG_LOCAL_SHARE = 0x10;

// ---------------------------------------------------------------------------
// Opening and closing.

// Keeps a copy of resourceFolder and opens catalogPath with catopen; S_FALSE
// when a catalogue is already open. The tables are not copied and must
// outlive the catalogue.
HRESULT WQRES_OpenCatalog(const wchar_t* resourceFolder, const wchar_t* catalogPath,
                          const WQErrorTextRow* table, const WQErrorTextRow* table2);
HRESULT WQRES_OpenCatalogSimple(const wchar_t* resourceFolder, const wchar_t* catalogPath,
                                const WQErrorTextRow* table);
void WQRES_CloseCatalog();
bool WQRES_IsCatalogOpen();
// The catalogue file that the last WQRES_OpenCatalog failed to open (in the
// locale's character set), or NULL. Kept after the catalogue closes, so
// start-up can still name the file when nothing else can be reported.
const char* WQRES_GetUnopenedCatalogPath();

// given != 0: use languageId (unknown ids become 1033); else LANG decides.
HRESULT WQRES_ChooseLanguage(uint32_t given, uint32_t languageId);
// mode 1: the catalogue of the installed product (share folder joined with
// the edition id); mode 0: beside the running program.
HRESULT WQRES_OpenLanguageCatalog(uint32_t mode, uint32_t flags, const wchar_t* editionId,
                                  const WQErrorTextRow* table, const WQErrorTextRow* table2);
HRESULT WQRES_ReopenCatalog(uint32_t mode, uint32_t flags, const wchar_t* editionId,
                            uint32_t languageId, const WQErrorTextRow* table);
HRESULT WQRES_GetLanguageId(uint32_t* languageId);
// New copy of the resource folder; E_INVALIDARG before start-up.
HRESULT WQRES_GetResourceFolder(wchar_t** out);

// The text that replaces "#PRODUCTNAME#" in marked texts; kept, not copied.
void WQRES_SetProductName(const wchar_t* name, uint32_t length);
// Removes a leading "#wq#" / "#WQ#" marker and replaces "#PRODUCTNAME#";
// takes ownership of text and returns the (possibly new) text.
wchar_t* WQRES_ApplyProductName(wchar_t* text);

// ---------------------------------------------------------------------------
// Texts.

wchar_t* WQRES_LoadString(uint32_t id);
wchar_t* WQRES_FormatString(uint32_t id, ...);
wchar_t* WQRES_FormatStringV(uint32_t id, va_list args);
wchar_t* WQRES_FormatTraceStringV(uint32_t id, va_list args);
wchar_t* WQRES_FormatMissingText(uint32_t id);
void WQRES_FreeString(wchar_t* text);

char* WQRES_LoadStringA(uint32_t id);
char* WQRES_FormatStringA(uint32_t id, ...);
char* WQRES_FormatStringAV(uint32_t id, va_list args);
char* WQRES_MissingTextA(uint32_t id);
void WQRES_FreeStringA(char* text);

// The catalogue text of a result code formatted with args, or fallback
// (default "Error 0x%08X") formatted with the code alone.
wchar_t* WQRES_FormatErrorMessage(HRESULT code, const wchar_t* fallback, ...);
wchar_t* WQRES_FormatErrorMessageV(HRESULT code, const wchar_t* fallback, va_list args);
void WQRES_FreeErrorMessage(wchar_t* text);
wchar_t* WQRES_FormatErrorMessage2(HRESULT code, ...);
wchar_t* WQRES_FormatErrorMessage2V(HRESULT code, va_list args);
void WQRES_FreeErrorMessage2(wchar_t* text);

// Reads a resource file whole (an empty file gives *buffer NULL, *size 0);
// free the buffer with free(). E_NOTFOUND for an id without row.
HRESULT WQRES_LoadResourceFile(uint32_t id, uint8_t** buffer, uint32_t* size);

// Windows locale id of the user's language, 0 when unknown.
uint32_t WQLOC_GetUserLcid();
