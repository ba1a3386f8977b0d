// Wrapper objects over real encodings: strings, PKCS #1 keys, names and
// algorithm identifiers, with fixtures made by openssl and Python.
#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>

#include "asn1/asnalgid.h"
#include "asn1/asnname.h"
#include "asn1/asnrsa.h"
#include "asn1/asnstrings.h"
#include "asn1/asntypes.h"
#include "foundation/wqstring.h"
#include "support/capture.h"
#include "support/fixtures.h"

namespace objects_test {

using asn1test::Bytes;
using asn1test::CaptureOut;
using asn1test::FromHex;

namespace {

// Runs the wrapper objects over real encodings: strings, RSA keys, names and algorithm identifiers
// are decoded into members, compared, and in many cases encoded again and compared with the input.
// The fixture holds a codec on the certificate table, which decides the object a name attribute or
// algorithm parameter becomes, and a trace capture that several tests read. Decode and Encode wrap
// the calls with the codec. Much of the checking concerns what an object still holds after empty
// or refused input, which differs between the classes.
class Objects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(codec_.Init(g_WQASN_ControlTable, g_WQASN_CertificateTable, 0), S_OK);
  }
  void TearDown() override { codec_.Term(); }

  HRESULT Decode(iWQPdu* obj, const Bytes& der) {
    return obj->DecodeBytes(&codec_, der.data(), static_cast<uint32_t>(der.size()), 1);
  }
  Bytes Encode(iWQPdu* obj) {
    unsigned char* bytes = nullptr;
    int32_t length = 0;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. If
    // the call fails without setting its results, the pointer is null and the length 0, and the
    // copy is empty.
    EXPECT_EQ(obj->EncodeToBuffer(&codec_, &bytes, &length), S_OK);
    Bytes out(bytes, bytes + length);
    // The buffer belongs to the codec, so the bytes are copied first and the original is handed
    // back.
    codec_.FreeBuffer(bytes);
    return out;
  }

  CWQAsnCodec codec_;
  CaptureOut out_;
};

// The length comes from the string's own count, so an embedded zero would not cut it short. Null
// gets a text of its own to keep it apart from an empty string.
std::wstring Text(WQBstr b) { return b == nullptr ? L"<null>" : std::wstring(b, WQBSTR_Len(b)); }

Bytes B(const WQAsnBytes& b) { return Bytes(b.bytes, b.bytes + b.length); }

// ---- strings ---------------------------------------------------------------------

struct StringCase {
  const char* what;
  int pdu;  // 56 common name, 55 name, 63 country, 67 email, 412 friendly name
  const char* hex;
  const wchar_t* text;
};

TEST_F(Objects, EveryStringFormBecomesWideText) {
  // The same name arrives in different string types and must give the same wide text. In the utf8
  // row C3 AF is one character, U+00EF. In the last row the units D83D and DE00 join to 0x10000 +
  // (0x3D << 10) + 0x200 = 0x1F600.
  const StringCase cases[] = {
      {"printable", 56, "1305416c696365", L"Alice"},
      {"bmp", 56, "1e0a0041006c006900630065", L"Alice"},
      {"universal", 56, "1c14000000410000006c000000690000006300000065", L"Alice"},
      {"utf8", 56, "0c06416cc3af6365", L"Al\u00efce"},
      {"teletex", 56, "1405416c696365", L"Alice"},
      {"X520name printable", 55, "1305416c696365", L"Alice"},
      {"X520name utf8", 55, "0c05416c696365", L"Alice"},
      {"X520name bmp", 55, "1e0a0041006c006900630065", L"Alice"},
      {"X520name teletex", 55, "1405416c696365", L"Alice"},
      {"country", 63, "13024445", L"DE"},
      {"email", 67, "1609614062 2e6f7267 6f72", L"a@b.orgor"},
      {"friendly name with a surrogate pair", 412, "1e060041d83dde00", L"A\U0001F600"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.what);
    iWQPdu* obj = nullptr;
    // The PDU number selects the class here, and the chain of casts below must follow the same
    // mapping: a new number missing there would be cast to CP9FriendlyName.
    switch (c.pdu) {
      case 56: obj = new CBaseStringDS4(&out_); break;
      case 55: obj = new CBaseStringDS3(&out_); break;
      case 63: obj = new CBaseStringTabChar(&out_); break;
      case 67: obj = new CBaseStringIA5(&out_); break;
      default: obj = new CP9FriendlyName(&out_); break;
    }
    // Takes ownership at once, so the object is also deleted when the ASSERT below leaves the
    // test.
    std::unique_ptr<iWQPdu> owner(obj);
    ASSERT_EQ(Decode(obj, FromHex(c.hex)), S_OK);
    WQBstr text = c.pdu == 56   ? static_cast<CBaseStringDS4*>(obj)->text
                  : c.pdu == 55 ? static_cast<CBaseStringDS3*>(obj)->text
                  : c.pdu == 63 ? static_cast<CBaseStringTabChar*>(obj)->text
                  : c.pdu == 67 ? static_cast<CBaseStringIA5*>(obj)->text
                                : static_cast<CP9FriendlyName*>(obj)->text;
    EXPECT_EQ(Text(text), c.text);
  }
}

TEST_F(Objects, StringFailuresLeaveAnEmptyObject) {
  // A byte the C locale cannot convert.
  setlocale(LC_CTYPE, "C");
  CBaseStringDS4 cn(&out_);
  // A good decode first, so that a null text afterwards means it was cleared and not that it was
  // never set.
  ASSERT_EQ(Decode(&cn, FromHex("1305416c696365")), S_OK);
  // The octet E9 has no wide form in the C locale. The failed conversion is reported as
  // E_OUTOFMEMORY, and the earlier "Alice" is gone.
  EXPECT_EQ(Decode(&cn, FromHex("1403416ce9")), E_OUTOFMEMORY);
  EXPECT_EQ(cn.text, nullptr);

  // DirectoryString alternatives outside 1 to 5.
  for (uint16_t alt : {0, 6}) {
    // Alternatives 0 and 6 lie just outside the valid range. The struct is built by hand to reach
    // the converter without a decode.
    WQA_X520CommonName value{};
    value.choice = alt;
    // A pointer that is not null and is never followed; it shows that the converter itself writes
    // null on failure.
    WQBstr out = reinterpret_cast<WQBstr>(1);
    EXPECT_EQ(WQASN_StringToBstr(WQASN_STR_DS4, &value, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(cn.FromOss(&codec_, &value), E_FAIL);
    EXPECT_EQ(cn.text, nullptr);
  }
  WQBstr out = nullptr;
  // A string kind the converter does not handle gives the same E_FAIL as a bad alternative.
  EXPECT_EQ(WQASN_StringToBstr(1999, "x", &out), E_FAIL);
  EXPECT_EQ(WQASN_StringToBstr(2013, "x", &out), E_FAIL);

  // A value the runtime refuses: the raw copy stays, the text does not.
  EXPECT_EQ(Decode(&cn, FromHex("1302 4040")), E_WQASN_RT_CONSTRAINT);
  // Two header bytes plus two characters. The character 40 is "@", which PrintableString does not
  // allow.
  EXPECT_EQ(cn.m_rawLength, 4);
  EXPECT_EQ(cn.text, nullptr);
}

TEST_F(Objects, OctetStringsAndEmptyInput) {
  CP9LocalKeyId id(&out_);
  ASSERT_EQ(Decode(&id, FromHex("0403010203")), S_OK);
  EXPECT_EQ(B(id.data), FromHex("010203"));
  // An encoded empty string is a successful decode that sets the length to 0, unlike input of no
  // bytes at all, tested below.
  ASSERT_EQ(Decode(&id, FromHex("0400")), S_OK);
  EXPECT_EQ(id.data.length, 0u);
  // Puts a recognisable FF into the object, so that keeping the members can be told from clearing
  // them.
  ASSERT_EQ(Decode(&id, FromHex("0401ff")), S_OK);
  // Empty input: S_FALSE, members kept, raw copy gone.
  EXPECT_EQ(id.DecodeBytes(&codec_, nullptr, 0, 1), S_FALSE);
  EXPECT_EQ(B(id.data), FromHex("ff"));
  EXPECT_EQ(id.m_raw, nullptr);
}

TEST_F(Objects, UnknownOpenTypeKeepsBytesOnly) {
  CWQUnknownOpenType u(&out_);
  WQAsnOctets octets{0, nullptr};
  // There is no value type to decode into, so the routes through a decoded value are refused and
  // DecodePdu, which takes the bytes as they are, is the one that fills raw.
  EXPECT_EQ(u.DecodeBlob(&codec_, &octets, 1), E_UNEXPECTED);
  EXPECT_EQ(u.FromOss(&codec_, &octets), E_UNEXPECTED);
  WQAsnPduBlob empty{0, 0, nullptr, nullptr};
  // No bytes count as success here, where the typed objects answer S_FALSE.
  EXPECT_EQ(u.DecodePdu(&codec_, &empty, 1), S_OK);
  EXPECT_EQ(u.raw.length, 0u);
  Bytes der = FromHex("0c0141");
  WQAsnPduBlob blob{0, der.size(), der.data(), nullptr};
  EXPECT_EQ(u.DecodePdu(&codec_, &blob, 1), S_OK);
  EXPECT_EQ(B(u.raw), der);
  // The new type is ignored: 0 is how callers recognise a value that was not decoded.
  u.SetAppType(505);
  EXPECT_EQ(u.GetAppType(), 0u);
  unsigned char* bytes = nullptr;
  int32_t length = 0;
  EXPECT_EQ(u.EncodeToBuffer(&codec_, &bytes, &length), E_UNEXPECTED);
}

// ---- PKCS #1 keys -------------------------------------------------------------------

TEST_F(Objects, PrivateKeyDecodesAndEncodesByteForByte) {
  Bytes der = asn1test::RsaPrivateKeyDer(2048);
  CP1RSAPrivateKey key(&out_);
  ASSERT_EQ(Decode(&key, der), S_OK);
  // The member holds the encoded version plus one. A two-prime key is encoded as version 0 and
  // reads as 1, which leaves 0 for an object that was never decoded.
  EXPECT_EQ(key.version, 1);
  EXPECT_EQ(key.hasOtherPrimeInfos, 0);
  // A 2048-bit modulus fills 256 octets with the top bit set, so DER puts a zero octet in front to
  // keep it positive: 257.
  EXPECT_EQ(key.modulus.length, 257u);
  EXPECT_EQ(key.modulus.bytes[0], 0);
  EXPECT_EQ(B(key.publicExponent), FromHex("010001"));
  // The encoder has to keep such leading zeros and take the one off the version again to reach the
  // same bytes.
  EXPECT_EQ(Encode(&key), der);

  // Integers filled by the owner encode as a version-0 key: the same bytes.
  CP1RSAPrivateKey filled(&out_);
  // All eight integers are needed, since together with the version they make up the whole
  // two-prime key.
  for (auto [to, from] : {std::pair{&filled.modulus, &key.modulus},
                          {&filled.publicExponent, &key.publicExponent},
                          {&filled.privateExponent, &key.privateExponent},
                          {&filled.prime1, &key.prime1},
                          {&filled.prime2, &key.prime2},
                          {&filled.exponent1, &key.exponent1},
                          {&filled.exponent2, &key.exponent2},
                          {&filled.coefficient, &key.coefficient}}) {
    ASSERT_EQ(to->Copy(*from), S_OK);
  }
  // Nothing was decoded into this key, so the version is still 0, yet it must encode as a key with
  // version 1 does.
  EXPECT_EQ(filled.version, 0);
  EXPECT_EQ(Encode(&filled), der);

  // Empty input leaves the key as it was.
  EXPECT_EQ(key.DecodeBytes(&codec_, nullptr, 0, 1), S_FALSE);
  EXPECT_EQ(key.modulus.length, 257u);
  // Clear is what really empties the key; the empty input above did not.
  key.Clear();
  EXPECT_EQ(key.version, 0);
  EXPECT_EQ(key.modulus.bytes, nullptr);
}

TEST_F(Objects, MultiPrimeKeyIsWrittenBackAsVersionOneWithoutExtraPrimes) {
  Bytes der = asn1test::MultiPrimeRsaPrivateKeyDer();
  CP1RSAPrivateKey key(&out_);
  ASSERT_EQ(Decode(&key, der), S_OK);
  // Encoded version 1, the multi-prime form, reads as 2.
  EXPECT_EQ(key.version, 2);
  EXPECT_EQ(key.hasOtherPrimeInfos, 1);
  Bytes again = Encode(&key);
  // Only the fact that there were more primes is remembered, not the primes, so the output is
  // shorter than the input.
  EXPECT_LT(again.size(), der.size());
  CP1RSAPrivateKey back(&out_);
  ASSERT_EQ(Decode(&back, again), S_OK);
  // The version survives the round trip while the flag for extra primes does not, so the version
  // alone does not prove that they are present.
  EXPECT_EQ(back.version, 2);
  EXPECT_EQ(back.hasOtherPrimeInfos, 0);
  EXPECT_EQ(B(back.coefficient), B(key.coefficient));
}

TEST_F(Objects, PublicKeyAgreesWithOpenssl) {
  Bytes der = asn1test::RsaPublicKeyDer(2048);
  CP1RSAPublicKey pub(&out_);
  ASSERT_EQ(Decode(&pub, der), S_OK);
  CP1RSAPrivateKey key(&out_);
  ASSERT_EQ(Decode(&key, asn1test::RsaPrivateKeyDer(2048)), S_OK);
  // Both fixtures must come from the same 2048-bit key for this to hold, leading zero included.
  EXPECT_EQ(B(pub.modulus), B(key.modulus));
  EXPECT_EQ(Encode(&pub), der);
  EXPECT_EQ(pub.DecodeBytes(&codec_, nullptr, 0, 1), S_FALSE);
  EXPECT_EQ(pub.modulus.length, 257u);
  // A decode the runtime refuses keeps the rejected bytes, not the members.
  EXPECT_EQ(Decode(&pub, FromHex("300602010502")), E_WQASN_RT_TRUNCATED);
  // The header promises six content bytes and four follow; all 2 + 4 bytes are kept as the raw
  // copy. The modulus still belongs to the key decoded before, unlike the text of a string object,
  // which a refused decode clears.
  EXPECT_EQ(pub.m_rawLength, 6);
  EXPECT_EQ(pub.modulus.length, 257u);
}

// ---- names -------------------------------------------------------------------------

struct Attr {
  uint32_t appType;
  std::wstring text;  // empty for unknown attributes
};

// Flattens a name into one inner vector for each RDN, in encoding order. An RDN without values
// still gets its empty vector, so positions match name.rdns. The text is copied, so the result
// stays usable after the name is decoded again.
std::vector<std::vector<Attr>> Walk(CPKIXName& name) {
  std::vector<std::vector<Attr>> out;
  for (uint32_t i = 0; i < name.rdns.Count(); i++) {
    std::vector<Attr> rdn;
    CPKIXRdn* r = name.rdns.At(i);
    for (uint32_t k = 0; k < r->attributeValues.Count(); k++) {
      iWQPdu* v = r->attributeValues.At(k);
      std::wstring text;
      // The class of the value decides where its text is; an object of none of these classes
      // leaves the text empty.
      if (auto* s = dynamic_cast<CBaseStringDS4*>(v)) text = Text(s->text);
      if (auto* s = dynamic_cast<CBaseStringDS3*>(v)) text = Text(s->text);
      if (auto* s = dynamic_cast<CBaseStringTabChar*>(v)) text = Text(s->text);
      if (auto* s = dynamic_cast<CBaseStringIA5*>(v)) text = Text(s->text);
      rdn.push_back({v->GetAppType(), text});
    }
    out.push_back(rdn);
  }
  return out;
}

TEST_F(Objects, SubjectOfAnOpensslCertificate) {
  Bytes cert = asn1test::SelfSignedCertDer(
      "names", {"-subj", "/CN=Alice/OU=Unit/O=Org/C=DE/emailAddress=a@b.org/DC=example"});
  Bytes subject = asn1test::NameOfCert(cert, 1);
  CPKIXName name(&out_);
  ASSERT_EQ(Decode(&name, subject), S_OK);
  auto rdns = Walk(name);
  ASSERT_EQ(rdns.size(), 6u);
  // In the order given to openssl, one attribute to an RDN. The types come from the table rows, so
  // this checks the lookup by OID as well as the text.
  const Attr expected[] = {{505, L"Alice"}, {509, L"Unit"}, {508, L"Org"},
                           {512, L"DE"},    {516, L"a@b.org"}, {515, L"example"}};
  for (size_t i = 0; i < 6; i++) {
    ASSERT_EQ(rdns[i].size(), 1u);
    EXPECT_EQ(rdns[i][0].appType, expected[i].appType);
    EXPECT_EQ(rdns[i][0].text, expected[i].text);
  }
  EXPECT_EQ(Bytes(name.m_raw, name.m_raw + name.m_rawLength), subject);
  // Written back, the name is its own encoding.
  EXPECT_EQ(Encode(&name), subject);
}

TEST_F(Objects, MultiValuedRdnAndWideStringTypes) {
  Bytes cert = asn1test::SelfSignedCertDer(
      "multi", {"-multivalue-rdn", "-subj", "/CN=Alice+OU=Unit/O=Org"});
  CPKIXName name(&out_);
  ASSERT_EQ(Decode(&name, asn1test::NameOfCert(cert, 1)), S_OK);
  auto rdns = Walk(name);
  ASSERT_EQ(rdns.size(), 2u);
  ASSERT_EQ(rdns[0].size(), 2u);  // in the order of the encoding (DER sorts OU first)
  // DER sorts a SET OF by encoded bytes. The unit's SEQUENCE has length 0B (5 + 6) and the common
  // name's 0C (5 + 7), so the length octet decides before the OIDs are reached.
  EXPECT_EQ(rdns[0][0].appType, 509u);
  EXPECT_EQ(rdns[0][1].appType, 505u);

  // Python is used here because it lets each attribute have its own string type, which the subject
  // option above does not select.
  Bytes py = asn1test::PythonDer(
      "import sys\n"
      "from cryptography import x509\n"
      "from cryptography.x509.oid import NameOID\n"
      "from cryptography.x509.name import _ASN1Type as T\n"
      "n = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'Alice', T.BMPString),\n"
      "  x509.NameAttribute(NameOID.ORGANIZATION_NAME, 'Org\\u00e9', T.UniversalString),\n"
      "  x509.NameAttribute(NameOID.LOCALITY_NAME, 'Ort', T.T61String),\n"
      "  x509.NameAttribute(NameOID.SURNAME, 'M\\u00fcller', T.UTF8String),\n"
      "  x509.NameAttribute(NameOID.GIVEN_NAME, 'Bob', T.BMPString)])\n"
      "sys.stdout.buffer.write(n.public_bytes())\n");
  EXPECT_TRUE(asn1test::Tasn1Accepts(py, "Name"));
  ASSERT_EQ(Decode(&name, py), S_OK);
  rdns = Walk(name);
  // The same object held two RDNs before; exactly five now means that the old ones were removed.
  ASSERT_EQ(rdns.size(), 5u);
  EXPECT_EQ(rdns[0][0].text, L"Alice");
  EXPECT_EQ(rdns[1][0].text, L"Org\u00e9");
  EXPECT_EQ(rdns[2][0].text, L"Ort");
  EXPECT_EQ(rdns[3][0].appType, 501u);
  EXPECT_EQ(rdns[3][0].text, L"M\u00fcller");
  EXPECT_EQ(rdns[4][0].appType, 502u);
  EXPECT_EQ(rdns[4][0].text, L"Bob");
}

TEST_F(Objects, UnknownAndRejectedAttributes) {
  // CN=Alice, then an organizationIdentifier (2.5.4.97, not in the table),
  // then a country of three letters that its object refuses.
  Bytes der = FromHex(
      "3033"
      "310e300c06035504030c05416c696365"
      "3113301106035504610c0a41424331323334353637"
      "310c300a06035504061303444555");
  // The outer structure is a correct Name for a second parser, so what happens below is due to the
  // attribute values alone.
  EXPECT_TRUE(asn1test::Tasn1Accepts(der, "Name"));
  CPKIXName name(&out_);
  ASSERT_EQ(Decode(&name, der), S_OK);
  auto rdns = Walk(name);
  ASSERT_EQ(rdns.size(), 3u);
  EXPECT_EQ(rdns[0][0].text, L"Alice");
  ASSERT_EQ(rdns[1].size(), 1u);
  // The unknown attribute keeps its place, with its OID and its whole encoded value, so a caller
  // can still show or compare it.
  auto* unknown = dynamic_cast<CWQUnknownOpenType*>(name.rdns.At(1)->attributeValues.At(0));
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->GetAppType(), 0u);
  EXPECT_EQ(B(unknown->raw), FromHex("0c0a41424331323334353637"));
  EXPECT_STREQ(unknown->oid.text, L"2.5.4.97");
  EXPECT_EQ(rdns[2].size(), 0u);  // the country was dropped, the RDN stays
  EXPECT_EQ(out_.lines.front(), L"No PDU found for OID=<2.5.4.97>");

  // Decoding again keeps only the second name.
  ASSERT_EQ(Decode(&name, FromHex("3000")), S_OK);
  // An empty SEQUENCE is a valid name without RDNs, not empty input, so it replaces the old
  // content.
  EXPECT_EQ(name.rdns.Count(), 0u);
}

TEST_F(Objects, NameWithAnRdnTheRuntimeRefusesFails) {
  CPKIXName name(&out_);
  ASSERT_EQ(Decode(&name, FromHex("3010310e300c06035504030c05416c696365")), S_OK);
  // Confirms there is something to lose before the failing decode.
  ASSERT_EQ(name.rdns.Count(), 1u);
  // An RDN element that is no AttributeTypeAndValue (an INTEGER for the type).
  EXPECT_EQ(Decode(&name, FromHex("300731053003020105")), E_WQASN_RT_BAD_TAG);
  // A value its object refuses is merely dropped, but an RDN that cannot be parsed fails the whole
  // name and empties it.
  EXPECT_EQ(name.rdns.Count(), 0u);
}

// ---- algorithm identifiers ------------------------------------------------------------

struct AlgCase {
  const char* what;
  const char* hex;
  uint32_t algorithmId;
  uint32_t parametersType;
  const char* rawParameters;
  const wchar_t* trace;  // NULL: none
};

TEST_F(Objects, AlgorithmIdentifiersOfBothForms) {
  // Type 200 stands for parameters that are NULL or absent; 0 marks parameters that were not
  // understood. An algorithm without an id shows both: with NULL it gives 0, with none it gives
  // 200. Missing PBE parameters are traced but do not fail the decode, and unexpected ones for RSA
  // are kept raw.
  const AlgCase cases[] = {
      {"sha1WithRSA, NULL", "300d06092a864886f70d0101050500", 110, 200, "", nullptr},
      {"rsaEncryption, none", "300b06092a864886f70d010101", 107, 200, "", nullptr},
      {"rsaEncryption, empty octet string", "300d06092a864886f70d0101010400", 107, 0, "0400",
       L"Unexpected parameters for algo RSA [1.2.840.113549.1.1.1]"},
      {"sha256WithRSA, NULL", "300d06092a864886f70d01010b0500", 111, 200, "", nullptr},
      {"sha256WithRSA, none", "300b06092a864886f70d01010b", 111, 200, "", nullptr},
      {"sha512WithRSA, NULL", "300d06092a864886f70d01010d0500", 112, 200, "", nullptr},
      {"sha384WithRSA (not recognised), NULL", "300d06092a864886f70d01010c0500", 0, 0, "", nullptr},
      {"sha384WithRSA, none", "300b06092a864886f70d01010c", 0, 200, "", nullptr},
      {"sha1, NULL", "300906052b0e03021a0500", 100, 200, "", nullptr},
      {"PBE 3DES, none", "300c060a2a864886f70d010c0103", 103, 200, "",
       L"Missing algorithm parameters for algo PBE-SHA1-DES3-CBC [1.2.840.113549.1.12.1.3]"},
  };
  for (int form = 0; form < 2; form++) {
    for (const AlgCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (form == 0 ? " (X.509)" : " (PKCS)"));
      // The capture is shared by all rounds, so the count of lines is only right if it starts
      // empty each time.
      out_.lines.clear();
      CPKIXAlgorithmIdentifier x509(&out_);
      CP1AlgorithmIdentifier pkcs(&out_);
      iWQPdu* obj = form == 0 ? static_cast<iWQPdu*>(&x509) : &pkcs;
      ASSERT_EQ(Decode(obj, FromHex(c.hex)), S_OK);
      auto& alg = form == 0 ? static_cast<CAlgorithmIdentifierTpl<
                                  CPKIXAlgorithmIdentifier, 87,
                                  WQA_PKIX1Explicit88_AlgorithmIdentifier>&>(x509)
                            : reinterpret_cast<CAlgorithmIdentifierTpl<
                                  CPKIXAlgorithmIdentifier, 87,
                                  WQA_PKIX1Explicit88_AlgorithmIdentifier>&>(pkcs);
      EXPECT_EQ(alg.algorithmId, c.algorithmId);
      EXPECT_EQ(alg.parametersType, c.parametersType);
      EXPECT_EQ(asn1test::ToHex(B(alg.rawParameters)), c.rawParameters);
      if (c.trace == nullptr) {
        EXPECT_TRUE(out_.lines.empty());
      } else {
        ASSERT_EQ(out_.lines.size(), 1u);
        EXPECT_EQ(out_.lines[0], c.trace);
      }
    }
  }
}

TEST_F(Objects, PbeParametersNeedARowForTheirObject) {
  // pbeWithSHAAnd3-KeyTripleDES-CBC with salt and iterations, on a codec
  // whose table has no object for application type 201.
  Bytes der = FromHex("301c060a2a864886f70d010c0103300e0408010203040506070802020800");
  CPKIXAlgorithmIdentifier alg(&out_);
  // Fills the object first, so the checks after the failure show that its earlier algorithm was
  // removed.
  ASSERT_EQ(Decode(&alg, FromHex("300d06092a864886f70d0101050500")), S_OK);
  // The bytes are sound: a salt of eight octets and 0x0800 = 2048 iterations. The decode fails
  // only because creating the parameter object by application type finds no row.
  EXPECT_EQ(Decode(&alg, der), E_NOTIMPL);
  // The algorithm itself is known (103 above), yet it is not left half filled: the members show no
  // algorithm and no parameters.
  EXPECT_EQ(alg.algorithmId, 0u);
  EXPECT_EQ(alg.parametersType, 200u);
  EXPECT_EQ(alg.algorithm.bytes, nullptr);
  EXPECT_EQ(alg.parameters, nullptr);
  EXPECT_EQ(out_.lines.back(), L"No PDU found for apptype=201");
}

TEST_F(Objects, AlgorithmIdentifierWrittenBack) {
  struct {
    const char* in;
    // In the second case the SEQUENCE grows from 0B to 0D by the two bytes 05 00. In the last it
    // shrinks by the same two, because the object holds type 0 and no raw bytes to write back.
    const char* out;
  } cases[] = {
      {"300d06092a864886f70d01010b0500", "300d06092a864886f70d01010b0500"},
      // No parameters are written as NULL.
      {"300b06092a864886f70d010101", "300d06092a864886f70d0101010500"},
      // Unexpected parameters come back as they were.
      {"300d06092a864886f70d0101010400", "300d06092a864886f70d0101010400"},
      // Unknown algorithm with parameters: nothing of them is kept.
      {"300d06092a864886f70d01010c0500", "300b06092a864886f70d01010c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    CPKIXAlgorithmIdentifier alg(&out_);
    ASSERT_EQ(Decode(&alg, FromHex(c.in)), S_OK);
    Bytes raw = B(alg.rawParameters);
    EXPECT_EQ(asn1test::ToHex(Encode(&alg)), c.out);
    // Encoding must not change the object: if the NULL written for absent parameters stayed in it,
    // the raw bytes compared below would differ.
    EXPECT_EQ(asn1test::ToHex(Encode(&alg)), c.out);  // twice, same bytes
    EXPECT_EQ(B(alg.rawParameters), raw);
  }
}

TEST_F(Objects, NullParametersObject) {
  CP1AlgNullParameters null(&out_);
  EXPECT_EQ(Decode(&null, FromHex("0500")), S_OK);
  // A NULL has no content, so a length of 1 is refused even though the byte is there.
  EXPECT_EQ(Decode(&null, FromHex("050100")), E_WQASN_RT_BAD_VALUE);
  // The object has no members to fill, so the refused decode before has no effect on what it
  // writes.
  EXPECT_EQ(asn1test::ToHex(Encode(&null)), "0500");
}

}  // namespace

}  // namespace objects_test
