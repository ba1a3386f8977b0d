// Streams: mini and regular chains, moves across the cutoff, resizing,
// cleared growth, and random operations against a plain byte model.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <random>

#include "engine/engine.h"
#include "foundation/wqdiag.h"

#include "cftest.h"

namespace stream_test {

using namespace cftest;
using namespace cfformat;

namespace {

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateFile(dir_ / "s.cf", 0, &root_), S_OK); }
  void TearDown() override {
    if (root_ != nullptr) {
      EXPECT_EQ(CloseStorage(root_), S_OK);
    }
    SetChainIndexEnabled(true);
  }
  std::string Bytes() { return vyrtest::ReadFile(dir_ / "s.cf"); }
  // Raw entry id of a stream.
  std::string Entry(uint32_t id) { return Raw(Bytes()).Entry(id); }

  vyrtest::TempDir dir_;
  StorageHandle* root_ = nullptr;
};

TEST_F(StreamTest, SmallWritesGoToTheMiniStream) {
  StreamHandle* s = nullptr;
  ASSERT_EQ(CreateStream(root_, L"a", 0, &s), S_OK);
  ASSERT_EQ(WriteAll(s, Pattern(100, 1)), S_OK);
  std::string root = Entry(0);
  EXPECT_EQ(U32(root, kEntSize), 128u) << "two mini sectors";
  uint32_t miniStart = U32(root, kEntStartSector);
  EXPECT_LE(miniStart, kMaxRegSect);
  std::string b = Bytes();
  EXPECT_EQ(b.substr((miniStart + 1) * 512, 100), Pattern(100, 1));
  EXPECT_EQ(U32(b, kHdrMiniFatSectorCount), 1u);

  // 4096 bytes stay in the mini stream, one more byte moves the stream out.
  ASSERT_EQ(WriteAll(s, Pattern(3996, 2)), S_OK);
  EXPECT_EQ(U32(Entry(1), kEntSize), 4096u);
  uint32_t miniChainStart = U32(Entry(1), kEntStartSector);
  EXPECT_LT(miniChainStart, 64u) << "a mini sector number";
  ASSERT_EQ(WriteAll(s, "x"), S_OK);
  std::string e = Entry(1);
  EXPECT_EQ(U32(e, kEntSize), 4097u);
  uint32_t start = U32(e, kEntStartSector);
  EXPECT_EQ(Raw(Bytes()).Chain(start).size(), 9u);
  EXPECT_TRUE(Same(ReadAll(s), Pattern(100, 1) + Pattern(3996, 2) + "x"));
  EXPECT_EQ(CloseStream(s), S_OK);
}

TEST_F(StreamTest, ShrinkingBelowTheCutoffMovesToTheMiniStream) {
  StreamHandle* s = nullptr;
  ASSERT_EQ(CreateStream(root_, L"a", 0, &s), S_OK);
  ASSERT_EQ(WriteAll(s, Pattern(10000, 3)), S_OK);
  uint32_t oldStart = U32(Entry(1), kEntStartSector);
  ASSERT_EQ(SetStreamSize(s, 100), S_OK);
  EXPECT_EQ(U32(Entry(1), kEntSize), 100u);
  EXPECT_TRUE(Same(ReadAll(s), Pattern(100, 3)));
  EXPECT_EQ(Raw(Bytes()).Fat(oldStart), kFreeSect) << "the old chain is freed";
  EXPECT_EQ(CloseStream(s), S_OK);
}

// Every sector and mini sector the allocation tables hold as used lies on a
// chain the file reaches (directory, tables, streams), and none twice.
// Files of one FAT sector, one mini FAT sector and 128-byte entries only.
void ExpectNoLostSectors(const std::string& b, const char* what) {
  const size_t ss = size_t{1} << U16(b, kHdrSectorShift);
  const size_t slots = b.size() / ss - 1;
  const Raw raw(b);
  auto fat = [&](uint32_t s) { return raw.Fat(s); };
  ASSERT_EQ(U32(b, kHdrFatSectorCount), 1u) << what;
  ASSERT_LE(slots, ss / 4) << what;
  std::vector<int> owners(slots, 0);
  auto walk = [&](uint32_t s) {
    for (size_t n = 0; s <= kMaxRegSect && s < slots && n <= slots; s = fat(s), ++n) {
      ++owners[s];
    }
  };
  owners[U32(b, kHdrDifat)] = 1;
  walk(U32(b, kHdrFirstDirSector));
  walk(U32(b, kHdrFirstMiniFatSector));
  std::vector<std::string> entries;
  for (uint32_t s = U32(b, kHdrFirstDirSector); s <= kMaxRegSect && entries.size() < 4096; s = fat(s)) {
    for (size_t i = 0; i < ss / 128; ++i) {
      entries.push_back(b.substr((size_t{s} + 1) * ss + 128 * i, 128));
    }
  }
  const uint32_t miniFat = U32(b, kHdrFirstMiniFatSector);
  const size_t miniSlots = miniFat <= kMaxRegSect ? ss / 4 : 0;
  auto miniLink = [&](uint32_t m) { return U32(b, raw.MiniFatAt(m)); };
  std::vector<int> miniOwners(miniSlots, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    if (e[kEntType] != 2 && i != 0) {
      continue;
    }
    const uint32_t start = U32(e, kEntStartSector);
    if (i == 0 || U32(e, kEntSize) > kMiniStreamCutoff) {
      walk(start);
      continue;
    }
    for (uint32_t m = start, n = 0; m <= kMaxRegSect && m < miniSlots && n <= miniSlots; m = miniLink(m), ++n) {
      ++miniOwners[m];
    }
  }
  for (uint32_t s = 0; s < slots; ++s) {
    EXPECT_EQ(owners[s], fat(s) == kFreeSect ? 0 : 1) << what << ": sector " << s << " link " << fat(s);
  }
  for (uint32_t m = 0; m < miniSlots; ++m) {
    EXPECT_EQ(miniOwners[m], miniLink(m) == kFreeSect ? 0 : 1) << what << ": mini sector " << m << " link " << miniLink(m);
  }
}

// Shrinking across the cutoff, to just under it, exactly onto it and just
// over it: the new size and data reach the file, and the sectors left
// behind are freed.
TEST(StreamShrink, SizesAroundTheCutoffStayAfterReopening) {
  for (uint32_t size : {4095u, 4096u, 4097u, 100u}) {
    vyrtest::TempDir dir;
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(dir / "s.cf", 0, &root), S_OK);
    ASSERT_EQ(PutStream(root, L"keep", Pattern(300, 9)), S_OK);
    StreamHandle* s = nullptr;
    ASSERT_EQ(CreateStream(root, L"a", 0, &s), S_OK);
    ASSERT_EQ(WriteAll(s, Pattern(10000, 3)), S_OK);
    ASSERT_EQ(SetStreamSize(s, size), S_OK) << size;
    EXPECT_EQ(CloseStream(s), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);

    ASSERT_EQ(OpenFile(dir / "s.cf", 1, &root), S_OK);
    EXPECT_TRUE(Same(GetStream(root, L"a"), Pattern(size, 3))) << size;
    EXPECT_TRUE(Same(GetStream(root, L"keep"), Pattern(300, 9))) << size;
    ASSERT_EQ(CloseStorage(root), S_OK);
    ExpectNoLostSectors(vyrtest::ReadFile(dir / "s.cf"), std::to_string(size).c_str());
  }
}

// A whole replacement goes to a chain of its own, across the cutoff either
// way, and gives the old chain back: after reopening, the new content and no
// sector lost.
TEST(StreamReplace, NewContentOnANewChainAndTheOldOneFreed) {
  const std::pair<uint32_t, uint32_t> cases[] = {{10000, 300}, {300, 10000}, {5000, 5000}, {700, 700}, {9000, 0}};
  for (const auto& [from, to] : cases) {
    const std::string what = std::to_string(from) + " -> " + std::to_string(to);
    vyrtest::TempDir dir;
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(dir / "r.cf", 0, &root), S_OK);
    ASSERT_EQ(PutStream(root, L"keep", Pattern(300, 9)), S_OK);
    StreamHandle* s = nullptr;
    ASSERT_EQ(CreateStream(root, L"a", 0, &s), S_OK);
    ASSERT_EQ(WriteAll(s, Pattern(from, 1)), S_OK);
    const std::string before = Pattern(to, 2);
    ASSERT_EQ(ReplaceStreamContent(s, before.data(), to), S_OK) << what;
    EXPECT_TRUE(Same(ReadAll(s), before)) << what;
    EXPECT_EQ(CloseStream(s), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
    ASSERT_EQ(OpenFile(dir / "r.cf", 1, &root), S_OK);
    EXPECT_TRUE(Same(GetStream(root, L"a"), before)) << what;
    EXPECT_TRUE(Same(GetStream(root, L"keep"), Pattern(300, 9))) << what;
    ASSERT_EQ(CloseStorage(root), S_OK);
    ExpectNoLostSectors(vyrtest::ReadFile(dir / "r.cf"), what.c_str());
  }
}

// The file medium with an end it cannot grow past (a file size limit).
uint64_t g_cap = UINT64_MAX;
MediumDescriptor Capped() {
  MediumDescriptor d = *WQCFM_FileMedium();
  d.WriteAt = [](void* h, const void* data, uint32_t n, uint32_t* done, uint64_t at) {
    if (at + n > g_cap) {
      *done = 0;
      return WQHR_FromErrno(EFBIG);
    }
    return WQCFM_FileMedium()->WriteAt(h, data, n, done, at);
  };
  d.SetSize = [](void* h, uint64_t size) {
    return size > g_cap ? WQHR_FromErrno(EFBIG) : WQCFM_FileMedium()->SetSize(h, size);
  };
  return d;
}

// Where the file cannot grow, a replacement either takes the room left inside
// or is refused having written nothing, also after a write that the limit
// stopped half-way was undone; the file stays whole either way.
TEST(StreamReplace, AFileThatCannotGrowKeepsTheOldContentOrTakesTheNew) {
  const MediumDescriptor capped = Capped();
  struct Case {
    const char* what;
    uint32_t flags;     // create flags: sector size
    size_t before;      // the replaced stream's content
    size_t after;       // what replaces it
    size_t failedGrowth;  // a stream the limit stops first, then destroyed
  };
  const Case cases[] = {
      {"mini, small sectors", 0, 1400, 1416, 0},
      {"mini, big sectors", kCreateBigSectors, 1400, 1416, 0},
      {"mini after a stopped write", kCreateBigSectors, 1400, 1416, 200000},
      {"mini to regular after a stopped write", kCreateBigSectors, 1400, 9000, 200000},
      {"regular, small sectors", 0, 9000, 9500, 0},
      {"regular after a stopped write", 0, 9000, 9500, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vyrtest::TempDir dir;
    const std::string path = dir / "c.cf";
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path, c.flags, &root), S_OK);
    // Small sectors: within the one table sector the check below reads.
    const size_t big = c.flags == 0 ? 20000 : 150000;
    ASSERT_EQ(PutStream(root, L"big", Pattern(big, 1)), S_OK);
    ASSERT_EQ(PutStream(root, L"small", Pattern(700, 2)), S_OK);
    ASSERT_EQ(PutStream(root, L"set", Pattern(c.before, 3)), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
    const std::string original = vyrtest::ReadFile(path);

    void* h = nullptr;
    ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
    ASSERT_EQ(OpenFileStore(nullptr, h, &capped, 0, &root), S_OK);
    StreamHandle* grow = nullptr;
    if (c.failedGrowth > 0) {
      ASSERT_EQ(CreateStream(root, L"grow", 0, &grow), S_OK);
    }
    g_cap = vyrtest::ReadFile(path).size();
    if (grow != nullptr) {
      EXPECT_TRUE(FAILED(WriteAll(grow, Pattern(c.failedGrowth, 4))));
      EXPECT_EQ(CloseStream(grow), S_OK);
      // What it kept of the write reads back, and its chain is as long.
      ElementInfo info;
      ASSERT_EQ(StatElement(root, L"grow", &info), S_OK);
      EXPECT_TRUE(Same(GetStream(root, L"grow"), Pattern(c.failedGrowth, 4).substr(0, info.size)));
      // A commit writes its directory and table sectors to new places: a
      // file that cannot grow may have no room left for them.
      const HRESULT destroyed = DestroyElement(root, L"grow");
      EXPECT_TRUE(destroyed == S_OK || destroyed == E_DISK_FULL) << std::hex << destroyed;
    }
    StreamHandle* s = nullptr;
    ASSERT_EQ(OpenStream(root, L"set", 0, &s), S_OK);
    const std::string next = Pattern(c.after, 5);
    const HRESULT hr = ReplaceStreamContent(s, next.data(), static_cast<uint32_t>(next.size()));
    EXPECT_TRUE(hr == S_OK || hr == CF_E_MEDIUMFULL) << std::hex << hr;
    const std::string now = ReadAll(s);
    EXPECT_TRUE(Same(now, hr == S_OK ? next : Pattern(c.before, 3)));
    EXPECT_EQ(CloseStream(s), S_OK);
    EXPECT_EQ(CloseStorage(root), S_OK);
    const uint64_t cap = g_cap;
    g_cap = UINT64_MAX;
    if (hr == CF_E_MEDIUMFULL && c.failedGrowth == 0) {
      EXPECT_TRUE(vyrtest::ReadFile(path) == original) << "a refused replacement changed the file";
    }
    EXPECT_LE(vyrtest::ReadFile(path).size(), cap);

    ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
    EXPECT_TRUE(Same(GetStream(root, L"set"), now));
    EXPECT_TRUE(Same(GetStream(root, L"big"), Pattern(big, 1)));
    EXPECT_TRUE(Same(GetStream(root, L"small"), Pattern(700, 2)));
    ASSERT_EQ(CloseStorage(root), S_OK);
    if (c.flags == 0) {
      ExpectNoLostSectors(vyrtest::ReadFile(path), c.what);
    }
  }
}

// The file medium on a full disk: the file may grow (the new room is a
// hole), but no byte lands past g_cap.
MediumDescriptor Full() {
  MediumDescriptor d = *WQCFM_FileMedium();
  d.WriteAt = [](void* h, const void* data, uint32_t n, uint32_t* done, uint64_t at) {
    if (at + n > g_cap) {
      *done = 0;
      return WQHR_FromErrno(ENOSPC);
    }
    return WQCFM_FileMedium()->WriteAt(h, data, n, done, at);
  };
  return d;
}

// A stream that crosses the cutoff either way gets a chain of the other
// kind. Where the file cannot hold it, the call fails and the stream stays
// as it was: its bytes, size and position, its old chain, and no sector of
// the new one kept. A medium that cannot grow refuses before writing a byte;
// on a full disk the writes fail and what was built is given back. In the
// same session the stream then takes a small write and, once there is room,
// the same call.
TEST(StreamMove, AMoveTheFileCannotHoldLeavesTheStreamAsItWas) {
  enum Op { kAppend, kSetSize };
  struct Case {
    const char* what;
    uint32_t flags;
    size_t before;  // the stream's content
    Op op;
    size_t arg;  // bytes appended, or the new size
    bool gap;    // free sectors inside the file: room for the move, not for the rest
  };
  const Case cases[] = {
      {"mini to regular by a write, small sectors", 0, 3000, kAppend, 2000, false},
      {"mini to regular by a write, big sectors", kCreateBigSectors, 3000, kAppend, 2000, false},
      {"an empty stream written past the cutoff", 0, 0, kAppend, 5000, false},
      {"mini to regular by a write whose rest does not fit", 0, 3000, kAppend, 20000, true},
      {"mini to regular by SetSize, small sectors", 0, 3000, kSetSize, 9000, false},
      {"mini to regular by SetSize, big sectors", kCreateBigSectors, 3000, kSetSize, 20000, false},
      {"mini to regular by SetSize whose growth does not fit", 0, 3000, kSetSize, 20000, true},
      {"regular to mini by SetSize, small sectors", 0, 9000, kSetSize, 4000, false},
      {"regular to mini by SetSize, big sectors", kCreateBigSectors, 9000, kSetSize, 4000, false},
  };
  const MediumDescriptor capped = Capped();
  const MediumDescriptor full = Full();
  const std::string added = Pattern(20000, 5);
  const std::string tail = Pattern(10, 6);
  for (const Case& c : cases) {
    for (const MediumDescriptor* medium : {&capped, &full}) {
      const bool diskFull = medium == &full;
      for (bool retry : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (diskFull ? ", full disk" : ", cannot grow") +
                     (retry ? ", then with room" : ""));
        vyrtest::TempDir dir;
        const std::string path = dir / "m.cf";
        StorageHandle* root = nullptr;
        ASSERT_EQ(CreateFile(path, c.flags, &root), S_OK);
        ASSERT_EQ(PutStream(root, L"keep", Pattern(6000, 1)), S_OK);
        ASSERT_EQ(PutStream(root, L"small", Pattern(700, 2)), S_OK);
        ASSERT_EQ(PutStream(root, L"set", Pattern(c.before, 3)), S_OK);
        // Compacted: the places earlier commits left free are gone.
        ASSERT_EQ(WQCFB_Flush(root, 0), S_OK);
        if (c.gap) {
          ASSERT_EQ(PutStream(root, L"gap", Pattern(5000, 4)), S_OK);
          ASSERT_EQ(DestroyElement(root, L"gap"), S_OK);
        }
        ASSERT_EQ(CloseStorage(root), S_OK);
        const std::string original = vyrtest::ReadFile(path);

        void* h = nullptr;
        ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
        ASSERT_EQ(OpenFileStore(nullptr, h, medium, 0, &root), S_OK);
        StreamHandle* s = nullptr;
        ASSERT_EQ(OpenStream(root, L"set", 0, &s), S_OK);
        ASSERT_EQ(SeekStream(s, 0, 2, nullptr), S_OK);
        auto run = [&]() {
          uint32_t done = 7;
          const HRESULT hr = c.op == kAppend ? WriteStream(s, added.data(), static_cast<uint32_t>(c.arg), &done)
                                             : SetStreamSize(s, c.arg);
          if (c.op == kAppend && FAILED(hr)) {
            EXPECT_EQ(done, 0u);
          }
          return hr;
        };
        g_cap = original.size();
        EXPECT_EQ(run(), diskFull ? E_DISK_FULL : CF_E_MEDIUMFULL);
        uint64_t at = 0;
        EXPECT_EQ(SeekStream(s, 0, 1, &at), S_OK);
        EXPECT_EQ(at, c.before) << "the position moved";
        std::string now = Pattern(c.before, 3);
        EXPECT_TRUE(Same(ReadAll(s), now));
        if (!diskFull) {
          EXPECT_TRUE(vyrtest::ReadFile(path) == original) << "a refused call wrote to the file";
        }
        if (retry) {
          g_cap = UINT64_MAX;
          ASSERT_EQ(SeekStream(s, 0, 2, nullptr), S_OK);
          EXPECT_EQ(WriteAll(s, tail), S_OK);
          now += tail;
          EXPECT_EQ(run(), S_OK);
          if (c.op == kAppend) {
            now += added.substr(0, c.arg);
          } else {
            now.resize(c.arg, '\0');
          }
          EXPECT_TRUE(Same(ReadAll(s), now));
        }
        EXPECT_EQ(CloseStream(s), S_OK);
        EXPECT_EQ(CloseStorage(root), S_OK);
        g_cap = UINT64_MAX;
        if (!diskFull && !retry) {
          EXPECT_TRUE(vyrtest::ReadFile(path) == original) << "closing after a refused call wrote to the file";
        }

        ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
        EXPECT_TRUE(Same(GetStream(root, L"set"), now));
        EXPECT_TRUE(Same(GetStream(root, L"keep"), Pattern(6000, 1)));
        EXPECT_TRUE(Same(GetStream(root, L"small"), Pattern(700, 2)));
        ASSERT_EQ(CloseStorage(root), S_OK);
        ExpectNoLostSectors(vyrtest::ReadFile(path), c.what);
        auto peer = OlefileStreams(path);
        EXPECT_TRUE(Same(peer["set"], now)) << "olefile";
        EXPECT_TRUE(Same(peer["keep"], Pattern(6000, 1))) << "olefile";
        EXPECT_TRUE(Same(peer["small"], Pattern(700, 2))) << "olefile";
      }
    }
  }
}

// A growth by SetSize that the file cannot hold fails and keeps none of its
// units: the entry never names sectors whose zeros were not written (past
// the medium's end, or showing old bytes).
TEST(StreamGrowth, AGrowthTheFileCannotHoldKeepsNoneOfItsUnits) {
  const MediumDescriptor capped = Capped();
  vyrtest::TempDir dir;
  const std::string path = dir / "g.cf";
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, L"small", Pattern(700, 2)), S_OK);
  ASSERT_EQ(PutStream(root, L"set", Pattern(9000, 3)), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  const std::string original = vyrtest::ReadFile(path);

  void* h = nullptr;
  ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
  ASSERT_EQ(OpenFileStore(nullptr, h, &capped, 0, &root), S_OK);
  StreamHandle* s = nullptr;
  ASSERT_EQ(OpenStream(root, L"set", 0, &s), S_OK);
  g_cap = original.size();
  EXPECT_EQ(SetStreamSize(s, 40000), E_DISK_FULL);
  EXPECT_TRUE(Same(ReadAll(s), Pattern(9000, 3)));
  g_cap = UINT64_MAX;
  EXPECT_EQ(SetStreamSize(s, 20000), S_OK) << "the stream grows once there is room";
  EXPECT_EQ(CloseStream(s), S_OK);
  EXPECT_EQ(CloseStorage(root), S_OK);

  const std::string now = Pattern(9000, 3) + std::string(11000, '\0');
  ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
  EXPECT_TRUE(Same(GetStream(root, L"set"), now));
  ASSERT_EQ(CloseStorage(root), S_OK);
  ExpectNoLostSectors(vyrtest::ReadFile(path), "growth");
  auto peer = OlefileStreams(path);
  EXPECT_TRUE(Same(peer["set"], now)) << "olefile";
  EXPECT_TRUE(Same(peer["small"], Pattern(700, 2))) << "olefile";
}

// One case on a real full file system, run in a child: a tmpfs of its own
// (in a private mount namespace, mounted on a folder of the test's) is filled
// up to room bytes, then the stream crosses the cutoff. "" when all held,
// "skip" without a mount namespace, else what went wrong. The file, whatever
// became of it, is copied out to copy for the peers.
std::string MoveOnAFullTmpfs(const std::string& at, uint32_t flags, size_t before, bool append, size_t arg,
                             uint64_t room, const std::string& copy, bool* moved) {
  constexpr long kTmpfsMagic = 0x01021994;
  struct statfs fsInfo{};
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0 ||
      statfs(at.c_str(), &fsInfo) != 0 || fsInfo.f_type != kTmpfsMagic) {
    return "skip";  // never fill a folder that is not the test's own tmpfs
  }
  const std::string path = at + "/f.cf";
  const std::string filler = at + "/filler";
  StorageHandle* root = nullptr;
  if (CreateFile(path, flags, &root) != S_OK || PutStream(root, L"keep", Pattern(6000, 1)) != S_OK ||
      PutStream(root, L"small", Pattern(700, 2)) != S_OK || PutStream(root, L"set", Pattern(before, 3)) != S_OK ||
      WQCFB_Flush(root, 0) != S_OK || CloseStorage(root) != S_OK) {
    return "set-up";
  }
  struct statvfs v{};
  if (statvfs(at.c_str(), &v) != 0) {
    return "statvfs";
  }
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(4096, 'f');
  for (uint64_t left = uint64_t{v.f_bavail} * v.f_frsize - std::min<uint64_t>(room, uint64_t{v.f_bavail} * v.f_frsize);
       fd >= 0 && left > 0;) {
    const ssize_t put = write(fd, block.data(), static_cast<size_t>(std::min<uint64_t>(left, block.size())));
    if (put <= 0) {
      break;
    }
    left -= static_cast<uint64_t>(put);
  }
  if (fd >= 0) {
    close(fd);
  }

  const std::string old = Pattern(before, 3);
  std::string next = old;
  if (append) {
    next += Pattern(arg, 5);
  } else {
    next.resize(arg, '\0');
  }
  if (OpenFile(path, 0, &root) != S_OK) {
    return "open";
  }
  StreamHandle* s = nullptr;
  if (OpenStream(root, L"set", 0, &s) != S_OK || SeekStream(s, 0, 2, nullptr) != S_OK) {
    return "open stream";
  }
  const std::string data = Pattern(arg, 5);
  uint32_t done = 0;
  const HRESULT hr = append ? WriteStream(s, data.data(), static_cast<uint32_t>(arg), &done) : SetStreamSize(s, arg);
  *moved = SUCCEEDED(hr);
  std::string error;
  uint64_t position = 0;
  if (FAILED(hr) && hr != E_DISK_FULL && hr != CF_E_WRITE && hr != CF_E_MEDIUMFULL) {
    error = "result " + std::to_string(static_cast<uint32_t>(hr));
  } else if (FAILED(hr) && (SeekStream(s, 0, 1, &position) != S_OK || position != before || done != 0)) {
    error = "a failed call moved the position or reported bytes written";
  } else if (ReadAll(s) != (SUCCEEDED(hr) ? next : old)) {
    error = "the stream's bytes in the same session";
  }
  CloseStream(s);
  CloseStorage(root);
  unlink(filler.c_str());
  if (error.empty() && OpenFile(path, 1, &root) == S_OK) {
    if (GetStream(root, L"set") != (SUCCEEDED(hr) ? next : old) || GetStream(root, L"keep") != Pattern(6000, 1) ||
        GetStream(root, L"small") != Pattern(700, 2)) {
      error = "the streams after reopening";
    }
    CloseStorage(root);
  } else if (error.empty()) {
    error = "the file does not open again";
  }
  vyrtest::WriteFile(copy, vyrtest::ReadFile(path));
  return error;
}

// The same on a real full file system, with as much room left as takes the
// call part of the way: it succeeds whole, or fails with the stream as it
// was; either way the file opens with every stream whole, no sector lost,
// and olefile reads what we read.
TEST(StreamMove, OnAFullFileSystemTheStreamMovesWholeOrStays) {
  struct Case {
    const char* what;
    uint32_t flags;
    size_t before;
    bool append;  // else a new size
    size_t arg;
  };
  const Case cases[] = {
      {"mini to regular by a write, small sectors", 0, 3000, true, 2000},
      {"mini to regular by a write, big sectors", kCreateBigSectors, 3000, true, 9000},
      {"mini to regular by SetSize", 0, 3000, false, 20000},
      {"regular to mini by SetSize, small sectors", 0, 9000, false, 4000},
      {"regular to mini by SetSize, big sectors", kCreateBigSectors, 9000, false, 4000},
  };
  vyrtest::TempDir dir;
  const std::string at = dir / "disk";
  ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
  for (const Case& c : cases) {
    int moved = 0;
    for (uint64_t room : {0u, 4u, 8u, 16u, 32u}) {
      SCOPED_TRACE(std::string(c.what) + ", room " + std::to_string(room) + " KiB");
      const std::string copy = dir / "copy.cf";
      const std::string result = dir / "result";
      const pid_t pid = vyrtest::ForkAlone();
      if (pid == 0) {
        bool ok = false;
        const std::string error =
            MoveOnAFullTmpfs(at, c.flags, c.before, c.append, c.arg, room * 1024, copy, &ok);
        vyrtest::WriteFile(result, error + (ok ? "\nmoved" : "\nstayed"));
        _exit(0);
      }
      int status = -1;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_EQ(status, 0);
      const std::string out = vyrtest::ReadFile(result);
      if (out.rfind("skip", 0) == 0) {
        GTEST_SKIP() << "no mount namespace of our own";
      }
      EXPECT_EQ(out.substr(0, out.find('\n')), "");
      const bool success = out.find("moved") != std::string::npos;
      moved += success ? 1 : 0;
      std::string next = Pattern(c.before, 3);
      if (success && c.append) {
        next += Pattern(c.arg, 5);
      } else if (success) {
        next.resize(c.arg, '\0');
      }
      ExpectNoLostSectors(vyrtest::ReadFile(copy), c.what);
      auto peer = OlefileStreams(copy);
      EXPECT_TRUE(Same(peer["set"], next)) << "olefile";
      EXPECT_TRUE(Same(peer["keep"], Pattern(6000, 1))) << "olefile";
      EXPECT_TRUE(Same(peer["small"], Pattern(700, 2))) << "olefile";
    }
    // The rooms run from none to enough: both outcomes were met.
    EXPECT_GT(moved, 0) << c.what;
    EXPECT_LT(moved, 5) << c.what;
  }
}

// Reads of the medium, counted.
int g_mediumReads = 0;

// Records appended to a regular stream in small pieces, as a log is: the
// unit the last append left is changed without being read back, across
// sector boundaries and in either sector size. A read elsewhere in the
// stream, a resize or a second stream's write in between cost one read at
// most, and what every append left reads back, before and after reopening.
TEST(StreamAppend, SmallAppendsReadNothingBack) {
  struct Case {
    const char* what;
    uint32_t flags;
    int between;  // 0 nothing, 1 a read of the start, 2 a resize, 3 another stream written
  };
  const Case cases[] = {
      {"512-byte sectors", 0, 0},
      {"4096-byte sectors", kCreateBigSectors, 0},
      {"a read of the start between appends", kCreateBigSectors, 1},
      {"a resize between appends", kCreateBigSectors, 2},
      {"another stream written between appends", 0, 3},
  };
  for (const Case& c : cases) {
    vyrtest::TempDir dir;
    const std::string path = dir / "a.cf";
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path, c.flags, &root), S_OK);
    std::string model = Pattern(5000, 1);
    ASSERT_EQ(PutStream(root, L"log", model), S_OK);
    ASSERT_EQ(PutStream(root, L"other", Pattern(6000, 2)), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
    MediumDescriptor counting = *WQCFM_FileMedium();
    counting.ReadAt = [](void* h, void* buffer, uint32_t n, uint32_t* done, uint64_t at) {
      ++g_mediumReads;
      return WQCFM_FileMedium()->ReadAt(h, buffer, n, done, at);
    };
    void* h = nullptr;
    ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
    ASSERT_EQ(OpenFileStore(nullptr, h, &counting, 0, &root), S_OK);
    StreamHandle* log = nullptr;
    StreamHandle* other = nullptr;
    ASSERT_EQ(OpenStream(root, L"log", 0, &log), S_OK);
    ASSERT_EQ(OpenStream(root, L"other", 0, &other), S_OK);
    ASSERT_EQ(SeekStream(log, 0, 2, nullptr), S_OK);
    ASSERT_EQ(WriteAll(log, "first"), S_OK);  // reads the last unit once
    model += "first";
    int readsWithout = 0;
    for (int i = 0; i < 90; ++i) {
      if (c.between == 1) {
        std::string head(10, '\0');
        uint32_t got = 0;
        ASSERT_EQ(SeekStream(log, 0, 0, nullptr), S_OK);
        ASSERT_EQ(ReadStream(log, head.data(), 10, &got), S_OK);
        EXPECT_TRUE(Same(head, model.substr(0, 10))) << c.what;
        ASSERT_EQ(SeekStream(log, 0, 2, nullptr), S_OK);
      } else if (c.between == 2 && i % 10 == 0) {
        model.resize(model.size() - 7);
        ASSERT_EQ(SetStreamSize(log, model.size()), S_OK);
        ASSERT_EQ(SeekStream(log, 0, 2, nullptr), S_OK);
      } else if (c.between == 3) {
        ASSERT_EQ(SeekStream(other, 100 * i, 0, nullptr), S_OK);
        ASSERT_EQ(WriteAll(other, Pattern(100, 3 + i)), S_OK);
      }
      const int before = g_mediumReads;
      const std::string record = Pattern(70 + i % 50, 100 + i);
      ASSERT_EQ(WriteAll(log, record), S_OK);
      model += record;
      readsWithout += c.between == 0 || c.between == 3 ? g_mediumReads - before : 0;
      EXPECT_LE(g_mediumReads - before, 1) << c.what << ", append " << i;
    }
    EXPECT_EQ(readsWithout, 0) << c.what;
    EXPECT_TRUE(Same(ReadAll(log), model)) << c.what;
    EXPECT_EQ(CloseStream(log), S_OK);
    EXPECT_EQ(CloseStream(other), S_OK);
    EXPECT_EQ(CloseStorage(root), S_OK);
    ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
    EXPECT_TRUE(Same(GetStream(root, L"log"), model)) << c.what;
    EXPECT_EQ(CloseStorage(root), S_OK);
  }
}

TEST_F(StreamTest, ShrinkFreesAndGrowthAllocatesAgain) {
  StreamHandle* s = nullptr;
  ASSERT_EQ(CreateStream(root_, L"a", 0, &s), S_OK);
  ASSERT_EQ(WriteAll(s, Pattern(5120, 4)), S_OK);
  uint32_t start = U32(Entry(1), kEntStartSector);
  const std::vector<uint32_t> chain = Raw(Bytes()).Chain(start);
  ASSERT_EQ(chain.size(), 10u);
  ASSERT_EQ(SetStreamSize(s, 4608), S_OK);
  Raw raw(Bytes());
  EXPECT_EQ(raw.Fat(chain[8]), kEndOfChain);
  EXPECT_EQ(raw.Fat(chain[9]), kFreeSect);
  // The header before the shrink still names the freed sector: the growth
  // right after takes another one.
  ASSERT_EQ(SetStreamSize(s, 5000), S_OK);
  raw = Raw(Bytes());
  EXPECT_NE(raw.Fat(chain[8]), chain[9]) << "a freed sector taken while a header on the disk may name it";
  EXPECT_LE(raw.Fat(chain[8]), kMaxRegSect);
  EXPECT_TRUE(Same(ReadAll(s), Pattern(4608, 4) + std::string(392, '\0')));
  EXPECT_EQ(CloseStream(s), S_OK);
}

// Space gained by growing reads as zeros, wherever it comes from: the slack
// of the last unit, reused sectors, reused mini sectors or a gap left by a
// write past the end.
TEST_F(StreamTest, GrowthNeverShowsOldData) {
  struct Case {
    const char* what;
    size_t first;
    size_t shrink;
    size_t grow;
  };
  const Case cases[] = {
      {"slack of a regular unit", 9000, 8500, 8700},
      {"slack of a mini unit", 1000, 900, 950},
      {"reused regular sectors", 9000, 5000, 9000},
      {"reused mini sectors", 1000, 100, 1000},
  };
  for (const Case& c : cases) {
    StreamHandle* s = nullptr;
    ASSERT_EQ(CreateStream(root_, L"g", 0, &s), S_OK);
    ASSERT_EQ(WriteAll(s, Pattern(c.first, 5)), S_OK);
    // Another stream takes and frees sectors so reuse is likely.
    ASSERT_EQ(SetStreamSize(s, c.shrink), S_OK);
    ASSERT_EQ(SetStreamSize(s, c.grow), S_OK);
    EXPECT_TRUE(Same(ReadAll(s), Pattern(c.first, 5).substr(0, c.shrink) + std::string(c.grow - c.shrink, '\0'))) << c.what;
    EXPECT_EQ(CloseStream(s), S_OK);
    ASSERT_EQ(DestroyElement(root_, L"g"), S_OK);
  }
  // Data of a destroyed stream does not show in a new one grown over it.
  ASSERT_EQ(PutStream(root_, L"old", Pattern(20000, 6)), S_OK);
  ASSERT_EQ(PutStream(root_, L"oldmini", Pattern(2000, 6)), S_OK);
  ASSERT_EQ(DestroyElement(root_, L"old"), S_OK);
  ASSERT_EQ(DestroyElement(root_, L"oldmini"), S_OK);
  for (size_t size : {20000u, 2000u}) {
    StreamHandle* s = nullptr;
    ASSERT_EQ(CreateStream(root_, L"new", 0, &s), S_OK);
    ASSERT_EQ(SetStreamSize(s, size), S_OK);
    EXPECT_TRUE(Same(ReadAll(s), std::string(size, '\0'))) << size;
    // A write past the end leaves zeros in the gap.
    ASSERT_EQ(SeekStream(s, static_cast<int64_t>(size + 700), 0, nullptr), S_OK);
    ASSERT_EQ(WriteAll(s, "z"), S_OK);
    EXPECT_TRUE(Same(ReadAll(s), std::string(size + 700, '\0') + "z"));
    EXPECT_EQ(CloseStream(s), S_OK);
    ASSERT_EQ(DestroyElement(root_, L"new"), S_OK);
  }
}

TEST_F(StreamTest, SizeUnchangedWritesNothing) {
  StreamHandle* s = nullptr;
  ASSERT_EQ(CreateStream(root_, L"a", 0, &s), S_OK);
  ASSERT_EQ(WriteAll(s, Pattern(700, 8)), S_OK);
  std::string before = Bytes();
  ASSERT_EQ(SetStreamSize(s, 700), S_OK);
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(CloseStream(s), S_OK);
}

TEST_F(StreamTest, ReadAfterWriteInTheSameSector) {
  StreamHandle* s = nullptr;
  ASSERT_EQ(CreateStream(root_, L"a", 0, &s), S_OK);
  for (size_t size : {300u, 6000u}) {
    ASSERT_EQ(SetStreamSize(s, size), S_OK);
    std::string buf(10, '\0');
    uint32_t got = 0;
    ASSERT_EQ(SeekStream(s, 5, 0, nullptr), S_OK);
    ASSERT_EQ(ReadStream(s, buf.data(), 10, &got), S_OK);  // fills the cache
    ASSERT_EQ(SeekStream(s, 20, 0, nullptr), S_OK);
    ASSERT_EQ(WriteAll(s, "hello"), S_OK);
    ASSERT_EQ(SeekStream(s, 20, 0, nullptr), S_OK);
    ASSERT_EQ(ReadStream(s, buf.data(), 5, &got), S_OK);
    EXPECT_TRUE(Same(buf.substr(0, 5), "hello")) << size;
  }
  EXPECT_EQ(CloseStream(s), S_OK);
}

TEST_F(StreamTest, SeekRules) {
  StreamHandle* s = nullptr;
  ASSERT_EQ(CreateStream(root_, L"a", 0, &s), S_OK);
  ASSERT_EQ(WriteAll(s, Pattern(50, 9)), S_OK);
  uint64_t at = 0;
  EXPECT_EQ(SeekStream(s, -10, 2, &at), S_OK);
  EXPECT_EQ(at, 40u);
  EXPECT_EQ(SeekStream(s, -41, 1, &at), CF_E_NEGATIVE_SEEK);
  EXPECT_EQ(SeekStream(s, 0, 1, &at), S_OK);
  EXPECT_EQ(at, 40u) << "a refused seek leaves the position";
  EXPECT_EQ(SeekStream(s, 0, 3, &at), CF_E_INVALIDARG);
  EXPECT_EQ(SeekStream(s, 1000, 0, &at), S_OK);
  uint32_t got = 7;
  char c = 0;
  EXPECT_EQ(ReadStream(s, &c, 1, &got), S_OK);
  EXPECT_EQ(got, 0u) << "nothing past the end";
  EXPECT_EQ(CloseStream(s), S_OK);
}

TEST_F(StreamTest, MapStreamRange) {
  ASSERT_EQ(PutStream(root_, L"a", Pattern(9000, 10)), S_OK);
  StreamHandle* s = nullptr;
  ASSERT_EQ(OpenStream(root_, L"a", 0, &s), S_OK);
  uint64_t off = 0;
  uint64_t len = 0;
  ASSERT_EQ(MapStreamRange(s, 0, &off, &len), S_OK);
  EXPECT_EQ(len, 18u * 512) << "written in one run";
  EXPECT_TRUE(Same(Bytes().substr(off, 9000), Pattern(9000, 10)));
  EXPECT_EQ(MapStreamRange(s, 9001, &off, &len), CF_E_RANGE);
  EXPECT_EQ(CloseStream(s), S_OK);
}

// Masks the times of every entry so two files written at different moments
// compare.
// The file's bytes without entry times and without what free sectors hold
// (earlier places of moved directory sectors keep their times).
std::string WithoutTimes(std::string b) {
  const Raw raw(b);
  for (uint32_t s : raw.DirSectors()) {
    for (uint32_t i = 0; i < 4; ++i) {
      size_t e = raw.Slot(s) + 128 * i;
      std::fill(b.begin() + e + kEntCreationTime, b.begin() + e + kEntStartSector, '\0');
    }
  }
  for (uint32_t s = 0; s < raw.FatCount() && raw.Slot(s) + 512 <= b.size(); ++s) {
    if (raw.Fat(s) == kFreeSect) {
      std::fill(b.begin() + raw.Slot(s), b.begin() + raw.Slot(s) + 512, '\0');
    }
  }
  return b;
}

// Random writes, resizes and reads over several streams against plain
// strings; the same operations with and without the chain index give the
// same bytes on the medium.
std::string RunRandom(const std::string& path, bool indexed, uint32_t seed) {
  SetChainIndexEnabled(indexed);
  StorageHandle* root = nullptr;
  EXPECT_EQ(CreateFile(path, 0, &root), S_OK);
  std::mt19937 rng(seed);
  const int kStreams = 4;
  std::vector<std::string> model(kStreams);
  std::vector<StreamHandle*> h(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(CreateStream(root, (L"s" + std::to_wstring(i)).c_str(), 0, &h[i]), S_OK);
  }
  auto size = [&]() -> size_t {
    switch (rng() % 4) {
      case 0:
        return rng() % 200;
      case 1:
        return 4000 + rng() % 200;  // around the cutoff
      case 2:
        return rng() % 5000;
      default:
        return rng() % 40000;
    }
  };
  for (int op = 0; op < 300; ++op) {
    int i = static_cast<int>(rng() % kStreams);
    std::string& m = model[i];
    switch (rng() % 3) {
      case 0: {
        size_t at = size();
        std::string data = Pattern(rng() % 6000, static_cast<uint32_t>(op));
        EXPECT_EQ(SeekStream(h[i], static_cast<int64_t>(at), 0, nullptr), S_OK);
        EXPECT_EQ(WriteAll(h[i], data), S_OK) << op;
        if (m.size() < at + data.size()) {
          m.resize(at + data.size(), '\0');
        }
        m.replace(at, data.size(), data);
        break;
      }
      case 1: {
        size_t n = size();
        EXPECT_EQ(SetStreamSize(h[i], n), S_OK) << op;
        m.resize(n, '\0');
        break;
      }
      default: {
        size_t at = m.empty() ? 0 : rng() % m.size();
        size_t n = rng() % 9000;
        std::string buf(n, '\0');
        uint32_t got = 0;
        EXPECT_EQ(SeekStream(h[i], static_cast<int64_t>(at), 0, nullptr), S_OK);
        EXPECT_EQ(ReadStream(h[i], buf.data(), static_cast<uint32_t>(n), &got), S_OK);
        EXPECT_TRUE(Same(buf.substr(0, got), m.substr(at, n))) << op;
      }
    }
  }
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(CloseStream(h[i]), S_OK);
  }
  EXPECT_EQ(CloseStorage(root), S_OK);
  EXPECT_EQ(OpenFile(path, 1, &root), S_OK);
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_TRUE(Same(GetStream(root, L"s" + std::to_wstring(i)), model[i])) << i;
  }
  EXPECT_EQ(CloseStorage(root), S_OK);
  SetChainIndexEnabled(true);
  return WithoutTimes(vyrtest::ReadFile(path));
}

TEST(StreamModel, RandomOperationsMatchAndTheIndexChangesNoByte) {
  vyrtest::TempDir dir;
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::string with = RunRandom(dir / "with.cf", true, seed);
    std::string without = RunRandom(dir / "without.cf", false, seed);
    EXPECT_EQ(with.size(), without.size()) << seed;
    EXPECT_TRUE(with == without) << "seed " << seed;
  }
}

// The chain index holds runs of consecutive sectors: a stream written in
// one piece is a run or a few however long (the table's own new sectors
// may part it), a stream written into the holes other streams left is as
// many runs as holes, and reads at any offset, in order or not, through
// the index give what was written.
TEST(StreamIndex, RunsOfSectorsFindEveryRead) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "s.cf", 0, &root), S_OK);
  const std::string whole = Pattern(3 << 20, 5);
  ASSERT_EQ(PutStream(root, L"whole", whole), S_OK);
  constexpr int kHoles = 30;
  for (int i = 0; i < 2 * kHoles; ++i) {
    ASSERT_EQ(PutStream(root, L"h" + std::to_wstring(i), Pattern(8192, 300 + i)), S_OK);
  }
  for (int i = 0; i < 2 * kHoles; i += 2) {
    ASSERT_EQ(DestroyElement(root, (L"h" + std::to_wstring(i)).c_str()), S_OK);
  }
  const std::string holes = Pattern(kHoles * 8192, 6);
  ASSERT_EQ(PutStream(root, L"holes", holes), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);

  ASSERT_EQ(OpenFile(dir / "s.cf", 1, &root), S_OK);
  struct Case {
    const wchar_t* name;
    const std::string* model;
    size_t fewest;
    size_t most;
  };
  // Commits move table and directory sectors into freed space too: a few
  // more runs than holes.
  const Case cases[] = {{L"whole", &whole, 1, 4}, {L"holes", &holes, kHoles / 2, 3 * kHoles}};
  std::mt19937 rng(9);
  for (const Case& c : cases) {
    StreamHandle* s = nullptr;
    ASSERT_EQ(OpenStream(root, c.name, 0, &s), S_OK);
    std::string back(c.model->size(), '\0');
    uint32_t got = 0;
    ASSERT_EQ(ReadStream(s, back.data(), static_cast<uint32_t>(back.size()), &got), S_OK);
    EXPECT_TRUE(Same(back, *c.model));
    EXPECT_GE(s->st.chainRuns.size(), c.fewest);
    EXPECT_LE(s->st.chainRuns.size(), c.most);
    for (int k = 0; k < 200; ++k) {
      const size_t at = rng() % c.model->size();
      const size_t n = std::min<size_t>(rng() % 20000, c.model->size() - at);
      std::string piece(n, '\0');
      ASSERT_EQ(SeekStream(s, static_cast<int64_t>(at), 0, nullptr), S_OK);
      ASSERT_EQ(ReadStream(s, piece.data(), static_cast<uint32_t>(n), &got), S_OK);
      ASSERT_TRUE(Same(piece, c.model->substr(at, n))) << "at " << at;
    }
    EXPECT_EQ(CloseStream(s), S_OK);
  }
  EXPECT_EQ(CloseStorage(root), S_OK);
}

// A recorded size the file cannot hold is damage, found when the stream
// (or, for the mini stream's size, the file) is opened: a reader sizing a
// buffer by the stream's size never sees it.
TEST(StreamSize, RecordedSizesBeyondTheFileAreDamage) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "s.cf", 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, L"big", Pattern(9000, 1)), S_OK);  // entry 1, regular sectors
  ASSERT_EQ(PutStream(root, L"small", "tiny"), S_OK);           // entry 2, mini stream
  ASSERT_EQ(CloseStorage(root), S_OK);
  const std::string good = vyrtest::ReadFile(dir / "s.cf");
  auto sizeAt = [&good](uint32_t id) { return Raw(good).EntryAt(id) + kEntSize; };
  const uint64_t capacity = good.size() + 512;  // one partial sector's slack
  struct Case {
    const char* what;
    uint32_t id;
    uint64_t size;
    bool opens;
  };
  const Case cases[] = {
      {"regular stream at 4 GB - 1", 1, 0xFFFFFFFFull, false},
      {"regular stream at 2^40", 1, uint64_t{1} << 40, false},
      {"regular stream one byte past the file", 1, capacity + 1, false},
      {"regular stream as long as the file", 1, good.size(), true},
      {"mini stream entry at 4 GB - 1", 2, 0xFFFFFFFFull, false},
      {"mini stream holder (root) at 2^40", 0, uint64_t{1} << 40, false},
  };
  for (const Case& c : cases) {
    std::string b = good;
    memcpy(b.data() + sizeAt(c.id), &c.size, 8);
    vyrtest::WriteFile(dir / "bad.cf", b);
    HRESULT hr = OpenFile(dir / "bad.cf", 1, &root);  // read-only
    if (c.id == 0) {
      EXPECT_EQ(hr, CF_E_CORRUPT) << c.what;
      if (SUCCEEDED(hr)) {
        EXPECT_EQ(CloseStorage(root), S_OK);
      }
      continue;
    }
    ASSERT_EQ(hr, S_OK) << c.what;
    StreamHandle* s = nullptr;
    hr = OpenStream(root, c.id == 1 ? L"big" : L"small", 0, &s);
    if (c.opens) {
      EXPECT_EQ(hr, S_OK) << c.what;
    } else {
      EXPECT_EQ(hr, CF_E_CORRUPT) << c.what;
    }
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(CloseStream(s), S_OK);
    }
    EXPECT_EQ(CloseStorage(root), S_OK);
  }
}

}  // namespace

namespace {

// Medium calls seen while a file is written, by size and place.
struct CallCount {
  uint32_t smallWrites = 0;  // one sector or less
  uint32_t headerWrites = 0;
  uint32_t reads = 0;
};
CallCount g_calls;

HRESULT CountingWriteAt(void* h, const void* data, uint32_t n, uint32_t* done, uint64_t off) {
  g_calls.smallWrites += n <= 512 ? 1 : 0;
  g_calls.headerWrites += off == 0 ? 1 : 0;
  return WQCFM_FileMedium()->WriteAt(h, data, n, done, off);
}
HRESULT CountingReadAt(void* h, void* data, uint32_t n, uint32_t* done, uint64_t off) {
  ++g_calls.reads;
  return WQCFM_FileMedium()->ReadAt(h, data, n, done, off);
}

// Writing 16 MiB in 1 MiB pieces: the tables are written once per piece,
// not once per sector they change, nothing is read back, and the data goes
// in long runs. Read back through our reader, the file holds every byte.
TEST(StreamTables, ALargeWriteWritesItsTablesOncePerOperation) {
  vyrtest::TempDir dir;
  const std::string path = dir / "big.cf";
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  MediumDescriptor counting = *WQCFM_FileMedium();
  counting.WriteAt = CountingWriteAt;
  counting.ReadAt = CountingReadAt;
  void* h = nullptr;
  ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_ALL, WQCFM_OPEN_EXISTING, &h), S_OK);
  ASSERT_EQ(OpenFileStore(nullptr, h, &counting, 0, &root), S_OK);
  StreamHandle* s = nullptr;
  ASSERT_EQ(CreateStream(root, L"s", 0, &s), S_OK);
  const std::string piece = Pattern(1u << 20, 9);
  g_calls = {};
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(WriteAll(s, piece), S_OK) << i;
  }
  const CallCount seen = g_calls;
  EXPECT_EQ(CloseStream(s), S_OK);
  EXPECT_EQ(CloseStorage(root), S_OK);
  EXPECT_LE(seen.headerWrites, 16u);
  // Per piece: a directory sector, and a FAT or DIFAT sector where the
  // piece's table entries end on their own.
  EXPECT_LE(seen.smallWrites, 16u * 4);
  EXPECT_EQ(seen.reads, 0u);

  ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
  std::string all;
  for (int i = 0; i < 16; ++i) {
    all += piece;
  }
  EXPECT_TRUE(Same(GetStream(root, L"s"), all));
  EXPECT_EQ(CloseStorage(root), S_OK);
}

}  // namespace

}  // namespace stream_test
