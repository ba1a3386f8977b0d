#include "system/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>

extern char** environ;

std::string WQSYS_FindSystemProgram(const char* name) {
  static const char* const kFolders[] = {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"};
  for (const char* folder : kFolders) {
    std::string path = std::string(folder) + name;
    if (access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return std::string();
}

HRESULT WQSYS_RunFirstLine(const std::vector<std::string>& argv, size_t maxBytes, std::string* line) {
  if (argv.empty() || line == nullptr) {
    return E_INVALIDARG;
  }
  try {
    std::string program = WQSYS_FindSystemProgram(argv[0].c_str());
    if (program.empty()) {
      return E_INVALIDARG;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return E_INVALIDARG;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return E_INVALIDARG;
    }
    line->clear();
    char buffer[512];
    bool ended = false;
    for (;;) {
      ssize_t n = read(fds[0], buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      for (ssize_t i = 0; i < n && !ended && line->size() < maxBytes; ++i) {
        line->push_back(buffer[i]);
        ended = buffer[i] == '\n';
      }
      // The rest is drained so the program never blocks on a full pipe.
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
