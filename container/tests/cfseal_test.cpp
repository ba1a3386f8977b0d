// The seal of a whole compound file: python3 recomputes what we write from
// the file's bytes; any byte changed outside the seal area breaks it; the
// seal stream's placement, cancelling and refused records.
#include "cfstorage/cfapi.h"
#include "cfstorage/cfengine.h"
#include "cfstorage/cfobjects.h"
#include "container/wqcfseal.h"
#include "syncedbytes.h"
#include "yfshost.h"

namespace cfseal_test {

using namespace containertest;

namespace {

const wchar_t kSealName[] = L"~vyrCFSTG_PGI_SEAL_STREAM";

class CFSealTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    std::wstring path(file_.begin(), file_.end());
    ASSERT_EQ(WQSTG_CreateStorageFile(path.c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, root_.Put()), S_OK);
    Put(L"data", Pattern(3000000, 1));  // three blocks of 1 MiB and a part
    Put(L"small", "tiny");
  }
  void TearDown() override {
    root_.Reset();
    HostTest::TearDown();
  }

  void Put(const wchar_t* name, const std::string& bytes) {
    IStream* s = nullptr;
    root_->DestroyElement(name);
    ASSERT_EQ(root_->CreateStream(name, 0x12, 0, 0, &s), S_OK);
    uint32_t put = 0;
    ASSERT_EQ(s->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &put), S_OK);
    s->Release();
  }

  WQComPtr<iWQCFSTGSeal> New(uint32_t mode) {
    WQComPtr<iWQCFSTGSeal> s;
    EXPECT_EQ(WQYFS_CreateCFSTGSeal(s.Put()), S_OK);
    EXPECT_EQ(s->Init(mode, kSealName), S_OK);
    return s;
  }
  HRESULT Write(iWQCFSTGSeal* s, WQCFSealProgress p = nullptr, void* d = nullptr) {
    return s->WriteSeal(root_.Get(), host_->ca(), host_->key(), p, d);
  }
  HRESULT Verify(iWQCFSTGSeal* s) { return s->VerifySeal(root_.Get(), host_->ca(), host_->key(), nullptr, nullptr); }
  HRESULT VerifyFresh(uint32_t mode = 0) {
    auto s = New(mode);
    return mode == 0 ? Verify(s.Get())
                     : s->VerifySealKeyed(root_.Get(), host_->ca(), host_->key(), nullptr, nullptr);
  }

  std::string Python() {
    vyrtest::ProcessResult r =
        vyrtest::RunProcess({"/usr/bin/python3", vyrtest::SourceDir() + "/container/tests/peers/cfseal_check.py",
                             file_, "~vyrCFSTG_PGI_SEAL_STREAM", Hex(ContentKeyValue())});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Where the seal stream's data begins in the file.
  uint64_t SealOffset() {
    IStream* s = nullptr;
    EXPECT_EQ(root_->OpenStream(kSealName, nullptr, 0x10, 0, &s), S_OK);
    WQComPtr<IWQCFSTREAMMAPPING> map;
    EXPECT_EQ(s->QueryInterface(IWQCFSTREAMMAPPING::kIid, map.PutVoid()), S_OK);
    uint64_t at = 0, length = 0;
    EXPECT_EQ(map->GetContiguousRange(0, &at, &length), S_OK);
    s->Release();
    return at;
  }

  void Poke(uint64_t at, uint8_t mask) {
    WQComPtr<IWQCFSEQUENTIALSTORAGE> seq;
    ASSERT_EQ(root_.As(&seq), S_OK);
    uint8_t b = 0;
    uint32_t n = 0;
    ASSERT_EQ(seq->ReadAt(&b, 1, at, &n), S_OK);
    b ^= mask;
    ASSERT_EQ(seq->WriteAt(&b, 1, at, &n), S_OK);
  }

  vyrtest::TempDir dir_;
  std::string file_ = dir_ / "c.cf";
  WQComPtr<IStorage> root_;
};

TEST_F(CFSealTest, PythonRecomputesTheSealAndChangesBreakIt) {
  auto s = New(0);
  int calls = 0;
  auto progress = [](void* d, uint64_t done, uint64_t total, uint32_t block) -> HRESULT {
    ++*static_cast<int*>(d);
    return done <= total && block == WQCFSEAL_BLOCK_SIZE ? S_OK : E_FAIL;
  };
  ASSERT_EQ(Write(s.Get(), progress, &calls), S_OK);
  EXPECT_GE(calls, 4) << "once per block and once at the end";
  EXPECT_EQ(Python(), "match\n");
  EXPECT_EQ(Verify(s.Get()), S_OK);
  EXPECT_EQ(VerifyFresh(), S_OK) << "a new seal object loads the stored one";
  WQCFSealInfo info{};
  ASSERT_EQ(s->GetInfo(&info), S_OK);
  EXPECT_EQ(info.digestKind, 3u);
  EXPECT_EQ(info.state, WQSEAL_STATE_MATCH);
  EXPECT_NE(info.sealTime, 0u);

  // A byte of another stream, then a byte of the seal stream's zero padding.
  WQComPtr<IWQCFSEQUENTIALSTORAGE> seq;
  ASSERT_EQ(root_.As(&seq), S_OK);
  WQCFStorageInfo si{};
  ASSERT_EQ(seq->GetStorageInfo(&si), S_OK);
  for (uint64_t at : {si.mediumSize / 3, SealOffset() + 4000}) {
    Poke(at, 0x20);
    EXPECT_EQ(VerifyFresh(), E_SEAL_MISMATCH) << at;
    EXPECT_EQ(Python(), "differs\n");
    Poke(at, 0x20);
    EXPECT_EQ(VerifyFresh(), S_OK);
  }
  // Sealing again over the stored seal.
  Put(L"small", "changed");
  EXPECT_EQ(VerifyFresh(), E_SEAL_MISMATCH);
  ASSERT_EQ(Write(New(0).Get()), S_OK);
  EXPECT_EQ(VerifyFresh(), S_OK);
  EXPECT_EQ(Python(), "match\n");
}

TEST_F(CFSealTest, KeyedSeals) {
  auto s = New(1);
  EXPECT_EQ(Write(s.Get()), E_INVALIDARG) << "the other mode";
  ASSERT_EQ(s->WriteSealKeyed(root_.Get(), host_->ca(), host_->key(), nullptr, nullptr), S_OK);
  EXPECT_EQ(VerifyFresh(1), S_OK);
  EXPECT_EQ(VerifyFresh(0), E_SEAL_MISMATCH) << "a direct check of a keyed seal";
  Poke(100, 1);  // the header
  EXPECT_EQ(VerifyFresh(1), E_SEAL_MISMATCH);
}

TEST_F(CFSealTest, MissingEmptyAndPlacement) {
  EXPECT_EQ(VerifyFresh(), E_SEAL_NOTHING_TO_VERIFY) << "no seal stream";
  // An element of the first slot name is not ours: placing goes on.
  Put(L"KORVO_CFSTG_1", "someone else's");
  ASSERT_EQ(Write(New(0).Get()), S_OK);
  IStream* other = nullptr;
  ASSERT_EQ(root_->OpenStream(L"KORVO_CFSTG_1", nullptr, 0x10, 0, &other), S_OK);
  char b[32] = {};
  uint32_t n = 0;
  other->Read(b, sizeof b, &n);
  other->Release();
  EXPECT_EQ(std::string(b, n), "someone else's");
  EXPECT_EQ(root_->OpenStream(L"KORVO_CFSTG_2", nullptr, 0x10, 0, &other), static_cast<HRESULT>(0x80030002u));
  EXPECT_EQ(root_->OpenStream(L"KORVO_CFSTG_3", nullptr, 0x10, 0, &other), static_cast<HRESULT>(0x80030002u));

  // A seal stream whose header holds a 0 holds no seal: nothing verifies,
  // and a write seals as a first seal would (a writer that died between
  // making the stream and sealing leaves one). One that fits is kept where
  // it is; a stream too small for a seal is made anew.
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode == 0 ? "direct" : "keyed");
    ASSERT_EQ(root_->DestroyElement(kSealName), S_OK);
    auto sealed = New(mode);
    ASSERT_EQ(mode == 0 ? Write(sealed.Get()) : sealed->WriteSealKeyed(root_.Get(), host_->ca(), host_->key(), nullptr, nullptr),
              S_OK);
    const uint64_t at = SealOffset();
    for (uint64_t i = 0; i < 8; ++i) {
      uint8_t b = 0;
      uint32_t n = 0;
      WQComPtr<IWQCFSEQUENTIALSTORAGE> seq;
      ASSERT_EQ(root_.As(&seq), S_OK);
      ASSERT_EQ(seq->WriteAt(&b, 1, at + i, &n), S_OK);
    }
    EXPECT_EQ(VerifyFresh(mode), E_SEAL_NOTHING_TO_VERIFY);
    auto again = New(mode);
    ASSERT_EQ(mode == 0 ? Write(again.Get()) : again->WriteSealKeyed(root_.Get(), host_->ca(), host_->key(), nullptr, nullptr),
              S_OK);
    EXPECT_EQ(SealOffset(), at) << "kept in place";
    EXPECT_EQ(VerifyFresh(mode), S_OK);
    if (mode == 0) {
      EXPECT_EQ(Python(), "match\n");
    }
  }
  for (size_t size : {size_t{100}, size_t{5000}}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(root_->DestroyElement(kSealName), S_OK);
    Put(kSealName, std::string(size, '\0'));
    EXPECT_EQ(VerifyFresh(), E_SEAL_NOTHING_TO_VERIFY);
    ASSERT_EQ(Write(New(0).Get()), S_OK);
    EXPECT_EQ(VerifyFresh(), S_OK);
    EXPECT_EQ(Python(), "match\n");
  }
}

TEST_F(CFSealTest, Cancelling) {
  auto cancel = [](void* d, uint64_t done, uint64_t, uint32_t) -> HRESULT {
    return done >= *static_cast<uint64_t*>(d) ? E_CANCEL : S_OK;
  };
  uint64_t after = WQCFSEAL_BLOCK_SIZE;
  EXPECT_EQ(Write(New(0).Get(), cancel, &after), E_CANCEL);
  IStream* s = nullptr;
  EXPECT_EQ(root_->OpenStream(kSealName, nullptr, 0x10, 0, &s), static_cast<HRESULT>(0x80030002u))
      << "a first seal cancelled leaves no stream";
  ASSERT_EQ(Write(New(0).Get()), S_OK);
  EXPECT_EQ(Write(New(0).Get(), cancel, &after), E_CANCEL);
  EXPECT_EQ(VerifyFresh(), E_SEAL_MISMATCH) << "a zero seal value stays behind";
}

// Once a seal is written, the disk holds it and all it vouches for: nothing
// of the file, the last header or the seal record, was written after the
// last sync, so a power loss cannot leave a header the seal does not cover
// or the old seal over new content.
TEST_F(CFSealTest, AWrittenSealIsOnTheDisk) {
  cfengine::g_commitSync = syncedbytes::KeepAndSync;
  for (const char* when : {"a first seal", "a seal after a change"}) {
    SCOPED_TRACE(when);
    syncedbytes::g_atLastSync.clear();
    ASSERT_EQ(Write(New(0).Get()), S_OK);
    EXPECT_TRUE(vyrtest::ReadFile(file_) == syncedbytes::g_atLastSync) << "written after the last sync";
    EXPECT_EQ(Python(), "match\n");
    Put(L"small", "changed");
  }
  cfengine::g_commitSync = fdatasync;
}

// Records with settings this reader does not hold.
TEST_F(CFSealTest, RefusedRecords) {
  ASSERT_EQ(Write(New(0).Get()), S_OK);
  uint64_t at = SealOffset();
  WQComPtr<IWQCFSEQUENTIALSTORAGE> seq;
  ASSERT_EQ(root_.As(&seq), S_OK);
  std::string area(400, '\0');
  uint32_t n = 0;
  ASSERT_EQ(seq->ReadAt(area.data(), 400, at, &n), S_OK);
  struct Case {
    const char* what;
    std::string element;  // the settings element as written
    std::string changed;
    HRESULT result;
  };
  const std::string two("\x80\x23\x02\x00\x00\x00\x00\x04\x00\x00\x00\x02", 12);
  const std::string block("\x80\x22\x02\x00\x00\x00\x00\x04\x00\x10\x00\x00", 12);
  const Case cases[] = {
      {"0x8023 holds 3", two, std::string("\x80\x23\x02\x00\x00\x00\x00\x04\x00\x00\x00\x03", 12), E_VERSION},
      {"block size 0", block, std::string("\x80\x22\x02\x00\x00\x00\x00\x04\x00\x00\x00\x00", 12), E_VERSION},
      {"another header version", std::string("\x01\x00\x00\x00", 4), std::string("\x02\x00\x00\x00", 4),
       E_VERSION},
  };
  for (const Case& c : cases) {
    size_t where = area.find(c.element);
    ASSERT_NE(where, std::string::npos) << c.what;
    std::string bad = area;
    bad.replace(where, c.changed.size(), c.changed);
    ASSERT_EQ(seq->WriteAt(bad.data(), 400, at, &n), S_OK);
    EXPECT_EQ(VerifyFresh(), c.result) << c.what;
    ASSERT_EQ(seq->WriteAt(area.data(), 400, at, &n), S_OK);
    EXPECT_EQ(VerifyFresh(), S_OK) << c.what;
  }
}

// A seal stream whose data starts exactly where a block starts: the seal area
// is masked in the block that begins there. (4096-byte sectors: with 512-byte
// ones the FAT sector at sector 2048 keeps any stream from starting at 1 MiB
// in one run.)
TEST_F(CFSealTest, SealAreaAtABlockStart) {
  uint64_t filler = 700000;
  uint64_t at = 0;
  for (int tries = 0; tries < 20; ++tries) {
    root_.Reset();
    std::wstring path(file_.begin(), file_.end());
    ASSERT_EQ(WQSTG_CreateStorageFile(path.c_str(), WQCFB_CREATE_ALWAYS | 0x02, IID_IStorage, root_.Put()), S_OK);
    Put(L"filler", Pattern(filler, 3));
    ASSERT_EQ(Write(New(0).Get()), S_OK);
    at = SealOffset();
    if (at % WQCFSEAL_BLOCK_SIZE == 0) {
      break;
    }
    // Move the seal stream to the nearer block start; the FAT sectors that
    // come and go with the filler make this take a few rounds.
    uint64_t rem = at % WQCFSEAL_BLOCK_SIZE;
    filler = rem <= WQCFSEAL_BLOCK_SIZE / 2 ? filler - rem : filler + (WQCFSEAL_BLOCK_SIZE - rem);
  }
  ASSERT_EQ(at % WQCFSEAL_BLOCK_SIZE, 0u) << at;
  EXPECT_EQ(VerifyFresh(), S_OK);
  EXPECT_EQ(Python(), "match\n");
  Poke(at - 1, 0x80);  // the last byte of the block before
  EXPECT_EQ(VerifyFresh(), E_SEAL_MISMATCH);
}

}  // namespace

}  // namespace cfseal_test
