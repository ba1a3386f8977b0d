// The access engine of cm with token occurrences among its parsed options.
// The command's own table has no token option, so the options are parsed
// against a copy of it that gains one (laid out like the certificate
// option); the engine then reads them as it would any other source. The
// tokens are a SoftHSM2 store of the test's own filled with OpenSSL-made
// keys and certificates.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "access/wqaccfile.h"
#include "access/wqenckey.h"
#include "access/wqwrap.h"
#include "foundation/wqcom.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "msgcatalog.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "testenv.h"
#include "tool/accesstools.h"
#include "tool/commands.h"
#include "tool/mandatory.h"
#include "tool/options.h"
#include "tooltest.h"

namespace cmd_createmandatory_token_engine_test {

namespace {

constexpr const char* kPin = "472913";
constexpr uint32_t kPolicyTokens = 62;

using tooltest::kSoftHsm;
using tooltest::Narrow;
using tooltest::Wide;

// The command's table plus a token option with the certificate option's
// sub-fields: label; flag letter; certificate index; PIN.
WQOptionTable TableWithToken() {
  WQOptionTable table = g_CreateMandatoryOptions;
  const WQOptionRow* certificate = nullptr;
  WQOptionRow* free = nullptr;
  for (WQOptionRow& row : table.rows) {
    if (row.letter == L'c') {
      certificate = &row;
    } else if (row.letter == 0 && free == nullptr) {
      free = &row;
    }
  }
  EXPECT_NE(certificate, nullptr);
  EXPECT_NE(free, nullptr);
  if (certificate != nullptr && free != nullptr) {
    *free = *certificate;
    free->letter = L't';
    free->longName = L"token";
  }
  return table;
}

class TokenEngine : public ::testing::Test {
 protected:
  // Token Alpha holds alice's and bob's keys with their certificates,
  // token Bare a key without certificate.
  static void SetUpTestSuite() {
    store_ = new vyrtest::TempDir();
    tooltest::UseTokenStore(*store_);
    ASSERT_FALSE(HasFatalFailure());
    const std::string pin = kPin;
    auto key = [&](const std::string& token, const std::string& name, const std::string& id) {
      return tooltest::TokenKeyCommand(token, name, id, pin);
    };
    auto certificate = [&](const std::string& token, const std::string& name,
                           const std::string& id) {
      return " && " + tooltest::TokenCertificateCommand(token, name, id, pin);
    };
    auto init = [&](const std::string& label) {
      return tooltest::InitTokenCommand(label, pin) + " && ";
    };
    const std::string script = "cd '" + store_->path() + "' && " + init("Alpha") +
                               key("Alpha", "alice", "a1") + certificate("Alpha", "alice", "a1") +
                               " && " + key("Alpha", "bob", "b2") +
                               certificate("Alpha", "bob", "b2") + " && " + init("Bare") +
                               key("Bare", "carol", "c3");
    vyrtest::ProcessResult r = vyrtest::RunProcess({"/bin/sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    tooltest::OpenEnglishCatalogue();
  }
  static void TearDownTestSuite() {
    WQRES_CloseCatalog();
    unsetenv("SOFTHSM2_CONF");
    delete store_;
  }

  void SetUp() override {
    tooltest::StartProductPolicies(&rows_);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(WQPOL_AddOverrideListItem(kPolicyTokens, kSoftHsm, L""), S_OK);
    const std::string registry = registry_ / "r";
    ASSERT_EQ(WQREG_SetFilePaths(Wide(registry + ".m").c_str(), Wide(registry + ".u").c_str(),
                                 Wide(registry + ".s").c_str()),
              S_OK);
  }
  void TearDown() override {
    ReleaseAccessRecordList(&records_);
    wrappings_.Reset();
    key_.Reset();
    file_.Reset();
    ReleaseDeferredKeys();
    ReleaseToolCryptoAccess();
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
    tooltest::StopProductPolicies();
  }

  // Runs the engine on the words (after the command word) against a new
  // access file's keys; *output gets what it printed.
  HRESULT Engine(const std::vector<std::wstring>& words, std::string* output) {
    static const WQOptionTable table = TableWithToken();
    std::vector<std::wstring> all = {L"cm"};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<wchar_t*> argv;
    for (std::wstring& w : all) {
      argv.push_back(w.data());
    }
    WQParsedOptions* options = nullptr;
    HRESULT hr = ParseOptions(static_cast<int>(argv.size()), argv.data(), &table, &options);
    EXPECT_EQ(hr, S_OK);
    if (hr != S_OK) {
      return hr;
    }
    IWQCA* ca = nullptr;
    EXPECT_EQ(GetToolCryptoAccess(&ca, 2), S_OK);
    EXPECT_EQ(WQACC_CreateAccessFile(file_.Put()), S_OK);
    EXPECT_EQ(file_->InitNew(nullptr), S_OK);
    EXPECT_EQ(file_->GenerateKeys(ca), S_OK);
    EXPECT_EQ(file_->GetWrappings(wrappings_.Put()), S_OK);
    EXPECT_EQ(file_->GetEncKey(key_.Put()), S_OK);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    hr = CreateMandatoryAccessFile(options, ca, wrappings_.Get(), key_.Get(), 0, 1, 0, 0,
                                   &records_, 0, kWQPolicyPasswordRules,
                                   g_MandatoryAccessOptionTable);
    fflush(stdout);
    fflush(stderr);
    *output = testing::internal::GetCapturedStdout();
    *output += testing::internal::GetCapturedStderr();
    FreeParsedOptions(options);
    return hr;
  }

  // The names (common names) of the certificates the accesses were made of.
  std::vector<std::string> Holders() {
    std::vector<std::string> names;
    for (const WQAccessRecord* record : records_.items) {
      const std::string label = Narrow(record->label);
      for (const char* name : {"alice", "bob", "carol"}) {
        if (label.find(name) != std::string::npos) {
          names.push_back(name);
        }
      }
    }
    return names;
  }

  static vyrtest::TempDir* store_;
  std::vector<WQPolicyValueRow> rows_;
  vyrtest::TempDir registry_;
  WQComPtr<iAccessFile> file_;
  WQComPtr<iCtlWrappings> wrappings_;
  WQComPtr<iEncryptionKey> key_;
  WQAccessRecordList records_;
};

vyrtest::TempDir* TokenEngine::store_ = nullptr;

std::wstring TokenValue(const std::string& value) { return Wide(value); }

TEST_F(TokenEngine, CertificatesChosenByIndexOrAll) {
  const std::string pin = kPin;
  struct Case {
    std::string name;
    std::vector<std::wstring> words;
    std::vector<std::string> holders;  // empty: one of alice and bob
  };
  // The token lists its objects in an order of its own, which may change
  // when the library is loaded again: the index cases run within one engine
  // run, where the order holds.
  const std::vector<Case> cases = {
      // Quiet: every certificate of the token whatever the index, its label
      // matched in any case; the key without certificate gives none.
      {"all", {L"-q", L"-t", TokenValue("alpha;a;1;" + pin)}, {"alice", "bob"}},
      // The first and the second certificate are two certificates.
      {"firstAndSecond",
       {L"-t", TokenValue("Alpha;a;1;" + pin), L"-t", TokenValue("Alpha;a;2;" + pin)},
       {"alice", "bob"}},
      // Past the last: the last, which the second occurrence finds already
      // added (reported, not added twice).
      {"secondAndBeyond",
       {L"-t", TokenValue("Alpha;a;2;" + pin), L"-t", TokenValue("Alpha;a;9;" + pin)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != cases.front().name) {
      TearDown();
      SetUp();
    }
    std::string output;
    ASSERT_EQ(Engine(c.words, &output), S_OK) << output;
    EXPECT_EQ(output.find(pin), std::string::npos) << output;
    std::vector<std::string> holders = Holders();
    EXPECT_EQ(wrappings_->GetCount(), records_.items.size());
    if (!c.holders.empty()) {
      std::sort(holders.begin(), holders.end());
      EXPECT_EQ(holders, c.holders);
    } else {
      ASSERT_EQ(holders.size(), 1u);
      EXPECT_TRUE(holders[0] == "alice" || holders[0] == "bob") << holders[0];
    }
  }
}

TEST_F(TokenEngine, WrongOccurrencesAddNothing) {
  const std::string pin = kPin;
  struct Case {
    std::string name;
    std::vector<std::wstring> words;
    HRESULT result;
    std::string says;  // printed as well, when not empty
  };
  const std::vector<Case> cases = {
      // An unknown label ends the adding: nothing was added.
      {"unknownLabel", {L"-q", L"-t", TokenValue("Gamma;a;1;" + pin)}, E_CANCEL,
       "No token with the label Gamma is present."},
      {"pinLeftOut", {L"-q", L"-t", L"Alpha;a"}, E_CMD_MISSING_ARG, ""},
      // A PIN given is tried once.
      {"wrongPin", {L"-q", L"-t", L"Alpha;a;1;000000"}, E_CKR_PIN_INCORRECT, ""},
      {"noCertificate", {L"-q", L"-t", TokenValue("Bare;a;1;" + pin)},
       E_WQ_NO_CERTIFICATES_IN_FILE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != cases.front().name) {
      TearDown();
      SetUp();
    }
    std::string output;
    EXPECT_EQ(Engine(c.words, &output), c.result) << output;
    EXPECT_EQ(wrappings_->GetCount(), 0u);
    EXPECT_TRUE(records_.items.empty());
    if (!c.says.empty()) {
      EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
  }
}

TEST_F(TokenEngine, RefusedByPolicy) {
  // DisableCspAccess is set by default; DisableTokenAccess as well refuses.
  ASSERT_EQ(WQPOL_SetOverrideBool(kWQPolicyDisableTokenAccess, 1), S_OK);
  std::string output;
  EXPECT_EQ(Engine({L"-q", L"-t", TokenValue(std::string("Alpha;a;1;") + kPin)}, &output),
            E_WQ_TOKEN_ACCESS_REFUSED)
      << output;
  EXPECT_EQ(wrappings_->GetCount(), 0u);
}

}  // namespace

}  // namespace cmd_createmandatory_token_engine_test
