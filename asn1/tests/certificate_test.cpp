// Certificates, extension lists and extension values against what Python
// cryptography and openssl read from certificates made by openssl, and
// hand-made DER for what no tool writes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "asn1/asncert.h"
#include "asn1/asnextvalues.h"
#include "asn1/asnstrings.h"
#include "foundation/wqstring.h"
#include "support/capture.h"
#include "support/corpus.h"
#include "support/der.h"

namespace certificate_test {

using namespace asn1test;

namespace {

Bytes B(const WQAsnBytes& b) { return Bytes(b.bytes, b.bytes + b.length); }
Bytes Raw(const unsigned char* raw, int32_t length) {
  return raw == nullptr ? Bytes() : Bytes(raw, raw + length);
}
Bytes Counted(WQBstr s) {
  auto* p = reinterpret_cast<const unsigned char*>(s);
  return s == nullptr ? Bytes() : Bytes(p, p + WQBSTR_ByteLen(s));
}
std::string Narrow(const wchar_t* w) {
  std::string s;
  for (; w != nullptr && *w != 0; w++) s += static_cast<char>(*w);
  return s;
}

// 100-ns count since 1601 of seconds since 1970.
uint64_t FileTimeOf(long long unixSeconds) {
  return (static_cast<uint64_t>(unixSeconds) + 11644473600ull) * 10000000ull;
}

// Application type the certificate table gives an extension OID.
uint32_t CertAppType(const std::string& oid) {
  static const std::pair<const char*, uint32_t> kRows[] = {
      {"2.5.29.19", 600}, {"2.5.29.15", 601}, {"2.5.29.35", 602}, {"2.5.29.14", 603},
      {"2.5.29.37", 604}, {"2.5.29.30", 605}, {"2.5.29.32", 606}, {"2.5.29.36", 607},
      {"2.5.29.33", 608}, {"2.5.29.54", 609}};
  for (const auto& row : kRows) {
    if (oid == row.first) return row.second;
  }
  return 0;
}

uint32_t AlgorithmIdOf(const std::string& oid) {
  if (oid == "1.2.840.113549.1.1.5") return 110;
  if (oid == "1.2.840.113549.1.1.11") return 111;
  return 0;
}

class Certificates : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(codec_.Init(g_WQASN_ControlTable, Table(), 0), S_OK); }
  void TearDown() override { codec_.Term(); }
  virtual WQPduFactoryRow* Table() { return g_WQASN_CertificateTable; }

  HRESULT Decode(iWQPdu* obj, const Bytes& der) {
    return obj->DecodeBytes(&codec_, der.data(), static_cast<uint32_t>(der.size()), 1);
  }
  HRESULT Encode(iWQPdu* obj, Bytes* der) {
    unsigned char* bytes = nullptr;
    int32_t length = 0;
    HRESULT hr = obj->EncodeToBuffer(&codec_, &bytes, &length);
    if (SUCCEEDED(hr)) {
      der->assign(bytes, bytes + length);
      codec_.FreeBuffer(bytes);
    }
    return hr;
  }

  CWQAsnCodec codec_;
  CaptureOut out_;
};

// What a peer says of an extension value, checked on our object.
void ExpectExtensionValue(const Corpus& c, const std::string& name, const std::string& p,
                          const CPKIXExtension& e) {
  std::string oid = c.Value(name, p + "oid");
  uint32_t app = CertAppType(oid);
  ASSERT_EQ(e.extnAppType, app);
  ASSERT_NE(e.extnValue, nullptr);
  EXPECT_EQ(e.extnValue->GetAppType(), app);
  if (app == 0) {
    auto* unknown = dynamic_cast<CWQUnknownOpenType*>(e.extnValue);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(ToHex(B(unknown->raw)), c.Value(name, p + "der"));
    EXPECT_EQ(Narrow(unknown->oid.text), oid);
    return;
  }
  if (auto* bc = dynamic_cast<CPKIXExtnBasicConstraints*>(e.extnValue)) {
    EXPECT_EQ(bc->cA != 0, c.IntValue(name, p + "ca") == 1);
    long long pathlen = c.IntValue(name, p + "pathlen");
    EXPECT_EQ(bc->hasPathLenConstraint, pathlen >= 0 ? 1 : 0);
    EXPECT_EQ(bc->pathLenConstraint, pathlen >= 0 ? pathlen : 0);
  } else if (auto* ku = dynamic_cast<CPKIXExtnKeyUsage*>(e.extnValue)) {
    std::string flags;
    for (int32_t f : {ku->digitalSignature, ku->nonRepudiation, ku->keyEncipherment,
                      ku->dataEncipherment, ku->keyAgreement, ku->keyCertSign, ku->cRLSign,
                      ku->encipherOnly, ku->decipherOnly}) {
      flags += std::to_string(f);
    }
    EXPECT_EQ(flags, c.Value(name, p + "usage"));
  } else if (auto* aki = dynamic_cast<CPKIXExtnAuthorityKeyIdentifier*>(e.extnValue)) {
    std::string keyid = c.Value(name, p + "keyid");
    EXPECT_EQ(aki->hasKeyIdentifier, keyid == "-" ? 0 : 1);
    EXPECT_EQ(ToHex(Counted(aki->keyIdentifier)), keyid == "-" ? "" : keyid);
  } else if (auto* ski = dynamic_cast<CPKIXExtnSubjectKeyIdentifier*>(e.extnValue)) {
    EXPECT_EQ(ToHex(Counted(ski->keyIdentifier)), c.Value(name, p + "keyid"));
  } else if (auto* eku = dynamic_cast<CPKIXExtnExtendedKeyUsage*>(e.extnValue)) {
    std::string texts;
    for (uint32_t i = 0; i < eku->purposes.Count(); i++) {
      texts += (i ? "," : "") + Narrow(eku->purposes.At(i)->text);
    }
    EXPECT_EQ(texts, c.Value(name, p + "purposes"));
  }
}

struct CorpusCert {
  const char* name;
  bool writesBack;  // identifiers without parameters gain NULL when written
};

TEST_F(Certificates, CorpusDecodesAsThePeersReadIt) {
  const Corpus& c = Corpus::Get();
  const CorpusCert certs[] = {{"root", true}, {"sub", true},  {"leaf", true},
                              {"v1", true},   {"ec", false},  {"future", true}};
  for (const CorpusCert& cc : certs) {
    SCOPED_TRACE(cc.name);
    std::string n = cc.name;
    Bytes der = c.File(n);
    CPKIXSignedCertificate cert(&out_);
    ASSERT_EQ(Decode(&cert, der), S_OK);
    const CPKIXCertificate& tbs = cert.tbsCertificate;

    EXPECT_EQ(Raw(cert.m_raw, cert.m_rawLength), der);
    EXPECT_EQ(tbs.version, c.IntValue(n, "version"));
    EXPECT_EQ(ToHex(B(tbs.serialNumber.serialValue)), c.Value(n, "serial"));
    // The exact bytes: the signed part and both names, as received.
    EXPECT_EQ(ToHex(B(cert.tbsEncoding)), c.Value(n, "tbs"));
    EXPECT_EQ(ToHex(Raw(tbs.m_raw, tbs.m_rawLength)), c.Value(n, "tbs"));
    EXPECT_EQ(ToHex(B(tbs.issuerEncoding)), c.Value(n, "issuer"));
    EXPECT_EQ(ToHex(B(tbs.subjectEncoding)), c.Value(n, "subject"));
    EXPECT_EQ(ToHex(Raw(tbs.issuer.m_raw, tbs.issuer.m_rawLength)), c.Value(n, "issuer"));
    EXPECT_EQ(ToHex(Raw(tbs.subject.m_raw, tbs.subject.m_rawLength)), c.Value(n, "subject"));
    EXPECT_EQ(tbs.subject.rdns.Count(), c.IntValue(n, "subject.rdns"));

    EXPECT_EQ(ToHex(B(cert.signatureValue)), c.Value(n, "signature"));
    EXPECT_EQ(Narrow(cert.signatureAlgorithm.algorithm.text), c.Value(n, "sigalg"));
    EXPECT_EQ(cert.signatureAlgorithm.algorithmId, AlgorithmIdOf(c.Value(n, "sigalg")));
    EXPECT_EQ(Narrow(tbs.signature.algorithm.text), c.Value(n, "sigalg"));

    EXPECT_EQ(tbs.validity.notBefore.fileTime, FileTimeOf(c.IntValue(n, "notbefore")));
    EXPECT_EQ(tbs.validity.notAfter.fileTime, FileTimeOf(c.IntValue(n, "notafter")));

    const CPKIXPublicKeyInfo& key = tbs.subjectPublicKeyInfo;
    if (c.Value(n, "key.type") == "rsa") {
      EXPECT_EQ(key.algorithm.algorithmId, 107u);
      EXPECT_EQ(key.hasRsaKey, 1);
      EXPECT_EQ(ToHex(B(key.rsaPublicKey.modulus)), c.Value(n, "key.n"));
      EXPECT_EQ(ToHex(B(key.rsaPublicKey.publicExponent)), c.Value(n, "key.e"));
      EXPECT_EQ(key.publicKeyBits.length, 0u);
    } else {
      EXPECT_EQ(Narrow(key.algorithm.algorithm.text), "1.2.840.10045.2.1");
      EXPECT_EQ(key.algorithm.algorithmId, 0u);
      EXPECT_EQ(key.hasRsaKey, 0);
      EXPECT_EQ(ToHex(B(key.publicKeyBits)), c.Value(n, "key.point"));
    }

    ASSERT_EQ(tbs.extensions.extensions.Count(), c.IntValue(n, "ext.count"));
    for (uint32_t i = 0; i < tbs.extensions.extensions.Count(); i++) {
      std::string p = "ext." + std::to_string(i) + ".";
      SCOPED_TRACE(p);
      const CPKIXExtension* e = tbs.extensions.extensions.At(i);
      EXPECT_EQ(Narrow(e->extnID.text), c.Value(n, p + "oid"));
      EXPECT_EQ(e->critical != 0, c.IntValue(n, p + "critical") == 1);
      ExpectExtensionValue(c, n, p, *e);
    }

    // Written back from its members, the certificate is the same bytes.
    if (cc.writesBack) {
      Bytes again;
      ASSERT_EQ(Encode(&cert, &again), S_OK);
      EXPECT_EQ(ToHex(again), ToHex(der));
    }
  }
}

// Issuing software that writes components equal to their DEFAULT: copies of
// the leaf ("critical FALSE" in every extension that had no flag, "cA
// FALSE") and of the version 1 certificate ("version 0"), signed again.
// OpenSSL verifies them over the signed part as written. They read as the
// values they carry; the signed part keeps its bytes; what is written anew
// is DER.
TEST_F(Certificates, DefaultValuesWrittenOutReadAsTheirValues) {
  const Corpus& c = Corpus::Get();
  struct Copy {
    const char* file;
    const char* original;
    const char* issuer;
  };
  for (const Copy& copy : {Copy{"leaf_defaults", "leaf", "sub"}, Copy{"v1_version0", "v1", "v1_version0"}}) {
    SCOPED_TRACE(copy.file);
    const std::string n = copy.original;
    const Bytes der = c.File(copy.file);
    const std::vector<Bytes> parts = Children(der);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(OpensslVerifiesCertificate(der, c.File(copy.issuer)));
    CPKIXSignedCertificate cert(&out_);
    ASSERT_EQ(Decode(&cert, der), S_OK);
    const CPKIXCertificate& tbs = cert.tbsCertificate;
    EXPECT_EQ(tbs.version, c.IntValue(n, "version"));
    EXPECT_EQ(ToHex(B(tbs.serialNumber.serialValue)), c.Value(n, "serial"));
    EXPECT_EQ(ToHex(B(cert.tbsEncoding)), ToHex(parts[0]));
    EXPECT_EQ(ToHex(B(tbs.issuerEncoding)), c.Value(n, "issuer"));
    EXPECT_EQ(ToHex(B(tbs.subjectEncoding)), c.Value(n, "subject"));
    ASSERT_EQ(tbs.extensions.extensions.Count(), c.IntValue(n, "ext.count"));
    for (uint32_t i = 0; i < tbs.extensions.extensions.Count(); i++) {
      std::string p = "ext." + std::to_string(i) + ".";
      SCOPED_TRACE(p);
      const CPKIXExtension* e = tbs.extensions.extensions.At(i);
      EXPECT_EQ(Narrow(e->extnID.text), c.Value(n, p + "oid"));
      EXPECT_EQ(e->critical != 0, c.IntValue(n, p + "critical") == 1);
      ExpectExtensionValue(c, n, p, *e);
    }

    // Written back: the extension list goes back as received, the version
    // is built anew and left out when it is 1.
    Bytes again;
    ASSERT_EQ(Encode(&cert, &again), S_OK);
    std::vector<Bytes> fields = Children(parts[0]);
    if (n == "v1") {
      ASSERT_EQ(ToHex(fields[0]), "a003020100");
      fields.erase(fields.begin());
    } else {
      EXPECT_NE(Find(der, FromHex("0603551d13010100040530030101 00")), std::string::npos);
    }
    Bytes tbsDer;
    for (const Bytes& f : fields) {
      tbsDer.insert(tbsDer.end(), f.begin(), f.end());
    }
    EXPECT_EQ(ToHex(again), ToHex(Seq({Tlv(0x30, tbsDer), parts[1], parts[2]})));
  }
}

// The same certificate decoded with the CRL table: no certificate extension
// is interpreted there.
class CertificatesWithCrlTable : public Certificates {
 protected:
  WQPduFactoryRow* Table() override { return g_WQASN_CrlTable; }
};

TEST_F(CertificatesWithCrlTable, ExtensionsStayUndecoded) {
  CPKIXSignedCertificate cert(&out_);
  ASSERT_EQ(Decode(&cert, Corpus::Get().File("sub")), S_OK);
  const CWQPduList<CPKIXExtension>& list = cert.tbsCertificate.extensions.extensions;
  ASSERT_EQ(list.Count(), 9u);
  for (uint32_t i = 0; i < list.Count(); i++) {
    EXPECT_EQ(list.At(i)->extnAppType, 0u);
    EXPECT_NE(dynamic_cast<CWQUnknownOpenType*>(list.At(i)->extnValue), nullptr);
  }
  EXPECT_EQ(out_.lines.front(), L"No PDU found for OID=<2.5.29.19>");
}

// ---- a certificate made by hand --------------------------------------------------

Bytes Name(const std::string& cn) {
  return Seq({Set({Seq({Oid("550403"), Tlv(0x13, Text(cn))})})});
}
Bytes RsaAlgorithm() { return Seq({Oid("2a864886f70d010101"), FromHex("0500")}); }
Bytes Sha256Rsa() { return Seq({Oid("2a864886f70d01010b"), FromHex("0500")}); }
Bytes Utc(const std::string& t) { return Tlv(0x17, Text(t)); }
Bytes Generalized(const std::string& t) { return Tlv(0x18, Text(t)); }

struct HandCert {
  Bytes version = Tlv(0xA0, FromHex("020102"));
  Bytes serial = FromHex("020200ff");
  Bytes validity = Seq({Utc("491231235959Z"), Utc("500101000000Z")});
  Bytes key = Tlv(0x03, Cat({FromHex("00"), Seq({FromHex("020105"), FromHex("020103")})}));
  Bytes uniqueIds;   // issuer [1] and subject [2]
  Bytes extensions;  // [3] with the list
  Bytes signature = Tlv(0x03, Cat({FromHex("00"), Bytes(256, 0x5a)}));

  Bytes Tbs() const {
    return Seq({version, serial, Sha256Rsa(), Name("Hand Issuer"), validity, Name("Hand Subject"),
                Seq({RsaAlgorithm(), key}), uniqueIds, extensions});
  }
  Bytes Der() const { return Seq({Tbs(), Sha256Rsa(), signature}); }
};

Bytes Extensions(std::initializer_list<Bytes> list) { return Tlv(0xA3, Seq(list)); }
Bytes Extension(const std::string& oidHex, bool critical, const Bytes& value) {
  return critical ? Seq({Oid(oidHex), FromHex("0101ff"), Octets(value)})
                  : Seq({Oid(oidHex), Octets(value)});
}

TEST_F(Certificates, HandMadeCertificateKeepsTimesSerialAndUniqueIds) {
  HandCert h;
  // A 12-bit issuer id (4 unused bits) and a 3-bit subject id.
  h.uniqueIds = Cat({Tlv(0x81, FromHex("04abc0")), Tlv(0x82, FromHex("05a0"))});
  Bytes der = h.Der();
  ASSERT_TRUE(OpensslParses(der));
  CPKIXSignedCertificate cert(&out_);
  ASSERT_EQ(Decode(&cert, der), S_OK);
  const CPKIXCertificate& tbs = cert.tbsCertificate;
  EXPECT_EQ(tbs.version, 3);
  EXPECT_EQ(ToHex(B(tbs.serialNumber.serialValue)), "00ff");
  const WQSystemTime& nb = tbs.validity.notBefore.systemTime;
  EXPECT_EQ(nb.wYear, 2049);
  EXPECT_EQ(nb.wMonth, 12);
  EXPECT_EQ(nb.wDay, 31);
  EXPECT_EQ(nb.wSecond, 59);
  EXPECT_EQ(tbs.validity.notAfter.systemTime.wYear, 1950);
  EXPECT_EQ(tbs.hasIssuerUniqueID, 1);
  EXPECT_EQ(ToHex(B(tbs.issuerUniqueID.uniqueIdBits)), "abc0");
  EXPECT_EQ(tbs.issuerUniqueID.uniqueIdBitCount, 12);
  EXPECT_EQ(tbs.hasSubjectUniqueID, 1);
  EXPECT_EQ(tbs.subjectUniqueID.uniqueIdBitCount, 3);
  EXPECT_EQ(cert.signatureValue.length, 256u);
  EXPECT_EQ(tbs.extensions.extensions.Count(), 0u);

  // Written back: the same bytes, unique ids with their bit counts, and a
  // signature of 8 bits per octet.
  Bytes again;
  ASSERT_EQ(Encode(&cert, &again), S_OK);
  EXPECT_EQ(ToHex(again), ToHex(der));

  // GeneralizedTime keeps its four-digit year.
  h.uniqueIds.clear();
  h.validity = Seq({Generalized("20500101000000Z"), Generalized("21060229120000Z")});
  ASSERT_EQ(Decode(&cert, h.Der()), E_INVALIDARG);  // 2106 is not a leap year
  h.validity = Seq({Generalized("20500101000000Z"), Generalized("21040229120000Z")});
  ASSERT_EQ(Decode(&cert, h.Der()), S_OK);
  EXPECT_EQ(tbs.validity.notBefore.systemTime.wYear, 2050);
  EXPECT_EQ(tbs.validity.notAfter.systemTime.wYear, 2104);
  EXPECT_EQ(tbs.hasIssuerUniqueID, 0);
}

TEST_F(Certificates, NothingDecodedIsNothingWritten) {
  Bytes der;
  CPKIXCertificate tbs(&out_);
  EXPECT_EQ(Encode(&tbs, &der), E_INVALIDARG);
  CPKIXSignedCertificate cert(&out_);
  EXPECT_TRUE(FAILED(Encode(&cert, &der)));
  EXPECT_TRUE(der.empty());
}

// A certificate whose decode fails keeps nothing of its exact bytes: the
// signed part, the names, the raw copies; nor anything of an earlier
// certificate.
struct Rejected {
  const char* what;
  Bytes der;
  HRESULT code;
};

TEST_F(Certificates, RejectedCertificateLeavesNoExactBytes) {
  HandCert h;
  Bytes good = h.Der();
  HandCert badKey = h;  // rsaEncryption whose key is not an RSAPublicKey
  badKey.key = Tlv(0x03, Cat({FromHex("00"), Set({FromHex("020105"), FromHex("020103")})}));
  HandCert badUsage = h;  // keyUsage that is not a BIT STRING
  badUsage.extensions = Extensions({Extension("551d0f", true, FromHex("04020186"))});
  HandCert badTime = h;
  badTime.validity = Seq({Utc("490230000000Z"), Utc("500101000000Z")});
  HandCert badPolicy = h;  // certificatePolicies whose policy id is not an OID
  badPolicy.extensions = Extensions({Extension("551d20", false, Seq({Seq({FromHex("020101")})}))});
  const Rejected cases[] = {
      {"key is not an RSAPublicKey", badKey.Der(), E_WQASN_RT_BAD_TAG},
      {"keyUsage is not a bit string", badUsage.Der(), E_WQASN_RT_BAD_TAG},
      {"February 30", badTime.Der(), E_INVALIDARG},
      {"policy without OID", badPolicy.Der(), E_WQASN_RT_BAD_TAG},
      {"truncated", Bytes(good.begin(), good.end() - 1), E_WQASN_RT_TRUNCATED},
      {"trailing byte", Cat({good, FromHex("00")}), E_WQASN_RT_TRAILING},
      {"signed part not a sequence", Swap(good, FromHex("3082"), FromHex("3182")),
       E_WQASN_RT_BAD_TAG},
  };
  for (const Rejected& r : cases) {
    SCOPED_TRACE(r.what);
    CPKIXSignedCertificate cert(&out_);
    ASSERT_EQ(Decode(&cert, good), S_OK);
    ASSERT_GT(cert.tbsEncoding.length, 0u);
    EXPECT_EQ(Decode(&cert, r.der), r.code);
    EXPECT_EQ(cert.tbsEncoding.length, 0u);
    EXPECT_EQ(cert.tbsEncoding.bytes, nullptr);
    EXPECT_EQ(cert.m_raw, nullptr);
    const CPKIXCertificate& tbs = cert.tbsCertificate;
    EXPECT_EQ(tbs.version, 0);
    EXPECT_EQ(tbs.issuerEncoding.length, 0u);
    EXPECT_EQ(tbs.subjectEncoding.length, 0u);
    EXPECT_EQ(tbs.m_raw, nullptr);
    EXPECT_EQ(tbs.issuer.m_raw, nullptr);
    EXPECT_EQ(tbs.subject.m_raw, nullptr);
    EXPECT_EQ(tbs.issuer.rdns.Count(), 0u);
    EXPECT_EQ(tbs.serialNumber.serialValue.length, 0u);
    EXPECT_EQ(tbs.subjectPublicKeyInfo.hasRsaKey, 0);
    EXPECT_EQ(tbs.extensions.extensions.Count(), 0u);
    EXPECT_EQ(cert.signatureValue.length, 0u);
  }
}

// ---- extension lists ---------------------------------------------------------------

TEST_F(Certificates, ExtensionListKeepsOrderDuplicatesAndUnknownValues) {
  Bytes aia = Seq({Seq({Oid("2b06010505073001"), Tlv(0x86, Text("http://o"))})});
  Bytes list = Seq({Extension("551d13", true, FromHex("30030101ff")),
                    Extension("551d0f", false, FromHex("03020186")),
                    Extension("2b06010505070101", false, aia),
                    Extension("2b06010505070101", true, aia),
                    Extension("551d0f", false, FromHex("03020780"))});
  CPKIXExtensions exts(&out_);
  ASSERT_EQ(Decode(&exts, list), S_OK);
  ASSERT_EQ(exts.extensions.Count(), 5u);
  const uint32_t apps[] = {600, 601, 0, 0, 601};
  const int32_t critical[] = {1, 0, 0, 1, 0};
  for (uint32_t i = 0; i < 5; i++) {
    EXPECT_EQ(exts.extensions.At(i)->extnAppType, apps[i]);
    EXPECT_EQ(exts.extensions.At(i)->critical != 0, critical[i] != 0);
  }
  // Each extension keeps its own encoding; an unknown one keeps its value.
  const CPKIXExtension* unknown = exts.extensions.At(3);
  EXPECT_EQ(Raw(unknown->m_raw, unknown->m_rawLength),
            Extension("2b06010505070101", true, aia));
  auto* holder = dynamic_cast<CWQUnknownOpenType*>(unknown->extnValue);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(B(holder->raw), aia);
  EXPECT_EQ(Narrow(holder->oid.text), "1.3.6.1.5.5.7.1.1");
  EXPECT_EQ(holder->GetAppType(), 0u);
  EXPECT_EQ(dynamic_cast<CPKIXExtnKeyUsage*>(exts.extensions.At(4)->extnValue)->digitalSignature,
            1);

  // A second list replaces the first.
  ASSERT_EQ(Decode(&exts, Seq({Extension("551d0e", false, FromHex("0400"))})), S_OK);
  ASSERT_EQ(exts.extensions.Count(), 1u);
  EXPECT_EQ(exts.extensions.At(0)->extnAppType, 603u);

  // One value its object refuses fails the whole list.
  EXPECT_EQ(Decode(&exts, Seq({Extension("551d13", false, FromHex("3000")),
                               Extension("551d0f", false, FromHex("0500"))})),
            E_WQASN_RT_BAD_TAG);
  EXPECT_EQ(exts.extensions.Count(), 0u);
  // An empty list is not DER (SIZE (1..MAX)).
  EXPECT_EQ(Decode(&exts, FromHex("3000")), E_WQASN_RT_CONSTRAINT);
}

// ---- extension values --------------------------------------------------------------

struct ValueCase {
  const char* what;
  int which;  // 600 basic constraints, 601 key usage, ...
  Bytes der;
  HRESULT code;
  std::string expect;  // what the object holds, as Describe writes it
};

std::string Describe(iWQPdu* obj) {
  if (auto* bc = dynamic_cast<CPKIXExtnBasicConstraints*>(obj)) {
    return "ca=" + std::to_string(bc->cA != 0) + " path=" + std::to_string(bc->pathLenConstraint) +
           " has=" + std::to_string(bc->hasPathLenConstraint);
  }
  if (auto* ku = dynamic_cast<CPKIXExtnKeyUsage*>(obj)) {
    std::string s;
    for (int32_t f : {ku->digitalSignature, ku->nonRepudiation, ku->keyEncipherment,
                      ku->dataEncipherment, ku->keyAgreement, ku->keyCertSign, ku->cRLSign,
                      ku->encipherOnly, ku->decipherOnly}) {
      s += std::to_string(f);
    }
    return s;
  }
  if (auto* aki = dynamic_cast<CPKIXExtnAuthorityKeyIdentifier*>(obj)) {
    return "has=" + std::to_string(aki->hasKeyIdentifier) +
           (aki->keyIdentifier == nullptr ? " null" : " " + ToHex(Counted(aki->keyIdentifier)));
  }
  if (auto* ski = dynamic_cast<CPKIXExtnSubjectKeyIdentifier*>(obj)) {
    return ski->keyIdentifier == nullptr ? "null" : "[" + ToHex(Counted(ski->keyIdentifier)) + "]";
  }
  if (auto* eku = dynamic_cast<CPKIXExtnExtendedKeyUsage*>(obj)) {
    std::string s;
    for (uint32_t i = 0; i < eku->purposes.Count(); i++) {
      s += (i ? "," : "") + Narrow(eku->purposes.At(i)->text);
    }
    return s;
  }
  if (auto* idp = dynamic_cast<CPKIXExtnIssuingDistPoint*>(obj)) {
    return "indirect=" + std::to_string(idp->indirectCRL);
  }
  if (auto* r = dynamic_cast<CPKIXExtnCRLReason*>(obj)) {
    return std::to_string(r->reason);
  }
  if (auto* ci = dynamic_cast<CPKIXExtnCertIssuer*>(obj)) {
    return ToHex(B(ci->firstGeneralName));
  }
  return "recognised";
}

iWQPdu* MakeValue(int which, CWQOut* out) {
  switch (which) {
    case 600: return new CPKIXExtnBasicConstraints(out);
    case 601: return new CPKIXExtnKeyUsage(out);
    case 602: return new CPKIXExtnAuthorityKeyIdentifier(out);
    case 603: return new CPKIXExtnSubjectKeyIdentifier(out);
    case 604: return new CPKIXExtnExtendedKeyUsage(out);
    case 605: return new CPKIXExtnNameConstraints(out);
    case 606: return new CPKIXExtnCertPolicies(out);
    case 607: return new CPKIXExtnPolicyConstraints(out);
    case 608: return new CPKIXExtnPolicyMappings(out);
    case 609: return new CPKIXExtnInhibitAnyPolicy(out);
    case 611: return new CPKIXExtnIssuingDistPoint(out);
    case 612: return new CPKIXExtnCRLReason(out);
    default: return new CPKIXExtnCertIssuer(out);
  }
}

const char* TypeName(int which) {
  switch (which) {
    case 600: return "BasicConstraints";
    case 601: return "KeyUsage";
    case 602: return "AuthorityKeyIdentifier";
    case 603: return "KeyIdentifier";
    case 604: return "ExtKeyUsageSyntax";
    case 605: return "NameConstraints";
    case 606: return "CertificatePolicies";
    case 607: return "PolicyConstraints";
    case 608: return "PolicyMappings";
    case 609: return "SkipCerts";
    case 611: return "IssuingDistributionPoint";
    case 612: return "CRLReason";
    default: return "GeneralNames";
  }
}

Bytes DirName() { return Tlv(0xA4, Seq({Set({Seq({Oid("550406"), Tlv(0x13, Text("DE"))})})})); }
Bytes Dns(const std::string& s) { return Tlv(0x82, Text(s)); }
Bytes Subtree(const Bytes& base, const Bytes& extra = {}) { return Seq({base, extra}); }

TEST_F(Certificates, ExtensionValuesReadWhatTheirReadersNeed) {
  Bytes otherName = Tlv(0xA0, Cat({Oid("2a0304"), Tlv(0xA0, Tlv(0x0c, Text("not this one")))}));
  Bytes ediParty = Tlv(0xA5, Cat({Tlv(0xA0, Tlv(0x0c, Text("Auth"))),
                                  Tlv(0xA1, Tlv(0x0c, Text("Part")))}));
  Bytes everyName = Tlv(0xA0, Cat({Subtree(otherName), Subtree(Tlv(0x81, Text("a@b"))),
                                   Subtree(Dns(".vyr.test")),
                                   Subtree(Tlv(0xA3, Tlv(0x13, Text("DE")))), Subtree(DirName()),
                                   Subtree(ediParty), Subtree(Tlv(0x86, Text(".vyr.test"))),
                                   Subtree(Tlv(0x87, FromHex("0a000000ff000000"))),
                                   Subtree(Tlv(0x88, FromHex("2a0304")))}));
  Bytes qualifier = Seq({Oid("2b06010505070201"), Tlv(0x16, Text("http://c/"))});
  const ValueCase cases[] = {
      {"end entity", 600, FromHex("3000"), S_OK, "ca=0 path=0 has=0"},
      {"CA without path length", 600, FromHex("30030101ff"), S_OK, "ca=1 path=0 has=0"},
      {"CA with path length 0", 600, FromHex("30060101ff020100"), S_OK, "ca=1 path=0 has=1"},
      {"path length 7 alone", 600, FromHex("3003020107"), S_OK, "ca=0 path=7 has=1"},
      {"negative path length", 600, FromHex("30030201ff"), E_WQASN_RT_CONSTRAINT, ""},
      {"cA FALSE written out", 600, FromHex("3003010100"), S_OK, "ca=0 path=0 has=0"},
      {"key usage 86 of 7 bits", 601, FromHex("03020186"), S_OK, "100001100"},
      {"decipherOnly alone", 601, FromHex("0303070080"), S_OK, "000000001"},
      {"no bits", 601, FromHex("030100"), S_OK, "000000000"},
      {"all nine", 601, FromHex("030307ff80"), S_OK, "111111111"},
      {"key usage as octets", 601, FromHex("04020186"), E_WQASN_RT_BAD_TAG, ""},
      {"key id", 602, FromHex("30068004010203ff"), S_OK, "has=1 010203ff"},
      {"issuer and serial only", 602,
       Seq({Tlv(0xA1, DirName()), Tlv(0x82, FromHex("01"))}), S_OK, "has=0 null"},
      {"empty subject key id", 603, FromHex("0400"), S_OK, "[]"},
      {"subject key id", 603, FromHex("0403aabbcc"), S_OK, "[aabbcc]"},
      {"server and client auth", 604,
       Seq({Oid("2b06010505070301"), Oid("2b06010505070302")}), S_OK,
       "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2"},
      {"empty purpose list", 604, FromHex("3000"), E_WQASN_RT_CONSTRAINT, ""},
      {"every kind of name", 605, Seq({everyName}), S_OK, "recognised"},
      {"subtree with maximum", 605,
       Seq({Tlv(0xA1, Subtree(Dns(".x"), Tlv(0x81, FromHex("02"))))}), S_OK, "recognised"},
      {"minimum 0 written out", 605,
       Seq({Tlv(0xA0, Subtree(Dns(".x"), Tlv(0x80, FromHex("00"))))}), S_OK, "recognised"},
      {"name of no known kind", 605, Seq({Tlv(0xA0, Subtree(Tlv(0x89, FromHex("00"))))}),
       E_WQASN_RT_BAD_TAG, ""},
      {"policies", 606, Seq({Seq({Oid("2b0601040183b2030101")})}), S_OK, "recognised"},
      {"policy with qualifier", 606, Seq({Seq({Oid("2b0601040183b2030101"), Seq({qualifier})})}),
       S_OK, "recognised"},
      {"policy without OID", 606, Seq({Seq({FromHex("020101")})}), E_WQASN_RT_BAD_TAG, ""},
      {"policy constraints", 607, FromHex("3006800101810102"), S_OK, "recognised"},
      {"negative skip count", 607, FromHex("30038001ff"), E_WQASN_RT_CONSTRAINT, ""},
      {"policy mappings", 608, Seq({Seq({Oid("2a0304"), Oid("2a0305")})}), S_OK, "recognised"},
      {"inhibit any policy", 609, FromHex("020103"), S_OK, "recognised"},
      {"negative inhibit", 609, FromHex("0201ff"), E_WQASN_RT_CONSTRAINT, ""},
      {"indirect CRL", 611, FromHex("30038401ff"), S_OK, "indirect=1"},
      {"no indirect component", 611, FromHex("3000"), S_OK, "indirect=0"},
      {"indirect FALSE written out", 611, FromHex("3003840100"), S_OK, "indirect=0"},
      {"distribution point and reasons", 611,
       Seq({Tlv(0xA0, Tlv(0xA0, Tlv(0x86, Text("http://c/l")))), Tlv(0x83, FromHex("0560"))}),
       S_OK, "indirect=0"},
      {"relative name, user certificates only", 611,
       Seq({Tlv(0xA0, Tlv(0xA1, Seq({Oid("550403"), Tlv(0x13, Text("Aaaa"))}))),
            FromHex("8101ff")}),
       S_OK, "indirect=0"},
      {"key compromise", 612, FromHex("0a0101"), S_OK, "651"},
      {"remove from CRL", 612, FromHex("0a0108"), S_OK, "658"},
      {"aA compromise", 612, FromHex("0a010a"), S_OK, "660"},
      {"reason 11", 612, FromHex("0a010b"), E_WQASN_RT_CONSTRAINT, ""},
      {"reason as integer", 612, FromHex("020101"), E_WQASN_RT_BAD_TAG, ""},
      {"directory name first", 613, Seq({DirName(), Dns("o.t")}), S_OK, ToHex(DirName())},
      {"DNS name first", 613, Seq({Dns("o.t"), DirName()}), S_OK, ToHex(Dns("o.t"))},
      {"no names", 613, FromHex("3000"), E_WQASN_RT_CONSTRAINT, ""},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<iWQPdu> obj(MakeValue(c.which, &out_));
    EXPECT_EQ(Decode(obj.get(), c.der), c.code);
    if (SUCCEEDED(c.code)) {
      EXPECT_EQ(Describe(obj.get()), c.expect);
      // The definitions agree with an independent decoder over them.
      EXPECT_TRUE(Tasn1Accepts(c.der, TypeName(c.which)));
      // Decode-only: what is written is what an empty object writes,
      // whatever was read.
      std::unique_ptr<iWQPdu> empty(MakeValue(c.which, &out_));
      Bytes written, blank;
      EXPECT_EQ(Encode(obj.get(), &written), Encode(empty.get(), &blank));
      EXPECT_EQ(written, blank);
    }
  }
}

}  // namespace

}  // namespace certificate_test
