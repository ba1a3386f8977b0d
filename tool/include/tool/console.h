// Console input and output of the tool: wide printf-style output in the
// locale's code set, catalogue texts through a replaceable text provider,
// result-code messages, line input, input without echo, typed prompts and
// menus, and the hook that mirrors the console into the command log.
//
// Formats are wide printf formats ("%ls" takes a wide string). Every output
// call returns S_OK or the first failure of formatting, conversion or
// writing.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "foundation/wqtypes.h"

struct WQParsedOptions;

// Text provider: resource id to a new text, and the matching free function.
typedef wchar_t* (*WQConsoleTextFunc)(uint32_t id);
typedef void (*WQConsoleFreeFunc)(wchar_t* text);

// Output hook: kind 1 console output (format and arguments as printed; a
// line end arrives as its own call with "\n"), kind 0 a line read from
// standard input (the line as format, no argument list).
typedef void (*ConsoleOutputHook)(int kind, const wchar_t* format, va_list* args);

// ---------------------------------------------------------------------------
// Output.

HRESULT ConsolePrint(const wchar_t* format, ...);
HRESULT ConsolePrintV(const wchar_t* format, va_list args);
HRESULT ConsolePrintLine(const wchar_t* format, ...);
HRESULT ConsolePrintLineV(const wchar_t* format, va_list args);
// A line whose copy in the command log is logged instead of the text shown:
// a stored credential the terminal shows goes to the log masked.
HRESULT ConsolePrintLineLoggedAs(const wchar_t* logged, const wchar_t* format, ...);
HRESULT ConsolePrintErr(const wchar_t* format, ...);
HRESULT ConsolePrintErrV(const wchar_t* format, va_list args);
HRESULT ConsolePrintErrLine(const wchar_t* format, ...);
HRESULT ConsolePrintErrLineV(const wchar_t* format, va_list args);

// The text of a resource id used as the format.
HRESULT ConsolePrintRes(uint32_t id, ...);
HRESULT ConsolePrintResV(uint32_t id, va_list args);
HRESULT ConsolePrintResLine(uint32_t id, ...);
HRESULT ConsolePrintResLineV(uint32_t id, va_list args);
HRESULT ConsolePrintResErr(uint32_t id, ...);
HRESULT ConsolePrintResErrV(uint32_t id, va_list args);
HRESULT ConsolePrintResErrLine(uint32_t id, ...);
HRESULT ConsolePrintResErrLineV(uint32_t id, va_list args);

// The message text of a result code (its catalogue text formatted with the
// arguments, else the fallback resource 0x30007 formatted with the code). The
// text is written as it is, never used as a format again.
HRESULT ConsolePrintError(HRESULT code, ...);
HRESULT ConsolePrintErrorV(HRESULT code, va_list args);
HRESULT ConsolePrintErrorLine(HRESULT code, ...);
HRESULT ConsolePrintErrorLineV(HRESULT code, va_list args);
HRESULT ConsolePrintErrorErr(HRESULT code, ...);
HRESULT ConsolePrintErrorErrV(HRESULT code, va_list args);
HRESULT ConsolePrintErrorErrLine(HRESULT code, ...);
HRESULT ConsolePrintErrorErrLineV(HRESULT code, va_list args);
// The same with the caller's resource as the fallback format.
HRESULT ConsolePrintResError(uint32_t fallbackId, HRESULT code, ...);
HRESULT ConsolePrintResErrorV(uint32_t fallbackId, HRESULT code, va_list args);
HRESULT ConsolePrintResErrorLine(uint32_t fallbackId, HRESULT code, ...);
HRESULT ConsolePrintResErrorLineV(uint32_t fallbackId, HRESULT code, va_list args);
HRESULT ConsolePrintResErrorErr(uint32_t fallbackId, HRESULT code, ...);
HRESULT ConsolePrintResErrorErrV(uint32_t fallbackId, HRESULT code, va_list args);
HRESULT ConsolePrintResErrorErrLine(uint32_t fallbackId, HRESULT code, ...);
HRESULT ConsolePrintResErrorErrLineV(uint32_t fallbackId, HRESULT code, va_list args);

// A failure `result` whose real cause is the more specific `cause` (often
// a warning, which has a text of its own): writes the cause to standard
// error as "vyrcmd: [<file>: ]<text> (0x<cause>)", naming `about`, else
// the file noted for a failing cause, and remembers that `result` has been
// explained, so that the closing report does not add its own, vaguer line.
HRESULT ConsoleTellFailure(HRESULT cause, HRESULT result, const wchar_t* about);
// The same with a catalogue text of its own (formatted with the
// arguments) in place of the cause's text: "vyrcmd: <text> (0x<result>)".
HRESULT ConsoleTellFailureRes(HRESULT result, uint32_t id, ...);
HRESULT ConsoleTellFailureResV(HRESULT result, uint32_t id, va_list args);
// The same about something: "vyrcmd: <about>: <text> (0x<result>)".
HRESULT ConsoleTellFailureAboutRes(HRESULT result, const wchar_t* about, uint32_t id, ...);
// The longest file name the commands take, in characters.
inline constexpr uint32_t kConsoleMaxPathChars = 519;
// E_TOO_SMALL for a file name longer than limit, its subject the name with
// its length and the limit.
HRESULT ConsoleNotePathTooLong(const wchar_t* path, uint32_t limit = kConsoleMaxPathChars);
// The name with its environment references expanded into buffer, which
// holds chars characters with the end; a name too long for it is
// E_TOO_SMALL, noted as above with the limit chars - 1.
HRESULT ConsoleExpandPath(wchar_t* buffer, const wchar_t* name, uint32_t chars);
// Flushes standard output; the first write or flush of it that failed
// since the start, else S_OK.
HRESULT ConsoleFinishOutput();
// True when the last ConsoleTellFailure explained exactly this failure;
// forgets it either way.
bool ConsoleTakeToldFailure(HRESULT result);

// level times the indent width in blanks, then the text.
HRESULT ConsolePrintIndented(uint32_t level, const wchar_t* format, ...);
HRESULT ConsolePrintIndentedV(uint32_t level, const wchar_t* format, va_list args);
HRESULT ConsolePrintIndentedLine(uint32_t level, const wchar_t* format, ...);
HRESULT ConsolePrintIndentedLineV(uint32_t level, const wchar_t* format, va_list args);
// An indented line, then the bytes as "%.02X " in rows that fit the line
// width, each row indented one level deeper. E_INVALIDARG when no byte fits
// on a row at that level.
HRESULT ConsolePrintHexDump(uint32_t level, const uint8_t* bytes, uint32_t count,
                            const wchar_t* format, ...);
HRESULT ConsolePrintHexDumpV(uint32_t level, const uint8_t* bytes, uint32_t count,
                             const wchar_t* format, va_list args);

// ---------------------------------------------------------------------------
// Settings.

void ConsoleSetTextProvider(WQConsoleTextFunc textFunc);
void ConsoleSetTextFree(WQConsoleFreeFunc freeFunc);
// NULL-ended table: entry i is the text of id i.
void ConsoleUseStringTable(const wchar_t* const* table);
void ConsoleSetIndentWidth(uint32_t width);
void ConsoleSetLineWidth(uint32_t width);
void SetOutputHook(ConsoleOutputHook hook);
void SetOutputMirror(bool on);
void SetInputMirror(bool on);
// Kept on the first call; E_UNEXPECTED on any later call.
HRESULT ConsoleSetCallback(void* function, void* context);

// The text provider as installed: true when exactly one of the two
// functions is set (the driver refuses to run then).
bool ConsoleTextProviderIsHalfInstalled();
// A text through the provider, given back with ConsoleFreeResText.
wchar_t* ConsoleLoadResText(uint32_t id);
void ConsoleFreeResText(wchar_t* text);

// ---------------------------------------------------------------------------
// Input.

// The question last asked (NULL forgets it), kept without its closing
// colon or question mark: a failure at that question names it.
void ConsoleNotePrompt(const wchar_t* text);
// That question, or an empty text when none was asked.
const wchar_t* ConsoleLastPrompt();
// A whole line of standard input, its line end included. E_INVALID_DATA at
// the end of input, E_FAIL on a read error.
HRESULT ConsoleReadLine(wchar_t** text);
// A line read with echo off into buffer (size wide characters); the typed
// line end is not echoed, so one is written. The line end stays in the
// buffer; the byte buffer is wiped.
HRESULT PromptPassword(wchar_t* buffer, uint32_t size);

// The value record filled by prompts and the option parser.
struct WQOptionValue;

// Prompts until the answer converts to the type. A non-secret answer is
// trimmed of white space and quote characters and, for texts, has its
// environment references expanded; a secret answer is taken as typed (only
// its line end removed) and its buffers are wiped.
HRESULT PromptValue(uint32_t type, uint32_t promptId, WQOptionValue* value, int secret,
                    int emptyAllowed, va_list args);

HRESULT PromptYesNo(int ignored, uint32_t promptId, int* out, ...);
HRESULT PromptWord(int ignored, uint32_t promptId, int* out, ...);
HRESULT PromptString(int ignored, uint32_t promptId, wchar_t** out, int emptyAllowed, ...);
HRESULT PromptStringBstr(int ignored, uint32_t promptId, WQBstr* out, int emptyAllowed, ...);
// Secrets: free with ConsoleFreeSecret / WQBSTR wiped by ConsoleFreeSecretBstr.
HRESULT PromptSecret(int ignored, uint32_t promptId, wchar_t** out, int emptyAllowed, ...);
HRESULT PromptSecretBstr(int ignored, uint32_t promptId, WQBstr* out, int emptyAllowed, ...);
// Bounds of -1 mean none.
HRESULT PromptInt(int ignored, uint32_t promptId, int32_t* out, int32_t minimum,
                  int32_t maximum, ...);
HRESULT PromptChar(int ignored, uint32_t promptId, wchar_t* out, const wchar_t* allowed, ...);
HRESULT PromptGuid(int ignored, uint32_t promptId, GUID* out, ...);
HRESULT PromptHex(int ignored, uint32_t promptId, WQBstr* out, uint32_t* length, ...);

// Menus.
HRESULT PromptChoiceNumbered(int ignored, uint32_t titleId, uint32_t promptId, uint32_t zeroId,
                             const uint32_t* ids, uint32_t count, uint32_t* number,
                             uint32_t* id);
HRESULT PromptChoiceNumberedIds(int ignored, uint32_t titleId, uint32_t promptId,
                                uint32_t zeroId, uint32_t* number, uint32_t* id,
                                uint32_t count, ...);
HRESULT PromptChoiceFromList(int ignored, uint32_t titleId, uint32_t promptId, uint32_t zeroId,
                             const wchar_t* const* texts, const wchar_t* const* matchTexts,
                             uint32_t count, uint32_t* number, WQBstr* text);
HRESULT PromptChoiceLetters(int ignored, uint32_t titleId, uint32_t promptId,
                            uint32_t cancelKeyId, uint32_t cancelId, uint32_t lettersId,
                            const uint32_t* ids, uint32_t count, uint32_t* index, uint32_t* id,
                            wchar_t* letter);
HRESULT PromptChoiceInline(int ignored, uint32_t titleId, uint32_t promptId,
                           uint32_t cancelKeyId, uint32_t cancelId, uint32_t lettersId,
                           const uint32_t* ids, uint32_t count, uint32_t* index, uint32_t* id,
                           wchar_t* letter);
HRESULT PromptLetterFromResource(int ignored, uint32_t promptId, uint32_t lettersId,
                                 uint32_t* position);

// Frees a text returned by a prompt (NULL accepted); the secret forms wipe
// it first.
void ConsoleFreeText(wchar_t* text);
void ConsoleFreeSecret(wchar_t* text);
void ConsoleFreeSecretBstr(WQBstr text);

// True at once for key 0; else reads one character and compares.
bool WaitForKey(wchar_t key);
bool ConsoleIsInteractiveInput();
bool ConsoleIsInteractiveOutput();

HRESULT ConsoleReserveText(const wchar_t* format, ...);
void ConsoleFreeReservedText();

// File prompts of the commands.
// For a path that could not be opened (hr): a path that names a folder
// gives the "is a folder" code with the path as its subject; a path whose
// folder does not exist is told so (naming the folder) and gives
// E_PATH_NOT_FOUND; otherwise hr.
HRESULT ExplainUnopenablePath(const wchar_t* path, HRESULT hr);
// The first value of a prompted option: the option's text, else one prompt
// (counted in *prompts); E_CMD_MISSING_SWITCH in quiet mode without it.
HRESULT FirstPromptedValue(uint32_t promptId, const WQParsedOptions* options, wchar_t letter, wchar_t** out,
                           int* prompts);
HRESULT PromptExistingFile(uint32_t promptId, const WQParsedOptions* options, wchar_t letter,
                           wchar_t** path);
HRESULT PromptNewOutputFile(const WQParsedOptions* options, WQBstr* path);
HRESULT AskThreeWayChoice(int* first, int* second);
