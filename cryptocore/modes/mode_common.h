// Helpers shared by the modes of operation.
#pragma once

#include <cstdint>

#include "cipher/aes_core.h"
#include "cipher/bytes.h"
#include "cryptocore/cipher.h"
#include "cryptocore/wqcc.h"

namespace wqcc {

// Largest block the modes handle; their temporary blocks have this size.
constexpr uint32_t kMaxBlock = 128;

// The block size of a usable block-cipher descriptor, or 0: modes refuse
// descriptors without block operations and block sizes they cannot hold.
inline uint32_t UsableBlockSize(const WQCC_CipherDesc* desc) {
  if (desc->blockSize == nullptr || desc->encrypt == nullptr || desc->decrypt == nullptr) {
    return 0;
  }
  const uint32_t b = desc->blockSize();
  return (b != 0 && b <= kMaxBlock && b % 8 == 0) ? b : 0;
}

// The hardware AES operations when the descriptor is the built-in AES and
// the CPU offers them; nothing otherwise (the generic block loop runs).
inline const AesBulk* AesBulkFor(const WQCC_CipherDesc* desc) {
  return desc == &WQCC_AesCipherDescriptor ? AesBulkCurrent() : nullptr;
}

// Equality of two byte strings without an early exit.
inline bool EqualConstantTime(const uint8_t* a, const uint8_t* b, uint32_t n) {
  uint8_t diff = 0;
  for (uint32_t i = 0; i < n; ++i) {
    diff |= a[i] ^ b[i];
  }
  return diff == 0;
}

// A temporary block that is wiped when it goes out of scope.
struct TempBlock {
  alignas(16) uint8_t b[kMaxBlock];
  TempBlock() = default;
  TempBlock(const TempBlock&) = delete;
  TempBlock& operator=(const TempBlock&) = delete;
  ~TempBlock() { SecureZero(b, sizeof b); }
  uint8_t* data() { return b; }
};

}  // namespace wqcc
