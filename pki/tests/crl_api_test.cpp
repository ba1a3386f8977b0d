// The CRL object over CRLs made by `openssl ca -gencrl` and python3
// cryptography, checked against what `openssl crl -text` read from them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "pki/asnobject.h"
#include "pki/certapi.h"
#include "pki/crlapi.h"
#include "support/pkicorpus.h"
#include "testenv.h"

namespace crl_api_test {

namespace {

using pkitest::Blob;
using pkitest::Bytes;

// Decodes CRL fixtures through iCrlApi and compares the answers with openssl's saved text output
// and with separate DER files. The Crl struct attaches and decodes one fixture on construction and
// wraps the getters, so tests work with plain bytes and strings. Revocation is asked by serial and
// issuer together, both as encoded bytes, which is why the helpers rebuild the exact INTEGER
// content. Malformed input is tested without Crl, because its constructor expects decoding to
// succeed.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string OpensslText(const std::string& name) { return vyrtest::ReadFile(pkitest::Path("crl/" + name + ".txt")); }

// The serials openssl lists, as the INTEGER content bytes a certificate
// object hands out (a leading zero when the top bit is set).
std::vector<Bytes> RevokedSerials(const std::string& text) {
  std::vector<Bytes> serials;
  std::regex line("Serial Number: ([0-9A-F]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    std::string hex = (*it)[1];
    // Bytes need two digits each, so an odd count gets a zero in front: "5" becomes "05".
    if (hex.size() % 2) {
      hex = "0" + hex;
    }
    Bytes bytes = pkitest::FromHex(hex);
    // DER integers are signed, so a set top bit needs a zero byte before it: FF becomes 00 FF,
    // while 7F stays as it is.
    if (bytes[0] & 0x80) {
      bytes.insert(bytes.begin(), 0);
    }
    serials.push_back(bytes);
  }
  return serials;
}

// Starts 16 characters on, just past the label, and gathers hex digits to the end of the text,
// skipping colons and white space. This works only while the signature is the last thing in the
// text.
Bytes SignatureFromText(const std::string& text) {
  size_t at = text.find("Signature Value:");
  std::string hex;
  for (size_t i = at + 16; i < text.size(); i++) {
    if (isxdigit(static_cast<unsigned char>(text[i]))) {
      hex += static_cast<char>(toupper(text[i]));
    }
  }
  return pkitest::FromHex(hex);
}

// Member order matters: der is initialised before blob, which is built from it. The destructor
// body releases api first, while blob and der still exist.
struct Crl {
  explicit Crl(const std::string& name) : der(pkitest::File("crl/" + name + ".der")), blob(der) {
    EXPECT_EQ(CCrlApi::CreateInstance(&api), S_OK);
    api->Attach(blob.Var());
    EXPECT_EQ(api->Decode(), S_OK);
  }
  ~Crl() { api->Release(); }
  // Starts from -1, so an answer that was never written cannot pass for 0 or 1.
  int32_t Revoked(const Bytes& serial, const Bytes& issuer) {
    Blob s(serial), i(issuer);
    int32_t revoked = -1;
    EXPECT_EQ(api->IsRevoked(s.Get(), i.Get(), &revoked), S_OK);
    return revoked;
  }
  Bytes IssuerDer() {
    WQBstr der = nullptr;
    EXPECT_EQ(api->GetIssuerDer(&der), S_OK);
    Bytes bytes = pkitest::ToBytes(der);
    WQBSTR_Free(der);
    return bytes;
  }
  std::string IssuerName() {
    WQBstr name = nullptr;
    EXPECT_EQ(api->GetIssuerName(&name), S_OK);
    std::string text = name != nullptr ? pkitest::Narrow(name) : "<none>";
    WQBSTR_Free(name);
    return text;
  }
  int32_t Indirect() {
    int32_t indirect = -1;
    EXPECT_EQ(api->IsIndirectCrl(&indirect), S_OK);
    return indirect;
  }
  Bytes der;
  Blob blob;
  iCrlApi* api = nullptr;
};

TEST(CrlApi, OpensslCrlAnswersAsOpensslReadsIt) {
  Crl crl("crl_ca");
  std::string text = OpensslText("crl_ca");
  std::vector<Bytes> serials = RevokedSerials(text);
  ASSERT_EQ(serials.size(), 3u);
  Bytes issuer = crl.IssuerDer();
  for (const Bytes& serial : serials) {
    EXPECT_EQ(crl.Revoked(serial, issuer), 1) << pkitest::Hex(serial);
    Bytes otherIssuer = issuer;
    // Flipping one bit in the last byte gives an issuer of equal length that differs. A listed
    // serial must not count as revoked under it.
    otherIssuer.back() ^= 1;
    EXPECT_EQ(crl.Revoked(serial, otherIssuer), 0);
  }
  // 0xFF is encoded 00 FF: without the leading zero it is another serial.
  EXPECT_EQ(crl.Revoked(pkitest::FromHex("00FF"), issuer), 1);
  EXPECT_EQ(crl.Revoked(pkitest::FromHex("FF"), issuer), 0);
  EXPECT_EQ(crl.Revoked(pkitest::FromHex("001234"), issuer), 0);
  EXPECT_EQ(crl.Revoked(pkitest::FromHex("1235"), issuer), 0);

  // The issuer certificate's own subject encoding is the CRL's issuer.
  iAsnObject* ca = nullptr;
  ASSERT_EQ(WQPKI_CreateAsnObject(&ca), S_OK);
  ASSERT_EQ(ca->LoadFile(Wide(pkitest::Path("crl/crl_ca_issuer.der")).c_str(), 1, 1), S_OK);
  iCertApi* cert = nullptr;
  ASSERT_EQ(ca->GetCertApi(&cert), S_OK);
  WQBstr subject = nullptr;
  ASSERT_EQ(cert->GetSubjectDer(&subject), S_OK);
  EXPECT_EQ(pkitest::ToBytes(subject), issuer);
  WQBSTR_Free(subject);
  ca->Release();

  EXPECT_EQ(crl.IssuerName(), "Store Test CRL Issuer");
  EXPECT_EQ(crl.Indirect(), 1);
  WQBstr signature = nullptr;
  ASSERT_EQ(crl.api->GetSignature(&signature), S_OK);
  EXPECT_EQ(pkitest::Hex(signature), pkitest::Hex(SignatureFromText(text)));
  WQBSTR_Free(signature);
  int32_t kind = 0, hash = 0;
  ASSERT_EQ(crl.api->GetSignatureScheme(&kind, &hash), S_OK);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(hash, 3);  // sha256WithRSAEncryption
}

TEST(CrlApi, SignedPartIsTheTbsCertListAsReceived) {
  Crl crl("crl_ca");
  WQBstr tbs = nullptr;
  ASSERT_EQ(crl.api->GetSignedPart(&tbs), S_OK);
  Bytes part = pkitest::ToBytes(tbs);
  WQBSTR_Free(tbs);
  // CertificateList ::= SEQUENCE { tbsCertList, ... }: the TBS starts right
  // after the outer header.
  size_t header = (crl.der[1] & 0x80) ? 2 + (crl.der[1] & 0x7F) : 2;
  // Strictly greater, because the signature algorithm and the signature follow the signed part.
  ASSERT_GT(crl.der.size(), header + part.size());
  EXPECT_EQ(Bytes(crl.der.begin() + header, crl.der.begin() + header + part.size()), part);
  // 0x30 is the SEQUENCE tag, so the part includes its own header; a signature check needs those
  // bytes too.
  EXPECT_EQ(part[0], 0x30);
}

TEST(CrlApi, EmptyListAndIssuerDisplayNames) {
  Crl empty("crl_empty");
  EXPECT_EQ(OpensslText("crl_empty").find("No Revoked Certificates") != std::string::npos, true);
  Bytes issuer = empty.IssuerDer();
  EXPECT_EQ(empty.Revoked(pkitest::FromHex("1234"), issuer), 0);
  // An empty serial is answered with "not revoked" and is not an error.
  EXPECT_EQ(empty.Revoked(Bytes{}, issuer), 0);
  EXPECT_EQ(empty.Indirect(), 0);

  Crl notIndirect("crl_idp_false");
  EXPECT_EQ(notIndirect.Indirect(), 0);
  EXPECT_EQ(notIndirect.IssuerName(), "Korvo Test");  // only C and O

  Crl country("crl_country_only");
  WQBstr name = nullptr;
  // With only a country there is nothing to display. The call still succeeds, so callers must
  // check for null.
  ASSERT_EQ(country.api->GetIssuerName(&name), S_OK);
  EXPECT_EQ(name, nullptr);
}

TEST(CrlApi, EntriesOfAnIndirectCrlNameTheirIssuer) {
  Crl crl("crl_entry_issuer");
  EXPECT_NE(OpensslText("crl_entry_issuer").find("Certificate Issuer"), std::string::npos);
  EXPECT_EQ(crl.Indirect(), 1);
  Bytes self = pkitest::File("crl/crl_entry_issuer_self.der");
  Bytes other = pkitest::File("crl/crl_entry_issuer_other.der");
  // Ties the bySelf column to the CRL's own issuer; without this the table would prove nothing
  // about the default.
  ASSERT_EQ(crl.IssuerDer(), self);
  const struct {
    const char* serial;
    int32_t bySelf;
    int32_t byOther;
  } kCases[] = {
      {"05", 1, 0},  // before any certificateIssuer: the CRL's issuer
      {"07", 0, 1},  // names the other CA
      {"09", 0, 1},  // follows it
      {"0B", 1, 0},  // names the CRL issuer again
      {"0D", 0, 0},  // not listed
  };
  // An entry without its own certificateIssuer takes the one last named before it, so 09 belongs
  // to the other CA because of 07. Matching an entry by itself would attribute it wrongly.
  for (const auto& c : kCases) {
    Bytes serial = pkitest::FromHex(c.serial);
    EXPECT_EQ(crl.Revoked(serial, self), c.bySelf) << c.serial;
    EXPECT_EQ(crl.Revoked(serial, other), c.byOther) << c.serial;
  }
}

TEST(CrlApi, MalformedInputIsAnInvalidFile) {
  Bytes der = pkitest::File("crl/crl_ca.der");
  // The last case is well-formed DER, a SEQUENCE holding the INTEGER 0, so it must be refused for
  // its structure and not for its encoding.
  const Bytes cases[] = {
      Bytes(der.begin(), der.begin() + der.size() / 2),
      pkitest::File("crl/crl_ca_issuer.der"),  // a certificate
      Bytes{0x30, 0x03, 0x02, 0x01, 0x00},
  };
  for (const Bytes& bytes : cases) {
    Blob blob(bytes);
    iCrlApi* api = nullptr;
    ASSERT_EQ(CCrlApi::CreateInstance(&api), S_OK);
    api->Attach(blob.Var());
    EXPECT_EQ(api->Probe(), E_WQASN_INVALID_FILE) << pkitest::Hex(bytes).substr(0, 40);
    EXPECT_EQ(api->Decode(), E_WQASN_INVALID_FILE);
    WQBstr name = nullptr;
    // After a failed decode the getter still returns S_OK with null, so only the result of Decode
    // tells bad input from a CRL without a name.
    EXPECT_EQ(api->GetIssuerName(&name), S_OK);
    EXPECT_EQ(name, nullptr);
    api->Release();
  }
  Blob good(der);
  iCrlApi* api = nullptr;
  ASSERT_EQ(CCrlApi::CreateInstance(&api), S_OK);
  api->Attach(good.Var());
  // Probe needs only attached data; no Decode comes before it.
  EXPECT_EQ(api->Probe(), S_OK);
  api->Release();
  EXPECT_EQ(CCrlApi::CreateInstance(nullptr), E_INVALIDARG);
}

}  // namespace

}  // namespace crl_api_test
