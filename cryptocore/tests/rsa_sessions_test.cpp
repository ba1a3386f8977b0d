// RSA entries and sessions through the provider table: key wrapping that
// interoperates with openssl pkeyutl, signatures that interoperate with
// openssl dgst, the result codes of the entries and sessions, and HMAC.
#include <openssl/bn.h>
#include <openssl/hmac.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cryptocore/asymops.h"
#include "provider_rsa_util.h"
#include "provider_test_util.h"
#include "testenv.h"

namespace rsa_sessions_test {

namespace {

using cctest::Bytes;
using cctest::Pattern;
using cctest::ProviderTest;

// Joins a padding variant with the RSA algorithm id into the mechanism word the provider entries
// take. The variant is not checked here, so tests can also build mechanisms that must be refused,
// such as Rsa(7).
constexpr uint32_t Rsa(uint32_t variant) { return WQCC_Mechanism(variant, WQCC_ALG_RSA); }

// Ciphertexts and signatures hold zero bytes, so both helpers convert through iterator ranges,
// which keep the full length instead of stopping at the first zero.
Bytes ReadBytes(const std::string& path) {
  const std::string s = vyrtest::ReadFile(path);
  return Bytes(s.begin(), s.end());
}
void WriteBytes(const std::string& path, const Bytes& b) {
  vyrtest::WriteFile(path, std::string(b.begin(), b.end()));
}

// One RSA key pair for the whole program (2048-bit generation is slow).
const cctest::OpenSslRsa& TestKey() {
  // Built on the first call and kept until the program ends. All tests share it, so the modulus
  // and exponents used for the reference computations are those behind the pub and priv handles.
  static const cctest::OpenSslRsa key(2048);
  return key;
}

class RsaTest : public ProviderTest {
 protected:
  void SetUp() override {
    // The base set-up comes before any call through t. A fatal failure in here makes googletest
    // skip the test body, so the tests may use pub and priv without checking them.
    ProviderTest::SetUp();
    const cctest::OpenSslRsa& k = TestKey();
    ASSERT_EQ(t.CreateRsaKey(WQCC_KEYTYPE_RSA_PUB, k.n.data(), 256, k.e.data(), static_cast<uint32_t>(k.e.size()),
                             &pub),
              S_OK);
    // A 2048-bit modulus takes 256 bytes, and the private exponent is handed over at the same
    // fixed width. Only the public exponent above is passed with its own size.
    ASSERT_EQ(t.CreateRsaKey(WQCC_KEYTYPE_RSA_PRIV, k.n.data(), 256, k.d.data(), 256, &priv), S_OK);
    k.WritePrivatePem(dir / "priv.pem");
    k.WritePublicPem(dir / "pub.pem");
  }

  // The openssl tool; its standard output on success.
  std::string Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const vyrtest::ProcessResult r = vyrtest::RunProcess(argv);
    // Only EXPECT works here, because the fatal ASSERT macros need a function returning void. When
    // the tool fails, its error text is recorded and the test goes on with whatever output there
    // was.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  vyrtest::TempDir dir;
  WQCC_KeyHandle pub = 0;
  WQCC_KeyHandle priv = 0;
};

struct Padding {
  const char* name;
  uint32_t variant;
  // Appended to the decrypting and the encrypting command alike, so these options must describe
  // the same padding as variant. The OAEP rows name the hash for the label and for MGF1
  // separately, and both must match the variant.
  std::vector<std::string> pkeyopts;
};

const Padding kPaddings[] = {
    {"v1.5", WQCC_VAR_PKCS1V15, {"-pkeyopt", "rsa_padding_mode:pkcs1"}},
    {"OAEP-SHA1", WQCC_VAR_OAEP_SHA1,
     {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1", "-pkeyopt", "rsa_mgf1_md:sha1"}},
    {"OAEP-SHA256", WQCC_VAR_OAEP_SHA256,
     {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"}},
    {"OAEP-SHA512", WQCC_VAR_OAEP_SHA512,
     {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha512", "-pkeyopt", "rsa_mgf1_md:sha512"}},
};

TEST_F(RsaTest, WrapAndUnwrapInteroperateWithPkeyutl) {
  // The two directions use different lengths and patterns, 32 bytes here and 24 below, so a file
  // left over from the other direction cannot pass for the right result.
  const Bytes secret = Pattern(32, 3);
  const WQCC_KeyHandle key = Import(WQCC_KEYTYPE_AES, secret);
  for (const Padding& p : kPaddings) {
    SCOPED_TRACE(p.name);
    // Ours wraps, openssl unwraps.
    Bytes wrapped(256);
    // Whatever the padding and the key's length, the wrapped form is one block as long as the
    // modulus, 256 bytes.
    ASSERT_EQ(t.RsaWrapKey(Rsa(p.variant), pub, key, wrapped.data(), 256), S_OK);
    WriteBytes(dir / "wrapped.bin", wrapped);
    std::vector<std::string> args = {"pkeyutl", "-decrypt", "-inkey", dir / "priv.pem", "-in", dir / "wrapped.bin",
                                     "-out", dir / "plain.bin"};
    args.insert(args.end(), p.pkeyopts.begin(), p.pkeyopts.end());
    Openssl(args);
    EXPECT_EQ(ReadBytes(dir / "plain.bin"), secret);

    // openssl wraps, ours unwraps.
    const Bytes other = Pattern(24, 4);
    WriteBytes(dir / "other.bin", other);
    args = {"pkeyutl", "-encrypt", "-pubin", "-inkey", dir / "pub.pem", "-in", dir / "other.bin", "-out",
            dir / "theirs.bin"};
    args.insert(args.end(), p.pkeyopts.begin(), p.pkeyopts.end());
    Openssl(args);
    const Bytes theirs = ReadBytes(dir / "theirs.bin");
    WQCC_KeyHandle back = 0;
    // The caller states the length it expects, and it has to match the message exactly: 24 bytes
    // were encrypted, so 24 is asked for.
    ASSERT_EQ(t.RsaUnwrapKey(Rsa(p.variant), priv, theirs.data(), static_cast<uint32_t>(theirs.size()),
                             WQCC_KEYTYPE_AES, 24, &back),
              S_OK);
    EXPECT_EQ(Value(back), other);
    // A password key travels the same way.
    WQCC_KeyHandle pwd = 0;
    // The same ciphertext is unwrapped a second time as another key type. The length read back
    // shows that all 24 bytes arrived.
    ASSERT_EQ(t.RsaUnwrapKey(Rsa(p.variant), priv, theirs.data(), static_cast<uint32_t>(theirs.size()),
                             WQCC_KEYTYPE_PWD, 24, &pwd),
              S_OK);
    uint32_t length = 0;
    EXPECT_EQ(t.GetKeyLength(pwd, &length), S_OK);
    EXPECT_EQ(length, 24u);
  }
}

TEST_F(RsaTest, UnwrapResultCodes) {
  const WQCC_KeyHandle small = Import(WQCC_KEYTYPE_AES, Pattern(16, 1));
  const WQCC_KeyHandle large = Import(WQCC_KEYTYPE_AES, Pattern(32, 2));
  Bytes w16(256);
  Bytes w32(256);
  const uint32_t oaep = Rsa(WQCC_VAR_OAEP_SHA256);
  ASSERT_EQ(t.RsaWrapKey(oaep, pub, small, w16.data(), 256), S_OK);
  ASSERT_EQ(t.RsaWrapKey(oaep, pub, large, w32.data(), 256), S_OK);
  // Taken after the two imports and compared again once the refusals are through, so a failed
  // unwrap that left a key object behind would show up as a higher count.
  const uint32_t before = Count();
  WQCC_KeyHandle back = 0;
  // The length asked for is checked in two ways. A 16-byte message when 32 are asked gives
  // E_INVALID_DATA, a 32-byte message when 16 are asked gives E_FAIL, and 20, which is no AES key
  // length, gets the key length code.
  EXPECT_EQ(t.RsaUnwrapKey(oaep, priv, w16.data(), 256, WQCC_KEYTYPE_AES, 32, &back), E_INVALID_DATA);
  EXPECT_EQ(t.RsaUnwrapKey(oaep, priv, w32.data(), 256, WQCC_KEYTYPE_AES, 16, &back), E_FAIL);
  EXPECT_EQ(t.RsaUnwrapKey(oaep, priv, w32.data(), 256, WQCC_KEYTYPE_AES, 20, &back), E_WQ_CRYPTO_KEYLEN_INVALID);
  EXPECT_EQ(t.RsaUnwrapKey(oaep, priv, w32.data(), 256, WQCC_KEYTYPE_PWD, 31, &back), E_INVALIDARG);
  EXPECT_EQ(t.RsaUnwrapKey(oaep, priv, w32.data(), 256, 0x2000000Cu, 32, &back), E_WQ_CRYPTO_MECH_INVALID);
  // Unwrapping needs the private key, so the public handle is refused for its type although it
  // belongs to the same pair.
  EXPECT_EQ(t.RsaUnwrapKey(oaep, pub, w32.data(), 256, WQCC_KEYTYPE_AES, 32, &back), E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(t.RsaUnwrapKey(Rsa(WQCC_VAR_PKCS1V15), priv, w32.data(), 256, WQCC_KEYTYPE_AES, 32, &back), E_FAIL);
  EXPECT_EQ(t.RsaUnwrapKey(Rsa(7), priv, w32.data(), 256, WQCC_KEYTYPE_AES, 32, &back), E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.RsaUnwrapKey(WQCC_Mechanism(2, WQCC_ALG_AES), priv, w32.data(), 256, WQCC_KEYTYPE_AES, 32, &back),
            E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.RsaUnwrapKey(oaep, priv, nullptr, 256, WQCC_KEYTYPE_AES, 32, &back), E_INVALIDARG);
  EXPECT_EQ(Count(), before);
  // The ciphertext used in most of the refusals unwraps once the arguments are right, which shows
  // that the refusals came from the changed argument and not from the data.
  ASSERT_EQ(t.RsaUnwrapKey(oaep, priv, w32.data(), 256, WQCC_KEYTYPE_AES, 32, &back), S_OK);
  EXPECT_EQ(Value(back), Pattern(32, 2));

  Bytes out(256);
  // Two different roles are tested with the same result code: first an RSA key as the key to be
  // wrapped, then a private key as the one that wraps.
  EXPECT_EQ(t.RsaWrapKey(oaep, pub, pub, out.data(), 256), E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(t.RsaWrapKey(oaep, priv, large, out.data(), 256), E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(t.RsaWrapKey(oaep, pub, large, out.data(), 255), E_TOO_SMALL);
  // Variant 0, raw RSA, is accepted by RsaEncrypt but refused for wrapping keys.
  EXPECT_EQ(t.RsaWrapKey(Rsa(0), pub, large, out.data(), 256), E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.RsaWrapKey(oaep, pub, large, nullptr, 256), E_INVALIDARG);
}

// An unwrapped key passes through the padding's work block and the entry's
// own buffer: every block the unwrapping frees goes back wiped, whether it
// succeeds or refuses a message of the wrong length, and so does the key
// object when it is destroyed.
TEST_F(RsaTest, UnwrappingWipesEveryBlockItFrees) {
  using A = cctest::WipeCheckingAllocator;
  const Bytes secret = Pattern(32, 9);
  const WQCC_KeyHandle key = Import(WQCC_KEYTYPE_AES, secret);
  for (const Padding& p : kPaddings) {
    SCOPED_TRACE(p.name);
    Bytes wrapped(256);
    ASSERT_EQ(t.RsaWrapKey(Rsa(p.variant), pub, key, wrapped.data(), 256), S_OK);
    // Both lengths are valid for AES, so asking for 24 gets past the key length check and is
    // refused only after the 32-byte message has been unpadded, the path on which secret bytes
    // must still be wiped.
    for (uint32_t asked : {32u, 24u}) {
      SCOPED_TRACE(asked);
      A::Reset(-1);
      // Installed after the wrapping, so the counts cover only the unwrapping, the reading of the
      // value and the destruction of the key.
      wqapi::SetAllocatorForTesting(A::Get());
      WQCC_KeyHandle back = 0;
      const HRESULT hr = t.RsaUnwrapKey(Rsa(p.variant), priv, wrapped.data(), 256, WQCC_KEYTYPE_AES, asked, &back);
      const bool made = back != 0;
      // The value is copied out before DestroyKey, since the handle is of no use afterwards. The
      // comparison waits until the checking allocator has been removed.
      const Bytes value = made ? Value(back) : Bytes();
      if (made) {
        EXPECT_EQ(t.DestroyKey(back), S_OK);
      }
      // Nothing between the installation and this line can return early, as only EXPECT is used
      // there. An ASSERT in between could leave the checking allocator in place for later tests.
      wqapi::SetAllocatorForTesting(nullptr);
      if (asked == 32) {
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(value, secret);
      } else {
        EXPECT_EQ(hr, E_FAIL);  // the message is longer than asked for
        EXPECT_FALSE(made);
      }
      // Guards against an empty success: without a single allocation through the checking
      // allocator, the two checks below would hold without proving anything.
      EXPECT_GT(A::allocations, 0);
      EXPECT_TRUE(A::blocks.empty());
      EXPECT_EQ(A::dirtyFrees, 0);
    }
  }
  A::Reset(-1);
}

TEST_F(RsaTest, EncryptAndDecryptResultCodes) {
  const uint32_t v15 = Rsa(WQCC_VAR_PKCS1V15);
  // PKCS #1 v1.5 encryption needs at least 11 bytes of padding, so a 256-byte modulus leaves room
  // for 245. The 246th byte is there for the call that must fail.
  Bytes data = Pattern(246, 1);
  Bytes out(256);
  EXPECT_EQ(t.RsaEncrypt(v15, pub, 2, data.data(), 245, out.data(), 256), S_OK);
  EXPECT_EQ(t.RsaEncrypt(v15, pub, 2, data.data(), 246, out.data(), 256), E_FAIL);
  EXPECT_EQ(t.RsaEncrypt(v15, pub, 2, data.data(), 245, out.data(), 255), E_TOO_SMALL);
  EXPECT_EQ(t.RsaEncrypt(v15, priv, 2, data.data(), 245, out.data(), 256), E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(t.RsaEncrypt(Rsa(WQCC_VAR_PSS), pub, 2, data.data(), 20, out.data(), 256), E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.RsaEncrypt(v15, pub, 2, nullptr, 20, out.data(), 256), E_INVALIDARG);
  // Block type 2 decrypts; the length is the message's.
  ASSERT_EQ(t.RsaEncrypt(v15, pub, 2, data.data(), 100, out.data(), 256), S_OK);
  Bytes plain(256);
  // The length goes in as the room in the buffer and comes out as the size of the message, here
  // 256 in and 100 out. It therefore has to be set again before further calls.
  uint32_t length = 256;
  ASSERT_EQ(t.RsaDecrypt(v15, priv, 2, out.data(), 256, plain.data(), &length), S_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + length), Bytes(data.begin(), data.begin() + 100));
  length = 255;
  // The buffer must have room for a whole modulus even when the message is shorter: 255 is refused
  // although the message has only 100 bytes.
  EXPECT_EQ(t.RsaDecrypt(v15, priv, 2, out.data(), 256, plain.data(), &length), E_TOO_SMALL);
  length = 256;
  EXPECT_EQ(t.RsaDecrypt(v15, pub, 2, out.data(), 256, plain.data(), &length), E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(t.RsaDecrypt(Rsa(0), priv, 2, out.data(), 256, plain.data(), &length), E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.RsaDecrypt(v15, priv, 1, out.data(), 256, plain.data(), &length), E_FAIL);  // wrong block type
  length = 0;
  EXPECT_EQ(t.RsaDecrypt(v15, priv, 2, out.data(), 256, plain.data(), &length), E_INVALIDARG);
  // A good ciphertext with a byte appended is refused by both paddings, and
  // so is the same ciphertext wrapping a key.
  Bytes longer(out.begin(), out.end());
  longer.push_back(0x00);
  length = 256;
  EXPECT_EQ(t.RsaDecrypt(v15, priv, 2, longer.data(), 257, plain.data(), &length), E_FAIL);
  WQCC_KeyHandle back = 0;
  // Asks for 100 bytes, the true length of the message, so the appended byte is the only reason
  // left to refuse.
  EXPECT_EQ(t.RsaUnwrapKey(v15, priv, longer.data(), 257, WQCC_KEYTYPE_PWD, 100, &back), E_FAIL);
  EXPECT_EQ(back, 0u);
  // A corrupted OAEP ciphertext.
  const uint32_t oaep = Rsa(WQCC_VAR_OAEP_SHA1);
  ASSERT_EQ(t.RsaEncrypt(oaep, pub, 0, data.data(), 50, out.data(), 256), S_OK);
  longer.assign(out.begin(), out.end());
  longer.push_back(0x00);
  length = 256;
  EXPECT_EQ(t.RsaDecrypt(oaep, priv, 0, longer.data(), 257, plain.data(), &length), E_FAIL);
  // One flipped bit in the middle changes the whole decrypted block, so the OAEP check fails and
  // the result is the general E_FAIL.
  out[100] ^= 4;
  EXPECT_EQ(t.RsaDecrypt(oaep, priv, 0, out.data(), 256, plain.data(), &length), E_FAIL);

  // Raw RSA takes exactly k bytes below the modulus: m^e mod n.
  const cctest::OpenSslRsa& k = TestKey();
  Bytes m = Pattern(256, 7);
  // Puts the number below the modulus: a 2048-bit modulus has its top bit set, so its first byte
  // is at least 0x80, while this one begins with 0x01.
  m[0] = 0x01;
  ASSERT_EQ(t.RsaEncrypt(Rsa(0), pub, 0, m.data(), 256, out.data(), 256), S_OK);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* bm = BN_bin2bn(m.data(), 256, nullptr);
  BIGNUM* be = BN_bin2bn(k.e.data(), static_cast<int>(k.e.size()), nullptr);
  BIGNUM* bn = BN_bin2bn(k.n.data(), 256, nullptr);
  BIGNUM* r = BN_new();
  ASSERT_EQ(BN_mod_exp(r, bm, be, bn, ctx), 1);
  Bytes expected(256);
  // The padded form writes leading zeros up to 256 bytes. A plain conversion drops them, and the
  // comparison would then fail for results that happen to start with a zero byte.
  BN_bn2binpad(r, expected.data(), 256);
  BN_free(r);
  BN_free(bn);
  BN_free(be);
  BN_free(bm);
  BN_CTX_free(ctx);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(t.RsaEncrypt(Rsa(0), pub, 0, m.data(), 255, out.data(), 256), E_INVALIDARG);
  Bytes above(256, 0xFF);
  // 256 bytes of 0xFF are not below any 2048-bit modulus. The length is right, so the result is
  // E_FAIL, whereas a block of 255 bytes is a bad argument.
  EXPECT_EQ(t.RsaEncrypt(Rsa(0), pub, 0, above.data(), 256, out.data(), 256), E_FAIL);
}

// ---------------------------------------------------------------------------
// Signatures

struct SignCase {
  const char* name;
  uint32_t variant;
  uint32_t hashId;
  // The tool's flag for the hash that hashId names; the two must agree in every row. The sigopts
  // stay empty for v1.5, which is what openssl uses for an RSA key by default.
  const char* dgst;
  std::vector<std::string> sigopts;
};

// The PSS rows fix the salt length explicitly: as long as the digest for WQCC_VAR_PSS, so 32 bytes
// with SHA-256 and 64 with SHA-512, and zero for WQCC_VAR_PSS_NOSALT.
const SignCase kSignCases[] = {
    {"v1.5 SHA-1", WQCC_VAR_PKCS1V15, WQCC_ALG_SHA1, "-sha1", {}},
    {"v1.5 SHA-256", WQCC_VAR_PKCS1V15, WQCC_ALG_SHA256, "-sha256", {}},
    {"v1.5 SHA-512", WQCC_VAR_PKCS1V15, WQCC_ALG_SHA512, "-sha512", {}},
    {"v1.5 MD5", WQCC_VAR_PKCS1V15, WQCC_ALG_MD5, "-md5", {}},
    {"PSS SHA-256", WQCC_VAR_PSS, WQCC_ALG_SHA256, "-sha256",
     {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"}},
    {"PSS SHA-512", WQCC_VAR_PSS, WQCC_ALG_SHA512, "-sha512",
     {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"}},
    {"PSS SHA-1 no salt", WQCC_VAR_PSS_NOSALT, WQCC_ALG_SHA1, "-sha1",
     {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:0"}},
};

class SignatureTest : public RsaTest {
 protected:
  // Signs data in pieces; returns the signature.
  Bytes Sign(uint32_t variant, uint32_t hashId, const Bytes& data, Bytes* digest = nullptr) {
    WQCC_SessionId s = 0;
    EXPECT_EQ(t.SignInit(Rsa(variant), hashId, priv, &s), S_OK);
    // Pieces of at most 1000 bytes, so 5000 bytes take five updates and 300 bytes take one. Empty
    // data makes no update at all, which matters because the sessions refuse updates of length
    // zero.
    for (size_t off = 0; off < data.size(); off += 1000) {
      EXPECT_EQ(t.SignUpdate(s, data.data() + off, static_cast<uint32_t>(std::min<size_t>(1000, data.size() - off))),
                S_OK);
    }
    Bytes sig(256);
    // The digest is optional. When it is wanted, the buffer's size is passed on as it is and must
    // equal the size of the hash, or the final reports an error.
    EXPECT_EQ(t.SignFinal(s, sig.data(), 256, digest != nullptr ? digest->data() : nullptr,
                          digest != nullptr ? static_cast<uint32_t>(digest->size()) : 0),
              S_OK);
    return sig;
  }
  // Returns the first failing result, so callers see the same code whether the signature is
  // refused at the start or at the end. It uses the public key of the shared pair.
  HRESULT Verify(uint32_t variant, uint32_t hashId, const Bytes& data, const Bytes& sig) {
    WQCC_SessionId s = 0;
    HRESULT hr = t.VerifyInit(Rsa(variant), hashId, pub, sig.data(), static_cast<uint32_t>(sig.size()), &s);
    if (hr < 0) {
      return hr;
    }
    hr = t.VerifyUpdate(s, data.data(), static_cast<uint32_t>(data.size()));
    if (hr < 0) {
      // A failed update leaves the session open, so it is closed here. A failed init has opened
      // none, and the final closes its session itself.
      t.AbortSession(s);
      return hr;
    }
    return t.VerifyFinal(s, nullptr, 0);
  }
};

TEST_F(SignatureTest, InteroperateWithOpensslDgst) {
  const Bytes data = Pattern(5000, 2);
  WriteBytes(dir / "data.bin", data);
  for (const SignCase& c : kSignCases) {
    SCOPED_TRACE(c.name);
    // Ours signs, openssl verifies.
    const Bytes sig = Sign(c.variant, c.hashId, data);
    WriteBytes(dir / "ours.sig", sig);
    std::vector<std::string> args = {"dgst", c.dgst, "-verify", dir / "pub.pem", "-signature", dir / "ours.sig"};
    args.insert(args.end(), c.sigopts.begin(), c.sigopts.end());
    args.push_back(dir / "data.bin");
    EXPECT_NE(Openssl(args).find("Verified OK"), std::string::npos);

    // openssl signs, ours verifies.
    args = {"dgst", c.dgst, "-sign", dir / "priv.pem", "-out", dir / "theirs.sig"};
    args.insert(args.end(), c.sigopts.begin(), c.sigopts.end());
    args.push_back(dir / "data.bin");
    Openssl(args);
    const Bytes theirs = ReadBytes(dir / "theirs.sig");
    EXPECT_EQ(Verify(c.variant, c.hashId, data, theirs), S_OK);
    Bytes changed = data;
    // One flipped bit in the fourth of the five thousand bytes is enough to change the digest, so
    // the signature from the tool must no longer match.
    changed[4000] ^= 1;
    EXPECT_EQ(Verify(c.variant, c.hashId, changed, theirs), E_WQ_CRYPTO_VERIFY_SIGN_FAILED);
    // PKCS #1 v1.5 signing has no random part, so both sides must produce identical bytes. Salted
    // PSS draws a new salt each time and can only be verified.
    if (c.variant == WQCC_VAR_PKCS1V15) {
      EXPECT_EQ(sig, theirs);  // deterministic padding
    }
  }
  // A PSS signature with the longest salt verifies without a salt rule only.
  Openssl({"dgst", "-sha256", "-sign", dir / "priv.pem", "-out", dir / "max.sig", "-sigopt", "rsa_padding_mode:pss",
           "-sigopt", "rsa_pss_saltlen:max", dir / "data.bin"});
  // With a 256-byte block and SHA-256 the longest salt is 256 - 32 - 2 = 222 bytes. WQCC_VAR_PSS
  // wants 32 and refuses it, while verification with WQCC_VAR_PSS_NOSALT accepts whatever salt
  // length it finds.
  const Bytes maxSalt = ReadBytes(dir / "max.sig");
  EXPECT_EQ(Verify(WQCC_VAR_PSS_NOSALT, WQCC_ALG_SHA256, data, maxSalt), S_OK);
  EXPECT_EQ(Verify(WQCC_VAR_PSS, WQCC_ALG_SHA256, data, maxSalt), E_WQ_CRYPTO_VERIFY_SIGN_FAILED);
}

TEST_F(SignatureTest, SaltRulesAndDeterminism) {
  const Bytes data = Pattern(300, 5);
  const Bytes salted1 = Sign(WQCC_VAR_PSS, WQCC_ALG_SHA256, data);
  const Bytes salted2 = Sign(WQCC_VAR_PSS, WQCC_ALG_SHA256, data);
  // A fresh random salt goes into each signature, so two over the same data differ, and yet each
  // of them verifies.
  EXPECT_NE(salted1, salted2);
  EXPECT_EQ(Verify(WQCC_VAR_PSS, WQCC_ALG_SHA256, data, salted1), S_OK);
  EXPECT_EQ(Verify(WQCC_VAR_PSS_NOSALT, WQCC_ALG_SHA256, data, salted1), S_OK);
  const Bytes unsalted1 = Sign(WQCC_VAR_PSS_NOSALT, WQCC_ALG_SHA256, data);
  const Bytes unsalted2 = Sign(WQCC_VAR_PSS_NOSALT, WQCC_ALG_SHA256, data);
  EXPECT_EQ(unsalted1, unsalted2);
  EXPECT_EQ(Verify(WQCC_VAR_PSS_NOSALT, WQCC_ALG_SHA256, data, unsalted1), S_OK);
  // The salt rule works in one direction only: a signature without salt fails where a digest-long
  // salt is required, but the salted one above passes under the no-salt variant.
  EXPECT_EQ(Verify(WQCC_VAR_PSS, WQCC_ALG_SHA256, data, unsalted1), E_WQ_CRYPTO_VERIFY_SIGN_FAILED);
  EXPECT_EQ(Sign(WQCC_VAR_PKCS1V15, WQCC_ALG_SHA1, data), Sign(WQCC_VAR_PKCS1V15, WQCC_ALG_SHA1, data));
  // A signature one byte short.
  EXPECT_EQ(Verify(WQCC_VAR_PSS, WQCC_ALG_SHA256, data, Bytes(salted1.begin(), salted1.end() - 1)),
            E_WQ_CRYPTO_VERIFY_SIGN_FAILED);
  // The wrong hash.
  EXPECT_EQ(Verify(WQCC_VAR_PKCS1V15, WQCC_ALG_SHA256, data, Sign(WQCC_VAR_PKCS1V15, WQCC_ALG_SHA1, data)),
            E_WQ_CRYPTO_VERIFY_SIGN_FAILED);
  // Sign and verify hand the digest out.
  Bytes digest(32);
  Sign(WQCC_VAR_PKCS1V15, WQCC_ALG_SHA256, data, &digest);
  EXPECT_EQ(digest, cctest::OpenSslDigest(EVP_sha256(), data));
}

// Blocks the private key signs raw: only the standard padding counts.
TEST_F(SignatureTest, NonConformingPaddingIsRefused) {
  const Bytes data = Pattern(64, 9);
  const Bytes digest = cctest::OpenSslDigest(EVP_sha256(), data);
  const Bytes prefix = cctest::Hex("3031300d060960864801650304020105000420");
  Bytes info = prefix;
  info.insert(info.end(), digest.begin(), digest.end());
  // Lays out 0x00, the type, the filling, a 0x00 separator and then info at the very end. With 19
  // + 32 = 51 bytes of info the separator sits at 204 and the filling runs from 2 to 203. An oddAt
  // of 0 means no stray byte; 20 falls inside the filling.
  auto block = [&](uint8_t type, uint8_t fill, size_t oddAt) {
    Bytes b(256, fill);
    b[0] = 0;
    b[1] = type;
    if (oddAt != 0) {
      b[oddAt] = 0x42;
    }
    b[256 - info.size() - 1] = 0;
    std::copy(info.begin(), info.end(), b.end() - static_cast<long>(info.size()));
    return b;
  };
  // Computes b^d mod n directly, because the signing entries would add correct padding themselves.
  // The leading zero byte of the block keeps it below the modulus.
  auto signRaw = [&](const Bytes& b) {
    const cctest::OpenSslRsa& k = TestKey();
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* bm = BN_bin2bn(b.data(), 256, nullptr);
    BIGNUM* bd = BN_bin2bn(k.d.data(), 256, nullptr);
    BIGNUM* bn = BN_bin2bn(k.n.data(), 256, nullptr);
    BIGNUM* r = BN_new();
    EXPECT_EQ(BN_mod_exp(r, bm, bd, bn, ctx), 1);
    Bytes out(256);
    BN_bn2binpad(r, out.data(), 256);
    BN_free(r);
    BN_free(bn);
    BN_free(bd);
    BN_free(bm);
    BN_CTX_free(ctx);
    return out;
  };
  // The control case: a block built by the same two helpers with the standard layout is accepted,
  // so the refusals below come from the changed bytes and not from how the blocks are made.
  EXPECT_EQ(Verify(WQCC_VAR_PKCS1V15, WQCC_ALG_SHA256, data, signRaw(block(1, 0xFF, 0))), S_OK);
  // Garbage in the padding string (what small exponents forge) does not
  // unpad, nor does the wrong block type.
  EXPECT_EQ(Verify(WQCC_VAR_PKCS1V15, WQCC_ALG_SHA256, data, signRaw(block(1, 0xFF, 20))), E_FAIL);
  EXPECT_EQ(Verify(WQCC_VAR_PKCS1V15, WQCC_ALG_SHA256, data, signRaw(block(1, 0x77, 0))), E_FAIL);
  EXPECT_EQ(Verify(WQCC_VAR_PKCS1V15, WQCC_ALG_SHA256, data, signRaw(block(2, 0xFF, 0))), E_FAIL);
}

TEST_F(SignatureTest, SessionRules) {
  WQCC_SessionId h1 = 0;
  WQCC_SessionId s = 0;
  WQCC_SessionId h2 = 0;
  ASSERT_EQ(t.HashInit(WQCC_ALG_SHA256, &h1), S_OK);
  ASSERT_EQ(t.SignInit(Rsa(WQCC_VAR_PKCS1V15), WQCC_ALG_SHA256, priv, &s), S_OK);
  ASSERT_EQ(t.HashInit(WQCC_ALG_SHA256, &h2), S_OK);
  // Session ids rise by one with each session, whatever its kind: the signature session opened
  // between the two hash sessions takes the number in the middle.
  EXPECT_EQ(s, h1 + 1);
  EXPECT_EQ(h2, h1 + 2);

  const Bytes data = Pattern(100, 1);
  // A refused update leaves the session open and adds nothing to it, unlike a refused final. The
  // digest taken below is that of the 100 good bytes alone.
  EXPECT_EQ(t.HashUpdate(h1, data.data(), 0), E_INVALIDARG);
  EXPECT_EQ(t.HashUpdate(h1, nullptr, 5), E_INVALIDARG);
  ASSERT_EQ(t.HashUpdate(h1, data.data(), 100), S_OK);  // still open
  EXPECT_EQ(t.SignUpdate(h1, data.data(), 100), E_INVALIDARG);  // wrong kind
  Bytes digest(32);
  ASSERT_EQ(t.HashFinal(h1, digest.data(), 32), S_OK);
  EXPECT_EQ(digest, cctest::OpenSslDigest(EVP_sha256(), data));
  // An id that is closed gives the operation id code, while an open session of another kind gives
  // E_INVALIDARG, as for SignUpdate above.
  EXPECT_EQ(t.HashUpdate(h1, data.data(), 100), E_WQ_CRYPTO_OPERATION_ID_INVALID);

  EXPECT_EQ(t.HashFinal(h2, digest.data(), 31), E_TOO_SMALL);
  EXPECT_EQ(t.HashFinal(h2, digest.data(), 32), E_WQ_CRYPTO_OPERATION_ID_INVALID);  // closed anyway

  EXPECT_EQ(t.HashFinal(s, digest.data(), 32), E_INVALIDARG);  // a signature session, closed
  EXPECT_EQ(t.AbortSession(s), E_WQ_CRYPTO_OPERATION_ID_INVALID);

  WQCC_SessionId x = 0;
  EXPECT_EQ(t.SignInit(Rsa(WQCC_VAR_PKCS1V15), WQCC_ALG_SHA256, pub, &x), E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(t.SignInit(Rsa(WQCC_VAR_OAEP_SHA1), WQCC_ALG_SHA256, priv, &x), E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.SignInit(Rsa(WQCC_VAR_PKCS1V15), 3, priv, &x), E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.SignInit(Rsa(WQCC_VAR_PKCS1V15), WQCC_ALG_SHA256, priv, nullptr), E_INVALIDARG);
  EXPECT_EQ(t.HashInit(WQCC_ALG_AES, &x), E_WQ_CRYPTO_MECH_INVALID);
  // Arbitrary bytes will do as a signature here, because VerifyInit does not judge the signature's
  // value. The same bytes open a session successfully further down.
  const Bytes sig(256, 1);
  EXPECT_EQ(t.VerifyInit(Rsa(WQCC_VAR_PSS), WQCC_ALG_SHA256, priv, sig.data(), 256, &x),
            E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(t.VerifyInit(Rsa(WQCC_VAR_PSS), WQCC_ALG_SHA256, pub, nullptr, 256, &x), E_INVALIDARG);

  // A short signature buffer fails the final but closes the session.
  ASSERT_EQ(t.SignInit(Rsa(WQCC_VAR_PSS), WQCC_ALG_SHA256, priv, &x), S_OK);
  ASSERT_EQ(t.SignUpdate(x, data.data(), 100), S_OK);
  Bytes out(256);
  EXPECT_EQ(t.SignFinal(x, out.data(), 255, nullptr, 0), E_TOO_SMALL);
  EXPECT_EQ(t.SignFinal(x, out.data(), 256, nullptr, 0), E_WQ_CRYPTO_OPERATION_ID_INVALID);
  // A digest buffer of the wrong size: the signature is written, the
  // result says the buffer was wrong.
  ASSERT_EQ(t.SignInit(Rsa(WQCC_VAR_PKCS1V15), WQCC_ALG_SHA1, priv, &x), S_OK);
  ASSERT_EQ(t.SignUpdate(x, data.data(), 100), S_OK);
  // The digest buffer must match exactly: SHA-1 gives 20 bytes, and 32 is reported as E_TOO_SMALL
  // although it is larger.
  EXPECT_EQ(t.SignFinal(x, out.data(), 256, digest.data(), 32), E_TOO_SMALL);
  EXPECT_EQ(Verify(WQCC_VAR_PKCS1V15, WQCC_ALG_SHA1, data, out), S_OK);
  // The key is looked up again at the end: destroyed in between, it fails.
  const cctest::OpenSslRsa& k = TestKey();
  WQCC_KeyHandle doomed = 0;
  ASSERT_EQ(t.CreateRsaKey(WQCC_KEYTYPE_RSA_PRIV, k.n.data(), 256, k.d.data(), 256, &doomed), S_OK);
  ASSERT_EQ(t.SignInit(Rsa(WQCC_VAR_PKCS1V15), WQCC_ALG_SHA1, doomed, &x), S_OK);
  ASSERT_EQ(t.DestroyKey(doomed), S_OK);
  // SignInit succeeded while the handle was valid, so holding a session does not keep its key
  // alive. Callers must not destroy the key before the final.
  EXPECT_EQ(t.SignFinal(x, out.data(), 256, nullptr, 0), E_WQ_CRYPTO_KEY_INVALID);
  // Abort closes any kind.
  ASSERT_EQ(t.VerifyInit(Rsa(WQCC_VAR_PSS), WQCC_ALG_SHA256, pub, sig.data(), 256, &x), S_OK);
  EXPECT_EQ(t.AbortSession(x), S_OK);
  EXPECT_EQ(t.VerifyFinal(x, nullptr, 0), E_WQ_CRYPTO_OPERATION_ID_INVALID);
  uint32_t kinds = 0;
  EXPECT_EQ(WQCC_GetSessionKindCount(&kinds), S_OK);
  EXPECT_EQ(kinds, 3u);
}

// ---------------------------------------------------------------------------

// ---- what a final operation leaves on its stack ---------------------------------

// Runs a call on a thread whose stack is a zeroed block of ours and, still on
// that thread, looks for bytes the call left anywhere in the block.
class OwnStack {
 public:
  // The block is aligned to 4096 bytes so that it can serve as a thread stack, and zeroed so that
  // old heap contents cannot be taken for something the call left. Each object is meant for one
  // run, as later runs would find the traces of earlier ones.
  OwnStack() : base_(static_cast<uint8_t*>(aligned_alloc(4096, kSize))) { memset(base_, 0, kSize); }
  ~OwnStack() { free(base_); }
  OwnStack(const OwnStack&) = delete;
  OwnStack& operator=(const OwnStack&) = delete;

  bool LeavesBehind(const std::function<void()>& call, const Bytes& needle) {
    // The job lives on the caller's own stack, which is fine because the thread is joined before
    // this function returns. The needle's bytes must lie outside the block, or the search would
    // find the needle itself.
    Job job{&call, &needle, base_, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, base_, kSize);
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attr, &OwnStack::Enter, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return job.found;
  }

 private:
  // 1 MiB, a multiple of the alignment, as aligned_alloc requires. The call being watched must get
  // by with this much stack.
  static constexpr size_t kSize = size_t{1} << 20;
  struct Job {
    const std::function<void()>* call;
    const Bytes* needle;
    const uint8_t* base;
    bool found;
  };
  static void* Enter(void* arg) {
    auto* job = static_cast<Job*>(arg);
    (*job->call)();
    // The search runs after the call has returned, so it sees the frames that were given up. It
    // covers the whole block, not just the part in use.
    job->found = Holds(job->base, job->needle->data(), job->needle->size());
    return nullptr;
  }
  // Parts of the block may be redzones to the address sanitizer.
  __attribute__((noinline, no_sanitize("address"))) static bool Holds(const uint8_t* base, const uint8_t* needle,
                                                                       size_t length) {
    // Tries every start at which the needle still fits: for 32 bytes the last one is 1048576 - 32
    // = 1048544. An empty needle would count as found at once.
    for (size_t i = 0; i + length <= kSize; ++i) {
      size_t j = 0;
      while (j < length && base[i + j] == needle[j]) {
        ++j;
      }
      if (j == length) {
        return true;
      }
    }
    return false;
  }
  uint8_t* base_;
};

// A local copy nothing wipes: shows that the stack is seen at all.
__attribute__((noinline)) void LeaveOnStack(const Bytes& b) {
  uint8_t copy[64];
  memcpy(copy, b.data(), std::min(b.size(), sizeof copy));
  // Tells the compiler that the copy may be read through its address. Without this the copy could
  // be dropped as unused, and the check that the search works would fail for no real reason.
  asm volatile("" : : "r"(copy) : "memory");
}

// The digest of the signed or verified data does not stay behind on the
// stack of the final operation.
TEST_F(SignatureTest, FinalOperationsLeaveNoDigestOnTheirStack) {
  const Bytes data = Pattern(3000, 4);
  Bytes digest(32);
  ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr), 1);
  // Plants the digest on purpose first. If even this copy is not found, a clean result below would
  // mean nothing, so the test is skipped instead of passing.
  if (!OwnStack().LeavesBehind([&] { LeaveOnStack(digest); }, digest)) {
    GTEST_SKIP() << "locals do not live on the thread's own stack in this build";
  }
  for (uint32_t variant : {WQCC_VAR_PKCS1V15, WQCC_VAR_PSS}) {
    SCOPED_TRACE(variant);
    WQCC_SessionId s = 0;
    ASSERT_EQ(t.SignInit(Rsa(variant), WQCC_ALG_SHA256, priv, &s), S_OK);
    ASSERT_EQ(t.SignUpdate(s, data.data(), static_cast<uint32_t>(data.size())), S_OK);
    Bytes sig(256);
    HRESULT hr = E_FAIL;
    // Only the final runs on the watched stack; init and updates stay on the test's own. No digest
    // buffer is passed, so the digest has no reason to be handed out.
    EXPECT_FALSE(OwnStack().LeavesBehind([&] { hr = t.SignFinal(s, sig.data(), 256, nullptr, 0); }, digest));
    ASSERT_EQ(hr, S_OK);

    // The id variable can be used again because SignFinal has closed the signing session. The
    // signature just made is the one verified, so the final goes through the full successful path.
    ASSERT_EQ(t.VerifyInit(Rsa(variant), WQCC_ALG_SHA256, pub, sig.data(), 256, &s), S_OK);
    ASSERT_EQ(t.VerifyUpdate(s, data.data(), static_cast<uint32_t>(data.size())), S_OK);
    EXPECT_FALSE(OwnStack().LeavesBehind([&] { hr = t.VerifyFinal(s, nullptr, 0); }, digest));
    EXPECT_EQ(hr, S_OK);
  }
}

TEST_F(RsaTest, HmacCompute) {
  const Bytes keyBytes = Pattern(40, 3);
  const Bytes data = Pattern(333, 4);
  const WQCC_KeyHandle mac = Import(WQCC_KEYTYPE_HMAC, keyBytes);
  const WQCC_KeyHandle aes = Import(WQCC_KEYTYPE_AES, Pattern(32, 5));
  struct Case {
    uint32_t hashId;
    const EVP_MD* (*md)();
  };
  const Case cases[] = {{WQCC_ALG_SHA1, EVP_sha1}, {WQCC_ALG_SHA256, EVP_sha256}, {WQCC_ALG_SHA512, EVP_sha512}};
  for (const Case& c : cases) {
    // 64 bytes hold the longest of the three results. The reference call reports the true size,
    // 20, 32 or 64, and both buffers are cut to it before they are compared.
    Bytes expected(64);
    unsigned int n = 0;
    HMAC(c.md(), keyBytes.data(), 40, data.data(), data.size(), expected.data(), &n);
    expected.resize(n);
    Bytes out(64, 0);
    // The entry is given no size for the output, so the caller must provide room for the whole
    // result of the chosen hash.
    ASSERT_EQ(t.HmacCompute(mac, WQCC_Mechanism(WQCC_VAR_HMAC, c.hashId), data.data(), 333, out.data()), S_OK);
    out.resize(n);
    EXPECT_EQ(out, expected);
  }
  Bytes out(64);
  const uint32_t sha256 = WQCC_Mechanism(WQCC_VAR_HMAC, WQCC_ALG_SHA256);
  EXPECT_EQ(t.HmacCompute(aes, sha256, data.data(), 333, out.data()), S_OK);  // any secret key
  // A password key and an RSA key are refused for their type, although the AES key on the line
  // above is accepted beside the HMAC type.
  EXPECT_EQ(t.HmacCompute(Password(u"pw"), sha256, data.data(), 333, out.data()), E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(t.HmacCompute(pub, sha256, data.data(), 333, out.data()), E_WQ_CRYPTO_KEYTYPE_INVALID);
  // MD5 is refused here even though the signature entries accept it, so the hashes allowed for
  // HMAC are a narrower set.
  EXPECT_EQ(t.HmacCompute(mac, WQCC_Mechanism(WQCC_VAR_HMAC, WQCC_ALG_MD5), data.data(), 333, out.data()),
            E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.HmacCompute(mac, WQCC_Mechanism(WQCC_VAR_PBE, WQCC_ALG_SHA256), data.data(), 333, out.data()),
            E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.HmacCompute(mac, sha256, data.data(), 0, out.data()), E_INVALIDARG);
  // Flipping the lowest bit gives a handle that names no key, and this is reported as an invalid
  // key and not as a wrong type.
  EXPECT_EQ(t.HmacCompute(mac ^ 1, sha256, data.data(), 333, out.data()), E_WQ_CRYPTO_KEY_INVALID);
}

}  // namespace

}  // namespace rsa_sessions_test
