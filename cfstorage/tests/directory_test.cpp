// The directory: name order and case, entry reuse and growth, and the
// red-black shape of child trees after many changes, read from the raw file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "cftest.h"
#include "chain_file.h"
#include "engine/engine.h"

namespace directory_test {

using namespace cftest;
using namespace cfformat;

namespace {

std::u16string U16(const std::wstring& w) { return std::u16string(w.begin(), w.end()); }

TEST(DirectoryNames, OrderIsByLengthThenAFixedCaseFold) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int sign;
  };
  const Case cases[] = {
      {L"b", L"a", 1},         {L"cc", L"b", 1},          {L"A", L"a", 0},
      {L"_x", L"Ax", -1},      {L"[", L"a", -1},          {L"Z", L"[", 1},
      {L"\u00C9t\u00E9", L"\u00E9T\u00C9", 0},            {L"\u0130", L"i", 1},
      {L"\u0391\u0392", L"\u03B1\u03B2", 0},              {L"\u0416", L"\u0436", 0},
      {L"\u0178", L"\u00FF", 0},                          {L"abc", L"abd", -1},
  };
  for (const Case& c : cases) {
    char16_t a[cfengine::kNameBufUnits] = {};
    char16_t b[cfengine::kNameBufUnits] = {};
    ASSERT_EQ(cfengine::NameToUtf16(c.a, a, kEntMaxNameUnits), S_OK);
    ASSERT_EQ(cfengine::NameToUtf16(c.b, b, kEntMaxNameUnits), S_OK);
    int r = cfengine::CompareNames(a, b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << std::string(c.a, c.a + wcslen(c.a));
  }
}

// A tree search decides by the hints wherever they differ, so they must
// never disagree with the full order, whatever the names hold.
TEST(DirectoryNames, HintsNeverContradictTheOrder) {
  std::vector<std::wstring> names = {
      L"a", L"A", L"b", L"ab", L"abcdefg", L"ABCDEFG", L"abcdefgh", L"abcdefgi", L"ABCDEFGI",
      L"\u00C9t\u00E9", L"\u00E9T\u00C9", L"\uFFFF", L"\uFFFE", L"\uFFFFa", L"\uFFFFb", L"\U0001F600",
      L"\U0001F601", L"\U0001F600b", L"\U0001F601a", L"x\U0001F600", L"x\uFFFD", L"\uE000\uE000",
      L"e12345", L"E12345", L"e12346", L"0123456789ABCDEF", L"0123456789abcdeg",
  };
  std::mt19937 rng(7);
  const wchar_t alphabet[] = L"aAbB_\u00E9\u00C9\u0416\u0436\uFF21\uFF41\uFFFF\U0001F600\U0001F601";
  for (int i = 0; i < 400; ++i) {
    std::wstring n;
    for (size_t k = 1 + rng() % 10; k-- > 0;) {
      n += alphabet[rng() % (std::size(alphabet) - 1)];
    }
    names.push_back(n);
  }
  std::vector<std::pair<std::array<char16_t, cfengine::kNameBufUnits>, cfengine::TreeHint>> keys;
  for (const std::wstring& n : names) {
    std::array<char16_t, cfengine::kNameBufUnits> u{};
    ASSERT_EQ(cfengine::NameToUtf16(n.c_str(), u.data(), kXEntMaxNameUnits), S_OK);
    cfengine::TreeHint h;
    cfengine::NameHint(u.data(), &h);
    // The entry form of the name hints alike.
    uint8_t entry[kXEntNameBytes] = {};
    for (size_t k = 0; k < u.size() && u[k] != 0; ++k) {
      entry[2 * k] = static_cast<uint8_t>(u[k]);
      entry[2 * k + 1] = static_cast<uint8_t>(u[k] >> 8);
    }
    cfengine::TreeHint e;
    cfengine::EntryNameHint(entry, &e);
    ASSERT_TRUE(e.high == h.high && e.low == h.low);
    keys.emplace_back(u, h);
  }
  size_t decided = 0;
  for (const auto& [a, ha] : keys) {
    for (const auto& [b, hb] : keys) {
      const int order = cfengine::CompareNames(a.data(), b.data());
      const int byHint = ha.high != hb.high ? (ha.high < hb.high ? -1 : 1)
                         : ha.low != hb.low ? (ha.low < hb.low ? -1 : 1)
                                            : 0;
      if (byHint != 0) {
        ++decided;
        ASSERT_EQ((order > 0) - (order < 0), byHint) << std::string(a.begin(), a.end()) << " / "
                                                     << std::string(b.begin(), b.end());
      }
    }
  }
  EXPECT_GT(decided, keys.size() * keys.size() / 2);  // the hints decide most steps
}

TEST(DirectoryNames, LengthLimits) {
  char16_t out[cfengine::kNameBufUnits];
  EXPECT_EQ(cfengine::NameToUtf16(std::wstring(31, L'x').c_str(), out, kEntMaxNameUnits), S_OK);
  EXPECT_EQ(cfengine::NameToUtf16(std::wstring(32, L'x').c_str(), out, kEntMaxNameUnits), CF_E_BADNAME);
  // A character outside the basic plane takes two units.
  EXPECT_EQ(cfengine::NameToUtf16((std::wstring(29, L'x') + L"\U0001F600").c_str(), out, kEntMaxNameUnits), S_OK);
  EXPECT_EQ(cfengine::NameToUtf16((std::wstring(30, L'x') + L"\U0001F600").c_str(), out, kEntMaxNameUnits), CF_E_BADNAME);

  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "n.cf", 0, &root), S_OK);
  StreamHandle* s = nullptr;
  EXPECT_EQ(CreateStream(root, std::wstring(32, L'x').c_str(), 0, &s), CF_E_BADNAME);
  ASSERT_EQ(PutStream(root, L"\U0001F600 smile", "x"), S_OK);
  EXPECT_EQ(Names(root), std::vector<std::wstring>{L"\U0001F600 smile"});
  EXPECT_EQ(CloseStorage(root), S_OK);
}

TEST(Directory, LookupsAndRenamesIgnoreCase) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "d.cf", 0, &root), S_OK);
  for (const wchar_t* n : {L"b", L"a", L"cc", L"abc"}) {
    ASSERT_EQ(PutStream(root, n, Pattern(10, 1)), S_OK);
  }
  EXPECT_EQ(Names(root), (std::vector<std::wstring>{L"a", L"b", L"cc", L"abc"}));
  EXPECT_TRUE(Same(GetStream(root, L"A"), Pattern(10, 1)));
  StreamHandle* s = nullptr;
  EXPECT_EQ(CreateStream(root, L"Abc", 0, &s), CF_E_EXISTS);
  EXPECT_EQ(RenameElement(root, L"b", L"ABC"), CF_E_EXISTS);
  EXPECT_EQ(RenameElement(root, L"abc", L"ABC"), S_OK);
  std::string b = vyrtest::ReadFile(dir / "d.cf");
  // abc was the fourth stream: entry 4, in the second directory sector.
  const Raw raw(b);
  ASSERT_EQ(raw.DirSectors().size(), 2u);
  EXPECT_EQ(b.substr(raw.EntryAt(4), 8), std::string("A\0B\0C\0\0\0", 8));
  EXPECT_EQ(Names(root), (std::vector<std::wstring>{L"a", L"b", L"cc", L"ABC"}));
  EXPECT_EQ(RenameElement(root, L"cc", L"dd"), S_OK);
  EXPECT_EQ(RenameElement(root, L"zz", L"yy"), CF_E_NOTFOUND);
  EXPECT_EQ(Names(root), (std::vector<std::wstring>{L"a", L"b", L"dd", L"ABC"}));
  EXPECT_EQ(CloseStorage(root), S_OK);
}

TEST(Directory, EntriesFillSectorsAndAreReused) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "d.cf", 0, &root), S_OK);
  for (const wchar_t* n : {L"s1", L"s2", L"s3"}) {
    ASSERT_EQ(PutStream(root, n, ""), S_OK);
  }
  Raw raw(vyrtest::ReadFile(dir / "d.cf"));
  EXPECT_EQ(raw.DirSectors().size(), 1u) << "one directory sector";
  for (uint32_t id = 1; id <= 3; ++id) {
    EXPECT_EQ(raw.Bytes()[raw.EntryAt(id) + kEntType], kTypeStream) << id;
  }
  ASSERT_EQ(PutStream(root, L"s4", ""), S_OK);
  raw = Raw(vyrtest::ReadFile(dir / "d.cf"));
  ASSERT_EQ(raw.DirSectors().size(), 2u);
  std::string b = raw.Bytes();
  size_t at = raw.EntryAt(4);
  EXPECT_EQ(b[at + kEntType], kTypeStream);
  for (uint32_t i = 1; i < 4; ++i) {
    EXPECT_EQ(U32(b, at + 128 * i + kEntLeft), kNoStream);
    EXPECT_EQ(U32(b, at + 128 * i + kEntRight), kNoStream);
    EXPECT_EQ(U32(b, at + 128 * i + kEntChild), kNoStream);
  }
  ASSERT_EQ(DestroyElement(root, L"s2"), S_OK);
  raw = Raw(vyrtest::ReadFile(dir / "d.cf"));
  EXPECT_EQ(raw.Bytes()[raw.EntryAt(2) + kEntType], kTypeFree);
  // Four creates fit: the three free entries of the second sector and the
  // destroyed one; no third sector is added.
  for (const wchar_t* n : {L"s5", L"s6", L"s7", L"s8"}) {
    ASSERT_EQ(PutStream(root, n, ""), S_OK);
  }
  raw = Raw(vyrtest::ReadFile(dir / "d.cf"));
  EXPECT_EQ(raw.Bytes()[raw.EntryAt(2) + kEntType], kTypeStream) << "the destroyed entry is reused";
  EXPECT_EQ(raw.DirSectors().size(), 2u) << "no third directory sector";
  EXPECT_EQ(CloseStorage(root), S_OK);
}

// After an open that finds nothing torn, directory sectors are read as
// their entries are used, not all at once: a large directory still takes its
// free entries lowest first (in sectors not read yet too), grows only when
// none is left, and every entry, read or changed in whatever sector, comes
// back as written.
TEST(Directory, ALargeDirectoryReadAsUsedTakesItsFreeEntriesLowestFirst) {
  struct Case {
    const char* name;
    uint32_t flags;
    int streams;  // in the root: enough for more than 64 directory sectors
  };
  const Case cases[] = {{"512-byte sectors", 0, 300},
                        {"4096-byte sectors", kCreateBigSectors, 2200},
                        {"extended entries", kCreateBigSectors | kCreateExtended, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vyrtest::TempDir dir;
    const std::string path = dir / "big.cf";
    std::map<std::wstring, std::string> inRoot;
    std::map<std::wstring, std::string> inBox;
    auto idOf = [](StorageHandle* st, const std::wstring& name) {
      uint32_t id = kNoStream;
      EXPECT_EQ(FindChild(&st->children, U16(name).c_str(), nullptr, &id, nullptr), S_OK);
      return id;
    };
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path, c.flags, &root), S_OK);
    for (int i = 0; i < c.streams; ++i) {
      inRoot[L"r" + std::to_wstring(i)] = "root " + std::to_string(i);
      ASSERT_EQ(PutStream(root, L"r" + std::to_wstring(i), inRoot[L"r" + std::to_wstring(i)]), S_OK);
    }
    StorageHandle* box = nullptr;
    ASSERT_EQ(CreateStorage(root, L"box", 0, &box), S_OK);
    for (int i = 0; i < 20; ++i) {
      inBox[L"b" + std::to_wstring(i)] = "box " + std::to_string(i);
      ASSERT_EQ(PutStream(box, L"b" + std::to_wstring(i), inBox[L"b" + std::to_wstring(i)]), S_OK);
    }
    ASSERT_EQ(CloseStorage(box), S_OK);
    const uint32_t perSector = root->head.fs->entriesPerSector;
    const uint32_t used = 1 + c.streams + 1 + 20;  // taken in order by one writer
    ASSERT_GT(EntryCount(root->head.fs), 64 * perSector);
    ASSERT_EQ(CloseStorage(root), S_OK);

    // Every seventh stream goes, in a later session.
    std::vector<uint32_t> freeIds;
    ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
    for (int i = 3; i < c.streams; i += 7) {
      const std::wstring name = L"r" + std::to_wstring(i);
      freeIds.push_back(idOf(root, name));
      ASSERT_EQ(DestroyElement(root, name.c_str()), S_OK);
      inRoot.erase(name);
    }
    const uint32_t count = EntryCount(root->head.fs);
    ASSERT_EQ(CloseStorage(root), S_OK);
    std::sort(freeIds.begin(), freeIds.end());
    for (uint32_t id = used; id < count; ++id) {
      freeIds.push_back(id);
    }

    // A new session's streams take the free entries in order before the
    // directory grows, by as few sectors as they need.
    ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
    const size_t added = freeIds.size() + 5;
    std::set<uint32_t> beyond;
    for (size_t k = 0; k < added; ++k) {
      const std::wstring name = L"n" + std::to_wstring(k);
      inRoot[name] = "new " + std::to_string(k);
      ASSERT_EQ(PutStream(root, name, inRoot[name]), S_OK);
      const uint32_t id = idOf(root, name);
      if (k < freeIds.size()) {
        EXPECT_EQ(id, freeIds[k]) << k;
      } else {
        EXPECT_GE(id, count) << k;
        EXPECT_TRUE(beyond.insert(id).second) << "entry " << id << " taken twice";
      }
    }
    EXPECT_EQ(EntryCount(root->head.fs), (count + 5 + perSector - 1) / perSector * perSector);
    // The box's sectors, not read yet in this session.
    ASSERT_EQ(OpenStorage(root, L"box", 0, &box), S_OK);
    ASSERT_EQ(DestroyElement(box, L"b5"), S_OK);
    inBox.erase(L"b5");
    inBox[L"b20"] = "box 20";
    ASSERT_EQ(PutStream(box, L"b20", "box 20"), S_OK);
    EXPECT_EQ(GetStream(box, L"b19"), "box 19");
    ASSERT_EQ(CloseStorage(box), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);

    auto sorted = [](const std::map<std::wstring, std::string>& m) {
      std::vector<std::wstring> names;
      for (const auto& [name, data] : m) {
        names.push_back(name);
      }
      return names;
    };
    auto sortedNames = [](std::vector<std::wstring> names) {
      std::sort(names.begin(), names.end());
      return names;
    };
    ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
    std::vector<std::wstring> names = sorted(inRoot);
    names.push_back(L"box");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(sortedNames(Names(root)), names);
    for (const auto& [name, data] : inRoot) {
      EXPECT_EQ(GetStream(root, name), data);
    }
    ASSERT_EQ(OpenStorage(root, L"box", 0, &box), S_OK);
    EXPECT_EQ(sortedNames(Names(box)), sorted(inBox));
    for (const auto& [name, data] : inBox) {
      EXPECT_EQ(GetStream(box, name), data);
    }
    ASSERT_EQ(CloseStorage(box), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
    if ((c.flags & kCreateExtended) == 0) {
      auto peer = OlefileStreams(path);
      EXPECT_EQ(peer.size(), inRoot.size() + 1 + inBox.size());
      EXPECT_EQ(peer["n0"], "new 0");
      EXPECT_EQ(peer["box/b20"], "box 20");
    }
  }
}

// Reads a storage's child tree from the raw file and checks that it is a
// red-black search tree; returns the names in order.
class RawTree {
 public:
  explicit RawTree(const std::string& b) : b_(b), sectors_(Raw(b).DirSectors()) {}
  size_t At(uint32_t id) const { return (size_t{sectors_.at(id / 4)} + 1) * 512 + 128 * (id % 4); }
  const char* Entry(uint32_t id) const { return b_.data() + At(id); }
  void Name(uint32_t id, char16_t out[32]) const {
    for (int k = 0; k < 32; ++k) {
      uint16_t u = 0;
      memcpy(&u, Entry(id) + 2 * k, 2);
      out[k] = u;
    }
  }
  uint32_t Count() const { return static_cast<uint32_t>(sectors_.size() * 4); }
  uint32_t Field(uint32_t id, uint32_t off) const {
    uint32_t v = 0;
    memcpy(&v, Entry(id) + off, 4);
    return v;
  }
  // Black height of the subtree at id; -1 when a rule is broken. Without
  // colours only the depth is checked.
  int Check(uint32_t id, std::vector<std::u16string>* order, int depth = 0, bool colours = true) const {
    if (id == kNoStream) {
      return 1;
    }
    if (depth > 64) {
      return -1;
    }
    bool red = colours && Entry(id)[kEntColour] == kColourRed;
    uint32_t l = Field(id, kEntLeft);
    uint32_t r = Field(id, kEntRight);
    for (uint32_t c : {l, r}) {
      if (red && c != kNoStream && Entry(c)[kEntColour] == kColourRed) {
        return -1;
      }
    }
    int hl = Check(l, order, depth + 1, colours);
    char16_t n[32];
    Name(id, n);
    order->push_back(n);
    int hr = Check(r, order, depth + 1, colours);
    if (hl < 0 || hr < 0 || (colours && hl != hr)) {
      return -1;
    }
    return hl + (red ? 0 : 1);
  }

 private:
  const std::string& b_;
  std::vector<uint32_t> sectors_;
};

// What a reader that follows every link from the root entry meets first: an
// entry reached twice, a link to a free entry or past the directory; empty
// when it meets none of them.
std::string TornLinks(const std::string& b) {
  const RawTree t(b);
  std::vector<bool> seen(t.Count());
  std::vector<uint32_t> pending{t.Field(0, kEntChild)};
  while (!pending.empty()) {
    const uint32_t id = pending.back();
    pending.pop_back();
    if (id == kNoStream) {
      continue;
    }
    const std::string which = "entry " + std::to_string(id);
    if (id == 0 || id >= t.Count()) {
      return "a link to " + which;
    }
    if (seen[id]) {
      return which + " reached twice";
    }
    if (t.Entry(id)[kEntType] == kTypeFree) {
      return which + " is free";
    }
    seen[id] = true;
    for (uint32_t field : {kEntLeft, kEntRight, kEntChild}) {
      pending.push_back(t.Field(id, field));
    }
  }
  return "";
}

// A directory larger than the cache's bound is not held whole: its sectors
// and tree nodes go between operations and are read again as used. Reads,
// an enumeration that runs across such drops (with elements destroyed and
// added meanwhile), changes made through another handle of the same file
// (their commits move directory sectors) and changes in a batch all see the
// directory as it now is, and the file reopened holds it.
TEST(Directory, ALargeDirectoryIsNotHeldWholeAndReadsAgainWhatChanged) {
  struct Case {
    const char* name;
    uint32_t flags;
    int streams;  // in the root
  };
  // Each about 500 directory sectors, far more than a look-up's path.
  const Case cases[] = {{"512-byte sectors", 0, 2000},
                        {"4096-byte sectors", kCreateBigSectors, 16000},
                        {"extended entries", kCreateBigSectors | kCreateExtended, 3500}};
  struct Bound {
    ~Bound() { SetDirectoryCacheBound(0); }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vyrtest::TempDir dir;
    const std::string path = dir / "big.cf";
    std::map<std::wstring, std::string> want;  // the root's streams
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path, c.flags, &root), S_OK);
    ASSERT_EQ(BeginBatch(root), S_OK);
    for (int i = 0; i < c.streams; ++i) {
      const std::wstring name = L"s" + std::to_wstring(i);
      want[name] = "data " + std::to_string(i);
      ASSERT_EQ(PutStream(root, name, want[name]), S_OK);
    }
    ASSERT_EQ(EndBatch(root), S_OK);
    StorageHandle* box = nullptr;
    ASSERT_EQ(CreateStorage(root, L"box", 0, &box), S_OK);
    ASSERT_EQ(PutStream(box, L"inner", "in the box"), S_OK);
    ASSERT_EQ(CloseStorage(box), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);

    ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
    const uint64_t whole = uint64_t{root->head.fs->dir.items.size()} * root->head.fs->sectorSize;
    SetDirectoryCacheBound(whole / 8);
    uint64_t most = 0;
    auto note = [&] { most = std::max(most, root->head.fs->dir.loadedBytes); };
    ASSERT_EQ(OpenStorage(root, L"box", 0, &box), S_OK);

    // An enumeration of the root, with look-ups far from where it is,
    // elements it has not reached destroyed and new ones added.
    std::set<std::wstring> listed;
    ElementInfo info;
    EnumHandle* e = nullptr;
    ASSERT_EQ(OpenEnum(root, &info, &e), S_OK);
    int step = 0;
    HRESULT hr = S_OK;
    for (; hr == S_OK; hr = NextElement(e, &info), ++step) {
      ASSERT_TRUE(listed.insert(info.name).second) << "listed twice";
      note();
      const std::wstring far = L"s" + std::to_wstring((step * 7919) % c.streams);
      if (step % 3 == 0 && want.count(far) != 0) {
        EXPECT_EQ(GetStream(root, far), want[far]);
      }
      if (step % 500 == 10) {
        const std::wstring gone = L"s" + std::to_wstring(c.streams - 1 - step);
        if (want.count(gone) != 0 && listed.count(gone) == 0) {
          ASSERT_EQ(DestroyElement(root, gone.c_str()), S_OK);
          want.erase(gone);
        }
        // Through the box's handle: its commit moves sectors the root's
        // cache dropped.
        ASSERT_EQ(PutStream(box, L"inner" + std::to_wstring(step), "more"), S_OK);
      }
    }
    EXPECT_EQ(hr, CF_E_NOMORE);
    EXPECT_EQ(CloseEnum(e), S_OK);
    EXPECT_LT(most, whole / 2) << "the directory was held whole";
    for (const auto& [name, data] : want) {
      EXPECT_EQ(listed.count(name), 1u) << std::string(name.begin(), name.end());
    }
    EXPECT_EQ(listed.size(), want.size() + 1) << "the root's streams and the box";

    // Renames and new streams, some in a batch, then every stream read.
    ASSERT_EQ(BeginBatch(root), S_OK);
    for (int i = 0; i < c.streams; i += 97) {
      const std::wstring name = L"s" + std::to_wstring(i);
      if (want.count(name) != 0) {
        const std::wstring renamed = L"r" + std::to_wstring(i);
        ASSERT_EQ(RenameElement(root, name.c_str(), renamed.c_str()), S_OK);
        want[renamed] = want[name];
        want.erase(name);
        EXPECT_EQ(GetStream(root, renamed), want[renamed]);
      }
    }
    ASSERT_EQ(EndBatch(root), S_OK);
    for (int i = 0; i < 40; ++i) {
      const std::wstring name = L"n" + std::to_wstring(i);
      want[name] = "new " + std::to_string(i);
      ASSERT_EQ(PutStream(root, name, want[name]), S_OK);
    }
    most = 0;  // a batch holds what it touched until it ends
    for (const auto& [name, data] : want) {
      EXPECT_EQ(GetStream(root, name), data) << std::string(name.begin(), name.end());
      note();
    }
    EXPECT_LT(most, whole / 2);
    std::vector<std::wstring> inBox = Names(box);
    EXPECT_EQ(inBox.size(), 1u + (step + 489) / 500) << "inner and one a 500 steps";
    ASSERT_EQ(CloseStorage(box), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);

    SetDirectoryCacheBound(0);
    ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
    std::vector<std::wstring> names = Names(root);
    std::set<std::wstring> reopened(names.begin(), names.end());
    EXPECT_EQ(reopened.size(), want.size() + 1);
    for (const auto& [name, data] : want) {
      EXPECT_EQ(GetStream(root, name), data) << std::string(name.begin(), name.end());
    }
    ASSERT_EQ(OpenStorage(root, L"box", 0, &box), S_OK);
    EXPECT_EQ(GetStream(box, L"inner"), "in the box");
    EXPECT_EQ(Names(box).size(), inBox.size());
    ASSERT_EQ(CloseStorage(box), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
}

TEST(DirectoryTree, StaysRedBlackThroughRandomInsertsAndDeletes) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "t.cf", 0, &root), S_OK);
  std::mt19937 rng(42);
  std::map<std::u16string, std::wstring> present;  // key: folded order is checked separately
  std::vector<std::wstring> names;
  for (int i = 0; i < 120; ++i) {
    names.push_back(L"n" + std::to_wstring(rng() % 100000));
  }
  for (int op = 0; op < 600; ++op) {
    const std::wstring& n = names[rng() % names.size()];
    StreamHandle* s = nullptr;
    if (rng() % 3 != 0) {
      HRESULT hr = CreateStream(root, n.c_str(), 0, &s);
      if (hr == S_OK) {
        ASSERT_EQ(CloseStream(s), S_OK);
        present[U16(n)] = n;
      } else {
        ASSERT_EQ(hr, CF_E_EXISTS);
        ASSERT_TRUE(present.count(U16(n)));
      }
    } else {
      HRESULT hr = DestroyElement(root, n.c_str());
      ASSERT_EQ(hr, present.count(U16(n)) ? S_OK : CF_E_NOTFOUND);
      present.erase(U16(n));
    }
    if (op % 50 == 49) {
      std::string b = vyrtest::ReadFile(dir / "t.cf");
      RawTree t(b);
      uint32_t top = t.Field(0, kEntChild);
      if (top != kNoStream) {
        EXPECT_EQ(t.Entry(top)[kEntColour], kColourBlack) << "black root";
      }
      std::vector<std::u16string> order;
      EXPECT_GT(t.Check(top, &order), 0) << "red-black rules at op " << op;
      ASSERT_EQ(order.size(), present.size());
      for (size_t i = 1; i < order.size(); ++i) {
        EXPECT_LT(cfengine::CompareNames(order[i - 1].c_str(), order[i].c_str()), 0);
      }
    }
  }
  ASSERT_EQ(CloseStorage(root), S_OK);
  // Reopened, the tree finds every name.
  ASSERT_EQ(OpenFile(dir / "t.cf", 1, &root), S_OK);
  for (const auto& [k, n] : present) {
    EXPECT_EQ(StatElement(root, n.c_str(), nullptr), S_OK);
  }
  EXPECT_EQ(Names(root).size(), present.size());
  ASSERT_EQ(CloseStorage(root), S_OK);
}

// Writes through this medium fail from the g_failIn-th on while it is set;
// the first that fails gets half its bytes onto the medium.
int g_failIn = 0;

MediumDescriptor FailingMedium() {
  MediumDescriptor d = *WQCFM_FileMedium();
  d.WriteAt = [](void* h, const void* data, uint32_t n, uint32_t* done, uint64_t at) -> HRESULT {
    if (g_failIn == 1) {
      *done = 0;
      return E_FAIL;
    }
    if (g_failIn > 1 && --g_failIn == 1) {
      WQCFM_FileMedium()->WriteAt(h, data, n / 2, done, at);
      *done = 0;
      return E_FAIL;
    }
    return WQCFM_FileMedium()->WriteAt(h, data, n, done, at);
  };
  return d;
}

// A flush that fails part-way leaves the medium holding some of its
// images: the next flush must not take the medium for what it last wrote
// there, or sectors it thinks are in place never reach it.
// A commit moves each directory sector it changed to a new place; a sector
// whose entries a tree change (an insert, a rename, a delete) only touched
// and left as they were keeps its place, as the file's bytes after each
// change show.
TEST(DirectoryTree, ATreeChangeMovesOnlyTheDirectorySectorsItChanged) {
  vyrtest::TempDir dir;
  const std::string path = dir / "m.cf";
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
  std::string before = vyrtest::ReadFile(path);
  int moved = 0;
  int unchanged = 0;
  auto check = [&] {
    const std::string after = vyrtest::ReadFile(path);
    const Raw was(before);
    const Raw now(after);
    const std::vector<uint32_t> a = was.DirSectors();
    const std::vector<uint32_t> b = now.DirSectors();
    for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
      if (a[k] != b[k]) {
        ++moved;
        unchanged += before.compare(was.Slot(a[k]), 512, after, now.Slot(b[k]), 512) == 0 ? 1 : 0;
      }
    }
    before = after;
  };
  for (int i = 0; i < 120; ++i) {
    const std::wstring name = L"e" + std::to_wstring(i * 7919 % 100003);
    ASSERT_EQ(PutStream(root, L"new", Pattern(20, i)), S_OK);
    check();
    ASSERT_EQ(RenameElement(root, L"new", name.c_str()), S_OK);
    check();
    if (i % 3 == 0) {
      ASSERT_EQ(DestroyElement(root, name.c_str()), S_OK);
      check();
    }
  }
  EXPECT_EQ(CloseStorage(root), S_OK);
  EXPECT_GT(moved, 120);
  EXPECT_EQ(unchanged, 0) << "of " << moved << " moved";
}

// In one batch: a stream x hung below storage s and perhaps taken out
// again, and perhaps a write to s/p, whose entry shares s's sector. Links
// changed and changed back leave that sector where the header names it;
// a link kept, or any other change to the sector, moves it, and a reopen
// finds what the batch left.
TEST(DirectoryTree, ASectorWhoseLinksChangedBackStaysWhereItIs) {
  struct Case {
    const char* what;
    bool keepX;
    bool writeP;
    bool moves;
  };
  const Case cases[] = {
      {"links changed and back", false, false, false},
      {"a link kept", true, false, true},
      {"links back, an entry rewritten", false, true, true},
      {"a link kept, an entry rewritten", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vyrtest::TempDir dir;
    const std::string path = dir / "b.cf";
    StorageHandle* root = nullptr;
    StorageHandle* sub = nullptr;
    ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
    ASSERT_EQ(CreateStorage(root, L"s", 0, &sub), S_OK);
    ASSERT_EQ(PutStream(sub, L"p", "p0"), S_OK);
    ASSERT_EQ(PutStream(sub, L"q", "q0"), S_OK);
    ASSERT_EQ(CloseStorage(sub), S_OK);
    const std::string before = vyrtest::ReadFile(path);
    ASSERT_EQ(Raw(before).SectorSize(), 512u);  // root, s, p and q fill the first directory sector
    ASSERT_EQ(BeginBatch(root), S_OK);
    ASSERT_EQ(PutStream(root, L"x", ""), S_OK);
    const std::string p = c.writeP ? Pattern(100, 3) : "p0";
    if (c.writeP) {
      ASSERT_EQ(OpenStorage(root, L"s", 0, &sub), S_OK);
      StreamHandle* st = nullptr;
      ASSERT_EQ(OpenStream(sub, L"p", 0, &st), S_OK);
      EXPECT_EQ(WriteAll(st, p), S_OK);
      EXPECT_EQ(CloseStream(st), S_OK);
      ASSERT_EQ(CloseStorage(sub), S_OK);
    }
    if (!c.keepX) {
      ASSERT_EQ(DestroyElement(root, L"x"), S_OK);
    }
    ASSERT_EQ(EndBatch(root), S_OK);
    const std::string after = vyrtest::ReadFile(path);
    EXPECT_EQ(CloseStorage(root), S_OK);
    const Raw was(before);
    const Raw now(after);
    EXPECT_EQ(now.DirSectors().at(0) != was.DirSectors().at(0), c.moves);
    if (!c.moves) {
      EXPECT_EQ(before.compare(was.Slot(was.DirSectors()[0]), 512, after, now.Slot(now.DirSectors()[0]), 512), 0);
    }
    ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
    const std::vector<std::wstring> names = c.keepX ? std::vector<std::wstring>{L"s", L"x"} : std::vector<std::wstring>{L"s"};
    EXPECT_EQ(Names(root), names);
    ASSERT_EQ(OpenStorage(root, L"s", 0, &sub), S_OK);
    EXPECT_EQ(GetStream(sub, L"p"), p);
    EXPECT_EQ(GetStream(sub, L"q"), "q0");
    EXPECT_EQ(CloseStorage(sub), S_OK);
    EXPECT_EQ(CloseStorage(root), S_OK);
  }
}

TEST(DirectoryTree, AFlushAfterAFailedOneLeavesTheWholeTreeOnTheMedium) {
  const MediumDescriptor failing = FailingMedium();
  size_t failed = 0;
  for (int failAt = 1; failAt <= 14; ++failAt) {
    SCOPED_TRACE("failing from write " + std::to_string(failAt));
    vyrtest::TempDir dir;
    const std::string path = dir / "f.cf";
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
    std::set<std::u16string> stored;
    for (int i = 0; i < 24; ++i) {
      const std::wstring n = L"s" + std::to_wstring(i * 7919 % 1000);
      ASSERT_EQ(PutStream(root, n, Pattern(40, i)), S_OK);
      stored.insert(U16(n));
    }
    ASSERT_EQ(CloseStorage(root), S_OK);
    void* h = nullptr;
    ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
    ASSERT_EQ(OpenFileStore(W(path).c_str(), h, &failing, 0, &root), S_OK);
    std::set<std::u16string> maybe;
    for (int i = 0; i < 9; ++i) {
      const std::wstring n = L"t" + std::to_wstring(i * 613 % 1000);
      g_failIn = i == 8 ? failAt + 1 : 0;
      const HRESULT hr = PutStream(root, n, Pattern(40, 100 + i));
      const bool tripped = g_failIn == 1 && i == 8;
      g_failIn = 0;
      if (SUCCEEDED(hr)) {
        stored.insert(U16(n));
      } else {
        // Taking it back again can bring the cache back to what the medium
        // held before the failed write.
        ASSERT_TRUE(tripped) << std::hex << hr;
        if (DestroyElement(root, n.c_str()) != S_OK) {
          maybe.insert(U16(n));
        }
        ++failed;
      }
    }
    // As the medium holds it after the last flush: the close may compact
    // the file from the cache, and an open would mend it.
    const std::string b = vyrtest::ReadFile(path);
    ASSERT_EQ(CloseStorage(root), S_OK);
    EXPECT_EQ(TornLinks(b), "");
    const RawTree t(b);
    std::vector<std::u16string> order;
    EXPECT_GT(t.Check(t.Field(0, kEntChild), &order), 0);
    for (const std::u16string& n : stored) {
      EXPECT_EQ(std::count(order.begin(), order.end(), n), 1) << std::string(n.begin(), n.end());
    }
    for (const std::u16string& n : order) {
      EXPECT_TRUE(stored.count(n) != 0 || maybe.count(n) != 0) << std::string(n.begin(), n.end());
    }
    // Every entry in use is in the tree: no half-written one is left over.
    uint32_t inUse = 0;
    for (uint32_t id = 1; id < t.Count(); ++id) {
      inUse += t.Entry(id)[kEntType] != kTypeFree ? 1 : 0;
    }
    EXPECT_EQ(inUse, order.size());
  }
  EXPECT_GT(failed, 5u);  // most runs failed a put part-way
}

// Trees in a hostile or torn file: loops, a storage inside itself, an entry
// hung from two parents, links to free or missing entries, names out of
// order under a red top. An open rebuilds the damaged tree in memory from
// the entries it reaches once and those no tree reaches; a writable one
// writes it back as a red-black tree with its first change, a read-only one
// leaves the file's bytes as they are.
TEST(DirectoryTree, DamagedTreesAreRebuiltFromWhatTheyReach) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "c.cf", 0, &root), S_OK);
  StorageHandle* sub = nullptr;
  ASSERT_EQ(CreateStorage(root, L"sub", 0, &sub), S_OK);  // entry 1
  ASSERT_EQ(PutStream(sub, L"in", "data"), S_OK);         // entry 2
  ASSERT_EQ(PutStream(root, L"zz", "data"), S_OK);        // entry 3
  ASSERT_EQ(CloseStorage(sub), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  const std::string good = vyrtest::ReadFile(dir / "c.cf");
  RawTree t(good);
  auto at = [&t](uint32_t id, uint32_t off) { return t.At(id) + off; };
  ASSERT_EQ(t.Field(0, kEntChild), 1u);
  ASSERT_EQ(t.Field(1, kEntLeft), 3u) << "zz sorts before sub";

  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
    size_t offset2 = 0;  // a second change, when not 0
    uint32_t value2 = 0;
  };
  const Case cases[] = {
      {"root's child points at itself", at(1, kEntLeft), 1},
      {"child of sub is sub", at(1, kEntChild), 1},
      {"child of sub is the root entry", at(1, kEntChild), 0},
      {"an entry of root hangs in sub too", at(2, kEntLeft), 3},
      {"child of sub out of range", at(1, kEntChild), 1000},
      {"child of sub is a free entry", at(1, kEntChild), 3 + 1},
      {"zz on the wrong side of sub, under a red top", at(1, kEntLeft), kNoStream, at(1, kEntRight), 3},
  };
  const std::vector<std::wstring> inRoot{L"zz", L"sub"};
  const std::vector<std::wstring> inSub{L"in"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = good;
    SetU32(b, c.offset, c.value);
    if (c.offset2 != 0) {
      SetU32(b, c.offset2, c.value2);
      b[at(1, kEntColour)] = static_cast<char>(kColourRed);
    }
    const std::string bad = dir / "bad.cf";
    for (uint32_t mode : {1u, 0u}) {
      vyrtest::WriteFile(bad, b);
      ASSERT_EQ(OpenFile(bad, mode, &root), S_OK);
      EXPECT_EQ(Names(root), inRoot);
      ASSERT_EQ(OpenStorage(root, L"sub", 0, &sub), S_OK);
      EXPECT_EQ(Names(sub), inSub);
      EXPECT_EQ(GetStream(sub, L"in"), "data");
      EXPECT_EQ(CloseStorage(sub), S_OK);
      if (mode == 0) {
        // The rebuilt trees take changes like any other.
        ASSERT_EQ(PutStream(root, L"new", "new"), S_OK);
        EXPECT_EQ(DestroyElement(root, L"zz"), S_OK);
      }
      EXPECT_EQ(CloseStorage(root), S_OK);
      const std::string after = vyrtest::ReadFile(bad);
      if (mode == 1) {
        EXPECT_TRUE(after == b) << "a read-only open wrote";
        continue;
      }
      RawTree written(after);
      std::vector<std::u16string> order;
      EXPECT_GT(written.Check(written.Field(0, kEntChild), &order), 0) << "root's tree";
      EXPECT_EQ(order.size(), 2u);
      order.clear();
      EXPECT_GT(written.Check(written.Field(1, kEntChild), &order), 0) << "sub's tree";
      EXPECT_EQ(order.size(), 1u);
      auto peer = OlefileStreams(bad);
      EXPECT_EQ(peer["new"], "new");
      EXPECT_EQ(peer["sub/in"], "data");
    }
  }
}

// Tree shapes other writers leave, which keep no colours: a chain, all
// black, a red top. A writable open writes none of them back: closed
// without a change the file is byte for byte as it was. A change then
// leaves a tree it does not touch as it lies, and both readers read all.
TEST(DirectoryTree, TreesOfOtherWritersOpenWithoutAWrite) {
  vyrtest::TempDir dir;
  const std::string path = dir / "o.cf";
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
  const std::vector<std::wstring> inRoot{L"a", L"bb", L"box", L"ccc", L"dddd"};
  const std::vector<std::wstring> inBox{L"x", L"yy", L"zzz", L"wwww"};
  for (const wchar_t* n : {L"a", L"bb", L"ccc", L"dddd"}) {  // entries 1-4
    ASSERT_EQ(PutStream(root, n, "root"), S_OK);
  }
  StorageHandle* box = nullptr;
  ASSERT_EQ(CreateStorage(root, L"box", 0, &box), S_OK);  // 5
  for (const wchar_t* n : {L"x", L"yy", L"zzz", L"wwww"}) {  // 6-9
    ASSERT_EQ(PutStream(box, n, "box"), S_OK);
  }
  ASSERT_EQ(CloseStorage(box), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  const std::string good = vyrtest::ReadFile(path);
  const RawTree t(good);
  ASSERT_EQ(t.Entry(5)[kEntType], static_cast<char>(kTypeStorage));

  enum Shape { kChain, kAllBlack, kRedTop };
  // ids in name order, hung as shape under owner.
  auto hang = [&](std::string& b, uint32_t owner, const std::vector<uint32_t>& ids, Shape shape) {
    auto put = [&](uint32_t id, uint32_t left, uint32_t right, bool red) {
      SetU32(b, t.At(id) + kEntLeft, left);
      SetU32(b, t.At(id) + kEntRight, right);
      b[t.At(id) + kEntColour] = static_cast<char>(red ? kColourRed : kColourBlack);
    };
    if (shape == kChain) {
      for (size_t i = 0; i < ids.size(); ++i) {
        put(ids[i], kNoStream, i + 1 < ids.size() ? ids[i + 1] : kNoStream, false);
      }
      SetU32(b, t.At(owner) + kEntChild, ids[0]);
      return;
    }
    // The middle on top, its neighbours below, the rest below those.
    std::function<uint32_t(size_t, size_t)> build = [&](size_t lo, size_t hi) -> uint32_t {
      if (lo >= hi) {
        return kNoStream;
      }
      const size_t mid = lo + (hi - lo) / 2;
      put(ids[mid], build(lo, mid), build(mid + 1, hi), false);
      return ids[mid];
    };
    const uint32_t top = build(0, ids.size());
    if (shape == kRedTop) {
      b[t.At(top) + kEntColour] = static_cast<char>(kColourRed);
    }
    SetU32(b, t.At(owner) + kEntChild, top);
  };
  const char* shapeNames[] = {"chain", "all black", "red top"};
  const std::string bad = dir / "shaped.cf";
  for (const Shape shape : {kChain, kAllBlack, kRedTop}) {
    SCOPED_TRACE(shapeNames[shape]);
    std::string b = good;
    hang(b, 0, {1, 2, 5, 3, 4}, shape);
    hang(b, 5, {6, 7, 8, 9}, shape == kRedTop ? kAllBlack : shape);
    for (uint32_t mode : {0u, 1u}) {
      vyrtest::WriteFile(bad, b);
      ASSERT_EQ(OpenFile(bad, mode, &root), S_OK);
      EXPECT_EQ(Names(root), inRoot);
      ASSERT_EQ(OpenStorage(root, L"box", 0, &box), S_OK);
      std::vector<std::wstring> sorted = inBox;
      std::sort(sorted.begin(), sorted.end(), [](const std::wstring& x, const std::wstring& y) {
        return x.size() != y.size() ? x.size() < y.size() : x < y;
      });
      EXPECT_EQ(Names(box), sorted);
      EXPECT_EQ(CloseStorage(box), S_OK);
      EXPECT_EQ(CloseStorage(root), S_OK);
      EXPECT_TRUE(vyrtest::ReadFile(bad) == b) << "the open wrote";
    }
    ASSERT_EQ(OpenFile(bad, 0, &root), S_OK);
    ASSERT_EQ(PutStream(root, L"new", "new"), S_OK);
    EXPECT_EQ(CloseStorage(root), S_OK);
    const std::string after = vyrtest::ReadFile(bad);
    EXPECT_EQ(TornLinks(after), "");
    for (uint32_t id : {6u, 7u, 8u, 9u}) {
      EXPECT_EQ(after.substr(t.At(id), 128), b.substr(t.At(id), 128)) << "box's tree was not touched: " << id;
    }
    auto peer = OlefileStreams(bad);
    EXPECT_EQ(peer.size(), 10u);
    EXPECT_EQ(peer["new"], "new");
    EXPECT_EQ(peer["dddd"], "root");
    EXPECT_EQ(peer["box/wwww"], "box");
    ASSERT_EQ(OpenFile(bad, 1, &root), S_OK);
    EXPECT_EQ(Names(root).size(), 6u);
    EXPECT_EQ(GetStream(root, L"a"), "root");
    EXPECT_EQ(CloseStorage(root), S_OK);
  }
}

constexpr uint32_t kChainStreams = 80000;

// What olefile makes of a crafted chain: "<names listed> <bytes of
// stream>". It walks a tree by recursion, one level per link.
std::string OlefileCounts(const std::string& path, const std::string& stream) {
  const std::string script =
      "import olefile,sys,threading\n"
      "sys.setrecursionlimit(1000000)\n"
      "threading.stack_size(1<<29)\n"
      "out=[]\n"
      "def run():\n"
      "  o=olefile.OleFileIO(sys.argv[1])\n"
      "  out.append('%d %d' % (len(o.listdir()), len(o.openstream(sys.argv[2]).read())))\n"
      "t=threading.Thread(target=run)\n"
      "t.start()\n"
      "t.join()\n"
      "print(out[0] if out else 'failed')\n";
  const vyrtest::ProcessResult r = vyrtest::RunProcess({"/usr/bin/python3", "-c", script, path, stream});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A read-only and a writable open of the crafted chain at path (bytes) list
// every stream in order and read the last one without a write; a writable
// open then takes stream "t", and a read-only one lists it too.
void ExpectTheChainReadThenChanged(const std::string& path, const std::string& bytes) {
  const std::wstring last = W(chainfile::NameOf(kChainStreams - 1));
  for (uint32_t mode : {1u, 0u}) {
    SCOPED_TRACE(mode == 1 ? "read-only" : "writable");
    StorageHandle* root = nullptr;
    ASSERT_EQ(OpenFile(path, mode, &root), S_OK);
    const std::vector<std::wstring> names = Names(root);
    ASSERT_EQ(names.size(), kChainStreams);
    size_t inOrder = 0;
    for (uint32_t i = 0; i < kChainStreams; ++i) {
      inOrder += names[i] == W(chainfile::NameOf(i)) ? 1 : 0;
    }
    EXPECT_EQ(inOrder, kChainStreams);
    EXPECT_TRUE(GetStream(root, last) == chainfile::DataOf());
    EXPECT_EQ(CloseStorage(root), S_OK);
    EXPECT_TRUE(vyrtest::ReadFile(path) == bytes) << "the open wrote";
  }
  StorageHandle* root = nullptr;
  ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, L"t", "new"), S_OK);
  EXPECT_EQ(CloseStorage(root), S_OK);
  ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
  EXPECT_EQ(Names(root).size(), kChainStreams + 1);
  EXPECT_TRUE(GetStream(root, last) == chainfile::DataOf());
  EXPECT_EQ(CloseStorage(root), S_OK);
}

// A chain of 80,000 entries, each the next one's parent (other writers
// keep no balance): every open walks it once, so a read-only and a writable
// open list every name and read the last stream, which lies at the chain's
// end, without a write; the writable one then takes a stream. A step of the
// open that went over the chain once per entry would take minutes here.
// python3's olefile reads the crafted file and the changed one alike.
TEST(DirectoryTree, AChainOf80000EntriesOpensListsAndReadsInOnePass) {
  vyrtest::TempDir dir;
  const std::string path = dir / "chain.cf";
  const std::string crafted = chainfile::ChainFile(kChainStreams);
  vyrtest::WriteFile(path, crafted);
  EXPECT_EQ(OlefileCounts(path, chainfile::NameOf(kChainStreams - 1)), "80000 8192\n");
  ASSERT_NO_FATAL_FAILURE(ExpectTheChainReadThenChanged(path, crafted));
  EXPECT_EQ(OlefileCounts(path, "t"), "80001 3\n");
}

// The same chain as a writer killed while it moved links leaves it, the
// top red, its mark: every second link "no stream" (39,999 pairs of entries
// hang from nothing), or every link turned round so that only the far end
// links into the tree (entry k's left link names entry k - 1, and nothing
// names entry k). The open gives every entry back to the marked tree in one
// pass over the links (a pass for each entry taken back would take minutes
// here), lists and reads everything without a write, and the first change
// writes the mended tree, which olefile then reads whole.
TEST(DirectoryTree, AChainCutLooseIsMendedInOnePass) {
  vyrtest::TempDir dir;
  const std::string path = dir / "cut.cf";
  const std::string crafted = chainfile::ChainFile(kChainStreams);
  auto at = [&](uint32_t id, uint32_t field) { return chainfile::EntryAt(kChainStreams, id) + field; };
  struct Case {
    const char* what;
    std::function<void(std::string&)> cut;
  };
  const Case cases[] = {
      {"every second link cut",
       [&](std::string& b) {
         for (uint32_t id = 2; id < kChainStreams; id += 2) {
           SetU32(b, at(id, kEntRight), kNoStream);
         }
       }},
      {"hung from the tree by its far end",
       [&](std::string& b) {
         for (uint32_t id = 1; id <= kChainStreams; ++id) {
           SetU32(b, at(id, kEntRight), kNoStream);
           SetU32(b, at(id, kEntLeft), id > 1 ? id - 1 : kNoStream);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cut = crafted;
    c.cut(cut);
    cut[at(1, kEntColour)] = static_cast<char>(kColourRed);
    vyrtest::WriteFile(path, cut);
    ASSERT_NO_FATAL_FAILURE(ExpectTheChainReadThenChanged(path, cut));
    EXPECT_EQ(OlefileCounts(path, chainfile::NameOf(kChainStreams - 1)), "80001 8192\n");
  }
}

// The file at path after a writable open that puts stream "c": a reader
// that follows every link meets nothing torn in it.
std::string AfterAChange(const std::string& path) {
  StorageHandle* root = nullptr;
  EXPECT_EQ(OpenFile(path, 0, &root), S_OK);
  if (root == nullptr) {
    return "";
  }
  EXPECT_EQ(PutStream(root, L"c", "c"), S_OK);
  EXPECT_EQ(CloseStorage(root), S_OK);
  const std::string after = vyrtest::ReadFile(path);
  EXPECT_EQ(TornLinks(after), "");
  return after;
}

// A writer that moves entries of a tree between directory sectors cuts
// their old links first and marks the tree by a red top until it is done: a
// crash in between leaves entries no tree reaches, which the open puts back
// into the marked tree (a storage cut loose with its own tree), not into
// whichever tree happens to be first.
TEST(DirectoryTree, EntriesCutLooseGoBackToTheTreeWithTheRedTop) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "m.cf", 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, L"a", "a"), S_OK);  // entry 1
  ASSERT_EQ(PutStream(root, L"bb", "b"), S_OK);  // 2
  StorageHandle* box = nullptr;
  ASSERT_EQ(CreateStorage(root, L"box", 0, &box), S_OK);  // 3
  for (const wchar_t* n : {L"x", L"yy", L"zzz"}) {  // 4, 5, 6
    ASSERT_EQ(PutStream(box, n, "in box"), S_OK);
  }
  ASSERT_EQ(CloseStorage(box), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  const std::string good = vyrtest::ReadFile(dir / "m.cf");
  const RawTree t(good);
  // Each tree: its middle name on top, black, the others red leaves.
  ASSERT_EQ(t.Field(0, kEntChild), 2u);
  ASSERT_EQ(t.Field(2, kEntLeft), 1u);
  ASSERT_EQ(t.Field(2, kEntRight), 3u);
  ASSERT_EQ(t.Field(3, kEntChild), 5u);
  ASSERT_EQ(t.Field(5, kEntLeft), 4u);

  // A leaf cut from the top of a tree, which is marked.
  struct Case {
    const char* what;
    uint32_t top;
    uint32_t side;
  };
  const Case cases[] = {
      {"a stream of box", 5, kEntLeft},
      {"box itself, with its tree", 2, kEntRight},
      {"a stream of the root", 2, kEntLeft},
  };
  const std::string bad = dir / "cut.cf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = good;
    SetU32(b, t.At(c.top) + c.side, kNoStream);
    b[t.At(c.top) + kEntColour] = static_cast<char>(kColourRed);
    for (uint32_t mode : {1u, 0u}) {
      vyrtest::WriteFile(bad, b);
      ASSERT_EQ(OpenFile(bad, mode, &root), S_OK);
      EXPECT_EQ(Names(root), (std::vector<std::wstring>{L"a", L"bb", L"box"}));
      ASSERT_EQ(OpenStorage(root, L"box", 0, &box), S_OK);
      EXPECT_EQ(Names(box), (std::vector<std::wstring>{L"x", L"yy", L"zzz"}));
      EXPECT_EQ(GetStream(box, L"x"), "in box");
      EXPECT_EQ(CloseStorage(box), S_OK);
      EXPECT_EQ(CloseStorage(root), S_OK);
      EXPECT_TRUE(vyrtest::ReadFile(bad) == b) << "an open wrote";
    }
    // The first change writes the mended trees with it.
    const std::string after = AfterAChange(bad);
    const RawTree written(after);
    for (const uint32_t owner : {0u, 3u}) {
      std::vector<std::u16string> order;
      EXPECT_GT(written.Check(written.Field(owner, kEntChild), &order), 0) << owner;
      EXPECT_EQ(order.size(), owner == 0 ? 4u : 3u) << owner;
      EXPECT_EQ(written.Entry(written.Field(owner, kEntChild))[kEntColour], static_cast<char>(kColourBlack));
    }
  }
}

// One step of a short run: a stream put into root or into "box", or one
// destroyed.
struct Step {
  bool destroy;
  bool inBox;
  std::wstring name;
  std::string data;
};

std::vector<Step> ShortRun() {
  std::vector<Step> steps;
  for (int i = 0; i < 20; ++i) {
    const std::wstring name = L"e" + std::to_wstring(i * 7 % 20);
    steps.push_back({false, i % 5 == 4, name, Pattern(40 + 17 * i, i)});
    if (i % 4 == 3 && i % 5 != 1) {
      steps.push_back({true, false, L"e" + std::to_wstring((i - 2) * 7 % 20), ""});
    }
  }
  return steps;
}

// A writer killed at every write of a short run of creates and destroys:
// the file as the writer left it reaches no entry twice (olefile reads it
// too); it opens, every step the writer was told had succeeded is there
// (and no destroyed stream), each element is listed once, and after that
// open and a change the trees on the medium are search trees that hold them all.
TEST(DirectoryTree, AWriterKilledAtAnyWriteLosesNothingItWasToldWasStored) {
  vyrtest::TempDir dir;
  const std::string path = dir / "k.cf";
  {
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
    StorageHandle* box = nullptr;
    ASSERT_EQ(CreateStorage(root, L"box", 0, &box), S_OK);
    ASSERT_EQ(CloseStorage(box), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  const std::vector<Step> steps = ShortRun();
  const MediumDescriptor dying = DyingMedium(false);
  KilledFiles killed(dir / "killed");
  auto writer = [&](int n, int ack) {
    void* h = nullptr;
    StorageHandle* root = nullptr;
    StorageHandle* box = nullptr;
    if (FAILED(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h)) ||
        FAILED(OpenFileStore(nullptr, h, &dying, 0x10, &root)) || FAILED(OpenStorage(root, L"box", 0, &box))) {
      return 2;
    }
    g_callsLeft = n;
    for (uint32_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      StorageHandle* in = s.inBox ? box : root;
      const HRESULT hr = s.destroy ? DestroyElement(in, s.name.c_str()) : PutStream(in, s.name, s.data);
      if (FAILED(hr) || write(ack, &i, sizeof i) != sizeof i) {
        return 3;
      }
    }
    const bool closed = SUCCEEDED(CloseStorage(box)) && SUCCEEDED(CloseStorage(root));
    return closed ? 0 : 4;
  };
  auto check = [&](const std::vector<uint32_t>& acked, bool finished) {
    std::map<std::pair<bool, std::wstring>, std::string> stored;  // (in box, name) -> data
    uint32_t done = 0;
    for (uint32_t i : acked) {
      const Step& s = steps[i];
      if (s.destroy) {
        stored.erase({s.inBox, s.name});
      } else {
        stored[{s.inBox, s.name}] = s.data;
      }
      done = i + 1;
    }
    const std::string left = vyrtest::ReadFile(path);
    if (!finished) {
      EXPECT_EQ(TornLinks(killed.Keep(path)), "") << "as the writer left it";
    }
    // The step under way when the writer died may have happened or not.
    const Step* open = done < steps.size() && !finished ? &steps[done] : nullptr;
    auto undecided = [&](bool inBox, const std::wstring& name) {
      return open != nullptr && open->inBox == inBox && open->name == name;
    };

    StorageHandle* root = nullptr;
    ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
    StorageHandle* box = nullptr;
    ASSERT_EQ(OpenStorage(root, L"box", 0, &box), S_OK);
    for (const bool inBox : {false, true}) {
      StorageHandle* in = inBox ? box : root;
      std::set<std::wstring> seen;
      for (const std::wstring& name : Names(in)) {
        EXPECT_TRUE(seen.insert(name).second) << "listed twice";
        if (name == L"box" && !inBox) {
          continue;
        }
        EXPECT_TRUE(stored.count({inBox, name}) != 0 || undecided(inBox, name)) << "destroyed or never stored: " << std::string(name.begin(), name.end()) << (inBox ? " in box" : "");
      }
      for (const auto& [key, data] : stored) {
        if (key.first == inBox && !undecided(inBox, key.second)) {
          EXPECT_TRUE(Same(GetStream(in, key.second), data));
        }
      }
    }
    // The open wrote nothing; the first change writes what it mended.
    EXPECT_EQ(CloseStorage(box), S_OK);
    EXPECT_EQ(CloseStorage(root), S_OK);
    EXPECT_TRUE(vyrtest::ReadFile(path) == left) << "the open wrote";
    ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
    ASSERT_EQ(PutStream(root, L"after", "after"), S_OK);
    EXPECT_EQ(CloseStorage(root), S_OK);
    // On the medium: both trees search trees, every element in one of them.
    // Colours a killed writer left as they were stay the writer's affair.
    const std::string bytes = vyrtest::ReadFile(path);
    RawTree written(bytes);
    ASSERT_EQ(written.Entry(1)[kEntType], static_cast<char>(kTypeStorage)) << "box is entry 1";
    size_t listed = 0;
    for (const uint32_t owner : {0u, 1u}) {
      std::vector<std::u16string> order;
      EXPECT_GT(written.Check(written.Field(owner, kEntChild), &order, 0, false), 0) << "tree of " << owner;
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](const std::u16string& x, const std::u16string& y) {
        return x.size() < y.size() || (x.size() == y.size() && x < y);
      })) << "names in order in " << owner;
      listed += order.size();
    }
    const size_t gone = open != nullptr && open->destroy ? 1 : 0;
    const size_t added = open != nullptr && !open->destroy ? 1 : 0;
    EXPECT_GE(listed + gone, stored.size() + 2);
    EXPECT_LE(listed, stored.size() + 2 + added);
  };
  EXPECT_GT(KillAtEveryWrite(path, 5000, writer, check), 40);
  killed.ExpectOlefileReadsEach();
}


// Another writer that puts entries in use before it links them, killed in
// between, leaves in a file whose root is its only storage entries no link
// names, under a top that is not red: nothing else is amiss. The open gives
// them back to the root's tree, whole subtrees with their own links too; a
// read-only open writes nothing, and the first change writes the mended
// tree.
TEST(DirectoryTree, EntriesNoLinkNamesAreGivenBackWithoutARedTop) {
  vyrtest::TempDir dir;
  const std::string path = dir / "l.cf";
  const std::vector<std::wstring> names{L"a", L"bb", L"ccc", L"dddd", L"eeeee"};
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
  for (const std::wstring& n : names) {
    ASSERT_EQ(PutStream(root, n, "in root"), S_OK);
  }
  ASSERT_EQ(CloseStorage(root), S_OK);
  const std::string good = vyrtest::ReadFile(path);
  const RawTree t(good);
  const uint32_t top = t.Field(0, kEntChild);
  ASSERT_NE(top, kNoStream);
  ASSERT_EQ(t.Entry(top)[kEntColour], static_cast<char>(kColourBlack));
  for (const uint32_t side : {kEntLeft, kEntRight}) {
    SCOPED_TRACE(side == kEntLeft ? "the top's left subtree" : "the top's right subtree");
    ASSERT_NE(t.Field(top, side), kNoStream);
    std::string b = good;
    SetU32(b, t.At(top) + side, kNoStream);
    for (uint32_t mode : {1u, 0u}) {
      vyrtest::WriteFile(path, b);
      ASSERT_EQ(OpenFile(path, mode, &root), S_OK);
      EXPECT_EQ(Names(root), names);
      EXPECT_EQ(GetStream(root, names[0]), "in root");
      EXPECT_EQ(GetStream(root, names.back()), "in root");
      EXPECT_EQ(CloseStorage(root), S_OK);
      EXPECT_TRUE(vyrtest::ReadFile(path) == b) << "an open wrote";
    }
    const std::string after = AfterAChange(path);
    const RawTree written(after);
    std::vector<std::u16string> order;
    EXPECT_GT(written.Check(written.Field(0, kEntChild), &order), 0);
    EXPECT_EQ(order.size(), names.size() + 1);
    EXPECT_EQ(OlefileStreams(path).size(), names.size() + 1);
  }
}

}  // namespace

}  // namespace directory_test
