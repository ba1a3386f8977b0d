// Key making and wrapping of the crypto access object: password keys and
// their derivations against OpenSSL and a Python model, password wraps that
// round-trip through that model, RSA wraps against `openssl pkeyutl`, and
// generated key pairs checked by `openssl rsa -check`.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/wqca_object.h"
#include "ca_test_util.h"
#include "cryptoaccess/wqca.h"
#include "cryptocore/keys.h"

namespace keys_test {

namespace {

using catest::Bstr;
using catest::Bytes;
using catest::Hex;

// Mechanism and algorithm numbers are written here as plain literals, so the tests pin the values
// callers pass in. kAes goes with lengths of 16 and 32 bytes below, kAesDouble with 64.
constexpr uint32_t kAes = 1, kAesDouble = 10, kDes = 2, kRc4 = 4;
constexpr uint32_t kAesCbcPad = 102, kAesKeyWrap = 108;
// The PKCS#12 derivation is reached under two numbers: kPbeSha256 when a key is wrapped,
// kPbaSha256 when bytes are derived. The PBKDF2 numbers serve for both.
constexpr uint32_t kPbeSha256 = 12, kPbkdf2Sha1 = 41, kPbkdf2Sha256 = 42, kPbkdf2Sha512 = 43;
constexpr uint32_t kPbaSha256 = 22;

std::string ModelPath() { return vyrtest::SourceDir() + "/cryptoaccess/tests/password_wrap_model.py"; }

// Runs the Python model; empty on failure.
Bytes Model(const std::string& op, const std::string& kdf, const std::string& hash, const std::string& password,
            const Bytes& salt, uint32_t iterations, const std::string& cipher, size_t keyLength, const Bytes& data) {
  // Binary arguments travel as hex because argv cannot carry zero bytes. The password goes through
  // as it is, and the callers pass plain ASCII ones.
  const vyrtest::ProcessResult r =
      vyrtest::RunProcess({"/usr/bin/python3", ModelPath(), op, kdf, hash, password, Hex(salt),
                           std::to_string(iterations), cipher, std::to_string(keyLength), Hex(data)});
  // This has to be EXPECT: ASSERT returns without a value, which a function returning Bytes cannot
  // do. A failed run is recorded and the function carries on with whatever was printed.
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  // Python's print ends its line with a newline, which is not a hex digit and has to go before
  // decoding.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return catest::FromHex(out);
}

// Gives each test its own initialised object. policies_ is constructed before SetUp and destroyed
// after TearDown, so the policy scope covers the object's whole life, from creation to Release.
class CryptoAccessKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WQCA_CreateCryptoAccess(&ca_), S_OK);
    ASSERT_EQ(ca_->Initialize(), S_OK);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp failed, so the pointer can still be null here.
    if (ca_ != nullptr) {
      ca_->Uninitialize();
      ca_->Release();
    }
  }
  // Gives the concrete class, through which the tests reach the provider table and the later
  // interfaces such as IWQCA6 and IWQCA7. The pointer is borrowed: the reference belongs to ca_
  // and is released in TearDown.
  CWQCA* Object() const { return dynamic_cast<CWQCA*>(ca_); }
  // Keys made directly through this table are the test's to release, which is why the tests pair
  // them with P().DestroyKey.
  const WQCryptoProviderTable& P() const { return Object()->Provider(); }

  // Registers a password without a verifier: scheme 0, null vector and salt, no iterations, so
  // there is nothing to check it against. On failure the handle stays 0 and the test goes on with
  // a recorded failure.
  uint64_t AddPassword(const wchar_t* label, const wchar_t* password) {
    WQBstr l = WQBSTR_Alloc(label), p = WQBSTR_Alloc(password);
    uint64_t handle = 0;
    EXPECT_EQ(ca_->AddPasswordKey(l, p, 1, 0, nullptr, nullptr, 0, nullptr, &handle), S_OK);
    WQBSTR_Free(l);
    WQBSTR_Free(p);
    return handle;
  }
  // The same type number is used for 16 and 32 byte values, so the length alone sets the key size.
  // The caller must destroy the key.
  uint64_t ImportAes(const Bytes& value) {
    WQCC_KeyHandle key = 0;
    EXPECT_EQ(P().ImportSecretKey(0x20000003, value.data(), static_cast<uint32_t>(value.size()), &key), S_OK);
    return key;
  }
  // The value of a core key, read back through an IWQCA7 wrap under a known key.
  Bytes ValueOf(uint64_t key) {
    // The wrapping key has a fixed, known value, so the model can undo the wrap without any
    // password. It travels in the argument that otherwise holds the salt.
    const Bytes kek(16, 0x11);
    const uint64_t wrapping = ImportAes(kek);
    Bstr wrapped, iv;
    EXPECT_EQ(static_cast<IWQCA7*>(Object())->WrapKey(wrapping, key, kAesKeyWrap, wrapped.put(), iv.put()), S_OK);
    // Only the temporary wrapping key is destroyed. The key being read stays with the caller.
    P().DestroyKey(wrapping);
    return Model("unwrap-raw", "-", "-", "-", kek, 0, "kwp", 0, wrapped.bytes());
  }

  catest::PolicyScope policies_;
  IWQCA* ca_ = nullptr;
};

// --- password keys and derivations ------------------------------------------------------

TEST_F(CryptoAccessKeys, PasswordKeyDerivesWhatOpenSslDerives) {
  // The sharp s makes the encoding matter: it is one wide character but two bytes in UTF-8, so a
  // conversion to a single-byte code page would derive different bytes.
  const uint64_t handle = AddPassword(L"alice", L"pa\u00dfwort");
  // The top 16 bits of a handle tell its series, and password keys carry 0xB001 there.
  EXPECT_EQ(handle >> 48, 0xB001u);
  uint8_t id[16] = {};
  Bstr label(WQBSTR_Alloc(L"alice"));
  ASSERT_EQ(ca_->DigestText(label.get(), id), S_OK);
  uint8_t recorded[16] = {};
  ASSERT_EQ(ca_->GetKeyId(handle, recorded), S_OK);
  EXPECT_EQ(Bytes(id, id + 16), Bytes(recorded, recorded + 16));  // the label's digest names the key

  const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
  // The same password as UTF-8 bytes. The second escape ends at the w, which is not a hex digit.
  const std::string utf8 = "pa\xc3\x9fwort";
  struct Case {
    uint32_t scheme;
    const EVP_MD* md;
    bool pkcs12;
  } cases[] = {{kPbkdf2Sha1, EVP_sha1(), false},
               {kPbkdf2Sha256, EVP_sha256(), false},
               {kPbkdf2Sha512, EVP_sha512(), false},
               {kPbaSha256, EVP_sha256(), true}};
  // Asking for 48 bytes exercises the joining of PBKDF2 blocks: SHA-1 needs three (20 + 20 + 8),
  // SHA-256 two (32 + 16), while SHA-512 cuts one block of 64 short.
  for (const Case& c : cases) {
    Bstr s(salt), out;
    ASSERT_EQ(ca_->DeriveBytesFromPassword(handle, c.scheme, s.get(), 1000, 48, out.put()), S_OK) << c.scheme;
    Bytes expected(48);
    if (c.pkcs12) {
      // The 3 after the salt length is the PKCS#12 purpose byte for MAC key material; 1 would give
      // key bytes and 2 an IV, both different from these. The cast is needed because the function
      // takes a non-const salt.
      ASSERT_EQ(PKCS12_key_gen_utf8(utf8.data(), static_cast<int>(utf8.size()), const_cast<uint8_t*>(salt.data()),
                                    8, 3, 1000, 48, expected.data(), c.md),
                1);
    } else {
      ASSERT_EQ(PKCS5_PBKDF2_HMAC(utf8.data(), static_cast<int>(utf8.size()), salt.data(), 8, 1000, c.md, 48,
                                  expected.data()),
                1);
    }
    EXPECT_EQ(out.bytes(), expected) << c.scheme;
  }
  Bstr s(salt), out;
  EXPECT_EQ(ca_->DeriveBytesFromPassword(handle, 99, s.get(), 1000, 16, out.put()), E_WQ_CRYPTO_MECH_INVALID);
  // Adding 100 leaves the series bits alone, so this is a well-formed password handle that was
  // never registered, not one of a foreign series.
  EXPECT_EQ(ca_->DeriveBytesFromPassword(handle + 100, kPbkdf2Sha1, s.get(), 1, 16, out.put()),
            E_WQ_INVALID_KEY_HANDLE);
}

TEST_F(CryptoAccessKeys, VerifierDecidesWhetherAPasswordKeyIsRegistered) {
  const Bytes salt(16, 0x42);
  // The verifier is 20 bytes although SHA-256 gives 32, so the check has to work with the length
  // of the verifier and not with that of the digest.
  Bytes verifier(20);
  const std::string right = "correct horse";
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(right.data(), static_cast<int>(right.size()), salt.data(), 16, 50, EVP_sha256(), 20,
                              verifier.data()),
            1);
  // The bad password is the good one without its last letter, so a comparison that accepted a
  // prefix would show.
  Bstr label(WQBSTR_Alloc(L"bob")), good(WQBSTR_Alloc(L"correct horse")), bad(WQBSTR_Alloc(L"correct hors"));
  Bstr s(salt), v(verifier), flipped([&] {
    Bytes f = verifier;
    // Only the lowest bit of the last byte changes, so a comparison that stopped early would
    // wrongly accept it.
    f[19] ^= 1;
    return f;
  }());
  uint64_t handle = 0;
  uint32_t before = 0, after = 0;
  WQCAKeyInfo* keys = nullptr;
  // Counting the keys before and after the refused call shows that a failed check leaves no entry
  // behind. Each array is freed before the pointer is used again.
  ASSERT_EQ(ca_->EnumKeys(&keys, &before), S_OK);
  WQCA_FreeKeyInfoArray(keys, before);
  EXPECT_EQ(ca_->AddPasswordKey(label.get(), bad.get(), 1, kPbkdf2Sha256, v.get(), s.get(), 50, nullptr, &handle),
            E_WQ_CHECK_VECTOR_FAILED);
  EXPECT_EQ(handle, 0u);
  ASSERT_EQ(ca_->EnumKeys(&keys, &after), S_OK);
  WQCA_FreeKeyInfoArray(keys, after);
  EXPECT_EQ(after, before);  // nothing registered
  ASSERT_EQ(ca_->AddPasswordKey(label.get(), good.get(), 1, kPbkdf2Sha256, v.get(), s.get(), 50, nullptr, &handle),
            S_OK);
  EXPECT_EQ(ca_->VerifyPassword(handle, kPbkdf2Sha256, s.get(), 50, v.get()), S_OK);
  EXPECT_EQ(ca_->VerifyPassword(handle, kPbkdf2Sha256, s.get(), 50, flipped.get()), E_WQ_CHECK_VECTOR_FAILED);
  Bstr empty(Bytes{});
  // Zero derived bytes would equal an empty verifier, so it has to be refused as an argument and
  // not compared.
  EXPECT_EQ(ca_->VerifyPassword(handle, kPbkdf2Sha256, s.get(), 50, empty.get()), E_INVALIDARG);
  // Without a label there is no name for the lock-out, and without a password nothing to register.
  EXPECT_EQ(ca_->AddPasswordKey(nullptr, good.get(), 1, 0, nullptr, nullptr, 0, nullptr, &handle), E_OUTOFMEMORY);
  EXPECT_EQ(ca_->AddPasswordKey(label.get(), nullptr, 1, 0, nullptr, nullptr, 0, nullptr, &handle), E_INVALIDARG);
  EXPECT_EQ(ca_->AddKeyByHandle(label.get(), 5, 1, 0, nullptr, nullptr, 0, nullptr, &handle), E_NOTIMPL);
}

TEST_F(CryptoAccessKeys, ParentAnswersForItsPasswordKeys) {
  IWQCA* parent = nullptr;
  ASSERT_EQ(WQCA_CreateCryptoAccess(&parent), S_OK);
  // The parent is a second object outside the fixture, so this test initialises it itself and also
  // has to shut it down and release it.
  ASSERT_EQ(static_cast<IWQCA9*>(dynamic_cast<CWQCA*>(parent))->InitializeWithNumber(9, 0), S_OK);
  Bstr l(WQBSTR_Alloc(L"p")), pw(WQBSTR_Alloc(L"secret"));
  uint64_t handle = 0;
  ASSERT_EQ(parent->AddPasswordKey(l.get(), pw.get(), 1, 0, nullptr, nullptr, 0, nullptr, &handle), S_OK);
  const Bytes salt(8, 7);
  Bstr s(salt), direct, asked;
  ASSERT_EQ(parent->DeriveBytesFromPassword(handle, kPbkdf2Sha1, s.get(), 10, 16, direct.put()), S_OK);
  // Run before the parent is set, this shows that the child does not know the handle. The success
  // after SetParent can then come only from the parent.
  EXPECT_EQ(ca_->DeriveBytesFromPassword(handle, kPbkdf2Sha1, s.get(), 10, 16, asked.put()), E_WQ_INVALID_KEY_HANDLE);
  ASSERT_EQ(ca_->SetParent(parent), S_OK);
  ASSERT_EQ(ca_->DeriveBytesFromPassword(handle, kPbkdf2Sha1, s.get(), 10, 16, asked.put()), S_OK);
  EXPECT_EQ(asked.bytes(), direct.bytes());
  // Bytes derived with the same scheme, salt and count are themselves a valid verifier, so the
  // parent's own output serves as one here.
  EXPECT_EQ(ca_->VerifyPassword(handle, kPbkdf2Sha1, s.get(), 10, direct.get()), S_OK);
  // The link is undone before the parent shuts down, because the fixture tears the child down
  // later.
  ASSERT_EQ(ca_->SetParent(nullptr), S_OK);
  parent->Uninitialize();
  parent->Release();
}

TEST_F(CryptoAccessKeys, DerivedKeyAndIvMatchTheModel) {
  const uint64_t handle = AddPassword(L"carol", L"derive me");
  const Bytes salt = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  Bstr s(salt), iv;
  uint64_t key = 0;
  ASSERT_EQ(ca_->DeriveKeyFromPassword(handle, kPbkdf2Sha256, s.get(), 100, kAesCbcPad, kAes, 32, iv.put(), &key),
            S_OK);
  EXPECT_EQ(iv.bytes().size(), 16u);
  // The model's CBC wrap of a known block under the same derivation equals ours.
  const Bytes block(16, 0xA5);
  Bstr data(block), ours;
  // This is a copy of the pointer, not of the buffer: iv stays the owner, so nothing frees
  // derivedIv.
  WQBstr derivedIv = iv.get();  // given, so not replaced
  ASSERT_EQ(ca_->Encrypt(key, kAesCbcPad, data.get(), &derivedIv, ours.put()), S_OK);
  // The model is given no IV, so equal output shows that both key and IV follow from the password,
  // salt and count. The first CBC block depends on both.
  EXPECT_EQ(ours.bytes(), Model("wrap", "pbkdf2", "sha256", "derive me", salt, 100, "cbc", 32, block));
  // The next derivation writes its handle into the same variable, so this key has to be destroyed
  // first.
  P().DestroyKey(key);
  // A key-wrap cipher asks for no IV: an empty buffer comes out.
  ASSERT_EQ(ca_->DeriveKeyFromPassword(handle, kPbkdf2Sha256, s.get(), 100, kAesKeyWrap, kAes, 16, iv.put(), &key),
            S_OK);
  ASSERT_NE(iv.get(), nullptr);
  EXPECT_EQ(iv.bytes().size(), 0u);
  P().DestroyKey(key);
  EXPECT_EQ(ca_->DeriveKeyFromPassword(0x1234, kPbkdf2Sha256, s.get(), 1, kAesKeyWrap, kAes, 16, nullptr, &key),
            E_WQ_INVALID_KEY_HANDLE);
}

// --- password wraps ----------------------------------------------------------------------

TEST_F(CryptoAccessKeys, PasswordWrapsRoundTripThroughTheModel) {
  const uint64_t handle = AddPassword(L"dave", L"Wrap-Pass 1");
  const Bytes salt = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  Bytes value(32);
  for (size_t i = 0; i < value.size(); ++i) {
    // The factor is odd, so the 32 bytes are all different (1, 14, 27, and at i = 20 261 wraps to
    // 5). Swapped or repeated blocks cannot go unnoticed.
    value[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  struct Case {
    uint32_t scheme;
    const char* kdf;
    const char* hash;
    uint32_t cipher;
    const char* model;
    // Key wrap adds 8 bytes, so 32 becomes 40. CBC padding adds a whole block when the value
    // already fills its blocks, so 32 becomes 48.
    size_t wrappedLength;
  } cases[] = {{kPbkdf2Sha256, "pbkdf2", "sha256", kAesKeyWrap, "kwp", 40},
               {kPbkdf2Sha512, "pbkdf2", "sha512", kAesCbcPad, "cbc", 48},
               {kPbeSha256, "pkcs12", "sha256", kAesKeyWrap, "kwp", 40},
               {kPbeSha256, "pkcs12", "sha256", kAesCbcPad, "cbc", 48}};
  // Each case runs in both directions, since a mistake made the same way in wrap and unwrap would
  // cancel out if the object only read its own output.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kdf) + " " + c.model);
    const uint64_t key = ImportAes(value);
    Bstr s(salt), wrapped;
    ASSERT_EQ(ca_->WrapKeyWithPassword(key, handle, c.scheme, s.get(), 200, c.cipher, wrapped.put()), S_OK);
    EXPECT_EQ(wrapped.bytes().size(), c.wrappedLength);
    EXPECT_EQ(Model("unwrap", c.kdf, c.hash, "Wrap-Pass 1", salt, 200, c.model, 32, wrapped.bytes()), value);
    // And what the model wraps, we unwrap.
    Bstr theirs(Model("wrap", c.kdf, c.hash, "Wrap-Pass 1", salt, 200, c.model, 32, value));
    uint64_t back = 0;
    ASSERT_EQ(ca_->UnwrapKeyWithPassword(handle, c.scheme, s.get(), 200, c.cipher, theirs.get(), kAes, 32, &back),
              S_OK);
    EXPECT_EQ(ValueOf(back), value);
    P().DestroyKey(back);
    P().DestroyKey(key);
  }
  // A wrong password fails in the unwrap, and the handle of a key pair is refused.
  const uint64_t other = AddPassword(L"eve", L"wrap-pass 1");
  const uint64_t key = ImportAes(value);
  Bstr s(salt), wrapped;
  // Key wrap is used for the wrong password because it has a built-in integrity check. With CBC a
  // wrong key can now and then leave bytes that look like valid padding.
  ASSERT_EQ(ca_->WrapKeyWithPassword(key, handle, kPbkdf2Sha256, s.get(), 200, kAesKeyWrap, wrapped.put()), S_OK);
  uint64_t back = 0;
  // Failure codes are negative as HRESULT, so this accepts whichever error the unwrap reports. The
  // next check makes sure that no handle came out with it.
  EXPECT_LT(ca_->UnwrapKeyWithPassword(other, kPbkdf2Sha256, s.get(), 200, kAesKeyWrap, wrapped.get(), kAes, 32,
                                       &back),
            0);
  EXPECT_EQ(back, 0u);
  P().DestroyKey(key);
}

TEST_F(CryptoAccessKeys, DoubleLengthKeyIsWrappedUnderAHalfLengthKey) {
  const uint64_t handle = AddPassword(L"xts", L"xts pass");
  const Bytes salt(8, 3);
  Bytes value(64);
  for (size_t i = 0; i < value.size(); ++i) {
    // The bytes run down from 255 to 192, so the two 32-byte halves differ and a swapped or
    // doubled half would show.
    value[i] = static_cast<uint8_t>(255 - i);
  }
  WQCC_KeyHandle key = 0;
  ASSERT_EQ(P().ImportSecretKey(0x28000003, value.data(), 64, &key), S_OK);
  Bstr s(salt), wrapped;
  ASSERT_EQ(ca_->WrapKeyWithPassword(key, handle, kPbkdf2Sha1, s.get(), 10, kAesKeyWrap, wrapped.put()), S_OK);
  // The length given to the model is that of the wrapping key: 32 bytes, half of the 64 being
  // wrapped. With any other length the model would derive another key and the unwrap would fail.
  EXPECT_EQ(Model("unwrap", "pbkdf2", "sha1", "xts pass", salt, 10, "kwp", 32, wrapped.bytes()), value);
  uint64_t back = 0;
  ASSERT_EQ(ca_->UnwrapKeyWithPassword(handle, kPbkdf2Sha1, s.get(), 10, kAesKeyWrap, wrapped.get(), kAesDouble, 64,
                                       &back),
            S_OK);
  uint32_t type = 0;
  EXPECT_EQ(P().GetKeyType(back, &type), S_OK);
  // The unwrapped key must come back with the type it was imported under, not as an ordinary AES
  // key of type 0x20000003.
  EXPECT_EQ(type, 0x28000003u);
  P().DestroyKey(back);
  P().DestroyKey(key);
}

// --- RSA wraps against openssl pkeyutl -----------------------------------------------

TEST_F(CryptoAccessKeys, RsaWrapsInteroperateWithOpenSslPkeyutl) {
  vyrtest::TempDir dir;
  const std::string pem = dir / "key.pem";
  ASSERT_EQ(vyrtest::RunProcess({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                 "-out", pem})
                .status,
            0);
  // Modulus and exponents through openssl's text form.
  const std::string text = vyrtest::RunProcess({"openssl", "rsa", "-in", pem, "-noout", "-text"}).out;
  // Cuts out the text between one label and the next and keeps only the hex digits, dropping
  // colons, spaces and line breaks. It relies on the order in which openssl prints the fields.
  auto number = [&](const std::string& name, const std::string& next) {
    const size_t from = text.find(name + ":") + name.size() + 1;
    const std::string block = text.substr(from, text.find(next, from) - from);
    std::string hex;
    for (char c : block) {
      if (isxdigit(static_cast<unsigned char>(c))) {
        hex += c;
      }
    }
    Bytes b = catest::FromHex(hex);
    // openssl prints a leading 00 when the top bit is set, so a 2048-bit modulus arrives as 257
    // bytes and leaves here as 256.
    while (b.size() > 1 && b[0] == 0) {
      b.erase(b.begin());
    }
    return b;
  };
  const Bytes n = number("modulus", "publicExponent");
  const Bytes d = number("privateExponent", "prime1");
  // 65537 in big-endian bytes, the exponent genpkey uses when none is given.
  const Bytes e = {1, 0, 1};
  ASSERT_EQ(n.size(), 256u);
  // The record is filled by hand to stand for a key pair. It is allocated with new because it is
  // handed to RegisterKeyRecord, and the test neither touches nor deletes it afterwards.
  auto* record = new WQCAKeyRecord();
  record->form = 1;
  record->kind = 1;
  record->origin = 2;
  record->listed = 1;
  // The private key is built from modulus and private exponent alone, without the primes. The
  // exponent's real size is passed because stripping zeros can leave it shorter than 256 bytes.
  ASSERT_EQ(P().CreateRsaKey(0x42000007, n.data(), 256, d.data(), static_cast<uint32_t>(d.size()),
                             &record->privateKey),
            S_OK);
  ASSERT_EQ(P().CreateRsaKey(0x41000007, n.data(), 256, e.data(), 3, &record->publicKey), S_OK);
  uint64_t pair = 0;
  ASSERT_EQ(Object()->RegisterKeyRecord(record, WQCA_SERIES_CORE, &pair), S_OK);

  const Bytes value(32, 0x3C);
  struct Case {
    uint32_t scheme;
    // The options must name the same padding and digests as the scheme. Even the largest digest
    // leaves room for the value: OAEP with SHA-512 takes up to 256 - 2 * 64 - 2 = 126 bytes, and
    // 32 are wrapped.
    std::vector<std::string> options;
  } cases[] = {{1, {"-pkeyopt", "rsa_padding_mode:pkcs1"}},
               {2, {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1"}},
               {3, {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
                    "rsa_mgf1_md:sha256"}},
               {4, {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha512", "-pkeyopt",
                    "rsa_mgf1_md:sha512"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    const uint64_t key = ImportAes(value);
    Bstr byPair, byRaw, modulus(n), exponent(e);
    ASSERT_EQ(ca_->WrapKeyWithPublicKey(key, pair, c.scheme, byPair.put()), S_OK);
    ASSERT_EQ(ca_->WrapKeyWithRawPublicKey(key, c.scheme, modulus.get(), exponent.get(), byRaw.put()), S_OK);
    EXPECT_EQ(byPair.bytes().size(), 256u);
    EXPECT_EQ(byRaw.bytes().size(), 256u);
    // These paddings are random, so the two results cannot be compared with each other. Decrypting
    // each with openssl shows that the registered pair and the raw numbers lead to the same public
    // key.
    for (const Bstr* wrapped : {&byPair, &byRaw}) {
      const Bytes bytes = wrapped->bytes();
      vyrtest::WriteFile(dir / "in.bin", std::string(bytes.begin(), bytes.end()));
      std::vector<std::string> argv = {"openssl", "pkeyutl", "-decrypt", "-inkey", pem, "-in", dir / "in.bin"};
      argv.insert(argv.end(), c.options.begin(), c.options.end());
      const vyrtest::ProcessResult r = vyrtest::RunProcess(argv);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), value);
    }
    // openssl encrypts, the key pair unwraps.
    vyrtest::WriteFile(dir / "plain.bin", std::string(value.begin(), value.end()));
    std::vector<std::string> argv = {"openssl", "pkeyutl", "-encrypt", "-inkey", pem, "-in", dir / "plain.bin"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const vyrtest::ProcessResult r = vyrtest::RunProcess(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    Bstr theirs(Bytes(r.out.begin(), r.out.end()));
    uint64_t back = 0;
    ASSERT_EQ(ca_->UnwrapKeyWithPrivateKey(pair, c.scheme, theirs.get(), kAes, 32, 0, &back), S_OK);
    EXPECT_EQ(ValueOf(back), value);
    P().DestroyKey(back);
    P().DestroyKey(key);
  }
  const uint64_t password = AddPassword(L"not a pair", L"x");
  const uint64_t key = ImportAes(value);
  Bstr out, empty(Bytes{}), exponent(e);
  // The scheme is judged before the handle; PSS (5) has no unwrap mechanism
  // for any kind of key.
  const struct {
    const char* what;
    uint64_t handle;
    uint32_t scheme;
    HRESULT wrap, unwrap;
  } refusals[] = {
      {"pair, unknown scheme", pair, 9, E_WQ_CRYPTO_MECH_INVALID, E_WQ_CRYPTO_MECH_INVALID},
      {"password key, unknown scheme", password, 99, E_WQ_CRYPTO_MECH_INVALID, E_WQ_CRYPTO_MECH_INVALID},
      {"password key, known scheme", password, 1, E_WQ_INVALID_KEY_HANDLE, E_WQ_INVALID_KEY_HANDLE},
      {"pair, PSS", pair, 5, S_OK, E_INVALIDARG},
  };
  // A good wrap is used for the refusals, so they come from the handle or the scheme and not from
  // damaged input.
  Bstr wrappedForPair;
  ASSERT_EQ(ca_->WrapKeyWithPublicKey(key, pair, 1, wrappedForPair.put()), S_OK);
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    // S_OK in the wrap column means that wrapping is not tried for that row, not that it is
    // expected to succeed. The PSS row tests only the unwrap.
    if (r.wrap != S_OK) {
      EXPECT_EQ(ca_->WrapKeyWithPublicKey(key, r.handle, r.scheme, out.put()), r.wrap);
    }
    uint64_t back = 0;
    EXPECT_EQ(ca_->UnwrapKeyWithPrivateKey(r.handle, r.scheme, wrappedForPair.get(), kAes, 32, 0, &back), r.unwrap);
    EXPECT_EQ(back, 0u);
  }
  EXPECT_EQ(ca_->WrapKeyWithRawPublicKey(key, 1, empty.get(), exponent.get(), out.put()), E_INVALIDARG);
  P().DestroyKey(key);
}

// --- key generation --------------------------------------------------------------------

TEST_F(CryptoAccessKeys, GeneratedKeyPairPassesOpenSslCheckAndDecryptsToItself) {
  Bstr keyValue, iv;
  uint64_t encryptionKey = 0;
  const uint8_t id[16] = {1};
  ASSERT_EQ(static_cast<IWQCA6*>(Object())->GenerateKeyWithValue(kAes, 32, id, &encryptionKey, iv.put(),
                                                                  keyValue.put()),
            S_OK);
  ASSERT_EQ(iv.bytes().size(), 16u);
  Bstr exponent(Bytes{1, 0, 1}), publicKey, encrypted;
  uint8_t keyId[16] = {};
  // The private key comes out encrypted under the key and IV generated above, the public key in
  // the clear. The test holds the key's bytes as well, so OpenSSL can open the result
  // independently.
  ASSERT_EQ(ca_->GenerateRsaKeyPair(2048, exponent.get(), kAesCbcPad, iv.get(), encryptionKey, publicKey.put(),
                                    encrypted.put(), keyId),
            S_OK);
  // The private key decrypts under the same key and IV with OpenSSL.
  const Bytes sealed = encrypted.bytes();
  ASSERT_EQ(sealed.size() % 16, 0u);
  // A buffer of the sealed size is enough: with padding on, the update holds back the last block,
  // and the final call writes at most 15 bytes of it.
  Bytes der(sealed.size());
  int length = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keyValue.bytes().data(), iv.bytes().data());
  ASSERT_EQ(EVP_DecryptUpdate(ctx, der.data(), &length, sealed.data(), static_cast<int>(sealed.size())), 1);
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx, der.data() + length, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  // Cuts off the padding, so that the file written below ends where the DER structure ends.
  der.resize(static_cast<size_t>(length + tail));

  vyrtest::TempDir dir;
  vyrtest::WriteFile(dir / "key.der", std::string(der.begin(), der.end()));
  const Bytes publicDer = publicKey.bytes();
  vyrtest::WriteFile(dir / "pub.der", std::string(publicDer.begin(), publicDer.end()));
  const vyrtest::ProcessResult check =
      vyrtest::RunProcess({"openssl", "rsa", "-inform", "DER", "-in", dir / "key.der", "-check", "-noout"});
  EXPECT_EQ(check.status, 0) << check.err;
  // Status and message are both checked, so a run that ends normally without giving this verdict
  // does not pass.
  EXPECT_NE(check.out.find("RSA key ok"), std::string::npos) << check.out;
  // The public key is the private key's, and the key id is the digest of its numbers.
  const std::string fromPrivate =
      vyrtest::RunProcess({"openssl", "rsa", "-inform", "DER", "-in", dir / "key.der", "-noout", "-modulus"}).out;
  // This option reads a bare PKCS#1 public key, modulus and exponent only, without the algorithm
  // header that -pubin expects.
  const std::string fromPublic = vyrtest::RunProcess({"openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in",
                                                      dir / "pub.der", "-noout", "-modulus"})
                                     .out;
  EXPECT_EQ(fromPrivate, fromPublic);
  // The output has the form Modulus= followed by hex. 2048 bits are 256 bytes or 512 digits, and
  // stopping there also drops the newline.
  const std::string hex = fromPublic.substr(fromPublic.find('=') + 1, 512);
  Bstr modulus(catest::FromHex(hex));
  uint8_t expected[16] = {};
  ASSERT_EQ(ca_->ComputeKeyId(modulus.get(), exponent.get(), expected), S_OK);
  EXPECT_EQ(Bytes(keyId, keyId + 16), Bytes(expected, expected + 16));
  // A modulus too short for the generator's seed fails.
  EXPECT_EQ(ca_->GenerateRsaKeyPair(504, exponent.get(), kAesCbcPad, iv.get(), encryptionKey, publicKey.put(),
                                    encrypted.put(), nullptr),
            E_FAIL);
  EXPECT_EQ(ca_->GenerateRsaKeyPair(1024, nullptr, kAesCbcPad, iv.get(), encryptionKey, publicKey.put(),
                                    encrypted.put(), nullptr),
            E_INVALIDARG);
  P().DestroyKey(encryptionKey);
}

TEST_F(CryptoAccessKeys, GeneratedSecretKeysCarryTheirIvAndId) {
  struct Case {
    uint32_t algorithm;
    uint32_t length;
    size_t ivLength;
    // Tells a missing buffer from an empty one: the double-length key leaves the IV pointer null,
    // whereas deriving a key for key wrap from a password gives an empty buffer.
    bool hasIv;
  } cases[] = {{kAes, 32, 16, true}, {kDes, 8, 8, true}, {kAesDouble, 64, 0, false}};
  const uint8_t id[16] = {0xAB, 0xCD};
  auto* ca3 = static_cast<IWQCA3*>(Object());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    uint64_t key = 0;
    Bstr iv;
    ASSERT_EQ(ca3->GenerateKeyWithIv(c.algorithm, c.length, id, &key, iv.put()), S_OK);
    EXPECT_EQ(iv.get() != nullptr, c.hasIv);
    EXPECT_EQ(iv.bytes().size(), c.ivLength);
    uint64_t found = 0;
    EXPECT_EQ(P().FindKeyById(id, &found), S_OK);
    EXPECT_EQ(found, key);
    // The next round generates a key under the same id, so this one has to go first for
    // FindKeyById to have a single answer.
    P().DestroyKey(key);
  }
  uint64_t key = 0;
  Bstr iv, value;
  EXPECT_EQ(ca3->GenerateKeyWithIv(kRc4, 16, id, &key, iv.put()), E_WQ_CRYPTO_KEYTYPE_INVALID);
  // The key bytes handed out are the key's own.
  auto* ca6 = static_cast<IWQCA6*>(Object());
  ASSERT_EQ(ca6->GenerateKeyWithValue(kAes, 16, id, &key, iv.put(), value.put()), S_OK);
  // ValueOf reads the key through a wrap and the model, so the bytes handed out are compared with
  // those the core really uses.
  EXPECT_EQ(ValueOf(key), value.bytes());
  P().DestroyKey(key);
  Bstr imported(Bytes(16, 0x77));
  ASSERT_EQ(ca6->ImportKey(kAes, id, imported.get(), &key), S_OK);
  EXPECT_EQ(ValueOf(key), imported.bytes());
  P().DestroyKey(key);
  auto* ca7 = static_cast<IWQCA7*>(Object());
  // The first argument has to be 0; with the same length and id, 1 is refused.
  EXPECT_EQ(ca7->GenerateMacKey(1, 32, id, &key), E_INVALIDARG);
  ASSERT_EQ(ca7->GenerateMacKey(0, 32, id, &key), S_OK);
  uint32_t type = 0;
  EXPECT_EQ(P().GetKeyType(key, &type), S_OK);
  EXPECT_EQ(type, 0x2400000Au);
  P().DestroyKey(key);
  uint32_t usable = 0, ivLength = 0;
  auto* ca2 = static_cast<IWQCA2*>(Object());
  // This call counts key lengths in bits, unlike the generating calls above, but gives the IV
  // length in bytes. 130 is rounded down to 128, while 100 lies below the smallest AES key and is
  // refused.
  ASSERT_EQ(ca2->CheckKeyLength(kAes, 130, &usable, &ivLength), S_OK);
  EXPECT_EQ(usable, 128u);
  EXPECT_EQ(ivLength, 16u);
  EXPECT_EQ(ca2->CheckKeyLength(kAes, 100, &usable, &ivLength), static_cast<HRESULT>(0x807A0103));
  EXPECT_EQ(ca2->CheckKeyLength(kRc4, 128, &usable, &ivLength), E_WQ_CRYPTO_KEYTYPE_INVALID);
}

TEST_F(CryptoAccessKeys, KeyWrapUnderACoreKeyIgnoresTheIvOfKeyWrap) {
  auto* ca7 = static_cast<IWQCA7*>(Object());
  const uint64_t kek = ImportAes(Bytes(32, 0x55));
  const uint64_t key = ImportAes(Bytes(32, 0x66));
  Bstr wrapped, iv;
  ASSERT_EQ(ca7->WrapKey(kek, key, kAesKeyWrap, wrapped.put(), iv.put()), S_OK);
  // Key wrap adds 8 bytes to the 32 of the key and needs no IV, so the IV buffer comes out empty.
  EXPECT_EQ(wrapped.bytes().size(), 40u);
  EXPECT_EQ(iv.bytes().size(), 0u);
  Bstr junkIv(Bytes(16, 0x99));
  const uint8_t id[16] = {7};
  uint64_t back = 0;
  // An IV that has nothing to do with the wrap is passed on purpose. The unwrap succeeds all the
  // same, so it takes no part in key wrap.
  ASSERT_EQ(ca7->UnwrapKey(kek, kAesKeyWrap, wrapped.get(), junkIv.get(), 32, id, &back), S_OK);
  uint32_t type = 0;
  EXPECT_EQ(P().GetKeyType(back, &type), S_OK);
  // The wrapped key was an AES key, but this unwrap returns the type that GenerateMacKey produces.
  // The type comes from the call, not from the wrapped bytes.
  EXPECT_EQ(type, 0x2400000Au);
  // Everything but the length is as in the call that succeeded, so the zero length is what is
  // refused.
  EXPECT_EQ(ca7->UnwrapKey(kek, kAesKeyWrap, wrapped.get(), junkIv.get(), 0, id, &back), E_INVALIDARG);
  P().DestroyKey(back);
  P().DestroyKey(key);
  P().DestroyKey(kek);
}

}  // namespace

}  // namespace keys_test
