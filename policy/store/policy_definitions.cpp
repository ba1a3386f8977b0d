// Readers of the policy tables: look-ups by id and number, display records
// and the replacement of the policy sub-folder placeholder.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "policy_internal.h"
#include "policy/policyoverrides.h"

namespace {

// Answers look-ups on the policy tables held in the shared state and fills the folder placeholder
// in policy texts. The definition table is searched row by row up to a row without id, while the
// value-row table is addressed directly by index; a display record joins the two through that
// index. Pointers to rows, ids and names lead into the shared state and are not for the caller to
// free, whereas the expanded text is a new buffer. Nothing here takes the policy mutex itself.
constexpr wchar_t kPlaceholder[] = L"#POL_SUBFOLDER#";
constexpr size_t kPlaceholderLength = 15;
constexpr wchar_t kUnknownSubFolder[] = L"<unknown>";

bool EqualNoCase(const wchar_t* a, const wchar_t* b) {
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
    if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) {
      return false;
    }
  }
  // The loop stops at the first end of either text, so this is true only when both end together:
  // "ab" against "abc" compares the terminator with 'c' and fails.
  return *a == *b;
}

}  // namespace

uint32_t WQPOL_GetRowCount() { return PolState().rowCount; }
const WQPolicyDefinition* WQPOL_GetDefinitionTable() { return PolState().definitions; }
const WQPolicyValueRow* WQPOL_GetValueRowTable() { return PolState().valueRows; }
const WQTechnicalSettingRow* WQPOL_GetTechnicalNameTable() { return PolState().technicalNames; }

const WQPolicyDefinition* WQPOL_FindDefinition(uint32_t index) {
  const WQPolicyDefinition* row = PolState().definitions;
  // The row without id ends the table. Rows are matched by their index field, since their position
  // in this table need not equal it.
  for (; row != nullptr && row->id != nullptr; ++row) {
    if (row->index == index) {
      return row;
    }
  }
  return nullptr;
}

const WQPolicyValueRow* PolRow(uint32_t index) {
  const WQPolicyState& state = PolState();
  // Here the index is the position in the table, so the bound check must come before the access.
  if (state.valueRows == nullptr || index >= state.rowCount) {
    return nullptr;
  }
  return &state.valueRows[index];
}

uint32_t PolResolveAlias(uint32_t index) {
  for (uint32_t step = 0; step <= kWQPolicyRowCount; ++step) {
    const WQPolicyValueRow* row = PolRow(index);
    // An alias that points outside the table ends the walk too: its target comes back unchanged,
    // and the caller's own PolRow on it then gives NULL.
    if (row == nullptr || (row->flags & kWQPolicyAlias) == 0) {
      return index;
    }
    index = row->aliasIndex;
  }
  return index;
}

const wchar_t* PolXmlId(uint32_t index) {
  const WQPolicyDefinition* def = WQPOL_FindDefinition(index);
  return def != nullptr ? def->id : nullptr;
}

HRESULT WQPOL_FindById(const wchar_t* id, uint32_t* index) {
  if (id == nullptr) {
    return E_INVALIDARG;
  }
  for (const WQPolicyDefinition* row = PolState().definitions; row != nullptr && row->id != nullptr; ++row) {
    if (EqualNoCase(row->id, id)) {
      // A NULL index asks only whether the id exists. On failure the caller's variable keeps its
      // old value.
      if (index != nullptr) {
        *index = row->index;
      }
      return S_OK;
    }
  }
  return E_NOTFOUND;
}

HRESULT WQPOL_FindByNumber(uint32_t number, uint32_t* index) {
  for (const WQPolicyDefinition* row = PolState().definitions; row != nullptr && row->id != nullptr; ++row) {
    if (row->number == number) {
      if (index != nullptr) {
        *index = row->index;
      }
      return S_OK;
    }
  }
  return E_NOTFOUND;
}

HRESULT WQPOL_GetInfo(uint32_t index, WQPolicyInfo* info) {
  if (info == nullptr) {
    return E_INVALIDARG;
  }
  *info = WQPolicyInfo{};
  // An index unknown to both tables still gives S_OK, with nothing but the index filled in.
  info->index = index;
  const WQPolicyDefinition* def = WQPOL_FindDefinition(index);
  if (def != nullptr) {
    info->number = def->number;
    info->type = def->type;
    info->name = def->name;
  }
  const WQPolicyValueRow* row = PolRow(index);
  if (row != nullptr) {
    info->visible = (row->flags & kWQPolicyHidden) == 0 ? 1 : 0;
    info->technical = (row->flags & kWQPolicyTechnical) != 0 ? 1 : 0;
    info->fixed = (row->flags & kWQPolicyFixed) != 0 ? 1 : 0;
    info->userFile = (row->flags & kWQPolicyUserFile) != 0 ? 1 : 0;
    info->group = row->group;
  }
  return S_OK;
}

HRESULT WQPOL_GetAllInfo(WQPolicyInfo* info, uint32_t sort) {
  if (info == nullptr) {
    return E_INVALIDARG;
  }
  // The caller's array must have room for WQPOL_GetRowCount() records.
  uint32_t count = WQPOL_GetRowCount();
  for (uint32_t i = 0; i < count; ++i) {
    WQPOL_GetInfo(i, &info[i]);
  }
  // Unsorted, record i describes index i; after sorting, only the record's own index field tells
  // which policy it is.
  if (sort != 0) {
    std::sort(info, info + count, [](const WQPolicyInfo& a, const WQPolicyInfo& b) {
      return a.group != b.group ? a.group < b.group : a.number < b.number;
    });
  }
  return S_OK;
}

const wchar_t* WQPOL_GetSubFolderName() {
  const wchar_t* name = PolState().subFolder;
  return name != nullptr ? name : kUnknownSubFolder;
}

HRESULT WQPOL_ExpandSubFolder(const wchar_t* text, wchar_t** out) {
  if (text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  // Policies read from overrides name a folder of their own.
  const wchar_t* name = WQPOL_OverridesActive() != 0 ? L"UnitTestFolder" : WQPOL_GetSubFolderName();
  size_t nameLength = wcslen(name);
  // Count first, then build once: each placeholder of the input is replaced
  // and the inserted name is never searched again.
  size_t occurrences = 0;
  for (const wchar_t* p = wcsstr(text, kPlaceholder); p != nullptr; p = wcsstr(p + kPlaceholderLength, kPlaceholder)) {
    ++occurrences;
  }
  // For "x/#POL_SUBFOLDER#/y" and the name "Lab" this is 19 - 15 + 3 = 7, the length of "x/Lab/y".
  // The subtraction cannot go below zero because the counted placeholders do not overlap.
  size_t length = wcslen(text) - occurrences * kPlaceholderLength + occurrences * nameLength;
  wchar_t* copy = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  wchar_t* w = copy;
  const wchar_t* p = text;
  // This must step over hits exactly as the counting loop does, or the text would no longer fit
  // the buffer.
  for (const wchar_t* hit = wcsstr(p, kPlaceholder); hit != nullptr; hit = wcsstr(p, kPlaceholder)) {
    wmemcpy(w, p, static_cast<size_t>(hit - p));
    w += hit - p;
    wmemcpy(w, name, nameLength);
    w += nameLength;
    p = hit + kPlaceholderLength;
  }
  // Copies the rest after the last hit with its terminator, or the whole text when there was no
  // hit. The caller frees the result.
  wcscpy(w, p);
  *out = copy;
  return S_OK;
}
