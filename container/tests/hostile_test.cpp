// Containers in the hands of a hostile user: paths that are no container
// file (a FIFO, a folder, a device, other bytes, an empty file, links), a
// file system that runs full under every writing step, several processes
// on one file at once, and awkward entry names and data.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqwrap.h"
#include "cfstorage/cfengine.h"
#include "cfstorage/cfformat.h"
#include "container/wqencfile.h"
#include "container/wqvyr.h"
#include "container/wqyfsservices.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfile.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfilelock.h"
#include "handle/handle_util.h"
#include "object/file_lock.h"
#include "pwdrounds.h"
#include "signalled_save.h"
#include "syncedbytes.h"
#include "yfs_test.h"
#include "foundation_test_seams.h"

namespace hostile_test {

using namespace yfstest;

namespace {

TEST(HostileSandbox, RunsInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  RunSuitesInSandbox("Hostile.*:HostileFull.*:HostileAccessFile.*");
}

std::string N(const std::wstring& w) { return std::string(w.begin(), w.end()); }

bool Exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) {
    return names;
  }
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class Hostile : public ContainerTest {
 protected:
  void SetUp() override {
    ContainerTest::SetUp();
    // A hang is a failure, not a stuck run.
    alarm(60);
  }
  void TearDown() override {
    alarm(0);
    ContainerTest::TearDown();
  }

  void UseKind(int32_t kind) {
    WQPOL_RemoveOverride(kPolicyVyrFormatVersion);
    ASSERT_EQ(WQPOL_SetOverrideInt(kPolicyVyrFormatVersion, kind), S_OK);
  }

  // A new container with the owner's password access, closed again.
  void Make(const std::wstring& path, const std::vector<std::pair<std::wstring, std::string>>& entries = {}) {
    WQVyrHandle h = nullptr;
    ASSERT_EQ(WQVYR_Create(path.c_str(), 0, nullptr, &h), S_OK);
    uint8_t id[16];
    EXPECT_EQ(WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id), S_OK);
    for (const auto& [name, data] : entries) {
      EXPECT_EQ(Write(h, name.c_str(), data), S_OK);
    }
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }

  static HRESULT OpenOwner(const std::wstring& path, WQVyrHandle* h, uint32_t flags = 0) {
    *h = nullptr;
    return WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD | flags, kOwner, kOwnerPassword, nullptr, nullptr, h);
  }

  // OpenOwner tried again, a pause between, while another process has the
  // file; at most tries times.
  static HRESULT OpenOwnerWhenFree(const std::wstring& path, WQVyrHandle* h, int tries, useconds_t pause) {
    HRESULT hr = E_SHARING_VIOLATION;
    for (int i = 0; hr == E_SHARING_VIOLATION && i < tries; ++i) {
      hr = OpenOwner(path, h);
      if (hr == E_SHARING_VIOLATION) {
        usleep(pause);
      }
    }
    return hr;
  }

  static HRESULT Write(WQVyrHandle h, const wchar_t* path, const std::string& data, uint32_t flags = 0) {
    Bstr b;
    b.p = WQBSTR_AllocBytes(data.data(), static_cast<uint32_t>(data.size()));
    return WQVYR_WriteEntry(h, b.p, path, flags, nullptr, nullptr);
  }
  static HRESULT Read(WQVyrHandle h, const std::wstring& path, std::string* data) {
    Bstr b;
    HRESULT hr = WQVYR_ReadEntry(h, path.c_str(), &b.p, nullptr, nullptr, nullptr);
    *data = b.bytes();
    return hr;
  }

  // The names of the root folder's entries, in the catalogue's order.
  static std::vector<std::wstring> Names(WQVyrHandle h) {
    std::vector<std::wstring> names;
    WQVyrFind find = nullptr;
    WQVyrFindData data{};
    for (HRESULT hr = WQVYR_FindFirst(h, L"*", &find, &data); SUCCEEDED(hr); hr = WQVYR_FindNext(h, find, &data)) {
      names.emplace_back(data.name);
    }
    WQVYR_FindClose(h, find);
    return names;
  }

  // Opened read-only with the owner's password, every entry reads back as
  // expected and the seal of a container sealed as a whole holds.
  static void ExpectHolds(const std::wstring& path, const std::vector<std::pair<std::wstring, std::string>>& entries) {
    WQVyrHandle h = nullptr;
    ASSERT_EQ(OpenOwner(path, &h, WQVYR_OPEN_READONLY), S_OK);
    iYFS* yfs = vyrhandle::Container(h);
    EXPECT_TRUE(SUCCEEDED(yfs->VerifyContainerSeal()) || !yfs->HasContainerSeal());
    EXPECT_EQ(yfs->IsSealBroken(), 0);
    for (const auto& [name, data] : entries) {
      std::string got;
      EXPECT_EQ(Read(h, name, &got), S_OK) << N(name);
      EXPECT_EQ(got, data) << N(name);
    }
    EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }
};

// --- paths that are no container file ---------------------------------------

struct NotAContainer {
  const char* name;
  std::function<std::string(const std::string& dir)> make;  // the path to give
};

TEST_F(Hostile, PathsThatAreNoContainerFileAreRefusedAndLeftAlone) {
  const std::string plain(5000, '\x7f');
  const NotAContainer cases[] = {
      {"fifo",
       [](const std::string& d) {
         const std::string p = d + "/fifo.vyr";
         EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
         return p;
       }},
      {"folder",
       [](const std::string& d) {
         const std::string p = d + "/folder.vyr";
         EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
         return p;
       }},
      {"device", [](const std::string&) { return std::string("/dev/zero"); }},
      {"link to a device",
       [](const std::string& d) {
         const std::string p = d + "/zero.vyr";
         EXPECT_EQ(symlink("/dev/zero", p.c_str()), 0);
         return p;
       }},
      {"other bytes",
       [&](const std::string& d) {
         const std::string p = d + "/plain.vyr";
         vyrtest::WriteFile(p, plain);
         return p;
       }},
      {"empty file",
       [](const std::string& d) {
         const std::string p = d + "/empty.vyr";
         vyrtest::WriteFile(p, "");
         return p;
       }},
  };
  for (const NotAContainer& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(dir_.path());
    const std::wstring wide = W(path);
    struct stat before{};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    for (uint32_t readOnly : {1u, 0u}) {
      WQComPtr<iYFS> yfs;
      EXPECT_TRUE(FAILED(WQYFS_OpenContainer(wide.c_str(), readOnly, nullptr, nullptr, yfs.Put()))) << readOnly;
      EXPECT_FALSE(yfs);
    }
    WQVyrHandle h = nullptr;
    EXPECT_TRUE(FAILED(OpenOwner(wide, &h)));
    EXPECT_TRUE(FAILED(OpenOwner(wide, &h, WQVYR_OPEN_READONLY)));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(WQVYR_Create(wide.c_str(), 0, nullptr, &h), E_FILE_EXISTS);
    EXPECT_TRUE(FAILED(WQVYR_RewriteFile(wide.c_str())));
    EXPECT_FALSE(Exists(path.substr(0, path.rfind('.')) + ".~v"));
    struct stat after{};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(vyrtest::ReadFile(path).size(), static_cast<size_t>(before.st_size));
    }
  }
}

TEST_F(Hostile, LinksAreFollowedAndNeverReplacedOrWrittenThrough) {
  UseKind(2);
  const std::wstring real = Path("real.vyr");
  Make(real, {{L"a", "alpha"}});
  const std::string link = dir_ / "link.vyr";
  ASSERT_EQ(symlink((dir_ / "real.vyr").c_str(), link.c_str()), 0);

  // A change through the link, then rewritten and sealed through the link:
  // the container the link names is the one rewritten.
  WQVyrHandle h = nullptr;
  ASSERT_EQ(OpenOwner(W(link), &h), S_OK);
  EXPECT_EQ(Write(h, L"b", "beta"), S_OK);
  EXPECT_EQ(WQVYR_CloseAndRewrite(h, nullptr, nullptr), S_OK);
  struct stat st{};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_FALSE(Exists(dir_ / "link.~v"));
  EXPECT_FALSE(Exists(dir_ / "real.~v"));
  ExpectHolds(real, {{L"a", "alpha"}, {L"b", "beta"}});

  // A dangling link: creating there never makes the file it points at.
  const std::string dangling = dir_ / "dangling.vyr";
  const std::string target = dir_ / "elsewhere.vyr";
  ASSERT_EQ(symlink(target.c_str(), dangling.c_str()), 0);
  EXPECT_EQ(WQVYR_Create(W(dangling).c_str(), 0, nullptr, &h), E_FILE_EXISTS);
  EXPECT_FALSE(Exists(target));
  // Replacing a link replaces the link, not what it names.
  ASSERT_EQ(WQVYR_Create(W(link).c_str(), WQVYR_CREATE_REPLACE, nullptr, &h), S_OK);
  uint8_t id[16];
  EXPECT_EQ(WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id), S_OK);
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ExpectHolds(real, {{L"a", "alpha"}, {L"b", "beta"}});
}

// The inode the rewritten name led to when its folder was synced.
std::string g_rewritten;
ino_t g_namedAtFolderSync = 0;

// A rewrite that returned S_OK left the disk with the copy under the
// container's name: the copy whole as its last sync left it, and the
// rename synced with the folder.
TEST_F(Hostile, ARewriteIsOnTheDiskWhenItReturns) {
  for (int32_t kind : {1, 2}) {
    SCOPED_TRACE(kind);
    UseKind(kind);
    const std::wstring path = Path("r" + std::to_string(kind) + ".vyr");
    Make(path, {{L"a", "alpha"}});
    g_rewritten = N(path);
    g_namedAtFolderSync = 0;
    cfengine::g_commitSync = syncedbytes::KeepAndSync;
    cfengine::g_compactSync = [](int fd) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && stat(g_rewritten.c_str(), &st) == 0) {
        g_namedAtFolderSync = st.st_ino;
      }
      return fsync(fd);
    };
    WQVyrHandle h = nullptr;
    ASSERT_EQ(OpenOwner(path, &h), S_OK);
    EXPECT_EQ(Write(h, L"b", "beta"), S_OK);
    const HRESULT rewritten = WQVYR_CloseAndRewrite(h, nullptr, nullptr);
    cfengine::g_commitSync = fdatasync;
    cfengine::g_compactSync = fsync;
    ASSERT_EQ(rewritten, S_OK);
    struct stat st {};
    ASSERT_EQ(stat(N(path).c_str(), &st), 0);
    EXPECT_EQ(g_namedAtFolderSync, st.st_ino) << "the folder was not synced after the rename";
    EXPECT_TRUE(vyrtest::ReadFile(N(path)) == syncedbytes::g_atLastSync) << "written after the last sync";
    ExpectHolds(path, {{L"a", "alpha"}, {L"b", "beta"}});
  }
}

int g_folderError = 0;  // the folder syncs fail with this

// Records the inode the watched name leads to at each folder sync.
int WatchFolderSync(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    g_namedAtFolderSync = stat(g_rewritten.c_str(), &st) == 0 ? st.st_ino : 0;
    if (g_folderError != 0) {
      errno = g_folderError;
      return -1;
    }
  }
  return fsync(fd);
}

// A new container, also one made in place of another, is under its name on
// the disk when its first close returns S_OK: the folder was synced with the
// name leading to it. A folder that cannot be synced fails the create, and
// no file is left.
TEST_F(Hostile, ANewContainersNameIsOnTheDiskWhenItsFirstCloseReturns) {
  UseKind(2);
  const std::wstring path = Path("new.vyr");
  g_rewritten = N(path);
  cfengine::g_compactSync = WatchFolderSync;
  for (const uint32_t flags : {0u, static_cast<uint32_t>(WQVYR_CREATE_REPLACE)}) {
    SCOPED_TRACE(flags);
    g_namedAtFolderSync = 0;
    WQVyrHandle h = nullptr;
    ASSERT_EQ(WQVYR_Create(path.c_str(), flags, nullptr, &h), S_OK);
    uint8_t id[16];
    EXPECT_EQ(WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id), S_OK);
    EXPECT_EQ(Write(h, L"a", "alpha"), S_OK);
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
    struct stat st {};
    ASSERT_EQ(stat(N(path).c_str(), &st), 0);
    EXPECT_EQ(g_namedAtFolderSync, st.st_ino) << "the new name's folder was not synced";
  }
  g_folderError = EIO;
  const std::wstring failing = Path("failing.vyr");
  g_rewritten = N(failing);
  WQVyrHandle h = nullptr;
  EXPECT_EQ(WQVYR_Create(failing.c_str(), 0, nullptr, &h), WQHR_FromErrno(EIO));
  EXPECT_EQ(h, nullptr);
  g_folderError = 0;
  cfengine::g_compactSync = fsync;
  EXPECT_FALSE(Exists(N(failing)));
  ExpectHolds(path, {{L"a", "alpha"}});
}

// An extraction that returned S_OK has the file under its name on the disk;
// one whose folder cannot be synced after the rename says so.
TEST_F(Hostile, AnExtractionSyncsTheFolderOfItsNewName) {
  UseKind(2);
  const std::wstring path = Path("x.vyr");
  Make(path, {{L"a", "alpha"}});
  const std::string target = dir_ / "out.txt";
  g_rewritten = target;
  cfengine::g_compactSync = WatchFolderSync;
  WQVyrHandle h = nullptr;
  ASSERT_EQ(OpenOwner(path, &h), S_OK);
  for (const int error : {0, EIO}) {
    SCOPED_TRACE(error);
    g_namedAtFolderSync = 0;
    g_folderError = error;
    const HRESULT extracted = WQVYR_ExtractFile(h, L"a", W(target).c_str(), 1, nullptr, nullptr);
    g_folderError = 0;
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(g_namedAtFolderSync, st.st_ino) << "the folder was not synced after the rename";
    EXPECT_EQ(extracted, error == 0 ? S_OK : WQHR_FromErrno(EIO));
    EXPECT_EQ(vyrtest::ReadFile(target), "alpha");
  }
  cfengine::g_compactSync = fsync;
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
}

// An extraction ended by a signal before its file is in place leaves the
// folder as it was: the old file, nothing beside it.
TEST_F(Hostile, AnExtractionEndedByASignalLeavesTheFolderAsItWas) {
  UseKind(2);
  const std::wstring path = Path("x.vyr");
  Make(path, {{L"a", std::string(300000, 'a')}});
  const std::string out = dir_ / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  vyrtest::WriteFile(out + "/old.txt", "old");
  WQVyrHandle h = nullptr;
  ASSERT_EQ(OpenOwner(path, &h), S_OK);
  const auto before = vyrtest::FolderAsItIs(out);
  for (const char* name : {"old.txt", "new.txt"}) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(name) + ", signal " + std::to_string(signal));
      const int status = vyrtest::StatusOfASaveEndedBy(
          signal, [&] { WQVYR_ExtractFile(h, L"a", W(out + "/" + name).c_str(), 1, nullptr, nullptr); });
      EXPECT_TRUE(vyrtest::EndedBy(status, signal)) << status;
      EXPECT_EQ(vyrtest::FolderAsItIs(out), before);
    }
  }
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
}

int g_syncs = 0;
int g_failingSync = 0;  // the number of the sync that fails; 0: none

int CountedSync(int fd) {
  if (++g_syncs == g_failingSync) {
    errno = EIO;
    return -1;
  }
  return fdatasync(fd);
}

// A close that reports success has the file on the disk: when the last sync
// of a close fails, with or without a whole-file seal, the close says so.
TEST_F(Hostile, ACloseWhoseLastSyncFailsReportsIt) {
  for (int32_t kind : {1, 2}) {
    SCOPED_TRACE(kind);
    UseKind(kind);
    const auto close = [&](int failing, int* syncs) {
      const std::wstring path = Path("s" + std::to_string(kind) + ".vyr");
      unlink(N(path).c_str());
      Make(path, {{L"a", "alpha"}});
      WQVyrHandle h = nullptr;
      EXPECT_EQ(OpenOwner(path, &h), S_OK);
      EXPECT_EQ(Write(h, L"b", "beta"), S_OK);
      g_syncs = 0;
      g_failingSync = failing;
      cfengine::g_commitSync = CountedSync;
      const HRESULT closed = WQVYR_Close(h, nullptr, nullptr);
      cfengine::g_commitSync = fdatasync;
      *syncs = g_syncs;
      return closed;
    };
    int syncs = 0;
    ASSERT_EQ(close(0, &syncs), S_OK);
    ASSERT_GT(syncs, 0);
    int again = 0;
    EXPECT_TRUE(FAILED(close(syncs, &again))) << "the close's last sync failed unreported";
  }
}

// A plain rewrite keeps the file's permissions, also through a link; a
// container sealed as a whole is only rewritten with a new seal, since a
// copy under its old seal would never open again.
TEST_F(Hostile, PlainRewritesKeepPermissionsAndRefuseSealedFiles) {
  for (int32_t kind : {1, 2}) {
    SCOPED_TRACE(kind);
    UseKind(kind);
    const std::string name = "p" + std::to_string(kind);
    const std::wstring path = Path(name + ".vyr");
    Make(path, {{L"a", "alpha"}});
    ASSERT_EQ(chmod(N(path).c_str(), 0600), 0);
    const std::string link = dir_ / (name + "link.vyr");
    ASSERT_EQ(symlink(N(path).c_str(), link.c_str()), 0);
    const std::string before = vyrtest::ReadFile(N(path));
    for (const std::string& given : {N(path), link}) {
      EXPECT_EQ(WQVYR_RewriteFile(W(given).c_str()), kind == 1 ? S_OK : E_YFS_CTL_KIND);
      struct stat st{};
      ASSERT_EQ(stat(N(path).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      ASSERT_EQ(lstat(link.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_FALSE(Exists(dir_ / (name + ".~v")));
      EXPECT_FALSE(Exists(dir_ / (name + "link.~v")));
      if (kind != 1) {
        EXPECT_EQ(vyrtest::ReadFile(N(path)), before);
      }
      ExpectHolds(path, {{L"a", "alpha"}});
    }
  }
}

// --- rewrites in folders other users share -----------------------------------

// The cases below need a second user (nobody, through setpriv), so their
// sandbox keeps the real user ids.
TEST(HostileUsersSandbox, RunsInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as a second user";
  }
  vyrtest::TempDir dir;
  const std::string etc = dir / "etc";
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  vyrtest::WriteRecordKey(etc);
  const vyrtest::ProcessResult r =
      vyrtest::RunProcess({vyrtest::SourceDir() + "/tests/support/sandbox", "--users", "--etc", etc, "--",
                           vyrtest::SelfPath(), "--gtest_filter=HostileUsers.*"},
                          "", {"VYR_YFS_SANDBOX=1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

vyrtest::ProcessResult AsNobody(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script,
                                   "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vyrtest::RunProcess(argv);
}

std::set<std::string> NameSet(const std::string& folder) {
  const std::vector<std::string> names = FolderNames(folder);
  return {names.begin(), names.end()};
}

using HostileUsers = Hostile;

// Root rewrites its private (0600) container, sealed as a whole, in a
// folder of its own, in a sticky folder where another user made c.~v in
// advance, and in a folder all may write. While the copy is being sealed,
// the other user tries to read it and, where they may, puts a hard link to
// a file of their own in its place. They never read it; where they could
// swap it the rewrite is refused before any copy exists, and their file
// keeps its owner and mode; the container always opens with everything.
TEST_F(HostileUsers, AnotherUserCanNeitherReadNorSwapTheRewritesCopy) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  struct Case {
    const char* name;
    mode_t folderMode;
    bool planted;  // c.~v made in advance by the other user
    HRESULT result;
  };
  struct Watch {
    std::string folder;
    std::set<std::string> others;  // names that are not the copy
    int seen = 0;                  // calls that found a copy
    int read = 0;                  // the other user read it
    int swapped = 0;               // the other user put their link there
  };
  static Watch* watch = nullptr;
  const WQVyrProgressCallback attack = [](void*, uint64_t, uint64_t) -> HRESULT {
    for (const std::string& name : NameSet(watch->folder)) {
      if (watch->others.count(name) != 0) {
        continue;
      }
      const std::string copy = watch->folder + "/" + name;
      ++watch->seen;
      watch->read += AsNobody("cat -- \"$1\" >/dev/null 2>&1", {copy}).status == 0 ? 1 : 0;
      watch->swapped += AsNobody("mv -f -- \"$1\" \"$1.aside\" 2>/dev/null && ln -- \"$2\" \"$1\"",
                                 {copy, watch->folder + "/theirs"})
                                    .status == 0
                            ? 1
                            : 0;
      watch->others.insert(name);
      watch->others.insert(name + ".aside");
    }
    return S_OK;
  };
  for (const Case& c : {Case{"own", 0755, false, S_OK}, Case{"sticky", 01777, true, S_OK},
                        Case{"open", 0777, false, E_DENIED}}) {
    SCOPED_TRACE(c.name);
    UseKind(2);
    const std::string folder = dir_ / c.name;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    const std::wstring path = W(folder + "/c.vyr");
    Make(path, {{L"a", "alpha"}});
    ASSERT_EQ(chmod(N(path).c_str(), 0600), 0);
    vyrtest::WriteFile(folder + "/theirs", "theirs\n");
    ASSERT_EQ(chown((folder + "/theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((folder + "/theirs").c_str(), 0644), 0);
    if (c.planted) {
      ASSERT_EQ(AsNobody("echo planted >\"$1/c.~v\"", {folder}).status, 0);
    }
    Watch w;
    w.folder = folder;
    w.others = NameSet(folder);
    watch = &w;
    const std::set<std::string> before = w.others;

    WQVyrHandle h = nullptr;
    ASSERT_EQ(OpenOwner(path, &h), S_OK);
    EXPECT_EQ(Write(h, L"b", "beta"), S_OK);
    EXPECT_EQ(WQVYR_CloseAndRewrite(h, attack, nullptr), c.result);
    watch = nullptr;

    EXPECT_EQ(w.read, 0) << "the other user read the copy";
    EXPECT_EQ(w.swapped, 0);
    EXPECT_EQ(w.seen > 0, SUCCEEDED(c.result));
    struct stat st{};
    ASSERT_EQ(lstat((folder + "/theirs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(vyrtest::ReadFile(folder + "/theirs"), "theirs\n");
    ASSERT_EQ(lstat(N(path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (c.planted) {
      EXPECT_EQ(vyrtest::ReadFile(folder + "/c.~v"), "planted\n");
    }
    EXPECT_EQ(NameSet(folder), before);  // no copy left
    ExpectHolds(path, {{L"a", "alpha"}, {L"b", "beta"}});
  }
}

// Root extracts an entry to names another user prepared, in folders of
// theirs, shared (sticky), open to all, and of its own. Their FIFO or file
// there, or their link on the way, is refused before anything is written;
// where they may rename names in the folder nothing is extracted at all.
// While the extraction writes its temporary file, the other user tries to
// move it aside and link a third user's file in under its name: the
// target never becomes that file. Root's own FIFO takes the bytes anywhere.
TEST_F(HostileUsers, ExtractionsToNamesAnotherUserPreparedAreRefusedOrLandWhole) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  const std::string vault = dir_ / "vault";
  ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);
  const std::string third = dir_ / "third";
  vyrtest::WriteFile(third, "third\n", 0666);
  ASSERT_EQ(chown(third.c_str(), 65533, 65533), 0);
  ASSERT_EQ(chmod(third.c_str(), 0666), 0);  // so that the other user may link it
  const std::string data(300000, 'p');
  const std::wstring container = Path("c.vyr");
  Make(container, {{L"e", data}});
  WQVyrHandle h = nullptr;
  ASSERT_EQ(OpenOwner(container, &h, WQVYR_OPEN_READONLY), S_OK);

  enum Target { kNew, kTheirFile, kOwnFile, kTheirFifo, kOwnFifo, kTheirLinkOnTheWay };
  struct Folder {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  const Folder folders[] = {{"own", 0755, 0}, {"sticky", 01777, 0}, {"open", 0777, 0}, {"theirs", 0755, 65534}};
  struct Case {
    const char* name;
    Target target;
    bool refusedIn[4];  // by folder, in the order above
  };
  const Case cases[] = {
      {"new file", kNew, {false, false, true, true}},
      {"their file", kTheirFile, {false, true, true, true}},
      {"own file", kOwnFile, {false, false, true, true}},
      {"their FIFO", kTheirFifo, {false, true, true, true}},
      {"own FIFO", kOwnFifo, {false, false, false, false}},
      {"their link on the way", kTheirLinkOnTheWay, {true, true, true, true}},
  };
  static std::string swapIn;  // the folder the swapper works in
  static int swapped = 0;
  const WQVyrProgressCallback swapper = [](void*, uint64_t, uint64_t) -> HRESULT {
    for (const std::string& name : NameSet(swapIn)) {
      if (name.find(".part") != std::string::npos && name.find(".aside") == std::string::npos) {
        swapped += AsNobody("mv -f -- \"$1\" \"$1.aside\" 2>/dev/null && ln -- \"$2\" \"$1\"",
                            {swapIn + "/" + name, swapIn + "/../third"})
                               .status == 0
                       ? 1
                       : 0;
      }
    }
    return S_OK;
  };
  int made = 0;
  for (const Case& c : cases) {
    for (size_t f = 0; f < 4; ++f) {
      const Folder& folder = folders[f];
      SCOPED_TRACE(std::string(c.name) + " in folder " + folder.name);
      const std::string at = dir_ / ("f" + std::to_string(made++));
      ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
      ASSERT_EQ(chown(at.c_str(), folder.owner, folder.owner), 0);
      ASSERT_EQ(chmod(at.c_str(), folder.mode), 0);
      std::string target = at + "/out";
      int reader = -1;
      switch (c.target) {
        case kNew:
          break;
        case kTheirFile:
        case kOwnFile:
          vyrtest::WriteFile(target, "old\n", 0666);
          ASSERT_EQ(chown(target.c_str(), c.target == kOwnFile ? 0 : 65534, 0), 0);
          break;
        case kTheirFifo:
        case kOwnFifo:
          ASSERT_EQ(mkfifo(target.c_str(), 0666), 0);
          ASSERT_EQ(chown(target.c_str(), c.target == kOwnFifo ? 0 : 65534, 0), 0);
          reader = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          ASSERT_GE(reader, 0);
          ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, 1 << 20), static_cast<int>(data.size()));
          break;
        case kTheirLinkOnTheWay:
          ASSERT_EQ(symlink(vault.c_str(), (at + "/link").c_str()), 0);
          ASSERT_EQ(lchown((at + "/link").c_str(), 65534, 65534), 0);
          target = at + "/link/out";
          break;
      }
      struct stat before {};
      const bool existed = lstat(target.c_str(), &before) == 0;
      swapIn = at;
      swapped = 0;

      const HRESULT hr = WQVYR_ExtractFile(h, L"e", W(target).c_str(), 1, swapper, nullptr);

      const bool refused = c.refusedIn[f];
      EXPECT_EQ(hr, refused ? E_NOT_PERMITTED : S_OK);
      EXPECT_EQ(swapped, 0);
      struct stat after {};
      const bool exists = lstat(target.c_str(), &after) == 0;
      if (refused) {
        EXPECT_EQ(exists, existed);
        if (existed) {
          EXPECT_EQ(after.st_ino, before.st_ino);
          EXPECT_EQ(after.st_uid, before.st_uid);
        }
        EXPECT_FALSE(Exists(vault + "/out"));
      }
      if (reader >= 0) {
        std::string got(data.size() + 1, '\0');
        const ssize_t n = read(reader, got.data(), got.size());
        EXPECT_EQ(n > 0 ? n : 0, refused ? 0 : static_cast<ssize_t>(data.size()));
        close(reader);
      } else if (!refused) {
        EXPECT_EQ(vyrtest::ReadFile(target), data);
        EXPECT_EQ(after.st_uid, 0u);
      } else if (existed) {
        EXPECT_EQ(vyrtest::ReadFile(target), "old\n");
      }
      EXPECT_EQ(vyrtest::ReadFile(third), "third\n");
      struct stat thirds {};
      ASSERT_EQ(lstat(third.c_str(), &thirds), 0);
      EXPECT_EQ(thirds.st_nlink, 1u);
    }
  }
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
}

// Another user who may rename names in a folder above the target's moves
// the target's folder (or the one above it) aside once the extraction has
// checked it, and puts a folder of theirs, open to all, at its name. The
// entry lands in the folder that was checked, now under its new name, and
// that folder is synced; the folder put in its place receives nothing.
// An extraction that may not replace, into a shared sticky folder whose
// name is free when the call begins: another user makes a file or a FIFO
// there as the save starts to look. Their node is taken as the name being
// taken: nothing is written into or over it.
TEST_F(HostileUsers, AnExtractionThatMayNotReplaceLeavesANodeMadeAsItBegins) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  const std::wstring container = Path("c.vyr");
  Make(container, {{L"e", std::string(5000, 'e')}});
  WQVyrHandle h = nullptr;
  ASSERT_EQ(OpenOwner(container, &h, WQVYR_OPEN_READONLY), S_OK);
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  static std::string target;
  static std::string make;
  static int made = 0;
  WQFILE_SetSaveBeginHookForTests([](const char*) { made += AsNobody(make, {target}).status == 0; });
  int n = 0;
  for (const char* kind : {"file", "fifo"}) {
    SCOPED_TRACE(kind);
    target = shared + "/t" + std::to_string(n++);
    make = std::string(kind) == "fifo" ? "mkfifo -- \"$1\"" : "echo theirs > \"$1\"";
    made = 0;

    EXPECT_EQ(WQVYR_ExtractFile(h, L"e", W(target).c_str(), 0, nullptr, nullptr), E_FILE_EXISTS);

    EXPECT_EQ(made, 1);
    struct stat st {};
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    if (std::string(kind) == "fifo") {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else {
      EXPECT_EQ(vyrtest::ReadFile(target), "theirs\n");
    }
  }
  WQFILE_SetSaveBeginHookForTests(nullptr);
  EXPECT_EQ(NameSet(shared), (std::set<std::string>{"t0", "t1"}));
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
}

TEST_F(HostileUsers, AFolderOthersMayRenameOnTheWayReceivesNothing) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  const std::string data(300000, 's');
  const std::wstring container = Path("c.vyr");
  Make(container, {{L"e", data}});
  WQVyrHandle h = nullptr;
  ASSERT_EQ(OpenOwner(container, &h, WQVYR_OPEN_READONLY), S_OK);
  static std::string moved;    // what is renamed aside
  static std::string planted;  // the folder made at the target's folder's name
  static int swaps = 0;
  static ino_t synced = 0;  // the folder synced after the rename
  cfengine::g_compactSync = [](int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      synced = st.st_ino;
    }
    return fsync(fd);
  };
  WQFILE_SetSaveFolderHookForTests([](const char*) {
    swaps += AsNobody("mv -- \"$1\" \"$1.aside\" && mkdir -p -- \"$2\" && chmod 0777 -- \"$2\"", {moved, planted})
                     .status == 0;
  });
  int made = 0;
  for (const bool above : {false, true}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(above ? "the folder above" : "the folder") + (existing ? ", over a file" : ""));
      // theirs/[root's p/]out/target: the other user may rename in theirs.
      const std::string theirs = dir_ / ("f" + std::to_string(made++));
      ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
      ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
      const std::string parent = above ? theirs + "/p" : theirs;
      if (above) {
        ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
      }
      const std::string folder = parent + "/out";
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
      if (existing) {
        vyrtest::WriteFile(folder + "/target", "old\n", 0644);
      }
      moved = above ? parent : folder;
      planted = folder;
      swaps = 0;
      synced = 0;
      const std::string checked = above ? parent + ".aside/out" : folder + ".aside";

      // Root's folder lies where the other user may rename it: refused as it
      // is reached, before anything is checked or made in it.
      EXPECT_EQ(WQVYR_ExtractFile(h, L"e", W(folder + "/target").c_str(), 1, nullptr, nullptr), E_NOT_PERMITTED);

      EXPECT_EQ(swaps, 0);
      EXPECT_EQ(NameSet(folder), existing ? std::set<std::string>{"target"} : std::set<std::string>{});
      EXPECT_EQ(synced, 0u);
    }
  }
  WQFILE_SetSaveFolderHookForTests(nullptr);
  cfengine::g_compactSync = fsync;
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
}

// Extraction over targets that are not regular files: a device or a FIFO
// with a reader takes the entry and stays what it is; a FIFO whose reader
// never reads fails within the process's wait (none here), naming the
// FIFO; a socket, a block device, a folder and a link are refused and stay.
// Nothing is left beside the target.
TEST_F(Hostile, ExtractionsNeverReplaceWhatIsNotARegularFile) {
  const std::string data(300000, 'q');
  const std::wstring container = Path("c.vyr");
  Make(container, {{L"e", data}});
  WQVyrHandle h = nullptr;
  ASSERT_EQ(OpenOwner(container, &h, WQVYR_OPEN_READONLY), S_OK);
  const std::string out = dir_ / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  vyrtest::WriteFile(dir_ / "victim", "untouched");
  using enum vyrtest::NodeKind;
  struct Case {
    const char* name;
    vyrtest::NodeKind kind;
    HRESULT expected;
  };
  const Case cases[] = {
      {"character device", kCharDevice, S_OK},
      {"FIFO with a reader", kFifoRead, S_OK},
      {"FIFO whose reader never reads", kFifoUnread, E_TIMEOUT},
      {"socket", kSocket, E_BAD_PATHNAME},
      {"block device", kBlockDevice, E_BAD_PATHNAME},
      {"folder", kFolder, E_DENIED},
      {"link to a file", kLinkToFile, E_BAD_PATHNAME},
  };
  const uint32_t wait = WQFILE_GetLockWait();
  WQFILE_SetLockWait(0);
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = out + "/t" + std::to_string(made++);
    vyrtest::NodeFds fds;
    // the reader is open for both FIFOs: one that never reads is what must time out
    const int err = vyrtest::MakeNode(c.kind, target, dir_ / "victim", &fds, /*openUnreadFifo=*/true);
    if (err != 0 && (c.kind == kCharDevice || c.kind == kBlockDevice)) {
      continue;  // a sandbox without the right to make nodes
    }
    ASSERT_EQ(err, 0) << std::strerror(err);
    const int reader = fds.reader;
    const int socketFd = fds.socket;
    if (c.kind == kFifoRead) {
      ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, 1 << 20), static_cast<int>(data.size()));
    }
    struct stat before {};
    ASSERT_EQ(lstat(target.c_str(), &before), 0);
    const std::vector<std::string> names = FolderNames(out);

    EXPECT_EQ(WQVYR_ExtractFile(h, L"e", W(target).c_str(), 1, nullptr, nullptr), c.expected);

    if (c.kind == kFifoRead) {
      std::string got(data.size() + 1, '\0');
      EXPECT_EQ(read(reader, got.data(), got.size()), static_cast<ssize_t>(data.size()));
    }
    if (c.kind == kFifoUnread) {
      const wchar_t* subject = WQERR_PeekFailureSubject(E_TIMEOUT);
      EXPECT_EQ(subject != nullptr ? std::wstring(subject) : L"", W(target));
    }
    if (reader >= 0) {
      close(reader);
    }
    if (socketFd >= 0) {
      close(socketFd);
    }
    struct stat after {};
    ASSERT_EQ(lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(FolderNames(out), names);
  }
  WQFILE_SetLockWait(wait);
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "victim"), "untouched");
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
}

// --- unlocking what is unlocked -----------------------------------------------

TEST_F(Hostile, UnlockingAnUnlockedContainerAgainChangesNothing) {
  for (int32_t kind : {1, 2}) {
    SCOPED_TRACE(kind);
    UseKind(kind);
    const std::wstring path = Path("u" + std::to_string(kind) + ".vyr");
    WQVyrHandle h = nullptr;
    ASSERT_EQ(WQVYR_Create(path.c_str(), 0, nullptr, &h), S_OK);
    uint8_t id[16];
    EXPECT_EQ(WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id), S_OK);
    iYFS* yfs = vyrhandle::Container(h);
    EXPECT_EQ(yfs->UnlockWithLoadedKeys(0), S_FALSE);
    EXPECT_EQ(yfs->UnlockWithLoadedKeys(0x10000000), S_FALSE);
    EXPECT_EQ(WQVYR_UnlockWithLoadedKeys(h), S_OK);
    EXPECT_EQ(WQVYR_UnlockWithLoadedKeys(h), S_OK);
    EXPECT_EQ(Write(h, L"a", "alpha"), S_OK);
    EXPECT_EQ(WQVYR_UnlockWithLoadedKeys(h), S_OK);
    EXPECT_EQ(Write(h, L"b", "beta"), S_OK);
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
    ExpectHolds(path, {{L"a", "alpha"}, {L"b", "beta"}});

    ASSERT_EQ(OpenOwner(path, &h), S_OK);
    EXPECT_EQ(WQVYR_UnlockWithLoadedKeys(h), S_OK);
    EXPECT_EQ(vyrhandle::Container(h)->UnlockWithLoadedKeys(0), S_FALSE);
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }
}

// --- a full file system --------------------------------------------------------

// A small file system of the test's own in its folder (the sandbox's mount
// namespace takes it away at the latest); a filler file leaves as many
// bytes free as a case wants.
class SmallDisk {
 public:
  SmallDisk(const std::string& at, uint32_t kib) : at_(at) {
    EXPECT_EQ(mkdir(at.c_str(), 0700), 0);
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    EXPECT_TRUE(mounted_) << strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) {
      umount2(at_.c_str(), MNT_DETACH);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  std::string operator/(const std::string& name) const { return at_ + "/" + name; }

  // Fills the file system up to `room` free bytes.
  void Leave(uint64_t room) {
    struct statvfs v{};
    ASSERT_EQ(statvfs(at_.c_str(), &v), 0);
    const uint64_t free = uint64_t{v.f_bavail} * v.f_frsize;
    const int fd = open(Filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    for (uint64_t left = free > room ? free - room : 0; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      const ssize_t put = write(fd, block.data(), n);
      if (put <= 0) {
        break;
      }
      left -= static_cast<uint64_t>(put);
    }
    close(fd);
  }
  void Free() { unlink(Filler().c_str()); }

 private:
  std::string Filler() const { return at_ + "/filler"; }
  std::string at_;
  bool mounted_ = false;
};

using Entries = std::vector<std::pair<std::wstring, std::string>>;

// What a step under a full disk may leave: the entries that were there
// before all read back; an entry it was adding is either missing or whole;
// and a step that reported success left all of it.
struct FullDiskCase {
  const char* name;
  int32_t kind;
  // Runs the step on the container at path; the first failure it met.
  std::function<HRESULT(const std::wstring& path)> step;
  Entries added;
};

class HostileFull : public Hostile {
 protected:
  void SetUp() override {
    Hostile::SetUp();
    alarm(600);
  }

  // After each case the filler is gone and the container opens.
  void Check(const std::wstring& path, const Entries& before, const Entries& added, HRESULT hr) {
    WQVyrHandle h = nullptr;
    ASSERT_EQ(OpenOwner(path, &h, WQVYR_OPEN_READONLY), S_OK) << "the container is lost";
    iYFS* yfs = vyrhandle::Container(h);
    EXPECT_TRUE(SUCCEEDED(yfs->VerifyContainerSeal()) || !yfs->HasContainerSeal());
    EXPECT_EQ(yfs->IsSealBroken(), 0);
    for (const auto& [name, data] : before) {
      std::string got;
      EXPECT_EQ(Read(h, name, &got), S_OK) << N(name);
      EXPECT_TRUE(got == data) << N(name);
    }
    for (const auto& [name, data] : added) {
      std::string got;
      const HRESULT read = Read(h, name, &got);
      if (SUCCEEDED(hr)) {
        EXPECT_EQ(read, S_OK) << N(name) << ": success was reported";
      }
      if (SUCCEEDED(read)) {
        EXPECT_TRUE(got == data) << N(name);
      }
    }
    EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }

  // Runs `step` in a child whose files may grow at most `slackKiB` past the
  // container's present size (a process's RLIMIT_FSIZE); *ok: what it said.
  static void UnderFileSizeLimit(const std::wstring& path, uint32_t slackKiB, const std::function<bool()>& step,
                                 bool* ok) {
    struct stat st{};
    ASSERT_EQ(stat(N(path).c_str(), &st), 0);
    const pid_t pid = vyrtest::ForkAlone();
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlim_t limit = static_cast<rlim_t>(st.st_size) + rlim_t{slackKiB} * 1024;
      const struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      _exit(step() ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    *ok = WEXITSTATUS(status) == 0;
  }
};

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

HRESULT First(HRESULT a, HRESULT b) { return FAILED(a) ? a : b; }

TEST_F(HostileFull, EveryWritingStepReportsAFullDiskAndKeepsTheContainer) {
  SmallDisk disk(dir_ / "small", 2048);
  const Entries before = {{L"old", Bytes(150000, 1)}, {L"small", "s"}};
  const std::string big = Bytes(300000, 2);
  auto store = [&](const std::wstring& path) {
    WQVyrHandle h = nullptr;
    HRESULT hr = OpenOwner(path, &h);
    if (FAILED(hr)) {
      return hr;
    }
    hr = Write(h, L"new", big);
    return First(hr, WQVYR_Close(h, nullptr, nullptr));
  };
  auto folders = [&](const std::wstring& path) {
    WQVyrHandle h = nullptr;
    HRESULT hr = OpenOwner(path, &h);
    if (FAILED(hr)) {
      return hr;
    }
    for (int i = 0; i < 300 && SUCCEEDED(hr); ++i) {
      hr = WQVYR_CreateFolder(h, (L"folder with a long name to grow the catalogue " + std::to_wstring(i)).c_str());
    }
    return First(hr, WQVYR_Close(h, nullptr, nullptr));
  };
  auto rewrite = [&](const std::wstring& path) {
    WQVyrHandle h = nullptr;
    HRESULT hr = OpenOwner(path, &h);
    if (FAILED(hr)) {
      return hr;
    }
    hr = Write(h, L"new", "n");
    return First(hr, WQVYR_CloseAndRewrite(h, nullptr, nullptr));
  };
  const FullDiskCase cases[] = {
      {"store", 1, store, {{L"new", big}}},
      {"store and seal", 2, store, {{L"new", big}}},
      {"save control data", 1, folders, {}},
      {"save control data and seal", 2, folders, {}},
      {"close and rewrite", 1, rewrite, {{L"new", "n"}}},
      {"close, rewrite and seal", 2, rewrite, {{L"new", "n"}}},
  };
  for (const FullDiskCase& c : cases) {
    UseKind(c.kind);
    for (uint32_t room : {0u, 4u, 8u, 16u, 24u, 32u, 48u, 64u, 96u, 128u, 160u, 224u, 320u, 480u}) {
      SCOPED_TRACE(std::string(c.name) + ", room " + std::to_string(room) + " KiB");
      const std::wstring path = W(disk / "c.vyr");
      Make(path, before);
      disk.Leave(uint64_t{room} * 1024);
      const HRESULT hr = c.step(path);
      disk.Free();
      EXPECT_FALSE(Exists(disk / "c.~v"));
      Check(path, before, c.added, hr);
      unlink(N(path).c_str());
    }
  }
}

// A delete on a full disk either happens or leaves the entry as it was: a
// reader that opens the file meanwhile lists only what it can read, the
// writer still reads what it was told is there, and so does everyone once
// the disk has room again.
TEST_F(HostileFull, ADeleteOnAFullDiskKeepsTheEntryOrReportsSuccess) {
  SmallDisk disk(dir_ / "small", 2048);
  const std::string doomed = Bytes(40000, 5);
  // Every listed entry reads back; whether "doomed" is among them.
  auto agree = [&](WQVyrHandle h) {
    bool listed = false;
    for (const std::wstring& name : Names(h)) {
      std::string got;
      EXPECT_EQ(Read(h, name, &got), S_OK) << N(name) << " is listed";
      if (name == L"doomed") {
        listed = true;
        EXPECT_TRUE(got == doomed);
      }
    }
    return listed;
  };
  int failures = 0;
  for (int32_t kind : {1, 2}) {
    UseKind(kind);
    for (uint32_t room : {0u, 8u, 32u, 64u, 72u, 80u, 96u, 128u, 256u}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", room " + std::to_string(room) + " KiB");
      const std::wstring path = W(disk / "d.vyr");
      ASSERT_NO_FATAL_FAILURE(Make(path, {{L"kept", "k"}, {L"doomed", doomed}}));
      WQVyrHandle h = nullptr;
      ASSERT_EQ(OpenOwner(path, &h), S_OK);
      disk.Leave(uint64_t{room} * 1024);
      const HRESULT hr = WQVYR_DeleteEntry(h, L"doomed");
      failures += FAILED(hr) ? 1 : 0;
      EXPECT_EQ(agree(h), FAILED(hr)) << std::hex << hr;
      WQVYR_Close(h, nullptr, nullptr);  // may fail for want of room
      // A reader while the disk is still full.
      WQVyrHandle reader = nullptr;
      ASSERT_EQ(OpenOwner(path, &reader, WQVYR_OPEN_READONLY), S_OK);
      const bool listedMeanwhile = agree(reader);
      if (FAILED(hr)) {
        EXPECT_TRUE(listedMeanwhile);
      }
      EXPECT_EQ(WQVYR_Close(reader, nullptr, nullptr), S_OK);
      disk.Free();
      ASSERT_EQ(OpenOwner(path, &reader, WQVYR_OPEN_READONLY), S_OK);
      const bool listed = agree(reader);
      if (FAILED(hr)) {
        EXPECT_TRUE(listed) << "a failed delete took the entry";
      }
      std::string got;
      EXPECT_EQ(Read(reader, L"kept", &got), S_OK);
      EXPECT_EQ(WQVYR_Close(reader, nullptr, nullptr), S_OK);
      unlink(N(path).c_str());
    }
  }
  EXPECT_GT(failures, 0) << "no case ran out of room";
}

// The same under a file size limit (a process's RLIMIT_FSIZE) instead of a
// full file system; the steps run in a child that carries the limit.
TEST_F(HostileFull, AFileSizeLimitIsReportedAndKeepsTheContainer) {
  const Entries before = {{L"old", Bytes(150000, 3)}};
  const Entries added = {{L"new", Bytes(200000, 4)}};
  for (int32_t kind : {1, 2}) {
    UseKind(kind);
    for (uint32_t slack : {0u, 8u, 32u, 64u, 96u, 160u, 256u}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", slack " + std::to_string(slack) + " KiB");
      const std::wstring path = Path("limit.vyr");
      Make(path, before);
      bool stored = false;
      ASSERT_NO_FATAL_FAILURE(UnderFileSizeLimit(
          path, slack,
          [&] {
            WQVyrHandle h = nullptr;
            HRESULT hr = OpenOwner(path, &h);
            if (SUCCEEDED(hr)) {
              hr = Write(h, added[0].first.c_str(), added[0].second);
              hr = First(hr, WQVYR_Close(h, nullptr, nullptr));
            }
            return SUCCEEDED(hr);
          },
          &stored));
      Check(path, before, added, stored ? S_OK : E_FAIL);
      unlink(N(path).c_str());
    }
  }
}

// Control data that outgrows a file that cannot grow is refused as a full
// disk before anything is written, and the container stays as it was.
TEST_F(HostileFull, ControlDataAFileSizeLimitStopsIsRefusedWhole) {
  const Entries before = {{L"old", Bytes(20000, 5)}};
  for (int32_t kind : {1, 2}) {
    UseKind(kind);
    SCOPED_TRACE("kind " + std::to_string(kind));
    const std::wstring path = Path("folders.vyr");
    Make(path, before);
    struct stat st{};
    ASSERT_EQ(stat(N(path).c_str(), &st), 0);
    bool refused = false;
    ASSERT_NO_FATAL_FAILURE(UnderFileSizeLimit(
        path, 0,
        [&] {
          WQVyrHandle h = nullptr;
          HRESULT hr = OpenOwner(path, &h);
          for (int i = 0; i < 300 && SUCCEEDED(hr); ++i) {
            const std::wstring name = L"folder with a long name to grow the catalogue " + std::to_wstring(i);
            hr = WQVYR_CreateFolder(h, name.c_str());
          }
          if (h != nullptr) {
            hr = First(hr, WQVYR_Close(h, nullptr, nullptr));
          }
          return hr == E_DISK_FULL;
        },
        &refused));
    EXPECT_TRUE(refused) << "not refused as a full disk";
    struct stat after{};
    ASSERT_EQ(stat(N(path).c_str(), &after), 0);
    EXPECT_LE(after.st_size, st.st_size);
    Check(path, before, {}, E_FAIL);
    unlink(N(path).c_str());
  }
}

// The size of the control property set's stream, as olefile lists it.
uint64_t ControlSetSize(const std::string& file) {
  const vyrtest::ProcessResult r =
      vyrtest::RunProcess({"/usr/bin/python3", vyrtest::SourceDir() + "/container/tests/peers/yfs_list.py", file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  uint64_t size = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("stream ", 0) == 0) {
      size = std::stoull(line.substr(line.rfind(' ') + 1));
    } else if (line.rfind("  set 000000FF-8804-4CA8-8868-7E3B9A0C41D5 ", 0) == 0) {
      return size;
    }
  }
  ADD_FAILURE() << "no control set in\n" << r.out;
  return 0;
}

// A container holds as many entries as leave its control set (catalogue
// included) just inside the mini stream; the close after one more entry
// moves the set out to regular sectors. On a full disk, or under a file
// size limit, the container still opens with its seal and every earlier
// entry, and the new one is there whole or not at all.
TEST_F(HostileFull, AControlSetPushedOutOfTheMiniStreamOnAFullDiskKeepsTheContainer) {
  SmallDisk disk(dir_ / "small", 2048);
  auto entries = [](size_t n) {
    Entries e;
    for (size_t i = 0; i < n; ++i) {
      e.emplace_back(L"entry " + std::to_wstring(1000 + i), "data " + std::to_string(i));
    }
    return e;
  };
  const Entries added = {{L"the one more entry", "new"}};
  auto add = [&](const std::wstring& path) {
    WQVyrHandle h = nullptr;
    HRESULT hr = OpenOwner(path, &h);
    if (FAILED(hr)) {
      return hr;
    }
    hr = Write(h, added[0].first.c_str(), added[0].second);
    return First(hr, WQVYR_Close(h, nullptr, nullptr));
  };
  for (int32_t kind : {1, 2}) {
    UseKind(kind);
    SCOPED_TRACE("kind " + std::to_string(kind));
    const std::wstring path = W(disk / "x.vyr");
    auto setSize = [&](size_t n) {
      Make(path, entries(n));
      const uint64_t size = ControlSetSize(N(path));
      unlink(N(path).c_str());
      return size;
    };
    // Every entry adds as much to the set: two sizes give the count.
    const uint64_t none = setSize(0);
    const uint64_t sixteen = setSize(16);
    ASSERT_LT(none, cfformat::kMiniStreamCutoff);
    ASSERT_GT(sixteen, none);
    size_t n = static_cast<size_t>((cfformat::kMiniStreamCutoff - none) * 16 / (sixteen - none));
    while (n > 0 && setSize(n) > cfformat::kMiniStreamCutoff) {
      --n;
    }
    const Entries before = entries(n);
    Make(path, before);
    ASSERT_LE(ControlSetSize(N(path)), cfformat::kMiniStreamCutoff);
    ASSERT_EQ(add(path), S_OK);
    ASSERT_GT(ControlSetSize(N(path)), cfformat::kMiniStreamCutoff) << "the set did not leave the mini stream";
    unlink(N(path).c_str());

    for (uint32_t room : {0u, 16u, 64u, 72u, 96u}) {
      SCOPED_TRACE("room " + std::to_string(room) + " KiB");
      Make(path, before);
      disk.Leave(uint64_t{room} * 1024);
      const HRESULT hr = add(path);
      disk.Free();
      Check(path, before, added, hr);
      unlink(N(path).c_str());
    }
    for (uint32_t slack : {0u, 2u, 16u}) {
      SCOPED_TRACE("file size limit, slack " + std::to_string(slack) + " KiB");
      Make(path, before);
      bool stored = false;
      ASSERT_NO_FATAL_FAILURE(UnderFileSizeLimit(path, slack, [&] { return SUCCEEDED(add(path)); }, &stored));
      Check(path, before, added, stored ? S_OK : E_FAIL);
      unlink(N(path).c_str());
    }
  }
}

TEST_F(HostileFull, CreatingOnAFullDiskFailsWithoutAContainerThatClaimsSuccess) {
  SmallDisk disk(dir_ / "small", 1024);
  for (int32_t kind : {1, 2}) {
    UseKind(kind);
    for (uint32_t room : {0u, 4u, 8u, 12u, 16u, 24u, 32u, 48u, 64u}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", room " + std::to_string(room) + " KiB");
      const std::wstring path = W(disk / "n.vyr");
      disk.Leave(uint64_t{room} * 1024);
      WQVyrHandle h = nullptr;
      HRESULT hr = WQVYR_Create(path.c_str(), 0, nullptr, &h);
      EXPECT_EQ(FAILED(hr), !Exists(N(path))) << "a failed creation leaves nothing behind";
      if (SUCCEEDED(hr)) {
        uint8_t id[16];
        hr = WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id);
        hr = First(hr, Write(h, L"a", "alpha"));
        hr = First(hr, WQVYR_Close(h, nullptr, nullptr));
      }
      disk.Free();
      if (SUCCEEDED(hr)) {
        Check(path, {{L"a", "alpha"}}, {}, hr);
      }
      unlink(N(path).c_str());
    }
  }
}

// Small entries stored one after another into a container on a file system
// with room to spare ask it for its free space once, and take each check
// from that answer less what was written since; near full (a small file
// system), every store asks again, as a filler may have taken the room.
TEST_F(HostileFull, TheFreeSpaceIsAskedForOnlyWhenItCouldHaveRunOut) {
  struct Case {
    const char* what;
    uint32_t kib;     // the file system's size
    bool eachEntry;   // each store asks
  };
  const Case cases[] = {
      {"room to spare", 1024 * 1024, false},
      {"near full", 2048, true},
  };
  constexpr int kEntries = 60;
  for (const Case& c : cases) {
    SmallDisk disk(dir_ / (std::string("room") + std::to_string(c.kib)), c.kib);
    const std::wstring path = W(disk / "s.vyr");
    Make(path);
    WQVyrHandle h = nullptr;
    ASSERT_EQ(OpenOwner(path, &h), S_OK);
    ASSERT_EQ(Write(h, L"first", "f"), S_OK);
    static int asked = 0;
    int (*const ask)(int, struct statvfs64*) = yfslock::g_freeSpaceOf;
    yfslock::g_freeSpaceOf = [](int fd, struct statvfs64* out) {
      ++asked;
      return fstatvfs64(fd, out);
    };
    asked = 0;
    Entries stored;
    for (int i = 0; i < kEntries; ++i) {
      stored.push_back({L"e" + std::to_wstring(i), Bytes(16, static_cast<uint32_t>(i))});
      ASSERT_EQ(Write(h, stored.back().first.c_str(), stored.back().second), S_OK) << c.what;
    }
    yfslock::g_freeSpaceOf = ask;
    const int asks = asked;
    if (c.eachEntry) {
      EXPECT_GE(asks, kEntries) << c.what;
    } else {
      EXPECT_LE(asks, 1) << c.what;
    }
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
    Check(path, stored, {}, S_OK);
    unlink(N(path).c_str());
  }
}

// Another process fills the disk right after the container's n-th look at
// its free space: the next write of an entry, of a commit or of the close
// meets a full disk it was told had room. Whatever step that is, the call
// reports a full disk naming the file, and once there is room again a plain
// open reads the container with every entry it acknowledged.
TEST_F(HostileFull, ADiskFilledAfterTheRoomCheckIsReportedAndKeepsTheContainer) {
  SmallDisk disk(dir_ / "filled", 2048);
  static SmallDisk* filling = nullptr;
  static int fillAfter = 0;
  static int asked = 0;
  filling = &disk;
  int (*const ask)(int, struct statvfs64*) = yfslock::g_freeSpaceOf;
  const Entries before = {{L"old", Bytes(60000, 7)}};
  const std::string big = Bytes(120000, 8);
  int failed = 0;
  for (int32_t kind : {1, 2}) {
    UseKind(kind);
    for (int n = 1;; ++n) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", filled after look " + std::to_string(n));
      const std::wstring path = W(disk / "f.vyr");
      Make(path, before);
      Entries added;
      WQVyrHandle h = nullptr;
      ASSERT_EQ(OpenOwner(path, &h), S_OK);
      asked = 0;
      fillAfter = n;
      yfslock::g_freeSpaceOf = [](int fd, struct statvfs64* out) {
        const int r = fstatvfs64(fd, out);
        if (++asked == fillAfter) {
          filling->Leave(0);
        }
        return r;
      };
      HRESULT hr = S_OK;
      for (int i = 0; i < 3 && SUCCEEDED(hr); ++i) {
        const std::wstring name = L"e" + std::to_wstring(i);
        const std::string data = i == 1 ? big : "small " + std::to_string(i);
        hr = Write(h, name.c_str(), data);
        if (SUCCEEDED(hr)) {
          added.emplace_back(name, data);
        }
      }
      const HRESULT closed = WQVYR_Close(h, nullptr, nullptr);
      const wchar_t* subject = WQERR_PeekFailureSubject(E_DISK_FULL);
      const std::string named = subject != nullptr ? N(subject) : "";
      yfslock::g_freeSpaceOf = ask;
      const bool filled = asked >= n;
      disk.Free();
      hr = First(hr, closed);
      if (FAILED(hr)) {
        ++failed;
        EXPECT_EQ(hr, E_DISK_FULL);
        EXPECT_NE(named.find(N(path)), std::string::npos) << "the file is not named: " << named;
      }
      // What was acknowledged reads back through a plain open.
      Check(path, before, added, S_OK);
      unlink(N(path).c_str());
      WQERR_ClearFailureSubject();
      if (!filled) {
        break;  // the session ended before the n-th look: every step was met
      }
    }
  }
  EXPECT_GT(failed, 0) << "no step met the full disk";
}

// --- several processes on one file --------------------------------------------

// The writers of these tests run in this program started again, never in a
// fork of the test's process: a lock another thread held at the fork (the
// sanitizers' allocator's) would stop them for good. The environment names
// the writer, its file, the descriptor it reports on, and whether it waits
// for a tracer.
constexpr char kWriterTest[] = "HostileWriter.RunsTheWriterItWasStartedFor";
// Rounds of the writer "turns".
constexpr int kTurnRounds = 5;

std::vector<std::string> WriterEnvironment(const std::string& writer, const std::string& file, int report,
                                           const std::string& folders) {
  return {"VYR_HOSTILE_WRITER=" + writer, "VYR_HOSTILE_WRITER_FILE=" + file,
          "VYR_HOSTILE_WRITER_REPORT=" + std::to_string(report), "VYR_TEST_TMPDIR=" + folders};
}


// A child process that holds the container open until it is let go (the
// writer "hold"); folder takes its folders and its output.
class Holder {
 public:
  Holder(const std::wstring& path, uint32_t flags, const std::string& folder) {
    EXPECT_EQ(pipe(ready_), 0);
    EXPECT_EQ(pipe(go_), 0);
    EXPECT_EQ(fcntl(ready_[0], F_SETFD, FD_CLOEXEC), 0);
    EXPECT_EQ(fcntl(go_[1], F_SETFD, FD_CLOEXEC), 0);
    std::filesystem::remove_all(folder);
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::vector<std::string> env = WriterEnvironment("hold", std::string(path.begin(), path.end()), ready_[1],
                                                     folder + "/tmp");
    env.push_back("VYR_HOSTILE_WRITER_FLAGS=" + std::to_string(flags));
    env.push_back("VYR_HOSTILE_WRITER_GO=" + std::to_string(go_[0]));
    EXPECT_EQ(mkdir((folder + "/tmp").c_str(), 0700), 0);
    pid_ = vyrtest::StartSelf(kWriterTest, env, folder + "/log");
    close(ready_[1]);
    close(go_[0]);
    ready_[1] = go_[0] = -1;
    char c = 0;
    EXPECT_EQ(read(ready_[0], &c, 1), 1);
    EXPECT_EQ(c, 'y') << "the holder could not open the container";
  }
  ~Holder() {
    const char c = 'g';
    (void)!write(go_[1], &c, 1);
    int status = -1;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    EXPECT_EQ(status, 0);
    for (int fd : {ready_[0], go_[1]}) {
      close(fd);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
};

TEST_F(Hostile, AContainerOpenElsewhereIsRefusedToWritersAndItsFileKept) {
  UseKind(2);
  const std::wstring path = Path("held.vyr");
  Make(path, {{L"a", "alpha"}});
  const std::string before = vyrtest::ReadFile(N(path));
  for (uint32_t heldAs : {0u, WQVYR_OPEN_READONLY}) {
    SCOPED_TRACE(heldAs == 0 ? "held by a writer" : "held by a reader");
    {
      Holder holder(path, heldAs, dir_ / "holder");
      WQVyrHandle h = nullptr;
      EXPECT_EQ(OpenOwner(path, &h), E_SHARING_VIOLATION);
      EXPECT_EQ(OpenOwner(path, &h, WQVYR_OPEN_READONLY), heldAs == 0 ? E_SHARING_VIOLATION : S_OK);
      if (h != nullptr) {
        std::string got;
        EXPECT_EQ(Read(h, L"a", &got), S_OK);
        EXPECT_EQ(got, "alpha");
        EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
      }
      WQComPtr<iYFS> yfs;
      EXPECT_EQ(WQYFS_OpenContainer(path.c_str(), 0, nullptr, nullptr, yfs.Put()), E_SHARING_VIOLATION);
      EXPECT_EQ(WQVYR_RewriteFile(path.c_str()), E_SHARING_VIOLATION);
      EXPECT_EQ(WQVYR_Create(path.c_str(), WQVYR_CREATE_REPLACE, nullptr, &h), E_SHARING_VIOLATION);
      EXPECT_TRUE(vyrtest::ReadFile(N(path)) == before);
    }
    ExpectHolds(path, {{L"a", "alpha"}});
  }
}

TEST_F(Hostile, WritersInSeveralProcessesTakeTurnsAndLoseNothing) {
  UseKind(2);
  const std::wstring path = Path("turns.vyr");
  Make(path);
  constexpr int kWriters = 3;
  constexpr int kRounds = kTurnRounds;
  auto name = [](int writer, int round) { return L"w" + std::to_wstring(writer) + L"-" + std::to_wstring(round); };
  // Each writer is the writer "turns" in this program started again.
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const std::string folder = dir_ / ("turns" + std::to_string(w));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::vector<std::string> env = WriterEnvironment("turns", N(path), -1, folder);
    env.push_back("VYR_HOSTILE_WRITER_INDEX=" + std::to_string(w));
    const pid_t pid = vyrtest::StartSelf(kWriterTest, env, folder + ".log");
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (int w = 0; w < kWriters; ++w) {
    int status = -1;
    EXPECT_EQ(waitpid(children[w], &status, 0), children[w]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << vyrtest::ReadFile(dir_ / ("turns" + std::to_string(w) + ".log"));
  }
  Entries all;
  for (int w = 0; w < kWriters; ++w) {
    for (int r = 0; r < kRounds; ++r) {
      all.emplace_back(name(w, r), Bytes(20000 + 1000 * w + r, w * 100 + r));
    }
  }
  ExpectHolds(path, all);
}

// Many writers in their own processes, each delete compacting the file into
// a new one under the same name, and each close's save compacting again: an
// open that comes while another writer has the file is told it is in use,
// but a writer that opened the file keeps it, so every close succeeds, every
// plain open after it succeeds, and no entry whose write was reported
// stored is lost.
TEST_F(Hostile, WritersRacingCompactionsKeepTheirFileAndLoseNothing) {
  alarm(600);
  UseKind(2);
  const std::wstring path = Path("race.vyr");
  Make(path);
  // Held open so that no later copy can be given the first file's inode
  // number, which would hide every compaction from the check at the end.
  const int first = open(N(path).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  struct stat before {};
  ASSERT_EQ(fstat(first, &before), 0);
  constexpr int kWriters = 12;
  constexpr int kRounds = 3;
  auto data = [](const std::wstring& name) { return Bytes(900 + name.size() * 37, static_cast<uint32_t>(name[1])); };
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = vyrtest::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(report[0]);
      // One line per event, short enough to reach the pipe whole.
      auto say = [&](const std::string& line) { (void)!write(report[1], line.data(), line.size()); };
      auto unexpected = [&](const char* what, HRESULT hr) {
        if (FAILED(hr) && hr != E_SHARING_VIOLATION) {
          char line[64];
          snprintf(line, sizeof line, "E %s %08X\n", what, static_cast<unsigned>(hr));
          say(line);
        }
      };
      for (int r = 0; r < kRounds; ++r) {
        WQVyrHandle h = nullptr;
        HRESULT hr = OpenOwnerWhenFree(path, &h, 20000, 1000);
        if (FAILED(hr)) {
          unexpected("open", hr);
          continue;
        }
        const std::wstring big = L"big" + std::to_wstring(w);
        const std::wstring names[] = {L"a" + std::to_wstring(w) + L"-" + std::to_wstring(r),
                                      L"b" + std::to_wstring(w) + L"-" + std::to_wstring(r)};
        for (const std::wstring& name : names) {
          if (FAILED(hr = Write(h, name.c_str(), data(name)))) {
            unexpected("write", hr);
            break;
          }
          say("S " + N(name) + "\n");
          if (&name == &names[0] && (FAILED(hr = Write(h, big.c_str(), Bytes(400000, w))) ||
                                     FAILED(hr = WQVYR_DeleteEntry(h, big.c_str())))) {
            unexpected("compaction", hr);
            break;
          }
        }
        hr = WQVYR_Close(h, nullptr, nullptr);
        if (FAILED(hr)) {
          unexpected("close", hr == E_SHARING_VIOLATION ? E_FAIL : hr);
        }
      }
      // What the writer leaves opens for the next one.
      WQVyrHandle h = nullptr;
      HRESULT hr = E_SHARING_VIOLATION;
      for (int tries = 0; hr == E_SHARING_VIOLATION && tries < 20000; ++tries) {
        hr = OpenOwner(path, &h, WQVYR_OPEN_READONLY);
        if (hr == E_SHARING_VIOLATION) {
          usleep(1000);
        }
      }
      unexpected("plain open", hr == E_SHARING_VIOLATION ? E_FAIL : hr);
      if (SUCCEEDED(hr)) {
        unexpected("plain close", WQVYR_Close(h, nullptr, nullptr));
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(report[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<size_t>(got));
  }
  close(report[0]);
  for (pid_t pid : children) {
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  Entries stored;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.rfind("S ", 0), 0u) << line;
    const std::wstring name = W(line.substr(2));
    stored.emplace_back(name, data(name));
  }
  EXPECT_GT(stored.size(), size_t{kWriters});
  struct stat after {};
  ASSERT_EQ(stat(N(path).c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "no delete compacted the file";
  close(first);
  ExpectHolds(path, stored);
}

// --- awkward names and data ------------------------------------------------------

TEST_F(Hostile, EntryNamesAreStoredWholeOrRefusedCleanly) {
  const std::wstring names[] = {
      L"with space and.dots.txt",
      std::wstring(L"\x01\x1f\x7f control"),
      L"\x00fcn\x00efc\x00f6" L"d\x00e9 \x2713 \x0001F600",
      std::wstring(200, L'n'),
      std::wstring(259, L'm'),
      std::wstring(300, L'x'),
      L"back\\slash",
      L"colon:star*question?",
      L"..",
      L".",
      L"",
      L"missing/folder",
      L"/leading",
      L"trailing/",
      L"~vyrCFSTG_PGI_SEAL_STREAM",
      L"~VYRreserved",
  };
  const std::wstring path = Path("names.vyr");
  Make(path, {{L"first", "1"}});
  WQVyrHandle h = nullptr;
  ASSERT_EQ(OpenOwner(path, &h), S_OK);
  Entries stored = {{L"first", "1"}};
  for (const std::wstring& name : names) {
    SCOPED_TRACE(N(name));
    uint32_t count = 0;
    ASSERT_EQ(WQVYR_GetEntryCount(h, &count), S_OK);
    const std::string data = "data of " + N(name);
    const HRESULT hr = Write(h, name.c_str(), data);
    std::string got;
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(Read(h, name, &got), S_OK);
      EXPECT_EQ(got, data);
      stored.emplace_back(name, data);
    } else {
      uint32_t now = 0;
      EXPECT_EQ(WQVYR_GetEntryCount(h, &now), S_OK);
      EXPECT_EQ(now, count) << "a refused name left an entry";
    }
  }
  ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  ExpectHolds(path, stored);
  // Every stored entry is listed, and the listing runs to its end.
  ASSERT_EQ(OpenOwner(path, &h, WQVYR_OPEN_READONLY), S_OK);
  std::vector<std::wstring> listed;
  WQVyrFind find = nullptr;
  WQVyrFindData data{};
  HRESULT hr = WQVYR_FindFirst(h, L"*", &find, &data);
  for (; SUCCEEDED(hr); hr = WQVYR_FindNext(h, find, &data)) {
    listed.emplace_back(data.name);
  }
  EXPECT_EQ(hr, E_NO_MORE_FILES);
  WQVYR_FindClose(h, find);
  for (const auto& [name, ignored] : stored) {
    if (name.find(L'/') == std::wstring::npos) {
      EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << N(name) << " is stored but not listed";
    }
  }
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
}

TEST_F(Hostile, EntryDataOfEverySizeReadsBackWhole) {
  Entries entries;
  for (size_t size : {size_t{0}, size_t{1}, size_t{32767}, size_t{32768}, size_t{32769}, size_t{65537},
                      size_t{3} << 20}) {
    entries.emplace_back(L"e" + std::to_wstring(size), Bytes(size, static_cast<uint32_t>(size)));
  }
  entries.emplace_back(L"zeros", std::string(100000, '\0'));
  for (int32_t kind : {1, 2}) {
    SCOPED_TRACE(kind);
    UseKind(kind);
    const std::wstring path = Path("data" + std::to_string(kind) + ".vyr");
    Make(path, entries);
    ExpectHolds(path, entries);
  }
}
}  // namespace

namespace {

// --- accesses through access files ------------------------------------------

class HostileAccessFile : public Hostile {
 protected:
  void SetUp() override {
    Hostile::SetUp();
    if (IsSkipped()) {
      return;
    }
    // As the tool starts: the access layer reaches a container's embedded
    // access-file cache through the container's services.
    WQYFS_RegisterServices();
    WQComPtr<IUnknown> unknown;
    ASSERT_EQ(WQYFS_GetCryptoAccess(unknown.Put()), S_OK);
    ASSERT_EQ(unknown.As(&ca_), S_OK);
  }

  // An access file of its own keys with one password access.
  void NewAccessFile(const std::string& path, const wchar_t* label) {
    WQComPtr<iAccessFile> file;
    ASSERT_EQ(WQACC_CreateAccessFile(file.Put()), S_OK);
    ASSERT_EQ(file->InitNew(nullptr), S_OK);
    ASSERT_EQ(file->GenerateKeys(ca_.Get()), S_OK);
    ASSERT_EQ(file->SetLabel(label), S_OK);
    WQComPtr<iCtlWrappings> accesses;
    ASSERT_EQ(file->GetWrappings(accesses.Put()), S_OK);
    Bstr member(L"member"), password(L"Member-Pass-2024!m");
    ASSERT_EQ(WQACC_AddPasswordAccess(ca_.Get(), accesses.Get(), file->GetEncKeyPtr(), member.p, 0, password.p, 0, 0,
                                      nullptr),
              S_OK);
    ASSERT_EQ(file->SaveToFile(W(path).c_str()), S_OK);
    file->GetEncKeyPtr()->ReleaseHandle(ca_.Get());
  }

  WQComPtr<IWQCA> ca_;
};

// A container with an access through an access file, found anywhere but
// beside it, still opens by its other accesses: by password, by key file and
// by a loaded key.
TEST_F(HostileAccessFile, AContainerWhoseAccessFileIsMissingOrForeignOpensByItsOtherAccesses) {
  const std::string data = vyrtest::SourceDir() + "/cryptoaccess/tests/data/";
  const std::string home = dir_ / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(NewAccessFile(home + "/team.yaf", L"Team"));
  {
    WQVyrHandle h = nullptr;
    ASSERT_EQ(WQVYR_Create(W(home + "/c.vyr").c_str(), 0, nullptr, &h), S_OK);
    uint8_t id[16];
    EXPECT_EQ(WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id), S_OK);
    const std::string alice = vyrtest::ReadFile(data + "alice.der");
    EXPECT_EQ(WQVYR_AddCertificateAccess(h, reinterpret_cast<const uint8_t*>(alice.data()),
                                         static_cast<uint32_t>(alice.size()), nullptr),
              S_OK);
    EXPECT_EQ(WQVYR_AddAccessFileAccess(h, W(home + "/team.yaf").c_str(), nullptr), S_OK);
    EXPECT_EQ(Write(h, L"f", "data"), S_OK);
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }
  const std::string container = vyrtest::ReadFile(home + "/c.vyr");

  struct Place {
    const char* what;
    std::string folder;
    std::function<void(const std::string&)> beside;  // what lies beside the container
    bool relative;
  };
  const Place places[] = {
      {"alone in a folder", dir_ / "alone", [](const std::string&) {}, false},
      {"beside another access file of that name", dir_ / "other",
       [this](const std::string& f) { NewAccessFile(f + "/team.yaf", L"Other"); }, false},
      {"beside a file of that name that is no access file", dir_ / "junk",
       [](const std::string& f) { vyrtest::WriteFile(f + "/team.yaf", std::string(700, '\x5a')); }, false},
      {"opened by a relative path", dir_ / "relative", [](const std::string&) {}, true},
  };
  const std::wstring keyFile = W(data + "kf_3des.p12");
  enum Kind { kPassword, kKeyFile, kLoadedKey };
  for (const Place& place : places) {
    ASSERT_EQ(mkdir(place.folder.c_str(), 0700), 0);
    vyrtest::WriteFile(place.folder + "/c.vyr", container);
    ASSERT_NO_FATAL_FAILURE(place.beside(place.folder));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    if (place.relative) {
      ASSERT_EQ(chdir(place.folder.c_str()), 0);
    }
    const std::wstring path = place.relative ? L"c.vyr" : W(place.folder + "/c.vyr");
    for (Kind kind : {kPassword, kKeyFile, kLoadedKey}) {
      uint64_t key = 0;
      WQVyrHandle h = nullptr;
      HRESULT hr = E_FAIL;
      if (kind == kPassword) {
        hr = WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD, kOwner, kOwnerPassword, nullptr, nullptr, &h);
      } else if (kind == kKeyFile) {
        hr = WQVYR_Open(path.c_str(), WQVYR_OPEN_KEYFILE, keyFile.c_str(), L"vyr-secret", nullptr, nullptr, &h);
      } else {
        ASSERT_NO_FATAL_FAILURE(LoadOwnerKey(ca_.Get(), &key));
        hr = WQVYR_Open(path.c_str(), WQVYR_OPEN_LOADEDKEYS, nullptr, nullptr, nullptr, nullptr, &h);
      }
      EXPECT_EQ(hr, S_OK) << place.what << ", open kind " << kind;
      if (SUCCEEDED(hr)) {
        std::string got;
        EXPECT_EQ(Read(h, L"f", &got), S_OK) << place.what << ", open kind " << kind;
        EXPECT_EQ(got, "data") << place.what << ", open kind " << kind;
        EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
      }
      if (key != 0) {
        ca_->ReleaseKey(key);
      }
    }
    ASSERT_EQ(chdir(cwd), 0);
  }
}

}  // namespace

namespace {

// --- entries whose records lie ----------------------------------------------


// An entry whose stream holds more or less than its recorded size is a
// damaged entry for every reader: none hands out data as whole, none reads
// past the recorded size (a stream that inflates without end stops there),
// and an extraction leaves the target as it was and no partial file.
TEST_F(Hostile, EntriesWhoseStreamsDisagreeWithTheirRecordedSizesAreDamaged) {
  struct Case {
    const wchar_t* name;
    std::string data;
    uint64_t recorded;
  };
  const Case cases[] = {
      {L"inflates-far-past-its-size", std::string(16u << 20, '\0'), 10},
      {L"recorded-far-larger", Bytes(1000, 1), 0xFFFFFF00u},
      {L"one-byte-more", Bytes(1000, 2), 999},
      {L"one-byte-less", Bytes(1000, 3), 1001},
      {L"less-by-a-chunk", Bytes(40000, 4), 40000 + 32768},
  };
  const std::string good = Bytes(70000, 5);
  for (int32_t kind : {1, 2}) {
    UseKind(kind);
    const std::wstring path = Path("sizes" + std::to_string(kind) + ".vyr");
    std::vector<std::pair<std::wstring, std::string>> entries = {{L"good", good}};
    for (const Case& c : cases) {
      entries.emplace_back(c.name, c.data);
    }
    ASSERT_NO_FATAL_FAILURE(Make(path, entries));
    WQVyrHandle h = nullptr;
    ASSERT_EQ(OpenOwner(path, &h), S_OK);
    WQComPtr<iYFSCat> cat;
    ASSERT_EQ(vyrhandle::Container(h)->GetCatalog(cat.Put()), S_OK);
    const std::string out = dir_ / ("out" + std::to_string(kind));
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const std::string target = out + "/target.bin";
    for (const Case& c : cases) {
      const std::string what = N(c.name) + " in kind " + std::to_string(kind);
      uint8_t id[16];
      ASSERT_EQ(cat->FindEntryByPathEx(c.name, id), S_OK) << what;
      ASSERT_EQ(cat->SetEntrySize(id, c.recorded), S_OK) << what;

      std::string got;
      EXPECT_EQ(Read(h, c.name, &got), E_INVALID_DATA) << what;
      EXPECT_EQ(got.size(), 0u) << what;

      vyrtest::WriteFile(target, "the old content");
      EXPECT_EQ(WQVYR_ExtractFile(h, c.name, W(target).c_str(), 1, nullptr, nullptr), E_INVALID_DATA) << what;
      EXPECT_TRUE(vyrtest::ReadFile(target) == "the old content") << what;
      EXPECT_EQ(FolderNames(out), std::vector<std::string>{"target.bin"}) << what;
      unlink(target.c_str());
      EXPECT_EQ(WQVYR_ExtractFile(h, c.name, W(target).c_str(), 0, nullptr, nullptr), E_INVALID_DATA) << what;
      EXPECT_EQ(FolderNames(out), std::vector<std::string>{}) << what;

      const std::wstring copy = std::wstring(c.name) + L"-copy";
      EXPECT_EQ(WQVYR_CopyEntry(h, c.name, copy.c_str(), 0, nullptr, nullptr), E_INVALID_DATA) << what;
      uint32_t attributes = 0;
      EXPECT_EQ(WQVYR_GetEntryAttributes(h, copy.c_str(), &attributes), E_FILE_NOT_FOUND) << what;
    }

    // A sound entry still reads, extracts over the old target (keeping its
    // permission bits) and copies.
    std::string got;
    EXPECT_EQ(Read(h, L"good", &got), S_OK);
    EXPECT_TRUE(got == good);
    vyrtest::WriteFile(target, "the old content");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    EXPECT_EQ(WQVYR_ExtractFile(h, L"good", W(target).c_str(), 0, nullptr, nullptr), E_FILE_EXISTS);
    EXPECT_TRUE(vyrtest::ReadFile(target) == "the old content");
    EXPECT_EQ(WQVYR_ExtractFile(h, L"good", W(target).c_str(), 1, nullptr, nullptr), S_OK);
    EXPECT_TRUE(vyrtest::ReadFile(target) == good);
    struct stat st{};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(FolderNames(out), std::vector<std::string>{"target.bin"});
    const std::string fresh = out + "/fresh.bin";
    EXPECT_EQ(WQVYR_ExtractFile(h, L"good", W(fresh).c_str(), 0, nullptr, nullptr), S_OK);
    EXPECT_TRUE(vyrtest::ReadFile(fresh) == good);
    EXPECT_EQ(WQVYR_CopyEntry(h, L"good", L"good-copy", 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(Read(h, L"good-copy", &got), S_OK);
    EXPECT_TRUE(got == good);
    EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }
}

// A catalogue entry written elsewhere whose name no path could reach ('/'
// inside, "." or "..") is damaged on its own: a plain one is passed over, a
// masked one keeps its stored name; neither is listed, read or found under
// that name, the command log names it, and the other entries open as ever.
TEST_F(Hostile, CatalogueEntriesThatNoPathReachesAreDamagedAlone) {
  UseKind(1);
  constexpr uint32_t kPolicyVyrMaskItemName = 167;
  int n = 0;
  for (const wchar_t* name : {L"a/b", L".", L"..", L"/"}) {
    for (int32_t masking : {0, 1}) {
      const std::wstring path = Path("names" + std::to_string(n++) + ".vyr");
      const std::string what = N(name) + (masking != 0 ? " masked" : " plain");
      SCOPED_TRACE(what);
      WQPOL_RemoveOverride(kPolicyVyrMaskItemName);
      ASSERT_EQ(WQPOL_SetOverrideInt(kPolicyVyrMaskItemName, masking), S_OK);
      ASSERT_NO_FATAL_FAILURE(Make(path, {{L"kept", "data"}, {L"victim", "secret"}}));
      std::wstring stored;  // the victim's name in the record
      {
        WQVyrHandle h = nullptr;
        ASSERT_EQ(OpenOwner(path, &h), S_OK);
        iYFS* yfs = vyrhandle::Container(h);
        WQComPtr<iYFSCat> cat;
        ASSERT_EQ(yfs->GetCatalog(cat.Put()), S_OK);
        ASSERT_EQ(cat->GetNameMasking(), static_cast<uint32_t>(masking));
        uint8_t id[16];
        ASSERT_EQ(cat->FindEntryByPathEx(L"victim", id), S_OK);
        ASSERT_EQ(cat->MoveEntry(id, nullptr, name), S_OK);
        WQYfsEntryInfo info;
        ASSERT_EQ(cat->GetEntryInfo(id, &info), S_OK);
        stored = info.storedName;
        WQYFS_ClearEntryInfo(&info);
        ASSERT_EQ(yfs->SaveControlData(), S_OK);
        ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
      }
      CommandLog log;
      WQVyrHandle h = nullptr;
      ASSERT_EQ(OpenOwner(path, &h, WQVYR_OPEN_READONLY), S_OK);
      const std::vector<std::wstring> names = Names(h);
      const std::vector<std::wstring> want =
          masking != 0 ? std::vector<std::wstring>{L"kept", stored} : std::vector<std::wstring>{L"kept"};
      EXPECT_EQ(std::set<std::wstring>(names.begin(), names.end()), std::set<std::wstring>(want.begin(), want.end()));
      std::string got;
      EXPECT_EQ(Read(h, L"kept", &got), S_OK);
      EXPECT_EQ(got, "data");
      EXPECT_TRUE(FAILED(Read(h, name, &got)));
      if (masking != 0) {
        EXPECT_NE(stored, name);
        EXPECT_EQ(Read(h, stored, &got), S_OK);
        EXPECT_EQ(got, "secret");
      }
      EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
      EXPECT_NE(log.Text().find("is damaged"), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// A delete that gives space back compacts the file into a new one under the
// same name: the writer's lock goes with it, so a second writer is still
// refused while the first one works on.
TEST_F(Hostile, TheWritersLockFollowsTheFileACompactionReplaced) {
  const std::wstring path = Path("compacted.vyr");
  ASSERT_NO_FATAL_FAILURE(Make(path, {{L"big", Bytes(6u << 20, 7)}, {L"small", "kept"}}));
  struct stat before {};
  ASSERT_EQ(stat(N(path).c_str(), &before), 0);
  WQVyrHandle h = nullptr;
  ASSERT_EQ(OpenOwner(path, &h), S_OK);
  ASSERT_EQ(WQVYR_DeleteEntry(h, L"big"), S_OK);
  struct stat after {};
  ASSERT_EQ(stat(N(path).c_str(), &after), 0);
  ASSERT_NE(after.st_ino, before.st_ino) << "the delete did not compact the file";
  EXPECT_LT(after.st_size, before.st_size);
  WQVyrHandle second = nullptr;
  EXPECT_EQ(OpenOwner(path, &second), E_SHARING_VIOLATION);
  if (second != nullptr) {
    WQVYR_Close(second, nullptr, nullptr);
  }
  EXPECT_EQ(Write(h, L"after", "written after"), S_OK);
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  ExpectHolds(path, {{L"small", "kept"}, {L"after", "written after"}});
}

// Another process that locks the compacted copy the moment it exists, as a
// reader who watches the folder would: the copy is the writer's from its
// creation, so the reader is refused, and the writer keeps the file it
// compacted, seals it at its close, and every plain open succeeds after.
TEST_F(Hostile, AProcessThatLocksTheCopyCannotTakeTheFileFromItsWriter) {
  UseKind(2);
  const std::wstring path = Path("watched.vyr");
  ASSERT_NO_FATAL_FAILURE(Make(path, {{L"big", Bytes(6u << 20, 7)}, {L"small", "kept"}}));
  struct Reader {
    int tries = 0;
    int held = 0;
    pid_t pid = -1;
    int release = -1;
  };
  static Reader reader;
  reader = Reader{};
  cfengine::g_compactProbe = [](const char* step, int fd) {
    if (strcmp(step, "created") != 0 || reader.pid >= 0) {
      return;
    }
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char copy[4096] = {};
    if (readlink(link, copy, sizeof copy - 1) <= 0) {
      return;
    }
    int answer[2];
    int hold[2];
    if (pipe(answer) != 0 || pipe(hold) != 0) {
      return;
    }
    const pid_t pid = vyrtest::ForkAlone();
    if (pid == 0) {
      close(answer[0]);
      close(hold[1]);
      const int f = open(copy, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const char got = f >= 0 && flock(f, LOCK_SH | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!write(answer[1], &got, 1);
      char c;
      (void)!read(hold[0], &c, 1);  // holds the lock until told
      _exit(0);
    }
    close(answer[1]);
    close(hold[0]);
    char got = 'n';
    (void)!read(answer[0], &got, 1);
    close(answer[0]);
    reader.tries = 1;
    reader.held = got == 'y' ? 1 : 0;
    reader.pid = pid;
    reader.release = hold[1];
  };
  WQVyrHandle h = nullptr;
  ASSERT_EQ(OpenOwner(path, &h), S_OK);
  const HRESULT deleted = WQVYR_DeleteEntry(h, L"big");
  const HRESULT written = Write(h, L"after", "written after");
  const HRESULT closed = WQVYR_Close(h, nullptr, nullptr);
  cfengine::g_compactProbe = nullptr;
  if (reader.pid > 0) {
    close(reader.release);
    waitpid(reader.pid, nullptr, 0);
  }
  EXPECT_EQ(reader.tries, 1) << "the delete made no copy";
  EXPECT_EQ(reader.held, 0) << "another process locked the copy";
  EXPECT_EQ(deleted, S_OK);
  EXPECT_EQ(written, S_OK);
  EXPECT_EQ(closed, S_OK);
  ExpectHolds(path, {{L"small", "kept"}, {L"after", "written after"}});
}

// Any process that can read the container's folder can lock the folder:
// held exclusively or shared, that stops neither readers nor a writer whose
// delete compacts the file.
TEST_F(Hostile, AProcessHoldingTheFoldersLockStopsNobody) {
  UseKind(2);
  const std::string folder = dir_ / "held";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::wstring path = W(folder + "/c.vyr");
  for (int how : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(how == LOCK_EX ? "exclusive" : "shared");
    unlink(N(path).c_str());
    ASSERT_NO_FATAL_FAILURE(Make(path, {{L"big", Bytes(3u << 20, 7)}, {L"small", "kept"}}));
    const int holder = vyrtest::HoldLock(folder, how);
    ASSERT_GT(holder, 0);
    WQComPtr<iYFS> listed;
    EXPECT_EQ(WQYFS_OpenContainer(path.c_str(), 1, nullptr, nullptr, listed.Put()), S_OK);
    listed.Reset();
    WQVyrHandle h = nullptr;
    ASSERT_EQ(OpenOwner(path, &h), S_OK);
    EXPECT_EQ(WQVYR_DeleteEntry(h, L"big"), S_OK);
    EXPECT_EQ(Write(h, L"after", "written after"), S_OK);
    EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
    ExpectHolds(path, {{L"small", "kept"}, {L"after", "written after"}});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
}

}  // namespace

namespace {

// --- a writer that dies ------------------------------------------------------

// Whether descriptor fd of process pid names the file at path or a file
// beside it under a longer name (a compaction's copy).
bool NamesFile(pid_t pid, uint64_t fd, const std::string& path) {
  char link[PATH_MAX];
  const std::string at = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
  return n > 0 && std::string(link, static_cast<size_t>(n)).rfind(path, 0) == 0;
}

// What the storing writer stores, one entry after the other, then closes.
std::vector<std::pair<std::wstring, std::string>> StoredEntries() {
  std::vector<std::pair<std::wstring, std::string>> entries;
  for (int i = 0; i < 6; ++i) {
    const size_t sizes[] = {10, 5000, 20000, 0, 60000, 4096};
    entries.emplace_back(L"e" + std::to_wstring(i), i == 2 ? std::string(sizes[i], 'z') : Bytes(sizes[i], 10 + i));
  }
  return entries;
}

// Runs a writer in a child that this process traces and kills at the start
// of its n-th write to the file at path (a write, a positioned write or a
// resize), before that write is made: where the compound-file crash tests'
// dying medium kills a writer, here for writers that open their files by
// name. 1 when the writer ended with status 0 before that write, 0 when it
// was killed, -1 otherwise (its output is then in log).
int RunKilledAtWrite(const std::string& path, int n, std::vector<std::string> env, const std::string& log) {
  env.push_back("VYR_HOSTILE_WRITER_TRACED=1");
  const pid_t child = vyrtest::StartSelf(kWriterTest, env, log);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
      ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    return -1;
  }
  int writes = 0;
  // A signal the child stopped for goes on to it at the next resume: its
  // bounded waits end by a timer's signal, which must not be swallowed.
  int signal = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, child, nullptr, signal) != 0 || waitpid(child, &status, 0) != child) {
      return -1;
    }
    signal = 0;
    if (WIFEXITED(status)) {
      return WEXITSTATUS(status) == 0 ? 1 : -1;
    }
    if (!WIFSTOPPED(status)) {
      return -1;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY) {
      continue;
    }
    const uint64_t call = info.entry.nr;
    const bool write = call == SYS_write || call == SYS_pwrite64 || call == SYS_writev || call == SYS_pwritev ||
                       call == SYS_pwritev2 || call == SYS_ftruncate || call == SYS_fallocate;
    if (write && NamesFile(child, info.entry.args[0], path) && ++writes == n) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return 0;
    }
  }
}

// What a file left by a killed creation holds: control data, and a seal
// stream whose header still holds no seal.
struct LeftBehind {
  bool control = false;
  bool unsealedSealStream = false;
};

LeftBehind WhatIsLeft(const std::wstring& path) {
  LeftBehind left;
  WQComPtr<IStorage> root;
  if (FAILED(WQSTG_OpenStorageFile(path.c_str(), 0x10, IID_IStorage, root.Put()))) {
    return left;
  }
  WQComPtr<IPropertySetStorage> sets;
  WQComPtr<IPropertyStorage> set;
  if (SUCCEEDED(root.As(&sets)) && SUCCEEDED(sets->Open(WQYFS_FMTID_CONTROL, 0x10, set.Put()))) {
    PROPSPEC spec{};
    spec.ulKind = PRSPEC_LPWSTR;
    spec.lpwstr = const_cast<wchar_t*>(L"_ctlfile");
    PROPVARIANT v{};
    left.control = set->ReadMultiple(1, &spec, &v) == S_OK && v.vt == VT_BLOB;
    if (v.vt == VT_BLOB) {
      free(v.blob.pBlobData);
    }
  }
  WQComPtr<IStream> seal;
  if (SUCCEEDED(root->OpenStream(WQYFS_SEAL_STREAM, nullptr, 0x10, 0, seal.Put()))) {
    uint8_t head[8] = {1};
    uint32_t got = 0;
    left.unsealedSealStream = SUCCEEDED(seal->Read(head, 8, &got)) && got == 8 &&
                              std::all_of(head, head + 8, [](uint8_t b) { return b == 0; });
  }
  return left;
}

// A creation killed at any write, from the file's first bytes to its first
// seal: what it left either opens through the acknowledgement of its broken
// seal with everything it was told was stored, and closes sealed (also when
// it died between making the seal stream and sealing), or is refused as no
// container and left as it is; a file without control data answers no
// password, and a new container takes its place.
TEST_F(Hostile, AContainerKilledWhileBeingCreatedOpensSealedOrIsRefused) {
  alarm(900);  // a creation per write
  UseKind(2);
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
  const std::string file = std::string(real) + "/new.vyr";
  const std::wstring path = W(file);
  const std::string data = Bytes(6000, 3);
  const std::string folders = dir_ / "writers";
  const std::string log = dir_ / "writer.log";
  int kills = 0, withoutControl = 0, unsealed = 0, refused = 0;
  bool finished = false;
  for (int n = 1; n < 2000 && !finished; ++n) {
    SCOPED_TRACE("killed at write " + std::to_string(n));
    unlink(file.c_str());
    std::filesystem::remove_all(folders);
    ASSERT_EQ(mkdir(folders.c_str(), 0700), 0);
    int acks[2];
    ASSERT_EQ(pipe2(acks, 0), 0);
    ASSERT_EQ(fcntl(acks[0], F_SETFD, FD_CLOEXEC), 0);
    const int end = RunKilledAtWrite(file, n, WriterEnvironment("create", file, acks[1], folders), log);
    close(acks[1]);
    char got = 0;
    const bool stored = read(acks[0], &got, 1) == 1;
    close(acks[0]);
    ASSERT_GE(end, 0) << vyrtest::ReadFile(log);
    finished = end == 1;
    kills += finished ? 0 : 1;
    if (!Exists(file)) {
      continue;
    }
    const LeftBehind left = WhatIsLeft(path);
    withoutControl += left.control ? 0 : 1;
    unsealed += left.unsealedSealStream ? 1 : 0;
    const std::string bytes = vyrtest::ReadFile(file);

    WQVyrHandle h = nullptr;
    EXPECT_TRUE(FAILED(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD, kOwner, L"not the password", nullptr, nullptr, &h)));
    EXPECT_EQ(h, nullptr);
    if (h != nullptr) {
      WQVYR_Close(h, nullptr, nullptr);
    }
    const HRESULT opened = OpenOwner(path, &h, WQVYR_OPEN_ACCEPT_BROKEN_SEAL);
    if (FAILED(opened)) {
      ++refused;
      EXPECT_FALSE(stored) << "an entry stored before the kill is lost: " << std::hex << opened;
      EXPECT_FALSE(left.control && left.unsealedSealStream) << std::hex << opened;
      EXPECT_TRUE(vyrtest::ReadFile(file) == bytes) << "a refused file is left as it was";
      ASSERT_EQ(WQVYR_Create(path.c_str(), WQVYR_CREATE_REPLACE, nullptr, &h), S_OK);
      uint8_t id[16];
      EXPECT_EQ(WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id), S_OK);
      EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
      continue;
    }
    ASSERT_TRUE(opened == S_OK || opened == S_VYR_NOT_CLOSED_CLEANLY) << std::hex << opened;
    if (stored) {
      std::string back;
      EXPECT_EQ(Read(h, L"first", &back), S_OK);
      EXPECT_TRUE(back == data);
    }
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK) << "the accepting open's close seals";
    ASSERT_EQ(OpenOwner(path, &h), S_OK) << "sealed from then on";
    EXPECT_EQ(vyrhandle::Container(h)->IsSealBroken(), 0);
    EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(withoutControl, 0) << "no kill before the control data";
  EXPECT_GT(unsealed, 0) << "no kill between the seal stream and its seal";
  EXPECT_GT(refused, 0);
  RecordProperty("kills", kills);
  RecordProperty("refused", refused);
  RecordProperty("without control data", withoutControl);
  RecordProperty("unsealed seal stream", unsealed);
}

// A container sealed as a whole whose writer is killed at any point opens
// again through the acknowledgement of its broken seal, says so, hands back
// every entry stored before the kill byte for byte, and is sealed again by
// the next close.
TEST_F(Hostile, AContainerWhoseWriterWasKilledOpensAgainWithEverythingStored) {
  alarm(900);  // a hundred writers
  UseKind(2);
  const std::wstring base = Path("base.vyr");
  {
    WQVyrHandle h = nullptr;
    ASSERT_EQ(WQVYR_Create(base.c_str(), 0, nullptr, &h), S_OK);
    uint8_t id[16];
    ASSERT_EQ(WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id), S_OK);
    ASSERT_NO_FATAL_FAILURE(SetPasswordRounds(h, id, kOwner, kOwnerPassword, 1));  // many opens below
    ASSERT_EQ(Write(h, L"first", Bytes(3000, 1)), S_OK);
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }
  const std::string original = vyrtest::ReadFile(N(base));
  const std::vector<std::pair<std::wstring, std::string>> entries = StoredEntries();
  const std::wstring path = Path("dead.vyr");
  const std::string folders = dir_ / "writers";
  const std::string log = dir_ / "writer.log";
  // A writer started with a pipe it reports on: once when it begins to
  // write (after its start-up), then the number of each entry stored.
  const auto start = [&](int done[2]) {
    std::filesystem::remove_all(folders);
    EXPECT_EQ(mkdir(folders.c_str(), 0700), 0);
    EXPECT_EQ(pipe(done), 0);
    EXPECT_EQ(fcntl(done[0], F_SETFD, FD_CLOEXEC), 0);
    const pid_t child = vyrtest::StartSelf(kWriterTest, WriterEnvironment("store", N(path), done[1], folders), log);
    close(done[1]);
    uint8_t ready = 0;
    EXPECT_EQ(read(done[0], &ready, 1), 1) << vyrtest::ReadFile(log);
    return child;
  };
  // One uninterrupted writer gives the span the kills are spread over.
  vyrtest::WriteFile(N(path), original);
  int done[2];
  const pid_t whole = start(done);
  ASSERT_GT(whole, 0);
  const auto began = std::chrono::steady_clock::now();
  int status = 0;
  ASSERT_EQ(waitpid(whole, &status, 0), whole);
  close(done[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << vyrtest::ReadFile(log);
  const uint64_t span = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());

  std::mt19937 random(43);
  int broken = 0;
  for (int run = 0; run < 100; ++run) {
    vyrtest::WriteFile(N(path), original);
    const pid_t child = start(done);
    ASSERT_GT(child, 0);
    usleep(static_cast<useconds_t>(random() % (span + 1)));  // only where the kill lands
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    size_t stored = 0;
    for (uint8_t i = 0; read(done[0], &i, 1) == 1;) {
      stored = i + 1u;
    }
    close(done[0]);
    SCOPED_TRACE("run " + std::to_string(run) + ", " + std::to_string(stored) + " entries stored");

    WQVyrHandle h = nullptr;
    const HRESULT opened = OpenOwner(path, &h, WQVYR_OPEN_ACCEPT_BROKEN_SEAL);
    ASSERT_TRUE(opened == S_OK || opened == S_VYR_NOT_CLOSED_CLEANLY) << std::hex << opened;
    broken += opened == S_VYR_NOT_CLOSED_CLEANLY ? 1 : 0;
    std::string got;
    EXPECT_EQ(Read(h, L"first", &got), S_OK);
    EXPECT_TRUE(got == Bytes(3000, 1));
    for (size_t i = 0; i < stored; ++i) {
      EXPECT_EQ(Read(h, entries[i].first, &got), S_OK) << N(entries[i].first);
      EXPECT_TRUE(got == entries[i].second) << N(entries[i].first);
    }
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
    // Sealed again: a plain open holds.
    ASSERT_EQ(OpenOwner(path, &h), S_OK);
    EXPECT_EQ(vyrhandle::Container(h)->IsSealBroken(), 0);
    EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }
  RecordProperty("broken seals accepted", broken);
}

// The writer a killed-writer test started (see kWriterTest): it stops for
// its tracer when asked to, then creates the container and stores one entry
// ("create"), or stores the entries of StoredEntries one after the other
// ("store"), reporting on the descriptor it was given, and closes.
using HostileWriter = Hostile;

TEST_F(HostileWriter, RunsTheWriterItWasStartedFor) {
  const char* writer = getenv("VYR_HOSTILE_WRITER");
  if (writer == nullptr) {
    GTEST_SKIP() << "a writer that the killed-writer tests start";
  }
  UseKind(2);
  const std::string file = getenv("VYR_HOSTILE_WRITER_FILE");
  const std::wstring path = W(file);
  const int report = atoi(getenv("VYR_HOSTILE_WRITER_REPORT"));
  if (getenv("VYR_HOSTILE_WRITER_TRACED") != nullptr) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      _exit(90);
    }
    raise(SIGSTOP);
  }
  WQVyrHandle h = nullptr;
  if (strcmp(writer, "hold") == 0) {
    HRESULT hr = WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD | static_cast<uint32_t>(atoi(getenv("VYR_HOSTILE_WRITER_FLAGS"))),
                            kOwner, kOwnerPassword, nullptr, nullptr, &h);
    char c = SUCCEEDED(hr) ? 'y' : 'n';
    (void)!write(report, &c, 1);
    (void)!read(atoi(getenv("VYR_HOSTILE_WRITER_GO")), &c, 1);
    if (SUCCEEDED(hr)) {
      hr = WQVYR_Close(h, nullptr, nullptr);
    }
    _exit(SUCCEEDED(hr) ? 0 : 1);
  }
  if (strcmp(writer, "turns") == 0) {
    // Five rounds of open, store one entry, close; an open refused as in
    // use is tried again.
    const int w = atoi(getenv("VYR_HOSTILE_WRITER_INDEX"));
    for (int r = 0; r < kTurnRounds; ++r) {
      HRESULT hr = OpenOwnerWhenFree(path, &h, 5000, 2000);
      if (FAILED(hr)) {
        _exit(2);
      }
      const std::wstring name = L"w" + std::to_wstring(w) + L"-" + std::to_wstring(r);
      hr = Write(h, name.c_str(), Bytes(20000 + 1000 * w + r, w * 100 + r));
      if (First(hr, WQVYR_Close(h, nullptr, nullptr)) != S_OK) {
        _exit(3);
      }
    }
    _exit(0);
  }
  if (strcmp(writer, "leave") == 0) {
    _exit(OpenOwner(path, &h) == S_OK && Write(h, L"b", Bytes(5000, 7)) == S_OK ? 0 : 1);  // no close
  }
  if (strcmp(writer, "create") == 0) {
    uint8_t id[16];
    if (WQVYR_Create(path.c_str(), 0, nullptr, &h) != S_OK || WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id) != S_OK) {
      _exit(2);
    }
    SetPasswordRounds(h, id, kOwner, kOwnerPassword, 1);  // many opens follow
    if (Write(h, L"first", Bytes(6000, 3)) != S_OK) {
      _exit(3);
    }
    const char stored = 1;
    if (write(report, &stored, 1) != 1) {
      _exit(4);
    }
    _exit(WQVYR_Close(h, nullptr, nullptr) == S_OK ? 0 : 5);
  }
  const uint8_t ready = 0xFF;
  if (strcmp(writer, "store") != 0 || write(report, &ready, 1) != 1 || OpenOwner(path, &h) != S_OK) {
    _exit(2);
  }
  const std::vector<std::pair<std::wstring, std::string>> entries = StoredEntries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (Write(h, entries[i].first.c_str(), entries[i].second) != S_OK) {
      _exit(3);
    }
    const uint8_t done = static_cast<uint8_t>(i);
    if (write(report, &done, 1) != 1) {
      _exit(4);
    }
  }
  _exit(WQVYR_Close(h, nullptr, nullptr) == S_OK ? 0 : 5);
}

// A power loss while a writer has the container open leaves at least what
// the last sync put on the disk. Taken as it stands after each entry the
// writer stored, the container is refused by a plain open; the accepting
// open hands back every entry stored before, the last one at most missing,
// and its close seals the container again. Once the close returned, a
// plain open takes the disk as the last sync left it, everything in it.
TEST_F(Hostile, APowerLossCostsAnOpenSessionItsLastChangeAtMostAndAClosedOneNothing) {
  UseKind(2);
  const std::wstring path = Path("open.vyr");
  ASSERT_NO_FATAL_FAILURE(Make(path, {{L"first", Bytes(3000, 1)}}));
  const std::vector<std::pair<std::wstring, std::string>> entries = {
      {L"a", Bytes(10, 2)}, {L"b", Bytes(5000, 3)}, {L"c", Bytes(20000, 4)}, {L"a", Bytes(300, 5)}};
  std::vector<std::string> disks;  // after each entry stored, then after the close
  cfengine::g_commitSync = syncedbytes::KeepAndSync;
  WQVyrHandle h = nullptr;
  ASSERT_EQ(OpenOwner(path, &h), S_OK);
  for (const auto& [name, data] : entries) {
    ASSERT_EQ(Write(h, name.c_str(), data, WQVYR_STORE_REPLACE), S_OK);
    disks.push_back(syncedbytes::g_atLastSync);
  }
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  disks.push_back(syncedbytes::g_atLastSync);
  cfengine::g_commitSync = fdatasync;
  const std::wstring lost = Path("lost.vyr");
  for (size_t i = 0; i < disks.size(); ++i) {
    const bool closed = i == entries.size();
    SCOPED_TRACE(closed ? "closed" : std::to_string(i + 1) + " entries stored");
    vyrtest::WriteFile(N(lost), disks[i]);
    EXPECT_EQ(OpenOwner(lost, &h), closed ? S_OK : E_YFS_SEAL_MISMATCH);
    if (h != nullptr && !closed) {
      WQVYR_Close(h, nullptr, nullptr);
    }
    if (!closed) {
      ASSERT_EQ(OpenOwner(lost, &h, WQVYR_OPEN_ACCEPT_BROKEN_SEAL), S_VYR_NOT_CLOSED_CLEANLY);
    }
    ASSERT_NE(h, nullptr);
    std::map<std::wstring, std::string> want = {{L"first", Bytes(3000, 1)}};
    std::map<std::wstring, std::string> before = want;
    for (size_t k = 0; k <= i && k < entries.size(); ++k) {
      before = want;
      want[entries[k].first] = entries[k].second;
    }
    std::string got;
    for (const auto& [name, data] : want) {
      const HRESULT read = Read(h, name, &got);
      const bool asBefore = before.count(name) != 0 ? read == S_OK && got == before[name] : FAILED(read);
      const bool mayMiss = !closed && name == entries[i].first;
      EXPECT_TRUE((read == S_OK && got == data) || (mayMiss && asBefore)) << N(name);
    }
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
    ASSERT_EQ(OpenOwner(lost, &h), S_OK) << "sealed";
    EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }
}

// The acknowledgement on its own: a plain unlock refuses the container a
// writer left without closing, a read-only handle cannot take it (it could
// not seal again), the open that asks for it opens it with everything
// stored, and after the close it holds again.
TEST_F(Hostile, TheBrokenSealIsAcceptedOnlyWhenAsked) {
  UseKind(2);
  const std::wstring path = Path("left.vyr");
  Make(path, {{L"a", "alpha"}});
  const std::string folders = dir_ / "writers";
  ASSERT_EQ(mkdir(folders.c_str(), 0700), 0);
  const std::string log = dir_ / "writer.log";
  const pid_t child = vyrtest::StartSelf(kWriterTest, WriterEnvironment("leave", N(path), -1, folders), log);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0) << vyrtest::ReadFile(log);

  WQVyrHandle h = nullptr;
  EXPECT_EQ(OpenOwner(path, &h), static_cast<HRESULT>(0x807B1238u));
  ASSERT_EQ(WQVYR_Open(path.c_str(), WQVYR_OPEN_READONLY, nullptr, nullptr, nullptr, nullptr, &h), S_OK);
  EXPECT_EQ(WQVYR_AcceptBrokenSeal(h, WQVYR_OPEN_PASSWORD, kOwner, kOwnerPassword), E_DENIED);
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);

  ASSERT_EQ(OpenOwner(path, &h, WQVYR_OPEN_ACCEPT_BROKEN_SEAL), S_VYR_NOT_CLOSED_CLEANLY);
  EXPECT_EQ(WQVYR_AcceptBrokenSeal(h, WQVYR_OPEN_PASSWORD, kOwner, kOwnerPassword), S_FALSE) << "already open";
  std::string got;
  EXPECT_EQ(Read(h, L"a", &got), S_OK);
  EXPECT_EQ(got, "alpha");
  EXPECT_EQ(Read(h, L"b", &got), S_OK);
  EXPECT_TRUE(got == Bytes(5000, 7));
  ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  ASSERT_EQ(OpenOwner(path, &h, WQVYR_OPEN_ACCEPT_BROKEN_SEAL), S_OK) << "sealed again by the close";
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
}

}  // namespace

}  // namespace hostile_test
