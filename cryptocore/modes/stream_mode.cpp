// The RC4 stream as a mode: one call per message, since every RC4 call
// starts its key stream afresh.
#include "cryptocore/modes.h"
#include "foundation/rtc.h"
#include "modes/mode_common.h"

namespace {

WQCC_Status Stream(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                   uint32_t outLength, bool decrypt) {
  WQRTC_CHECK(desc != nullptr && in != nullptr && out != nullptr);
  if (desc == nullptr || in == nullptr || out == nullptr || inLength == 0 || outLength == 0) {
    return WQCC_ARG;
  }
  if (desc != &WQCC_Rc4CipherDescriptor || outLength != inLength) {
    return WQCC_ARG;
  }
  return decrypt ? desc->decrypt(key, in, out, inLength) : desc->encrypt(key, in, out, inLength);
}

const WQCC_CipherDesc* Lookup(uint32_t id) {
  const WQCC_CipherDesc* desc = nullptr;
  if (id != WQCC_ALG_RC4 || WQCC_GetCipherDescriptor(id, &desc) != S_OK) {
    return nullptr;
  }
  return desc;
}

}  // namespace

WQCC_Status WQCC_StreamEncrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                               uint8_t* out, uint32_t outLength) {
  return Stream(desc, key, in, inLength, out, outLength, false);
}

WQCC_Status WQCC_StreamDecrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                               uint8_t* out, uint32_t outLength) {
  return Stream(desc, key, in, inLength, out, outLength, true);
}

WQCC_Status WQCC_StreamEncryptById(uint32_t id, void* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                                   uint32_t outLength) {
  const WQCC_CipherDesc* desc = Lookup(id);
  return desc == nullptr ? WQCC_ARG : Stream(desc, key, in, inLength, out, outLength, false);
}

WQCC_Status WQCC_StreamDecryptById(uint32_t id, void* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                                   uint32_t outLength) {
  const WQCC_CipherDesc* desc = Lookup(id);
  return desc == nullptr ? WQCC_ARG : Stream(desc, key, in, inLength, out, outLength, true);
}
