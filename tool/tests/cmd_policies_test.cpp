// The policy commands in process, over policy files in a temporary folder:
// export and import keep the effective values, the export passes xmllint,
// the listing follows its filters, and modify changes the machine file only
// when asked and leaves it intact on bad input.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "msgcatalog.h"
#include "signalled_save.h"
#include "testenv.h"
#include "tool/commands.h"
#include "tool/options.h"
#include "policy/policies.h"

namespace cmd_policies_test {

namespace {

// Calls the policy command handlers directly with built argument lists and checks the returned
// code, the text on standard output and the policy files on disk. The fixture opens the policy
// layer over files in a fresh folder and picks sample policies from the product's tables, so the
// tests name no fixed numbers. Call runs a handler, and CallWithInput does the same with prepared
// answers on standard input. Snapshot turns the values in effect into one string for comparison.
// The policy layer is state of the whole process: a test that replaces the machine file must call
// WQPOL_Term first and Start afterwards.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Each wide character is cut to one byte, so the result is right for ASCII text only.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Reads from the catalogue that SetUpTestSuite opens. An id without a text gives an empty string.
std::string Text(uint32_t id) {
  wchar_t* text = WQRES_LoadString(id);
  std::string out = Narrow(text != nullptr ? text : L"");
  WQRES_FreeString(text);
  return out;
}

// Only standard output is kept in out; messages on standard error are not part of it.
struct Outcome {
  HRESULT hr;
  std::string out;
};

using Handler = HRESULT (*)(int, wchar_t**);

// Declared ahead of its definition because CallWithInput uses it.
Outcome Call(Handler handler, std::vector<std::wstring> words);

// Runs the handler with standard input read from the text.
Outcome CallWithInput(Handler handler, std::vector<std::wstring> words, const std::string& input,
                      const std::string& folder) {
  std::string path = folder + "/stdin.txt";
  vyrtest::WriteFile(path, input);
  fflush(stdin);
  // The swap is made on descriptor 0, so the handler reads through the ordinary stdin. The saved
  // copy lets the descriptor be put back after the call.
  int saved = dup(0);
  int fd = open(path.c_str(), O_RDONLY);
  dup2(fd, 0);
  close(fd);
  // An end-of-file mark from an earlier run stays on the stream and could end the next read before
  // the new file is looked at. It is cleared again after the call for the same reason.
  clearerr(stdin);
  Outcome r = Call(handler, std::move(words));
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
  return r;
}

// The words are taken by value and argv points into them, so the strings are writable and stay
// alive until the handler returns.
Outcome Call(Handler handler, std::vector<std::wstring> words) {
  std::vector<wchar_t*> argv;
  for (auto& w : words) {
    argv.push_back(w.data());
  }
  testing::internal::CaptureStdout();
  HRESULT hr = handler(static_cast<int>(argv.size()), argv.data());
  fflush(stdout);
  return {hr, testing::internal::GetCapturedStdout()};
}

// Every effective value as text, to compare whole policy sets.
std::string Snapshot() {
  std::string out;
  // WQPOL_GetAllInfo is given no length, so the vector must already have room for every row.
  std::vector<WQPolicyInfo> infos(WQPOL_GetRowCount());
  WQPOL_GetAllInfo(infos.data(), 0);
  for (const WQPolicyInfo& info : infos) {
    if (info.number == 0) {
      continue;
    }
    // One line per policy, such as "12=42". Only the value in effect is recorded, so an undefined
    // policy and one set to its default look the same here.
    out += std::to_string(info.number) + "=";
    switch (info.type) {
      case eWQPolicyType_Bool:
        out += std::to_string(WQPOL_GetBool(info.index));
        break;
      case eWQPolicyType_Int:
        out += std::to_string(WQPOL_GetInt(info.index));
        break;
      case eWQPolicyType_List: {
        WQPolicyListItem* items = nullptr;
        uint32_t count = 0;
        if (SUCCEEDED(WQPOL_GetList(info.index, &items, &count))) {
          for (uint32_t i = 0; i < count; ++i) {
            // An item without a value is written as "-", which keeps it apart from an item whose
            // value is empty.
            out += Narrow(items[i].name) + ":" + Narrow(items[i].value ? items[i].value : L"-") + ",";
          }
          // The list returned by WQPOL_GetList is released by its caller, with the count that came
          // with it.
          WQPOL_FreeList(items, count);
        }
        break;
      }
      default: {
        wchar_t* s = WQPOL_GetString(info.index, 0);
        // An export writes an unset text as an empty one; both read as empty.
        out += s != nullptr ? Narrow(s) : "";
        free(s);
      }
    }
    out += "\n";
  }
  return out;
}

// Asks the converter itself which code it gives for a bad number, so a test can expect the same
// code from a command. The text must be one that fails to convert.
HRESULT ConversionCode(const wchar_t* text) {
  WQOptionValue value = {};
  HRESULT hr = ConvertOptionValue(eWQOption_Int, text, &value, 0);
  FreeOptionValue(&value);
  EXPECT_LT(hr, 0);
  return hr;
}

// A value of the policy's type, for -a.
std::wstring ValueFor(const WQPolicyInfo* info) {
  // For a list, "a;b" reads as item a with value b. The values are well formed so that a refusal
  // comes from the policy and not from the format.
  switch (info->type) {
    case eWQPolicyType_Bool:
      return L"Y";
    case eWQPolicyType_Int:
      return L"1";
    case eWQPolicyType_List:
      return L"a;b";
    default:
      return L"x";
  }
}

// The catalogue is opened once for the suite, while the folder, the policy layer and the sample
// policies are set up anew for each test, so no test sees values set by another.
class PolicyCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setlocale(LC_ALL, "C.UTF-8");
    std::string path = vyrtest::BuiltEnglishCatalogue();
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(path).c_str(), g_WQSystemErrorTexts, nullptr), S_OK);
  }
  static void TearDownTestSuite() { WQRES_CloseCatalog(); }

  void SetUp() override {
    // The folder is new, so the machine file does not exist when Start first runs; the first
    // command that changes a policy creates it.
    machine_ = dir_ / "vyr_pro-policies.xml";
    Start();
    // One changeable policy of each type, found in the product's tables.
    std::vector<WQPolicyInfo> infos(WQPOL_GetRowCount());
    WQPOL_GetAllInfo(infos.data(), 0);
    for (const WQPolicyInfo& info : infos) {
      if (info.number == 0 || !info.visible || info.fixed || info.technical) {
        continue;
      }
      // slot is a reference to the member that matches the type, so the assignment below fills
      // that member. The first suitable row of each type wins, and types without a member of their
      // own share other_.
      WQPolicyInfo*& slot = info.type == eWQPolicyType_Bool ? boolean_
                            : info.type == eWQPolicyType_Int ? integer_
                            : info.type == eWQPolicyType_String ? string_
                            : info.type == eWQPolicyType_List ? list_ : other_;
      if (slot == nullptr) {
        // The row is copied because infos ends with SetUp. TearDown deletes the copies.
        slot = new WQPolicyInfo(info);
      }
    }
    // Tests use these four without a check, so the set-up fails here if the tables offer no
    // changeable policy of one type.
    ASSERT_TRUE(boolean_ && integer_ && string_ && list_);
    for (const WQPolicyInfo& info : infos) {
      // Fixed rows were passed over above, so this one can never be the same policy as the
      // samples. It may be of any type, which is why ValueFor exists.
      if (info.number != 0 && info.fixed && fixed_ == nullptr) {
        fixed_ = new WQPolicyInfo(info);
      }
    }
  }
  void TearDown() override {
    WQPOL_Term();
    delete boolean_;
    delete integer_;
    delete string_;
    delete list_;
    delete other_;
    delete fixed_;
  }
  // Kept apart from SetUp so that a test can end the policy layer, remove or replace the machine
  // file and open it again. Opening is expected to succeed even over a broken file;
  // WQPOL_CheckMachineFile then reports the damage.
  void Start() {
    ASSERT_EQ(WQPOL_Init(Wide(machine_).c_str(), Wide(dir_ / "user.xml").c_str(), L"vyr_pro",
                         WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(), kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
              S_OK);
  }
  // The plain decimal number, as -a and -d take it.
  static std::wstring N(const WQPolicyInfo* info) { return std::to_wstring(info->number); }

  vyrtest::TempDir dir_;
  std::string machine_;
  WQPolicyInfo *boolean_ = nullptr, *integer_ = nullptr, *string_ = nullptr, *list_ = nullptr,
               *other_ = nullptr, *fixed_ = nullptr;
};

TEST_F(PolicyCommands, ModifyExportImportRoundTrip) {
  // The argument of -a is the policy's number and its value, split by a semicolon. A list takes
  // the item's name and then its value.
  Outcome set = Call(ModifyPoliciesCommand,
                     {L"mp", L"-q", L"-a", N(boolean_) + L";Y", L"-a", N(integer_) + L";42", L"-a",
                      N(string_) + L";some text", L"-a", N(list_) + L";item1;value1"});
  ASSERT_EQ(set.hr, S_OK) << set.out;
  EXPECT_EQ(WQPOL_IsDefined(boolean_->index), 1);
  EXPECT_EQ(WQPOL_GetBool(boolean_->index), 1u);
  EXPECT_EQ(WQPOL_GetInt(integer_->index), 42);
  wchar_t* s = WQPOL_GetString(string_->index, 0);
  EXPECT_EQ(std::wstring(s ? s : L""), L"some text");
  free(s);
  // The list named last is shown with its items, then the closing message.
  EXPECT_NE(set.out.find("   +--item1 (value1)\n" + Text(0x6021B) + "\n"), std::string::npos) << set.out;

  std::string before = Snapshot();
  std::string exported = dir_ / "export.xml";
  Outcome ep = Call(ExportPoliciesCommand, {L"ep", L"-q", L"-a", L"-f", Wide(exported)});
  ASSERT_EQ(ep.hr, S_OK);
  EXPECT_EQ(ep.out, Text(0x601FE) + "\n");
  // With --noout, xmllint only parses the file: this shows that the export is well-formed XML, not
  // that it follows a schema.
  vyrtest::ProcessResult lint = vyrtest::RunProcess({"xmllint", "--noout", exported});
  EXPECT_EQ(lint.status, 0) << lint.err;

  // A fresh machine file takes the export back: the same effective values.
  WQPOL_Term();
  // The file is removed between WQPOL_Term and Start, so the reopened layer begins without the
  // earlier values.
  std::remove(machine_.c_str());
  Start();
  // Shows that the values are really gone. Without this check the comparison at the end could pass
  // even if the import did nothing.
  EXPECT_NE(Snapshot(), before);
  Outcome ip = Call(ImportPoliciesCommand, {L"ip", L"-q", L"-f", Wide(exported)});
  ASSERT_EQ(ip.hr, S_OK) << ip.out;
  EXPECT_EQ(ip.out, Text(0x60202) + "\n");
  EXPECT_EQ(Snapshot(), before);
}

// An export and an import (which saves the policy file) ended by a signal
// before their new file is in place: the folder is as it was, nothing left
// beside.
TEST_F(PolicyCommands, ASignalMidSaveLeavesTheFolderAsItWas) {
  ASSERT_EQ(Call(ModifyPoliciesCommand, {L"mp", L"-q", L"-a", N(integer_) + L";7"}).hr, S_OK);
  const std::string exported = dir_ / "export.xml";
  ASSERT_EQ(Call(ExportPoliciesCommand, {L"ep", L"-q", L"-a", L"-f", Wide(exported)}).hr, S_OK);
  vyrtest::WriteFile(dir_ / "import.xml", vyrtest::ReadFile(exported));
  // The machine file now holds 8 while both exported files hold 7. A completed export or import
  // would therefore change a file, and the comparison with the folder would show it.
  ASSERT_EQ(Call(ModifyPoliciesCommand, {L"mp", L"-q", L"-a", N(integer_) + L";8"}).hr, S_OK);
  const auto before = vyrtest::FolderAsItIs(dir_.path());
  const struct {
    const char* name;
    Handler handler;
    std::vector<std::wstring> words;
  } commands[] = {
      {"export", ExportPoliciesCommand, {L"ep", L"-q", L"-a", L"-f", Wide(exported)}},
      {"import", ImportPoliciesCommand, {L"ip", L"-q", L"-f", Wide(dir_ / "import.xml")}},
  };
  for (const auto& command : commands) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(command.name) + ", signal " + std::to_string(signal));
      // The status must show an end by that very signal, so a save that runs through to its normal
      // end fails the test too.
      const int status = vyrtest::StatusOfASaveEndedBy(signal, [&] { Call(command.handler, command.words); });
      EXPECT_TRUE(vyrtest::EndedBy(status, signal)) << status;
      EXPECT_EQ(vyrtest::FolderAsItIs(dir_.path()), before);
    }
  }
}

TEST_F(PolicyCommands, ShowFiltersAndMarks) {
  ASSERT_EQ(Call(ModifyPoliciesCommand, {L"mp", L"-q", L"-a", N(integer_) + L";7"}).hr, S_OK);
  Outcome defined = Call(ShowPoliciesCommand, {L"sp"});
  ASSERT_EQ(defined.hr, S_OK);
  // Only the defined policy is listed, without the not-defined mark.
  size_t rows = 0;
  // Stepping on by one after each hit keeps find from returning the same row again.
  for (size_t at = 0; (at = defined.out.find("   |  +-P", at)) != std::string::npos; ++at) {
    ++rows;
  }
  EXPECT_EQ(rows, 1u) << defined.out;
  char number[8];
  // The listing pads numbers to three digits, so 7 is looked for as "P007-". Eight characters hold
  // a number of up to five digits.
  snprintf(number, sizeof(number), "P%03u-", integer_->number);
  EXPECT_NE(defined.out.find(std::string("   |  +-") + number), std::string::npos);
  EXPECT_NE(defined.out.find(" = 7\n"), std::string::npos) << defined.out;

  // The boolean policy is not defined in this test, yet naming it lists it. The 0 that follows a
  // named policy is accepted, while a 0 alone is refused further down.
  Outcome named = Call(ShowPoliciesCommand, {L"sp", L"-n", L"P" + N(boolean_), L"-n", L"0"});
  ASSERT_EQ(named.hr, S_OK);
  snprintf(number, sizeof(number), "P%03u-", boolean_->number);
  EXPECT_NE(named.out.find(std::string("   |  +-") + number), std::string::npos) << named.out;
  EXPECT_NE(named.out.find(" = " + Text(0x6020B) + " ("), std::string::npos) << named.out;

  Outcome all = Call(ShowPoliciesCommand, {L"sp", L"-a"});
  ASSERT_EQ(all.hr, S_OK);
  size_t allRows = 0;
  for (size_t at = 0; (at = all.out.find("   |  +-P", at)) != std::string::npos; ++at) {
    ++allRows;
  }
  EXPECT_GT(allRows, 10u);
  EXPECT_NE(all.out.find("   +--" + Text(0x60205) + "\n"), std::string::npos);

  struct Bad {
    std::vector<std::wstring> words;
    HRESULT expected;
  } bad[] = {
      {{L"sp", L"-n", L"0"}, E_CMD_BAD_FORMAT_ARG},
      {{L"sp", L"-n", L"P12x"}, ConversionCode(L"12x")},
      {{L"sp", L"-n", L"0x8F"}, E_CMD_BAD_FORMAT_ARG},  // decimal only
      {{L"sp", L"-n", L"P0X8F"}, E_CMD_BAD_FORMAT_ARG},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(Call(ShowPoliciesCommand, b.words).hr, b.expected) << Narrow(b.words.back());
  }
}

TEST_F(PolicyCommands, BadInputLeavesTheMachineFileIntact) {
  // A successful change comes first, so that a machine file exists whose bytes each refused call
  // can be compared with.
  ASSERT_EQ(Call(ModifyPoliciesCommand, {L"mp", L"-q", L"-a", N(integer_) + L";5"}).hr, S_OK);
  std::string file = vyrtest::ReadFile(machine_);
  // The cases cover a missing option, an unknown number, values that do not fit the type, a fixed
  // policy and a missing import file. The fixed policy gets a value of its own type, so only its
  // being fixed can cause the refusal.
  struct Case {
    Handler handler;
    std::vector<std::wstring> words;
    HRESULT expected;
  } cases[] = {
      {ModifyPoliciesCommand, {L"mp", L"-q"}, E_CMD_MISSING_SWITCH},
      {ModifyPoliciesCommand, {L"mp", L"-q", L"-a", L"9999;1"}, E_NOTFOUND},
      {ModifyPoliciesCommand, {L"mp", L"-q", L"-a", N(integer_) + L";many"}, E_CMD_BAD_FORMAT_ARG},
      {ModifyPoliciesCommand, {L"mp", L"-q", L"-a", N(boolean_) + L";maybe"}, E_CMD_BAD_FORMAT_ARG},
      {ModifyPoliciesCommand, {L"mp", L"-q", L"-a", N(fixed_) + L";" + ValueFor(fixed_)}, E_CMD_OUT_OF_BOUNDS},
      {ImportPoliciesCommand, {L"ip", L"-q", L"-f", Wide(dir_ / "missing.xml")}, E_FILE_NOT_FOUND},
      {ImportPoliciesCommand, {L"ip", L"-q"}, E_CMD_MISSING_SWITCH},
      {ExportPoliciesCommand, {L"ep", L"-q"}, E_CMD_MISSING_SWITCH},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& w : c.words) {
      shown += Narrow(w) + " ";
    }
    EXPECT_EQ(Call(c.handler, c.words).hr, c.expected) << shown;
    // All cases run over the same machine file. A call that changed it would make the later
    // comparisons fail as well, so the first failure is the one to look at.
    EXPECT_EQ(vyrtest::ReadFile(machine_), file) << shown;
  }
  // Deactivating removes the policy again; the whole list without an item
  // is removed in quiet mode.
  ASSERT_EQ(Call(ModifyPoliciesCommand, {L"mp", L"-q", L"-a", N(list_) + L";a;1"}).hr, S_OK);
  // Here -d takes the number alone. For the list that means all its items, and both policies go in
  // one call.
  Outcome removed = Call(ModifyPoliciesCommand,
                         {L"mp", L"-q", L"-d", N(integer_), L"-d", N(list_)});
  ASSERT_EQ(removed.hr, S_OK) << removed.out;
  EXPECT_EQ(WQPOL_IsDefined(integer_->index), 0);
  EXPECT_EQ(WQPOL_IsDefined(list_->index), 0);
}

TEST_F(PolicyCommands, BooleansReadByTheirFirstCharacter) {
  // Upper and lower case y and o mean yes, and n means no. An empty value has a code of its own,
  // and "true" and "1" are refused although they could be taken for a yes.
  struct {
    const wchar_t* text;
    HRESULT hr;
    uint32_t value;
  } cases[] = {
      {L"yes", S_OK, 1}, {L"Oui", S_OK, 1}, {L"o", S_OK, 1}, {L"Y", S_OK, 1},
      {L"no", S_OK, 0},  {L"Non", S_OK, 0}, {L"n", S_OK, 0},
      {L"", E_CMD_MISSING_MANDATORY_ITEM, 0}, {L"true", E_CMD_BAD_FORMAT_ARG, 0}, {L"1", E_CMD_BAD_FORMAT_ARG, 0},
  };
  for (const auto& c : cases) {
    Outcome r = Call(ModifyPoliciesCommand, {L"mp", L"-q", L"-a", N(boolean_) + L";" + c.text});
    EXPECT_EQ(r.hr, c.hr) << Narrow(c.text);
    // A refused text sets nothing, so the value column is compared for accepted texts only.
    if (c.hr == S_OK) {
      EXPECT_EQ(WQPOL_GetBool(boolean_->index), c.value) << Narrow(c.text);
    }
  }
}

// A cancelled dialogue must return E_CANCEL and leave the machine file byte for byte as it was.
TEST_F(PolicyCommands, DialogueAnswersOutsideTheMenuCancel) {
  ASSERT_EQ(Call(ModifyPoliciesCommand, {L"mp", L"-q", L"-a", N(list_) + L";keep;1"}).hr, S_OK);
  std::string file = vyrtest::ReadFile(machine_);
  std::string l = std::to_string(list_->number);
  // The first answer picks activate (1) or deactivate (2), the second the policy's number, the
  // third the item by its position or name. The list holds the single item "keep", so position 2
  // and the name "other" both miss.
  const std::string answers[] = {
      "0\n", "3\n", "x\n", "\n",                       // activate/deactivate menu
      "2\n" + l + "\n0\n", "2\n" + l + "\n2\n", "2\n" + l + "\nother\n",  // item menu
  };
  for (const std::string& input : answers) {
    Outcome r = CallWithInput(ModifyPoliciesCommand, {L"mp"}, input, dir_.path());
    EXPECT_EQ(r.hr, E_CANCEL) << input;
    EXPECT_EQ(vyrtest::ReadFile(machine_), file) << input;
  }
  // The item's own name picks it.
  ASSERT_EQ(CallWithInput(ModifyPoliciesCommand, {L"mp"}, "2\n" + l + "\nkeep\n", dir_.path()).hr, S_OK);
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQPOL_GetList(list_->index, &items, &count), S_OK);
  // The only item was taken away, and reading the now empty list still succeeds.
  EXPECT_EQ(count, 0u);
  WQPOL_FreeList(items, count);
}

TEST_F(PolicyCommands, DialogueActivatesAndDeactivates) {
  std::string n = std::to_string(integer_->number);
  // Activating asks for the policy's number and then for its value.
  Outcome set = CallWithInput(ModifyPoliciesCommand, {L"mp"}, "1\n" + n + "\n77\n", dir_.path());
  ASSERT_EQ(set.hr, S_OK) << set.out;
  EXPECT_EQ(WQPOL_GetInt(integer_->index), 77);
  std::string l = std::to_string(list_->number);
  // For a list the dialogue asks for an item's name and then its value. The next call leaves the
  // value empty, which is accepted as well.
  ASSERT_EQ(CallWithInput(ModifyPoliciesCommand, {L"mp"}, "1\n" + l + "\nfirst\n1\n", dir_.path()).hr, S_OK);
  ASSERT_EQ(CallWithInput(ModifyPoliciesCommand, {L"mp"}, "1\n" + l + "\nsecond\n\n", dir_.path()).hr, S_OK);
  // Deactivating a list offers its items in list order; the second goes.
  WQPolicyListItem* before = nullptr;
  uint32_t beforeCount = 0;
  ASSERT_EQ(WQPOL_GetList(list_->index, &before, &beforeCount), S_OK);
  ASSERT_EQ(beforeCount, 2u);
  // Nothing is assumed about which item comes first: the order is read back from the policy layer.
  // Answer 2 removes the second item, so the name at index 0 must remain. It is copied because
  // freeing the list ends the item.
  std::wstring kept = before[0].name;
  WQPOL_FreeList(before, beforeCount);
  Outcome removed = CallWithInput(ModifyPoliciesCommand, {L"mp"}, "2\n" + l + "\n2\n", dir_.path());
  ASSERT_EQ(removed.hr, S_OK) << removed.out;
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQPOL_GetList(list_->index, &items, &count), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::wstring(items[0].name), kept);
  WQPOL_FreeList(items, count);
  // Out of the menu, or a fixed policy, changes nothing.
  std::string file = vyrtest::ReadFile(machine_);
  // The input ends after the policy's number, so the refusal comes at that point and not after a
  // further question.
  EXPECT_EQ(CallWithInput(ModifyPoliciesCommand, {L"mp"}, "2\n" + std::to_string(fixed_->number) + "\n",
                          dir_.path()).hr,
            E_CMD_OUT_OF_BOUNDS);
  EXPECT_EQ(vyrtest::ReadFile(machine_), file);
}

TEST_F(PolicyCommands, UnreadableMachineFileStopsShowExportAndModify) {
  WQPOL_Term();
  // The text breaks off inside a tag, so it cannot be parsed as XML.
  const std::string broken = "<?xml version=\"1.0\"?>\n<root><policies><policy";
  vyrtest::WriteFile(machine_, broken);
  Start();
  // The code is taken from the policy layer, so the test requires the commands to pass on that
  // very code and does not depend on which one it is.
  HRESULT expected = WQPOL_CheckMachineFile();
  ASSERT_LT(expected, 0);
  std::string exported = dir_ / "never.xml";
  struct Case {
    Handler handler;
    std::vector<std::wstring> words;
  } cases[] = {
      {ShowPoliciesCommand, {L"sp", L"-a"}},
      {ExportPoliciesCommand, {L"ep", L"-q", L"-a", L"-f", Wide(exported)}},
      {ModifyPoliciesCommand, {L"mp", L"-q", L"-a", N(integer_) + L";3"}},
  };
  for (const Case& c : cases) {
    Outcome r = Call(c.handler, c.words);
    EXPECT_EQ(r.hr, expected) << Narrow(c.words[0]);
    // The commands must stop before they print anything; a listing of defaults would hide that the
    // file could not be read.
    EXPECT_EQ(r.out, "") << Narrow(c.words[0]);
  }
  // The modify command must not replace the broken file with a new one, as that would lose what
  // can still be recovered from it. The export must not leave a file either.
  EXPECT_EQ(vyrtest::ReadFile(machine_), broken);
  EXPECT_NE(access(exported.c_str(), F_OK), 0);
}

}  // namespace

}  // namespace cmd_policies_test
