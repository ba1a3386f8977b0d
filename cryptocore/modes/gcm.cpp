// GCM (SP 800-38D) with 96-bit IVs and 128-bit tags over any 16-byte block
// cipher. Decryption verifies the tag before it writes any plaintext.
#include <cstring>

#include "cryptocore/modes.h"
#include "foundation/rtc.h"
#include "modes/ghash.h"
#include "modes/mode_common.h"

namespace {

using wqcc::AesBulk;
using wqcc::TempBlock;

constexpr uint32_t kIvLength = 12;
constexpr uint32_t kTagLength = 16;

// Counter mode from ctr (J0 + 1 on entry): the last four bytes count as a
// big-endian number modulo 2^32.
WQCC_Status Ctr(const WQCC_CipherDesc* desc, void* key, const AesBulk* aes, uint8_t* ctr, const uint8_t* in,
                uint8_t* out, uint32_t length) {
  const uint32_t full = length / 16;
  const uint32_t rest = length % 16;
  TempBlock ks;
  if (aes != nullptr) {
    aes->ctr32(static_cast<const WQCC_AesKey*>(key), ctr, in, out, full);
  } else {
    for (uint32_t i = 0; i < full; ++i) {
      const WQCC_Status st = desc->encrypt(key, ctr, ks.data(), 0);
      if (st != WQCC_OK) {
        return st;
      }
      wqcc::XorBytes(out + 16 * size_t{i}, in + 16 * size_t{i}, ks.data(), 16);
      wqcc::StoreBe32(ctr + 12, wqcc::LoadBe32(ctr + 12) + 1);
    }
  }
  if (rest != 0) {
    const WQCC_Status st = desc->encrypt(key, ctr, ks.data(), 0);
    if (st != WQCC_OK) {
      return st;
    }
    wqcc::XorBytes(out + 16 * size_t{full}, in + 16 * size_t{full}, ks.data(), rest);
  }
  return WQCC_OK;
}

// Argument tests of both directions, in the order the callers rely on.
WQCC_Status CheckArguments(const WQCC_CipherDesc* desc, const uint8_t* in, uint32_t length, const uint8_t* aad,
                           uint32_t aadLength, const uint8_t* iv, uint32_t ivLength, const uint8_t* out,
                           const uint8_t* tag, uint32_t tagLength) {
  WQRTC_CHECK(desc != nullptr && tag != nullptr && iv != nullptr);
  WQRTC_CHECK(length == 0 || (in != nullptr && out != nullptr));
  if (desc == nullptr || desc->kind != WQCC_KIND_BLOCK_CIPHER || desc->blockSize == nullptr ||
      desc->encrypt == nullptr) {
    return WQCC_ARG;
  }
  if (desc->blockSize() != 16) {
    return WQCC_DATA;
  }
  if (length != 0 && (in == nullptr || out == nullptr)) {
    return WQCC_ARG;
  }
  if ((aad == nullptr && aadLength != 0) || tag == nullptr || tagLength != kTagLength || iv == nullptr ||
      ivLength != kIvLength) {
    return WQCC_ARG;
  }
  return WQCC_OK;
}

// The tag of (aad, ciphertext): GHASH XOR E(J0). Leaves J0 + 1 in ctr.
WQCC_Status ComputeTag(const WQCC_CipherDesc* desc, void* key, const uint8_t* aad, uint32_t aadLength,
                       const uint8_t* text, uint32_t length, const uint8_t* iv, uint8_t* ctr, uint8_t* tag) {
  TempBlock h;
  memset(h.data(), 0, 16);
  WQCC_Status st = desc->encrypt(key, h.data(), h.data(), 0);
  if (st != WQCC_OK) {
    return st;
  }
  wqcc::Ghash ghash;
  if (!ghash.Init(h.data(), wqcc::CurrentCpuPath())) {
    return WQCC_MEM;
  }
  if (aadLength != 0) {
    ghash.Update(aad, aadLength);
  }
  if (length != 0) {
    ghash.Update(text, length);
  }
  TempBlock s;
  ghash.Final(aadLength, length, s.data());
  memcpy(ctr, iv, kIvLength);
  wqcc::StoreBe32(ctr + 12, 1);
  TempBlock ej0;
  st = desc->encrypt(key, ctr, ej0.data(), 0);
  if (st != WQCC_OK) {
    return st;
  }
  wqcc::XorBytes(tag, s.data(), ej0.data(), 16);
  wqcc::StoreBe32(ctr + 12, 2);
  return WQCC_OK;
}

}  // namespace

WQCC_Status WQCC_GcmEncrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t length,
                            const uint8_t* aad, uint32_t aadLength, const uint8_t* iv, uint32_t ivLength,
                            uint8_t* out, uint8_t* tag, uint32_t tagLength) {
  WQCC_Status st = CheckArguments(desc, in, length, aad, aadLength, iv, ivLength, out, tag, tagLength);
  if (st != WQCC_OK) {
    return st;
  }
  TempBlock ctr;
  memcpy(ctr.data(), iv, kIvLength);
  wqcc::StoreBe32(ctr.data() + 12, 2);
  if (length != 0) {
    st = Ctr(desc, key, wqcc::AesBulkFor(desc), ctr.data(), in, out, length);
    if (st != WQCC_OK) {
      return st;
    }
  }
  TempBlock t;
  st = ComputeTag(desc, key, aad, aadLength, out, length, iv, ctr.data(), t.data());
  if (st == WQCC_OK) {
    memcpy(tag, t.data(), kTagLength);
  }
  return st;
}

WQCC_Status WQCC_GcmDecrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t length,
                            const uint8_t* tag, uint32_t tagLength, const uint8_t* aad, uint32_t aadLength,
                            const uint8_t* iv, uint32_t ivLength, uint8_t* out) {
  WQCC_Status st = CheckArguments(desc, in, length, aad, aadLength, iv, ivLength, out, tag, tagLength);
  if (st != WQCC_OK) {
    return st;
  }
  TempBlock ctr;
  TempBlock expected;
  st = ComputeTag(desc, key, aad, aadLength, in, length, iv, ctr.data(), expected.data());
  if (st != WQCC_OK) {
    return st;
  }
  if (!wqcc::EqualConstantTime(expected.data(), tag, kTagLength)) {
    return WQCC_DATA;
  }
  return length == 0 ? WQCC_OK : Ctr(desc, key, wqcc::AesBulkFor(desc), ctr.data(), in, out, length);
}
