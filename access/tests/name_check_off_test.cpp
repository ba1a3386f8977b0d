// With the technical setting that switches the access-file name rules off,
// names other platforms refuse pass, but a stored name still never becomes
// a path. The setting is read once per process, hence a program of its own.
#include <gtest/gtest.h>

#include <string>

#include "access/wqwrap.h"
#include "fixtures.h"
#include "foundation/wqresult.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "wrap_helpers.h"

namespace name_check_off_test {

namespace {

using namespace accesstest;

// Runs the access-file name check and the decoding of stored indirect wrappings with the name
// rules switched off through a policy override. Each test runs between a SetUp that loads the
// policies, opens the overrides and adds the list item, in that order, and a TearDown that undoes
// this from the last step back. One test calls the check directly, the other reaches the names
// through decoded fixtures.
class NameCheckOff : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                         WQPOL_ProductValueRows(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
    ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
    // The item must be in place before the first name check of the process, since a check made
    // earlier would fix the setting without it for both tests.
    ASSERT_EQ(WQPOL_AddOverrideListItem(kWQPolicyReserved, L"DisableAfNameCheck", L"Yes"), S_OK);
  }
  void TearDown() override {
    WQPOL_ClearOverrides();
    WQPOL_EndOverrides();
    WQPOL_Term();
  }
};

TEST_F(NameCheckOff, ForeignNamesPassButPathsDoNot) {
  struct Case {
    std::wstring name;
    HRESULT result;
  } cases[] = {
      {L"COM1", S_OK},           {L"name.", S_OK},          {L"a$b", S_OK},
      {std::wstring(300, L'x'), S_OK}, {L"a\\b", S_OK},     {L"a/b", E_INVALID_NAME},
      {L"/etc/passwd", E_INVALID_NAME}, {L"..", E_INVALID_NAME}, {L".", E_INVALID_NAME},
      {L"", E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(WQACC_CheckAccessFileName(c.name.c_str(), static_cast<uint32_t>(c.name.size())), c.result);
  }
  // The length is passed as 3, so the whole array has to be examined; a check that stopped at the
  // NUL would see only "a" and accept it.
  const wchar_t withNul[] = {L'a', L'\0', L'b'};
  EXPECT_EQ(WQACC_CheckAccessFileName(withNul, 3), E_INVALID_NAME);
}

TEST_F(NameCheckOff, StoredFolderPartsAreStillDropped) {
  struct Case {
    const char* fixture;
    HRESULT result;
    const wchar_t* name;
  } cases[] = {
      {"indirect_folder_name", S_OK, L"mandatory.yaf"},
      {"indirect_folder_device", S_OK, L"CON"},
      {"indirect_backslash_name", S_OK, L"C:\\files\\team.yaf"},  // no separator here
      {"indirect_dot_dot", E_INVALID_DATA, nullptr},
      {"indirect_folder_only", E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // A new object for each case, so a failed decode can't show the name of the case before. After
    // such a failure the getter still returns S_OK, with no name.
    iCtlWrappingInd* ind = nullptr;
    ASSERT_EQ(WQACC_CreateWrappingInd(&ind), S_OK);
    EXPECT_EQ(DecodeInto(ind, Fixture(c.fixture)), c.result);
    Bstr name;
    ASSERT_EQ(ind->GetAccessFileName(name.put()), S_OK);
    EXPECT_EQ(name.text(), c.name != nullptr ? c.name : L"<null>");
    // Even with the rules off, the setter refuses an empty name.
    Bstr empty(L"");
    EXPECT_EQ(ind->SetAccessFileName(empty.get()), E_INVALIDARG);
    ind->Release();
  }
}

}  // namespace

}  // namespace name_check_off_test
