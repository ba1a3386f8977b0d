// Power-up self tests: they pass on the real algorithms, every stored
// expectation is checked (a flipped bit fails the run and names the first
// failure), the cipher runner refuses unusable descriptors, and the stored
// values agree with OpenSSL.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>

#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "cryptocore/cipher.h"
#include "cryptocore/random.h"
#include "cryptocore/selftest.h"
#include "selftest/selftest_internal.h"

namespace selftest_test {

namespace {

using cctest::Bytes;
using wqcc::SelfTestFault;
using wqcc::SelfTestGroup;

class SelfTests : public testing::Test {
 protected:
  // Clears the fault even when a fatal assertion ends a test early, so that it cannot fail the
  // tests that follow.
  void TearDown() override { wqcc::SetSelfTestFaultForTests(nullptr); }
};

// The failure name is read after each run, because both runs report through the same function and
// a clean run has to leave it null.
TEST_F(SelfTests, PassOnTheRealAlgorithms) {
  EXPECT_EQ(WQCC_RunSelfTests(), S_OK);
  EXPECT_EQ(WQCC_SelfTestFirstFailure(), nullptr);
  EXPECT_EQ(WQCC_RunGeneratorSelfTests(), S_OK);
  EXPECT_EQ(WQCC_SelfTestFirstFailure(), nullptr);
}

// Plants one fault at a time and expects both the failing result and the label of the damaged
// vector. A final clean run shows that the failures came from the faults and that the stored name
// is cleared again.
TEST_F(SelfTests, AFlippedExpectationFailsTheRunAndIsNamed) {
  const struct {
    SelfTestGroup group;
    // Counts the vectors within the group, not within one algorithm. Digests have three messages
    // each, so index 5 is the third SHA256 vector and index 8 the third of SHA512.
    uint32_t index;
    // The position of the damaged byte. The cases include first and last bytes, such as 31 for
    // SHA256, 63 for SHA512 and 255 for the 2048-bit signature, so a comparison that stops short
    // would be noticed.
    uint32_t byte;
    const char* label;
  } cases[] = {
      {SelfTestGroup::kCipher, 0, 0, "AES soft"},     {SelfTestGroup::kCipher, 2, 15, "AES soft"},
      {SelfTestGroup::kCipher, 3, 7, "ARIA"},         {SelfTestGroup::kCipher, 4, 0, "SEED"},
      {SelfTestGroup::kCipher, 7, 9, "MKV128"},       {SelfTestGroup::kDigest, 0, 0, "SHA1"},
      {SelfTestGroup::kDigest, 5, 31, "SHA256"},      {SelfTestGroup::kDigest, 8, 63, "SHA512"},
      {SelfTestGroup::kHmac, 0, 19, "HMAC_SHA1"},     {SelfTestGroup::kHmac, 1, 0, "HMAC_SHA256"},
      {SelfTestGroup::kHmac, 2, 40, "HMAC_SHA512"},   {SelfTestGroup::kRsaSignature, 0, 255, "RSA-PSS"},
      {SelfTestGroup::kRsaSignature, 0, 0, "RSA-PSS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " #" + std::to_string(c.index));
    // The last value is the mask of the flipped bit; a single bit is enough to fail the run.
    const SelfTestFault fault = {c.group, c.index, c.byte, 0x40};
    wqcc::SetSelfTestFaultForTests(&fault);
    EXPECT_EQ(WQCC_RunSelfTests(), E_FAIL);
    EXPECT_STREQ(WQCC_SelfTestFirstFailure(), c.label);
    wqcc::SetSelfTestFaultForTests(nullptr);
  }
  // The generators: two vectors each, in their fixed order.
  const char* const generators[] = {"HASH_SHA256", "HASH_SHA512", "HMAC_SHA256", "HMAC_SHA512", "CTR_AES256_DF"};
  // Five generators with two vectors each make ten indexes, and index / 2 finds the name: 6 and 7
  // both give HMAC_SHA512. A generator added to the run needs its name in the array and a higher
  // bound here.
  for (uint32_t index = 0; index < 10; ++index) {
    const SelfTestFault fault = {SelfTestGroup::kGenerator, index, 63, 0x80};
    wqcc::SetSelfTestFaultForTests(&fault);
    EXPECT_EQ(WQCC_RunGeneratorSelfTests(), E_FAIL) << index;
    EXPECT_STREQ(WQCC_SelfTestFirstFailure(), generators[index / 2]) << index;
  }
  wqcc::SetSelfTestFaultForTests(nullptr);
  EXPECT_EQ(WQCC_RunSelfTests(), S_OK);
  EXPECT_EQ(WQCC_SelfTestFirstFailure(), nullptr);
}

// Each group can be called without the full run, and the runners for a single cipher or digest
// take the descriptor to test from the caller.
TEST_F(SelfTests, GroupsRunOnTheirOwn) {
  EXPECT_EQ(WQCC_SelfTestCiphers(), S_OK);
  EXPECT_EQ(WQCC_SelfTestDigests(), S_OK);
  EXPECT_EQ(WQCC_SelfTestHmac(), S_OK);
  EXPECT_EQ(WQCC_SelfTestRsaSignature(), S_OK);
  EXPECT_EQ(WQCC_SelfTestCipher("DES", &WQCC_DesCipherDescriptor), S_OK);
  EXPECT_EQ(WQCC_SelfTestCipher("RC4", &WQCC_Rc4CipherDescriptor), E_FAIL);  // a stream cipher
  // A missing descriptor is a failed test, not a skipped one.
  EXPECT_EQ(WQCC_SelfTestDigest("none", nullptr, wqcc::kSha1Vectors.expected), E_FAIL);
  // The descriptor works, but its output is held against the values of another digest, so success
  // here would mean that the comparison is not made.
  EXPECT_EQ(WQCC_SelfTestDigest("SHA256 with SHA1 values", WQCC_GetHashDescriptor(WQCC_ALG_SHA256),
                                wqcc::kSha1Vectors.expected),
            E_FAIL);
}

// ---------------------------------------------------------------------------
// The cipher runner.

uint32_t Block4() { return 4; }
// blockSize is a function pointer in the descriptor, so each size the cases try needs its own
// function. Sizes 4, 12 and 256 are refused and 16 is accepted.
uint32_t Block12() { return 12; }
uint32_t Block256() { return 256; }
uint32_t Block16() { return 16; }

// Returns a code other than WQCC_SELFTEST_FAIL, so the test can tell that the runner hands on the
// status of the key creation unchanged.
WQCC_Status CreateFails(const WQCC_Allocator*, const void*, const uint8_t*, uint32_t, void**) { return WQCC_KEYLEN; }

TEST(CipherKnownAnswerTest, RefusesUnusableDescriptorsAndWrongValues) {
  const WQCC_CipherDesc& aes = WQCC_AesCipherDescriptor;
  // Copies the working AES descriptor and applies one change, so each case differs from a usable
  // descriptor in a single point and its status can be put down to that point.
  auto with = [&](auto change) {
    WQCC_CipherDesc d = aes;
    change(d);
    return d;
  };
  // The changed descriptors hold pointers to these two key descriptors, so both must stay alive as
  // long as the cases are used.
  WQCC_KeyDesc noLength = WQCC_AesKeyDescriptor;
  noLength.length = nullptr;
  WQCC_KeyDesc failingCreate = WQCC_AesKeyDescriptor;
  failingCreate.create = CreateFails;
  const uint8_t key[16] = {0};
  const uint8_t zero[16] = {0};
  // Left writable on purpose: wrongKats stores a pointer to this array, so changing the bytes
  // later changes the expectation of the case that uses it.
  uint8_t wrong[16] = {0};
  // The list carries no count; the entry with length 0 and null pointers marks its end.
  const WQCC_CipherKat wrongKats[] = {{16, key, zero, wrong, nullptr}, {0, nullptr, nullptr, nullptr, nullptr}};
  const struct {
    const char* name;
    WQCC_CipherDesc desc;
    WQCC_Status status;
  } cases[] = {
      {"block 4", with([](WQCC_CipherDesc& d) { d.blockSize = Block4; }), WQCC_SELFTEST_FAIL},
      {"block 12", with([](WQCC_CipherDesc& d) { d.blockSize = Block12; }), WQCC_SELFTEST_FAIL},
      {"block 256", with([](WQCC_CipherDesc& d) { d.blockSize = Block256; }), WQCC_SELFTEST_FAIL},
      {"no decrypt", with([](WQCC_CipherDesc& d) { d.decrypt = nullptr; }), WQCC_SELFTEST_FAIL},
      {"stream kind", with([](WQCC_CipherDesc& d) { d.kind = WQCC_KIND_STREAM_CIPHER; }), WQCC_SELFTEST_FAIL},
      {"no key length", with([&](WQCC_CipherDesc& d) { d.keyDesc = &noLength; }), WQCC_SELFTEST_FAIL},
      {"no key descriptor", with([](WQCC_CipherDesc& d) { d.keyDesc = nullptr; }), WQCC_SELFTEST_FAIL},
      {"no vectors", with([](WQCC_CipherDesc& d) { d.kats = nullptr; }), WQCC_OK},
      {"wrong value", with([&](WQCC_CipherDesc& d) { d.kats = wrongKats; }), WQCC_SELFTEST_FAIL},
      {"create fails", with([&](WQCC_CipherDesc& d) { d.keyDesc = &failingCreate; }), WQCC_KEYLEN},
      {"block 16", with([](WQCC_CipherDesc& d) { d.blockSize = Block16; }), WQCC_OK},
  };
  // A descriptor without vectors passes, since there is nothing to compare, while a wrong value or
  // a missing part fails.
  for (const auto& c : cases) {
    EXPECT_EQ(WQCC_CipherKnownAnswerTest(nullptr, &c.desc), c.status) << c.name;
  }
  EXPECT_EQ(WQCC_CipherKnownAnswerTest(nullptr, nullptr), WQCC_SELFTEST_FAIL);
  // The AES value of the zero key and block, stored as the expectation.
  const uint8_t right[16] = {0x66, 0xe9, 0x4b, 0xd4, 0xef, 0x8a, 0x2c, 0x3b,
                             0x88, 0x4c, 0xfa, 0x59, 0xca, 0x34, 0x2b, 0x2e};
  // Index 8 is the "wrong value" row. With the right bytes in place the same descriptor passes, so
  // the earlier refusal was due to the value and not to the form of the list. Rows inserted before
  // it would shift the index.
  memcpy(wrong, right, 16);
  EXPECT_EQ(WQCC_CipherKnownAnswerTest(nullptr, &cases[8].desc), WQCC_OK);
}

// ---------------------------------------------------------------------------
// The generator runner.

WQCC_Status FailingReseed(void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return WQCC_DATA; }

TEST(GeneratorKnownAnswerTest, RunsTheDescriptorsVectors) {
  EXPECT_EQ(WQCC_GeneratorKnownAnswerTest(&WQCC_LightDescriptor), S_OK);  // no vectors
  EXPECT_EQ(WQCC_GeneratorKnownAnswerTest(nullptr), E_FAIL);
  for (const WQCC_GeneratorDesc* d : {&WQCC_HashDrbgSha256Descriptor, &WQCC_HmacDrbgSha512Descriptor,
                                      &WQCC_CtrDrbgAes256DfDescriptor}) {
    EXPECT_EQ(WQCC_GeneratorKnownAnswerTest(d), S_OK) << d->name;
    // Only reseed is replaced in the copy, so the failure shows that the vectors go through
    // reseeding and that its error is not ignored.
    WQCC_GeneratorDesc broken = *d;
    broken.reseed = FailingReseed;
    EXPECT_EQ(WQCC_GeneratorKnownAnswerTest(&broken), E_FAIL) << d->name;
    // Another generator's vectors do not pass.
    WQCC_GeneratorDesc swapped = *d;
    // The SHA-512 hash generator is not among the three in the loop, so each of them is given
    // vectors that belong to another generator.
    swapped.kats = WQCC_HashDrbgSha512Descriptor.kats;
    EXPECT_EQ(WQCC_GeneratorKnownAnswerTest(&swapped), E_FAIL) << d->name;
  }
}

// ---------------------------------------------------------------------------
// The stored values against OpenSSL.

TEST(StoredValues, DigestsAndHmacAgreeWithOpenSsl) {
  const struct {
    const EVP_MD* (*md)();
    const wqcc::DigestVectors* v;
  } digests[] = {{EVP_sha1, &wqcc::kSha1Vectors}, {EVP_sha256, &wqcc::kSha256Vectors},
                 {EVP_sha512, &wqcc::kSha512Vectors}};
  for (const auto& d : digests) {
    for (int i = 0; i < 3; ++i) {
      const uint8_t* m = wqcc::kDigestMessages[i];
      const Bytes message(m, m + wqcc::kDigestMessageLengths[i]);
      const Bytes want = cctest::OpenSslDigest(d.md(), message);
      // The stored rows are compared over the length of the OpenSSL digest, so bytes of a row
      // beyond that length are not looked at.
      EXPECT_EQ(cctest::ToHex(d.v->expected[i], want.size()), cctest::ToHex(want));
    }
  }
  // The loop only proves that messages and digests fit each other; this pins the third message
  // itself. At 56 bytes its padding needs a second block in SHA-1 and SHA-256, as 56 + 1 + 8 = 65
  // exceeds 64.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(wqcc::kDigestMessages[2]), 56),
            "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  // Must follow the order of kHmacVectors, because both are read with the same index.
  const EVP_MD* mds[] = {EVP_sha1(), EVP_sha256(), EVP_sha512()};
  for (int i = 0; i < 3; ++i) {
    const wqcc::HmacVector& v = wqcc::kHmacVectors[i];
    // 64 bytes hold the longest of the three results, HMAC with SHA-512.
    uint8_t mac[64];
    unsigned int n = 0;
    ASSERT_NE(HMAC(mds[i], v.key, static_cast<int>(v.keyLength), v.data, v.dataLength, mac, &n), nullptr);
    EXPECT_EQ(n, v.macLength);
    EXPECT_EQ(cctest::ToHex(v.mac, v.macLength), cctest::ToHex(mac, n));
  }
  // FIPS 198 Sample #2 with SHA-1 as published.
  EXPECT_EQ(cctest::ToHex(wqcc::kHmacVectors[0].mac, 20), "0922d3405faa3d194f82a45830737d5cc6c75d24");
}

TEST(StoredValues, SignatureVerifiesWithOpenSsl) {
  const wqcc::RsaSignatureVector& v = wqcc::kRsaSignatureVector;
  EXPECT_EQ(v.messageLength, 28u);
  EXPECT_EQ(v.saltLength, 32u);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // BN_bin2bn reads big-endian bytes, so the 256 bytes make a number of up to 2048 bits.
  BIGNUM* n = BN_bin2bn(v.modulus, 256, nullptr);
  BIGNUM* e = BN_bin2bn(v.publicExponent, static_cast<int>(v.publicExponentLength), nullptr);
  BIGNUM* d = BN_bin2bn(v.privateExponent, 256, nullptr);
  ASSERT_EQ(OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n), 1);
  ASSERT_EQ(OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e), 1);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fromdata = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(fromdata), 1);
  // The key gets n and e only. The private exponent is not part of the verification and is checked
  // by the round trip further down.
  ASSERT_EQ(EVP_PKEY_fromdata(fromdata, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  // Holds only if the top bit of the modulus is set; a leading zero bit would give a smaller
  // count.
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is owned by md and is not freed on its own. The padding and the salt length are set
  // through it after this call and before the verification; without them OpenSSL would check an
  // RSA key with PKCS#1 v1.5 padding.
  ASSERT_EQ(EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32), 1);
  EXPECT_EQ(EVP_DigestVerify(md, v.signature, 256, v.message, v.messageLength), 1);
  // e x d = 1 modulo something: the private exponent inverts the public one.
  BN_CTX* bn = BN_CTX_new();
  BIGNUM* m = BN_new();
  BIGNUM* back = BN_new();
  // The value must be smaller than the modulus, or the round trip would return its remainder.
  // Raising it to e and then to d has to give it back.
  BN_set_word(m, 0x1234567);
  ASSERT_EQ(BN_mod_exp(back, m, e, n, bn), 1);
  ASSERT_EQ(BN_mod_exp(back, back, d, n, bn), 1);
  EXPECT_EQ(BN_cmp(back, m), 0);
  BN_free(m);
  BN_free(back);
  BN_CTX_free(bn);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(fromdata);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  BN_free(d);
}

}  // namespace

}  // namespace selftest_test
