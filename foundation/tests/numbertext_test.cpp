// Number texts: written in every radix (checked against std::to_chars) and
// parsed back (checked against wcstoull where the two agree by design).
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "foundation/wqresult.h"
#include "foundation/wqtext.h"

namespace numbertext_test {

namespace {

// Reference text for the comparisons. std::to_chars writes no terminator, so the string is built
// from the range up to r.ptr. The longest input here, a 64-bit value in radix 2, needs 64
// characters, which the 80 of buf hold.
template <typename T>
std::wstring ToChars(T value, int radix) {
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, value, radix);
  return std::wstring(buf, r.ptr);
}

std::wstring IntText(int32_t value, int radix) {
  wchar_t* out = nullptr;
  // S_OK is expected for an unusable radix too: the table rows with radix 0, 1 and 37 get an empty
  // text instead of an error code. A missing result becomes "<null>", which no row expects, so it
  // fails the comparison without a null pointer reaching the string.
  EXPECT_EQ(WQSTR_IntToText(value, radix, &out), S_OK);
  std::wstring s = out != nullptr ? out : L"<null>";
  free(out);
  return s;
}

// The text is a sign and a magnitude, not the two's complement bits: -255 gives "-ff". INT32_MIN
// is the hard row, because its magnitude 2147483648 (hex 80000000) does not fit in an int32_t and
// cannot come from plain negation.
TEST(IntToText, EdgeValuesAndRadixes) {
  struct Case {
    int32_t value;
    int radix;
    const wchar_t* text;
  } cases[] = {
      {-255, 16, L"-ff"},
      {-255, 37, L""},
      {5, 1, L""},
      {5, 0, L""},
      {0, 10, L"0"},
      {35, 36, L"z"},
      {INT32_MIN, 16, L"-80000000"},
      {INT32_MIN, 2, L"-10000000000000000000000000000000"},
      {INT32_MAX, 36, L"zik0zj"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntText(c.value, c.radix), c.text) << c.value << " radix " << c.radix;
  }
  EXPECT_EQ(WQSTR_IntToText(1, 10, nullptr), E_INVALIDARG);
}

TEST(IntToText, AgreesWithToChars) {
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    int32_t value = static_cast<int32_t>(rng());
    // Runs through the radixes 2 to 36 in turn, so 3000 rounds meet each of the 35 at least 85
    // times.
    int radix = 2 + i % 35;
    ASSERT_EQ(IntText(value, radix), ToChars(value, radix)) << value << " radix " << radix;
  }
}

TEST(UInt64ToText, RadixRangeAndDigits) {
  wchar_t buf[WQSTR_UINT64_TEXT_CAPACITY];
  // This call accepts a narrower range than WQSTR_IntToText, 3 to 31, and reports anything else as
  // E_INVALIDARG. The values 2 and 32 are the first ones outside.
  for (int radix : {0, 1, 2, 32, 36, -3}) {
    EXPECT_EQ(WQSTR_UInt64ToText(7, buf, radix), E_INVALIDARG) << radix;
  }
  EXPECT_EQ(WQSTR_UInt64ToText(7, nullptr, 10), E_INVALIDARG);
  // The longest text fits the documented buffer.
  ASSERT_EQ(WQSTR_UInt64ToText(UINT64_MAX, buf, 3), S_OK);
  // Radix 3 is the smallest accepted and so gives the longest text. 3^40 is below UINT64_MAX and
  // 3^41 above it, which makes 41 digits plus the terminator.
  EXPECT_EQ(wcslen(buf), WQSTR_UINT64_TEXT_CAPACITY - 1);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 3000; ++i) {
    // The growing shift covers all magnitudes, from full 64-bit values down to 0 or 1 at a shift
    // of 63.
    uint64_t value = rng() >> (i % 64);
    int radix = 3 + i % 29;
    ASSERT_EQ(WQSTR_UInt64ToText(value, buf, radix), S_OK);
    ASSERT_EQ(std::wstring(buf), ToChars(value, radix)) << value << " radix " << radix;
  }
}

// One input with its expected value and end, where end counts the characters consumed from the
// start of text, blanks, sign and prefix included. "  -0x10" ends at 7: two blanks, the minus and
// four characters of number.
struct ParseCase {
  const wchar_t* text;
  int radix;
  uint64_t value;
  size_t end;
};

TEST(ParseUInt64, PrefixesSignsAndSaturation) {
  const ParseCase cases[] = {
      {L"  -0x10", 0, UINT64_MAX - 15, 7},
      {L"99999999999999999999", 10, UINT64_MAX, 19},  // stops at the digit that overflows
      {L"18446744073709551615", 10, UINT64_MAX, 20},
      {L"18446744073709551616", 10, UINT64_MAX, 19},
      {L"-1", 10, UINT64_MAX, 2},
      {L"077", 0, 63, 3},
      {L"08", 0, 0, 1},
      {L"0x1fZ", 0, 31, 4},
      {L"0X1F", 16, 31, 4},
      {L"0x", 16, 0, 2},
      {L"1f", 16, 31, 2},
      {L"zZ", 36, 1295, 2},
      {L"+12abc", 10, 12, 3},
      {L"\t\n\v\f\r 42 ", 10, 42, 8},
      {L"", 10, 0, 0},
      {L"abc", 10, 0, 0},
      {L"102", 2, 2, 2},
  };
  for (const ParseCase& c : cases) {
    const wchar_t* end = nullptr;
    // A value no row expects, so the rows that yield 0, such as "" and "abc", also prove that the
    // parser stored its result.
    uint64_t value = 12345;
    ASSERT_EQ(WQSTR_ParseUInt64(c.text, c.radix, &end, &value), S_OK) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
  }
  uint64_t value = 0;
  EXPECT_EQ(WQSTR_ParseUInt64(L"5", 10, nullptr, &value), S_OK);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(WQSTR_ParseUInt64(L"5", 1, nullptr, &value), E_INVALIDARG);
  EXPECT_EQ(WQSTR_ParseUInt64(L"5", 37, nullptr, &value), E_INVALIDARG);
  EXPECT_EQ(WQSTR_ParseUInt64(nullptr, 10, nullptr, &value), E_INVALIDARG);
  EXPECT_EQ(WQSTR_ParseUInt64(L"5", 10, nullptr, nullptr), E_INVALIDARG);
}

TEST(ParseUInt64, AgreesWithWcstoullBelowOverflow) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 3000; ++i) {
    // A third of the rounds let the parser find the radix itself, from the 0x put in front of
    // hexadecimal digits below. The others name a radix from 2 to 36.
    int radix = i % 3 == 0 ? 0 : 2 + static_cast<int>(rng() % 35);
    uint64_t v = rng() >> (rng() % 64);
    std::wstring text = ToChars(v, radix == 0 ? 16 : radix);
    if (radix == 0) {
      text = L"0x" + text;
    }
    if (i % 5 == 0) {
      text = L" -" + text;
    }
    // '!' is a digit in no radix, so both parsers must stop right before it. Letters alone would
    // not do: radix 36 would read "rest" as digits.
    text += L"!rest";
    const wchar_t* end = nullptr;
    uint64_t ours = 0;
    ASSERT_EQ(WQSTR_ParseUInt64(text.c_str(), radix, &end, &ours), S_OK);
    wchar_t* theirEnd = nullptr;
    uint64_t theirs = wcstoull(text.c_str(), &theirEnd, radix);
    ASSERT_EQ(ours, theirs) << text;
    ASSERT_EQ(end, theirEnd) << text;
  }
}

TEST(ParseLocaleNumbers, UnsignedSignedAndRest) {
  unsigned long u = 0;
  wchar_t* rest = nullptr;
  ASSERT_EQ(WQSTR_ParseUnsigned(L"123abc", 10, &u, &rest), S_OK);
  EXPECT_EQ(u, 123u);
  EXPECT_STREQ(rest, L"abc");
  // The rest is a block of the caller's own, so it is freed before the next call overwrites the
  // pointer.
  free(rest);
  ASSERT_EQ(WQSTR_ParseUnsigned(L"0x1F", 16, &u, &rest), S_OK);
  EXPECT_EQ(u, 31u);
  EXPECT_STREQ(rest, L"");
  free(rest);
  ASSERT_EQ(WQSTR_ParseUnsigned(L"0755", 0, &u, nullptr), S_OK);
  EXPECT_EQ(u, 0755u);
  long s = 0;
  ASSERT_EQ(WQSTR_ParseSigned(L" -42 x", 10, &s, &rest), S_OK);
  EXPECT_EQ(s, -42);
  EXPECT_STREQ(rest, L" x");
  free(rest);
  EXPECT_EQ(WQSTR_ParseSigned(L"1", 40, &s, nullptr), E_INVALIDARG);
  EXPECT_EQ(WQSTR_ParseSigned(nullptr, 10, &s, nullptr), E_INVALIDARG);
  // The C locale of the test cannot carry the text.
  EXPECT_EQ(WQSTR_ParseSigned(L"1\x00e9", 10, &s, nullptr), static_cast<HRESULT>(0x80610054u));
}

TEST(ParseInt, DecimalWithClamping) {
  struct Case {
    const wchar_t* text;
    int value;
  } cases[] = {
      {L"abc", 0},        {L"", 0},
      {L"42", 42},        {L" -7x", -7},
      {L"3000000000", INT_MAX}, {L"-3000000000", INT_MIN},
      {L"0x10", 0},       {L"010", 10},
  };
  for (const Case& c : cases) {
    int value = 12345;
    EXPECT_EQ(WQSTR_ParseInt(c.text, &value), S_OK) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  EXPECT_EQ(WQSTR_ParseInt(L"1", nullptr), E_INVALIDARG);
}

TEST(ToInt32, ClampsAndSetsErrno) {
  struct Case {
    const wchar_t* text;
    int value;
    int err;
  } cases[] = {
      {L"3000000000", INT_MAX, ERANGE},
      {L"-3000000000", INT_MIN, ERANGE},
      {L"99999999999999999999", INT_MAX, ERANGE},
      {L"2147483647", INT_MAX, 0},
      {L"-2147483648", INT_MIN, 0},
      {L"12", 12, 0},
      {L"abc", 0, 0},
  };
  for (const Case& c : cases) {
    // Starting from a nonzero errno shows that a conversion without clamping sets it to 0, where
    // the C library's own conversions would leave the old value standing.
    errno = EINTR;
    EXPECT_EQ(WQSTR_ToInt32(c.text), c.value) << c.text;
    EXPECT_EQ(errno, c.err) << c.text;
  }
}

}  // namespace

}  // namespace numbertext_test
