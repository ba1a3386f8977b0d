// Password quality: the rules rating, the strength estimate and score, the
// entropy rating, the rules from the policies and the help texts.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "access/wqpwdquality.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "msgcatalog.h"
#include "policy_env.h"

namespace password_quality_test {

namespace {

// The default rules of the product's password policies.
constexpr uint32_t kDefaults[11] = {80, 12, 5, 2, 5, 2, 5, 1, 5, 1, 5};

uint32_t Count(const std::wstring& s) { return static_cast<uint32_t>(s.size()); }

std::wstring Repeat(wchar_t c, size_t n) { return std::wstring(n, c); }

// Quality starts at 100 and loses the malus for each character missing from a target. "abCD1!" has
// 6 distinct characters of 12, so it loses 6 * 5 and ends at 70. Reaching the minimal quality of
// 80 is strong, reaching three quarters of it, 60, is acceptable, and anything lower is weak. The
// empty password has a rule of its own: subtraction alone would leave 100 - 60 - 10 - 10 - 5 - 5 =
// 10, but the result is 0.
TEST(PasswordQuality, RulesRatingCountsDistinctCharactersPerClass) {
  struct Case {
    std::wstring password;
    uint32_t quality;
    int32_t rating;
  };
  const Case cases[] = {
      {L"abcdefghijkl", 80, WQPWD_STRONG},       // two upper, a symbol and a digit missing
      {L"ABCDEFGHIJK1", 85, WQPWD_STRONG},       // two lower and a symbol missing
      {Repeat(L'a', 12), 20, WQPWD_WEAK},        // one distinct character: length malus 55
      {L"", 0, WQPWD_WEAK},
      {L"abcdefghijKL", 90, WQPWD_STRONG},
      {L"aaaabbbbccccDDDD", 45, WQPWD_WEAK},     // length counts distinct characters
      {L"abcdefghijk\u00e9", 85, WQPWD_STRONG},  // non-ASCII counts as a symbol
      {L"abCD1!efg", 85, WQPWD_STRONG},          // three short: 15
      {L"abCD1!ef", 80, WQPWD_STRONG},
      {L"abCD1!e", 75, WQPWD_ACCEPTABLE},
      {L"abCD1!", 70, WQPWD_ACCEPTABLE},
      {L"abCD1", 60, WQPWD_ACCEPTABLE},          // 0.75 * 80 = 60 is not above 60
      {L"abCD", 50, WQPWD_WEAK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password.begin(), c.password.end()));
    EXPECT_EQ(WQPWD_RulesQuality(c.password.c_str(), Count(c.password), kDefaults), c.quality);
    int32_t rating = 0;
    ASSERT_EQ(RatePasswordRules(c.password.c_str(), Count(c.password), kDefaults, &rating), S_OK);
    EXPECT_EQ(rating, c.rating);
  }
}

TEST(PasswordQuality, RulesQualityNeverGoesBelowZero) {
  // Maluses larger than the quality left only bring it to 0; a length malus
  // over 100 is capped.
  const uint32_t harsh[11] = {10, 40, 50, 9, 200, 9, 200, 9, 200, 9, 200};
  // With 39 characters missing the length malus is 1950, capped at 100, which already uses up the
  // quality. The class maluses still follow, and as the values are unsigned, subtracting them
  // without a floor would wrap to a huge quality and rate as strong.
  EXPECT_EQ(WQPWD_RulesQuality(L"a", 1, harsh), 0u);
  int32_t rating = 0;
  ASSERT_EQ(RatePasswordRules(L"a", 1, harsh, &rating), S_OK);
  EXPECT_EQ(rating, WQPWD_WEAK);
  const uint32_t none[11] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(RatePasswordRules(L"", 0, none, &rating), S_OK);
  EXPECT_EQ(rating, WQPWD_STRONG);  // quality 0 reaches a minimal quality of 0
}

// Values are in 16.16 fixed point, so 0x10000 is 1 and 0x48000 is 4.5. For "abcde" the first
// character scores the full 4.5 and each of the next four, being neighbours in the alphabet, 80
// percent of it, about 18.9 in all. "aB3!cD4@" has no such reduction and scores 8 * 5.25 = 42, or
// 0x2A0000. The expected values divide after multiplying, since the integer rounding has to match
// exactly.
TEST(PasswordQuality, EstimateAndScoreInFixedPoint) {
  std::wstring all;
  for (wchar_t c = 0x20; c < 0x7F; ++c) {
    all += c;
  }
  struct Case {
    std::wstring password;
    uint32_t estimate, score;
  };
  const Case cases[] = {
      {L"a", 0x24000, 0x24000},
      {L"abcde", 0x48000, 0x48000 + 4 * (80 * 0x48000 / 100)},
      {L"abcdefghijkl", 0x48000, 0x48000 + 11 * (80 * 0x48000 / 100)},  // capped at 26
      {all, 0x68000, 0},
      {Repeat(L'a', 12), 0x24000, 0x4F332},
      {L"aB3!cD4@", 0x54000, 0x2A0000},
      {L"\u00e9\u00e8\u00ea\u00eb", 0x44000, 0},  // capped at 20 from four on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.size());
    EXPECT_EQ(EstimatePasswordStrength(c.password.c_str(), Count(c.password)), c.estimate);
    uint32_t e = 0;
    const uint32_t score = ScorePassword(c.password.c_str(), Count(c.password), &e);
    EXPECT_EQ(e, c.estimate);
    // A score of 0 in the table means that only the estimate is compared.
    if (c.score != 0) {
      EXPECT_EQ(score, c.score);
    }
  }
  // The estimate pointer may be null. An empty password scores 0 although its estimate is very
  // large, so the estimate alone says nothing about an empty one.
  EXPECT_EQ(ScorePassword(L"", 0, nullptr), 0u);
  EXPECT_EQ(EstimatePasswordStrength(L"", 0), 0x3FFC0000u);
}

// The score gives a first rating: strong if it reaches the quality, acceptable if twice the score
// does, otherwise weak. Then the share of the full score, length times estimate, is held against
// (level - 1) / 3, and falling short costs one step. For "abcdefghijkl" the share is 44.1 / 54 =
// 0.817, enough for level 3 but not for level 5; level 0 costs a step as well. An empty password
// is weak even at quality 0, unlike in the rules rating.
TEST(PasswordQuality, EntropyRating) {
  struct Case {
    std::wstring password;
    uint32_t quality, level;
    int32_t rating;
  };
  const Case cases[] = {
      {L"abcdefghijkl", 80, 1, WQPWD_ACCEPTABLE},  // score 44.1: under 80, twice it is not
      {L"abcdefghijkl", 40, 1, WQPWD_STRONG},
      {L"abcdefghijkl", 89, 1, WQPWD_WEAK},        // 2 * 44.1 is below 89
      {L"abcdefghijkl", 40, 3, WQPWD_STRONG},      // share 0.817 reaches 2/3
      {L"abcdefghijkl", 40, 5, WQPWD_ACCEPTABLE},  // threshold 4/3 is never reached
      {L"abcdefghijkl", 40, 0, WQPWD_ACCEPTABLE},
      {L"aB3!cD4@", 42, 4, WQPWD_STRONG},          // full score: share 1.0 = threshold
      {L"aB3!cD4@", 43, 4, WQPWD_ACCEPTABLE},
      {Repeat(L'a', 12), 4, 2, WQPWD_ACCEPTABLE},  // 4.95 / 27 is below 1/3: 3 drops to 2
      {Repeat(L'a', 12), 5, 2, WQPWD_WEAK},        // 2 drops to 1
      {L"", 0, 1, WQPWD_WEAK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.quality) + "/" + std::to_string(c.level));
    // Entropy mode needs just the first two values; the other nine are zero.
    uint32_t values[11] = {c.quality, c.level};
    int32_t rating = 0;
    ASSERT_EQ(RatePasswordEntropy(c.password.c_str(), Count(c.password), values, &rating), S_OK);
    EXPECT_EQ(rating, c.rating);
    // The same through the rules record in entropy mode.
    WQPasswordRules rules = {};
    rules.mode = WQPWD_MODE_ENTROPY;
    rules.minimalQuality = c.quality;
    // In this mode the length target carries the level and is no length.
    rules.lengthTarget = c.level;
    ASSERT_EQ(WQPWD_RatePassword(c.password.c_str(), Count(c.password), &rules, &rating), S_OK);
    EXPECT_EQ(rating, c.rating);
  }
}

class PasswordPolicies : public accesstest::PolicyTest {};

TEST_F(PasswordPolicies, RulesComeFromEitherPolicySet) {
  WQPasswordRules* vyr = WQPWD_LoadRules(kWQPolicyVyrPwdFirst, 0);
  ASSERT_NE(vyr, nullptr);
  EXPECT_EQ(vyr->mode, WQPWD_MODE_RULES);
  EXPECT_EQ(WQPWD_GetRulesMode(0), WQPWD_MODE_RULES);
  // Reads the record as an array from minimalQuality on. This holds only while its eleven values
  // stay adjacent, of one type and in the order of the policy rows.
  EXPECT_EQ(std::vector<uint32_t>(&vyr->minimalQuality, &vyr->minimalQuality + 11),
            std::vector<uint32_t>(kDefaults, kDefaults + 11));
  int32_t rating = 0;
  ASSERT_EQ(WQPWD_RatePassword(L"abcdefghijkl", 12, vyr, &rating), S_OK);
  EXPECT_EQ(rating, WQPWD_STRONG);
  WQPWD_FreeRules(vyr);

  // The other set's rows are aliases of these.
  SetInt(kWQPolicyVyrPwdFirst + 0, 95);
  // Offset 0 is the minimal quality and offset 10 the digit malus. Both are set through one set's
  // rows and read back through the other's. The password then loses 10 for upper, 5 for the symbol
  // and 7 for the digit, leaving 78; that is under 95 but over three quarters of it, 71.25.
  SetInt(kWQPolicyVyrPwdFirst + 10, 7);
  WQPasswordRules* tesk = WQPWD_LoadRules(kWQPolicyTeskPwdFirst, 0);
  ASSERT_NE(tesk, nullptr);
  EXPECT_EQ(tesk->minimalQuality, 95u);
  EXPECT_EQ(tesk->digitMalus, 7u);
  ASSERT_EQ(WQPWD_RatePassword(L"abcdefghijkl", 12, tesk, &rating), S_OK);
  EXPECT_EQ(rating, WQPWD_ACCEPTABLE);  // 78 against 95
  WQPWD_FreeRules(tesk);
}

// Each catalogue message of the help texts is a marker of its number, so
// the composed texts show their sequence of messages and values.
class RulesText : public PasswordPolicies {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because the catalogue is built in its dir_.
    PasswordPolicies::SetUp();
    setlocale(LC_ALL, "C.UTF-8");
    std::string source = "$set 9\n";
    for (int m = 1; m <= 0x17; ++m) {
      const bool numbered = m == 3 || (m >= 4 && m <= 7) || m == 9 || m == 0xA || m == 0xC || m == 0xE ||
                            m == 0x10 || m == 0x12;
      char line[64];
      // The %d of a numbered message is passed in as an argument, so it reaches the catalogue
      // unexpanded and is filled when the text is composed: message 10 is stored as [A:%d] and
      // shows as [A:12].
      snprintf(line, sizeof(line), "%d [%X%s]\n", m, m, numbered ? ":%d" : "");
      source += line;
    }
    const std::string catalogue = vyrtest::BuildCatalogue(dir_.path(), "markers", source);
    ASSERT_FALSE(catalogue.empty());
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", std::wstring(catalogue.begin(), catalogue.end()).c_str(), nullptr, 0),
              S_OK);
  }
  void TearDown() override {
    // Closed before the base fixture goes, as the catalogue file lies in its folder.
    WQRES_CloseCatalog();
    PasswordPolicies::TearDown();
  }
  // Targets sit at the odd offsets; the even ones between them hold the maluses, which keep their
  // values. All five are set on every call, so no case inherits a target from the one before.
  static void Targets(uint32_t first, int32_t length, int32_t lower, int32_t upper, int32_t symbols,
                      int32_t digits) {
    SetInt(first + 1, length);
    SetInt(first + 3, lower);
    SetInt(first + 5, upper);
    SetInt(first + 7, symbols);
    SetInt(first + 9, digits);
  }
  static std::pair<std::wstring, std::wstring> Texts(uint32_t first) {
    wchar_t* s = nullptr;
    wchar_t* l = nullptr;
    EXPECT_EQ(WQPWD_BuildRulesText(first, 0, &s, &l), S_OK);
    // A text that was not made shows as (null), so a comparison fails with a readable message.
    // Both texts belong to the caller and are released with free.
    std::pair<std::wstring, std::wstring> texts(s != nullptr ? s : L"(null)", l != nullptr ? l : L"(null)");
    free(s);
    free(l);
    return texts;
  }
};

// A target of 0 drops its part from both texts, and upper comes before lower although the table
// lists lower first. Message 1 joins the length to the classes. The long text also puts message 2
// between classes, has separate messages for a target of exactly one, such as [B] for the length,
// and ends with [15] after several targets or [16] after a single one. Thus length 8 and one digit
// give [9:80][A:8][1][13][15].
TEST_F(RulesText, ComposedFromTheTargets) {
  struct Case {
    int32_t length, lower, upper, symbols, digits;
    const wchar_t* shortText;
    const wchar_t* longText;
  };
  const Case cases[] = {
      {12, 2, 2, 1, 1, L"[3:12][1][4:2][5:2][7:1][6:1]",
       L"[9:80][A:12][1][C:2][2][E:2][2][11][2][13][15]"},
      {0, 0, 0, 0, 0, L"[8]", L"[17]"},
      {1, 0, 0, 0, 0, L"[3:1]", L"[9:80][B][16]"},
      {0, 0, 3, 0, 0, L"[4:3]", L"[9:80][C:3][16]"},
      {8, 0, 0, 0, 1, L"[3:8][1][6:1]", L"[9:80][A:8][1][13][15]"},
      {0, 1, 0, 2, 0, L"[5:1][7:2]", L"[9:80][F][2][10:2][15]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shortText, c.shortText + wcslen(c.shortText)));
    Targets(kWQPolicyVyrPwdFirst, c.length, c.lower, c.upper, c.symbols, c.digits);
    const auto texts = Texts(kWQPolicyVyrPwdFirst);
    EXPECT_EQ(texts.first, c.shortText);
    EXPECT_EQ(texts.second, c.longText);
  }
}

TEST_F(RulesText, PolicyTextWinsAndOnlyAskedTextsAreMade) {
  SetString(kWQPolicyVyrPwdFirst + 12, L"Use $VYR_RULES_WORD words");
  // The variable must be set before the texts are built, because the policy text is expanded
  // during that call.
  setenv("VYR_RULES_WORD", "four", 1);
  const auto texts = Texts(kWQPolicyVyrPwdFirst);
  EXPECT_EQ(texts.second, L"Use four words");
  EXPECT_EQ(texts.first, L"[3:12][1][4:2][5:2][7:1][6:1]");  // the short row is fixed without text
  unsetenv("VYR_RULES_WORD");

  wchar_t* l = nullptr;
  // A null pointer for one text skips that text and doesn't stop the other from being made; with
  // both null the call still succeeds.
  ASSERT_EQ(WQPWD_BuildRulesText(kWQPolicyVyrPwdFirst, 0, nullptr, &l), S_OK);
  ASSERT_NE(l, nullptr);
  free(l);
  EXPECT_EQ(WQPWD_BuildRulesText(kWQPolicyVyrPwdFirst, 0, nullptr, nullptr), S_OK);
}

TEST(RulesTextCatalogue, EnglishCatalogueHasEveryMessage) {
  setlocale(LC_ALL, "C.UTF-8");
  const std::string catalogue = vyrtest::BuiltEnglishCatalogue();
  ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", std::wstring(catalogue.begin(), catalogue.end()).c_str(), nullptr, 0), S_OK);
  // Walks the ids as one unbroken range, so a message numbered after WQPWD_MSG_LONG_NO_RULES is
  // covered only if this bound moves with it.
  for (uint32_t id = WQPWD_MSG_AND; id <= WQPWD_MSG_LONG_NO_RULES; ++id) {
    wchar_t* text = WQRES_LoadString(id);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text).find(L"[RESID"), std::wstring::npos) << std::hex << id;
    WQRES_FreeString(text);
  }
  WQRES_CloseCatalog();
}

}  // namespace

}  // namespace password_quality_test
