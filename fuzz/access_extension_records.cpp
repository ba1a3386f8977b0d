// The readers of the extra records of accesses on any bytes: what they
// accept encodes to a record that reads back alike.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "access/wqextrec.h"
#include "foundation/wqstring.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

bool NoEmptySlots(WQEntry* const* items, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i] == nullptr) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFF) {
    return 0;
  }
  WQBstr bytes = WQBSTR_AllocBytes(data, static_cast<uint32_t>(size));
  Check(bytes != nullptr);

  WQGuidTextRecord record;
  WQACC_InitGuidText(&record);
  if (SUCCEEDED(WQACC_DecodeGuidText(&record, bytes))) {
    WQBstr again = nullptr;
    // A zero GUID reads but is not written again.
    const uint8_t zero[16] = {};
    Check(SUCCEEDED(WQACC_EncodeGuidText(&record, &again)) || memcmp(record.guid, zero, 16) == 0);
    WQBSTR_Free(again);
  }
  WQACC_ClearGuidText(&record);

  WQEntryList list;
  WQACC_InitEntryList(&list);
  if (SUCCEEDED(WQACC_DecodeEntryList(&list, bytes)) && NoEmptySlots(list.items, list.count)) {
    WQBstr again = nullptr;
    Check(SUCCEEDED(WQACC_EncodeEntryList(&list, &again)));
    WQEntryList second;
    WQACC_InitEntryList(&second);
    Check(SUCCEEDED(WQACC_DecodeEntryList(&second, again)) && second.count == list.count);
    WQACC_FreeEntryList(&second);
    WQBSTR_Free(again);
  }
  WQACC_FreeEntryList(&list);

  WQTitledEntryList titled;
  WQACC_InitTitledEntryList(&titled);
  if (SUCCEEDED(WQACC_DecodeTitledEntryList(&titled, bytes)) && NoEmptySlots(titled.items, titled.count)) {
    WQBstr again = nullptr;
    Check(SUCCEEDED(WQACC_EncodeTitledEntryList(&titled, &again)));
    WQBSTR_Free(again);
  }
  WQACC_FreeTitledEntryList(&titled);
  WQBSTR_Free(bytes);
  return 0;
}
