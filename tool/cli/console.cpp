// Console output: wide formats written in the locale's code set, catalogue
// texts through the text provider, result-code messages and the output hook.
#include "tool/console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqescape.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"
#include "tool/wqapp.h"
#include "cli/console_internal.h"

namespace {

WQConsoleTextFunc g_textFunc = nullptr;
WQConsoleFreeFunc g_freeFunc = nullptr;
const wchar_t* const* g_stringTable = nullptr;
uint32_t g_stringCount = 0;
uint32_t g_indentWidth = 2;
uint32_t g_lineWidth = 80;
ConsoleOutputHook g_hook = nullptr;
bool g_outputMirror = true;
bool g_inputMirror = true;
bool g_callbackSet = false;
void* g_callback = nullptr;
void* g_callbackContext = nullptr;
wchar_t* g_reservedText = nullptr;
// The first failed write or flush of standard output: a listing cut short
// must not end as a success.
HRESULT g_outputFailure = S_OK;

// Resource id of the fallback format for result codes without a text.
constexpr uint32_t kErrorFallbackId = 0x30007;

HRESULT ErrnoOrWriteFault(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return hr == S_OK ? E_WRITE_FAULT : hr;
}

void NoteOutputFailure(HRESULT hr) {
  if (g_outputFailure == S_OK) {
    g_outputFailure = hr;
  }
}

HRESULT WriteNarrow(FILE* stream, const char* text) {
  // Standard output is buffered and standard error is not: without this an
  // error would overtake the lines before it when both go to one pipe.
  if (stream == stderr && fflush(stdout) == EOF) {
    NoteOutputFailure(ErrnoOrWriteFault(errno));
  }
  if (fputs(text, stream) == EOF) {
    HRESULT hr = ErrnoOrWriteFault(errno);
    if (stream == stdout) {
      NoteOutputFailure(hr);
    }
    return hr;
  }
  return S_OK;
}

HRESULT VPrint(FILE* stream, const wchar_t* format, va_list args) {
  if (g_hook != nullptr && g_outputMirror) {
    va_list copy;
    va_copy(copy, args);
    g_hook(1, format, &copy);
    va_end(copy);
  }
  // Names, labels and subjects come from files, certificates and command
  // lines: none may steer the terminal or start a line; only the format
  // lays the output out.
  wchar_t* text = nullptr;
  HRESULT hr = WQSTR_FormatShownV(&text, format, args, false);
  if (FAILED(hr)) {
    return hr;
  }
  char* narrow = nullptr;
  hr = WQSTR_WideToLocale(text, &narrow);
  free(text);
  if (FAILED(hr)) {
    // A code set that cannot carry the text (LANG=C): escaped, the listing
    // goes on.
    hr = WQSTR_FormatShownV(&text, format, args, true);
    if (SUCCEEDED(hr)) {
      hr = WQSTR_WideToLocale(text, &narrow);
      free(text);
    }
  }
  if (FAILED(hr)) {
    return hr;
  }
  hr = WriteNarrow(stream, narrow);
  free(narrow);
  return hr;
}

HRESULT Print(FILE* stream, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = VPrint(stream, format, args);
  va_end(args);
  return hr;
}

HRESULT VPrintLine(FILE* stream, const wchar_t* format, va_list args) {
  HRESULT hr = VPrint(stream, format, args);
  if (FAILED(hr)) {
    return hr;
  }
  return Print(stream, L"\n");
}

HRESULT VPrintRes(FILE* stream, bool line, uint32_t id, va_list args) {
  wchar_t* format = ConsoleLoadResText(id);
  if (format == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = line ? VPrintLine(stream, format, args) : VPrint(stream, format, args);
  ConsoleFreeResText(format);
  return hr;
}

// A failure about a file names it, as "vyrcmd: <file>: <text> (0x...)": the
// code's text loses its full stop there, and the code is shown unless the
// text already holds it. Without a subject the line is
// "vyrcmd: <text> (0x...)". The text keeps its case: a translation's
// leading noun must stay as the translator wrote it.
std::wstring LineWithSubject(const wchar_t* subject, const wchar_t* message, HRESULT code) {
  std::wstring text = message;
  wchar_t hex[16];
  swprintf(hex, 16, L"%08X", static_cast<unsigned>(code));
  const bool hasCode = text.find(hex) != std::wstring::npos;
  if (!hasCode) {
    while (!text.empty() && (text.back() == L'.' || text.back() == L' ' || text.back() == L'\n')) {
      text.pop_back();
    }
  }
  const wchar_t* program = ProgramName != nullptr && *ProgramName != L'\0' ? ProgramName : L"vyrcmd";
  std::wstring line = program;
  if (subject != nullptr) {
    line += L": ";
    line += subject;
  }
  line += L": ";
  line += text;
  if (!hasCode) {
    line += L" (0x";
    line += hex;
    line += L")";
  }
  return line;
}

HRESULT PrintWithSubject(FILE* stream, bool line, const wchar_t* subject, const wchar_t* message,
                         HRESULT code) {
  const std::wstring text = LineWithSubject(subject, message, code);
  return line ? Print(stream, L"%ls\n", text.c_str()) : Print(stream, L"%ls", text.c_str());
}

// A failure told on the console is told in the same words in the command
// log, unless the console is being copied there already.
HRESULT TellWithSubject(const wchar_t* subject, const wchar_t* message, HRESULT code) {
  const std::wstring text = LineWithSubject(subject, message, code);
  if (g_hook == nullptr || !g_outputMirror) {
    WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_ERROR, L"%ls", text.c_str());
  }
  return Print(stderr, L"%ls\n", text.c_str());
}

// The message of a code is formatted once and written as plain text.
HRESULT VPrintError(FILE* stream, bool line, uint32_t fallbackId, HRESULT code, va_list args) {
  // Without a catalogue the fallback resource is only a placeholder, which
  // would hide the code; the built-in fallback shows it.
  wchar_t* fallback = nullptr;
  if (g_textFunc != nullptr || WQRES_IsCatalogOpen()) {
    fallback = ConsoleLoadResText(fallbackId);
  }
  wchar_t* message = WQRES_FormatErrorMessageV(code, fallback, args);
  if (fallback != nullptr) {
    ConsoleFreeResText(fallback);
  }
  wchar_t* subject = WQERR_TakeFailureSubject(code);
  HRESULT hr = S_OK;
  if (subject != nullptr && message != nullptr) {
    hr = PrintWithSubject(stream, line, subject, message, code);
  } else {
    hr = line ? Print(stream, L"%ls\n", message) : Print(stream, L"%ls", message);
  }
  free(subject);
  WQRES_FreeErrorMessage(message);
  return hr;
}

// The failure whose explaining line a command has written.
HRESULT g_toldFailure = S_OK;

HRESULT PrintBlanks(uint32_t count) {
  if (count == 0) {
    return S_OK;
  }
  return Print(stdout, L"%*ls", static_cast<int>(count), L"");
}

HRESULT AsOk(HRESULT hr) { return hr > 0 ? S_OK : hr; }

}  // namespace

// ---------------------------------------------------------------------------
// Text provider.

wchar_t* ConsoleLoadResText(uint32_t id) {
  if (g_textFunc != nullptr) {
    return g_textFunc(id);
  }
  return WQRES_LoadString(id);
}

void ConsoleFreeResText(wchar_t* text) {
  if (g_textFunc != nullptr) {
    if (g_freeFunc != nullptr) {
      g_freeFunc(text);
    }
    return;
  }
  WQRES_FreeString(text);
}

bool ConsoleTextProviderIsHalfInstalled() { return (g_textFunc == nullptr) != (g_freeFunc == nullptr); }

namespace {

wchar_t* StringTableText(uint32_t id) {
  if (id < g_stringCount) {
    return const_cast<wchar_t*>(g_stringTable[id]);
  }
  static wchar_t missing[26];
  if (swprintf(missing, 26, L"MISSING RESID=%u", id) < 0) {
    return nullptr;
  }
  return missing;
}

void StringTableFree(wchar_t*) {}

}  // namespace

void ConsoleSetTextProvider(WQConsoleTextFunc textFunc) { g_textFunc = textFunc; }
void ConsoleSetTextFree(WQConsoleFreeFunc freeFunc) { g_freeFunc = freeFunc; }

void ConsoleUseStringTable(const wchar_t* const* table) {
  WQRTC_CHECK(table != nullptr);
  if (table == nullptr) {
    return;
  }
  uint32_t count = 0;
  while (table[count] != nullptr) {
    ++count;
  }
  g_stringTable = table;
  g_stringCount = count;
  g_textFunc = StringTableText;
  g_freeFunc = StringTableFree;
}

void ConsoleSetIndentWidth(uint32_t width) { g_indentWidth = width; }
void ConsoleSetLineWidth(uint32_t width) { g_lineWidth = width; }

void SetOutputHook(ConsoleOutputHook hook) {
  g_hook = hook;
  g_outputMirror = true;
  g_inputMirror = true;
}

void SetOutputMirror(bool on) { g_outputMirror = on; }
void SetInputMirror(bool on) { g_inputMirror = on; }

HRESULT ConsoleSetCallback(void* function, void* context) {
  if (g_callbackSet) {
    return E_UNEXPECTED;
  }
  g_callbackSet = true;
  g_callback = function;
  g_callbackContext = context;
  return S_OK;
}

void ConsoleMirrorInput(const wchar_t* line) {
  if (g_hook != nullptr && g_inputMirror) {
    g_hook(0, line, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Output family.

// The variadic form of a call whose only fixed argument is `param`.
#define WQ_CONSOLE_VARIADIC(name, vname, type, param) \
  HRESULT name(type param, ...) {                     \
    va_list args;                                     \
    va_start(args, param);                            \
    HRESULT hr = vname(param, args);                  \
    va_end(args);                                     \
    return hr;                                        \
  }

HRESULT ConsolePrintV(const wchar_t* format, va_list args) { return AsOk(VPrint(stdout, format, args)); }

namespace {

void MirrorOnly(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  g_hook(1, format, &args);
  va_end(args);
}

}  // namespace

HRESULT ConsolePrintLineLoggedAs(const wchar_t* logged, const wchar_t* format, ...) {
  const bool mirror = g_outputMirror;
  if (g_hook != nullptr && mirror) {
    MirrorOnly(L"%ls", logged);
  }
  g_outputMirror = false;
  va_list args;
  va_start(args, format);
  HRESULT hr = VPrint(stdout, format, args);
  va_end(args);
  g_outputMirror = mirror;
  return AsOk(FAILED(hr) ? hr : Print(stdout, L"\n"));
}
HRESULT ConsolePrintLineV(const wchar_t* format, va_list args) {
  return AsOk(VPrintLine(stdout, format, args));
}
HRESULT ConsolePrintErrV(const wchar_t* format, va_list args) { return AsOk(VPrint(stderr, format, args)); }
HRESULT ConsolePrintErrLineV(const wchar_t* format, va_list args) {
  return AsOk(VPrintLine(stderr, format, args));
}
HRESULT ConsolePrintResV(uint32_t id, va_list args) { return AsOk(VPrintRes(stdout, false, id, args)); }
HRESULT ConsolePrintResLineV(uint32_t id, va_list args) {
  return AsOk(VPrintRes(stdout, true, id, args));
}
HRESULT ConsolePrintResErrV(uint32_t id, va_list args) { return AsOk(VPrintRes(stderr, false, id, args)); }
HRESULT ConsolePrintResErrLineV(uint32_t id, va_list args) {
  return AsOk(VPrintRes(stderr, true, id, args));
}
HRESULT ConsolePrintErrorV(HRESULT code, va_list args) {
  return AsOk(VPrintError(stdout, false, kErrorFallbackId, code, args));
}
HRESULT ConsolePrintErrorLineV(HRESULT code, va_list args) {
  return AsOk(VPrintError(stdout, true, kErrorFallbackId, code, args));
}
HRESULT ConsolePrintErrorErrV(HRESULT code, va_list args) {
  return AsOk(VPrintError(stderr, false, kErrorFallbackId, code, args));
}
HRESULT ConsolePrintErrorErrLineV(HRESULT code, va_list args) {
  return AsOk(VPrintError(stderr, true, kErrorFallbackId, code, args));
}
HRESULT ConsolePrintResErrorV(uint32_t fallbackId, HRESULT code, va_list args) {
  return AsOk(VPrintError(stdout, false, fallbackId, code, args));
}
HRESULT ConsolePrintResErrorLineV(uint32_t fallbackId, HRESULT code, va_list args) {
  return AsOk(VPrintError(stdout, true, fallbackId, code, args));
}
HRESULT ConsolePrintResErrorErrV(uint32_t fallbackId, HRESULT code, va_list args) {
  return AsOk(VPrintError(stderr, false, fallbackId, code, args));
}
HRESULT ConsolePrintResErrorErrLineV(uint32_t fallbackId, HRESULT code, va_list args) {
  return AsOk(VPrintError(stderr, true, fallbackId, code, args));
}

HRESULT ConsoleTellFailure(HRESULT cause, HRESULT result, const wchar_t* about) {
  wchar_t* fallback = nullptr;
  if (g_textFunc != nullptr || WQRES_IsCatalogOpen()) {
    fallback = ConsoleLoadResText(kErrorFallbackId);
  }
  wchar_t* message = WQRES_FormatErrorMessage(cause, fallback);
  if (fallback != nullptr) {
    ConsoleFreeResText(fallback);
  }
  wchar_t* noted = WQERR_TakeFailureSubject(cause);
  const wchar_t* subject = about != nullptr ? about : noted;
  HRESULT hr = message != nullptr ? TellWithSubject(subject, message, cause) : E_OUTOFMEMORY;
  free(noted);
  WQRES_FreeErrorMessage(message);
  g_toldFailure = result;
  return AsOk(hr);
}

namespace {

HRESULT TellFailureAboutResV(HRESULT result, const wchar_t* about, uint32_t id, va_list args) {
  wchar_t* format = ConsoleLoadResText(id);
  if (format == nullptr) {
    return E_OUTOFMEMORY;
  }
  wchar_t* text = nullptr;
  HRESULT hr = WQSTR_FormatAllocV(&text, format, args);
  ConsoleFreeResText(format);
  if (SUCCEEDED(hr)) {
    hr = TellWithSubject(about, text, result);
  }
  free(text);
  g_toldFailure = result;
  return AsOk(hr);
}

}  // namespace

HRESULT ConsoleTellFailureResV(HRESULT result, uint32_t id, va_list args) {
  return TellFailureAboutResV(result, nullptr, id, args);
}

HRESULT ConsoleTellFailureAboutRes(HRESULT result, const wchar_t* about, uint32_t id, ...) {
  va_list args;
  va_start(args, id);
  HRESULT hr = TellFailureAboutResV(result, about, id, args);
  va_end(args);
  return hr;
}

HRESULT ConsoleTellFailureRes(HRESULT result, uint32_t id, ...) {
  va_list args;
  va_start(args, id);
  HRESULT hr = ConsoleTellFailureResV(result, id, args);
  va_end(args);
  return hr;
}

HRESULT ConsoleFinishOutput() {
  errno = 0;
  if (fflush(stdout) == EOF) {
    NoteOutputFailure(ErrnoOrWriteFault(errno));
  } else if (ferror(stdout)) {
    NoteOutputFailure(E_WRITE_FAULT);
  }
  return g_outputFailure;
}

bool ConsoleTakeToldFailure(HRESULT result) {
  const bool told = FAILED(result) && g_toldFailure == result;
  g_toldFailure = S_OK;
  return told;
}

HRESULT ConsolePrintIndentedV(uint32_t level, const wchar_t* format, va_list args) {
  HRESULT hr = PrintBlanks(level * g_indentWidth);
  return AsOk(FAILED(hr) ? hr : VPrint(stdout, format, args));
}

HRESULT ConsolePrintIndentedLineV(uint32_t level, const wchar_t* format, va_list args) {
  HRESULT hr = PrintBlanks(level * g_indentWidth);
  return AsOk(FAILED(hr) ? hr : VPrintLine(stdout, format, args));
}

HRESULT ConsolePrintHexDumpV(uint32_t level, const uint8_t* bytes, uint32_t count,
                             const wchar_t* format, va_list args) {
  int64_t rowWidth = static_cast<int64_t>(g_lineWidth) -
                     static_cast<int64_t>(g_indentWidth) * (static_cast<int64_t>(level) + 1);
  int64_t perRow = rowWidth / 3;
  if (perRow <= 0 || (count > 0 && bytes == nullptr)) {
    return E_INVALIDARG;
  }
  HRESULT hr = ConsolePrintIndentedLineV(level, format, args);
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    if (i % perRow == 0) {
      hr = PrintBlanks((level + 1) * g_indentWidth);
    }
    if (SUCCEEDED(hr)) {
      hr = Print(stdout, L"%.02X ", static_cast<unsigned>(bytes[i]));
    }
    if (SUCCEEDED(hr) && ((i + 1) % perRow == 0 || i + 1 == count)) {
      hr = Print(stdout, L"\n");
    }
  }
  return AsOk(hr);
}

WQ_CONSOLE_VARIADIC(ConsolePrint, ConsolePrintV, const wchar_t*, format)
WQ_CONSOLE_VARIADIC(ConsolePrintLine, ConsolePrintLineV, const wchar_t*, format)
WQ_CONSOLE_VARIADIC(ConsolePrintErr, ConsolePrintErrV, const wchar_t*, format)
WQ_CONSOLE_VARIADIC(ConsolePrintErrLine, ConsolePrintErrLineV, const wchar_t*, format)
WQ_CONSOLE_VARIADIC(ConsolePrintRes, ConsolePrintResV, uint32_t, id)
WQ_CONSOLE_VARIADIC(ConsolePrintResLine, ConsolePrintResLineV, uint32_t, id)
WQ_CONSOLE_VARIADIC(ConsolePrintResErr, ConsolePrintResErrV, uint32_t, id)
WQ_CONSOLE_VARIADIC(ConsolePrintResErrLine, ConsolePrintResErrLineV, uint32_t, id)
WQ_CONSOLE_VARIADIC(ConsolePrintError, ConsolePrintErrorV, HRESULT, code)
WQ_CONSOLE_VARIADIC(ConsolePrintErrorLine, ConsolePrintErrorLineV, HRESULT, code)
WQ_CONSOLE_VARIADIC(ConsolePrintErrorErr, ConsolePrintErrorErrV, HRESULT, code)
WQ_CONSOLE_VARIADIC(ConsolePrintErrorErrLine, ConsolePrintErrorErrLineV, HRESULT, code)
#undef WQ_CONSOLE_VARIADIC

HRESULT ConsolePrintResError(uint32_t fallbackId, HRESULT code, ...) {
  va_list args;
  va_start(args, code);
  HRESULT hr = ConsolePrintResErrorV(fallbackId, code, args);
  va_end(args);
  return hr;
}

HRESULT ConsolePrintResErrorLine(uint32_t fallbackId, HRESULT code, ...) {
  va_list args;
  va_start(args, code);
  HRESULT hr = ConsolePrintResErrorLineV(fallbackId, code, args);
  va_end(args);
  return hr;
}

HRESULT ConsolePrintResErrorErr(uint32_t fallbackId, HRESULT code, ...) {
  va_list args;
  va_start(args, code);
  HRESULT hr = ConsolePrintResErrorErrV(fallbackId, code, args);
  va_end(args);
  return hr;
}

HRESULT ConsolePrintResErrorErrLine(uint32_t fallbackId, HRESULT code, ...) {
  va_list args;
  va_start(args, code);
  HRESULT hr = ConsolePrintResErrorErrLineV(fallbackId, code, args);
  va_end(args);
  return hr;
}

HRESULT ConsolePrintIndented(uint32_t level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = ConsolePrintIndentedV(level, format, args);
  va_end(args);
  return hr;
}

HRESULT ConsolePrintIndentedLine(uint32_t level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = ConsolePrintIndentedLineV(level, format, args);
  va_end(args);
  return hr;
}

HRESULT ConsolePrintHexDump(uint32_t level, const uint8_t* bytes, uint32_t count,
                            const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = ConsolePrintHexDumpV(level, bytes, count, format, args);
  va_end(args);
  return hr;
}

HRESULT ConsoleReserveText(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = 0;
  HRESULT hr = WQSTR_FormatLengthV(&length, format, args);
  va_end(args);
  if (FAILED(hr)) {
    return hr;
  }
  free(g_reservedText);
  g_reservedText = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  return g_reservedText != nullptr ? S_OK : E_OUTOFMEMORY;
}

void ConsoleFreeReservedText() {
  free(g_reservedText);
  g_reservedText = nullptr;
}

bool ConsoleIsInteractiveInput() { return true; }
bool ConsoleIsInteractiveOutput() { return true; }
