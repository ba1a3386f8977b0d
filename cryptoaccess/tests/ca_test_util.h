// Helpers of the crypto access tests: the product's policies in override
// mode, registry files in a private folder, counted buffers, and a second
// run of the test program inside the sandbox, where the test's folder is
// /etc/korvo with a record-protection key.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "sandboxcases.h"
#include "testenv.h"

namespace catest {

using Bytes = std::vector<uint8_t>;

inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The product's policy tables over files that do not exist, read in
// override mode; every value a test wants is an override.
// Rows the product fixes to their defaults (the generator choice and the
// extension module among them) are made settable, so a test can choose
// their values as an administrator of another edition could.
class PolicyScope {
 public:
  PolicyScope() {
    const WQPolicyValueRow* product = WQPOL_ProductValueRows();
    rows_.assign(product, product + kWQPolicyRowCount);
    for (WQPolicyValueRow& row : rows_) {
      row.flags &= ~kWQPolicyFixed;
    }
    EXPECT_EQ(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                         rows_.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
    EXPECT_EQ(WQPOL_BeginOverrides(), S_OK);
  }
  ~PolicyScope() {
    WQPOL_ClearOverrides();
    WQPOL_EndOverrides();
    WQPOL_Term();
  }
  PolicyScope(const PolicyScope&) = delete;
  PolicyScope& operator=(const PolicyScope&) = delete;

 private:
  std::vector<WQPolicyValueRow> rows_;
};

// Registry files of all three roots in a folder of the test's own.
class RegistryScope {
 public:
  RegistryScope() {
    EXPECT_EQ(WQREG_SetFilePaths(Wide(dir_ / "machine.registry").c_str(), Wide(dir_ / "user.registry").c_str(),
                                 Wide(dir_ / "users.registry").c_str()),
              S_OK);
    EXPECT_EQ(WQREG_SetProductKeyPath(L"vyr_pro"), S_OK);
  }
  ~RegistryScope() { WQREG_SetFilePaths(nullptr, nullptr, nullptr); }
  RegistryScope(const RegistryScope&) = delete;
  RegistryScope& operator=(const RegistryScope&) = delete;
  std::string UserFile() const { return dir_ / "user.registry"; }
  std::string MachineFile() const { return dir_ / "machine.registry"; }

 private:
  vyrtest::TempDir dir_;
};

inline WQBstr Blob(const Bytes& b) { return WQBSTR_AllocBytes(b.data(), static_cast<uint32_t>(b.size())); }
inline Bytes Vec(const WQBstr b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b);
  return b == nullptr ? Bytes() : Bytes(p, p + WQBSTR_ByteLen(b));
}

// Owns a counted buffer for a scope.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(WQBstr b) : b_(b) {}
  explicit Bstr(const Bytes& b) : b_(Blob(b)) {}
  ~Bstr() { WQBSTR_Free(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  WQBstr get() const { return b_; }
  WQBstr* put() {
    WQBSTR_Free(b_);
    b_ = nullptr;
    return &b_;
  }
  Bytes bytes() const { return Vec(b_); }

 private:
  WQBstr b_ = nullptr;
};

inline std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

inline Bytes FromHex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline bool InSandbox() { return getenv("VYR_CA_SANDBOX") != nullptr; }

// Runs the tests that match filter in a second copy of this program inside
// the sandbox, with a record-protection key (hex) in its /etc/korvo (none
// when empty); every one must pass.
inline void RunInSandbox(const std::string& filter, const std::string& keyHex) {
  vyrtest::TempDir dir;
  const std::string etc = dir / "etc";
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  if (!keyHex.empty()) {
    vyrtest::WriteFile(etc + "/record-protection.key", keyHex + "\n", 0600);
  }
  vyrtest::ExpectSandboxedCasesPass(etc, "", "", filter, {"VYR_CA_SANDBOX=1", "VYR_CA_KEY=" + keyHex});
}

}  // namespace catest
