// The tool's services around accesses: one crypto access object per process,
// key handles released later (each one once, however often deferred), the
// records of added accesses, and secrets read only from the console and only
// when the caller or the DisableKeyboardDriver policy allows it.
#include <fcntl.h>
#include <pty.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <termios.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cryptoaccess/wqca.h"
#include "foundation/wqcom.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "testenv.h"
#include "tool/accesstools.h"
#include "tool/console.h"

namespace access_services_test {

namespace {

// The product's policies over files that do not exist, in override mode.
class PolicyScope {
 public:
  // Rows the product fixes are made settable, so a test can choose their
  // values as an administrator of another edition could.
  PolicyScope() {
    const WQPolicyValueRow* product = WQPOL_ProductValueRows();
    rows_.assign(product, product + kWQPolicyRowCount);
    for (WQPolicyValueRow& row : rows_) {
      row.flags &= ~kWQPolicyFixed;
    }
    EXPECT_EQ(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro",
                         WQPOL_ProductDefinitions(), rows_.data(), kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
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

// Standard input is a pseudo-terminal (secrets are read only from a
// terminal). A secret prompt discards what was typed before it turned echo
// off, so each line is typed only once echo is off, the next one after echo
// came back on (use one object per line when reads follow each other
// closely).
class TerminalInput {
 public:
  explicit TerminalInput(std::vector<std::string> lines) {
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    saved_ = dup(0);
    dup2(slave_, 0);
    __fpurge(stdin);
    clearerr(stdin);
    typist_ = std::thread([this, lines = std::move(lines)] {
      for (const std::string& line : lines) {
        if (!WaitForEcho(false)) {
          return;
        }
        const std::string typed = line + "\n";
        if (write(master_, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()) ||
            !WaitForEcho(true)) {
          return;
        }
      }
    });
  }
  ~TerminalInput() {
    stop_ = true;
    typist_.join();
    dup2(saved_, 0);
    close(saved_);
    close(slave_);
    close(master_);
    __fpurge(stdin);
    clearerr(stdin);
  }
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

 private:
  bool WaitForEcho(bool on) {
    while (!stop_) {
      struct termios t {};
      if (tcgetattr(slave_, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) {
        return true;
      }
      usleep(1000);
    }
    return false;
  }

  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
  std::atomic<bool> stop_{false};
  std::thread typist_;
};

class ToolAccessServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WQREG_SetFilePaths(Wide("m").c_str(), Wide("u").c_str(), Wide("s").c_str()), S_OK);
  }
  void TearDown() override {
    ReleaseDeferredKeys();
    ReleaseToolCryptoAccess();
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
  }
  std::wstring Wide(const std::string& name) {
    const std::string path = registry_ / (name + ".registry");
    return std::wstring(path.begin(), path.end());
  }
  // A password key registered in the object; 0 on failure.
  static uint64_t AddKey(IWQCA* ca, const wchar_t* label) {
    WQBstr l = WQBSTR_Alloc(label);
    WQBstr p = WQBSTR_Alloc(L"Secret-1234");
    uint64_t handle = 0;
    EXPECT_EQ(ca->AddPasswordKey(l, p, 1, 0, nullptr, nullptr, 0, nullptr, &handle), S_OK);
    WQBSTR_Free(l);
    WQBSTR_Free(p);
    return handle;
  }
  static bool Known(IWQCA* ca, uint64_t handle) {
    WQCAKeyInfo info{};
    const bool known = SUCCEEDED(ca->GetKeyInfo(handle, &info));
    WQCA_ClearKeyInfo(&info);
    return known;
  }

  PolicyScope policies_;
  vyrtest::TempDir registry_;
};

TEST_F(ToolAccessServices, OneObjectUntilReleasedThenAFreshOne) {
  IWQCA* first = nullptr;
  ASSERT_EQ(GetToolCryptoAccess(&first, 2), S_OK);
  IWQCA* again = nullptr;
  ASSERT_EQ(GetToolCryptoAccess(&again, 2), S_OK);
  EXPECT_EQ(first, again);
  const uint64_t handle = AddKey(first, L"kept");
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(Known(again, handle));

  ReleaseToolCryptoAccess();
  IWQCA* fresh = nullptr;
  ASSERT_EQ(GetToolCryptoAccess(&fresh, 2), S_OK);
  // Whatever its address, the new object holds none of the old keys.
  EXPECT_FALSE(Known(fresh, handle));
}

TEST_F(ToolAccessServices, DeferredHandlesAreReleasedOnceAndForgotten) {
  IWQCA* ca = nullptr;
  ASSERT_EQ(GetToolCryptoAccess(&ca, 2), S_OK);
  const uint64_t twice = AddKey(ca, L"twice");
  const uint64_t other = AddKey(ca, L"other");
  DeferKeyRelease(0);
  DeferKeyRelease(twice);
  DeferKeyRelease(other);
  DeferKeyRelease(twice);
  EXPECT_EQ(DeferredKeyHandles(), (std::vector<uint64_t>{twice, other, twice}));

  ReleaseDeferredKey(twice);
  EXPECT_FALSE(Known(ca, twice));
  EXPECT_TRUE(Known(ca, other));
  EXPECT_EQ(DeferredKeyHandles(), std::vector<uint64_t>{other});

  ReleaseDeferredKeys();
  EXPECT_FALSE(Known(ca, other));
  EXPECT_TRUE(DeferredKeyHandles().empty());
}

TEST_F(ToolAccessServices, RecordsCopyEveryTextOfEachKind) {
  struct Case {
    uint32_t kind;
    const wchar_t* texts[7];
  };
  const Case cases[] = {
      {WQACCREC_PASSWORD, {L"Admin", nullptr, nullptr, nullptr, nullptr, nullptr, L"pw"}},
      {WQACCREC_CERTIFICATE_FILE, {L"CN=x", L"/c.pem", nullptr, nullptr, nullptr, nullptr, L"kp"}},
      {WQACCREC_DIRECTORY, {L"CN=y", nullptr, nullptr, L"ldap1", L"a;b", nullptr, nullptr}},
      {WQACCREC_ACCESS_FILE, {nullptr, nullptr, L"other.yaf", nullptr, nullptr, nullptr, nullptr}},
      {WQACCREC_TOKEN, {L"CN=z", nullptr, nullptr, nullptr, nullptr, L"Token 1", L"1234"}},
  };
  for (const Case& c : cases) {
    std::wstring owned[7];
    for (int i = 0; i < 7; ++i) {
      owned[i] = c.texts[i] != nullptr ? c.texts[i] : L"";
    }
    auto arg = [&](int i) { return c.texts[i] != nullptr ? owned[i].c_str() : nullptr; };
    WQAccessRecord* record = nullptr;
    NewAccessRecord(c.kind, arg(0), arg(1), arg(2), arg(3), arg(4), arg(5), arg(6), 0x02, 3,
                    &record);
    ASSERT_NE(record, nullptr);
    // The caller's texts may change at once: the record has its own.
    for (std::wstring& text : owned) {
      text.assign(text.size(), L'#');
    }
    const WQBstr fields[7] = {record->label,           record->certificatePath,
                              record->accessFileName,  record->directoryServer,
                              record->directoryEntries, record->tokenLabel, record->secret};
    for (int i = 0; i < 7; ++i) {
      if (c.texts[i] == nullptr) {
        EXPECT_EQ(fields[i], nullptr) << c.kind << "/" << i;
      } else {
        ASSERT_NE(fields[i], nullptr) << c.kind << "/" << i;
        EXPECT_STREQ(fields[i], c.texts[i]);
      }
    }
    EXPECT_EQ(record->kind, c.kind);
    EXPECT_EQ(record->accessFlags, 0x02u);
    EXPECT_EQ(record->certificateIndex, 3u);
    FreeAccessRecord(record);
  }
  FreeAccessRecord(nullptr);
}

TEST_F(ToolAccessServices, SecretsComeFromTheConsoleOnlyWhenAllowed) {
  ASSERT_EQ(WQPOL_SetOverrideBool(kWQPolicyDisableKeyboardDriver, 0), S_OK);
  {
    TerminalInput input({" typed secret "});
    uint64_t handle = 7;
    WQBstr secret = nullptr;
    EXPECT_EQ(ReadSecretInput(0, 0, 0, &handle, &secret, 0), E_NOTIMPL);
    EXPECT_EQ(secret, nullptr);
    // Nothing was read above: the line is still there for the console.
    ASSERT_EQ(ReadSecretInput(0, 0, 0, &handle, &secret, 1), S_OK);
    EXPECT_EQ(handle, 0u);
    ASSERT_NE(secret, nullptr);
    // Taken as typed: blanks are part of a secret.
    EXPECT_STREQ(secret, L" typed secret ");
    ConsoleFreeSecretBstr(secret);
  }
  ASSERT_EQ(WQPOL_RemoveOverride(kWQPolicyDisableKeyboardDriver), S_OK);
  ASSERT_EQ(WQPOL_SetOverrideBool(kWQPolicyDisableKeyboardDriver, 1), S_OK);
  {
    TerminalInput input({"by policy"});
    WQBstr secret = nullptr;
    ASSERT_EQ(ReadSecretInput(0, 0, 0, nullptr, &secret, 0), S_OK);
    EXPECT_STREQ(secret, L"by policy");
    ConsoleFreeSecretBstr(secret);
  }
}

}  // namespace

}  // namespace access_services_test
