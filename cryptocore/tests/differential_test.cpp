// Our digests, HMAC and derivations against OpenSSL's on random inputs:
// every length around the block boundaries, random lengths, random splits
// of the updates, and random derivation parameters. Both hash paths.
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "crypto_test_util.h"
#include "cryptocore/kdf.h"

namespace differential_test {

namespace {

using cctest::Bytes;
using cctest::PtrOrNull;
using cctest::ToHex;

// The tested functions take 32-bit lengths. Sizes here stay below 70000 bytes, so the cast drops
// nothing.
uint32_t U32(size_t n) { return static_cast<uint32_t>(n); }

// Splits data at random points (zero-length pieces included) and feeds it
// through the descriptor.
Bytes RandomSplits(const WQCC_HashDesc* h, const Bytes& data, std::mt19937_64& rng) {
  void* ctx = nullptr;
  // EXPECT is used because ASSERT returns void and cannot stand in a function that returns a
  // value. The checks here report and go on.
  EXPECT_EQ(h->create(nullptr, &ctx), WQCC_OK);
  size_t pos = 0;
  while (pos < data.size()) {
    // For a 64-byte block the draw is 0 to 129, so a piece may be empty, part of a block, or two
    // blocks and a byte, and the minimum clips the last one. An empty piece is passed as a null
    // pointer and the loop draws again. For empty data update is never called, and create is
    // followed directly by final.
    size_t n = std::min<size_t>(rng() % (2 * h->blockSize() + 2), data.size() - pos);
    EXPECT_EQ(h->update(ctx, n ? data.data() + pos : nullptr, U32(n)), WQCC_OK);
    pos += n;
  }
  Bytes out(h->digestSize());
  EXPECT_EQ(h->final(nullptr, ctx, out.data()), WQCC_OK);
  return out;
}

Bytes OpenSslHmac(const EVP_MD* md, const Bytes& key, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_NE(HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n),
            nullptr);
  // HMAC reports the real length in n. Cutting the buffer to it makes the later vector comparison
  // check the length as well as the bytes.
  out.resize(n);
  return out;
}

// Callers pass params without digest and without end marker, both of which are added here to the
// by-value copy. OSSL_PARAM entries only point at their data, so the buffers and integers behind
// them must live until this call returns.
Bytes OpenSslKdf(const char* name, const EVP_MD* md, std::vector<OSSL_PARAM> params, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  EXPECT_NE(kdf, nullptr) << name;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  params.push_back(
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0));
  // OpenSSL reads the array up to this marker, so it has to be pushed last.
  params.push_back(OSSL_PARAM_construct_end());
  Bytes out(length);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params.data()), 1) << name;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

using Differential = cctest::HashPathTest;
CCTEST_BOTH_PATHS(Differential);

TEST_P(Differential, DigestsAtEveryLengthAroundTheBlocks) {
  std::mt19937_64 rng(21);
  // The longest prefix for a 128-byte block is 3 * 128 + 1 = 385 bytes, which these 386 cover. A
  // hash with a larger block would need more data here.
  const Bytes data = cctest::RandomBytes(rng, 3 * 128 + 2);
  for (const auto& hc : cctest::AllHashes()) {
    SCOPED_TRACE(hc.name);
    for (size_t n = 0; n <= 3 * hc.block + 1; ++n) {
      Bytes m(data.begin(), data.begin() + n);
      ASSERT_EQ(ToHex(cctest::OurDigest(hc.id, m)), ToHex(cctest::OpenSslDigest(hc.md(), m)))
          << "length " << n;
    }
  }
}

TEST_P(Differential, DigestsOfRandomLengthsAndSplits) {
  std::mt19937_64 rng(22);
  for (int round = 0; round < 60; ++round) {
    // The first 30 rounds stay below 1024 bytes, and the other 30 reach up to 69999, so long runs
    // of whole blocks are covered too.
    const size_t n = round < 30 ? rng() % 1024 : rng() % 70000;
    const Bytes m = cctest::RandomBytes(rng, n);
    for (const auto& hc : cctest::AllHashes()) {
      SCOPED_TRACE(std::string(hc.name) + " length " + std::to_string(n));
      const Bytes expected = cctest::OpenSslDigest(hc.md(), m);
      ASSERT_EQ(cctest::OurDigest(hc.id, m), expected);
      // The splits draw from the same rng as the messages, so adding a hash or changing the
      // splitting also changes the messages of all later rounds.
      ASSERT_EQ(RandomSplits(WQCC_GetHashDescriptor(hc.id), m, rng), expected);
    }
  }
}

TEST_P(Differential, HmacWithRandomKeysAndSplits) {
  std::mt19937_64 rng(23);
  for (int round = 0; round < 200; ++round) {
    for (const auto& hc : cctest::AllHashes()) {
      // For a 64-byte block the key has 1 to 130 bytes. HMAC pads a key up to the block size and
      // hashes a longer one first, and both cases are reached. The key is never empty, while the
      // data may be.
      const Bytes key = cctest::RandomBytes(rng, 1 + rng() % (2 * hc.block + 2));
      const Bytes data = cctest::RandomBytes(rng, rng() % (4 * hc.block));
      SCOPED_TRACE(std::string(hc.name) + " key " + std::to_string(key.size()) + " data " +
                   std::to_string(data.size()));
      const Bytes expected = OpenSslHmac(hc.md(), key, data);
      Bytes ours(hc.digest);
      ASSERT_EQ(WQCC_HmacById(nullptr, hc.id, key.data(), U32(key.size()), PtrOrNull(data), U32(data.size()),
                              ours.data()),
                WQCC_OK);
      ASSERT_EQ(ours, expected);
      // The same through init, pieces and final.
      const WQCC_HashDesc* h = WQCC_GetHashDescriptor(hc.id);
      void* ctx = nullptr;
      ASSERT_EQ(WQCC_HmacInit(nullptr, &h, key.data(), U32(key.size()), &ctx), WQCC_OK);
      for (size_t pos = 0; pos < data.size();) {
        // Pieces have 0 to 99 bytes. Unlike in RandomSplits, an empty piece comes with a valid
        // pointer. Empty data skips the loop, so init is followed directly by final.
        size_t n = std::min<size_t>(rng() % 100, data.size() - pos);
        ASSERT_EQ(WQCC_HmacUpdate(ctx, data.data() + pos, U32(n)), WQCC_OK);
        pos += n;
      }
      Bytes piecewise(hc.digest);
      ASSERT_EQ(WQCC_HmacFinal(ctx, piecewise.data(), hc.digest), WQCC_OK);
      ASSERT_EQ(piecewise, expected);
    }
  }
}

// Passwords and salts around the block size, output lengths that end
// inside and at the end of a digest, the fast and the plain road.
TEST_P(Differential, Pbkdf2) {
  std::mt19937_64 rng(24);
  for (int round = 0; round < 40; ++round) {
    for (const auto& hc : cctest::AllHashes()) {
      const Bytes password = cctest::RandomBytes(rng, 1 + rng() % (hc.block + 20));
      const Bytes salt = cctest::RandomBytes(rng, rng() % (hc.block + 20));
      // The count starts at 1, the smallest PBKDF2 allows, and ends at 40 to keep the test quick.
      const uint32_t iterations = 1 + rng() % 40;
      // For a 32-byte digest this gives 1 to 97 bytes, so between one and four output blocks, the
      // last of them often cut short.
      const size_t length = 1 + rng() % (3 * hc.digest + 1);
      SCOPED_TRACE(std::string(hc.name) + " password " + std::to_string(password.size()) + " salt " +
                   std::to_string(salt.size()) + " iterations " + std::to_string(iterations) + " length " +
                   std::to_string(length));
      Bytes expected(length);
      ASSERT_EQ(
          PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                            salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), hc.md(),
                            static_cast<int>(length), expected.data()),
          1);
      const WQCC_HashDesc* builtIn = WQCC_GetHashDescriptor(hc.id);
      // The copy holds the same function pointers and differs only in its address. Both
      // descriptors are held against the one OpenSSL result, so they must also agree with each
      // other.
      const WQCC_HashDesc foreign = *builtIn;  // not recognised: the plain HMAC road
      for (const WQCC_HashDesc* h : {builtIn, &foreign}) {
        Bytes ours(length);
        ASSERT_EQ(WQCC_Pbkdf2(nullptr, h, PtrOrNull(salt), U32(salt.size()), iterations, password.data(),
                              U32(password.size()), U32(length), ours.data()),
                  WQCC_OK);
        ASSERT_EQ(ToHex(ours), ToHex(expected)) << (h == builtIn ? "fast road" : "plain road");
      }
    }
  }
}

TEST_P(Differential, Hkdf) {
  std::mt19937_64 rng(25);
  for (int round = 0; round < 40; ++round) {
    for (const auto& hc : cctest::AllHashes()) {
      const Bytes ikm = cctest::RandomBytes(rng, 1 + rng() % 150);
      const Bytes salt = cctest::RandomBytes(rng, 1 + rng() % 150);
      const Bytes info = cctest::RandomBytes(rng, rng() % 150);
      // About one case in four runs without salt. OpenSSL then gets no salt parameter at all,
      // while ours gets a null pointer with the drawn length still beside it, so the null pointer
      // alone has to mean "no salt".
      const bool withSalt = rng() % 4 != 0;
      // HKDF can give at most 255 digests, and the draw includes that limit: 8160 bytes for a
      // 32-byte digest.
      const size_t length = 1 + rng() % (255 * hc.digest);
      SCOPED_TRACE(std::string(hc.name) + " length " + std::to_string(length));
      std::vector<OSSL_PARAM> params = {
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                            info.size())};
      if (withSalt) {
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                           const_cast<uint8_t*>(salt.data()), salt.size()));
      }
      const Bytes expected = OpenSslKdf("HKDF", hc.md(), params, length);
      WQCC_HkdfParameters p;
      ASSERT_EQ(WQCC_HkdfParams(withSalt ? salt.data() : nullptr, U32(salt.size()), PtrOrNull(info),
                                U32(info.size()), hc.id, &p),
                WQCC_OK);
      Bytes ours(length);
      ASSERT_EQ(WQCC_HkdfDerive(nullptr, &p, ikm.data(), U32(ikm.size()), ours.data(), U32(length)), WQCC_OK);
      ASSERT_EQ(ToHex(ours), ToHex(expected));
    }
  }
}

// OpenSSL's PKCS12KDF takes the password bytes as given, as ours does.
TEST_P(Differential, Pkcs12Derivation) {
  std::mt19937_64 rng(26);
  for (int round = 0; round < 40; ++round) {
    for (const auto& hc : cctest::AllHashes()) {
      // PKCS#12 passwords are two-byte characters closed by a two-byte zero, hence the even length
      // and the two zero bytes added. The result has 2 to 160 bytes, so even an empty password has
      // data to point at.
      Bytes password = cctest::RandomBytes(rng, 2 * (rng() % 80));
      password.push_back(0);
      password.push_back(0);
      const Bytes salt = cctest::RandomBytes(rng, 1 + rng() % 150);
      const uint32_t iterations = 1 + rng() % 50;
      // PKCS#12 defines three purposes for the derived bytes, numbered 1 to 3, and each gives a
      // different output.
      const uint32_t id = 1 + rng() % 3;
      const size_t length = 1 + rng() % (4 * hc.digest);
      SCOPED_TRACE(std::string(hc.name) + " password " + std::to_string(password.size()) + " salt " +
                   std::to_string(salt.size()) + " length " + std::to_string(length));
      // The parameter list keeps the addresses of these two ints, so they are named variables that
      // outlive the OpenSslKdf call.
      int iter = static_cast<int>(iterations);
      int kdfId = static_cast<int>(id);
      std::vector<OSSL_PARAM> params = {
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, password.data(), password.size()),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                            salt.size()),
          OSSL_PARAM_construct_int(OSSL_KDF_PARAM_ITER, &iter),
          OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS12_ID, &kdfId)};
      const Bytes expected = OpenSslKdf("PKCS12KDF", hc.md(), params, length);
      WQCC_Pkcs12KdfParameters p;
      ASSERT_EQ(WQCC_Pkcs12KdfParams(salt.data(), U32(salt.size()), iterations, id, hc.id, &p), WQCC_OK);
      Bytes ours(length);
      ASSERT_EQ(WQCC_Pkcs12Kdf(nullptr, &p, password.data(), U32(password.size()), ours.data(), U32(length)),
                WQCC_OK);
      ASSERT_EQ(ToHex(ours), ToHex(expected));
    }
  }
}

}  // namespace

}  // namespace differential_test
