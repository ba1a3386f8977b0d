// A container whose compound-file directory a crash left torn (an entry
// hung from two parents) besides its broken seal: opened with the
// acknowledgement, it takes a new entry and closes cleanly, the directory on
// disk is whole again (every entry in use reached once) and a plain open
// finds it sealed with everything in it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "container/wqvyr.h"
#include "handle/handle_util.h"
#include "yfs_test.h"

namespace torn_directory_test {

using namespace yfstest;

namespace {

TEST(TornDirectorySandbox, RunsInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  RunSuitesInSandbox("TornDirectory.*");
}

uint32_t U32(const std::string& b, size_t at) {
  uint32_t v = 0;
  memcpy(&v, b.data() + at, 4);
  return v;
}

// The directory entries of a small compound file (its FAT named in the
// header) with 128-byte entries, read from the raw bytes.
class RawDirectory {
 public:
  explicit RawDirectory(std::string* b) : b_(*b) {
    sectorSize_ = 1u << (static_cast<uint8_t>(b_[0x1E]) | static_cast<uint8_t>(b_[0x1F]) << 8);
    for (uint32_t s = U32(b_, 0x30); s < 0xFFFFFFFAu && sectors_.size() < 1000; s = Next(s)) {
      sectors_.push_back(s);
    }
  }
  uint32_t Count() const { return static_cast<uint32_t>(sectors_.size() * (sectorSize_ / 128)); }
  size_t At(uint32_t id, uint32_t field) const {
    const uint32_t per = sectorSize_ / 128;
    return (size_t{sectors_.at(id / per)} + 1) * sectorSize_ + 128 * (id % per) + field;
  }
  uint32_t Link(uint32_t id, uint32_t field) const { return U32(b_, At(id, field)); }
  size_t InUse() const {
    size_t n = 0;
    for (uint32_t id = 1; id < Count(); ++id) {
      n += b_[At(id, 0x42)] != 0 ? 1 : 0;
    }
    return n;
  }
  void SetLink(uint32_t id, uint32_t field, uint32_t v) { memcpy(b_.data() + At(id, field), &v, 4); }
  bool IsStorage(uint32_t id) const { return b_[At(id, 0x42)] == 1; }
  void SetColour(uint32_t id, bool red) { b_[At(id, 0x43)] = red ? 0 : 1; }
  // The links and colour of every entry, as a text to compare.
  std::string Shape() const {
    std::string out;
    for (uint32_t id = 0; id < Count(); ++id) {
      out += std::to_string(id) + ":" + std::to_string(static_cast<uint8_t>(b_[At(id, 0x43)]));
      for (uint32_t field : {kLeft, kRight, kChild}) {
        out += " " + std::to_string(Link(id, field));
      }
      out += "\n";
    }
    return out;
  }
  // The entries of the tree under owner in name order (the tree is whole).
  std::vector<uint32_t> InOrder(uint32_t owner) const {
    std::vector<uint32_t> order;
    std::vector<uint32_t> path;
    for (uint32_t id = Link(owner, kChild); id != kNone || !path.empty();) {
      if (id != kNone) {
        path.push_back(id);
        id = Link(id, kLeft);
        continue;
      }
      id = path.back();
      path.pop_back();
      order.push_back(id);
      id = Link(id, kRight);
    }
    return order;
  }
  // Every entry the trees reach, in walk order; empty when one is reached
  // twice, is free or lies past the directory.
  std::vector<uint32_t> Reached() const {
    std::vector<uint32_t> order;
    std::vector<bool> seen(Count());
    std::vector<uint32_t> pending{Link(0, kChild)};
    while (!pending.empty()) {
      const uint32_t id = pending.back();
      pending.pop_back();
      if (id == kNone) {
        continue;
      }
      if (id == 0 || id >= Count() || seen[id] || b_[At(id, 0x42)] == 0) {
        return {};
      }
      seen[id] = true;
      order.push_back(id);
      for (uint32_t field : {kLeft, kRight, kChild}) {
        pending.push_back(Link(id, field));
      }
    }
    return order;
  }

  static constexpr uint32_t kLeft = 0x44;
  static constexpr uint32_t kRight = 0x48;
  static constexpr uint32_t kChild = 0x4C;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

 private:
  uint32_t Next(uint32_t s) const {
    const uint32_t per = sectorSize_ / 4;
    const uint32_t fatSector = U32(b_, 0x4C + 4 * (s / per));
    return U32(b_, (size_t{fatSector} + 1) * sectorSize_ + 4 * (s % per));
  }

  std::string& b_;
  uint32_t sectorSize_ = 512;
  std::vector<uint32_t> sectors_;
};

class TornDirectory : public ContainerTest {
 protected:
  static HRESULT OpenOwner(const std::wstring& path, uint32_t flags, WQVyrHandle* h) {
    *h = nullptr;
    return WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD | flags, kOwner, kOwnerPassword, nullptr, nullptr, h);
  }
  static HRESULT Put(WQVyrHandle h, const std::wstring& name, const std::string& data) {
    Bstr b;
    b.p = WQBSTR_AllocBytes(data.data(), static_cast<uint32_t>(data.size()));
    return WQVYR_WriteEntry(h, b.p, name.c_str(), 0, nullptr, nullptr);
  }
  using Entries = std::vector<std::pair<std::wstring, std::string>>;
  // A container of the given control kind with the owner's password access
  // and twelve entries, closed.
  static void Make(const std::wstring& path, int32_t kind, Entries* entries) {
    WQPOL_RemoveOverride(kPolicyVyrFormatVersion);
    ASSERT_EQ(WQPOL_SetOverrideInt(kPolicyVyrFormatVersion, kind), S_OK);
    for (int i = 0; i < 12; ++i) {
      entries->emplace_back(L"entry" + std::to_wstring(i), std::string(100 + 97 * i, static_cast<char>('a' + i)));
    }
    WQVyrHandle h = nullptr;
    ASSERT_EQ(WQVYR_Create(path.c_str(), 0, nullptr, &h), S_OK);
    uint8_t id[16];
    ASSERT_EQ(WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id), S_OK);
    for (const auto& [name, data] : *entries) {
      ASSERT_EQ(Put(h, name, data), S_OK);
    }
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }
  static std::string Get(WQVyrHandle h, const std::wstring& name) {
    Bstr b;
    EXPECT_EQ(WQVYR_ReadEntry(h, name.c_str(), &b.p, nullptr, nullptr, nullptr), S_OK)
        << std::string(name.begin(), name.end());
    return b.bytes();
  }
};

// Tree shapes other compound-file writers leave (they keep no colours).
enum class Shape { kChain, kAllBlack, kRedTop };

// The file with every tree hung as shape: a chain of right links, or the
// middle entry on top and each half below it, all black, the top red for
// kRedTop. Names, links to children and every other byte stay.
std::string Reshaped(std::string bytes, Shape shape) {
  RawDirectory dir(&bytes);
  std::vector<uint32_t> owners{0};
  for (uint32_t id : dir.Reached()) {
    if (dir.IsStorage(id)) {
      owners.push_back(id);
    }
  }
  std::vector<std::vector<uint32_t>> trees;
  for (uint32_t owner : owners) {
    trees.push_back(dir.InOrder(owner));
  }
  for (size_t k = 0; k < owners.size(); ++k) {
    const std::vector<uint32_t>& ids = trees[k];
    if (ids.empty()) {
      continue;
    }
    auto put = [&](uint32_t id, uint32_t left, uint32_t right) {
      dir.SetLink(id, RawDirectory::kLeft, left);
      dir.SetLink(id, RawDirectory::kRight, right);
      dir.SetColour(id, false);
    };
    uint32_t top = ids[0];
    if (shape == Shape::kChain) {
      for (size_t i = 0; i < ids.size(); ++i) {
        put(ids[i], RawDirectory::kNone, i + 1 < ids.size() ? ids[i + 1] : RawDirectory::kNone);
      }
    } else {
      std::function<uint32_t(size_t, size_t)> build = [&](size_t lo, size_t hi) -> uint32_t {
        if (lo >= hi) {
          return RawDirectory::kNone;
        }
        const size_t mid = lo + (hi - lo) / 2;
        put(ids[mid], build(lo, mid), build(mid + 1, hi));
        return ids[mid];
      };
      top = build(0, ids.size());
      dir.SetColour(top, shape == Shape::kRedTop);
    }
    dir.SetLink(owners[k], RawDirectory::kChild, top);
  }
  return bytes;
}

// A container whose trees are hung as another conforming writer hangs them
// (a chain, all black, a red top) and sealed over those bytes, of control
// kinds 1 (no seal) and 2 (sealed as a whole): a writable open writes
// nothing, takes an entry and closes sealed, and plain opens, read-only too,
// read every entry. A writable open that is refused (a wrong password, a
// seal that does not match) leaves every byte as it was.
TEST_F(TornDirectory, TreesOfOtherWritersOpenWritableAndCloseSealed) {
  constexpr HRESULT kSealMismatch = static_cast<HRESULT>(0x807B1238u);
  const char* shapeNames[] = {"chain", "all black", "red top"};
  for (const int32_t kind : {1, 2}) {
    const std::string file = dir_ / ("kind" + std::to_string(kind) + ".vyr");
    const std::wstring path = W(file);
    Entries entries;
    ASSERT_NO_FATAL_FAILURE(Make(path, kind, &entries));
    WQVyrHandle h = nullptr;
    const std::string made = vyrtest::ReadFile(file);
    ASSERT_EQ(OpenOwner(path, 0, &h), S_OK);
    const bool sealed = vyrhandle::Container(h)->HasContainerSeal() != 0;
    EXPECT_EQ(sealed, kind == 2);
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
    ASSERT_TRUE(vyrtest::ReadFile(file) == made) << "an open without a change wrote";

    for (const Shape shape : {Shape::kChain, Shape::kAllBlack, Shape::kRedTop}) {
      SCOPED_TRACE(std::string("kind ") + std::to_string(kind) + ", " + shapeNames[static_cast<int>(shape)]);
      vyrtest::WriteFile(file, made);
      std::string bytes = Reshaped(made, shape);
      {
        RawDirectory dir(&bytes);
        ASSERT_EQ(dir.Reached().size(), dir.InUse()) << "every entry reached once";
      }
      const std::string unsealed = bytes;
      if (sealed) {
        // The writer seals what it wrote: the file is changed under an open
        // container and sealed again by the container's own seal.
        ASSERT_EQ(OpenOwner(path, 0, &h), S_OK);
        vyrtest::WriteFile(file, bytes);
        EXPECT_EQ(vyrhandle::Container(h)->WriteContainerSeal(nullptr, nullptr), S_OK);
        ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
        bytes = vyrtest::ReadFile(file);
        RawDirectory dir(&bytes);
        std::string copy = unsealed;
        ASSERT_EQ(dir.Shape(), RawDirectory(&copy).Shape()) << "the trees as shaped";
        ASSERT_FALSE(bytes == unsealed) << "sealed again";

        // The same trees under the old seal: refused, and left as they are.
        vyrtest::WriteFile(file, unsealed);
        EXPECT_EQ(OpenOwner(path, 0, &h), kSealMismatch);
        EXPECT_TRUE(vyrtest::ReadFile(file) == unsealed) << "a refused open wrote";
      }
      vyrtest::WriteFile(file, bytes);
      h = nullptr;
      EXPECT_NE(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD, kOwner, L"not the password", nullptr, nullptr, &h),
                S_OK);
      EXPECT_TRUE(vyrtest::ReadFile(file) == bytes) << "an open with a wrong password wrote";
      for (const uint32_t flags : {WQVYR_OPEN_READONLY, 0u}) {
        ASSERT_EQ(OpenOwner(path, flags, &h), S_OK);
        EXPECT_EQ(vyrhandle::Container(h)->IsSealBroken(), 0);
        EXPECT_TRUE(Get(h, L"entry11") == entries.back().second);
        EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
        EXPECT_TRUE(vyrtest::ReadFile(file) == bytes) << "an open without a change wrote";
      }

      ASSERT_EQ(OpenOwner(path, 0, &h), S_OK);
      ASSERT_EQ(Put(h, L"new", "taken after the other writer"), S_OK);
      EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
      const std::string after = vyrtest::ReadFile(file);
      {
        std::string copy = after;
        const RawDirectory dir(&copy);
        EXPECT_EQ(dir.Reached().size(), dir.InUse());
      }
      for (const uint32_t flags : {0u, WQVYR_OPEN_READONLY}) {
        ASSERT_EQ(OpenOwner(path, flags, &h), S_OK);
        EXPECT_EQ(vyrhandle::Container(h)->IsSealBroken(), 0);
        for (const auto& [name, data] : entries) {
          EXPECT_TRUE(Get(h, name) == data) << std::string(name.begin(), name.end());
        }
        EXPECT_EQ(Get(h, L"new"), "taken after the other writer");
        EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
      }
      EXPECT_TRUE(vyrtest::ReadFile(file) == after) << "a plain open wrote";
    }
  }
}

// The writer that test starts: it stores one more entry in the container
// the environment names and dies before its close.
using TornDirectoryWriter = TornDirectory;

TEST_F(TornDirectoryWriter, StoresOneEntryAndDiesBeforeItsClose) {
  const char* file = getenv("VYR_TORN_WRITER_FILE");
  if (file == nullptr) {
    GTEST_SKIP() << "a writer that another test starts";
  }
  WQPOL_RemoveOverride(kPolicyVyrFormatVersion);
  if (WQPOL_SetOverrideInt(kPolicyVyrFormatVersion, 2) != S_OK) {
    _exit(2);
  }
  WQVyrHandle h = nullptr;
  _exit(OpenOwner(W(file), 0, &h) == S_OK && Put(h, L"late", std::string(3000, 'L')) == S_OK ? 0 : 1);
}

TEST_F(TornDirectory, AnAcceptedContainerWithATornTreeClosesWholeAndSealed) {
  const std::string file = dir_ / "torn.vyr";
  const std::wstring path = W(file);
  Entries entries;
  ASSERT_NO_FATAL_FAILURE(Make(path, 2, &entries));
  WQVyrHandle h = nullptr;
  // A writer that stores one more entry and dies before its close, in this
  // program started again (a fork could inherit a lock held at the fork).
  const std::string folders = dir_ / "writer";
  ASSERT_EQ(mkdir(folders.c_str(), 0700), 0);
  const std::string log = dir_ / "writer.log";
  const pid_t child = vyrtest::StartSelf("TornDirectoryWriter.StoresOneEntryAndDiesBeforeItsClose",
                                         {"VYR_TORN_WRITER_FILE=" + file, "VYR_TEST_TMPDIR=" + folders}, log);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0) << vyrtest::ReadFile(log);
  entries.emplace_back(L"late", std::string(3000, 'L'));

  // The crash also left an entry of the root's tree under a second parent.
  std::string bytes = vyrtest::ReadFile(file);
  {
    RawDirectory dir(&bytes);
    const std::vector<uint32_t> reached = dir.Reached();
    ASSERT_GT(reached.size(), 3u);
    const uint32_t top = dir.Link(0, RawDirectory::kChild);
    uint32_t leaf = 0;
    for (uint32_t e : reached) {
      if (e != top && dir.Link(e, RawDirectory::kLeft) == RawDirectory::kNone &&
          dir.Link(e, RawDirectory::kRight) == RawDirectory::kNone && dir.Link(e, RawDirectory::kChild) == RawDirectory::kNone) {
        leaf = e;
      }
    }
    ASSERT_NE(leaf, 0u);
    dir.SetLink(leaf, RawDirectory::kLeft, dir.Link(top, RawDirectory::kLeft));
    ASSERT_TRUE(dir.Reached().empty()) << "torn";
  }
  vyrtest::WriteFile(file, bytes);

  EXPECT_EQ(OpenOwner(path, 0, &h), static_cast<HRESULT>(0x807B1238u)) << "the broken seal";
  ASSERT_EQ(OpenOwner(path, WQVYR_OPEN_ACCEPT_BROKEN_SEAL, &h), S_VYR_NOT_CLOSED_CLEANLY);
  ASSERT_EQ(Put(h, L"after", "written after the crash"), S_OK);
  entries.emplace_back(L"after", "written after the crash");
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);

  // Every entry in use is reached, once.
  bytes = vyrtest::ReadFile(file);
  const RawDirectory whole(&bytes);
  EXPECT_EQ(whole.Reached().size(), whole.InUse());
  ASSERT_EQ(OpenOwner(path, 0, &h), S_OK);
  EXPECT_EQ(vyrhandle::Container(h)->IsSealBroken(), 0);
  for (const auto& [name, data] : entries) {
    EXPECT_TRUE(Get(h, name) == data) << std::string(name.begin(), name.end());
  }
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
}

}  // namespace

}  // namespace torn_directory_test
