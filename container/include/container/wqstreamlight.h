// The minimal stream of the container: read, write and seek, nothing else.
// The entry stream's cipher layer and the compression stream implement it.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"

inline constexpr IID IID_iWQStreamLight = WQIID_Main(0x000000D7);

struct iWQStreamLight : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQStreamLight;
  // S_FALSE when fewer than size bytes came; count may be NULL.
  virtual HRESULT Read(void* buffer, uint32_t size, uint32_t* count) = 0;  // 5
  virtual HRESULT Write(const void* buffer, uint32_t size, uint32_t* count) = 0;  // 6
  // origin 0 set, 1 current, 2 end; position may be NULL.
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) = 0;  // 7
};
