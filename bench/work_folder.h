// A run ended by a signal (a time limit, ^C, an abort) or by exit removes
// its work folder as a normal end does: the child the run waits for is
// stopped first, so nothing writes into the folder while it goes.
#pragma once

#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace work_folder {

// The child being waited for, 0 when none; set around each wait.
inline volatile sig_atomic_t g_child = 0;
inline char* g_remove[5];
inline pid_t g_owner = 0;  // the process that made the folder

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

// This program started again with args after its name (the first one a
// mode it answers in), waited for as the child a signal stops; its standard
// output whole. False when it could not start or did not exit with 0.
inline bool RunSelf(const std::vector<std::string>& args, std::string* out) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    return false;
  }
  static const std::string self = "/proc/self/exe";
  std::vector<char*> argv = {const_cast<char*>(self.c_str())};
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  g_child = rc == 0 ? pid : 0;
  close(pipeFds[1]);
  out->clear();
  char buf[256];
  for (ssize_t got; rc == 0 && (got = read(pipeFds[0], buf, sizeof buf)) > 0;) {
    out->append(buf, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  const bool exited = rc == 0 && waitpid(pid, &status, 0) == pid;
  g_child = 0;
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline int RemoveOne(const char* path, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

// At exit, in the process that made the folder only; links are removed,
// never followed.
inline void RemoveAtExit() {
  if (getpid() == g_owner) {
    nftw(g_remove[3], RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  }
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
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV, SIGBUS}) {
    sigaction(sig, &action, nullptr);
  }
  g_owner = getpid();
  atexit(RemoveAtExit);
}

}  // namespace work_folder
