// The elements of a tagged record read from a source a piece at a time,
// through one buffer: a catalogue of many entries is megabytes long, and
// only the element at hand need be in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "container/wqyfscat.h"

namespace yfscat {

class RecordWalk {
 public:
  explicit RecordWalk(iYFSRecordSource* source);

  // The next element's header: S_FALSE at the record's end, E_INVALID_DATA
  // for 1 to 7 bytes left or a value that would pass the record's end (the
  // checks of the whole-record reader).
  HRESULT Next(uint16_t* tag, uint8_t* type, uint32_t* length);
  // The value of the element Next gave, whole in memory until the next
  // call; or passed over, read all the same.
  HRESULT Value(const uint8_t** bytes);
  HRESULT Skip();
  // Back to the first element.
  HRESULT Restart();

 private:
  HRESULT Ensure(uint32_t n);

  iYFSRecordSource* source_;
  uint64_t size_;
  uint64_t consumed_ = 0;  // bytes of the record handed out or passed over
  uint64_t read_ = 0;      // bytes taken from the source
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint32_t pending_ = 0;  // the value Next announced, not yet taken
  bool inValue_ = false;
};

}  // namespace yfscat
