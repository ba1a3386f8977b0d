// The copy derivation: the leading bytes of the secret.
#include <cstring>

#include "cryptocore/kdf.h"
#include "foundation/rtc.h"
#include "kdf/kdf_internal.h"

WQCC_Status WQCC_CopyKdf(const WQCC_Allocator* allocator, const void* parameters, const uint8_t* secret,
                         uint32_t secretLength, uint8_t* out, uint32_t outLength) {
  // The copy takes no parameters; the key derivation passes none.
  (void)allocator;
  (void)parameters;
  WQRTC_CHECK(secret != nullptr && out != nullptr);
  if (secret == nullptr || out == nullptr || secretLength == 0 || outLength == 0) {
    return WQCC_ARG;
  }
  if (outLength > secretLength) {
    return WQCC_OVER;
  }
  memmove(out, secret, outLength);
  return WQCC_OK;
}

namespace wqcc {
extern const WQCC_KdfDesc kCopyKdfDesc = {WQCC_KIND_KDF, WQCC_CopyKdf};
}  // namespace wqcc
