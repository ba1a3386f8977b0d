// RC4. The key object keeps only the permutation after key scheduling;
// each call runs the key stream from its start on a working copy of its own,
// so one key object may serve several threads.
#include <cstring>

#include "cipher/bytes.h"
#include "cryptocore/cipher.h"
#include "foundation/rtc.h"

namespace {

struct Rc4Key {
  uint32_t keyLength;  // 1..256
  uint8_t initial[256];
};

WQCC_Status Crypt(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t count) {
  WQRTC_CHECK(keyObject != nullptr && in != nullptr && out != nullptr);
  if (keyObject == nullptr || in == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  const auto* key = static_cast<const Rc4Key*>(keyObject);
  struct {
    uint8_t s[256];
    uint8_t i, j;
  } w;
  memcpy(w.s, key->initial, sizeof w.s);
  w.i = 0;
  w.j = 0;
  for (uint32_t n = 0; n < count; ++n) {
    w.i = static_cast<uint8_t>(w.i + 1);
    const uint8_t si = w.s[w.i];
    w.j = static_cast<uint8_t>(w.j + si);
    const uint8_t sj = w.s[w.j];
    w.s[w.i] = sj;
    w.s[w.j] = si;
    out[n] = in[n] ^ w.s[static_cast<uint8_t>(si + sj)];
  }
  wqcc::SecureZero(&w, sizeof w);
  return WQCC_OK;
}

}  // namespace

WQCC_Status WQCC_Rc4CheckKeyLength(uint32_t length) {
  return (length >= 1 && length <= 256) ? WQCC_OK : WQCC_KEYLEN;
}

WQCC_Status WQCC_Rc4KeyCreate(const WQCC_Allocator* allocator, const void* /*parameter*/, const uint8_t* key,
                              uint32_t length, void** keyObject) {
  WQRTC_CHECK(key != nullptr && keyObject != nullptr);
  if (key == nullptr || keyObject == nullptr) {
    return WQCC_ARG;
  }
  if (WQCC_Rc4CheckKeyLength(length) != WQCC_OK) {
    return WQCC_KEYLEN;
  }
  auto* k = static_cast<Rc4Key*>(WQCC_Alloc(allocator, sizeof(Rc4Key)));
  if (k == nullptr) {
    return WQCC_MEM;
  }
  k->keyLength = length;
  for (unsigned i = 0; i < 256; ++i) {
    k->initial[i] = static_cast<uint8_t>(i);
  }
  uint8_t j = 0;
  for (unsigned i = 0; i < 256; ++i) {
    const uint8_t t = k->initial[i];
    j = static_cast<uint8_t>(j + t + key[i % length]);
    k->initial[i] = k->initial[j];
    k->initial[j] = t;
  }
  *keyObject = k;
  return WQCC_OK;
}

void WQCC_Rc4KeyFree(const WQCC_Allocator* allocator, void* keyObject) {
  if (keyObject == nullptr) {
    return;
  }
  WQCC_WipeAndVerify(keyObject, sizeof(Rc4Key));
  WQCC_Free(allocator, keyObject);
}

uint32_t WQCC_Rc4KeyLength(const void* keyObject) {
  return keyObject == nullptr ? 0 : static_cast<const Rc4Key*>(keyObject)->keyLength;
}

uint32_t WQCC_Rc4BlockSize() { return 0; }

WQCC_Status WQCC_Rc4Encrypt(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t count) {
  return Crypt(keyObject, in, out, count);
}

WQCC_Status WQCC_Rc4Decrypt(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t count) {
  return Crypt(keyObject, in, out, count);
}

const WQCC_KeyDesc WQCC_Rc4KeyDescriptor = {WQCC_KIND_KEY, WQCC_Rc4KeyCreate, WQCC_Rc4KeyFree, WQCC_Rc4KeyLength,
                                            WQCC_Rc4CheckKeyLength};

const WQCC_CipherDesc WQCC_Rc4CipherDescriptor = {WQCC_KIND_STREAM_CIPHER, 0,       &WQCC_Rc4KeyDescriptor,
                                                  WQCC_Rc4BlockSize,       WQCC_Rc4Encrypt, WQCC_Rc4Decrypt,
                                                  nullptr};
