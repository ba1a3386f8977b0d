// Access files on disk need the record-protection key of the installation,
// so the folder tests run a second copy of their program in the sandbox,
// where /etc/korvo is a folder of the test's own. The fixture points the
// folder policies and the registry at private folders.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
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
#include "testenv.h"

namespace accesstest {

inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
inline std::string N(const std::wstring& s) { return std::string(s.begin(), s.end()); }
inline bool InSandbox() { return getenv("VYR_YAF_SANDBOX") != nullptr; }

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
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  std::random_device random;
  std::string key;
  for (int i = 0; i < 32; ++i) {
    key += "0123456789abcdef"[random() % 16];
  }
  vyrtest::TempDir dir;
  const std::string etc = dir / "etc";
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  vyrtest::WriteFile(etc + "/record-protection.key", key + "\n", 0600);
  const vyrtest::ProcessResult r =
      vyrtest::RunSandboxed(etc, "", "", {std::string(self, static_cast<size_t>(n)), "--gtest_filter=" + filter}, "",
                            {"VYR_YAF_SANDBOX=1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[  FAILED  ]"), std::string::npos) << r.out;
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
    ca_->Uninitialize();
    ca_->Release();
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
    PolicyTest::TearDown();
  }

  // A new access file saved at the path; its id.
  std::vector<uint8_t> Write(const std::string& path, const wchar_t* label = L"Other", uint32_t fileFlag = 0,
                             const std::vector<uint8_t>* id = nullptr) {
    WQComPtr<iAccessFile> file;
    EXPECT_EQ(WQACC_CreateAccessFile(file.Put()), S_OK);
    EXPECT_EQ(file->InitNew(nullptr), S_OK);
    EXPECT_EQ(file->GenerateKeys(ca_), S_OK);
    if (id != nullptr) {  // another version of the same access file
      EXPECT_EQ(file->SetId(id->data()), S_OK);
    }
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
};

}  // namespace accesstest
