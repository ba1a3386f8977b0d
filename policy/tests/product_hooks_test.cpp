// The product hooks over real policy files, and reloading a store's document
// from its file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "policy/producthooks.h"
#include "store/policy_internal.h"
#include "testenv.h"

namespace product_hooks_test {

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class ProductHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = dir_ / "vyr_pro-policies.xml";
    ASSERT_EQ(WQPOL_Init(Wide(machine_).c_str(), Wide(dir_ / "user.xml").c_str(), L"vyr_pro",
                         WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(), kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
              S_OK);
  }
  void TearDown() override { WQPOL_Term(); }

  vyrtest::TempDir dir_;
  std::string machine_;
};

TEST_F(ProductHooks, MandatoryMembersFollowTheProductList) {
  EXPECT_EQ(WQAPP_GetMandatoryMembersPolicy(), 28u);
  ASSERT_EQ(WQPOL_SetMachineListItem(121, L"{8A4F1C2E-0000-0000-0000-000000000001}", L"x"), S_OK);
  EXPECT_EQ(WQAPP_GetMandatoryMembersPolicy(), 121u);
  ASSERT_EQ(WQPOL_RemoveMachinePolicy(121), S_OK);
  EXPECT_EQ(WQAPP_GetMandatoryMembersPolicy(), 28u);
}

TEST_F(ProductHooks, UserRestrictionsUseTheUserCheck) {
  // The two display restrictions are settable; each goes through the user
  // check of the policy layer.
  struct {
    uint32_t index;
    int32_t (*hook)(const wchar_t*);
  } hooks[] = {{47, WQAPP_IsRecoveryAccessShown}, {48, WQAPP_IsMandatoryShown}};
  struct {
    const wchar_t* list;  // NULL: no override, the default "*"
    const wchar_t* user;
    int32_t listed;
  } cases[] = {
      {nullptr, L"ann", 1},   {L"", L"ann", 0},         {L"*", L"ann", 1},
      {L" ALL ", L"ann", 1},  {L"bob; ann", L"ann", 1}, {L"bob,annie", L"ann", 0},
      {L"Ann", L"ann", 0},    {L"no", L"ann", 0},
  };
  ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
  for (const auto& h : hooks) {
    for (const auto& c : cases) {
      ASSERT_EQ(WQPOL_RemoveOverride(h.index), S_OK);
      if (c.list != nullptr) {
        ASSERT_EQ(WQPOL_SetOverrideString(h.index, c.list), S_OK);
      }
      EXPECT_EQ(h.hook(c.user), c.listed) << h.index << " " << (c.list ? c.list : L"<unset>");
    }
  }
  ASSERT_EQ(WQPOL_RemoveOverride(47), S_OK);
  ASSERT_EQ(WQPOL_SetOverrideString(47, L"carol"), S_OK);
  setenv("USERNAME", "carol", 1);
  EXPECT_EQ(WQAPP_IsRecoveryAccessShown(nullptr), 1);
  setenv("USERNAME", "dave", 1);
  EXPECT_EQ(WQAPP_IsRecoveryAccessShown(nullptr), 0);
  unsetenv("USERNAME");
  WQPOL_ClearOverrides();
  WQPOL_EndOverrides();

  // Recovery use is a fixed row: everybody, whatever a file says.
  EXPECT_EQ(WQPOL_SetMachineString(55, L"nobody"), E_UNEXPECTED);
  EXPECT_EQ(WQAPP_IsRecoveryAccessAllowed(L"ann"), 1);
  EXPECT_EQ(WQAPP_IsRecoveryAccessAllowed(nullptr), 1);
}

TEST_F(ProductHooks, MinimalAdminCount) {
  EXPECT_EQ(WQAPP_GetMinimalAdminCount(0), 1);
  // A fixed row: its default, whatever a file says.
  EXPECT_EQ(WQPOL_SetMachineInt(166, 3), E_UNEXPECTED);
  EXPECT_EQ(WQAPP_GetMinimalAdminCount(1), 1);
}

TEST_F(ProductHooks, ReloadDocumentReadsTheFileAnew) {
  ASSERT_EQ(WQPOL_SetMachineInt(33, 3), S_OK);
  iWQXmlPolicies* store = nullptr;
  ASSERT_EQ(WQPOL_CreateXmlPolicies(&store), S_OK);
  ASSERT_EQ(store->SetFileName(Wide(machine_).c_str(), 0), S_OK);
  ASSERT_EQ(store->Load(), S_OK);
  int32_t value = 0;
  ASSERT_EQ(store->GetInt(33, &value), S_OK);
  EXPECT_EQ(value, 3);

  // Another writer changes the file; the reload sees it.
  ASSERT_EQ(WQPOL_SetMachineInt(33, 7), S_OK);
  EXPECT_EQ(PolReloadDocument(store), S_OK);
  ASSERT_EQ(store->GetInt(33, &value), S_OK);
  EXPECT_EQ(value, 7);

  // A file gone: the reload fails and keeps no stale document.
  ASSERT_EQ(unlink(machine_.c_str()), 0);
  EXPECT_TRUE(FAILED(PolReloadDocument(store)));
  EXPECT_TRUE(FAILED(store->GetInt(33, &value)));
  store->Release();
  EXPECT_EQ(PolReloadDocument(nullptr), E_INVALIDARG);
}

}  // namespace

}  // namespace product_hooks_test
