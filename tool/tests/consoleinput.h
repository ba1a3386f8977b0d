// Standard input of the tool's tests: the lines of a file, or a
// pseudo-terminal on which a typist answers the prompts as a person would.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testenv.h"

namespace consoleinput {

// Standard input read from a file for the life of the object.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& content) {
    const std::string path = dir_ / "stdin.txt";
    vyrtest::WriteFile(path, content);
    saved_ = dup(0);
    const int fd = open(path.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    __fpurge(stdin);
    clearerr(stdin);
  }
  ~StdinFrom() {
    dup2(saved_, 0);
    close(saved_);
    __fpurge(stdin);
    clearerr(stdin);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  vyrtest::TempDir dir_;
  int saved_ = -1;
};

// One line the typist types; a secret is typed only once echo is off (a
// secret prompt discards what was typed before it), the next line after
// echo came back on.
struct Typed {
  std::string line;
  bool secret = true;
};

// Standard input is a pseudo-terminal (secrets are read only from a
// terminal). Each line is typed only when the thread that made the object
// waits in a read of standard input with echo as the line needs (off for a
// secret), and the next one only after that read has returned: a secret
// prompt discards what was typed before it, however fast prompts follow
// each other.
class TerminalInput {
 public:
  explicit TerminalInput(const std::vector<std::string>& secrets)
      : TerminalInput(AllSecret(secrets)) {}
  explicit TerminalInput(std::vector<Typed> lines) {
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    saved_ = dup(0);
    dup2(slave_, 0);
    __fpurge(stdin);
    clearerr(stdin);
    const std::string task = "/proc/self/task/" + std::to_string(gettid());
    typist_ = std::thread([this, task, lines = std::move(lines)] {
      for (const Typed& typed : lines) {
        if (!WaitForRead(task, !typed.secret)) {
          return;
        }
        const uint64_t reads = Reads(task);
        const std::string text = typed.line + "\n";
        if (write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
          return;
        }
        while (!stop_ && Reads(task) == reads) {
          usleep(1000);
        }
      }
    });
  }
  ~TerminalInput() {
    stop_ = true;
    typist_.join();
    dup2(saved_, 0);
    close(saved_);
    close(slave_);
    close(master_);
    __fpurge(stdin);
    clearerr(stdin);
  }
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

 private:
  static std::vector<Typed> AllSecret(const std::vector<std::string>& secrets) {
    std::vector<Typed> lines;
    for (const std::string& s : secrets) {
      lines.push_back({s, true});
    }
    return lines;
  }
  // The thread blocks in read(0, ...) with echo on or off.
  bool WaitForRead(const std::string& task, bool echo) {
    while (!stop_) {
      struct termios t {};
      if (ReadingStandardInput(task) && tcgetattr(slave_, &t) == 0 &&
          ((t.c_lflag & ECHO) != 0) == echo) {
        return true;
      }
      usleep(1000);
    }
    return false;
  }
  // The system call the thread waits in is read (0) of descriptor 0.
  static bool ReadingStandardInput(const std::string& task) {
    std::ifstream in(task + "/syscall");
    std::string number, fd;
    return static_cast<bool>(in >> number >> fd) && number == "0" && fd == "0x0";
  }
  // The read system calls the thread has completed.
  static uint64_t Reads(const std::string& task) {
    std::ifstream in(task + "/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
      if (key == "syscr:") {
        return value;
      }
    }
    return 0;
  }

  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
  std::atomic<bool> stop_{false};
  std::thread typist_;
};

}  // namespace consoleinput
