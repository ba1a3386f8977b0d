// A password access made the way new accesses are made (crypto access
// object: PKCS#12 derivations, AES-CBC wrap), stored in a collection and
// opened by an independent Python model with python3 `cryptography`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqresult.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "testenv.h"
#include "wrap_helpers.h"

namespace password_access_model_test {

namespace {

using namespace accesstest;

// Makes a password access with the crypto access object, stores it in a collection and hands the
// encoded bytes, as hex, to a Python script that has to recover the content key from the password.
// The fixture sets up the policies and holds the crypto object that creates the keys, random
// salts, verifier and wrapped key. The test gathers these in a record, turns the record into a
// wrapping and encodes the collection around it. The script's exit status and output are then
// compared with the clear key value, and the stored verifier is checked by the crypto object
// itself.
std::string Hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

class PasswordAccessModel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                         WQPOL_ProductValueRows(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
    ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
    ASSERT_EQ(WQCA_CreateCryptoAccess(&ca_), S_OK);
    ASSERT_EQ(ca_->Initialize(), S_OK);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT ends SetUp early, and then ca_ may still be null.
    if (ca_ != nullptr) {
      ca_->Uninitialize();
      ca_->Release();
    }
    WQPOL_EndOverrides();
    WQPOL_Term();
  }

  // EXPECT is used because ASSERT returns without a value and works only in void functions.
  Bytes Random(uint32_t n) {
    Bstr out;
    EXPECT_EQ(ca_->GenerateRandom(n, out.put()), S_OK);
    return out.bytes();
  }

  // Runs the model; its exit status and what it printed.
  vyrtest::ProcessResult Model(const Bytes& collection, const std::string& password) {
    // The collection goes as hex because a process argument cannot carry NUL bytes.
    return vyrtest::RunProcess({"/usr/bin/python3", vyrtest::SourceDir() + "/access/tests/password_access_model.py",
                                Hex(collection), password, "32"});
  }

  IWQCA* ca_ = nullptr;
};

TEST_F(PasswordAccessModel, TheModelOpensWhatWeStoreAndRefusesAnotherPassword) {
  Bstr label(L"Alice"), password(L"Corr3ct h\u00f6rse!");
  uint64_t passwordKey = 0;
  ASSERT_EQ(ca_->AddPasswordKey(label.get(), password.get(), 1, 0, nullptr, nullptr, 0, nullptr, &passwordKey), S_OK);

  IWQCA6* ca6 = nullptr;
  ASSERT_EQ(ca_->QueryInterface(IID_IWQCA6, reinterpret_cast<void**>(&ca6)), S_OK);
  uint64_t contentKey = 0;
  Bstr iv, value;
  const Bytes keyId = Range(0x60);
  // This call also returns the clear key value, which is what the script's output is compared with
  // at the end.
  ASSERT_EQ(ca6->GenerateKeyWithValue(1, 32, keyId.data(), &contentKey, iv.put(), value.put()), S_OK);
  ca6->Release();
  ASSERT_EQ(value.bytes().size(), 32u);

  uint32_t wrapIterations = 0, verifierIterations = 0;
  // From 1000 the verifier count comes out as 2000, as GetKdfDetails confirms below.
  ASSERT_EQ(WQACC_PasswordIterationCounts(1000, &wrapIterations, &verifierIterations), S_OK);
  WQPwdAccessRecord r;
  // Gives the fields not assigned below a defined value before the record is read and freed.
  memset(&r, 0, sizeof r);
  r.label = WQBSTR_Alloc(label.get());
  ASSERT_EQ(ca_->DigestText(label.get(), r.id), S_OK);
  r.wrapMechanism = 12;
  // The wrap and the verifier each get their own salt, so their derivations from the one password
  // don't share their input.
  r.wrapSalt = NewBytes(Random(8));
  r.wrapIterations = wrapIterations;
  r.verifierMechanism = 22;
  r.verifierSalt = NewBytes(Random(8));
  r.verifierIterations = verifierIterations;
  r.keyType = 102;
  // Both calls take mechanism, salt and iterations from the record itself, so these must be filled
  // in first; what is stored is then exactly what a reader needs to derive the same bytes again.
  ASSERT_EQ(ca_->DeriveBytesFromPassword(passwordKey, r.verifierMechanism, r.verifierSalt, r.verifierIterations, 4,
                                         &r.verifier),
            S_OK);
  ASSERT_EQ(ca_->WrapKeyWithPassword(contentKey, passwordKey, r.wrapMechanism, r.wrapSalt, r.wrapIterations,
                                     r.keyType, &r.wrappedKey),
            S_OK);
  r.creationTime = r.modificationTime = 0x01DB000000000000ull;

  iCtlWrappings* wrappings = nullptr;
  ASSERT_EQ(WQACC_CreateWrappings(&wrappings), S_OK);
  iCtlWrapping* wrapping = nullptr;
  ASSERT_EQ(wrappings->CreateWrapping(WQACC_TYPE_PASSWORD, &wrapping), S_OK);
  iCtlWrappingPwd* pwd = nullptr;
  ASSERT_EQ(wrapping->QueryInterface(IID_iCtlWrappingPwd, reinterpret_cast<void**>(&pwd)), S_OK);
  ASSERT_EQ(pwd->SetFromRecord(&r), S_OK);
  // The record is gone before anything is encoded, so the encoding and GetKdfDetails below have to
  // work from what the wrapping holds.
  WQACC_FreePwdAccessRecord(&r);
  ASSERT_EQ(wrappings->Add(wrapping), S_OK);
  Bytes stored;
  ASSERT_EQ(EncodeOf(wrappings, &stored), S_OK);

  vyrtest::ProcessResult opened = Model(stored, "Corr3ct h\xc3\xb6rse!");
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, Hex(value.bytes()) + "\n");

  // Only the case of the first letter differs. Status 2 tells a refusal from an uncaught Python
  // exception, which exits with 1.
  vyrtest::ProcessResult refused = Model(stored, "corr3ct h\xc3\xb6rse!");
  EXPECT_EQ(refused.status, 2) << refused.err;

  // And the crypto access object accepts the stored verifier too.
  WQBstr verifier = nullptr, salt = nullptr;
  uint32_t mechanism = 0, iterations = 0;
  ASSERT_EQ(pwd->GetKdfDetails(&verifier, &mechanism, &salt, &iterations), S_OK);
  EXPECT_EQ(iterations, 2000u);
  EXPECT_EQ(ca_->VerifyPassword(passwordKey, mechanism, salt, iterations, verifier), S_OK);
  WQBSTR_Free(verifier);
  WQBSTR_Free(salt);

  pwd->Release();
  wrapping->Release();
  wrappings->Release();
  // The key handles belong to ca_, so they are released before TearDown uninitializes it.
  ca_->ReleaseKey(contentKey);
  ca_->ReleaseKey(passwordKey);
}

}  // namespace

}  // namespace password_access_model_test
