// The PKCS#11 collection over our fake libraries and SoftHSM2.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cryptoaccess/wqp11.h"
#include "p11_test_util.h"

namespace p11coll_test {

namespace {

using p11test::Fake;
using p11test::SoftHsm;

// Owns one reference to an interface. Reset releases it and clears the pointer, so a test can let
// go early and the destructor then does nothing; a second Release would hit an object that may be
// gone.
template <class I>
struct Ref {
  // Public because the create functions fill it through its address. That overwrites the pointer
  // without a Release, so it must be null beforehand.
  I* p = nullptr;
  ~Ref() { Reset(); }
  void Reset() {
    if (p != nullptr) {
      p->Release();
      p = nullptr;
    }
  }
  I* operator->() const { return p; }
};

// Creates a wrapper for the path and hands it to the collection. The local reference is dropped
// whether AddLibrary succeeds or fails, so nothing here prolongs a wrapper's life; the test that
// counts finalisations on release depends on that.
HRESULT Add(iP11Collection* c, const std::wstring& path) {
  iP11Wrapper* w = nullptr;
  HRESULT hr = WQP11_CreateWrapper(&w, path.c_str(), 1);
  if (FAILED(hr)) {
    return hr;
  }
  hr = c->AddLibrary(w, path.c_str());
  w->Release();
  return hr;
}

// Asks for the count first, then for that many handles. With a count of zero the second call is
// skipped, because an empty vector may give a null pointer, which would only ask for the count
// again.
std::vector<CK_SLOT_ID> AllSlots(iP11Collection* c, CK_BBOOL present) {
  CK_ULONG count = 0;
  EXPECT_EQ(c->GetSlotList(present, nullptr, &count), S_OK);
  std::vector<CK_SLOT_ID> slots(count);
  if (count != 0) {
    EXPECT_EQ(c->GetSlotList(present, slots.data(), &count), S_OK);
  }
  // The second call writes count anew, so the vector is cut to what was really delivered.
  slots.resize(count);
  return slots;
}

class P11CollFakeTest : public ::testing::Test {
 protected:
  // The order of adding matters: slots are listed library by library, so in these tests the first
  // handle belongs to a_ and the second to b_.
  void SetUp() override {
    ASSERT_EQ(WQP11_CreateCollection(&c_.p), S_OK);
    ASSERT_EQ(Add(c_.p, a_.WPath()), S_OK);
    ASSERT_EQ(Add(c_.p, b_.WPath()), S_OK);
  }
  Fake a_{"fake_a"};
  Fake b_{"fake_b"};
  // Declared after the fakes and so destroyed before them: the collection is released while both
  // libraries are still held loaded.
  Ref<iP11Collection> c_;
};

TEST_F(P11CollFakeTest, SlotsOfTwoLibrariesGetTheirOwnHandles) {
  EXPECT_TRUE(AllSlots(c_.p, CK_FALSE).empty()) << "no slot before Initialize";
  ASSERT_EQ(c_->Initialize(nullptr), S_OK);
  const auto slots = AllSlots(c_.p, CK_FALSE);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_NE(slots[0], slots[1]);
  EXPECT_NE(slots[0], CK_INVALID_HANDLE);
  // Both libraries number their slot 0; each call reaches its own library.
  CK_SESSION_HANDLE first = 0;
  ASSERT_EQ(c_->OpenSession(slots[1], CKF_SERIAL_SESSION, nullptr, nullptr, &first), S_OK);
  EXPECT_EQ(a_.Get(p11test::kOpenSessions), 0u);
  EXPECT_EQ(b_.Get(p11test::kOpenSessions), 1u);
  EXPECT_NE(first, slots[0]);
  EXPECT_NE(first, slots[1]);
  // Handles of one kind are never taken for another.
  CK_TOKEN_INFO token{};
  EXPECT_EQ(c_->GetTokenInfo(first, &token), E_CKR_SLOT_ID_INVALID);
  EXPECT_EQ(c_->Logout(slots[0]), E_CKR_SESSION_HANDLE_INVALID);
  CK_BYTE state[4] = {};
  // The session handle is valid here, so the expected error concerns the two key handles, both
  // zero.
  EXPECT_EQ(c_->SetOperationState(first, state, 4, 0, 0), E_CKR_OBJECT_HANDLE_INVALID);
  // The session information names the global slot.
  CK_SESSION_INFO info{};
  ASSERT_EQ(c_->GetSessionInfo(first, &info), S_OK);
  EXPECT_EQ(info.slotID, slots[1]);
  ASSERT_EQ(c_->CloseSession(first), S_OK);
  EXPECT_EQ(c_->CloseSession(first), E_CKR_SESSION_HANDLE_INVALID);

  // An array too small keeps what fitted.
  CK_SLOT_ID one[1] = {};
  CK_ULONG count = 1;
  EXPECT_EQ(c_->GetSlotList(CK_FALSE, one, &count), E_CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(one[0], slots[0]);

  // A second Initialize lists nothing twice; Finalize and Initialize renumber.
  ASSERT_EQ(c_->Initialize(nullptr), S_OK);
  // The handles must be equal, not just their number: a repeated Initialize keeps those already
  // given out. Both fakes report a token, so the listing of present tokens gives the same two.
  EXPECT_EQ(AllSlots(c_.p, CK_FALSE), slots);
  EXPECT_EQ(AllSlots(c_.p, CK_TRUE), slots);
  // Left open on purpose, so that the last check of the test can show a session handle from before
  // Finalize is dead afterwards.
  ASSERT_EQ(c_->OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &first), S_OK);
  ASSERT_EQ(c_->Finalize(), S_OK);
  EXPECT_EQ(a_.Get(p11test::kFinalizeCalls), 1u);
  ASSERT_EQ(c_->Initialize(nullptr), S_OK);
  const auto renumbered = AllSlots(c_.p, CK_FALSE);
  ASSERT_EQ(renumbered.size(), 2u);
  // Numbering goes on past the last handle listed earlier instead of starting again, so an old
  // slot handle cannot come to mean a new slot.
  EXPECT_GT(renumbered[0], slots[1]);
  EXPECT_EQ(c_->GetSessionInfo(first, &info), E_CKR_SESSION_HANDLE_INVALID);
}

TEST_F(P11CollFakeTest, ListingsThatFailLeaveTheOtherLibrariesIn) {
  ASSERT_EQ(c_->Initialize(nullptr), S_OK);
  // Set only after Initialize, so just the later listing fails. AllSlots still expects S_OK from
  // the collection, and the one slot left must belong to b_.
  a_.Set(p11test::kSlotListResult, CKR_DEVICE_REMOVED);
  const auto present = AllSlots(c_.p, CK_TRUE);
  ASSERT_EQ(present.size(), 1u);
  iP11Wrapper* owner = nullptr;
  ASSERT_EQ(c_->GetSlotWrapper(present[0], &owner), S_OK);
  wchar_t* path = nullptr;
  ASSERT_EQ(owner->GetLibraryPath(&path), S_OK);
  EXPECT_EQ(std::wstring(path), b_.WPath());
  // The caller owns the returned path and releases it with free; the wrapper from GetSlotWrapper
  // likewise carries a reference that the caller must release.
  free(path);
  owner->Release();
  EXPECT_EQ(c_->GetSlotWrapper(present[0], nullptr), E_INVALIDARG);
}

TEST_F(P11CollFakeTest, WaitForSlotEventNeverBlocks) {
  ASSERT_EQ(c_->Initialize(nullptr), S_OK);
  CK_SLOT_ID slot = 0;
  // Flags of 0 ask PKCS#11 to wait for an event. The collection refuses this outright; only the
  // polling form with CKF_DONT_BLOCK gets as far as reporting that there is no event.
  EXPECT_EQ(c_->WaitForSlotEvent(0, &slot, nullptr), E_CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(c_->WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), E_CKR_NO_EVENT);
}

TEST_F(P11CollFakeTest, LibraryManagement) {
  ASSERT_EQ(Add(c_.p, a_.WPath()), S_OK);  // the same path twice
  uint32_t count = 0;
  wchar_t** paths = nullptr;
  // The array and each string in it are separate allocations, so the strings are freed first and
  // then the array. Entries come in the order of adding: a, b, a.
  ASSERT_EQ(c_->GetLibraries(&paths, nullptr, &count), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::wstring(paths[0]), a_.WPath());
  EXPECT_EQ(std::wstring(paths[2]), a_.WPath());
  for (uint32_t i = 0; i < count; ++i) {
    free(paths[i]);
  }
  free(paths);
  // Each call removes a single entry for the path. Of the three entries, two name a_, so two calls
  // succeed, the third finds none and one entry, b_, remains.
  EXPECT_EQ(c_->RemoveLibrary(a_.WPath().c_str()), S_OK);
  EXPECT_EQ(c_->RemoveLibrary(a_.WPath().c_str()), S_OK);
  EXPECT_EQ(c_->RemoveLibrary(a_.WPath().c_str()), E_NOTFOUND);
  ASSERT_EQ(c_->GetLibraries(nullptr, nullptr, &count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(c_->GetLibraries(nullptr, nullptr, nullptr), E_INVALIDARG);

  // Once initialised, a library whose start fails is not kept.
  ASSERT_EQ(c_->Initialize(nullptr), S_OK);
  a_.Set(p11test::kInitializeResult, CKR_GENERAL_ERROR);
  EXPECT_EQ(Add(c_.p, a_.WPath()), E_CKR_GENERAL_ERROR);
  ASSERT_EQ(c_->GetLibraries(nullptr, nullptr, &count), S_OK);
  EXPECT_EQ(count, 1u);
  a_.Set(p11test::kInitializeResult, CKR_OK);
  // The failed attempt must leave nothing that blocks a new one. The slot of a_ then shows up
  // beside that of b_ without another Initialize, since the collection is already running.
  ASSERT_EQ(Add(c_.p, a_.WPath()), S_OK);
  EXPECT_EQ(AllSlots(c_.p, CK_FALSE).size(), 2u);
}

TEST_F(P11CollFakeTest, ReleaseFinalisesEveryLibraryOnce) {
  ASSERT_EQ(c_->Initialize(nullptr), S_OK);
  // Drops the last reference without calling Finalize first. The counters can still be read
  // because a_ and b_ keep the libraries loaded.
  c_.Reset();
  EXPECT_EQ(a_.Get(p11test::kFinalizeCalls), 1u);
  EXPECT_EQ(b_.Get(p11test::kFinalizeCalls), 1u);
}

// --- objects, against SoftHSM2 ---------------------------------------------------------------

class P11CollSoftHsmTest : public ::testing::Test {
 protected:
  // The token is filled by separate processes before Initialize loads its state. The fake library
  // joins the collection to supply a slot of a different library.
  void SetUp() override {
    hsm_.InitToken("coll");
    hsm_.MakeKeyAndCert("alice");
    hsm_.Import("coll", "alice", "a1");
    ASSERT_EQ(WQP11_CreateCollection(&c_.p), S_OK);
    ASSERT_EQ(Add(c_.p, p11test::kSoftHsmW), S_OK);
    ASSERT_EQ(Add(c_.p, fake_.WPath()), S_OK);
    ASSERT_EQ(c_->Initialize(nullptr), S_OK);
    for (CK_SLOT_ID slot : AllSlots(c_.p, CK_TRUE)) {
      CK_TOKEN_INFO token{};
      // Token labels are padded with blanks and have no terminating zero. Comparing five bytes,
      // the blank included, matches "coll" but not a longer label that begins with it.
      if (SUCCEEDED(c_->GetTokenInfo(slot, &token)) && memcmp(token.label, "coll ", 5) == 0) {
        slot_ = slot;
      } else if (SUCCEEDED(c_->GetTokenInfo(slot, &token)) && memcmp(token.label, "fake ", 5) == 0) {
        fakeSlot_ = slot;
      }
    }
    // Zero means that no slot matched, which works because zero is CK_INVALID_HANDLE and never a
    // listed slot.
    ASSERT_NE(slot_, 0u);
    ASSERT_NE(fakeSlot_, 0u);
  }
  CK_SESSION_HANDLE Open(CK_FLAGS extra = 0) {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(c_->OpenSession(slot_, CKF_SERIAL_SESSION | extra, nullptr, nullptr, &s), S_OK);
    return s;
  }
  void Login(CK_SESSION_HANDLE s) {
    // Must equal the default PIN that InitToken sets. The length 6 leaves out the terminating
    // zero.
    CK_UTF8CHAR pin[] = "123456";
    ASSERT_EQ(c_->Login2(s, CKU_USER, pin, 6), S_OK);
  }
  // Collects the objects of one class, one handle per call, until a call delivers none.
  // FindObjectsFinal then closes the search, without which the session could not begin another.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}};
    EXPECT_EQ(c_->FindObjectsInit(s, templ, 1), S_OK);
    std::vector<CK_OBJECT_HANDLE> found;
    for (;;) {
      CK_OBJECT_HANDLE h = 0;
      CK_ULONG n = 0;
      // A failed call leaves n at zero, so the loop ends instead of spinning.
      EXPECT_EQ(c_->FindObjects(s, &h, 1, &n), S_OK);
      if (n == 0) {
        break;
      }
      found.push_back(h);
    }
    EXPECT_EQ(c_->FindObjectsFinal(s), S_OK);
    return found;
  }
  // Declared first and so destroyed last: the token folder and SOFTHSM2_CONF outlast the
  // collection that uses them.
  SoftHsm hsm_;
  Fake fake_{"fake_a"};
  Ref<iP11Collection> c_;
  CK_SLOT_ID slot_ = 0;
  CK_SLOT_ID fakeSlot_ = 0;
};

TEST_F(P11CollSoftHsmTest, FoundObjectsKeepTheirHandlesAcrossSessions) {
  CK_SESSION_HANDLE first = Open();
  Login(first);
  const auto keys = Find(first, CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(Find(first, CKO_PRIVATE_KEY), keys);
  const auto certs = Find(first, CKO_CERTIFICATE);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_NE(certs[0], keys[0]);
  CK_SESSION_HANDLE second = Open();
  ASSERT_EQ(c_->CloseSession(first), S_OK);
  // The object found through the closed session still works.
  CK_BYTE modulus[512];
  CK_ATTRIBUTE query[] = {{CKA_MODULUS, modulus, sizeof modulus}};
  ASSERT_EQ(c_->GetAttributeValue(second, keys[0], query, 1), S_OK);
  // The imported key has 2048 bits, so its modulus takes 2048 / 8 = 256 bytes. The call replaced
  // the buffer size with this length, which is why it is set again before the next query.
  EXPECT_EQ(query[0].ulValueLen, 256u);
  // An object of one library is refused with a session of another.
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(c_->OpenSession(fakeSlot_, CKF_SERIAL_SESSION, nullptr, nullptr, &other), S_OK);
  query[0].ulValueLen = sizeof modulus;
  EXPECT_EQ(c_->GetAttributeValue(other, keys[0], query, 1), E_CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(P11CollSoftHsmTest, NewObjectsAndSignatures) {
  CK_SESSION_HANDLE s = Open(CKF_RW_SESSION);
  Login(s);
  CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  // The public exponent with its highest byte first: 1 * 65536 + 0 * 256 + 1 = 65537.
  CK_BYTE exponent[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exponent, 3},
                        {CKA_VERIFY, &yes, 1}};
  CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1}};
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  ASSERT_EQ(c_->GenerateKeyPair(s, &generate, pub, 3, priv, 1, &publicKey, &privateKey), S_OK);
  // The public key gets its handle first and the private key the next number.
  EXPECT_EQ(privateKey, publicKey + 1);
  CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(c_->SignInit(s, &sign, privateKey), S_OK);
  CK_BYTE data[] = "signed text";
  // The size counts the terminating zero, 12 bytes in all; Verify must be given the same 12.
  ASSERT_EQ(c_->SignUpdate(s, data, sizeof data), S_OK);
  CK_ULONG length = 0;
  // A null buffer asks only for the length, 1024 / 8 = 128 bytes, and keeps the signing operation
  // open for the call that fetches the signature.
  ASSERT_EQ(c_->SignFinal(s, nullptr, &length), S_OK);
  std::vector<CK_BYTE> signature(length);
  ASSERT_EQ(c_->SignFinal(s, signature.data(), &length), S_OK);
  ASSERT_EQ(c_->VerifyInit(s, &sign, publicKey), S_OK);
  EXPECT_EQ(c_->Verify(s, data, sizeof data, signature.data(), length), S_OK);
  signature[3] ^= 1;
  // Verify ended the previous operation, so the altered signature needs a new VerifyInit.
  ASSERT_EQ(c_->VerifyInit(s, &sign, publicKey), S_OK);
  EXPECT_EQ(static_cast<uint32_t>(c_->Verify(s, data, sizeof data, signature.data(), length)), 0x807900C0u);
  // Wrapping and derivation keys are checked as such.
  CK_MECHANISM none{CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG wrappedLen = 0;
  EXPECT_EQ(c_->WrapKey(s, &none, 0, privateKey, nullptr, &wrappedLen), E_CKR_WRAPPING_KEY_HANDLE_INVALID);
  ASSERT_EQ(c_->DestroyObject(s, publicKey), S_OK);
  EXPECT_EQ(c_->DestroyObject(s, publicKey), E_CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(P11CollSoftHsmTest, FreshSessionTellsWhetherTheUserIsLoggedIn) {
  CK_SESSION_INFO info{};
  ASSERT_EQ(c_->GetSlotSessionInfo(slot_, &info), S_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
  CK_SESSION_HANDLE s = Open();
  Login(s);
  // PKCS#11 ends a login when the application's last session with the token closes. This was the
  // only one the test held, yet the state below must still be that of a logged-in user: a login
  // through Login2 outlasts its session.
  ASSERT_EQ(c_->CloseSession(s), S_OK);
  ASSERT_EQ(c_->GetSlotSessionInfo(slot_, &info), S_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(info.slotID, slot_);
  s = Open();
  // Any session on the slot will do for logging out; this one is not the session that logged in.
  ASSERT_EQ(c_->Logout2(s), S_OK);
  ASSERT_EQ(c_->GetSlotSessionInfo(slot_, &info), S_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
}

}  // namespace

}  // namespace p11coll_test
