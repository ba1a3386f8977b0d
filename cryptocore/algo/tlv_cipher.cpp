// AES-128 CBC-stream and random bytes for the foundation's protected
// records, reached through the AES block-cipher descriptor.
#include "cryptocore/cipher.h"
#include "cryptocore/modes.h"
#include "cryptocore/random.h"
#include "cryptocore/tlvcipher.h"

namespace {

const WQCC_CipherDesc& Aes() { return WQCC_AesCipherDescriptor; }

uint32_t KeyCreate(const uint8_t* key, uint32_t length, void** keyObject) {
  return Aes().keyDesc->create(nullptr, nullptr, key, length, keyObject);
}

void KeyFree(void* keyObject) { Aes().keyDesc->free(nullptr, keyObject); }

uint32_t Encrypt(void* keyObject, const uint8_t* in, uint32_t length, const uint8_t* iv, uint32_t ivLength,
                 uint8_t* out) {
  return WQCC_CbcStreamEncrypt(&Aes(), keyObject, in, length, iv, ivLength, out, length);
}

uint32_t Decrypt(void* keyObject, const uint8_t* in, uint32_t length, const uint8_t* iv, uint32_t ivLength,
                 uint8_t* out) {
  return WQCC_CbcStreamDecrypt(&Aes(), keyObject, in, length, iv, ivLength, out, length);
}

HRESULT RandomBytes(uint8_t* out, uint32_t length) {
  return WQCC_RandomBytes(nullptr, nullptr, 0, length, out);
}

constexpr WQTlvRecordCipher kTable = {KeyCreate, KeyFree, Encrypt, Decrypt, RandomBytes};

}  // namespace

const WQTlvRecordCipher* WQCC_GetTlvRecordCipher() { return &kTable; }
