// The file medium of compound files, with the bytes its reads return
// counted: tests bound what an operation reads from the file with it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "cfstorage/cfmedium.h"

namespace vyrtest {

inline uint64_t g_mediumReadBytes = 0;
// The end of the furthest span a read asked for.
inline uint64_t g_mediumReadAskedEnd = 0;

inline MediumDescriptor ReadCountingMedium() {
  MediumDescriptor d = *WQCFM_FileMedium();
  d.Read = [](void* h, void* buffer, uint32_t n, uint32_t* done) {
    HRESULT hr = WQCFM_FileMedium()->Read(h, buffer, n, done);
    g_mediumReadBytes += *done;
    return hr;
  };
  d.ReadAt = [](void* h, void* buffer, uint32_t n, uint32_t* done, uint64_t at) {
    HRESULT hr = WQCFM_FileMedium()->ReadAt(h, buffer, n, done, at);
    g_mediumReadBytes += *done;
    g_mediumReadAskedEnd = std::max(g_mediumReadAskedEnd, at + n);
    return hr;
  };
  return d;
}

}  // namespace vyrtest
