// Console input: lines, passwords without echo, typed prompts that repeat
// until the answer converts, menus and the file prompts of the commands.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>


#include "foundation/wqmsgtext.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "tool/console.h"
#include "tool/driver.h"
#include "tool/options.h"
#include "cli/console_internal.h"

namespace {

// Hints printed after an answer that does not convert.
constexpr uint32_t kResFolderMissingText = 0x60315;
constexpr uint32_t kResPasswordOnlyFromTerminal = 0x603EE;
constexpr uint32_t kResPathTooLong = 0x603FD;  // "(N characters; a path has at most M)"
constexpr uint32_t kHintYesNo = 0x30002;
constexpr uint32_t kHintText = 0x30003;
constexpr uint32_t kHintNumber = 0x30004;
constexpr uint32_t kHintGuid = 0x30005;
constexpr uint32_t kHintOutOfRange = 0x30006;
constexpr uint32_t kHintBytes = 0x3000A;
constexpr uint32_t kHintNotANumber = 0x3000B;
constexpr uint32_t kHintOneChar = 0x3000C;
constexpr uint32_t kHintCharNotAllowed = 0x3000D;

constexpr uint32_t kPromptOutputFile = 0x601B8;
constexpr uint32_t kFlagLetters = 0x601B7;

constexpr int kReadPiece = 1023;      // fgets limit of one piece of a line

// The question last asked, without its closing colon or question mark: a
// cancelled answer names it.
std::wstring g_lastPrompt;

void NotePromptRes(uint32_t id, va_list args) {
  wchar_t* format = ConsoleLoadResText(id);
  wchar_t* text = nullptr;
  if (format != nullptr && SUCCEEDED(WQSTR_FormatAllocV(&text, format, args))) {
    ConsoleNotePrompt(text);
  }
  free(text);
  if (format != nullptr) {
    ConsoleFreeResText(format);
  }
}

// A menu's title says what was asked better than its "Your choice"; a
// title that takes arguments is left to the prompt.
void NoteMenuTitle(uint32_t titleId) {
  wchar_t* title = titleId != 0 ? ConsoleLoadResText(titleId) : nullptr;
  if (title != nullptr && wcschr(title, L'%') == nullptr) {
    ConsoleNotePrompt(title);
  }
  if (title != nullptr) {
    ConsoleFreeResText(title);
  }
}
constexpr uint32_t kSecretChars = 1023;

HRESULT ErrnoResult(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return hr == S_OK ? E_FAIL : hr;
}

// The end of input at a prompt is the user giving up (Ctrl-D, or a script
// that ran out of answers), not bad data.
HRESULT EndOfInput(FILE* stream) { return ferror(stream) ? E_FAIL : E_CANCEL; }

void Wipe(void* data, size_t size) {
  if (data != nullptr && size > 0) {
    explicit_bzero(data, size);
  }
}

// A line of standard input as bytes, its line end included. Pieces are
// joined before the conversion so that a character cut between two pieces
// still converts.
HRESULT ReadLineBytes(std::string* line) {
  fflush(stdout);
  char piece[kReadPiece + 1];
  for (;;) {
    if (fgets(piece, kReadPiece, stdin) == nullptr) {
      if (!line->empty() && !ferror(stdin)) {
        return S_OK;  // the last line of the input has no line end
      }
      return EndOfInput(stdin);
    }
    size_t n = strlen(piece);
    line->append(piece, n);
    if ((n > 0 && piece[n - 1] == '\n') || n < static_cast<size_t>(kReadPiece - 1)) {
      return S_OK;
    }
  }
}

bool IsCommandCode(HRESULT hr) {
  return hr >= E_CMD_UNKNOWN_SWITCH && hr <= E_CMD_INVALID_CHARACTER;
}

uint32_t HintOf(uint32_t type) {
  switch (type) {
    case eWQOption_String:
    case eWQOption_Path:
      return kHintText;
    case eWQOption_Char:
      return kHintOneChar;
    case eWQOption_YesNo:
    case eWQOption_Word:
      return kHintYesNo;
    case eWQOption_Int:
      return kHintNumber;
    case eWQOption_Guid:
      return kHintGuid;
    case eWQOption_Bytes:
      return kHintBytes;
    default:
      return 0;
  }
}

// A secret is taken as typed: only its line end goes.
void StripLineEnd(wchar_t* text) {
  size_t n = wcslen(text);
  if (n > 0 && text[n - 1] == L'\n') {
    text[--n] = L'\0';
  }
  if (n > 0 && text[n - 1] == L'\r') {
    text[--n] = L'\0';
  }
}

bool FileExists(const wchar_t* path) {
  char* narrow = nullptr;
  if (FAILED(WQSTR_WideToLocale(path, &narrow))) {
    return false;
  }
  struct stat st;
  bool exists = stat(narrow, &st) == 0 && !S_ISDIR(st.st_mode);
  free(narrow);
  return exists;
}

// The name with its environment references expanded; E_TOO_SMALL from 520
// characters on.
HRESULT ExpandName(const wchar_t* name, wchar_t** out) {
  wchar_t* expanded = nullptr;
  HRESULT hr = WQENV_ExpandVariables(name, &expanded);
  if (FAILED(hr)) {
    return hr;
  }
  if (wcslen(expanded) > kConsoleMaxPathChars) {
    hr = ConsoleNotePathTooLong(expanded);
    free(expanded);
    return hr;
  }
  *out = expanded;
  return S_OK;
}

}  // namespace

HRESULT ConsoleNotePathTooLong(const wchar_t* path, uint32_t most) {
  const size_t length = path != nullptr ? wcslen(path) : 0;
  wchar_t* limit = WQRES_FormatString(kResPathTooLong, static_cast<uint32_t>(length), most);
  std::wstring subject = path != nullptr ? path : L"";
  if (limit != nullptr) {
    subject += L' ';
    subject += limit;
    WQRES_FreeString(limit);
  }
  WQERR_SetFailureSubject(E_TOO_SMALL, subject.c_str());
  return E_TOO_SMALL;
}

HRESULT ConsoleExpandPath(wchar_t* buffer, const wchar_t* name, uint32_t chars) {
  HRESULT hr = WQENV_ExpandToBuffer(buffer, name, chars, 1);
  wchar_t* whole = nullptr;
  if (hr == E_TOO_SMALL && chars > 0 && SUCCEEDED(WQENV_ExpandVariables(name, &whole))) {
    ConsoleNotePathTooLong(whole, chars - 1);
  }
  free(whole);
  return hr;
}

void ConsoleNotePrompt(const wchar_t* text) {
  g_lastPrompt = text != nullptr ? text : L"";
  while (!g_lastPrompt.empty() && (g_lastPrompt.back() == L':' || g_lastPrompt.back() == L'?' ||
                                   iswspace(static_cast<wint_t>(g_lastPrompt.back())))) {
    g_lastPrompt.pop_back();
  }
}

const wchar_t* ConsoleLastPrompt() { return g_lastPrompt.c_str(); }

HRESULT ConsoleReadLine(wchar_t** text) {
  if (text == nullptr) {
    return E_INVALIDARG;
  }
  std::string line;
  HRESULT hr = ReadLineBytes(&line);
  if (SUCCEEDED(hr)) {
    hr = WQSTR_LocaleToWide(line.c_str(), text);
  }
  return hr;
}

namespace {

// A password typed on a terminal, a byte at a time without echo: the
// terminal's interrupt and end-of-file characters cancel at once (signals
// stay off, so the terminal is always given back as it was), its erase and
// kill characters edit the line, and Enter ends it. bytes holds size bytes.
HRESULT ReadTerminalSecret(const struct termios& terminal, char* bytes, uint32_t size) {
  const cc_t interrupt = terminal.c_cc[VINTR];
  const cc_t endOfFile = terminal.c_cc[VEOF];
  const cc_t erase = terminal.c_cc[VERASE];
  const cc_t kill = terminal.c_cc[VKILL];
  uint32_t n = 0;
  bool tooLong = false;
  for (;;) {
    unsigned char c = 0;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return ErrnoResult(errno);
    }
    if (got == 0 || (c == interrupt && interrupt != _POSIX_VDISABLE) ||
        (c == endOfFile && endOfFile != _POSIX_VDISABLE)) {
      return E_CANCEL;
    }
    if (c == '\n' || c == '\r') {
      break;
    }
    if ((c == erase && erase != _POSIX_VDISABLE) || c == 0x7F || c == 0x08) {
      // One character back: its continuation bytes go with it.
      while (n > 0 && (static_cast<unsigned char>(bytes[n - 1]) & 0xC0) == 0x80) {
        --n;
      }
      if (n > 0) {
        --n;
      }
      continue;
    }
    if (c == kill && kill != _POSIX_VDISABLE) {
      n = 0;
      continue;
    }
    if (n + 2 >= size) {
      tooLong = true;
      continue;
    }
    bytes[n++] = static_cast<char>(c);
  }
  bytes[n] = '\0';
  return tooLong ? E_CMD_TOO_MANY_CHARACTERS : S_OK;
}

}  // namespace

HRESULT PromptPassword(wchar_t* buffer, uint32_t size) {
  if (buffer == nullptr || size < 2) {
    return E_INVALIDARG;
  }
  fflush(stdout);
  struct termios saved;
  errno = 0;
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (!terminal && errno != 0) {
    int err = errno;
    ConsolePrint(L"\n");
    const HRESULT hr = ErrnoResult(err);
    if (err == ENOTTY) {
      // Piped or redirected input: say where a password can come from.
      WQERR_SetFailureSubjectRes(hr, kResPasswordOnlyFromTerminal);
    }
    return hr;
  }
  bool restore = false;
  if (terminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG | ICANON);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    restore = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }

  char* bytes = static_cast<char*>(malloc(size));
  HRESULT hr = E_OUTOFMEMORY;
  if (bytes != nullptr && restore) {
    hr = ReadTerminalSecret(saved, bytes, size);
    if (SUCCEEDED(hr)) {
      hr = WQSTR_LocaleToWideBuffer(bytes, buffer, size);
    }
  } else if (bytes != nullptr) {
    if (fgets(bytes, static_cast<int>(size) - 1, stdin) == nullptr) {
      hr = EndOfInput(stdin);
    } else {
      size_t n = strlen(bytes);
      if (n > 0 && bytes[n - 1] != '\n' && !feof(stdin)) {
        // Longer than the buffer: the rest of the line is dropped, never
        // read as the next answer, and the answer is refused.
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
        hr = E_CMD_TOO_MANY_CHARACTERS;
      } else {
        hr = WQSTR_LocaleToWideBuffer(bytes, buffer, size);
      }
    }
  }
  if (bytes != nullptr) {
    Wipe(bytes, size);
    free(bytes);
  }
  if (restore) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  }
  ConsolePrint(L"\n");
  return hr;
}

HRESULT PromptValue(uint32_t type, uint32_t promptId, WQOptionValue* value, int secret,
                    int emptyAllowed, va_list args) {
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t hint = HintOf(type);
  if (hint == 0) {
    return E_INTERNAL;
  }
  for (;;) {
    if (promptId != 0) {
      va_list copy;
      va_copy(copy, args);
      NotePromptRes(promptId, copy);
      va_end(copy);
      va_copy(copy, args);
      HRESULT hr = ConsolePrintResV(promptId, copy);
      va_end(copy);
      if (SUCCEEDED(hr)) {
        hr = ConsolePrint(L" ");
      }
      if (FAILED(hr)) {
        return hr;
      }
    }
    HRESULT hr;
    if (secret) {
      wchar_t answer[kSecretChars + 1];
      hr = PromptPassword(answer, kSecretChars);
      if (FAILED(hr)) {
        // Also an answer longer than the buffer: it ends the prompt.
        Wipe(answer, sizeof answer);
        return hr;
      }
      StripLineEnd(answer);
      hr = ConvertOptionValue(type, answer, value, emptyAllowed);
      Wipe(answer, sizeof answer);
      if (FAILED(hr) && !IsCommandCode(hr)) {
        return hr;
      }
    } else {
      wchar_t* line = nullptr;
      hr = ConsoleReadLine(&line);
      if (FAILED(hr)) {
        // Ctrl-D echoes no line end: the failure line starts on a line of
        // its own, not after the question.
        if (isatty(STDIN_FILENO)) {
          ConsolePrint(L"\n");
        }
        return hr;
      }
      ConsoleMirrorInput(line);
      const wchar_t* answer = TrimText(line, true, true);
      hr = ConvertOptionValue(type, answer, value, emptyAllowed);
      free(line);
      if (SUCCEEDED(hr) && type == eWQOption_String && value->u.text != nullptr) {
        wchar_t* expanded = nullptr;
        HRESULT ex = WQENV_ExpandVariables(value->u.text, &expanded);
        if (FAILED(ex)) {
          FreeOptionValue(value);
          return ex;
        }
        free(value->u.text);
        value->u.text = expanded;
      }
      if (FAILED(hr) && !IsCommandCode(hr)) {
        return hr;
      }
    }
    if (SUCCEEDED(hr)) {
      return S_OK;
    }
    hr = ConsolePrintResLine(hint);
    if (FAILED(hr)) {
      return hr;
    }
  }
}

namespace {

HRESULT PromptTyped(uint32_t type, uint32_t promptId, WQOptionValue* value, int secret,
                    int emptyAllowed, va_list args) {
  va_list copy;
  va_copy(copy, args);
  HRESULT hr = PromptValue(type, promptId, value, secret, emptyAllowed, copy);
  va_end(copy);
  return hr;
}

HRESULT PromptStringV(uint32_t promptId, wchar_t** out, int emptyAllowed, int secret,
                      va_list args) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  WQOptionValue value{};
  HRESULT hr = PromptTyped(eWQOption_String, promptId, &value, secret, emptyAllowed, args);
  if (SUCCEEDED(hr)) {
    *out = value.u.text;
  }
  return hr;
}

HRESULT ToBstr(wchar_t* text, WQBstr* out, bool secret) {
  WQBstr copy = WQBSTR_Alloc(text != nullptr ? text : L"");
  if (secret) {
    ConsoleFreeSecret(text);
  } else {
    free(text);
  }
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

}  // namespace

HRESULT PromptYesNo(int, uint32_t promptId, int* out, ...) {
  va_list args;
  va_start(args, out);
  WQOptionValue value{};
  HRESULT hr = PromptTyped(eWQOption_YesNo, promptId, &value, 0, 0, args);
  va_end(args);
  if (SUCCEEDED(hr) && out != nullptr) {
    *out = static_cast<int>(value.u.yes);
  }
  return hr;
}

HRESULT PromptWord(int, uint32_t promptId, int* out, ...) {
  va_list args;
  va_start(args, out);
  WQOptionValue value{};
  HRESULT hr = PromptTyped(eWQOption_Word, promptId, &value, 0, 0, args);
  va_end(args);
  if (SUCCEEDED(hr) && out != nullptr) {
    *out = static_cast<int>(value.u.yes);
  }
  return hr;
}

HRESULT PromptString(int, uint32_t promptId, wchar_t** out, int emptyAllowed, ...) {
  va_list args;
  va_start(args, emptyAllowed);
  HRESULT hr = PromptStringV(promptId, out, emptyAllowed, 0, args);
  va_end(args);
  return hr;
}

HRESULT PromptStringBstr(int, uint32_t promptId, WQBstr* out, int emptyAllowed, ...) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  va_list args;
  va_start(args, emptyAllowed);
  wchar_t* text = nullptr;
  HRESULT hr = PromptStringV(promptId, &text, emptyAllowed, 0, args);
  va_end(args);
  return FAILED(hr) ? hr : ToBstr(text, out, false);
}

HRESULT PromptSecret(int, uint32_t promptId, wchar_t** out, int emptyAllowed, ...) {
  va_list args;
  va_start(args, emptyAllowed);
  HRESULT hr = PromptStringV(promptId, out, emptyAllowed, 1, args);
  va_end(args);
  return hr;
}

HRESULT PromptSecretBstr(int, uint32_t promptId, WQBstr* out, int emptyAllowed, ...) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  va_list args;
  va_start(args, emptyAllowed);
  wchar_t* text = nullptr;
  HRESULT hr = PromptStringV(promptId, &text, emptyAllowed, 1, args);
  va_end(args);
  return FAILED(hr) ? hr : ToBstr(text, out, true);
}

namespace {

HRESULT PromptIntV(uint32_t promptId, int32_t* out, int32_t minimum, int32_t maximum,
                   va_list args) {
  if (minimum != -1 && maximum != -1 && maximum < minimum) {
    return E_INVALIDARG;
  }
  for (;;) {
    WQOptionValue value{};
    HRESULT hr = PromptTyped(eWQOption_Int, promptId, &value, 0, 0, args);
    if (FAILED(hr)) {
      return hr;
    }
    int32_t n = value.u.number;
    if ((minimum == -1 || n >= minimum) && (maximum == -1 || n <= maximum)) {
      if (out != nullptr) {
        *out = n;
      }
      return S_OK;
    }
    hr = ConsolePrintResLine(kHintOutOfRange);
    if (FAILED(hr)) {
      return hr;
    }
  }
}

HRESULT PromptCharV(uint32_t promptId, wchar_t* out, const wchar_t* allowed, va_list args) {
  for (;;) {
    WQOptionValue value{};
    HRESULT hr = PromptTyped(eWQOption_Char, promptId, &value, 0, 0, args);
    if (FAILED(hr)) {
      return hr;
    }
    wchar_t ch = static_cast<wchar_t>(towlower(static_cast<wint_t>(value.u.character.ch)));
    if (allowed == nullptr || *allowed == L'\0' || wcschr(allowed, ch) != nullptr) {
      if (out != nullptr) {
        *out = ch;
      }
      return S_OK;
    }
    hr = ConsolePrintResLine(kHintCharNotAllowed);
    if (FAILED(hr)) {
      return hr;
    }
  }
}

}  // namespace

HRESULT PromptInt(int, uint32_t promptId, int32_t* out, int32_t minimum, int32_t maximum, ...) {
  va_list args;
  va_start(args, maximum);
  HRESULT hr = PromptIntV(promptId, out, minimum, maximum, args);
  va_end(args);
  return hr;
}

HRESULT PromptChar(int, uint32_t promptId, wchar_t* out, const wchar_t* allowed, ...) {
  va_list args;
  va_start(args, allowed);
  HRESULT hr = PromptCharV(promptId, out, allowed, args);
  va_end(args);
  return hr;
}

HRESULT PromptGuid(int, uint32_t promptId, GUID* out, ...) {
  va_list args;
  va_start(args, out);
  WQOptionValue value{};
  HRESULT hr = PromptTyped(eWQOption_Guid, promptId, &value, 0, 0, args);
  va_end(args);
  if (SUCCEEDED(hr) && out != nullptr) {
    *out = value.u.guid;
  }
  return hr;
}

HRESULT PromptHex(int, uint32_t promptId, WQBstr* out, uint32_t* length, ...) {
  va_list args;
  va_start(args, length);
  WQOptionValue value{};
  HRESULT hr = PromptTyped(eWQOption_Bytes, promptId, &value, 0, 0, args);
  va_end(args);
  if (FAILED(hr)) {
    return hr;
  }
  if (length != nullptr) {
    *length = WQBSTR_ByteLen(value.u.bytes);
  }
  if (out != nullptr) {
    *out = value.u.bytes;
  } else {
    WQBSTR_Free(value.u.bytes);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Menus.

namespace {

HRESULT PrintTitleAndZero(uint32_t titleId, uint32_t zeroId) {
  HRESULT hr = S_OK;
  if (titleId != 0) {
    hr = ConsolePrintResLine(titleId);
  }
  if (SUCCEEDED(hr) && zeroId != 0) {
    wchar_t* text = ConsoleLoadResText(zeroId);
    hr = ConsolePrintLine(L"  %3u - %ls", 0u, text != nullptr ? text : L"");
    ConsoleFreeResText(text);
  }
  return hr;
}

}  // namespace

HRESULT PromptChoiceNumbered(int, uint32_t titleId, uint32_t promptId, uint32_t zeroId,
                             const uint32_t* ids, uint32_t count, uint32_t* number,
                             uint32_t* id) {
  if (count == 0 || ids == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = PrintTitleAndZero(titleId, zeroId);
  for (uint32_t i = 1; i <= count && SUCCEEDED(hr); ++i) {
    wchar_t* text = ConsoleLoadResText(ids[i - 1]);
    hr = ConsolePrintLine(L"  %3u - %ls", i, text != nullptr ? text : L"");
    ConsoleFreeResText(text);
  }
  if (FAILED(hr)) {
    return hr;
  }
  int32_t answer = 0;
  hr = PromptInt(0, promptId, &answer, zeroId != 0 ? 0 : 1, static_cast<int32_t>(count));
  if (FAILED(hr) || answer == 0) {
    NoteMenuTitle(titleId);
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (answer == 0) {
    return E_CANCEL;
  }
  if (number != nullptr) {
    *number = static_cast<uint32_t>(answer);
  }
  if (id != nullptr) {
    *id = ids[answer - 1];
  }
  return S_OK;
}

HRESULT PromptChoiceNumberedIds(int ignored, uint32_t titleId, uint32_t promptId,
                                uint32_t zeroId, uint32_t* number, uint32_t* id,
                                uint32_t count, ...) {
  if (count == 0 || count > 256) {
    return E_INVALIDARG;
  }
  uint32_t ids[256];
  va_list args;
  va_start(args, count);
  for (uint32_t i = 0; i < count; ++i) {
    ids[i] = va_arg(args, uint32_t);
  }
  va_end(args);
  return PromptChoiceNumbered(ignored, titleId, promptId, zeroId, ids, count, number, id);
}

HRESULT PromptChoiceFromList(int, uint32_t titleId, uint32_t promptId, uint32_t zeroId,
                             const wchar_t* const* texts, const wchar_t* const* matchTexts,
                             uint32_t count, uint32_t* number, WQBstr* text) {
  if (count == 0 || texts == nullptr) {
    return E_INVALIDARG;
  }
  const int32_t minimum = zeroId != 0 ? 0 : 1;
  for (;;) {
    HRESULT hr = PrintTitleAndZero(titleId, zeroId);
    for (uint32_t i = 1; i <= count && SUCCEEDED(hr); ++i) {
      hr = ConsolePrintLine(L"  %3u - %ls", i, texts[i - 1]);
    }
    WQBstr answer = nullptr;
    if (SUCCEEDED(hr)) {
      hr = PromptStringBstr(0, promptId, &answer, 1);
    }
    if (FAILED(hr)) {
      NoteMenuTitle(titleId);
      return hr;
    }
    const wchar_t* const* match = matchTexts != nullptr ? matchTexts : texts;
    int32_t chosen = -1;
    for (uint32_t i = 0; i < count; ++i) {
      if (match[i] != nullptr && wcscmp(match[i], answer) == 0) {
        chosen = static_cast<int32_t>(i + 1);
        break;
      }
    }
    uint32_t hint = 0;
    if (chosen < 0) {
      WQOptionValue value{};
      if (FAILED(ConvertOptionValue(eWQOption_Int, TrimText(answer, true, true), &value, 0))) {
        hint = kHintNotANumber;
      } else if (value.u.number >= minimum && value.u.number <= static_cast<int32_t>(count)) {
        chosen = value.u.number;
      } else {
        hint = kHintOutOfRange;
      }
    }
    WQBSTR_Free(answer);
    if (hint != 0) {
      hr = ConsolePrintResLine(hint);
      if (FAILED(hr)) {
        return hr;
      }
      continue;
    }
    if (chosen == 0) {
      NoteMenuTitle(titleId);
      return E_CANCEL;
    }
    if (text != nullptr) {
      *text = WQBSTR_Alloc(texts[chosen - 1]);
      if (*text == nullptr) {
        return E_OUTOFMEMORY;
      }
    }
    if (number != nullptr) {
      *number = static_cast<uint32_t>(chosen);
    }
    return S_OK;
  }
}

namespace {

// Shared by the lettered menus: the menu printed in column or inline form,
// then the answer.
HRESULT LetterMenu(bool inlineForm, uint32_t titleId, uint32_t promptId, uint32_t cancelKeyId,
                   uint32_t cancelId, uint32_t lettersId, const uint32_t* ids, uint32_t count,
                   uint32_t* index, uint32_t* id, wchar_t* letter) {
  wchar_t* letters = ConsoleLoadResText(lettersId);
  if (letters == nullptr) {
    return E_OUTOFMEMORY;
  }
  std::wstring keys(letters);
  ConsoleFreeResText(letters);
  if (count == 0 || ids == nullptr || keys.size() != count) {
    return E_INVALIDARG;
  }
  for (auto& key : keys) {
    key = static_cast<wchar_t>(towlower(static_cast<wint_t>(key)));
  }

  std::wstring allowed;
  wchar_t cancelKey = 0;
  HRESULT hr = S_OK;
  if (titleId != 0) {
    hr = inlineForm ? ConsolePrintRes(titleId) : ConsolePrintResLine(titleId);
  }
  if (SUCCEEDED(hr) && inlineForm) {
    hr = ConsolePrint(L"(");
  }
  if (SUCCEEDED(hr) && cancelKeyId != 0) {
    wchar_t* keyText = ConsoleLoadResText(cancelKeyId);
    wchar_t* cancelText = ConsoleLoadResText(cancelId);
    wchar_t upper = keyText != nullptr && keyText[0] != L'\0'
                        ? static_cast<wchar_t>(towupper(static_cast<wint_t>(keyText[0])))
                        : L'0';
    cancelKey = static_cast<wchar_t>(towlower(static_cast<wint_t>(upper)));
    const wchar_t* shown = cancelText != nullptr ? cancelText : L"";
    hr = inlineForm ? ConsolePrintLine(L"%lc:%ls", static_cast<wint_t>(upper), shown)
                    : ConsolePrintLine(L"  %3lc - %ls", static_cast<wint_t>(upper), shown);
    ConsoleFreeResText(keyText);
    ConsoleFreeResText(cancelText);
    allowed.push_back(cancelKey);
    allowed.push_back(L'0');
  }
  bool first = true;
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    if (ids[i] == 0) {
      continue;  // hidden entry
    }
    wchar_t* text = ConsoleLoadResText(ids[i]);
    wint_t upper = towupper(static_cast<wint_t>(keys[i]));
    const wchar_t* shown = text != nullptr ? text : L"";
    if (inlineForm) {
      hr = ConsolePrint(first ? L"%lc-%ls" : L", %lc-%ls", upper, shown);
    } else {
      hr = ConsolePrintLine(L"  %3lc - %ls", upper, shown);
    }
    ConsoleFreeResText(text);
    allowed.push_back(keys[i]);
    first = false;
  }
  if (SUCCEEDED(hr) && inlineForm) {
    // The prompt follows on the same line.
    hr = ConsolePrint(L") ");
  }
  if (FAILED(hr)) {
    return hr;
  }
  wchar_t answer = 0;
  hr = PromptChar(0, promptId, &answer, allowed.c_str());
  const bool cancelled = (cancelKey != 0 && answer == cancelKey) || (cancelKeyId != 0 && answer == L'0');
  if (FAILED(hr) || cancelled) {
    NoteMenuTitle(titleId);
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (cancelled) {
    return E_CANCEL;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (ids[i] != 0 && keys[i] == answer) {
      if (index != nullptr) {
        *index = i;
      }
      if (id != nullptr) {
        *id = ids[i];
      }
      if (letter != nullptr) {
        *letter = answer;
      }
      return S_OK;
    }
  }
  return E_UNEXPECTED;
}

}  // namespace

HRESULT PromptChoiceLetters(int, uint32_t titleId, uint32_t promptId, uint32_t cancelKeyId,
                            uint32_t cancelId, uint32_t lettersId, const uint32_t* ids,
                            uint32_t count, uint32_t* index, uint32_t* id, wchar_t* letter) {
  return LetterMenu(false, titleId, promptId, cancelKeyId, cancelId, lettersId, ids, count, index,
                    id, letter);
}

HRESULT PromptChoiceInline(int, uint32_t titleId, uint32_t promptId, uint32_t cancelKeyId,
                           uint32_t cancelId, uint32_t lettersId, const uint32_t* ids,
                           uint32_t count, uint32_t* index, uint32_t* id, wchar_t* letter) {
  return LetterMenu(true, titleId, promptId, cancelKeyId, cancelId, lettersId, ids, count, index,
                    id, letter);
}

HRESULT PromptLetterFromResource(int, uint32_t promptId, uint32_t lettersId,
                                 uint32_t* position) {
  wchar_t* letters = ConsoleLoadResText(lettersId);
  if (letters == nullptr) {
    return E_OUTOFMEMORY;
  }
  std::wstring keys(letters);
  ConsoleFreeResText(letters);
  if (keys.empty()) {
    return E_INVALIDARG;
  }
  for (;;) {
    wchar_t* answer = nullptr;
    HRESULT hr = PromptString(0, promptId, &answer, 0);
    if (FAILED(hr)) {
      return hr;
    }
    bool single = answer != nullptr && answer[0] != L'\0' && answer[1] == L'\0';
    wint_t typed = single ? towlower(static_cast<wint_t>(answer[0])) : 0;
    free(answer);
    if (!single) {
      continue;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (towlower(static_cast<wint_t>(keys[i])) == typed) {
        if (position != nullptr) {
          *position = static_cast<uint32_t>(i);
        }
        return S_OK;
      }
    }
  }
}

void ConsoleFreeText(wchar_t* text) { free(text); }

void ConsoleFreeSecret(wchar_t* text) {
  if (text != nullptr) {
    Wipe(text, wcslen(text) * sizeof(wchar_t));
    free(text);
  }
}

void ConsoleFreeSecretBstr(WQBstr text) {
  if (text != nullptr) {
    Wipe(text, WQBSTR_ByteLen(text));
    WQBSTR_Free(text);
  }
}

bool WaitForKey(wchar_t key) {
  if (key == 0) {
    return true;
  }
  fflush(stdout);
  int c = getchar();
  return c != EOF && static_cast<wchar_t>(c) == key;
}

// ---------------------------------------------------------------------------
// File prompts.

HRESULT ExplainUnopenablePath(const wchar_t* path, HRESULT hr) {
  if (SUCCEEDED(hr) || path == nullptr || *path == L'\0') {
    return hr;
  }
  // A loop of links is no missing file: its own text names it.
  struct stat64 st;
  const HRESULT looped = WQHR_FromErrno(ELOOP);
  if (WQFILE_Stat(path, &st) == looped) {
    WQERR_SetFailureSubject(looped, path);
    return looped;
  }
  if (WQFILE_DirectoryExists(path)) {
    const HRESULT folder = WQHR_FromErrno(EISDIR);
    WQERR_SetFailureSubject(folder, path);
    return folder;
  }
  wchar_t* parent = nullptr;
  if (FAILED(WQPATH_GetParent(path, &parent)) || parent == nullptr) {
    return hr;
  }
  // Nothing at all where the folder should be: a part that is a file is
  // left to the code's own text.
  if (*parent != L'\0' && !WQFILE_DirectoryExists(parent) && !FileExists(parent)) {
    hr = E_PATH_NOT_FOUND;
    free(WQERR_TakeFailureSubject(hr));
    ConsoleTellFailureRes(hr, kResFolderMissingText, parent);
  }
  free(parent);
  return hr;
}

HRESULT FirstPromptedValue(uint32_t promptId, const WQParsedOptions* options, wchar_t letter, wchar_t** out,
                           int* prompts) {
  const wchar_t* given = nullptr;
  if (options != nullptr && GetOptionText(options, letter, 0, &given) && given != nullptr) {
    return WQSTR_Duplicate(given, out);
  }
  if (options != nullptr && IsQuiet(options)) {
    return NoteOptionFailure(E_CMD_MISSING_SWITCH, letter, 0, nullptr);
  }
  ++*prompts;
  return PromptString(0, promptId, out, 0);
}

HRESULT PromptExistingFile(uint32_t promptId, const WQParsedOptions* options, wchar_t letter,
                           wchar_t** path) {
  const bool quiet = options != nullptr && IsQuiet(options);
  wchar_t* candidate = nullptr;
  int prompts = 0;
  HRESULT hr = FirstPromptedValue(promptId, options, letter, &candidate, &prompts);
  if (hr == E_CMD_MISSING_SWITCH) {
    return hr;
  }
  while (SUCCEEDED(hr)) {
    wchar_t* expanded = nullptr;
    hr = ExpandName(candidate, &expanded);
    free(candidate);
    candidate = nullptr;
    if (FAILED(hr)) {
      break;
    }
    if (FileExists(expanded)) {
      if (path != nullptr) {
        *path = expanded;
      } else {
        free(expanded);
      }
      return S_OK;
    }
    // A folder is not a missing file, nor is a missing folder: say which it
    // is, and name it.
    WQERR_SetFailureSubject(E_FILE_NOT_FOUND, expanded);
    const HRESULT missing = ExplainUnopenablePath(expanded, E_FILE_NOT_FOUND);
    free(expanded);
    if (quiet || prompts == 3) {
      return missing;
    }
    hr = ConsoleTakeToldFailure(missing) ? S_OK : ConsolePrintErrorLine(missing);
    if (SUCCEEDED(hr)) {
      hr = PromptString(0, promptId, &candidate, 0);
      ++prompts;
    }
  }
  free(candidate);
  return hr;
}

HRESULT PromptNewOutputFile(const WQParsedOptions* options, WQBstr* path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  const bool quiet = options != nullptr && IsQuiet(options);
  const wchar_t* given = nullptr;
  int attempts = 0;
  if (options != nullptr && GetOptionText(options, L'f', 0, &given) && given != nullptr) {
    if (!FileExists(given)) {
      *path = WQBSTR_Alloc(given);
      return *path != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    WQERR_SetFailureSubject(E_FILE_EXISTS, given);
    if (quiet) {
      return E_FILE_EXISTS;
    }
    HRESULT hr = ConsolePrintErrorLine(E_FILE_EXISTS);
    if (FAILED(hr)) {
      return hr;
    }
    attempts = 1;
  } else if (quiet) {
    return NoteOptionFailure(E_CMD_MISSING_SWITCH, L'f', 0, nullptr);
  }
  for (;;) {
    wchar_t* name = nullptr;
    HRESULT hr = PromptString(0, kPromptOutputFile, &name, 0);
    if (FAILED(hr)) {
      return hr;
    }
    ++attempts;
    if (!FileExists(name)) {
      return ToBstr(name, path, false);
    }
    free(name);
    if (attempts >= 3) {
      return E_FILE_EXISTS;
    }
    hr = ConsolePrintErrorLine(E_FILE_EXISTS);
    if (FAILED(hr)) {
      return hr;
    }
  }
}

HRESULT AskThreeWayChoice(int* first, int* second) {
  static const uint32_t kRoleTexts[] = {0x601BA, 0x601BB, 0x601BC};
  uint32_t index = 0;
  HRESULT hr = PromptChoiceInline(0, 0x601BD, 0x601BE, 0, 0, kFlagLetters, kRoleTexts, 3, &index,
                                  nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  if (first != nullptr) {
    *first = index == 1;
  }
  if (second != nullptr) {
    *second = index == 2;
  }
  return S_OK;
}
