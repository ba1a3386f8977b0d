// Trust evaluation over the NIST PKITS path-validation certificates
// (tests/data/pkits): the cases of signatures, validity periods, basic
// constraints and key usage, each with the outcome the suite names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/wqguid.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "pki/wqcertstores.h"
#include "pki/wqtrust.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "support/pkicorpus.h"
#include "testenv.h"

namespace pkits_test {

namespace {

using pkitest::Bytes;

constexpr uint32_t kTrustedCertificates = 49;
constexpr const char* kAnchor = "TrustAnchorRootCertificate";

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

Bytes Certificate(const std::string& name) { return pkitest::File("pkits/" + name + ".crt"); }

std::string Base64(const Bytes& bytes) {
  pkitest::Blob blob(bytes);
  WQBstr text = nullptr;
  EXPECT_EQ(WQB64_EncodeBstr(blob.Get(), &text), S_OK);
  std::string out = pkitest::Narrow(text);
  WQBSTR_Free(text);
  return out;
}

// The suite's trust anchor in the trusted-certificates policy list, in a
// private HOME with its own certificate stores.
class Pkits : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", dir_.path().c_str(), 1);
    ASSERT_EQ(WQPOL_Init(Wide(dir_ / "machine.xml").c_str(), Wide(dir_ / "user.xml").c_str(), L"vyr_pro",
                         WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(), kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
              S_OK);
    ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
    ASSERT_EQ(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr), S_OK);
    ASSERT_EQ(WQPOL_AddOverrideListItem(kTrustedCertificates, Wide(kAnchor).c_str(),
                                        Wide("content={" + Base64(Certificate(kAnchor)) + "};").c_str()),
              S_OK);
  }
  void TearDown() override {
    WQPOL_EndOverrides();
    WQPOL_Term();
    WQPKI_FreeCertStoresPath();
  }

  vyrtest::TempDir dir_;
};

// Out of reach of an engine that checks no revocation: every case whose
// failure comes from a CRL (a revoked, CRL-less or wrongly CRL-signed path),
// among them the key-usage cases without cRLSign. Also out: the DSA cases
// (only RSA signatures are verified) and the path-length cases (path lengths
// are not checked).
TEST_F(Pkits, PathValidationCasesGiveTheSuitesOutcome) {
  constexpr uint32_t kRelax = WQTRUST_OPT_RELAX_CHAIN_ERRORS;
  const struct {
    const char* test;                      // the suite's test number
    std::vector<std::string> authorities;  // below the anchor, as extra certificates
    const char* endEntity;
    uint32_t errors;         // none for a valid path
    uint32_t relaxedErrors;  // what stays an error when chain errors are relaxed
  } kCases[] = {
      // Signature verification.
      {"4.1.1", {"GoodCACert"}, "ValidCertificatePathTest1EE", 0, 0},
      {"4.1.2", {"BadSignedCACert"}, "InvalidCASignatureTest2EE", WQTRUST_ERR_SIGNATURE, WQTRUST_ERR_SIGNATURE},
      {"4.1.3", {"GoodCACert"}, "InvalidEESignatureTest3EE", WQTRUST_ERR_SIGNATURE, WQTRUST_ERR_SIGNATURE},
      // Validity periods, in UTCTime before and after 2000 and in
      // GeneralizedTime.
      {"4.2.1", {"BadnotBeforeDateCACert"}, "InvalidCAnotBeforeDateTest1EE", WQTRUST_ERR_TIME, WQTRUST_ERR_TIME},
      {"4.2.2", {"GoodCACert"}, "InvalidEEnotBeforeDateTest2EE", WQTRUST_ERR_TIME, WQTRUST_ERR_TIME},
      {"4.2.3", {"GoodCACert"}, "Validpre2000UTCnotBeforeDateTest3EE", 0, 0},
      {"4.2.4", {"GoodCACert"}, "ValidGeneralizedTimenotBeforeDateTest4EE", 0, 0},
      {"4.2.5", {"BadnotAfterDateCACert"}, "InvalidCAnotAfterDateTest5EE", WQTRUST_ERR_TIME, WQTRUST_ERR_TIME},
      {"4.2.6", {"GoodCACert"}, "InvalidEEnotAfterDateTest6EE", WQTRUST_ERR_TIME, WQTRUST_ERR_TIME},
      {"4.2.7", {"GoodCACert"}, "Invalidpre2000UTCEEnotAfterDateTest7EE", WQTRUST_ERR_TIME, WQTRUST_ERR_TIME},
      {"4.2.8", {"GoodCACert"}, "ValidGeneralizedTimenotAfterDateTest8EE", 0, 0},
      // Basic constraints of the issuing authority.
      {"4.6.1", {"MissingbasicConstraintsCACert"}, "InvalidMissingbasicConstraintsTest1EE", WQTRUST_ERR_NOT_CA, 0},
      {"4.6.2", {"basicConstraintsCriticalcAFalseCACert"}, "InvalidcAFalseTest2EE", WQTRUST_ERR_NOT_CA, 0},
      {"4.6.3", {"basicConstraintsNotCriticalcAFalseCACert"}, "InvalidcAFalseTest3EE", WQTRUST_ERR_NOT_CA, 0},
      {"4.6.4", {"basicConstraintsNotCriticalCACert"}, "ValidbasicConstraintsNotCriticalTest4EE", 0, 0},
      // Key usage of the issuing authority.
      {"4.7.1", {"keyUsageCriticalkeyCertSignFalseCACert"}, "InvalidkeyUsageCriticalkeyCertSignFalseTest1EE",
       WQTRUST_ERR_USAGE, 0},
      {"4.7.2", {"keyUsageNotCriticalkeyCertSignFalseCACert"}, "InvalidkeyUsageNotCriticalkeyCertSignFalseTest2EE",
       WQTRUST_ERR_USAGE, 0},
      {"4.7.3", {"keyUsageNotCriticalCACert"}, "ValidkeyUsageNotCriticalTest3EE", 0, 0},
  };
  // Inside the validity of the anchor and of every certificate meant valid.
  const WQFileTime when = pkitest::FileTimeOf("2020-06-01 12:00:00Z");
  for (const auto& c : kCases) {
    for (uint32_t flags : {0u, kRelax}) {
      SCOPED_TRACE(std::string(c.test) + " " + c.endEntity + (flags != 0 ? " relaxed" : ""));
      WQComPtr<iWQTrust> trust;
      ASSERT_EQ(WQPKI_CreateTrustObject(trust.Put()), S_OK);
      ASSERT_EQ(trust->Init(), S_OK);
      for (const std::string& name : c.authorities) {
        pkitest::Blob blob(Certificate(name));
        ASSERT_EQ(trust->AddCertificate(blob.Get()), S_OK) << name;
      }
      WQTrustOptions options = {};
      options.flags = flags;
      options.evaluationTime = when;
      pkitest::Blob leaf(Certificate(c.endEntity));
      iWQTrustResult* result = nullptr;
      ASSERT_EQ(trust->Evaluate(leaf.Get(), &options, &result, 0), S_OK);
      ASSERT_NE(result, nullptr);
      uint32_t status = 0, errors = 0, info = 0;
      EXPECT_EQ(result->GetResult(), S_OK);
      EXPECT_EQ(result->GetStatus(&status), S_OK);
      EXPECT_EQ(result->GetErrorFlags(&errors), S_OK);
      EXPECT_EQ(result->GetInfoFlags(&info), S_OK);
      result->Release();

      const uint32_t expected = flags != 0 ? c.relaxedErrors : c.errors;
      EXPECT_EQ(errors, expected);
      if (expected != 0) {
        EXPECT_EQ(status, WQTRUST_STATUS_NOT_TRUSTED);
      } else {
        EXPECT_NE(status, WQTRUST_STATUS_NOT_TRUSTED);
      }
      // A relaxed error is still reported, as information.
      const uint32_t moved = flags != 0 ? c.errors & ~c.relaxedErrors : 0;
      EXPECT_EQ(info & moved, moved);
    }
  }
}

}  // namespace

}  // namespace pkits_test
