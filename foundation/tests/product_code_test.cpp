// Product codes: building, parsing, versions and display names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/wqproduct.h"
#include "foundation/wqresult.h"

namespace product_code_test {

namespace {

// Copies the text, then frees it, because the product calls leave the caller owning the strings
// they hand out. A null pointer becomes "<null>", so a missing string fails the comparison
// readably instead of crashing, and an empty string can be told from none.
std::wstring Take(wchar_t* text) {
  std::wstring out = text != nullptr ? text : L"<null>";
  free(text);
  return out;
}

TEST(ProductCode, BuildAndReadBack) {
  // The first group is the build in eight decimal digits. The second packs version and edition
  // into 16 bits: in the rows with major 20 and up, the major less 4 fills the top five bits, the
  // minor the next seven and an edition code the low nibble. So 25.1 gives 21 << 11 | 1 << 4 =
  // 0xA810. Major 5 fills the top nibble instead, giving 0x5030 for 5.3.
  struct {
    uint32_t edition, major, minor, build;
    const wchar_t* code;
  } cases[] = {
      {0, 25, 1, 11, L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}"},
      {0, 5, 3, 0, L"{00000000-5030-2CA8-8868-7E3B9A0C41D5}"},
      {0x04, 20, 0, 9999, L"{00009999-8004-2CA8-8868-7E3B9A0C41D5}"},
      {0x01 | 0x02, 35, 127, 7, L"{00000007-FFFE-2CA8-8868-7E3B9A0C41D5}"},
      {0x20, 21, 16, 1, L"{00000001-8906-2CA8-8868-7E3B9A0C41D5}"},
  };
  for (const auto& c : cases) {
    // Take returns a std::wstring, so this compares characters; two raw pointers would be compared
    // by address.
    EXPECT_EQ(Take(MakeProductCode(L"8868", L"2CA8", c.edition, c.major, c.minor, c.build)), c.code);
    uint32_t major = 0, minor = 0, build = 0;
    // Only the version is read here: the row with edition nibble E passes, although
    // ParseProductCode refuses that nibble in ParseAndNames.
    ASSERT_EQ(ParseProductVersion(c.code, &major, &minor, &build), S_OK);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(build, c.build);
  }
  // 36 less 4 is 32, one more than five bits hold, and below, minor 128 is one more than seven
  // bits hold. Both give null rather than a code with wrapped fields.
  EXPECT_EQ(MakeProductCode(L"8868", L"2CA8", 0, 36, 0, 1), nullptr);
  EXPECT_EQ(MakeProductCode(L"8868", L"2CA8", 0, 25, 128, 1), nullptr);
  // Starts at a value that none of the comparisons expects, so a result left unwritten shows up.
  int32_t cmp = 9;
  // The sign tells how the code's version stands to the given one: build 11 is above 10, hence 1.
  ASSERT_EQ(CompareProductVersion(L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}", 25, 1, 10, &cmp), S_OK);
  EXPECT_EQ(cmp, 1);
  // The minor outranks the build: 1 is below 2, so the result is -1 although build 11 is above 0.
  ASSERT_EQ(CompareProductVersion(L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}", 25, 2, 0, &cmp), S_OK);
  EXPECT_EQ(cmp, -1);
  ASSERT_EQ(CompareProductVersion(L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}", 25, 1, 11, &cmp), S_OK);
  EXPECT_EQ(cmp, 0);
}

TEST(ProductCode, ParseAndNames) {
  // The flags join parts taken from separate groups. 2CA8 gives 0x800000, 8869 in place of 8868
  // adds 0x10000000, and edition nibble 4 adds 0x4. Product 5CA8 brings 0x2 by itself, with
  // edition nibble 0. Hex digits are accepted in either case.
  struct {
    const wchar_t* code;
    HRESULT hr;
    uint32_t flags;
    const wchar_t* upper;
    const wchar_t* mixed;
  } cases[] = {
      {L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}", S_OK, 0x800000, L"VYRPRO", L"Vyr! Pro"},
      {L"{00000011-a810-2ca8-8869-7e3b9a0c41d5}", S_OK, 0x10800000, L"VYRPRO", L"Vyr! Pro"},
      {L"{00000011-A814-2CA8-8868-7E3B9A0C41D5}", S_OK, 0x800004, L"VYRPRO SERVER EDITION",
       L"Vyr! Pro Server Edition"},
      {L"{00000011-A81F-FCA8-8868-7E3B9A0C41D5}", S_OK, 0x400002, L"MARROWICK LIGHT", L"Marrowick Light"},
      {L"{00000011-A810-5CA8-8868-7E3B9A0C41D5}", S_OK, 0x40002, L"VYR! LIMITED EDITION", L"Vyr! Limited Edition"},
      {L"{00000011-A812-4CA8-8868-7E3B9A0C41D5}", S_OK, 0x10008, L"QUILLEMARDE PRO", L"Quillemarde Pro"},
      {L"{00000011-A81e-2CA8-8868-7E3B9A0C41D5}", E_INVALID_DATA, 0, nullptr, nullptr},
      {L"{00000011-A810-2CA8-8868-7E3B9A0C41D}", E_INVALID_DATA, 0, nullptr, nullptr},
      {L"{00000011-A810-2CA8-8868-7E3B9A0C41D6}", E_INVALID_DATA, 0, nullptr, nullptr},
      {L"{00000011-A810-9CA8-8868-7E3B9A0C41D5}", E_INVALID_DATA, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    uint32_t flags = 0;
    EXPECT_EQ(ParseProductCode(c.code, &flags), c.hr) << static_cast<const void*>(c.code);
    // Refused rows carry null names, so they must not reach the name checks.
    if (c.hr != S_OK) {
      continue;
    }
    EXPECT_EQ(flags, c.flags);
    wchar_t* upper = nullptr;
    wchar_t* mixed = nullptr;
    ASSERT_EQ(ProductDisplayName(c.code, &upper, &mixed), S_OK);
    EXPECT_EQ(Take(upper), c.upper);
    EXPECT_EQ(Take(mixed), c.mixed);
  }
  wchar_t* text = nullptr;
  // Major 25 is shown as the year 2025 and without its build, while major 5 below keeps the plain
  // form with the build, 5.3.11.
  ASSERT_EQ(WQPROD_GetNameAndVersion(L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}", &text), S_OK);
  EXPECT_EQ(Take(text), L"VYRPRO 2025.1");
  ASSERT_EQ(WQPROD_GetNameAndVersion(L"{00000011-5030-2CA8-8868-7E3B9A0C41D5}", &text), S_OK);
  EXPECT_EQ(Take(text), L"VYRPRO 5.3.11");
  wchar_t* code = nullptr;
  uint32_t flags = 0;
  // A null first argument still yields a code, that of 25.1 build 11. ProductInfo expects the same
  // code, so both tests change together with the version.
  ASSERT_EQ(WQPROD_GetProductCodeAndFlags(nullptr, &code, &flags), S_OK);
  EXPECT_EQ(Take(code), L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}");
  EXPECT_EQ(flags, 0x800000u);
}

// The narrower parser knows two product fields, one of them unknown to the
// full parser, and reads the rest of a code as that one does.
TEST(ProductCode, NarrowParserKnowsTwoProducts) {
  // In the second row, 9CA8 gives 0x100000, 8869 gives 0x10000000 and edition nibble 4 gives 0x4,
  // which together make 0x10100004.
  struct {
    const wchar_t* code;
    HRESULT hr;
    uint32_t flags;
  } cases[] = {
      {L"{00000011-A810-4CA8-8868-7E3B9A0C41D5}", S_OK, 0x10000},
      {L"{00000011-A814-9ca8-8869-7E3B9A0C41D5}", S_OK, 0x10100004},
      {L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}", E_INVALID_DATA, 0},
      {L"{00000011-A810-4DA8-8868-7E3B9A0C41D5}", E_INVALID_DATA, 0},
      {L"{00000011-A81e-4CA8-8868-7E3B9A0C41D5}", E_INVALID_DATA, 0},
      {L"{00000011-A810-9CA8-8868-7E3B9A0C41D6}", E_INVALID_DATA, 0},
  };
  for (const auto& c : cases) {
    uint32_t flags = 0;
    EXPECT_EQ(ParseProductCodeNarrow(c.code, &flags), c.hr) << static_cast<const void*>(c.code);
    // Checked for refused codes too: flags must still be 0 even when the product field is known
    // and only the edition nibble or the last group is wrong.
    EXPECT_EQ(flags, c.flags);
  }
  EXPECT_EQ(ParseProductCodeNarrow(nullptr, nullptr), E_INVALIDARG);
}

TEST(ProductCode, VersionTexts) {
  // The low bits of kind pick the parts: 1 the major, 2 the minor, 4 the build, so 7 shows all
  // three and 0 gives an empty string, not null. Kind 8 is the year form, where build 0x401 brings
  // the prefix "Q." and build 11 does not.
  struct {
    uint32_t major, minor, build, kind;
    const wchar_t* text;
  } cases[] = {{25, 1, 11, 7, L"25.1.11"}, {25, 1, 11, 3, L"25.1"}, {25, 1, 11, 1, L"25"},
               {25, 1, 11, 0, L""},        {25, 1, 11, 8, L"2025.1"}, {25, 1, 0x401, 8, L"Q.2025.1"}};
  for (const auto& c : cases) {
    wchar_t* text = nullptr;
    ASSERT_EQ(WQPROD_FormatVersion(c.major, c.minor, c.build, c.kind, &text), S_OK);
    EXPECT_EQ(Take(text), c.text);
  }
  // One to three numeric parts are accepted and absent ones end as 0; a fourth part or a letter is
  // refused.
  struct {
    const wchar_t* text;
    HRESULT hr;
    uint32_t major, minor, build;
  } parsed[] = {{L"1.2.3", S_OK, 1, 2, 3}, {L"4.5", S_OK, 4, 5, 0}, {L"6", S_OK, 6, 0, 0},
                {L"1.x", E_INVALID_DATA, 0, 0, 0}, {L"1.2.3.4", E_INVALID_DATA, 0, 0, 0}};
  for (const auto& p : parsed) {
    uint32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(WQPROD_ParseVersionText(p.text, &a, &b, &c), p.hr);
    if (p.hr == S_OK) {
      EXPECT_EQ(a, p.major);
      EXPECT_EQ(b, p.minor);
      EXPECT_EQ(c, p.build);
    }
  }
}

// Without a catalogue the edition text shows its placeholder; every asked
// text is there.
TEST(ProductCode, ProductInfo) {
  // All start null, so an output the call leaves unset turns into "<null>" in Take.
  wchar_t *name = nullptr, *company = nullptr, *web = nullptr, *v3 = nullptr, *v4 = nullptr, *v0 = nullptr,
          *edition = nullptr, *edition2 = nullptr, *code = nullptr;
  uint32_t flags = 0;
  ASSERT_EQ(WQPROD_GetProductInfo(&name, &company, &web, &v3, &v4, &v0, &edition, &edition2, &code, &flags), S_OK);
  EXPECT_EQ(Take(name), L"VYRPRO");
  EXPECT_EQ(Take(company), L"KORVO");
  // Checks only that a string was handed out, not what it says.
  EXPECT_NE(Take(web), L"<null>");
  EXPECT_EQ(Take(v3), L"25.1");
  EXPECT_EQ(Take(v4), L"11");
  EXPECT_EQ(Take(v0), L"");
  EXPECT_EQ(Take(edition), L"[RESID786469]");  // 0xC0025: no edition flag
  EXPECT_EQ(Take(edition2), L"");
  EXPECT_EQ(Take(code), L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}");
  EXPECT_EQ(flags, 0x800000u);
  // The plain name query takes any first argument and hands out a copy.
  wchar_t* product = nullptr;
  ASSERT_EQ(WQPROD_GetProductName(L"{not a product code}", &product), S_OK);
  EXPECT_EQ(Take(product), L"VYRPRO");
  EXPECT_EQ(WQPROD_GetProductName(nullptr, nullptr), E_INVALIDARG);
}

}  // namespace

}  // namespace product_code_test
