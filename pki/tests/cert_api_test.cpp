// The certificate object against certificates made by openssl (ca, req,
// x509): every value is compared with what openssl itself read from the
// same file when the corpus was made.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include <sys/time.h>

#include <gtest/gtest.h>

#include "foundation/wqstring.h"
#include "pki/certapi.h"
#include "pki/pkiblob.h"
#include "support/pkicorpus.h"

namespace cert_api_test {

using namespace pkitest;

namespace {

struct Decoded {
  Blob blob;
  WQComPtr<iCertApi> cert;
};

// Decodes the DER file <name>.der into a new object.
void DecodeFile(const std::string& file, Decoded* d) {
  Blob content(File(file));
  ASSERT_EQ(CCertApi::CreateInstance(d->cert.Put()), S_OK);
  // SetData keeps its own copy, so the local content may go away when this helper returns. With
  // Attach it would have to outlive the Decode.
  ASSERT_EQ(d->cert->SetData(content.Var()), S_OK);
  ASSERT_EQ(d->cert->Decode(), S_OK) << file;
}

// Takes over the string: it is freed here, so a caller must not use or free it afterwards.
std::string Text(WQBstr s) {
  std::string t = Narrow(s);
  WQBSTR_Free(s);
  return t;
}

// Like Text, but gives the bytes as hex and also expects the call that produced them to have
// returned S_OK.
std::string Take(HRESULT hr, WQBstr s) {
  EXPECT_EQ(hr, S_OK);
  std::string h = Hex(s);
  WQBSTR_Free(s);
  return h;
}

// openssl's long attribute names and the slots of the attribute table.
const std::map<std::string, int> kSlots = {
    {"name", 0},          {"countryName", 1},  {"organizationName", 2},
    {"organizationalUnitName", 3},             {"dnQualifier", 4},
    {"stateOrProvinceName", 5},                {"commonName", 6},
    {"serialNumber", 7},  {"localityName", 8}, {"title", 9},
    {"surname", 10},      {"givenName", 11},   {"initials", 12},
    {"pseudonym", 13},    {"generationQualifier", 14},
    {"emailAddress", 15}, {"domainComponent", -1},
};

// Attribute name and value pairs as openssl listed them (a multi-valued RDN
// comes as one line joined by " + ").
std::vector<std::pair<std::string, std::string>> OpensslAttributes(const std::string& entry,
                                                                   const std::string& which) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : Expected(entry, which)) {
    std::string rest = line;
    std::string name = rest.substr(0, rest.find('='));
    rest = rest.substr(rest.find('=') + 1);
    // The first pair of a line is split at a bare "=", the joined ones at " = ". The line "title=X
    // + surname = Y" first gives title with X, then leaves "surname = Y", which gives surname with
    // Y and ends the loop.
    for (;;) {
      size_t plus = rest.find(" + ");
      out.push_back({name, rest.substr(0, plus)});
      if (plus == std::string::npos) {
        break;
      }
      rest = rest.substr(plus + 3);
      name = rest.substr(0, rest.find(" = "));
      rest = rest.substr(rest.find(" = ") + 3);
    }
  }
  return out;
}

void ExpectAttributes(const std::string& entry, const std::string& which,
                      WQCertNameAttributes* table) {
  // The table is owned by this function from here on and is freed at the end, so callers pass it
  // once and drop it.
  ASSERT_NE(table, nullptr);
  std::vector<std::string> expected(WQCERT_ATTR_SLOTS);
  for (auto& [name, value] : OpensslAttributes(entry, which)) {
    // A name missing from the map is an error, while domainComponent is known but has slot -1 and
    // is skipped below.
    ASSERT_TRUE(kSlots.count(name)) << name;
    // The object model reads dnQualifier and serialNumber through the
    // two-character countryName type, so longer values drop out of the
    // name (name_short_fields shows the two slots with values that fit).
    bool dropped = (name == "dnQualifier" || name == "serialNumber") && value.size() != 2;
    // A serialNumber of "12345" leaves slot 7 empty, while one of "DE" would fill it. A dropped
    // value also does not overwrite an earlier one that fitted.
    if (kSlots.at(name) >= 0 && !dropped) {
      expected[kSlots.at(name)] = value;  // the last one of a type wins
    }
  }
  for (uint32_t i = 0; i < WQCERT_ATTR_SLOTS; i++) {
    EXPECT_EQ(Narrow(table->slot[i]), expected[i]) << entry << " " << which << " slot " << i;
    // A slot without a value must be a null pointer; an empty string would not do.
    EXPECT_EQ(table->slot[i] == nullptr, expected[i].empty()) << entry << " slot " << i;
  }
  WQCERT_FreeNameAttributes(table);
}

// Splits openssl's list at ", " and joins the bits of the words. "Digital Signature, Key
// Encipherment" gives 0x008 | 0x080 = 0x088. An unknown word fails the test but adds no bit, so
// the remaining words are still read.
uint32_t MaskOf(const std::string& opensslText) {
  static const std::map<std::string, uint32_t> kBits = {
      {"Digital Signature", 0x008}, {"Non Repudiation", 0x100}, {"Key Encipherment", 0x080},
      {"Data Encipherment", 0x002}, {"Key Agreement", 0x020},   {"Certificate Sign", 0x040},
      {"CRL Sign", 0x001},          {"Encipher Only", 0x010},   {"Decipher Only", 0x004}};
  uint32_t mask = 0;
  std::string rest = opensslText;
  while (!rest.empty()) {
    size_t comma = rest.find(", ");
    std::string word = rest.substr(0, comma);
    EXPECT_TRUE(kBits.count(word)) << word;
    mask |= kBits.count(word) ? kBits.at(word) : 0;
    rest = comma == std::string::npos ? "" : rest.substr(comma + 2);
  }
  return mask;
}

// Turns openssl's purpose list into comma-joined OIDs in the same order. A word without an entry
// passes through unchanged, which fits purposes that openssl prints as a dotted OID: "Code
// Signing, 1.2.3" becomes "1.3.6.1.5.5.7.3.3,1.2.3".
std::string EkuOids(const std::string& opensslText) {
  static const std::map<std::string, std::string> kOids = {
      {"TLS Web Server Authentication", "1.3.6.1.5.5.7.3.1"},
      {"TLS Web Client Authentication", "1.3.6.1.5.5.7.3.2"},
      {"Code Signing", "1.3.6.1.5.5.7.3.3"},
      {"E-mail Protection", "1.3.6.1.5.5.7.3.4"},
      {"Time Stamping", "1.3.6.1.5.5.7.3.8"},
      {"OCSP Signing", "1.3.6.1.5.5.7.3.9"}};
  std::string out, rest = opensslText;
  while (!rest.empty()) {
    size_t comma = rest.find(", ");
    std::string word = rest.substr(0, comma);
    out += (out.empty() ? "" : ",") + (kOids.count(word) ? kOids.at(word) : word);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 2);
  }
  return out;
}

// The display names the name certificates must give.
const std::map<std::string, std::string> kDisplayNames = {
    {"name_sn_gn", "Doe Jane"},          {"name_sn", "Doe"},
    {"name_gn_ou", "Unit"},              {"name_o", "Only Organisation"},
    {"name_c", "unrecognized name"},     {"name_email", "only@vyr.test"},
    {"name_two_cn", "Second Name"},      {"name_multi", "Multi"},
    {"name_utf8", "J\xC3\xBCrgen \xC3\x9Cmlaut \xE2\x82\xAC"},
    {"name_all", "All Fields"},           {"name_short_fields", "Short Fields"},
};

}  // namespace

// Every certificate of the corpus: the values openssl read from it.
TEST(CertApi, EveryCorpusCertificateGivesWhatOpensslRead) {
  std::vector<std::string> entries = CertificateEntries();
  // Without a lower bound, an empty or shortened corpus would pass the loop below with little or
  // nothing checked.
  ASSERT_GE(entries.size(), 40u);
  for (const std::string& n : entries) {
    SCOPED_TRACE(n);
    Decoded d;
    DecodeFile(n + ".der", &d);
    iCertApi* c = d.cert.Get();

    int32_t version = 0;
    EXPECT_EQ(c->GetVersion(&version), S_OK);
    EXPECT_EQ(version, std::stoi(Expect(n, "version")));

    // openssl shows the serial without the sign byte.
    WQBstr serial = nullptr;
    // The call stands in its own statement because the order in which function arguments are
    // evaluated is not fixed. Inside Take's argument list, serial could be read before the getter
    // had set it.
    HRESULT got = c->GetSerialNumber(&serial);
    std::string hex = Take(got, serial);
    std::string opensslSerial = Expect(n, "serial");
    // DER puts a zero byte before a positive number whose top bit is set. So "00A1" is cut to
    // "A1", but "007F" would be left alone and show up as a difference, since its zero byte is not
    // needed.
    if (hex.size() > 2 && hex.compare(0, 2, "00") == 0 && hex[2] >= '8') {
      hex = hex.substr(2);
    }
    EXPECT_EQ(hex, opensslSerial);

    WQFileTime notBefore = 0, notAfter = 0;
    EXPECT_EQ(c->GetValidity(&notBefore, &notAfter), S_OK);
    EXPECT_EQ(notBefore, FileTimeOf(Expect(n, "notBefore")));
    EXPECT_EQ(notAfter, FileTimeOf(Expect(n, "notAfter")));

    WQCertNameAttributes* table = nullptr;
    EXPECT_EQ(c->GetSubjectAttributes(&table), S_OK);
    ExpectAttributes(n, "subject", table);
    table = nullptr;
    EXPECT_EQ(c->GetIssuerAttributes(&table), S_OK);
    ExpectAttributes(n, "issuer", table);

    WQBstr name = nullptr;
    EXPECT_EQ(c->GetSubjectName(&name), S_OK);
    // The special cases have their display name in the table. For the other certificates it is the
    // last commonName, or empty text when there is none.
    if (kDisplayNames.count(n)) {
      EXPECT_EQ(Text(name), kDisplayNames.at(n));
    } else {
      std::string lastCn;
      for (auto& [type, value] : OpensslAttributes(n, "subject")) {
        // Overwriting on each match makes the last commonName win.
        lastCn = type == "commonName" ? value : lastCn;
      }
      EXPECT_EQ(Text(name), lastCn);
    }
    name = nullptr;
    EXPECT_EQ(c->GetIssuerName(&name), S_OK);
    std::string issuerCn;
    // Issuers have no table of special cases; the last commonName is expected throughout.
    for (auto& [type, value] : OpensslAttributes(n, "issuer")) {
      issuerCn = type == "commonName" ? value : issuerCn;
    }
    EXPECT_EQ(Text(name), issuerCn);

    // Starts with bits set, so the 0 expected without the extension must have been written by the
    // getter itself.
    uint32_t mask = 0xFFFF;
    if (HasExpected(n, "keyUsage")) {
      EXPECT_EQ(c->GetKeyUsage(&mask), S_OK);
      EXPECT_EQ(mask, MaskOf(Expect(n, "keyUsage")));
    } else {
      EXPECT_EQ(c->GetKeyUsage(&mask), S_FALSE);
      EXPECT_EQ(mask, 0u);
    }

    wchar_t** purposes = nullptr;
    uint32_t count = 0;
    // The caller owns both the array and each string in it, all released with free. They are
    // joined and released before the comparison, so a mismatch leaks nothing.
    HRESULT hr = c->GetExtendedKeyUsages(&purposes, &count);
    std::string oids;
    for (uint32_t i = 0; i < count; i++) {
      oids += (i ? "," : "") + Narrow(purposes[i]);
      free(purposes[i]);
    }
    free(purposes);
    if (HasExpected(n, "extendedKeyUsage")) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(oids, EkuOids(Expect(n, "extendedKeyUsage")));
    } else {
      EXPECT_EQ(hr, S_FALSE);
      EXPECT_EQ(count, 0u);
    }

    // Signature algorithm and scheme: kind 1 and the hash id of the
    // algorithm openssl names; MD5 for any other algorithm.
    static const std::map<std::string, std::pair<int32_t, int32_t>> kSig = {
        {"md5WithRSAEncryption", {10, 1}},
        {"ecdsa-with-SHA256", {-99, 1}},
        {"sha1WithRSAEncryption", {11, 2}},
        {"sha256WithRSAEncryption", {12, 3}},
        {"sha512WithRSAEncryption", {13, 4}}};
    int32_t algorithm = 0, kind = 0, hashId = 0;
    // Ends the test on an algorithm without an entry, before at() below would throw.
    ASSERT_TRUE(kSig.count(Expect(n, "sigalg")));
    EXPECT_EQ(c->GetSignatureAlgorithm(&algorithm), S_OK);
    EXPECT_EQ(c->GetSignatureScheme(&kind, &hashId), S_OK);
    // The first number of a pair is the algorithm, the second the hash id. An ECDSA certificate
    // expects -99 as its algorithm, the same value the key algorithm has below for a key that is
    // not RSA.
    EXPECT_EQ(algorithm, kSig.at(Expect(n, "sigalg")).first);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(hashId, kSig.at(Expect(n, "sigalg")).second);

    int32_t keyAlgorithm = 0;
    EXPECT_EQ(c->GetPublicKeyAlgorithm(&keyAlgorithm), S_OK);
    WQBstr modulus = nullptr, exponent = nullptr;
    if (Expect(n, "keyalg") == "rsaEncryption") {
      EXPECT_EQ(keyAlgorithm, 8);
      EXPECT_EQ(c->GetRsaPublicKey(&modulus, &exponent), S_OK);
      EXPECT_EQ(Hex(modulus), Expect(n, "modulus"));
      // The exponent 65537 as three big-endian bytes.
      EXPECT_EQ(Hex(exponent), "010001");
    } else {
      EXPECT_EQ(keyAlgorithm, -99);
      // A key of another type is no decoding error: the certificate decodes, and only this getter
      // refuses.
      EXPECT_EQ(c->GetRsaPublicKey(&modulus, &exponent), E_WQASN_UNSUPPORTED_KEY_TYPE);
    }
    WQBSTR_Free(modulus);
    WQBSTR_Free(exponent);

    // The subject encoding as kept by the name and by the signed part agree.
    WQBstr subject = nullptr, subjectDer = nullptr;
    // Two getters reach the same bytes by different routes. The check for non-empty text below
    // keeps two empty results from counting as agreement.
    EXPECT_EQ(c->GetSubjectEncoding(&subject), S_OK);
    EXPECT_EQ(c->GetSubjectDer(&subjectDer), S_OK);
    EXPECT_EQ(Hex(subject), Hex(subjectDer));
    EXPECT_FALSE(Hex(subject).empty());
    WQBSTR_Free(subject);
    WQBSTR_Free(subjectDer);
  }
}

// The signed part and the signature are the exact bytes: openssl verifies
// them with the CA's key, and an altered byte fails.
TEST(CertApi, SignedPartAndSignatureVerifyWithTheIssuerKey) {
  Bytes caDer = File("ca.der");
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a separate variable.
  const unsigned char* p = caDer.data();
  X509* ca = d2i_X509(nullptr, &p, static_cast<long>(caDer.size()));
  ASSERT_NE(ca, nullptr);
  // The key is borrowed from ca and must not be freed. That is why ca itself is released only
  // after the loop.
  EVP_PKEY* key = X509_get0_pubkey(ca);
  // The CA certificate is in the list too, as it is signed with its own key.
  for (const char* n : {"plain", "sha1", "sha512", "md5", "v1", "ca"}) {
    SCOPED_TRACE(n);
    Decoded d;
    DecodeFile(std::string(n) + ".der", &d);
    WQBstr tbs = nullptr, signature = nullptr;
    ASSERT_EQ(d.cert->GetSignedPart(&tbs), S_OK);
    ASSERT_EQ(d.cert->GetSignature(&signature), S_OK);
    // Maps the hash ids of GetSignatureScheme to openssl's digests, so the check also fails if the
    // reported id does not match the signature.
    static const std::map<int32_t, const EVP_MD*> kMd = {
        {1, EVP_md5()}, {2, EVP_sha1()}, {3, EVP_sha256()}, {4, EVP_sha512()}};
    int32_t kind = 0, hashId = 0;
    d.cert->GetSignatureScheme(&kind, &hashId);
    Bytes signed_ = ToBytes(tbs);
    Bytes sig = ToBytes(signature);
    // The unaltered round has to come first, because the flipped bit stays in signed_.
    for (int altered = 0; altered < 2; altered++) {
      if (altered) {
        signed_[signed_.size() / 2] ^= 1;
      }
      // Each round gets a fresh context, since a verification is started and finished in one.
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, kMd.at(hashId), nullptr, key), 1);
      // openssl returns 1 for a match and 0 for a signature that does not match. Other values mean
      // a different error, so the altered round cannot pass by a mere failure of the call.
      EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), signed_.data(), signed_.size()),
                altered ? 0 : 1);
      EVP_MD_CTX_free(ctx);
    }
    WQBSTR_Free(tbs);
    WQBSTR_Free(signature);
  }
  X509_free(ca);
}

// Usage verdicts: extensions in certificate order first, then the period.
TEST(CertApi, WrappingAndSignatureVerdicts) {
  // One line of expectations per certificate: the first two verdicts belong to the calls with 0, 0
  // and the last two to the calls with 1, 1.
  struct Row {
    const char* cert;
    HRESULT wrap, signature;                // validity checked, not relaxed
    HRESULT wrapRelaxed, signatureRelaxed;  // validity skipped, relaxed
  };
  const HRESULT ok = S_OK;
  const HRESULT critical = S_WQASN_CERT_WITH_UNSUPPORTED_CRITICAL_EXTENSION;
  const HRESULT authority = S_WQASN_CERT_IS_AN_AUTHORITY;
  const HRESULT noWrap = S_WQASN_CERT_USAGES_DENY_WRAPPING;
  const HRESULT noSign = S_WQASN_CERT_USAGES_DENY_SIGNATURE;
  // The row deny_then_unknown shows the order. Its key usage comes first and stops wrapping with
  // noWrap, while the signature check passes it and meets the unknown critical extension. Relaxed
  // checks skip the usage denial, so both then end at the critical extension. Relaxing also lifts
  // the authority verdict, but never the critical one.
  const Row rows[] = {
      {"v1", ok, ok, ok, ok},
      {"plain", ok, ok, ok, ok},
      {"wrap", ok, ok, ok, ok},
      {"ca", authority, authority, ok, ok},
      {"ca_leaf", authority, authority, ok, ok},
      {"expired", S_WQASN_CERT_NOT_VALID_ANYMORE, S_WQASN_CERT_NOT_VALID_ANYMORE, ok, ok},
      {"notyet", S_WQASN_CERT_NOT_VALID_YET, S_WQASN_CERT_NOT_VALID_YET, ok, ok},
      {"crit_unknown", critical, critical, critical, critical},
      {"plain_unknown", ok, ok, ok, ok},
      {"deny_then_unknown", noWrap, critical, critical, critical},
      {"ku_digitalSignature", noWrap, ok, ok, ok},
      {"ku_keyEncipherment", ok, noSign, ok, ok},
      {"ku_nonRepudiation", noWrap, noSign, ok, ok},
      {"ku_decipherOnly", noWrap, noSign, ok, ok},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cert);
    Decoded d;
    DecodeFile(std::string(r.cert) + ".der", &d);
    int32_t usable = -1;
    EXPECT_EQ(d.cert->CheckWrappingUsage(0, 0, &usable), r.wrap);
    // Each verdict other than S_OK must come with usable 0, so the flag alone is enough to decide.
    EXPECT_EQ(usable, r.wrap == ok ? 1 : 0);
    EXPECT_EQ(d.cert->CheckSignatureUsage(0, 0, &usable), r.signature);
    EXPECT_EQ(usable, r.signature == ok ? 1 : 0);
    // The first argument skips the validity period, the second relaxes the usage rules.
    EXPECT_EQ(d.cert->CheckWrappingUsage(1, 1, &usable), r.wrapRelaxed);
    EXPECT_EQ(usable, r.wrapRelaxed == ok ? 1 : 0);
    EXPECT_EQ(d.cert->CheckSignatureUsage(1, 1, &usable), r.signatureRelaxed);
    EXPECT_EQ(usable, r.signatureRelaxed == ok ? 1 : 0);
  }
}

TEST(CertApi, ExtensionGetters) {
  Decoded ca, plain, sub, v1, unknown, plainUnknown;
  DecodeFile("ca.der", &ca);
  DecodeFile("plain.der", &plain);
  DecodeFile("ca_leaf.der", &sub);
  DecodeFile("v1.der", &v1);
  DecodeFile("crit_unknown.der", &unknown);
  DecodeFile("plain_unknown.der", &plainUnknown);

  int32_t cA = -1, pathLength = -1;
  EXPECT_EQ(ca.cert->GetBasicConstraints(&cA, &pathLength), S_OK);
  EXPECT_EQ(cA, 1);
  EXPECT_EQ(sub.cert->GetBasicConstraints(&cA, &pathLength), S_OK);
  EXPECT_EQ(pathLength, 2);
  // pathLength still holds the 2 checked just above, so the 0 expected now shows that the getter
  // clears its out values when the extension is absent.
  EXPECT_EQ(v1.cert->GetBasicConstraints(&cA, &pathLength), S_FALSE);
  EXPECT_EQ(cA, 0);
  EXPECT_EQ(pathLength, 0);

  // The leaf's authority key id is the CA's subject key id.
  WQBstr ski = nullptr, aki = nullptr;
  EXPECT_EQ(ca.cert->GetSubjectKeyId(&ski), S_OK);
  EXPECT_EQ(plain.cert->GetAuthorityKeyId(&aki), S_OK);
  // 40 hex digits are 20 bytes, the length of a SHA-1 digest.
  EXPECT_EQ(Hex(ski).size(), 40u);
  EXPECT_EQ(Hex(ski), Hex(aki));
  WQBSTR_Free(ski);
  WQBSTR_Free(aki);
  // A marker that is never followed or freed. It shows that the getter sets the variable to null
  // along with S_FALSE.
  aki = reinterpret_cast<WQBstr>(1);
  EXPECT_EQ(v1.cert->GetAuthorityKeyId(&aki), S_FALSE);
  EXPECT_EQ(aki, nullptr);

  uint32_t critical = 7;
  EXPECT_EQ(unknown.cert->GetOtherExtensionCritical(&critical), S_OK);
  EXPECT_EQ(critical, 1u);
  EXPECT_EQ(plainUnknown.cert->GetOtherExtensionCritical(&critical), S_OK);
  EXPECT_EQ(critical, 0u);
  // The six getters share one signature, so one loop can call them through member pointers. A
  // version 1 certificate has no extensions, so each must return S_FALSE and replace the 7 with 0.
  for (auto get : {&iCertApi::GetNameConstraintsCritical, &iCertApi::GetCertificatePoliciesCritical,
                   &iCertApi::GetPolicyConstraintsCritical, &iCertApi::GetPolicyMappingsCritical,
                   &iCertApi::GetInhibitAnyPolicyCritical, &iCertApi::GetOtherExtensionCritical}) {
    critical = 7;
    EXPECT_EQ((v1.cert.Get()->*get)(&critical), S_FALSE);
    EXPECT_EQ(critical, 0u);
  }

  // No certificate carries the identity texts, so nothing compares by them.
  WQBstr first = reinterpret_cast<WQBstr>(1), second = reinterpret_cast<WQBstr>(1);
  EXPECT_EQ(plain.cert->GetIdentityStrings(&first, &second), S_OK);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  int same = 5;
  // The failing call must leave the result variable alone, so same keeps its 5.
  EXPECT_EQ(WQPKI_SameCertificateIdentity(plain.cert.Get(), ca.cert.Get(), &same), E_NOTFOUND);
  EXPECT_EQ(same, 5);
  EXPECT_EQ(WQPKI_SameCertificateIdentity(nullptr, ca.cert.Get(), &same), E_INVALIDARG);
}

TEST(CertApi, DisplayNameLeavesAGivenStringWhenNothingFits) {
  Decoded d;
  DecodeFile("name_c.der", &d);
  WQBstr kept = WQBSTR_Alloc(L"kept");
  // A second variable is passed so that kept still holds the original pointer for the comparison.
  // The name "unrecognized name" expected from this certificate elsewhere appears only when the
  // variable starts as null.
  WQBstr name = kept;
  EXPECT_EQ(d.cert->GetSubjectName(&name), S_OK);
  EXPECT_EQ(name, kept);
  // name and kept are the same string here, so it is freed once.
  WQBSTR_Free(kept);
}

// Attach reads the caller's variable at Decode time, SetData a copy.
// An OpenSSL-made self-signed certificate valid from a day before
// notAfter up to notAfter (seconds since 1970).
Bytes CertificateEndingAt(time_t notAfter) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  X509* cert = X509_new();
  // Versions are counted from zero in the encoding, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  ASN1_TIME_set(X509_getm_notBefore(cert), notAfter - 86400);
  ASN1_TIME_set(X509_getm_notAfter(cert), notAfter);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Edge"), -1, -1, 0);
  // Issuer and subject are the same name, and the signature below uses the certificate's own key,
  // which makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // Signing comes last because the signature covers all the fields set above; a later change would
  // make it invalid.
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  // With a null der, i2d_X509 allocates the buffer itself, and it must go back through
  // OPENSSL_free. A negative length means failure and gives an empty result below.
  const int n = i2d_X509(cert, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The validity check works at the certificates' own resolution, the second:
// a notAfter equal to the current second is still inside the period, the
// second before it is not.
TEST(CertApi, ValidityEndsAfterTheSecondOfNotAfter) {
  // With the clock at 1000, offset 0 gives a notAfter of 1000, which is still valid, and offset -1
  // gives 999, which has ended.
  const struct {
    time_t offset;  // notAfter minus now
    HRESULT verdict;
  } cases[] = {{0, S_OK}, {-1, S_WQASN_CERT_NOT_VALID_ANYMORE}, {1, S_OK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // Made and checked within one second of the clock; a tick in between
    // makes another try. The clock read is the check's own: time() may lag
    // it by a tick, so a check in the next second could look like this one.
    const auto clockNow = [] {
      timeval tv{};
      gettimeofday(&tv, nullptr);
      return static_cast<time_t>(tv.tv_sec);
    };
    for (int attempt = 0; attempt < 20; ++attempt) {
      const time_t now = clockNow();
      // The certificate is made anew in each try, because its notAfter depends on the second just
      // read.
      Blob der(CertificateEndingAt(now + c.offset));
      WQComPtr<iCertApi> cert;
      ASSERT_EQ(CCertApi::CreateInstance(cert.Put()), S_OK);
      ASSERT_EQ(cert->SetData(der.Var()), S_OK);
      ASSERT_EQ(cert->Decode(), S_OK);
      int32_t usable = 9;
      // The period is checked while the usage rules are relaxed, so the verdict depends on the
      // dates.
      const HRESULT verdict = cert->CheckWrappingUsage(0, 1, &usable);
      // If the second changed, the verdict may belong to either one, so it is thrown away and not
      // compared.
      if (clockNow() != now) {
        continue;
      }
      EXPECT_EQ(verdict, c.verdict);
      EXPECT_EQ(usable, c.verdict == S_OK ? 1 : 0);
      break;
    }
  }
}

TEST(CertApi, AttachSetDataAndBadInput) {
  WQComPtr<iCertApi> cert;
  ASSERT_EQ(CCertApi::CreateInstance(cert.Put()), S_OK);
  EXPECT_EQ(CCertApi::CreateInstance(nullptr), E_INVALIDARG);

  Blob der(File("plain.der"));
  Blob copySource(File("wrap.der"));
  EXPECT_EQ(cert->SetData(copySource.Var()), S_OK);
  // The source is cleared before Decode. That decoding still works and GetData still matches the
  // file shows that SetData took a copy.
  copySource.Reset();
  EXPECT_EQ(cert->Decode(), S_OK);
  EXPECT_EQ(Hex(cert->GetData()), Hex(File("wrap.der")));
  WQBstr nothing = nullptr;
  // SetData takes the address of a variable, so there are two kinds of nothing, a null variable
  // and a null address, and both are refused.
  EXPECT_EQ(cert->SetData(&nothing), E_INVALIDARG);
  EXPECT_EQ(cert->SetData(nullptr), E_INVALIDARG);

  EXPECT_EQ(cert->Attach(der.Var()), S_OK);
  // Attach drops the copy held since SetData, so GetData has nothing to give. From here der must
  // stay alive while the object reads from it.
  EXPECT_EQ(cert->GetData(), nullptr);
  EXPECT_EQ(cert->Probe(), S_OK);
  EXPECT_EQ(cert->Decode(), S_OK);
  WQBstr name = nullptr;
  cert->GetSubjectName(&name);
  EXPECT_EQ(Text(name), "Plain Leaf");

  // Other structures and broken bytes are invalid files; a failed decode
  // leaves an empty certificate.
  for (const char* other : {"p7_one.der", "p12_3des.p12", "rsa_pkcs1.der", "plain.pem"}) {
    SCOPED_TRACE(other);
    // b ends with each round, so the object must be attached to something else before it is probed
    // or decoded again.
    Blob b(File(other));
    cert->Attach(b.Var());
    // Probe already refuses these inputs, before any Decode. The PEM file fails as well: only the
    // binary form is accepted.
    EXPECT_EQ(cert->Probe(), E_WQASN_INVALID_FILE);
    EXPECT_EQ(cert->Decode(), E_WQASN_INVALID_FILE);
  }
  Bytes cut = File("plain.der");
  // One missing byte is enough, as the outer DER length then reaches past the end of the data.
  cut.resize(cut.size() - 1);
  Blob truncated(cut);
  cert->Attach(truncated.Var());
  EXPECT_EQ(cert->Decode(), E_WQASN_INVALID_FILE);
  int32_t version = -1;
  cert->GetVersion(&version);
  // The version starts at -1 here, so the 0 is written by the getter and shows the emptied
  // certificate.
  EXPECT_EQ(version, 0);
  WQBstr encoding = nullptr;
  // Getters do not agree on an empty certificate: the version is given as 0, while the subject
  // encoding is an error.
  EXPECT_EQ(cert->GetSubjectEncoding(&encoding), E_WQASN_INVALID_CONTENT);
  EXPECT_EQ(cert->GetSubjectEncoding(nullptr), E_INVALIDARG);

  Blob empty;
  cert->Attach(empty.Var());
  // Empty input is not treated as a broken file: both Probe and Decode accept it.
  EXPECT_EQ(cert->Probe(), S_OK);
  EXPECT_EQ(cert->Decode(), S_OK);

  int32_t tag = -1;
  EXPECT_EQ(cert->GetTag(&tag), S_OK);
  // The tag is still 0 after all the decoding above, so only SetTag changes it.
  EXPECT_EQ(tag, 0);
  cert->SetTag(42);
  cert->GetTag(&tag);
  EXPECT_EQ(tag, 42);
  EXPECT_EQ(cert->GetTag(nullptr), E_INVALIDARG);

  void* self = nullptr;
  // WQIID_NULL gives the implementing object itself, with a reference of its own that has to be
  // released. The void pointer must be cast to CCertApi, the type it was made from, and not to the
  // interface.
  EXPECT_EQ(cert->QueryInterface(WQIID_NULL, &self), S_OK);
  static_cast<CCertApi*>(self)->Release();
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(cert->QueryInterface(WQIID_Main(0x61), &other), E_NOINTERFACE);
  // A refused query must also clear the out pointer, so the marker 1 is gone.
  EXPECT_EQ(other, nullptr);
}

}  // namespace cert_api_test
