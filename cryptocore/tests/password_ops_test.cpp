// Password keys and the derivations over them, through the provider table:
// the byte forms each derivation hashes (against OpenSSL's PKCS#12 and
// PBKDF2), the PKCS#12 integrity MAC of files made by the openssl tool,
// and key-and-IV derivation.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>

#include <gtest/gtest.h>

#include "provider_test_util.h"
#include "testenv.h"

namespace password_ops_test {

namespace {

using cctest::Bytes;
using cctest::Pattern;
using cctest::ProviderTest;

constexpr uint32_t Mech(uint32_t variant, uint32_t hashId) { return WQCC_Mechanism(variant, hashId); }

const EVP_MD* MdOf(uint32_t hashId) {
  switch (hashId) {
    case WQCC_ALG_MD5:
      return EVP_md5();
    case WQCC_ALG_SHA1:
      return EVP_sha1();
    case WQCC_ALG_SHA256:
      return EVP_sha256();
    default:
      return EVP_sha512();
  }
}

// The password as big-endian UTF-16 with its zero terminator.
Bytes Utf16Be(const std::u16string& text) {
  Bytes b;
  for (char16_t c : text) {
    b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(static_cast<uint8_t>(c));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

Bytes OpenSslPkcs12(const Bytes& password, const Bytes& salt, int id, int iterations, size_t n, uint32_t hashId) {
  Bytes out(n);
  EXPECT_EQ(PKCS12_key_gen_uni(const_cast<uint8_t*>(password.data()), static_cast<int>(password.size()),
                               const_cast<uint8_t*>(salt.data()), static_cast<int>(salt.size()), id, iterations,
                               static_cast<int>(n), out.data(), MdOf(hashId)),
            1);
  return out;
}

Bytes OpenSslPbkdf2(const Bytes& password, const Bytes& salt, int iterations, size_t n, uint32_t hashId) {
  Bytes out(n);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                              salt.data(), static_cast<int>(salt.size()), iterations, MdOf(hashId),
                              static_cast<int>(n), out.data()),
            1);
  return out;
}

class PasswordTest : public ProviderTest {};

TEST_F(PasswordTest, CreatePasswordKey) {
  WQCC_KeyHandle h = 0;
  uint32_t length = 0;
  ASSERT_EQ(t.CreatePasswordKey(nullptr, 0, &h), S_OK);
  EXPECT_EQ(t.GetKeyLength(h, &length), S_OK);
  EXPECT_EQ(length, 2u);
  const std::u16string text = u"abcde";
  ASSERT_EQ(t.CreatePasswordKey(reinterpret_cast<const uint16_t*>(text.data()), 5, &h), S_OK);
  EXPECT_EQ(t.GetKeyLength(h, &length), S_OK);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(t.CreatePasswordKey(nullptr, 3, &h), E_INVALIDARG);
  EXPECT_EQ(t.CreatePasswordKey(reinterpret_cast<const uint16_t*>(text.data()), 5, nullptr), E_INVALIDARG);
}

TEST_F(PasswordTest, DerivedBytesMatchOpenSsl) {
  const Bytes salt = Pattern(16, 3);
  const std::u16string texts[] = {u"abc", u"p\u00e4ssw\u00f6rd \u20ac", u"\U0001F600 smile", u""};
  for (const std::u16string& text : texts) {
    const WQCC_KeyHandle pwd = Password(text);
    const Bytes be = Utf16Be(text);
    const Bytes utf8 = [&] {
      Bytes b;
      std::string s;
      for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00) {
          c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (c < 0x80) {
          s += static_cast<char>(c);
        } else if (c < 0x800) {
          s += static_cast<char>(0xC0 | (c >> 6));
          s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
          s += static_cast<char>(0xE0 | (c >> 12));
          s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
          s += static_cast<char>(0xF0 | (c >> 18));
          s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
          s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          s += static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      b.assign(s.begin(), s.end());
      b.push_back(0);  // the terminator is hashed too
      return b;
    }();
    for (uint32_t hashId : {WQCC_ALG_SHA1, WQCC_ALG_SHA256, WQCC_ALG_SHA512}) {
      SCOPED_TRACE(std::to_string(hashId));
      Bytes out(45);
      ASSERT_EQ(t.DeriveBytesFromPassword(Mech(WQCC_VAR_PBKDF2, hashId), pwd, salt.data(), 16, 7, out.data(), 45),
                S_OK);
      EXPECT_EQ(out, OpenSslPbkdf2(utf8, salt, 7, 45, hashId));
      ASSERT_EQ(t.DeriveBytesFromPassword(Mech(WQCC_VAR_PBE, hashId), pwd, salt.data(), 16, 5, out.data(), 45),
                S_OK);
      EXPECT_EQ(out, OpenSslPkcs12(be, salt, 1, 5, 45, hashId));
      ASSERT_EQ(t.DeriveBytesFromPassword(Mech(WQCC_VAR_PBA, hashId), pwd, salt.data(), 16, 5, out.data(), 45),
                S_OK);
      EXPECT_EQ(out, OpenSslPkcs12(be, salt, 3, 5, 45, hashId));
    }
  }
}

TEST_F(PasswordTest, DeriveBytesResultCodes) {
  const WQCC_KeyHandle pwd = Password(u"abc");
  const WQCC_KeyHandle secret = Import(WQCC_KEYTYPE_AES, Pattern(16, 1));
  const Bytes salt = Pattern(8, 2);
  Bytes out(32);
  EXPECT_EQ(t.DeriveBytesFromPassword(Mech(WQCC_VAR_PBKDF2, WQCC_ALG_SHA256), secret, salt.data(), 8, 1, out.data(),
                                      32),
            E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(t.DeriveBytesFromPassword(Mech(WQCC_VAR_PBA_HMAC, WQCC_ALG_SHA256), pwd, salt.data(), 8, 1, out.data(),
                                      32),
            E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.DeriveBytesFromPassword(Mech(0, WQCC_ALG_SHA256), pwd, salt.data(), 8, 1, out.data(), 32),
            E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.DeriveBytesFromPassword(Mech(WQCC_VAR_PBE, 7), pwd, salt.data(), 8, 1, out.data(), 32), E_FAIL);
  EXPECT_EQ(t.DeriveBytesFromPassword(Mech(WQCC_VAR_PBE, WQCC_ALG_SHA1), pwd, salt.data(), 8, 1, nullptr, 32),
            E_INVALIDARG);
  EXPECT_EQ(t.DeriveBytesFromPassword(Mech(WQCC_VAR_PBE, WQCC_ALG_SHA1), pwd, nullptr, 8, 1, out.data(), 32),
            E_INVALIDARG);
  EXPECT_EQ(t.DeriveBytesFromPassword(Mech(WQCC_VAR_PBE, WQCC_ALG_SHA1), pwd ^ 1, salt.data(), 8, 1, out.data(), 32),
            E_WQ_CRYPTO_KEY_INVALID);
  // An unpaired surrogate is kept as given: the PKCS#12 forms take it, the
  // UTF-8 form of PBKDF2 cannot.
  const WQCC_KeyHandle odd = Password(std::u16string(u"a") + char16_t(0xD800) + u"b");
  EXPECT_EQ(t.DeriveBytesFromPassword(Mech(WQCC_VAR_PBE, WQCC_ALG_SHA1), odd, salt.data(), 8, 1, out.data(), 32),
            S_OK);
  EXPECT_EQ(t.DeriveBytesFromPassword(Mech(WQCC_VAR_PBKDF2, WQCC_ALG_SHA1), odd, salt.data(), 8, 1, out.data(), 32),
            E_INVALID_DATA);
}

TEST_F(PasswordTest, PasswordMac) {
  const std::u16string text = u"mac password";
  const WQCC_KeyHandle pwd = Password(text);
  const Bytes salt = Pattern(8, 4);
  const Bytes data = Pattern(100, 5);
  for (uint32_t hashId : {WQCC_ALG_SHA1, WQCC_ALG_SHA256, WQCC_ALG_SHA512}) {
    const size_t d = static_cast<size_t>(EVP_MD_get_size(MdOf(hashId)));
    const Bytes key = OpenSslPkcs12(Utf16Be(text), salt, 3, 1000, d, hashId);
    Bytes expected(d);
    unsigned int n = 0;
    HMAC(MdOf(hashId), key.data(), static_cast<int>(d), data.data(), data.size(), expected.data(), &n);
    Bytes mac(d);
    ASSERT_EQ(t.PasswordMac(Mech(WQCC_VAR_PBA_HMAC, hashId), pwd, salt.data(), 8, 1000, data.data(), 100, mac.data(),
                            static_cast<uint32_t>(d)),
              S_OK);
    EXPECT_EQ(mac, expected);
  }
  Bytes mac(64);
  EXPECT_EQ(t.PasswordMac(Mech(WQCC_VAR_PBA_HMAC, WQCC_ALG_SHA256), pwd, salt.data(), 8, 1, data.data(), 100,
                          mac.data(), 20),
            E_INVALIDARG);
  EXPECT_EQ(t.PasswordMac(Mech(WQCC_VAR_PBA, WQCC_ALG_SHA256), pwd, salt.data(), 8, 1, data.data(), 100, mac.data(),
                          32),
            E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(t.PasswordMac(Mech(WQCC_VAR_PBA_HMAC, 7), pwd, salt.data(), 8, 1, data.data(), 100, mac.data(), 32),
            E_WQ_CRYPTO_MECH_INVALID);
  const WQCC_KeyHandle secret = Import(WQCC_KEYTYPE_HMAC, Pattern(16, 1));
  EXPECT_EQ(t.PasswordMac(Mech(WQCC_VAR_PBA_HMAC, WQCC_ALG_SHA256), secret, salt.data(), 8, 1, data.data(), 100,
                          mac.data(), 32),
            E_WQ_CRYPTO_KEYTYPE_INVALID);
}

TEST_F(PasswordTest, DeriveKeyAndIv) {
  const std::u16string text = u"key password";
  const WQCC_KeyHandle pwd = Password(text);
  const Bytes salt = Pattern(16, 6);
  const Bytes be = Utf16Be(text);
  Bytes iv(16, 0);
  WQCC_KeyHandle key = 0;
  ASSERT_EQ(t.DeriveKeyFromPassword(Mech(WQCC_VAR_PBE, WQCC_ALG_SHA256), pwd, salt.data(), 16, 3, WQCC_KEYTYPE_AES,
                                    32, &key, iv.data(), 16),
            S_OK);
  EXPECT_EQ(Value(key), OpenSslPkcs12(be, salt, 1, 3, 32, WQCC_ALG_SHA256));
  EXPECT_EQ(iv, OpenSslPkcs12(be, salt, 2, 3, 16, WQCC_ALG_SHA256));

  ASSERT_EQ(t.DeriveKeyFromPassword(Mech(WQCC_VAR_PBKDF2, WQCC_ALG_SHA256), pwd, salt.data(), 16, 3,
                                    WQCC_KEYTYPE_AES, 32, &key, iv.data(), 16),
            S_OK);
  Bytes utf8(text.begin(), text.end());
  utf8.push_back(0);
  const Bytes both = OpenSslPbkdf2(utf8, salt, 3, 48, WQCC_ALG_SHA256);
  EXPECT_EQ(Value(key), Bytes(both.begin(), both.begin() + 32));
  EXPECT_EQ(iv, Bytes(both.begin() + 32, both.end()));

  // An HMAC key without IV.
  ASSERT_EQ(t.DeriveKeyFromPassword(Mech(WQCC_VAR_PBKDF2, WQCC_ALG_SHA1), pwd, salt.data(), 16, 2, WQCC_KEYTYPE_HMAC,
                                    20, &key, nullptr, 0),
            S_OK);
  EXPECT_EQ(Value(key), OpenSslPbkdf2(utf8, salt, 2, 20, WQCC_ALG_SHA1));

  struct Case {
    uint32_t mechanism;
    uint32_t type;
    uint32_t keyLength;
    uint32_t ivLength;
    HRESULT expected;
  };
  const Case cases[] = {
      {Mech(WQCC_VAR_PBE, WQCC_ALG_SHA256), WQCC_KEYTYPE_AES, 32, 8, E_WQ_CRYPTO_IVLEN_INVALID},
      {Mech(WQCC_VAR_PBE, WQCC_ALG_SHA256), WQCC_KEYTYPE_AES_DOUBLE, 64, 0, E_WQ_CRYPTO_KEYTYPE_INVALID},
      {Mech(WQCC_VAR_PBA, WQCC_ALG_SHA1), WQCC_KEYTYPE_AES, 16, 16, E_WQ_CRYPTO_MECH_INVALID},
      {Mech(WQCC_VAR_PBE, WQCC_ALG_SHA1), WQCC_KEYTYPE_AES, 20, 0, E_WQ_CRYPTO_KEYLEN_INVALID},
      {Mech(WQCC_VAR_PBE, WQCC_ALG_SHA1), WQCC_KEYTYPE_HMAC, 20, 16, E_WQ_CRYPTO_MECH_INVALID},
      {Mech(WQCC_VAR_PBE, WQCC_ALG_SHA1), WQCC_KEYTYPE_PWD, 20, 0, E_WQ_CRYPTO_MECH_INVALID},
      {Mech(WQCC_VAR_PBE, WQCC_ALG_SHA1), WQCC_KEYTYPE_DES, 24, 8, S_OK},
  };
  const uint32_t before = Count();
  for (const Case& c : cases) {
    WQCC_KeyHandle h = 0;
    EXPECT_EQ(t.DeriveKeyFromPassword(c.mechanism, pwd, salt.data(), 16, 1, c.type, c.keyLength, &h, iv.data(),
                                      c.ivLength),
              c.expected)
        << std::hex << c.mechanism << " " << c.type;
  }
  EXPECT_EQ(Count(), before + 1);  // only the successful case made a key
  WQCC_KeyHandle h = 0;
  EXPECT_EQ(t.DeriveKeyFromPassword(Mech(WQCC_VAR_PBE, WQCC_ALG_SHA1), pwd, salt.data(), 16, 1, WQCC_KEYTYPE_AES,
                                    16, &h, nullptr, 16),
            E_INVALIDARG);
  const WQCC_KeyHandle secret = Import(WQCC_KEYTYPE_AES, Pattern(16, 1));
  EXPECT_EQ(t.DeriveKeyFromPassword(Mech(WQCC_VAR_PBE, WQCC_ALG_SHA1), secret, salt.data(), 16, 1, WQCC_KEYTYPE_AES,
                                    16, &h, nullptr, 0),
            E_WQ_CRYPTO_KEYTYPE_INVALID);
}

// ---------------------------------------------------------------------------
// The integrity MAC of PKCS#12 files made by the openssl tool

// The content octets of the authSafe (the bytes the MAC covers).
Bytes AuthSafeContent(const Bytes& der) {
  const uint8_t* p = der.data();
  long length = 0;
  int tag = 0;
  int cls = 0;
  const auto end = [&] { return static_cast<long>(der.data() + der.size() - p); };
  // PFX SEQUENCE, version INTEGER, authSafe SEQUENCE, contentType OID,
  // [0] EXPLICIT, OCTET STRING.
  if ((ASN1_get_object(&p, &length, &tag, &cls, end()) & 0x80) != 0 || tag != V_ASN1_SEQUENCE) return {};
  if ((ASN1_get_object(&p, &length, &tag, &cls, end()) & 0x80) != 0 || tag != V_ASN1_INTEGER) return {};
  p += length;
  if ((ASN1_get_object(&p, &length, &tag, &cls, end()) & 0x80) != 0 || tag != V_ASN1_SEQUENCE) return {};
  if ((ASN1_get_object(&p, &length, &tag, &cls, end()) & 0x80) != 0 || tag != V_ASN1_OBJECT) return {};
  p += length;
  if ((ASN1_get_object(&p, &length, &tag, &cls, end()) & 0x80) != 0 || tag != 0 || cls != V_ASN1_CONTEXT_SPECIFIC)
    return {};
  if ((ASN1_get_object(&p, &length, &tag, &cls, end()) & 0x80) != 0 || tag != V_ASN1_OCTET_STRING) return {};
  return Bytes(p, p + length);
}

uint32_t HashIdOfNid(int nid) {
  switch (nid) {
    case NID_sha1:
      return WQCC_ALG_SHA1;
    case NID_sha256:
      return WQCC_ALG_SHA256;
    case NID_sha512:
      return WQCC_ALG_SHA512;
    default:
      return 0;
  }
}

TEST_F(PasswordTest, MacsOfOpensslPkcs12Files) {
  vyrtest::TempDir dir;
  const auto made = vyrtest::RunProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir / "key.pem", "-out",
                                         dir / "cert.pem", "-subj", "/CN=mac test", "-days", "2"});
  ASSERT_EQ(made.status, 0) << made.err;
  struct Case {
    const char* what;
    std::vector<std::string> options;
    uint32_t hashId;
  };
  const Case cases[] = {
      {"legacy", {"-legacy"}, WQCC_ALG_SHA1},
      {"default", {}, WQCC_ALG_SHA256},
      {"sha512 MAC", {"-macalg", "sha512"}, WQCC_ALG_SHA512},
  };
  // UTF-8 on the command line, UTF-16 in the key object.
  const std::string passwordUtf8 = "p\xC3\xA4ss w\xC3\xB6rd";
  const std::u16string password = u"p\u00e4ss w\u00f6rd";
  const WQCC_KeyHandle pwd = Password(password);
  const WQCC_KeyHandle wrong = Password(u"pass word");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir / (std::string(c.what) + ".p12");
    std::vector<std::string> argv = {"openssl", "pkcs12", "-export", "-inkey", dir / "key.pem", "-in",
                                     dir / "cert.pem", "-out", file, "-passout", "pass:" + passwordUtf8};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const auto exported = vyrtest::RunProcess(argv);
    ASSERT_EQ(exported.status, 0) << exported.err;
    const std::string raw = vyrtest::ReadFile(file);
    const Bytes der(raw.begin(), raw.end());

    const uint8_t* p = der.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(p12, nullptr);
    const ASN1_OCTET_STRING* mac = nullptr;
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(&mac, &alg, &salt, &iterations, p12);
    ASSERT_NE(mac, nullptr);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    const uint32_t hashId = HashIdOfNid(OBJ_obj2nid(oid));
    EXPECT_EQ(hashId, c.hashId);
    const Bytes expected(ASN1_STRING_get0_data(mac), ASN1_STRING_get0_data(mac) + ASN1_STRING_length(mac));
    const Bytes saltBytes(ASN1_STRING_get0_data(salt), ASN1_STRING_get0_data(salt) + ASN1_STRING_length(salt));
    const auto iter = static_cast<uint32_t>(iterations != nullptr ? ASN1_INTEGER_get(iterations) : 1);
    PKCS12_free(p12);

    const Bytes content = AuthSafeContent(der);
    ASSERT_FALSE(content.empty());
    Bytes ours(expected.size());
    ASSERT_EQ(t.PasswordMac(Mech(WQCC_VAR_PBA_HMAC, hashId), pwd, saltBytes.data(),
                            static_cast<uint32_t>(saltBytes.size()), iter, content.data(),
                            static_cast<uint32_t>(content.size()), ours.data(), static_cast<uint32_t>(ours.size())),
              S_OK);
    EXPECT_EQ(ours, expected);
    ASSERT_EQ(t.PasswordMac(Mech(WQCC_VAR_PBA_HMAC, hashId), wrong, saltBytes.data(),
                            static_cast<uint32_t>(saltBytes.size()), iter, content.data(),
                            static_cast<uint32_t>(content.size()), ours.data(), static_cast<uint32_t>(ours.size())),
              S_OK);
    EXPECT_NE(ours, expected);
  }
}

}  // namespace

}  // namespace password_ops_test
