// Diffie-Hellman: the built-in groups against OpenSSL's MODP groups, key
// generation checked with GMP, blobs, the checks of the shared value, and
// agreement with OpenSSL's `pkeyutl -derive`.
#include <gmp.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "cryptocore/dh.h"
#include "rsa_test_util.h"
#include "testenv.h"

namespace dh_test {

namespace {

using rsatest::Bytes;

// Raw pointers from the library go into this owner soon after each call that makes a key, so a
// failed ASSERT that leaves the test early still frees them. An owner left holding null calls no
// deleter.
struct KeyDeleter {
  void operator()(WQCC_DhKey* k) const { WQCC_DhKeyFree(k); }
};
using DhKey = std::unique_ptr<WQCC_DhKey, KeyDeleter>;

// Frees with a null allocator, matching the null allocator that the calls in these tests pass when
// they create numbers.
struct BnDeleter {
  void operator()(WQCC_BigNum* x) const { WQCC_BnFree(nullptr, x); }
};
using Bn = std::unique_ptr<WQCC_BigNum, BnDeleter>;

// Writes x most significant byte first. With length 0 it takes the fewest bytes that hold the
// bits: 3071 bits give (3071 + 7) / 8 = 384. A value with a leading zero byte therefore comes out
// shorter than the modulus, which is harmless where both sides of a comparison pass through here.
Bytes ToBytes(const WQCC_BigNum* x, uint32_t length = 0) {
  Bytes out(length != 0 ? length : (WQCC_BnBitLength(x) + 7) / 8);
  EXPECT_EQ(WQCC_OK, WQCC_BnStoreBytes(x, out.data(), uint32_t(out.size())));
  return out;
}

// The words are 32 bits in native byte order, least significant word first, hence order -1 and
// size 4. The caller must have initialised out.
void ToMpz(const WQCC_BigNum* x, mpz_t out) { mpz_import(out, x->length, -1, 4, 0, 0, x->words); }

// The group id goes in by address as the generator's parameter, and the stream is the context
// handed back to its callback. The pair is public key first, private key second.
std::pair<DhKey, DhKey> Generate(uint32_t groupId, rsatest::Stream* stream) {
  void* pub = nullptr;
  void* priv = nullptr;
  // EXPECT is used because gtest's ASSERT macros only work in functions returning void. A failure
  // is recorded and the pair is still returned, so callers that dereference it should check the
  // pointers first.
  EXPECT_EQ(WQCC_OK, WQCC_DhGenerate(nullptr, rsatest::Stream::Callback, stream, &groupId, &pub, &priv));
  return {DhKey(static_cast<WQCC_DhKey*>(pub)), DhKey(static_cast<WQCC_DhKey*>(priv))};
}

// The record is passed as raw bytes and holds only a pointer to y, so y has to stay alive for the
// whole call. Callers testing a refusal pass the status they want and drop the result.
DhKey ImportValue(uint32_t groupId, const Bytes& y, WQCC_Status want = WQCC_OK) {
  WQCC_DhGroupValue record{groupId, y.data(), uint32_t(y.size())};
  WQCC_DhImportFormat format{WQCC_DH_IMPORT_GROUP_VALUE};
  void* key = nullptr;
  EXPECT_EQ(want, WQCC_DhImport(nullptr, &format, reinterpret_cast<const uint8_t*>(&record), sizeof(record), &key));
  return DhKey(static_cast<WQCC_DhKey*>(key));
}

// A private key of the group with a chosen x.
DhKey WithPrivateValue(uint32_t groupId, const Bytes& x) {
  // Only p and g are needed to compute y = g^x mod p. All three numbers are freed again below,
  // because the key is created from the group id and not from them.
  WQCC_BigNum *p = nullptr, *g = nullptr, *q = nullptr;
  EXPECT_EQ(WQCC_OK, WQCC_DhGetGroup(nullptr, groupId, &p, &g, &q));
  Bn xx(WQCC_BnFromBytes(nullptr, x.data(), uint32_t(x.size())));
  WQCC_BigNum* y = nullptr;
  EXPECT_EQ(WQCC_OK, WQCC_BnModExpAlloc(nullptr, g, xx.get(), p, &y));
  WQCC_BnFree(nullptr, p);
  WQCC_BnFree(nullptr, g);
  WQCC_BnFree(nullptr, q);
  WQCC_DhKey* key = nullptr;
  // Ownership of x and y passes to the key here: xx gives up its pointer and y is not freed in
  // this function.
  EXPECT_EQ(WQCC_OK, WQCC_DhKeyCreateForGroup(nullptr, groupId, xx.release(), y, &key));
  return DhKey(key);
}

// Ids 1 to 4 stand for MODP groups 15 to 18. Each pass compares the prime with OpenSSL's, checks g
// and q, and converts the id to the group number and back; the ids and numbers just outside the
// range must be refused.
TEST(DhGroups, MatchOpenSslModpGroups) {
  BIGNUM* (*const openssl[])(BIGNUM*) = {BN_get_rfc3526_prime_3072, BN_get_rfc3526_prime_4096,
                                         BN_get_rfc3526_prime_6144, BN_get_rfc3526_prime_8192};
  const uint32_t bits[] = {3072, 4096, 6144, 8192};
  for (uint32_t id = 1; id <= 4; ++id) {
    SCOPED_TRACE(id);
    WQCC_BigNum *p = nullptr, *g = nullptr, *q = nullptr;
    ASSERT_EQ(WQCC_OK, WQCC_DhGetGroup(nullptr, id, &p, &g, &q));
    // The owners take over at once, while the raw pointers stay usable for the checks below.
    Bn pp(p), gg(g), qq(q);
    // Given null, the OpenSSL function allocates a new BIGNUM, which has to be freed here.
    BIGNUM* theirs = openssl[id - 1](nullptr);
    Bytes want(size_t(BN_num_bytes(theirs)));
    BN_bn2bin(theirs, want.data());
    BN_free(theirs);
    EXPECT_EQ(want, ToBytes(p));
    EXPECT_EQ(bits[id - 1], WQCC_BnBitLength(p));
    // These primes begin and end with 64 one bits. The check reads OpenSSL's bytes, and the
    // equality above carries it over to the library's prime.
    EXPECT_EQ(Bytes(8, 0xFF), Bytes(want.begin(), want.begin() + 8));
    EXPECT_EQ(Bytes(8, 0xFF), Bytes(want.end() - 8, want.end()));
    EXPECT_EQ(0, WQCC_BnCompareWord(g, 2));
    mpz_t mp, mq;
    mpz_inits(mp, mq, nullptr);
    ToMpz(p, mp);
    ToMpz(q, mq);
    // q must be (p - 1) / 2. As p is odd, the shift by one bit loses nothing: 23 would give 22 and
    // then 11.
    mpz_sub_ui(mp, mp, 1);
    mpz_fdiv_q_2exp(mp, mp, 1);
    EXPECT_EQ(0, mpz_cmp(mp, mq));
    mpz_clears(mp, mq, nullptr);
    uint32_t number = 0;
    ASSERT_EQ(WQCC_OK, WQCC_DhGroupIdToNumber(id, &number));
    EXPECT_EQ(14 + id, number);
    uint32_t back = 0;
    ASSERT_EQ(WQCC_OK, WQCC_DhGroupNumberToId(number, &back));
    EXPECT_EQ(id, back);
  }
  WQCC_BigNum *p = nullptr, *g = nullptr, *q = nullptr;
  EXPECT_EQ(WQCC_ARG, WQCC_DhGetGroup(nullptr, 0, &p, &g, &q));
  EXPECT_EQ(WQCC_ARG, WQCC_DhGetGroup(nullptr, 5, &p, &g, &q));
  uint32_t v = 0;
  EXPECT_EQ(WQCC_ARG, WQCC_DhGroupIdToNumber(5, &v));
  // 14 and 19 are the neighbours of the accepted numbers 15 to 18.
  EXPECT_EQ(WQCC_ARG, WQCC_DhGroupNumberToId(14, &v));
  EXPECT_EQ(WQCC_ARG, WQCC_DhGroupNumberToId(19, &v));
  // The DH algorithm id yields a key descriptor and two agreement descriptors, but no cipher
  // descriptor, since DH does not encrypt.
  EXPECT_EQ(&WQCC_DhKeyDescriptor, WQCC_GetAsymKeyDescriptor(WQCC_ALG_DH));
  EXPECT_EQ(nullptr, WQCC_GetAsymCipherDescriptor(WQCC_ALG_DH));
  EXPECT_EQ(&WQCC_DhAgreementDescriptor, WQCC_GetAgreementDescriptor(WQCC_ALG_DH));
  EXPECT_EQ(&WQCC_DhAgreementDescriptorAlt, WQCC_GetAgreementDescriptorAlt(WQCC_ALG_DH));
}

// Checks the ranges and the relation between x and y with GMP, independently of the library's own
// arithmetic, then feeds the generator bad group ids and a poor random source.
TEST(DhKeys, GeneratedValues) {
  rsatest::Stream stream("dh values");
  for (int i = 0; i < 4; ++i) {
    auto [pub, priv] = Generate(1, &stream);
    ASSERT_TRUE(pub && priv);
    EXPECT_EQ(nullptr, pub->x);
    // s is the byte length of the modulus: 3072 / 8 = 384.
    EXPECT_EQ(384u, priv->s);
    mpz_t x, y, p, q, want;
    mpz_inits(x, y, p, q, want, nullptr);
    ToMpz(priv->x, x);
    ToMpz(priv->y, y);
    ToMpz(priv->p, p);
    ToMpz(priv->q, q);
    EXPECT_GT(mpz_sgn(x), 0);
    EXPECT_LT(mpz_cmp(x, q), 0);
    // For group 1, q has 3071 bits, so x needs at least 3071 / 2 = 1535 bits.
    EXPECT_GE(mpz_sizeinbase(x, 2), mpz_sizeinbase(q, 2) / 2);
    // Recomputes y as 2^x mod p; 2 is the generator of the group.
    mpz_set_ui(want, 2);
    mpz_powm(want, want, x, p);
    EXPECT_EQ(0, mpz_cmp(want, y));
    EXPECT_EQ(ToBytes(priv->y), ToBytes(pub->y));
    mpz_clears(x, y, p, q, want, nullptr);
  }
  uint32_t bad = 0;
  void* a = nullptr;
  void* b = nullptr;
  EXPECT_EQ(WQCC_ARG, WQCC_DhGenerate(nullptr, rsatest::Stream::Callback, &stream, &bad, &a, &b));
  bad = 5;
  EXPECT_EQ(WQCC_ARG, WQCC_DhGenerate(nullptr, rsatest::Stream::Callback, &stream, &bad, &a, &b));
  // The private value keeps drawing until it has half of q's bits: a
  // generator whose first draws are zeros still gives a good value.
  struct Zeros {
    // Number of draws still to be answered with zeros. It also records, by going negative, that
    // the generator asked again after them.
    int left = 3;
    rsatest::Stream rest{"after zeros"};
  } zeros;
  // The lambda captures nothing, so it converts to a plain function pointer, and its state arrives
  // through s. The test reads left before lowering it: calls one to three see 3, 2 and 1 and
  // return zeros, and the fourth sees 0, leaves -1 and draws from the real stream.
  auto callback = [](void* s, uint8_t* out, uint32_t n) -> WQCC_Status {
    auto* z = static_cast<Zeros*>(s);
    if (z->left-- > 0) {
      memset(out, 0, n);
      return WQCC_OK;
    }
    return rsatest::Stream::Callback(&z->rest, out, n);
  };
  uint32_t group = 1;
  ASSERT_EQ(WQCC_OK, WQCC_DhGenerate(nullptr, callback, &zeros, &group, &a, &b));
  DhKey pa(static_cast<WQCC_DhKey*>(a)), pb(static_cast<WQCC_DhKey*>(b));
  EXPECT_GE(WQCC_BnBitLength(pb->x), 3071u / 2);
  // A negative count proves that a fourth draw took place, so the zeros were not accepted as a
  // private value.
  EXPECT_LT(zeros.left, 0);
}

// Covers the refusals first, with WQCC_ARG for mismatched keys or lengths and WQCC_DATA for a
// degenerate shared value, then the agreement itself, both directly and through the descriptors.
TEST(DhKeys, SharedValueChecks) {
  rsatest::Stream stream("dh checks");
  auto [pub1, priv1] = Generate(1, &stream);
  auto [pub2, priv2] = Generate(2, &stream);
  Bytes z(384);
  EXPECT_EQ(WQCC_ARG, WQCC_DhComputeShared(pub2.get(), priv1.get(), z.data(), 384));  // other group
  EXPECT_EQ(WQCC_ARG, WQCC_DhComputeShared(pub1.get(), pub1.get(), z.data(), 384));   // no private value
  EXPECT_EQ(WQCC_ARG, WQCC_DhComputeShared(pub1.get(), priv1.get(), z.data(), 383));  // length
  // The import takes 1 and 0 without complaint; it is the computation that refuses them, because
  // 1^x is 1 and 0^x is 0 whatever the private value.
  DhKey one = ImportValue(1, Bytes{0x01});
  EXPECT_EQ(WQCC_DATA, WQCC_DhComputeShared(one.get(), priv1.get(), z.data(), 384));
  DhKey zero = ImportValue(1, Bytes{0x00, 0x00});
  EXPECT_EQ(WQCC_DATA, WQCC_DhComputeShared(zero.get(), priv1.get(), z.data(), 384));
  Bytes pm1 = ToBytes(priv1->p);
  // p is odd, so its last byte is at least 1 and the subtraction needs no borrow.
  pm1.back() -= 1;
  DhKey minusOne = ImportValue(1, pm1);
  // p - 1 is -1 modulo p, so an odd x gives p - 1 again and an even x gives 1. Both parities are
  // tried because each leads to a different degenerate result.
  DhKey odd = WithPrivateValue(1, Bytes{0x01, 0x23, 0x45});  // an odd x
  EXPECT_EQ(WQCC_DATA, WQCC_DhComputeShared(minusOne.get(), odd.get(), z.data(), 384));
  DhKey even = WithPrivateValue(1, Bytes{0x01, 0x23, 0x46});  // (p-1)^even = 1
  EXPECT_EQ(WQCC_DATA, WQCC_DhComputeShared(minusOne.get(), even.get(), z.data(), 384));
  // The value p itself and anything above are refused at import.
  ImportValue(1, ToBytes(priv1->p), WQCC_ARG);
  // Group 4 has an 8192-bit modulus, which is 1024 bytes, so 1025 bytes of 0xFF lie above it.
  Bytes big(1025, 0xFF);
  ImportValue(4, big, WQCC_ARG);
  ImportValue(0, Bytes{2}, WQCC_ARG);
  // Both sides of an agreement compute the same value, padded to s bytes.
  Bytes z1(384), z2(384);
  // Only the status matters here; the next computation overwrites z1.
  ASSERT_EQ(WQCC_OK, WQCC_DhComputeShared(pub1.get(), priv1.get(), z1.data(), 384));
  auto [pub3, priv3] = Generate(1, &stream);
  // z1 is y3^x1 and z2 is y1^x3, and both equal g^(x1 * x3) mod p.
  ASSERT_EQ(WQCC_OK, WQCC_DhComputeShared(pub3.get(), priv1.get(), z1.data(), 384));
  ASSERT_EQ(WQCC_OK, WQCC_DhComputeShared(pub1.get(), priv3.get(), z2.data(), 384));
  EXPECT_EQ(z1, z2);
  // The same through the agreement descriptors.
  Bytes secret(384), ephemeral(384), back(384);
  // The first call makes a one-time key in the group of pub1 and returns its public value in
  // ephemeral. The holder of priv1 needs only that value to reach the same secret.
  ASSERT_EQ(WQCC_OK, WQCC_DhAgreementDescriptor.agreeWithNewKey(pub1.get(), rsatest::Stream::Callback, &stream,
                                                                  secret.data(), 384, ephemeral.data(), 384));
  ASSERT_EQ(WQCC_OK, WQCC_DhAgreementDescriptor.agreeWithValue(nullptr, priv1.get(), ephemeral.data(), 384,
                                                                 back.data(), 384));
  EXPECT_EQ(secret, back);
  Bytes junk(384, 0x77);
  EXPECT_EQ(WQCC_ARG, WQCC_DhAgreeWithNewKey(pub1.get(), rsatest::Stream::Callback, &stream, junk.data(), 383,
                                             ephemeral.data(), 384));
  // The call was told of 383 bytes in a 384-byte buffer. Those 383 must turn to zero, and the last
  // 0x77 must survive, showing that the wipe stops at the given length.
  Bytes wiped(383, 0x00);
  wiped.push_back(0x77);  // beyond the length the caller gave
  EXPECT_EQ(wiped, junk) << "the secret buffer is wiped after a failure";
  EXPECT_EQ(WQCC_ARG, WQCC_DhAgreeWithNewKey(pub1.get(), rsatest::Stream::Callback, &stream, secret.data(), 384,
                                             ephemeral.data(), 385));
  uint32_t length = 0;
  EXPECT_EQ(WQCC_OK, WQCC_DhAgreementDescriptorAlt.byteLength(priv2.get(), &length));
  // The key is of group 2: 4096 / 8 = 512.
  EXPECT_EQ(512u, length);
}

TEST(DhKeys, BlobsAndImport) {
  rsatest::Stream stream("dh blobs");
  auto [pub, priv] = Generate(1, &stream);
  uint32_t length = 0;
  ASSERT_EQ(WQCC_OK, WQCC_DhBlobLength(priv.get(), nullptr, &length));
  Bytes blob(length);
  Bytes bigger(length + 1);
  // The export wants exactly the length reported by WQCC_DhBlobLength; even one spare byte is
  // refused.
  EXPECT_EQ(WQCC_OVER, WQCC_DhExportBlob(priv.get(), nullptr, bigger.data(), length + 1));
  ASSERT_EQ(WQCC_OK, WQCC_DhExportBlob(priv.get(), nullptr, blob.data(), length));
  uint32_t number = 0;
  const uint8_t *x = nullptr, *y = nullptr;
  uint32_t xl = 0, yl = 0;
  ASSERT_EQ(WQCC_OK, WQCC_DerReadDhPrivateKey(blob.data(), length, &number, &x, &xl, &y, &yl));
  // The blob stores the MODP group number, 15, not the library's id, 1.
  EXPECT_EQ(15u, number);
  EXPECT_EQ(ToBytes(priv->x), Bytes(x, x + xl));
  EXPECT_EQ(ToBytes(priv->y), Bytes(y, y + yl));

  // The same private blob is read both ways: the second kind keeps y and the group but leaves x
  // out.
  for (uint32_t kind : {WQCC_DH_IMPORT_PRIVATE, WQCC_DH_IMPORT_PUBLIC_OF_PRIVATE}) {
    WQCC_DhImportFormat format{kind};
    void* k = nullptr;
    ASSERT_EQ(WQCC_OK, WQCC_DhImport(nullptr, &format, blob.data(), length, &k));
    DhKey imported(static_cast<WQCC_DhKey*>(k));
    EXPECT_EQ(1u, imported->groupId);
    EXPECT_EQ(ToBytes(priv->y), ToBytes(imported->y));
    if (kind == WQCC_DH_IMPORT_PRIVATE) {
      EXPECT_EQ(ToBytes(priv->x), ToBytes(imported->x));
    } else {
      EXPECT_EQ(nullptr, imported->x);
    }
  }
  // Public blob round trip.
  ASSERT_EQ(WQCC_OK, WQCC_DhBlobLength(pub.get(), nullptr, &length));
  Bytes pubBlob(length);
  ASSERT_EQ(WQCC_OK, WQCC_DhExportBlob(pub.get(), nullptr, pubBlob.data(), length));
  WQCC_DhImportFormat format{WQCC_DH_IMPORT_PUBLIC};
  void* k = nullptr;
  ASSERT_EQ(WQCC_OK, WQCC_DhImport(nullptr, &format, pubBlob.data(), length, &k));
  DhKey pub2(static_cast<WQCC_DhKey*>(k));
  EXPECT_EQ(ToBytes(pub->y), ToBytes(pub2->y));
  // A blob of another group number, a truncated blob.
  Bytes other = pubBlob;
  // The SEQUENCE tag and its three length bytes fill indexes 0 to 3, and the INTEGER's tag and
  // length fill 4 and 5, so the group number sits at index 6.
  ASSERT_EQ(0x0F, other[6]);  // 30 82 01 xx 02 01 0F
  // Replacing one byte by another keeps the DER lengths right, so the refusal is about group 14
  // and not the encoding. The truncated blob below breaks the encoding and gets WQCC_DATA instead.
  other[6] = 0x0E;
  EXPECT_EQ(WQCC_ARG, WQCC_DhImport(nullptr, &format, other.data(), length, &k));
  EXPECT_EQ(WQCC_DATA, WQCC_DhImport(nullptr, &format, pubBlob.data(), length - 1, &k));

  // A key of a group given by its numbers cannot be exported.
  Bytes p = ToBytes(priv->p), g = {2}, q = ToBytes(priv->q), xv = ToBytes(priv->x), yv = ToBytes(priv->y);
  // The record only points into the vectors above, so they must outlive each import that uses it.
  WQCC_DhNumbers numbers{p.data(), uint32_t(p.size()), g.data(), 1, q.data(), uint32_t(q.size()),
                         xv.data(), uint32_t(xv.size()), yv.data(), uint32_t(yv.size())};
  WQCC_DhImportFormat numbersFormat{WQCC_DH_IMPORT_NUMBERS};
  ASSERT_EQ(WQCC_OK, WQCC_DhImport(nullptr, &numbersFormat, reinterpret_cast<const uint8_t*>(&numbers),
                                   sizeof(numbers), &k));
  DhKey byNumbers(static_cast<WQCC_DhKey*>(k));
  // The id stays 0 although p and g are those of group 1. With no group number to write, there is
  // no blob for this key.
  EXPECT_EQ(0u, byNumbers->groupId);
  EXPECT_EQ(WQCC_ARG, WQCC_DhBlobLength(byNumbers.get(), nullptr, &length));
  EXPECT_EQ(WQCC_ARG, WQCC_DhExportBlob(byNumbers.get(), nullptr, blob.data(), 10));
  // The group ids differ, 0 against 1, so the answer has to come from the numbers themselves. The
  // shared computation below likewise accepts this key with a public key of group 1.
  EXPECT_EQ(1, WQCC_DhSameGroup(byNumbers.get(), priv.get()));  // same p and g
  Bytes z1(384), z2(384);
  ASSERT_EQ(WQCC_OK, WQCC_DhComputeShared(pub.get(), byNumbers.get(), z1.data(), 384));
  ASSERT_EQ(WQCC_OK, WQCC_DhComputeShared(pub.get(), priv.get(), z2.data(), 384));
  EXPECT_EQ(z1, z2);
  // Invariants: x not below q, g not below p.
  numbers.x = q.data();
  numbers.xLength = uint32_t(q.size());
  EXPECT_EQ(WQCC_ARG, WQCC_DhImport(nullptr, &numbersFormat, reinterpret_cast<const uint8_t*>(&numbers),
                                    sizeof(numbers), &k));
  // Clearing x removes the previous fault, so that g, now equal to p, is the value under test.
  numbers.x = nullptr;
  numbers.xLength = 0;
  numbers.g = p.data();
  numbers.gLength = uint32_t(p.size());
  EXPECT_EQ(WQCC_ARG, WQCC_DhImport(nullptr, &numbersFormat, reinterpret_cast<const uint8_t*>(&numbers),
                                    sizeof(numbers), &k));
  EXPECT_EQ(WQCC_ARG, WQCC_DhImport(nullptr, &numbersFormat, reinterpret_cast<const uint8_t*>(&numbers),
                                    sizeof(numbers) - 1, &k));
  void* dup = nullptr;
  ASSERT_EQ(WQCC_OK, WQCC_DhKeyDuplicate(nullptr, priv.get(), &dup));
  DhKey duplicate(static_cast<WQCC_DhKey*>(dup));
  EXPECT_EQ(ToBytes(priv->x), ToBytes(duplicate->x));
  EXPECT_EQ(384u, WQCC_DhModulusLength(duplicate.get()));
}

// ---- agreement with OpenSSL -----------------------------------------------------------------

std::string PemOf(EVP_PKEY* pkey, bool isPrivate) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (isPrivate) {
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, pkey);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory owned by the BIO and has no terminating zero, so the text is
  // copied by length before the BIO is freed.
  std::string pem(data, size_t(n));
  BIO_free(bio);
  return pem;
}

// An OpenSSL public key of the named group with our public value.
EVP_PKEY* OpenSslPublic(const char* group, const Bytes& y) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* pubBn = BN_bin2bn(y.data(), int(y.size()), nullptr);
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  // The builder keeps a reference to pubBn and reads it when the parameters are built, so pubBn
  // must not be freed before OSSL_PARAM_BLD_to_param has run.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pubBn);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  // The selection asks for a public key only, since no private value is supplied. The caller frees
  // the returned key.
  EXPECT_EQ(1, EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params));
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(pubBn);
  return pkey;
}

// The openssl tool makes one key pair and the library the other in the same group. Each side then
// derives from its own private key and the other's public value, and the results must match as
// numbers.
TEST(DhAgreement, AgreesWithOpenSslDerive) {
  rsatest::Stream stream("dh openssl");
  const struct {
    uint32_t id;
    const char* name;
  } groups[] = {{1, "modp_3072"}, {2, "modp_4096"}};
  for (const auto& g : groups) {
    SCOPED_TRACE(g.name);
    vyrtest::TempDir dir;
    vyrtest::ProcessResult gen = vyrtest::RunProcess({"openssl", "genpkey", "-algorithm", "DH", "-pkeyopt",
                                                      std::string("group:") + g.name, "-out", dir / "theirs.pem"});
    ASSERT_EQ(0, gen.status) << gen.err;
    // Their public value, read back through OpenSSL.
    BIO* bio = BIO_new_file((dir / "theirs.pem").c_str(), "r");
    EVP_PKEY* theirs = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(nullptr, theirs);
    // It must start as null so that OpenSSL allocates the number, which is then freed below.
    BIGNUM* theirY = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(theirs, OSSL_PKEY_PARAM_PUB_KEY, &theirY));
    Bytes theirValue(size_t(BN_num_bytes(theirY)));
    BN_bn2bin(theirY, theirValue.data());
    BN_free(theirY);
    EVP_PKEY_free(theirs);

    auto [pub, priv] = Generate(g.id, &stream);
    EVP_PKEY* ours = OpenSslPublic(g.name, ToBytes(pub->y));
    // Only our public value goes to the tool; the private key stays in this process.
    vyrtest::WriteFile(dir / "ours.pem", PemOf(ours, false));
    EVP_PKEY_free(ours);
    vyrtest::ProcessResult derive =
        vyrtest::RunProcess({"openssl", "pkeyutl", "-derive", "-inkey", dir / "theirs.pem", "-peerkey",
                             dir / "ours.pem", "-out", dir / "secret.bin"});
    ASSERT_EQ(0, derive.status) << derive.err;
    std::string theirSecret = vyrtest::ReadFile(dir / "secret.bin");

    Bytes secret(priv->s);
    ASSERT_EQ(WQCC_OK, WQCC_DhAgreeWithValue(nullptr, priv.get(), theirValue.data(), uint32_t(theirValue.size()),
                                             secret.data(), uint32_t(secret.size())));
    // OpenSSL may drop leading zero bytes; ours is always s bytes.
    Bytes theirs2(theirSecret.begin(), theirSecret.end());
    EXPECT_EQ(rsatest::StripZeros(secret), rsatest::StripZeros(theirs2));
    EXPECT_EQ(priv->s, secret.size());
  }
}

}  // namespace

}  // namespace dh_test
