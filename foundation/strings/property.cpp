#include "foundation/wqprop.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <string>
#include <vector>

#include "foundation/rtc.h"
#include "foundation/wqguid.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"

namespace {

wchar_t* CopyText(const wchar_t* text, size_t length) {
  auto* copy = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  if (copy != nullptr) {
    wmemcpy(copy, text, length);
    copy[length] = L'\0';
  }
  return copy;
}

WQProperty* NewProperty(const wchar_t* name, size_t nameLength, const wchar_t* value, size_t valueLength) {
  auto* item = static_cast<WQProperty*>(malloc(sizeof(WQProperty)));
  if (item == nullptr) {
    return nullptr;
  }
  item->name = name != nullptr ? CopyText(name, nameLength) : nullptr;
  item->value = value != nullptr ? CopyText(value, valueLength) : nullptr;
  if ((name != nullptr && item->name == nullptr) || (value != nullptr && item->value == nullptr)) {
    WQPROP_FreeItem(item);
    return nullptr;
  }
  return item;
}

bool SameName(const wchar_t* a, const wchar_t* b) {
  return a != nullptr && b != nullptr && wcscasecmp(a, b) == 0;
}

// Collects the pairs of one text.
class Parser {
 public:
  Parser(uint32_t flags, wchar_t open, wchar_t close, std::vector<WQPropertySpan>* spans = nullptr)
      : flags_(flags), open_(open), close_(close), spans_(spans) {}
  ~Parser() {
    for (WQProperty* item : items_) {
      WQPROP_FreeItem(item);
    }
  }

  HRESULT Run(const wchar_t* text) {
    size_t i = SkipBlanks(text, 0);
    bool enclosed = false;
    while (text[i] != L'\0') {
      wchar_t c = text[i];
      if (enclosed) {
        if (c == close_) {
          enclosed = false;
          if (!EndPair()) return E_OUTOFMEMORY;
          i = SkipBlanks(text, i + 1);
          continue;
        }
        Take(c, i, i + 1);
        ++i;
        continue;
      }
      if (c == L';') {
        if (!EndPair()) return E_OUTOFMEMORY;
        i = SkipBlanks(text, i + 1);
        continue;
      }
      if (c == L'=' && !hasName_) {
        TrimTrailing(&token_);
        name_.swap(token_);
        token_.clear();
        from_.clear();
        to_.clear();
        hasName_ = true;
        i = SkipBlanks(text, i + 1);
        continue;
      }
      if (c == L'\\' && (flags_ & WQPROP_NO_ESCAPES) == 0) {
        if (text[i + 1] != L'\0') {
          Take(text[i + 1], i, i + 2);
          i += 2;
        } else {
          ++i;  // a backslash at the very end is dropped
        }
        continue;
      }
      if ((flags_ & WQPROP_ENCLOSED) != 0 && c == open_ && hasName_ && token_.empty()) {
        enclosed = true;
        ++i;
        continue;
      }
      Take(c, i, i + 1);
      ++i;
    }
    return EndPair() ? S_OK : E_OUTOFMEMORY;
  }

  // Hands out the pairs in text order.
  HRESULT Detach(WQProperty*** items, uint32_t* count) {
    if (items_.empty()) {
      *items = nullptr;
      *count = 0;
      return S_OK;
    }
    auto* array = static_cast<WQProperty**>(malloc(items_.size() * sizeof(WQProperty*)));
    if (array == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(array, items_.data(), items_.size() * sizeof(WQProperty*));
    *items = array;
    *count = static_cast<uint32_t>(items_.size());
    items_.clear();
    return S_OK;
  }

 private:
  bool IsBlank(wchar_t c) const {
    return c == L' ' || c == L'\t' || (c == L'"' && (flags_ & WQPROP_QUOTES_ARE_BLANKS) != 0);
  }

  size_t SkipBlanks(const wchar_t* text, size_t i) const {
    while (text[i] != L'\0' && IsBlank(text[i])) {
      ++i;
    }
    return i;
  }

  void TrimTrailing(std::wstring* s) const {
    while (!s->empty() && IsBlank(s->back())) {
      s->pop_back();
    }
  }

  // A character of the current token and where the text holds it (an
  // escaped one with its backslash).
  void Take(wchar_t c, size_t from, size_t to) {
    token_.push_back(c);
    if (spans_ != nullptr) {
      from_.push_back(from);
      to_.push_back(to);
    }
  }

  bool EndPair() {
    TrimTrailing(&token_);
    if (spans_ != nullptr) {
      from_.resize(token_.size());
      to_.resize(token_.size());
      if (hasName_ && !token_.empty()) {
        spans_->push_back({name_, from_.front(), to_.back()});
      }
      from_.clear();
      to_.clear();
    }
    WQProperty* item = nullptr;
    if (hasName_) {
      wchar_t* expanded = nullptr;
      if ((flags_ & WQPROP_EXPAND) != 0 && FAILED(WQENV_ExpandVariables(token_.c_str(), &expanded))) {
        expanded = nullptr;  // a value that does not expand stays as written
      }
      if (expanded != nullptr) {
        item = NewProperty(name_.data(), name_.size(), expanded, wcslen(expanded));
        free(expanded);
      } else {
        item = NewProperty(name_.data(), name_.size(), token_.data(), token_.size());
      }
      if (item == nullptr) {
        return false;
      }
    } else if (!token_.empty()) {
      item = NewProperty(token_.data(), token_.size(), nullptr, 0);
      if (item == nullptr) {
        return false;
      }
    }
    if (item != nullptr) {
      try {
        items_.push_back(item);
      } catch (...) {
        WQPROP_FreeItem(item);
        throw;
      }
    }
    token_.clear();
    name_.clear();
    hasName_ = false;
    return true;
  }

  uint32_t flags_;
  wchar_t open_;
  wchar_t close_;
  std::wstring token_;
  std::wstring name_;
  bool hasName_ = false;
  std::vector<WQProperty*> items_;
  std::vector<WQPropertySpan>* spans_;
  std::vector<size_t> from_;
  std::vector<size_t> to_;
};

void AppendEscaped(std::wstring* out, const wchar_t* text) {
  for (; *text != L'\0'; ++text) {
    if (*text == L';' || *text == L'=' || *text == L'\\') {
      out->push_back(L'\\');
    }
    out->push_back(*text);
  }
}

bool AppendItem(WQPropertyList* list, WQProperty* item) {
  auto* grown = static_cast<WQProperty**>(realloc(list->items, (list->count + 1) * sizeof(WQProperty*)));
  if (grown == nullptr) {
    return false;
  }
  grown[list->count] = item;
  list->items = grown;
  ++list->count;
  return true;
}

}  // namespace

HRESULT WQPROP_Parse(const wchar_t* text, WQProperty*** items, uint32_t* count, uint32_t flags, wchar_t open,
                     wchar_t close) {
  WQRTC_CHECK(items != nullptr && count != nullptr);
  if (items == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  if ((flags & WQPROP_ENCLOSED) != 0) {
    bool usable = open != L'\0' && close != L'\0' && open != L';' && open != L'=' && open != L'\\';
    WQRTC_CHECK(usable);
    if (!usable) {
      return E_INVALIDARG;
    }
  }
  if (text == nullptr || *text == L'\0') {
    *items = nullptr;
    *count = 0;
    return S_OK;
  }
  try {
    Parser parser(flags, open, close);
    HRESULT hr = parser.Run(text);
    if (FAILED(hr)) {
      return hr;
    }
    return parser.Detach(items, count);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT WQPROP_ValueSpans(const wchar_t* text, uint32_t flags, wchar_t open, wchar_t close,
                          std::vector<WQPropertySpan>* spans) {
  if (text == nullptr || spans == nullptr) {
    return E_INVALIDARG;
  }
  spans->clear();
  if ((flags & WQPROP_ENCLOSED) != 0 && (open == L'\0' || close == L'\0')) {
    return E_INVALIDARG;
  }
  try {
    Parser parser(flags, open, close, spans);
    return parser.Run(text);
  } catch (const std::bad_alloc&) {
    spans->clear();
    return E_OUTOFMEMORY;
  }
}

WQPropertyList* WQPROP_ParseToList(const wchar_t* text, uint32_t flags, wchar_t open, wchar_t close) {
  auto* list = static_cast<WQPropertyList*>(malloc(sizeof(WQPropertyList)));
  if (list == nullptr) {
    return nullptr;
  }
  if (FAILED(WQPROP_Parse(text, &list->items, &list->count, flags, open, close))) {
    free(list);
    return nullptr;
  }
  return list;
}

HRESULT WQPROP_ListVarParse(WQPropertyList** var, const wchar_t* text, uint32_t flags, wchar_t open,
                            wchar_t close) {
  if (var == nullptr) {
    return E_INVALIDARG;
  }
  WQPROP_ListDelete(*var);
  *var = WQPROP_ParseToList(text, flags, open, close);
  return *var != nullptr ? S_OK : E_INVALID_DATA;
}

HRESULT WQPROP_ItemsToText(WQProperty* const* items, uint32_t count, wchar_t** out) {
  if (out == nullptr || (items == nullptr && count != 0)) {
    return E_INVALIDARG;
  }
  try {
    std::wstring text;
    for (uint32_t i = 0; i < count; ++i) {
      const WQProperty* item = items[i];
      if (item == nullptr) {
        continue;
      }
      if (item->name == nullptr) {
        if (item->value != nullptr) {
          AppendEscaped(&text, item->value);
        }
      } else {
        AppendEscaped(&text, item->name);
        text.push_back(L'=');
        if (item->value != nullptr) {
          AppendEscaped(&text, item->value);
        }
      }
      text.push_back(L';');
    }
    if (!text.empty()) {
      text.pop_back();
    }
    wchar_t* copy = CopyText(text.data(), text.size());
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    *out = copy;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT WQPROP_ListToText(const WQPropertyList* list, wchar_t** out) {
  if (list == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  if (list->items == nullptr || list->count == 0) {
    return E_NOT_INITIALIZED;
  }
  return WQPROP_ItemsToText(list->items, list->count, out);
}

HRESULT WQPROP_ListToBstr(const WQPropertyList* list, WQBstr* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* text = nullptr;
  HRESULT hr = WQPROP_ListToText(list, &text);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr counted = WQBSTR_Alloc(text);
  free(text);
  if (counted == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = counted;
  return S_OK;
}

const wchar_t* WQPROP_FindValue(const wchar_t* name, WQProperty* const* items, uint32_t count) {
  if (name == nullptr || items == nullptr) {
    return nullptr;
  }
  for (uint32_t i = count; i-- > 0;) {
    if (items[i] != nullptr && SameName(items[i]->name, name)) {
      return items[i]->value;
    }
  }
  return nullptr;
}

bool WQPROP_HasName(const wchar_t* name, WQProperty* const* items, uint32_t count) {
  if (name == nullptr || items == nullptr) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i] != nullptr && SameName(items[i]->name, name)) {
      return true;
    }
  }
  return false;
}

const wchar_t* WQPROP_ListFind(const WQPropertyList* list, const wchar_t* name) {
  return list == nullptr ? nullptr : WQPROP_FindValue(name, list->items, list->count);
}

bool WQPROP_ListHas(const WQPropertyList* list, const wchar_t* name) {
  return list != nullptr && WQPROP_HasName(name, list->items, list->count);
}

bool WQPROP_ListGetBool(const WQPropertyList* list, const wchar_t* name) {
  const wchar_t* value = WQPROP_ListFind(list, name);
  return value != nullptr && (value[0] == L'Y' || value[0] == L'y' || value[0] == L'1');
}

const wchar_t* WQPROP_ListVarFind(WQPropertyList* const* var, const wchar_t* name) {
  return var == nullptr ? nullptr : WQPROP_ListFind(*var, name);
}

bool WQPROP_ListVarHas(WQPropertyList* const* var, const wchar_t* name) {
  return var != nullptr && WQPROP_ListHas(*var, name);
}

bool WQPROP_ListVarGetBool(WQPropertyList* const* var, const wchar_t* name) {
  return var != nullptr && WQPROP_ListGetBool(*var, name);
}

HRESULT WQPROP_ListVarGetHex(WQPropertyList* const* var, const wchar_t* name, WQBstr* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (!WQPROP_ListVarHas(var, name)) {
    return E_NOTFOUND;
  }
  return WQBSTR_FromHex(WQPROP_ListVarFind(var, name), out);
}

void WQPROP_ListGetItems(const WQPropertyList* list, WQProperty*** items, uint32_t* count) {
  if (list == nullptr || items == nullptr || count == nullptr) {
    return;
  }
  *items = list->items;
  *count = list->count;
}

void WQPROP_ListInit(WQPropertyList* list) {
  if (list != nullptr) {
    list->items = nullptr;
    list->count = 0;
  }
}

HRESULT WQPROP_ListAdd(WQPropertyList* list, const wchar_t* name, const wchar_t* value) {
  if (list == nullptr) {
    return E_INVALIDARG;
  }
  WQProperty* item = NewProperty(name, name ? wcslen(name) : 0, value, value ? wcslen(value) : 0);
  if (item == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (!AppendItem(list, item)) {
    WQPROP_FreeItem(item);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT WQPROP_ListAddInt(WQPropertyList* list, const wchar_t* name, int value) {
  wchar_t text[16];
  swprintf(text, 16, L"%d", value);
  return WQPROP_ListAdd(list, name, text);
}

HRESULT WQPROP_ListAddHex(WQPropertyList* list, const wchar_t* name, const uint8_t* bytes, uint32_t count) {
  if (bytes == nullptr && count != 0) {
    return E_INVALIDARG;
  }
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  auto* text = static_cast<wchar_t*>(malloc((static_cast<size_t>(count) * 2 + 1) * sizeof(wchar_t)));
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  for (uint32_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  text[2 * static_cast<size_t>(count)] = L'\0';
  HRESULT hr = WQPROP_ListAdd(list, name, text);
  free(text);
  return hr;
}

void WQPROP_ListClear(WQPropertyList* list) {
  if (list != nullptr) {
    WQPROP_FreeItems(list->items, list->count);
    list->items = nullptr;
    list->count = 0;
  }
}

void WQPROP_ListDelete(WQPropertyList* list) {
  if (list != nullptr) {
    WQPROP_ListClear(list);
    free(list);
  }
}

void WQPROP_ListVarInit(WQPropertyList** var) {
  if (var != nullptr) {
    *var = nullptr;
  }
}

void WQPROP_ListVarFree(WQPropertyList** var) {
  if (var != nullptr) {
    WQPROP_ListDelete(*var);
    *var = nullptr;
  }
}

HRESULT WQPROP_ListClone(const WQPropertyList* list, WQPropertyList** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (list == nullptr) {
    *out = nullptr;
    return S_OK;
  }
  auto* copy = static_cast<WQPropertyList*>(malloc(sizeof(WQPropertyList)));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  copy->items = WQPROP_CloneItems(list->items, list->count);
  copy->count = copy->items != nullptr ? list->count : 0;
  if (copy->items == nullptr && list->items != nullptr && list->count != 0) {
    free(copy);
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

WQProperty** WQPROP_CloneItems(WQProperty* const* items, uint32_t count) {
  if (items == nullptr || count == 0) {
    return nullptr;
  }
  auto* copy = static_cast<WQProperty**>(calloc(count, sizeof(WQProperty*)));
  if (copy == nullptr) {
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i] == nullptr) {
      continue;
    }
    const WQProperty* item = items[i];
    copy[i] = NewProperty(item->name, item->name ? wcslen(item->name) : 0, item->value,
                          item->value ? wcslen(item->value) : 0);
    if (copy[i] == nullptr) {
      WQPROP_FreeItems(copy, i);
      return nullptr;
    }
  }
  return copy;
}

void WQPROP_FreeItems(WQProperty** items, uint32_t count) {
  if (items == nullptr || count == 0) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQPROP_FreeItem(items[i]);
  }
  free(items);
}

void WQPROP_FreeItem(WQProperty* item) {
  if (item != nullptr) {
    free(item->name);
    free(item->value);
    free(item);
  }
}

void WQSTR_SortArray(wchar_t** array, uint32_t count) {
  if (array == nullptr || count < 2) {
    return;
  }
  qsort(array, count, sizeof(wchar_t*), [](const void* a, const void* b) {
    return wcscmp(*static_cast<wchar_t* const*>(a), *static_cast<wchar_t* const*>(b));
  });
}

// --- credentials in logs ---------------------------------------------------------

bool WQPROP_IsSecretName(const std::wstring& name) {
  std::wstring lower;
  for (wchar_t c : name) {
    lower.push_back(static_cast<wchar_t>(towlower(static_cast<wint_t>(c))));
  }
  for (const wchar_t* word : {L"password", L"passwd", L"passphrase", L"secret", L"pwd"}) {
    if (lower.find(word) != std::wstring::npos) {
      return true;
    }
  }
  // PIN, UserPin, token_pin; not a word that merely ends so (Spin).
  const size_t n = lower.size();
  return n >= 3 && lower.compare(n - 3, 3, L"pin") == 0 &&
         (n == 3 || name[n - 3] == L'P' || name[n - 4] == L'_' || name[n - 4] == L'-');
}

std::wstring WQPROP_MaskRanges(const std::wstring& text, std::vector<WQTextRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const WQTextRange& a, const WQTextRange& b) { return a.begin < b.begin; });
  std::wstring out;
  size_t at = 0;
  for (const WQTextRange& r : ranges) {
    const size_t end = std::min(r.end, text.size());
    if (end <= at || r.begin >= end) {
      continue;
    }
    if (r.begin >= at) {
      out.append(text, at, r.begin - at);
      out += L"********";
    }
    at = end;
  }
  out.append(text, std::min(at, text.size()), std::wstring::npos);
  return out;
}

std::wstring WQPROP_MaskSecretValues(const std::wstring& text) {
  static const std::wstring kMask = L"********";
  const auto nameChar = [](wchar_t c) { return iswalnum(static_cast<wint_t>(c)) != 0 || c == L'_' || c == L'-'; };
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t equals = text.find(L'=', i);
    if (equals == std::wstring::npos) {
      break;
    }
    size_t end = equals;
    while (end > i && (text[end - 1] == L' ' || text[end - 1] == L'\t')) {
      --end;
    }
    size_t start = end;
    while (start > 0 && nameChar(text[start - 1])) {
      --start;
    }
    out.append(text, i, equals + 1 - i);
    i = equals + 1;
    if (start == end || !WQPROP_IsSecretName(text.substr(start, end - start))) {
      continue;
    }
    if (text.compare(i, kMask.size(), kMask) == 0 &&
        (i + kMask.size() == text.size() ||
         wcschr(L"; \t\r\n>\"'", text[i + kMask.size()]) != nullptr)) {
      continue;  // masked before
    }
    size_t stop = i;
    while (stop < text.size() && text[stop] != L';') {
      stop += text[stop] == L'\\' && stop + 1 < text.size() ? 2 : 1;
    }
    if (stop > i) {
      out += kMask;
    }
    i = stop;
  }
  out.append(text, i, std::wstring::npos);
  return out;
}
