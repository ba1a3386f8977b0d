// Access-file folders and cache folders: the lists the policies give,
// loading from a folder or the caches (ids, case, names that are no plain
// file names), refreshing the caches (modes, links never followed) and the
// path search. Access files are written with the record-protection key, so
// the cases run in the sandbox.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqwrap.h"
#include "access/wqaccfolders.h"
#include "access/wqaccresolve.h"
#include "access/wqaccwalk.h"
#include "access/wqenckey.h"
#include "access/wqunwrap.h"
#include "folders/cache_copy.h"
#include "cryptoaccess/wqca.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqcom.h"
#include "foundation/wqfile.h"
#include "foundation/wqreg.h"
#include "foundation/wqtime.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "foundation/wqtrace.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "access_test_util.h"
#include "folders_sandbox.h"
#include "signalled_save.h"
#include "testenv.h"

namespace access_folders_test {

namespace {

using accesstest::Exists;
using accesstest::InSandbox;
using accesstest::ModeOf;
using accesstest::N;
using accesstest::W;

TEST(AccessFolders, RunInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  accesstest::RunSelfInSandbox("FoldersInSandbox.*");
}

TEST(AccessFolders, SameFolderAndPlainNames) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int32_t same;
  };
  for (const Case& c : {Case{L"/srv/Access", L"/srv/access/", 1}, Case{L"/srv/a//", L"/srv/a", 0},
                        Case{L"/srv/a", L"/srv/ab", 0}, Case{L"/", L"", 1}}) {
    EXPECT_EQ(WQACC_IsSameFolder(c.a, c.b), c.same) << N(c.a) << " " << N(c.b);
  }
  struct Name {
    const wchar_t* name;
    int32_t plain;
  };
  for (const Name& c : {Name{L"other.yaf", 1}, Name{L"..", 0}, Name{L".", 0}, Name{L"../other.yaf", 0},
                        Name{L"a/b.yaf", 0}, Name{L"a\\b.yaf", 0}, Name{L"", 0}, Name{L"..yaf", 1}}) {
    EXPECT_EQ(WQACC_IsPlainAccessFileName(c.name), c.plain) << N(c.name);
  }
  EXPECT_EQ(WQACC_IsPlainAccessFileName(nullptr), 0);
}

class FoldersInSandbox : public accesstest::FoldersSandbox {
 protected:
  static std::vector<std::string> List(HRESULT (*get)(WQAccessFileFolders*, void*), std::string* main = nullptr) {
    WQAccessFileFolders list;
    EXPECT_EQ(get(&list, nullptr), S_OK);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < list.count; ++i) {
      out.push_back(N(list.folders[i]));
    }
    if (main != nullptr) {
      *main = list.main != nullptr ? N(list.main) : "";
    }
    WQACC_FreeAccessFileFolders(&list);
    return out;
  }

  static WQComPtr<iCtlWrappings> WrappingsOf(iAccessFile* file) {
    WQComPtr<iCtlWrappings> w;
    EXPECT_EQ(file->GetWrappings(w.Put()), S_OK);
    return w;
  }
  WQComPtr<iAccessFile> NewFile(const wchar_t* label) {
    WQComPtr<iAccessFile> file;
    EXPECT_EQ(WQACC_CreateAccessFile(file.Put()), S_OK);
    EXPECT_EQ(file->InitNew(nullptr), S_OK);
    EXPECT_EQ(file->GenerateKeys(ca_), S_OK);
    EXPECT_EQ(file->SetLabel(label), S_OK);
    return file;
  }
  void AddIndirect(iCtlWrappings* wrappings, iEncryptionKey* key, iAccessFile* target, const wchar_t* name) {
    WQBstr n = WQBSTR_Alloc(name);
    EXPECT_EQ(WQACC_AddAccessFileAccess(ca_, wrappings, key, target, n, 0, nullptr, nullptr), S_OK);
    WQBSTR_Free(n);
  }
};

TEST_F(FoldersInSandbox, FailureStampsKeepAFolderOutForFifteenSeconds) {
  const std::string folder = dir_ / "shared";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  constexpr WQFileTime kSecond = 10000000;
  struct Case {
    const char* what;
    int64_t stampAge;  // seconds before now; 0: no stamp
    int32_t available;
    bool stampKept;
  };
  const Case cases[] = {
      {"no stamp", 0, 1, false},
      {"10 seconds old", 10, 0, true},
      {"16 seconds old: probed", 16, 1, false},
      {"in the future: ignored", -60, 1, false},
  };
  for (const Case& c : cases) {
    WQFileTime stamp = 0;
    if (c.stampAge != 0) {
      stamp = Now() - static_cast<WQFileTime>(c.stampAge * static_cast<int64_t>(kSecond));
      SetStamp(folder, stamp);
    }
    EXPECT_EQ(WQACC_IsAccessFileFolderAvailable(W(folder).c_str(), 1, 1000, nullptr, 0), c.available) << c.what;
    EXPECT_EQ(Stamp(folder), c.stampKept ? stamp : 0) << c.what;
  }
  // A folder that cannot exist fails the probe and is stamped now, unless
  // asked not to.
  vyrtest::WriteFile(dir_ / "plain", "x", 0644);
  const std::string gone = dir_ / "plain/af";
  EXPECT_EQ(WQACC_IsAccessFileFolderAvailable(W(gone).c_str(), 0, 1000, nullptr, 1), 0);
  EXPECT_EQ(Stamp(gone), 0u);
  const WQFileTime before = Now();
  EXPECT_EQ(WQACC_IsAccessFileFolderAvailable(W(gone).c_str(), 1, 1000, nullptr, 0), 0);
  EXPECT_GE(Stamp(gone), before);
  EXPECT_LE(Stamp(gone), Now());
}

TEST_F(FoldersInSandbox, ResolveInOnlineAndOfflineOrder) {
  const std::string personal = dir_ / "personal", shared = dir_ / "shared", extra = dir_ / "extra";
  for (const std::string& d : {personal, shared, extra}) {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  }
  const auto id = Write(shared + "/other.yaf");
  Write(personal + "/other.yaf");  // another file of the same name
  const auto extraId = Write(extra + "/extra.yaf");

  // Online: the personal folder's file has another id, the shared one wins
  // and is copied into the caches.
  Resolved r = Resolve(L"other.yaf", &id, 0);
  ASSERT_EQ(r.result, S_OK);
  EXPECT_EQ(r.path, shared + "/other.yaf");
  EXPECT_EQ(r.origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "cache2/other.yaf"), vyrtest::ReadFile(shared + "/other.yaf"));
  EXPECT_EQ(ModeOf(dir_ / "cache1") & 07777, 0755u);

  // A path that does not exist is searched by its file name; only as a
  // path, its own failure is the answer.
  r = Resolve(W(dir_ / "nowhere/other.yaf"), &id, 0);
  EXPECT_EQ(r.result, S_OK);
  EXPECT_EQ(r.path, shared + "/other.yaf");
  r = Resolve(W(dir_ / "nowhere/other.yaf"), &id, eWQResolve_PathOnly);
  EXPECT_TRUE(FAILED(r.result));
  r = Resolve(W(shared + "/other.yaf"), &id, eWQResolve_NoCacheUpdate);
  EXPECT_EQ(r.result, S_OK);
  EXPECT_EQ(r.origin, static_cast<uint32_t>(eWQAFOrigin_ExplicitPath));
  // Names that would climb out of a folder are never joined to one.
  EXPECT_EQ(Resolve(W(dir_ / ".."), nullptr, 0).result, E_FILE_NOT_FOUND);

  // A caller's folder, alone or in a list; without sources the flag that
  // asks for sources only is dropped.
  const std::wstring extraW = W(extra);
  r = Resolve(L"extra.yaf", &extraId, 0, extraW.c_str(), eWQAFSource_Folder);
  EXPECT_EQ(r.result, S_OK);
  EXPECT_EQ(r.origin, static_cast<uint32_t>(eWQAFOrigin_OtherPlace));
  const WQAccessFileSource list[] = {{eWQAFSource_Unsupported, L"x", 0, nullptr, nullptr},
                                     {eWQAFSource_Folder, extraW.c_str(), 0, nullptr, nullptr},
                                     {eWQAFSource_None, nullptr, 0, nullptr, nullptr}};
  r = Resolve(L"extra.yaf", &extraId, eWQResolve_SourcesOnly, list, eWQAFSource_List);
  EXPECT_EQ(r.result, S_OK);
  EXPECT_EQ(r.path, extra + "/extra.yaf");
  EXPECT_EQ(Resolve(L"other.yaf", &id, eWQResolve_SourcesOnly, list, eWQAFSource_List).result, E_FILE_NOT_FOUND);
  EXPECT_EQ(Resolve(L"other.yaf", &id, eWQResolve_SourcesOnly).result, S_OK);

  // Offline: the only access-file folder cannot answer; it is stamped and
  // the cached copy is found.
  vyrtest::WriteFile(dir_ / "plain", "x", 0644);
  const std::string gone = dir_ / "plain/af";
  SetString(kWQPolicyAccessFilesLocation, W(gone).c_str());
  r = Resolve(L"other.yaf", &id, 0);
  ASSERT_EQ(r.result, S_OK);
  EXPECT_EQ(r.origin, static_cast<uint32_t>(eWQAFOrigin_CacheFolder));
  EXPECT_EQ(r.path, dir_ / "cache1/other.yaf");
  EXPECT_NE(Stamp(gone), 0u);
  EXPECT_EQ(Resolve(L"absent.yaf", nullptr, 0).result, E_FILE_NOT_FOUND);
}

TEST_F(FoldersInSandbox, ListsFromThePolicies) {
  SetString(kWQPolicyAccessFilesCacheLocation, L"  /var/a ;; \t/var/b\t; ");
  EXPECT_EQ(List(WQACC_GetAccessFileCacheFolders), (std::vector<std::string>{"/var/a", "/var/b"}));
  EXPECT_FALSE(Exists("/var/a"));  // caches are not created here
  const std::string first = dir_ / "af1", second = dir_ / "deep/af2";
  SetString(kWQPolicyAccessFilesLocation, W(first + ";" + second).c_str());
  std::string main;
  EXPECT_EQ(List(WQACC_GetAccessFileFolders, &main), (std::vector<std::string>{first, second}));
  EXPECT_EQ(main, first);
  EXPECT_TRUE(S_ISDIR(ModeOf(second)));
  SetString(kWQPolicyAccessFilesCacheLocation, L"");
  EXPECT_TRUE(List(WQACC_GetAccessFileCacheFolders).empty());
}

TEST_F(FoldersInSandbox, LocationPolicyListsItsItemsUnlessNone) {
  struct Case {
    const char* what;
    std::vector<std::wstring> values;  // empty: the policy is not defined
    HRESULT result;
  };
  const Case cases[] = {
      {"not defined", {}, E_NOTFOUND},
      {"none alone", {L"NONE"}, E_NOTFOUND},
      {"none among others", {L"/srv/af", L"none"}, S_OK},
      {"a web store", {L"https://store.example/af"}, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WQPOL_RemoveOverride(kWQPolicyAccessFileLocations);
    for (const std::wstring& v : c.values) {
      ASSERT_EQ(WQPOL_AddOverrideListItem(kWQPolicyAccessFileLocations, v.c_str(), v.c_str()), S_OK);
    }
    WQPolicyListItem* items = reinterpret_cast<WQPolicyListItem*>(1);
    uint32_t count = 9;
    EXPECT_EQ(WQACC_GetAccessFileLocationPolicy(&items, &count), c.result);
    std::vector<std::wstring> got;
    for (uint32_t i = 0; i < count; ++i) {
      got.emplace_back(items[i].value != nullptr ? items[i].value : L"");
    }
    EXPECT_EQ(got, c.result == S_OK ? c.values : std::vector<std::wstring>{});
    WQPOL_FreeList(items, count);
  }
  WQPOL_RemoveOverride(kWQPolicyAccessFileLocations);
}

struct ScanLog {
  std::vector<std::string> names;
  std::vector<uint32_t> origins;
  uint32_t stopAfter = 0;  // 0: never
  static HRESULT Take(void* user, const wchar_t* path, const wchar_t* name, iAccessFile* file) {
    auto* log = static_cast<ScanLog*>(user);
    uint32_t origin = 0;
    EXPECT_EQ(file->GetSource(nullptr, &origin), S_OK);
    EXPECT_EQ(std::wstring(path).substr(std::wstring(path).size() - wcslen(name)), name);
    log->names.push_back(N(name));
    log->origins.push_back(origin);
    return log->stopAfter != 0 && log->names.size() >= log->stopAfter ? E_CANCEL : S_OK;
  }
};

TEST_F(FoldersInSandbox, ScansLoadTheAccessFilesOfAFolder) {
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  Write(shared + "/a.yaf");
  Write(shared + "/B.YAF");
  Write(shared + "/c.yaf.bak");
  vyrtest::WriteFile(shared + "/broken.yaf", "YAF! not an access file");
  ASSERT_EQ(mkdir((shared + "/folder.yaf").c_str(), 0755), 0);

  ScanLog log;
  ASSERT_EQ(WQACC_ScanFolderForAccessFiles(W(shared).c_str(), 5, ScanLog::Take, &log), S_OK);
  std::sort(log.names.begin(), log.names.end());
  EXPECT_EQ(log.names, (std::vector<std::string>{"B.YAF", "a.yaf"}));
  EXPECT_EQ(log.origins, (std::vector<uint32_t>{5, 5}));

  // The access-file folders in order, with their own origin.
  ScanLog folders;
  ASSERT_EQ(WQACC_ScanAccessFileFolders(ScanLog::Take, &folders), S_OK);
  EXPECT_EQ(folders.names.size(), 2u);
  EXPECT_EQ(folders.origins, (std::vector<uint32_t>{eWQAFOrigin_AccessFileFolder, eWQAFOrigin_AccessFileFolder}));

  // A failing callback ends the scan with its result.
  ScanLog stopping;
  stopping.stopAfter = 1;
  EXPECT_EQ(WQACC_ScanFolderForAccessFiles(W(shared).c_str(), 5, ScanLog::Take, &stopping), E_CANCEL);
  EXPECT_EQ(stopping.names.size(), 1u);
  // Without a callback the files are only loaded; a missing folder has none.
  EXPECT_EQ(WQACC_ScanFolderForAccessFiles(W(shared).c_str(), 5, nullptr, nullptr), S_OK);
  ScanLog none;
  EXPECT_EQ(WQACC_ScanFolderForAccessFiles(W(dir_ / "absent").c_str(), 5, ScanLog::Take, &none), S_OK);
  EXPECT_TRUE(none.names.empty());

  // The hook of a failed load writes nothing on the terminal.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  WQACC_TraceLoadFailure(W(shared + "/broken.yaf").c_str());
  WQACC_TraceLoadFailure(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Every load that finds a file and fails with it (damaged, empty, too
// large), by path, from a folder scan or as a cache copy, leaves one line in
// the diagnostic trace naming the file; a file that is not there leaves
// none. The default trace, the user's command log, gets none of them.
TEST_F(FoldersInSandbox, FailedLoadsLeaveALineInTheDiagnosticTraceOnly) {
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  vyrtest::WriteFile(shared + "/damaged.yaf", std::string(400, 'x'), 0644);
  vyrtest::WriteFile(shared + "/empty.yaf", "", 0644);
  vyrtest::WriteFile(shared + "/huge.yaf", "", 0644);
  ASSERT_EQ(truncate((shared + "/huge.yaf").c_str(), WQACCFILE_MAX_READ_SIZE + 1), 0);
  vyrtest::WriteFile(shared + "/copied.yaf", std::string(300, 'y'), 0644);
  const std::string log = dir_ / "command.log";
  const std::string tmp = dir_ / "tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  const char* oldTmp = getenv("TMP");
  const std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
  setenv("TMP", tmp.c_str(), 1);
  wchar_t* diagnosticPath = nullptr;
  ASSERT_EQ(WQTRACE_DiagnosticTracePath(L"folders", &diagnosticPath), S_OK);
  const std::string diagnostic = N(diagnosticPath);
  free(diagnosticPath);
  int opened = 0;
  ASSERT_EQ(WQTRACE_OpenDefault(W(log).c_str(), WQTRACE_FLAG_NO_TIME, &opened), S_OK);
  ASSERT_EQ(WQTRACE_OpenDiagnosticTrace(WQTRACE_FLAG_NO_TIME, L"folders"), S_OK);
  for (const char* name : {"damaged.yaf", "empty.yaf", "huge.yaf", "absent.yaf"}) {
    WQComPtr<iAccessFile> file;
    EXPECT_TRUE(FAILED(WQACC_LoadAccessFileFromFolder(W(shared).c_str(), W(name).c_str(), 0,
                                                      eWQAFOrigin_AccessFileFolder, nullptr, file.Put(), nullptr)))
        << name;
  }
  EXPECT_EQ(WQACC_ScanFolderForAccessFiles(W(shared).c_str(), 5, nullptr, nullptr), S_OK);
  EXPECT_TRUE(FAILED(WQACC_CopyAccessFileToCacheFolders(W(shared + "/copied.yaf").c_str())));
  WQTRACE_CloseDiagnosticTrace();
  // Without the diagnostic trace a failed load writes nowhere.
  WQACC_TraceLoadFailure(W(shared + "/damaged.yaf").c_str());
  WQTRACE_CloseDefault();
  if (oldTmp != nullptr) {
    setenv("TMP", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMP");
  }
  const auto text = [](const std::string& path) {
    const std::string bytes = vyrtest::ReadFile(path);
    std::string ascii;
    for (size_t i = 4; i + 4 <= bytes.size(); i += 4) {
      ascii.push_back(bytes[i]);  // the names here are ASCII
    }
    return ascii;
  };
  const std::string logText = text(log);
  const std::string diagnosticText = text(diagnostic);
  auto count = [](const std::string& in, const std::string& name) {
    const std::string line = "Access file " + name + " could not be loaded (user ";
    size_t n = 0;
    for (size_t at = in.find(line); at != std::string::npos; at = in.find(line, at + 1)) {
      ++n;
    }
    return n;
  };
  // Loaded once by the scan, and once by name or as a cache copy.
  for (const char* name : {"damaged.yaf", "empty.yaf", "huge.yaf", "copied.yaf"}) {
    EXPECT_EQ(count(diagnosticText, name), 2u) << name << "\n" << diagnosticText;
  }
  EXPECT_EQ(count(diagnosticText, "absent.yaf"), 0u) << diagnosticText;
  EXPECT_EQ(logText.find("could not be loaded"), std::string::npos) << logText;
  EXPECT_FALSE(Exists(dir_ / "cache1/copied.yaf"));
}

// A cache copy reads the file through the descriptor it checked: a file
// swapped for a link to a root-only access file, or for another file, after
// that check is never what lands in the caches. The copy takes no wider
// mode than its source, and a file larger than any access file is refused.
TEST_F(FoldersInSandbox, CacheCopiesReadTheFileTheyChecked) {
  const std::string shared = dir_ / "shared", secret = dir_ / "secret";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
  const std::string path = shared + "/other.yaf";
  Write(secret + "/other.yaf", L"Secret");
  ASSERT_EQ(chmod((secret + "/other.yaf").c_str(), 0600), 0);
  const std::string secretBytes = vyrtest::ReadFile(secret + "/other.yaf");

  static std::string swapIn;  // what the hook renames over the file
  struct Hook {
    static void Swap(const wchar_t* at) {
      if (!swapIn.empty()) {
        ASSERT_EQ(rename(swapIn.c_str(), N(at).c_str()), 0);
        swapIn.clear();
      }
    }
  };
  WQACC_SetCacheCopyHook(&Hook::Swap);
  struct Case {
    const char* what;
    bool link;        // a link to the secret file, else a copy of it
    bool bindLoaded;  // the caller hands in the file it loaded
    HRESULT result;
    bool original;  // the caches get the original bytes
    mode_t mode, copied;  // the source's mode and its copies'
  };
  // A group-writable source gives copies nobody but the owner may write.
  const Case cases[] = {
      {"link swapped in after the check", true, false, S_OK, true, 0640, 0640},
      {"link swapped in after the check, resolver's copy", true, true, S_OK, true, 0664, 0644},
      {"another file swapped in after the check", false, true, S_OK, true, 0664, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(path, L"Shared");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const std::string original = vyrtest::ReadFile(path);
    WQComPtr<iAccessFile> loaded;
    ASSERT_EQ(WQACC_LoadAccessFileFromFolder(W(shared).c_str(), L"other.yaf", 0, eWQAFOrigin_AccessFileFolder,
                                             nullptr, loaded.Put(), nullptr),
              S_OK);
    const std::string planted = dir_ / "planted";
    if (c.link) {
      ASSERT_EQ(symlink((secret + "/other.yaf").c_str(), planted.c_str()), 0);
    } else {
      vyrtest::WriteFile(planted, secretBytes, 0644);
    }
    swapIn = planted;
    const HRESULT hr = c.bindLoaded ? WQACC_CopyLoadedAccessFileToCacheFolders(W(path).c_str(), loaded.Get())
                                    : WQACC_CopyAccessFileToCacheFolders(W(path).c_str());
    EXPECT_EQ(hr, c.result);
    EXPECT_TRUE(swapIn.empty()) << "the hook ran";
    for (const char* cache : {"cache1", "cache2"}) {
      const std::string copy = dir_ / (std::string(cache) + "/other.yaf");
      EXPECT_EQ(vyrtest::ReadFile(copy), original) << cache;
      EXPECT_EQ(ModeOf(copy) & 07777, c.copied) << cache;
      ASSERT_EQ(unlink(copy.c_str()), 0);
    }
    unlink(path.c_str());
  }
  WQACC_SetCacheCopyHook(nullptr);

  // The file changed between the caller's load and the copy: no copy.
  Write(path, L"Shared");
  WQComPtr<iAccessFile> loaded;
  ASSERT_EQ(WQACC_LoadAccessFileFromFolder(W(shared).c_str(), L"other.yaf", 0, eWQAFOrigin_AccessFileFolder, nullptr,
                                           loaded.Put(), nullptr),
            S_OK);
  Write(path, L"Replaced");
  EXPECT_EQ(WQACC_CopyLoadedAccessFileToCacheFolders(W(path).c_str(), loaded.Get()), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQACC_CopyLoadedFolderFileToCacheFolders(W(shared).c_str(), L"other.yaf", loaded.Get()),
            E_FILE_NOT_FOUND);
  EXPECT_FALSE(Exists(dir_ / "cache1/other.yaf"));
  // Larger than any access file: refused before it is read.
  vyrtest::WriteFile(shared + "/huge.yaf", "", 0644);
  ASSERT_EQ(truncate((shared + "/huge.yaf").c_str(), WQACCFILE_MAX_READ_SIZE + 1), 0);
  EXPECT_EQ(WQACC_CopyAccessFileToCacheFolders(W(shared + "/huge.yaf").c_str()), E_FILE_TOO_LARGE);
  EXPECT_FALSE(Exists(dir_ / "cache1/huge.yaf"));
}

// A cache copy ended by a signal before its file is in place leaves the
// cache folder as it was: the old copy, nothing beside it.
TEST_F(FoldersInSandbox, ACacheCopyEndedByASignalLeavesTheCacheAsItWas) {
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  Write(shared + "/other.yaf", L"Shared");
  mkdir((dir_ / "cache1").c_str(), 0755);
  Write(dir_ / "cache1/other.yaf", L"Cached");
  const auto before = vyrtest::FolderAsItIs(dir_ / "cache1");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const int status = vyrtest::StatusOfASaveEndedBy(
        signal, [&] { WQACC_CopyAccessFileToCacheFolders(W(shared + "/other.yaf").c_str()); });
    EXPECT_TRUE(vyrtest::EndedBy(status, signal)) << status;
    EXPECT_EQ(vyrtest::FolderAsItIs(dir_ / "cache1"), before);
  }
}

// A cache folder is used only when its whole path is walked without a link
// and no folder on it can be changed by others: a link anywhere on the path
// redirects neither reads nor writes, a folder or file that its group or
// others may write is not read, and a folder others may write is passed
// only when it is sticky.
TEST_F(FoldersInSandbox, CacheFoldersAreCheckedOnTheirWholePath) {
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  const auto id = Write(shared + "/other.yaf");
  // Where a link on the way would lead: a folder holding a cache folder
  // with a copy in it.
  const std::string elsewhere = dir_ / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((elsewhere + "/cache").c_str(), 0755), 0);
  const std::string bytes = vyrtest::ReadFile(shared + "/other.yaf");
  vyrtest::WriteFile(elsewhere + "/cache/other.yaf", bytes, 0644);
  const std::string before = vyrtest::ReadFile(elsewhere + "/cache/other.yaf");
  ASSERT_EQ(symlink(elsewhere.c_str(), (dir_ / "korvo").c_str()), 0);

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, mode_t>> folders;  // made in order, under dir_
    std::string cache;                                     // under dir_
    mode_t fileMode;                                       // of the cached copy, 0: none
    bool read;
  };
  const Case cases[] = {
      {"trusted", {{"a", 0755}, {"a/cache", 0755}}, "a/cache", 0644, true},
      {"a link on the way", {}, "korvo/cache", 0, false},
      {"group-writable folder", {{"b", 0755}, {"b/cache", 0775}}, "b/cache", 0644, false},
      {"group-writable file", {{"c", 0755}, {"c/cache", 0755}}, "c/cache", 0664, false},
      {"a folder all may write on the way", {{"d", 0777}, {"d/cache", 0755}}, "d/cache", 0644, false},
      {"a sticky folder all may write on the way", {{"e", 01777}, {"e/cache", 0755}}, "e/cache", 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [folder, mode] : c.folders) {
      ASSERT_EQ(mkdir((dir_ / folder).c_str(), 0700), 0) << folder;
      ASSERT_EQ(chmod((dir_ / folder).c_str(), mode), 0) << folder;
    }
    const std::string cache = dir_ / c.cache;
    if (c.fileMode != 0) {
      vyrtest::WriteFile(cache + "/other.yaf", bytes, 0600);
      ASSERT_EQ(chmod((cache + "/other.yaf").c_str(), c.fileMode), 0);
    }
    SetString(kWQPolicyAccessFilesCacheLocation, W(cache).c_str());
    WQComPtr<iAccessFile> file;
    EXPECT_EQ(WQACC_LoadAccessFileFromCache(L"other.yaf", id.data(), nullptr, file.Put(), nullptr),
              c.read ? S_OK : E_FILE_NOT_FOUND);
    wchar_t* found = nullptr;
    EXPECT_EQ(WQACC_FindCachedAccessFilePath(L"other.yaf", nullptr, 1, &found), c.read ? S_OK : E_FILE_NOT_FOUND);
    free(found);
  }
  // Writes through the link: neither a copy nor a save nor a new folder
  // lands behind it.
  for (const char* cache : {"korvo/cache", "korvo/new/cache"}) {
    SetString(kWQPolicyAccessFilesCacheLocation, W(dir_ / cache).c_str());
    EXPECT_EQ(WQACC_CopyFolderFileToCacheFolders(W(shared).c_str(), L"other.yaf"), S_OK) << cache;
    WQComPtr<iAccessFile> file;
    ASSERT_EQ(WQACC_LoadAccessFileFromFolder(W(shared).c_str(), L"other.yaf", 0, eWQAFOrigin_AccessFileFolder,
                                             nullptr, file.Put(), nullptr),
              S_OK);
    EXPECT_EQ(WQACC_SaveAccessFileToCacheFolders(file.Get(), L"saved.yaf"), S_OK) << cache;
    WQACC_CreateCacheFolder(W(dir_ / cache).c_str());
  }
  EXPECT_EQ(vyrtest::ReadFile(elsewhere + "/cache/other.yaf"), before);
  EXPECT_FALSE(Exists(elsewhere + "/cache/saved.yaf"));
  EXPECT_FALSE(Exists(elsewhere + "/new"));
}

TEST_F(FoldersInSandbox, LoadFromAFolderAndTheCaches) {
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  const auto id = Write(shared + "/other.yaf");
  std::vector<uint8_t> wrong = id;
  wrong[0] ^= 1;

  struct Case {
    const char* what;
    const wchar_t* name;
    uint32_t flags;
    const uint8_t* expected;
    HRESULT result;
  };
  const Case cases[] = {
      {"by name and id", L"other.yaf", 0, id.data(), S_OK},
      {"any id", L"other.yaf", 0, nullptr, S_OK},
      {"another id counts as absent", L"other.yaf", 0, wrong.data(), E_FILE_NOT_FOUND},
      {"case differs, probed", L"OTHER.yaf", 0, id.data(), S_OK},
      {"case differs, not probed", L"OTHER.yaf", eWQResolve_NoProbe, id.data(), E_FILE_NOT_FOUND},
      {"a path in a stored name", L"../elsewhere/other.yaf", 0, nullptr, E_INVALID_NAME},
      {"parent", L"..", 0, nullptr, E_INVALID_NAME},
  };
  for (const Case& c : cases) {
    WQComPtr<iAccessFile> file;
    WQBstr path = nullptr;
    const HRESULT hr = WQACC_LoadAccessFileFromFolder(W(shared).c_str(), c.name, c.flags, eWQAFOrigin_AccessFileFolder,
                                                      c.expected, file.Put(), &path);
    EXPECT_EQ(hr, c.result) << c.what;
    EXPECT_EQ(file.Get() != nullptr, c.result == S_OK) << c.what;
    if (hr == S_OK) {
      EXPECT_EQ(N(path), shared + "/other.yaf") << c.what;
      WQBstr source = nullptr;
      uint32_t origin = 0;
      ASSERT_EQ(file->GetSource(&source, &origin), S_OK);
      EXPECT_EQ(origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
      WQBSTR_Free(source);
    }
    WQBSTR_Free(path);
  }

  // Into the caches: the first cache folder does not exist yet and is made
  // without group or world write; the second gets the copy as well.
  ASSERT_EQ(WQACC_CopyFolderFileToCacheFolders(W(shared).c_str(), L"other.yaf"), S_OK);
  for (const char* cache : {"cache1", "cache2"}) {
    EXPECT_EQ(ModeOf(dir_ / cache) & 07777, 0755u) << cache;
    EXPECT_EQ(vyrtest::ReadFile(dir_ / (std::string(cache) + "/other.yaf")), vyrtest::ReadFile(shared + "/other.yaf")) << cache;
  }
  WQComPtr<iAccessFile> cached;
  WQBstr path = nullptr;
  ASSERT_EQ(WQACC_LoadAccessFileFromCache(L"/elsewhere/other.yaf", id.data(), nullptr, cached.Put(), &path), S_OK);
  EXPECT_EQ(N(path), dir_ / "cache1/other.yaf");
  WQBSTR_Free(path);
  WQBstr source = nullptr;
  uint32_t origin = 0;
  ASSERT_EQ(cached->GetSource(&source, &origin), S_OK);
  EXPECT_EQ(origin, static_cast<uint32_t>(eWQAFOrigin_CacheFolder));
  WQBSTR_Free(source);
  WQComPtr<iAccessFile> none;
  EXPECT_EQ(WQACC_LoadAccessFileFromCache(L"other.yaf", wrong.data(), nullptr, none.Put(), nullptr),
            E_FILE_NOT_FOUND);
  WQAccessFileFolders caches;
  ASSERT_EQ(WQACC_GetAccessFileCacheFolders(&caches, nullptr), S_OK);
  EXPECT_EQ(WQACC_LoadAccessFileFromCacheFolders(&caches, L"other.yaf", eWQResolve_NoCache, nullptr, none.Put(),
                                                 nullptr),
            E_FILE_NOT_FOUND);
  WQACC_FreeAccessFileFolders(&caches);
}

TEST_F(FoldersInSandbox, CacheRefreshesNeverFollowLinks) {
  const std::string shared = dir_ / "shared", cache1 = dir_ / "cache1", cache2 = dir_ / "cache2";
  for (const std::string& d : {shared, cache1, cache2}) {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  }
  Write(shared + "/other.yaf");
  // A link planted at a target would have the copy written elsewhere.
  const std::string victim = dir_ / "victim";
  vyrtest::WriteFile(victim, "keep", 0644);
  ASSERT_EQ(symlink(victim.c_str(), (cache1 + "/other.yaf").c_str()), 0);
  ASSERT_EQ(WQACC_CopyFolderFileToCacheFolders(W(shared).c_str(), L"other.yaf"), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(victim), "keep");
  EXPECT_TRUE(S_ISREG(ModeOf(cache1 + "/other.yaf")));
  // A source that is a link is not copied.
  ASSERT_EQ(symlink(victim.c_str(), (shared + "/linked.yaf").c_str()), 0);
  EXPECT_EQ(WQACC_CopyFolderFileToCacheFolders(W(shared).c_str(), L"linked.yaf"), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQACC_CopyAccessFileToCacheFolders(W(shared + "/linked.yaf").c_str()), E_FILE_NOT_FOUND);
  EXPECT_FALSE(Exists(cache2 + "/linked.yaf"));
  // A cache folder that is the source folder is left alone.
  const std::string before = vyrtest::ReadFile(cache2 + "/other.yaf");
  Write(cache1 + "/mine.yaf");
  ASSERT_EQ(WQACC_CopyFolderFileToCacheFolders(W(cache1).c_str(), L"mine.yaf"), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(cache2 + "/mine.yaf"), vyrtest::ReadFile(cache1 + "/mine.yaf"));
  EXPECT_EQ(vyrtest::ReadFile(cache2 + "/other.yaf"), before);
  // Paths without a file name are refused.
  EXPECT_EQ(WQACC_CopyAccessFileToCacheFolders(L"other.yaf"), E_INVALIDARG);
  EXPECT_EQ(WQACC_CopyAccessFileToCacheFolders(W(shared + "/").c_str()), E_INVALIDARG);
  EXPECT_EQ(WQACC_CopyAccessFileToCacheFolders(W(shared + "/absent.yaf").c_str()), E_FILE_NOT_FOUND);

  // Saves leave read-only copies and can overwrite them.
  WQComPtr<iAccessFile> file;
  ASSERT_EQ(WQACC_LoadAccessFileFromFolder(W(shared).c_str(), L"other.yaf", 0, eWQAFOrigin_AccessFileFolder,
                                           nullptr, file.Put(), nullptr),
            S_OK);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(WQACC_SaveAccessFileToCacheFolders(file.Get(), L"saved.yaf"), S_OK) << round;
    for (const std::string& d : {cache1, cache2}) {
      EXPECT_EQ(ModeOf(d + "/saved.yaf") & 07777, 0444u) << d;
    }
  }
  EXPECT_EQ(WQACC_SaveAccessFileToCacheFolders(file.Get(), L"../saved.yaf"), E_INVALIDARG);
  SetString(kWQPolicyAccessFilesCacheLocation, L"");
  EXPECT_EQ(WQACC_SaveAccessFileToCacheFolders(file.Get(), L"saved.yaf"), S_FALSE);
  EXPECT_EQ(WQACC_CopyFolderFileToCacheFolders(W(shared).c_str(), L"other.yaf"), S_FALSE);
}

TEST_F(FoldersInSandbox, PathSearchOrder) {
  const std::string personal = dir_ / "personal", shared = dir_ / "shared", cache2 = dir_ / "cache2";
  for (const std::string& d : {personal, shared, cache2}) {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  }
  vyrtest::WriteFile(cache2 + "/a.yaf", "", 0644);
  vyrtest::WriteFile(shared + "/a.yaf", "", 0644);
  vyrtest::WriteFile(shared + "/b.yaf", "", 0644);
  vyrtest::WriteFile(cache2 + "/b.yaf", "", 0644);
  vyrtest::WriteFile(personal + "/b.yaf", "", 0644);
  vyrtest::WriteFile(cache2 + "/c.yaf", "", 0644);
  struct Case {
    std::string name;
    HRESULT result;
    std::string path;
  };
  const Case cases[] = {
      {"a.yaf", S_OK, shared + "/a.yaf"},
      {"b.yaf", S_OK, personal + "/b.yaf"},
      {"c.yaf", S_OK, cache2 + "/c.yaf"},
      {"/nowhere/c.yaf", S_OK, cache2 + "/c.yaf"},  // searched by its file name
      {shared + "/b.yaf", S_OK, shared + "/b.yaf"},  // an existing path is the answer
      {"d.yaf", E_FILE_NOT_FOUND, ""},
      {"/nowhere/..", E_FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    wchar_t* path = nullptr;
    EXPECT_EQ(WQACC_FindAccessFilePath(W(c.name).c_str(), nullptr, 1, &path), c.result) << c.name;
    EXPECT_EQ(path != nullptr ? N(path) : "", c.path) << c.name;
    free(path);
  }
  wchar_t* cached = nullptr;
  ASSERT_EQ(WQACC_FindCachedAccessFilePath(L"x:\\dir\\a.yaf", nullptr, 1, &cached), S_OK);
  EXPECT_EQ(N(cached), cache2 + "/a.yaf");
  free(cached);
}

TEST_F(FoldersInSandbox, AccessFilePathCheck) {
  vyrtest::WriteFile(dir_ / "EMPTY.YAF", "", 0644);
  vyrtest::WriteFile(dir_ / "good.yaf", "YAF!rest", 0644);
  vyrtest::WriteFile(dir_ / "bad.yaf", "NOPE", 0644);
  vyrtest::WriteFile(dir_ / "short.yaf", "YA", 0644);
  vyrtest::WriteFile(dir_ / "good.txt", "YAF!", 0644);
  struct Case {
    std::string path;
    HRESULT result;
  };
  const Case cases[] = {
      {dir_ / "EMPTY.YAF", S_OK},
      {dir_ / "good.yaf", S_OK},
      {dir_ / "bad.yaf", E_WQ_WQKI_ACCFILE_INVALID},
      {dir_ / "short.yaf", E_WQ_WQKI_ACCFILE_INVALID},
      {dir_ / "good.txt", E_WQ_WQKI_ACCFILE_INVALID},
      {".yaf", E_WQ_WQKI_ACCFILE_INVALID},
      {dir_ / "absent.yaf", E_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WQACC_CheckAccessFilePath(W(c.path).c_str()), c.result) << c.path;
  }
}

TEST_F(FoldersInSandbox, PreloadAttachesEachFileOnceAndOpensThroughIt) {
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  // top -> a.yaf -> b.yaf -> a.yaf again; b holds the password; top also
  // names a file that exists nowhere.
  WQComPtr<iAccessFile> a = NewFile(L"A"), b = NewFile(L"B"), absent = NewFile(L"C");
  WQBstr label = WQBSTR_Alloc(L"deep"), password = WQBSTR_Alloc(L"Deep Pass 3#");
  ASSERT_EQ(WQACC_AddPasswordAccess(ca_, WrappingsOf(b.Get()).Get(), b->GetEncKeyPtr(), label, 0, password, 0, 0,
                                    nullptr),
            S_OK);
  AddIndirect(WrappingsOf(a.Get()).Get(), a->GetEncKeyPtr(), b.Get(), L"b.yaf");
  AddIndirect(WrappingsOf(b.Get()).Get(), b->GetEncKeyPtr(), a.Get(), L"a.yaf");
  ASSERT_EQ(a->SaveToFile(W(shared + "/a.yaf").c_str()), S_OK);
  ASSERT_EQ(b->SaveToFile(W(shared + "/b.yaf").c_str()), S_OK);
  WQComPtr<iEncryptionKey> top;
  ASSERT_EQ(WQACC_CreateEncKey(top.Put()), S_OK);
  ASSERT_EQ(top->Generate(ca_, 0), S_OK);
  WQComPtr<iCtlWrappings> wrappings;
  ASSERT_EQ(WQACC_CreateWrappings(wrappings.Put()), S_OK);
  AddIndirect(wrappings.Get(), top.Get(), a.Get(), L"a.yaf");
  AddIndirect(wrappings.Get(), top.Get(), absent.Get(), L"missing.yaf");
  // A closed copy of the top key.
  WQComPtr<iEncryptionKey> closed;
  ASSERT_EQ(WQACC_CreateEncKey(closed.Put()), S_OK);
  ASSERT_EQ(closed->SetId(top->GetIdPtr()), S_OK);
  ASSERT_EQ(closed->SetAlgorithm(top->GetAlgorithm()), S_OK);
  ASSERT_EQ(closed->SetKeySize(top->GetKeySize()), S_OK);

  // Nothing attached: the password reaches nothing.
  EXPECT_EQ(WQACC_UnwrapWithPassword(ca_, wrappings.Get(), closed.Get(), label, password, 0, 0, nullptr),
            E_WQ_WQKI_WRONG_PWD_ACCESS);
  ASSERT_EQ(WQACC_PreloadIndirectAccessFiles(wrappings.Get(), nullptr, 0, nullptr, 0), S_OK);
  WQBstr* paths = nullptr;
  iAccessFile** files = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQACC_ListAttachedAccessFiles(wrappings.Get(), &paths, &files, &count), S_OK);
  std::vector<std::string> listed;
  for (uint32_t i = 0; i < count; ++i) {
    listed.push_back(N(paths[i]));
    WQBSTR_Free(paths[i]);
  }
  ASSERT_EQ(listed, (std::vector<std::string>{shared + "/b.yaf", shared + "/a.yaf"}));  // deepest first
  // b's access back to a holds the very file the top access holds.
  WQComPtr<iCtlWrapping> back;
  ASSERT_EQ(WrappingsOf(files[0])->GetItem(2, back.Put()), S_OK);
  WQComPtr<iCtlObject> object;
  ASSERT_EQ(back->QueryInterface(IID_iCtlObject, object.PutVoid()), S_OK);
  WQComPtr<IUnknown> attached(object->GetAttached(WQACC_ATTACHED_ACCESS_FILE));
  WQComPtr<IUnknown> aUnknown;
  ASSERT_EQ(files[1]->QueryInterface(IID_IUnknown, aUnknown.PutVoid()), S_OK);
  EXPECT_EQ(attached.Get(), aUnknown.Get());
  files[0]->Release();
  files[1]->Release();
  free(paths);
  free(files);
  WQBstr* names = nullptr;
  ASSERT_EQ(WQACC_ListMissingAccessFiles(wrappings.Get(), &names, &count), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(N(names[0]), "missing.yaf");
  WQBSTR_Free(names[0]);
  free(names);

  // Through a.yaf and b.yaf, b's password opens the top key.
  ASSERT_EQ(WQACC_UnwrapWithPassword(ca_, wrappings.Get(), closed.Get(), label, password, 0, 0, nullptr), S_OK);
  WQBstr data = WQBSTR_AllocBytes("0123456789abcdef0123456789abcdef", 32), iv = WQBSTR_AllocBytes("iviviviviviviviv", 16);
  WQBstr ivA = iv, ivB = iv, ours = nullptr, theirs = nullptr;
  ASSERT_EQ(ca_->Encrypt(top->GetHandle(), 102, data, &ivA, &ours), S_OK);
  ASSERT_EQ(ca_->Encrypt(closed->GetHandle(), 102, data, &ivB, &theirs), S_OK);
  EXPECT_EQ(WQBSTR_ByteLen(ours), WQBSTR_ByteLen(theirs));
  EXPECT_EQ(memcmp(ours, theirs, WQBSTR_ByteLen(ours)), 0);
  for (WQBstr s : {data, iv, ours, theirs, label, password}) {
    WQBSTR_Free(s);
  }
  closed->ReleaseHandle(ca_);
  top->ReleaseHandle(ca_);
  for (iAccessFile* f : {a.Get(), b.Get(), absent.Get()}) {
    f->GetEncKeyPtr()->ReleaseHandle(ca_);
  }

  // Detached, nothing is listed and the files no longer hold each other.
  ASSERT_EQ(WQACC_DetachIndirectAccessFiles(wrappings.Get()), S_OK);
  ASSERT_EQ(WQACC_ListAttachedAccessFiles(wrappings.Get(), nullptr, nullptr, &count), S_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(WQACC_ListMissingAccessFiles(wrappings.Get(), &names, &count), S_OK);
  EXPECT_EQ(count, 2u);
  for (uint32_t i = 0; i < count; ++i) {
    WQBSTR_Free(names[i]);
  }
  free(names);
  // The in-memory a and b name each other as well.
  for (iAccessFile* f : {a.Get(), b.Get()}) {
    ASSERT_EQ(WQACC_DetachIndirectAccessFiles(WrappingsOf(f).Get()), S_OK);
  }
}

TEST_F(FoldersInSandbox, QuickAnalysisSwitches) {
  EXPECT_EQ(WQACC_IsQuickAnalysisDisabledByUser(), 0);
  WQACC_DisableQuickAnalysis(0);
  EXPECT_EQ(WQACC_IsQuickAnalysisDisabledByUser(), 1);
  EXPECT_EQ(WQACC_IsQuickAnalysisEnabled(), 0);
  ASSERT_EQ(WQACC_EnableQuickAnalysis(), S_OK);
  EXPECT_EQ(WQACC_IsQuickAnalysisDisabledByUser(), 0);
  WQACC_DisableQuickAnalysis(1);
  EXPECT_EQ(WQACC_IsQuickAnalysisEnabled(), 0);
  EXPECT_EQ(WQACC_IsQuickAnalysisDisabledByUser(), 0);
  ASSERT_EQ(WQACC_EnableQuickAnalysis(), S_OK);
}

TEST_F(FoldersInSandbox, DuplicateOfAnUnlabelledFile) {
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  Write(shared + "/other.yaf");
  WQComPtr<iAccessFile> source;
  ASSERT_EQ(WQACC_LoadAccessFileFromFolder(W(shared).c_str(), L"other.yaf", 0, eWQAFOrigin_AccessFileFolder, nullptr,
                                           source.Put(), nullptr),
            S_OK);
  ASSERT_EQ(source->SetLabel(L""), S_OK);
  WQComPtr<iAccessFile> copy;
  ASSERT_EQ(WQACC_DuplicateAccessFile(source.Get(), copy.Put()), S_OK);
  EXPECT_EQ(WQACC_CompareAccessFiles(copy.Get(), source.Get()), S_OK);
  for (iAccessFile* f : {source.Get(), copy.Get()}) {
    WQBstr label = nullptr;
    ASSERT_EQ(f->GetLabel(&label), S_OK);
    EXPECT_TRUE(label == nullptr || *label == L'\0');
    WQBSTR_Free(label);
  }
  WQBstr path = nullptr;
  uint32_t origin = 0;
  ASSERT_EQ(copy->GetSource(&path, &origin), S_OK);
  EXPECT_EQ(N(path), shared + "/other.yaf");
  EXPECT_EQ(origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
  WQBSTR_Free(path);
}

}  // namespace

TEST_F(FoldersInSandbox, CertificateFilesAreFoundWhereAccessFilesAre) {
  const std::string shared = dir_ / "shared", cache1 = dir_ / "cache1";
  for (const std::string& d : {shared, cache1}) {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  }
  std::string der = vyrtest::ReadFile(acctest::CertPath("alice.der"));
  vyrtest::WriteFile(shared + "/alice.cer", der, 0644);
  vyrtest::WriteFile(cache1 + "/bob.cer", vyrtest::ReadFile(acctest::CertPath("bob.der")), 0644);
  WQPKI_SetCertFileServices(WQACC_GetCertFileServices());
  struct Case {
    const wchar_t* name;
    int32_t useCache;
    HRESULT result;
    std::string path;
  };
  const Case cases[] = {
      {L"alice.cer", 0, S_OK, shared + "/alice.cer"},
      {L"bob.cer", 0, S_OK, cache1 + "/bob.cer"},
      {L"bob.cer", 1, S_OK, cache1 + "/bob.cer"},
      {L"alice.cer", 1, E_FILE_NOT_FOUND, ""},  // not in a cache folder
      {L"carol.cer", 0, E_FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    WQBstr* ders = nullptr;
    uint32_t count = 0;
    wchar_t* path = nullptr;
    EXPECT_EQ(WQPKI_ReadCertificateFile(c.name, nullptr, WQPKI_CERTFILE_KEEP_ALL, 1, c.useCache, 0, nullptr, &ders,
                                        &count, &path, nullptr),
              c.result)
        << N(c.name) << " " << c.useCache;
    EXPECT_EQ(path != nullptr ? N(path) : "", c.path) << N(c.name);
    EXPECT_EQ(count, c.result == S_OK ? 1u : 0u) << N(c.name);
    WQPKI_FreeCertificateBuffers(ders, count);
    free(path);
  }
  WQPKI_SetCertFileServices(nullptr);
}

}  // namespace access_folders_test
