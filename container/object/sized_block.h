// Heap blocks that keep their size in front of them, for allocators whose
// free is told the address alone (zlib's, the record writer's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace yfsblock {

inline constexpr size_t kHead = alignof(std::max_align_t);

inline void* Alloc(size_t size) {
  if (size > SIZE_MAX - kHead) {
    return nullptr;
  }
  auto* b = static_cast<uint8_t*>(malloc(kHead + size));
  if (b == nullptr) {
    return nullptr;
  }
  memcpy(b, &size, sizeof size);
  return b + kHead;
}

inline size_t SizeOf(const void* p) {
  size_t size = 0;
  memcpy(&size, static_cast<const uint8_t*>(p) - kHead, sizeof size);
  return size;
}

inline void Free(void* p) {
  if (p != nullptr) {
    free(static_cast<uint8_t*>(p) - kHead);
  }
}

}  // namespace yfsblock
