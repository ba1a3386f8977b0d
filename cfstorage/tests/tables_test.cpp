// Allocation table sectors in memory: table sectors that follow one another
// on the medium are read together, and what is read never replaces a table
// sector the cache already holds.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "cfstorage/cfapi.h"
#include "cftest.h"
#include "engine/engine.h"
#include "read_counting_medium.h"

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


// Writes of the medium between two syncs, each as its offset and length.
std::vector<std::vector<std::pair<uint64_t, uint32_t>>> g_groups;

// Contiguous stretches of the medium a group wrote, the header left out.
size_t Stretches(std::vector<std::pair<uint64_t, uint32_t>> writes) {
  std::sort(writes.begin(), writes.end());
  size_t n = 0;
  uint64_t end = 0;
  for (const auto& [at, length] : writes) {
    if (at == 0) {
      continue;
    }
    n += n == 0 || at != end ? 1 : 0;
    end = at + length;
  }
  return n;
}

// A commit moves its changed directory and table sectors, the sectors the
// directory grew by, the mini stream sector its small stream's data went
// to, and the last sector of an open stream a small write changed, with
// the one before it the write filled (also when a batch ends the
// operation), to sectors no header names, and writes
// them in one stretch, not one a sector, and nothing else but the header:
// into a hole that takes them all where single free sectors come first, or
// after the last sector in use where the holes together cannot take them,
// also where the moves change several sectors of the table. Where the
// hole takes the first commit's stretch, it lies inside the file as it
// was. The file reads back whole.
struct MovesCase {
  const char* what;
  int singles;         // single free sectors between streams
  size_t holeSectors;  // a hole after them, 0 for none
  size_t checked;      // commits whose stretches count
  bool batched;        // each small stream in a batch of its own
  int appends;         // 0: a small stream a step; 1: and a small write to an open stream; 2: that write alone
  int empties = 0;     // empty streams a step besides, enough to grow the directory by a sector
  size_t bulkSectors = 0;  // a stream kept at the start, to make the file this large
  uint32_t appendBytes = 100;  // each small write's
  bool intoHole = false;       // the first commit's stretch goes into the hole
};

void CheckMoves(const MovesCase& c) {
  vyrtest::TempDir dir;
  const std::string path = dir / "m.cf";
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(path, kCreateBigSectors, &root), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  MediumDescriptor recording = *WQCFM_FileMedium();
  recording.WriteAt = [](void* h, const void* data, uint32_t n, uint32_t* done, uint64_t at) {
    g_groups.back().push_back({at, n});
    return WQCFM_FileMedium()->WriteAt(h, data, n, done, at);
  };
  int (*const sync)(int) = g_commitSync;
  g_commitSync = [](int) {
    g_groups.emplace_back();
    return 0;
  };
  g_groups.assign(1, {});
  void* h = nullptr;
  ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
  ASSERT_EQ(OpenFileStore(nullptr, h, &recording, 0, &root), S_OK);
  std::map<std::wstring, std::string> kept = {{L"mini", Pattern(100, 1)}, {L"tail", Pattern(3 * 4096, 3)}};
  ASSERT_EQ(PutStream(root, L"mini", kept[L"mini"]), S_OK);
  if (c.bulkSectors > 0) {
    kept[L"bulk"] = Pattern(c.bulkSectors * 4096, 4);
    ASSERT_EQ(PutStream(root, L"bulk", kept[L"bulk"]), S_OK);
  }
  for (int i = 0; i < c.singles + 1; ++i) {
    const std::wstring y = L"y" + std::to_wstring(i);
    kept[y] = Pattern(4096, 30 + i);
    ASSERT_EQ(PutStream(root, L"x" + std::to_wstring(i), Pattern(4096, 10 + i)), S_OK);
    ASSERT_EQ(PutStream(root, y, kept[y]), S_OK);
  }
  if (c.holeSectors > 0) {
    ASSERT_EQ(PutStream(root, L"hole", Pattern(c.holeSectors * 4096, 2)), S_OK);
  }
  ASSERT_EQ(PutStream(root, L"tail", kept[L"tail"]), S_OK);
  for (int i = 0; i < c.singles; ++i) {
    ASSERT_EQ(DestroyElement(root, (L"x" + std::to_wstring(i)).c_str()), S_OK);
  }
  kept[L"x" + std::to_wstring(c.singles)] = Pattern(4096, 10 + c.singles);
  if (c.holeSectors > 0) {
    ASSERT_EQ(DestroyElement(root, L"hole"), S_OK);
  }
  // Two commits more, and no header names the freed sectors any longer.
  for (int i = 0; i < 2; ++i) {
    const std::wstring name = L"p" + std::to_wstring(i);
    kept[name] = Pattern(40, 40 + i);
    ASSERT_EQ(PutStream(root, name, kept[name]), S_OK);
  }
  // A stream whose last sector is partly filled and named by the header.
  StreamHandle* log = nullptr;
  uint32_t done = 0;
  if (c.appends > 0) {
    kept[L"log"] = Pattern(4096 + 900, 60);
    ASSERT_EQ(CreateStream(root, L"log", 0, &log), S_OK);
    ASSERT_EQ(WriteStream(log, kept[L"log"].data(), 4996, &done), S_OK);
    ASSERT_EQ(PutStream(root, L"p2", Pattern(40, 42)), S_OK);
    kept[L"p2"] = Pattern(40, 42);
  }
  const uint64_t sizeBefore = vyrtest::ReadFile(path).size();
  g_groups.assign(1, {});
  for (int i = 0; i < 3; ++i) {
    const std::wstring name = L"m" + std::to_wstring(i);
    ASSERT_EQ(c.batched ? BeginBatch(root) : S_OK, S_OK);
    if (c.appends < 2) {
      kept[name] = Pattern(40, 50 + i);
      ASSERT_EQ(PutStream(root, name, kept[name]), S_OK);
    }
    for (int e = 0; e < c.empties; ++e) {
      const std::wstring empty = L"e" + std::to_wstring(i) + L"." + std::to_wstring(e);
      kept[empty] = "";
      ASSERT_EQ(PutStream(root, empty, ""), S_OK);
    }
    if (c.appends > 0) {
      const std::string more = Pattern(c.appendBytes, 70 + i);
      ASSERT_EQ(WriteStream(log, more.data(), c.appendBytes, &done), S_OK);
      kept[L"log"] += more;
    }
    ASSERT_EQ(c.batched ? EndBatch(root) : S_OK, S_OK);
  }
  g_groups.emplace_back();  // what the close writes is no commit
  EXPECT_EQ(log != nullptr ? CloseStream(log) : S_OK, S_OK);
  EXPECT_EQ(CloseStorage(root), S_OK);
  g_commitSync = sync;
  size_t commits = 0;
  for (size_t g = 0; g + 1 < g_groups.size() && commits < c.checked; ++g) {
    if (Stretches(g_groups[g]) == 0) {
      continue;
    }
    ++commits;
    std::string where;
    for (const auto& [at, n] : g_groups[g]) {
      where += " " + std::to_string(at) + "+" + std::to_string(n);
    }
    EXPECT_EQ(Stretches(g_groups[g]), 1u) << c.what << ", commit " << g << ":" << where;
    if (commits == 1 && c.intoHole) {
      uint64_t end = 0;
      for (const auto& [at, n] : g_groups[g]) {
        end = at > 0 ? std::max<uint64_t>(end, at + n) : end;  // the header's write aside
      }
      EXPECT_LE(end, sizeBefore) << c.what << ", commit " << g << ":" << where;
    }
  }
  EXPECT_EQ(commits, c.checked) << c.what;

  ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
  EXPECT_EQ(Names(root).size(), kept.size()) << c.what;
  for (const auto& [name, data] : kept) {
    EXPECT_TRUE(Same(GetStream(root, name), data)) << c.what << ": " << std::string(name.begin(), name.end());
  }
  EXPECT_EQ(CloseStorage(root), S_OK);
}

TEST(CommitMoves, GoTogetherInOneStretch) {
  const MovesCase cases[] = {
      {"a hole that takes them all", 12, 40, 6, false, 0, 0, 0, 100, true},
      {"holes too few to take them", 1, 0, 6, false, 0},
      {"a batch for each stream", 12, 40, 3, true, 0},
      {"small writes to an open stream", 12, 40, 3, false, 2, 0, 0, 100, true},
      {"a small write to an open stream in each batch", 12, 40, 3, true, 1},
      {"small writes with holes too few", 1, 0, 3, true, 1},
      {"a directory that grows in each batch", 12, 40, 3, true, 1, 40},
      {"a file whose table takes two sectors", 12, 1100, 3, true, 1},
      {"a file whose table takes two sectors, no hole", 1, 0, 3, true, 1, 0, 1100},
      {"small writes that fill a sector and go on into the next", 12, 40, 3, false, 2, 0, 0, 4000},
      {"the same in batches", 12, 40, 3, true, 1, 0, 0, 4000},
  };
  for (const MovesCase& c : cases) {
    CheckMoves(c);
  }
}

// A small write's last sector waits in the stream's buffer for the batch's
// commit. Whatever follows it in the batch and would pass over that buffer
// (or read the medium beneath it) finds the write on the medium first, and
// the file reads back with it.
TEST(CommitMoves, WhatFollowsASmallWriteInABatchKeepsIt) {
  const std::string first = Pattern(4096 + 900, 80);
  struct Step {
    const char* what;
    bool reopens;  // the stream is opened again by force afterwards
    std::function<void(StreamHandle*, const std::string&, std::string*)> run;
  };
  const Step steps[] = {
      {"the stream closed", false, [](StreamHandle*, const std::string&, std::string*) {}},
      {"a read of whole sectors", false,
       [](StreamHandle* s, const std::string&, std::string* want) {
         std::string got(4 * 4096, '\0');
         uint32_t done = 0;
         ASSERT_EQ(SeekStream(s, 0, 0, nullptr), S_OK);
         ASSERT_EQ(ReadStream(s, got.data(), 4 * 4096, &done), S_OK);
         got.resize(done);
         EXPECT_TRUE(Same(got, *want));
       }},
      {"a write elsewhere", false,
       [](StreamHandle* s, const std::string&, std::string* want) {
         const std::string head = Pattern(10, 82);
         uint32_t done = 0;
         ASSERT_EQ(SeekStream(s, 0, 0, nullptr), S_OK);
         ASSERT_EQ(WriteStream(s, head.data(), 10, &done), S_OK);
         want->replace(0, 10, head);
       }},
      {"a larger size", false,
       [](StreamHandle* s, const std::string&, std::string* want) {
         ASSERT_EQ(SetStreamSize(s, 3 * 4096 + 7), S_OK);
         want->resize(3 * 4096 + 7, '\0');
       }},
      {"the medium read where the stream says", false,
       [](StreamHandle* s, const std::string& path, std::string* want) {
         uint64_t at = 0, length = 0;
         ASSERT_EQ(MapStreamRange(s, 4096, &at, &length), S_OK);
         const std::string bytes = vyrtest::ReadFile(path);
         ASSERT_GE(bytes.size(), at + 1000);
         EXPECT_TRUE(Same(bytes.substr(at, 1000), want->substr(4096, 1000)));
       }},
      {"the stream opened again by force", true, [](StreamHandle*, const std::string&, std::string*) {}},
  };
  // A write that ends in the last sector, and one that fills it and ends
  // in the next.
  for (const uint32_t bytes : {100u, 3300u}) {
  const std::string small = Pattern(bytes, 81);
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.what) + ", " + std::to_string(bytes) + " bytes");
    vyrtest::TempDir dir;
    const std::string path = dir / "w.cf";
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path, kCreateBigSectors, &root), S_OK);
    StreamHandle* s = nullptr;
    ASSERT_EQ(CreateStream(root, L"log", 0, &s), S_OK);
    ASSERT_EQ(WriteAll(s, first), S_OK);
    std::string want = first + small;
    ASSERT_EQ(BeginBatch(root), S_OK);
    uint32_t done = 0;
    ASSERT_EQ(WriteStream(s, small.data(), bytes, &done), S_OK);
    step.run(s, path, &want);
    if (step.reopens) {
      StreamHandle* again = nullptr;
      ASSERT_EQ(OpenStream(root, L"log", kOpenForce, &again), S_OK);
      EXPECT_TRUE(Same(ReadAll(again), want));
      EXPECT_EQ(CloseStream(again), S_OK);
    }
    EXPECT_EQ(CloseStream(s), S_OK);
    ASSERT_EQ(EndBatch(root), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
    ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
    EXPECT_TRUE(Same(GetStream(root, L"log"), want));
    EXPECT_EQ(CloseStorage(root), S_OK);
  }
  }
}

uint64_t SizeOnDisk(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A commit that grows a file gives it zeroed room ahead, and the commits
// after it land there without growing the file again; the close cuts what
// no sector took. Beside it, the same session on a medium that is no file
// on disk, which gets no room ahead: the file ends no larger than that one.
TEST(FileGrowth, CommitsLandInRoomZeroedAheadAndTheCloseCutsWhatIsLeft) {
  struct Case {
    const char* what;
    uint32_t flags;
    size_t bytes;  // each stream's
  };
  const Case cases[] = {
      {"4 KiB sectors, streams of two sectors", kCreateBigSectors, 5000},
      {"4 KiB sectors, small streams", kCreateBigSectors, 1500},
      {"512-byte sectors, streams of ten sectors", 0, 5000},
      {"512-byte sectors, small streams", 0, 1500},
  };
  for (const Case& c : cases) {
    vyrtest::TempDir dir;
    MediumDescriptor plain = *WQCFM_FileMedium();
    wcscpy(plain.name, L"PLAIN");
    struct Side {
      std::string path;
      const MediumDescriptor* desc;
      StorageHandle* root = nullptr;
      int grew = 0;  // commits that grew the file
    };
    Side sides[] = {{dir / "ahead.cf", WQCFM_FileMedium()}, {dir / "plain.cf", &plain}};
    for (Side& side : sides) {
      ASSERT_EQ(CreateFile(side.path, c.flags, &side.root), S_OK);
      ASSERT_EQ(CloseStorage(side.root), S_OK);
      void* h = nullptr;
      ASSERT_EQ(OpenMedium(side.path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
      ASSERT_EQ(OpenFileStore(nullptr, h, side.desc, 0, &side.root), S_OK);
    }
    std::map<std::string, std::string> want;
    for (int i = 0; i < 40; ++i) {
      const std::string name = "s" + std::to_string(i);
      want[name] = Pattern(c.bytes, 7 + i);
      for (Side& side : sides) {
        const uint64_t before = SizeOnDisk(side.path);
        ASSERT_EQ(PutStream(side.root, W(name), want[name]), S_OK);
        side.grew += SizeOnDisk(side.path) > before ? 1 : 0;
      }
    }
    // The room ahead grows with the file: a few times in all, where each
    // commit grows the plain file.
    EXPECT_LE(4 * sides[0].grew, sides[1].grew) << c.what;
    EXPECT_GE(sides[1].grew, 10) << c.what;
    EXPECT_GT(SizeOnDisk(sides[0].path), SizeOnDisk(sides[1].path)) << c.what;
    // The room ahead is free sectors past the last one in use: the peer
    // reads the file as it stands.
    const std::map<std::string, OlefileRead> peer = OlefileContents({sides[0].path});
    ASSERT_EQ(peer.count(sides[0].path), 1u) << c.what;
    EXPECT_EQ(peer.at(sides[0].path).verdict, "ok") << c.what;
    EXPECT_EQ(peer.at(sides[0].path).streams, want) << c.what;
    for (Side& side : sides) {
      ASSERT_EQ(CloseStorage(side.root), S_OK);
    }
    // The plain file may end in free sectors of its own.
    EXPECT_LE(SizeOnDisk(sides[0].path), SizeOnDisk(sides[1].path)) << c.what;
    StorageHandle* root = nullptr;
    ASSERT_EQ(OpenFile(sides[0].path, 1, &root), S_OK);
    for (const auto& [name, data] : want) {
      EXPECT_TRUE(Same(GetStream(root, W(name)), data)) << c.what << ": " << name;
    }
    EXPECT_EQ(CloseStorage(root), S_OK);
  }
}

// A commit's table work does not grow with the file: a large file keeps
// free sectors at the end of what its FAT describes, where a commit's run
// goes when no hole takes it, and finding that run does not walk them.
TEST(CommitCost, TableLookUpsOfACommitDoNotGrowWithTheFile) {
  struct Case {
    const char* what;
    int bigStreams;  // of 4 MiB each, written before
  };
  const Case cases[] = {{"a small file", 0}, {"a file of 64 MiB", 16}};
  uint64_t perCommit[std::size(cases)] = {};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    vyrtest::TempDir dir;
    const std::string path = dir / "t.cf";
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path, kCreateBigSectors, &root), S_OK);
    for (int b = 0; b < c.bigStreams; ++b) {
      ASSERT_EQ(PutStream(root, W("big" + std::to_string(b)), Pattern(4u << 20, b)), S_OK) << c.what;
    }
    if (c.bigStreams > 0) {
      // Its sectors go back to the free room at the end.
      ASSERT_EQ(PutStream(root, L"gone", Pattern(8u << 20, 99)), S_OK);
      ASSERT_EQ(DestroyElement(root, L"gone"), S_OK);
    }
    for (int k = 0; k < 8; ++k) {
      ASSERT_EQ(PutStream(root, W("warm" + std::to_string(k)), Pattern(100, k)), S_OK) << c.what;
    }
    FileStore* fs = root->head.fs;
    const uint64_t before = fs->fat.table.lookUps;
    constexpr int kCommits = 64;
    for (int k = 0; k < kCommits; ++k) {
      ASSERT_EQ(PutStream(root, W("s" + std::to_string(k)), Pattern(100 + k, k)), S_OK) << c.what;
      // Where a commit's moves go when no hole takes them: a run at the end.
      uint32_t run = 0;
      ASSERT_EQ(FatAllocate(fs, &run, 4, Placement::kNewRun), S_OK) << c.what;
      ASSERT_EQ(FatLink(fs, kEndOfChain, run), S_OK) << c.what;
    }
    perCommit[i] = (fs->fat.table.lookUps - before) / kCommits;
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  // The search for a hole looks at a few table sectors, no more in any file.
  EXPECT_LE(perCommit[1], perCommit[0] * 2 + 64)
      << "table look-ups a commit: " << perCommit[0] << " in " << cases[0].what << ", " << perCommit[1] << " in "
      << cases[1].what;
}

// A file's session on the write-counting medium, opened from a closed file.
HRESULT OpenCounting(const std::string& path, const MediumDescriptor* desc, StorageHandle** root) {
  void* h = nullptr;
  HRESULT hr = OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h);
  return FAILED(hr) ? hr : OpenFileStore(nullptr, h, desc, 0, root);
}

// The zeros written ahead of a growing file stay a part of its growth,
// whatever cuts them on the way (a sync, a size asked for): beside the same
// session on a medium that is no file on disk (no room ahead), it writes no
// more than half again what the file ends up holding.
TEST(FileGrowth, ZerosAheadAreWrittenOnceAndStayInProportionToTheFile) {
  struct Case {
    const char* what;
    uint32_t flags;
    size_t bytes;  // each stream's
    int streams;
    // What the caller does after each stream: commit only, sync, ask the size.
    int after;
  };
  const Case cases[] = {
      {"small streams, commits only", kCreateBigSectors, 100, 10, 0},
      {"small streams, a sync after each", kCreateBigSectors, 100, 10, 1},
      {"a size asked after each stream", kCreateBigSectors, 5000, 40, 2},
      {"a sync after each stream", kCreateBigSectors, 5000, 90, 1},
      {"512-byte sectors, a sync after each stream", 0, 5000, 90, 1},
  };
  MediumDescriptor counting[2] = {vyrtest::WriteCountingMedium(), vyrtest::WriteCountingMedium()};
  wcscpy(counting[1].name, L"PLAIN");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t written[2] = {};
    uint64_t size = 0;
    for (int side = 0; side < 2; ++side) {
      vyrtest::TempDir dir;
      const std::string path = dir / "g.cf";
      StorageHandle* root = nullptr;
      ASSERT_EQ(CreateFile(path, c.flags, &root), S_OK);
      ASSERT_EQ(CloseStorage(root), S_OK);
      ASSERT_EQ(OpenCounting(path, &counting[side], &root), S_OK);
      vyrtest::g_mediumWrittenBytes = 0;
      for (int i = 0; i < c.streams; ++i) {
        ASSERT_EQ(PutStream(root, W("s" + std::to_string(i)), Pattern(c.bytes, 3 + i)), S_OK);
        StorageInfo info{};
        ASSERT_EQ(c.after == 1 ? WQCFB_SyncMedium(root) : c.after == 2 ? GetStorageInfo(root, &info) : S_OK, S_OK);
      }
      ASSERT_EQ(CloseStorage(root), S_OK);
      written[side] = vyrtest::g_mediumWrittenBytes;
      size = side == 0 ? SizeOnDisk(path) : size;
    }
    ASSERT_GE(written[0], written[1]);
    EXPECT_LE(written[0] - written[1], size + size / 2) << "zeros for a file of " << size << " bytes";
  }
}

// Room a killed writer zeroed ahead is given back by the next session that
// writes (a session that only reads leaves the file as it is).
TEST(FileGrowth, TheNextWritingSessionGivesBackRoomAKilledWriterLeft) {
  vyrtest::TempDir dir;
  const std::string path = dir / "k.cf";
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(path, kCreateBigSectors, &root), S_OK);
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(PutStream(root, W("s" + std::to_string(i)), Pattern(5000, i)), S_OK);
  }
  // The file as a writer killed now leaves it: committed, with the room ahead.
  const std::string killed = vyrtest::ReadFile(path);
  ASSERT_EQ(CloseStorage(root), S_OK);
  const uint64_t closed = SizeOnDisk(path);
  const uint64_t slack = 8 * 4096;  // what one more small stream's commit may add
  ASSERT_GT(killed.size(), closed + slack) << "no room ahead to give back";
  vyrtest::WriteFile(path, killed);
  ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
  EXPECT_EQ(CloseStorage(root), S_OK);
  EXPECT_EQ(SizeOnDisk(path), killed.size()) << "a reader changed the file";
  ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, L"after", "a"), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  EXPECT_LE(SizeOnDisk(path), closed + slack);
  ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(Same(GetStream(root, W("s" + std::to_string(i))), Pattern(5000, i))) << i;
  }
  EXPECT_EQ(GetStream(root, L"after"), "a");
  EXPECT_EQ(CloseStorage(root), S_OK);
}

}  // namespace

}  // namespace tables_test
