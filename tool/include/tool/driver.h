// Command driver: runs one command, or each line of a response file, with
// the usage line, the command list and the per-command help.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/wqtypes.h"

struct WQOptionTable;

typedef HRESULT (*WQCommandHandler)(int argc, wchar_t** argv);

// Flags of WQCommandRow.
enum : uint32_t {
  WQCMD_HIDDEN = 0x1,  // left out of the usage line and the command list
};

// One command; a row whose short name is NULL ends a table.
struct WQCommandRow {
  const wchar_t* shortName;  // matched exactly
  const wchar_t* longName;   // matched in any case
  uint32_t descriptionId;    // one line for the command list; 0 = none
  uint32_t helpId;           // help page; 0 = none
  WQCommandHandler handler;  // argv[0] is the command word
  uint32_t flags;
  const WQOptionTable* options;  // for masking secrets in echoes; may be NULL
};

// One line of a response file: the words (word 0 the command word).
struct WQCommandLine {
  uint32_t count;
  wchar_t** words;
};

struct WQCommandLineList {
  uint32_t count;
  uint32_t capacity;
  WQCommandLine* lines;
};

// S_HELP_SHOWN after the usage line or the command list; S_OK after a help
// page; otherwise the result of the command (positive results as S_OK).
HRESULT RunCommandLine(int argc, wchar_t** argv, const WQCommandRow* table);
HRESULT DispatchCommand(int argc, wchar_t** argv, const WQCommandRow* table, int helpMode);
HRESULT DispatchIfAny(int argc, wchar_t** argv, const WQCommandRow* table, int helpMode);

// Appends the lines of a response file ("" reads standard input). Lines are
// read whole whatever their length; '#' starts a comment line; a word '@name'
// includes that file at once. Includes nest at most kWQMaxResponseDepth deep.
HRESULT ReadResponseFile(const wchar_t* name, WQCommandLineList* list, int echo);
HRESULT ReadResponseFileOrClear(const wchar_t* name, WQCommandLineList* list, int echo);
constexpr int kWQMaxResponseDepth = 64;
// Reads one line and splits it into new words; *more false at the end.
HRESULT ReadResponseLine(FILE* stream, uint32_t* count, wchar_t*** words, int echo, bool* more);
// Splits a trimmed line at white space; double quotes group words and are
// removed, \" stands for a quote character, other backslashes stay.
// A quote left open is E_INVALID_DATA.
HRESULT SplitResponseLine(const wchar_t* line, uint32_t* count, wchar_t*** words);
// Binds words to the variables 1..count and expands every word of the list.
HRESULT BindResponseVariables(WQCommandLineList* list, int count, wchar_t* const* words);
void ClearCommandLines(WQCommandLineList* list);

HRESULT OpenResponseFile(const wchar_t* name, FILE** stream);
void CloseResponseFile(FILE* stream);

// In place; returns the first kept character.
wchar_t* TrimText(wchar_t* text, bool stripDouble, bool stripSingle);

HRESULT PrintUsage(const wchar_t* argv0, const WQCommandRow* table);
HRESULT PrintCommandList(const wchar_t* argv0, const WQCommandRow* table);
HRESULT PrintCommandHelp(const WQCommandRow* table, uint32_t n);
HRESULT PrintWords(uint32_t count, wchar_t* const* words);
HRESULT CheckCommandTable(const WQCommandRow* table);
uint32_t CountCommands(const WQCommandRow* table);

bool IsHelpRequest(const wchar_t* word);
bool IsOptionWord(const wchar_t* word);
HRESULT IsCommandWord(const wchar_t* text, const WQCommandRow* table);
HRESULT CanConvertArguments(int count, char** words);
// After the arguments failed to convert with code: notes as its subject the
// first argument the locale cannot read, by number and as text (bytes
// outside ASCII as \xNN, a password field masked as in echoes), and what
// to do.
void NoteUnconvertibleArgument(HRESULT code, int count, char** words, const WQCommandRow* table);
HRESULT CheckCommandText(const wchar_t* text);

// The hidden commands.
HRESULT OutCommand(int argc, wchar_t** argv);
HRESULT PauseCommand(int argc, wchar_t** argv);
HRESULT CommandNoop(int argc, wchar_t** argv);
