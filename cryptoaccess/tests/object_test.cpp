// The crypto access object: factories and interfaces, its start and stop,
// the key registry with a parent, data operations checked against OpenSSL,
// signature and verification sessions that interoperate with
// `openssl dgst`, and the key proof.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/wqca_object.h"
#include "ca_test_util.h"
#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcaprovider.h"
#include "foundation/wqproc.h"
#include "cryptocore/keys.h"
#include "cryptocore/asymops.h"
#include "cryptocore/sessions.h"
#include "cryptocore/symmetric.h"
#include "foundation/wqguid.h"
#include "foundation/wqmsgtext.h"
#include "pki/wqcertstores.h"
#include "pki/wqtrust.h"

namespace object_test {

namespace {

using catest::Bstr;
using catest::Bytes;

// Positions in the policy table, which fix the type of value each one takes: below, 35 is set as
// an integer, 30, 82 and 44 as booleans, and 49 as a list of named items.
constexpr uint32_t kUserKeyTrustControl = 35;
constexpr uint32_t kRelaxCertChainErrors = 30;
constexpr uint32_t kDisableCertChainControl = 82;
constexpr uint32_t kTrustedCertificates = 49;
constexpr uint32_t kCanUseOutOfDateForPrivUse = 44;

// An RSA key pair made by OpenSSL, with its numbers and PEM files.
struct RsaPair {
  // Unsigned big-endian numbers without leading zeros, as BN_bn2bin writes them, so n.size() is
  // also the signature length: 256 bytes for a 2048-bit key.
  Bytes n, e, d;
  std::string privatePem, publicPem;
  // The files land in the caller's folder and only their paths are kept, so the folder has to
  // outlive every use of the pair. The key size is part of the file names: pairs of different
  // sizes can share a folder, while two of the same size would overwrite each other.
  explicit RsaPair(const vyrtest::TempDir& dir, int bits = 2048) {
    EVP_PKEY* key = EVP_RSA_gen(bits);
    // With bn null on entry, EVP_PKEY_get_bn_param allocates the number itself, which is why each
    // call ends with BN_free.
    auto get = [&](const char* name) {
      BIGNUM* bn = nullptr;
      EVP_PKEY_get_bn_param(key, name, &bn);
      Bytes out(BN_num_bytes(bn));
      BN_bn2bin(bn, out.data());
      BN_free(bn);
      return out;
    };
    n = get(OSSL_PKEY_PARAM_RSA_N);
    e = get(OSSL_PKEY_PARAM_RSA_E);
    d = get(OSSL_PKEY_PARAM_RSA_D);
    privatePem = dir / ("key" + std::to_string(bits) + ".pem");
    publicPem = dir / ("pub" + std::to_string(bits) + ".pem");
    FILE* f = fopen(privatePem.c_str(), "w");
    // No cipher and no passphrase are given, so the private key is written in the clear and
    // `openssl dgst -sign` can read it without prompting.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    f = fopen(publicPem.c_str(), "w");
    PEM_write_PUBKEY(f, key);
    fclose(f);
    EVP_PKEY_free(key);
  }
};

// Each test gets a fresh object that is created but not started, because the tests differ in how
// they start it: plainly, in sign-only mode, with a number of its own, or not at all. Calls that
// need the provider therefore come after an Initialize in the test body.
class CryptoAccess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WQCA_CreateCryptoAccess(&ca_), S_OK); }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT in SetUp has failed, so the pointer may still
    // be null. Uninitialize may come a second time here, after a test has already called it; it
    // answers S_OK then as well.
    if (ca_ != nullptr) {
      ca_->Uninitialize();
      ca_->Release();
    }
  }
  // Reaches the implementing class behind the interface, for Provider(), RegisterKeyRecord() and
  // the interfaces that QueryInterface refuses. No reference is added, so the result must not be
  // released.
  CWQCA* Object() const { return dynamic_cast<CWQCA*>(ca_); }
  // Gives a borrowed interface pointer: the reference taken by QueryInterface is dropped at once,
  // so callers never release it and must not use it after TearDown. If the query fails, the test
  // is marked as failed and null comes back.
  template <class I>
  I* As() {
    I* out = nullptr;
    EXPECT_EQ(ca_->QueryInterface(I::kIid, reinterpret_cast<void**>(&out)), S_OK);
    if (out != nullptr) {
      out->Release();  // the test's object keeps it alive
    }
    return out;
  }
  // A registered secret key of the crypto core (a password-like record).
  uint64_t AddSecret(CWQCA* object, uint8_t idByte, uint32_t listed = 1, const wchar_t* label = L"secret") {
    // Only the first byte is set and the other 31 are zero, so keys made with different id bytes
    // also differ in value.
    const uint8_t value[32] = {idByte};
    WQCC_KeyHandle key = 0;
    EXPECT_EQ(object->Provider().ImportSecretKey(0x20000003, value, sizeof value, &key), S_OK);
    // The helper never deletes the record or destroys its key. After registration both are left to
    // the object, and the object count of 0 at the end of RegistryListsFindsAndReleasesKeys checks
    // that the core key goes when the record does.
    auto* record = new WQCAKeyRecord();
    record->form = 0;
    record->kind = 1;
    record->origin = 1;
    record->secretKey = key;
    // With 0 here the key is left out of EnumKeys, yet it can still be reached by its handle and
    // its id.
    record->listed = listed;
    // Tests look the key up with a 16-byte id that holds this byte first and zeros after it.
    record->keyId[0] = idByte;
    record->label = WQBSTR_Alloc(label);
    uint64_t handle = 0;
    EXPECT_EQ(object->RegisterKeyRecord(record, WQCA_SERIES_CORE, &handle), S_OK);
    return handle;
  }
  // Registers an RSA private key with a certificate. Kind 2 selects origin 3 and the token series,
  // any other kind origin 2 and the core series. The default certificate, 30 00, is an empty DER
  // SEQUENCE and no real certificate, so it suits only tests that do not judge trust.
  uint64_t AddPair(CWQCA* object, const RsaPair& pair, uint32_t kind = 1, const Bytes& certificate = {0x30, 0x00}) {
    auto* record = new WQCAKeyRecord();
    record->form = 1;
    record->kind = kind;
    record->origin = kind == 2 ? 3 : 2;
    record->listed = 1;
    // The private key is built from modulus and private exponent alone; the public exponent is
    // needed only on the verifying side.
    EXPECT_EQ(object->Provider().CreateRsaKey(0x42000007, pair.n.data(), static_cast<uint32_t>(pair.n.size()),
                                              pair.d.data(), static_cast<uint32_t>(pair.d.size()),
                                              &record->privateKey),
              S_OK);
    record->certificate = catest::Blob(certificate);
    uint64_t handle = 0;
    EXPECT_EQ(object->RegisterKeyRecord(record, kind == 2 ? WQCA_SERIES_TOKEN : WQCA_SERIES_CORE, &handle), S_OK);
    return handle;
  }

  catest::PolicyScope policies_;
  // The one reference obtained in SetUp and given back in TearDown. Pointers from As() and
  // Object() depend on it.
  IWQCA* ca_ = nullptr;
};

// A notification sink of the test's own.
class Sink : public CWQInternalComRootTpl<Sink>, public virtual IWQCAN2 {
 public:
  using Interfaces = WQInterfaces<Sink, IWQCAN2>;
  // No test waits for these calls. They make the class concrete, so that Advise has a sink that
  // answers IWQCAN2.
  HRESULT OnKeyAdded(uint64_t) override { return S_OK; }
  HRESULT OnKeyRemoved(uint64_t) override { return S_OK; }
};

// --- the object and its interfaces --------------------------------------------------------

TEST_F(CryptoAccess, QueryInterfaceAnswersTheHandedOutInterfacesOnly) {
  void* out = nullptr;
  // The null identifier is answered with the object's own IWQCA pointer and, like any successful
  // query, adds a reference, hence the Release that follows.
  EXPECT_EQ(ca_->QueryInterface(WQIID_NULL, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(ca_));
  ca_->Release();
  // Every successful query is balanced through ca_ and not through the returned pointer, which
  // works because all interfaces of the object share one reference count.
  const IID answered[] = {IID_IUnknown, IID_IWQCA,  IID_IWQCA2,    IID_IWQCA3,          IID_IWQCA4,       IID_IWQCA5,
                          IID_IWQCA6,   IID_IWQCA7, IID_IWQCANR, IID_iWQCALocalApi, IID_iWQTrustResponse};
  for (const IID& id : answered) {
    SCOPED_TRACE(id.Data1);
    out = nullptr;
    ASSERT_EQ(ca_->QueryInterface(id, &out), S_OK);
    ASSERT_NE(out, nullptr);
    ca_->Release();
  }
  // Several of these are implemented by the class all the same, among them IWQCA3_EFI, IWQCA8 and
  // IWQCA9. The list pins down what outside callers can obtain, not what exists.
  const IID refused[] = {IID_IWQCA3_EFI, IID_IWQCA5_MOB, IID_IWQCA8,  IID_IWQCA9,   IID_IWQCA10,
                         IID_IWQCA11,    IID_IWQCA12,    IID_IWQCA13, IID_IWQCAN2,  IID_IWQCANR2,
                         IID_IWQCANR3,   IID_WQCASink74, WQIID_Main(0x999)};
  for (const IID& id : refused) {
    SCOPED_TRACE(id.Data1);
    // Starting from a non-null value proves that a refusal writes null and does not just leave the
    // output alone.
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(ca_->QueryInterface(id, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(ca_->QueryInterface(IID_IWQCA, nullptr), E_INVALIDARG);
  // Implemented though not handed out.
  EXPECT_EQ(static_cast<IWQCA8*>(Object())->GenerateKeyWithValueEx(0, 0, nullptr, 0, nullptr, nullptr, nullptr),
            E_INVALIDARG);
  // Converting the class pointer to its base is the only way to these interfaces, since the query
  // above turns them down.
  EXPECT_EQ(static_cast<IWQCA3_EFI*>(Object())->Reserved5(), E_NOTIMPL);
  EXPECT_EQ(static_cast<IWQCA9*>(Object())->Reserved7(), E_NOTIMPL);
}

// The count is read off the return values: a new object holds 1, AddRef makes it 2, and the two
// releases report 1 and 0. A factory that handed out an extra reference would report 2 and 1.
TEST_F(CryptoAccess, FactoriesHandOutOneReference) {
  using Factory = HRESULT (*)(IWQCA**);
  for (Factory f : {WQCA_CreateCryptoAccess, WQCA_CreateCryptoAccessClamped, WQCA_CreateCryptoAccessInstance}) {
    IWQCA* other = nullptr;
    ASSERT_EQ(f(&other), S_OK);
    other->AddRef();
    EXPECT_EQ(other->Release(), 1u);
    EXPECT_EQ(other->Release(), 0u);
    EXPECT_EQ(f(nullptr), E_INVALIDARG);
  }
}

TEST_F(CryptoAccess, InitializeChoosesTheProviderAndRefusesASecondStart) {
  IWQCA2* ca2 = As<IWQCA2>();
  // Flags of 0 are refused without using up the start: the same object is started successfully
  // further down.
  EXPECT_EQ(ca2->Initialize(0), E_INVALIDARG);
  EXPECT_EQ(ca_->Uninitialize(), S_OK);  // never initialised
  // A device node that opens means the alternative provider, which this
  // platform cannot start; without it the software core.
  vyrtest::TempDir devices;
  ASSERT_EQ(WQSYS_SetDeviceFolder(devices.path().c_str()), S_OK);
  // A named pipe stands in for the device because, unlike a real device node, it can be created
  // without privileges. The folder set above keeps the lookup away from the devices of the
  // machine.
  ASSERT_EQ(mkfifo((devices / "0").c_str(), 0600), 0);
  EXPECT_EQ(ca_->Initialize(), E_FAIL);
  EXPECT_EQ(static_cast<IWQCA9*>(Object())->InitializeWithNumber(7, 0), E_FAIL);
  // The node has to go before the next start. Both failed attempts leave the object unstarted,
  // otherwise the Initialize below would answer E_ALREADY_INITIALIZED.
  ASSERT_EQ(unlink((devices / "0").c_str()), 0);
  EXPECT_EQ(WQCA_AlternativeDevicePresent(), 0);
  ASSERT_EQ(WQSYS_SetDeviceFolder(nullptr), S_OK);
  ASSERT_EQ(ca_->Initialize(), S_OK);
  EXPECT_EQ(ca_->Initialize(), E_ALREADY_INITIALIZED);
  EXPECT_EQ(ca2->Initialize(WQCA_INIT_SOFTWARE), E_ALREADY_INITIALIZED);
  EXPECT_EQ(ca_->Uninitialize(), S_OK);
  EXPECT_EQ(ca_->Uninitialize(), S_OK);
  uint32_t count = 0;
  EXPECT_EQ(WQCC_GetObjectCount(&count), E_NOT_INITIALIZED);  // released once, not twice
  // An object that was shut down can be started again, and in another mode than before. TearDown
  // ends this last run.
  ASSERT_EQ(ca2->Initialize(WQCA_INIT_SOFTWARE | WQCA_INIT_SIGN_ONLY), S_OK);
}

TEST_F(CryptoAccess, ObjectNumberIsMaskedIntoHandles) {
  IWQCA9* ca9 = static_cast<IWQCA9*>(Object());
  // Only the low 16 bits of the number fit into a handle: 0x1234ABCD becomes 0xABCD. The first
  // key's handle is thus 0xB001ABCD00000001, with the series in the top 16 bits, then the object
  // number, then a 32-bit counter that starts at 1.
  ASSERT_EQ(ca9->InitializeWithNumber(0x1234ABCD, 0), S_OK);
  const uint64_t handle = AddSecret(Object(), 1);
  EXPECT_EQ(handle >> 48, 0xB001u);
  EXPECT_EQ((handle >> 32) & 0xFFFF, 0xABCDu);
  EXPECT_EQ(handle & 0xFFFFFFFF, 1u);
  EXPECT_EQ(AddSecret(Object(), 2) & 0xFFFFFFFF, 2u);
}

TEST_F(CryptoAccess, StubsAndNotificationsAnswerAsFixed) {
  IWQCANR* nr = As<IWQCANR>();
  // The starting value is not 0, so the check for a cookie of 0 after the successful Advise shows
  // that the call wrote it.
  uint32_t cookie = 7;
  // The missing start is reported ahead of anything else; ca_ would be no valid sink either, as it
  // does not answer IWQCAN2.
  EXPECT_EQ(nr->Advise(ca_, IID_IWQCAN2, &cookie), E_NOT_INITIALIZED);
  IWQCASP* sso = reinterpret_cast<IWQCASP*>(1);
  // S_FALSE counts as success for SUCCEEDED(), so a caller that tests only for failure would go on
  // with a null pointer. Once the object is started, the same call gives S_OK and an interface
  // that has to be released.
  EXPECT_EQ(ca_->QuerySsoInterface(&sso), S_FALSE);
  EXPECT_EQ(sso, nullptr);
  ASSERT_EQ(ca_->Initialize(), S_OK);
  IUnknown* sink = nullptr;
  ASSERT_EQ(Sink::CreateInstance(IID_IUnknown, reinterpret_cast<void**>(&sink)), S_OK);
  EXPECT_EQ(nr->Advise(sink, IID_IWQCAN2, &cookie), S_OK);
  EXPECT_EQ(cookie, 0u);
  // Two different refusals: IWQCA is not an interface to advise on, which makes the argument
  // invalid, while the identifier on the next line is accepted as such and fails only because this
  // sink does not implement it.
  EXPECT_EQ(nr->Advise(sink, IID_IWQCA, &cookie), E_INVALIDARG);
  EXPECT_EQ(nr->Advise(sink, IID_WQCASink74, &cookie), E_NOINTERFACE);  // the sink lacks it
  sink->Release();
  EXPECT_EQ(nr->Advise(nullptr, IID_IWQCAN2, &cookie), E_INVALIDARG);
  uint32_t value = 9;
  // The answer stays 0 even though an Advise for this very interface succeeded above, so it cannot
  // be used to find out whether a sink is connected.
  EXPECT_EQ(static_cast<IWQCANR2*>(Object())->QueryAdvise(&IID_IWQCAN2, &value), S_OK);
  EXPECT_EQ(value, 0u);
  ASSERT_EQ(ca_->QuerySsoInterface(&sso), S_OK);
  WQBstr password = nullptr;
  EXPECT_EQ(sso->GetPassword(nullptr, 0, &password), E_NOTFOUND);
  sso->Release();
  void* keys = reinterpret_cast<void*>(1);
  uint32_t count = 5;
  EXPECT_EQ(ca_->GetContainerKeys(&keys, &count), S_OK);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(count, 0u);
  uint32_t capability = 0;
  EXPECT_EQ(As<IWQCA5>()->GetCapability(&capability), S_OK);
  EXPECT_EQ(capability, 1u);
  EXPECT_EQ(ca_->NotImplemented(&count, &count), E_NOTIMPL);
  // The first argument is checked before the fixed answer is given, so a null pointer yields
  // E_INVALIDARG and not E_NOTIMPL.
  EXPECT_EQ(ca_->NotImplemented(nullptr, &count), E_INVALIDARG);

  iCspCngMgr* first = nullptr;
  iCspCngMgr* second = nullptr;
  ASSERT_EQ(WQCA_GetContainerKeyStore(&first), S_OK);
  ASSERT_EQ(WQCA_GetContainerKeyStore(&second), S_OK);
  // Both calls return the same shared store, but each adds a reference of its own, so two releases
  // are due.
  EXPECT_EQ(first, second);
  first->Release();
  second->Release();
}

// --- the key registry --------------------------------------------------------------------

TEST_F(CryptoAccess, RegistryListsFindsAndReleasesKeys) {
  ASSERT_EQ(ca_->Initialize(), S_OK);
  CWQCA* object = Object();
  const uint64_t a = AddSecret(object, 0xA1);
  const uint64_t hidden = AddSecret(object, 0xB2, 0);
  uint32_t count = 0;
  // A null array pointer asks for the number of keys only; the second call then allocates the
  // array, which is freed together with its count.
  ASSERT_EQ(ca_->EnumKeys(nullptr, &count), S_OK);
  EXPECT_EQ(count, 1u);  // the unlisted key is not shown
  WQCAKeyInfo* keys = nullptr;
  ASSERT_EQ(ca_->EnumKeys(&keys, &count), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(keys[0].handle, a);
  // The class shown to callers is not the form stored in the record: form 0 is reported as 1. Kind
  // and origin come back as they were stored.
  EXPECT_EQ(keys[0].keyClass, 1u);
  EXPECT_EQ(keys[0].kind, 1u);
  EXPECT_EQ(keys[0].origin, 1u);
  EXPECT_STREQ(keys[0].label, L"secret");
  EXPECT_EQ(keys[0].certificate, nullptr);
  EXPECT_EQ(keys[0].notAfter, 0u);
  WQCA_FreeKeyInfoArray(keys, count);
  WQCAKeyInfo info{};
  ASSERT_EQ(ca_->GetKeyInfo(hidden, &info), S_OK);
  EXPECT_EQ(info.keyId[0], 0xB2);
  // Each successful GetKeyInfo is paired with a clear before info is filled again. The calls that
  // fail further down have nothing to clear.
  WQCA_ClearKeyInfo(&info);

  uint8_t id[16] = {0xB2};
  uint64_t found = 0;
  ASSERT_EQ(ca_->FindKeyById(id, &found), S_OK);
  EXPECT_EQ(found, hidden);
  id[0] = 0xEE;
  EXPECT_EQ(ca_->FindKeyById(id, &found), E_WQ_ACCESSKEY_NOTFOUND);
  Bstr label;
  ASSERT_EQ(ca_->GetKeyLabel(a, label.put()), S_OK);
  EXPECT_STREQ(label.get(), L"secret");
  uint32_t status = 0;
  // The text output is optional. This key has no certificate to evaluate, and the call still
  // succeeds with a status.
  EXPECT_EQ(ca_->GetKeyTrust(a, &status, nullptr), S_OK);
  EXPECT_EQ(status, 1u);

  // Handles without a series bit are refused before any lookup.
  const uint64_t bare = 0x0000000100000001ull;
  EXPECT_EQ(ca_->GetKeyId(bare, id), E_WQ_INVALID_KEY_HANDLE);
  EXPECT_EQ(ca_->SetKeyReleaseMask(bare, 0), E_WQ_INVALID_KEY_HANDLE);
  // An unknown value is a crypto-core key of the caller's.
  const uint8_t value[16] = {1};
  WQCC_KeyHandle core = 0;
  ASSERT_EQ(object->Provider().ImportSecretKey(0x20000003, value, sizeof value, &core), S_OK);
  // The value is not in the registry, so the release is passed on to the crypto core, and the
  // second attempt returns the core's own error code.
  EXPECT_EQ(ca_->ReleaseKey(core), S_OK);
  EXPECT_EQ(ca_->ReleaseKey(core), E_WQ_CRYPTO_KEY_INVALID);

  // Group 40 tests bit 8 of the masks; a mask of 0 keeps a key in every group.
  const uint64_t kept = AddSecret(object, 0xC3);
  // The group number is taken modulo 32 to find the bit: 40 gives 8. Releasing group 40 removes
  // the hidden key, whose mask was never changed, but spares this one with mask 0 and the first
  // one, which has only bit 3. Group 3 then removes the first key as well.
  ASSERT_EQ(ca_->SetKeyReleaseMask(kept, 0), S_OK);
  ASSERT_EQ(ca_->SetKeyReleaseMask(a, 1u << 3), S_OK);
  EXPECT_EQ(ca_->ReleaseKeyGroup(40), S_OK);
  EXPECT_EQ(ca_->GetKeyInfo(hidden, &info), E_WQ_INVALID_KEY_HANDLE);
  EXPECT_EQ(ca_->GetKeyInfo(a, &info), S_OK);
  WQCA_ClearKeyInfo(&info);
  EXPECT_EQ(ca_->ReleaseKeyGroup(3), S_OK);
  EXPECT_EQ(ca_->GetKeyInfo(a, &info), E_WQ_INVALID_KEY_HANDLE);
  EXPECT_EQ(ca_->GetKeyInfo(kept, &info), S_OK);
  WQCA_ClearKeyInfo(&info);
  EXPECT_EQ(ca_->ReleaseKey(kept), S_OK);
  // Once its record is gone, a handle is treated like any unknown value and goes to the core, so a
  // repeated release gives the core's error, whereas GetKeyInfo reports E_WQ_INVALID_KEY_HANDLE.
  EXPECT_EQ(ca_->ReleaseKey(kept), E_WQ_CRYPTO_KEY_INVALID);
  ASSERT_EQ(WQCC_GetObjectCount(&count), S_OK);
  EXPECT_EQ(count, 0u);  // every core key of the records went with them
}

// The parent is started and given its key before it is attached, and the child has a number of its
// own, so the two handles differ and each lookup shows which object answered.
TEST_F(CryptoAccess, UnknownHandlesGoToTheParentAndItsKeysComeFirst) {
  IWQCA* parent = nullptr;
  ASSERT_EQ(WQCA_CreateCryptoAccess(&parent), S_OK);
  ASSERT_EQ(parent->Initialize(), S_OK);
  // Objects of one process share their number unless given one.
  ASSERT_EQ(static_cast<IWQCA9*>(Object())->InitializeWithNumber(7, 0), S_OK);
  const uint64_t inherited = AddSecret(dynamic_cast<CWQCA*>(parent), 0x11, 1, L"parent");
  ASSERT_EQ(ca_->SetParent(parent), S_OK);
  const uint64_t own = AddSecret(Object(), 0x22, 1, L"own");
  WQCAKeyInfo* keys = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(ca_->EnumKeys(&keys, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(keys[0].handle, inherited);
  EXPECT_EQ(keys[1].handle, own);
  WQCA_FreeKeyInfoArray(keys, count);
  Bstr label;
  // The child has no record for this handle. The label comes from the parent, and so does the id
  // lookup below.
  ASSERT_EQ(ca_->GetKeyLabel(inherited, label.put()), S_OK);
  EXPECT_STREQ(label.get(), L"parent");
  uint8_t id[16] = {0x11};
  uint64_t found = 0;
  ASSERT_EQ(ca_->FindKeyById(id, &found), S_OK);
  EXPECT_EQ(found, inherited);
  // GetKeyInfo asks the parent without the acceptance test; GetKeyId not.
  WQCAKeyInfo info{};
  EXPECT_EQ(ca_->GetKeyInfo(0x0000000100000001ull, &info), E_WQ_INVALID_KEY_HANDLE);
  EXPECT_EQ(ca_->GetKeyId(0x0000000100000001ull, id), E_WQ_INVALID_KEY_HANDLE);
  // The power group reaches the parent's keys too.
  EXPECT_EQ(ca_->ReleaseKeyGroup(WQCA_RELEASE_POWER), S_OK);
  // The parent is asked directly, which shows that the key is really gone there and not merely
  // hidden from the child.
  EXPECT_EQ(parent->GetKeyInfo(inherited, &info), E_WQ_INVALID_KEY_HANDLE);
  // Uninitialize of the child also uninitialises the parent.
  EXPECT_EQ(ca_->Uninitialize(), S_OK);
  uint32_t cores = 0;
  // Both objects had started the core, so it reports that it is not initialised only if the
  // child's shutdown ended the parent's use too. That is why the parent needs just a Release here.
  EXPECT_EQ(WQCC_GetObjectCount(&cores), E_NOT_INITIALIZED);
  parent->Release();
}

// Key certificates judged by the trust engine, over the openssl chains of
// the certificate tests: the root is trusted by policy, chain errors are
// not relaxed.
TEST_F(CryptoAccess, KeyTrustThroughTheTrustEngine) {
  vyrtest::TempDir home;
  // The certificate store folder and the trust policies are in place before the object starts, and
  // the path is freed only after Uninitialize at the end of the test.
  ASSERT_EQ(WQPKI_InitCertStores(catest::Wide(home.path()).c_str(), nullptr), S_OK);
  // A missing file is reported with EXPECT because ASSERT can be used only in functions that
  // return void, and this lambda returns the bytes.
  auto chain = [](const std::string& name) {
    std::string bytes = vyrtest::ReadFile(vyrtest::SourceDir() + "/pki/tests/data/trust/" + name + ".der");
    EXPECT_FALSE(bytes.empty()) << name;
    return Bytes(bytes.begin(), bytes.end());
  };
  // Adds one item to the trusted-certificates policy in the form content={base64 of the DER}; and
  // names it after the certificate, so root and, later, inter are separate items.
  auto trusted = [&chain](const std::string& name) {
    Bstr der(chain(name));
    WQBstr text = nullptr;
    ASSERT_EQ(WQB64_EncodeBstr(der.get(), &text), S_OK);
    std::wstring value = L"content={" + std::wstring(reinterpret_cast<const wchar_t*>(text)) + L"};";
    WQBSTR_Free(text);
    ASSERT_EQ(WQPOL_AddOverrideListItem(kTrustedCertificates, catest::Wide(name).c_str(), value.c_str()), S_OK);
  };
  trusted("root");
  ASSERT_EQ(WQPOL_SetOverrideBool(kRelaxCertChainErrors, 0), S_OK);
  ASSERT_EQ(ca_->Initialize(), S_OK);

  // Every completed evaluation marks its certificates as checked, so a good
  // chain is "trusted with information": a warning.
  const struct {
    // The first two fields are policy values, "more" lists the extra certificates offered for
    // building the chain, and hr is the expected verdict. The rows that end in S_OK use a leaf
    // without its issuer, which would fail if it were checked at all.
    int32_t control;
    uint32_t chainControlOff;
    const char* certificate;
    std::vector<std::string> more;
    HRESULT hr;
  } kCases[] = {
      {1, 0, "leaf", {"inter"}, S_WQTRUST_CERT_WARNING},
      {3, 0, "leaf", {"inter"}, S_WQTRUST_CERT_WARNING},
      {1, 0, "leaf", {}, E_WQTRUST_CERT_ERROR},       // no anchor
      {3, 0, "leaf", {}, E_WQTRUST_CERT_ERROR},       // not a tolerated error
      {1, 0, "leaf_expired", {"inter"}, E_WQTRUST_CERT_ERROR},
      {1, 0, "leaf_forged", {"inter"}, E_WQTRUST_CERT_ERROR},
      {2, 0, "leaf", {}, S_OK},  // only 1 and 3 check
      {0, 0, "leaf", {}, S_OK},
      {1, 1, "leaf", {}, S_OK},
  };
  for (const auto& c : kCases) {
    // Overrides from the previous row are taken off first, so no row depends on the one before it.
    ASSERT_EQ(WQPOL_RemoveOverride(kUserKeyTrustControl), S_OK);
    ASSERT_EQ(WQPOL_RemoveOverride(kDisableCertChainControl), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideInt(kUserKeyTrustControl, c.control), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideBool(kDisableCertChainControl, c.chainControlOff), S_OK);
    Bstr certificate(chain(c.certificate));
    // The raw pointers in blobs are borrowed from these elements. Appending to a deque leaves
    // existing elements where they are, so the pointers collected earlier stay valid while the
    // list grows.
    std::deque<Bstr> more;
    std::vector<WQBstr> blobs;
    for (const std::string& name : c.more) {
      more.emplace_back(chain(name));
      blobs.push_back(more.back().get());
    }
    EXPECT_EQ(Object()->CheckCertificateTrust(certificate.get(), blobs.data(), static_cast<uint32_t>(blobs.size()),
                                              0, 0),
              c.hr)
        << c.certificate << " control " << c.control;
  }
  ASSERT_EQ(WQPOL_RemoveOverride(kDisableCertChainControl), S_OK);
  ASSERT_EQ(WQPOL_RemoveOverride(kUserKeyTrustControl), S_OK);
  ASSERT_EQ(WQPOL_SetOverrideInt(kUserKeyTrustControl, 1), S_OK);
  // An empty DER SEQUENCE cannot be read as a certificate. Only failure as such is required, not a
  // particular code.
  Bstr broken(Bytes{0x30, 0});
  EXPECT_TRUE(FAILED(Object()->CheckCertificateTrust(broken.get(), nullptr, 0, 0, 0)));

  // Key pairs: the answer arrives through OnTrustResult with its text.
  trusted("inter");
  vyrtest::TempDir dir;
  // This freshly made pair has nothing to do with the key certified in the leaf; the record merely
  // joins the two, and the verdict rests on the certificate.
  RsaPair pair(dir, 1024);
  // Keys are in private use: the grace policies of that use are read again
  // for each evaluation.
  const struct {
    const char* certificate;
    // The expired leaf appears with the grace on and off. The status changes from trusted with
    // information to not trusted, but the text stays the same, so the text alone does not tell the
    // verdict.
    uint32_t privateUseGrace;
    uint32_t status;
    uint32_t textId;
  } kKeys[] = {
      {"leaf", 1, WQTRUST_STATUS_TRUSTED_WITH_INFO, 0x8008A},
      {"leaf_expired", 1, WQTRUST_STATUS_TRUSTED_WITH_INFO, 0x80086},  // within 9999 days
      {"leaf_expired", 0, WQTRUST_STATUS_NOT_TRUSTED, 0x80086},
  };
  for (const auto& k : kKeys) {
    ASSERT_EQ(WQPOL_RemoveOverride(kCanUseOutOfDateForPrivUse), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideBool(kCanUseOutOfDateForPrivUse, k.privateUseGrace), S_OK);
    // The record carries a single certificate and no issuers, so the chain can be completed only
    // because inter was added to the trusted list above.
    const uint64_t handle = AddPair(Object(), pair, 1, chain(k.certificate));
    uint32_t status = 0;
    Bstr text;
    EXPECT_EQ(ca_->GetKeyTrust(handle, &status, text.put()), S_OK) << k.certificate;
    EXPECT_EQ(status, k.status) << k.certificate;
    wchar_t* expected = WQRES_LoadString(k.textId);
    ASSERT_NE(text.get(), nullptr);
    EXPECT_STREQ(reinterpret_cast<const wchar_t*>(text.get()), expected);
    WQRES_FreeString(expected);
  }
  // Chain control off: settled without evaluation, nothing to show.
  ASSERT_EQ(WQPOL_RemoveOverride(kUserKeyTrustControl), S_OK);
  // This is the certificate the last row refused, and the grace policy is still off. It now counts
  // as trusted solely because the control policy is back at its default.
  const uint64_t handle = AddPair(Object(), pair, 1, chain("leaf_expired"));
  uint32_t status = 0;
  Bstr text;
  EXPECT_EQ(ca_->GetKeyTrust(handle, &status, text.put()), S_OK);
  EXPECT_EQ(status, WQTRUST_STATUS_TRUSTED);
  EXPECT_EQ(text.get(), nullptr);
  EXPECT_EQ(ca_->Uninitialize(), S_OK);
  WQPKI_FreeCertStoresPath();
}

// --- data operations ---------------------------------------------------------------------

Bytes OpenSslDigest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MD_size(md));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

TEST_F(CryptoAccess, DigestsAndRandomAgreeWithOpenSsl) {
  ASSERT_EQ(ca_->Initialize(), S_OK);
  uint8_t digest[16] = {};
  Bstr text(WQBSTR_Alloc(L"Zo\u00eb \U0001F600"));
  ASSERT_EQ(ca_->DigestText(text.get(), digest), S_OK);
  // The digest covers UTF-16 little-endian bytes without byte-order mark or terminator. U+1F600
  // needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give D83D and
  // whose lower ten bits 0x200 give DE00, stored as 3D D8 00 DE.
  const Bytes utf16 = {'Z', 0, 'o', 0, 0xEB, 0, ' ', 0, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(Bytes(digest, digest + 16), OpenSslDigest(EVP_md5(), utf16));
  Bstr empty(WQBSTR_Alloc(L""));
  EXPECT_EQ(ca_->DigestText(empty.get(), digest), E_INVALIDARG);

  // The modulus starts with a zero byte on purpose: the id is the MD5 of modulus and exponent
  // exactly as passed, so the same number with and without that byte would get two different ids.
  const Bytes n = {0x00, 0xC1, 0x02, 0x03}, e = {0x01, 0x00, 0x01};
  Bstr mod(n), exp(e);
  ASSERT_EQ(ca_->ComputeKeyId(mod.get(), exp.get(), digest), S_OK);
  Bytes both = n;
  both.insert(both.end(), e.begin(), e.end());
  EXPECT_EQ(Bytes(digest, digest + 16), OpenSslDigest(EVP_md5(), both));
  EXPECT_EQ(ca_->ComputeKeyId(nullptr, exp.get(), digest), E_INVALIDARG);

  Bstr first, second;
  ASSERT_EQ(ca_->GenerateRandom(64, first.put()), S_OK);
  ASSERT_EQ(ca_->GenerateRandom(64, second.put()), S_OK);
  EXPECT_EQ(first.bytes().size(), 64u);
  // Two equal draws of 64 random bytes are so improbable that a match would mean the generator
  // repeats itself.
  EXPECT_NE(first.bytes(), second.bytes());
  EXPECT_EQ(ca_->GenerateRandom(4, nullptr), E_INVALIDARG);
}

TEST_F(CryptoAccess, EncryptDecryptAndHmacAgreeWithOpenSsl) {
  ASSERT_EQ(ca_->Initialize(), S_OK);
  Bytes keyBytes(32);
  for (size_t i = 0; i < keyBytes.size(); ++i) {
    keyBytes[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  WQCC_KeyHandle key = 0;
  ASSERT_EQ(Object()->Provider().ImportSecretKey(0x20000003, keyBytes.data(), 32, &key), S_OK);
  const Bytes plain(45, 0x5A);
  Bstr data(plain), iv, cipher;
  // AES-256-CBC with padding (102), the IV generated for the caller.
  ASSERT_EQ(ca_->Encrypt(key, 102, data.get(), iv.put(), cipher.put()), S_OK);
  ASSERT_EQ(iv.bytes().size(), 16u);
  // Room for the 45 bytes plus one block of padding. The update call writes the two full blocks,
  // 32 bytes, and the final call the padded third, so the result is cut to 48.
  Bytes expected(64);
  int outLength = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keyBytes.data(), iv.bytes().data());
  EVP_EncryptUpdate(ctx, expected.data(), &outLength, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, expected.data() + outLength, &tail);
  EVP_CIPHER_CTX_free(ctx);
  expected.resize(outLength + tail);
  EXPECT_EQ(cipher.bytes(), expected);
  Bstr back;
  ASSERT_EQ(ca_->Decrypt(key, 102, cipher.get(), iv.get(), back.put()), S_OK);
  EXPECT_EQ(back.bytes(), plain);
  Bstr none, blocks(Bytes(48, 7));
  // Mechanism 100 adds no padding: 48 bytes go in and 48 come out, so the input here is made of
  // whole blocks.
  ASSERT_EQ(ca_->Encrypt(key, 100, blocks.get(), none.put(), back.put()), S_OK);  // ECB: no IV
  EXPECT_EQ(none.bytes().size(), 0u);
  EXPECT_EQ(back.bytes().size(), 48u);
  EXPECT_EQ(ca_->Encrypt(key, 999, data.get(), none.put(), back.put()), E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(ca_->Decrypt(key, 102, data.get(), nullptr, back.put()), E_INVALIDARG);

  // The mechanism numbers do not follow the digest sizes, and a neighbour of a valid one can be
  // refused, as 34 is below.
  struct Mac {
    uint32_t id;
    const EVP_MD* md;
  } macs[] = {{31, EVP_sha1()}, {52, EVP_sha256()}, {33, EVP_sha512()}};
  for (const Mac& m : macs) {
    SCOPED_TRACE(m.id);
    Bstr mac;
    ASSERT_EQ(As<IWQCA7>()->ComputeHmac(key, m.id, data.get(), mac.put()), S_OK);
    unsigned int n = 0;
    Bytes peer(EVP_MAX_MD_SIZE);
    HMAC(m.md, keyBytes.data(), 32, plain.data(), plain.size(), peer.data(), &n);
    peer.resize(n);
    EXPECT_EQ(mac.bytes(), peer);
  }
  Bstr mac;
  EXPECT_EQ(As<IWQCA7>()->ComputeHmac(key, 34, data.get(), mac.put()), E_WQ_CRYPTO_MECH_INVALID);
  // This key was imported straight into the provider and never registered, so no record will
  // release it and the test has to.
  Object()->Provider().DestroyKey(key);
}

// --- signature and verification sessions against openssl dgst ---------------------------

vyrtest::ProcessResult Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vyrtest::RunProcess(argv);
}

// Each signature is made in a session of this object and checked by the separate openssl program,
// so an error shared by our own signing and verifying code could not hide.
TEST_F(CryptoAccess, SignatureSessionsVerifyWithOpensslDgst) {
  vyrtest::TempDir dir;
  RsaPair pair(dir);
  // Sign-only mode is required: after a plain Initialize, SignInit answers E_UNEXPECTED.
  ASSERT_EQ(As<IWQCA2>()->Initialize(WQCA_INIT_SOFTWARE | WQCA_INIT_SIGN_ONLY), S_OK);
  const uint64_t handle = AddPair(Object(), pair);
  const std::string message = "the data to sign, in two parts";
  vyrtest::WriteFile(dir / "data", message);
  // Scheme 1 is PKCS#1 v1.5, the default of `openssl dgst`, and scheme 5 is PSS. A salt length of
  // -1 tells openssl to expect a salt as long as the digest: 32 bytes for SHA-256 and 64 for
  // SHA-512.
  struct Case {
    uint32_t scheme, hash;
    const char* digest;
    std::vector<std::string> options;
  } cases[] = {
      {1, 2, "-sha1", {}},
      {1, 3, "-sha256", {}},
      {1, 4, "-sha512", {}},
      {5, 3, "-sha256", {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:-1"}},
      {5, 4, "-sha512", {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:-1"}},
  };
  IWQCA2* ca2 = As<IWQCA2>();
  int64_t previous = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.digest) + " scheme " + std::to_string(c.scheme));
    int64_t session = 0;
    ASSERT_EQ(ca2->SignInit(c.scheme, c.hash, handle, &session), S_OK);
    EXPECT_EQ(session, previous + 1);  // numbered in order
    previous = session;
    // The data goes in as two pieces, cut after 10 bytes, while openssl reads the file as a whole.
    // The signature must not depend on the cut.
    Bstr part1(Bytes(message.begin(), message.begin() + 10)), part2(Bytes(message.begin() + 10, message.end()));
    ASSERT_EQ(ca2->SignUpdate(session, part1.get()), S_OK);
    ASSERT_EQ(ca2->SignUpdate(session, part2.get()), S_OK);
    Bstr signature;
    ASSERT_EQ(ca2->SignFinal(session, signature.put()), S_OK);
    EXPECT_EQ(signature.bytes().size(), pair.n.size());
    const Bytes sig = signature.bytes();
    vyrtest::WriteFile(dir / "sig", std::string(sig.begin(), sig.end()));
    std::vector<std::string> args = {"dgst", c.digest, "-verify", pair.publicPem, "-signature", dir / "sig"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir / "data");
    const vyrtest::ProcessResult r = Openssl(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Verified OK"), std::string::npos) << r.out;
    // SignFinal closes the session it finishes, so its number is unknown from then on.
    EXPECT_EQ(ca2->SignFinal(session, signature.put()), E_WQ_INVALID_WQCA_OP_HANDLE);
  }
}

TEST_F(CryptoAccess, VerificationSessionsAcceptOpensslSignatures) {
  vyrtest::TempDir dir;
  RsaPair pair(dir);
  ASSERT_EQ(ca_->Initialize(), S_OK);  // verification needs no sign-only mode
  const std::string message(3000, 'q');
  vyrtest::WriteFile(dir / "data", message);
  struct Case {
    uint32_t scheme, hash;
    const char* digest;
    std::vector<std::string> options;
  } cases[] = {
      {1, 2, "-sha1", {}},
      {1, 4, "-sha512", {}},
      {5, 3, "-sha256", {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"}},
  };
  IWQCA2* ca2 = As<IWQCA2>();
  Bstr n(pair.n), e(pair.e);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    std::vector<std::string> args = {"dgst", c.digest, "-sign", pair.privatePem, "-out", dir / "sig"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir / "data");
    ASSERT_EQ(Openssl(args).status, 0);
    const std::string sigText = vyrtest::ReadFile(dir / "sig");
    Bytes sig(sigText.begin(), sigText.end());
    Bstr signature(sig);
    // The first pass XORs with 0 and leaves the data as signed; the second flips the lowest bit of
    // byte 2000, and the same signature must then fail.
    for (int tamper = 0; tamper < 2; ++tamper) {
      Bytes fed(message.begin(), message.end());
      fed[2000] ^= static_cast<uint8_t>(tamper);
      Bstr data(fed);
      int64_t session = 0;
      ASSERT_EQ(ca2->VerifyInit(c.scheme, c.hash, n.get(), e.get(), signature.get(), &session), S_OK);
      ASSERT_EQ(ca2->VerifyUpdate(session, data.get()), S_OK);
      EXPECT_EQ(ca2->VerifyFinal(session), tamper == 0 ? S_OK : E_WQ_CRYPTO_VERIFY_SIGN_FAILED);
      // The session is over after either result, so a failed verification cannot be retried on the
      // same number.
      EXPECT_EQ(ca2->VerifyFinal(session), E_WQ_INVALID_WQCA_OP_HANDLE);
    }
  }
  int64_t session = 0;
  // 256 bytes is the right length for this modulus, which leaves the hash in the first call and
  // the scheme in the second as the reason for the refusal.
  Bstr signature(Bytes(256, 1));
  EXPECT_EQ(ca2->VerifyInit(1, 1, n.get(), e.get(), signature.get(), &session), E_INVALIDARG);  // MD5
  EXPECT_EQ(ca2->VerifyInit(2, 3, n.get(), e.get(), signature.get(), &session), E_INVALIDARG);
}

TEST_F(CryptoAccess, SessionKindsModesAndKeysAreChecked) {
  vyrtest::TempDir dir;
  RsaPair pair(dir, 1024);
  IWQCA2* ca2 = As<IWQCA2>();
  ASSERT_EQ(ca2->Initialize(WQCA_INIT_SOFTWARE | WQCA_INIT_SIGN_ONLY), S_OK);
  const uint64_t key = AddPair(Object(), pair);
  const uint64_t secret = AddSecret(Object(), 5);
  int64_t signing = 0, verifying = 0;
  ASSERT_EQ(ca2->SignInit(1, 3, key, &signing), S_OK);
  // The signature is filler of the right length. It is never judged, because the verification
  // session is closed without a final step.
  Bstr n(pair.n), e(pair.e), sig(Bytes(pair.n.size(), 1)), data(Bytes{1, 2, 3});
  ASSERT_EQ(ca2->VerifyInit(1, 3, n.get(), e.get(), sig.get(), &verifying), S_OK);
  // Both kinds of session draw on one counter, so a number alone does not tell the kind. A call
  // for the wrong kind is refused with E_UNEXPECTED and the session can still be used.
  EXPECT_EQ(verifying, signing + 1);
  EXPECT_EQ(ca2->VerifyFinal(signing), E_UNEXPECTED);  // the signature session stays
  EXPECT_EQ(ca2->SignUpdate(verifying, data.get()), E_UNEXPECTED);
  Bstr out;
  EXPECT_EQ(ca2->SignFinal(verifying, out.put()), E_UNEXPECTED);
  EXPECT_EQ(ca2->SignUpdate(signing, data.get()), S_OK);
  EXPECT_EQ(ca2->SignFinal(signing, out.put()), S_OK);
  EXPECT_EQ(ca2->CloseSession(verifying), S_OK);
  EXPECT_EQ(ca2->CloseSession(verifying), E_WQ_INVALID_WQCA_OP_HANDLE);
  EXPECT_EQ(ca2->SignInit(1, 3, secret, &signing), E_WQ_KEY_CANNOT_SIGN);
  // The handle has a valid series in its top bits but was never issued, so it gets past the series
  // test and fails in the lookup.
  EXPECT_EQ(ca2->SignInit(1, 3, 0xB001000000000099ull, &signing), E_WQ_INVALID_KEY_HANDLE);
  EXPECT_EQ(ca2->SignInit(2, 3, key, &signing), E_WQ_CRYPTO_MECH_INVALID);  // OAEP cannot sign
  // Releasing the key of an open session ends nothing but its next step.
  ASSERT_EQ(ca2->SignInit(1, 3, key, &signing), S_OK);
  ASSERT_EQ(ca_->ReleaseKey(key), S_OK);
  // The session does not keep the released key usable; the handle is checked again at the next
  // step.
  EXPECT_EQ(ca2->SignUpdate(signing, data.get()), E_WQ_INVALID_KEY_HANDLE);
  // A session left open is closed by Uninitialize.
  EXPECT_EQ(ca_->Uninitialize(), S_OK);
  uint32_t count = 0;
  EXPECT_EQ(WQCC_GetObjectCount(&count), E_NOT_INITIALIZED);
  // Outside sign-only mode signatures are refused.
  ASSERT_EQ(ca_->Initialize(), S_OK);
  // The earlier handle was released and the object restarted, so the pair is registered anew. The
  // refusal below then concerns the mode and not the key.
  const uint64_t again = AddPair(Object(), pair);
  EXPECT_EQ(ca2->SignInit(1, 3, again, &signing), E_UNEXPECTED);
}

// A proof must hold only for the same secret key, public key numbers and mechanism, and it is
// tried with two types of secret key. A wrong key or an altered proof fails the check, while a
// malformed challenge is turned down as an argument.
TEST_F(CryptoAccess, KeyProofBindsASecretKeyToAPublicKey) {
  vyrtest::TempDir dir;
  RsaPair pair(dir);
  ASSERT_EQ(ca_->Initialize(), S_OK);
  const Bytes value(32, 0x42);
  WQCC_KeyHandle key = 0, other = 0, xts = 0;
  ASSERT_EQ(Object()->Provider().ImportSecretKey(0x20000003, value.data(), 32, &key), S_OK);
  ASSERT_EQ(Object()->Provider().ImportSecretKey(0x20000003, Bytes(32, 0x43).data(), 32, &other), S_OK);
  ASSERT_EQ(Object()->Provider().ImportSecretKey(0x28000003, Bytes(64, 0x44).data(), 64, &xts), S_OK);
  Bstr n(pair.n), e(pair.e);
  for (WQCC_KeyHandle k : {key, xts}) {
    Bstr challenge, proof;
    ASSERT_EQ(ca_->ComputeKeyProof(k, n.get(), e.get(), 160, challenge.put(), proof.put()), S_OK);
    const Bytes c = challenge.bytes();
    ASSERT_EQ(c.size(), 256u);
    ASSERT_EQ(proof.bytes().size(), 256u);
    // The 256-byte challenge is one 16-byte block repeated 16 times; byte 37, for example, must
    // equal byte 5.
    for (size_t i = 16; i < c.size(); ++i) {
      ASSERT_EQ(c[i], c[i % 16]);
    }
    EXPECT_EQ(ca_->VerifyKeyProof(k, n.get(), e.get(), 160, challenge.get(), proof.get()), S_OK);
    EXPECT_EQ(ca_->VerifyKeyProof(other, n.get(), e.get(), 160, challenge.get(), proof.get()),
              E_WQ_CHECK_VECTOR_FAILED);
    Bytes changed = proof.bytes();
    changed[100] ^= 1;
    Bstr bad(changed);
    EXPECT_EQ(ca_->VerifyKeyProof(k, n.get(), e.get(), 160, challenge.get(), bad.get()), E_WQ_CHECK_VECTOR_FAILED);
    Bytes shortened = c;
    // One byte less gives 255, no longer the expected length, so the answer is E_INVALIDARG and
    // not a failed check.
    shortened.pop_back();
    Bstr shortChallenge(shortened);
    EXPECT_EQ(ca_->VerifyKeyProof(k, n.get(), e.get(), 160, shortChallenge.get(), proof.get()), E_INVALIDARG);
    EXPECT_EQ(ca_->VerifyKeyProof(k, n.get(), e.get(), 161, challenge.get(), proof.get()), E_WQ_CRYPTO_MECH_INVALID);
  }
  Bstr challenge, proof;
  WQCC_KeyHandle rc4 = 0;
  ASSERT_EQ(Object()->Provider().ImportSecretKey(0x20000006, value.data(), 16, &rc4), S_OK);
  EXPECT_EQ(ca_->ComputeKeyProof(rc4, n.get(), e.get(), 160, challenge.put(), proof.put()),
            E_WQ_CRYPTO_KEYTYPE_INVALID);
  // None of the four keys was registered, so they are destroyed here while the provider is still
  // running.
  for (WQCC_KeyHandle k : {key, other, xts, rc4}) {
    Object()->Provider().DestroyKey(k);
  }
}

// Data operations of several threads on one object, with key churn beside
// them (run under ThreadSanitizer by the thread script).
TEST_F(CryptoAccess, ThreadsShareOneObject) {
  vyrtest::TempDir dir;
  RsaPair pair(dir, 1024);
  ASSERT_EQ(As<IWQCA2>()->Initialize(WQCA_INIT_SOFTWARE | WQCA_INIT_SIGN_ONLY), S_OK);
  const uint64_t signer = AddPair(Object(), pair);
  WQCC_KeyHandle key = 0;
  ASSERT_EQ(Object()->Provider().ImportSecretKey(0x20000003, Bytes(32, 9).data(), 32, &key), S_OK);
  // The workers mostly just count what went wrong, and the total is checked once, after all of
  // them have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // Everything else is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Bstr data(Bytes(100, static_cast<uint8_t>(t))), iv, out, back, random, sig;
        if (ca_->Encrypt(key, 103, data.get(), iv.put(), out.put()) != S_OK ||
            ca_->Decrypt(key, 103, out.get(), iv.get(), back.put()) != S_OK || back.bytes() != data.bytes() ||
            ca_->GenerateRandom(32, random.put()) != S_OK) {
          ++failures;
        }
        int64_t session = 0;
        IWQCA2* ca2 = dynamic_cast<IWQCA2*>(ca_);
        // No data is fed in between, so this signs the empty message; a session without an update
        // is valid.
        if (ca2->SignInit(1, 3, signer, &session) != S_OK || ca2->SignFinal(session, sig.put()) != S_OK) {
          ++failures;
        }
        // Registering and releasing a key in every round changes the registry while other threads
        // look up the shared signer in it.
        const uint64_t h = AddSecret(Object(), static_cast<uint8_t>(t));
        if (ca_->ReleaseKey(h) != S_OK) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // Comes after the joins, since the workers use the key to the end, and before TearDown shuts the
  // provider down. The signer is registered and is left to Uninitialize.
  Object()->Provider().DestroyKey(key);
}

}  // namespace

}  // namespace object_test
