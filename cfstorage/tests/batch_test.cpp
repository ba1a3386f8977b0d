// Batches: the tables and directory of many operations written once at the
// batch's end, nested batches, what a batch refuses, and a writer killed at
// every write of a run of batches.
#include <unistd.h>

#include <map>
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

// Batches that put and destroy streams in every storage at once, beta's
// storage gamma among them: a writer killed at any write of them, and an
// open that mends what it left killed at any write of its first change,
// lose nothing the writer was told was stored, and leave everything in the
// storage it was stored in.
TEST(BatchKill, BatchesAcrossStoragesLoseNothingWhereverTheyAreKilled) {
  vyrtest::TempDir dir;
  const std::string path = dir / "s.cf";
  Content initial;
  {
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
    Tree4 t;
    t.at[0] = root;
    ASSERT_EQ(CreateStorage(root, L"alpha", 0, &t.at[1]), S_OK);
    ASSERT_EQ(CreateStorage(root, L"beta", 0, &t.at[2]), S_OK);
    ASSERT_EQ(CreateStorage(t.at[2], L"gamma", 0, &t.at[3]), S_OK);
    for (int i = 0; i < 60; ++i) {
      const int k = i % kStorages;
      const std::wstring name = L"old" + std::to_wstring(i);
      initial[{k, name}] = Pattern(30 + 7 * i, i);
      ASSERT_EQ(PutStream(t.at[k], name, initial[{k, name}]), S_OK);
    }
    ASSERT_EQ(t.Close(), S_OK);
  }
  struct BatchOp {
    int storage;
    bool destroy;
    std::wstring name;
    std::string data;
  };
  std::vector<std::vector<BatchOp>> batches;
  for (int b = 0; b < 3; ++b) {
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
  const MediumDescriptor dying = DyingMedium(false);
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
      HRESULT hr = BeginBatch(root);
      for (const BatchOp& op : batches[b]) {
        if (SUCCEEDED(hr)) {
          hr = op.destroy ? DestroyElement(t.at[op.storage], op.name.c_str()) : PutStream(t.at[op.storage], op.name, op.data);
        }
      }
      if (SUCCEEDED(hr)) {
        hr = EndBatch(root);
      }
      if (FAILED(hr) || write(ack, &b, sizeof b) != sizeof b) {
        return 3;
      }
    }
    return SUCCEEDED(t.Close()) ? 0 : 4;
  };
  KilledFiles killed(dir / "killed");
  int lost = 0;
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
    StorageHandle* root = nullptr;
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
  EXPECT_GT(KillAtEveryWrite(path, 5000, writer, check), 30);
  EXPECT_GT(secondKills, 10);
  EXPECT_EQ(lost, 0) << "kill points that lost a stream told stored";
  // As the writers left them: no entry reached twice, every stream readable.
  killed.ExpectOlefileReadsEach();
}

}  // namespace

}  // namespace batch_test
