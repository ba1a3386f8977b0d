// HKDF (RFC 5869) over a hash descriptor.
#include <cstring>

#include "cryptocore/kdf.h"
#include "foundation/rtc.h"
#include "kdf/kdf_internal.h"

WQCC_Status WQCC_HkdfExtract(const WQCC_Allocator* allocator, const WQCC_HashDesc* hash, const uint8_t* salt,
                             uint32_t saltLength, const uint8_t* ikm, uint32_t ikmLength, uint8_t* prk,
                             uint32_t prkLength) {
  (void)allocator;  // the one-shot HMAC works on the process heap
  WQRTC_CHECK(hash != nullptr && ikm != nullptr && prk != nullptr);
  if (hash == nullptr || hash->digestSize == nullptr || ikm == nullptr || ikmLength == 0 || prk == nullptr ||
      prkLength != hash->digestSize()) {
    return WQCC_ARG;
  }
  if (salt != nullptr) {
    // A present salt of length 0 is an empty HMAC key and refused there.
    return WQCC_HmacOneShot(&hash, salt, saltLength, ikm, ikmLength, prk, prkLength);
  }
  uint8_t zeros[WQCC_MAX_DIGEST_SIZE] = {};
  if (prkLength > sizeof(zeros)) {
    return WQCC_ARG;
  }
  return WQCC_HmacOneShot(&hash, zeros, prkLength, ikm, ikmLength, prk, prkLength);
}

WQCC_Status WQCC_HkdfExpand(const WQCC_Allocator* allocator, const WQCC_HashDesc* hash, const uint8_t* prk,
                            uint32_t prkLength, const uint8_t* info, uint32_t infoLength, uint8_t* out,
                            uint32_t outLength) {
  WQRTC_CHECK(hash != nullptr && prk != nullptr && out != nullptr);
  if (hash == nullptr || hash->digestSize == nullptr || prk == nullptr || out == nullptr || outLength == 0) {
    return WQCC_ARG;
  }
  const uint32_t digestSize = hash->digestSize();
  if (digestSize == 0 || prkLength < digestSize || outLength > 255u * digestSize ||
      (info == nullptr && infoLength != 0)) {
    return WQCC_ARG;
  }
  const uint32_t blocks = (outLength + digestSize - 1) / digestSize;
  const size_t workLength = static_cast<size_t>(blocks) * digestSize;
  auto* work = static_cast<uint8_t*>(WQCC_Alloc(allocator, workLength));
  if (work == nullptr) {
    return WQCC_MEM;
  }
  WQCC_Status status = WQCC_OK;
  for (uint32_t n = 1; n <= blocks && status == WQCC_OK; ++n) {
    void* ctx = nullptr;
    status = WQCC_HmacInit(allocator, &hash, prk, prkLength, &ctx);
    if (status != WQCC_OK) {
      break;
    }
    if (n > 1) {
      status = WQCC_HmacUpdate(ctx, work + static_cast<size_t>(n - 2) * digestSize, digestSize);
    }
    if (status == WQCC_OK && infoLength != 0) {
      status = WQCC_HmacUpdate(ctx, info, infoLength);
    }
    const uint8_t counter = static_cast<uint8_t>(n);
    if (status == WQCC_OK) {
      status = WQCC_HmacUpdate(ctx, &counter, 1);
    }
    if (status == WQCC_OK) {
      status = WQCC_HmacFinal(ctx, work + static_cast<size_t>(n - 1) * digestSize, digestSize);
    } else {
      WQCC_HmacRelease(ctx);
    }
  }
  if (status == WQCC_OK) {
    memcpy(out, work, outLength);
  }
  WQCC_Wipe(work, workLength);
  WQCC_Free(allocator, work);
  return status;
}

WQCC_Status WQCC_HkdfDerive(const WQCC_Allocator* allocator, const void* parameters, const uint8_t* ikm,
                            uint32_t ikmLength, uint8_t* out, uint32_t outLength) {
  WQRTC_CHECK(parameters != nullptr && ikm != nullptr && out != nullptr);
  const auto* p = static_cast<const WQCC_HkdfParameters*>(parameters);
  if (p == nullptr || ikm == nullptr || ikmLength == 0 || out == nullptr || outLength == 0 ||
      p->hash == nullptr || p->hash->digestSize == nullptr) {
    return WQCC_ARG;
  }
  const uint32_t digestSize = p->hash->digestSize();
  auto* prk = static_cast<uint8_t*>(WQCC_Alloc(allocator, digestSize));
  if (prk == nullptr) {
    return WQCC_MEM;
  }
  WQCC_Status status =
      WQCC_HkdfExtract(allocator, p->hash, p->salt, p->saltLength, ikm, ikmLength, prk, digestSize);
  if (status == WQCC_OK) {
    status = WQCC_HkdfExpand(allocator, p->hash, prk, digestSize, p->info, p->infoLength, out, outLength);
  }
  WQCC_Wipe(prk, digestSize);
  WQCC_Free(allocator, prk);
  return status;
}

WQCC_Status WQCC_HkdfParams(const uint8_t* salt, uint32_t saltLength, const uint8_t* info,
                            uint32_t infoLength, uint32_t hashId, WQCC_HkdfParameters* record) {
  WQRTC_CHECK(record != nullptr);
  const WQCC_HashDesc* hash = WQCC_GetHashDescriptor(hashId);
  if (record == nullptr || hash == nullptr) {
    return WQCC_ARG;
  }
  record->hash = hash;
  record->salt = salt;
  record->saltLength = saltLength;
  record->info = info;
  record->infoLength = infoLength;
  return WQCC_OK;
}

namespace wqcc {
extern const WQCC_KdfDesc kHkdfDesc = {WQCC_KIND_KDF, WQCC_HkdfDerive};
}  // namespace wqcc
