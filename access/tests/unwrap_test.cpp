// Opening content keys with passwords, key pairs and installed keys, the
// refusals the access flags and the mode give, and the search through the
// access files attached to indirect accesses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqctl.h"
#include "access/wqenckey.h"
#include "access/wqunwrap.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "pki/certapi.h"
#include "policy_env.h"
#include "access_test_util.h"
#include "testenv.h"

namespace unwrap_test {

namespace {

using acctest::Bstr;
using acctest::CertPath;
using acctest::ReadBytes;
using acctest::Vec;

using Bytes = std::vector<uint8_t>;

// These numbers index the policy value rows. The same number picks the row that SettableUnwrapRows
// unlocks and the policy that SetBool or SetString overrides, so both uses must stay in step.
constexpr uint32_t kPolicyDisablePasswordAccess = 9;
constexpr uint32_t kPolicyDisablePasswordAccessForVyr = 10;
constexpr uint32_t kPolicyDisableKeyFileAccess = 11;
constexpr uint32_t kPolicyDisableTokenAccess = 12;
constexpr uint32_t kPolicyRestrictAllowRecoveryAccess = 55;

// The access rows with the credential policies and the recovery list made
// settable (the product fixes or aliases them).
const WQPolicyValueRow* SettableUnwrapRows() {
  // Built once, on the first call, and kept until the program ends, so the returned pointer stays
  // valid for each later WQPOL_Init. Nothing may resize the vector afterwards. Working on a copy
  // leaves the table of SettableAccessRows as it is for other tests.
  static std::vector<WQPolicyValueRow> rows = [] {
    const WQPolicyValueRow* base = accesstest::SettableAccessRows();
    std::vector<WQPolicyValueRow> r(base, base + kWQPolicyRowCount);
    for (uint32_t index : {kPolicyDisablePasswordAccess, kPolicyDisablePasswordAccessForVyr,
                           kPolicyDisableKeyFileAccess, kPolicyDisableTokenAccess,
                           kPolicyRestrictAllowRecoveryAccess}) {
      // Clearing a bit that is not set changes nothing, so one mask serves all five rows,
      // whichever of the three flags each of them carries.
      r[index].flags &= ~(kWQPolicyFixed | kWQPolicyAlias | kWQPolicyTechnical);
    }
    return r;
  }();
  return rows.data();
}

// Fixture that adds a crypto access object and a wider settable policy table to PolicyTest.
// Content keys, access files and raw handles made by the helpers are recorded in its vectors, so a
// test can return early and TearDown still finds what has to be released.
class Unwrap : public accesstest::PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    // The base SetUp has already initialised the policies with the narrower table and opened the
    // override list. Both are ended here, the list first, so that WQPOL_Init can run again with
    // SettableUnwrapRows over the same two file paths.
    WQPOL_EndOverrides();
    WQPOL_Term();
    const std::string machine = dir_ / "machine.xml";
    const std::string user = dir_ / "user.xml";
    ASSERT_EQ(WQPOL_Init(std::wstring(machine.begin(), machine.end()).c_str(),
                         std::wstring(user.begin(), user.end()).c_str(), L"vyr_pro", WQPOL_ProductDefinitions(),
                         SettableUnwrapRows(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
    ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
    // Each test starts with these four kinds of access allowed, so a policy refusal in a test
    // comes from a policy which that test switched on itself.
    for (uint32_t index : {kPolicyDisablePasswordAccess, kPolicyDisablePasswordAccessForVyr,
                           kPolicyDisableKeyFileAccess, kPolicyDisableTokenAccess}) {
      SetBool(index, false);
    }
    SetString(kPolicyRestrictAllowRecoveryAccess, L"");
    ASSERT_EQ(WQCA_CreateCryptoAccess(&ca_), S_OK);
    ASSERT_EQ(ca_->Initialize(), S_OK);
  }
  void TearDown() override {
    // Handles live in ca_, so the keys and the raw handles give theirs back before Uninitialize
    // and Release. The policies end last, through the base class. Keys that never opened pass
    // through this loop too, for instance those from check-only calls.
    for (auto& k : keys_) {
      k->ReleaseHandle(ca_);
    }
    keys_.clear();
    files_.clear();
    for (uint64_t h : handles_) {
      ca_->ReleaseKey(h);
    }
    ca_->Uninitialize();
    ca_->Release();
    PolicyTest::TearDown();
  }

  // The vector and the caller share one key object, so TearDown closes whatever handle the key
  // holds by then, including one that a later unwrap gave it.
  WQComPtr<iEncryptionKey> Track(WQComPtr<iEncryptionKey> key) {
    keys_.push_back(key);
    return key;
  }

  // The key is returned with its handle open. The tests keep it so, because the helpers wrap this
  // key into new accesses and ExpectSameKey enciphers with it as the reference.
  WQComPtr<iEncryptionKey> NewContentKey() {
    WQComPtr<iEncryptionKey> key;
    EXPECT_EQ(WQACC_CreateEncKey(key.Put()), S_OK);
    EXPECT_EQ(key->Generate(ca_, 0), S_OK);
    return Track(key);
  }

  // The same content key as stored: id, algorithm and size, no handle.
  WQComPtr<iEncryptionKey> Closed(iEncryptionKey* original) {
    // Only the describing values are copied. HasHandle therefore starts out false, and a handle
    // seen later can only come from the unwrap call under test.
    WQComPtr<iEncryptionKey> key;
    EXPECT_EQ(WQACC_CreateEncKey(key.Put()), S_OK);
    EXPECT_EQ(key->SetId(original->GetIdPtr()), S_OK);
    EXPECT_EQ(key->SetAlgorithm(original->GetAlgorithm()), S_OK);
    EXPECT_EQ(key->SetKeySize(original->GetKeySize()), S_OK);
    return Track(key);
  }

  static WQComPtr<iCtlWrappings> NewCollection() {
    WQComPtr<iCtlWrappings> w;
    EXPECT_EQ(WQACC_CreateWrappings(w.Put()), S_OK);
    return w;
  }

  // Encoded and decoded into a new collection, as a file stores it.
  static WQComPtr<iCtlWrappings> Stored(iCtlWrappings* wrappings) {
    // The round trip drops whatever exists only in memory, so an unwrap from the returned
    // collection shows that the encoded bytes alone are enough to open the key.
    WQComPtr<iCtlEncoderDecoder> encoder;
    EXPECT_EQ(wrappings->QueryInterface(IID_iCtlEncoderDecoder, encoder.PutVoid()), S_OK);
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(encoder->Encode(&bytes, &size), S_OK);
    WQComPtr<iCtlWrappings> copy = NewCollection();
    WQComPtr<iCtlEncoderDecoder> decoder;
    EXPECT_EQ(copy->QueryInterface(IID_iCtlEncoderDecoder, decoder.PutVoid()), S_OK);
    EXPECT_EQ(decoder->Decode(bytes, size), S_OK);
    // Encode leaves the buffer to its caller, and Decode has to be finished with it first. If
    // Encode fails without setting it, bytes is still null, which free accepts.
    free(bytes);
    return copy;
  }

  void AddPassword(iCtlWrappings* w, iEncryptionKey* key, const std::wstring& label, const std::wstring& password,
                   uint32_t flags = 0) {
    // The flags are stored with the access and judged only when it is used, so a test can add an
    // access that unwrapping will refuse. A failed ASSERT leaves just this helper; the calling
    // test runs on.
    Bstr l(label), p(password);
    ASSERT_EQ(WQACC_AddPasswordAccess(ca_, w, key, l.get(), 0, p.get(), 0, flags, nullptr), S_OK);
  }

  void AddCertificate(iCtlWrappings* w, iEncryptionKey* key, const std::string& certFile) {
    Bstr der(ReadBytes(CertPath(certFile)));
    WQComPtr<iCertApi> cert;
    ASSERT_EQ(CCertApi::CreateInstance(cert.Put()), S_OK);
    // Attach wants the address of a string variable. A second variable is passed so that der keeps
    // pointing to the bytes, which WQACC_AddCertificateAccess needs again below along with the
    // modulus, exponent and subject read from them.
    WQBstr attached = der.get();
    ASSERT_EQ(cert->Attach(&attached), S_OK);
    ASSERT_EQ(cert->Decode(), S_OK);
    Bstr modulus, exponent, subject;
    ASSERT_EQ(cert->GetRsaPublicKey(modulus.put(), exponent.put()), S_OK);
    ASSERT_EQ(cert->GetSubjectName(subject.put()), S_OK);
    ASSERT_EQ(WQACC_AddCertificateAccess(ca_, w, key, modulus.get(), exponent.get(), der.get(), subject.get(), 0,
                                         nullptr),
              S_OK);
  }

  // A key pair as a key file would give it.
  uint64_t ImportPair(const std::string& name) {
    // The name selects both halves: "alice" reads alice_pkcs8.der and alice.der. The latter is the
    // file AddCertificate is given, which is why the key id of this pair matches that access.
    Bstr privateKey(ReadBytes(CertPath(name + "_pkcs8.der"))), der(ReadBytes(CertPath(name + ".der")));
    // ImportKeyPair belongs to another interface of the same object. The cast adds no reference,
    // so the importer pointer must not be released.
    auto* importer = dynamic_cast<IWQCA5_MOB*>(ca_);
    EXPECT_NE(importer, nullptr);
    uint64_t pair = 0;
    EXPECT_EQ(importer->ImportKeyPair(privateKey.get(), der.get(), 1, &pair), S_OK);
    // The pair stays loaded until TearDown. The search for an installed key relies on that, as it
    // is given no handle and has to find the pair itself.
    handles_.push_back(pair);
    return pair;
  }

  Bytes KeyId(uint64_t handle) {
    // GetKeyId is told no buffer length, so the buffer must already have the full 16 bytes of a
    // key id.
    Bytes id(16);
    EXPECT_EQ(ca_->GetKeyId(handle, id.data()), S_OK);
    return id;
  }

  HRESULT WithPassword(iCtlWrappings* w, iEncryptionKey* key, const std::wstring& label,
                       const std::wstring& password, uint32_t flags = 0) {
    Bstr l(label), p(password);
    uint64_t handle = 0;
    const HRESULT hr = WQACC_UnwrapWithPassword(ca_, w, key, l.get(), p.get(), 0, flags, &handle);
    // A successful call also reports a handle, which is kept for TearDown to release; after a
    // failure nothing is recorded. The result goes back unchecked because many callers expect a
    // particular refusal.
    if (SUCCEEDED(hr)) {
      handles_.push_back(handle);
    }
    return hr;
  }

  // Both handles encipher alike.
  void ExpectSameKey(iEncryptionKey* opened, iEncryptionKey* original) {
    // The key bytes are never compared, only what the two handles do: the same 32 bytes enciphered
    // with the same IV must give the same output. The handle is tested first because a closed key
    // has none to encipher with.
    ASSERT_TRUE(opened->HasHandle());
    Bstr data(Bytes(32, 0x42)), iv(Bytes(16, 7)), ours, theirs;
    // Encrypt takes the IV by address, so each call gets a variable of its own and both start from
    // the same value.
    WQBstr ivOurs = iv.get(), ivTheirs = iv.get();
    ASSERT_EQ(ca_->Encrypt(original->GetHandle(), 102, data.get(), &ivOurs, ours.put()), S_OK);
    ASSERT_EQ(ca_->Encrypt(opened->GetHandle(), 102, data.get(), &ivTheirs, theirs.put()), S_OK);
    EXPECT_EQ(Vec(ours.get()), Vec(theirs.get()));
  }

  // A new access file with a password access; its content key is closed
  // again so that only an access can open it.
  WQComPtr<iAccessFile> NewAccessFile(const std::wstring& label, const std::wstring& password) {
    WQComPtr<iAccessFile> file;
    EXPECT_EQ(WQACC_CreateAccessFile(file.Put()), S_OK);
    EXPECT_EQ(file->InitNew(nullptr), S_OK);
    EXPECT_EQ(file->GenerateKeys(ca_), S_OK);
    // With an empty label the file gets no password access at all. The cycle test uses this for a
    // file that can be opened only by way of another file.
    if (!label.empty()) {
      WQComPtr<iCtlWrappings> w;
      EXPECT_EQ(file->GetWrappings(w.Put()), S_OK);
      AddPassword(w.Get(), file->GetEncKeyPtr(), label, password);
    }
    // This reference keeps the file alive until TearDown, even when the test's own pointer goes
    // out of scope while the file is still attached to an access.
    files_.push_back(file);
    return file;
  }

  // An indirect access to the file in the collection, with the file
  // attached when asked.
  void AddIndirect(iCtlWrappings* w, iEncryptionKey* key, iAccessFile* file, bool attach, uint32_t flags = 0) {
    Bstr name(std::wstring(L"other.yaf"));
    // Items are counted from 1 and a new access goes to the end. With one password access already
    // present, before is 1 and the indirect access is item 2.
    const uint32_t before = w->GetCount();
    ASSERT_EQ(WQACC_AddAccessFileAccess(ca_, w, key, file, name.get(), flags, nullptr, nullptr), S_OK);
    if (attach) {
      WQComPtr<iCtlWrapping> added;
      ASSERT_EQ(w->GetItem(before + 1, added.Put()), S_OK);
      WQComPtr<iCtlObject> object;
      ASSERT_EQ(added->QueryInterface(IID_iCtlObject, object.PutVoid()), S_OK);
      // The access itself was given only a file name. The attached object is what lets the search
      // enter the file, so without this step the access is passed over.
      object->SetAttached(WQACC_ATTACHED_ACCESS_FILE, file);
    }
  }

  static WQComPtr<iCtlWrappings> Wrappings(iAccessFile* file) {
    // GetWrappings gives the file's own collection, not a copy: accesses added through it become
    // accesses of the file.
    WQComPtr<iCtlWrappings> w;
    EXPECT_EQ(file->GetWrappings(w.Put()), S_OK);
    return w;
  }

  // Owned by the fixture through a plain pointer: created in SetUp and released once in TearDown,
  // after everything that holds handles in it.
  IWQCA* ca_ = nullptr;
  std::vector<WQComPtr<iEncryptionKey>> keys_;
  std::vector<WQComPtr<iAccessFile>> files_;
  // Handles that no iEncryptionKey looks after: imported key pairs and those reported by
  // WithPassword.
  std::vector<uint64_t> handles_;
};

TEST_F(Unwrap, StoredPasswordAndCertificateAccessesOpenTheKey) {
  WQComPtr<iEncryptionKey> original = NewContentKey();
  WQComPtr<iCtlWrappings> made = NewCollection();
  AddPassword(made.Get(), original.Get(), L"helpdesk", L"Correct Horse 9!");
  AddCertificate(made.Get(), original.Get(), "alice.der");
  WQComPtr<iCtlWrappings> stored = Stored(made.Get());
  ASSERT_EQ(stored->GetCount(), 2u);

  WQComPtr<iEncryptionKey> key = Closed(original.Get());
  // The label selects the access before the password is tried. A known label with a wrong password
  // fails at the check vector, while an unknown label is reported as no such access even though
  // the password is right. The same key object goes through both failures and must still open
  // afterwards.
  EXPECT_EQ(WithPassword(stored.Get(), key.Get(), L"helpdesk", L"Correct Horse 9?"), E_WQ_CHECK_VECTOR_FAILED);
  EXPECT_FALSE(key->HasHandle());
  EXPECT_EQ(WithPassword(stored.Get(), key.Get(), L"frontdesk", L"Correct Horse 9!"), E_WQ_WQKI_WRONG_PWD_ACCESS);
  EXPECT_FALSE(key->HasHandle());
  ASSERT_EQ(WithPassword(stored.Get(), key.Get(), L"helpdesk", L"Correct Horse 9!"), S_OK);
  ExpectSameKey(key.Get(), original.Get());

  // The certificate's key pair, named by its key id; another pair is no
  // access of this collection.
  WQComPtr<iEncryptionKey> byPair = Closed(original.Get());
  const uint64_t bob = ImportPair("bob");
  EXPECT_EQ(WQACC_UnwrapKey(ca_, stored.Get(), byPair.Get(), KeyId(bob).data(), bob, 0, 0, nullptr), E_NOTFOUND);
  // A key that was open before the call is no success of the call.
  EXPECT_EQ(WQACC_UnwrapKey(ca_, stored.Get(), original.Get(), KeyId(bob).data(), bob, 0, 0, nullptr), E_NOTFOUND);
  const uint64_t alice = ImportPair("alice");
  ASSERT_EQ(WQACC_UnwrapKey(ca_, stored.Get(), byPair.Get(), KeyId(alice).data(), alice, 0, 0, nullptr), S_OK);
  ExpectSameKey(byPair.Get(), original.Get());

  // Check-only: the key could open and is left closed.
  WQComPtr<iEncryptionKey> checked = Closed(original.Get());
  EXPECT_EQ(WQACC_UnwrapKey(ca_, stored.Get(), checked.Get(), KeyId(alice).data(), alice, 0,
                            WQACC_UNWRAP_CHECK_ONLY, nullptr),
            S_OK);
  EXPECT_FALSE(checked->HasHandle());

  // The installed pair is found among the loaded keys (the password key
  // registered above would fit the password access, so that is left out).
  WQComPtr<iCtlWrappings> certificateOnly = NewCollection();
  AddCertificate(certificateOnly.Get(), original.Get(), "alice.der");
  WQComPtr<iEncryptionKey> installed = Closed(original.Get());
  Bytes foundId(16);
  uint64_t found = 0;
  // Nothing is imported for this call: the pairs of bob and alice are still loaded from above. The
  // search has to settle on alice's and report both its handle and its id.
  ASSERT_EQ(WQACC_UnwrapWithInstalledKey(ca_, certificateOnly.Get(), installed.Get(), 0, foundId.data(), &found), S_OK);
  EXPECT_EQ(found, alice);
  EXPECT_EQ(foundId, KeyId(alice));
  ExpectSameKey(installed.Get(), original.Get());
  // Loaded keys are of no use without an access to match, so an empty collection gives the
  // not-found result. Both outputs may be null.
  EXPECT_EQ(WQACC_UnwrapWithInstalledKey(ca_, NewCollection().Get(), Closed(original.Get()).Get(), 0, nullptr,
                                         nullptr),
            E_WQ_ACCESSKEY_NOTFOUND);
}

TEST_F(Unwrap, AccessFlagsAndModeRefuseInOrder) {
  struct Case {
    uint32_t accessFlags;
    uint32_t unwrapFlags;
    HRESULT expected;
  };
  // The rows fix the order of the tests: recovery, then SOS-only, then admin-only. For 0x41 in SOS
  // mode the 0x40 part is satisfied, yet 0x01 still refuses. For 0x42 in admin-only mode the 0x02
  // bit would pass, but 0x40 refuses first. 0x04 does not count as an administrator's access.
  const Case cases[] = {
      {0x00, 0, S_OK},
      {0x01, 0, E_WQ_WQKI_RECOVERY_ACCESS_DENIED},  // no recovery user listed
      {0x41, WQACC_UNWRAP_SOS, E_WQ_WQKI_RECOVERY_ACCESS_DENIED},
      {0x41, 0, E_WQ_WQKI_RECOVERY_ACCESS_DENIED},  // the recovery test comes first
      {0x40, 0, E_WQ_WQKI_SOSONLY_ACCESS_DENIED},
      {0x40, WQACC_UNWRAP_SOS, S_OK},
      {0x42, WQACC_UNWRAP_ADMIN_ONLY, E_WQ_WQKI_SOSONLY_ACCESS_DENIED},
      {0x00, WQACC_UNWRAP_ADMIN_ONLY, E_WQ_WQKI_ADMINONLY_ACCESS_DENIED},
      {0x04, WQACC_UNWRAP_ADMIN_ONLY, E_WQ_WQKI_ADMINONLY_ACCESS_DENIED},
      {0x02, WQACC_UNWRAP_ADMIN_ONLY, S_OK},
  };
  WQComPtr<iEncryptionKey> original = NewContentKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.accessFlags << " mode " << c.unwrapFlags);
    // A fresh collection with a single access per row, so no access from an earlier row can open
    // the key or change the result.
    WQComPtr<iCtlWrappings> w = NewCollection();
    AddPassword(w.Get(), original.Get(), L"desk", L"Desk Pass 6^", c.accessFlags);
    WQComPtr<iEncryptionKey> key = Closed(original.Get());
    EXPECT_EQ(WithPassword(w.Get(), key.Get(), L"desk", L"Desk Pass 6^", c.unwrapFlags), c.expected);
    // The key must be open exactly when the call succeeds; a refusal may not leave a handle
    // behind.
    EXPECT_EQ(key->HasHandle() != 0, c.expected == S_OK);
  }
  // A recovery access opens for everyone once the list says so.
  SetString(kPolicyRestrictAllowRecoveryAccess, L"*");
  WQComPtr<iCtlWrappings> w = NewCollection();
  AddPassword(w.Get(), original.Get(), L"recovery", L"Recovery Pass 5%", WQACC_FLAG_RECOVERY);
  // Admin-only mode refuses ordinary accesses in the table above, but a recovery access that the
  // list permits gets through it.
  EXPECT_EQ(WithPassword(w.Get(), Closed(original.Get()).Get(), L"recovery", L"Recovery Pass 5%",
                         WQACC_UNWRAP_ADMIN_ONLY),
            S_OK);
}

TEST_F(Unwrap, PasswordPoliciesFollowTheKindOfContentKey) {
  WQComPtr<iEncryptionKey> original = NewContentKey();
  WQComPtr<iCtlWrappings> w = NewCollection();
  AddPassword(w.Get(), original.Get(), L"desk", L"Desk Pass 6^");
  // Switched on after the access was added, so what is refused is the opening and not the adding.
  // The first policy governs the default mode and leaves container mode alone; the second one is
  // checked with WQACC_UNWRAP_CONTAINER2.
  SetBool(kPolicyDisablePasswordAccess, true);
  EXPECT_EQ(WithPassword(w.Get(), Closed(original.Get()).Get(), L"desk", L"Desk Pass 6^"),
            E_WQ_WQKI_PWD_ACCESS_DENIED);
  EXPECT_EQ(WithPassword(w.Get(), Closed(original.Get()).Get(), L"desk", L"Desk Pass 6^", WQACC_UNWRAP_CONTAINER),
            S_OK);
  SetBool(kPolicyDisablePasswordAccessForVyr, true);
  EXPECT_EQ(WithPassword(w.Get(), Closed(original.Get()).Get(), L"desk", L"Desk Pass 6^", WQACC_UNWRAP_CONTAINER2),
            E_WQ_WQKI_PWD_ACCESS_DENIED);
}

TEST_F(Unwrap, PasswordOfAnAttachedAccessFileOpensTheKey) {
  WQComPtr<iEncryptionKey> original = NewContentKey();
  WQComPtr<iAccessFile> other = NewAccessFile(L"helpdesk", L"Other Pass 1!");
  WQComPtr<iCtlWrappings> w = NewCollection();
  // The collection's own password access has a different label, so "helpdesk" can be found only
  // inside the attached file.
  AddPassword(w.Get(), original.Get(), L"owner", L"Owner Pass 2@");
  AddIndirect(w.Get(), original.Get(), other.Get(), true);
  // With the file's key closed, the search has to open it by password first and only then use it
  // for the outer key.
  other->GetEncKeyPtr()->ReleaseHandle(ca_);

  WQComPtr<iEncryptionKey> key = Closed(original.Get());
  // The failure inside the attached file comes back as it is, instead of turning into the result
  // for an unknown label.
  EXPECT_EQ(WithPassword(w.Get(), key.Get(), L"helpdesk", L"Other Pass 1?"), E_WQ_CHECK_VECTOR_FAILED);
  ASSERT_EQ(WithPassword(w.Get(), key.Get(), L"helpdesk", L"Other Pass 1!"), S_OK);
  ExpectSameKey(key.Get(), original.Get());
  // The access file's own key served only the import.
  EXPECT_FALSE(other->GetEncKeyPtr()->HasHandle());

  WQComPtr<iEncryptionKey> checked = Closed(original.Get());
  EXPECT_EQ(WithPassword(w.Get(), checked.Get(), L"helpdesk", L"Other Pass 1!", WQACC_UNWRAP_CHECK_ONLY), S_OK);
  EXPECT_FALSE(checked->HasHandle());
}

TEST_F(Unwrap, IndirectAccessesSkippedByAttachmentAndMode) {
  struct Case {
    bool attach;
    uint32_t indirectFlags;
    uint32_t unwrapFlags;
    HRESULT expected;
  };
  // An indirect access that does not suit the mode is skipped, not refused: 0x40 outside SOS mode
  // ends as an unknown label, where a direct password access would give the SOS-only refusal. Once
  // a file is entered, as in the last row, the refusal of its inner access is what the caller
  // sees.
  const Case cases[] = {
      {false, 0x00, 0, E_WQ_WQKI_WRONG_PWD_ACCESS},  // not loaded: skipped silently
      {true, 0x40, 0, E_WQ_WQKI_WRONG_PWD_ACCESS},
      {true, 0x40, WQACC_UNWRAP_SOS, S_OK},
      {true, 0x80, WQACC_UNWRAP_ADMIN_ONLY, E_WQ_WQKI_WRONG_PWD_ACCESS},
      // Entered, but the inner password access is an ordinary one.
      {true, 0x00, WQACC_UNWRAP_ADMIN_ONLY, E_WQ_WQKI_ADMINONLY_ACCESS_DENIED},
  };
  WQComPtr<iEncryptionKey> original = NewContentKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "attach " << c.attach << " flags " << c.indirectFlags);
    WQComPtr<iAccessFile> other = NewAccessFile(L"helpdesk", L"Other Pass 1!");
    // Closed before AddIndirect runs, so adding an indirect access does not need the file's
    // content key to be open. Only the key being wrapped, here original, has to be.
    other->GetEncKeyPtr()->ReleaseHandle(ca_);
    WQComPtr<iCtlWrappings> w = NewCollection();
    AddIndirect(w.Get(), original.Get(), other.Get(), c.attach, c.indirectFlags);
    WQComPtr<iEncryptionKey> key = Closed(original.Get());
    EXPECT_EQ(WithPassword(w.Get(), key.Get(), L"helpdesk", L"Other Pass 1!", c.unwrapFlags), c.expected);
    EXPECT_EQ(key->HasHandle() != 0, c.expected == S_OK);
  }
}

TEST_F(Unwrap, AccessFilesNamingEachOtherAreEnteredOnce) {
  WQComPtr<iEncryptionKey> original = NewContentKey();
  WQComPtr<iAccessFile> first = NewAccessFile(L"", L"");
  WQComPtr<iAccessFile> second = NewAccessFile(L"deep", L"Deep Pass 3#");
  // These calls wrap the files' own content keys, which must therefore still be open; they are
  // closed only after both links exist. The search path is now from w to first, to second, and
  // back to first.
  AddIndirect(Wrappings(first.Get()).Get(), first->GetEncKeyPtr(), second.Get(), true);
  AddIndirect(Wrappings(second.Get()).Get(), second->GetEncKeyPtr(), first.Get(), true);
  first->GetEncKeyPtr()->ReleaseHandle(ca_);
  second->GetEncKeyPtr()->ReleaseHandle(ca_);
  WQComPtr<iCtlWrappings> w = NewCollection();
  AddIndirect(w.Get(), original.Get(), first.Get(), true);

  WQComPtr<iEncryptionKey> key = Closed(original.Get());
  // No file has this label, so the search visits everything it can reach. It must still come to an
  // end, although second leads back to first.
  EXPECT_EQ(WithPassword(w.Get(), key.Get(), L"nobody", L"Deep Pass 3#"), E_WQ_WQKI_WRONG_PWD_ACCESS);
  EXPECT_EQ(WithPassword(w.Get(), key.Get(), L"deep", L"Deep Pass 3?"), E_WQ_CHECK_VECTOR_FAILED);
  // Two files down: the second opens the first, the first opens the key.
  ASSERT_EQ(WithPassword(w.Get(), key.Get(), L"deep", L"Deep Pass 3#"), S_OK);
  ExpectSameKey(key.Get(), original.Get());
  // Breaking the cycle after use keeps the files from holding each other.
  for (iAccessFile* file : {first.Get(), second.Get()}) {
    WQComPtr<iCtlWrapping> indirect;
    // The indirect access was added last, so the count is also its item number: 1 in first, which
    // has no password access, and 2 in second, after its password.
    ASSERT_EQ(Wrappings(file)->GetItem(Wrappings(file)->GetCount(), indirect.Put()), S_OK);
    WQComPtr<iCtlObject> object;
    ASSERT_EQ(indirect->QueryInterface(IID_iCtlObject, object.PutVoid()), S_OK);
    object->SetAttached(WQACC_ATTACHED_ACCESS_FILE, nullptr);
  }
}

TEST_F(Unwrap, KeyFileCandidatesAndPolicies) {
  WQComPtr<iEncryptionKey> original = NewContentKey();
  WQComPtr<iCtlWrappings> w = NewCollection();
  AddPassword(w.Get(), original.Get(), L"desk", L"Desk Pass 6^");
  Bstr missing(std::wstring(L"/nonexistent/none.p12")), password(std::wstring(L"x"));
  SetBool(kPolicyDisableKeyFileAccess, true);
  // The file does not exist, yet the result is the policy's refusal and not a loading error, so
  // the policy is tested before the file is read.
  EXPECT_EQ(WQACC_UnwrapWithKeyFile(ca_, w.Get(), Closed(original.Get()).Get(), missing.get(), password.get(), 0, 0,
                                    nullptr),
            E_WQ_WQKI_KEYFILE_ACCESS_DENIED);
  SetBool(kPolicyDisableKeyFileAccess, false);
  // A loading failure is passed on as it is.
  const HRESULT loading = WQACC_UnwrapWithKeyFile(ca_, w.Get(), Closed(original.Get()).Get(), missing.get(),
                                                  password.get(), 0, 0, nullptr);
  EXPECT_TRUE(FAILED(loading));
  // The wrong-key-file result is kept apart from loading failures, so a caller can tell an
  // unreadable file from one that does not fit.
  EXPECT_NE(loading, E_WQ_WQKI_WRONG_KEYFILE_ACCESS);
  SetBool(kPolicyDisableTokenAccess, true);
  // The key file policy is already off again here, so this refusal comes from the token policy
  // alone.
  EXPECT_EQ(WQACC_UnwrapWithToken(ca_, w.Get(), Closed(original.Get()).Get(), 1, password.get(), 0, nullptr),
            E_WQ_WQKI_TOKEN_ACCESS_DENIED);
}

}  // namespace

}  // namespace unwrap_test
