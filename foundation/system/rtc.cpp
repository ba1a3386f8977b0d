#include "foundation/rtc.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>

std::atomic<bool> g_WQRTC_Checks{false};

// Reporting in full (ini switches, ignore list, the tester's prompt) is
// built on top of this entry; until it is configured only syslog is told.
__attribute__((noinline)) void WQRTC_CheckFailed(const char* information) {
  void* location = __builtin_return_address(0);
  openlog("Korvo runtime check", LOG_PID | LOG_NDELAY, LOG_USER);
  syslog(LOG_ERR, "Location: %p\nInformation: <%s>", location,
         information ? information : "");
}
