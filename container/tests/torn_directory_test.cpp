// A container whose compound-file directory a crash left torn (an entry
// hung from two parents) besides its broken seal: opened with the
// acknowledgement, it takes a new entry and closes cleanly, the directory on
// disk is whole again (every entry in use reached once) and a plain open
// finds it sealed with everything in it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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
  static std::string Get(WQVyrHandle h, const std::wstring& name) {
    Bstr b;
    EXPECT_EQ(WQVYR_ReadEntry(h, name.c_str(), &b.p, nullptr, nullptr, nullptr), S_OK)
        << std::string(name.begin(), name.end());
    return b.bytes();
  }
};

TEST_F(TornDirectory, AnAcceptedContainerWithATornTreeClosesWholeAndSealed) {
  WQPOL_RemoveOverride(kPolicyVyrFormatVersion);
  ASSERT_EQ(WQPOL_SetOverrideInt(kPolicyVyrFormatVersion, 2), S_OK);
  const std::string file = dir_ / "torn.vyr";
  const std::wstring path = W(file);
  std::vector<std::pair<std::wstring, std::string>> entries;
  for (int i = 0; i < 12; ++i) {
    entries.emplace_back(L"entry" + std::to_wstring(i), std::string(100 + 97 * i, static_cast<char>('a' + i)));
  }
  WQVyrHandle h = nullptr;
  ASSERT_EQ(WQVYR_Create(path.c_str(), 0, nullptr, &h), S_OK);
  uint8_t id[16];
  ASSERT_EQ(WQVYR_AddPasswordAccess(h, kOwner, kOwnerPassword, id), S_OK);
  for (const auto& [name, data] : entries) {
    ASSERT_EQ(Put(h, name, data), S_OK);
  }
  ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  // A writer that stores one more entry and dies before its close.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(OpenOwner(path, 0, &h) == S_OK && Put(h, L"late", std::string(3000, 'L')) == S_OK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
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
