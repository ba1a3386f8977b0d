// The algorithm numbers of accesses, containers and the crypto access
// service, as tables of data read by a few lookups.
#include <cstdlib>
#include <cstring>

#include "cryptocore/algids.h"
#include "cryptocore/hash.h"
#include "foundation/wqconv.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace {

constexpr uint32_t kNone = 0;

struct KeyTypeRow {
  uint32_t algorithm;
  uint32_t keyType;
};

constexpr KeyTypeRow kKeyTypes[] = {
    {1, 0x20000003},  {2, 0x20000004},  {3, 0x20000005},  {4, 0x20000006},  {5, 0x20000008},
    {10, 0x28000003}, {11, 0x28000008}, {16, 0x20000010}, {17, 0x20000011}, {18, 0x28000010},
    {19, 0x28000011}, {20, 0x20000012}, {21, 0x28000012},
};

// Modes (the high half of a mechanism).
enum : uint32_t {
  kEcb = 0x4,
  kCbc = 0x8,
  kCbcPad = 0x18,
  kCbcStream = 0x28,
  kCts = 0x88,
  kCtsPerUnit = 0x58,
  kWrap = 0x3,
  kXts = 0x40,
  kGcm = 0x7,
  kXtsWrap = 0x100,
  kRc4 = 0x20,
};

constexpr uint32_t Mech(uint32_t mode, uint32_t cipher) { return mode << 16 | cipher; }

// One algorithm id: its key algorithm and its mechanisms for content keys
// and for cipher operations; kNone where the id is refused.
struct AlgorithmRow {
  uint32_t id;
  uint32_t keyAlgorithm;
  uint32_t contentMechanism;
  uint32_t cipherMechanism;
  uint32_t family;  // first id of the family's block (100, 140, 270, 280, 290), 0 for the others
  uint32_t doubleLength;
};

// The ten ids of a SEED-like family from its first id.
#define WQ_FAMILY(first, c, single, dbl)                                                                 \
  {first + 0, kNone, Mech(kEcb, c), Mech(kEcb, c), first, 0},                                          \
      {first + 1, kNone, Mech(kCbc, c), Mech(kCbc, c), first, 0},                                      \
      {first + 2, single, Mech(kCbcPad, c), Mech(kCbcPad, c), first, 0},                               \
      {first + 3, single, Mech(kCbcStream, c), Mech(kCbcStream, c), first, 0},                         \
      {first + 4, single, Mech(kCts, c), Mech(kCts, c), first, 0},                                     \
      {first + 5, single, Mech(kCtsPerUnit, c), kNone, first, 0},                                      \
      {first + 6, kNone, kNone, Mech(kWrap, c), first, 0},                                             \
      {first + 7, dbl, Mech(kXts, c), kNone, first, 1},                                                \
      {first + 8, single, Mech(kGcm, c), kNone, first, 0},                                             \
      {first + 9, kNone, kNone, Mech(kXtsWrap, c), first, 1}

constexpr AlgorithmRow kAlgorithms[] = {
    {100, kNone, Mech(kEcb, 3), Mech(kEcb, 3), 100, 0},
    {101, kNone, Mech(kCbc, 3), Mech(kCbc, 3), 100, 0},
    {102, 1, Mech(kCbcPad, 3), Mech(kCbcPad, 3), 100, 0},
    {103, 1, Mech(kCbcStream, 3), Mech(kCbcStream, 3), 100, 0},
    {104, 1, Mech(kCts, 3), Mech(kCts, 3), 100, 0},
    {107, 1, Mech(kCtsPerUnit, 3), kNone, 100, 0},
    {108, kNone, kNone, Mech(kWrap, 3), 100, 0},
    {109, 10, Mech(kXts, 3), kNone, 100, 1},
    {110, kNone, Mech(kEcb, 4), Mech(kEcb, 4), 0, 0},
    {111, kNone, Mech(kCbc, 4), Mech(kCbc, 4), 0, 0},
    {112, 2, Mech(kCbcPad, 4), Mech(kCbcPad, 4), 0, 0},
    {113, 2, Mech(kCbcStream, 4), Mech(kCbcStream, 4), 0, 0},
    {114, 1, Mech(kGcm, 3), kNone, 100, 0},
    {120, kNone, Mech(kEcb, 5), Mech(kEcb, 5), 0, 0},
    {121, kNone, Mech(kCbc, 5), Mech(kCbc, 5), 0, 0},
    {122, 3, Mech(kCbcPad, 5), Mech(kCbcPad, 5), 0, 0},
    {123, 3, Mech(kCbcStream, 5), Mech(kCbcStream, 5), 0, 0},
    {130, 4, Mech(kRc4, 6), Mech(kRc4, 6), 0, 0},
    {140, kNone, Mech(kEcb, 8), Mech(kEcb, 8), 140, 0},
    {141, kNone, Mech(kCbc, 8), Mech(kCbc, 8), 140, 0},
    {142, 5, Mech(kCbcPad, 8), Mech(kCbcPad, 8), 140, 0},
    {143, 5, Mech(kCbcStream, 8), Mech(kCbcStream, 8), 140, 0},
    {144, 5, Mech(kCts, 8), Mech(kCts, 8), 140, 0},
    {147, 5, Mech(kCtsPerUnit, 8), kNone, 140, 0},
    {148, kNone, kNone, Mech(kWrap, 8), 140, 0},
    {149, 11, Mech(kXts, 8), kNone, 140, 1},
    {150, 5, Mech(kGcm, 8), kNone, 140, 0},
    {161, kNone, kNone, Mech(kXtsWrap, 3), 100, 1},
    {162, kNone, kNone, Mech(kXtsWrap, 8), 140, 1},
    WQ_FAMILY(270, 16, 16, 18),
    WQ_FAMILY(280, 17, 17, 19),
    WQ_FAMILY(290, 18, 20, 21),
};
#undef WQ_FAMILY

const AlgorithmRow* FindAlgorithm(uint32_t id) {
  for (const AlgorithmRow& row : kAlgorithms) {
    if (row.id == id) {
      return &row;
    }
  }
  return nullptr;
}

struct Pair {
  uint32_t from;
  uint32_t to;
};

constexpr Pair kHashSchemes[] = {{10, 0x20001}, {11, 0x20002}, {12, 0x20009}, {13, 0x2000B},
                                 {41, 0x30002}, {42, 0x30009}, {43, 0x3000B}};
constexpr Pair kKeyOpHashSchemes[] = {{20, 0x10001}, {21, 0x10002}, {22, 0x10009}, {23, 0x1000B},
                                      {41, 0x30002}, {42, 0x30009}, {43, 0x3000B}};
constexpr Pair kCoreHashes[] = {{1, 1}, {2, 2}, {3, 9}, {4, 11}};
constexpr Pair kMacMechanisms[] = {{31, 0x400002}, {51, 0x400002}, {32, 0x400009},
                            {52, 0x400009}, {33, 0x40000B}, {53, 0x40000B}};
// Core values that the content-key normaliser reads as algorithm ids.
constexpr Pair kCoreAliases[] = {{0x40003, 100},  {0x40004, 110},  {0x80003, 101},  {0x80004, 111},
                                 {0x180003, 102}, {0x180004, 112}, {0x280003, 103}, {0x280004, 113},
                                 {0x580003, 104}, {0x880003, 104}};

template <size_t N>
HRESULT Translate(const Pair (&table)[N], uint32_t from, uint32_t* to) {
  if (to == nullptr) {
    return E_INVALIDARG;
  }
  for (const Pair& p : table) {
    if (p.from == from) {
      *to = p.to;
      return S_OK;
    }
  }
  return E_WQ_CRYPTO_MECH_INVALID;
}

struct RsaSchemeRow {
  uint32_t scheme;
  uint32_t mechanism;
  uint64_t pkcs11;  // 0: none
  uint64_t hash;    // OAEP hash, 0 without parameters
  uint64_t mgf;
};

constexpr RsaSchemeRow kRsaSchemes[] = {
    {1, 0x10007, WQP11_CKM_RSA_PKCS, 0, 0},
    {2, 0x20007, WQP11_CKM_RSA_PKCS_OAEP, WQP11_CKM_SHA_1, WQP11_CKG_MGF1_SHA1},
    {3, 0x40007, WQP11_CKM_RSA_PKCS_OAEP, WQP11_CKM_SHA256, WQP11_CKG_MGF1_SHA256},
    {4, 0x30007, WQP11_CKM_RSA_PKCS_OAEP, WQP11_CKM_SHA512, WQP11_CKG_MGF1_SHA512},
    {5, 0x50007, 0, 0, 0},
};

struct SignRow {
  uint32_t kind;
  uint32_t hash;
  uint64_t mechanism;
  uint64_t pssHash;  // 0: no parameter record
  uint64_t mgf;
  uint64_t salt;
};

constexpr SignRow kSignMechanisms[] = {
    {1, 1, WQP11_CKM_MD5_RSA_PKCS, 0, 0, 0},
    {1, 2, WQP11_CKM_SHA1_RSA_PKCS, 0, 0, 0},
    {1, 3, WQP11_CKM_SHA256_RSA_PKCS, 0, 0, 0},
    {1, 4, WQP11_CKM_SHA512_RSA_PKCS, 0, 0, 0},
    {5, 2, WQP11_CKM_SHA1_RSA_PKCS_PSS, WQP11_CKM_SHA_1, WQP11_CKG_MGF1_SHA1, 20},
    {5, 3, WQP11_CKM_SHA256_RSA_PKCS_PSS, WQP11_CKM_SHA256, WQP11_CKG_MGF1_SHA256, 32},
    {5, 4, WQP11_CKM_SHA512_RSA_PKCS_PSS, WQP11_CKM_SHA512, WQP11_CKG_MGF1_SHA512, 64},
};

}  // namespace

HRESULT WQALG_ToCryptoKeyType(uint32_t keyAlgorithm, uint32_t* keyType) {
  if (keyType == nullptr) {
    return E_INVALIDARG;
  }
  for (const KeyTypeRow& row : kKeyTypes) {
    if (row.algorithm == keyAlgorithm) {
      *keyType = row.keyType;
      return S_OK;
    }
  }
  return E_WQ_CRYPTO_KEYTYPE_INVALID;
}

HRESULT WQALG_FromCryptoKeyType(uint32_t keyType, uint32_t* keyAlgorithm) {
  if (keyAlgorithm == nullptr) {
    return E_INVALIDARG;
  }
  for (const KeyTypeRow& row : kKeyTypes) {
    if (row.keyType == keyType) {
      *keyAlgorithm = row.algorithm;
      return S_OK;
    }
  }
  return E_WQ_CRYPTO_KEYTYPE_INVALID;
}

HRESULT WQALG_ToCryptoRsaKeyType(uint32_t rsaKey, uint32_t* keyType) {
  if (keyType == nullptr) {
    return E_INVALIDARG;
  }
  if (rsaKey != 1 && rsaKey != 2) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  *keyType = rsaKey == 1 ? 0x41000007u : 0x42000007u;
  return S_OK;
}

HRESULT WQALG_NormalizeKeyType(uint32_t keyType, uint32_t keyLength, uint32_t* baseType, uint32_t* baseLength) {
  if (baseType == nullptr || baseLength == nullptr) {
    return E_INVALIDARG;
  }
  const uint32_t cipher = keyType & 0xFFFF;
  const bool blockCipher = cipher == 3 || cipher == 4 || cipher == 8 || cipher == 16 || cipher == 17 || cipher == 18;
  uint32_t algorithm = 0;
  if (!blockCipher || FAILED(WQALG_FromCryptoKeyType(keyType, &algorithm))) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  if ((keyType & 0xFF000000u) == 0x28000000u) {
    *baseType = 0x20000000u | cipher;
    *baseLength = keyLength / 2;
  } else {
    *baseType = keyType;
    *baseLength = keyLength;
  }
  return S_OK;
}

HRESULT WQALG_GetKeyAlgorithm(uint32_t algorithmId, uint32_t* keyAlgorithm) {
  if (keyAlgorithm == nullptr) {
    return E_INVALIDARG;
  }
  const AlgorithmRow* row = FindAlgorithm(algorithmId);
  if (row == nullptr || row->keyAlgorithm == kNone) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  *keyAlgorithm = row->keyAlgorithm;
  return S_OK;
}

HRESULT WQALG_ToCryptoKeyMechanism(uint32_t algorithmId, uint32_t* mechanism) {
  if (mechanism == nullptr) {
    return E_INVALIDARG;
  }
  const AlgorithmRow* row = FindAlgorithm(algorithmId);
  if (row == nullptr || row->contentMechanism == kNone) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  *mechanism = row->contentMechanism;
  return S_OK;
}

HRESULT WQALG_ToCryptoCipherMechanism(uint32_t algorithmId, uint32_t* mechanism) {
  if (mechanism == nullptr) {
    return E_INVALIDARG;
  }
  const AlgorithmRow* row = FindAlgorithm(algorithmId);
  if (row == nullptr || row->cipherMechanism == kNone) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  *mechanism = row->cipherMechanism;
  return S_OK;
}

HRESULT WQALG_NormalizeMechanism(uint32_t idOrMechanism, uint32_t* mechanism) {
  uint32_t id = idOrMechanism;
  for (const Pair& p : kCoreAliases) {
    if (p.from == idOrMechanism) {
      id = p.to;
    }
  }
  return WQALG_ToCryptoKeyMechanism(id, mechanism);
}

HRESULT WQALG_GetPaddedCbcMechanism(uint32_t algorithmId, uint32_t* paddedId) {
  if (paddedId == nullptr) {
    return E_INVALIDARG;
  }
  const AlgorithmRow* row = FindAlgorithm(algorithmId);
  if (row == nullptr || row->family == 0) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  *paddedId = row->family + 2;
  return S_OK;
}

HRESULT WQALG_GetModeOfMechanism(uint32_t algorithmId, uint32_t* wrapId) {
  if (wrapId == nullptr) {
    return E_INVALIDARG;
  }
  const AlgorithmRow* row = FindAlgorithm(algorithmId);
  if (row == nullptr || row->family == 0) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (row->doubleLength == 0) {
    *wrapId = row->family + 2;
  } else {
    // AES and the external cipher keep their XTS key wrapping apart.
    *wrapId = row->family == 100 ? 161 : row->family == 140 ? 162 : row->family + 9;
  }
  return S_OK;
}

HRESULT WQALG_ToCryptoHashScheme(uint32_t scheme, uint32_t* mechanism) {
  return Translate(kHashSchemes, scheme, mechanism);
}

HRESULT WQALG_ToCryptoKeyOpHashScheme(uint32_t scheme, uint32_t* mechanism) {
  return Translate(kKeyOpHashSchemes, scheme, mechanism);
}

HRESULT WQALG_ToCryptoHashId(uint32_t hashId, uint32_t* coreHashId) { return Translate(kCoreHashes, hashId, coreHashId); }

HRESULT WQALG_ToCryptoMacId(uint32_t macId, uint32_t* mechanism) { return Translate(kMacMechanisms, macId, mechanism); }

HRESULT WQALG_ToCryptoRsaEncScheme(uint32_t scheme, uint32_t* mechanism, uint64_t* pkcs11Mechanism,
                                   void** parameters, uint32_t* parameterLength) {
  const RsaSchemeRow* found = nullptr;
  for (const RsaSchemeRow& row : kRsaSchemes) {
    if (row.scheme == scheme) {
      found = &row;
    }
  }
  if (found == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (pkcs11Mechanism != nullptr && found->pkcs11 == 0) {
    return E_INVALIDARG;
  }
  if (parameters != nullptr) {
    *parameters = nullptr;
    if (found->hash != 0) {
      auto* record = static_cast<WQP11_OaepParams*>(calloc(1, sizeof(WQP11_OaepParams)));
      if (record == nullptr) {
        return E_OUTOFMEMORY;
      }
      record->hashAlg = found->hash;
      record->mgf = found->mgf;
      record->source = WQP11_CKZ_DATA_SPECIFIED;
      *parameters = record;
    }
  }
  if (parameterLength != nullptr) {
    *parameterLength = found->hash != 0 ? sizeof(WQP11_OaepParams) : 0;
  }
  if (mechanism != nullptr) {
    *mechanism = found->mechanism;
  }
  if (pkcs11Mechanism != nullptr) {
    *pkcs11Mechanism = found->pkcs11;
  }
  return S_OK;
}

HRESULT WQALG_ToPkcs11SignMechanism(uint32_t kind, uint32_t hashId, uint64_t* pkcs11Mechanism, void** parameters,
                                    uint32_t* parameterLength) {
  if (pkcs11Mechanism == nullptr) {
    return E_INVALIDARG;
  }
  const SignRow* found = nullptr;
  for (const SignRow& row : kSignMechanisms) {
    if (row.kind == kind && row.hash == hashId) {
      found = &row;
    }
  }
  if (found == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (found->pssHash != 0 && (parameters == nullptr || parameterLength == nullptr)) {
    return E_INVALIDARG;
  }
  if (parameters != nullptr) {
    *parameters = nullptr;
  }
  if (parameterLength != nullptr) {
    *parameterLength = 0;
  }
  if (found->pssHash != 0) {
    auto* record = static_cast<WQP11_PssParams*>(calloc(1, sizeof(WQP11_PssParams)));
    if (record == nullptr) {
      return E_OUTOFMEMORY;
    }
    record->hashAlg = found->pssHash;
    record->mgf = found->mgf;
    record->saltLength = found->salt;
    *parameters = record;
    *parameterLength = sizeof(WQP11_PssParams);
  }
  *pkcs11Mechanism = found->mechanism;
  return S_OK;
}

void WQACC_Md5OfTwoBuffers(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength,
                           uint8_t out[16]) {
  if (a == nullptr || aLength == 0 || b == nullptr || bLength == 0 || out == nullptr) {
    return;
  }
  void* context = nullptr;
  if (WQCC_Md5Create(nullptr, &context) != WQCC_OK) {
    return;
  }
  WQCC_Md5Update(context, a, aLength);
  WQCC_Md5Update(context, b, bLength);
  WQCC_Md5Final(nullptr, context, out);
}

void WQACC_Md5OfTwoBlobs(const WQBstr a, const WQBstr b, uint8_t out[16]) {
  WQACC_Md5OfTwoBuffers(reinterpret_cast<const uint8_t*>(a), WQBSTR_ByteLen(a), reinterpret_cast<const uint8_t*>(b),
                        WQBSTR_ByteLen(b), out);
}

void WQACC_Md5OfText(const wchar_t* text, uint8_t out[16]) {
  if (text == nullptr || out == nullptr) {
    return;
  }
  uint16_t* units = nullptr;
  uint32_t bytes = 0;
  if (FAILED(WQUNI_WcsToUtf16(text, static_cast<uint32_t>(wcslen(text) * sizeof(wchar_t)), &units, &bytes))) {
    return;
  }
  WQCC_Md5Digest(reinterpret_cast<const uint8_t*>(units), bytes, out);
  WQUNI_Free(units);
}
