// Files of the extended variant: 576-byte directory entries, four to a
// 4096-byte sector, names of up to 255 characters.
#include "cftest.h"
#include "engine/engine.h"

namespace extended_test {

using namespace cftest;
using namespace cfformat;

namespace {

constexpr uint32_t kFlags = kCreateExtended | kCreateBigSectors;

// Byte offset in the file of directory entry id, when the directory's
// sectors are 1, 2, ... in the order the chain gives.
struct DirLayout {
  std::vector<uint32_t> sectors;
  size_t At(uint32_t id) const { return (size_t{sectors[id / 4]} + 1) * 4096 + (id % 4) * kXEntrySize; }
};

DirLayout ReadDirLayout(const std::string& b) {
  DirLayout d;
  d.sectors = Raw(b).DirSectors();
  return d;
}

bool AllZero(const std::string& b, size_t at, size_t n) {
  return b.substr(at, n).find_first_not_of('\0') == std::string::npos;
}

std::wstring Repeat(size_t n, wchar_t c) { return std::wstring(n, c); }

class ExtendedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateFile(Path(), kFlags, &root_), S_OK); }
  void TearDown() override {
    if (root_ != nullptr) {
      EXPECT_EQ(CloseStorage(root_), S_OK);
    }
  }
  std::string Path() const { return dir_ / "x.cf"; }
  std::string Bytes() const { return vyrtest::ReadFile(Path()); }
  // The file's length short of the zeros written ahead of its growth.
  uint64_t InUse() const {
    cfengine::FileStore* fs = root_->head.fs;
    return uint64_t{fs->medium.slotCount - cfengine::UnusedZeros(fs)} * fs->sectorSize;
  }

  vyrtest::TempDir dir_;
  StorageHandle* root_ = nullptr;
};

TEST_F(ExtendedTest, EntriesFillFourSlotsThenTheDirectoryGrows) {
  std::string b = Bytes();
  ASSERT_EQ(b.size(), 3u * 4096);
  size_t sector1 = 2 * 4096;
  EXPECT_EQ(U16(b, sector1 + kXEntNameLength), 22);
  EXPECT_EQ(static_cast<uint8_t>(b[sector1 + kXEntType]), kTypeRoot);
  EXPECT_EQ(b.find_first_not_of('\0', sector1 + kXEntrySize), std::string::npos);

  const wchar_t* names[] = {L"a", L"bb", L"ccc", L"dddd"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(PutStream(root_, names[i], "x"), S_OK);
    b = Bytes();
    sector1 = Raw(b).EntryAt(0);
    size_t at = Raw(b).EntryAt(static_cast<uint32_t>(i + 1));
    EXPECT_EQ(U16(b, at), static_cast<uint16_t>(names[i][0])) << i;
    EXPECT_EQ(static_cast<uint8_t>(b[at + kXEntType]), kTypeStream) << i;
    EXPECT_EQ(U16(b, at + kXEntNameLength), (wcslen(names[i]) + 1) * 2) << i;
  }
  EXPECT_EQ(U32(b, kHdrDirSectorCount), 1u);
  EXPECT_TRUE(AllZero(b, sector1 + 4 * kXEntrySize, 4096 - 4 * kXEntrySize))
      << "the tail of a directory sector is zero";

  ASSERT_EQ(PutStream(root_, names[3], "x"), S_OK);
  b = Bytes();
  EXPECT_EQ(U32(b, kHdrDirSectorCount), 2u);
  DirLayout d = ReadDirLayout(b);
  ASSERT_EQ(d.sectors.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(b[d.At(4) + kXEntType]), kTypeStream);
  for (uint32_t id = 5; id < 8; ++id) {
    EXPECT_EQ(static_cast<uint8_t>(b[d.At(id) + kXEntType]), kTypeFree) << id;
    EXPECT_EQ(U32(b, d.At(id) + kXEntLeft), kNoStream) << id;
    EXPECT_EQ(U32(b, d.At(id) + kXEntChild), kNoStream) << id;
  }
  EXPECT_EQ(Names(root_), (std::vector<std::wstring>{L"a", L"bb", L"ccc", L"dddd"}));
}

TEST_F(ExtendedTest, LongNames) {
  std::wstring longest = Repeat(255, L'n');
  ASSERT_EQ(PutStream(root_, longest, "data"), S_OK);
  EXPECT_EQ(GetStream(root_, longest), "data");
  ASSERT_EQ(Names(root_), std::vector<std::wstring>{longest});
  StreamHandle* s = nullptr;
  EXPECT_EQ(CreateStream(root_, Repeat(256, L'n').c_str(), 0, &s), CF_E_BADNAME);
  // A character outside the basic plane counts two units.
  EXPECT_EQ(CreateStream(root_, (Repeat(254, L'n') + L"\U0001F600").c_str(), 0, &s), CF_E_BADNAME);
  ASSERT_EQ(DestroyElement(root_, longest.c_str()), S_OK);
  EXPECT_TRUE(Names(root_).empty());

  // Names that differ only after the 32nd character are different elements.
  std::wstring a = Repeat(40, L'q');
  std::wstring b = a;
  b[34] = L'z';
  ASSERT_EQ(PutStream(root_, a, "A"), S_OK);
  ASSERT_EQ(PutStream(root_, b, "B"), S_OK);
  EXPECT_EQ(GetStream(root_, a), "A");
  EXPECT_EQ(GetStream(root_, b), "B");
  EXPECT_EQ(Names(root_).size(), 2u);

  // A standard file keeps its 31-character limit.
  StorageHandle* std = nullptr;
  ASSERT_EQ(CreateFile(dir_ / "s.cf", kCreateBigSectors, &std), S_OK);
  EXPECT_EQ(CreateStream(std, Repeat(32, L'n').c_str(), 0, &s), CF_E_BADNAME);
  EXPECT_EQ(CloseStorage(std), S_OK);
}

TEST_F(ExtendedTest, RenameToAShortNameClearsTheWholeField) {
  ASSERT_EQ(PutStream(root_, Repeat(200, L'w'), "x"), S_OK);
  ASSERT_EQ(RenameElement(root_, Repeat(200, L'w').c_str(), L"a"), S_OK);
  std::string b = Bytes();
  size_t at = Raw(b).EntryAt(1);
  EXPECT_EQ(U16(b, at), 'a');
  EXPECT_EQ(U16(b, at + kXEntNameLength), 4);
  EXPECT_TRUE(AllZero(b, at + 2, kXEntNameBytes - 2));
  EXPECT_EQ(GetStream(root_, L"a"), "x");
}

TEST_F(ExtendedTest, DestroyingAStorageRemovesChildrenWithLongNames) {
  StorageHandle* sub = nullptr;
  ASSERT_EQ(CreateStorage(root_, L"sub", 0, &sub), S_OK);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(PutStream(sub, Repeat(100, static_cast<wchar_t>(L'a' + i)), Pattern(20000, i)), S_OK);
  }
  ASSERT_EQ(CloseStorage(sub), S_OK);
  const uint64_t full = InUse();
  ASSERT_EQ(DestroyElement(root_, L"sub"), S_OK);
  EXPECT_TRUE(Names(root_).empty());
  // The freed sectors take the same amount of data again without growth
  // but for a few sectors: the places the last two headers gave the
  // directory and tables stay free until a later header is on the disk,
  // and a commit's moves that no hole left between the streams takes whole
  // go after the last sector in use.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(PutStream(root_, Repeat(100, static_cast<wchar_t>(L'a' + i)), Pattern(20000, i + 10)), S_OK);
  }
  EXPECT_LE(InUse(), full + 6 * 4096);
}

TEST_F(ExtendedTest, CompactionKeepsTheVariant) {
  ASSERT_EQ(PutStream(root_, Repeat(255, L'k'), Pattern(50000, 1)), S_OK);
  ASSERT_EQ(PutStream(root_, L"gone", Pattern(50000, 2)), S_OK);
  ASSERT_EQ(DestroyElement(root_, L"gone"), S_OK);
  ASSERT_EQ(FlushFileStore(root_, 0), S_OK);
  std::string b = Bytes();
  EXPECT_EQ(static_cast<uint8_t>(b[7]), kExtendedSignatureLast);
  EXPECT_EQ(U16(b, kHdrSectorShift), 12);
  StorageInfo info;
  ASSERT_EQ(GetStorageInfo(root_, &info), S_OK);
  EXPECT_EQ(info.flags & (kFlagExtended | kFlagBigSectors), kFlagExtended | kFlagBigSectors);
  EXPECT_EQ(GetStream(root_, Repeat(255, L'k')), Pattern(50000, 1));
  EXPECT_LT(b.size(), 120000u) << "the destroyed stream's sectors are gone";
}

TEST(ExtendedRefusals, ExtendedNeedsBigSectors) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  EXPECT_EQ(CreateFile(dir / "a.cf", kCreateExtended, &root), CF_E_INVALIDARG);
  EXPECT_EQ(root, nullptr);
  // An extended signature over a 512-byte layout does not open.
  ASSERT_EQ(CreateFile(dir / "s.cf", 0, &root), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  std::string b = vyrtest::ReadFile(dir / "s.cf");
  b[7] = static_cast<char>(kExtendedSignatureLast);
  vyrtest::WriteFile(dir / "s.cf", b);
  EXPECT_EQ(OpenFile(dir / "s.cf", 1, &root), CF_E_BADHEADER);
}

}  // namespace

}  // namespace extended_test
