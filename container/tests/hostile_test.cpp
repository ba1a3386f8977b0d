// Containers in the hands of a hostile user: paths that are no container
// file (a FIFO, a folder, a device, other bytes, an empty file, links), a
// file system that runs full under every writing step, several processes
// on one file at once, and awkward entry names and data.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "container/wqencfile.h"
#include "container/wqvyr.h"
#include "foundation/wqfile.h"
#include "handle/handle_util.h"
#include "yfs_test.h"

using namespace yfstest;

namespace {

TEST(HostileSandbox, RunsInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  RunSuitesInSandbox("Hostile.*");
}

std::string N(const std::wstring& w) { return std::string(w.begin(), w.end()); }

bool Exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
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

}  // namespace
