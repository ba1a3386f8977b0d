// RSA key objects: creation, release, blobs, import and the raw operation.
#include <cstring>

#include "cryptocore/rsa.h"
#include "rsa/rsa_fast.h"
#include "foundation/rtc.h"

namespace {

const WQCC_RsaKey* AsKey(const void* key) { return static_cast<const WQCC_RsaKey*>(key); }

uint8_t* CopyBytes(const WQCC_Allocator* ctx, const uint8_t* data, uint32_t length) {
  auto* copy = static_cast<uint8_t*>(WQCC_Alloc(ctx, length));
  if (copy != nullptr) {
    memcpy(copy, data, length);
  }
  return copy;
}

void FreeBytes(const WQCC_Allocator* ctx, uint8_t* data, uint32_t length) {
  if (data != nullptr) {
    WQCC_WipeAndVerify(data, length);
    WQCC_Free(ctx, data);
  }
}

// Creates a key from blob bytes: modulus and exponent magnitudes.
WQCC_Status KeyFromMagnitudes(const WQCC_Allocator* ctx, const uint8_t* n, uint32_t nLength, const uint8_t* x,
                              uint32_t xLength, uint32_t isPrivate, const uint8_t* blob, uint32_t blobLength,
                              void** out) {
  WQCC_RsaKey* key = nullptr;
  WQCC_Status st = WQCC_RsaKeyCreateFromBytes(ctx, n, nLength, x, xLength, isPrivate, blob, blobLength, &key);
  if (st == WQCC_OK) {
    *out = key;
  }
  return st;
}

}  // namespace

WQCC_Status WQCC_RsaKeyCreate(const WQCC_Allocator* ctx, uint32_t k, WQCC_BigNum* modulus, WQCC_BigNum* exponent,
                              uint32_t isPrivate, const uint8_t* blob, uint32_t blobLength, WQCC_RsaKey** out) {
  WQRTC_CHECK(out != nullptr && modulus != nullptr && exponent != nullptr);
  if (out == nullptr || modulus == nullptr || exponent == nullptr) {
    return WQCC_ARG;
  }
  if (k == 0 || WQCC_BnBitLength(modulus) != 8 * k || WQCC_BnCompareWord(exponent, 1) <= 0) {
    return WQCC_ARG;
  }
  auto* key = static_cast<WQCC_RsaKey*>(WQCC_Alloc(ctx, sizeof(WQCC_RsaKey)));
  if (key == nullptr) {
    return WQCC_MEM;
  }
  *key = WQCC_RsaKey{ctx, modulus, exponent, k, isPrivate != 0 ? 1u : 0u, nullptr, 0, nullptr};
  if (blob != nullptr && blobLength != 0) {
    key->blob = CopyBytes(ctx, blob, blobLength);
    if (key->blob == nullptr) {
      WQCC_Free(ctx, key);
      return WQCC_MEM;
    }
    key->blobLength = blobLength;
  }
  WQCC_Status st = wqrsa::FastCreate(key, &key->fast);
  if (st != WQCC_OK) {
    FreeBytes(ctx, key->blob, key->blobLength);
    WQCC_Free(ctx, key);
    return st;
  }
  *out = key;
  return WQCC_OK;
}

WQCC_Status WQCC_RsaKeyCreateFromBytes(const WQCC_Allocator* ctx, const uint8_t* modulus, uint32_t k,
                                       const uint8_t* exponent, uint32_t exponentLength, uint32_t isPrivate,
                                       const uint8_t* blob, uint32_t blobLength, WQCC_RsaKey** out) {
  WQRTC_CHECK(modulus != nullptr && exponent != nullptr && out != nullptr);
  if (modulus == nullptr || k == 0 || exponent == nullptr || exponentLength == 0 || out == nullptr) {
    return WQCC_ARG;
  }
  WQCC_BigNum* n = WQCC_BnFromBytes(ctx, modulus, k);
  WQCC_BigNum* x = WQCC_BnFromBytes(ctx, exponent, exponentLength);
  WQCC_Status st = WQCC_MEM;
  if (n != nullptr && x != nullptr) {
    st = WQCC_RsaKeyCreate(ctx, k, n, x, isPrivate, blob, blobLength, out);
  }
  if (st != WQCC_OK) {
    WQCC_BnFree(ctx, n);
    WQCC_BnFreeSecret(ctx, x);
  }
  return st;
}

void WQCC_RsaKeyFree(void* key) {
  auto* k = static_cast<WQCC_RsaKey*>(key);
  if (k == nullptr) {
    return;
  }
  const WQCC_Allocator* ctx = k->ctx;
  wqrsa::FastFree(k->fast);
  WQCC_BnFree(ctx, k->modulus);
  WQCC_BnFreeSecret(ctx, k->exponent);
  FreeBytes(ctx, k->blob, k->blobLength);
  WQCC_WipeAndVerify(k, sizeof(*k));
  WQCC_Free(ctx, k);
}

uint32_t WQCC_RsaModulusLength(const void* key) { return key == nullptr ? 0 : AsKey(key)->k; }

WQCC_Status WQCC_RsaBlobLength(const void* key, const void* format, uint32_t* length) {
  WQRTC_CHECK(key != nullptr && length != nullptr);
  if (key == nullptr || length == nullptr) {
    return WQCC_ARG;
  }
  if (AsKey(key)->blob == nullptr) {
    return WQCC_DATA;
  }
  *length = AsKey(key)->blobLength;
  return WQCC_OK;
}

WQCC_Status WQCC_RsaExportBlob(const void* key, const void* format, uint8_t* out, uint32_t length) {
  WQRTC_CHECK(key != nullptr && out != nullptr);
  if (key == nullptr || out == nullptr || length == 0) {
    return WQCC_ARG;
  }
  const WQCC_RsaKey* k = AsKey(key);
  if (k->blob == nullptr) {
    return WQCC_DATA;
  }
  if (length != k->blobLength) {
    return WQCC_ARG;
  }
  memcpy(out, k->blob, length);
  return WQCC_OK;
}

WQCC_Status WQCC_RsaKeyDuplicate(const WQCC_Allocator* ctx, const void* key, void** copy) {
  WQRTC_CHECK(key != nullptr && copy != nullptr);
  if (key == nullptr || copy == nullptr) {
    return WQCC_ARG;
  }
  const WQCC_RsaKey* k = AsKey(key);
  if (ctx == nullptr) {
    ctx = k->ctx;
  }
  WQCC_BigNum* n = nullptr;
  WQCC_BigNum* x = nullptr;
  WQCC_Status st = WQCC_BnDuplicate(ctx, k->modulus, &n);
  if (st == WQCC_OK) {
    st = WQCC_BnDuplicate(ctx, k->exponent, &x);
  }
  WQCC_RsaKey* dup = nullptr;
  if (st == WQCC_OK) {
    st = WQCC_RsaKeyCreate(ctx, k->k, n, x, k->isPrivate, k->blob, k->blobLength, &dup);
  }
  if (st != WQCC_OK) {
    WQCC_BnFree(ctx, n);
    WQCC_BnFreeSecret(ctx, x);
    return st;
  }
  *copy = dup;
  return WQCC_OK;
}

WQCC_Status WQCC_RsaImport(const WQCC_Allocator* ctx, const void* format, const uint8_t* data, uint32_t length,
                           void** key) {
  WQRTC_CHECK(format != nullptr && data != nullptr && key != nullptr);
  if (format == nullptr || data == nullptr || length == 0 || key == nullptr) {
    return WQCC_ARG;
  }
  switch (static_cast<const WQCC_RsaImportFormat*>(format)->kind) {
    case WQCC_RSA_IMPORT_PRIVATE: {
      WQCC_RsaPrivateParts parts;
      WQCC_Status st = WQCC_DerReadRsaPrivateKey(data, length, &parts);
      if (st != WQCC_OK) {
        return st;
      }
      return KeyFromMagnitudes(ctx, parts.modulus, parts.modulusLength, parts.privateExponent,
                               parts.privateExponentLength, 1, data, length, key);
    }
    case WQCC_RSA_IMPORT_PUBLIC_OF_PRIVATE: {
      WQCC_RsaPrivateParts parts;
      WQCC_Status st = WQCC_DerReadRsaPrivateKey(data, length, &parts);
      if (st != WQCC_OK) {
        return st;
      }
      if (parts.publicExponentLength == 0) {
        return WQCC_ARG;
      }
      uint32_t size = 0;
      st = WQCC_DerWriteRsaPublicKey(parts.modulus, parts.modulusLength, parts.publicExponent,
                                     parts.publicExponentLength, nullptr, 0, &size);
      if (st != WQCC_OK) {
        return st;
      }
      auto* blob = static_cast<uint8_t*>(WQCC_Alloc(ctx, size));
      if (blob == nullptr) {
        return WQCC_MEM;
      }
      st = WQCC_DerWriteRsaPublicKey(parts.modulus, parts.modulusLength, parts.publicExponent,
                                     parts.publicExponentLength, blob, size, &size);
      if (st == WQCC_OK) {
        st = KeyFromMagnitudes(ctx, parts.modulus, parts.modulusLength, parts.publicExponent,
                               parts.publicExponentLength, 0, blob, size, key);
      }
      FreeBytes(ctx, blob, size);
      return st;
    }
    case WQCC_RSA_IMPORT_PUBLIC: {
      const uint8_t* n = nullptr;
      const uint8_t* e = nullptr;
      uint32_t nLength = 0;
      uint32_t eLength = 0;
      WQCC_Status st = WQCC_DerReadRsaPublicKey(data, length, &n, &nLength, &e, &eLength);
      if (st != WQCC_OK) {
        return st;
      }
      return KeyFromMagnitudes(ctx, n, nLength, e, eLength, 0, data, length, key);
    }
    case WQCC_RSA_IMPORT_COMPONENTS: {
      if (length != sizeof(WQCC_RsaComponents)) {
        return WQCC_ARG;
      }
      WQCC_RsaComponents c;
      memcpy(&c, data, sizeof(c));
      WQRTC_CHECK(c.modulus != nullptr && c.exponent != nullptr);
      if (c.modulus == nullptr || c.modulusLength == 0 || c.exponent == nullptr || c.exponentLength == 0) {
        return WQCC_ARG;
      }
      return KeyFromMagnitudes(ctx, c.modulus, c.modulusLength, c.exponent, c.exponentLength, 0, nullptr, 0, key);
    }
    default:
      return WQCC_ARG;
  }
}

namespace {

WQCC_Status RsaOperation(const void* key, const uint8_t* in, uint8_t* out) {
  WQRTC_CHECK(key != nullptr && in != nullptr && out != nullptr);
  if (key == nullptr || in == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  const WQCC_RsaKey* k = AsKey(key);
  const WQCC_Allocator* ctx = k->ctx;
  WQCC_BigNum* x = WQCC_BnFromBytes(ctx, in, k->k);
  WQCC_BigNum* y = WQCC_BnCreate(ctx, 32 * k->modulus->length);
  WQCC_Status st = WQCC_MEM;
  if (x != nullptr && y != nullptr) {
    st = WQCC_BnCompare(x, k->modulus) < 0 ? wqrsa::KeyExp(k, x, y) : WQCC_ARG;
    if (st == WQCC_OK) {
      st = WQCC_BnStoreBytes(y, out, k->k);
    }
  }
  WQCC_BnFreeSecret(ctx, x);
  WQCC_BnFreeSecret(ctx, y);
  return st;
}

}  // namespace

WQCC_Status WQCC_RsaPublicOp(const void* key, const uint8_t* in, uint8_t* out) { return RsaOperation(key, in, out); }

WQCC_Status WQCC_RsaPrivateOp(const void* key, const uint8_t* in, uint8_t* out) {
  return RsaOperation(key, in, out);
}

const WQCC_AsymKeyDesc WQCC_RsaKeyDescriptor = {
    WQCC_KIND_ASYM_KEY, WQCC_RsaGenerate,     WQCC_RsaGenerateLike,  WQCC_RsaKeyFree,       WQCC_RsaExportBlob,
    WQCC_RsaBlobLength, WQCC_RsaImport,       WQCC_RsaKeyDuplicate,  WQCC_RsaModulusLength,
};

const WQCC_AsymCipherDesc WQCC_RsaCipherDescriptor = {
    WQCC_KIND_ASYM_CIPHER,
    &WQCC_RsaKeyDescriptor,
    WQCC_RsaPublicOp,
    WQCC_RsaPrivateOp,
};
