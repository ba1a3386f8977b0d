// What the resolver does around a resolution: a file taken from a cache
// because the access-file folder vanished or hung is reloaded in the
// background once the folder is back; the user's personal access file is
// brought in step with the main folder; local-first spares the personal
// file; a failed resolution is reported unless asked not to be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access/wqaccresolve.h"
#include "access/wqaccsync.h"
#include "access/wqafloader.h"
#include "folders_sandbox.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "msgcatalog.h"
#include "testenv.h"

// The foundation's hook that runs on the worker of every timed file
// operation: holding it back makes a folder probe hang.
void WQFILE_SetTimedWorkerHook(void (*hook)());

namespace delayed_reload_test {

namespace {

using accesstest::InSandbox;
using accesstest::kMinute;
using accesstest::N;
using accesstest::W;

TEST(DelayedReload, RunInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  accesstest::RunSelfInSandbox("ResolverInSandbox.*");
}

void HangProbe() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

// Waits until the file at path holds content (at most 120 s, against a hang).
bool Becomes(const std::string& path, const std::string& content) {
  for (int i = 0; i < 2400; ++i) {
    if (accesstest::Exists(path) && vyrtest::ReadFile(path) == content) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> g_reports;
void RecordReport(const wchar_t* name, HRESULT, const wchar_t* report) { g_reports.emplace_back(N(name), N(report)); }

class ResolverInSandbox : public accesstest::PersonalFolders {
 protected:
  void TearDown() override {
    WQFILE_SetTimedWorkerHook(nullptr);
    WQACC_SetResolveFailureHook(nullptr);
    PersonalFolders::TearDown();
  }
  static void ClearStamp(const std::string& folder) {
    WQRegKey key;
    WQREG_KeyInit(&key);
    if (SUCCEEDED(WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, WQACC_FAILURE_STAMP_KEY, KEY_READ_WRITE))) {
      WQREG_DeleteValue(&key, W(folder).c_str());
    }
    WQREG_KeyRelease(&key);
  }
};

TEST_F(ResolverInSandbox, FilesTakenOfflineAreReloadedOnceTheFolderIsBack) {
  const std::string parked = dir_ / "parked";
  struct Case {
    const char* what;
    void (*leave)(const std::string& shared, const std::string& parked);
    void (*back)(const std::string& shared, const std::string& parked);
  };
  const Case cases[] = {
      {"vanished: a plain file stands where the folder was",
       [](const std::string& shared, const std::string& parked) {
         ASSERT_EQ(rename(shared.c_str(), parked.c_str()), 0);
         vyrtest::WriteFile(shared, "not a folder", 0644);
       },
       [](const std::string& shared, const std::string& parked) {
         ASSERT_EQ(unlink(shared.c_str()), 0);
         ASSERT_EQ(rename(parked.c_str(), shared.c_str()), 0);
       }},
      {"hung: its probe does not answer in time",
       [](const std::string&, const std::string&) { WQFILE_SetTimedWorkerHook(&HangProbe); },
       [](const std::string&, const std::string&) { WQFILE_SetTimedWorkerHook(nullptr); }},
  };
  const std::string cached = dir_ / "cache1/other.yaf";
  const std::vector<uint8_t> id = Write(shared_ + "/other.yaf", L"v0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(shared_ + "/other.yaf", L"v1", 0, &id);
    Resolved r = Resolve(L"other.yaf", &id, 0);
    ASSERT_EQ(r.result, S_OK);
    ASSERT_EQ(r.origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
    const std::string v1 = vyrtest::ReadFile(cached);
    Write(shared_ + "/other.yaf", L"v2", 0, &id);
    const std::string v2 = vyrtest::ReadFile(shared_ + "/other.yaf");

    c.leave(shared_, parked);
    // The worker cannot take the request while the loader is held.
    CAFDelayedLoader* loader = CAFDelayedLoader::Instance();
    ASSERT_EQ(loader->Lock(), S_OK);
    r = Resolve(L"other.yaf", &id, 0);
    EXPECT_EQ(r.result, S_OK);
    EXPECT_EQ(r.origin, static_cast<uint32_t>(eWQAFOrigin_CacheFolder));
    EXPECT_EQ(r.label, "v1");
    EXPECT_NE(Stamp(shared_), 0u);
    EXPECT_EQ(loader->QueuedCount(), 1u);
    c.back(shared_, parked);
    ClearStamp(shared_);
    loader->Unlock();
    EXPECT_TRUE(Becomes(cached, v2)) << "the background reload did not refresh the cache";
    EXPECT_TRUE(Becomes(dir_ / "cache2/other.yaf", v2));
    EXPECT_FALSE(v1 == v2);
    ASSERT_EQ(loader->Stop(10000, 0), S_OK);
  }

  // Online, or asked not to, nothing is queued.
  CAFDelayedLoader* loader = CAFDelayedLoader::Instance();
  ASSERT_EQ(loader->Lock(), S_OK);
  EXPECT_EQ(Resolve(L"other.yaf", &id, 0).origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
  SetString(kWQPolicyAccessFilesLocation, W(dir_ / "cache1/other.yaf/af").c_str());
  EXPECT_EQ(Resolve(L"other.yaf", &id, eWQResolve_NoDelayedLoad).origin,
            static_cast<uint32_t>(eWQAFOrigin_CacheFolder));
  EXPECT_EQ(loader->QueuedCount(), 0u);
  loader->Unlock();
}

TEST_F(ResolverInSandbox, LocalFirstSparesThePersonalFile) {
  const std::string cache1 = dir_ / "cache1";
  ASSERT_EQ(mkdir(cache1.c_str(), 0755), 0);
  for (const char* name : {"alice.yaf", "other.yaf"}) {
    const std::vector<uint8_t> id = Write(shared_ + "/" + name, L"shared");
    Write(cache1 + "/" + name, L"cached", 0, &id);
  }
  struct Case {
    std::wstring name;
    uint32_t origin;
  };
  const Case cases[] = {
      {L"other.yaf", eWQAFOrigin_CacheFolder},
      {L"ALICE.yaf", eWQAFOrigin_AccessFileFolder},
      {W(dir_ / "elsewhere/alice.yaf"), eWQAFOrigin_AccessFileFolder},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Resolve(c.name, nullptr, eWQResolve_LocalFirst | eWQResolve_NoDelayedLoad).origin, c.origin)
        << N(c.name);
  }
}

TEST_F(ResolverInSandbox, ThePersonalFileIsBroughtInStep) {
  const std::string local = personal_ + "/alice.yaf", main = shared_ + "/alice.yaf";
  const WQFileTime now = Now();
  // The main copy is newer: resolving the local copy brings it down, and
  // the resolver hands out the newer copy.
  const std::vector<uint8_t> id = Write(local, L"older", 1);
  Write(main, L"newer", 1, &id);
  SetTime(local, now - 60 * kMinute);
  SetTime(main, now - 10 * kMinute);
  Resolved r = Resolve(L"alice.yaf", &id, 0);
  ASSERT_EQ(r.result, S_OK);
  EXPECT_EQ(r.origin, static_cast<uint32_t>(eWQAFOrigin_Personal));
  EXPECT_EQ(r.path, local);
  EXPECT_EQ(r.label, "newer");
  EXPECT_TRUE(vyrtest::ReadFile(local) == vyrtest::ReadFile(main));

  // Named by its path in the main folder while the local copy is newer: it
  // goes up, and the resolver hands out the uploaded copy.
  Write(local, L"edited", 1, &id);
  SetTime(local, now);
  r = Resolve(W(main), &id, eWQResolve_NoProbe);
  ASSERT_EQ(r.result, S_OK);
  EXPECT_EQ(r.origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
  EXPECT_EQ(r.label, "edited");
  EXPECT_TRUE(vyrtest::ReadFile(local) == vyrtest::ReadFile(main));

  // Not when the file is not marked as a personal file, nor without cache
  // updates.
  struct Case {
    const char* what;
    uint32_t fileFlag;
    uint32_t flags;
  };
  for (const Case& c : {Case{"unmarked", 0, 0}, Case{"no cache update", 1, eWQResolve_NoCacheUpdate}}) {
    Write(local, L"stale", c.fileFlag, &id);
    SetTime(local, now - 90 * kMinute);
    r = Resolve(L"alice.yaf", &id, c.flags);
    ASSERT_EQ(r.result, S_OK) << c.what;
    EXPECT_EQ(r.label, "stale") << c.what;
    EXPECT_TRUE(vyrtest::ReadFile(local) != vyrtest::ReadFile(main)) << c.what;
  }
}

TEST_F(ResolverInSandbox, AFailedResolutionIsReported) {
  g_reports.clear();
  WQACC_SetResolveFailureHook(&RecordReport);
  EXPECT_EQ(Resolve(L"absent.yaf", nullptr, 0).result, E_FILE_NOT_FOUND);
  EXPECT_EQ(Resolve(L"absent.yaf", nullptr, eWQResolve_NoFailureReport).result, E_FILE_NOT_FOUND);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].first, "absent.yaf");
  // The report is the catalogue's sentence, in the user's language, with
  // the reason and each list of folders in its place.
  const std::wstring catalogue = [] {
    const std::string path = vyrtest::BuiltEnglishCatalogue();
    return std::wstring(path.begin(), path.end());
  }();
  ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", catalogue.c_str(), g_WQSystemErrorTexts, nullptr), S_OK);
  EXPECT_EQ(Resolve(L"absent.yaf", nullptr, 0).result, E_FILE_NOT_FOUND);
  wchar_t* error = WQRES_FormatErrorMessage(E_FILE_NOT_FOUND, nullptr);
  WQRES_CloseCatalog();
  ASSERT_NE(error, nullptr);
  ASSERT_EQ(g_reports.size(), 2u);
  std::string expected = vyrtest::TextOfId(0x60325);
  for (const std::string& part : {std::string("absent.yaf"), N(error), shared_ + " ",
                                  dir_ / "cache1 " + dir_ / "cache2 ", personal_}) {
    const size_t at = expected.find("%ls");
    ASSERT_NE(at, std::string::npos) << expected;
    expected.replace(at, 3, part);
  }
  EXPECT_EQ(g_reports[1].second, expected);
  WQRES_FreeErrorMessage(error);
  g_reports.clear();
  // A path that must be loaded as it is reports its own failure.
  vyrtest::WriteFile(dir_ / "broken.yaf", "not an access file", 0644);
  const HRESULT own = Resolve(W(dir_ / "broken.yaf"), nullptr, eWQResolve_PathOnly).result;
  EXPECT_TRUE(FAILED(own));
  EXPECT_NE(own, E_FILE_NOT_FOUND);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].first, N(W(dir_ / "broken.yaf")));
}

}  // namespace

}  // namespace delayed_reload_test
