// A run ended by a signal (a time limit, ^C) removes its work folder as a
// normal end does: the child the run waits for is stopped first, so nothing
// writes into the folder while it goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace work_folder {

// The child being waited for, 0 when none; set around each wait.
inline volatile sig_atomic_t g_child = 0;
inline char* g_remove[5];

inline void RemoveAndEnd(int sig) {
  const pid_t child = g_child;
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  const pid_t rm = fork();
  if (rm == 0) {
    execv(g_remove[0], g_remove);
    _exit(127);
  }
  if (rm > 0) {
    waitpid(rm, nullptr, 0);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// folder: the run's own work folder, made with mkdtemp.
inline void RemoveOnSignal(const std::string& folder) {
  static std::string path = folder;
  static char rm[] = "/bin/rm";
  static char force[] = "-rf";
  static char end[] = "--";
  g_remove[0] = rm;
  g_remove[1] = force;
  g_remove[2] = end;
  g_remove[3] = path.data();
  g_remove[4] = nullptr;
  struct sigaction action {};
  action.sa_handler = RemoveAndEnd;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace work_folder
