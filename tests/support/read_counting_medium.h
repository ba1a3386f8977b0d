// The file medium of compound files, with the bytes its reads return (or
// its writes take) counted: tests bound what an operation reads from the
// file, or writes to it, with it.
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

inline uint64_t g_mediumWrittenBytes = 0;

// Every write goes through WriteAt (the engine gathers writes only for the
// file medium itself); the name stays the file medium's, so the engine
// treats the file as one on disk.
inline MediumDescriptor WriteCountingMedium() {
  MediumDescriptor d = *WQCFM_FileMedium();
  d.WriteAt = [](void* h, const void* data, uint32_t n, uint32_t* done, uint64_t at) {
    HRESULT hr = WQCFM_FileMedium()->WriteAt(h, data, n, done, at);
    g_mediumWrittenBytes += *done;
    return hr;
  };
  return d;
}

}  // namespace vyrtest
