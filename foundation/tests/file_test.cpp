#include "foundation/wqfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "files/timed_internal.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqevent.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfilelock.h"
#include "foundation/wqsavepath.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "foundation/wqxml.h"
#include "other_user_lock.h"
#include "testenv.h"
#include "foundation_test_seams.h"

namespace file_test {

namespace {

std::wstring W(const std::string& s) {
  wchar_t* wide = nullptr;
  EXPECT_EQ(WQSTR_LocaleToWide(s.c_str(), &wide), S_OK) << s;
  std::wstring copy = wide ? wide : L"";
  free(wide);
  return copy;
}

std::string N(const wchar_t* s) { return s ? std::string(s, s + wcslen(s)) : "(null)"; }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  while (struct dirent* e = dir ? readdir(dir) : nullptr) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  }
  if (dir) closedir(dir);
  return names;
}

class FileTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir_ / name; }
  // What the savers below save: a small document, and a file to copy.
  void MakeSaveSources(WQComPtr<iWQXmlDoc>* doc) {
    ASSERT_EQ(WQXML_CreateDocument(doc->Put()), S_OK);
    WQBstr text = WQBSTR_AllocBytes("<r/>", 4);
    ASSERT_EQ((*doc)->LoadMemory(text), S_OK);
    WQBSTR_Free(text);
    vyrtest::WriteFile(P("source"), "copied bytes");
  }
  // Every way to save a whole file: a buffer, a copy, an XML document.
  std::vector<std::function<HRESULT(const std::wstring&)>> WholeFileSavers(iWQXmlDoc* doc) {
    return {
        [](const std::wstring& t) { return WQFILE_WriteBuffer(t.c_str(), "written", 7); },
        [this](const std::wstring& t) { return WQFILE_Copy(WP("source").c_str(), t.c_str(), 0); },
        [doc](const std::wstring& t) { return doc->SaveFile(t.c_str()); },
    };
  }
  std::wstring WP(const std::string& name) const { return W(dir_ / name); }
  vyrtest::TempDir dir_;
};

// --- whole files ------------------------------------------------------------

TEST_F(FileTest, ReadWholeFiles) {
  vyrtest::WriteFile(P("empty"), "");
  vyrtest::WriteFile(P("data"), std::string("a\0b\xff", 4));
  mkdir(P("folder").c_str(), 0755);

  WQBstr blob = reinterpret_cast<WQBstr>(0x1);
  EXPECT_EQ(WQFILE_ReadBlob(WP("empty").c_str(), &blob), S_OK);
  EXPECT_EQ(blob, nullptr);
  ASSERT_EQ(WQFILE_ReadBlob(WP("data").c_str(), &blob), S_OK);
  ASSERT_EQ(WQBSTR_ByteLen(blob), 4u);
  EXPECT_EQ(memcmp(blob, "a\0b\xff", 4), 0);
  WQBSTR_Free(blob);

  uint8_t* buffer = nullptr;
  uint32_t size = 99;
  ASSERT_EQ(WQFILE_ReadBuffer(WP("data").c_str(), &buffer, &size), S_OK);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(memcmp(buffer, "a\0b\xff", 4), 0);
  free(buffer);
  EXPECT_EQ(WQFILE_ReadBuffer(WP("empty").c_str(), &buffer, &size), S_OK);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);

  EXPECT_EQ(WQFILE_ReadBlob(WP("missing").c_str(), &blob), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQFILE_ReadBlob(WP("folder").c_str(), &blob), E_IS_DIRECTORY);

  // A FIFO without a writer would block the open, and a device has no end:
  // neither is read as a file.
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  for (const std::string& path : {P("fifo"), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(120);
      WQBstr b = nullptr;
      uint8_t* buf = nullptr;
      uint32_t n = 0;
      const std::wstring wide(path.begin(), path.end());
      _exit(WQFILE_ReadBlob(wide.c_str(), &b) == E_BAD_PATHNAME &&
                    WQFILE_ReadBuffer(wide.c_str(), &buf, &n) == E_BAD_PATHNAME
                ? 0
                : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Sizes that a 32-bit length cannot carry are refused, never read as a
// prefix or as an empty file.
TEST_F(FileTest, ReadRefusesFilesOf4GiBAndMore) {
  const uint64_t sizes[] = {0x100000000ull, 0x100000001ull, 0x1000000000ull};
  for (uint64_t bytes : sizes) {
    int fd = open(P("big").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);  // sparse: takes no space
    close(fd);
    WQBstr blob = nullptr;
    EXPECT_EQ(WQFILE_ReadBlob(WP("big").c_str(), &blob), E_FILE_TOO_LARGE) << bytes;
    EXPECT_EQ(blob, nullptr);
    uint8_t* buffer = nullptr;
    uint32_t size = 7;
    EXPECT_EQ(WQFILE_ReadBuffer(WP("big").c_str(), &buffer, &size), E_FILE_TOO_LARGE) << bytes;
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 7u);
  }
  // The counted form also needs room for its own 8 bytes.
  int fd = open(P("big").c_str(), O_TRUNC | O_WRONLY);
  ASSERT_EQ(ftruncate(fd, 0xFFFFFFF9ll), 0);
  close(fd);
  WQBstr blob = nullptr;
  EXPECT_EQ(WQFILE_ReadBlob(WP("big").c_str(), &blob), E_FILE_TOO_LARGE);
}

TEST_F(FileTest, WriteCreatesAndReplacesWithoutLeftovers) {
  mode_t old = umask(022);
  ASSERT_EQ(WQFILE_WriteBuffer(WP("new").c_str(), "hello", 5), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(P("new")), "hello");
  EXPECT_EQ(ModeOf(P("new")), 0644u);  // no execute bits

  vyrtest::WriteFile(P("secret"), "old", 0600);
  ASSERT_EQ(WQFILE_WriteBuffer(WP("secret").c_str(), "newer", 5), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(P("secret")), "newer");
  EXPECT_EQ(ModeOf(P("secret")), 0600u);  // a replaced file keeps its bits

  vyrtest::WriteFile(P("script"), "#!", 0755);
  ASSERT_EQ(WQFILE_WriteBuffer(WP("script").c_str(), "data", 4), S_OK);
  EXPECT_EQ(ModeOf(P("script")), 0644u);

  // An empty counted buffer (or none) makes an empty file.
  WQBstr empty = WQBSTR_AllocBytes(nullptr, 0);
  ASSERT_EQ(WQFILE_WriteBlob(WP("new").c_str(), empty), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(P("new")), "");
  WQBSTR_Free(empty);
  ASSERT_EQ(WQFILE_WriteBlob(WP("none").c_str(), nullptr), S_OK);
  EXPECT_TRUE(Exists(P("none")));

  WQBstr blob = WQBSTR_AllocBytes("xyz", 3);
  ASSERT_EQ(WQFILE_WriteBlob(WP("blob").c_str(), blob), S_OK);
  WQBSTR_Free(blob);
  EXPECT_EQ(vyrtest::ReadFile(P("blob")), "xyz");

  EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"new", "secret", "script", "none", "blob"}));
  umask(old);

  mkdir(P("folder").c_str(), 0755);
  EXPECT_EQ(WQFILE_WriteBuffer(WP("folder").c_str(), "x", 1), E_IS_DIRECTORY);
  EXPECT_EQ(WQFILE_WriteBuffer(WP("nofolder/x").c_str(), "x", 1), E_FILE_NOT_FOUND);
}

// A write that fails half-way leaves the old file as it was: here the file
// size limit of a child process stops the write.
// Many processes writing one new file: exactly one succeeds, the others
// get E_EXISTS, and the file is the winner's whole.
TEST_F(FileTest, NewFileIsWrittenByOneWriterOnly) {
  const std::wstring target = WP("new");
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string data(4096, static_cast<char>('a' + i));
      const HRESULT hr = WQFILE_WriteNewBuffer(target.c_str(), data.data(), 4096);
      _exit(hr == S_OK ? 10 + i : hr == E_EXISTS ? 1 : 2);
    }
    children.push_back(child);
  }
  int winners = 0;
  int winner = -1;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    EXPECT_NE(code, 2);
    if (code >= 10) {
      ++winners;
      winner = code - 10;
    }
  }
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(vyrtest::ReadFile(P("new")), std::string(4096, static_cast<char>('a' + winner)));
  EXPECT_EQ(WQFILE_WriteNewBuffer(target.c_str(), "x", 1), E_EXISTS);
  EXPECT_EQ(vyrtest::ReadFile(P("new")).size(), 4096u);
}

TEST_F(FileTest, FailedWriteKeepsTheOldFile) {
  vyrtest::WriteFile(P("keep"), "original content");
  std::wstring path = WP("keep");
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {8, 8};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string big(4096, 'z');
    HRESULT hr = WQFILE_WriteBuffer(path.c_str(), big.data(), static_cast<uint32_t>(big.size()));
    _exit(FAILED(hr) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
  EXPECT_EQ(vyrtest::ReadFile(P("keep")), "original content");
  EXPECT_EQ(Entries(dir_.path()), std::set<std::string>{"keep"});  // no temporary file left
}

// A link planted at the target is never written through, nor replaced by a
// file of ours: the save is refused.
TEST_F(FileTest, WriteNeverFollowsALinkAtTheTarget) {
  vyrtest::WriteFile(P("victim"), "untouched");
  ASSERT_EQ(symlink(P("victim").c_str(), P("planted").c_str()), 0);
  ASSERT_EQ(WQFILE_WriteBuffer(WP("planted").c_str(), "mine", 4), E_BAD_PATHNAME);
  EXPECT_EQ(vyrtest::ReadFile(P("victim")), "untouched");
  struct stat st;
  ASSERT_EQ(lstat(P("planted").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"planted", "victim"}));
}

// Every whole-file save over targets that are not regular files: a device
// or a FIFO takes the bytes and stays what it is (a FIFO without a reader
// fails at once rather than waiting for one); a socket, a block device, a
// folder and, for saves that do not follow links, a link are refused and
// stay. No temporary file is left either way.
TEST_F(FileTest, SavesNeverReplaceWhatIsNotARegularFile) {
  const bool root = geteuid() == 0;
  WQComPtr<iWQXmlDoc> doc;
  MakeSaveSources(&doc);
  vyrtest::WriteFile(P("victim"), "untouched");
  struct Saver {
    const char* name;
    bool followsLinks;
    std::function<HRESULT(const std::wstring&)> save;
    std::string content;  // what a device or FIFO receives
  };
  const Saver savers[] = {
      {"WriteBuffer", false, [](const std::wstring& t) { return WQFILE_WriteBuffer(t.c_str(), "written", 7); },
       "written"},
      {"Copy", false, [this](const std::wstring& t) { return WQFILE_Copy(WP("source").c_str(), t.c_str(), 0); },
       "copied bytes"},
      {"XML save", true, [&doc](const std::wstring& t) { return doc->SaveFile(t.c_str()); }, "<r/>"},
  };
  using enum vyrtest::NodeKind;
  struct Case {
    const char* name;
    vyrtest::NodeKind kind;
    bool needsRoot;
  };
  const Case cases[] = {
      {"character device", kCharDevice, true}, {"FIFO with a reader", kFifoRead, false},
      {"FIFO without a reader", kFifoUnread, false}, {"socket", kSocket, false},
      {"block device", kBlockDevice, true}, {"folder", kFolder, false},
      {"link to a file", kLinkToFile, false},
  };
  int made = 0;
  for (const Saver& saver : savers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(saver.name) + ", " + c.name);
      if (c.needsRoot && !root) {
        continue;
      }
      const std::string target = P("target" + std::to_string(made++));
      vyrtest::NodeFds fds;
      const int err = vyrtest::MakeNode(c.kind, target, P("victim"), &fds);
      ASSERT_EQ(err, 0) << std::strerror(err);
      const int reader = fds.reader;
      const int socketFd = fds.socket;
      struct stat before {};
      ASSERT_EQ(lstat(target.c_str(), &before), 0);
      const std::set<std::string> entries = Entries(dir_.path());

      const HRESULT hr = saver.save(W(target));

      switch (c.kind) {
        case kCharDevice:
        case kFifoRead:
          EXPECT_EQ(hr, S_OK);
          break;
        case kFifoUnread:
          EXPECT_EQ(hr, WQHR_FromErrno(ENXIO));
          break;
        case kFolder:
          EXPECT_EQ(hr, WQHR_FromErrno(EISDIR));
          break;
        case kLinkToFile:
          EXPECT_EQ(hr, saver.followsLinks ? S_OK : E_BAD_PATHNAME);
          break;
        default:
          EXPECT_EQ(hr, E_BAD_PATHNAME);
      }
      if (reader >= 0) {
        char got[256] = {};
        const ssize_t n = read(reader, got, sizeof got - 1);
        EXPECT_NE(std::string(got, n > 0 ? static_cast<size_t>(n) : 0).find(saver.content), std::string::npos);
        close(reader);
      }
      struct stat after {};
      ASSERT_EQ(lstat(target.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);  // the same kind, with the same permissions
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(Entries(dir_.path()), entries);  // nothing left beside it
      if (c.kind == kLinkToFile && !saver.followsLinks) {
        EXPECT_EQ(vyrtest::ReadFile(P("victim")), "untouched");
      }
      if (socketFd >= 0) {
        close(socketFd);
      }
    }
  }
}

// A FIFO seen at the target and replaced by a regular file before it is
// opened: the file is never written into in place. A FIFO whose sync fails
// reports the failure. Every whole-file save goes through both.
namespace in_place {
std::string g_swapIn;
void SwapNode(const char* path) { rename(g_swapIn.c_str(), path); }
int FailingSync(int) {
  errno = EIO;
  return -1;
}
}  // namespace in_place

// A whole-file save's new name lasts a power loss only once its folder is
// synced: the sync comes after the rename, and a failed one is reported.
namespace folder_sync {
std::string g_name;
int g_synced = 0;
int g_namedBefore = 0;
int Recording(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ++g_synced;
    g_namedBefore += faccessat(fd, g_name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
  }
  return fsync(fd);
}
}  // namespace folder_sync

TEST_F(FileTest, SavesIntoANodeCheckItAndItsSync) {
  WQComPtr<iWQXmlDoc> doc;
  MakeSaveSources(&doc);
  const auto savers = WholeFileSavers(doc.Get());
  int made = 0;
  for (const auto& save : savers) {
    SCOPED_TRACE(made);
    const std::string fifo = P("fifo" + std::to_string(made));
    in_place::g_swapIn = P("swapped" + std::to_string(made++));
    vyrtest::WriteFile(in_place::g_swapIn, "a regular file");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    WQFILE_SetSaveTargetHookForTests(in_place::SwapNode);
    EXPECT_EQ(save(W(fifo)), E_BAD_PATHNAME);
    WQFILE_SetSaveTargetHookForTests(nullptr);
    EXPECT_EQ(vyrtest::ReadFile(fifo), "a regular file");
    close(reader);

    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    WQFILE_SetInPlaceSyncForTests(in_place::FailingSync);
    EXPECT_EQ(save(W(fifo)), WQHR_FromErrno(EIO));
    WQFILE_SetInPlaceSyncForTests(nullptr);
    close(reader);

    folder_sync::g_name = "synced" + std::to_string(made);
    folder_sync::g_synced = folder_sync::g_namedBefore = 0;
    WQFILE_SetFolderSyncForTests(folder_sync::Recording);
    EXPECT_EQ(save(WP(folder_sync::g_name)), S_OK);
    EXPECT_EQ(folder_sync::g_synced, 1);
    EXPECT_EQ(folder_sync::g_namedBefore, 1);

    const std::string failed = "failed" + std::to_string(made);
    WQFILE_SetFolderSyncForTests(in_place::FailingSync);
    EXPECT_EQ(save(WP(failed)), WQHR_FromErrno(EIO));
    WQFILE_SetFolderSyncForTests(nullptr);
    EXPECT_EQ(access(P(failed).c_str(), F_OK), 0);  // in place, but not said to be durable
  }
}

// A save whose file beside is made in the folder above renames it across:
// the target's folder is synced first (the new name lasts), then the folder
// above, where the file's first name would otherwise survive a power loss
// as a second name of the saved bytes.
namespace folders_synced {
std::vector<ino_t> g_order;
int Recording(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    g_order.push_back(st.st_ino);
  }
  return fsync(fd);
}
}  // namespace folders_synced

TEST_F(FileTest, ASaveBesideAboveSyncsTheTargetsFolderThenTheOneAbove) {
  ASSERT_EQ(mkdir(P("items").c_str(), 0700), 0);
  struct stat above, items;
  ASSERT_EQ(stat(P("").c_str(), &above), 0);
  ASSERT_EQ(stat(P("items").c_str(), &items), 0);
  for (const uint32_t flags : {0u, uint32_t{WQFILE_SAVE_REPLACE}}) {
    SCOPED_TRACE(flags);
    folders_synced::g_order.clear();
    WQFILE_SetFolderSyncForTests(folders_synced::Recording);
    EXPECT_EQ(WQFILE_SaveBytes(P("items/it").c_str(), "abc", 3, 0600, flags | WQFILE_SAVE_BESIDE_ABOVE), S_OK);
    WQFILE_SetFolderSyncForTests(nullptr);
    EXPECT_EQ(folders_synced::g_order, (std::vector<ino_t>{items.st_ino, above.st_ino}));
    EXPECT_EQ(vyrtest::ReadFile(P("items/it")), "abc");
  }
  // Beside the target, one folder holds both names.
  folders_synced::g_order.clear();
  WQFILE_SetFolderSyncForTests(folders_synced::Recording);
  EXPECT_EQ(WQFILE_SaveBytes(P("items/it").c_str(), "de", 2, 0600, WQFILE_SAVE_REPLACE), S_OK);
  WQFILE_SetFolderSyncForTests(nullptr);
  EXPECT_EQ(folders_synced::g_order, std::vector<ino_t>{items.st_ino});
}

// The reader of a FIFO or socket goes away before or while a write waits
// for room: the write ends at once with what the descriptor says (EPIPE),
// not when the wait runs out, and no SIGPIPE reaches the process. A
// descriptor that reports an error to poll and still takes nothing ends
// with a write fault naming it.
namespace write_wait {
int g_reader = -1;   // closed as the writer first finds no room
bool g_stuck = false;  // from then on the descriptor takes nothing
int g_writes = 0;
volatile sig_atomic_t g_pipes = 0;
void CountPipe(int) { g_pipes = g_pipes + 1; }
ssize_t Write(int fd, const void* data, size_t length) {
  ++g_writes;
  if (g_stuck && g_reader < 0) {
    errno = g_writes < 1000 ? EAGAIN : EIO;  // ends a writer that would wait out the bound
    return -1;
  }
  const ssize_t n = write(fd, data, length);
  if (n < 0 && errno == EAGAIN && g_reader >= 0) {
    close(g_reader);
    g_reader = -1;
    errno = EAGAIN;
  }
  return n;
}
}  // namespace write_wait

TEST_F(FileTest, AWriteWaitingForAReaderThatWentAwayEndsAtOnce) {
  enum Kind { kPipe, kFifo, kSocket };
  struct Case {
    const char* name;
    Kind kind;
    bool whileWaiting;  // else the reader is gone before the write
    bool stuck;
    HRESULT expected;
    int writes;
  };
  const Case cases[] = {
      {"pipe, reader gone", kPipe, false, false, WQHR_FromErrno(EPIPE), 1},
      {"FIFO, reader goes while the writer waits", kFifo, true, false, WQHR_FromErrno(EPIPE), 2},
      {"socket, peer closes while the writer waits", kSocket, true, false, WQHR_FromErrno(EPIPE), 2},
      {"pipe that errs and takes nothing", kPipe, true, true, E_WRITE_FAULT, 2},
  };
  const uint32_t bound = WQFILE_GetLockWait();
  WQFILE_SetLockWait(600000);  // far longer than any of these may take
  struct sigaction counting {};
  counting.sa_handler = write_wait::CountPipe;
  sigemptyset(&counting.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGPIPE, &counting, &previous), 0);
  WQFILE_SetWriteForTests(write_wait::Write);
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2] = {-1, -1};  // reader, writer
    switch (c.kind) {
      case kPipe: {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        fds[0] = p[0];
        fds[1] = p[1];
        break;
      }
      case kFifo: {
        const std::string fifo = P("wait" + std::to_string(made++));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        fds[0] = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        fds[1] = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        break;
      }
      case kSocket:
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        break;
    }
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    if (c.whileWaiting) {
      while (write(fds[1], block.data(), block.size()) > 0) {
      }
      ASSERT_EQ(errno, EAGAIN);
      write_wait::g_reader = fds[0];
    } else {
      close(fds[0]);
    }
    write_wait::g_stuck = c.stuck;
    write_wait::g_writes = 0;
    write_wait::g_pipes = 0;
    WQERR_ClearFailureSubject();

    EXPECT_EQ(WQFILE_WriteAllWithin(fds[1], block.data(), block.size(), "the descriptor"), c.expected);

    EXPECT_EQ(write_wait::g_writes, c.writes);
    EXPECT_EQ(write_wait::g_pipes, 0);
    sigset_t pending;
    sigset_t blocked;
    ASSERT_EQ(sigpending(&pending), 0);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_FALSE(sigismember(&blocked, SIGPIPE));
    if (c.expected == E_WRITE_FAULT) {
      EXPECT_EQ(N(WQERR_PeekFailureSubject(E_WRITE_FAULT)), "the descriptor");
    }
    if (write_wait::g_reader >= 0) {
      close(write_wait::g_reader);
      write_wait::g_reader = -1;
    }
    close(fds[1]);
  }
  WQFILE_SetWriteForTests(nullptr);
  {
    // A SIGPIPE the thread held pending before the write is the caller's:
    // it stays pending.
    SCOPED_TRACE("a SIGPIPE pending already");
    sigset_t pipeOnly;
    sigset_t before;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeOnly, &before), 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    close(p[0]);
    EXPECT_EQ(WQFILE_WriteAllWithin(p[1], "x", 1, "the descriptor"), WQHR_FromErrno(EPIPE));
    close(p[1]);
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_TRUE(sigismember(&pending, SIGPIPE));
    const timespec none{};
    while (sigtimedwait(&pipeOnly, nullptr, &none) > 0) {
    }
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    EXPECT_EQ(write_wait::g_pipes, 0);
  }
  sigaction(SIGPIPE, &previous, nullptr);
  WQFILE_SetLockWait(bound);
}

// A write of several calls into a FIFO whose reader leaves after the first
// part: the process, with SIGPIPE's default action, lives on, gets EPIPE,
// and its signal mask is as it was, with no SIGPIPE left pending, whether
// or not it blocked SIGPIPE itself.
namespace chunked_write {
int g_reader = -1;
int g_calls = 0;
ssize_t Write(int fd, const void* data, size_t length) {
  if (++g_calls == 1) {
    return write(fd, data, length / 2);
  }
  if (g_reader >= 0) {
    close(g_reader);
    g_reader = -1;
  }
  return write(fd, data, length);
}
}  // namespace chunked_write

TEST_F(FileTest, AWriteOfManyCallsIntoAFifoWhoseReaderLeavesKeepsTheProcessAndItsMask) {
  for (const bool callerBlocksPipe : {false, true}) {
    SCOPED_TRACE(callerBlocksPipe ? "the caller blocks SIGPIPE" : "SIGPIPE open");
    const std::string fifo = P(callerBlocksPipe ? "chunked1" : "chunked0");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGPIPE, SIG_DFL);
      sigset_t mask;
      sigemptyset(&mask);
      sigaddset(&mask, SIGUSR2);
      if (callerBlocksPipe) {
        sigaddset(&mask, SIGPIPE);
      }
      pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      chunked_write::g_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (chunked_write::g_reader < 0 || writer < 0) {
        _exit(10);
      }
      WQFILE_SetWriteForTests(chunked_write::Write);
      const std::string block(2048, 'x');
      if (WQFILE_WriteAllWithin(writer, block.data(), block.size(), "the FIFO") != WQHR_FromErrno(EPIPE)) {
        _exit(11);
      }
      if (chunked_write::g_calls != 2) {
        _exit(12);
      }
      sigset_t after;
      sigset_t pending;
      pthread_sigmask(SIG_BLOCK, nullptr, &after);
      sigpending(&pending);
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&after, sig) != sigismember(&mask, sig)) {
          _exit(13);
        }
      }
      _exit(sigismember(&pending, SIGPIPE) ? 14 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0)
        << "10: no FIFO, 11: not EPIPE, 12: not two writes, 13: mask changed, 14: SIGPIPE left pending";
  }
}

// What this process has read so far, as /proc/self/io counts it.
uint64_t BytesReadSoFar() {
  const std::string io = vyrtest::ReadFile("/proc/self/io");
  const size_t at = io.find("rchar:");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 6));
}

// A save into a FIFO or device makes no file and needs no umask: an
// extraction of every entry into one reads nothing per entry (the umask is
// read from the process's status, over a kilobyte each time).
TEST_F(FileTest, ASaveIntoAFifoReadsNothing) {
  const std::string fifo = P("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // A look at the count reads the count itself.
  const uint64_t first = BytesReadSoFar();
  const uint64_t perLook = BytesReadSoFar() - first;
  const uint64_t from = BytesReadSoFar();
  for (int i = 0; i < 20; ++i) {
    WQSaveTarget target;
    ASSERT_EQ(target.Open(fifo.c_str(), true), S_OK);
    EXPECT_TRUE(target.inPlace());
  }
  const uint64_t read = BytesReadSoFar() - from;
  close(reader);
  EXPECT_LE(read, 2 * perLook) << "bytes read by 20 saves into a FIFO";
}

TEST_F(FileTest, CopyAndMove) {
  vyrtest::WriteFile(P("src"), "source");
  struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("src").c_str(), times, 0), 0);
  vyrtest::WriteFile(P("dst"), "target");
  mkdir(P("folder").c_str(), 0755);

  EXPECT_EQ(WQFILE_Copy(WP("src").c_str(), WP("dst").c_str(), 1), E_EXISTS);
  EXPECT_EQ(vyrtest::ReadFile(P("dst")), "target");
  // Whatever lies at the name keeps a copy that must not replace out,
  // a link leading nowhere and a FIFO included; a folder is named as one.
  ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  for (const char* taken : {"dangling", "fifo"}) {
    EXPECT_EQ(WQFILE_Copy(WP("src").c_str(), WP(taken).c_str(), 1), E_EXISTS) << taken;
  }
  struct stat node;
  EXPECT_TRUE(lstat(P("dangling").c_str(), &node) == 0 && S_ISLNK(node.st_mode));
  EXPECT_FALSE(Exists(P("nowhere")));
  EXPECT_TRUE(lstat(P("fifo").c_str(), &node) == 0 && S_ISFIFO(node.st_mode));
  EXPECT_EQ(WQFILE_Copy(WP("src").c_str(), WP("folder").c_str(), 1), WQHR_FromErrno(EISDIR));
  EXPECT_EQ(Entries(P("folder")), std::set<std::string>{});
  ASSERT_EQ(WQFILE_Copy(WP("src").c_str(), WP("dst").c_str(), 0), S_OK);
  struct stat st;  // before reading it, which moves its access time
  ASSERT_EQ(stat(P("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(vyrtest::ReadFile(P("dst")), "source");

  EXPECT_EQ(WQFILE_Copy(WP("folder").c_str(), WP("x").c_str(), 0), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQFILE_Copy(WP("missing").c_str(), WP("x").c_str(), 0), E_FILE_NOT_FOUND);
  EXPECT_FALSE(Exists(P("x")));

  // A copy never has more permission bits than its source, whether it is
  // new or replaces a file others could read.
  vyrtest::WriteFile(P("private"), "secret", 0600);
  vyrtest::WriteFile(P("open"), "old", 0644);
  for (const char* target : {"privateCopy", "open"}) {
    ASSERT_EQ(WQFILE_Copy(WP("private").c_str(), WP(target).c_str(), 0), S_OK) << target;
    ASSERT_EQ(stat(P(target).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << target;
    EXPECT_EQ(vyrtest::ReadFile(P(target)), "secret");
  }

  // A large copy crosses many pieces.
  std::string large(300000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  vyrtest::WriteFile(P("large"), large);
  ASSERT_EQ(WQFILE_Copy(WP("large").c_str(), WP("large2").c_str(), 1), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(P("large2")), large);

  EXPECT_EQ(WQFILE_Move(WP("src").c_str(), WP("dst").c_str(), 0), E_EXISTS);
  EXPECT_TRUE(Exists(P("src")));
  ASSERT_EQ(WQFILE_Move(WP("src").c_str(), WP("dst").c_str(), 1), S_OK);
  EXPECT_FALSE(Exists(P("src")));
  EXPECT_EQ(WQFILE_Move(WP("src").c_str(), WP("y").c_str(), 1), E_FILE_NOT_FOUND);
  ASSERT_EQ(WQFILE_Move(WP("dst").c_str(), WP("moved").c_str(), 0), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(P("moved")), "source");
}

TEST_F(FileTest, DeleteAndDeleteTree) {
  vyrtest::WriteFile(P("file"), "x");
  mkdir(P("folder").c_str(), 0755);
  EXPECT_EQ(WQFILE_Delete(WP("missing").c_str()), S_FALSE);
  EXPECT_EQ(WQFILE_Delete(WP("folder").c_str()), S_FALSE);
  EXPECT_TRUE(Exists(P("folder")));
  EXPECT_EQ(WQFILE_Delete(WP("file").c_str()), S_OK);
  EXPECT_FALSE(Exists(P("file")));

  // A link to a folder is removed as a link.
  vyrtest::WriteFile(P("folder/inside"), "keep");
  ASSERT_EQ(symlink(P("folder").c_str(), P("link").c_str()), 0);
  EXPECT_EQ(WQFILE_Delete(WP("link").c_str()), S_OK);
  EXPECT_TRUE(Exists(P("folder/inside")));

  // A tree with a link out of it: the link goes, what it names stays.
  mkdir(P("tree").c_str(), 0755);
  mkdir(P("tree/a").c_str(), 0755);
  mkdir(P("tree/a/b").c_str(), 0755);
  vyrtest::WriteFile(P("tree/a/b/f"), "1");
  vyrtest::WriteFile(P("tree/g"), "2");
  ASSERT_EQ(symlink(P("folder").c_str(), P("tree/a/out").c_str()), 0);
  ASSERT_EQ(WQFILE_DeleteTree(WP("tree").c_str()), S_OK);
  EXPECT_FALSE(Exists(P("tree")));
  EXPECT_EQ(vyrtest::ReadFile(P("folder/inside")), "keep");
  EXPECT_EQ(WQFILE_DeleteTree(WP("tree").c_str()), E_FILE_NOT_FOUND);
  vyrtest::WriteFile(P("single"), "x");
  EXPECT_EQ(WQFILE_DeleteTree(WP("single").c_str()), S_OK);
  EXPECT_FALSE(Exists(P("single")));
}

TEST_F(FileTest, FolderTrees) {
  mode_t old = umask(022);
  ASSERT_EQ(WQFILE_CreateDirectoryTree(WP("a/b/c/").c_str(), 0750), S_OK);
  EXPECT_EQ(ModeOf(P("a")), 0750u);
  EXPECT_EQ(ModeOf(P("a/b/c")), 0750u);
  EXPECT_EQ(WQFILE_CreateDirectoryTree(WP("a/b").c_str(), 0750), E_EXISTS);
  EXPECT_EQ(WQFILE_EnsureDirectoryTree(WP("a/b").c_str()), S_OK);

  ASSERT_EQ(WQFILE_CreateDirectoryTreeInherit(WP("a/b/c/d/e").c_str()), S_OK);
  EXPECT_EQ(ModeOf(P("a/b/c/d/e")), 0750u);  // the nearest existing ancestor's bits

  vyrtest::WriteFile(P("plain"), "x");
  HRESULT below = WQFILE_CreateDirectoryTree(WP("plain/sub").c_str(), 0755);
  EXPECT_TRUE(below == E_PATH_NOT_FOUND || below == E_EXISTS) << std::hex << below;
  EXPECT_EQ(WQFILE_CreateDirectoryTree(WP("plain").c_str(), 0755), E_EXISTS);

  ASSERT_EQ(WQFILE_CreateDirectory(WP("one").c_str(), 0700), S_OK);
  EXPECT_EQ(ModeOf(P("one")), 0700u);
  EXPECT_EQ(WQFILE_CreateDirectory(WP("one").c_str(), 0700), E_FILE_EXISTS);
  umask(old);
}

TEST_F(FileTest, Listings) {
  wchar_t** names = reinterpret_cast<wchar_t**>(0x1);
  uint32_t count = 42;
  EXPECT_EQ(WQFILE_ListDirectory(WP("missing").c_str(), L"*.xml", 0, &names, &count), S_OK);
  EXPECT_EQ(names, reinterpret_cast<wchar_t**>(0x1));
  EXPECT_EQ(count, 42u);

  for (const char* name : {"a.xml", "a.XML", "b.xml", "c.txt"}) vyrtest::WriteFile(P(name), "x");
  mkdir(P("d.xml").c_str(), 0755);
  ASSERT_EQ(WQFILE_ListDirectory(WP("").c_str(), L"*.xml", 0, &names, &count), S_OK);
  std::set<std::string> got;
  for (uint32_t i = 0; i < count; ++i) got.insert(N(names[i]));
  WQFILE_FreeNames(names, count);
  EXPECT_EQ(got, (std::set<std::string>{"a.xml", "b.xml", "d.xml"}));

  ASSERT_EQ(WQFILE_ListDirectory(W(dir_.path()).c_str(), L"c.*", 1, &names, &count), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(N(names[0]), P("c.txt"));
  WQFILE_FreeNames(names, count);

  ASSERT_EQ(WQFILE_ListDirectoryNames(W(dir_.path()).c_str(), &names, &count), S_OK);
  EXPECT_EQ(count, 5u);  // never "." or ".."
  WQFILE_FreeNames(names, count);
  uint32_t entries = 0;
  ASSERT_EQ(WQFILE_CountEntries(W(dir_.path()).c_str(), &entries), S_OK);
  EXPECT_EQ(entries, 5u);

  EXPECT_EQ(WQFILE_ListDirectory(W(dir_.path()).c_str(), L"**", 0, &names, &count), E_INVALIDARG);
}

TEST_F(FileTest, SizesAndSplits) {
  mkdir(P("t").c_str(), 0755);
  mkdir(P("t/sub").c_str(), 0755);
  vyrtest::WriteFile(P("t/a"), std::string(100, 'a'));
  vyrtest::WriteFile(P("t/sub/b"), std::string(23, 'b'));
  ASSERT_EQ(symlink(P("t").c_str(), P("t/sub/loop").c_str()), 0);  // a link back up
  uint64_t size = 0;
  ASSERT_EQ(WQFILE_GetDirectorySize(WP("t").c_str(), &size), S_OK);
  EXPECT_EQ(size, 123u);

  vyrtest::WriteFile(P("f"), std::string(7, 'f'));
  std::wstring t = WP("t"), f = WP("f"), m = WP("missing");
  const wchar_t* both[] = {t.c_str(), f.c_str()};
  ASSERT_EQ(WQFILE_GetTotalSize(both, 2, &size), S_OK);
  EXPECT_EQ(size, 130u);
  ASSERT_EQ(WQFILE_GetTotalSize(nullptr, 0, &size), S_OK);
  EXPECT_EQ(size, 0u);

  const wchar_t* mixed[] = {f.c_str(), m.c_str(), t.c_str()};
  uint32_t existing = 0;
  wchar_t** present = nullptr;
  wchar_t** absent = nullptr;
  ASSERT_EQ(WQFILE_SplitExisting(mixed, 3, &existing, &present, &absent), S_OK);
  ASSERT_EQ(existing, 1u);  // a folder is no existing file
  EXPECT_EQ(N(present[0]), "f");
  EXPECT_EQ(N(absent[0]), "missing");
  EXPECT_EQ(N(absent[1]), "t");
  WQFILE_FreeNames(present, existing);
  WQFILE_FreeNames(absent, 2);
}

TEST_F(FileTest, CaseInsensitiveLookup) {
  mkdir(P("dir").c_str(), 0755);
  vyrtest::WriteFile(P("dir/name.txt"), "found");
  mkdir(P("dir/Other").c_str(), 0755);
  wchar_t* found = nullptr;
  ASSERT_EQ(WQFILE_FindNoCase(WP("dir/Name.TXT").c_str(), &found), S_OK);
  EXPECT_EQ(N(found), P("dir/name.txt"));
  free(found);
  EXPECT_EQ(WQFILE_FindNoCase(WP("dir/other").c_str(), &found), E_FILE_NOT_FOUND);  // a folder
  EXPECT_EQ(WQFILE_FindNoCase(WP("dir/none").c_str(), &found), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQFILE_ExistsNoCase(WP("dir/NAME.txt").c_str()), 1);

  WQBstr blob = nullptr;
  ASSERT_EQ(WQFILE_ReadBlobNoCase(WP("dir/NAME.TXT").c_str(), &blob), S_OK);
  EXPECT_EQ(WQBSTR_ByteLen(blob), 5u);
  WQBSTR_Free(blob);

  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(P("dir").c_str()), 0);
  ASSERT_EQ(WQFILE_FindNoCase(L"NAME.txt", &found), S_OK);  // a bare name: the current folder
  EXPECT_EQ(N(found), P("dir/name.txt"));
  free(found);
  ASSERT_EQ(chdir(saved), 0);

  ASSERT_EQ(WQFILE_CopyNoCase(WP("dir/NAME.TXT").c_str(), WP("copy").c_str(), 1), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(P("copy")), "found");
}

TEST_F(FileTest, InfoAndThinWrappers) {
  vyrtest::WriteFile(P("f"), "12345");
  struct timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
  utimensat(AT_FDCWD, P("f").c_str(), times, 0);
  WQFileInfo info;
  ASSERT_EQ(WQFILE_GetInfo(WP("f").c_str(), &info), S_OK);
  EXPECT_EQ(info.size, 5u);
  EXPECT_TRUE(S_ISREG(info.mode));
  WQFileTime expected = 0;
  WQTIME_UnixToFileTime(1600000000, &expected);
  EXPECT_EQ(info.writeTime, expected);
  EXPECT_EQ(N(info.path), P("f"));

  std::wstring longPath;
  while (longPath.size() < 260) longPath += L"/x";
  EXPECT_EQ(WQFILE_GetInfo(longPath.c_str(), &info), E_BAD_PATHNAME);
  longPath.resize(259);
  EXPECT_EQ(WQFILE_GetInfo(longPath.c_str(), &info), E_FILE_NOT_FOUND);

  EXPECT_EQ(WQFILE_Exists(WP("f").c_str()), 1);
  EXPECT_EQ(WQFILE_Exists(W(dir_.path()).c_str()), 0);
  EXPECT_EQ(WQFILE_DirectoryExists(W(dir_.path()).c_str()), 1);
  EXPECT_EQ(WQFILE_ExistsIn(W(dir_.path() + "/").c_str(), L"/f"), 1);
  EXPECT_EQ(WQFILE_ExistsLocale(P("f").c_str()), 1);
  EXPECT_EQ(WQFILE_ExistsJoinedLocale(dir_.path().c_str(), "f"), 1);

  WQFileTime access = 0, write = 0;
  WQTIME_UnixToFileTime(1234567890, &access);
  WQTIME_UnixToFileTime(1234567999, &write);
  ASSERT_EQ(WQFILE_SetTimes(WP("f").c_str(), access, write), S_OK);
  struct stat st;
  stat(P("f").c_str(), &st);
  EXPECT_EQ(st.st_mtime, 1234567999);
  EXPECT_EQ(st.st_atime, 1234567890);
  // The same through a descriptor held open, to the second.
  WQTIME_UnixToFileTime(1300000000, &access);
  WQTIME_UnixToFileTime(1300000111, &write);
  const int fd = open(P("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(WQFILE_SetOpenFileTimes(fd, access + 4999999, write + 9999999), S_OK);
  close(fd);
  stat(P("f").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000111);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1300000000);
  EXPECT_EQ(WQFILE_SetOpenFileTimes(-1, access, write), WQHR_FromErrno(EBADF));

  ASSERT_EQ(WQFILE_SetReadOnly(WP("f").c_str()), S_OK);
  EXPECT_EQ(ModeOf(P("f")), 0444u);
  ASSERT_EQ(WQFILE_SetMode(WP("f").c_str(), 0640), S_OK);
  EXPECT_EQ(ModeOf(P("f")), 0640u);
  EXPECT_EQ(WQFILE_SetMode(WP("missing").c_str(), 0640), E_SETMODE_FAILED);

  int readOnly = -1;
  EXPECT_EQ(WQFILE_IsReadOnly(WP("f").c_str(), &readOnly), S_OK);
  EXPECT_EQ(readOnly, 0);
  EXPECT_EQ(WQFILE_IsReadOnly(WP("missing").c_str(), &readOnly), S_OK);
  EXPECT_EQ(readOnly, 1);

  EXPECT_EQ(WQFILE_Truncate(WP("missing").c_str()), S_FALSE);
  ASSERT_EQ(WQFILE_Truncate(WP("f").c_str()), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(P("f")), "");

  uint32_t block = 0;
  ASSERT_EQ(WQFILE_GetBlockSize(WP("f").c_str(), &block), S_OK);
  EXPECT_GT(block, 0u);
  EXPECT_EQ(WQFILE_GetDriveType(WP("f").c_str()), 0u);
  void* library = nullptr;
  EXPECT_EQ(WQLIB_Load(WP("f").c_str(), &library), E_FAIL);

  ASSERT_EQ(WQFILE_RemoveDirectory(W(dir_.path()).c_str()), E_DIR_NOT_EMPTY);
}

TEST_F(FileTest, BackupCopy) {
  mkdir(P("dotted.dir").c_str(), 0755);
  vyrtest::WriteFile(P("dotted.dir/noext"), "1");
  vyrtest::WriteFile(P("dotted.dir/conf.xml"), "2");
  struct Case {
    std::string source;
    const wchar_t* base;
    const wchar_t* ext;
    std::string prefix, suffix;
  } cases[] = {
      {"dotted.dir/noext", nullptr, nullptr, "backup/noext_", ""},
      {"dotted.dir/conf.xml", nullptr, nullptr, "backup/conf_", ".xml"},
      {"dotted.dir/conf.xml", L"renamed", L".old", "backup/renamed_", ".old"},
  };
  for (const auto& c : cases) {
    wchar_t* made = nullptr;
    ASSERT_EQ(WQFILE_BackupCopy(WP(c.source).c_str(), WP("backup").c_str(), c.base, c.ext, &made), S_OK);
    std::string path = N(made);
    free(made);
    std::string expectedStart = P(c.prefix);
    ASSERT_EQ(path.compare(0, expectedStart.size(), expectedStart), 0) << path;
    // base_YYYYMMDD_HHMMSS + extension
    std::string stamp = path.substr(expectedStart.size(), 15);
    EXPECT_EQ(stamp[8], '_') << path;
    EXPECT_EQ(path.substr(expectedStart.size() + 15), c.suffix) << path;
    EXPECT_EQ(ModeOf(path), 0444u);
    EXPECT_EQ(vyrtest::ReadFile(path), vyrtest::ReadFile(P(c.source)));
    unlink(path.c_str());
  }
  EXPECT_EQ(WQFILE_BackupCopy(L"noslash", WP("backup").c_str(), nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(FileTest, TemporaryFiles) {
  const char* saved = getenv("TMP");
  std::string savedValue = saved ? saved : "";
  struct Case {
    const char* tmp;  // nullptr: unset
    int flag;
    std::string folder, prefix;
  } cases[] = {
      {nullptr, 0, "/tmp", "~wq"},
      {"", 1, "/tmp", "yc~"},
      {"set", 1, dir_.path(), "yc~"},
  };
  for (const auto& c : cases) {
    if (c.tmp == nullptr) {
      unsetenv("TMP");
    } else {
      setenv("TMP", std::string(c.tmp) == "set" ? dir_.path().c_str() : c.tmp, 1);
    }
    wchar_t* path = nullptr;
    ASSERT_EQ(WQFILE_CreateTempFile(&path, c.flag), S_OK);
    std::string made = N(path);
    free(path);
    std::string start = c.folder + "/" + c.prefix;
    EXPECT_EQ(made.compare(0, start.size(), start), 0) << made;
    EXPECT_EQ(made.size(), start.size() + 6) << made;
    EXPECT_EQ(ModeOf(made), 0600u);
    unlink(made.c_str());
  }
  if (saved) {
    setenv("TMP", savedValue.c_str(), 1);
  } else {
    unsetenv("TMP");
  }
}

TEST_F(FileTest, ExpansionAndLines) {
  wchar_t buffer[8];
  EXPECT_EQ(WQENV_ExpandToBuffer(buffer, L"1234567", 7, 0), E_TOO_SMALL);
  ASSERT_EQ(WQENV_ExpandToBuffer(buffer, L"1234567", 8, 0), S_OK);
  EXPECT_STREQ(buffer, L"1234567");
  setenv("VYR_F4_TEST", "abc", 1);
  ASSERT_EQ(WQENV_ExpandToBuffer(buffer, L"$VYR_F4_TEST/x", 8, 1), S_OK);
  EXPECT_STREQ(buffer, L"abc/x");
  ASSERT_EQ(WQENV_ExpandToBuffer(buffer, L"$VYR", 8, 0), S_OK);
  EXPECT_STREQ(buffer, L"$VYR");
  wchar_t* out = nullptr;
  ASSERT_EQ(WQENV_ExpandOrCopy(L"${VYR_F4_TEST}", 1, &out), S_OK);
  EXPECT_STREQ(out, L"abc");
  free(out);
  unsetenv("VYR_F4_TEST");

  vyrtest::WriteFile(P("lines"), "first\nsecond line is long\nlast");
  FILE* stream = nullptr;
  ASSERT_EQ(WQFILE_FOpen(WP("lines").c_str(), "r", &stream), S_OK);
  std::vector<std::string> lines;
  wchar_t* line = nullptr;
  HRESULT hr;
  while ((hr = WQFILE_ReadLine(&line, 12, stream)) == S_OK) {
    lines.push_back(N(line));
    free(line);
  }
  EXPECT_EQ(hr, E_HANDLE_EOF);
  fclose(stream);
  EXPECT_EQ(lines, (std::vector<std::string>{"first\n", "second line", " is long\n", "last"}));
}

// Holds the timed workers back until the test lets them go.
WQEvent* g_gate = nullptr;
void HoldWorker() { WQSYNC_WaitEvent(g_gate, WQ_INFINITE); }

TEST_F(FileTest, TimedOperations) {
  vyrtest::WriteFile(P("f"), "x");
  uint32_t mode = 0;
  ASSERT_EQ(WQFILE_GetAttributesTimed(WP("f").c_str(), 5000, 0, &mode), S_OK);
  EXPECT_TRUE(S_ISREG(mode));
  EXPECT_EQ(WQFILE_GetAttributesTimed(WP("missing").c_str(), 5000, 0, &mode), E_FILE_NOT_FOUND);

  WQBstr blob = WQBSTR_AllocBytes("timed", 5);
  ASSERT_EQ(WQFILE_WriteBlobTimed(WP("w").c_str(), 5000, 0, blob), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(P("w")), "timed");

  // A worker that does not answer in time: the caller returns, and the
  // worker still does its work once it may go on.
  ASSERT_EQ(WQSYNC_CreateEvent(nullptr, 1, 0, nullptr, &g_gate), S_OK);
  WQFILE_SetTimedWorkerHook(HoldWorker);
  EXPECT_EQ(WQFILE_GetAttributesTimed(WP("f").c_str(), 20, 0, &mode), E_TIMEOUT);
  EXPECT_EQ(WQFILE_WriteBlobTimed(WP("late").c_str(), 20, 0, blob), E_TIMEOUT);
  EXPECT_FALSE(Exists(P("late")));
  WQFILE_SetTimedWorkerHook(nullptr);
  WQSYNC_SetEvent(g_gate);
  while (!Exists(P("late"))) {
    sched_yield();
  }
  WQBSTR_Free(blob);
  // The gate stays open (and allocated): a late worker may still read it.
}

}  // namespace

namespace {

// Sets a locale for one test and puts the old one back.
class LocaleScope {
 public:
  explicit LocaleScope(const char* name) : saved_(setlocale(LC_ALL, nullptr)) { ok_ = setlocale(LC_ALL, name) != nullptr; }
  ~LocaleScope() { setlocale(LC_ALL, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_;
};

// A path is converted for the locale in force at each call: one that
// reached its file under UTF-8 does not reach it once the locale's code
// set cannot write its name, and does again under UTF-8.
TEST_F(FileTest, APathIsConvertedForTheLocaleOfEachCall) {
  LocaleScope utf8("C.UTF-8");
  if (!utf8.ok()) {
    GTEST_SKIP() << "no UTF-8 locale";
  }
  vyrtest::TempDir dir;
  vyrtest::WriteFile(dir / "\xC3\xA9.registry", "");  // e acute in UTF-8
  const std::wstring path = W(dir.path() + "/") + L"\u00E9.registry";
  WQFileStamp stamp;
  WQFileLock lock = WQFILELOCK_INIT;
  EXPECT_EQ(WQFILE_GetStamp(path.c_str(), &stamp), S_OK);
  EXPECT_EQ(WQFILE_OpenLockedShared(path.c_str(), &lock), S_OK);
  WQFILE_UnlockAndClose(&lock);
  {
    LocaleScope ascii("C");
    ASSERT_TRUE(ascii.ok());
    EXPECT_NE(WQFILE_GetStamp(path.c_str(), &stamp), S_OK);
    EXPECT_NE(WQFILE_OpenLockedShared(path.c_str(), &lock), S_OK);
    WQFILE_UnlockAndClose(&lock);
  }
  EXPECT_EQ(WQFILE_GetStamp(path.c_str(), &stamp), S_OK);
}

// Names written in another encoding can be renamed, but a retry never
// reaches a file that has another name here, nor replaces a target.
TEST_F(FileTest, RenameRetriesOtherEncodingsSafely) {
  LocaleScope utf8("C.UTF-8");
  if (!utf8.ok()) {
    GTEST_SKIP() << "no UTF-8 locale";
  }
  const std::string latin1E = "\xE9";       // e acute in ISO-8859-1
  const std::string utf8E = "\xC3\xA9";     // e acute in UTF-8
  struct Case {
    const char* what;
    std::vector<std::string> files;  // present before, by their bytes
    std::wstring from, to;
    HRESULT expected;
    std::set<std::string> after;
  } cases[] = {
      {"locale name", {utf8E + ".txt"}, L"\u00E9.txt", L"new", S_OK, {"new"}},
      {"name written in ISO-8859-1", {latin1E + ".txt"}, L"\u00E9.txt", L"t\u00E9", S_OK, {"t" + latin1E}},
      {"locale name replaces its target", {utf8E, "t"}, L"\u00E9", L"t", S_OK, {"t"}},
      // "\u00C3\u00A9" in ISO-8859-1 is the bytes of another name here
      {"bytes of another name", {utf8E}, L"\u00C3\u00A9", L"x", E_FILE_NOT_FOUND, {utf8E}},
      {"retry never replaces", {latin1E, "t" + latin1E}, L"\u00E9", L"t\u00E9", E_FILE_EXISTS,
       {latin1E, "t" + latin1E}},
      {"missing everywhere", {"other"}, L"none", L"x", E_FILE_NOT_FOUND, {"other"}},
  };
  for (const auto& c : cases) {
    vyrtest::TempDir dir;
    for (const auto& name : c.files) vyrtest::WriteFile(dir / name, name);
    std::wstring base = W(dir.path() + "/");
    EXPECT_EQ(WQFILE_Rename((base + c.from).c_str(), (base + c.to).c_str()), c.expected) << c.what;
    EXPECT_EQ(Entries(dir.path()), c.after) << c.what;
  }
}

// Without a locale that can name the file, its UTF-8 name is the one tried.
TEST_F(FileTest, RenameInPlainLocaleUsesUtf8Names) {
  LocaleScope plain("C");
  ASSERT_TRUE(plain.ok());
  vyrtest::WriteFile(P("\xC3\xA9"), "x");
  std::wstring base = W(dir_.path() + "/");
  ASSERT_EQ(WQFILE_Rename((base + L"\u00E9").c_str(), (base + L"plain").c_str()), S_OK);
  EXPECT_EQ(Entries(dir_.path()), std::set<std::string>{"plain"});
}

}  // namespace

namespace {

constexpr uid_t kOther = 65534;  // nobody
constexpr uid_t kThird = 65533;

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The savers a user's named output goes through.
struct Saver {
  const char* name;
  std::function<HRESULT(const std::string& target)> save;
};

// Saves to names another local user prepared: their links on the way,
// their nodes at the target, folders in which they rename names, and FIFOs
// they open and never read. Run as root, with nobody (65534) as the other
// user.
class SaveTarget : public FileTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "a second user's links, nodes and folders need root";
    }
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    MakeSaveSources(&doc_);
  }

  // A folder of the given mode and owner.
  std::string Folder(const std::string& name, mode_t mode, uid_t owner) { return Folder(name, mode, owner, owner); }
  std::string Folder(const std::string& name, mode_t mode, uid_t owner, gid_t group) {
    const std::string path = P(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chown(path.c_str(), owner, group), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  std::vector<Saver> Savers() {
    return {
        {"WriteBuffer", [](const std::string& t) { return WQFILE_WriteBuffer(W(t).c_str(), "written", 7); }},
        {"Copy", [this](const std::string& t) { return WQFILE_Copy(WP("source").c_str(), W(t).c_str(), 0); }},
        {"XML save", [this](const std::string& t) { return doc_->SaveFile(W(t).c_str()); }},
    };
  }

  WQComPtr<iWQXmlDoc> doc_;
};

// A link at the target (which the XML save follows) or on the way to it
// (a folder named through a link, which every save follows) is followed
// only when it is root's and lies where no other user may rename it (they
// could have moved it there from elsewhere); another user's is refused,
// whoever owns the folder it lies in, and nothing is written or created
// where it points.
TEST_F(SaveTarget, LinksAreFollowedOnlyWhenTheyAreTheCallers) {
  const std::string vault = Folder("vault", 0700, 0);
  struct FolderCase {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool othersRename;
  };
  const FolderCase folders[] = {{"own", 0755, 0, 0, false},
                                {"sticky", 01777, 0, 0, false},
                                {"open", 0777, 0, 0, true},
                                {"theirs", 0755, kOther, kOther, true},
                                {"their group's", 0775, 0, kOther, true},
                                {"their group's, sticky", 01775, 0, kOther, false}};
  int made = 0;
  for (const Saver& saver : Savers()) {
    for (const FolderCase& f : folders) {
      for (const uid_t linkOwner : {uid_t{0}, kOther}) {
        for (const bool onTheWay : {false, true}) {
          if (!onTheWay && std::string(saver.name) != "XML save") {
            continue;  // the others refuse any link at the target
          }
          for (const bool dangling : {false, true}) {
            const std::string tag = std::to_string(made++);
            SCOPED_TRACE(std::string(saver.name) + ", folder " + f.name + ", link of " + std::to_string(linkOwner) +
                         (onTheWay ? ", on the way" : ", at the target") + (dangling ? ", dangling" : ""));
            const std::string folder = Folder("f" + tag, f.mode, f.owner, f.group);
            const std::string inVault = vault + "/" + (onTheWay ? "d" : "v") + tag;
            if (onTheWay) {
              ASSERT_EQ(mkdir(inVault.c_str(), 0700), 0);
            }
            const std::string written = onTheWay ? inVault + "/out" : inVault;
            if (!dangling) {
              vyrtest::WriteFile(written, "secret", 0600);
            }
            const std::string link = folder + "/link";
            ASSERT_EQ(symlink(inVault.c_str(), link.c_str()), 0);
            ASSERT_EQ(lchown(link.c_str(), linkOwner, linkOwner), 0);

            const HRESULT hr = saver.save(onTheWay ? link + "/out" : link);

            if (linkOwner == 0 && !f.othersRename) {
              EXPECT_EQ(hr, S_OK);
              EXPECT_NE(vyrtest::ReadFile(written), "secret");
              EXPECT_TRUE(S_ISLNK(Lstat(link).st_mode));
            } else {
              EXPECT_EQ(hr, E_NOT_PERMITTED);
              // Named: as a link of theirs, or as a name others may rename.
              EXPECT_EQ(N(WQERR_PeekFailureSubject(E_NOT_PERMITTED)),
                        linkOwner == 0 ? "[RESID394028]" : "[RESID394026]");
              if (dangling) {
                EXPECT_FALSE(Exists(written));
              } else {
                EXPECT_EQ(vyrtest::ReadFile(written), "secret");
              }
            }
          }
        }
      }
    }
  }
}

// Another user's link in a shared sticky folder leads to their own folder.
// A new file there would be made as them; the link is judged as root, before
// any switch to them, and refused, naming it: nothing is made where it
// leads. Named without the link, their folder takes the file, as theirs.
TEST_F(SaveTarget, AnotherUsersLinkToTheirOwnFolderIsRefusedBeforeTheOwnerSwitch) {
  const std::string shared = Folder("pub", 01777, 0);
  const std::string theirs = shared + "/N";
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
  const std::string link = shared + "/lnk";
  ASSERT_EQ(symlink(theirs.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), kOther, kOther), 0);
  std::vector<Saver> savers = Savers();
  savers.push_back({"WriteNewBuffer", [](const std::string& t) { return WQFILE_WriteNewBuffer(W(t).c_str(), "new", 3); }});
  int made = 0;
  for (const Saver& saver : savers) {
    SCOPED_TRACE(saver.name);
    const std::string name = "x" + std::to_string(made++);
    WQERR_ClearFailureSubject();

    EXPECT_EQ(saver.save(link + "/" + name), E_NOT_PERMITTED);

    EXPECT_EQ(N(WQERR_PeekFailureSubject(E_NOT_PERMITTED)), "[RESID394026]");
    EXPECT_EQ(Entries(theirs), std::set<std::string>{});
    EXPECT_EQ(geteuid(), 0u);
    ASSERT_EQ(saver.save(theirs + "/" + name), S_OK);
    EXPECT_EQ(Lstat(theirs + "/" + name).st_uid, kOther);
    ASSERT_EQ(unlink((theirs + "/" + name).c_str()), 0);
  }
}

// A FIFO, device or file of another user at the target, in a folder
// another user may write, is refused before it is opened; in root's own
// folder it takes the save as before. Root's own nodes take it anywhere,
// but a file replaced through a rename only where no other user may rename
// in the folder.
TEST_F(SaveTarget, NodesOfOtherUsersAreRefusedWhereOthersMayWrite) {
  enum Kind { kFifo, kDevice, kFile };
  struct Case {
    const char* name;
    Kind kind;
    uid_t nodeOwner;
    mode_t folderMode;
    uid_t folderOwner;
    HRESULT expected;
    gid_t folderGroup = static_cast<gid_t>(-1);  // the owner's
  };
  const Case cases[] = {
      {"their FIFO, own folder their group may write", kFifo, kOther, 0775, 0, E_NOT_PERMITTED, kOther},
      {"their file, own folder their group may write", kFile, kOther, 0775, 0, E_NOT_PERMITTED, kOther},
      {"their file, own sticky folder their group may write", kFile, kOther, 01775, 0, E_NOT_PERMITTED, kOther},
      {"own file, own sticky folder their group may write", kFile, 0, 01775, 0, S_OK, kOther},
      {"their FIFO, sticky folder", kFifo, kOther, 01777, 0, E_NOT_PERMITTED},
      {"their FIFO, their folder", kFifo, kOther, 0755, kOther, E_NOT_PERMITTED},
      {"their FIFO, own folder", kFifo, kOther, 0755, 0, S_OK},
      {"own FIFO, sticky folder", kFifo, 0, 01777, 0, S_OK},
      {"own FIFO, their folder", kFifo, 0, 0755, kOther, S_OK},
      {"their device, sticky folder", kDevice, kOther, 01777, 0, E_NOT_PERMITTED},
      {"their device, own folder", kDevice, kOther, 0755, 0, S_OK},
      {"own device, sticky folder", kDevice, 0, 01777, 0, S_OK},
      {"their file, sticky folder", kFile, kOther, 01777, 0, E_NOT_PERMITTED},
      {"their file, their folder", kFile, kOther, 0755, kOther, E_NOT_PERMITTED},
      {"their file, own folder", kFile, kOther, 0755, 0, S_OK},
      {"own file, sticky folder", kFile, 0, 01777, 0, S_OK},
      {"own file, their folder", kFile, 0, 0755, kOther, E_NOT_PERMITTED},
  };
  int made = 0;
  for (const Saver& saver : Savers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(saver.name) + ", " + c.name);
      const std::string folder = Folder("f" + std::to_string(made++), c.folderMode, c.folderOwner,
                                        c.folderGroup == static_cast<gid_t>(-1) ? c.folderOwner : c.folderGroup);
      const std::string target = folder + "/target";
      int reader = -1;
      switch (c.kind) {
        case kFifo:
          ASSERT_EQ(mkfifo(target.c_str(), 0666), 0);
          reader = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          ASSERT_GE(reader, 0);
          break;
        case kDevice:  // /dev/null's numbers
          ASSERT_EQ(mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
          break;
        case kFile:
          vyrtest::WriteFile(target, "theirs", 0666);
          break;
      }
      ASSERT_EQ(lchown(target.c_str(), c.nodeOwner, c.nodeOwner), 0);
      const struct stat before = Lstat(target);

      EXPECT_EQ(saver.save(target), c.expected);

      const struct stat after = Lstat(target);
      EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
      if (reader >= 0) {
        char got[64];
        const ssize_t n = read(reader, got, sizeof got);
        EXPECT_EQ(n > 0, c.expected == S_OK) << n;
        close(reader);
      }
      if (c.expected != S_OK) {
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (c.kind == kFile) {
          EXPECT_EQ(vyrtest::ReadFile(target), "theirs");
        }
      } else if (c.kind == kFile) {
        EXPECT_NE(vyrtest::ReadFile(target), "theirs");
      }
    }
  }
}

// A FIFO whose reader never reads: the save waits for room only within
// the process's wait (none here), then fails naming the FIFO; it is never
// reported as done.
TEST_F(SaveTarget, AFifoNobodyReadsFailsWithinTheWait) {
  const std::string big(300000, 'x');
  vyrtest::WriteFile(P("source"), big);
  const uint32_t wait = WQFILE_GetLockWait();
  WQFILE_SetLockWait(0);
  std::vector<Saver> savers = Savers();
  savers[0].save = [&big](const std::string& t) {
    return WQFILE_WriteBuffer(W(t).c_str(), big.data(), static_cast<uint32_t>(big.size()));
  };
  int made = 0;
  for (const Saver& saver : savers) {
    if (std::string(saver.name) == "XML save") {
      continue;  // a small document fits the FIFO's buffer
    }
    SCOPED_TRACE(saver.name);
    const std::string fifo = P("fifo" + std::to_string(made++));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(saver.save(fifo), E_TIMEOUT);
    const wchar_t* subject = WQERR_PeekFailureSubject(E_TIMEOUT);
    EXPECT_EQ(subject != nullptr ? std::wstring(subject) : L"", W(fifo));
    close(reader);
  }
  WQFILE_SetLockWait(wait);
}

// The FIFO's wait is the command's one wait: a save that then finds a file
// another process holds is refused at once, naming the file, without a
// second wait for its lock.
namespace fifowait {
int g_lockWaits = 0;
void CountLockWait(int) { ++g_lockWaits; }
}  // namespace fifowait

TEST_F(SaveTarget, AFifoWaitedOnLeavesNoWaitForAHeldFile) {
  const std::string big(300000, 'x');
  const std::string fifo = P("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string held = P("held");
  vyrtest::WriteFile(held, "held", 0644);
  vyrtest::OtherUsersLock holder(held, "-x");
  ASSERT_TRUE(holder.held());
  const uint32_t wait = WQFILE_GetLockWait();
  WQFILE_SetLockWait(200);
  fifowait::g_lockWaits = 0;
  WQFILE_SetLockWaitHookForTests(fifowait::CountLockWait);

  EXPECT_EQ(WQFILE_WriteBuffer(W(fifo).c_str(), big.data(), static_cast<uint32_t>(big.size())), E_TIMEOUT);
  const wchar_t* subject = WQERR_PeekFailureSubject(E_TIMEOUT);
  EXPECT_EQ(subject != nullptr ? std::wstring(subject) : L"", W(fifo));
  WQFileLock lock = WQFILELOCK_INIT;
  EXPECT_EQ(WQFILE_OpenLockedExclusive(W(held).c_str(), 0, &lock, nullptr), E_SHARING_VIOLATION);
  subject = WQERR_PeekFailureSubject(E_SHARING_VIOLATION);
  EXPECT_EQ(subject != nullptr ? std::wstring(subject) : L"", W(held));
  EXPECT_EQ(fifowait::g_lockWaits, 0);

  WQFILE_UnlockAndClose(&lock);
  WQFILE_SetLockWaitHookForTests(nullptr);
  WQFILE_SetLockWait(wait);
  close(reader);
}

// Another user renames the temporary file aside as it is about to be
// renamed over the target, and links a third user's file in under its
// name. Where they may rename in the folder (open, or theirs), the save is
// refused before a temporary file exists; elsewhere their rename fails and
// the save lands. Either way the target never becomes the third user's
// file, and that file keeps its one name.
namespace swap {
std::string g_third;
int g_swaps = 0;
void SwapAside(const char* temp, const char*) {
  ++g_swaps;
  vyrtest::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                       "mv -f \"$1\" \"$1.aside\" && ln \"$2\" \"$1\"", "sh", temp, g_third});
}
}  // namespace swap

TEST_F(SaveTarget, ARacingSwapperNeverPutsAnotherFileAtTheTarget) {
  swap::g_third = P("third");
  vyrtest::WriteFile(swap::g_third, "third", 0666);
  ASSERT_EQ(chown(swap::g_third.c_str(), kThird, kThird), 0);
  ASSERT_EQ(chmod(swap::g_third.c_str(), 0666), 0);  // so that the other user may link it
  struct FolderCase {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool refused;
  };
  const FolderCase folders[] = {
      {"open", 0777, 0, true}, {"theirs", 0755, kOther, true}, {"sticky", 01777, 0, false}, {"own", 0755, 0, false}};
  WQFILE_SetBeforeRenameHookForTests(swap::SwapAside);
  int made = 0;
  for (const Saver& saver : Savers()) {
    for (const FolderCase& f : folders) {
      SCOPED_TRACE(std::string(saver.name) + ", " + f.name);
      const std::string folder = Folder("f" + std::to_string(made++), f.mode, f.owner);
      const std::string target = folder + "/target";
      vyrtest::WriteFile(target, "old", 0644);
      swap::g_swaps = 0;

      EXPECT_EQ(saver.save(target), f.refused ? E_NOT_PERMITTED : S_OK);

      EXPECT_EQ(swap::g_swaps, f.refused ? 0 : 1);
      const struct stat third = Lstat(swap::g_third);
      const struct stat at = Lstat(target);
      EXPECT_NE(at.st_ino, third.st_ino);
      EXPECT_EQ(third.st_nlink, 1u);
      EXPECT_EQ(vyrtest::ReadFile(swap::g_third), "third");
      EXPECT_EQ(vyrtest::ReadFile(target) == "old", f.refused);
    }
  }
  WQFILE_SetBeforeRenameHookForTests(nullptr);
}

// A folder of root's (or one above it) lies in a folder where another user
// may rename names: in theirs, in root's open or group-writable one. They
// could move it aside and put a folder of theirs at its name between any
// look and the next, so the save is refused as it reaches that name,
// naming it, and nothing is made in either folder.
TEST_F(SaveTarget, AFolderOnTheWayWhoseNameOthersMayRenameIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;  // of the folder the name lies in
    uid_t owner;
    gid_t group;
    bool above;  // the name is of the folder above the target's
  };
  const Case cases[] = {{"their folder", 0755, kOther, kOther, false},
                        {"their folder, above", 0755, kOther, kOther, true},
                        {"root's open folder", 0777, 0, 0, false},
                        {"root's folder, their group may write", 0775, 0, kOther, false},
                        {"root's folder, their group may write, above", 0775, 0, kOther, true}};
  std::vector<Saver> savers = Savers();
  savers.push_back({"WriteNewBuffer", [](const std::string& t) { return WQFILE_WriteNewBuffer(W(t).c_str(), "new", 3); }});
  int made = 0;
  for (const Saver& saver : savers) {
    const bool replaces = std::string(saver.name) != "WriteNewBuffer";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(saver.name) + ", " + c.name);
      const std::string tag = "f" + std::to_string(made++);
      const std::string shared = Folder(tag, c.mode, c.owner, c.group);
      const std::string named = shared + "/out";  // root's, where they may rename it
      ASSERT_EQ(mkdir(named.c_str(), 0755), 0);
      const std::string folder = c.above ? named + "/in" : named;
      if (c.above) {
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
      }
      if (replaces) {
        vyrtest::WriteFile(folder + "/target", "old", 0644);
      }
      WQERR_ClearFailureSubject();

      EXPECT_EQ(saver.save(folder + "/target"), E_NOT_PERMITTED);

      EXPECT_EQ(N(WQERR_PeekFailureSubject(E_NOT_PERMITTED)), "[RESID394028]");
      EXPECT_EQ(Entries(shared), std::set<std::string>{"out"});
      EXPECT_EQ(Entries(folder), replaces ? std::set<std::string>{"target"} : std::set<std::string>{});
      if (replaces) {
        EXPECT_EQ(vyrtest::ReadFile(folder + "/target"), "old");
      }
    }
  }
}

// Root saves a new file in another user's folder, and so creates it as
// them. Once the save has become them, they move their folder aside and
// make another at its name: the file lands, theirs, in the folder judged
// and held, and the folder put at its name receives nothing.
namespace owner_swap {
std::string g_folder;  // the target's folder, moved aside
uid_t g_switchedTo = 0;
int g_swaps = 0;
void Swap(const char*) {
  ++g_swaps;
  g_switchedTo = geteuid();
  // The save is now the other user, whose renames these are.
  if (rename(g_folder.c_str(), (g_folder + ".aside").c_str()) != 0 || mkdir(g_folder.c_str(), 0777) != 0) {
    ADD_FAILURE() << "swap: " << strerror(errno);
  }
}
}  // namespace owner_swap

TEST_F(SaveTarget, AFolderSwappedInAfterTheOwnerSwitchReceivesNothing) {
  WQFILE_SetOwnerSwitchHookForTests(owner_swap::Swap);
  int made = 0;
  for (const Saver& saver : Savers()) {
    SCOPED_TRACE(saver.name);
    // In a sticky folder of root's, where they may rename only their own.
    const std::string shared = Folder("o" + std::to_string(made++), 01777, 0);
    const std::string folder = shared + "/out";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), kOther, kOther), 0);
    owner_swap::g_folder = folder;
    owner_swap::g_swaps = 0;
    owner_swap::g_switchedTo = 0;

    EXPECT_EQ(saver.save(folder + "/target"), S_OK);

    EXPECT_EQ(owner_swap::g_swaps, 1);
    EXPECT_EQ(owner_swap::g_switchedTo, kOther);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(Entries(folder), std::set<std::string>{});
    EXPECT_EQ(Entries(folder + ".aside"), std::set<std::string>{"target"});
    EXPECT_EQ(Lstat(folder + ".aside/target").st_uid, kOther);
  }
  WQFILE_SetOwnerSwitchHookForTests(nullptr);
}

// What lies at the target changes as the XML save begins, before it looks
// in the folder it holds: what the folder held shows decides the answer and
// the owner of the file, never what the name showed before.
namespace node_swap {
enum Change { kRootsFile, kRemoved, kTheirFile };
std::string g_target;
std::string g_spare;
Change g_change = kRemoved;
int g_calls = 0;
void Apply(const char*) {
  ++g_calls;
  switch (g_change) {
    case kRootsFile:
      EXPECT_EQ(rename(g_spare.c_str(), g_target.c_str()), 0);
      break;
    case kRemoved:
      EXPECT_EQ(remove(g_target.c_str()), 0);
      break;
    case kTheirFile:
      vyrtest::WriteFile(g_target, "theirs", 0640);
      EXPECT_EQ(chown(g_target.c_str(), kOther, kOther), 0);
      break;
  }
}
}  // namespace node_swap

TEST_F(SaveTarget, WhatTheFolderHeldShowsDecidesTheSave) {
  enum Before { kNothing, kTheirs, kFolder };
  struct Case {
    const char* name;
    Before before;
    node_swap::Change change;
    bool replace;
    HRESULT expected;
    uid_t owner;
  };
  const Case cases[] = {
      {"their file, root's put in its place", kTheirs, node_swap::kRootsFile, true, S_OK, 0},
      {"their file, removed", kTheirs, node_swap::kRemoved, true, S_OK, 0},
      {"their file, removed before a first save", kTheirs, node_swap::kRemoved, false, S_OK, 0},
      {"a folder, removed", kFolder, node_swap::kRemoved, true, S_OK, 0},
      {"nothing, their file put in", kNothing, node_swap::kTheirFile, true, S_OK, kOther},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Folder("n" + std::to_string(made++), 0755, 0);
    node_swap::g_target = folder + "/target";
    node_swap::g_spare = folder + "/spare";
    node_swap::g_change = c.change;
    node_swap::g_calls = 0;
    vyrtest::WriteFile(node_swap::g_spare, "root's", 0644);
    if (c.before == kTheirs) {
      vyrtest::WriteFile(node_swap::g_target, "theirs", 0640);
      ASSERT_EQ(chown(node_swap::g_target.c_str(), kOther, kOther), 0);
    } else if (c.before == kFolder) {
      ASSERT_EQ(mkdir(node_swap::g_target.c_str(), 0755), 0);
    }
    WQFILE_SetSaveBeginHookForTests(node_swap::Apply);
    const std::wstring target = W(node_swap::g_target);
    const HRESULT hr = c.replace ? doc_->SaveFile(target.c_str()) : WQXML_SaveNewFile(doc_.Get(), target.c_str());
    WQFILE_SetSaveBeginHookForTests(nullptr);

    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(node_swap::g_calls, 1);
    const struct stat at = Lstat(node_swap::g_target);
    EXPECT_TRUE(S_ISREG(at.st_mode));
    EXPECT_EQ(vyrtest::ReadFile(node_swap::g_target).rfind("<?xml", 0), 0u);
    EXPECT_EQ(at.st_uid, c.owner);
    EXPECT_EQ(at.st_gid, c.owner);
  }
}

// Root saves a new file into a shared sticky folder; once the checks found
// the name free, another user makes a FIFO or a file of theirs there. The
// save does not rename over it: it fails as for a taken name, their node is
// as they made it and no file of the save is left beside.
namespace late_node {
std::string g_target;
const char* g_kind = "";
int g_calls = 0;
void Make(const char*) {
  ++g_calls;
  const std::string make = std::string(g_kind) == "fifo" ? "mkfifo -- \"$1\"" : "echo theirs > \"$1\"";
  vyrtest::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", make, "sh", g_target});
}
}  // namespace late_node

TEST_F(SaveTarget, ANodeMadeAtAFreeNameAfterTheChecksIsNotRenamedOver) {
  const std::string shared = Folder("late", 01777, 0);
  WQFILE_SetSaveFolderHookForTests(late_node::Make);
  int made = 0;
  for (const Saver& saver : Savers()) {
    for (const char* kind : {"fifo", "file"}) {
      SCOPED_TRACE(std::string(saver.name) + ", " + kind);
      late_node::g_target = shared + "/t" + std::to_string(made++);
      late_node::g_kind = kind;
      late_node::g_calls = 0;

      EXPECT_EQ(saver.save(late_node::g_target), E_EXISTS);

      EXPECT_EQ(late_node::g_calls, 1);
      const struct stat at = Lstat(late_node::g_target);
      EXPECT_EQ(at.st_uid, kOther);
      if (std::string(kind) == "fifo") {
        EXPECT_TRUE(S_ISFIFO(at.st_mode));
      } else {
        EXPECT_EQ(vyrtest::ReadFile(late_node::g_target), "theirs\n");
      }
    }
  }
  WQFILE_SetSaveFolderHookForTests(nullptr);
  std::set<std::string> left = Entries(shared);
  EXPECT_EQ(left.size(), 6u) << "only their nodes";
}

// Root's FIFO in another user's sticky folder is judged fit for a save in
// place; before it is opened, that user moves it aside and puts a FIFO of
// theirs (with a reader), a file or a link to root's file at the name.
// Swapped before the node is held, the save refuses and opens nothing of
// theirs (an open alone wakes a FIFO's reader or acts on a device); swapped
// once it is held, the save goes to the node held, where it now lies.
// Without /proc the node could only be opened by its name again: in a
// folder others may write, the save refuses instead and opens nothing.
namespace in_place_swap {
enum Kind { kFifo, kFile, kLink };
std::string g_target;
std::string g_victim;
Kind g_kind = kFifo;
int g_reader = -1;
int g_watch = -1;  // inotify, on what the name leads to after the swap
void Swap(const char*) {
  const char* make[] = {"mkfifo -- \"$1\"", "echo theirs > \"$1\"", "ln -s -- \"$2\" \"$1\""};
  const std::string script = std::string("mv -- \"$1\" \"$1.judged\" && ") + make[g_kind];
  EXPECT_EQ(vyrtest::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script,
                                 "sh", g_target, g_victim})
                .status,
            0);
  if (g_kind == kFifo) {
    g_reader = open(g_target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(g_reader, 0);
  }
  EXPECT_GE(inotify_add_watch(g_watch, g_target.c_str(), IN_OPEN | IN_MODIFY), 0);
}
}  // namespace in_place_swap

TEST_F(SaveTarget, ANodeSwappedBeforeItIsOpenedInPlaceReceivesNothing) {
  using namespace in_place_swap;
  const std::string theirs = Folder("swaps", 01777, kOther);
  g_victim = P("victim");
  vyrtest::WriteFile(g_victim, "untouched", 0644);
  const struct {
    const char* name;
    bool withProc;
    bool onceHeld;  // else before the node is held
    HRESULT expected;
    HRESULT expectedForALink;
  } cases[] = {
      {"before the node is held", true, false, E_BAD_PATHNAME, E_BAD_PATHNAME},
      {"once the node is held", true, true, S_OK, S_OK},
      {"before the node is held, no /proc", false, false, E_BAD_PATHNAME, E_BAD_PATHNAME},
      {"once the node is held, no /proc", false, true, E_BAD_PATHNAME, E_BAD_PATHNAME},
  };
  const struct {
    const char* name;
    Kind kind;
  } kinds[] = {{"their FIFO", kFifo}, {"their file", kFile}, {"their link to root's file", kLink}};
  const auto run = [&](const Saver& saver, Kind kind, const auto& c) {
    g_kind = kind;
    g_reader = -1;
    ASSERT_EQ(mkfifo(g_target.c_str(), 0600), 0);
    const int judgedReader = open(g_target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(judgedReader, 0);
    g_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(g_watch, 0);
    (c.onceHeld ? WQFILE_SetInPlaceOpenHookForTests : WQFILE_SetSaveTargetHookForTests)(Swap);
    const HRESULT expected = kind == kLink ? c.expectedForALink : c.expected;
    EXPECT_EQ(saver.save(g_target), expected);
    WQFILE_SetInPlaceOpenHookForTests(nullptr);
    WQFILE_SetSaveTargetHookForTests(nullptr);

    alignas(inotify_event) char events[4096];
    EXPECT_LT(read(g_watch, events, sizeof events), 0) << "their node was opened";
    close(g_watch);
    char got[64];
    const ssize_t n = read(judgedReader, got, sizeof got);
    EXPECT_EQ(n > 0, expected == S_OK) << n;
    close(judgedReader);
    switch (kind) {
      case kFifo:
        EXPECT_LE(read(g_reader, got, sizeof got), 0);
        close(g_reader);
        EXPECT_TRUE(S_ISFIFO(Lstat(g_target).st_mode));
        break;
      case kFile:
        EXPECT_EQ(vyrtest::ReadFile(g_target), "theirs\n");
        break;
      case kLink:
        EXPECT_TRUE(S_ISLNK(Lstat(g_target).st_mode));
        break;
    }
    EXPECT_EQ(Lstat(g_target).st_uid, kOther);
    EXPECT_TRUE(S_ISFIFO(Lstat(g_target + ".judged").st_mode));
  };
  int made = 0;
  for (const auto& c : cases) {
    for (const Saver& saver : Savers()) {
      for (const auto& k : kinds) {
        SCOPED_TRACE(std::string(saver.name) + ", " + k.name + ", " + c.name);
        g_target = theirs + "/t" + std::to_string(made++);
        if (c.withProc) {
          run(saver, k.kind, c);
          continue;
        }
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          alarm(120);
          if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              mount("tmpfs", "/proc", "tmpfs", 0, "size=16k,mode=0555") != 0) {
            _exit(3);
          }
          // Only what fails here counts: the parent's failures came along.
          const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
          const int before = result->total_part_count();
          run(saver, k.kind, c);
          bool failed = false;
          for (int i = before; i < result->total_part_count(); ++i) {
            failed = failed || result->GetTestPartResult(i).failed();
          }
          _exit(failed ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
    }
  }
  EXPECT_EQ(vyrtest::ReadFile(g_victim), "untouched");
  EXPECT_EQ(Entries(theirs).size(), 2u * 3 * 3 * 4) << "no file of the save left beside";
}

}  // namespace

}  // namespace file_test
