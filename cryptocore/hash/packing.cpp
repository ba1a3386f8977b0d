// Big-endian word packing shared by the digests, key wrap, GCM, MGF1 and
// PBKDF2.
#include "cryptocore/hash.h"
#include "hash/hash_internal.h"

void WQCC_PutBe32Words(const uint32_t* words, uint32_t length, uint8_t* out) {
  for (uint32_t i = 0; i + 4 <= length; i += 4) {
    wqcc::Store32Be(out + i, words[i / 4]);
  }
}

void WQCC_PutBe64Words(const uint64_t* words, uint32_t length, uint8_t* out) {
  for (uint32_t i = 0; i + 8 <= length; i += 8) {
    wqcc::Store64Be(out + i, words[i / 8]);
  }
}

void WQCC_GetBe32Words(const uint8_t* bytes, uint32_t length, uint32_t* words) {
  for (uint32_t i = 0; i + 4 <= length; i += 4) {
    words[i / 4] = wqcc::Load32Be(bytes + i);
  }
}

void WQCC_GetBe64Words(const uint8_t* bytes, uint32_t length, uint64_t* words) {
  for (uint32_t i = 0; i + 8 <= length; i += 8) {
    words[i / 8] = wqcc::Load64Be(bytes + i);
  }
}
