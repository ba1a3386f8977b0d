// The free functions of the records the crypto access interfaces hand out:
// every string goes (the leak checker watches), records are zeroed, and
// empty arguments are ignored.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "cryptoaccess/wqca.h"
#include "foundation/wqstring.h"

namespace {

WQBstr Text(const wchar_t* s) { return WQBSTR_Alloc(s); }

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) {
      return false;
    }
  }
  return true;
}

TEST(Records, TokenRecordsAreFreedWithTheirStrings) {
  WQCATokenInfo one{Text(L"label"), 7, 1, 0, 1, 0, Text(L"maker"), Text(L"0042"), 1};
  WQCA_ClearTokenInfo(&one);
  EXPECT_TRUE(AllZero(&one, sizeof one));
  WQCA_ClearTokenInfo(nullptr);

  auto* tokens = static_cast<WQCATokenInfo*>(calloc(2, sizeof(WQCATokenInfo)));
  tokens[0].label = Text(L"a");
  tokens[1].serialNumber = Text(L"b");
  WQCA_FreeTokenInfoArray(tokens, 2);
  WQCA_FreeTokenInfoArray(nullptr, 3);

  for (auto* free_array : {&WQCA_FreeTokenDescArray, &WQCA_FreeTokenSlotArray}) {
    auto* libraries = static_cast<WQCATokenLibraryInfo*>(calloc(2, sizeof(WQCATokenLibraryInfo)));
    libraries[0] = {Text(L"/lib/p11.so"), Text(L"maker"), Text(L"library"), Text(L"2.40")};
    libraries[1].version = Text(L"3.1");
    free_array(libraries, 2);
    free_array(nullptr, 1);
  }
}

TEST(Records, KeyDescriptionsFreeTheirNamesOnlyForKnownContainerTypes) {
  for (uint32_t kind : {1u, 2u}) {
    WQCAKeyDescription d{kind, Text(L"first"), Text(L"second"), 5, Text(L"label"), Text(L"cert"), {1, 2, 3}};
    WQCA_ClearKeyDescription(&d);
    EXPECT_TRUE(AllZero(&d, sizeof d));
  }
  // Another type's name fields are not its own to free.
  wchar_t first[] = L"borrowed";
  WQCAKeyDescription other{3, first, nullptr, 0, Text(L"label"), nullptr, {}};
  WQCA_ClearKeyDescription(&other);
  EXPECT_TRUE(AllZero(&other, sizeof other));
  EXPECT_STREQ(first, L"borrowed");
  WQCA_ClearKeyDescription(nullptr);
}

}  // namespace
