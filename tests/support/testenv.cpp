/*
 * Gives the tests their paths, files, child processes and special nodes. RunProcess is the core
 * for commands: it forks, feeds and drains the child through pipes and returns once the child is
 * reaped, and RunSandboxed only puts the sandbox command in front. StartSelf, ForkAlone and
 * HoldLock instead return while their child may still run, which leaves reaping it to the caller.
 * Problems in the helpers show up either as a gtest failure or as a -1 or errno result.
 */
#include "testenv.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace vyrtest {
namespace {

// An empty value counts as unset. The failure does not stop the test, so callers get an empty
// string and must cope with it.
std::string EnvDir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set; run the test through ctest";
    return {};
  }
  return v;
}

}  // namespace

std::string SourceDir() { return EnvDir("VYR_SOURCE_DIR"); }
std::string DataDir() {
  std::string source = SourceDir();
  // Without this check a missing variable would turn into the absolute path /tests/data.
  return source.empty() ? std::string() : source + "/tests/data";
}
std::string BinaryDir() { return EnvDir("VYR_BINARY_DIR"); }
std::string VyrcmdPath() { return EnvDir("VYRCMD"); }

// A file that cannot be opened reads as an empty string, without a test failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// mode counts only when the file is created, and the umask still applies; an existing file is
// emptied and keeps its mode.
void WriteFile(const std::string& path, const std::string& data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from done.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

TempDir::TempDir() {
  const char* base = std::getenv("VYR_TEST_TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vyrtest.XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = p;
}

// path_ is empty when mkdtemp failed, and then nothing is removed. The error_code overload keeps a
// failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& env) {
  ProcessResult result;
  int in[2], out[2], err[2];
  // With O_CLOEXEC the child keeps only the copies that dup2 makes at 0, 1 and 2. If it also
  // inherited the writing end of its own standard input, it would never see the end of that input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // cenv points into the strings of envs, so envs must be complete by now: a later push_back could
  // move them.
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    // A command that cannot be started shows up as status 127, the shell's convention. _exit skips
    // the exit handlers and stream buffers copied from the parent.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  // Feed standard input and drain both outputs together so no pipe fills up.
  signal(SIGPIPE, SIG_IGN);
  size_t fed = 0;
  int infd = in[1];
  // Closing at once gives the child end-of-file instead of a read that waits.
  if (input.empty()) {
    ::close(infd);
    infd = -1;
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  // Runs until both outputs reach end-of-file. The poll set is built anew each round because
  // descriptors drop out of it as they close.
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (infd >= 0) fds[n++] = {infd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == infd) {
        ssize_t w = ::write(infd, input.data() + fed, input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        // A child may close its input early. With SIGPIPE ignored the write then fails with EPIPE,
        // which ends the feeding while the outputs are still read.
        if (w < 0 || fed == input.size()) {
          ::close(infd);
          infd = -1;
        }
        continue;
      }
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        if (fds[i].fd == out[0]) outOpen = false; else errOpen = false;
        continue;
      }
      (fds[i].fd == out[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
    }
  }
  // Both outputs can end while input is left over; closing the pipe lets a child that still reads
  // come to its end before waitpid.
  if (infd >= 0) ::close(infd);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9), for example, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult RunSandboxed(const std::string& etc, const std::string& share, const std::string& home,
                           const std::vector<std::string>& argv, const std::string& input,
                           const std::vector<std::string>& env) {
  std::vector<std::string> full{SourceDir() + "/tests/support/sandbox"};
  if (!etc.empty()) full.insert(full.end(), {"--etc", etc});
  if (!share.empty()) full.insert(full.end(), {"--share", share});
  if (!home.empty()) full.insert(full.end(), {"--home", home});
  // Ends the sandbox's own options, so that words of argv that begin with dashes stay with the
  // command.
  full.push_back("--");
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProcess(full, input, env);
}

int BindUnixSocket(const std::string& path) {
  struct sockaddr_un address {};
  // The path is copied with its terminating NUL, so it must be shorter than sun_path. The socket
  // is bound but does not listen.
  if (path.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "socket path too long: " << path;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  return fd;
}

int MakeNode(NodeKind kind, const std::string& path, const std::string& linkTarget, NodeFds* fds,
             bool openUnreadFifo) {
  *fds = NodeFds{};
  int rc = 0;
  switch (kind) {
    case NodeKind::kCharDevice:
      rc = mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3));
      break;
    case NodeKind::kBlockDevice:
      rc = mknod(path.c_str(), S_IFBLK | 0600, makedev(240, 0));
      break;
    case NodeKind::kFifoRead:
    case NodeKind::kFifoUnread:
      rc = mkfifo(path.c_str(), 0600);
      if (rc == 0 && (kind == NodeKind::kFifoRead || openUnreadFifo)) {
        // A blocking open for reading would wait until some writer opens the FIFO.
        fds->reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        rc = fds->reader >= 0 ? 0 : -1;
      }
      break;
    case NodeKind::kSocket:
      fds->socket = BindUnixSocket(path);
      if (fds->socket < 0) {
        return errno != 0 ? errno : EINVAL;
      }
      break;
    case NodeKind::kFolder:
      rc = mkdir(path.c_str(), 0755);
      break;
    case NodeKind::kLinkToFile:
      rc = symlink(linkTarget.c_str(), path.c_str());
      break;
  }
  return rc == 0 ? 0 : errno;
}

// Inside single quotes the shell has no escape, so each quote closes the word, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. An empty word becomes '', which is still one
// argument.
std::string Quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

std::string Trim(std::string s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) {
    s.pop_back();
  }
  return s;
}

std::vector<std::string> SelfArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string all = s.str();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    // Each argument ends with a NUL, so "a", NUL, NUL, "b", NUL gives three elements, the middle
    // one empty. Text without a closing NUL is taken to its end.
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    start = end == std::string::npos ? all.size() : end + 1;
  }
  return args;
}

namespace {

// Each thread has one entry in this folder. When it cannot be opened the result is -1, which
// ForkAlone treats like other threads still being there.
int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return -1;
  }
  int n = 0;
  while (const dirent* e = readdir(tasks)) {
    n += e->d_name[0] != '.' ? 1 : 0;
  }
  closedir(tasks);
  return n;
}

}  // namespace

pid_t StartSelf(const std::string& filter, const std::vector<std::string>& env, const std::string& log) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    return -1;
  }
  // readlink does not terminate what it writes; the buffer was passed one byte short to leave room
  // for this.
  self[n] = '\0';
  const std::string filterArgument = "--gtest_filter=" + filter;
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  char* argv[] = {self, const_cast<char*>(filterArgument.c_str()), nullptr};
  std::vector<char*> cenv;
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    return -1;
  }
  // The argument and environment arrays are ready before the fork, since allocating in the child
  // could wait on a lock that another thread held.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(self, argv, cenv.data());
    _exit(127);
  }
  ::close(out);
  return pid;
}

pid_t ForkAlone() {
  for (int waited = 0; ThreadCount() != 1; ++waited) {
    // 60000 sleeps of at least 1 ms each make up the minute.
    if (waited == 60000) {
      errno = EBUSY;
      return -1;
    }
    usleep(1000);
  }
  return fork();
}

int HoldLock(const std::string& path, int how) {
  int ready[2];
  if (pipe(ready) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    const char c = 'x';
    // The byte is written only once the lock is taken. If a step fails, the child exits and the
    // parent's read meets end-of-file instead.
    if (fd < 0 || flock(fd, how) != 0 || write(ready[1], &c, 1) != 1) {
      _exit(1);
    }
    pause();
    _exit(0);
  }
  // The parent must drop its own writing end, or the read would never end when the child fails.
  close(ready[1]);
  char c = 0;
  const bool held = pid > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (pid > 0 && !held) {
    waitpid(pid, nullptr, 0);
  }
  return held ? pid : -1;
}

}  // namespace vyrtest
