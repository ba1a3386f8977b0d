// Random keys and messages against OpenSSL's ciphers (with its legacy
// provider for DES, RC2, RC4 and SEED), on every CPU path.
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstring>

#include "cipher_test_util.h"

namespace cipher_openssl_test {

namespace {

using cctest::Bytes;
using cctest::CipherKey;
using cctest::OpenSslCrypt;
using cctest::RandomBytes;
using cctest::ToHex;

// Narrows a size for the 32-bit length parameters of the WQCC calls. The longest message in these
// tests is a few thousand bytes, so the cast drops nothing.
uint32_t Len(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

// Fixture shared by all tests here. GoogleTest builds a new instance for each test and parameter,
// so no test depends on how many random numbers another one drew.
class OpenSsl : public cctest::CpuPathTest {
 protected:
  // The seed comes from the test parameter alone, so a failing run repeats with the same data,
  // while different parameters get different keys and messages.
  std::mt19937_64 rng_{static_cast<uint64_t>(GetParam()) * 1000 + 31};
  // Both ends are included: RandomLength(80) gives 0 to 80. Callers that must not get an empty
  // buffer add 1 to the result.
  size_t RandomLength(size_t max) { return static_cast<size_t>(rng_() % (max + 1)); }
};

// Pairs OpenSSL's two names for a cipher with the descriptor and key size that select the same
// cipher on our side. A descriptor serves several key sizes, so keyLength has to agree with the
// names.
struct BlockCase {
  const char* ecb;
  const char* cbc;
  const WQCC_CipherDesc* desc;
  uint32_t keyLength;
};

// For DES the key size picks the variant: 8 bytes is single DES, 16 is two-key and 24 three-key
// triple DES, all through one descriptor.
const BlockCase kBlockCases[] = {
    {"AES-128-ECB", "AES-128-CBC", &WQCC_AesCipherDescriptor, 16},
    {"AES-192-ECB", "AES-192-CBC", &WQCC_AesCipherDescriptor, 24},
    {"AES-256-ECB", "AES-256-CBC", &WQCC_AesCipherDescriptor, 32},
    {"DES-ECB", "DES-CBC", &WQCC_DesCipherDescriptor, 8},
    {"DES-EDE-ECB", "DES-EDE-CBC", &WQCC_DesCipherDescriptor, 16},
    {"DES-EDE3-ECB", "DES-EDE3-CBC", &WQCC_DesCipherDescriptor, 24},
    {"SEED-ECB", "SEED-CBC", &WQCC_SeedCipherDescriptor, 16},
    {"ARIA-128-ECB", "ARIA-128-CBC", &WQCC_AriaCipherDescriptor, 16},
    {"ARIA-192-ECB", "ARIA-192-CBC", &WQCC_AriaCipherDescriptor, 24},
    {"ARIA-256-ECB", "ARIA-256-CBC", &WQCC_AriaCipherDescriptor, 32},
};

TEST_P(OpenSsl, EcbCbcAndPaddingOfEveryBlockCipher) {
  for (const auto& c : kBlockCases) {
    SCOPED_TRACE(c.cbc);
    const uint32_t b = c.desc->blockSize();
    for (int trial = 0; trial < 12; ++trial) {
      const Bytes k = RandomBytes(rng_, c.keyLength);
      const Bytes iv = RandomBytes(rng_, b);
      // ECB and plain CBC add no padding, so the message must be whole blocks: 1 to 81 of them, or
      // 16 to 1296 bytes when b is 16.
      const Bytes msg = RandomBytes(rng_, (RandomLength(80) + 1) * b);
      CipherKey key(c.desc, k);
      Bytes out(msg.size());
      ASSERT_EQ(WQCC_EcbEncrypt(c.desc, key.get(), msg.data(), Len(msg), out.data(), Len(out)), WQCC_OK);
      EXPECT_EQ(out, OpenSslCrypt(c.ecb, k, {}, msg, true));
      ASSERT_EQ(WQCC_CbcEncrypt(c.desc, key.get(), msg.data(), Len(msg), iv.data(), b, out.data(), Len(out)), WQCC_OK);
      EXPECT_EQ(out, OpenSslCrypt(c.cbc, k, iv, msg, true));
      // Decrypts the random message itself, not the ciphertext made above. Any run of whole blocks
      // is valid CBC input, so decryption is checked against OpenSSL on its own and not just as
      // the inverse of our encryption.
      ASSERT_EQ(WQCC_CbcDecrypt(c.desc, key.get(), msg.data(), Len(msg), iv.data(), b, out.data(), Len(out)), WQCC_OK);
      EXPECT_EQ(out, OpenSslCrypt(c.cbc, k, iv, msg, false));

      const Bytes text = RandomBytes(rng_, RandomLength(300) + 1);
      Bytes padded(text.size() + b);
      // On input n is the room available, on output the length written. Padding always adds 1 to b
      // bytes: with b = 16, a text of 32 bytes and one of 33 both give 48. This never exceeds the
      // text.size() + b bytes allocated.
      uint32_t n = (Len(text) / b + 1) * b;
      ASSERT_EQ(WQCC_CbcPadEncrypt(c.desc, key.get(), text.data(), Len(text), iv.data(), b, padded.data(), &n),
                WQCC_OK);
      padded.resize(n);
      EXPECT_EQ(padded, OpenSslCrypt(c.cbc, k, iv, text, true, true));
      // Feeds OpenSSL's ciphertext to our decryption, so the padding being removed was written by
      // the other implementation.
      const Bytes theirs = OpenSslCrypt(c.cbc, k, iv, text, true, true);
      Bytes back(theirs.size());
      // Starts as the full ciphertext length and comes back as the length without padding, which
      // the resize below needs before the comparison.
      uint32_t m = Len(back);
      ASSERT_EQ(WQCC_CbcPadDecrypt(c.desc, key.get(), theirs.data(), Len(theirs), iv.data(), b, back.data(), &m),
                WQCC_OK);
      back.resize(m);
      EXPECT_EQ(back, text);
    }
  }
}

TEST_P(OpenSsl, Rc2WithItsEffectiveKeyBits) {
  for (int trial = 0; trial < 40; ++trial) {
    const uint32_t length = static_cast<uint32_t>(rng_() % 128) + 1;
    // Odd trials ask for 1024 effective bits whatever the key length. Even trials pass no
    // parameter and expect 8 bits per key byte, so a 5-byte key must match OpenSSL set to 40 bits.
    const bool wide = trial % 2 == 1;
    const uint32_t bits = wide ? 1024 : 8 * length;
    const Bytes k = RandomBytes(rng_, length);
    const Bytes iv = RandomBytes(rng_, 8);
    const Bytes msg = RandomBytes(rng_, (RandomLength(40) + 1) * 8);
    CipherKey key(&WQCC_Rc2CipherDescriptor, k, wide ? &bits : nullptr);
    Bytes out(msg.size());
    ASSERT_EQ(WQCC_CbcEncrypt(&WQCC_Rc2CipherDescriptor, key.get(), msg.data(), Len(msg), iv.data(), 8, out.data(),
                              Len(out)),
              WQCC_OK);
    EXPECT_EQ(out, OpenSslCrypt("RC2-CBC", k, iv, msg, true, false, static_cast<int>(bits))) << length;
    ASSERT_EQ(WQCC_EcbDecrypt(&WQCC_Rc2CipherDescriptor, key.get(), msg.data(), Len(msg), out.data(), Len(out)),
              WQCC_OK);
    EXPECT_EQ(out, OpenSslCrypt("RC2-ECB", k, {}, msg, false, false, static_cast<int>(bits))) << length;
  }
}

TEST_P(OpenSsl, Rc4Streams) {
  for (int trial = 0; trial < 40; ++trial) {
    // RC4 takes keys of 1 to 256 bytes, and this covers that whole range.
    const Bytes k = RandomBytes(rng_, RandomLength(255) + 1);
    const Bytes msg = RandomBytes(rng_, RandomLength(3000) + 1);
    // A new key object for each trial lets both sides begin at the first keystream byte.
    CipherKey key(&WQCC_Rc4CipherDescriptor, k);
    Bytes out(msg.size());
    ASSERT_EQ(WQCC_StreamEncrypt(&WQCC_Rc4CipherDescriptor, key.get(), msg.data(), Len(msg), out.data(), Len(out)),
              WQCC_OK);
    EXPECT_EQ(out, OpenSslCrypt("RC4", k, {}, msg, true)) << k.size();
  }
}

// CBC-stream has no OpenSSL counterpart; it is CBC for the whole blocks
// and the tail XORed with ECB of the last ciphertext block (or the IV).
TEST_P(OpenSsl, CbcStreamFromCbcAndEcb) {
  for (const auto& c : kBlockCases) {
    SCOPED_TRACE(c.cbc);
    const uint32_t b = c.desc->blockSize();
    for (int trial = 0; trial < 8; ++trial) {
      const Bytes k = RandomBytes(rng_, c.keyLength);
      const Bytes iv = RandomBytes(rng_, b);
      // From 1 to 401 bytes, which allows messages shorter than a block, exact multiples, and
      // whole blocks with a tail.
      const Bytes msg = RandomBytes(rng_, RandomLength(400) + 1);
      CipherKey key(c.desc, k);
      Bytes ours(msg.size());
      ASSERT_EQ(WQCC_CbcStreamEncrypt(c.desc, key.get(), msg.data(), Len(msg), iv.data(), b, ours.data(), Len(ours)),
                WQCC_OK);
      // Length of the whole-block part. With b = 16, a 37-byte message gives full = 32 and a tail
      // of 5 bytes; a 10-byte one gives full = 0, and then the keystream comes from the IV.
      const size_t full = msg.size() / b * b;
      Bytes expected = full == 0 ? Bytes{} : OpenSslCrypt(c.cbc, k, iv, Bytes(msg.begin(), msg.begin() + full), true);
      if (full != msg.size()) {
        const Bytes chain = full == 0 ? iv : Bytes(expected.end() - b, expected.end());
        const Bytes ks = OpenSslCrypt(c.ecb, k, {}, chain, true);
        // The tail is shorter than a block, so i - full stays inside the single block held in ks.
        for (size_t i = full; i < msg.size(); ++i) {
          expected.push_back(msg[i] ^ ks[i - full]);
        }
      }
      EXPECT_EQ(ours, expected) << msg.size();
      Bytes back(msg.size());
      ASSERT_EQ(WQCC_CbcStreamDecrypt(c.desc, key.get(), ours.data(), Len(ours), iv.data(), b, back.data(), Len(back)),
                WQCC_OK);
      EXPECT_EQ(back, msg);
    }
  }
}

// Runs OpenSSL's CBC with ciphertext stealing in one update call. The output is as long as the
// input, so no final call is needed to collect more. On failure it returns an empty buffer, which
// cannot equal the caller's non-empty result.
Bytes OpenSslCts(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  cctest::LoadOpenSslProviders();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // CS3 swaps the last two ciphertext blocks even when the message is a whole number of blocks.
  // The name sits in a writable array because the constructor takes a non-const pointer, and the
  // size 0 makes it measure the string itself.
  char mode[] = "CS3";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, mode, 0),
                               OSSL_PARAM_construct_end()};
  Bytes out(in.size());
  int n = 0;
  const bool ok = cipher != nullptr && EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), encrypt, params) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  EXPECT_TRUE(ok) << name;
  return ok ? out : Bytes{};
}

TEST_P(OpenSsl, CiphertextStealing) {
  const char* names[] = {"AES-128-CBC-CTS", "AES-256-CBC-CTS"};
  for (const char* name : names) {
    const uint32_t keyLength = strstr(name, "256") != nullptr ? 32 : 16;
    for (int trial = 0; trial < 30; ++trial) {
      const Bytes k = RandomBytes(rng_, keyLength);
      const Bytes iv = RandomBytes(rng_, 16);
      // At least 17 bytes, since stealing needs more than one block. Exact multiples such as 32
      // also occur.
      const Bytes msg = RandomBytes(rng_, RandomLength(500) + 17);
      CipherKey key(&WQCC_AesCipherDescriptor, k);
      Bytes ours(msg.size());
      ASSERT_EQ(WQCC_CtsEncrypt(&WQCC_AesCipherDescriptor, key.get(), msg.data(), Len(msg), iv.data(), 16, ours.data(),
                                Len(ours)),
                WQCC_OK);
      EXPECT_EQ(ours, OpenSslCts(name, k, iv, msg, true)) << msg.size();
      Bytes back(msg.size());
      ASSERT_EQ(WQCC_CtsDecrypt(&WQCC_AesCipherDescriptor, key.get(), ours.data(), Len(ours), iv.data(), 16,
                                back.data(), Len(back)),
                WQCC_OK);
      EXPECT_EQ(back, msg);
    }
  }
}

TEST_P(OpenSsl, XtsDataUnits) {
  for (uint32_t keyLength : {16u, 32u}) {
    const char* name = keyLength == 16 ? "AES-128-XTS" : "AES-256-XTS";
    for (int trial = 0; trial < 30; ++trial) {
      const Bytes k1 = RandomBytes(rng_, keyLength);
      const Bytes k2 = RandomBytes(rng_, keyLength);
      const uint64_t unit = rng_();
      // XTS needs at least one full block, hence the minimum of 16. Lengths that are not multiples
      // of 16 exercise its ciphertext stealing.
      const Bytes msg = RandomBytes(rng_, RandomLength(2000) + 16);
      // OpenSSL takes the data key and the tweak key joined in that order, so AES-128-XTS receives
      // 32 bytes. Our calls take them as two key objects.
      Bytes both = k1;
      both.insert(both.end(), k2.begin(), k2.end());
      Bytes tweak(16, 0);
      // The data unit number becomes a little-endian tweak: 0x0102 gives tweak[0] = 0x02 and
      // tweak[1] = 0x01. The upper eight bytes stay zero.
      for (int i = 0; i < 8; ++i) {
        tweak[i] = static_cast<uint8_t>(unit >> (8 * i));
      }
      CipherKey dataKey(&WQCC_AesCipherDescriptor, k1);
      CipherKey tweakKey(&WQCC_AesCipherDescriptor, k2);
      Bytes ours(msg.size());
      ASSERT_EQ(WQCC_XtsEncrypt(&WQCC_AesCipherDescriptor, dataKey.get(), tweakKey.get(), unit, msg.data(),
                                ours.data(), Len(msg)),
                WQCC_OK);
      EXPECT_EQ(ours, OpenSslCrypt(name, both, tweak, msg, true)) << msg.size();
      Bytes back(msg.size());
      ASSERT_EQ(WQCC_XtsDecrypt(&WQCC_AesCipherDescriptor, dataKey.get(), tweakKey.get(), unit, ours.data(),
                                back.data(), Len(ours)),
                WQCC_OK);
      EXPECT_EQ(back, msg);
    }
  }
}

// One-shot GCM encryption with OpenSSL: ciphertext followed by the tag.
Bytes OpenSslGcm(const char* name, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& in) {
  cctest::LoadOpenSslProviders();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0;
  int m = 0;
  // No IV length is set, so OpenSSL uses its GCM default and iv must hold 12 bytes.
  bool ok = cipher != nullptr && EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.data(), nullptr) == 1;
  // Additional data goes in with a null output and has to come before the message. The count left
  // in n is overwritten by the message update.
  ok = ok && (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1);
  // The tag can be read only after the final call. GCM's final step emits no bytes, so the tag
  // belongs right after the ciphertext, at in.size().
  ok = ok && EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
       EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  EXPECT_TRUE(ok) << name;
  return ok ? out : Bytes{};
}

TEST_P(OpenSsl, GcmWithAdditionalData) {
  struct Case {
    const char* name;
    const WQCC_CipherDesc* desc;
    uint32_t keyLength;
  };
  const Case cases[] = {{"AES-128-GCM", &WQCC_AesCipherDescriptor, 16},
                        {"AES-256-GCM", &WQCC_AesCipherDescriptor, 32},
                        {"ARIA-128-GCM", &WQCC_AriaCipherDescriptor, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 30; ++trial) {
      const Bytes k = RandomBytes(rng_, c.keyLength);
      const Bytes iv = RandomBytes(rng_, 12);
      // Both this and the message may be empty. With an empty message the expected output is the
      // 16-byte tag alone.
      const Bytes aad = RandomBytes(rng_, RandomLength(300));
      const Bytes msg = RandomBytes(rng_, RandomLength(3000));
      CipherKey key(c.desc, k);
      Bytes ours(msg.size() + 16);
      // The tag pointer is placed directly behind the ciphertext so that the buffer has the same
      // layout as OpenSslGcm's result.
      ASSERT_EQ(WQCC_GcmEncrypt(c.desc, key.get(), cctest::PtrOrNull(msg), Len(msg), cctest::PtrOrNull(aad), Len(aad),
                                iv.data(), 12, ours.data(), ours.data() + msg.size(), 16),
                WQCC_OK);
      EXPECT_EQ(ours, OpenSslGcm(c.name, k, iv, aad, msg)) << msg.size() << " " << aad.size();
      // The spare byte keeps the output pointer valid for an empty message; the comparison below
      // leaves it out.
      Bytes back(msg.size() + 1);
      ASSERT_EQ(WQCC_GcmDecrypt(c.desc, key.get(), ours.data(), Len(msg), ours.data() + msg.size(), 16,
                                cctest::PtrOrNull(aad), Len(aad), iv.data(), 12, back.data()),
                WQCC_OK);
      EXPECT_EQ(Bytes(back.begin(), back.begin() + msg.size()), msg);
    }
  }
}

TEST_P(OpenSsl, KeyWrapWithPadding) {
  for (uint32_t keyLength : {16u, 24u, 32u}) {
    const std::string name = "AES-" + std::to_string(keyLength * 8) + "-WRAP-PAD";
    for (int trial = 0; trial < 20; ++trial) {
      const Bytes kek = RandomBytes(rng_, keyLength);
      const Bytes msg = RandomBytes(rng_, RandomLength(100) + 1);
      CipherKey key(&WQCC_AesCipherDescriptor, kek);
      // Wrapping rounds the length up to a multiple of 8 and adds 8, so at most 15 bytes are
      // added. A 20-byte message becomes 24 + 8 = 32, within the 36 provided. n passes in this
      // capacity and returns the real length.
      Bytes ours(msg.size() + 16);
      uint32_t n = Len(ours);
      ASSERT_EQ(WQCC_KwpWrap(&WQCC_AesCipherDescriptor, key.get(), msg.data(), Len(msg), ours.data(), &n), WQCC_OK);
      ours.resize(n);
      EXPECT_EQ(ours, OpenSslCrypt(name.c_str(), kek, {}, msg, true)) << msg.size();
    }
  }
}

CCTEST_CPU_PATHS(OpenSsl);

}  // namespace

}  // namespace cipher_openssl_test
