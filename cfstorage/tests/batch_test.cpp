// Batches: the tables and directory of many operations written once at the
// batch's end, nested batches, what a batch refuses, and a writer killed at
// every write of a run of batches.
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "cfstorage/cfapi.h"
#include "cftest.h"
#include "engine/engine.h"

namespace batch_test {

using namespace cftest;
using namespace cfformat;

namespace {

// Where the counting medium wrote, in order.
std::vector<uint64_t> g_written;

MediumDescriptor CountingMedium() {
  MediumDescriptor d = *WQCFM_FileMedium();
  d.WriteAt = [](void* h, const void* data, uint32_t n, uint32_t* done, uint64_t at) {
    g_written.push_back(at);
    return WQCFM_FileMedium()->WriteAt(h, data, n, done, at);
  };
  return d;
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "b.cf";
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path_, 0, &root), S_OK);
    ASSERT_EQ(PutStream(root, L"old", "old data"), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
    void* h = nullptr;
    ASSERT_EQ(OpenMedium(path_, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
    ASSERT_EQ(OpenFileStore(W(path_).c_str(), h, &counting_, 0, &root_), S_OK);
    sizeBefore_ = vyrtest::ReadFile(path_).size();
    g_written.clear();
  }
  void TearDown() override {
    if (root_ != nullptr) {
      EXPECT_EQ(CloseStorage(root_), S_OK);
    }
  }

  vyrtest::TempDir dir_;
  std::string path_;
  MediumDescriptor counting_ = CountingMedium();
  StorageHandle* root_ = nullptr;
  uint64_t sizeBefore_ = 0;
};

TEST_F(BatchTest, ManySmallStreamsWriteTheirTablesOnceAtTheEnd) {
  constexpr int kStreams = 40;
  ASSERT_EQ(BeginBatch(root_), S_OK);
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(PutStream(root_, L"s" + std::to_wstring(i), Pattern(90, i)), S_OK);
  }
  const std::vector<uint64_t> inside = g_written;
  g_written.clear();
  ASSERT_EQ(EndBatch(root_), S_OK);
  const std::vector<uint64_t> atEnd = g_written;
  SectorMap map{};
  ASSERT_EQ(MapSectors(root_, 0, &map), S_OK);
  auto kind = [&map](uint64_t offset) { return map.kinds[offset / map.sectorSize]; };
  // Inside the batch only stream data and the directory sectors it added
  // reach the medium; at its end the header, tables and directory, each
  // sector once.
  EXPECT_FALSE(inside.empty());
  for (uint64_t at : inside) {
    EXPECT_TRUE(kind(at) == 6 || (kind(at) == 5 && at >= sizeBefore_)) << "at " << at << " kind " << kind(at);
  }
  for (uint64_t at : atEnd) {
    EXPECT_TRUE(kind(at) >= 1 && kind(at) <= 5) << "at " << at << " kind " << kind(at);
  }
  // Directory sectors whose links move between sectors are cut first and
  // written whole after; marking the moving tree's old and new tops, and
  // taking the marks off, may add one write each.
  std::map<uint64_t, int> times;
  int directoryWrites = 0;
  for (uint64_t at : atEnd) {
    ++times[at];
    directoryWrites += kind(at) == 5 ? 1 : 0;
  }
  int directorySectors = 0;
  for (const auto& [at, n] : times) {
    if (kind(at) == 5) {
      ++directorySectors;
    } else {
      EXPECT_EQ(n, 1) << "table or header sector at " << at << " written " << n << " times";
    }
  }
  EXPECT_LE(directoryWrites, 2 * directorySectors + 4);
  FreeSectorMap(&map);
  EXPECT_EQ(CloseStorage(root_), S_OK);
  root_ = nullptr;
  std::map<std::string, std::string> peer = OlefileStreams(path_);
  EXPECT_EQ(peer.size(), kStreams + 1u);
  EXPECT_TRUE(Same(peer["s17"], Pattern(90, 17)));
}

TEST_F(BatchTest, BatchesNestAndOnlyTheOutermostEndWrites) {
  ASSERT_EQ(BeginBatch(root_), S_OK);
  ASSERT_EQ(BeginBatch(root_), S_OK);
  ASSERT_EQ(PutStream(root_, L"a", "aaa"), S_OK);
  ASSERT_EQ(EndBatch(root_), S_OK);
  ASSERT_EQ(PutStream(root_, L"b", "bbb"), S_OK);
  // The directory still holds "old" alone on the medium.
  EXPECT_EQ(OlefileStreams(path_).size(), 1u);
  // No compaction rebuilds the file under an open batch.
  EXPECT_EQ(WQCFB_Flush(root_, 0), CF_E_SHARING);
  ASSERT_EQ(EndBatch(root_), S_OK);
  EXPECT_EQ(EndBatch(root_), E_UNEXPECTED) << "no batch open";
  std::map<std::string, std::string> peer = OlefileStreams(path_);
  EXPECT_EQ(peer.size(), 3u);
  EXPECT_EQ(peer["b"], "bbb");
  EXPECT_EQ(WQCFB_Flush(root_, 0), S_OK);
}

TEST_F(BatchTest, ReadOnlyFilesHaveNoBatch) {
  EXPECT_EQ(CloseStorage(root_), S_OK);
  root_ = nullptr;
  StorageHandle* reader = nullptr;
  ASSERT_EQ(OpenFile(path_, 1, &reader), S_OK);
  EXPECT_EQ(BeginBatch(reader), CF_E_READONLY);
  EXPECT_EQ(CloseStorage(reader), S_OK);
  EXPECT_EQ(WQCFB_BeginBatch(nullptr), CF_E_INVALIDARG);
  EXPECT_EQ(WQCFB_EndBatch(nullptr), CF_E_INVALIDARG);
}

// One operation of a killed run: a stream put, destroyed, cut to a size,
// or grown from the mini stream into regular sectors.
struct Op {
  enum Kind { kPut, kDestroy, kCut, kGrow } kind;
  std::wstring name;
  std::string data;  // put: the content; grow: what is appended
  uint32_t size = 0;  // cut
};

HRESULT Apply(StorageHandle* root, const Op& op) {
  if (op.kind == Op::kPut) {
    return PutStream(root, op.name, op.data);
  }
  if (op.kind == Op::kDestroy) {
    return DestroyElement(root, op.name.c_str());
  }
  StreamHandle* s = nullptr;
  HRESULT hr = OpenStream(root, op.name.c_str(), 0, &s);
  if (FAILED(hr)) {
    return hr;
  }
  if (op.kind == Op::kCut) {
    hr = SetStreamSize(s, op.size);
  } else if (SUCCEEDED(hr = SeekStream(s, 0, 2, nullptr))) {
    hr = WriteAll(s, op.data);
  }
  const HRESULT closed = CloseStream(s);
  return FAILED(hr) ? hr : closed;
}

void Model(std::map<std::wstring, std::string>* files, const Op& op) {
  switch (op.kind) {
    case Op::kPut:
      (*files)[op.name] = op.data;
      break;
    case Op::kDestroy:
      files->erase(op.name);
      break;
    case Op::kCut:
      (*files)[op.name].resize(op.size);
      break;
    case Op::kGrow:
      (*files)[op.name] += op.data;
      break;
  }
}

// Batches that each free something the medium named before the batch (a
// destroyed stream, a cut tail, a mini chain left by a move into regular
// sectors) and then allocate again.
std::vector<std::vector<Op>> Batches() {
  std::vector<std::vector<Op>> batches;
  for (int b = 0; b < 6; ++b) {
    const std::wstring n = std::to_wstring(b);
    std::vector<Op> ops;
    ops.push_back({Op::kPut, L"p" + n, Pattern(200 + 50 * b, b)});
    ops.push_back({Op::kPut, L"q" + n, Pattern(5000 + 300 * b, 10 + b)});
    if (b > 0) {
      const std::wstring before = std::to_wstring(b - 1);
      ops.push_back({Op::kDestroy, L"q" + before, ""});
      ops.push_back({Op::kGrow, L"p" + before, Pattern(4500, 20 + b)});
      ops.push_back({Op::kCut, L"p" + before, "", 3000u});
    }
    ops.push_back({Op::kPut, L"r" + n, Pattern(64 * (b + 1), 30 + b)});
    batches.push_back(ops);
  }
  return batches;
}

// A store that gives up what no commit took (a full disk stopped it half
// way) writes nothing more, and the store opened afresh on its file sees
// the last commit and goes on from there.
TEST(AbandonedChanges, TheFreshStoreHasTheLastCommitAndTheOldOneWritesNothing) {
  vyrtest::TempDir dir;
  const std::string path = dir / "a.cf";
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(path, kCreateBigSectors, &root), S_OK);
  ASSERT_EQ(PutStream(root, L"kept", Pattern(9000, 1)), S_OK);
  ASSERT_EQ(BeginBatch(root), S_OK);
  ASSERT_EQ(PutStream(root, L"dropped", Pattern(70000, 2)), S_OK);
  ASSERT_EQ(DestroyElement(root, L"kept"), S_OK);
  StorageHandle* fresh = nullptr;
  ASSERT_EQ(WQCFB_AbandonChanges(root, &fresh), S_OK);
  ASSERT_NE(fresh, nullptr);
  const std::string atAbandon = vyrtest::ReadFile(path);
  uint32_t done = 0;
  EXPECT_EQ(WQCFB_WriteMedium(root, "x", 1, 0, &done), CF_E_READONLY);
  EXPECT_NE(PutStream(root, L"late", Pattern(9000, 3)), S_OK);
  EXPECT_NE(EndBatch(root), S_OK);
  EXPECT_EQ(GrowMedium(root->head.fs, root->head.fs->medium.slotCount + 4), CF_E_READONLY);
  StorageHandle* again = nullptr;
  EXPECT_EQ(WQCFB_AbandonChanges(root, &again), CF_E_READONLY);
  EXPECT_EQ(CloseStorage(root), S_OK);
  EXPECT_TRUE(vyrtest::ReadFile(path) == atAbandon) << "the old store wrote after it gave up";

  EXPECT_EQ(Names(fresh), std::vector<std::wstring>{L"kept"});
  EXPECT_TRUE(Same(GetStream(fresh, L"kept"), Pattern(9000, 1)));
  ASSERT_EQ(PutStream(fresh, L"after", "a"), S_OK);
  ASSERT_EQ(CloseStorage(fresh), S_OK);
  const std::map<std::string, std::string> peer = OlefileStreams(path);
  ASSERT_EQ(peer.count("kept"), 1u);
  EXPECT_TRUE(Same(peer.at("kept"), Pattern(9000, 1)));
  EXPECT_EQ(peer.count("after"), 1u);
  EXPECT_EQ(peer.count("dropped"), 0u);
  // What the old store wrote past the last commit, and its room ahead, are
  // given back: the file ends in a sector in use.
  ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
  SectorMap map{};
  ASSERT_EQ(MapSectors(root, 0, &map), S_OK);
  EXPECT_NE(map.kinds[map.slotCount - 1], kKindFree) << "a free sector at the end, of " << map.slotCount;
  FreeSectorMap(&map);
  EXPECT_EQ(CloseStorage(root), S_OK);
}

// A writer killed at every write of a run of batches: the file opens, every
// batch the writer had finished is there whole, only streams the open batch
// touched may differ from it, and no sector belongs to two streams.
TEST(BatchKill, AWriterKilledInABatchLosesNoFinishedBatch) {
  vyrtest::TempDir dir;
  const std::string path = dir / "k.cf";
  {
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
    ASSERT_EQ(PutStream(root, L"base", Pattern(3000, 99)), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  const std::vector<std::vector<Op>> batches = Batches();
  const MediumDescriptor dying = DyingMedium(false);
  auto writer = [&](int n, int ack) {
    void* h = nullptr;
    StorageHandle* root = nullptr;
    if (FAILED(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h)) ||
        FAILED(OpenFileStore(nullptr, h, &dying, 0x10, &root))) {
      return 2;
    }
    g_callsLeft = n;
    for (uint32_t b = 0; b < batches.size(); ++b) {
      HRESULT hr = BeginBatch(root);
      for (const Op& op : batches[b]) {
        if (SUCCEEDED(hr)) {
          hr = Apply(root, op);
        }
      }
      if (SUCCEEDED(hr)) {
        hr = EndBatch(root);
      }
      if (FAILED(hr) || write(ack, &b, sizeof b) != sizeof b) {
        return 3;
      }
    }
    return SUCCEEDED(CloseStorage(root)) ? 0 : 4;
  };
  KilledFiles killed(dir / "killed");
  auto check = [&](const std::vector<uint32_t>& acked, bool finished) {
    if (!finished) {
      killed.Keep(path);
    }
    std::map<std::wstring, std::string> stored = {{L"base", Pattern(3000, 99)}};
    for (uint32_t b : acked) {
      for (const Op& op : batches[b]) {
        Model(&stored, op);
      }
    }
    // The streams of the batch under way when the writer died.
    std::set<std::wstring> undecided;
    if (!finished && acked.size() < batches.size()) {
      for (const Op& op : batches[acked.size()]) {
        undecided.insert(op.name);
      }
    }

    StorageHandle* root = nullptr;
    ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
    std::set<std::wstring> seen;
    for (const std::wstring& name : Names(root)) {
      EXPECT_TRUE(seen.insert(name).second) << "listed twice";
      EXPECT_TRUE(stored.count(name) != 0 || undecided.count(name) != 0) << "destroyed or never stored";
    }
    for (const auto& [name, data] : stored) {
      if (undecided.count(name) == 0) {
        EXPECT_TRUE(Same(GetStream(root, name), data)) << std::string(name.begin(), name.end());
      }
    }
    SectorMap map{};
    ASSERT_EQ(MapSectors(root, 0, &map), S_OK);
    for (uint32_t slot = 0; slot < map.slotCount; ++slot) {
      EXPECT_NE(map.kinds[slot], 8u) << "slot " << slot << " claimed twice";
    }
    FreeSectorMap(&map);
    // The file takes new changes where the crash left it.
    ASSERT_EQ(PutStream(root, L"after", Pattern(7000, 5)), S_OK);
    EXPECT_TRUE(Same(GetStream(root, L"after"), Pattern(7000, 5)));
    EXPECT_EQ(CloseStorage(root), S_OK);
  };
  EXPECT_GT(KillAtEveryWrite(path, 2000, writer, check), 20);
  // As the writer left them, before any repair: an independent reader takes
  // every file.
  killed.ExpectOlefileReadsEach();
}

// Every kill point is checked; the mending open is killed at every write
// after only some of them, fewer where the sanitizers make each run slow.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kMendEvery = 32;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kMendEvery = 32;
#else
constexpr int kMendEvery = 8;
#endif
#else
constexpr int kMendEvery = 8;
#endif

// Storages of the tree below: root, alpha and beta in root, gamma in beta.
constexpr int kStorages = 4;
const wchar_t* const kStorageNames[kStorages] = {L"", L"alpha", L"beta", L"gamma"};
using Content = std::map<std::pair<int, std::wstring>, std::string>;  // (storage, name) -> data

struct Tree4 {
  StorageHandle* at[kStorages] = {};
  HRESULT Open(StorageHandle* root) {
    at[0] = root;
    HRESULT hr = OpenStorage(root, L"alpha", 0, &at[1]);
    if (SUCCEEDED(hr)) {
      hr = OpenStorage(root, L"beta", 0, &at[2]);
    }
    if (SUCCEEDED(hr)) {
      hr = OpenStorage(at[2], L"gamma", 0, &at[3]);
    }
    return hr;
  }
  HRESULT Close() {
    HRESULT hr = S_OK;
    for (int k = kStorages - 1; k >= 0; --k) {
      if (at[k] != nullptr) {
        const HRESULT c = CloseStorage(at[k]);
        hr = FAILED(hr) ? hr : c;
        at[k] = nullptr;
      }
    }
    return hr;
  }
};

// The file's streams by storage, as our engine lists and reads them; a
// storage that cannot be opened lists nothing.
Content ReadContent(StorageHandle* root) {
  Content c;
  Tree4 t;
  t.at[0] = root;
  (void)OpenStorage(root, L"alpha", 0, &t.at[1]);
  (void)OpenStorage(root, L"beta", 0, &t.at[2]);
  if (t.at[2] != nullptr) {
    (void)OpenStorage(t.at[2], L"gamma", 0, &t.at[3]);
  }
  for (int k = 0; k < kStorages; ++k) {
    if (t.at[k] == nullptr) {
      continue;
    }
    for (const std::wstring& name : Names(t.at[k])) {
      if (name != L"alpha" && name != L"beta" && name != L"gamma") {
        c[{k, name}] = GetStream(t.at[k], name);
      }
    }
  }
  t.at[0] = nullptr;
  EXPECT_EQ(t.Close(), S_OK);
  return c;
}

// Streams stored before, and whatever the run acknowledged, are all there
// whole; besides them only streams of the batch under way.
void ExpectHolds(const Content& got, const Content& stored, const std::set<std::pair<int, std::wstring>>& undecided,
                 int* lost) {
  bool missing = false;
  for (const auto& [key, data] : stored) {
    if (undecided.count(key) != 0) {
      continue;
    }
    auto it = got.find(key);
    missing = missing || it == got.end() || it->second != data;
    EXPECT_TRUE(it != got.end()) << "lost: " << key.first << "/" << std::string(key.second.begin(), key.second.end());
    if (it != got.end()) {
      EXPECT_TRUE(Same(it->second, data));
    }
  }
  for (const auto& [key, data] : got) {
    EXPECT_TRUE(stored.count(key) != 0 || undecided.count(key) != 0)
        << "not stored there: " << key.first << "/" << std::string(key.second.begin(), key.second.end());
  }
  *lost += missing ? 1 : 0;
}

// A new file with the four storages and count streams "old<i>" of size(i)
// bytes spread over them.
void MakeFourStorages(const std::string& path, int count, size_t (*size)(int), Content* made) {
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
  Tree4 t;
  t.at[0] = root;
  ASSERT_EQ(CreateStorage(root, L"alpha", 0, &t.at[1]), S_OK);
  ASSERT_EQ(CreateStorage(root, L"beta", 0, &t.at[2]), S_OK);
  ASSERT_EQ(CreateStorage(t.at[2], L"gamma", 0, &t.at[3]), S_OK);
  for (int i = 0; i < count; ++i) {
    const int k = i % kStorages;
    const std::wstring name = L"old" + std::to_wstring(i);
    (*made)[{k, name}] = Pattern(size(i), static_cast<uint32_t>(i));
    ASSERT_EQ(PutStream(t.at[k], name, (*made)[{k, name}]), S_OK);
  }
  ASSERT_EQ(t.Close(), S_OK);
}

// The path of storage k's stream name as a plain reader of the format lists
// it.
std::string PeerPath(int k, const std::wstring& name) {
  static const char* const kPaths[kStorages] = {"", "alpha/", "beta/", "beta/gamma/"};
  return kPaths[k] + std::string(name.begin(), name.end());
}

// Batches that put and destroy streams in every storage at once, beta's
// storage gamma among them, then single puts and destroys across them: a
// writer killed at any medium call (writes, resizes, opens, closes) leaves a
// file in which a plain walk of the
// format (olefile, and our open with its repair of torn trees switched off)
// finds every stream the writer was told was stored, whole, in the storage
// it was stored in. An open that mends what it left, killed at any write of
// its first change, loses nothing either.
TEST(BatchKill, BatchesAcrossStoragesLoseNothingWhereverTheyAreKilled) {
  vyrtest::TempDir dir;
  const std::string path = dir / "s.cf";
  Content initial;
  ASSERT_NO_FATAL_FAILURE(MakeFourStorages(path, 60, [](int i) { return size_t(30 + 7 * i); }, &initial));
  struct BatchOp {
    int storage;
    bool destroy;
    std::wstring name;
    std::string data;
  };
  // Steps: three batches, then single operations outside any batch.
  constexpr uint32_t kBatches = 3;
  std::vector<std::vector<BatchOp>> batches;
  for (uint32_t b = 0; b < kBatches; ++b) {
    std::vector<BatchOp> ops;
    for (int i = 0; i < 12; ++i) {
      const int k = (i + b) % kStorages;
      ops.push_back({k, false, L"new" + std::to_wstring(b) + L"_" + std::to_wstring(i), Pattern(20 + 11 * i, 100 + i)});
    }
    for (int k = 0; k < kStorages; ++k) {
      const int i = k + kStorages * (b + 2);
      ops.push_back({k, true, L"old" + std::to_wstring(i), ""});
    }
    batches.push_back(ops);
  }
  for (int k = 0; k < kStorages; ++k) {
    batches.push_back({{(k + 3) % kStorages, false, L"single" + std::to_wstring(k), Pattern(5000 * (k % 2) + 90, 200 + k)}});
    batches.push_back({{k, true, L"old" + std::to_wstring(k + kStorages * 5), ""}});
  }
  auto model = [&](const std::vector<uint32_t>& acked) {
    Content c = initial;
    for (uint32_t b : acked) {
      for (const BatchOp& op : batches[b]) {
        if (op.destroy) {
          c.erase({op.storage, op.name});
        } else {
          c[{op.storage, op.name}] = op.data;
        }
      }
    }
    return c;
  };
  const MediumDescriptor dying = DyingMedium(true);
  auto writer = [&](int n, int ack) {
    void* h = nullptr;
    StorageHandle* root = nullptr;
    Tree4 t;
    if (FAILED(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h)) ||
        FAILED(OpenFileStore(nullptr, h, &dying, 0x10, &root)) || FAILED(t.Open(root))) {
      return 2;
    }
    g_callsLeft = n;
    for (uint32_t b = 0; b < batches.size(); ++b) {
      HRESULT hr = b < kBatches ? BeginBatch(root) : S_OK;
      for (const BatchOp& op : batches[b]) {
        if (SUCCEEDED(hr)) {
          hr = op.destroy ? DestroyElement(t.at[op.storage], op.name.c_str()) : PutStream(t.at[op.storage], op.name, op.data);
        }
      }
      if (SUCCEEDED(hr) && b < kBatches) {
        hr = EndBatch(root);
      }
      if (FAILED(hr) || write(ack, &b, sizeof b) != sizeof b) {
        return 3;
      }
    }
    return SUCCEEDED(t.Close()) ? 0 : 4;
  };
  KilledFiles killed(dir / "killed");
  // What each kept file must hold, and may hold besides.
  struct Expected {
    Content stored;
    std::set<std::pair<int, std::wstring>> undecided;
  };
  std::vector<Expected> expected;
  int lost = 0;
  int lostUnrepaired = 0;
  int secondKills = 0;
  int checks = 0;
  auto check = [&](const std::vector<uint32_t>& acked, bool finished) {
    const Content stored = model(acked);
    std::set<std::pair<int, std::wstring>> undecided;
    if (!finished && acked.size() < batches.size()) {
      for (const BatchOp& op : batches[acked.size()]) {
        undecided.insert({op.storage, op.name});
      }
    }
    const std::string left = finished ? vyrtest::ReadFile(path) : killed.Keep(path);
    if (!finished) {
      expected.push_back({stored, undecided});
    }
    StorageHandle* root = nullptr;
    // A plain walk first: nothing of the repair of torn trees.
    SetRepairAtOpen(false);
    ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
    SetRepairAtOpen(true);
    ExpectHolds(ReadContent(root), stored, undecided, &lostUnrepaired);
    EXPECT_EQ(CloseStorage(root), S_OK);
    ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
    ExpectHolds(ReadContent(root), stored, undecided, &lost);
    EXPECT_EQ(CloseStorage(root), S_OK);
    if (finished || checks++ % kMendEvery != 0) {
      return;
    }
    // The open that mends it, killed at every write of its first change.
    const std::wstring late = L"late";
    auto mender = [&](int n, int ack) {
      void* h = nullptr;
      StorageHandle* r = nullptr;
      if (FAILED(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h)) ||
          FAILED(OpenFileStore(nullptr, h, &dying, 0x10, &r))) {
        return 2;
      }
      g_callsLeft = n;
      const uint32_t one = 0;
      if (FAILED(PutStream(r, late, "late")) || write(ack, &one, sizeof one) != sizeof one) {
        return 3;
      }
      return SUCCEEDED(CloseStorage(r)) ? 0 : 4;
    };
    bool done = false;
    for (int n = 0; n < 400 && !done; ++n) {
      SCOPED_TRACE("mending open killed at write " + std::to_string(n));
      vyrtest::WriteFile(path, left);
      const WriterEnd end = RunWriterKilledAt(mender, n);
      done = end.finished;
      secondKills += done ? 0 : 1;
      Content want = stored;
      auto maybe = undecided;
      maybe.insert({0, late});
      if (!end.acked.empty()) {
        want[{0, late}] = "late";
      }
      ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
      ExpectHolds(ReadContent(root), want, maybe, &lost);
      EXPECT_EQ(CloseStorage(root), S_OK);
    }
    EXPECT_TRUE(done);
    vyrtest::WriteFile(path, left);
  };
  const int kills = KillAtEveryWrite(path, 5000, writer, check);
  EXPECT_GT(kills, 30);
  EXPECT_GT(secondKills, 10);
  // As the writers left them, read by olefile: every stream told stored is
  // there with its bytes, and nothing else but streams of the step under way.
  const std::map<std::string, OlefileRead> peer = OlefileContents(killed.Files());
  ASSERT_EQ(peer.size(), expected.size());
  int hidden = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(killed.Files()[i]);
    const OlefileRead& read = peer.at(killed.Files()[i]);
    EXPECT_EQ(read.verdict, "ok");
    bool missing = read.verdict != "ok";
    for (const auto& [key, data] : expected[i].stored) {
      if (expected[i].undecided.count(key) != 0) {
        continue;
      }
      auto it = read.streams.find(PeerPath(key.first, key.second));
      missing = missing || it == read.streams.end() || it->second != data;
      EXPECT_TRUE(it != read.streams.end()) << "olefile misses " << PeerPath(key.first, key.second);
    }
    for (const auto& [name, data] : read.streams) {
      bool known = false;
      for (const auto& [key, want] : expected[i].stored) {
        known = known || PeerPath(key.first, key.second) == name;
      }
      for (const auto& key : expected[i].undecided) {
        known = known || PeerPath(key.first, key.second) == name;
      }
      EXPECT_TRUE(known) << "olefile lists " << name;
    }
    hidden += missing ? 1 : 0;
  }
  printf("kill points %d: a stream told stored missing for olefile at %d, for our open without its repair at %d, "
         "with it at %d\n",
         kills, hidden, lostUnrepaired, lost);
  EXPECT_EQ(hidden, 0) << "kill points where olefile misses a stream told stored";
  EXPECT_EQ(lostUnrepaired, 0) << "kill points that lost a stream told stored without the repair";
  EXPECT_EQ(lost, 0) << "kill points that lost a stream told stored";
}

// What a power loss can leave: every medium write and sync of a run of
// operations is recorded; for each stretch between two syncs, the file as
// the last sync left it plus any part of the writes after it (none, all, all
// but the header, the header alone, random picks) must read, for olefile
// and for our open without its repair, as a whole file holding every stream
// told stored before that sync.
struct Recorded {
  bool sync = false;
  uint64_t at = 0;
  std::string data;
};
std::vector<Recorded> g_recorded;

MediumDescriptor RecordingMedium() {
  MediumDescriptor d = *WQCFM_FileMedium();
  d.WriteAt = [](void* h, const void* data, uint32_t n, uint32_t* done, uint64_t at) {
    const HRESULT hr = WQCFM_FileMedium()->WriteAt(h, data, n, done, at);
    if (SUCCEEDED(hr)) {
      g_recorded.push_back({false, at, std::string(static_cast<const char*>(data), *done)});
    }
    return hr;
  };
  return d;
}

std::string Apply(std::string image, const std::vector<const Recorded*>& writes) {
  for (const Recorded* w : writes) {
    if (image.size() < w->at + w->data.size()) {
      image.resize(w->at + w->data.size(), '\0');
    }
    image.replace(w->at, w->data.size(), w->data);
  }
  return image;
}

TEST(PowerLoss, AnyWritesAfterTheLastSyncLeaveTheLastCommitWhole) {
  vyrtest::TempDir dir;
  const std::string path = dir / "p.cf";
  Content initial;
  ASSERT_NO_FATAL_FAILURE(
      MakeFourStorages(path, 16, [](int i) { return size_t(i % 3 == 0 ? 6000 + 100 * i : 40 + 9 * i); }, &initial));
  const std::string original = vyrtest::ReadFile(path);
  struct Step {
    int storage;
    enum Kind { kPut, kDestroy, kReplace } kind;
    std::wstring name;
    std::string data;
    bool batchWithNext = false;
  };
  // Frees of sectors the file named, then puts that want room again.
  const std::vector<Step> steps = {
      {0, Step::kPut, L"a", Pattern(100, 1)},
      {1, Step::kDestroy, L"old1", ""},
      {3, Step::kDestroy, L"old3", ""},
      {1, Step::kPut, L"b", Pattern(7000, 2)},
      {3, Step::kPut, L"c", Pattern(300, 3), true},
      {2, Step::kPut, L"d", Pattern(9000, 4), true},
      {0, Step::kDestroy, L"old0", ""},
      {2, Step::kDestroy, L"old6", ""},
      {0, Step::kPut, L"e", Pattern(8000, 5)},
      {3, Step::kReplace, L"old15", Pattern(5000, 6)},
      {0, Step::kReplace, L"a", Pattern(60, 7)},
      {1, Step::kDestroy, L"b", ""},
      {2, Step::kPut, L"f", Pattern(12000, 8)},
      {3, Step::kDestroy, L"c", ""},
      {1, Step::kPut, L"g", Pattern(200, 9)},
  };
  std::vector<size_t> ackAt(steps.size(), SIZE_MAX);  // records before each step's acknowledgement
  {
    g_recorded.clear();
    int (*const sync)(int) = g_commitSync;
    g_commitSync = [](int) {
      g_recorded.push_back({true, 0, ""});
      return 0;
    };
    const MediumDescriptor recording = RecordingMedium();
    void* h = nullptr;
    StorageHandle* root = nullptr;
    Tree4 t;
    ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
    ASSERT_EQ(OpenFileStore(nullptr, h, &recording, 0x10, &root), S_OK);
    ASSERT_EQ(t.Open(root), S_OK);
    bool inBatch = false;
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& st = steps[i];
      if (st.batchWithNext && !inBatch) {
        ASSERT_EQ(BeginBatch(root), S_OK);
        inBatch = true;
      }
      if (st.kind == Step::kPut) {
        ASSERT_EQ(PutStream(t.at[st.storage], st.name, st.data), S_OK) << i;
      } else if (st.kind == Step::kDestroy) {
        ASSERT_EQ(DestroyElement(t.at[st.storage], st.name.c_str()), S_OK) << i;
      } else {
        StreamHandle* s = nullptr;
        ASSERT_EQ(OpenStream(t.at[st.storage], st.name.c_str(), 0, &s), S_OK);
        ASSERT_EQ(ReplaceStreamContent(s, st.data.data(), static_cast<uint32_t>(st.data.size())), S_OK) << i;
        ASSERT_EQ(CloseStream(s), S_OK);
      }
      if (inBatch && !st.batchWithNext) {
        ASSERT_EQ(EndBatch(root), S_OK);
        inBatch = false;
      }
      if (!inBatch) {
        for (size_t j = 0; j <= i; ++j) {
          ackAt[j] = std::min(ackAt[j], g_recorded.size());
        }
      }
    }
    ASSERT_EQ(t.Close(), S_OK);
    g_commitSync = sync;
  }
  auto model = [&](size_t acked) {
    Content c = initial;
    for (size_t i = 0; i < acked; ++i) {
      if (steps[i].kind == Step::kDestroy) {
        c.erase({steps[i].storage, steps[i].name});
      } else {
        c[{steps[i].storage, steps[i].name}] = steps[i].data;
      }
    }
    return c;
  };
  // The stretches: from the start, and from each sync on.
  std::vector<size_t> starts = {0};
  for (size_t i = 0; i < g_recorded.size(); ++i) {
    if (g_recorded[i].sync) {
      starts.push_back(i + 1);
    }
  }
  ASSERT_GT(starts.size(), steps.size()) << "a sync in every commit";
  struct Image {
    std::string file;
    Content stored;
    std::set<std::pair<int, std::wstring>> undecided;
  };
  std::vector<Image> images;
  std::mt19937 rng(7);
  int lost = 0;
  for (size_t e = 0; e < starts.size(); ++e) {
    const size_t from = starts[e];
    const size_t to = e + 1 < starts.size() ? starts[e + 1] - 1 : g_recorded.size();
    std::vector<const Recorded*> before;
    for (size_t i = 0; i < from; ++i) {
      if (!g_recorded[i].sync) {
        before.push_back(&g_recorded[i]);
      }
    }
    const std::string base = Apply(original, before);
    size_t acked = 0;
    while (acked < steps.size() && ackAt[acked] <= from) {
      ++acked;
    }
    std::set<std::pair<int, std::wstring>> undecided;
    for (size_t i = acked; i < steps.size(); ++i) {
      undecided.insert({steps[i].storage, steps[i].name});
    }
    std::vector<const Recorded*> after;
    for (size_t i = from; i < to; ++i) {
      after.push_back(&g_recorded[i]);
    }
    std::vector<std::vector<const Recorded*>> picks(4);
    picks[1] = after;
    for (const Recorded* w : after) {
      (w->at == 0 ? picks[3] : picks[2]).push_back(w);
    }
    for (int r = 0; r < 4; ++r) {
      std::vector<const Recorded*> some;
      for (const Recorded* w : after) {
        if (rng() % 2 == 0) {
          some.push_back(w);
        }
      }
      picks.push_back(some);
    }
    for (size_t p = 0; p < picks.size(); ++p) {
      SCOPED_TRACE("sync " + std::to_string(e) + " pick " + std::to_string(p));
      const std::string file = dir / ("image" + std::to_string(e) + "_" + std::to_string(p) + ".cf");
      vyrtest::WriteFile(file, Apply(base, picks[p]));
      images.push_back({file, model(acked), undecided});
      StorageHandle* root = nullptr;
      SetRepairAtOpen(false);
      const HRESULT opened = OpenFile(file, 1, &root);
      SetRepairAtOpen(true);
      EXPECT_EQ(opened, S_OK);
      if (FAILED(opened)) {
        ++lost;
        continue;
      }
      ExpectHolds(ReadContent(root), images.back().stored, undecided, &lost);
      SectorMap map{};
      EXPECT_EQ(MapSectors(root, 0, &map), S_OK);
      for (uint32_t slot = 0; slot < map.slotCount; ++slot) {
        EXPECT_NE(map.kinds[slot], 8u) << "slot " << slot << " claimed twice";
      }
      FreeSectorMap(&map);
      EXPECT_EQ(CloseStorage(root), S_OK);
    }
  }
  std::vector<std::string> files;
  for (const Image& im : images) {
    files.push_back(im.file);
  }
  const std::map<std::string, OlefileRead> peer = OlefileContents(files);
  int hidden = 0;
  for (const Image& im : images) {
    SCOPED_TRACE(im.file);
    const OlefileRead& read = peer.at(im.file);
    EXPECT_EQ(read.verdict, "ok");
    bool missing = read.verdict != "ok";
    for (const auto& [key, data] : im.stored) {
      if (im.undecided.count(key) == 0) {
        auto it = read.streams.find(PeerPath(key.first, key.second));
        missing = missing || it == read.streams.end() || it->second != data;
      }
    }
    hidden += missing ? 1 : 0;
  }
  printf("%zu syncs, %zu images: a stream told stored missing for olefile in %d, for our open in %d\n",
         starts.size() - 1, images.size(), hidden, lost);
  EXPECT_EQ(hidden, 0);
  EXPECT_EQ(lost, 0);
}

}  // namespace

}  // namespace batch_test
