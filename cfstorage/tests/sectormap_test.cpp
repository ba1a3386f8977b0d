// The sector map: every slot of a file claimed by the structure olefile
// says owns it, chains of streams counted by their owner, a sector two
// chains share reported as such, and raw slot reads.
#include <map>
#include <set>
#include <sstream>

#include "cfstorage/cfapi.h"
#include "cftest.h"

namespace sectormap_test {

using namespace cftest;
using namespace cfformat;

namespace {

// Slot kinds as python3-olefile's FAT reads them: FAT, DIFAT, free, and the
// directory's and each stream's chains.
std::map<uint32_t, std::string> PeerKinds(const std::string& file) {
  // Olefile numbers sectors from the one after the header, so its sector s is slot s + 1. For
  // example, 10240 bytes in 512-byte sectors give n = 19, covering slots 1 to 19. Streams under
  // 4096 bytes are left out because they live in the mini stream, whose own chain belongs to the
  // root entry (type 5). A sector in use that no chain reaches prints nothing.
  const std::string program =
      "import sys, olefile\n"
      "o = olefile.OleFileIO(sys.argv[1])\n"
      "fat = o.fat\n"
      "n = o._filesize // o.sectorsize - 1\n"
      "for s in range(n):\n"
      "  v = fat[s] if s < len(fat) else 0xFFFFFFFF\n"
      "  if v == 0xFFFFFFFD: print(s + 1, 'fat')\n"
      "  elif v == 0xFFFFFFFC: print(s + 1, 'difat')\n"
      "  elif v == 0xFFFFFFFF: print(s + 1, 'free')\n"
      "def chain(s):\n"
      "  while s < 0xFFFFFFFA:\n"
      "    yield s\n"
      "    s = fat[s]\n"
      "for s in chain(o.first_dir_sector): print(s + 1, 'dir')\n"
      "for s in chain(o.first_mini_fat_sector): print(s + 1, 'minifat')\n"
      "for i, e in enumerate(o.direntries):\n"
      "  if e is not None and (e.entry_type == 5 or e.size >= 4096 and e.entry_type == 2):\n"
      "    for s in chain(e.isectStart): print(s + 1, 'stream%d' % i)\n";
  vyrtest::ProcessResult r = vyrtest::RunProcess({"/usr/bin/python3", "-c", program, file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<uint32_t, std::string> kinds;
  std::istringstream lines(r.out);
  uint32_t slot = 0;
  std::string kind;
  while (lines >> slot >> kind) {
    // A later line for the same slot replaces the earlier one.
    kinds[slot] = kind;
  }
  return kinds;
}

// Turns our numeric kinds into the words the olefile script prints, so the two can be compared as
// strings. Kinds without a counterpart there, such as 0, 1 and 8, come out as "kind" and the
// number.
std::string OurKind(const SectorMap* m, uint32_t slot) {
  switch (m->kinds[slot]) {
    case 2:
      return "difat";
    case 3:
      return "fat";
    case 4:
      return "minifat";
    case 5:
      return "dir";
    case 6:
      // The owner is the directory entry's index, the same number the script takes from its
      // position in direntries.
      return "stream" + std::to_string(m->owner[slot]);
    case 7:
      return "free";
    default:
      return "kind" + std::to_string(m->kinds[slot]);
  }
}

TEST(SectorMap, EverySlotAsOlefileSeesIt) {
  for (uint32_t flags : {0u, kCreateBigSectors, kCreateBigSectors | kCreateExtended}) {
    SCOPED_TRACE(flags);
    vyrtest::TempDir dir;
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(dir / "m.cf", flags, &root), S_OK);
    for (int i = 0; i < 9; ++i) {
      // Sizes run from 700 to 24700 in steps of 3000. The first two, 700 and 3700, fall below 4096
      // and go to the mini stream; the others, s4 with 12700 bytes among them, have chains of
      // their own.
      ASSERT_EQ(PutStream(root, L"s" + std::to_wstring(i), Pattern(static_cast<size_t>(700 + i * 3000), i)), S_OK);
    }
    ASSERT_EQ(DestroyElement(root, L"s4"), S_OK);  // a freed chain
    SectorMap* m = nullptr;
    ASSERT_EQ(WQCFB_MapSectors(root, 1 | 2 | 4, &m), S_OK);
    EXPECT_EQ(m->kinds[0], 1u) << "the header";
    EXPECT_EQ(m->elementCount, 9u) << "root and eight streams";
    // Each stream's chain: as many sectors as its size needs.
    for (uint32_t e = 0; e < m->elementCount; ++e) {
      const ElementInfo& info = m->elements[e];
      if (info.type == kTypeStream && info.size > 4096) {
        // Rounds up to whole sectors: 6700 bytes in 512-byte sectors need 14.
        EXPECT_EQ(info.chainSectorCount, (info.size + m->sectorSize - 1) / m->sectorSize) << e;
      }
    }
    // The run with kCreateExtended is not compared with olefile; the remaining checks still cover
    // it.
    if (flags == kCreateBigSectors || flags == 0) {
      std::map<uint32_t, std::string> peer = PeerKinds(dir / "m.cf");
      ASSERT_FALSE(peer.empty());
      // Starts at 1 because slot 0 is the header, which the script does not print. A slot the
      // script says nothing about must be unclaimed on our side too.
      for (uint32_t slot = 1; slot < m->slotCount; ++slot) {
        auto it = peer.find(slot);
        EXPECT_EQ(OurKind(m, slot), it == peer.end() ? std::string("kind0") : it->second) << "slot " << slot;
      }
    }
    // Claim numbers count up within each kind; a stream sector's is its
    // place in its chain.
    std::map<uint32_t, uint32_t> last;
    std::map<uint32_t, std::set<uint32_t>> places;
    for (uint32_t slot = 0; slot < m->slotCount; ++slot) {
      if (m->kinds[slot] == 6) {
        places[m->owner[slot]].insert(m->order[slot]);
      } else {
        // Counting starts at 1 for each kind, in slot order. Stream sectors are kept apart because
        // a chain need not run in slot order.
        EXPECT_EQ(m->order[slot], ++last[m->kinds[slot]]) << "slot " << slot;
      }
    }
    for (const auto& [owner, set] : places) {
      // Places count from 1, so the largest equals the number of places only if none is missing:
      // 1, 2, 4 would give 4 against 3.
      EXPECT_EQ(*set.rbegin(), set.size()) << "chain of entry " << owner;
    }
    WQCFB_FreeSectorMap(m);

    uint8_t* buf = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(WQCFB_ReadSlot(root, 0, &buf, &size), S_OK);
    EXPECT_EQ(memcmp(buf, "\xD0\xCF\x11\xE0", 4), 0);
    free(buf);
    StorageInfo si;
    ASSERT_EQ(GetStorageInfo(root, &si), S_OK);
    // The file size divided by the slot size is the number of slots, hence the first index past
    // the end: 20 slots are numbered 0 to 19, and 20 is refused.
    EXPECT_EQ(WQCFB_ReadSlot(root, static_cast<uint32_t>(si.size / size), &buf, &size), CF_E_SECTOR_RANGE);
    EXPECT_EQ(WQCFB_ReadSlot(root, 0, nullptr, &size), CF_E_INVALIDARG);
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
}

// Two streams whose entries name the same first sector.
TEST(SectorMap, ASectorOfTwoChains) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "d.cf", 0, &root), S_OK);
  // At 9000 bytes both streams are above the 4096 limit, so their start sectors are ordinary
  // sectors and not places in the mini stream.
  ASSERT_EQ(PutStream(root, L"a", Pattern(9000, 1)), S_OK);
  ASSERT_EQ(PutStream(root, L"b", Pattern(9000, 2)), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  std::string b = vyrtest::ReadFile(dir / "d.cf");
  // Entries 1 and 2 of directory sector 0.
  size_t a = Raw(b).EntryAt(1);
  size_t bb = Raw(b).EntryAt(2);
  // Points the second entry at the first one's chain. This is done on the closed file's bytes,
  // then written back and opened again.
  SetU32(b, bb + kEntStartSector, U32(b, a + kEntStartSector));
  vyrtest::WriteFile(dir / "d.cf", b);
  ASSERT_EQ(OpenFile(dir / "d.cf", 1, &root), S_OK);
  SectorMap* m = nullptr;
  ASSERT_EQ(WQCFB_MapSectors(root, 0, &m), S_OK);
  // The entry holds a sector number, and the slot is one higher because the header takes slot 0.
  // Kind 8 marks a sector claimed by more than one chain.
  EXPECT_EQ(m->kinds[U32(b, a + kEntStartSector) + 1], 8u);
  uint32_t unclaimed = 0;
  for (uint32_t slot = 0; slot < m->slotCount; ++slot) {
    unclaimed += m->kinds[slot] == 0;
  }
  EXPECT_GT(unclaimed, 0u) << "b's own sectors are named by no chain now";
  WQCFB_FreeSectorMap(m);
  EXPECT_EQ(WQCFB_MapSectors(nullptr, 0, &m), CF_E_BADHANDLE);
  ASSERT_EQ(CloseStorage(root), S_OK);
}

}  // namespace

}  // namespace sectormap_test
