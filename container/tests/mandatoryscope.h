// The product's policies for tests of the control object and the mandatory
// accesses: the mandatory-members lists and the access-file folders made
// settable, the folders pointed into a folder of the test's own (so no
// lookup or cache copy reaches the machine's or the user's folders), and
// registry files there too.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/wqaccfolders.h"
#include "foundation/wqreg.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "testenv.h"

namespace containertest {

class MandatoryScope {
 public:
  // The mandatory-members lists (machine and user forms).
  static constexpr uint32_t kMandatoryLists[] = {28, 121};

  MandatoryScope() {
    rows_.assign(WQPOL_ProductValueRows(), WQPOL_ProductValueRows() + kWQPolicyRowCount);
    for (uint32_t index : kMandatoryLists) {
      rows_[index].flags &= ~kWQPolicyFixed;
    }
    for (uint32_t index : {kWQPolicyPersonalAccessFileLocation, kWQPolicyAccessFilesLocation,
                           kWQPolicyAccessFilesCacheLocation}) {
      rows_[index].flags &= ~(kWQPolicyFixed | kWQPolicyTechnical);
    }
    EXPECT_EQ(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                         rows_.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
    EXPECT_EQ(WQPOL_BeginOverrides(), S_OK);
    EXPECT_EQ(WQPOL_SetOverrideString(kWQPolicyPersonalAccessFileLocation, Folder("personal").c_str()), S_OK);
    EXPECT_EQ(WQPOL_SetOverrideString(kWQPolicyAccessFilesLocation, Folder("shared").c_str()), S_OK);
    EXPECT_EQ(WQPOL_SetOverrideString(kWQPolicyAccessFilesCacheLocation, Folder("cache").c_str()), S_OK);
    EXPECT_EQ(WQREG_SetFilePaths(Folder("m.registry").c_str(), Folder("u.registry").c_str(),
                                 Folder("s.registry").c_str()),
              S_OK);
  }
  ~MandatoryScope() {
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
    WQPOL_ClearOverrides();
    WQPOL_EndOverrides();
    WQPOL_Term();
  }
  MandatoryScope(const MandatoryScope&) = delete;
  MandatoryScope& operator=(const MandatoryScope&) = delete;

  // dir/name as a wide path.
  std::wstring Folder(const std::string& name) const {
    const std::string p = dir_ / name;
    return std::wstring(p.begin(), p.end());
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  vyrtest::TempDir dir_;
  std::vector<WQPolicyValueRow> rows_;
};

}  // namespace containertest
