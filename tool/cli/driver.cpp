// Command driver: the usage line, the command list, help pages, dispatch of
// one command or of the lines of a response file, and the hidden commands.
#include "tool/driver.h"

#include <langinfo.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqstring.h"
#include "tool/commands.h"
#include "tool/console.h"
#include "tool/options.h"
#include "cli/driver_internal.h"

namespace {

constexpr uint32_t kPauseMessage = 0x601AF;

const WQCommandRow* g_echoTable = nullptr;

bool SameNoCase(const wchar_t* a, const wchar_t* b) {
  return a != nullptr && b != nullptr && wcscasecmp(a, b) == 0;
}

const wchar_t* BaseName(const wchar_t* argv0) {
  if (argv0 == nullptr) {
    return L"";
  }
  const wchar_t* slash = wcsrchr(argv0, L'/');
  return slash != nullptr ? slash + 1 : argv0;
}

bool IsEmptyTable(const WQCommandRow* table) { return table == nullptr || table->shortName == nullptr; }

HRESULT AsOk(HRESULT hr) { return hr > 0 ? S_OK : hr; }

HRESULT RunResponseFile(const wchar_t* name, int extra, wchar_t** extraWords,
                        const WQCommandRow* table) {
  WQCommandLineList list{};
  HRESULT hr = ReadResponseFile(name, &list, 0);
  if (FAILED(hr)) {
    ClearCommandLines(&list);
    return hr;
  }
  if (extra > 0) {
    BindResponseVariables(&list, extra, extraWords);
  }
  for (uint32_t i = 0; i < list.count && SUCCEEDED(hr); ++i) {
    const WQCommandLine& line = list.lines[i];
    hr = EchoCommandWords(line.count, line.words, table);
    if (SUCCEEDED(hr)) {
      HRESULT result = DispatchCommand(static_cast<int>(line.count), line.words, table, 0);
      hr = FAILED(result) ? result : S_OK;
    }
  }
  ClearCommandLines(&list);
  return hr;
}

}  // namespace

const WQCommandRow* FindCommandRow(const wchar_t* word, const WQCommandRow* table) {
  if (word == nullptr || table == nullptr) {
    return nullptr;
  }
  for (const WQCommandRow* row = table; row->shortName != nullptr; ++row) {
    if (SameNoCase(word, row->longName) || wcscmp(word, row->shortName) == 0) {
      return row;
    }
  }
  return nullptr;
}

const WQCommandRow* ResponseEchoTable() { return g_echoTable; }

HRESULT EchoCommandWords(uint32_t count, wchar_t* const* words, const WQCommandRow* table) {
  const WQCommandRow* row = count > 0 ? FindCommandRow(words[0], table) : nullptr;
  wchar_t** masked = nullptr;
  HRESULT hr = MaskSecretWords(static_cast<int>(count), words,
                               row != nullptr ? row->options : nullptr, &masked);
  if (FAILED(hr)) {
    return hr;
  }
  hr = PrintWords(count, masked);
  FreeWordList(masked, static_cast<int>(count));
  return hr;
}

HRESULT RunCommandLine(int argc, wchar_t** argv, const WQCommandRow* table) {
  if (ConsoleTextProviderIsHalfInstalled() || IsEmptyTable(table) || argc < 1 || argv == nullptr) {
    return E_INVALIDARG;
  }
  if (g_WQRTC_Checks.load(std::memory_order_relaxed) && FAILED(CheckCommandTable(table))) {
    WQRTC_CheckFailed("command table");
  }
  g_echoTable = table;
  if (argc == 1) {
    HRESULT hr = PrintUsage(argv[0], table);
    return FAILED(hr) ? hr : S_HELP_SHOWN;
  }
  const wchar_t* first = argv[1];
  if (first[0] == L'@') {
    return RunResponseFile(first + 1, argc - 2, argv + 2, table);
  }
  if (argc == 2) {
    if (IsHelpRequest(first)) {
      HRESULT hr = PrintCommandList(argv[0], table);
      return FAILED(hr) ? hr : S_HELP_SHOWN;
    }
    return DispatchCommand(argc - 1, argv + 1, table, 0);
  }
  if (IsHelpRequest(first)) {
    return AsOk(DispatchCommand(argc - 2, argv + 2, table, 1));
  }
  return DispatchCommand(argc - 1, argv + 1, table, 0);
}

HRESULT DispatchCommand(int argc, wchar_t** argv, const WQCommandRow* table, int helpMode) {
  if (IsEmptyTable(table)) {
    return E_CMD_UNKNOWN_COMMAND;
  }
  if (argc < 1 || argv == nullptr) {
    return E_INVALIDARG;
  }
  const WQCommandRow* row = FindCommandRow(argv[0], table);
  if (row == nullptr) {
    // An empty word is shown as the quotes that gave it.
    WQERR_SetFailureSubject(E_CMD_UNKNOWN_COMMAND, argv[0][0] != L'\0' ? argv[0] : L"\"\"");
    return E_CMD_UNKNOWN_COMMAND;
  }
  if (helpMode) {
    return row->helpId == 0 ? S_OK : AsOk(ConsolePrintResLine(row->helpId));
  }
  if (row->handler == nullptr) {
    return E_NOTIMPL;
  }
  // A file named by an earlier command's failure is not this command's,
  // nor is a question it asked.
  WQERR_ClearFailureSubject();
  ConsoleNotePrompt(nullptr);
  return AsOk(row->handler(argc, argv));
}

HRESULT DispatchIfAny(int argc, wchar_t** argv, const WQCommandRow* table, int helpMode) {
  return argc <= 0 ? S_OK : DispatchCommand(argc, argv, table, helpMode);
}

HRESULT PrintUsage(const wchar_t* argv0, const WQCommandRow* table) {
  if (IsEmptyTable(table)) {
    return E_INVALIDARG;
  }
  const wchar_t* name = BaseName(argv0);
  HRESULT hr = ConsolePrint(L"%ls [", name);
  size_t column = wcslen(name) + 2;
  for (const WQCommandRow* row = table; row->shortName != nullptr && SUCCEEDED(hr); ++row) {
    if (!(row->flags & WQCMD_HIDDEN)) {
      size_t length = wcslen(row->longName);
      column += length + 3;
      if (length <= 80 && column > 77) {
        hr = ConsolePrint(L"\n");
        column = length + 1;
      }
      if (SUCCEEDED(hr)) {
        hr = ConsolePrint(L" %ls ", row->longName);
      }
    }
    const WQCommandRow* next = row + 1;
    if (SUCCEEDED(hr)) {
      if (next->shortName == nullptr) {
        hr = ConsolePrintLine(L"]");
      } else if (!(next->flags & WQCMD_HIDDEN)) {
        hr = ConsolePrint(L"|");
      }
    }
  }
  return hr;
}

HRESULT PrintCommandList(const wchar_t* argv0, const WQCommandRow* table) {
  if (IsEmptyTable(table)) {
    return E_INVALIDARG;
  }
  int width = 0;
  for (const WQCommandRow* row = table; row->shortName != nullptr; ++row) {
    width = std::max(width, static_cast<int>(wcslen(row->longName)));
  }
  HRESULT hr = ConsolePrintLine(L"%ls", BaseName(argv0));
  for (const WQCommandRow* row = table; row->shortName != nullptr && SUCCEEDED(hr); ++row) {
    if (row->flags & WQCMD_HIDDEN) {
      continue;
    }
    hr = ConsolePrint(L"%-*ls ", width, row->longName);
    if (SUCCEEDED(hr) && row->descriptionId != 0) {
      hr = ConsolePrintRes(row->descriptionId);
    }
    if (SUCCEEDED(hr)) {
      hr = ConsolePrintLine(L" (%ls)", row->shortName);
    }
  }
  return hr;
}

HRESULT PrintCommandHelp(const WQCommandRow* table, uint32_t n) {
  if (table == nullptr || n >= CountCommands(table)) {
    return E_INVALIDARG;
  }
  return table[n].helpId == 0 ? S_OK : AsOk(ConsolePrintResLine(table[n].helpId));
}

HRESULT PrintWords(uint32_t count, wchar_t* const* words) {
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    hr = ConsolePrint(L"%ls ", words[i]);
  }
  return FAILED(hr) ? hr : ConsolePrintLine(L"");
}

HRESULT CheckCommandTable(const WQCommandRow* table) {
  if (table == nullptr) {
    return E_INVALIDARG;
  }
  for (const WQCommandRow* a = table; a->shortName != nullptr; ++a) {
    for (const WQCommandRow* b = a + 1; b->shortName != nullptr; ++b) {
      if (SameNoCase(a->shortName, b->shortName) || SameNoCase(a->longName, b->longName) ||
          SameNoCase(a->shortName, b->longName)) {
        return E_INVALIDARG;
      }
    }
  }
  return S_OK;
}

uint32_t CountCommands(const WQCommandRow* table) {
  uint32_t count = 0;
  while (table != nullptr && table[count].shortName != nullptr) {
    ++count;
  }
  return count;
}

bool IsHelpRequest(const wchar_t* word) {
  return word != nullptr && word[0] == L'-' && (word[1] == L'?' || word[1] == L'h');
}

bool IsOptionWord(const wchar_t* word) { return word != nullptr && word[0] == L'-'; }

HRESULT IsCommandWord(const wchar_t* text, const WQCommandRow* table) {
  if (text == nullptr || table == nullptr) {
    return E_CMD_UNKNOWN_COMMAND;
  }
  for (const WQCommandRow* row = table; row->shortName != nullptr; ++row) {
    size_t s = wcslen(row->shortName);
    size_t l = wcslen(row->longName);
    if (wcsncmp(text, row->shortName, s) == 0 && (text[s] == L'\0' || WQSTR_IsSpace(text[s]))) {
      return S_OK;
    }
    if (wcsncasecmp(text, row->longName, l) == 0 && (text[l] == L'\0' || WQSTR_IsSpace(text[l]))) {
      return S_OK;
    }
  }
  return E_CMD_UNKNOWN_COMMAND;
}

HRESULT CanConvertArguments(int count, char** words) {
  for (int i = 0; i < count; ++i) {
    wchar_t* wide = nullptr;
    HRESULT hr = WQSTR_LocaleToWide(words[i], &wide);
    if (FAILED(hr)) {
      return hr;
    }
    free(wide);
  }
  return S_OK;
}

namespace {

constexpr uint32_t kResArgumentNotInLocale = 0x603EF;
constexpr uint32_t kResArgumentNotUtf8 = 0x603F4;

// The environment variable that chose the character set of the locale.
const char* CharacterSetVariable() {
  for (const char* name : {"LC_ALL", "LC_CTYPE"}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') {
      return name;
    }
  }
  return "LANG";
}

bool LocaleIsUtf8() {
  const char* set = nl_langinfo(CODESET);
  return set != nullptr && (strcasecmp(set, "UTF-8") == 0 || strcasecmp(set, "UTF8") == 0);
}

// The bytes as wide text: ASCII as it is, any other byte as \xNN.
std::wstring EscapedBytes(const char* bytes) {
  std::wstring text;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes); *p != 0; ++p) {
    if (*p >= 0x20 && *p < 0x7F) {
      text += static_cast<wchar_t>(*p);
    } else {
      wchar_t hex[8];
      swprintf(hex, 8, L"\\x%02X", static_cast<unsigned>(*p));
      text += hex;
    }
  }
  return text;
}

}  // namespace

void NoteUnconvertibleArgument(HRESULT code, int count, char** words, const WQCommandRow* table) {
  if (count < 2 || words == nullptr) {
    return;
  }
  std::vector<wchar_t*> wide;
  int bad = -1;
  for (int i = 1; i < count; ++i) {
    wchar_t* text = nullptr;
    if (FAILED(WQSTR_LocaleToWide(words[i], &text))) {
      bad = bad < 0 ? i : bad;
      const std::wstring escaped = EscapedBytes(words[i]);
      text = wcsdup(escaped.c_str());
    }
    if (text == nullptr) {
      break;
    }
    wide.push_back(text);
  }
  wchar_t** masked = nullptr;
  if (bad > 0 && static_cast<int>(wide.size()) == count - 1) {
    const WQCommandRow* row = FindCommandRow(wide[0], table);
    if (SUCCEEDED(MaskSecretWords(count - 1, wide.data(), row != nullptr ? row->options : nullptr, &masked))) {
      // Under a UTF-8 locale a setting cannot help: the bytes themselves
      // are wrong.
      if (LocaleIsUtf8()) {
        WQERR_SetFailureSubjectRes(code, kResArgumentNotUtf8, bad, masked[bad - 1]);
      } else {
        WQERR_SetFailureSubjectRes(code, kResArgumentNotInLocale, bad, masked[bad - 1], CharacterSetVariable());
      }
      FreeWordList(masked, count - 1);
    }
  }
  for (wchar_t* text : wide) {
    explicit_bzero(text, wcslen(text) * sizeof(wchar_t));
    free(text);
  }
}

HRESULT CheckCommandText(const wchar_t* text) {
  WQRTC_CHECK(text != nullptr);
  return S_OK;
}

HRESULT CommandNoop(int, wchar_t**) { return S_OK; }

HRESULT OutCommand(int, wchar_t**) { return S_OK; }

HRESULT PauseCommand(int argc, wchar_t** argv) {
  WQParsedOptions* options = nullptr;
  HRESULT hr = ParseOptions(argc, argv, &g_PauseOptions, &options);
  if (hr != S_OK) {
    // pause never fails a response file: bad options are only shown.
    if (FAILED(hr)) {
      ConsolePrintErrorErrLine(hr);
    }
    return S_OK;
  }
  if (!IsQuiet(options)) {
    hr = ConsolePrintResLine(kPauseMessage);
    if (SUCCEEDED(hr) && ConsoleIsInteractiveInput()) {
      while (!WaitForKey(0)) {
        sleep(1);
      }
    }
  }
  FreeParsedOptions(options);
  return S_OK;
}
