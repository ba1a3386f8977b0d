// Response files: one command per line, comment lines, included files and
// numbered variables bound to the extra words of the command line.
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "foundation/wqfailpath.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "policy/policies.h"
#include "tool/console.h"
#include "tool/driver.h"
#include "cli/driver_internal.h"

namespace {

HRESULT ErrnoResult(int err, HRESULT fallback) {
  HRESULT hr = WQHR_FromErrno(err);
  return hr == S_OK ? fallback : hr;
}

void WipeAndFree(wchar_t* text) {
  if (text != nullptr) {
    explicit_bzero(text, wcslen(text) * sizeof(wchar_t));
    free(text);
  }
}

void FreeWords(uint32_t count, wchar_t** words) {
  if (words == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WipeAndFree(words[i]);
  }
  free(words);
}

HRESULT Append(WQCommandLineList* list, uint32_t count, wchar_t** words) {
  if (list->count == list->capacity) {
    uint32_t capacity = list->capacity == 0 ? 8 : list->capacity * 2;
    auto* lines =
        static_cast<WQCommandLine*>(realloc(list->lines, capacity * sizeof(WQCommandLine)));
    if (lines == nullptr) {
      return E_OUTOFMEMORY;
    }
    list->lines = lines;
    list->capacity = capacity;
  }
  list->lines[list->count++] = WQCommandLine{count, words};
  return S_OK;
}

// Texts of the reader's own messages.
enum : uint32_t {
  kResLineHoldsNul = 0x60284,
  kResNestedTooDeep = 0x60285,
  kResStandardInput = 0x60286,
  kResUnclosedQuote = 0x60287,
  kResUtf16File = 0x603F9,
  kResLineNotText = 0x603FA,
};

// What keeps a line of a response file from running.
enum class LineFault { kNone, kNul, kUnclosedQuote, kUtf16, kNotText };

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

HRESULT ReadFileAtDepth(const wchar_t* name, WQCommandLineList* list, int echo, int depth);

// The one failure line about a line of a response file, naming the file
// (standard input for an empty name) and the line; the closing report then
// does not repeat it.
template <typename... Extra>
void ReportLine(uint32_t resId, const wchar_t* name, uint32_t lineNo, HRESULT failure, Extra... extra) {
  wchar_t* stdinName = *name != L'\0' ? nullptr : ConsoleLoadResText(kResStandardInput);
  const wchar_t* shown = *name != L'\0' ? name : stdinName != nullptr ? stdinName : L"-";
  ConsoleTellFailureRes(failure, resId, shown, lineNo, extra...);
  if (stdinName != nullptr) {
    ConsoleFreeResText(stdinName);
  }
}

// Appends one byte; a full buffer moves to one twice its size and the old
// one is wiped, since lines may hold passwords.
void PushByte(std::string* line, char c) {
  if (line->size() == line->capacity()) {
    std::string bigger;
    bigger.reserve(line->capacity() * 2);
    bigger.assign(*line);
    explicit_bzero(line->data(), line->size());
    line->swap(bigger);
  }
  line->push_back(c);
}

// One line of the stream, its line end included: S_OK, S_FALSE at the end of
// the input, or the read error. A line ends with LF, CR LF or a lone CR (as
// some editors save) outside quotes; inside them a lone CR is text, as the
// words keep it. A NUL byte ends the read with *nul set: the text after it
// would otherwise be joined to the next line or cut off.
HRESULT ReadWholeLine(FILE* stream, std::string* line, bool* nul) {
  *nul = false;
  try {
    line->reserve(4096);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = S_OK;
  flockfile(stream);
  int c = 0;
  bool quoted = false;
  int previous = 0;
  try {
    while ((c = getc_unlocked(stream)) != EOF) {
      if (c == '\0') {
        *nul = true;
        break;
      }
      PushByte(line, static_cast<char>(c));
      if (c == '"' && previous != '\\') {
        quoted = !quoted;
      }
      previous = c;
      if (c == '\r' && !quoted) {
        const int next = getc_unlocked(stream);
        if (next == '\n') {
          PushByte(line, '\n');
        } else if (next != EOF) {
          ungetc(next, stream);
        }
        break;
      }
      if (c == '\n') {
        break;
      }
    }
    if (c == EOF && ferror_unlocked(stream) != 0) {
      hr = ErrnoResult(errno, E_READ_FAULT);
    }
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  funlockfile(stream);
  if (FAILED(hr)) {
    explicit_bzero(line->data(), line->size());
    return hr;
  }
  return line->empty() && !*nul ? S_FALSE : S_OK;
}

// ReadResponseLine with what only the file reader knows: whether this is
// the first line (where a byte-order mark is skipped, and UTF-16 is told by
// its mark or by a NUL byte among the first two), and *fault for a line that
// cannot run (no words, and a failure).
HRESULT ReadLineWords(FILE* stream, bool first, uint32_t* count, wchar_t*** words, int echo, bool* more,
                      LineFault* fault);

// Echoes a line with its environment references expanded; the words
// themselves stay as written so that variables can still be bound.
HRESULT EchoExpanded(uint32_t count, wchar_t* const* words) {
  auto* expanded = static_cast<wchar_t**>(calloc(count + 1, sizeof(wchar_t*)));
  if (expanded == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    hr = WQENV_ExpandVariables(words[i], &expanded[i]);
  }
  if (SUCCEEDED(hr)) {
    hr = EchoCommandWords(count, expanded, ResponseEchoTable());
  }
  FreeWords(count, expanded);
  return hr;
}

// Turns the words of one line into a record of the list; included files are
// read at once, so that their lines come before the line that names them.
HRESULT AddLine(uint32_t count, wchar_t** words, WQCommandLineList* list, int echo, int depth,
                const wchar_t* name, uint32_t lineNo) {
  auto* kept = static_cast<wchar_t**>(calloc(count + 1, sizeof(wchar_t*)));
  if (kept == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t n = 0;
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    if (words[i][0] == L'@' && depth >= kWQMaxResponseDepth) {
      // Deeper than any real nesting: most likely a file that includes
      // itself. It fails as it would once no more files could be opened,
      // and not only then: descriptor limits can be very high.
      hr = WQHR_FromErrno(EMFILE);
      ReportLine(kResNestedTooDeep, name, lineNo, hr, kWQMaxResponseDepth);
    } else if (words[i][0] == L'@') {
      hr = ReadFileAtDepth(words[i] + 1, list, echo, depth + 1);
    } else {
      hr = WQSTR_Duplicate(words[i], &kept[n]);
      if (SUCCEEDED(hr)) {
        ++n;
      }
    }
  }
  if (SUCCEEDED(hr) && n > 0) {
    hr = Append(list, n, kept);
    if (SUCCEEDED(hr)) {
      return S_OK;
    }
  }
  FreeWords(n, kept);
  return hr;
}

// A failure of a response file names the file, unless an included file or
// a file of a command has named itself already.
HRESULT Named(HRESULT hr, const wchar_t* name) {
  if (FAILED(hr) && name != nullptr && *name != L'\0' && WQERR_PeekFailureSubject(hr) == nullptr) {
    WQERR_SetFailureSubject(hr, name);
  }
  return hr;
}

HRESULT ReadFileAtDepth(const wchar_t* name, WQCommandLineList* list, int echo, int depth) {
  FILE* stream = nullptr;
  HRESULT hr = OpenResponseFile(name, &stream);
  if (FAILED(hr)) {
    return Named(hr, name);
  }
  for (uint32_t lineNo = 1;; ++lineNo) {
    uint32_t count = 0;
    wchar_t** words = nullptr;
    bool more = false;
    LineFault fault = LineFault::kNone;
    hr = ReadLineWords(stream, lineNo == 1, &count, &words, echo, &more, &fault);
    if (fault == LineFault::kNotText) {
      ReportLine(kResLineNotText, name, lineNo, hr, nl_langinfo(CODESET));
    } else if (fault != LineFault::kNone) {
      ReportLine(fault == LineFault::kNul     ? kResLineHoldsNul
                 : fault == LineFault::kUtf16 ? kResUtf16File
                                              : kResUnclosedQuote,
                 name, lineNo, hr);
    }
    if (FAILED(hr) || !more) {
      break;
    }
    if (count > 0) {
      hr = AddLine(count, words, list, echo, depth, name, lineNo);
    }
    FreeWords(count, words);
    if (FAILED(hr)) {
      break;
    }
  }
  CloseResponseFile(stream);
  return Named(hr, name);
}

}  // namespace

HRESULT OpenResponseFile(const wchar_t* name, FILE** stream) {
  if (name == nullptr || stream == nullptr) {
    return E_INVALIDARG;
  }
  if (*name == L'\0') {
    *stream = stdin;
    return S_OK;
  }
  char* path = nullptr;
  HRESULT hr = WQSTR_WideToLocale(name, &path);
  if (FAILED(hr)) {
    return hr;
  }
  // Without O_NONBLOCK, opening a FIFO waits for a writer; only a regular
  // file is read.
  errno = 0;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int err = errno;
  free(path);
  if (fd < 0) {
    return ErrnoResult(err, E_FILE_NOT_FOUND);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    close(fd);
    if (folder) {
      return ErrnoResult(EISDIR, E_BAD_PATHNAME);
    }
    WQERR_SetFailureSubject(E_BAD_PATHNAME, name);
    return E_BAD_PATHNAME;
  }
  hr = WQPOL_CheckInputFileSize(fd, name);
  if (FAILED(hr)) {
    close(fd);
    return hr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    err = errno;
    close(fd);
    return ErrnoResult(err, E_OUTOFMEMORY);
  }
  *stream = file;
  return S_OK;
}

void CloseResponseFile(FILE* stream) {
  if (stream != nullptr && stream != stdin) {
    fclose(stream);
  }
}

HRESULT ReadResponseFile(const wchar_t* name, WQCommandLineList* list, int echo) {
  if (list == nullptr) {
    return E_INVALIDARG;
  }
  return ReadFileAtDepth(name, list, echo, 0);
}

HRESULT ReadResponseFileOrClear(const wchar_t* name, WQCommandLineList* list, int echo) {
  HRESULT hr = ReadResponseFile(name, list, echo);
  if (FAILED(hr) && list != nullptr) {
    ClearCommandLines(list);
  }
  return hr;
}

HRESULT ReadResponseLine(FILE* stream, uint32_t* count, wchar_t*** words, int echo, bool* more) {
  LineFault fault = LineFault::kNone;
  return ReadLineWords(stream, false, count, words, echo, more, &fault);
}

namespace {

HRESULT ReadLineWords(FILE* stream, bool first, uint32_t* count, wchar_t*** words, int echo, bool* more,
                      LineFault* fault) {
  *fault = LineFault::kNone;
  if (stream == nullptr || count == nullptr || words == nullptr || more == nullptr) {
    return E_INVALIDARG;
  }
  *count = 0;
  *words = nullptr;
  *more = false;
  fflush(stdout);
  // The whole line, however long: a tail must never run as a line of its own.
  std::string bytes;
  bool nul = false;
  HRESULT hr = ReadWholeLine(stream, &bytes, &nul);
  // UTF-16, as some editors save text: its byte-order mark, or a NUL byte
  // beside the first character.
  const bool utf16 = first && (bytes.compare(0, 2, "\xFF\xFE") == 0 || bytes.compare(0, 2, "\xFE\xFF") == 0 ||
                               (nul && bytes.size() <= 1));
  if (nul || utf16) {
    explicit_bzero(bytes.data(), bytes.size());
    *fault = utf16 ? LineFault::kUtf16 : LineFault::kNul;
    return E_INVALID_DATA;
  }
  if (hr != S_OK) {
    return hr == S_FALSE ? S_OK : hr;
  }
  const char* start = bytes.c_str();
  if (first && bytes.compare(0, 3, kUtf8Bom) == 0) {
    start += 3;
  }
  wchar_t* line = nullptr;
  hr = WQSTR_LocaleToWide(start, &line);
  explicit_bzero(bytes.data(), bytes.size());
  if (FAILED(hr)) {
    if (hr != E_OUTOFMEMORY) {
      *fault = LineFault::kNotText;
    }
    return hr;
  }
  *more = true;
  const wchar_t* text = TrimText(line, false, false);
  if (*text != L'\0' && *text != L'#') {
    hr = SplitResponseLine(text, count, words);
    // Never echoed: where the value of an option ends is not known, so a
    // password in it could not be masked.
    if (hr == E_INVALID_DATA) {
      *fault = LineFault::kUnclosedQuote;
    }
    if (SUCCEEDED(hr) && echo && *count > 0) {
      hr = EchoExpanded(*count, *words);
      if (FAILED(hr)) {
        FreeWords(*count, *words);
        *count = 0;
        *words = nullptr;
      }
    }
  }
  WipeAndFree(line);
  return hr;
}

}  // namespace

HRESULT SplitResponseLine(const wchar_t* line, uint32_t* count, wchar_t*** words) {
  if (line == nullptr || count == nullptr || words == nullptr) {
    return E_INVALIDARG;
  }
  std::vector<std::wstring> parts;
  try {
    const wchar_t* p = line;
    for (;;) {
      while (*p != L'\0' && WQSTR_IsSpace(*p)) {
        ++p;
      }
      if (*p == L'\0') {
        break;
      }
      std::wstring word;
      bool quoted = false;
      for (; *p != L'\0' && (quoted || !WQSTR_IsSpace(*p)); ++p) {
        if (*p == L'\\' && p[1] == L'"') {
          word.push_back(*++p);
        } else if (*p == L'"') {
          quoted = !quoted;
        } else {
          word.push_back(*p);
        }
      }
      parts.push_back(std::move(word));
      if (quoted) {
        // The rest of the line would run as one value: refused.
        for (auto& part : parts) {
          explicit_bzero(part.data(), part.size() * sizeof(wchar_t));
        }
        return E_INVALID_DATA;
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  auto* array = static_cast<wchar_t**>(calloc(parts.size() + 1, sizeof(wchar_t*)));
  HRESULT hr = array != nullptr ? S_OK : E_OUTOFMEMORY;
  for (size_t i = 0; i < parts.size() && SUCCEEDED(hr); ++i) {
    hr = WQSTR_Duplicate(parts[i].c_str(), &array[i]);
  }
  for (auto& part : parts) {
    if (!part.empty()) {
      explicit_bzero(part.data(), part.size() * sizeof(wchar_t));
    }
  }
  if (FAILED(hr)) {
    FreeWords(static_cast<uint32_t>(parts.size()), array);
    return hr;
  }
  *count = static_cast<uint32_t>(parts.size());
  *words = array;
  return S_OK;
}

HRESULT BindResponseVariables(WQCommandLineList* list, int count, wchar_t* const* words) {
  if (list == nullptr || (count > 0 && words == nullptr)) {
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  int bound = 0;
  for (int i = 1; i <= count && SUCCEEDED(hr); ++i) {
    wchar_t name[16];
    swprintf(name, 16, L"%d", i);
    hr = WQENV_SetVariable(name, words[i - 1]);
    if (SUCCEEDED(hr)) {
      bound = i;
    }
  }
  for (uint32_t l = 0; l < list->count && SUCCEEDED(hr) && count > 0; ++l) {
    WQCommandLine& line = list->lines[l];
    for (uint32_t w = 0; w < line.count && SUCCEEDED(hr); ++w) {
      wchar_t* expanded = nullptr;
      hr = WQENV_ExpandVariables(line.words[w], &expanded);
      if (SUCCEEDED(hr)) {
        WipeAndFree(line.words[w]);
        line.words[w] = expanded;
      }
    }
  }
  for (int i = 1; i <= bound; ++i) {
    char name[16];
    snprintf(name, sizeof name, "%d", i);
    unsetenv(name);
  }
  return hr;
}

void ClearCommandLines(WQCommandLineList* list) {
  if (list == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < list->count; ++i) {
    FreeWords(list->lines[i].count, list->lines[i].words);
  }
  free(list->lines);
  *list = WQCommandLineList{};
}

wchar_t* TrimText(wchar_t* text, bool stripDouble, bool stripSingle) {
  if (text == nullptr) {
    return nullptr;
  }
  auto strip = [&](wchar_t c) {
    return WQSTR_IsSpace(c) || (stripDouble && c == L'"') || (stripSingle && c == L'\'');
  };
  wchar_t* start = text;
  while (*start != L'\0' && strip(*start)) {
    ++start;
  }
  size_t n = wcslen(start);
  while (n > 0 && strip(start[n - 1])) {
    --n;
  }
  start[n] = L'\0';
  return start;
}
