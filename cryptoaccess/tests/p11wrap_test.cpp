// The PKCS#11 library wrapper against SoftHSM2 and our fake library.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cryptoaccess/wqp11.h"
#include "foundation/wqstring.h"
#include "p11_test_util.h"
#include "testenv.h"

namespace p11wrap_test {

namespace {

using p11test::Fake;
using p11test::SoftHsm;

// Owns the one reference that WQP11_CreateWrapper hands out and gives it back at scope end, also
// when an ASSERT leaves the test early. Do not copy it: both copies would release the same object.
// Tests declare it after the Fake, so it is destroyed first, while the Fake still exists.
struct Wrapper {
  iP11Wrapper* p = nullptr;
  ~Wrapper() {
    if (p != nullptr) {
      p->Release();
    }
  }
  // There is no null check here, so tests ASSERT that Make succeeded before they use the arrow.
  iP11Wrapper* operator->() const { return p; }
};

// The keep-alive option is on unless a test passes 0, so session counts in most tests include the
// extra session that a login opens.
HRESULT Make(Wrapper& w, const std::wstring& path, uint32_t keepAlive = 1) {
  return WQP11_CreateWrapper(&w.p, path.c_str(), keepAlive);
}

// The expected value is 0x8079 in the upper half and, below it, the low 16 bits of the magnitude
// of the result read as a signed 32-bit number. 0x80000001 is -0x7FFFFFFF, which leaves FFFF;
// 0xFFFFFFFF is -1, which leaves 0001. CKR_OK alone maps to 0.
TEST(P11ResultTest, LibraryResultsMapIntoTheirFacility) {
  const struct {
    CK_RV rv;
    uint32_t expected;
  } cases[] = {
      {CKR_OK, 0},
      {CKR_PIN_INCORRECT, 0x807900A0u},
      {CKR_BUFFER_TOO_SMALL, 0x80790150u},
      {0x80000001ul, 0x8079FFFFu},  // vendor value, negative as 32 bits
      {0xFFFFFFFFul, 0x80790001u},
      {0x00012345ul, 0x80792345u},  // only the low 16 bits of the magnitude
      {0x100000054ul, 0x80790054u},  // bits above 32 do not count
  };
  for (const auto& c : cases) {
    // HRESULT is signed, so the cast lets failures compare with the unsigned table values.
    EXPECT_EQ(static_cast<uint32_t>(WQP11_ResultFromCkr(c.rv)), c.expected) << std::hex << c.rv;
  }
}

TEST(P11WrapTest, RefusesWhatIsNoUsableLibrary) {
  Wrapper w;
  // Not absolute.
  EXPECT_EQ(Make(w, L"libsofthsm2.so"), E_DENIED);
  // No file.
  EXPECT_LT(Make(w, L"/nonexistent/lib.so"), 0);
  // A library without C_GetFunctionList.
  EXPECT_EQ(Make(w, L"/lib/x86_64-linux-gnu/libz.so.1"), E_FAIL);
  // A failed creation leaves the pointer null. The calls above rely on this when they reuse one
  // Wrapper, and so does its destructor.
  EXPECT_EQ(w.p, nullptr);
  // A copy that the group may write.
  vyrtest::TempDir dir;
  const std::string copy = dir / "open.so";
  vyrtest::WriteFile(copy, vyrtest::ReadFile(p11test::FakePath("fake_a")), 0644);
  // chmod sets the mode exactly, whatever the umask. Between the refused and the accepted call
  // only the group write bit (020) changes, so that bit must be the reason for the refusal.
  chmod(copy.c_str(), 0664);
  EXPECT_EQ(Make(w, p11test::Wide(copy)), E_DENIED);
  chmod(copy.c_str(), 0644);
  Wrapper accepted;
  EXPECT_EQ(Make(accepted, p11test::Wide(copy)), S_OK);
}

// The path is accepted at creation; the library is turned down only in Initialize. The code lies
// in 0x807A and not in 0x8079, where library results go, and the call counter confirms that
// C_Initialize was never reached.
TEST(P11WrapTest, OldLibraryIsClosedAndStaysUninitialised) {
  Fake fake("fake_v1");
  Wrapper w;
  ASSERT_EQ(Make(w, fake.WPath()), S_OK);
  EXPECT_EQ(static_cast<uint32_t>(w->Initialize(nullptr)), 0x807A0008u);
  EXPECT_EQ(fake.Get(p11test::kInitializeCalls), 0u);
  CK_INFO info{};
  EXPECT_EQ(w->GetInfo(&info), E_UNEXPECTED);
}

TEST(P11WrapTest, StateRulesOfInitializeAndFinalize) {
  Fake fake("fake_a");
  Wrapper w;
  ASSERT_EQ(Make(w, fake.WPath()), S_OK);
  CK_INFO info{};
  EXPECT_EQ(w->GetInfo(&info), E_UNEXPECTED);
  int dummy = 0;
  // A non-null argument is refused before the library is called and leaves the state as it was, so
  // the proper Initialize below still succeeds.
  EXPECT_EQ(w->Initialize(&dummy), E_INVALIDARG);
  EXPECT_EQ(fake.Get(p11test::kInitializeCalls), 0u);
  ASSERT_EQ(w->Initialize(nullptr), S_OK);
  // The second call is answered by the wrapper itself; the library's counter stays at 1.
  EXPECT_EQ(w->Initialize(nullptr), E_UNEXPECTED);
  EXPECT_EQ(fake.Get(p11test::kInitializeCalls), 1u);
  ASSERT_EQ(w->GetInfo(&info), S_OK);
  EXPECT_EQ(info.libraryVersion.major, 3);
  // The description is a fixed-width field padded with blanks and has no terminator, so 13 bytes
  // are compared, the first padding blank included.
  EXPECT_EQ(memcmp(info.libraryDescription, "Fake library ", 13), 0);
  EXPECT_EQ(w->Finalize(nullptr), S_OK);
  EXPECT_EQ(fake.Get(p11test::kFinalizeCalls), 1u);
  EXPECT_EQ(w->GetInfo(&info), E_UNEXPECTED);
  EXPECT_EQ(w->Finalize(nullptr), E_UNEXPECTED);
  // Loaded again from the path kept.
  EXPECT_EQ(w->Initialize(nullptr), S_OK);
  EXPECT_EQ(w->GetInfo(&info), S_OK);
  wchar_t* path = nullptr;
  ASSERT_EQ(w->GetLibraryPath(&path), S_OK);
  EXPECT_EQ(std::wstring(path), fake.WPath());
  // The caller owns the returned path and must release it with free.
  free(path);
}

TEST(P11WrapTest, MissingFunctionsAndLibraryResults) {
  Fake fake("fake_noseed");
  Wrapper w;
  ASSERT_EQ(Make(w, fake.WPath()), S_OK);
  ASSERT_EQ(w->Initialize(nullptr), S_OK);
  CK_BYTE seed[4] = {};
  // A function the library lacks is reported as if the library had answered
  // CKR_FUNCTION_NOT_SUPPORTED, 0x54, so callers need not tell the two cases apart.
  EXPECT_EQ(static_cast<uint32_t>(w->SeedRandom(1, seed, sizeof seed)), 0x80790054u);
  // A function the fake does not offer at all.
  EXPECT_EQ(static_cast<uint32_t>(w->DigestKey(1, 2)), 0x80790054u);
  CK_BYTE out[8] = {};
  ASSERT_EQ(w->GenerateRandom(1, out, sizeof out), S_OK);
  // The last of the eight bytes shows that the whole buffer was filled.
  EXPECT_EQ(out[7], 0xA5);
  fake.Set(p11test::kRandomResult, 0x80000001ul);
  // Clears the 0xA5 bytes of the successful call, which would otherwise look like output of the
  // failing one.
  memset(out, 0, sizeof out);
  EXPECT_EQ(static_cast<uint32_t>(w->GenerateRandom(1, out, sizeof out)), 0x8079FFFFu);
  EXPECT_EQ(out[0], 0) << "no bytes copied back on failure";
}

TEST(P11WrapTest, AlreadyInitialisedLibraryCountsAsInitialisedAndIsFinalisedAtRelease) {
  Fake fake("fake_a");
  fake.Set(p11test::kInitializeResult, CKR_CRYPTOKI_ALREADY_INITIALIZED);
  {
    Wrapper w;
    ASSERT_EQ(Make(w, fake.WPath()), S_OK);
    // The caller sees the library's code, 0x191, as a failure, yet the wrapper counts as
    // initialised and GetInfo works afterwards.
    EXPECT_EQ(static_cast<uint32_t>(w->Initialize(nullptr)), 0x80790191u);
    CK_INFO info{};
    EXPECT_EQ(w->GetInfo(&info), S_OK);
    EXPECT_EQ(fake.Get(p11test::kFinalizeCalls), 0u);
  }
  // Finalize was never called, so this one call comes from the Release at the end of the inner
  // block. The Fake lives outside that block so that its counter can still be read.
  EXPECT_EQ(fake.Get(p11test::kFinalizeCalls), 1u);
}

TEST(P11WrapTest, KeepAliveSessionFollowsTheLogin) {
  Fake fake("fake_a");
  Wrapper w;
  ASSERT_EQ(Make(w, fake.WPath()), S_OK);
  ASSERT_EQ(w->Initialize(nullptr), S_OK);
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(w->OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), S_OK);
  CK_UTF8CHAR wrong[] = "9999";
  EXPECT_EQ(static_cast<uint32_t>(w->Login(session, CKU_USER, wrong, 4)), 0x807900A0u);
  // A refused login adds nothing: only the caller's own session is open.
  EXPECT_EQ(fake.Get(p11test::kOpenSessions), 1u);
  CK_UTF8CHAR pin[] = "1234";
  ASSERT_EQ(w->Login(session, CKU_USER, pin, 4), S_OK);
  // The caller's session plus the keep-alive session.
  EXPECT_EQ(fake.Get(p11test::kOpenSessions), 2u);
  ASSERT_EQ(w->CloseSession(session), S_OK);
  // PKCS#11 ends a login when the application's last session with the token closes. The keep-alive
  // session is still open here, so the user stays logged in.
  EXPECT_EQ(fake.Get(p11test::kLoggedIn), 1u);
  ASSERT_EQ(w->OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), S_OK);
  ASSERT_EQ(w->Logout(session), S_OK);
  // Logout closes the keep-alive session and leaves the caller's new one.
  EXPECT_EQ(fake.Get(p11test::kOpenSessions), 1u);

  // A keep-alive session that cannot be opened undoes the login.
  fake.Set(p11test::kOpenSessionResult, CKR_DEVICE_REMOVED);
  // The PIN is right, but the session opened after it fails with CKR_DEVICE_REMOVED, 0x32. Login
  // returns that code and logs out again, so a failed Login never leaves the user logged in.
  EXPECT_EQ(static_cast<uint32_t>(w->Login(session, CKU_USER, pin, 4)), 0x80790032u);
  EXPECT_EQ(fake.Get(p11test::kLoggedIn), 0u);
  fake.Set(p11test::kOpenSessionResult, CKR_OK);

  // Without the option no session is added.
  Wrapper plain;
  ASSERT_EQ(Make(plain, fake.WPath(), 0), S_OK);
  ASSERT_EQ(w->Login(session, CKU_USER, pin, 4), S_OK);
  const CK_ULONG before = fake.Get(p11test::kOpenSessions);
  // Both wrappers use the same fake and its counters, so the first must be finalised before the
  // second is initialised. Finalize closes the caller's session too, hence the zero below.
  ASSERT_EQ(w->Finalize(nullptr), S_OK);
  EXPECT_EQ(fake.Get(p11test::kOpenSessions), 0u);
  ASSERT_EQ(plain->Initialize(nullptr), S_OK);
  ASSERT_EQ(plain->OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), S_OK);
  ASSERT_EQ(plain->Login(session, CKU_USER, pin, 4), S_OK);
  EXPECT_EQ(fake.Get(p11test::kOpenSessions), 1u);
  // With the option on, the same login had left at least two sessions, against exactly one here.
  EXPECT_GE(before, 2u);
}

TEST(P11WrapTest, FinalizeUnloadsEvenWhenTheKeepAliveSessionWillNotClose) {
  Fake fake("fake_a");
  Wrapper w;
  ASSERT_EQ(Make(w, fake.WPath()), S_OK);
  ASSERT_EQ(w->Initialize(nullptr), S_OK);
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(w->OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), S_OK);
  CK_UTF8CHAR pin[] = "1234";
  ASSERT_EQ(w->Login(session, CKU_USER, pin, 4), S_OK);
  fake.Set(p11test::kCloseSessionResult, CKR_GENERAL_ERROR);
  // Finalize returns the error of the failed close, CKR_GENERAL_ERROR or 5, and does not call
  // C_Finalize. The wrapper is uninitialised all the same, as GetInfo shows, so a caller must not
  // take the failure to mean that it can go on using it.
  EXPECT_EQ(static_cast<uint32_t>(w->Finalize(nullptr)), 0x80790005u);
  EXPECT_EQ(fake.Get(p11test::kFinalizeCalls), 0u);
  CK_INFO info{};
  EXPECT_EQ(w->GetInfo(&info), E_UNEXPECTED);
}

TEST(P11WrapTest, MechanismWithoutParameterAndTemplateReachTheLibraryIntact) {
  Fake fake("fake_a");
  Wrapper w;
  ASSERT_EQ(Make(w, fake.WPath()), S_OK);
  ASSERT_EQ(w->Initialize(nullptr), S_OK);
  CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG length = 32;
  // The label has a null pointer and length 0, which is a valid empty value. It must be passed on
  // as it is and still count, so the library sees three attributes and 32 from the last one.
  CK_ATTRIBUTE templ[] = {{CKA_TOKEN, &yes, 1}, {CKA_LABEL, nullptr, 0}, {CKA_VALUE_LEN, &length, sizeof length}};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(w->GenerateKey(1, &mechanism, templ, 3, &key), S_OK);
  EXPECT_EQ(key, 77u);
  EXPECT_EQ(fake.Get(p11test::kLastParameterLength), 0u);
  EXPECT_EQ(fake.Get(p11test::kLastTemplateCount), 3u);
  EXPECT_EQ(fake.Get(p11test::kLastTemplateValue), 32u);
}

// --- against SoftHSM2 ----------------------------------------------------------------------

class P11WrapSoftHsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token is created before Initialize, so the library finds it when it lists its slots.
    hsm_.InitToken("wrap");
    ASSERT_EQ(Make(w_, p11test::kSoftHsmW), S_OK);
    ASSERT_EQ(w_->Initialize(nullptr), S_OK);
    // The store also offers a free slot with an empty token.
    CK_ULONG count = 0;
    // A null array asks for the count alone; the second call fills an array of that size.
    ASSERT_EQ(w_->GetSlotList(CK_TRUE, nullptr, &count), S_OK);
    ASSERT_GE(count, 1u);
    std::vector<CK_SLOT_ID> slots(count);
    ASSERT_EQ(w_->GetSlotList(CK_TRUE, slots.data(), &count), S_OK);
    for (CK_SLOT_ID slot : slots) {
      CK_TOKEN_INFO token{};
      // Token labels are 32 bytes padded with blanks and not terminated. Comparing the blank as
      // well keeps a label such as "wrapper" from matching.
      if (SUCCEEDED(w_->GetTokenInfo(slot, &token)) && memcmp(token.label, "wrap ", 5) == 0) {
        slot_ = slot;
        return;
      }
    }
    FAIL() << "no token labelled wrap";
  }
  void Login() {
    ASSERT_EQ(w_->OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_), S_OK);
    CK_UTF8CHAR pin[] = "123456";
    ASSERT_EQ(w_->Login(session_, CKU_USER, pin, 6), S_OK);
  }
  // Declared before the wrapper and so destroyed after it: the library is released while its token
  // store still exists.
  SoftHsm hsm_;
  Wrapper w_;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE session_ = 0;
};

TEST_F(P11WrapSoftHsmTest, SlotListCountsThenFills) {
  CK_ULONG count = 0;
  ASSERT_EQ(w_->GetSlotList(CK_FALSE, nullptr, &count), S_OK);
  ASSERT_GE(count, 2u);  // the token's slot and a free one
  std::vector<CK_SLOT_ID> slots(count);
  ASSERT_EQ(w_->GetSlotList(CK_FALSE, slots.data(), &count), S_OK);
  EXPECT_NE(std::find(slots.begin(), slots.end(), slot_), slots.end());
  // An array one short of the count.
  CK_ULONG shortCount = count - 1;
  // The array really has room for the full count, so even a library that ignored the short length
  // would stay inside it. The 0xDEAD fill shows whether anything was written. With two slots the
  // call passes 1 and gets 2 back.
  std::vector<CK_SLOT_ID> fewer(count, 0xDEAD);
  EXPECT_EQ(static_cast<uint32_t>(w_->GetSlotList(CK_FALSE, fewer.data(), &shortCount)), 0x80790150u);
  EXPECT_EQ(shortCount, count);
  EXPECT_EQ(fewer[0], 0xDEADu);
}

TEST_F(P11WrapSoftHsmTest, WrongPinAndKeepAliveSessionOnTheToken) {
  ASSERT_EQ(w_->OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session_), S_OK);
  CK_UTF8CHAR wrong[] = "000000";
  EXPECT_EQ(static_cast<uint32_t>(w_->Login(session_, CKU_USER, wrong, 6)), 0x807900A0u);
  CK_UTF8CHAR pin[] = "123456";
  ASSERT_EQ(w_->Login(session_, CKU_USER, pin, 6), S_OK);
  ASSERT_EQ(w_->CloseSession(session_), S_OK);
  // The login outlives the session that made it.
  ASSERT_EQ(w_->OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session_), S_OK);
  CK_SESSION_INFO info{};
  ASSERT_EQ(w_->GetSessionInfo(session_, &info), S_OK);
  // The session is new and was opened without CKF_RW_SESSION, so it starts in the read-only user
  // state only because the token's login was kept alive.
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  ASSERT_EQ(w_->Logout(session_), S_OK);
  ASSERT_EQ(w_->GetSessionInfo(session_, &info), S_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
}

TEST_F(P11WrapSoftHsmTest, OutputBuffersLengthQueriesAndShortBuffers) {
  Login();
  CK_MECHANISM generate{CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG length = 16;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE templ[] = {{CKA_VALUE_LEN, &length, sizeof length}, {CKA_ENCRYPT, &yes, 1}};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(w_->GenerateKey(session_, &generate, templ, 2, &key), S_OK);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  CK_BYTE data[32] = {1, 2, 3};
  // One EncryptInit serves the next three Encrypt calls. A length query and a too short buffer
  // leave the operation active; the call that delivers the data ends it, which is why the second
  // encryption needs its own EncryptInit.
  ASSERT_EQ(w_->EncryptInit(session_, &ecb, key), S_OK);
  CK_ULONG outLen = 0;
  ASSERT_EQ(w_->Encrypt(session_, data, sizeof data, nullptr, &outLen), S_OK);
  EXPECT_EQ(outLen, 32u);
  CK_BYTE small[16];
  memset(small, 0xEE, sizeof small);
  outLen = sizeof small;
  EXPECT_EQ(static_cast<uint32_t>(w_->Encrypt(session_, data, sizeof data, small, &outLen)), 0x80790150u);
  // The short call reports the size needed, 32, and the 0xEE bytes show that no partial output
  // reached the buffer.
  EXPECT_EQ(outLen, 32u);
  EXPECT_EQ(small[0], 0xEE);
  EXPECT_EQ(small[15], 0xEE);
  CK_BYTE out[32];
  outLen = sizeof out;
  ASSERT_EQ(w_->Encrypt(session_, data, sizeof data, out, &outLen), S_OK);
  // Same key, same block: ECB repeats.
  CK_BYTE again[32];
  ASSERT_EQ(w_->EncryptInit(session_, &ecb, key), S_OK);
  outLen = sizeof again;
  ASSERT_EQ(w_->Encrypt(session_, data, sizeof data, again, &outLen), S_OK);
  EXPECT_EQ(memcmp(out, again, 32), 0);
  EXPECT_NE(memcmp(out, data, 32), 0);
  ASSERT_EQ(w_->DecryptInit(session_, &ecb, key), S_OK);
  CK_BYTE plain[32];
  outLen = sizeof plain;
  ASSERT_EQ(w_->Decrypt(session_, out, sizeof out, plain, &outLen), S_OK);
  EXPECT_EQ(memcmp(plain, data, 32), 0);
}

TEST_F(P11WrapSoftHsmTest, AttributeValuesWithAnUnknownType) {
  Login();
  CK_MECHANISM generate{CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG length = 16;
  CK_UTF8CHAR label[] = "named";
  CK_ATTRIBUTE templ[] = {{CKA_VALUE_LEN, &length, sizeof length}, {CKA_LABEL, label, 5}};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(w_->GenerateKey(session_, &generate, templ, 2, &key), S_OK);
  char got[16];
  memset(got, 'x', sizeof got);
  CK_BYTE unknown[8];
  memset(unknown, 0x77, sizeof unknown);
  CK_ATTRIBUTE query[] = {{CKA_LABEL, got, sizeof got}, {0x7FFF0001ul, unknown, sizeof unknown}};
  // One unknown type makes the call return CKR_ATTRIBUTE_TYPE_INVALID, 0x12, but the other
  // attributes are still filled in. Callers have to look at each length: 5 for the label,
  // CK_UNAVAILABLE_INFORMATION for the unknown type.
  EXPECT_EQ(static_cast<uint32_t>(w_->GetAttributeValue(session_, key, query, 2)), 0x80790012u);
  EXPECT_EQ(query[0].ulValueLen, 5u);
  EXPECT_EQ(std::string(got, 5), "named");
  // Exactly five bytes are written, without a terminator.
  EXPECT_EQ(got[5], 'x');
  EXPECT_EQ(query[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(unknown[0], 0x77);
}

}  // namespace

}  // namespace p11wrap_test
