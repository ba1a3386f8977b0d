// Generated passwords against the password-quality rater over many draws,
// the use of the random bytes, and the limits of the two generators.
#include <gtest/gtest.h>

#include <cwctype>
#include <random>
#include <set>
#include <string>

#include "access/wqpwdgen.h"
#include "foundation/wqresult.h"

namespace password_generation_test {

namespace {

// Drives GeneratePassword with random sources defined here and rates the results with
// WQPWD_RatePassword under the same rules. One source draws from a single engine with a fixed
// seed, one returns set bytes so that placement can be predicted, and one fails. A source is a
// plain function without a context argument, so its state lives in a static or a global. The
// engine is shared by the tests, so the bytes a test gets depend on the draws made before it.
std::mt19937& Engine() {
  static std::mt19937 engine(20261214);
  return engine;
}

HRESULT Random(uint8_t* buffer, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    buffer[i] = static_cast<uint8_t>(Engine()());
  }
  return S_OK;
}

HRESULT Failing(uint8_t*, uint32_t) { return E_DENIED; }

// Character bytes from the engine, position bytes told by the test.
std::vector<uint8_t> g_positions;
// Relies on the generator asking once for two bytes per character: for 12 characters length is 24,
// bytes 0 to 11 choose the characters and bytes 12 to 23 the places. g_positions must hold at
// least length / 2 entries before the call.
HRESULT FixedCharacters(uint8_t* buffer, uint32_t length) {
  const uint32_t n = length / 2;
  for (uint32_t i = 0; i < n; ++i) {
    // The cast keeps the low eight bits: i = 6 gives 233, and i = 7 gives 270, stored as 14.
    buffer[i] = static_cast<uint8_t>(i * 37 + 11);
    buffer[n + i] = g_positions[i];
  }
  return S_OK;
}

// The values after the mode and the minimal quality are pairs of target and malus, for length,
// lower, upper, symbols and digits. The class targets add up to 6, so 6 of the 12 characters are
// free to come from any class.
WQPasswordRules Defaults() {
  // The product's defaults of the VyrPwd rows.
  return WQPasswordRules{1, 80, 12, 5, 2, 5, 2, 5, 1, 5, 1, 5};
}

struct Counts {
  uint32_t lower = 0, upper = 0, digits = 0, symbols = 0;
};
Counts Classes(const std::wstring& s) {
  Counts c;
  for (wchar_t ch : s) {
    if (ch >= L'a' && ch <= L'z') {
      ++c.lower;
    } else if (ch >= L'A' && ch <= L'Z') {
      ++c.upper;
    } else if (ch >= L'0' && ch <= L'9') {
      ++c.digits;
    } else {
      // Whatever is no ASCII letter or digit is counted as a symbol, so this check catches
      // characters outside the 95 printable ones.
      EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << static_cast<int>(ch);
      ++c.symbols;
    }
  }
  return c;
}

TEST(PasswordGeneration, ClassPasswordsMeetTheirRulesOverManyDraws) {
  const WQPasswordRules cases[] = {
      Defaults(),
      {1, 80, 20, 5, 4, 5, 3, 5, 3, 5, 2, 5},
      {1, 60, 6, 5, 1, 5, 1, 5, 0, 5, 1, 5},
      {1, 100, 0, 5, 26, 5, 26, 5, 33, 5, 10, 5},  // the whole alphabet
  };
  for (const WQPasswordRules& rules : cases) {
    SCOPED_TRACE(rules.lengthTarget);
    std::set<std::wstring> seen;
    for (int draw = 0; draw < 500; ++draw) {
      wchar_t buffer[WQPWD_GENERATED_MAX];
      uint32_t count = 0;
      ASSERT_EQ(GeneratePassword(Random, &rules, buffer, WQPWD_GENERATED_MAX, &count), S_OK);
      const std::wstring password(buffer, count);
      // Summed in 64 bits, as the targets are 32-bit values. The longer demand wins: the second
      // row asks for 4 + 3 + 3 + 2 = 12 by class but 20 in length, giving 20; the last asks for 26
      // + 26 + 33 + 10 = 95 and no length, giving 95.
      const uint64_t sum = uint64_t{rules.lowerTarget} + rules.upperTarget + rules.symbolTarget + rules.digitTarget;
      ASSERT_EQ(count, std::max<uint64_t>(sum, rules.lengthTarget));
      EXPECT_EQ(std::set<wchar_t>(password.begin(), password.end()).size(), count);  // never repeated
      const Counts c = Classes(password);
      EXPECT_GE(c.lower, rules.lowerTarget);
      EXPECT_GE(c.upper, rules.upperTarget);
      EXPECT_GE(c.symbols, rules.symbolTarget);
      EXPECT_GE(c.digits, rules.digitTarget);
      int32_t rating = 0;
      ASSERT_EQ(WQPWD_RatePassword(buffer, count, &rules, &rating), S_OK);
      EXPECT_EQ(rating, 3);
      seen.insert(password);
    }
    // Leaves room for a few equal draws; 491 different passwords out of 500 are enough.
    EXPECT_GT(seen.size(), 490u);
  }
}

TEST(PasswordGeneration, PlacesComeFromTheirOwnBytes) {
  const WQPasswordRules rules = Defaults();
  // The same character bytes with places in order and in reverse order give
  // one password and its mirror image.
  std::wstring ordered, reversed;
  for (int pass = 0; pass < 2; ++pass) {
    g_positions.clear();
    // The first pass asks for places 0 to 11, the second for 11 down to 0, while FixedCharacters
    // repeats the same character bytes.
    for (uint8_t c = 0; c < 12; ++c) {
      g_positions.push_back(pass == 0 ? c : static_cast<uint8_t>(11 - c));
    }
    wchar_t buffer[WQPWD_GENERATED_MAX];
    uint32_t count = 0;
    ASSERT_EQ(GeneratePassword(FixedCharacters, &rules, buffer, WQPWD_GENERATED_MAX, &count), S_OK);
    (pass == 0 ? ordered : reversed).assign(buffer, count);
  }
  EXPECT_EQ(ordered, std::wstring(reversed.rbegin(), reversed.rend()));
  EXPECT_NE(ordered, reversed);
}

TEST(PasswordGeneration, LimitsAreRefusedAndNothingIsWritten) {
  wchar_t buffer[WQPWD_GENERATED_MAX];
  // 77 and the # fill are sentinels: a refused call that touched the count or the buffer would
  // show.
  uint32_t count = 77;
  wmemset(buffer, L'#', WQPWD_GENERATED_MAX);
  // The rows sit just past a limit: 96 characters from an alphabet of 95, or room for 11 where the
  // defaults need 12. 0xFFFFFFFF + 2 would be 1 in 32 bits and look harmless, so the sum has to be
  // made in a wider type.
  struct Case {
    const char* what;
    WQPasswordRules rules;
    WQPwdRandomFunc random;
    uint32_t capacity;
    HRESULT result;
  } cases[] = {
      {"more than the alphabet", {1, 80, 96, 5, 0, 5, 0, 5, 0, 5, 0, 5}, Random, 256, E_INVALIDARG},
      {"targets beyond 256", {1, 80, 0, 5, 300, 5, 0, 5, 0, 5, 0, 5}, Random, 256, E_INVALIDARG},
      {"targets that wrap 32 bits", {1, 80, 0, 5, 0xFFFFFFFF, 5, 2, 5, 0, 5, 0, 5}, Random, 256, E_INVALIDARG},
      {"buffer too small", Defaults(), Random, 11, E_TOO_SMALL},
      {"random source fails", Defaults(), Failing, 256, E_DENIED},
      {"entropy buffer too small", {0, 10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Random, 4, E_TOO_SMALL},
      {"entropy never strong", {0, 100000, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Random, 256, E_WQ_WEAK_PASSWORD},
      {"entropy random source fails", {0, 10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Failing, 256, E_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GeneratePassword(c.random, &c.rules, buffer, c.capacity, &count), c.result);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(std::wstring(buffer, WQPWD_GENERATED_MAX), std::wstring(WQPWD_GENERATED_MAX, L'#'));
  }
  // Twenty-six of one class at most, the rest from the others.
  const WQPasswordRules many = {1, 80, 0, 5, 30, 5, 0, 5, 0, 5, 0, 5};
  ASSERT_EQ(GeneratePassword(Random, &many, buffer, WQPWD_GENERATED_MAX, &count), S_OK);
  ASSERT_EQ(count, 30u);
  EXPECT_EQ(Classes(std::wstring(buffer, count)).lower, 26u);
  // Nothing asked: an empty password.
  const WQPasswordRules none = {1, 80, 0, 5, 0, 5, 0, 5, 0, 5, 0, 5};
  // Success with the failing source shows that no random bytes are requested for a password of
  // length 0.
  ASSERT_EQ(GeneratePassword(Failing, &none, buffer, WQPWD_GENERATED_MAX, &count), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST(PasswordGeneration, EntropyPasswordsAreTheShortestStrongCut) {
  const WQPasswordRules rules = {0, 80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::set<uint32_t> lengths;
  for (int draw = 0; draw < 300; ++draw) {
    // One more than the longest password, for the terminating NUL that count leaves out.
    wchar_t buffer[WQPWD_ENTROPY_MAX + 1];
    uint32_t count = 0;
    ASSERT_EQ(GeneratePassword(Random, &rules, buffer, WQPWD_ENTROPY_MAX + 1, &count), S_OK);
    ASSERT_EQ(buffer[count], L'\0');
    // The password is shortened from its full length in steps of three characters, so the removed
    // part is a multiple of three.
    ASSERT_EQ((WQPWD_ENTROPY_MAX - count) % 3, 0u);
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_TRUE(iswalnum(buffer[i]) || buffer[i] == L'+' || buffer[i] == L'/') << static_cast<int>(buffer[i]);
    }
    int32_t rating = 0;
    ASSERT_EQ(WQPWD_RatePassword(buffer, count, &rules, &rating), S_OK);
    EXPECT_EQ(rating, 3);
    // Keeps the shortened length at 2 or more: a count of 5 is rated again at 2.
    if (count > 4) {
      ASSERT_EQ(WQPWD_RatePassword(buffer, count - 3, &rules, &rating), S_OK);
      EXPECT_LT(rating, 3);  // three characters fewer would not be strong
    }
    lengths.insert(count);
  }
  // The length must follow the strength of each draw and not be a constant.
  EXPECT_GT(lengths.size(), 1u);
}

}  // namespace

}  // namespace password_generation_test
