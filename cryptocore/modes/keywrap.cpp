// Key wrap with padding (RFC 5649) over a 16-byte block cipher.
#include <cstring>

#include "cryptocore/modes.h"
#include "foundation/rtc.h"
#include "modes/keywrap_core.h"
#include "modes/mode_common.h"

namespace wqcc {

WQCC_Status KeyWrapProcess(const WQCC_CipherDesc* desc, void* key, uint8_t* buffer, uint32_t semiblocks) {
  const uint32_t n = semiblocks - 1;
  TempBlock b;
  memcpy(b.data(), buffer, 8);  // A
  for (uint64_t j = 0; j < 6; ++j) {
    for (uint32_t i = 1; i <= n; ++i) {
      memcpy(b.data() + 8, buffer + 8 * size_t{i}, 8);
      const WQCC_Status st = desc->encrypt(key, b.data(), b.data(), 0);
      if (st != WQCC_OK) {
        return st;
      }
      StoreBe64(b.data(), LoadBe64(b.data()) ^ (n * j + i));
      memcpy(buffer + 8 * size_t{i}, b.data() + 8, 8);
    }
  }
  memcpy(buffer, b.data(), 8);
  return WQCC_OK;
}

WQCC_Status KeyUnwrapProcess(const WQCC_CipherDesc* desc, void* key, uint8_t* buffer, uint32_t semiblocks) {
  const uint32_t n = semiblocks - 1;
  TempBlock b;
  memcpy(b.data(), buffer, 8);
  for (uint64_t j = 6; j-- > 0;) {
    for (uint32_t i = n; i >= 1; --i) {
      StoreBe64(b.data(), LoadBe64(b.data()) ^ (n * j + i));
      memcpy(b.data() + 8, buffer + 8 * size_t{i}, 8);
      const WQCC_Status st = desc->decrypt(key, b.data(), b.data(), 0);
      if (st != WQCC_OK) {
        return st;
      }
      memcpy(buffer + 8 * size_t{i}, b.data() + 8, 8);
    }
  }
  memcpy(buffer, b.data(), 8);
  return WQCC_OK;
}

}  // namespace wqcc

namespace {

constexpr uint8_t kIntegrity[4] = {0xA6, 0x59, 0x59, 0xA6};

bool HasBlockSize16(const WQCC_CipherDesc* desc) {
  return desc->blockSize != nullptr && desc->encrypt != nullptr && desc->decrypt != nullptr &&
         desc->blockSize() == 16;
}

}  // namespace

uint32_t WQCC_KwpWrappedLength(uint32_t inLength) {
  if (inLength == 0 || inLength >= 0xFFFFFFF8u) {
    return 0;
  }
  // Just below the limit the padded length no longer fits 32 bits.
  const uint64_t wrapped = uint64_t{inLength} + ((8 - inLength % 8) % 8) + 8;
  return wrapped > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(wrapped);
}

WQCC_Status WQCC_KwpWrap(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                         uint8_t* out, uint32_t* outLength) {
  WQRTC_CHECK(desc != nullptr && in != nullptr && out != nullptr && outLength != nullptr);
  if (desc == nullptr || in == nullptr || out == nullptr || outLength == nullptr) {
    return WQCC_ARG;
  }
  const uint32_t wrapped = WQCC_KwpWrappedLength(inLength);
  if (wrapped == 0 || !HasBlockSize16(desc) || *outLength < wrapped) {
    return WQCC_ARG;
  }
  memmove(out + 8, in, inLength);
  memcpy(out, kIntegrity, 4);
  wqcc::StoreBe32(out + 4, inLength);
  memset(out + 8 + inLength, 0, wrapped - 8 - inLength);
  const WQCC_Status st = wrapped == 16 ? desc->encrypt(key, out, out, 0)
                                       : wqcc::KeyWrapProcess(desc, key, out, wrapped / 8);
  if (st != WQCC_OK) {
    // Never leave the key in the clear behind a failure.
    wqcc::SecureZero(out, wrapped);
    return st;
  }
  *outLength = wrapped;
  return WQCC_OK;
}

WQCC_Status WQCC_KwpUnwrap(const WQCC_Allocator* allocator, const WQCC_CipherDesc* desc, void* key,
                           const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  WQRTC_CHECK(desc != nullptr && in != nullptr && out != nullptr && outLength != nullptr);
  if (desc == nullptr || in == nullptr || out == nullptr || outLength == nullptr) {
    return WQCC_ARG;
  }
  if (inLength < 16 || inLength % 8 != 0) {
    return WQCC_DATA;
  }
  if (!HasBlockSize16(desc)) {
    return WQCC_ARG;
  }
  auto* work = static_cast<uint8_t*>(WQCC_Alloc(allocator, inLength));
  if (work == nullptr) {
    return WQCC_MEM;
  }
  WQCC_Status st;
  if (inLength == 16) {
    st = desc->decrypt(key, in, work, 0);
  } else {
    memcpy(work, in, inLength);
    st = wqcc::KeyUnwrapProcess(desc, key, work, inLength / 8);
  }
  if (st == WQCC_OK) {
    // Integrity value, length indicator, zero padding: all checked before
    // the verdict, so the answer does not tell which one failed.
    const uint32_t n = wqcc::LoadBe32(work + 4);
    bool ok = wqcc::EqualConstantTime(work, kIntegrity, 4);
    const bool lengthOk = n >= inLength - 15 && n <= inLength - 8;
    ok = ok && lengthOk;
    uint8_t pad = 0;
    for (uint32_t i = lengthOk ? 8 + n : inLength; i < inLength; ++i) {
      pad |= work[i];
    }
    if (!ok || pad != 0) {
      st = WQCC_DATA;
    } else if (*outLength < n) {
      st = WQCC_OVER;
    } else {
      memcpy(out, work + 8, n);
      *outLength = n;
    }
  }
  WQCC_WipeAndVerify(work, inLength);
  WQCC_Free(allocator, work);
  return st;
}
