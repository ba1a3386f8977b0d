// Tokens in the crypto access object over SoftHSM2 tokens filled with
// OpenSSL-made keys and certificates, and over our fake library: libraries
// by policy, token records and login, token keys in the registry, unwrap
// and sign with them (checked by OpenSSL), presence, refresh and logout.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/wqca_object.h"
#include "ca_test_util.h"
#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcatokens.h"
#include "cryptoaccess/wqp11.h"
#include "foundation/wqreg.h"
#include "foundation/wqtext.h"
#include "foundation/wqtrace.h"
#include "p11_test_util.h"
#include "policy/policyoverrides.h"

namespace tokens_test {

namespace {

using catest::Bstr;
using catest::Bytes;
using p11test::SoftHsm;

constexpr uint32_t kPolicyDisableTokenAccess = 12;
// The items of this list carry a library path as their name and options such as "pinpad=1" as
// their value; an empty value sets no option.
constexpr uint32_t kPolicyTokens = 62;

Bytes FileBytes(const std::string& path) {
  const std::string text = vyrtest::ReadFile(path);
  return Bytes(text.begin(), text.end());
}

// The key returned is borrowed from the certificate in *holder, so the caller frees the holder
// with X509_free after its last use of the key. When the bytes do not parse, both are null, and
// freeing the null holder does nothing.
EVP_PKEY* CertKey(const Bytes& der, X509** holder) {
  const uint8_t* p = der.data();
  *holder = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  return *holder != nullptr ? X509_get0_pubkey(*holder) : nullptr;
}

// value wrapped by OpenSSL under the certificate's key, PKCS#1 v1.5 or
// OAEP with SHA-1 (the only OAEP hash SoftHSM2 decrypts with).
Bytes OpenSslWrap(const Bytes& der, const Bytes& value, bool oaep) {
  X509* cert = nullptr;
  // A certificate that does not parse leaves ctx null. The init call then fails, ok stays false
  // and the result is empty, which the callers see as a wrapped value that cannot be unwrapped.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(CertKey(der, &cert), nullptr);
  size_t length = 0;
  Bytes out;
  bool ok = EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) == 1;
  if (ok && oaep) {
    ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1;
  }
  // The call without an output buffer gives the largest possible size. The second call writes the
  // data and sets length to the bytes really used, so out is cut to it afterwards.
  if (ok && EVP_PKEY_encrypt(ctx, nullptr, &length, value.data(), value.size()) == 1) {
    out.resize(length);
    EVP_PKEY_encrypt(ctx, out.data(), &length, value.data(), value.size());
    out.resize(length);
  }
  EVP_PKEY_CTX_free(ctx);
  X509_free(cert);
  return out;
}

bool OpenSslVerifies(const Bytes& der, const Bytes& data, const Bytes& signature) {
  X509* cert = nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No padding is set, so for an RSA key OpenSSL expects PKCS#1 v1.5 over the SHA-256 of data; a
  // signature of another form counts as wrong.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, CertKey(der, &cert)) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  X509_free(cert);
  return ok;
}

// AES-256-CBC decryption by OpenSSL; empty when the padding is wrong.
Bytes OpenSslDecrypt(const Bytes& key, const Bytes& iv, const Bytes& cipher) {
  // One block more than the input is the room OpenSSL may need. For the 48 plain bytes of Unwraps
  // the cipher has 64 bytes with its padding: the update writes 48, the final call checks the
  // padding block and adds 0, and out is cut from 80 to 48.
  Bytes out(cipher.size() + 16);
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, out.data(), &n, cipher.data(), static_cast<int>(cipher.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(n + tail) : 0);
  return out;
}

// The certificate's RSA modulus or public exponent, big-endian, by OpenSSL.
Bytes CertKeyPart(const Bytes& der, const char* part) {
  X509* cert = nullptr;
  BIGNUM* value = nullptr;
  Bytes out;
  EVP_PKEY* key = CertKey(der, &cert);
  // With value null on entry OpenSSL allocates the number, which BN_free releases below. BN_free
  // and X509_free both accept null, so the failing paths need no branch of their own.
  if (key != nullptr && EVP_PKEY_get_bn_param(key, part, &value) == 1) {
    // BN_num_bytes counts no leading zero byte. The trace test compares lengths and hashes over
    // this shortest form, so padding added here would change the expected ids.
    out.resize(static_cast<size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, out.data());
  }
  BN_free(value);
  X509_free(cert);
  return out;
}

// The diagnostic trace's lines (UTF-32, ASCII here) without the program and
// process prefix "[name:pid] " each line starts with.
std::vector<std::string> TraceLines(const std::string& path) {
  const std::string bytes = vyrtest::ReadFile(path);
  std::vector<std::string> lines(1);
  // Characters are four bytes, low byte first, so bytes[i] alone is the ASCII character. The bound
  // i + 4 drops an incomplete character at the end of the file.
  for (size_t i = 4; i + 4 <= bytes.size(); i += 4) {  // past the byte-order mark
    if (bytes[i] == '\n') {
      lines.emplace_back();
    } else if (bytes[i] != '\r') {
      lines.back().push_back(bytes[i]);
    }
  }
  for (std::string& line : lines) {
    // The first "] " ends the prefix, so "[name:12] [P11] text" becomes "[P11] text" and the tag
    // of the message itself survives. Lines that do not start with a bracket stay as they are.
    const size_t end = line.find("] ");
    if (line.rfind('[', 0) == 0 && end != std::string::npos) {
      line.erase(0, end + 2);
    }
  }
  return lines;
}

// The hex dump of bytes as the trace writes it: one line, the dump's own
// line breaks escaped.
std::string DumpOf(const Bytes& bytes) {
  wchar_t* text = nullptr;
  EXPECT_EQ(WQSTR_FormatHexDump(bytes.data(), bytes.size(), 0, 1, 32, &text), S_OK);
  std::string out;
  // A carriage return becomes the four characters \x0d and a line feed \x0a, so that the whole
  // dump compares equal to one trace line. A null text after a failed call gives an empty string.
  for (const wchar_t* c = text; c != nullptr && *c != 0; ++c) {
    if (*c == L'\r') {
      out += "\\x0d";
    } else if (*c == L'\n') {
      out += "\\x0a";
    } else {
      out.push_back(static_cast<char>(*c));
    }
  }
  free(text);
  return out;
}

// The line after each line that starts with heading, sorted.
std::vector<std::string> DumpsAfter(const std::vector<std::string>& lines, const std::string& heading) {
  std::vector<std::string> dumps;
  // Stopping one short of the end keeps lines[i + 1] valid; a heading on the very last line has no
  // dump and adds nothing. Sorting frees the callers from the order in which the token lists its
  // objects.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind(heading, 0) == 0) {
      dumps.push_back(lines[i + 1]);
    }
  }
  std::sort(dumps.begin(), dumps.end());
  return dumps;
}

// The three vectors run in parallel: index i is the same key in all of them. After a failed load
// they are empty and result holds the code.
struct Loaded {
  HRESULT result = E_FAIL;
  std::vector<uint64_t> handles;
  std::vector<Bytes> certificates;
  std::vector<std::wstring> names;
};

// Fixture whose tests begin with a token "alpha" and a policy that lists SoftHSM2, but with no
// object yet. A test adds tokens or changes the policy first and then calls Start, since the
// object takes its libraries from the policy when it initializes. Stop has to come before a second
// Start.
class TokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hsm_.InitToken("alpha");
    alice_ = hsm_.MakeKeyAndCert("alice");
    hsm_.Import("alpha", "alice", "a1");
    bob_ = hsm_.MakeKeyAndCert("bob");
    hsm_.Import("alpha", "bob", "b2");
    hsm_.MakeKeyAndCert("nocert");
    // The last argument leaves out the certificate. "alpha" thus holds three private keys but two
    // certificates, which is where the counts 3 and 2 in the tests come from.
    hsm_.Import("alpha", "nocert", "c3", p11test::kUserPin, false);
    UseLibraries({p11test::kSoftHsmW});
  }
  // TearDown runs before the fixture's members are destroyed, so the object lets go of its
  // libraries while the token store and the policy and registry scopes still stand.
  void TearDown() override { Stop(); }

  void UseLibraries(const std::vector<std::wstring>& paths) {
    // Dropping the earlier override first makes the call replace the list; without it the new
    // items would join those from SetUp. An object that already runs keeps the libraries it
    // started with.
    WQPOL_RemoveOverride(kPolicyTokens);
    for (const auto& path : paths) {
      ASSERT_EQ(WQPOL_AddOverrideListItem(kPolicyTokens, path.c_str(), L""), S_OK);
    }
  }
  void Start(uint32_t extraFlags = 0) {
    // Overwrites ca_ without releasing it, so a running object has to be stopped first. If
    // Initialize fails, ca_ stays set and TearDown still releases the object.
    ASSERT_EQ(WQCA_CreateCryptoAccess(&ca_), S_OK);
    ASSERT_EQ(static_cast<IWQCA2*>(Object())->Initialize(WQCA_INIT_SOFTWARE | extraFlags), S_OK);
  }
  void Stop() {
    // The null check lets TearDown follow a test that has already stopped or released its object,
    // and clearing the pointer prepares for the next Start.
    if (ca_ != nullptr) {
      ca_->Uninitialize();
      ca_->Release();
      ca_ = nullptr;
    }
  }
  // Gives the concrete object behind the interface, through which the tests reach the later
  // interfaces and the provider. It is null while no object exists.
  CWQCA* Object() const { return dynamic_cast<CWQCA*>(ca_); }

  std::vector<WQCATokenInfo> Tokens() {
    WQCATokenInfo* records = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(ca_->GetTokens(&records, &count), S_OK);
    // Copies the records with their string pointers, so the array alone is freed here.
    // WQCA_FreeTokenInfoArray would also free the strings that the copies still point to.
    std::vector<WQCATokenInfo> out(records, records + count);
    free(records);  // the strings move to the caller of Tokens
    return out;
  }
  // Returns 0 when no token has the label, which the tests can tell from a slot because the login
  // calls refuse 0 as invalid. The loop runs to its end even after a match, because it also clears
  // the strings of the remaining records.
  uint64_t SlotOf(const wchar_t* label) {
    uint64_t slot = 0;
    for (WQCATokenInfo& t : Tokens()) {
      if (std::wstring(t.label) == label) {
        slot = t.slot;
      }
      WQCA_ClearTokenInfo(&t);
    }
    return slot;
  }
  HRESULT Login(uint64_t slot, const wchar_t* pin) {
    Bstr p(WQBSTR_Alloc(pin));
    return ca_->LoginToken(slot, p.get());
  }
  Loaded Load(uint64_t slot) {
    uint64_t* handles = nullptr;
    // Starts at a value other than zero, so a load that succeeds without setting the count does
    // not pass for one that found no keys.
    uint32_t count = 77;
    WQBstr* certificates = nullptr;
    WQBstr* names = nullptr;
    Loaded out;
    out.result = ca_->LoadTokenKeys(slot, &handles, &count, &certificates, &names);
    if (FAILED(out.result)) {
      return out;
    }
    for (uint32_t i = 0; i < count; ++i) {
      out.handles.push_back(handles[i]);
      out.certificates.push_back(catest::Vec(certificates[i]));
      // A key may come without a name; the null becomes an empty string, so names keeps the same
      // length as handles.
      out.names.emplace_back(names[i] != nullptr ? names[i] : L"");
      WQBSTR_Free(certificates[i]);
      WQBSTR_Free(names[i]);
    }
    free(handles);
    free(certificates);
    free(names);
    return out;
  }
  // Reads a fresh record on each call, so it shows the state after the last login, logout or key
  // release. If the call fails, the expectation reports it and the zeroed record reads as not
  // logged in.
  uint32_t LoggedIn(uint64_t slot) {
    WQCATokenInfo info{};
    EXPECT_EQ(ca_->GetTokenInfo(slot, &info), S_OK);
    const uint32_t loggedIn = info.loggedIn;
    WQCA_ClearTokenInfo(&info);
    return loggedIn;
  }
  // Whether the token key unwraps what OpenSSL wrapped for its certificate:
  // the key it gives encrypts like the original value.
  bool Unwraps(uint64_t handle, const Bytes& certificate, uint32_t scheme) {
    Bytes value(32);
    for (size_t i = 0; i < value.size(); ++i) {
      // Gives 32 different bytes (0x5A, 0x5D, 0x54 and so on), since i * 7 stays below 256. A key
      // that came back shortened or with its bytes in another order would not decrypt to the same
      // text.
      value[i] = static_cast<uint8_t>(0x5A ^ (i * 7));
    }
    // Scheme 1 stands for PKCS#1 v1.5 and any other value for OAEP with SHA-1; the wrapping has to
    // match what the unwrap call below is told.
    Bstr wrapped(OpenSslWrap(certificate, value, scheme != 1));
    uint64_t key = 0;
    const HRESULT unwrapped = ca_->UnwrapKeyWithPrivateKey(handle, scheme, wrapped.get(), 1, 32, 0, &key);
    EXPECT_EQ(unwrapped, S_OK) << std::hex << unwrapped;
    if (unwrapped != S_OK) {
      return false;
    }
    const Bytes plain(48, 0x33);
    Bstr data(plain), iv, cipher;
    // The unwrapped key is known by its handle alone, so its value is checked indirectly: the
    // object encrypts with it and OpenSSL decrypts with the original bytes. Algorithm 102
    // therefore has to produce padded AES-256-CBC.
    EXPECT_EQ(ca_->Encrypt(key, 102, data.get(), iv.put(), cipher.put()), S_OK);
    // The key made by the unwrap belongs to this check, so it is destroyed before the result is
    // returned, whether or not the encryption worked.
    Object()->Provider().DestroyKey(key);
    return cipher.get() != nullptr && OpenSslDecrypt(value, iv.bytes(), cipher.bytes()) == plain;
  }

  catest::PolicyScope policies_;
  catest::RegistryScope registry_;
  SoftHsm hsm_;
  std::string alice_;
  std::string bob_;
  // A reference the fixture owns as a raw pointer: Start fills it, Stop releases it, and a test
  // that releases it directly has to set it to null.
  IWQCA* ca_ = nullptr;
};

TEST_F(TokensTest, LibrariesComeFromThePolicy) {
  p11test::Fake fake("fake_a");
  // Of the four items two are expected back, in policy order. libz is a real library but no
  // PKCS#11 module, and the relative path is not accepted; both are left out without failing the
  // start.
  UseLibraries({p11test::kSoftHsmW, L"/lib/x86_64-linux-gnu/libz.so.1", L"relative.so", fake.WPath()});
  Start();
  WQCATokenLibraryInfo* libraries = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(ca_->GetTokenLibraries(&libraries, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::wstring(libraries[0].path), p11test::kSoftHsmW);
  EXPECT_EQ(std::wstring(libraries[1].path), fake.WPath());
  EXPECT_EQ(std::wstring(libraries[1].manufacturer), L"Fake maker");
  EXPECT_EQ(std::wstring(libraries[1].description), L"Fake library");
  EXPECT_EQ(std::wstring(libraries[1].version), L"3.7");
  // One record cleared on its own: its strings go, the record is zeroed and
  // freeing the array does not free them twice.
  WQCA_ClearTokenLibraryInfo(&libraries[1]);
  EXPECT_EQ(libraries[1].path, nullptr);
  EXPECT_EQ(libraries[1].manufacturer, nullptr);
  EXPECT_EQ(libraries[1].description, nullptr);
  EXPECT_EQ(libraries[1].version, nullptr);
  WQCA_ClearTokenLibraryInfo(nullptr);
  WQCA_FreeTokenDescArray(libraries, count);
  // One library by the slot of its token.
  uint64_t fakeSlot = SlotOf(L"fake token");
  ASSERT_NE(fakeSlot, 0u);
  WQCATokenLibraryInfo* one = nullptr;
  ASSERT_EQ(dynamic_cast<IWQCA13*>(Object())->GetTokenLibraryInfo(static_cast<uint32_t>(fakeSlot), &one), S_OK);
  EXPECT_EQ(std::wstring(one->path), fake.WPath());
  EXPECT_EQ(std::wstring(one->version), L"3.7");
  WQCA_FreeTokenSlotArray(one, 1);
  EXPECT_EQ(dynamic_cast<IWQCA13*>(Object())->GetTokenLibraryInfo(0x7FFFFFF0u, &one), E_CKR_SLOT_ID_INVALID);
  Stop();

  // Switched off by policy, nothing is loaded.
  ASSERT_EQ(WQPOL_SetOverrideBool(kPolicyDisableTokenAccess, 1), S_OK);
  Start();
  uint64_t* slots = nullptr;
  // Preset to 9 so that the zero below can only come from the call, which succeeds with no slots
  // instead of reporting an error.
  count = 9;
  ASSERT_EQ(ca_->GetTokenSlots(&slots, &count), S_OK);
  EXPECT_EQ(count, 0u);
  free(slots);
  ASSERT_EQ(ca_->GetTokenLibraries(nullptr, &count), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(TokensTest, TokenRecordsAndLogin) {
  Start();
  const uint64_t slot = SlotOf(L"alpha");
  ASSERT_NE(slot, 0u);
  WQCATokenInfo info{};
  ASSERT_EQ(ca_->GetTokenInfo(slot, &info), S_OK);
  EXPECT_EQ(std::wstring(info.manufacturer), L"SoftHSM project");
  EXPECT_FALSE(std::wstring(info.serialNumber).empty());
  EXPECT_EQ(info.slot, slot);
  EXPECT_EQ(info.loggedIn, 0u);
  EXPECT_EQ(info.pinFlags, 0u);
  WQCA_ClearTokenInfo(&info);
  EXPECT_EQ(ca_->GetTokenInfo(slot, nullptr), E_INVALIDARG);
  EXPECT_EQ(ca_->LoginToken(0, nullptr), E_INVALIDARG);
  // The cast is needed because HRESULT is signed while the literal is too large for a signed
  // 32-bit value. A wrong PIN ends in A0, a locked one, in LockedPinIsReported, in A4.
  EXPECT_EQ(static_cast<uint32_t>(Login(slot, L"000000")), 0x807900A0u);
  EXPECT_EQ(LoggedIn(slot), 0u);
  ASSERT_EQ(Login(slot, L"123456"), S_OK);
  EXPECT_EQ(LoggedIn(slot), 1u);
}

// The same operations over a collection of the caller's own, without the
// object: login stays after the call, logout ends it.
TEST_F(TokensTest, LoginAndLogoutOverACollection) {
  iP11Wrapper* wrapper = nullptr;
  iP11Collection* collection = nullptr;
  ASSERT_EQ(WQP11_CreateWrapper(&wrapper, p11test::kSoftHsmW, 1), S_OK);
  ASSERT_EQ(WQP11_CreateCollection(&collection), S_OK);
  ASSERT_EQ(collection->AddLibrary(wrapper, p11test::kSoftHsmW), S_OK);
  wrapper->Release();
  // The collection is used after the test has released its own wrapper reference, so it has to
  // hold one from AddLibrary on. Initialize comes after the libraries are added and before the
  // tokens are listed.
  ASSERT_EQ(collection->Initialize(nullptr), S_OK);

  WQCATokenInfo* records = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQCA_ListTokens(nullptr, collection, &records, &count), S_OK);
  uint64_t slot = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (std::wstring(records[i].label) == L"alpha") {
      slot = records[i].slot;
    }
  }
  WQCA_FreeTokenInfoArray(records, count);
  ASSERT_NE(slot, 0u);
  auto loggedIn = [&] {
    WQCATokenInfo info{};
    EXPECT_EQ(WQCA_FillTokenInfo(collection, slot, &info), S_OK);
    const uint32_t state = info.loggedIn;
    WQCA_ClearTokenInfo(&info);
    return state;
  };

  Bstr wrong(WQBSTR_Alloc(L"000000"));
  Bstr right(WQBSTR_Alloc(L"123456"));
  EXPECT_EQ(static_cast<uint32_t>(WQCA_LoginToken(collection, slot, wrong.get())), 0x807900A0u);
  // Checked between the two logins: a refused PIN must not leave a session behind that counts as
  // logged in.
  EXPECT_EQ(loggedIn(), 0u);
  ASSERT_EQ(WQCA_LoginToken(collection, slot, right.get()), S_OK);
  EXPECT_EQ(loggedIn(), 1u);
  EXPECT_EQ(WQCA_LogoutToken(collection, slot), S_OK);
  EXPECT_EQ(loggedIn(), 0u);

  EXPECT_EQ(WQCA_LogoutToken(collection, 0), E_INVALIDARG);
  EXPECT_EQ(WQCA_LoginToken(collection, 0, right.get()), E_INVALIDARG);
  // Starts an object just to have one to pass. The listing takes either an object or a collection:
  // both together are refused, and so is neither.
  Start();
  EXPECT_EQ(WQCA_ListTokens(ca_, collection, &records, &count), E_INVALIDARG);
  EXPECT_EQ(WQCA_ListTokens(nullptr, nullptr, &records, &count), E_INVALIDARG);
  (void)collection->Finalize();
  collection->Release();
}

TEST_F(TokensTest, LockedPinIsReported) {
  // SoftHSM2 keeps no retry counter; our fake library reports the lock.
  p11test::Fake fake("fake_a");
  // Two of the three PIN warning flags are set. The record has to show them in pinFlags and
  // pinFinalTry, while pinCountLow stays 0 because its flag is absent.
  fake.Set(p11test::kTokenFlags, CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY);
  UseLibraries({fake.WPath()});
  Start();
  auto tokens = Tokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].pinFlags, 1u);
  EXPECT_EQ(tokens[0].pinFinalTry, 1u);
  EXPECT_EQ(tokens[0].pinCountLow, 0u);
  EXPECT_EQ(std::wstring(tokens[0].label), L"fake token");
  EXPECT_EQ(std::wstring(tokens[0].serialNumber), L"0042");
  EXPECT_EQ(static_cast<uint32_t>(Login(tokens[0].slot, L"1234")), 0x807900A4u);
  WQCA_ClearTokenInfo(&tokens[0]);
}

TEST_F(TokensTest, EmptyPinLeavesTheLoginToThePinPad) {
  // The fake takes a login without PIN as one through its protected path
  // and refuses any PIN but 1234.
  p11test::Fake fake("fake_a");
  UseLibraries({fake.WPath()});
  Start();
  auto tokens = Tokens();
  ASSERT_EQ(tokens.size(), 1u);
  const uint64_t slot = tokens[0].slot;
  WQCA_ClearTokenInfo(&tokens[0]);
  EXPECT_EQ(LoggedIn(slot), 0u);
  ASSERT_EQ(Login(slot, L""), S_OK);
  EXPECT_EQ(LoggedIn(slot), 1u);
  // PKCS#11 ends a login when the application's last session with the token closes, so one session
  // has to stay open to keep the user logged in. A second one would be a leak from the login or
  // the listing.
  EXPECT_EQ(fake.Get(p11test::kOpenSessions), 1u) << "only the keep-alive session stays open";
}

TEST_F(TokensTest, PinpadFollowsTheLastMatchingPolicyItem) {
  p11test::Fake fake("fake_a");  // its token has a protected authentication path
  // The same library in upper case. As one token is still expected below, the second item has to
  // be matched to the first without regard to case and must not count as another library.
  std::wstring upper = fake.WPath();
  for (auto& c : upper) {
    c = static_cast<wchar_t>(towupper(c));
  }
  const struct {
    const wchar_t* first;
    const wchar_t* second;
    uint32_t expected;
  } cases[] = {
      {L"pinpad=1", L"pinpad=0", 0},
      {L"pinpad=0", L"pinpad=1", 1},
      {L"pinpad=0", L"pinpad=x", 1},  // neither 1 nor 0: the token's own flag
      {L"pinpad=0", L"other=1", 0},   // an item without pinpad changes nothing
  };
  // Each case needs an object of its own, because the items are read at the start. With "pinpad=1"
  // and then "pinpad=0" the later item wins and the record shows 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.first) + L" " + c.second);
    WQPOL_RemoveOverride(kPolicyTokens);
    ASSERT_EQ(WQPOL_AddOverrideListItem(kPolicyTokens, fake.WPath().c_str(), c.first), S_OK);
    ASSERT_EQ(WQPOL_AddOverrideListItem(kPolicyTokens, upper.c_str(), c.second), S_OK);
    Start();
    auto tokens = Tokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].pinPad, c.expected);
    WQCA_ClearTokenInfo(&tokens[0]);
    Stop();
  }
}

TEST_F(TokensTest, KeysWithCertificatesBecomeTokenKeys) {
  Start();
  const uint64_t slot = SlotOf(L"alpha");
  ASSERT_EQ(Login(slot, L"123456"), S_OK);
  const Loaded loaded = Load(slot);
  ASSERT_EQ(loaded.result, S_OK);
  ASSERT_EQ(loaded.handles.size(), 2u) << "the key without certificate is left out";
  const Bytes alice = FileBytes(alice_);
  const Bytes bob = FileBytes(bob_);
  // The token may list its keys in any order, so each certificate is first matched to alice or
  // bob, and the unwrap checks then use the one that belongs to the handle.
  for (size_t i = 0; i < 2; ++i) {
    const Bytes& cert = loaded.certificates[i] == alice ? alice : bob;
    ASSERT_TRUE(loaded.certificates[i] == alice || loaded.certificates[i] == bob);
    // The top 16 bits of a handle mark it as a token key: 0xB002000000000001 shifted right by 48
    // gives 0xB002.
    EXPECT_EQ(loaded.handles[i] >> 48, 0xB002u);
    WQCAKeyInfo info{};
    ASSERT_EQ(ca_->GetKeyInfo(loaded.handles[i], &info), S_OK);
    EXPECT_EQ(info.kind, 2u);
    EXPECT_EQ(info.origin, 3u);
    EXPECT_EQ(catest::Vec(info.certificate), cert);
    const std::wstring source = info.sourceName;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the text after the # is left open.
    EXPECT_EQ(source.rfind(L"alpha (SoftHSM project #", 0), 0u) << source;
    WQCA_ClearKeyInfo(&info);
    EXPECT_TRUE(Unwraps(loaded.handles[i], cert, 1));
    EXPECT_TRUE(Unwraps(loaded.handles[i], cert, 2));
    uint64_t tokenSlot = 0;
    ASSERT_EQ(static_cast<IWQCA3*>(Object())->GetTokenObjectHandle(loaded.handles[i], &tokenSlot), S_OK);
    EXPECT_EQ(tokenSlot, slot);
  }
  // Loading again hands out the same handles and registers nothing new.
  const Loaded again = Load(slot);
  EXPECT_EQ(again.handles, loaded.handles);
  // A key length other than the one expected is refused.
  Bstr wrapped(OpenSslWrap(alice, Bytes(16, 1), false));
  uint64_t key = 0;
  const uint64_t aliceHandle = loaded.certificates[0] == alice ? loaded.handles[0] : loaded.handles[1];
  // The wrapped value has 16 bytes while the call asks for 32. Failing results are negative, so
  // the test accepts any error code.
  EXPECT_LT(ca_->UnwrapKeyWithPrivateKey(aliceHandle, 1, wrapped.get(), 1, 32, 0, &key), 0);

  // The last released key of the token logs its user out.
  ASSERT_EQ(ca_->ReleaseKey(loaded.handles[0]), S_OK);
  EXPECT_EQ(LoggedIn(slot), 1u);
  // One release per handle is enough although the keys were loaded twice, so the second load must
  // not have taken another hold on them.
  ASSERT_EQ(ca_->ReleaseKey(loaded.handles[1]), S_OK);
  EXPECT_EQ(LoggedIn(slot), 0u);
}

// A key load with the diagnostic trace open: the number of keys taken, then
// for each certificate its modulus, exponent and key id with their dumps, the
// id matching the one of the token's key.
TEST_F(TokensTest, AKeyLoadTracesTheCertificatesKeyParts) {
  vyrtest::TempDir tmp;
  const char* oldTmp = getenv("TMP");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  const std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
  setenv("TMP", tmp.path().c_str(), 1);
  wchar_t* tracePath = nullptr;
  // The path is asked for after TMP points to the temporary folder, so that it names the file the
  // trace opens next under the same name.
  ASSERT_EQ(WQTRACE_DiagnosticTracePath(L"tokens", &tracePath), S_OK);
  std::string path;
  for (const wchar_t* c = tracePath; *c != 0; ++c) {
    path.push_back(static_cast<char>(*c));
  }
  free(tracePath);
  // Without times the lines are the same on each run and can be compared whole. The trace opens
  // before Start and closes right after the load, so the file is complete when it is read.
  ASSERT_EQ(WQTRACE_OpenDiagnosticTrace(WQTRACE_FLAG_NO_TIME, L"tokens"), S_OK);
  Start();
  const uint64_t slot = SlotOf(L"alpha");
  ASSERT_EQ(Login(slot, L"123456"), S_OK);
  const Loaded loaded = Load(slot);
  WQTRACE_CloseDiagnosticTrace();
  // TMP is put back before the load is checked, because a failing ASSERT leaves the test at once
  // and later tests would inherit the folder. A variable that was unset before is removed, not set
  // to an empty string.
  if (oldTmp != nullptr) {
    setenv("TMP", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMP");
  }
  ASSERT_EQ(loaded.result, S_OK);
  ASSERT_EQ(loaded.handles.size(), 2u);
  const std::vector<std::string> trace = TraceLines(path);
  const auto has = [&](const std::string& line) { return std::find(trace.begin(), trace.end(), line) != trace.end(); };

  // alice, bob and the key without certificate pass the listing.
  const auto counted = std::find(trace.begin(), trace.end(), "[P11] Private keys count stored: 3");
  ASSERT_NE(counted, trace.end());
  ASSERT_NE(counted + 1, trace.end());
  EXPECT_EQ(counted[1], "[P11] Loading object keys info (count: 3)");
  std::vector<std::string> moduli, exponents, ids;
  for (const Bytes& cert : {FileBytes(alice_), FileBytes(bob_)}) {
    const Bytes modulus = CertKeyPart(cert, OSSL_PKEY_PARAM_RSA_N);
    const Bytes exponent = CertKeyPart(cert, OSSL_PKEY_PARAM_RSA_E);
    ASSERT_FALSE(modulus.empty());
    Bytes both = modulus;
    both.insert(both.end(), exponent.begin(), exponent.end());
    // The id is the 16-byte MD5 of the modulus followed directly by the exponent, both without
    // leading zeros; another order or a length field between them would give other ids.
    Bytes id(MD5_DIGEST_LENGTH);
    ASSERT_NE(EVP_Digest(both.data(), both.size(), id.data(), nullptr, EVP_md5(), nullptr), 0);
    moduli.push_back(DumpOf(modulus));
    exponents.push_back(DumpOf(exponent));
    ids.push_back(DumpOf(id));
    EXPECT_TRUE(has("[P11] Object key, certificate modulus (" + std::to_string(modulus.size()) + " bytes)"));
    EXPECT_TRUE(has("[P11] Object key, certificate public exponent (" + std::to_string(exponent.size()) + " bytes)"));
  }
  std::sort(moduli.begin(), moduli.end());
  std::sort(exponents.begin(), exponents.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(DumpsAfter(trace, "[P11] Object key, certificate modulus ("), moduli);
  EXPECT_EQ(DumpsAfter(trace, "[P11] Object key, certificate public exponent ("), exponents);
  EXPECT_EQ(DumpsAfter(trace, "[P11] Object key, certificate GUID (16 bytes)"), ids);
  // The ids of the two keys with a certificate, over the token's modulus and
  // exponent, are their certificates' ids.
  const std::vector<std::string> keyIds = DumpsAfter(trace, "[P11] Object key, public key GUID (16 bytes)");
  // Three key ids against two certificate ids, because the key without certificate has an id too.
  // The binary search below relies on DumpsAfter returning its lines sorted.
  EXPECT_EQ(keyIds.size(), 3u);
  for (const std::string& id : ids) {
    EXPECT_TRUE(std::binary_search(keyIds.begin(), keyIds.end(), id)) << id;
  }
}

TEST_F(TokensTest, AnObjectReleasedWithoutUninitializeGivesUpItsTokenKeys) {
  Start();
  const uint64_t slot = SlotOf(L"alpha");
  ASSERT_EQ(Login(slot, L"123456"), S_OK);
  ASSERT_EQ(Load(slot).handles.size(), 2u);
  // The owner drops its last reference while both token keys are held.
  ca_->Release();
  // Set to null by hand because Stop is bypassed here; otherwise TearDown would call into the
  // released object.
  ca_ = nullptr;
  // A new object finds the token with nobody logged in.
  Start();
  // In PKCS#11 a login holds for the whole application, so one left over from the first object
  // would show here as 1.
  EXPECT_EQ(LoggedIn(SlotOf(L"alpha")), 0u);
}

TEST_F(TokensTest, AKeyOnTwoTokensIsRegisteredOncePerToken) {
  hsm_.InitToken("beta");
  hsm_.Import("beta", "alice", "a1");
  Start();
  const uint64_t alpha = SlotOf(L"alpha"), beta = SlotOf(L"beta");
  ASSERT_EQ(Login(alpha, L"123456"), S_OK);
  ASSERT_EQ(Login(beta, L"123456"), S_OK);
  const Loaded fromAlpha = Load(alpha);
  const Loaded fromBeta = Load(beta);
  // The key was imported with the same id "a1" on both tokens. A registry that went by the key
  // pair alone would hand out alice's handle from "alpha" again.
  ASSERT_EQ(fromBeta.handles.size(), 1u);
  const Bytes alice = FileBytes(alice_);
  uint64_t aliceOnAlpha = 0;
  for (size_t i = 0; i < fromAlpha.handles.size(); ++i) {
    if (fromAlpha.certificates[i] == alice) {
      aliceOnAlpha = fromAlpha.handles[i];
    }
  }
  ASSERT_NE(aliceOnAlpha, 0u);
  // The same key pair on another token is a key of that token.
  EXPECT_NE(fromBeta.handles[0], aliceOnAlpha);
  uint64_t tokenSlot = 0;
  ASSERT_EQ(static_cast<IWQCA3*>(Object())->GetTokenObjectHandle(fromBeta.handles[0], &tokenSlot), S_OK);
  EXPECT_EQ(tokenSlot, beta);
  // Loading either token again hands out its own handle once more.
  EXPECT_EQ(Load(beta).handles, fromBeta.handles);
  EXPECT_EQ(Load(alpha).handles, fromAlpha.handles);
}

TEST_F(TokensTest, SignatureModeSignsWhatOpenSslVerifies) {
  hsm_.InitToken("signer");
  const Bytes carol = FileBytes(hsm_.MakeKeyAndCert("carol", "digitalSignature"));
  hsm_.Import("signer", "carol", "d4");
  // The mode is fixed at initialization. The key is on a token of its own, with a certificate made
  // for digitalSignature, so the load gives exactly one handle.
  Start(WQCA_INIT_SIGN_ONLY);
  const uint64_t slot = SlotOf(L"signer");
  ASSERT_EQ(Login(slot, L"123456"), S_OK);
  const Loaded loaded = Load(slot);
  ASSERT_EQ(loaded.result, S_OK);
  ASSERT_EQ(loaded.handles.size(), 1u);
  auto* ca2 = static_cast<IWQCA2*>(Object());
  int64_t session = 0;
  ASSERT_EQ(ca2->SignInit(1, 3, loaded.handles[0], &session), S_OK);
  const Bytes data = {'t', 'o', 'k', 'e', 'n', ' ', 's', 'i', 'g', 'n'};
  Bstr part(data);
  ASSERT_EQ(ca2->SignUpdate(session, part.get()), S_OK);
  Bstr signature;
  ASSERT_EQ(ca2->SignFinal(session, signature.put()), S_OK);
  EXPECT_TRUE(OpenSslVerifies(carol, data, signature.bytes()));
  Bytes other = data;
  // Flips the lowest bit of the first byte, so "token sign" becomes "uoken sign". The same
  // signature must now fail, which shows that the check above depends on the data.
  other[0] ^= 1;
  EXPECT_FALSE(OpenSslVerifies(carol, other, signature.bytes()));
}

TEST_F(TokensTest, KeysOfAVanishedTokenAreFoundOutAndRefreshDropsThem) {
  Start();
  const uint64_t slot = SlotOf(L"alpha");
  ASSERT_EQ(Login(slot, L"123456"), S_OK);
  const Loaded loaded = Load(slot);
  ASSERT_EQ(loaded.handles.size(), 2u);
  EXPECT_EQ(ca_->CheckTokenKeyPresent(loaded.handles[0], 1), S_OK);
  // A new collection knows nothing of the sessions of the old one: to these
  // keys the token is gone.
  ASSERT_EQ(static_cast<IWQCA5*>(Object())->ReloadTokenLibraries(), S_OK);
  // With 0 as the second argument the missing key is reported but stays registered, as GetKeyInfo
  // shows next. With 1 the same check removes it and answers S_FALSE.
  EXPECT_EQ(ca_->CheckTokenKeyPresent(loaded.handles[0], 0), E_NOTFOUND);
  WQCAKeyInfo info{};
  ASSERT_EQ(ca_->GetKeyInfo(loaded.handles[0], &info), S_OK);
  WQCA_ClearKeyInfo(&info);
  EXPECT_EQ(ca_->CheckTokenKeyPresent(loaded.handles[0], 1), S_FALSE);
  EXPECT_EQ(ca_->GetKeyInfo(loaded.handles[0], &info), E_WQ_INVALID_KEY_HANDLE);
  EXPECT_EQ(ca_->CheckTokenKeyPresent(0x1234, 0), E_WQ_INVALID_KEY_HANDLE);

  // The second key was not checked after the reload, so it is still registered until this refresh
  // drops it.
  ASSERT_EQ(ca_->RefreshTokens(), S_OK);
  EXPECT_EQ(ca_->GetKeyInfo(loaded.handles[1], &info), E_WQ_INVALID_KEY_HANDLE);
  uint64_t tokenSlot = 0;
  EXPECT_EQ(static_cast<IWQCA3*>(Object())->GetTokenObjectHandle(loaded.handles[1], &tokenSlot),
            E_WQ_INVALID_KEY_HANDLE);
}

TEST_F(TokensTest, CertificatesOfAToken) {
  Start();
  const uint64_t slot = SlotOf(L"alpha");
  WQBstr* certificates = nullptr;
  uint32_t count = 0;
  // Works without a login, unlike the key loads in the other tests, which log in first.
  ASSERT_EQ(static_cast<IWQCA9*>(Object())->GetTokenCertificates(slot, &certificates, &count), S_OK);
  ASSERT_EQ(count, 2u);
  std::vector<Bytes> got;
  for (uint32_t i = 0; i < count; ++i) {
    got.push_back(catest::Vec(certificates[i]));
    WQBSTR_Free(certificates[i]);
  }
  free(certificates);
  EXPECT_TRUE((got[0] == FileBytes(alice_) && got[1] == FileBytes(bob_)) ||
              (got[1] == FileBytes(alice_) && got[0] == FileBytes(bob_)));
  EXPECT_EQ(static_cast<IWQCA9*>(Object())->GetTokenCertificates(0, nullptr, &count), E_INVALIDARG);
}

TEST_F(TokensTest, KeyWithoutDecryptIsRefusedInWrappingMode) {
  hsm_.InitToken("nodecrypt");
  hsm_.MakeKeyAndCert("dave");
  hsm_.Import("nodecrypt", "dave", "e5");
  {
    // CKA_DECRYPT false on the token's key, set through a wrapper of our own.
    iP11Wrapper* w = nullptr;
    ASSERT_EQ(WQP11_CreateWrapper(&w, p11test::kSoftHsmW, 0), S_OK);
    ASSERT_EQ(w->Initialize(nullptr), S_OK);
    // Goes in as the room in slots and comes back as the number filled, which then bounds the
    // loop.
    CK_ULONG n = 8;
    CK_SLOT_ID slots[8];
    ASSERT_EQ(w->GetSlotList(CK_TRUE, slots, &n), S_OK);
    bool flipped = false;
    for (CK_ULONG i = 0; i < n && !flipped; ++i) {
      CK_TOKEN_INFO token{};
      // Token labels in PKCS#11 are padded with blanks and have no terminator. Comparing ten
      // bytes, the blank included, keeps a longer label such as "nodecrypt2" from matching.
      if (FAILED(w->GetTokenInfo(slots[i], &token)) || memcmp(token.label, "nodecrypt ", 10) != 0) {
        continue;
      }
      CK_SESSION_HANDLE s = 0;
      ASSERT_EQ(w->OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), S_OK);
      CK_UTF8CHAR pin[] = "123456";
      // Private objects are visible only after the user's login, and changing an object on the
      // token needs the read-write session opened above.
      ASSERT_EQ(w->Login(s, CKU_USER, pin, 6), S_OK);
      CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}};
      ASSERT_EQ(w->FindObjectsInit(s, find, 1), S_OK);
      CK_OBJECT_HANDLE key = 0;
      CK_ULONG found = 0;
      ASSERT_EQ(w->FindObjects(s, &key, 1, &found), S_OK);
      ASSERT_EQ(found, 1u);
      ASSERT_EQ(w->FindObjectsFinal(s), S_OK);
      CK_BBOOL no = CK_FALSE;
      CK_ATTRIBUTE patch[] = {{CKA_DECRYPT, &no, 1}};
      ASSERT_EQ(w->SetAttributeValue(s, key, patch, 1), S_OK);
      flipped = true;
    }
    // Ends the session and login made here before the object under test starts, as both use the
    // same library in one process.
    ASSERT_EQ(w->Finalize(nullptr), S_OK);
    w->Release();
    ASSERT_TRUE(flipped);
  }
  Start();
  const uint64_t slot = SlotOf(L"nodecrypt");
  ASSERT_EQ(Login(slot, L"123456"), S_OK);
  // Start was called without the sign-only flag, so keys are loaded for unwrapping, and one that
  // may not decrypt is skipped although it has a certificate.
  EXPECT_TRUE(Load(slot).handles.empty());

  WQRegKey specials;
  WQREG_KeyInit(&specials);
  ASSERT_EQ(WQREG_CreateKey(&specials, 258, L"Specials", 0xF003F), S_OK);
  ASSERT_EQ(WQREG_SetDword(&specials, L"Special1", 1), S_OK);
  WQREG_KeyRelease(&specials);
  // The change is tried in the read-only listing session, which a
  // compliant token refuses: the key stays out.
  EXPECT_TRUE(Load(slot).handles.empty());
}

}  // namespace

}  // namespace tokens_test
