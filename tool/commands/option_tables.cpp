// The option tables of the commands: the tool's command-line vocabulary.
#include <initializer_list>

#include "tool/commands.h"
#include "tool/options.h"

namespace {

// Letters of the flag choices of an access (none, administrator, recovery).
constexpr uint32_t kFlagLetters = 0x601B7;
// Notice printed when showinfo's -e is given.
constexpr uint32_t kExpandNotice = 0x601AD;

constexpr WQOptionRow Row(wchar_t letter, uint32_t type, const wchar_t* longName, int32_t minCount,
                          int32_t maxCount) {
  WQOptionRow row{};
  row.letter = static_cast<uint32_t>(letter);
  row.type = type;
  row.longName = longName;
  row.minCount = minCount;
  row.maxCount = maxCount;
  return row;
}

constexpr WQOptionRow Switch(wchar_t letter, const wchar_t* longName) {
  return Row(letter, eWQOption_Switch, longName, 0, 1);
}

constexpr WQOptionRow Text(wchar_t letter, const wchar_t* longName, int32_t maxCount = 1) {
  return Row(letter, eWQOption_String, longName, 0, maxCount);
}

// The log option: its value may be left out.
constexpr WQOptionRow Log() {
  WQOptionRow row = Text(L'g', L"log");
  row.valueOptional = 1;
  return row;
}

constexpr WQOptionField Field(uint32_t type, bool required = false) {
  WQOptionField field{};
  field.type = type;
  field.required = required ? 1 : 0;
  field.rangeMin = -1;
  field.rangeMax = -1;
  return field;
}

constexpr WQOptionField PolicyNumber() {
  WQOptionField field = Field(eWQOption_Int, true);
  field.hasRange = 1;
  field.rangeMin = 1;
  field.rangeMax = 10000;
  return field;
}

constexpr WQOptionField FlagLetter() {
  WQOptionField field = Field(eWQOption_Char);
  field.allowedChars = kFlagLetters;
  return field;
}

constexpr WQOptionField Secret() {
  WQOptionField field = Field(eWQOption_String);
  field.secret = WQOPT_SECRET_FIELD;
  return field;
}

constexpr WQOptionField PolicyValue() {
  WQOptionField field = Field(eWQOption_Path);
  field.secret = WQOPT_SECRET_POLICY_VALUE;
  return field;
}

constexpr WQOptionRow Composite(wchar_t letter, const wchar_t* longName,
                                std::initializer_list<WQOptionField> fields) {
  WQOptionRow row = Row(letter, eWQOption_Composite, longName, 0, -1);
  int k = 0;
  for (const WQOptionField& field : fields) {
    row.fields[k++] = field;
  }
  return row;
}

constexpr WQOptionDefault Quiet() {
  WQOptionDefault entry{};
  entry.letter = L'q';
  entry.flags = WQOPT_DEFAULT_QUIET;
  return entry;
}

constexpr WQOptionDefault Notice(wchar_t letter, uint32_t resId) {
  WQOptionDefault entry{};
  entry.letter = static_cast<uint32_t>(letter);
  entry.flags = WQOPT_DEFAULT_NOTICE;
  entry.resId = resId;
  return entry;
}

constexpr WQOptionTable Table(uint32_t helpId, std::initializer_list<WQOptionRow> rows,
                              std::initializer_list<WQOptionDefault> defaults) {
  WQOptionTable table{};
  table.helpId = helpId;
  int i = 0;
  for (const WQOptionRow& row : rows) {
    table.rows[i++] = row;
  }
  int d = 0;
  for (const WQOptionDefault& entry : defaults) {
    table.defaults[d++] = entry;
  }
  return table;
}

}  // namespace

constexpr WQOptionTable g_ExportPoliciesOptions = Table(
    0x60193,
    {Switch(L'q', L"quiet"), Switch(L'a', L"all"), Text(L'f', L"file"), Log()},
    {Quiet()});

constexpr WQOptionTable g_ImportPoliciesOptions = Table(
    0x60195,
    {Switch(L'q', L"quiet"), Text(L'f', L"file"), Log()},
    {Quiet()});

constexpr WQOptionTable g_ShowPoliciesOptions = Table(
    0x60197,
    {Switch(L'a', L"all"), Switch(L't', L"technical"), Text(L'n', L"number", -1), Log()},
    {});

constexpr WQOptionTable g_ModifyPoliciesOptions = Table(
    0x60199,
    {Switch(L'q', L"quiet"), Switch(L't', L"technical"), Log(),
     Composite(L'd', L"desactivate", {PolicyNumber(), Field(eWQOption_String)}),
     Composite(L'a', L"activate",
               {PolicyNumber(), Field(eWQOption_Path, true), PolicyValue()})},
    {Quiet()});

constexpr WQOptionTable g_ShowHashOptions = Table(
    0x60280,
    {Switch(L'q', L"quiet"), Switch(L'a', L"all"), Switch(L'2', L"sha256"),
     Switch(L'3', L"sha512"), Text(L'f', L"file"), Log()},
    {Quiet()});

constexpr WQOptionTable g_PauseOptions = Table(0, {Switch(L'q', L"quiet")}, {Quiet()});

constexpr WQOptionTable g_CreateMandatoryOptions = Table(
    0x6019B,
    {Switch(L'q', L"quiet"), Switch(L'e', L"expand"), Text(L'f', L"file"), Text(L'l', L"label"),
     Log(),
     // label; flag letter; password; F/N mark
     Composite(L'p', L"password",
               {Field(eWQOption_String, true), FlagLetter(), Secret(), Field(eWQOption_String)}),
     // certificate file; flag letter; certificate index; key-file password
     Composite(L'c', L"certificate",
               {Field(eWQOption_String, true), FlagLetter(), Field(eWQOption_Int), Secret()}),
     Composite(L'a', L"accessfile", {Field(eWQOption_String, true)}),
     // server; entries; flag letter
     Composite(L'd', L"LDAP",
               {Field(eWQOption_String, true), Field(eWQOption_String, true), FlagLetter()})},
    {Quiet()});

constexpr WQOptionTable g_ShowInfoOptions = Table(
    0x110003,
    {Switch(L'q', L"quiet"), Switch(L'e', L"expand"), Switch(L't', L"technical"),
     Switch(L'd', L"detail"), Switch(L'r', L"recurse"), Text(L'z', L"vyr"), Log()},
    {Quiet(), Notice(L'e', kExpandNotice)});
