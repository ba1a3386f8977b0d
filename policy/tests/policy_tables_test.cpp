// The policy tables and their readers: row shapes, look-ups, sorted display
// records, the sub-folder placeholder and the catalogue names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <regex>
#include <set>
#include <string>

#include "foundation/wqresult.h"
#include "foundation/wqsys.h"
#include "testenv.h"
#include "policy/policies.h"

namespace policy_tables_test {

namespace {

// Checks the policy module against the real product tables, so a change to a row, a definition or
// a catalogue text shows up here as a failed number. The module keeps one process-wide state: the
// fixture starts it before each of its tests and ends it afterwards, and the look-ups read
// whatever the last init installed. A test that needs another sub-folder name must therefore call
// term and then init itself. The last test does without the fixture and drives start and stop
// through the layer's argument block.
class PolicyTables : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither path exists, yet init must return S_OK, so missing policy files are no error. The
    // name vyr_pro is what the placeholder cases expect to see inserted.
    ASSERT_EQ(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                         WQPOL_ProductValueRows(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
  }
  void TearDown() override { WQPOL_Term(); }
};

// The counts of the vocabulary: a mistyped flag or a lost row changes one.
TEST_F(PolicyTables, RowShapesAndFlagCounts) {
  const WQPolicyValueRow* rows = WQPOL_GetValueRowTable();
  ASSERT_EQ(WQPOL_GetRowCount(), 256u);
  uint32_t definitions = 0, fixedDefined = 0, alias = 0, linked = 0, technical = 0, hidden = 0, plain = 0;
  std::set<uint32_t> numbers, names;
  uint32_t lastIndex = 0;
  for (const WQPolicyDefinition* d = WQPOL_GetDefinitionTable(); d->id != nullptr; ++d) {
    ++definitions;
    // Indexes must rise strictly. The first definition is exempt because it may have index 0,
    // which is also the starting value of lastIndex.
    EXPECT_TRUE(definitions == 1 || d->index > lastIndex) << d->index;
    lastIndex = d->index;
    EXPECT_TRUE(numbers.insert(d->number).second) << d->number;
    EXPECT_TRUE(names.insert(d->name).second) << std::hex << d->name;
    // The high 16 bits hold the catalogue set and the low 16 bits the message number: 0x0005000A
    // means set 5, message 10.
    EXPECT_EQ(d->name >> 16, 5u) << "display name of " << d->index << " outside catalogue set 5";
    uint32_t f = rows[d->index].flags;
    // Equality, not a mask: a row with the fixed flag plus another flag is left out here.
    fixedDefined += f == kWQPolicyFixed;  // alias and linked rows counted apart
    alias += (f & kWQPolicyAlias) != 0;
    linked += (f & kWQPolicyLinked) != 0;
    technical += (f & kWQPolicyTechnical) != 0;
    hidden += (f & kWQPolicyHidden) != 0;
    plain += f == 0;
    if (f & (kWQPolicyAlias | kWQPolicyLinked)) {
      const WQPolicyDefinition* target = WQPOL_FindDefinition(rows[d->index].aliasIndex);
      // Fatal, because target is dereferenced just below.
      ASSERT_NE(target, nullptr) << d->index;
      if (f & kWQPolicyAlias) {
        EXPECT_EQ(target->type, d->type) << d->index;
      } else {
        // A linked row may differ in type from its target, but the target must be a string. An
        // alias must match its target's type exactly.
        EXPECT_EQ(target->type, static_cast<uint32_t>(eWQPolicyType_String)) << d->index;
      }
    }
  }
  // The six flag counts below add up to this total: 182 + 15 + 9 + 19 + 1 + 24 = 250. Adding or
  // reflagging a policy means adjusting them together.
  EXPECT_EQ(definitions, 250u);
  EXPECT_EQ(fixedDefined, 182u);
  EXPECT_EQ(alias, 15u);
  EXPECT_EQ(linked, 9u);
  EXPECT_EQ(technical, 19u);
  EXPECT_EQ(hidden, 1u);
  EXPECT_EQ(plain, 24u);
  for (uint32_t i = 0; i < 256; ++i) {
    EXPECT_EQ(rows[i].index, i);
    EXPECT_EQ(rows[i].flags & kWQPolicyUserFile, 0u) << i;
    // The 256 rows outnumber the 250 definitions, so six indexes have none. Their rows must still
    // be present, fixed and in group 1, since rows are addressed by index.
    if (WQPOL_FindDefinition(i) == nullptr) {
      EXPECT_EQ(rows[i].flags, kWQPolicyFixed) << i;
      EXPECT_EQ(rows[i].group, 1u) << i;
    }
  }
  const WQTechnicalSettingRow* tech = WQPOL_GetTechnicalNameTable();
  uint32_t techCount = 0;
  for (; tech[techCount].name != nullptr; ++techCount) {
    EXPECT_EQ(tech[techCount].index, techCount);
  }
  EXPECT_EQ(techCount, 56u);
  EXPECT_STREQ(tech[0].name, L"Technicals");
  EXPECT_STREQ(tech[55].name, L"DisableP121FolderCreation");
}

TEST_F(PolicyTables, LookUps) {
  struct Case {
    const wchar_t* id;
    HRESULT hr;
    uint32_t index;
  } byId[] = {{L"reserved", S_OK, 3},       {L"VyrOptions", S_OK, 200},        {L"vYROPTIONS", S_OK, 200},
              {L"KPWDEnable", S_OK, 255},   {L"EnableX12", S_OK, 114},         {L"NoSuchPolicy", E_NOTFOUND, 0},
              {L"", E_NOTFOUND, 0}};
  for (const Case& c : byId) {
    uint32_t index = 999;
    EXPECT_EQ(WQPOL_FindById(c.id, &index), c.hr) << static_cast<const void*>(c.id);
    if (c.hr == S_OK) {
      EXPECT_EQ(index, c.index);
    }
  }
  EXPECT_EQ(WQPOL_FindById(nullptr, nullptr), E_INVALIDARG);
  struct {
    uint32_t number;
    HRESULT hr;
    uint32_t index;
  } byNumber[] = {{5120, S_OK, 20}, {113, E_NOTFOUND, 0}, {1, S_OK, 0}, {750, S_OK, 255}, {111, S_OK, 114}};
  for (const auto& c : byNumber) {
    // 999 lies outside the 0 to 255 range, so a look-up that reports success without writing the
    // index fails, even where the expected index is 0.
    uint32_t index = 999;
    EXPECT_EQ(WQPOL_FindByNumber(c.number, &index), c.hr) << c.number;
    if (c.hr == S_OK) {
      EXPECT_EQ(index, c.index) << c.number;
    }
  }
  // Index and number are separate keys. Number 111 belongs to index 114, while 113 is an index
  // without a definition and also not a number in use.
  EXPECT_EQ(WQPOL_FindDefinition(113), nullptr);
  WQPolicyInfo info;
  ASSERT_EQ(WQPOL_GetInfo(114, &info), S_OK);
  EXPECT_EQ(info.number, 111u);
  EXPECT_EQ(info.type, static_cast<uint32_t>(eWQPolicyType_Bool));
  ASSERT_EQ(WQPOL_GetInfo(39, &info), S_OK);
  EXPECT_EQ(info.visible, 0u);
  // An index without a definition still yields a record, with number 0 and marked fixed, so
  // callers can walk all 256 rows without gaps.
  ASSERT_EQ(WQPOL_GetInfo(113, &info), S_OK);
  EXPECT_EQ(info.number, 0u);
  EXPECT_EQ(info.fixed, 1u);
}

TEST_F(PolicyTables, SortedDisplayRecords) {
  WQPolicyInfo info[256];
  EXPECT_EQ(WQPOL_GetAllInfo(nullptr, 1), E_INVALIDARG);
  ASSERT_EQ(WQPOL_GetAllInfo(info, 0), S_OK);
  for (uint32_t i = 0; i < 256; ++i) {
    EXPECT_EQ(info[i].index, i);
  }
  // Second argument 0 keeps index order; 1 sorts by group, then by number within the group.
  ASSERT_EQ(WQPOL_GetAllInfo(info, 1), S_OK);
  EXPECT_EQ(info[0].group, 1u);
  std::set<uint32_t> seen;
  for (uint32_t i = 0; i < 256; ++i) {
    seen.insert(info[i].index);
    if (i > 0) {
      // Equal numbers are allowed within a group because records without a definition, such as
      // index 113, carry number 0.
      ASSERT_TRUE(info[i - 1].group < info[i].group ||
                  (info[i - 1].group == info[i].group && info[i - 1].number <= info[i].number))
          << i;
    }
  }
  // Order alone would not reveal a sort that duplicated one record and lost another; 256 distinct
  // indexes do.
  EXPECT_EQ(seen.size(), 256u);
}

TEST_F(PolicyTables, SubFolderPlaceholder) {
  struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"$HOME$/.korvo/#POL_SUBFOLDER#/backup", L"$HOME$/.korvo/vyr_pro/backup"},
      {L"#POL_SUBFOLDER#-#POL_SUBFOLDER#", L"vyr_pro-vyr_pro"},
      {L"no placeholder", L"no placeholder"},
      {L"#POL_SUBFOLDER", L"#POL_SUBFOLDER"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    wchar_t* out = nullptr;
    // The result is a heap string that the caller releases with free, even when nothing was
    // replaced or the input is empty.
    ASSERT_EQ(WQPOL_ExpandSubFolder(c.in, &out), S_OK);
    EXPECT_STREQ(out, c.out);
    free(out);
  }
  // A name that holds the placeholder itself is not expanded again.
  WQPOL_Term();
  ASSERT_EQ(WQPOL_Init(nullptr, nullptr, L"#POL_SUBFOLDER#x", WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(),
                       kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
            S_OK);
  wchar_t* out = nullptr;
  ASSERT_EQ(WQPOL_ExpandSubFolder(L"a/#POL_SUBFOLDER#/b", &out), S_OK);
  // The inserted text is not scanned again; otherwise each pass would find the placeholder anew
  // and append another x.
  EXPECT_STREQ(out, L"a/#POL_SUBFOLDER#x/b");
  free(out);
  WQPOL_Term();
  ASSERT_EQ(WQPOL_Init(nullptr, nullptr, nullptr, WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(),
                       kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
            S_OK);
  // A null name at init reads back as this fixed text, not as null. TearDown ends this last init.
  EXPECT_STREQ(WQPOL_GetSubFolderName(), L"<unknown>");
}

// Every display name has an English catalogue text.
TEST_F(PolicyTables, EveryDisplayNameIsInTheCatalogue) {
  std::string catalogue = vyrtest::ReadFile(vyrtest::SourceDir() + "/tool/catalogue/wqml0409.msg");
  // The newline after the 5 keeps sets such as 50 from matching.
  size_t set5 = catalogue.find("\n$set 5\n");
  ASSERT_NE(set5, std::string::npos);
  // Searching from set5 + 1 steps past this set's own header. With no later set, the section runs
  // to the end of the file.
  size_t end = catalogue.find("\n$set ", set5 + 1);
  std::string section = catalogue.substr(set5, end == std::string::npos ? std::string::npos : end - set5);
  std::set<uint32_t> messages;
  // At least one character is required between the quotes, so a message with empty text counts as
  // absent.
  std::regex line("\n([0-9]+) \"[^\"]+\"");
  for (std::sregex_iterator it(section.begin(), section.end(), line), stop; it != stop; ++it) {
    messages.insert(static_cast<uint32_t>(std::stoul((*it)[1])));
  }
  for (const WQPolicyDefinition* d = WQPOL_GetDefinitionTable(); d->id != nullptr; ++d) {
    // Only the message number is compared; RowShapesAndFlagCounts checks that the set is 5.
    EXPECT_TRUE(messages.count(d->name & 0xFFFF)) << "no text for policy " << d->index;
  }
}

// The start and stop the runtime layer calls bring the product tables up
// and take them down.
TEST(PolicyLayerArgs, StartAndStopThroughTheLayer) {
  const WQSysPolicyArgs* args = WQPOL_GetLayerArgs();
  ASSERT_NE(args, nullptr);
  // Ends any earlier state so that the row count starts from a known 0.
  WQPOL_Term();
  EXPECT_EQ(WQPOL_GetRowCount(), 0u);
  ASSERT_EQ(args->init(L"/nonexistent/m.xml", nullptr, L"vyr_pro", args->definitions, args->valueRows,
                       args->valueRowCount, args->technicalNames),
            S_OK);
  EXPECT_EQ(WQPOL_GetRowCount(), 256u);
  uint32_t index = 0;
  EXPECT_EQ(WQPOL_FindById(L"KPWDEnable", &index), S_OK);
  EXPECT_EQ(index, 255u);
  // With no policy file to read, this value has to come from the product tables handed over
  // through args.
  EXPECT_EQ(WQPOL_GetInt(33), 30);
  args->term();
  EXPECT_EQ(WQPOL_GetRowCount(), 0u);
  EXPECT_EQ(WQPOL_GetDefinitionTable(), nullptr);
}

}  // namespace

}  // namespace policy_tables_test
