// Allocation through allocator contexts, wiping and the 16-bit byte swap.
#include <cstdlib>
#include <cstring>

#include "cryptocore/wqcc.h"

void* WQCC_DefaultAlloc(size_t length) { return malloc(length); }

void WQCC_DefaultFree(void* block) { free(block); }

void* WQCC_Alloc(const WQCC_Allocator* allocator, size_t length) {
  if (allocator != nullptr && allocator->alloc != nullptr) {
    return allocator->alloc(length);
  }
  return WQCC_DefaultAlloc(length);
}

void WQCC_Free(const WQCC_Allocator* allocator, void* block) {
  if (allocator != nullptr && allocator->free != nullptr) {
    allocator->free(block);
    return;
  }
  WQCC_DefaultFree(block);
}

void WQCC_Wipe(void* buffer, size_t length) {
  if (buffer != nullptr && length != 0) {
    explicit_bzero(buffer, length);
  }
}

void WQCC_WipeAndVerify(void* buffer, size_t length) {
  if (buffer == nullptr || length == 0) {
    return;
  }
  const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
  for (;;) {
    explicit_bzero(buffer, length);
    // The compiler must read back what is really there.
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
    uint64_t seen = 0;
    size_t i = 0;
    for (; length - i >= 8; i += 8) {
      uint64_t word;
      memcpy(&word, bytes + i, 8);
      seen |= word;
    }
    for (; i < length; ++i) {
      seen |= bytes[i];
    }
    if (seen == 0) {
      return;
    }
  }
}

void WQCC_SwapBytes16(const void* source, size_t count, void* destination) {
  const unsigned char* in = static_cast<const unsigned char*>(source);
  unsigned char* out = static_cast<unsigned char*>(destination);
  for (size_t i = 0; i < count; ++i) {
    unsigned char lo = in[2 * i];
    unsigned char hi = in[2 * i + 1];
    out[2 * i] = hi;
    out[2 * i + 1] = lo;
  }
}
