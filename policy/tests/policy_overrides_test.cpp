// Override mode over a real machine policy file: reads answer from the
// override list or the defaults only; the browser walks every combination;
// technical settings read as flags, numbers and named values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testenv.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"

namespace policy_overrides_test {

namespace {

// Each test runs the policy layer on a fresh machine file, turns override mode on, adds entries
// and compares what the getters return. The WQPOL calls take no handle, so the mode and its
// entries are shared state, and the fixture has to end both the mode and the layer after each
// test. Small helpers turn returned C buffers into C++ strings and free them. In the browser test
// the callback reads policies through the same getters, so each recorded row shows the overrides
// in force at that step.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Takes ownership: the buffer is freed here, so a pointer may be passed only once. Null becomes a
// visible marker, so a comparison fails with a readable message instead of crashing.
std::wstring Take(wchar_t* text) {
  std::wstring out = text != nullptr ? text : L"<null>";
  free(text);
  return out;
}

// Renders each item as name=value in list order and adds "!" when its flag is not 1, so expecting
// "a=1" also checks the flag.
std::vector<std::wstring> Names(uint32_t index) {
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(WQPOL_GetList(index, &items, &count), S_OK);
  std::vector<std::wstring> out;
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back(std::wstring(items[i].name) + L"=" + items[i].value + (items[i].flag == 1 ? L"" : L"!"));
  }
  WQPOL_FreeList(items, count);
  return out;
}

class PolicyOverrides : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string machine = dir_ / "vyr_pro-policies.xml";
    // The bool and the int differ from their defaults (0 against 1, 8 against 30), so a read that
    // wrongly reaches the file shows up.
    vyrtest::WriteFile(machine,
                       "<?xml version=\"1.0\"?>\n<root><policies>"
                       "<policy id='CanUseOutOfDateCertificates'><bool>0</bool></policy>"
                       "<policy id='OutOfDateCertificatesDelay'><int>8</int></policy>"
                       "<policy id='RestrictShowRecoveryAccess'><string>fromfile</string></policy>"
                       "<policy id='UserCertSources'><item name='file'>x</item></policy>"
                       "</policies></root>\n");
    // user.xml is never written, so the machine file is the only file here that supplies values.
    ASSERT_EQ(WQPOL_Init(Wide(machine).c_str(), Wide(dir_ / "user.xml").c_str(), L"vyr_pro",
                         WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(), kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
              S_OK);
  }
  // Also runs when an ASSERT ends a test early, so the mode cannot leak into the next test.
  void TearDown() override {
    WQPOL_EndOverrides();
    WQPOL_Term();
  }
  vyrtest::TempDir dir_;
};

TEST_F(PolicyOverrides, ReadsIgnoreTheFilesWhileTheModeIsOn) {
  // Proves that the file was loaded; without this, the default values expected below would prove
  // nothing.
  ASSERT_EQ(WQPOL_GetBool(32), 0u);  // from the file
  ASSERT_EQ(WQPOL_GetInt(33), 8);
  ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
  EXPECT_EQ(WQPOL_OverridesActive(), 1u);
  EXPECT_EQ(WQPOL_GetBool(32), 1u);  // the row's default, not the file
  EXPECT_EQ(WQPOL_GetInt(33), 30);
  EXPECT_EQ(Take(WQPOL_GetString(47, 0)), L"*");
  EXPECT_EQ(Names(29), std::vector<std::wstring>{});
  // The file does define this policy, but in override mode only an override entry counts as a
  // definition.
  EXPECT_EQ(WQPOL_IsDefined(32), 0);
  // The only list default is that of the fixed row 112.
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQPOL_GetList(112, &items, &count), S_OK);
  EXPECT_GT(count, 0u);
  WQPOL_FreeList(items, count);

  EXPECT_EQ(WQPOL_SetOverrideBool(32, 0), S_OK);
  EXPECT_EQ(WQPOL_SetOverrideInt(33, 5), S_OK);
  EXPECT_EQ(WQPOL_SetOverrideInt(33, 6), S_OK);  // a second entry: the first wins
  EXPECT_EQ(WQPOL_SetOverrideString(47, L"over"), S_OK);
  EXPECT_EQ(WQPOL_AddOverrideListItem(29, L"a", L"1"), S_OK);
  EXPECT_EQ(WQPOL_AddOverrideListItem(29, L"b", L"2"), S_OK);
  EXPECT_EQ(WQPOL_GetBool(32), 0u);
  EXPECT_EQ(WQPOL_GetInt(33), 5);
  EXPECT_EQ(Take(WQPOL_GetString(47, 0)), L"over");
  EXPECT_EQ(Names(29), (std::vector<std::wstring>{L"a=1", L"b=2"}));
  EXPECT_EQ(WQPOL_IsDefined(33), 1);
  wchar_t* value = nullptr;
  uint32_t flag = 0;
  EXPECT_EQ(WQPOL_GetListItem(29, L"b", &value, &flag), S_OK);
  EXPECT_EQ(Take(value), L"2");
  EXPECT_EQ(flag, 1u);

  EXPECT_EQ(WQPOL_RemoveOverride(33), S_OK);  // both entries go
  // Had only the first entry been removed, this would read 6.
  EXPECT_EQ(WQPOL_GetInt(33), 30);
  EXPECT_EQ(WQPOL_IsDefined(33), 0);

  WQPOL_EndOverrides();
  EXPECT_EQ(WQPOL_GetBool(32), 0u);  // the file again
  EXPECT_EQ(WQPOL_GetInt(33), 8);
  EXPECT_EQ(WQPOL_SetOverrideInt(33, 1), E_NOT_INITIALIZED);
}

TEST_F(PolicyOverrides, EntriesOfAnotherKindAndFixedRowsGiveDefaults) {
  ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
  // The setter does not compare the entry's kind with the policy's type; it stores the string and
  // reports success.
  EXPECT_EQ(WQPOL_SetOverrideString(32, L"yes"), S_OK);  // kind 3 for a bool
  EXPECT_EQ(WQPOL_GetBool(32), 1u);
  EXPECT_EQ(WQPOL_SetOverrideBool(19, 0), S_OK);  // fixed row: its default stands
  EXPECT_EQ(WQPOL_GetBool(19), 1u);
  EXPECT_EQ(WQPOL_SetOverrideBool(10, 1), S_OK);  // alias 9 follows to 10
  EXPECT_EQ(WQPOL_GetBool(9), 1u);
  EXPECT_EQ(WQPOL_IsFixedOverride(9), 0);
  EXPECT_EQ(WQPOL_IsFixedOverride(19), 1);
  // Expansion applies whenever asked, whatever the type.
  setenv("VYR_OVERRIDE_TEST", "expanded", 1);
  EXPECT_EQ(WQPOL_SetOverrideString(47, L"$VYR_OVERRIDE_TEST"), S_OK);
  // Expansion happens on reading, not on storing: the same entry gives the expanded text with 1
  // and the literal text with 0.
  EXPECT_EQ(Take(WQPOL_GetString(47, 1)), L"expanded");
  EXPECT_EQ(Take(WQPOL_GetString(47, 0)), L"$VYR_OVERRIDE_TEST");
  // Clearing drops the entries but leaves the mode on, so the next read gives the default.
  WQPOL_ClearOverrides();
  EXPECT_EQ(Take(WQPOL_GetString(47, 0)), L"*");
}

TEST_F(PolicyOverrides, TechnicalSettingsAsFlagsNumbersAndValues) {
  ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
  // Names of the technical rows 9, 10, 28, 29.
  struct Case {
    const wchar_t* name;
    const wchar_t* text;
    uint32_t technical;
    // The flag and the number are separate readings of one text: "yes" is flag 1 but number 0,
    // while "0x10" is flag 0 but number 16. A leading zero means octal, so "010" is 8.
    int32_t flag;
    uint32_t number;
  } cases[] = {
      {L"DisableUserRightCheckerCache", L"yes", 9, 1, 0},
      {L"disabletokenmembershipcache", L"1", 10, 1, 1},
      {L"ForceOnlineDuringCheck", L"0x10", 28, 0, 16},
      {L"P11InitFlags", L"010", 29, 0, 8},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(WQPOL_AddOverrideListItem(kWQPolicyReserved, c.name, c.text), S_OK);
  }
  // A second loop, so that all four entries are present and each lookup must pick out its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.technical);
    EXPECT_EQ(WQPOL_HasTechnicalSetting(c.technical), 1);
    EXPECT_EQ(WQPOL_GetTechnicalFlag(c.technical), c.flag);
    EXPECT_EQ(WQPOL_GetTechnicalNumber(c.technical), c.number);
  }
  EXPECT_EQ(WQPOL_HasTechnicalSetting(5), 0);
  EXPECT_EQ(WQPOL_GetTechnicalFlag(5), 0);
  EXPECT_EQ(WQPOL_GetTechnicalNumber(5), 0u);

  EXPECT_EQ(WQPOL_GetTechnicalValue(L"Yaf4K", 0), 0);  // no "Technicals"
  EXPECT_EQ(WQPOL_GetTechnicalValue(L"Yaf4K", 7), 7);
  ASSERT_EQ(WQPOL_AddOverrideListItem(kWQPolicyReserved, L"Technicals", L"Yaf4K=12;Other=x;Empty=;yaf4k=42"), S_OK);
  // Names match without regard to case, so yaf4k=42 replaces Yaf4K=12.
  EXPECT_EQ(WQPOL_GetTechnicalValue(L"YAF4K", 0), 42);  // the last pair wins
  EXPECT_EQ(WQPOL_GetTechnicalValue(L"Other", 5), 0);   // no digits
  // An empty value counts as missing and gives the caller's default, unlike the text without
  // digits above, which gives 0.
  EXPECT_EQ(WQPOL_GetTechnicalValue(L"Empty", 5), 5);
  EXPECT_EQ(WQPOL_GetTechnicalValue(L"Missing", 5), 5);
}

struct Seen {
  std::vector<std::wstring> rows;
};

// Builds one row as int|bool|string|items, for example "1|1|*|a=1,b=2,". Returning S_OK lets the
// walk go on.
HRESULT Record(void* context) {
  auto* seen = static_cast<Seen*>(context);
  std::wstring row = std::to_wstring(WQPOL_GetInt(33)) + L"|" + std::to_wstring(WQPOL_GetBool(32)) + L"|" +
                     Take(WQPOL_GetString(47, 0)) + L"|";
  for (const std::wstring& item : Names(29)) {
    row += item + L",";
  }
  seen->rows.push_back(row);
  return S_OK;
}

HRESULT Fail(void*) { return E_FAIL; }

TEST_F(PolicyOverrides, BrowserRunsEveryCombination) {
  ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
  iUnitTest_BrowsePolicies* browser = WQPOL_CreatePolicyBrowser();
  ASSERT_NE(browser, nullptr);
  const uint32_t ints[] = {1, 2};
  const wchar_t* names[] = {L"a", L"b", L"c"};
  const wchar_t* values[] = {L"1", L"2", L"3"};
  Seen seen;
  ASSERT_EQ(browser->AddIntCandidates(33, ints, 2), S_OK);
  ASSERT_EQ(browser->AddListCandidates(29, names, 3, values, 3), S_OK);
  // Names and values must match in number. The rejected call adds no record, or the rows below
  // would differ.
  EXPECT_EQ(browser->AddListCandidates(29, names, 3, values, 2), E_INVALIDARG);
  ASSERT_EQ(browser->AddCallback(&Record, &seen), S_OK);
  EXPECT_EQ(browser->Browse(), S_OK);
  // List candidates are tried as runs of neighbours, shortest first: 3 + 2 + 1 = 6 windows for
  // three items. "a" with "c" alone never occurs.
  std::vector<std::wstring> windows = {L"a=1,", L"b=2,", L"c=3,", L"a=1,b=2,", L"b=2,c=3,", L"a=1,b=2,c=3,"};
  std::vector<std::wstring> expected;
  // The record added first varies slowest, so the int forms the outer loop.
  for (int v : {1, 2}) {
    for (const std::wstring& w : windows) {
      expected.push_back(std::to_wstring(v) + L"|1|*|" + w);
    }
  }
  EXPECT_EQ(seen.rows, expected);  // 2 x 6
  EXPECT_EQ(WQPOL_GetInt(33), 30);  // scalar overrides are gone after the walk
  EXPECT_EQ(Names(29), (std::vector<std::wstring>{L"a=1", L"b=2", L"c=3"}));  // the last window stays

  // A second walk starts again; a failing callback ends it.
  seen.rows.clear();
  // Callbacks add up and run in the order added: Record stores one row before Fail ends the walk.
  ASSERT_EQ(browser->AddCallback(&Fail, nullptr), S_OK);
  EXPECT_EQ(browser->Browse(), E_FAIL);
  EXPECT_EQ(seen.rows.size(), 1u);
  EXPECT_EQ(WQPOL_GetInt(33), 1);  // the failed walk leaves its overrides
  delete browser;
  // The failed walk left overrides for 33 and 29; the rows below expect the default 30 and an
  // empty list.
  WQPOL_ClearOverrides();

  // A list record without names runs nothing; bool and string records nest.
  iUnitTest_BrowsePolicies* empty = WQPOL_CreatePolicyBrowser();
  const uint32_t bools[] = {0, 1};
  const wchar_t* texts[] = {L"x", L"y", L"z"};
  seen.rows.clear();
  ASSERT_EQ(empty->AddBoolCandidates(32, bools, 2), S_OK);
  ASSERT_EQ(empty->AddStringCandidates(47, texts, 3), S_OK);
  ASSERT_EQ(empty->AddCallback(&Record, &seen), S_OK);
  EXPECT_EQ(empty->Browse(), S_OK);
  EXPECT_EQ(seen.rows.size(), 6u);
  // The bool is the outer record and the string the inner one, so the 2 x 3 rows run from 0 with x
  // to 1 with z.
  EXPECT_EQ(seen.rows.front(), L"30|0|x|");
  EXPECT_EQ(seen.rows.back(), L"30|1|z|");
  ASSERT_EQ(empty->AddListCandidates(29, nullptr, 0, nullptr, 0), S_OK);
  seen.rows.clear();
  EXPECT_EQ(empty->Browse(), S_OK);
  // With zero windows the product is 2 x 3 x 0, so the callback never runs, yet the walk succeeds.
  EXPECT_TRUE(seen.rows.empty());
  delete empty;
}

TEST_F(PolicyOverrides, SubFolderPlaceholder) {
  wchar_t* out = nullptr;
  ASSERT_EQ(WQPOL_ExpandSubFolder(L"/x/#POL_SUBFOLDER#/y", &out), S_OK);
  // Outside the mode the placeholder becomes the product name given to WQPOL_Init; inside it, a
  // fixed test folder name.
  EXPECT_EQ(Take(out), L"/x/vyr_pro/y");
  ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
  ASSERT_EQ(WQPOL_ExpandSubFolder(L"/x/#POL_SUBFOLDER#/y", &out), S_OK);
  EXPECT_EQ(Take(out), L"/x/UnitTestFolder/y");
}

}  // namespace

}  // namespace policy_overrides_test
