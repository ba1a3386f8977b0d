// The crypto access object when memory runs out: every allocation point of
// a key's trust text and of loading a SoftHSM2 token's keys fails in turn;
// each run ends in a clean success or failure, frees what it made, and
// never frees a text it does not own.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/wqca_object.h"
#include "ca_test_util.h"
#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcatokens.h"
#include "failing_alloc.h"
#include "foundation/wqguid.h"
#include "p11_test_util.h"
#include "pki/wqcertstores.h"
#include "pki/wqtrust.h"

namespace {

using catest::Bstr;
using catest::Bytes;

constexpr uint32_t kUserKeyTrustControl = 35;
constexpr uint32_t kRelaxCertChainErrors = 30;
constexpr uint32_t kTrustedCertificates = 49;
constexpr uint32_t kCanUseOutOfDateForPrivUse = 44;
constexpr uint32_t kPolicyTokens = 62;

Bytes TrustChainFile(const std::string& name) {
  const std::string bytes = vyrtest::ReadFile(vyrtest::SourceDir() + "/pki/tests/data/trust/" + name + ".der");
  EXPECT_FALSE(bytes.empty()) << name;
  return Bytes(bytes.begin(), bytes.end());
}

Bytes RsaNumber(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  Bytes out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  BN_clear_free(bn);
  return out;
}

class AllocationFailures : public ::testing::Test {
 protected:
  void Start() {
    ASSERT_EQ(WQCA_CreateCryptoAccess(&ca_), S_OK);
    ASSERT_EQ(static_cast<IWQCA2*>(Object())->Initialize(WQCA_INIT_SOFTWARE), S_OK);
  }
  void Stop() {
    if (ca_ != nullptr) {
      ca_->Uninitialize();
      ca_->Release();
      ca_ = nullptr;
    }
  }
  void TearDown() override { Stop(); }
  CWQCA* Object() const { return dynamic_cast<CWQCA*>(ca_); }

  catest::PolicyScope policies_;
  catest::RegistryScope registry_;
  IWQCA* ca_ = nullptr;
};

// The trust text of a key whose certificate the engine refuses (expired,
// no grace for private use): the object copies the trust result's text and
// frees the result's own with free().
TEST_F(AllocationFailures, KeyTrustTextIsOwnedWhateverAllocationFails) {
  vyrtest::TempDir home;
  ASSERT_EQ(WQPKI_InitCertStores(catest::Wide(home.path()).c_str(), nullptr), S_OK);
  Bstr root(TrustChainFile("root"));
  WQBstr encoded = nullptr;
  ASSERT_EQ(WQB64_EncodeBstr(root.get(), &encoded), S_OK);
  const std::wstring value = L"content={" + std::wstring(reinterpret_cast<const wchar_t*>(encoded)) + L"};";
  WQBSTR_Free(encoded);
  ASSERT_EQ(WQPOL_AddOverrideListItem(kTrustedCertificates, L"root", value.c_str()), S_OK);
  ASSERT_EQ(WQPOL_SetOverrideBool(kRelaxCertChainErrors, 0), S_OK);
  ASSERT_EQ(WQPOL_SetOverrideInt(kUserKeyTrustControl, 1), S_OK);
  ASSERT_EQ(WQPOL_SetOverrideBool(kCanUseOutOfDateForPrivUse, 0), S_OK);
  Start();

  EVP_PKEY* pair = EVP_RSA_gen(1024);
  ASSERT_NE(pair, nullptr);
  const Bytes n = RsaNumber(pair, OSSL_PKEY_PARAM_RSA_N);
  Bytes d = RsaNumber(pair, OSSL_PKEY_PARAM_RSA_D);
  EVP_PKEY_free(pair);
  auto* record = new WQCAKeyRecord();
  record->form = 1;
  record->kind = 1;
  record->origin = 2;
  record->listed = 1;
  ASSERT_EQ(Object()->Provider().CreateRsaKey(0x42000007, n.data(), static_cast<uint32_t>(n.size()), d.data(),
                                              static_cast<uint32_t>(d.size()), &record->privateKey),
            S_OK);
  OPENSSL_cleanse(d.data(), d.size());
  record->certificate = catest::Blob(TrustChainFile("leaf_expired"));
  uint64_t handle = 0;
  ASSERT_EQ(Object()->RegisterKeyRecord(record, WQCA_SERIES_CORE, &handle), S_OK);

  // The evaluation runs once; later calls only hand out its text.
  uint32_t status = 0;
  Bstr expected;
  ASSERT_EQ(ca_->GetKeyTrust(handle, &status, expected.put()), S_OK);
  ASSERT_EQ(status, WQTRUST_STATUS_NOT_TRUSTED);
  ASSERT_NE(expected.get(), nullptr);

  bool complete = false;
  const long runs = vyrtest::ForEachAllocationFailure([&](long failAt) {
    vyrtest::AllocationFailure failure(failAt);
    WQBstr text = nullptr;
    uint32_t seen = 0;
    const HRESULT hr = ca_->GetKeyTrust(handle, &seen, &text);
    failure.Disarm();
    if (hr == S_OK) {
      EXPECT_EQ(seen, WQTRUST_STATUS_NOT_TRUSTED) << failAt;
      EXPECT_NE(text, nullptr) << failAt;
      if (!failure.Failed() && text != nullptr) {
        EXPECT_STREQ(reinterpret_cast<const wchar_t*>(text), reinterpret_cast<const wchar_t*>(expected.get()));
        complete = true;
      }
    } else {
      EXPECT_EQ(hr, E_OUTOFMEMORY) << failAt;
      EXPECT_EQ(text, nullptr) << failAt;
    }
    WQBSTR_Free(text);
    EXPECT_EQ(failure.Live(), 0u) << "blocks left behind with allocation " << failAt << " failing";
    return failure.Failed();
  });
  EXPECT_TRUE(complete);
  EXPECT_GT(runs, 2);
  Stop();
  WQPKI_FreeCertStoresPath();
}

// Token keys: whichever copy fails (a key record, a certificate or a name
// for the caller), nothing made on the way stays behind once the object is
// gone.
TEST_F(AllocationFailures, TokenKeysLeaveNothingBehindWhateverAllocationFails) {
  p11test::SoftHsm hsm;
  hsm.InitToken("alpha");
  hsm.MakeKeyAndCert("alice");
  hsm.Import("alpha", "alice", "a1");
  hsm.MakeKeyAndCert("bob");
  hsm.Import("alpha", "bob", "b2");
  ASSERT_EQ(WQPOL_AddOverrideListItem(kPolicyTokens, p11test::kSoftHsmW, L""), S_OK);

  // A fresh object, logged in to the token, loads its keys with failAt
  // failing (none when negative); returns the count loaded, or -1.
  auto load = [&](long failAt, bool* failed, size_t* live) -> long {
    Start();
    uint64_t slot = 0;
    WQCATokenInfo* tokens = nullptr;
    uint32_t tokenCount = 0;
    EXPECT_EQ(ca_->GetTokens(&tokens, &tokenCount), S_OK);
    for (uint32_t i = 0; i < tokenCount; ++i) {
      if (std::wstring(tokens[i].label) == L"alpha") {
        slot = tokens[i].slot;
      }
      WQCA_ClearTokenInfo(&tokens[i]);
    }
    free(tokens);
    Bstr pin(WQBSTR_Alloc(L"123456"));
    EXPECT_EQ(ca_->LoginToken(slot, pin.get()), S_OK);

    vyrtest::AllocationFailure failure(failAt);
    uint64_t* handles = nullptr;
    uint32_t count = 0;
    WQBstr* certificates = nullptr;
    WQBstr* names = nullptr;
    const HRESULT hr = ca_->LoadTokenKeys(slot, &handles, &count, &certificates, &names);
    failure.Disarm();
    long loaded = -1;
    if (SUCCEEDED(hr)) {
      loaded = count;
      for (uint32_t i = 0; i < count; ++i) {
        EXPECT_NE(certificates[i], nullptr);
        WQBSTR_Free(certificates[i]);
        WQBSTR_Free(names[i]);
      }
      free(handles);
      free(certificates);
      free(names);
    } else {
      EXPECT_EQ(handles, nullptr) << failAt;
      EXPECT_EQ(certificates, nullptr) << failAt;
      EXPECT_EQ(names, nullptr) << failAt;
    }
    Stop();
    *failed = failure.Failed();
    *live = failure.Live();
    return loaded;
  };
  bool failed = false;
  size_t live = 0;
  // Once whole, which also sets up what the library keeps for the process.
  ASSERT_EQ(load(-1, &failed, &live), 2);
  ASSERT_EQ(live, 0u);
  const long runs = vyrtest::ForEachAllocationFailure([&](long failAt) {
    const long loaded = load(failAt, &failed, &live);
    EXPECT_TRUE(loaded == -1 || loaded == 2 || failed) << failAt;
    EXPECT_EQ(live, 0u) << "blocks left behind with allocation " << failAt << " failing";
    return failed;
  });
  EXPECT_GT(runs, 10);
}

}  // namespace
