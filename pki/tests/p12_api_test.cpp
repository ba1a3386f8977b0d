// The PKCS #12 reader against key files made by openssl pkcs12 -export:
// every PBE scheme the reader knows with SHA-1 MACs, files without MAC,
// with plain certificates, without keys, with a non-ASCII password, and the
// PBES2 and SHA-256 MAC files of current OpenSSL that are refused.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"
#include "pki/p12api.h"
#include "support/pkicorpus.h"
#include "testenv.h"

namespace p12_api_test {

using namespace pkitest;

namespace {

constexpr const wchar_t* kPassword = L"vyr-secret";

struct Reader {
  Blob blob;
  WQComPtr<iP12Api> p12;
  explicit Reader(const std::string& file) : blob(File(file)) {
    EXPECT_EQ(CP12Api::CreateInstance(p12.Put()), S_OK);
    EXPECT_EQ(p12->Attach(blob.Var()), S_OK);
  }
  std::vector<std::string> Certificates() {
    WQBstr* array = nullptr;
    uint32_t count = 99;
    EXPECT_EQ(p12->GetCertificates(&array, &count), S_OK);
    std::vector<std::string> hex;
    for (uint32_t i = 0; i < count; i++) {
      hex.push_back(Hex(array[i]));
      WQBSTR_Free(array[i]);
    }
    free(array);
    return hex;
  }
  // Each key as its eight integers in hex.
  std::vector<std::vector<std::string>> Keys() {
    WQP12RsaKey* keys = nullptr;
    uint32_t count = 99;
    EXPECT_EQ(p12->GetPrivateKeys(&keys, &count), S_OK);
    std::vector<std::vector<std::string>> out;
    for (uint32_t i = 0; i < count; i++) {
      const WQP12RsaKey& k = keys[i];
      out.push_back({Hex(k.modulus), Hex(k.publicExponent), Hex(k.privateExponent), Hex(k.prime1),
                     Hex(k.prime2), Hex(k.exponent1), Hex(k.exponent2), Hex(k.coefficient)});
    }
    WQP12_FreeRsaKeys(keys, count);
    return out;
  }
};

std::vector<std::string> OpensslKey() {
  std::vector<std::string> parts;
  for (const std::string& line : Expected("rsa", "part")) {
    if (line.compare(0, 8, "version=") != 0) {
      parts.push_back(line.substr(line.find('=') + 1));
    }
  }
  return parts;
}

const std::vector<std::string>& LeafAndCa() {
  static const std::vector<std::string> both = {Hex(File("plain.der")), Hex(File("ca.der"))};
  return both;
}

// A caller's callback: the default one underneath, with what DecryptKey
// was given recorded and the final result replaceable.
class CRecordingCallback : public CWQInternalComRootTpl<CRecordingCallback>,
                           public virtual iP12ApiCallback {
 public:
  using Interfaces = WQInterfaces<CRecordingCallback, iP12ApiCallback>;
  CRecordingCallback() { EXPECT_EQ(_CP12ApiCallback::CreateInstance(inner.Put()), S_OK); }

  HRESULT SetPassword(const wchar_t* p) override { return inner->SetPassword(p); }
  HRESULT VerifyMac(uint32_t m, WQBstr salt, int32_t it, WQBstr expected, const uint8_t* data,
                    int32_t n) override {
    macMechanism = m;
    return inner->VerifyMac(m, salt, it, expected, data, n);
  }
  HRESULT DecryptContent(const WQP12PbeParams* params, const uint8_t* in, int32_t n,
                         uint8_t** plain, int32_t* plainLength) override {
    contentMechanisms.push_back(params->cipherMechanism);
    return inner->DecryptContent(params, in, n, plain, plainLength);
  }
  HRESULT DecryptKey(const WQP12PbeParams* params, const WQP12BagAttributes* attributes,
                     WQBstr in, int32_t n, uint8_t** plain, int32_t* plainLength) override {
    keyLength = params->keyLength;
    kdfMechanism = params->kdfMechanism;
    friendlyName = Narrow(attributes->friendlyName);
    localKeyId = Hex(attributes->localKeyId);
    return inner->DecryptKey(params, attributes, in, n, plain, plainLength);
  }
  HRESULT OnComplete(HRESULT result) override {
    completed = result;
    return replaceResult != S_OK ? replaceResult : result;
  }

  WQComPtr<iP12ApiCallback> inner;
  uint32_t macMechanism = 0;
  std::vector<uint32_t> contentMechanisms;
  uint32_t keyLength = 0;
  uint32_t kdfMechanism = 0;
  std::string friendlyName;
  std::string localKeyId;
  HRESULT completed = 1;
  HRESULT replaceResult = S_OK;
};

}  // namespace

// Every PBE scheme of the reader, as openssl -legacy writes it with a
// SHA-1 MAC: the leaf and CA certificates and the key openssl holds.
TEST(P12Api, EveryPbeSchemeOpensWithThePassword) {
  struct Row {
    const char* file;
    uint32_t mechanism;
    uint32_t keyLength;
  };
  const Row rows[] = {
      {"p12_rc4_128", WQP12_MECH_RC4_STREAM, 16}, {"p12_rc4_40", WQP12_MECH_RC4_STREAM, 5},
      {"p12_3des", WQP12_MECH_DES_CBC_PAD, 24},   {"p12_2des", WQP12_MECH_DES_CBC_PAD, 16},
      {"p12_rc2_128", WQP12_MECH_RC2_CBC_PAD, 16}, {"p12_rc2_40", WQP12_MECH_RC2_CBC_PAD, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    EXPECT_EQ(Expect(r.file, "mac"), "sha1, Iteration 2048");
    Reader reader(std::string(r.file) + ".p12");
    EXPECT_EQ(reader.p12->Probe(), S_OK);
    auto* callback = new CRecordingCallback();
    WQComPtr<iP12ApiCallback> holder(callback);
    callback->AddRef();
    ASSERT_EQ(reader.p12->Decode(callback, kPassword), S_OK);
    EXPECT_EQ(callback->completed, S_OK);
    EXPECT_EQ(callback->macMechanism, WQP12_MECH_SHA1_PBA_HMAC);
    EXPECT_EQ(callback->contentMechanisms, std::vector<uint32_t>{r.mechanism});
    EXPECT_EQ(callback->kdfMechanism, WQP12_MECH_SHA1_PBE);
    EXPECT_EQ(callback->keyLength, r.keyLength);
    // openssl names the key and ties it to the SHA-1 of its certificate.
    EXPECT_EQ(callback->friendlyName, "Vyr Key");
    Bytes leaf = File("plain.der");
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(leaf.data(), leaf.size(), digest.data());
    EXPECT_EQ(callback->localKeyId, Hex(digest));

    EXPECT_EQ(reader.Certificates(), LeafAndCa());
    EXPECT_EQ(reader.Keys(), std::vector<std::vector<std::string>>{OpensslKey()});
    // The getters may be asked again.
    EXPECT_EQ(reader.Certificates().size(), 2u);
  }
}

TEST(P12Api, WrongPasswordFailsTheMacAndLeavesNothing) {
  for (const char* file : {"p12_3des.p12", "p12_rc4_40.p12", "p12_plaincerts.p12"}) {
    SCOPED_TRACE(file);
    Reader reader(file);
    EXPECT_EQ(reader.p12->Decode(nullptr, L"wrong"), E_INVALID_DATA);
    EXPECT_TRUE(reader.Certificates().empty());
    EXPECT_TRUE(reader.Keys().empty());
    // A later decode with the right password succeeds on the same object.
    EXPECT_EQ(reader.p12->Decode(nullptr, kPassword), S_OK);
    EXPECT_EQ(reader.Certificates(), LeafAndCa());
  }
}

// Without a MAC any password passes the integrity step: a wrong one shows
// only where something is decrypted.
TEST(P12Api, FileWithoutMacIsReadAsItComes) {
  Reader reader("p12_nomac.p12");
  EXPECT_EQ(reader.p12->Decode(nullptr, kPassword), S_OK);
  EXPECT_EQ(reader.Certificates(), LeafAndCa());
  EXPECT_EQ(reader.Keys().size(), 1u);
  EXPECT_EQ(reader.p12->Decode(nullptr, L"wrong"), E_FAIL);
  EXPECT_TRUE(reader.Certificates().empty());
}

TEST(P12Api, PlainCertificatesKeysOnlyAndNonAsciiPassword) {
  Reader plain("p12_plaincerts.p12");
  ASSERT_EQ(plain.p12->Decode(nullptr, kPassword), S_OK);
  EXPECT_EQ(plain.Certificates(), LeafAndCa());
  EXPECT_EQ(plain.Keys().size(), 1u);

  Reader noKeys("p12_nokeys.p12");
  ASSERT_EQ(noKeys.p12->Decode(nullptr, kPassword), S_OK);
  EXPECT_EQ(noKeys.Certificates(), LeafAndCa());
  EXPECT_TRUE(noKeys.Keys().empty());

  // openssl turns the UTF-8 password into the same UTF-16 the reader uses.
  Reader utf8("p12_utf8pass.p12");
  EXPECT_EQ(utf8.p12->Decode(nullptr, kPassword), E_INVALID_DATA);
  ASSERT_EQ(utf8.p12->Decode(nullptr, L"p\u00E4ssw\u00F6rd"), S_OK);
  EXPECT_EQ(utf8.Certificates(), std::vector<std::string>{Hex(File("plain.der"))});
  EXPECT_EQ(utf8.Keys().size(), 1u);
}

// Certificates in a SafeContents the reader cannot decrypt are only
// missing: the key of the same file still comes out.
TEST(P12Api, UndecryptableCertificatesAreSkipped) {
  Reader reader("p12_pbes2certs.p12");
  ASSERT_EQ(reader.p12->Decode(nullptr, kPassword), S_OK);
  EXPECT_TRUE(reader.Certificates().empty());
  EXPECT_EQ(reader.Keys(), std::vector<std::vector<std::string>>{OpensslKey()});
}

// What current OpenSSL writes by default is refused with the unsupported
// algorithm code, and the command log says why and what to do.
TEST(P12Api, Pbes2AndSha256MacAreRefusedWithTheRemedy) {
  vyrtest::TempDir dir;
  std::string logPath = dir / "command.log";
  std::wstring wide(logPath.begin(), logPath.end());
  int opened = 0;
  ASSERT_EQ(WQTRACE_OpenDefault(wide.c_str(), 0, &opened), S_OK);
  for (const char* file : {"p12_pbes2.p12", "p12_pbes2_sha1mac.p12", "p12_sha256mac.p12"}) {
    SCOPED_TRACE(file);
    Reader reader(file);
    EXPECT_EQ(reader.p12->Probe(), S_OK);
    EXPECT_EQ(reader.p12->Decode(nullptr, kPassword), E_WQASN_UNSUPPORTED_ALGORITHM);
    EXPECT_TRUE(reader.Certificates().empty());
  }
  WQTRACE_CloseDefault();
  std::string raw = vyrtest::ReadFile(logPath);
  std::string text;
  for (size_t i = 4; i + 3 < raw.size(); i += 4) {  // UTF-32LE after the mark
    text += raw[i];
  }
  EXPECT_NE(text.find("uses PBES2 (PBKDF2 with AES), the default of current OpenSSL"),
            std::string::npos)
      << text;
  // The MAC digest by its name, not its object identifier.
  EXPECT_NE(text.find("integrity MAC uses SHA-256,"), std::string::npos) << text;
  EXPECT_NE(text.find("openssl pkcs12 -export -legacy"), std::string::npos);
}

TEST(P12Api, CallerCallbackDecidesTheResult) {
  Reader reader("p12_3des.p12");
  auto* callback = new CRecordingCallback();
  WQComPtr<iP12ApiCallback> holder(callback);
  callback->AddRef();
  callback->replaceResult = E_WQ_AUTHENTICATION_FAILED;
  EXPECT_EQ(reader.p12->Decode(callback, kPassword), E_WQ_AUTHENTICATION_FAILED);
  EXPECT_EQ(callback->completed, S_OK);
  EXPECT_TRUE(reader.Certificates().empty());
  // A failure reaches OnComplete mapped.
  callback->replaceResult = S_OK;
  Bytes cut = File("p12_3des.p12");
  cut.resize(cut.size() - 3);
  Blob truncated(cut);
  reader.p12->Attach(truncated.Var());
  EXPECT_EQ(reader.p12->Probe(), E_WQASN_INVALID_FILE);
  EXPECT_EQ(reader.p12->Decode(callback, kPassword), E_WQASN_INVALID_FILE);
  EXPECT_EQ(callback->completed, E_WQASN_INVALID_FILE);
}

TEST(P12Api, OtherStructuresEmptyBlobAndKeyParts) {
  WQComPtr<iP12Api> p12;
  ASSERT_EQ(CP12Api::CreateInstance(p12.Put()), S_OK);
  EXPECT_EQ(CP12Api::CreateInstance(nullptr), E_INVALIDARG);
  for (const char* other : {"plain.der", "p7_three.der", "rsa_pkcs8.der", "p12_3des.b64"}) {
    SCOPED_TRACE(other);
    Blob b(File(other));
    p12->Attach(b.Var());
    EXPECT_EQ(p12->Probe(), E_WQASN_INVALID_FILE);
    EXPECT_EQ(p12->Decode(nullptr, kPassword), E_WQASN_INVALID_FILE);
  }
  Blob empty;
  p12->Attach(empty.Var());
  EXPECT_EQ(p12->Probe(), S_OK);
  EXPECT_EQ(p12->Decode(nullptr, nullptr), S_OK);

  Bytes pkcs8 = File("rsa_pkcs8.der");
  WQBstr n = nullptr, e = nullptr, d = nullptr;
  ASSERT_EQ(p12->GetRsaKeyParts(pkcs8.data(), static_cast<uint32_t>(pkcs8.size()), &n, &e, &d),
            S_OK);
  std::vector<std::string> key = OpensslKey();
  EXPECT_EQ(Hex(n), key[0]);
  EXPECT_EQ(Hex(e), key[1]);
  EXPECT_EQ(Hex(d), key[2]);
  WQBSTR_Free(n);
  WQBSTR_Free(e);
  WQBSTR_Free(d);
  Bytes ec = File("ec_pkcs8.der");
  EXPECT_EQ(p12->GetRsaKeyParts(ec.data(), static_cast<uint32_t>(ec.size()), &n, &e, &d),
            E_WQASN_UNSUPPORTED_KEY_TYPE);
}

// The default callback on its own: the MAC check refuses what it cannot
// judge, and a password may be replaced.
TEST(P12Api, DefaultCallbackMacChecks) {
  WQComPtr<iP12ApiCallback> callback;
  ASSERT_EQ(_CP12ApiCallback::CreateInstance(callback.Put()), S_OK);
  EXPECT_EQ(_CP12ApiCallback::CreateInstance(nullptr), E_INVALIDARG);
  EXPECT_EQ(callback->SetPassword(L"first"), S_OK);
  EXPECT_EQ(callback->SetPassword(nullptr), S_OK);
  Blob salt(Bytes(8, 1));
  Blob mac20(Bytes(20, 0));
  Blob mac32(Bytes(32, 0));
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(callback->VerifyMac(WQP12_MECH_SHA1_PBA_HMAC, salt.Get(), 1, mac32.Get(), data, 3),
            E_INVALID_DATA);
  EXPECT_EQ(callback->VerifyMac(0x00410009, salt.Get(), 1, mac20.Get(), data, 3), E_INVALID_DATA);
  EXPECT_EQ(callback->VerifyMac(WQP12_MECH_SHA1_PBA_HMAC, salt.Get(), 1, mac20.Get(), nullptr, 0),
            E_INVALID_DATA);
  EXPECT_EQ(callback->VerifyMac(WQP12_MECH_SHA1_PBA_HMAC, salt.Get(), 1, mac20.Get(), data, 3),
            E_INVALID_DATA);
  // An iteration count below one is refused, not taken as billions.
  EXPECT_EQ(callback->VerifyMac(WQP12_MECH_SHA1_PBA_HMAC, salt.Get(), -1, mac20.Get(), data, 3),
            E_FAIL);
  EXPECT_EQ(callback->OnComplete(E_WQ_AUTHENTICATION_FAILED), E_WQ_AUTHENTICATION_FAILED);
}

}  // namespace p12_api_test
