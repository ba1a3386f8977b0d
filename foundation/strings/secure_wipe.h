// Wiping of buffers that may hold secrets, in a way the compiler keeps.
#pragma once

#include <cstdlib>
#include <cstring>

inline void WQWipe(void* buffer, size_t size) {
  if (buffer != nullptr && size != 0) {
    explicit_bzero(buffer, size);
  }
}

inline void WQWipeAndFree(void* buffer, size_t size) {
  WQWipe(buffer, size);
  free(buffer);
}
