// Property strings: name=value pairs separated by ';', with '\' escapes,
// blanks around names and values ignored and optionally enclosed values
// ("srv={host;port=1}"). Names compare without regard to case and a later
// duplicate wins a look-up. Also the parsed lists, their look-ups, and sorting
// of string arrays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/wqtypes.h"

struct WQProperty {
  wchar_t* name;   // owned; may be empty
  wchar_t* value;  // owned; NULL for a name without value
};

struct WQPropertyList {
  WQProperty** items;  // NULL when empty
  uint32_t count;
};

// Parse flags.
enum : uint32_t {
  WQPROP_NO_ESCAPES = 0x1,         // a backslash is an ordinary character
  WQPROP_ENCLOSED = 0x2,           // values may be enclosed by open ... close
  WQPROP_EXPAND = 0x4,             // environment references in values expanded
  WQPROP_QUOTES_ARE_BLANKS = 0x8,  // '"' dropped like blanks around names and values
};

// Parses text into a new item array (freed with WQPROP_FreeItems). An empty
// or NULL text, or one without pairs, gives NULL and 0. E_INVALIDARG for
// WQPROP_ENCLOSED without both characters or with ';', '=' or '\' opening.
HRESULT WQPROP_Parse(const wchar_t* text, WQProperty*** items, uint32_t* count, uint32_t flags,
                     wchar_t open, wchar_t close);
// Where each pair's value lies in the text WQPROP_Parse would read: the
// pair's name as parsed (escapes removed, blanks trimmed) and the span
// [begin, end) of the value's characters as written (escapes included,
// surrounding blanks not). Pairs with an empty value have no span.
struct WQPropertySpan {
  std::wstring name;
  size_t begin;
  size_t end;
};
HRESULT WQPROP_ValueSpans(const wchar_t* text, uint32_t flags, wchar_t open, wchar_t close,
                          std::vector<WQPropertySpan>* spans);
// NULL on any failure; freed with WQPROP_ListDelete.
WQPropertyList* WQPROP_ParseToList(const wchar_t* text, uint32_t flags, wchar_t open, wchar_t close);
// Frees the list in *var and parses text into a new one; on failure *var is
// NULL and the result E_INVALID_DATA.
HRESULT WQPROP_ListVarParse(WQPropertyList** var, const wchar_t* text, uint32_t flags, wchar_t open,
                            wchar_t close);

// Writes name=value; pairs with ';', '=' and '\' escaped, without the last
// ';'. An empty array gives the empty text.
HRESULT WQPROP_ItemsToText(WQProperty* const* items, uint32_t count, wchar_t** out);
// E_NOT_INITIALIZED for an empty list.
HRESULT WQPROP_ListToText(const WQPropertyList* list, wchar_t** out);
HRESULT WQPROP_ListToBstr(const WQPropertyList* list, WQBstr* out);

// The value of the last pair with the name (owned by the array); NULL when
// absent or without value.
const wchar_t* WQPROP_FindValue(const wchar_t* name, WQProperty* const* items, uint32_t count);
bool WQPROP_HasName(const wchar_t* name, WQProperty* const* items, uint32_t count);
const wchar_t* WQPROP_ListFind(const WQPropertyList* list, const wchar_t* name);
bool WQPROP_ListHas(const WQPropertyList* list, const wchar_t* name);
// True when the value begins with 'Y', 'y' or '1'.
bool WQPROP_ListGetBool(const WQPropertyList* list, const wchar_t* name);
const wchar_t* WQPROP_ListVarFind(WQPropertyList* const* var, const wchar_t* name);
bool WQPROP_ListVarHas(WQPropertyList* const* var, const wchar_t* name);
bool WQPROP_ListVarGetBool(WQPropertyList* const* var, const wchar_t* name);
// The value read as hexadecimal bytes; E_NOTFOUND when the name is absent.
HRESULT WQPROP_ListVarGetHex(WQPropertyList* const* var, const wchar_t* name, WQBstr* out);
void WQPROP_ListGetItems(const WQPropertyList* list, WQProperty*** items, uint32_t* count);

void WQPROP_ListInit(WQPropertyList* list);
// Appends copies; E_OUTOFMEMORY adds nothing.
HRESULT WQPROP_ListAdd(WQPropertyList* list, const wchar_t* name, const wchar_t* value);
HRESULT WQPROP_ListAddInt(WQPropertyList* list, const wchar_t* name, int value);
// The value is the bytes as upper-case hexadecimal digits.
HRESULT WQPROP_ListAddHex(WQPropertyList* list, const wchar_t* name, const uint8_t* bytes, uint32_t count);
// Frees the pairs and the array, not the record.
void WQPROP_ListClear(WQPropertyList* list);
// Frees pairs, array and record; NULL is ignored.
void WQPROP_ListDelete(WQPropertyList* list);
void WQPROP_ListVarInit(WQPropertyList** var);
void WQPROP_ListVarFree(WQPropertyList** var);
// Deep copy; NULL gives NULL and S_OK.
HRESULT WQPROP_ListClone(const WQPropertyList* list, WQPropertyList** out);
// Deep copy; NULL for a NULL array, a count of 0 or lack of memory.
WQProperty** WQPROP_CloneItems(WQProperty* const* items, uint32_t count);
void WQPROP_FreeItems(WQProperty** items, uint32_t count);
void WQPROP_FreeItem(WQProperty* item);

// Text for a log or trace: every name=value pair in it whose name tells of
// a credential (a password, PIN or secret) shows its value as eight
// asterisks. The value runs to the next ';' no backslash escapes, or to the
// end; a value that reads eight asterisks already is left as it is.
std::wstring WQPROP_MaskSecretValues(const std::wstring& text);
// The text with each range [begin, end) written as eight asterisks; ranges
// may come in any order and overlap.
struct WQTextRange {
  size_t begin;
  size_t end;
};
std::wstring WQPROP_MaskRanges(const std::wstring& text, std::vector<WQTextRange> ranges);
// Whether a pair's name tells of a credential (case ignored).
bool WQPROP_IsSecretName(const std::wstring& name);

// Sorts the pointers in place by code-point order.
void WQSTR_SortArray(wchar_t** array, uint32_t count);
