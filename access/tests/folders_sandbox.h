// Access files on disk need the record-protection key of the installation,
// so the folder tests run a second copy of their program in the sandbox,
// where /etc/korvo is a folder of the test's own. The fixture points the
// folder policies and the registry at private folders.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccresolve.h"
#include "access/wqaccsync.h"
#include "access/wqafloader.h"
#include "access/wqenckey.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqcom.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "foundation/wqtlv.h"
#include "policy_env.h"
#include "sandboxcases.h"
#include "testenv.h"

namespace accesstest {

inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
inline std::string N(const std::wstring& s) { return std::string(s.begin(), s.end()); }
inline bool InSandbox() { return getenv("VYR_YAF_SANDBOX") != nullptr; }

inline constexpr WQFileTime kMinute = 600000000ull;

inline bool Exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Runs the cases matching filter in a sandboxed copy of this program, with a
// fresh record-protection key.
inline void RunSelfInSandbox(const std::string& filter) {
  ASSERT_FALSE(vyrtest::SelfPath().empty());
  vyrtest::TempDir dir;
  const std::string etc = dir / "etc";
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  vyrtest::WriteRecordKey(etc);
  vyrtest::ExpectSandboxedCasesPass(etc, "", "", filter, {"VYR_YAF_SANDBOX=1"});
}

class FoldersSandbox : public PolicyTest {
 protected:
  void SetUp() override {
    if (!InSandbox()) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    PolicyTest::SetUp();
    // The folder and personal-file policies are fixed or technical in the
    // product; here they are what each test sets.
    WQPOL_EndOverrides();
    WQPOL_Term();
    static std::vector<WQPolicyValueRow> rows = [] {
      const WQPolicyValueRow* base = SettableAccessRows();
      std::vector<WQPolicyValueRow> r(base, base + kWQPolicyRowCount);
      for (uint32_t index : {kWQPolicyPersonalAccessFileLocation, kWQPolicyAccessFilesLocation,
                             kWQPolicyAccessFilesCacheLocation, kWQPolicySynchronizePersonalAccessFile,
                             kWQPolicyPersonalAccessFileName}) {
        r[index].flags &= ~(kWQPolicyFixed | kWQPolicyTechnical);
      }
      return r;
    }();
    ASSERT_EQ(WQPOL_Init(W(dir_ / "machine.xml").c_str(), W(dir_ / "user.xml").c_str(), L"vyr_pro",
                         WQPOL_ProductDefinitions(), rows.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
    ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
    SetString(kWQPolicyPersonalAccessFileLocation, W(dir_ / "personal").c_str());
    SetString(kWQPolicyAccessFilesLocation, W(dir_ / "shared").c_str());
    SetString(kWQPolicyAccessFilesCacheLocation, W(dir_ / "cache1" + ";" + dir_ / "cache2").c_str());
    ASSERT_EQ(WQREG_SetFilePaths(W(dir_ / "machine.registry").c_str(), W(dir_ / "user.registry").c_str(),
                                 W(dir_ / "users.registry").c_str()),
              S_OK);
    ASSERT_EQ(WQREG_SetProductKeyPath(L"vyr_pro"), S_OK);
    ASSERT_EQ(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()), S_OK);
    ASSERT_EQ(WQCA_CreateCryptoAccess(&ca_), S_OK);
    ASSERT_EQ(ca_->Initialize(), S_OK);
  }
  void TearDown() override {
    if (!InSandbox()) {
      return;
    }
    // Background reloads must not outlive the policies and folders.
    EXPECT_EQ(CAFDelayedLoader::Instance()->Stop(10000, 0), S_OK);
    made_.clear();
    ca_->Uninitialize();
    ca_->Release();
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
    PolicyTest::TearDown();
  }

  // A new access file saved at the path, or with an id another version of
  // the file made here before (same key pair, new label and flag); its id.
  std::vector<uint8_t> Write(const std::string& path, const wchar_t* label = L"Other", uint32_t fileFlag = 0,
                             const std::vector<uint8_t>* id = nullptr) {
    if (id != nullptr) {
      auto made = made_.find(*id);
      if (made == made_.end()) {
        ADD_FAILURE() << "no file of that id was made here";
        return *id;
      }
      iAccessFile* file = made->second.Get();
      EXPECT_EQ(file->SetLabel(label), S_OK);
      EXPECT_EQ(file->SetFileFlag(fileFlag), S_OK);
      EXPECT_EQ(file->SaveToFile(W(path).c_str()), S_OK);
      return *id;
    }
    WQComPtr<iAccessFile> file;
    EXPECT_EQ(WQACC_CreateAccessFile(file.Put()), S_OK);
    EXPECT_EQ(file->InitNew(nullptr), S_OK);
    EXPECT_EQ(file->GenerateKeys(ca_), S_OK);
    EXPECT_EQ(file->SetLabel(label), S_OK);
    EXPECT_EQ(file->SetFileFlag(fileFlag), S_OK);
    WQComPtr<iCtlWrappings> wrappings;
    EXPECT_EQ(file->GetWrappings(wrappings.Put()), S_OK);
    WQBstr accessLabel = WQBSTR_Alloc(L"desk"), password = WQBSTR_Alloc(L"Desk Pass 6^");
    EXPECT_EQ(WQACC_AddPasswordAccess(ca_, wrappings.Get(), file->GetEncKeyPtr(), accessLabel, 0, password, 0, 0,
                                      nullptr),
              S_OK);
    WQBSTR_Free(accessLabel);
    WQBSTR_Free(password);
    EXPECT_EQ(file->SaveToFile(W(path).c_str()), S_OK);
    file->GetEncKeyPtr()->ReleaseHandle(ca_);
    std::vector<uint8_t> out(16);
    EXPECT_EQ(file->GetId(out.data()), S_OK);
    made_[out] = file;
    return out;
  }

  // The failure stamp of a folder, 0 when there is none.
  static WQFileTime Stamp(const std::string& folder) {
    WQRegKey key;
    WQREG_KeyInit(&key);
    WQFileTime stamp = 0;
    uint32_t size = sizeof(stamp);
    if (FAILED(WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, WQACC_FAILURE_STAMP_KEY, KEY_READ)) ||
        FAILED(WQREG_QueryBinary(&key, W(folder).c_str(), &stamp, &size))) {
      stamp = 0;
    }
    WQREG_KeyRelease(&key);
    return stamp;
  }
  static void SetStamp(const std::string& folder, WQFileTime stamp) {
    WQRegKey key;
    WQREG_KeyInit(&key);
    ASSERT_EQ(WQREG_CreateKey(&key, WQREG_HKEY_USER_PRODUCT, WQACC_FAILURE_STAMP_KEY, KEY_WRITE), S_OK);
    ASSERT_EQ(WQREG_SetBinary(&key, W(folder).c_str(), &stamp, sizeof(stamp)), S_OK);
    WQREG_KeyRelease(&key);
  }
  static WQFileTime Now() {
    WQFileTime now = 0;
    WQTIME_GetSystemTimeAsFileTime(&now);
    return now;
  }

  struct Resolved {
    HRESULT result;
    std::string path;
    uint32_t origin;
    std::string label;
  };
  static Resolved Resolve(const std::wstring& name, const std::vector<uint8_t>* id, uint32_t flags,
                          const void* sources = nullptr, uint32_t sourceKind = 0) {
    WQComPtr<iAccessFile> file;
    WQBstr path = nullptr;
    Resolved r{WQACC_ResolveAccessFile(name.c_str(), id != nullptr ? id->data() : nullptr, flags, nullptr, sources,
                                       sourceKind, file.Put(), &path),
               "", 0, ""};
    if (SUCCEEDED(r.result)) {
      r.path = path != nullptr ? N(path) : "";
      WQBstr source = nullptr;
      EXPECT_EQ(file->GetSource(&source, &r.origin), S_OK);
      WQBSTR_Free(source);
      WQBstr label = nullptr;
      EXPECT_EQ(file->GetLabel(&label), S_OK);
      r.label = label != nullptr ? N(label) : "";
      WQBSTR_Free(label);
    }
    WQBSTR_Free(path);
    return r;
  }

  IWQCA* ca_ = nullptr;
  std::map<std::vector<uint8_t>, WQComPtr<iAccessFile>> made_;
};

// The folders with the user alice's personal access file kept in step
// between the personal folder and the main folder, both made here.
class PersonalFolders : public FoldersSandbox {
 protected:
  void SetUp() override {
    FoldersSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    personal_ = dir_ / "personal";
    shared_ = dir_ / "shared";
    ASSERT_EQ(mkdir(personal_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
    setenv("USERNAME", "alice", 1);
    SetString(kWQPolicyPersonalAccessFileName, L"$USERNAME$");
    SetBool(kWQPolicySynchronizePersonalAccessFile, true);
  }

  // Sets both times of the file.
  static void SetTime(const std::string& path, WQFileTime time) {
    timespec ts;
    ASSERT_EQ(WQTIME_FileTimeToTimespec(time, &ts), S_OK);
    const timespec both[2] = {ts, ts};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), both, 0), 0) << path;
  }

  std::string personal_, shared_;
};

}  // namespace accesstest
