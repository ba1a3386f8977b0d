// Adding, replacing and changing accesses through the crypto access object:
// the parameters the policies give, ids, key proofs, refusals of duplicates
// and of unusable certificates, and the replaced generation that is kept.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqenckey.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "pki/certapi.h"
#include "policy_env.h"
#include "access_test_util.h"
#include "testenv.h"

namespace add_access_test {

namespace {

using acctest::Bstr;
using acctest::CertPath;
using acctest::ReadBytes;
using acctest::Vec;

using Bytes = std::vector<uint8_t>;

// Drives adding, replacing, changing and rebuilding accesses with a real crypto object, test
// certificates and generated content keys. The fixture creates the crypto object before the keys
// and releases the key handles before uninitialising it. Tests set policies, call the library and
// read records back from the shared collection by position, counted from one. Success is judged by
// use: a password or private key must open the wrapped key, and that key must encipher like the
// content key. Refusals are checked together with the state of the collection, which must not
// change.
struct Certificate {
  Bytes der;
  Bytes modulus, exponent;
  std::wstring subject;
};

// Decodes the certificate once and copies its parts into plain containers, so they outlive the
// certificate object and its counted strings.
Certificate LoadCertificate(const Bytes& der) {
  Certificate c;
  c.der = der;
  Bstr bytes(der);
  WQComPtr<iCertApi> cert;
  EXPECT_EQ(CCertApi::CreateInstance(cert.Put()), S_OK);
  // Attach takes the address of a string pointer; handing it a copy leaves `bytes` with its own
  // pointer to free.
  WQBstr attached = bytes.get();
  EXPECT_EQ(cert->Attach(&attached), S_OK);
  EXPECT_EQ(cert->Decode(), S_OK);
  Bstr modulus, exponent, subject;
  EXPECT_EQ(cert->GetRsaPublicKey(modulus.put(), exponent.put()), S_OK);
  EXPECT_EQ(cert->GetSubjectName(subject.put()), S_OK);
  c.modulus = Vec(modulus.get());
  c.exponent = Vec(exponent.get());
  // A std::wstring must not be built from a null pointer, so a missing subject becomes an empty
  // one.
  c.subject = subject.get() != nullptr ? subject.get() : L"";
  return c;
}

class AddAccess : public accesstest::PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    ASSERT_EQ(WQCA_CreateCryptoAccess(&ca_), S_OK);
    ASSERT_EQ(ca_->Initialize(), S_OK);
    key_ = NewContentKey();
    ASSERT_EQ(WQACC_CreateWrappings(wrappings_.Put()), S_OK);
    alice_ = LoadCertificate(ReadBytes(CertPath("alice.der")));
    bob_ = LoadCertificate(ReadBytes(CertPath("bob.der")));
  }
  void TearDown() override {
    // Handles are released against ca_, so this has to come before Uninitialize. The list also
    // covers keys that a test held only in local variables.
    for (auto& k : keys_) {
      k->ReleaseHandle(ca_);
    }
    keys_.clear();
    key_.Reset();
    ca_->Uninitialize();
    ca_->Release();
    PolicyTest::TearDown();
  }

  WQComPtr<iEncryptionKey> NewContentKey() {
    WQComPtr<iEncryptionKey> key;
    EXPECT_EQ(WQACC_CreateEncKey(key.Put()), S_OK);
    EXPECT_EQ(key->Generate(ca_, 0), S_OK);
    // The second reference lets TearDown release the handle after the test's own pointer is gone.
    keys_.push_back(key);
    return key;
  }

  // Works on the fixture's collection and content key. When `id` is given, it receives the
  // sixteen-byte id of the new access.
  HRESULT AddPassword(const std::wstring& label, const std::wstring& password, uint32_t flags = 0,
                      uint8_t* id = nullptr) {
    Bstr l(label), p(password);
    return WQACC_AddPasswordAccess(ca_, wrappings_.Get(), key_.Get(), l.get(), 0, p.get(), 0, flags, id);
  }

  // The subject name serves as the label, which is why tests later look for alice's or bob's
  // subject in the records.
  HRESULT AddCertificate(const Certificate& c, uint32_t flags = 0, uint8_t* id = nullptr) {
    Bstr m(c.modulus), e(c.exponent), der(c.der), label(c.subject);
    return WQACC_AddCertificateAccess(ca_, wrappings_.Get(), key_.Get(), m.get(), e.get(), der.get(), label.get(),
                                      flags, id);
  }

  // A certificate access is identified by its public key alone, so neither the label nor other
  // certificate contents affect the id.
  Bytes KeyIdOf(const Certificate& c) {
    Bstr m(c.modulus), e(c.exponent);
    Bytes id(16);
    EXPECT_EQ(ca_->ComputeKeyId(m.get(), e.get(), id.data()), S_OK);
    return id;
  }

  // A password access takes its id from the digest of its label. Equal labels therefore collide,
  // and renaming an access changes its id.
  Bytes DigestOf(const std::wstring& text) {
    Bstr t(text);
    Bytes id(16);
    EXPECT_EQ(ca_->DigestText(t.get(), id.data()), S_OK);
    return id;
  }

  // Registers the password in the crypto object and returns its handle, which the caller must give
  // back with ReleaseKey.
  uint64_t PasswordKey(const std::wstring& label, const std::wstring& password) {
    Bstr l(label), p(password);
    uint64_t handle = 0;
    EXPECT_EQ(ca_->AddPasswordKey(l.get(), p.get(), 1, 0, nullptr, nullptr, 0, nullptr, &handle), S_OK);
    return handle;
  }

  WQComPtr<iCtlWrapping> Item(uint32_t position) {
    WQComPtr<iCtlWrapping> w;
    EXPECT_EQ(wrappings_->GetItem(position, w.Put()), S_OK);
    return w;
  }

  // Fails when the access at this position is not a password access. The caller owns the strings
  // in the returned record and frees them with WQACC_FreePwdAccessRecord.
  WQPwdAccessRecord PwdRecord(uint32_t position) {
    WQComPtr<iCtlWrappingPwd> pwd;
    WQPwdAccessRecord r = {};
    EXPECT_EQ(Item(position)->QueryInterface(IID_iCtlWrappingPwd, pwd.PutVoid()), S_OK);
    EXPECT_EQ(pwd->GetRecord(&r), S_OK);
    return r;
  }

  // Counterpart for certificate accesses; the record is freed with WQACC_FreeRsaAccessRecord.
  WQRsaAccessRecord RsaRecord(uint32_t position) {
    WQComPtr<iCtlWrappingRSA> rsa;
    WQRsaAccessRecord r = {};
    EXPECT_EQ(Item(position)->QueryInterface(IID_iCtlWrappingRSA, rsa.PutVoid()), S_OK);
    EXPECT_EQ(rsa->GetRecord(&r), S_OK);
    return r;
  }

  // The password opens the access's wrapped key, and that key enciphers
  // like the content key.
  void ExpectPasswordOpens(const WQPwdAccessRecord& r, const std::wstring& password) {
    // The label "probe" differs from that of the access on purpose or not without effect:
    // verification and unwrapping depend on the password and the record's parameters.
    const uint64_t handle = PasswordKey(L"probe", password);
    EXPECT_EQ(ca_->VerifyPassword(handle, r.verifierMechanism, r.verifierSalt, r.verifierIterations, r.verifier),
              S_OK);
    uint64_t opened = 0;
    // Unwrapping uses the wrap salt and count, which differ from the verifier's, so a correct
    // verifier alone does not prove that the key opens.
    ASSERT_EQ(ca_->UnwrapKeyWithPassword(handle, r.wrapMechanism, r.wrapSalt, r.wrapIterations, r.keyType,
                                         r.wrappedKey, key_->GetKeyAlgorithm(), key_->GetKeySize(), &opened),
              S_OK);
    Bstr data(Bytes(32, 0x42)), iv(Bytes(16, 7)), ours, theirs;
    // Encrypt takes the vector by address, so each call gets its own pointer variable and `iv`
    // keeps the one it frees.
    WQBstr ivOurs = iv.get(), ivTheirs = iv.get();
    ASSERT_EQ(ca_->Encrypt(key_->GetHandle(), 102, data.get(), &ivOurs, ours.put()), S_OK);
    ASSERT_EQ(ca_->Encrypt(opened, 102, data.get(), &ivTheirs, theirs.put()), S_OK);
    // Equal output for the same data and vector shows that both handles stand for the same key,
    // without reading key bytes.
    EXPECT_EQ(Vec(ours.get()), Vec(theirs.get()));
    ca_->ReleaseKey(opened);
    ca_->ReleaseKey(handle);
  }

  IWQCA* ca_ = nullptr;
  WQComPtr<iEncryptionKey> key_;
  std::vector<WQComPtr<iEncryptionKey>> keys_;
  WQComPtr<iCtlWrappings> wrappings_;
  Certificate alice_, bob_;
};

TEST_F(AddAccess, PasswordParametersFromThePolicies) {
  struct Case {
    int32_t hash, salt, iterations, vector;
    uint32_t wrapMechanism, verifierMechanism, saltLength, iterationsGiven, verifierLength;
  };
  // Hash policy 3 gives mechanisms 12 and 22; 0, 1 and 4 give 13 and 23. Salt lengths 1 and 256
  // are accepted, while 0 and 257 fall back to 8. An iteration count of 1000 is accepted and 999
  // becomes 100000. Verifier lengths 3 and 32 are accepted, while 2 and 33 fall back to 4. Too
  // many iterations yield 0 instead of a default.
  const Case cases[] = {
      {3, 16, 2000, 8, 12, 22, 16, 2000, 8},       {4, 0, 999, 2, 13, 23, 8, 100000, 4},
      {0, 257, 1000, 33, 13, 23, 8, 1000, 4},      {3, 1, 1000, 32, 12, 22, 1, 1000, 32},
      // A negative count is a huge unsigned one: past the upper bound.
      {1, 256, -5, 3, 13, 23, 256, 0, 3},
  };
  for (const Case& c : cases) {
    // The salt policy differs in every row, so it is enough to tell which row failed.
    SCOPED_TRACE(c.salt);
    SetInt(kWQPolicyHashAlgorithm, c.hash);
    SetInt(kWQPolicyPBxSaltLen, c.salt);
    SetInt(kWQPolicyPBxIterationCount, c.iterations);
    SetInt(kWQPolicyPBxVectorLen, c.vector);
    uint32_t v[5] = {};
    WQACC_GetPasswordAccessParams(&v[0], &v[1], &v[2], &v[3], &v[4]);
    EXPECT_EQ(std::vector<uint32_t>(v, v + 5), (std::vector<uint32_t>{c.wrapMechanism, c.verifierMechanism,
                                                                       c.saltLength, c.iterationsGiven,
                                                                       c.verifierLength}));
  }
  // Each output is optional; passing none at all must be harmless.
  WQACC_GetPasswordAccessParams(nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(AddAccess, PasswordAccessCarriesItsDerivationAndOpensWithThePassword) {
  SetInt(kWQPolicyPBxSaltLen, 12);
  SetInt(kWQPolicyPBxIterationCount, 1500);
  SetInt(kWQPolicyPBxVectorLen, 6);
  uint8_t id[16] = {};
  ASSERT_EQ(AddPassword(L"Team \u00fc", L"Open Sesame 4!", 0x22, id), S_OK);
  ASSERT_EQ(wrappings_->GetCount(), 1u);
  WQPwdAccessRecord r = PwdRecord(1);
  EXPECT_EQ(std::wstring(r.label), L"Team \u00fc");
  EXPECT_EQ(Bytes(r.id, r.id + 16), DigestOf(L"Team \u00fc"));
  EXPECT_EQ(Bytes(id, id + 16), DigestOf(L"Team \u00fc"));
  EXPECT_EQ(r.flags, 0x22u);
  EXPECT_EQ(WQBSTR_ByteLen(r.wrapSalt), 12u);
  EXPECT_EQ(WQBSTR_ByteLen(r.verifierSalt), 12u);
  // Wrapping and verifying use separate salts of the same length.
  EXPECT_NE(Vec(r.wrapSalt), Vec(r.verifierSalt));
  EXPECT_EQ(WQBSTR_ByteLen(r.verifier), 6u);
  EXPECT_EQ(r.wrapIterations, 1500u);
  // The verifier runs twice the policy's iterations: 1500 for the wrap gives 3000 here.
  EXPECT_EQ(r.verifierIterations, 3000u);
  EXPECT_EQ(r.wrapMechanism, 12u);
  EXPECT_EQ(r.verifierMechanism, 22u);
  EXPECT_EQ(r.keyType, 102u);
  EXPECT_EQ(r.creationTime, r.modificationTime);
  ExpectPasswordOpens(r, L"Open Sesame 4!");
  WQACC_FreePwdAccessRecord(&r);

  // The same label again is refused whatever the password; nothing is added.
  EXPECT_EQ(AddPassword(L"Team \u00fc", L"Other Pass 5?"), E_WQ_WQKI_PWD_ACCESS_ALREADY_EXISTS);
  EXPECT_EQ(wrappings_->GetCount(), 1u);
  // An iteration count past the bound is refused before anything is made.
  SetInt(kWQPolicyPBxIterationCount, static_cast<int32_t>(WQACC_MAX_ITERATION_COUNT + 1));
  EXPECT_EQ(AddPassword(L"second", L"Other Pass 5?"), E_INVALIDARG);
  EXPECT_EQ(wrappings_->GetCount(), 1u);
  // Without a password source.
  Bstr label(std::wstring(L"third"));
  // Neither a password text nor a key handle is given, so nothing could be derived.
  EXPECT_EQ(WQACC_AddPasswordAccess(ca_, wrappings_.Get(), key_.Get(), label.get(), 0, nullptr, 0, 0, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(wrappings_->GetCount(), 1u);
}

TEST_F(AddAccess, CertificateAccessSchemeIdAndKeyProof) {
  struct Case {
    int32_t rsaes;
    HRESULT result;
    uint32_t scheme;
  };
  // Accepted policy values 0, 2 and 3 are stored as schemes 1, 3 and 4, one higher each. Values 1
  // and 4 are refused and must leave the collection empty.
  const Case cases[] = {{0, S_OK, 1}, {2, S_OK, 3}, {3, S_OK, 4}, {1, E_WQ_WQKI_RSAES_UNSUPPORTED, 0},
                        {4, E_WQ_WQKI_RSAES_UNSUPPORTED, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rsaes);
    // Each row needs an empty collection, or alice's access from the row before would be refused
    // as a duplicate.
    ASSERT_EQ(WQACC_CreateWrappings(wrappings_.Put()), S_OK);
    SetInt(kWQPolicyRSAES, c.rsaes);
    uint8_t id[16] = {};
    EXPECT_EQ(AddCertificate(alice_, 0x05, id), c.result);
    if (FAILED(c.result)) {
      EXPECT_EQ(wrappings_->GetCount(), 0u);
      continue;
    }
    WQRsaAccessRecord r = RsaRecord(1);
    EXPECT_EQ(r.rsaScheme, c.scheme);
    EXPECT_EQ(Bytes(r.id, r.id + 16), KeyIdOf(alice_));
    EXPECT_EQ(Bytes(id, id + 16), KeyIdOf(alice_));
    EXPECT_EQ(std::wstring(r.label), alice_.subject);
    EXPECT_EQ(Vec(r.certificate), alice_.der);
    EXPECT_EQ(r.flags, 0x05u);
    EXPECT_EQ(r.proofKind, WQACC_PROOF_KIND);
    Bstr m(alice_.modulus), e(alice_.exponent);
    // The proof is checked with the content key and the public key only; no private key is needed.
    EXPECT_EQ(ca_->VerifyKeyProof(key_->GetHandle(), m.get(), e.get(), WQACC_PROOF_KIND, r.proofChallenge,
                                  r.proofValue),
              S_OK);
    // The proof was made for this content key only.
    auto other = NewContentKey();
    EXPECT_NE(ca_->VerifyKeyProof(other->GetHandle(), m.get(), e.get(), WQACC_PROOF_KIND, r.proofChallenge,
                                  r.proofValue),
              S_OK);
    WQACC_FreeRsaAccessRecord(&r);
    // The duplicate is refused although its flags differ from the first, because only the id is
    // compared.
    EXPECT_EQ(AddCertificate(alice_), E_WQ_WQKI_RSA_ACCESS_ALREADY_EXISTS);
  }
}

TEST_F(AddAccess, IndirectAccessFromAnAccessFile) {
  WQComPtr<iAccessFile> file, other;
  for (auto* f : {&file, &other}) {
    ASSERT_EQ(WQACC_CreateAccessFile(f->Put()), S_OK);
    ASSERT_EQ((*f)->InitNew(nullptr), S_OK);
    ASSERT_EQ((*f)->GenerateKeys(ca_), S_OK);
    ASSERT_EQ((*f)->SetLabel(L"Department"), S_OK);
  }
  Bstr name(std::wstring(L"department.yaf"));
  // The last argument names the file the new access must not point to. Passing `file` itself is
  // refused, while `other` is accepted further down although both carry the same label.
  EXPECT_EQ(WQACC_AddAccessFileAccess(ca_, wrappings_.Get(), key_.Get(), file.Get(), name.get(), 0x80, nullptr,
                                      file.Get()),
            E_WQ_WQKI_ACCFILE_IS_REFERENCE);
  // A key version of the file needs one of the content key.
  ASSERT_EQ(file->SetKeyVersion(1), S_OK);
  // The file now has a key version and the content key has none, which is the mismatch expected
  // next. Setting version 1 afterwards lets the later call succeed.
  ASSERT_EQ(key_->ClearVersion(), S_OK);
  EXPECT_EQ(WQACC_AddAccessFileAccess(ca_, wrappings_.Get(), key_.Get(), file.Get(), name.get(), 0, nullptr, nullptr),
            E_WQ_WQKI_KEY_VERSION_MISMATCH);
  ASSERT_EQ(key_->SetVersion(1), S_OK);
  EXPECT_EQ(wrappings_->GetCount(), 0u);

  uint8_t id[16] = {};
  ASSERT_EQ(WQACC_AddAccessFileAccess(ca_, wrappings_.Get(), key_.Get(), file.Get(), name.get(), 0x80, id,
                                      other.Get()),
            S_OK);
  Bytes fileId(16);
  ASSERT_EQ(file->GetId(fileId.data()), S_OK);
  EXPECT_EQ(Bytes(id, id + 16), fileId);  // the key id of the file's public key
  WQComPtr<iCtlWrappingInd> ind;
  ASSERT_EQ(Item(1)->QueryInterface(IID_iCtlWrappingInd, ind.PutVoid()), S_OK);
  WQIndAccessRecord r = {};
  ASSERT_EQ(ind->GetRecord(&r), S_OK);
  EXPECT_EQ(std::wstring(r.label), L"Department");
  EXPECT_EQ(std::wstring(r.accessFileName), L"department.yaf");
  Bstr publicKey;
  ASSERT_EQ(file->GetPublicKey(publicKey.put()), S_OK);
  // The record stores the file's public key, so a content key can be wrapped for the file without
  // its private key.
  EXPECT_EQ(Vec(r.accessFileKey), Vec(publicKey.get()));
  EXPECT_EQ(r.flags, 0x80u);
  EXPECT_EQ(r.proofKind, WQACC_PROOF_KIND);
  WQACC_FreeIndAccessRecord(&r);
  EXPECT_EQ(WQACC_AddAccessFileAccess(ca_, wrappings_.Get(), key_.Get(), file.Get(), name.get(), 0, nullptr, nullptr),
            E_WQ_WQKI_IND_ACCESS_ALREADY_EXISTS);
  // A path is no access-file name.
  Bstr path(std::wstring(L"../department.yaf"));
  // Uses `other`, since `file` already has an access here and would be refused as a duplicate
  // whatever the name.
  EXPECT_EQ(WQACC_AddAccessFileAccess(ca_, wrappings_.Get(), key_.Get(), other.Get(), path.get(), 0, nullptr,
                                      nullptr),
            E_INVALID_NAME);
  EXPECT_EQ(wrappings_->GetCount(), 1u);
  // The indirect access cannot be marked replaced.
  EXPECT_EQ(WQACC_MarkAccessReplaced(Item(1).Get(), id), E_INVALIDARG);
  // The access files generated their own keys, which are not in keys_, so they are released here
  // while ca_ still exists.
  file->GetEncKeyPtr()->ReleaseHandle(ca_);
  other->GetEncKeyPtr()->ReleaseHandle(ca_);
}

TEST_F(AddAccess, ReplacingKeepsOneReplacedGeneration) {
  ASSERT_EQ(AddCertificate(alice_, 0x03), S_OK);
  const Bytes aliceId = KeyIdOf(alice_), bobId = KeyIdOf(bob_);
  Bstr bobDer(bob_.der);
  ASSERT_EQ(WQACC_ReplaceCertificateAccessWithCertificate(ca_, wrappings_.Get(), key_.Get(), aliceId.data(),
                                                          bobDer.get(), WQACC_KEEP_REPLACED),
            S_OK);
  ASSERT_EQ(wrappings_->GetCount(), 2u);
  WQRsaAccessRecord old = RsaRecord(1);
  EXPECT_EQ(std::wstring(old.label), alice_.subject + L" OLD");
  // Being replaced adds 0x100 to the old flags: 0x03 becomes 0x103. The successor below gets the
  // plain 0x03.
  EXPECT_EQ(old.flags, 0x103u);
  EXPECT_EQ(old.hasLinkedId, 1u);
  // The replaced access points to its successor by id, which is how the two stay connected.
  EXPECT_EQ(Bytes(old.linkedId, old.linkedId + 16), bobId);
  EXPECT_EQ(Bytes(old.id, old.id + 16), aliceId);  // certificate accesses keep their id
  EXPECT_GE(old.modificationTime, old.creationTime);
  WQACC_FreeRsaAccessRecord(&old);
  WQRsaAccessRecord added = RsaRecord(2);
  EXPECT_EQ(std::wstring(added.label), bob_.subject);
  EXPECT_EQ(added.flags, 0x03u);
  WQACC_FreeRsaAccessRecord(&added);
  // The search goes by linked id: alice's replaced access names bob's id, and nothing names
  // alice's.
  EXPECT_EQ(WQACC_HasReplacementOf(wrappings_.Get(), bobId.data()), 1u);
  EXPECT_EQ(WQACC_HasReplacementOf(wrappings_.Get(), aliceId.data()), 0u);

  // Bob's access replaced in turn by a password key: bob's is removed, the
  // oldest replaced access stays beside the new one.
  const uint64_t handle = PasswordKey(L"successor", L"Successor 8*pw");
  ASSERT_EQ(WQACC_ReplaceCertificateAccess(ca_, wrappings_.Get(), key_.Get(), bobId.data(), handle,
                                           WQACC_KEEP_REPLACED),
            S_OK);
  // Still two: bob's access went and the password access came, although WQACC_KEEP_REPLACED was
  // given. A collection that already holds a replaced access gains no second one here.
  ASSERT_EQ(wrappings_->GetCount(), 2u);
  EXPECT_EQ(Item(1)->GetType(), static_cast<uint32_t>(WQACC_TYPE_CERTIFICATE));
  WQPwdAccessRecord pwd = PwdRecord(2);
  EXPECT_EQ(std::wstring(pwd.label), L"successor");
  EXPECT_EQ(pwd.flags, 0x03u);
  ExpectPasswordOpens(pwd, L"Successor 8*pw");
  WQACC_FreePwdAccessRecord(&pwd);
  // The replacement does not consume the handle; the caller still has to release it.
  ca_->ReleaseKey(handle);

  // Wrong kinds, and a certificate that may not wrap any more.
  Bstr expired(ReadBytes(CertPath("alice_expired.der")));
  const Bytes successorId = DigestOf(L"successor");
  // The id belongs to a password access, which this function refuses with E_INVALIDARG. The
  // reverse mix-up below gives E_UNEXPECTED instead.
  EXPECT_EQ(WQACC_ReplaceCertificateAccessWithCertificate(ca_, wrappings_.Get(), key_.Get(), successorId.data(),
                                                          bobDer.get(), 0),
            E_INVALIDARG);
  EXPECT_EQ(WQACC_ReplacePasswordAccessWithCertificate(ca_, wrappings_.Get(), key_.Get(), aliceId.data(),
                                                       bobDer.get(), 0),
            E_UNEXPECTED);
  // The expired certificate is rejected before the old access is touched, so the count stays at
  // two even with WQACC_KEEP_REPLACED.
  EXPECT_EQ(WQACC_ReplacePasswordAccessWithCertificate(ca_, wrappings_.Get(), key_.Get(), successorId.data(),
                                                       expired.get(), WQACC_KEEP_REPLACED),
            E_WQ_KEY_CANNOT_WRAP);
  EXPECT_EQ(wrappings_->GetCount(), 2u);
  // An id that no access in the collection has, to reach E_NOTFOUND.
  const Bytes unknown(16, 0xEE);
  EXPECT_EQ(WQACC_ReplaceCertificateAccessWithCertificate(ca_, wrappings_.Get(), key_.Get(), unknown.data(),
                                                          bobDer.get(), 0),
            E_NOTFOUND);
}

TEST_F(AddAccess, AReplacementThatCannotBeMadeLeavesTheOldAccess) {
  ASSERT_EQ(AddCertificate(alice_, 0x01), S_OK);
  ASSERT_EQ(AddPassword(L"desk", L"Desk Pass 6^"), S_OK);
  const Bytes aliceId = KeyIdOf(alice_), deskId = DigestOf(L"desk");
  Bstr bobDer(bob_.der), aliceDer(alice_.der);
  // Policy 1 makes every certificate wrap fail, so both replacements stop at creating the new
  // access.
  SetInt(kWQPolicyRSAES, 1);
  EXPECT_EQ(WQACC_ReplaceCertificateAccessWithCertificate(ca_, wrappings_.Get(), key_.Get(), aliceId.data(),
                                                          bobDer.get(), WQACC_KEEP_REPLACED),
            E_WQ_WQKI_RSAES_UNSUPPORTED);
  EXPECT_EQ(WQACC_ReplacePasswordAccessWithCertificate(ca_, wrappings_.Get(), key_.Get(), deskId.data(),
                                                       bobDer.get(), 0),
            E_WQ_WQKI_RSAES_UNSUPPORTED);
  // Back to a scheme that works, so the next refusal can only come from the id.
  SetInt(kWQPolicyRSAES, 0);
  // The new access's id is taken by another access than the old one.
  EXPECT_EQ(WQACC_ReplacePasswordAccessWithCertificate(ca_, wrappings_.Get(), key_.Get(), deskId.data(),
                                                       aliceDer.get(), WQACC_KEEP_REPLACED),
            E_WQ_WQKI_RSA_ACCESS_ALREADY_EXISTS);
  ASSERT_EQ(wrappings_->GetCount(), 2u);
  // Without 0x100 in the flags, neither access was marked replaced along the way.
  EXPECT_EQ(Item(1)->GetFlags(), 0x01u);
  EXPECT_EQ(Item(2)->GetFlags(), 0x00u);
  // The id of "desk" is still taken, and the error tells which kind of access holds it.
  EXPECT_EQ(WQACC_CheckAccessIdFree(wrappings_.Get(), deskId.data()), E_WQ_WQKI_PWD_ACCESS_ALREADY_EXISTS);
}

TEST_F(AddAccess, PasswordAccessReplacedByAKeyPairOrRenamedByAPasswordKey) {
  ASSERT_EQ(AddPassword(L"desk", L"Desk Pass 6^", 0x04), S_OK);
  ASSERT_EQ(AddPassword(L"spare", L"Spare Pass 7&"), S_OK);
  const Bytes deskId = DigestOf(L"desk"), spareId = DigestOf(L"spare"), aliceId = KeyIdOf(alice_);
  // Alice's key pair with her certificate, as a key file would give it.
  Bstr privateKey(ReadBytes(CertPath("alice_pkcs8.der"))), der(alice_.der);
  auto* importer = dynamic_cast<IWQCA5_MOB*>(ca_);  // not offered through QueryInterface
  ASSERT_NE(importer, nullptr);
  uint64_t pair = 0;
  ASSERT_EQ(importer->ImportKeyPair(privateKey.get(), der.get(), 1, &pair), S_OK);
  // The handle stands for a key pair, so the password access is succeeded by a certificate access;
  // the kind of key decides the kind of access.
  ASSERT_EQ(WQACC_ReplacePasswordAccessById(ca_, wrappings_.Get(), key_.Get(), deskId.data(), pair,
                                            WQACC_KEEP_REPLACED),
            S_OK);
  ASSERT_EQ(wrappings_->GetCount(), 3u);
  WQPwdAccessRecord kept = PwdRecord(1);
  EXPECT_EQ(std::wstring(kept.label), L"desk OLD");
  // Unlike a certificate access, a replaced password access gets a new id, because its id follows
  // the label with " OLD" added.
  EXPECT_EQ(Bytes(kept.id, kept.id + 16), DigestOf(L"desk OLD"));
  EXPECT_EQ(Bytes(kept.linkedId, kept.linkedId + 16), aliceId);
  EXPECT_EQ(kept.flags, 0x104u);
  WQACC_FreePwdAccessRecord(&kept);
  // The new access is appended: the kept one stays at 1 and "spare" at 2, which puts it at 3.
  WQRsaAccessRecord added = RsaRecord(3);
  EXPECT_EQ(Bytes(added.id, added.id + 16), aliceId);
  EXPECT_EQ(Vec(added.certificate), alice_.der);
  EXPECT_EQ(added.flags, 0x04u);
  // The private key opens what the new access wraps.
  uint64_t opened = 0;
  // The handle and the record's scheme must match the way the key was wrapped; the comparison
  // below then shows it is the content key.
  ASSERT_EQ(ca_->UnwrapKeyWithPrivateKey(pair, added.rsaScheme, added.wrappedKey, key_->GetKeyAlgorithm(),
                                         key_->GetKeySize(), 0, &opened),
            S_OK);
  Bstr data(Bytes(32, 0x42)), iv(Bytes(16, 7)), ours, theirs;
  WQBstr ivOurs = iv.get(), ivTheirs = iv.get();
  ASSERT_EQ(ca_->Encrypt(key_->GetHandle(), 102, data.get(), &ivOurs, ours.put()), S_OK);
  ASSERT_EQ(ca_->Encrypt(opened, 102, data.get(), &ivTheirs, theirs.put()), S_OK);
  EXPECT_EQ(Vec(ours.get()), Vec(theirs.get()));
  ca_->ReleaseKey(opened);
  WQACC_FreeRsaAccessRecord(&added);
  // The same key pair again: its access exists.
  EXPECT_EQ(WQACC_ReplacePasswordAccessById(ca_, wrappings_.Get(), key_.Get(), spareId.data(), pair, 0),
            E_WQ_WQKI_RSA_ACCESS_ALREADY_EXISTS);
  EXPECT_EQ(wrappings_->GetCount(), 3u);
  ca_->ReleaseKey(pair);

  // A registered password key renames the access it changes.
  const uint64_t handle = PasswordKey(L"reserve", L"Reserve Pass 8*");
  ASSERT_EQ(WQACC_ChangePasswordAccessById(ca_, wrappings_.Get(), key_.Get(), spareId.data(), handle, 0), S_OK);
  // Changing works in place, so the access is still at position 2, now under the key's label and
  // the id derived from it.
  WQPwdAccessRecord renamed = PwdRecord(2);
  EXPECT_EQ(std::wstring(renamed.label), L"reserve");
  EXPECT_EQ(Bytes(renamed.id, renamed.id + 16), DigestOf(L"reserve"));
  ExpectPasswordOpens(renamed, L"Reserve Pass 8*");
  WQACC_FreePwdAccessRecord(&renamed);
  // Alice's id belongs to a certificate access, which has no password to change.
  EXPECT_EQ(WQACC_ChangePasswordAccessById(ca_, wrappings_.Get(), key_.Get(), aliceId.data(), handle, 0),
            E_INVALIDARG);
  ca_->ReleaseKey(handle);
}

TEST_F(AddAccess, ReplacingByTheSameKeyRemovesTheOldAccess) {
  ASSERT_EQ(AddCertificate(alice_, 0x01), S_OK);
  const Bytes aliceId = KeyIdOf(alice_);
  Bstr der(alice_.der);
  ASSERT_EQ(WQACC_ReplaceCertificateAccessWithCertificate(ca_, wrappings_.Get(), key_.Get(), aliceId.data(),
                                                          der.get(), WQACC_KEEP_REPLACED),
            S_OK);
  // A certificate access keeps its id when replaced, so a kept copy would clash with its successor
  // here. The old one is removed even though WQACC_KEEP_REPLACED was given, and its flags carry
  // over.
  ASSERT_EQ(wrappings_->GetCount(), 1u);
  EXPECT_EQ(Item(1)->GetFlags(), 0x01u);
}

TEST_F(AddAccess, ChangingAPasswordKeepsItsDerivationAndPlace) {
  SetInt(kWQPolicyPBxSaltLen, 16);
  SetInt(kWQPolicyPBxIterationCount, 2000);
  SetInt(kWQPolicyPBxVectorLen, 8);
  // Puts a certificate access in front, so keeping position 2 after the change means something.
  ASSERT_EQ(AddCertificate(bob_), S_OK);
  ASSERT_EQ(AddPassword(L"team", L"First Pass 1!", 0x21), S_OK);
  WQPwdAccessRecord before = PwdRecord(2);
  // Later policies do not change an existing access.
  SetInt(kWQPolicyHashAlgorithm, 4);
  SetInt(kWQPolicyPBxSaltLen, 8);
  SetInt(kWQPolicyPBxIterationCount, 5000);

  Bstr label(std::wstring(L"team")), password(std::wstring(L"Second Pass 2@"));
  ASSERT_EQ(WQACC_ChangePasswordAccess(ca_, wrappings_.Get(), key_.Get(), label.get(), 0, password.get(), 0,
                                       WQACC_KEEP_REPLACED, nullptr),
            S_OK);
  ASSERT_EQ(wrappings_->GetCount(), 3u);
  WQPwdAccessRecord after = PwdRecord(2);
  EXPECT_EQ(std::wstring(after.label), L"team");
  EXPECT_EQ(after.flags, 0x01u);  // 0x20 cleared
  // The old derivation stays: 2000 iterations for the wrap and 4000 for the verifier, not the 5000
  // now set by policy.
  EXPECT_EQ(after.wrapIterations, 2000u);
  EXPECT_EQ(after.verifierIterations, 4000u);
  EXPECT_EQ(after.wrapMechanism, before.wrapMechanism);
  EXPECT_EQ(after.verifierMechanism, before.verifierMechanism);
  EXPECT_EQ(WQBSTR_ByteLen(after.verifierSalt), 16u);
  EXPECT_EQ(WQBSTR_ByteLen(after.wrapSalt), 16u);
  EXPECT_EQ(WQBSTR_ByteLen(after.verifier), 8u);
  // Only the lengths of the salts are kept; their bytes are made anew with each password.
  EXPECT_NE(Vec(after.wrapSalt), Vec(before.wrapSalt));
  EXPECT_EQ(after.creationTime, before.creationTime);
  ExpectPasswordOpens(after, L"Second Pass 2@");
  const uint64_t oldPassword = PasswordKey(L"probe", L"First Pass 1!");
  // The old password must fail against the new verifier, or the change would not have shut it out.
  EXPECT_EQ(ca_->VerifyPassword(oldPassword, after.verifierMechanism, after.verifierSalt, after.verifierIterations,
                                after.verifier),
            E_WQ_CHECK_VECTOR_FAILED);
  ca_->ReleaseKey(oldPassword);

  // The kept copy opens with the old password under the old label's " OLD".
  WQPwdAccessRecord kept = PwdRecord(3);
  EXPECT_EQ(std::wstring(kept.label), L"team OLD");
  EXPECT_EQ(Bytes(kept.id, kept.id + 16), DigestOf(L"team OLD"));
  // The copy keeps all old flags, including the 0x20 that the changed access lost: 0x21 with 0x100
  // gives 0x121.
  EXPECT_EQ(kept.flags, 0x121u);
  EXPECT_EQ(Bytes(kept.linkedId, kept.linkedId + 16), DigestOf(L"team"));
  ExpectPasswordOpens(kept, L"First Pass 1!");

  // A second change finds the new access and keeps no further copy.
  Bstr third(std::wstring(L"Third Pass 3#"));
  // The label "team" still leads to the current access, not to the copy, whose label and id
  // changed.
  ASSERT_EQ(WQACC_ChangePasswordAccess(ca_, wrappings_.Get(), key_.Get(), label.get(), 0, third.get(), 0,
                                       WQACC_KEEP_REPLACED, nullptr),
            S_OK);
  EXPECT_EQ(wrappings_->GetCount(), 3u);
  WQPwdAccessRecord last = PwdRecord(2);
  ExpectPasswordOpens(last, L"Third Pass 3#");
  // Each record owns its strings; `before` had to live until here for the comparisons.
  for (auto* r : {&before, &after, &kept, &last}) {
    WQACC_FreePwdAccessRecord(r);
  }

  // A password-key handle relabels the access after the key.
  const uint64_t handle = PasswordKey(L"renamed team", L"Fourth Pass 4$");
  // The label finds the access, while its new label comes from the key behind the handle.
  ASSERT_EQ(WQACC_ReplacePasswordAccess(ca_, wrappings_.Get(), key_.Get(), label.get(), handle, 0), S_OK);
  WQPwdAccessRecord renamed = PwdRecord(2);
  EXPECT_EQ(std::wstring(renamed.label), L"renamed team");
  EXPECT_EQ(Bytes(renamed.id, renamed.id + 16), DigestOf(L"renamed team"));
  ExpectPasswordOpens(renamed, L"Fourth Pass 4$");
  WQACC_FreePwdAccessRecord(&renamed);
  ca_->ReleaseKey(handle);
  // No access is called "team" any more, and neither "renamed team" nor "team OLD" may match it.
  EXPECT_EQ(WQACC_ChangePasswordAccess(ca_, wrappings_.Get(), key_.Get(), label.get(), 0, third.get(), 0, 0, nullptr),
            E_NOTFOUND);
}

TEST_F(AddAccess, AccessesRebuiltFromTheirDescriptionsOnAnotherKey) {
  ASSERT_EQ(AddCertificate(alice_, 0x09), S_OK);
  ASSERT_EQ(AddPassword(L"desk", L"Desk Pass 6^"), S_OK);
  WQAccessDescription* descriptions = nullptr;
  uint32_t count = 0;
  // The descriptions come in collection order, so index 0 is alice's certificate access and index
  // 1 the password access "desk".
  ASSERT_EQ(wrappings_->GetDescriptions(&descriptions, &count), S_OK);
  ASSERT_EQ(count, 2u);

  auto oldKey = key_;
  auto newKey = NewContentKey();
  auto unrelated = NewContentKey();
  WQComPtr<iCtlWrappings> rebuilt;
  ASSERT_EQ(WQACC_CreateWrappings(rebuilt.Put()), S_OK);
  // The key proof names the old content key, no other.
  EXPECT_NE(WQACC_AddCertificateAccessFromDescription(ca_, rebuilt.Get(), newKey.Get(), &descriptions[0],
                                                      unrelated.Get()),
            S_OK);
  EXPECT_EQ(rebuilt->GetCount(), 0u);
  // Index 0 describes a certificate access, which the function for access files refuses.
  EXPECT_EQ(WQACC_AddAccessFileAccessFromDescription(ca_, rebuilt.Get(), newKey.Get(), &descriptions[0], nullptr),
            E_INVALIDARG);
  ASSERT_EQ(WQACC_AddCertificateAccessFromDescription(ca_, rebuilt.Get(), newKey.Get(), &descriptions[0],
                                                      oldKey.Get()),
            S_OK);
  // The password access needs its password key registered under its id.
  const uint64_t handle = PasswordKey(L"desk", L"Desk Pass 6^");
  // No handle is passed: the key is found through the id, which matches because it was registered
  // under the same label "desk". It must stay registered until this call returns.
  ASSERT_EQ(WQACC_AddPasswordAccessFromDescription(ca_, rebuilt.Get(), newKey.Get(), &descriptions[1]), S_OK);
  ca_->ReleaseKey(handle);
  ASSERT_EQ(rebuilt->GetCount(), 2u);

  WQAccessDescription* again = nullptr;
  uint32_t againCount = 0;
  ASSERT_EQ(rebuilt->GetDescriptions(&again, &againCount), S_OK);
  EXPECT_EQ(memcmp(again[0].id, descriptions[0].id, 16), 0);
  EXPECT_EQ(again[0].flags, 0x09u);
  // Rebuilding carries over the creation time along with the id and flags, so the access does not
  // look newly made.
  EXPECT_EQ(again[0].creationTime, descriptions[0].creationTime);
  EXPECT_EQ(memcmp(again[1].id, descriptions[1].id, 16), 0);
  // The rebuilt certificate access carries a proof for the new key.
  Bstr m(alice_.modulus), e(alice_.exponent);
  // The description's check salt and check value are the proof's challenge and value; they must
  // now hold for the new key.
  EXPECT_EQ(ca_->VerifyKeyProof(newKey->GetHandle(), m.get(), e.get(), WQACC_PROOF_KIND, again[0].checkSalt,
                                again[0].checkValue),
            S_OK);
  // Both arrays belong to the test and are freed together with the count they were returned with.
  WQACC_FreeAccessRecords(again, againCount);
  WQACC_FreeAccessRecords(descriptions, count);
}

}  // namespace

}  // namespace add_access_test
