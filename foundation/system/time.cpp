#include "foundation/wqtime.h"

#include <utmpx.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "foundation/rtc.h"
#include "system/errno_result.h"

namespace {

constexpr uint8_t kMonthDays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1601-01-01 (day 0) to the given date of the proleptic Gregorian
// calendar; the fields are already checked.
uint32_t DaysSince1601(unsigned year, unsigned month, unsigned day) {
  uint32_t y = year;
  uint32_t m = month + 1;
  if (month <= 2) {
    y = year - 1;
    m = month + 13;
  }
  return day + (36525u * y) / 100 + (1959u * m) / 64 - (3 * (y / 100) + 3) / 4 - 584817u;
}

}  // namespace

HRESULT WQTIME_GetSystemTimeAsFileTime(WQFileTime* now) {
  WQRTC_CHECK(now != nullptr);
  if (now == nullptr) {
    return E_INVALIDARG;
  }
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    return WQSYS_LastErrnoResult();
  }
  *now = static_cast<uint64_t>(tv.tv_sec) * WQTIME_UNITS_PER_SECOND +
         static_cast<uint64_t>(tv.tv_usec) * 10 + WQTIME_UNIX_EPOCH;
  return S_OK;
}

HRESULT WQTIME_GetLocalTime(WQSystemTime* local) {
  WQRTC_CHECK(local != nullptr);
  if (local == nullptr) {
    return E_INVALIDARG;
  }
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    return WQSYS_LastErrnoResult();
  }
  time_t seconds = tv.tv_sec;
  struct tm* parts = localtime(&seconds);
  if (parts == nullptr) {
    return WQSYS_LastErrnoResult();
  }
  local->wYear = static_cast<uint16_t>(parts->tm_year + 1900);
  local->wMonth = static_cast<uint16_t>(parts->tm_mon + 1);
  local->wDayOfWeek = static_cast<uint16_t>(parts->tm_wday);
  local->wDay = static_cast<uint16_t>(parts->tm_mday);
  local->wHour = static_cast<uint16_t>(parts->tm_hour);
  local->wMinute = static_cast<uint16_t>(parts->tm_min);
  local->wSecond = static_cast<uint16_t>(parts->tm_sec);
  local->wMilliseconds = static_cast<uint16_t>(tv.tv_usec / 1000);
  return S_OK;
}

HRESULT WQTIME_SystemTimeToFileTime(const WQSystemTime* st, WQFileTime* ft) {
  WQRTC_CHECK(st != nullptr && ft != nullptr);
  if (st == nullptr || ft == nullptr) {
    return E_INVALIDARG;
  }
  if (st->wMilliseconds > 999 || st->wSecond > 59 || st->wMinute > 59 || st->wHour > 23 ||
      st->wMonth == 0 || st->wMonth > 12 || st->wDay == 0 ||
      st->wDay > kMonthDays[IsLeapYear(st->wYear) ? 1 : 0][st->wMonth - 1] || st->wYear <= 1600) {
    return E_INVALIDARG;
  }
  uint32_t days = DaysSince1601(st->wYear, st->wMonth, st->wDay);
  unsigned __int128 value =
      ((((static_cast<unsigned __int128>(days) * 24 + st->wHour) * 60 + st->wMinute) * 60 +
        st->wSecond) * 1000 + st->wMilliseconds) * WQTIME_UNITS_PER_MS;
  // Time values are exchanged as signed 64-bit numbers by some producers;
  // a record beyond 30828-09-14 has no such value.
  if (value > static_cast<unsigned __int128>(INT64_MAX)) {
    return E_INVALIDARG;
  }
  *ft = static_cast<WQFileTime>(value);
  return S_OK;
}

HRESULT WQTIME_FileTimeToSystemTime(const WQFileTime* ft, WQSystemTime* st) {
  WQRTC_CHECK(ft != nullptr && st != nullptr);
  if (ft == nullptr || st == nullptr) {
    return E_INVALIDARG;
  }
  uint64_t value = *ft;
  uint64_t totalSeconds = value / WQTIME_UNITS_PER_SECOND;
  uint64_t days = totalSeconds / 86400;
  uint64_t secondOfDay = totalSeconds % 86400;
  st->wMilliseconds = static_cast<uint16_t>((value % WQTIME_UNITS_PER_SECOND) / WQTIME_UNITS_PER_MS);
  st->wHour = static_cast<uint16_t>(secondOfDay / 3600);
  st->wMinute = static_cast<uint16_t>(secondOfDay / 60 % 60);
  st->wSecond = static_cast<uint16_t>(secondOfDay % 60);
  st->wDayOfWeek = static_cast<uint16_t>((days + 1) % 7);

  // Civil date from a day count whose origin is 0000-03-01, so that leap
  // days fall at the end of each 400-year era.
  uint64_t z = days + 584694;
  uint64_t era = z / 146097;
  uint64_t dayOfEra = z - era * 146097;
  uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  uint64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  uint64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  uint64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  uint64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  st->wYear = static_cast<uint16_t>(year);
  st->wMonth = static_cast<uint16_t>(month);
  st->wDay = static_cast<uint16_t>(day);
  return S_OK;
}

HRESULT WQTIME_UnixToFileTime(uint64_t seconds, WQFileTime* ft) {
  if (ft == nullptr) {
    return E_INVALIDARG;
  }
  *ft = seconds * WQTIME_UNITS_PER_SECOND + WQTIME_UNIX_EPOCH;
  return S_OK;
}

HRESULT WQTIME_FileTimeToUnix(WQFileTime ft, uint64_t* seconds) {
  if (seconds == nullptr) {
    return E_INVALIDARG;
  }
  *seconds = (ft - WQTIME_UNIX_EPOCH) / WQTIME_UNITS_PER_SECOND;
  return S_OK;
}

HRESULT WQTIME_TimespecToFileTime(const struct timespec* ts, WQFileTime* ft) {
  if (ts == nullptr || ft == nullptr) {
    return E_INVALIDARG;
  }
  *ft = static_cast<uint64_t>(ts->tv_sec) * WQTIME_UNITS_PER_SECOND + WQTIME_UNIX_EPOCH +
        static_cast<uint64_t>(static_cast<int64_t>(ts->tv_nsec) / 100);
  return S_OK;
}

HRESULT WQTIME_FileTimeToTimespec(WQFileTime ft, struct timespec* ts) {
  if (ts == nullptr) {
    return E_INVALIDARG;
  }
  uint64_t d = ft - WQTIME_UNIX_EPOCH;
  ts->tv_sec = static_cast<time_t>(d / WQTIME_UNITS_PER_SECOND);
  ts->tv_nsec = static_cast<long>((d % WQTIME_UNITS_PER_SECOND) * 100);
  return S_OK;
}

HRESULT WQTIME_FileTimeToTimeval(WQFileTime ft, struct timeval* tv) {
  if (tv == nullptr) {
    return E_INVALIDARG;
  }
  uint64_t d = ft - WQTIME_UNIX_EPOCH;
  tv->tv_sec = static_cast<time_t>(d / WQTIME_UNITS_PER_SECOND);
  tv->tv_usec = static_cast<suseconds_t>((d % WQTIME_UNITS_PER_SECOND) / 10);
  return S_OK;
}

int WQTIME_CompareFileTime(const WQFileTime* a, const WQFileTime* b) {
  if (a == nullptr || b == nullptr) {
    return -1;
  }
  if (*a < *b) {
    return -1;
  }
  return *a > *b ? 1 : 0;
}

uint32_t WQTIME_GetTickCount() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    return 0;
  }
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}

HRESULT WQTIME_DeadlineFromNow(uint32_t ms, struct timespec* deadline) {
  if (deadline == nullptr) {
    return E_INVALIDARG;
  }
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) {
    return WQSYS_LastErrnoResult();
  }
  int64_t nanoseconds = static_cast<int64_t>(ms % 1000) * 1000000 + static_cast<int64_t>(now.tv_usec) * 1000;
  deadline->tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000) + static_cast<time_t>(nanoseconds / 1000000000);
  deadline->tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return S_OK;
}

HRESULT WQTIME_MonotonicDeadlineFromNow(uint32_t ms, struct timespec* deadline) {
  if (deadline == nullptr) {
    return E_INVALIDARG;
  }
  if (clock_gettime(CLOCK_MONOTONIC, deadline) != 0) {
    return WQSYS_LastErrnoResult();
  }
  deadline->tv_sec += static_cast<time_t>(ms / 1000);
  deadline->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline->tv_nsec >= 1000000000L) {
    deadline->tv_sec += 1;
    deadline->tv_nsec -= 1000000000L;
  }
  return S_OK;
}

namespace {
std::atomic<uint64_t> g_bootTimeMs{0};
std::mutex g_bootTimeLock;
}  // namespace

HRESULT WQSYS_GetBootTime(uint64_t* bootMs) {
  if (bootMs == nullptr) {
    return E_INVALIDARG;
  }
  uint64_t cached = g_bootTimeMs.load(std::memory_order_acquire);
  if (cached != 0) {
    *bootMs = cached;
    return S_OK;
  }
  // The login-record walk keeps its cursor in the C library: one walker at a
  // time, and every first caller gets the one value stored.
  std::lock_guard<std::mutex> guard(g_bootTimeLock);
  cached = g_bootTimeMs.load(std::memory_order_acquire);
  if (cached == 0) {
    setutxent();
    struct utmpx* entry;
    while ((entry = getutxent()) != nullptr) {
      if (entry->ut_type == BOOT_TIME) {
        cached = static_cast<uint64_t>(entry->ut_tv.tv_sec) * 1000 +
                 static_cast<uint64_t>(entry->ut_tv.tv_usec) / 1000;
        break;
      }
    }
    endutxent();
    if (cached == 0) {
      return E_NOTFOUND;
    }
    g_bootTimeMs.store(cached, std::memory_order_release);
  }
  *bootMs = cached;
  return S_OK;
}
