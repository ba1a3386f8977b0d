// CRLs against what Python cryptography and openssl read from CRLs made by
// "openssl ca -gencrl" and by Python cryptography, and hand-made DER for
// what no tool writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asn1/asncrl.h"
#include "asn1/asnextvalues.h"
#include "asn1/asnstrings.h"
#include "support/capture.h"
#include "support/corpus.h"
#include "support/der.h"

namespace crl_test {

using namespace asn1test;

namespace {

// Decodes whole CRLs into CPKIXCertificateList and compares every level, from the signed bytes
// down to the extensions of single entries, with values recorded in the corpus or built into
// hand-made DER. The Crls fixture sets up a codec for each test on the factory table that Table()
// returns, and that table decides which extensions become typed objects. ExpectExtensions serves
// both the CRL's own list and the lists of its entries. HandCrl supplies encodings with one part
// changed at a time, and the last test checks that a failed decode leaves nothing behind.
Bytes B(const WQAsnBytes& b) { return Bytes(b.bytes, b.bytes + b.length); }
// Objects hold a null raw pointer when they have no exact bytes, so null becomes an empty result
// and a failed comparison prints as text instead of crashing.
Bytes Raw(const unsigned char* raw, int32_t length) {
  return raw == nullptr ? Bytes() : Bytes(raw, raw + length);
}
// Each character is cut to one byte, which loses nothing for the dotted OIDs it is used on. Null
// gives an empty string.
std::string Narrow(const wchar_t* w) {
  std::string s;
  for (; w != nullptr && *w != 0; w++) s += static_cast<char>(*w);
  return s;
}
// FILETIME counts 100-nanosecond steps from 1601, which lies 11644473600 seconds before the Unix
// epoch. Unix time 0 therefore becomes 116444736000000000. The sum is unsigned, so a time shortly
// before 1970 wraps in the cast and comes back right in the addition.
uint64_t FileTimeOf(long long unixSeconds) {
  return (static_cast<uint64_t>(unixSeconds) + 11644473600ull) * 10000000ull;
}

// The application type g_WQASN_CrlTable gives to each extension it knows; 0 stands for an OID
// without a row, whose value stays a CWQUnknownOpenType.
uint32_t CrlAppType(const std::string& oid) {
  if (oid == "2.5.29.28") return 611;
  if (oid == "2.5.29.21") return 612;
  if (oid == "2.5.29.29") return 613;
  return 0;
}

class Crls : public ::testing::Test {
 protected:
  // Table() is called here and not in a constructor, so the override of a derived fixture takes
  // effect.
  void SetUp() override { ASSERT_EQ(codec_.Init(g_WQASN_ControlTable, Table(), 0), S_OK); }
  // The decoded objects are locals of the test body and are destroyed before this runs, while the
  // codec still works.
  void TearDown() override { codec_.Term(); }
  virtual WQPduFactoryRow* Table() { return g_WQASN_CrlTable; }
  HRESULT Decode(iWQPdu* obj, const Bytes& der) {
    return obj->DecodeBytes(&codec_, der.data(), static_cast<uint32_t>(der.size()), 1);
  }
  CWQAsnCodec codec_;
  CaptureOut out_;
};

// The prefix picks the list in the corpus: "ext." reads keys such as "ext.count" and "ext.0.oid",
// "entry.0.ext." those of the first entry. A failed ASSERT leaves only this helper, so the caller
// goes on with its next checks.
void ExpectExtensions(const Corpus& c, const std::string& n, const std::string& prefix,
                      const CPKIXExtensions& list) {
  ASSERT_EQ(list.extensions.Count(), c.IntValue(n, prefix + "count"));
  for (uint32_t i = 0; i < list.extensions.Count(); i++) {
    std::string p = prefix + std::to_string(i) + ".";
    SCOPED_TRACE(p);
    const CPKIXExtension* e = list.extensions.At(i);
    std::string oid = c.Value(n, p + "oid");
    EXPECT_EQ(Narrow(e->extnID.text), oid);
    // The object may hold any non-zero value for TRUE, so both sides are reduced to a bool before
    // comparing.
    EXPECT_EQ(e->critical != 0, c.IntValue(n, p + "critical") == 1);
    ASSERT_EQ(e->extnAppType, CrlAppType(oid));
    ASSERT_NE(e->extnValue, nullptr);
    // The class of the value object selects what is compared. An undecoded value must be the
    // extension's content byte for byte, and must carry type 0.
    if (auto* unknown = dynamic_cast<CWQUnknownOpenType*>(e->extnValue)) {
      EXPECT_EQ(e->extnAppType, 0u);
      EXPECT_EQ(ToHex(B(unknown->raw)), c.Value(n, p + "der"));
    } else if (auto* idp = dynamic_cast<CPKIXExtnIssuingDistPoint*>(e->extnValue)) {
      EXPECT_EQ(idp->indirectCRL, c.IntValue(n, p + "indirect"));
    } else if (auto* reason = dynamic_cast<CPKIXExtnCRLReason*>(e->extnValue)) {
      // The object stores the reason as 650 plus the encoded number, so reason 1 (keyCompromise)
      // reads as 651.
      EXPECT_EQ(reason->reason, 650 + c.IntValue(n, p + "reason"));
    } else if (auto* issuer = dynamic_cast<CPKIXExtnCertIssuer*>(e->extnValue)) {
      // Only the first of the names, whole.
      std::vector<Bytes> names = Children(c.HexValue(n, p + "der"));
      ASSERT_EQ(names.size(), static_cast<size_t>(c.IntValue(n, p + "names")));
      EXPECT_EQ(ToHex(B(issuer->firstGeneralName)), ToHex(names[0]));
    } else {
      // Null was stopped above, so this is reached only by an object of a class not listed here; a
      // new row in the CRL table needs a branch of its own.
      ADD_FAILURE() << "unexpected value object";
    }
  }
}

TEST_F(Crls, CorpusDecodesAsThePeersReadIt) {
  const Corpus& c = Corpus::Get();
  for (const char* name : {"crl_v1", "crl_v2", "crl_indirect"}) {
    SCOPED_TRACE(name);
    std::string n = name;
    Bytes der = c.File(n);
    // A new object for each CRL, so that no field can pass on a value left from the one before.
    CPKIXCertificateList crl(&out_);
    ASSERT_EQ(Decode(&crl, der), S_OK);
    const CPKIXTbsCertList& tbs = crl.tbsCertList;
    EXPECT_EQ(tbs.version, c.IntValue(n, "version"));
    EXPECT_EQ(ToHex(B(crl.tbsEncoding)), c.Value(n, "tbs"));
    // The signed bytes are held twice, by the outer object and as the raw copy of the inner one.
    // Both must equal the recorded bytes, since a signature covers the encoding exactly as
    // received.
    EXPECT_EQ(ToHex(Raw(tbs.m_raw, tbs.m_rawLength)), c.Value(n, "tbs"));
    EXPECT_EQ(ToHex(B(tbs.issuerEncoding)), c.Value(n, "issuer"));
    // The issuer too is kept in two places, and both have to match for comparing it with a
    // certificate's name by bytes.
    EXPECT_EQ(ToHex(Raw(tbs.issuer.m_raw, tbs.issuer.m_rawLength)), c.Value(n, "issuer"));
    EXPECT_EQ(tbs.issuer.rdns.Count(), 3u);
    EXPECT_EQ(ToHex(B(crl.signatureValue)), c.Value(n, "signature"));
    EXPECT_EQ(Narrow(crl.signatureAlgorithm.algorithm.text), c.Value(n, "sigalg"));
    EXPECT_EQ(crl.signatureAlgorithm.algorithmId, 111u);
    EXPECT_EQ(Narrow(tbs.signature.algorithm.text), c.Value(n, "sigalg"));
    EXPECT_EQ(tbs.thisUpdate.fileTime, FileTimeOf(c.IntValue(n, "thisupdate")));
    // All three corpus CRLs carry a nextUpdate; a CRL without one is covered by HandMadeCrlEdges.
    EXPECT_EQ(tbs.nextUpdate.fileTime, FileTimeOf(c.IntValue(n, "nextupdate")));
    ExpectExtensions(c, n, "ext.", tbs.crlExtensions);

    // Entry counts must agree first, because the loop below indexes corpus keys by the decoded
    // position.
    ASSERT_EQ(tbs.revokedCertificates.Count(), c.IntValue(n, "entries"));
    for (uint32_t i = 0; i < tbs.revokedCertificates.Count(); i++) {
      std::string p = "entry." + std::to_string(i) + ".";
      SCOPED_TRACE(p);
      const CPKIXRevokedCertificate* entry = tbs.revokedCertificates.At(i);
      EXPECT_EQ(ToHex(B(entry->userCertificate)), c.Value(n, p + "serial"));
      EXPECT_EQ(entry->revocationDate.fileTime, FileTimeOf(c.IntValue(n, p + "date")));
      ExpectExtensions(c, n, p + "ext.", entry->crlEntryExtensions);
    }
  }
}

// A copy of crl_v2 as software writes it that spells out components equal
// to their DEFAULT ("critical FALSE" in every CRL and entry extension without
// the flag, onlyContainsUserCerts and indirectCRL FALSE), signed again and
// verified by OpenSSL: it reads as crl_v2 does, and keeps its signed bytes.
TEST_F(Crls, DefaultValuesWrittenOutReadAsTheirValues) {
  const Corpus& c = Corpus::Get();
  const std::string n = "crl_v2";
  // The bytes come from crl_defaults, while the expected values are still looked up under crl_v2.
  const Bytes der = c.File("crl_defaults");
  const std::vector<Bytes> parts = Children(der);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(OpensslVerifiesCrl(der, c.File("sub")));
  EXPECT_NE(Find(parts[0], FromHex("0603551d1c 0101ff")), std::string::npos);
  // Tag 81 with value 00 is onlyContainsUserCerts FALSE, and the 83 after it starts the next field
  // of the same extension.
  EXPECT_NE(Find(parts[0], FromHex("810100 83")), std::string::npos);
  EXPECT_NE(Find(parts[0], FromHex("840100")), std::string::npos);
  EXPECT_NE(Find(parts[0], FromHex("0603551d15 010100")), std::string::npos);

  CPKIXCertificateList crl(&out_);
  ASSERT_EQ(Decode(&crl, der), S_OK);
  const CPKIXTbsCertList& tbs = crl.tbsCertList;
  EXPECT_EQ(tbs.version, c.IntValue(n, "version"));
  // Compared with the file's own first part, not with the corpus value for crl_v2: the extra bytes
  // make the signed part differ although it reads the same.
  EXPECT_EQ(ToHex(B(crl.tbsEncoding)), ToHex(parts[0]));
  EXPECT_EQ(ToHex(B(tbs.issuerEncoding)), c.Value(n, "issuer"));
  EXPECT_EQ(tbs.thisUpdate.fileTime, FileTimeOf(c.IntValue(n, "thisupdate")));
  ExpectExtensions(c, n, "ext.", tbs.crlExtensions);
  ASSERT_EQ(tbs.revokedCertificates.Count(), c.IntValue(n, "entries"));
  for (uint32_t i = 0; i < tbs.revokedCertificates.Count(); i++) {
    std::string p = "entry." + std::to_string(i) + ".";
    SCOPED_TRACE(p);
    const CPKIXRevokedCertificate* entry = tbs.revokedCertificates.At(i);
    EXPECT_EQ(ToHex(B(entry->userCertificate)), c.Value(n, p + "serial"));
    ExpectExtensions(c, n, p + "ext.", entry->crlEntryExtensions);
  }
}

// Changes nothing but the table, so the same CRL bytes go through a codec without rows for CRL
// extensions.
class CrlsWithCertificateTable : public Crls {
 protected:
  WQPduFactoryRow* Table() override { return g_WQASN_CertificateTable; }
};

// A CRL's reasons mean nothing to the certificate table: kept undecoded.
TEST_F(CrlsWithCertificateTable, EntryExtensionsStayUndecoded) {
  CPKIXCertificateList crl(&out_);
  ASSERT_EQ(Decode(&crl, Corpus::Get().File("crl_indirect")), S_OK);
  const CPKIXRevokedCertificate* entry = crl.tbsCertList.revokedCertificates.At(0);
  // The first entry of crl_indirect has three extensions; the count is asserted because the loop
  // uses a fixed 3.
  ASSERT_EQ(entry->crlEntryExtensions.extensions.Count(), 3u);
  for (uint32_t i = 0; i < 3; i++) {
    const CPKIXExtension* e = entry->crlEntryExtensions.extensions.At(i);
    EXPECT_EQ(e->extnAppType, 0u);
    EXPECT_NE(dynamic_cast<CWQUnknownOpenType*>(e->extnValue), nullptr);
  }
}

// ---- CRLs made by hand -------------------------------------------------------------

Bytes Name(const std::string& cn) {
  // One RDN with a single common name, written as a PrintableString (tag 0x13), so the text has to
  // stay within that alphabet.
  return Seq({Set({Seq({Oid("550403"), Tlv(0x13, Text(cn))})})});
}
Bytes Sha256Rsa() { return Seq({Oid("2a864886f70d01010b"), FromHex("0500")}); }
Bytes Sha1Rsa() { return Seq({Oid("2a864886f70d010105"), FromHex("0500")}); }
// UTCTime has two year digits: 50 to 99 mean 19xx and 00 to 49 mean 20xx.
Bytes Utc(const std::string& t) { return Tlv(0x17, Text(t)); }
Bytes Extension(const std::string& oidHex, const Bytes& value) {
  // No critical flag is written, which means FALSE by default.
  return Seq({Oid(oidHex), Octets(value)});
}

// Each field is a complete encoding, or empty when the optional part is absent: an empty one adds
// no bytes to the SEQUENCE, so a test drops a part by clearing it. The object is cheap to copy and
// change, and Der() builds all lengths afresh.
struct HandCrl {
  // An encoded 1 means version 2, and the decoded object reports 2. Version 1 is written by
  // leaving the field out.
  Bytes version = FromHex("020101");
  Bytes innerAlgorithm = Sha256Rsa();
  // The two default dates sit on either side of the century rule: 49 is 2049, 50 is 1950. The
  // nextUpdate therefore lies before thisUpdate, and the decoder accepts that.
  Bytes thisUpdate = Utc("491231235959Z");
  Bytes nextUpdate = Utc("500101000000Z");
  Bytes revoked;
  Bytes extensions;
  Bytes outerAlgorithm = Sha256Rsa();
  // The leading 01 is the count of unused bits, so 256 octets carry 2048 - 1 bits.
  Bytes signature = Tlv(0x03, Cat({FromHex("01"), Bytes(256, 0xa4)}));  // 2047 bits

  Bytes Tbs() const {
    return Seq({version, innerAlgorithm, Name("Hand CA"), thisUpdate, nextUpdate, revoked,
                extensions});
  }
  Bytes Der() const { return Seq({Tbs(), outerAlgorithm, signature}); }
};

TEST_F(Crls, HandMadeCrlEdges) {
  HandCrl h;
  h.nextUpdate.clear();
  h.innerAlgorithm = Sha1Rsa();  // inner and outer differ: each keeps its own
  // The first serial needs its leading zero, since FF alone would be negative. The other two
  // entries share serial 7 and differ only in the date.
  h.revoked = Seq({Seq({FromHex("020200ff"), Utc("240101000000Z")}),
                   Seq({FromHex("020107"), Utc("240101000000Z")}),
                   Seq({FromHex("020107"), Utc("240102000000Z")})});
  Bytes der = h.Der();
  // An outside parser has to accept the bytes first, so a mistake in the builder is not taken for
  // a decoder result.
  ASSERT_TRUE(OpensslParses(der));
  CPKIXCertificateList crl(&out_);
  ASSERT_EQ(Decode(&crl, der), S_OK);
  const CPKIXTbsCertList& tbs = crl.tbsCertList;
  EXPECT_EQ(tbs.version, 2);
  // An absent nextUpdate reads as time 0, not as an error.
  EXPECT_EQ(tbs.nextUpdate.fileTime, 0u);
  EXPECT_EQ(tbs.thisUpdate.systemTime.wYear, 2049);
  EXPECT_EQ(tbs.thisUpdate.systemTime.wHour, 23);
  // The expected length is 2047 / 8 rounded down, which leaves out the last octet with its unused
  // bit.
  EXPECT_EQ(crl.signatureValue.length, 255u);
  EXPECT_EQ(tbs.signature.algorithmId, 110u);
  EXPECT_EQ(crl.signatureAlgorithm.algorithmId, 111u);
  ASSERT_EQ(tbs.revokedCertificates.Count(), 3u);
  EXPECT_EQ(ToHex(B(tbs.revokedCertificates.At(0)->userCertificate)), "00ff");
  EXPECT_EQ(ToHex(B(tbs.revokedCertificates.At(1)->userCertificate)), "07");
  EXPECT_EQ(ToHex(B(tbs.revokedCertificates.At(2)->userCertificate)), "07");
  // Day 2 shows that the repeated serial was neither merged nor reordered.
  EXPECT_EQ(tbs.revokedCertificates.At(2)->revocationDate.systemTime.wDay, 2);
  EXPECT_EQ(tbs.crlExtensions.extensions.Count(), 0u);

  // Version 1, no entries, a thisUpdate of 1950.
  HandCrl v1;
  v1.version.clear();
  v1.thisUpdate = Utc("500101000000Z");
  ASSERT_EQ(Decode(&crl, v1.Der()), S_OK);
  // tbs refers into crl, so it shows the second decode: version 2 became 1, three entries became
  // none, and the missing nextUpdate now has a date.
  EXPECT_EQ(tbs.version, 1);
  EXPECT_EQ(tbs.revokedCertificates.Count(), 0u);
  EXPECT_EQ(tbs.thisUpdate.systemTime.wYear, 1950);
  EXPECT_EQ(tbs.nextUpdate.systemTime.wYear, 1950);
}

TEST_F(Crls, ALaterDecodeReplacesTheExtensions) {
  HandCrl with;
  // Tag A0 is the explicit wrapper around the extension list. The value inside is a SEQUENCE whose
  // one field, tag 84, sets indirectCRL to TRUE.
  with.extensions = Tlv(0xA0, Seq({Extension("551d1c", FromHex("30038401ff"))}));
  CPKIXCertificateList crl(&out_);
  ASSERT_EQ(Decode(&crl, with.Der()), S_OK);
  ASSERT_EQ(crl.tbsCertList.crlExtensions.extensions.Count(), 1u);
  EXPECT_EQ(crl.tbsCertList.crlExtensions.extensions.At(0)->extnAppType, 611u);
  HandCrl without;
  ASSERT_EQ(Decode(&crl, without.Der()), S_OK);
  // The second CRL has no extension field at all, so the list must be emptied even though nothing
  // arrives to replace it.
  EXPECT_EQ(crl.tbsCertList.crlExtensions.extensions.Count(), 0u);
}

// One encoding that must be refused, with the exact error expected for it.
struct Rejected {
  const char* what;
  Bytes der;
  HRESULT code;
};

// A CRL whose decode fails keeps none of its exact bytes, nor anything of
// the CRL decoded before it.
TEST_F(Crls, RejectedCrlLeavesNoExactBytes) {
  HandCrl h;
  Bytes good = h.Der();
  // Every variant starts as a copy of the good CRL with one part changed, so the code returned can
  // be traced to that part.
  HandCrl badDate = h;
  badDate.thisUpdate = Utc("230229000000Z");
  HandCrl badEntryDate = h;
  badEntryDate.revoked = Seq({Seq({FromHex("020101"), Utc("241301000000Z")})});
  HandCrl badReason = h;
  badReason.revoked =
      Seq({Seq({FromHex("020101"), Utc("240101000000Z"), Seq({Extension("551d15", FromHex("0a010b"))})})});
  HandCrl noEntries = h;  // an empty SEQUENCE OF entries is DER, an empty list of extensions is not
  noEntries.extensions = Tlv(0xA0, FromHex("3000"));
  // Both impossible dates give E_INVALIDARG, whereas the other rows expect the runtime's own
  // codes. The last row changes a tag octet only, so all surrounding lengths stay right and the
  // tag is what gets refused.
  const Rejected cases[] = {
      {"thisUpdate February 29 2023", badDate.Der(), E_INVALIDARG},
      {"revocation date in month 13", badEntryDate.Der(), E_INVALIDARG},
      {"reason 11", badReason.Der(), E_WQASN_RT_CONSTRAINT},
      {"empty extension list", noEntries.Der(), E_WQASN_RT_CONSTRAINT},
      {"truncated", Bytes(good.begin(), good.end() - 1), E_WQASN_RT_TRUNCATED},
      {"trailing byte", Cat({good, FromHex("00")}), E_WQASN_RT_TRAILING},
      {"version 1 as a set", Swap(good, FromHex("020101"), FromHex("310101")), E_WQASN_RT_BAD_TAG},
  };
  for (const Rejected& r : cases) {
    SCOPED_TRACE(r.what);
    CPKIXCertificateList crl(&out_);
    // The object is filled first; on a new one the checks below would pass even if a failed decode
    // cleaned up nothing.
    ASSERT_EQ(Decode(&crl, good), S_OK);
    ASSERT_GT(crl.tbsEncoding.length, 0u);
    EXPECT_EQ(Decode(&crl, r.der), r.code);
    EXPECT_EQ(crl.tbsEncoding.length, 0u);
    EXPECT_EQ(crl.m_raw, nullptr);
    EXPECT_EQ(crl.signatureValue.length, 0u);
    // The nested objects are checked as well: clearing the outer fields alone would leave an
    // issuer or entries of the earlier CRL that look valid.
    const CPKIXTbsCertList& tbs = crl.tbsCertList;
    EXPECT_EQ(tbs.m_raw, nullptr);
    EXPECT_EQ(tbs.issuerEncoding.length, 0u);
    EXPECT_EQ(tbs.issuer.m_raw, nullptr);
    EXPECT_EQ(tbs.issuer.rdns.Count(), 0u);
    EXPECT_EQ(tbs.thisUpdate.fileTime, 0u);
    EXPECT_EQ(tbs.revokedCertificates.Count(), 0u);
    EXPECT_EQ(tbs.crlExtensions.extensions.Count(), 0u);
  }
}

}  // namespace

}  // namespace crl_test
