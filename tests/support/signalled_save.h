// A whole-file save ended by a signal: in a forked child, the signal comes
// when the file beside the target is complete and about to be renamed over
// it, the latest moment at which it is still there to be left behind.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "foundation/wqfile.h"
#include "foundation_test_seams.h"
#include "testenv.h"

namespace vyrtest {

inline int g_signalBeforeRename = 0;

// The child's wait status. The signals a save cleans up after start at
// their default action in the child (as in a program just started),
// whatever the test runner set.
inline int StatusOfASaveEndedBy(int signal, const std::function<void()>& save) {
  const pid_t child = ForkAlone();
  if (child == 0) {
    alarm(60);
    for (const int each : {SIGINT, SIGTERM, SIGHUP}) {
      ::signal(each, SIG_DFL);
    }
    g_signalBeforeRename = signal;
    WQFILE_SetBeforeRenameHookForTests([](const char*, const char*) { raise(g_signalBeforeRename); });
    save();
    _exit(0);  // the save went to its end
  }
  int status = -1;
  waitpid(child, &status, 0);
  return status;
}

// The names in a folder with their contents (a folder's as "<folder>"), to
// find it as it was.
inline std::map<std::string, std::string> FolderAsItIs(const std::string& folder) {
  std::map<std::string, std::string> out;
  DIR* dir = opendir(folder.c_str());
  while (dir != nullptr) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      out[name] = entry->d_type == DT_DIR ? "<folder>" : ReadFile(folder + "/" + name);
    }
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  return out;
}

inline bool EndedBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

}  // namespace vyrtest
