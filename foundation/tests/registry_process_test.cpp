// The registry files between processes: concurrent writers in forked
// processes, and the files under /etc/korvo in a private mount namespace.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "registry_fixture.h"

namespace registry_process_test {

namespace {

using regtest::Key;
using regtest::RegistryTest;

std::set<std::wstring> ValueNames(uint64_t parent, const wchar_t* path) {
  std::set<std::wstring> names;
  Key key;
  EXPECT_EQ(WQREG_OpenKey(key.get(), parent, path, KEY_READ), S_OK);
  wchar_t* name = nullptr;
  uint32_t type = 0;
  for (uint32_t i = 0; WQREG_EnumValue(key.get(), i, &name, &type) == S_OK; ++i) {
    names.insert(name);
    free(name);
  }
  return names;
}

// Runs write(p) in `processes` forked processes that all start at once;
// each must succeed.
void RunWritersAtOnce(int processes, const std::function<bool(int)>& write) {
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) != 1) {
        _exit(2);
      }
      _exit(write(p) ? 0 : 1);
    }
    children.push_back(child);
  }
  close(start[0]);
  const std::string go(static_cast<size_t>(processes), 'g');
  ASSERT_EQ(::write(start[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
  close(start[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

// Each process writes values of its own into one key of one file, all at the
// same time, starting from a file that does not exist yet. Every value of
// both must be in the file at the end: no writer may save over a change it
// has not read.
TEST_F(RegistryTest, ConcurrentProcessesKeepEachOthersChanges) {
  constexpr int kProcesses = 3;
  constexpr int kValues = 30;
  RunWritersAtOnce(kProcesses, [&](int p) {
    for (int n = 0; n < kValues; ++n) {
      std::wstring name = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(n);
      // Same size and same second as the other writers' saves.
      if (FAILED(WQREG_WriteDwordAt(WQREG_HKEY_MACHINE_PRODUCT, L"Shared", name.c_str(), n))) {
        return false;
      }
    }
    return true;
  });
  std::set<std::wstring> names = ValueNames(WQREG_HKEY_MACHINE_PRODUCT, L"Shared");
  EXPECT_EQ(names.size(), static_cast<size_t>(kProcesses * kValues));
  for (int p = 0; p < kProcesses; ++p) {
    for (int n = 0; n < kValues; ++n) {
      std::wstring name = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(n);
      EXPECT_EQ(names.count(name), 1u) << "lost: p" << p << "_" << n;
    }
  }
}

// Two processes that keep one key open and save through it, as the saved
// generator state is, each a value of the same size again and again and
// values of their own: at the end every value of both is in the file, in
// the user's file as in the machine's.
TEST_F(RegistryTest, ProcessesSavingThroughAKeyTheyKeepOpenKeepEachOthersValues) {
  constexpr int kProcesses = 2;
  constexpr int kValues = 30;
  for (const uint64_t root : {WQREG_HKEY_USER_PRODUCT, WQREG_HKEY_MACHINE_PRODUCT}) {
    SCOPED_TRACE(root == WQREG_HKEY_USER_PRODUCT ? "the user's file" : "the machine file");
    {
      Key made;
      ASSERT_EQ(WQREG_CreateKey(made.get(), root, nullptr, KEY_READ_WRITE), S_OK);
    }
    RunWritersAtOnce(kProcesses, [&](int p) {
      Key key;
      if (WQREG_OpenKey(key.get(), root, nullptr, KEY_READ_WRITE) != S_OK) {
        return false;
      }
      const std::wstring state = L"state" + std::to_wstring(p);
      for (int n = 0; n < kValues; ++n) {
        const uint8_t bytes[8] = {static_cast<uint8_t>(p), static_cast<uint8_t>(n)};
        const std::wstring own = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(n);
        if (FAILED(WQREG_SetBinary(key.get(), state.c_str(), bytes, sizeof bytes)) ||
            FAILED(WQREG_SetBinary(key.get(), own.c_str(), bytes, sizeof bytes))) {
          return false;
        }
      }
      return true;
    });
    const std::set<std::wstring> names = ValueNames(root, nullptr);
    for (int p = 0; p < kProcesses; ++p) {
      EXPECT_EQ(names.count(L"state" + std::to_wstring(p)), 1u) << "lost: state" << p;
      for (int n = 0; n < kValues; ++n) {
        EXPECT_EQ(names.count(L"p" + std::to_wstring(p) + L"_" + std::to_wstring(n)), 1u)
            << "lost: p" << p << "_" << n;
      }
    }
  }
}

// A reader in another process sees each version whole: never a file cut
// short by a writer.
TEST_F(RegistryTest, ReadersNeverSeeHalfWrittenFiles) {
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_USERS, L"k", L"v", L"start"), S_OK);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int n = 0; n < 40; ++n) {
      std::wstring text(200 + n * 37, L'x');
      if (FAILED(WQREG_WriteStringAt(WQREG_HKEY_USERS, L"k", L"v", text.c_str()))) {
        _exit(1);
      }
    }
    _exit(0);
  }
  int failures = 0;
  for (int n = 0; n < 200; ++n) {
    // A fresh load every round.
    ASSERT_EQ(WQREG_SetFilePaths(wideMachine_.c_str(), wideUser_.c_str(), nullptr), S_OK);
    ASSERT_EQ(WQREG_SetFilePaths(wideMachine_.c_str(), wideUser_.c_str(), wideUsers_.c_str()), S_OK);
    wchar_t* text = nullptr;
    if (FAILED(WQREG_ReadStringAt(WQREG_HKEY_USERS, L"k", L"v", &text))) {
      ++failures;
    }
    free(text);
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(regtest::Exists(users_ + ".unreadable"));
}

std::string SelfPath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Runs inside the namespace that the test below sets up.
TEST(RegistrySandbox, Child) {
  if (getenv("VYR_REGISTRY_SANDBOX_CHILD") == nullptr) {
    GTEST_SKIP() << "runs only inside the private mount namespace";
  }
  ASSERT_TRUE(regtest::Exists("/etc/korvo/marker")) << "not the test's /etc/korvo";
  std::string home = getenv("HOME");
  ASSERT_EQ(mkdir((home + "/.korvo").c_str(), 0755), 0);
  std::wstring user = regtest::Wide(home + "/.korvo/korvo.registry");
  ASSERT_EQ(WQREG_SetFilePaths(L"/etc/korvo/korvo.registry", user.c_str(), L"/etc/korvo/users.registry"), S_OK);
  ASSERT_EQ(WQREG_SetProductKeyPath(L"vyr_pro"), S_OK);
  ASSERT_EQ(WQREG_WriteDwordAt(WQREG_HKEY_MACHINE_PRODUCT, L"Specials", L"Special1", 1), S_OK);
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_USER_PRODUCT, L"LDAPUsers", L"Main", L"alice"), S_OK);
  ASSERT_EQ(WQREG_WriteInt64At(WQREG_HKEY_USERS_PRODUCT, L"Misc", L"Stamp", 42), S_OK);
  uint32_t special = 0;
  ASSERT_EQ(WQREG_ReadDwordAt(WQREG_HKEY_MACHINE_PRODUCT, L"Specials", L"Special1", &special), S_OK);
  EXPECT_EQ(special, 1u);
  uint64_t stamp = 0;
  ASSERT_EQ(WQREG_ReadInt64At(WQREG_HKEY_USERS_PRODUCT, L"Misc", L"Stamp", &stamp), S_OK);
  EXPECT_EQ(stamp, 42u);
}

TEST(RegistrySandbox, FilesUnderEtcKorvo) {
  if (getenv("VYR_REGISTRY_SANDBOX_CHILD") != nullptr) {
    GTEST_SKIP() << "the child runs only its own part";
  }
  bool realMachineFile = regtest::Exists("/etc/korvo/korvo.registry");
  vyrtest::TempDir etc;
  vyrtest::TempDir home;
  vyrtest::WriteFile(etc / "marker", "");
  vyrtest::ProcessResult run =
      vyrtest::RunSandboxed(etc.path(), "", home.path(), {SelfPath(), "--gtest_filter=RegistrySandbox.Child"}, "",
                            {"VYR_REGISTRY_SANDBOX_CHILD=1"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  for (const std::string& file : {etc / "korvo.registry", etc / "users.registry", home / ".korvo/korvo.registry"}) {
    ASSERT_TRUE(regtest::Exists(file)) << file;
    regtest::ExpectReadable(file);
  }
  EXPECT_NE(vyrtest::ReadFile(etc / "korvo.registry").find("<regdword name=\"Special1\">1</regdword>"),
            std::string::npos);
  EXPECT_NE(vyrtest::ReadFile(home / ".korvo/korvo.registry").find("<regsz name=\"Main\">alice</regsz>"),
            std::string::npos);
  EXPECT_NE(vyrtest::ReadFile(etc / "users.registry").find("<regbinary name=\"Stamp\">KgAAAAAAAAA=</regbinary>"),
            std::string::npos);
  EXPECT_EQ(regtest::Exists("/etc/korvo/korvo.registry"), realMachineFile) << "the real /etc was touched";
}

}  // namespace

}  // namespace registry_process_test
