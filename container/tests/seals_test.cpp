// The seal set: records compared with records written by hand from their
// fields, the refusals of Load, and copies handed out by the getters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "container/wqseal.h"
#include "cryptoaccess/wqca.h"
#include "container/wqyfsseals.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "tlvfields.h"

namespace seals_test {

using tlvfields::Bytes;
using tlvfields::Fill;
using tlvfields::Record;

namespace {

// The check is an EXPECT because gtest's ASSERT macros return without a value and so compile only
// in void functions.
WQComPtr<iYFSSeals> NewSeals() {
  WQComPtr<iYFSSeals> s;
  EXPECT_EQ(WQYFS_CreateSeals(s.Put()), S_OK);
  return s;
}

// Save hands its buffer over to the caller, who must release it with free. The bytes are copied
// into a vector first, so the tests can compare whole records with ==.
Bytes Save(iYFSSeals* s) {
  uint8_t* p = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(s->Save(&p, &n), S_OK);
  Bytes out(p, p + n);
  free(p);
  return out;
}

// Takes ownership of b and frees it, so a string passed here must not be used again. Null and a
// zero-length string both come back as empty Bytes; a test that cares about the difference has to
// check the pointer itself first.
Bytes Vec(WQBstr b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b);
  Bytes out = b == nullptr ? Bytes() : Bytes(p, p + WQBSTR_ByteLen(b));
  WQBSTR_Free(b);
  return out;
}

// Lets the tests pick a seal by number: 0 is the control file, 1 the catalogue, and any other
// value the watermark. d is the digest and m its MAC.
HRESULT Set(iYFSSeals* s, int which, const Bytes& d, const Bytes& m) {
  auto n = [](const Bytes& b) { return static_cast<uint32_t>(b.size()); };
  switch (which) {
    case 0:
      return s->SetControlFileSeal(d.data(), n(d), m.data(), n(m));
    case 1:
      return s->SetCatalogSeal(d.data(), n(d), m.data(), n(m));
    default:
      return s->SetWatermarkSeal(d.data(), n(d), m.data(), n(m));
  }
}

TEST(SealSet, NewSetSavesVersionKindAndFourEmptyBlobs) {
  auto s = NewSeals();
  EXPECT_EQ(s->GetDigestKind(), 3u);
  // The comparison is byte for byte, so the order of the fields counts as well as their values. An
  // empty blob still writes its 8-byte header: two numbers of 12 bytes and four empty blobs of 8
  // make a record of 56 bytes.
  Record want;
  want.U32(0x8010, 1).U32(0x8011, 3).Blob(0x8012, Bytes()).Blob(0x8013, Bytes()).Blob(0x8014, Bytes()).Blob(
      0x8015, Bytes());
  EXPECT_EQ(Save(s.Get()), want.bytes());
  WQBstr d = nullptr;
  WQBstr m = nullptr;
  ASSERT_EQ(s->GetCatalogSeal(&d, &m), S_OK);
  // A catalogue seal that was never set reads as two empty strings with S_OK, whereas an absent
  // watermark seal is E_NOTFOUND.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(WQBSTR_ByteLen(d), 0u);
  EXPECT_EQ(WQBSTR_ByteLen(m), 0u);
  WQBSTR_Free(d);
  WQBSTR_Free(m);
  EXPECT_EQ(s->GetWatermarkSeal(&d, &m), E_NOTFOUND);
  EXPECT_EQ(WQYFS_CreateSeals(nullptr), E_INVALIDARG);
}

TEST(SealSet, FullSetMatchesFieldsAndLoadsBack) {
  // The six fills cover separate byte ranges (1 to 32, 40 to 71, up to 200 to 231), so a digest
  // swapped with its MAC, or one seal with another, cannot compare equal.
  const Bytes cd = Fill(32, 1), cm = Fill(32, 40), gd = Fill(32, 80), gm = Fill(32, 120), wd = Fill(32, 160),
              wm = Fill(32, 200);
  auto s = NewSeals();
  ASSERT_EQ(Set(s.Get(), 0, cd, cm), S_OK);
  ASSERT_EQ(Set(s.Get(), 1, gd, gm), S_OK);
  ASSERT_EQ(Set(s.Get(), 2, wd, wm), S_OK);
  Record want;
  // The watermark pair comes last in the record although its tags, 22 and 23, are the smallest
  // numbers.
  want.U32(0x8010, 1).U32(0x8011, 3).Blob(0x8012, cd).Blob(0x8013, cm).Blob(0x8014, gd).Blob(0x8015, gm).Blob(
      22, wd).Blob(23, wm);
  const Bytes record = Save(s.Get());
  EXPECT_EQ(record, want.bytes());

  auto back = NewSeals();
  ASSERT_EQ(back->Load(record.data(), static_cast<uint32_t>(record.size())), S_OK);
  WQBstr d = nullptr;
  WQBstr m = nullptr;
  ASSERT_EQ(back->GetControlFileSeal(&d, &m), S_OK);
  EXPECT_EQ(Vec(d), cd);
  EXPECT_EQ(Vec(m), cm);
  // Either out pointer may be null when the caller wants only one half of the pair.
  ASSERT_EQ(back->GetCatalogSeal(&d, nullptr), S_OK);
  EXPECT_EQ(Vec(d), gd);
  ASSERT_EQ(back->GetWatermarkSeal(nullptr, &m), S_OK);
  EXPECT_EQ(Vec(m), wm);
  EXPECT_EQ(Save(back.Get()), record);

  // Clearing the watermark seal drops tags 22 and 23 again.
  back->ClearWatermarkSeal();
  EXPECT_EQ(back->GetWatermarkSeal(&d, &m), E_NOTFOUND);
  Record without;
  without.U32(0x8010, 1).U32(0x8011, 3).Blob(0x8012, cd).Blob(0x8013, cm).Blob(0x8014, gd).Blob(0x8015, gm);
  EXPECT_EQ(Save(back.Get()), without.bytes());
}

TEST(SealSet, LoadRefusesWhatItCannotRead) {
  // The blobs are 4 bytes long, so the accepted cases also show that Load does not insist on the
  // 32 bytes of a SHA-256 digest.
  auto base = [](uint32_t version, uint32_t kind) {
    Record r;
    r.U32(0x8010, version).U32(0x8011, kind).Blob(0x8012, Fill(4, 1)).Blob(0x8013, Fill(4, 2)).Blob(
        0x8014, Fill(4, 3)).Blob(0x8015, Fill(4, 4));
    return r;
  };
  Record noCatalogMac;
  noCatalogMac.U32(0x8010, 1).U32(0x8011, 3).Blob(0x8012, Fill(4, 1)).Blob(0x8013, Fill(4, 2)).Blob(0x8014,
                                                                                                     Fill(4, 3));
  // In the case with a watermark digest only, tag 22 comes without tag 23. Load accepts the
  // record, yet the loop below expects E_NOTFOUND for the watermark seal: half a pair does not
  // count as one.
  struct Case {
    const char* what;
    Bytes record;
    HRESULT want;
  } cases[] = {
      {"version 1, kind 3", base(1, 3).bytes(), S_OK},
      {"version 0", base(0, 3).bytes(), S_OK},
      {"version 2", base(2, 3).bytes(), E_YFS_SEAL_VERSION},
      {"SHA-1 digests", base(1, 2).bytes(), E_YFS_SEAL_DIGEST_KIND},
      {"SHA-512 digests", base(1, 4).bytes(), E_YFS_SEAL_DIGEST_KIND},
      {"catalogue MAC missing", noCatalogMac.bytes(), E_WQTLV_TOO_FEW},
      {"watermark digest only", base(1, 3).Blob(22, Fill(4, 9)).bytes(), S_OK},
      {"empty", Bytes(), E_INVALID_DATA},
  };
  for (const Case& c : cases) {
    auto s = NewSeals();
    // The set starts with a watermark seal and kind 4, neither of which a new set has, so anything
    // Load failed to clear would show afterwards.
    ASSERT_EQ(Set(s.Get(), 2, Fill(3, 7), Fill(3, 8)), S_OK);
    s->SetDigestKind(4);
    const HRESULT hr = s->Load(c.record.empty() ? nullptr : c.record.data(), static_cast<uint32_t>(c.record.size()));
    EXPECT_EQ(hr, c.want) << c.what;
    // Whatever happened, the set was cleared first: the old watermark seal
    // is gone and the kind is back to 3.
    WQBstr d = nullptr;
    WQBstr m = nullptr;
    EXPECT_EQ(s->GetWatermarkSeal(&d, &m), E_NOTFOUND) << c.what;
    EXPECT_EQ(s->GetDigestKind(), 3u) << c.what;
    if (hr == S_OK) {
      ASSERT_EQ(s->GetControlFileSeal(&d, &m), S_OK);
      EXPECT_EQ(Vec(d), Fill(4, 1)) << c.what;
      EXPECT_EQ(Vec(m), Fill(4, 2)) << c.what;
    }
  }
}

TEST(SealSet, SettersReplaceBothBlobsAndCopy) {
  auto s = NewSeals();
  Bytes d = Fill(20, 1);
  ASSERT_EQ(Set(s.Get(), 0, d, Fill(20, 50)), S_OK);
  d[0] = 0xFF;  // the set holds its own copy
  // Setting the catalogue seal in between shows that it leaves the control file pair alone.
  ASSERT_EQ(Set(s.Get(), 1, Bytes(), Fill(2, 9)), S_OK);
  WQBstr gd = nullptr;
  WQBstr gm = nullptr;
  ASSERT_EQ(s->GetControlFileSeal(&gd, &gm), S_OK);
  EXPECT_EQ(Vec(gd), Fill(20, 1));
  EXPECT_EQ(Vec(gm), Fill(20, 50));
  // The new blobs are shorter than the old ones, 2 bytes against 20, so a leftover tail would be
  // noticed.
  ASSERT_EQ(Set(s.Get(), 0, Fill(2, 3), Fill(2, 4)), S_OK);
  ASSERT_EQ(s->GetControlFileSeal(&gd, &gm), S_OK);
  EXPECT_EQ(Vec(gd), Fill(2, 3));
  EXPECT_EQ(Vec(gm), Fill(2, 4));
  // A watermark pair with an empty digest still counts as present.
  ASSERT_EQ(Set(s.Get(), 2, Bytes(), Fill(2, 4)), S_OK);
  EXPECT_EQ(s->GetWatermarkSeal(&gd, &gm), S_OK);
  EXPECT_EQ(Vec(gd), Bytes());
  EXPECT_EQ(Vec(gm), Fill(2, 4));
}

// A keyed MAC that knows only the ids it is given and answers with the id
// it used; it records every id asked for.
class MacIds : public CWQInternalComRootTpl<MacIds>, public virtual IWQCA7 {
 public:
  using Interfaces = WQInterfaces<MacIds, IWQCA7>;
  std::vector<uint32_t> known;
  HRESULT unknown = E_WQ_CRYPTO_MECH_INVALID;  // the answer to another id
  std::vector<uint32_t> asked;
  // Computing a seal MAC needs none of the key calls, so they only refuse.
  HRESULT GenerateMacKey(uint32_t, uint32_t, const uint8_t*, uint64_t*) override { return E_NOTIMPL; }
  HRESULT WrapKey(uint64_t, uint64_t, uint32_t, WQBstr*, WQBstr*) override { return E_NOTIMPL; }
  HRESULT UnwrapKey(uint64_t, uint32_t, const WQBstr, const WQBstr, uint32_t, const uint8_t*, uint64_t*) override {
    return E_NOTIMPL;
  }
  HRESULT ComputeHmac(uint64_t, uint32_t macId, const WQBstr, WQBstr* out) override {
    // The id is noted before the lookup, so refused ids are listed too. A refusal leaves out
    // untouched.
    asked.push_back(macId);
    if (std::find(known.begin(), known.end(), macId) == known.end()) {
      return unknown;
    }
    const uint8_t id = static_cast<uint8_t>(macId);
    *out = WQBSTR_AllocBytes(&id, 1);
    return S_OK;
  }
};

// A seal MAC of digest kind k is asked for with id k + 49 and, when the
// crypto access does not know that id, with the older id of the same HMAC.
TEST(SealMacs, TheOlderMacIdIsTheFallback) {
  struct Case {
    uint32_t kind;
    std::vector<uint32_t> known;
    HRESULT result;
    std::vector<uint32_t> asked;
    HRESULT unknown = E_WQ_CRYPTO_MECH_INVALID;
  };
  // Kind 3 asks for 52 and then 32. Kinds 1 and 5 are refused with nothing asked, even though the
  // ids the same sums would give (50 and 30, 54 and 34) are known here.
  const Case cases[] = {
      {WQSEAL_DIGEST_SHA1, {51, 31}, S_OK, {51}},
      {WQSEAL_DIGEST_SHA256, {32}, S_OK, {52, 32}},
      {WQSEAL_DIGEST_SHA512, {33}, S_OK, {53, 33}},
      {WQSEAL_DIGEST_SHA256, {}, E_WQ_CRYPTO_MECH_INVALID, {52, 32}},
      // Only an unknown id leads to the fallback.
      {WQSEAL_DIGEST_SHA256, {32}, E_FAIL, {52}, E_FAIL},
      {1, {30, 50}, E_WQ_CRYPTO_MECH_INVALID, {}},
      {5, {34, 54}, E_WQ_CRYPTO_MECH_INVALID, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The reference taken here is given back at the end of the loop body. The checks in between
    // are EXPECTs, so a failing case still gets there.
    auto* ca = new MacIds();
    ca->AddRef();
    ca->known = c.known;
    ca->unknown = c.unknown;
    WQBstr data = WQBSTR_AllocBytes("digest", 6);
    WQBstr mac = nullptr;
    EXPECT_EQ(WQSEAL_ComputeSealMac(static_cast<IWQCA7*>(ca), 7, c.kind, data, &mac), c.result);
    EXPECT_EQ(ca->asked, c.asked);
    if (c.result == S_OK) {
      // The MAC is the single byte of the id that answered, which is the last one asked: 32 after
      // {52, 32}.
      EXPECT_EQ(Vec(mac), Bytes{static_cast<uint8_t>(c.asked.back())});
    } else {
      EXPECT_EQ(mac, nullptr);
    }
    WQBSTR_Free(data);
    ca->Release();
  }
}

}  // namespace

}  // namespace seals_test
