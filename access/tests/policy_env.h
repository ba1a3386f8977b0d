// Policies for access tests: the product's tables over files in a private
// folder, read through the override list so each test sets what it needs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy_rows.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "testenv.h"

namespace accesstest {

// The algorithm rows, the certificate and mandatory-member rows and the
// access-file location list that the product fixes, made settable.
inline const WQPolicyValueRow* SettableAccessRows() {
  static std::vector<WQPolicyValueRow> rows = [] {
    const WQPolicyValueRow* base = SettableAlgorithmRows();
    std::vector<WQPolicyValueRow> r(base, base + kWQPolicyRowCount);
    for (uint32_t index : {28u, 36u, 44u, 45u, 74u, 75u, 246u}) {
      r[index].flags &= ~kWQPolicyFixed;
    }
    return r;
  }();
  return rows.data();
}

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string machine = dir_ / "machine.xml";
    const std::string user = dir_ / "user.xml";
    ASSERT_EQ(WQPOL_Init(std::wstring(machine.begin(), machine.end()).c_str(),
                         std::wstring(user.begin(), user.end()).c_str(), L"vyr_pro", WQPOL_ProductDefinitions(),
                         SettableAccessRows(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
    ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
  }
  void TearDown() override {
    WQPOL_EndOverrides();
    WQPOL_Term();
  }
  static void SetInt(uint32_t index, int32_t value) {
    WQPOL_RemoveOverride(index);
    ASSERT_EQ(WQPOL_SetOverrideInt(index, value), S_OK);
  }
  static void SetBool(uint32_t index, bool value) {
    WQPOL_RemoveOverride(index);
    ASSERT_EQ(WQPOL_SetOverrideBool(index, value ? 1 : 0), S_OK);
  }
  static void SetString(uint32_t index, const wchar_t* text) {
    WQPOL_RemoveOverride(index);
    ASSERT_EQ(WQPOL_SetOverrideString(index, text), S_OK);
  }

  vyrtest::TempDir dir_;
};

}  // namespace accesstest
