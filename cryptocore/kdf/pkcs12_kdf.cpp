// The PKCS#12 key derivation (RFC 7292, appendix B.2) over a hash
// descriptor.
#include <cstring>

#include "cryptocore/kdf.h"
#include "foundation/rtc.h"
#include "kdf/kdf_internal.h"

namespace {

// Length of x repeated to the next multiple of v (0 for an empty x).
size_t Stretched(uint32_t length, uint32_t v) { return (static_cast<size_t>(length) + v - 1) / v * v; }

void Repeat(const uint8_t* src, uint32_t length, uint8_t* dst, size_t total) {
  for (size_t i = 0; i < total; ++i) {
    dst[i] = src[i % length];
  }
}

}  // namespace

WQCC_Status WQCC_Pkcs12KdfCore(const WQCC_Allocator* allocator, const WQCC_HashDesc* hash,
                               const uint8_t* password, uint32_t passwordLength, const uint8_t* salt,
                               uint32_t saltLength, uint32_t iterations, uint32_t diversifier, uint8_t* out,
                               uint32_t outLength) {
  WQRTC_CHECK(hash != nullptr && out != nullptr);
  if (hash == nullptr || hash->blockSize == nullptr || hash->digestSize == nullptr ||
      hash->create == nullptr || hash->update == nullptr || hash->final == nullptr ||
      hash->digest == nullptr) {
    return WQCC_ARG;
  }
  if (outLength == 0 || outLength > 0x7FFFFFFFu || out == nullptr || (saltLength != 0 && salt == nullptr) ||
      (passwordLength != 0 && password == nullptr)) {
    return WQCC_ARG;
  }
  const uint32_t v = hash->blockSize();
  const uint32_t u = hash->digestSize();
  if (v == 0 || v > WQCC_MAX_HASH_BLOCK_SIZE || u == 0 || u > WQCC_MAX_DIGEST_SIZE) {
    return WQCC_ARG;
  }

  uint8_t d[WQCC_MAX_HASH_BLOCK_SIZE];
  uint8_t a[WQCC_MAX_DIGEST_SIZE];
  uint8_t b[WQCC_MAX_HASH_BLOCK_SIZE];
  memset(d, static_cast<uint8_t>(diversifier), v);

  const size_t sLength = Stretched(saltLength, v);
  const size_t iLength = sLength + Stretched(passwordLength, v);
  const size_t blocks = (static_cast<size_t>(outLength) + u - 1) / u;
  const size_t workLength = blocks * u;

  uint8_t* i = nullptr;
  if (iLength != 0) {
    i = static_cast<uint8_t*>(WQCC_Alloc(allocator, iLength));
    if (i == nullptr) {
      return WQCC_MEM;
    }
    if (sLength != 0) {
      Repeat(salt, saltLength, i, sLength);
    }
    if (iLength > sLength) {
      Repeat(password, passwordLength, i + sLength, iLength - sLength);
    }
  }
  auto* work = static_cast<uint8_t*>(WQCC_Alloc(allocator, workLength));
  if (work == nullptr) {
    if (i != nullptr) {
      WQCC_Wipe(i, iLength);
      WQCC_Free(allocator, i);
    }
    return WQCC_MEM;
  }

  WQCC_Status status = WQCC_OK;
  for (size_t block = 0; block < blocks && status == WQCC_OK; ++block) {
    void* ctx = nullptr;
    status = hash->create(allocator, &ctx);
    if (status != WQCC_OK) {
      break;
    }
    status = hash->update(ctx, d, v);
    if (status == WQCC_OK && iLength != 0) {
      status = hash->update(ctx, i, static_cast<uint32_t>(iLength));
    }
    WQCC_Status finalStatus = hash->final(allocator, ctx, status == WQCC_OK ? a : nullptr);
    if (status == WQCC_OK) {
      status = finalStatus;
    }
    for (uint32_t it = 1; it < iterations && status == WQCC_OK; ++it) {
      status = hash->digest(a, u, a);
    }
    if (status != WQCC_OK) {
      break;
    }
    for (uint32_t k = 0; k < v; ++k) {
      b[k] = a[k % u];
    }
    // Each v-byte block Ij of I becomes (Ij + B + 1) mod 2^(8v).
    for (size_t j = 0; j < iLength; j += v) {
      unsigned carry = 1;
      for (size_t k = v; k-- > 0;) {
        carry += static_cast<unsigned>(i[j + k]) + b[k];
        i[j + k] = static_cast<uint8_t>(carry);
        carry >>= 8;
      }
    }
    memcpy(work + block * u, a, u);
  }
  if (status == WQCC_OK) {
    memcpy(out, work, outLength);
  }
  WQCC_Wipe(a, sizeof(a));
  WQCC_Wipe(b, sizeof(b));
  WQCC_Wipe(work, workLength);
  WQCC_Free(allocator, work);
  if (i != nullptr) {
    WQCC_Wipe(i, iLength);
    WQCC_Free(allocator, i);
  }
  return status;
}

WQCC_Status WQCC_Pkcs12Kdf(const WQCC_Allocator* allocator, const void* parameters, const uint8_t* password,
                           uint32_t passwordLength, uint8_t* out, uint32_t outLength) {
  WQRTC_CHECK(parameters != nullptr && password != nullptr && out != nullptr);
  const auto* p = static_cast<const WQCC_Pkcs12KdfParameters*>(parameters);
  if (p == nullptr || password == nullptr || passwordLength == 0 || out == nullptr || outLength == 0 ||
      p->hash == nullptr) {
    return WQCC_ARG;
  }
  return WQCC_Pkcs12KdfCore(allocator, p->hash, password, passwordLength, p->salt, p->saltLength,
                            p->iterations, p->diversifier, out, outLength);
}

WQCC_Status WQCC_Pkcs12KdfParams(const uint8_t* salt, uint32_t saltLength, uint32_t iterations,
                                 uint32_t diversifier, uint32_t hashId, WQCC_Pkcs12KdfParameters* record) {
  WQRTC_CHECK(record != nullptr);
  const WQCC_HashDesc* hash = WQCC_GetHashDescriptor(hashId);
  if (record == nullptr || hash == nullptr) {
    return WQCC_ARG;
  }
  record->salt = salt;
  record->saltLength = saltLength;
  record->iterations = iterations;
  record->diversifier = diversifier;
  record->hash = hash;
  return WQCC_OK;
}

namespace wqcc {
extern const WQCC_KdfDesc kPkcs12KdfDesc = {WQCC_KIND_KDF, WQCC_Pkcs12Kdf};
}  // namespace wqcc
