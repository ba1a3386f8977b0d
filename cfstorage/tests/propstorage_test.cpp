// Property sets through IPropertySetStorage and IPropertyStorage: values of
// every type written by name and read back after reopening, partial reads,
// whole-set replacement, refused types and enumeration.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <set>
#include <sstream>

#include "cfstorage/cfapi.h"
#include "cfstorage/cfobjects.h"
#include "cfstorage/cfpropset.h"
#include "cftest.h"
#include "foundation/wqstring.h"

namespace propstorage_test {

using namespace cftest;

namespace {

// Owns one COM reference and releases it when the scope ends. Taking the address hands out the raw
// slot without releasing what it holds, so a Ref that already has a pointer must be dropped before
// it serves as an out parameter again. A copy would release the same reference a second time, so
// pass the raw pointer p instead.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() { Drop(); }
  // Clearing the pointer lets an explicit Drop be followed by the destructor without a second
  // Release.
  void Drop() {
    if (p != nullptr) {
      p->Release();
      p = nullptr;
    }
  }
  T** operator&() { return &p; }
  T* operator->() { return p; }
};

const GUID kFmt = WQIID_Main(0x5150);

// The spec keeps the pointer, not the text, so the string must outlive it; the callers here pass
// literals.
PROPSPEC Name(const wchar_t* n) {
  PROPSPEC s{};
  s.ulKind = PRSPEC_LPWSTR;
  s.lpwstr = n;
  return s;
}
// Narrows each wide character to one char, which is enough for the ASCII names used as trace
// labels.
std::string W2(const wchar_t* w) { return std::string(w, w + wcslen(w)); }

PROPSPEC Id(uint32_t id) {
  PROPSPEC s{};
  s.ulKind = PRSPEC_PROPID;
  s.propid = id;
  return s;
}

// Gives each test a fresh file with its root storage and property set interface open. Members are
// destroyed in reverse order, so pss_ is released before root_, and both before dir_.
class PropStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WQSTG_CreateStorageFile(path_.c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root_), S_OK);
    ASSERT_EQ(root_->QueryInterface(IPropertySetStorage::kIid, reinterpret_cast<void**>(&pss_)), S_OK);
  }
  // Closes the file and opens it again, so that later reads come from what was stored. Callers
  // keep their own property storage Refs in a block or lambda that ends before this call, so that
  // no reference to the old storage outlives it.
  void Reopen() {
    pss_.Drop();
    root_.Drop();
    ASSERT_EQ(WQSTG_OpenStorageFile(path_.c_str(), 0, IID_IStorage, &root_), S_OK);
    ASSERT_EQ(root_->QueryInterface(IPropertySetStorage::kIid, reinterpret_cast<void**>(&pss_)), S_OK);
  }
  vyrtest::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::wstring path_ = W(dir_ / "ps.cf");
  Ref<IStorage> root_;
  Ref<IPropertySetStorage> pss_;
};

TEST_F(PropStorageTest, EveryTypeByNameSurvivesReopening) {
  const std::string image = Pattern(20000, 9);
  std::string blob = Pattern(33, 1);
  {
    Ref<IPropertyStorage> ps;
    // The sets that hold a VT_STREAM value are created with PROPSETFLAG_NONSIMPLE; those with just
    // blobs and integers pass 0.
    ASSERT_EQ(pss_->Create(kFmt, nullptr, PROPSETFLAG_NONSIMPLE, 0, &ps), S_OK);
    Ref<IStream> img;
    ASSERT_EQ(WQSTG_CreateStreamOnMemory(const_cast<char*>(image.data()), image.size(), 0, &img), S_OK);
    WQBstr ext = WQBSTR_Alloc(L"docx");
    PROPSPEC specs[5] = {Name(L"I2"), Name(L"UI4"), Name(L"Ext"), Name(L"Blob"), Name(L"Image")};
    PROPVARIANT v[5] = {};
    v[0].vt = VT_I2;
    v[0].iVal = -7;
    v[1].vt = VT_UI4;
    v[1].ulVal = 0xDEADBEEF;
    v[2].vt = VT_BSTR;
    v[2].bstrVal = ext;
    v[3].vt = VT_BLOB;
    v[3].blob = {static_cast<uint32_t>(blob.size()), reinterpret_cast<uint8_t*>(blob.data())};
    v[4].vt = VT_STREAM;
    v[4].pStream = img.p;
    // The last argument is the first id for names new to the set, given out in order: I2 gets 2,
    // UI4 gets 3, Ext 4, Blob 5 and Image 6. The read after reopening relies on this when it asks
    // for id 3.
    ASSERT_EQ(ps->WriteMultiple(5, specs, v, 2), S_OK);
    // The values passed in stay the caller's: the string is freed here, and img still releases its
    // stream.
    WQBSTR_Free(ext);
    Ref<IPropertyStorage> again;
    EXPECT_EQ(pss_->Create(kFmt, nullptr, 0, 0, &again), STG_E_FILEALREADYEXISTS);
  }
  Reopen();
  Ref<IPropertyStorage> ps;
  ASSERT_EQ(pss_->Open(kFmt, STGM_READ, &ps), S_OK);
  PROPSPEC specs[6] = {Name(L"missing"), Name(L"I2"), Id(3), Name(L"Ext"), Name(L"Blob"), Name(L"Image")};
  PROPVARIANT v[6] = {};
  // A type that no write here uses, so that any change to this entry would show.
  v[0].vt = 0x77;
  // One absent property does not fail the call: S_OK comes back as long as others are found. The
  // request for the single unknown name at the end of this test gives S_FALSE instead.
  ASSERT_EQ(ps->ReadMultiple(6, specs, v), S_OK);
  EXPECT_EQ(v[0].vt, 0x77) << "a missing property leaves the caller's value";
  EXPECT_EQ(v[1].vt, VT_I2);
  EXPECT_EQ(v[1].iVal, -7);
  EXPECT_EQ(v[2].vt, VT_UI4);
  EXPECT_EQ(v[2].ulVal, 0xDEADBEEFu);
  ASSERT_EQ(v[3].vt, VT_BSTR);
  EXPECT_EQ(std::wstring(v[3].bstrVal), L"docx");
  // What ReadMultiple returns belongs to the caller, and each type has its own way out:
  // WQBSTR_Free for strings, free for blob bytes, Release for streams.
  WQBSTR_Free(v[3].bstrVal);
  ASSERT_EQ(v[4].vt, VT_BLOB);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v[4].blob.pBlobData), v[4].blob.cbSize), blob);
  free(v[4].blob.pBlobData);
  ASSERT_EQ(v[5].vt, VT_STREAM);
  ASSERT_NE(v[5].pStream, nullptr);
  STATSTG st{};
  ASSERT_EQ(v[5].pStream->Stat(&st, 0), S_OK);
  EXPECT_EQ(st.cbSize, image.size());
  std::string back(image.size(), '\0');
  uint32_t n = 0;
  ASSERT_EQ(v[5].pStream->Read(back.data(), static_cast<uint32_t>(back.size()), &n), S_OK);
  EXPECT_TRUE(back == image);
  v[5].pStream->Release();

  PROPSPEC none = Name(L"nothing");
  PROPVARIANT nv{};
  EXPECT_EQ(ps->ReadMultiple(1, &none, &nv), S_FALSE);
  EXPECT_EQ(ps->ReadPropertyNames(0, nullptr, nullptr), E_NOTIMPL);
}

// A large VT_BLOB read straight into the caller's memory: sizes and types
// first, then the bytes where the caller wants them; what ReadMultiple
// would not give is absent here too, and a wrong size or type is refused.
TEST_F(PropStorageTest, BlobsReadIntoTheCallersMemory) {
  const std::string big = Pattern(3 << 20, 4);
  const std::string empty;
  {
    Ref<IPropertyStorage> ps;
    ASSERT_EQ(pss_->Create(kFmt, nullptr, 0, 0, &ps), S_OK);
    PROPSPEC specs[3] = {Name(L"Big"), Name(L"Empty"), Name(L"UI4")};
    PROPVARIANT v[3] = {};
    v[0].vt = VT_BLOB;
    v[0].blob = {static_cast<uint32_t>(big.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(big.data()))};
    // The blob itself stays zeroed, so a size of 0 with a null pointer is written as an empty
    // value, which must read back as present and not as missing.
    v[1].vt = VT_BLOB;
    v[2].vt = VT_UI4;
    v[2].ulVal = 5;
    ASSERT_EQ(ps->WriteMultiple(3, specs, v, 2), S_OK);
  }
  Reopen();
  Ref<IPropertyStorage> ps;
  ASSERT_EQ(pss_->Open(kFmt, STGM_READ, &ps), S_OK);
  Ref<IWQCFBLOBVALUES> blobs;
  ASSERT_EQ(ps->QueryInterface(IWQCFBLOBVALUES::kIid, reinterpret_cast<void**>(&blobs)), S_OK);
  // One lookup and what it should give. When stat is S_FALSE the value is absent and the fields
  // after it go unused; null bytes mark a value that exists but is no blob.
  struct Case {
    PROPSPEC spec;
    HRESULT stat;
    uint32_t type;
    const std::string* bytes;
  };
  // Big is asked for twice, by name and by id 2, the first id handed out by the write above.
  const Case cases[] = {{Name(L"Big"), S_OK, VT_BLOB, &big},
                        {Id(2), S_OK, VT_BLOB, &big},
                        {Name(L"Empty"), S_OK, VT_BLOB, &empty},
                        {Name(L"UI4"), S_OK, VT_UI4, nullptr},
                        {Name(L"missing"), S_FALSE, 0, nullptr},
                        {Id(77), S_FALSE, 0, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.ulKind == PRSPEC_PROPID ? std::to_string(c.spec.propid) : W2(c.spec.lpwstr));
    uint32_t type = 0;
    uint32_t size = 0;
    ASSERT_EQ(blobs->StatValue(&c.spec, &type, &size), c.stat);
    // The two calls report absence differently: StatValue gives S_FALSE, while ReadBlob fails with
    // STG_E_FILENOTFOUND.
    if (c.stat != S_OK) {
      std::string none(4, 'x');
      EXPECT_EQ(blobs->ReadBlob(&c.spec, none.data(), 4), STG_E_FILENOTFOUND);
      continue;
    }
    EXPECT_EQ(type, c.type);
    if (c.bytes == nullptr) {
      uint32_t word = 0;
      // Passing the very size StatValue reported leaves the type as the one reason to refuse.
      EXPECT_EQ(blobs->ReadBlob(&c.spec, &word, size), STG_E_INVALIDPARAMETER) << "not a blob";
      continue;
    }
    ASSERT_EQ(size, c.bytes->size());
    // One guard byte on each side of the value. A request for size + 1 bytes starting at index 1
    // still ends inside this buffer, so even a call that wrongly wrote would stay within it and
    // spoil the rear guard.
    std::string back(size + 2, '#');
    EXPECT_EQ(blobs->ReadBlob(&c.spec, back.data() + 1, size + 1), STG_E_INVALIDPARAMETER) << "a size too large";
    // The size is unsigned, so for the empty blob size - 1 would wrap to 4294967295 instead of
    // being one too small.
    if (size > 0) {
      EXPECT_EQ(blobs->ReadBlob(&c.spec, back.data() + 1, size - 1), STG_E_INVALIDPARAMETER) << "a size too small";
    }
    ASSERT_EQ(blobs->ReadBlob(&c.spec, back.data() + 1, size), S_OK);
    EXPECT_TRUE(back.substr(1, size) == *c.bytes);
    EXPECT_EQ(back.front(), '#');
    EXPECT_EQ(back.back(), '#') << "nothing written past the value";
  }
}

// The bytes of a pattern handed over in the pieces asked for; it fails
// once asked for bytes past failAt.
class PatternSource : public WQCFContentSource {
 public:
  explicit PatternSource(std::string bytes, size_t failAt = SIZE_MAX) : bytes_(std::move(bytes)), failAt_(failAt) {}
  HRESULT Fill(void* buffer, uint32_t count) override {
    // Comparing with the bytes left avoids a sum that could overflow, and at_ cannot pass the end
    // because it moves on only after this check. With failAt at 200000 and pieces of 65536, three
    // pieces reach 196608 and the fourth, which would reach 262144, fails.
    if (count > bytes_.size() - at_ || at_ + count > failAt_) {
      return E_READ_FAULT;
    }
    memcpy(buffer, bytes_.data() + at_, count);
    at_ += count;
    largest = std::max(largest, count);
    return S_OK;
  }
  uint32_t largest = 0;

 private:
  std::string bytes_;
  size_t failAt_;
  size_t at_ = 0;
};

// Blob values taken from sources as the set is written land as if given in
// buffers, the values after them too, each source asked for a bounded
// piece at a time; a source that fails leaves the set as it was. Parts of
// a blob read back from any offset; a range past its end, or of a value
// that is no blob, is refused.
TEST_F(PropStorageTest, BlobsWrittenFromSourcesAndReadInParts) {
  // The large value spans several pieces, and the short ones around it have odd lengths, so a
  // wrong length or misplaced offset in one would show in its neighbours.
  const std::string big = Pattern(300000, 3), tiny = "abc", small = Pattern(10, 1), after = Pattern(7, 2);
  PROPSPEC specs[5] = {Name(L"Small"), Name(L"Big"), Name(L"Tiny"), Name(L"After"), Name(L"UI4")};
  // Opens the set anew for each write and returns the result of WriteMultipleFrom. It uses EXPECT
  // because ASSERT needs a function that returns void.
  auto write = [&](PatternSource* bigSource, PatternSource* tinySource) {
    Ref<IPropertyStorage> ps;
    EXPECT_EQ(pss_->Open(kFmt, STGM_READWRITE, &ps), S_OK);
    Ref<IWQCFBLOBVALUES> blobs;
    EXPECT_EQ(ps->QueryInterface(IWQCFBLOBVALUES::kIid, reinterpret_cast<void**>(&blobs)), S_OK);
    PROPVARIANT v[5] = {};
    for (int i = 0; i < 4; ++i) {
      v[i].vt = VT_BLOB;
    }
    v[0].blob = {10, reinterpret_cast<uint8_t*>(const_cast<char*>(small.data()))};
    // A null pointer with a size set marks a value whose bytes come from the source at the same
    // index; entries with a null source carry their data in the value itself.
    v[1].blob = {static_cast<uint32_t>(big.size()), nullptr};
    v[2].blob = {3, nullptr};
    v[3].blob = {7, reinterpret_cast<uint8_t*>(const_cast<char*>(after.data()))};
    v[4].vt = VT_UI4;
    v[4].ulVal = 9;
    WQCFContentSource* const sources[5] = {nullptr, bigSource, tinySource, nullptr, nullptr};
    return blobs->WriteMultipleFrom(5, specs, v, sources, 2);
  };
  {
    // Creates the empty set and lets go of it before the lambda opens it for writing.
    Ref<IPropertyStorage> ps;
    ASSERT_EQ(pss_->Create(kFmt, nullptr, 0, 0, &ps), S_OK);
  }
  PatternSource bigSource(big), tinySource(tiny);
  ASSERT_EQ(write(&bigSource, &tinySource), S_OK);
  // At 65536 bytes a piece at most, the 300000 bytes take at least five calls.
  EXPECT_LE(bigSource.largest, 64u * 1024) << "the source is asked for pieces";
  // A different pattern from the first write, so that any of its bytes left in the set would show
  // in the comparison below. The failure comes only after part of the value has been handed over.
  // Tiny gets a new source because the first one has been read to its end and does not rewind.
  PatternSource failing(Pattern(300000, 5), 200000), other(tiny);
  EXPECT_EQ(write(&failing, &other), E_READ_FAULT);
  Reopen();
  Ref<IPropertyStorage> ps;
  ASSERT_EQ(pss_->Open(kFmt, STGM_READ, &ps), S_OK);
  PROPVARIANT v[5] = {};
  ASSERT_EQ(ps->ReadMultiple(5, specs, v), S_OK);
  const std::string* want[4] = {&small, &big, &tiny, &after};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(v[i].vt, VT_BLOB) << i;
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(v[i].blob.pBlobData), v[i].blob.cbSize) == *want[i]) << i;
    free(v[i].blob.pBlobData);
  }
  EXPECT_EQ(v[4].ulVal, 9u);

  Ref<IWQCFBLOBVALUES> blobs;
  ASSERT_EQ(ps->QueryInterface(IWQCFBLOBVALUES::kIid, reinterpret_cast<void**>(&blobs)), S_OK);
  // A range to read and its expected result; value is null where the read is refused, and is used
  // just for S_OK. Offset 65535 with 70000 bytes ends at 135535, so it crosses both 65536 and
  // 131072. Offset 300000 with size 0 is an empty range at the very end and is accepted.
  struct Case {
    PROPSPEC spec;
    // Offset 0xFFFFFFFF plus 2 wraps to 1 in 32 bits, so a bounds check that merely added the two
    // would let that row through. Id 4 is Tiny, after Small as 2 and Big as 3, and its range gives
    // "bc".
    uint32_t offset, size;
    HRESULT result;
    const std::string* value;
  } cases[] = {
      {Name(L"Big"), 0, 300000, S_OK, &big},           {Name(L"Big"), 65535, 70000, S_OK, &big},
      {Name(L"Big"), 299999, 1, S_OK, &big},           {Name(L"Big"), 300000, 0, S_OK, &big},
      {Name(L"Big"), 299999, 2, STG_E_INVALIDPARAMETER, nullptr},
      {Name(L"Big"), 0xFFFFFFFFu, 2, STG_E_INVALIDPARAMETER, nullptr},
      {Id(4), 1, 2, S_OK, &tiny},                     {Name(L"After"), 0, 7, S_OK, &after},
      {Name(L"UI4"), 0, 4, STG_E_INVALIDPARAMETER, nullptr},
      {Name(L"missing"), 0, 1, STG_E_FILENOTFOUND, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.size));
    std::string back(c.size + 2, '#');
    EXPECT_EQ(blobs->ReadBlobPart(&c.spec, c.offset, back.data() + 1, c.size), c.result);
    if (c.result == S_OK) {
      EXPECT_TRUE(back.substr(1, c.size) == c.value->substr(c.offset, c.size));
    }
    // The guards are checked after refused reads too, which must not touch the bytes around the
    // range.
    EXPECT_EQ(back.front(), '#');
    EXPECT_EQ(back.back(), '#') << "nothing written past the range";
  }
}

TEST_F(PropStorageTest, WritesReplaceTheSetAndRefusalsKeepIt) {
  Ref<IPropertyStorage> ps;
  ASSERT_EQ(pss_->Create(kFmt, nullptr, 0, 0, &ps), S_OK);
  {
    Ref<IEnumSTATPROPSTG> e;
    ASSERT_EQ(ps->Enum(&e), S_OK);
    STATPROPSTG r{};
    // Starts at a wrong count, so the 0 below shows that Next sets it even when there is nothing
    // to return.
    uint32_t got = 5;
    EXPECT_EQ(e->Next(1, &r, &got), S_FALSE);
    EXPECT_EQ(got, 0u);
  }
  PROPSPEC three[3] = {Name(L"a"), Name(L"b"), Id(40)};
  PROPVARIANT v[3] = {};
  for (auto& x : v) {
    x.vt = VT_UI4;
    x.ulVal = 5;
  }
  // Names take ids from 10 on, so a becomes 10 and b 11, while the third property keeps its own id
  // 40 and has no name.
  ASSERT_EQ(ps->WriteMultiple(3, three, v, 10), S_OK);
  PROPVARIANT lp{};
  lp.vt = 31;  // VT_LPWSTR
  PROPSPEC one = Name(L"z");
  // This refusal and the next must leave the three properties in place, which the enumeration
  // below confirms.
  EXPECT_EQ(ps->WriteMultiple(1, &one, &lp, 2), STG_E_INVALIDPARAMETER);
  PROPSPEC zero = Id(0);
  EXPECT_EQ(ps->WriteMultiple(1, &zero, v, 2), STG_E_INVALIDPARAMETER) << "id 0 would not read back";
  {
    Ref<IEnumSTATPROPSTG> e;
    ASSERT_EQ(ps->Enum(&e), S_OK);
    STATPROPSTG r[4] = {};
    uint32_t got = 0;
    // Asking for four when three exist gives S_FALSE along with the three. The fourth record stays
    // zeroed, so the loop below passes it to free as a harmless null.
    EXPECT_EQ(e->Next(4, r, &got), S_FALSE);
    ASSERT_EQ(got, 3u);
    EXPECT_EQ(std::wstring(r[0].lpwstrName), L"a");
    EXPECT_EQ(r[0].propid, 10u);
    EXPECT_EQ(r[2].lpwstrName, nullptr);
    EXPECT_EQ(r[2].propid, 40u);
    EXPECT_EQ(r[2].vt, VT_UI4);
    for (auto& x : r) {
      free(x.lpwstrName);
    }
  }
  // Writing one property replaces the whole set instead of adding to it.
  ASSERT_EQ(ps->WriteMultiple(1, &one, v, 2), S_OK);
  PROPSPEC a = Name(L"a");
  PROPVARIANT out{};
  EXPECT_EQ(ps->ReadMultiple(1, &a, &out), S_FALSE) << "the old properties are gone";
  EXPECT_EQ(ps->ReadMultiple(1, &one, &out), S_OK);

  // A stream standing at its end gives an empty value.
  Ref<IStream> mem;
  ASSERT_EQ(WQSTG_CreateStreamOnMemory(nullptr, 0, 1, &mem), S_OK);
  // Leaves the position at 3, the end. The property takes the stream from its current position, so
  // the stored size is 0 and not 3.
  ASSERT_EQ(mem->Write("abc", 3, nullptr), S_OK);
  // Needed before Delete so that the set is no longer held, and because ps receives a new pointer
  // from Create below.
  ps.Drop();
  ASSERT_EQ(pss_->Delete(kFmt), S_OK);
  EXPECT_EQ(pss_->Delete(kFmt), STG_E_FILENOTFOUND);
  ASSERT_EQ(pss_->Create(kFmt, nullptr, PROPSETFLAG_NONSIMPLE, 0, &ps), S_OK);
  PROPVARIANT sv{};
  sv.vt = VT_STREAM;
  sv.pStream = mem.p;
  PROPSPEC s = Name(L"s");
  ASSERT_EQ(ps->WriteMultiple(1, &s, &sv, 2), S_OK);
  PROPVARIANT got{};
  ASSERT_EQ(ps->ReadMultiple(1, &s, &got), S_OK);
  ASSERT_EQ(got.vt, VT_STREAM);
  STATSTG st{};
  ASSERT_EQ(got.pStream->Stat(&st, 0), S_OK);
  EXPECT_EQ(st.cbSize, 0u);
  got.pStream->Release();
}

// Summary-information sets that LibreOffice wrote, under the names the
// published format gives them: we open them, list the ids olefile lists (the
// code page aside, which the reader skips) and leave the value types we do
// not hold unread, naming their type.
TEST(PropStoragePeers, SetsWrittenByLibreOffice) {
  const std::string doc = vyrtest::SourceDir() + "/cfstorage/tests/data/summary.doc";
  const std::string script = vyrtest::SourceDir() + "/cfstorage/tests/peers/prop_dump.py";
  struct Case {
    GUID fmtid;
    const wchar_t* name;
    const char* stream;
  };
  const Case cases[] = {
      {{0xF29F85E0, 0x4FF9, 0x1068, {0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9}}, L"\x05" L"SummaryInformation",
       "\x05" "SummaryInformation"},
      {{0xD5CDD502, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}},
       L"\x05" L"DocumentSummaryInformation", "\x05" "DocumentSummaryInformation"},
  };
  StorageHandle* root = nullptr;
  ASSERT_EQ(WQCFB_OpenFile(W(doc).c_str(), 1, &root), S_OK);
  for (const Case& c : cases) {
    // Skips the leading 0x05 byte, which does not print.
    SCOPED_TRACE(c.stream + 1);
    vyrtest::ProcessResult r = vyrtest::RunProcess({"/usr/bin/python3", script, doc, c.stream});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<uint32_t> peer;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      uint32_t id = static_cast<uint32_t>(std::stoul(line.substr(0, line.find('\t'))));
      if (id != 1) {
        peer.insert(id);
      }
    }
    // Sections as the stream's header counts them, read by olefile; we hold
    // sets of one section only.
    vyrtest::ProcessResult sections = vyrtest::RunProcess(
        {"/usr/bin/python3", "-c",
         "import sys,struct,olefile; print(struct.unpack_from('<I', olefile.OleFileIO(sys.argv[1])"
         ".openstream(sys.argv[2]).read(), 24)[0])",
         doc, c.stream});
    ASSERT_EQ(sections.status, 0) << sections.err;
    CfPropSet* set = nullptr;
    HRESULT opened = CfPropSetOpen(root, reinterpret_cast<const uint8_t*>(&c.fmtid), c.name, CFPROP_READONLY, &set);
    // A set with several sections must be refused on opening, so there is nothing to close before
    // going on.
    if (std::stoul(sections.out) != 1) {
      EXPECT_EQ(opened, CF_E_SECTIONS);
      continue;
    }
    // Keeps the comparison of ids from passing on an almost empty list.
    ASSERT_GE(peer.size(), 3u);
    ASSERT_EQ(opened, S_OK);
    std::set<uint32_t> ours;
    CfPropInfo info{};
    CfPropEnum* e = nullptr;
    HRESULT hr = CfPropSetEnumFirst(set, &info, &e);
    while (hr == S_OK) {
      ours.insert(info.id);
      free(info.name);
      // Asks by id with no name. The read returns S_FALSE, yet still fills in the type, which must
      // match what the enumeration said.
      CfPropValue q{nullptr, info.id, 0, 0, nullptr};
      EXPECT_EQ(CfPropSetRead(set, &q), S_FALSE) << info.id;
      EXPECT_EQ(q.type, info.type) << info.id;
      hr = CfPropSetEnumNext(e, &info);
    }
    if (e != nullptr) {
      EXPECT_EQ(CfPropSetEnumClose(e), S_OK);
    }
    EXPECT_EQ(ours, peer);
    EXPECT_EQ(CfPropSetClose(set), S_OK);
  }
  EXPECT_EQ(WQCFB_CloseStorage(root), S_OK);
}

}  // namespace

}  // namespace propstorage_test
