// Free functions of the token and container-key records the interfaces
// hand out.
#include <cstdlib>
#include <cstring>

#include "cryptoaccess/wqca.h"
#include "foundation/wqstring.h"

namespace {

// Releases the strings inside the records and, for the array functions, the array block itself,
// which must come from malloc or calloc. Clearing functions leave a zeroed record that its owner
// can reuse, while array functions end the life of the whole block.
void FreeLibraryStrings(WQCATokenLibraryInfo* record) {
  WQBSTR_Free(record->path);
  WQBSTR_Free(record->manufacturer);
  WQBSTR_Free(record->description);
  WQBSTR_Free(record->version);
}

}  // namespace

void WQCA_ClearKeyDescription(WQCAKeyDescription* description) {
  if (description == nullptr) {
    return;
  }
  // Only containers of the two known types carry their names.
  if (description->kind == 1 || description->kind == 2) {
    WQBSTR_Free(description->firstName);
    WQBSTR_Free(description->secondName);
  }
  WQBSTR_Free(description->label);
  WQBSTR_Free(description->certificate);
  // Zeroing removes the freed pointers and the kind, so a second clear cannot free the same
  // strings again.
  memset(description, 0, sizeof *description);
}

// A non-null array is freed here even when count is 0, whereas the other two array functions
// return early then.
void WQCA_FreeTokenSlotArray(WQCATokenLibraryInfo* array, uint32_t count) {
  if (array == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    FreeLibraryStrings(&array[i]);
  }
  free(array);
}

void WQCA_ClearTokenInfo(WQCATokenInfo* info) {
  if (info == nullptr) {
    return;
  }
  WQBSTR_Free(info->label);
  WQBSTR_Free(info->manufacturer);
  WQBSTR_Free(info->serialNumber);
  memset(info, 0, sizeof *info);
}

void WQCA_FreeTokenInfoArray(WQCATokenInfo* array, uint32_t count) {
  if (array == nullptr || count == 0) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQCA_ClearTokenInfo(&array[i]);
  }
  free(array);
}

void WQCA_FreeTokenDescArray(WQCATokenLibraryInfo* array, uint32_t count) {
  if (array == nullptr || count == 0) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    FreeLibraryStrings(&array[i]);
  }
  free(array);
}
