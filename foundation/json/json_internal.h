// Helpers shared by the JSON parser, printer and tree code.
#pragma once

#include "foundation/wqjson.h"

// A zero-filled node.
WQJSONNode* WQJSON_NewNode();
// malloc'd copy; NULL for NULL or when out of memory.
char* WQJSON_CopyText(const char* text);
