// The AES descriptors: key objects with both schedules in one allocation,
// block operations on the fastest path the CPU offers.
#include "cipher/aes_core.h"
#include "cryptocore/cipher.h"
#include "foundation/rtc.h"

namespace {

using wqcc::AesBulkCurrent;

// FIPS 197 appendix C: one key prefix 00 01 02 ..., one plaintext.
const uint8_t kKatKey[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                             0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                             0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t kKatPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t kKat128[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                             0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
const uint8_t kKat192[16] = {0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0,
                             0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71, 0x91};
const uint8_t kKat256[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                             0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};

const WQCC_CipherKat kAesKats[] = {
    {16, kKatKey, kKatPlain, kKat128, nullptr},
    {24, kKatKey, kKatPlain, kKat192, nullptr},
    {32, kKatKey, kKatPlain, kKat256, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

WQCC_Status WQCC_AesCheckKeyLength(uint32_t length) {
  return (length == 16 || length == 24 || length == 32) ? WQCC_OK : WQCC_KEYLEN;
}

WQCC_Status WQCC_AesKeyCreate(const WQCC_Allocator* allocator, const void* /*parameter*/, const uint8_t* key,
                              uint32_t length, void** keyObject) {
  WQRTC_CHECK(key != nullptr && keyObject != nullptr);
  if (key == nullptr || keyObject == nullptr) {
    return WQCC_ARG;
  }
  if (WQCC_AesCheckKeyLength(length) != WQCC_OK) {
    return WQCC_KEYLEN;
  }
  void* block = WQCC_Alloc(allocator, wqcc::AesKeyObjectSize(length));
  if (block == nullptr) {
    return WQCC_MEM;
  }
  *keyObject = wqcc::AesKeyInit(block, key, length);
  return WQCC_OK;
}

void WQCC_AesKeyFree(const WQCC_Allocator* allocator, void* keyObject) {
  if (keyObject == nullptr) {
    return;
  }
  auto* k = static_cast<WQCC_AesKey*>(keyObject);
  WQCC_WipeAndVerify(k->enc, 2u * 16u * (k->rounds + 1u));
  WQCC_Free(allocator, k);
}

uint32_t WQCC_AesKeyLength(const void* keyObject) {
  return keyObject == nullptr ? 0 : static_cast<const WQCC_AesKey*>(keyObject)->keyLength;
}

uint32_t WQCC_AesBlockSize() { return 16; }

WQCC_Status WQCC_AesEncryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t /*word*/) {
  WQRTC_CHECK(keyObject != nullptr && in != nullptr && out != nullptr);
  if (keyObject == nullptr || in == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  const auto* k = static_cast<const WQCC_AesKey*>(keyObject);
  if (const wqcc::AesBulk* hw = AesBulkCurrent()) {
    hw->encrypt1(k, in, out);
  } else {
    wqcc::AesEncryptPortable(k, in, out);
  }
  return WQCC_OK;
}

WQCC_Status WQCC_AesDecryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t /*word*/) {
  WQRTC_CHECK(keyObject != nullptr && in != nullptr && out != nullptr);
  if (keyObject == nullptr || in == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  const auto* k = static_cast<const WQCC_AesKey*>(keyObject);
  if (const wqcc::AesBulk* hw = AesBulkCurrent()) {
    hw->decrypt1(k, in, out);
  } else {
    wqcc::AesDecryptPortable(k, in, out);
  }
  return WQCC_OK;
}

const WQCC_KeyDesc WQCC_AesKeyDescriptor = {WQCC_KIND_KEY, WQCC_AesKeyCreate, WQCC_AesKeyFree, WQCC_AesKeyLength,
                                            WQCC_AesCheckKeyLength};

const WQCC_CipherDesc WQCC_AesCipherDescriptor = {WQCC_KIND_BLOCK_CIPHER, 0,         &WQCC_AesKeyDescriptor,
                                                  WQCC_AesBlockSize,      WQCC_AesEncryptBlock, WQCC_AesDecryptBlock,
                                                  kAesKats};
