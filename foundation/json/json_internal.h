// Helpers shared by the JSON parser, printer and tree code.
#pragma once

#include <cstdlib>
#include <cstring>

#include "foundation/wqjson.h"
#include "strings/secure_wipe.h"

// Frees a text of the tree wiped first: replies may carry tokens.
inline void WipeAndFreeText(char* text) {
  if (text != nullptr) {
    WQWipeAndFree(text, strlen(text));
  }
}

// A zero-filled node.
WQJSONNode* WQJSON_NewNode();
// malloc'd copy; NULL for NULL or when out of memory.
char* WQJSON_CopyText(const char* text);
