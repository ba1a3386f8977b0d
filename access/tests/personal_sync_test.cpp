// The personal access file: its name from the naming rule, and keeping the
// local copy and the main-folder copy in step: the newer copy wins, copies
// of different access files are left alone, an unreachable main folder is
// left alone for 30 minutes, a copy never goes through a link nor loses the
// older copy when it fails, and two processes may synchronise at once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "access/wqaccsync.h"
#include "folders_sandbox.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "testenv.h"

namespace personal_sync_test {

namespace {

using accesstest::InSandbox;
using accesstest::kMinute;
using accesstest::ModeOf;
using accesstest::N;
using accesstest::W;

TEST(PersonalSync, RunInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  accesstest::RunSelfInSandbox("PersonalSyncInSandbox.*");
}

TEST(PersonalSync, NameFromTheRule) {
  setenv("USERNAME", "alice", 1);
  setenv("VYR_PAL_ODD", "a/b:c*d", 1);
  setenv("VYR_PAL_PCT", "50%", 1);
  struct Case {
    const wchar_t* rule;
    HRESULT result;
    const wchar_t* name;
  };
  const Case cases[] = {
      {L"$USERNAME$", S_OK, L"alice.yaf"},
      {L"OTHER=o_$USERNAME;AD=ad_$USERNAME", S_OK, L"ad_alice.yaf"},  // inside a domain here
      {L"AD=first;AD=second;OTHER=o", S_OK, L"second.yaf"},
      {L"OTHER=other", S_OK, L"other.yaf"},
      {L"X=one;bare;Y=two", S_OK, L"bare.yaf"},
      {L"X=one;Y=two", S_OK, L"one.yaf"},
      {L"Mine.YAF", S_OK, L"Mine.YAF"},
      {L"mine.yaf.bak", S_OK, L"mine.yaf.bak.yaf"},
      {L"OTHER=a\\=b", S_OK, L"a=b.yaf"},
      {L"$VYR_PAL_ODD", S_OK, L"a b c d.yaf"},
      {L"q\"<x>?|", S_OK, L"q  x   .yaf"},
      {L"$VYR_PAL_PCT", E_WQ_WQUA_CANNOT_COMPUTE_PAL_FILE_NAME, nullptr},
      {L"", E_WQ_WQUA_CANNOT_COMPUTE_PAL_FILE_NAME, nullptr},
  };
  for (const Case& c : cases) {
    WQBstr name = nullptr;
    EXPECT_EQ(WQACC_ComputePersonalAccessFileName(c.rule, &name), c.result) << N(c.rule);
    EXPECT_EQ(name != nullptr ? N(name) : "-", c.name != nullptr ? N(c.name) : "-") << N(c.rule);
    WQBSTR_Free(name);
  }
  WQBstr bare = WQACC_ComputePersonalAccessFileNameBstr(L"bare");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(N(bare), "bare.yaf");
  WQBSTR_Free(bare);
  EXPECT_EQ(WQACC_ComputePersonalAccessFileNameBstr(L""), nullptr);

  WQBstr base = nullptr;
  ASSERT_EQ(WQACC_GetPersonalBaseName(L"alice.backup.yaf", &base), S_OK);
  EXPECT_EQ(N(base), "alice.backup");
  WQBSTR_Free(base);
  ASSERT_EQ(WQACC_GetPersonalBaseName(L"", &base), S_OK);  // the process's user
  EXPECT_NE(WQBSTR_Len(base), 0u);
  WQBSTR_Free(base);
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != "..")) {
        names.push_back(e->d_name);
      }
    }
    closedir(d);
  }
  return names;
}

class PersonalSyncInSandbox : public accesstest::PersonalFolders {
 protected:
  void SetUp() override {
    PersonalFolders::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    local_ = personal_ + "/alice.yaf";
    main_ = shared_ + "/alice.yaf";
  }

  static WQFileTime TimeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    WQFileTime t = 0;
    EXPECT_EQ(WQTIME_TimespecToFileTime(&st.st_mtim, &t), S_OK);
    return t;
  }
  static bool ReadMisc(const wchar_t* name, WQFileTime* value) {
    WQRegKey key;
    WQREG_KeyInit(&key);
    uint32_t size = sizeof(*value);
    const bool ok = SUCCEEDED(WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, WQACC_MISC_KEY, KEY_READ)) &&
                    SUCCEEDED(WQREG_QueryBinary(&key, name, value, &size)) && size == sizeof(*value);
    WQREG_KeyRelease(&key);
    return ok;
  }
  static void WriteMisc(const wchar_t* name, WQFileTime value) {
    WQRegKey key;
    WQREG_KeyInit(&key);
    ASSERT_EQ(WQREG_CreateKey(&key, WQREG_HKEY_USER_PRODUCT, WQACC_MISC_KEY, KEY_WRITE), S_OK);
    ASSERT_EQ(WQREG_SetBinary(&key, name, &value, sizeof(value)), S_OK);
    WQREG_KeyRelease(&key);
  }
  static void DeleteMisc(const wchar_t* name) {
    WQRegKey key;
    WQREG_KeyInit(&key);
    if (SUCCEEDED(WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, WQACC_MISC_KEY, KEY_READ_WRITE))) {
      WQREG_DeleteValue(&key, name);
    }
    WQREG_KeyRelease(&key);
  }

  struct Synced {
    HRESULT result;
    std::string path;
    uint32_t origin;
  };
  static Synced Sync(const wchar_t* name = L"alice.yaf", int32_t check = 1) {
    WQBstr path = nullptr;
    uint32_t origin = 0;
    Synced s{SyncPersonalAccessFile(name, check, &path, &origin), "", 0};
    s.path = path != nullptr ? N(path) : "";
    s.origin = s.result == S_OK ? origin : 0;
    WQBSTR_Free(path);
    return s;
  }

  // Two versions of one access file (same id, other label), the older one
  // local and the newer one in the main folder.
  void TwoVersions(WQFileTime localTime, WQFileTime mainTime) {
    const std::vector<uint8_t> id = Write(local_, L"older");
    Write(main_, L"newer", 0, &id);
    SetTime(local_, localTime);
    SetTime(main_, mainTime);
  }

  std::string local_, main_;
};

TEST_F(PersonalSyncInSandbox, NewerCopyWinsInEitherDirection) {
  const WQFileTime now = Now();
  TwoVersions(now - 60 * kMinute, now - 10 * kMinute);
  const std::string newer = vyrtest::ReadFile(main_);
  Synced s = Sync();
  ASSERT_EQ(s.result, S_OK);
  EXPECT_EQ(s.origin, static_cast<uint32_t>(eWQAFOrigin_Personal));
  EXPECT_EQ(s.path, local_);
  EXPECT_TRUE(vyrtest::ReadFile(local_) == newer);
  EXPECT_EQ(TimeOf(local_), TimeOf(main_));
  WQFileTime last = 0;
  ASSERT_TRUE(ReadMisc(WQACC_LAST_PERSONAL_SYNC, &last));
  EXPECT_EQ(last, TimeOf(main_));
  EXPECT_EQ(Sync().result, S_FALSE);  // both copies now carry the same time

  // The local copy changes afterwards: it goes up to the main folder.
  const std::vector<uint8_t> id = [&] {
    WQComPtr<iAccessFile> f;
    EXPECT_EQ(WQACC_CreateAccessFile(f.Put()), S_OK);
    EXPECT_EQ(f->LoadFromPath(W(local_).c_str(), eWQAFOrigin_Personal), S_OK);
    std::vector<uint8_t> out(16);
    EXPECT_EQ(f->GetId(out.data()), S_OK);
    return out;
  }();
  Write(local_, L"edited", 0, &id);
  SetTime(local_, now);
  s = Sync();
  ASSERT_EQ(s.result, S_OK);
  EXPECT_EQ(s.origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
  EXPECT_EQ(s.path, main_);
  EXPECT_TRUE(vyrtest::ReadFile(main_) == vyrtest::ReadFile(local_));
  ASSERT_TRUE(ReadMisc(WQACC_LAST_PERSONAL_SYNC, &last));
  EXPECT_EQ(last, TimeOf(main_));

  // Only one copy: it is carried to the other place.
  ASSERT_EQ(unlink(local_.c_str()), 0);
  EXPECT_EQ(Sync().origin, static_cast<uint32_t>(eWQAFOrigin_Personal));
  ASSERT_EQ(unlink(main_.c_str()), 0);
  EXPECT_EQ(Sync().origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
  EXPECT_TRUE(vyrtest::ReadFile(main_) == vyrtest::ReadFile(local_));
  // A copy that does not load counts as absent and is replaced.
  vyrtest::WriteFile(main_, "not an access file", 0644);
  SetTime(main_, TimeOf(local_) + kMinute);
  EXPECT_EQ(Sync().origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
  EXPECT_TRUE(vyrtest::ReadFile(main_) == vyrtest::ReadFile(local_));
}

TEST_F(PersonalSyncInSandbox, WhenItApplies) {
  const WQFileTime now = Now();
  TwoVersions(now - 60 * kMinute, now - 10 * kMinute);
  const std::string older = vyrtest::ReadFile(local_);
  // Names other than the personal one, and names that are no file names.
  EXPECT_EQ(Sync(L"bob.yaf").result, S_FALSE);
  EXPECT_EQ(Sync(L"../alice.yaf").result, E_INVALIDARG);
  EXPECT_EQ(WQACC_IsPersonalAccessFileName(L"/any/where/ALICE.yaf"), 1);
  EXPECT_EQ(WQACC_IsPersonalAccessFileName(L"alice.yaf/"), 0);
  EXPECT_EQ(WQACC_IsPersonalAccessFileName(L"/x/bob.yaf"), 0);

  int32_t uploadOnly = -1;
  EXPECT_EQ(WQACC_IsSyncedPersonalAccessFile(L"alice.yaf", &uploadOnly), 1);
  EXPECT_EQ(uploadOnly, 0);
  // Off, with the access-file folders set by the machine: nothing is done.
  SetBool(kWQPolicySynchronizePersonalAccessFile, false);
  EXPECT_EQ(WQACC_IsSyncedPersonalAccessFile(L"alice.yaf", &uploadOnly), 0);
  EXPECT_EQ(Sync().result, S_FALSE);
  EXPECT_TRUE(vyrtest::ReadFile(local_) == older);
  // Without the check the caller decides.
  EXPECT_EQ(Sync(L"alice.yaf", 0).origin, static_cast<uint32_t>(eWQAFOrigin_Personal));
  ASSERT_EQ(unlink(local_.c_str()), 0);

  // Off, and the folders not set by the machine: the local copy may go up,
  // the main copy never comes down. The main folder is then the default.
  WQPOL_RemoveOverride(kWQPolicyAccessFilesLocation);
  const std::string defaultMain = "/etc/korvo/accessfiles/alice.yaf";  // the sandbox's folder
  mkdir("/etc/korvo/accessfiles", 0755);
  EXPECT_EQ(WQACC_IsSyncedPersonalAccessFile(L"alice.yaf", &uploadOnly), 1);
  EXPECT_EQ(uploadOnly, 1);
  Write(defaultMain, L"main only");
  EXPECT_EQ(Sync().result, S_FALSE);
  EXPECT_FALSE(accesstest::Exists(local_));
  const std::vector<uint8_t> id = Write(local_, L"local");
  SetTime(local_, now - 60 * kMinute);
  ASSERT_EQ(unlink(defaultMain.c_str()), 0);
  Write(defaultMain, L"main newer", 0, &id);
  EXPECT_EQ(Sync().result, S_FALSE);  // main newer, but no download
  // Newer than the main copy however long the steps above took.
  SetTime(local_, TimeOf(defaultMain) + kMinute);
  const Synced s = Sync();
  EXPECT_EQ(s.origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
  EXPECT_EQ(s.path, defaultMain);
  EXPECT_TRUE(vyrtest::ReadFile(defaultMain) == vyrtest::ReadFile(local_));
}

TEST_F(PersonalSyncInSandbox, StoredNameAndItsFallback) {
  WQBstr name = nullptr;
  ASSERT_EQ(WQACC_GetPersonalAccessFileName(0, &name), S_OK);
  EXPECT_EQ(N(name), "alice.yaf");
  WQBSTR_Free(name);
  // The rule changes; the stored name still answers when asked for.
  SetString(kWQPolicyPersonalAccessFileName, L"OTHER=team_$USERNAME");
  ASSERT_EQ(WQACC_GetPersonalAccessFileName(1, &name), S_OK);
  EXPECT_EQ(N(name), "alice.yaf");
  WQBSTR_Free(name);
  ASSERT_EQ(WQACC_GetPersonalAccessFileName(0, &name), S_OK);
  EXPECT_EQ(N(name), "team_alice.yaf");
  WQBSTR_Free(name);
  EXPECT_EQ(WQACC_IsPersonalAccessFileName(L"team_alice.yaf"), 1);
  WQRegKey key;
  WQREG_KeyInit(&key);
  wchar_t* rule = nullptr;
  uint32_t type = 0;
  ASSERT_EQ(WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, WQACC_MISC_KEY, KEY_READ), S_OK);
  ASSERT_EQ(WQREG_QueryString(&key, WQACC_LAST_PERSONAL_RULE, &rule, &type), S_OK);
  EXPECT_EQ(N(rule), "OTHER=team_$USERNAME");
  free(rule);
  WQREG_KeyRelease(&key);
  // A rule that cannot be computed falls back to the stored name, and
  // without one it fails.
  SetString(kWQPolicyPersonalAccessFileName, L"100%");
  ASSERT_EQ(WQACC_GetPersonalAccessFileName(0, &name), S_OK);
  EXPECT_EQ(N(name), "team_alice.yaf");
  WQBSTR_Free(name);
  ASSERT_EQ(WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, WQACC_MISC_KEY, KEY_READ_WRITE), S_OK);
  ASSERT_EQ(WQREG_DeleteValue(&key, WQACC_LAST_PERSONAL_NAME), S_OK);
  WQREG_KeyRelease(&key);
  EXPECT_EQ(WQACC_GetPersonalAccessFileName(1, &name), E_WQ_WQUA_CANNOT_COMPUTE_PAL_FILE_NAME);
  EXPECT_EQ(WQACC_IsPersonalAccessFileName(L"team_alice.yaf"), 0);
}

std::vector<std::string> g_mismatches;
void RecordMismatch(const wchar_t* name) { g_mismatches.push_back(N(name)); }

TEST_F(PersonalSyncInSandbox, DifferentAccessFilesAreLeftAlone) {
  Write(local_, L"mine");
  Write(main_, L"someone else's");
  SetTime(main_, Now() + kMinute);
  const std::string local = vyrtest::ReadFile(local_), main = vyrtest::ReadFile(main_);
  EXPECT_EQ(Sync().result, S_FALSE);  // no hook: no notice either
  WQFileTime notice = 0;
  EXPECT_FALSE(ReadMisc(WQACC_LAST_MISMATCH_NOTICE, &notice));
  g_mismatches.clear();
  WQACC_SetAccessFileMismatchHook(&RecordMismatch);
  EXPECT_EQ(Sync().result, S_FALSE);
  EXPECT_EQ(Sync().result, S_FALSE);  // noticed once in two hours
  EXPECT_EQ(g_mismatches, std::vector<std::string>{"alice.yaf"});
  WriteMisc(WQACC_LAST_MISMATCH_NOTICE, Now() - 121 * kMinute);
  EXPECT_EQ(Sync().result, S_FALSE);
  EXPECT_EQ(g_mismatches.size(), 2u);
  WQACC_SetAccessFileMismatchHook(nullptr);
  EXPECT_TRUE(vyrtest::ReadFile(local_) == local);
  EXPECT_TRUE(vyrtest::ReadFile(main_) == main);
}

TEST_F(PersonalSyncInSandbox, UnreachableMainFolderIsLeftAloneForHalfAnHour) {
  const WQFileTime now = Now();
  TwoVersions(now - 60 * kMinute, now - 10 * kMinute);
  const std::string older = vyrtest::ReadFile(local_);
  // A main folder that cannot exist: below a plain file.
  vyrtest::WriteFile(dir_ / "plain", "x", 0644);
  SetString(kWQPolicyAccessFilesLocation, W(dir_ / "plain/af").c_str());
  const WQFileTime before = Now();
  EXPECT_EQ(Sync().result, S_FALSE);
  WQFileTime stamp = 0;
  ASSERT_TRUE(ReadMisc(WQACC_LAST_PERSONAL_SYNC_CHECK, &stamp));
  EXPECT_GE(stamp, before);
  // The folder is back, but the back-off holds for 30 minutes.
  SetString(kWQPolicyAccessFilesLocation, W(shared_).c_str());
  struct Case {
    const char* what;
    int64_t ageMinutes;
    HRESULT result;
  };
  const Case cases[] = {
      {"10 minutes ago", 10, S_FALSE},
      {"in the future: ignored", -5, S_OK},
  };
  for (const Case& c : cases) {
    WriteMisc(WQACC_LAST_PERSONAL_SYNC_CHECK, Now() - static_cast<WQFileTime>(c.ageMinutes) * kMinute);
    EXPECT_EQ(Sync().result, c.result) << c.what;
  }
  EXPECT_FALSE(ReadMisc(WQACC_LAST_PERSONAL_SYNC_CHECK, &stamp));  // cleared by the run that went on
  EXPECT_TRUE(vyrtest::ReadFile(local_) != older);
  ASSERT_EQ(unlink(local_.c_str()), 0);
  WriteMisc(WQACC_LAST_PERSONAL_SYNC_CHECK, Now() - 31 * kMinute);
  EXPECT_EQ(Sync().result, S_OK);
}

// A link where the copy goes is neither followed nor replaced by a file: the
// copy is refused, and the link and what it leads to stay.
TEST_F(PersonalSyncInSandbox, ALinkWhereTheCopyGoesIsNeitherReplacedNorFollowed) {
  const WQFileTime now = Now();
  Write(main_, L"newer");
  SetTime(main_, now);
  const std::string victim = dir_ / "victim.yaf";
  const std::vector<uint8_t> id = Write(victim, L"victim");
  const std::string kept = vyrtest::ReadFile(victim);
  ASSERT_EQ(symlink(victim.c_str(), local_.c_str()), 0);
  Synced s = Sync();
  EXPECT_EQ(s.result, E_BAD_PATHNAME);
  EXPECT_TRUE(S_ISLNK(ModeOf(local_)));
  EXPECT_TRUE(vyrtest::ReadFile(victim) == kept);
  // The same the other way: a link in the main folder.
  ASSERT_EQ(unlink(local_.c_str()), 0);
  Write(local_, L"newer", 0, &id);
  ASSERT_EQ(unlink(main_.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), main_.c_str()), 0);
  SetTime(local_, TimeOf(victim) + kMinute);
  s = Sync();
  EXPECT_EQ(s.result, E_BAD_PATHNAME);
  EXPECT_TRUE(S_ISLNK(ModeOf(main_)));
  EXPECT_TRUE(vyrtest::ReadFile(victim) == kept);
}

TEST_F(PersonalSyncInSandbox, AFailedCopyKeepsTheOlderCopy) {
  const WQFileTime now = Now();
  TwoVersions(now - 60 * kMinute, now - 10 * kMinute);
  const std::string older = vyrtest::ReadFile(local_);
  ASSERT_GT(vyrtest::ReadFile(main_).size(), 1024u);
  // Writes past 1 KiB fail in the child: the new copy cannot be completed.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    const HRESULT hr = SyncPersonalAccessFile(L"alice.yaf", 1, nullptr, nullptr);
    _exit(FAILED(hr) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy did not fail";
  EXPECT_TRUE(vyrtest::ReadFile(local_) == older);
  EXPECT_EQ(Entries(personal_), std::vector<std::string>{"alice.yaf"});  // nothing left behind
  EXPECT_EQ(Sync().result, S_OK);  // without the limit it goes through
}

TEST_F(PersonalSyncInSandbox, TwoProcessesAtOnce) {
  const WQFileTime now = Now();
  TwoVersions(now - 60 * kMinute, now - 50 * kMinute);
  // Two whole versions of the main copy that one process keeps swapping in
  // (by rename, each newer than the last) while both synchronise.
  const std::string one = vyrtest::ReadFile(main_), two = vyrtest::ReadFile(local_);
  const std::vector<std::string> whole = {one, two};
  constexpr int kRounds = 25;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] != 0) {
      continue;
    }
    int bad = 0, copied = 0;
    for (int i = 0; i < kRounds; ++i) {
      if (c == 0) {
        const std::string next = dir_ / "next.yaf";
        vyrtest::WriteFile(next, i % 2 == 0 ? two : one, 0644);
        timespec ts;
        WQTIME_FileTimeToTimespec(now + static_cast<WQFileTime>(i + 1) * kMinute, &ts);
        const timespec both[2] = {ts, ts};
        utimensat(AT_FDCWD, next.c_str(), both, 0);
        rename(next.c_str(), main_.c_str());
      }
      const HRESULT hr = SyncPersonalAccessFile(L"alice.yaf", 1, nullptr, nullptr);
      const std::string local = vyrtest::ReadFile(local_);
      bad += FAILED(hr) || (local != one && local != two) ? 1 : 0;
      copied += hr == S_OK ? 1 : 0;
    }
    _exit(bad != 0 ? 1 : copied == 0 ? 2 : 0);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "a failure or a partial copy";
    EXPECT_NE(WEXITSTATUS(status), 2) << "nothing was copied";
  }
  const HRESULT last = Sync().result;  // in step at the end
  EXPECT_TRUE(last == S_OK || last == S_FALSE) << last;
  const std::string local = vyrtest::ReadFile(local_);
  EXPECT_TRUE(local == one || local == two);
  EXPECT_EQ(local, vyrtest::ReadFile(main_));
  EXPECT_EQ(Entries(personal_), std::vector<std::string>{"alice.yaf"});
  EXPECT_EQ(Entries(shared_), std::vector<std::string>{"alice.yaf"});
}

}  // namespace

}  // namespace personal_sync_test
