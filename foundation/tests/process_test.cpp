/*
 * Checks the process and system helpers against what the operating system itself reports: names,
 * paths, owners, devices, identity switches, callbacks with a time limit and the suspend
 * permission file. Steps that would change the test process for good, such as dropping privileges
 * or entering a namespace, run in a forked child, often through InChild, which brings an error
 * text back. Tests that need root or a certain tool skip themselves without it. The timed-call
 * tests share global counters and events, which their fixture resets, and must wait for
 * outstanding releases before they end. Settings such as the device folder are put back with a
 * null argument.
 */
#include "foundation/wqproc.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/wqconv.h"
#include "foundation/wqevent.h"
#include "foundation/wqfile.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "system/spawn.h"
#include "system/suspend_internal.h"
#include "testenv.h"

namespace process_test {

namespace {

// Widens byte by byte without decoding, which is right for ASCII only. The paths and names built
// in these tests keep to that.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string Narrow(const wchar_t* s) { return s ? std::string(s, s + wcslen(s)) : std::string("(null)"); }

// Runs body in a child process and returns its exit status; body returns
// an empty text on success, else what went wrong.
std::string InChild(const std::function<std::string()>& body) {
  // The pipe carries the child's error text to the parent. An assertion inside body would be
  // recorded in the child's copy of the framework and lost, so body must report through its return
  // value.
  int fds[2];
  if (pipe(fds) != 0) {
    return "pipe";
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string error = body();
    if (write(fds[1], error.data(), error.size()) < 0) {
    }
    // _exit leaves out the exit handlers and destructors copied from the parent; a TempDir of the
    // test, for one, must not be cleaned up by the child.
    _exit(error.empty() ? 0 : 1);
  }
  // The parent's copy of the write end has to go first: read reports the end of the data only when
  // no writer is left.
  close(fds[1]);
  std::string error;
  char buffer[256];
  ssize_t n;
  // Read to the end before waiting for the child. The other way round, a child whose text
  // overfills the pipe would block in write while the parent waits for its exit.
  while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
    error.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Covers a child that died without a word, for instance by a signal, which would otherwise look
  // like success because the text is empty.
  if (error.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    error = "child ended with status " + std::to_string(status);
  }
  return error;
}

// Drops every privilege of the calling (child) process for good.
std::string BecomeUser(uid_t uid, gid_t gid) {
  // The order matters: groups first, then the group id, the user id last, because after giving up
  // root the process may no longer change its groups. Setting the real, effective and saved ids
  // together leaves none to switch back to.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
    return "cannot become the test user";
  }
  return "";
}

struct Owner {
  uid_t uid;
  gid_t gid;
};

// Looks at the entry itself and does not follow a symbolic link. On failure both ids are -1, which
// matches none of the expected owners, so a missing file fails the comparison.
Owner OwnerOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  }
  return {st.st_uid, st.st_gid};
}

TEST(ProcessTest, UserHostAndProcess) {
  WQBstr name = nullptr;
  ASSERT_EQ(WQSYS_GetEffectiveUserName(&name), S_OK);
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(Narrow(name), pw->pw_name);
  EXPECT_EQ(WQBSTR_Len(name), strlen(pw->pw_name));
  WQBSTR_Free(name);

  wchar_t* wide = nullptr;
  WQBstr counted = nullptr;
  // Process id 0 stands for the calling process, so both forms must give the same name as the
  // lookup above.
  ASSERT_EQ(WQPROC_GetProcessUserName(0, &wide, &counted), S_OK);
  EXPECT_EQ(Narrow(wide), pw->pw_name);
  EXPECT_EQ(Narrow(counted), pw->pw_name);
  free(wide);
  WQBSTR_Free(counted);

  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  wchar_t* hostName = nullptr;
  ASSERT_EQ(WQSYS_GetHostName(&hostName), S_OK);
  EXPECT_EQ(Narrow(hostName), host);
  free(hostName);

  EXPECT_EQ(WQPROC_GetProcessId(), static_cast<uint32_t>(getpid()));
  int root = -1;
  EXPECT_EQ(WQPROC_IsRootUser(&root), S_OK);
  // Measured against the real user id, while the user name above is measured against the effective
  // one.
  EXPECT_EQ(root, getuid() == 0 ? 1 : 0);
  EXPECT_EQ(WQPROC_GetSessionId(), static_cast<uint32_t>(getsid(0)));
  EXPECT_EQ(WQSYS_IsNotInDomain(), 0);
}

// Both host-name entries, in a UTS namespace of their own whose host name
// each case sets: the same code, the same text, and on failure the out
// value left alone.
TEST(ProcessTest, BothHostNameEntriesGiveTheSameAnswers) {
  using Entry = HRESULT (*)(wchar_t**);
  const std::pair<const char*, Entry> entries[] = {{"WQSYS_GetHostName", &WQSYS_GetHostName},
                                                   {"WQSYS_GetMachineName", &WQSYS_GetMachineName}};
  for (const auto& [name, entry] : entries) {
    EXPECT_EQ(entry(nullptr), E_INVALIDARG) << name;
  }
  struct Case {
    const char* what;
    std::string host;
    bool converts;
    std::wstring text;
  };
  const Case cases[] = {
      {"plain", "vyr-host.example", true, L"vyr-host.example"},
      {"the longest the system takes", std::string(64, 'h'), true, std::wstring(64, L'h')},
      {"UTF-8 in a UTF-8 locale", "h\xc3\xa9te", true, L"h\u00e9te"},
      {"a byte the locale cannot convert", "h\xff", false, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error = InChild([&]() -> std::string {
      // A separate UTS namespace keeps the host name of the machine untouched. Making one needs
      // privilege; an ordinary user can gain that by creating a user namespace in the same call,
      // where the system permits it.
      if (unshare(CLONE_NEWUTS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) return "skip";
      if (sethostname(c.host.data(), c.host.size()) != 0) return "skip";
      // The locale decides whether the bytes of the host name convert. It is changed in the child
      // only, so the other tests keep theirs.
      if (setlocale(LC_ALL, "C.UTF-8") == nullptr) return "no C.UTF-8 locale";
      std::string wrong;
      HRESULT first = S_OK;
      for (size_t i = 0; i < 2; ++i) {
        const auto& [name, entry] = entries[i];
        // A pointer that the entry cannot have allocated. It shows whether out was written, and it
        // must not be freed, hence the comparison before free below.
        wchar_t sentinel[] = L"untouched";
        wchar_t* out = sentinel;
        const HRESULT hr = entry(&out);
        if (i == 0) {
          first = hr;
        } else if (hr != first) {
          wrong += std::string(name) + " answers another code; ";
        }
        if (c.converts && (hr != S_OK || out == sentinel || out == nullptr || c.text != out)) {
          wrong += std::string(name) + " does not give the host name; ";
        }
        if (!c.converts && (SUCCEEDED(hr) || out != sentinel)) {
          wrong += std::string(name) + " does not fail cleanly; ";
        }
        if (out != sentinel) {
          free(out);
        }
      }
      return wrong;
    });
    // "skip" is the word agreed with the child for a missing ability of the system, as opposed to
    // a real error text.
    if (error == "skip") {
      GTEST_SKIP() << "no UTS namespace of its own here";
    }
    EXPECT_EQ(error, "");
  }
}

TEST(ProcessTest, ProgramPaths) {
  char target[4096];
  // readlink writes no terminator, so one byte is held back for the zero stored below.
  ssize_t n = readlink("/proc/self/exe", target, sizeof(target) - 1);
  ASSERT_GT(n, 0);
  target[n] = '\0';

  char* self = nullptr;
  ASSERT_EQ(WQPROC_GetSelfExePath(&self), S_OK);
  EXPECT_STREQ(self, target);
  free(self);

  wchar_t* image = nullptr;
  ASSERT_EQ(WQPROC_GetImagePath(0, &image), S_OK);
  // The image path is cut to 260 characters, unlike the one from WQPROC_GetSelfExePath above. The
  // expectation is cut the same way, so the test also holds for a program in a deep folder.
  EXPECT_EQ(Narrow(image), std::string(target).substr(0, 260));
  free(image);
  ASSERT_EQ(WQPROC_GetModuleFileName(nullptr, &image), S_OK);
  EXPECT_EQ(Narrow(image), std::string(target).substr(0, 260));
  free(image);
  int module = 0;
  // Only the null module, meaning the program itself, is supported; any other value is not looked
  // up.
  EXPECT_EQ(WQPROC_GetModuleFileName(&module, &image), E_NOTIMPL);

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  wchar_t* current = nullptr;
  ASSERT_EQ(WQPATH_GetCurrentDirectory(&current), S_OK);
  EXPECT_EQ(Narrow(current), cwd);
  free(current);
}

TEST(ProcessTest, ProcessNameFromTheProcessLister) {
  if (WQSYS_FindSystemProgram("ps").empty()) {
    GTEST_SKIP() << "no ps here (package procps)";
  }
  std::ifstream comm("/proc/self/comm");
  std::string expected;
  std::getline(comm, expected);
  wchar_t* name = WQPROC_GetProcessName(static_cast<uint32_t>(getpid()));
  ASSERT_NE(name, nullptr);
  std::string text = Narrow(name);
  free(name);
  // Line ends and padding from the lister's output may follow the name, and they are not part of
  // the comparison.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  EXPECT_EQ(text, expected);
  // A process that does not exist has no line.
  EXPECT_EQ(WQPROC_GetProcessName(0x7FFFFFF0u), nullptr);
}

// Without /proc (where the process lister finds nothing) our own name is
// still known: a trace's lines carry it.
TEST(ProcessTest, OwnNameWithoutProc) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "covering /proc needs root";
  }
  // Read before the fork, because the child covers /proc and could not find the expected name
  // afterwards.
  std::ifstream comm("/proc/self/comm");
  std::string expected;
  std::getline(comm, expected);
  const pid_t child = vyrtest::ForkAlone();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The mounts are made private before the tmpfs goes over /proc; otherwise the mount could
    // spread from the new namespace to the rest of the system. Exit status 3 marks a failed
    // preparation, 1 a wrong name.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "size=16k,mode=0555") != 0) {
      _exit(3);
    }
    wchar_t* name = WQPROC_GetProcessName(static_cast<uint32_t>(getpid()));
    const bool same = name != nullptr && Narrow(name) == expected;
    free(name);
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcessTest, OwnerOfAProcess) {
  // Linux process ids do not go beyond 4194304, so this one cannot belong to a running process.
  EXPECT_EQ(WQPROC_GetProcessOwner(0x7FFFFFF0u), nullptr);
  EXPECT_EQ(WQPROC_GetProcessOwner(1), nullptr);  // init belongs to root
  if (geteuid() != 0) {
    GTEST_SKIP() << "switching to another user needs root";
  }
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) {
    GTEST_SKIP() << "no user 'nobody' here";
  }
  // Copied out of the entry, since getpwnam returns storage that a later lookup may overwrite.
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  std::string error = InChild([&]() -> std::string {
    std::string e = BecomeUser(uid, gid);
    if (!e.empty()) return e;
    WQBstr owner = WQPROC_GetProcessOwner(static_cast<uint32_t>(getpid()));
    std::string got = Narrow(owner);
    WQBSTR_Free(owner);
    return got == "nobody" ? "" : "owner was " + got;
  });
  EXPECT_EQ(error, "");
}

TEST(ProcessTest, FileUsersListsOpeners) {
  if (WQSYS_FindSystemProgram("fuser").empty()) {
    GTEST_SKIP() << "no fuser here (package psmisc)";
  }
  vyrtest::TempDir dir;
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  // The name can only start with a hyphen if it is given relative to the current folder, so the
  // test moves there. It moves back at the end, before the folder is removed.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string path = dir / "-held";
  vyrtest::WriteFile(path, "x");
  std::wstring wide = L"-held";  // a relative name that looks like an option

  // Starting values that cannot be the right answer, so the zeros expected for an unopened file
  // must really have been stored.
  int32_t inUse = -1;
  uint32_t* pids = nullptr;
  uint32_t count = 99;
  ASSERT_EQ(WQPROC_GetFileUsers(wide.c_str(), &inUse, &pids, &count), S_OK);
  EXPECT_EQ(inUse, 0);
  EXPECT_EQ(count, 0u);
  free(pids);

  // This process is now the one holder, so exactly its own id is expected.
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  pids = nullptr;
  ASSERT_EQ(WQPROC_GetFileUsers(wide.c_str(), &inUse, &pids, &count), S_OK);
  close(fd);
  EXPECT_EQ(inUse, 1);
  ASSERT_EQ(count, 1u);  // each holder once
  EXPECT_EQ(pids[0], static_cast<uint32_t>(getpid()));
  free(pids);
  ASSERT_EQ(chdir(saved), 0);
}

TEST(ProcessTest, GuidTexts) {
  const GUID guid = {0x00000011, 0xA810, 0x2CA8, {0x88, 0x68, 0x7E, 0x3B, 0x9A, 0x0C, 0x41, 0xD5}};
  wchar_t* text = WQGUID_ToNewText(&guid);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}");
  free(text);
  WQBstr counted = WQGUID_ToNewBstr(&guid);
  ASSERT_NE(counted, nullptr);
  // 32 hexadecimal digits, four hyphens and two braces; the terminator is not counted. The first
  // field also shows the padding: 0x11 is written as 00000011.
  EXPECT_EQ(WQBSTR_Len(counted), 38u);
  EXPECT_STREQ(counted, L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}");
  WQBSTR_Free(counted);
  EXPECT_EQ(WQGUID_ToNewText(nullptr), nullptr);
  EXPECT_EQ(WQGUID_ToNewBstr(nullptr), nullptr);
}

TEST(ProcessTest, DeviceExists) {
  EXPECT_EQ(WQSYS_DeviceExists("null"), 0);  // /dev/null0 does not exist
  EXPECT_EQ(WQSYS_DeviceExists("../dev/null"), 0);
  EXPECT_EQ(WQSYS_DeviceExists(nullptr), 0);

  // Nodes in a folder of our own: what opens for reading and writing counts;
  // a FIFO without a reader must not block the probe.
  vyrtest::TempDir dir;
  ASSERT_EQ(WQSYS_SetDeviceFolder(dir.path().c_str()), S_OK);
  ASSERT_EQ(mkfifo((dir / "fifo0").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "folder0").c_str(), 0700), 0);
  vyrtest::WriteFile(dir / "0", "", 0600);
  // Making a device node needs root. For other users the node is not there, and the last row below
  // expects the answer 0.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((dir / "null0").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  }
  const struct {
    const char* name;
    int present;
  } rows[] = {{"fifo", 1}, {"", 1}, {"folder", 0}, {"absent", 0}, {"null", root ? 1 : 0}};
  // The probe adds a 0 to the name, so "fifo" looks for fifo0 and the empty name for the plain
  // file 0. A folder cannot be opened for writing and so does not count.
  for (const auto& row : rows) {
    EXPECT_EQ(WQSYS_DeviceExists(row.name), row.present) << row.name;
  }
  EXPECT_EQ(WQSYS_SetDeviceFolder("relative"), E_INVALIDARG);
  EXPECT_EQ(WQSYS_DeviceExists("fifo"), 1) << "a refused folder leaves the setting";
  // Null returns to the usual device folder, where the FIFO made above is no longer found. Without
  // this the setting would reach later tests and point to a removed folder.
  ASSERT_EQ(WQSYS_SetDeviceFolder(nullptr), S_OK);
  EXPECT_EQ(WQSYS_DeviceExists("fifo"), 0);
}

// --- identity switch ---------------------------------------------------------

constexpr uid_t kUserA = 4242;
// Plain numbers are enough here: chown and the id switches do not need an account to exist for
// them.
constexpr gid_t kGroupA = 4343;
constexpr uid_t kUserB = 5252;
constexpr gid_t kGroupB = 5353;

// Gives each test a folder that other users can enter. Assertions on owners then show under which
// identity a file was created, and those on geteuid and getegid whether the switch was undone.
class OwnerSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The other users must be able to reach the folders below.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }
  std::string MakeFolder(const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
    std::string path = dir_ / name;
    EXPECT_EQ(mkdir(path.c_str(), mode), 0);
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
    // mkdir reduces the mode by the umask, so the exact mode, such as 01777 for the shared folder,
    // is set afterwards.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  vyrtest::TempDir dir_;
};

TEST_F(OwnerSwitchTest, RootCreatesAsTheFolderOwner) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  std::string folder = MakeFolder("owned", kUserA, kGroupA, 0755);
  vyrtest::WriteFile(folder + "/old", "old");  // owned by root
  vyrtest::WriteFile(dir_ / "source", "copy me");

  struct Case {
    const char* what;
    std::function<HRESULT()> run;
    std::string created;
  } cases[] = {
      {"write", [&] { return WQFILE_WriteBuffer(Wide(folder + "/new").c_str(), "abc", 3); }, folder + "/new"},
      {"folder", [&] { return WQFILE_CreateDirectory(Wide(folder + "/d").c_str(), 0755); }, folder + "/d"},
      {"tree", [&] { return WQFILE_CreateDirectoryTree(Wide(folder + "/t/u/v").c_str(), 0755); }, folder + "/t/u"},
      {"copy",
       [&] { return WQFILE_Copy(Wide(dir_ / "source").c_str(), Wide(folder + "/copy").c_str(), 1); },
       folder + "/copy"},
  };
  for (const auto& c : cases) {
    // The calls run here in this process, not in a child, so ids left switched would affect all
    // that follows. Both are therefore checked after every call.
    ASSERT_EQ(c.run(), S_OK) << c.what;
    Owner owner = OwnerOf(c.created);
    EXPECT_EQ(owner.uid, kUserA) << c.what;
    EXPECT_EQ(owner.gid, kGroupA) << c.what;
    EXPECT_EQ(geteuid(), 0u) << c.what << ": ids not restored";
    EXPECT_EQ(getegid(), 0u) << c.what << ": ids not restored";
  }
  // The table checks the middle folder of the new tree and this line the last one: the levels
  // created on the way must get the owner as well.
  EXPECT_EQ(OwnerOf(folder + "/t/u/v").uid, kUserA);
  // Root's own file there is not given away: the folder's owner could
  // swap the replacement before it is renamed, so it is not rewritten.
  EXPECT_EQ(WQFILE_WriteBuffer(Wide(folder + "/old").c_str(), "xyz", 3), E_NOT_PERMITTED);
  EXPECT_EQ(OwnerOf(folder + "/old").uid, 0u);
  EXPECT_EQ(vyrtest::ReadFile(folder + "/old"), "old");
}

// Switches from several threads never mix: every file gets the owner of
// its own folder and the process ends as root.
TEST_F(OwnerSwitchTest, SwitchesFromThreadsAreSerialised) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  std::string a = MakeFolder("a", kUserA, kGroupA, 0755);
  std::string b = MakeFolder("b", kUserB, kGroupB, 0755);
  // An id change through the C library applies to all threads of the process. Two overlapping
  // switches would therefore create files for the wrong owner. The counter is atomic because four
  // threads add to it.
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& folder, int id) {
    for (int i = 0; i < 40; ++i) {
      std::string path = folder + "/f" + std::to_string(id) + "_" + std::to_string(i);
      if (FAILED(WQFILE_WriteBuffer(Wide(path).c_str(), "x", 1))) {
        ++failures;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Odd threads write to folder a and even ones to b, so two owners compete the whole time.
    // Their number is part of the file name, which keeps the 160 files apart.
    threads.emplace_back(writer, t % 2 ? a : b, t);
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 40; ++i) {
      std::string folder = t % 2 ? a : b;
      Owner owner = OwnerOf(folder + "/f" + std::to_string(t) + "_" + std::to_string(i));
      ASSERT_EQ(owner.uid, t % 2 ? kUserA : kUserB) << t << "/" << i;
    }
  }
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(getegid(), 0u);
}

// Without privilege the switch is refused, the file is still written (as
// the user who runs), and the ids stay what they were.
TEST_F(OwnerSwitchTest, UnprivilegedUserWritesAsItself) {
  std::string shared;
  // The ids are fixed before the child starts: those of the runner, or the first test user when
  // the runner is root and can drop to it.
  uid_t runAs = geteuid();
  gid_t groupAs = getegid();
  if (geteuid() == 0) {
    // Root's sticky folder: the other user may neither switch to root nor
    // rename what they write there.
    shared = MakeFolder("shared", 0, 0, 01777);
    runAs = kUserA;
    groupAs = kGroupA;
  } else {
    shared = dir_.path();
  }
  std::string error = InChild([&]() -> std::string {
    if (geteuid() == 0) {
      std::string e = BecomeUser(runAs, groupAs);
      if (!e.empty()) return e;
    }
    std::string path = shared + "/mine";
    HRESULT hr = WQFILE_WriteBuffer(Wide(path).c_str(), "data", 4);
    if (hr != S_OK) return "write failed";
    Owner owner = OwnerOf(path);
    if (owner.uid != runAs) return "file owned by " + std::to_string(owner.uid);
    if (geteuid() != runAs || getegid() != groupAs) return "ids changed";
    if (runAs != 0) {
      // Any id other than its own must be refused. WQPROC_RestoreIds is called after the refusal
      // too, and the ids must come out unchanged.
      HRESULT refused = WQPROC_SetEffectiveIds(runAs + 1, groupAs);
      WQPROC_RestoreIds();
      if (refused != E_NOT_PERMITTED) return "switch to another user not refused";
      if (geteuid() != runAs) return "ids changed after refusal";
    }
    return "";
  });
  EXPECT_EQ(error, "");
}

// The same through a user namespace, where this user is root over a
// single id: switching to the owner of its own folders works, to an id
// outside the namespace is refused.
TEST_F(OwnerSwitchTest, InsideAUserNamespace) {
  // Taken before the namespace is entered, because inside it the process sees other numbers. They
  // are needed for the maps and for the owner check at the end.
  uid_t outer = geteuid();
  gid_t outerGroup = getegid();
  std::string folder = dir_.path();
  std::string error = InChild([&]() -> std::string {
    if (unshare(CLONE_NEWUSER) != 0) return "skip";
    auto put = [](const char* file, const std::string& text) {
      int fd = open(file, O_WRONLY);
      if (fd < 0) return false;
      bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      close(fd);
      return ok;
    };
    // The kernel demands this before an unprivileged process may write its gid_map. The result is
    // not looked at, as the map write below fails if the step was needed and did not work.
    put("/proc/self/setgroups", "deny");
    // A map line holds the first id inside, the first id outside and the length. Here id 0 inside
    // is the runner's own id outside, and no other id exists, which is why the switch to id 1
    // below has to fail.
    if (!put("/proc/self/uid_map", "0 " + std::to_string(outer) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(outerGroup) + " 1")) {
      return "skip";
    }
    if (WQPROC_BecomeOwnerOf(Wide(folder).c_str()) != S_OK) return "switch to own folder failed";
    WQPROC_RestoreIds();
    if (WQPROC_SetEffectiveIds(1, 1) == S_OK) return "switch to an unmapped id succeeded";
    WQPROC_RestoreIds();
    if (geteuid() != 0) return "ids not restored";
    if (WQFILE_WriteBuffer(Wide(folder + "/ns").c_str(), "n", 1) != S_OK) return "write failed";
    return "";
  });
  if (error == "skip") {
    GTEST_SKIP() << "user namespaces are not available here";
  }
  EXPECT_EQ(error, "");
  // Seen from outside the namespace again, the file written by its root belongs to the user who
  // ran the test.
  EXPECT_EQ(OwnerOf(dir_ / "ns").uid, outer);
}

// --- callback with a time-out ------------------------------------------------

// Releases are counted; a test waits for all it expects before it ends, so
// no worker of one test touches the next one.
std::atomic<int> g_released{0};
WQEvent* g_releasedEvent = nullptr;
// May run on the worker's thread. The count goes up before the event is set, so a test that wakes
// finds the new count.
void Release(void* data) {
  free(data);
  ++g_released;
  WQSYNC_SetEvent(g_releasedEvent);
}

WQEvent* g_gate = nullptr;
std::atomic<int> g_calls{0};

// Returns a success code other than S_OK, to show that the caller gets S_OK all the same. The
// input "hello" with its terminator takes 6 of the 16 bytes allocated for the output.
HRESULT FillOutput(void* input, void* output) {
  ++g_calls;
  strcpy(static_cast<char*>(output), static_cast<char*>(input));
  return S_FALSE;
}
HRESULT Fail(void*, void*) {
  ++g_calls;
  return E_DENIED;
}
// Reports a time-out by itself, so the handling of one can be tested without waiting for a real
// one.
HRESULT ReportTimeout(void*, void*) {
  ++g_calls;
  return E_TIMEOUT;
}
HRESULT WaitForGate(void*, void*) {
  ++g_calls;
  WQSYNC_WaitEvent(g_gate, WQ_INFINITE);
  return S_OK;
}

class TimedCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released = 0;
    g_calls = 0;
    ASSERT_EQ(WQSYNC_CreateEvent(nullptr, 1, 0, nullptr, &g_releasedEvent), S_OK);
    WQTHR_SetTimedCallStamps(nullptr);
  }
  void TearDown() override {
    WQTHR_SetTimedCallStamps(nullptr);
    // A test must have waited for all its releases by now, because a worker that still calls
    // Release would use the event after it is closed.
    WQSYNC_CloseEvent(g_releasedEvent);
    g_releasedEvent = nullptr;
  }
  // Both buffers come from the heap, as Release passes them to free. Running the call hands them
  // over: the caller gets the output back on success only.
  static WQTimedCall Call(WQTimedCallback callback, uint32_t timeout) {
    WQTimedCall call = {};
    call.callback = callback;
    call.releaseInput = Release;
    call.releaseOutput = Release;
    call.input = strdup("hello");
    call.output = calloc(16, 1);
    call.timeoutMs = timeout;
    return call;
  }
  // The count is compared again after each reset, so a release between the wait and the reset is
  // not missed: it has already been counted. The final check catches a buffer released once too
  // often.
  static void WaitForReleases(int n) {
    while (g_released.load() < n) {
      WQSYNC_WaitEvent(g_releasedEvent, WQ_INFINITE);
      WQSYNC_ResetEvent(g_releasedEvent);
    }
    EXPECT_EQ(g_released.load(), n);
  }
};

TEST_F(TimedCallTest, SuccessHandsTheOutputBack) {
  WQTimedCall call = Call(FillOutput, WQ_INFINITE);
  ASSERT_EQ(WQTHR_RunWithTimeout(&call), S_OK);  // S_FALSE counts as success
  ASSERT_NE(call.output, nullptr);
  EXPECT_STREQ(static_cast<char*>(call.output), "hello");
  free(call.output);
  WaitForReleases(1);  // the input only
}

TEST_F(TimedCallTest, FailureReleasesEverything) {
  WQTimedCall call = Call(Fail, WQ_INFINITE);
  EXPECT_EQ(WQTHR_RunWithTimeout(&call), E_DENIED);
  // After a failure both pointers are cleared, so the caller holds nothing that has been released.
  EXPECT_EQ(call.output, nullptr);
  EXPECT_EQ(call.input, nullptr);
  WaitForReleases(2);
}

TEST_F(TimedCallTest, SlowCallbackTimesOutAndWorkerCleansUp) {
  ASSERT_EQ(WQSYNC_CreateEvent(nullptr, 1, 0, nullptr, &g_gate), S_OK);
  // The gate is still closed, so the callback cannot return in time and the 30 ms limit must take
  // effect.
  WQTimedCall call = Call(WaitForGate, 30);
  EXPECT_EQ(WQTHR_RunWithTimeout(&call), E_TIMEOUT);
  EXPECT_EQ(g_released.load(), 0);  // still the worker's
  WQSYNC_SetEvent(g_gate);          // the callback returns late
  WaitForReleases(2);
  // The worker has released both, so it is past the gate.
  WQSYNC_CloseEvent(g_gate);
  g_gate = nullptr;
}

TEST_F(TimedCallTest, MissingCallbackReleasesAtOnce) {
  WQTimedCall call = Call(nullptr, WQ_INFINITE);
  EXPECT_EQ(WQTHR_RunWithTimeout(&call), E_INVALIDARG);
  // Read without waiting: with no callback there is no worker, and the buffers are released before
  // the call returns.
  EXPECT_EQ(g_released.load(), 2);
  EXPECT_EQ(WQTHR_RunWithTimeout(nullptr), E_INVALIDARG);
}

// In-memory stamp store standing in for the registry.
std::mutex g_stampLock;
std::map<std::wstring, WQFileTime> g_stampStore;
// The answer of OpenKey, which a test changes to make the store fail.
HRESULT g_openResult = S_OK;
HRESULT OpenKey() { return g_openResult; }
HRESULT ReadStamp(const wchar_t* name, WQFileTime* stamp) {
  std::lock_guard<std::mutex> guard(g_stampLock);
  auto it = g_stampStore.find(name);
  if (it == g_stampStore.end()) return E_FILE_NOT_FOUND;
  *stamp = it->second;
  return S_OK;
}
void WriteStamp(const wchar_t* name, WQFileTime stamp) {
  std::lock_guard<std::mutex> guard(g_stampLock);
  g_stampStore[name] = stamp;
}

TEST_F(TimedCallTest, BackoffStampBlocksForItsPeriod) {
  WQTimedCallStamps stamps = {OpenKey, ReadStamp, WriteStamp};
  WQTHR_SetTimedCallStamps(&stamps);
  g_stampStore.clear();
  g_openResult = S_OK;

  // A callback that reports a time-out sets the stamp.
  WQTimedCall call = Call(ReportTimeout, WQ_INFINITE);
  call.stampName = L"Probe";
  // 400 seconds, long enough that the next call certainly falls within the period.
  call.backoffMs = 400000;
  EXPECT_EQ(WQTHR_RunWithTimeout(&call), E_TIMEOUT);
  ASSERT_EQ(g_stampStore.count(L"Probe"), 1u);
  EXPECT_EQ(g_calls.load(), 1);

  // Within the period the callback does not run at all.
  WQTimedCall again = Call(FillOutput, WQ_INFINITE);
  again.stampName = L"Probe";
  again.backoffMs = 400000;
  // A blocked call answers like a real time-out. Only the unchanged number of calls shows that the
  // callback was not run.
  EXPECT_EQ(WQTHR_RunWithTimeout(&again), E_TIMEOUT);
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_EQ(again.output, nullptr);

  WQFileTime now = 0;
  WQTIME_GetSystemTimeAsFileTime(&now);
  // The rows lie on either side of the 400000 ms period: 500000 ms old lets the call through, 1000
  // ms old blocks it. A stamp from the future does not block, or a clock set back could hold up
  // calls far longer than the period.
  struct Case {
    const char* what;
    WQFileTime stamp;
    HRESULT expected;
  } cases[] = {
      {"stamp from the future (clock set back)", now + WQTIME_UNITS_PER_DAY, S_OK},
      {"stamp older than the period", now - 500000 * WQTIME_UNITS_PER_MS, S_OK},
      {"stamp inside the period", now - 1000 * WQTIME_UNITS_PER_MS, E_TIMEOUT},
  };
  for (const auto& c : cases) {
    // Written anew for each row, so the outcome does not depend on what earlier calls left in the
    // store.
    g_stampStore[L"Probe"] = c.stamp;
    WQTimedCall probe = Call(FillOutput, WQ_INFINITE);
    probe.stampName = L"Probe";
    probe.backoffMs = 400000;
    EXPECT_EQ(WQTHR_RunWithTimeout(&probe), c.expected) << c.what;
    free(probe.output);
  }


  // A store that cannot be opened stops the call before the callback.
  g_openResult = E_DENIED;
  int before = g_calls.load();
  WQTimedCall blocked = Call(FillOutput, WQ_INFINITE);
  // This call names no stamp, yet the store is opened first and its error is returned unchanged.
  EXPECT_EQ(WQTHR_RunWithTimeout(&blocked), E_DENIED);
  EXPECT_EQ(g_calls.load(), before);
  EXPECT_EQ(blocked.output, nullptr);
  EXPECT_EQ(blocked.input, nullptr);
  // Two runs that failed, two blocked, two with success (input only), and
  // the store that could not be opened.
  WaitForReleases(2 + 2 + 1 + 1 + 2 + 2);
}

// --- suspend permission ------------------------------------------------------

TEST(SuspendPermissionTest, WritesAndSwitchesTheFile) {
  if (geteuid() != 0) {
    // Without root the answer is E_DENIED, and the test ends before it redirects the folder or
    // writes a file.
    EXPECT_EQ(WQSYS_EnsureSuspendPermissionFile(0), E_DENIED);
    GTEST_SKIP() << "the file is written by root only";
  }
  vyrtest::TempDir dir;
  WQSYS_SetSuspendPermissionFolder(dir.path().c_str());
  std::string path = dir / "com.korvo.suspend.pkla";
  const std::string defaultText =
      "[Suspend]\nIdentity=unix-user:*\nAction=org.freedesktop.upower.suspend\nResultActive=yes";

  ASSERT_EQ(WQSYS_EnsureSuspendPermissionFile(0), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(path), defaultText);
  EXPECT_EQ(defaultText.size(), 85u);

  vyrtest::WriteFile(path, "[Suspend]\nResultActive=YES\n");
  // A file that can be read as settings is left as it is, down to the spelling "YES". The default
  // text is only for a missing file.
  ASSERT_EQ(WQSYS_EnsureSuspendPermissionFile(0), S_OK);  // kept
  EXPECT_EQ(vyrtest::ReadFile(path), "[Suspend]\nResultActive=YES\n");
  // The argument works in reverse to the file's value: 1 writes "no" and 0 writes "yes".
  ASSERT_EQ(WQSYS_SetSuspendPermission(1), S_OK);
  EXPECT_NE(vyrtest::ReadFile(path).find("ResultActive=no"), std::string::npos);

  vyrtest::WriteFile(path, "not [ an ini file");
  // A file that is not valid settings text is replaced by the default entries before the value is
  // switched, so the Action line is back as well.
  ASSERT_EQ(WQSYS_SetSuspendPermission(1), S_OK);
  std::string text = vyrtest::ReadFile(path);
  EXPECT_NE(text.find("Action=org.freedesktop.upower.suspend"), std::string::npos);
  EXPECT_NE(text.find("ResultActive=no"), std::string::npos);

  ASSERT_EQ(WQSYS_SetSuspendPermission(0), S_OK);
  EXPECT_NE(vyrtest::ReadFile(path).find("ResultActive=yes"), std::string::npos);
  WQSYS_SetSuspendPermissionFolder(nullptr);
}

}  // namespace

}  // namespace process_test
