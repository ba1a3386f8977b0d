// Key files of the crypto access object against PKCS #12 files made by
// OpenSSL (data/make_keyfiles.sh): every key and certificate PBE the reader
// knows, files without MAC, in base64, with several keys or several
// certificates of one key, without keys or certificates. A loaded key must
// sign what OpenSSL verifies with the certificate's public key.
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rsa.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, Clang through __has_feature in the branch below.
// If neither applies, the name stays undefined, an #if reads it as 0, and the wipe test further
// down skips itself.
#define VYR_FREE_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature query sits in an #if of its own because a preprocessor without __has_feature could
// not parse its arguments, even behind a defined() test on the same line.
#define VYR_FREE_HOOKS 1
#endif
#endif
#if VYR_FREE_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

#include "ca/wqca_object.h"
#include "ca/wqca_pfx.h"
#include "ca_test_util.h"
#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcacertchecks.h"
#include "cryptoaccess/wqcalockout.h"
#include "cryptocore/kdf.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqmsgtext.h"
#include "msgcatalog.h"
#include "foundation/wqtlv.h"
#include "foundation/wqtime.h"
#include "pki/certapi.h"
#include "pki/p12api.h"
#include "pki/wqtrust.h"
#include "policy/policyoverrides.h"

namespace keyfiles_test {

namespace {

using catest::Bstr;
using catest::Bytes;

// WriteKeyFile repeats this password as a narrow literal for OpenSSL. The two must stay equal, or
// the files written at run time no longer open with Load's default or with the lambda that uses
// kPassword.
constexpr const wchar_t* kPassword = L"vyr-secret";

// The name is appended as it is, so it may climb out of the directory with "../", which the
// certificate corpus test relies on.
std::string DataPath(const std::string& name) { return vyrtest::SourceDir() + "/cryptoaccess/tests/data/" + name; }
std::wstring WidePath(const std::string& name) { return catest::Wide(DataPath(name)); }
Bytes DataFile(const std::string& name) {
  const std::string text = vyrtest::ReadFile(DataPath(name));
  return Bytes(text.begin(), text.end());
}

// The key id of a DER certificate as OpenSSL reads its public key: MD5 of
// modulus and exponent without leading zero bytes.
Bytes OpenSslKeyId(const Bytes& der) {
  // d2i_X509 moves the pointer it is given past the bytes it parsed, so it gets a copy and
  // der.data() stays the start of the buffer.
  const uint8_t* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(cert, nullptr);
  // EXPECT_NE records the failure but does not leave the function, so the null case needs its own
  // return before the key is read.
  if (cert == nullptr) {
    return {};
  }
  // The get0 call lends the key: it belongs to cert and must not be freed here. That is also why
  // cert is freed last, after both numbers have been read out.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // Both start as null because EVP_PKEY_get_bn_param allocates a number for a null pointer. The
  // allocation belongs to this function, hence the two BN_free calls below.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, "n", &n);
  EVP_PKEY_get_bn_param(key, "e", &e);
  // BN_num_bytes gives the minimal length, which is how leading zero bytes drop out. A 1024-bit
  // modulus with exponent 65537 gives 128 + 3 = 131 bytes to hash, the exponent starting at offset
  // 128.
  Bytes both(BN_num_bytes(n) + BN_num_bytes(e));
  BN_bn2bin(n, both.data());
  BN_bn2bin(e, both.data() + BN_num_bytes(n));
  Bytes digest(16);
  unsigned int length = 0;
  EVP_Digest(both.data(), both.size(), digest.data(), &length, EVP_md5(), nullptr);
  BN_free(n);
  BN_free(e);
  X509_free(cert);
  return digest;
}

// The 32 bytes wrapped by OpenSSL under the certificate's public key
// (RSA PKCS #1 v1.5).
Bytes OpenSslWrap(const Bytes& der, const Bytes& value) {
  const uint8_t* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    return {};
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
  size_t length = 0;
  Bytes out;
  // Init comes first because the padding can be set only on a context prepared for encryption. The
  // call with a null output then asks for the largest possible size, and the second one inside the
  // block writes the data and the length really used.
  if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &length, value.data(), value.size()) == 1) {
    out.resize(length);
    if (EVP_PKEY_encrypt(ctx, out.data(), &length, value.data(), value.size()) != 1) {
      out.clear();
    }
    out.resize(length);
  }
  EVP_PKEY_CTX_free(ctx);
  X509_free(cert);
  return out;
}

// AES-256-CBC decryption by OpenSSL; empty when the padding is wrong.
Bytes OpenSslDecrypt(const Bytes& key, const Bytes& iv, const Bytes& cipher) {
  // Update may put out a whole block more than it got, so the buffer has 16 spare bytes. An 8-byte
  // text arrives as one 16-byte block: Update holds it back (n = 0), Final strips the padding and
  // adds 8, and the result is cut to 0 + 8 bytes.
  Bytes out(cipher.size() + 16);
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, out.data(), &n, cipher.data(), static_cast<int>(cipher.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Bytes decrypted before Final rejected the padding are dropped here, so a caller that compares
  // the result with its plaintext never sees half a decryption.
  out.resize(ok ? static_cast<size_t>(n + tail) : 0);
  return out;
}

// What one LoadKeyFile call returned, copied out of the caller-owned arrays. The three vectors run
// in parallel: index i names one key, its certificate and its display name. After a failed load
// they are all empty, and result starts as a failure so that an unfilled object cannot pass for a
// success.
struct Loaded {
  HRESULT result = E_FAIL;
  std::vector<uint64_t> handles;
  std::vector<Bytes> certificates;
  std::vector<std::wstring> names;
};

// Scripted grace checks: every expired certificate passes (or not), and the
// private-use flag of the last call is kept.
struct GraceScript {
  // The check table holds plain function pointers without a context argument, so script and
  // callbacks meet in static members. They outlive a test: one test ends with allow at 0, so each
  // test that uses the script sets it first.
  static inline uint32_t allow = 1;
  // The start value is neither 0 nor 1, the two values the tests expect, so a match proves that
  // Apply was really called.
  static inline uint32_t lastPrivateUse = 99;
  // S_OK is usable whatever allow says, expiry only while allow is set, and every other result
  // never. The code itself is passed on unchanged, so an expired certificate that is let through
  // still reaches the caller with its remark.
  static HRESULT Apply(HRESULT r, uint32_t privateUse, const void*, const WQFileTime*, uint32_t* usable) {
    lastPrivateUse = privateUse;
    *usable = (r == S_OK || (r == S_WQASN_CERT_NOT_VALID_ANYMORE && allow != 0)) ? 1 : 0;
    return r;
  }
  // Usability and status are worked out apart: usable follows the wrapping check under the current
  // allow value, while the returned code reports expiry by comparing notAfter with the clock. A
  // failed wrapping check keeps its own code, since expiry replaces a success only.
  static HRESULT Check(iCertApi* certificate, uint32_t, uint32_t* usable) {
    int32_t ok = 0;
    HRESULT hr = certificate->CheckWrappingUsage(allow, 0, &ok);
    WQFileTime notBefore = 0, notAfter = 0;
    certificate->GetValidity(&notBefore, &notAfter);
    WQFileTime now = 0;
    WQTIME_GetSystemTimeAsFileTime(&now);
    *usable = ok != 0 ? 1 : 0;
    return SUCCEEDED(hr) && notAfter < now ? S_WQASN_CERT_NOT_VALID_ANYMORE : hr;
  }
};
// WQCA_GetCertChecks later returns this very address, so the table is held by pointer and must
// outlive its installation. That is why it has namespace scope instead of living on a test's
// stack.
const WQCACertChecks kGraceScript = {GraceScript::Check, GraceScript::Check, GraceScript::Apply,
                                     GraceScript::Apply};

// Gives each test a crypto access object of its own, with no key registered yet, which is what the
// absolute counts from RegisteredKeys depend on. The derived fixtures reuse its loading and
// unwrapping helpers and differ in how the object or its surroundings are set up.
class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override { Start(0); }
  // The certificate checks are installed by a free function and not on ca_, so destroying the
  // object does not remove them. They are taken back here for every test, after the object that
  // could call them is gone.
  void TearDown() override {
    Stop();
    WQCA_SetCertChecks(nullptr);
  }
  // A failing ASSERT leaves this helper alone. Called from SetUp, it still keeps the test body
  // from running, but a test that calls Start itself carries on after it.
  void Start(uint32_t extraFlags) {
    ASSERT_EQ(WQCA_CreateCryptoAccess(&ca_), S_OK);
    ASSERT_EQ(static_cast<IWQCA2*>(Object())->Initialize(WQCA_INIT_SOFTWARE | extraFlags), S_OK);
  }
  // Clearing ca_ makes the call repeatable: a test may stop and restart the object and TearDown
  // still works, as it does when SetUp ended before an object was made.
  void Stop() {
    if (ca_ != nullptr) {
      ca_->Uninitialize();
      ca_->Release();
      ca_ = nullptr;
    }
  }
  // The way to members that IWQCA itself does not offer, such as Provider or CheckKeyCertificate.
  // A dynamic_cast also fits the object of KeyTrust, whose class has CWQCA as a virtual base, from
  // which a static_cast could not go down.
  CWQCA* Object() const { return dynamic_cast<CWQCA*>(ca_); }

  Loaded Load(const std::string& file, const wchar_t* password = kPassword) {
    Bstr path(WQBSTR_Alloc(WidePath(file).c_str())), pwd(WQBSTR_Alloc(password));
    uint64_t* handles = nullptr;
    // Starts at a value no file here produces: a load that succeeds without keys must set it to 0,
    // or the loop below would walk 77 entries of arrays that were never handed out.
    uint32_t count = 77;
    WQBstr* certificates = nullptr;
    WQBstr* names = nullptr;
    Loaded out;
    out.result = ca_->LoadKeyFile(path.get(), nullptr, pwd.get(), &handles, &count, &certificates, &names);
    // A failed load must hand out nothing, so there is nothing to free on this path. Warnings are
    // success codes and take the path below, possibly with a count of 0.
    if (FAILED(out.result)) {
      EXPECT_EQ(handles, nullptr);
      return out;
    }
    // Each string is copied before it is freed, and the arrays themselves go last with free. A
    // null name becomes an empty string because a std::wstring cannot be built from a null
    // pointer.
    for (uint32_t i = 0; i < count; ++i) {
      out.handles.push_back(handles[i]);
      out.certificates.push_back(catest::Vec(certificates[i]));
      out.names.emplace_back(names[i] != nullptr ? names[i] : L"");
      WQBSTR_Free(certificates[i]);
      WQBSTR_Free(names[i]);
    }
    free(handles);
    free(certificates);
    free(names);
    return out;
  }
  // Counts what the object itself has registered, independent of what a load returned. That is how
  // the tests tell a key that was reused or refused from one that was added.
  uint32_t RegisteredKeys() {
    uint32_t count = 0;
    uint64_t* handles = nullptr;
    EXPECT_EQ(static_cast<IWQCA12*>(Object())->EnumKeyHandles(&count, &handles), S_OK);
    free(handles);
    return count;
  }
  // Whether the key pair of handle unwraps what OpenSSL wrapped under the
  // certificate: the unwrapped AES key must encrypt what OpenSSL decrypts.
  bool Unwraps(uint64_t handle, const Bytes& certificate) {
    // Multiplying by the odd 13 gives 32 different bytes: 0xA5, then 0xA5 ^ 13 = 0xA8, up to 0x36
    // at index 31. A shortened, shifted or reordered key therefore cannot equal the original.
    Bytes value(32);
    for (size_t i = 0; i < value.size(); ++i) {
      value[i] = static_cast<uint8_t>(0xA5 ^ (i * 13));
    }
    Bstr wrapped(OpenSslWrap(certificate, value));
    uint64_t key = 0;
    // A key that does not belong to the certificate is caught here or one step later: either the
    // unwrapping fails, or it yields some other AES key, whose ciphertext OpenSSL cannot turn back
    // into the text with the original value.
    if (ca_->UnwrapKeyWithPrivateKey(handle, 1, wrapped.get(), 1, 32, 0, &key) != S_OK) {
      return false;
    }
    const Bytes plain = {'k', 'e', 'y', ' ', 'f', 'i', 'l', 'e'};
    Bstr data(plain), iv, cipher;
    // 102 is the mechanism that kAesCbcPad names further down. The object makes the IV itself and
    // returns it, so OpenSSL has to decrypt with that one.
    const HRESULT hr = ca_->Encrypt(key, 102, data.get(), iv.put(), cipher.put());
    // Destroyed before the result is looked at, so the AES key goes on both outcomes.
    Object()->Provider().DestroyKey(key);
    return hr == S_OK && OpenSslDecrypt(value, iv.bytes(), cipher.bytes()) == plain;
  }
  // The loaded key is alice's: its certificate, name, key id, origin, and it
  // unwraps what OpenSSL wrapped for her.
  void ExpectAlice(const Loaded& loaded, size_t at, const std::string& file) {
    // Guards the indexing in the lines below; a load that returned too few keys ends here and does
    // not read past the vectors.
    ASSERT_GT(loaded.handles.size(), at);
    const Bytes alice = DataFile("alice.der");
    EXPECT_EQ(loaded.certificates[at], alice);
    EXPECT_EQ(loaded.names[at].find(L"Alice Wrap") != std::wstring::npos, true) << file;
    // All fields are compared before WQCA_ClearKeyInfo, which releases the strings they point to.
    // The source name must be present for a key from a file, whereas a key imported as a pair has
    // none.
    WQCAKeyInfo info{};
    ASSERT_EQ(ca_->GetKeyInfo(loaded.handles[at], &info), S_OK);
    EXPECT_EQ(Bytes(info.keyId, info.keyId + 16), OpenSslKeyId(alice));
    EXPECT_EQ(info.keyClass, 2u);
    EXPECT_EQ(info.origin, 2u);
    EXPECT_EQ(catest::Vec(info.certificate), alice);
    EXPECT_NE(info.sourceName, nullptr);
    WQCA_ClearKeyInfo(&info);
    EXPECT_TRUE(Unwraps(loaded.handles[at], alice)) << file;
  }

  IWQCA* ca_ = nullptr;
};

TEST_F(KeyFiles, EveryReadableSchemeLoadsItsKey) {
  // kf_3des.p12 has to stay the first entry: its path is the one the single registration is
  // expected to carry after the loop.
  for (const char* file : {"kf_3des.p12", "kf_2des_rc2.p12", "kf_rc4.p12", "kf_rc2_128.p12", "kf_nomac.p12",
                           "kf_3des.b64"}) {
    SCOPED_TRACE(file);
    const Loaded loaded = Load(file);
    ASSERT_EQ(loaded.result, S_OK);
    ASSERT_EQ(loaded.handles.size(), 1u);
    ExpectAlice(loaded, 0, file);
  }
  // The same key with the same certificate: one registration for all files,
  // under the path of the first.
  EXPECT_EQ(RegisteredKeys(), 1u);
  WQCAKeyInfo info{};
  // Using at(0) makes an empty load end in an exception, where plain indexing would read outside
  // the vector.
  ASSERT_EQ(ca_->GetKeyInfo(Load("kf_3des.p12").handles.at(0), &info), S_OK);
  EXPECT_EQ(std::wstring(info.sourceName), WidePath("kf_3des.p12"));
  WQCA_ClearKeyInfo(&info);
}

// The key files of the certificate tests, from the same OpenSSL with other
// options, one of them under a password beyond ASCII.
TEST_F(KeyFiles, TheCertificateCorpusKeyFilesLoad) {
  // Relative to the data directory of these tests: three steps up lead from
  // cryptoaccess/tests/data to the source root, and from there down into the certificate tests.
  const std::string dir = "../../../pki/tests/data/";
  const Bytes leaf = DataFile(dir + "plain.der");
  const struct {
    const char* file;
    const wchar_t* password;
  } cases[] = {{"p12_rc4_128.p12", kPassword},    {"p12_rc4_40.p12", kPassword},  {"p12_3des.p12", kPassword},
               {"p12_2des.p12", kPassword},       {"p12_rc2_128.p12", kPassword}, {"p12_rc2_40.p12", kPassword},
               {"p12_nomac.p12", kPassword},      {"p12_plaincerts.p12", kPassword},
               {"p12_utf8pass.p12", L"p\u00e4ssw\u00f6rd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Loaded loaded = Load(dir + c.file, c.password);
    ASSERT_EQ(loaded.result, S_OK);
    ASSERT_EQ(loaded.handles.size(), 1u);
    EXPECT_EQ(loaded.certificates[0], leaf);
    uint8_t id[16] = {};
    ASSERT_EQ(ca_->GetKeyId(loaded.handles[0], id), S_OK);
    // The object's key id is compared with one that OpenSSL's numbers give independently, so an
    // error in how the modulus or exponent was read from the file shows even if the certificate
    // came out right.
    EXPECT_EQ(Bytes(id, id + 16), OpenSslKeyId(leaf));
    EXPECT_TRUE(Unwraps(loaded.handles[0], leaf));
  }
  EXPECT_EQ(Load(dir + "p12_utf8pass.p12", L"passwort").result, E_WQ_WRONG_KEYFILE_PASSWORD);
  // The nine files carry the same key and certificate, so they share one registration, and the
  // failed load with the other password adds none.
  EXPECT_EQ(RegisteredKeys(), 1u);
}

TEST_F(KeyFiles, LoadingAgainHandsOutTheSameHandles) {
  const Loaded first = Load("kf_two.p12");
  ASSERT_EQ(first.result, S_OK);
  ASSERT_EQ(first.handles.size(), 2u);
  EXPECT_NE(first.handles[0], first.handles[1]);
  const Loaded second = Load("kf_two.p12");
  ASSERT_EQ(second.result, S_OK);
  EXPECT_EQ(second.handles, first.handles);
  EXPECT_EQ(RegisteredKeys(), 2u);
  // Released, it is registered anew.
  ASSERT_EQ(ca_->ReleaseKey(first.handles[0]), S_OK);
  // Only the first key was released, so this load mixes both cases: the first key gets a handle
  // that differs from its old one, while the second is still registered and keeps its handle.
  const Loaded third = Load("kf_two.p12");
  ASSERT_EQ(third.handles.size(), 2u);
  EXPECT_NE(third.handles[0], first.handles[0]);
  EXPECT_EQ(third.handles[1], first.handles[1]);
}

TEST_F(KeyFiles, SeveralKeysComeInFileOrderWithTheirOwnCertificates) {
  const Loaded loaded = Load("kf_two.p12");
  ASSERT_EQ(loaded.result, S_OK);
  ASSERT_EQ(loaded.handles.size(), 2u);
  ExpectAlice(loaded, 0, "kf_two.p12");
  EXPECT_EQ(loaded.certificates[1], DataFile("bob.der"));
  EXPECT_NE(loaded.names[1].find(L"Bob Wrap"), std::wstring::npos);
  EXPECT_TRUE(Unwraps(loaded.handles[1], DataFile("bob.der")));
  // The counter-check to the line above: it shows that Unwraps can fail, and that the second
  // handle does not stand for alice's key.
  EXPECT_FALSE(Unwraps(loaded.handles[1], DataFile("alice.der")));
}

TEST_F(KeyFiles, AKeyWithoutCertificateIsLeftOut) {
  const Loaded loaded = Load("kf_one_orphan.p12");
  ASSERT_EQ(loaded.result, S_OK);
  ASSERT_EQ(loaded.handles.size(), 1u);
  ExpectAlice(loaded, 0, "kf_one_orphan.p12");
  EXPECT_EQ(RegisteredKeys(), 1u);
}

TEST_F(KeyFiles, AFileWhoseEveryKeyIsRefusedLoadsNone) {
  // No certificate at all, or only one that cannot wrap, or only an expired
  // one: the load succeeds with no key, an expired certificate saying so.
  const struct {
    const char* file;
    HRESULT expected;
  } cases[] = {{"kf_nocert.p12", S_OK},
               {"kf_sign_only.p12", S_OK},
               {"kf_expired.p12", S_WQASN_CERT_NOT_VALID_ANYMORE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Loaded loaded = Load(c.file);
    // Refused certificates do not make the load an error. Expiry comes back as a success code with
    // a remark, so a caller that tests for failure alone would have to look at the count to see
    // that no key arrived.
    EXPECT_EQ(loaded.result, c.expected);
    EXPECT_TRUE(loaded.handles.empty());
  }
  EXPECT_EQ(RegisteredKeys(), 0u);
}

TEST_F(KeyFiles, AFileWithoutKeysLoadsNoneAndShowsItsCertificates) {
  const Loaded loaded = Load("kf_nokey.p12");
  EXPECT_EQ(loaded.result, S_OK);
  EXPECT_TRUE(loaded.handles.empty());
  Bstr path(WQBSTR_Alloc(WidePath("kf_nokey.p12").c_str())), pwd(WQBSTR_Alloc(kPassword));
  WQBstr* certificates = nullptr;
  uint32_t count = 0;
  // The password check reports the certificates of a file even where the load has no key to return
  // for them, so this is the way to see them.
  ASSERT_EQ(ca_->CheckKeyFilePassword(path.get(), nullptr, pwd.get(), &certificates, &count), S_OK);
  ASSERT_EQ(count, 2u);
  std::vector<Bytes> got;
  for (uint32_t i = 0; i < count; ++i) {
    got.push_back(catest::Vec(certificates[i]));
    WQBSTR_Free(certificates[i]);
  }
  free(certificates);
  // The vectors are compared as a whole, so the order of the certificates counts as well as their
  // content.
  EXPECT_EQ(got, (std::vector<Bytes>{DataFile("alice.der"), DataFile("ca.der")}));
}

TEST_F(KeyFiles, AFullyUsableCertificateReplacesOneWithAWarning) {
  const Loaded loaded = Load("kf_sign_then_wrap.p12");
  // Plain S_OK matters here: the remark about the certificate that was passed over must not
  // survive once a fully usable one has taken its place. ExpectAlice then shows by its bytes which
  // certificate was kept.
  ASSERT_EQ(loaded.result, S_OK);
  ASSERT_EQ(loaded.handles.size(), 1u);
  ExpectAlice(loaded, 0, "kf_sign_then_wrap.p12");
}

// A second wrapping certificate for alice's key, self-signed by OpenSSL.
Bytes SecondAliceCertificate(EVP_PKEY* key) {
  X509* cert = X509_new();
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 2);
  // Valid from a day ago until 30 days ahead, that is 30 * 86400 = 2,592,000 seconds, so the
  // certificate is current whenever the test runs.
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30 * 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Alice Again"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Key encipherment is what makes this certificate fully usable for wrapping, on a par with
  // alice.der. Without it the test would compare a good certificate with a poor one, and not two
  // equals.
  for (const auto& [nid, value] : {std::pair{NID_key_usage, "critical,keyEncipherment"},
                                   std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension made here is still this function's to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing has to come last, because the signature covers the names, the dates, the key and the
  // extensions set above.
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  // i2d_X509 returns a negative number on failure; that becomes an empty vector and not a huge
  // length.
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// A key file by OpenSSL: the key with its certificates in this order, 3DES
// for key and certificates, a SHA-1 MAC.
void WriteKeyFile(const std::string& path, EVP_PKEY* key, const std::vector<Bytes>& certificates) {
  std::vector<X509*> decoded;
  for (const Bytes& der : certificates) {
    const uint8_t* p = der.data();
    decoded.push_back(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  }
  // The stack only borrows the certificates. sk_X509_free below frees the stack and leaves its
  // elements alone, and the loop at the end frees each certificate exactly once through decoded.
  STACK_OF(X509)* more = sk_X509_new_null();
  for (size_t i = 1; i < decoded.size(); ++i) {
    sk_X509_push(more, decoded[i]);
  }
  const char* pass = "vyr-secret";
  // 2048 is the iteration count for the encryption. The -1 after it tells OpenSSL to leave out the
  // MAC, which the next call then adds with SHA-1 chosen explicitly and not by the library's
  // default.
  PKCS12* p12 = PKCS12_create(pass, nullptr, key, decoded[0], more, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                              NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, -1, 0);
  ASSERT_NE(p12, nullptr);
  ASSERT_EQ(PKCS12_set_mac(p12, pass, -1, nullptr, 0, 2048, EVP_sha1()), 1);
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12, &der);
  vyrtest::WriteFile(path, std::string(reinterpret_cast<const char*>(der), n > 0 ? n : 0));
  OPENSSL_free(der);
  PKCS12_free(p12);
  sk_X509_free(more);
  for (X509* x : decoded) {
    X509_free(x);
  }
}

// A registered key is handed out again only for the same certificate; of
// two fully usable certificates of one key in a file, the first stays.
TEST_F(KeyFiles, ReuseNeedsTheSameCertificateAndTheFirstUsableCertificateStays) {
  const Bytes pkcs8 = DataFile("alice_pkcs8.der");
  const uint8_t* p = pkcs8.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size()));
  ASSERT_NE(key, nullptr);
  const Bytes alice = DataFile("alice.der");
  const Bytes again = SecondAliceCertificate(key);
  vyrtest::TempDir dir;
  WriteKeyFile(dir / "again.p12", key, {again});
  WriteKeyFile(dir / "both.p12", key, {alice, again});
  WriteKeyFile(dir / "both_reversed.p12", key, {again, alice});
  EVP_PKEY_free(key);

  const Loaded first = Load("kf_3des.p12");
  ASSERT_EQ(first.handles.size(), 1u);
  Bstr pwd(WQBSTR_Alloc(kPassword));
  // Gives back a zero handle and no certificate unless the load produced exactly one key, so a
  // wrong count shows up as a failed comparison and not as a read outside the arrays. It also
  // passes null for the names, which a caller may leave out.
  auto load = [&](const std::string& path) {
    Bstr wide(WQBSTR_Alloc(catest::Wide(path).c_str()));
    uint64_t* handles = nullptr;
    uint32_t count = 0;
    WQBstr* certificates = nullptr;
    EXPECT_EQ(ca_->LoadKeyFile(wide.get(), nullptr, pwd.get(), &handles, &count, &certificates, nullptr), S_OK);
    std::pair<uint64_t, Bytes> out{count == 1 ? handles[0] : 0, count == 1 ? catest::Vec(certificates[0]) : Bytes()};
    for (uint32_t i = 0; i < count; ++i) {
      WQBSTR_Free(certificates[i]);
    }
    free(certificates);
    free(handles);
    return out;
  };
  // The same key under another certificate is a key of its own.
  const auto [againHandle, againCert] = load(dir / "again.p12");
  EXPECT_EQ(againCert, again);
  EXPECT_NE(againHandle, 0u);
  EXPECT_NE(againHandle, first.handles[0]);
  EXPECT_EQ(RegisteredKeys(), 2u);
  // Both usable: the first in the file's order wins, whichever it is.
  const auto [bothHandle, bothCert] = load(dir / "both.p12");
  EXPECT_EQ(bothCert, alice);
  EXPECT_EQ(bothHandle, first.handles[0]);
  const auto [reversedHandle, reversedCert] = load(dir / "both_reversed.p12");
  EXPECT_EQ(reversedCert, again);
  EXPECT_EQ(reversedHandle, againHandle);
  // Two registrations remain, alice's key under each of its two certificates. The files that hold
  // both certificates end up at one or the other and add nothing.
  EXPECT_EQ(RegisteredKeys(), 2u);
}

TEST_F(KeyFiles, SignOnlyObjectsCheckCertificatesForSignature) {
  // The sign-only flag is an argument of Initialize, so the object made by SetUp has to go first.
  // The same file gives no key to an ordinary object, as AFileWhoseEveryKeyIsRefusedLoadsNone
  // shows.
  Stop();
  Start(WQCA_INIT_SIGN_ONLY);
  const Loaded loaded = Load("kf_sign_only.p12");
  ASSERT_EQ(loaded.result, S_OK);
  ASSERT_EQ(loaded.handles.size(), 1u);
  EXPECT_EQ(loaded.certificates[0], DataFile("alice_sign.der"));
}

TEST_F(KeyFiles, InstalledGraceChecksDecideOnExpiredCertificates) {
  ASSERT_EQ(WQCA_SetCertChecks(&kGraceScript), S_OK);
  GraceScript::allow = 1;
  Loaded loaded = Load("kf_expired.p12");
  EXPECT_EQ(loaded.result, S_WQASN_CERT_NOT_VALID_ANYMORE);
  ASSERT_EQ(loaded.handles.size(), 1u);
  // An ordinary load asks with the private-use flag at 0. The call for private use further down
  // must ask with 1, and the script records which of them came last.
  EXPECT_EQ(GraceScript::lastPrivateUse, 0u);
  WQCAKeyInfo info{};
  ASSERT_EQ(ca_->GetKeyInfo(loaded.handles[0], &info), S_OK);
  EXPECT_EQ(info.certStatus, S_WQASN_CERT_NOT_VALID_ANYMORE);
  WQCA_ClearKeyInfo(&info);

  Bstr path(WQBSTR_Alloc(WidePath("kf_expired.p12").c_str())), pwd(WQBSTR_Alloc(kPassword));
  uint64_t* handles = nullptr;
  uint32_t count = 0;
  // The key is already registered from the first load, yet the checks run again for this one and
  // its remark comes back, along with the handle that exists already.
  EXPECT_EQ(ca_->LoadKeyFileForPrivateUse(path.get(), pwd.get(), &handles, &count), S_WQASN_CERT_NOT_VALID_ANYMORE);
  EXPECT_EQ(GraceScript::lastPrivateUse, 1u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(handles[0], loaded.handles[0]);
  free(handles);

  // Takes the accepted key out of the registry, so that the refusal below is decided by the checks
  // alone and not by a registration that is still there.
  ASSERT_EQ(ca_->ReleaseKey(loaded.handles[0]), S_OK);
  GraceScript::allow = 0;
  const Loaded refused = Load("kf_expired.p12");
  EXPECT_EQ(refused.result, S_WQASN_CERT_NOT_VALID_ANYMORE);
  EXPECT_TRUE(refused.handles.empty());
  EXPECT_EQ(WQCA_SetCertChecks(&kGraceScript), S_OK);
  // One empty slot is enough to refuse the whole table, and the refusal leaves the installed table
  // in force, which the last line checks by address.
  const WQCACertChecks incomplete = {GraceScript::Check, nullptr, GraceScript::Apply, GraceScript::Apply};
  EXPECT_EQ(WQCA_SetCertChecks(&incomplete), E_INVALIDARG);
  EXPECT_EQ(WQCA_GetCertChecks(), &kGraceScript);
}

TEST_F(KeyFiles, WrongPasswordsAndForeignFilesFail) {
  const struct {
    const char* file;
    const wchar_t* password;
    HRESULT expected;
  } cases[] = {
      {"kf_3des.p12", L"vyr-secreT", E_WQ_WRONG_KEYFILE_PASSWORD},
      {"kf_3des.p12", L"", E_WQ_WRONG_KEYFILE_PASSWORD},
      {"kf_two.p12", L"wrong", E_WQ_WRONG_KEYFILE_PASSWORD},
      {"kf_text.p12", kPassword, E_WQ_KEYFILE_NOT_KEYFILE},
      {"alice.der", kPassword, E_WQ_KEYFILE_NOT_KEYFILE},
      {"kf_pbes2.p12", kPassword, E_WQASN_UNSUPPORTED_ALGORITHM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The load and the pure password check must agree on the code for every row, so a caller may
    // test a password first and rely on getting the same answer from the load.
    EXPECT_EQ(Load(c.file, c.password).result, c.expected);
    Bstr path(WQBSTR_Alloc(WidePath(c.file).c_str())), pwd(WQBSTR_Alloc(c.password));
    WQBstr* certificates = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(ca_->CheckKeyFilePassword(path.get(), nullptr, pwd.get(), &certificates, &count), c.expected);
    EXPECT_EQ(certificates, nullptr);
  }
  // Without a MAC a wrong password shows when the key does not decrypt.
  EXPECT_TRUE(FAILED(Load("kf_nomac.p12", L"wrong").result));
  EXPECT_TRUE(FAILED(Load("missing.p12").result));
  EXPECT_EQ(RegisteredKeys(), 0u);
}

TEST_F(KeyFiles, ArgumentsAreChecked) {
  Bstr path(WQBSTR_Alloc(WidePath("kf_3des.p12").c_str())), pwd(WQBSTR_Alloc(kPassword));
  // Only its address is used, as a non-null value for the argument that has to be null; the number
  // in it means nothing.
  int reserved = 0;
  WQBstr* certificates = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(ca_->LoadKeyFile(nullptr, nullptr, pwd.get(), nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
  // A reserved argument in use is answered with E_NOTIMPL, which keeps it apart from a missing
  // path, password or result pointer, all of which give E_INVALIDARG.
  EXPECT_EQ(ca_->LoadKeyFile(path.get(), &reserved, pwd.get(), nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(ca_->LoadKeyFile(path.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(ca_->LoadKeyFileForPrivateUse(nullptr, pwd.get(), nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(ca_->CheckKeyFilePassword(path.get(), nullptr, pwd.get(), nullptr, &count), E_INVALIDARG);
  EXPECT_EQ(ca_->CheckKeyFilePassword(path.get(), nullptr, pwd.get(), &certificates, nullptr), E_INVALIDARG);
  EXPECT_EQ(ca_->CheckKeyFilePassword(path.get(), &reserved, pwd.get(), &certificates, &count), E_NOTIMPL);
  // No out arrays at all: the key is still registered.
  EXPECT_EQ(ca_->LoadKeyFile(path.get(), nullptr, pwd.get(), nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(RegisteredKeys(), 1u);
}

TEST_F(KeyFiles, OpenKeyFileDecodesTheCallersReader) {
  const Bytes bytes = DataFile("kf_two.p12");
  // The blob stays this test's property and has to live as long as the reader attached to it: at
  // the end the reader is released first and the blob freed after it.
  WQBstr blob = catest::Blob(bytes);
  iP12Api* reader = nullptr;
  ASSERT_EQ(CP12Api::CreateInstance(&reader), S_OK);
  ASSERT_EQ(reader->Attach(&blob), S_OK);
  WQComPtr<iWQCALocalApi> local;
  ASSERT_EQ(ca_->QueryInterface(IID_iWQCALocalApi, local.PutVoid()), S_OK);
  Bstr wrong(WQBSTR_Alloc(L"wrong")), pwd(WQBSTR_Alloc(kPassword));
  int reserved = 0;
  EXPECT_EQ(local->OpenKeyFile(reader, &reserved, pwd.get()), E_NOTIMPL);
  EXPECT_EQ(local->OpenKeyFile(nullptr, nullptr, pwd.get()), E_INVALIDARG);
  // The right password is tried next on the same reader, so a failed attempt must leave the reader
  // in a state from which it can still be opened.
  EXPECT_EQ(local->OpenKeyFile(reader, nullptr, wrong.get()), E_WQ_WRONG_KEYFILE_PASSWORD);
  ASSERT_EQ(local->OpenKeyFile(reader, nullptr, pwd.get()), S_OK);
  WQBstr* certificates = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(reader->GetCertificates(&certificates, &count), S_OK);
  std::vector<Bytes> got;
  for (uint32_t i = 0; i < count; ++i) {
    got.push_back(catest::Vec(certificates[i]));
    WQBSTR_Free(certificates[i]);
  }
  free(certificates);
  EXPECT_EQ(got, (std::vector<Bytes>{DataFile("ca.der"), DataFile("bob.der"), DataFile("alice.der")}));
  // Nothing registered, and the reader kept no key.
  EXPECT_EQ(RegisteredKeys(), 0u);
  WQP12RsaKey* keys = nullptr;
  // Set to a value that cannot be right, so the 0 expected below must have been written by the
  // call.
  count = 9;
  EXPECT_EQ(reader->GetPrivateKeys(&keys, &count), S_OK);
  EXPECT_EQ(count, 0u);
  WQP12_FreeRsaKeys(keys, count);
  reader->Release();
  WQBSTR_Free(blob);
}

// A provider that only counts the iterations it is asked to run.
struct CountingProvider {
  // The provider table takes plain functions, so the sum is kept in a static member. It has to be
  // reset before a run, as the iteration test does.
  static inline uint64_t rounds = 0;
  // Answers with a MAC of zero bytes, which is why the iteration test passes 20 zero bytes as the
  // expected value and a permitted MAC verifies.
  static HRESULT Mac(uint32_t, WQCC_KeyHandle, const uint8_t*, uint32_t, uint32_t iterations, const uint8_t*,
                     uint32_t, uint8_t* mac, uint32_t macLength) {
    rounds += iterations;
    memset(mac, 0, macLength);
    return S_OK;
  }
  // The PKCS #12 derivation yields 20 bytes per SHA-1 block and runs the full count for each. A
  // 24-byte key needs (24 + 19) / 20 = 2 blocks, an IV one more, so 3 times the count; a 5-byte
  // key with an IV costs 2 times. The cast comes first because the product can exceed 32 bits.
  static HRESULT Derive(uint32_t, WQCC_KeyHandle, const uint8_t*, uint32_t, uint32_t iterations, uint32_t,
                        uint32_t keyLength, WQCC_KeyHandle* key, uint8_t*, uint32_t ivLength) {
    rounds += static_cast<uint64_t>(iterations) * ((keyLength + 19) / 20 + (ivLength != 0 ? 1 : 0));
    *key = 1;
    return S_OK;
  }
  // Passes the input through unchanged, so no padding can fail and the result of a decryption step
  // depends on the iteration limits alone.
  static HRESULT Decrypt(uint32_t, WQCC_KeyHandle, const uint8_t*, uint32_t, const uint8_t* in, uint32_t inLength,
                         uint8_t* out, uint32_t* outLength) {
    memcpy(out, in, inLength);
    *outLength = inLength;
    return S_OK;
  }
  static HRESULT Destroy(WQCC_KeyHandle) { return S_OK; }
};

// The sanitizer's free hook sees a block before it goes back: the one the
// test watches must hold only zero bytes by then.
struct WipeWatch {
  // Null switches the watch off. The hook runs for every free in the process, so everything but
  // this one address has to be ignored. The volatile reads keep the compiler from treating bytes
  // of a dying block as unimportant.
  static inline const volatile uint8_t* block = nullptr;
  static inline size_t skip = 0;  // bytes at the start that need not be wiped
  static inline size_t length = 0;
  static inline int freed = 0;
  static inline bool wiped = false;
  // The sanitizer installs both hooks as a pair; allocations are of no interest, so this one does
  // nothing.
  static void OnMalloc(const volatile void*, size_t) {}
  static void OnFree(const volatile void* pointer) {
    if (block == nullptr || pointer != block) {
      return;
    }
    ++freed;
    // Starts from true on each matching free and drops to false at the first byte that is not
    // zero. The range runs from skip to length, which leaves out the length word at the front.
    wiped = true;
    for (size_t i = skip; i < length; ++i) {
      wiped = wiped && block[i] == 0;
    }
  }
};

#if VYR_FREE_HOOKS
// Installed before main, while the process has one thread.
const bool kWipeWatchInstalled =
    __sanitizer_install_malloc_and_free_hooks(WipeWatch::OnMalloc, WipeWatch::OnFree) != 0;
#endif

TEST(KeyFileWipe, ThePrivateExponentIsWipedBeforeItIsFreed) {
#if VYR_FREE_HOOKS
  ASSERT_TRUE(kWipeWatchInstalled);
  auto* key = new WQPfxKey();
  // The fill is not zero, so any byte that was not overwritten before the free is noticed.
  const Bytes exponent(256, 0x5A);
  key->modulus = WQBSTR_AllocBytes(exponent.data(), 256);
  key->privateExponent = WQBSTR_AllocBytes(exponent.data(), 256);
  // The counted buffer's block: its length word, then the bytes.
  WipeWatch::block = reinterpret_cast<const volatile uint8_t*>(key->privateExponent) - sizeof(uint32_t);
  WipeWatch::skip = sizeof(uint32_t);
  WipeWatch::length = sizeof(uint32_t) + 256;
  WipeWatch::freed = 0;
  WQPfx_DestroyKey(key);
  // Switched off before the checks: the memory may be handed out again, and a later free at the
  // same address must not count as a second one.
  WipeWatch::block = nullptr;
  EXPECT_EQ(WipeWatch::freed, 1);
  EXPECT_TRUE(WipeWatch::wiped);
#else
  GTEST_SKIP() << "needs the sanitizer's free hook";
#endif
}

TEST(KeyFileIterations, CountsAboveTheCapOrBeyondTheFilesShareAreRefusedBeforeAnyWork) {
  // The refusal's words come from the catalogue.
  ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", catest::Wide(vyrtest::BuiltEnglishCatalogue()).c_str(), g_WQSystemErrorTexts,
                              nullptr),
            S_OK);
  // The destructor closes the catalogue on every way out, including the early return of a failed
  // ASSERT.
  struct CloseCatalogue {
    ~CloseCatalogue() { WQRES_CloseCatalog(); }
  } closeCatalogue;
  // The entries not set below stay null, so the steps must get by with these four functions.
  WQCryptoProviderTable provider{};
  provider.PasswordMac = CountingProvider::Mac;
  provider.DeriveKeyFromPassword = CountingProvider::Derive;
  provider.Decrypt = CountingProvider::Decrypt;
  provider.DestroyKey = CountingProvider::Destroy;
  CountingProvider::rounds = 0;
  CWQCA_Pfx* pfx = nullptr;
  ASSERT_EQ(CWQCA_Pfx::Create(&provider, 0, &pfx), S_OK);
  constexpr uint64_t kCap = WQPFX_MAX_ITERATIONS;
  // The limits the table of steps builds on: the cap for one count lies within what the provider
  // accepts, and a whole file may use six times that cap. If either constant changes, the build
  // stops here and the steps need new numbers.
  static_assert(WQPFX_MAX_ITERATIONS <= WQCC_MAX_ITERATION_COUNT);
  static_assert(WQPFX_MAX_FILE_ROUNDS == 6 * kCap);
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Bstr expected(Bytes(20, 0));
  // Each step: a MAC (key length 0) or a decryption with its key length,
  // whether the IV is derived, and the count; the rounds that ran after it.
  const struct {
    const char* what;
    uint8_t keyLength;
    bool iv;
    uint64_t iterations;
    HRESULT result;
    uint64_t roundsAfter;
  } steps[] = {
      {"mac above the cap", 0, false, kCap + 1, E_WQASN_INVALID_ALGORITHM_PARAMS, 0},
      {"mac of 2^31-1", 0, false, INT32_MAX, E_WQASN_INVALID_ALGORITHM_PARAMS, 0},
      {"mac of 0", 0, false, 0, E_WQASN_INVALID_ALGORITHM_PARAMS, 0},
      {"mac at the cap", 0, false, kCap, S_OK, kCap},
      {"3DES key and IV at the cap", 24, true, kCap, S_OK, kCap * 4},
      {"3DES again, beyond the file's share", 24, true, kCap, E_WQASN_INVALID_ALGORITHM_PARAMS, kCap * 4},
      {"RC2-40 key and IV using up the share", 5, true, kCap, S_OK, kCap * 6},
      {"one more round", 5, false, 1, E_WQASN_INVALID_ALGORITHM_PARAMS, kCap * 6},
      {"decryption above the cap", 5, false, 0x100000000ull - 1, E_WQASN_INVALID_ALGORITHM_PARAMS, kCap * 6},
  };
  // One object runs all steps, so the rounds add up: the MAC uses 1 cap, the 3DES step 3 more,
  // total 4. Another 3 would make 7 and is refused without being charged, so the RC2 step still
  // fits with 2 and reaches 6. After that a single round is too many. An unchanged sum after a
  // refusal shows that no work was begun.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    HRESULT hr = E_FAIL;
    if (step.keyLength == 0) {
      // VerifyMac takes a signed count, hence the cast; the largest MAC count in the table is
      // INT32_MAX, so none of them changes sign.
      hr = pfx->VerifyMac(WQP12_MECH_SHA1_PBA_HMAC, nullptr, static_cast<int32_t>(step.iterations), expected.get(),
                          data, sizeof data);
    } else {
      WQP12PbeParams params{};
      params.kdfMechanism = WQP12_MECH_SHA1_PBE;
      // The mechanism matters here for whether an IV is derived, which costs one more block of
      // rounds. CountingProvider ignores the value, so it need not be the cipher named in the
      // step's text.
      params.cipherMechanism = step.iv ? WQP12_MECH_DES_CBC_PAD : WQP12_MECH_RC4_STREAM;
      params.keyLength = step.keyLength;
      params.iterations = static_cast<uint32_t>(step.iterations);
      // Remains null when the step is refused, and free accepts null, so both outcomes share the
      // same clean-up.
      uint8_t* plain = nullptr;
      int32_t plainLength = 0;
      hr = pfx->DecryptContent(&params, data, sizeof data, &plain, &plainLength);
      free(plain);
    }
    EXPECT_EQ(hr, step.result);
    EXPECT_EQ(CountingProvider::rounds, step.roundsAfter);
    if (FAILED(hr)) {
      // The refusal names the count it refused.
      wchar_t* subject = WQERR_TakeFailureSubject(hr);
      ASSERT_NE(subject, nullptr);
      // The number is compared in the form the callee was given: signed for a MAC, unsigned for a
      // decryption, so that 0x100000000 - 1 has to appear as 4294967295 and not as -1.
      EXPECT_NE(std::wstring(subject).find(std::to_wstring(static_cast<int64_t>(
                    step.keyLength == 0 ? static_cast<int32_t>(step.iterations) : step.iterations))),
                std::wstring::npos)
          << subject;
      free(subject);
    }
  }
  pfx->Release();
}

}  // namespace

namespace {

constexpr uint32_t kAesCbcPad = 102;

// AES-256-CBC with padding by OpenSSL.
Bytes OpenSslEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  // Padding adds between 1 and 16 bytes: 8 bytes grow to 16, and 16 bytes to 32. Plain size plus
  // 16 therefore covers every input.
  Bytes out(plain.size() + 16);
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Takes over the object and the helpers of KeyFiles for keys that arrive as bytes and not as a key
// file, so both ways can be judged by the same unwrapping check.
class KeyImports : public KeyFiles {
 protected:
  // The key is encrypted under 32 bytes of 0x42 whatever keyBytes holds, so a caller who expects
  // success has to pass those same bytes. keyBytes needs at least 32 of them, since the length is
  // fixed in the import call. The handle returned is 0 if the import wrote none.
  uint64_t Import(const Bytes& plain, const Bytes& keyBytes, HRESULT expected) {
    const Bytes iv(16, 0x3C);
    WQCC_KeyHandle key = 0;
    EXPECT_EQ(Object()->Provider().ImportSecretKey(0x20000003, keyBytes.data(), 32, &key), S_OK);
    Bstr ivBlob(iv), encrypted(OpenSslEncrypt(Bytes(32, 0x42), iv, plain));
    uint64_t handle = 0;
    EXPECT_EQ(ca_->ImportEncryptedRsaKey(kAesCbcPad, ivBlob.get(), key, encrypted.get(), &handle), expected);
    // Goes away before the imported key is used: the registered RSA key must work without the AES
    // key it arrived under.
    Object()->Provider().DestroyKey(key);
    return handle;
  }
  HRESULT ImportPair(const std::string& key, const std::string& certificate, uint64_t* handle) {
    Bstr k(DataFile(key)), c(DataFile(certificate));
    return static_cast<IWQCA5_MOB*>(Object())->ImportKeyPair(k.get(), c.get(), 0, handle);
  }
};

TEST_F(KeyImports, AnEncryptedPkcs1KeyFromOpenSslIsRegistered) {
  const uint64_t handle = Import(DataFile("alice_pkcs1.der"), Bytes(32, 0x42), S_OK);
  WQCAKeyInfo info{};
  ASSERT_EQ(ca_->GetKeyInfo(handle, &info), S_OK);
  EXPECT_EQ(Bytes(info.keyId, info.keyId + 16), OpenSslKeyId(DataFile("alice.der")));
  EXPECT_EQ(info.keyClass, 2u);
  EXPECT_EQ(info.origin, 2u);
  // This import carries no certificate, so the key id can come from the key itself alone; it must
  // still equal the one OpenSSL's reading of alice's certificate gives.
  EXPECT_EQ(info.certificate, nullptr);
  WQCA_ClearKeyInfo(&info);
  EXPECT_TRUE(Unwraps(handle, DataFile("alice.der")));
  EXPECT_FALSE(Unwraps(handle, DataFile("bob.der")));
}

TEST_F(KeyImports, AKeyThatIsNoPkcs1KeyOrDoesNotDecryptIsNotRegistered) {
  // A PKCS #8 PrivateKeyInfo in place of the RSAPrivateKey, and the right
  // key under another AES key.
  Import(DataFile("alice_pkcs8.der"), Bytes(32, 0x42), E_WQASN_INVALID_FILE);
  const Bytes iv(16, 0x3C);
  WQCC_KeyHandle other = 0;
  // Differs from the 0x42 bytes the key is encrypted under. The outcome is only required to be a
  // failure, since a wrong AES key may show in the padding or in the decoding after it.
  const Bytes otherBytes(32, 0x43);
  ASSERT_EQ(Object()->Provider().ImportSecretKey(0x20000003, otherBytes.data(), 32, &other), S_OK);
  Bstr ivBlob(iv), encrypted(OpenSslEncrypt(Bytes(32, 0x42), iv, DataFile("alice_pkcs1.der")));
  uint64_t handle = 0;
  EXPECT_TRUE(FAILED(ca_->ImportEncryptedRsaKey(kAesCbcPad, ivBlob.get(), other, encrypted.get(), &handle)));
  EXPECT_EQ(ca_->ImportEncryptedRsaKey(kAesCbcPad, ivBlob.get(), other, nullptr, &handle), E_INVALIDARG);
  EXPECT_EQ(ca_->ImportEncryptedRsaKey(kAesCbcPad, ivBlob.get(), other, encrypted.get(), nullptr), E_INVALIDARG);
  EXPECT_EQ(ca_->ImportEncryptedRsaKey(kAesCbcPad, ivBlob.get(), 0, encrypted.get(), &handle), E_INVALIDARG);
  // An unknown mechanism has a code of its own, apart from the E_INVALIDARG that the missing key,
  // data and result pointer above give.
  EXPECT_EQ(ca_->ImportEncryptedRsaKey(9999, ivBlob.get(), other, encrypted.get(), &handle),
            E_WQ_CRYPTO_MECH_INVALID);
  Object()->Provider().DestroyKey(other);
  EXPECT_EQ(RegisteredKeys(), 0u);
}

TEST_F(KeyImports, AGeneratedKeyPairComesBackThroughTheImport) {
  const Bytes keyBytes(32, 0x42), iv(16, 0x3C);
  WQCC_KeyHandle key = 0;
  ASSERT_EQ(Object()->Provider().ImportSecretKey(0x20000003, keyBytes.data(), 32, &key), S_OK);
  // The bytes 01 00 01 are the exponent 65537, highest byte first.
  Bstr exponent(Bytes{1, 0, 1}), ivBlob(iv), publicKey, encrypted;
  uint8_t generatedId[16] = {};
  ASSERT_EQ(ca_->GenerateRsaKeyPair(1024, exponent.get(), kAesCbcPad, ivBlob.get(), key, publicKey.put(),
                                    encrypted.put(), generatedId),
            S_OK);
  uint64_t handle = 0;
  // Must use the mechanism, the IV and the AES key that the generation was given; the encrypted
  // key pair is passed on exactly as it came out.
  ASSERT_EQ(ca_->ImportEncryptedRsaKey(kAesCbcPad, ivBlob.get(), key, encrypted.get(), &handle), S_OK);
  uint8_t id[16] = {};
  ASSERT_EQ(ca_->GetKeyId(handle, id), S_OK);
  // Generation and import each report an id for the pair. Equal ids show that the imported private
  // key is the one generated, although no certificate is there to compare with.
  EXPECT_EQ(Bytes(id, id + 16), Bytes(generatedId, generatedId + 16));
  Object()->Provider().DestroyKey(key);
}

TEST_F(KeyImports, AKeyPairWithItsCertificateIsRegistered) {
  uint64_t handle = 0;
  ASSERT_EQ(ImportPair("alice_pkcs8.der", "alice.der", &handle), S_OK);
  WQCAKeyInfo info{};
  ASSERT_EQ(ca_->GetKeyInfo(handle, &info), S_OK);
  EXPECT_EQ(catest::Vec(info.certificate), DataFile("alice.der"));
  EXPECT_NE(std::wstring(info.label).find(L"Alice Wrap"), std::wstring::npos);
  // No file stands behind this key, so there is no source name; the label above comes from the
  // certificate passed along with it.
  EXPECT_EQ(info.sourceName, nullptr);
  EXPECT_EQ(Bytes(info.keyId, info.keyId + 16), OpenSslKeyId(DataFile("alice.der")));
  WQCA_ClearKeyInfo(&info);
  EXPECT_TRUE(Unwraps(handle, DataFile("alice.der")));
}

TEST_F(KeyImports, AKeyPairIsRefusedWithACertificateItCannotUse) {
  const struct {
    const char* certificate;
    HRESULT expected;
  } cases[] = {{"bob.der", E_INVALIDARG},  // another key's
               {"alice_sign.der", E_WQ_KEY_CANNOT_WRAP},
               {"alice_expired.der", E_WQ_KEY_CANNOT_WRAP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certificate);
    // A recognisable value, to show that a refused import leaves the caller's variable as it was
    // and does not clear it.
    uint64_t handle = 0x1234;
    EXPECT_EQ(ImportPair("alice_pkcs8.der", c.certificate, &handle), c.expected);
    EXPECT_EQ(handle, 0x1234u);
  }
  uint64_t handle = 0;
  // The two imports expect opposite wrappings: this one wants PKCS #8 and refuses the bare PKCS #1
  // key, while ImportEncryptedRsaKey takes PKCS #1 and refuses PKCS #8.
  EXPECT_TRUE(FAILED(ImportPair("alice_pkcs1.der", "alice.der", &handle)));
  Bstr c(DataFile("alice.der"));
  EXPECT_EQ(static_cast<IWQCA5_MOB*>(Object())->ImportKeyPair(nullptr, c.get(), 0, &handle), E_INVALIDARG);
  EXPECT_EQ(RegisteredKeys(), 0u);
}

TEST_F(KeyImports, KeyCertificatesAreCheckedForUsageGraceAndTrust) {
  Bstr alice(DataFile("alice.der"));
  Bstr name;
  WQFileTime notBefore = 0, notAfter = 0;
  uint8_t id[16] = {};
  ASSERT_EQ(Object()->CheckKeyCertificate(alice.get(), 0, name.put(), &notBefore, &notAfter, id), S_OK);
  EXPECT_NE(std::wstring(name.get()).find(L"Alice Wrap"), std::wstring::npos);
  EXPECT_EQ(Bytes(id, id + 16), OpenSslKeyId(DataFile("alice.der")));
  WQFileTime now = 0;
  WQTIME_GetSystemTimeAsFileTime(&now);
  EXPECT_LT(notBefore, now);
  EXPECT_GT(notAfter, now);
  // Without outs only the verdict.
  EXPECT_EQ(Object()->CheckKeyCertificate(alice.get(), 0, nullptr, &notBefore, &notAfter, nullptr), S_OK);

  // The junk is a SEQUENCE with a correct length of 3, but the element inside it announces 2
  // content bytes where only 1 is left. The outer frame alone would pass, so the decoder has to
  // look inside.
  Bstr sign(DataFile("alice_sign.der")), expired(DataFile("alice_expired.der")), junk(Bytes{0x30, 0x03, 1, 2, 3});
  // The direct check answers E_FAIL for an unsuitable certificate, where ImportKeyPair answers
  // E_WQ_KEY_CANNOT_WRAP for the same one. A caller cannot treat the two codes as one.
  EXPECT_EQ(Object()->CheckKeyCertificate(sign.get(), 0, name.put(), &notBefore, &notAfter, id), E_FAIL);
  // The first call filled this variable with alice's name; after a refusal it must read null, so
  // no name of another certificate is left behind.
  EXPECT_EQ(name.get(), nullptr);
  EXPECT_EQ(Object()->CheckKeyCertificate(expired.get(), 0, nullptr, &notBefore, &notAfter, nullptr), E_FAIL);
  EXPECT_EQ(Object()->CheckKeyCertificate(junk.get(), 0, nullptr, &notBefore, &notAfter, nullptr),
            E_WQASN_INVALID_FILE);
  // Tolerated by the grace policy: usable with its remark.
  ASSERT_EQ(WQCA_SetCertChecks(&kGraceScript), S_OK);
  GraceScript::allow = 1;
  EXPECT_EQ(Object()->CheckKeyCertificate(expired.get(), 1, nullptr, &notBefore, &notAfter, nullptr),
            S_WQASN_CERT_NOT_VALID_ANYMORE);
  EXPECT_EQ(GraceScript::lastPrivateUse, 1u);
  // The dates are delivered for a tolerated certificate too, so the caller can show since when it
  // has expired.
  EXPECT_LT(notAfter, now);
}

TEST_F(KeyImports, AContainerKeyIsFoundByKindAndName) {
  auto* key = new WQCAContainerKey();
  key->containerKind = 1;
  // A heap copy, because the registered record keeps this container key after the test has let go
  // of it; the test deletes neither of the two objects itself.
  key->name = wcsdup(L"box");
  auto* record = new WQCAKeyRecord();
  record->kind = 3;
  record->form = 1;
  record->origin = 4;
  record->containerKey = key;
  uint64_t handle = 0;
  ASSERT_EQ(Object()->RegisterKeyRecord(record, WQCA_SERIES_CONTAINER, &handle), S_OK);
  const struct {
    uint32_t kind;
    const wchar_t* name;
    int32_t loaded;
  } cases[] = {{1, L"box", 1}, {2, L"box", 0}, {1, L"boX", 0}, {1, L"bo", 0}, {1, nullptr, 0}};
  for (const auto& c : cases) {
    WQCAContainerKey probe;
    probe.containerKind = c.kind;
    // The probe just points at the literal, and the cast is there because the field is not const.
    // Nothing may free or change the name through the probe.
    probe.name = const_cast<wchar_t*>(c.name);
    EXPECT_EQ(Object()->IsContainerKeyLoaded(&probe), c.loaded) << c.kind;
  }
  EXPECT_EQ(Object()->IsContainerKeyLoaded(nullptr), 0);
  ASSERT_EQ(ca_->ReleaseKey(handle), S_OK);
  WQCAContainerKey probe;
  probe.containerKind = 1;
  probe.name = const_cast<wchar_t*>(L"box");
  EXPECT_EQ(Object()->IsContainerKeyLoaded(&probe), 0);
}

}  // namespace

// --- lock-out of key-file passwords ---------------------------------------------------------

namespace {

// Starts the fixture below a second time, in a sandbox. Inside it this test skips itself, or it
// would start another sandbox in turn.
TEST(KeyFileLockout, RunsInsideTheSandbox) {
  if (catest::InSandbox()) {
    GTEST_SKIP() << "runs outside the sandbox only";
  }
  catest::RunInSandbox("KeyFileLockoutInSandbox.*", "00112233445566778899aabbccddeeff");
}

// The failure times are record-protected: these run inside the sandbox.
class KeyFileLockoutInSandbox : public KeyFiles {
 protected:
  static constexpr uint32_t kSwitch = 14;   // a boolean policy of the table
  static constexpr uint32_t kSettings = 2;  // a string policy of the table
  void SetUp() override {
    if (!catest::InSandbox()) {
      // The skip leaves SetUp before the base class makes an object. TearDown runs all the same
      // and copes with that, because Stop accepts a null ca_.
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    // Cipher, policy numbers, policy values and failure store are all in place before the base
    // SetUp creates the object, so its first password check already finds them.
    WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher());
    WQCA_SetLockoutPolicies(kSwitch, kSettings);
    ASSERT_EQ(WQPOL_SetOverrideBool(kSwitch, 1), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideString(kSettings, L"MaxFailure=2;Period=60;MinLock=60;"), S_OK);
    CWQPasswordFailureTracker preparer;
    ASSERT_EQ(preparer.PrepareStore(), S_OK);
    KeyFiles::SetUp();
  }
  void TearDown() override {
    KeyFiles::TearDown();
    WQCA_SetLockoutPolicies(0, 0);
  }
  // Runs the password check and throws the certificates away, since only the code matters here.
  // The extra null test lets a refused check pass through the same clean-up.
  HRESULT Check(const wchar_t* password, const std::string& file = "kf_3des.p12") {
    Bstr path(WQBSTR_Alloc(WidePath(file).c_str())), pwd(WQBSTR_Alloc(password));
    WQBstr* certificates = nullptr;
    uint32_t count = 0;
    const HRESULT hr = ca_->CheckKeyFilePassword(path.get(), nullptr, pwd.get(), &certificates, &count);
    for (uint32_t i = 0; i < count && certificates != nullptr; ++i) {
      WQBSTR_Free(certificates[i]);
    }
    free(certificates);
    return hr;
  }
  HRESULT Open(const wchar_t* password) {
    WQBstr blob = catest::Blob(DataFile("kf_3des.p12"));
    WQComPtr<iP12Api> reader;
    EXPECT_EQ(CP12Api::CreateInstance(reader.Put()), S_OK);
    EXPECT_EQ(reader->Attach(&blob), S_OK);
    WQComPtr<iWQCALocalApi> local;
    EXPECT_EQ(ca_->QueryInterface(IID_iWQCALocalApi, local.PutVoid()), S_OK);
    Bstr pwd(WQBSTR_Alloc(password));
    const HRESULT hr = local->OpenKeyFile(reader.Get(), nullptr, pwd.get());
    // The reader goes before the blob it is attached to is freed.
    reader.Reset();
    WQBSTR_Free(blob);
    return hr;
  }

  // As members these are built before SetUp and destroyed after TearDown, so they enclose every
  // policy and registry change a test makes.
  catest::PolicyScope policies_;
  catest::RegistryScope registry_;
};

TEST_F(KeyFileLockoutInSandbox, WrongKeyFilePasswordsCountUntilLoadingIsLockedOut) {
  // Opening a caller's reader never counts.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Open(L"wrong"), E_WQ_WRONG_KEYFILE_PASSWORD);
  }
  // If the three failed openings above had been counted, the limit of two would already be passed
  // and this load would be refused.
  EXPECT_EQ(Load("kf_3des.p12").result, S_OK);
  // Loads and checks do: two failures are allowed, the third locks.
  EXPECT_EQ(Load("kf_3des.p12", L"wrong").result, E_WQ_WRONG_KEYFILE_PASSWORD);
  EXPECT_EQ(Check(L"wrong"), E_WQ_WRONG_KEYFILE_PASSWORD);
  // The right password succeeds in between but does not start the count afresh: the next failure
  // is still the third.
  EXPECT_EQ(Check(kPassword), S_OK);
  // The failure that trips the lock still reports a wrong password. From the next call on the lock
  // answers, even for the right password.
  EXPECT_EQ(Load("kf_3des.p12", L"wrong").result, E_WQ_WRONG_KEYFILE_PASSWORD);
  EXPECT_EQ(Load("kf_3des.p12").result, E_WQCA_PASSWORD_LOCKED_OUT);
  EXPECT_EQ(Check(kPassword), E_WQCA_PASSWORD_LOCKED_OUT);
  // Locked out before the file is read.
  EXPECT_EQ(Load("missing.p12").result, E_WQCA_PASSWORD_LOCKED_OUT);
  // A reader the caller opens is not subject to the lock-out.
  EXPECT_EQ(Open(kPassword), S_OK);
}

}  // namespace

// --- the trust check of loaded keys ---------------------------------------------------------

namespace {

constexpr uint32_t kUserKeyTrustControl = 35;
constexpr uint32_t kDisableCertChainControl = 82;

// What the scripted trust engine answers: the certificates it does not
// trust, with the error flags of their verdict.
struct TrustScript {
  // The object under test creates its trust objects itself, so a test cannot reach them and steers
  // them through these static members. KeyTrust::SetUp sets all three anew for each test.
  static inline std::vector<Bytes> untrusted;
  static inline uint32_t errorFlags = 0;
  static inline uint32_t added = 0;
};

class CScriptTrustResult final : public CWQInternalComRootTpl<CScriptTrustResult>, public virtual iWQTrustResult {
 public:
  using Interfaces = WQInterfaces<CScriptTrustResult, iWQTrustResult>;
  uint32_t status = WQTRUST_STATUS_TRUSTED;
  HRESULT GetResult() override { return S_OK; }
  HRESULT GetStatus(uint32_t* s) override {
    *s = status;
    return S_OK;
  }
  HRESULT GetMessage(wchar_t** text, uint32_t) override {
    *text = nullptr;
    return E_NOTIMPL;
  }
  // The scripted flags belong to a negative verdict only; a trusted certificate reports none,
  // whatever the script says.
  HRESULT GetErrorFlags(uint32_t* flags) override {
    *flags = status == WQTRUST_STATUS_NOT_TRUSTED ? TrustScript::errorFlags : 0;
    return S_OK;
  }
  HRESULT GetInfoFlags(uint32_t* flags) override {
    *flags = 0;
    return S_OK;
  }
  HRESULT GetDetail(uint32_t* detail) override {
    *detail = 0;
    return S_OK;
  }
};

class CScriptTrust final : public CWQInternalComRootTpl<CScriptTrust>, public virtual iWQTrust {
 public:
  using Interfaces = WQInterfaces<CScriptTrust, iWQTrust>;
  HRESULT Init() override { return S_OK; }
  HRESULT NoOperation() override { return S_OK; }
  HRESULT SetOptions(const WQTrustOptions*) override { return S_OK; }
  HRESULT GetOptions(WQTrustOptions*) override { return E_NOTIMPL; }
  HRESULT AddTrustedRootDigest(uint32_t, const uint8_t*, uint32_t) override { return S_OK; }
  HRESULT AddAcceptedExtendedKeyUsage(const wchar_t*) override { return S_OK; }
  // Counts the certificates handed over for chain building. A count of 0 thus proves that a load
  // fed no certificate to a trust check at all.
  HRESULT AddCertificate(const WQBstr) override {
    ++TrustScript::added;
    return S_OK;
  }
  HRESULT EvaluateWithCallback(const WQBstr, const WQTrustOptions*, WQTrustCallback, uint64_t, uint64_t, uint32_t*,
                               uint32_t) override {
    return E_NOTIMPL;
  }
  HRESULT EvaluateAndRespond(const WQBstr, const WQTrustOptions*, iWQTrustResponse*, uint64_t, uint32_t* number,
                             uint32_t) override {
    *number = 1;
    return S_OK;  // the answer never comes: the key stays under evaluation
  }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT CancelRequest(uint32_t) override { return S_OK; }
  void Reserved16() override {}
  // Everything is trusted unless its complete bytes are on the script's list. The result is given
  // out with one reference, which the caller has to release.
  HRESULT Evaluate(const WQBstr certificate, const WQTrustOptions*, iWQTrustResult** result, uint32_t) override {
    auto* made = new CScriptTrustResult();
    made->AddRef();
    for (const Bytes& b : TrustScript::untrusted) {
      if (catest::Vec(certificate) == b) {
        made->status = WQTRUST_STATUS_NOT_TRUSTED;
      }
    }
    *result = made;
    return S_OK;
  }
};

// A crypto access object whose trust objects follow the script.
class CScriptTrustCA final : public virtual CWQCA, public virtual CWQInternalComRootTpl<CScriptTrustCA> {
 public:
  using Interfaces = WQInterfaces<CScriptTrustCA, IWQCA, IWQCA2, iWQCALocalApi, iWQTrustResponse>;
  HRESULT QueryOwnInterface(REFIID iid, void** out) override { return QueryInterface(iid, out); }
  // The point where the script gets in: whenever the object wants a trust engine, it receives the
  // scripted one, with a reference of its own.
  HRESULT CreateTrustObject(iWQTrust** out, uint32_t) override {
    auto* trust = new CScriptTrust();
    trust->AddRef();
    *out = trust;
    return S_OK;
  }
  HRESULT ApplyTrustPolicies(iWQTrust*, uint32_t) override { return E_NOTIMPL; }
  uint32_t OnKeyContainerEvent() override { return 0; }
  int32_t IsLateTokenInit() override { return 1; }
  uint32_t KeepsContainerKeys() override { return 0; }
  int32_t IsRecoveryAccessAllowed() override { return 0; }
  int32_t IsPolicyExemptAccess(uint32_t) override { return 0; }
  int32_t IsRestrictedAccess(uint32_t) override { return 0; }
  int32_t IsRecoveryAccess(uint32_t) override { return 0; }
  HRESULT OnKeyTimer() override { return E_NOTIMPL; }
};

class KeyTrust : public KeyFiles {
 protected:
  // Does not call the base SetUp, because ca_ must be the scripted class and not what
  // WQCA_CreateCryptoAccess makes. QueryInterface leaves one reference in ca_, which the inherited
  // TearDown gives back through Stop.
  void SetUp() override {
    TrustScript::untrusted = {DataFile("bob.der")};
    TrustScript::errorFlags = 0x08;
    TrustScript::added = 0;
    // The control disables chain checking, so 0 is what switches the trust check on for these
    // tests.
    ASSERT_EQ(WQPOL_SetOverrideBool(kDisableCertChainControl, 0), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideInt(kUserKeyTrustControl, 1), S_OK);
    auto* object = new CScriptTrustCA();
    ASSERT_EQ(object->QueryInterface(IID_IWQCA, reinterpret_cast<void**>(&ca_)), S_OK);
    ASSERT_EQ(ca_->Initialize(), S_OK);
  }

  catest::PolicyScope policies_;
};

TEST_F(KeyTrust, KeysWhoseCertificateIsNotTrustedAreLeftOut) {
  const Loaded loaded = Load("kf_two.p12");
  EXPECT_EQ(loaded.result, S_WQTRUST_CERT_WARNING);
  ASSERT_EQ(loaded.handles.size(), 1u);
  ExpectAlice(loaded, 0, "kf_two.p12");
  // Each check had the file's three certificates to build chains with.
  EXPECT_EQ(TrustScript::added, 2u * 3u);
  EXPECT_EQ(RegisteredKeys(), 1u);
  // A registered key is handed out again without a new check.
  TrustScript::untrusted.push_back(DataFile("alice.der"));
  // Alice is on the untrusted list by now and still comes back, while bob, who was never
  // registered, is left out as before.
  EXPECT_EQ(Load("kf_two.p12").handles, loaded.handles);
}

TEST_F(KeyTrust, AFileOfUntrustedKeysLoadsNoneWithAWarning) {
  TrustScript::untrusted.push_back(DataFile("alice.der"));
  const Loaded loaded = Load("kf_two.p12");
  EXPECT_EQ(loaded.result, S_WQTRUST_CERT_WARNING);
  EXPECT_TRUE(loaded.handles.empty());
  EXPECT_EQ(RegisteredKeys(), 0u);
  uint64_t handle = 0;
  Bstr key(DataFile("alice_pkcs8.der")), certificate(DataFile("alice.der"));
  // With a single certificate there is nothing left to deliver, so import and direct check fail
  // with an error, where the load of a whole file merely warns.
  EXPECT_EQ(static_cast<IWQCA5_MOB*>(Object())->ImportKeyPair(key.get(), certificate.get(), 0, &handle),
            E_WQTRUST_CERT_ERROR);
  WQFileTime notBefore = 0, notAfter = 0;
  EXPECT_EQ(Object()->CheckKeyCertificate(certificate.get(), 0, nullptr, &notBefore, &notAfter, nullptr),
            E_WQTRUST_CERT_ERROR);
  EXPECT_EQ(RegisteredKeys(), 0u);
}

TEST_F(KeyTrust, ToleratedChainErrorsOnlyWarn) {
  // Control 3 lets a verdict with only the flags 0x40 and 0x01000000 through.
  ASSERT_EQ(WQPOL_RemoveOverride(kUserKeyTrustControl), S_OK);
  ASSERT_EQ(WQPOL_SetOverrideInt(kUserKeyTrustControl, 3), S_OK);
  // Exactly the two tolerated flags together, 0x01000000 + 0x40. The load even returns plain S_OK,
  // without the warning a refused certificate causes.
  TrustScript::errorFlags = 0x01000040;
  const Loaded loaded = Load("kf_two.p12");
  EXPECT_EQ(loaded.result, S_OK);
  EXPECT_EQ(loaded.handles.size(), 2u);
  // Frees bob's key, so that the next load has to check his certificate again. Alice stays
  // registered and needs no new verdict.
  ASSERT_EQ(ca_->ReleaseKey(loaded.handles[1]), S_OK);
  // One additional flag, 0x01, next to the two tolerated ones is enough to refuse the certificate.
  TrustScript::errorFlags = 0x01000041;
  const Loaded stricter = Load("kf_two.p12");
  EXPECT_EQ(stricter.result, S_WQTRUST_CERT_WARNING);
  EXPECT_EQ(stricter.handles.size(), 1u);
  // Chain control switched off: no check at all.
  ASSERT_EQ(WQPOL_RemoveOverride(kDisableCertChainControl), S_OK);
  ASSERT_EQ(WQPOL_SetOverrideBool(kDisableCertChainControl, 1), S_OK);
  TrustScript::added = 0;
  // Bob is still on the untrusted list, but with chain control off nobody asks the script, so both
  // keys arrive.
  EXPECT_EQ(Load("kf_two.p12").handles.size(), 2u);
  EXPECT_EQ(TrustScript::added, 0u);
}

}  // namespace

}  // namespace keyfiles_test
