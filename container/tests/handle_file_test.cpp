// The handle functions over real container files: created, filled, closed,
// reopened with each unlock and read back; what python3 and olefile read
// from the file agrees with what the handle lists; sealed containers verify
// after every close and rewrite; copies between containers; accesses
// cloned and stored back; the watermark set, refused and exported.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "cfstorage/cfengine.h"
#include "cfstorage/cfmedium.h"
#include "cfstorage/cfobjects.h"
#include "container/wqvyr.h"
#include "container/wqyfsopt.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqfile.h"
#include "foundation/wqreg.h"
#include "handle/handle_util.h"
#include "yfs_test.h"

namespace handle_file_test {

using namespace yfstest;

namespace {

// Policy numbers given to the WQPOL override calls. The first takes an integer and is set through
// MaskNames; the second takes a string of options and is set case by case in the test of new
// containers' watermarks.
constexpr uint32_t kPolicyVyrMaskItemName = 167;
constexpr uint32_t kPolicyVyrOptions = 200;

// Started outside the sandbox, this case launches the others inside it. The filter "HandleFile.*"
// does not match this suite's own name, HandleFileSandbox, and inside the sandbox the case skips
// itself, so the launch cannot repeat.
TEST(HandleFileSandbox, RunsInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  RunSuitesInSandbox("HandleFile.*");
}

// Fixture for tests that work on handles over files in a scratch folder. A handle a test leaves
// open goes into open_ and is closed in TearDown; one the test closes itself must stay out of
// open_, or it would be closed twice.
class HandleFile : public ContainerTest {
 protected:
  // The handles are closed first, while what the base fixture set up still stands. The results of
  // these closes are not checked, so a test that cares about a close makes it itself.
  void TearDown() override {
    for (WQVyrHandle h : open_) {
      WQVYR_Close(h, nullptr, nullptr);
    }
    ContainerTest::TearDown();
  }

  // Chooses the control kind, 1 or 2, of containers created afterwards. The previous override is
  // removed before the new one is set, so a loop can call this once per kind.
  void UseKind(int32_t kind) {
    WQPOL_RemoveOverride(kPolicyVyrFormatVersion);
    ASSERT_EQ(WQPOL_SetOverrideInt(kPolicyVyrFormatVersion, kind), S_OK);
  }

  // A new container with the owner's password access.
  WQVyrHandle New(const std::wstring& path) {
    // Created without the replace flag, so the path must not exist yet. The password access is
    // needed for the later close, which fails with E_WQ_WQKI_WRAPPINGS_EMPTY for a container
    // without accesses. Null comes back when the creation failed, and the caller has to check for
    // it.
    WQVyrHandle h = nullptr;
    EXPECT_EQ(WQVYR_Create(path.c_str(), 0, nullptr, &h), S_OK);
    if (h != nullptr) {
      uint8_t id[16];
      EXPECT_EQ(WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id), S_OK);
    }
    return h;
  }
  // Further open flags such as WQVYR_OPEN_READONLY are added to the password flag. A failed open
  // is recorded here and still returns, so callers assert that the handle is not null before using
  // it.
  WQVyrHandle OpenOwner(const std::wstring& path, uint32_t flags = 0) {
    WQVyrHandle h = nullptr;
    EXPECT_EQ(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD | flags, kOwner, kOwnerPassword, nullptr, nullptr, &h),
              S_OK);
    return h;
  }
  HRESULT Close(WQVyrHandle h) { return WQVYR_Close(h, nullptr, nullptr); }
  // A new container holding one entry, closed.
  void NewWith(const std::wstring& path, const wchar_t* name, const std::string& data) {
    // A failed ASSERT leaves this helper but not the test that called it; a caller that must not
    // go on without the file wraps the call in ASSERT_NO_FATAL_FAILURE.
    WQVyrHandle h = New(path);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Write(h, name, data), S_OK);
    ASSERT_EQ(Close(h), S_OK);
  }

  static HRESULT Write(WQVyrHandle h, const wchar_t* path, const std::string& data, uint32_t flags = 0) {
    // The content travels as a BSTR made from raw bytes. Its length comes with it, so zero bytes
    // in the data do not end it.
    Bstr b;
    b.p = WQBSTR_AllocBytes(data.data(), static_cast<uint32_t>(data.size()));
    return WQVYR_WriteEntry(h, b.p, path, flags, nullptr, nullptr);
  }
  static std::string Read(WQVyrHandle h, const std::wstring& path, HRESULT want = S_OK) {
    Bstr b;
    // The expected result is a parameter so that a read meant to fail can be checked too; such
    // callers ignore the returned string. Narrowing the path for the message character by
    // character suits the ASCII names used here.
    EXPECT_EQ(WQVYR_ReadEntry(h, path.c_str(), &b.p, nullptr, nullptr, nullptr), want)
        << std::string(path.begin(), path.end());
    return b.bytes();
  }

  // Every entry below folder as the python lister prints them.
  static void Walk(WQVyrHandle h, const std::wstring& folder, std::vector<std::string>* lines) {
    WQVyrFind find = nullptr;
    WQVyrFindData data{};
    std::wstring pattern = folder.empty() ? L"*" : folder + L"/*";
    HRESULT hr = WQVYR_FindFirst(h, pattern.c_str(), &find, &data);
    std::vector<std::pair<std::wstring, bool>> children;
    while (SUCCEEDED(hr)) {
      std::wstring path = folder.empty() ? data.name : folder + L"/" + data.name;
      bool isFolder = (data.attributes & WQVYR_ATTR_FOLDER) != 0;
      std::string narrow(path.begin(), path.end());
      lines->push_back(isFolder ? "D " + narrow : "F " + narrow + " " + std::to_string(data.size));
      children.emplace_back(path, isFolder);
      hr = WQVYR_FindNext(h, find, &data);
    }
    // Running out of children is the one proper end of the search; any other failure would leave a
    // shortened listing and is reported here.
    EXPECT_EQ(hr, E_NO_MORE_FILES);
    WQVYR_FindClose(h, find);
    for (const auto& [path, isFolder] : children) {
      if (isFolder) {
        Walk(h, path, lines);
      }
    }
  }
  // Sorting makes the result independent of the order in which the search returns entries. It goes
  // by character code, so "F docs/README.txt 7" comes before "F docs/in.bin 8". The closing line
  // is fixed text: comparing with the python listing therefore also demands that python finds no
  // orphans.
  std::string Listing(WQVyrHandle h) {
    std::vector<std::string> lines;
    Walk(h, L"", &lines);
    std::sort(lines.begin(), lines.end());
    std::string s;
    for (const std::string& l : lines) {
      s += l + "\n";
    }
    return s + "orphans 0\n";
  }
  std::string PythonListing(const std::wstring& path) {
    // The lister is a separate process reading the file from disk, so it sees what has been
    // written out and nothing a handle still holds in memory. Its error output is shown when it
    // exits with a status other than 0.
    vyrtest::ProcessResult r = vyrtest::RunProcess(
        {"/usr/bin/python3", vyrtest::SourceDir() + "/container/tests/peers/vyr_tree.py",
         std::string(path.begin(), path.end())});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // S_FALSE: the open checked it already.
  static bool SealHolds(WQVyrHandle h) {
    iYFS* yfs = vyrhandle::Container(h);
    // SUCCEEDED accepts S_FALSE as well as S_OK. The broken flag is asked for separately, so both
    // the check and its verdict have to be good.
    return SUCCEEDED(yfs->VerifyContainerSeal()) && yfs->IsSealBroken() == 0;
  }
  // Tests that compare with the python listing turn masking off before they create the container,
  // so that the names are stored readable from the start.
  void MaskNames(int32_t on) {
    WQPOL_RemoveOverride(kPolicyVyrMaskItemName);
    ASSERT_EQ(WQPOL_SetOverrideInt(kPolicyVyrMaskItemName, on), S_OK);
  }

  std::vector<WQVyrHandle> open_;
};

// Runs one sequence of folder and entry operations for both control kinds, then checks the
// reopened container three ways: by reading entries, by the handle's own listing and by python's
// listing of the same file.
TEST_F(HandleFile, FilledClosedReopenedAndReadBackAsPythonListsIt) {
  // Names in the clear, so python can read them.
  MaskNames(0);
  for (int32_t kind : {1, 2}) {
    SCOPED_TRACE(kind);
    UseKind(kind);
    const std::wstring path = Path("c" + std::to_string(kind) + ".vyr");
    const std::string big = vyrtest::ReadFile(vyrtest::SourceDir() + "/container/tests/handle_test.cpp");
    const std::string src = dir_ / "src.bin";
    vyrtest::WriteFile(src, big);

    WQVyrHandle h = New(path);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WQVYR_CreateFolder(h, L"docs"), S_OK);
    ASSERT_EQ(WQVYR_CreateFolder(h, L"docs/sub"), S_OK);
    ASSERT_EQ(Write(h, L"readme.txt", "read me"), S_OK);
    ASSERT_EQ(WQVYR_ImportFile(h, W(src).c_str(), L"docs/in.bin", 0, nullptr, nullptr), S_OK);
    // The copy is made before docs/in.bin is replaced further down. It must still hold the big
    // content after the reopen, which shows that the copy does not share its data with the source.
    ASSERT_EQ(WQVYR_CopyEntry(h, L"docs/in.bin", L"docs/sub/copy.bin", 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(WQVYR_MoveEntry(h, L"readme.txt", L"docs/README.txt", 0), S_OK);
    ASSERT_EQ(Write(h, L"gone", "to be deleted"), S_OK);
    ASSERT_EQ(WQVYR_DeleteEntry(h, L"gone"), S_OK);
    ASSERT_EQ(Write(h, L"docs/in.bin", "replaced", WQVYR_STORE_REPLACE), S_OK);
    uint32_t modified = 0;
    ASSERT_EQ(WQVYR_IsModified(h, &modified), S_OK);
    EXPECT_EQ(modified, 1u);
    EXPECT_EQ(WQVYR_GetControlKind(h), static_cast<uint32_t>(kind));
    ASSERT_EQ(Close(h), S_OK);

    // Creating over it without the replace flag leaves it alone.
    const std::string before = vyrtest::ReadFile(dir_ / ("c" + std::to_string(kind) + ".vyr"));
    WQVyrHandle again = nullptr;
    // The file's bytes are compared before and after the refused creation, since the error code
    // alone would not show that nothing was touched.
    EXPECT_EQ(WQVYR_Create(path.c_str(), 0, nullptr, &again), E_FILE_EXISTS);
    EXPECT_EQ(vyrtest::ReadFile(dir_ / ("c" + std::to_string(kind) + ".vyr")), before);

    h = OpenOwner(path);
    ASSERT_NE(h, nullptr);
    open_.push_back(h);
    if (kind == 2) {
      EXPECT_TRUE(SealHolds(h));
    }
    // Stored as README.txt and asked for as readme.txt: lookups ignore case, while the listing
    // further down keeps the stored spelling.
    EXPECT_EQ(Read(h, L"docs/readme.txt"), "read me");
    EXPECT_EQ(Read(h, L"docs/in.bin"), "replaced");
    EXPECT_EQ(Read(h, L"DOCS/SUB/copy.bin"), big);
    Read(h, L"gone", E_FILE_NOT_FOUND);
    const std::string out = dir_ / "out.bin";
    ASSERT_EQ(WQVYR_ExtractFile(h, L"docs/sub/copy.bin", W(out).c_str(), 1, nullptr, nullptr), S_OK);
    EXPECT_EQ(vyrtest::ReadFile(out), big);
    uint32_t count = 0;
    ASSERT_EQ(WQVYR_GetEntryCount(h, &count), S_OK);
    // Folders count as entries: docs, docs/sub, docs/README.txt, docs/in.bin and docs/sub/copy.bin
    // make 5. The moved name and the deleted one must not add to it.
    EXPECT_EQ(count, 5u);

    const std::string ours = Listing(h);
    EXPECT_EQ(ours,
              "D docs\nD docs/sub\nF docs/README.txt 7\nF docs/in.bin 8\nF docs/sub/copy.bin " +
                  std::to_string(big.size()) + "\norphans 0\n");
    EXPECT_EQ(PythonListing(path), ours);
  }
}

// Progress callback that cancels on its second call and on no other, counting in the int behind
// context. The first call makes the count 1 and passes, the second makes it 2 and cancels. The
// counter has to be back at 0 before each operation: left at 2, the next call would make it 3 and
// nothing would be cancelled.
HRESULT FailSecondCall(void* context, uint64_t, uint64_t) {
  return ++*static_cast<int*>(context) == 2 ? E_CANCEL : S_OK;
}

// Cancels two imports part of the way through, one replacing an entry and one adding a new one.
// After a normal close the old entry must be whole, the new one absent, and no stream left behind
// without an owner.
TEST_F(HandleFile, AStoreThatFailsLeavesTheFileAsItWas) {
  MaskNames(0);
  const std::wstring path = Path("f.vyr");
  WQVyrHandle h = New(path);
  ASSERT_NE(h, nullptr);
  const std::string old(50000, 'o');
  ASSERT_EQ(Write(h, L"keep", old), S_OK);
  const std::string src = dir_ / "new.bin";
  // The source has to be long enough for at least two progress calls; with fewer the import would
  // finish with S_OK and the test would show nothing.
  vyrtest::WriteFile(src, std::string(90000, 'n'));
  int calls = 0;
  EXPECT_EQ(WQVYR_ImportFile(h, W(src).c_str(), L"keep", WQVYR_STORE_REPLACE, FailSecondCall, &calls), E_CANCEL);
  calls = 0;
  EXPECT_EQ(WQVYR_ImportFile(h, W(src).c_str(), L"other", 0, FailSecondCall, &calls), E_CANCEL);
  ASSERT_EQ(Close(h), S_OK);

  h = OpenOwner(path);
  ASSERT_NE(h, nullptr);
  open_.push_back(h);
  EXPECT_EQ(Read(h, L"keep"), old);
  EXPECT_EQ(PythonListing(path), "F keep 50000\norphans 0\n");
}

// The counting medium of the next test (it outlives the test: the handle
// is closed after it) and where it wrote.
MediumDescriptor g_counting;
// Holds one file offset per write call. It is cleared before each store, so its content belongs to
// a single operation.
std::vector<uint64_t> g_written;

// A small entry stored into a container that holds some already: its data,
// the mini stream's table, the catalogue's changes and each directory
// sector the store touched reach the file once, not once per operation.
TEST_F(HandleFile, StoringASmallEntryWritesEachSectorOnce) {
  MaskNames(0);
  const std::wstring path = Path("w.vyr");
  // The container is made through the ordinary path and closed first; just the stores made after
  // the reopen below pass through the counting medium.
  NewWith(path, L"first", "first entry");
  // A copy of the file medium with one function exchanged. The replacement captures nothing, which
  // is why the offsets go to a global, and it hands each write on to the real medium, so the file
  // is still written.
  g_counting = *WQCFM_FileMedium();
  g_counting.WriteAt = [](void* h, const void* data, uint32_t n, uint32_t* done, uint64_t at) {
    g_written.push_back(at);
    return WQCFM_FileMedium()->WriteAt(h, data, n, done, at);
  };
  void* medium = nullptr;
  // The file is opened with the plain medium and its handle is then given to the store together
  // with the counting copy. That works because the copy's functions are the file medium's own, and
  // its WriteAt passes the same handle on.
  ASSERT_EQ(WQCFM_FileMedium()->Open(path.c_str(), WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, 0, WQCFM_OPEN_EXISTING, 0,
                                     &medium),
            S_OK);
  cfengine::StorageHandle* store = nullptr;
  // The layers are put together by hand, file store, storage, container and handle, so that the
  // counting medium can sit at the bottom. The container has to be unlocked here as well, since no
  // password goes through WQVYR_Open.
  ASSERT_EQ(cfengine::OpenFileStore(path.c_str(), medium, &g_counting, 0, &store), S_OK);
  WQComPtr<IStorage> root;
  ASSERT_EQ(WQSTG_NewCFStorage(store, IID_IStorage, root.PutVoid()), S_OK);
  WQComPtr<iYFS> yfs;
  ASSERT_EQ(WQYFS_OpenContainerOnStorage(root.Get(), path.c_str(), 0, nullptr, yfs.Put()), S_OK);
  ASSERT_EQ(Unlock(yfs.Get()), S_OK);
  WQVyrHandle h = nullptr;
  ASSERT_EQ(vyrhandle::NewHandle(yfs.Get(), &h), S_OK);
  // The smart pointer gives up its reference when the test body ends, but the handle is closed
  // later, in TearDown. Without this extra reference the container would be gone by then.
  yfs->AddRef();  // the handle's
  open_.push_back(h);
  std::map<std::wstring, std::string> stored = {{L"first", "first entry"}};
  for (int i = 0; i < 12; ++i) {
    const std::wstring name = L"small" + std::to_wstring(i);
    stored[name] = "entry " + std::to_string(i);
    g_written.clear();
    ASSERT_EQ(Write(h, name.c_str(), stored[name]), S_OK);
    if (i == 0) {
      continue;  // the first store after an open starts the changes stream
    }
    SCOPED_TRACE(i);
    // The set drops repeated offsets, so equal sizes mean that no offset was written twice. Writes
    // at 512, 1024 and 512, for example, would give 2 against 3 and fail.
    const std::set<uint64_t> sectors(g_written.begin(), g_written.end());
    EXPECT_EQ(sectors.size(), g_written.size()) << "a sector written twice";
    EXPECT_LE(g_written.size(), 7u);
  }
  // Few writes are worth nothing if data is lost, so all 13 entries, the first and the twelve
  // small ones, are read back.
  for (const auto& [name, data] : stored) {
    EXPECT_EQ(Read(h, name), data);
  }
}

// Opens one container with different flags and passwords, then with a key loaded beforehand, and
// finally tries paths that hold no container.
TEST_F(HandleFile, OpenAsksForTheRightUnlock) {
  const std::wstring path = Path("o.vyr");
  ASSERT_NO_FATAL_FAILURE(NewWith(path, L"f", "data"));

  struct Case {
    const char* what;
    uint32_t flags;
    const wchar_t* password;
    HRESULT result;
    bool readable;
  };
  // The read-only row is the special one: a wrong password still gives S_OK and a handle, but the
  // container stays locked and reading the entry fails. The same kind of mistake without the
  // read-only flag fails the open itself.
  const Case cases[] = {
      {"no unlock asked", 0, nullptr, E_WQ_ACCESSKEY_NOTFOUND, false},
      {"wrong password", WQVYR_OPEN_PASSWORD, L"not the password", E_WQ_ACCESSKEY_NOTFOUND, false},
      {"right password", WQVYR_OPEN_PASSWORD, kOwnerPassword, S_OK, true},
      {"password wins over key file", WQVYR_OPEN_PASSWORD | WQVYR_OPEN_KEYFILE, kOwnerPassword, S_OK, true},
      {"read-only stays locked", WQVYR_OPEN_PASSWORD | WQVYR_OPEN_READONLY, L"wrong", S_OK, false},
      {"no loaded key matches", WQVYR_OPEN_LOADEDKEYS, nullptr, E_WQ_ACCESSKEY_NOTFOUND, false},
  };
  for (const Case& c : cases) {
    WQVyrHandle o = nullptr;
    EXPECT_EQ(WQVYR_Open(path.c_str(), c.flags, kOwner, c.password, nullptr, nullptr, &o), c.result) << c.what;
    // A handle must come back exactly when the open succeeded. It starts as null in each round, so
    // a failure that set it would show.
    EXPECT_EQ(o != nullptr, SUCCEEDED(c.result)) << c.what;
    if (o != nullptr) {
      // Unlocked or left locked, the open keeps no copy of the directory
      // for a seal's read.
      EXPECT_TRUE(RawReadSeesTheFile(vyrhandle::Container(o), path)) << c.what;
      // A locked container tries the loaded keys, and none matches.
      Read(o, L"f", c.readable ? S_OK : E_WQ_ACCESSKEY_NOTFOUND);
      EXPECT_EQ(Close(o), S_OK);
    }
  }

  // Keys loaded beforehand into the container code's crypto access object.
  WQComPtr<IUnknown> unknown;
  ASSERT_EQ(WQYFS_GetCryptoAccess(unknown.Put()), S_OK);
  WQComPtr<IWQCA> ca;
  ASSERT_EQ(unknown.As(&ca), S_OK);
  uint64_t key = 0;
  ASSERT_NO_FATAL_FAILURE(LoadOwnerKey(ca.Get(), &key));
  WQVyrHandle o = nullptr;
  // The password is wrong on purpose. With both flags given, the open goes on to the loaded keys
  // when the password does not fit, and reading the entry proves that the container is really
  // unlocked.
  ASSERT_EQ(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD | WQVYR_OPEN_LOADEDKEYS, kOwner, L"wrong", nullptr, nullptr,
                       &o),
            S_OK);
  EXPECT_EQ(Read(o, L"f"), "data");
  EXPECT_EQ(Close(o), S_OK);
  ca->ReleaseKey(key);

  // Files that are no container open nothing.
  const std::string empty = dir_ / "empty.vyr";
  vyrtest::WriteFile(empty, "");
  EXPECT_EQ(WQVYR_Open(W(empty).c_str(), WQVYR_OPEN_READONLY, nullptr, nullptr, nullptr, nullptr, &o),
            E_VYR_EMPTY_FILE);
  EXPECT_EQ(WQVYR_Open(Path("missing.vyr").c_str(), WQVYR_OPEN_READONLY, nullptr, nullptr, nullptr, nullptr, &o),
            E_FILE_NOT_FOUND);
  // A folder is reported like a missing file, while the empty file above has an error of its own.
  EXPECT_EQ(WQVYR_Open(W(dir_.path()).c_str(), WQVYR_OPEN_READONLY, nullptr, nullptr, nullptr, nullptr, &o),
            E_FILE_NOT_FOUND);
}

// Compares the whole file byte by byte after two sessions: a read-only one in which changes are
// refused, and a writable one that just reads. Neither close may write anything, not even a new
// seal or time.
TEST_F(HandleFile, ReadOnlyAndUnchangedClosesWriteNothing) {
  const std::wstring path = Path("r.vyr");
  ASSERT_NO_FATAL_FAILURE(NewWith(path, L"f", "data"));
  const std::string before = vyrtest::ReadFile(dir_ / "r.vyr");

  WQVyrHandle h = OpenOwner(path, WQVYR_OPEN_READONLY);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WQVYR_IsReadOnly(h), 1u);
  EXPECT_EQ(Read(h, L"f"), "data");
  EXPECT_EQ(Write(h, L"g", "x"), E_DENIED);
  EXPECT_EQ(WQVYR_DeleteEntry(h, L"f"), E_DENIED);
  EXPECT_EQ(Close(h), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "r.vyr"), before);

  h = OpenOwner(path);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Read(h, L"f"), "data");
  EXPECT_EQ(Close(h), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "r.vyr"), before);
}

// Takes a sealed container through a copy from another one, a close that rewrites it, and a reseal
// in place, checking the seal after the rewrite and after the reseal.
TEST_F(HandleFile, CopiesBetweenContainersAndRewritesSealed) {
  UseKind(2);
  MaskNames(0);
  const std::wstring a = Path("a.vyr");
  const std::wstring b = Path("b.vyr");
  WQVyrHandle ha = New(a);
  WQVyrHandle hb = New(b);
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  // This handle stays open to the end and can be registered at once. The other one is not
  // registered yet, because WQVYR_CloseAndRewrite ends it; it goes into open_ after the reopen.
  open_.push_back(ha);
  const std::string data(100000, 'q');
  ASSERT_EQ(Write(ha, L"src", data), S_OK);
  ASSERT_EQ(WQVYR_CreateFolder(hb, L"in"), S_OK);
  ASSERT_EQ(WQVYR_CopyEntryTo(ha, hb, L"src", L"in/dst", 0, nullptr, nullptr), S_OK);
  // Without the replace flag an existing target is refused, also between two containers.
  EXPECT_EQ(WQVYR_CopyEntryTo(ha, hb, L"src", L"in/dst", 0, nullptr, nullptr), E_EXISTS);
  ASSERT_EQ(WQVYR_CloseAndRewrite(hb, nullptr, nullptr), S_OK);
  // No file of this name may remain beside the container once the rewrite is done.
  EXPECT_FALSE(WQFILE_Exists(Path("b.~v").c_str()));

  hb = OpenOwner(b);
  ASSERT_NE(hb, nullptr);
  open_.push_back(hb);
  EXPECT_TRUE(SealHolds(hb));
  EXPECT_EQ(Read(hb, L"in/dst"), data);
  EXPECT_EQ(PythonListing(b), Listing(hb));

  // Resealed in place while the handle stays open.
  ASSERT_EQ(Write(hb, L"more", "m"), S_OK);
  ASSERT_EQ(WQVYR_Reseal(hb, nullptr, nullptr), S_OK);
  // The open handle keeps the file to itself: the file as it is now is
  // read through a copy.
  WQVyrHandle refused = nullptr;
  // Even a read-only open with the right password is refused while the first handle is open.
  EXPECT_EQ(WQVYR_Open(b.c_str(), WQVYR_OPEN_PASSWORD | WQVYR_OPEN_READONLY, kOwner, kOwnerPassword, nullptr,
                       nullptr, &refused),
            E_SHARING_VIOLATION);
  const std::wstring now = Path("b-now.vyr");
  vyrtest::WriteFile(dir_ / "b-now.vyr", vyrtest::ReadFile(dir_ / "b.vyr"));
  WQVyrHandle second = OpenOwner(now, WQVYR_OPEN_READONLY);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(SealHolds(second));
  EXPECT_EQ(Read(second, L"more"), "m");
  EXPECT_EQ(Close(second), S_OK);
}

// Works with snapshots of the access list: one taken with the owner alone, one after a second
// password was added. Storing the first back removes the second password again, and storing the
// other restores it.
TEST_F(HandleFile, AccessesClonedChangedAndStoredBack) {
  const std::wstring path = Path("w.vyr");
  WQVyrHandle h = New(path);
  ASSERT_NE(h, nullptr);
  uint8_t* ids = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQVYR_ListAccesses(h, &ids, &count), S_OK);
  ASSERT_EQ(count, 1u);
  WQVyrAccessInfo info{};
  // The id list is one block of 16-byte ids, so with a count of 1 its start is the owner's id. The
  // block is released with free, the info with its own function, and the list must be freed before
  // the variable is filled again.
  ASSERT_EQ(WQVYR_GetAccessInfo(h, ids, &info), S_OK);
  EXPECT_EQ(info.kind, 1u);
  EXPECT_STREQ(info.label, kOwner);
  WQVYR_FreeAccessInfo(&info);
  free(ids);

  // A copy of the accesses with a second password, stored back: both open.
  WQComPtr<iCtlWrappings> copy;
  ASSERT_EQ(WQVYR_CloneWrappings(h, copy.Put()), S_OK);
  uint8_t id[16];
  ASSERT_EQ(WQVYR_AddPasswordAccess(h, L"second", L"Second-Pass-2024!y", id), S_OK);
  WQComPtr<iCtlWrappings> withSecond;
  ASSERT_EQ(WQVYR_CloneWrappings(h, withSecond.Put()), S_OK);
  // The first snapshot was taken before the second password existed. The count going back to 1
  // shows that a clone does not follow later changes to the container.
  ASSERT_EQ(WQVYR_SetWrappings(h, copy.Get()), S_OK);
  ASSERT_EQ(WQVYR_ListAccesses(h, &ids, &count), S_OK);
  EXPECT_EQ(count, 1u);
  free(ids);
  ASSERT_EQ(WQVYR_SetWrappings(h, withSecond.Get()), S_OK);
  WQComPtr<iEncryptionKey> key;
  ASSERT_EQ(WQVYR_GetContainerKey(h, key.Put()), S_OK);
  EXPECT_NE(key->GetHandle(), 0u);
  ASSERT_EQ(Close(h), S_OK);

  WQVyrHandle o = nullptr;
  ASSERT_EQ(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD, L"second", L"Second-Pass-2024!y", nullptr, nullptr, &o),
            S_OK);
  EXPECT_EQ(Close(o), S_OK);
  // Both passwords must open the file after the last store. This open is read-only, which also
  // lets the next check show that replacing the accesses is then denied.
  o = OpenOwner(path, WQVYR_OPEN_READONLY);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(WQVYR_SetWrappings(o, withSecond.Get()), E_DENIED);
  EXPECT_EQ(Close(o), S_OK);
}

// A label UTF-16 cannot hold is refused when it is given, not when the
// container is saved: the file stays as it was and still opens.
TEST_F(HandleFile, LabelsWithoutAUtf16FormAreRefusedAndNothingWritten) {
  const std::wstring path = Path("u.vyr");
  WQVyrHandle h = New(path);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Close(h), S_OK);
  const std::string narrow(path.begin(), path.end());
  const std::string before = vyrtest::ReadFile(narrow);
  // The four ways to have no UTF-16 form: a high surrogate without its partner, a low surrogate
  // alone, the first value above 0x10FFFF, and one far above it. The last two need a wchar_t of 32
  // bits.
  const std::wstring bad[] = {std::wstring(L"a") + wchar_t(0xD800) + L"b", std::wstring(1, wchar_t(0xDFFF)),
                              std::wstring(1, wchar_t(0x110000)), std::wstring(L"x") + wchar_t(0x7FFFFFFF)};
  for (const std::wstring& label : bad) {
    // The container is opened and closed once per label, so each refusal is followed by its own
    // comparison of the file. Both ways to give a label are tried, adding an access and renaming
    // the existing one.
    h = OpenOwner(path);
    ASSERT_NE(h, nullptr);
    uint8_t id[16];
    EXPECT_EQ(WQVYR_AddPasswordAccess(h, label.c_str(), L"Second-Pass-2024!y", id), E_INVALIDARG);
    uint8_t* ids = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(WQVYR_ListAccesses(h, &ids, &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(WQVYR_SetAccessLabel(h, ids, label.c_str(), nullptr), E_INVALIDARG);
    free(ids);
    EXPECT_EQ(Close(h), S_OK);
    EXPECT_EQ(vyrtest::ReadFile(narrow), before);
  }
  h = OpenOwner(path);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Close(h), S_OK);
}

TEST_F(HandleFile, LinkAndControlFileIdKeptAcrossClose) {
  const std::wstring path = Path("l.vyr");
  WQVyrHandle h = New(path);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Close(h), S_OK);
  h = OpenOwner(path);
  ASSERT_NE(h, nullptr);
  // Starts at 1 so that the 0 expected next must have been written by the call.
  uint32_t modified = 1;
  ASSERT_EQ(WQVYR_IsModified(h, &modified), S_OK);
  EXPECT_EQ(modified, 0u);
  const uint8_t linkId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(WQVYR_SetLink(h, L"linked container", linkId), S_OK);
  ASSERT_EQ(WQVYR_IsModified(h, &modified), S_OK);
  EXPECT_EQ(modified, 1u) << "a changed access or link marks the container";
  // The 13 bytes not listed are zero, and the comparison after the reopen covers all 16.
  const uint8_t fileId[16] = {0xF1, 0xE2, 0xD3};
  ASSERT_EQ(WQVYR_RenewControlFileId(h, fileId), S_OK);
  ASSERT_EQ(Close(h), S_OK);

  h = OpenOwner(path);
  ASSERT_NE(h, nullptr);
  open_.push_back(h);
  uint32_t present = 0;
  wchar_t* text = nullptr;
  // This buffer is filled three times, with the link's id, the control file's id and the id of the
  // access that unlocked the container; each is compared before the next call overwrites it.
  uint8_t id[16] = {};
  ASSERT_EQ(WQVYR_GetLink(h, &present, &text, id), S_OK);
  EXPECT_EQ(present, 1u);
  EXPECT_STREQ(text, L"linked container");
  free(text);
  EXPECT_EQ(memcmp(id, linkId, 16), 0);
  ASSERT_EQ(WQVYR_GetControlFileId(h, id), S_OK);
  EXPECT_EQ(memcmp(id, fileId, 16), 0);
  uint8_t* ids = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQVYR_ListAccesses(h, &ids, &count), S_OK);
  ASSERT_EQ(count, 1u);
  ASSERT_EQ(WQVYR_GetUnlockInfo(h, id, nullptr), S_OK);
  EXPECT_EQ(memcmp(id, ids, 16), 0) << "the owner's access unlocked it";
  free(ids);
}

TEST_F(HandleFile, WatermarkSetRefusedAndExported) {
  const std::wstring path = Path("m.vyr");
  WQVyrHandle h = New(path);
  ASSERT_NE(h, nullptr);
  open_.push_back(h);
  const std::string image = "\x89PNG\r\n\x1a\n not really an image";
  vyrtest::WriteFile(dir_ / "mark.png", image);
  vyrtest::WriteFile(dir_ / "mark", image);
  // The file "mark" holds the same bytes as "mark.png", so the refusal comes from the name without
  // an extension and not from the content. The bytes are no complete picture either, and mark.png
  // is still accepted below.
  EXPECT_EQ(WQVYR_SetWatermark(h, Path("mark").c_str()), E_INVALID_NAME);
  EXPECT_EQ(WQVYR_SetWatermark(h, Path("none.png").c_str()), E_NOTFOUND);
  // Nothing configured anywhere: no image to take.
  EXPECT_EQ(WQVYR_SetWatermark(h, nullptr), E_NOTFOUND);
  ASSERT_EQ(WQVYR_SetWatermark(h, Path("mark.png").c_str()), S_OK);

  wchar_t* exported = nullptr;
  ASSERT_EQ(WQVYR_ExportWatermark(h, &exported), S_OK);
  // The path is copied before its buffer is freed, because the file and its folder are still
  // needed for the checks and have to be removed by the test.
  std::string file(exported, exported + wcslen(exported));
  free(exported);
  EXPECT_EQ(vyrtest::ReadFile(file), image);
  struct stat st{};
  // lstat does not follow a symbolic link, so the modes are those of the exported file and its
  // folder themselves. Both must be open to the owner alone: 0600 for the file, 0700 for the
  // folder.
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string folder = file.substr(0, file.rfind('/'));
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file goes first, since rmdir removes only an empty folder.
  unlink(file.c_str());
  rmdir(folder.c_str());

  // The user's own setting is taken when the caller names no image.
  ASSERT_EQ(WQREG_WriteStringAt(257, WQOPT_USER_KEY, L"Watermark", Path("mark.png").c_str()), S_OK);
  EXPECT_EQ(WQVYR_SetWatermark(h, nullptr), S_OK);

  // A watermark the container was given as imposed cannot be replaced.
  WQComPtr<iEncryptedFileProperties> properties;
  // The flag is set directly in the control properties. The image named afterwards was accepted
  // earlier in this test, so the flag alone causes the refusal.
  ASSERT_EQ(WQVYR_GetControlProperties(h, properties.Put()), S_OK);
  ASSERT_EQ(properties->SetWatermarkForced(1), S_OK);
  EXPECT_EQ(WQVYR_SetWatermark(h, Path("mark.png").c_str()), E_VYR_WATERMARK_FORCED);
}

// The product's built-in image, for the test that installs it.
std::string g_builtIn;
// Hands over a new byte string for each call, or null with S_OK when no image is set. It is
// registered as a plain function without context, so the image has to be a global.
HRESULT BuiltInImage(void** image) {
  *image = g_builtIn.empty() ? nullptr : WQBSTR_AllocBytes(g_builtIn.data(), static_cast<uint32_t>(g_builtIn.size()));
  return S_OK;
}

TEST_F(HandleFile, NewContainersTakeTheWatermarkTheOptionsChoose) {
  const std::string mark = dir_ / "admin.png";
  vyrtest::WriteFile(mark, "administrator's image");
  const std::string user = dir_ / "user.jpg";
  vyrtest::WriteFile(user, "user's image");
  // The user's setting stays in force for the whole test; each other result below therefore shows
  // what takes precedence over it.
  ASSERT_EQ(WQREG_WriteStringAt(257, WQOPT_USER_KEY, L"Watermark", W(user).c_str()), S_OK);
  struct Case {
    const char* what;
    std::wstring options;
    HRESULT created;
    std::string image;  // exported afterwards; empty: none set
    bool forced;
  };
  // The administrator's file comes before the user's image. When that file is missing, Forced
  // decides: without it the user's image steps in, with it the creation fails.
  const Case cases[] = {
      {"the user's setting", L"", S_OK, "user's image", false},
      {"the administrator's file", L"WatermarkFile={Value=" + W(mark) + L"}", S_OK, "administrator's image", false},
      {"forced", L"WatermarkFile={Value=" + W(mark) + L";Forced=1}", S_OK, "administrator's image", true},
      {"missing, not forced: the user's", L"WatermarkFile={Value=" + W(dir_ / "none.png") + L"}", S_OK,
       "user's image", false},
      {"missing and forced", L"WatermarkFile={Value=" + W(dir_ / "none.png") + L";Forced=1}",
       E_VYR_WATERMARK_FILE_INVALID, "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    WQPOL_RemoveOverride(kPolicyVyrOptions);
    ASSERT_EQ(WQPOL_SetOverrideString(kPolicyVyrOptions, c.options.c_str()), S_OK);
    const std::wstring path = Path("wm" + std::to_string(++n) + ".vyr");
    WQVyrHandle h = nullptr;
    EXPECT_EQ(WQVYR_Create(path.c_str(), 0, nullptr, &h), c.created) << c.what;
    // A refused creation must leave no file behind. There is nothing to export or close in that
    // case, so the loop moves on.
    if (h == nullptr) {
      EXPECT_FALSE(WQFILE_Exists(path.c_str())) << c.what;
      continue;
    }
    uint8_t id[16];
    // The access has no part in the watermark; it is there so that the close at the end of the
    // round can save the container and return S_OK.
    ASSERT_EQ(WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id), S_OK);
    wchar_t* exported = nullptr;
    ASSERT_EQ(WQVYR_ExportWatermark(h, &exported), S_OK) << c.what;
    std::string file(exported, exported + wcslen(exported));
    free(exported);
    EXPECT_EQ(vyrtest::ReadFile(file), c.image) << c.what;
    unlink(file.c_str());
    rmdir(file.substr(0, file.rfind('/')).c_str());
    // Forced in the options has a lasting effect: the new container refuses another image, while
    // the unforced ones accept it.
    EXPECT_EQ(WQVYR_SetWatermark(h, W(user).c_str()), c.forced ? E_VYR_WATERMARK_FORCED : S_OK) << c.what;
    EXPECT_EQ(Close(h), S_OK);
  }

  // A product with an image of its own uses it whatever else is set.
  WQPOL_RemoveOverride(kPolicyVyrOptions);
  g_builtIn = "built-in image";
  // Registered for this one creation and withdrawn right after it, as the source would otherwise
  // apply to containers created later in the same process. The user's setting is still stored, so
  // the built-in image is seen to win over it.
  WQVYR_SetDefaultWatermarkSource(BuiltInImage);
  WQVyrHandle h = nullptr;
  ASSERT_EQ(WQVYR_Create(Path("builtin.vyr").c_str(), 0, nullptr, &h), S_OK);
  WQVYR_SetDefaultWatermarkSource(nullptr);
  uint8_t id[16];
  ASSERT_EQ(WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id), S_OK);
  wchar_t* exported = nullptr;
  ASSERT_EQ(WQVYR_ExportWatermark(h, &exported), S_OK);
  std::string file(exported, exported + wcslen(exported));
  free(exported);
  EXPECT_EQ(vyrtest::ReadFile(file), g_builtIn);
  unlink(file.c_str());
  rmdir(file.substr(0, file.rfind('/')).c_str());
  EXPECT_EQ(Close(h), S_OK);

  // Replacing an existing file with the create flag.
  ASSERT_EQ(WQVYR_Create(Path("builtin.vyr").c_str(), WQVYR_CREATE_REPLACE, nullptr, &h), S_OK);
  // Starts at 9 so that the 0 must come from the call.
  uint32_t count = 9;
  EXPECT_EQ(WQVYR_GetEntryCount(h, &count), S_OK);
  EXPECT_EQ(count, 0u);
  // A container nobody could open again is not saved, and its close says so.
  EXPECT_EQ(Close(h), E_WQ_WQKI_WRAPPINGS_EMPTY);
}

// Resets once with nothing stored and once with all four values present. The four must then be
// unreadable, while a neighbour under the same key keeps its 8, so the reset removes single values
// and not the whole key.
TEST_F(HandleFile, PersonalKeyValuesReset) {
  EXPECT_EQ(WQVYR_ResetPersonalKey(), S_OK) << "no key at all";
  const wchar_t* names[] = {L"PersonalKeyType", L"PersonalKey", L"PersonalKeyChecksum", L"PersonalKeySaved"};
  for (const wchar_t* name : names) {
    ASSERT_EQ(WQREG_WriteDwordAt(257, L"Misc", name, 7), S_OK);
  }
  ASSERT_EQ(WQREG_WriteDwordAt(257, L"Misc", L"Other", 8), S_OK);
  EXPECT_EQ(WQVYR_ResetPersonalKey(), S_OK);
  uint32_t value = 0;
  for (const wchar_t* name : names) {
    EXPECT_LT(WQREG_ReadDwordAt(257, L"Misc", name, &value), 0);
  }
  EXPECT_EQ(WQREG_ReadDwordAt(257, L"Misc", L"Other", &value), S_OK);
  EXPECT_EQ(value, 8u);
}

}  // namespace

}  // namespace handle_file_test
