// The mandatory-access list policy: digests, roles, skipped items, the
// list option and the refusals that empty the whole list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "access/wqmandatory.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "policy_env.h"

namespace mandatory_list_test {

namespace {

// The product's list of mandatory members; the parser reads any list policy.
constexpr uint32_t kListPolicy = 28;

// Writes the byte (i * 7 + seed) mod 256 for each position as two lower-case digits: Hex(2, 1) is
// "0108". Bytes() builds the same sequence in binary, so the two formulas must change together.
std::string Hex(size_t bytes, int seed) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes; ++i) {
    // The mask wraps larger values: with seed 1, position 37 gives 260, which becomes 4.
    const int v = (static_cast<int>(i) * 7 + seed) & 0xFF;
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// The binary counterpart of Hex(), used as the digest expected after parsing.
std::vector<uint8_t> Bytes(size_t bytes, int seed) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(static_cast<uint8_t>((static_cast<int>(i) * 7 + seed) & 0xFF));
  }
  return out;
}

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class MandatoryList : public accesstest::PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    // Starts each test without list items. Tests that parse several lists repeat this call,
    // because Item() adds to whatever is already there.
    WQPOL_RemoveOverride(kListPolicy);
  }
  void TearDown() override {
    // Runs even when an assertion ended the test early, so it must also cope with a list that is
    // still zeroed or already emptied.
    WQACC_FreeMandatoryAccessList(&list_);
    PolicyTest::TearDown();
  }
  // A failed assertion here leaves only this helper, and the calling test goes on.
  static void Item(const std::wstring& name, const std::wstring& value) {
    ASSERT_EQ(WQPOL_AddOverrideListItem(kListPolicy, name.c_str(), value.c_str()), S_OK);
  }
  // Fills list_ in place. Tests that parse more than once first free or reset it, so that no item
  // is lost and no old flag is mistaken for a new one.
  HRESULT Parse() { return WQACC_ParseMandatoryAccessPolicy(&list_, kListPolicy); }

  WQMandatoryAccessList list_ = {};
};

TEST_F(MandatoryList, DigestAndRoleOfEachItem) {
  struct Case {
    std::string value;
    // Kind 3 goes with sha256 and 4 with sha512, which wins when both are given. Under "hash" the
    // length decides: 32 bytes give 3 and 64 give 4.
    uint32_t kind;
    size_t digestBytes;
    // Bit 0x04 is set in every row. 0x01 is the recovery role, on unless recovery is false or
    // another role is named: "normal=1" alone leaves 0x04. 0x02 comes from admin, and 0x40 from
    // either sosonly or helpdesk, which keep the recovery default: 0x45.
    uint32_t flags;
  };
  const std::string h256 = Hex(32, 1);
  const std::string h512 = Hex(64, 1);
  const Case cases[] = {
      {"sha256=" + h256, 3, 32, 0x05},
      {"sha512=" + h512 + ";sha256=" + h256, 4, 64, 0x05},
      {"hash=" + h256, 3, 32, 0x05},
      {"hash=" + h512, 4, 64, 0x05},
      {"sha256=" + Hex(5, 1), 3, 5, 0x05},  // taken at its length
      {"sha256=" + h256 + ";recovery=0", 3, 32, 0x04},
      {"sha256=" + h256 + ";recovery=yes", 3, 32, 0x05},
      {"sha256=" + h256 + ";recovery=no", 3, 32, 0x04},
      {"sha256=" + h256 + ";admin=1;normal=1", 3, 32, 0x06},
      {"sha256=" + h256 + ";normal=1", 3, 32, 0x04},
      {"sha256=" + h256 + ";sosonly=1", 3, 32, 0x45},
      {"sha256=" + h256 + ";sosonly=;helpdesk=1", 3, 32, 0x05},
      {"sha256=" + h256 + ";helpdesk=true", 3, 32, 0x45},
      {"sha256=" + h256 + ";admin=1;sosonly=y", 3, 32, 0x46},
      {"SHA256=0x" + h256 + ";Recovery=FALSE", 3, 32, 0x04},
  };
  int n = 0;
  for (const Case& c : cases) {
    Item(L"item" + std::to_wstring(n++), W(c.value));
  }
  ASSERT_EQ(Parse(), S_OK);
  ASSERT_EQ(list_.count, std::size(cases));
  EXPECT_EQ(list_.hasItems, 1u);
  EXPECT_EQ(list_.sha1Refused, 0u);
  EXPECT_EQ(list_.neverRemoveExisting, 0u);
  for (uint32_t i = 0; i < list_.count; ++i) {
    SCOPED_TRACE(cases[i].value);
    const WQMandatoryAccess* item = list_.items[i];
    // The numbered names show that the items keep the order of the policy.
    EXPECT_EQ(std::wstring(item->name), L"item" + std::to_wstring(i));
    EXPECT_EQ(std::wstring(item->value), W(cases[i].value));
    EXPECT_EQ(item->digestKind, cases[i].kind);
    const auto* d = reinterpret_cast<const uint8_t*>(item->digest);
    // The digest is binary and may contain zero bytes, so its length comes from the string's byte
    // count. Every digest in the table uses seed 1, hence the fixed seed here.
    EXPECT_EQ(std::vector<uint8_t>(d, d + WQBSTR_ByteLen(item->digest)), Bytes(cases[i].digestBytes, 1));
    EXPECT_EQ(item->accessFlags, cases[i].flags);
    EXPECT_EQ(item->target, nullptr);
    EXPECT_EQ(item->id, nullptr);
  }
}

TEST_F(MandatoryList, TargetIdAndEscapesAreKept) {
  // Blanks around "=" and ";" are dropped. In the text the path reads /srv/a\;b, where the
  // backslash keeps the semicolon from ending the value and is then removed itself.
  Item(L"Helpdesk key", W("sha256 = " + Hex(32, 9) + " ; target = /srv/a\\;b ; id = {42}"));
  ASSERT_EQ(Parse(), S_OK);
  ASSERT_EQ(list_.count, 1u);
  EXPECT_EQ(std::wstring(list_.items[0]->target), L"/srv/a;b");
  EXPECT_EQ(std::wstring(list_.items[0]->id), L"{42}");
}

TEST_F(MandatoryList, SkippedItemsStillSetTheListOption) {
  struct Case {
    std::vector<std::pair<std::wstring, std::string>> items;
    // Items named GlobalOptions or NONE, in any case, are not counted but still set hasItems, and
    // their option applies to the list. In the last row a later 0 does not undo an earlier yes.
    uint32_t count, hasItems, never;
  };
  const std::string d = "sha256=" + Hex(32, 3);
  const Case cases[] = {
      {{}, 0, 0, 0},
      {{{L"GlobalOptions", "NeverRemoveExisting=1"}}, 0, 1, 1},
      {{{L"NONE", "NeverRemoveExisting=true"}, {L"a", d}}, 1, 1, 1},
      {{{L"a", d + ";NeverRemoveExisting=no"}}, 1, 1, 0},
      {{{L"a", d + ";NeverRemoveExisting=No"}}, 1, 1, 0},
      {{{L"a", d + ";NeverRemoveExisting=FALSE"}}, 1, 1, 0},
      {{{L"a", d + ";NeverRemoveExisting=0"}}, 1, 1, 0},
      {{{L"a", d + ";NeverRemoveExisting="}}, 1, 1, 0},
      {{{L"a", d + ";NeverRemoveExisting=yes"}, {L"globaloptions", "NeverRemoveExisting=0"}}, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items.size());
    WQPOL_RemoveOverride(kListPolicy);
    for (const auto& item : c.items) {
      Item(item.first, W(item.second));
    }
    ASSERT_EQ(Parse(), S_OK);
    EXPECT_EQ(list_.count, c.count);
    EXPECT_EQ(list_.hasItems, c.hasItems);
    EXPECT_EQ(list_.neverRemoveExisting, c.never);
    // The next round parses into the same list, so its items are freed and its flags cleared here.
    WQACC_FreeMandatoryAccessList(&list_);
    list_ = {};
  }
}

TEST_F(MandatoryList, AnItemWithoutAnAcceptableDigestEmptiesTheList) {
  struct Case {
    std::string bad;
    // Set when the digest refused was SHA-1, either by name or as a "hash" of 20 bytes. A "hash"
    // of 48 bytes is refused too, but leaves this 0.
    uint32_t sha1;
  };
  const Case cases[] = {
      {"sha1=" + Hex(20, 1), 1},
      {"hash=" + Hex(20, 1), 1},
      {"hash=" + Hex(48, 1), 0},
      {"admin=1", 0},
      {"sha256=xyz", 0},
      {"sha256=", 0},
      {"sha1=" + Hex(20, 1) + ";hash=" + Hex(32, 1), 1},  // sha1 comes before hash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    WQPOL_RemoveOverride(kListPolicy);
    // Acceptable items stand before and after the bad one, which shows that one bad item costs the
    // whole list. The option set here still has to be reported after the refusal.
    Item(L"good", W("sha512=" + Hex(64, 2) + ";NeverRemoveExisting=1"));
    Item(L"bad", W(c.bad));
    Item(L"after", W("sha256=" + Hex(32, 2)));
    EXPECT_EQ(Parse(), E_WQ_WQKI_MANDATORY_HASH_MISSING);
    EXPECT_EQ(list_.count, 0u);
    EXPECT_EQ(list_.items, nullptr);
    EXPECT_EQ(list_.hasItems, 1u);
    EXPECT_EQ(list_.sha1Refused, c.sha1);
    EXPECT_EQ(list_.neverRemoveExisting, 1u);
    // A refused list has no items left, so clearing the flags is enough.
    list_ = {};
  }
  // A SHA-1 digest beside a SHA-256 one is not asked for.
  WQPOL_RemoveOverride(kListPolicy);
  Item(L"both", W("sha1=" + Hex(20, 1) + ";sha256=" + Hex(32, 1)));
  EXPECT_EQ(Parse(), S_OK);
  EXPECT_EQ(list_.sha1Refused, 0u);
}

// The check of one item, which mp makes before it stores the item, takes
// what the reader of the whole list takes and refuses what it refuses.
TEST_F(MandatoryList, ItemCheckAgreesWithTheReader) {
  const std::string h256 = Hex(32, 2);
  const struct {
    const wchar_t* name;
    std::string value;
  } cases[] = {
      {L"corp.yaf", "sha256=" + h256 + ";admin=1"},
      {L"corp.yaf", "sha512=" + Hex(64, 2)},
      {L"corp.yaf", "sha256=" + Hex(4, 2) + " " + Hex(28, 3)},  // blanks as sh prints them
      {L"corp.yaf", "hash=" + Hex(64, 2)},
      {L"corp.yaf", "admin=1"},
      {L"corp.yaf", "sha1=" + Hex(20, 2)},
      {L"corp.yaf", "hash=" + Hex(20, 2)},
      {L"corp.yaf", "hash=" + Hex(31, 2)},
      {L"corp.yaf", "sha256=xyz"},
      {L"corp.yaf", ""},
      {L"none", "whatever"},
      {L"GlobalOptions", "NeverRemoveExisting=1"},
  };
  // Each row is stored as a policy of one item, read, and then given to the check, whose result
  // must equal the reader's. The names "none" and "GlobalOptions" pass without a digest in both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    WQPOL_RemoveOverride(kListPolicy);
    Item(c.name, W(c.value));
    WQACC_FreeMandatoryAccessList(&list_);
    list_ = {};
    const HRESULT read = Parse();
    // Neither 0 nor 1, so the comparison below fails unless the check writes its answer.
    uint32_t sha1 = 2;
    EXPECT_EQ(WQACC_CheckMandatoryAccessItem(c.name, W(c.value).c_str(), &sha1), read);
    EXPECT_EQ(sha1, list_.sha1Refused);
  }
}

// A digest shorter or longer than its kind's is read, but no file could
// match it: the check of a change refuses it.
TEST_F(MandatoryList, ItemCheckRefusesADigestOfTheWrongLength) {
  // Lengths on both sides of the right one, 32 bytes for sha256 and 64 for sha512. Here the reader
  // and the check part ways on purpose: the first returns S_OK, the second refuses.
  for (const std::string& value : {"sha256=" + Hex(2, 2), "sha256=" + Hex(31, 2), "sha256=" + Hex(64, 2),
                                   "sha512=" + Hex(32, 2), "sha512=" + Hex(65, 2)}) {
    SCOPED_TRACE(value);
    WQPOL_RemoveOverride(kListPolicy);
    Item(L"corp.yaf", W(value));
    WQACC_FreeMandatoryAccessList(&list_);
    list_ = {};
    EXPECT_EQ(Parse(), S_OK);
    // The SHA-1 output is optional, and null is passed where it is of no interest.
    EXPECT_EQ(WQACC_CheckMandatoryAccessItem(L"corp.yaf", W(value).c_str(), nullptr),
              E_WQ_WQKI_MANDATORY_HASH_MISSING);
  }
}

TEST(MandatoryBoolean, FalseTexts) {
  for (const wchar_t* t : {L"", L"0", L"00", L"no", L"No", L"n", L"NEVER", L"false", L"FaLsE"}) {
    EXPECT_FALSE(WQACC_PolicyTextIsTrue(t)) << std::wstring(t).size();
  }
  EXPECT_FALSE(WQACC_PolicyTextIsTrue(nullptr));
  // The whole text has to match a false word: "falsely" merely begins with one, and " no" has a
  // blank that is not trimmed, so both count as true.
  for (const wchar_t* t : {L"1", L"yes", L"true", L"y", L"falsely", L" no"}) {
    EXPECT_TRUE(WQACC_PolicyTextIsTrue(t)) << std::wstring(t).size();
  }
}

TEST(MandatoryHeader, NewHeaderIsEmpty) {
  WQMandatoryAccessList* list = WQACC_NewMandatoryAccessHeader();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->items, nullptr);
  EXPECT_EQ(list->count, 0u);
  EXPECT_EQ(list->hasItems + list->sha1Refused + list->neverRemoveExisting, 0u);
  // Frees what the list holds but not the header, which is why free follows. The fixture depends
  // on this too, as its list_ is a member and not a heap block.
  WQACC_FreeMandatoryAccessList(list);
  free(list);
}

}  // namespace

}  // namespace mandatory_list_test
