// Helpers that every test program may use: where the test data and the
// built program are, private temporary folders, and running a process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vyrtest {

// Folder named by an environment variable that ctest sets; fails the test
// when it is missing.
std::string SourceDir();   // repository root
std::string DataDir();     // tests/data in the repository (vectors from peers)
std::string BinaryDir();   // build folder
std::string VyrcmdPath();  // the built program

std::string ReadFile(const std::string& path);
// word in single quotes for /bin/sh, its own quotes escaped.
std::string Quote(const std::string& word);

// A Unix socket bound at path (a node that is no file); its descriptor, or
// -1 after a test failure.
int BindUnixSocket(const std::string& path);

// Nodes that a test puts where a regular file is expected.
enum class NodeKind { kCharDevice, kFifoRead, kFifoUnread, kSocket, kBlockDevice, kFolder, kLinkToFile };
// What MakeNode leaves open for the test to use and close; -1 where none.
struct NodeFds {
  int reader = -1;  // the FIFO's reading end (non-blocking)
  int socket = -1;  // the bound socket
};
// Makes a node of that kind at path: a character device with /dev/null's
// numbers, a block device with a number for local use (no disk behind it), a
// FIFO with a reader open for kFifoRead (and for kFifoUnread when
// openUnreadFifo: a reader that never reads), a bound socket, a folder, or a
// link to linkTarget. 0, or the errno of the step that failed (nothing then
// left open).
int MakeNode(NodeKind kind, const std::string& path, const std::string& linkTarget, NodeFds* fds,
             bool openUnreadFifo = false);
// s without trailing white space.
std::string Trim(std::string s);

// This process's own command line, one argument an element.
std::vector<std::string> SelfArguments();
void WriteFile(const std::string& path, const std::string& data, int mode = 0644);

// A fresh folder under /tmp (under $VYR_TEST_TMPDIR when set: a test that
// starts this program again keeps the copy's folders among its own),
// removed with its contents on destruction.
// Never hand it to a process that bind-mounts into it and then outlives it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH when it has no slash) with the given
// standard input, no shell involved. Extra environment entries are NAME=VALUE.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& env = {});

// Runs a command inside tests/support/sandbox: etc becomes /etc/korvo, share
// becomes /usr/share/korvo, home becomes $HOME (each optional when empty).
ProcessResult RunSandboxed(const std::string& etc, const std::string& share, const std::string& home,
                           const std::vector<std::string>& argv, const std::string& input = "",
                           const std::vector<std::string>& env = {});

// fork() once this process has no other thread: a thread that holds a lock
// at the fork (the sanitizers' allocator's above all) leaves it held for
// good in the child, which then hangs at its first allocation. Workers the
// library detaches end soon after their callers go on. -1 with errno EBUSY
// when another thread is still there after a minute.
pid_t ForkAlone();

// This test program started again in a child that runs only the tests
// filter selects, with extra environment entries (NAME=VALUE) and its output
// in the file log. The child calls nothing between fork and exec: no lock
// that another thread held at the fork can stop it. Its pid, or -1.
pid_t StartSelf(const std::string& filter, const std::vector<std::string>& env, const std::string& log);

// A child process that holds flock(how) on path (a file or a folder) until
// it is killed and reaped; it has the lock when this returns. -1 when it
// could not take it.
int HoldLock(const std::string& path, int how);

}  // namespace vyrtest
