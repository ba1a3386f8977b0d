// Text helpers of the XML layer: escaping, XPath string literals, the
// character test, UTF-8 conversion and the libxml2 set-up.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqstring.h"
#include "xml/xml_objects.h"

namespace {

void SilentGeneric(void*, const char*, ...) {}
void SilentStructured(void*, xmlErrorPtr) {}

std::once_flag g_libraryOnce;

// The parser's reason for the last failed load on this thread.
thread_local std::string g_parseError;

}  // namespace

void WQXML_NoteParseResult(bool parsed) {
  g_parseError.clear();
  if (parsed) {
    return;
  }
  const xmlError* error = xmlGetLastError();
  if (error == nullptr || error->message == nullptr) {
    g_parseError = "the document is empty or not XML";
    return;
  }
  std::string message = error->message;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  g_parseError = error->line > 0 ? "line " + std::to_string(error->line) + ": " + message : message;
}

wchar_t* WQXML_TakeParseError() {
  if (g_parseError.empty()) {
    return nullptr;
  }
  wchar_t* text = nullptr;
  // The parser's text is UTF-8, or ASCII with a byte it quotes.
  if (FAILED(WQUTF8_ToWide(g_parseError.c_str(), &text))) {
    text = nullptr;
  }
  g_parseError.clear();
  return text;
}

void WQXML_EnterLibrary() {
  std::call_once(g_libraryOnce, [] { xmlInitParser(); });
  // libxml2 keeps its error handlers per thread.
  thread_local bool silenced = false;
  if (!silenced) {
    xmlSetGenericErrorFunc(nullptr, SilentGeneric);
    xmlSetStructuredErrorFunc(nullptr, SilentStructured);
    silenced = true;
  }
  xmlResetLastError();
}

HRESULT WQXML_ToUtf8(const wchar_t* text, char** out) { return WQUTF8_FromWide(text, out); }

HRESULT WQXML_FromUtf8(const xmlChar* text, wchar_t** out) {
  return WQUTF8_ToWideEx(reinterpret_cast<const char*>(text), WQCONV_REFUSE_NUL, out);
}

bool WQXML_IsXmlText(const wchar_t* text) {
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                   (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!allowed) {
      return false;
    }
  }
  return true;
}

HRESULT WQXML_EscapeText(const wchar_t* text, wchar_t** out) {
  WQRTC_CHECK(text != nullptr && out != nullptr);
  if (text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t length = wcslen(text);
  // Every character becomes at most six ("&quot;").
  if (length > (SIZE_MAX / sizeof(wchar_t) - 1) / 6) {
    return E_OUTOFMEMORY;
  }
  wchar_t* result = static_cast<wchar_t*>(malloc((length * 6 + 1) * sizeof(wchar_t)));
  if (result == nullptr) {
    return E_OUTOFMEMORY;
  }
  wchar_t* w = result;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    const wchar_t* replacement = nullptr;
    switch (*p) {
      case L'>':
        replacement = L"&gt;";
        break;
      case L'<':
        replacement = L"&lt;";
        break;
      case L'&':
        replacement = L"&amp;";
        break;
      case L'"':
        replacement = L"&quot;";
        break;
      case L'\r':
        replacement = L"&#13;";
        break;
      default:
        *w++ = *p;
        continue;
    }
    for (const wchar_t* r = replacement; *r != L'\0'; ++r) {
      *w++ = *r;
    }
  }
  *w = L'\0';
  *out = result;
  return S_OK;
}

HRESULT WQXML_QuoteXPathLiteral(const wchar_t* value, wchar_t** out) {
  WQRTC_CHECK(value != nullptr && out != nullptr);
  if (value == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  if (wcspbrk(value, L"'\"") == nullptr) {
    return WQSTR_FormatAlloc(out, L"'%ls'", value);
  }
  // concat() needs two arguments: a lone quote character stands alone.
  if (wcscmp(value, L"'") == 0) {
    return WQSTR_Duplicate(L"\"'\"", out);
  }
  if (wcscmp(value, L"\"") == 0) {
    return WQSTR_Duplicate(L"'\"'", out);
  }
  WQStringBuffer buffer;
  WQSTRBUF_Init(&buffer);
  HRESULT hr = WQSTRBUF_Append(&buffer, L"concat(");
  bool first = true;
  for (const wchar_t* p = value; SUCCEEDED(hr) && *p != L'\0'; first = false) {
    if (*p == L'"') {
      hr = WQSTRBUF_Append(&buffer, first ? L"'\"'" : L", '\"'");
      ++p;
    } else if (*p == L'\'') {
      hr = WQSTRBUF_Append(&buffer, first ? L"\"'\"" : L", \"'\"");
      ++p;
    } else {
      size_t run = wcscspn(p, L"'\"");
      hr = WQSTRBUF_AppendFormat(&buffer, first ? L"'%.*ls'" : L",'%.*ls'", static_cast<int>(run), p);
      p += run;
    }
  }
  if (SUCCEEDED(hr)) {
    hr = WQSTRBUF_Append(&buffer, L")");
  }
  if (FAILED(hr)) {
    WQSTRBUF_Free(&buffer);
    return hr;
  }
  *out = WQSTRBUF_Detach(&buffer);
  return S_OK;
}
