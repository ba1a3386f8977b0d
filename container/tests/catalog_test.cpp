// The catalogue: entries added, moved, found and listed; its record read by
// an independent python reader and loaded back; refused and damaged records;
// masked names python can unmask; and the repair of entries and streams.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "cfstorage/cfapi.h"
#include "cfstorage/cfobjects.h"
#include "container/wqcfseal.h"
#include "foundation/wqtlv.h"
#include "freed_secret_watch.h"
#include "read_counting_medium.h"
#include "yfshost.h"

namespace catalog_test {

using namespace containertest;

namespace {

const uint8_t kRoot[16] = {};

std::string Script() { return vyrtest::SourceDir() + "/container/tests/peers/yfs_read.py"; }

// Tagged records built by hand: big-endian tag, type, a zero byte,
// big-endian length, value.
struct Rec {
  std::string b;
  Rec& Put(uint16_t tag, uint8_t type, const std::string& v) {
    b += static_cast<char>(tag >> 8);
    b += static_cast<char>(tag & 0xFF);
    b += static_cast<char>(type);
    b += '\0';
    for (int s = 24; s >= 0; s -= 8) {
      b += static_cast<char>((v.size() >> s) & 0xFF);
    }
    b += v;
    return *this;
  }
  Rec& U32(uint16_t tag, uint32_t v) {
    std::string s;
    for (int k = 24; k >= 0; k -= 8) {
      s += static_cast<char>((v >> k) & 0xFF);
    }
    return Put(tag, 2, s);
  }
  Rec& Bool(uint16_t tag, bool v) { return Put(tag, 1, std::string(1, v ? '\1' : '\0')); }
  Rec& Blob(uint16_t tag, const std::string& v) { return Put(tag, 5, v); }
  Rec& Str(uint16_t tag, const std::string& ascii) {
    std::string u;
    for (char c : ascii) {
      u += c;
      u += '\0';
    }
    return Put(tag, 4, u);
  }
  Rec& Record(uint16_t tag, const Rec& r) { return Put(tag, 6, r.b); }
};

std::string Le64(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) {
    s += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return s;
}

std::string IdBytes(uint8_t first) {
  std::string s(16, '\0');
  s[0] = static_cast<char>(first);
  return s;
}

// An entry record as a version-1 catalogue holds it.
Rec EntryRec(uint8_t idByte, const std::string& name, bool folder = false, const std::string& parent = IdBytes(0)) {
  Rec r;
  r.Blob(0x8030, IdBytes(idByte)).Blob(55, parent).Str(0x8031, name);
  if (folder) {
    r.Bool(0x8032, true);
  }
  r.Blob(0x8033, Le64(idByte * 100u)).Blob(0x8034, Le64(1)).Blob(0x8035, Le64(2)).Blob(0x8036, Le64(3));
  return r;
}

WQBstr Blob(const std::string& s) { return WQBSTR_AllocBytes(s.data(), static_cast<uint32_t>(s.size())); }

std::string Encoded(iYFSCat* cat) {
  WQBstr rec = nullptr;
  EXPECT_EQ(cat->Encode(&rec), S_OK);
  Bytes b = Vec(rec);
  WQBSTR_Free(rec);
  return std::string(b.begin(), b.end());
}

HRESULT Load(iYFSCat* cat, const std::string& record, uint32_t* writeBack = nullptr) {
  WQBstr b = Blob(record);
  uint32_t wb = 0;
  HRESULT hr = cat->LoadRecord(b, nullptr, 0, &wb);
  WQBSTR_Free(b);
  if (writeBack != nullptr) {
    *writeBack = wb;
  }
  return hr;
}

std::string IdHex(const uint8_t* id) { return Hex(id, 16); }

std::string Utf8Hex(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) {
    uint32_t v = static_cast<uint32_t>(c);
    if (v < 0x80) {
      s += static_cast<char>(v);
    } else if (v < 0x800) {
      s += static_cast<char>(0xC0 | (v >> 6));
      s += static_cast<char>(0x80 | (v & 0x3F));
    } else {
      s += static_cast<char>(0xE0 | (v >> 12));
      s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (v & 0x3F));
    }
  }
  return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class CatalogTest : public HostTest {
 protected:
  std::string Add(const wchar_t* name, const uint8_t* parent, bool folder, uint64_t size = 0, uint8_t* id = nullptr,
                  HRESULT want = S_OK) {
    uint8_t made[16] = {};
    const WQFileTime c = 111, w = 222, a = 333;
    EXPECT_EQ(Cat()->AddEntry(name, parent, folder ? 1 : 0, &size, &c, &w, &a, 1, made, nullptr), want);
    if (id != nullptr) {
      memcpy(id, made, 16);
    }
    return IdHex(made);
  }
  // A catalogue of its own with the host's key.
  void Keyed(uint32_t masking, WQComPtr<iYFSCat>* cat) {
    ASSERT_EQ(WQYFS_CreateCatalog(cat->Put()), S_OK);
    ASSERT_EQ((*cat)->Attach(host_.Get(), host_->ca()), S_OK);
    ASSERT_EQ((*cat)->SetContainerKey(host_->key()), S_OK);
    (*cat)->SetNameMasking(masking);
  }
  // Entry MACs from checksums the test makes up.
  void Seal(const uint8_t* id, const std::string& plain, const std::string& stored) {
    WQBstr p = Blob(plain);
    WQBstr s = Blob(stored);
    ASSERT_EQ(Cat()->SetEntryBlobs(id, host_->macKey(), p, s), S_OK);
    WQBSTR_Free(p);
    WQBSTR_Free(s);
  }
};

TEST_F(CatalogTest, RecordReadByPythonAndLoadedBack) {
  uint8_t docs[16], deep[16], a[16], b[16];
  Add(L"Docs", kRoot, true, 0, docs);
  Add(L"deep", docs, true, 0, deep);
  Add(L"a.txt", docs, false, 1234, a);
  Add(L"\u00E9t\u00E9 b.bin", deep, false, 0, b);
  Seal(a, std::string(32, 'p'), std::string(32, 's'));
  Seal(b, std::string(32, 'q'), std::string(32, 't'));
  std::string record = Encoded(Cat());

  vyrtest::TempDir dir;
  vyrtest::WriteFile(dir / "cat", record);
  vyrtest::ProcessResult r = vyrtest::RunProcess({"/usr/bin/python3", Script(), "catalog", dir / "cat"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string head;
  std::getline(lines, head);
  EXPECT_EQ(head, "2 0 0 3 1") << "version, switches, checksum kind, second MACs";
  std::map<std::string, std::vector<std::string>> peer;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::vector<std::string> v;
    for (std::string x; f >> x;) {
      v.push_back(x);
    }
    ASSERT_EQ(v.size(), 11u) << line;
    peer[v[0]] = v;
  }
  ASSERT_EQ(peer.size(), 4u);
  for (const uint8_t* id : {docs, deep, a, b}) {
    WQYfsEntryInfo info;
    ASSERT_EQ(Cat()->GetEntryInfo(id, &info), S_OK);
    const std::vector<std::string>& v = peer[IdHex(id)];
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[1], IdHex(info.parentId));
    EXPECT_EQ(v[2], info.folder ? "1" : "0");
    EXPECT_EQ(v[3], std::to_string(info.size));
    EXPECT_EQ(v[4] + v[5] + v[6], "111222333");
    EXPECT_EQ(v[7], Utf8Hex(info.storedName));
    WQYFS_ClearEntryInfo(&info);
    if (id == a || id == b) {
      WQBstr first = nullptr, second = nullptr;
      ASSERT_EQ(Cat()->GetEntryBlobs(id, &first, &second), S_OK);
      EXPECT_EQ(v[9], Hex(Vec(first)));
      EXPECT_EQ(v[10], Hex(Vec(second)));
      // python recomputes the MAC over the id and the checksum.
      vyrtest::ProcessResult m = vyrtest::RunProcess(
          {"/usr/bin/python3", Script(), "mac", Hex(MacKeyValue()), "3", IdHex(id),
           Hex(reinterpret_cast<const uint8_t*>(std::string(32, id == a ? 'p' : 'q').data()), 32)});
      EXPECT_EQ(m.out, v[9] + "\n");
      WQBSTR_Free(first);
      WQBSTR_Free(second);
    } else {
      EXPECT_EQ(v[9], "-") << "folders carry no MACs";
    }
  }

  // Loaded into another catalogue, the same record comes out again.
  WQComPtr<iYFSCat> other;
  ASSERT_EQ(WQYFS_CreateCatalog(other.Put()), S_OK);
  ASSERT_EQ(Load(other.Get(), record), S_OK);
  EXPECT_TRUE(Encoded(other.Get()) == record);
  uint8_t found[16];
  ASSERT_EQ(other->FindEntryByPathEx(L"/DOCS/Deep/\u00E9t\u00E9 B.BIN", found), S_OK) << "any case";
  EXPECT_EQ(memcmp(found, b, 16), 0);
  WQYfsEntryInfo info;
  ASSERT_EQ(other->GetEntryInfo(docs, &info), S_OK);
  EXPECT_EQ(info.subFolderCount, 1u);
  WQYFS_ClearEntryInfo(&info);
}

struct LoadCase {
  const char* what;
  std::string record;
  HRESULT result;
  uint32_t macVersion;
};

TEST_F(CatalogTest, RecordsRefusedOrAccepted) {
  Rec fileV2 = EntryRec(1, "f");
  fileV2.Blob(57, std::string(1, '\0')).Blob(64, "mac1");
  Rec fileV2Both = fileV2;
  fileV2Both.Blob(65, "mac2");
  const LoadCase cases[] = {
      {"empty", "", E_INVALID_DATA, 0},
      {"version 3", Rec().U32(0x8010, 3).b, E_YFS_SEAL_VERSION, 0},
      {"version 2 without a checksum kind", Rec().U32(0x8010, 2).b, E_YFS_SEAL_MISMATCH, 0},
      {"checksum kind 4", Rec().U32(0x8010, 2).U32(20, 4).b, E_YFS_SEAL_DIGEST_KIND, 0},
      {"version 1, no kind, no MACs", Rec().U32(0x8010, 1).Record(0x8011, EntryRec(1, "f")).b, S_OK, 0},
      {"version 2, first MACs only", Rec().U32(0x8010, 2).U32(20, 3).Record(0x8011, fileV2).b, S_OK, 1},
      {"version 2, a file without its MAC", Rec().U32(0x8010, 2).U32(20, 3).Record(0x8011, EntryRec(1, "f")).b,
       E_YFS_SEAL_MISMATCH, 0},
      {"second MACs asked, one missing", Rec().U32(0x8010, 2).U32(20, 3).Bool(21, true).Record(0x8011, fileV2).b,
       E_YFS_SEAL_MISMATCH, 0},
      {"second MACs", Rec().U32(0x8010, 2).U32(20, 3).Bool(21, true).Record(0x8011, fileV2Both).b, S_OK, 2},
      {"an unknown tag that must be understood", Rec().U32(0x8010, 1).U32(0x8077, 1).b, E_WQTLV_UNKNOWN_CRITICAL,
       0},
      {"an unknown tag that may be skipped", Rec().U32(0x8010, 1).U32(0x77, 1).b, S_OK, 0},
  };
  for (const LoadCase& c : cases) {
    WQComPtr<iYFSCat> cat;
    ASSERT_EQ(WQYFS_CreateCatalog(cat.Put()), S_OK);
    EXPECT_EQ(Load(cat.Get(), c.record), c.result) << c.what;
    if (c.result == S_OK) {
      EXPECT_EQ(cat->GetEntryMacVersion(), c.macVersion) << c.what;
    }
  }
}

// A record in memory read in pieces of the size given where the reader
// chooses (a reader may not rely on a piece ending where an element does),
// failing past failAt.
class PieceSource : public WQYfsBytesSource {
 public:
  PieceSource(const std::string& bytes, uint32_t piece)
      : WQYfsBytesSource(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), piece) {}
  HRESULT Read(uint8_t* buffer, uint32_t length) override {
    return Position() + size_t{length} > failAt_ ? E_READ_FAULT : WQYfsBytesSource::Read(buffer, length);
  }
  HRESULT Rewind() override {
    ++rewinds;
    return WQYfsBytesSource::Rewind();
  }
  uint32_t rewinds = 0;
  size_t failAt_ = SIZE_MAX;
};

// Records longer than the reader's buffer, their head before, after or
// around their entries and other elements between, loaded in pieces of
// any size: the same entries as the record whole gives, the same checks of
// its form in the same order, and a record read twice only when its head
// follows an entry. A refused record leaves the catalogue as it was.
TEST_F(CatalogTest, RecordsReadInPieces) {
  Rec entries, firstMacEntries, macEntries;
  const int n = 900;  // about 100 KiB of entries
  for (int i = 1; i <= n; ++i) {
    const std::string name = "entry number " + std::to_string(i);
    Rec e = EntryRec(0, name);
    e.b.replace(8, 2, std::string{static_cast<char>(i & 0xFF), static_cast<char>(i >> 8)});
    entries.Record(0x8011, e);
    e.Blob(57, std::string(1, '\0')).Blob(64, "mac1");
    firstMacEntries.Record(0x8011, e);
    macEntries.Record(0x8011, e.Blob(65, "mac2"));
  }
  ASSERT_GT(entries.b.size(), 96u * 1024);
  const std::string head1 = Rec().U32(0x8010, 1).Bool(18, false).b;
  const std::string skipped = Rec().Blob(0x77, std::string(70000, 'x')).b;  // larger than a piece
  Rec fileWithoutMac;
  fileWithoutMac.Record(0x8011, EntryRec(1, "f"));
  struct Case {
    const char* what;
    std::string record;
    HRESULT result;
    uint32_t entries;
    uint32_t macVersion;
    uint32_t rewinds;
  } cases[] = {
      {"head first", head1 + entries.b, S_OK, n, 0, 0},
      {"head last, an element to skip between", entries.b + skipped + head1, S_OK, n, 0, 1},
      {"version first, MAC kinds after the entries",
       Rec().U32(0x8010, 2).b + macEntries.b + Rec().U32(20, 3).Bool(21, true).b, S_OK, n, 2, 1},
      {"MAC kinds after the entries, not asked for again", Rec().U32(0x8010, 2).U32(20, 3).b + macEntries.b +
                                                                Rec().Bool(21, false).b,
       S_OK, n, 1, 1},
      {"second MACs asked for after entries without them",
       Rec().U32(0x8010, 2).U32(20, 3).b + firstMacEntries.b + Rec().Bool(21, true).b, E_YFS_SEAL_MISMATCH, 0, 0, 0},
      {"cut inside an entry", (head1 + entries.b).substr(0, head1.size() + entries.b.size() / 2), E_INVALID_DATA, 0,
       0, 0},
      {"three bytes after the last element", head1 + entries.b + "abc", E_INVALID_DATA, 0, 0, 0},
      {"an element to understand after the entries", head1 + entries.b + Rec().U32(0x8077, 1).b,
       E_WQTLV_UNKNOWN_CRITICAL, 0, 0, 0},
      {"a second version after the entries", head1 + entries.b + Rec().U32(0x8010, 1).b, E_WQTLV_TOO_MANY, 0, 0, 0},
      {"no version", entries.b, E_WQTLV_TOO_FEW, 0, 0, 0},
      {"a version of the wrong length after the entries", entries.b + Rec().Put(0x8010, 2, "abc").b,
       E_INVALID_DATA, 0, 0, 0},
      // The form of the whole record is checked before its entries.
      {"a file without its MAC, then an element to understand",
       Rec().U32(0x8010, 2).U32(20, 3).b + fileWithoutMac.b + entries.b + Rec().U32(0x8077, 1).b,
       E_WQTLV_UNKNOWN_CRITICAL, 0, 0, 0},
      {"a file without its MAC", Rec().U32(0x8010, 2).U32(20, 3).b + entries.b + fileWithoutMac.b,
       E_YFS_SEAL_MISMATCH, 0, 0, 0},
  };
  const std::string before = Rec().U32(0x8010, 1).Record(0x8011, EntryRec(7, "kept")).b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WQComPtr<iYFSCat> whole;
    ASSERT_EQ(WQYFS_CreateCatalog(whole.Put()), S_OK);
    ASSERT_EQ(Load(whole.Get(), before), S_OK);
    EXPECT_EQ(Load(whole.Get(), c.record), c.result);
    for (uint32_t piece : {1u, 7u, 4096u}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      WQComPtr<iYFSCat> cat;
      ASSERT_EQ(WQYFS_CreateCatalog(cat.Put()), S_OK);
      ASSERT_EQ(Load(cat.Get(), before), S_OK);
      PieceSource source(c.record, piece);
      uint32_t writeBack = 7;
      EXPECT_EQ(cat->LoadRecordFrom(&source, &writeBack), c.result);
      uint32_t count = 0;
      cat->GetEntryCount(&count);
      if (c.result != S_OK) {
        EXPECT_EQ(count, 1u) << "the catalogue loaded before stays";
        continue;
      }
      EXPECT_EQ(writeBack, 0u);
      EXPECT_EQ(source.rewinds, c.rewinds);
      EXPECT_EQ(count, c.entries);
      EXPECT_EQ(cat->GetEntryMacVersion(), c.macVersion);
      EXPECT_TRUE(Encoded(cat.Get()) == Encoded(whole.Get()));
      uint8_t found[16];
      EXPECT_EQ(cat->FindEntryByPathEx(L"entry number 777", found), S_OK);
      EXPECT_EQ(found[0] | found[1] << 8, 777);
    }
  }

  // A source that fails part of the way: its failure, nothing loaded.
  const std::string record = head1 + entries.b;
  for (size_t at : {size_t{3}, head1.size() + 5000, record.size() - 1}) {
    WQComPtr<iYFSCat> cat;
    ASSERT_EQ(WQYFS_CreateCatalog(cat.Put()), S_OK);
    ASSERT_EQ(Load(cat.Get(), before), S_OK);
    PieceSource source(record, 512);
    source.failAt_ = at;
    EXPECT_EQ(cat->LoadRecordFrom(&source, nullptr), E_READ_FAULT) << at;
    uint32_t count = 0;
    cat->GetEntryCount(&count);
    EXPECT_EQ(count, 1u) << at;
  }
}

// The record handed out in pieces is Encode's whatever the piece size, the
// same in a second pass, and reading it to its end counts the changes as
// written.
TEST_F(CatalogTest, RecordEncodedInPieces) {
  for (int i = 0; i < 700; ++i) {
    Add((L"folder " + std::to_wstring(i)).c_str(), kRoot, true);
  }
  ASSERT_GT(Encoded(Cat()).size(), 64u * 1024);
  for (uint32_t piece : {1u, 5u, 65536u, 1u << 20}) {
    SCOPED_TRACE(piece);
    Add((L"changed " + std::to_wstring(piece)).c_str(), kRoot, true);
    std::unique_ptr<iYFSRecordPieces> pieces;
    ASSERT_EQ(Cat()->EncodeInPieces(&pieces), S_OK);
    std::string passes[2];
    std::vector<uint8_t> buffer(piece);
    for (std::string& out : passes) {
      for (uint32_t got = piece; got == piece;) {
        ASSERT_EQ(pieces->Read(buffer.data(), piece, &got), S_OK);
        out.append(reinterpret_cast<const char*>(buffer.data()), got);
      }
      pieces->Rewind();
    }
    pieces.reset();
    EXPECT_TRUE(passes[0] == passes[1]);
    WQBstr changes = nullptr;
    ASSERT_EQ(Cat()->TakeChanges(&changes), S_OK);
    EXPECT_EQ(changes, nullptr) << "the changes went with the record";
    WQBSTR_Free(changes);
    EXPECT_TRUE(passes[0] == Encoded(Cat()));
    WQComPtr<iYFSCat> back;
    ASSERT_EQ(WQYFS_CreateCatalog(back.Put()), S_OK);
    ASSERT_EQ(Load(back.Get(), passes[0]), S_OK);
    uint32_t count = 0;
    uint32_t want = 0;
    back->GetEntryCount(&count);
    Cat()->GetEntryCount(&want);
    EXPECT_EQ(count, want);
    EXPECT_GT(count, 700u);
  }
}

TEST_F(CatalogTest, DamagedEntriesAreDropped) {
  Rec rewrite = EntryRec(5, "marked");
  rewrite.Blob(57, "xx");
  Rec record;
  record.U32(0x8010, 1)
      .Record(0x8011, EntryRec(1, "first"))
      .Record(0x8011, EntryRec(1, "same id again"))
      .Record(0x8011, EntryRec(2, "orphan", false, IdBytes(99)))
      .Record(0x8011, Rec().Blob(0x8030, IdBytes(3)).Str(0x8031, "no size"))
      .Record(0x8011, EntryRec(4, ""))
      .Record(0x8011, rewrite)
      .Put(0x8011, 6, "");
  WQComPtr<iYFSCat> cat;
  ASSERT_EQ(WQYFS_CreateCatalog(cat.Put()), S_OK);
  uint32_t writeBack = 0;
  ASSERT_EQ(Load(cat.Get(), record.b, &writeBack), S_OK);
  EXPECT_EQ(writeBack, 1u) << "the rewrite marker asks for write-back";
  uint32_t count = 0;
  ASSERT_EQ(cat->GetEntryCount(&count), S_OK);
  EXPECT_EQ(count, 3u);
  WQYfsEntryInfo info;
  std::string one = IdBytes(1);
  ASSERT_EQ(cat->GetEntryInfo(reinterpret_cast<const uint8_t*>(one.data()), &info), S_OK);
  EXPECT_STREQ(info.storedName, L"first");
  WQYFS_ClearEntryInfo(&info);
  std::string two = IdBytes(2);
  ASSERT_EQ(cat->GetEntryInfo(reinterpret_cast<const uint8_t*>(two.data()), &info), S_OK);
  EXPECT_EQ(IdHex(info.parentId), IdHex(kRoot)) << "a missing parent is cleared";
  WQYFS_ClearEntryInfo(&info);
  // The marked entry is written afresh with a one-zero-byte marker; the
  // others keep their bytes.
  std::string out = Encoded(cat.Get());
  EXPECT_NE(out.find(EntryRec(1, "first").b), std::string::npos);
  Rec fresh = EntryRec(5, "marked");
  fresh.Blob(56, "");
  EXPECT_NE(out.find(fresh.b), std::string::npos);
}

TEST_F(CatalogTest, AddReplaceAndFind) {
  uint8_t folder[16], file[16], other[16], replaced[16];
  Add(L"x", kRoot, true, 0, folder);
  Add(L"x", kRoot, false, 10, file);  // a file beside a folder of the same name
  uint32_t count = 0;
  Cat()->GetEntryCount(&count);
  EXPECT_EQ(count, 2u);
  // The folder comes first in the list; the file of that name is still found.
  Add(L"X", kRoot, false, 5, nullptr, E_EXISTS);
  ASSERT_EQ(Cat()->AddEntry(L"X", kRoot, 0, nullptr, nullptr, nullptr, nullptr, 0, other, replaced), S_FALSE);
  EXPECT_EQ(memcmp(replaced, file, 16), 0);
  WQYfsEntryInfo info;
  ASSERT_EQ(Cat()->GetEntryInfo(other, &info), S_OK);
  EXPECT_EQ(info.size, 10u) << "values not given come from the replaced entry";
  EXPECT_EQ(info.lastWriteTime, 222u);
  EXPECT_EQ(other[15], 0) << "the sixteenth byte is never part of a stream name";
  WQYFS_ClearEntryInfo(&info);
  EXPECT_EQ(Cat()->GetEntryInfo(file, &info), E_FILE_NOT_FOUND);

  uint8_t sub[16], leaf[16], found[16];
  Add(L"sub", folder, true, 0, sub);
  Add(L"leaf", sub, false, 0, leaf);
  ASSERT_EQ(Cat()->FindEntryByPathEx(L"/x/sub/leaf", found), S_OK);
  EXPECT_EQ(memcmp(found, leaf, 16), 0);
  ASSERT_EQ(Cat()->FindEntryByPathEx(L"x/sub/leaf", found), S_OK);
  EXPECT_EQ(memcmp(found, leaf, 16), 0);
  EXPECT_EQ(Cat()->FindEntryByPathEx(L"x/", found), E_FILE_NOT_FOUND);
  EXPECT_EQ(Cat()->FindEntryByPathEx(L"x//sub", found), E_FILE_NOT_FOUND);
  EXPECT_EQ(Cat()->FindEntryByPathEx(L"", found), S_FALSE);
  EXPECT_EQ(IdHex(found), IdHex(kRoot));

  // Ids in ascending byte order.
  std::string previous;
  Cat()->GetEntryCount(&count);
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(Cat()->GetEntryGuidAt(i, found), S_OK);
    EXPECT_LT(previous, IdHex(found));
    previous = IdHex(found);
  }
  EXPECT_EQ(Cat()->GetEntryGuidAt(count, found), E_NOTFOUND);

  WQYfsEntryInfo** list = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(Cat()->ListChildren(WQYFS_LIST_FOLDERS, nullptr, &list, &n), S_OK);
  EXPECT_EQ(n, 2u);
  WQYFS_FreeEntryInfoList(list, n);
  ASSERT_EQ(Cat()->ListChildren(WQYFS_LIST_FILES | WQYFS_LIST_FOLDERS, folder, &list, &n), S_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(list[0]->storedName, L"sub");
  WQYFS_FreeEntryInfoList(list, n);
  ASSERT_EQ(Cat()->ListChildren(0, nullptr, &list, &n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(list, nullptr);

  // Moves: into another folder, a rename, and a name in use.
  ASSERT_EQ(Cat()->MoveEntry(leaf, kRoot, L"moved"), S_OK);
  ASSERT_EQ(Cat()->FindEntryByPathEx(L"moved", found), S_OK);
  EXPECT_EQ(Cat()->MoveEntry(leaf, nullptr, L"x"), E_EXISTS);
  EXPECT_EQ(Cat()->MoveEntry(leaf, nullptr, nullptr), E_EXISTS) << "its own name counts";
  ASSERT_EQ(Cat()->MoveEntry(sub, kRoot, nullptr), S_OK);
  ASSERT_EQ(Cat()->GetEntryInfo(folder, &info), S_OK);
  EXPECT_EQ(info.subFolderCount, 0u);
  WQYFS_ClearEntryInfo(&info);
  uint8_t unknown[16] = {0xEE};
  EXPECT_EQ(Cat()->MoveEntry(sub, unknown, nullptr), E_NOTFOUND);
  EXPECT_EQ(Cat()->RemoveEntry(unknown), E_FILE_NOT_FOUND);
  EXPECT_EQ(Cat()->AddEntry(L"n", unknown, 1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr), E_NOTFOUND);
}

TEST_F(CatalogTest, ReadOnlyAndKeylessCatalogues) {
  uint8_t folder[16];
  Add(L"f", kRoot, true, 0, folder);
  ASSERT_EQ(Cat()->SetContainerKey(nullptr), S_OK);
  Add(L"file", kRoot, false, 0, nullptr, E_DENIED);
  Add(L"folder", kRoot, true);
  EXPECT_EQ(Cat()->SetEntrySize(folder, 1), E_DENIED);
  EXPECT_EQ(Cat()->SetEntryTimes(folder, nullptr, nullptr, nullptr), E_DENIED);
  host_->readOnly = 1;
  Add(L"g", kRoot, true, 0, nullptr, E_DENIED);
  EXPECT_EQ(Cat()->RemoveEntry(folder), E_DENIED);
  EXPECT_EQ(Cat()->MoveEntry(folder, nullptr, L"h"), E_DENIED);
}

TEST_F(CatalogTest, MaskedNames) {
  struct Case {
    uint32_t noExtension;
    const wchar_t* fake1;
    const wchar_t* fake2;
  };
  wchar_t* base = nullptr;
  for (const Case& c : {Case{0, L"1.txt", L"2.txt"}, Case{1, L"1", L"2"}}) {
    WQComPtr<iYFSCat> cat;
    ASSERT_EQ(WQYFS_CreateCatalog(cat.Put()), S_OK);
    ASSERT_EQ(cat->Attach(host_.Get(), host_->ca()), S_OK);
    ASSERT_EQ(cat->SetContainerKey(host_->key()), S_OK);
    cat->SetNameMasking(1);
    cat->SetNoExtensionForFakeNames(c.noExtension);
    uint8_t a[16], b[16], found[16];
    ASSERT_EQ(cat->AddEntry(L"a.txt", kRoot, 0, nullptr, nullptr, nullptr, nullptr, 1, a, nullptr), S_OK);
    ASSERT_EQ(cat->AddEntry(L"b.txt", kRoot, 0, nullptr, nullptr, nullptr, nullptr, 1, b, nullptr), S_OK);
    WQYfsEntryInfo ia, ib;
    ASSERT_EQ(cat->GetEntryInfo(a, &ia), S_OK);
    ASSERT_EQ(cat->GetEntryInfo(b, &ib), S_OK);
    std::wstring sa = ia.storedName;
    std::wstring sb = ib.storedName;
    size_t baseLength = sa.size() - wcslen(c.fake1);
    ASSERT_EQ(sa.substr(baseLength), c.fake1);
    EXPECT_EQ(sb, sa.substr(0, baseLength) + c.fake2);
    EXPECT_STREQ(ia.plainName, L"a.txt");
    // python unmasks the stored masked name with the key and the entry IV.
    vyrtest::ProcessResult r =
        vyrtest::RunProcess({"/usr/bin/python3", Script(), "unmask", Hex(ContentKeyValue()), Hex(ContentKeyIv()),
                             IdHex(b), Hex(Vec(ib.maskedName))});
    EXPECT_EQ(r.out, "b.txt") << r.err;
    ASSERT_EQ(cat->FindChild(L"A.TXT", kRoot, found), S_OK);
    EXPECT_EQ(memcmp(found, a, 16), 0);
    ASSERT_EQ(cat->FindChild(sb.c_str(), kRoot, found), S_OK) << "the fake name finds it too";
    EXPECT_EQ(memcmp(found, b, 16), 0);
    WQYFS_ClearEntryInfo(&ia);
    WQYFS_ClearEntryInfo(&ib);

    // Seal the files so the record loads; loaded again, the names are
    // unmasked on demand.
    for (const uint8_t* id : {a, b}) {
      WQBstr p = Blob(std::string(32, 'c'));
      ASSERT_EQ(cat->SetEntryBlobs(id, host_->macKey(), p, p), S_OK);
      WQBSTR_Free(p);
    }
    std::string record = Encoded(cat.Get());
    WQComPtr<iYFSCat> again;
    ASSERT_EQ(WQYFS_CreateCatalog(again.Put()), S_OK);
    ASSERT_EQ(again->Attach(host_.Get(), host_->ca()), S_OK);
    ASSERT_EQ(Load(again.Get(), record), S_OK);
    EXPECT_EQ(again->GetNameMasking(), 1u);
    ASSERT_EQ(again->GetEntryInfo(b, &ib), S_OK);
    EXPECT_EQ(ib.plainName, nullptr) << "no key yet: the stored name only";
    WQYFS_ClearEntryInfo(&ib);
    ASSERT_EQ(again->SetContainerKey(host_->key()), S_OK);
    ASSERT_EQ(again->GetEntryInfo(b, &ib), S_OK);
    EXPECT_STREQ(ib.plainName, L"b.txt");
    WQYFS_ClearEntryInfo(&ib);
  }
  (void)base;
}

// Names of any characters, masked or not, come back as they were given
// from every way out (entry record, listing, look-up, the encoded record
// loaded again), and changing one field of an entry (its name, its MACs)
// leaves the others as they were.
TEST_F(CatalogTest, NamesOfAnyCharactersAndFieldsChangedOneAtATime) {
  const std::wstring names[] = {
      L"e1",
      L"\u00dcn\u00efc\u00f6d\u00e9.txt",
      L"\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb",
      L"\U0001F600 smile",
      L"\U00010000\U0010FFFF",
      std::wstring(259, L'\x7F') + L"\x80",  // one byte a character, then two
      std::wstring(300, static_cast<wchar_t>(0x1F4C1)),
  };
  for (uint32_t masking : {0u, 1u}) {
    WQComPtr<iYFSCat> cat;
    ASSERT_NO_FATAL_FAILURE(Keyed(masking, &cat));
    std::vector<std::array<uint8_t, 16>> ids(std::size(names));
    for (size_t i = 0; i < std::size(names); ++i) {
      ASSERT_EQ(cat->AddEntry(names[i].c_str(), kRoot, 0, nullptr, nullptr, nullptr, nullptr, 1, ids[i].data(),
                              nullptr),
                S_OK);
      WQBstr p = Blob(std::string(32, static_cast<char>('a' + i)));
      ASSERT_EQ(cat->SetEntryBlobs(ids[i].data(), host_->macKey(), p, p), S_OK);
      WQBSTR_Free(p);
    }
    // The MACs of each entry, to compare after its name changed.
    auto macs = [&](iYFSCat* c, size_t i) {
      WQBstr first = nullptr;
      WQBstr second = nullptr;
      EXPECT_EQ(c->GetEntryBlobs(ids[i].data(), &first, &second), S_OK);
      std::string out = Hex(Vec(first)) + "/" + Hex(Vec(second));
      WQBSTR_Free(first);
      WQBSTR_Free(second);
      return out;
    };
    std::vector<std::string> sealed;
    for (size_t i = 0; i < std::size(names); ++i) {
      sealed.push_back(macs(cat.Get(), i));
      EXPECT_NE(sealed[i], "/");
    }
    auto expectNames = [&](iYFSCat* c, const std::vector<std::wstring>& want) {
      WQYfsEntryInfo** list = nullptr;
      uint32_t n = 0;
      ASSERT_EQ(c->ListChildren(WQYFS_LIST_FILES, kRoot, &list, &n), S_OK);
      std::multiset<std::wstring> listed;
      for (uint32_t k = 0; k < n; ++k) {
        listed.insert(masking != 0 ? std::wstring(list[k]->plainName) : std::wstring(list[k]->storedName));
      }
      WQYFS_FreeEntryInfoList(list, n);
      EXPECT_EQ(listed, std::multiset<std::wstring>(want.begin(), want.end())) << "masking " << masking;
      for (size_t i = 0; i < want.size(); ++i) {
        uint8_t found[16];
        ASSERT_EQ(c->FindChild(want[i].c_str(), kRoot, found), S_OK) << i << " masking " << masking;
        EXPECT_EQ(memcmp(found, ids[i].data(), 16), 0) << i;
        WQYfsEntryInfo info;
        ASSERT_EQ(c->GetEntryInfo(ids[i].data(), &info), S_OK);
        EXPECT_EQ(masking != 0 ? std::wstring(info.plainName) : std::wstring(info.storedName), want[i]) << i;
        EXPECT_EQ(info.maskedName != nullptr, masking != 0) << i;
        WQYFS_ClearEntryInfo(&info);
      }
    };
    std::vector<std::wstring> want(std::begin(names), std::end(names));
    expectNames(cat.Get(), want);
    // Renamed: the new name finds it, the old one nothing; MACs unchanged.
    for (size_t i = 0; i < want.size(); i += 2) {
      want[i] = L"\U0001F4C4" + want[i].substr(0, 200) + L"-" + std::to_wstring(i);
      ASSERT_EQ(cat->MoveEntry(ids[i].data(), nullptr, want[i].c_str()), S_OK);
      uint8_t found[16];
      EXPECT_EQ(cat->FindChild(names[i].c_str(), kRoot, found), E_FILE_NOT_FOUND) << i;
    }
    expectNames(cat.Get(), want);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(macs(cat.Get(), i), sealed[i]) << i;
    }
    // Loaded from the record: the same names and MACs.
    const std::string record = Encoded(cat.Get());
    WQComPtr<iYFSCat> again;
    ASSERT_NO_FATAL_FAILURE(Keyed(masking, &again));
    ASSERT_EQ(Load(again.Get(), record), S_OK);
    expectNames(again.Get(), want);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(macs(again.Get(), i), sealed[i]) << i;
    }
    EXPECT_TRUE(Encoded(again.Get()) == record);
  }
}

// A look-up by name folds case as wcscasecmp does, whatever the characters,
// with and without masking; entries that left a folder's index are found no
// more, and those put back under the same names are.
TEST_F(CatalogTest, LookUpsFoldCaseAsWcscasecmpAndFollowEntriesThatLeave) {
  const std::pair<const wchar_t*, const wchar_t*> pairs[] = {
      {L"Report.TXT", L"report.txt"}, {L"\u00c4rger", L"\u00e4RGER"}, {L"\U0001F600x", L"\U0001F600X"},
      {L"abc", L"abd"},               {L"abc", L"abcd"},              {L"\U0001F600", L"\U0001F601"},
  };
  for (uint32_t masking : {0u, 1u}) {
    WQComPtr<iYFSCat> cat;
    ASSERT_NO_FATAL_FAILURE(Keyed(masking, &cat));
    uint8_t dir[16];
    ASSERT_EQ(cat->AddEntry(L"dir", kRoot, 1, nullptr, nullptr, nullptr, nullptr, 1, dir, nullptr), S_OK);
    for (const auto& [stored, sought] : pairs) {
      uint8_t id[16], found[16];
      ASSERT_EQ(cat->AddEntry(stored, dir, 1, nullptr, nullptr, nullptr, nullptr, 1, id, nullptr), S_OK);
      const bool same = wcscasecmp(stored, sought) == 0;
      EXPECT_EQ(cat->FindChild(sought, dir, found), same ? S_OK : E_FILE_NOT_FOUND);
      ASSERT_EQ(cat->RemoveEntry(id), S_OK);
      EXPECT_EQ(cat->FindChild(stored, dir, found), E_FILE_NOT_FOUND);
    }
    // Many names in one folder, every third one taken out and put back.
    const int n = 600;
    std::vector<std::array<uint8_t, 16>> ids(n);
    auto name = [](int i) { return L"\U0001F4C4n\u00e4me" + std::to_wstring(i); };
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(cat->AddEntry(name(i).c_str(), dir, 0, nullptr, nullptr, nullptr, nullptr, 1, ids[i].data(), nullptr),
                S_OK);
    }
    for (int i = 0; i < n; i += 3) {
      ASSERT_EQ(cat->RemoveEntry(ids[i].data()), S_OK);
    }
    for (int i = 0; i < n; ++i) {
      uint8_t found[16];
      const HRESULT hr = cat->FindChild(name(i).c_str(), dir, found);
      if (i % 3 == 0) {
        EXPECT_EQ(hr, E_FILE_NOT_FOUND) << i;
      } else {
        ASSERT_EQ(hr, S_OK) << i;
        EXPECT_EQ(memcmp(found, ids[i].data(), 16), 0) << i;
      }
    }
    for (int i = 0; i < n; i += 3) {
      ASSERT_EQ(cat->AddEntry(name(i).c_str(), dir, 0, nullptr, nullptr, nullptr, nullptr, 1, ids[i].data(), nullptr),
                S_OK) << i;
    }
    for (int i = 0; i < n; ++i) {
      uint8_t found[16];
      ASSERT_EQ(cat->FindChild(name(i).c_str(), dir, found), S_OK) << i;
      EXPECT_EQ(memcmp(found, ids[i].data(), 16), 0) << i;
    }
  }
}

TEST_F(CatalogTest, AtMostSixtyFiveThousandFiveHundredThirtyFiveEntries) {
  uint8_t folders[256][16];
  for (int f = 0; f < 256; ++f) {
    Add((L"d" + std::to_wstring(f)).c_str(), kRoot, true, 0, folders[f]);
  }
  uint32_t count = 256;
  for (int i = 0; count < WQYFS_MAX_ENTRIES; ++i, ++count) {
    ASSERT_EQ(Cat()->AddEntry((L"e" + std::to_wstring(i)).c_str(), folders[i % 256], 1, nullptr, nullptr, nullptr,
                              nullptr, 1, nullptr, nullptr),
              S_OK);
  }
  EXPECT_EQ(Cat()->AddEntry(L"one more", kRoot, 1, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr),
            E_NO_MORE_ITEMS);
  // Replacing an entry adds none.
  EXPECT_EQ(Cat()->AddEntry(L"d0", kRoot, 1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr), S_FALSE);
  std::string record = Encoded(Cat());
  WQComPtr<iYFSCat> other;
  ASSERT_EQ(WQYFS_CreateCatalog(other.Put()), S_OK);
  ASSERT_EQ(Load(other.Get(), record), S_OK);
  other->GetEntryCount(&count);
  EXPECT_EQ(count, WQYFS_MAX_ENTRIES);
}

// A large folder whose children leave one by one: every child left is
// still found by its name in any case, none that left is, and a name that
// left can be taken again.
TEST_F(CatalogTest, ChildrenOfALargeFolderStayFoundAsOthersLeave) {
  uint8_t dir[16];
  Add(L"Dir", kRoot, true, 0, dir);
  const int n = 3000;
  std::vector<std::array<uint8_t, 16>> ids(n);
  for (int i = 0; i < n; ++i) {
    Add((L"name" + std::to_wstring(i)).c_str(), dir, i % 2 == 0, 0, ids[i].data());
  }
  for (int i = 0; i < n; i += 3) {
    ASSERT_EQ(Cat()->RemoveEntry(ids[i].data()), S_OK);
  }
  auto expectFound = [&](bool removedGone) {
    for (int i = 0; i < n; ++i) {
      uint8_t found[16];
      const HRESULT hr = Cat()->FindChild((L"NAME" + std::to_wstring(i)).c_str(), dir, found);
      if (removedGone && i % 3 == 0) {
        EXPECT_EQ(hr, E_FILE_NOT_FOUND) << i;
      } else {
        ASSERT_EQ(hr, S_OK) << i;
        EXPECT_EQ(memcmp(found, ids[i].data(), 16), 0) << i;
      }
    }
  };
  expectFound(true);
  for (int i = 0; i < n; i += 3) {
    Add((L"name" + std::to_wstring(i)).c_str(), dir, i % 2 == 0, 0, ids[i].data());
  }
  expectFound(false);
}

// The changes taken since the record was last encoded, applied over that
// record, give the catalogue as it now is; taken once, they are gone; a
// list of changes cut short applies up to the last whole one.
TEST_F(CatalogTest, ChangesOverTheLastRecordGiveTheCatalogueAsItIs) {
  uint8_t docs[16], a[16], b[16], c[16];
  Add(L"Docs", kRoot, true, 0, docs);
  Add(L"a", docs, false, 10, a);
  Add(L"b", kRoot, false, 20, b);
  Seal(a, std::string(32, 'a'), std::string(32, 'A'));
  Seal(b, std::string(32, 'b'), std::string(32, 'B'));
  const std::string before = Encoded(Cat());
  WQBstr none = nullptr;
  ASSERT_EQ(Cat()->TakeChanges(&none), S_OK);
  EXPECT_EQ(none, nullptr) << "encoding whole takes every change in";

  Add(L"c", docs, false, 30, c);
  Seal(c, std::string(32, 'c'), std::string(32, 'C'));
  ASSERT_EQ(Cat()->RemoveEntry(b), S_OK);
  ASSERT_EQ(Cat()->MoveEntry(a, kRoot, L"a2"), S_OK);
  ASSERT_EQ(Cat()->SetEntrySize(c, 31), S_OK);
  WQBstr items = nullptr;
  ASSERT_EQ(Cat()->TakeChanges(&items), S_OK);
  ASSERT_NE(items, nullptr);
  const Bytes changes = Vec(items);
  WQBSTR_Free(items);
  ASSERT_EQ(Cat()->TakeChanges(&items), S_OK);
  EXPECT_EQ(items, nullptr);
  const std::string after = Encoded(Cat());

  auto load = [&](size_t length, uint32_t* writeBack) {
    WQComPtr<iYFSCat> other;
    EXPECT_EQ(WQYFS_CreateCatalog(other.Put()), S_OK);
    EXPECT_EQ(other->Attach(host_.Get(), host_->ca()), S_OK);
    WQBstr record = Blob(before);
    EXPECT_EQ(other->LoadRecordWithChanges(record, changes.data(), static_cast<uint32_t>(length), nullptr, 1, writeBack),
              S_OK);
    WQBSTR_Free(record);
    return other;
  };
  uint32_t writeBack = 0;
  WQComPtr<iYFSCat> whole = load(changes.size(), &writeBack);
  EXPECT_TRUE(Encoded(whole.Get()) == after);
  EXPECT_EQ(writeBack, 1u);
  // Cut inside the last item: everything before it is there.
  WQComPtr<iYFSCat> cut = load(changes.size() - 3, &writeBack);
  uint32_t count = 0;
  ASSERT_EQ(cut->GetEntryCount(&count), S_OK);
  EXPECT_GE(count, 2u);
  EXPECT_LE(count, 4u);
}

// With masking, a fake name freed by a removal is given again, and the
// numbers go on after the highest taken; names are found in a folder of
// many entries under either name, in any case.
TEST_F(CatalogTest, FakeNamesAndLookUpsInLargeFolders) {
  WQComPtr<iYFSCat> cat;
  ASSERT_EQ(WQYFS_CreateCatalog(cat.Put()), S_OK);
  ASSERT_EQ(cat->Attach(host_.Get(), host_->ca()), S_OK);
  ASSERT_EQ(cat->SetContainerKey(host_->key()), S_OK);
  cat->SetNameMasking(1);
  cat->SetNoExtensionForFakeNames(1);
  auto stored = [&](const uint8_t* id) {
    WQYfsEntryInfo info;
    EXPECT_EQ(cat->GetEntryInfo(id, &info), S_OK);
    std::wstring name = info.storedName;
    WQYFS_ClearEntryInfo(&info);
    return name;
  };
  constexpr int kCount = 3000;
  std::vector<std::array<uint8_t, 16>> ids(kCount);
  for (int i = 0; i < kCount; ++i) {
    const std::wstring name = L"Name" + std::to_wstring(i);
    ASSERT_EQ(cat->AddEntry(name.c_str(), kRoot, 0, nullptr, nullptr, nullptr, nullptr, 1, ids[i].data(), nullptr),
              S_OK);
  }
  const std::wstring first = stored(ids[0].data());
  const std::wstring base = first.substr(0, first.size() - 1);
  EXPECT_EQ(stored(ids[kCount - 1].data()), base + std::to_wstring(kCount));
  for (int i : {0, 1, 1234, kCount - 1}) {
    uint8_t found[16];
    const std::wstring upper = L"NAME" + std::to_wstring(i);
    ASSERT_EQ(cat->FindChild(upper.c_str(), kRoot, found), S_OK) << i;
    EXPECT_EQ(memcmp(found, ids[i].data(), 16), 0) << i;
    ASSERT_EQ(cat->FindChild(stored(ids[i].data()).c_str(), kRoot, found), S_OK) << i;
    EXPECT_EQ(memcmp(found, ids[i].data(), 16), 0) << i;
  }
  ASSERT_EQ(cat->RemoveEntry(ids[41].data()), S_OK);
  uint8_t found[16];
  EXPECT_EQ(cat->FindChild(L"name41", kRoot, found), E_FILE_NOT_FOUND);
  EXPECT_EQ(cat->FindChild((base + L"42").c_str(), kRoot, found), E_FILE_NOT_FOUND);
  uint8_t again[16], next[16];
  ASSERT_EQ(cat->AddEntry(L"again", kRoot, 0, nullptr, nullptr, nullptr, nullptr, 1, again, nullptr), S_OK);
  EXPECT_EQ(stored(again), base + L"42");
  ASSERT_EQ(cat->AddEntry(L"next", kRoot, 0, nullptr, nullptr, nullptr, nullptr, 1, next, nullptr), S_OK);
  EXPECT_EQ(stored(next), base + std::to_wstring(kCount + 1));
  // A plain name that is some other entry's fake name is not given again.
  const std::wstring taken = base + std::to_wstring(kCount + 3);  // gets kCount + 2 itself
  ASSERT_EQ(cat->AddEntry(taken.c_str(), kRoot, 0, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr), S_OK);
  uint8_t last[16];
  ASSERT_EQ(cat->AddEntry(L"last", kRoot, 0, nullptr, nullptr, nullptr, nullptr, 1, last, nullptr), S_OK);
  EXPECT_EQ(stored(last), base + std::to_wstring(kCount + 4));
}

// Heap blocks taken while a counter runs, through the sanitizer's malloc
// hook (builds without it skip what counts).
struct BlockCount {
  static std::atomic<bool>& On() {
    static std::atomic<bool> on{false};
    return on;
  }
  static std::atomic<long>& Blocks() {
    static std::atomic<long> blocks{0};
    return blocks;
  }
#if VYR_FREED_SECRET_WATCH
  static void OnMalloc(const volatile void*, size_t) {
    if (On().load(std::memory_order_relaxed)) {
      Blocks().fetch_add(1, std::memory_order_relaxed);
    }
  }
  static void OnFree(const volatile void*) {}
  static bool Install() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    return installed;
  }
#else
  static bool Install() { return false; }
#endif
};

// Adding an entry under a masked name and sealing it take their bytes
// where they are: the name is masked without the text converter, its fake
// name is built in place, the entry's three names fill its fields in one
// block, and each MAC's input is laid out once. A store then takes each
// entry's change as it commits it, and the record writer's step is not a
// fresh block from the heap every time.
TEST_F(CatalogTest, AMaskedEntryAddedSealedAndTakenTakesFewBlocks) {
  if (!BlockCount::Install()) {
    GTEST_SKIP() << "needs the sanitizer's malloc hook";
  }
  WQComPtr<iYFSCat> cat;
  Keyed(1, &cat);
  WQBstr checksum = Blob(std::string(32, 'c'));
  const WQFileTime t = 5;
  const uint64_t size = 16;
  constexpr int kEntries = 200;
  long added = 0;
  long taken = 0;
  for (int i = 0; i < 100 + kEntries; ++i) {
    const bool counted = i >= 100;
    const std::wstring name = L"entry-with-a-longer-name-" + std::to_wstring(i) + L".bin";
    uint8_t id[16];
    BlockCount::Blocks() = 0;
    BlockCount::On() = counted;
    ASSERT_EQ(cat->AddEntry(name.c_str(), kRoot, 0, &size, &t, &t, &t, 1, id, nullptr), S_OK);
    ASSERT_EQ(cat->SetEntryBlobs(id, host_->macKey(), checksum, checksum), S_OK);
    BlockCount::On() = false;
    added += BlockCount::Blocks().load();
    WQBstr items = nullptr;
    BlockCount::Blocks() = 0;
    BlockCount::On() = counted;
    ASSERT_EQ(cat->TakeChanges(&items), S_OK);
    BlockCount::On() = false;
    taken += BlockCount::Blocks().load();
    ASSERT_NE(items, nullptr);
    WQBSTR_Free(items);
  }
  WQBSTR_Free(checksum);
  // 30 an entry when the converter, the fields set name by name, copied
  // MAC inputs and the fake name's temporary texts each took theirs.
  EXPECT_LE(added, 20L * kEntries) << added / kEntries << " an entry added and sealed";
  // 6 an entry when the record's 16 KiB step came from the heap each time.
  EXPECT_LE(taken, 5L * kEntries) << taken / kEntries << " an entry taken";
}

TEST(EntryStreamNames, FormatAndParse) {
  const uint8_t id[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 1, 2, 3, 4, 5, 6, 0xAB, 0};
  wchar_t* name = nullptr;
  ASSERT_EQ(WQYFS_GetEntryStreamName(id, &name), S_OK);
  EXPECT_STREQ(name, L"123456789ABCDEF0010203040506AB");
  uint8_t back[16];
  ASSERT_EQ(WQYFS_ParseEntryStreamName(name, back), S_OK);
  EXPECT_EQ(memcmp(back, id, 16), 0);
  free(name);
  struct Case {
    const wchar_t* name;
    HRESULT result;
  };
  for (const Case& c : {Case{L"123456789ABCDEF0010203040506AB0", E_INVALIDARG},
                        Case{L"123456789ABCDEF0010203040506A", E_INVALID_DATA},
                        Case{L"123456789ABCDEF0010203040506AG", E_INVALID_DATA}, Case{L"~vyr", E_INVALID_DATA}}) {
    EXPECT_EQ(WQYFS_ParseEntryStreamName(c.name, back), c.result);
  }
}

// Repair over a real compound file: entries whose streams are missing go,
// streams no entry names go, and what belongs to the container stays.
class RepairTest : public CatalogTest {
 protected:
  void Put(IStorage* root, const std::wstring& name) {
    IStream* s = nullptr;
    ASSERT_EQ(root->CreateStream(name.c_str(), 0x12, 0, 0, &s), S_OK) << std::string(name.begin(), name.end());
    ASSERT_EQ(s->Write("x", 1, nullptr), S_OK);
    s->Release();
  }
  std::set<std::wstring> Elements(IStorage* root) {
    std::set<std::wstring> names;
    IEnumSTATSTG* e = nullptr;
    EXPECT_EQ(root->EnumElements(0, nullptr, 0, &e), S_OK);
    STATSTG st{};
    while (e->Next(1, &st, nullptr) == S_OK) {
      names.insert(st.pwcsName);
      free(st.pwcsName);
    }
    e->Release();
    return names;
  }
  static std::wstring StreamName(const uint8_t* id) {
    wchar_t* n = nullptr;
    EXPECT_EQ(WQYFS_GetEntryStreamName(id, &n), S_OK);
    std::wstring s = n;
    free(n);
    return s;
  }
  // Each entry's stream opened and its one byte read, in the record's
  // order (that of the ids), as an extraction of each entry listed does.
  static void ReadEveryStream(IStorage* root, std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
      IStream* s = nullptr;
      ASSERT_EQ(
          root->OpenStream(StreamName(reinterpret_cast<const uint8_t*>(id.data())).c_str(), nullptr, 0x10, 0, &s),
          S_OK);
      char byte = 0;
      uint32_t got = 0;
      EXPECT_EQ(s->Read(&byte, 1, &got), S_OK);
      EXPECT_EQ(got, 1u);
      s->Release();
    }
  }
  // The record loaded with the repair, which finds every entry's stream.
  void LoadRepairing(IStorage* root, const Rec& record) {
    WQBstr b = Blob(record.b);
    uint32_t writeBack = 0;
    ASSERT_EQ(Cat()->LoadRecord(b, root, 1, &writeBack), S_OK);
    WQBSTR_Free(b);
    EXPECT_EQ(writeBack, 0u) << "every entry has its stream";
    uint32_t count = 0;
    Cat()->GetEntryCount(&count);
    EXPECT_EQ(count, static_cast<uint32_t>(kEntries));
  }
  static constexpr int kEntries = 3000;
  // MakeEntries' file opened through counting; its size in fileBytes.
  static IStorage* OpenEntries(const vyrtest::TempDir& dir, uint32_t flags, const MediumDescriptor* counting,
                               Rec* record, std::vector<std::string>* ids, uint64_t* fileBytes = nullptr);
  static std::wstring MakeEntries(const vyrtest::TempDir& dir, Rec* record, std::vector<std::string>* ids,
                                  uint32_t flags = 0);
};

// Both ways the repair learns which elements are there: from the names the
// open's pass over the directory read, and, where the open made no such
// pass, from a walk of the root.
TEST_F(RepairTest, EntriesAndStreamsAgreeAfterwards) {
  for (const bool pass : {true, false}) {
    SCOPED_TRACE(pass ? "names from the open's pass" : "a walk");
    vyrtest::TempDir dir;
    const std::string file = dir / "c.cf";
    std::wstring path(file.begin(), file.end());
    IStorage* root = nullptr;
    ASSERT_EQ(WQSTG_CreateStorageFile(path.c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);

    Rec record;
    record.U32(0x8010, 1);
    std::string kept = IdBytes(1), lost = IdBytes(2), folder = IdBytes(3), child = IdBytes(4);
    record.Record(0x8011, EntryRec(1, "kept"));
    record.Record(0x8011, EntryRec(2, "stream missing", false, folder));
    record.Record(0x8011, EntryRec(3, "folder", true));
    record.Record(0x8011, EntryRec(4, "child of a lost parent", false, lost));
    // An entry record this reader cannot use, whose stream must stay.
    Rec broken;
    broken.Blob(0x8030, IdBytes(7)).Str(0x8031, "cut").Blob(0x8033, "short");
    record.Record(0x8011, broken);
    auto id = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    Put(root, StreamName(id(kept)));
    Put(root, StreamName(id(child)));
    Put(root, StreamName(id(IdBytes(7))));
    Put(root, StreamName(id(IdBytes(8))));  // nobody's
    record.Record(0x8011, EntryRec(9, "busy"));
    Put(root, StreamName(id(IdBytes(9))));
    // An element under an entry's name that is not a stream is not a missing
    // stream either: both stay.
    record.Record(0x8011, EntryRec(10, "storage in its place"));
    IStorage* sub = nullptr;
    ASSERT_EQ(root->CreateStorage(StreamName(id(IdBytes(10))).c_str(), 0x12, 0, 0, &sub), S_OK);
    sub->Release();
    Put(root, L"\x05propertyset");
    Put(root, L"~vyrSeal");
    Put(root, L"~VYRother");
    Put(root, L"~vyr");
    Put(root, L"stray");
    root->Release();
    root = nullptr;
    cfengine::SetRepairAtOpen(pass);
    const HRESULT opened = WQSTG_OpenStorageFile(path.c_str(), 0x12, IID_IStorage, &root);
    cfengine::SetRepairAtOpen(true);
    ASSERT_EQ(opened, S_OK);
    // A stream that is there but cannot be opened now (held open elsewhere)
    // is not a missing stream: its entry stays.
    IStream* held = nullptr;
    ASSERT_EQ(root->OpenStream(StreamName(id(IdBytes(9))).c_str(), nullptr, 0x10, 0, &held), S_OK);

    WQBstr b = Blob(record.b);
    uint32_t writeBack = 0;
    ASSERT_EQ(Cat()->LoadRecord(b, root, 1, &writeBack), S_OK);
    WQBSTR_Free(b);
    EXPECT_EQ(writeBack, 1u);
    uint32_t count = 0;
    Cat()->GetEntryCount(&count);
    EXPECT_EQ(count, 5u);
    WQYfsEntryInfo info;
    EXPECT_EQ(Cat()->GetEntryInfo(id(lost), &info), E_FILE_NOT_FOUND);
    ASSERT_EQ(Cat()->GetEntryInfo(id(IdBytes(9)), &info), S_OK);
    WQYFS_ClearEntryInfo(&info);
    held->Release();
    ASSERT_EQ(Cat()->GetEntryInfo(id(child), &info), S_OK);
    EXPECT_EQ(IdHex(info.parentId), IdHex(kRoot)) << "its parent was cleared";
    WQYFS_ClearEntryInfo(&info);
    std::set<std::wstring> want = {StreamName(id(kept)), StreamName(id(child)), StreamName(id(IdBytes(7))),
                                   StreamName(id(IdBytes(9))), StreamName(id(IdBytes(10))),
                                   L"\x05propertyset", L"~vyrSeal", L"~VYRother"};
    EXPECT_EQ(Elements(root), want);
    root->Release();
  }
}

// A compound file in dir of kEntries entry streams with random ids, and the
// record that names them all; each stream holds one byte. flags as
// WQCFB_CreateFile takes them (0x02: 4096-byte sectors).
std::wstring RepairTest::MakeEntries(const vyrtest::TempDir& dir, Rec* record, std::vector<std::string>* ids,
                                     uint32_t flags) {
  const std::string file = dir / "c.cf";
  const std::wstring path(file.begin(), file.end());
  std::mt19937 random(93);
  record->U32(0x8010, 1);
  cfengine::StorageHandle* root = nullptr;
  bool ok = SUCCEEDED(WQCFB_CreateFile(path.c_str(), WQCFB_CREATE_ALWAYS | flags, &root)) &&
            SUCCEEDED(cfengine::BeginBatch(root));
  for (int i = 0; ok && i < kEntries; ++i) {
    std::string id(16, '\0');
    for (int b = 0; b < 15; ++b) {
      id[b] = static_cast<char>(random());
    }
    ids->push_back(id);
    record->Record(0x8011, Rec()
                              .Blob(0x8030, id)
                              .Blob(55, IdBytes(0))
                              .Str(0x8031, "e" + std::to_string(i))
                              .Blob(0x8033, Le64(1))
                              .Blob(0x8034, Le64(1))
                              .Blob(0x8035, Le64(2))
                              .Blob(0x8036, Le64(3)));
    cfengine::StreamHandle* s = nullptr;
    ok = SUCCEEDED(cfengine::CreateStream(root, StreamName(reinterpret_cast<const uint8_t*>(id.data())).c_str(), 0, &s)) &&
         SUCCEEDED(cfengine::WriteStream(s, "x", 1, nullptr)) && SUCCEEDED(cfengine::CloseStream(s));
  }
  ok = ok && SUCCEEDED(cfengine::EndBatch(root)) && SUCCEEDED(cfengine::CloseStorage(root));
  EXPECT_TRUE(ok) << "the file of entries was not made";
  return path;
}

// The directory holds 128 bytes an entry; the bound keeps a quarter of it,
// as the default bound does of a full container's.
struct QuarterBound {
  explicit QuarterBound(int entries) { cfengine::SetDirectoryCacheBound(entries * 128 / 4); }
  ~QuarterBound() { cfengine::SetDirectoryCacheBound(0); }
};

// The file opened through the counting medium; mode as OpenFileStore takes it.
IStorage* OpenCounted(const std::wstring& path, const MediumDescriptor* counting, uint32_t mode = 0) {
  void* medium = nullptr;
  cfengine::StorageHandle* handle = nullptr;
  IStorage* root = nullptr;
  if (FAILED(counting->Open(path.c_str(), WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, 0, WQCFM_OPEN_EXISTING, 0,
                            &medium)) ||
      FAILED(cfengine::OpenFileStore(path.c_str(), medium, counting, mode, &handle)) ||
      FAILED(WQSTG_NewCFStorage(handle, IID_IStorage, reinterpret_cast<void**>(&root)))) {
    return nullptr;
  }
  return root;
}

IStorage* RepairTest::OpenEntries(const vyrtest::TempDir& dir, uint32_t flags, const MediumDescriptor* counting,
                                  Rec* record, std::vector<std::string>* ids, uint64_t* fileBytes) {
  const std::wstring path = MakeEntries(dir, record, ids, flags);
  struct stat st {};
  if (stat((dir / "c.cf").c_str(), &st) != 0) {
    return nullptr;
  }
  if (fileBytes != nullptr) {
    *fileBytes = static_cast<uint64_t>(st.st_size);
  }
  return OpenCounted(path, counting);
}

// A container's entry streams carry random ids, so their names' order has
// nothing to do with where their entries lie in the directory. Repair of one
// whose directory is larger than what the file keeps cached walks the
// directory once, reading each sector it needs alone, rather than a path
// through the directory for each entry (13 times the file here) or runs of
// sectors it does not need (3.6 times).
TEST_F(RepairTest, WalksTheDirectoryOnceWhenItIsNotCachedWhole) {
  vyrtest::TempDir dir;
  Rec record;
  std::vector<std::string> ids;
  QuarterBound bound(kEntries);
  const MediumDescriptor counting = vyrtest::ReadCountingMedium();
  uint64_t fileBytes = 0;
  IStorage* root = OpenEntries(dir, 0, &counting, &record, &ids, &fileBytes);
  ASSERT_NE(root, nullptr);
  vyrtest::g_mediumReadBytes = 0;
  LoadRepairing(root, record);
  const uint64_t read = vyrtest::g_mediumReadBytes;
  root->Release();
  EXPECT_LE(read, 3 * fileBytes) << "a file of " << fileBytes << " bytes";
}

// Every entry's stream opened and read in the record's order, as an
// extraction of each entry listed does: each reads its directory entry and
// its data, not the sectors around them, no path through the directory's
// tree to the entry, and not the root entry (which names the mini stream)
// again for each.
TEST_F(RepairTest, OpeningEveryEntrysStreamReadsItsOwnSectorsAlone) {
  for (const uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE("sectors of " + std::to_string(sectorSize));
    vyrtest::TempDir dir;
    Rec record;
    std::vector<std::string> ids;
    QuarterBound bound(kEntries);
    const MediumDescriptor counting = vyrtest::ReadCountingMedium();
    IStorage* root = OpenEntries(dir, sectorSize == 4096 ? 0x02 : 0, &counting, &record, &ids);
    ASSERT_NE(root, nullptr);
    vyrtest::g_mediumReadBytes = 0;
    ReadEveryStream(root, ids);
    const uint64_t read = vyrtest::g_mediumReadBytes;
    root->Release();
    // The entry's 128 bytes and its one 64-byte mini sector, not the sectors
    // that hold them, with room for the tables the walks read (a sector of
    // the FAT and the mini FAT names a quarter of its bytes in sectors).
    EXPECT_LE(read, uint64_t{kEntries} * (128 + 64 + 2 * 4)) << "bytes read an entry: " << read / kEntries;
  }
}

// The repair at the open of a container whose directory is larger than the
// file's cache: the open's pass read every entry, and the repair reads none
// of them again to learn that each entry's stream is there (before, a walk
// of the root read the whole directory once more).
TEST_F(RepairTest, ReadsNoEntryTheOpenReadForTheStreamsItKnows) {
  vyrtest::TempDir dir;
  Rec record;
  std::vector<std::string> ids;
  QuarterBound bound(kEntries);
  const MediumDescriptor counting = vyrtest::ReadCountingMedium();
  IStorage* root = OpenEntries(dir, 0x02, &counting, &record, &ids);
  ASSERT_NE(root, nullptr);
  vyrtest::g_mediumReadBytes = 0;
  LoadRepairing(root, record);
  const uint64_t read = vyrtest::g_mediumReadBytes;
  root->Release();
  EXPECT_EQ(read, 0u) << "a directory of " << kEntries * 128 << " bytes";
}

// What a listing and then an extraction of every entry ask of the file, from
// its open on: the open's pass over the directory, the repair, and each
// entry's stream opened and read in the record's order. Their directory is
// four times what the file keeps cached. Each reads less than twice the
// file (before, the repair's walk of the root read the directory again,
// sector by sector in the random order of the names).
TEST_F(RepairTest, AListingAndAnExtractionOfEveryEntryReadLessThanTwiceTheFile) {
  for (const uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE("sectors of " + std::to_string(sectorSize));
    vyrtest::TempDir dir;
    Rec record;
    std::vector<std::string> ids;
    QuarterBound bound(kEntries);
    const MediumDescriptor counting = vyrtest::ReadCountingMedium();
    uint64_t fileBytes = 0;
    vyrtest::g_mediumReadBytes = 0;
    IStorage* root = OpenEntries(dir, sectorSize == 4096 ? 0x02 : 0, &counting, &record, &ids, &fileBytes);
    ASSERT_NE(root, nullptr);
    LoadRepairing(root, record);
    const uint64_t listing = vyrtest::g_mediumReadBytes;
    ReadEveryStream(root, ids);
    const uint64_t extraction = vyrtest::g_mediumReadBytes;
    root->Release();
    EXPECT_LE(listing, 2 * fileBytes) << "a file of " << fileBytes << " bytes";
    EXPECT_LE(extraction, 2 * fileBytes) << "a file of " << fileBytes << " bytes";
  }
}

// A sealed container opened to be unlocked: the seal's check reads the whole
// file, and the open's pass over the directory is not read again for it; an
// extraction of every entry then reads each entry's 128 bytes and its stream's
// own byte. Before, the directory was read twice (once for the open's pass,
// once by the check) and each stream's whole 64-byte mini sector.
TEST_F(RepairTest, ASealCheckAndAnExtractionOfEveryEntryReadTheFileOnceAndEachEntry) {
  for (const uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE("sectors of " + std::to_string(sectorSize));
    vyrtest::TempDir dir;
    Rec record;
    std::vector<std::string> ids;
    QuarterBound bound(kEntries);
    const std::wstring path = MakeEntries(dir, &record, &ids, sectorSize == 4096 ? 0x02 : 0);
    WQComPtr<iWQCFSTGSeal> seal;
    ASSERT_EQ(WQYFS_CreateCFSTGSeal(seal.Put()), S_OK);
    ASSERT_EQ(seal->Init(0, L"~vyrSeal"), S_OK);
    {
      WQComPtr<IStorage> root;
      ASSERT_EQ(WQSTG_OpenStorageFile(path.c_str(), 0x82, IID_IStorage, root.Put()), S_OK);
      ASSERT_EQ(seal->WriteSeal(root.Get(), host_->ca(), host_->key(), nullptr, nullptr), S_OK);
    }
    struct stat st {};
    ASSERT_EQ(stat((dir / "c.cf").c_str(), &st), 0);
    const uint64_t fileBytes = static_cast<uint64_t>(st.st_size);
    const MediumDescriptor counting = vyrtest::ReadCountingMedium();
    vyrtest::g_mediumReadBytes = 0;
    IStorage* root = OpenCounted(path, &counting, cfformat::kOpenKeepDirectory);
    ASSERT_NE(root, nullptr);
    WQComPtr<iWQCFSTGSeal> check;
    ASSERT_EQ(WQYFS_CreateCFSTGSeal(check.Put()), S_OK);
    ASSERT_EQ(check->Init(0, L"~vyrSeal"), S_OK);
    EXPECT_EQ(check->VerifySeal(root, host_->ca(), host_->key(), nullptr, nullptr), S_OK);
    LoadRepairing(root, record);
    const uint64_t listing = vyrtest::g_mediumReadBytes;
    ReadEveryStream(root, ids);
    const uint64_t extraction = vyrtest::g_mediumReadBytes - listing;
    root->Release();
    // The header and the tables' sectors the open and the walks read,
    // beside the file read once.
    const uint64_t tables = 4 * uint64_t{sectorSize} + uint64_t{kEntries} * 2 * 4;
    EXPECT_LE(listing, fileBytes + tables) << "a file of " << fileBytes << " bytes";
    EXPECT_LE(extraction, uint64_t{kEntries} * (128 + 1) + tables) << "bytes read an entry: " << extraction / kEntries;
  }
}

}  // namespace

}  // namespace catalog_test
