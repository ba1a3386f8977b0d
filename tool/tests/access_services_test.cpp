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

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqaccwalk.h"
#include "access/wqenckey.h"
#include "access/wqpwdquality.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqcom.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "consoleinput.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqtlv.h"
#include "sandboxcases.h"
#include "testenv.h"
#include "tool/accesstools.h"
#include "tool/commands.h"
#include "tool/console.h"
#include "tool/mandatory.h"
#include "tool/options.h"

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

using consoleinput::StdinFrom;
using consoleinput::TerminalInput;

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

// A new password is asked for under the rules text of the policies; a
// policy that sets the text empty leaves no blank line before the prompt.
TEST_F(ToolAccessServices, NewPasswordPromptFollowsTheRulesText) {
  ASSERT_EQ(WQPOL_SetOverrideBool(kWQPolicyDisableKeyboardDriver, 0), S_OK);
  std::vector<const wchar_t*> texts = {L"", L"New password for %ls: ", L"Again: ", nullptr};
  ConsoleUseStringTable(texts.data());
  const std::string password = "Adm-Pass#1041xy";
  const struct {
    const wchar_t* rules;
    std::string before;
  } cases[] = {{L"", ""}, {L"Use four words", "Use four words\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    WQPOL_RemoveOverride(kWQPolicyVyrPwdFirst + 12);
    ASSERT_EQ(WQPOL_SetOverrideString(kWQPolicyVyrPwdFirst + 12, c.rules), S_OK);
    WQBstr got = nullptr;
    HRESULT hr = E_FAIL;
    testing::internal::CaptureStdout();
    {
      TerminalInput input({password, password});
      hr = AskNewPassword(1, 2, L"Admin", 1, &got, kWQPolicyVyrPwdFirst);
    }
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(hr, S_OK) << out;
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::wstring(got), std::wstring(password.begin(), password.end()));
    ConsoleFreeSecretBstr(got);
    EXPECT_EQ(out.rfind(c.before + "New password for Admin: ", 0), 0u) << out;
  }
  WQPOL_RemoveOverride(kWQPolicyVyrPwdFirst + 12);
  ConsoleSetTextProvider(nullptr);
  ConsoleSetTextFree(nullptr);
}

// Access files on disk need the installation's record-protection key: the
// cases run in a sandboxed copy of this program.
TEST(AccessFileLoadingOutside, RunsInTheSandbox) {
  if (vyrtest::InRecordKeySandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  vyrtest::RunSelfWithRecordKey("AccessFileLoading.*");
}

// Two access files in a folder of their own: main.yaf with an access
// through other.yaf, which it names without a folder.
class AccessFileLoading : public ToolAccessServices {
 protected:
  void SetUp() override {
    if (!vyrtest::InRecordKeySandbox()) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    ASSERT_EQ(getcwd(savedCwd_, sizeof savedCwd_), savedCwd_);
    ToolAccessServices::SetUp();
    ASSERT_EQ(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()), S_OK);
    IWQCA* ca = nullptr;
    ASSERT_EQ(GetToolCryptoAccess(&ca, 2), S_OK);
    WQComPtr<iAccessFile> other = NewFile(ca);
    ASSERT_TRUE(other);
    WQComPtr<iAccessFile> main = NewFile(ca);
    ASSERT_TRUE(main);
    WQComPtr<iCtlWrappings> wrappings;
    WQComPtr<iEncryptionKey> key;
    ASSERT_EQ(main->GetWrappings(wrappings.Put()), S_OK);
    ASSERT_EQ(main->GetEncKey(key.Put()), S_OK);
    WQBstr name = WQBSTR_Alloc(L"other.yaf");
    ASSERT_EQ(WQACC_AddAccessFileAccess(ca, wrappings.Get(), key.Get(), other.Get(), name, 0,
                                        nullptr, nullptr),
              S_OK);
    WQBSTR_Free(name);
    ASSERT_EQ(other->GetId(otherId_), S_OK);
    ASSERT_EQ(main->GetId(mainId_), S_OK);
    ASSERT_EQ(other->SaveToFile(W(files_ / "other.yaf").c_str()), S_OK);
    ASSERT_EQ(main->SaveToFile(W(files_ / "main.yaf").c_str()), S_OK);
    key->ReleaseHandle(ca);
    WQComPtr<iEncryptionKey> otherKey;
    ASSERT_EQ(other->GetEncKey(otherKey.Put()), S_OK);
    otherKey->ReleaseHandle(ca);
    vyrtest::WriteFile(files_ / "damaged.yaf", std::string(300, 'x'));
    // Names without a folder are not looked for beside the files.
    ASSERT_EQ(chdir(elsewhere_.path().c_str()), 0);
  }
  void TearDown() override {
    if (!vyrtest::InRecordKeySandbox()) {
      return;
    }
    EXPECT_EQ(chdir(savedCwd_), 0);
    ToolAccessServices::TearDown();
  }
  static std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
  // A new file with one password access (a file without access is not
  // saved).
  static WQComPtr<iAccessFile> NewFile(IWQCA* ca) {
    WQComPtr<iAccessFile> file;
    WQComPtr<iCtlWrappings> wrappings;
    WQComPtr<iEncryptionKey> key;
    if (WQACC_CreateAccessFile(file.Put()) != S_OK || file->InitNew(nullptr) != S_OK ||
        file->GenerateKeys(ca) != S_OK || file->SetLabel(L"Test") != S_OK || file->GetWrappings(wrappings.Put()) != S_OK ||
        file->GetEncKey(key.Put()) != S_OK) {
      return WQComPtr<iAccessFile>();
    }
    WQBstr label = WQBSTR_Alloc(L"Owner");
    WQBstr password = WQBSTR_Alloc(L"Own-Pass#5150");
    const HRESULT hr =
        WQACC_AddPasswordAccess(ca, wrappings.Get(), key.Get(), label, 0, password, 0, 0x02, nullptr);
    WQBSTR_Free(label);
    WQBSTR_Free(password);
    return hr == S_OK ? file : WQComPtr<iAccessFile>();
  }
  static std::vector<uint8_t> IdOf(iAccessFile* file) {
    uint8_t id[16] = {};
    EXPECT_EQ(file->GetId(id), S_OK);
    return std::vector<uint8_t>(id, id + 16);
  }
  // The ids of the files attached to the indirect accesses of the file.
  static std::vector<std::vector<uint8_t>> AttachedIds(iAccessFile* file) {
    WQComPtr<iCtlWrappings> wrappings;
    EXPECT_EQ(file->GetWrappings(wrappings.Put()), S_OK);
    iAccessFile** files = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(WQACC_ListAttachedAccessFiles(wrappings.Get(), nullptr, &files, &count), S_OK);
    std::vector<std::vector<uint8_t>> ids;
    for (uint32_t i = 0; i < count; ++i) {
      ids.push_back(IdOf(files[i]));
      files[i]->Release();
    }
    free(files);
    return ids;
  }
  // Parsed words of the import command (-q, -f FILE), whose table has a
  // file option like those an access-file prompt serves.
  static WQParsedOptions* Parse(std::vector<std::wstring> words) {
    words.insert(words.begin(), L"ip");
    std::vector<wchar_t*> argv;
    for (std::wstring& w : words) {
      argv.push_back(w.data());
    }
    WQParsedOptions* options = nullptr;
    EXPECT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &g_ImportPoliciesOptions,
                           &options),
              S_OK);
    return options;
  }

  vyrtest::TempDir files_;
  vyrtest::TempDir elsewhere_;
  char savedCwd_[4096] = {};
  uint8_t mainId_[16] = {};
  uint8_t otherId_[16] = {};
};

TEST_F(AccessFileLoading, LoadsTheFileWithTheFilesItNamesBesideIt) {
  const std::wstring path = W(files_ / "main.yaf");
  WQBstr resolved = nullptr;
  WQComPtr<iAccessFile> file;
  HRESULT status = E_FAIL;
  ASSERT_EQ(LoadAccessFileForTool(path.c_str(), &resolved, file.Put(), &status), S_OK);
  EXPECT_EQ(status, S_OK);
  ASSERT_NE(resolved, nullptr);
  EXPECT_STREQ(resolved, path.c_str());
  WQBSTR_Free(resolved);
  ASSERT_TRUE(file);
  EXPECT_EQ(IdOf(file.Get()), std::vector<uint8_t>(mainId_, mainId_ + 16));
  EXPECT_EQ(AttachedIds(file.Get()),
            (std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(otherId_, otherId_ + 16)}));

  // The outs are optional.
  status = E_FAIL;
  EXPECT_EQ(LoadAccessFileForTool(path.c_str(), nullptr, nullptr, &status), S_OK);
  EXPECT_EQ(status, S_OK);
}

TEST_F(AccessFileLoading, AFileThatDoesNotLoadIsAStatusNotAFailure) {
  for (const std::string& name : {files_ / "absent.yaf", files_ / "damaged.yaf"}) {
    WQBstr resolved = nullptr;
    iAccessFile* file = nullptr;
    HRESULT status = S_OK;
    EXPECT_EQ(LoadAccessFileForTool(W(name).c_str(), &resolved, &file, &status), S_OK) << name;
    EXPECT_LT(status, 0) << name;
    EXPECT_EQ(resolved, nullptr) << name;
    EXPECT_EQ(file, nullptr) << name;
  }
  HRESULT status = S_OK;
  EXPECT_EQ(LoadAccessFileForTool(nullptr, nullptr, nullptr, &status), E_INVALIDARG);
}

TEST_F(AccessFileLoading, PromptTriesTheOptionThenAsksUpToThreeTimes) {
  const std::string good = files_ / "main.yaf";
  const std::string bad = files_ / "absent.yaf";
  struct Case {
    std::vector<std::wstring> words;
    std::string input;
    HRESULT result;  // S_OK: main.yaf is loaded; 1: the failed load's status
    int errorLines;  // names that failed and were shown before the next prompt
  };
  const Case cases[] = {
      // Quiet never asks: no name, or the name given does not load.
      {{L"-q"}, good + "\n", E_CMD_MISSING_SWITCH, 0},
      {{L"-q", L"-f", W(bad)}, good + "\n", 1, 0},
      {{L"-q", L"-f", W(good)}, "", S_OK, 0},
      // The option's name first, then asked names: three prompts after it.
      {{L"-f", W(bad)}, bad + "\n" + good + "\n", S_OK, 2},
      {{L"-f", W(bad)}, bad + "\n" + bad + "\n" + bad + "\n" + good + "\n", 1, 3},
      // Without the option the first name is asked: two more after it.
      {{}, bad + "\n" + bad + "\n" + bad + "\n" + good + "\n", 1, 2},
      {{}, good + "\n", S_OK, 0},
      // The end of input ends the prompting with the prompt's failure.
      {{}, bad + "\n", E_CANCEL, 1},
  };
  for (const Case& c : cases) {
    WQParsedOptions* options = Parse(c.words);
    ASSERT_NE(options, nullptr);
    StdinFrom input(c.input);
    WQBstr path = nullptr;
    WQComPtr<iAccessFile> file;
    testing::internal::CaptureStdout();
    const HRESULT hr = PromptAccessFile(0x601C2, options, L'f', &path, file.Put());
    fflush(stdout);
    const std::string shown = testing::internal::GetCapturedStdout();
    FreeParsedOptions(options);
    const std::string what = c.input + " " + std::to_string(c.words.size());
    if (c.result == 1) {
      HRESULT status = S_OK;
      ASSERT_EQ(LoadAccessFileForTool(W(bad).c_str(), nullptr, nullptr, &status), S_OK);
      EXPECT_EQ(hr, status) << what;
    } else {
      EXPECT_EQ(hr, c.result) << what;
    }
    if (c.result == S_OK) {
      ASSERT_TRUE(file) << what;
      EXPECT_EQ(IdOf(file.Get()), std::vector<uint8_t>(mainId_, mainId_ + 16));
      ASSERT_NE(path, nullptr);
      EXPECT_STREQ(path, W(good).c_str());
    } else {
      EXPECT_FALSE(file) << what;
      EXPECT_EQ(path, nullptr) << what;
    }
    WQBSTR_Free(path);
    // Each shown failure is one line of its own.
    size_t lines = 0;
    for (size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 1)) {
      ++lines;
    }
    EXPECT_EQ(static_cast<int>(lines), c.errorLines) << what << "\n" << shown;
  }
}

}  // namespace

}  // namespace access_services_test
