// Time values (100-ns units since 1601-01-01 UTC), calendar records and
// their conversions to and from the POSIX forms, the current time, a
// monotonic millisecond counter and the boot time.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>

#include "foundation/wqtypes.h"

// 1970-01-01 00:00:00 UTC as a time value.
constexpr WQFileTime WQTIME_UNIX_EPOCH = 0x019DB1DED53E8000ull;
constexpr uint64_t WQTIME_UNITS_PER_SECOND = 10000000ull;
constexpr uint64_t WQTIME_UNITS_PER_MS = 10000ull;
constexpr uint64_t WQTIME_UNITS_PER_DAY = 864000000000ull;

// Current time from the system clock.
HRESULT WQTIME_GetSystemTimeAsFileTime(WQFileTime* now);

// Current local time as a calendar record (uses localtime: not reentrant
// with other users of it).
HRESULT WQTIME_GetLocalTime(WQSystemTime* local);

// Calendar record to time value. E_INVALIDARG for a field out of range, a day
// past the end of its month, a year before 1601 or a record whose value does
// not fit in 63 bits; the out value is left untouched then. The weekday is
// not read.
HRESULT WQTIME_SystemTimeToFileTime(const WQSystemTime* st, WQFileTime* ft);

// Time value to calendar record in the proleptic Gregorian calendar; every
// 64-bit value has a record (years up to 60056), so this always succeeds
// with valid pointers.
HRESULT WQTIME_FileTimeToSystemTime(const WQFileTime* ft, WQSystemTime* st);

// POSIX forms. The arithmetic is unsigned 64-bit as documented: a value
// before 1970 gives a wrapped (enormous) second count, not a negative one.
HRESULT WQTIME_UnixToFileTime(uint64_t seconds, WQFileTime* ft);
HRESULT WQTIME_FileTimeToUnix(WQFileTime ft, uint64_t* seconds);
HRESULT WQTIME_TimespecToFileTime(const struct timespec* ts, WQFileTime* ft);
HRESULT WQTIME_FileTimeToTimespec(WQFileTime ft, struct timespec* ts);
HRESULT WQTIME_FileTimeToTimeval(WQFileTime ft, struct timeval* tv);

// -1, 0 or 1 as *a is below, equal to or above *b (unsigned); -1 when either
// pointer is null.
int WQTIME_CompareFileTime(const WQFileTime* a, const WQFileTime* b);

// Milliseconds of the monotonic clock modulo 2^32 (wraps after ~49.7 days;
// compare differences). 0 when the clock cannot be read.
uint32_t WQTIME_GetTickCount();

// Absolute system-clock deadline now + ms, for timed condition waits.
HRESULT WQTIME_DeadlineFromNow(uint32_t ms, struct timespec* deadline);
// The same on the monotonic clock, for waits that a clock change must not
// stretch or cut.
HRESULT WQTIME_MonotonicDeadlineFromNow(uint32_t ms, struct timespec* deadline);

// Milliseconds since 1970 of the last boot, from the login records; read once
// per process. E_INVALIDARG for a null pointer, E_NOTFOUND without a boot
// record.
HRESULT WQSYS_GetBootTime(uint64_t* bootMs);
