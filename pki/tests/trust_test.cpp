// Trust evaluation over chains made with the openssl command line
// (tests/data/trust/make_chains.sh): anchors from the policy stores, extra
// certificates, the flags of each check, relaxing, grace, root digests,
// usages, and the object made from the policies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/wqguid.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "pki/asnobject.h"
#include "pki/csresources.h"
#include "pki/wqcertstores.h"
#include "pki/wqtrust.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "support/pkicorpus.h"
#include "testenv.h"

namespace trust_test {

namespace {

using pkitest::Bytes;

// Policy indexes as the override calls take them. Items of the first two lists carry whole
// certificates; the third index is handed to WQPKI_CreateTrust as the policy that lists the
// accepted usages.
constexpr uint32_t kTrustedCertificates = 49;
constexpr uint32_t kDistrustedCertificates = 50;
constexpr uint32_t kRestrictCertExtendedKeyUsage = 37;

// Widens byte by byte without decoding UTF-8, which is right for ASCII such as Base64, hex digits
// and object identifiers.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

Bytes Chain(const std::string& name) { return pkitest::File("trust/" + name + ".der"); }

// The encoder allocates the wide text, so it is copied out with Narrow before being freed here.
std::string Base64(const Bytes& bytes) {
  pkitest::Blob blob(bytes);
  WQBstr text = nullptr;
  EXPECT_EQ(WQB64_EncodeBstr(blob.Get(), &text), S_OK);
  std::string out = pkitest::Narrow(text);
  WQBSTR_Free(text);
  return out;
}

// Takes the digest from the openssl command, so the expected value does not depend on the library
// under test. The input file in dir is overwritten by each call.
std::string OpenSslDigestHex(const std::string& algorithm, const Bytes& bytes, const std::string& dir) {
  std::string file = dir + "/digest.in";
  vyrtest::WriteFile(file, std::string(bytes.begin(), bytes.end()));
  vyrtest::ProcessResult r = vyrtest::RunProcess({"openssl", "dgst", "-" + algorithm, "-r", file});
  // With -r openssl prints the hex digits, a space and the file name, so the text before the first
  // space is the digest.
  return r.out.substr(0, r.out.find(' '));
}

// Keeps two codes apart, because a call can succeed and still deliver a result object that holds a
// failure, as with an ambiguous issuer. The flag words stay 0 unless that object reports success,
// so zeros mean something only together with the two codes.
struct Outcome {
  HRESULT evaluate = E_FAIL;  // of the call
  HRESULT result = E_FAIL;    // of the result object
  uint32_t status = 0;
  uint32_t errors = 0;
  uint32_t info = 0;
};

// Policies in override mode, a private HOME with its certificate stores,
// and the moment 2030-01-01 inside every chain's validity.
class Trust : public ::testing::Test {
 protected:
  // HOME must point at the temporary directory before the stores under $HOME/.korvo are used, or a
  // test would work on the stores of the user who runs it. Override mode starts after the policies
  // are initialised and before Policy adds its first item.
  void SetUp() override {
    setenv("HOME", dir_.path().c_str(), 1);
    ASSERT_EQ(WQPOL_Init(Wide(dir_ / "machine.xml").c_str(), Wide(dir_ / "user.xml").c_str(), L"vyr_pro",
                         WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(), kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
              S_OK);
    ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
    ASSERT_EQ(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr), S_OK);
    options_.evaluationTime = pkitest::FileTimeOf("2030-01-01 00:00:00Z");
  }
  // gtest runs this even when an assertion in SetUp failed, so it can follow a set-up that stopped
  // halfway.
  void TearDown() override {
    WQPOL_EndOverrides();
    WQPOL_Term();
    WQPKI_FreeCertStoresPath();
  }

  // Adds each certificate to a list policy as an item named after its file, with the value
  // content={Base64};. Calls add to the list, so a test that wants a fresh one removes the
  // override first. A failed ASSERT leaves only this helper, not the test that called it.
  void Policy(uint32_t index, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      ASSERT_EQ(WQPOL_AddOverrideListItem(index, Wide(name).c_str(),
                                          Wide("content={" + Base64(Chain(name)) + "};").c_str()),
                S_OK);
    }
  }

  // A bare trust object with the extra certificates.
  WQComPtr<iWQTrust> Object(const std::vector<std::string>& extra = {}) {
    WQComPtr<iWQTrust> trust;
    // These checks are EXPECT because a fatal gtest assertion can only stand in a function that
    // returns void. Init comes before the first certificate is added.
    EXPECT_EQ(WQPKI_CreateTrustObject(trust.Put()), S_OK);
    EXPECT_EQ(trust->Init(), S_OK);
    for (const std::string& name : extra) {
      // The buffer is freed at the end of each round, so the trust object must not need it once
      // AddCertificate has returned.
      pkitest::Blob blob(Chain(name));
      EXPECT_EQ(trust->AddCertificate(blob.Get()), S_OK) << name;
    }
    return trust;
  }

  // Takes over the result object, which may be null, and releases it after copying out its values;
  // callers must not use the pointer again.
  static Outcome Read(HRESULT hr, iWQTrustResult* result) {
    Outcome o;
    o.evaluate = hr;
    if (result != nullptr) {
      o.result = result->GetResult();
      // GetStatus returns the code stored in the object as its own and fills in the status even
      // when that code is a failure. The flag getters are asked only after success, since they
      // would return the failure.
      EXPECT_EQ(result->GetStatus(&o.status), o.result);
      if (SUCCEEDED(o.result)) {
        EXPECT_EQ(result->GetErrorFlags(&o.errors), S_OK);
        EXPECT_EQ(result->GetInfoFlags(&o.info), S_OK);
      }
      result->Release();
    }
    return o;
  }

  // Null options make the trust object use its own, as set by SetOptions. A call that gives no
  // result leaves the pointer null, and Read then reports only the code of the call.
  Outcome Evaluate(iWQTrust* trust, const std::string& name, const WQTrustOptions* options) {
    pkitest::Blob blob(Chain(name));
    iWQTrustResult* result = nullptr;
    HRESULT hr = trust->Evaluate(blob.Get(), options, &result, 0);
    return Read(hr, result);
  }

  vyrtest::TempDir dir_;
  WQTrustOptions options_ = {};
};

TEST_F(Trust, FlagsOfEachCheckOverOpenSslChains) {
  Policy(kTrustedCertificates, {"root", "v1root"});
  const uint32_t kRelax = WQTRUST_OPT_RELAX_CHAIN_ERRORS;
  // Relaxing moves an error bit unchanged from the error word to the info word, and the table
  // relies on that: leaf_ku gives WQTRUST_ERR_USAGE in errors with options 0, and the same bit in
  // info with kRelax. Time and signature errors stay where they are in both modes.
  const struct {
    const char* leaf;
    std::vector<std::string> extra;
    uint32_t options;
    uint32_t errors;
    uint32_t info;
  } kCases[] = {
      // Good chains with each signature hash: only the "checked" bit.
      {"leaf", {"inter"}, 0, 0, WQTRUST_INFO_CHECKED},
      {"leaf_sha1", {"inter"}, 0, 0, WQTRUST_INFO_CHECKED},
      {"leaf_sha512", {"inter"}, 0, 0, WQTRUST_INFO_CHECKED},
      {"inter", {}, 0, 0, WQTRUST_INFO_CHECKED},
      // A version 1 root without basic constraints may issue (the stores
      // offer only authorities as issuers, so it comes as an extra too).
      {"leaf_v1", {"v1root"}, 0, 0, WQTRUST_INFO_CHECKED},
      {"leaf_wide", {"inter"}, 0, 0, WQTRUST_INFO_CHECKED | WQTRUST_INFO_VALIDITY_NESTING},
      {"leaf_expired", {"inter"}, 0, WQTRUST_ERR_TIME, WQTRUST_INFO_CHECKED},
      {"leaf_expired", {"inter"}, kRelax, WQTRUST_ERR_TIME, WQTRUST_INFO_CHECKED},
      {"leaf_forged", {"inter"}, 0, WQTRUST_ERR_SIGNATURE, WQTRUST_INFO_CHECKED},
      {"leaf_forged", {"inter"}, kRelax, WQTRUST_ERR_SIGNATURE, WQTRUST_INFO_CHECKED},
      {"leaf_ku", {"ku_ca"}, 0, WQTRUST_ERR_USAGE, WQTRUST_INFO_CHECKED},
      {"leaf_ku", {"ku_ca"}, kRelax, 0, WQTRUST_INFO_CHECKED | WQTRUST_ERR_USAGE},
      {"leaf_nobc", {"nobc_ca"}, 0, WQTRUST_ERR_NOT_CA, WQTRUST_INFO_CHECKED},
      {"leaf_notca", {"notca"}, 0, WQTRUST_ERR_NOT_CA, WQTRUST_INFO_CHECKED},
      {"leaf_notca", {"notca"}, kRelax, 0, WQTRUST_INFO_CHECKED | WQTRUST_ERR_NOT_CA},
      {"leaf_crit", {"inter"}, 0, WQTRUST_ERR_CRITICAL_EXTENSION, WQTRUST_INFO_CHECKED},
      {"leaf_policies", {"inter"}, 0, WQTRUST_ERR_CRITICAL_EXTENSION, WQTRUST_INFO_CHECKED},
      {"leaf_crit", {"inter"}, kRelax, 0, WQTRUST_INFO_CHECKED | WQTRUST_ERR_CRITICAL_EXTENSION},
      // Without its intermediate the chain ends at the leaf: no anchor.
      {"leaf", {}, 0, WQTRUST_ERR_NO_ANCHOR, WQTRUST_INFO_CHECKED},
      {"leaf", {}, kRelax, 0, WQTRUST_INFO_CHECKED | WQTRUST_ERR_NO_ANCHOR},
      // A self-signed certificate in no store.
      {"cross_a", {}, 0, WQTRUST_ERR_NO_ANCHOR, WQTRUST_INFO_CHECKED},
      {"cross_a", {}, kRelax, 0, WQTRUST_INFO_CHECKED | WQTRUST_ERR_NO_ANCHOR},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.leaf) + " options " + std::to_string(c.options));
    // A new object for each case keeps the extra certificates of one row from completing the chain
    // of another, such as the leaf rows that expect no anchor.
    WQComPtr<iWQTrust> trust = Object(c.extra);
    // Copied from the fixture, so every row is evaluated at the same moment and differs only in
    // its flags.
    WQTrustOptions options = options_;
    options.flags = c.options;
    Outcome o = Evaluate(trust.Get(), c.leaf, &options);
    EXPECT_EQ(o.evaluate, S_OK);
    EXPECT_EQ(o.result, S_OK);
    EXPECT_EQ(o.errors, c.errors);
    EXPECT_EQ(o.info, c.info);
    // Even a faultless chain has the checked bit in its info word, so the best status expected
    // here is trusted with info, not plainly trusted.
    EXPECT_EQ(o.status, c.errors != 0 ? WQTRUST_STATUS_NOT_TRUSTED : WQTRUST_STATUS_TRUSTED_WITH_INFO);
  }
}

TEST_F(Trust, OnlyRsaWithSha1Sha256AndSha512IsVerified) {
  Policy(kTrustedCertificates, {"root"});
  WQComPtr<iWQTrust> trust = Object({"inter"});
  // The MD5 link cannot be checked: the evaluation fails without a result.
  EXPECT_EQ(Evaluate(trust.Get(), "leaf_md5", &options_).evaluate, E_INVALIDARG);
  // The same object is used again on purpose: a refused evaluation must not spoil the next one.
  EXPECT_EQ(Evaluate(trust.Get(), "leaf_sha512", &options_).errors, 0u);
}

TEST_F(Trust, GraceCoversOnlyTheEvaluatedCertificate) {
  Policy(kTrustedCertificates, {"root"});
  WQComPtr<iWQTrust> trust = Object({"inter"});
  // leaf_expired ends at 2023-01-01 00:00:00. One day later, 30 days of grace turn the time error
  // into the grace bit; 2023-02-01 is 31 days later and is an error again. Grace does not reach
  // back before the start of validity. In the last row both bits appear, because the leaf is
  // covered by grace while its issuer is not.
  const struct {
    const char* leaf;
    const char* when;
    uint32_t graceDays;
    uint32_t errors;
    uint32_t info;
  } kCases[] = {
      {"leaf_expired", "2023-01-02 00:00:00Z", 30, 0, WQTRUST_INFO_GRACE},
      {"leaf_expired", "2023-01-01 00:00:00Z", 0, 0, 0},  // the last moment is inside
      {"leaf_expired", "2023-01-02 00:00:00Z", 0, WQTRUST_ERR_TIME, 0},
      {"leaf_expired", "2023-02-01 00:00:00Z", 30, WQTRUST_ERR_TIME, 0},
      {"leaf_expired", "2021-12-31 00:00:00Z", 30, WQTRUST_ERR_TIME, 0},  // not yet valid
      // The intermediate ended on 2039-01-01 and gets no grace.
      {"leaf", "2039-06-01 00:00:00Z", 1000, WQTRUST_ERR_TIME, WQTRUST_INFO_GRACE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.leaf) + " at " + c.when);
    // Starts from zero and not from options_, since each row brings its own moment and no flag may
    // be set.
    WQTrustOptions options = {};
    options.evaluationTime = pkitest::FileTimeOf(c.when);
    options.graceDays = c.graceDays;
    Outcome o = Evaluate(trust.Get(), c.leaf, &options);
    EXPECT_EQ(o.errors, c.errors);
    // The checked bit is added here so that the table shows only what grace contributes.
    EXPECT_EQ(o.info, c.info | WQTRUST_INFO_CHECKED);
  }
}

TEST_F(Trust, AnchorsComeFromTrustedStoresAndDistrustWins) {
  {
    // The certificate itself in a trusted store is its own chain.
    Policy(kTrustedCertificates, {"leaf"});
    // The temporary pointer returned by Object lives until the end of the full expression, so the
    // raw pointer stays valid for the whole call.
    Outcome o = Evaluate(Object().Get(), "leaf", &options_);
    EXPECT_EQ(o.errors, 0u);
    EXPECT_EQ(o.info, WQTRUST_INFO_CHECKED);
    EXPECT_EQ(o.status, WQTRUST_STATUS_TRUSTED_WITH_INFO);
    // Without this the leaf would stay in the trusted list, and the next block is meant to trust
    // the root alone.
    ASSERT_EQ(WQPOL_RemoveOverride(kTrustedCertificates), S_OK);
  }
  {
    // Distrusted leaf under a trusted root.
    Policy(kTrustedCertificates, {"root"});
    Policy(kDistrustedCertificates, {"leaf"});
    Outcome o = Evaluate(Object({"inter"}).Get(), "leaf", &options_);
    // Distrust costs the leaf its anchor as well: both bits are set although the intermediate and
    // the trusted root are at hand.
    EXPECT_EQ(o.errors, WQTRUST_ERR_DISTRUSTED | WQTRUST_ERR_NO_ANCHOR);
    // Relaxing keeps the distrust but lets the missing anchor go.
    WQTrustOptions relaxed = options_;
    relaxed.flags = WQTRUST_OPT_RELAX_CHAIN_ERRORS;
    o = Evaluate(Object({"inter"}).Get(), "leaf", &relaxed);
    EXPECT_EQ(o.errors, WQTRUST_ERR_DISTRUSTED);
    EXPECT_EQ(o.info, WQTRUST_INFO_CHECKED | WQTRUST_ERR_NO_ANCHOR);
    // Only the distrust list is cleared. The trusted list still holds the root, and the next block
    // adds its two certificates to it.
    ASSERT_EQ(WQPOL_RemoveOverride(kDistrustedCertificates), S_OK);
  }
  {
    // Two issuers with one subject in the stores: the chain cannot be
    // built, and the result says why.
    Policy(kTrustedCertificates, {"inter", "impostor"});
    Outcome o = Evaluate(Object().Get(), "leaf_forged", &options_);
    EXPECT_EQ(o.evaluate, S_OK);
    EXPECT_EQ(o.result, E_WQTRUST_AMBIGUOUS_ISSUER);
    EXPECT_EQ(o.status, WQTRUST_STATUS_NOT_TRUSTED);
  }
}

TEST_F(Trust, IssuersAreAlsoFoundInTheCacheStore) {
  Policy(kTrustedCertificates, {"root"});
  // The per-user store "cache" offers the intermediate; being there says
  // nothing about trust.
  WQComPtr<iCertStoreResources> cache;
  ASSERT_EQ(WQPKI_CreateCertStoreResources(cache.Put()), S_OK);
  ASSERT_EQ(cache->Open(WQCSR_KIND_DIRECTORY), S_OK);
  ASSERT_EQ(cache->OpenCertStore(WQPKI_GetCacheStoreName()), S_OK);
  WQComPtr<iAsnObject> inter;
  ASSERT_EQ(WQPKI_CreateAsnObject(inter.Put()), S_OK);
  pkitest::Blob interBytes(Chain("inter"));
  ASSERT_EQ(inter->SetData(interBytes.Get(), WQASNOBJ_CERTIFICATE, 1), S_OK);
  // The certificate is filed under the name of the untrusted policy store, so it can serve as an
  // issuer but does not anchor a chain by itself.
  ASSERT_EQ(cache->AddCertificate(inter.Get(), WQPKI_GetUntrustedPolicyStoreName()), S_OK);
  ASSERT_EQ(cache->CloseCertStore(), S_OK);

  // Object gets no extra certificates here, so the intermediate can only come from the cache; an
  // error word of 0 shows that it was found and that the chain went on to the root.
  Outcome o = Evaluate(Object().Get(), "leaf", &options_);
  EXPECT_EQ(o.result, S_OK);
  EXPECT_EQ(o.errors, 0u);
  // Without the root the chain ends at the intermediate.
  ASSERT_EQ(WQPOL_RemoveOverride(kTrustedCertificates), S_OK);
  EXPECT_EQ(Evaluate(Object().Get(), "leaf", &options_).errors, WQTRUST_ERR_NO_ANCHOR);
}

TEST_F(Trust, RootDigestsRestrictTheAnchors) {
  Policy(kTrustedCertificates, {"root"});
  Bytes root = Chain("root");
  Bytes sha256 = pkitest::FromHex(OpenSslDigestHex("sha256", root, dir_.path()));
  Bytes sha512 = pkitest::FromHex(OpenSslDigestHex("sha512", root, dir_.path()));
  Bytes sha1 = pkitest::FromHex(OpenSslDigestHex("sha1", root, dir_.path()));
  // Has the length of a SHA-256 digest but is not that of the root, so the call accepts it and the
  // chain then fails to match.
  Bytes other(32, 0x5A);
  // Adding any digest limits the anchors to matching roots, even though the root is also in a
  // trusted store. The last two rows use the same foreign digest: it costs the chain its anchor
  // until WQTRUST_OPT_TRUSTED_STORE_ANCHORS lets the store count again.
  const struct {
    uint32_t kind;
    Bytes digest;
    uint32_t options;
    uint32_t errors;
  } kCases[] = {
      {WQTRUST_DIGEST_SHA256, sha256, 0, 0},
      {WQTRUST_DIGEST_SHA512, sha512, 0, 0},
      {WQTRUST_DIGEST_SHA1, sha1, 0, 0},
      {WQTRUST_DIGEST_SHA256, other, 0, WQTRUST_ERR_NO_ANCHOR},
      {WQTRUST_DIGEST_SHA256, other, WQTRUST_OPT_TRUSTED_STORE_ANCHORS, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " " + pkitest::Hex(c.digest));
    WQComPtr<iWQTrust> trust = Object({"inter"});
    ASSERT_EQ(trust->AddTrustedRootDigest(c.kind, c.digest.data(), static_cast<uint32_t>(c.digest.size())), S_OK);
    WQTrustOptions options = options_;
    options.flags = c.options;
    EXPECT_EQ(Evaluate(trust.Get(), "leaf", &options).errors, c.errors);
  }
  // A refused digest still turns the restriction on.
  WQComPtr<iWQTrust> trust = Object({"inter"});
  // A SHA-1 digest has 20 bytes, so 32 are refused. The next call has a fitting SHA-256 length but
  // a kind the object does not take.
  EXPECT_EQ(trust->AddTrustedRootDigest(WQTRUST_DIGEST_SHA1, sha256.data(), 32), E_INVALIDARG);
  EXPECT_EQ(trust->AddTrustedRootDigest(4, sha256.data(), 32), E_INVALIDARG);
  EXPECT_EQ(Evaluate(trust.Get(), "leaf", &options_).errors, WQTRUST_ERR_NO_ANCHOR);
}

TEST_F(Trust, ExtendedKeyUsageOfTheEvaluatedCertificate) {
  Policy(kTrustedCertificates, {"root"});
  // One match among the accepted usages is enough, so the first row passes although the leaf lacks
  // the other one. The last row is a mere prefix of the leaf's identifier and must not match.
  const struct {
    std::vector<std::wstring> accepted;
    uint32_t options;
    uint32_t errors;
  } kCases[] = {
      {{L"1.3.6.1.5.5.7.3.1", L"1.3.6.1.5.5.7.3.4"}, 0, 0},  // the leaf has emailProtection
      {{L"1.3.6.1.5.5.7.3.1"}, 0, WQTRUST_ERR_USAGE},
      {{L"1.3.6.1.5.5.7.3.1"}, WQTRUST_OPT_NO_EKU_RESTRICTION, 0},
      {{L"1.3.6.1.5.5.7.3"}, 0, WQTRUST_ERR_USAGE},  // exact texts only
  };
  for (const auto& c : kCases) {
    WQComPtr<iWQTrust> trust = Object({"inter"});
    for (const std::wstring& oid : c.accepted) {
      ASSERT_EQ(trust->AddAcceptedExtendedKeyUsage(oid.c_str()), S_OK);
    }
    WQTrustOptions options = options_;
    options.flags = c.options;
    EXPECT_EQ(Evaluate(trust.Get(), "leaf", &options).errors, c.errors) << c.accepted.size();
  }
  // The intermediate has no such extension, but it is not the one evaluated.
  WQComPtr<iWQTrust> trust = Object({"inter"});
  ASSERT_EQ(trust->AddAcceptedExtendedKeyUsage(L"1.3.6.1.5.5.7.3.4"), S_OK);
  EXPECT_EQ(Evaluate(trust.Get(), "leaf", &options_).errors, 0u);
  // Evaluated itself, the intermediate fails: once usages are restricted, a certificate without
  // the extension does not count as fit for all of them.
  EXPECT_EQ(Evaluate(trust.Get(), "inter", &options_).errors, WQTRUST_ERR_USAGE);
}

// Neither certificate of the pair is self-signed, so following issuers leads from one to the other
// and back again. The evaluation must stop and report this in the result object, while the call
// itself succeeds.
TEST_F(Trust, IssuersThatIssueEachOtherEndWithALoopError) {
  // A and B cross-signed, given as extra certificates, with no root.
  Outcome o = Evaluate(Object({"a_by_b", "b_by_a"}).Get(), "leaf_cross", &options_);
  EXPECT_EQ(o.evaluate, S_OK);
  EXPECT_EQ(o.result, E_WQTRUST_ISSUER_LOOP);
  EXPECT_EQ(o.status, WQTRUST_STATUS_NOT_TRUSTED);
  // Trusting one of them ends the chain there.
  Policy(kTrustedCertificates, {"b_by_a"});
  // The trusted certificate is now found in the store and is no longer an extra; the walk stops
  // there before it can come round again.
  o = Evaluate(Object({"a_by_b"}).Get(), "leaf_cross", &options_);
  EXPECT_EQ(o.result, S_OK);
  EXPECT_EQ(o.errors, 0u);
}

TEST_F(Trust, RequestsCallbacksAndReceivers) {
  Policy(kTrustedCertificates, {"root"});
  WQComPtr<iWQTrust> trust = Object({"inter"});
  ASSERT_EQ(trust->SetOptions(&options_), S_OK);
  pkitest::Blob leaf(Chain("leaf"));

  // The error word starts with all bits set, so a later 0 proves that the callback really read it
  // from the result.
  struct Seen {
    uint64_t a = 0, b = 0;
    uint32_t number = 0;
    uint32_t errors = ~0u;
  };
  // Static because the callback is a lambda without captures, which can reach a static local but
  // not an automatic one.
  static Seen seen;
  uint32_t first = 0;
  // Null options select those stored by SetOptions above. The values 7 and 9 are passed through to
  // the callback, together with the number that is also returned in first.
  ASSERT_EQ(trust->EvaluateWithCallback(
                leaf.Get(), nullptr,
                [](uint64_t a, uint64_t b, uint32_t number, iWQTrustResult* result) {
                  seen = {a, b, number, ~0u};
                  result->GetErrorFlags(&seen.errors);
                  // The callback owns the result it is given and has to release it.
                  result->Release();
                },
                7, 9, &first, 0),
            S_OK);
  // Checked straight after the call with no waiting, so the test relies on the callback having run
  // before the call returns.
  EXPECT_EQ(seen.a, 7u);
  EXPECT_EQ(seen.b, 9u);
  EXPECT_EQ(seen.number, first);
  EXPECT_EQ(seen.errors, 0u);

  // Records each answer so that it can be compared after the calls. The Interfaces alias names
  // what an instance can be asked for, here iWQTrustResponse.
  class Receiver : public CWQInternalComRootTpl<Receiver>, public virtual iWQTrustResponse {
   public:
    using Interfaces [[maybe_unused]] = WQInterfaces<Receiver, iWQTrustResponse>;
    // Unlike the callback above, the receiver does not release the result. It therefore keeps only
    // the code and not the pointer, which it does not own.
    HRESULT OnTrustResult(uint64_t value, uint32_t number, iWQTrustResult* result) override {
      calls.push_back({value, number, result->GetResult()});
      return S_OK;
    }
    struct Call {
      uint64_t value;
      uint32_t number;
      HRESULT result;
    };
    std::vector<Call> calls;
  };
  WQComPtr<iWQTrustResponse> receiver;
  ASSERT_EQ(CWQInternalComRootTpl<Receiver>::CreateInstance(IID_iWQTrustResponse, receiver.PutVoid()), S_OK);
  // iWQTrustResponse is a virtual base, from which static_cast cannot go down to Receiver. The
  // pointer is borrowed and stays valid as long as receiver holds the object.
  auto* r = dynamic_cast<Receiver*>(receiver.Get());
  uint32_t second = 0;
  ASSERT_EQ(trust->EvaluateAndRespond(leaf.Get(), nullptr, receiver.Get(), 42, &second, 0), S_OK);
  // Callback and receiver requests draw on the same rising numbers.
  EXPECT_GT(second, first);
  // A policy item that spoils "safe": the receiver gets the failure, a
  // plain evaluation returns it.
  ASSERT_EQ(WQPOL_AddOverrideListItem(kDistrustedCertificates, L"x", L"sha1=00;"), S_OK);
  uint32_t third = 0;
  // The call still returns S_OK: a failed evaluation reaches the receiver as a result object
  // holding the error code, under its own value and number.
  ASSERT_EQ(trust->EvaluateAndRespond(leaf.Get(), nullptr, receiver.Get(), 43, &third, 0), S_OK);
  // Has to be fatal, as the lines below index into the vector.
  ASSERT_EQ(r->calls.size(), 2u);
  EXPECT_EQ(r->calls[0].value, 42u);
  EXPECT_EQ(r->calls[0].number, second);
  EXPECT_EQ(r->calls[0].result, S_OK);
  EXPECT_EQ(r->calls[1].value, 43u);
  EXPECT_EQ(r->calls[1].number, third);
  EXPECT_EQ(r->calls[1].result, E_WQ_WQKI_MANDATORY_HASH_MISSING);
  iWQTrustResult* result = nullptr;
  // With nobody to respond to, the same failure is the return value and no result object is made.
  EXPECT_EQ(trust->Evaluate(leaf.Get(), nullptr, &result, 0), E_WQ_WQKI_MANDATORY_HASH_MISSING);
  EXPECT_EQ(result, nullptr);
}

TEST_F(Trust, LocalStoresFollowTheDisablingPolicy) {
  Policy(kTrustedCertificates, {"root"});
  pkitest::Blob leaf(Chain("leaf"));
  iWQTrustResult* result = nullptr;
  // DisableLocalCertStore is fixed on in this system: a local evaluation
  // reads the memory stores (the local ones are kept inside containers,
  // which this library alone cannot open).
  WQComPtr<iWQTrust> disabled = Object({"inter"});
  Outcome o = Read(disabled->Evaluate(leaf.Get(), &options_, &result, 1), result);
  EXPECT_EQ(o.evaluate, S_OK);
  EXPECT_EQ(o.errors, 0u);
}

TEST(TrustResult, StatusFlagsAndMessageChoice) {
  WQComPtr<iWQTrustResult> result;
  ASSERT_EQ(WQPKI_CreateTrustResult(result.Put()), S_OK);
  // A second interface of the same object: the test writes through writer and reads the effect
  // through result.
  WQComPtr<iWQTrustResultInternal> writer;
  ASSERT_EQ(result.As(&writer), S_OK);
  uint32_t value = 0;
  // Until SetResult is called, the object holds E_INTERNAL and its getters return that code. The
  // status is written all the same, so a caller that ignores the code reads not trusted.
  EXPECT_EQ(result->GetResult(), E_INTERNAL);
  EXPECT_EQ(result->GetStatus(&value), E_INTERNAL);
  EXPECT_EQ(value, WQTRUST_STATUS_NOT_TRUSTED);
  wchar_t* text = nullptr;
  EXPECT_EQ(result->GetMessage(&text, 0), E_INTERNAL);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(result->GetErrorFlags(&value), E_INTERNAL);

  writer->SetResult(S_OK);
  // Success without any flag has nothing to tell: S_FALSE and no text.
  EXPECT_EQ(result->GetMessage(&text, 1), S_FALSE);
  EXPECT_EQ(text, nullptr);
  // Each row names the text chosen for a pair of flag words, in a short and a long form; the long
  // identifier is the short one plus 0xB, as in 0x80080 and 0x8008B. Errors 0x9 with info 0x40
  // choose 0x8007B, while 0x8 alone chooses 0x8007C.
  const struct {
    uint32_t errors;
    uint32_t info;
    uint32_t shortId;
    uint32_t longId;
  } kCases[] = {
      {0x30, 0x40, 0x80080, 0x8008B},  // the table's order decides, not the bits
      {0, 0x40, 0x8007F, 0x8008A},
      {0x04000020, 0, 0x8007E, 0x80089},
      {0x9, 0x40, 0x8007B, 0x80086},
      {0x8, 0, 0x8007C, 0x80087},
  };
  for (const auto& c : kCases) {
    // Clears the words of the previous row, since the setters add bits. GetMessage goes on
    // succeeding without another SetResult.
    writer->Reset();
    writer->SetErrorFlags(c.errors);
    writer->SetInfoFlags(c.info);
    for (uint32_t longForm : {0u, 1u}) {
      ASSERT_EQ(result->GetMessage(&text, longForm), S_OK);
      // The expected text is loaded by its identifier, so the test checks which message is chosen
      // and not how it is worded. Both strings have to be freed here.
      wchar_t* expected = WQRES_LoadString(longForm != 0 ? c.longId : c.shortId);
      EXPECT_STREQ(text, expected) << std::hex << c.errors << " " << c.info;
      WQRES_FreeString(expected);
      WQRES_FreeString(text);
    }
  }
  // No row: the fallback text formatted with the word.
  writer->Reset();
  writer->SetErrorFlags(0x200);
  ASSERT_EQ(result->GetMessage(&text, 0), S_OK);
  wchar_t* expected = WQRES_FormatString(0x80079, 0x200u);
  EXPECT_STREQ(text, expected);
  WQRES_FreeString(expected);
  WQRES_FreeString(text);

  // Setting adds to the word and does not replace it: 0x200 from above and 0x11 make 0x211, and
  // clearing 0x1 leaves 0x210. The info word goes from 0x3 to 0x1 in the same way.
  writer->SetErrorFlags(0x11);
  writer->ClearErrorFlags(0x1);
  writer->SetInfoFlags(0x3);
  writer->ClearInfoFlags(0x2);
  // The status is stored as given and not worked out from the flags.
  writer->SetStatus(3);
  EXPECT_EQ(result->GetErrorFlags(&value), S_OK);
  EXPECT_EQ(value, 0x210u);
  EXPECT_EQ(result->GetInfoFlags(&value), S_OK);
  EXPECT_EQ(value, 0x1u);
  EXPECT_EQ(result->GetStatus(&value), S_OK);
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(result->GetDetail(&value), S_OK);
  EXPECT_EQ(value, 0u);
  // A failure set later closes the flag getters again, although the bits were readable a moment
  // before.
  writer->SetResult(E_OUTOFMEMORY);
  EXPECT_EQ(result->GetInfoFlags(&value), E_OUTOFMEMORY);
}

// The object WQPKI_CreateTrust makes from its flags and the policies.
// RelaxCertChainErrors is fixed on in this system, and so is grace for
// private use (9999 days); the other grace pair is set by policy.
TEST_F(Trust, CreateTrustReadsFlagsAndPolicies) {
  const uint32_t kRelax = WQTRUST_OPT_RELAX_CHAIN_ERRORS;
  // Relaxing comes from the policy, so it is there with flags 0; 0x8 takes it away and 0x4 brings
  // it back. Private use (0x200) picks the fixed 9999 days in place of the 30 set below.
  const struct {
    uint32_t flags;
    uint32_t options;
    uint32_t extraSwitch;
    uint32_t graceDays;
  } kCases[] = {
      {0x0, kRelax, 0, 30},
      {0x1, kRelax | WQTRUST_OPT_TRUSTED_STORE_ANCHORS, 0, 30},
      {0x2, kRelax | WQTRUST_OPT_NO_EKU_RESTRICTION, 0, 30},
      {0x100, kRelax | WQTRUST_OPT_MARKED, 0, 30},
      {0x200, kRelax | WQTRUST_OPT_PRIVATE_USE, 0, 9999},
      {0x10, kRelax, 1, 30},
      {0x8, 0, 0, 30},
      {0x8 | 0x4, kRelax, 0, 30},
      {0x8 | 0x1, WQTRUST_OPT_TRUSTED_STORE_ANCHORS, 0, 30},
  };
  ASSERT_EQ(WQPOL_SetOverrideBool(32, 1), S_OK);
  ASSERT_EQ(WQPOL_SetOverrideInt(33, 30), S_OK);
  // A delay of -1 ends at the cap: 1,193,046 hours times 3600 is 4,294,965,600 seconds. One hour
  // more would be 4,294,969,200, past the 32-bit maximum of 4,294,967,295.
  ASSERT_EQ(WQPOL_SetOverrideInt(34, -1), S_OK);
  for (const auto& c : kCases) {
    WQComPtr<iWQTrust> trust;
    ASSERT_EQ(WQPKI_CreateTrust(trust.Put(), c.flags, kRestrictCertExtendedKeyUsage), S_OK);
    WQTrustOptions options = {};
    ASSERT_EQ(trust->GetOptions(&options), S_OK);
    EXPECT_EQ(options.flags, c.options) << c.flags;
    EXPECT_EQ(options.extraSwitch, c.extraSwitch) << c.flags;
    EXPECT_EQ(options.graceDays, c.graceDays) << c.flags;
    // Hours capped at 1,193,046, in seconds.
    EXPECT_EQ(options.crlRefreshSeconds, 4294965600u);
    // The created object fixes no moment, so a test that needs one has to set it.
    EXPECT_EQ(options.evaluationTime, 0u);
  }
  EXPECT_EQ(WQPKI_CreateTrust(nullptr, 0, 0), E_INVALIDARG);

  // The first row shows that the days count for nothing unless grace is allowed, while 2 hours
  // still become 7200 seconds. The last row sits exactly on the cap for hours.
  const struct {
    uint32_t allowed;
    int32_t days;
    int32_t hours;
    uint32_t graceDays;
    uint32_t seconds;
  } kPolicies[] = {
      {0, 30, 2, 0, 7200},
      {1, -5, 0, 0, 0},  // a negative delay is no grace
      {1, 12, 1193046, 12, 4294965600u},
  };
  for (const auto& c : kPolicies) {
    // Drops the values of the previous round, including those set before the first loop, so each
    // row starts without overrides for these three policies.
    for (uint32_t index : {32u, 33u, 34u}) {
      ASSERT_EQ(WQPOL_RemoveOverride(index), S_OK);
    }
    ASSERT_EQ(WQPOL_SetOverrideBool(32, c.allowed), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideInt(33, c.days), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideInt(34, c.hours), S_OK);
    WQComPtr<iWQTrust> trust;
    ASSERT_EQ(WQPKI_CreateTrust(trust.Put(), 0, kRestrictCertExtendedKeyUsage), S_OK);
    WQTrustOptions options = {};
    ASSERT_EQ(trust->GetOptions(&options), S_OK);
    EXPECT_EQ(options.graceDays, c.graceDays) << c.days;
    EXPECT_EQ(options.crlRefreshSeconds, c.seconds) << c.hours;
  }
}

// RestrictCertExtendedKeyUsage is fixed (never defined) in this system, so
// another list policy that files may define carries the usages here; 0x8
// keeps the chain errors from being relaxed.
TEST_F(Trust, CreateTrustRestrictsRootsAndUsagesFromMachinePolicies) {
  const uint32_t kUsagePolicy = 121;
  const uint32_t kStrict = WQTRUST_CREATE_STRICT;
  Policy(kTrustedCertificates, {"root"});
  std::string sha256 = OpenSslDigestHex("sha256", Chain("root"), dir_.path());
  std::string sha512 = OpenSslDigestHex("sha512", Chain("root"), dir_.path());
  // A digest item with no usable value still switches the restriction on, and a sha512 value of
  // the wrong length rejects the item even when a good sha256 follows. Usages lose surrounding
  // blanks and dots, so the padded identifier matches the leaf; the entry of dots alone matches
  // nothing but still restricts.
  const struct {
    std::vector<std::pair<std::wstring, std::wstring>> roots;  // empty: policy absent
    std::vector<std::wstring> usages;                          // empty: policy absent
    uint32_t flags;
    uint32_t errors;
  } kCases[] = {
      {{}, {}, 0, 0},
      {{{L"root", L"sha256=" + Wide(sha256) + L";"}}, {}, 0, 0},
      {{{L"root", L"sha512=" + Wide(sha512) + L";"}}, {}, 0, 0},
      // A SHA-512 of the wrong length is not read as SHA-256.
      {{{L"root", L"sha512=" + Wide(sha256) + L";sha256=" + Wide(sha256) + L";"}}, {}, 0, WQTRUST_ERR_NO_ANCHOR},
      // SHA-1 is not accepted: restriction on, no root matches...
      {{{L"root", L"sha1=00112233445566778899aabbccddeeff00112233;"}}, {}, 0, WQTRUST_ERR_NO_ANCHOR},
      // ...unless trusted stores anchor anyway.
      {{{L"root", L"sha1=00112233445566778899aabbccddeeff00112233;"}}, {}, 0x1, 0},
      {{}, {L"  1.3.6.1.5.5.7.3.4. "}, 0, 0},
      {{}, {L"..."}, 0, WQTRUST_ERR_USAGE},
      {{}, {L"1.3.6.1.5.5.7.3.1"}, 0, WQTRUST_ERR_USAGE},
      {{}, {L"1.3.6.1.5.5.7.3.1"}, 0x2, 0},
  };
  // The fixed policy never restricts.
  {
    WQComPtr<iWQTrust> trust;
    ASSERT_EQ(WQPKI_CreateTrust(trust.Put(), 0, kRestrictCertExtendedKeyUsage), S_OK);
    WQComPtr<iWQTrust> restricted;
    ASSERT_EQ(WQPOL_AddOverrideListItem(kUsagePolicy, L"1.3.6.1.5.5.7.3.1", L"1"), S_OK);
    ASSERT_EQ(WQPKI_CreateTrust(restricted.Put(), 0, kUsagePolicy), S_OK);
    pkitest::Blob inter(Chain("inter"));
    ASSERT_EQ(trust->AddCertificate(inter.Get()), S_OK);
    ASSERT_EQ(restricted->AddCertificate(inter.Get()), S_OK);
    // Passing options_ replaces the objects' own options. Its flags are 0, so the usage error of
    // the second object stays in the error word and is not relaxed into info.
    EXPECT_EQ(Evaluate(trust.Get(), "leaf", &options_).errors, 0u);
    EXPECT_EQ(Evaluate(restricted.Get(), "leaf", &options_).errors, WQTRUST_ERR_USAGE);
  }
  for (const auto& c : kCases) {
    // List items would pile up from row to row, and the usage added in the block above would
    // restrict the first row. With the overrides gone, a row with empty vectors has no restriction
    // at all.
    ASSERT_EQ(WQPOL_RemoveOverride(31), S_OK);
    ASSERT_EQ(WQPOL_RemoveOverride(kUsagePolicy), S_OK);
    for (const auto& [name, value] : c.roots) {
      ASSERT_EQ(WQPOL_AddOverrideListItem(31, name.c_str(), value.c_str()), S_OK);
    }
    for (const std::wstring& usage : c.usages) {
      ASSERT_EQ(WQPOL_AddOverrideListItem(kUsagePolicy, usage.c_str(), L"1"), S_OK);
    }
    WQComPtr<iWQTrust> trust;
    // Policies are read while the object is created, so the items of the row have to be in place
    // by now.
    ASSERT_EQ(WQPKI_CreateTrust(trust.Put(), c.flags | kStrict, kUsagePolicy), S_OK);
    pkitest::Blob inter(Chain("inter"));
    ASSERT_EQ(trust->AddCertificate(inter.Get()), S_OK);
    // The object's own options, at the test's moment.
    WQTrustOptions options = {};
    // Reads the options back and changes only the moment, so that the flags derived from c.flags
    // are kept. The evaluation below passes null options and therefore uses them.
    ASSERT_EQ(trust->GetOptions(&options), S_OK);
    options.evaluationTime = options_.evaluationTime;
    ASSERT_EQ(trust->SetOptions(&options), S_OK);
    // Labels a failure with the item that sets the row apart: its root value, else its usage, else
    // nothing.
    SCOPED_TRACE(c.roots.empty() ? (c.usages.empty() ? L"" : c.usages[0]) : c.roots[0].second);
    EXPECT_EQ(Evaluate(trust.Get(), "leaf", nullptr).errors, c.errors);
  }
}

}  // namespace

}  // namespace trust_test
