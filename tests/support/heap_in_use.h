// Heap bytes in use: the sanitizer's count where it owns the heap, else
// glibc's (blocks in the arenas and mapped ones).
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VYR_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYR_TEST_SANITIZER_HEAP 1
#endif
#endif
#ifdef VYR_TEST_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace vyrtest {

inline size_t HeapInUse() {
#ifdef VYR_TEST_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace vyrtest
