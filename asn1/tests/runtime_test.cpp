// The DER runtime against independent decoders (libtasn1's asn1Decoding over
// our own definitions, openssl asn1parse) and fixtures made by openssl.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "asn1/asnrt.h"
#include "asn1/asntypes.h"
#include "support/fixtures.h"
#include "testenv.h"

namespace runtime_test {

using asn1test::Bytes;
using asn1test::FromHex;

namespace {

// Gives each test its own runtime context, built in SetUp and torn down in TearDown, so no decoder
// state passes from one test to the next. Decode and RoundTrip wrap the C calls; tests that need a
// preset value pointer or an unready context call the runtime directly.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The block is sized by the runtime and zeroed before ASN1RT_InitContext sees it.
    ctx_ = static_cast<ASN1RT_Context*>(calloc(1, ASN1RT_ContextSize()));
    // The three calls go in this order: table, codec, rules. A context that has had only the first
    // one answers a decode with ASN1RT_E_NOT_INITIALISED, as UnknownPduAndUnreadyContext checks. A
    // fatal failure here keeps the test body from running.
    ASSERT_EQ(ASN1RT_InitContext(ctx_, g_WQASN_ControlTable), 0);
    ASSERT_EQ(ASN1RT_LinkBerDerCodec(ctx_), 0);
    ASSERT_EQ(ASN1RT_SetEncodingRules(ctx_, 3), 0);
  }
  void TearDown() override {
    // Terminate before free: the runtime needs the block to release what the context holds.
    ASN1RT_TermContext(ctx_);
    free(ctx_);
  }

  // Always asks for a fresh value, because a non-null *value means "decode into this block" to the
  // runtime. A caller that gets 0 owns the value and must hand it to ASN1RT_FreePdu with the same
  // PDU number. The runtime takes the PDU by pointer, so it gets the address of the local copy and
  // the caller's number cannot change.
  int Decode(int pdu, const Bytes& der, void** value) {
    *value = nullptr;
    return ASN1RT_Decode(ctx_, &pdu, der.data(), der.size(), value);
  }

  // Decodes and re-encodes; returns the runtime result of the decode.
  int RoundTrip(int pdu, const Bytes& der, Bytes* again) {
    void* v = nullptr;
    int err = Decode(pdu, der, &v);
    if (err != 0) {
      // A failed decode must leave no value behind, since callers return at once and free nothing.
      EXPECT_EQ(v, nullptr);
      return err;
    }
    ASN1RT_Buffer out{};
    // EXPECT rather than ASSERT, because ASSERT_* can only be used in a function returning void. A
    // failed encode therefore marks the test as failed while RoundTrip still returns 0.
    EXPECT_EQ(ASN1RT_Encode(ctx_, pdu, v, &out), 0);
    // The bytes are copied out before the next line gives the buffer back to the runtime.
    again->assign(out.bytes, out.bytes + out.length);
    ASN1RT_FreeBuffer(ctx_, out.bytes);
    ASN1RT_FreePdu(ctx_, pdu, v);
    return 0;
  }

  ASN1RT_Context* ctx_ = nullptr;
};

// Copies the octets, so the result stays usable after the decoded value they came from is freed.
Bytes Octets(const WQAsnOctets& o) { return Bytes(o.bytes, o.bytes + o.length); }

// Takes keys of two sizes plus a multi-prime one, so the optional last component is written both
// absent and present. Comparing hex rather than raw bytes makes a mismatch readable in the test
// output.
TEST_F(Runtime, RsaPrivateKeysReencodeByteForByte) {
  for (const Bytes& der : {asn1test::RsaPrivateKeyDer(2048), asn1test::RsaPrivateKeyDer(1024),
                           asn1test::MultiPrimeRsaPrivateKeyDer()}) {
    Bytes again;
    ASSERT_EQ(RoundTrip(WQASN_PDU_RSAPrivateKey, der, &again), 0);
    EXPECT_EQ(asn1test::ToHex(again), asn1test::ToHex(der));
    EXPECT_TRUE(asn1test::Tasn1Accepts(der, "RSAPrivateKey"));
  }
}

TEST_F(Runtime, RsaPrivateKeyFieldsMatchOpenssl) {
  Bytes der = asn1test::RsaPrivateKeyDer(2048);
  void* v;
  ASSERT_EQ(Decode(WQASN_PDU_RSAPrivateKey, der, &v), 0);
  auto* key = static_cast<WQA_RSAPrivateKey*>(v);
  // The openssl command reads the key from a file, so the same DER that was decoded above is
  // written out first.
  std::string path = asn1test::FixtureDir() + "/rt_key.der";
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(der.data(), 1, der.size(), f);
  fclose(f);
  std::string modulus =
      asn1test::Run({"openssl", "rsa", "-inform", "DER", "-in", path, "-noout", "-modulus"});
  Bytes n = Octets(key->modulus);
  // A 2048-bit modulus has its top bit set, so DER puts a 00 octet before its 256 octets to keep
  // the integer positive. The runtime hands over the contents as encoded, hence 257.
  ASSERT_EQ(n.size(), 257u);  // leading zero kept
  EXPECT_EQ(n[0], 0);
  // openssl prints the modulus without the sign octet and in capitals, so the 00 is skipped and
  // the hex raised to upper case before comparing.
  std::string hex = asn1test::ToHex(Bytes(n.begin() + 1, n.end()));
  for (auto& c : hex) c = static_cast<char>(toupper(c));
  EXPECT_EQ("Modulus=" + hex + "\n", modulus);
  EXPECT_EQ(key->version, 0);
  // A two-prime key has no otherPrimeInfos, the component whose presence bit the multi-prime test
  // looks for.
  EXPECT_EQ(key->bitMask, 0);
  EXPECT_EQ(Octets(key->publicExponent), FromHex("010001"));
  ASN1RT_FreePdu(ctx_, WQASN_PDU_RSAPrivateKey, v);
}

TEST_F(Runtime, MultiPrimeKeyHasItsOtherPrimeInfos) {
  Bytes der = asn1test::MultiPrimeRsaPrivateKeyDer();
  void* v;
  ASSERT_EQ(Decode(WQASN_PDU_RSAPrivateKey, der, &v), 0);
  auto* key = static_cast<WQA_RSAPrivateKey*>(v);
  EXPECT_EQ(key->version, 1);
  EXPECT_EQ(key->bitMask & WQA_otherPrimeInfos_present, WQA_otherPrimeInfos_present);
  ASSERT_NE(key->otherPrimeInfos, nullptr);
  // One list element means one prime beyond the usual two, so the fixture is a three-prime key.
  EXPECT_EQ(key->otherPrimeInfos->next, nullptr);
  EXPECT_GT(key->otherPrimeInfos->value.prime.length, 0u);
  ASN1RT_FreePdu(ctx_, WQASN_PDU_RSAPrivateKey, v);
}

// A certificate is decoded in layers: the outer value keeps tbsCertificate as encoded bytes, the
// TBS value keeps the subject as encoded bytes, and each is decoded by a further call with its own
// PDU. Every layer is a separate value and is freed separately.
TEST_F(Runtime, CertificateDecodesThroughDeferredParts) {
  Bytes cert = asn1test::SelfSignedCertDer(
      "rt_cert", {"-subj", "/CN=Alice/OU=Unit/O=Org", "-addext", "basicConstraints=critical,CA:TRUE"});
  Bytes again;
  ASSERT_EQ(RoundTrip(WQASN_PDU_Certificate, cert, &again), 0);
  EXPECT_EQ(again, cert);
  EXPECT_TRUE(asn1test::Tasn1Accepts(cert, "Certificate"));

  void* v;
  ASSERT_EQ(Decode(WQASN_PDU_Certificate, cert, &v), 0);
  auto* c = static_cast<WQA_Certificate*>(v);
  // Bit string lengths count bits, not octets: a 256-octet RSA signature gives 2048.
  EXPECT_EQ(c->signature.length, 2048u);
  Bytes tbs(c->tbsCertificate.bytes, c->tbsCertificate.bytes + c->tbsCertificate.length);
  void* t;
  ASSERT_EQ(Decode(WQASN_PDU_TBSCertificate, tbs, &t), 0);
  auto* tc = static_cast<WQA_TBSCertificate*>(t);
  // Version numbers start at zero, so 2 is an X.509 v3 certificate, the version that extensions
  // require.
  EXPECT_EQ(tc->version, 2);
  // Compared whole rather than masked, so a stray bit for a component the certificate lacks would
  // fail too.
  EXPECT_EQ(tc->bitMask, WQA_TBSCertificate_version_present | WQA_TBSCertificate_extensions_present);
  EXPECT_EQ(tc->validity.notBefore.choice, WQA_Time_utcTime);
  Bytes subject(tc->subject.bytes, tc->subject.bytes + tc->subject.length);
  EXPECT_EQ(subject, asn1test::NameOfCert(cert, 1));

  void* n;
  ASSERT_EQ(Decode(WQASN_PDU_Name, subject, &n), 0);
  auto* name = static_cast<WQA_Name*>(n);
  EXPECT_EQ(name->choice, WQA_Name_rdnSequence);
  int rdns = 0;
  // The name is a list of lists: the outer one walks the RDNs, and each r->value is the head of
  // that RDN's set of attributes.
  for (auto* r = name->u.rdnSequence; r != nullptr; r = r->next) {
    ASSERT_NE(r->value, nullptr);
    // The subject was given as CN, OU and O separately, so each RDN holds exactly one attribute
    // and there are three RDNs.
    EXPECT_EQ(r->value->next, nullptr);
    // With pdu 0 the attribute is left as raw encoded bytes, the same form
    // SetOfIsSortedWhenEncoded fills in by hand.
    EXPECT_EQ(r->value->value.pdu, 0);
    rdns++;
  }
  EXPECT_EQ(rdns, 3);
  ASN1RT_FreePdu(ctx_, WQASN_PDU_Name, n);
  ASN1RT_FreePdu(ctx_, WQASN_PDU_TBSCertificate, t);
  ASN1RT_FreePdu(ctx_, WQASN_PDU_Certificate, v);
}

// One malformed input and the verdicts expected on it. A false flag means the peer's verdict is
// not checked, not that the peer must accept the input.
struct BadCase {
  const char* what;
  int pdu;
  const char* type;  // in wqasn.asn
  std::string hex;
  int error;
  bool tasn1Rejects;    // libtasn1 is lenient on several DER rules
  bool opensslRejects;  // asn1parse reads BER, so only framing faults count
};

// Works on hex text, so Repeat("41", 65) is 130 digits, or 65 octets of 'A'. A count of zero or
// less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Every malformed input is refused with its own error number, and libtasn1
// in strict mode refuses it too.
TEST_F(Runtime, MalformedDerIsRefused) {
  // Each row breaks one rule. In "truncated contents" the outer length promises 6 octets and 5
  // follow. In "integer with a leading FF" the contents are FF85, where 85 alone is already
  // negative, so FF is redundant. In "bit string with unused bits set" 04 declares four unused
  // bits, yet the last octet FF has them set. The common name carries 65 characters, one over its
  // limit of 64.
  const BadCase cases[] = {
      {"truncated contents", 184, "RSAPublicKey", "30060201050201", ASN1RT_E_TRUNCATED, true, true},
      {"length past the end", 184, "RSAPublicKey", "3007020105020103", ASN1RT_E_TRUNCATED, true, true},
      {"indefinite length", 184, "RSAPublicKey", "3080020105020103 0000", ASN1RT_E_BAD_LENGTH, true, false},
      {"long form for a short length", 184, "RSAPublicKey", "308106020105020103",
       ASN1RT_E_BAD_LENGTH, false, false},
      {"length with a leading zero byte", 184, "RSAPublicKey", "30820006020105020103",
       ASN1RT_E_BAD_LENGTH, false, false},
      {"length of 2^31", 184, "RSAPublicKey", "308480000000020105", ASN1RT_E_TOO_LARGE, true, true},
      {"length of five bytes", 184, "RSAPublicKey", "30850000000006020105020103",
       ASN1RT_E_TOO_LARGE, false, false},
      {"trailing byte after the value", 184, "RSAPublicKey", "3006020105020103 00",
       ASN1RT_E_TRAILING, true, false},
      {"trailing component", 184, "RSAPublicKey", "3009020105020103020101", ASN1RT_E_TRAILING, true,
       false},
      {"integer with a leading zero", 184, "RSAPublicKey", "300702020005020103", ASN1RT_E_BAD_VALUE, false,
       false},
      {"integer with a leading FF", 184, "RSAPublicKey", "30070202FF85020103", ASN1RT_E_BAD_VALUE, false,
       false},
      {"empty integer", 184, "RSAPublicKey", "30050200020103", ASN1RT_E_BAD_VALUE, false, false},
      {"wrong outer tag", 184, "RSAPublicKey", "3106020105020103", ASN1RT_E_BAD_TAG, true, false},
      {"constructed integer", 184, "RSAPublicKey", "3008220302010502 0103", ASN1RT_E_BAD_TAG, true, false},
      {"missing component", 184, "RSAPublicKey", "3003020105", ASN1RT_E_TRUNCATED, true, false},
      {"empty input", 184, "RSAPublicKey", "", ASN1RT_E_TRUNCATED, true, true},
      {"null with contents", 180, "NullParameters", "050100", ASN1RT_E_BAD_VALUE, true, false},
      {"oid with a padded arc", 87, "AlgorithmIdentifier", "300406028001", ASN1RT_E_BAD_VALUE, true,
       false},
      {"oid ending inside an arc", 87, "AlgorithmIdentifier", "30040602 2a86", ASN1RT_E_BAD_VALUE, false,
       false},
      {"boolean other than 00 or FF", 82, "Extension", "300b0603551d130101010401 00",
       ASN1RT_E_BAD_VALUE, false, false},
      {"bit string with unused bits set", 79, "UniqueIdentifier", "030204ff", ASN1RT_E_BAD_VALUE, false,
       false},
      {"bit string of no octets but unused bits", 79, "UniqueIdentifier", "030103",
       ASN1RT_E_BAD_VALUE, false, false},
      {"country of three letters", 63, "X520countryName", "1303444555", ASN1RT_E_CONSTRAINT, false, false},
      {"printable string with @", 63, "X520countryName", "1302 4040", ASN1RT_E_CONSTRAINT, false, false},
      {"bmp string of odd length", 412, "FriendlyName", "1e03004100", ASN1RT_E_BAD_VALUE, false, false},
      {"overlong utf8", 56, "X520CommonName", "0c02c0 80", ASN1RT_E_BAD_VALUE, false, false},
      {"utf8 surrogate", 56, "X520CommonName", "0c03eda080", ASN1RT_E_BAD_VALUE, false, false},
      {"common name of 65 characters", 56, "X520CommonName", "1341" + Repeat("41", 65),
       ASN1RT_E_CONSTRAINT, false, false},
      {"utc time without Z", 77, "Validity", "301c170c 303030313031303030303030 170c "
       "303030313031303030303030", ASN1RT_E_BAD_VALUE, true, false},
      {"empty RDN", 71, "RelativeDistinguishedName", "3100", ASN1RT_E_CONSTRAINT, false, false},
      {"RDN elements out of order", 71, "RelativeDistinguishedName",
       "311a 300b0603550403130442626262 300b0603550403130441616161", ASN1RT_E_BAD_VALUE, false, false},
      {"high tag number in the short form", 184, "RSAPublicKey", "3f0106020105020103",
       ASN1RT_E_BAD_TAG, true, false},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes der = FromHex(c.hex);
    void* v = reinterpret_cast<void*>(1);
    v = nullptr;
    EXPECT_EQ(Decode(c.pdu, der, &v), c.error);
    EXPECT_EQ(v, nullptr);
    // Setting ASN1_SHOW_PEERS prints both peers' verdicts for every row, including those that are
    // not asserted, which helps when choosing the flags of a new row.
    if (getenv("ASN1_SHOW_PEERS") != nullptr) {
      printf("%s: tasn1 %d openssl %d\n", c.what, asn1test::Tasn1Accepts(der, c.type),
             asn1test::OpensslParses(der));
    }
    // Empty input is kept from both peers, whatever its flags say; only the runtime is judged on
    // it.
    if (c.tasn1Rejects && !der.empty()) {
      EXPECT_FALSE(asn1test::Tasn1Accepts(der, c.type));
    }
    if (c.opensslRejects && !der.empty()) {
      EXPECT_FALSE(asn1test::OpensslParses(der));
    }
  }
}

// Carries no error or flags, because the runtime, libtasn1 and openssl must all accept every row.
struct GoodCase {
  const char* what;
  int pdu;
  const char* type;
  std::string hex;
};

// Sound values decode, re-encode to the same bytes, and libtasn1 agrees.
TEST_F(Runtime, SoundDerRoundTrips) {
  // Several rows sit on a boundary. The FriendlyName has 64 two-octet characters, 128 octets, the
  // first length that needs the long form 81 80. Integer 0085 is 133 and needs its 00, while ff7f
  // is -129 and needs its ff, so neither counts as padded. Bit string 04 abc0 is 16 bits less 4
  // unused, giving 12.
  const GoodCase cases[] = {
      {"small RSA public key", 184, "RSAPublicKey", "3006020105020103"},
      {"negative and padded integers", 184, "RSAPublicKey", "30080202008502 02ff7f"},
      {"long-form length", 412, "FriendlyName", "1e8180" + Repeat("0041", 64)},
      {"NULL", 180, "NullParameters", "0500"},
      {"algorithm with NULL parameters", 87, "AlgorithmIdentifier",
       "300d06092a864886f70d01010b0500"},
      {"algorithm without parameters", 87, "AlgorithmIdentifier", "300b06092a864886f70d01010b"},
      {"pkcs-1 algorithm with parameters", 399, "PKCS-1-AlgorithmIdentifier",
       "300f06092a864886f70d01010b04020102"},
      {"critical extension", 82, "Extension", "300f0603551d130101ff040530030101ff"},
      {"country", 63, "X520countryName", "13024445"},
      {"email", 67, "EmailAddress", "160561406222 2e"},
      {"common name as utf8 with a non-BMP character", 56, "X520CommonName", "0c05 41f09f9880"},
      {"name as universal string", 55, "X520name", "1c080000004100000042"},
      {"validity with generalized times", 77, "Validity",
       "3024180f32303530303130313030303030305a1811 32303439313233313233353935392e355a"},
      {"sorted RDN", 71, "RelativeDistinguishedName",
       "311a300b0603550403130441616161300b0603550403130442626262"},
      {"bit string of 12 bits", 79, "UniqueIdentifier", "030304abc0"},
      {"empty bit string", 79, "UniqueIdentifier", "030100"},
      {"empty RDN sequence", 68, "Name", "3000"},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes der = FromHex(c.hex);
    Bytes again;
    ASSERT_EQ(RoundTrip(c.pdu, der, &again), 0);
    EXPECT_EQ(asn1test::ToHex(again), asn1test::ToHex(der));
    EXPECT_TRUE(asn1test::Tasn1Accepts(der, c.type));
    EXPECT_TRUE(asn1test::OpensslParses(der));
  }
}

// Holds two encodings of one value: hex is what is read, with the default spelled out, and der is
// what must be written back.
struct DefaultCase {
  const char* what;
  int pdu;
  const char* type;
  std::string hex;
  // The first component that can be absent has the highest bit: 0xC0 is cA (0x80) plus the path
  // length (0x40).
  uint8_t presence;  // the value's presence bits
  std::string der;   // written again
};

// A component written out with its DEFAULT value, as some software writes
// it, decodes as present with the value it carries; written again, the value
// is DER and leaves it out.
TEST_F(Runtime, DefaultValuesWrittenOutDecodeAndAreLeftOutWhenWritten) {
  // Leaving out a default also shortens the enclosing length. For "critical FALSE" the three
  // octets 010100 go, so 300b becomes 3008; for the certificate the five octets a003020100 go, so
  // 303b becomes 3036.
  const DefaultCase cases[] = {
      {"critical FALSE", 82, "Extension", "300b 0603551d13 010100 040100", 0x80, "3008 0603551d13 040100"},
      {"cA FALSE", 154, "BasicConstraints", "3003 010100", 0x80, "3000"},
      {"cA FALSE and a path length", 154, "BasicConstraints", "3006 010100 020101", 0xC0, "3003 020101"},
      {"user certificates and indirect CRL FALSE", 173, "IssuingDistributionPoint", "3006 810100 840100",
       0x48, "3000"},
      {"version 1 of a certificate", 74, "TBSCertificate",
       "303b a003020100 020101 3003060129 3000"
       " 301e 170d3439313233313233353935395a 170d3530303130313030303030305a 3000 3008 3003060129 030100",
       0x80,
       "3036 020101 3003060129 3000"
       " 301e 170d3439313233313233353935395a 170d3530303130313030303030305a 3000 3008 3003060129 030100"},
  };
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes der = FromHex(c.hex);
    EXPECT_TRUE(asn1test::Tasn1Accepts(der, c.type));
    void* v = nullptr;
    ASSERT_EQ(Decode(c.pdu, der, &v), 0);
    // Reads the presence bits without knowing the type, which works only while each type in the
    // table starts with its one-octet bit mask.
    EXPECT_EQ(*static_cast<const uint8_t*>(v), c.presence);
    ASN1RT_Buffer out{};
    EXPECT_EQ(ASN1RT_Encode(ctx_, c.pdu, v, &out), 0);
    // The expected text goes through FromHex and ToHex to drop the spaces that group its fields.
    EXPECT_EQ(asn1test::ToHex(Bytes(out.bytes, out.bytes + out.length)), asn1test::ToHex(FromHex(c.der)));
    ASN1RT_FreeBuffer(ctx_, out.bytes);
    ASN1RT_FreePdu(ctx_, c.pdu, v);
  }
}

// Checks the unit each string form is counted in: UTF-8 arrives as 16-bit units, printable strings
// as terminated char text, and universal strings as 32-bit characters.
TEST_F(Runtime, StringsArriveInTheirForms) {
  void* v;
  ASSERT_EQ(Decode(56, FromHex("0c0541f09f9880"), &v), 0);
  auto* cn = static_cast<WQA_X520CommonName*>(v);
  EXPECT_EQ(cn->choice, WQA_DS_utf8String);
  ASSERT_EQ(cn->u.utf8String.length, 3);  // 'A' and a surrogate pair
  EXPECT_EQ(cn->u.utf8String.value[0], 0x41);
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00.
  EXPECT_EQ(cn->u.utf8String.value[1], 0xD83D);
  EXPECT_EQ(cn->u.utf8String.value[2], 0xDE00);
  ASN1RT_FreePdu(ctx_, 56, v);

  ASSERT_EQ(Decode(56, FromHex("130441626364"), &v), 0);
  cn = static_cast<WQA_X520CommonName*>(v);
  EXPECT_EQ(cn->choice, WQA_DS_printableString);
  EXPECT_STREQ(cn->u.printableString, "Abcd");
  ASN1RT_FreePdu(ctx_, 56, v);

  ASSERT_EQ(Decode(55, FromHex("1c080000004100010000"), &v), 0);
  auto* nm = static_cast<WQA_X520name*>(v);
  EXPECT_EQ(nm->choice, WQA_DS_universalString);
  // Eight content octets at four per character make two. The second, 0x10000, stays a single unit
  // here, where the UTF-8 form would need a surrogate pair.
  ASSERT_EQ(nm->u.universalString.length, 2);
  EXPECT_EQ(nm->u.universalString.value[1], 0x10000u);
  ASN1RT_FreePdu(ctx_, 55, v);
}

// Times come back as written. The notAfter here is 1949, before a notBefore that X.509 reads as
// 2049, and the decode still succeeds, so checking the order of the two is left to the caller.
TEST_F(Runtime, TimesKeepTheirFields) {
  void* v;
  ASSERT_EQ(Decode(77, FromHex("3020170d3439313233313233353935395a180f31393439303130313030303030305a"),
                   &v),
            0);
  auto* val = static_cast<WQA_Validity*>(v);
  EXPECT_EQ(val->notBefore.choice, WQA_Time_utcTime);
  // The two-digit year is not expanded; a caller has to apply the century rule itself. The
  // generalized time below carries all four digits.
  EXPECT_EQ(val->notBefore.u.utcTime.year, 49);
  EXPECT_EQ(val->notBefore.u.utcTime.second, 59);
  EXPECT_EQ(val->notBefore.u.utcTime.utc, 1);
  EXPECT_EQ(val->notAfter.choice, WQA_Time_generalTime);
  EXPECT_EQ(val->notAfter.u.generalTime.year, 1949);
  ASN1RT_FreePdu(ctx_, 77, v);
}

TEST_F(Runtime, DecodeReusesItsOwnValueBlockOnly) {
  void* v;
  ASSERT_EQ(Decode(184, FromHex("3006020105020103"), &v), 0);
  // The runtime is called directly from here on, since the Decode helper would clear the pointer
  // and so never offer a block for reuse.
  int pdu = 184;
  Bytes other = FromHex("3006020107020111");
  void* same = v;
  ASSERT_EQ(ASN1RT_Decode(ctx_, &pdu, other.data(), other.size(), &same), 0);
  EXPECT_EQ(same, v);
  // Read through the old pointer v: the modulus was 05 after the first decode, so 07 shows that
  // the block itself was refilled.
  EXPECT_EQ(static_cast<WQA_PKCS_1_RSAPublicKey*>(v)->modulus.bytes[0], 0x07);
  // A block of another PDU is refused, not overrun.
  int nullPdu = 180;
  Bytes null = FromHex("0500");
  EXPECT_EQ(ASN1RT_Decode(ctx_, &nullPdu, null.data(), null.size(), &same), ASN1RT_E_WRONG_VALUE);
  // A failing decode into it empties it.
  Bytes bad = FromHex("3006020105");
  EXPECT_EQ(ASN1RT_Decode(ctx_, &pdu, bad.data(), bad.size(), &same), ASN1RT_E_TRUNCATED);
  // The block outlives the failed decode, emptied but still owned by the caller. Both v and same
  // point to it, so it is freed once.
  EXPECT_EQ(static_cast<WQA_PKCS_1_RSAPublicKey*>(v)->modulus.length, 0u);
  ASN1RT_FreePdu(ctx_, 184, v);
}

TEST_F(Runtime, UnknownPduAndUnreadyContext) {
  void* v = nullptr;
  int pdu = 9999;
  Bytes der = FromHex("0500");
  EXPECT_EQ(ASN1RT_Decode(ctx_, &pdu, der.data(), der.size(), &v), ASN1RT_E_UNKNOWN_PDU);
  // A second context that stops after ASN1RT_InitContext, with no codec linked and no rules set.
  // It must still be terminated before it is freed.
  auto* raw = static_cast<ASN1RT_Context*>(calloc(1, ASN1RT_ContextSize()));
  ASSERT_EQ(ASN1RT_InitContext(raw, g_WQASN_ControlTable), 0);
  pdu = 180;
  EXPECT_EQ(ASN1RT_Decode(raw, &pdu, der.data(), der.size(), &v), ASN1RT_E_NOT_INITIALISED);
  EXPECT_EQ(ASN1RT_SetEncodingRules(raw, 1), ASN1RT_E_BAD_ARGUMENT);
  ASN1RT_TermContext(raw);
  free(raw);
}

// The values are built on the stack and point to local arrays, so they are never passed to
// ASN1RT_FreePdu. Each encode is expected to fail, which leaves no output buffer to release.
TEST_F(Runtime, EncoderRefusesValuesThatAreNotDer) {
  unsigned char zeroLead[] = {0x00, 0x05};
  unsigned char three[] = {0x03};
  WQA_PKCS_1_RSAPublicKey key{{2, zeroLead}, {1, three}};
  ASN1RT_Buffer out{};
  EXPECT_EQ(ASN1RT_Encode(ctx_, 184, &key, &out), ASN1RT_E_BAD_VALUE);
  EXPECT_EQ(out.bytes, nullptr);
  // An INTEGER needs at least one content octet, so a zero length is refused rather than written
  // as 0200.
  key.modulus = {0, nullptr};
  EXPECT_EQ(ASN1RT_Encode(ctx_, 184, &key, &out), ASN1RT_E_BAD_VALUE);

  // An open value must be one whole element.
  unsigned char oid[] = {0x2a, 0x03};
  // 05 01 announces one content octet that is not there, hence the truncation error. The OID
  // beside it is sound, so the parameters alone cause the refusal.
  unsigned char notTlv[] = {0x05, 0x01};
  WQA_PKIX1Explicit88_AlgorithmIdentifier alg{0x80, {2, oid}, {2, notTlv}};
  EXPECT_EQ(ASN1RT_Encode(ctx_, 87, &alg, &out), ASN1RT_E_TRUNCATED);

  // A choice selector outside the type's alternatives must be refused before the union is read.
  WQA_Name name{7, {nullptr}};
  EXPECT_EQ(ASN1RT_Encode(ctx_, 68, &name, &out), ASN1RT_E_BAD_VALUE);
}

// The decoder refuses set elements that are out of order, so the encoder has to sort them: callers
// may link them in any order and still get DER.
TEST_F(Runtime, SetOfIsSortedWhenEncoded) {
  unsigned char b[] = {0x30, 0x0b, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x04, 'B', 'b', 'b', 'b'};
  unsigned char a[] = {0x30, 0x0b, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x04, 'A', 'a', 'a', 'a'};
  // Declared before first because first links to it; the list therefore runs Bbbb, Aaaa, the
  // reverse of the expected output. The two encodings first differ at 0x41 against 0x42.
  WQA_RelativeDistinguishedName_ second{nullptr, {0, sizeof a, a, nullptr}};
  WQA_RelativeDistinguishedName_ first{&second, {0, sizeof b, b, nullptr}};
  // The value of a set type is the head pointer itself, so the encoder is given the address of
  // that pointer.
  WQA_RelativeDistinguishedName_* head = &first;
  ASN1RT_Buffer out{};
  ASSERT_EQ(ASN1RT_Encode(ctx_, 71, &head, &out), 0);
  EXPECT_EQ(asn1test::ToHex(Bytes(out.bytes, out.bytes + out.length)),
            "311a300b0603550403130441616161300b0603550403130442626262");
  ASN1RT_FreeBuffer(ctx_, out.bytes);
}

struct OidCase {
  const char* dotted;
  const char* hex;
};

TEST_F(Runtime, OidTextConversionsAgree) {
  // The first two arcs share one number, 40 times the first plus the second: 2.5 gives 85, or 55
  // in hex. Under root 2 this can exceed one octet: 2.999 gives 1079, which is 8 * 128 + 55,
  // written 88 37.
  const OidCase cases[] = {
      {"1.2.840.113549.1.1.11", "2a864886f70d01010b"},
      {"2.5.4.3", "550403"},
      {"0.9.2342.19200300.100.1.25", "0992268993f22c640119"},
      {"2.999.3", "883703"},
      {"1.3.6.1.4.1.311.17.1", "2b0601040182371101"},
  };
  for (const OidCase& c : cases) {
    SCOPED_TRACE(c.dotted);
    WQAsnEncodedOid oid{};
    ASSERT_EQ(ASN1RT_DottedToEncodedOid(ctx_, c.dotted, &oid), 0);
    EXPECT_EQ(asn1test::ToHex(Bytes(oid.bytes, oid.bytes + oid.length)), c.hex);
    char* text = nullptr;
    ASSERT_EQ(ASN1RT_EncodedOidToDotted(ctx_, &oid, &text), 0);
    EXPECT_STREQ(text, c.dotted);
    // Both the text and the OID bytes were allocated by the runtime and go back through
    // ASN1RT_FreeBuffer.
    ASN1RT_FreeBuffer(ctx_, text);
    ASN1RT_FreeBuffer(ctx_, oid.bytes);
  }
  // Beyond plain syntax faults, the roots stop at 2, and under roots 0 and 1 the second arc stops
  // at 39. Otherwise 1.40 would encode as 80, which reads back as 2.0.
  for (const char* bad : {"", "1", "3.1", "1.40", "1..2", "1.2.", "01.2", "1.2x", "1.-2"}) {
    SCOPED_TRACE(bad);
    WQAsnEncodedOid oid{};
    EXPECT_EQ(ASN1RT_DottedToEncodedOid(ctx_, bad, &oid), ASN1RT_E_BAD_OID_TEXT);
    EXPECT_EQ(oid.bytes, nullptr);
  }
  // The 80 opens an arc with seven zero bits, a padding octet that gives 2a8001 a second spelling
  // of 2a01. The OID borrows the vector's storage, so nothing is freed here.
  Bytes padded = FromHex("2a8001");
  WQAsnEncodedOid oid{static_cast<uint16_t>(padded.size()), padded.data()};
  char* text = nullptr;
  EXPECT_EQ(ASN1RT_EncodedOidToDotted(ctx_, &oid, &text), ASN1RT_E_BAD_VALUE);
  EXPECT_EQ(text, nullptr);
}

}  // namespace

namespace {

// The fuzz seeds cover every PDU of the table, and each one is sound DER
// that both decoders accept.
TEST_F(Runtime, EveryPduHasASoundSeed) {
  int pdus[128];
  size_t n = ASN1RT_ListPdus(g_WQASN_ControlTable, pdus, 128);
  // Must come before the loop, which would read past the array if the table listed more PDUs than
  // it can hold.
  ASSERT_LE(n, 128u);
  std::string dir = vyrtest::SourceDir() + "/fuzz/corpus/asn1_pdus/";
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(pdus[i]);
    std::string seed = vyrtest::ReadFile(dir + "pdu_" + std::to_string(pdus[i]));
    // Two octets of PDU number plus at least one of DER; the indexing and slicing below rely on
    // this.
    ASSERT_GT(seed.size(), 2u);
    Bytes all = asn1test::ToBytes(seed);
    // The PDU number is stored high octet first, so 412 is 01 9c. Checking it against the file
    // name catches a seed saved under the wrong number.
    EXPECT_EQ((all[0] << 8) | all[1], pdus[i]);
    Bytes der(all.begin() + 2, all.end());
    Bytes again;
    ASSERT_EQ(RoundTrip(pdus[i], der, &again), 0);
    EXPECT_EQ(again, der);
    // The type name comes from the control table, so a PDU added to the table is checked here
    // without a change to the test, provided it has a seed file.
    EXPECT_TRUE(asn1test::Tasn1Accepts(der, ASN1RT_PduTypeName(g_WQASN_ControlTable, pdus[i])));
  }
}

}  // namespace

}  // namespace runtime_test
