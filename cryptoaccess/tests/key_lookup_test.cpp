// Key lookup by access: password keys with their verifiers, key-file keys
// (OpenSSL-made PKCS #12 files), token keys on SoftHSM2, the policies that
// switch kinds of keys off, recovery and restricted accesses, handle lists
// and the parent object.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/wqca_object.h"
#include "ca_test_util.h"
#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcaaccess.h"
#include "cryptoaccess/wqcacertchecks.h"
#include "foundation/wqtime.h"
#include "pki/certapi.h"
#include "p11_test_util.h"
#include "policy/policyoverrides.h"

namespace key_lookup_test {

namespace {

using catest::Bstr;
using catest::Bytes;

// The tests put keys into a crypto access object and then describe, as criteria, the accesses that
// should or should not lead to them. A criterion is filled by Password or Certificate, and Find
// passes a list of them to FindKeysFull and returns the handle of the match. Password criteria
// repeat the salt and iteration count AddPassword used, so the two helpers must change together.
// Between searches the tests switch policies, handle lists, the parent or the certificate checks,
// and search again for the same key.
constexpr uint32_t kPbkdf2Sha256 = 42;
constexpr uint32_t kPolicyDisablePasswordAccessForVyr = 10;
constexpr uint32_t kPolicyDisableKeyFileAccess = 11;
constexpr uint32_t kPolicyDisableTokenAccess = 12;
constexpr uint32_t kPolicyRecoveryUsers = 55;
constexpr uint32_t kPolicyTokens = 62;

// A criterion of the test's own; the strings it holds live as long as it.
struct Criterion {
  // d only points at the strings below. Copying d into a list for Find copies the pointers, so the
  // Criterion must outlive the call.
  WQAccessDescription d{};
  Bstr label, verifier, salt, certificate;
};

// Grace checks of the test's own: an expired certificate stays usable while
// allow is set; the private-use flag of the last grace call is kept.
struct Grace {
  // The check table holds plain function pointers, so the state is static and outlasts a test; a
  // test must set allow itself before relying on it.
  static inline uint32_t allow = 1;
  // Starts at a value that is neither 0 nor 1, so a grace call that never came can be told from
  // either answer.
  static inline uint32_t lastPrivateUse = 99;
  // Passes the check's result on unchanged and decides only whether the certificate may be used.
  // With an expired certificate, allow 1 gives usable 1 and allow 0 gives usable 0, while the
  // return value stays the expiry code both times.
  static HRESULT Apply(HRESULT r, uint32_t privateUse, const void*, const WQFileTime*, uint32_t* usable) {
    lastPrivateUse = privateUse;
    *usable = (r == S_OK || (r == S_WQASN_CERT_NOT_VALID_ANYMORE && allow != 0)) ? 1 : 0;
    return r;
  }
  // usable reflects the wrapping usage alone; expiry is told through the return code and left for
  // Apply to judge.
  static HRESULT Check(iCertApi* certificate, uint32_t, uint32_t* usable) {
    int32_t ok = 0;
    const HRESULT hr = certificate->CheckWrappingUsage(1, 0, &ok);
    WQFileTime notBefore = 0, notAfter = 0, now = 0;
    certificate->GetValidity(&notBefore, &notAfter);
    WQTIME_GetSystemTimeAsFileTime(&now);
    *usable = ok != 0 ? 1 : 0;
    // The expiry code replaces only a success, so a real failure of the usage check is not hidden
    // by an old certificate.
    return SUCCEEDED(hr) && notAfter < now ? S_WQASN_CERT_NOT_VALID_ANYMORE : hr;
  }
};
// Each function fills two slots, so lastPrivateUse is set by whichever grace slot was called last.
// The table is handed over by address and therefore has static storage.
const WQCACertChecks kGrace = {Grace::Check, Grace::Check, Grace::Apply, Grace::Apply};

class KeyLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { ca_ = Make(); }
  void TearDown() override {
    // The child is shut down before its parent, so the parent is still alive while the child lets
    // go. Most tests leave parent_ null.
    for (IWQCA* ca : {ca_, parent_}) {
      if (ca != nullptr) {
        ca->Uninitialize();
        ca->Release();
      }
    }
  }
  static IWQCA* Make() {
    IWQCA* ca = nullptr;
    EXPECT_EQ(WQCA_CreateCryptoAccess(&ca), S_OK);
    EXPECT_EQ(dynamic_cast<IWQCA2*>(ca)->Initialize(WQCA_INIT_SOFTWARE), S_OK);
    return ca;
  }
  // A password key whose id is id; its verifier for the salt is handed out.
  uint64_t AddPassword(IWQCA* ca, const wchar_t* password, uint8_t id, Bytes* verifier) {
    Bstr label(WQBSTR_Alloc(L"pw")), pwd(WQBSTR_Alloc(password));
    // The id lands in byte 0 and the other 15 bytes are zero, the same layout Password gives its
    // criterion.
    const uint8_t keyId[16] = {id};
    uint64_t handle = 0;
    EXPECT_EQ(ca->AddPasswordKey(label.get(), pwd.get(), 1, 0, nullptr, nullptr, 0, keyId, &handle), S_OK);
    // Salt, 100 iterations and 32 bytes of output define the verifier. If Password named other
    // values, the derived bytes would differ and no key would match.
    Bstr salt(Bytes(16, 0x42)), out;
    EXPECT_EQ(ca->DeriveBytesFromPassword(handle, kPbkdf2Sha256, salt.get(), 100, 32, out.put()), S_OK);
    *verifier = out.bytes();
    return handle;
  }
  // The earlier override is dropped first, so the new value stands alone. A failing ASSERT leaves
  // only this helper, and the calling test goes on.
  static void SetBool(uint32_t index, uint32_t value) {
    WQPOL_RemoveOverride(index);
    ASSERT_EQ(WQPOL_SetOverrideBool(index, value), S_OK);
  }
  static void Password(Criterion& c, uint8_t id, const Bytes& verifier, uint32_t flags = 0) {
    *c.label.put() = WQBSTR_Alloc(L"pw");
    *c.verifier.put() = catest::Blob(verifier);
    *c.salt.put() = catest::Blob(Bytes(16, 0x42));
    // Kind 1 is matched by id together with the verifier: the key's password must yield checkValue
    // under the salt and iterations given here.
    c.d.kind = 1;
    c.d.label = c.label.get();
    c.d.id[0] = id;
    c.d.flags = flags;
    c.d.checkKind = kPbkdf2Sha256;
    c.d.checkValue = c.verifier.get();
    c.d.checkSalt = c.salt.get();
    c.d.checkIterations = 100;
  }
  // Kind 2 is matched through the key id alone, so no verifier is filled in.
  static void Certificate(Criterion& c, const uint8_t id[16], uint32_t flags = 0) {
    c.d.kind = 2;
    memcpy(c.d.id, id, 16);
    c.d.flags = flags;
  }
  // An empty handles vector is passed as null with count 0, which means no restriction rather than
  // a list that admits nothing. The default flags 0x01 are search flags and have nothing to do
  // with the flags inside a criterion.
  HRESULT Find(IWQCA* ca, const std::vector<WQAccessDescription>& criteria, uint64_t* found,
               const std::vector<uint64_t>& handles = {}, uint32_t flags = 0x01) {
    // Zeroed so that found reads 0 when the search fills nothing in. The handle is copied out
    // before the record is cleared.
    WQCAKeyInfo info{};
    const HRESULT hr = dynamic_cast<IWQCA2*>(ca)->FindKeysFull(criteria.data(), static_cast<uint32_t>(criteria.size()),
                                                               handles.empty() ? nullptr : handles.data(),
                                                               static_cast<uint32_t>(handles.size()), flags, 0, &info);
    *found = info.handle;
    WQCA_ClearKeyInfo(&info);
    return hr;
  }
  // Loads a key file that holds exactly one key and hands out its key id, which is what a
  // certificate criterion needs. Returns 0 if nothing was loaded.
  uint64_t LoadAlice(uint8_t keyId[16], const char* file = "kf_3des.p12") {
    Bstr path(WQBSTR_Alloc(catest::Wide(vyrtest::SourceDir() + "/cryptoaccess/tests/data/" + file).c_str()));
    Bstr password(WQBSTR_Alloc(L"vyr-secret"));
    uint64_t* handles = nullptr;
    uint32_t count = 0;
    // An out-of-date certificate loads with a success code of its own.
    EXPECT_GE(ca_->LoadKeyFile(path.get(), nullptr, password.get(), &handles, &count, nullptr, nullptr), S_OK);
    EXPECT_EQ(count, 1u);
    const uint64_t handle = count != 0 ? handles[0] : 0;
    // Frees only the array of handles; the key itself stays registered in ca_.
    free(handles);
    WQCAKeyInfo info{};
    EXPECT_EQ(ca_->GetKeyInfo(handle, &info), S_OK);
    memcpy(keyId, info.keyId, 16);
    WQCA_ClearKeyInfo(&info);
    return handle;
  }

  // As members, the policy and registry scopes are set up before SetUp makes the object and taken
  // down after TearDown has released it.
  catest::PolicyScope policies_;
  catest::RegistryScope registry_;
  IWQCA* ca_ = nullptr;
  IWQCA* parent_ = nullptr;
};

TEST_F(KeyLookupTest, PasswordKeysNeedTheirVerifier) {
  Bytes verifier;
  const uint64_t key = AddPassword(ca_, L"right", 7, &verifier);
  Bytes wrongVerifier = verifier;
  // One flipped bit keeps the id right and the verifier wrong, so the first search shows that the
  // id alone does not open an access.
  wrongVerifier[0] ^= 1;
  Criterion wrong, right, otherId;
  Password(wrong, 7, wrongVerifier);
  Password(right, 7, verifier);
  Password(otherId, 8, verifier);
  uint64_t found = 0;
  EXPECT_EQ(Find(ca_, {wrong.d}, &found), E_WQ_ACCESSKEY_NOTFOUND);
  EXPECT_EQ(Find(ca_, {otherId.d}, &found), E_WQ_ACCESSKEY_NOTFOUND);
  // Criteria are alternatives: two that do not match ahead of the right one do not end the search.
  ASSERT_EQ(Find(ca_, {wrong.d, otherId.d, right.d}, &found), S_OK);
  EXPECT_EQ(found, key);
  EXPECT_EQ(dynamic_cast<IWQCA2*>(ca_)->FindKeysFull(nullptr, 1, nullptr, 0, 1, 0, nullptr), E_INVALIDARG);
}

TEST_F(KeyLookupTest, AccessFlagsAndPasswordPolicies) {
  Bytes verifier;
  const uint64_t key = AddPassword(ca_, L"secret", 3, &verifier);
  Criterion plain, exempt, recovery, restricted;
  Password(plain, 3, verifier);
  // These are flags of the access, not of the search: 0x10 exempts it from the password policy,
  // 0x01 marks a recovery access and 0x40 a restricted one.
  Password(exempt, 3, verifier, 0x10);
  Password(recovery, 3, verifier, 0x01);
  Password(restricted, 3, verifier, 0x40);
  // In this edition the general password policy is an alias of the
  // product's own, so both search forms read one value.
  const struct {
    const char* name;
    uint32_t passwordOff;
    uint32_t flags;
    // A pointer, because a Criterion owns its strings and cannot be copied.
    const Criterion* criterion;
    bool found;
  } cases[] = {
      {"plain", 0, 0x01, &plain, true},
      {"password access off", 1, 0x01, &plain, false},
      {"exempt from the policy", 1, 0x01, &exempt, true},
      {"search flag 0x08", 1, 0x09, &plain, false},
      {"search flag 0x10", 1, 0x11, &plain, false},
      {"search flag 0x08, exempt", 1, 0x09, &exempt, true},
      {"restricted without flag 0x02", 0, 0x01, &restricted, false},
      {"restricted with flag 0x02", 0, 0x03, &restricted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the policy on, the plain access is lost under search flags 0x01, 0x09 and 0x11 alike,
    // while the exempt one is still found under 0x01 and 0x09.
    SetBool(kPolicyDisablePasswordAccessForVyr, c.passwordOff);
    uint64_t found = 0;
    const HRESULT hr = Find(ca_, {c.criterion->d}, &found, {}, c.flags);
    EXPECT_EQ(hr, c.found ? S_OK : E_WQ_ACCESSKEY_NOTFOUND);
    // Also checks that a miss reports handle 0 and not a stale one.
    EXPECT_EQ(found, c.found ? key : 0);
  }
  // A recovery access needs a user who may use recovery accesses.
  SetBool(kPolicyDisablePasswordAccessForVyr, 0);
  uint64_t found = 0;
  ASSERT_EQ(WQPOL_SetOverrideString(kPolicyRecoveryUsers, L"*"), S_OK);
  EXPECT_EQ(Find(ca_, {recovery.d}, &found), S_OK);
  WQPOL_RemoveOverride(kPolicyRecoveryUsers);
  ASSERT_EQ(WQPOL_SetOverrideString(kPolicyRecoveryUsers, L""), S_OK);
  EXPECT_EQ(Find(ca_, {recovery.d}, &found), E_WQ_ACCESSKEY_NOTFOUND);
  // A list that names somebody else does not let the current user in.
  const char* oldUser = getenv("USERNAME");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string savedUser = oldUser != nullptr ? oldUser : "";
  setenv("USERNAME", "carol", 1);
  const struct {
    const wchar_t* list;
    // Names are separated by semicolons and compared with case: for the user carol, "dave;carol"
    // lets the search succeed and "Carol" does not. "all" admits everybody, as "*" does above.
    HRESULT result;
  } lists[] = {{L"dave", E_WQ_ACCESSKEY_NOTFOUND}, {L"dave;carol", S_OK}, {L"all", S_OK}, {L"Carol", E_WQ_ACCESSKEY_NOTFOUND}};
  for (const auto& row : lists) {
    WQPOL_RemoveOverride(kPolicyRecoveryUsers);
    ASSERT_EQ(WQPOL_SetOverrideString(kPolicyRecoveryUsers, row.list), S_OK);
    EXPECT_EQ(Find(ca_, {recovery.d}, &found), row.result) << static_cast<const void*>(row.list);
  }
  // An unset variable is restored as unset, not as an empty one, so later tests see the
  // environment they started with.
  if (oldUser != nullptr) {
    setenv("USERNAME", savedUser.c_str(), 1);
  } else {
    unsetenv("USERNAME");
  }
}

TEST_F(KeyLookupTest, FirstKeyInHandleOrderAndHandleLists) {
  Bytes v1, v2;
  const uint64_t first = AddPassword(ca_, L"one", 1, &v1);
  const uint64_t second = AddPassword(ca_, L"two", 2, &v2);
  // The next expectation relies on this order: the lower handle has to belong to the key that is
  // named last among the criteria.
  ASSERT_LT(first, second);
  Criterion c1, c2;
  Password(c1, 1, v1);
  Password(c2, 2, v2);
  uint64_t found = 0;
  ASSERT_EQ(Find(ca_, {c2.d, c1.d}, &found), S_OK);
  EXPECT_EQ(found, first) << "the registry's order, not the criteria's";
  // Both criteria match a key, but the list admits only the second one, so the first is passed
  // over.
  ASSERT_EQ(Find(ca_, {c1.d, c2.d}, &found, {second}), S_OK);
  EXPECT_EQ(found, second);
  EXPECT_EQ(Find(ca_, {c1.d}, &found, {second}), E_WQ_ACCESSKEY_NOTFOUND);
}

TEST_F(KeyLookupTest, TheParentIsAskedAfterTheRegistry) {
  parent_ = Make();
  Bytes verifier;
  // The key exists only in the parent, so ca_ finds nothing of its own and the search has to move
  // on. The parent's handle comes back unchanged.
  const uint64_t inParent = AddPassword(parent_, L"parental", 5, &verifier);
  ASSERT_EQ(ca_->SetParent(parent_), S_OK);
  Criterion c;
  Password(c, 5, verifier);
  uint64_t found = 0;
  ASSERT_EQ(Find(ca_, {c.d}, &found), S_OK);
  EXPECT_EQ(found, inParent);
  // A list without the parent's key keeps the parent from finding it too.
  EXPECT_EQ(Find(ca_, {c.d}, &found, {inParent + 1}), E_WQ_ACCESSKEY_NOTFOUND);
}

TEST_F(KeyLookupTest, KeyFileKeysAndTheirPolicy) {
  uint8_t keyId[16];
  const uint64_t alice = LoadAlice(keyId);
  Criterion c;
  Certificate(c, keyId);
  uint64_t found = 0;
  ASSERT_EQ(Find(ca_, {c.d}, &found), S_OK);
  EXPECT_EQ(found, alice);
  // The policy is read at search time: the key stays loaded and registered, yet the same criterion
  // no longer finds it.
  SetBool(kPolicyDisableKeyFileAccess, 1);
  EXPECT_EQ(Find(ca_, {c.d}, &found), E_WQ_ACCESSKEY_NOTFOUND);
  // Not a platform-container key.
  WQCAKeyDescription description{};
  // The two errors tell a handle of the wrong kind from one that is not registered at all.
  EXPECT_EQ(dynamic_cast<IWQCA3*>(ca_)->GetContainerKeyInfo(alice, &description), E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(dynamic_cast<IWQCA3*>(ca_)->GetContainerKeyInfo(alice + 99, &description), E_WQ_INVALID_KEY_HANDLE);
}

TEST_F(KeyLookupTest, AnExpiredCertificateMatchesOnlyWithinItsGrace) {
  // The checks are set without naming an object, so they must be taken back at the end. An ASSERT
  // added in between could return early and leave them in place for later tests.
  ASSERT_EQ(WQCA_SetCertChecks(&kGrace), S_OK);
  Grace::allow = 1;
  uint8_t keyId[16];
  const uint64_t expired = LoadAlice(keyId, "kf_expired.p12");
  Criterion c;
  Certificate(c, keyId);
  uint64_t found = 0;
  EXPECT_EQ(Find(ca_, {c.d}, &found), S_OK);
  EXPECT_EQ(found, expired);
  EXPECT_EQ(Grace::lastPrivateUse, 1u) << "opening an access is a private use";
  // Only the grace answer changes here. The key is not loaded again, so the certificate is judged
  // anew in each search.
  Grace::allow = 0;
  EXPECT_EQ(Find(ca_, {c.d}, &found), E_WQ_ACCESSKEY_NOTFOUND);
  WQCA_SetCertChecks(nullptr);
}

TEST_F(KeyLookupTest, TokenKeysAreFoundUnlessTokensAreSwitchedOff) {
  p11test::SoftHsm hsm;
  hsm.InitToken("lookup");
  const std::string cert = hsm.MakeKeyAndCert("erin");
  hsm.Import("lookup", "erin", "f6");
  ASSERT_EQ(WQPOL_AddOverrideListItem(kPolicyTokens, p11test::kSoftHsmW, L""), S_OK);
  uint32_t count = 0;
  uint64_t slot = 0;
  {
    uint64_t* slots = nullptr;
    ASSERT_EQ(ca_->GetTokenSlots(&slots, &count), S_OK);
    for (uint32_t i = 0; i < count; ++i) {
      Bstr pin(WQBSTR_Alloc(L"123456"));
      // The slot number is not known beforehand, so each slot is tried and the one that accepts
      // the PIN is taken. A slot left at 0 means that no login worked.
      if (ca_->LoginToken(slots[i], pin.get()) == S_OK) {
        slot = slots[i];
      }
    }
    free(slots);
  }
  ASSERT_NE(slot, 0u);
  uint64_t* handles = nullptr;
  ASSERT_EQ(ca_->LoadTokenKeys(slot, &handles, &count, nullptr, nullptr), S_OK);
  ASSERT_EQ(count, 1u);
  const uint64_t tokenKey = handles[0];
  free(handles);
  WQCAKeyInfo info{};
  ASSERT_EQ(ca_->GetKeyInfo(tokenKey, &info), S_OK);
  Criterion c;
  // Copies the key id into the criterion, so the record can be cleared right after.
  Certificate(c, info.keyId);
  WQCA_ClearKeyInfo(&info);
  uint64_t found = 0;
  // Token keys and key-file keys are both matched by certificate criteria, but each has its own
  // policy. Switching key files off leaves the token key to be found, and only the token policy
  // hides it.
  SetBool(kPolicyDisableKeyFileAccess, 1);
  ASSERT_EQ(Find(ca_, {c.d}, &found), S_OK);
  EXPECT_EQ(found, tokenKey);
  SetBool(kPolicyDisableTokenAccess, 1);
  EXPECT_EQ(Find(ca_, {c.d}, &found), E_WQ_ACCESSKEY_NOTFOUND);
}

// Key-description arrays: every string a record holds goes, whatever its
// kind (the leak checker sees one left behind).
TEST(KeyDescriptions, AnArrayIsClearedRecordByRecordAndFreed) {
  // Comes from calloc because the library frees the array itself, and because zeroed records start
  // with null strings.
  auto* array = static_cast<WQCAKeyDescription*>(calloc(3, sizeof(WQCAKeyDescription)));
  ASSERT_NE(array, nullptr);
  const uint32_t kinds[] = {1, 2, 3};
  for (uint32_t i = 0; i < 3; ++i) {
    array[i].kind = kinds[i];
    // The record of kind 3 keeps both names null, so clearing has to cope with strings that were
    // never set.
    if (kinds[i] != 3) {
      array[i].name = WQBSTR_Alloc(L"container");
      array[i].secondName = WQBSTR_Alloc(L"provider");
    }
    array[i].label = WQBSTR_Alloc(L"label");
    array[i].certificate = WQBSTR_AllocBytes("\x30\x03\x02\x01\x01", 5);
  }
  WQCA_FreeKeyDescriptionArray(array, 3);
  // A null array is accepted even with a count above 0.
  WQCA_FreeKeyDescriptionArray(nullptr, 3);
  // A count of 0 leaves the array alone.
  auto* kept = static_cast<WQCAKeyDescription*>(calloc(1, sizeof(WQCAKeyDescription)));
  kept->label = WQBSTR_Alloc(L"kept");
  // With count 0 the array is neither cleared nor freed, so it still belongs to the test, which
  // reads the label afterwards.
  WQCA_FreeKeyDescriptionArray(kept, 0);
  EXPECT_EQ(std::wstring(kept->label), L"kept");
  // Clearing frees the strings and nulls their pointers but not the record itself, which is why
  // free follows.
  WQCA_ClearKeyDescription(kept);
  EXPECT_EQ(kept->label, nullptr);
  free(kept);
}

}  // namespace

}  // namespace key_lookup_test
