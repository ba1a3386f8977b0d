// The stored failure times of the password lock-out, as another process or
// a planted registry file may leave them: the first eight bytes choose the
// current time, the rest are the times. What is kept lies strictly between
// 0 and now, strictly increasing, inside the input.
#include <cstdint>
#include <cstring>

#include "cryptoaccess/wqcalockout.h"
#include "foundation/wqresult.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 1 << 20) {
    return 0;
  }
  int64_t now = 0;
  memcpy(&now, data, 8);
  const uint8_t* times = data + 8;
  const uint32_t length = static_cast<uint32_t>(size - 8);
  uint32_t first = 0;
  uint32_t count = 0;
  const HRESULT hr = WQCA_ParseFailureTimes(times, length, now, &first, &count);
  if (hr == S_OK) {
    if (length % 8 != 0 || (static_cast<uint64_t>(first) + count) * 8 > length) {
      __builtin_trap();
    }
    int64_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
      int64_t t;
      memcpy(&t, times + 8 * (first + i), 8);
      if (t <= previous || t >= now) {
        __builtin_trap();
      }
      previous = t;
    }
  } else if (hr != E_INVALID_DATA) {
    __builtin_trap();
  }
  return 0;
}
