// Key operations that take an attribute list: asymmetric key creation,
// key-pair generation, generic derivation, blob export, and the random
// callback of asymmetric generation.
#include <cstring>

#include "api/api_internal.h"
#include "cryptocore/dh.h"
#include "cryptocore/kdf.h"
#include "cryptocore/keywrap.h"
#include "cryptocore/rsa.h"

using wqapi::Given;
using wqapi::KeyRef;
using wqapi::NewKey;
using wqapi::SecretBuffer;

namespace {

const WQCC_Attribute* FindAttr(const WQCC_Attribute* attributes, uint32_t count, uint32_t id, uint32_t kind) {
  if (attributes == nullptr) {
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (attributes[i].id == id && attributes[i].kind == kind) {
      return &attributes[i];
    }
  }
  return nullptr;
}

// An optional byte-string attribute: absent gives nothing and length 0.
HRESULT OptionalBytes(const WQCC_Attribute* attributes, uint32_t count, uint32_t id, const uint8_t** bytes,
                      uint32_t* length) {
  const HRESULT hr = WQCC_AttrFindBytes(attributes, count, id, bytes, length);
  if (hr == E_NOTFOUND) {
    *bytes = nullptr;
    *length = 0;
    return S_OK;
  }
  return hr;
}

struct ImportKind {
  uint32_t kind;
};
constexpr ImportKind kExportFormat{0};

// An asymmetric key object of the type, made by the descriptor's import.
HRESULT ImportObject(const WQCC_AsymKeyDesc* desc, uint32_t kind, const uint8_t* data, uint32_t length,
                     void** object) {
  const ImportKind format{kind};
  if (desc->import == nullptr || desc->import(wqapi::Allocator(), &format, data, length, object) != WQCC_OK) {
    return E_WQ_CRYPTO_KEY_INVALID;
  }
  return S_OK;
}

HRESULT DeriveParameters(uint32_t kdfId, const WQCC_Attribute* attributes, uint32_t count,
                         WQCC_Pbkdf2Parameters* pbkdf2, WQCC_Pkcs12KdfParameters* pkcs12,
                         WQCC_HkdfParameters* hkdf, const void** parameters) {
  uint32_t hashId = 0;
  uint32_t iterations = 0;
  const uint8_t* salt = nullptr;
  uint32_t saltLength = 0;
  HRESULT hr;
  switch (kdfId) {
    case WQCC_ALG_PBKDF2:
      if ((hr = WQCC_AttrFindKind2(attributes, count, WQCC_ATTR_PBKDF2_HASH, &hashId)) < 0 ||
          (hr = OptionalBytes(attributes, count, WQCC_ATTR_PBKDF2_SALT, &salt, &saltLength)) < 0 ||
          (hr = WQCC_AttrFindKind2(attributes, count, WQCC_ATTR_PBKDF2_ITERATIONS, &iterations)) < 0) {
        return hr;
      }
      if (WQCC_Pbkdf2Params(salt, saltLength, iterations, hashId, pbkdf2) != WQCC_OK) {
        return E_FAIL;
      }
      *parameters = pbkdf2;
      return S_OK;
    case WQCC_ALG_PKCS12KDF: {
      uint32_t diversifier = 0;
      if ((hr = WQCC_AttrFindKind2(attributes, count, WQCC_ATTR_PKCS12_HASH, &hashId)) < 0 ||
          (hr = OptionalBytes(attributes, count, WQCC_ATTR_PKCS12_SALT, &salt, &saltLength)) < 0 ||
          (hr = WQCC_AttrFindKind2(attributes, count, WQCC_ATTR_PKCS12_ITERATIONS, &iterations)) < 0 ||
          (hr = WQCC_AttrFindKind1(attributes, count, WQCC_ATTR_PKCS12_DIVERSIFIER, &diversifier)) < 0) {
        return hr;
      }
      if (WQCC_Pkcs12KdfParams(salt, saltLength, iterations, diversifier, hashId, pkcs12) != WQCC_OK) {
        return E_FAIL;
      }
      *parameters = pkcs12;
      return S_OK;
    }
    case WQCC_ALG_HKDF: {
      const uint8_t* info = nullptr;
      uint32_t infoLength = 0;
      if ((hr = WQCC_AttrFindKind2(attributes, count, WQCC_ATTR_HKDF_HASH, &hashId)) < 0 ||
          (hr = OptionalBytes(attributes, count, WQCC_ATTR_HKDF_SALT, &salt, &saltLength)) < 0 ||
          (hr = OptionalBytes(attributes, count, WQCC_ATTR_HKDF_INFO, &info, &infoLength)) < 0) {
        return hr;
      }
      if (WQCC_HkdfParams(salt, saltLength, info, infoLength, hashId, hkdf) != WQCC_OK) {
        return E_FAIL;
      }
      *parameters = hkdf;
      return S_OK;
    }
    default:
      *parameters = nullptr;
      return S_OK;
  }
}

}  // namespace

HRESULT WQCC_AttrFindKind1(const WQCC_Attribute* attributes, uint32_t count, uint32_t id, uint32_t* value) {
  const WQCC_Attribute* a = FindAttr(attributes, count, id, WQCC_ATTR_SMALL);
  if (a == nullptr) {
    return E_NOTFOUND;
  }
  *value = a->value;
  return S_OK;
}

HRESULT WQCC_AttrFindKind2(const WQCC_Attribute* attributes, uint32_t count, uint32_t id, uint32_t* value) {
  const WQCC_Attribute* a = FindAttr(attributes, count, id, WQCC_ATTR_VALUE);
  if (a == nullptr) {
    return E_NOTFOUND;
  }
  *value = a->value;
  return S_OK;
}

HRESULT WQCC_AttrFindBytes(const WQCC_Attribute* attributes, uint32_t count, uint32_t id, const uint8_t** bytes,
                           uint32_t* length) {
  const WQCC_Attribute* a = FindAttr(attributes, count, id, WQCC_ATTR_BYTES);
  if (a == nullptr) {
    return E_NOTFOUND;
  }
  *bytes = a->bytes;
  *length = a->length;
  return S_OK;
}

WQCC_Status WQCC_ApiRandomCallback(void* context, uint8_t* buffer, uint32_t length) {
  (void)context;
  if (buffer == nullptr) {
    return WQCC_ARG;
  }
  return wqapi::Draw(buffer, length) < 0 ? WQCC_DATA : WQCC_OK;
}

HRESULT WQCC_ImportAsymKey(uint32_t type, const WQCC_Attribute* attributes, uint32_t count, WQCC_KeyHandle* key) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(key == nullptr || !Given(attributes, count))) {
    return E_INVALIDARG;
  }
  const uint32_t classBits = type & 0xFFFF0000u;
  if (classBits != (WQCC_KEYTYPE_ASYM | WQCC_KEYCLASS_PUBLIC) &&
      classBits != (WQCC_KEYTYPE_ASYM | WQCC_KEYCLASS_PRIVATE)) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  const WQCC_AsymKeyDesc* desc = WQCC_GetAsymKeyDescriptor(type & 0xFFFFu);
  if (desc == nullptr || desc->free == nullptr) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  const uint8_t* blob = nullptr;
  uint32_t blobLength = 0;
  uint32_t kind = 0;
  WQCC_RsaComponents components{};
  HRESULT hr;
  switch (type) {
    case WQCC_KEYTYPE_RSA_PUB:
    case WQCC_KEYTYPE_RSA_PRIV: {
      const bool isPublic = type == WQCC_KEYTYPE_RSA_PUB;
      hr = WQCC_AttrFindBytes(attributes, count, isPublic ? WQCC_ATTR_RSA_PUBLIC_BLOB : WQCC_ATTR_RSA_PRIVATE_BLOB,
                              &blob, &blobLength);
      if (hr >= 0) {
        kind = isPublic ? WQCC_RSA_IMPORT_PUBLIC : WQCC_RSA_IMPORT_PRIVATE;
        break;
      }
      if ((hr = WQCC_AttrFindBytes(attributes, count, WQCC_ATTR_MODULUS, &components.modulus,
                                   &components.modulusLength)) < 0 ||
          (hr = WQCC_AttrFindBytes(attributes, count, WQCC_ATTR_EXPONENT, &components.exponent,
                                   &components.exponentLength)) < 0) {
        return hr;
      }
      kind = WQCC_RSA_IMPORT_COMPONENTS;
      blob = reinterpret_cast<const uint8_t*>(&components);
      blobLength = sizeof(components);
      break;
    }
    case WQCC_KEYTYPE_DH_PUB:
      if ((hr = WQCC_AttrFindBytes(attributes, count, WQCC_ATTR_DH_PUBLIC_BLOB, &blob, &blobLength)) < 0) {
        return hr;
      }
      kind = WQCC_DH_IMPORT_PUBLIC;
      break;
    case WQCC_KEYTYPE_DH_PRIV:
      if ((hr = WQCC_AttrFindBytes(attributes, count, WQCC_ATTR_DH_PRIVATE_BLOB, &blob, &blobLength)) < 0) {
        return hr;
      }
      kind = WQCC_DH_IMPORT_PRIVATE;
      break;
    default:
      return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  void* object = nullptr;
  hr = ImportObject(desc, kind, blob, blobLength, &object);
  if (hr < 0) {
    return hr;
  }
  KeyRef created;
  hr = WQCC_KeyRefCreateAsym(desc, type, object, created.out());
  if (hr < 0) {
    desc->free(object);
    return hr;
  }
  wqapi::MixKey(created.get());
  *key = WQCC_KeyHandleOf(created.get());
  return S_OK;
}

HRESULT WQCC_GenerateKeyPair(uint32_t algorithm, const WQCC_Attribute* attributes, uint32_t count,
                             WQCC_KeyHandle* publicKey, WQCC_KeyHandle* privateKey) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(publicKey == nullptr || privateKey == nullptr || !Given(attributes, count))) {
    return E_INVALIDARG;
  }
  if (algorithm != WQCC_ALG_RSA && algorithm != WQCC_ALG_DH) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  const WQCC_AsymKeyDesc* desc = WQCC_GetAsymKeyDescriptor(algorithm);
  if (desc == nullptr || desc->generate == nullptr || desc->free == nullptr) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  WQCC_RsaGenParams rsa{};
  uint32_t groupId = 0;
  const void* parameters = nullptr;
  HRESULT hr;
  if (algorithm == WQCC_ALG_RSA) {
    if ((hr = WQCC_AttrFindKind2(attributes, count, WQCC_ATTR_RSA_BITS, &rsa.bits)) < 0 ||
        (hr = WQCC_AttrFindBytes(attributes, count, WQCC_ATTR_RSA_PUBLIC_EXPONENT, &rsa.publicExponent,
                                 &rsa.publicExponentLength)) < 0) {
      return hr;
    }
    parameters = &rsa;
  } else {
    uint32_t group = 0;
    if ((hr = WQCC_AttrFindKind2(attributes, count, WQCC_ATTR_DH_GROUP, &group)) < 0) {
      return hr;
    }
    if (WQCC_DhGroupNumberToId(group, &groupId) != WQCC_OK) {
      return E_INVALID_DATA;
    }
    parameters = &groupId;
  }
  void* pubObject = nullptr;
  void* privObject = nullptr;
  if (desc->generate(wqapi::Allocator(), WQCC_ApiRandomCallback, nullptr, parameters, &pubObject, &privObject) !=
      WQCC_OK) {
    return E_FAIL;
  }
  NewKey pub;
  hr = WQCC_KeyRefCreateAsym(desc, algorithm | WQCC_KEYTYPE_ASYM | WQCC_KEYCLASS_PUBLIC, pubObject, pub.out());
  if (hr < 0) {
    desc->free(pubObject);
    desc->free(privObject);
    return hr;
  }
  NewKey priv;
  hr = WQCC_KeyRefCreateAsym(desc, algorithm | WQCC_KEYTYPE_ASYM | WQCC_KEYCLASS_PRIVATE, privObject, priv.out());
  if (hr < 0) {
    desc->free(privObject);
    return hr;
  }
  *publicKey = pub.Keep();
  *privateKey = priv.Keep();
  return S_OK;
}

HRESULT WQCC_DeriveKey(uint32_t mechanism, WQCC_KeyHandle baseKey, const WQCC_Attribute* attributes,
                       uint32_t count, uint32_t type, WQCC_KeyHandle* key, uint32_t keyLength) {
  if (WQAPI_MISSING(baseKey == 0 || key == nullptr || WQCC_MechVariant(mechanism) != WQCC_VAR_GENERIC_KDF ||
      !Given(attributes, count))) {
    return E_INVALIDARG;
  }
  const uint32_t kdfId = WQCC_MechAlgorithm(mechanism);
  const WQCC_KdfDesc* kdf = WQCC_GetKdfDescriptor(kdfId);
  if (kdf == nullptr || kdf->derive == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  KeyRef base;
  HRESULT hr = WQCC_KeyRefGet(baseKey, base.out());
  if (hr < 0) {
    return hr;
  }
  if (WQCC_KeyType(base.get()) != WQCC_KEYTYPE_GENERIC_SECRET) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  if ((type & WQCC_KEYCLASS_SECRET) == 0) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  const WQCC_KeyDesc* keyDesc = nullptr;
  if ((hr = WQCC_GetKeyDescriptor(type & 0xFFFFu, &keyDesc)) < 0 || (hr = WQCC_KeyTypeCheckLength(type, keyLength)) < 0) {
    return hr;
  }
  SecretBuffer value(keyLength);
  if (value.get() == nullptr) {
    return E_OUTOFMEMORY;
  }
  WQCC_Pbkdf2Parameters pbkdf2;
  WQCC_Pkcs12KdfParameters pkcs12;
  WQCC_HkdfParameters hkdf;
  const void* parameters = nullptr;
  hr = DeriveParameters(kdfId, attributes, count, &pbkdf2, &pkcs12, &hkdf, &parameters);
  if (hr < 0) {
    return hr;
  }
  if (kdf->derive(nullptr, parameters, base->value, base->length, value.get(), keyLength) != WQCC_OK) {
    return E_FAIL;
  }
  KeyRef created;
  hr = WQCC_KeyRefCreateSecret(keyDesc, type, keyLength, value.get(), created.out());
  if (hr < 0) {
    return hr;
  }
  value.release();
  wqapi::MixKey(created.get());
  *key = WQCC_KeyHandleOf(created.get());
  return S_OK;
}

HRESULT WQCC_GetExportLength(WQCC_KeyHandle key, const WQCC_Attribute* attributes, uint32_t count,
                             uint32_t* length) {
  (void)attributes;
  (void)count;
  if (WQAPI_MISSING(length == nullptr)) {
    return E_INVALIDARG;
  }
  KeyRef ref;
  const HRESULT hr = WQCC_KeyRefGet(key, ref.out());
  if (hr < 0) {
    return hr;
  }
  if ((WQCC_KeyType(ref.get()) & (WQCC_KEYCLASS_ASYM | WQCC_KEYCLASS_PUBLIC)) == 0 || !WQCC_KeyIsAsym(ref.get())) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  const WQCC_AsymKeyDesc* desc = WQCC_KeyAsymDesc(ref.get());
  if (desc->exportSize == nullptr || desc->exportSize(ref->asym, &kExportFormat, length) != WQCC_OK) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT WQCC_ExportAsymKey(WQCC_KeyHandle key, const WQCC_Attribute* attributes, uint32_t count, uint8_t* out,
                           uint32_t* outLength) {
  if (WQAPI_MISSING(out == nullptr || outLength == nullptr)) {
    return E_INVALIDARG;
  }
  uint32_t length = 0;
  HRESULT hr = WQCC_GetExportLength(key, attributes, count, &length);
  if (hr < 0) {
    return hr;
  }
  if (*outLength < length) {
    return E_TOO_SMALL;
  }
  KeyRef ref;
  hr = WQCC_KeyRefGet(key, ref.out());
  if (hr < 0) {
    return hr;
  }
  const WQCC_AsymKeyDesc* desc = WQCC_KeyAsymDesc(ref.get());
  if (desc == nullptr || desc->exportBlob == nullptr ||
      desc->exportBlob(ref->asym, &kExportFormat, out, length) != WQCC_OK) {
    return E_FAIL;
  }
  *outLength = length;
  return S_OK;
}
