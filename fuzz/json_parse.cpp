// JSON parser, printer and minifier on arbitrary bytes: whatever parses must
// print, and what it prints must parse again; a copy prints the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/wqjson.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    abort();
  }
}

void Exercise(const char* text, int requireEnd) {
  WQJSONNode* root = WQJNODE_ParseEx(text, nullptr, requireEnd);
  if (root == nullptr) {
    Check(WQJNODE_GetErrorKind() != eWQJSONError_None);
    return;
  }
  char* compact = WQJNODE_PrintUnformatted(root);
  char* formatted = WQJNODE_Print(root);
  Check(compact != nullptr && formatted != nullptr);
  WQJSONNode* again = WQJNODE_ParseEx(compact, nullptr, 1);
  Check(again != nullptr);
  WQJSONNode* formattedAgain = WQJNODE_ParseEx(formatted, nullptr, 1);
  Check(formattedAgain != nullptr);
  WQJSONNode* copy = WQJNODE_Duplicate(root, 1);
  Check(copy != nullptr);
  char* copyText = WQJNODE_PrintUnformatted(copy);
  Check(copyText != nullptr && strcmp(copyText, compact) == 0);
  WQJNODE_FindMemberDeep(root, "id");
  free(copyText);
  WQJNODE_Delete(copy);
  WQJNODE_Delete(formattedAgain);
  WQJNODE_Delete(again);
  free(formatted);
  free(compact);
  WQJNODE_Delete(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* text = static_cast<char*>(malloc(size + 1));
  if (text == nullptr) {
    return 0;
  }
  memcpy(text, data, size);
  text[size] = '\0';
  Exercise(text, 0);
  Exercise(text, 1);
  WQJNODE_Minify(text);
  Exercise(text, 1);
  free(text);
  return 0;
}
