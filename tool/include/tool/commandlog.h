// The command log: a command that keeps one opens it right after parsing its
// options, from its log option or the CommandLogFile policy. The log is the
// process-wide default trace, so every later trace line of the process (the
// closing lines of main included) goes there. Secret values of the command
// line (passwords) reach the log only as eight asterisks.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "foundation/wqtypes.h"

struct WQParsedOptions;
struct WQOptionTable;

// Policies read by the command log.
inline constexpr uint32_t kWQPolicyEnableSuccessfulCommandLog = 65;
inline constexpr uint32_t kWQPolicyDisableFailedCommandLog = 66;
inline constexpr uint32_t kWQPolicyCommandLogFile = 67;

// No result: every problem is reported on the console and the command runs
// on without a log. argv[0] is the command word; table (may be NULL) tells
// which option values are secret.
void OpenCommandLog(const WQParsedOptions* options, wchar_t letter, int argc, wchar_t** argv,
                    const WQOptionTable* table);
// One line when lines of the command did not reach the log (another
// process held its lock past the wait, the disk ran full); nothing else.
void TellLostCommandLog();
// E_INVALIDARG, told, when the command log would be the file named by the
// output option (the same name, or another name of the same file).
HRESULT RefuseLogAsOutput(const WQParsedOptions* options, wchar_t logLetter, wchar_t outputLetter);
// The console hook installed by OpenCommandLog: the text as INFO lines of the
// default trace. A line read from input is written as text, never used as a
// format.
void CommandLogHook(int kind, const wchar_t* format, va_list* args);

// Replaces the counted name by the first existing candidate: the name with
// environment references expanded, else the name in each folder of the
// ';'-separated list (which must hold a reference that expands).
HRESULT FindFileInPathList(WQBstr* name, const wchar_t* list);

HRESULT SetCommandPrefix(const wchar_t* text);
void FreeCommandPrefix();

// A command line rebuilt from parsed options, for the outcome in the log.
class WQUI_CExpandedString {
 public:
  WQUI_CExpandedString() = default;
  virtual ~WQUI_CExpandedString();
  WQUI_CExpandedString(const WQUI_CExpandedString&) = delete;
  WQUI_CExpandedString& operator=(const WQUI_CExpandedString&) = delete;

  HRESULT Init(const wchar_t* text, const WQParsedOptions* options, uint32_t letters);
  HRESULT AppendOption(wchar_t letter, const wchar_t* longName);
  HRESULT AppendOptionIfGiven(wchar_t letter, const wchar_t* longName);
  // ' -x "value"' (no escaping); nothing for a NULL value.
  HRESULT AppendOptionValue(wchar_t letter, const wchar_t* longName, const wchar_t* value);
  HRESULT AppendOptionValueIfGiven(wchar_t letter, const wchar_t* longName, const wchar_t* value);
  // A secret value: eight asterisks in place of a non-empty value.
  HRESULT AppendOptionSecret(wchar_t letter, const wchar_t* longName, const wchar_t* value);
  HRESULT AppendFormat(const wchar_t* format, ...);
  HRESULT Reserve(uint32_t n);
  // Writes the outcome with the expanded text to the command log when the
  // policies ask for it; always S_OK.
  HRESULT LogOutcome(HRESULT code);

  const wchar_t* Text() const { return buffer_; }
  uint32_t Length() const { return length_; }
  uint32_t Capacity() const { return capacity_; }

 private:
  HRESULT AppendPiece(const wchar_t* piece);

  const WQParsedOptions* options_ = nullptr;
  uint32_t letters_ = 0;
  wchar_t* buffer_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};
