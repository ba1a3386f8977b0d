// The shared vector files for the block-cipher modes, run through the one
// vector harness on every CPU path.
#include <cstring>

#include "cipher_test_util.h"
#include "modes/keywrap_core.h"
#include "wycheproof.h"

namespace cipher_wycheproof_test {

namespace {

using cctest::Bytes;
using cctest::CipherKey;
using cctest::PtrOrNull;
using cctest::ToHex;
using vyrtest::wycheproof::File;
using WTest = vyrtest::wycheproof::Test;

uint32_t Len(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

class Vectors : public cctest::CpuPathTest {};

// CBC with PKCS#7 padding: valid vectors both ways, every invalid one
// refused on decryption with the output left alone.
void RunCbcPad(const char* file, const WQCC_CipherDesc* desc) {
  File f;
  ASSERT_TRUE(vyrtest::wycheproof::Load(file, &f));
  size_t run = 0;
  for (const auto& group : f.groups) {
    for (const WTest& t : group.tests) {
      SCOPED_TRACE(t.Describe());
      CipherKey key(desc, t.Bytes("key"));
      const Bytes iv = t.Bytes("iv");
      const Bytes msg = t.Bytes("msg");
      const Bytes ct = t.Bytes("ct");
      if (t.expectValid()) {
        Bytes out(msg.size() + 16);
        uint32_t n = (Len(msg) / 16 + 1) * 16;
        if (msg.empty()) {
          // An empty message is refused rather than padded.
          EXPECT_EQ(WQCC_CbcPadEncrypt(desc, key.get(), out.data(), 0, iv.data(), Len(iv), out.data(), &n), WQCC_ARG);
        } else {
          ASSERT_EQ(WQCC_CbcPadEncrypt(desc, key.get(), msg.data(), Len(msg), iv.data(), Len(iv), out.data(), &n),
                    WQCC_OK);
          EXPECT_EQ(ToHex(out.data(), n), ToHex(ct));
        }
      }
      Bytes dst(ct.size() + 16, 0xEE);
      uint32_t cap = Len(ct);
      const WQCC_Status st =
          WQCC_CbcPadDecrypt(desc, key.get(), PtrOrNull(ct), Len(ct), iv.data(), Len(iv), dst.data(), &cap);
      if (t.expectValid()) {
        ASSERT_EQ(st, WQCC_OK);
        EXPECT_EQ(ToHex(dst.data(), cap), ToHex(msg));
      } else {
        EXPECT_TRUE(st == WQCC_DATA || (ct.empty() && st == WQCC_ARG)) << st;
        EXPECT_EQ(dst, Bytes(ct.size() + 16, 0xEE));
      }
      ++run;
    }
  }
  EXPECT_EQ(run, f.TestCount());
}

TEST_P(Vectors, AesCbcPkcs5) { RunCbcPad("aes_cbc_pkcs5_test.json", &WQCC_AesCipherDescriptor); }
TEST_P(Vectors, AriaCbcPkcs5) { RunCbcPad("aria_cbc_pkcs5_test.json", &WQCC_AriaCipherDescriptor); }

// GCM: 96-bit IVs are checked both ways; other IV lengths are outside what
// the mode accepts and must be refused as arguments.
void RunGcm(const char* file, const WQCC_CipherDesc* desc) {
  File f;
  ASSERT_TRUE(vyrtest::wycheproof::Load(file, &f));
  size_t checked = 0;
  for (const auto& group : f.groups) {
    for (const WTest& t : group.tests) {
      SCOPED_TRACE(t.Describe());
      CipherKey key(desc, t.Bytes("key"));
      const Bytes iv = t.Bytes("iv");
      const Bytes aad = t.Bytes("aad");
      const Bytes msg = t.Bytes("msg");
      const Bytes ct = t.Bytes("ct");
      const Bytes tag = t.Bytes("tag");
      Bytes out(msg.size() + 1, 0xEE);
      Bytes ourTag(16, 0xEE);
      const WQCC_Status enc = WQCC_GcmEncrypt(desc, key.get(), PtrOrNull(msg), Len(msg), PtrOrNull(aad), Len(aad),
                                              PtrOrNull(iv), Len(iv), out.data(), ourTag.data(), 16);
      Bytes plain(ct.size() + 1, 0xEE);
      const WQCC_Status dec = WQCC_GcmDecrypt(desc, key.get(), PtrOrNull(ct), Len(ct), tag.data(), Len(tag),
                                              PtrOrNull(aad), Len(aad), PtrOrNull(iv), Len(iv), plain.data());
      if (iv.size() != 12 || tag.size() != 16) {
        EXPECT_EQ(enc, WQCC_ARG);
        EXPECT_EQ(dec, WQCC_ARG);
        EXPECT_EQ(plain, Bytes(ct.size() + 1, 0xEE));
        continue;
      }
      ++checked;
      ASSERT_EQ(enc, WQCC_OK);
      if (t.expectValid()) {
        EXPECT_EQ(ToHex(out.data(), msg.size()), ToHex(ct));
        EXPECT_EQ(ToHex(ourTag), ToHex(tag));
        ASSERT_EQ(dec, WQCC_OK);
        EXPECT_EQ(ToHex(plain.data(), ct.size()), ToHex(msg));
      } else {
        EXPECT_EQ(dec, WQCC_DATA);
        EXPECT_EQ(plain, Bytes(ct.size() + 1, 0xEE));
      }
    }
  }
  EXPECT_GT(checked, f.TestCount() / 2);
}

TEST_P(Vectors, AesGcm) { RunGcm("aes_gcm_test.json", &WQCC_AesCipherDescriptor); }
TEST_P(Vectors, AriaGcm) { RunGcm("aria_gcm_test.json", &WQCC_AriaCipherDescriptor); }
TEST_P(Vectors, SeedGcm) { RunGcm("seed_gcm_test.json", &WQCC_SeedCipherDescriptor); }

// Key wrap with padding: wrapping reproduces every valid vector, unwrapping
// gives the key back, and every invalid blob is refused with nothing written.
void RunKwp(const char* file, const WQCC_CipherDesc* desc) {
  File f;
  ASSERT_TRUE(vyrtest::wycheproof::Load(file, &f));
  for (const auto& group : f.groups) {
    for (const WTest& t : group.tests) {
      SCOPED_TRACE(t.Describe());
      CipherKey key(desc, t.Bytes("key"));
      const Bytes msg = t.Bytes("msg");
      const Bytes ct = t.Bytes("ct");
      if (t.expectValid()) {
        Bytes out(msg.size() + 16);
        uint32_t n = Len(out);
        ASSERT_EQ(WQCC_KwpWrap(desc, key.get(), msg.data(), Len(msg), out.data(), &n), WQCC_OK);
        EXPECT_EQ(ToHex(out.data(), n), ToHex(ct));
      }
      Bytes dst(ct.size() + 8, 0xEE);
      uint32_t cap = Len(dst);
      const WQCC_Status st = WQCC_KwpUnwrap(nullptr, desc, key.get(), PtrOrNull(ct), Len(ct), dst.data(), &cap);
      if (t.expectValid()) {
        ASSERT_EQ(st, WQCC_OK);
        EXPECT_EQ(ToHex(dst.data(), cap), ToHex(msg));
      } else {
        EXPECT_EQ(st, WQCC_DATA);
        EXPECT_EQ(dst, Bytes(ct.size() + 8, 0xEE));
      }
    }
  }
}

TEST_P(Vectors, AesKwp) { RunKwp("aes_kwp_test.json", &WQCC_AesCipherDescriptor); }
TEST_P(Vectors, AriaKwp) { RunKwp("aria_kwp_test.json", &WQCC_AriaCipherDescriptor); }

// Plain key wrap (RFC 3394 with A6A6A6A6A6A6A6A6) drives the wrapping
// process that key wrap with padding is built on: valid vectors both ways;
// for blobs of a length the process takes, a modified integrity value or
// ciphertext must not unwrap to the default integrity value.
void RunWrap(const char* file, const WQCC_CipherDesc* desc) {
  File f;
  ASSERT_TRUE(vyrtest::wycheproof::Load(file, &f));
  const Bytes iv(8, 0xA6);
  size_t valid = 0;
  size_t refused = 0;
  for (const auto& group : f.groups) {
    for (const WTest& t : group.tests) {
      SCOPED_TRACE(t.Describe());
      CipherKey key(desc, t.Bytes("key"));
      const Bytes msg = t.Bytes("msg");
      const Bytes ct = t.Bytes("ct");
      if (t.acceptable()) {
        continue;  // the single-block form for 8-byte keys is not this process
      }
      if (t.expectValid()) {
        Bytes buffer = iv;
        buffer.insert(buffer.end(), msg.begin(), msg.end());
        ASSERT_EQ(wqcc::KeyWrapProcess(desc, key.get(), buffer.data(), Len(buffer) / 8), WQCC_OK);
        EXPECT_EQ(ToHex(buffer), ToHex(ct));
        ++valid;
      }
      if (ct.size() < 24 || ct.size() % 8 != 0) {
        EXPECT_FALSE(t.expectValid());
        continue;
      }
      Bytes buffer = ct;
      ASSERT_EQ(wqcc::KeyUnwrapProcess(desc, key.get(), buffer.data(), Len(buffer) / 8), WQCC_OK);
      const bool intact = memcmp(buffer.data(), iv.data(), 8) == 0;
      EXPECT_EQ(intact, t.expectValid());
      if (t.expectValid()) {
        EXPECT_EQ(ToHex(buffer.data() + 8, msg.size()), ToHex(msg));
      } else {
        ++refused;
      }
    }
  }
  EXPECT_GT(valid, 0u);
  EXPECT_GT(refused, 0u);
}

TEST_P(Vectors, AesWrap) { RunWrap("aes_wrap_test.json", &WQCC_AesCipherDescriptor); }
TEST_P(Vectors, AriaWrap) { RunWrap("aria_wrap_test.json", &WQCC_AriaCipherDescriptor); }
TEST_P(Vectors, SeedWrap) { RunWrap("seed_wrap_test.json", &WQCC_SeedCipherDescriptor); }

// XTS: the key is the data key followed by the tweak key; the tweak is the
// little-endian unit number, so tweaks beyond 64 bits are not expressible.
TEST_P(Vectors, AesXts) {
  File f;
  ASSERT_TRUE(vyrtest::wycheproof::Load("aes_xts_test.json", &f));
  size_t checked = 0;
  for (const auto& group : f.groups) {
    for (const WTest& t : group.tests) {
      SCOPED_TRACE(t.Describe());
      const Bytes both = t.Bytes("key");
      const Bytes iv = t.Bytes("iv");
      const Bytes msg = t.Bytes("msg");
      const Bytes ct = t.Bytes("ct");
      ASSERT_TRUE(t.expectValid());
      if (iv.size() > 8) {
        continue;
      }
      uint8_t unitBytes[8] = {};
      memcpy(unitBytes, iv.data(), iv.size());
      uint64_t unit = 0;
      for (int i = 7; i >= 0; --i) {
        unit = (unit << 8) | unitBytes[i];
      }
      const size_t half = both.size() / 2;
      CipherKey dataKey(&WQCC_AesCipherDescriptor, Bytes(both.begin(), both.begin() + half));
      CipherKey tweakKey(&WQCC_AesCipherDescriptor, Bytes(both.begin() + half, both.end()));
      Bytes out(msg.size());
      const WQCC_Status st = WQCC_XtsEncrypt(&WQCC_AesCipherDescriptor, dataKey.get(), tweakKey.get(), unit,
                                             msg.data(), out.data(), Len(msg));
      if (msg.size() < 16) {
        EXPECT_EQ(st, WQCC_ARG);
        continue;
      }
      ASSERT_EQ(st, WQCC_OK);
      EXPECT_EQ(ToHex(out), ToHex(ct));
      ASSERT_EQ(WQCC_XtsDecrypt(&WQCC_AesCipherDescriptor, dataKey.get(), tweakKey.get(), unit, ct.data(),
                                out.data(), Len(ct)),
                WQCC_OK);
      EXPECT_EQ(out, msg);
      ++checked;
    }
  }
  EXPECT_GT(checked, f.TestCount() * 3 / 4);
}

CCTEST_CPU_PATHS(Vectors);

}  // namespace

}  // namespace cipher_wycheproof_test
