// Property sets: the stream laid out byte for byte, read back by us and by
// olefile, damaged streams refused, refused writes leaving the set intact,
// enumeration and closing with an enumerator open.
#include <map>
#include <sstream>
#include <tuple>

#include "cfstorage/cfpropset.h"
#include "cftest.h"
#include "read_counting_medium.h"

namespace propset_test {

using namespace cftest;

namespace {

const uint8_t kFmt[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10, 0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};

// Two lower-case digits for each byte, high half first, so that a mismatch prints readably.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Taken as unsigned char because a plain char may be signed: a byte such as 0xE0 would then turn
  // negative, and its shift would index before the digits.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Gives each test a fresh compound file with an open root, and the stream name derived from kFmt.
// A test that closes the root itself must leave root_ null, or TearDown closes the same handle
// again.
class PropSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateFile(file_, 0, &root_), S_OK);
    CfFmtIdToName(kFmt, name_);
  }
  void TearDown() override {
    if (root_ != nullptr) {
      EXPECT_EQ(CloseStorage(root_), S_OK);
    }
  }
  // The stored bytes of a simple set, whose name leads straight to a stream. It uses EXPECT and
  // null checks because ASSERT can't be used in a function that returns a value.
  std::string Raw() {
    StreamHandle* s = nullptr;
    EXPECT_EQ(OpenStream(root_, name_, 0, &s), S_OK);
    std::string out = s != nullptr ? ReadAll(s) : "";
    if (s != nullptr) {
      CloseStream(s);
    }
    return out;
  }
  // The ASSERT leaves this helper only, not the test that called it; after a failed close root_
  // stays set.
  void CloseRoot() {
    ASSERT_EQ(CloseStorage(root_), S_OK);
    root_ = nullptr;
  }
  // Declared before file_, whose initializer uses it. TearDown runs before the members are
  // destroyed, so the root is closed before the folder goes.
  vyrtest::TempDir dir_;
  std::string file_ = dir_ / "p.cf";
  StorageHandle* root_ = nullptr;
  // A set's name has 27 characters, the 0x0005 mark and 26 more, and then the terminator.
  wchar_t name_[28];
};

TEST(PropSetNames, FormatIdsAndNames) {
  const uint8_t zero[16] = {};
  wchar_t n[28];
  CfFmtIdToName(zero, n);
  // The literal is in two pieces because a hex escape takes in every hex digit that follows, and
  // both "A" and "a" are hex digits.
  EXPECT_EQ(std::wstring(n), std::wstring(L"\x05") + L"AaaaaaaaAaaaaaaaAaaaaaaaAa");
  for (uint32_t seed = 0; seed < 20; ++seed) {
    std::string p = Pattern(16, seed);
    uint8_t id[16];
    memcpy(id, p.data(), 16);
    CfFmtIdToName(id, n);
    uint8_t back[16];
    CfNameToFmtId(27, n, back);
    EXPECT_EQ(memcmp(id, back, 16), 0) << seed;
  }
  uint8_t out[16];
  // One character short of a full name: the id must come back as zeros. Since out starts
  // uninitialized, the comparison also shows that all 16 bytes were written.
  CfNameToFmtId(26, n, out);
  EXPECT_EQ(memcmp(out, zero, 16), 0);
}

TEST_F(PropSetTest, StreamLayoutAsWritten) {
  CfPropSet* set = nullptr;
  ASSERT_EQ(CfPropSetCreate(root_, kFmt, name_, nullptr, 0, &set), S_OK);
  // No values at all, yet the stream gets its fixed parts. The 108 bytes add up as 48 before the
  // section, 8 for its size and count, 24 for three pairs, 8 of gap, 16 for the two fixed values
  // and 4 for an empty dictionary's count.
  ASSERT_EQ(CfPropSetWrite(set, 0, nullptr, 2), S_OK);
  ASSERT_EQ(CfPropSetClose(set), S_OK);
  EXPECT_EQ(Raw().size(), 108u);

  ASSERT_EQ(CfPropSetOpen(root_, kFmt, name_, 0, &set), S_OK);
  CfPropValue v{L"ab", 0, VT_BLOB, 5, const_cast<char*>("12345")};
  ASSERT_EQ(CfPropSetWrite(set, 1, &v, 2), S_OK);
  // With no buffer, a read only reports type and size. The name "ab" was given id 2, the first id
  // passed to the write, so the value can be asked for by either.
  CfPropValue early{nullptr, 2, 0, 0, nullptr};
  ASSERT_EQ(CfPropSetRead(set, &early), S_OK) << "read through the handle that wrote";
  EXPECT_EQ(early.size, 5u);
  ASSERT_EQ(CfPropSetClose(set), S_OK);
  std::string b = Raw();
  ASSERT_EQ(CfPropSetOpen(root_, kFmt, name_, CFPROP_READONLY, &set), S_OK);
  ASSERT_EQ(b.size(), 148u);
  // The section starts at 48 with its length and pair count: 48 + 100 is the whole stream of 148
  // bytes.
  EXPECT_EQ(U32(b, 48), 100u);
  EXPECT_EQ(U32(b, 52), 4u);
  // Pairs of id and offset, the offsets counted from the section's start. The dictionary, id 0 at
  // offset 64, is therefore at 48 + 64 = 112 in the stream, and value 2 at 48 + 84 = 132.
  const uint32_t pairs[] = {1, 48, 0x80000000u, 56, 0, 64, 2, 84};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(U32(b, 56 + 4 * i), pairs[i]) << i;
  }
  // The dictionary: one entry, id 2, a length of 3 that counts the terminator, the UTF-16 name,
  // and two zero bytes that bring 18 up to a multiple of four.
  EXPECT_EQ(Hex(b.substr(112, 20)), "01000000" "02000000" "03000000" "610062000000" "0000");
  // The value: type, length 5, the bytes, then three bytes of padding that the length leaves out.
  EXPECT_EQ(Hex(b.substr(132, 16)), "41000000" "05000000" "3132333435" "000000");

  for (CfPropValue q : {CfPropValue{L"ab", 0, 0, 0, nullptr}, CfPropValue{nullptr, 2, 0, 0, nullptr}}) {
    ASSERT_EQ(CfPropSetRead(set, &q), S_OK);
    EXPECT_EQ(q.type, VT_BLOB);
    EXPECT_EQ(q.size, 5u);
    char buf[5];
    q.buffer = buf;
    // One byte too few must be refused rather than cut short; the exact size then works.
    q.size = 4;
    EXPECT_EQ(CfPropSetRead(set, &q), CF_E_SMALLBUFFER);
    q.size = 5;
    ASSERT_EQ(CfPropSetRead(set, &q), S_OK);
    EXPECT_EQ(std::string(buf, 5), "12345");
  }
  // Ids 1 and 0x80000000 are in the stream's pair table, but a read answers for them as it does
  // for id 3, which isn't there.
  for (uint32_t id : {1u, 0x80000000u, 3u}) {
    CfPropValue q{nullptr, id, 0, 0, nullptr};
    EXPECT_EQ(CfPropSetRead(set, &q), S_FALSE) << id;
  }
  ASSERT_EQ(CfPropSetClose(set), S_OK);
}

// Every type, named and unnamed, in a non-simple set and a simple one, read
// back by us after reopening and by olefile.
TEST_F(PropSetTest, ValuesReadBackByUsAndOlefile) {
  const uint8_t cls[16] = {9, 8, 7};
  int16_t i2 = -1234;
  uint32_t ui4 = 0xA1B2C3D4u;
  std::string blob = Pattern(1001, 2);
  std::string bstr = std::string("h\0i\0!\0", 6) + std::string(4, '\0');  // UTF-16 text, 4 zero bytes
  std::string big = Pattern(9000, 3);
  // Large enough to be written from its own buffer, of a length that needs
  // padding before the value after it.
  std::string large = Pattern(65537, 5);
  std::vector<CfPropValue> vals = {
      {nullptr, 5, VT_I2, 2, &i2},
      {L"Count", 0, VT_UI4, 4, &ui4},
      {L"Blob", 0, VT_BLOB, static_cast<uint32_t>(blob.size()), blob.data()},
      {L"Large", 0, VT_BLOB, static_cast<uint32_t>(large.size()), large.data()},
      {nullptr, 7, VT_BSTR, static_cast<uint32_t>(bstr.size()), bstr.data()},
      {L"Image", 0, VT_STREAM, static_cast<uint32_t>(big.size()), big.data()},
  };
  CfPropSet* set = nullptr;
  ASSERT_EQ(CfPropSetCreate(root_, kFmt, name_, cls, CFPROP_NONSIMPLE, &set), S_OK);
  // Named values take ids from 100 in the order given, while unnamed ones keep their own and use
  // none up: Count 100, Blob 101, Large 102, Image 103.
  ASSERT_EQ(CfPropSetWrite(set, static_cast<uint32_t>(vals.size()), vals.data(), 100), S_OK);
  ASSERT_EQ(CfPropSetClose(set), S_OK);

  const uint8_t fmt2[16] = {1};
  wchar_t name2[28];
  CfFmtIdToName(fmt2, name2);
  ASSERT_EQ(CfPropSetCreate(root_, fmt2, name2, nullptr, 0, &set), S_OK);
  EXPECT_EQ(CfPropSetWrite(set, 1, &vals[5], 2), CF_E_INVALIDARG) << "a simple set has no value streams";
  // Only the first five, which leaves out the VT_STREAM value just refused.
  ASSERT_EQ(CfPropSetWrite(set, 5, vals.data(), 2), S_OK);
  ASSERT_EQ(CfPropSetClose(set), S_OK);

  ASSERT_EQ(CfPropSetOpen(root_, kFmt, name_, CFPROP_READONLY, &set), S_OK);
  uint8_t got[16];
  ASSERT_EQ(CfPropSetGetClass(set, got), S_OK);
  EXPECT_EQ(memcmp(got, cls, 16), 0);
  // Reads twice: first without a buffer for the type and size, then into a string of that size,
  // with q.size still as the first call set it.
  auto read = [&](const wchar_t* n, uint32_t id, uint32_t type) {
    CfPropValue q{n, id, 0, 0, nullptr};
    EXPECT_EQ(CfPropSetRead(set, &q), S_OK);
    EXPECT_EQ(q.type, type);
    std::string out(q.size, '\0');
    q.buffer = out.data();
    EXPECT_EQ(CfPropSetRead(set, &q), S_OK);
    return out;
  };
  EXPECT_EQ(read(nullptr, 5, VT_I2), std::string(reinterpret_cast<char*>(&i2), 2));
  EXPECT_EQ(read(L"Count", 0, VT_UI4), std::string(reinterpret_cast<char*>(&ui4), 4));
  EXPECT_EQ(read(nullptr, 100, VT_UI4), std::string(reinterpret_cast<char*>(&ui4), 4)) << "named ids count from the first id";
  EXPECT_TRUE(read(L"Blob", 0, VT_BLOB) == blob);
  EXPECT_TRUE(read(L"Large", 0, VT_BLOB) == large);
  EXPECT_EQ(read(nullptr, 7, VT_BSTR), bstr);
  EXPECT_TRUE(read(L"Image", 0, VT_STREAM) == big);
  CfPropValue q{L"count", 0, 0, 0, nullptr};
  EXPECT_EQ(CfPropSetRead(set, &q), S_FALSE) << "names compare exactly";
  ASSERT_EQ(CfPropSetClose(set), S_OK);
  // The file must be closed before another process reads it.
  CloseRoot();

  std::string script = vyrtest::SourceDir() + "/cfstorage/tests/peers/prop_dump.py";
  // The name as narrow text for the command line: the mark, then the other 26 characters, one byte
  // each.
  std::string u8(name_[0] == 5 ? "\x05" : "");
  for (int k = 1; k < 27; ++k) {
    u8 += static_cast<char>(name_[k]);
  }
  // A non-simple set is a storage, and its properties are in the stream CONTENTS inside it.
  vyrtest::ProcessResult r = vyrtest::RunProcess({"/usr/bin/python3", script, file_, u8 + "/CONTENTS"});
  ASSERT_EQ(r.status, 0) << r.err;
  // olefile lists the dictionary's and the stream value's ids too; they
  // carry no value it can read.
  std::istringstream lines(r.out);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    // rfind from position 0 matches only at the line's start, and the tab ends the id, so "103"
    // can't match a longer number.
    if (line.rfind("0\t", 0) != 0 && line.rfind("103\t", 0) != 0) {
      kept += line + "\n";
    }
  }
  std::ostringstream want;
  // Ids 1 and 2147483648 aren't among the values passed in; the set writes them itself.
  want << "1\tint\t1200\n"
       << "5\tint\t-1234\n"
       << "7\tbytes\t" << Hex("hi!") << "\n"
       << "100\tint\t" << ui4 << "\n"
       << "101\tbytes\t" << Hex(blob) << "\n"
       << "102\tbytes\t" << Hex(large) << "\n"
       << "2147483648\tint\t1033\n";
  EXPECT_EQ(kept, want.str());
}

TEST_F(PropSetTest, DamagedSetsAreRefused) {
  CfPropSet* set = nullptr;
  ASSERT_EQ(CfPropSetCreate(root_, kFmt, name_, nullptr, 0, &set), S_OK);
  CfPropValue v{L"ab", 0, VT_BLOB, 5, const_cast<char*>("12345")};
  ASSERT_EQ(CfPropSetWrite(set, 1, &v, 2), S_OK);
  ASSERT_EQ(CfPropSetClose(set), S_OK);
  const std::string good = Raw();

  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    HRESULT want;
  };
  // Offsets follow the layout of this same one-value set: 52 is the pair count, 84 the offset in
  // the fourth pair (56 + 3 * 8 + 4), 112 the dictionary's count and 120 its first name's length.
  const Case cases[] = {
      {"version 1", 0, 0x0001FFFEu, CF_E_CORRUPT},
      {"two sections", 24, 2, CF_E_SECTIONS},
      {"other format id", 28, 0x12345678u, CF_E_CORRUPT},
      {"pair count past the stream", 52, 0x10000000u, CF_E_CORRUPT},
      {"section past the stream", 44, 0x7FFFFFF0u, CF_E_CORRUPT},
      {"dictionary count past the stream", 112, 0x40000000u, CF_E_CORRUPT},
      {"zero-length name", 120, 0, CF_E_CORRUPT},
      {"huge name", 120, 0x7FFFFFFFu, CF_E_CORRUPT},
      {"value past the stream", 84, 0x00FFFFFFu, CF_E_CORRUPT},
  };
  for (const Case& c : cases) {
    // Each case starts from the good bytes, so only one field is wrong at a time. The length stays
    // the same, so writing from the start replaces the whole stream.
    std::string bad = good;
    SetU32(bad, c.at, c.value);
    StreamHandle* s = nullptr;
    ASSERT_EQ(OpenStream(root_, name_, 0, &s), S_OK);
    ASSERT_EQ(WriteAll(s, bad), S_OK);
    ASSERT_EQ(CloseStream(s), S_OK);
    EXPECT_EQ(CfPropSetOpen(root_, kFmt, name_, 0, &set), c.want) << c.what;
  }
  // The format id starts at byte 28, so 27 bytes end just before it.
  for (size_t len : {size_t{0}, size_t{1}, size_t{27}}) {
    StreamHandle* s = nullptr;
    ASSERT_EQ(OpenStream(root_, name_, 0, &s), S_OK);
    ASSERT_EQ(SetStreamSize(s, len), S_OK);
    ASSERT_EQ(CloseStream(s), S_OK);
    HRESULT hr = CfPropSetOpen(root_, kFmt, name_, 0, &set);
    EXPECT_EQ(hr, len == 0 ? S_OK : CF_E_CORRUPT) << len;
    if (SUCCEEDED(hr)) {
      CfPropInfo info;
      CfPropEnum* e = nullptr;
      EXPECT_EQ(CfPropSetEnumFirst(set, &info, &e), CF_E_NOMORE) << "an empty stream is an empty set";
      EXPECT_EQ(CfPropSetClose(set), S_OK);
    }
  }
}

TEST_F(PropSetTest, RefusedWritesLeaveTheSet) {
  CfPropSet* set = nullptr;
  ASSERT_EQ(CfPropSetCreate(root_, kFmt, name_, nullptr, CFPROP_NONSIMPLE, &set), S_OK);
  std::string img = "image";
  CfPropValue v[2] = {{L"x", 0, VT_BLOB, 3, const_cast<char*>("abc")},
                      {L"img", 0, VT_STREAM, 5, img.data()}};
  ASSERT_EQ(CfPropSetWrite(set, 2, v, 2), S_OK);
  ASSERT_EQ(CfPropSetClose(set), S_OK);
  // Opens the storage and stream afresh, and is called only while the set is closed, before and
  // after the refused writes.
  auto contents = [&] {
    StorageHandle* inner = nullptr;
    EXPECT_EQ(OpenStorage(root_, name_, 0, &inner), S_OK);
    StreamHandle* st = nullptr;
    EXPECT_EQ(OpenStream(inner, L"CONTENTS", 0, &st), S_OK);
    std::string out = ReadAll(st);
    CloseStream(st);
    CloseStorage(inner);
    return out;
  };
  const std::string before = contents();
  ASSERT_EQ(CfPropSetOpen(root_, kFmt, name_, 0, &set), S_OK);
  // Each of these breaks one rule: a type that isn't accepted, the id the set uses itself, an id
  // above 0x80000000, a length without data, and a VT_BSTR of only two bytes.
  CfPropValue lp{nullptr, 2, 30, 1, const_cast<char*>("z")};
  CfPropValue reserved{nullptr, 1, VT_UI4, 4, const_cast<char*>("zzzz")};
  CfPropValue high{nullptr, 0x80000001u, VT_UI4, 4, const_cast<char*>("zzzz")};
  CfPropValue noData{nullptr, 3, VT_BLOB, 4, nullptr};
  CfPropValue shortBstr{nullptr, 3, VT_BSTR, 2, const_cast<char*>("zz")};
  for (CfPropValue* bad : {&lp, &reserved, &high, &noData, &shortBstr}) {
    // The good value goes first, so a write that stored values as it checked them would leave a
    // trace for the final comparison to find.
    CfPropValue both[2] = {v[0], *bad};
    EXPECT_EQ(CfPropSetWrite(set, 2, both, 2), CF_E_INVALIDARG);
  }
  EXPECT_EQ(CfPropSetWrite(set, 2, v, 2), CF_E_EXISTS) << "the value stream is there already";
  CfPropValue q{L"x", 0, 0, 0, nullptr};
  EXPECT_EQ(CfPropSetRead(set, &q), S_OK);
  EXPECT_EQ(q.size, 3u);
  ASSERT_EQ(CfPropSetClose(set), S_OK);
  EXPECT_EQ(contents(), before);
}

TEST_F(PropSetTest, EnumerationAndCloseWithAnEnumeratorOpen) {
  CfPropSet* set = nullptr;
  ASSERT_EQ(CfPropSetCreate(root_, kFmt, name_, nullptr, 0, &set), S_OK);
  // With first id 10, "one" becomes 10 and "two" 11. The enumeration below gives 10, 9, 11, which
  // is the order written and not the order of ids.
  uint32_t a = 1;
  CfPropValue v[3] = {{L"one", 0, VT_UI4, 4, &a}, {nullptr, 9, VT_UI4, 4, &a}, {L"two", 0, VT_UI4, 4, &a}};
  ASSERT_EQ(CfPropSetWrite(set, 3, v, 10), S_OK);
  CfPropInfo info{};
  CfPropEnum* e = nullptr;
  ASSERT_EQ(CfPropSetEnumFirst(set, &info, &e), S_OK);
  EXPECT_EQ(std::wstring(info.name), L"one");
  EXPECT_EQ(info.id, 10u);
  // The name belongs to the caller, who frees it; for an unnamed value it is null.
  free(info.name);
  // Closing succeeds with the enumerator still open: the set handle is refused from here on, but
  // the enumerator goes on to the end.
  ASSERT_EQ(CfPropSetClose(set), S_OK);
  CfPropValue q{nullptr, 9, 0, 0, nullptr};
  EXPECT_EQ(CfPropSetRead(set, &q), CF_E_BADHANDLE) << "close pending";
  ASSERT_EQ(CfPropSetEnumNext(e, &info), S_OK);
  EXPECT_EQ(info.name, nullptr);
  EXPECT_EQ(info.id, 9u);
  ASSERT_EQ(CfPropSetEnumNext(e, &info), S_OK);
  EXPECT_EQ(info.id, 11u);
  free(info.name);
  EXPECT_EQ(CfPropSetEnumNext(e, &info), CF_E_NOMORE);
  EXPECT_EQ(CfPropSetEnumClose(e), S_OK);
  EXPECT_EQ(CfPropSetEnumClose(e), CF_E_BADHANDLE);
  StreamHandle* s = nullptr;
  EXPECT_EQ(OpenStream(root_, name_, 0, &s), S_OK) << "the last enumerator closed the set's stream";
  CloseStream(s);
  EXPECT_EQ(CfPropSetDelete(root_, kFmt, name_), S_OK);
  EXPECT_EQ(CfPropSetDelete(root_, kFmt, name_), CF_E_NOTFOUND);
  EXPECT_EQ(CfPropSetOpen(root_, kFmt, name_, 0, &set), CF_E_NOTFOUND);
}

TEST_F(PropSetTest, TheSetsOfAStorageAreListedWithTheirFormatIds) {
  const uint8_t second[16] = {0xD5, 0xCD, 0xD5, 0x02, 0x2E, 0x9C, 0x10, 0x1B, 0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};
  wchar_t secondName[28];
  CfFmtIdToName(second, secondName);
  // Starts at something other than zero, so that the 0 below must have been written by the call.
  uint32_t count = 9;
  ASSERT_EQ(CfPropSetList(root_, &count, nullptr, nullptr), S_OK);
  EXPECT_EQ(count, 0u);
  // A simple set, a non-simple one (a storage), and elements that only look
  // alike: a plain stream, a 27-character name without the 0x0005 mark, and
  // a marked name one character short.
  for (const auto& [id, name, flags] : {std::tuple{kFmt, name_, 0u}, std::tuple{second, secondName, CFPROP_NONSIMPLE}}) {
    CfPropSet* set = nullptr;
    ASSERT_EQ(CfPropSetCreate(root_, id, name, nullptr, flags, &set), S_OK);
    ASSERT_EQ(CfPropSetClose(set), S_OK);
  }
  ASSERT_EQ(PutStream(root_, L"plain", "x"), S_OK);
  ASSERT_EQ(PutStream(root_, std::wstring(27, L'A'), "x"), S_OK);
  // Keeps the mark and drops the last character, which leaves 26.
  ASSERT_EQ(PutStream(root_, std::wstring(name_).substr(0, 26), "x"), S_OK);

  wchar_t** names = nullptr;
  // A pointer to 16-byte arrays: all ids are in one block and take one free, while each name is
  // freed on its own before the array that holds them.
  uint8_t(*ids)[16] = nullptr;
  ASSERT_EQ(CfPropSetList(root_, &count, &names, &ids), S_OK);
  ASSERT_EQ(count, 2u);
  // A map, so the test doesn't depend on the order in which the sets are listed.
  std::map<std::wstring, std::string> got;
  for (uint32_t i = 0; i < count; ++i) {
    got[names[i]] = std::string(reinterpret_cast<const char*>(ids[i]), 16);
    free(names[i]);
  }
  free(names);
  free(ids);
  EXPECT_EQ(got, (std::map<std::wstring, std::string>{
                     {name_, std::string(reinterpret_cast<const char*>(kFmt), 16)},
                     {secondName, std::string(reinterpret_cast<const char*>(second), 16)}}));
  // Either array may be left out.
  ASSERT_EQ(CfPropSetList(root_, &count, nullptr, &ids), S_OK);
  EXPECT_EQ(count, 2u);
  free(ids);
  EXPECT_EQ(CfPropSetList(nullptr, &count, nullptr, nullptr), CF_E_BADHANDLE);
  EXPECT_EQ(CfPropSetList(root_, nullptr, nullptr, nullptr), CF_E_INVALIDARG);
}

// A large value read in parts, as a record is: each part reads its own bytes
// once, not the value's length again nor the sector it shares with the part
// before it.
TEST_F(PropSetTest, AValueReadInPartsReadsEachSectorOnce) {
  const std::string large = Pattern(1 << 20, 7);
  CfPropValue v{L"Record", 0, VT_BLOB, static_cast<uint32_t>(large.size()), const_cast<char*>(large.data())};
  CfPropSet* set = nullptr;
  ASSERT_EQ(CfPropSetCreate(root_, kFmt, name_, nullptr, 0, &set), S_OK);
  ASSERT_EQ(CfPropSetWrite(set, 1, &v, 2), S_OK);
  ASSERT_EQ(CfPropSetClose(set), S_OK);
  ASSERT_EQ(CloseStorage(root_), S_OK);
  root_ = nullptr;

  // The file is reopened through a medium that counts the bytes read.
  const MediumDescriptor counting = vyrtest::ReadCountingMedium();
  void* medium = nullptr;
  ASSERT_EQ(OpenMedium(file_, WQCFM_ACCESS_READ, WQCFM_OPEN_EXISTING, &medium), S_OK);
  ASSERT_EQ(OpenFileStore(W(file_).c_str(), medium, &counting, 1, &root_), S_OK);
  ASSERT_EQ(CfPropSetOpen(root_, kFmt, name_, CFPROP_READONLY, &set), S_OK);
  // Reset after the opens, so that only the reads of the value are counted.
  vyrtest::g_mediumReadBytes = 0;
  constexpr uint32_t kPart = 16 * 1024;
  std::string got(large.size(), '\0');
  // 1 MiB in parts of 16 KiB makes 64 reads, each finding the value by name and taking its bytes
  // from offset at.
  for (uint32_t at = 0; at < large.size(); at += kPart) {
    CfPropValue q{L"Record", 0, 0, kPart, got.data() + at};
    ASSERT_EQ(CfPropSetReadPart(set, &q, at), S_OK) << at;
  }
  // Taken before the closes, so nothing they read can count.
  const uint64_t read = vyrtest::g_mediumReadBytes;
  EXPECT_EQ(CfPropSetClose(set), S_OK);
  EXPECT_EQ(CloseStorage(root_), S_OK);  // before the medium's descriptor goes
  root_ = nullptr;
  EXPECT_TRUE(got == large);
  // The value and the FAT sectors of its chain (512-byte sectors, 128
  // links each): 16 KiB.
  EXPECT_LE(read, large.size() + 16 * 1024) << "parts of " << kPart << " bytes";
}

}  // namespace

}  // namespace propset_test
