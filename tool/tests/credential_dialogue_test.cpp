// The credential dialogue against a real access file: passwords, a PKCS #12
// key file made by OpenSSL and a token of a SoftHSM2 store of the test's
// own, chosen and typed on a pseudo-terminal as a person would, or given as
// the sub-fields of an option. The content key opens only with a right
// secret through an access that may be used here; what opened it is handed
// out.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqenckey.h"
#include "access/wqwrap.h"
#include "consoleinput.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqcom.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "msgcatalog.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqtlv.h"
#include "sandboxcases.h"
#include "testenv.h"
#include "tool/accesstools.h"
#include "tooltest.h"
#include "tool/commands.h"
#include "tool/mandatory.h"
#include "tool/options.h"

namespace credential_dialogue_test {

namespace {

using consoleinput::TerminalInput;
using consoleinput::Typed;

constexpr const char* kPin = "583016";
constexpr const char* kKeyFilePassword = "Kf-Secret#77";
constexpr uint32_t kPolicyTokens = 62;
constexpr uint32_t kPolicyRestrictAllowRecovery = 55;
constexpr uint32_t kPolicyDisableSOCommandsMode = 165;

// The accesses of the file: label, password, flags.
struct PasswordAccess {
  const wchar_t* label;
  const wchar_t* password;
  uint32_t flags;
};
const PasswordAccess kPasswords[] = {
    {L"Admin", L"Adm-Pass#1041", WQACCFLAG_ADMIN},
    {L"Helper", L"Help-Pass#2203", 0},
    {L"Rescue", L"Resc-Pass#3377", WQACCFLAG_RECOVERY},
};

using tooltest::kSoftHsm;
using tooltest::Narrow;
using tooltest::Wide;

// A table with the quiet switch and -o KIND;NAME;SECRET.
WQOptionTable DialogueTable() {
  WQOptionTable table = g_CreateMandatoryOptions;
  for (WQOptionRow& row : table.rows) {
    if (row.letter == 0) {
      row = WQOptionRow{};
      row.letter = L'o';
      row.type = eWQOption_Composite;
      row.longName = L"open";
      row.maxCount = 1;
      row.fields[0].type = eWQOption_String;
      row.fields[0].required = 1;
      row.fields[1].type = eWQOption_String;
      row.fields[2].type = eWQOption_String;
      row.fields[2].secret = 1;
      break;
    }
  }
  return table;
}

// Access files on disk need the installation's record-protection key: the
// cases run in a sandboxed copy of this program.
TEST(CredentialDialogueOutside, RunsInTheSandbox) {
  if (vyrtest::InRecordKeySandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  vyrtest::RunSelfWithRecordKey("CredentialDialogue.*");
}

// How secrets are tried, with attempts scripted: a token with a PIN pad of
// its own takes the first try there, and only a wrong PIN leads to the next
// try, which is typed; PasswordsAttempts counts every try.
TEST(SecretTries, ThePinPadIsTheFirstTry) {
  std::vector<WQPolicyValueRow> rows;
  tooltest::StartProductPolicies(&rows, true);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  tooltest::OpenEnglishCatalogue();
  ASSERT_EQ(WQPOL_SetOverrideBool(kWQPolicyDisableKeyboardDriver, 1), S_OK);
  constexpr HRESULT kWrong = E_CKR_PIN_INCORRECT;
  struct Case {
    const char* what;
    int32_t attempts;
    bool pad;
    bool quiet;
    const wchar_t* given;
    std::vector<HRESULT> answers;  // of the tries in order
    HRESULT result;
    std::vector<std::string> tries;  // "pad" or the secret tried
    size_t reported;                 // failures shown between tries
  };
  const Case cases[] = {
      {"the pad takes the PIN", 3, true, false, nullptr, {S_OK}, S_OK, {"pad"}, 0},
      {"a wrong PIN on the pad is the first of three tries", 3, true, false, nullptr, {kWrong, kWrong, kWrong},
       kWrong, {"pad", "1111", "2222"}, 2},
      {"a wrong PIN on the pad, then a right one typed", 3, true, false, nullptr, {kWrong, S_OK}, S_OK,
       {"pad", "1111"}, 1},
      {"the pad cancelled ends the tries", 3, true, false, nullptr, {E_CKR_FUNCTION_CANCELED},
       E_CKR_FUNCTION_CANCELED, {"pad"}, 0},
      {"a locked token on the pad ends the tries", 3, true, false, nullptr, {E_CKR_PIN_LOCKED}, E_CKR_PIN_LOCKED,
       {"pad"}, 0},
      {"one try allowed: the pad alone", 1, true, false, nullptr, {kWrong}, kWrong, {"pad"}, 0},
      {"quiet mode types nothing after the pad", 3, true, true, nullptr, {kWrong}, E_CMD_MISSING_SWITCH, {"pad"},
       0},
      {"no try allowed", 0, true, false, nullptr, {}, kWrong, {}, 0},
      {"without a pad every try is typed", 3, false, false, nullptr, {kWrong, kWrong, kWrong}, kWrong,
       {"1111", "2222", "3333"}, 2},
      {"another failure of a typed try ends them", 3, false, false, nullptr, {E_CKR_PIN_LOCKED},
       E_CKR_PIN_LOCKED, {"1111"}, 0},
      {"a PIN given is tried alone", 3, true, false, L"9999", {kWrong}, kWrong, {"9999"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(WQPOL_RemoveOverride(kWQPolicyPasswordsAttempts), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideInt(kWQPolicyPasswordsAttempts, c.attempts), S_OK);
    std::vector<std::string> tries;
    WQBstr used = nullptr;
    HRESULT hr = E_FAIL;
    std::string shown;
    {
      consoleinput::TerminalInput input(std::vector<std::string>{"1111", "2222", "3333"});
      testing::internal::CaptureStdout();
      hr = TryDialogueSecrets(c.given, c.quiet, 0x601D8, nullptr, kWrong, c.pad, &used,
                              [&](const WQBstr secret) {
                                tries.push_back(secret == nullptr ? "pad" : Narrow(secret));
                                const size_t n = tries.size() - 1;
                                return n < c.answers.size() ? c.answers[n] : kWrong;
                              });
      fflush(stdout);
      shown = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(tries, c.tries);
    size_t reported = 0;
    const std::string line = tooltest::ErrorLine(kWrong);
    for (size_t at = shown.find(line); at != std::string::npos; at = shown.find(line, at + 1)) {
      ++reported;
    }
    EXPECT_EQ(reported, c.reported) << shown;
    // The secret that opened is handed out; after the pad there is none.
    const bool typedOpened = SUCCEEDED(c.result) && c.tries.back() != "pad";
    EXPECT_EQ(used != nullptr, typedOpened);
    if (used != nullptr) {
      EXPECT_EQ(Narrow(used), c.tries.back());
      ConsoleFreeSecretBstr(used);
    }
  }
  WQRES_CloseCatalog();
  tooltest::StopProductPolicies();
}

class CredentialDialogue : public ::testing::Test {
 protected:
  // Token Alpha holds alice's key and certificate; a key file holds the
  // key and certificate of "Key File".
  static void SetUpTestSuite() {
    if (!vyrtest::InRecordKeySandbox()) {
      return;
    }
    store_ = new vyrtest::TempDir();
    tooltest::UseTokenStore(*store_);
    ASSERT_FALSE(HasFatalFailure());
    const std::string pin = kPin;
    const std::string script =
        "cd '" + store_->path() + "' && " + tooltest::InitTokenCommand("Alpha", pin) + " && " +
        tooltest::TokenKeyCommand("Alpha", "alice", "a1", pin) + " && " +
        tooltest::TokenCertificateCommand("Alpha", "alice", "a1", pin) +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout kf.key -out kf.pem"
        " -subj '/CN=Key File' -days 30 -addext keyUsage=critical,keyEncipherment"
        " -addext basicConstraints=critical,CA:FALSE 2>/dev/null"
        " && openssl pkcs12 -export -legacy -in kf.pem -inkey kf.key -out kf.p12 -passout pass:" +
        std::string(kKeyFilePassword);
    vyrtest::ProcessResult r = vyrtest::RunProcess({"/bin/sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    tooltest::OpenEnglishCatalogue();
  }
  static void TearDownTestSuite() {
    if (!vyrtest::InRecordKeySandbox()) {
      return;
    }
    WQRES_CloseCatalog();
    unsetenv("SOFTHSM2_CONF");
    delete store_;
  }

  void SetUp() override {
    if (!vyrtest::InRecordKeySandbox()) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    ASSERT_EQ(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()), S_OK);
    // Rows the product fixes are settable here, as an administrator of
    // another edition could set them.
    tooltest::StartProductPolicies(&rows_, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(WQPOL_AddOverrideListItem(kPolicyTokens, kSoftHsm, L""), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideBool(kWQPolicyDisableKeyboardDriver, 1), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideInt(kWQPolicyPasswordsAttempts, 3), S_OK);
    const std::string registry = dir_ / "r";
    ASSERT_EQ(WQREG_SetFilePaths(Wide(registry + ".m").c_str(), Wide(registry + ".u").c_str(),
                                 Wide(registry + ".s").c_str()),
              S_OK);
    MakeAccessFile();
    // The dialogue starts with a crypto access object that holds no key.
    ReleaseDeferredKeys();
    ReleaseToolCryptoAccess();
  }
  void TearDown() override {
    if (!vyrtest::InRecordKeySandbox()) {
      return;
    }
    key_.Reset();
    wrappings_.Reset();
    file_.Reset();
    ReleaseDeferredKeys();
    ReleaseToolCryptoAccess();
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
    tooltest::StopProductPolicies();
  }

  // The three password accesses, the key file's certificate as an
  // administrator access and alice's certificate without role.
  void MakeAccessFile() {
    IWQCA* ca = nullptr;
    ASSERT_EQ(GetToolCryptoAccess(&ca, 2), S_OK);
    WQComPtr<iAccessFile> file;
    WQComPtr<iCtlWrappings> wrappings;
    WQComPtr<iEncryptionKey> key;
    ASSERT_EQ(WQACC_CreateAccessFile(file.Put()), S_OK);
    ASSERT_EQ(file->InitNew(nullptr), S_OK);
    ASSERT_EQ(file->GenerateKeys(ca), S_OK);
    ASSERT_EQ(file->SetLabel(L"Dialogue"), S_OK);
    ASSERT_EQ(file->GetWrappings(wrappings.Put()), S_OK);
    ASSERT_EQ(file->GetEncKey(key.Put()), S_OK);
    for (const PasswordAccess& p : kPasswords) {
      WQBstr label = WQBSTR_Alloc(p.label);
      WQBstr password = WQBSTR_Alloc(p.password);
      ASSERT_EQ(WQACC_AddPasswordAccess(ca, wrappings.Get(), key.Get(), label, 0, password, 0,
                                        p.flags, nullptr),
                S_OK);
      WQBSTR_Free(label);
      WQBSTR_Free(password);
    }
    WQAccessRecordList records;
    const WQAccessRole admin{1, 1, 0, 1, 0};
    const WQAccessRole none{1, 1, 0, 0, 0};
    testing::internal::CaptureStdout();
    const HRESULT kf = AddCertificateFileAccess(ca, wrappings.Get(), key.Get(),
                                                Wide(*store_ / "kf.pem").c_str(), 0, nullptr,
                                                admin, 0, &records);
    const HRESULT alice = AddCertificateFileAccess(ca, wrappings.Get(), key.Get(),
                                                   Wide(*store_ / "alice.der").c_str(), 0,
                                                   nullptr, none, 0, &records);
    testing::internal::GetCapturedStdout();
    ReleaseAccessRecordList(&records);
    ASSERT_EQ(kf, S_OK);
    ASSERT_EQ(alice, S_OK);
    path_ = dir_ / "a.yaf";
    ASSERT_EQ(file->SaveToFile(Wide(path_).c_str()), S_OK);
    key->ReleaseHandle(ca);
  }

  // The access file as loaded anew: its content key has no handle.
  void Load() {
    key_.Reset();
    wrappings_.Reset();
    file_.Reset();
    HRESULT status = E_FAIL;
    ASSERT_EQ(LoadAccessFileForTool(Wide(path_).c_str(), nullptr, file_.Put(), &status), S_OK);
    ASSERT_EQ(status, S_OK);
    ASSERT_EQ(file_->GetWrappings(wrappings_.Put()), S_OK);
    ASSERT_EQ(file_->GetEncKey(key_.Put()), S_OK);
    ASSERT_FALSE(key_->HasHandle());
  }

  static WQParsedOptions* Parse(std::vector<std::wstring> words) {
    static const WQOptionTable table = DialogueTable();
    words.insert(words.begin(), L"x");
    std::vector<wchar_t*> argv;
    for (std::wstring& w : words) {
      argv.push_back(w.data());
    }
    WQParsedOptions* options = nullptr;
    EXPECT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &table, &options), S_OK);
    return options;
  }

  // Runs the dialogue on the loaded file; *shown gets what it printed.
  HRESULT Open(const std::vector<std::wstring>& words, uint32_t optionFlags,
               WQChosenCredential* out, std::string* shown) {
    Load();
    WQParsedOptions* options = Parse(words);
    IWQCA* ca = nullptr;
    EXPECT_EQ(GetToolCryptoAccess(&ca, 2), S_OK);
    testing::internal::CaptureStdout();
    const HRESULT hr = OpenWithChosenCredential(options, L'o', ca, wrappings_.Get(), key_.Get(),
                                                optionFlags, out);
    fflush(stdout);
    *shown = testing::internal::GetCapturedStdout();
    FreeParsedOptions(options);
    return hr;
  }

  static std::vector<uint8_t> IdOf(const wchar_t* label) {
    IWQCA* ca = nullptr;
    EXPECT_EQ(GetToolCryptoAccess(&ca, 2), S_OK);
    WQBstr text = WQBSTR_Alloc(label);
    uint8_t id[16] = {};
    EXPECT_EQ(ca->DigestText(text, id), S_OK);
    WQBSTR_Free(text);
    return std::vector<uint8_t>(id, id + 16);
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++n;
    }
    return n;
  }

  static vyrtest::TempDir* store_;
  std::vector<WQPolicyValueRow> rows_;
  vyrtest::TempDir dir_;
  std::string path_;
  WQComPtr<iAccessFile> file_;
  WQComPtr<iCtlWrappings> wrappings_;
  WQComPtr<iEncryptionKey> key_;
};

vyrtest::TempDir* CredentialDialogue::store_ = nullptr;

TEST_F(CredentialDialogue, PasswordChosenAndTypedOpensThenTheKeyStaysLoaded) {
  WQChosenCredential chosen{};
  std::string shown;
  {
    // Kind letter, the first password access of the list, a wrong password,
    // then the right one.
    TerminalInput input(std::vector<Typed>{
        {"p", false}, {"1", false}, {"Wrong-Pass#0", true}, {"Adm-Pass#1041", true}});
    ASSERT_EQ(Open({}, 0, &chosen, &shown), S_OK) << shown;
  }
  EXPECT_TRUE(key_->HasHandle());
  EXPECT_EQ(chosen.kind, WQCRED_PASSWORD);
  EXPECT_EQ(Narrow(chosen.label), "Admin");
  EXPECT_EQ(Narrow(chosen.secret), "Adm-Pass#1041");
  EXPECT_EQ(chosen.flagPosition, 1u);
  EXPECT_EQ(std::vector<uint8_t>(chosen.accessId, chosen.accessId + 16), IdOf(L"Admin"));
  EXPECT_NE(chosen.keyHandle, 0u);
  // The list offered the three password accesses, and the wrong password
  // was shown once.
  for (const PasswordAccess& p : kPasswords) {
    EXPECT_NE(shown.find(Narrow(p.label)), std::string::npos) << shown;
  }
  EXPECT_EQ(Count(shown, tooltest::ErrorLine(E_WQ_CHECK_VECTOR_FAILED)), 1u) << shown;
  FreeChosenCredential(&chosen);

  // The password key is still in the crypto access object: the file opens
  // again without a question.
  ASSERT_EQ(Open({}, 0, &chosen, &shown), S_OK) << shown;
  EXPECT_EQ(chosen.kind, WQCRED_INSTALLED_KEY);
  EXPECT_EQ(chosen.flagPosition, 1u);
  EXPECT_TRUE(key_->HasHandle());
  FreeChosenCredential(&chosen);
  // Unless the caller wants a credential of its own: then quiet mode needs
  // the option.
  EXPECT_EQ(Open({L"-q"}, WQCRED_NO_INSTALLED_KEY, &chosen, &shown), E_CMD_MISSING_SWITCH);
  EXPECT_FALSE(key_->HasHandle());
}

TEST_F(CredentialDialogue, WrongPasswordsEndAfterTheAttemptsThePolicyAllows) {
  ASSERT_EQ(WQPOL_RemoveOverride(kWQPolicyPasswordsAttempts), S_OK);
  ASSERT_EQ(WQPOL_SetOverrideInt(kWQPolicyPasswordsAttempts, 2), S_OK);
  WQChosenCredential chosen{};
  std::string shown;
  {
    TerminalInput input(std::vector<Typed>{{"Wrong-1", true}, {"Wrong-2", true}, {"Adm-Pass#1041", true}});
    EXPECT_EQ(Open({L"-o", L"p;Admin"}, 0, &chosen, &shown), E_WQ_CHECK_VECTOR_FAILED);
  }
  EXPECT_FALSE(key_->HasHandle());
  EXPECT_EQ(chosen.label, nullptr);
  // Shown between tries, not after the last.
  EXPECT_EQ(Count(shown, tooltest::ErrorLine(E_WQ_CHECK_VECTOR_FAILED)), 1u) << shown;

  // A password given with the option is tried once.
  EXPECT_EQ(Open({L"-o", L"p;Admin;Wrong-3"}, 0, &chosen, &shown), E_WQ_CHECK_VECTOR_FAILED);
  EXPECT_FALSE(key_->HasHandle());
  // Typing needs the DisableKeyboardDriver policy.
  ASSERT_EQ(WQPOL_RemoveOverride(kWQPolicyDisableKeyboardDriver), S_OK);
  ASSERT_EQ(WQPOL_SetOverrideBool(kWQPolicyDisableKeyboardDriver, 0), S_OK);
  EXPECT_EQ(Open({L"-o", L"p;Admin"}, 0, &chosen, &shown), E_NOTIMPL);
}

TEST_F(CredentialDialogue, OnlyAccessesThatMayBeUsedHereOpen) {
  struct Case {
    const wchar_t* option;
    uint32_t optionFlags;
    bool anyByPolicy;
    bool recoveryListed;
    HRESULT result;
    uint32_t position;
  };
  const Case cases[] = {
      {L"p;Admin;Adm-Pass#1041", 0, false, false, S_OK, 1},
      {L"p;Helper;Help-Pass#2203", 0, false, false, E_WQ_ACCESS_NOT_ALLOWED_HERE, 0},
      {L"p;Helper;Help-Pass#2203", WQCRED_ANY_ACCESS, false, false, S_OK, 0},
      {L"p;Helper;Help-Pass#2203", 0, true, false, S_OK, 0},
      // A recovery access its user may not use: the unwrapping refuses it.
      {L"p;Rescue;Resc-Pass#3377", 0, false, false, E_WQ_WQKI_RECOVERY_ACCESS_DENIED, 2},
      {L"p;Rescue;Resc-Pass#3377", 0, false, true, S_OK, 2},
  };
  for (const Case& c : cases) {
    WQPOL_ClearOverrides();
    ASSERT_EQ(WQPOL_AddOverrideListItem(kPolicyTokens, kSoftHsm, L""), S_OK);
    if (c.anyByPolicy) {
      ASSERT_EQ(WQPOL_SetOverrideBool(kPolicyDisableSOCommandsMode, 1), S_OK);
    }
    // The current user, as the policy layer names it, or another one.
    vyrtest::ProcessResult who = vyrtest::RunProcess({"id", "-un"});
    ASSERT_EQ(who.status, 0);
    const std::string name = c.recoveryListed ? who.out.substr(0, who.out.find('\n')) : "someone-else";
    ASSERT_EQ(WQPOL_SetOverrideString(kPolicyRestrictAllowRecovery, Wide(name).c_str()), S_OK);
    WQChosenCredential chosen{};
    std::string shown;
    const HRESULT hr = Open({L"-o", c.option}, c.optionFlags, &chosen, &shown);
    const std::string what = Narrow(c.option) + " " + std::to_string(c.optionFlags);
    EXPECT_EQ(hr, c.result) << what << shown;
    EXPECT_EQ(key_->HasHandle() != 0, c.result == S_OK) << what;
    if (c.result == S_OK) {
      EXPECT_EQ(chosen.flagPosition, c.position) << what;
    } else {
      // Nothing of a refused credential is handed out.
      EXPECT_EQ(chosen.label, nullptr) << what;
      EXPECT_EQ(chosen.secret, nullptr) << what;
    }
    FreeChosenCredential(&chosen);
    ReleaseDeferredKeys();
    ReleaseToolCryptoAccess();
  }
}

TEST_F(CredentialDialogue, KeyFileFoundAndOpenedWithItsPassword) {
  const std::wstring p12 = Wide(*store_ / "kf.p12");
  WQChosenCredential chosen{};
  std::string shown;
  {
    // A name that does not exist is shown and asked again; then a wrong
    // password and the right one.
    TerminalInput input(std::vector<Typed>{{"k", false},
                                           {*store_ / "none.p12", false},
                                           {*store_ / "kf.p12", false},
                                           {"Wrong-Kf", true},
                                           {kKeyFilePassword, true}});
    ASSERT_EQ(Open({}, WQCRED_NO_INSTALLED_KEY, &chosen, &shown), S_OK) << shown;
  }
  EXPECT_TRUE(key_->HasHandle());
  EXPECT_EQ(chosen.kind, WQCRED_KEY_FILE);
  EXPECT_EQ(Narrow(chosen.label), Narrow(p12.c_str()));
  EXPECT_EQ(Narrow(chosen.secret), kKeyFilePassword);
  EXPECT_EQ(chosen.flagPosition, 1u);
  EXPECT_EQ(Count(shown, "none.p12"), 1u) << shown;
  EXPECT_EQ(Count(shown, tooltest::ErrorLine(E_WQ_WRONG_KEYFILE_PASSWORD)), 1u) << shown;
  FreeChosenCredential(&chosen);

  struct Case {
    std::vector<std::wstring> words;
    HRESULT result;
  };
  const Case cases[] = {
      {{L"-q", L"-o", L"k;" + p12 + L";" + Wide(kKeyFilePassword)}, S_OK},
      {{L"-q", L"-o", L"K;" + p12 + L";Wrong-Kf"}, E_WQ_WRONG_KEYFILE_PASSWORD},
      // Quiet: nothing is asked.
      {{L"-q", L"-o", L"k;" + p12}, E_CMD_MISSING_SWITCH},
      {{L"-q", L"-o", L"k"}, E_CMD_MISSING_SWITCH},
      {{L"-q", L"-o", L"k;" + Wide(*store_ / "none.p12") + L";x"}, E_FILE_NOT_FOUND},
      {{L"-q"}, E_CMD_MISSING_SWITCH},
      // A kind that is no letter of the three.
      {{L"-q", L"-o", L"x;" + p12 + L";x"}, E_CMD_BAD_FORMAT_ARG},
  };
  for (const Case& c : cases) {
    const HRESULT hr = Open(c.words, WQCRED_NO_INSTALLED_KEY, &chosen, &shown);
    EXPECT_EQ(hr, c.result) << Narrow(c.words.back().c_str()) << shown;
    EXPECT_EQ(key_->HasHandle() != 0, c.result == S_OK);
    FreeChosenCredential(&chosen);
    ReleaseDeferredKeys();
    ReleaseToolCryptoAccess();
  }
}

TEST_F(CredentialDialogue, TokenByLabelWithItsPin) {
  WQChosenCredential chosen{};
  std::string shown;
  {
    // Alice's access has no role: it opens only where any access may. The
    // only token is taken without a question; a wrong PIN first.
    TerminalInput input(std::vector<Typed>{{"t", false}, {"000000", true}, {kPin, true}});
    ASSERT_EQ(Open({}, WQCRED_NO_INSTALLED_KEY | WQCRED_ANY_ACCESS, &chosen, &shown), S_OK)
        << shown;
  }
  EXPECT_TRUE(key_->HasHandle());
  EXPECT_EQ(chosen.kind, WQCRED_TOKEN);
  EXPECT_EQ(Narrow(chosen.label), "Alpha");
  EXPECT_EQ(Narrow(chosen.secret), kPin);
  EXPECT_EQ(chosen.flagPosition, 0u);
  EXPECT_EQ(Count(shown, tooltest::ErrorLine(E_CKR_PIN_INCORRECT)), 1u) << shown;
  FreeChosenCredential(&chosen);
  ReleaseDeferredKeys();
  ReleaseToolCryptoAccess();

  // By label, whatever its case; an unknown label is named.
  const std::wstring pin = Wide(kPin);
  EXPECT_EQ(Open({L"-q", L"-o", L"t;aLPHA;" + pin}, WQCRED_NO_INSTALLED_KEY | WQCRED_ANY_ACCESS,
                 &chosen, &shown),
            S_OK);
  FreeChosenCredential(&chosen);
  ReleaseDeferredKeys();
  ReleaseToolCryptoAccess();
  EXPECT_EQ(Open({L"-q", L"-o", L"t;Beta;" + pin}, WQCRED_NO_INSTALLED_KEY | WQCRED_ANY_ACCESS,
                 &chosen, &shown),
            E_NOTFOUND);
  // Without the token source the kind is not on offer.
  ASSERT_EQ(WQPOL_SetOverrideBool(kWQPolicyDisableTokenAccess, 1), S_OK);
  EXPECT_EQ(Open({L"-q", L"-o", L"t;Alpha;" + pin}, WQCRED_NO_INSTALLED_KEY | WQCRED_ANY_ACCESS,
                 &chosen, &shown),
            E_WQ_NO_ACCESS_MODE_AVAILABLE);
}

TEST_F(CredentialDialogue, WithoutACollectionTheCredentialBecomesKeys) {
  struct Case {
    std::wstring option;
    uint32_t kind;
    uint32_t origin;  // of the key in the crypto access object
  };
  const Case cases[] = {
      {L"p;Admin;Adm-Pass#1041", WQCRED_PASSWORD, 1},
      {L"k;" + Wide(*store_ / "kf.p12") + L";" + Wide(kKeyFilePassword), WQCRED_KEY_FILE, 2},
      {L"t;Alpha;" + Wide(kPin), WQCRED_TOKEN, 3},
  };
  for (const Case& c : cases) {
    WQParsedOptions* options = Parse({L"-q", L"-o", c.option});
    IWQCA* ca = nullptr;
    ASSERT_EQ(GetToolCryptoAccess(&ca, 2), S_OK);
    WQChosenCredential chosen{};
    EXPECT_EQ(LoadChosenCredential(options, L'o', ca, 0, &chosen), S_OK) << Narrow(c.option.c_str());
    FreeParsedOptions(options);
    EXPECT_EQ(chosen.kind, c.kind);
    WQCAKeyInfo info{};
    ASSERT_EQ(ca->GetKeyInfo(chosen.keyHandle, &info), S_OK) << Narrow(c.option.c_str());
    EXPECT_EQ(info.origin, c.origin);
    WQCA_ClearKeyInfo(&info);
    FreeChosenCredential(&chosen);
    ReleaseDeferredKeys();
    ReleaseToolCryptoAccess();
  }
  // A wrong key-file password loads nothing.
  WQParsedOptions* options = Parse({L"-q", L"-o", L"k;" + Wide(*store_ / "kf.p12") + L";Wrong"});
  IWQCA* ca = nullptr;
  ASSERT_EQ(GetToolCryptoAccess(&ca, 2), S_OK);
  WQChosenCredential chosen{};
  EXPECT_EQ(LoadChosenCredential(options, L'o', ca, 0, &chosen), E_WQ_WRONG_KEYFILE_PASSWORD);
  FreeParsedOptions(options);
  EXPECT_EQ(chosen.keyHandle, 0u);
}

}  // namespace

}  // namespace credential_dialogue_test
