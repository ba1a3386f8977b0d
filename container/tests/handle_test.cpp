// The handle functions over a container whose parts are real (catalogue,
// entry streams in a real compound file) but whose saving, sealing and
// releasing the test watches and can make fail: entries stored, read,
// copied, moved, deleted and searched; progress and its failures; replacing
// that keeps the old data until the new is complete; reads that never pass
// the recorded size; names refused; the invalid handle; the final save and
// seal at close and their failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cfstorage/cfapi.h"
#include "cfstorage/cfobjects.h"
#include "container/wqvyr.h"
#include "container/wqyfs.h"
#include "container/wqyfsstream.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "handle/handle_util.h"
#include "yfshost.h"

namespace handle_test {

using namespace containertest;

namespace {

// A container over the test host: its catalogue and entry streams are the
// real ones; saving, flushing and sealing are counted and may be made to
// fail.
class FakeContainer : public CWQInternalComRootTpl<FakeContainer>, public virtual iYFS {
 public:
  using Interfaces = WQInterfaces<FakeContainer, iYFS>;

  // Takes a reference on the host and the root storage, which the destructor gives back. The
  // released flag is a plain pointer into the test, so the test must outlive the container.
  FakeContainer(Host* host, IStorage* root, bool* released) : host_(host), root_(root), released_(released) {
    host_->AddRef();
    root_->AddRef();
  }
  // The flag is set from the destructor, so a test that sees it true knows the last reference is
  // gone, not merely that someone called Release.
  ~FakeContainer() override {
    root_->Release();
    host_->Release();
    *released_ = true;
  }

  HRESULT GetCatalog(iYFSCat** out) override { return host_->GetCatalog(out); }
  HRESULT GetControl(iYFSCtl**) override { return E_NOTFOUND; }
  // Counts the call before the result is decided, so failed saves count too. It marks the
  // container modified even when it succeeds: saved control data still needs a new seal, and
  // WriteContainerSeal is what clears the mark.
  HRESULT SaveControlData() override {
    ++saves;
    modified = true;
    return saveResult;
  }
  HRESULT UnlockWithPassword(const WQBstr, const WQBstr) override { return S_FALSE; }
  HRESULT UnlockWithKeyFile(const WQBstr, const WQBstr) override { return S_FALSE; }
  // Lets a test prove both that the loaded keys were tried and how often. The answer comes from
  // unlockResult and leaves the unlocked member as it is, so the container goes on reporting
  // itself locked after a successful try.
  HRESULT UnlockWithLoadedKeys(uint32_t) override {
    ++unlocks;
    return unlockResult;
  }
  HRESULT OpenEntryStream(const uint8_t id[16], IStream** out) override { return Stream(id, false, out); }
  HRESULT OpenRawEntryStream(const uint8_t*, IStream**) override { return E_NOTIMPL; }
  // The read-only check sits here because Stream goes straight to the root storage, which knows
  // nothing of the host's read-only state.
  HRESULT CreateEntryStream(const uint8_t id[16], IStream** out) override {
    if (host_->readOnly != 0) {
      return E_DENIED;
    }
    return Stream(id, true, out);
  }
  // The stream name is allocated by WQYFS_GetEntryStreamName and belongs to the caller. It is
  // freed after the destroy whether that worked or not, and the destroy's result is what gets
  // returned.
  HRESULT DeleteEntryStream(const uint8_t id[16]) override {
    wchar_t* name = nullptr;
    HRESULT hr = WQYFS_GetEntryStreamName(id, &name);
    if (SUCCEEDED(hr)) {
      hr = root_->DestroyElement(name);
      free(name);
    }
    return hr;
  }
  HRESULT Flush(uint32_t) override {
    ++flushes;
    return flushResult;
  }
  // Adds a reference for the caller before handing the object out, as COM out parameters require.
  // GetRootStorage, by contrast, returns its pointer without one.
  HRESULT GetCryptoAccess(IUnknown** out) override {
    host_->ca()->AddRef();
    *out = host_->ca();
    return S_OK;
  }
  HRESULT GetContainerKey(iEncryptionKey** out) override { return host_->GetContentKey(out); }
  int32_t IsUnlocked() override { return unlocked ? 1 : 0; }
  HRESULT OpenPropertySet(const GUID*, IPropertyStorage**) override { return E_NOTIMPL; }
  HRESULT DeletePropertySet(const GUID*) override { return E_NOTIMPL; }
  HRESULT CreatePropertySet(const GUID*, const GUID*, IPropertyStorage**) override { return E_NOTIMPL; }
  uint32_t GetControlKind() override { return host_->controlKind; }
  HRESULT GetMacKey(uint64_t* key) override {
    *key = host_->macKey();
    return S_OK;
  }
  int32_t IsSealBroken() override { return 0; }
  int32_t IsSealed() override { return 1; }
  HRESULT VerifyEntry(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
  HRESULT VerifyControlSeals() override { return E_NOTIMPL; }
  // Decides whether a close goes on to flush and seal: with sealed false, a modified container is
  // saved and neither of the other two is called.
  int32_t HasContainerSeal() override { return sealed ? 1 : 0; }
  HRESULT VerifyContainerSeal() override { return E_NOTIMPL; }
  HRESULT GetFormatKind(uint32_t* kind) override {
    *kind = 3;
    return S_OK;
  }
  // Counts the attempt before anything can stop it, so a seal cancelled by its progress callback
  // still shows as one. A single fixed progress call is made, which lets the close tests compare
  // exact figures.
  HRESULT WriteContainerSeal(WQCFSealProgress progress, void* context) override {
    ++seals;
    if (progress != nullptr) {
      // A failing callback returns here, before modified is cleared, so a cancelled seal leaves
      // the container still needing one.
      HRESULT hr = progress(context, 4096, 8192, 4096);
      if (FAILED(hr)) {
        return hr;
      }
    }
    // A seal made to fail must leave the container modified, since what was saved is then not
    // covered by a seal.
    if (SUCCEEDED(sealResult)) {
      modified = false;
    }
    return sealResult;
  }
  HRESULT SealCommitted(WQCFSealProgress, void*) override { return E_NOTIMPL; }
  IStorage* GetRootStorage() override { return root_; }
  HRESULT GetWatermark(WQBstr*) override { return E_FILE_NOT_FOUND; }
  HRESULT SetWatermark(const WQBstr, const wchar_t*) override { return E_NOTIMPL; }
  int32_t IsWatermarkVerified() override { return 0; }
  const wchar_t* GetOpenText() override { return nullptr; }
  const wchar_t* GetPath() override { return L"/nonexistent/fake.vyr"; }
  int32_t IsReadOnly() override { return host_->readOnly; }
  void SetReadOnly(uint32_t readOnly) override { host_->readOnly = readOnly != 0 ? 1 : 0; }
  void SetModified() override { modified = true; }
  int32_t NeedsSave() override { return modified ? 1 : 0; }
  HRESULT SaveEntryChanges() override { return SaveControlData(); }
  void DropKeyHandles() override {}

  HRESULT saveResult = S_OK;
  HRESULT flushResult = S_OK;
  HRESULT sealResult = S_OK;
  // The handle treats this default as already unlocked, so a test of a locked container has to set
  // another failure to see access refused.
  HRESULT unlockResult = E_UNEXPECTED;
  bool sealed = false;
  bool modified = false;
  bool unlocked = true;
  int saves = 0;
  int flushes = 0;
  int seals = 0;
  int unlocks = 0;

 private:
  // Shared by opening and creating. It finds the stream's name from the entry id, gets the raw
  // stream from the compound file and wraps it in the real entry stream, so data written through
  // the fake goes through the same layer as in a real container.
  HRESULT Stream(const uint8_t id[16], bool create, IStream** out) {
    wchar_t* name = nullptr;
    HRESULT hr = WQYFS_GetEntryStreamName(id, &name);
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<IStream> raw;
    // The modes are the usual STGM flags: 0x12 is read and write with exclusive sharing, 0x10 is
    // read with exclusive sharing. An entry opened for reading therefore cannot be written through
    // its raw stream.
    hr = create ? root_->CreateStream(name, 0x12, 0, 0, raw.Put()) : root_->OpenStream(name, nullptr, 0x10, 0, raw.Put());
    // Freed before the result is looked at, so the failure path below does not leak the name.
    free(name);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t kind = 0;
    WQComPtr<iYFSCat> cat;
    host_->GetCatalog(cat.Put());
    // The MAC version and the kind both come from the catalogue, so its record must be loaded
    // before the first entry stream is made. SetUp does that.
    cat->GetVersion(nullptr, &kind);
    return WQYFS_CreateEntryStream(cat->GetEntryMacVersion(), host_, raw.Get(), id, kind, out);
  }

  Host* host_;
  IStorage* root_;
  bool* released_;
};

// Collects each progress call as a pair of total and done. It serves as the context pointer for
// Record, and one log should serve one operation, since failAt counts from the first call in the
// log.
struct ProgressLog {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  // The default of -1 matches no call, because the index compared with it starts at 0.
  int failAt = -1;  // the call (from 0) that fails
};

// Records the call first and compares its index afterwards, so the failing call is in the log as
// well. With failAt = 1 the second call returns E_CANCEL and the log holds two pairs. The context
// must be a ProgressLog, as there is no null check.
HRESULT Record(void* context, uint64_t total, uint64_t done) {
  auto* log = static_cast<ProgressLog*>(context);
  log->calls.emplace_back(total, done);
  return static_cast<int>(log->calls.size()) - 1 == log->failAt ? E_CANCEL : S_OK;
}

// The length is taken from the string and not from a terminator, so zero bytes inside the data
// survive. The caller frees the result with WQBSTR_Free.
WQBstr Bytes_(const std::string& s) { return WQBSTR_AllocBytes(s.data(), static_cast<uint32_t>(s.size())); }

class HandleTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The catalogue's record format with entry MACs of version 2.
    std::string r("\x80\x10\x02\x00\x00\x00\x00\x04\x00\x00\x00\x02"
                  "\x00\x14\x02\x00\x00\x00\x00\x04\x00\x00\x00\x03"
                  "\x00\x15\x01\x00\x00\x00\x00\x01\x01",
                  33);
    // The record contains zero bytes, which is why its length was given explicitly above and why
    // it goes through Bytes_.
    WQBstr b = Bytes_(r);
    uint32_t writeBack = 0;
    ASSERT_EQ(Cat()->LoadRecord(b, nullptr, 0, &writeBack), S_OK);
    WQBSTR_Free(b);
    std::wstring path(file_.begin(), file_.end());
    ASSERT_EQ(WQSTG_CreateStorageFile(path.c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, root_.Put()), S_OK);
    // The AddRef below makes the one reference that the handle then takes over. The fixture keeps
    // a bare pointer, so fake_ must not be used after the handle is closed unless the test has
    // added a reference of its own.
    fake_ = new FakeContainer(host_.Get(), root_.Get(), &released_);
    fake_->AddRef();
    ASSERT_EQ(vyrhandle::NewHandle(fake_, &handle_), S_OK);
  }
  // Closes the handle unless the test did so itself. Such a test must set handle_ to null first,
  // or the handle would be closed twice. The storage is let go after the close, which may still
  // save into it.
  void TearDown() override {
    if (handle_ != nullptr) {
      WQVYR_Close(handle_, nullptr, nullptr);
    }
    root_.Reset();
    HostTest::TearDown();
  }

  // Stores the data and returns the result unjudged, so that tests can expect failures. Without a
  // log no callback is passed at all, which also covers the path without progress.
  HRESULT Write(const std::wstring& path, const std::string& data, uint32_t flags = 0, ProgressLog* log = nullptr) {
    WQBstr b = Bytes_(data);
    HRESULT hr = WQVYR_WriteEntry(handle_, b, path.c_str(), flags, log != nullptr ? Record : nullptr, log);
    WQBSTR_Free(b);
    return hr;
  }
  // With a result pointer the caller judges the outcome; without one, anything but S_OK fails the
  // test. An empty string can mean an empty entry or a failed read, so a test that expects failure
  // must look at the result too.
  std::string Read(const std::wstring& path, HRESULT* result = nullptr) {
    WQBstr b = nullptr;
    HRESULT hr = WQVYR_ReadEntry(handle_, path.c_str(), &b, nullptr, nullptr, nullptr);
    if (result != nullptr) {
      *result = hr;
    } else {
      EXPECT_EQ(hr, S_OK) << std::string(path.begin(), path.end());
    }
    std::string s = b != nullptr ? std::string(reinterpret_cast<const char*>(b), WQBSTR_ByteLen(b)) : "";
    WQBSTR_Free(b);
    return s;
  }
  // Names found by a search, in catalogue order, with a 'd' before folders.
  std::vector<std::wstring> Find(const std::wstring& pattern, HRESULT* first = nullptr) {
    std::vector<std::wstring> names;
    WQVyrFind find = nullptr;
    WQVyrFindData data{};
    HRESULT hr = WQVYR_FindFirst(handle_, pattern.c_str(), &find, &data);
    if (first != nullptr) {
      *first = hr;
    }
    // Runs until a call fails. Running out of matches is itself a failure code, E_NO_MORE_FILES,
    // so the normal end and a real error both leave the loop and are told apart below.
    while (SUCCEEDED(hr)) {
      names.push_back(((data.attributes & WQVYR_ATTR_FOLDER) != 0 ? L"d " : L"") + std::wstring(data.name));
      hr = WQVYR_FindNext(handle_, find, &data);
    }
    // A caller that asked for the first result checks that itself, and how the search ended is
    // then not checked. Otherwise the search must have ended by running out of matches.
    EXPECT_TRUE(first != nullptr || hr == E_NO_MORE_FILES) << std::hex << hr;
    // This also runs when FindFirst failed and find is still null; closing must succeed then too.
    EXPECT_EQ(WQVYR_FindClose(handle_, find), S_OK);
    return names;
  }
  // The entry streams present in the compound file.
  size_t StreamCount() {
    WQComPtr<IEnumSTATSTG> e;
    EXPECT_EQ(root_->EnumElements(0, nullptr, 0, e.Put()), S_OK);
    size_t n = 0;
    STATSTG st{};
    uint32_t got = 0;
    while (e->Next(1, &st, &got) == S_OK && got == 1) {
      n += st.type == STGTY_STREAM ? 1 : 0;
      // The enumerator allocates each name and hands it to the caller, so it has to be freed on
      // every pass, for elements that are not counted as well.
      free(st.pwcsName);
    }
    return n;
  }

  // Must stay declared before file_, whose initialiser builds its path from it.
  vyrtest::TempDir dir_;
  std::string file_ = dir_ / "c.cfb";
  WQComPtr<IStorage> root_;
  FakeContainer* fake_ = nullptr;  // the handle holds its reference
  bool released_ = false;
  WQVyrHandle handle_ = nullptr;
};

TEST_F(HandleTest, StoredEntriesReadBackInFoldersAndRoot) {
  // 70001 bytes are two full chunks of 32768 and a rest of 4465, so the data crosses chunk borders
  // and ends in a short one.
  const std::string big = Pattern(70001, 3);
  ASSERT_EQ(WQVYR_CreateFolder(handle_, L"docs"), S_OK);
  ASSERT_EQ(WQVYR_CreateFolder(handle_, L"docs/inner"), S_OK);
  ASSERT_EQ(Write(L"top.txt", "root data"), S_OK);
  ASSERT_EQ(Write(L"docs/inner/big.bin", big), S_OK);
  ASSERT_EQ(Write(L"docs/empty", ""), S_OK);
  EXPECT_EQ(Read(L"top.txt"), "root data");
  EXPECT_EQ(Read(L"docs/inner/big.bin"), big);
  // A leading slash is accepted and means the same path from the root.
  EXPECT_EQ(Read(L"/docs/inner/big.bin"), big);
  EXPECT_EQ(Read(L"docs/empty"), "");
  // Every file write ends with the control data saved.
  EXPECT_EQ(fake_->saves, 5);

  WQVyrEntryInfo info{};
  ASSERT_EQ(WQVYR_GetEntryInfo(handle_, L"docs/inner/big.bin", &info), S_OK);
  EXPECT_EQ(info.attributes, 0u);
  EXPECT_EQ(info.size, big.size());
  EXPECT_NE(info.lastWriteTime, 0u);
  EXPECT_EQ(info.creationTime, info.lastWriteTime);
  uint32_t attributes = 0;
  ASSERT_EQ(WQVYR_GetEntryAttributes(handle_, L"docs/inner", &attributes), S_OK);
  EXPECT_EQ(attributes, WQVYR_ATTR_FOLDER);
  uint32_t count = 0;
  ASSERT_EQ(WQVYR_GetEntryCount(handle_, &count), S_OK);
  // Folders count as entries here: docs, docs/inner and three files.
  EXPECT_EQ(count, 5u);
  uint64_t total = 0;
  ASSERT_EQ(WQVYR_GetTotalSize(handle_, &total), S_OK);
  // The 9 is the length of "root data". The empty file and the folders add nothing.
  EXPECT_EQ(total, big.size() + 9);

  // A store into a folder that does not exist creates nothing.
  EXPECT_EQ(Write(L"nowhere/x", "x"), E_FILE_NOT_FOUND);
  // Nor below a file.
  EXPECT_EQ(Write(L"top.txt/x", "x"), E_PATH_NOT_FOUND);
  ASSERT_EQ(WQVYR_GetEntryCount(handle_, &count), S_OK);
  EXPECT_EQ(count, 5u);
}

TEST_F(HandleTest, WriteReportsProgressPerChunkAndAFailingCallbackLeavesNothing) {
  ProgressLog log;
  // 65537 is two chunks of 32768 plus one byte, so the last call reports a chunk of a single byte.
  // The first call, with 0 done, comes before any data is stored.
  ASSERT_EQ(Write(L"a", Pattern(65537, 1), 0, &log), S_OK);
  std::vector<std::pair<uint64_t, uint64_t>> want = {{65537, 0}, {65537, 32768}, {65537, 65536}, {65537, 65537}};
  EXPECT_EQ(log.calls, want);

  size_t streams = StreamCount();
  ProgressLog failing;
  failing.failAt = 1;
  EXPECT_EQ(Write(L"b", Pattern(65537, 2), 0, &failing), E_CANCEL);
  // Two calls and no third: the write stops at the first failure, after one chunk of 32768 bytes.
  EXPECT_EQ(failing.calls.size(), 2u);
  WQVyrEntryInfo info{};
  EXPECT_EQ(WQVYR_GetEntryInfo(handle_, L"b", &info), E_FILE_NOT_FOUND);
  // The stream was already partly written when the callback failed, so an unchanged count shows
  // that it was removed again.
  EXPECT_EQ(StreamCount(), streams);
}

TEST_F(HandleTest, ReadAndExtractReportProgressAndStopOnItsFailure) {
  const std::string data = Pattern(70001, 8);
  ASSERT_EQ(Write(L"f", data), S_OK);
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {70001, 0}, {70001, 32768}, {70001, 65536}, {70001, 70001}};
  ProgressLog log;
  WQBstr b = nullptr;
  ASSERT_EQ(WQVYR_ReadEntry(handle_, L"f", &b, nullptr, Record, &log), S_OK);
  EXPECT_EQ(WQBSTR_ByteLen(b), data.size());
  WQBSTR_Free(b);
  EXPECT_EQ(log.calls, want);
  ProgressLog extractLog;
  const std::string target = dir_ / "x.bin";
  ASSERT_EQ(WQVYR_ExtractFile(handle_, L"f", std::wstring(target.begin(), target.end()).c_str(), 0, Record,
                              &extractLog),
            S_OK);
  EXPECT_EQ(extractLog.calls, want);

  ProgressLog failing;
  // The third call fails, at 65536 of 70001 bytes, when most of the data has already been read.
  failing.failAt = 2;
  b = nullptr;
  EXPECT_EQ(WQVYR_ReadEntry(handle_, L"f", &b, nullptr, Record, &failing), E_CANCEL);
  // The caller gets no partly filled buffer, and so has nothing to free after a failure.
  EXPECT_EQ(b, nullptr);
}

TEST_F(HandleTest, ReplacingKeepsTheOldEntryUntilTheNewOneIsComplete) {
  const std::string old = Pattern(40000, 5);
  ASSERT_EQ(Write(L"f", old), S_OK);
  // Names are compared without regard to case, so F collides with f, and without the replace flag
  // the store is refused.
  EXPECT_EQ(Write(L"F", "other"), E_EXISTS);
  EXPECT_EQ(Read(L"f"), old);

  // The new data fails half-way: the old entry is untouched.
  ProgressLog failing;
  // The third call comes at 65536 of 70000 bytes, when two chunks of the new data have been stored
  // beside the old entry.
  failing.failAt = 2;
  EXPECT_EQ(Write(L"f", Pattern(70000, 6), WQVYR_STORE_REPLACE, &failing), E_CANCEL);
  EXPECT_EQ(Read(L"f"), old);
  // The search also shows that no half-made entry is left under some other name.
  EXPECT_EQ(Find(L"*"), std::vector<std::wstring>{L"f"});

  // Once stored, the old stream is gone and the name holds the new data.
  ASSERT_EQ(Write(L"F", "newer", WQVYR_STORE_REPLACE), S_OK);
  EXPECT_EQ(Read(L"f"), "newer");
  EXPECT_EQ(StreamCount(), 1u);
  // Replacing takes over the spelling of the new path, so the entry found as f is now listed as F.
  EXPECT_EQ(Find(L"*"), std::vector<std::wstring>{L"F"});

  // The save after the swap fails: the new data is dropped, and the old
  // stream, which the saved catalogue still names, stays.
  fake_->saveResult = E_DISK_FULL;
  EXPECT_EQ(Write(L"f", "new", WQVYR_STORE_REPLACE), E_DISK_FULL);
  // The one stream left is that of "newer". Had the old stream been deleted before the save, the
  // count would be 0; had the new one been kept, it would be 2.
  EXPECT_EQ(StreamCount(), 1u);
  fake_->saveResult = S_OK;
  uint8_t id[16];
  // The catalogue in memory has already lost the name, although the old entry's stream is still in
  // the file.
  EXPECT_EQ(Cat()->FindEntryByPathEx(L"f", id), E_FILE_NOT_FOUND);
}

TEST_F(HandleTest, ImportExtractAndCopyKeepDataAndTimes) {
  const std::string data = Pattern(100000, 9);
  std::string src = dir_ / "in.bin";
  vyrtest::WriteFile(src, data);
  std::wstring wsrc(src.begin(), src.end());
  WQFileTime access = 0x01D0000000000000ull;
  WQFileTime write = 0x01D1000000000000ull;
  ASSERT_EQ(WQFILE_SetTimes(wsrc.c_str(), access, write), S_OK);

  ProgressLog log;
  ASSERT_EQ(WQVYR_ImportFile(handle_, wsrc.c_str(), L"in", 0, Record, &log), S_OK);
  EXPECT_EQ(log.calls.back(), std::make_pair(uint64_t{100000}, uint64_t{100000}));
  WQVyrEntryInfo info{};
  ASSERT_EQ(WQVYR_GetEntryInfo(handle_, L"in", &info), S_OK);
  EXPECT_EQ(info.size, data.size());
  // Dividing both sides by 10000000 drops the finer part of the times, so a file system that
  // stores them less exactly does not fail the test.
  EXPECT_EQ(info.lastWriteTime / 10000000, write / 10000000);

  ASSERT_EQ(WQVYR_CreateFolder(handle_, L"d"), S_OK);
  ASSERT_EQ(WQVYR_CopyEntry(handle_, L"in", L"d/copy", 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(Read(L"d/copy"), data);
  WQVyrEntryInfo copied{};
  ASSERT_EQ(WQVYR_GetEntryInfo(handle_, L"d/copy", &copied), S_OK);
  // Compared in full, unlike the imported time: a copy inside the container does not pass through
  // a file system that could round it.
  EXPECT_EQ(copied.lastWriteTime, info.lastWriteTime);
  EXPECT_EQ(WQVYR_CopyEntry(handle_, L"in", L"d/copy", 0, nullptr, nullptr), E_EXISTS);
  // A copy over itself with replace keeps the data.
  ASSERT_EQ(WQVYR_CopyEntry(handle_, L"in", L"in", WQVYR_STORE_REPLACE, nullptr, nullptr), S_OK);
  EXPECT_EQ(Read(L"in"), data);

  std::string out = dir_ / "out.bin";
  std::wstring wout(out.begin(), out.end());
  ASSERT_EQ(WQVYR_ExtractFile(handle_, L"d/copy", wout.c_str(), 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(out), data);
  WQFileInfo fi{};
  ASSERT_EQ(WQFILE_GetInfo(wout.c_str(), &fi), S_OK);
  EXPECT_EQ(fi.writeTime / 10000000, write / 10000000);
  // Only a replace of exactly 1 overwrites.
  vyrtest::WriteFile(out, "keep");
  // The value 2 is not zero, yet it counts as no permission to overwrite; a plain test for
  // non-zero would lose the file's content.
  EXPECT_EQ(WQVYR_ExtractFile(handle_, L"d/copy", wout.c_str(), 2, nullptr, nullptr), E_FILE_EXISTS);
  EXPECT_EQ(vyrtest::ReadFile(out), "keep");
  ASSERT_EQ(WQVYR_ExtractFile(handle_, L"d/copy", wout.c_str(), 1, nullptr, nullptr), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(out), data);
  // Onto a folder: refused, naming the folder, which is left as it was.
  const std::string folder = dir_ / "folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::wstring wfolder(folder.begin(), folder.end());
  for (const uint32_t replace : {1u, 0u}) {
    const HRESULT expected = replace == 1 ? E_DENIED : E_FILE_EXISTS;
    // Cleared on each pass so that a subject left by the previous one cannot satisfy the check
    // below.
    WQERR_ClearFailureSubject();
    EXPECT_EQ(WQVYR_ExtractFile(handle_, L"d/copy", wfolder.c_str(), replace, nullptr, nullptr), expected);
    const wchar_t* subject = WQERR_PeekFailureSubject(expected);
    // A missing subject is compared as an empty string, which gives a readable mismatch instead of
    // reading through a null pointer.
    EXPECT_EQ(subject != nullptr ? std::wstring(subject) : L"", wfolder) << replace;
  }
  // Also catches a temporary file left inside the folder by the refused extraction.
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  std::wstring missing = wsrc + L".none";
  EXPECT_EQ(WQVYR_ImportFile(handle_, missing.c_str(), L"none", 0, nullptr, nullptr), E_FILE_NOT_FOUND);
}

TEST_F(HandleTest, ReadsStopAtTheRecordedSizeAndRefuseWhatNoCountedBufferHolds) {
  ASSERT_EQ(Write(L"f", Pattern(50000, 4)), S_OK);
  uint8_t id[16];
  ASSERT_EQ(Cat()->FindEntryByPathEx(L"f", id), S_OK);
  // The stream holds more or less than the catalogue says: a damaged entry,
  // and nothing handed out as if it were whole.
  for (uint64_t recorded : {uint64_t{100}, uint64_t{60000}}) {
    ASSERT_EQ(Cat()->SetEntrySize(id, recorded), S_OK);
    HRESULT hr = S_OK;
    EXPECT_EQ(Read(L"f", &hr), "") << recorded;
    EXPECT_EQ(hr, E_INVALID_DATA) << recorded;
  }
  // With the right size back in place the same stream reads again, so the refusals came from the
  // recorded size and did no harm to the data.
  ASSERT_EQ(Cat()->SetEntrySize(id, 50000), S_OK);
  EXPECT_EQ(Read(L"f"), Pattern(50000, 4));
  // 1 << 32 is 4294967296, one more than a 32-bit byte length can express. Cut down to 32 bits it
  // would become 0 and look like an empty entry, so it gets an error of its own.
  ASSERT_EQ(Cat()->SetEntrySize(id, uint64_t{1} << 32), S_OK);
  HRESULT hr = S_OK;
  Read(L"f", &hr);
  EXPECT_EQ(hr, E_FILE_TOO_LARGE);
}

TEST_F(HandleTest, MovesAndDeletes) {
  ASSERT_EQ(WQVYR_CreateFolder(handle_, L"a"), S_OK);
  ASSERT_EQ(WQVYR_CreateFolder(handle_, L"a/b"), S_OK);
  ASSERT_EQ(Write(L"x", "xdata"), S_OK);
  ASSERT_EQ(Write(L"y", "ydata"), S_OK);

  ASSERT_EQ(WQVYR_MoveEntry(handle_, L"x", L"a/b/moved", 0), S_OK);
  EXPECT_EQ(Read(L"a/b/moved"), "xdata");
  EXPECT_EQ(WQVYR_MoveEntry(handle_, L"y", L"a/b/moved", 0), E_EXISTS);
  ASSERT_EQ(WQVYR_MoveEntry(handle_, L"y", L"a/b/moved", WQVYR_STORE_REPLACE), S_OK);
  EXPECT_EQ(Read(L"a/b/moved"), "ydata");
  // The replaced entry's stream was deleted and y kept its own, since a move changes the catalogue
  // and copies no data.
  EXPECT_EQ(StreamCount(), 1u);
  // A change of case only renames the entry itself.
  ASSERT_EQ(WQVYR_MoveEntry(handle_, L"a/b/moved", L"a/b/MOVED", WQVYR_STORE_REPLACE), S_OK);
  EXPECT_EQ(Find(L"a/b/*"), std::vector<std::wstring>{L"MOVED"});
  EXPECT_EQ(Read(L"a/b/moved"), "ydata");
  // A folder never goes below itself.
  EXPECT_EQ(WQVYR_MoveEntry(handle_, L"a", L"a/b/a", 0), E_INVALIDARG);
  EXPECT_EQ(WQVYR_MoveEntry(handle_, L"a", L"a/inside", 0), E_INVALIDARG);

  // Deleting a folder removes only its entry and no stream.
  size_t streams = StreamCount();
  ASSERT_EQ(WQVYR_DeleteEntry(handle_, L"a/b"), S_OK);
  EXPECT_EQ(StreamCount(), streams);
  EXPECT_EQ(WQVYR_DeleteEntry(handle_, L"a/b"), E_FILE_NOT_FOUND);
  ASSERT_EQ(Write(L"r1", "1"), S_OK);
  ASSERT_EQ(Write(L"r2", "2"), S_OK);
  ASSERT_EQ(WQVYR_DeleteRootFiles(handle_), S_OK);
  // The two files are gone and the folder a remains: folders in the root are left alone.
  EXPECT_EQ(Find(L"*"), std::vector<std::wstring>{L"d a"});
  ASSERT_EQ(WQVYR_DeleteEntry(handle_, L"a"), S_OK);
  // Nothing was left to delete, which is reported as S_FALSE and not as an error.
  EXPECT_EQ(WQVYR_DeleteRootFiles(handle_), S_FALSE);
}

TEST_F(HandleTest, SearchMatchesWithoutCaseAndReportsStoredNames) {
  ASSERT_EQ(WQVYR_CreateFolder(handle_, L"Docs"), S_OK);
  ASSERT_EQ(WQVYR_CreateFolder(handle_, L"Docs/Empty"), S_OK);
  ASSERT_EQ(Write(L"Docs/Report.TXT", "r"), S_OK);
  ASSERT_EQ(Write(L"Docs/notes.txt", "n"), S_OK);
  ASSERT_EQ(Write(L"Docs/image.png", "i"), S_OK);

  struct Case {
    const wchar_t* pattern;
    std::vector<std::wstring> found;
    HRESULT first;
  };
  const Case cases[] = {
      {L"DOCS/*.TXT", {L"Report.TXT", L"notes.txt"}, S_OK},
      {L"docs/?????.*", {L"image.png", L"notes.txt"}, S_OK},
      {L"Docs/*", {L"d Empty", L"Report.TXT", L"notes.txt", L"image.png"}, S_OK},
      {L"Docs/*.doc", {}, E_NO_MORE_FILES},
      {L"Docs/Empty/*", {}, E_NO_MORE_FILES},
      {L"Missing/*", {}, E_FILE_NOT_FOUND},
      {L"Docs/", {}, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    HRESULT first = S_OK;
    std::vector<std::wstring> found = Find(c.pattern, &first);
    // Both lists are sorted because the test is about which names are found, not their order.
    std::sort(found.begin(), found.end());
    std::vector<std::wstring> want = c.found;
    std::sort(want.begin(), want.end());
    // A wide pattern does not print in the narrow message stream, so its length is shown to tell
    // the cases apart.
    EXPECT_EQ(found, want) << std::wstring(c.pattern).size();
    EXPECT_EQ(first, c.first) << std::hex << first;
  }
  // The search keeps its own list: entries deleted meanwhile still show.
  WQVyrFind find = nullptr;
  WQVyrFindData data{};
  ASSERT_EQ(WQVYR_FindFirst(handle_, L"Docs/*.txt", &find, &data), S_OK);
  ASSERT_EQ(WQVYR_DeleteEntry(handle_, L"Docs/notes.txt"), S_OK);
  ASSERT_EQ(WQVYR_DeleteEntry(handle_, L"Docs/Report.TXT"), S_OK);
  // One of the two matches came from FindFirst. The other is still delivered after its entry was
  // deleted, so a caller cannot take a found name as proof that the entry exists.
  EXPECT_EQ(WQVYR_FindNext(handle_, find, &data), S_OK);
  EXPECT_EQ(WQVYR_FindNext(handle_, find, &data), E_NO_MORE_FILES);
  EXPECT_EQ(WQVYR_FindNext(handle_, find, &data), E_NO_MORE_FILES);
  // Closing a search depends on the find handle alone, so it works even when the container's
  // handle is invalid. A null find handle is accepted too.
  EXPECT_EQ(WQVYR_FindClose(WQVYR_INVALID_HANDLE, find), S_OK);
  EXPECT_EQ(WQVYR_FindClose(handle_, nullptr), S_OK);

  // A name of 260 characters is not stored through the handle, and one a
  // catalogue holds already cannot be reported.
  std::wstring longName(260, L'n');
  EXPECT_EQ(Write(longName, "l"), E_INVALID_NAME);
  WQComPtr<iYFSCat> cat;
  ASSERT_EQ(host_->GetCatalog(cat.Put()), S_OK);
  static const uint8_t kRoot[16] = {};
  uint64_t size = 1;
  uint8_t id[16];
  // Added straight to the catalogue, which does not have the handle's limit on name length. There
  // is no stream behind the entry, and the search does not need one.
  ASSERT_EQ(cat->AddEntry(longName.c_str(), kRoot, 0, &size, nullptr, nullptr, nullptr, 0, id, nullptr), S_OK);
  HRESULT first = S_OK;
  Find(L"n*", &first);
  // The search fails openly instead of cutting the name short, since a shortened name would not
  // lead back to the entry.
  EXPECT_EQ(first, E_BAD_PATHNAME);
}

// Names of any characters come back from a search as they were stored,
// each with its entry's size, times and kind, and reach that entry again.
TEST_F(HandleTest, SearchGivesNamesOfAnyCharactersBackWithTheirEntries) {
  struct Case {
    std::wstring name;
    bool folder;
  };
  const Case cases[] = {
      {L"plain.txt", false},
      {L"\u00dcn\u00efc\u00f6d\u00e9", false},
      {L"\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb", false},
      {L"\U0001F600 smile", false},
      {L"\U00010000\U0010FFFF", false},
      {std::wstring(259, static_cast<wchar_t>(0x1F4C1)), false},  // the longest a find record holds
      {L"\U0001F4C2 folder", true},
  };
  // File i gets i + 1 bytes, so the sizes all differ and a record paired with the wrong name shows
  // up in the checks below.
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(cases[i].folder ? WQVYR_CreateFolder(handle_, cases[i].name.c_str())
                              : Write(cases[i].name, std::string(i + 1, 'x')),
              S_OK)
        << i;
  }
  // Keyed by name, so two entries reported under the same name would collapse into one and fail
  // the size check that follows.
  std::map<std::wstring, WQVyrFindData> found;
  WQVyrFind find = nullptr;
  WQVyrFindData data{};
  for (HRESULT hr = WQVYR_FindFirst(handle_, L"*", &find, &data); SUCCEEDED(hr);
       hr = WQVYR_FindNext(handle_, find, &data)) {
    found[data.name] = data;
  }
  EXPECT_EQ(WQVYR_FindClose(handle_, find), S_OK);
  ASSERT_EQ(found.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(found.count(c.name), 1u) << i;
    const WQVyrFindData& f = found[c.name];
    EXPECT_EQ((f.attributes & WQVYR_ATTR_FOLDER) != 0, c.folder) << i;
    if (!c.folder) {
      EXPECT_EQ(f.size, i + 1) << i;
      EXPECT_NE(f.lastWriteTime, 0u) << i;
      EXPECT_EQ(Read(c.name), std::string(i + 1, 'x')) << i;
    }
  }
  // The folder's name starts with a neighbouring character, U+1F4C2, so a match on part of a
  // character or on any emoji would return too much.
  EXPECT_EQ(Find(L"*\U0001F600*"), std::vector<std::wstring>{L"\U0001F600 smile"});
}

TEST_F(HandleTest, NamesThatCouldLeaveTheirFolderAreRefused) {
  ASSERT_EQ(WQVYR_CreateFolder(handle_, L"d"), S_OK);
  ASSERT_EQ(Write(L"d/ok", "ok"), S_OK);
  // Covers dot names as the whole path and as the last part, empty last parts, and backslashes.
  // The backslash is refused although it does not separate folders here, because an extracted name
  // could be read as a path elsewhere.
  for (const wchar_t* bad : {L"..", L".", L"d/..", L"d/", L"", L"a\\b", L"d/..\\x"}) {
    EXPECT_EQ(Write(bad, "x"), E_INVALID_NAME) << std::wstring(bad).size();
    EXPECT_EQ(WQVYR_CreateFolder(handle_, bad), E_INVALID_NAME);
    EXPECT_EQ(WQVYR_MoveEntry(handle_, L"d/ok", bad, 0), E_INVALID_NAME);
    EXPECT_EQ(WQVYR_CopyEntry(handle_, L"d/ok", bad, 0, nullptr, nullptr), E_INVALID_NAME);
  }
  // The entry was the source of every refused move, so reading it shows that the names are checked
  // before anything is changed.
  EXPECT_EQ(Read(L"d/ok"), "ok");
}

TEST_F(HandleTest, ReadOnlyContainersRefuseEveryChange) {
  ASSERT_EQ(Write(L"f", "data"), S_OK);
  // Set after the first write, so there is an entry to read, copy, move and delete.
  host_->readOnly = 1;
  std::string src = dir_ / "s";
  vyrtest::WriteFile(src, "s");
  std::wstring wsrc(src.begin(), src.end());
  EXPECT_EQ(Write(L"g", "x"), E_DENIED);
  EXPECT_EQ(WQVYR_ImportFile(handle_, wsrc.c_str(), L"g", 0, nullptr, nullptr), E_DENIED);
  EXPECT_EQ(WQVYR_CopyEntry(handle_, L"f", L"g", 0, nullptr, nullptr), E_DENIED);
  EXPECT_EQ(WQVYR_CreateFolder(handle_, L"g"), E_DENIED);
  EXPECT_EQ(WQVYR_MoveEntry(handle_, L"f", L"g", 0), E_DENIED);
  EXPECT_EQ(WQVYR_DeleteEntry(handle_, L"f"), E_DENIED);
  EXPECT_EQ(Read(L"f"), "data");
  // Starts at 9 so that the 0 expected below must have been written by the call.
  uint32_t modified = 9;
  ASSERT_EQ(WQVYR_IsModified(handle_, &modified), S_OK);
  // The fake itself still counts as modified from the first write, which was saved but not sealed.
  // The handle reports 0 all the same, as a read-only container has nothing it could save.
  EXPECT_EQ(modified, 0u);
  EXPECT_EQ(WQVYR_IsReadOnly(handle_), 1u);
}

TEST_F(HandleTest, LockedContainersTryTheLoadedKeysFirst) {
  fake_->unlocked = false;
  fake_->unlockResult = E_WQ_ACCESSKEY_NOTFOUND;
  EXPECT_EQ(Write(L"f", "x"), E_WQ_ACCESSKEY_NOTFOUND);
  HRESULT hr = S_OK;
  Read(L"f", &hr);
  EXPECT_EQ(hr, E_WQ_ACCESSKEY_NOTFOUND);
  EXPECT_EQ(WQVYR_UnlockWithLoadedKeys(handle_), E_WQ_ACCESSKEY_NOTFOUND);
  // One try each for the write, the read and the explicit unlock: a failed try is not remembered,
  // so keys loaded later get their chance.
  EXPECT_EQ(fake_->unlocks, 3);
  fake_->unlockResult = E_UNEXPECTED;  // counts as unlocked
  EXPECT_EQ(Write(L"f", "x"), S_OK);
  EXPECT_EQ(WQVYR_UnlockWithLoadedKeys(handle_), S_OK);
  // An unlocked container is not asked again.
  fake_->unlocked = true;
  int before = fake_->unlocks;
  EXPECT_EQ(Read(L"f"), "x");
  EXPECT_EQ(fake_->unlocks, before);
}

TEST(HandleInvalid, EveryEntryPointAnswersTheInvalidHandle) {
  WQVyrHandle h = WQVYR_INVALID_HANDLE;
  uint32_t u = 0;
  uint64_t q = 0;
  uint8_t id[16] = {};
  WQBstr b = nullptr;
  WQVyrEntryInfo info{};
  WQVyrFind find = nullptr;
  WQVyrFindData data{};
  IStream* stream = nullptr;
  IStorage* storage = nullptr;
  IUnknown* unknown = nullptr;
  iEncryptionKey* key = nullptr;
  iCtlWrappings* wrappings = nullptr;
  iEncryptedFileProperties* properties = nullptr;
  wchar_t* text = nullptr;
  uint8_t* ids = nullptr;
  WQVyrAccessInfo access{};
  // The calls run while the array is being filled and the results are compared afterwards. Several
  // pass null or unusable arguments besides the handle, so E_HANDLE also shows that the handle is
  // checked before them.
  const HRESULT results[] = {
      WQVYR_Close(h, nullptr, nullptr),
      WQVYR_CloseAndRewrite(h, nullptr, nullptr),
      WQVYR_Reseal(h, nullptr, nullptr),
      WQVYR_UnlockWithLoadedKeys(h),
      WQVYR_IsModified(h, &u),
      WQVYR_GetRootStorage(h, &storage),
      WQVYR_GetCryptoAccess(h, &unknown),
      WQVYR_GetContainerKey(h, &key),
      WQVYR_AddPasswordAccess(h, L"l", L"p", id),
      WQVYR_AddCertificateAccess(h, id, 16, nullptr),
      WQVYR_AddAccessFileAccess(h, L"a.yaf", nullptr),
      WQVYR_RemoveAccess(h, id),
      WQVYR_SetAccessLabel(h, id, L"l", nullptr),
      WQVYR_ListAccesses(h, &ids, &u),
      WQVYR_GetAccessInfo(h, id, &access),
      WQVYR_CloneWrappings(h, &wrappings),
      WQVYR_SetWrappings(h, wrappings),
      WQVYR_GetControlProperties(h, &properties),
      WQVYR_SetLink(h, L"t", id),
      WQVYR_GetLink(h, &u, &text, id),
      WQVYR_GetUnlockInfo(h, id, &u),
      WQVYR_GetControlFileId(h, id),
      WQVYR_RenewControlFileId(h, nullptr),
      WQVYR_SetWatermark(h, nullptr),
      WQVYR_ExportWatermark(h, &text),
      WQVYR_CreateFolder(h, L"f"),
      WQVYR_WriteEntry(h, nullptr, L"f", 0, nullptr, nullptr),
      WQVYR_ImportFile(h, L"/nonexistent", L"f", 0, nullptr, nullptr),
      WQVYR_ReadEntry(h, L"f", &b, nullptr, nullptr, nullptr),
      WQVYR_ExtractFile(h, L"f", L"/nonexistent/t", 1, nullptr, nullptr),
      WQVYR_CopyEntry(h, L"f", L"g", 0, nullptr, nullptr),
      WQVYR_CopyEntryTo(h, h, L"f", L"g", 0, nullptr, nullptr),
      WQVYR_MoveEntry(h, L"f", L"g", 0),
      WQVYR_DeleteEntry(h, L"f"),
      WQVYR_DeleteRootFiles(h),
      WQVYR_GetEntryAttributes(h, L"f", &u),
      WQVYR_GetEntryInfo(h, L"f", &info),
      WQVYR_GetEntryCount(h, &u),
      WQVYR_GetItemCount(h, &u),
      WQVYR_GetTotalSize(h, &q),
      WQVYR_FindFirst(h, L"*", &find, &data),
      WQVYR_OpenEntryStream(h, L"f", &stream),
  };
  for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
    EXPECT_EQ(results[i], E_HANDLE) << i;
  }
  // These three return their value directly and have no way to report an error, so an invalid
  // handle reads as 0.
  EXPECT_EQ(WQVYR_IsReadOnly(h), 0u);
  EXPECT_EQ(WQVYR_IsSealed(h), 0u);
  EXPECT_EQ(WQVYR_GetControlKind(h), 0u);
}

// One way for a close to go: the state of the container, the results the fake gives for save,
// flush and seal, and then the result and the call counts expected from WQVYR_Close.
struct CloseCase {
  const char* what;
  bool sealed;
  bool readOnly;
  HRESULT save;
  HRESULT flush;
  HRESULT seal;
  int failProgress;  // the seal's progress call that fails, -1 none
  HRESULT result;
  int saves;
  int flushes;
  int seals;
};

class HandleCloseTest : public HandleTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(HandleCloseTest, SavesAndSealsWhatChangedReportsTheFirstFailureAndReleases) {
  const CloseCase& c = GetParam();
  fake_->sealed = c.sealed;
  fake_->modified = true;
  host_->readOnly = c.readOnly ? 1 : 0;
  fake_->saveResult = c.save;
  fake_->flushResult = c.flush;
  fake_->sealResult = c.seal;
  ProgressLog log;
  log.failAt = c.failProgress;
  FakeContainer* fake = fake_;
  WQVyrHandle h = handle_;
  // Cleared before the close so that TearDown does not close the same handle again.
  handle_ = nullptr;
  EXPECT_FALSE(released_);
  // The fake outlives the handle only through this extra reference.
  fake->AddRef();
  EXPECT_EQ(WQVYR_Close(h, Record, &log), c.result) << c.what;
  EXPECT_EQ(fake->saves, c.saves) << c.what;
  EXPECT_EQ(fake->seals, c.seals) << c.what;
  EXPECT_EQ(fake->flushes, c.flushes) << c.what;
  // The exact progress is checked where a seal was tried and its callback did not fail. The handle
  // passes on the total and the amount done and drops the fake's other figure.
  if (c.seals != 0 && c.failProgress < 0) {
    EXPECT_EQ(log.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{8192, 4096}})) << c.what;
  }
  fake->Release();
  // Holds for the failing cases as well: whatever the close returns, the handle has given up its
  // reference and must not be used again.
  EXPECT_TRUE(released_) << c.what;
}

// The order is save, flush, seal. A save failing with STG_E_WRITEFAULT ends the work, while
// E_DISK_FULL goes on, so the counts are 1, 1, 1 and the file is sealed as it stands. After a
// failed flush the seal is still written, except for STG_E_DOCFILECORRUPT, where sealing would
// vouch for a damaged file. An earlier failure is returned even when the seal then succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleCloseTest,
    ::testing::Values(CloseCase{"unsealed", false, false, S_OK, S_OK, S_OK, -1, S_OK, 1, 0, 0},
                      CloseCase{"sealed", true, false, S_OK, S_OK, S_OK, -1, S_OK, 1, 1, 1},
                      CloseCase{"read-only writes nothing", true, true, S_OK, S_OK, S_OK, -1, S_OK, 0, 0, 0},
                      CloseCase{"save fails: not sealed", true, false, STG_E_WRITEFAULT, S_OK, S_OK, -1, STG_E_WRITEFAULT,
                                1, 0, 0},
                      CloseCase{"save refused for want of room: the file as it is sealed", true, false, E_DISK_FULL,
                                S_OK, S_OK, -1, E_DISK_FULL, 1, 1, 1},
                      CloseCase{"no room to give space back: sealed, and said", true, false, S_OK, E_DISK_FULL, S_OK,
                                -1, E_DISK_FULL, 1, 1, 1},
                      CloseCase{"flush finds the file damaged: not sealed", true, false, S_OK, STG_E_DOCFILECORRUPT,
                                S_OK, -1, STG_E_DOCFILECORRUPT, 1, 1, 0},
                      CloseCase{"flush cannot write: the saved state sealed, and said", true, false, S_OK,
                                STG_E_WRITEFAULT, S_OK, -1, STG_E_WRITEFAULT, 1, 1, 1},
                      CloseCase{"seal fails", true, false, S_OK, S_OK, E_YFS_SEAL_MISMATCH, -1, E_YFS_SEAL_MISMATCH, 1,
                                1, 1},
                      CloseCase{"progress stops the seal", true, false, S_OK, S_OK, S_OK, 0, E_CANCEL, 1, 1, 1}));

// Here modified keeps its default of false. Having a seal is not reason enough to write one again,
// so a container that was just read is left untouched.
TEST_F(HandleTest, CloseOfAnUnchangedContainerWritesNothing) {
  fake_->sealed = true;
  FakeContainer* fake = fake_;
  fake->AddRef();
  WQVyrHandle h = handle_;
  handle_ = nullptr;
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  EXPECT_EQ(fake->saves + fake->seals, 0);
  fake->Release();
  EXPECT_TRUE(released_);
}

}  // namespace

}  // namespace handle_test
