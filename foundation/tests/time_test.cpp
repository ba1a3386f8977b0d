/*
 * Checks the conversions between a 64-bit count of 100-nanosecond units since 1601 and calendar
 * records, Unix seconds, timespec and timeval, together with the clock, deadline, local time and
 * boot time calls. Calendar results are compared through ExpectSameRecord with hand-written
 * records or with gmtime_r's answer from OracleRecord. Tests that depend on the running clock
 * bracket the call between two readings instead of expecting a fixed value. The local time test
 * changes the process's TZ and restores it before comparing the result.
 */
#include "foundation/wqtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

namespace time_test {

namespace {

// 1601 to 1970 is 369 years with 89 leap days, so 134774 days, and 134774 * 86400 = 11644473600.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

// The weekday is the last parameter so that callers can leave it out, but it is the third member
// of the record.
WQSystemTime Record(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0,
                    uint16_t s = 0, uint16_t ms = 0, uint16_t wd = 0) {
  return WQSystemTime{y, mo, wd, d, h, mi, s, ms};
}

// The C library's calendar as the oracle: time value -> broken-down UTC.
WQSystemTime OracleRecord(WQFileTime value) {
  // Dividing before the cast keeps the full unsigned range: 2^64 - 1 units are only 1844674407370
  // seconds. Instants before 1970 come out negative, which gmtime_r accepts.
  time_t seconds = static_cast<time_t>(value / 10000000) - kSecondsFrom1601To1970;
  struct tm parts;
  EXPECT_NE(gmtime_r(&seconds, &parts), nullptr);
  // tm_year counts from 1900 and tm_mon from 0. Milliseconds come from the units below one second:
  // a rest of 4775807 gives 477.
  return Record(static_cast<uint16_t>(parts.tm_year + 1900), static_cast<uint16_t>(parts.tm_mon + 1),
                static_cast<uint16_t>(parts.tm_mday), static_cast<uint16_t>(parts.tm_hour),
                static_cast<uint16_t>(parts.tm_min), static_cast<uint16_t>(parts.tm_sec),
                static_cast<uint16_t>(value % 10000000 / 10000), static_cast<uint16_t>(parts.tm_wday));
}

void ExpectSameRecord(const WQSystemTime& a, const WQSystemTime& b, WQFileTime value) {
  EXPECT_EQ(a.wYear, b.wYear) << value;
  EXPECT_EQ(a.wMonth, b.wMonth) << value;
  EXPECT_EQ(a.wDay, b.wDay) << value;
  EXPECT_EQ(a.wDayOfWeek, b.wDayOfWeek) << value;
  EXPECT_EQ(a.wHour, b.wHour) << value;
  EXPECT_EQ(a.wMinute, b.wMinute) << value;
  EXPECT_EQ(a.wSecond, b.wSecond) << value;
  EXPECT_EQ(a.wMilliseconds, b.wMilliseconds) << value;
}

TEST(TimeTest, KnownInstants) {
  struct Case {
    WQSystemTime record;
    WQFileTime value;
    uint16_t weekday;
  } cases[] = {
      {Record(1601, 1, 1), 0, 1},
      {Record(1970, 1, 1), 0x019DB1DED53E8000ull, 4},
      {Record(30828, 9, 14, 2, 48, 5, 477), 0x7FFFFFFFFFFFFFFFull / 10000 * 10000, 4},
      {Record(2000, 2, 29, 23, 59, 59, 999), 0, 2},
      {Record(2024, 2, 29, 12), 0, 4},
  };
  for (auto& c : cases) {
    WQFileTime value = 0xDEADBEEF;
    ASSERT_EQ(WQTIME_SystemTimeToFileTime(&c.record, &value), S_OK);
    // A listed value of 0 means that no number is given for the row, except for 1601-01-01, where
    // 0 is the right answer.
    if (c.value != 0 || c.record.wYear == 1601) {
      EXPECT_EQ(value, c.value);
    }
    WQSystemTime back{};
    ASSERT_EQ(WQTIME_FileTimeToSystemTime(&value, &back), S_OK);
    // The record went in with weekday 0; the expected one is set only now, for the comparison with
    // the way back.
    c.record.wDayOfWeek = c.weekday;
    ExpectSameRecord(back, c.record, value);
  }
  // The largest signed value itself, with its sub-millisecond rest.
  WQFileTime largest = 0x7FFFFFFFFFFFFFFFull;
  WQSystemTime st{};
  ASSERT_EQ(WQTIME_FileTimeToSystemTime(&largest, &st), S_OK);
  // The value ends in 4775807 units, and the 5807 units beyond 477 ms are cut off, not rounded up
  // to 478.
  ExpectSameRecord(st, Record(30828, 9, 14, 2, 48, 5, 477, 4), largest);
}

// 1900 is no leap year, being divisible by 100 but not by 400. 30828-09-14 02:48:05.478 is the
// first millisecond that no longer fits below 2^63.
TEST(TimeTest, InvalidRecordsAreRefusedAndLeaveTheValue) {
  const WQSystemTime bad[] = {
      Record(1900, 2, 29), Record(2023, 2, 29), Record(2000, 2, 30), Record(2024, 2, 30),
      Record(2021, 4, 31), Record(1600, 12, 31), Record(2021, 0, 1), Record(2021, 13, 1),
      Record(2021, 1, 0), Record(2021, 1, 32), Record(2021, 1, 1, 24), Record(2021, 1, 1, 0, 60),
      Record(2021, 1, 1, 0, 0, 60), Record(2021, 1, 1, 0, 0, 0, 1000), Record(0, 1, 1),
      Record(30828, 9, 14, 2, 48, 5, 478), Record(30829, 1, 1), Record(65535, 12, 31, 23, 59, 59, 999),
  };
  for (const auto& r : bad) {
    WQFileTime value = 0x1234;
    EXPECT_EQ(WQTIME_SystemTimeToFileTime(&r, &value), E_INVALIDARG)
        << r.wYear << "-" << r.wMonth << "-" << r.wDay << " " << r.wHour << ":" << r.wMinute << ":"
        << r.wSecond << "." << r.wMilliseconds;
    EXPECT_EQ(value, 0x1234u);
  }
  const WQSystemTime good[] = {Record(1601, 1, 1), Record(2000, 2, 29), Record(2021, 12, 31, 23, 59, 59, 999)};
  for (const auto& r : good) {
    WQFileTime value;
    EXPECT_EQ(WQTIME_SystemTimeToFileTime(&r, &value), S_OK) << r.wYear;
  }
}

TEST(TimeTest, WeekdayIsNotRead) {
  WQFileTime a, b;
  // 15 June 2021 is a Tuesday, so 2 is right and 6 is not; both must give the same value.
  WQSystemTime right = Record(2021, 6, 15, 10, 0, 0, 0, 2);
  WQSystemTime wrong = Record(2021, 6, 15, 10, 0, 0, 0, 6);
  ASSERT_EQ(WQTIME_SystemTimeToFileTime(&right, &a), S_OK);
  ASSERT_EQ(WQTIME_SystemTimeToFileTime(&wrong, &b), S_OK);
  EXPECT_EQ(a, b);
}

// Random values over the whole signed range, checked against the C
// library's calendar, and converted back.
TEST(TimeTest, AgreesWithLibcAndRoundTrips) {
  std::mt19937_64 rng(20240229);
  for (int i = 0; i < 200000; ++i) {
    // The shift runs from 1 to 40. At least one bit is dropped, which keeps the value below 2^63,
    // and a shift of 40 leaves 24 bits, less than two seconds after 1601.
    WQFileTime value = rng() >> (1 + i % 40);
    WQSystemTime st{};
    ASSERT_EQ(WQTIME_FileTimeToSystemTime(&value, &st), S_OK);
    ExpectSameRecord(st, OracleRecord(value), value);
    WQFileTime back = 0;
    ASSERT_EQ(WQTIME_SystemTimeToFileTime(&st, &back), S_OK) << value;
    // Records hold whole milliseconds, so 12345678 comes back as 12340000.
    ASSERT_EQ(back, value - value % 10000);
    // ExpectSameRecord does not stop the test, so the loop ends here at the first bad value
    // instead of reporting thousands.
    if (HasFailure()) {
      break;
    }
  }
}

// Beyond 2^63 the calendar still goes on exactly (the conversion is
// unsigned) but such records are not accepted back.
TEST(TimeTest, ValuesAboveSignedRange) {
  // The extra 10000 units matter: 2^63 alone, cut to whole milliseconds, would drop back into the
  // signed range and be accepted.
  const WQFileTime values[] = {0x8000000000000000ull + 10000, 0xFFFFFFFFFFFFFFFFull};
  for (WQFileTime value : values) {
    WQSystemTime st{};
    ASSERT_EQ(WQTIME_FileTimeToSystemTime(&value, &st), S_OK);
    ExpectSameRecord(st, OracleRecord(value), value);
    WQFileTime back = 7;
    EXPECT_EQ(WQTIME_SystemTimeToFileTime(&st, &back), E_INVALIDARG);
    EXPECT_EQ(back, 7u);
  }
}

TEST(TimeTest, PosixForms) {
  WQFileTime ft = 0;
  ASSERT_EQ(WQTIME_UnixToFileTime(1, &ft), S_OK);
  EXPECT_EQ(ft, 0x019DB1DED53E8000ull + 10000000);
  uint64_t seconds = 0;
  ASSERT_EQ(WQTIME_FileTimeToUnix(0x019DB1DED53E8000ull + 25 * 10000000ull + 9999999, &seconds), S_OK);
  EXPECT_EQ(seconds, 25u);
  // Before 1970 the difference wraps modulo 2^64.
  ASSERT_EQ(WQTIME_FileTimeToUnix(0x019DB1DED53E8000ull - 1, &seconds), S_OK);
  // One unit before 1970 wraps to 2^64 - 1 first and is divided into seconds afterwards.
  EXPECT_EQ(seconds, 0xFFFFFFFFFFFFFFFFull / 10000000);

  struct timespec ts = {1, 199};
  ASSERT_EQ(WQTIME_TimespecToFileTime(&ts, &ft), S_OK);
  EXPECT_EQ(ft, 0x019DB1DED53E8000ull + 10000001);

  ft = 0x019DB1DED53E8000ull + 1234567891234ull;
  ASSERT_EQ(WQTIME_FileTimeToTimespec(ft, &ts), S_OK);
  EXPECT_EQ(ts.tv_sec, 123456);
  // 1234567891234 units are 123456 seconds and 7891234 units of 100 ns. The timeval below drops
  // the last digit and keeps 789123 microseconds.
  EXPECT_EQ(ts.tv_nsec, 7891234 * 100);
  struct timeval tv;
  ASSERT_EQ(WQTIME_FileTimeToTimeval(ft, &tv), S_OK);
  EXPECT_EQ(tv.tv_sec, 123456);
  EXPECT_EQ(tv.tv_usec, 789123);
}

// Rows two and three fail if the low 32 bits are compared as signed numbers, row four if the whole
// value is.
TEST(TimeTest, CompareIsUnsignedAndNullIsBelow) {
  struct Case {
    WQFileTime a, b;
    int expected;
  } cases[] = {
      {0x100000001ull, 0x100000002ull, -1},
      {0x1FFFFFFFFull, 0x100000000ull, 1},
      {0x80000000ull, 0x7FFFFFFFull, 1},
      {0xFFFFFFFFFFFFFFFFull, 1, 1},
      {42, 42, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WQTIME_CompareFileTime(&c.a, &c.b), c.expected) << c.a << " vs " << c.b;
  }
  WQFileTime v = 5;
  // Null gives -1 on either side, so swapping the arguments does not flip the sign here.
  EXPECT_EQ(WQTIME_CompareFileTime(nullptr, &v), -1);
  EXPECT_EQ(WQTIME_CompareFileTime(&v, nullptr), -1);
}

TEST(TimeTest, ClocksAgreeWithTheSystem) {
  time_t before = time(nullptr);
  WQFileTime now = 0;
  ASSERT_EQ(WQTIME_GetSystemTimeAsFileTime(&now), S_OK);
  time_t after = time(nullptr);
  uint64_t seconds = 0;
  WQTIME_FileTimeToUnix(now, &seconds);
  EXPECT_GE(seconds, static_cast<uint64_t>(before));
  EXPECT_LE(seconds, static_cast<uint64_t>(after));

  // The tick count lies between two readings of the monotonic clock taken
  // around it, however long the thread was held up in between.
  const auto Millis = [] {
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The cast wraps at 2^32 ms, about 49.7 days, to match the 32-bit tick count.
    return static_cast<uint32_t>(mono.tv_sec * 1000ull + mono.tv_nsec / 1000000);
  };
  const uint32_t first = Millis();
  const uint32_t tick = WQTIME_GetTickCount();
  const uint32_t last = Millis();
  EXPECT_LE(tick - first, last - first);  // differences, so a wrap in between is fine
}

TEST(TimeTest, DeadlineIsNormalisedAndAhead) {
  // 999, 1000 and 1999 try the carry from milliseconds into seconds; 0xFFFFFFFE overflows 32 bits
  // once it is scaled to a finer unit.
  const uint32_t delays[] = {0, 1, 999, 1000, 1999, 123456789, 0xFFFFFFFEu};
  for (uint32_t ms : delays) {
    struct timeval before;
    gettimeofday(&before, nullptr);
    struct timespec deadline;
    ASSERT_EQ(WQTIME_DeadlineFromNow(ms, &deadline), S_OK);
    struct timeval after;
    gettimeofday(&after, nullptr);
    EXPECT_GE(deadline.tv_nsec, 0);
    EXPECT_LT(deadline.tv_nsec, 1000000000);
    int64_t deadlineUs = deadline.tv_sec * 1000000ll + deadline.tv_nsec / 1000;
    int64_t lo = before.tv_sec * 1000000ll + before.tv_usec + ms * 1000ll;
    int64_t hi = after.tv_sec * 1000000ll + after.tv_usec + ms * 1000ll;
    EXPECT_GE(deadlineUs, lo) << ms;
    EXPECT_LE(deadlineUs, hi) << ms;
  }
}

TEST(TimeTest, LocalTimeFollowsTheZone) {
  const char* saved = getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv; later the pointer is
  // only tested for null.
  std::string savedValue = saved ? saved : "";
  // POSIX zone string: three hours east of UTC, no daylight saving.
  setenv("TZ", "XYZ-3", 1);
  tzset();
  WQFileTime before = 0, after = 0;
  WQTIME_GetSystemTimeAsFileTime(&before);
  WQSystemTime local{};
  ASSERT_EQ(WQTIME_GetLocalTime(&local), S_OK);
  WQTIME_GetSystemTimeAsFileTime(&after);
  if (saved) {
    setenv("TZ", savedValue.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  WQFileTime localValue = 0;
  ASSERT_EQ(WQTIME_SystemTimeToFileTime(&local, &localValue), S_OK);
  // Three hours ahead of the system time read around it (the local time
  // keeps whole milliseconds).
  const WQFileTime shift = 3ull * 3600 * 1000 * WQTIME_UNITS_PER_MS;
  // Cutting to milliseconds can put the local value up to 9999 units below the earlier reading,
  // hence the added millisecond.
  EXPECT_GE(localValue - shift + WQTIME_UNITS_PER_MS, before);
  EXPECT_LE(localValue - shift, after);
  WQSystemTime check{};
  WQTIME_FileTimeToSystemTime(&localValue, &check);
  // The conversion to a value ignores the weekday, so the one worked out on the way back is an
  // independent check.
  EXPECT_EQ(check.wDayOfWeek, local.wDayOfWeek);
}

TEST(TimeTest, BootTimeIsStableAndInThePast) {
  uint64_t first = 0;
  HRESULT hr = WQSYS_GetBootTime(&first);
  // Checked before the skip, so it also runs on machines without a boot record.
  EXPECT_EQ(WQSYS_GetBootTime(nullptr), E_INVALIDARG);
  if (hr == E_NOTFOUND) {
    GTEST_SKIP() << "no boot record in the login records here";
  }
  ASSERT_EQ(hr, S_OK);
  // The boot time is in milliseconds since 1970, so the current seconds are scaled by 1000.
  EXPECT_LT(first, static_cast<uint64_t>(time(nullptr)) * 1000);
  EXPECT_GT(first, 946684800000ull);  // after 2000
  uint64_t second = 0;
  ASSERT_EQ(WQSYS_GetBootTime(&second), S_OK);
  EXPECT_EQ(first, second);
}

}  // namespace

}  // namespace time_test
