// Byte counts with the unit texts of a small message catalogue built for the
// test, and with no catalogue at all.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqtext.h"
#include "testenv.h"

namespace bytesize_test {

namespace {

// Formats signed byte counts in powers of 1024 and unsigned ones in powers of 1000, and compares
// the texts with unit names from a catalogue that gencat builds. The fixture writes, compiles and
// opens that catalogue before each of its tests and closes it afterwards, which the last test
// depends on, as it needs none open. The binary formatter hands over a block that the caller
// frees; the decimal one's result is read without being freed.
const std::string kLongUnit(80, 'G');

class ByteSize : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string source = dir_ / "units.msg";
    // Messages 2 to 5 of set 12 are the four units; the $quote line lets each text keep its
    // leading space.
    vyrtest::WriteFile(source, "$quote \"\n$set 12\n2 \" bytes\"\n3 \" KB\"\n4 \" MB\"\n5 \"" + kLongUnit + "\"\n");
    vyrtest::ProcessResult r = vyrtest::RunProcess({"gencat", dir_ / "units.cat", source});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string cat = dir_ / "units.cat";
    std::wstring wide(cat.begin(), cat.end());
    std::wstring folder(dir_.path().begin(), dir_.path().end());
    ASSERT_EQ(WQRES_OpenCatalog(folder.c_str(), wide.c_str(), nullptr, nullptr), S_OK);
  }
  void TearDown() override { WQRES_CloseCatalog(); }

  static std::wstring Binary(int64_t count) {
    wchar_t* text = WQSTR_FormatByteSize(count);
    EXPECT_NE(text, nullptr);
    std::wstring s = text != nullptr ? text : L"";
    free(text);
    return s;
  }

  vyrtest::TempDir dir_;
};

std::wstring Gigabytes(const wchar_t* number) {
  std::wstring s = number;
  // The number counts towards the 63: "1.0" leaves room for 60 of the unit's 80 letters,
  // "-8589934592.0" for 50.
  return s + std::wstring(63 - s.size(), L'G');  // the unit is cut at 63 characters
}

TEST_F(ByteSize, BinaryUnits) {
  // The unit is chosen before rounding: 1048575 / 1024 is 1023.999, which stays in KB and prints
  // as 1024.0.
  struct Case {
    int64_t count;
    std::wstring text;
  } cases[] = {
      {0, L"0.0 bytes"},
      {1023, L"1023.0 bytes"},
      {-1023, L"-1023.0 bytes"},
      {1024, L"1.0 KB"},
      {1536, L"1.5 KB"},
      {-2048, L"-2.0 KB"},
      {1048575, L"1024.0 KB"},
      {1048576, L"1.0 MB"},
      {-1073741823, L"-1024.0 MB"},
      {1073741824, Gigabytes(L"1.0")},
      {INT64_MIN, Gigabytes(L"-8589934592.0")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Binary(c.count), c.text) << c.count;
  }
}

TEST_F(ByteSize, DecimalUnits) {
  struct Case {
    uint64_t count;
    std::wstring text;
  } cases[] = {
      {999, L"999.0 bytes"},
      {1000, L"1.0 KB"},
      {999999, L"1000.0 KB"},
      {1000000, L"1.0 MB"},
      {999999999, L"1000.0 MB"},
      {1000000000, Gigabytes(L"1.0")},
      {UINT64_MAX, Gigabytes(L"18446744073.7")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::wstring(WQSTR_FormatByteSizeDecimal(c.count)), c.text) << c.count;
  }
}

TEST(ByteSizeWithoutCatalogue, ShowsThePlaceholders) {
  ASSERT_FALSE(WQRES_IsCatalogOpen());
  wchar_t* text = WQSTR_FormatByteSize(1536);
  ASSERT_NE(text, nullptr);
  // 786435 is 12 * 65536 + 3, so the placeholder names set 12, message 3, the KB text.
  EXPECT_STREQ(text, L"1.5[RESID786435]");
  free(text);
  EXPECT_STREQ(WQSTR_FormatByteSizeDecimal(2500000), L"2.5[RESID786436]");
}

}  // namespace

}  // namespace bytesize_test
