// The content key's algorithm chosen from the policies, the signature
// scheme, and the display names in the built catalogue.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "access/wqaccalg.h"
#include "fake_crypto_access.h"
#include "policy_rows.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "msgcatalog.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "testenv.h"

namespace algorithm_choice_test {

namespace {

using accesstest::FakeCryptoAccess;

// Copies each char into one wchar_t without decoding, so it suits ASCII paths; a multi-byte UTF-8
// character would come out as several wide characters.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class AlgorithmChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WQPOL_Init(Wide(dir_ / "machine.xml").c_str(), Wide(dir_ / "user.xml").c_str(), L"vyr_pro",
                         WQPOL_ProductDefinitions(), accesstest::SettableAlgorithmRows(), kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
              S_OK);
    // Set works through overrides, so the override layer is opened here, after the policy store it
    // sits on has been initialised.
    ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
    ca_ = FakeCryptoAccess::Make();
  }
  // Undoes SetUp in reverse: the overrides end before the policy store is terminated, so the next
  // test starts without leftover values.
  void TearDown() override {
    ca_->Release();
    WQPOL_EndOverrides();
    WQPOL_Term();
  }
  // Drops an earlier override first, so that a table loop can set the same policy again for each
  // row. The ASSERT leaves only this helper when it fails, not the calling test.
  void Set(uint32_t index, int32_t value) {
    WQPOL_RemoveOverride(index);
    ASSERT_EQ(WQPOL_SetOverrideInt(index, value), S_OK);
  }

  // Destroyed with the fixture object, after TearDown, so the directory outlives WQPOL_Term.
  vyrtest::TempDir dir_;
  FakeCryptoAccess* ca_ = nullptr;
};

TEST_F(AlgorithmChoice, ContentKeyFollowsFamilyModeAndSize) {
  // The first three fields become policy values, options goes straight to the call, and the rest
  // is expected output. In the success rows size is askedBits / 8. Mode 5 doubles the key and
  // needs no iv: 256 bits ask for 512, which gives 64 bytes, and 192 ask for 384, which gives 48.
  // Zeros in the failing rows are fillers that are not compared.
  struct Case {
    int32_t family, bits, mode;
    uint32_t options;
    HRESULT hr;
    uint32_t id, size, keyAlgorithm, iv, askedBits;
  };
  const Case cases[] = {
      {1, 256, 1, 0, S_OK, 104, 32, 1, 16, 256},
      {1, 128, 0, 0, S_OK, 103, 16, 1, 16, 128},
      {1, 256, 4, 0, S_OK, 107, 32, 1, 16, 256},
      {1, 256, 5, 0, S_OK, 109, 64, 10, 0, 512},
      {1, 256, 6, 0, S_OK, 114, 32, 1, 16, 256},
      {1, 256, 1, 4, S_OK, 114, 32, 1, 16, 256},  // GCM whatever the mode
      {5, 256, 5, 0, S_OK, 149, 64, 11, 0, 512},
      {10, 128, 1, 0, S_OK, 274, 16, 16, 16, 128},
      {11, 192, 5, 0, S_OK, 287, 48, 19, 0, 384},
      {12, 256, 0, 0, S_OK, 293, 32, 20, 16, 256},
      {2, 256, 1, 0, E_WQ_CRYPTO_MECH_INVALID, 0, 0, 0, 0, 0},
      {1, 256, 2, 0, E_WQ_CRYPTO_MECH_INVALID, 0, 0, 0, 0, 0},
      {1, 256, 7, 0, E_WQ_CRYPTO_MECH_INVALID, 0, 0, 0, 0, 0},
      {1, 256, 1, 1, E_INVALIDARG, 0, 0, 0, 0, 0},
      {1, 100, 1, 0, E_WQ_CRYPTO_KEY_INVALID, 0, 0, 0, 0, 0},  // the service's refusal
  };
  for (const Case& c : cases) {
    Set(kWQPolicyEncryptionAlgorithm, c.family);
    Set(kWQPolicyEncryptionKeySize, c.bits);
    Set(kWQPolicyEnableCTSModeForVyr, c.mode);
    // iv starts at 99 because 0 is a real answer in mode 5; a call that left it unwritten would
    // otherwise pass.
    uint32_t id = 0, size = 0, keyAlgorithm = 0, iv = 99;
    SCOPED_TRACE(testing::Message() << c.family << "/" << c.bits << "/" << c.mode << "/" << c.options);
    ASSERT_EQ(WQALG_SelectContentKeyAlgorithm(ca_, c.options, &id, &size, &keyAlgorithm, &iv), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(keyAlgorithm, c.keyAlgorithm);
      EXPECT_EQ(iv, c.iv);
      // The fake keeps what it was last asked, so this is compared only after a success, when the
      // value belongs to the current row.
      EXPECT_EQ(ca_->askedBits, c.askedBits);
      EXPECT_EQ(ca_->askedKeyAlgorithm, c.keyAlgorithm);
    }
  }
}

// Family and key size stay at their defaults, so mode 5 gives the same id 109 as the 1/256/5 row
// above, whichever option picks the policy.
TEST_F(AlgorithmChoice, BothModePoliciesNameOneSetting) {
  // In this product EnableCTSMode is an alias of EnableCTSModeForVyr.
  Set(kWQPolicyEnableCTSModeForVyr, 5);
  uint32_t id = 0;
  ASSERT_EQ(WQALG_SelectContentKeyAlgorithm(ca_, WQALG_SELECT_FOR_VYR, &id, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(id, 109u);
  ASSERT_EQ(WQALG_SelectContentKeyAlgorithm(ca_, 0, &id, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(id, 109u);
  EXPECT_EQ(WQALG_SelectContentKeyAlgorithm(nullptr, 0, &id, nullptr, nullptr, nullptr), E_INVALIDARG);
}

// Mode 5 doubles the content key to 64 bytes, but here each success is 32 bytes. Option 1 yields
// 102 in modes 1 and 5, although the content key call rejects it. Without options, modes 5 and 6
// fall back to 104, while mode 2 is still refused. Options 1 and 4 exclude each other, so 5 is
// invalid, as is the unknown bit 8.
TEST_F(AlgorithmChoice, AccessFileKeyIsAlwaysSingleLength) {
  struct Case {
    int32_t mode;
    uint32_t options;
    HRESULT hr;
    uint32_t id;
  };
  const Case cases[] = {
      {1, 1, S_OK, 102}, {5, 1, S_OK, 102}, {0, 0, S_OK, 103}, {1, 0, S_OK, 104}, {5, 0, S_OK, 104},
      {6, 0, S_OK, 104}, {2, 0, E_WQ_CRYPTO_MECH_INVALID, 0}, {1, 4, S_OK, 114}, {1, 5, E_INVALIDARG, 0},
      {1, 8, E_INVALIDARG, 0},
  };
  Set(kWQPolicyEncryptionAlgorithm, 1);
  Set(kWQPolicyEncryptionKeySize, 256);
  for (const Case& c : cases) {
    Set(kWQPolicyEnableCTSModeForVyr, c.mode);
    uint32_t id = 0, size = 0, keyAlgorithm = 0, iv = 0;
    EXPECT_EQ(WQALG_SelectAccessFileKeyAlgorithm(ca_, c.options, &id, &size, &keyAlgorithm, &iv), c.hr)
        << c.mode << "/" << c.options;
    if (c.hr == S_OK) {
      EXPECT_EQ(id, c.id) << c.mode << "/" << c.options;
      EXPECT_EQ(size, 32u);
      EXPECT_EQ(keyAlgorithm, 1u);
      EXPECT_EQ(iv, 16u);
    }
  }
}

TEST_F(AlgorithmChoice, DefaultsGiveCiphertextStealingAes256) {
  // No override of the four policies: their built-in defaults.
  WQPOL_RemoveOverride(kWQPolicyEncryptionAlgorithm);
  WQPOL_RemoveOverride(kWQPolicyEncryptionKeySize);
  WQPOL_RemoveOverride(kWQPolicyEnableCTSModeForVyr);
  uint32_t id = 0, size = 0, keyAlgorithm = 0, iv = 0;
  // The same result as family 1, 256 bits, mode 1 in the table above; a changed default for any of
  // these shows up here.
  ASSERT_EQ(WQALG_SelectContentKeyAlgorithm(ca_, WQALG_SELECT_FOR_VYR, &id, &size, &keyAlgorithm, &iv), S_OK);
  EXPECT_EQ(id, 104u);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(keyAlgorithm, 1u);
  EXPECT_EQ(iv, 16u);
  ASSERT_EQ(WQALG_SelectAccessFileKeyAlgorithm(ca_, 1, &id, &size, &keyAlgorithm, &iv), S_OK);
  EXPECT_EQ(id, 102u);
}

TEST_F(AlgorithmChoice, SignatureSchemeFromPolicy) {
  const std::pair<int32_t, HRESULT> cases[] = {{1, S_OK}, {2, S_OK}, {0, E_WQ_CRYPTO_MECH_INVALID},
                                               {3, E_WQ_CRYPTO_MECH_INVALID}};
  for (const auto& c : cases) {
    Set(kWQPolicySignatureMechanism, c.first);
    uint32_t kind = 0;
    EXPECT_EQ(WQALG_GetSignatureScheme(&kind), c.second) << c.first;
    if (c.second == S_OK) {
      // The scheme number is not the policy value: 1 stays 1, but 2 becomes 5.
      EXPECT_EQ(kind, c.first == 1 ? 1u : 5u);
    }
  }
}

class DisplayNames : public ::testing::Test {
 protected:
  void SetUp() override {
    setlocale(LC_ALL, "C.UTF-8");
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(vyrtest::BuiltEnglishCatalogue()).c_str(), g_WQSystemErrorTexts,
                                nullptr),
              S_OK);
  }
  void TearDown() override { WQRES_CloseCatalog(); }

  // Takes the getter as a parameter because the algorithm and hash lookups share one signature.
  // The text is copied before the string is freed. EXPECT is used since ASSERT cannot appear in a
  // function that returns a value.
  static std::wstring Name(HRESULT (*get)(uint32_t, WQBstr*), uint32_t id) {
    WQBstr name = nullptr;
    EXPECT_EQ(get(id, &name), S_OK);
    std::wstring text = name != nullptr ? name : L"";
    WQBSTR_Free(name);
    return text;
  }
};

TEST_F(DisplayNames, EveryIdHasACatalogueText) {
  // The range deliberately includes ids with no algorithm behind them, since those must also get a
  // readable text. A name containing "[RESID" counts as missing.
  for (uint32_t id = 0; id < 400; ++id) {
    std::wstring name = Name(WQALG_GetAlgorithmName, id);
    EXPECT_FALSE(name.empty()) << id;
    EXPECT_EQ(name.find(L"[RESID"), std::wstring::npos) << id;
  }
  for (uint32_t id = 0; id < 6; ++id) {
    EXPECT_EQ(Name(WQALG_GetHashName, id).find(L"[RESID"), std::wstring::npos) << id;
  }
}

TEST_F(DisplayNames, NamesByTheirMessages) {
  EXPECT_EQ(Name(WQALG_GetHashName, 3), L"SHA-256");
  EXPECT_EQ(Name(WQALG_GetHashName, 4), L"SHA-512");
  EXPECT_EQ(Name(WQALG_GetHashName, 9), Name(WQALG_GetHashName, 0));
  EXPECT_EQ(Name(WQALG_GetAlgorithmName, 104), L"AES CBC with ciphertext stealing");
  // Unknown ids share message 99.
  EXPECT_EQ(WQALG_AlgorithmNameMessage(999), 99u);
  EXPECT_EQ(Name(WQALG_GetAlgorithmName, 999), Name(WQALG_GetAlgorithmName, 7));
  // Neighbouring ids can run against the message order, 278 to 109 but 279 to 108, so the message
  // cannot be derived by adding an offset.
  EXPECT_EQ(WQALG_AlgorithmNameMessage(278), 109u);
  EXPECT_EQ(WQALG_AlgorithmNameMessage(279), 108u);
  WQBstr unused = nullptr;
  EXPECT_EQ(WQALG_GetHashName(3, nullptr), E_INVALIDARG);
  (void)unused;
}

}  // namespace

}  // namespace algorithm_choice_test
