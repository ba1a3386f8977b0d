// Catalogue texts by resource id, the product-name rule, formatting, and the
// message texts of result codes.
#include <nl_types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/wqconv.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqstring.h"
#include "texts/catalog_state.h"

namespace wqres {
wchar_t g_mallocError[] = L"MALLOCERROR";
char g_mallocErrorA[] = "MALLOCERROR";
}  // namespace wqres

using wqres::g_mallocError;
using wqres::g_mallocErrorA;
using wqres::g_state;

namespace {

const wchar_t kPlaceholder[] = L"#PRODUCTNAME#";
constexpr size_t kPlaceholderLength = 13;
constexpr size_t kMarkerLength = 4;

// The raw catalogue entry of an id, or NULL when there is none.
const char* CatalogEntry(uint32_t id) {
  if (!WQRES_IsCatalogOpen()) {
    return nullptr;
  }
  static const char kAbsent[] = "";
  const char* entry = catgets(g_state.catalog, static_cast<int>(id >> 16),
                              static_cast<int>(id & 0xFFFF), kAbsent);
  return entry == kAbsent ? nullptr : entry;
}

bool IsMarked(const wchar_t* text, size_t n) {
  return n >= kMarkerLength &&
         (wcsncmp(text, L"#wq#", kMarkerLength) == 0 || wcsncmp(text, L"#WQ#", kMarkerLength) == 0);
}

bool PlaceholderAt(const wchar_t* text, size_t pos, size_t n) {
  return n - pos >= kPlaceholderLength && wmemcmp(text + pos, kPlaceholder, kPlaceholderLength) == 0;
}

// Copies the text after the marker into dst, replacing placeholders.
void ReplacePlaceholders(wchar_t* dst, const wchar_t* src, size_t n) {
  size_t out = 0;
  for (size_t pos = kMarkerLength; pos < n;) {
    if (PlaceholderAt(src, pos, n)) {
      wmemmove(dst + out, g_state.productName, g_state.productNameLength);
      out += g_state.productNameLength;
      pos += kPlaceholderLength;
    } else {
      dst[out++] = src[pos++];
    }
  }
  dst[out] = L'\0';
}

}  // namespace

wchar_t* WQRES_ApplyProductName(wchar_t* text) {
  if (text == nullptr || text == g_mallocError) {
    return text;
  }
  size_t n = wcslen(text);
  if (!IsMarked(text, n)) {
    return text;
  }
  size_t length = g_state.productNameLength;
  if (length <= kPlaceholderLength) {
    // Never longer than the text it replaces, so the writer stays behind the
    // reader and the work is done in place.
    ReplacePlaceholders(text, text, n);
    return text;
  }
  size_t count = 0;
  for (size_t pos = kMarkerLength; pos < n;) {
    if (PlaceholderAt(text, pos, n)) {
      ++count;
      pos += kPlaceholderLength;
    } else {
      ++pos;
    }
  }
  size_t chars = n - 3 + count * (length - kPlaceholderLength);
  wchar_t* bigger = static_cast<wchar_t*>(malloc(chars * sizeof(wchar_t)));
  if (bigger == nullptr) {
    return text;
  }
  ReplacePlaceholders(bigger, text, n);
  free(text);
  return bigger;
}

wchar_t* WQRES_FormatMissingText(uint32_t id) {
  wchar_t* text = nullptr;
  if (FAILED(WQSTR_FormatAlloc(&text, L"[RESID%u]", id))) {
    return g_mallocError;
  }
  return text;
}

wchar_t* WQRES_LoadString(uint32_t id) {
  const char* entry = CatalogEntry(id);
  if (entry != nullptr) {
    wchar_t* text = nullptr;
    if (SUCCEEDED(WQUTF8_ToWide(entry, &text))) {
      return WQRES_ApplyProductName(text);
    }
  }
  return WQRES_FormatMissingText(id);
}

void WQRES_FreeString(wchar_t* text) {
  if (text != g_mallocError) {
    free(text);
  }
}

wchar_t* WQRES_FormatStringV(uint32_t id, va_list args) {
  wchar_t* format = WQRES_LoadString(id);
  if (format == g_mallocError) {
    return format;
  }
  wchar_t* text = nullptr;
  HRESULT hr = WQSTR_FormatAllocV(&text, format, args);
  WQRES_FreeString(format);
  return SUCCEEDED(hr) ? text : WQRES_FormatMissingText(id);
}

wchar_t* WQRES_FormatString(uint32_t id, ...) {
  va_list args;
  va_start(args, id);
  wchar_t* text = WQRES_FormatStringV(id, args);
  va_end(args);
  return text;
}

wchar_t* WQRES_FormatTraceStringV(uint32_t id, va_list args) {
  wchar_t* format = WQRES_LoadString(id);
  if (format == g_mallocError) {
    return format;
  }
  wchar_t* text = nullptr;
  HRESULT hr = WQSTR_FormatAllocV(&text, format, args);
  WQRES_FreeString(format);
  return SUCCEEDED(hr) ? text : g_mallocError;
}

// ---------------------------------------------------------------------------
// Narrow family: the entry's bytes as they are.

char* WQRES_MissingTextA(uint32_t id) {
  char* text = static_cast<char*>(malloc(50));
  if (text == nullptr) {
    return g_mallocErrorA;
  }
  snprintf(text, 50, "[RESID%u]", id);
  return text;
}

char* WQRES_LoadStringA(uint32_t id) {
  const char* entry = CatalogEntry(id);
  if (entry != nullptr) {
    char* copy = strdup(entry);
    if (copy != nullptr) {
      return copy;
    }
  }
  return WQRES_MissingTextA(id);
}

char* WQRES_FormatStringAV(uint32_t id, va_list args) {
  const char* entry = CatalogEntry(id);
  if (entry != nullptr) {
    char* text = WQSTR_FormatNarrowV(entry, args);
    if (text != nullptr) {
      return text;
    }
  }
  return WQRES_MissingTextA(id);
}

char* WQRES_FormatStringA(uint32_t id, ...) {
  va_list args;
  va_start(args, id);
  char* text = WQRES_FormatStringAV(id, args);
  va_end(args);
  return text;
}

void WQRES_FreeStringA(char* text) {
  if (text != g_mallocErrorA) {
    free(text);
  }
}

// ---------------------------------------------------------------------------
// Result codes.

namespace {

wchar_t* FormatFromTable(const WQErrorTextRow* table, HRESULT code, const wchar_t* fallback,
                         va_list args) {
  if (table != nullptr) {
    for (const WQErrorTextRow* row = table; row->resId != 0; ++row) {
      if (row->code == static_cast<uint32_t>(code)) {
        return WQRES_FormatStringV(row->resId, args);
      }
    }
  }
  wchar_t* text = nullptr;
  if (FAILED(WQSTR_FormatAlloc(&text, fallback != nullptr ? fallback : L"Error 0x%08X",
                               static_cast<unsigned>(code)))) {
    return g_mallocError;
  }
  return text;
}

}  // namespace

wchar_t* WQRES_FormatErrorMessageV(HRESULT code, const wchar_t* fallback, va_list args) {
  return FormatFromTable(g_state.table, code, fallback, args);
}

wchar_t* WQRES_FormatErrorMessage(HRESULT code, const wchar_t* fallback, ...) {
  va_list args;
  va_start(args, fallback);
  wchar_t* text = WQRES_FormatErrorMessageV(code, fallback, args);
  va_end(args);
  return text;
}

void WQRES_FreeErrorMessage(wchar_t* text) { WQRES_FreeString(text); }

wchar_t* WQRES_FormatErrorMessage2V(HRESULT code, va_list args) {
  return FormatFromTable(g_state.table2, code, nullptr, args);
}

wchar_t* WQRES_FormatErrorMessage2(HRESULT code, ...) {
  va_list args;
  va_start(args, code);
  wchar_t* text = WQRES_FormatErrorMessage2V(code, args);
  va_end(args);
  return text;
}

void WQRES_FreeErrorMessage2(wchar_t* text) { WQRES_FreeString(text); }
