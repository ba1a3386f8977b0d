// Trace files: UTF-32 text files (byte-order mark FF FE 00 00, LF line ends)
// to which time-stamped lines are appended, possibly by several processes.
//
// A line is built in the trace's pending buffer by one or more calls and
// written out when a call ends it, when the level changes or when the trace
// is closed. A line reads: "[process:pid] ", the date (flag DATE), the time
// (unless NO_TIME), the level word, the indentation and the text.
//
// Writers are kept apart by a mutex of the trace object (threads) and an
// exclusive flock on the open file around every write (processes); a writer
// that dies releases its flock with its descriptor, so nobody waits forever.
// Trace files are created 0600 and a symbolic link is never followed.
//
// NULL as the trace stands for the default trace (the command log of the
// tool); without one, writing does nothing.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "foundation/wqtypes.h"

struct WQTraceFile;

enum : uint32_t {
  WQTRACE_LEVEL_ERROR = 0,
  WQTRACE_LEVEL_WARNING = 1,
  WQTRACE_LEVEL_INFO = 2,
  WQTRACE_LEVEL_PLAIN = 3,  // no level word
  WQTRACE_LEVEL_NONE = 4,   // nothing written yet (shown as INFO)
};

enum : uint32_t {
  WQTRACE_FLAG_DAILY = 0x02,    // roll the files over once a day
  WQTRACE_FLAG_NO_TIME = 0x04,  // no time in lines
  WQTRACE_FLAG_DATE = 0x08,     // date in lines
  WQTRACE_FLAG_MEMORY = 0x10,   // gather lines in memory until switched off
};

// Characters of the pending line and of one formatted piece, NUL included.
inline constexpr uint32_t WQTRACE_LINE_CHARS = 1024;
// Numbered generations kept by a roll-over besides the current file.
inline constexpr uint32_t WQTRACE_GENERATIONS = 5;

// --- lifecycle ---------------------------------------------------------------

HRESULT TraceOpen(const wchar_t* path, uint32_t flags, WQTraceFile** out);
void WQTRACE_Close(WQTraceFile* trace);
// opened (optional) tells whether this call opened it; an open default
// trace is kept as it is (S_OK).
HRESULT WQTRACE_OpenDefault(const wchar_t* path, uint32_t flags, int* opened);
void WQTRACE_CloseDefault();
WQTraceFile* WQTRACE_GetDefault();
bool WQTRACE_IsAvailable(WQTraceFile* trace);
// The first failure to write a line to the file (its lock did not come
// within the wait, the disk was full); from then on the file is not written
// to. S_OK when every line reached it.
HRESULT WQTRACE_GetWriteError(WQTraceFile* trace);
// E_NOT_INITIALIZED without a trace.
HRESULT WQTRACE_GetPath(WQTraceFile* trace, wchar_t** path);
HRESULT WQTRACE_SetMemoryMode(WQTraceFile* trace, int on);
void WQTRACE_SetIndent(WQTraceFile* trace, uint32_t n);
void WQTRACE_PushIndent(WQTraceFile* trace, uint32_t n);
void WQTRACE_PopIndent(WQTraceFile* trace);

// --- writing (locked) ----------------------------------------------------------

void WQTRACE_Printf(WQTraceFile* trace, uint32_t level, const wchar_t* format, ...);
void WQTRACE_PrintfLine(WQTraceFile* trace, uint32_t level, const wchar_t* format, ...);
void WQTRACE_VPrintf(WQTraceFile* trace, uint32_t level, const wchar_t* format, va_list args);
void WQTRACE_VPrintfLine(WQTraceFile* trace, uint32_t level, const wchar_t* format, va_list args);
// The catalogue text of id used as the format.
void WQTRACE_PrintRes(WQTraceFile* trace, uint32_t level, uint32_t id, ...);
void WQTRACE_PrintResLine(WQTraceFile* trace, uint32_t level, uint32_t id, ...);
void WQTRACE_VPrintRes(WQTraceFile* trace, uint32_t level, uint32_t id, va_list args);
void WQTRACE_VPrintResLine(WQTraceFile* trace, uint32_t level, uint32_t id, va_list args);
// The message text of a result code (fallback "0x%08X") used as the format.
void WQTRACE_PrintError(WQTraceFile* trace, uint32_t level, HRESULT code, ...);
void WQTRACE_PrintErrorLine(WQTraceFile* trace, uint32_t level, HRESULT code, ...);
void WQTRACE_VPrintErrorLine(WQTraceFile* trace, uint32_t level, HRESULT code, va_list args);
// A formatted text split at CR and LF into lines (no empty lines); a last
// piece without a line break stays pending.
void WQTRACE_PrintText(WQTraceFile* trace, uint32_t level, const wchar_t* format, ...);
void WQTRACE_PrintTextLine(WQTraceFile* trace, uint32_t level, const wchar_t* format, ...);
void WQTRACE_VPrintText(WQTraceFile* trace, uint32_t level, const wchar_t* format, va_list args);
void WQTRACE_VPrintTextLine(WQTraceFile* trace, uint32_t level, const wchar_t* format,
                            va_list args);
// Two upper-case digits a byte, one blank between, 32 bytes a row, rows
// separated by CR LF inside the one trace line.
void WQTRACE_DumpBytes(WQTraceFile* trace, uint32_t level, const uint8_t* bytes, uint32_t count);
void WQTRACE_DumpBytesLine(WQTraceFile* trace, uint32_t level, const uint8_t* bytes,
                           uint32_t count);
void WQTRACE_Noop();

// --- the same without the lock, for callers that hold it (NULL: nothing) ------

HRESULT TraceAppendV(WQTraceFile* trace, uint32_t level, const wchar_t* format, va_list args);
HRESULT TraceWriteLine(WQTraceFile* trace, uint32_t level);
HRESULT TraceAppend(WQTraceFile* trace, uint32_t level, const wchar_t* format, ...);
HRESULT TraceAppendLine(WQTraceFile* trace, uint32_t level, const wchar_t* format, ...);
HRESULT TraceAppendLineV(WQTraceFile* trace, uint32_t level, const wchar_t* format,
                         va_list args);
HRESULT TraceAppendResV(WQTraceFile* trace, uint32_t level, uint32_t id, va_list args);
HRESULT TraceAppendResLineV(WQTraceFile* trace, uint32_t level, uint32_t id, va_list args);
HRESULT TraceAppendErrorV(WQTraceFile* trace, uint32_t level, HRESULT code, va_list args);
HRESULT TraceAppendErrorLineV(WQTraceFile* trace, uint32_t level, HRESULT code, va_list args);
HRESULT TraceAppendTextV(WQTraceFile* trace, uint32_t level, const wchar_t* format,
                         va_list args);
HRESULT TraceAppendTextLineV(WQTraceFile* trace, uint32_t level, const wchar_t* format,
                             va_list args);

// --- roll-over -------------------------------------------------------------------

// x.yct becomes x.1.yct after x.1.yct became x.2.yct, up to x.5.yct. depth is
// the generation of path (0 for the current file). S_OK when nothing is there.
HRESULT TraceRollFiles(const wchar_t* path, uint32_t depth);

// --- diagnostic trace ------------------------------------------------------------

// 0x800704DF when it is open already.
HRESULT WQTRACE_OpenDiagnosticTrace(uint32_t flags, const wchar_t* name);
HRESULT WQTRACE_CloseDiagnosticTrace();
WQTraceFile* WQTRACE_GetDiagnosticTrace();
bool WQTRACE_IsDiagnosticTraceOpen();
// TMP (else /tmp) joined with "<base>_<user>.yct"; base is the name's last
// element without its extension (NULL: the running program). An existing
// file there is rolled over first.
HRESULT WQTRACE_DiagnosticTracePath(const wchar_t* name, wchar_t** path);
// Heading as a plain line, the texts indented by 2, then a line of one blank;
// only while the diagnostic trace is open.
void WQTRACE_PrintList(const wchar_t* const* texts, uint32_t count, const wchar_t* format, ...);

// --- log-file names ----------------------------------------------------------------

// "YYYYmmdd_HHMMSS.log", or "YYYYmmdd_HHMMSS_<name>.log" with a name.
HRESULT WQTRACE_MakeLogFileName(const wchar_t* name, wchar_t** out);
// Where a log goes: the folder (created 0775 on request) or else the name,
// environment references expanded; an existing folder gets a time-stamped
// file name (with the program's name when asked). With neither, the
// program's "<program>.log" when programLog is set, else a time-stamped name
// in /tmp when allowTemporary is set (*inTemporary becomes 1), else
// E_FILE_NOT_FOUND. A file path needs an existing parent (E_BAD_PATHNAME).
HRESULT WQTRACE_MakeLogPath(const wchar_t* name, int useProgramName, int programLog,
                            int allowTemporary, const wchar_t* folder, int createFolder,
                            wchar_t** out, int* inTemporary);
// S_OK for a path that names an existing file; E_INVALIDARG for an empty one;
// E_FILE_NOT_FOUND otherwise.
HRESULT WQTRACE_CheckLogPath(const wchar_t* path);
