// HMAC (RFC 2104, FIPS 198-1) over any hash descriptor.
#include <cstring>

#include "cryptocore/kdf.h"
#include "foundation/rtc.h"
#include "hash/hash_traits.h"
#include "kdf/kdf_internal.h"

using wqcc::HmacContext;

namespace {

bool UsableHash(const WQCC_HashDesc* h) {
  return h != nullptr && h->blockSize != nullptr && h->digestSize != nullptr && h->create != nullptr &&
         h->update != nullptr && h->final != nullptr && h->digest != nullptr;
}

}  // namespace

WQCC_Status WQCC_HmacInit(const WQCC_Allocator* allocator, const WQCC_HashDesc* const* hashRef,
                          const uint8_t* key, uint32_t keyLength, void** context) {
  WQRTC_CHECK(hashRef != nullptr && context != nullptr);
  if (hashRef == nullptr || *hashRef == nullptr || key == nullptr || keyLength == 0 || context == nullptr) {
    return WQCC_ARG;
  }
  const WQCC_HashDesc* hash = *hashRef;
  if (!UsableHash(hash)) {
    return WQCC_ARG;
  }
  const uint32_t blockSize = hash->blockSize();
  const uint32_t digestSize = hash->digestSize();
  if (blockSize == 0 || blockSize > WQCC_MAX_HASH_BLOCK_SIZE || digestSize == 0 ||
      digestSize > WQCC_MAX_DIGEST_SIZE || digestSize > blockSize) {
    return WQCC_ARG;
  }
  auto* c = static_cast<HmacContext*>(WQCC_Alloc(allocator, sizeof(HmacContext)));
  if (c == nullptr) {
    return WQCC_MEM;
  }
  memset(c, 0, sizeof(*c));
  c->allocator = allocator;
  c->hash = hash;
  c->digestSize = digestSize;
  c->blockSize = blockSize;
  c->macLength = digestSize;

  WQCC_Status status = WQCC_OK;
  if (keyLength > blockSize) {
    status = hash->digest(key, keyLength, c->k0);
  } else {
    memcpy(c->k0, key, keyLength);
  }
  for (uint32_t i = 0; i < blockSize; ++i) {
    c->k0Ipad[i] = c->k0[i] ^ 0x36;
    c->k0Opad[i] = c->k0[i] ^ 0x5c;
  }
  if (status == WQCC_OK) {
    status = hash->create(allocator, &c->inner);
  }
  if (status == WQCC_OK) {
    status = hash->update(c->inner, c->k0Ipad, blockSize);
  }
  if (status == WQCC_OK) {
    status = hash->create(allocator, &c->outer);
  }
  if (status != WQCC_OK) {
    WQCC_HmacRelease(c);
    return status;
  }
  *context = c;
  return WQCC_OK;
}

WQCC_Status WQCC_HmacUpdate(void* context, const uint8_t* data, uint32_t length) {
  WQRTC_CHECK(context != nullptr);
  auto* c = static_cast<HmacContext*>(context);
  if (c == nullptr || c->hash == nullptr || c->inner == nullptr) {
    return WQCC_ARG;
  }
  return c->hash->update(c->inner, data, length);
}

WQCC_Status WQCC_HmacFinal(void* context, uint8_t* out, uint32_t outLength) {
  WQRTC_CHECK(context != nullptr);
  auto* c = static_cast<HmacContext*>(context);
  if (c == nullptr) {
    return WQCC_ARG;
  }
  if (out == nullptr) {
    WQCC_HmacRelease(c);
    return WQCC_OK;
  }
  if (outLength != c->macLength || c->hash == nullptr || c->inner == nullptr || c->outer == nullptr) {
    return WQCC_ARG;  // the context stays with the caller
  }
  const WQCC_HashDesc* hash = c->hash;
  WQCC_Status status = hash->final(c->allocator, c->inner, c->innerDigest);
  c->inner = nullptr;
  if (status == WQCC_OK) {
    status = hash->update(c->outer, c->k0Opad, c->blockSize);
  }
  if (status == WQCC_OK) {
    status = hash->update(c->outer, c->innerDigest, c->digestSize);
  }
  if (status == WQCC_OK) {
    status = hash->final(c->allocator, c->outer, out);
    c->outer = nullptr;
  }
  WQCC_HmacRelease(c);
  return status;
}

void WQCC_HmacRelease(void* context) {
  auto* c = static_cast<HmacContext*>(context);
  if (c == nullptr) {
    return;
  }
  if (c->hash != nullptr) {
    if (c->inner != nullptr) {
      c->hash->final(c->allocator, c->inner, nullptr);
    }
    if (c->outer != nullptr) {
      c->hash->final(c->allocator, c->outer, nullptr);
    }
  }
  const WQCC_Allocator* allocator = c->allocator;
  WQCC_Wipe(c, sizeof(*c));
  WQCC_Free(allocator, c);
}

WQCC_Status WQCC_HmacOneShotEx(const WQCC_Allocator* allocator, const WQCC_HashDesc* const* hashRef,
                               const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                               uint32_t dataLength, uint8_t* out, uint32_t outLength) {
  WQRTC_CHECK(hashRef != nullptr && key != nullptr && out != nullptr);
  if (hashRef == nullptr || key == nullptr || keyLength == 0 || out == nullptr || outLength == 0) {
    return WQCC_ARG;
  }
  // The built-in digests need no context from the allocator.
  WQCC_Status fast = WQCC_ARG;
  if (wqcc::WithBuiltInDigest(*hashRef, [&](auto traits) {
        using T = decltype(traits);
        if ((data != nullptr || dataLength == 0) && outLength == T::kDigest) {
          wqcc::HmacOnStack<T>(key, keyLength, data, dataLength, out);
          fast = WQCC_OK;
        }
      })) {
    return fast;
  }
  void* context = nullptr;
  WQCC_Status status = WQCC_HmacInit(allocator, hashRef, key, keyLength, &context);
  if (status != WQCC_OK) {
    return status;
  }
  status = WQCC_HmacUpdate(context, data, dataLength);
  if (status == WQCC_OK && outLength != static_cast<HmacContext*>(context)->macLength) {
    status = WQCC_ARG;
  }
  if (status != WQCC_OK) {
    WQCC_HmacRelease(context);
    return status;
  }
  return WQCC_HmacFinal(context, out, outLength);
}

WQCC_Status WQCC_HmacOneShot(const WQCC_HashDesc* const* hashRef, const uint8_t* key, uint32_t keyLength,
                             const uint8_t* data, uint32_t dataLength, uint8_t* out, uint32_t outLength) {
  return WQCC_HmacOneShotEx(nullptr, hashRef, key, keyLength, data, dataLength, out, outLength);
}

WQCC_Status WQCC_HmacLength(const WQCC_HashDesc* const* hashRef, uint32_t* length) {
  WQRTC_CHECK(hashRef != nullptr && length != nullptr);
  if (hashRef == nullptr || length == nullptr || *hashRef == nullptr || (*hashRef)->digestSize == nullptr) {
    return WQCC_ARG;
  }
  *length = (*hashRef)->digestSize();
  return WQCC_OK;
}

WQCC_Status WQCC_HmacByDescriptor(const WQCC_Allocator* allocator, const WQCC_HashDesc* hash,
                                  const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                                  uint32_t dataLength, uint8_t* out) {
  if (hash == nullptr || hash->digestSize == nullptr) {
    return WQCC_ARG;
  }
  return WQCC_HmacOneShotEx(allocator, &hash, key, keyLength, data, dataLength, out, hash->digestSize());
}

WQCC_Status WQCC_HmacById(const WQCC_Allocator* allocator, uint32_t hashId, const uint8_t* key,
                          uint32_t keyLength, const uint8_t* data, uint32_t dataLength, uint8_t* out) {
  WQRTC_CHECK(out != nullptr);
  const WQCC_HashDesc* hash = WQCC_GetHashDescriptor(hashId);
  if (out == nullptr || hash == nullptr) {
    return WQCC_ARG;
  }
  return WQCC_HmacByDescriptor(allocator, hash, key, keyLength, data, dataLength, out);
}

namespace wqcc {
extern const WQCC_MacDesc kHmacDesc = {
    WQCC_KIND_MAC, WQCC_HmacLength, WQCC_HmacOneShot, WQCC_HmacInit, WQCC_HmacUpdate, WQCC_HmacFinal,
};
}  // namespace wqcc
