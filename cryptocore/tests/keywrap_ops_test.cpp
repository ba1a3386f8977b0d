// Wrapping and unwrapping through the provider table (RFC 5649 key wrap
// against the shared vectors, password and asymmetric payloads), and the
// attribute-list operations: asymmetric key creation, key-pair generation,
// generic derivation and blob export.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "cipher_test_util.h"
#include "cryptocore/asymops.h"
#include "cryptocore/dh.h"
#include "cryptocore/keywrap.h"
#include "provider_rsa_util.h"
#include "provider_test_util.h"
#include "wycheproof.h"

namespace keywrap_ops_test {

namespace {

using cctest::Bytes;
using cctest::Pattern;
using cctest::ProviderTest;

// Both arguments are plain uint32_t, so a swapped call still compiles; the variant comes first and
// the algorithm second.
constexpr uint32_t Mech(uint32_t variant, uint32_t algorithm) { return WQCC_Mechanism(variant, algorithm); }

const uint32_t kAesKwp = Mech(WQCC_VAR_KWP, WQCC_ALG_AES);
const uint32_t kAesCbc = Mech(WQCC_VAR_CBC, WQCC_ALG_AES);
const uint32_t kAesCbcPad = Mech(WQCC_VAR_CBC_PAD, WQCC_ALG_AES);

// The number travels in the third field, while the pointer stays null and the length zero.
// ImportAsymKey below shows that a lookup for bytes does not accept this kind, even under the
// right id.
WQCC_Attribute ValueAttr(uint32_t id, uint32_t value) { return {id, WQCC_ATTR_VALUE, value, nullptr, 0}; }
// Differs from ValueAttr in the kind tag alone. The PKCS#12 diversifier in GenericDerivation is
// passed this way, while the hash and iteration count beside it use ValueAttr.
WQCC_Attribute Small(uint32_t id, uint32_t value) { return {id, WQCC_ATTR_SMALL, value, nullptr, 0}; }
// The attribute borrows the vector's storage and does not copy it. The Bytes must therefore
// outlive every call that reads the attribute, and must not be resized in between; a temporary
// argument would leave a dangling pointer. The tests keep their inputs in named locals for this
// reason.
WQCC_Attribute BytesAttr(uint32_t id, const Bytes& b) {
  return {id, WQCC_ATTR_BYTES, 0, b.data(), static_cast<uint32_t>(b.size())};
}

class KeyWrapTest : public ProviderTest {
 protected:
  // Wraps into a generously sized buffer, hands the capacity in through length and cuts the result
  // to the length that comes back. The literal 0 before the IV leaves the caller's IV as it is, in
  // contrast to the 1 that SecretKeysRoundTrip passes to have one generated. The check is an
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  Bytes Wrap(uint32_t mechanism, WQCC_KeyHandle kek, WQCC_KeyHandle key, Bytes* iv = nullptr) {
    Bytes out(4096);
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(t.WrapKey(mechanism, kek, key, 0, iv != nullptr ? iv->data() : nullptr,
                        iv != nullptr ? static_cast<uint32_t>(iv->size()) : 0, out.data(), &length),
              S_OK);
    out.resize(length);
    return out;
  }
};

// The shared RFC 5649 vectors (the RFC's own examples among them), both
// ways through the table.
TEST_F(KeyWrapTest, KeyWrapWithPaddingVectors) {
  vyrtest::wycheproof::File file;
  ASSERT_TRUE(vyrtest::wycheproof::Load("aes_kwp_test.json", &file));
  // Counts the vectors that really went through both directions, so that the check after the loops
  // can tell a full run from one that skipped everything.
  size_t valid = 0;
  for (const auto& group : file.groups) {
    for (const auto& test : group.tests) {
      SCOPED_TRACE(test.Describe());
      const Bytes kekBytes = test.Bytes("key");
      const Bytes msg = test.Bytes("msg");
      const Bytes ct = test.Bytes("ct");
      WQCC_KeyHandle kek = 0;
      // An ASSERT, because without a wrapping key every later check of this vector would fail for
      // the wrong reason.
      ASSERT_EQ(t.ImportSecretKey(WQCC_KEYTYPE_AES, kekBytes.data(), static_cast<uint32_t>(kekBytes.size()), &kek),
                S_OK);
      // Taken after the wrapping key exists, so any difference later can only come from the unwrap
      // call.
      const uint32_t before = Count();
      WQCC_KeyHandle key = 0;
      // The messages have many lengths, so they are unwrapped as HMAC keys, which are not tied to
      // a cipher's key sizes. The 0 after the type asks for no particular length.
      const HRESULT hr = t.UnwrapKey(kAesKwp, kek, ct.data(), static_cast<uint32_t>(ct.size()), nullptr, 0,
                                     WQCC_KEYTYPE_HMAC, 0, &key);
      // A valid vector with an empty message matches neither branch and is passed over: a key of
      // no bytes cannot be expected to import. An invalid vector is checked whatever its message
      // is.
      if (test.expectValid() && !msg.empty()) {
        ++valid;
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(ProviderTest::Value(key), msg);
        // And the other way.
        EXPECT_EQ(Wrap(kAesKwp, kek, key), ct);
        // Keys are destroyed inside the loop, so the table does not fill up over the length of the
        // vector file.
        ASSERT_EQ(t.DestroyKey(key), S_OK);
      } else if (test.expectInvalid()) {
        // The vector says that unwrapping must fail but not why, so any failing HRESULT, which is
        // a negative number, will do.
        EXPECT_LT(hr, 0);
        EXPECT_EQ(Count(), before);  // nothing half-made stays
      }
      ASSERT_EQ(t.DestroyKey(kek), S_OK);
    }
  }
  // Without this floor a file that loaded with no usable groups would let the test pass without
  // having checked anything.
  EXPECT_GT(valid, 50u);
}

// Follows one 32-byte AES key through key wrap and then plain CBC, covering the exact size limits,
// the optional length demand on unwrap, and what a damaged blob leaves behind.
TEST_F(KeyWrapTest, SecretKeysRoundTrip) {
  const WQCC_KeyHandle kek = Import(WQCC_KEYTYPE_AES, Pattern(32, 1));
  const Bytes secret = Pattern(32, 2);
  const WQCC_KeyHandle key = Import(WQCC_KEYTYPE_AES, secret);
  // 32 bytes wrap to 40.
  Bytes out(40);
  // The buffer really holds 40 bytes; only the stated capacity is one short. The refusal therefore
  // has to come from comparing the length passed in with the size needed.
  uint32_t length = 39;
  EXPECT_EQ(t.WrapKey(kAesKwp, kek, key, 0, nullptr, 0, out.data(), &length), E_TOO_SMALL);
  length = 40;
  ASSERT_EQ(t.WrapKey(kAesKwp, kek, key, 0, nullptr, 0, out.data(), &length), S_OK);
  EXPECT_EQ(length, 40u);
  uint32_t wrappedLength = 0;
  // The size query needs the mechanism and the key but no wrapping key. For key wrap with padding
  // the result is the key rounded up to 8 bytes plus an 8-byte header: 32 + 8 = 40, the same
  // number WrapKey reported.
  EXPECT_EQ(WQCC_GetWrappedLength(kAesKwp, key, &wrappedLength), S_OK);
  EXPECT_EQ(wrappedLength, 40u);
  // The length given to UnwrapKey is a demand on the result: 32 matches the key exactly, and 0
  // accepts whatever length comes out.
  for (uint32_t keyLength : {32u, 0u}) {
    WQCC_KeyHandle back = 0;
    ASSERT_EQ(t.UnwrapKey(kAesKwp, kek, out.data(), 40, nullptr, 0, WQCC_KEYTYPE_AES, keyLength, &back), S_OK);
    EXPECT_EQ(Value(back), secret);
  }
  WQCC_KeyHandle back = 0;
  // 16 is a proper AES key length, but the blob holds 32 bytes. The call is refused instead of
  // returning the first 16 bytes as a shorter key.
  EXPECT_EQ(t.UnwrapKey(kAesKwp, kek, out.data(), 40, nullptr, 0, WQCC_KEYTYPE_AES, 16, &back),
            E_WQ_CRYPTO_KEYLEN_INVALID);
  // A changed byte fails the integrity check; no key is made.
  const uint32_t before = Count();
  // Unwrapping mixes all blocks before the integrity value is compared, so one flipped bit
  // anywhere spoils the check. The count was read just before, after the successful unwraps had
  // added their keys.
  out[7] ^= 1;
  EXPECT_EQ(t.UnwrapKey(kAesKwp, kek, out.data(), 40, nullptr, 0, WQCC_KEYTYPE_AES, 32, &back), E_FAIL);
  EXPECT_EQ(Count(), before);

  // CBC with a generated IV, checked against OpenSSL.
  Bytes iv(16, 0);
  // Plain CBC adds no padding, so 32 bytes of key give 32 bytes of output. The vector is cut from
  // 40 to 32 because the comparison with OpenSSL's result below covers its whole size.
  length = 32;
  out.resize(32);
  // The 1 asks the call to generate an IV and write it into the caller's buffer. That makes iv an
  // output here, and the same bytes have to be kept for unwrapping.
  ASSERT_EQ(t.WrapKey(kAesCbc, kek, key, 1, iv.data(), 16, out.data(), &length), S_OK);
  // The buffer started as zeros, so a changed value shows that an IV was written; a random 16-byte
  // IV is all zeros with a chance of 1 in 2^128.
  EXPECT_NE(iv, Bytes(16, 0));
  // The IV differs on each run, so there is no fixed ciphertext to compare with. OpenSSL encrypts
  // the same secret under the same key and the IV just generated.
  EXPECT_EQ(out, cctest::OpenSslCrypt("AES-256-CBC", Pattern(32, 1), iv, secret, true));
  ASSERT_EQ(t.UnwrapKey(kAesCbc, kek, out.data(), 32, iv.data(), 16, WQCC_KEYTYPE_AES, 32, &back), S_OK);
  EXPECT_EQ(Value(back), secret);
}

// A password key is wrapped as its UTF-16 text with the terminator. Unwrapping must restore a key
// of the password type that behaves like the first, and must refuse plaintexts that do not have
// that shape.
TEST_F(KeyWrapTest, PasswordKeys) {
  const WQCC_KeyHandle kek = Import(WQCC_KEYTYPE_AES, Pattern(16, 1));
  const WQCC_KeyHandle pwd = Password(u"hello");
  Bytes iv = Pattern(16, 3);
  // Five characters and a terminator of 2 bytes each make 12 bytes. That is no whole AES block, so
  // a padding mode is needed; it adds 4 bytes to reach 16.
  const Bytes wrapped = Wrap(kAesCbcPad, kek, pwd, &iv);
  EXPECT_EQ(wrapped.size(), 16u);  // the 12-byte value padded
  WQCC_KeyHandle back = 0;
  ASSERT_EQ(t.UnwrapKey(kAesCbcPad, kek, wrapped.data(), 16, iv.data(), 16, WQCC_KEYTYPE_PWD, 0, &back), S_OK);
  uint32_t value = 0;
  EXPECT_EQ(t.GetKeyLength(back, &value), S_OK);
  // The length counts bytes, not characters, and includes the terminator: (5 + 1) * 2 = 12.
  EXPECT_EQ(value, 12u);
  EXPECT_EQ(t.GetKeyType(back, &value), S_OK);
  EXPECT_EQ(value, WQCC_KEYTYPE_PWD);
  // The unwrapped password derives what the original derives.
  const Bytes salt = Pattern(8, 4);
  Bytes a(20);
  Bytes b(20);
  const uint32_t pbe = WQCC_Mechanism(WQCC_VAR_PBE, WQCC_ALG_SHA1);
  // The two keys are compared through a derivation with the same salt and count. A terminator lost
  // or gained on the way would change the output.
  ASSERT_EQ(t.DeriveBytesFromPassword(pbe, pwd, salt.data(), 8, 2, a.data(), 20), S_OK);
  ASSERT_EQ(t.DeriveBytesFromPassword(pbe, back, salt.data(), 8, 2, b.data(), 20), S_OK);
  EXPECT_EQ(a, b);
  // Plaintexts that are no password text.
  struct Case {
    Bytes plain;
  };
  // The first has an odd number of bytes, 3. The second is even, 6 bytes, but its last unit is 'c'
  // and not a terminator. The third is a single zero byte, half of a UTF-16 unit.
  const Case cases[] = {{{'a', 0, 'b'}}, {{'a', 0, 'b', 0, 'c', 0}}, {{0}}};
  for (const Case& c : cases) {
    // An HMAC key carries the raw bytes, since it accepts lengths and contents that a password key
    // does not. Wrapping succeeds, so the refusal below has to come from reading the plaintext as
    // a password.
    const WQCC_KeyHandle mac = Import(WQCC_KEYTYPE_HMAC, c.plain);
    const Bytes w = Wrap(kAesCbcPad, kek, mac, &iv);
    EXPECT_EQ(t.UnwrapKey(kAesCbcPad, kek, w.data(), static_cast<uint32_t>(w.size()), iv.data(), 16,
                          WQCC_KEYTYPE_PWD, 0, &back),
              E_INVALID_DATA)
        << c.plain.size();
  }
}

// Pins which error each kind of misuse gives. The rows share one IV buffer and one output buffer,
// and each row has a single reason to fail.
TEST_F(KeyWrapTest, ResultCodes) {
  const WQCC_KeyHandle kek = Import(WQCC_KEYTYPE_AES, Pattern(16, 1));
  const WQCC_KeyHandle des = Import(WQCC_KEYTYPE_DES, Pattern(24, 2));
  const WQCC_KeyHandle mac = Import(WQCC_KEYTYPE_HMAC, Pattern(20, 3));
  Bytes iv(16, 0);
  Bytes out(64);
  // expectedLength is read only for rows that expect S_OK; in the other rows its 0 is a filler.
  struct Case {
    const char* what;
    uint32_t mechanism;
    WQCC_KeyHandle wrapping;
    WQCC_KeyHandle key;
    uint32_t ivLength;
    uint32_t expectedLength;
    HRESULT expected;
  };
  // The HMAC key is 20 bytes, which is no multiple of the 16-byte AES block. ECB cannot take it,
  // while the stream and ciphertext-stealing variants return exactly 20 bytes. In the unknown-key
  // row the handle is a real one with its lowest bit flipped.
  const Case cases[] = {
      {"20 bytes in ECB", Mech(WQCC_VAR_ECB, WQCC_ALG_AES), kek, mac, 0, 0, E_FAIL},
      {"20 bytes in CBC-stream", Mech(WQCC_VAR_CBC_STREAM, WQCC_ALG_AES), kek, mac, 16, 20, S_OK},
      {"20 bytes in CTS", Mech(WQCC_VAR_CBC_CTS, WQCC_ALG_AES), kek, mac, 16, 20, S_OK},
      {"CBC, 8-byte IV", kAesCbc, kek, mac, 8, 0, E_WQ_CRYPTO_IVLEN_INVALID},
      {"KWP with an IV", kAesKwp, kek, mac, 16, 0, E_WQ_CRYPTO_IVLEN_INVALID},
      {"XTS key wrap", Mech(WQCC_VAR_XTS_WRAP, WQCC_ALG_AES), kek, mac, 0, 0, E_WQ_CRYPTO_MECH_INVALID},
      {"GCM", Mech(WQCC_VAR_GCM, WQCC_ALG_AES), kek, mac, 0, 0, E_WQ_CRYPTO_MECH_INVALID},
      {"wrapping key of another cipher", kAesKwp, des, mac, 0, 0, E_WQ_CRYPTO_KEYTYPE_INVALID},
      {"unknown key to wrap", kAesKwp, kek, mac ^ 1, 0, 0, E_WQ_CRYPTO_KEY_INVALID},
      {"unknown algorithm", Mech(WQCC_VAR_KWP, 14), kek, mac, 0, 0, E_WQ_CRYPTO_MECH_INVALID},
  };
  for (const Case& c : cases) {
    // The length is both input and output, so it is set back to the full capacity for every row;
    // otherwise a row would start with what the previous one left.
    uint32_t length = static_cast<uint32_t>(out.size());
    // The IV pointer is non-null in every row, even where the length is 0. The length alone
    // therefore decides whether an IV counts as given.
    EXPECT_EQ(t.WrapKey(c.mechanism, c.wrapping, c.key, 0, iv.data(), c.ivLength, out.data(), &length), c.expected)
        << c.what;
    if (c.expected == S_OK) {
      EXPECT_EQ(length, c.expectedLength) << c.what;
    }
  }
  uint32_t length = 64;
  // A null output buffer is an argument error here and not a way to ask for the size;
  // WQCC_GetWrappedLength serves that purpose.
  EXPECT_EQ(t.WrapKey(kAesKwp, kek, mac, 0, nullptr, 0, nullptr, &length), E_INVALIDARG);
  WQCC_KeyHandle back = 0;
  // The buffer holds no valid wrapping of 32 bytes, so decrypting it would end in E_FAIL. Getting
  // the key-type error shows that the requested type is judged before any unwrapping.
  EXPECT_EQ(t.UnwrapKey(kAesKwp, kek, out.data(), 32, nullptr, 0, 0x40000007u, 0, &back),
            E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(t.UnwrapKey(kAesKwp, kek, out.data(), 0, nullptr, 0, WQCC_KEYTYPE_AES, 0, &back), E_INVALIDARG);
  // The same check applies to the wrapping key: an HMAC key cannot stand in for an AES key, and
  // this too is reported ahead of the integrity failure.
  EXPECT_EQ(t.UnwrapKey(kAesKwp, mac, out.data(), 32, nullptr, 0, WQCC_KEYTYPE_AES, 0, &back),
            E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(t.UnwrapKey(kAesKwp, kek, out.data(), 32, nullptr, 0, WQCC_KEYTYPE_AES, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(t.UnwrapKey(kAesCbc, kek, out.data(), 32, nullptr, 16, WQCC_KEYTYPE_AES, 0, &back),
            E_WQ_CRYPTO_IVLEN_INVALID);  // no IV travels without its pointer
}

// An RSA key pair wrapped as its private blob comes back as either half.
TEST_F(KeyWrapTest, AsymmetricKeys) {
  // A 1024-bit key has a 128-byte modulus, which is the number used for key lengths and RSA
  // buffers below.
  const cctest::OpenSslRsa rsa(1024);
  const WQCC_Attribute priv[] = {BytesAttr(WQCC_ATTR_RSA_PRIVATE_BLOB, rsa.privateBlob)};
  WQCC_KeyHandle privateKey = 0;
  ASSERT_EQ(WQCC_ImportAsymKey(WQCC_KEYTYPE_RSA_PRIV, priv, 1, &privateKey), S_OK);
  const WQCC_KeyHandle kek = Import(WQCC_KEYTYPE_AES, Pattern(32, 1));
  const Bytes wrapped = Wrap(kAesKwp, kek, privateKey);
  // The blob is rounded up to a multiple of 8 and gains an 8-byte header. A blob of 610 bytes, for
  // example, would give 617 / 8 * 8 + 8 = 616 + 8 = 624.
  EXPECT_EQ(wrapped.size(), (rsa.privateBlob.size() + 7) / 8 * 8 + 8);
  WQCC_KeyHandle pub = 0;
  WQCC_KeyHandle back = 0;
  // The same wrapped bytes serve for both halves, and the requested type selects which one is
  // made. The length demand of 128 refers to the modulus in bytes and not to the size of the blob.
  ASSERT_EQ(t.UnwrapKey(kAesKwp, kek, wrapped.data(), static_cast<uint32_t>(wrapped.size()), nullptr, 0,
                        WQCC_KEYTYPE_RSA_PUB, 128, &pub),
            S_OK);
  ASSERT_EQ(t.UnwrapKey(kAesKwp, kek, wrapped.data(), static_cast<uint32_t>(wrapped.size()), nullptr, 0,
                        WQCC_KEYTYPE_RSA_PRIV, 0, &back),
            S_OK);
  // 256 would be the length of a 2048-bit key. The wrapped key has 128, so the demand fails
  // although the blob itself is sound.
  EXPECT_EQ(t.UnwrapKey(kAesKwp, kek, wrapped.data(), static_cast<uint32_t>(wrapped.size()), nullptr, 0,
                        WQCC_KEYTYPE_RSA_PRIV, 256, &back),
            E_WQ_CRYPTO_KEYLEN_INVALID);
  uint32_t type = 0;
  EXPECT_EQ(t.GetKeyType(pub, &type), S_OK);
  EXPECT_EQ(type, WQCC_KEYTYPE_RSA_PUB);
  // The pair works: what the public half encrypts the private half opens.
  const uint32_t oaep = Mech(WQCC_VAR_OAEP_SHA256, WQCC_ALG_RSA);
  // OAEP with SHA-256 leaves 128 - 2 * 32 - 2 = 62 bytes for the message under this modulus, so 40
  // bytes fit.
  const Bytes message = Pattern(40, 5);
  Bytes sealed(128);
  ASSERT_EQ(t.RsaEncrypt(oaep, pub, 0, message.data(), 40, sealed.data(), 128), S_OK);
  Bytes opened(128);
  // Goes in as the capacity and comes back as the message length, which is then used to cut the
  // buffer before comparing.
  uint32_t length = 128;
  ASSERT_EQ(t.RsaDecrypt(oaep, back, 0, sealed.data(), 128, opened.data(), &length), S_OK);
  opened.resize(length);
  EXPECT_EQ(opened, message);
  // The public half's blob is OpenSSL's.
  Bytes blob(1024);
  uint32_t blobLength = 1024;
  // This public key was made from a private blob, so its public encoding was not simply kept from
  // an import. Comparing all the bytes checks the encoding as well as the numbers.
  ASSERT_EQ(WQCC_ExportAsymKey(pub, nullptr, 0, blob.data(), &blobLength), S_OK);
  blob.resize(blobLength);
  EXPECT_EQ(blob, rsa.publicBlob);
  // A wrapped secret is no private blob.
  const WQCC_KeyHandle secret = Import(WQCC_KEYTYPE_AES, Pattern(32, 9));
  // The secret is wrapped correctly and passes the integrity check. The failure comes one step
  // later, when the plaintext is read as a private key, and so it is KEY_INVALID and not E_FAIL.
  const Bytes notABlob = Wrap(kAesKwp, kek, secret);
  const uint32_t before = Count();
  EXPECT_EQ(t.UnwrapKey(kAesKwp, kek, notABlob.data(), static_cast<uint32_t>(notABlob.size()), nullptr, 0,
                        WQCC_KEYTYPE_RSA_PRIV, 0, &back),
            E_WQ_CRYPTO_KEY_INVALID);
  EXPECT_EQ(Count(), before);
}

// Creates asymmetric keys from attribute lists and then through the table's CreateRsaKey. A
// missing attribute, a malformed value and an unsuitable key type each have an error of their own.
TEST_F(KeyWrapTest, ImportAsymKey) {
  const cctest::OpenSslRsa rsa(1024);
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<WQCC_Attribute> attributes;
    HRESULT expected;
  };
  // Drops the last byte, so the length stated in the encoding's header runs past the end of the
  // data.
  const Bytes badBlob(rsa.publicBlob.begin(), rsa.publicBlob.end() - 1);
  // The same number in 129 bytes instead of 128. Its value is unchanged, so a refusal shows that
  // the modulus must come without leading zeros.
  const Bytes zeroFirst = [&] {
    Bytes b = rsa.n;
    b.insert(b.begin(), 0);
    return b;
  }();
  // The attributes point into rsa, badBlob and zeroFirst, which must stay alive and unchanged
  // until the loop is done. A private exponent uses the same attribute id as a public one, and the
  // key type tells them apart. An exponent of the wrong kind counts as absent, hence E_NOTFOUND
  // and not an error about its value.
  const Case cases[] = {
      {"modulus and exponent", WQCC_KEYTYPE_RSA_PUB,
       {BytesAttr(WQCC_ATTR_MODULUS, rsa.n), BytesAttr(WQCC_ATTR_EXPONENT, rsa.e)}, S_OK},
      {"modulus alone", WQCC_KEYTYPE_RSA_PUB, {BytesAttr(WQCC_ATTR_MODULUS, rsa.n)}, E_NOTFOUND},
      {"public blob", WQCC_KEYTYPE_RSA_PUB, {BytesAttr(WQCC_ATTR_RSA_PUBLIC_BLOB, rsa.publicBlob)}, S_OK},
      {"private blob", WQCC_KEYTYPE_RSA_PRIV, {BytesAttr(WQCC_ATTR_RSA_PRIVATE_BLOB, rsa.privateBlob)}, S_OK},
      {"private from n and d", WQCC_KEYTYPE_RSA_PRIV,
       {BytesAttr(WQCC_ATTR_MODULUS, rsa.n), BytesAttr(WQCC_ATTR_EXPONENT, rsa.d)}, S_OK},
      {"cut blob", WQCC_KEYTYPE_RSA_PUB, {BytesAttr(WQCC_ATTR_RSA_PUBLIC_BLOB, badBlob)}, E_WQ_CRYPTO_KEY_INVALID},
      {"modulus with a zero byte first", WQCC_KEYTYPE_RSA_PUB,
       {BytesAttr(WQCC_ATTR_MODULUS, zeroFirst), BytesAttr(WQCC_ATTR_EXPONENT, rsa.e)}, E_WQ_CRYPTO_KEY_INVALID},
      {"exponent attribute of the wrong kind", WQCC_KEYTYPE_RSA_PUB,
       {BytesAttr(WQCC_ATTR_MODULUS, rsa.n), ValueAttr(WQCC_ATTR_EXPONENT, 65537)}, E_NOTFOUND},
      {"not an asymmetric type", WQCC_KEYTYPE_AES, {BytesAttr(WQCC_ATTR_MODULUS, rsa.n)}, E_WQ_CRYPTO_KEYTYPE_INVALID},
      {"both class bits", 0x43000007u, {BytesAttr(WQCC_ATTR_MODULUS, rsa.n)}, E_WQ_CRYPTO_KEYTYPE_INVALID},
      {"no such algorithm", 0x41000003u, {BytesAttr(WQCC_ATTR_MODULUS, rsa.n)}, E_WQ_CRYPTO_KEYTYPE_INVALID},
      {"DH without its blob", WQCC_KEYTYPE_DH_PUB, {BytesAttr(WQCC_ATTR_MODULUS, rsa.n)}, E_NOTFOUND},
  };
  for (const Case& c : cases) {
    WQCC_KeyHandle h = 0;
    EXPECT_EQ(WQCC_ImportAsymKey(c.type, c.attributes.data(), static_cast<uint32_t>(c.attributes.size()), &h),
              c.expected)
        << c.what;
    // Whichever attributes the key was made from, its length is the modulus size in bytes: 1024 /
    // 8 = 128.
    if (c.expected == S_OK) {
      uint32_t length = 0;
      EXPECT_EQ(t.GetKeyLength(h, &length), S_OK);
      EXPECT_EQ(length, 128u) << c.what;
    }
  }
  WQCC_KeyHandle h = 0;
  EXPECT_EQ(WQCC_ImportAsymKey(WQCC_KEYTYPE_RSA_PUB, nullptr, 0, nullptr), E_INVALIDARG);
  // A null list with a count of 2 is refused at once, in contrast to a list that is present but
  // lacks an attribute.
  EXPECT_EQ(WQCC_ImportAsymKey(WQCC_KEYTYPE_RSA_PUB, nullptr, 2, &h), E_INVALIDARG);
  // Through the table: the same creation from modulus and exponent.
  EXPECT_EQ(t.CreateRsaKey(WQCC_KEYTYPE_RSA_PUB, rsa.n.data(), 128, rsa.e.data(),
                           static_cast<uint32_t>(rsa.e.size()), &h),
            S_OK);
  EXPECT_EQ(t.CreateRsaKey(WQCC_KEYTYPE_RSA_PUB, zeroFirst.data(), 129, rsa.e.data(),
                           static_cast<uint32_t>(rsa.e.size()), &h),
            E_WQ_CRYPTO_KEY_INVALID);
  // An empty modulus is an argument error, while the modulus with a leading zero above is an
  // invalid key: the first is judged by its length, the second by its content.
  EXPECT_EQ(t.CreateRsaKey(WQCC_KEYTYPE_RSA_PUB, rsa.n.data(), 0, rsa.e.data(), 1, &h), E_INVALIDARG);
  EXPECT_EQ(t.CreateRsaKey(WQCC_KEYTYPE_AES, rsa.n.data(), 128, rsa.e.data(), 3, &h), E_WQ_CRYPTO_KEYTYPE_INVALID);
  // With the exponent 1 encryption would return the message unchanged, so the key is refused even
  // though its encoding is well formed.
  const uint8_t one = 1;
  EXPECT_EQ(t.CreateRsaKey(WQCC_KEYTYPE_RSA_PUB, rsa.n.data(), 128, &one, 1, &h), E_WQ_CRYPTO_KEY_INVALID);
}

// Generates RSA and Diffie-Hellman pairs from attribute lists, then carries the Diffie-Hellman
// keys through agreement, export and import. Comparing the secrets of both sides checks the
// arithmetic without fixed vectors, since the keys are new on each run.
TEST_F(KeyWrapTest, KeyPairGenerationAndDiffieHellman) {
  // The public exponent 65537 as big-endian bytes: 0x010001.
  const uint8_t f4[] = {1, 0, 1};
  const WQCC_Attribute rsaParams[] = {ValueAttr(WQCC_ATTR_RSA_BITS, 1024),
                                      {WQCC_ATTR_RSA_PUBLIC_EXPONENT, WQCC_ATTR_BYTES, 0, f4, 3}};
  WQCC_KeyHandle pub = 0;
  WQCC_KeyHandle priv = 0;
  ASSERT_EQ(WQCC_GenerateKeyPair(WQCC_ALG_RSA, rsaParams, 2, &pub, &priv), S_OK);
  uint32_t value = 0;
  EXPECT_EQ(t.GetKeyType(pub, &value), S_OK);
  EXPECT_EQ(value, WQCC_KEYTYPE_RSA_PUB);
  EXPECT_EQ(t.GetKeyType(priv, &value), S_OK);
  EXPECT_EQ(value, WQCC_KEYTYPE_RSA_PRIV);
  EXPECT_EQ(t.GetKeyLength(pub, &value), S_OK);
  EXPECT_EQ(value, 128u);
  // The count of 1 hides the second attribute, so the public exponent is missing. No default is
  // put in its place.
  EXPECT_EQ(WQCC_GenerateKeyPair(WQCC_ALG_RSA, rsaParams, 1, &pub, &priv), E_NOTFOUND);
  EXPECT_EQ(WQCC_GenerateKeyPair(WQCC_ALG_AES, rsaParams, 2, &pub, &priv), E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(WQCC_GenerateKeyPair(WQCC_ALG_RSA, rsaParams, 2, &pub, nullptr), E_INVALIDARG);

  // Two Diffie-Hellman pairs in group 15 agree on one secret.
  const WQCC_Attribute group15[] = {ValueAttr(WQCC_ATTR_DH_GROUP, 15)};
  WQCC_KeyHandle pubA = 0;
  WQCC_KeyHandle privA = 0;
  WQCC_KeyHandle pubB = 0;
  WQCC_KeyHandle privB = 0;
  ASSERT_EQ(WQCC_GenerateKeyPair(WQCC_ALG_DH, group15, 1, &pubA, &privA), S_OK);
  ASSERT_EQ(WQCC_GenerateKeyPair(WQCC_ALG_DH, group15, 1, &pubB, &privB), S_OK);
  const WQCC_Attribute group14[] = {ValueAttr(WQCC_ATTR_DH_GROUP, 14)};
  // The output pointers are the handles made above, and pubA and privA are used again below. The
  // failing call must therefore leave them as they were.
  EXPECT_EQ(WQCC_GenerateKeyPair(WQCC_ALG_DH, group14, 1, &pubA, &privA), E_INVALID_DATA);
  // 0x100 is the variant the agreement entries accept; the check with 0x200 shows that another one
  // is an argument error.
  const uint32_t dh = Mech(0x100, WQCC_ALG_DH);
  uint32_t s = 0;
  ASSERT_EQ(WQCC_DhGetAgreementLength(dh, nullptr, 0, pubA, &s), S_OK);
  EXPECT_EQ(s, 384u);  // the 3072-bit group
  EXPECT_EQ(WQCC_DhGetAgreementLength(Mech(0x200, WQCC_ALG_DH), nullptr, 0, pubA, &s), E_INVALIDARG);
  // priv is still the private RSA key from the first part, so the mechanism and the key do not
  // belong together.
  EXPECT_EQ(WQCC_DhGetAgreementLength(dh, nullptr, 0, priv, &s), E_WQ_CRYPTO_KEYTYPE_INVALID);

  // Public values travel as blobs: export B's, import it, take its value.
  Bytes blobB(2048);
  uint32_t blobLength = 2048;
  ASSERT_EQ(WQCC_ExportAsymKey(pubB, nullptr, 0, blobB.data(), &blobLength), S_OK);
  blobB.resize(blobLength);
  const uint8_t* y = nullptr;
  uint32_t yLength = 0;
  uint32_t number = 0;
  // Reads the group number and the public value out of the exported encoding. The agreement call
  // takes the bare value and not the blob, which is why the test unpacks it.
  ASSERT_EQ(WQCC_DerReadDhPublicKey(blobB.data(), blobLength, &number, &y, &yLength), WQCC_OK);
  EXPECT_EQ(number, 15u);
  // Copied now, because the next read sets y and yLength to A's value.
  const Bytes yB(y, y + yLength);
  Bytes blobA(2048);
  // The export above replaced the capacity with B's blob size, so it is set back before the
  // variable is used again.
  blobLength = 2048;
  ASSERT_EQ(WQCC_ExportAsymKey(pubA, nullptr, 0, blobA.data(), &blobLength), S_OK);
  ASSERT_EQ(WQCC_DerReadDhPublicKey(blobA.data(), blobLength, &number, &y, &yLength), WQCC_OK);
  const Bytes yA(y, y + yLength);

  WQCC_KeyHandle secretA = 0;
  WQCC_KeyHandle secretB = 0;
  // Each side combines its own private key with the other side's public value; equal results show
  // that the two pairs fit together.
  ASSERT_EQ(WQCC_DhAgree(dh, nullptr, 0, privA, yB.data(), static_cast<uint32_t>(yB.size()), &secretA), S_OK);
  ASSERT_EQ(WQCC_DhAgree(dh, nullptr, 0, privB, yA.data(), static_cast<uint32_t>(yA.size()), &secretB), S_OK);
  EXPECT_EQ(Value(secretA), Value(secretB));
  // The secret has the size of the group, 3072 / 8 = 384 bytes, the length that
  // WQCC_DhGetAgreementLength announced.
  EXPECT_EQ(Value(secretA).size(), 384u);
  EXPECT_EQ(t.GetKeyType(secretA, &value), S_OK);
  EXPECT_EQ(value, WQCC_KEYTYPE_GENERIC_SECRET);
  // Agreement needs a private key. secretA is passed as the output but is compared again further
  // down, so the refused call must not change it.
  EXPECT_EQ(WQCC_DhAgree(dh, nullptr, 0, pubA, yB.data(), static_cast<uint32_t>(yB.size()), &secretA),
            E_WQ_CRYPTO_KEYTYPE_INVALID);

  // An ephemeral agreement with B's public key: B agrees on the same secret
  // from the ephemeral value.
  Bytes ephemeral(384);
  WQCC_KeyHandle secretE = 0;
  // Only B's public key goes in. The call returns the secret together with the public value of the
  // temporary pair, which B needs to reach the same secret.
  ASSERT_EQ(WQCC_DhAgreeEphemeral(dh, nullptr, 0, pubB, &secretE, ephemeral.data(), 384), S_OK);
  WQCC_KeyHandle secretBE = 0;
  ASSERT_EQ(WQCC_DhAgree(dh, nullptr, 0, privB, ephemeral.data(), 384, &secretBE), S_OK);
  EXPECT_EQ(Value(secretE), Value(secretBE));
  // One byte less than the group size cannot hold the public value. Here a short buffer is an
  // argument error and not E_TOO_SMALL.
  EXPECT_EQ(WQCC_DhAgreeEphemeral(dh, nullptr, 0, pubB, &secretE, ephemeral.data(), 383), E_INVALIDARG);

  // The private blob imports again (as a private key that still agrees).
  Bytes privBlob(4096);
  blobLength = 4096;
  ASSERT_EQ(WQCC_ExportAsymKey(privA, nullptr, 0, privBlob.data(), &blobLength), S_OK);
  privBlob.resize(blobLength);
  const WQCC_Attribute privAttr[] = {BytesAttr(WQCC_ATTR_DH_PRIVATE_BLOB, privBlob)};
  WQCC_KeyHandle privA2 = 0;
  ASSERT_EQ(WQCC_ImportAsymKey(WQCC_KEYTYPE_DH_PRIV, privAttr, 1, &privA2), S_OK);
  WQCC_KeyHandle secretA2 = 0;
  // The imported key must give the earlier secret with the same peer value, which shows that the
  // private number survived export and import.
  ASSERT_EQ(WQCC_DhAgree(dh, nullptr, 0, privA2, yB.data(), static_cast<uint32_t>(yB.size()), &secretA2), S_OK);
  EXPECT_EQ(Value(secretA2), Value(secretA));
  const WQCC_Attribute pubAttr[] = {BytesAttr(WQCC_ATTR_DH_PUBLIC_BLOB, blobB)};
  WQCC_KeyHandle pubB2 = 0;
  ASSERT_EQ(WQCC_ImportAsymKey(WQCC_KEYTYPE_DH_PUB, pubAttr, 1, &pubB2), S_OK);
}

// Derives keys from one generic secret through each derivation, compares the results with OpenSSL
// where it has the same function, and then checks which base keys, target types and lengths are
// refused.
TEST_F(KeyWrapTest, GenericDerivation) {
  const Bytes base = Pattern(32, 7);
  const WQCC_KeyHandle h = Import(WQCC_KEYTYPE_GENERIC_SECRET, base);
  WQCC_KeyHandle key = 0;
  // The copy derivation.
  ASSERT_EQ(WQCC_DeriveKey(Mech(WQCC_VAR_GENERIC_KDF, WQCC_ALG_COPYKDF), h, nullptr, 0, WQCC_KEYTYPE_AES, &key, 32),
            S_OK);
  EXPECT_EQ(Value(key), base);
  // The same 32 bytes as an AES key are refused as a base. What counts is the type of the key and
  // not its content.
  const WQCC_KeyHandle aes = Import(WQCC_KEYTYPE_AES, base);
  EXPECT_EQ(WQCC_DeriveKey(Mech(WQCC_VAR_GENERIC_KDF, WQCC_ALG_COPYKDF), aes, nullptr, 0, WQCC_KEYTYPE_AES, &key, 32),
            E_WQ_CRYPTO_KEYTYPE_INVALID);
  // PBKDF2, the PKCS#12 derivation and HKDF against OpenSSL.
  const Bytes salt = Pattern(16, 8);
  const Bytes info = Pattern(10, 9);
  const WQCC_Attribute pbkdf2[] = {ValueAttr(WQCC_ATTR_PBKDF2_HASH, WQCC_ALG_SHA256),
                                   BytesAttr(WQCC_ATTR_PBKDF2_SALT, salt),
                                   ValueAttr(WQCC_ATTR_PBKDF2_ITERATIONS, 3)};
  // 24 bytes is an AES-192 key. The secret's bytes take the place of the password, as the OpenSSL
  // call below shows.
  ASSERT_EQ(WQCC_DeriveKey(Mech(WQCC_VAR_GENERIC_KDF, WQCC_ALG_PBKDF2), h, pbkdf2, 3, WQCC_KEYTYPE_AES, &key, 24),
            S_OK);
  Bytes expected(24);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(base.data()), 32, salt.data(), 16, 3, EVP_sha256(), 24,
                              expected.data()),
            1);
  EXPECT_EQ(Value(key), expected);
  EXPECT_EQ(WQCC_DeriveKey(Mech(WQCC_VAR_GENERIC_KDF, WQCC_ALG_PBKDF2), h, pbkdf2, 2, WQCC_KEYTYPE_AES, &key, 24),
            E_NOTFOUND);  // no iteration count

  // The diversifier comes last so that passing a count of 3 leaves out just that attribute in the
  // check further down.
  const WQCC_Attribute pkcs12[] = {ValueAttr(WQCC_ATTR_PKCS12_HASH, WQCC_ALG_SHA1), BytesAttr(WQCC_ATTR_PKCS12_SALT, salt),
                                   ValueAttr(WQCC_ATTR_PKCS12_ITERATIONS, 4), Small(WQCC_ATTR_PKCS12_DIVERSIFIER, 2)};
  // 30 bytes is more than one 20-byte SHA-1 digest, so the derivation has to run a second round
  // and use 10 bytes of it.
  ASSERT_EQ(WQCC_DeriveKey(Mech(WQCC_VAR_GENERIC_KDF, WQCC_ALG_PKCS12KDF), h, pkcs12, 4, WQCC_KEYTYPE_HMAC, &key, 30),
            S_OK);
  expected.resize(30);
  // This form takes the password as bytes that are already encoded, so the raw secret can be
  // passed without conversion. The casts are needed because OpenSSL declares these inputs as
  // non-const. The numbers after the salt are the diversifier 2, the iteration count 4 and the
  // output length 30.
  ASSERT_EQ(PKCS12_key_gen_uni(const_cast<uint8_t*>(base.data()), 32, const_cast<uint8_t*>(salt.data()), 16, 2, 4, 30,
                               expected.data(), EVP_sha1()),
            1);
  EXPECT_EQ(Value(key), expected);
  EXPECT_EQ(WQCC_DeriveKey(Mech(WQCC_VAR_GENERIC_KDF, WQCC_ALG_PKCS12KDF), h, pkcs12, 3, WQCC_KEYTYPE_HMAC, &key, 30),
            E_NOTFOUND);  // no diversifier

  const WQCC_Attribute hkdf[] = {ValueAttr(WQCC_ATTR_HKDF_HASH, WQCC_ALG_SHA512), BytesAttr(WQCC_ATTR_HKDF_SALT, salt),
                                 BytesAttr(WQCC_ATTR_HKDF_INFO, info)};
  ASSERT_EQ(WQCC_DeriveKey(Mech(WQCC_VAR_GENERIC_KDF, WQCC_ALG_HKDF), h, hkdf, 3, WQCC_KEYTYPE_AES, &key, 16), S_OK);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // Holds the buffer size on input and the number of bytes derived on output.
  size_t n = 16;
  expected.resize(16);
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha512()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), 16), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, base.data(), 32), 1);
  ASSERT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), 10), 1);
  ASSERT_EQ(EVP_PKEY_derive(ctx, expected.data(), &n), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(Value(key), expected);

  EXPECT_EQ(WQCC_DeriveKey(Mech(0x100, WQCC_ALG_HKDF), h, hkdf, 3, WQCC_KEYTYPE_AES, &key, 16), E_INVALIDARG);
  // SHA-1 is a known algorithm but no key derivation, so the mechanism is refused before the
  // attributes matter.
  EXPECT_EQ(WQCC_DeriveKey(Mech(WQCC_VAR_GENERIC_KDF, WQCC_ALG_SHA1), h, hkdf, 3, WQCC_KEYTYPE_AES, &key, 16),
            E_WQ_CRYPTO_MECH_INVALID);
  // The attributes and base are the ones that worked above; a password key is simply not a type
  // that can be derived.
  EXPECT_EQ(WQCC_DeriveKey(Mech(WQCC_VAR_GENERIC_KDF, WQCC_ALG_HKDF), h, hkdf, 3, WQCC_KEYTYPE_PWD, &key, 16),
            E_WQ_CRYPTO_KEYTYPE_INVALID);
  // 20 bytes fits no AES key size (16, 24 or 32), and the derivation does not round it to one.
  EXPECT_EQ(WQCC_DeriveKey(Mech(WQCC_VAR_GENERIC_KDF, WQCC_ALG_HKDF), h, hkdf, 3, WQCC_KEYTYPE_AES, &key, 20),
            E_WQ_CRYPTO_KEYLEN_INVALID);
}

// Checks the two size queries, for exporting and for wrapping, against the sizes really produced
// and against keys that have nothing to export.
TEST_F(KeyWrapTest, ExportLengths) {
  const cctest::OpenSslRsa rsa(1024);
  WQCC_KeyHandle pub = 0;
  ASSERT_EQ(t.CreateRsaKey(WQCC_KEYTYPE_RSA_PUB, rsa.n.data(), 128, rsa.e.data(),
                           static_cast<uint32_t>(rsa.e.size()), &pub),
            S_OK);
  uint32_t length = 0;
  // A key made from its numbers has no blob to export.
  EXPECT_EQ(WQCC_GetExportLength(pub, nullptr, 0, &length), E_FAIL);
  const WQCC_Attribute blob[] = {BytesAttr(WQCC_ATTR_RSA_PUBLIC_BLOB, rsa.publicBlob)};
  // Puts a second key in pub, made from the blob this time, so the same query that failed above
  // now succeeds.
  ASSERT_EQ(WQCC_ImportAsymKey(WQCC_KEYTYPE_RSA_PUB, blob, 1, &pub), S_OK);
  ASSERT_EQ(WQCC_GetExportLength(pub, nullptr, 0, &length), S_OK);
  EXPECT_EQ(length, rsa.publicBlob.size());
  Bytes out(length);
  // One byte under the size just reported, to show that the reported length is the smallest one
  // accepted.
  uint32_t outLength = length - 1;
  EXPECT_EQ(WQCC_ExportAsymKey(pub, nullptr, 0, out.data(), &outLength), E_TOO_SMALL);
  const WQCC_KeyHandle aes = Import(WQCC_KEYTYPE_AES, Pattern(16, 1));
  EXPECT_EQ(WQCC_GetExportLength(aes, nullptr, 0, &length), E_WQ_CRYPTO_KEYTYPE_INVALID);
  // An AES key would be refused for its type, as the line before shows. With a null result pointer
  // the argument error wins, so the pointer is checked first.
  EXPECT_EQ(WQCC_GetExportLength(aes, nullptr, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(WQCC_GetWrappedLength(kAesCbcPad, aes, &length), S_OK);
  // A 16-byte key already fills an AES block, so the padding takes a whole further block: 16 + 16
  // = 32.
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(WQCC_GetWrappedLength(kAesKwp, pub, &length), S_OK);
  // For an asymmetric key the blob is what gets wrapped, so the size follows from the blob's
  // length, rounded up to 8, plus the header.
  EXPECT_EQ(length, (rsa.publicBlob.size() + 7) / 8 * 8 + 8);
}

}  // namespace

}  // namespace keywrap_ops_test
