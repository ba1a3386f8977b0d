// The accesses a cm run added, written back as cm options: the text is read
// by the response-file splitter and cm's own option table, and a second run
// of the engine on it adds the same accesses (labels, roles, marks, the
// same certificate and access file), while no typed secret reaches the
// text.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqenckey.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqcaaccess.h"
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
#include "tool/commandlog.h"
#include "tool/commands.h"
#include "tool/driver.h"
#include "tool/mandatory.h"
#include "tool/options.h"

namespace cmd_createmandatory_options_text_test {

namespace {

using tooltest::Narrow;
using tooltest::Wide;

// What identifies an access: kind, label, id, flags, access-file name.
using Access = std::tuple<uint32_t, std::string, std::vector<uint8_t>, uint32_t, std::string>;

// Access files on disk need the installation's record-protection key: the
// cases run in a sandboxed copy of this program.
TEST(OptionsTextOutside, RunsInTheSandbox) {
  if (vyrtest::InRecordKeySandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  vyrtest::RunSelfWithRecordKey("OptionsText.*");
}

class OptionsText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vyrtest::InRecordKeySandbox()) {
      return;
    }
    tooltest::OpenEnglishCatalogue();
  }
  static void TearDownTestSuite() {
    if (vyrtest::InRecordKeySandbox()) {
      WQRES_CloseCatalog();
    }
  }

  void SetUp() override {
    if (!vyrtest::InRecordKeySandbox()) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    ASSERT_EQ(getcwd(savedCwd_, sizeof savedCwd_), savedCwd_);
    ASSERT_EQ(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()), S_OK);
    tooltest::StartProductPolicies(&rows_);
    ASSERT_FALSE(HasFatalFailure());
    const std::string registry = dir_ / "r";
    ASSERT_EQ(WQREG_SetFilePaths(Wide(registry + ".m").c_str(), Wide(registry + ".u").c_str(),
                                 Wide(registry + ".s").c_str()),
              S_OK);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    if (!vyrtest::InRecordKeySandbox()) {
      return;
    }
    EXPECT_EQ(chdir(savedCwd_), 0);
    ReleaseDeferredKeys();
    ReleaseToolCryptoAccess();
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
    tooltest::StopProductPolicies();
  }

  static WQParsedOptions* Parse(std::vector<std::wstring> words) {
    words.insert(words.begin(), L"cm");
    std::vector<wchar_t*> argv;
    for (std::wstring& w : words) {
      argv.push_back(w.data());
    }
    WQParsedOptions* options = nullptr;
    const HRESULT hr = ParseOptions(static_cast<int>(argv.size()), argv.data(),
                                    &g_CreateMandatoryOptions, &options);
    EXPECT_EQ(hr, S_OK);
    return hr == S_OK ? options : nullptr;
  }

  // The words of a command line as a response file splits it.
  static std::vector<std::wstring> Split(const wchar_t* line) {
    uint32_t count = 0;
    wchar_t** words = nullptr;
    EXPECT_EQ(SplitResponseLine(line, &count, &words), S_OK) << Narrow(line);
    std::vector<std::wstring> out;
    for (uint32_t i = 0; i < count; ++i) {
      out.push_back(words[i]);
      free(words[i]);
    }
    free(words);
    return out;
  }

  // Runs the engine on a new access file's keys; the accesses it holds
  // after, in order.
  std::vector<Access> Engine(const WQParsedOptions* options, WQAccessRecordList* records) {
    IWQCA* ca = nullptr;
    EXPECT_EQ(GetToolCryptoAccess(&ca, 2), S_OK);
    WQComPtr<iAccessFile> file;
    WQComPtr<iCtlWrappings> wrappings;
    WQComPtr<iEncryptionKey> key;
    EXPECT_EQ(WQACC_CreateAccessFile(file.Put()), S_OK);
    EXPECT_EQ(file->InitNew(nullptr), S_OK);
    EXPECT_EQ(file->GenerateKeys(ca), S_OK);
    EXPECT_EQ(file->GetWrappings(wrappings.Put()), S_OK);
    EXPECT_EQ(file->GetEncKey(key.Put()), S_OK);
    testing::internal::CaptureStdout();
    const HRESULT hr = CreateMandatoryAccessFile(options, ca, wrappings.Get(), key.Get(), 0, 1, 0,
                                                 0, records, 0, kWQPolicyPasswordRules,
                                                 g_MandatoryAccessOptionTable);
    fflush(stdout);
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_EQ(hr, S_OK) << shown;
    std::vector<Access> accesses;
    WQAccessDescription* list = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(wrappings->GetDescriptions(&list, &count), S_OK);
    for (uint32_t i = 0; i < count; ++i) {
      accesses.emplace_back(list[i].kind, Narrow(list[i].label),
                            std::vector<uint8_t>(list[i].id, list[i].id + 16), list[i].flags,
                            Narrow(list[i].accessFileName));
    }
    WQACC_FreeAccessRecords(list, count);
    key->ReleaseHandle(ca);
    return accesses;
  }

  std::vector<WQPolicyValueRow> rows_;
  vyrtest::TempDir dir_;
  char savedCwd_[4096] = {};
};

TEST_F(OptionsText, TheTextAddsTheSameAccessesAgain) {
  // A certificate by OpenSSL, and an access file to point at.
  vyrtest::ProcessResult made = vyrtest::RunProcess(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ / "c.key",
       "-out", dir_ / "c.pem", "-days", "30", "-subj", "/CN=Round Trip", "-addext",
       "keyUsage=critical,keyEncipherment", "-addext", "basicConstraints=critical,CA:FALSE"});
  ASSERT_EQ(made.status, 0) << made.err;
  {
    IWQCA* ca = nullptr;
    ASSERT_EQ(GetToolCryptoAccess(&ca, 2), S_OK);
    WQComPtr<iAccessFile> other;
    ASSERT_EQ(WQACC_CreateAccessFile(other.Put()), S_OK);
    ASSERT_EQ(other->InitNew(nullptr), S_OK);
    ASSERT_EQ(other->GenerateKeys(ca), S_OK);
    ASSERT_EQ(other->SetLabel(L"Other"), S_OK);
    WQComPtr<iCtlWrappings> wrappings;
    WQComPtr<iEncryptionKey> key;
    ASSERT_EQ(other->GetWrappings(wrappings.Put()), S_OK);
    ASSERT_EQ(other->GetEncKey(key.Put()), S_OK);
    WQBstr label = WQBSTR_Alloc(L"Owner");
    WQBstr password = WQBSTR_Alloc(L"Own-Pass#5150");
    ASSERT_EQ(WQACC_AddPasswordAccess(ca, wrappings.Get(), key.Get(), label, 0, password, 0, 0x02,
                                      nullptr),
              S_OK);
    WQBSTR_Free(label);
    WQBSTR_Free(password);
    ASSERT_EQ(other->SaveToFile(Wide(dir_ / "other.yaf").c_str()), S_OK);
    key->ReleaseHandle(ca);
  }
  WQParsedOptions* first = Parse(
      {L"-q", L"-a", L"other.yaf", L"-p", L"Admin;a;Str0ng-Pass#2026;F", L"-p",
       L"Semi\\;colon \"quoted\" back\\\\slash;r;An0ther-Pass#77;N", L"-p",
       L"Plain;n;Th1rd-Pass#3141;N", L"-c", Wide(dir_ / "c.pem;a")});
  ASSERT_NE(first, nullptr);
  WQAccessRecordList records;
  const std::vector<Access> added = Engine(first, &records);
  ASSERT_EQ(added.size(), 5u);
  // The marks and roles that must come back.
  EXPECT_EQ(std::get<3>(added[1]) & 0x22u, 0x22u);
  EXPECT_EQ(std::get<1>(added[2]), "Semi;colon \"quoted\" back\\slash");
  EXPECT_EQ(std::get<3>(added[2]) & 0x21u, 0x01u);

  // The text names a typed password but never holds it, so the second run
  // is not quiet: there cm takes a password access without its mark.
  WQUI_CExpandedString text;
  ASSERT_EQ(text.Init(L"cm", first, 1), S_OK);
  ASSERT_EQ(FormatAccessRecordOptions(&text, &records, g_MandatoryAccessOptionTable), S_OK);
  FreeParsedOptions(first);
  ReleaseAccessRecordList(&records);
  const std::string line = Narrow(text.Text());
  for (const char* secret : {"Str0ng", "An0ther", "Th1rd"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  std::vector<std::wstring> words = Split(text.Text());
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[0], L"cm");
  words.erase(words.begin());
  WQParsedOptions* again = Parse(words);
  ASSERT_NE(again, nullptr) << line;
  // Each password option comes back with its label, role and mark, the
  // typed password only as the asterisks that stand for it (which cm takes
  // as a weak password and asks anew).
  const struct {
    const wchar_t* label;
    wchar_t role;
    const wchar_t* mark;
  } passwords[] = {{L"Admin", L'a', L"F"},
                   {L"Semi;colon \"quoted\" back\\slash", L'r', nullptr},
                   {L"Plain", L'n', nullptr}};
  ASSERT_EQ(CountOptionValues(again, L'p'), 3u);
  for (uint32_t n = 0; n < 3; ++n) {
    const wchar_t* label = nullptr;
    const wchar_t* password = nullptr;
    const wchar_t* mark = nullptr;
    wchar_t role = 0;
    int32_t position = -1;
    GetFieldText(again, L'p', n, 0, &label);
    GetFieldChar(again, L'p', n, 1, &role, &position);
    GetFieldText(again, L'p', n, 2, &password);
    GetFieldText(again, L'p', n, 3, &mark);
    EXPECT_STREQ(label, passwords[n].label);
    EXPECT_EQ(role, passwords[n].role);
    EXPECT_STREQ(password, L"********");
    EXPECT_STREQ(mark, passwords[n].mark);
  }
  FreeParsedOptions(again);

  // The other accesses are added again as they were.
  std::vector<std::wstring> others;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == L"-p") {
      ++i;
    } else {
      others.push_back(words[i]);
    }
  }
  again = Parse(others);
  ASSERT_NE(again, nullptr);
  std::vector<Access> expected;
  for (const Access& a : added) {
    if (std::get<0>(a) != 1) {
      expected.push_back(a);
    }
  }
  WQAccessRecordList second;
  EXPECT_EQ(Engine(again, &second), expected) << line;
  FreeParsedOptions(again);
  ReleaseAccessRecordList(&second);
}

TEST_F(OptionsText, EachKindWritesItsOptionAsCmReadsIt) {
  struct Case {
    uint32_t kind;
    const wchar_t* label;
    const wchar_t* path;
    const wchar_t* file;
    const wchar_t* server;
    const wchar_t* entries;
    const wchar_t* token;
    const wchar_t* secret;
    uint32_t flags;
    uint32_t index;
    const char* expected;  // with the option letters
  };
  const Case cases[] = {
      {1, L"Admin", nullptr, nullptr, nullptr, nullptr, nullptr, L"pw", 0x22, 0,
       " -p \"Admin;a;********;F\""},
      {1, L"Help;desk", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0x01, 0,
       " -p \"Help\\;desk;r;\""},
      {2, L"CN=x", L"/c\\d.pem", nullptr, nullptr, nullptr, nullptr, L"kp", 0, 2,
       " -c \"/c\\\\d.pem;n\""},
      {3, L"CN=y", nullptr, nullptr, L"ldap1", L"alice;bob", nullptr, nullptr, 0x02, 0,
       " -d \"ldap1;alice\\;bob;a\""},
      {4, nullptr, nullptr, L"other.yaf", nullptr, nullptr, nullptr, nullptr, 0x80, 0,
       " -a \"other.yaf;I\""},
      {4, nullptr, nullptr, L"plain.yaf", nullptr, nullptr, nullptr, nullptr, 0x02, 0,
       " -a \"plain.yaf\""},
      {5, L"CN=z", nullptr, nullptr, nullptr, nullptr, L"Token 1", L"1234", 0x01, 3,
       " -t \"Token 1;r;3;********\""},
      {5, L"CN=z", nullptr, nullptr, nullptr, nullptr, L"Token 2", nullptr, 0, 0,
       " -t \"Token 2;n;0;\""},
  };
  WQParsedOptions* none = Parse({});
  ASSERT_NE(none, nullptr);
  for (const Case& c : cases) {
    WQAccessRecordList records;
    WQAccessRecord* record = nullptr;
    NewAccessRecord(c.kind, c.label, c.path, c.file, c.server, c.entries, c.token, c.secret,
                    c.flags, c.index, &record);
    ASSERT_NE(record, nullptr);
    records.items.push_back(record);
    WQUI_CExpandedString text;
    ASSERT_EQ(text.Init(L"cm", none, 1), S_OK);
    ASSERT_EQ(FormatAccessRecordOptions(&text, &records, g_MandatoryAccessOptionTable), S_OK);
    EXPECT_EQ(Narrow(text.Text()), std::string("cm") + c.expected);

    // cm's table reads back the fields of the kinds it offers (its -a has
    // no field for the I mark, which only the dialogue sets).
    if (c.kind != 5 && (c.flags & 0x80) == 0) {
      std::vector<std::wstring> words = Split(text.Text());
      words.erase(words.begin());
      WQParsedOptions* back = Parse(words);
      ASSERT_NE(back, nullptr) << c.expected;
      const wchar_t letter = g_MandatoryAccessOptionTable[c.kind - 1].letter;
      const wchar_t* first = nullptr;
      GetFieldText(back, letter, 0, 0, &first);
      const wchar_t* wanted = c.kind == 1 ? c.label : c.kind == 2 ? c.path : c.kind == 3 ? c.server : c.file;
      EXPECT_STREQ(first, wanted) << c.expected;
      if (c.kind == 3) {
        const wchar_t* entries = nullptr;
        GetFieldText(back, letter, 0, 1, &entries);
        EXPECT_STREQ(entries, c.entries);
      }
      FreeParsedOptions(back);
    }
    ReleaseAccessRecordList(&records);
  }

  // The long names, when the text is built without letters.
  WQAccessRecordList records;
  WQAccessRecord* record = nullptr;
  NewAccessRecord(3, L"CN=y", nullptr, nullptr, L"srv", L"e", nullptr, nullptr, 0, 0, &record);
  ASSERT_NE(record, nullptr);
  records.items.push_back(record);
  {
    WQUI_CExpandedString text;
    ASSERT_EQ(text.Init(L"cm", none, 0), S_OK);
    ASSERT_EQ(FormatAccessRecordOptions(&text, &records, g_MandatoryAccessOptionTable), S_OK);
    EXPECT_EQ(Narrow(text.Text()), "cm -LDAP \"srv;e;n\"");
  }
  // A record of no known kind stops the text with E_INVALIDARG.
  record = nullptr;
  NewAccessRecord(6, L"x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, &record);
  ASSERT_NE(record, nullptr);
  records.items.push_back(record);
  {
    WQUI_CExpandedString text;
    ASSERT_EQ(text.Init(L"cm", none, 1), S_OK);
    EXPECT_EQ(FormatAccessRecordOptions(&text, &records, g_MandatoryAccessOptionTable),
              E_INVALIDARG);
  }
  ReleaseAccessRecordList(&records);
  FreeParsedOptions(none);
}

}  // namespace

}  // namespace cmd_createmandatory_options_text_test
