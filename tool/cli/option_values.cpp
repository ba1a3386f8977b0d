// Option values: conversion of a text to a typed value, composite values,
// the parsed-options object and its readers.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <new>
#include <vector>

#include "foundation/wqguid.h"
#include "foundation/wqstring.h"
#include "tool/console.h"
#include "tool/options.h"
#include "cli/options_internal.h"

// The word whose text makes a type-5 value true.
static constexpr uint32_t kWordTrueText = 0x30008;

namespace {

void WipeText(wchar_t* text) {
  if (text != nullptr) {
    explicit_bzero(text, wcslen(text) * sizeof(wchar_t));
  }
}

bool IsHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

uint32_t HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') {
    return static_cast<uint32_t>(c - L'0');
  }
  return static_cast<uint32_t>(towlower(static_cast<wint_t>(c)) - L'a' + 10);
}

bool HasHexPrefix(const wchar_t* text) { return text[0] == L'0' && (text[1] == L'x' || text[1] == L'X'); }

HRESULT ConvertInteger(const wchar_t* text, int32_t* out) {
  if (text == nullptr || *text == L'\0') {
    return E_CMD_MISSING_ARG;
  }
  const wchar_t* digits = text;
  uint32_t radix = 10;
  if (HasHexPrefix(text) && text[2] != L'\0') {
    digits = text + 2;
    radix = 16;
  }
  uint64_t value = 0;
  for (const wchar_t* p = digits; *p != L'\0'; ++p) {
    bool ok = radix == 16 ? IsHexDigit(*p) : (*p >= L'0' && *p <= L'9');
    if (!ok) {
      return E_CMD_BAD_FORMAT_ARG;
    }
    if (value < 0x100000000ull) {
      value = value * radix + HexValue(*p);
    }
  }
  if (value >= 0x7FFFFFFFull) {
    return E_CMD_NUMBER_OVERFLOW;
  }
  *out = static_cast<int32_t>(value);
  return S_OK;
}

HRESULT ConvertBytes(const wchar_t* text, WQBstr* out) {
  if (text == nullptr || *text == L'\0') {
    return E_CMD_MISSING_ARG;
  }
  if (!HasHexPrefix(text) || text[2] == L'\0') {
    return E_CMD_BAD_FORMAT_ARG;
  }
  const wchar_t* digits = text + 2;
  size_t count = wcslen(digits);
  for (size_t i = 0; i < count; ++i) {
    if (!IsHexDigit(digits[i])) {
      return E_CMD_BAD_FORMAT_ARG;
    }
  }
  if (count > 0xFFFFFFF0u) {
    return E_OUTOFMEMORY;
  }
  uint32_t length = static_cast<uint32_t>((count + 1) / 2);
  WQBstr bytes = WQBSTR_AllocBytes(nullptr, length);
  if (bytes == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint8_t* data = reinterpret_cast<uint8_t*>(bytes);
  // Pairs are taken from the right; an odd count has an implied leading 0.
  size_t pos = count;
  for (uint32_t b = length; b > 0; --b) {
    uint32_t low = HexValue(digits[--pos]);
    uint32_t high = pos > 0 ? HexValue(digits[--pos]) : 0;
    data[b - 1] = static_cast<uint8_t>(high << 4 | low);
  }
  *out = bytes;
  return S_OK;
}

HRESULT ConvertWord(const wchar_t* text, uint32_t* out) {
  if (text == nullptr) {
    return E_CMD_MISSING_ARG;
  }
  if (*text == L'\0') {
    return E_CMD_BAD_FORMAT_ARG;
  }
  wchar_t* word = ConsoleLoadResText(kWordTrueText);
  if (word == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = wcscmp(text, word) == 0 ? 1 : 0;
  ConsoleFreeResText(word);
  return S_OK;
}

}  // namespace

void FreeOptionValue(WQOptionValue* value) {
  if (value == nullptr) {
    return;
  }
  switch (value->type) {
    case eWQOption_String:
    case eWQOption_Path:
      WipeText(value->u.text);
      free(value->u.text);
      break;
    case eWQOption_Bytes:
      if (value->u.bytes != nullptr) {
        explicit_bzero(value->u.bytes, WQBSTR_ByteLen(value->u.bytes));
        WQBSTR_Free(value->u.bytes);
      }
      break;
    case eWQOption_Composite:
      FreeValueList(value->u.fields);
      break;
    default:
      break;
  }
  memset(value, 0, sizeof *value);
}

void FreeValueList(WQOptionValueList* list) {
  if (list == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < list->count; ++i) {
    FreeOptionValue(&list->items[i]);
  }
  free(list->items);
  free(list);
}

HRESULT ConvertOptionValue(uint32_t type, const wchar_t* text, WQOptionValue* value,
                           int emptyAllowed) {
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  memset(value, 0, sizeof *value);
  value->type = type;
  HRESULT hr = S_OK;
  switch (type) {
    case eWQOption_Switch:
      hr = text != nullptr ? E_CMD_UNEXPECTED_ARG : S_OK;
      break;
    case eWQOption_String:
      if (text == nullptr) {
        hr = emptyAllowed ? S_OK : E_CMD_MISSING_ARG;
      } else if (*text == L'\0' && !emptyAllowed) {
        hr = E_CMD_MISSING_ARG;
      } else {
        // "\@x" is the way to give a value that begins with '@'.
        const wchar_t* start = (text[0] == L'\\' && text[1] == L'@') ? text + 1 : text;
        hr = WQSTR_Duplicate(start, &value->u.text);
      }
      break;
    case eWQOption_Char:
      if (text == nullptr || *text == L'\0') {
        hr = E_CMD_MISSING_ARG;
      } else if (text[1] != L'\0') {
        hr = E_CMD_TOO_MANY_CHARACTERS;
      } else {
        value->u.character.ch = static_cast<uint32_t>(text[0]);
        value->u.character.position = -1;
      }
      break;
    case eWQOption_YesNo:
      if (text == nullptr) {
        hr = E_CMD_MISSING_ARG;
      } else if (text[0] != L'\0' && wcschr(L"YyOo", text[0]) != nullptr) {
        value->u.yes = 1;
      } else if (text[0] == L'N' || text[0] == L'n') {
        value->u.yes = 0;
      } else {
        hr = E_CMD_BAD_FORMAT_ARG;
      }
      break;
    case eWQOption_Word:
      hr = ConvertWord(text, &value->u.yes);
      break;
    case eWQOption_Int:
      hr = ConvertInteger(text, &value->u.number);
      break;
    case eWQOption_Guid:
      if (text == nullptr) {
        hr = E_CMD_MISSING_ARG;
      } else if (FAILED(WQGUID_FromText(text, &value->u.guid))) {
        hr = E_CMD_BAD_FORMAT_ARG;
      }
      break;
    case eWQOption_Bytes:
      hr = ConvertBytes(text, &value->u.bytes);
      break;
    case eWQOption_Path:
      if (text == nullptr || (*text == L'\0' && !emptyAllowed)) {
        hr = E_CMD_MISSING_ARG;
      } else {
        hr = WQSTR_Duplicate(text, &value->u.text);
      }
      break;
    default:
      hr = E_INTERNAL;
      break;
  }
  if (FAILED(hr)) {
    FreeOptionValue(value);
    value->type = type;
  }
  return hr;
}

HRESULT ConvertCompositeValue(const WQOptionField* fields, const wchar_t* text,
                              WQOptionValue* value, uint32_t* failedField) {
  memset(value, 0, sizeof *value);
  uint32_t failed = 0;
  value->type = eWQOption_Composite;
  if (text == nullptr) {
    return E_CMD_MISSING_ARG;
  }
  auto* list = static_cast<WQOptionValueList*>(calloc(1, sizeof(WQOptionValueList)));
  auto* items = static_cast<WQOptionValue*>(calloc(kWQOptionFields, sizeof(WQOptionValue)));
  size_t length = wcslen(text);
  auto* field = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  if (list == nullptr || items == nullptr || field == nullptr) {
    free(list);
    free(items);
    free(field);
    return E_OUTOFMEMORY;
  }
  list->items = items;
  value->u.fields = list;

  HRESULT hr = S_OK;
  const wchar_t* p = text;
  for (uint32_t k = 0;; ++k) {
    size_t n = 0;
    while (*p != L'\0' && *p != L';') {
      if (*p == L'\\' && p[1] != L'\0') {
        ++p;
      }
      field[n++] = *p++;
    }
    field[n] = L'\0';
    bool last = *p == L'\0';
    if (!last) {
      ++p;
    }
    if (k >= kWQOptionFields || fields[k].type == eWQOption_None) {
      hr = E_CMD_TOO_MANY_LIST_ITEMS;
    } else if (fields[k].type == eWQOption_Composite) {
      hr = E_INVALIDARG;
    } else if (n > 0) {
      hr = ConvertOptionValue(fields[k].type, field, &list->items[k], 0);
    } else if (fields[k].required) {
      hr = E_CMD_MISSING_MANDATORY_ITEM;
    } else {
      list->items[k].type = eWQOption_Switch;  // absent
    }
    if (FAILED(hr)) {
      failed = k + 1;
      break;
    }
    list->count = k + 1;
    if (last) {
      break;
    }
  }
  explicit_bzero(field, (length + 1) * sizeof(wchar_t));
  free(field);
  for (uint32_t k = list->count; SUCCEEDED(hr) && k < kWQOptionFields; ++k) {
    if (fields[k].type == eWQOption_None) {
      break;
    }
    if (fields[k].required) {
      hr = E_CMD_MISSING_MANDATORY_ITEM;
      failed = k + 1;
      break;
    }
    list->items[k].type = eWQOption_Switch;
    list->count = k + 1;
  }
  if (FAILED(hr)) {
    FreeOptionValue(value);
    value->type = eWQOption_Composite;
  }
  if (failedField != nullptr) {
    *failedField = FAILED(hr) ? failed : 0;
  }
  return hr;
}

// ---------------------------------------------------------------------------
// The parsed-options object.

struct WQParsedOptions {
  int32_t quiet = 0;
  std::map<uint32_t, std::vector<WQOptionValue>> values;

  ~WQParsedOptions() {
    for (auto& entry : values) {
      for (auto& value : entry.second) {
        FreeOptionValue(&value);
      }
    }
  }
};

WQParsedOptions* NewParsedOptions() { return new (std::nothrow) WQParsedOptions(); }

void FreeParsedOptions(WQParsedOptions* options) { delete options; }

void SetQuiet(WQParsedOptions* options, bool quiet) { options->quiet = quiet ? 1 : 0; }

HRESULT AddOptionValue(WQParsedOptions* options, uint32_t letter, WQOptionValue* value) {
  if (options == nullptr || value == nullptr) {
    return E_INVALIDARG;
  }
  try {
    options->values[letter].push_back(*value);
  } catch (const std::bad_alloc&) {
    FreeOptionValue(value);
    return E_OUTOFMEMORY;
  }
  memset(value, 0, sizeof *value);
  return S_OK;
}

WQOptionValue* MutableOptionValue(WQParsedOptions* options, uint32_t letter, uint32_t n) {
  if (options == nullptr) {
    return nullptr;
  }
  auto it = options->values.find(letter);
  if (it == options->values.end() || n >= it->second.size()) {
    return nullptr;
  }
  return &it->second[n];
}

uint32_t CountOptionValues(const WQParsedOptions* options, wchar_t letter) {
  if (options == nullptr) {
    return 0;
  }
  auto it = options->values.find(static_cast<uint32_t>(letter));
  return it == options->values.end() ? 0 : static_cast<uint32_t>(it->second.size());
}

const WQOptionValue* GetOptionValue(const WQParsedOptions* options, wchar_t letter, uint32_t n) {
  return MutableOptionValue(const_cast<WQParsedOptions*>(options), static_cast<uint32_t>(letter), n);
}

bool HasOption(const WQParsedOptions* options, wchar_t letter) {
  return CountOptionValues(options, letter) > 0;
}

bool IsQuiet(const WQParsedOptions* options) { return options != nullptr && options->quiet != 0; }

namespace {

const WQOptionValue* Typed(const WQOptionValue* value, uint32_t type) {
  return value != nullptr && value->type == type ? value : nullptr;
}

bool ReadBool(const WQOptionValue* value, int* out) {
  if (value == nullptr || (value->type != eWQOption_YesNo && value->type != eWQOption_Word)) {
    return false;
  }
  if (out != nullptr) {
    *out = static_cast<int>(value->u.yes);
  }
  return true;
}

bool ReadInt(const WQOptionValue* value, int32_t* out) {
  if ((value = Typed(value, eWQOption_Int)) == nullptr) {
    return false;
  }
  if (out != nullptr) {
    *out = value->u.number;
  }
  return true;
}

bool ReadChar(const WQOptionValue* value, wchar_t* ch, int32_t* position) {
  if ((value = Typed(value, eWQOption_Char)) == nullptr) {
    return false;
  }
  if (ch != nullptr) {
    *ch = static_cast<wchar_t>(value->u.character.ch);
  }
  if (position != nullptr) {
    *position = value->u.character.position;
  }
  return true;
}

bool ReadText(const WQOptionValue* value, const wchar_t** out) {
  if ((value = Typed(value, eWQOption_String)) == nullptr) {
    return false;
  }
  if (out != nullptr) {
    *out = value->u.text;
  }
  return true;
}

bool ReadTextBstr(const WQOptionValue* value, WQBstr* out) {
  const wchar_t* text = nullptr;
  if (!ReadText(value, &text)) {
    return false;
  }
  if (out != nullptr) {
    *out = text != nullptr ? WQBSTR_Alloc(text) : nullptr;
    if (text != nullptr && *out == nullptr) {
      return false;
    }
  }
  return true;
}

bool ReadGuid(const WQOptionValue* value, GUID* out) {
  if ((value = Typed(value, eWQOption_Guid)) == nullptr) {
    return false;
  }
  if (out != nullptr) {
    *out = value->u.guid;
  }
  return true;
}

bool ReadBytes(const WQOptionValue* value, WQBstr* out, uint32_t* length) {
  if ((value = Typed(value, eWQOption_Bytes)) == nullptr) {
    return false;
  }
  uint32_t size = WQBSTR_ByteLen(value->u.bytes);
  if (out != nullptr) {
    *out = WQBSTR_AllocBytes(value->u.bytes, size);
    if (*out == nullptr) {
      return false;
    }
  }
  if (length != nullptr) {
    *length = size;
  }
  return true;
}

}  // namespace

bool GetOptionBool(const WQParsedOptions* options, wchar_t letter, uint32_t n, int* out) {
  return ReadBool(GetOptionValue(options, letter, n), out);
}
bool GetOptionInt(const WQParsedOptions* options, wchar_t letter, uint32_t n, int32_t* out) {
  return ReadInt(GetOptionValue(options, letter, n), out);
}
bool GetOptionChar(const WQParsedOptions* options, wchar_t letter, uint32_t n, wchar_t* ch,
                   int32_t* position) {
  return ReadChar(GetOptionValue(options, letter, n), ch, position);
}
bool GetOptionText(const WQParsedOptions* options, wchar_t letter, uint32_t n,
                   const wchar_t** out) {
  return ReadText(GetOptionValue(options, letter, n), out);
}
bool GetOptionTextBstr(const WQParsedOptions* options, wchar_t letter, uint32_t n, WQBstr* out) {
  return ReadTextBstr(GetOptionValue(options, letter, n), out);
}
bool GetOptionGuid(const WQParsedOptions* options, wchar_t letter, uint32_t n, GUID* out) {
  return ReadGuid(GetOptionValue(options, letter, n), out);
}
bool GetOptionBytes(const WQParsedOptions* options, wchar_t letter, uint32_t n, WQBstr* out,
                    uint32_t* length) {
  return ReadBytes(GetOptionValue(options, letter, n), out, length);
}

uint32_t CountOptionFields(const WQParsedOptions* options, wchar_t letter, uint32_t n) {
  const WQOptionValue* value = Typed(GetOptionValue(options, letter, n), eWQOption_Composite);
  return value != nullptr && value->u.fields != nullptr ? value->u.fields->count : 0;
}

bool AreAllFieldsGiven(const WQParsedOptions* options, wchar_t letter, uint32_t n) {
  const WQOptionValue* value = Typed(GetOptionValue(options, letter, n), eWQOption_Composite);
  if (value == nullptr || value->u.fields == nullptr) {
    return false;
  }
  for (uint32_t k = 0; k < value->u.fields->count; ++k) {
    if (value->u.fields->items[k].type == eWQOption_Switch) {
      return false;
    }
  }
  return true;
}

const WQOptionValue* GetOptionField(const WQParsedOptions* options, wchar_t letter, uint32_t n,
                                    uint32_t k) {
  const WQOptionValue* value = Typed(GetOptionValue(options, letter, n), eWQOption_Composite);
  if (value == nullptr || value->u.fields == nullptr || k >= value->u.fields->count) {
    return nullptr;
  }
  return &value->u.fields->items[k];
}

bool GetFieldBool(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                  int* out) {
  return ReadBool(GetOptionField(options, letter, n, k), out);
}
bool GetFieldInt(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                 int32_t* out) {
  return ReadInt(GetOptionField(options, letter, n, k), out);
}
bool GetFieldChar(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                  wchar_t* ch, int32_t* position) {
  return ReadChar(GetOptionField(options, letter, n, k), ch, position);
}
bool GetFieldText(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                  const wchar_t** out) {
  return ReadText(GetOptionField(options, letter, n, k), out);
}
bool GetFieldTextBstr(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                      WQBstr* out) {
  return ReadTextBstr(GetOptionField(options, letter, n, k), out);
}
bool GetFieldGuid(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                  GUID* out) {
  return ReadGuid(GetOptionField(options, letter, n, k), out);
}
bool GetFieldBytes(const WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                   WQBstr* out, uint32_t* length) {
  return ReadBytes(GetOptionField(options, letter, n, k), out, length);
}

namespace {

HRESULT Reconvert(WQOptionValue* value, uint32_t newType, HRESULT notPath) {
  if (value->type != eWQOption_Path) {
    return notPath;
  }
  WQOptionValue converted;
  HRESULT hr = ConvertOptionValue(newType, value->u.text, &converted, 0);
  if (FAILED(hr)) {
    return hr;
  }
  FreeOptionValue(value);
  *value = converted;
  return S_OK;
}

}  // namespace

HRESULT ReconvertOptionValue(WQParsedOptions* options, wchar_t letter, uint32_t n,
                             uint32_t newType) {
  WQOptionValue* value = MutableOptionValue(options, static_cast<uint32_t>(letter), n);
  if (value == nullptr) {
    return E_NOTFOUND;
  }
  return Reconvert(value, newType, E_CMD_MISSING_ARG);
}

HRESULT ReconvertOptionField(WQParsedOptions* options, wchar_t letter, uint32_t n, uint32_t k,
                             uint32_t newType) {
  WQOptionValue* value = MutableOptionValue(options, static_cast<uint32_t>(letter), n);
  if (value == nullptr || value->type != eWQOption_Composite || value->u.fields == nullptr ||
      k >= value->u.fields->count) {
    return E_NOTFOUND;
  }
  return Reconvert(&value->u.fields->items[k], newType, E_CMD_MISSING_MANDATORY_ITEM);
}
