// Run-time policy overrides, the policy browser and the technical readers.
#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <new>
#include <vector>

#include "foundation/rtc.h"
#include "foundation/wqlock.h"
#include "foundation/wqprop.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "policy_internal.h"
#include "policy/policyoverrides.h"

namespace {

// Keeps a process-wide list of policy values that stand in for the files, and builds on it the
// readers of that mode and a walker over value combinations. Setters append entries while the mode
// is on. The bool, int, string and list readers resolve aliases, let a fixed row win, then use the
// first entry of the index if its kind fits, else the default. Entries own their text and items,
// so readers hand out copies for the caller to free. The browser works through the same public
// setters, and the technical readers interpret setting texts.
struct OverrideEntry {
  uint32_t index;
  uint32_t kind;  // eWQPolicyType
  uint32_t number;
  wchar_t* text;
  WQPolicyListItem* items;
  uint32_t itemCount;
};

// The mutex lives as long as the process: a reader that saw the switch on
// may still take it while the mode ends.
struct OverrideState {
  // Atomic, so that the mode can be tested without taking the lock; the fields below need the
  // lock.
  std::atomic<uint32_t> active{0};
  CLockerMutex lock;
  OverrideEntry** entries = nullptr;
  uint32_t count = 0;
};

OverrideState& State() {
  // The state is allocated once and never deleted, so no destructor runs at process exit under a
  // thread that still reads policies.
  static OverrideState* state = new OverrideState();
  return *state;
}

// Also serves half-built entries: they come from calloc, so a text or item list not yet set is
// NULL with a count of 0.
void FreeEntry(OverrideEntry* entry) {
  if (entry == nullptr) {
    return;
  }
  WQPOL_FreeList(entry->items, entry->itemCount);
  free(entry->text);
  free(entry);
}

void FreeAllLocked(OverrideState& s) {
  for (uint32_t i = 0; i < s.count; ++i) {
    FreeEntry(s.entries[i]);
  }
  free(s.entries);
  // Array and count are reset together, because the next append passes this pointer to realloc,
  // which must see NULL and not the freed block.
  s.entries = nullptr;
  s.count = 0;
}

// The first entry of index, or NULL (caller holds the lock).
OverrideEntry* FirstLocked(uint32_t index) {
  OverrideState& s = State();
  for (uint32_t i = 0; i < s.count; ++i) {
    if (s.entries[i]->index == index) {
      return s.entries[i];
    }
  }
  return nullptr;
}

HRESULT AppendLocked(OverrideEntry* entry) {
  OverrideState& s = State();
  auto* grown = static_cast<OverrideEntry**>(realloc(s.entries, (s.count + 1) * sizeof(OverrideEntry*)));
  // The old array stays valid when realloc fails, so it is replaced only after this test. On
  // failure the entry still belongs to the caller, who has to free it.
  if (grown == nullptr) {
    return E_OUTOFMEMORY;
  }
  s.entries = grown;
  s.entries[s.count++] = entry;
  return S_OK;
}

// Runs change under the override lock while the mode is on.
template <class Change>
HRESULT WithOverrides(Change change) {
  OverrideState& s = State();
  WQRTC_CHECK(s.active.load() != 0);
  if (s.active.load() == 0) {
    return E_NOT_INITIALIZED;
  }
  WQLockGuard guard(s.lock);
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  // The guard is held until change returns, so change may use the helpers that expect the lock.
  return change(s);
}

// Does not look for an existing entry. Setting 5 and then 9 for one index leaves two entries, and
// readers keep answering 5 until WQPOL_RemoveOverride drops both.
HRESULT AddScalar(uint32_t index, uint32_t kind, uint32_t number, const wchar_t* text) {
  return WithOverrides([&](OverrideState&) {
    auto* entry = static_cast<OverrideEntry*>(calloc(1, sizeof(OverrideEntry)));
    if (entry == nullptr) {
      return E_OUTOFMEMORY;
    }
    entry->index = index;
    entry->kind = kind;
    entry->number = number;
    if (text != nullptr && FAILED(WQSTR_Duplicate(text, &entry->text))) {
      FreeEntry(entry);
      return E_OUTOFMEMORY;
    }
    HRESULT hr = AppendLocked(entry);
    if (FAILED(hr)) {
      FreeEntry(entry);
    }
    return hr;
  });
}

HRESULT CopyItems(const WQPolicyListItem* items, uint32_t count, WQPolicyListItem** out) {
  *out = nullptr;
  if (count == 0) {
    return S_OK;
  }
  // Zeroed memory matters for the failure path below: items not yet copied hold NULL pointers when
  // the whole array is freed. A NULL name or value in the source stays NULL in the copy.
  auto* copy = static_cast<WQPolicyListItem*>(calloc(count, sizeof(WQPolicyListItem)));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  for (uint32_t i = 0; i < count; ++i) {
    copy[i].flag = items[i].flag;
    if ((items[i].name != nullptr && FAILED(WQSTR_Duplicate(items[i].name, &copy[i].name))) ||
        (items[i].value != nullptr && FAILED(WQSTR_Duplicate(items[i].value, &copy[i].value)))) {
      WQPOL_FreeList(copy, count);
      return E_OUTOFMEMORY;
    }
  }
  *out = copy;
  return S_OK;
}

// The row's default text with the start-up sub-folder name in place of its
// placeholder; NULL without default text.
wchar_t* DefaultTextOf(const WQPolicyValueRow* row) {
  if (row == nullptr || row->defaultText == nullptr) {
    return nullptr;
  }
  wchar_t* text = nullptr;
  // The caller frees the result. A failed replacement also gives NULL, so callers cannot tell it
  // from a row without default text.
  if (FAILED(WQSTR_ReplaceAll(row->defaultText, L"#POL_SUBFOLDER#", WQPOL_GetSubFolderName(), &text))) {
    return nullptr;
  }
  return text;
}

}  // namespace

// --- the mode --------------------------------------------------------------------

HRESULT WQPOL_BeginOverrides() {
  // The mode is a switch and not a counter: a second begin keeps the existing entries, and a
  // single end turns the mode off.
  State().active.store(1);
  return S_OK;
}

uint32_t WQPOL_OverridesActive() { return State().active.load(); }

void WQPOL_EndOverrides() {
  OverrideState& s = State();
  WQLockGuard guard(s.lock);
  // The entries go and the switch falls under one hold of the lock. A reader that saw the mode on
  // and waited for the lock then finds an empty list and answers with defaults.
  FreeAllLocked(s);
  s.active.store(0);
}

void WQPOL_ClearOverrides() {
  // Unlike WQPOL_EndOverrides this leaves the mode on, so reads go back to the built-in defaults
  // and new overrides can follow.
  WithOverrides([](OverrideState& s) {
    FreeAllLocked(s);
    return S_OK;
  });
}

// --- entries -------------------------------------------------------------------------

HRESULT WQPOL_SetOverrideBool(uint32_t index, uint32_t value) {
  // The value is stored as given, not reduced to 0 or 1: an override of 5 reads back as 5.
  return AddScalar(index, eWQPolicyType_Bool, value, nullptr);
}

HRESULT WQPOL_SetOverrideInt(uint32_t index, int32_t value) {
  // The sign survives the unsigned field: -1 is stored as 4294967295, and WQPOL_OverrideGetInt
  // casts it back to -1.
  return AddScalar(index, eWQPolicyType_Int, static_cast<uint32_t>(value), nullptr);
}

HRESULT WQPOL_SetOverrideString(uint32_t index, const wchar_t* text) {
  if (text == nullptr) {
    return E_INVALIDARG;
  }
  return AddScalar(index, eWQPolicyType_String, 0, text);
}

HRESULT WQPOL_SetOverrideExpandableString(uint32_t index, const wchar_t* text) {
  if (text == nullptr) {
    return E_INVALIDARG;
  }
  // Only the stored kind differs from a plain string. WQPOL_OverrideGetString accepts both kinds
  // and decides on expansion by its own argument.
  return AddScalar(index, eWQPolicyType_ExpandString, 0, text);
}

HRESULT WQPOL_AddOverrideListItem(uint32_t index, const wchar_t* name, const wchar_t* value) {
  if (name == nullptr || value == nullptr) {
    return E_INVALIDARG;
  }
  return WithOverrides([&](OverrideState&) {
    WQPolicyListItem item{nullptr, nullptr, 1};
    // Both copies are made before any entry is touched, so running out of memory here leaves the
    // overrides as they were.
    if (FAILED(WQSTR_Duplicate(name, &item.name)) || FAILED(WQSTR_Duplicate(value, &item.value))) {
      free(item.name);
      free(item.value);
      return E_OUTOFMEMORY;
    }
    OverrideEntry* entry = FirstLocked(index);
    // Only the first entry counts. If the index already has, say, an int override, the item goes
    // into a new entry behind it, and list readers still answer the default until that int
    // override is removed.
    if (entry != nullptr && entry->kind == eWQPolicyType_List) {
      auto* grown = static_cast<WQPolicyListItem*>(
          realloc(entry->items, (entry->itemCount + 1) * sizeof(WQPolicyListItem)));
      if (grown == nullptr) {
        free(item.name);
        free(item.value);
        return E_OUTOFMEMORY;
      }
      entry->items = grown;
      // The item is copied with its pointers, so from here on the entry owns both strings.
      entry->items[entry->itemCount++] = item;
      return S_OK;
    }
    auto* made = static_cast<OverrideEntry*>(calloc(1, sizeof(OverrideEntry)));
    auto* items = static_cast<WQPolicyListItem*>(malloc(sizeof(WQPolicyListItem)));
    if (made == nullptr || items == nullptr) {
      free(made);
      free(items);
      free(item.name);
      free(item.value);
      return E_OUTOFMEMORY;
    }
    made->index = index;
    made->kind = eWQPolicyType_List;
    made->items = items;
    made->items[0] = item;
    made->itemCount = 1;
    HRESULT hr = AppendLocked(made);
    if (FAILED(hr)) {
      // The new entry already holds the item, so freeing it releases name and value too; freeing
      // them separately would be a double free.
      FreeEntry(made);
    }
    return hr;
  });
}

HRESULT WQPOL_RemoveOverride(uint32_t index) {
  return WithOverrides([&](OverrideState& s) {
    // Closes the gaps in place and keeps the order, on which the rule of the first entry rests.
    // Removing 4 from entries with indexes 4, 28, 4, 9 leaves 28, 9 and a count of 2. No match is
    // S_OK as well.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s.count; ++i) {
      if (s.entries[i]->index == index) {
        FreeEntry(s.entries[i]);
      } else {
        s.entries[kept++] = s.entries[i];
      }
    }
    s.count = kept;
    return S_OK;
  });
}

// --- readers in override mode ----------------------------------------------------------

uint32_t WQPOL_OverrideGetBool(uint32_t index) {
  // The search below uses the resolved index, while the setters store the index they are given. An
  // override therefore has to be set on the policy an alias leads to, not on the alias.
  index = PolResolveAlias(index);
  const WQPolicyValueRow* row = PolRow(index);
  if (row == nullptr) {
    return 0;
  }
  // A fixed row keeps its built-in value whatever overrides exist, so the list need not be looked
  // at.
  if ((row->flags & kWQPolicyFixed) != 0) {
    return row->defaultNumber;
  }
  WQLockGuard guard(State().lock);
  if (FAILED(guard.Result())) {
    return 0;
  }
  const OverrideEntry* entry = FirstLocked(index);
  // A first entry of another kind gives the default; later entries of the index are not tried.
  return entry != nullptr && entry->kind == eWQPolicyType_Bool ? entry->number : row->defaultNumber;
}

int32_t WQPOL_OverrideGetInt(uint32_t index) {
  index = PolResolveAlias(index);
  const WQPolicyValueRow* row = PolRow(index);
  if (row == nullptr) {
    return 0;
  }
  if ((row->flags & kWQPolicyFixed) != 0) {
    return static_cast<int32_t>(row->defaultNumber);
  }
  WQLockGuard guard(State().lock);
  // Without the lock the answer is 0 and not the row's default.
  if (FAILED(guard.Result())) {
    return 0;
  }
  const OverrideEntry* entry = FirstLocked(index);
  return static_cast<int32_t>(entry != nullptr && entry->kind == eWQPolicyType_Int ? entry->number
                                                                                    : row->defaultNumber);
}

wchar_t* WQPOL_OverrideGetString(uint32_t index, uint32_t expand) {
  index = PolResolveAlias(index);
  const WQPolicyValueRow* row = PolRow(index);
  if (row == nullptr) {
    return nullptr;
  }
  wchar_t* text = nullptr;
  if ((row->flags & kWQPolicyFixed) != 0) {
    text = DefaultTextOf(row);
  } else {
    // The lock covers only the look-up and the copy; it is released at the end of this block,
    // before variables are expanded.
    WQLockGuard guard(State().lock);
    if (FAILED(guard.Result())) {
      return nullptr;
    }
    const OverrideEntry* entry = FirstLocked(index);
    if (entry != nullptr && (entry->kind == eWQPolicyType_String || entry->kind == eWQPolicyType_ExpandString)) {
      if (entry->text != nullptr && FAILED(WQSTR_Duplicate(entry->text, &text))) {
        return nullptr;
      }
    } else {
      text = DefaultTextOf(row);
    }
  }
  // Expansion applies to overrides and defaults alike. The unexpanded text is freed in either
  // case, and a failed expansion gives NULL, not the raw text.
  if (text != nullptr && expand != 0) {
    wchar_t* expanded = nullptr;
    HRESULT hr = WQENV_ExpandVariables(text, &expanded);
    free(text);
    text = SUCCEEDED(hr) ? expanded : nullptr;
  }
  return text;
}

HRESULT WQPOL_OverrideGetList(uint32_t index, WQPolicyListItem** items, uint32_t* count) {
  if (items == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *items = nullptr;
  *count = 0;
  index = PolResolveAlias(index);
  const WQPolicyValueRow* row = PolRow(index);
  if (row == nullptr) {
    return E_INVALIDARG;
  }
  if ((row->flags & kWQPolicyFixed) == 0) {
    WQLockGuard guard(State().lock);
    if (FAILED(guard.Result())) {
      return guard.Result();
    }
    const OverrideEntry* entry = FirstLocked(index);
    if (entry != nullptr && entry->kind == eWQPolicyType_List) {
      // Copied while the lock is held, because another thread may free the entry as soon as it is
      // released.
      HRESULT hr = CopyItems(entry->items, entry->itemCount, items);
      if (SUCCEEDED(hr)) {
        *count = entry->itemCount;
      }
      return hr;
    }
  }
  // Reached for fixed rows, for an index without entry and for a first entry that is not a list;
  // the lock is no longer held here.
  return WQPOL_GetDefaultList(index, items, count);
}

int32_t WQPOL_OverrideIsDefined(uint32_t index) {
  WQLockGuard guard(State().lock);
  // Takes the index as given, without following aliases. An entry of any kind counts, even one
  // whose kind makes the typed reader fall back to the default.
  return SUCCEEDED(guard.Result()) && FirstLocked(index) != nullptr ? 1 : 0;
}

wchar_t* WQPOL_OverrideGetTechnicalSetting(uint32_t technicalIndex) {
  const WQTechnicalSettingRow* table = WQPOL_GetTechnicalNameTable();
  if (table == nullptr) {
    return nullptr;
  }
  // A technical setting has no entry of its own. Its number is first turned into a name through
  // the table, and that name is then looked up among the items of the list override for
  // kWQPolicyReserved.
  const wchar_t* name = nullptr;
  for (const WQTechnicalSettingRow* row = table; row->name != nullptr; ++row) {
    if (row->index == technicalIndex) {
      name = row->name;
      break;
    }
  }
  if (name == nullptr) {
    return nullptr;
  }
  WQLockGuard guard(State().lock);
  if (FAILED(guard.Result())) {
    return nullptr;
  }
  const OverrideEntry* entry = FirstLocked(kWQPolicyReserved);
  if (entry == nullptr || entry->kind != eWQPolicyType_List) {
    return nullptr;
  }
  for (uint32_t i = 0; i < entry->itemCount; ++i) {
    const WQPolicyListItem& item = entry->items[i];
    // Case is ignored and the first item of that name wins, so adding the same name again does not
    // change the answer.
    if (item.name != nullptr && wcscasecmp(item.name, name) == 0) {
      wchar_t* value = nullptr;
      // An item without value returns NULL, just as a setting that is not there.
      if (item.value != nullptr && FAILED(WQSTR_Duplicate(item.value, &value))) {
        return nullptr;
      }
      return value;
    }
  }
  return nullptr;
}

int32_t WQPOL_IsFixedOverride(uint32_t index) {
  // Looks at the row's flag alone, not at the entries, so it needs no lock and answers the same in
  // either mode.
  const WQPolicyValueRow* row = PolRow(PolResolveAlias(index));
  return row != nullptr && (row->flags & kWQPolicyFixed) != 0 ? 1 : 0;
}

// --- technical readers -------------------------------------------------------------------

int32_t WQPOL_HasTechnicalSetting(uint32_t technicalIndex) {
  wchar_t* text = WQPOL_GetTechnicalSetting(technicalIndex);
  int32_t has = text != nullptr && text[0] != L'\0' ? 1 : 0;
  free(text);
  return has;
}

int32_t WQPOL_GetTechnicalFlag(uint32_t technicalIndex) {
  wchar_t* text = WQPOL_GetTechnicalSetting(technicalIndex);
  // Only the first character counts: "Yes" and "100" give 1, "true" and "01" give 0.
  int32_t flag = text != nullptr && (text[0] == L'Y' || text[0] == L'y' || text[0] == L'1') ? 1 : 0;
  free(text);
  return flag;
}

uint32_t WQPOL_GetTechnicalNumber(uint32_t technicalIndex) {
  wchar_t* text = WQPOL_GetTechnicalSetting(technicalIndex);
  uint32_t number = 0;
  if (text != nullptr && text[0] != L'\0') {
    // Base 0 lets the prefix choose the base: "0x1F" gives 31, "010" gives 8 and "10" gives 10.
    // Reading stops at the first character that does not fit, so "12ab" gives 12 and "ab" gives 0.
    number = static_cast<uint32_t>(wcstoul(text, nullptr, 0));
  }
  free(text);
  return number;
}

int32_t WQPOL_GetTechnicalValue(const wchar_t* name, int32_t defaultValue) {
  if (name == nullptr) {
    return defaultValue;
  }
  wchar_t* text = WQPOL_GetTechnicalSetting(0);
  if (text == nullptr) {
    return defaultValue;
  }
  WQProperty** items = nullptr;
  uint32_t count = 0;
  HRESULT hr = WQPROP_Parse(text, &items, &count, 0, 0, 0);
  free(text);
  if (FAILED(hr)) {
    return defaultValue;
  }
  const wchar_t* value = WQPROP_FindValue(name, items, count);
  int32_t result = defaultValue;
  if (value != nullptr && value[0] != L'\0') {
    int parsed = 0;
    // A value that is present but not a number gives 0, not the default: "abc" yields 0, while an
    // empty value keeps the default.
    result = SUCCEEDED(WQSTR_ParseInt(value, &parsed)) ? parsed : 0;
  }
  WQPROP_FreeItems(items, count);
  return result;
}

// --- the browser -------------------------------------------------------------------------

namespace {

template <class V>
struct Candidates {
  uint32_t index;
  std::vector<V> values;
};

// Names and values run in parallel and have the same length, which AddListCandidates ensures.
// Start and length are the window of the current combination: Lists sets them and ApplyAndRun
// reads them.
struct ListCandidates {
  uint32_t index;
  std::vector<const wchar_t*> names;
  std::vector<const wchar_t*> values;
  uint32_t start = 0;
  uint32_t length = 1;
};

// Folds success codes such as S_FALSE (1) into S_OK; failures are negative and pass through
// unchanged.
HRESULT Positive(HRESULT hr) { return hr > 0 ? S_OK : hr; }

// Walks by recursion: Ints is the outermost level, then Bools, Strings and Lists, and ApplyAndRun
// runs at the bottom. One int record with 2 values, one bool record with 2 and one list of 3 items
// give 2 * 2 * 6 = 24 runs of the callbacks. A failure returns at once and leaves the overrides
// set at that point in place.
class UnitTest_BrowsePolicies : public iUnitTest_BrowsePolicies {
 public:
  HRESULT AddIntCandidates(uint32_t index, const uint32_t* values, uint32_t count) override {
    return Add(m_ints, index, values, count);
  }
  HRESULT AddBoolCandidates(uint32_t index, const uint32_t* values, uint32_t count) override {
    return Add(m_bools, index, values, count);
  }
  HRESULT AddStringCandidates(uint32_t index, const wchar_t* const* values, uint32_t count) override {
    return Add(m_strings, index, values, count);
  }
  HRESULT AddListCandidates(uint32_t index, const wchar_t* const* names, uint32_t nameCount,
                            const wchar_t* const* values, uint32_t valueCount) override {
    // NULL arrays are accepted only together with a count of 0.
    if (nameCount != valueCount || (nameCount != 0 && (names == nullptr || values == nullptr))) {
      return E_INVALIDARG;
    }
    try {
      ListCandidates record{index, {names, names + nameCount}, {values, values + valueCount}};
      m_lists.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT AddCallback(WQPolicyBrowseCallback callback, void* context) override {
    try {
      m_callbacks.push_back({callback, context});
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT Browse() override {
    for (ListCandidates& list : m_lists) {
      list.start = 0;
      list.length = 1;
    }
    return Positive(Ints(0));
  }

 private:
  template <class V>
  static HRESULT Add(std::vector<Candidates<V>>& records, uint32_t index, const V* values, uint32_t count) {
    if (values == nullptr && count != 0) {
      return E_INVALIDARG;
    }
    try {
      records.push_back(Candidates<V>{index, std::vector<V>(values, values + count)});
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  // One level per record: each value set as an override around the levels
  // below it.
  template <class V, class Set, class Next>
  HRESULT Level(const std::vector<Candidates<V>>& records, size_t d, Set set, Next next) {
    // Past the last record of this kind the walk moves on to the next kind; with no records at all
    // that happens at once.
    if (d == records.size()) {
      return next();
    }
    const Candidates<V>& record = records[d];
    // A record with no values runs nothing below it, so the callbacks are not called and the walk
    // still succeeds.
    for (const V& value : record.values) {
      HRESULT hr = set(record.index, value);
      if (SUCCEEDED(hr)) {
        hr = Level(records, d + 1, set, next);
      }
      if (SUCCEEDED(hr)) {
        // Needed before the next value is set: setters append and readers take the first entry, so
        // the old value would hide the new one. This removes every entry of the index, including
        // one set before the walk.
        hr = WQPOL_RemoveOverride(record.index);
      }
      if (FAILED(hr)) {
        return hr;
      }
    }
    return S_OK;
  }

  HRESULT Ints(size_t d) {
    return Level(m_ints, d, [](uint32_t i, uint32_t v) { return WQPOL_SetOverrideInt(i, static_cast<int32_t>(v)); },
                 [this] { return Bools(0); });
  }
  HRESULT Bools(size_t d) {
    return Level(m_bools, d, [](uint32_t i, uint32_t v) { return WQPOL_SetOverrideBool(i, v); },
                 [this] { return Strings(0); });
  }
  HRESULT Strings(size_t d) {
    return Level(m_strings, d, [](uint32_t i, const wchar_t* v) { return WQPOL_SetOverrideString(i, v); },
                 [this] { return Lists(0); });
  }

  HRESULT ApplyAndRun() {
    for (const ListCandidates& list : m_lists) {
      // WQPOL_AddOverrideListItem extends an existing list, so without this removal the items of
      // the previous window would stay in the new one. Nothing removes the last window, so it is
      // still set when the walk ends.
      HRESULT hr = WQPOL_RemoveOverride(list.index);
      uint32_t c = static_cast<uint32_t>(list.names.size());
      for (uint32_t j = 0; j < list.length && SUCCEEDED(hr); ++j) {
        // Lists keeps start + length within c, so the index does not wrap. An empty list has no
        // windows and does not get here, so c is not 0.
        uint32_t at = (list.start + j) % c;
        hr = WQPOL_AddOverrideListItem(list.index, list.names[at], list.values[at]);
      }
      if (FAILED(hr)) {
        return hr;
      }
    }
    // Callbacks run in the order they were added, with the override lock not held by the walk, so
    // they can read policies. A NULL callback counts as success.
    for (const auto& [callback, context] : m_callbacks) {
      HRESULT hr = callback != nullptr ? callback(context) : S_OK;
      if (FAILED(hr)) {
        return hr;
      }
    }
    return S_OK;
  }

  HRESULT Lists(size_t d) {
    // True only when there are no list records, since the loop below calls ApplyAndRun itself at
    // the last record.
    if (d == m_lists.size()) {
      return ApplyAndRun();
    }
    uint32_t c = static_cast<uint32_t>(m_lists[d].names.size());
    // Shorter windows come first. For 3 items the windows are 0, 1, 2, then 0-1, 1-2, then 0-2:
    // six in all, or c * (c + 1) / 2. Only neighbouring items are combined, so items 0 and 2 do
    // not appear without 1.
    for (uint32_t b = 1; b <= c; ++b) {
      for (uint32_t a = 0; a + b <= c; ++a) {
        m_lists[d].start = a;
        m_lists[d].length = b;
        HRESULT hr = d + 1 == m_lists.size() ? ApplyAndRun() : Lists(d + 1);
        if (FAILED(hr)) {
          return hr;
        }
      }
    }
    return S_OK;
  }

  std::vector<Candidates<uint32_t>> m_ints;
  std::vector<Candidates<uint32_t>> m_bools;
  std::vector<Candidates<const wchar_t*>> m_strings;
  std::vector<ListCandidates> m_lists;
  std::vector<std::pair<WQPolicyBrowseCallback, void*>> m_callbacks;
};

}  // namespace

iUnitTest_BrowsePolicies* WQPOL_CreatePolicyBrowser() { return new (std::nothrow) UnitTest_BrowsePolicies(); }
