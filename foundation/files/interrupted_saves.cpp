#include "foundation/wqsidefiles.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// More saves at once than this go on without the clean-up.
constexpr int kSlots = 64;

enum SlotState : int { kFree, kFilling, kArmed, kTaken };

// Only what a signal handler may touch: lock-free atomics and fixed
// buffers, no allocation.
struct Slot {
  std::atomic<int> state{kFree};
  int dirfd = -1;
  char name[NAME_MAX + 1] = {};
};
Slot g_slots[kSlots];

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void RemoveSideFiles(int signal) {
  const int saved = errno;
  for (Slot& slot : g_slots) {
    int armed = kArmed;
    // Taken for good: the process ends, the slot is never given back.
    if (slot.state.compare_exchange_strong(armed, kTaken)) {
      unlinkat(slot.dirfd, slot.name, 0);
    }
  }
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signal, &standard, nullptr);
  errno = saved;
  // Pending while the handler runs; delivered, with its default action, as
  // it returns.
  raise(signal);
}

// At each save, where the signal's action is the default: an ignored
// SIGHUP (nohup) stays ignored, a program's own handler stays its own.
void InstallHandler() {
  for (const int signal : kSignals) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = RemoveSideFiles;
    sigemptyset(&action.sa_mask);
    for (const int other : kSignals) {
      sigaddset(&action.sa_mask, other);
    }
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace

int WQFILE_RegisterSideFile(int dirfd, const char* name) {
  if (dirfd < 0 || name == nullptr || strlen(name) > NAME_MAX) {
    return -1;
  }
  InstallHandler();
  for (int i = 0; i < kSlots; ++i) {
    int empty = kFree;
    if (g_slots[i].state.compare_exchange_strong(empty, kFilling)) {
      g_slots[i].dirfd = dirfd;
      strcpy(g_slots[i].name, name);
      g_slots[i].state.store(kArmed);
      return i;
    }
  }
  return -1;
}

void WQFILE_ReleaseSideFile(int slot) {
  if (slot < 0 || slot >= kSlots) {
    return;
  }
  // A handler that took the slot ends the process: left as it is.
  int armed = kArmed;
  g_slots[slot].state.compare_exchange_strong(armed, kFree);
}
