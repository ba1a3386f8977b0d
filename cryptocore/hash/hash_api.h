// The create/update/final/one-shot entries of a digest, written once over
// its context type and its init, absorb and finish steps.
#pragma once

#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"

namespace wqcc {

template <class Ctx, void (*Init)(Ctx*), void (*Absorb)(Ctx*, const uint8_t*, size_t),
          void (*Finish)(Ctx*, uint8_t*)>
struct HashApi {
  static WQCC_Status Create(const WQCC_Allocator* allocator, void** context) {
    WQRTC_CHECK(context != nullptr);
    if (context == nullptr) {
      return WQCC_ARG;
    }
    Ctx* c = static_cast<Ctx*>(WQCC_Alloc(allocator, sizeof(Ctx)));
    if (c == nullptr) {
      return WQCC_MEM;
    }
    Init(c);
    *context = c;
    return WQCC_OK;
  }

  static WQCC_Status Update(void* context, const uint8_t* data, uint32_t length) {
    WQRTC_CHECK(context != nullptr);
    WQRTC_CHECK(data != nullptr || length == 0);
    if (context == nullptr || (data == nullptr && length != 0)) {
      return WQCC_ARG;
    }
    Absorb(static_cast<Ctx*>(context), data, length);
    return WQCC_OK;
  }

  // Without out the context is abandoned; it is wiped and released either way.
  static WQCC_Status Final(const WQCC_Allocator* allocator, void* context, uint8_t* out) {
    WQRTC_CHECK(context != nullptr);
    if (context == nullptr) {
      return WQCC_ARG;
    }
    Ctx* c = static_cast<Ctx*>(context);
    if (out != nullptr) {
      Finish(c, out);
    } else {
      WQCC_Wipe(c, sizeof(Ctx));
    }
    WQCC_Free(allocator, c);
    return WQCC_OK;
  }

  static WQCC_Status Digest(const uint8_t* data, uint32_t length, uint8_t* out) {
    WQRTC_CHECK(out != nullptr);
    WQRTC_CHECK(data != nullptr || length == 0);
    if (out == nullptr || (data == nullptr && length != 0)) {
      return WQCC_ARG;
    }
    Ctx c;
    Init(&c);
    Absorb(&c, data, length);
    Finish(&c, out);
    return WQCC_OK;
  }
};

}  // namespace wqcc
