// Property-string parser and writer on arbitrary text: first byte flags and
// enclosing characters, the rest the text (one character per byte).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/wqprop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  // Expansion reads the environment; it is left out to stay deterministic.
  uint32_t flags = data[0] & (WQPROP_NO_ESCAPES | WQPROP_ENCLOSED | WQPROP_QUOTES_ARE_BLANKS);
  static const wchar_t kOpen[] = {L'{', L'"', L'(', L'\\'};
  static const wchar_t kClose[] = {L'}', L'"', L')', L'}'};
  wchar_t open = kOpen[(data[0] >> 4) & 3];
  wchar_t close = kClose[(data[0] >> 4) & 3];
  std::wstring text;
  for (size_t i = 1; i < size; ++i) {
    text.push_back(data[i] == 0 ? L'\x80' : static_cast<wchar_t>(data[i]));
  }
  WQPropertyList* list = WQPROP_ParseToList(text.c_str(), flags, open, close);
  if (list == nullptr) {
    return 0;
  }
  for (uint32_t i = 0; i < list->count; ++i) {
    WQPROP_ListFind(list, list->items[i]->name);
  }
  wchar_t* written = nullptr;
  if (WQPROP_ListToText(list, &written) == S_OK) {
    // Written text always parses back to as many pairs, since every name
    // that came out of a parse is non-empty or carries '='.
    WQPropertyList* again = WQPROP_ParseToList(written, 0, 0, 0);
    if (again == nullptr || again->count != list->count) {
      __builtin_trap();
    }
    WQPROP_ListDelete(again);
    free(written);
  }
  WQPropertyList* copy = nullptr;
  if (WQPROP_ListClone(list, &copy) == S_OK) {
    WQPROP_ListDelete(copy);
  }
  WQPROP_ListDelete(list);
  return 0;
}
