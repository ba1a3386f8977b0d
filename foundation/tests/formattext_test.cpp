// Hexadecimal dumps, time texts, the UTC offset and console output.
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wqresult.h"
#include "foundation/wqtext.h"

namespace formattext_test {

namespace {

// Takes ownership of the text the formatter allocates, copies it into a wstring and frees it.
// After a failure out can still be null, so a marker text replaces it, because building a wstring
// from null is undefined.
std::wstring Dump(const std::vector<uint8_t>& b, uint32_t indent, uint32_t sep, uint32_t per, bool lf = false) {
  wchar_t* out = nullptr;
  HRESULT hr = lf ? WQSTR_FormatHexDumpLf(b.data(), b.size(), indent, sep, per, &out)
                  : WQSTR_FormatHexDump(b.data(), b.size(), indent, sep, per, &out);
  EXPECT_EQ(hr, S_OK);
  std::wstring s = out != nullptr ? out : L"<null>";
  free(out);
  return s;
}

TEST(HexDump, LayoutOfLines) {
  std::vector<uint8_t> sixteen(16);
  for (int i = 0; i < 16; ++i) {
    sixteen[i] = static_cast<uint8_t>(i * 17);
  }
  // Two pairs fill the first line, which therefore ends without a separator. The second line holds
  // one pair of two, so its separator stays: "  03 ".
  EXPECT_EQ(Dump({1, 2, 3}, 2, 1, 2), L"  01 02\r\n  03 ");
  EXPECT_EQ(Dump({1, 2, 3}, 2, 1, 2, true), L"  01 02\n  03 ");
  EXPECT_EQ(Dump(sixteen, 0, 1, 16), L"00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  EXPECT_EQ(Dump({0xAB, 0xCD, 0xEF}, 1, 2, 0), L" AB  CD  EF");  // one line
  EXPECT_EQ(Dump({0, 1, 2, 3, 4, 5, 6, 7}, 0, 0, 4), L"00010203\r\n04050607");
  EXPECT_EQ(Dump({0, 1, 2, 3, 4}, 0, 0, 4, true), L"00010203\n04");
  // No bytes means no line at all, so the indentation of 4 is left out too, and the result is an
  // empty string rather than null.
  EXPECT_EQ(Dump({}, 4, 1, 16), L"");
  EXPECT_EQ(Dump({}, 4, 1, 0), L"");
}

TEST(HexDump, BadArgumentsAndSizesThatCannotBeAllocated) {
  wchar_t* out = nullptr;
  uint8_t one = 1;
  EXPECT_EQ(WQSTR_FormatHexDump(nullptr, 3, 0, 1, 16, &out), E_INVALIDARG);
  EXPECT_EQ(WQSTR_FormatHexDump(&one, 1, 0, 1, 16, nullptr), E_INVALIDARG);
  // The size is checked before a byte is read.
  EXPECT_EQ(WQSTR_FormatHexDump(&one, SIZE_MAX / 2, UINT32_MAX, UINT32_MAX, 0, &out), E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
}

// Random layouts: every line has its indentation and pairs, separators
// between pairs and after the last pair of a partial last line only.
TEST(HexDump, RandomLayoutsKeepTheirShape) {
  // A fixed seed gives the same 400 layouts on each run, so a failing round can be repeated.
  std::mt19937 rng(9);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> b(rng() % 70);
    for (uint8_t& c : b) {
      c = static_cast<uint8_t>(rng());
    }
    uint32_t indent = rng() % 5, sep = rng() % 4, per = rng() % 20;
    std::wstring text = Dump(b, indent, sep, per, true);
    // With per 0 the whole buffer forms one line. An empty buffer then makes perLine 0, but the
    // loop below does not run, so there is no modulo by zero.
    size_t perLine = per == 0 ? b.size() : per;
    std::wstring expected;
    for (size_t i = 0; i < b.size(); ++i) {
      if (i % perLine == 0) {
        if (i != 0) {
          expected += L"\n";
        }
        expected += std::wstring(indent, L' ');
      }
      wchar_t pair[3];
      swprintf(pair, 3, L"%02X", b[i]);
      expected += pair;
      // Five bytes at four per line: after the last byte 5 % 4 is 1, so a separator follows. With
      // per 0, 5 % 5 is 0 and none does.
      if ((i + 1) % perLine != 0) {
        expected += std::wstring(sep, L' ');
      }
    }
    ASSERT_EQ(text, expected) << "indent " << indent << " sep " << sep << " per " << per;
  }
}

// tm_year counts from 1900 and tm_mon from 0, so 124 and 1 mean February 2024. The 29th was a
// Thursday, hence tm_wday 4. Fields not set here stay zero.
struct tm SampleTime() {
  struct tm t {};
  t.tm_year = 124;
  t.tm_mon = 1;
  t.tm_mday = 29;
  t.tm_hour = 13;
  t.tm_min = 5;
  t.tm_sec = 9;
  t.tm_wday = 4;
  return t;
}

// The locale and TZ belong to the whole process, so a change made by one test would otherwise
// reach the next. TearDown also runs when an ASSERT ends the test early.
class LocaleReset : public ::testing::Test {
 protected:
  void TearDown() override {
    setlocale(LC_ALL, "C");
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void SetTz(const char* tz) {
    // Only the first call records TZ. A later call in the same test would record the value that
    // the test itself had set.
    if (!saved_) {
      const char* old = getenv("TZ");
      hadTz_ = old != nullptr;
      oldTz_ = old != nullptr ? old : "";
      saved_ = true;
    }
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool saved_ = false;
  bool hadTz_ = false;
  std::string oldTz_;
};

using TimeText = LocaleReset;

TEST_F(TimeText, FormatsAndGrows) {
  struct tm t = SampleTime();
  wchar_t* out = nullptr;
  ASSERT_EQ(WQTIME_FormatTime("%Y-%m-%d %H:%M:%S", &t, &out), S_OK);
  EXPECT_STREQ(out, L"2024-02-29 13:05:09");
  free(out);
  // Longer than the first buffer of 256 bytes.
  std::string longFormat(300, 'x');
  // The year at the very end shows that the tail survives the growth: 300 + 4 characters are
  // expected.
  longFormat += "%Y";
  ASSERT_EQ(WQTIME_FormatTime(longFormat.c_str(), &t, &out), S_OK);
  EXPECT_EQ(std::wstring(out), std::wstring(300, L'x') + L"2024");
  free(out);
  // Longer than the last buffer, and a format that yields nothing.
  std::string tooLong(5200, 'y');
  // The pointer was just freed. Clearing it lets the check below prove that the failing calls
  // leave it untouched.
  out = nullptr;
  EXPECT_EQ(WQTIME_FormatTime(tooLong.c_str(), &t, &out), E_OUTOFMEMORY);
  EXPECT_EQ(WQTIME_FormatTime("", &t, &out), E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(WQTIME_FormatTime(nullptr, &t, &out), E_INVALIDARG);
  EXPECT_EQ(WQTIME_FormatTime("%Y", nullptr, &out), E_INVALIDARG);
}

TEST_F(TimeText, WidensThroughTheLocale) {
  struct tm t = SampleTime();
  wchar_t* out = nullptr;
  // C3 A9 is the UTF-8 form of U+00E9, which the C locale cannot widen. The same call succeeds
  // once a UTF-8 locale is set.
  EXPECT_EQ(WQTIME_FormatTime("\xC3\xA9 %Y", &t, &out), static_cast<HRESULT>(0x80610054u));
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  ASSERT_EQ(WQTIME_FormatTime("\xC3\xA9 %Y", &t, &out), S_OK);
  EXPECT_STREQ(out, L"\x00e9 2024");
  free(out);
}

TEST_F(TimeText, FormatIntoTheCallersBuffer) {
  struct tm t = SampleTime();
  // Ten characters of date plus the terminator fit exactly, so a size of 10 must fail below.
  wchar_t buf[11];
  wmemset(buf, L'#', 11);
  ASSERT_EQ(WQTIME_FormatTimeInto("%Y-%m-%d", &t, buf, 11), S_OK);
  EXPECT_STREQ(buf, L"2024-02-29");
  EXPECT_EQ(WQTIME_FormatTimeInto("%Y-%m-%d", &t, buf, 10), E_OUTOFMEMORY);
  EXPECT_EQ(WQTIME_FormatTimeInto("", &t, buf, 10), E_OUTOFMEMORY);
  EXPECT_EQ(WQTIME_FormatTimeInto("%Y", &t, nullptr, 10), E_INVALIDARG);
}

// A POSIX TZ value states what to add to local time to reach UTC, so its sign is the reverse of
// the printed one: IST-5:30 lies east and gives GMT+5:30. Minutes appear only when they are not
// zero.
TEST_F(TimeText, UtcOffsetOfTheLocalZone) {
  struct Case {
    const char* tz;
    const wchar_t* text;
  } cases[] = {
      {"UTC0", L"GMT+0"},
      {"IST-5:30", L"GMT+5:30"},
      {"CET-1", L"GMT+1"},
      {"NST3:30", L"GMT-3:30"},
      {"XYZ-14", L"GMT+14"},
      {"ABC10", L"GMT-10"},
      {"HLF0:30", L"GMT-0:30"},  // west by less than an hour keeps its sign
      {"NPT-5:45", L"GMT+5:45"},
  };
  for (const Case& c : cases) {
    SetTz(c.tz);
    wchar_t* text = WQTIME_FormatUtcOffset();
    ASSERT_NE(text, nullptr) << c.tz;
    EXPECT_STREQ(text, c.text) << c.tz;
    free(text);
  }
}

// The tested function takes a va_list, so this wrapper turns a plain argument list into one and
// ends it before returning.
HRESULT PrintFile(FILE* f, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = WQSTR_PrintFileV(f, format, args);
  va_end(args);
  return hr;
}

HRESULT PrintStdout(int* count, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = WQSTR_PrintStdoutV(count, format, args);
  va_end(args);
  return hr;
}

using ConsoleText = LocaleReset;

TEST_F(ConsoleText, StreamAndStandardOutput) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  ASSERT_NE(f, nullptr);
  // In this wide format %ls takes a wide string and %s a narrow one. 2.25 is an exact tie, rounds
  // to the even digit and is padded to five places: "  2.2".
  EXPECT_EQ(PrintFile(f, L"%ls=%d;%s|%5.1f", L"name", 42, "narrow", 2.25), S_OK);
  // The C locale cannot carry the format: nothing is written.
  EXPECT_EQ(PrintFile(f, L"\x00e9%d", 1), static_cast<HRESULT>(0x80610054u));
  // Closing flushes the stream and makes data and size final. The buffer then belongs to the test,
  // which frees it.
  fclose(f);
  EXPECT_EQ(std::string(data, size), "name=42;narrow|  2.2");
  free(data);
  EXPECT_EQ(PrintFile(nullptr, L"x"), E_INVALIDARG);

  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  int count = -1;
  testing::internal::CaptureStdout();
  // Results are kept and checked only after the capture ends, since a failure message printed in
  // between would land in the captured text.
  HRESULT first = PrintStdout(&count, L"<%ls>", L"\x00e9t\x00e9");
  HRESULT second = WQSTR_PutLine(L"line \x00e9");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, S_OK);
  EXPECT_EQ(second, S_OK);
  // Each U+00E9 takes two bytes: 1 + 2 + 1 + 2 + 1 = 7 for five characters.
  EXPECT_EQ(count, 7);  // bytes, not characters
  EXPECT_EQ(out, "<\xC3\xA9t\xC3\xA9>line \xC3\xA9\n");
  EXPECT_EQ(WQSTR_PutLine(nullptr), E_INVALIDARG);
}

}  // namespace

}  // namespace formattext_test
