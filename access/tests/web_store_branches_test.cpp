// Access-file folders that are web stores, reached through the services the
// web layer installs: here a stand-in that keeps the store's files in a local
// folder and can be switched off like a server that went down. The resolver
// loads from the store and refreshes the caches, falls back to the caches
// when the store does not answer, never makes a local folder of the
// address, says once that the store cannot be reached, and the personal
// access file is kept in step with the store's copy.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "access/wqaccweb.h"
#include "folders_sandbox.h"
#include "foundation/wqfile.h"
#include "testenv.h"

namespace web_store_branches_test {

namespace {

using accesstest::Exists;
using accesstest::InSandbox;
using accesstest::kMinute;
using accesstest::N;
using accesstest::W;

const wchar_t kStore[] = L"https://team.store.test/sites/af/Shared";

// The stand-in's state: the store's folder, whether it answers, what it
// was asked.
struct FakeWeb {
  std::string folder;
  bool up = true;
  int connects = 0;
  int loads = 0;
  std::vector<std::pair<std::wstring, HRESULT>> reported;
} g_web;

struct Store {
  std::string folder;
};

std::string FileOf(void* store, const wchar_t* name) { return static_cast<Store*>(store)->folder + "/" + N(name); }

const WQACCWebStoreServices kServices = {
    [](const wchar_t* location) -> int32_t { return wcsncmp(location, L"https://", 8) == 0 ? 1 : 0; },
    [](const wchar_t* location, uint32_t, void** store) -> HRESULT {
      ++g_web.connects;
      if (!g_web.up || wcscmp(location, kStore) != 0) {
        return E_WQ_UNKNOWN_NETWORK_ERROR;
      }
      *store = new Store{g_web.folder};
      return S_OK;
    },
    [](void* store, const wchar_t* name) -> int32_t { return Exists(FileOf(store, name)) ? 1 : 0; },
    [](void* store, const wchar_t* name, WQFileTime* time) -> HRESULT {
      struct stat st{};
      if (stat(FileOf(store, name).c_str(), &st) != 0) {
        return E_NOTFOUND;
      }
      return WQTIME_TimespecToFileTime(&st.st_mtim, time);
    },
    [](void* store, const wchar_t* name, uint32_t, uint32_t origin, iAccessFile** file) -> HRESULT {
      ++g_web.loads;
      std::string bytes;
      if (!Exists(FileOf(store, name))) {
        return E_NOTFOUND;
      }
      bytes = vyrtest::ReadFile(FileOf(store, name));
      WQComPtr<iAccessFile> loaded;
      HRESULT hr = WQACC_CreateAccessFile(loaded.Put());
      if (SUCCEEDED(hr)) {
        hr = loaded->LoadFromMemory(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                                    name, origin);
      }
      if (SUCCEEDED(hr)) {
        *file = loaded.Detach();
      }
      return hr;
    },
    [](void* store, const wchar_t* name, const wchar_t* localPath) -> HRESULT {
      return WQFILE_Copy(W(FileOf(store, name)).c_str(), localPath, 0);
    },
    [](void* store, const wchar_t* name, const wchar_t* localPath) -> HRESULT {
      return WQFILE_Copy(localPath, W(FileOf(store, name)).c_str(), 0);
    },
    [](void* store) { delete static_cast<Store*>(store); },
    [](const wchar_t* location, HRESULT result) { g_web.reported.emplace_back(location, result); },
};

TEST(WebStoreBranches, RunInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  accesstest::RunSelfInSandbox("WebStoreInSandbox.*");
}

TEST(WebStoreBranches, NoServicesNoWebStore) {
  WQACC_SetWebStoreServices(nullptr);
  EXPECT_EQ(WQACC_IsWebStoreLocation(kStore), 0);
  WQACCWebStore store;
  EXPECT_EQ(store.Connect(kStore, 0), E_NOTIMPL);
  EXPECT_FALSE(store.Holds(L"a.yaf"));
  WQBstr address = nullptr;
  for (const wchar_t* location : {L"https://h/s/l", L"https://h/s/l/", L"https://h/s/l\\"}) {
    ASSERT_EQ(WQACC_WebStoreAddress(location, L"a.yaf", &address), S_OK);
    EXPECT_EQ(N(address), "https://h/s/l/a.yaf");
    WQBSTR_Free(address);
  }
}

class WebStoreInSandbox : public accesstest::PersonalFolders {
 protected:
  void SetUp() override {
    PersonalFolders::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    g_web = FakeWeb{};
    g_web.folder = dir_ / "server";
    ASSERT_EQ(mkdir(g_web.folder.c_str(), 0700), 0);
    WQACC_SetWebStoreServices(&kServices);
    SetString(kWQPolicyAccessFilesLocation, kStore);
  }
  void TearDown() override {
    WQACC_SetWebStoreServices(nullptr);
    PersonalFolders::TearDown();
  }
};

TEST_F(WebStoreInSandbox, ResolverLoadsFromTheStoreAndFallsBackToTheCache) {
  const auto id = Write(g_web.folder + "/team.yaf", L"Team");
  WQAccessFileFolders folders;
  ASSERT_EQ(WQACC_GetAccessFileFolders(&folders, nullptr), S_OK);
  ASSERT_EQ(folders.count, 1u);
  EXPECT_EQ(N(folders.main), N(kStore));
  WQACC_FreeAccessFileFolders(&folders);
  EXPECT_FALSE(Exists("https:")) << "the address became a local folder";

  // The folder loader has no path to the store.
  WQComPtr<iAccessFile> direct;
  EXPECT_EQ(WQACC_LoadAccessFileFromFolder(kStore, L"team.yaf", 0, eWQAFOrigin_AccessFileFolder, nullptr,
                                           direct.Put(), nullptr),
            E_FILE_NOT_FOUND);

  Resolved r = Resolve(L"team.yaf", &id, 0);
  ASSERT_EQ(r.result, S_OK);
  EXPECT_EQ(r.origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
  EXPECT_EQ(r.path, N(kStore) + "/team.yaf");
  EXPECT_EQ(r.label, "Team");
  for (const char* cache : {"cache1", "cache2"}) {
    EXPECT_TRUE(vyrtest::ReadFile(dir_ / (std::string(cache) + "/team.yaf")) == vyrtest::ReadFile(g_web.folder + "/team.yaf"))
        << cache;
  }
  EXPECT_TRUE(g_web.reported.empty());
  // Another id under that name in the store is no match.
  const std::vector<uint8_t> otherId(16, 7);
  EXPECT_EQ(Resolve(L"team.yaf", &otherId, eWQResolve_NoCache).result, E_FILE_NOT_FOUND);

  // The store goes down: the cached copy answers, the store is stamped and
  // the host hears once that it cannot be reached.
  g_web.up = false;
  for (int i = 0; i < 2; ++i) {
    r = Resolve(L"team.yaf", &id, eWQResolve_NoDelayedLoad);
    ASSERT_EQ(r.result, S_OK);
    EXPECT_EQ(r.origin, static_cast<uint32_t>(eWQAFOrigin_CacheFolder));
    EXPECT_EQ(r.path, dir_ / "cache1/team.yaf");
  }
  EXPECT_NE(Stamp(N(kStore)), 0u);
  ASSERT_EQ(g_web.reported.size(), 1u);
  EXPECT_EQ(g_web.reported[0].first, kStore);
  EXPECT_EQ(g_web.reported[0].second, E_WQ_UNKNOWN_NETWORK_ERROR);
  EXPECT_EQ(Resolve(L"absent.yaf", nullptr, eWQResolve_NoDelayedLoad).result, E_FILE_NOT_FOUND);
}

TEST_F(WebStoreInSandbox, CacheRefreshFromTheStore) {
  Write(g_web.folder + "/team.yaf");
  EXPECT_EQ(WQACC_CopyFolderFileToCacheFolders(kStore, L"absent.yaf"), E_FILE_NOT_FOUND);
  ASSERT_EQ(WQACC_CopyFolderFileToCacheFolders(kStore, L"team.yaf"), S_OK);
  EXPECT_TRUE(vyrtest::ReadFile(dir_ / "cache2/team.yaf") == vyrtest::ReadFile(g_web.folder + "/team.yaf"));
  // A link left in a cache folder is replaced, never written through.
  const std::string victim = dir_ / "victim";
  vyrtest::WriteFile(victim, "keep", 0644);
  ASSERT_EQ(unlink((dir_ / "cache1/team.yaf").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir_ / "cache1/team.yaf").c_str()), 0);
  ASSERT_EQ(WQACC_CopyFolderFileToCacheFolders(kStore, L"team.yaf"), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(victim), "keep");
  EXPECT_FALSE(S_ISLNK(accesstest::ModeOf(dir_ / "cache1/team.yaf")));
  g_web.up = false;
  EXPECT_EQ(WQACC_CopyFolderFileToCacheFolders(kStore, L"team.yaf"), E_WQ_UNKNOWN_NETWORK_ERROR);
}

TEST_F(WebStoreInSandbox, PersonalFileKeptInStepWithTheStore) {
  const std::string local = personal_ + "/alice.yaf", remote = g_web.folder + "/alice.yaf";
  const WQFileTime now = Now();
  const auto id = Write(local, L"older");
  Write(remote, L"newer", 0, &id);
  SetTime(local, now - 60 * kMinute);
  SetTime(remote, now - 10 * kMinute);

  // The store's copy is newer: it comes down, and the sync time is its time.
  WQBstr path = nullptr;
  uint32_t origin = 0;
  ASSERT_EQ(SyncPersonalAccessFile(L"alice.yaf", 1, &path, &origin), S_OK);
  EXPECT_EQ(origin, static_cast<uint32_t>(eWQAFOrigin_Personal));
  EXPECT_EQ(N(path), local);
  WQBSTR_Free(path);
  EXPECT_TRUE(vyrtest::ReadFile(local) == vyrtest::ReadFile(remote));

  // The local copy changes: it goes up, under the store's address.
  Write(local, L"edited", 0, &id);
  SetTime(local, now);
  ASSERT_EQ(SyncPersonalAccessFile(L"alice.yaf", 1, &path, &origin), S_OK);
  EXPECT_EQ(origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
  EXPECT_EQ(N(path), N(kStore) + "/alice.yaf");
  WQBSTR_Free(path);
  EXPECT_TRUE(vyrtest::ReadFile(remote) == vyrtest::ReadFile(local));

  // Another access file under the name in the store is left alone.
  Write(remote, L"stranger");
  SetTime(remote, now + kMinute);
  const std::string stranger = vyrtest::ReadFile(remote);
  EXPECT_EQ(SyncPersonalAccessFile(L"alice.yaf", 1, nullptr, nullptr), S_FALSE);
  EXPECT_TRUE(vyrtest::ReadFile(remote) == stranger);

  // An unreachable store counts as an unreachable main folder.
  g_web.up = false;
  EXPECT_EQ(SyncPersonalAccessFile(L"alice.yaf", 1, nullptr, nullptr), S_FALSE);
  g_web.up = true;
  const int connects = g_web.connects;
  EXPECT_EQ(SyncPersonalAccessFile(L"alice.yaf", 1, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(g_web.connects, connects) << "asked again within half an hour";
}

}  // namespace

}  // namespace web_store_branches_test
