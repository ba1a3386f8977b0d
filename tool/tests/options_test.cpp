// Option parser: word splitting, matching, values, composite values, counts,
// ranges, allowed characters, help and defaults, over the tool's own tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "foundation/wqstring.h"
#include "testenv.h"
#include "tool/commands.h"
#include "tool/console.h"
#include "tool/options.h"
#include "tooltest.h"

namespace options_test {

namespace {

// Texts the parser asks for through the text provider: the flag letters
// (0x601B7), the word of type 5 (0x30008) and a help page.
std::vector<const wchar_t*> TextTable() {
  std::vector<const wchar_t*> table(0x601C0, L"");
  table[0x30008] = L"yes";
  table[0x601B7] = L"nar";
  table[0x601AD] = L"NOTICE";
  table.push_back(nullptr);
  return table;
}

class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = TextTable();
    ConsoleUseStringTable(table_.data());
  }
  void TearDown() override {
    FreeParsedOptions(options_);
    ConsoleSetTextProvider(nullptr);
    ConsoleSetTextFree(nullptr);
  }

  HRESULT Parse(const WQOptionTable& table, std::vector<std::wstring> words) {
    FreeParsedOptions(options_);
    options_ = nullptr;
    words.insert(words.begin(), L"cmd");
    std::vector<wchar_t*> argv;
    for (auto& w : words) {
      argv.push_back(w.data());
    }
    return ParseOptions(static_cast<int>(argv.size()), argv.data(), &table, &options_);
  }

  std::wstring Text(wchar_t letter, uint32_t n = 0) {
    const wchar_t* text = nullptr;
    EXPECT_TRUE(GetOptionText(options_, letter, n, &text));
    return text != nullptr ? text : L"(null)";
  }

  std::vector<const wchar_t*> table_;
  WQParsedOptions* options_ = nullptr;
};

TEST_F(Options, ResultsOfWordsAgainstTheTables) {
  struct Case {
    const WQOptionTable* table;
    std::vector<std::wstring> words;
    HRESULT expected;
  } cases[] = {
      {&g_ExportPoliciesOptions, {}, S_OK},
      {&g_ExportPoliciesOptions, {L"-q", L"-a", L"-f", L"x"}, S_OK},
      {&g_ExportPoliciesOptions, {L"-QUIET"}, S_OK},
      {&g_ExportPoliciesOptions, {L"--quiet"}, E_CMD_UNKNOWN_SWITCH},
      {&g_ExportPoliciesOptions, {L"-x"}, E_CMD_UNKNOWN_SWITCH},
      {&g_ExportPoliciesOptions, {L"-f"}, E_CMD_MISSING_ARG},
      {&g_ExportPoliciesOptions, {L"-f:"}, E_CMD_MISSING_ARG},
      {&g_ExportPoliciesOptions, {L"-f", L"-q"}, E_CMD_MISSING_ARG},
      // A second word after a one-value option is no second -f.
      {&g_ExportPoliciesOptions, {L"-f", L"a", L"b"}, E_CMD_UNEXPECTED_ARG},
      {&g_ExportPoliciesOptions, {L"-f", L"a", L"-f", L"b"}, E_CMD_TOO_MANY_SWITCHS},
      {&g_ExportPoliciesOptions, {L"-q", L"word"}, E_CMD_UNEXPECTED_ARG},
      {&g_ExportPoliciesOptions, {L"word"}, E_CMD_UNEXPECTED_ARG},
      {&g_ExportPoliciesOptions, {L"  ", L"-q"}, S_OK},
      {&g_ExportPoliciesOptions, {L"-g"}, S_OK},
      {&g_ExportPoliciesOptions, {L"-qf"}, E_CMD_UNKNOWN_SWITCH},
      {&g_ModifyPoliciesOptions, {L"-a", L"5;first;second"}, S_OK},
      {&g_ModifyPoliciesOptions, {L"-a", L"0;first"}, E_CMD_OUT_OF_BOUNDS},
      {&g_ModifyPoliciesOptions, {L"-a", L"10001;first"}, E_CMD_OUT_OF_BOUNDS},
      {&g_ModifyPoliciesOptions, {L"-a", L"10000;first"}, S_OK},
      {&g_ModifyPoliciesOptions, {L"-a", L";first"}, E_CMD_MISSING_MANDATORY_ITEM},
      {&g_ModifyPoliciesOptions, {L"-a", L"5"}, E_CMD_MISSING_MANDATORY_ITEM},
      {&g_ModifyPoliciesOptions, {L"-a", L""}, E_CMD_MISSING_MANDATORY_ITEM},
      {&g_ModifyPoliciesOptions, {L"-a", L"1;a;b;c"}, E_CMD_TOO_MANY_LIST_ITEMS},
      {&g_ModifyPoliciesOptions, {L"-a", L"x;a"}, E_CMD_BAD_FORMAT_ARG},
      {&g_ModifyPoliciesOptions, {L"-a", L"-5;a"}, E_CMD_MISSING_ARG},
      {&g_ModifyPoliciesOptions, {L"-a"}, E_CMD_MISSING_ARG},
      {&g_ModifyPoliciesOptions, {L"-d", L"3"}, S_OK},
      {&g_ModifyPoliciesOptions, {L"-desactivate:3;item"}, S_OK},
      {&g_ModifyPoliciesOptions, {L"-deactivate", L"3"}, E_CMD_UNKNOWN_SWITCH},
      {&g_ModifyPoliciesOptions, {L"-d", L"2147483647"}, E_CMD_NUMBER_OVERFLOW},
      {&g_ModifyPoliciesOptions, {L"-d", L"99999999999999999999"}, E_CMD_NUMBER_OVERFLOW},
      {&g_ModifyPoliciesOptions, {L"-d", L"0x7FFFFFFF"}, E_CMD_NUMBER_OVERFLOW},
      {&g_ModifyPoliciesOptions, {L"-d", L"0x10"}, S_OK},
      {&g_ModifyPoliciesOptions, {L"-d", L"0x"}, E_CMD_BAD_FORMAT_ARG},
      {&g_ModifyPoliciesOptions, {L"-d", L"0xG"}, E_CMD_BAD_FORMAT_ARG},
      {&g_CreateMandatoryOptions, {L"-p", L"lab;a;pw;F"}, S_OK},
      {&g_CreateMandatoryOptions, {L"-p", L"lab;A"}, S_OK},
      {&g_CreateMandatoryOptions, {L"-p", L"lab;x"}, E_CMD_INVALID_CHARACTER},
      {&g_CreateMandatoryOptions, {L"-p", L"lab;ar"}, E_CMD_TOO_MANY_CHARACTERS},
      {&g_CreateMandatoryOptions, {L"-c", L"cert.pem;r;2;kpw"}, S_OK},
      {&g_CreateMandatoryOptions, {L"-c", L"cert.pem;r;two"}, E_CMD_BAD_FORMAT_ARG},
      {&g_CreateMandatoryOptions, {L"-d", L"server"}, E_CMD_MISSING_MANDATORY_ITEM},
      {&g_CreateMandatoryOptions, {L"-d", L"server;cn=a;n"}, S_OK},
      {&g_CreateMandatoryOptions, {L"-a", L"other.yaf;I"}, E_CMD_TOO_MANY_LIST_ITEMS},
      {&g_CreateMandatoryOptions, {L"-ldap", L"s;e"}, S_OK},
      {&g_ShowPoliciesOptions, {L"-n", L"1", L"2", L"3"}, S_OK},
      {&g_ShowHashOptions, {L"-23q"}, S_OK},
      {&g_ShowHashOptions, {L"-sha256", L"-SHA512"}, S_OK},
      {&g_ShowInfoOptions, {L"-z:c.vyr", L"-dtr"}, S_OK},
      {&g_PauseOptions, {L"-q", L"-q"}, E_CMD_TOO_MANY_SWITCHS},
  };
  for (const auto& c : cases) {
    std::wstring joined;
    for (const auto& w : c.words) {
      joined += L"[" + w + L"]";
    }
    testing::internal::CaptureStdout();
    HRESULT hr = Parse(*c.table, c.words);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(hr, c.expected) << "words " << std::string(joined.begin(), joined.end());
    EXPECT_EQ(options_ != nullptr, SUCCEEDED(hr));
  }
}

TEST_F(Options, ForwardsOfValuesAreEquivalent) {
  for (std::vector<std::wstring> words : {std::vector<std::wstring>{L"-f", L"out.txt"},
                                          {L"-f:out.txt"},
                                          {L"-file:out.txt"},
                                          {L"-FILE", L"out.txt"}}) {
    ASSERT_EQ(Parse(g_ExportPoliciesOptions, words), S_OK);
    EXPECT_EQ(Text(L'f'), L"out.txt");
    EXPECT_EQ(CountOptionValues(options_, L'f'), 1u);
  }
  ASSERT_EQ(Parse(g_ExportPoliciesOptions, {L"-qa"}), S_OK);
  EXPECT_TRUE(HasOption(options_, L'q'));
  EXPECT_TRUE(HasOption(options_, L'a'));
  EXPECT_TRUE(IsQuiet(options_));
  ASSERT_EQ(Parse(g_ExportPoliciesOptions, {L"-a"}), S_OK);
  EXPECT_FALSE(IsQuiet(options_));
  // "\@" gives a value that begins with an at sign.
  ASSERT_EQ(Parse(g_ExportPoliciesOptions, {L"-f", L"\\@name"}), S_OK);
  EXPECT_EQ(Text(L'f'), L"@name");
}

TEST_F(Options, OptionalLogValueAndRepeatedNumbers) {
  ASSERT_EQ(Parse(g_ExportPoliciesOptions, {L"-g"}), S_OK);
  const wchar_t* log = L"unset";
  EXPECT_TRUE(HasOption(options_, L'g'));
  EXPECT_TRUE(GetOptionText(options_, L'g', 0, &log));
  EXPECT_EQ(log, nullptr);

  ASSERT_EQ(Parse(g_ShowPoliciesOptions, {L"-n", L"1", L"2", L"3", L"-n", L"P4"}), S_OK);
  ASSERT_EQ(CountOptionValues(options_, L'n'), 4u);
  EXPECT_EQ(Text(L'n', 0), L"1");
  EXPECT_EQ(Text(L'n', 2), L"3");
  EXPECT_EQ(Text(L'n', 3), L"P4");
  EXPECT_FALSE(GetOptionText(options_, L'n', 4, nullptr));
  // sp has no quiet switch: never quiet.
  EXPECT_FALSE(IsQuiet(options_));
}

TEST_F(Options, CompositeFieldsAndEscapes) {
  ASSERT_EQ(Parse(g_ModifyPoliciesOptions, {L"-a", L"5;fir\\;st;se\\\\c", L"7;x"}), S_OK);
  ASSERT_EQ(CountOptionValues(options_, L'a'), 2u);
  int32_t number = 0;
  const wchar_t* text = nullptr;
  EXPECT_EQ(CountOptionFields(options_, L'a', 0), 3u);
  EXPECT_TRUE(GetFieldInt(options_, L'a', 0, 0, &number));
  EXPECT_EQ(number, 5);
  // The path fields stay paths until a command reconverts them.
  EXPECT_FALSE(GetFieldText(options_, L'a', 0, 1, &text));
  EXPECT_EQ(GetOptionField(options_, L'a', 0, 1)->type, static_cast<uint32_t>(eWQOption_Path));
  EXPECT_EQ(std::wstring(GetOptionField(options_, L'a', 0, 1)->u.text), L"fir;st");
  EXPECT_EQ(std::wstring(GetOptionField(options_, L'a', 0, 2)->u.text), L"se\\c");
  EXPECT_TRUE(AreAllFieldsGiven(options_, L'a', 0));
  // The second value leaves its third field out: an absent sub-value.
  EXPECT_EQ(CountOptionFields(options_, L'a', 1), 3u);
  EXPECT_EQ(GetOptionField(options_, L'a', 1, 2)->type, static_cast<uint32_t>(eWQOption_Switch));
  EXPECT_FALSE(AreAllFieldsGiven(options_, L'a', 1));

  EXPECT_EQ(ReconvertOptionField(options_, L'a', 1, 1, eWQOption_YesNo), E_CMD_BAD_FORMAT_ARG);
  EXPECT_EQ(ReconvertOptionField(options_, L'a', 0, 0, eWQOption_YesNo), E_CMD_MISSING_MANDATORY_ITEM);
  EXPECT_EQ(ReconvertOptionField(options_, L'a', 9, 1, eWQOption_Int), E_NOTFOUND);
  ASSERT_EQ(Parse(g_ModifyPoliciesOptions, {L"-a", L"5;Y"}), S_OK);
  EXPECT_EQ(ReconvertOptionField(options_, L'a', 0, 1, eWQOption_YesNo), S_OK);
  int yes = 0;
  EXPECT_TRUE(GetFieldBool(options_, L'a', 0, 1, &yes));
  EXPECT_EQ(yes, 1);

  // A trailing backslash is kept.
  ASSERT_EQ(Parse(g_CreateMandatoryOptions, {L"-p", L"lab\\"}), S_OK);
  EXPECT_TRUE(GetFieldText(options_, L'p', 0, 0, &text));
  EXPECT_EQ(std::wstring(text), L"lab\\");
}

TEST_F(Options, FlagLetterPositions) {
  ASSERT_EQ(Parse(g_CreateMandatoryOptions, {L"-p", L"a;N", L"-p", L"b;a", L"-p", L"c;R"}), S_OK);
  int32_t positions[3] = {-9, -9, -9};
  for (uint32_t n = 0; n < 3; ++n) {
    EXPECT_TRUE(GetFieldChar(options_, L'p', n, 1, nullptr, &positions[n]));
  }
  EXPECT_EQ(positions[0], 0);
  EXPECT_EQ(positions[1], 1);
  EXPECT_EQ(positions[2], 2);
}

TEST_F(Options, HelpWordAnywherePrintsTheHelpPage) {
  table_[0x60193] = L"EP HELP PAGE";
  for (std::vector<std::wstring> words : {std::vector<std::wstring>{L"-?"},
                                          {L"-f", L"-h"},
                                          {L"-x", L"-help"},
                                          {L"-q", L"-f", L"a", L"b", L"-?"}}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Parse(g_ExportPoliciesOptions, words), S_HELP_SHOWN);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "EP HELP PAGE\n");
    EXPECT_EQ(options_, nullptr);
  }
  // pause has no help page: nothing is printed.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Parse(g_PauseOptions, {L"-?"}), S_HELP_SHOWN);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Options, NoticeOfShowInfoExpand) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(Parse(g_ShowInfoOptions, {L"-e"}), S_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "NOTICE\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(Parse(g_ShowInfoOptions, {L"-d"}), S_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Options, ValuesFromAFile) {
  vyrtest::TempDir dir;
  vyrtest::WriteFile(dir / "values.txt", "1 2\n# comment\n  3\n");
  vyrtest::WriteFile(dir / "empty.txt", "# nothing\n");
  std::wstring at = L"@" + std::wstring(dir.path().begin(), dir.path().end()) + L"/values.txt";
  ASSERT_EQ(Parse(g_ShowPoliciesOptions, {L"-n", at, L"-n", L"4"}), S_OK);
  ASSERT_EQ(CountOptionValues(options_, L'n'), 4u);
  EXPECT_EQ(Text(L'n', 0), L"1");
  EXPECT_EQ(Text(L'n', 2), L"3");
  EXPECT_EQ(Text(L'n', 3), L"4");
  // Only the words of the file: a word after it is no value.
  EXPECT_EQ(Parse(g_ShowPoliciesOptions, {L"-n", at, L"5"}), E_CMD_UNEXPECTED_ARG);
  // An empty file counts as a missing value.
  std::wstring empty = L"@" + std::wstring(dir.path().begin(), dir.path().end()) + L"/empty.txt";
  EXPECT_EQ(Parse(g_ExportPoliciesOptions, {L"-f", empty}), E_CMD_MISSING_ARG);
  EXPECT_EQ(Parse(g_ExportPoliciesOptions, {L"-f", L"@/nonexistent/file"}), E_FILE_NOT_FOUND);
}

TEST(OptionValues, ConversionOfEachType) {
  struct Case {
    uint32_t type;
    const wchar_t* text;
    int emptyAllowed;
    HRESULT expected;
  } cases[] = {
      {eWQOption_Switch, nullptr, 0, S_OK},
      {eWQOption_Switch, L"x", 0, E_CMD_UNEXPECTED_ARG},
      {eWQOption_String, nullptr, 0, E_CMD_MISSING_ARG},
      {eWQOption_String, nullptr, 1, S_OK},
      {eWQOption_String, L"", 0, E_CMD_MISSING_ARG},
      {eWQOption_String, L"", 1, S_OK},
      {eWQOption_Char, L"", 0, E_CMD_MISSING_ARG},
      {eWQOption_Char, L"ab", 0, E_CMD_TOO_MANY_CHARACTERS},
      {eWQOption_YesNo, L"oui", 0, S_OK},
      {eWQOption_YesNo, L"No", 0, S_OK},
      {eWQOption_YesNo, L"", 0, E_CMD_BAD_FORMAT_ARG},
      {eWQOption_YesNo, L"true", 0, E_CMD_BAD_FORMAT_ARG},
      {eWQOption_YesNo, nullptr, 0, E_CMD_MISSING_ARG},
      {eWQOption_Int, L"", 0, E_CMD_MISSING_ARG},
      {eWQOption_Int, L"12a", 0, E_CMD_BAD_FORMAT_ARG},
      {eWQOption_Int, L"+5", 0, E_CMD_BAD_FORMAT_ARG},
      {eWQOption_Int, L"-5", 0, E_CMD_BAD_FORMAT_ARG},
      {eWQOption_Int, L"2147483646", 0, S_OK},
      {eWQOption_Int, L"2147483647", 0, E_CMD_NUMBER_OVERFLOW},
      {eWQOption_Guid, L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}", 0, S_OK},
      {eWQOption_Guid, L"00000011-A810-2CA8-8868-7E3B9A0C41D5", 0, E_CMD_BAD_FORMAT_ARG},
      {eWQOption_Guid, nullptr, 0, E_CMD_MISSING_ARG},
      {eWQOption_Bytes, L"0xABC", 0, S_OK},
      {eWQOption_Bytes, L"ABC", 0, E_CMD_BAD_FORMAT_ARG},
      {eWQOption_Bytes, L"0x", 0, E_CMD_BAD_FORMAT_ARG},
      {eWQOption_Bytes, L"0x0g", 0, E_CMD_BAD_FORMAT_ARG},
      {eWQOption_Bytes, L"", 0, E_CMD_MISSING_ARG},
      {eWQOption_Path, L"", 0, E_CMD_MISSING_ARG},
      {eWQOption_Path, L"", 1, S_OK},
      {eWQOption_Composite, L"x", 0, E_INTERNAL},
      {42, L"x", 0, E_INTERNAL},
  };
  for (const auto& c : cases) {
    WQOptionValue value;
    EXPECT_EQ(ConvertOptionValue(c.type, c.text, &value, c.emptyAllowed), c.expected)
        << "type " << c.type << " text " << (c.text ? std::wstring(c.text).size() : 0);
    EXPECT_EQ(value.type, c.type);
    FreeOptionValue(&value);
  }
}

TEST(OptionValues, PayloadsOfEachType) {
  WQOptionValue value;
  ASSERT_EQ(ConvertOptionValue(eWQOption_Bytes, L"0xABC", &value, 0), S_OK);
  ASSERT_EQ(WQBSTR_ByteLen(value.u.bytes), 2u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(value.u.bytes)[0], 0x0A);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(value.u.bytes)[1], 0xBC);
  FreeOptionValue(&value);

  ASSERT_EQ(ConvertOptionValue(eWQOption_Int, L"0x7FFFFFFE", &value, 0), S_OK);
  EXPECT_EQ(value.u.number, 0x7FFFFFFE);
  ASSERT_EQ(ConvertOptionValue(eWQOption_Int, L"007", &value, 0), S_OK);
  EXPECT_EQ(value.u.number, 7);

  ASSERT_EQ(ConvertOptionValue(eWQOption_Guid, L"{00000011-a810-2CA8-8868-7E3B9A0C41D5}", &value, 0), S_OK);
  EXPECT_EQ(value.u.guid.Data1, 0x11u);
  EXPECT_EQ(value.u.guid.Data2, 0xA810u);
  EXPECT_EQ(value.u.guid.Data4[7], 0xD5u);

  ASSERT_EQ(ConvertOptionValue(eWQOption_YesNo, L"o", &value, 0), S_OK);
  EXPECT_EQ(value.u.yes, 1u);
  ASSERT_EQ(ConvertOptionValue(eWQOption_Char, L"Q", &value, 0), S_OK);
  EXPECT_EQ(value.u.character.ch, static_cast<uint32_t>(L'Q'));
  EXPECT_EQ(value.u.character.position, -1);
}

TEST(OptionWords, SplittingOfCombinedForms) {
  struct Case {
    std::vector<std::wstring> in;
    std::vector<std::wstring> out;
  } cases[] = {
      {{L"-f:out.txt"}, {L"-f", L"out.txt"}},
      {{L"-file:out.txt"}, {L"-file", L"out.txt"}},
      {{L"-FILE:a:b"}, {L"-FILE", L"a:b"}},
      {{L"-f:"}, {L"-f"}},
      {{L"-qa"}, {L"-q", L"-a"}},
      {{L"-qf"}, {L"-qf"}},
      {{L"-x:y"}, {L"-x:y"}},
      {{L"plain", L"-"}, {L"plain", L"-"}},
      {{L"--all"}, {L"--all"}},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> in = c.in;
    in.insert(in.begin(), L"ep");
    std::vector<wchar_t*> argv;
    for (auto& w : in) {
      argv.push_back(w.data());
    }
    wchar_t** words = nullptr;
    int count = 0;
    ASSERT_EQ(SplitOptionWords(static_cast<int>(argv.size()), argv.data(), &g_ExportPoliciesOptions,
                               &words, &count),
              S_OK);
    std::vector<std::wstring> got(words + 1, words + count);
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(std::wstring(words[0]), L"ep");
    FreeWordList(words, count);
  }
}

TEST(OptionWords, SecretsMaskedInEchoes) {
  struct Case {
    std::vector<std::wstring> in;
    std::vector<std::wstring> out;
    const WQOptionTable* table = &g_CreateMandatoryOptions;
  } cases[] = {
      // A credential among a policy value's pairs: that value alone.
      {{L"mp", L"-t", L"-a", L"195;Srv;Name=h\\;Password=S3cret\\;Port=1", L"-q"},
       {L"mp", L"-t", L"-a", L"195;Srv;Name=h\\;Password=********\\;Port=1", L"-q"},
       &g_ModifyPoliciesOptions},
      {{L"mp", L"-a:195;Srv;Name=h;Password=S3cret;Port=1"}, {L"mp", L"-a:195;Srv;Name=h;Password=********;Port=1"},
       &g_ModifyPoliciesOptions},
      // The name as the value's reader takes it, after both levels of
      // escapes; a split value goes on in the next word.
      {{L"mp", L"-a", L"195;S;Pass\\word=pw\\;Name=h"}, {L"mp", L"-a", L"195;S;Pass\\word=********\\;Name=h"},
       &g_ModifyPoliciesOptions},
      {{L"mp", L"-a", L"195;S;Password=", L"pw"}, {L"mp", L"-a", L"195;S;Password=", L"********"},
       &g_ModifyPoliciesOptions},
      // A policy whose readers take no credential from its value.
      {{L"mp", L"-a", L"301;Password=pw"}, {L"mp", L"-a", L"301;Password=pw"}, &g_ModifyPoliciesOptions},
      {{L"cm", L"-p", L"adm;a;secret;F"}, {L"cm", L"-p", L"adm;a;********;F"}},
      {{L"cm", L"-p:adm;a;secret"}, {L"cm", L"-p:adm;a;********"}},
      {{L"cm", L"-PASSWORD:adm;a;se\\;cret;N"}, {L"cm", L"-PASSWORD:adm;a;********;N"}},
      // A word after a value that stopped in its password field may go on
      // with that password (a blank the line was split at): masked too.
      {{L"cm", L"-p", L"a;n;x", L"b;r;y", L"-l", L"a;n;x"},
       {L"cm", L"-p", L"a;n;********", L"********;r;********", L"-l", L"a;n;x"}},
      {{L"cm", L"-p", L"adm;a;pass", L"word;N", L"-l", L"L"},
       {L"cm", L"-p", L"adm;a;********", L"********;N", L"-l", L"L"}},
      {{L"cm", L"-p", L"My", L"label;a;pw;N"}, {L"cm", L"-p", L"My", L"label;a;********;N"}},
      {{L"cm", L"-c", L"c.p12;a;1;two", L"words"}, {L"cm", L"-c", L"c.p12;a;1;********", L"********"}},
      {{L"cm", L"-p", L"adm;a;pw;N", L"next;a;pw2;N"}, {L"cm", L"-p", L"adm;a;********;N", L"next;a;********;N"}},
      {{L"cm", L"-p", L"adm;a;;F"}, {L"cm", L"-p", L"adm;a;;F"}},
      {{L"cm", L"-p", L"adm"}, {L"cm", L"-p", L"adm"}},
      {{L"cm", L"-c", L"c.p12;a;1;kfpw"}, {L"cm", L"-c", L"c.p12;a;1;********"}},
      {{L"cm", L"-p", L"@file"}, {L"cm", L"-p", L"@file"}},
      {{L"cm", L"-qe", L"x;y;z"}, {L"cm", L"-qe", L"x;y;z"}},
  };
  // Which pairs of a policy value hold a credential is the policy's.
  std::vector<WQPolicyValueRow> rows;
  tooltest::StartProductPolicies(&rows);
  for (const auto& c : cases) {
    std::vector<std::wstring> in = c.in;
    std::vector<wchar_t*> argv;
    for (auto& w : in) {
      argv.push_back(w.data());
    }
    wchar_t** masked = nullptr;
    ASSERT_EQ(MaskSecretWords(static_cast<int>(argv.size()), argv.data(), c.table, &masked), S_OK);
    std::vector<std::wstring> got(masked, masked + argv.size());
    EXPECT_EQ(got, c.out);
    FreeWordList(masked, static_cast<int>(argv.size()));
  }
  tooltest::StopProductPolicies();
}

TEST(OptionTables, EveryTableIsConsistent) {
  const WQOptionTable* tables[] = {&g_ExportPoliciesOptions, &g_ImportPoliciesOptions,
                                   &g_ShowPoliciesOptions,   &g_ModifyPoliciesOptions,
                                   &g_ShowHashOptions,       &g_PauseOptions,
                                   &g_CreateMandatoryOptions, &g_ShowInfoOptions};
  for (const WQOptionTable* table : tables) {
    for (int i = 0; i < kWQOptionRows && table->rows[i].letter != 0; ++i) {
      const WQOptionRow& a = table->rows[i];
      EXPECT_GE(a.minCount, 0);
      EXPECT_TRUE(a.maxCount == -1 || a.maxCount >= a.minCount);
      EXPECT_EQ(a.valueOptional != 0, std::wstring(a.longName) == L"log");
      for (int j = i + 1; j < kWQOptionRows && table->rows[j].letter != 0; ++j) {
        EXPECT_NE(a.letter, table->rows[j].letter);
        EXPECT_NE(wcscasecmp(a.longName, table->rows[j].longName), 0);
      }
    }
  }
  // Each command row shares its help id with its option table.
  for (const WQCommandRow* row = g_ToolCommands; row->shortName != nullptr; ++row) {
    if (row->options != nullptr) {
      EXPECT_EQ(row->helpId, row->options->helpId) << std::wstring(row->shortName).size();
    }
  }
}

}  // namespace

}  // namespace options_test
