// Helpers of the container object tests: containers made by our own code in
// a test folder, the product's policies in private places, and the cases run
// in a sandbox whose /etc holds a record-protection key of the test's own
// (control files are enciphered with it).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "container/wqencfile.h"
#include "container/wqseal.h"
#include "container/wqyfs.h"
#include "container/wqyfscat.h"
#include "container/wqyfsstream.h"
#include "cryptoaccess/wqca.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqtlv.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"
#include "sandboxcases.h"
#include "testenv.h"

namespace yfstest {

inline constexpr uint32_t kPolicyVyrFormatVersion = 227;
inline const wchar_t kOwner[] = L"owner";
inline const wchar_t kOwnerPassword[] = L"Owner-Pass-2024!x";
inline const uint8_t kRootId[16] = {};

inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

struct Bstr {
  WQBstr p = nullptr;
  explicit Bstr(const wchar_t* text = nullptr) : p(text != nullptr ? WQBSTR_Alloc(text) : nullptr) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { WQBSTR_Free(p); }
  std::string bytes() const {
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), WQBSTR_ByteLen(p));
  }
};

inline bool InSandbox() { return getenv("VYR_YFS_SANDBOX") != nullptr; }

// A byte of the container file's directory that nothing reads (the root
// entry's class id) changed behind the open container, then put back: a raw
// read of its root storage there must give the changed byte, not one from a
// copy of the directory the open kept.
inline ::testing::AssertionResult RawReadSeesTheFile(iYFS* yfs, const std::wstring& path) {
  const std::string file(path.begin(), path.end());
  const std::string bytes = vyrtest::ReadFile(file);
  uint16_t shift = 0;
  uint32_t first = 0;
  if (bytes.size() >= 512) {
    memcpy(&shift, bytes.data() + 30, 2);
    memcpy(&first, bytes.data() + 48, 4);
  }
  const uint64_t at = ((uint64_t{first} + 1) << (shift & 31)) + 80;
  if (bytes.size() < 512 || at >= bytes.size()) {
    return ::testing::AssertionFailure() << "no directory sector in " << bytes.size() << " bytes";
  }
  const uint8_t changed = static_cast<uint8_t>(bytes[at] ^ 0x5A);
  const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return ::testing::AssertionFailure() << "the file does not open";
  }
  HRESULT hr = E_FAIL;
  uint8_t got = 0;
  if (pwrite(fd, &changed, 1, static_cast<off_t>(at)) == 1) {
    WQComPtr<IWQCFSEQUENTIALSTORAGE> seq;
    uint32_t n = 0;
    hr = yfs->GetRootStorage()->QueryInterface(IWQCFSEQUENTIALSTORAGE::kIid, seq.PutVoid());
    if (SUCCEEDED(hr)) {
      hr = seq->ReadAt(&got, 1, at, &n);
    }
  }
  const bool restored = pwrite(fd, bytes.data() + at, 1, static_cast<off_t>(at)) == 1;
  close(fd);
  if (FAILED(hr) || !restored) {
    return ::testing::AssertionFailure() << "the byte was not changed, read and put back: " << std::hex << hr;
  }
  if (got != changed) {
    return ::testing::AssertionFailure() << "the directory the open read: " << int{got} << " where the file holds "
                                         << int{changed};
  }
  return ::testing::AssertionSuccess();
}

// The command log while it lives: what the code under test warned about.
class CommandLog {
 public:
  CommandLog() {
    const std::wstring path = W(dir_ / "command.log");
    int opened = 0;
    EXPECT_EQ(WQTRACE_OpenDefault(path.c_str(), WQTRACE_FLAG_NO_TIME, &opened), S_OK);
  }
  ~CommandLog() { WQTRACE_CloseDefault(); }
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;
  // The text so far (ASCII of the UTF-32 lines); the log stays open.
  std::string Text() {
    WQTRACE_CloseDefault();
    const std::string raw = vyrtest::ReadFile(dir_ / "command.log");
    std::string text;
    for (size_t i = 4; i + 3 < raw.size(); i += 4) {
      text += raw[i];
    }
    int opened = 0;
    EXPECT_EQ(WQTRACE_OpenDefault(W(dir_ / "command.log").c_str(), WQTRACE_FLAG_NO_TIME, &opened), S_OK);
    return text;
  }

 private:
  vyrtest::TempDir dir_;
};

// Runs this program's cases of the given suites in the sandbox.
inline void RunSuitesInSandbox(const std::string& filter) {
  vyrtest::TempDir dir;
  const std::string etc = dir / "etc";
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  vyrtest::WriteRecordKey(etc);
  vyrtest::ExpectSandboxedCasesPass(etc, "", "", filter, {"VYR_YFS_SANDBOX=1"});
}

// The product's policies over files that do not exist, in override mode,
// and registry files in a folder of the test's own.
class Scope {
 public:
  Scope() {
    rows_.assign(WQPOL_ProductValueRows(), WQPOL_ProductValueRows() + kWQPolicyRowCount);
    for (WQPolicyValueRow& row : rows_) {
      // The format version and the mandatory-members lists (machine and user
      // forms) are set by the tests.
      if (row.index == kPolicyVyrFormatVersion || row.index == 28 || row.index == 121) {
        row.flags &= ~kWQPolicyFixed;
      }
    }
    EXPECT_EQ(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                         rows_.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
    EXPECT_EQ(WQPOL_BeginOverrides(), S_OK);
    const std::wstring d = W(dir_.path());
    EXPECT_EQ(WQREG_SetFilePaths((d + L"/m.registry").c_str(), (d + L"/u.registry").c_str(),
                                 (d + L"/s.registry").c_str()),
              S_OK);
  }
  ~Scope() {
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
    WQPOL_ClearOverrides();
    WQPOL_EndOverrides();
    WQPOL_Term();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  vyrtest::TempDir dir_;
  std::vector<WQPolicyValueRow> rows_;
};

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InSandbox()) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    ASSERT_EQ(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()), S_OK);
    ASSERT_EQ(WQYFS_StartCryptoAccess(), S_OK);
  }
  void TearDown() override { WQYFS_StopCryptoAccess(); }

  std::wstring Path(const std::string& name) const { return W(dir_ / name); }

  // A new container of the given control kind with the owner's password
  // access, its control data saved; handed back open.
  // Without the whole-file seal (format kind 2) an unlock checks the
  // control seals, so a test may change the file behind the container.
  WQComPtr<iYFS> Create(const std::wstring& path, int32_t kind, bool wholeFileSeal = true) {
    WQPOL_RemoveOverride(kPolicyVyrFormatVersion);
    EXPECT_EQ(WQPOL_SetOverrideInt(kPolicyVyrFormatVersion, kind), S_OK);
    WQComPtr<iYFS> yfs;
    EXPECT_EQ(WQYFS_CreateContainer(path.c_str(), nullptr, yfs.Put()), S_OK);
    if (!yfs) {
      return yfs;
    }
    WQComPtr<iYFSCtl> ctl;
    EXPECT_EQ(yfs->GetControl(ctl.Put()), S_OK);
    if (!wholeFileSeal) {
      WQComPtr<iEncryptedFile> file;
      EXPECT_EQ(ctl->GetControlFile(file.Put()), S_OK);
      file->SetFormatKind(2);
    }
    uint8_t id[16];
    EXPECT_EQ(ctl->AddPasswordAccess(kOwner, kOwnerPassword, id), S_OK);
    EXPECT_EQ(Save(yfs.Get()), S_OK);
    return yfs;
  }

  // What the handle interface does before it lets a changed container go:
  // the control data saved and, for a container sealed as a whole, the file
  // flushed and sealed. Sealed as a whole is what the control file says (a
  // container Create gave format kind 2 still answers as it was created).
  static HRESULT Save(iYFS* yfs) {
    HRESULT hr = yfs->SaveControlData();
    WQComPtr<iYFSCtl> ctl;
    WQComPtr<iEncryptedFile> file;
    if (SUCCEEDED(hr) && SUCCEEDED(hr = yfs->GetControl(ctl.Put()))) {
      hr = ctl->GetControlFile(file.Put());
    }
    if (SUCCEEDED(hr) && yfs->HasContainerSeal() && file->GetFormatKind() == 3) {
      hr = yfs->Flush(1);
      if (SUCCEEDED(hr)) {
        hr = yfs->WriteContainerSeal(nullptr, nullptr);
      }
    }
    return hr;
  }

  static WQComPtr<iYFS> Open(const std::wstring& path, uint32_t readOnly, HRESULT want = S_OK) {
    WQComPtr<iYFS> yfs;
    EXPECT_EQ(WQYFS_OpenContainer(path.c_str(), readOnly, nullptr, nullptr, yfs.Put()), want);
    return yfs;
  }

  static HRESULT Unlock(iYFS* yfs, const wchar_t* label = kOwner, const wchar_t* password = kOwnerPassword) {
    Bstr l(label), p(password);
    return yfs->UnlockWithPassword(l.p, p.p);
  }

  // The owner's password key loaded beforehand into a crypto access object;
  // its handle comes back for the release.
  static void LoadOwnerKey(IWQCA* ca, uint64_t* handle) {
    Bstr owner(kOwner), right(kOwnerPassword);
    uint8_t ownerId[16];
    ASSERT_EQ(ca->DigestText(owner.p, ownerId), S_OK);
    ASSERT_EQ(ca->AddPasswordKey(owner.p, right.p, 1, 0, nullptr, nullptr, 0, ownerId, handle), S_OK);
  }

  // Opened and unlocked by the owner's password; null when either fails.
  static WQComPtr<iYFS> OpenUnlocked(const std::wstring& path, uint32_t readOnly) {
    WQComPtr<iYFS> yfs = Open(path, readOnly);
    if (yfs) {
      const HRESULT hr = Unlock(yfs.Get());
      EXPECT_EQ(hr, S_OK);
      if (hr != S_OK) {
        yfs.Reset();
      }
    }
    return yfs;
  }

  static WQComPtr<iYFSCat> Cat(iYFS* yfs) {
    WQComPtr<iYFSCat> cat;
    EXPECT_EQ(yfs->GetCatalog(cat.Put()), S_OK);
    return cat;
  }

  // A file entry at the root written through its entry stream, with its
  // MACs recorded in the catalogue as the entry operations record them.
  static HRESULT WriteEntry(iYFS* yfs, const wchar_t* name, const std::string& data, uint8_t id[16]) {
    WQComPtr<iYFSCat> cat;
    HRESULT hr = yfs->GetCatalog(cat.Put());
    uint64_t size = data.size();
    if (SUCCEEDED(hr)) {
      hr = cat->AddEntry(name, kRootId, 0, &size, nullptr, nullptr, nullptr, 0, id, nullptr);
    }
    WQComPtr<IStream> s;
    if (SUCCEEDED(hr)) {
      hr = yfs->CreateEntryStream(id, s.Put());
    }
    if (SUCCEEDED(hr) && data.empty()) {
      hr = s->Write("", 0, nullptr);
    }
    for (size_t at = 0; SUCCEEDED(hr) && at < data.size(); at += 32768) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(32768, data.size() - at));
      hr = s->Write(data.data() + at, n, nullptr);
    }
    // Back at the start the checksums are complete.
    if (SUCCEEDED(hr) && SUCCEEDED(hr = s->Seek(0, STREAM_SEEK_SET, nullptr))) {
      hr = s->Commit(0);
    }
    WQComPtr<iYFSStreamInfo> info;
    if (SUCCEEDED(hr) && SUCCEEDED(s.As(&info))) {
      Bstr plain, stored;
      uint64_t macKey = 0;
      hr = info->GetStreamInfo(&plain.p, &stored.p, nullptr);
      if (hr == E_NOTFOUND) {
        return S_OK;  // no checksums kept
      }
      if (SUCCEEDED(hr)) {
        hr = yfs->GetMacKey(&macKey);
      }
      if (SUCCEEDED(hr)) {
        hr = cat->SetEntryBlobs(id, macKey, plain.p, stored.p);
      }
    }
    return hr;
  }

  // The whole entry through its entry stream; the first failure is kept.
  static HRESULT ReadEntry(iYFS* yfs, const uint8_t id[16], std::string* out) {
    out->clear();
    WQComPtr<IStream> s;
    HRESULT hr = yfs->OpenEntryStream(id, s.Put());
    std::string buf(20000, '\0');
    while (SUCCEEDED(hr)) {
      uint32_t got = 0;
      hr = s->Read(buf.data(), static_cast<uint32_t>(buf.size()), &got);
      out->append(buf.data(), got);
      if (got < buf.size()) {
        break;
      }
    }
    return FAILED(hr) ? hr : S_OK;
  }

  Scope scope_;
  vyrtest::TempDir dir_;
};

}  // namespace yfstest
