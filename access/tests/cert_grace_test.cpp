// Certificates past their end of validity: the grace delay of the general
// and the private-use policies on top of the certificate's own verdict.
#include <gtest/gtest.h>

#include "access/wqcertgrace.h"
#include "cryptoaccess/wqcacertchecks.h"
#include "foundation/wqresult.h"
#include "foundation/wqtime.h"
#include "pki/certapi.h"
#include "policy_env.h"

namespace cert_grace_test {

namespace {

// A certificate whose verdict and end of validity the test chooses; it
// records what its usage check was asked.
class FakeCert : public CWQInternalComRootTpl<FakeCert>, public virtual iCertApi {
 public:
  using Interfaces = WQInterfaces<FakeCert, iCertApi>;

  HRESULT verdict = S_OK;
  int32_t usable = 1;
  WQFileTime notAfter = 0;
  // Separate from verdict, so that a test can let the usage check succeed and only the reading of
  // the dates fail.
  HRESULT validityResult = S_OK;
  // -1 means the usage check was never called; 0 and 1 are both real arguments.
  int32_t askedSkip = -1, askedRelaxed = -1;
  bool askedSignature = false;

  HRESULT CheckWrappingUsage(int32_t skip, int32_t relaxed, int32_t* u) override {
    return Answer(skip, relaxed, u, false);
  }
  HRESULT CheckSignatureUsage(int32_t skip, int32_t relaxed, int32_t* u) override {
    return Answer(skip, relaxed, u, true);
  }
  // Fills the outputs even when validityResult is a failure, so a caller has to go by the returned
  // code and not by the dates.
  HRESULT GetValidity(WQFileTime* before, WQFileTime* after) override {
    if (before != nullptr) {
      *before = 0;
    }
    if (after != nullptr) {
      *after = notAfter;
    }
    return validityResult;
  }

  // From here on the interface is only filled in. The grace checks should need nothing but the two
  // usage checks and the validity, and a call to anything else gets an error or a null string.
  HRESULT Attach(WQBstr*) override { return E_NOTIMPL; }
  HRESULT SetData(WQBstr*) override { return E_NOTIMPL; }
  WQBstr GetData() override { return nullptr; }
  HRESULT Probe() override { return E_NOTIMPL; }
  HRESULT Decode() override { return E_NOTIMPL; }
  HRESULT GetVersion(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetSubjectName(WQBstr*) override { return E_NOTIMPL; }
  HRESULT GetIssuerName(WQBstr*) override { return E_NOTIMPL; }
  HRESULT GetSubjectAttributes(WQCertNameAttributes**) override { return E_NOTIMPL; }
  HRESULT GetIssuerAttributes(WQCertNameAttributes**) override { return E_NOTIMPL; }
  HRESULT GetKeyUsage(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetExtendedKeyUsages(wchar_t***, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetIdentityStrings(WQBstr*, WQBstr*) override { return E_NOTIMPL; }
  HRESULT GetRsaPublicKey(WQBstr*, WQBstr*) override { return E_NOTIMPL; }
  HRESULT GetPublicKeyAlgorithm(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetSubjectEncoding(WQBstr*) override { return E_NOTIMPL; }
  HRESULT GetCertificateObject(CPKIXSignedCertificate**) override { return E_NOTIMPL; }
  HRESULT GetSignature(WQBstr*) override { return E_NOTIMPL; }
  HRESULT GetSignedPart(WQBstr*) override { return E_NOTIMPL; }
  HRESULT GetSignatureScheme(int32_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetSignatureAlgorithm(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetSerialNumber(WQBstr*) override { return E_NOTIMPL; }
  HRESULT GetSubjectDer(WQBstr*) override { return E_NOTIMPL; }
  HRESULT GetIssuerDer(WQBstr*) override { return E_NOTIMPL; }
  HRESULT GetAuthorityKeyId(WQBstr*) override { return E_NOTIMPL; }
  HRESULT GetSubjectKeyId(WQBstr*) override { return E_NOTIMPL; }
  HRESULT GetBasicConstraints(int32_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetNameConstraintsCritical(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetCertificatePoliciesCritical(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetPolicyConstraintsCritical(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetPolicyMappingsCritical(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetInhibitAnyPolicyCritical(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetOtherExtensionCritical(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetTag(int32_t) override { return E_NOTIMPL; }
  HRESULT GetTag(int32_t*) override { return E_NOTIMPL; }

 private:
  // Serves both usage checks, which differ only in the signature flag recorded. usable is written
  // whatever the verdict, so a row can pair a failure with usable 1.
  HRESULT Answer(int32_t skip, int32_t relaxed, int32_t* u, bool signature) {
    askedSkip = skip;
    askedRelaxed = relaxed;
    askedSignature = signature;
    *u = usable;
    return verdict;
  }
};

WQFileTime Now() {
  WQFileTime now = 0;
  EXPECT_EQ(WQTIME_GetSystemTimeAsFileTime(&now), S_OK);
  return now;
}

// An end of validity this many days (and an hour to spare) ago; negative
// values lie ahead.
WQFileTime EndedDaysAgo(int days) {
  // Signed arithmetic, so that negative days move the end into the future.
  const int64_t offset = static_cast<int64_t>(days) * static_cast<int64_t>(WQACC_FILETIME_DAY);
  const int64_t hour = static_cast<int64_t>(WQACC_FILETIME_DAY / 24);
  // The hour always pushes away from now: 29 gives an end 29 days and 1 hour ago, -1 gives one 25
  // hours ahead, and 0 gives one an hour ago. The time the test itself takes therefore cannot
  // carry a certificate across the limit.
  return static_cast<WQFileTime>(static_cast<int64_t>(Now()) - offset + (days >= 0 ? -hour : hour));
}

class CertGrace : public accesstest::PolicyTest {
 protected:
  // Writes one of the two policy pairs and leaves the other untouched, so a test that must tell
  // them apart has to set both.
  void Grace(bool privateUse, bool allowed, int32_t delay) {
    SetBool(privateUse ? kWQPolicyCanUseOutOfDateCertificatesForPrivUse : kWQPolicyCanUseOutOfDateCertificates,
            allowed);
    SetInt(privateUse ? kWQPolicyOutOfDateCertificatesDelayForPrivUse : kWQPolicyOutOfDateCertificatesDelay, delay);
  }
  // Created anew with the fixture for each test, but shared by all rows within one test, which is
  // why the loops reassign its fields.
  WQComPtr<FakeCert> cert_{[] {
    auto* c = new FakeCert();
    c->AddRef();
    return c;
  }()};
};

TEST_F(CertGrace, PolicyPairFollowsThePrivateUseFlag) {
  Grace(false, true, 30);
  // Differs from the general pair in both values, so reading the wrong pair cannot go unnoticed.
  // The negative delay must come back as it is, not clamped to 0.
  Grace(true, false, -4);
  uint32_t allowed = 9;
  int32_t delay = 9;
  WQACC_GetCertGracePolicy(0, &allowed, &delay);
  EXPECT_EQ(allowed, 1u);
  EXPECT_EQ(delay, 30);
  WQACC_GetCertGracePolicy(1, &allowed, &delay);
  EXPECT_EQ(allowed, 0u);
  EXPECT_EQ(delay, -4);
  // Passes by not crashing: both outputs are optional.
  WQACC_GetCertGracePolicy(1, nullptr, nullptr);
}

// When grace is allowed, the certificate is told to skip its own date check (skipAsked 1), and the
// end of validity plus the delay is then held against the clock. With delay 30, an end 29 days and
// 1 hour ago leaves 23 hours, so the result is S_OK. With delay -5, an end 3 days and 1 hour ahead
// is already past its limit. When grace is not allowed, skip is 0 and the certificate's verdict
// stands. Denials and failures of the certificate are returned unchanged.
TEST_F(CertGrace, CheckFormsApplyTheDelayAfterTheEndOfValidity) {
  struct Case {
    const char* what;
    bool allowed;
    int32_t delay;
    int endedDaysAgo;
    HRESULT verdict;  // the certificate's own check
    int32_t verdictUsable;
    HRESULT result;
    uint32_t usable;
    int32_t skipAsked;
  };
  const Case cases[] = {
      {"within the delay", true, 30, 29, S_OK, 1, S_OK, 1, 1},
      {"past the delay", true, 30, 31, S_OK, 1, S_WQASN_CERT_NOT_VALID_ANYMORE, 0, 1},
      {"delay 0 after the end", true, 0, 1, S_OK, 1, S_WQASN_CERT_NOT_VALID_ANYMORE, 0, 1},
      {"delay 0 still valid", true, 0, -1, S_OK, 1, S_OK, 1, 1},
      {"negative delay before the end", true, -5, -3, S_OK, 1, S_WQASN_CERT_NOT_VALID_ANYMORE, 0, 1},
      {"not allowed: the certificate decides", false, 30, 29, S_WQASN_CERT_NOT_VALID_ANYMORE, 0,
       S_WQASN_CERT_NOT_VALID_ANYMORE, 0, 0},
      {"usage denial inside the delay stays", true, 30, 2, S_WQASN_CERT_USAGES_DENY_WRAPPING, 0,
       S_WQASN_CERT_USAGES_DENY_WRAPPING, 0, 1},
      {"a failure passes", true, 30, 2, E_WQ_CRYPTO_KEY_INVALID, 1, E_WQ_CRYPTO_KEY_INVALID, 1, 1},
  };
  // Runs the eight rows for both policy pairs and both usage checks, 32 cases, since the outcome
  // may not depend on either choice.
  for (const bool privateUse : {false, true}) {
    for (const bool signature : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (privateUse ? " private" : "") + (signature ? " signature" : ""));
        Grace(privateUse, c.allowed, c.delay);
        // The inverted permission also changes the skip value passed to the certificate, so using
        // the wrong pair shows in askedSkip even where the result would agree.
        Grace(!privateUse, !c.allowed, 1000);  // the other pair must not count
        SetBool(kWQPolicyRelaxCertKeyUsage, privateUse);
        cert_->verdict = c.verdict;
        cert_->usable = c.verdictUsable;
        cert_->notAfter = EndedDaysAgo(c.endedDaysAgo);
        // 7 is neither of the valid answers, so an output left unwritten fails the comparison.
        uint32_t usable = 7;
        const HRESULT hr = signature ? WQACC_CheckCertForSignature(cert_.Get(), privateUse ? 1 : 0, &usable)
                                     : WQACC_CheckCertForWrapping(cert_.Get(), privateUse ? 1 : 0, &usable);
        EXPECT_EQ(hr, c.result);
        EXPECT_EQ(usable, c.usable);
        EXPECT_EQ(cert_->askedSkip, c.skipAsked);
        EXPECT_EQ(cert_->askedRelaxed, privateUse ? 1 : 0);
        EXPECT_EQ(cert_->askedSignature, signature);
      }
    }
  }
}

// The usage check itself succeeds here. Grace is allowed, so the end of validity is needed, and
// the error from reading it must reach the caller instead of a verdict based on a zero date.
TEST_F(CertGrace, CheckFormReturnsAValidityReadFailure) {
  Grace(false, true, 30);
  cert_->validityResult = E_INVALID_DATA;
  uint32_t usable = 0;
  EXPECT_EQ(WQACC_CheckCertForWrapping(cert_.Get(), 0, &usable), E_INVALID_DATA);
  EXPECT_EQ(WQACC_CheckCertForWrapping(nullptr, 0, &usable), E_INVALIDARG);
}

// These forms get a verdict reached earlier and report two things: the result says whether the
// certificate has expired, and usable says whether it may still be used. Within the delay the
// result therefore stays "not valid anymore" with usable 1, where the check forms return S_OK.
// Between S_OK and expired, a given end date overrules the earlier verdict in both directions;
// other verdicts pass through with usable 0.
TEST_F(CertGrace, ApplyFormsJudgeAnEarlierVerdict) {
  struct Case {
    const char* what;
    bool allowed;
    int32_t delay;
    HRESULT earlier;
    int endedDaysAgo;  // 1000: no end given
    HRESULT result;
    // The two differ only in the delay 0 row: an end 400 days ago is unusable for wrapping but
    // still usable for signatures, where 0 means no limit.
    uint32_t usable, usableForSignature;
  };
  const Case cases[] = {
      {"within 30 days", true, 30, S_WQASN_CERT_NOT_VALID_ANYMORE, 29, S_WQASN_CERT_NOT_VALID_ANYMORE, 1, 1},
      {"beyond 30 days", true, 30, S_WQASN_CERT_NOT_VALID_ANYMORE, 31, S_WQASN_CERT_NOT_VALID_ANYMORE, 0, 0},
      {"delay 0: no limit for signatures", true, 0, S_WQASN_CERT_NOT_VALID_ANYMORE, 400,
       S_WQASN_CERT_NOT_VALID_ANYMORE, 0, 1},
      {"not allowed", false, 30, S_OK, 1, S_WQASN_CERT_NOT_VALID_ANYMORE, 0, 0},
      {"still valid", false, 0, S_WQASN_CERT_NOT_VALID_ANYMORE, -10, S_OK, 1, 1},
      {"other verdicts pass", true, 30, S_WQASN_CERT_NOT_VALID_YET, 1, S_WQASN_CERT_NOT_VALID_YET, 0, 0},
      {"failures pass", true, 30, E_FAIL, 1, E_FAIL, 0, 0},
      {"no end: S_OK usable", true, 30, S_OK, 1000, S_OK, 1, 1},
      {"no end: expired unusable", true, 30, S_WQASN_CERT_NOT_VALID_ANYMORE, 1000,
       S_WQASN_CERT_NOT_VALID_ANYMORE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Grace(true, c.allowed, c.delay);
    // With 1000 the date is only a filler, because the pointer below is then null and the call
    // sees no end at all.
    const WQFileTime end = EndedDaysAgo(c.endedDaysAgo == 1000 ? 0 : c.endedDaysAgo);
    const WQFileTime* endPointer = c.endedDaysAgo == 1000 ? nullptr : &end;
    uint32_t usable = 7;
    EXPECT_EQ(WQACC_ApplyCertGracePeriod(c.earlier, 1, nullptr, endPointer, &usable), c.result);
    EXPECT_EQ(usable, c.usable);
    // Reset so that the answer of the first call cannot stand in for one the second call failed to
    // write.
    usable = 7;
    EXPECT_EQ(WQACC_ApplyCertGracePeriodForSignature(c.earlier, 1, nullptr, endPointer, &usable), c.result);
    EXPECT_EQ(usable, c.usableForSignature);
  }
}

TEST_F(CertGrace, CryptoAccessUsesTheseChecksOnceInstalled) {
  ASSERT_EQ(WQCA_SetCertChecks(WQACC_GetCertChecks()), S_OK);
  Grace(true, true, 30);
  cert_->notAfter = EndedDaysAgo(10);
  uint32_t usable = 0;
  // The built-in checks know no grace delay; the installed ones do.
  EXPECT_EQ(WQCA_GetCertChecks()->applyGracePeriod(S_WQASN_CERT_NOT_VALID_ANYMORE, 1, nullptr, &cert_->notAfter,
                                                   &usable),
            S_WQASN_CERT_NOT_VALID_ANYMORE);
  // Ended 10 days ago with a delay of 30, so the certificate is usable although the verdict
  // remains expired.
  EXPECT_EQ(usable, 1u);
  EXPECT_EQ(WQCA_GetCertChecks()->checkForWrapping(cert_.Get(), 1, &usable), S_OK);
  // Shows that the call went through the installed check: it asked the certificate to skip its
  // date test because grace is allowed.
  EXPECT_EQ(cert_->askedSkip, 1);
  // The installed checks are shared state outside the fixture, so they are taken out again before
  // other tests run.
  ASSERT_EQ(WQCA_SetCertChecks(nullptr), S_OK);
}

}  // namespace

}  // namespace cert_grace_test
