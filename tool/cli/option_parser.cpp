// Option parser: splits combined option words, matches options by letter or
// long name, collects and converts their values, applies the defaults of a
// table and checks counts, ranges and allowed characters.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "foundation/rtc.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqprop.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "policy/policies.h"
#include "tool/console.h"
#include "tool/driver.h"
#include "tool/options.h"
#include "cli/options_internal.h"

namespace {

enum : uint32_t {
  kResOptionField = 0x603E8,
  kResRangeBoth = 0x603E9,
  kResRangeLow = 0x603EA,
  kResRangeHigh = 0x603EB,
  kResAllowedLetters = 0x603EC,
  kResOneValueOnly = 0x603F1,
  kResDashValue = 0x603F2,
  kResResponseValues = 0x603FE,
};

bool EqualNoCase(const wchar_t* a, const wchar_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (towlower(static_cast<wint_t>(a[i])) != towlower(static_cast<wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

const WQOptionRow* RowOfLetter(const WQOptionTable* table, wchar_t letter) {
  for (int i = 0; i < kWQOptionRows && table->rows[i].letter != 0; ++i) {
    if (table->rows[i].letter == static_cast<uint32_t>(letter)) {
      return &table->rows[i];
    }
  }
  return nullptr;
}

// Whether a value of the row may hold a secret, which no line may show.
bool HoldsSecret(const WQOptionRow* row) {
  for (const WQOptionField& field : row->fields) {
    if (field.secret == WQOPT_SECRET_FIELD) {
      return true;
    }
  }
  return false;
}

bool IsSwitchLike(const WQOptionRow* row) {
  return row != nullptr && (row->type == eWQOption_Switch || row->type == eWQOption_YesNo);
}

HRESULT Push(std::vector<wchar_t*>* words, const wchar_t* text, size_t length) {
  auto* copy = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  wmemcpy(copy, text, length);
  copy[length] = L'\0';
  try {
    words->push_back(copy);
  } catch (...) {
    free(copy);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// The option a word names and the value written into it after a colon:
// "-f", "-f:x", "-file", "-file:x". NULL for anything else.
const WQOptionRow* OptionOfWord(const WQOptionTable* table, const wchar_t* word,
                                const wchar_t** inlineValue) {
  *inlineValue = nullptr;
  size_t n = wcslen(word);
  if (n < 2 || word[0] != L'-') {
    return nullptr;
  }
  if (n == 2 || word[2] == L':') {
    const WQOptionRow* row = RowOfLetter(table, word[1]);
    if (row != nullptr) {
      *inlineValue = n > 3 ? word + 3 : nullptr;
      return row;
    }
  }
  for (int i = 0; i < kWQOptionRows && table->rows[i].letter != 0; ++i) {
    const WQOptionRow* row = &table->rows[i];
    size_t len = row->longName != nullptr ? wcslen(row->longName) : 0;
    if (len == 0 || n - 1 < len || !EqualNoCase(word + 1, row->longName, len)) {
      continue;
    }
    wchar_t next = word[1 + len];
    if (next == L'\0') {
      return row;
    }
    if (next == L':') {
      *inlineValue = word[2 + len] != L'\0' ? word + 2 + len : nullptr;
      return row;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Table checks (only while runtime checks are on).

void CheckTable(const WQOptionTable* table) {
  for (int i = 0; i < kWQOptionRows && table->rows[i].letter != 0; ++i) {
    const WQOptionRow& a = table->rows[i];
    for (int j = i + 1; j < kWQOptionRows && table->rows[j].letter != 0; ++j) {
      const WQOptionRow& b = table->rows[j];
      bool sameLetter = a.letter == b.letter;
      bool sameName = a.longName != nullptr && b.longName != nullptr &&
                      wcslen(a.longName) == wcslen(b.longName) &&
                      EqualNoCase(a.longName, b.longName, wcslen(a.longName));
      bool nameIsLetter = a.longName != nullptr && wcslen(a.longName) == 1 &&
                          static_cast<uint32_t>(a.longName[0]) == b.letter;
      if (sameLetter || sameName || nameIsLetter) {
        WQRTC_CheckFailed("option table");
        return;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Defaults and checks of one row.

HRESULT PromptWithoutArguments(uint32_t type, uint32_t promptId, WQOptionValue* value, ...) {
  va_list args;
  va_start(args, value);
  HRESULT hr = PromptValue(type, promptId, value, 0, 0, args);
  va_end(args);
  return hr;
}

HRESULT ApplyDefaults(const WQOptionTable* table, const WQOptionRow* row,
                      WQParsedOptions* options, bool quiet, bool* yielded) {
  *yielded = false;
  for (int d = 0; d < kWQOptionRows && table->defaults[d].letter != 0; ++d) {
    const WQOptionDefault& entry = table->defaults[d];
    if (entry.letter != row->letter) {
      continue;
    }
    if (entry.flags & WQOPT_DEFAULT_TEXT) {
      if (entry.defaultText == nullptr) {
        return E_INVALIDARG;
      }
      wchar_t* expanded = nullptr;
      HRESULT hr = WQENV_ExpandVariables(entry.defaultText, &expanded);
      if (FAILED(hr)) {
        return hr;
      }
      bool use = wcscmp(expanded, entry.defaultText) != 0;
      if (use && entry.resId != 0 && !quiet) {
        int yes = 0;
        hr = PromptYesNo(0, entry.resId, &yes, expanded);
        if (FAILED(hr)) {
          free(expanded);
          return hr;
        }
        use = yes != 0;
      }
      if (use) {
        WQOptionValue value;
        hr = row->type == eWQOption_Composite
                 ? ConvertCompositeValue(row->fields, expanded, &value)
                 : ConvertOptionValue(row->type, expanded, &value, 0);
        free(expanded);
        if (SUCCEEDED(hr)) {
          hr = AddOptionValue(options, row->letter, &value);
        }
        *yielded = SUCCEEDED(hr);
        return hr;
      }
      free(expanded);
    }
    if ((entry.flags & WQOPT_DEFAULT_PROMPT) && !quiet) {
      if (row->minCount > 1) {
        return E_INVALIDARG;
      }
      WQOptionValue value{};
      HRESULT hr = PromptWithoutArguments(row->type, entry.resId, &value);
      if (SUCCEEDED(hr)) {
        hr = AddOptionValue(options, row->letter, &value);
      }
      *yielded = SUCCEEDED(hr);
      return hr;
    }
  }
  return S_OK;
}

HRESULT CheckRange(const WQOptionValue& value, uint32_t hasRange, int32_t minimum,
                   int32_t maximum) {
  if (!hasRange || value.type != eWQOption_Int) {
    return S_OK;
  }
  if (minimum != -1 && maximum != -1 && maximum < minimum) {
    return E_INVALIDARG;
  }
  if ((minimum != -1 && value.u.number < minimum) || (maximum != -1 && value.u.number > maximum)) {
    return E_CMD_OUT_OF_BOUNDS;
  }
  return S_OK;
}

HRESULT CheckCharacter(WQOptionValue* value, uint32_t allowedId) {
  if (allowedId == 0 || value->type != eWQOption_Char) {
    return S_OK;
  }
  wchar_t* allowed = ConsoleLoadResText(allowedId);
  if (allowed == nullptr) {
    return E_OUTOFMEMORY;
  }
  wchar_t ch = static_cast<wchar_t>(towlower(static_cast<wint_t>(value->u.character.ch)));
  const wchar_t* at = ch != L'\0' ? wcschr(allowed, ch) : nullptr;
  HRESULT hr = E_CMD_INVALID_CHARACTER;
  if (at != nullptr) {
    value->u.character.position = static_cast<int32_t>(at - allowed);
    hr = S_OK;
  }
  ConsoleFreeResText(allowed);
  return hr;
}

// The refused value and what is allowed, as the subject of the failure.
// A secret field's value is left out.
HRESULT NoteRefusedValue(HRESULT hr, uint32_t letter, uint32_t field, const WQOptionValue& value,
                         int32_t minimum, int32_t maximum, uint32_t allowedId, bool secret) {
  if (SUCCEEDED(hr) || secret) {
    return FAILED(hr) ? NoteOptionFailure(hr, static_cast<wchar_t>(letter), field, nullptr) : hr;
  }
  if (hr == E_CMD_OUT_OF_BOUNDS) {
    return NoteOptionOutOfRange(static_cast<wchar_t>(letter), field, value.u.number, minimum, maximum);
  }
  wchar_t* detail = nullptr;
  if (hr == E_CMD_INVALID_CHARACTER) {
    wchar_t* allowed = ConsoleLoadResText(allowedId);
    std::wstring letters;
    for (const wchar_t* p = allowed != nullptr ? allowed : L""; *p != L'\0'; ++p) {
      if (!letters.empty()) {
        letters += L' ';
      }
      letters += *p;
    }
    if (allowed != nullptr) {
      ConsoleFreeResText(allowed);
    }
    detail = WQRES_FormatString(kResAllowedLetters, static_cast<wint_t>(value.u.character.ch), letters.c_str());
  }
  NoteOptionFailure(hr, static_cast<wchar_t>(letter), field, nullptr, detail);
  if (detail != nullptr) {
    WQRES_FreeString(detail);
  }
  return hr;
}

HRESULT CheckValues(const WQOptionRow* row, WQParsedOptions* options) {
  uint32_t count = CountOptionValues(options, static_cast<wchar_t>(row->letter));
  for (uint32_t n = 0; n < count; ++n) {
    WQOptionValue* value = MutableOptionValue(options, row->letter, n);
    HRESULT hr = CheckRange(*value, row->hasRange, row->rangeMin, row->rangeMax);
    if (SUCCEEDED(hr)) {
      hr = CheckCharacter(value, row->allowedChars);
    }
    hr = NoteRefusedValue(hr, row->letter, 0, *value, row->rangeMin, row->rangeMax, row->allowedChars, false);
    if (SUCCEEDED(hr) && row->type == eWQOption_Composite && value->type == eWQOption_Composite &&
        value->u.fields != nullptr) {
      for (uint32_t k = 0; k < value->u.fields->count && SUCCEEDED(hr); ++k) {
        const WQOptionField& field = row->fields[k];
        WQOptionValue* sub = &value->u.fields->items[k];
        hr = CheckRange(*sub, field.hasRange, field.rangeMin, field.rangeMax);
        if (SUCCEEDED(hr)) {
          hr = CheckCharacter(sub, field.allowedChars);
        }
        hr = NoteRefusedValue(hr, row->letter, k + 1, *sub, field.rangeMin, field.rangeMax, field.allowedChars,
                              field.secret != 0);
      }
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

HRESULT FinishRow(const WQOptionTable* table, const WQOptionRow* row, WQParsedOptions* options,
                  bool quiet) {
  uint32_t count = CountOptionValues(options, static_cast<wchar_t>(row->letter));
  if (row->minCount < 0 || (row->maxCount != -1 && (row->maxCount < 0 || row->maxCount < row->minCount))) {
    return E_INVALIDARG;
  }
  if (row->maxCount != -1 && static_cast<uint32_t>(row->maxCount) < count) {
    return NoteOptionFailure(E_CMD_TOO_MANY_SWITCHS, static_cast<wchar_t>(row->letter), 0, nullptr);
  }
  if (count == 0 || count < static_cast<uint32_t>(row->minCount)) {
    bool yielded = false;
    HRESULT hr = ApplyDefaults(table, row, options, quiet, &yielded);
    if (FAILED(hr)) {
      return hr;
    }
    count = CountOptionValues(options, static_cast<wchar_t>(row->letter));
    if (!yielded && count < static_cast<uint32_t>(row->minCount)) {
      return NoteOptionFailure(E_CMD_MISSING_SWITCH, static_cast<wchar_t>(row->letter), 0, nullptr);
    }
  }
  HRESULT hr = CheckValues(row, options);
  if (FAILED(hr)) {
    return hr;
  }
  bool given = count > 0;
  for (int d = 0; d < kWQOptionRows && table->defaults[d].letter != 0; ++d) {
    const WQOptionDefault& entry = table->defaults[d];
    if (entry.letter != row->letter) {
      continue;
    }
    if ((entry.flags & WQOPT_DEFAULT_NOTICE) && IsSwitchLike(row) && given && entry.resId != 0) {
      hr = ConsolePrintResLine(entry.resId);
      if (FAILED(hr)) {
        return hr;
      }
    }
    if ((entry.flags & WQOPT_DEFAULT_PRESENCE) && entry.presence != nullptr) {
      *entry.presence = given ? 1 : 0;
    }
  }
  return S_OK;
}

bool IsBlank(const wchar_t* word) {
  for (; *word != L'\0'; ++word) {
    if (!WQSTR_IsSpace(*word)) {
      return false;
    }
  }
  return true;
}

// The values of the option at words[i] (its next words), through i.
HRESULT TakeValues(const WQOptionRow* row, WQParsedOptions* options, const WQOptionTable* table,
                   wchar_t** words, int count, int* i) {
  if (*i + 1 >= count) {
    return ParseOptionValue(row, options, nullptr);
  }
  const wchar_t* next = words[*i + 1];
  if (next[0] == L'@') {
    WQCommandLineList list{};
    HRESULT hr = ReadResponseFileOrClear(next + 1, &list, 0);
    // Words the option cannot take all (a file name that begins with '@',
    // most likely): say which file gave them, and how to write such a name.
    uint32_t words = 0;
    for (uint32_t l = 0; l < list.count; ++l) {
      words += list.lines[l].count;
    }
    const uint32_t before = CountOptionValues(options, static_cast<wchar_t>(row->letter));
    if (SUCCEEDED(hr) && row->maxCount >= 0 && before + words > static_cast<uint32_t>(row->maxCount)) {
      wchar_t* detail = WQRES_FormatString(kResResponseValues, next + 1, words, static_cast<wint_t>(row->letter),
                                           row->maxCount, next + 1, next + 1);
      hr = NoteOptionFailure(E_CMD_TOO_MANY_SWITCHS, static_cast<wchar_t>(row->letter), 0, next, detail);
      WQRES_FreeString(detail);
    }
    bool any = false;
    for (uint32_t l = 0; l < list.count && SUCCEEDED(hr); ++l) {
      for (uint32_t w = 0; w < list.lines[l].count && SUCCEEDED(hr); ++w) {
        hr = ParseOptionValue(row, options, list.lines[l].words[w]);
        any = true;
      }
    }
    ClearCommandLines(&list);
    if (SUCCEEDED(hr) && !any) {
      hr = ParseOptionValue(row, options, nullptr);
    }
    *i += 1;
    return hr;
  }
  if (FindOption(table, next) != -2) {
    // A value cannot begin with '-': say so rather than only that it is
    // missing.
    HRESULT hr = ParseOptionValue(row, options, nullptr);
    if (FAILED(hr)) {
      wchar_t* detail = WQRES_FormatString(kResDashValue);
      NoteOptionFailure(hr, static_cast<wchar_t>(row->letter), 0, HoldsSecret(row) ? nullptr : next, detail);
      WQRES_FreeString(detail);
    }
    return hr;
  }
  // A run of values ends where the option has as many as it takes; a word
  // after that is no value of it.
  const uint32_t before = CountOptionValues(options, static_cast<wchar_t>(row->letter));
  while (*i + 1 < count && FindOption(table, words[*i + 1]) == -2) {
    const uint32_t taken = CountOptionValues(options, static_cast<wchar_t>(row->letter));
    if (row->maxCount >= 0 && taken > before && taken >= static_cast<uint32_t>(row->maxCount)) {
      if (IsBlank(words[*i + 1])) {
        return S_OK;
      }
      wchar_t* detail = WQRES_FormatString(kResOneValueOnly, static_cast<wint_t>(row->letter));
      NoteOptionFailure(E_CMD_UNEXPECTED_ARG, static_cast<wchar_t>(row->letter), 0,
                        HoldsSecret(row) ? nullptr : words[*i + 1], detail);
      WQRES_FreeString(detail);
      return E_CMD_UNEXPECTED_ARG;
    }
    *i += 1;
    HRESULT hr = ParseOptionValue(row, options, words[*i]);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

HRESULT ParseWords(const WQOptionTable* table, wchar_t** words, int count,
                   WQParsedOptions* options) {
  for (int i = 1; i < count; ++i) {
    int index = FindOption(table, words[i]);
    if (index == -2) {
      if (table->positionalLetter != 0) {
        const WQOptionRow* row = RowOfLetter(table, static_cast<wchar_t>(table->positionalLetter));
        if (row == nullptr) {
          return E_INVALIDARG;
        }
        HRESULT hr = ParseOptionValue(row, options, words[i]);
        if (FAILED(hr)) {
          return hr;
        }
        continue;
      }
      if (IsBlank(words[i])) {
        continue;
      }
      WQERR_SetFailureSubject(E_CMD_UNEXPECTED_ARG, words[i]);
      return E_CMD_UNEXPECTED_ARG;
    }
    if (index == -1) {
      WQERR_SetFailureSubject(E_CMD_UNKNOWN_SWITCH, words[i]);
      return E_CMD_UNKNOWN_SWITCH;
    }
    HRESULT hr = TakeValues(&table->rows[index], options, table, words, count, &i);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}


bool HasSecretField(const WQOptionRow* row) {
  if (row == nullptr || row->type != eWQOption_Composite) {
    return false;
  }
  for (const WQOptionField& field : row->fields) {
    if (field.type != eWQOption_None && field.secret != 0) {
      return true;
    }
  }
  return false;
}

// Where the echo of an option's values stands: the field the next word
// would continue, and whether it would continue a value whose policy holds
// credentials.
struct EchoState {
  uint32_t carry = 0;
  bool inCredential = false;
};

uint32_t SecretKind(const WQOptionRow* row, uint32_t k) {
  return k < kWQOptionFields && row->fields[k].type != eWQOption_None ? row->fields[k].secret : 0;
}

// The policy a value's first field numbers, read as the parser reads it.
bool PolicyOfField(const std::wstring& text, uint32_t* index) {
  WQOptionValue value = {};
  const bool ok = SUCCEEDED(ConvertOptionValue(eWQOption_Int, text.c_str(), &value, 0)) &&
                  SUCCEEDED(WQPOL_FindByNumber(static_cast<uint32_t>(value.u.number), index));
  FreeOptionValue(&value);
  return ok;
}

// One field of a composite word: where it stands in the word, and its text
// as the parser reads it with where each character of that came from.
struct WordField {
  size_t from = 0;
  size_t to = 0;
  std::wstring plain;
  std::vector<WQTextRange> source;
};

std::vector<WordField> SplitFields(const std::wstring& word) {
  std::vector<WordField> fields(1);
  for (size_t i = 0; i < word.size();) {
    if (word[i] == L';') {
      fields.back().to = i;
      fields.emplace_back();
      fields.back().from = ++i;
      continue;
    }
    const size_t width = word[i] == L'\\' && i + 1 < word.size() ? 2 : 1;
    fields.back().plain.push_back(word[i + width - 1]);
    fields.back().source.push_back({i, i + width});
    i += width;
  }
  fields.back().to = word.size();
  return fields;
}

void Wipe(std::wstring* text) {
  if (!text->empty()) {
    explicit_bzero(text->data(), text->size() * sizeof(wchar_t));
  }
}

// The ranges of the word that hold the credentials of the policy value that
// starts at field k. The value runs to the end of the word: a ';' left
// unescaped in it is refused by the parser, yet it must not show the rest
// of the credential.
void PolicyValueRanges(const std::vector<WordField>& fields, size_t k, uint32_t index,
                       std::vector<WQTextRange>* masked) {
  std::wstring value;
  std::vector<WQTextRange> source;
  for (size_t j = k; j < fields.size(); ++j) {
    if (j > k) {
      value.push_back(L';');
      source.push_back({fields[j].from - 1, fields[j].from});
    }
    value += fields[j].plain;
    source.insert(source.end(), fields[j].source.begin(), fields[j].source.end());
  }
  std::vector<WQTextRange> ranges;
  if (FAILED(WQPOL_SecretRanges(index, value.c_str(), &ranges))) {
    ranges.assign(1, {0, value.size()});
  }
  Wipe(&value);
  for (const WQTextRange& r : ranges) {
    if (r.begin < r.end && r.end <= source.size()) {
      masked->push_back({source[r.begin].begin, source[r.end - 1].end});
    }
  }
}

// The composite word with the secrets the parser would take from it
// written as eight asterisks, the rest as typed. A value the line split at
// a blank goes on in the next word: field k of that word is masked when
// field k or field k + carry is a secret (the word may continue the field
// where the last one stopped, or start a value of its own). A word that
// follows a credential-holding policy value and cannot start a value of its
// own continues that value and is masked whole.
std::wstring MaskComposite(const WQOptionRow* row, const std::wstring& word, EchoState* state) {
  std::vector<WordField> fields = SplitFields(word);
  std::vector<WQTextRange> masked;
  uint32_t index = 0;
  const bool ownValue = PolicyOfField(fields[0].plain, &index);
  // Continuing a credential: the word is masked whole.
  const bool inCredential = state->carry > 0 && state->inCredential && !ownValue;
  bool policyValueSeen = false;
  if (inCredential) {
    masked.push_back({0, word.size()});
  }
  for (size_t k = 0; k < fields.size() && !inCredential; ++k) {
    const uint32_t own = SecretKind(row, static_cast<uint32_t>(k));
    const uint32_t continued = state->carry > 0 ? SecretKind(row, static_cast<uint32_t>(k) + state->carry) : 0;
    if (own == WQOPT_SECRET_FIELD || continued == WQOPT_SECRET_FIELD) {
      if (fields[k].from < fields[k].to) {
        masked.push_back({fields[k].from, fields[k].to});
      }
    } else if (own == WQOPT_SECRET_POLICY_VALUE) {
      if (ownValue && WQPOL_ValueHoldsSecrets(index)) {
        PolicyValueRanges(fields, k, index, &masked);
        policyValueSeen = true;
      }
      break;
    }
  }
  state->inCredential = inCredential || policyValueSeen;
  state->carry += static_cast<uint32_t>(fields.size() - 1);
  for (WordField& field : fields) {
    Wipe(&field.plain);
  }
  return WQPROP_MaskRanges(word, masked);
}

// Whether a refused word may be the rest of the option's last value, split
// at a blank, when that value's policy holds credentials.
bool MayContinueCredential(const WQOptionRow* row, const WQParsedOptions* options) {
  const uint32_t n = CountOptionValues(options, static_cast<wchar_t>(row->letter));
  int32_t number = 0;
  uint32_t index = 0;
  return HasSecretField(row) && n > 0 && GetFieldInt(options, static_cast<wchar_t>(row->letter), n - 1, 0, &number) &&
         SUCCEEDED(WQPOL_FindByNumber(static_cast<uint32_t>(number), &index)) && WQPOL_ValueHoldsSecrets(index);
}

// The value text of the row with its secrets masked, for a failure line.
std::wstring MaskedValue(const WQOptionRow* row, const wchar_t* text) {
  if (!HasSecretField(row)) {
    return text;
  }
  EchoState state;
  return MaskComposite(row, text, &state);
}

}  // namespace

void FreeWordList(wchar_t** words, int count) {
  if (words == nullptr) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    if (words[i] != nullptr) {
      explicit_bzero(words[i], wcslen(words[i]) * sizeof(wchar_t));
      free(words[i]);
    }
  }
  free(words);
}

HRESULT SplitOptionWords(int argc, wchar_t* const* argv, const WQOptionTable* table,
                         wchar_t*** outWords, int* outCount) {
  if (argv == nullptr || table == nullptr || outWords == nullptr || outCount == nullptr ||
      argc < 1) {
    return E_INVALIDARG;
  }
  std::vector<wchar_t*> words;
  HRESULT hr = Push(&words, argv[0], wcslen(argv[0]));
  for (int a = 1; a < argc && SUCCEEDED(hr); ++a) {
    const wchar_t* word = argv[a];
    size_t n = wcslen(word);
    if (n < 2 || word[0] != L'-') {
      hr = Push(&words, word, n);
      continue;
    }
    if ((word[2] == L':' || word[2] == L'\0') && RowOfLetter(table, word[1]) != nullptr) {
      hr = Push(&words, word, 2);
      if (SUCCEEDED(hr) && n > 3) {
        hr = Push(&words, word + 3, n - 3);
      }
      continue;
    }
    bool done = false;
    if (word[2] != L':' && word[2] != L'\0') {
      for (int i = 0; i < kWQOptionRows && table->rows[i].letter != 0 && !done; ++i) {
        const wchar_t* name = table->rows[i].longName;
        size_t len = name != nullptr ? wcslen(name) : 0;
        if (len == 0 || n - 1 < len || !EqualNoCase(word + 1, name, len)) {
          continue;
        }
        if (word[1 + len] == L'\0') {
          hr = Push(&words, word, n);
          done = true;
        } else if (word[1 + len] == L':') {
          hr = Push(&words, word, 1 + len);
          if (SUCCEEDED(hr) && word[2 + len] != L'\0') {
            hr = Push(&words, word + 2 + len, n - 2 - len);
          }
          done = true;
        }
      }
    }
    if (done) {
      continue;
    }
    bool grouped = true;
    for (size_t c = 1; c < n; ++c) {
      if (!IsSwitchLike(RowOfLetter(table, word[c]))) {
        grouped = false;
        break;
      }
    }
    if (!grouped) {
      hr = Push(&words, word, n);
      continue;
    }
    for (size_t c = 1; c < n && SUCCEEDED(hr); ++c) {
      wchar_t pair[2] = {L'-', word[c]};
      hr = Push(&words, pair, 2);
    }
  }
  if (FAILED(hr)) {
    FreeWordList(words.data(), static_cast<int>(words.size()));
    return hr;
  }
  auto* array = static_cast<wchar_t**>(malloc((words.size() + 1) * sizeof(wchar_t*)));
  if (array == nullptr) {
    for (wchar_t* w : words) {
      free(w);
    }
    return E_OUTOFMEMORY;
  }
  memcpy(array, words.data(), words.size() * sizeof(wchar_t*));
  array[words.size()] = nullptr;
  *outWords = array;
  *outCount = static_cast<int>(words.size());
  return S_OK;
}

int FindOption(const WQOptionTable* table, const wchar_t* word) {
  if (word == nullptr || word[0] != L'-' || word[1] == L'\0') {
    return -2;
  }
  if (table == nullptr) {
    return -1;
  }
  size_t n = wcslen(word);
  for (int i = 0; i < kWQOptionRows && table->rows[i].letter != 0; ++i) {
    const WQOptionRow& row = table->rows[i];
    if (n == 2) {
      if (row.letter == static_cast<uint32_t>(word[1])) {
        return i;
      }
    } else if (row.longName != nullptr && wcslen(row.longName) == n - 1 &&
               EqualNoCase(word + 1, row.longName, n - 1)) {
      return i;
    }
  }
  return -1;
}

HRESULT NoteOptionFailure(HRESULT code, wchar_t letter, uint32_t field, const wchar_t* value,
                          const wchar_t* detail) {
  std::wstring subject;
  wchar_t* named = field > 0 ? WQRES_FormatString(kResOptionField, static_cast<wint_t>(letter), field) : nullptr;
  if (named != nullptr) {
    subject = named;
    WQRES_FreeString(named);
  } else {
    subject = {L'-', letter};
  }
  if (value != nullptr) {
    subject += L" \"";
    subject += value;
    subject += L'"';
  }
  if (detail != nullptr) {
    subject += L": ";
    subject += detail;
  }
  WQERR_SetFailureSubject(code, subject.c_str());
  return code;
}

HRESULT NoteOptionOutOfRange(wchar_t letter, uint32_t field, int32_t value, int32_t minimum, int32_t maximum) {
  const int number = static_cast<int>(value);
  wchar_t* detail = minimum != -1 && maximum != -1 ? WQRES_FormatString(kResRangeBoth, number, minimum, maximum)
                    : minimum != -1                ? WQRES_FormatString(kResRangeLow, number, minimum)
                                                   : WQRES_FormatString(kResRangeHigh, number, maximum);
  NoteOptionFailure(E_CMD_OUT_OF_BOUNDS, letter, field, nullptr, detail);
  if (detail != nullptr) {
    WQRES_FreeString(detail);
  }
  return E_CMD_OUT_OF_BOUNDS;
}

// Field k (from 1) of a composite text, its escapes resolved as the
// fields are read.
std::wstring FieldOfText(const wchar_t* text, uint32_t k) {
  std::wstring field;
  uint32_t at = 1;
  for (const wchar_t* p = text; *p != L'\0' && at <= k; ++p) {
    if (*p == L';') {
      ++at;
      continue;
    }
    if (*p == L'\\' && p[1] != L'\0') {
      ++p;
    }
    if (at == k) {
      field += *p;
    }
  }
  return field;
}

HRESULT ParseOptionValue(const WQOptionRow* row, WQParsedOptions* options, const wchar_t* text) {
  if (row == nullptr || options == nullptr) {
    return E_INVALIDARG;
  }
  WQOptionValue value;
  HRESULT hr;
  uint32_t failedField = 0;
  if (row->type == eWQOption_Composite) {
    hr = ConvertCompositeValue(row->fields, text, &value, &failedField);
  } else {
    int emptyAllowed = row->type == eWQOption_String ? static_cast<int>(row->valueOptional) : 0;
    hr = ConvertOptionValue(row->type, text, &value, emptyAllowed);
  }
  if (FAILED(hr)) {
    // The failure names the option, and the value it refused unless the
    // value holds a secret; in a value with a secret field, the refused
    // field's own text unless that is the secret.
    if (failedField > 0 && text != nullptr && HoldsSecret(row) && failedField <= kWQOptionFields &&
        row->fields[failedField - 1].secret == 0 && row->fields[failedField - 1].type != eWQOption_None) {
      const std::wstring field = FieldOfText(text, failedField);
      return NoteOptionFailure(hr, static_cast<wchar_t>(row->letter), failedField, field.c_str());
    }
    if (HoldsSecret(row) || text == nullptr || MayContinueCredential(row, options)) {
      return NoteOptionFailure(hr, static_cast<wchar_t>(row->letter), failedField, nullptr);
    }
    std::wstring shown = MaskedValue(row, text);
    hr = NoteOptionFailure(hr, static_cast<wchar_t>(row->letter), failedField, shown.c_str());
    Wipe(&shown);
    return hr;
  }
  return AddOptionValue(options, row->letter, &value);
}

HRESULT ParseOptions(int argc, wchar_t** argv, const WQOptionTable* table,
                     WQParsedOptions** out) {
  if (argc < 1 || argv == nullptr || table == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  static bool checked = false;
  if (!checked && g_WQRTC_Checks.load(std::memory_order_relaxed)) {
    checked = true;
    CheckTable(table);
  }
  for (int i = 1; i < argc; ++i) {
    if (IsHelpRequest(argv[i])) {
      if (table->helpId != 0) {
        HRESULT hr = ConsolePrintResLine(table->helpId);
        if (FAILED(hr)) {
          return hr;
        }
      }
      return S_HELP_SHOWN;
    }
  }
  wchar_t** words = nullptr;
  int count = 0;
  HRESULT hr = SplitOptionWords(argc, argv, table, &words, &count);
  if (FAILED(hr)) {
    return hr;
  }
  WQParsedOptions* options = NewParsedOptions();
  if (options == nullptr) {
    FreeWordList(words, count);
    return E_OUTOFMEMORY;
  }
  hr = ParseWords(table, words, count, options);
  FreeWordList(words, count);

  if (SUCCEEDED(hr)) {
    bool quiet = false;
    for (int d = 0; d < kWQOptionRows && table->defaults[d].letter != 0; ++d) {
      if (table->defaults[d].flags & WQOPT_DEFAULT_QUIET) {
        quiet = HasOption(options, static_cast<wchar_t>(table->defaults[d].letter));
        break;
      }
    }
    if (!ConsoleIsInteractiveInput() && !ConsoleIsInteractiveOutput()) {
      quiet = true;
    }
    SetQuiet(options, quiet);
    for (int i = 0; i < kWQOptionRows && table->rows[i].letter != 0 && SUCCEEDED(hr); ++i) {
      hr = FinishRow(table, &table->rows[i], options, quiet);
    }
  }
  if (FAILED(hr)) {
    FreeParsedOptions(options);
    return hr;
  }
  *out = options;
  return S_OK;
}

bool IsDecimalText(const wchar_t* text) {
  if (text == nullptr) {
    return false;
  }
  for (; *text != L'\0'; ++text) {
    if (*text < L'0' || *text > L'9') {
      return false;
    }
  }
  return true;
}

bool IsHexText(const wchar_t* text) {
  if (text == nullptr) {
    return false;
  }
  for (; *text != L'\0'; ++text) {
    if (!iswxdigit(static_cast<wint_t>(*text))) {
      return false;
    }
  }
  return true;
}

HRESULT FindHelpRequest(int argc, wchar_t** argv) {
  if (argc == 1) {
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (IsHelpRequest(argv[i])) {
      return S_HELP_SHOWN;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Secrets in echoes.


HRESULT MaskSecretWords(int count, wchar_t* const* words, const WQOptionTable* table,
                        wchar_t*** masked) {
  if (words == nullptr || masked == nullptr || count < 0) {
    return E_INVALIDARG;
  }
  std::vector<wchar_t*> copies;
  HRESULT hr = S_OK;
  try {
    const WQOptionRow* secretRow = nullptr;  // the option whose values follow
    EchoState state;
    for (int i = 0; i < count && SUCCEEDED(hr); ++i) {
      std::wstring shown = words[i];
      if (i > 0 && table != nullptr) {
        const wchar_t* inlineValue = nullptr;
        const WQOptionRow* row = OptionOfWord(table, words[i], &inlineValue);
        std::wstring masked;
        if (FindOption(table, words[i]) != -2 || row != nullptr) {
          secretRow = HasSecretField(row) ? row : nullptr;
          state = EchoState();
          if (secretRow != nullptr && inlineValue != nullptr) {
            size_t head = static_cast<size_t>(inlineValue - words[i]);
            masked = std::wstring(words[i], head) + MaskComposite(secretRow, inlineValue, &state);
          }
        } else if (secretRow != nullptr && words[i][0] != L'@') {
          masked = MaskComposite(secretRow, words[i], &state);
        }
        if (!masked.empty()) {
          Wipe(&shown);
          shown.swap(masked);
        }
      }
      hr = Push(&copies, shown.c_str(), shown.size());
      Wipe(&shown);
    }
  } catch (...) {
    hr = E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) {
    auto* array = static_cast<wchar_t**>(malloc((copies.size() + 1) * sizeof(wchar_t*)));
    if (array != nullptr) {
      memcpy(array, copies.data(), copies.size() * sizeof(wchar_t*));
      array[copies.size()] = nullptr;
      *masked = array;
      return S_OK;
    }
    hr = E_OUTOFMEMORY;
  }
  for (wchar_t* w : copies) {
    free(w);
  }
  return hr;
}
