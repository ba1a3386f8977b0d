// The algorithm numbers and their translations: the documented cases, the
// exact sets of ids each translation accepts, the PKCS#11 values against the
// p11-kit header, and the naming digests against OpenSSL.
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "cryptocore/algids.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace algids_test {

namespace {

using Bytes = std::vector<uint8_t>;

std::set<uint32_t> Accepted(HRESULT (*f)(uint32_t, uint32_t*)) {
  std::set<uint32_t> ids;
  for (uint32_t id = 0; id < 1000; ++id) {
    uint32_t out = 0;
    if (f(id, &out) == S_OK) {
      ids.insert(id);
    }
  }
  return ids;
}

std::set<uint32_t> Range(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  std::set<uint32_t> ids;
  for (auto [first, last] : ranges) {
    for (uint32_t i = first; i <= last; ++i) {
      ids.insert(i);
    }
  }
  return ids;
}

TEST(AlgorithmIds, EachTranslationAcceptsExactlyItsIds) {
  EXPECT_EQ(Accepted(WQALG_ToCryptoCipherMechanism),
            Range({{100, 104}, {108, 108}, {110, 113}, {120, 123}, {130, 130}, {140, 144}, {148, 148}, {161, 162},
                   {270, 274}, {276, 276}, {279, 284}, {286, 286}, {289, 294}, {296, 296}, {299, 299}}));
  EXPECT_EQ(Accepted(WQALG_ToCryptoKeyMechanism),
            Range({{100, 104}, {107, 107}, {109, 114}, {120, 123}, {130, 130}, {140, 144}, {147, 147}, {149, 150},
                   {270, 275}, {277, 278}, {280, 285}, {287, 288}, {290, 295}, {297, 298}}));
  EXPECT_EQ(Accepted(WQALG_GetKeyAlgorithm),
            Range({{102, 104}, {107, 107}, {109, 109}, {112, 114}, {122, 123}, {130, 130}, {142, 144}, {147, 147},
                   {149, 150}, {272, 275}, {277, 278}, {282, 285}, {287, 288}, {292, 295}, {297, 298}}));
  EXPECT_EQ(Accepted(WQALG_ToCryptoHashScheme), (std::set<uint32_t>{10, 11, 12, 13, 41, 42, 43}));
  EXPECT_EQ(Accepted(WQALG_ToCryptoKeyOpHashScheme), (std::set<uint32_t>{20, 21, 22, 23, 41, 42, 43}));
  EXPECT_EQ(Accepted(WQALG_ToCryptoMacId), (std::set<uint32_t>{31, 32, 33, 51, 52, 53}));
}

TEST(AlgorithmIds, TranslationsGiveTheCoreValues) {
  struct Case {
    HRESULT (*f)(uint32_t, uint32_t*);
    uint32_t in;
    HRESULT result;
    uint32_t out;
  } cases[] = {
      {WQALG_ToCryptoKeyMechanism, 109, S_OK, 0x400003},
      {WQALG_ToCryptoCipherMechanism, 109, E_WQ_CRYPTO_MECH_INVALID, 0},
      {WQALG_ToCryptoCipherMechanism, 108, S_OK, 0x30003},
      {WQALG_ToCryptoKeyMechanism, 114, S_OK, 0x70003},
      {WQALG_ToCryptoKeyMechanism, 107, S_OK, 0x580003},
      {WQALG_ToCryptoCipherMechanism, 161, S_OK, 0x1000003},
      {WQALG_ToCryptoCipherMechanism, 162, S_OK, 0x1000008},
      {WQALG_ToCryptoKeyMechanism, 130, S_OK, 0x200006},
      {WQALG_ToCryptoKeyMechanism, 113, S_OK, 0x280004},
      {WQALG_ToCryptoKeyMechanism, 143, S_OK, 0x280008},
      {WQALG_ToCryptoKeyMechanism, 277, S_OK, 0x400010},
      {WQALG_ToCryptoCipherMechanism, 286, S_OK, 0x30011},
      {WQALG_ToCryptoCipherMechanism, 299, S_OK, 0x1000012},
      {WQALG_ToCryptoKeyMechanism, 298, S_OK, 0x70012},
      {WQALG_GetKeyAlgorithm, 101, E_WQ_CRYPTO_MECH_INVALID, 0},
      {WQALG_GetKeyAlgorithm, 149, S_OK, 11},
      {WQALG_GetKeyAlgorithm, 287, S_OK, 19},
      {WQALG_GetKeyAlgorithm, 297, S_OK, 21},
      {WQALG_GetKeyAlgorithm, 292, S_OK, 20},
      {WQALG_NormalizeMechanism, 0x580003, S_OK, 0x880003},
      {WQALG_NormalizeMechanism, 0x280004, S_OK, 0x280004},
      {WQALG_NormalizeMechanism, 273, S_OK, 0x280010},
      {WQALG_ToCryptoKeyType, 1, S_OK, 0x20000003},
      {WQALG_ToCryptoKeyType, 21, S_OK, 0x28000012},
      {WQALG_ToCryptoKeyType, 6, E_WQ_CRYPTO_KEYTYPE_INVALID, 0},
      {WQALG_FromCryptoKeyType, 0x28000011, S_OK, 19},
      {WQALG_FromCryptoKeyType, 0x20000007, E_WQ_CRYPTO_KEYTYPE_INVALID, 0},
      {WQALG_ToCryptoRsaKeyType, 2, S_OK, 0x42000007},
      {WQALG_ToCryptoRsaKeyType, 3, E_WQ_CRYPTO_KEYTYPE_INVALID, 0},
      {WQALG_ToCryptoHashScheme, 13, S_OK, 0x2000B},
      {WQALG_ToCryptoKeyOpHashScheme, 20, S_OK, 0x10001},
      {WQALG_ToCryptoKeyOpHashScheme, 42, S_OK, 0x30009},
      {WQALG_ToCryptoHashId, 3, S_OK, 9},
      {WQALG_ToCryptoHashId, 5, E_WQ_CRYPTO_MECH_INVALID, 0},
      {WQALG_ToCryptoMacId, 52, S_OK, 0x400009},
      {WQALG_GetPaddedCbcMechanism, 109, S_OK, 102},
      {WQALG_GetPaddedCbcMechanism, 288, S_OK, 282},
      {WQALG_GetPaddedCbcMechanism, 112, E_WQ_CRYPTO_MECH_INVALID, 0},
      {WQALG_GetModeOfMechanism, 104, S_OK, 102},
      {WQALG_GetModeOfMechanism, 109, S_OK, 161},
      {WQALG_GetModeOfMechanism, 149, S_OK, 162},
      {WQALG_GetModeOfMechanism, 297, S_OK, 299},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    uint32_t out = 0;
    EXPECT_EQ(c.f(c.in, &out), c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(out, c.out);
    }
    EXPECT_EQ(c.f(c.in, nullptr), E_INVALIDARG);
  }
  uint32_t type = 0, length = 0;
  EXPECT_EQ(WQALG_NormalizeKeyType(0x28000003, 64, &type, &length), S_OK);
  EXPECT_EQ(type, 0x20000003u);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(WQALG_NormalizeKeyType(0x20000011, 16, &type, &length), S_OK);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(WQALG_NormalizeKeyType(0x20000005, 16, &type, &length), E_WQ_CRYPTO_KEYTYPE_INVALID);
  EXPECT_EQ(WQALG_NormalizeKeyType(0x20000006, 16, &type, &length), E_WQ_CRYPTO_KEYTYPE_INVALID);
}

TEST(AlgorithmIds, Pkcs11RecordsMatchTheStandard) {
  struct Oaep {
    uint32_t scheme, mechanism;
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
  } oaep[] = {{2, 0x20007, CKM_SHA_1, CKG_MGF1_SHA1},
              {3, 0x40007, CKM_SHA256, CKG_MGF1_SHA256},
              {4, 0x30007, CKM_SHA512, CKG_MGF1_SHA512}};
  for (const Oaep& o : oaep) {
    uint32_t mechanism = 0, size = 0;
    uint64_t p11 = 0;
    void* params = nullptr;
    ASSERT_EQ(WQALG_ToCryptoRsaEncScheme(o.scheme, &mechanism, &p11, &params, &size), S_OK);
    EXPECT_EQ(mechanism, o.mechanism);
    EXPECT_EQ(p11, CKM_RSA_PKCS_OAEP);
    ASSERT_EQ(size, sizeof(CK_RSA_PKCS_OAEP_PARAMS));
    const auto* record = static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(params);
    EXPECT_EQ(record->hashAlg, o.hash);
    EXPECT_EQ(record->mgf, o.mgf);
    EXPECT_EQ(record->source, static_cast<CK_ULONG>(CKZ_DATA_SPECIFIED));
    EXPECT_EQ(record->pSourceData, nullptr);
    free(params);
  }
  uint32_t mechanism = 0, size = 7;
  uint64_t p11 = 0;
  void* params = reinterpret_cast<void*>(1);
  ASSERT_EQ(WQALG_ToCryptoRsaEncScheme(1, &mechanism, &p11, &params, &size), S_OK);
  EXPECT_EQ(p11, CKM_RSA_PKCS);
  EXPECT_EQ(params, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(WQALG_ToCryptoRsaEncScheme(5, &mechanism, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(mechanism, 0x50007u);
  EXPECT_EQ(WQALG_ToCryptoRsaEncScheme(5, &mechanism, &p11, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(WQALG_ToCryptoRsaEncScheme(6, &mechanism, nullptr, nullptr, nullptr), E_WQ_CRYPTO_MECH_INVALID);

  struct Sign {
    uint32_t kind, hash;
    CK_MECHANISM_TYPE mechanism, pssHash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_ULONG salt;
  } signs[] = {{1, 1, CKM_MD5_RSA_PKCS, 0, 0, 0},
               {1, 2, CKM_SHA1_RSA_PKCS, 0, 0, 0},
               {1, 3, CKM_SHA256_RSA_PKCS, 0, 0, 0},
               {1, 4, CKM_SHA512_RSA_PKCS, 0, 0, 0},
               {5, 2, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, 20},
               {5, 3, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32},
               {5, 4, CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512, 64}};
  for (const Sign& s : signs) {
    SCOPED_TRACE(s.mechanism);
    ASSERT_EQ(WQALG_ToPkcs11SignMechanism(s.kind, s.hash, &p11, &params, &size), S_OK);
    EXPECT_EQ(p11, s.mechanism);
    if (s.pssHash == 0) {
      EXPECT_EQ(params, nullptr);
      continue;
    }
    ASSERT_EQ(size, sizeof(CK_RSA_PKCS_PSS_PARAMS));
    const auto* record = static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(params);
    EXPECT_EQ(record->hashAlg, s.pssHash);
    EXPECT_EQ(record->mgf, s.mgf);
    EXPECT_EQ(record->sLen, s.salt);
    free(params);
  }
  EXPECT_EQ(WQALG_ToPkcs11SignMechanism(5, 3, &p11, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(WQALG_ToPkcs11SignMechanism(5, 1, &p11, &params, &size), E_WQ_CRYPTO_MECH_INVALID);
}

Bytes Md5(const Bytes& data) {
  Bytes out(16);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

TEST(AlgorithmIds, NamingDigestsAgreeWithOpenSsl) {
  const Bytes a = {0x00, 0xB1, 0x02}, b = {0x01, 0x00, 0x01};
  uint8_t out[16] = {};
  WQACC_Md5OfTwoBuffers(a.data(), 3, b.data(), 3, out);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(Bytes(out, out + 16), Md5(both));
  WQBstr ba = WQBSTR_AllocBytes(a.data(), 3);
  WQBstr bb = WQBSTR_AllocBytes(b.data(), 3);
  uint8_t blobs[16] = {};
  WQACC_Md5OfTwoBlobs(ba, bb, blobs);
  EXPECT_EQ(Bytes(blobs, blobs + 16), Md5(both));
  uint8_t untouched[16] = {};
  WQACC_Md5OfTwoBlobs(ba, nullptr, untouched);
  EXPECT_EQ(Bytes(untouched, untouched + 16), Bytes(16, 0));
  WQBSTR_Free(ba);
  WQBSTR_Free(bb);
  uint8_t text[16] = {};
  WQACC_Md5OfText(L"K\u00e9y\U00010348", text);
  EXPECT_EQ(Bytes(text, text + 16), Md5({'K', 0, 0xE9, 0, 'y', 0, 0x00, 0xD8, 0x48, 0xDF}));
}

}  // namespace

}  // namespace algids_test
