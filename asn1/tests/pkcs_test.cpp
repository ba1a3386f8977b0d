// PKCS #7 contents, PKCS #8 keys and PKCS #12 files against what Python
// cryptography and openssl read from files made by openssl. Where the
// PKCS #12 reader would decrypt, OpenSSL's libcrypto does it here with the
// algorithm, salt and count that our objects read: a wrong member shows as a
// failed decryption or a wrong MAC.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "asn1/asnpkcs12.h"
#include "asn1/asnpkcs7.h"
#include "asn1/asnpkcs8.h"
#include "foundation/wqstring.h"
#include "support/capture.h"
#include "support/corpus.h"
#include "support/der.h"

namespace pkcs_test {

using namespace asn1test;

namespace {

// Passed to OpenSSL with length sizeof kPassword - 1, so the closing NUL is not counted as part of
// the password.
const char kPassword[] = "vyr-secret";

// Copies the octets into a vector, so that tests compare by content and the result no longer
// depends on the decoded object.
Bytes B(const WQAsnBytes& b) { return Bytes(b.bytes, b.bytes + b.length); }
// Cuts each wide character to one char, which is enough for the dotted OIDs and ASCII texts
// compared here. A null pointer gives an empty string, so a text that was not set shows as a
// mismatch and not as a crash.
std::string Narrow(const wchar_t* w) {
  std::string s;
  for (; w != nullptr && *w != 0; w++) s += static_cast<char>(*w);
  return s;
}

// Common fixture: one codec per test, set up with a PDU table, and one capture for what the
// decoded objects report. Derived fixtures override SetUp to choose another table; the decryption
// helpers need a table with rows for PBE parameters (201) and SafeContents (245).
class Pkcs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RC2 and RC4 live in the legacy provider.
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading any provider explicitly turns off OpenSSL's automatic fallback to the default one,
    // so it has to be loaded by name too. Without it SHA-1, HMAC and triple DES would be gone as
    // soon as the legacy provider is in.
    default_ = OSSL_PROVIDER_load(nullptr, "default");
  }
  static void TearDownTestSuite() {
    OSSL_PROVIDER_unload(legacy_);
    OSSL_PROVIDER_unload(default_);
  }
  static inline OSSL_PROVIDER* legacy_ = nullptr;
  static inline OSSL_PROVIDER* default_ = nullptr;
  void SetUp() override { Init(g_WQASN_Pkcs12Table); }
  void TearDown() override { codec_.Term(); }
  // Term comes first so that a codec already in use can be set up again with another table. A
  // fatal failure here returns from Init alone, but googletest then skips the test body because
  // SetUp failed.
  void Init(WQPduFactoryRow* table) {
    codec_.Term();
    ASSERT_EQ(codec_.Init(g_WQASN_ControlTable, table, 0), S_OK);
  }
  HRESULT Decode(iWQPdu* obj, const Bytes& der) {
    return obj->DecodeBytes(&codec_, der.data(), static_cast<uint32_t>(der.size()), 1);
  }

  // The reader's step for an encrypted SafeContents: decrypt, make the
  // SafeContents through the codec, decode the plaintext into it.
  void DecryptContents(CP7EncryptedContentInfo* info) {
    // PbeDecrypt needs CP5PbeParameters, which is what type 201 stands for. Callers must sort out
    // PBES2 contents beforehand: those decode with type 0 and null parameters.
    ASSERT_EQ(info->contentEncryptionAlgorithm.parametersType, 201u);
    // PbeDecrypt reports failure as an empty result, hence the check on the next line. A wrong
    // salt, count or algorithm usually ends there through bad padding; RC4 has no padding, so
    // there the wrong plaintext shows when it is decoded.
    Bytes plain = PbeDecrypt(info->contentEncryptionAlgorithm, info->encryptedContent);
    ASSERT_FALSE(plain.empty());
    ASSERT_EQ(info->decryptedContent.Assign(plain.data(), plain.size()), S_OK);
    // The new object and its type are stored straight in the members of info, so that
    // info->Clear() lets go of them together with the plaintext.
    ASSERT_EQ(codec_.CreateByPdu(245, &out_, &info->decryptedObject, &info->decryptedAppType),
              S_OK);
    ASSERT_EQ(Decode(info->decryptedObject, plain), S_OK);
    // Set last: a fatal failure in a step above returns early and leaves the flag at 0.
    info->contentDecrypted = 1;
  }
  // The reader's step for a shrouded key bag.
  void DecryptKey(CP8EncryptedPrivateKeyInfo* key) {
    // Unlike DecryptContents this creates no object: privateKeyInfo is a member of the encrypted
    // key, and the plaintext is decoded in place.
    ASSERT_EQ(key->encryptionAlgorithm.parametersType, 201u);
    Bytes plain = PbeDecrypt(key->encryptionAlgorithm, key->encryptedData);
    ASSERT_FALSE(plain.empty());
    ASSERT_EQ(Decode(&key->privateKeyInfo, plain), S_OK);
    key->keyDecrypted = 1;
  }

  // PKCS #12 PBE decryption by OpenSSL with our algorithm id, salt and count.
  static Bytes PbeDecrypt(const CP1AlgorithmIdentifier& alg, const WQAsnBytes& cipher) {
    // Indexed by algorithmId - 101, so the order must follow the ids 101 to 106. Id 103, which
    // p8_3des carries, gives index 2, triple DES with three keys.
    static const int kNids[] = {NID_pbe_WithSHA1And128BitRC4,       NID_pbe_WithSHA1And40BitRC4,
                                NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                NID_pbe_WithSHA1And2_Key_TripleDES_CBC,
                                NID_pbe_WithSHA1And128BitRC2_CBC,  NID_pbe_WithSHA1And40BitRC2_CBC};
    auto* params = dynamic_cast<CP5PbeParameters*>(alg.parameters);
    // Must come before the table lookup: an OID without an id reads as 0 and an RSA key as 107,
    // and both would index outside kNids. The cast above gives null for absent parameters as well
    // as for parameters of another type.
    if (alg.algorithmId < 101 || alg.algorithmId > 106 || params == nullptr) {
      ADD_FAILURE() << "not a PKCS #12 PBE algorithm";
      return {};
    }
    // Builds a fresh AlgorithmIdentifier from the three values our decoder read, not from the
    // bytes of the file. This way a wrong iteration count or salt cannot be hidden by OpenSSL
    // parsing the file itself. The caller owns the result and frees it below.
    X509_ALGOR* algor = PKCS5_pbe_set(kNids[alg.algorithmId - 101], params->iterations,
                                      params->salt.bytes, static_cast<int>(params->salt.length));
    unsigned char* out = nullptr;
    int outLength = 0;
    // The 0 after outLength selects decryption. The function returns null on failure; otherwise
    // out is a buffer from OpenSSL's allocator that must be released with its own free function.
    unsigned char* ok = PKCS12_pbe_crypt_ex(algor, kPassword, sizeof kPassword - 1, cipher.bytes,
                                            static_cast<int>(cipher.length), &out, &outLength, 0,
                                            nullptr, nullptr);
    X509_ALGOR_free(algor);
    Bytes plain;
    if (ok != nullptr) {
      plain.assign(out, out + outLength);
      // Wipes the plaintext, which can be a private key, before the buffer is released.
      OPENSSL_clear_free(out, outLength);
    }
    // Still empty when the decryption failed; callers take that as the error.
    return plain;
  }

  CWQAsnCodec codec_;
  // Collects the lines that the decoded objects report. They add up over a test, so lines.back()
  // is the latest message.
  CaptureOut out_;
};

// ---- PKCS #7 -----------------------------------------------------------------------

class Pkcs7 : public Pkcs {
 protected:
  void SetUp() override { Init(g_WQASN_Pkcs7Table); }
};

// Certificates must come out byte for byte and in file order, which is why they are compared by
// index and not sorted first.
TEST_F(Pkcs7, CertificateListsHoldThePeersCertificatesInOrder) {
  const Corpus& c = Corpus::Get();
  for (const char* name : {"p7_chain", "p7_crl", "p7_signed"}) {
    SCOPED_TRACE(name);
    CP7ContentInfo info(&out_);
    ASSERT_EQ(Decode(&info, c.File(name)), S_OK);
    EXPECT_EQ(Narrow(info.contentType.text), "1.2.840.113549.1.7.2");
    EXPECT_EQ(info.contentAppType, 301u);
    EXPECT_EQ(info.hasContent, 1);
    auto* signedData = dynamic_cast<CP7SignedData*>(info.content);
    ASSERT_NE(signedData, nullptr);
    EXPECT_EQ(signedData->version, 2);
    // Fatal on a mismatch, because the loop below asks the corpus for one certificate per index.
    ASSERT_EQ(signedData->certificates.Count(), c.IntValue(name, "certs"));
    for (uint32_t i = 0; i < signedData->certificates.Count(); i++) {
      EXPECT_EQ(ToHex(B(*signedData->certificates.At(i))),
                c.Value(name, "cert." + std::to_string(i)));
    }
    const CP7ContentInfo& inner = signedData->contentInfo;
    EXPECT_EQ(inner.contentAppType, 300u);
    // Only p7_signed carries content. The other two files are just containers for certificates, so
    // their inner ContentInfo has a type but neither content nor object.
    if (std::string(name) == "p7_signed") {
      auto* data = dynamic_cast<CP7Data*>(inner.content);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(B(data->data), Text("Vyr signed content\n"));
      EXPECT_EQ(data->innerObject, nullptr);
    } else {
      EXPECT_EQ(inner.hasContent, 0);
      EXPECT_EQ(inner.content, nullptr);
    }
  }
}

// A content type that the table has no row for is not an error: the decode succeeds, reports the
// OID and keeps the content as raw bytes with type 0 and no object.
TEST_F(Pkcs7, ContentsWithoutObjectAreKeptAsBytes) {
  Bytes enveloped = Tlv(0x30, FromHex("020100310030 0b06092a864886f70d010701"));
  Bytes der = Seq({Oid("2a864886f70d010703"), Tlv(0xA0, enveloped)});
  CP7ContentInfo info(&out_);
  ASSERT_EQ(Decode(&info, der), S_OK);
  EXPECT_EQ(info.hasContent, 1);
  // The kept bytes are the whole element inside the [0] wrapper, with its own 0x30 tag and length,
  // so they can be decoded later.
  EXPECT_EQ(B(info.contentBytes), enveloped);
  EXPECT_EQ(info.content, nullptr);
  EXPECT_EQ(info.contentAppType, 0u);
  EXPECT_EQ(out_.lines.back(), L"No PDU found for OID=<1.2.840.113549.1.7.3>");

  // A signedData whose content is no SignedData fails and leaves nothing.
  Bytes bad = Seq({Oid("2a864886f70d010702"), Tlv(0xA0, Seq({FromHex("020101")}))});
  // Uses the info filled by the decode above on purpose. The failed decode must also remove what
  // the earlier one left, so contentBytes goes from the enveloped element back to length 0. The
  // content holds a version and nothing more, hence the truncation error.
  EXPECT_EQ(Decode(&info, bad), E_WQASN_RT_TRUNCATED);
  EXPECT_EQ(info.hasContent, 0);
  EXPECT_EQ(info.contentType.length, 0u);
  EXPECT_EQ(info.contentBytes.length, 0u);
}

// One hand-built SignedData with the result it must give; certificates is the expected count, 0
// for inputs that fail.
struct SignedCase {
  const char* what;
  Bytes der;
  HRESULT code;
  int certificates;
};

TEST_F(Pkcs7, SignedDataSets) {
  Bytes data = Seq({Oid("2a864886f70d010701")});
  Bytes alg = Seq({Oid("608648016503040201"), FromHex("0500")});
  Bytes cert = Corpus::Get().File("v1");
  // The obsolete PKCS #6 form, a [0] element in place of a plain certificate SEQUENCE. It must be
  // stored whole, with its 0xA0 tag, and the certificate inside it is not taken out.
  Bytes extended = Tlv(0xA0, Cat({Seq({FromHex("020100"), cert, FromHex("3100")}), alg,
                                  FromHex("030100")}));
  // The second case shows that list entries are neither parsed nor put in DER order: 3003020101 is
  // no certificate and would sort before cert, yet it is kept in second place. In the fourth,
  // 0203010000 is 65536, the first value that does not fit in 16 bits. In the fifth, tag 0xA1 is
  // neither a SEQUENCE nor [0].
  const SignedCase cases[] = {
      {"no certificates", Seq({FromHex("020101"), Set({alg}), data, FromHex("3100")}), S_OK, 0},
      {"certificates unsorted", Seq({FromHex("020101"), FromHex("3100"), data,
                                     Tlv(0xA0, Cat({cert, FromHex("3003020101")})),
                                     FromHex("3100")}),
       S_OK, 2},
      {"an extended certificate", Seq({FromHex("020101"), FromHex("3100"), data,
                                       Tlv(0xA0, extended), FromHex("3100")}),
       S_OK, 1},
      {"version beyond 16 bits", Seq({FromHex("0203010000"), FromHex("3100"), data, FromHex("3100")}),
       E_WQASN_RT_CONSTRAINT, 0},
      {"certificate of another kind", Seq({FromHex("020101"), FromHex("3100"), data,
                                           Tlv(0xA0, Tlv(0xA1, FromHex("0500"))), FromHex("3100")}),
       E_WQASN_RT_BAD_TAG, 0},
      {"no signer infos", Seq({FromHex("020101"), FromHex("3100"), data}), E_WQASN_RT_TRUNCATED, 0},
  };
  for (const SignedCase& c : cases) {
    SCOPED_TRACE(c.what);
    CP7SignedData sd(&out_);
    EXPECT_EQ(Decode(&sd, c.der), c.code);
    EXPECT_EQ(sd.certificates.Count(), static_cast<uint32_t>(c.certificates));
    // Decoded versions are the encoded number plus one, so 020101 gives 2, and 0 is left to mean
    // that nothing was decoded. The same holds for the keys (0 gives 1) and for PKCS #12 files (3
    // gives 4).
    EXPECT_EQ(sd.version, SUCCEEDED(c.code) ? 2 : 0);
    if (c.certificates == 2) {
      EXPECT_EQ(B(*sd.certificates.At(0)), cert);
      EXPECT_EQ(ToHex(B(*sd.certificates.At(1))), "3003020101");
    }
    if (c.certificates == 1) {
      EXPECT_EQ(B(*sd.certificates.At(0)), extended);
    }
  }
}

// ---- PKCS #8 -----------------------------------------------------------------------

void ExpectKey(const Corpus& c, const std::string& name, const CP1RSAPrivateKey& key) {
  // Version 1 is the encoded 0, a key with two primes, which goes with hasOtherPrimeInfos being 0.
  EXPECT_EQ(key.version, 1);
  EXPECT_EQ(key.hasOtherPrimeInfos, 0);
  // Each number is compared on its own, so that two swapped members, such as prime1 and prime2 or
  // their exponents, show as a mismatch.
  EXPECT_EQ(ToHex(B(key.modulus)), c.Value(name, "key.n"));
  EXPECT_EQ(ToHex(B(key.publicExponent)), c.Value(name, "key.e"));
  EXPECT_EQ(ToHex(B(key.privateExponent)), c.Value(name, "key.d"));
  EXPECT_EQ(ToHex(B(key.prime1)), c.Value(name, "key.p"));
  EXPECT_EQ(ToHex(B(key.prime2)), c.Value(name, "key.q"));
  EXPECT_EQ(ToHex(B(key.exponent1)), c.Value(name, "key.dp"));
  EXPECT_EQ(ToHex(B(key.exponent2)), c.Value(name, "key.dq"));
  EXPECT_EQ(ToHex(B(key.coefficient)), c.Value(name, "key.qinv"));
}

class Pkcs8 : public Pkcs {
 protected:
  // With this table the codec finds no row for PBE parameters. Plain keys decode all the same,
  // because their RSA key is a member of CP8PrivateKeyInfo and needs no object from the codec.
  void SetUp() override { Init(g_WQASN_EmptyTable); }
};

TEST_F(Pkcs8, PlainKeysDecodeAsThePeersReadThem) {
  const Corpus& c = Corpus::Get();
  CP8PrivateKeyInfo key(&out_);
  ASSERT_EQ(Decode(&key, c.File("p8_rsa")), S_OK);
  EXPECT_EQ(key.version, 1);
  EXPECT_EQ(key.hasAttributes, 0);
  // Id 107 is what makes the decoder go on into the key octets. It then fills rsaPrivateKey and
  // leaves privateKeyBytes empty; for other algorithms the octets stay in privateKeyBytes.
  EXPECT_EQ(key.privateKeyAlgorithm.algorithmId, 107u);
  EXPECT_EQ(key.privateKeyAlgorithm.parametersType, 200u);
  EXPECT_EQ(key.rsaKeyDecoded, 1);
  EXPECT_EQ(key.privateKeyBytes.length, 0u);
  ExpectKey(c, "p8_rsa", key.rsaPrivateKey);

  // Decodes into the object that just held the RSA key, so the checks on rsaKeyDecoded and the
  // modulus also prove that the earlier key was cleared.
  ASSERT_EQ(Decode(&key, c.File("p8_ec")), S_OK);
  EXPECT_EQ(Narrow(key.privateKeyAlgorithm.algorithm.text), "1.2.840.10045.2.1");
  EXPECT_EQ(key.privateKeyAlgorithm.algorithmId, 0u);
  EXPECT_EQ(key.privateKeyAlgorithm.parametersType, 0u);
  EXPECT_EQ(key.rsaKeyDecoded, 0);
  EXPECT_EQ(key.rsaPrivateKey.modulus.length, 0u);
  // The octets are the ECPrivateKey that holds the peer's scalar.
  // The peer prints the scalar as a number: one with leading zero bytes
  // comes shorter than the 32 octets of the key, or with a sign byte longer.
  Bytes scalar = c.HexValue("p8_ec", "key.scalar");
  // Brings the scalar to exactly 32 octets: 33 bytes lose the first one, 31 bytes get one zero in
  // front, and 32 stay as they are.
  if (scalar.size() > 32) {
    scalar.erase(scalar.begin(), scalar.end() - 32);
  } else {
    scalar.insert(scalar.begin(), 32 - scalar.size(), 0);
  }
  // 04 20 is the header of an OCTET STRING of 32 octets. Searching with the header in front ties
  // the match to the key field and not to some chance run of bytes.
  EXPECT_NE(Find(B(key.privateKeyBytes), Cat({FromHex("0420"), scalar})), std::string::npos);
}

// The last two members are the flags expected after decoding; both are 0 when the decode fails.
struct KeyCase {
  const char* what;
  Bytes der;
  HRESULT code;
  int rsaKeyDecoded;
  int hasAttributes;
};

TEST_F(Pkcs8, KeyEdges) {
  Bytes rsa = Seq({Oid("2a864886f70d010101"), FromHex("0500")});
  // A friendly name attribute with the BMPString "A", encoded as 00 41.
  Bytes attributes = Tlv(0xA0, Seq({Oid("2a864886f70d010914"), Set({Tlv(0x1e, FromHex("0041"))})}));
  // Version 0, then n=5, e=3, d=1, p=5, q=1 and three more ones. This is no working RSA key: the
  // decoder is asked for structure, not for arithmetic.
  Bytes smallKey = Seq({FromHex("020100 020105 020103 020101 020105 020101 020101 020101 020101")});
  // An empty OCTET STRING counts as a decoded RSA key, while an empty SEQUENCE inside it is
  // truncated. An OID for RSA signatures is not the RSA key OID, so the octet 01 is left alone
  // instead of being decoded and refused. In the last case 2a03 stands before 2a02, and that wrong
  // SET order makes the whole decode fail.
  const KeyCase cases[] = {
      {"small RSA key", Seq({FromHex("020100"), rsa, Octets(smallKey)}), S_OK, 1, 0},
      {"with attributes", Seq({FromHex("020100"), rsa, Octets(smallKey), attributes}), S_OK, 1, 1},
      {"empty key", Seq({FromHex("020100"), rsa, Octets({})}), S_OK, 1, 0},
      {"key that is no RSAPrivateKey", Seq({FromHex("020100"), rsa, Octets(FromHex("3000"))}),
       E_WQASN_RT_TRUNCATED, 0, 0},
      {"signature algorithm", Seq({FromHex("020100"), Seq({Oid("2a864886f70d010105")}),
                                   Octets(FromHex("01"))}),
       S_OK, 0, 0},
      {"attributes out of order", Seq({FromHex("020100"), rsa, Octets(smallKey),
                                       Tlv(0xA0, Cat({Seq({Oid("2a03"), FromHex("3100")}),
                                                      Seq({Oid("2a02"), FromHex("3100")})}))}),
       E_WQASN_RT_BAD_VALUE, 0, 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    CP8PrivateKeyInfo key(&out_);
    EXPECT_EQ(Decode(&key, c.der), c.code);
    EXPECT_EQ(key.rsaKeyDecoded, c.rsaKeyDecoded);
    EXPECT_EQ(key.hasAttributes, c.hasAttributes);
    EXPECT_EQ(key.version, SUCCEEDED(c.code) ? 1 : 0);
    // The size tells the cases with smallKey from the one with the empty key, which has no modulus
    // to compare. The empty key's encoding is 22 bytes long, the small key's is 51 and the one
    // with attributes is longer still.
    if (c.code == S_OK && c.rsaKeyDecoded && c.der.size() > 40) {
      EXPECT_EQ(ToHex(B(key.rsaPrivateKey.modulus)), "05");
    }
    if (FAILED(c.code)) {
      // The algorithm comes before the key and the attributes in the encoding, so it had been read
      // when those failed. Its length of 0 shows that a failure takes back the parts already
      // decoded.
      EXPECT_EQ(key.privateKeyAlgorithm.algorithm.length, 0u);
    }
  }
}

// The same file decodes in the next test, which runs with the PKCS #12 table. Here the algorithm
// is recognised but its parameters, type 201, have no row, so the decode fails with E_NOTIMPL and
// leaves nothing behind.
TEST_F(Pkcs8, EncryptedKeyNeedsTheParametersRow) {
  CP8EncryptedPrivateKeyInfo key(&out_);
  EXPECT_EQ(Decode(&key, Corpus::Get().File("p8_3des")), E_NOTIMPL);
  EXPECT_EQ(out_.lines.back(), L"No PDU found for apptype=201");
  EXPECT_EQ(key.encryptedData.length, 0u);
  EXPECT_EQ(key.encryptionAlgorithm.algorithmId, 0u);
}

// Runs on the base fixture because that table can create the PBE parameters.
TEST_F(Pkcs, EncryptedKeysDecryptWithWhatWeRead) {
  const Corpus& c = Corpus::Get();
  CP8EncryptedPrivateKeyInfo key(&out_);
  ASSERT_EQ(Decode(&key, c.File("p8_3des")), S_OK);
  const CP1AlgorithmIdentifier& alg = key.encryptionAlgorithm;
  EXPECT_EQ(alg.algorithmId, 103u);
  EXPECT_EQ(alg.parametersType, 201u);
  auto* params = dynamic_cast<CP5PbeParameters*>(alg.parameters);
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->iterations, 2345);
  EXPECT_EQ(params->salt.length, 8u);
  EXPECT_EQ(key.keyDecrypted, 0);
  // What the reader decrypts is the plain PKCS #8 key openssl wrote.
  EXPECT_EQ(ToHex(PbeDecrypt(alg, key.encryptedData)), ToHex(c.File("p8_rsa")));
  // Decrypts a second time, now into key.privateKeyInfo; the check above only looked at the
  // plaintext and left key unchanged.
  DecryptKey(&key);
  EXPECT_EQ(key.privateKeyInfo.rsaKeyDecoded, 1);
  ExpectKey(c, "p8_3des", key.privateKeyInfo.rsaPrivateKey);
  // Clear has to reach the decrypted key too, not just the encrypted octets, or private numbers
  // would outlive the object's reset.
  key.Clear();
  EXPECT_EQ(key.keyDecrypted, 0);
  EXPECT_EQ(key.privateKeyInfo.rsaPrivateKey.privateExponent.length, 0u);
  EXPECT_EQ(key.privateKeyInfo.rsaPrivateKey.m_raw, nullptr);
  EXPECT_EQ(key.privateKeyInfo.m_raw, nullptr);

  // PBES2 has no id of its own here: the OID text is kept, the parameters are not decoded and the
  // encrypted octets are still read. A caller must therefore test parametersType before
  // decrypting.
  ASSERT_EQ(Decode(&key, c.File("p8_pbes2")), S_OK);
  EXPECT_EQ(Narrow(key.encryptionAlgorithm.algorithm.text), "1.2.840.113549.1.5.13");
  EXPECT_EQ(key.encryptionAlgorithm.algorithmId, 0u);
  EXPECT_EQ(key.encryptionAlgorithm.parametersType, 0u);
  EXPECT_EQ(key.encryptionAlgorithm.parameters, nullptr);
  EXPECT_GT(key.encryptedData.length, 1000u);

  // PBE parameters as they come: no offset, no default.
  CP5PbeParameters pbe(&out_);
  // 02020800 is an INTEGER of two bytes, 0x0800 or 2048. Unlike the version numbers, the count is
  // not raised by one.
  ASSERT_EQ(Decode(&pbe, Seq({Octets(FromHex("0102030405060708")), FromHex("02020800")})), S_OK);
  EXPECT_EQ(pbe.iterations, 2048);
  EXPECT_EQ(ToHex(B(pbe.salt)), "0102030405060708");
}

// ---- PKCS #12 ----------------------------------------------------------------------

// Everything one file gave after the reader's decryptions.
struct Found {
  // certs and names run in parallel: the same index means the same bag.
  std::vector<std::string> certs;         // hex of each X.509 certificate
  std::vector<std::string> names;         // friendly name of each, "-" when none
  // Borrowed pointers, into the decoded tree for shrouded keys and into plainKeys_ for plain ones.
  // They hold only as long as the CP12Pfx and the fixture do.
  std::vector<const CP1RSAPrivateKey*> keys;
  // Counts shrouded bags whether or not they could be decrypted, so it can be larger than the
  // number of keys.
  int shrouded = 0;
  int keyBags = 0;
  int certBags = 0;
  std::vector<std::string> csps;
};

// Gives the name as hex, so "A" becomes "41" and a real name cannot be mistaken for the "-" that
// stands for none.
std::string FriendlyName(const CP12SafeBag& bag) {
  for (uint32_t i = 0; i < bag.bagAttributes.Count(); i++) {
    const CP12Attribute* a = bag.bagAttributes.At(i);
    // An attribute with more than one value is passed over, because there would be no single name
    // to compare.
    if (a->attrAppType == 517 && a->attrValues.Count() == 1) {
      auto* name = dynamic_cast<CP9FriendlyName*>(a->attrValues.At(0));
      std::string s;
      for (uint32_t k = 0; name != nullptr && k < WQBSTR_Len(name->text); k++) {
        // Keeps the low byte of each character, which is enough for ASCII names.
        s += static_cast<char>(name->text[k]);
      }
      return ToHex(Text(s));
    }
  }
  return "-";
}

class Pkcs12 : public Pkcs {
 protected:
  // Walks the tree left by CP12Pfx::FromOss, decrypting as the reader does.
  void Collect(CP12SafeContents* contents, Found* found) {
    // A fatal failure here leaves Collect but not the test that called it; the failure is still
    // recorded.
    ASSERT_NE(contents, nullptr);
    for (uint32_t i = 0; i < contents->safeBags.Count(); i++) {
      CP12SafeBag* bag = contents->safeBags.At(i);
      // The C++ type of the value chooses the branch and the numeric type is then checked against
      // it, so a bag whose two descriptions disagree is noticed.
      if (auto* cert = dynamic_cast<CP12CertBag*>(bag->bagValue)) {
        EXPECT_EQ(bag->bagAppType, 402u);
        EXPECT_EQ(cert->certAppType, 700u);
        found->certBags++;
        found->certs.push_back(ToHex(B(cert->x509Certificate.data)));
        found->names.push_back(FriendlyName(*bag));
      } else if (auto* key = dynamic_cast<CP8EncryptedPrivateKeyInfo*>(bag->bagValue)) {
        EXPECT_EQ(bag->bagAppType, 401u);
        found->shrouded++;
        // Bags encrypted with PBES2 are counted but give no key.
        if (key->encryptionAlgorithm.parametersType == 201) {
          DecryptKey(key);
          found->keys.push_back(&key->privateKeyInfo.rsaPrivateKey);
        }
      } else if (auto* raw = dynamic_cast<CWQUnknownOpenType*>(bag->bagValue)) {
        // A plain key bag: kept as it came, a PrivateKeyInfo.
        EXPECT_EQ(bag->bagAppType, 0u);
        EXPECT_EQ(Narrow(raw->oid.text), "1.2.840.113549.1.12.10.1.1");
        found->keyBags++;
        auto* plain = new CP8PrivateKeyInfo(&out_);
        // The fixture takes ownership because found->keys points into this object after Collect
        // returns. The vector holds pointers, so its growth does not move the keys.
        plainKeys_.emplace_back(plain);
        EXPECT_EQ(plain->DecodeBytes(&codec_, raw->raw.bytes,
                                     static_cast<uint32_t>(raw->raw.length), 1),
                  S_OK);
        found->keys.push_back(&plain->rsaPrivateKey);
      }
      // Runs for each kind of bag, since a CSP name may be attached to any of them; other
      // attributes fail the cast and are passed over.
      for (uint32_t a = 0; a < bag->bagAttributes.Count(); a++) {
        const CP12Attribute* attr = bag->bagAttributes.At(a);
        if (auto* csp = dynamic_cast<CP9MicrosoftCSP*>(attr->attrValues.At(0))) {
          EXPECT_EQ(attr->attrAppType, 519u);
          found->csps.push_back(Narrow(csp->text));
        }
      }
    }
  }

  // MAC over the authSafe octets by OpenSSL, with our salt and count.
  static Bytes Mac(const EVP_MD* md, const CP12Pfx& pfx, const WQAsnBytes& data) {
    unsigned char key[EVP_MAX_MD_SIZE];
    // The MAC key is as long as the digest: 20 bytes for SHA-1, 32 for SHA-256.
    int keyLength = EVP_MD_get_size(md);
    // PKCS12_MAC_ID is mixed into the derivation, so this key differs from the encryption key and
    // IV that the same password and salt would give.
    EXPECT_EQ(PKCS12_key_gen_utf8(kPassword, sizeof kPassword - 1, pfx.macSalt.bytes,
                                  static_cast<int>(pfx.macSalt.length), PKCS12_MAC_ID,
                                  pfx.iterations, keyLength, key, md),
              1);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    // The MAC covers the octets inside the data content, without the OCTET STRING's tag and
    // length, so callers pass data->data.
    HMAC(md, key, keyLength, data.bytes, data.length, mac, &macLength);
    return Bytes(mac, mac + macLength);
  }

  // Owns the keys decoded from plain key bags, for the pointers in Found.
  std::vector<std::unique_ptr<CP8PrivateKeyInfo>> plainKeys_;
};

// Follows the reader's path for each file: decode the Pfx, check the MAC over the authSafe octets,
// then go through the AuthenticatedSafe, decrypting where the algorithm allows it, and compare the
// certificates and the key found with the peers' values.
TEST_F(Pkcs12, FilesDecodeAsThePeersReadThem) {
  const Corpus& c = Corpus::Get();
  for (const char* name : {"p12_legacy", "p12_default", "p12_plain", "p12_nomac"}) {
    SCOPED_TRACE(name);
    std::string n = name;
    CP12Pfx pfx(&out_);
    ASSERT_EQ(Decode(&pfx, c.File(n)), S_OK);
    EXPECT_EQ(pfx.version, 4);

    // The password integrity: MAC data as openssl shows it, and the MAC
    // OpenSSL computes from our salt, count and authSafe octets.
    ASSERT_EQ(pfx.authSafe.contentAppType, 300u);
    auto* data = dynamic_cast<CP7Data*>(pfx.authSafe.content);
    ASSERT_NE(data, nullptr);
    std::string macAlg = c.Value(n, "mac.alg");
    EXPECT_EQ(pfx.hasMacData, macAlg == "-" ? 0 : 1);
    if (macAlg != "-") {
      EXPECT_EQ(pfx.iterations, c.IntValue(n, "mac.iterations"));
      // DER leaves out a count equal to the default 1, so in these files the flag follows from the
      // value. MacIterationsOneWrittenOutIsRead covers the file where it does not.
      EXPECT_EQ(pfx.hasIterations, pfx.iterations != 1 ? 1 : 0);
      EXPECT_EQ(pfx.macSalt.length, static_cast<uint64_t>(c.IntValue(n, "mac.saltlength")));
      const EVP_MD* md = macAlg == "sha1" ? EVP_sha1() : EVP_sha256();
      // SHA-1 has id 100. SHA-256 has none and reads as 0, so the id alone does not name the
      // digest.
      EXPECT_EQ(pfx.mac.digestAlgorithm.algorithmId, macAlg == "sha1" ? 100u : 0u);
      EXPECT_EQ(ToHex(B(pfx.mac.digest)), ToHex(Mac(md, pfx, data->data)));
    } else {
      // Without MAC data the count still reads as its default 1, not 0; hasMacData is what tells
      // the two situations apart.
      EXPECT_EQ(pfx.iterations, 1);
      EXPECT_EQ(pfx.macSalt.length, 0u);
    }

    // Decoding the Pfx has already decoded the data octets as an AuthenticatedSafe; no second
    // Decode call is needed for the outer layer.
    ASSERT_EQ(data->innerDecoded, 1);
    auto* safe = dynamic_cast<CP12AuthenticatedSafe*>(data->innerObject);
    ASSERT_NE(safe, nullptr);
    Found found;
    int encrypted = 0;
    int plain = 0;
    int undecrypted = 0;
    for (uint32_t i = 0; i < safe->contentInfos.Count(); i++) {
      CP7ContentInfo* element = safe->contentInfos.At(i);
      if (auto* ed = dynamic_cast<CP7EncryptedData*>(element->content)) {
        EXPECT_EQ(element->contentAppType, 305u);
        EXPECT_EQ(ed->version, 1);
        CP7EncryptedContentInfo& info = ed->encryptedContentInfo;
        EXPECT_EQ(info.hasEncryptedContent, 1);
        // Decoding alone must leave the decrypted members untouched, so whatever they hold later
        // comes from DecryptContents.
        EXPECT_EQ(info.contentDecrypted, 0);
        EXPECT_EQ(info.decryptedObject, nullptr);
        std::string iterations = c.Value(n, "encrypted." + std::to_string(encrypted) + ".iterations");
        if (info.contentEncryptionAlgorithm.parametersType == 201) {
          auto* params = dynamic_cast<CP5PbeParameters*>(info.contentEncryptionAlgorithm.parameters);
          ASSERT_NE(params, nullptr);
          EXPECT_EQ(std::to_string(params->iterations), iterations);
          DecryptContents(&info);
          // An ASSERT in DecryptContents returns from that helper only. Without this check the
          // loop would go on with an object that is null or half decoded.
          ASSERT_FALSE(HasFatalFailure());
          Collect(dynamic_cast<CP12SafeContents*>(info.decryptedObject), &found);
        } else {
          // PBES2: nothing the reader decrypts.
          EXPECT_EQ(Narrow(info.contentEncryptionAlgorithm.algorithm.text), "1.2.840.113549.1.5.13");
          undecrypted++;
        }
        // Also serves as the index in the corpus keys, "encrypted.0", "encrypted.1" and so on. It
        // must grow for PBES2 contents too, or the next lookup would read the wrong entry.
        encrypted++;
      } else {
        auto* plainData = dynamic_cast<CP7Data*>(element->content);
        ASSERT_NE(plainData, nullptr);
        EXPECT_EQ(element->contentAppType, 300u);
        ASSERT_EQ(plainData->innerDecoded, 1);
        auto* contents = dynamic_cast<CP12SafeContents*>(plainData->innerObject);
        ASSERT_NE(contents, nullptr);
        Collect(contents, &found);
        plain++;
      }
    }
    EXPECT_EQ(encrypted, c.IntValue(n, "encrypted"));
    EXPECT_EQ(plain, c.IntValue(n, "plain"));
    EXPECT_EQ(found.keyBags, c.IntValue(n, "keybags"));

    // Certificates and their names, in whatever order the file has them.
    std::vector<std::pair<std::string, std::string>> ours, theirs;
    for (size_t i = 0; i < found.certs.size(); i++) {
      ours.emplace_back(found.certs[i], found.names[i]);
    }
    for (long long i = 0; i < c.IntValue(n, "certs"); i++) {
      std::string k = "cert." + std::to_string(i);
      theirs.emplace_back(c.Value(n, k), c.Value(n, k + ".name"));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    if (undecrypted == 0) {
      EXPECT_EQ(ours, theirs);
    } else {
      // The certificates of such a file lie behind PBES2, so finding one would mean that a bag was
      // read from the wrong place.
      EXPECT_TRUE(ours.empty());
    }

    // The key, where the reader can decrypt it (legacy algorithms) or it is plain.
    if (undecrypted == 0) {
      // Fatal because keys[0] is read next. The pointer is good here, as pfx and plainKeys_ are
      // both still alive.
      ASSERT_EQ(found.keys.size(), 1u);
      ExpectKey(c, n, *found.keys[0]);
    }
    if (n == "p12_legacy") {
      EXPECT_EQ(found.shrouded, 1);
      EXPECT_EQ(found.csps, std::vector<std::string>{"Vyr Test CSP"});
    }
  }
}

// p12_plain with its MAC iterations 1 written out, as some software writes
// it: OpenSSL checks the MAC, and we read the count it carries.
TEST_F(Pkcs12, MacIterationsOneWrittenOutIsRead) {
  const Corpus& c = Corpus::Get();
  const Bytes der = c.File("p12_iter1");
  // The third child of the Pfx is its MacData, whose own children are the digest, the salt and the
  // count. With the count left out there would be two, so this first proves that the file has the
  // form under test.
  const std::vector<Bytes> macData = Children(Children(der)[2]);
  ASSERT_EQ(macData.size(), 3u);
  EXPECT_EQ(ToHex(macData[2]), "020101");
  EXPECT_TRUE(OpensslVerifiesPfxMac(der, kPassword));
  CP12Pfx pfx(&out_);
  ASSERT_EQ(Decode(&pfx, der), S_OK);
  EXPECT_EQ(pfx.version, 4);
  EXPECT_EQ(pfx.hasMacData, 1);
  // The flag tells that the field was present, even though its value equals the default.
  EXPECT_EQ(pfx.hasIterations, 1);
  EXPECT_EQ(pfx.iterations, 1);
  // The expected salt length and digest come from p12_plain, as this file differs from it in the
  // written count.
  EXPECT_EQ(pfx.macSalt.length, static_cast<uint64_t>(c.IntValue("p12_plain", "mac.saltlength")));
  auto* data = dynamic_cast<CP7Data*>(pfx.authSafe.content);
  ASSERT_NE(data, nullptr);
  const EVP_MD* md = c.Value("p12_plain", "mac.alg") == "sha1" ? EVP_sha1() : EVP_sha256();
  EXPECT_EQ(ToHex(B(pfx.mac.digest)), ToHex(Mac(md, pfx, data->data)));
  EXPECT_EQ(data->innerDecoded, 1);
}

TEST_F(Pkcs12, DecryptedPartsGoWithClear) {
  CP12Pfx pfx(&out_);
  ASSERT_EQ(Decode(&pfx, Corpus::Get().File("p12_legacy")), S_OK);
  auto* safe = dynamic_cast<CP12AuthenticatedSafe*>(
      dynamic_cast<CP7Data*>(pfx.authSafe.content)->innerObject);
  // The first content of this file is the encrypted one; the ASSERT guards that assumption.
  auto* ed = dynamic_cast<CP7EncryptedData*>(safe->contentInfos.At(0)->content);
  ASSERT_NE(ed, nullptr);
  DecryptContents(&ed->encryptedContentInfo);
  EXPECT_EQ(ed->encryptedContentInfo.contentDecrypted, 1);
  // Clears the inner object first and the whole Pfx afterwards, so pfx.Clear() also has to cope
  // with a part that is already empty.
  ed->encryptedContentInfo.Clear();
  EXPECT_EQ(ed->encryptedContentInfo.contentDecrypted, 0);
  EXPECT_EQ(ed->encryptedContentInfo.decryptedContent.length, 0u);
  EXPECT_EQ(ed->encryptedContentInfo.decryptedObject, nullptr);
  EXPECT_EQ(ed->encryptedContentInfo.encryptedContent.length, 0u);
  pfx.Clear();
  EXPECT_EQ(pfx.authSafe.content, nullptr);
  // Clear puts the count back to its default 1, while the version goes back to 0, meaning not
  // decoded.
  EXPECT_EQ(pfx.iterations, 1);
  EXPECT_EQ(pfx.version, 0);
}

// ---- PKCS #12 made by hand ---------------------------------------------------------

Bytes DataInfo(const Bytes& octets) {
  // A ContentInfo of type data: the OID, then an OCTET STRING inside an explicit [0].
  return Seq({Oid("2a864886f70d010701"), Tlv(0xA0, Octets(octets))});
}
// Joins the values in the order given and does not sort them, so a test can place a bad value
// where it wants it.
Bytes Attribute(const std::string& oidHex, std::initializer_list<Bytes> values) {
  return Seq({Oid(oidHex), Tlv(0x31, Cat(values))});
}
// Without attributes the SET is left out altogether, not written as an empty one.
Bytes Bag(const std::string& oidHex, const Bytes& value, const Bytes& attributes = {}) {
  return Seq({Oid(oidHex), Tlv(0xA0, value), attributes.empty() ? Bytes() : Tlv(0x31, attributes)});
}
// Version 3 and no MacData; tests that need a MAC build the outer SEQUENCE themselves.
Bytes Pfx(const Bytes& authSafe) { return Seq({FromHex("020103"), authSafe}); }
// BMPString: two bytes per character, high byte first, so "A" becomes 1e 02 00 41.
Bytes Bmp(const std::string& s) {
  Bytes b;
  for (char ch : s) {
    b.push_back(0);
    b.push_back(static_cast<unsigned char>(ch));
  }
  return Tlv(0x1e, b);
}

// Content octets only: Oid() adds the tag and the length.
const std::string kCertBag = "2a864886f70d010c0a0103";
const std::string kFriendlyName = "2a864886f70d010914";

TEST_F(Pkcs12, FailingListElementsAreDroppedAndReported) {
  Bytes cert = Corpus::Get().File("v1");
  Bytes goodBag = Bag(kCertBag, Seq({Oid("2a864886f70d01091601"), Tlv(0xA0, Octets(cert))}),
                      Attribute(kFriendlyName, {Bmp("A"), Bmp("B")}));
  // The second value is an INTEGER where a BMPString is due, so it fails after the first value has
  // decoded.
  Bytes badAttribute = Attribute(kFriendlyName, {Bmp("A"), FromHex("020101")});
  Bytes keptBag = Bag(kCertBag, Seq({Oid("2a864886f70d01091602"), Tlv(0xA0, Tlv(0x16, Text("sdsi")))}),
                      Cat({badAttribute, Attribute("2a864886f70d010915", {Octets(FromHex("0102"))})}));
  Bytes otherType = Bag(kCertBag, Seq({Oid("2a03"), Tlv(0xA0, FromHex("0500"))}));
  // The type says X.509, but the value is a NULL and not an OCTET STRING, which gives the wrong
  // tag error reported below.
  Bytes brokenBag = Bag(kCertBag, Seq({Oid("2a864886f70d01091601"), Tlv(0xA0, FromHex("0500"))}));
  // Two bag types without an object; they must be kept as unknown values and not dropped.
  Bytes unknownBags = Cat({Bag("2a864886f70d010c0a0104", Seq({Oid("2a03"), Tlv(0xA0, FromHex("0500"))})),
                           Bag("2a864886f70d010c0a0105", FromHex("0500"))});
  // Six bags in all, the broken one first, so five are left and each moves up by one place.
  Bytes contents = Seq({brokenBag, goodBag, keptBag, otherType, unknownBags});
  // Four elements, the first and third of which do not decode.
  Bytes badSigned = Seq({Oid("2a864886f70d010702"), Tlv(0xA0, Seq({FromHex("020101")}))});
  Bytes safe = Seq({badSigned, DataInfo(contents), badSigned, DataInfo(Seq({}))});
  CP12Pfx pfx(&out_);
  ASSERT_EQ(Decode(&pfx, Pfx(DataInfo(safe))), S_OK);
  EXPECT_EQ(pfx.hasMacData, 0);

  auto* authenticated = dynamic_cast<CP12AuthenticatedSafe*>(
      dynamic_cast<CP7Data*>(pfx.authSafe.content)->innerObject);
  ASSERT_NE(authenticated, nullptr);
  ASSERT_EQ(authenticated->contentInfos.Count(), 2u);
  auto* first = dynamic_cast<CP12SafeContents*>(
      dynamic_cast<CP7Data*>(authenticated->contentInfos.At(0)->content)->innerObject);
  auto* second = dynamic_cast<CP12SafeContents*>(
      dynamic_cast<CP7Data*>(authenticated->contentInfos.At(1)->content)->innerObject);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->safeBags.Count(), 0u);

  // The broken bag is gone; the others stay in order.
  ASSERT_EQ(first->safeBags.Count(), 5u);
  const CP12SafeBag* good = first->safeBags.At(0);
  ASSERT_EQ(good->bagAttributes.Count(), 1u);
  // Both values are kept on the good bag, which shows that having two of them is not what drops
  // the attribute of the next one.
  EXPECT_EQ(good->bagAttributes.At(0)->attrValues.Count(), 2u);
  EXPECT_EQ(good->bagAttributes.At(0)->attrAppType, 517u);
  EXPECT_EQ(B(dynamic_cast<CP12CertBag*>(good->bagValue)->x509Certificate.data), cert);
  // A second value that does not decode drops its attribute, not the bag.
  const CP12SafeBag* kept = first->safeBags.At(1);
  EXPECT_EQ(kept->hasAttributes, 1);
  ASSERT_EQ(kept->bagAttributes.Count(), 1u);
  EXPECT_EQ(kept->bagAttributes.At(0)->attrAppType, 518u);
  auto* sdsi = dynamic_cast<CP12CertBag*>(kept->bagValue);
  EXPECT_EQ(sdsi->certAppType, 701u);
  EXPECT_EQ(B(sdsi->certValueBytes), Tlv(0x16, Text("sdsi")));
  EXPECT_EQ(sdsi->x509Certificate.data.length, 0u);
  // A certificate bag of unknown type still gives a CP12CertBag, with type 0.
  EXPECT_EQ(dynamic_cast<CP12CertBag*>(first->safeBags.At(2)->bagValue)->certAppType, 0u);
  for (uint32_t i : {3u, 4u}) {
    EXPECT_EQ(first->safeBags.At(i)->bagAppType, 0u);
    EXPECT_NE(dynamic_cast<CWQUnknownOpenType*>(first->safeBags.At(i)->bagValue), nullptr);
  }

  // Compares only the start of a line, so a message may have more text after the index.
  auto has = [this](const std::wstring& prefix) {
    return std::any_of(out_.lines.begin(), out_.lines.end(),
                       [&prefix](const std::wstring& l) { return l.rfind(prefix, 0) == 0; });
  };
  wchar_t code[64];
  // HRESULT failures are negative; the cast makes the expected number the unsigned one that the
  // messages print.
  swprintf(code, 64, L"Error %u decoding ", static_cast<uint32_t>(E_WQASN_RT_TRUNCATED));
  EXPECT_TRUE(has(std::wstring(code) + L"authenticated safe 0"));
  // The second bad element stands at position 2 in the encoding but is reported as 1, so the
  // number in the message is not the place in the file.
  EXPECT_TRUE(has(std::wstring(code) + L"authenticated safe 1"));
  swprintf(code, 64, L"Error %u decoding ", static_cast<uint32_t>(E_WQASN_RT_BAD_TAG));
  EXPECT_TRUE(has(std::wstring(code) + L"safe bag 0"));
  EXPECT_TRUE(has(std::wstring(code) + L"attribute 0"));
}

struct PfxCase {
  const char* what;
  Bytes der;
  HRESULT code;
};

// Where the previous test drops elements that fail, here the whole decode fails. The line between
// them: a ContentInfo that does not decode is dropped, but one that decodes as data while its
// octets are no SafeContents stops everything.
TEST_F(Pkcs12, PfxDecodeStopsOnItsOwnParts) {
  Bytes signedData = Seq({Oid("2a864886f70d010702"),
                          Tlv(0xA0, Seq({FromHex("020101"), FromHex("3100"),
                                         Seq({Oid("2a864886f70d010701")}), FromHex("3100")}))});
  // The digest is twenty bytes of 1 and the salt eight bytes of 2. The cases with it still expect
  // S_OK, because decoding reads the MAC and does not verify it.
  Bytes mac = Seq({Seq({Seq({Oid("2b0e03021a"), FromHex("0500")}), Octets(Bytes(20, 1))}),
                   Octets(Bytes(8, 2))});
  // The checks after the loop use entries 0, 4 and 5 by index, so new cases belong at the end.
  const PfxCase cases[] = {
      {"public-key integrity", Pfx(signedData), S_OK},
      {"data that is no AuthenticatedSafe", Pfx(DataInfo(FromHex("0500"))), E_WQASN_RT_BAD_TAG},
      {"element that is no SafeContents", Pfx(DataInfo(Seq({DataInfo(FromHex("3003020101"))}))),
       E_WQASN_RT_BAD_TAG},
      {"empty data", Pfx(DataInfo({})), S_OK},
      {"MAC iterations 1 written out", Seq({FromHex("020103"), DataInfo({}),
                                           Seq({Children(mac)[0], Children(mac)[1],
                                                FromHex("020101")})}),
       S_OK},
      {"MAC without iterations", Seq({FromHex("020103"), DataInfo({}), mac}), S_OK},
      {"authSafe of no known type", Pfx(Seq({Oid("2a03"), Tlv(0xA0, FromHex("0500"))})), S_OK},
  };
  for (const PfxCase& c : cases) {
    SCOPED_TRACE(c.what);
    CP12Pfx pfx(&out_);
    EXPECT_EQ(Decode(&pfx, c.der), c.code);
    EXPECT_EQ(pfx.version, SUCCEEDED(c.code) ? 4 : 0);
    if (FAILED(c.code)) {
      EXPECT_EQ(pfx.authSafe.content, nullptr);
      EXPECT_EQ(pfx.authSafe.contentType.length, 0u);
    }
  }
  // One object goes through three decodes, so each must replace what the one before left:
  // hasIterations is 1 after case 4 and has to be 0 again after case 5.
  CP12Pfx pfx(&out_);
  ASSERT_EQ(Decode(&pfx, cases[0].der), S_OK);
  EXPECT_NE(dynamic_cast<CP7SignedData*>(pfx.authSafe.content), nullptr);
  ASSERT_EQ(Decode(&pfx, cases[4].der), S_OK);
  EXPECT_EQ(pfx.hasIterations, 1);
  EXPECT_EQ(pfx.iterations, 1);
  ASSERT_EQ(Decode(&pfx, cases[5].der), S_OK);
  EXPECT_EQ(pfx.hasMacData, 1);
  EXPECT_EQ(pfx.hasIterations, 0);
  // The count is absent in this case, so the 1 is the default and not a value that was read.
  EXPECT_EQ(pfx.iterations, 1);
  EXPECT_EQ(pfx.mac.digestAlgorithm.algorithmId, 100u);
  EXPECT_EQ(pfx.mac.digest.length, 20u);
  auto* empty = dynamic_cast<CP7Data*>(pfx.authSafe.content);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->innerDecoded, 1);
  // Data of zero octets counts as decoded and gives an AuthenticatedSafe with no elements, not a
  // null object.
  EXPECT_EQ(dynamic_cast<CP12AuthenticatedSafe*>(empty->innerObject)->contentInfos.Count(), 0u);
}

}  // namespace

}  // namespace pkcs_test
