// The policy commands: exportpolicies (ep), importpolicies (ip),
// showpolicies (sp) and modifypolicies (mp).
#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqproduct.h"
#include "foundation/wqprop.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "foundation/wqtrace.h"
#include "foundation/wqxml.h"
#include "tool/commandlog.h"
#include "tool/commands.h"
#include "tool/console.h"
#include "tool/options.h"
#include "policy/policies.h"

namespace {

enum : uint32_t {
  kResChoiceTitle = 0x601B2,
  kResChoicePrompt = 0x601B3,
  kResExportDone = 0x601FE,
  kResExportPrompt = 0x601FF,
  kResExportStart = 0x60200,
  kResExportEnd = 0x60201,
  kResImportDone = 0x60202,
  kResImportPrompt = 0x60203,
  kResImportStart = 0x60204,
  kResUnknownPolicySkipped = 0x60316,
  kResTakesYesNoText = 0x60318,
  kResTakesNumberText = 0x60319,
  kResFileIsEmptyText = 0x60323,
  kResGroupFirst = 0x60205,
  kResTrue = 0x60209,
  kResFalse = 0x6020A,
  kResNotDefined = 0x6020B,
  kResActivate = 0x6020C,
  kResDeactivate = 0x6020D,
  kResNumberPrompt = 0x6020E,
  kResPolicyName = 0x6020F,
  kResBoolQuestion = 0x60210,
  kResValuePrompt = 0x60211,
  kResItemNamePrompt = 0x60212,
  kResItemValuePrompt = 0x60213,
  kResItemChoiceTitle = 0x60214,
  kResItemChoicePrompt = 0x60215,
  kResRemoveListQuestion = 0x60216,
  kResTraceDeactivations = 0x60217,
  kResTraceActivations = 0x60218,
  kResTraceTrue = 0x60219,
  kResTraceFalse = 0x6021A,
  kResModifyDone = 0x6021B,
  kResNoSuchPolicy = 0x602A0,
  kResTechnicalChange = 0x602A1,
  kResNotXmlPolicyFile = 0x602A3,
  kResSkippedNoSuchPolicy = 0x60384,
  kResSkippedTechnicalPolicy = 0x60385,
  kResSkippedFixedPolicy = 0x60386,
  kResMandatoryItemText = 0x603F6,
  kResPolicyGivenTwice = 0x603FB,
  kResItemGivenTwice = 0x603FC,
  kResItemNotListed = 0x60404,
  kResNotStorableCharacter = 0x60405,
};

constexpr uint32_t kFileChars = 520;

// A catalogue text as a std::wstring.
std::wstring Res(uint32_t id) {
  wchar_t* text = WQRES_LoadString(id);
  std::wstring out = text != nullptr ? text : L"";
  WQRES_FreeString(text);
  return out;
}

std::wstring PolicyName(const WQPolicyInfo& info) { return info.name != 0 ? Res(info.name) : L""; }

// Parse, then open the command log. Commands that show, export or change
// values stop on a machine policy file that exists but cannot be read, so
// that defaults are never shown or written in its place.
HRESULT Begin(int argc, wchar_t** argv, const WQOptionTable* table, WQParsedOptions** options,
              bool needsMachineFile, wchar_t outputLetter = 0) {
  HRESULT hr = ParseOptions(argc, argv, table, options);
  if (hr != S_OK) {
    return hr;
  }
  // Neither file is made when the log would be the output file.
  hr = outputLetter != 0 ? RefuseLogAsOutput(*options, L'g', outputLetter) : S_OK;
  if (FAILED(hr)) {
    FreeParsedOptions(*options);
    *options = nullptr;
    return hr;
  }
  OpenCommandLog(*options, L'g', argc, argv, table);
  if (needsMachineFile) {
    hr = WQPOL_CheckMachineFile();
    if (FAILED(hr)) {
      FreeParsedOptions(*options);
      *options = nullptr;
      return hr;
    }
  }
  return S_OK;
}

// The -f value or the answer to the prompt, environment references
// expanded; E_TOO_SMALL for 520 characters or more.
HRESULT OutputFileName(const WQParsedOptions* options, uint32_t promptId, std::wstring* out) {
  const wchar_t* given = nullptr;
  wchar_t* asked = nullptr;
  if (!GetOptionText(options, L'f', 0, &given) || given == nullptr) {
    if (IsQuiet(options)) {
      return NoteOptionFailure(E_CMD_MISSING_SWITCH, L'f', 0, nullptr);
    }
    HRESULT hr = PromptString(0, promptId, &asked, 0);
    if (FAILED(hr)) {
      return hr;
    }
    given = asked;
  }
  wchar_t expanded[kFileChars];
  HRESULT hr = ConsoleExpandPath(expanded, given, kFileChars);
  // A name too long is already named with its length and the limit.
  if (FAILED(hr) && hr != E_OUTOFMEMORY && (hr != E_TOO_SMALL || WQERR_PeekFailureSubject(hr) == nullptr)) {
    WQERR_SetFailureSubject(hr, given);
  }
  ConsoleFreeText(asked);
  if (FAILED(hr)) {
    return hr;
  }
  *out = expanded;
  return S_OK;
}

bool RowAllowed(const WQPolicyInfo& info, bool technical) {
  return info.visible != 0 && info.fixed == 0 && (info.technical == 0 || technical);
}

// Terminal columns of a text: a wide (East Asian) character takes two, one
// that shows nothing none.
size_t Columns(const std::wstring& text) {
  size_t columns = 0;
  for (wchar_t c : text) {
    const int w = wcwidth(c);
    columns += w < 0 ? 1 : static_cast<size_t>(w);
  }
  return columns;
}

uint32_t NameWidth(const std::vector<WQPolicyInfo>& infos) {
  size_t width = 0;
  for (const WQPolicyInfo& info : infos) {
    width = std::max(width, Columns(PolicyName(info)));
  }
  return static_cast<uint32_t>(width);
}

std::vector<WQPolicyInfo> AllInfo(uint32_t sort) {
  std::vector<WQPolicyInfo> infos(WQPOL_GetRowCount());
  if (!infos.empty() && FAILED(WQPOL_GetAllInfo(infos.data(), sort))) {
    infos.clear();
  }
  return infos;
}

// Prints the effective value of one policy in the listing form: "   |  +-"
// rows of sp (listing true) or the unpadded form after mp.
HRESULT PrintPolicy(const WQPolicyInfo& info, int width, bool listing) {
  // Padded by the columns the name takes, not its characters: the values
  // stay in one column in every language.
  std::wstring name = PolicyName(info);
  const size_t columns = Columns(name);
  if (width > 0 && columns < static_cast<size_t>(width)) {
    name.append(static_cast<size_t>(width) - columns, L' ');
  }
  width = 0;
  const bool defined = WQPOL_IsDefined(info.index) != 0;
  const std::wstring mark = Res(kResNotDefined);
  const wchar_t* lead = listing ? L"   |  +-" : L"";
  const int number = static_cast<int>(info.number);
  HRESULT hr = S_OK;
  switch (info.type) {
    case eWQPolicyType_Bool: {
      std::wstring word = Res(WQPOL_GetBool(info.index) != 0 ? kResTrue : kResFalse);
      hr = defined || !listing
               ? ConsolePrintLine(L"%lsP%03d-%-*ls = %ls", lead, number, width, name.c_str(), word.c_str())
               : ConsolePrintLine(L"%lsP%03d-%-*ls = %ls (%ls)", lead, number, width, name.c_str(),
                                  mark.c_str(), word.c_str());
      break;
    }
    case eWQPolicyType_Int: {
      int value = WQPOL_GetInt(info.index);
      hr = defined || !listing
               ? ConsolePrintLine(L"%lsP%03d-%-*ls = %d", lead, number, width, name.c_str(), value)
               : ConsolePrintLine(L"%lsP%03d-%-*ls = %ls (%d)", lead, number, width, name.c_str(),
                                  mark.c_str(), value);
      break;
    }
    case eWQPolicyType_String:
    case eWQPolicyType_ExpandString: {
      wchar_t* value = WQPOL_GetString(info.index, 0);
      std::wstring shown = value != nullptr ? value : Res(kResFalse);
      free(value);
      hr = defined || !listing
               ? ConsolePrintLine(L"%lsP%03d-%-*ls = %ls", lead, number, width, name.c_str(), shown.c_str())
               : ConsolePrintLine(L"%lsP%03d-%-*ls = %ls (%ls)", lead, number, width, name.c_str(),
                                  mark.c_str(), shown.c_str());
      break;
    }
    case eWQPolicyType_List: {
      hr = defined || !listing
               ? ConsolePrintLine(L"%lsP%03d-%-*ls ", lead, number, width, name.c_str())
               : ConsolePrintLine(L"%lsP%03d-%-*ls = %ls", lead, number, width, name.c_str(), mark.c_str());
      WQPolicyListItem* items = nullptr;
      uint32_t count = 0;
      if (SUCCEEDED(hr) && SUCCEEDED(WQPOL_GetList(info.index, &items, &count))) {
        const wchar_t* itemLead = listing ? L"   |  |   +--" : L"   +--";
        for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
          // The terminal shows a stored credential; the log's copy of the
          // line masks what the policy's reader takes as one.
          const std::wstring logged = std::wstring(itemLead) + items[i].name + L" (" +
                                      WQPOL_MaskSecrets(info.index, items[i].value != nullptr ? items[i].value : L"") +
                                      L")";
          hr = items[i].value != nullptr
                   ? ConsolePrintLineLoggedAs(logged.c_str(), L"%ls%ls (%ls)", itemLead, items[i].name, items[i].value)
                   : ConsolePrintLine(L"%ls%ls", itemLead, items[i].name);
        }
        WQPOL_FreeList(items, count);
      }
      break;
    }
    default:
      break;
  }
  return hr;
}

}  // namespace

// --- ep ---------------------------------------------------------------------------------

HRESULT ExportPoliciesCommand(int argc, wchar_t** argv) {
  WQParsedOptions* options = nullptr;
  HRESULT hr = Begin(argc, argv, &g_ExportPoliciesOptions, &options, true, L'f');
  if (hr != S_OK) {
    return hr;
  }
  std::wstring path;
  hr = OutputFileName(options, kResExportPrompt, &path);
  if (SUCCEEDED(hr)) {
    WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResExportStart, path.c_str());
    hr = WQPOL_Export(path.c_str(), HasOption(options, L'a') ? 1 : 0);
    if (FAILED(hr) && !WQFILE_DirectoryExists(path.c_str())) {
      hr = ExplainUnopenablePath(path.c_str(), hr);
    }
  }
  if (SUCCEEDED(hr)) {
    WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResExportEnd, path.c_str());
    hr = ConsolePrintResLine(kResExportDone);
  }
  FreeParsedOptions(options);
  return hr;
}

// --- ip ---------------------------------------------------------------------------------

namespace {

// A policy this version does not know is left out with a warning line; the
// import goes on.
void TellSkippedPolicy(const wchar_t* id, void*) { ConsolePrintResErrLine(kResUnknownPolicySkipped, id); }

}  // namespace

HRESULT ImportPoliciesCommand(int argc, wchar_t** argv) {
  WQParsedOptions* options = nullptr;
  HRESULT hr = Begin(argc, argv, &g_ImportPoliciesOptions, &options, false);
  if (hr != S_OK) {
    return hr;
  }
  wchar_t* path = nullptr;
  hr = PromptExistingFile(kResImportPrompt, options, L'f', &path);
  if (SUCCEEDED(hr)) {
    WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResImportStart, path);
    hr = WQPOL_ImportTellingSkipped(path, &TellSkippedPolicy, nullptr);
    if (hr == E_FAIL) {
      // A file the parser refused: its reason says more than the code.
      wchar_t* reason = WQXML_TakeParseError();
      uint64_t size = 1;
      if (reason != nullptr || (SUCCEEDED(WQFILE_GetTotalSize(&path, 1, &size)) && size == 0)) {
        wchar_t* empty = reason == nullptr ? WQRES_LoadString(kResFileIsEmptyText) : nullptr;
        ConsoleTellFailureRes(hr, kResNotXmlPolicyFile, path, reason != nullptr ? reason : empty);
        WQRES_FreeString(empty);
      }
      free(reason);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = ConsolePrintResLine(kResImportDone);
  }
  free(path);
  FreeParsedOptions(options);
  return hr;
}

// --- sp ---------------------------------------------------------------------------------

HRESULT ShowPoliciesCommand(int argc, wchar_t** argv) {
  WQParsedOptions* options = nullptr;
  HRESULT hr = Begin(argc, argv, &g_ShowPoliciesOptions, &options, true);
  if (hr != S_OK) {
    return hr;
  }
  const bool all = HasOption(options, L'a');
  const bool technical = HasOption(options, L't');
  std::vector<uint32_t> numbers;
  const uint32_t given = CountOptionValues(options, L'n');
  for (uint32_t i = 0; i < given && SUCCEEDED(hr); ++i) {
    const wchar_t* text = nullptr;
    if (!GetOptionText(options, L'n', i, &text) || text == nullptr || *text == L'\0') {
      hr = E_INTERNAL;
      break;
    }
    const wchar_t* typed = text;
    if (*text == L'P') {
      ++text;
    }
    if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
      hr = NoteOptionFailure(E_CMD_BAD_FORMAT_ARG, L'n', 0, typed);  // P-numbers are decimal only
      break;
    }
    WQOptionValue value = {};
    hr = ConvertOptionValue(eWQOption_Int, text, &value, 0);
    if (SUCCEEDED(hr) && value.u.number != 0) {
      numbers.push_back(static_cast<uint32_t>(value.u.number));
    }
    FreeOptionValue(&value);
    if (FAILED(hr)) {
      NoteOptionFailure(hr, L'n', 0, typed);
    }
  }
  if (SUCCEEDED(hr) && given > 0 && numbers.empty()) {
    hr = NoteOptionFailure(E_CMD_BAD_FORMAT_ARG, L'n', 0, nullptr);
  }
  // A number the listing skips gets one warning line that says why; the
  // other numbers are listed.
  std::unordered_set<uint32_t> told;
  for (size_t i = 0; i < numbers.size() && SUCCEEDED(hr); ++i) {
    if (!told.insert(numbers[i]).second) {
      continue;
    }
    uint32_t index = 0;
    WQPolicyInfo info = {};
    uint32_t why = 0;
    if (FAILED(WQPOL_FindByNumber(numbers[i], &index)) || FAILED(WQPOL_GetInfo(index, &info)) ||
        info.visible == 0) {
      why = kResSkippedNoSuchPolicy;
    } else if (info.fixed != 0) {
      why = kResSkippedFixedPolicy;
    } else if (info.technical != 0 && !technical) {
      why = kResSkippedTechnicalPolicy;
    }
    if (why != 0) {
      (void)ConsolePrintResErrLine(why, static_cast<int>(numbers[i]));
    }
  }
  if (FAILED(hr)) {
    FreeParsedOptions(options);
    return hr;
  }
  std::vector<WQPolicyInfo> infos = AllInfo(1);
  const int width = static_cast<int>(NameWidth(infos));
  SetOutputMirror(true);

  wchar_t* code = nullptr;
  uint32_t flags = 0;
  if (SUCCEEDED(WQPROD_GetProductCodeAndFlags(nullptr, &code, &flags)) && code != nullptr) {
    wchar_t* company = nullptr;
    if (SUCCEEDED(WQPROD_GetCompanyName(code, &company)) && company != nullptr && *company != L'\0') {
      hr = ConsolePrintLine(L"%ls", company);
    }
    free(company);
  }
  wchar_t* display = nullptr;
  if (code == nullptr || FAILED(WQPROD_QueryProductName(code, &display))) {
    display = nullptr;
  }
  wchar_t* version = nullptr;
  if (FAILED(WQPROD_GetVersionText(nullptr, &version))) {
    version = nullptr;
  }
  if (SUCCEEDED(hr)) {
    hr = ConsolePrintLine(L"+--%ls %ls", display != nullptr ? display : L"Root",
                          version != nullptr ? version : L"");
  }
  free(display);
  free(version);
  free(code);

  uint32_t lastGroup = 0;
  for (const WQPolicyInfo& info : infos) {
    if (FAILED(hr)) {
      break;
    }
    bool named = false;
    for (uint32_t n : numbers) {
      named = named || n == info.number;
    }
    if ((!numbers.empty() && !named) || !RowAllowed(info, technical)) {
      continue;
    }
    if (!all && !named && WQPOL_IsDefined(info.index) == 0) {
      continue;
    }
    if (info.group != lastGroup) {
      lastGroup = info.group;
      if (info.group >= 1 && info.group <= 4) {
        hr = ConsolePrint(L"   +--");
        if (SUCCEEDED(hr)) {
          hr = ConsolePrintResLine(kResGroupFirst + info.group - 1);
        }
      }
    }
    if (SUCCEEDED(hr)) {
      hr = PrintPolicy(info, width, true);
    }
  }
  SetOutputMirror(false);
  FreeParsedOptions(options);
  return hr;
}

// --- mp ---------------------------------------------------------------------------------

namespace {

struct Change {
  uint32_t number = 0;
  uint32_t index = 0;
  int32_t flag = 0;   // booleans
  int32_t value = 0;  // integers
  std::wstring text;  // strings, list item names
  std::wstring itemValue;
  bool hasText = false;
  bool hasItemValue = false;
};

struct Work {
  std::vector<Change> deactivate, bools, ints, strings, lists;
  int64_t lastIndex = -1;  // the policy shown after the changes
  bool empty() const {
    return deactivate.empty() && bools.empty() && ints.empty() && strings.empty() && lists.empty();
  }
};

constexpr int32_t kLowestNumber = 1;
constexpr int32_t kHighestNumber = 10000;

// The row of a policy number given in field 1 of the option letter.
HRESULT Lookup(wchar_t letter, int32_t number, uint32_t* index) {
  if (number < kLowestNumber || number > kHighestNumber) {
    return NoteOptionOutOfRange(letter, 1, number, kLowestNumber, kHighestNumber);
  }
  HRESULT hr = WQPOL_FindByNumber(static_cast<uint32_t>(number), index);
  if (FAILED(hr)) {
    ConsoleTellFailureRes(hr, kResNoSuchPolicy, number);
  }
  return hr;
}

HRESULT CheckRow(const std::vector<WQPolicyInfo>& infos, uint32_t index, bool technical) {
  if (index >= infos.size() || !RowAllowed(infos[index], technical)) {
    return E_CMD_OUT_OF_BOUNDS;
  }
  return S_OK;
}

// CheckRow for a change asked for by number, saying what to do about a
// technical policy.
HRESULT CheckChange(const std::vector<WQPolicyInfo>& infos, const Change& c, bool technical) {
  HRESULT hr = CheckRow(infos, c.index, technical);
  if (FAILED(hr) && c.index < infos.size() && RowAllowed(infos[c.index], true)) {
    ConsoleTellFailureRes(hr, kResTechnicalChange, static_cast<int>(c.number));
  }
  return hr;
}

// A value refused for policy number names the option, the value and what
// the policy takes.
void NameRefusedValue(HRESULT hr, uint32_t textId, uint32_t number, const wchar_t* value) {
  wchar_t* text = WQRES_FormatString(textId, number, value, number);
  if (text != nullptr) {
    WQERR_SetFailureSubject(hr, text);
    WQRES_FreeString(text);
  }
}

// The numbers a number policy takes, as the policy layer bounds them for
// every writer.
struct NumberRange {
  int32_t lowest;
  int32_t highest;
};

NumberRange RangeOf(uint32_t index) {
  NumberRange range = {};
  WQPOL_GetIntRange(index, &range.lowest, &range.highest);
  return range;
}

// A number refused for a policy names the option, the value and the
// numbers the policy takes.
HRESULT RefuseNumber(HRESULT hr, uint32_t number, const wchar_t* value, const NumberRange& range) {
  wchar_t* text = WQRES_FormatString(kResTakesNumberText, number, value, number, range.lowest, range.highest);
  if (text != nullptr) {
    WQERR_SetFailureSubject(hr, text);
    WQRES_FreeString(text);
  }
  return hr;
}

// An item the list's reader would refuse (it refuses the whole list, so
// that no container gets a mandatory access) is refused here.
HRESULT CheckListItem(const Change& c) {
  const HRESULT hr = WQPOL_CheckListItem(c.index, c.text.c_str(), c.itemValue.c_str());
  if (FAILED(hr)) {
    wchar_t* detail = WQRES_FormatString(kResMandatoryItemText, c.text.c_str());
    NoteOptionFailure(hr, L'a', 3, c.itemValue.c_str(), detail);
    WQRES_FreeString(detail);
  }
  return hr;
}

// A text the policy file cannot hold (a control character) is refused,
// naming the option field, the value and the character.
HRESULT CheckStorable(uint32_t field, const std::wstring& text) {
  for (const wchar_t c : text) {
    const wchar_t one[2] = {c, L'\0'};
    if (!WQXML_IsXmlText(one)) {
      wchar_t* detail = WQRES_FormatString(kResNotStorableCharacter, static_cast<unsigned>(c));
      NoteOptionFailure(E_CMD_INVALID_CHARACTER, L'a', field, text.c_str(), detail);
      WQRES_FreeString(detail);
      return E_CMD_INVALID_CHARACTER;
    }
  }
  return S_OK;
}

// Removing an item the machine policy file does not list would change
// nothing, and say it changed the policies.
HRESULT CheckItemListed(const Change& c) {
  iWQXmlPolicies* store = nullptr;
  HRESULT hr = WQPOL_GetMachineStore(&store);
  wchar_t* value = nullptr;
  if (SUCCEEDED(hr)) {
    hr = store->GetListItem(c.index, c.text.c_str(), &value);
    store->Release();
  }
  free(value);
  if (hr != E_NOTFOUND) {
    return S_OK;  // a failure to read is the removal's to tell
  }
  const std::wstring shown = std::to_wstring(c.number) + L";" + c.text;
  wchar_t* detail = WQRES_FormatString(kResItemNotListed, c.text.c_str(), c.number);
  NoteOptionFailure(E_CANCEL, L'd', 0, shown.c_str(), detail);
  WQRES_FreeString(detail);
  return E_CANCEL;
}

// Read by the first character, so "yes", "Oui" and "no" all answer.
HRESULT YesNo(const wchar_t* text, int32_t* out) {
  if (text == nullptr || text[0] == L'\0') {
    return E_CMD_BAD_FORMAT_ARG;
  }
  switch (text[0]) {
    case L'Y': case L'y': case L'O': case L'o':
      *out = 1;
      return S_OK;
    case L'N': case L'n':
      *out = 0;
      return S_OK;
    default:
      return E_CMD_BAD_FORMAT_ARG;
  }
}

// Text of sub-field k of occurrence n of letter (a composite value), or of
// the value itself when the row is a plain text.
bool FieldText(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
               const wchar_t** out) {
  const WQOptionValue* field = GetOptionField(options, letter, n, k);
  if (field == nullptr || (field->type != eWQOption_String && field->type != eWQOption_Path) ||
      field->u.text == nullptr) {
    return false;
  }
  *out = field->u.text;
  return true;
}

bool FieldNumber(const WQParsedOptions* options, wchar_t letter, uint32_t n, int32_t* out) {
  if (GetFieldInt(options, letter, n, 0, out)) {
    return true;
  }
  const wchar_t* text = nullptr;
  if (!FieldText(options, letter, n, 0, &text)) {
    return false;
  }
  WQOptionValue value = {};
  bool ok = SUCCEEDED(ConvertOptionValue(eWQOption_Int, text, &value, 0));
  if (ok) {
    *out = value.u.number;
  }
  FreeOptionValue(&value);
  return ok;
}

HRESULT FromOptions(const WQParsedOptions* options, const std::vector<WQPolicyInfo>& infos,
                    Work* work) {
  HRESULT hr = S_OK;
  int64_t lastD = -1;
  for (uint32_t n = 0; n < CountOptionValues(options, L'd') && SUCCEEDED(hr); ++n) {
    Change c;
    int32_t number = 0;
    if (!FieldNumber(options, L'd', n, &number)) {
      return NoteOptionFailure(E_CMD_BAD_FORMAT_ARG, L'd', 1, nullptr);
    }
    hr = Lookup(L'd', number, &c.index);
    if (FAILED(hr)) {
      return hr;
    }
    c.number = static_cast<uint32_t>(number);
    const wchar_t* item = nullptr;
    if (infos[c.index].type == eWQPolicyType_List) {
      if (FieldText(options, L'd', n, 1, &item) && *item != L'\0') {
        c.text = item;
        c.hasText = true;
      } else if (!IsQuiet(options)) {
        int yes = 0;
        hr = PromptYesNo(0, kResRemoveListQuestion, &yes, number);
        if (FAILED(hr)) {
          return hr;
        }
        if (yes == 0) {
          continue;
        }
      }
    }
    work->deactivate.push_back(c);
  }
  if (!work->deactivate.empty()) {
    lastD = work->deactivate.back().index;
  }
  int64_t lastA = -1;
  // One value per policy (and per list item) and command: of two, the last
  // would win without a word.
  std::unordered_set<std::wstring> given;
  for (uint32_t n = 0; n < CountOptionValues(options, L'a'); ++n) {
    Change c;
    int32_t number = 0;
    if (!FieldNumber(options, L'a', n, &number)) {
      return NoteOptionFailure(E_CMD_BAD_FORMAT_ARG, L'a', 1, nullptr);
    }
    hr = Lookup(L'a', number, &c.index);
    if (FAILED(hr)) {
      return hr;
    }
    c.number = static_cast<uint32_t>(number);
    const wchar_t* first = nullptr;
    bool hasFirst = FieldText(options, L'a', n, 1, &first);
    {
      const bool list = infos[c.index].type == eWQPolicyType_List;
      std::wstring key = std::to_wstring(c.index);
      if (list && hasFirst) {
        key += L';';
        for (const wchar_t* p = first; *p != L'\0'; ++p) {
          key += (*p >= L'A' && *p <= L'Z') ? static_cast<wchar_t>(*p + 32) : *p;
        }
      }
      if (!given.insert(key).second) {
        std::wstring shown = std::to_wstring(number) + L";" + (hasFirst ? first : L"");
        wchar_t* detail = list ? WQRES_FormatString(kResItemGivenTwice, hasFirst ? first : L"", number)
                               : WQRES_FormatString(kResPolicyGivenTwice, number);
        NoteOptionFailure(E_CMD_TOO_MANY_SWITCHS, L'a', 0, shown.c_str(), detail);
        WQRES_FreeString(detail);
        return E_CMD_TOO_MANY_SWITCHS;
      }
    }
    // Only a list item has a third field; elsewhere it would be dropped.
    const WQOptionValue* third = GetOptionField(options, L'a', n, 2);
    if (infos[c.index].type != eWQPolicyType_List && third != nullptr && third->type != eWQOption_Switch) {
      return E_CMD_BAD_FORMAT_ARG;
    }
    switch (infos[c.index].type) {
      case eWQPolicyType_Bool:
        hr = YesNo(hasFirst ? first : nullptr, &c.flag);
        if (FAILED(hr)) {
          NameRefusedValue(hr, kResTakesYesNoText, c.number, hasFirst ? first : L"");
          return hr;
        }
        work->bools.push_back(c);
        lastA = c.index;
        break;
      case eWQPolicyType_Int: {
        WQOptionValue value = {};
        const NumberRange range = RangeOf(c.index);
        hr = hasFirst ? ConvertOptionValue(eWQOption_Int, first, &value, 0) : E_CMD_BAD_FORMAT_ARG;
        if (FAILED(hr)) {
          return RefuseNumber(hr, c.number, hasFirst ? first : L"", range);
        }
        c.value = value.u.number;
        FreeOptionValue(&value);
        if (c.value < range.lowest || c.value > range.highest) {
          return RefuseNumber(E_CMD_OUT_OF_BOUNDS, c.number, first, range);
        }
        work->ints.push_back(c);
        lastA = c.index;
        break;
      }
      case eWQPolicyType_String:
      case eWQPolicyType_ExpandString:
        c.text = hasFirst ? first : L"";
        c.hasText = true;
        hr = CheckStorable(2, c.text);
        if (FAILED(hr)) {
          return hr;
        }
        work->strings.push_back(c);
        lastA = c.index;
        break;
      case eWQPolicyType_List: {
        if (!hasFirst || *first == L'\0') {
          return E_CMD_BAD_FORMAT_ARG;
        }
        c.text = first;
        const wchar_t* second = nullptr;
        if (FieldText(options, L'a', n, 2, &second)) {
          c.itemValue = second;
          c.hasItemValue = true;
        }
        hr = CheckStorable(2, c.text);
        if (SUCCEEDED(hr)) {
          hr = CheckStorable(3, c.itemValue);
        }
        if (SUCCEEDED(hr)) {
          hr = CheckListItem(c);
        }
        if (FAILED(hr)) {
          return hr;
        }
        work->lists.push_back(c);
        lastA = c.index;
        break;
      }
      default:
        return E_INTERNAL;
    }
  }
  work->lastIndex = lastA >= 0 ? lastA : lastD;
  return S_OK;
}

// A numbered menu asked once: the entry's number, or its exact text when
// texts may match, picks it (1-based); 0 or any other answer is E_CANCEL.
HRESULT AskMenuOnce(uint32_t titleId, uint32_t promptId, const std::vector<std::wstring>& entries,
                    bool textsMatch, uint32_t* picked) {
  HRESULT hr = ConsolePrintResLine(titleId);
  for (uint32_t i = 1; i <= entries.size() && SUCCEEDED(hr); ++i) {
    hr = ConsolePrintLine(L"  %3u - %ls", i, entries[i - 1].c_str());
  }
  WQBstr answer = nullptr;
  if (SUCCEEDED(hr)) {
    hr = PromptStringBstr(0, promptId, &answer, 1);
  }
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring text = answer != nullptr ? answer : L"";
  WQBSTR_Free(answer);
  *picked = 0;
  for (uint32_t i = 1; textsMatch && i <= entries.size(); ++i) {
    if (entries[i - 1] == text) {
      *picked = i;
      return S_OK;
    }
  }
  const size_t first = text.find_first_not_of(L" \t\"'");
  const size_t last = text.find_last_not_of(L" \t\"'");
  text = first == std::wstring::npos ? L"" : text.substr(first, last - first + 1);
  if (text.empty() || text.size() > 9 || text.find_first_not_of(L"0123456789") != std::wstring::npos) {
    return E_CANCEL;
  }
  const uint32_t number = static_cast<uint32_t>(wcstoul(text.c_str(), nullptr, 10));
  if (number == 0 || number > entries.size()) {
    return E_CANCEL;
  }
  *picked = number;
  return S_OK;
}

HRESULT FromDialogue(const WQParsedOptions* options, const std::vector<WQPolicyInfo>& infos,
                     bool technical, Work* work) {
  uint32_t choice = 0;
  HRESULT hr = AskMenuOnce(kResChoiceTitle, kResChoicePrompt,
                           {Res(kResActivate), Res(kResDeactivate)}, false, &choice);
  if (FAILED(hr)) {
    return hr;
  }
  const uint32_t chosenId = choice == 1 ? kResActivate : kResDeactivate;
  int32_t number = 0;
  hr = PromptInt(0, kResNumberPrompt, &number, 1, 10000);
  Change c;
  if (SUCCEEDED(hr)) {
    hr = Lookup(L'a', number, &c.index);
  }
  c.number = static_cast<uint32_t>(number);
  if (SUCCEEDED(hr)) {
    hr = CheckChange(infos, c, technical);
  }
  if (FAILED(hr)) {
    return hr;
  }
  const WQPolicyInfo& info = infos[c.index];
  std::wstring name = PolicyName(info);
  hr = ConsolePrintResLine(kResPolicyName, name.c_str());
  if (FAILED(hr)) {
    return hr;
  }
  if (chosenId == kResActivate) {
    switch (info.type) {
      case eWQPolicyType_Bool: {
        int yes = 0;
        hr = PromptYesNo(0, kResBoolQuestion, &yes, name.c_str());
        c.flag = yes != 0;
        work->bools.push_back(c);
        work->lastIndex = c.index;
        break;
      }
      case eWQPolicyType_Int:
        hr = PromptInt(0, kResValuePrompt, &c.value, RangeOf(c.index).lowest, RangeOf(c.index).highest,
                       name.c_str());
        work->ints.push_back(c);
        work->lastIndex = c.index;
        break;
      case eWQPolicyType_String:
      case eWQPolicyType_ExpandString: {
        wchar_t* text = nullptr;
        hr = PromptString(0, kResValuePrompt, &text, 0, name.c_str());
        if (SUCCEEDED(hr)) {
          c.text = text;
          c.hasText = true;
        }
        ConsoleFreeText(text);
        work->strings.push_back(c);
        work->lastIndex = c.index;
        break;
      }
      case eWQPolicyType_List: {
        wchar_t* item = nullptr;
        wchar_t* value = nullptr;
        hr = PromptString(0, kResItemNamePrompt, &item, 0);
        if (SUCCEEDED(hr)) {
          hr = PromptString(0, kResItemValuePrompt, &value, 1);
        }
        if (SUCCEEDED(hr)) {
          c.text = item;
          c.itemValue = value != nullptr ? value : L"";
          c.hasItemValue = true;
          hr = CheckListItem(c);
        }
        ConsoleFreeText(item);
        ConsoleFreeText(value);
        work->lists.push_back(c);
        work->lastIndex = c.index;
        break;
      }
      default:
        return E_INTERNAL;
    }
    return hr;
  }
  if (info.type == eWQPolicyType_List) {
    WQPolicyListItem* items = nullptr;
    uint32_t count = 0;
    if (SUCCEEDED(WQPOL_GetList(c.index, &items, &count)) && count > 0) {
      std::vector<std::wstring> names;
      for (uint32_t i = 0; i < count; ++i) {
        names.emplace_back(items[i].name);
      }
      uint32_t picked = 0;
      hr = AskMenuOnce(kResItemChoiceTitle, kResItemChoicePrompt, names, true, &picked);
      if (SUCCEEDED(hr)) {
        c.text = items[picked - 1].name;
        c.hasText = true;
      }
    }
    WQPOL_FreeList(items, count);
    if (FAILED(hr)) {
      return hr;
    }
  }
  work->deactivate.push_back(c);
  work->lastIndex = c.index;
  return S_OK;
}

HRESULT Apply(const Work& work, const std::vector<WQPolicyInfo>& infos, bool technical) {
  HRESULT hr = S_OK;
  if (!work.deactivate.empty()) {
    WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceDeactivations);
    WQTRACE_SetIndent(nullptr, 3);
    for (const Change& c : work.deactivate) {
      WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_INFO, L"%ls", PolicyName(infos[c.index]).c_str());
      hr = CheckRow(infos, c.index, technical);
      if (SUCCEEDED(hr)) {
        hr = c.hasText ? WQPOL_RemoveMachineListItem(c.index, c.text.c_str())
                       : WQPOL_RemoveMachinePolicy(c.index);
      }
      if (FAILED(hr)) {
        break;
      }
    }
    WQTRACE_SetIndent(nullptr, 0);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (work.bools.empty() && work.ints.empty() && work.strings.empty() && work.lists.empty()) {
    return S_OK;
  }
  WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceActivations);
  WQTRACE_SetIndent(nullptr, 3);
  for (const Change& c : work.bools) {
    std::wstring word = Res(c.flag != 0 ? kResTraceTrue : kResTraceFalse);
    WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_INFO, L"%ls = <%ls>", PolicyName(infos[c.index]).c_str(),
                       word.c_str());
    hr = CheckRow(infos, c.index, technical);
    if (SUCCEEDED(hr)) {
      hr = WQPOL_SetMachineBool(c.index, c.flag != 0 ? 1 : 0);
    }
    if (FAILED(hr)) {
      break;
    }
  }
  for (const Change& c : work.ints) {
    if (FAILED(hr)) {
      break;
    }
    WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_INFO, L"%ls = <%d>", PolicyName(infos[c.index]).c_str(),
                       c.value);
    hr = CheckRow(infos, c.index, technical);
    if (SUCCEEDED(hr)) {
      hr = WQPOL_SetMachineInt(c.index, c.value);
    }
  }
  for (const Change& c : work.strings) {
    if (FAILED(hr)) {
      break;
    }
    WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_INFO, L"%ls = <%ls>", PolicyName(infos[c.index]).c_str(),
                       WQPOL_MaskSecrets(c.index, c.text).c_str());
    hr = CheckRow(infos, c.index, technical);
    if (SUCCEEDED(hr)) {
      hr = WQPOL_SetMachineString(c.index, c.text.c_str());
    }
  }
  for (const Change& c : work.lists) {
    if (FAILED(hr)) {
      break;
    }
    WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_INFO, L"%ls = <%ls>-<%ls>",
                       PolicyName(infos[c.index]).c_str(), c.text.c_str(),
                       WQPOL_MaskSecrets(c.index, c.itemValue).c_str());
    hr = CheckRow(infos, c.index, technical);
    if (SUCCEEDED(hr)) {
      hr = WQPOL_SetMachineListItem(c.index, c.text.c_str(), c.itemValue.c_str());
    }
  }
  WQTRACE_SetIndent(nullptr, 0);
  return hr;
}

}  // namespace

HRESULT ModifyPoliciesCommand(int argc, wchar_t** argv) {
  WQParsedOptions* options = nullptr;
  HRESULT hr = Begin(argc, argv, &g_ModifyPoliciesOptions, &options, true);
  if (hr != S_OK) {
    return hr;
  }
  const bool technical = HasOption(options, L't');
  std::vector<WQPolicyInfo> infos = AllInfo(0);
  Work work;
  if (infos.empty()) {
    hr = E_OUTOFMEMORY;
  } else if (HasOption(options, L'a') || HasOption(options, L'd')) {
    hr = FromOptions(options, infos, &work);
  } else if (IsQuiet(options)) {
    hr = NoteOptionFailure(E_CMD_MISSING_SWITCH, L'a', 0, nullptr);
  } else {
    hr = FromDialogue(options, infos, technical, &work);
  }
  // Every change is checked before the first one is made.
  for (const std::vector<Change>* list : {&work.deactivate, &work.bools, &work.ints, &work.strings, &work.lists}) {
    for (size_t i = 0; i < list->size() && SUCCEEDED(hr); ++i) {
      hr = CheckChange(infos, (*list)[i], technical);
    }
  }
  for (size_t i = 0; i < work.deactivate.size() && SUCCEEDED(hr); ++i) {
    if (work.deactivate[i].hasText) {
      hr = CheckItemListed(work.deactivate[i]);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = Apply(work, infos, technical);
  }
  if (SUCCEEDED(hr) && work.empty()) {
    hr = E_CANCEL;
  }
  if (SUCCEEDED(hr) && work.lastIndex >= 0) {
    const WQPolicyInfo& info = infos[static_cast<size_t>(work.lastIndex)];
    hr = ConsolePrintLine(L"");
    if (SUCCEEDED(hr)) {
      hr = PrintPolicy(info, 0, false);
    }
    if (SUCCEEDED(hr)) {
      hr = ConsolePrintResLine(kResModifyDone);
    }
  }
  FreeParsedOptions(options);
  return hr;
}
