// Another local user (nobody, through setpriv) holding flock on a file until
// the object goes. The file and its folders must let that user in.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vyrtest {

class OtherUsersLock {
 public:
  // how: "-x" or "-s", as flock(1) takes it.
  OtherUsersLock(const std::string& path, const char* how) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      return;
    }
    // One process that opens, locks and then sleeps with the descriptor, so
    // that killing it lets the lock go.
    const std::string script =
        "exec 3<\"$1\" && flock " + std::string(how) + " 3 && echo held && exec sleep 600";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(ready[1], 1);
      execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
             script.c_str(), "sh", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char byte = 0;
    held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~OtherUsersLock() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  OtherUsersLock(const OtherUsersLock&) = delete;
  OtherUsersLock& operator=(const OtherUsersLock&) = delete;

  bool held() const { return held_; }
  // Ends the holder without waiting for it, so that its lock goes as it
  // exits; a forked child of the owner may call it too.
  void LetGo() const {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
    }
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace vyrtest
