// PKCS #1 and PKCS #8 RSA keys against keys written by openssl (rsa
// -traditional, pkcs8 -topk8 -nocrypt, rsa -RSAPublicKey_out), with the
// integers openssl's own parser showed.
#include <gtest/gtest.h>

#include "foundation/wqstring.h"
#include "pki/rsakeyapi.h"
#include "support/pkicorpus.h"

namespace rsa_keys_test {

using namespace pkitest;

namespace {

// The position of a name is the index in Parts::b and also the position of the out parameter in
// GetPrivateKey and GetRsaKey. Moving an entry would compare, say, prime1 with openssl's prime2.
const char* const kParts[] = {"modulus",   "publicExponent", "privateExponent", "prime1",
                              "prime2",    "exponent1",      "exponent2",       "coefficient"};

// openssl's hex of a part, without the sign byte its parser leaves out.
std::string OpensslPart(const std::string& part) {
  for (const std::string& line : Expected("rsa", "part")) {
    // The "=" is part of the comparison, so a whole name must match: "prime1" compares the seven
    // characters "prime1=". A line shorter than that compares unequal and is passed over.
    if (line.compare(0, part.size() + 1, part + "=") == 0) {
      return line.substr(part.size() + 1);
    }
  }
  // A missing part is recorded as a failure without stopping the test; the empty string returned
  // then goes into the caller's comparison.
  ADD_FAILURE() << part;
  return {};
}

// Owns the strings a getter writes into b. An ASSERT that leaves the test early still runs the
// destructor. A copy would free the same strings twice.
struct Parts {
  // The null start matters because the destructor hands every slot to WQBSTR_Free, also those that
  // no getter has written.
  WQBstr b[WQRSA_PARTS] = {};
  ~Parts() {
    for (WQBstr x : b) {
      WQBSTR_Free(x);
    }
  }
};

void ExpectOpensslParts(const Parts& p) {
  for (size_t i = 0; i < WQRSA_PARTS; i++) {
    EXPECT_EQ(Hex(p.b[i]), OpensslPart(kParts[i])) << kParts[i];
  }
}

}  // namespace

TEST(RsaKeys, Pkcs1PrivateKeyDecodesAndEncodesAsOpensslWroteIt) {
  Blob der(File("rsa_pkcs1.der"));
  WQComPtr<iP1RsaKeyApi> key;
  ASSERT_EQ(CP1RsaKeyApi::CreateInstance(key.Put()), S_OK);
  ASSERT_EQ(key->DecodePrivateKey(der.Get()), S_OK);
  Parts p;
  ASSERT_EQ(key->GetPrivateKey(&p.b[0], &p.b[1], &p.b[2], &p.b[3], &p.b[4], &p.b[5], &p.b[6],
                               &p.b[7]),
            S_OK);
  ExpectOpensslParts(p);
  EXPECT_EQ(WQBSTR_ByteLen(p.b[0]), 256u);  // no sign byte

  // Set on a new object and encoded: openssl's DER, byte for byte, even when
  // the integers are given with extra leading zeros.
  WQComPtr<iP1RsaKeyApi> copy;
  ASSERT_EQ(CP1RsaKeyApi::CreateInstance(copy.Put()), S_OK);
  // This is 65537 with two surplus zero bytes. The byte comparison below passes only if the
  // encoder drops them and writes 02 03 01 00 01.
  Blob padded(Bytes{0, 0, 1, 0, 1});
  ASSERT_EQ(copy->SetPrivateKey(p.b[0], padded.Get(), p.b[2], p.b[3], p.b[4], p.b[5], p.b[6],
                                p.b[7]),
            S_OK);
  WQBstr encoded = nullptr;
  ASSERT_EQ(copy->EncodePrivateKey(&encoded), S_OK);
  EXPECT_EQ(Hex(encoded), Hex(File("rsa_pkcs1.der")));
  WQBSTR_Free(encoded);

  // Only the outs given are written.
  WQBstr modulus = nullptr, coefficient = nullptr;
  ASSERT_EQ(key->GetPrivateKey(&modulus, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &coefficient),
            S_OK);
  EXPECT_EQ(Hex(modulus), OpensslPart("modulus"));
  EXPECT_EQ(Hex(coefficient), OpensslPart("coefficient"));
  WQBSTR_Free(modulus);
  WQBSTR_Free(coefficient);
}

TEST(RsaKeys, Pkcs1PublicKeyRoundTrip) {
  Blob der(File("rsa_public.der"));
  WQComPtr<iP1RsaKeyApi> key;
  ASSERT_EQ(CP1RsaKeyApi::CreateInstance(key.Put()), S_OK);
  ASSERT_EQ(key->DecodePublicKey(der.Get()), S_OK);
  WQBstr n = nullptr, e = nullptr;
  ASSERT_EQ(key->GetPublicKey(&n, &e), S_OK);
  EXPECT_EQ(Hex(n), OpensslPart("modulus"));
  EXPECT_EQ(Hex(e), "010001");

  // The encoding comes from a second object that was given just the two integers, so it cannot be
  // the bytes key was decoded from.
  WQComPtr<iP1RsaKeyApi> other;
  ASSERT_EQ(CP1RsaKeyApi::CreateInstance(other.Put()), S_OK);
  ASSERT_EQ(other->SetPublicKey(n, e), S_OK);
  WQBstr encoded = nullptr;
  ASSERT_EQ(other->EncodePublicKey(&encoded), S_OK);
  EXPECT_EQ(Hex(encoded), Hex(File("rsa_public.der")));
  WQBSTR_Free(n);
  WQBSTR_Free(e);

  // A small key whose modulus has its top bit set and is given with a
  // leading zero: DER adds exactly one zero, the getter strips it again.
  Blob small(Bytes{0x00, 0x00, 0xC5, 0x01});
  Blob three(Bytes{0x03});
  ASSERT_EQ(other->SetPublicKey(small.Get(), three.Get()), S_OK);
  // The first encoding is freed before its variable is used again as an out parameter.
  WQBSTR_Free(encoded);
  ASSERT_EQ(other->EncodePublicKey(&encoded), S_OK);
  // Traced: 30 08 opens a SEQUENCE of eight bytes, 02 03 00C501 is the modulus with one zero
  // because C5 has its top bit set, and 02 01 03 is the exponent.
  EXPECT_EQ(Hex(encoded), "3008020300C501020103");
  // A used object can be decoded into again; the small key takes the place of the one read from
  // rsa_public.der.
  ASSERT_EQ(key->DecodePublicKey(encoded), S_OK);
  ASSERT_EQ(key->GetPublicKey(&n, &e), S_OK);
  EXPECT_EQ(Hex(n), "C501");
  EXPECT_EQ(Hex(e), "03");
  WQBSTR_Free(n);
  WQBSTR_Free(e);
  WQBSTR_Free(encoded);
}

TEST(RsaKeys, Pkcs1WrongInput) {
  WQComPtr<iP1RsaKeyApi> key;
  ASSERT_EQ(CP1RsaKeyApi::CreateInstance(key.Put()), S_OK);
  EXPECT_EQ(CP1RsaKeyApi::CreateInstance(nullptr), E_INVALIDARG);
  Blob priv(File("rsa_pkcs1.der"));
  Blob pub(File("rsa_public.der"));
  EXPECT_EQ(key->DecodePublicKey(priv.Get()), E_WQASN_INVALID_FILE);
  EXPECT_EQ(key->DecodePrivateKey(pub.Get()), E_WQASN_INVALID_FILE);
  Bytes cut = File("rsa_pkcs1.der");
  // The modulus alone is 256 bytes, so 100 bytes end inside it and the outer length promises more
  // than is there.
  cut.resize(100);
  Blob truncated(cut);
  EXPECT_EQ(key->DecodePrivateKey(truncated.Get()), E_WQASN_INVALID_FILE);
  WQBstr n = nullptr;
  EXPECT_EQ(key->GetPrivateKey(&n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(WQBSTR_ByteLen(n), 0u);  // the failed key is empty
  WQBSTR_Free(n);
  // No bytes: an empty key, set.
  EXPECT_EQ(key->DecodePublicKey(nullptr), S_OK);
}

TEST(RsaKeys, Pkcs8RsaKey) {
  Blob der(File("rsa_pkcs8.der"));
  WQComPtr<iP8Api> key;
  ASSERT_EQ(CP8Api::CreateInstance(key.Put()), S_OK);
  Parts early;
  // Before Decode there is no key to read, which is an error here, while the PKCS #1 object
  // answers S_OK with empty integers after a failed decode.
  EXPECT_EQ(key->GetRsaKey(&early.b[0], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            E_UNEXPECTED);
  ASSERT_EQ(key->Attach(der.Var()), S_OK);
  ASSERT_EQ(key->Decode(), S_OK);
  Parts p;
  ASSERT_EQ(key->GetRsaKey(&p.b[0], &p.b[1], &p.b[2], &p.b[3], &p.b[4], &p.b[5], &p.b[6], &p.b[7]),
            S_OK);
  ExpectOpensslParts(p);
  CP8PrivateKeyInfo* info = nullptr;
  EXPECT_EQ(key->GetPrivateKeyInfo(&info), S_OK);
  EXPECT_EQ(info->privateKeyAlgorithm.algorithmId, 107u);
}

TEST(RsaKeys, Pkcs8OtherKeysAndBrokenBytes) {
  Bytes cut = File("rsa_pkcs8.der");
  cut.resize(cut.size() / 2);
  struct Row {
    Bytes bytes;
    HRESULT expected;
  };
  // The EC key is well formed and fails by its type; empty input gets that same code. A bare PKCS
  // #1 key lacks the PKCS #8 wrapper, and the half file breaks off, so both are invalid files.
  const Row rows[] = {
      {File("ec_pkcs8.der"), E_WQASN_UNSUPPORTED_KEY_TYPE},
      {Bytes{}, E_WQASN_UNSUPPORTED_KEY_TYPE},
      {File("rsa_pkcs1.der"), E_WQASN_INVALID_FILE},
      {cut, E_WQASN_INVALID_FILE},
  };
  WQComPtr<iP8Api> key;
  ASSERT_EQ(CP8Api::CreateInstance(key.Put()), S_OK);
  for (const Row& r : rows) {
    Blob b(r.bytes);
    // One object serves all rows, so Attach must take new bytes after a failed Decode.
    key->Attach(b.Var());
    EXPECT_EQ(key->Decode(), r.expected);
    WQBstr n = nullptr;
    EXPECT_EQ(key->GetRsaKey(&n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              E_UNEXPECTED);
    // The out stays null on failure, so there is nothing to free.
    EXPECT_EQ(n, nullptr);
  }
}

}  // namespace rsa_keys_test
