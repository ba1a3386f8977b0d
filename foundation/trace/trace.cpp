// Trace objects, their files and the line writer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqescape.h"
#include "foundation/wqfile.h"
#include "foundation/wqfilelock.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqproc.h"
#include "foundation/wqprop.h"
#include "foundation/wqresult.h"
#include "foundation/wqsavepath.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "foundation/wqtime.h"
#include "foundation/wqtrace.h"
#include "trace/trace_internal.h"

struct WQTraceFile {
  std::mutex lock;
  wchar_t* path = nullptr;
  uint32_t flags = 0;
  uint32_t rollOver = 0;
  uint64_t nextRollOver = 0;
  int fd = -1;
  uint32_t memoryOnly = 0;
  std::vector<wchar_t> memoryText;  // capacity grows in steps of 512
  wchar_t pending[WQTRACE_LINE_CHARS] = {};
  int32_t pendingLength = 0;
  uint32_t indent = 0;
  std::deque<uint32_t> indentSteps;
  uint32_t level = WQTRACE_LEVEL_NONE;
  wchar_t* prefix = nullptr;
  std::vector<wchar_t> line;  // the line being written, reused
  HRESULT writeError = S_OK;  // the first write that failed; the file is given up
};

namespace {

WQTraceFile* g_defaultTrace = nullptr;

constexpr wchar_t kByteOrderMark = 0xFEFF;
constexpr uint32_t kPieceChars = WQTRACE_LINE_CHARS - 1;  // 1,023 with the NUL

const wchar_t* LevelWord(uint32_t level) {
  switch (level) {
    case WQTRACE_LEVEL_ERROR:
      return L"ERROR    ";
    case WQTRACE_LEVEL_WARNING:
      return L"WARNING  ";
    case WQTRACE_LEVEL_INFO:
    case WQTRACE_LEVEL_NONE:
      return L"INFO     ";
    default:
      return L"";
  }
}

HRESULT ErrnoCode(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return hr == S_OK ? E_FAIL : hr;
}

// Exclusive flock of the open file, released when the object goes. Anyone
// who can open the file can lock it, so the wait is bounded as for every
// other shared file.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd), result_(WQFILE_LockOpenFile(fd, 1)) {}
  ~FileLock() {
    if (SUCCEEDED(result_)) {
      flock(fd_, LOCK_UN);
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  HRESULT result() const { return result_; }

 private:
  int fd_;
  HRESULT result_;
};

HRESULT WriteAll(int fd, const void* data, size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    ssize_t n = write(fd, p, bytes);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrnoCode(errno);
    }
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return S_OK;
}

// Under the file's lock: a file that is still empty gets its byte-order
// mark first (whoever created it may not have written it yet).
HRESULT EnsureByteOrderMark(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return ErrnoCode(errno);
  }
  if (st.st_size != 0) {
    return S_OK;
  }
  uint32_t mark = kByteOrderMark;
  return WriteAll(fd, &mark, sizeof(mark));
}

// Characters to the memory text or, locked, to the end of the file.
HRESULT AppendChars(WQTraceFile* t, const wchar_t* chars, size_t count) {
  if (t->memoryOnly != 0) {
    size_t need = t->memoryText.size() + count;
    if (t->memoryText.capacity() < need) {
      try {
        t->memoryText.reserve(need + 512);
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    }
    t->memoryText.insert(t->memoryText.end(), chars, chars + count);
    return S_OK;
  }
  if (t->fd < 0) {
    return FAILED(t->writeError) ? t->writeError : E_UNEXPECTED;
  }
  HRESULT hr;
  {
    FileLock locked(t->fd);
    hr = locked.result();
    if (SUCCEEDED(hr)) {
      hr = EnsureByteOrderMark(t->fd);
    }
    if (SUCCEEDED(hr)) {
      static_assert(sizeof(wchar_t) == 4, "trace files hold 32-bit characters");
      hr = WriteAll(t->fd, chars, count * sizeof(wchar_t));  // little-endian host
    }
  }
  if (FAILED(hr)) {
    // The file is given up at the first failure: later lines neither wait
    // for the lock again nor land in the file with a gap before them.
    t->writeError = hr;
    close(t->fd);
    t->fd = -1;
  }
  return hr;
}

// Whether an existing file may take our lines: a regular file that is a
// trace (empty, or starting with the byte-order mark) and belongs to this
// user or to root. Any other file (a user's document, a file another user
// made under the name in advance, also in a folder of theirs) is never
// appended to: its owner could read what the command writes.
HRESULT CheckExisting(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return ErrnoCode(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return E_BAD_PATHNAME;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return E_DENIED;
  }
  uint32_t mark = 0;
  if (st.st_size != 0 && (pread(fd, &mark, sizeof(mark), 0) != sizeof(mark) || mark != kByteOrderMark)) {
    return E_INVALID_DATA;
  }
  return S_OK;
}

// Opens the trace's file (nothing when open): an existing trace of ours is
// appended to (see CheckExisting); a new one is created 0600, exclusively,
// so that a link planted at the path is never followed. It belongs to the
// caller wherever it is made: in another user's folder that user could
// read it otherwise. A file created here that cannot be begun is removed
// again.
HRESULT OpenFile(WQTraceFile* t) {
  if (t->fd >= 0) {
    return S_OK;
  }
  char* local = nullptr;
  HRESULT hr = WQSTR_WideToLocale(t->path, &local);
  if (FAILED(hr)) {
    return hr;
  }
  // The folder is reached as a save reaches it, and held: every open below
  // is in it, never by the name again.
  int folder = -1;
  std::string name;
  std::string resolved;
  try {
    hr = WQFILE_OpenSaveFolder(local, &folder, &name, &resolved);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  int fd = -1;
  for (int attempt = 0; SUCCEEDED(hr) && fd < 0 && attempt < 8; ++attempt) {
    // Never waits on a FIFO nor takes a terminal; what it opened is checked.
    fd = openat(folder, name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      hr = CheckExisting(fd);
      break;
    }
    if (errno != ENOENT) {
      hr = ErrnoCode(errno);
      break;
    }
    fd = openat(folder, name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int err = errno;
    if (fd >= 0) {
      fchmod(fd, 0600);
      FileLock locked(fd);
      hr = locked.result();
      if (SUCCEEDED(hr)) {
        hr = EnsureByteOrderMark(fd);
      }
      struct stat made;
      struct stat named;
      if (FAILED(hr) && fstat(fd, &made) == 0 && made.st_size == 0 && fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          named.st_ino == made.st_ino && named.st_dev == made.st_dev) {
        unlinkat(folder, name.c_str(), 0);  // no empty log is left behind
      }
    }
    if (fd < 0 && err != EEXIST) {
      hr = ErrnoCode(err);
    }
  }
  if (SUCCEEDED(hr) && fd < 0) {
    hr = E_FAIL;
  }
  if (FAILED(hr) && fd >= 0) {
    close(fd);
    fd = -1;
  }
  if (folder >= 0) {
    close(folder);
  }
  free(local);
  if (SUCCEEDED(hr)) {
    t->fd = fd;
  }
  return hr;
}

void CloseFile(WQTraceFile* t) {
  if (t->fd >= 0) {
    fsync(t->fd);
    close(t->fd);
    t->fd = -1;
  }
}

void FreeTrace(WQTraceFile* t) {
  CloseFile(t);
  free(t->path);
  free(t->prefix);
  delete t;
}

HRESULT MakePrefix(WQTraceFile* t) {
  uint32_t pid = WQPROC_GetProcessId();
  wchar_t* name = WQPROC_GetProcessName(pid);
  if (name == nullptr) {
    return E_FAIL;
  }
  const wchar_t* start = wcsrchr(name, L'/');
  start = start == nullptr ? name : start + 1;
  while (*start == L' ' || *start == L'\t' || *start == L'\r' || *start == L'\n') {
    ++start;
  }
  size_t len = wcslen(start);
  while (len > 0 && (start[len - 1] == L' ' || start[len - 1] == L'\t' ||
                     start[len - 1] == L'\r' || start[len - 1] == L'\n')) {
    --len;
  }
  std::wstring trimmed(start, len);
  free(name);
  return WQSTR_FormatAlloc(&t->prefix, L"[%ls:%u] ", trimmed.c_str(), pid);
}

// The level-3 header line "======== program <local date and time>".
HRESULT AppendHeader(WQTraceFile* t) {
  wchar_t* program = nullptr;
  HRESULT hr = WQPROC_GetImagePath(0, &program);
  if (FAILED(hr)) {
    return hr;
  }
  const wchar_t* base = wcsrchr(program, L'/');
  base = base == nullptr ? program : base + 1;
  time_t now = time(nullptr);
  struct tm local;
  wchar_t* when = nullptr;
  if (localtime_r(&now, &local) == nullptr || FAILED(WQTIME_FormatTime("%c", &local, &when))) {
    when = nullptr;
  }
  wchar_t header[WQTRACE_LINE_CHARS];
  WQSTR_FormatInto(header, kPieceChars, L"======== %ls <%ls>", base, when != nullptr ? when : L"");
  free(when);
  free(program);
  // Written ahead of the pending line, which stays as it is.
  uint32_t savedLevel = t->level;
  std::wstring savedText(t->pending, static_cast<size_t>(t->pendingLength));
  wcscpy(t->pending, header);
  t->pendingLength = static_cast<int32_t>(wcslen(header));
  hr = TraceWriteLine(t, WQTRACE_LEVEL_PLAIN);
  wcscpy(t->pending, savedText.c_str());
  t->pendingLength = static_cast<int32_t>(savedText.size());
  t->level = savedLevel;
  return hr;
}

void SetIndentText(WQTraceFile* t, int64_t n) { t->indent = n > 0 ? static_cast<uint32_t>(n) : 0; }

// Appends already formatted text to the pending line.
void AppendPending(WQTraceFile* t, const wchar_t* text, size_t length) {
  size_t room = kPieceChars - static_cast<size_t>(t->pendingLength);
  if (length > room) {
    length = room;
  }
  wmemcpy(t->pending + t->pendingLength, text, length);
  t->pendingLength += static_cast<int32_t>(length);
  t->pending[t->pendingLength] = L'\0';
}

// Formats one piece, cut to 1,022 characters when it does not fit.
size_t FormatPiece(wchar_t* buffer, const wchar_t* format, va_list args) {
  int n = vswprintf(buffer, kPieceChars, format, args);
  if (n < 0) {
    buffer[kPieceChars - 1] = L'\0';
    size_t len = wcslen(buffer);
    return len > kPieceChars - 1 ? kPieceChars - 1 : len;
  }
  return static_cast<size_t>(n);
}

WQTraceFile* Resolve(WQTraceFile* trace) { return trace != nullptr ? trace : g_defaultTrace; }

}  // namespace

// --- unlocked forms -------------------------------------------------------------

HRESULT TraceAppendV(WQTraceFile* t, uint32_t level, const wchar_t* format, va_list args) {
  if (t == nullptr || format == nullptr) {
    return t == nullptr ? S_OK : E_INVALIDARG;
  }
  if (level != t->level) {
    TraceWriteLine(t, t->level);
  }
  // A log is read on a terminal: text from outside may not steer it nor
  // start a line of its own.
  wchar_t* shown = nullptr;
  if (SUCCEEDED(WQSTR_FormatShownV(&shown, format, args, false))) {
    // A piece is cut to 1,022 characters, as FormatPiece cuts it.
    const size_t length = wcslen(shown);
    AppendPending(t, shown, length < kPieceChars - 1 ? length : kPieceChars - 1);
    free(shown);
  } else {
    wchar_t piece[kPieceChars];
    va_list copy;
    va_copy(copy, args);
    size_t length = FormatPiece(piece, format, copy);
    va_end(copy);
    if (WQSTR_HasControls(piece) && SUCCEEDED(WQSTR_EscapeControls(piece, &shown))) {
      AppendPending(t, shown, wcslen(shown));
      free(shown);
    } else {
      AppendPending(t, piece, length);
    }
  }
  t->level = level;
  return S_OK;
}

HRESULT TraceWriteLine(WQTraceFile* t, uint32_t level) {
  if (t == nullptr || t->pendingLength == 0) {
    return S_OK;
  }
  WQRTC_CHECK(level != WQTRACE_LEVEL_NONE);
  WQSystemTime now = {};
  WQTIME_GetLocalTime(&now);
  if (t->rollOver != 0) {
    WQFileTime utc = 0;
    WQTIME_GetSystemTimeAsFileTime(&utc);
    if (utc > t->nextRollOver) {
      t->nextRollOver = utc + WQTIME_UNITS_PER_DAY;
      if (t->memoryOnly == 0) {
        CloseFile(t);
        TraceRollFiles(t->path, 0);
        if (FAILED(OpenFile(t))) {
          t->pendingLength = 0;
          t->pending[0] = L'\0';
          return S_OK;  // the line is lost
        }
      }
      AppendHeader(t);
    }
  }
  std::vector<wchar_t>& line = t->line;
  line.clear();
  auto add = [&line](const wchar_t* text) {
    if (text != nullptr) {
      line.insert(line.end(), text, text + wcslen(text));
    }
  };
  add(t->prefix);
  wchar_t stamp[32];
  if ((t->flags & WQTRACE_FLAG_DATE) != 0) {
    swprintf(stamp, 32, L"%04u-%02u-%02u ", now.wYear, now.wMonth, now.wDay);
    add(stamp);
  }
  if ((t->flags & WQTRACE_FLAG_NO_TIME) == 0) {
    swprintf(stamp, 32, L"%02u:%02u:%02u ", now.wHour, now.wMinute, now.wSecond);
    add(stamp);
  }
  add(LevelWord(level));
  line.insert(line.end(), t->indent, L' ');
  // Whatever a line quotes (a command line, a policy value, console
  // output), a credential in it never reaches the file in clear.
  std::wstring text(t->pending, static_cast<size_t>(t->pendingLength));
  const std::wstring shown = WQPROP_MaskSecretValues(text);
  explicit_bzero(text.data(), text.size() * sizeof(wchar_t));
  explicit_bzero(t->pending, sizeof(t->pending));
  line.insert(line.end(), shown.begin(), shown.end());
  line.push_back(L'\n');
  // One write keeps the line whole even when other processes append.
  AppendChars(t, line.data(), line.size());
  t->pendingLength = 0;
  t->pending[0] = L'\0';
  return S_OK;
}

HRESULT TraceAppend(WQTraceFile* t, uint32_t level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = TraceAppendV(t, level, format, args);
  va_end(args);
  return hr;
}

HRESULT TraceAppendLineV(WQTraceFile* t, uint32_t level, const wchar_t* format, va_list args) {
  HRESULT hr = TraceAppendV(t, level, format, args);
  if (SUCCEEDED(hr)) {
    hr = TraceWriteLine(t, level);
  }
  return hr;
}

HRESULT TraceAppendLine(WQTraceFile* t, uint32_t level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = TraceAppendLineV(t, level, format, args);
  va_end(args);
  return hr;
}

HRESULT TraceAppendResV(WQTraceFile* t, uint32_t level, uint32_t id, va_list args) {
  if (t == nullptr) {
    return S_OK;
  }
  wchar_t* text = WQRES_LoadString(id);
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = TraceAppendV(t, level, text, args);
  WQRES_FreeString(text);
  return hr;
}

HRESULT TraceAppendResLineV(WQTraceFile* t, uint32_t level, uint32_t id, va_list args) {
  HRESULT hr = TraceAppendResV(t, level, id, args);
  if (SUCCEEDED(hr)) {
    hr = TraceWriteLine(t, level);
  }
  return hr;
}

HRESULT TraceAppendErrorV(WQTraceFile* t, uint32_t level, HRESULT code, va_list args) {
  if (t == nullptr) {
    return S_OK;
  }
  wchar_t* text = WQRES_FormatErrorMessage(code, L"0x%08X");
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = TraceAppendV(t, level, text, args);
  WQRES_FreeErrorMessage(text);
  return hr;
}

HRESULT TraceAppendErrorLineV(WQTraceFile* t, uint32_t level, HRESULT code, va_list args) {
  HRESULT hr = TraceAppendErrorV(t, level, code, args);
  if (SUCCEEDED(hr)) {
    hr = TraceWriteLine(t, level);
  }
  return hr;
}

HRESULT TraceAppendTextV(WQTraceFile* t, uint32_t level, const wchar_t* format, va_list args) {
  if (t == nullptr || format == nullptr) {
    return t == nullptr ? S_OK : E_INVALIDARG;
  }
  // Only the format's own line ends end lines: a value's are escaped.
  wchar_t text[kPieceChars];
  size_t length = 0;
  wchar_t* shown = nullptr;
  if (SUCCEEDED(WQSTR_FormatShownV(&shown, format, args, false))) {
    length = wcslen(shown);
    length = length < kPieceChars - 1 ? length : kPieceChars - 1;
    wmemcpy(text, shown, length);
    free(shown);
  } else {
    va_list copy;
    va_copy(copy, args);
    length = FormatPiece(text, format, copy);
    va_end(copy);
  }
  text[length] = L'\0';
  size_t start = 0;
  while (start < length) {
    size_t end = start;
    while (end < length && text[end] != L'\r' && text[end] != L'\n') {
      ++end;
    }
    if (end > start) {
      if (level != t->level) {
        TraceWriteLine(t, t->level);
      }
      AppendPending(t, text + start, end - start);
      t->level = level;
    }
    if (end < length) {
      // A line break ends the pending line, also one built by earlier calls.
      TraceWriteLine(t, t->level);
    }
    while (end < length && (text[end] == L'\r' || text[end] == L'\n')) {
      ++end;
    }
    start = end;
  }
  return S_OK;
}

HRESULT TraceAppendTextLineV(WQTraceFile* t, uint32_t level, const wchar_t* format,
                             va_list args) {
  HRESULT hr = TraceAppendTextV(t, level, format, args);
  if (SUCCEEDED(hr)) {
    hr = TraceWriteLine(t, level);
  }
  return hr;
}

// --- lifecycle ---------------------------------------------------------------------

HRESULT TraceOpen(const wchar_t* path, uint32_t flags, WQTraceFile** out) {
  if (path == nullptr || *path == L'\0' || out == nullptr) {
    return E_INVALIDARG;
  }
  WQTraceFile* t = new (std::nothrow) WQTraceFile;
  if (t == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = S_OK;
  if ((flags & WQTRACE_FLAG_DAILY) != 0) {
    t->rollOver = 1;
    WQFileTime now = 0;
    WQTIME_GetSystemTimeAsFileTime(&now);
    t->nextRollOver = now + WQTIME_UNITS_PER_DAY;
  }
  hr = MakePrefix(t);
  if (SUCCEEDED(hr)) {
    hr = WQSTR_Duplicate(path, &t->path);
  }
  if (SUCCEEDED(hr)) {
    t->flags = flags;
    if ((flags & WQTRACE_FLAG_MEMORY) != 0) {
      t->memoryOnly = 1;
    } else {
      hr = OpenFile(t);
    }
  }
  if (FAILED(hr)) {
    FreeTrace(t);
    return hr;
  }
  *out = t;
  return S_OK;
}

void WQTRACE_Close(WQTraceFile* t) {
  if (t == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(t->lock);
    if (t->level != WQTRACE_LEVEL_NONE) {
      TraceWriteLine(t, t->level);
    }
  }
  WQTRACE_SetMemoryMode(t, 0);
  FreeTrace(t);
}

HRESULT WQTRACE_OpenDefault(const wchar_t* path, uint32_t flags, int* opened) {
  if (opened != nullptr) {
    *opened = 0;
  }
  if (g_defaultTrace != nullptr) {
    return S_OK;
  }
  WQTraceFile* t = nullptr;
  HRESULT hr = TraceOpen(path, flags, &t);
  if (FAILED(hr)) {
    return hr;
  }
  g_defaultTrace = t;
  if (opened != nullptr) {
    *opened = 1;
  }
  return S_OK;
}

void WQTRACE_CloseDefault() {
  WQTraceFile* t = g_defaultTrace;
  g_defaultTrace = nullptr;
  WQTRACE_Close(t);
}

WQTraceFile* WQTRACE_GetDefault() { return g_defaultTrace; }

HRESULT WQTRACE_GetWriteError(WQTraceFile* trace) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr) {
    return S_OK;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  return t->writeError;
}

bool WQTRACE_IsAvailable(WQTraceFile* trace) { return Resolve(trace) != nullptr; }

HRESULT WQTRACE_GetPath(WQTraceFile* trace, wchar_t** path) {
  WQTraceFile* t = Resolve(trace);
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  if (t == nullptr) {
    return E_NOT_INITIALIZED;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  return WQSTR_Duplicate(t->path, path);
}

HRESULT WQTRACE_SetMemoryMode(WQTraceFile* trace, int on) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr) {
    return S_OK;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  if (on != 0) {
    CloseFile(t);
    t->memoryOnly = 1;
    return S_OK;
  }
  if (t->memoryOnly == 0) {
    return S_OK;
  }
  HRESULT hr = OpenFile(t);
  if (FAILED(hr)) {
    return hr;
  }
  t->memoryOnly = 0;
  if (!t->memoryText.empty()) {
    hr = AppendChars(t, t->memoryText.data(), t->memoryText.size());
    t->memoryText.clear();
  }
  return hr;
}

void WQTRACE_SetIndent(WQTraceFile* trace, uint32_t n) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  SetIndentText(t, n);
  t->indentSteps.clear();
}

void WQTRACE_PushIndent(WQTraceFile* trace, uint32_t n) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  t->indentSteps.push_back(n);
  SetIndentText(t, static_cast<int64_t>(t->indent) + n);
}

void WQTRACE_PopIndent(WQTraceFile* trace) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  if (t->indentSteps.empty()) {
    return;
  }
  uint32_t step = t->indentSteps.back();
  t->indentSteps.pop_back();
  SetIndentText(t, static_cast<int64_t>(t->indent) - step);
}

// --- locked writers ------------------------------------------------------------------

void WQTRACE_VPrintf(WQTraceFile* trace, uint32_t level, const wchar_t* format, va_list args) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  TraceAppendV(t, level, format, args);
}

void WQTRACE_VPrintfLine(WQTraceFile* trace, uint32_t level, const wchar_t* format,
                         va_list args) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  TraceAppendLineV(t, level, format, args);
}

void WQTRACE_Printf(WQTraceFile* trace, uint32_t level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  WQTRACE_VPrintf(trace, level, format, args);
  va_end(args);
}

void WQTRACE_PrintfLine(WQTraceFile* trace, uint32_t level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  WQTRACE_VPrintfLine(trace, level, format, args);
  va_end(args);
}

void WQTRACE_VPrintRes(WQTraceFile* trace, uint32_t level, uint32_t id, va_list args) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  TraceAppendResV(t, level, id, args);
}

void WQTRACE_VPrintResLine(WQTraceFile* trace, uint32_t level, uint32_t id, va_list args) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  TraceAppendResLineV(t, level, id, args);
}

void WQTRACE_PrintRes(WQTraceFile* trace, uint32_t level, uint32_t id, ...) {
  va_list args;
  va_start(args, id);
  WQTRACE_VPrintRes(trace, level, id, args);
  va_end(args);
}

void WQTRACE_PrintResLine(WQTraceFile* trace, uint32_t level, uint32_t id, ...) {
  va_list args;
  va_start(args, id);
  WQTRACE_VPrintResLine(trace, level, id, args);
  va_end(args);
}

void WQTRACE_PrintError(WQTraceFile* trace, uint32_t level, HRESULT code, ...) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr) {
    return;
  }
  va_list args;
  va_start(args, code);
  {
    std::lock_guard<std::mutex> guard(t->lock);
    TraceAppendErrorV(t, level, code, args);
  }
  va_end(args);
}

void WQTRACE_VPrintErrorLine(WQTraceFile* trace, uint32_t level, HRESULT code, va_list args) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  TraceAppendErrorLineV(t, level, code, args);
}

void WQTRACE_PrintErrorLine(WQTraceFile* trace, uint32_t level, HRESULT code, ...) {
  va_list args;
  va_start(args, code);
  WQTRACE_VPrintErrorLine(trace, level, code, args);
  va_end(args);
}

void WQTRACE_VPrintText(WQTraceFile* trace, uint32_t level, const wchar_t* format, va_list args) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  TraceAppendTextV(t, level, format, args);
}

void WQTRACE_VPrintTextLine(WQTraceFile* trace, uint32_t level, const wchar_t* format,
                            va_list args) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  TraceAppendTextLineV(t, level, format, args);
}

void WQTRACE_PrintText(WQTraceFile* trace, uint32_t level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  WQTRACE_VPrintText(trace, level, format, args);
  va_end(args);
}

void WQTRACE_PrintTextLine(WQTraceFile* trace, uint32_t level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  WQTRACE_VPrintTextLine(trace, level, format, args);
  va_end(args);
}

namespace {

void DumpBytes(WQTraceFile* trace, uint32_t level, const uint8_t* bytes, uint32_t count,
               bool endLine) {
  WQTraceFile* t = Resolve(trace);
  if (t == nullptr || (bytes == nullptr && count != 0)) {
    return;
  }
  wchar_t* text = nullptr;
  if (count > 0 && FAILED(WQSTR_FormatHexDump(bytes, count, 0, 1, 32, &text))) {
    return;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  TraceAppend(t, level, L"%ls", text != nullptr ? text : L"");
  if (endLine) {
    TraceWriteLine(t, level);
  }
  free(text);
}

}  // namespace

void WQTRACE_DumpBytes(WQTraceFile* trace, uint32_t level, const uint8_t* bytes, uint32_t count) {
  DumpBytes(trace, level, bytes, count, false);
}

void WQTRACE_DumpBytesLine(WQTraceFile* trace, uint32_t level, const uint8_t* bytes,
                           uint32_t count) {
  DumpBytes(trace, level, bytes, count, true);
}

void WQTRACE_Noop() {}

// --- roll-over ----------------------------------------------------------------------

HRESULT TraceRollFiles(const wchar_t* path, uint32_t depth) {
  if (path == nullptr || depth >= WQTRACE_GENERATIONS || !WQFILE_Exists(path)) {
    return S_OK;
  }
  std::wstring whole(path);
  size_t slash = whole.rfind(L'/');
  size_t dot = whole.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) {
    dot = whole.size();  // no extension: the number goes at the end
  }
  std::wstring extension = whole.substr(dot);
  std::wstring stem = whole.substr(0, dot);
  if (depth >= 1) {
    size_t numberDot = stem.rfind(L'.');
    if (numberDot != std::wstring::npos) {
      stem.resize(numberDot);
    }
  }
  std::wstring target = stem + L"." + std::to_wstring(depth + 1) + extension;
  HRESULT hr = TraceRollFiles(target.c_str(), depth + 1);
  if (FAILED(hr)) {
    return hr;
  }
  return WQFILE_Move(path, target.c_str(), 1);
}

// --- log-file names -----------------------------------------------------------------

HRESULT WQTRACE_MakeLogFileName(const wchar_t* name, wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) {
    return E_FAIL;
  }
  wchar_t* stamp = nullptr;
  HRESULT hr = WQTIME_FormatTime("%Y%m%d_%H%M%S", &local, &stamp);
  if (FAILED(hr)) {
    return hr;
  }
  bool named = name != nullptr && *name != L'\0';
  hr = WQSTR_FormatAlloc(out, L"%ls%ls%ls.log", stamp, named ? L"_" : L"", named ? name : L"");
  free(stamp);
  return hr;
}

HRESULT WQTRACE_CheckLogPath(const wchar_t* path) {
  if (path == nullptr || *path == L'\0') {
    return E_INVALIDARG;
  }
  return WQFILE_Exists(path) ? S_OK : E_FILE_NOT_FOUND;
}

// Used by the diagnostic trace.
HRESULT TraceWriteHeader(WQTraceFile* t) {
  if (t == nullptr) {
    return S_OK;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  return AppendHeader(t);
}
