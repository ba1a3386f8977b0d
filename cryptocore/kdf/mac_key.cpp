// The MAC key object: a private copy of the key bytes.
#include <cstring>

#include "cryptocore/kdf.h"
#include "foundation/rtc.h"
#include "kdf/kdf_internal.h"

WQCC_Status WQCC_MacKeyCreate(const WQCC_Allocator* allocator, const void* keyType, const uint8_t* key,
                              uint32_t length, void** keyObject) {
  (void)keyType;  // every key type is accepted
  WQRTC_CHECK(key != nullptr && keyObject != nullptr);
  if (keyObject == nullptr || key == nullptr || length == 0) {
    return WQCC_ARG;
  }
  auto* k = static_cast<WQCC_MacKey*>(WQCC_Alloc(allocator, sizeof(WQCC_MacKey)));
  if (k == nullptr) {
    return WQCC_MEM;
  }
  k->bytes = static_cast<uint8_t*>(WQCC_Alloc(allocator, length));
  if (k->bytes == nullptr) {
    WQCC_Free(allocator, k);
    return WQCC_MEM;
  }
  memcpy(k->bytes, key, length);
  k->length = length;
  *keyObject = k;
  return WQCC_OK;
}

void WQCC_MacKeyFree(const WQCC_Allocator* allocator, void* keyObject) {
  if (keyObject == nullptr) {
    return;
  }
  auto* k = static_cast<WQCC_MacKey*>(keyObject);
  WQCC_WipeAndVerify(k->bytes, k->length);
  WQCC_Free(allocator, k->bytes);
  WQCC_Wipe(k, sizeof(*k));
  WQCC_Free(allocator, k);
}

uint32_t WQCC_MacKeyLength(const void* keyObject) {
  return keyObject != nullptr ? static_cast<const WQCC_MacKey*>(keyObject)->length : 0;
}

WQCC_Status WQCC_MacKeyCheckLength(uint32_t length) {
  (void)length;
  return WQCC_OK;
}

namespace wqcc {
extern const WQCC_KeyDesc kMacKeyDesc = {
    WQCC_KIND_KEY, WQCC_MacKeyCreate, WQCC_MacKeyFree, WQCC_MacKeyLength, WQCC_MacKeyCheckLength,
};
}  // namespace wqcc
