// The DER reader and writer of the key blobs: lengths, INTEGERs, the RSA
// and Diffie-Hellman blobs, and round trips against OpenSSL's encoder.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "cryptocore/dh.h"
#include "rsa_test_util.h"

namespace keyblob_test {

namespace {

using rsatest::Bytes;
using rsatest::Hex;

// Each row feeds one encoded length to WQCC_DerReadLength. The header column is the number of
// octets the length field itself takes and value is what it decodes to: 82 01 00 is one form octet
// plus two length octets, so header 3 and value 256.
TEST(DerLength, ReadForms) {
  struct Case {
    const char* hex;
    WQCC_Status want;
    uint32_t header;
    uint32_t value;
  };
  const Case cases[] = {
      {"05", WQCC_OK, 1, 5},
      {"7f", WQCC_OK, 1, 127},
      {"8180", WQCC_OK, 2, 128},
      {"8105", WQCC_OK, 2, 5},  // long forms need not be minimal
      {"820100", WQCC_OK, 3, 256},
      {"847fffffff", WQCC_OK, 5, 0x7FFFFFFF},
      {"8480000000", WQCC_DATA, 0, 0},  // not below 2^31
      {"80", WQCC_DATA, 0, 0},          // indefinite
      {"85", WQCC_DATA, 0, 0},
      {"8100", WQCC_DATA, 0, 0},  // long-form zero
      {"82 01", WQCC_DATA, 0, 0},  // length octets missing
      {"", WQCC_DATA, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes b = Hex(c.hex);
    // No row expects 99, so a header still holding 99 after a refusal shows that the reader left
    // its output alone.
    uint32_t header = 99;
    uint32_t value = 99;
    // data() of an empty vector may be null. The empty row passes a pointer to a literal instead,
    // so that it tests the zero size and not a null input.
    EXPECT_EQ(c.want, WQCC_DerReadLength(b.empty() ? reinterpret_cast<const uint8_t*>("") : b.data(),
                                         uint32_t(b.size()), &header, &value));
    if (c.want == WQCC_OK) {
      EXPECT_EQ(c.header, header);
      EXPECT_EQ(c.value, value);
    } else {
      EXPECT_EQ(99u, header);
    }
  }
}

// Writers here are called twice: a null buffer with capacity 0 asks for the size, then a buffer of
// just that size takes the octets.
TEST(DerLength, WriteForms) {
  struct Case {
    uint32_t value;
    const char* hex;
    WQCC_Status want;
  };
  // The writer picks the shortest form: 127 fits in one octet, 128 needs 81 80, and 256 needs 82
  // 01 00. It stops at three length octets, so 0x1000000 is an argument error, although the reader
  // above takes four octets up to 0x7FFFFFFF.
  const Case cases[] = {{0, "00", WQCC_OK},           {127, "7f", WQCC_OK},         {128, "8180", WQCC_OK},
                        {255, "81ff", WQCC_OK},       {256, "820100", WQCC_OK},     {0xFFFF, "82ffff", WQCC_OK},
                        {0x10000, "83010000", WQCC_OK}, {0xFFFFFF, "83ffffff", WQCC_OK}, {0x1000000, "", WQCC_ARG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    uint32_t size = 0;
    ASSERT_EQ(c.want, WQCC_DerWriteLength(c.value, nullptr, 0, &size));
    if (c.want != WQCC_OK) continue;
    Bytes out(size);
    ASSERT_EQ(WQCC_OK, WQCC_DerWriteLength(c.value, out.data(), size, &size));
    EXPECT_EQ(Hex(c.hex), out);
    // A one-octet form has no shorter buffer to try: the vector would be empty and its data()
    // possibly null, which is the size query again.
    if (size > 1) {
      // The 0xEE fill must survive whole, which shows that the capacity is checked before the
      // first octet is stored.
      Bytes shortBuf(size - 1, 0xEE);
      EXPECT_EQ(WQCC_OVER, WQCC_DerWriteLength(c.value, shortBuf.data(), size - 1, &size));
      EXPECT_EQ(Bytes(size - 1, 0xEE), shortBuf);
    }
  }
}

// The writer takes a big-endian magnitude, drops its leading zeros and puts one 00 in front when
// the top bit is set, since an INTEGER is signed. So 000080 is cut to 80 and then padded to 02 02
// 00 80, while 0001 becomes 02 01 01. An empty magnitude is written as zero, 02 01 00.
TEST(DerInteger, WriteAndRead) {
  struct Case {
    const char* magnitude;
    const char* encoding;
  };
  const Case cases[] = {
      {"", "020100"},         {"000080", "02020080"}, {"7f", "02017f"},
      {"80", "02020080"},     {"0001", "020101"},     {"ff00", "020300ff00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.magnitude);
    Bytes m = Hex(c.magnitude);
    uint32_t size = 0;
    ASSERT_EQ(WQCC_OK, WQCC_DerWriteUnsigned(m.data(), uint32_t(m.size()), nullptr, 0, &size));
    Bytes out(size);
    ASSERT_EQ(WQCC_OK, WQCC_DerWriteUnsigned(m.data(), uint32_t(m.size()), out.data(), size, &size));
    EXPECT_EQ(Hex(c.encoding), out);
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    uint32_t element = 0;
    ASSERT_EQ(WQCC_OK, WQCC_DerReadUnsigned(out.data(), uint32_t(out.size()), 1, &element, &p, &n));
    // The element size counts the tag and length octets as well as the content, so here it equals
    // the whole buffer.
    EXPECT_EQ(out.size(), element);
    // The reader returns the magnitude without the sign pad, so the input has to be stripped
    // before comparing: 000080 comes back as the single octet 80.
    EXPECT_EQ(rsatest::StripZeros(m), Bytes(p, p + n));
  }
  struct Small {
    uint32_t value;
    const char* encoding;
  };
  const Small smalls[] = {{0, "020100"},         {127, "02017f"},          {128, "02020080"},
                          {0x7FFF, "02027fff"},  {0x8000, "0203008000"},   {0x7FFFFFFF, "02047fffffff"},
                          {0x80000000, "02050080000000"}, {18, "020112"}};
  for (const Small& s : smalls) {
    SCOPED_TRACE(s.value);
    uint32_t size = 0;
    // Eight octets are enough for each row: the longest, 0x80000000, takes a tag, a length and
    // five content octets, seven in all.
    Bytes out(8);
    ASSERT_EQ(WQCC_OK, WQCC_DerWriteSmallInteger(s.value, out.data(), 8, &size));
    out.resize(size);
    EXPECT_EQ(Hex(s.encoding), out);
    uint32_t value = 0;
    ASSERT_EQ(WQCC_OK, WQCC_DerReadSmallInteger(out.data(), size, &size, &value));
    EXPECT_EQ(s.value, value);
  }
  uint32_t v = 0;
  uint32_t size = 0;
  // In order: a negative value, six content octets even though the value is only 1, 2^32 which
  // does not fit 32 bits, and a tag that is not INTEGER.
  const Bytes refused[] = {Hex("020180"), Hex("02060000000001"), Hex("02050100000000"), Hex("030100")};
  for (const Bytes& r : refused) {
    EXPECT_EQ(WQCC_DATA, WQCC_DerReadSmallInteger(r.data(), uint32_t(r.size()), &size, &v)) << rsatest::ToHex(r);
  }
  // The INTEGER claims three content octets but only one follows. Running past the input has its
  // own status, apart from the malformed encodings above.
  Bytes overrun = Hex("020301");
  EXPECT_EQ(WQCC_OVER, WQCC_DerReadSmallInteger(overrun.data(), uint32_t(overrun.size()), &size, &v));
  // The octets are all zero, so stripping them would leave a tiny INTEGER. The refusal therefore
  // depends on the length passed in, one more than the 0xFFFFFF the length writer can express.
  Bytes big(0x1000000);
  EXPECT_EQ(WQCC_ARG, WQCC_DerWriteUnsigned(big.data(), uint32_t(big.size()), nullptr, 0, &size));
}

// Makes a filler number of the given size, which must be at least 1 because the first octet is
// overwritten. The default 0xC5 has its top bit set and so forces a 00 pad in the encoding;
// callers pass a first octet such as 0x44 to get none. The result is no real RSA value, which is
// enough for tests of the encoding alone.
Bytes Modulus(size_t octets, uint8_t first = 0xC5) {
  Bytes n(octets, 0x5A);
  n[0] = first;
  return n;
}

TEST(DerRsaBlob, PublicKeyChecks) {
  // The documented 2048-bit example: 270 octets.
  Bytes n = Modulus(256);
  Bytes blob = rsatest::PublicBlob(n, {0x01, 0x00, 0x01});
  ASSERT_EQ(270u, blob.size());
  // 0x010a is 266: the modulus INTEGER takes 4 header octets, the 00 pad and 256 octets, and the
  // exponent takes 5. With the SEQUENCE's own 4 header octets that makes 270.
  EXPECT_EQ(Hex("3082010a0282010100"), Bytes(blob.begin(), blob.begin() + 9));
  EXPECT_EQ(Hex("0203010001"), Bytes(blob.end() - 5, blob.end()));
  const uint8_t* mp = nullptr;
  const uint8_t* ep = nullptr;
  uint32_t ml = 0;
  uint32_t el = 0;
  ASSERT_EQ(WQCC_OK, WQCC_DerReadRsaPublicKey(blob.data(), uint32_t(blob.size()), &mp, &ml, &ep, &el));
  EXPECT_EQ(n, Bytes(mp, mp + ml));
  EXPECT_EQ(Hex("010001"), Bytes(ep, ep + el));

  // Checks the status only; the reader accepts null for each output.
  auto read = [](const Bytes& b) { return WQCC_DerReadRsaPublicKey(b.data(), uint32_t(b.size()), nullptr, nullptr, nullptr, nullptr); };
  Bytes trailing = blob;
  // The SEQUENCE length still says 266, so this extra octet lies outside it. In the next case the
  // length is raised and the octet lies inside, after the exponent.
  trailing.push_back(0x00);
  EXPECT_EQ(WQCC_DATA, read(trailing));
  Bytes longer = blob;
  longer[3] = 0x0B;  // SEQUENCE length one more than its content
  longer.push_back(0x00);
  EXPECT_EQ(WQCC_DATA, read(longer));
  // 02 81 80 and 128 octets with the top bit set: accepted as a magnitude.
  Bytes noPad = Hex("308186028180");
  Bytes n128 = Modulus(128, 0x95);
  noPad.insert(noPad.end(), n128.begin(), n128.end());
  Bytes e = Hex("0201 03");
  noPad.insert(noPad.end(), e.begin(), e.end());
  ASSERT_EQ(WQCC_OK, WQCC_DerReadRsaPublicKey(noPad.data(), uint32_t(noPad.size()), &mp, &ml, &ep, &el));
  EXPECT_EQ(128u, ml);
  // 129-octet modulus magnitude: odd, refused; 128 accepted.
  EXPECT_EQ(WQCC_DATA, read(rsatest::PublicBlob(Modulus(129), {3})));
  EXPECT_EQ(WQCC_OK, read(rsatest::PublicBlob(Modulus(128), {3})));
  // An exponent longer than the modulus, or empty.
  EXPECT_EQ(WQCC_DATA, read(rsatest::PublicBlob(Modulus(2), {1, 0, 1})));
  EXPECT_EQ(WQCC_DATA, read(rsatest::PublicBlob(Modulus(128), {})));
  // Every truncation is refused.
  for (size_t cut = 0; cut < blob.size(); ++cut) {
    Bytes t(blob.begin(), blob.begin() + long(cut));
    // Only success is ruled out, since the failure status may depend on where the cut falls. The
    // first cut passes an empty blob.
    EXPECT_NE(WQCC_OK, read(t)) << cut;
  }
  // Writing into a buffer one octet short writes nothing.
  uint32_t size = 0;
  Bytes shortBuf(blob.size() - 1, 0xEE);
  EXPECT_EQ(WQCC_OVER, WQCC_DerWriteRsaPublicKey(n.data(), uint32_t(n.size()), Hex("010001").data(), 3,
                                                 shortBuf.data(), uint32_t(shortBuf.size()), &size));
  // The needed size is reported along with the overflow, so a caller can allocate and try again.
  EXPECT_EQ(blob.size(), size);
  EXPECT_EQ(Bytes(blob.size() - 1, 0xEE), shortBuf);
}

TEST(DerRsaBlob, PrivateKeyChecks) {
  // The members are filled by position: n, e, d, the two primes, their two exponents and the
  // coefficient. Each prime has 64 octets, half of the modulus, and the differing first octets
  // make a swap among the shorter fields show up.
  rsatest::Components c{Modulus(128), {1, 0, 1}, Modulus(128, 0x44), Modulus(64), Modulus(64, 0xD1),
                        Modulus(64, 0x11), Modulus(64, 0x22), Modulus(64, 0x33)};
  Bytes blob = rsatest::PrivateBlob(c);
  // The content is longer than 255 octets, so the SEQUENCE header takes four octets and the
  // version INTEGER sits at offsets 4 to 6. The edits below rely on these offsets.
  ASSERT_EQ(Hex("308202"), Bytes(blob.begin(), blob.begin() + 3));
  EXPECT_EQ(Hex("020100"), Bytes(blob.begin() + 4, blob.begin() + 7));  // version 0
  WQCC_RsaPrivateParts parts{};
  ASSERT_EQ(WQCC_OK, WQCC_DerReadRsaPrivateKey(blob.data(), uint32_t(blob.size()), &parts));
  EXPECT_EQ(c.d, Bytes(parts.privateExponent, parts.privateExponent + parts.privateExponentLength));
  // The coefficient is the last field, so finding it intact means that the reader stepped over all
  // the earlier ones correctly.
  EXPECT_EQ(c.qinv, Bytes(parts.coefficient, parts.coefficient + parts.coefficientLength));
  auto read = [](const Bytes& b) { return WQCC_DerReadRsaPrivateKey(b.data(), uint32_t(b.size()), nullptr); };
  // Version 1 refused; a zero version written as 02 02 00 00 accepted.
  Bytes v1 = blob;
  v1[6] = 0x01;
  EXPECT_EQ(WQCC_DATA, read(v1));
  Bytes v00 = blob;
  // The extra 00 goes in front of the version's value. Offset 5, the version's length, then has to
  // become 2 and the SEQUENCE length has to grow by one, or the blob would be refused for its
  // lengths and not tested for its version.
  v00.insert(v00.begin() + 6, 0x00);
  v00[5] = 0x02;
  uint32_t len = (uint32_t(v00[2]) << 8 | v00[3]) + 1;
  v00[2] = uint8_t(len >> 8);
  v00[3] = uint8_t(len);
  EXPECT_EQ(WQCC_OK, read(v00));
  // A prime longer than half the modulus, an empty private exponent.
  rsatest::Components longPrime = c;
  // Half of the 128-octet modulus is 64, so 65 is the first length over the limit.
  longPrime.p = Modulus(65);
  EXPECT_EQ(WQCC_DATA, read(rsatest::PrivateBlob(longPrime)));
  rsatest::Components noD = c;
  noD.d = {};
  EXPECT_EQ(WQCC_DATA, read(rsatest::PrivateBlob(noD)));
  for (size_t cut = 0; cut < blob.size(); cut += 7) {
    EXPECT_NE(WQCC_OK, read(Bytes(blob.begin(), blob.begin() + long(cut)))) << cut;
  }
}

// The Diffie-Hellman blobs: a group number whose content runs past the
// SEQUENCE is reported as an overrun (1), every other fault as 6.
TEST(DerDhBlob, GroupNumberOverrunIsItsOwnStatus) {
  struct Case {
    const char* what;
    const char* hex;
    bool isPrivate;
    WQCC_Status want;
  };
  // The blanks separate the elements. A public blob holds the group number and y; a private one
  // holds the group number, x and y. In 3003 02020f the number claims two octets where one is
  // left, hence the overrun; in the row where y claims two and has one, the same fault is plain
  // bad data.
  const Case cases[] = {
      {"public", "3006 02010f 020105", false, WQCC_OK},
      {"private", "3009 020110 020107 020105", true, WQCC_OK},
      {"public, group number overruns", "3003 02020f", false, WQCC_OVER},
      {"private, group number overruns", "3004 020500 00", true, WQCC_OVER},
      {"public, y overruns", "3006 02010f 020205", false, WQCC_DATA},
      {"group number of six octets", "3008 0206000000000f 00", false, WQCC_DATA},
      {"negative group number", "3006 02018f 020105", false, WQCC_DATA},
      {"group number not an INTEGER", "3006 03010f 020105", false, WQCC_DATA},
      {"private without x", "3006 020110 020105", true, WQCC_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes blob = Hex(c.hex);
    // Neither 15 nor 16, the numbers in the good rows, so a 0 after a failure means that nothing
    // was stored.
    uint32_t number = 0;
    const uint8_t* x = nullptr;
    const uint8_t* y = nullptr;
    uint32_t xLength = 0;
    uint32_t yLength = 0;
    WQCC_Status st = c.isPrivate ? WQCC_DerReadDhPrivateKey(blob.data(), uint32_t(blob.size()), &number, &x,
                                                            &xLength, &y, &yLength)
                                 : WQCC_DerReadDhPublicKey(blob.data(), uint32_t(blob.size()), &number, &y,
                                                           &yLength);
    EXPECT_EQ(c.want, st);
    if (st == WQCC_OK) {
      EXPECT_EQ(c.isPrivate ? 16u : 15u, number);
      EXPECT_EQ(Hex("05"), Bytes(y, y + yLength));
    } else {
      EXPECT_EQ(0u, number) << "outputs stay as they were";
    }
  }
}

// Our writer gives OpenSSL's bytes for the same components.
TEST(DerRsaBlob, MatchesOpenSslEncoder) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  ASSERT_NE(nullptr, ctx);
  ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx));
  // 1024 bits give a 128-octet modulus, the size of the buffers used for the private operation
  // below.
  ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024));
  EVP_PKEY* pkey = nullptr;
  ASSERT_EQ(1, EVP_PKEY_generate(ctx, &pkey));
  // Fetches one component as big-endian octets without leading zeros. OpenSSL allocates the BIGNUM
  // because bn is null, and it is cleared and freed here. EXPECT is used because a fatal ASSERT
  // returns void and cannot stand in a lambda that returns a value.
  auto component = [&](const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, name, &bn));
    Bytes out(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
  };
  rsatest::Components c{component(OSSL_PKEY_PARAM_RSA_N),          component(OSSL_PKEY_PARAM_RSA_E),
                        component(OSSL_PKEY_PARAM_RSA_D),          component(OSSL_PKEY_PARAM_RSA_FACTOR1),
                        component(OSSL_PKEY_PARAM_RSA_FACTOR2),    component(OSSL_PKEY_PARAM_RSA_EXPONENT1),
                        component(OSSL_PKEY_PARAM_RSA_EXPONENT2),  component(OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
  // With a null pointer i2d allocates the buffer itself, and the caller has to release it with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int derLength = i2d_PrivateKey(pkey, &der);  // PKCS#1 RSAPrivateKey for RSA keys
  ASSERT_GT(derLength, 0);
  Bytes theirs(der, der + derLength);
  OPENSSL_free(der);
  EXPECT_EQ(theirs, rsatest::PrivateBlob(c));
  // This has to be null again: given a non-null pointer, i2d would write to that address, which
  // has just been freed.
  der = nullptr;
  derLength = i2d_PublicKey(pkey, &der);
  ASSERT_GT(derLength, 0);
  Bytes theirPub(der, der + derLength);
  OPENSSL_free(der);
  EXPECT_EQ(theirPub, rsatest::PublicBlob(c.n, c.e));
  // Imported, the key takes the fast path and agrees with the plain one.
  rsatest::Key priv = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, theirs);
  // Without this check the comparison below could be the plain path against itself.
  ASSERT_NE(nullptr, priv->fast->p);
  rsatest::Key plain = rsatest::PlainPrivateKey(c.n, c.d);
  // The message must be smaller than the modulus. A 1024-bit modulus has its top bit set, so its
  // first octet is at least 0x80 and a message starting with 0x17 is below it.
  Bytes m(128, 0x17), a(128), b(128);
  ASSERT_EQ(WQCC_OK, WQCC_RsaPrivateOp(priv.get(), m.data(), a.data()));
  ASSERT_EQ(WQCC_OK, WQCC_RsaPrivateOp(plain.get(), m.data(), b.data()));
  EXPECT_EQ(a, b);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
}

}  // namespace

}  // namespace keyblob_test
