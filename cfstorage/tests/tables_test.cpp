// Allocation table sectors in memory: table sectors that follow one another
// on the medium are read together, and what is read never replaces a table
// sector the cache already holds.
#include "cftest.h"
#include "engine/engine.h"

namespace tables_test {

using namespace cftest;
using namespace cfformat;

namespace {

// Drops every table sector held, as the cache does when it grows too large
// (it keeps only changed ones, and there are none here).
void DropHeldTables(FileStore* fs) {
  ASSERT_TRUE(fs->fat.table.dirty.empty());
  fs->fat.table.byIndex.clear();
  fs->fat.table.last = nullptr;
  fs->fat.table.lastIndex = 0xFFFFFFFFu;
  fs->fat.table.bytes = 0;
}

// Reading table sector 1 brings the sectors after it along; sector 2,
// changed in memory and not yet written, must stay as changed, and every
// link read along must be the one the file holds.
TEST(TableReads, ATableSectorHeldIsNeverReplacedByOneReadBesideIt) {
  vyrtest::TempDir dir;
  const std::string path = dir / "t.cf";
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, L"s", Pattern(512u << 10, 3)), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  const std::string bytes = vyrtest::ReadFile(path);
  ASSERT_EQ(U16(bytes, kHdrSectorShift), 9u);
  ASSERT_GE(U32(bytes, kHdrFatSectorCount), 4u);
  // The case needs table sectors 1, 2 and 3 side by side on the medium.
  const uint32_t fat1 = U32(bytes, kHdrDifat + 4);
  ASSERT_EQ(U32(bytes, kHdrDifat + 8), fat1 + 1);
  ASSERT_EQ(U32(bytes, kHdrDifat + 12), fat1 + 2);
  auto link = [&](uint32_t s) {
    return U32(bytes, (size_t{U32(bytes, kHdrDifat + 4 * (s / 128))} + 1) * 512 + 4 * (s % 128));
  };

  ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
  FileStore* fs = root->head.fs;
  DropHeldTables(fs);
  const uint32_t changed = 2 * 128 + 5;
  ASSERT_EQ(FatLink(fs, kEndOfChain, changed), S_OK);  // table sector 2, changed
  for (uint32_t s : {128u + 5, 128u + 127, 3 * 128u + 1}) {
    uint32_t next = 0;
    EXPECT_EQ(FatNext(fs, s, &next), link(s) >= 0xFFFFFFFBu ? S_FALSE : S_OK) << s;
    EXPECT_EQ(next, link(s)) << s;
  }
  uint32_t next = 0;
  EXPECT_EQ(FatNext(fs, changed, &next), S_FALSE);
  EXPECT_EQ(next, kEndOfChain);
  EXPECT_EQ(CloseStorage(root), S_OK);
}

}  // namespace

}  // namespace tables_test
