// Writers killed at any medium call of a run that grows the allocation
// tables or compacts the file: the file they leave opens in our engine and in
// an independent reader, and holds every stream the writer was told was
// stored.
#include <functional>
#include <map>
#include <set>

#include "cftest.h"
#include "engine/engine.h"

namespace crash_test {

using namespace cftest;
using namespace cfformat;

namespace {

// Streams by name as the test expects them; one may be undecided (the step
// under way when the writer died).
using Streams = std::map<std::wstring, std::string>;

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The killed file as both readers see it (olefile only where it knows the
// signature): it opens, each stream of want reads back whole, and nothing
// else is there but maybe the undecided one.
void CheckBothReaders(const std::string& path, const Streams& want, const std::wstring& undecided,
                      bool peerReads = true) {
  std::map<std::string, std::string> peer;
  if (peerReads) {
    peer = OlefileStreams(path);
  }
  for (const auto& [name, data] : want) {
    if (!peerReads || name == undecided) {
      continue;
    }
    auto it = peer.find(Narrow(name));
    if (it == peer.end()) {
      ADD_FAILURE() << "olefile misses " << Narrow(name);
      continue;
    }
    EXPECT_TRUE(Same(it->second, data)) << "olefile reads " << Narrow(name);
  }
  for (const auto& [name, data] : peer) {
    const std::wstring w = W(name);
    EXPECT_TRUE(want.count(w) != 0 || w == undecided) << "olefile lists " << name;
  }
  StorageHandle* root = nullptr;
  ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
  for (const auto& [name, data] : want) {
    if (name != undecided) {
      EXPECT_TRUE(Same(GetStream(root, name), data)) << Narrow(name);
    }
  }
  for (const std::wstring& name : Names(root)) {
    EXPECT_TRUE(want.count(name) != 0 || name == undecided) << "listed: " << Narrow(name);
  }
  EXPECT_EQ(CloseStorage(root), S_OK);
}

// A writer in steps: open runs uncounted, then each step is acknowledged
// once it succeeded; a failed step or close ends the child with a code the
// parent reports.
struct Writer {
  std::function<bool()> open;
  uint32_t steps = 0;
  std::function<bool(uint32_t)> step;
  std::function<bool()> close;

  int operator()(int n, int ack) const {
    if (!open()) {
      return 2;
    }
    g_callsLeft = n;
    for (uint32_t i = 0; i < steps; ++i) {
      if (!step(i) || write(ack, &i, sizeof i) != sizeof i) {
        return 3;
      }
    }
    return close() ? 0 : 4;
  }
};

// A writer of path through dying, opened without a name (a compaction then
// rebuilds the file on its medium), with no compaction of its own accord;
// its close closes root.
Writer NamelessWriter(const std::string& path, const MediumDescriptor* dying, StorageHandle** root) {
  Writer w;
  w.open = [path, dying, root] {
    void* h = nullptr;
    return SUCCEEDED(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h)) &&
           SUCCEEDED(OpenFileStore(nullptr, h, dying, 0x10, root));
  };
  w.close = [root] { return SUCCEEDED(CloseStorage(*root)); };
  return w;
}

struct GrowthCase {
  const char* what;
  size_t before;       // bytes of a stream already in the file
  uint32_t puts;       // of the growing run
  uint32_t firstKill;  // kill points checked: firstKill, then every stride-th
  uint32_t stride;
  bool reachesDifat;
};

// A run of puts (regular streams of growing sizes, every third a mini
// stream) that keeps two of them: the oldest goes before a third is put.
// The file grows by several FAT sectors while the root and its children
// fill one directory sector. Regular streams are then added until a fourth
// child needs a second directory sector: the directory's chain grows into
// sectors the first FAT sector does not describe. (The one new entry that
// the second sector holds keeps the trees away from the order of directory
// writes, which is not what this run is about.)
struct Step {
  bool destroy;
  std::wstring name;
  std::string data;
};

std::vector<Step> GrowingRun(uint32_t puts, uint32_t childrenBefore) {
  std::vector<Step> steps;
  for (uint32_t i = 0; i < puts; ++i) {
    if (i >= 2) {
      steps.push_back({true, L"s" + std::to_wstring(i - 2), ""});
    }
    steps.push_back({false, L"s" + std::to_wstring(i), Pattern(i % 3 == 2 ? 700 : 25000 + 19000 * i, i)});
  }
  for (uint32_t i = childrenBefore + 2; i < 4; ++i) {
    steps.push_back({false, L"t" + std::to_wstring(i), Pattern(30000, 50 + i)});
  }
  return steps;
}

TEST(KilledWriter, GrowingTheFatLeavesAFileBothReadersRead) {
  const GrowthCase cases[] = {
      {"from one FAT sector", 0, 8, 0, 1, false},
      // 109 FAT sectors are the most the header names: past them a DIFAT
      // sector is added.
      {"into the DIFAT", 6900000, 12, 1, 7, true},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Step> steps = GrowingRun(c.puts, c.before > 0 ? 1 : 0);
    vyrtest::TempDir dir;
    const std::string path = dir / "g.cf";
    Streams initial;
    {
      StorageHandle* root = nullptr;
      ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
      if (c.before > 0) {
        initial[L"before"] = Pattern(c.before, 99);
        ASSERT_EQ(PutStream(root, L"before", initial[L"before"]), S_OK);
      }
      ASSERT_EQ(CloseStorage(root), S_OK);
    }
    const std::string original = vyrtest::ReadFile(path);
    const MediumDescriptor dying = DyingMedium(false);
    StorageHandle* root = nullptr;
    Writer w = NamelessWriter(path, &dying, &root);
    w.steps = static_cast<uint32_t>(steps.size());
    w.step = [&](uint32_t i) {
      const Step& s = steps[i];
      return SUCCEEDED(s.destroy ? DestroyElement(root, s.name.c_str()) : PutStream(root, s.name, s.data));
    };
    bool finished = false;
    int checked = 0;
    for (int n = static_cast<int>(c.firstKill); n < 5000 && !finished; n += static_cast<int>(c.stride)) {
      SCOPED_TRACE("killed at write " + std::to_string(n));
      vyrtest::WriteFile(path, original);
      const WriterEnd end = RunWriterKilledAt(w, n);
      finished = end.finished;
      Streams stored = initial;
      for (uint32_t i = 0; i < end.acked.size(); ++i) {
        if (steps[i].destroy) {
          stored.erase(steps[i].name);
        } else {
          stored[steps[i].name] = steps[i].data;
        }
      }
      std::wstring undecided;
      if (!finished && end.acked.size() < steps.size()) {
        undecided = steps[end.acked.size()].name;
      }
      CheckBothReaders(path, stored, undecided);
      ++checked;
      if (HasFatalFailure()) {
        return;
      }
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(checked, 10);
    const std::string done = vyrtest::ReadFile(path);
    EXPECT_GT(U32(done, kHdrFatSectorCount), c.before / 512 / 128 + 2) << "the run added FAT sectors";
    EXPECT_EQ(U32(done, kHdrDifatSectorCount) > 0, c.reachesDifat);
    StorageHandle* check = nullptr;
    ASSERT_EQ(OpenFile(path, 1, &check), S_OK);
    const auto& items = check->head.fs->dir.items;
    ASSERT_EQ(items.size(), 2u) << "the directory grew by one sector";
    EXPECT_GE(items[1].sector, 128u) << "into a sector the first FAT sector does not describe";
    EXPECT_EQ(CloseStorage(check), S_OK);
  }
}

struct CompactCase {
  const char* what;
  uint32_t createFlags;
  size_t gone;              // bytes of the stream destroyed before
  size_t keep;              // bytes of the largest stream kept
  bool difatWhileAdopting;  // the FAT that describes old file and copy
  bool peerReads;           // olefile knows the signature
};

// A compaction on a medium without a path (rebuilt on the medium itself, not
// renamed over it) killed at any call: the file opens, in both readers, with
// every stream it held whole.
TEST(KilledWriter, CompactingInPlaceLeavesAFileBothReadersRead) {
  const CompactCase cases[] = {
      {"512-byte sectors", 0, 5000000, 1100000, true, true},
      {"4096-byte sectors", kCreateBigSectors, 1500000, 1200000, false, true},
      {"extended entries", kCreateBigSectors | kCreateExtended, 1500000, 1200000, false, false},
  };
  for (const CompactCase& c : cases) {
    SCOPED_TRACE(c.what);
    vyrtest::TempDir dir;
    const std::string path = dir / "c.cf";
    const Streams kept = {
        {L"keep", Pattern(c.keep, 1)}, {L"mid", Pattern(9000, 2)}, {L"small", Pattern(500, 3)}};
    {
      // What goes lies first, so the compacted file puts what stays where
      // the old one has other bytes.
      StorageHandle* root = nullptr;
      ASSERT_EQ(CreateFile(path, c.createFlags, &root), S_OK);
      ASSERT_EQ(PutStream(root, L"gone", Pattern(c.gone, 4)), S_OK);
      for (const auto& [name, data] : kept) {
        ASSERT_EQ(PutStream(root, name, data), S_OK);
      }
      ASSERT_EQ(DestroyElement(root, L"gone"), S_OK);
      ASSERT_EQ(CloseStorage(root), S_OK);
    }
    const std::string original = vyrtest::ReadFile(path);
    ASSERT_EQ(U32(original, kHdrDifatSectorCount), 0u);
    const MediumDescriptor dying = DyingMedium(true);
    StorageHandle* root = nullptr;
    Writer w = NamelessWriter(path, &dying, &root);
    w.steps = 1;
    w.step = [&](uint32_t) { return FlushFileStore(root, 0) == S_OK; };
    bool finished = false;
    int kills = 0;
    int withDifat = 0;
    for (int n = 0; n < 2000 && !finished; ++n) {
      SCOPED_TRACE("killed at call " + std::to_string(n));
      vyrtest::WriteFile(path, original);
      finished = RunWriterKilledAt(w, n).finished;
      kills += finished ? 0 : 1;
      withDifat += U32(vyrtest::ReadFile(path), kHdrDifatSectorCount) > 0 ? 1 : 0;
      CheckBothReaders(path, kept, L"", c.peerReads);
      if (HasFatalFailure()) {
        return;
      }
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(kills, 5);
    EXPECT_EQ(withDifat > 0, c.difatWhileAdopting);
    EXPECT_LT(vyrtest::ReadFile(path).size(), original.size() / 2) << "compacted";
  }
}

}  // namespace

}  // namespace crash_test
