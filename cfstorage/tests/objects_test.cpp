// Storage, stream and enumerator objects and the flat interface under them:
// files made through IStorage and read by olefile, copies between files,
// argument checks, the memory stream's growth and copies that lose bytes.
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "cfstorage/cfapi.h"
#include "cfstorage/cfobjects.h"
#include "cfstorage/wqstreamblob.h"
#include "foundation/wqstring.h"
#include "cftest.h"

namespace objects_test {

using namespace cftest;

namespace {

// Owns one reference and gives it back on destruction. Locals die in reverse order of declaration,
// so streams and sub storages declared after their root are released before it. Tests depend on
// this when an inner scope must finish a file before something else reads it.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p != nullptr) {
      p->Release();
    }
  }
  // Lets a Ref stand where a call wants a T** to fill. It hands out the bare slot without
  // releasing what is already there, so a Ref that is used twice must be released and set to null
  // by hand first.
  T** operator&() { return &p; }
  T* operator->() { return p; }
};

// Creates a new stream and writes the data in one call. The result of CreateStream is passed on
// unchanged, so tests can also use this to check how a name is refused.
HRESULT PutObj(IStorage* st, const wchar_t* name, const std::string& data) {
  Ref<IStream> s;
  HRESULT hr = st->CreateStream(name, STGM_READWRITE, 0, 0, &s);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t done = 0;
  hr = s->Write(data.data(), static_cast<uint32_t>(data.size()), &done);
  // The conditional takes the whole && as its test: a write that succeeds but stores fewer bytes
  // than given becomes E_FAIL, and a failed write keeps its own code.
  return SUCCEEDED(hr) && done != data.size() ? E_FAIL : hr;
}

std::string GetObj(IStorage* st, const wchar_t* name) {
  Ref<IStream> s;
  EXPECT_EQ(st->OpenStream(name, nullptr, 0, 0, &s), S_OK);
  if (s.p == nullptr) {
    return {};
  }
  std::string out;
  char buf[70000];
  // got starts at 1 only to enter the loop. The end of the stream is S_OK with zero bytes, so the
  // count ends the loop and not the result code.
  for (uint32_t got = 1; got > 0;) {
    EXPECT_EQ(s->Read(buf, sizeof buf, &got), S_OK);
    out.append(buf, got);
  }
  return out;
}

class ObjectsTest : public ::testing::Test {
 protected:
  // Gives the wide path the interface takes. The string is a temporary, so its c_str() is good
  // only within the call it is passed to.
  std::wstring Path(const std::string& n) { return W(dir_ / n); }
  // gtest builds a new fixture for each test, so tests can reuse file names without meeting each
  // other's files.
  vyrtest::TempDir dir_;
};

TEST_F(ObjectsTest, FilesMadeThroughIStorageReadByOlefile) {
  // Well above the 4096-byte mini stream cutoff, so big is stored in regular sectors while the
  // five bytes of small go to the mini stream.
  const std::string big = Pattern(70000, 1);
  {
    // The scope drops sub and then root before olefile opens the file, so the peer sees a finished
    // file.
    Ref<IStorage> root;
    ASSERT_EQ(WQSTG_CreateStorageFile(Path("a.cf").c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);
    EXPECT_EQ(PutObj(root.p, L"small", "hello"), S_OK);
    EXPECT_EQ(PutObj(root.p, L"big", big), S_OK);
    Ref<IStorage> sub;
    ASSERT_EQ(root->CreateStorage(L"sub", STGM_READWRITE, 0, 0, &sub), S_OK);
    EXPECT_EQ(PutObj(sub.p, L"inner", "xyz"), S_OK);
    // A second create of a live name fails rather than replaces; the olefile check below still
    // expects the first content, "hello".
    EXPECT_EQ(PutObj(root.p, L"small", "again"), STG_E_FILEALREADYEXISTS);
    Ref<IStream> none;
    EXPECT_EQ(root->OpenStream(L"missing", nullptr, 0, 0, &none), STG_E_FILENOTFOUND);
    EXPECT_EQ(none.p, nullptr);
    // The name field of a directory entry has 64 bytes, which is 31 UTF-16 units and a terminator,
    // so 32 characters are one too many.
    EXPECT_EQ(PutObj(root.p, std::wstring(32, L'n').c_str(), "x"), STG_E_INVALIDNAME);
  }
  auto t = OlefileStreams(dir_ / "a.cf");
  EXPECT_EQ(t["small"], "hello");
  EXPECT_TRUE(t["big"] == big);
  EXPECT_EQ(t["sub/inner"], "xyz");
  // Three streams and the storage sub make four, so neither the refused names nor the failed open
  // left an entry behind.
  EXPECT_EQ(t.size(), 4u);

  Ref<IStorage> ro;
  // The 1 opens the file read-only, which is why the CreateStream below is denied while reads
  // work.
  ASSERT_EQ(WQSTG_OpenStorageFile(Path("a.cf").c_str(), 1, IID_IStorage, &ro), S_OK);
  EXPECT_EQ(GetObj(ro.p, L"small"), "hello");
  Ref<IStream> s;
  EXPECT_EQ(ro->CreateStream(L"new", STGM_READWRITE, 0, 0, &s), STG_E_ACCESSDENIED);
  Ref<IStream> open1;
  ASSERT_EQ(ro->OpenStream(L"big", nullptr, 0, 0, &open1), S_OK);
  // open1 must still be alive here: the refusal comes from the stream being open already, even
  // though both opens only want to read.
  Ref<IStream> open2;
  EXPECT_EQ(ro->OpenStream(L"big", nullptr, 0, 0, &open2), STG_E_SHAREVIOLATION);
}

TEST_F(ObjectsTest, CreatorsCheckTheirArguments) {
  Ref<IStorage> st;
  // The interface id is checked before the file is made. The open of x.cf further down also needs
  // this, as it expects the file to be absent.
  EXPECT_EQ(WQSTG_CreateStorageFile(Path("x.cf").c_str(), 0x04, IID_IStream, &st), CF_E_INVALIDARG);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.cf")) << "a wrong id creates no file";
  // 0x80070002 is the Win32 "file not found" error as an HRESULT. A missing element inside a
  // storage gives STG_E_FILENOTFOUND instead.
  EXPECT_EQ(WQSTG_OpenStorageFile(Path("x.cf").c_str(), 0, IID_IStorage, &st), static_cast<HRESULT>(0x80070002u))
      << "the medium's own code passes";
  // Long enough to hold a 512-byte header, but it does not begin with the compound file signature.
  vyrtest::WriteFile(dir_ / "plain", std::string(1024, 'p'));
  // 0x800300FB is STG_E_INVALIDHEADER. The flat call below reports the same file as
  // CF_E_BADHEADER, so the object layer translates this engine code.
  EXPECT_EQ(WQSTG_OpenStorageFile(Path("plain").c_str(), 0, IID_IStorage, &st),
            static_cast<HRESULT>(0x800300FBu));
  uint32_t flags = 0;
  EXPECT_EQ(WQCFB_IsStorageFile(Path("plain").c_str(), &flags), CF_E_BADHEADER);
  // The file exists as well, yet the null result pointer is what gets reported: arguments are
  // checked before the medium is touched.
  EXPECT_EQ(WQCFB_CreateFile(Path("plain").c_str(), WQCFB_CREATE_NEW, nullptr), CF_E_INVALIDARG);
  StorageHandle* root = nullptr;
  // 0x80070050 is the Win32 "file exists" error as an HRESULT. With CREATE_NEW the old content
  // must survive, which the next check reads back.
  EXPECT_EQ(WQCFB_CreateFile(Path("plain").c_str(), WQCFB_CREATE_NEW, &root), static_cast<HRESULT>(0x80070050u));
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "plain"), std::string(1024, 'p')) << "an existing file is not touched";
  EXPECT_EQ(WQSTG_SectorSizeToCreateFlag(4096), 0x02u);
  EXPECT_EQ(WQSTG_SectorSizeToCreateFlag(512), 0u);

  // 0x02 is the flag that 4096-byte sectors map to above. IsStorageFile must later give back
  // exactly that bit, without the 0x04 that was passed beside it.
  ASSERT_EQ(WQCFB_CreateFile(Path("big.cf").c_str(), 0x04 | 0x02, &root), S_OK);
  ASSERT_EQ(WQCFB_CloseStorage(root), S_OK);
  EXPECT_EQ(WQCFB_IsStorageFile(Path("big.cf").c_str(), &flags), S_OK);
  EXPECT_EQ(flags, 0x02u);
}

TEST_F(ObjectsTest, FlatInterfaceChecks) {
  StorageHandle* root = nullptr;
  ASSERT_EQ(WQCFB_CreateFile(Path("f.cf").c_str(), WQCFB_CREATE_ALWAYS, &root), S_OK);
  StreamHandle* s = nullptr;
  ASSERT_EQ(WQCFB_CreateStream(root, L"s", 0, &s), S_OK);
  uint32_t n = 7;
  // Reading zero bytes needs no buffer, but the count is still written: n goes from 7 to 0.
  EXPECT_EQ(WQCFB_ReadStream(s, nullptr, 0, &n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(WQCFB_ReadStream(s, nullptr, 0, nullptr), CF_E_INVALIDARG);
  // The count pointer is null here too, so this fixes the order of the checks: the handle comes
  // before the arguments.
  EXPECT_EQ(WQCFB_ReadStream(nullptr, nullptr, 0, nullptr), CF_E_BADHANDLE);
  // Origins run from 0 to 2 (start, current, end), so 3 is the first bad one.
  EXPECT_EQ(WQCFB_SeekStream(s, 0, 3, nullptr), CF_E_INVALIDARG);

  StorageHandle* sub = nullptr;
  ASSERT_EQ(WQCFB_CreateStorage(root, L"sub", 0, &sub), S_OK);
  char buf[512];
  EXPECT_EQ(WQCFB_ReadMedium(sub, buf, sizeof buf, 0, &n), CF_E_INVALIDARG) << "raw access needs the root";
  EXPECT_EQ(WQCFB_ReadMedium(root, buf, sizeof buf, 0, nullptr), CF_E_INVALIDARG);
  EXPECT_EQ(WQCFB_ReadMedium(root, buf, sizeof buf, 0, &n), S_OK);
  EXPECT_EQ(n, 512u);
  // 0xD0 is the first byte of the compound file signature, so offset 0 of the medium is the file
  // header and not the start of some stream.
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 0xD0);
  // 1 GiB lies far past the end of this small file. A stream read at its end is S_OK with zero
  // bytes, but a raw read that gets nothing fails.
  EXPECT_EQ(WQCFB_ReadMedium(root, buf, sizeof buf, 1u << 30, &n), CF_E_READ) << "nothing read is a fault";
  EXPECT_EQ(WQCFB_CloseStorage(sub), S_OK);
  EXPECT_EQ(WQCFB_CloseStream(s), S_OK);
  EXPECT_EQ(WQCFB_CloseStorage(root), S_OK);

  ASSERT_EQ(WQCFB_OpenFile(Path("f.cf").c_str(), 1, &root), S_OK);
  // The handle was opened with flag 1, so the raw path has to honour read-only as well and not
  // just the stream calls.
  EXPECT_EQ(WQCFB_WriteMedium(root, "x", 1, 600, &n), CF_E_READONLY);
  EXPECT_EQ(WQCFB_CloseStorage(root), S_OK);
}

// The compound-file seal writes its record straight to the medium where its
// stream lives, while the stream may be open: open handles read the new
// bytes, and a later write through the engine does not put the old ones back.
// A write over a directory sector reaches the cached entries the same way.
TEST_F(ObjectsTest, RawWritesKeepTheEngineCachesInStep) {
  StorageHandle* root = nullptr;
  ASSERT_EQ(WQCFB_CreateFile(Path("r.cf").c_str(), WQCFB_CREATE_ALWAYS, &root), S_OK);
  // The sizes pick the storage: 5000 bytes is over the 4096 cutoff and gets regular sectors, while
  // 100 bytes shares the mini stream and so cannot be mapped to a range of the file.
  ASSERT_EQ(PutStream(root, L"seal", Pattern(5000, 1)), S_OK);
  ASSERT_EQ(PutStream(root, L"small", Pattern(100, 2)), S_OK);
  StreamHandle* seal = nullptr;
  StreamHandle* small = nullptr;
  ASSERT_EQ(WQCFB_OpenStream(root, L"seal", 0, &seal), S_OK);
  ASSERT_EQ(WQCFB_OpenStream(root, L"small", 0, &small), S_OK);
  ASSERT_EQ(ReadAll(seal), Pattern(5000, 1));  // its first sector is now cached
  ASSERT_EQ(ReadAll(small), Pattern(100, 2));
  uint64_t off = 0;
  uint64_t len = 0;
  EXPECT_EQ(WQCFB_MapStreamRange(small, 0, &off, &len), CF_E_INVALIDARG) << "no place of its own";
  // off is where the stream's byte 0 sits in the file. The raw write below adds 10 to it to hit
  // stream bytes 10 to 13.
  ASSERT_EQ(WQCFB_MapStreamRange(seal, 0, &off, &len), S_OK);
  uint32_t n = 0;
  ASSERT_EQ(WQCFB_WriteMedium(root, "SEAL", 4, off + 10, &n), S_OK);
  ASSERT_EQ(n, 4u);
  std::string want = Pattern(5000, 1).replace(10, 4, "SEAL");
  EXPECT_TRUE(Same(ReadAll(seal), want));
  uint64_t at = 0;
  // Offset 100 falls in the same 512-byte sector as the raw bytes at 10 to 13. Were the cached
  // sector stale, writing "zz" would carry the old bytes back to the file over SEAL.
  ASSERT_EQ(WQCFB_SeekStream(seal, 100, 0, &at), S_OK);
  ASSERT_EQ(WQCFB_WriteStream(seal, "zz", 2, &n), S_OK);
  want.replace(100, 2, "zz");
  // Read from the file itself while the handles are still open, so the cache cannot hide a
  // difference. Taking 5000 bytes in one piece relies on the stream's sectors lying next to each
  // other.
  EXPECT_TRUE(Same(vyrtest::ReadFile(dir_ / "r.cf").substr(off, 5000), want));

  // The root entry's class id, written raw into the first directory sector.
  const uint8_t cls[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  // Entry 0 of the directory is the root entry; its place is looked up in the file's bytes,
  // independently of the engine's cached entries.
  const size_t rootAt = Raw(vyrtest::ReadFile(dir_ / "r.cf")).EntryAt(0);
  ASSERT_EQ(WQCFB_WriteMedium(root, cls, 16, rootAt + cfformat::kEntClassId, &n), S_OK);
  ElementInfo info;
  ASSERT_EQ(WQCFB_StatStorage(root, &info), S_OK);
  EXPECT_EQ(memcmp(info.classId, cls, 16), 0);
  // The raw write changed only the class id, so the links in the same sector must still lead from
  // the root to small after the cached entries are refreshed.
  ASSERT_EQ(WQCFB_StatElement(root, L"small", &info), S_OK) << "the tree still finds its entries";
  EXPECT_EQ(info.size, 100u);
  EXPECT_EQ(WQCFB_CloseStream(small), S_OK);
  EXPECT_EQ(WQCFB_CloseStream(seal), S_OK);
  EXPECT_EQ(WQCFB_CloseStorage(root), S_OK);
}

// Raw writes over the header reach the engine's own copy of it: a class id
// written raw survives the engine's next header write.
TEST_F(ObjectsTest, RawHeaderWriteIsKeptByTheEngine) {
  Ref<IStorage> root;
  ASSERT_EQ(WQSTG_CreateStorageFile(Path("h.cf").c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);
  Ref<IWQCFSEQUENTIALSTORAGE> seq;
  ASSERT_EQ(root->QueryInterface(IWQCFSEQUENTIALSTORAGE::kIid, reinterpret_cast<void**>(&seq)), S_OK);
  WQCFStorageInfo info{};
  ASSERT_EQ(seq->GetStorageInfo(&info), S_OK);
  EXPECT_EQ(info.sectorSize, 512u);
  EXPECT_EQ(info.miniStreamCutoff, 4096u);
  // mediumSize counts the whole file, header included, and has to agree with the file system while
  // the storage is still open.
  EXPECT_EQ(info.mediumSize, std::filesystem::file_size(dir_ / "h.cf"));
  const uint8_t stamp[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint32_t n = 0;
  // Bytes 8 to 23 of the header are the class id field, right behind the 8-byte signature.
  ASSERT_EQ(seq->WriteAt(stamp, 16, 8, &n), S_OK);
  EXPECT_EQ(n, 16u);
  // Enough data to grow the tables, which rewrites the header.
  for (int i = 0; i < 40; ++i) {
    // 5000 bytes take ten 512-byte sectors, so 40 streams need 400. One table sector holds 128
    // four-byte entries, so at least four are needed and the header has to record the new ones.
    ASSERT_EQ(PutObj(root.p, (L"s" + std::to_wstring(i)).c_str(), Pattern(5000, i)), S_OK);
  }
  // The storage is still open, so this is the header as the engine last wrote it. A copy that had
  // missed the raw write would have put the former class id back.
  std::string file = vyrtest::ReadFile(dir_ / "h.cf");
  EXPECT_EQ(file.substr(8, 16), std::string(reinterpret_cast<const char*>(stamp), 16));
}

TEST_F(ObjectsTest, CopyToCopiesStreamsThenStoragesAndReplacesStreams) {
  Ref<IStorage> src;
  ASSERT_EQ(WQSTG_CreateStorageFile(Path("src.cf").c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &src), S_OK);
  // Three MiB and 17 bytes, so a copy made in large pieces ends with a partial one.
  ASSERT_EQ(PutObj(src.p, L"a", Pattern(3 * 1048576 + 17, 3)), S_OK);
  // The \x05 escape stops at the S, which is no hex digit. The name therefore starts with a
  // control character, as property set streams do, and the copy must keep it.
  ASSERT_EQ(PutObj(src.p, L"\x05SummaryInformation", "props"), S_OK);
  {
    Ref<IStorage> sub;
    ASSERT_EQ(src->CreateStorage(L"d", 0, 0, 0, &sub), S_OK);
    ASSERT_EQ(PutObj(sub.p, L"in", "inner"), S_OK);
    Ref<IStorage> deeper;
    ASSERT_EQ(sub->CreateStorage(L"e", 0, 0, 0, &deeper), S_OK);
    ASSERT_EQ(PutObj(deeper.p, L"x", ""), S_OK);
  }
  Ref<IStorage> dst;
  // The 0x02 gives the destination 4096-byte sectors while the source has the default 512, so the
  // copy has to go element by element and cannot take over sectors as they are.
  ASSERT_EQ(WQSTG_CreateStorageFile(Path("dst.cf").c_str(), WQCFB_CREATE_ALWAYS | 0x02, IID_IStorage, &dst), S_OK);
  // A shorter stream of the same name is already there; the copy must replace it and not fail as a
  // plain CreateStream would.
  ASSERT_EQ(PutObj(dst.p, L"a", "old"), S_OK);
  {
    Ref<IStorage> sub;
    ASSERT_EQ(dst->CreateStorage(L"d", 0, 0, 0, &sub), S_OK);
    ASSERT_EQ(PutObj(sub.p, L"keep", "kept"), S_OK);
  }
  // A non-zero count of excluded interfaces is refused. The real copy below passes zero.
  EXPECT_EQ(src->CopyTo(1, nullptr, nullptr, dst.p), STG_E_INVALIDPARAMETER);
  ASSERT_EQ(src->CopyTo(0, nullptr, nullptr, dst.p), S_OK);
  // Released by hand because both files must be finished before olefile reads the copy, and set to
  // null so the destructors do not release them again.
  src.p->Release();
  src.p = nullptr;
  dst.p->Release();
  dst.p = nullptr;
  auto t = OlefileStreams(dir_ / "dst.cf");
  EXPECT_TRUE(t["a"] == Pattern(3 * 1048576 + 17, 3));
  EXPECT_EQ(t["\x05SummaryInformation"], "props");
  EXPECT_EQ(t["d/in"], "inner");
  EXPECT_EQ(t["d/keep"], "kept") << "a storage that exists receives the elements";
  // count is used because x is empty: operator[] would add a missing name with an empty value and
  // hide the loss.
  EXPECT_EQ(t.count("d/e/x"), 1u);
}

TEST_F(ObjectsTest, EnumeratorHandsOutEveryElementOnce) {
  Ref<IStorage> root;
  ASSERT_EQ(WQSTG_CreateStorageFile(Path("e.cf").c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);
  {
    Ref<IEnumSTATSTG> e;
    ASSERT_EQ(root->EnumElements(0, nullptr, 0, &e), S_OK);
    STATSTG r[2];
    uint32_t got = 9;
    // An empty storage gives S_FALSE at once, and got is still set, from 9 to 0, so a caller may
    // trust the count instead of the code.
    EXPECT_EQ(e->Next(2, r, &got), S_FALSE);
    EXPECT_EQ(got, 0u);
  }
  for (const wchar_t* n : {L"c", L"a", L"bb", L"d"}) {
    ASSERT_EQ(PutObj(root.p, n, "1234"), S_OK);
  }
  Ref<IEnumSTATSTG> e;
  ASSERT_EQ(root->EnumElements(0, nullptr, 0, &e), S_OK);
  // Passes over one of the four elements. Which one depends on the enumeration order, so the test
  // checks only how many names are left and that they differ.
  EXPECT_EQ(e->Skip(1), S_OK);
  STATSTG r[4];
  uint32_t got = 0;
  // Four are asked for and three remain: the three are delivered, and S_FALSE only says that there
  // were fewer than wanted.
  ASSERT_EQ(e->Next(4, r, &got), S_FALSE);
  ASSERT_EQ(got, 3u);
  std::set<std::wstring> names;
  for (uint32_t i = 0; i < got; ++i) {
    names.insert(r[i].pwcsName);
    EXPECT_EQ(r[i].type, STGTY_STREAM);
    EXPECT_EQ(r[i].cbSize, 4u);
    // Each name returned belongs to the caller and is released with free; the set has taken its
    // own copy just above.
    free(r[i].pwcsName);
  }
  // A set drops duplicates, so three names from three records means that no element came twice.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(e->Reset(), E_NOTIMPL);
}

TEST_F(ObjectsTest, StatOfStreamsAndStorages) {
  Ref<IStorage> root;
  ASSERT_EQ(WQSTG_CreateStorageFile(Path("t.cf").c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);
  CLSID id = WQIID_Main(0x1234);
  ASSERT_EQ(root->SetClass(id), S_OK);
  STATSTG r{};
  EXPECT_EQ(root->Stat(&r, STATFLAG_DEFAULT), STG_E_INVALIDPARAMETER) << "a storage never tells its name";
  // Stat adds to grfMode instead of setting it: 0x40 preset here and the read-write bit 0x02 give
  // the 0x42 expected below. Callers should therefore clear the structure first.
  r.grfMode = 0x40;
  ASSERT_EQ(root->Stat(&r, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(r.type, STGTY_STORAGE);
  EXPECT_EQ(r.grfMode, 0x42u);
  EXPECT_TRUE(WQIID_Equal(r.clsid, id));
  // SetClass is kept in two places: Stat reported it above, and here it is read from the class id
  // field at offset 8 of the file header.
  std::string file = vyrtest::ReadFile(dir_ / "t.cf");
  EXPECT_EQ(memcmp(file.data() + 8, &id, 16), 0) << "the header has the class id too";

  Ref<IStream> s;
  ASSERT_EQ(root->CreateStream(L"named", 0, 0, 0, &s), S_OK);
  ASSERT_EQ(s->Write("abc", 3, nullptr), S_OK);
  // With STATFLAG_NONAME the name pointer is set to null and there is nothing to free; the default
  // form below allocates a name that the caller must free.
  ASSERT_EQ(s->Stat(&r, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(r.pwcsName, nullptr);
  EXPECT_EQ(r.cbSize, 3u);
  ASSERT_EQ(s->Stat(&r, STATFLAG_DEFAULT), S_OK);
  ASSERT_NE(r.pwcsName, nullptr);
  EXPECT_EQ(std::wstring(r.pwcsName), L"named");
  free(r.pwcsName);
  uint32_t n = 0;
  // A null count is refused even for zero bytes, while the same call with a count succeeds below.
  // Write is more lenient and took a null count above.
  EXPECT_EQ(s->Read(nullptr, 0, nullptr), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(s->Seek(-1, STREAM_SEEK_SET, nullptr), static_cast<HRESULT>(0x80030083u));
  EXPECT_EQ(s->Read(nullptr, 0, &n), S_OK);
  Ref<IWQCFSTREAMMAPPING> map;
  ASSERT_EQ(s->QueryInterface(IWQCFSTREAMMAPPING::kIid, reinterpret_cast<void**>(&map)), S_OK);
  uint64_t off = 0;
  uint64_t len = 0;
  // The stream has 3 bytes, so offset 4 is outside it. This interface hands on the engine's
  // CF_E_RANGE, where the storage and stream interfaces turn to STG_E codes for bad arguments.
  EXPECT_EQ(map->GetContiguousRange(4, &off, &len), CF_E_RANGE) << "engine codes are not mapped";
}

// A destination that takes fewer bytes than it is given.
class ShortSink : public CWQInternalComRootTpl<ShortSink>, public IStream {
 public:
  using Interfaces = WQInterfaces<ShortSink, IStream>;
  HRESULT Read(void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  // Claims success while taking half, so 10 bytes count as 5. Only a caller that compares the
  // count with what it sent can notice.
  HRESULT Write(const void*, uint32_t count, uint32_t* done) override {
    *done = count / 2;
    return S_OK;
  }
  HRESULT Seek(int64_t, uint32_t, uint64_t*) override { return E_NOTIMPL; }
  HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, uint64_t, uint64_t*, uint64_t*) override { return E_NOTIMPL; }
  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, uint32_t) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

// A stream that takes half of every write.
class HalfWriter : public CWQInternalComRootTpl<HalfWriter>, public IStream {
 public:
  using Interfaces = WQInterfaces<HalfWriter, IStream>;
  // Reports the end of the stream at once, with S_FALSE and zero bytes. ReadBlob must take this as
  // an empty stream and not as an error.
  HRESULT Read(void*, uint32_t, uint32_t* done) override {
    *done = 0;
    return S_FALSE;
  }
  HRESULT Write(const void*, uint32_t count, uint32_t* done) override {
    *done = count / 2;
    return S_OK;
  }
  // Seek and SetSize succeed here, unlike in ShortSink, so that a blob call which rewinds or
  // resizes the stream gets as far as Read and Write.
  HRESULT Seek(int64_t, uint32_t, uint64_t*) override { return S_OK; }
  HRESULT SetSize(uint64_t) override { return S_OK; }
  HRESULT CopyTo(IStream*, uint64_t, uint64_t*, uint64_t*) override { return E_NOTIMPL; }
  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, uint32_t) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

TEST_F(ObjectsTest, WholeStreamsAsCountedBuffers) {
  Ref<IStorage> root;
  ASSERT_EQ(WQSTG_CreateStorageFile(Path("b.cf").c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);
  Ref<IStream> cf;
  ASSERT_EQ(root->CreateStream(L"s", STGM_READWRITE, 0, 0, &cf), S_OK);
  Ref<IStream> mem;
  ASSERT_EQ(WQSTG_CreateStreamOnMemory(nullptr, 0, 1, &mem), S_OK);
  // Around the 16 KB pieces the reader takes; each write replaces a longer
  // content, and the stream is left anywhere before the read.
  for (IStream* stream : {cf.p, mem.p}) {
    // 40000 is two full pieces and 7232 bytes, 16385 is one piece and a single byte, and 16384
    // fills one piece exactly. The order falls, so leftovers of the previous content would show.
    for (size_t size : {40000u, 16385u, 16384u, 1u, 0u}) {
      SCOPED_TRACE(size);
      const std::string data = Pattern(size, static_cast<uint32_t>(size));
      // An empty blob is a null pointer, so size 0 checks that writing null empties the stream
      // instead of being ignored or refused.
      WQBstr blob = size != 0 ? WQBSTR_AllocBytes(data.data(), static_cast<uint32_t>(size)) : nullptr;
      ASSERT_EQ(WQSTREAM_WriteBlob(blob, stream), S_OK);
      WQBSTR_Free(blob);
      // Leaves the position at the end, where a plain read would find nothing: ReadBlob has to
      // rewind by itself.
      ASSERT_EQ(stream->Seek(0, STREAM_SEEK_END, nullptr), S_OK);
      // A value that is neither null nor usable, so the null expected for size 0 can only come
      // from ReadBlob having set it.
      WQBstr back = reinterpret_cast<WQBstr>(1);
      ASSERT_EQ(WQSTREAM_ReadBlob(stream, &back), S_OK);
      if (size == 0) {
        EXPECT_EQ(back, nullptr);
      } else {
        ASSERT_NE(back, nullptr);
        // The length is taken in bytes, since odd sizes such as 16385 are no whole number of wide
        // characters.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back), WQBSTR_ByteLen(back)), data);
      }
      WQBSTR_Free(back);
    }
  }
  Ref<IStream> half;
  ASSERT_EQ(HalfWriter::CreateInstance(IStream::kIid, reinterpret_cast<void**>(&half)), S_OK);
  WQBstr blob = WQBSTR_AllocBytes("0123456789", 10);
  // The sink takes 5 of 10 bytes and returns S_OK; the blob writer must turn that into a failure
  // by itself.
  EXPECT_EQ(WQSTREAM_WriteBlob(blob, half.p), E_FAIL);
  WQBSTR_Free(blob);
  WQBstr none = nullptr;
  EXPECT_EQ(WQSTREAM_ReadBlob(half.p, &none), S_OK);
  EXPECT_EQ(none, nullptr);
}

TEST_F(ObjectsTest, CopyToReportsAShortWrite) {
  Ref<IStream> sink;
  ASSERT_EQ(ShortSink::CreateInstance(IStream::kIid, reinterpret_cast<void**>(&sink)), S_OK);
  Ref<IStorage> root;
  ASSERT_EQ(WQSTG_CreateStorageFile(Path("c.cf").c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);
  ASSERT_EQ(PutObj(root.p, L"s", "0123456789"), S_OK);
  Ref<IStream> cf;
  ASSERT_EQ(root->OpenStream(L"s", nullptr, 0, 0, &cf), S_OK);
  Ref<IStream> mem;
  ASSERT_EQ(WQSTG_CreateStreamOnMemory(const_cast<char*>("0123456789"), 10, 0, &mem), S_OK);
  Ref<IStream> file;
  vyrtest::WriteFile(dir_ / "plain", "0123456789");
  ASSERT_EQ(WQSTG_CreateFileStream(Path("plain").c_str(), 0, 0, 0, 0, 0, &file), S_OK);
  // The three sources are a compound file stream, a memory stream and a plain file, each with ten
  // bytes and standing at its start. Each must report the 5 bytes that were taken even though the
  // call fails.
  for (IStream* from : {cf.p, mem.p, file.p}) {
    uint64_t read = 0;
    uint64_t written = 0;
    EXPECT_EQ(from->CopyTo(sink.p, ~uint64_t{0}, &read, &written), STG_E_WRITEFAULT);
    EXPECT_EQ(written, 5u);
  }
  uint64_t read = 9;
  uint64_t written = 9;
  // The copy above moved the position. After the rewind there are bytes to read again, so the
  // zeros below come from the requested count of 0 and not from the end of the stream.
  ASSERT_EQ(mem->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(mem->CopyTo(sink.p, 0, &read, &written), S_OK);
  EXPECT_EQ(read + written, 0u);
}

TEST_F(ObjectsTest, CopyToBetweenStreamsInPieces) {
  Ref<IStorage> root;
  ASSERT_EQ(WQSTG_CreateStorageFile(Path("p.cf").c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);
  // Exactly three MiB, so a copy in pieces of such a size ends on a full one and must stop cleanly
  // at the next, empty read.
  const std::string data = Pattern(3 * 1048576, 5);
  ASSERT_EQ(PutObj(root.p, L"s", data), S_OK);
  Ref<IStream> from;
  ASSERT_EQ(root->OpenStream(L"s", nullptr, 0, 0, &from), S_OK);
  Ref<IStream> to;
  ASSERT_EQ(WQSTG_CreateStreamOnMemory(nullptr, 0, 1, &to), S_OK);
  uint64_t read = 0;
  uint64_t written = 0;
  // The largest possible count means "up to the end"; the real length comes back in read and
  // written.
  ASSERT_EQ(from->CopyTo(to.p, ~uint64_t{0}, &read, &written), S_OK);
  EXPECT_EQ(read, data.size());
  EXPECT_EQ(written, data.size());
  STATSTG r{};
  ASSERT_EQ(to->Stat(&r, 0), S_OK);
  EXPECT_EQ(r.cbSize, data.size());
  std::string back(data.size(), '\0');
  uint32_t n = 0;
  // The copy left the target's position behind its last byte, so it must be rewound before the
  // content can be read.
  ASSERT_EQ(to->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(to->Read(back.data(), static_cast<uint32_t>(back.size()), &n), S_OK);
  EXPECT_TRUE(back == data);

  // And out to a new plain file.
  Ref<IStream> out;
  ASSERT_EQ(WQSTG_CreateFileStream(Path("out").c_str(), STGM_CREATE | STGM_WRITE, 0x80, 1, 0, 0, &out), S_OK);
  ASSERT_EQ(to->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(to->CopyTo(out.p, ~uint64_t{0}, &read, &written), S_OK);
  // Dropping the reference finishes the file before it is compared, and the null lets the same Ref
  // be filled again below.
  out.p->Release();
  out.p = nullptr;
  EXPECT_TRUE(vyrtest::ReadFile(dir_ / "out") == data);
  // With the fourth argument set to 1 a file is created, and STGM_CREATE decides about one that
  // exists: without it the call fails, with it the file is cut to zero bytes.
  EXPECT_EQ(WQSTG_CreateFileStream(Path("out").c_str(), STGM_WRITE, 0, 1, 0, 0, &out),
            static_cast<HRESULT>(0x80070050u))
      << "create-new on an existing file";
  ASSERT_EQ(WQSTG_CreateFileStream(Path("out").c_str(), STGM_CREATE | STGM_WRITE, 0, 1, 0, 0, &out), S_OK);
  out.p->Release();
  out.p = nullptr;
  EXPECT_EQ(std::filesystem::file_size(dir_ / "out"), 0u) << "STGM_CREATE truncates";
}

TEST_F(ObjectsTest, FileStreamDeletesOnRelease) {
  vyrtest::WriteFile(dir_ / "gone", "secret");
  {
    Ref<IStream> s;
    // The 1 in fifth place ties the file to the stream: it is removed when the last reference
    // goes, here at the end of the scope.
    ASSERT_EQ(WQSTG_CreateFileStream(Path("gone").c_str(), 0, 0, 0, 1, 0, &s), S_OK);
    STATSTG r{};
    ASSERT_EQ(s->Stat(&r, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(std::wstring(r.pwcsName), Path("gone"));
    EXPECT_EQ(r.cbSize, 6u);
    free(r.pwcsName);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone"));
  Ref<IStream> s;
  // Delete-on-release does not imply creating: a file that is absent gives the Win32 "file not
  // found" error.
  EXPECT_EQ(WQSTG_CreateFileStream(Path("never").c_str(), 0, 0, 0, 1, 0, &s), static_cast<HRESULT>(0x80070002u));
}

// The memory stream: growth is exact and zero-filled, a caller's block is
// never written, a position past the end reads nothing.
TEST_F(ObjectsTest, MemoryStreamGrowth) {
  Ref<IStream> s;
  ASSERT_EQ(WQSTG_CreateStreamOnMemory(nullptr, 0, 1, &s), S_OK);
  ASSERT_EQ(s->Write("0123456789", 10, nullptr), S_OK);
  ASSERT_EQ(s->Seek(8, STREAM_SEEK_SET, nullptr), S_OK);
  // Starting at 8 of 10 bytes, this overwrites "89" and adds two more, so both the size and the
  // position become 12.
  ASSERT_EQ(s->Write("abcd", 4, nullptr), S_OK);
  uint64_t pos = 0;
  ASSERT_EQ(s->Seek(0, STREAM_SEEK_CUR, &pos), S_OK);
  EXPECT_EQ(pos, 12u);
  STATSTG r{};
  ASSERT_EQ(s->Stat(&r, 0), S_OK);
  EXPECT_EQ(r.cbSize, 12u);
  EXPECT_EQ(r.pwcsName, nullptr);
  // Moves to 12 + 10 = 22. Seeking past the end is allowed and does not by itself grow the stream.
  ASSERT_EQ(s->Seek(10, STREAM_SEEK_END, nullptr), S_OK);
  char buf[40];
  uint32_t n = 9;
  EXPECT_EQ(s->Read(buf, sizeof buf, &n), S_OK);
  EXPECT_EQ(n, 0u);
  // Writing at 22 first fills bytes 12 to 21 with ten zeros and makes the size 23. SetSize(26)
  // then adds three more zeros after the Z.
  ASSERT_EQ(s->Write("Z", 1, nullptr), S_OK);
  ASSERT_EQ(s->SetSize(26), S_OK);
  ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(s->Read(buf, sizeof buf, &n), S_OK);
  // 12 + 10 + 1 + 3 = 26 bytes. The buffer has room for 40, so a read that stops at the end is
  // still S_OK.
  EXPECT_EQ(std::string(buf, n), std::string("01234567abcd") + std::string(10, '\0') + "Z" + std::string(3, '\0'));
  ASSERT_EQ(s->SetSize(0), S_OK);
  ASSERT_EQ(s->Stat(&r, 0), S_OK);
  EXPECT_EQ(r.cbSize, 0u);
  EXPECT_EQ(s->Seek(0, 3, nullptr), STG_E_INVALIDPARAMETER);

  const char fixed[] = "caller";
  const uint8_t cls[16] = {7};
  Ref<IStream> c;
  // The size 6 leaves out the terminator, so the appended "!!" follows the r directly. The
  // optional last argument is the class id that Stat reports.
  ASSERT_EQ(WQSTG_CreateStreamOnMemory(const_cast<char*>(fixed), 6, 0, &c, cls), S_OK);
  ASSERT_EQ(c->Write("X", 1, nullptr), S_OK);
  ASSERT_EQ(c->Seek(0, STREAM_SEEK_END, nullptr), S_OK);
  // Two bytes past the six given ones force growth, so the stream needs a block of its own to hold
  // eight.
  ASSERT_EQ(c->Write("!!", 2, nullptr), S_OK);
  EXPECT_STREQ(fixed, "caller") << "the caller's block is copied, not written";
  ASSERT_EQ(c->Stat(&r, 0), S_OK);
  EXPECT_EQ(r.cbSize, 8u);
  EXPECT_EQ(memcmp(&r.clsid, cls, 16), 0);
  ASSERT_EQ(c->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(c->Read(buf, sizeof buf, &n), S_OK);
  EXPECT_EQ(std::string(buf, n), "Xaller!!");
}

TEST_F(ObjectsTest, StorageOnAMemoryStream) {
  Ref<IStream> mem;
  ASSERT_EQ(WQSTG_CreateStreamOnMemory(nullptr, 0, 1, &mem), S_OK);
  {
    // The storage goes away with this scope, but mem keeps its own reference, so the bytes stay
    // for the second open.
    Ref<IStorage> st;
    ASSERT_EQ(WQSTG_StorageOnStream(mem.p, 0x04, IID_IStorage, &st), S_OK);
    ASSERT_EQ(PutObj(st.p, L"m", "in memory"), S_OK);
  }
  Ref<IStorage> st;
  // With 0 the existing content is opened. The test does not rewind mem, so the storage must not
  // depend on where the position was left.
  ASSERT_EQ(WQSTG_StorageOnStream(mem.p, 0, IID_IStorage, &st), S_OK);
  EXPECT_EQ(GetObj(st.p, L"m"), "in memory");
}

}  // namespace

}  // namespace objects_test
