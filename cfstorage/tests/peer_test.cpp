// Peers: python3-olefile and libgsf's gsf read what we write, and we read
// what gsf writes, also after we changed it.
#include <sys/stat.h>

#include <map>
#include <optional>
#include <sstream>

#include "cftest.h"

namespace peer_test {

using namespace cftest;
using namespace cfformat;

namespace {

using Tree = PeerTree;

// Takes each wchar_t as one whole code point and does not join surrogate pairs. For example 0xDC
// becomes 0xC3 0x9C: the upper bits 0xDC >> 6 = 3 go in the lead byte and the low six, 0x1C, in
// the next.
std::string Utf8(const std::wstring& w) {
  std::string out;
  for (wchar_t wc : w) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The inverse of Utf8. It does not check its input, which must be well-formed: a cut-off sequence
// at the end would read past the string.
std::wstring Wide(const std::string& utf8) {
  std::wstring out;
  for (size_t i = 0; i < utf8.size();) {
    uint8_t c = static_cast<uint8_t>(utf8[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The shift leaves the payload bits of the lead byte. For 0xC3 n is 2 and the mask 0xFF >> 3 =
    // 0x1F, which gives 3; the next byte 0x9C adds 0x1C, so 3 << 6 | 0x1C = 0xDC.
    uint32_t v = n == 1 ? c : c & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) {
      v = v << 6 | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    }
    out += static_cast<wchar_t>(v);
    i += n;
  }
  return out;
}

// Relies on the tree's sorted order: "dir" comes before "dir/inner", so a storage exists by the
// time something is put in it. Every storage on a path therefore needs an entry of its own.
void Build(StorageHandle* root, const Tree& tree) {
  for (const auto& [path, content] : tree) {
    StorageHandle* st = root;
    std::vector<StorageHandle*> opened;
    std::string rest = path;
    // Opens one storage for each part before a slash and leaves the last part in rest, the name to
    // create.
    for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1)) {
      StorageHandle* sub = nullptr;
      ASSERT_EQ(OpenStorage(st, Wide(rest.substr(0, slash)).c_str(), 0, &sub), S_OK) << path;
      opened.push_back(sub);
      st = sub;
    }
    if (content) {
      ASSERT_EQ(PutStream(st, Wide(rest), *content), S_OK) << path;
    } else {
      StorageHandle* sub = nullptr;
      ASSERT_EQ(CreateStorage(st, Wide(rest).c_str(), 0, &sub), S_OK) << path;
      opened.push_back(sub);
    }
    // The handles are closed from the innermost outwards, so no parent is closed before its child.
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
      ASSERT_EQ(CloseStorage(*it), S_OK);
    }
  }
}

// Fills out with one entry per element, storages as nullopt, going down depth first. It returns
// void because the ASSERT macros need that; a failure leaves this call only.
void ReadOurs(StorageHandle* st, const std::string& prefix, Tree* out) {
  for (const std::wstring& name : Names(st)) {
    ElementInfo info;
    ASSERT_EQ(StatElement(st, name.c_str(), &info), S_OK);
    std::string path = prefix + Utf8(name);
    if (info.type == kTypeStorage) {
      (*out)[path] = std::nullopt;
      StorageHandle* sub = nullptr;
      ASSERT_EQ(OpenStorage(st, name.c_str(), 0, &sub), S_OK);
      ReadOurs(sub, path + "/", out);
      ASSERT_EQ(CloseStorage(sub), S_OK);
    } else {
      (*out)[path] = GetStream(st, name);
    }
  }
}

Tree ReadOursFile(const std::string& file) {
  Tree t;
  StorageHandle* root = nullptr;
  // EXPECT and not ASSERT, as the function returns a value. If the open fails the tree stays
  // empty, and the comparison that follows fails too.
  EXPECT_EQ(OpenFile(file, 1, &root), S_OK) << file;
  if (root != nullptr) {
    ReadOurs(root, "", &t);
    EXPECT_EQ(CloseStorage(root), S_OK);
  }
  return t;
}

Tree ReadOlefile(const std::string& file) { return ReadWithPeerScript("ole_dump.py", file); }

// Gets the names from "gsf list" and each stream's bytes from a separate "gsf cat", so both the
// directory and the data are read by the peer.
Tree ReadGsf(const std::string& file) {
  vyrtest::ProcessResult r = vyrtest::RunProcess({"gsf", "list", file});
  EXPECT_EQ(r.status, 0) << r.err;
  Tree t;
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);  // the file's name
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    // Splits at white space and takes the last field as the path, so names in the test trees must
    // not contain spaces.
    for (std::string x; fields >> x;) {
      f.push_back(x);
    }
    if (f.size() < 3 || f.back() == "*root*") {
      continue;
    }
    const std::string& path = f.back();
    if (f[0] == "d") {
      t[path] = std::nullopt;
      continue;
    }
    vyrtest::ProcessResult cat = vyrtest::RunProcess({"gsf", "cat", file, path});
    EXPECT_EQ(cat.status, 0) << path << cat.err;
    // The field before the path is the size from the directory; it has to match the number of
    // bytes that cat delivered.
    EXPECT_EQ(f[f.size() - 2], std::to_string(cat.out.size())) << path;
    t[path] = cat.out;
  }
  return t;
}

// gsf shows a storage without children as an empty stream.
Tree AsGsfSees(Tree t) {
  for (auto& [path, content] : t) {
    // In the sorted tree a storage's first child is the next key, so one look ahead is enough.
    // This holds as long as no sibling's name is the storage's name followed by a character that
    // sorts before the slash.
    auto next = t.upper_bound(path);
    bool hasChildren = next != t.end() && next->first.rfind(path + "/", 0) == 0;
    if (!content && !hasChildren) {
      content = std::string();
    }
  }
  return t;
}

::testing::AssertionResult SameTree(const Tree& a, const Tree& b) {
  for (const auto& [path, content] : a) {
    auto it = b.find(path);
    if (it == b.end()) {
      return ::testing::AssertionFailure() << path << " missing";
    }
    if (content.has_value() != it->second.has_value()) {
      return ::testing::AssertionFailure() << path << " differs in kind";
    }
    if (content && *content != *it->second) {
      return ::testing::AssertionFailure() << path << ": " << Same(*content, *it->second).message();
    }
  }
  for (const auto& [path, content] : b) {
    if (a.count(path) == 0) {
      return ::testing::AssertionFailure() << path << " not expected";
    }
  }
  return ::testing::AssertionSuccess();
}

Tree Sample() {
  Tree t;
  t["empty"] = std::string();
  t["one"] = "1";
  // Not 4096: we keep a stream of exactly the cutoff in the mini stream,
  // where the published format puts it in regular sectors.
  t["m4095"] = Pattern(4095, 1);
  t["r4097"] = Pattern(4097, 3);
  t["big"] = Pattern(300000, 4);
  t["dir"] = std::nullopt;
  t["dir/inner"] = Pattern(5000, 5);
  t["dir/deep"] = std::nullopt;
  t["dir/deep/x"] = Pattern(10, 6);
  t["dir/emptydir"] = std::nullopt;
  t[Utf8(L"\u00DCn\u00EFc\u00F8d\u00E9")] = Pattern(77, 7);
  // 101 is prime, so the 40 numbers differ: i = 1 gives many37, i = 3 gives many10. The sizes run
  // from 0 to 5109 and cross the cutoff between i = 31 (4061) and i = 32 (4192) without hitting
  // 4096.
  for (int i = 0; i < 40; ++i) {
    t["many" + std::to_string(i * 37 % 101)] = Pattern(static_cast<size_t>(i * 131), static_cast<uint32_t>(i));
  }
  return t;
}

TEST(Peers, OlefileAndGsfReadWhatWeWrite) {
  for (uint32_t flags : {0u, kCreateBigSectors}) {
    vyrtest::TempDir dir;
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(dir / "ours.cf", flags, &root), S_OK);
    Tree t = Sample();
    Build(root, t);
    // Churn: destroyed elements and a rename leave holes the peers must skip.
    for (int i = 0; i < 40; i += 3) {
      // Must build names by the same formula as Sample, or the destroy would not find them. Since
      // the numbers are scattered, the holes are spread over the directory.
      std::string n = "many" + std::to_string(i * 37 % 101);
      ASSERT_EQ(DestroyElement(root, Wide(n).c_str()), S_OK);
      t.erase(n);
    }
    ASSERT_EQ(RenameElement(root, L"one", L"uno"), S_OK);
    t["uno"] = t["one"];
    t.erase("one");
    // Closed before anyone reads, so that our reader and both peers work on the finished file.
    ASSERT_EQ(CloseStorage(root), S_OK);
    EXPECT_TRUE(SameTree(ReadOursFile(dir / "ours.cf"), t)) << "flags " << flags;
    EXPECT_TRUE(SameTree(ReadOlefile(dir / "ours.cf"), t)) << "olefile, flags " << flags;
    EXPECT_TRUE(SameTree(ReadGsf(dir / "ours.cf"), AsGsfSees(t))) << "gsf, flags " << flags;
  }
}

// Writes the sample's files and folders and has gsf make a compound file.
Tree MakeWithGsf(const vyrtest::TempDir& dir, const std::string& file) {
  Tree t;
  t["a4095"] = Pattern(4095, 11);
  t["b4097"] = Pattern(4097, 12);
  t["empty"] = std::string();
  t["large"] = Pattern(70000, 13);
  t["sub"] = std::nullopt;
  t["sub/c"] = Pattern(10, 14);
  // No storage in this tree is childless, so what gsf lists can be compared directly, without
  // AsGsfSees.
  t["sub/deeper"] = std::nullopt;
  t["sub/deeper/d"] = Pattern(6000, 15);
  // The sizes run from 0 to 4950 in steps of 450, so f0 is empty, f9 (4050) is below the cutoff
  // and f10 (4500) above it.
  for (int i = 0; i < 12; ++i) {
    t["f" + std::to_string(i)] = Pattern(static_cast<size_t>(i * 450), static_cast<uint32_t>(20 + i));
  }
  std::string src = dir / "src";
  mkdir(src.c_str(), 0700);
  std::vector<std::string> argv = {"gsf", "createole", file};
  for (const auto& [path, content] : t) {
    std::string at = src + "/" + path;
    if (!content) {
      mkdir(at.c_str(), 0700);
    } else {
      vyrtest::WriteFile(at, *content);
    }
    // Only top-level names go on the command line; gsf goes into the folders itself.
    if (path.find('/') == std::string::npos) {
      argv.push_back(at);
    }
  }
  vyrtest::ProcessResult r = vyrtest::RunProcess(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return t;
}

TEST(Peers, WeReadWhatGsfWrites) {
  vyrtest::TempDir dir;
  Tree t = MakeWithGsf(dir, dir / "gsf.ole");
  // Checked first so that a mistake in the expected tree, or in how gsf's listing is read, is not
  // taken for a fault of our reader.
  EXPECT_TRUE(SameTree(ReadGsf(dir / "gsf.ole"), t)) << "gsf reads its own file";
  EXPECT_TRUE(SameTree(ReadOursFile(dir / "gsf.ole"), t));
}

TEST(Peers, PeersReadAGsfFileWeChanged) {
  vyrtest::TempDir dir;
  Tree t = MakeWithGsf(dir, dir / "gsf.ole");
  StorageHandle* root = nullptr;
  ASSERT_EQ(OpenFile(dir / "gsf.ole", 0, &root), S_OK);
  StreamHandle* s = nullptr;
  // Across the cutoff both ways, a write past the end, a destroyed storage.
  ASSERT_EQ(OpenStream(root, L"a4095", 0, &s), S_OK);
  // Origin 2 is the end. 4095 + 905 = 5000 bytes crosses the cutoff, so the stream has to move
  // from the mini stream to regular sectors with its old bytes intact.
  ASSERT_EQ(SeekStream(s, 0, 2, nullptr), S_OK);
  ASSERT_EQ(WriteAll(s, Pattern(905, 30)), S_OK);
  ASSERT_EQ(CloseStream(s), S_OK);
  t["a4095"] = *t["a4095"] + Pattern(905, 30);
  ASSERT_EQ(OpenStream(root, L"b4097", 0, &s), S_OK);
  // The opposite way: from 4097 bytes in regular sectors down to 10, which belong in the mini
  // stream.
  ASSERT_EQ(SetStreamSize(s, 10), S_OK);
  ASSERT_EQ(CloseStream(s), S_OK);
  t["b4097"] = t["b4097"]->substr(0, 10);
  ASSERT_EQ(OpenStream(root, L"empty", 0, &s), S_OK);
  // Position 100 in an empty stream: the write makes it 104 bytes long, and the skipped 100 must
  // read as zeros, also for the peers.
  ASSERT_EQ(SeekStream(s, 100, 0, nullptr), S_OK);
  ASSERT_EQ(WriteAll(s, "tail"), S_OK);
  ASSERT_EQ(CloseStream(s), S_OK);
  t["empty"] = std::string(100, '\0') + "tail";
  ASSERT_EQ(DestroyElement(root, L"sub"), S_OK);
  // Destroying sub takes everything below it, so all keys that start with "sub" go from the
  // expected tree. No other name there starts that way.
  for (auto it = t.begin(); it != t.end();) {
    it = it->first.rfind("sub", 0) == 0 ? t.erase(it) : std::next(it);
  }
  ASSERT_EQ(DestroyElement(root, L"f3"), S_OK);
  t.erase("f3");
  ASSERT_EQ(PutStream(root, L"added", Pattern(12345, 31)), S_OK);
  t["added"] = Pattern(12345, 31);
  ASSERT_EQ(CloseStorage(root), S_OK);

  EXPECT_TRUE(SameTree(ReadOursFile(dir / "gsf.ole"), t));
  EXPECT_TRUE(SameTree(ReadOlefile(dir / "gsf.ole"), t)) << "olefile";
  EXPECT_TRUE(SameTree(ReadGsf(dir / "gsf.ole"), t)) << "gsf";
}

}  // namespace

namespace {

// No peer reads the extended variant; our own reader in peers/ works from the
// layout alone. Long names, a directory that grows past one sector, holes
// left by destroyed and renamed elements, and compaction.
TEST(Peers, IndependentReaderReadsExtendedFiles) {
  vyrtest::TempDir dir;
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(dir / "x.cf", kCreateExtended | kCreateBigSectors, &root), S_OK);
  Tree t = Sample();
  // The size Sample leaves out for the peers' sake can be tested here, as neither olefile nor gsf
  // reads this file.
  t["m4096"] = Pattern(4096, 8);
  t[std::string(255, 'L')] = Pattern(9000, 9);
  t["dir/" + std::string(200, 'd')] = std::nullopt;
  // 254 characters and an x make 255 units, as long as the longest name above, but 509 bytes in
  // UTF-8, so lengths counted in bytes and in characters differ.
  t["dir/" + std::string(200, 'd') + "/" + Utf8(std::wstring(254, L'\u00E9') + L"x")] = Pattern(33, 10);
  for (int i = 0; i < 12; ++i) {
    t[std::string(40, 'n') + std::to_string(i)] = Pattern(static_cast<size_t>(i * 600), static_cast<uint32_t>(i));
  }
  Build(root, t);
  for (int i = 0; i < 40; i += 3) {
    std::string n = "many" + std::to_string(i * 37 % 101);
    ASSERT_EQ(DestroyElement(root, Wide(n).c_str()), S_OK);
    t.erase(n);
  }
  std::string longer(120, 'r');
  // The new name is much shorter and sorts elsewhere, so the entry changes both its size and its
  // place.
  ASSERT_EQ(RenameElement(root, Wide(std::string(255, 'L')).c_str(), Wide(longer).c_str()), S_OK);
  t[longer] = t[std::string(255, 'L')];
  t.erase(std::string(255, 'L'));
  ASSERT_EQ(CloseStorage(root), S_OK);
  EXPECT_TRUE(SameTree(ReadOursFile(dir / "x.cf"), t));
  EXPECT_TRUE(SameTree(ReadWithPeerScript("xcf_dump.py", dir / "x.cf"), t));

  ASSERT_EQ(OpenFile(dir / "x.cf", 0, &root), S_OK);
  // Compacts the file in place. The contents must not change, so the same expected tree serves
  // again after the close.
  ASSERT_EQ(FlushFileStore(root, 0), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  EXPECT_TRUE(SameTree(ReadWithPeerScript("xcf_dump.py", dir / "x.cf"), t)) << "after compaction";
}

}  // namespace

}  // namespace peer_test
