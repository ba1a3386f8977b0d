// Entry streams over a real compound file: what we write python3 decrypts,
// inflates and checksums the same way; units re-encrypted only where they
// change; checksums and MACs that catch changed, emptied and cut data.
#include <cstring>
#include <iterator>
#include <thread>

#include "cfstorage/cfapi.h"
#include "cfstorage/cfobjects.h"
#include "container/wqyfsstream.h"
#include "freed_secret_watch.h"
#include "yfshost.h"

namespace entrystream_test {

using namespace containertest;

namespace {

const uint8_t kRoot[16] = {};

std::string Script() { return vyrtest::SourceDir() + "/container/tests/peers/yfs_read.py"; }

// The entries of tests/data/entries/: catalogue record catalog<group>.tlv
// (group: entry-MAC version 2, then 1) and each entry's stored bytes
// <name>.raw, as an earlier build of the entry stream wrote them with the
// test host's keys. Long entries were written in long pieces, so their units
// reached the checksums in long runs.
const uint32_t kFixtureMacVersions[] = {2, 1};

struct FixtureEntry {
  const char* name;
  uint32_t group;
  uint32_t level;
  size_t size;
  size_t piece;
  uint32_t seed;  // Words for compressed entries, Pattern for the others
};
const FixtureEntry kFixtureEntries[] = {
    {"a0", 0, 0, 0, 32768, 1},       {"a1", 0, 0, 1000, 32768, 2},    {"a2", 0, 0, 160001, 160001, 3},
    {"a3", 0, 6, 200000, 32768, 4},  {"a4", 0, 0, 513, 32768, 7},     {"b0", 1, 0, 140001, 140001, 5},
    {"b1", 1, 6, 150000, 150000, 6}, {"b2", 1, 0, 70000, 65536, 8},
};

std::string FixtureData(const FixtureEntry& e) {
  return e.level != 0 ? Words(e.size, e.seed) : Pattern(e.size, e.seed);
}

std::string FixtureDir() { return vyrtest::SourceDir() + "/container/tests/data/entries"; }

class EntryStreamTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    std::wstring path(file_.begin(), file_.end());
    ASSERT_EQ(WQSTG_CreateStorageFile(path.c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, root_.Put()), S_OK);
  }
  void TearDown() override {
    root_.Reset();
    HostTest::TearDown();
  }

  // The catalogue's entry-MAC version, set by loading an empty record.
  void UseMacVersion(uint32_t v) {
    std::string r = v == 0 ? std::string("\x80\x10\x02\x00\x00\x00\x00\x04\x00\x00\x00\x01", 12)
                           : std::string("\x80\x10\x02\x00\x00\x00\x00\x04\x00\x00\x00\x02"
                                         "\x00\x14\x02\x00\x00\x00\x00\x04\x00\x00\x00\x03"
                                         "\x00\x15\x01\x00\x00\x00\x00\x01",
                                         32) +
                                 std::string(1, v == 2 ? '\x01' : '\x00');
    WQBstr b = WQBSTR_AllocBytes(r.data(), static_cast<uint32_t>(r.size()));
    uint32_t writeBack = 0;
    ASSERT_EQ(Cat()->LoadRecord(b, nullptr, 0, &writeBack), S_OK);
    WQBSTR_Free(b);
    ASSERT_EQ(Cat()->GetEntryMacVersion(), v);
  }

  // A file entry in the catalogue and its raw stream.
  void NewEntry(uint64_t size, uint8_t id[16], WQComPtr<IStream>* raw) {
    std::wstring entryName = L"e" + std::to_wstring(++entries_);
    ASSERT_EQ(Cat()->AddEntry(entryName.c_str(), kRoot, 0, &size, nullptr, nullptr, nullptr, 0, id, nullptr), S_OK);
    NewRaw(id, raw);
  }

  // An empty raw stream for the entry id.
  void NewRaw(const uint8_t id[16], WQComPtr<IStream>* raw) {
    wchar_t* name = nullptr;
    ASSERT_EQ(WQYFS_GetEntryStreamName(id, &name), S_OK);
    IStream* s = nullptr;
    root_->DestroyElement(name);
    ASSERT_EQ(root_->CreateStream(name, 0x12, 0, 0, &s), S_OK);
    free(name);
    *raw = WQComPtr<IStream>(s);
  }

  WQComPtr<IStream> Open(uint32_t macVersion, IStream* raw, const uint8_t* id) {
    uint64_t at = 0;
    EXPECT_EQ(raw->Seek(0, STREAM_SEEK_SET, &at), S_OK);
    WQComPtr<IStream> s;
    EXPECT_EQ(WQYFS_CreateEntryStream(macVersion, host_.Get(), raw, id, 3, s.Put()), S_OK);
    return s;
  }

  // Writes data in 32 KiB pieces as the handle interface does, finishes and
  // records the entry's MACs.
  void WriteEntry(uint32_t macVersion, IStream* raw, const uint8_t* id, const std::string& data,
                  size_t piece = 32768) {
    WQComPtr<IStream> s = Open(macVersion, raw, id);
    if (data.empty()) {
      ASSERT_EQ(s->Write("", 0, nullptr), S_OK);
    }
    for (size_t at = 0; at < data.size(); at += piece) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, data.size() - at));
      uint32_t put = 0;
      ASSERT_EQ(s->Write(data.data() + at, n, &put), S_OK);
      ASSERT_EQ(put, n);
    }
    ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(s->Commit(0), S_OK);
    if (macVersion == 0) {
      return;
    }
    WQComPtr<iYFSStreamInfo> info;
    ASSERT_EQ(s.As(&info), S_OK);
    WQBstr plain = nullptr;
    WQBstr stored = nullptr;
    ASSERT_EQ(info->GetStreamInfo(&plain, &stored, nullptr), S_OK);
    ASSERT_NE(plain, nullptr);
    if (macVersion == 2) {
      ASSERT_NE(stored, nullptr);
    } else {
      EXPECT_EQ(stored, nullptr) << "the stored checksum runs with MAC version 2 only";
    }
    plainDigest_ = Vec(plain);
    storedDigest_ = Vec(stored);
    ASSERT_EQ(Cat()->SetEntryBlobs(id, host_->macKey(), plain, stored), S_OK);
    WQBSTR_Free(plain);
    WQBSTR_Free(stored);
  }

  // Reads until the stream says no more, in pieces of the given size.
  HRESULT ReadEntry(uint32_t macVersion, IStream* raw, const uint8_t* id, std::string* out, uint32_t piece = 20000) {
    WQComPtr<IStream> s = Open(macVersion, raw, id);
    out->clear();
    std::string buf(piece, '\0');
    HRESULT hr = S_OK;
    for (;;) {
      uint32_t got = 0;
      hr = s->Read(buf.data(), piece, &got);
      out->append(buf, 0, got);
      if (hr != S_OK) {
        break;
      }
    }
    s->Commit(0);
    return FAILED(hr) ? hr : S_OK;
  }

  static std::string RawBytes(IStream* raw) {
    STATSTG st{};
    EXPECT_EQ(raw->Stat(&st, STATFLAG_NONAME), S_OK);
    uint64_t at = 0;
    raw->Seek(0, STREAM_SEEK_SET, &at);
    std::string b(st.cbSize, '\0');
    uint32_t got = 0;
    if (!b.empty()) {
      EXPECT_EQ(raw->Read(b.data(), static_cast<uint32_t>(b.size()), &got), S_OK);
    }
    return b;
  }

  static void SetRaw(IStream* raw, const std::string& bytes) {
    ASSERT_EQ(raw->SetSize(bytes.size()), S_OK);
    uint64_t at = 0;
    raw->Seek(0, STREAM_SEEK_SET, &at);
    if (!bytes.empty()) {
      ASSERT_EQ(raw->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr), S_OK);
    }
  }

  std::string Peer(const std::vector<std::string>& args, const std::string& rawBytes) {
    vyrtest::WriteFile(dir_ / "raw", rawBytes);
    std::vector<std::string> argv = {"/usr/bin/python3", Script()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir_ / "raw");
    vyrtest::ProcessResult r = vyrtest::RunProcess(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  vyrtest::TempDir dir_;
  std::string file_ = dir_ / "c.cf";
  WQComPtr<IStorage> root_;
  int entries_ = 0;
  Bytes plainDigest_;
  Bytes storedDigest_;
};

TEST_F(EntryStreamTest, PythonDecryptsInflatesAndChecksumsWhatWeWrite) {
  struct Case {
    uint32_t level;
    uint32_t macVersion;
    size_t size;
    size_t piece;  // of the caller's writes; long ones reach the checksums in long runs
  };
  const Case cases[] = {{0, 2, 1000, 32768},    {6, 2, 300000, 32768}, {0, 1, 70001, 32768},
                        {9, 1, 20000, 32768},   {0, 0, 513, 32768},    {1, 2, 0, 32768},
                        {0, 2, 0, 32768},       {6, 0, 100000, 32768}, {0, 2, 3000000, 1100000},
                        {6, 1, 2000000, 2000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + ", MAC version " + std::to_string(c.macVersion) + ", " +
                 std::to_string(c.size) + " bytes");
    host_->compression = c.level;
    UseMacVersion(c.macVersion);
    std::string data = c.size % 2 == 0 ? Words(c.size, 3) : Pattern(c.size, 4);
    uint8_t id[16];
    WQComPtr<IStream> raw;
    NewEntry(c.size, id, &raw);
    WriteEntry(c.macVersion, raw.Get(), id, data, c.piece);
    std::string stored = RawBytes(raw.Get());
    if (c.level == 0) {
      EXPECT_EQ(stored.size(), data.size()) << "no header, no padding";
    }
    std::string peer = Peer({"entry", Hex(ContentKeyValue()), Hex(ContentKeyIv()), Hex(id, 16),
                             std::to_string(c.level)},
                            stored);
    EXPECT_TRUE(peer == data) << "python3 gets the plain data back";
    if (c.macVersion != 0) {
      EXPECT_EQ(Peer({"checksum", Hex(id, 16), "3"}, data), Hex(plainDigest_) + "\n");
    }
    if (c.macVersion == 2) {
      EXPECT_EQ(Peer({"checksum", Hex(id, 16), "3"}, stored), Hex(storedDigest_) + "\n");
    }
    std::string back;
    EXPECT_EQ(ReadEntry(c.macVersion, raw.Get(), id, &back), S_OK);
    EXPECT_TRUE(back == data);
    EXPECT_FALSE(host_->sealBroken);
  }
}

TEST_F(EntryStreamTest, CipherLayerUnits) {
  host_->compression = 0;
  uint8_t id[16];
  WQComPtr<IStream> raw;
  NewEntry(0, id, &raw);
  {
    // 10 bytes at offset 600 of an empty stream: 610 stored, zeros before.
    WQComPtr<IStream> s = Open(0, raw.Get(), id);
    WQComPtr<iWQStreamLight> layer;
    ASSERT_EQ(s.As(&layer), S_OK);
    ASSERT_EQ(layer->Seek(600, 0, nullptr), S_OK);
    ASSERT_EQ(layer->Write("0123456789", 10, nullptr), S_OK);
    ASSERT_EQ(s->Commit(0), S_OK);
  }
  std::string stored = RawBytes(raw.Get());
  ASSERT_EQ(stored.size(), 610u);
  std::string plain = Peer({"entry", Hex(ContentKeyValue()), Hex(ContentKeyIv()), Hex(id, 16), "0"}, stored);
  EXPECT_TRUE(plain == std::string(600, '\0') + "0123456789");

  // Rewriting bytes 100..199 of a 1000-byte stream changes unit 0 only.
  SetRaw(raw.Get(), "");
  std::string data = Pattern(1000, 5);
  WriteEntry(0, raw.Get(), id, data);
  std::string before = RawBytes(raw.Get());
  {
    WQComPtr<IStream> s = Open(0, raw.Get(), id);
    WQComPtr<iWQStreamLight> layer;
    ASSERT_EQ(s.As(&layer), S_OK);
    ASSERT_EQ(layer->Seek(100, 0, nullptr), S_OK);
    ASSERT_EQ(layer->Write(std::string(100, 'R').data(), 100, nullptr), S_OK);
    ASSERT_EQ(s->Commit(0), S_OK);
  }
  std::string after = RawBytes(raw.Get());
  ASSERT_EQ(after.size(), 1000u);
  EXPECT_NE(after.substr(0, 512), before.substr(0, 512));
  EXPECT_EQ(after.substr(512), before.substr(512));
  data.replace(100, 100, std::string(100, 'R'));
  EXPECT_TRUE(Peer({"entry", Hex(ContentKeyValue()), Hex(ContentKeyIv()), Hex(id, 16), "0"}, after) == data);

  // A long read delivers it all at once.
  SetRaw(raw.Get(), "");
  data = Pattern(50000, 6);
  WriteEntry(0, raw.Get(), id, data);
  WQComPtr<IStream> s = Open(0, raw.Get(), id);
  std::string buf(20000, '\0');
  uint32_t got = 0;
  EXPECT_EQ(s->Read(buf.data(), 20000, &got), S_OK);
  EXPECT_EQ(got, 20000u);
  EXPECT_TRUE(buf == data.substr(0, 20000));
  EXPECT_EQ(s->Seek(0, STREAM_SEEK_END, nullptr), E_YFS_SEEK_FROM_END);
  STATSTG st{};
  EXPECT_EQ(s->Stat(&st, 0), E_NOTIMPL);
  EXPECT_EQ(s->SetSize(1), E_NOTIMPL);
  EXPECT_EQ(s->Commit(0), S_OK);
  EXPECT_EQ(s->Commit(0), E_UNEXPECTED);
}

// An entry's plain bytes are wiped from the stream's buffers before they
// go: a unit written and read back from the object's own, pieces of a
// longer entry from the heap and, compressed, zlib's window and tables (a
// repeated text) and the compression stream's pieces (random bytes, which
// deflate stores as they are). Each entry is written and read on a thread
// of its own, whose end frees what the thread kept for its next stream.
TEST_F(EntryStreamTest, PlainBytesAreWipedBeforeTheBuffersGo) {
  if (!vyrtest::FreedSecretWatch::Available()) {
    GTEST_SKIP() << "needs the sanitizer's free hook";
  }
  static const char kMarker[] = "Entry-Plain-Marker-7Q";
  // With a MAC version the plain checksum holds the entry's last partial
  // unit in the stream itself.
  struct Case {
    uint32_t macVersion;
    uint32_t level;
    uint32_t size;
    bool random;
  };
  const Case cases[] = {{0, 0, 40, false}, {0, 0, 3000, false}, {0, 6, 3000, false}, {0, 6, 3000, true},
                        {1, 0, 40, false}, {2, 0, 40, false},   {2, 6, 3000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("MAC version " + std::to_string(c.macVersion) + ", level " + std::to_string(c.level) + ", " +
                 std::to_string(c.size) + " bytes" + (c.random ? ", random" : ""));
    UseMacVersion(c.macVersion);
    host_->compression = c.level;
    std::string data(c.size, '\0');
    uint32_t x = c.size;
    for (uint32_t i = 0; i < c.size; ++i) {
      x = x * 1103515245u + 12345u;
      data[i] = c.random ? static_cast<char>(x >> 24) : kMarker[i % (sizeof kMarker - 1)];
    }
    if (c.random) {
      memcpy(data.data() + c.size / 2, kMarker, sizeof kMarker - 1);
    }
    uint8_t id[16];
    WQComPtr<IStream> raw;
    NewEntry(c.size, id, &raw);
    vyrtest::FreedSecretWatch watch(kMarker);
    ASSERT_TRUE(watch.Installed());
    std::thread([&] {
      WriteEntry(c.macVersion, raw.Get(), id, data);
      // Read twice, the first reader still open beside the second: the
      // thread keeps one stream's block, the other's is freed.
      WQComPtr<IStream> readers[2];
      for (WQComPtr<IStream>& s : readers) {
        s = Open(c.macVersion, raw.Get(), id);
        char back[3000];
        uint32_t got = 0;
        ASSERT_EQ(s->Read(back, c.size, &got), S_OK);
        ASSERT_EQ(got, c.size);
        EXPECT_EQ(memcmp(back, data.data(), c.size), 0);
      }
    }).join();
    EXPECT_EQ(watch.Found(), 0);
  }
}

// Entries an earlier build wrote read back with their MACs checked, and
// written again give the same MACs and, uncompressed, the same stored bytes.
TEST_F(EntryStreamTest, EntriesOfAnEarlierBuildReadBackAndWriteTheSame) {
  for (uint32_t g = 0; g < std::size(kFixtureMacVersions); ++g) {
    const uint32_t macVersion = kFixtureMacVersions[g];
    SCOPED_TRACE("MAC version " + std::to_string(macVersion));
    const std::string record = vyrtest::ReadFile(FixtureDir() + "/catalog" + std::to_string(g) + ".tlv");
    ASSERT_FALSE(record.empty());
    WQBstr b = WQBSTR_AllocBytes(record.data(), static_cast<uint32_t>(record.size()));
    uint32_t writeBack = 0;
    const HRESULT loaded = Cat()->LoadRecord(b, nullptr, 0, &writeBack);
    WQBSTR_Free(b);
    ASSERT_EQ(loaded, S_OK);
    ASSERT_EQ(Cat()->GetEntryMacVersion(), macVersion);
    for (const FixtureEntry& e : kFixtureEntries) {
      if (e.group != g) {
        continue;
      }
      SCOPED_TRACE(e.name);
      host_->compression = e.level;
      host_->sealBroken = false;
      const std::wstring name(e.name, e.name + strlen(e.name));
      uint8_t id[16];
      ASSERT_EQ(Cat()->FindChild(name.c_str(), kRoot, id), S_OK);
      WQBstr first = nullptr;
      WQBstr second = nullptr;
      // Version 1 keeps the first MAC only.
      WQBstr* secondOut = macVersion == 2 ? &second : nullptr;
      ASSERT_EQ(Cat()->GetEntryBlobs(id, &first, secondOut), S_OK);
      const Bytes macs[2] = {Vec(first), Vec(second)};
      WQBSTR_Free(first);
      WQBSTR_Free(second);
      ASSERT_FALSE(macs[0].empty());

      const std::string data = FixtureData(e);
      const std::string stored = vyrtest::ReadFile(FixtureDir() + "/" + e.name + ".raw");
      WQComPtr<IStream> raw;
      NewRaw(id, &raw);
      SetRaw(raw.Get(), stored);
      std::string back;
      EXPECT_EQ(ReadEntry(macVersion, raw.Get(), id, &back), S_OK);
      EXPECT_TRUE(back == data) << "the plain data";
      EXPECT_FALSE(host_->sealBroken);

      SetRaw(raw.Get(), "");
      WriteEntry(macVersion, raw.Get(), id, data, e.piece);
      first = second = nullptr;
      ASSERT_EQ(Cat()->GetEntryBlobs(id, &first, secondOut), S_OK);
      EXPECT_EQ(Hex(Vec(first)), Hex(macs[0])) << "plain-data MAC";
      EXPECT_EQ(Hex(Vec(second)), Hex(macs[1])) << "stored-data MAC";
      WQBSTR_Free(first);
      WQBSTR_Free(second);
      if (e.level == 0) {
        EXPECT_TRUE(RawBytes(raw.Get()) == stored) << "the stored bytes";
      }
    }
  }
}

// Damaged entries fail on the read that completes the checksum (or inflation)
// and mark the container's seal broken; data cut short is caught too.
TEST_F(EntryStreamTest, ChangedEmptiedOrCutDataFails) {
  struct Case {
    const char* what;
    uint32_t level;
    uint32_t macVersion;
    int change;  // 0 flip a byte, 1 empty the stream, 2 cut a unit and a half off
    // Read in one piece of the entry's size: the checksum is complete when
    // the count the catalogue (or the stored stream) gives is reached, so
    // that read fails, not a later one that finds the end.
    bool whole = false;
  };
  const Case cases[] = {
      {"plain checksum, a stored byte flipped", 0, 1, 0},
      {"stored checksum, a stored byte flipped", 0, 2, 0},
      {"compressed, stored checksum, flipped", 6, 2, 0},
      {"plain checksum, emptied", 0, 1, 1},
      {"plain checksum, cut", 0, 1, 2},
      {"stored checksum, cut", 0, 2, 2},
      {"compressed, plain checksum, cut", 6, 1, 2},
      {"plain checksum, flipped, read whole", 0, 1, 0, true},
      {"stored checksum, flipped, read whole", 0, 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_->compression = c.level;
    host_->sealBroken = false;
    UseMacVersion(c.macVersion);
    std::string data = Pattern(40000, 7);
    uint8_t id[16];
    WQComPtr<IStream> raw;
    NewEntry(data.size(), id, &raw);
    WriteEntry(c.macVersion, raw.Get(), id, data);
    std::string back;
    ASSERT_EQ(ReadEntry(c.macVersion, raw.Get(), id, &back), S_OK) << "untouched it reads";
    std::string stored = RawBytes(raw.Get());
    if (c.change == 0) {
      stored[stored.size() / 2] ^= 0x01;
    } else if (c.change == 1) {
      stored.clear();
    } else {
      stored.resize(stored.size() - 768);
    }
    SetRaw(raw.Get(), stored);
    if (c.whole) {
      WQComPtr<IStream> s = Open(c.macVersion, raw.Get(), id);
      back.assign(data.size(), '\0');
      uint32_t got = 0;
      EXPECT_EQ(s->Read(back.data(), static_cast<uint32_t>(back.size()), &got), E_YFS_SEAL_MISMATCH);
    } else {
      EXPECT_EQ(ReadEntry(c.macVersion, raw.Get(), id, &back), E_YFS_SEAL_MISMATCH);
    }
    if (c.level == 0) {
      EXPECT_TRUE(host_->sealBroken);
    }
  }
}

TEST_F(EntryStreamTest, DigestsAndLifetime) {
  host_->compression = 0;
  uint8_t id[16];
  WQComPtr<IStream> raw;
  NewEntry(5, id, &raw);
  WQComPtr<IStream> s = Open(2, raw.Get(), id);
  ASSERT_EQ(s->Write("hello", 5, nullptr), S_OK);
  WQComPtr<iYFSStreamInfo> info;
  ASSERT_EQ(s.As(&info), S_OK);
  WQBstr plain = reinterpret_cast<WQBstr>(1);
  WQBstr stored = reinterpret_cast<WQBstr>(1);
  uint32_t kind = 0;
  ASSERT_EQ(info->GetStreamInfo(&plain, &stored, &kind), S_OK);
  EXPECT_EQ(plain, nullptr) << "not finished yet";
  EXPECT_EQ(stored, nullptr);
  EXPECT_EQ(kind, 3u);
  info.Reset();
  s.Reset();

  // A stream that is never committed still lets its container go.
  uint32_t before = host_->AddRef();
  host_->Release();
  {
    WQComPtr<IStream> s2 = Open(0, raw.Get(), id);
    ASSERT_EQ(s2->Write("x", 1, nullptr), S_OK);
  }
  uint32_t after = host_->AddRef();
  host_->Release();
  EXPECT_EQ(after, before);

  WQComPtr<IStream> none = Open(0, raw.Get(), id);
  ASSERT_EQ(none.As(&info), S_OK);
  EXPECT_EQ(info->GetStreamInfo(&plain, &stored, nullptr), E_NOTFOUND) << "MAC version 0 keeps no checksums";
}

}  // namespace

}  // namespace entrystream_test
