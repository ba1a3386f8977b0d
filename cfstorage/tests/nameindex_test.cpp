// Look-ups by name in a directory larger than its cache: what they read,
// how they follow changes, and what a damaged or hostile directory gets.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "cfstorage/cfapi.h"
#include "cftest.h"
#include "read_counting_medium.h"
#include "engine/engine.h"

namespace nameindex_test {

using namespace cftest;
using namespace cfformat;
using namespace cfengine;

namespace {

struct Bound {
  explicit Bound(uint64_t bytes) { SetDirectoryCacheBound(bytes); }
  ~Bound() { SetDirectoryCacheBound(0); }
};

std::u16string U16(const std::wstring& w) { return std::u16string(w.begin(), w.end()); }

// 30 upper-case hex digits, as a container names its entries' streams.
std::wstring RandomName(std::mt19937& random) {
  std::wstring name;
  for (int i = 0; i < 30; ++i) {
    name += L"0123456789ABCDEF"[random() % 16];
  }
  return name;
}

// The id a name finds: through the index, and through the tree's search.
HRESULT Find(StorageHandle* st, const std::wstring& name, uint32_t* id, bool tree = false) {
  TreeNode* node = nullptr;
  return FindChild(&st->children, U16(name).c_str(), nullptr, id, tree ? &node : nullptr);
}

// A new file of the standard kind in dir, its root open.
std::string NewFile(const vyrtest::TempDir& dir, const char* name, StorageHandle** root) {
  const std::string path = dir / name;
  EXPECT_EQ(CreateFile(path, 0, root), S_OK);
  return path;
}

// A new file in dir holding streams s0 to s<n - 1>, the i-th with data(i),
// its root open.
std::string NewFileOfStreams(const vyrtest::TempDir& dir, const char* name, int n,
                             const std::function<std::string(int)>& data, StorageHandle** root) {
  const std::string path = NewFile(dir, name, root);
  for (int i = 0; i < n && *root != nullptr; ++i) {
    EXPECT_EQ(PutStream(*root, L"s" + std::to_wstring(i), data(i)), S_OK);
  }
  return path;
}

// A new file in dir of n streams of one byte under random names (added to
// names), made in one batch, its root open.
std::string NewFileOfRandomNames(const vyrtest::TempDir& dir, const char* name, int n, std::mt19937& random,
                                 std::vector<std::wstring>* names, StorageHandle** root) {
  const std::string path = NewFile(dir, name, root);
  EXPECT_EQ(*root != nullptr ? BeginBatch(*root) : E_FAIL, S_OK);
  for (int i = 0; i < n && *root != nullptr; ++i) {
    names->push_back(RandomName(random));
    EXPECT_EQ(PutStream(*root, names->back(), "x"), S_OK);
  }
  return path;
}

}  // namespace

// Streams with random names, as a container's: a look-up of each name
// listed reads its entry's bytes and none of the tree's path to it,
// though the cache holds a quarter of the directory and the names come in
// an order that has nothing to do with where their entries lie.
TEST(NameIndex, ALookUpOfEveryNameReadsOnlyTheSectorsOfTheirEntries) {
  constexpr int kStreams = 3000;
  vyrtest::TempDir dir;
  const std::string path = dir / "many.cf";
  std::mt19937 random(95);
  std::vector<std::wstring> names;
  {
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path, kCreateBigSectors, &root), S_OK);
    ASSERT_EQ(BeginBatch(root), S_OK);
    for (int i = 0; i < kStreams; ++i) {
      names.push_back(RandomName(random));
      ASSERT_EQ(PutStream(root, names.back(), "x"), S_OK);
    }
    ASSERT_EQ(EndBatch(root), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  const uint64_t fileBytes = vyrtest::ReadFile(path).size();
  Bound bound(kStreams * 128 / 4);
  const MediumDescriptor counting = vyrtest::ReadCountingMedium();
  void* medium = nullptr;
  ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &medium), S_OK);
  StorageHandle* root = nullptr;
  ASSERT_EQ(OpenFileStore(W(path).c_str(), medium, &counting, 0, &root), S_OK);
  const uint32_t sectorSize = root->head.fs->sectorSize;

  ASSERT_EQ(Names(root).size(), names.size());
  std::shuffle(names.begin(), names.end(), random);
  vyrtest::g_mediumReadBytes = 0;
  for (const std::wstring& name : names) {
    ElementInfo info;
    ASSERT_EQ(StatElement(root, name.c_str(), &info), S_OK);
    ASSERT_EQ(info.size, 1u);
  }
  const uint64_t lookUps = vyrtest::g_mediumReadBytes;
  EXPECT_EQ(CloseStorage(root), S_OK);
  // The entry alone, not its sector.
  EXPECT_LE(lookUps, uint64_t{kStreams} * 128)
      << "more than an entry a look-up (" << lookUps / kStreams << " bytes, sectors of " << sectorSize
      << "); the file has " << fileBytes << " bytes";
}

// Entries and mini sectors read alone, beside their sectors' cache: a name
// looked up and then its whole sector loaded, streams rewritten after their
// entries and mini sectors were read alone, the cache trimmed between, and
// every stream read back alike before and after the file is closed.
TEST(NameIndex, EntriesAndMiniSectorsReadAloneFollowTheirSectors) {
  constexpr int kStreams = 400;
  vyrtest::TempDir dir;
  const std::string path = dir / "alone.cf";
  std::mt19937 random(93);
  std::map<std::wstring, std::string> model;
  {
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(path, kCreateBigSectors, &root), S_OK);
    ASSERT_EQ(BeginBatch(root), S_OK);
    for (int i = 0; i < kStreams; ++i) {
      const std::wstring name = RandomName(random);
      model[name] = Pattern(1 + random() % 300, static_cast<uint32_t>(i));
      ASSERT_EQ(PutStream(root, name, model[name]), S_OK);
    }
    ASSERT_EQ(EndBatch(root), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  std::vector<std::wstring> names;
  for (const auto& [name, data] : model) {
    names.push_back(name);
  }
  Bound bound(4096);
  StorageHandle* root = nullptr;
  ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
  FileStore* fs = root->head.fs;
  ASSERT_TRUE(fs->dir.names.on);
  auto agree = [&](const char* when) {
    SCOPED_TRACE(when);
    std::shuffle(names.begin(), names.end(), random);
    for (const std::wstring& name : names) {
      ElementInfo info;
      ASSERT_EQ(StatElement(root, name.c_str(), &info), S_OK);
      ASSERT_EQ(info.size, model[name].size());
      ASSERT_EQ(GetStream(root, name), model[name]);
    }
  };
  agree("opened");

  // A look-up read alone, then its sector whole through a neighbour.
  ASSERT_EQ(TrimDirectory(fs), S_OK);
  const std::wstring& first = names.front();
  uint32_t id = 0;
  ASSERT_EQ(Find(root, first, &id), S_OK);
  ASSERT_EQ(fs->dir.items[id / fs->entriesPerSector].buf, nullptr) << "the test reads an entry whose sector is out";
  EXPECT_EQ(fs->dir.aloneId[0], id);
  const uint32_t neighbour = id ^ 1;
  uint8_t* e = nullptr;
  ASSERT_EQ(GetEntry(fs, neighbour, &e), S_OK);
  uint8_t wide[kXEntrySize];
  ASSERT_EQ(CopyEntry(fs, id, wide), S_OK);
  EXPECT_EQ(GetU64(wide + kXEntSize), model[first].size());
  EXPECT_EQ(fs->dir.aloneId[0], kNotLoaded) << "a sector loaded drops what was read alone";
  // Ids past the directory are refused, not read past its last sector.
  for (uint32_t past : {static_cast<uint32_t>(fs->dir.items.size()) * fs->entriesPerSector, 0xFFFFFFFFu}) {
    const uint8_t* peeked = nullptr;
    EXPECT_EQ(PeekEntry(fs, past, &peeked), CF_E_INVALIDARG) << past;
    EXPECT_EQ(CopyEntry(fs, past, wide), CF_E_INVALIDARG) << past;
  }
  std::set<std::wstring> listed;
  for (const std::wstring& name : Names(root)) {
    listed.insert(name);
  }
  EXPECT_EQ(listed.size(), model.size());

  // Rewrites after reads alone: the entry's new size and the mini sectors
  // of the stream and its neighbours in the mini stream.
  // The second round in a batch: the mini stream's changed sector stays in
  // its cache, not yet written, while the streams read.
  for (int round = 0; round < 3; ++round) {
    if (round == 1) {
      ASSERT_EQ(BeginBatch(root), S_OK);
    }
    for (int k = 0; k < 40; ++k) {
      const std::wstring& name = names[random() % names.size()];
      ASSERT_EQ(GetStream(root, name), model[name]);
      model[name] = Pattern(1 + random() % 300, static_cast<uint32_t>(1000 * round + k));
      StreamHandle* s = nullptr;
      ASSERT_EQ(OpenStream(root, name.c_str(), 0, &s), S_OK);
      EXPECT_EQ(SetStreamSize(s, 0), S_OK);
      EXPECT_EQ(WriteAll(s, model[name]), S_OK);
      EXPECT_EQ(ReadAll(s), model[name]) << "read back before the mini stream's sector is written";
      ASSERT_EQ(CloseStream(s), S_OK);
      ElementInfo info;
      ASSERT_EQ(StatElement(root, name.c_str(), &info), S_OK);
      ASSERT_EQ(info.size, model[name].size());
    }
    agree(("rewritten, round " + std::to_string(round)).c_str());
    if (round == 1) {
      ASSERT_EQ(EndBatch(root), S_OK);
    }
  }
  ASSERT_EQ(CloseStorage(root), S_OK);
  ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
  agree("reopened");
  ASSERT_EQ(CloseStorage(root), S_OK);
}

// A stream's chain in the mini stream made to reach past it: its start, or
// a mini FAT link, at the first mini sector past the mini stream's last
// sector and far beyond. A read fails and asks for nothing past the file.
TEST(NameIndex, AMiniChainPastTheMiniStreamIsRefused) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  const std::string path =
      NewFileOfStreams(dir, "m.cf", 20, [](int i) { return Pattern(200, static_cast<uint32_t>(i)); }, &root);
  ASSERT_NE(root, nullptr);
  uint32_t id = 0;
  ASSERT_EQ(Find(root, L"s7", &id), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  const std::string original = vyrtest::ReadFile(path);
  const Raw raw(original);
  const uint64_t miniBytes = U32(original, raw.EntryAt(0) + kEntSize);
  const uint32_t pastEnd = static_cast<uint32_t>((miniBytes + raw.SectorSize() - 1) / raw.SectorSize() *
                                                 raw.SectorSize() / 64);
  const uint32_t start = U32(original, raw.EntryAt(id) + kEntStartSector);
  struct Case {
    const char* what;
    bool link;  // the link after the start, else the start
    uint32_t to;
  };
  const Case cases[] = {
      {"start just past the mini stream", false, pastEnd},
      {"start far past it", false, 0x00FFFFF0u},
      {"link just past the mini stream", true, pastEnd},
      {"link far past it", true, 0x00FFFFF0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = original;
    SetU32(bytes, c.link ? raw.MiniFatAt(start) : raw.EntryAt(id) + kEntStartSector, c.to);
    vyrtest::WriteFile(path, bytes);
    const MediumDescriptor counting = vyrtest::ReadCountingMedium();
    void* medium = nullptr;
    ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ, WQCFM_OPEN_EXISTING, &medium), S_OK);
    ASSERT_EQ(OpenFileStore(W(path).c_str(), medium, &counting, 0, &root), S_OK);
    vyrtest::g_mediumReadAskedEnd = 0;
    StreamHandle* s = nullptr;
    std::string got(200, '\0');
    uint32_t done = 0;
    HRESULT hr = OpenStream(root, L"s7", 0, &s);
    if (SUCCEEDED(hr)) {
      hr = ReadStream(s, got.data(), 200, &done);
      EXPECT_EQ(CloseStream(s), S_OK);
    }
    EXPECT_TRUE(FAILED(hr)) << "read " << done << " bytes";
    EXPECT_LE(vyrtest::g_mediumReadAskedEnd, bytes.size());
    EXPECT_EQ(GetStream(root, L"s6"), Pattern(200, 6)) << "its neighbours read as they are";
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
}

// Elements made, destroyed, renamed (also to another case of their name),
// storages destroyed with what they hold, the same names in two storages:
// after each change every name, present or gone, finds through the index
// what the tree's search finds.
TEST(NameIndex, FollowsEveryChangeOfTheTrees) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  const std::string path = NewFileOfStreams(dir, "t.cf", 60, [](int i) { return "root " + std::to_string(i); }, &root);
  ASSERT_NE(root, nullptr);
  StorageHandle* box = nullptr;
  ASSERT_EQ(CreateStorage(root, L"box", 0, &box), S_OK);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(PutStream(box, L"s" + std::to_wstring(i), "box " + std::to_string(i)), S_OK);
  }
  ASSERT_EQ(CloseStorage(box), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);

  ASSERT_EQ(OpenFile(path, 0, &root), S_OK);
  ASSERT_TRUE(root->head.fs->dir.names.on) << "an open of a sound file makes the index";
  ASSERT_EQ(OpenStorage(root, L"box", 0, &box), S_OK);
  std::vector<std::wstring> asked;
  for (int i = 0; i < 90; ++i) {
    asked.push_back(L"s" + std::to_wstring(i));
    asked.push_back(L"S" + std::to_wstring(i));
    asked.push_back(L"r" + std::to_wstring(i));
  }
  asked.push_back(L"box");
  asked.push_back(L"inner");
  std::vector<StorageHandle*> open{root, box};
  auto agree = [&](const char* after) {
    for (StorageHandle* st : open) {
      for (const std::wstring& name : asked) {
        uint32_t byIndex = kNoStream;
        uint32_t byTree = kNoStream;
        const HRESULT a = Find(st, name, &byIndex);
        const HRESULT b = Find(st, name, &byTree, true);
        ASSERT_EQ(a, b) << after << ": " << std::string(name.begin(), name.end());
        ASSERT_EQ(byIndex, byTree) << after << ": " << std::string(name.begin(), name.end());
      }
    }
  };
  agree("the open");
  std::mt19937 random(7);
  for (int step = 0; step < 300; ++step) {
    StorageHandle* st = random() % 3 == 0 ? box : root;
    const std::wstring name = L"s" + std::to_wstring(random() % 90);
    const std::wstring other = (random() % 2 == 0 ? L"r" : L"S") + name.substr(1);
    switch (random() % 4) {
      case 0:
        (void)PutStream(st, name, "new");
        break;
      case 1:
        (void)DestroyElement(st, name.c_str());
        break;
      case 2:
        (void)RenameElement(st, name.c_str(), other.c_str());
        break;
      default:
        (void)RenameElement(st, other.c_str(), name.c_str());
        break;
    }
    agree(("step " + std::to_string(step)).c_str());
  }
  StorageHandle* inner = nullptr;
  ASSERT_EQ(CreateStorage(box, L"inner", 0, &inner), S_OK);
  ASSERT_EQ(PutStream(inner, L"s1", "deep"), S_OK);
  ASSERT_EQ(CloseStorage(inner), S_OK);
  agree("a storage made");
  ASSERT_EQ(CloseStorage(box), S_OK);
  open = {root};
  ASSERT_EQ(DestroyElement(root, L"box"), S_OK);
  agree("the box destroyed");
  EXPECT_EQ(Find(root, L"box", nullptr), CF_E_NOTFOUND);
  EXPECT_TRUE(root->head.fs->dir.names.on) << "the changes were followed, not given up";
  ASSERT_EQ(CloseStorage(root), S_OK);
}

// An id the index names is taken only when its entry is in use, is held by
// the storage asked, and bears the name sought.
TEST(NameIndex, AnIdIsTakenOnlyWhenItsEntryConfirmsIt) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  const std::string path = NewFile(dir, "c.cf", &root);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(PutStream(root, L"other", "o"), S_OK);
  ASSERT_EQ(PutStream(root, L"unused", "u"), S_OK);
  StorageHandle* box = nullptr;
  ASSERT_EQ(CreateStorage(root, L"box", 0, &box), S_OK);
  ASSERT_EQ(PutStream(box, L"ghost", "in the box"), S_OK);
  ASSERT_EQ(CloseStorage(box), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);

  struct Case {
    const char* what;
    const wchar_t* storage;  // where the entry named is
    const wchar_t* element;
    const wchar_t* sought;  // in the root, the index made to name the entry
    bool markFree;          // its type cleared in the cache, its name left
  };
  const Case cases[] = {
      {"an entry of another name", nullptr, L"other", L"ghost", false},
      {"the same name in another storage", L"box", L"ghost", L"ghost", false},
      {"an entry no longer in use", nullptr, L"unused", L"unused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
    FileStore* fs = root->head.fs;
    ASSERT_TRUE(fs->dir.names.on);
    StorageHandle* holder = root;
    if (c.storage != nullptr) {
      ASSERT_EQ(OpenStorage(root, c.storage, 0, &holder), S_OK);
    }
    uint32_t id = 0;
    ASSERT_EQ(Find(holder, c.element, &id), S_OK);
    if (c.markFree) {
      uint8_t* e = nullptr;
      ASSERT_EQ(GetEntry(fs, id, &e), S_OK);
      e[DiskAt(fs, kXEntType)] = kTypeFree;
    }
    NameIndexAdd(fs, root->head.entryId, id, U16(c.sought).c_str());
    ASSERT_TRUE(fs->dir.names.on);
    EXPECT_EQ(Find(root, c.sought, &id), CF_E_NOTFOUND);
    ElementInfo info;
    EXPECT_EQ(StatElement(root, c.sought, &info), CF_E_NOTFOUND);
    if (holder != root) {
      ASSERT_EQ(CloseStorage(holder), S_OK);
    }
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
}

// Two children of the root under one name, their links sound: which one a
// name finds is the tree's search's affair, and the index stays out of it.
// A file whose trees were found torn and mended has no index either.
TEST(NameIndex, ADirectoryWithTwoChildrenOfOneNameIsLeftToItsTree) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  const std::string path = NewFile(dir, "d.cf", &root);
  ASSERT_NE(root, nullptr);
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(PutStream(root, L"n" + std::to_wstring(i), "data " + std::to_string(i)), S_OK);
  }
  uint32_t a = 0;
  uint32_t b = 0;
  ASSERT_EQ(Find(root, L"n3", &a), S_OK);
  ASSERT_EQ(Find(root, L"n7", &b), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  // n7 renamed n3 in the raw file, its place in the tree kept.
  std::string bytes = vyrtest::ReadFile(path);
  {
    const Raw raw(bytes);
    const size_t at = raw.EntryAt(b);
    SetU16(bytes, at + 2 * 1, '3');
  }
  vyrtest::WriteFile(path, bytes);

  ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
  EXPECT_FALSE(root->head.fs->dir.names.on);
  uint32_t byIndex = kNoStream;
  uint32_t byTree = kNoStream;
  ASSERT_EQ(Find(root, L"n3", &byIndex), S_OK);
  ASSERT_EQ(Find(root, L"n3", &byTree, true), S_OK);
  EXPECT_EQ(byIndex, byTree);
  EXPECT_EQ(Find(root, L"n7", &byIndex), CF_E_NOTFOUND);
  EXPECT_EQ(Names(root).size(), 12u) << "both are listed";
  ASSERT_EQ(CloseStorage(root), S_OK);

  // The top of the root's tree red: a torn write, mended in memory.
  {
    const Raw raw(bytes);
    const uint32_t top = U32(raw.Entry(0), kEntChild);
    bytes[raw.EntryAt(top) + kEntColour] = static_cast<char>(kColourRed);
    SetU16(bytes, raw.EntryAt(b) + 2 * 1, '7');
  }
  vyrtest::WriteFile(path, bytes);
  ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
  EXPECT_FALSE(root->head.fs->dir.names.on);
  EXPECT_EQ(GetStream(root, L"n7"), "data 7");
  ASSERT_EQ(CloseStorage(root), S_OK);
}

// Changes of entries no tree holds (the root's, as its mini stream grows or
// its class is set) and of entries whose name stays leave look-ups to the
// index: after each, a look-up of every name still reads its entry alone.
TEST(NameIndex, ChangesThatLeaveNamesAloneKeepTheIndex) {
  constexpr int kStreams = 600;
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  std::mt19937 random(96);
  std::vector<std::wstring> names;
  const std::string path = NewFileOfRandomNames(dir, "k.cf", kStreams, random, &names, &root);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(EndBatch(root), S_OK);
  StorageHandle* box = nullptr;
  ASSERT_EQ(CreateStorage(root, L"box", 0, &box), S_OK);
  ASSERT_EQ(CloseStorage(box), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);

  struct Change {
    const char* what;
    std::function<HRESULT(StorageHandle*)> apply;
  };
  const uint8_t classId[16] = {1, 2, 3};
  const Change changes[] = {
      {"a small stream written (the root entry names the mini stream)",
       [](StorageHandle* r) { return PutStream(r, L"new small stream", std::string(300, 'n')); }},
      {"the root's class set", [&](StorageHandle* r) { return SetClass(r, classId, 1); }},
      {"a child storage's class set",
       [&](StorageHandle* r) {
         StorageHandle* b = nullptr;
         HRESULT hr = OpenStorage(r, L"box", 0, &b);
         if (SUCCEEDED(hr)) {
           hr = SetClass(b, classId, 0);
           const HRESULT c = CloseStorage(b);
           hr = FAILED(hr) ? hr : c;
         }
         return hr;
       }},
      {"a stream rewritten",
       [&](StorageHandle* r) {
         StreamHandle* s = nullptr;
         HRESULT hr = OpenStream(r, names[7].c_str(), 0, &s);
         if (SUCCEEDED(hr)) {
           hr = WriteAll(s, "longer than it was");
           const HRESULT c = CloseStream(s);
           hr = FAILED(hr) ? hr : c;
         }
         return hr;
       }},
      {"an entry's times changed with no tree given",
       [&](StorageHandle* r) {
         uint32_t id = 0;
         HRESULT hr = Find(r, names[3], &id);
         uint8_t e[kXEntrySize];
         if (SUCCEEDED(hr)) {
           hr = CopyEntry(r->head.fs, id, e);
         }
         if (SUCCEEDED(hr)) {
           PutU64(e + kXEntModificationTime, 12345);
           hr = SetChildEntry(r->head.fs, nullptr, id, e);
         }
         return SUCCEEDED(hr) ? Commit(r->head.fs) : hr;
       }},
  };
  Bound bound(kStreams * 128 / 4);
  const MediumDescriptor counting = vyrtest::ReadCountingMedium();
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    void* medium = nullptr;
    ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &medium), S_OK);
    ASSERT_EQ(OpenFileStore(W(path).c_str(), medium, &counting, 0, &root), S_OK);
    ASSERT_EQ(c.apply(root), S_OK);
    std::shuffle(names.begin(), names.end(), random);
    vyrtest::g_mediumReadBytes = 0;
    for (const std::wstring& name : names) {
      ElementInfo info;
      ASSERT_EQ(StatElement(root, name.c_str(), &info), S_OK);
    }
    const uint64_t read = vyrtest::g_mediumReadBytes;
    ASSERT_EQ(CloseStorage(root), S_OK);
    EXPECT_LE(read, uint64_t{kStreams} * 128) << "bytes a look-up: " << read / kStreams;
  }
}

// Names the caller expects among a storage's children: those there are
// told from the index alone, reading no entry; the other children are read
// and handed over; what the index cannot tell is left to a walk. And what
// it tells agrees with the tree after creations, removals and renames.
TEST(NameIndex, MatchingChildrenReadsOnlyTheEntriesOfTheOthers) {
  constexpr int kStreams = 2000;
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  std::mt19937 random(97);
  std::vector<std::wstring> names;
  const std::string path = NewFileOfRandomNames(dir, "m.cf", kStreams, random, &names, &root);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(PutStream(root, L"extra one", "e"), S_OK);
  ASSERT_EQ(EndBatch(root), S_OK);
  StorageHandle* box = nullptr;
  ASSERT_EQ(CreateStorage(root, L"extra box", 0, &box), S_OK);
  ASSERT_EQ(PutStream(box, names[0] + L"0", "in the box"), S_OK);
  ASSERT_EQ(CloseStorage(box), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);

  struct Asked {
    std::vector<std::wstring> names;
    std::vector<std::wstring> others;
  };
  auto nameAt = [](void* user, uint32_t i) { return static_cast<Asked*>(user)->names[i].c_str(); };
  auto other = [](void* user, const ElementInfo* info) {
    static_cast<Asked*>(user)->others.push_back(info->name);
    return S_OK;
  };
  Asked asked;
  asked.names = names;
  asked.names.push_back(L"not there");
  asked.names.push_back(names[0] + L"0");  // in the box, not the root
  asked.names.push_back(std::wstring(40, L'L'));  // longer than a name may be
  std::vector<uint8_t> found(asked.names.size(), 9);

  Bound bound(kStreams * 128 / 4);
  const MediumDescriptor counting = vyrtest::ReadCountingMedium();
  void* medium = nullptr;
  ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &medium), S_OK);
  ASSERT_EQ(OpenFileStore(W(path).c_str(), medium, &counting, 0, &root), S_OK);
  vyrtest::g_mediumReadBytes = 0;
  ASSERT_EQ(MatchChildren(root, static_cast<uint32_t>(asked.names.size()), nameAt, &asked, found.data(), other,
                          &asked),
            S_OK);
  EXPECT_LE(vyrtest::g_mediumReadBytes, 2u * 128) << "the two others' entries alone";
  for (size_t i = 0; i < asked.names.size(); ++i) {
    EXPECT_EQ(found[i], i < names.size() ? 1 : 0) << i;
  }
  std::sort(asked.others.begin(), asked.others.end());
  EXPECT_EQ(asked.others, (std::vector<std::wstring>{L"extra box", L"extra one"}));

  // Changes followed: every answer as the tree's search gives it.
  for (int step = 0; step < 200; ++step) {
    const std::wstring& name = names[random() % 40];
    switch (random() % 3) {
      case 0:
        (void)PutStream(root, name, "again");
        break;
      case 1:
        (void)DestroyElement(root, name.c_str());
        break;
      default:
        (void)RenameElement(root, name.c_str(), (name + L"r").c_str());
        break;
    }
  }
  asked.names.clear();
  asked.others.clear();
  for (int i = 0; i < 40; ++i) {
    asked.names.push_back(names[i]);
    asked.names.push_back(names[i] + L"r");
  }
  found.assign(asked.names.size(), 9);
  ASSERT_EQ(MatchChildren(root, static_cast<uint32_t>(asked.names.size()), nameAt, &asked, found.data(), other,
                          &asked),
            S_OK);
  size_t there = 0;
  for (size_t i = 0; i < asked.names.size(); ++i) {
    uint32_t id = 0;
    const bool byTree = Find(root, asked.names[i], &id, true) == S_OK;
    EXPECT_EQ(found[i] == 1, byTree) << i;
    there += byTree ? 1 : 0;
  }
  EXPECT_EQ(asked.others.size(), Names(root).size() - there) << "every other child handed over";
  ASSERT_EQ(CloseStorage(root), S_OK);

  // A slot that names an entry of another name, or of the same name in
  // another storage, is not taken for the name sought.
  ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
  ASSERT_EQ(OpenStorage(root, L"extra box", 0, &box), S_OK);
  struct Planted {
    const char* what;
    StorageHandle* holder;
    std::wstring element;
    std::wstring sought;
  };
  for (const Planted& p : {Planted{"an entry of another name", root, L"extra one", L"planted"},
                           Planted{"the same name in another storage", box, names[0] + L"0", names[0] + L"0"}}) {
    SCOPED_TRACE(p.what);
    FileStore* fs = root->head.fs;
    uint32_t id = 0;
    ASSERT_EQ(Find(p.holder, p.element, &id), S_OK);
    const uint64_t kept = fs->dir.names.hashes[id];
    NameIndexAdd(fs, root->head.entryId, id, U16(p.sought).c_str());
    fs->dir.names.hashes[id] = kept;  // the entry's own name, as it is
    ASSERT_TRUE(fs->dir.names.on);
    asked.names = {p.sought};
    asked.others.clear();
    found.assign(1, 9);
    ASSERT_EQ(MatchChildren(root, 1, nameAt, &asked, found.data(), other, &asked), S_OK);
    EXPECT_EQ(found[0], 0);
  }
  ASSERT_EQ(CloseStorage(box), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);

  // A file whose index is off leaves it to a walk.
  ASSERT_EQ(OpenFile(path, 1, &root), S_OK);
  NameIndexOff(root->head.fs);
  found.assign(asked.names.size(), 9);
  EXPECT_EQ(MatchChildren(root, static_cast<uint32_t>(asked.names.size()), nameAt, &asked, found.data(), other,
                          &asked),
            S_FALSE);
  EXPECT_EQ(found[0], 9);
  ASSERT_EQ(CloseStorage(root), S_OK);
}

// An open told that a read of the whole file follows keeps the directory its
// pass read, and raw reads take those sectors from it: every span reads what
// the medium holds, the directory is not read again, and once the file
// changes or the read ends the medium answers again.
TEST(NameIndex, RawReadsAfterAnOpenThatKeptTheDirectoryGiveTheMediumsBytes) {
  for (const uint32_t flags : {0u, kCreateBigSectors}) {
    SCOPED_TRACE(flags != 0 ? "sectors of 4096" : "sectors of 512");
    vyrtest::TempDir dir;
    const std::string path = dir / "kept.cf";
    std::mt19937 random(97);
    {
      StorageHandle* root = nullptr;
      ASSERT_EQ(CreateFile(path, flags, &root), S_OK);
      ASSERT_EQ(BeginBatch(root), S_OK);
      for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(PutStream(root, RandomName(random), Pattern(i % 3 == 0 ? 5000 : 20, i)), S_OK);
      }
      ASSERT_EQ(EndBatch(root), S_OK);
      ASSERT_EQ(CloseStorage(root), S_OK);
    }
    const MediumDescriptor counting = vyrtest::ReadCountingMedium();
    void* medium = nullptr;
    ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &medium), S_OK);
    StorageHandle* root = nullptr;
    ASSERT_EQ(OpenFileStore(W(path).c_str(), medium, &counting, kOpenKeepDirectory, &root), S_OK);
    const FileStore* fs = root->head.fs;
    const uint64_t ss = fs->sectorSize;
    std::vector<uint64_t> dirAt;  // where each directory sector lies
    for (const DirItem& item : fs->dir.items) {
      dirAt.push_back((uint64_t{item.sector} + 1) * ss);
    }
    ASSERT_GT(dirAt.size(), 8u);
    // A raw read of count bytes at offset, as the medium gives them.
    auto rawRead = [&](uint64_t offset, uint32_t count, std::string* out) {
      out->assign(count, '\0');
      uint32_t done = 0;
      HRESULT hr = WQCFB_ReadMedium(root, out->data(), count, offset, &done);
      out->resize(done);
      return hr;
    };
    auto onDisk = [&](uint64_t offset, uint32_t count) {
      const std::string file = vyrtest::ReadFile(path);
      return offset >= file.size() ? std::string() : file.substr(offset, count);
    };
    std::string file = vyrtest::ReadFile(path);
    const uint64_t directoryBytes = dirAt.size() * ss;
    struct Span {
      const char* what;
      uint64_t offset;
      uint64_t count;
    };
    const Span spans[] = {
        {"the header", 0, 512},
        {"a directory sector", dirAt[3], ss},
        {"a part inside one", dirAt[3] + 130, 200},
        {"across the start of one", dirAt[5] - 7, 20},
        {"across the end of one", dirAt[5] + ss - 3, 10},
        {"the last one and past the file's end", dirAt.back() - 1, ss + 1 + 3 * ss},
        {"from the header to past the second", 100, dirAt[1] + ss + 5 - 100},
        {"past the file's end", file.size() - 10, 4096},
    };
    for (const Span& span : spans) {
      SCOPED_TRACE(span.what);
      std::string got;
      ASSERT_EQ(rawRead(span.offset, static_cast<uint32_t>(span.count), &got), S_OK);
      EXPECT_TRUE(got == file.substr(span.offset, span.count));
    }
    // The whole file as a seal's check reads it: the directory comes from
    // the copy.
    vyrtest::g_mediumReadBytes = 0;
    for (uint64_t at = 0; at < file.size(); at += 1u << 20) {
      std::string got;
      ASSERT_EQ(rawRead(at, 1u << 20, &got), S_OK);
      ASSERT_TRUE(got == file.substr(at, 1u << 20)) << "at " << at;
    }
    EXPECT_EQ(vyrtest::g_mediumReadBytes, file.size() - directoryBytes);

    // Changes after the open: what the medium holds then is what is read.
    struct Change {
      const char* what;
      std::function<void()> make;
    };
    const Change changes[] = {
        {"a raw write into a directory sector",
         [&] {
           uint32_t put = 0;
           const std::string junk(16, '\x5A');
           // The class id of the sector's first entry, which nothing reads.
           ASSERT_EQ(WQCFB_WriteMedium(root, junk.data(), 16, dirAt[2] + 80, &put), S_OK);
         }},
        {"streams added and removed over several commits",
         [&] {
           for (int i = 0; i < 40; ++i) {
             const std::wstring name = L"new" + std::to_wstring(i);
             ASSERT_EQ(PutStream(root, name, Pattern(30, 1000 + i)), S_OK);
             if (i % 2 == 0) {
               ASSERT_EQ(DestroyElement(root, name.c_str()), S_OK);
             }
           }
         }},
    };
    for (const Change& change : changes) {
      SCOPED_TRACE(change.what);
      ASSERT_EQ(CloseStorage(root), S_OK);
      medium = nullptr;
      root = nullptr;
      ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &medium), S_OK);
      ASSERT_EQ(OpenFileStore(W(path).c_str(), medium, &counting, kOpenKeepDirectory, &root), S_OK);
      dirAt.clear();
      for (const DirItem& item : root->head.fs->dir.items) {
        dirAt.push_back((uint64_t{item.sector} + 1) * ss);
      }
      change.make();
      file = vyrtest::ReadFile(path);
      for (uint64_t at = 0; at < file.size(); at += 1u << 20) {
        std::string got;
        ASSERT_EQ(rawRead(at, 1u << 20, &got), S_OK);
        ASSERT_TRUE(got == file.substr(at, 1u << 20)) << "at " << at;
      }
    }
    // The read ended: a directory sector comes from the medium again.
    ASSERT_EQ(CloseStorage(root), S_OK);
    root = nullptr;
    ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &medium), S_OK);
    ASSERT_EQ(OpenFileStore(W(path).c_str(), medium, &counting, kOpenKeepDirectory, &root), S_OK);
    const uint64_t sector = (uint64_t{root->head.fs->dir.items[4].sector} + 1) * ss;
    std::string got;
    vyrtest::g_mediumReadBytes = 0;
    ASSERT_EQ(rawRead(sector, static_cast<uint32_t>(ss), &got), S_OK);
    EXPECT_EQ(vyrtest::g_mediumReadBytes, 0u) << "kept";
    ASSERT_EQ(WQCFB_EndWholeRead(root), S_OK);
    ASSERT_EQ(rawRead(sector, static_cast<uint32_t>(ss), &got), S_OK);
    EXPECT_EQ(vyrtest::g_mediumReadBytes, ss) << "dropped";
    EXPECT_TRUE(got == onDisk(sector, static_cast<uint32_t>(ss)));
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
}

}  // namespace nameindex_test
