// Digests by the accesses' hash ids against OpenSSL, the digest of two
// big-endian numbers, and passwords as UTF-16.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "access/wqaccalg.h"
#include "fake_crypto_access.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace digests_test {

namespace {

// Checks hashing, the digest of two numbers, password conversion and the SOS key query. Oracle
// turns a hash id into an OpenSSL algorithm and OracleDigest runs it, so the cases compare whole
// byte vectors. Its default branch gives SHA-512 for 4 and for any id outside 1 to 3, so refused
// ids are checked by result code and not through the oracle.
const EVP_MD* Oracle(uint32_t id) {
  switch (id) {
    case 1:
      return EVP_md5();
    case 2:
      return EVP_sha1();
    case 3:
      return EVP_sha256();
    default:
      return EVP_sha512();
  }
}

std::vector<uint8_t> OracleDigest(uint32_t id, const std::vector<uint8_t>& data) {
  // The buffer starts at OpenSSL's largest digest size and is then cut to the n bytes written,
  // such as 16 for MD5 or 32 for SHA-256.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, Oracle(id), nullptr);
  out.resize(n);
  return out;
}

std::vector<uint8_t> Bytes(const WQBstr b) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(b);
  return std::vector<uint8_t>(p, p + WQBSTR_ByteLen(b));
}

TEST(AccessDigests, HashBufferMatchesOpenSslAndRefusesOtherIds) {
  // The zero byte inside the data would shorten the input of a hash that treated it as text.
  const std::vector<uint8_t> data = {'a', 'b', 'c', 0, 0xFF};
  for (uint32_t id = 1; id <= 4; ++id) {
    uint8_t* digest = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(WQACC_HashBuffer(id, data.data(), 5, &digest, &size), S_OK);
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + size), OracleDigest(id, data)) << id;
    free(digest);
  }
  uint8_t* digest = nullptr;
  uint32_t size = 0;
  // A null pointer with length 0 is valid input and gives the digest of no bytes, not an error.
  ASSERT_EQ(WQACC_HashBuffer(3, nullptr, 0, &digest, &size), S_OK);
  EXPECT_EQ(std::vector<uint8_t>(digest, digest + size), OracleDigest(3, {}));
  free(digest);
  for (uint32_t id : {0u, 5u, 9u, 11u}) {
    EXPECT_EQ(WQACC_HashBuffer(id, data.data(), 5, &digest, &size), E_WQ_CRYPTO_MECH_INVALID) << id;
  }
}

TEST(AccessDigests, TwoNumbersIgnoreLeadingZeroBytes) {
  const std::vector<uint8_t> modulus = {0xC3, 0x01, 0x00, 0x7F};
  const std::vector<uint8_t> padded = {0x00, 0x00, 0xC3, 0x01, 0x00, 0x7F};
  const std::vector<uint8_t> exponent = {0x00, 0x01, 0x00, 0x01};
  // The expected message is C3 01 00 7F 01 00 01: the exponent loses its leading zero, but zeros
  // inside a number stay.
  std::vector<uint8_t> joined = modulus;
  joined.insert(joined.end(), {0x01, 0x00, 0x01});
  for (uint32_t id = 1; id <= 4; ++id) {
    WQBstr a = nullptr;
    WQBstr b = nullptr;
    ASSERT_EQ(WQACC_DigestOfTwoNumbers(id, modulus.data(), 4, exponent.data(), 4, &a), S_OK);
    ASSERT_EQ(WQACC_DigestOfTwoNumbers(id, padded.data(), 6, exponent.data(), 4, &b), S_OK);
    EXPECT_EQ(Bytes(a), OracleDigest(id, joined)) << id;
    EXPECT_EQ(Bytes(a), Bytes(b)) << id;
    WQBSTR_Free(a);
    WQBSTR_Free(b);
  }
  // Starts null so that the last check shows a refused id leaves no string behind.
  WQBstr d = nullptr;
  EXPECT_EQ(WQACC_DigestOfTwoNumbers(5, modulus.data(), 4, exponent.data(), 4, &d), E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(d, nullptr);
}

TEST(AccessDigests, PasswordAsUtf16WithTerminator) {
  WQBstr password = WQBSTR_Alloc(L"p\u00e4ss\U0001F511");
  uint16_t* units = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(WQACC_PasswordToUtf16(password, &units, &n), S_OK);
  // U+1F511 lies above U+FFFF and becomes the pair D83D DD11, so five characters give six units.
  // The count leaves out the terminator, while the memcmp covers it.
  const uint16_t expected[] = {'p', 0xE4, 's', 's', 0xD83D, 0xDD11, 0};
  ASSERT_EQ(n, 6u);
  EXPECT_EQ(memcmp(units, expected, sizeof expected), 0);
  free(units);
  WQBSTR_Free(password);
  EXPECT_EQ(WQACC_PasswordToUtf16(nullptr, &units, &n), E_INVALIDARG);
}

TEST(AccessDigests, SosKeyIsNotLoadedWithoutTheService) {
  EXPECT_EQ(WQACC_IsSosKeyLoaded(nullptr), 0);
  // An object without IWQCA cannot be asked.
  accesstest::FakeCryptoAccess* fake = accesstest::FakeCryptoAccess::Make();
  EXPECT_EQ(WQACC_IsSosKeyLoaded(static_cast<IWQCA2*>(fake)), 0);
  fake->Release();
  EXPECT_EQ(wcslen(WQACC_SOS_MARKER), 7u);
}

}  // namespace

}  // namespace digests_test
