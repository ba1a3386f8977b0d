// Option parser: each command parses its arguments against its own option
// table and reads the typed values through the readers below.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

enum eWQOptionType : uint32_t {
  eWQOption_None = 0,       // ends the sub-fields of a composite row
  eWQOption_Switch = 1,     // also: an absent sub-field
  eWQOption_String = 2,
  eWQOption_Char = 3,
  eWQOption_YesNo = 4,
  eWQOption_Word = 5,
  eWQOption_Int = 6,
  eWQOption_Guid = 7,
  eWQOption_Bytes = 8,
  eWQOption_Composite = 9,
  eWQOption_Path = 10,
};

constexpr int kWQOptionRows = 45;
constexpr int kWQOptionFields = 10;

struct WQOptionField {
  uint32_t type;
  uint32_t required;
  uint32_t hasRange;
  int32_t rangeMin;  // -1: no lower bound
  int32_t rangeMax;  // -1: no upper bound
  uint32_t allowedChars;  // resource id of the allowed characters; 0 = any
  uint32_t secret;        // WQOPT_SECRET_*: what echoes and logs mask
};

// The field is a secret: masked whole.
inline constexpr uint32_t WQOPT_SECRET_FIELD = 1;
// The field is a value of the policy that the value's first field numbers:
// the credentials that policy's readers take from it are masked.
inline constexpr uint32_t WQOPT_SECRET_POLICY_VALUE = 2;

struct WQOptionRow {
  uint32_t letter;
  uint32_t type;
  const wchar_t* longName;
  int32_t minCount;
  int32_t maxCount;  // -1: unlimited
  WQOptionField fields[kWQOptionFields];
  uint32_t hasRange;
  int32_t rangeMin;
  int32_t rangeMax;
  uint32_t allowedChars;
  uint32_t valueOptional;
};

// Flags of WQOptionDefault.
enum : uint32_t {
  WQOPT_DEFAULT_PROMPT = 0x01,    // prompt for a missing value unless quiet
  WQOPT_DEFAULT_QUIET = 0x02,     // this letter is the quiet switch
  WQOPT_DEFAULT_TEXT = 0x04,      // the default text supplies a missing value
  WQOPT_DEFAULT_NOTICE = 0x08,    // print the resource when the option is given
  WQOPT_DEFAULT_PRESENCE = 0x10,  // write the option's presence into *presence
};

struct WQOptionDefault {
  uint32_t letter;
  uint32_t flags;
  uint32_t resId;
  uint32_t reserved;
  const wchar_t* defaultText;
  int32_t* presence;
};

struct WQOptionTable {
  uint32_t helpId;
  uint32_t positionalLetter;  // 0: words that are no option words are errors
  WQOptionRow rows[kWQOptionRows];
  WQOptionDefault defaults[kWQOptionRows];
};

struct WQOptionValue;

// A list of values (the sub-values of a composite value).
struct WQOptionValueList {
  uint32_t count;
  WQOptionValue* items;
};

struct WQOptionValue {
  uint32_t type;
  union {
    wchar_t* text;  // 2, 10 (NULL when an optional value was not given)
    struct {
      uint32_t ch;
      int32_t position;  // in the allowed characters, -1 until checked
    } character;          // 3
    uint32_t yes;         // 4, 5
    int32_t number;       // 6
    GUID guid;            // 7
    WQBstr bytes;         // 8
    WQOptionValueList* fields;  // 9
  } u;
};

// Parsed options: quiet flag and, by letter, the values in the order given.
struct WQParsedOptions;

// The parser's codes live in wqresult.h (E_CMD_...).

// S_OK with new options; S_HELP_SHOWN (no object) after the help page; or a
// failure (no object). argv[0] is the command word and is not parsed.
HRESULT ParseOptions(int argc, wchar_t** argv, const WQOptionTable* table,
                     WQParsedOptions** options);
void FreeParsedOptions(WQParsedOptions* options);

// Fills value (payload freed on failure).
HRESULT ConvertOptionValue(uint32_t type, const wchar_t* text, WQOptionValue* value,
                           int emptyAllowed);
// Frees the payload (texts and buffers wiped) and leaves the record empty.
void FreeOptionValue(WQOptionValue* value);

// Word splitting of combined forms (-f:x, -file:x, -qa). The words are new
// strings; free them with FreeWordList.
HRESULT SplitOptionWords(int argc, wchar_t* const* argv, const WQOptionTable* table,
                         wchar_t*** words, int* count);
void FreeWordList(wchar_t** words, int count);
// -2: no option word; -1: unknown; else the row index.
int FindOption(const WQOptionTable* table, const wchar_t* word);
HRESULT ParseOptionValue(const WQOptionRow* row, WQParsedOptions* options, const wchar_t* text);
HRESULT AddOptionValue(WQParsedOptions* options, uint32_t letter, WQOptionValue* value);

// Names the option a failure is about as its subject and returns code:
// "-x", "-x, field 2" when field (from 1) is given, then the value in
// quotes when one is given (never a secret) and ": detail" when given.
HRESULT NoteOptionFailure(HRESULT code, wchar_t letter, uint32_t field, const wchar_t* value,
                          const wchar_t* detail = nullptr);
// E_CMD_OUT_OF_BOUNDS, its subject naming the option, the value and the
// range (a bound of -1 is none).
HRESULT NoteOptionOutOfRange(wchar_t letter, uint32_t field, int32_t value, int32_t minimum, int32_t maximum);

// Readers. n counts the values of a letter from 0, k the sub-values of a
// composite value from 0. Each returns true (with its outs) when the value
// exists and has the expected type.
bool HasOption(const WQParsedOptions* options, wchar_t letter);
bool IsQuiet(const WQParsedOptions* options);
uint32_t CountOptionValues(const WQParsedOptions* options, wchar_t letter);
const WQOptionValue* GetOptionValue(const WQParsedOptions* options, wchar_t letter, uint32_t n);
bool GetOptionBool(const WQParsedOptions* options, wchar_t letter, uint32_t n, int* out);
bool GetOptionInt(const WQParsedOptions* options, wchar_t letter, uint32_t n, int32_t* out);
bool GetOptionChar(const WQParsedOptions* options, wchar_t letter, uint32_t n, wchar_t* ch,
                   int32_t* position);
// The stored text, owned by the options (may be NULL for an optional value).
bool GetOptionText(const WQParsedOptions* options, wchar_t letter, uint32_t n,
                   const wchar_t** out);
bool GetOptionTextBstr(const WQParsedOptions* options, wchar_t letter, uint32_t n, WQBstr* out);
bool GetOptionGuid(const WQParsedOptions* options, wchar_t letter, uint32_t n, GUID* out);
bool GetOptionBytes(const WQParsedOptions* options, wchar_t letter, uint32_t n, WQBstr* out,
                    uint32_t* length);
uint32_t CountOptionFields(const WQParsedOptions* options, wchar_t letter, uint32_t n);
bool AreAllFieldsGiven(const WQParsedOptions* options, wchar_t letter, uint32_t n);
const WQOptionValue* GetOptionField(const WQParsedOptions* options, wchar_t letter, uint32_t n,
                                    uint32_t k);
bool GetFieldBool(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                  int* out);
bool GetFieldInt(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                 int32_t* out);
bool GetFieldChar(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                  wchar_t* ch, int32_t* position);
bool GetFieldText(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                  const wchar_t** out);
bool GetFieldTextBstr(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                      WQBstr* out);
bool GetFieldGuid(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                  GUID* out);
bool GetFieldBytes(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                   WQBstr* out, uint32_t* length);

// Converts a stored path value again to another type. E_NOTFOUND without
// value n; E_CMD_MISSING_ARG (value) / E_CMD_MISSING_MANDATORY_ITEM (field)
// when it is no path.
HRESULT ReconvertOptionValue(WQParsedOptions* options, wchar_t letter, uint32_t n,
                             uint32_t newType);
HRESULT ReconvertOptionField(WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                             uint32_t newType);

bool IsDecimalText(const wchar_t* text);
bool IsHexText(const wchar_t* text);
// 1 for argc 1, S_HELP_SHOWN when a word after the first is a help request,
// else 0.
HRESULT FindHelpRequest(int argc, wchar_t** argv);

// A copy of a command's words (word 0 the command word) for echoes and logs,
// in which every non-empty secret sub-field of a composite value reads as
// eight asterisks. Free the copy with FreeWordList.
HRESULT MaskSecretWords(int count, wchar_t* const* words, const WQOptionTable* table,
                        wchar_t*** masked);
