// The access-file cache embedded in a container: its names (checked against
// python's SHA-1 and base64), the stream layout and its breaches, files
// stored, listed, loaded and removed, the cache as olefile reads it from a
// saved container, resolution through a container's storage, and rebuilds
// that carry files which came from the cache and never lose the old cache
// when they fail.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "access/wqaccadd.h"
#include "access/wqacccache.h"
#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccresolve.h"
#include "access/wqaccwalk.h"
#include "access/wqafloader.h"
#include "access/wqctl.h"
#include "access/wqenckey.h"
#include "access/wqwrap.h"
#include "cfstorage/cfapi.h"
#include "cfstorage/cfobjects.h"
#include "cfstorage/stginterfaces.h"
#include "container/wqyfsservices.h"
#include "cryptoaccess/wqca.h"
#include "yfs_test.h"

namespace access_cache_test {

using namespace yfstest;

namespace {

// Four prefix characters plus 27 fixed ones make 31, the most a compound file allows in an element
// name. The prefix must be set to ~vyr for this name to match what the library looks up.
constexpr const wchar_t kCacheName[] = L"~vyr21E2A62D4315AF4084A81F036AE";

// Narrows unit by unit, so it is right for ASCII names only. A WQBstr passed here converts through
// a pointer, so it must not be null.
std::string N(const std::wstring& s) { return std::string(s.begin(), s.end()); }

// Arguments after the program text arrive as sys.argv[1:]. A non-zero exit is recorded as a
// failure but does not stop the caller, which still gets the output. The trailing newline is
// trimmed, so expected texts are written without one.
std::string Python(const std::string& program, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", program};
  argv.insert(argv.end(), args.begin(), args.end());
  const vyrtest::ProcessResult r = vyrtest::RunProcess(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return vyrtest::Trim(r.out);
}

// The outer process starts the AccessCache suites in a sandboxed copy of the test. Inside that
// copy this case must skip, or it would start another sandbox.
TEST(AccessCacheSandbox, RunsInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  RunSuitesInSandbox("AccessCache.*");
}

TEST(AccessCacheNames, CacheAndStreamNames) {
  struct Prefix {
    const wchar_t* prefix;
    std::wstring name;
  };
  // The order of rows matters because the prefix is global state. The second row clears it, so the
  // rejected third one (7 + 27 = 34 characters, over 31) is expected to give the bare name, and
  // the last row puts ~vyr back.
  const Prefix prefixes[] = {
      {L"~vyr", kCacheName},
      {nullptr, L"21E2A62D4315AF4084A81F036AE"},
      {L"toolong", L"21E2A62D4315AF4084A81F036AE"},  // would not fit: left as it was
      {L"~vyr", kCacheName},
  };
  for (const Prefix& p : prefixes) {
    WQACC_SetTempNamePrefix(p.prefix);
    EXPECT_EQ(std::wstring(WQACC_GetContainerCacheName()), p.name);
  }
  EXPECT_EQ(wcslen(WQACC_GetContainerCacheName()), 31u);

  // python3 names the streams: base64url of the SHA-1 of the upper-cased
  // name as 4-byte little-endian characters.
  const char* program =
      "import base64, hashlib, sys\n"
      "for n in sys.argv[1:]:\n"
      "    print(base64.urlsafe_b64encode(hashlib.sha1(n.upper().encode('utf-32-le')).digest()).decode())\n";
  // The mix covers a space, a hyphen, an underscore, a tilde, a single letter and both cases of
  // the extension.
  const std::vector<std::string> names = {"other.yaf", "Team Access-File_2.YAF", "a", "x~y.yaf"};
  std::string expected = Python(program, names);
  std::vector<std::string> lines;
  // Splits on newlines and keeps the last piece, which has no newline after it. For "x\ny" the
  // start goes 0, 2, then 4, which is past the size of 3 and ends the loop.
  for (size_t at = 0; at <= expected.size();) {
    const size_t end = expected.find('\n', at);
    lines.push_back(expected.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? expected.size() + 1 : end + 1;
  }
  // Has to be fatal, because the loop below indexes lines by the position in names.
  ASSERT_EQ(lines.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The second variant has its case swapped, as "a" to "A". It must give the same stream name,
    // since names are upper-cased before hashing; lookups that ignore case rest on this.
    for (const std::string& variant : {names[i], Python("import sys; print(sys.argv[1].swapcase())", {names[i]})}) {
      WQBstr stream = nullptr;
      ASSERT_EQ(WQACC_GetContainerCacheStreamName(W(variant).c_str(), &stream), S_OK) << variant;
      EXPECT_EQ(N(stream), lines[i]) << variant;
      // A SHA-1 digest of 20 bytes takes seven base64 groups of four, padding included, which is
      // 28 characters and fits the limit of 31. The URL-safe alphabet matters too: plain base64
      // can hold a slash, which compound file names forbid.
      EXPECT_EQ(WQBSTR_Len(stream), 28u);
      WQBSTR_Free(stream);
    }
  }
}

// Gives each case its own policy overrides, registry paths, crypto object and an empty compound
// file to hold the cache. Files made by NewFile stay open until TearDown, so the cases can borrow
// them as raw pointers.
class AccessCache : public ContainerTest {
 protected:
  void SetUp() override {
    ContainerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    // A copy, because the flags are changed below. It is a member so that the array handed to
    // WQPOL_Init stays alive until TearDown has called WQPOL_Term.
    rows_.assign(WQPOL_ProductValueRows(), WQPOL_ProductValueRows() + kWQPolicyRowCount);
    for (WQPolicyValueRow& row : rows_) {
      if (row.index == kWQPolicyAccessFilesCacheLocation || row.index == kWQPolicyAccessFilesLocation ||
          row.index == kWQPolicyPersonalAccessFileLocation) {
        // Clears both flags on just the three folder policies that are overridden below; the other
        // rows keep the product's values.
        row.flags &= ~(kWQPolicyFixed | kWQPolicyTechnical);
      }
    }
    // Neither XML path is expected to exist, and initialisation must succeed all the same. The
    // folder locations then come from the overrides that follow.
    ASSERT_EQ(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                         rows_.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
    ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideString(kWQPolicyAccessFilesCacheLocation, Path("cache").c_str()), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideString(kWQPolicyAccessFilesLocation, Path("shared").c_str()), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideString(kWQPolicyPersonalAccessFileLocation, Path("personal").c_str()), S_OK);
    // Keeps registry reads and writes in files under the test's own folder; TearDown sets the
    // paths back to null.
    ASSERT_EQ(WQREG_SetFilePaths(Path("m.registry").c_str(), Path("u.registry").c_str(), Path("s.registry").c_str()),
              S_OK);
    WQYFS_RegisterServices();
    // The names test changes this global, so it is set again for lookups to agree with kCacheName.
    WQACC_SetTempNamePrefix(L"~vyr");
    ASSERT_EQ(WQCA_CreateCryptoAccess(&ca_), S_OK);
    ASSERT_EQ(ca_->Initialize(), S_OK);
    ASSERT_EQ(WQSTG_CreateStorageFile(Path("plain.cf").c_str(), 0x0E, IID_IStorage, root_.Put()), S_OK);
  }
  void TearDown() override {
    // googletest runs TearDown even after SetUp has skipped, when ca_ is still null and there is
    // nothing to undo.
    if (!InSandbox()) {
      return;
    }
    // The loader is stopped first, before the files and the crypto object are released below.
    EXPECT_EQ(CAFDelayedLoader::Instance()->Stop(10000, 0), S_OK);
    root_.Reset();
    for (iAccessFile* f : made_) {
      // The key handle is released through ca_, so this loop has to come before Uninitialize.
      f->GetEncKeyPtr()->ReleaseHandle(ca_);
      f->Release();
    }
    ca_->Uninitialize();
    ca_->Release();
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
    WQPOL_ClearOverrides();
    WQPOL_EndOverrides();
    WQPOL_Term();
    ContainerTest::TearDown();
  }

  // Converts the storage to the untyped form the WQACC calls take. The cases never release the
  // result; root_ keeps the storage alive.
  void* Root() const { return WQYFS_AccessCacheStorage(root_.Get()); }

  // A new access file saved at the path (folders made as needed).
  iAccessFile* NewFile(const std::string& path, const wchar_t* label) {
    // The result is ignored because the folder already exists from the second file on.
    mkdir((dir_ / "shared").c_str(), 0755);
    WQComPtr<iAccessFile> file;
    // EXPECT is used in this helper because ASSERT returns without a value and so cannot compile
    // in a function that returns one.
    EXPECT_EQ(WQACC_CreateAccessFile(file.Put()), S_OK);
    EXPECT_EQ(file->InitNew(nullptr), S_OK);
    EXPECT_EQ(file->GenerateKeys(ca_), S_OK);
    EXPECT_EQ(file->SetLabel(label), S_OK);
    WQComPtr<iCtlWrappings> wrappings;
    EXPECT_EQ(file->GetWrappings(wrappings.Put()), S_OK);
    Bstr accessLabel(L"desk"), password(L"Desk Pass 6^");
    // Wraps the file's own key under a password, so the keys must have been generated before this
    // step.
    EXPECT_EQ(WQACC_AddPasswordAccess(ca_, wrappings.Get(), file->GetEncKeyPtr(), accessLabel.p, 0, password.p, 0, 0,
                                      nullptr),
              S_OK);
    EXPECT_EQ(file->SaveToFile(W(path).c_str()), S_OK);
    // The reference moves into made_ and TearDown releases it. The caller gets a borrowed pointer
    // whose key handle is still open, which lets the rebuild case use the file as a target.
    made_.push_back(file.Detach());
    return made_.back();
  }
  static std::vector<uint8_t> IdOf(iAccessFile* file) {
    std::vector<uint8_t> id(16);
    EXPECT_EQ(file->GetId(id.data()), S_OK);
    return id;
  }
  static std::string LabelOf(iAccessFile* file) {
    WQBstr label = nullptr;
    EXPECT_EQ(file->GetLabel(&label), S_OK);
    // The text is copied before the label is freed, and a null label reads as an empty string.
    const std::string text = label != nullptr ? N(label) : "";
    WQBSTR_Free(label);
    return text;
  }
  // The names and labels the cache lists.
  std::vector<std::string> Listed(void* storage) {
    // The caller owns all that comes back: each name, a reference to each file, and the two
    // arrays, which are released with free.
    WQBstr* names = nullptr;
    iAccessFile** files = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(WQACC_ListContainerCache(storage, &names, &files, &count), S_OK);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
      out.push_back(N(names[i]) + "=" + LabelOf(files[i]));
      WQBSTR_Free(names[i]);
      files[i]->Release();
    }
    free(names);
    free(files);
    // Sorted so that the expected lists do not depend on the order in which the cache returns its
    // files. Upper case sorts first, so "Team B.yaf=B" comes before "a.yaf=A".
    std::sort(out.begin(), out.end());
    return out;
  }
  // The names of the elements at the root of the storage.
  static std::vector<std::string> RootElements(IStorage* root) {
    std::vector<std::string> out;
    WQComPtr<IEnumSTATSTG> e;
    EXPECT_EQ(root->EnumElements(0, nullptr, 0, e.Put()), S_OK);
    STATSTG record = {};
    uint32_t fetched = 0;
    // Next hands over the name buffer, so it is freed once copied. The loop ends at the first call
    // that does not return S_OK with one record.
    while (e->Next(1, &record, &fetched) == S_OK && fetched == 1) {
      out.push_back(N(record.pwcsName));
      free(record.pwcsName);
    }
    return out;
  }

  std::vector<WQPolicyValueRow> rows_;
  IWQCA* ca_ = nullptr;
  WQComPtr<IStorage> root_;
  // Owns one reference to each file made by NewFile.
  std::vector<iAccessFile*> made_;
};

TEST_F(AccessCache, StreamLayoutAndItsBreaches) {
  WQComPtr<IStorage> cache;
  // The cache is made by hand under the name the library uses, so that reads starting at Root()
  // find it.
  ASSERT_EQ(root_->CreateStorage(kCacheName, 2, 0, 0, cache.Put()), S_OK);
  void* cacheStorage = WQYFS_AccessCacheStorage(cache.Get());
  const std::string data = "access file bytes";
  WQBstr bytes = WQBSTR_AllocBytes(data.data(), static_cast<uint32_t>(data.size()));
  // The write takes the cache storage itself, while the reads below take its parent and find the
  // cache by name.
  ASSERT_EQ(WQACC_WriteContainerCacheStream(bytes, L"Other.yaf", cacheStorage), S_OK);
  // Rewritten shorter: the stream takes the new size.
  WQBstr shorter = WQBSTR_AllocBytes("xy", 2);
  // Differs only in case, so it lands in the same stream. With a 9-unit name the size drops from
  // 10 + 18 + 17 = 45 bytes to 30; old bytes left at the end would break the exact length rule
  // tested below.
  ASSERT_EQ(WQACC_WriteContainerCacheStream(shorter, L"OTHER.YAF", cacheStorage), S_OK);
  WQBstr back = nullptr;
  ASSERT_EQ(WQACC_ReadContainerCacheBytes(Root(), L"other.yaf", &back), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), WQBSTR_ByteLen(back)), "xy");
  WQBSTR_Free(back);
  WQBSTR_Free(shorter);
  EXPECT_EQ(WQACC_ReadContainerCacheBytes(Root(), L"absent.yaf", &back), STG_E_FILENOTFOUND);

  // name "ab": n = 2, units, zero unit, d, data.
  auto entry = [](uint32_t n, const std::string& units, const std::string& terminator, uint32_t d,
                  const std::string& payload) {
    // The counts are passed apart from the bytes, so a case can record a length that disagrees
    // with what follows it.
    std::string s;
    for (uint32_t v : {n}) {
      s.append(reinterpret_cast<const char*>(&v), 4);
    }
    s += units + terminator;
    s.append(reinterpret_cast<const char*>(&d), 4);
    return s + payload;
  };
  // The explicit lengths are needed because the literals contain zero bytes; without the 4, ab
  // would stop after "a".
  const std::string ab("a\0b\0", 4), zero("\0\0", 2);
  struct Case {
    const char* what;
    std::string stream;
    HRESULT result;
  };
  // A stream must be exactly 10 + 2n + d bytes: 17 for "ab" and "xyz", so 18 and 16 are both
  // refused. In the row with 0x7FFFFFFF units, 2n + 10 would wrap to 8 in 32 bits and seem to fit,
  // so the check must not overflow. The surrogate row holds 0xD800 with no partner, and the last
  // row has three bytes where the count needs four.
  const Case cases[] = {
      {"whole", entry(2, ab, zero, 3, "xyz"), S_OK},
      {"name without its zero unit", entry(2, ab, "c\0", 3, "xyz"), E_INVALID_DATA},
      {"empty name", entry(0, "", zero, 3, "xyz"), E_INVALID_DATA},
      {"no data", entry(2, ab, zero, 0, ""), E_INVALID_DATA},
      {"one byte more than recorded", entry(2, ab, zero, 3, "xyzw"), E_INVALID_DATA},
      {"one byte less", entry(2, ab, zero, 3, "xy"), E_INVALID_DATA},
      {"name longer than the stream", entry(0x7FFFFFFF, ab, zero, 3, "xyz"), E_INVALID_DATA},
      {"zero unit inside the name", entry(2, std::string("a\0\0\0", 4), zero, 3, "xyz"), E_INVALID_DATA},
      {"lone surrogate", entry(1, std::string("\0\xD8", 2), zero, 1, "x"), E_INVALID_DATA},
      {"header cut short", std::string("\2\0\0", 3), E_INVALID_DATA},
  };
  for (const Case& c : cases) {
    WQComPtr<IStream> s;
    ASSERT_EQ(cache->CreateStream(L"raw", 0x1002, 0, 0, s.Put()), S_OK) << c.what;
    ASSERT_EQ(s->Write(c.stream.data(), static_cast<uint32_t>(c.stream.size()), nullptr), S_OK) << c.what;
    // Writing leaves the position at the end of the stream, so it is moved back for the reader.
    ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
    WQBstr name = nullptr, payload = nullptr;
    void* stream = static_cast<IUnknown*>(s.Get());  // streams cross as their IUnknown too
    EXPECT_EQ(WQACC_ReadContainerCacheStream(stream, c.stream.size(), &name, &payload), c.result)
        << c.what;
    if (c.result == S_OK) {
      EXPECT_EQ(N(name), "ab");
      EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), WQBSTR_ByteLen(payload)), "xyz");
    } else {
      // Nothing may be handed out on failure, not even a name that was read before the breach was
      // found.
      EXPECT_EQ(name, nullptr) << c.what;
      EXPECT_EQ(payload, nullptr) << c.what;
    }
    WQBSTR_Free(name);
    WQBSTR_Free(payload);
    // The stream is closed before its element is destroyed, and the next case then creates "raw"
    // afresh.
    s.Reset();
    ASSERT_EQ(cache->DestroyElement(L"raw"), S_OK);
  }
  WQBSTR_Free(bytes);
}

TEST_F(AccessCache, FilesStoredListedLoadedAndRemoved) {
  EXPECT_EQ(Listed(Root()), std::vector<std::string>{});  // no cache: nothing, and no failure
  iAccessFile* a = NewFile(dir_ / "shared/a.yaf", L"A");
  NewFile(dir_ / "shared/Team B.yaf", L"B");
  // Storing needs the cache; an empty rebuild makes it.
  WQComPtr<iCtlWrappings> none;
  ASSERT_EQ(WQACC_CreateWrappings(none.Put()), S_OK);
  EXPECT_EQ(WQACC_StoreFileInContainerCache(Root(), Path("shared/a.yaf").c_str()), STG_E_FILENOTFOUND);
  ASSERT_EQ(WQACC_BuildContainerCache(none.Get(), 1, nullptr, 0, Root()), S_OK);
  for (const char* name : {"shared/a.yaf", "shared/Team B.yaf"}) {
    ASSERT_EQ(WQACC_StoreFileInContainerCache(Root(), Path(name).c_str()), S_OK) << name;
  }
  vyrtest::WriteFile(dir_ / "empty.yaf", "", 0644);
  // An empty file would make an entry with no data, which the stream reader refuses, so storing it
  // fails as well.
  EXPECT_EQ(WQACC_StoreFileInContainerCache(Root(), Path("empty.yaf").c_str()), E_INVALID_DATA);
  EXPECT_EQ(Listed(Root()), (std::vector<std::string>{"Team B.yaf=B", "a.yaf=A"}));

  WQComPtr<iAccessFile> loaded;
  // Found despite the different case. The ids are compared because the loaded file is a new
  // object, not the one NewFile returned.
  ASSERT_EQ(WQACC_LoadFromContainerCache(Root(), L"A.YAF", loaded.Put()), S_OK);
  EXPECT_EQ(IdOf(loaded.Get()), IdOf(a));
  WQBstr source = nullptr;
  uint32_t origin = 0;
  ASSERT_EQ(loaded->GetSource(&source, &origin), S_OK);
  // A file from the cache has no path of its own, so its origin tells where it came from and its
  // source is empty.
  EXPECT_EQ(origin, static_cast<uint32_t>(eWQAFOrigin_ContainerCache));
  EXPECT_TRUE(source == nullptr || *source == L'\0');
  WQBSTR_Free(source);
  EXPECT_EQ(WQACC_LoadFromContainerCache(Root(), L"c.yaf", loaded.Put()), STG_E_FILENOTFOUND);
  ASSERT_EQ(WQACC_RemoveContainerCache(Root()), S_OK);
  EXPECT_EQ(Listed(Root()), std::vector<std::string>{});
  EXPECT_EQ(WQACC_RemoveContainerCache(Root()), S_OK);  // twice is fine
}

TEST_F(AccessCache, SavedInAContainerAsOlefileReadsIt) {
  const std::wstring path = Path("box.vyr");
  WQComPtr<iYFS> yfs = Create(path, 1);
  ASSERT_TRUE(yfs);
  NewFile(dir_ / "shared/a.yaf", L"A");
  NewFile(dir_ / "shared/b.yaf", L"B");
  void* root = WQYFS_AccessCacheStorage(yfs->GetRootStorage());
  WQComPtr<iCtlWrappings> none;
  ASSERT_EQ(WQACC_CreateWrappings(none.Put()), S_OK);
  ASSERT_EQ(WQACC_BuildContainerCache(none.Get(), 1, nullptr, 0, root), S_OK);
  for (const char* name : {"shared/a.yaf", "shared/b.yaf"}) {
    ASSERT_EQ(WQACC_StoreFileInContainerCache(root, Path(name).c_str()), S_OK);
  }
  ASSERT_EQ(Save(yfs.Get()), S_OK);
  // Lets go of the container before python opens the saved file.
  yfs.Reset();

  // olefile finds the cache storage and one stream per file, named by
  // python's own digest of the name, holding the file's bytes.
  const char* program =
      "import base64, hashlib, struct, sys, olefile\n"
      "ole = olefile.OleFileIO(sys.argv[1])\n"
      "for name, path in zip(sys.argv[2::2], sys.argv[3::2]):\n"
      "    stream = base64.urlsafe_b64encode(hashlib.sha1(name.upper().encode('utf-32-le')).digest()).decode()\n"
      "    data = ole.openstream(['~vyr21E2A62D4315AF4084A81F036AE', stream]).read()\n"
      "    n = struct.unpack('<I', data[:4])[0]\n"
      "    stored = data[4:4 + 2 * n].decode('utf-16-le')\n"
      "    assert data[4 + 2 * n:6 + 2 * n] == b'\\0\\0'\n"
      "    d = struct.unpack('<I', data[6 + 2 * n:10 + 2 * n])[0]\n"
      "    assert len(data) == 10 + 2 * n + d\n"
      "    print(stored, data[10 + 2 * n:] == open(path, 'rb').read())\n";
  // After the container path, the arguments come in pairs of stored name and disk path. For a.yaf,
  // n is 5, so the program reads d at offset 16 and the file's bytes from offset 20.
  EXPECT_EQ(Python(program, {N(path), "a.yaf", dir_ / "shared/a.yaf", "b.yaf", dir_ / "shared/b.yaf"}),
            "a.yaf True\nb.yaf True");

  // Reopened read-only, the files load from the cache.
  yfs = Open(path, 1);
  ASSERT_TRUE(yfs);
  // Fetched again because the earlier pointer came from the container that was closed. yfs has to
  // stay open while it is used.
  root = WQYFS_AccessCacheStorage(yfs->GetRootStorage());
  EXPECT_EQ(Listed(root), (std::vector<std::string>{"a.yaf=A", "b.yaf=B"}));
}

// Kind 64: hands out the test's storage and counts its returns.
int g_returned = 0;
// Adds the reference that HandBack later releases, so the test's own hold on the storage is
// untouched.
void* HandOut(void* user) {
  IStorage* storage = static_cast<IStorage*>(user);
  storage->AddRef();
  return WQYFS_AccessCacheStorage(storage);
}
void HandBack(void* user, void* object) {
  ++g_returned;
  WQACC_ReleaseStorage(object);
}

TEST_F(AccessCache, ResolvedThroughAContainersStorage) {
  iAccessFile* a = NewFile(dir_ / "shared/a.yaf", L"A");
  const std::vector<uint8_t> id = IdOf(a);
  WQComPtr<iCtlWrappings> none;
  ASSERT_EQ(WQACC_CreateWrappings(none.Put()), S_OK);
  ASSERT_EQ(WQACC_BuildContainerCache(none.Get(), 1, nullptr, 0, Root()), S_OK);
  ASSERT_EQ(WQACC_StoreFileInContainerCache(Root(), Path("shared/a.yaf").c_str()), S_OK);
  std::vector<uint8_t> wrong = id;
  // One flipped bit keeps the name but asks for another file, which must count as not found rather
  // than return the wrong one.
  wrong[3] ^= 1;
  g_returned = 0;
  // The list ends at the entry of kind None. The callback crosses as an untyped pointer, so the
  // compiler does not check its signature against what the resolver calls.
  const WQAccessFileSource list[] = {
      {eWQAFSource_StorageCallback, reinterpret_cast<const void*>(&HandOut), eWQResolve_NoCacheUpdate, root_.Get(),
       &HandBack},
      {eWQAFSource_None, nullptr, 0, nullptr, nullptr}};
  struct Case {
    const char* what;
    const void* sources;
    uint32_t kind;
    const std::vector<uint8_t>* id;
    HRESULT result;
    bool cached;  // a copy lands in the cache folder
  };
  const Case cases[] = {
      {"the storage itself", Root(), eWQAFSource_ContainerStorage, &id, S_OK, true},
      {"another id", Root(), eWQAFSource_ContainerStorage, &wrong, E_FILE_NOT_FOUND, false},
      {"through a callback, no cache update", list, eWQAFSource_List, &id, S_OK, false},
  };
  for (const Case& c : cases) {
    const std::string copy = dir_ / "cache/a.yaf";
    // Removes the copy left by an earlier case, so the check below sees only what this resolution
    // wrote.
    unlink(copy.c_str());
    WQComPtr<iAccessFile> file;
    WQBstr path = nullptr;
    EXPECT_EQ(WQACC_ResolveAccessFile(L"a.yaf", c.id->data(), eWQResolve_SourcesOnly, nullptr, c.sources, c.kind,
                                      file.Put(), &path),
              c.result)
        << c.what;
    // No path is returned even on success, since the file came from a storage and not from disk.
    EXPECT_EQ(path, nullptr) << c.what;
    WQBSTR_Free(path);
    if (c.result == S_OK) {
      WQBstr source = nullptr;
      uint32_t origin = 0;
      ASSERT_EQ(file->GetSource(&source, &origin), S_OK);
      EXPECT_EQ(origin, static_cast<uint32_t>(eWQAFOrigin_ContainerCache)) << c.what;
      WQBSTR_Free(source);
    }
    struct stat st{};
    EXPECT_EQ(stat(copy.c_str(), &st) == 0, c.cached) << c.what;
    if (c.cached) {
      // The copy in the cache folder is read-only for everyone.
      EXPECT_EQ(st.st_mode & 07777, 0444u);
    }
  }
  // Only the last case goes through the callback, and its storage must be returned exactly once.
  EXPECT_EQ(g_returned, 1);
}

// Here the streams carry the plain file name and the bare file bytes, without the hashed name or
// the header of a container cache.
TEST_F(AccessCache, ResolvedFromAStreamOfAnEngineStorage) {
  iAccessFile* a = NewFile(dir_ / "shared/a.yaf", L"A");
  const std::vector<uint8_t> id = IdOf(a);
  const std::string bytes = vyrtest::ReadFile(dir_ / "shared/a.yaf");
  StorageHandle* engine = nullptr;
  ASSERT_EQ(WQCFB_CreateFile(Path("engine.cf").c_str(), WQCFB_CREATE_ALWAYS, &engine), S_OK);
  for (const wchar_t* name : {L"a.yaf", L"empty.yaf"}) {
    StreamHandle* s = nullptr;
    ASSERT_EQ(WQCFB_CreateStream(engine, name, 0, &s), S_OK);
    // empty.yaf is created but never written, to show that an empty stream resolves as not found,
    // just like a missing one.
    if (wcscmp(name, L"a.yaf") == 0) {
      uint32_t done = 0;
      ASSERT_EQ(WQCFB_WriteStream(s, bytes.data(), static_cast<uint32_t>(bytes.size()), &done), S_OK);
    }
    ASSERT_EQ(WQCFB_CloseStream(s), S_OK);
  }
  struct Case {
    const wchar_t* name;
    HRESULT result;
  };
  for (const Case& c : {Case{L"a.yaf", S_OK}, Case{L"empty.yaf", E_FILE_NOT_FOUND}, Case{L"b.yaf", E_FILE_NOT_FOUND}}) {
    WQComPtr<iAccessFile> file;
    WQBstr path = nullptr;
    // The id is null, so the name alone selects the stream.
    EXPECT_EQ(WQACC_ResolveAccessFile(c.name, nullptr, eWQResolve_SourcesOnly, nullptr, engine,
                                      eWQAFSource_StorageHandle, file.Put(), &path),
              c.result)
        << N(c.name);
    EXPECT_EQ(path, nullptr);
    if (c.result == S_OK) {
      EXPECT_EQ(IdOf(file.Get()), id);
      WQBstr source = nullptr;
      uint32_t origin = 0;
      ASSERT_EQ(file->GetSource(&source, &origin), S_OK);
      EXPECT_EQ(origin, static_cast<uint32_t>(eWQAFOrigin_OtherPlace));
      WQBSTR_Free(source);
      WQComPtr<iAccessFile> cached;  // kept in the cache folder
      ASSERT_EQ(WQACC_CreateAccessFile(cached.Put()), S_OK);
      // Loading the copy from the cache folder shows that the resolution left a usable file there,
      // with the same id.
      ASSERT_EQ(cached->LoadFromPath(Path("cache/a.yaf").c_str(), eWQAFOrigin_CacheFolder), S_OK);
      EXPECT_EQ(IdOf(cached.Get()), id);
    }
  }
  EXPECT_EQ(WQCFB_CloseStorage(engine), S_OK);
}

TEST_F(AccessCache, RebuildsCarryCachedFilesAndFailWhole) {
  // The collection names a.yaf (on disk), b.yaf (known only from the
  // container's cache) and c.yaf, mandatory (on disk).
  iAccessFile* a = NewFile(dir_ / "shared/a.yaf", L"A");
  iAccessFile* b = NewFile(dir_ / "shared/b.yaf", L"B");
  iAccessFile* c = NewFile(dir_ / "shared/c.yaf", L"C");
  WQComPtr<iCtlWrappings> none;
  ASSERT_EQ(WQACC_CreateWrappings(none.Put()), S_OK);
  ASSERT_EQ(WQACC_BuildContainerCache(none.Get(), 0, nullptr, 0, Root()), S_OK);
  ASSERT_EQ(WQACC_StoreFileInContainerCache(Root(), Path("shared/b.yaf").c_str()), S_OK);
  // Kept to compare with the bytes after the rebuild.
  WQBstr bBytes = nullptr;
  ASSERT_EQ(WQACC_ReadContainerCacheBytes(Root(), L"b.yaf", &bBytes), S_OK);
  // From here on the container's cache is the only place that holds b.yaf.
  ASSERT_EQ(unlink((dir_ / "shared/b.yaf").c_str()), 0);

  WQComPtr<iEncryptionKey> top;
  ASSERT_EQ(WQACC_CreateEncKey(top.Put()), S_OK);
  ASSERT_EQ(top->Generate(ca_, 0), S_OK);
  WQComPtr<iCtlWrappings> wrappings;
  ASSERT_EQ(WQACC_CreateWrappings(wrappings.Put()), S_OK);
  // This object was loaded from the cache. It is attached to b's access below, while the original
  // b, with its open key, serves as the target.
  WQComPtr<iAccessFile> bCached;
  ASSERT_EQ(WQACC_LoadFromContainerCache(Root(), L"b.yaf", bCached.Put()), S_OK);
  struct Named {
    iAccessFile* attached;
    iAccessFile* target;
    const wchar_t* name;
    uint32_t flags;
  };
  uint8_t cAccess[16] = {};
  for (const Named& n : {Named{nullptr, a, L"a.yaf", 0}, Named{bCached.Get(), b, L"b.yaf", 0},
                         Named{nullptr, c, L"c.yaf", WQACC_FLAG_MANDATORY}}) {
    WQBstr name = WQBSTR_Alloc(n.name);
    uint8_t accessId[16] = {};
    ASSERT_EQ(WQACC_AddAccessFileAccess(ca_, wrappings.Get(), top.Get(), n.target, name, n.flags, accessId, nullptr),
              S_OK);
    memcpy(cAccess, accessId, 16);  // the last one is c's
    WQBSTR_Free(name);
    if (n.attached != nullptr) {
      WQComPtr<iCtlWrapping> item;
      // Items are numbered from 1, so the count is the index of the wrapping just added.
      ASSERT_EQ(wrappings->GetItem(wrappings->GetCount(), item.Put()), S_OK);
      WQComPtr<iCtlObject> object;
      ASSERT_EQ(item->QueryInterface(IID_iCtlObject, object.PutVoid()), S_OK);
      object->SetAttached(WQACC_ATTACHED_ACCESS_FILE, n.attached);
    }
  }
  // a.yaf and c.yaf attached as the preload walk attaches them.
  ASSERT_EQ(WQACC_PreloadIndirectAccessFiles(wrappings.Get(), nullptr, eWQResolve_NoDelayedLoad, nullptr, 0), S_OK);

  // Unmarked files: a.yaf from disk and b.yaf carried over from the old
  // cache byte for byte; the mandatory c.yaf is not selected.
  ASSERT_EQ(WQACC_BuildContainerCache(wrappings.Get(), 0x01, nullptr, 0, Root()), S_OK);
  EXPECT_EQ(Listed(Root()), (std::vector<std::string>{"a.yaf=A", "b.yaf=B"}));
  WQBstr carried = nullptr;
  ASSERT_EQ(WQACC_ReadContainerCacheBytes(Root(), L"b.yaf", &carried), S_OK);
  EXPECT_EQ(WQBSTR_ByteLen(carried), WQBSTR_ByteLen(bBytes));
  EXPECT_EQ(memcmp(carried, bBytes, WQBSTR_ByteLen(bBytes)), 0);
  WQBSTR_Free(carried);
  WQBSTR_Free(bBytes);
  // Now only mandatory files are selected, so c.yaf replaces a.yaf. b.yaf stays, although it is
  // not mandatory, because it came from the cache.
  ASSERT_EQ(WQACC_BuildContainerCache(wrappings.Get(), 0x04, nullptr, 0, Root()), S_OK);
  EXPECT_EQ(Listed(Root()), (std::vector<std::string>{"b.yaf=B", "c.yaf=C"}));
  // The id of c's access selects it (b.yaf always comes along).
  ASSERT_EQ(WQACC_BuildContainerCache(wrappings.Get(), 0, cAccess, 1, Root()), S_OK);
  EXPECT_EQ(Listed(Root()), (std::vector<std::string>{"b.yaf=B", "c.yaf=C"}));
  // Goes back to a.yaf and b.yaf, so that the failing rebuild below starts from a content it would
  // have changed.
  ASSERT_EQ(WQACC_BuildContainerCache(wrappings.Get(), 0x01, nullptr, 0, Root()), S_OK);

  // a.yaf is gone from disk: the rebuild fails and the cache stays whole,
  // without leftovers beside it.
  ASSERT_EQ(unlink((dir_ / "shared/a.yaf").c_str()), 0);
  // The mask 0x05 joins 0x01 and 0x04, so it selects a.yaf and c.yaf. a.yaf is still attached in
  // memory, but the rebuild needs its file on disk. Had it succeeded, three files would be listed.
  EXPECT_TRUE(FAILED(WQACC_BuildContainerCache(wrappings.Get(), 0x05, nullptr, 0, Root())));
  EXPECT_EQ(Listed(Root()), (std::vector<std::string>{"a.yaf=A", "b.yaf=B"}));
  // The root held only the cache, so a half-built storage left by the failed rebuild would show up
  // here as a second element.
  EXPECT_EQ(RootElements(root_.Get()), std::vector<std::string>{N(kCacheName)});
  ASSERT_EQ(WQACC_DetachIndirectAccessFiles(wrappings.Get()), S_OK);
  // top is not in made_, so TearDown does not release its handle; that must happen here, while ca_
  // is still initialised.
  top->ReleaseHandle(ca_);
}

}  // namespace

}  // namespace access_cache_test
