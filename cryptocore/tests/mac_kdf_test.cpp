// HMAC and the key derivations against published vectors (the shared
// vector files, RFC 4231, RFC 5869, RFC 6070, FIPS 198), the PKCS#12
// derivation against vectors made with `openssl kdf`, and the entries'
// contracts.
#include <openssl/hmac.h>

#include <cstring>

#include "crypto_test_util.h"
#include "cryptocore/kdf.h"
#include "kdf/kdf_internal.h"

namespace mac_kdf_test {

namespace {

using cctest::Bytes;
using cctest::Hex;
using cctest::PtrOrNull;
using cctest::Str;
using cctest::ToHex;
namespace wp = vyrtest::wycheproof;

// The entries take 32-bit lengths while containers give size_t; the inputs in these tests are far
// below the limit.
uint32_t U32(size_t n) { return static_cast<uint32_t>(n); }

// The by-id entry has no parameter for the output size, so the buffer must hold a full digest of
// the chosen hash. The hash id has to be a known one, because the descriptor is used without a
// check for null.
Bytes Hmac(uint32_t hashId, const Bytes& key, const Bytes& data) {
  Bytes out(WQCC_GetHashDescriptor(hashId)->digestSize());
  EXPECT_EQ(WQCC_HmacById(nullptr, hashId, key.data(), U32(key.size()), PtrOrNull(data), U32(data.size()),
                          out.data()),
            WQCC_OK);
  return out;
}

// Derivation through the KDF descriptor, as the key operations use it.
WQCC_Status Pbkdf2(uint32_t hashId, const Bytes& password, const Bytes& salt, uint32_t iterations,
                   Bytes* out) {
  // The record keeps a pointer to the salt and no copy, so the salt must live until derive
  // returns; as a parameter of this helper it does. A failure to build the record is a test
  // failure, while the status of the derivation goes back to the caller, who may be expecting a
  // refusal.
  WQCC_Pbkdf2Parameters p;
  EXPECT_EQ(WQCC_Pbkdf2Params(PtrOrNull(salt), U32(salt.size()), iterations, hashId, &p), WQCC_OK);
  return WQCC_GetKdfDescriptor(WQCC_ALG_PBKDF2)
      ->derive(nullptr, &p, PtrOrNull(password), U32(password.size()), out->data(), U32(out->size()));
}

// The salt comes as a pointer and a length instead of a vector, so a caller can tell an absent
// salt (null) from an empty one. The extract entry treats the two differently.
WQCC_Status Hkdf(uint32_t hashId, const Bytes& ikm, const uint8_t* salt, size_t saltLength, const Bytes& info,
                 Bytes* out) {
  WQCC_HkdfParameters p;
  EXPECT_EQ(WQCC_HkdfParams(salt, U32(saltLength), PtrOrNull(info), U32(info.size()), hashId, &p), WQCC_OK);
  return WQCC_GetKdfDescriptor(WQCC_ALG_HKDF)
      ->derive(nullptr, &p, PtrOrNull(ikm), U32(ikm.size()), out->data(), U32(out->size()));
}

// The id ends up as the record's diversifier, the byte that separates outputs made for different
// uses from the same password and salt.
WQCC_Status Pkcs12(uint32_t hashId, const Bytes& password, const Bytes& salt, uint32_t iterations,
                   uint32_t id, Bytes* out) {
  WQCC_Pkcs12KdfParameters p;
  EXPECT_EQ(WQCC_Pkcs12KdfParams(PtrOrNull(salt), U32(salt.size()), iterations, id, hashId, &p), WQCC_OK);
  return WQCC_GetKdfDescriptor(WQCC_ALG_PKCS12KDF)
      ->derive(nullptr, &p, PtrOrNull(password), U32(password.size()), out->data(), U32(out->size()));
}

// ---------------------------------------------------------------------------
// Shared vector files

struct VectorFile {
  const char* name;
  uint32_t hashId;
};

using MacKdfVectors = cctest::HashPathTest;
CCTEST_BOTH_PATHS(MacKdfVectors);

TEST_P(MacKdfVectors, HmacFiles) {
  const VectorFile files[] = {{"hmac_sha1_test.json", WQCC_ALG_SHA1},
                              {"hmac_sha256_test.json", WQCC_ALG_SHA256},
                              {"hmac_sha512_test.json", WQCC_ALG_SHA512}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    wp::File file;
    ASSERT_TRUE(wp::Load(f.name, &file));
    size_t checked = 0;
    for (const auto& group : file.groups) {
      // The files give the tag size in bits, so 128 means the first 16 bytes of the digest.
      const size_t tagBytes = static_cast<size_t>(group.Int("tagSize")) / 8;
      for (const auto& t : group.tests) {
        SCOPED_TRACE(t.Describe());
        Bytes mac = Hmac(f.hashId, t.Bytes("key"), t.Bytes("msg"));
        Bytes tag = t.Bytes("tag");
        // Guards the resize below, which is meant to cut. With a larger tag size it would append
        // zero bytes instead.
        ASSERT_LE(tagBytes, mac.size());
        mac.resize(tagBytes);
        // One comparison covers both outcomes: a valid vector's tag must match, and an invalid
        // one's must differ. An HMAC that ignored part of its input could pass the first and fail
        // the second.
        EXPECT_EQ(mac == tag, t.expectValid()) << "ours " << ToHex(mac) << " tag " << ToHex(tag);
        ++checked;
      }
    }
    // Compares the tags checked with the total the file states, so skipped groups would be
    // noticed.
    EXPECT_EQ(checked, file.TestCount());
  }
}

// An empty salt in the files means the default (digest-size zero bytes),
// which our entries take as an absent salt.
TEST_P(MacKdfVectors, HkdfFiles) {
  const VectorFile files[] = {{"hkdf_sha1_test.json", WQCC_ALG_SHA1},
                              {"hkdf_sha256_test.json", WQCC_ALG_SHA256},
                              {"hkdf_sha512_test.json", WQCC_ALG_SHA512}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    wp::File file;
    ASSERT_TRUE(wp::Load(f.name, &file));
    for (const auto& group : file.groups) {
      for (const auto& t : group.tests) {
        SCOPED_TRACE(t.Describe());
        // Kept in a variable because its pointer is passed on. The key material and info may be
        // temporaries, since they live until the end of the call that uses them.
        Bytes salt = t.Bytes("salt");
        // The requested length is the size of this vector, which the helper passes to the
        // derivation.
        Bytes out(static_cast<size_t>(t.Int("size")));
        WQCC_Status status =
            Hkdf(f.hashId, t.Bytes("ikm"), PtrOrNull(salt), salt.size(), t.Bytes("info"), &out);
        if (t.expectValid()) {
          ASSERT_EQ(status, WQCC_OK);
          EXPECT_EQ(ToHex(out), ToHex(t.Bytes("okm")));
        } else {
          // The only refusals in the files are outputs above 255 digests.
          EXPECT_TRUE(t.HasFlag("SizeTooLarge"));
          // The block counter of HKDF is one byte, which limits the output to 255 digests: for
          // SHA-1 that is 255 * 20 = 5100 bytes.
          EXPECT_EQ(status, WQCC_ARG);
        }
      }
    }
  }
}

// An empty password is an empty HMAC key, which the core refuses.
TEST_P(MacKdfVectors, Pbkdf2Files) {
  const VectorFile files[] = {{"pbkdf2_hmacsha1_test.json", WQCC_ALG_SHA1},
                              {"pbkdf2_hmacsha256_test.json", WQCC_ALG_SHA256},
                              {"pbkdf2_hmacsha512_test.json", WQCC_ALG_SHA512}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    wp::File file;
    ASSERT_TRUE(wp::Load(f.name, &file));
    for (const auto& group : file.groups) {
      for (const auto& t : group.tests) {
        SCOPED_TRACE(t.Describe());
        // The files contain no invalid vectors; one that did appear would need handling of its
        // own, so the test stops instead of guessing.
        ASSERT_TRUE(t.expectValid());
        Bytes password = t.Bytes("password");
        Bytes out(static_cast<size_t>(t.Int("dkLen")));
        WQCC_Status status =
            Pbkdf2(f.hashId, password, t.Bytes("salt"), static_cast<uint32_t>(t.Int("iterationCount")), &out);
        // The vector is valid by the standard, so the refusal is checked explicitly and the
        // expected key is not compared.
        if (password.empty()) {
          EXPECT_EQ(status, WQCC_ARG);
          continue;
        }
        ASSERT_EQ(status, WQCC_OK);
        EXPECT_EQ(ToHex(out), ToHex(t.Bytes("dk")));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Published examples

TEST_P(MacKdfVectors, Rfc4231) {
  // Each row serves both digests, so one key and message are checked with a 64-byte and a 128-byte
  // block.
  struct Case {
    Bytes key, data;
    const char* sha256;
    const char* sha512;
    size_t truncate;  // bytes compared; 0 = all
  };
  // 131 bytes is longer than the SHA-256 block of 64 and the SHA-512 block of 128, so in both
  // cases the key is hashed before use.
  const Bytes key131(131, 0xaa);
  const Case cases[] = {
      {Bytes(20, 0x0b), Str("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d9"
       "14eeb61f1702e696c203a126854",
       0},
      {Str("Jefe"), Str("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab"
       "1a"
       "34d4a6b4b636e070a38bce737",
       0},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a"
       "33"
       "7bee8942674278859e13292fb",
       0},
      {Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19"
       "74"
       "1120c4f2de2adebeb10a298dd",
       0},
      {Bytes(20, 0x0c), Str("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b",
       "415fad6271580a531d4179bc891d87a6", 16},
      {key131, Str("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64"
       "f7"
       "3f63f0aec8b915a985d786598",
       0},
      {key131,
       Str("This is a test using a larger than block-size key and a larger than block-size data. The key "
           "needs "
           "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de1513467"
       "6f"
       "b6de0446065c97440fa8c6a58",
       0},
  };
  // Counted up before each trace, so the number in a failure message matches the RFC's numbering,
  // which starts at 1.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("test case " + std::to_string(++n));
    Bytes a = Hmac(WQCC_ALG_SHA256, c.key, c.data);
    Bytes b = Hmac(WQCC_ALG_SHA512, c.key, c.data);
    // The truncation example publishes only the first 16 bytes of each result. The full MAC is
    // computed and then cut; the HMAC entries themselves accept no shorter output.
    if (c.truncate != 0) {
      a.resize(c.truncate);
      b.resize(c.truncate);
    }
    EXPECT_EQ(ToHex(a), c.sha256);
    EXPECT_EQ(ToHex(b), c.sha512);
  }
}

// FIPS 198 "Sample #2": 20-byte key 0x30..0x43, text "Sample #2".
TEST_P(MacKdfVectors, Fips198Sample2) {
  Bytes key;
  // Both ends are included: 0x43 - 0x30 + 1 = 20 bytes, the size of a SHA-1 digest.
  for (uint8_t b = 0x30; b <= 0x43; ++b) {
    key.push_back(b);
  }
  const Bytes text = Str("Sample #2");
  EXPECT_EQ(ToHex(Hmac(WQCC_ALG_SHA1, key, text)), "0922d3405faa3d194f82a45830737d5cc6c75d24");
  EXPECT_EQ(ToHex(Hmac(WQCC_ALG_SHA256, key, text)),
            "b8f20db541ea4309ca4ea9380cd0e834f71fbe9174a261380dc17eae6a3451d9");
  EXPECT_EQ(
      ToHex(Hmac(WQCC_ALG_SHA512, key, text)),
      "809d44057c5b954105bd041316db0fac44d5a4d5d0892bd04e866412c0907768f187b77c4fae2c2f21a5b5659a4f4ba74702a"
      "3de9b51f145bd4f252742989905");
}

TEST_P(MacKdfVectors, Rfc5869) {
  // saltGiven separates an absent salt from an empty vector. The rows with false leave the salt to
  // its default.
  struct Case {
    uint32_t hashId;
    Bytes ikm, salt, info;
    bool saltGiven;
    const char* prk;
    const char* okm;
  };
  // Three runs of 80 bytes with no overlap: 00 to 4f, 60 to af and b0 to ff. Input, salt and info
  // therefore differ in every byte, and mixing them up would show in the result.
  Bytes seq0, seq60, seqB0;
  for (int i = 0; i < 80; ++i) {
    seq0.push_back(static_cast<uint8_t>(i));
    seq60.push_back(static_cast<uint8_t>(0x60 + i));
    seqB0.push_back(static_cast<uint8_t>(0xb0 + i));
  }
  const Bytes salt13 = Hex("000102030405060708090a0b0c");
  const Bytes info10 = Hex("f0f1f2f3f4f5f6f7f8f9");
  // The long rows ask for 82 bytes, which is no multiple of either digest size, so both the
  // chaining of blocks and the cutting of the last one are covered.
  const Case cases[] = {
      {WQCC_ALG_SHA256, Bytes(22, 0x0b), salt13, info10, true,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {WQCC_ALG_SHA256, seq0, seq60, seqB0, true,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da327"
       "56"
       "00c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {WQCC_ALG_SHA256,
       Bytes(22, 0x0b),
       {},
       {},
       false,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {WQCC_ALG_SHA1, Bytes(11, 0x0b), salt13, info10, true, "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243",
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {WQCC_ALG_SHA1, seq0, seq60, seqB0, true, "8adae09a2a307059478d309b26c4115a224cfaf6",
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202b2173c486ea"
       "37"
       "ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
      {WQCC_ALG_SHA1,
       Bytes(22, 0x0b),
       {},
       {},
       false,
       "da8c8a73c7fa77288ec6f5e7c297786aa0d32d01",
       "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"},
      {WQCC_ALG_SHA1,
       Bytes(22, 0x0c),
       {},
       {},
       false,
       "2adccada18779e7c2077ad2eb19d3f3e731385dd",
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("test case " + std::to_string(++n));
    const WQCC_HashDesc* h = WQCC_GetHashDescriptor(c.hashId);
    // An absent salt has to be null: the extract entry refuses a non-null pointer with length 0,
    // as EmptyKeyIsRefused shows.
    const uint8_t* salt = c.saltGiven ? c.salt.data() : nullptr;
    // Extract wants an output of exactly one digest, and that same buffer then goes into expand as
    // its key.
    Bytes prk(h->digestSize());
    // Runs the two steps separately first, so that a mismatch can be placed in either extract or
    // expand.
    ASSERT_EQ(WQCC_HkdfExtract(nullptr, h, salt, U32(c.salt.size()), c.ikm.data(), U32(c.ikm.size()),
                               prk.data(), U32(prk.size())),
              WQCC_OK);
    EXPECT_EQ(ToHex(prk), c.prk);
    // Two hex digits stand for one byte, so an 84-digit string asks for 42 bytes.
    Bytes okm(strlen(c.okm) / 2);
    ASSERT_EQ(WQCC_HkdfExpand(nullptr, h, prk.data(), U32(prk.size()), PtrOrNull(c.info), U32(c.info.size()),
                              okm.data(), U32(okm.size())),
              WQCC_OK);
    EXPECT_EQ(ToHex(okm), c.okm);
    Bytes derived(okm.size());
    // The descriptor does both steps in one call and must give the same bytes as the two calls
    // above.
    ASSERT_EQ(Hkdf(c.hashId, c.ikm, salt, c.salt.size(), c.info, &derived), WQCC_OK);
    EXPECT_EQ(derived, okm);
  }
}

TEST_P(MacKdfVectors, Rfc6070) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    const char* dk;
  };
  // The 25-byte row needs two SHA-1 blocks, 20 + 5. In the last row the strings contain a zero
  // byte and are built with explicit lengths, 9 and 5; without these they would end at the zero.
  const Case cases[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dk);
    // The length of the expected hex string sets how much is derived: 40 digits give 20 bytes and
    // 32 digits give 16.
    Bytes out(strlen(c.dk) / 2);
    ASSERT_EQ(Pbkdf2(WQCC_ALG_SHA1, Str(c.password), Str(c.salt), c.iterations, &out), WQCC_OK);
    EXPECT_EQ(ToHex(out), c.dk);
  }
}

// Made with OpenSSL's PKCS12KDF, for example
//   openssl kdf -keylen 24 -kdfopt digest:SHA1 -kdfopt hexpass:0073006d006500670000
//     -kdfopt hexsalt:0a58cf64530d823f -kdfopt iter:1 -kdfopt id:1 PKCS12KDF
// and likewise with the digest, password, salt, iteration count, id and
// key length of each row. Passwords are big-endian UTF-16 with the
// terminator, as the PKCS#12 reader passes them.
TEST_P(MacKdfVectors, Pkcs12Derivation) {
  struct Case {
    uint32_t hashId;
    Bytes password, salt;
    uint32_t iterations, id;
    const char* out;
  };
  Bytes longSalt =
      Hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00"
          "112233"
          "445566778899aabbccddeeff0011223344");
  Bytes longPassword;
  // Seventy characters of 2 bytes and the terminator make 142 bytes. That is more than two SHA-256
  // blocks, so the password part is filled up by repetition to three blocks, 192 bytes.
  for (int i = 0; i < 70; ++i) {
    longPassword.push_back(0x00);
    longPassword.push_back(0x41);
  }
  longPassword.push_back(0);
  longPassword.push_back(0);
  const Bytes smeg = Hex("0073006d006500670000");
  const Bytes queeg = Hex("007100750065006500670000");
  // The rows vary the digest, the id from 1 to 3 and the iteration count. Several outputs are
  // longer than one digest, for example 24 bytes with SHA-1, so the step that updates the input
  // between blocks is covered as well.
  const Case cases[] = {
      {WQCC_ALG_SHA1, smeg, Hex("0a58cf64530d823f"), 1, 1,
       "8aaae6297b6cb04642ab5b077851284eb7128f1a2a7fbca3"},
      {WQCC_ALG_SHA1, smeg, Hex("0a58cf64530d823f"), 1, 2, "79993dfe048d3b76"},
      {WQCC_ALG_SHA1, queeg, Hex("1682c0fc5b3f7ec5"), 1000, 3, "022db40d747da404972b3144296ba4b80a96b1f3"},
      {WQCC_ALG_SHA256, queeg, Hex("1682c0fc5b3f7ec5"), 2048, 1,
       "74c638a14046ca0e9701e969eee63ec232cafb0ef000ca47659908e94aa5db34"},
      {WQCC_ALG_SHA512, Hex("0070006100730073"), longSalt, 100, 1,
       "b22a21bfb769a2ad2a4e954a169720733c53cdaa13098d8bf806ebb1164f38773123f0854213a618284b00b3e6b64c70ffc0b"
       "340"
       "d67b9753413ccf0ceb94d918e5d2654c1938"},
      {WQCC_ALG_MD5,
       Hex("0061006200630064006500660067006800690070007100720073007400750076007700780079008000810082008300840"
           "08500"
           "86008700880089009000910092009300940095000000"),
       Hex("0102"), 3, 2, "b46bbdb426010ce5cf993a4f7bbdebcd6515d8f4f659a94fc3a34457e5b53dc8b27c92cab939041f"},
      {WQCC_ALG_SHA256, longPassword, Hex("01"), 7, 3,
       "b52b5a7aaf448e5f126bd78d214f8adeb9178432ecb5c2f9e6b82d4179fea9299bcdace1a89cfa7469a7b090b3e05687"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    Bytes out(strlen(c.out) / 2);
    ASSERT_EQ(Pkcs12(c.hashId, c.password, c.salt, c.iterations, c.id, &out), WQCC_OK);
    EXPECT_EQ(ToHex(out), c.out);
  }
}

// ---------------------------------------------------------------------------
// HMAC contracts

TEST(HmacEntries, KeyLongerThanTheBlockIsHashedFirst) {
  // A fixed seed, so a failure can be repeated with the same keys and data.
  std::mt19937_64 rng(1);
  for (const auto& hc : cctest::AllHashes()) {
    SCOPED_TRACE(hc.name);
    const Bytes data = cctest::RandomBytes(rng, 77);
    // One byte over the block size is the shortest key that has to be hashed.
    const Bytes longKey = cctest::RandomBytes(rng, hc.block + 1);
    // If a long key is replaced by its digest, then passing the digest as the key must give the
    // same MAC.
    EXPECT_EQ(Hmac(hc.id, longKey, data), Hmac(hc.id, cctest::OurDigest(hc.id, longKey), data));
    // A key of exactly the block size is used as it is.
    const Bytes blockKey = cctest::RandomBytes(rng, hc.block);
    // The opposite check at the limit: were a key of exactly one block hashed as well, the two
    // results would be equal.
    EXPECT_NE(Hmac(hc.id, blockKey, data), Hmac(hc.id, cctest::OurDigest(hc.id, blockKey), data));
    // Large enough for any OpenSSL digest. HMAC reports the real size in n, and the vector is cut
    // to it before comparing.
    Bytes ref(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    HMAC(hc.md(), blockKey.data(), static_cast<int>(blockKey.size()), data.data(), data.size(), ref.data(),
         &n);
    ref.resize(n);
    EXPECT_EQ(Hmac(hc.id, blockKey, data), ref);
  }
}

TEST(HmacEntries, EmptyKeyIsRefused) {
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  const uint8_t k = 1;
  uint8_t out[32];
  void* ctx = nullptr;
  // A valid pointer with length 0, then a null pointer with length 4: each half of the key
  // argument is wrong on its own, so neither check can hide the other.
  EXPECT_EQ(WQCC_HmacInit(nullptr, &h, &k, 0, &ctx), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacInit(nullptr, &h, nullptr, 4, &ctx), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacOneShot(&h, &k, 0, &k, 1, out, 32), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacById(nullptr, WQCC_ALG_SHA256, &k, 0, &k, 1, out), WQCC_ARG);
  Bytes dk(32);
  // The password of PBKDF2 is the HMAC key, so the refusal of an empty key comes through to the
  // derivation.
  EXPECT_EQ(Pbkdf2(WQCC_ALG_SHA256, {}, Str("salt"), 1, &dk), WQCC_ARG);
  EXPECT_EQ(WQCC_Pbkdf2(nullptr, h, &k, 1, 1, nullptr, 0, 32, dk.data()), WQCC_ARG);
  Bytes prk(32);
  const Bytes ikm(10, 1);
  // For HKDF the salt is the HMAC key. A non-null salt of length 0 is refused, while a null one
  // selects the default and is accepted in the RFC 5869 rows.
  EXPECT_EQ(WQCC_HkdfExtract(nullptr, h, &k, 0, ikm.data(), 10, prk.data(), 32), WQCC_ARG);
}

TEST(HmacEntries, ArgumentChecks) {
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(WQCC_ALG_SHA1);
  // The entries take a pointer to a descriptor pointer, so there are two ways to have no hash: a
  // null outer pointer, or an outer pointer to a null descriptor.
  const WQCC_HashDesc* none = nullptr;
  const uint8_t k[4] = {1, 2, 3, 4};
  uint8_t out[64];
  void* ctx = nullptr;
  EXPECT_EQ(WQCC_HmacInit(nullptr, nullptr, k, 4, &ctx), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacInit(nullptr, &none, k, 4, &ctx), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacInit(nullptr, &h, k, 4, nullptr), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacUpdate(nullptr, k, 4), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacFinal(nullptr, out, 20), WQCC_ARG);
  // Releasing nothing is allowed, so cleanup code may call this without a check of its own. There
  // is no status to compare; the test is that the call returns.
  WQCC_HmacRelease(nullptr);
  EXPECT_EQ(WQCC_HmacOneShot(nullptr, k, 4, k, 4, out, 20), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacOneShot(&h, k, 4, k, 4, nullptr, 20), WQCC_ARG);
  // For SHA-1 the output length has to be exactly 20. Neither 0 nor 19 is taken as a request for a
  // shorter MAC.
  EXPECT_EQ(WQCC_HmacOneShot(&h, k, 4, k, 4, out, 0), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacOneShot(&h, k, 4, k, 4, out, 19), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacOneShot(&h, k, 4, nullptr, 4, out, 20), WQCC_ARG);  // from the hash update
  uint32_t len = 0;
  // The length query uses the same double pointer as the other entries and reports the full digest
  // size, 20 for SHA-1.
  EXPECT_EQ(WQCC_HmacLength(&h, &len), WQCC_OK);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(WQCC_HmacLength(&none, &len), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacLength(nullptr, &len), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacLength(&h, nullptr), WQCC_ARG);
  for (uint32_t id : {0u, 3u, 10u, 12u}) {
    EXPECT_EQ(WQCC_HmacById(nullptr, id, k, 4, k, 4, out), WQCC_ARG) << id;
  }
  // The call differs from the next line only in the null output, so the success there shows that
  // nothing else caused the refusal.
  EXPECT_EQ(WQCC_HmacById(nullptr, WQCC_ALG_MD5, k, 4, k, 4, nullptr), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacById(nullptr, WQCC_ALG_MD5, k, 4, k, 4, out), WQCC_OK);
}

// A wrong output length leaves the context with the caller, who can still
// finish it; every context comes from and returns to its allocator.
TEST(HmacEntries, FinalWithWrongLengthKeepsTheContext) {
  using A = cctest::CountingAllocator;
  // The counters are static and shared by the tests in this program, so they are cleared before
  // use and again at the end.
  A::Reset();
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  const Bytes key = Str("key"), data = Str("The quick brown fox");
  void* ctx = nullptr;
  ASSERT_EQ(WQCC_HmacInit(A::Get(), &h, key.data(), 3, &ctx), WQCC_OK);
  EXPECT_EQ(A::live, 3);  // the context and its two hash contexts
  ASSERT_EQ(WQCC_HmacUpdate(ctx, data.data(), 10), WQCC_OK);
  // The 19 bytes go in as 10 and 9. The result is later compared with the one-call form, which
  // shows that the split makes no difference.
  ASSERT_EQ(WQCC_HmacUpdate(ctx, data.data() + 10, U32(data.size() - 10)), WQCC_OK);
  uint8_t out[64];
  // One length below and one above the digest size of 32; both must be refused without using up
  // the context.
  EXPECT_EQ(WQCC_HmacFinal(ctx, out, 31), WQCC_ARG);
  EXPECT_EQ(WQCC_HmacFinal(ctx, out, 64), WQCC_ARG);
  EXPECT_EQ(A::live, 3);
  // The successful call finishes the MAC and also frees the context, as the live count shows. ctx
  // is a stale pointer from here until the next init sets it again.
  ASSERT_EQ(WQCC_HmacFinal(ctx, out, 32), WQCC_OK);
  EXPECT_EQ(A::live, 0);
  EXPECT_EQ(ToHex(out, 32), ToHex(Hmac(WQCC_ALG_SHA256, key, data)));

  // Abandoning: final without output, or release.
  ASSERT_EQ(WQCC_HmacInit(A::Get(), &h, key.data(), 3, &ctx), WQCC_OK);
  // A null output with length 0 is a valid way to give up a context: it reports success and frees
  // everything, just as the release entry does.
  EXPECT_EQ(WQCC_HmacFinal(ctx, nullptr, 0), WQCC_OK);
  EXPECT_EQ(A::live, 0);
  ASSERT_EQ(WQCC_HmacInit(A::Get(), &h, key.data(), 3, &ctx), WQCC_OK);
  WQCC_HmacRelease(ctx);
  EXPECT_EQ(A::live, 0);

  // The one-shot form releases what it made when the length is wrong.
  EXPECT_EQ(WQCC_HmacOneShotEx(A::Get(), &h, key.data(), 3, data.data(), 5, out, 20), WQCC_ARG);
  EXPECT_EQ(A::live, 0);
  A::Reset();
}

// Every allocation that can fail during init is undone.
TEST(HmacEntries, AllocationFailures) {
  using A = cctest::CountingAllocator;
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(WQCC_ALG_SHA512);
  const Bytes key = Str("key");
  // Init makes three allocations, one for the context and two for its hash contexts, so failing
  // each in turn covers every point where it can stop.
  for (int fail = 0; fail < 3; ++fail) {
    // The argument picks the allocation that fails, counted from 0. Later values matter most,
    // since something has already been allocated by then and must be given back.
    A::Reset(fail);
    // A marker value and not a real address. Finding it unchanged shows that a failed init does
    // not write to the caller's pointer.
    void* ctx = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(WQCC_HmacInit(A::Get(), &h, key.data(), 3, &ctx), WQCC_MEM) << fail;
    EXPECT_EQ(ctx, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(A::live, 0) << fail;
  }
  // Clears the failure setting as well as the counters, which would otherwise reach the next test
  // that uses this allocator.
  A::Reset();
}

// The one-shot form over a built-in digest takes nothing from the allocator
// and agrees with OpenSSL and with the context road of the same descriptor,
// whatever the key length (short, a block, hashed first) and the message
// (empty and absent, short, several blocks). A descriptor the core does not
// know still gets its contexts from the allocator.
TEST(HmacEntries, OneShotNeedsNoContexts) {
  using A = cctest::CountingAllocator;
  std::mt19937_64 rng(7);
  for (const auto& hc : cctest::AllHashes()) {
    SCOPED_TRACE(hc.name);
    const WQCC_HashDesc* h = WQCC_GetHashDescriptor(hc.id);
    // The sizes lie on both sides of the limit where hashing the key begins. Each is widened to
    // size_t so that the list has a single type.
    for (size_t keyLength : {size_t{1}, size_t{hc.block}, size_t{hc.block} + 1}) {
      // With length 0 the data pointer is passed as null; 300 bytes is more than two blocks even
      // for a 128-byte block size.
      for (size_t dataLength : {size_t{0}, size_t{3}, size_t{300}}) {
        SCOPED_TRACE(testing::Message() << keyLength << "/" << dataLength);
        const Bytes key = cctest::RandomBytes(rng, keyLength);
        const Bytes data = cctest::RandomBytes(rng, dataLength);
        const uint32_t size = h->digestSize();
        Bytes ref(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        HMAC(hc.md(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), ref.data(), &n);
        ref.resize(n);

        // Reset right before the call, so the allocation count below belongs to this call alone.
        A::Reset();
        Bytes fast(size);
        ASSERT_EQ(WQCC_HmacOneShotEx(A::Get(), &h, key.data(), U32(key.size()), PtrOrNull(data), U32(data.size()),
                                     fast.data(), size),
                  WQCC_OK);
        EXPECT_EQ(A::allocations, 0);
        EXPECT_EQ(ToHex(fast), ToHex(ref));

        Bytes streamed(size);
        void* ctx = nullptr;
        // The same input through init, update and final. It is compared with OpenSSL's result as
        // well, so an error common to both roads would not go unnoticed.
        ASSERT_EQ(WQCC_HmacInit(A::Get(), &h, key.data(), U32(key.size()), &ctx), WQCC_OK);
        ASSERT_EQ(WQCC_HmacUpdate(ctx, PtrOrNull(data), U32(data.size())), WQCC_OK);
        ASSERT_EQ(WQCC_HmacFinal(ctx, streamed.data(), size), WQCC_OK);
        EXPECT_EQ(ToHex(streamed), ToHex(ref));

        // The copy has the same functions and sizes but another address. It counts as unknown,
        // which shows that built-in digests are recognised by their pointer and not by their
        // content.
        const WQCC_HashDesc copy = *h;
        const WQCC_HashDesc* other = &copy;
        A::Reset();
        Bytes generic(size);
        ASSERT_EQ(WQCC_HmacOneShotEx(A::Get(), &other, key.data(), U32(key.size()), PtrOrNull(data),
                                     U32(data.size()), generic.data(), size),
                  WQCC_OK);
        // One for the HMAC context and two for the hash contexts inside it, the same three that
        // init makes.
        EXPECT_EQ(A::allocations, 3);
        EXPECT_EQ(A::live, 0);
        EXPECT_EQ(ToHex(generic), ToHex(ref));
      }
    }
  }
  A::Reset();
}

TEST(HmacEntries, MacDescriptor) {
  const WQCC_MacDesc* mac = WQCC_GetMacDescriptor(WQCC_ALG_MAC);
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(mac->kind, WQCC_KIND_MAC);
  // The descriptor must point at the public entries themselves, so a caller going through it gets
  // the behaviour that the tests above have checked directly.
  EXPECT_EQ(mac->outputSize, WQCC_HmacLength);
  EXPECT_EQ(mac->oneShot, WQCC_HmacOneShot);
  EXPECT_EQ(mac->create, WQCC_HmacInit);
  EXPECT_EQ(mac->update, WQCC_HmacUpdate);
  EXPECT_EQ(mac->final, WQCC_HmacFinal);
  for (uint32_t id : {0u, 10u, 19u, 21u, 0x14u | 0x10000u}) {
    EXPECT_EQ(WQCC_GetMacDescriptor(id), nullptr) << id;
  }
  // Through the descriptor, over a hash reference.
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(WQCC_ALG_SHA512);
  const Bytes key = Str("k"), data = Str("data");
  uint32_t size = 0;
  // The first argument is a pointer to the hash descriptor pointer, which is how one MAC
  // descriptor serves all hashes. The size has to be asked for, since it depends on that hash.
  ASSERT_EQ(mac->outputSize(&h, &size), WQCC_OK);
  Bytes out(size);
  ASSERT_EQ(mac->oneShot(&h, key.data(), 1, data.data(), 4, out.data(), size), WQCC_OK);
  EXPECT_EQ(out, Hmac(WQCC_ALG_SHA512, key, data));
}

// ---------------------------------------------------------------------------
// MAC key object

TEST(MacKey, CopiesAndReleasesItsBytes) {
  using A = cctest::CountingAllocator;
  A::Reset();
  const WQCC_KeyDesc* kd = nullptr;
  // The lookup reports an HRESULT and returns the descriptor through a pointer, while the
  // functions inside the descriptor return WQCC status codes. The two kinds of result must not be
  // mixed up.
  ASSERT_EQ(WQCC_GetKeyDescriptor(WQCC_ALG_HMAC, &kd), S_OK);
  EXPECT_EQ(kd->kind, WQCC_KIND_KEY);
  EXPECT_EQ(kd->create, WQCC_MacKeyCreate);
  Bytes key = Str("a MAC key of any length");
  void* obj = nullptr;
  ASSERT_EQ(kd->create(A::Get(), nullptr, key.data(), U32(key.size()), &obj), WQCC_OK);
  // The key object and its copy of the bytes are separate allocations.
  EXPECT_EQ(A::live, 2);
  // Changes the caller's buffer after creation. The object must still show the old first byte, so
  // callers are free to wipe or reuse their buffer.
  key[0] = 'X';  // a private copy
  const auto* mk = static_cast<const WQCC_MacKey*>(obj);
  EXPECT_EQ(mk->length, key.size());
  EXPECT_EQ(mk->bytes[0], 'a');
  EXPECT_EQ(kd->length(obj), key.size());
  // A null object has length 0, and below it can also be freed, so neither function needs a check
  // by the caller.
  EXPECT_EQ(kd->length(nullptr), 0u);
  // Takes the allocator again, so it must be the one the object was created with.
  kd->free(A::Get(), obj);
  EXPECT_EQ(A::live, 0);
  kd->free(A::Get(), nullptr);

  // The length check puts no limits on a MAC key and even passes 0. Refusing an empty key is left
  // to create, as the next checks show.
  for (uint32_t n : {0u, 1u, 100000u}) {
    EXPECT_EQ(kd->check(n), WQCC_OK) << n;
  }
  EXPECT_EQ(kd->create(nullptr, nullptr, key.data(), 0, &obj), WQCC_ARG);
  EXPECT_EQ(kd->create(nullptr, nullptr, nullptr, 3, &obj), WQCC_ARG);
  EXPECT_EQ(kd->create(nullptr, nullptr, key.data(), 3, nullptr), WQCC_ARG);
  // The second round fails the copy of the bytes after the object has been allocated, and the
  // object must then be released.
  for (int fail = 0; fail < 2; ++fail) {
    A::Reset(fail);
    EXPECT_EQ(kd->create(A::Get(), nullptr, key.data(), 3, &obj), WQCC_MEM);
    EXPECT_EQ(A::live, 0);
  }
  A::Reset();
}

// ---------------------------------------------------------------------------
// Derivation contracts

TEST(KdfEntries, Descriptors) {
  // Pairs an algorithm id with the function its descriptor should hold. All derivations share this
  // signature, and each reads the untyped second argument as its own parameter record.
  struct Row {
    uint32_t id;
    WQCC_Status (*derive)(const WQCC_Allocator*, const void*, const uint8_t*, uint32_t, uint8_t*, uint32_t);
  };
  const Row rows[] = {{WQCC_ALG_PBKDF2, WQCC_Pbkdf2Derive},
                      {WQCC_ALG_PKCS12KDF, WQCC_Pkcs12Kdf},
                      {WQCC_ALG_HKDF, WQCC_HkdfDerive},
                      {WQCC_ALG_COPYKDF, WQCC_CopyKdf}};
  for (const auto& r : rows) {
    const WQCC_KdfDesc* d = WQCC_GetKdfDescriptor(r.id);
    ASSERT_NE(d, nullptr) << r.id;
    EXPECT_EQ(d->kind, WQCC_KIND_KDF);
    EXPECT_EQ(d->derive, r.derive);
  }
  // Ids outside the derivations must give null and not a neighbouring entry, because the callers
  // above use the result directly.
  for (uint32_t id : {0u, 1u, 20u, 25u, 0x20015u}) {
    EXPECT_EQ(WQCC_GetKdfDescriptor(id), nullptr) << id;
  }
}

TEST(KdfEntries, ParameterRecords) {
  const uint8_t salt[3] = {1, 2, 3};
  const uint8_t info[2] = {4, 5};
  WQCC_Pbkdf2Parameters p2;
  ASSERT_EQ(WQCC_Pbkdf2Params(salt, 3, 99, WQCC_ALG_SHA512, &p2), WQCC_OK);
  // The pointers are compared, not the bytes: the record refers to the caller's salt, which has to
  // stay in place until the derivation is done.
  EXPECT_EQ(p2.salt, salt);
  EXPECT_EQ(p2.saltLength, 3u);
  EXPECT_EQ(p2.iterations, 99u);
  // The hash id is turned into a descriptor when the record is built, so the derivation does no
  // lookup of its own.
  EXPECT_EQ(p2.hash, WQCC_GetHashDescriptor(WQCC_ALG_SHA512));
  WQCC_Pkcs12KdfParameters p12;
  ASSERT_EQ(WQCC_Pkcs12KdfParams(salt, 3, 7, 3, WQCC_ALG_MD5, &p12), WQCC_OK);
  EXPECT_EQ(p12.diversifier, 3u);
  EXPECT_EQ(p12.hash, WQCC_GetHashDescriptor(WQCC_ALG_MD5));
  WQCC_HkdfParameters ph;
  ASSERT_EQ(WQCC_HkdfParams(salt, 3, info, 2, WQCC_ALG_SHA1, &ph), WQCC_OK);
  EXPECT_EQ(ph.info, info);
  EXPECT_EQ(ph.infoLength, 2u);
  EXPECT_EQ(ph.hash, WQCC_GetHashDescriptor(WQCC_ALG_SHA1));
  // An unknown hash is refused while the record is built, which is before any password or key is
  // involved.
  for (uint32_t bad : {0u, 3u, 10u, 21u}) {
    EXPECT_EQ(WQCC_Pbkdf2Params(salt, 3, 1, bad, &p2), WQCC_ARG);
    EXPECT_EQ(WQCC_Pkcs12KdfParams(salt, 3, 1, 1, bad, &p12), WQCC_ARG);
    EXPECT_EQ(WQCC_HkdfParams(salt, 3, info, 2, bad, &ph), WQCC_ARG);
  }
  EXPECT_EQ(WQCC_Pbkdf2Params(salt, 3, 1, WQCC_ALG_SHA1, nullptr), WQCC_ARG);
  EXPECT_EQ(WQCC_Pkcs12KdfParams(salt, 3, 1, 1, WQCC_ALG_SHA1, nullptr), WQCC_ARG);
  EXPECT_EQ(WQCC_HkdfParams(salt, 3, info, 2, WQCC_ALG_SHA1, nullptr), WQCC_ARG);
}

// A digest larger than 64 bytes, or not a multiple of 4, cannot run
// through PBKDF2's word buffers; a foreign descriptor of a usable size
// takes the plain HMAC road and gives the standard result.
uint32_t Size68() { return 68; }
// Below the limit of 64 but not a multiple of 4: 18 = 4 * 4 + 2.
uint32_t Size18() { return 18; }

TEST(KdfEntries, Pbkdf2DigestSizes) {
  const uint8_t pw[2] = {'p', 'w'};
  uint8_t out[40];
  // A copy with one function replaced. The hash itself still makes 64 bytes, so the refusal can
  // only come from the digest size the descriptor states.
  WQCC_HashDesc big = *WQCC_GetHashDescriptor(WQCC_ALG_SHA512);
  big.digestSize = Size68;
  EXPECT_EQ(WQCC_Pbkdf2(nullptr, &big, pw, 2, 1, pw, 2, 40, out), WQCC_OVER);
  WQCC_HashDesc odd = *WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  odd.digestSize = Size18;
  EXPECT_EQ(WQCC_Pbkdf2(nullptr, &odd, pw, 2, 1, pw, 2, 40, out), WQCC_OVER);
  EXPECT_EQ(WQCC_Pbkdf2(nullptr, nullptr, pw, 2, 1, pw, 2, 40, out), WQCC_ARG);
  // The 0 is the iteration count. It is refused, unlike in the PKCS#12 core, where
  // Pkcs12EmptyParts passes 0 and gets a result.
  EXPECT_EQ(WQCC_Pbkdf2(nullptr, WQCC_GetHashDescriptor(WQCC_ALG_SHA1), pw, 2, 0, pw, 2, 40, out), WQCC_ARG);

  // A copy of a built-in descriptor is not recognised as built-in.
  const WQCC_HashDesc sha256Copy = *WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  const WQCC_HashDesc sha512Copy = *WQCC_GetHashDescriptor(WQCC_ALG_SHA512);
  for (const WQCC_HashDesc* copy : {&sha256Copy, &sha512Copy}) {
    const EVP_MD* md = copy->digestSize() == 32 ? EVP_sha256() : EVP_sha512();
    // 70 bytes is no multiple of either digest size: 32 + 32 + 6 for SHA-256 and 64 + 6 for
    // SHA-512. The last block is cut in both cases.
    Bytes ours(70), ref(70);
    ASSERT_EQ(WQCC_Pbkdf2(nullptr, copy, pw, 2, 3, pw, 2, 70, ours.data()), WQCC_OK);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw), 2, pw, 2, 3, md, 70, ref.data()), 1);
    EXPECT_EQ(ToHex(ours), ToHex(ref));
  }
}

TEST(KdfEntries, Pbkdf2ArgumentsAndAllocator) {
  using A = cctest::CountingAllocator;
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  const uint8_t pw[2] = {'p', 'w'};
  uint8_t out[32];
  WQCC_Pbkdf2Parameters p;
  ASSERT_EQ(WQCC_Pbkdf2Params(pw, 2, 2, WQCC_ALG_SHA256, &p), WQCC_OK);
  // Each of these calls has one bad argument and is otherwise the call that succeeds at the end of
  // the test.
  EXPECT_EQ(WQCC_Pbkdf2Derive(nullptr, nullptr, pw, 2, out, 32), WQCC_ARG);
  EXPECT_EQ(WQCC_Pbkdf2Derive(nullptr, &p, nullptr, 2, out, 32), WQCC_ARG);
  EXPECT_EQ(WQCC_Pbkdf2Derive(nullptr, &p, pw, 0, out, 32), WQCC_ARG);
  EXPECT_EQ(WQCC_Pbkdf2Derive(nullptr, &p, pw, 2, nullptr, 32), WQCC_ARG);
  EXPECT_EQ(WQCC_Pbkdf2Derive(nullptr, &p, pw, 2, out, 0), WQCC_ARG);
  // The builder would not produce a record without a hash, so a good one is copied and its hash
  // removed. The derivation checks this for itself.
  WQCC_Pbkdf2Parameters noHash = p;
  noHash.hash = nullptr;
  EXPECT_EQ(WQCC_Pbkdf2Derive(nullptr, &noHash, pw, 2, out, 32), WQCC_ARG);
  EXPECT_EQ(WQCC_Pbkdf2(nullptr, h, nullptr, 2, 1, pw, 2, 32, out), WQCC_ARG);

  // Makes the first allocation fail. The successful run below makes exactly one, so this covers
  // the only point where memory can run out.
  A::Reset(0);
  EXPECT_EQ(WQCC_Pbkdf2Derive(A::Get(), &p, pw, 2, out, 32), WQCC_MEM);
  A::Reset();
  ASSERT_EQ(WQCC_Pbkdf2Derive(A::Get(), &p, pw, 2, out, 32), WQCC_OK);
  // The count does not grow with the iterations: two iterations still need a single allocation.
  EXPECT_EQ(A::allocations, 1);
  EXPECT_EQ(A::live, 0);
  A::Reset();
}

TEST(KdfEntries, Pkcs12EmptyParts) {
  // With an empty salt or password that part of I is skipped; with both
  // empty, A = H(D).
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(WQCC_ALG_SHA1);
  Bytes out(20);
  // With nothing but the diversifier left, the hash input is the byte 1 repeated over SHA-1's
  // 64-byte block.
  ASSERT_EQ(WQCC_Pkcs12KdfCore(nullptr, h, nullptr, 0, nullptr, 0, 1, 1, out.data(), 20), WQCC_OK);
  EXPECT_EQ(ToHex(out), ToHex(cctest::OpenSslDigest(EVP_sha1(), Bytes(64, 0x01))));
  // An iteration count of 0 gives the same result as 1, because the first hash is computed in any
  // case and the count only adds further ones.
  ASSERT_EQ(WQCC_Pkcs12KdfCore(nullptr, h, nullptr, 0, nullptr, 0, 0, 1, out.data(), 20), WQCC_OK);
  EXPECT_EQ(ToHex(out), ToHex(cctest::OpenSslDigest(EVP_sha1(), Bytes(64, 0x01))));
  // Salt "ab" only: I = "abab..." (64 bytes).
  Bytes input(64, 0x02);
  for (int i = 0; i < 64; ++i) {
    input.push_back(i % 2 ? 'b' : 'a');
  }
  const Bytes ab = Str("ab");
  ASSERT_EQ(WQCC_Pkcs12KdfCore(nullptr, h, nullptr, 0, ab.data(), 2, 1, 2, out.data(), 20), WQCC_OK);
  EXPECT_EQ(ToHex(out), ToHex(cctest::OpenSslDigest(EVP_sha1(), input)));
  // The same bytes as password only.
  ASSERT_EQ(WQCC_Pkcs12KdfCore(nullptr, h, ab.data(), 2, nullptr, 0, 1, 2, out.data(), 20), WQCC_OK);
  // A password is repeated in the same way as a salt, so with only one of them present the input
  // and the result are identical.
  EXPECT_EQ(ToHex(out), ToHex(cctest::OpenSslDigest(EVP_sha1(), input)));
}

TEST(KdfEntries, Pkcs12Arguments) {
  using A = cctest::CountingAllocator;
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  // The text "p" as big-endian UTF-16 with its terminator, the form in which PKCS#12 passwords are
  // passed.
  const uint8_t pw[4] = {0, 'p', 0, 0};
  uint8_t out[40];
  EXPECT_EQ(WQCC_Pkcs12KdfCore(nullptr, h, pw, 4, pw, 4, 1, 1, out, 0), WQCC_ARG);
  // A length with the top bit set is refused before anything is written, so the 40-byte buffer is
  // not overrun.
  EXPECT_EQ(WQCC_Pkcs12KdfCore(nullptr, h, pw, 4, pw, 4, 1, 1, out, 0x80000000u), WQCC_ARG);
  EXPECT_EQ(WQCC_Pkcs12KdfCore(nullptr, h, pw, 4, pw, 4, 1, 1, nullptr, 40), WQCC_ARG);
  // A null pointer is accepted only together with length 0, as in the test above. With length 4 it
  // is an error, for the password here and for the salt in the next line.
  EXPECT_EQ(WQCC_Pkcs12KdfCore(nullptr, h, nullptr, 4, pw, 4, 1, 1, out, 40), WQCC_ARG);
  EXPECT_EQ(WQCC_Pkcs12KdfCore(nullptr, h, pw, 4, nullptr, 4, 1, 1, out, 40), WQCC_ARG);
  EXPECT_EQ(WQCC_Pkcs12KdfCore(nullptr, nullptr, pw, 4, pw, 4, 1, 1, out, 40), WQCC_ARG);
  // Only the block size is changed. The lambda captures nothing and so converts to the plain
  // function pointer the descriptor holds. A block of 256 bytes is beyond what the core takes.
  WQCC_HashDesc wide = *h;
  wide.blockSize = [] { return 256u; };
  EXPECT_EQ(WQCC_Pkcs12KdfCore(nullptr, &wide, pw, 4, pw, 4, 1, 1, out, 40), WQCC_ARG);

  WQCC_Pkcs12KdfParameters p;
  ASSERT_EQ(WQCC_Pkcs12KdfParams(pw, 4, 2, 1, WQCC_ALG_SHA256, &p), WQCC_OK);
  EXPECT_EQ(WQCC_Pkcs12Kdf(nullptr, nullptr, pw, 4, out, 40), WQCC_ARG);
  // The entry used through the descriptor is stricter than the core: an empty password is refused
  // here, although the core simply skips that part.
  EXPECT_EQ(WQCC_Pkcs12Kdf(nullptr, &p, pw, 0, out, 40), WQCC_ARG);
  EXPECT_EQ(WQCC_Pkcs12Kdf(nullptr, &p, nullptr, 4, out, 40), WQCC_ARG);
  EXPECT_EQ(WQCC_Pkcs12Kdf(nullptr, &p, pw, 4, out, 0), WQCC_ARG);

  // Every failing allocation (I, work area, hash contexts) gives status 2
  // and leaves nothing allocated.
  for (int fail = 0; fail < 4; ++fail) {
    // Fails one allocation after another. The 40 bytes asked for are more than one SHA-256 digest,
    // so the derivation needs two blocks, 32 + 8.
    A::Reset(fail);
    EXPECT_EQ(WQCC_Pkcs12Kdf(A::Get(), &p, pw, 4, out, 40), WQCC_MEM) << fail;
    EXPECT_EQ(A::live, 0) << fail;
  }
  A::Reset();
  // With no failure set, the same call succeeds, so the failures above were due to memory alone
  // and not to the arguments.
  ASSERT_EQ(WQCC_Pkcs12Kdf(A::Get(), &p, pw, 4, out, 40), WQCC_OK);
  EXPECT_EQ(A::live, 0);
  A::Reset();
}

TEST(KdfEntries, HkdfLimits) {
  for (const auto& hc : cctest::AllHashes()) {
    SCOPED_TRACE(hc.name);
    const WQCC_HashDesc* h = WQCC_GetHashDescriptor(hc.id);
    const Bytes prk(hc.digest, 0x42);
    // One byte more than the limit, so the buffer is real for the call that is refused as well as
    // for the one that succeeds.
    Bytes out(255 * hc.digest + 1);
    // The largest output HKDF allows, since the block counter is a single byte that starts at 1.
    // For SHA-256 that is 255 * 32 = 8160 bytes, and 8161 is refused.
    EXPECT_EQ(WQCC_HkdfExpand(nullptr, h, prk.data(), hc.digest, nullptr, 0, out.data(), 255 * hc.digest),
              WQCC_OK);
    EXPECT_EQ(WQCC_HkdfExpand(nullptr, h, prk.data(), hc.digest, nullptr, 0, out.data(), 255 * hc.digest + 1),
              WQCC_ARG);
    // The key for expand has to be at least one digest long, as extract produces it; a single byte
    // less is refused.
    EXPECT_EQ(WQCC_HkdfExpand(nullptr, h, prk.data(), hc.digest - 1, nullptr, 0, out.data(), 10), WQCC_ARG);
    EXPECT_EQ(WQCC_HkdfExpand(nullptr, h, prk.data(), hc.digest, nullptr, 0, out.data(), 0), WQCC_ARG);
    EXPECT_EQ(WQCC_HkdfExpand(nullptr, h, nullptr, hc.digest, nullptr, 0, out.data(), 10), WQCC_ARG);
    EXPECT_EQ(WQCC_HkdfExpand(nullptr, nullptr, prk.data(), hc.digest, nullptr, 0, out.data(), 10), WQCC_ARG);
    // Extract writes exactly one digest. A larger buffer is an error too, not just a short one.
    EXPECT_EQ(WQCC_HkdfExtract(nullptr, h, nullptr, 0, prk.data(), 5, out.data(), hc.digest + 1), WQCC_ARG);
    EXPECT_EQ(WQCC_HkdfExtract(nullptr, h, nullptr, 0, nullptr, 5, out.data(), hc.digest), WQCC_ARG);
    // Input key material is required, so an empty one is refused; salt and info, by contrast, may
    // be absent.
    EXPECT_EQ(WQCC_HkdfExtract(nullptr, h, nullptr, 0, prk.data(), 0, out.data(), hc.digest), WQCC_ARG);
  }
  using A = cctest::CountingAllocator;
  WQCC_HkdfParameters p;
  const Bytes ikm(16, 7);
  uint8_t out[100];
  // Neither salt nor info is given, and the record is still valid. The refusals below therefore
  // come from the arguments of the derivation.
  ASSERT_EQ(WQCC_HkdfParams(nullptr, 0, nullptr, 0, WQCC_ALG_SHA256, &p), WQCC_OK);
  EXPECT_EQ(WQCC_HkdfDerive(nullptr, &p, nullptr, 16, out, 100), WQCC_ARG);
  EXPECT_EQ(WQCC_HkdfDerive(nullptr, &p, ikm.data(), 0, out, 100), WQCC_ARG);
  EXPECT_EQ(WQCC_HkdfDerive(nullptr, nullptr, ikm.data(), 16, out, 100), WQCC_ARG);
  // Four failure points cover memory needed at different stages, and after each of them everything
  // allocated before must have been returned.
  for (int fail = 0; fail < 4; ++fail) {
    A::Reset(fail);
    EXPECT_EQ(WQCC_HkdfDerive(A::Get(), &p, ikm.data(), 16, out, 100), WQCC_MEM) << fail;
    EXPECT_EQ(A::live, 0) << fail;
  }
  A::Reset();
}

TEST(KdfEntries, CopyDerivation) {
  const Bytes secret = Str("0123456789abcdef");
  // Shorter than the secret: the copy takes the first 10 bytes and leaves the rest out.
  Bytes out(10);
  const WQCC_KdfDesc* d = WQCC_GetKdfDescriptor(WQCC_ALG_COPYKDF);
  // The parameter record is null because this derivation has nothing to configure.
  ASSERT_EQ(d->derive(nullptr, nullptr, secret.data(), 16, out.data(), 10), WQCC_OK);
  EXPECT_EQ(out, Str("0123456789"));
  Bytes whole(16);
  ASSERT_EQ(d->derive(nullptr, nullptr, secret.data(), 16, whole.data(), 16), WQCC_OK);
  EXPECT_EQ(whole, secret);
  // One byte more than the 16-byte secret. The copy neither repeats nor pads the secret, so the
  // request is refused, and with OVER, not with the argument error that empty or null input gives.
  Bytes longer(17);
  EXPECT_EQ(d->derive(nullptr, nullptr, secret.data(), 16, longer.data(), 17), WQCC_OVER);
  EXPECT_EQ(d->derive(nullptr, nullptr, nullptr, 16, out.data(), 10), WQCC_ARG);
  EXPECT_EQ(d->derive(nullptr, nullptr, secret.data(), 16, nullptr, 10), WQCC_ARG);
  EXPECT_EQ(d->derive(nullptr, nullptr, secret.data(), 0, out.data(), 10), WQCC_ARG);
  EXPECT_EQ(d->derive(nullptr, nullptr, secret.data(), 16, out.data(), 0), WQCC_ARG);
}

}  // namespace

}  // namespace mac_kdf_test
