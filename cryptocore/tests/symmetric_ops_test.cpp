// Symmetric entries through the provider table: output lengths and result
// codes, one-shot modes and GCM against OpenSSL, data units against a model
// built from OpenSSL's block operations, and key generation.
#include <openssl/evp.h>

#include <random>

#include <gtest/gtest.h>

#include "cipher_test_util.h"
#include "cryptocore/symmetric.h"
#include "provider_test_util.h"

namespace symmetric_ops_test {

namespace {

using cctest::Bytes;
using cctest::Pattern;
using cctest::ProviderTest;

constexpr uint32_t Mech(uint32_t variant, uint32_t algorithm) { return WQCC_Mechanism(variant, algorithm); }

const uint32_t kAesCbc = Mech(WQCC_VAR_CBC, WQCC_ALG_AES);
const uint32_t kAesEcb = Mech(WQCC_VAR_ECB, WQCC_ALG_AES);
const uint32_t kAesCbcPad = Mech(WQCC_VAR_CBC_PAD, WQCC_ALG_AES);
const uint32_t kAesCbcStream = Mech(WQCC_VAR_CBC_STREAM, WQCC_ALG_AES);
const uint32_t kAesCts = Mech(WQCC_VAR_CBC_CTS, WQCC_ALG_AES);
const uint32_t kAesCtsUnit = Mech(WQCC_VAR_CBC_CTS_UNIT, WQCC_ALG_AES);
const uint32_t kAesXts = Mech(WQCC_VAR_XTS, WQCC_ALG_AES);
const uint32_t kAesGcm = Mech(WQCC_VAR_GCM, WQCC_ALG_AES);

// ---------------------------------------------------------------------------
// An independent model of the modes over OpenSSL's block operations.

const char* EcbName(size_t keyLength) {
  // Lengths other than 16 and 24 are taken as AES-256, so a wrong key length is not noticed here.
  return keyLength == 16 ? "AES-128-ECB" : keyLength == 24 ? "AES-192-ECB" : "AES-256-ECB";
}
const char* CbcName(size_t keyLength) {
  return keyLength == 16 ? "AES-128-CBC" : keyLength == 24 ? "AES-192-CBC" : "AES-256-CBC";
}

// The model only encrypts. Decryption is tested by recovering the input from ciphertext that has
// already been compared with the model.
struct Model {
  Bytes key;  // AES, or triple DES when des is set
  bool des = false;

  size_t b() const { return des ? 8 : 16; }
  Bytes Ecb(const Bytes& block) const {
    return cctest::OpenSslCrypt(des ? "DES-EDE3-ECB" : EcbName(key.size()), key, {}, block, true);
  }
  // OpenSSL gets whole blocks only, so callers cut or pad first. Empty input returns at once,
  // which CbcStream needs when the data is shorter than a block.
  Bytes Cbc(const Bytes& iv, const Bytes& in) const {
    return in.empty() ? Bytes{} : cctest::OpenSslCrypt(des ? "DES-EDE3-CBC" : CbcName(key.size()), key, iv, in, true);
  }
  // The unit number is XORed in little-endian order into the first 8 bytes of the base IV, and the
  // result is encrypted. Unit 0x0102 changes iv[0] by 02 and iv[1] by 01. With 16-byte blocks the
  // upper half of the base IV goes in unchanged; with DES the number covers the whole IV.
  Bytes UnitIv(const Bytes& base, uint64_t unit) const {
    Bytes iv = base;
    for (int i = 0; i < 8; ++i) {
      iv[i] ^= static_cast<uint8_t>(unit >> (8 * i));
    }
    return Ecb(iv);
  }
  // CBC on the whole blocks; a partial tail XORed with E(last block or IV).
  Bytes CbcStream(const Bytes& iv, const Bytes& in) const {
    // Rounds down to whole blocks: 45 bytes of AES data give whole = 32 and a tail of 13 bytes.
    const size_t whole = in.size() / b() * b();
    Bytes out = Cbc(iv, Bytes(in.begin(), in.begin() + whole));
    if (whole < in.size()) {
      // The key stream for the tail comes from the last cipher block, or from the IV when no whole
      // block came before it.
      const Bytes chain = whole == 0 ? iv : Bytes(out.end() - b(), out.end());
      const Bytes k = Ecb(chain);
      for (size_t i = whole; i < in.size(); ++i) {
        out.push_back(in[i] ^ k[i - whole]);
      }
    }
    return out;
  }
  // Ciphertext stealing with the last two blocks always swapped.
  Bytes Cts(const Bytes& iv, const Bytes& in) const {
    // Stealing needs a second block, so data of at most one block goes as CBC-stream. Exactly one
    // block is then plain CBC, and anything shorter is XORed with the encrypted IV.
    if (in.size() <= b()) {
      return CbcStream(iv, in);
    }
    // r is the length of the last block, from 1 to the block size and never 0: 45 bytes give 13,
    // 48 give 16. Whole multiples therefore take the same path, and their last two blocks are
    // swapped too.
    const size_t r = (in.size() - 1) % b() + 1;
    Bytes padded = in;
    padded.resize(in.size() + (b() - r), 0);
    const Bytes c = Cbc(iv, padded);
    const size_t m = c.size() / b();
    // Takes the blocks before the last two, then the last block, then the first r bytes of the one
    // before it. For 45 bytes, padded to three blocks, that is block 1, block 3 and 13 bytes of
    // block 2: 16 + 16 + 13 = 45, so the length is kept.
    Bytes out(c.begin(), c.begin() + (m - 2) * b());
    out.insert(out.end(), c.begin() + (m - 1) * b(), c.end());
    out.insert(out.end(), c.begin() + (m - 2) * b(), c.begin() + (m - 2) * b() + r);
    return out;
  }
  // The tweak is the unit number in little-endian order, with the upper 8 bytes zero. The key
  // holds both XTS halves, so 32 bytes select AES-128 and 64 bytes AES-256.
  Bytes Xts(uint64_t unit, const Bytes& in) const {
    Bytes tweak(16, 0);
    for (int i = 0; i < 8; ++i) {
      tweak[i] = static_cast<uint8_t>(unit >> (8 * i));
    }
    return cctest::OpenSslCrypt(key.size() == 32 ? "AES-128-XTS" : "AES-256-XTS", key, tweak, in, true);
  }
};

// The data-unit encryption of a whole buffer, unit by unit.
Bytes ModelDataUnits(const Model& m, uint32_t variant, uint64_t first, size_t unitSize, const Bytes& iv,
                     const Bytes& in) {
  Bytes out;
  for (size_t off = 0; off < in.size(); off += unitSize) {
    // Numbers count whole units from first in 64-bit unsigned arithmetic, so they wrap to 0 after
    // the highest value.
    const uint64_t u = first + off / unitSize;
    // The last unit may be shorter; how a short unit is handled is left to the mode.
    const Bytes unit(in.begin() + off, in.begin() + std::min(in.size(), off + unitSize));
    Bytes c;
    switch (variant) {
      case WQCC_VAR_XTS:
        c = m.Xts(u, unit);
        break;
      case WQCC_VAR_CBC:
        c = m.Cbc(m.UnitIv(iv, u), unit);
        break;
      case WQCC_VAR_CBC_STREAM:
        c = m.CbcStream(m.UnitIv(iv, u), unit);
        break;
      // Everything that is not XTS, CBC or CBC-stream is modelled as ciphertext stealing, so a new
      // variant needs its own case.
      default:
        c = m.Cts(m.UnitIv(iv, u), unit);
        break;
    }
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// ---------------------------------------------------------------------------

class SymmetricTest : public ProviderTest {};

TEST_F(SymmetricTest, BlockSizeAndOutputLength) {
  EXPECT_EQ(t.GetBlockSize(kAesCbc), 16u);
  EXPECT_EQ(t.GetBlockSize(Mech(WQCC_VAR_CBC, WQCC_ALG_DES)), 8u);
  // A stream cipher has no block size and answers 0.
  EXPECT_EQ(t.GetBlockSize(Mech(WQCC_VAR_STREAM, WQCC_ALG_RC4)), 0u);
  EXPECT_EQ(t.GetBlockSize(Mech(WQCC_VAR_CBC, 12)), 0u);
  struct Case {
    uint32_t mechanism;
    uint32_t in;
    uint32_t out;
  };
  // Padding adds at least one byte, so 0 becomes 16 and 16 becomes 32, while CBC and ECB without
  // padding only round up: 17 becomes 32 and 32 stays. Stealing, XTS, GCM and CBC-stream keep the
  // length. For 0xFFFFFFF8 the padded length would be 2^32, and the answer is 0.
  const Case cases[] = {
      {kAesCbcPad, 0, 16},   {kAesCbcPad, 16, 32},   {kAesCbcPad, 17, 32},       {kAesCbc, 17, 32},
      {kAesCbc, 32, 32},     {kAesEcb, 1, 16},       {Mech(3, WQCC_ALG_AES), 20, 32},
      {kAesCts, 21, 21},     {kAesXts, 600, 600},    {kAesGcm, 5, 5},            {kAesCbcStream, 7, 7},
      {Mech(WQCC_VAR_STREAM, WQCC_ALG_RC4), 5, 0},   {Mech(WQCC_VAR_XTS_WRAP, WQCC_ALG_AES), 64, 0},
      {Mech(WQCC_VAR_CBC_PAD, WQCC_ALG_DES), 8, 16}, {kAesCbcPad, 0xFFFFFFF8u, 0},  // would not fit 32 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.GetOutputLength(c.mechanism, c.in), c.out) << std::hex << c.mechanism << " " << std::dec << c.in;
  }
}

TEST_F(SymmetricTest, EncryptResultCodes) {
  const WQCC_KeyHandle aes = Import(WQCC_KEYTYPE_AES, Pattern(16, 1));
  const WQCC_KeyHandle des = Import(WQCC_KEYTYPE_DES, Pattern(24, 2));
  const WQCC_KeyHandle xts = Import(WQCC_KEYTYPE_AES_DOUBLE, Pattern(32, 3));
  // 20 bytes take 32 with padding and are no whole number of blocks without it, so the same input
  // serves the padded cases and the partial-block case.
  const Bytes in = Pattern(20, 4);
  Bytes iv = Pattern(16, 5);
  Bytes out(64);
  struct Case {
    const char* what;
    uint32_t mechanism;
    WQCC_KeyHandle key;
    uint32_t ivLength;
    uint32_t capacity;
    HRESULT expected;
  };
  // The room must match exactly for the padded mode: 32 is accepted, 31 is too small and 48 is
  // refused with a different code. The other rows differ from a working call in one respect, so
  // the code returned names that problem. The unknown handle is a real one with its lowest bit
  // flipped.
  const Case cases[] = {
      {"padded, exact room", kAesCbcPad, aes, 16, 32, S_OK},
      {"padded, more room than the mode takes", kAesCbcPad, aes, 16, 48, E_FAIL},
      {"padded, one byte short", kAesCbcPad, aes, 16, 31, E_TOO_SMALL},
      {"ECB with an IV", kAesEcb, aes, 16, 32, E_WQ_CRYPTO_IVLEN_INVALID},
      {"CBC with a short IV", kAesCbc, aes, 12, 32, E_WQ_CRYPTO_IVLEN_INVALID},
      {"DES key, AES mechanism", kAesCbcPad, des, 16, 32, E_WQ_CRYPTO_KEYTYPE_INVALID},
      {"double-length key", kAesCbcPad, xts, 16, 32, E_WQ_CRYPTO_KEYTYPE_INVALID},
      {"GCM is not one-shot", kAesGcm, aes, 0, 32, E_WQ_CRYPTO_MECH_INVALID},
      {"XTS is not one-shot", kAesXts, aes, 0, 32, E_WQ_CRYPTO_MECH_INVALID},
      {"CBC of a partial block", kAesCbc, aes, 16, 32, E_FAIL},
      {"unknown handle", kAesCbcPad, aes ^ 1, 16, 32, E_WQ_CRYPTO_KEY_INVALID},
      {"reserved algorithm", Mech(WQCC_VAR_CBC, 13), aes, 16, 32, E_WQ_CRYPTO_MECH_INVALID},
  };
  for (const Case& c : cases) {
    // The length goes in as the room of the buffer and is passed by address, so it is set afresh
    // for each case.
    uint32_t length = c.capacity;
    EXPECT_EQ(t.Encrypt(c.mechanism, c.key, 0, iv.data(), c.ivLength, in.data(), 20, out.data(), &length),
              c.expected)
        << c.what;
  }
  uint32_t length = 32;
  // The next three calls leave out the IV, the output and the input in turn, with lengths that
  // still claim the data is there.
  EXPECT_EQ(t.Encrypt(kAesCbcPad, aes, 0, nullptr, 16, in.data(), 20, out.data(), &length), E_INVALIDARG);
  EXPECT_EQ(t.Encrypt(kAesCbcPad, aes, 0, iv.data(), 16, in.data(), 20, nullptr, &length), E_INVALIDARG);
  EXPECT_EQ(t.Encrypt(kAesCbcPad, aes, 0, iv.data(), 16, nullptr, 20, out.data(), &length), E_INVALIDARG);
  // The assignment yields the variable itself, so this sets the room to 15 and passes its address
  // in one step. 16 bytes of CBC need 16.
  EXPECT_EQ(t.Decrypt(kAesCbc, aes, iv.data(), 16, in.data(), 16, out.data(), &(length = 15)), E_TOO_SMALL);
}

// Encrypts with the provider, compares with OpenSSL or the model, then decrypts the result. Modes
// that OpenSSL is not asked for by name, CBC-stream and stealing, have a null name in the table.
TEST_F(SymmetricTest, OneShotModesMatchOpenSsl) {
  struct Case {
    uint32_t mechanism;
    uint32_t type;
    size_t keyLength;
    size_t inLength;
    const char* openssl;  // null: the model
    bool padding;
  };
  const Case cases[] = {
      {kAesEcb, WQCC_KEYTYPE_AES, 16, 48, "AES-128-ECB", false},
      {kAesCbc, WQCC_KEYTYPE_AES, 32, 64, "AES-256-CBC", false},
      {kAesCbcPad, WQCC_KEYTYPE_AES, 24, 37, "AES-192-CBC", true},
      {kAesCbcPad, WQCC_KEYTYPE_AES, 16, 32, "AES-128-CBC", true},
      {Mech(WQCC_VAR_CBC_PAD, WQCC_ALG_DES), WQCC_KEYTYPE_DES, 24, 13, "DES-EDE3-CBC", true},
      {Mech(WQCC_VAR_STREAM, WQCC_ALG_RC4), WQCC_KEYTYPE_RC4, 16, 50, "RC4", false},
      {kAesCbcStream, WQCC_KEYTYPE_AES, 16, 45, nullptr, false},
      {kAesCts, WQCC_KEYTYPE_AES, 32, 45, nullptr, false},
      {kAesCts, WQCC_KEYTYPE_AES, 16, 7, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mechanism) + " " + std::to_string(c.inLength));
    const Bytes key = Pattern(c.keyLength, 6);
    const Bytes in = Pattern(c.inLength, 9);
    // The mechanism number itself tells whether the mode takes an IV; ECB and RC4 get an empty one
    // with length 0.
    const bool withIv = (c.mechanism & WQCC_MECH_IV_CBC_FAMILY) != 0;
    const Bytes iv = withIv ? Pattern(16, 8) : Bytes{};
    Bytes expected;
    if (c.openssl != nullptr) {
      // The pattern IV has 16 bytes, but the provider is told the block size as the length, which
      // is 8 for DES. OpenSSL has to get the same first 8 bytes.
      expected = cctest::OpenSslCrypt(c.openssl, key, c.mechanism == Mech(WQCC_VAR_CBC_PAD, WQCC_ALG_DES)
                                                          ? Bytes(iv.begin(), iv.begin() + 8) : iv,
                                      in, true, c.padding);
    } else {
      const Model m{key};
      expected = WQCC_MechVariant(c.mechanism) == WQCC_VAR_CBC_STREAM ? m.CbcStream(iv, in) : m.Cts(iv, in);
    }
    const WQCC_KeyHandle h = Import(c.type, key);
    Bytes ivCopy = iv;
    const uint32_t ivLength = withIv ? t.GetBlockSize(c.mechanism) : 0;
    uint32_t length = t.GetOutputLength(c.mechanism, static_cast<uint32_t>(in.size()));
    // RC4 has no output length of its own and answers 0; its output is as long as the input.
    if (length == 0) {
      length = static_cast<uint32_t>(in.size());
    }
    Bytes out(length);
    ASSERT_EQ(t.Encrypt(c.mechanism, h, 0, ivCopy.data(), ivLength, in.data(), static_cast<uint32_t>(in.size()),
                        out.data(), &length),
              S_OK);
    out.resize(length);
    EXPECT_EQ(out, expected);
    // The plaintext is no longer than the ciphertext, so that size is enough room. With padding it
    // is shorter: 37 bytes encrypt to 48, and the call sets backLength to 37.
    Bytes back(out.size());
    uint32_t backLength = static_cast<uint32_t>(back.size());
    ASSERT_EQ(t.Decrypt(c.mechanism, h, ivCopy.data(), ivLength, out.data(), static_cast<uint32_t>(out.size()),
                        back.data(), &backLength),
              S_OK);
    back.resize(backLength);
    EXPECT_EQ(back, in);
  }
}

TEST_F(SymmetricTest, GeneratedIvAndBadPadding) {
  const WQCC_KeyHandle h = Import(WQCC_KEYTYPE_AES, Pattern(16, 1));
  const Bytes in = Pattern(20, 2);
  Bytes iv1(16, 0);
  Bytes iv2(16, 0);
  Bytes c1(32);
  Bytes c2(32);
  uint32_t l1 = 32;
  uint32_t l2 = 32;
  // The 1 asks for a fresh IV, which is written into the buffer of the caller. Both calls have the
  // same key and input, so different ciphertexts can only come from different IVs.
  ASSERT_EQ(t.Encrypt(kAesCbcPad, h, 1, iv1.data(), 16, in.data(), 20, c1.data(), &l1), S_OK);
  ASSERT_EQ(t.Encrypt(kAesCbcPad, h, 1, iv2.data(), 16, in.data(), 20, c2.data(), &l2), S_OK);
  EXPECT_NE(iv1, Bytes(16, 0));
  EXPECT_NE(iv1, iv2);
  EXPECT_NE(c1, c2);
  // Encrypting with the returned IV gives the same bytes, so the IV handed back is the one that
  // was used.
  EXPECT_EQ(c1, cctest::OpenSslCrypt("AES-128-CBC", Pattern(16, 1), iv1, in, true, true));
  // A changed byte before the last block turns the padding length 12 into
  // 0x59: E_FAIL and the output untouched.
  Bytes out(32, 0xEE);
  uint32_t length = 32;
  Bytes bad = c1;
  // CBC XORs the previous cipher block into the decrypted one, so a change to byte 15 of the first
  // block changes the last plaintext byte of the second: 0x0C ^ 0x55 = 0x59. That is 89, more than
  // the block size of 16, so it cannot be a padding length.
  bad[15] ^= 0x55;
  EXPECT_EQ(t.Decrypt(kAesCbcPad, h, iv1.data(), 16, bad.data(), 32, out.data(), &length), E_FAIL);
  EXPECT_EQ(out, Bytes(32, 0xEE));
}

TEST_F(SymmetricTest, GcmMatchesOpenSsl) {
  const Bytes key = Pattern(32, 3);
  const WQCC_KeyHandle h = Import(WQCC_KEYTYPE_AES, key);
  const Bytes in = Pattern(70, 4);
  const Bytes aad = Pattern(13, 5);
  Bytes iv(16, 0);  // the generate flag fills all 16; the mode uses 12
  Bytes out(70);
  Bytes tag(16);
  uint32_t length = 70;
  ASSERT_EQ(t.EncryptGcm(kAesGcm, h, 1, iv.data(), 16, in.data(), 70, aad.data(), 13, out.data(), &length,
                         tag.data(), 16),
            S_OK);
  // Shows that the bytes after the 12 the mode uses were generated too, since the buffer started
  // as zeros.
  EXPECT_NE(Bytes(iv.begin() + 12, iv.end()), Bytes(4, 0));

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes expected(70);
  Bytes expectedTag(16);
  int n = 0;
  // OpenSSL takes 12 bytes of IV for GCM unless told otherwise, so it reads the front of the
  // 16-byte buffer, as the provider does.
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()), 1);
  // A null output marks the data as authenticated only. It has to go in before the plaintext.
  ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), 13), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n, in.data(), 70), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data() + n, &n), 1);
  // The tag exists only after the final call, so the order of these two calls is fixed.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, expectedTag.data()), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(tag, expectedTag);

  Bytes back(70, 0xEE);
  length = 70;
  // Decryption names 12 bytes of IV although encryption was given 16; success shows that the last
  // four have no part in the result.
  ASSERT_EQ(t.DecryptGcm(kAesGcm, h, iv.data(), 12, out.data(), 70, aad.data(), 13, tag.data(), 16, back.data(),
                         &length),
            S_OK);
  EXPECT_EQ(back, in);
  Bytes badTag = tag;
  // One flipped bit in the tag must fail the call and leave the output buffer as it was, so no
  // unauthenticated plaintext reaches the caller.
  badTag[0] ^= 1;
  Bytes untouched(70, 0xEE);
  EXPECT_EQ(t.DecryptGcm(kAesGcm, h, iv.data(), 12, out.data(), 70, aad.data(), 13, badTag.data(), 16,
                         untouched.data(), &length),
            E_FAIL);
  EXPECT_EQ(untouched, Bytes(70, 0xEE));
  // The remaining calls each spoil one argument: a tag of 12 bytes, an IV of 11, a mechanism that
  // is not GCM, a missing tag and, at the end, room for 69 bytes where 70 are needed.
  EXPECT_EQ(t.EncryptGcm(kAesGcm, h, 0, iv.data(), 12, in.data(), 70, aad.data(), 13, out.data(), &length,
                         tag.data(), 12),
            E_FAIL);
  EXPECT_EQ(t.EncryptGcm(kAesGcm, h, 0, iv.data(), 11, in.data(), 70, nullptr, 0, out.data(), &length, tag.data(),
                         16),
            E_WQ_CRYPTO_IVLEN_INVALID);
  EXPECT_EQ(t.EncryptGcm(kAesCbc, h, 0, iv.data(), 12, in.data(), 70, nullptr, 0, out.data(), &length, tag.data(),
                         16),
            E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.DecryptGcm(kAesGcm, h, iv.data(), 12, out.data(), 70, nullptr, 0, nullptr, 16, back.data(), &length),
            E_INVALIDARG);
  length = 69;
  EXPECT_EQ(t.EncryptGcm(kAesGcm, h, 0, iv.data(), 12, in.data(), 70, nullptr, 0, out.data(), &length, tag.data(),
                         16),
            E_TOO_SMALL);
}

// ---------------------------------------------------------------------------
// Data units, on every CPU path of this machine

class DataUnitTest : public ProviderTest, public testing::WithParamInterface<wqcc::CpuPath> {
 protected:
  // The provider is set up first and the CPU path is forced after it. A path that cannot be set is
  // a fatal failure, so the test body does not run on some other path by mistake.
  void SetUp() override {
    ProviderTest::SetUp();
    ASSERT_TRUE(wqcc::SetCpuPathForTesting(GetParam()));
  }
  void TearDown() override {
    // The path is not tied to the fixture, so the best one is put back; otherwise later tests
    // would run on the path forced here.
    wqcc::SetCpuPathForTesting(wqcc::BestCpuPath());
    ProviderTest::TearDown();
  }
};

// For each case four results must agree with the model or the input: the whole buffer in one call,
// one call per unit, decryption in place and encryption in place.
TEST_P(DataUnitTest, MatchesTheModelAndCallsCompose) {
  struct Case {
    uint32_t variant;
    size_t keyLength;
    bool des;
    uint32_t unitSize;
    size_t length;
    uint64_t first;
  };
  // The table mixes full and short last units. 512 * 3 + 100 leaves an XTS unit of 100 bytes,
  // numbered above 2^40 so that a number cut to 32 bits would show. Stealing in units of 16 bytes
  // has one block per unit and so comes down to plain CBC.
  const Case cases[] = {
      {WQCC_VAR_XTS, 32, false, 512, 512 * 20, 0},
      {WQCC_VAR_XTS, 64, false, 512, 512 * 3 + 100, (1ull << 40) + 3},
      {WQCC_VAR_CBC, 32, false, 512, 512 * 21, 7},
      {WQCC_VAR_CBC, 16, false, 32, 32 * 5 + 16, 0},
      {WQCC_VAR_CBC_STREAM, 32, false, 512, 512 * 19 + 488, 0},
      {WQCC_VAR_CBC_STREAM, 16, false, 512, 1000, ~0ull - 2},  // unit numbers wrap
      {WQCC_VAR_CBC_STREAM, 24, true, 64, 64 * 3 + 5, 9},       // 8-byte blocks
      {WQCC_VAR_CBC_CTS, 32, false, 512, 512 * 17 + 100, 2},
      {WQCC_VAR_CBC_CTS, 16, false, 32, 40, 0},  // the 8-byte unit goes as CBC-stream
      {WQCC_VAR_CBC_CTS, 16, false, 16, 16 * 9, 0},
      {WQCC_VAR_CBC_CTS, 24, true, 16, 16 * 3 + 3, 4},
  };
  // The fixed seed gives the same keys, IVs and data in each run and on each CPU path, so a
  // failure can be repeated.
  std::mt19937_64 rng(12);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.variant) + " unit " + std::to_string(c.unitSize) + " length " +
                 std::to_string(c.length));
    const uint32_t algorithm = c.des ? WQCC_ALG_DES : WQCC_ALG_AES;
    const uint32_t mechanism = Mech(c.variant, algorithm);
    const Bytes key = cctest::RandomBytes(rng, c.keyLength);
    const bool xts = c.variant == WQCC_VAR_XTS;
    // XTS needs the double-length type, as its key holds two halves. For the other modes the type
    // is the algorithm number combined with the class of secret keys.
    const uint32_t type = xts ? WQCC_KEYTYPE_AES_DOUBLE : algorithm | WQCC_KEYCLASS_SECRET;
    const WQCC_KeyHandle h = Import(type, key);
    const Bytes iv = xts ? Bytes{} : cctest::RandomBytes(rng, c.des ? 8 : 16);
    const Bytes in = cctest::RandomBytes(rng, c.length);
    const auto n = static_cast<uint32_t>(in.size());
    const Model m{key, c.des};
    const Bytes expected = ModelDataUnits(m, c.variant, c.first, c.unitSize, iv, in);

    Bytes whole(n);
    ASSERT_EQ(t.EncryptDataUnits(mechanism, h, c.first, c.unitSize, cctest::PtrOrNull(iv),
                                 static_cast<uint32_t>(iv.size()), in.data(), n, whole.data(), n),
              S_OK);
    EXPECT_EQ(whole, expected);

    // One unit per call gives the same bytes.
    Bytes pieces(n);
    // off is a multiple of the unit size, so the number passed is that of the unit itself. 1636
    // bytes in units of 512 make four calls of 512, 512, 512 and 100 bytes, numbered first to
    // first + 3. Equal bytes show that a unit depends on its number and not on its neighbours.
    for (uint32_t off = 0; off < n; off += c.unitSize) {
      const uint32_t len = std::min(c.unitSize, n - off);
      ASSERT_EQ(t.EncryptDataUnits(mechanism, h, c.first + off / c.unitSize, c.unitSize, cctest::PtrOrNull(iv),
                                   static_cast<uint32_t>(iv.size()), in.data() + off, len, pieces.data() + off, len),
                S_OK);
    }
    EXPECT_EQ(pieces, expected);

    // Decryption in place undoes it.
    Bytes back = whole;
    ASSERT_EQ(t.DecryptDataUnits(mechanism, h, c.first, c.unitSize, cctest::PtrOrNull(iv),
                                 static_cast<uint32_t>(iv.size()), back.data(), n, back.data(), n),
              S_OK);
    EXPECT_EQ(back, in);

    // Encryption in place as well.
    Bytes inPlace = in;
    ASSERT_EQ(t.EncryptDataUnits(mechanism, h, c.first, c.unitSize, cctest::PtrOrNull(iv),
                                 static_cast<uint32_t>(iv.size()), inPlace.data(), n, inPlace.data(), n),
              S_OK);
    EXPECT_EQ(inPlace, expected);
  }
}

// The buffer repeats one unit ten times, so differences between the ciphertext units come from
// their numbers. Unit 5 encrypted alone must equal the sixth piece of the whole and differ from
// the first.
TEST_P(DataUnitTest, UnitNumbersChangeTheBytes) {
  const WQCC_KeyHandle h = Import(WQCC_KEYTYPE_AES, Pattern(32, 1));
  const Bytes iv = Pattern(16, 2);
  const Bytes unit = Pattern(512, 3);
  Bytes all(512 * 10);
  for (int i = 0; i < 10; ++i) {
    std::copy(unit.begin(), unit.end(), all.begin() + 512 * i);
  }
  Bytes c(all.size());
  ASSERT_EQ(t.EncryptDataUnits(kAesCbcStream, h, 0, 512, iv.data(), 16, all.data(), 5120, c.data(), 5120), S_OK);
  Bytes c5(512);
  ASSERT_EQ(t.EncryptDataUnits(kAesCbcStream, h, 5, 512, iv.data(), 16, unit.data(), 512, c5.data(), 512), S_OK);
  EXPECT_NE(Bytes(c.begin(), c.begin() + 512), c5);
  EXPECT_EQ(Bytes(c.begin() + 5 * 512, c.begin() + 6 * 512), c5);
}

// Tests written with TEST_P run only for parameters that are supplied; this line supplies the CPU
// paths.
CCTEST_CPU_PATHS(DataUnitTest);

TEST_F(SymmetricTest, DataUnitResultCodes) {
  const WQCC_KeyHandle aes = Import(WQCC_KEYTYPE_AES, Pattern(32, 1));
  const WQCC_KeyHandle twin = Import(WQCC_KEYTYPE_AES_DOUBLE, Pattern(64, 2));
  const WQCC_KeyHandle des = Import(WQCC_KEYTYPE_DES, Pattern(24, 3));
  const WQCC_KeyHandle rc4 = Import(WQCC_KEYTYPE_RC4, Pattern(16, 4));
  const Bytes iv = Pattern(16, 5);
  Bytes in = Pattern(2048, 6);
  Bytes out(2048);
  struct Case {
    const char* what;
    uint32_t mechanism;
    WQCC_KeyHandle key;
    uint32_t unitSize;
    uint32_t ivLength;
    uint32_t length;
    uint32_t outLength;
    HRESULT expected;
  };
  // The length of the last unit decides the first two rows: 1030 leaves 6 bytes, less than the one
  // block XTS needs, while 1040 leaves exactly 16. Input and output lengths must be equal, unlike
  // in the one-shot calls, and the unit size must be a non-zero multiple of the block size. An
  // empty buffer succeeds.
  const Case cases[] = {
      {"XTS, last unit of 6 bytes", kAesXts, twin, 512, 0, 1030, 1030, E_INVALIDARG},
      {"XTS, last unit of one block", kAesXts, twin, 512, 0, 1040, 1040, S_OK},
      {"XTS, single-length key", kAesXts, aes, 512, 0, 1024, 1024, E_WQ_CRYPTO_KEYTYPE_INVALID},
      {"XTS with an IV", kAesXts, twin, 512, 16, 1024, 1024, E_WQ_CRYPTO_IVLEN_INVALID},
      {"output length differs", kAesCbcStream, aes, 512, 16, 1024, 1023, E_INVALIDARG},
      {"unit not whole blocks", kAesCbcStream, aes, 500, 16, 1024, 1024, E_INVALIDARG},
      {"unit size 0", kAesCbcStream, aes, 0, 16, 1024, 1024, E_INVALIDARG},
      {"CBC, partial block", kAesCbc, aes, 512, 16, 1000, 1000, E_INVALIDARG},
      {"CBC-stream, double key", kAesCbcStream, twin, 512, 16, 1000, 1000, E_WQ_CRYPTO_KEYTYPE_INVALID},
      {"CTS, short IV", kAesCts, aes, 512, 12, 1000, 1000, E_WQ_CRYPTO_IVLEN_INVALID},
      {"GCM", kAesGcm, aes, 512, 0, 1024, 1024, E_WQ_CRYPTO_MECH_INVALID},
      {"ECB", kAesEcb, aes, 512, 0, 1024, 1024, E_WQ_CRYPTO_MECH_INVALID},
      {"key of another cipher", kAesCbcStream, des, 512, 16, 1024, 1024, E_WQ_CRYPTO_KEYTYPE_INVALID},
      {"stream cipher", Mech(WQCC_VAR_STREAM, WQCC_ALG_RC4), rc4, 512, 0, 1024, 1024, E_WQ_CRYPTO_MECH_INVALID},
      {"unknown key", kAesCbcStream, aes ^ 1, 512, 16, 1024, 1024, E_WQ_CRYPTO_KEY_INVALID},
      {"empty buffer", kAesCbcStream, aes, 512, 16, 0, 0, S_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.EncryptDataUnits(c.mechanism, c.key, 0, c.unitSize, iv.data(), c.ivLength, in.data(), c.length,
                                 out.data(), c.outLength),
              c.expected)
        << c.what;
  }
  // The IV length is right but the pointer is null, which is refused as a bad argument and not as
  // a bad IV length.
  EXPECT_EQ(t.EncryptDataUnits(kAesCbcStream, aes, 0, 512, nullptr, 16, in.data(), 512, out.data(), 512),
            E_INVALIDARG);
}

// ---------------------------------------------------------------------------
// Data units with encrypted IVs

TEST_F(SymmetricTest, EncryptedIvUnitsMatchTheModel) {
  std::mt19937_64 rng(5);
  const Bytes key = cctest::RandomBytes(rng, 32);
  const Bytes iv = cctest::RandomBytes(rng, 16);
  // Extra data enters the model only for input shorter than a block; in the other cases it is
  // passed along and must not change the result.
  const Bytes extra = cctest::RandomBytes(rng, 3);
  const WQCC_KeyHandle h = Import(WQCC_KEYTYPE_AES, key);
  const Model m{key};
  struct Case {
    uint32_t variant;
    uint32_t length;
    uint64_t first;
  };
  const Case cases[] = {
      {WQCC_VAR_CBC_STREAM, 512 * 4 + 7, 3},
      {WQCC_VAR_CBC_CTS, 512 * 2 + 300, 0},
      {WQCC_VAR_CBC, 512 * 3, 1},
      {WQCC_VAR_CBC_CTS_UNIT, 1029, 0},     // the 5-byte tail merges: units of 512 and 517
      {WQCC_VAR_CBC_CTS_UNIT, 1024 + 20, 6},  // a tail of a block or more stays a unit
      {WQCC_VAR_CBC_CTS_UNIT, 1024, 6},
      {WQCC_VAR_CBC_CTS_UNIT, 5, 0},  // all data shorter than a block: key stream
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.variant) + " " + std::to_string(c.length));
    const Bytes in = cctest::RandomBytes(rng, c.length);
    Bytes expected;
    // These variants are expected to match the ordinary data units of 512 bytes, including the way
    // the IV of a unit is derived.
    if (c.variant != WQCC_VAR_CBC_CTS_UNIT) {
      expected = ModelDataUnits(m, c.variant, c.first, 512, iv, in);
    } else if (c.length < 16) {
      // With less than a block there is nothing to steal from. The hash of the extra data, cut to
      // 16 bytes and XORed with the IV, is encrypted, and the first bytes of that block mask the
      // input: 5 bytes of data use 5 of the 16.
      Bytes t0 = cctest::OpenSslDigest(EVP_sha256(), extra);
      t0.resize(16);
      for (int i = 0; i < 16; ++i) {
        t0[i] ^= iv[i];
      }
      const Bytes k = m.Ecb(t0);
      for (uint32_t i = 0; i < c.length; ++i) {
        expected.push_back(in[i] ^ k[i]);
      }
    } else {
      // 1029 bytes give two units and r = 5; 1044 give two units and r = 20.
      const uint32_t r = c.length % 512;
      const uint32_t units = c.length / 512;
      for (uint32_t u = 0; u < units; ++u) {
        const bool last = u + 1 == units;
        // A remainder shorter than a block joins the last full unit, which then has 512 + 5 = 517
        // bytes. A remainder of 16 or more is left for the step after the loop.
        const uint32_t len = last && r != 0 && r < 16 ? 512 + r : 512;
        const Bytes unit(in.begin() + 512 * u, in.begin() + 512 * u + len);
        const Bytes cu = m.Cts(m.UnitIv(iv, c.first + u), unit);
        expected.insert(expected.end(), cu.begin(), cu.end());
      }
      // The remainder becomes a unit of its own with the next number: for 1044 bytes starting at
      // unit 6 the full units are 6 and 7 and the 20 bytes are unit 8. Shorter remainders are
      // already part of the last full unit, so handling them here would add them twice.
      if (r >= 16) {
        const Bytes unit(in.end() - r, in.end());
        const Bytes cu = m.Cts(m.UnitIv(iv, c.first + units), unit);
        expected.insert(expected.end(), cu.begin(), cu.end());
      }
    }
    const uint32_t mechanism = Mech(c.variant, WQCC_ALG_AES);
    Bytes out(c.length);
    // The call takes no output length; the output is as long as the input, and out is sized for
    // that.
    ASSERT_EQ(t.EncryptDataUnitsEiv(mechanism, h, c.first, 512, iv.data(), 16, extra.data(), 3, in.data(), c.length,
                                    out.data()),
              S_OK);
    EXPECT_EQ(out, expected);
    Bytes back(c.length);
    ASSERT_EQ(t.DecryptDataUnitsEiv(mechanism, h, c.first, 512, iv.data(), 16, extra.data(), 3, out.data(),
                                    c.length, back.data()),
              S_OK);
    EXPECT_EQ(back, in);
  }
}

TEST_F(SymmetricTest, EncryptedIvResultCodes) {
  const WQCC_KeyHandle h = Import(WQCC_KEYTYPE_AES, Pattern(16, 1));
  const Bytes iv = Pattern(16, 2);
  const Bytes extra = Pattern(3, 3);
  const Bytes in = Pattern(1024, 4);
  Bytes out(1024);
  // All data shorter than a block needs unit 0 and extra data.
  EXPECT_EQ(t.EncryptDataUnitsEiv(kAesCtsUnit, h, 1, 512, iv.data(), 16, extra.data(), 3, in.data(), 5, out.data()),
            E_WQ_CRYPTO_IVLEN_INVALID);
  EXPECT_EQ(t.EncryptDataUnitsEiv(kAesCtsUnit, h, 0, 512, iv.data(), 16, nullptr, 0, in.data(), 5, out.data()),
            E_WQ_CRYPTO_IVLEN_INVALID);
  EXPECT_EQ(t.EncryptDataUnitsEiv(kAesCtsUnit, h, 0, 512, iv.data(), 8, extra.data(), 3, in.data(), 512, out.data()),
            E_WQ_CRYPTO_IVLEN_INVALID);
  // XTS is refused here, though the plain data-unit calls accept it.
  EXPECT_EQ(t.EncryptDataUnitsEiv(kAesXts, h, 0, 512, iv.data(), 16, nullptr, 0, in.data(), 512, out.data()),
            E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.EncryptDataUnitsEiv(kAesCbc, h, 0, 512, iv.data(), 16, nullptr, 0, in.data(), 500, out.data()),
            E_FAIL);  // a CBC unit of partial blocks
  EXPECT_EQ(t.EncryptDataUnitsEiv(kAesCbc, h, 0, 512, nullptr, 16, nullptr, 0, in.data(), 512, out.data()),
            E_INVALIDARG);
  EXPECT_EQ(t.EncryptDataUnitsEiv(kAesCbc, h, 0, 0, iv.data(), 16, nullptr, 0, in.data(), 512, out.data()),
            E_INVALIDARG);
  // The IV length is right for DES, so the refusal comes from the AES key.
  EXPECT_EQ(t.EncryptDataUnitsEiv(Mech(WQCC_VAR_CBC, WQCC_ALG_DES), h, 0, 512, iv.data(), 8, nullptr, 0, in.data(),
                                  512, out.data()),
            E_WQ_CRYPTO_KEYTYPE_INVALID);
}

// ---------------------------------------------------------------------------
// Key generation

TEST_F(SymmetricTest, GenerateKeyEx) {
  struct Case {
    uint32_t type;
    uint32_t keyLength;
    uint32_t ivLength;
    HRESULT expected;
  };
  // An IV is either absent or exactly one block, 16 bytes for AES and 8 for DES. Double-length AES
  // keys and MAC keys take none, but each reports it with its own code. 20 bytes is no AES key
  // length, and length 0 counts as a bad argument.
  const Case cases[] = {
      {WQCC_KEYTYPE_AES, 32, 16, S_OK},
      {WQCC_KEYTYPE_AES, 32, 12, E_WQ_CRYPTO_IVLEN_INVALID},
      {WQCC_KEYTYPE_AES_DOUBLE, 64, 16, E_WQ_CRYPTO_IVLEN_INVALID},
      {WQCC_KEYTYPE_AES_DOUBLE, 64, 0, S_OK},
      {WQCC_KEYTYPE_HMAC, 64, 0, S_OK},
      {WQCC_KEYTYPE_HMAC, 64, 16, E_WQ_CRYPTO_MECH_INVALID},  // MAC keys take no IV
      {WQCC_KEYTYPE_DES, 24, 8, S_OK},
      {WQCC_KEYTYPE_AES, 20, 0, E_WQ_CRYPTO_KEYLEN_INVALID},
      {WQCC_KEYTYPE_PWD, 16, 0, E_WQ_CRYPTO_MECH_INVALID},
      {WQCC_KEYTYPE_AES, 0, 0, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // Both buffers start as zeros and are larger than some cases need, so bytes that were written,
    // and bytes past the requested length, can be told apart.
    Bytes iv(16, 0);
    Bytes copy(64, 0);
    WQCC_KeyHandle h = 0;
    EXPECT_EQ(t.GenerateKeyEx(c.type, c.keyLength, 1, &h, iv.data(), c.ivLength, copy.data()), c.expected)
        << std::hex << c.type << std::dec << " " << c.keyLength << " " << c.ivLength;
    // A failed call must leave the handle at 0, and there is no key to look at after that.
    if (c.expected != S_OK) {
      EXPECT_EQ(h, 0u);
      continue;
    }
    uint32_t type = 0;
    ASSERT_EQ(t.GetKeyType(h, &type), S_OK);
    EXPECT_EQ(type, c.type);
    // The buffer has room for the longest key, so it is cut to the requested length before it is
    // compared with the value stored under the handle.
    copy.resize(c.keyLength);
    EXPECT_EQ(Value(h), copy);
    EXPECT_NE(copy, Bytes(c.keyLength, 0));
    // Nothing may be written past the requested IV length: the DES case asks for 8 bytes, and the
    // other 8 must still be zero. Without an IV the whole buffer stays zero.
    EXPECT_EQ(Bytes(iv.begin() + c.ivLength, iv.end()), Bytes(16 - c.ivLength, 0));
    if (c.ivLength != 0) {
      EXPECT_NE(Bytes(iv.begin(), iv.begin() + c.ivLength), Bytes(c.ivLength, 0));
    }
  }
  WQCC_KeyHandle h = 0;
  // A length of 16 with no IV buffer is refused, and so is a call with nowhere to put the handle.
  EXPECT_EQ(t.GenerateKeyEx(WQCC_KEYTYPE_AES, 16, 1, &h, nullptr, 16, nullptr), E_INVALIDARG);
  EXPECT_EQ(t.GenerateKeyEx(WQCC_KEYTYPE_AES, 16, 1, nullptr, nullptr, 0, nullptr), E_INVALIDARG);
}

// The shorter entries must behave like the general one: the copied value equals the stored key,
// and two calls with the same arguments give different keys and IVs.
TEST_F(SymmetricTest, FixedFormsOfKeyGeneration) {
  Bytes iv46(16, 0);
  Bytes iv50(16, 0);
  Bytes key46(32, 0);
  Bytes key50(32, 0);
  WQCC_KeyHandle h46 = 0;
  WQCC_KeyHandle h50 = 0;
  ASSERT_EQ(t.GenerateKeyIvValue(WQCC_KEYTYPE_AES, 32, &h46, iv46.data(), 16, key46.data()), S_OK);
  ASSERT_EQ(t.GenerateKeyIvValueNoFlag(WQCC_KEYTYPE_AES, 32, &h50, iv50.data(), 16, key50.data()), S_OK);
  EXPECT_EQ(Value(h46), key46);
  EXPECT_EQ(Value(h50), key50);
  EXPECT_NE(key46, key50);
  EXPECT_NE(iv46, iv50);
  // Slot 19 with a double-length type and slot 42 with an IV.
  WQCC_KeyHandle h = 0;
  ASSERT_EQ(t.GenerateKey(WQCC_KEYTYPE_AES_DOUBLE, 64, &h), S_OK);
  uint32_t length = 0;
  EXPECT_EQ(t.GetKeyLength(h, &length), S_OK);
  // The length reported for a double-length key covers both halves, 2 * 32 bytes.
  EXPECT_EQ(length, 64u);
  Bytes iv(16, 0);
  ASSERT_EQ(t.GenerateKeyIv(WQCC_KEYTYPE_AES, 16, &h, iv.data(), 16), S_OK);
  EXPECT_NE(iv, Bytes(16, 0));
  EXPECT_EQ(t.GenerateKeyIv(WQCC_KEYTYPE_AES, 16, &h, iv.data(), 8), E_WQ_CRYPTO_IVLEN_INVALID);
}

// Uses no fixture, because the library has to be initialised here without the random layer that
// key generation draws from.
TEST(KeyGenerationTest, NeedsTheRandomLayer) {
  ASSERT_EQ(WQCC_Initialize(0), S_OK);
  WQCC_KeyHandle h = 0;
  Bytes iv(16, 0);
  EXPECT_EQ(WQCC_GenerateKeyEx(WQCC_KEYTYPE_AES, 16, 1, &h, iv.data(), 16, nullptr), E_WQCC_NO_GENERATOR);
  EXPECT_EQ(h, 0u);
  // Starts at 1 so that the 0 expected below must have been written by the call. It shows that the
  // failed generation left no key object behind.
  uint32_t count = 1;
  EXPECT_EQ(WQCC_GetObjectCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(WQCC_Finalize(), S_OK);
}

}  // namespace

}  // namespace symmetric_ops_test
