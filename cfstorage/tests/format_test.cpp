// The layout on the medium: new files, header checks at opening, table
// growth, and corrupt tables that must end in an error, never a hang.
#include <sys/stat.h>
#include <unistd.h>

#include "cftest.h"

namespace format_test {

using namespace cftest;
using namespace cfformat;

namespace {

struct NewFileCase {
  uint32_t flags;
  size_t size;
  uint32_t sectorSize;
  uint16_t major;
  uint16_t shift;
  uint32_t dirCount;
  uint8_t lastSignatureByte;
  uint32_t entryShift;  // where the fields after the name begin, past the standard entry's
};

TEST(CompoundFileFormat, NewFileLayout) {
  const NewFileCase cases[] = {
      {0, 1536, 512, 3, 9, 0, 0xE1, 0},
      {kCreateBigSectors, 12288, 4096, 4, 12, 1, 0xE1, 0},
      {kCreateExtended | kCreateBigSectors, 12288, 4096, 4, 12, 1, 0xE2, kXEntShift},
  };
  for (const NewFileCase& c : cases) {
    vyrtest::TempDir dir;
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(dir / "n.cf", c.flags, &root), S_OK) << c.flags;
    ASSERT_EQ(CloseStorage(root), S_OK);
    std::string b = vyrtest::ReadFile(dir / "n.cf");
    ASSERT_EQ(b.size(), c.size);
    EXPECT_EQ(static_cast<uint8_t>(b[7]), c.lastSignatureByte);
    EXPECT_EQ(U16(b, kHdrMinorVersion), 0x3E);
    EXPECT_EQ(U16(b, kHdrMajorVersion), c.major);
    EXPECT_EQ(U16(b, kHdrByteOrder), 0xFFFE);
    EXPECT_EQ(U16(b, kHdrSectorShift), c.shift);
    EXPECT_EQ(U16(b, kHdrMiniSectorShift), 6);
    EXPECT_EQ(U32(b, kHdrDirSectorCount), c.dirCount);
    EXPECT_EQ(U32(b, kHdrFatSectorCount), 1u);
    EXPECT_EQ(U32(b, kHdrFirstDirSector), 1u);
    EXPECT_EQ(U32(b, kHdrMiniCutoff), 4096u);
    EXPECT_EQ(U32(b, kHdrFirstMiniFatSector), kEndOfChain);
    EXPECT_EQ(U32(b, kHdrFirstDifatSector), kEndOfChain);
    EXPECT_EQ(U32(b, kHdrDifat), 0u);
    EXPECT_EQ(U32(b, kHdrDifat + 4), kFreeSect);
    EXPECT_EQ(b.find_first_not_of('\0', 512), c.sectorSize) << "header slot is zero after byte 512";
    size_t fat = c.sectorSize;
    EXPECT_EQ(U32(b, fat), kFatSect);
    EXPECT_EQ(U32(b, fat + 4), kEndOfChain);
    for (size_t i = 2; i < c.sectorSize / 4; ++i) {
      ASSERT_EQ(U32(b, fat + 4 * i), kFreeSect) << i;
    }
    size_t d = 2 * c.sectorSize + c.entryShift;
    EXPECT_EQ(U16(b, d + kEntNameLength), 22);
    EXPECT_EQ(b[d + kEntType], kTypeRoot);
    EXPECT_EQ(U32(b, d + kEntChild), kNoStream);
    EXPECT_EQ(U32(b, d + kEntStartSector), kEndOfChain);
    EXPECT_NE(U32(b, d + kEntCreationTime), 0u);
    EXPECT_EQ(b.find_first_not_of('\0', d + 128), std::string::npos) << "free entries are zero";
  }
}

// Header fields we refuse, each applied to a valid new file.
struct HeaderCase {
  const char* what;
  size_t offset;
  uint32_t value;
  int width;
};

TEST(CompoundFileFormat, OpeningChecksTheHeader) {
  const HeaderCase cases[] = {
      {"signature", 0, 0x00, 1},
      {"last signature byte", 7, 0xE3, 1},
      {"sector shift 2", kHdrSectorShift, 2, 2},
      {"version 3 with shift 12", kHdrSectorShift, 12, 2},
      {"version 4 with shift 9", kHdrMajorVersion, 4, 2},
      {"version 5", kHdrMajorVersion, 5, 2},
      {"mini shift 7", kHdrMiniSectorShift, 7, 2},
      {"cutoff 4095", kHdrMiniCutoff, 4095, 4},
      {"no directory chain", kHdrFirstDirSector, kEndOfChain, 4},
      {"more FAT sectors than the medium", kHdrFatSectorCount, 1000, 4},
      {"more DIFAT sectors than the medium", kHdrDifatSectorCount, 1000, 4},
  };
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "good.cf", 0, &root), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  const std::string good = vyrtest::ReadFile(dir / "good.cf");
  for (const HeaderCase& c : cases) {
    std::string b = good;
    if (c.width == 1) {
      b[c.offset] = static_cast<char>(c.value);
    } else if (c.width == 2) {
      SetU16(b, c.offset, static_cast<uint16_t>(c.value));
    } else {
      SetU32(b, c.offset, c.value);
    }
    vyrtest::WriteFile(dir / "bad.cf", b);
    root = nullptr;
    EXPECT_EQ(OpenFile(dir / "bad.cf", 1, &root), CF_E_BADHEADER) << c.what;
    EXPECT_EQ(root, nullptr);
  }
  vyrtest::WriteFile(dir / "short.cf", good.substr(0, 300));
  EXPECT_EQ(OpenFile(dir / "short.cf", 1, &root), CF_E_BADHEADER);
}

TEST(CompoundFileFormat, ExtendedSignatureSetsTheFlag) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "e.cf", kCreateExtended | kCreateBigSectors, &root), S_OK);
  StorageInfo info;
  ASSERT_EQ(GetStorageInfo(root, &info), S_OK);
  EXPECT_EQ(info.flags, kFlagExtended | kFlagBigSectors);
  EXPECT_EQ(info.sectorSize, 4096u);
  EXPECT_EQ(info.miniStreamCutoff, 4096u);
  EXPECT_EQ(info.size, 12288u);
  ASSERT_EQ(CloseStorage(root), S_OK);
}

// Growing past the first FAT sector's 128 sectors adds FAT sector 1 at
// sector 128, marked as a FAT sector by its own first entry; growing past
// 109 FAT sectors adds the first DIFAT sector, chained from the header.
// A stream that grows by megabytes gets its FAT sectors added together, so
// its data runs are not cut every 127 sectors.
TEST(CompoundFileFormat, FatAndDifatGrowth) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "g.cf", 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, L"s", Pattern(130 * 512, 7)), S_OK);
  std::string b = vyrtest::ReadFile(dir / "g.cf");
  EXPECT_EQ(U32(b, kHdrFatSectorCount), 2u);
  EXPECT_EQ(U32(b, kHdrDifat + 4), 128u);
  EXPECT_EQ(U32(b, (128 + 1) * 512), kFatSect);
  EXPECT_EQ(U32(b, kHdrDifatSectorCount), 0u);

  // 109 FAT sectors describe 109 * 128 sectors.
  ASSERT_EQ(PutStream(root, L"t", Pattern(109 * 128 * 512, 8)), S_OK);
  b = vyrtest::ReadFile(dir / "g.cf");
  ASSERT_EQ(U32(b, kHdrDifatSectorCount), 1u);
  const uint32_t d = U32(b, kHdrFirstDifatSector);
  const uint32_t fatCount = U32(b, kHdrFatSectorCount);
  ASSERT_GT(fatCount, 109u);
  const size_t dAt = (size_t{d} + 1) * 512;
  ASSERT_LE(dAt + 512, b.size());
  EXPECT_EQ(U32(b, dAt + 127 * 4), kEndOfChain);
  // Where FAT sector k lies, from the header or the DIFAT sector.
  auto fatSector = [&](uint32_t k) { return k < 109 ? U32(b, kHdrDifat + 4 * k) : U32(b, dAt + 4 * (k - 109)); };
  auto fat = [&](uint32_t s) { return U32(b, (size_t{fatSector(s / 128)} + 1) * 512 + 4 * (s % 128)); };
  EXPECT_EQ(U32(b, dAt + 4 * (fatCount - 109)), kFreeSect);
  EXPECT_EQ(fat(d), kDifSect);
  std::vector<bool> table(b.size() / 512, false);
  for (uint32_t k = 0; k < fatCount; ++k) {
    ASSERT_LT(fatSector(k), table.size()) << k;
    EXPECT_EQ(fat(fatSector(k)), kFatSect) << k;
    table[fatSector(k)] = true;
  }
  table[d] = true;
  // Between the table sectors added for t lie runs of at least 1 MiB.
  std::vector<uint32_t> runs;
  uint32_t run = 0;
  for (uint32_t s = 130; s + 1 < table.size(); ++s) {
    if (table[s]) {
      if (run > 0) {
        runs.push_back(run);
      }
      run = 0;
    } else {
      ++run;
    }
  }
  ASSERT_GE(runs.size(), 2u);
  for (size_t i = 1; i < runs.size(); ++i) {
    EXPECT_GE(runs[i], 2048u) << "run " << i;
  }
  ASSERT_EQ(CloseStorage(root), S_OK);

  ASSERT_EQ(OpenFile(dir / "g.cf", 1, &root), S_OK);
  EXPECT_TRUE(Same(GetStream(root, L"t"), Pattern(109 * 128 * 512, 8)));
  EXPECT_TRUE(Same(GetStream(root, L"s"), Pattern(130 * 512, 7)));
  ASSERT_EQ(CloseStorage(root), S_OK);
}

// Sector numbers of the chain of stream name in root, read from the raw file.
std::vector<uint32_t> RawChain(const std::string& b, uint32_t start) { return Raw(b).Chain(start); }

TEST(CompoundFileFormat, CorruptChainsEndInErrors) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "c.cf", 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, L"big", Pattern(20 * 512, 3)), S_OK);
  ASSERT_EQ(PutStream(root, L"small", Pattern(300, 4)), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  const std::string good = vyrtest::ReadFile(dir / "c.cf");
  // Directory entry of "big" is 1.
  const Raw raw(good);
  uint32_t start = U32(good, raw.EntryAt(1) + kEntStartSector);
  std::vector<uint32_t> chain = RawChain(good, start);
  ASSERT_EQ(chain.size(), 20u);

  struct Case {
    const char* what;
    uint32_t sector;
    uint32_t value;
    uint64_t size;  // 0: unchanged
    HRESULT expected;
    bool withoutIndex;  // also expected when walks go without the index
  };
  const size_t bigSize = raw.EntryAt(1) + kEntSize;
  const uint32_t past = static_cast<uint32_t>(good.size() / 512 + 10);
  const Case cases[] = {
      // A loop is seen however short, with the index or without it.
      {"short loop back to the start", chain[10], chain[0], 0, CF_E_CORRUPT, true},
      // (a size beyond the medium is refused at the open: stream_test)
      {"loop in a stream as long as the medium", chain[19], chain[0], good.size(), CF_E_CORRUPT, true},
      {"self reference", chain[5], chain[5], 0, CF_E_CORRUPT, true},
      {"FATSECT inside the chain", chain[3], kFatSect, 0, CF_E_CORRUPT, true},
      {"FREESECT inside the chain", chain[3], kFreeSect, 0, CF_E_CORRUPT, true},
      {"chain shorter than the size", chain[7], kEndOfChain, 0, CF_E_READ, true},
      {"sector past the end of the medium", chain[2], past, 0, CF_E_SECTOR_RANGE, true},
  };
  for (const Case& c : cases) {
    std::string b = good;
    SetU32(b, raw.FatAt(c.sector), c.value);
    if (c.size != 0) {
      SetU32(b, bigSize, static_cast<uint32_t>(c.size));
    }
    vyrtest::WriteFile(dir / "bad.cf", b);
    for (bool indexed : {true, false}) {
      if (!indexed && !c.withoutIndex) {
        continue;
      }
      SetChainIndexEnabled(indexed);
      ASSERT_EQ(OpenFile(dir / "bad.cf", 1, &root), S_OK) << c.what;
      StreamHandle* s = nullptr;
      ASSERT_EQ(OpenStream(root, L"big", 0, &s), S_OK);
      std::string buf(c.size != 0 ? c.size : 20 * 512, '\0');
      HRESULT hr = S_OK;
      uint32_t got = 0;
      // In small pieces and in one go: both walk the whole chain.
      for (uint32_t i = 0; i < buf.size() && SUCCEEDED(hr); i += 100) {
        hr = ReadStream(s, buf.data(), 100, &got);
      }
      EXPECT_EQ(hr, c.expected) << c.what << " indexed " << indexed;
      EXPECT_EQ(SeekStream(s, 0, 0, nullptr), S_OK);
      EXPECT_EQ(ReadStream(s, buf.data(), static_cast<uint32_t>(buf.size()), &got), c.expected)
          << c.what << " indexed " << indexed;
      EXPECT_EQ(CloseStream(s), S_OK);
      EXPECT_TRUE(Same(GetStream(root, L"small"), Pattern(300, 4))) << c.what;
      EXPECT_EQ(CloseStorage(root), S_OK);
    }
  }
  SetChainIndexEnabled(true);

  // A directory chain that loops on itself.
  const uint32_t dir0 = raw.DirSectors().at(0);
  std::string b = good;
  SetU32(b, raw.FatAt(dir0), dir0);
  vyrtest::WriteFile(dir / "bad.cf", b);
  EXPECT_EQ(OpenFile(dir / "bad.cf", 1, &root), CF_E_CORRUPT);
  // A directory chain that goes round through two sectors.
  b = good;
  SetU32(b, raw.FatAt(dir0), chain[0]);
  SetU32(b, raw.FatAt(chain[0]), dir0);
  vyrtest::WriteFile(dir / "bad.cf", b);
  EXPECT_EQ(OpenFile(dir / "bad.cf", 1, &root), CF_E_CORRUPT);
}

// Mini chains are walked without the index: a loop in one must end the read
// with an error, not spin on the sector it came back to or hand out the same
// bytes twice.
TEST(CompoundFileFormat, LoopingMiniChainsEndInErrors) {
  alarm(120);  // a spin is a failure, not a stuck run
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "m.cf", 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, L"first", Pattern(200, 5)), S_OK);
  ASSERT_EQ(PutStream(root, L"small", Pattern(640, 4)), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  const std::string good = vyrtest::ReadFile(dir / "m.cf");
  const Raw raw(good);
  const size_t miniFat = raw.MiniFatAt(0);
  std::vector<uint32_t> chain;
  for (uint32_t m = U32(good, raw.EntryAt(2) + kEntStartSector); m <= kMaxRegSect && chain.size() < 100;
       m = U32(good, miniFat + 4 * m)) {
    chain.push_back(m);
  }
  ASSERT_EQ(chain.size(), 10u);
  struct Case {
    const char* what;
    size_t from;
    size_t to;
  };
  const Case cases[] = {
      {"self reference", 1, 1},
      {"two-sector circle", 3, 2},
      {"back to the start", 8, 0},
      {"self reference near the end", 8, 8},
  };
  for (const Case& c : cases) {
    std::string b = good;
    SetU32(b, miniFat + 4 * chain[c.from], chain[c.to]);
    vyrtest::WriteFile(dir / "bad.cf", b);
    for (bool indexed : {true, false}) {
      SetChainIndexEnabled(indexed);
      ASSERT_EQ(OpenFile(dir / "bad.cf", 1, &root), S_OK) << c.what;
      StreamHandle* s = nullptr;
      ASSERT_EQ(OpenStream(root, L"small", 0, &s), S_OK);
      std::string buf(640, '\0');
      HRESULT hr = S_OK;
      uint32_t got = 0;
      for (uint32_t i = 0; i < buf.size() && SUCCEEDED(hr); i += 10) {
        hr = ReadStream(s, buf.data() + i, 10, &got);
      }
      EXPECT_EQ(hr, CF_E_CORRUPT) << c.what << " in pieces, indexed " << indexed;
      for (uint64_t at : {uint64_t{0}, uint64_t{600}}) {
        EXPECT_EQ(SeekStream(s, at, 0, nullptr), S_OK);
        EXPECT_EQ(ReadStream(s, buf.data(), static_cast<uint32_t>(buf.size()), &got), CF_E_CORRUPT)
            << c.what << " from " << at << ", indexed " << indexed;
      }
      EXPECT_EQ(CloseStream(s), S_OK);
      EXPECT_TRUE(Same(GetStream(root, L"first"), Pattern(200, 5))) << c.what;
      EXPECT_EQ(CloseStorage(root), S_OK);
    }
  }
  SetChainIndexEnabled(true);
  alarm(0);
}

TEST(CompoundFileFormat, IncompleteLastSlot) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "i.cf", 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, L"big", Pattern(5000, 3)), S_OK);
  // Compacted, the stream's sectors come last.
  ASSERT_EQ(WQCFB_Flush(root, 0), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  std::string b = vyrtest::ReadFile(dir / "i.cf");
  ASSERT_EQ(Raw(b).Chain(U32(b, Raw(b).EntryAt(1) + kEntStartSector)).back(), b.size() / 512 - 2);
  b.resize(b.size() - 100);
  vyrtest::WriteFile(dir / "i.cf", b);
  ASSERT_EQ(OpenFile(dir / "i.cf", 1, &root), S_OK);
  StreamHandle* s = nullptr;
  ASSERT_EQ(OpenStream(root, L"big", 0, &s), S_OK);
  std::string buf(5000, '\0');
  uint32_t got = 0;
  EXPECT_EQ(ReadStream(s, buf.data(), 5000, &got), CF_E_SECTOR_RANGE);
  EXPECT_EQ(CloseStream(s), S_OK);
  EXPECT_EQ(CloseStorage(root), S_OK);
}

}  // namespace

namespace {

// After allocations moved the search to a later FAT sector, a sector freed
// in FAT sector 0 is the next one handed out.
TEST(CompoundFileFormat, FreedSectorsBringTheSearchBack) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "f.cf", 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, L"early", Pattern(5000, 1)), S_OK);
  ASSERT_EQ(PutStream(root, L"large", Pattern(6 * 128 * 512, 2)), S_OK);
  std::string b = vyrtest::ReadFile(dir / "f.cf");
  uint32_t early = U32(b, Raw(b).EntryAt(1) + kEntStartSector);
  ASSERT_LT(early, 128u);
  ASSERT_GE(U32(b, kHdrFatSectorCount), 6u);
  ASSERT_EQ(DestroyElement(root, L"early"), S_OK);
  ASSERT_EQ(PutStream(root, L"later", Pattern(5000, 3)), S_OK);
  ElementInfo info;
  ASSERT_EQ(StatElement(root, L"later", &info), S_OK);
  EXPECT_EQ(info.startSector, early) << "the new stream took the freed sectors";
  EXPECT_TRUE(Same(GetStream(root, L"later"), Pattern(5000, 3)));
  ASSERT_EQ(CloseStorage(root), S_OK);
}

}  // namespace

}  // namespace format_test
