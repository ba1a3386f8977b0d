/*
 * Reads the current and boot time through replaceable functions, falling back to the system's
 * clock. Each pointer is loaded once into a local, so a concurrent SetClocks can't clear it
 * between test and call.
 */
#include "auth/web_clock.h"

#include <atomic>

#include "foundation/wqtime.h"

namespace wqweb {
namespace {
std::atomic<NowClock> g_now{nullptr};
std::atomic<BootClock> g_boot{nullptr};
}  // namespace

void SetClocks(NowClock now, BootClock boot) {
  g_now.store(now);
  g_boot.store(boot);
}

HRESULT Now(WQFileTime* now) {
  NowClock clock = g_now.load();
  return clock != nullptr ? clock(now) : WQTIME_GetSystemTimeAsFileTime(now);
}

HRESULT BootTime(uint64_t* bootMs) {
  BootClock clock = g_boot.load();
  return clock != nullptr ? clock(bootMs) : WQSYS_GetBootTime(bootMs);
}

uint64_t NowMsWholeSeconds() {
  WQFileTime now = 0;
  if (FAILED(Now(&now)) || now < WQTIME_UNIX_EPOCH) {
    return 0;
  }
  // Dividing first drops the fraction: 1.9 seconds give 1000.
  return (now - WQTIME_UNIX_EPOCH) / WQTIME_UNITS_PER_SECOND * 1000;
}

}  // namespace wqweb
