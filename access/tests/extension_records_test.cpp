// The extra records of accesses against records written by an independent
// script, and their place in a wrapping's extension map.
#include <gtest/gtest.h>

#include <string>

#include "access/wqextrec.h"
#include "access/wqwrap.h"
#include "fixtures.h"
#include "foundation/wqresult.h"
#include "foundation/wqtlv.h"
#include "wrap_helpers.h"

namespace extension_records_test {

namespace {

using namespace accesstest;

// Compares encoded records with stored fixtures and decodes those fixtures back, for the
// GUID-with-text record and the two kinds of entry list. Take copies an encoder's string and frees
// it, so each result can be compared in one expression. The later cases go through a password or
// RSA wrapping, whose extension map carries the record as a value. Records and lists are
// initialised before use and cleared or freed at the end, while strings handed out belong to the
// caller.
Bytes Take(WQBstr b) {
  Bytes out = BytesOf(b);
  WQBSTR_Free(b);
  return out;
}

TEST(GuidTextRecord, StoredFormAndFields) {
  WQGuidTextRecord r;
  WQACC_InitGuidText(&r);
  WQBstr out = nullptr;
  // The GUID is mandatory, so a freshly initialised record cannot be encoded; the text is
  // optional, as the plain fixture shows.
  EXPECT_EQ(WQACC_EncodeGuidText(&r, &out), E_WQTLV_TOO_FEW);  // no GUID
  const uint8_t zero[16] = {};
  EXPECT_EQ(WQACC_SetGuidTextGuid(&r, zero), E_INVALIDARG);
  uint8_t guid[16];
  // The refused all-zero GUID has not been stored, so the record still counts as having none.
  EXPECT_EQ(WQACC_GetGuidTextGuid(&r, guid), E_NOTFOUND);
  ASSERT_EQ(WQACC_SetGuidTextGuid(&r, kIdB.data()), S_OK);
  ASSERT_EQ(WQACC_EncodeGuidText(&r, &out), S_OK);
  EXPECT_EQ(Take(out), Fixture("guid_text_plain"));
  // Adds the text to the record that already has its GUID, so the next encoding holds both.
  ASSERT_EQ(WQACC_SetGuidTextText(&r, L"note"), S_OK);
  ASSERT_EQ(WQACC_EncodeGuidText(&r, &out), S_OK);
  EXPECT_EQ(Take(out), Fixture("guid_text"));
  WQACC_ClearGuidText(&r);

  Bstr stored(Fixture("guid_text")), plain(Fixture("guid_text_plain")), v2(Fixture("guid_text_version_2"));
  ASSERT_EQ(WQACC_DecodeGuidText(&r, stored.get()), S_OK);
  wchar_t* text = nullptr;
  ASSERT_EQ(WQACC_GetGuidTextText(&r, &text), S_OK);
  EXPECT_EQ(std::wstring(text), L"note");
  free(text);
  WQACC_ClearGuidText(&r);
  ASSERT_EQ(WQACC_DecodeGuidText(&r, plain.get()), S_OK);
  // A record without text decodes well; only asking for the text reports that it is absent.
  EXPECT_EQ(WQACC_GetGuidTextText(&r, &text), E_NOTFOUND);
  EXPECT_EQ(WQACC_DecodeGuidText(&r, v2.get()), E_VERSION);
  WQACC_ClearGuidText(&r);
}

TEST(GuidTextRecord, OnAWrappingsExtensionMapTheLastOneStays) {
  iCtlWrappingPwd* pwd = nullptr;
  ASSERT_EQ(WQACC_CreateWrappingPwd(&pwd), S_OK);
  // The outputs start with values the call must not leave in place, so the checks show that it
  // resets them when the extension is absent. Absence is reported through present, with S_OK.
  uint32_t present = 9;
  uint8_t guid[16];
  wchar_t* text = reinterpret_cast<wchar_t*>(1);
  ASSERT_EQ(WQACC_GetGuidTextExtension(pwd, &present, guid, &text), S_OK);
  EXPECT_EQ(present, 0u);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(WQACC_SetGuidTextExtension(pwd, kIdA.data(), L"first"), S_OK);
  // The extension map keeps the first value set for an id, so this call has to displace the old
  // record. The null text also clears "first" instead of keeping it beside the new GUID.
  ASSERT_EQ(WQACC_SetGuidTextExtension(pwd, kIdB.data(), nullptr), S_OK);
  ASSERT_EQ(WQACC_GetGuidTextExtension(pwd, &present, guid, &text), S_OK);
  EXPECT_EQ(present, 1u);
  EXPECT_EQ(Bytes(guid, guid + 16), kIdB);
  EXPECT_EQ(text, nullptr);
  const uint8_t zero[16] = {};
  EXPECT_EQ(WQACC_SetGuidTextExtension(pwd, zero, L"x"), E_INVALIDARG);
  pwd->Release();
}

TEST(EntryLists, StoredFormsOfBothKinds) {
  WQEntryList list;
  WQACC_InitEntryList(&list);
  WQBstr out = nullptr;
  // A list without items still has a stored form, so an empty list encodes to a record and not to
  // an error.
  ASSERT_EQ(WQACC_EncodeEntryList(&list, &out), S_OK);
  EXPECT_EQ(Take(out), Fixture("entry_list_empty"));
  Bstr first(L"first"), second(L"second");
  // The third text and the last argument come back as text3 and flag when the same fixture is
  // decoded in the reader case below.
  ASSERT_EQ(WQACC_AddEntry(&list, first.get(), nullptr, L"three", nullptr, nullptr, nullptr, 1), S_OK);
  ASSERT_EQ(WQACC_AddEntry(&list, second.get(), nullptr, nullptr, nullptr, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(WQACC_EncodeEntryList(&list, &out), S_OK);
  EXPECT_EQ(Take(out), Fixture("entry_list"));
  // No id was passed to AddEntry: the list fills it in itself, and the lookup finds the second
  // item by it.
  EXPECT_EQ(WQACC_EntryListContainsId(list.items, list.count, list.items[1]->id), 1);
  EXPECT_EQ(WQACC_EntryListContainsId(list.items, list.count, kIdA.data()), 0);
  // An item without its first text is not written.
  ASSERT_EQ(WQACC_AddEntry(&list, nullptr, L"x", nullptr, nullptr, nullptr, nullptr, 0), S_OK);
  // Adding the item succeeds and only encoding refuses it. One such item fails the whole list,
  // including the two good ones.
  EXPECT_EQ(WQACC_EncodeEntryList(&list, &out), E_INVALID_DATA);
  WQACC_FreeEntryList(&list);

  WQTitledEntryList titled;
  WQACC_InitTitledEntryList(&titled);
  Bstr a(L"a"), b(L"b"), title(L"Title");
  ASSERT_EQ(WQACC_AddTitledEntry(&titled, a.get(), L"two-a", nullptr, L"four-a", nullptr, nullptr), S_OK);
  ASSERT_EQ(WQACC_AddTitledEntry(&titled, b.get(), L"two-b", nullptr, nullptr, nullptr, nullptr), S_OK);
  // The title is set after the items here; it belongs to the list and not to an entry.
  ASSERT_EQ(WQACC_SetTitledEntryListText(&titled, title.get()), S_OK);
  ASSERT_EQ(WQACC_EncodeTitledEntryList(&titled, &out), S_OK);
  EXPECT_EQ(Take(out), Fixture("titled_list"));
  WQACC_FreeTitledEntryList(&titled);
}

// Runs one decoder over good, empty, stale and foreign records. A failed decode must leave the
// list with no items, and a stored id that does not fit its text is replaced without an error.
TEST(EntryLists, ReadersRecomputeIdsAndRefuseNamelessItems) {
  struct Case {
    const char* fixture;
    HRESULT result;
    uint32_t count;
  } cases[] = {
      {"entry_list", S_OK, 2},
      {"entry_list_empty", S_OK, 0},
      {"entry_list_stale_id", S_OK, 1},
      {"entry_list_empty_text", E_NOTFOUND, 0},
      {"guid_text", E_WQTLV_WRONG_TYPE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    WQEntryList list;
    WQACC_InitEntryList(&list);
    Bstr stored(Fixture(c.fixture));
    EXPECT_EQ(WQACC_DecodeEntryList(&list, stored.get()), c.result);
    EXPECT_EQ(list.count, c.count);
    for (uint32_t i = 0; i < list.count; ++i) {
      WQEntry expected = {};
      // The id depends on text1 alone, so computing it afresh gives the expected value. For
      // entry_list_stale_id this fails if the reader trusts the stored id.
      WQACC_ComputeEntryId(list.items[i]->text1, &expected);
      EXPECT_EQ(Bytes(list.items[i]->id, list.items[i]->id + 16), Bytes(expected.id, expected.id + 16));
    }
    // Only entry_list has two items, so its fields are checked here; a text that was not stored
    // reads as null and not as an empty string.
    if (c.count == 2) {
      EXPECT_EQ(list.items[0]->flag, 1u);
      EXPECT_EQ(list.items[1]->flag, 0u);
      EXPECT_EQ(std::wstring(list.items[0]->text3), L"three");
      EXPECT_EQ(list.items[0]->text2, nullptr);
    }
    WQACC_FreeEntryList(&list);
  }
}

TEST(EntryLists, TitledListOfAWrappingGivesItsPairs) {
  iCtlWrappingRSA* rsa = nullptr;
  ASSERT_EQ(WQACC_CreateWrappingRSA(&rsa), S_OK);
  iCtlExtensions* map = nullptr;
  ASSERT_EQ(rsa->QueryInterface(IID_iCtlExtensions, reinterpret_cast<void**>(&map)), S_OK);
  // The 9s make sure that the call writes both outputs even when the wrapping has no list.
  uint32_t present = 9, count = 9;
  WQEntryPair* pairs = nullptr;
  WQBstr text = nullptr;
  ASSERT_EQ(WQACC_GetEntryListExtension(rsa, &present, &pairs, &count, &text), S_OK);
  EXPECT_EQ(present, 0u);
  EXPECT_EQ(count, 0u);

  for (const char* name : {"titled_list", "titled_list_empty_item"}) {
    SCOPED_TRACE(name);
    // The map would keep the previous round's value, so the old entry is removed before the new
    // one is set. In the first round there is nothing to remove, and that result is ignored.
    Bstr value(Fixture(name));
    (void)map->Remove(reinterpret_cast<const uint8_t*>(&EXTID_TitledEntryList));
    ASSERT_EQ(map->SetValue(reinterpret_cast<const uint8_t*>(&EXTID_TitledEntryList), value.get()), S_OK);
    ASSERT_EQ(WQACC_GetEntryListExtension(rsa, &present, &pairs, &count, &text), S_OK);
    EXPECT_EQ(present, 1u);
    // An item with no content still takes its place, so both fixtures give two pairs and positions
    // match the stored items.
    ASSERT_EQ(count, 2u);
    if (std::string(name) == "titled_list") {
      // A pair holds the fourth text first and the second text second: item a gives four-a and
      // two-a, while item b has no fourth text and gives null and two-b.
      EXPECT_EQ(std::wstring(pairs[0].first), L"four-a");
      EXPECT_EQ(std::wstring(pairs[0].second), L"two-a");
      EXPECT_EQ(pairs[1].first, nullptr);
      EXPECT_EQ(std::wstring(pairs[1].second), L"two-b");
      EXPECT_EQ(std::wstring(text), L"Title");
    } else {
      EXPECT_EQ(pairs[0].first, nullptr);  // the empty item
      EXPECT_EQ(std::wstring(pairs[1].first), L"four-b");
      EXPECT_EQ(text, nullptr);
    }
    // The strings of each pair, the array and the title are separate allocations owned by the
    // caller; the strings must go before the array that points to them.
    for (uint32_t i = 0; i < count; ++i) {
      WQBSTR_Free(pairs[i].first);
      WQBSTR_Free(pairs[i].second);
    }
    free(pairs);
    WQBSTR_Free(text);
  }
  map->Release();
  rsa->Release();
}

}  // namespace

}  // namespace extension_records_test
