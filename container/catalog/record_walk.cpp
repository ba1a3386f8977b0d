// A tagged record's elements from a source, one buffer at a time.
#include "catalog/record_walk.h"

#include <algorithm>
#include <cstring>

#include "foundation/wqbytes.h"
#include "foundation/wqresult.h"
#include "foundation/wqtlv.h"

namespace yfscat {

RecordWalk::RecordWalk(iYFSRecordSource* source) : source_(source), size_(source->Size()) {}

// At least n bytes at begin_, n being within what the record has left.
HRESULT RecordWalk::Ensure(uint32_t n) {
  if (end_ - begin_ >= n) {
    return S_OK;
  }
  const size_t held = end_ - begin_;
  if (begin_ != 0) {
    memmove(buffer_.data(), buffer_.data() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  const size_t piece = std::max<uint32_t>(source_->PieceSize(), WQTLV_HEADER_SIZE);
  try {
    if (buffer_.size() < std::max<size_t>(n, piece)) {
      buffer_.resize(std::max<size_t>(n, piece));
    }
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // As much as the buffer takes in one read of the source, at most a
  // piece beyond what is asked for.
  const uint64_t want = std::min<uint64_t>({buffer_.size() - end_, size_ - read_, std::max<size_t>(n - held, piece)});
  if (want < n - held) {
    return E_INVALID_DATA;
  }
  HRESULT hr = source_->Read(buffer_.data() + end_, static_cast<uint32_t>(want));
  if (FAILED(hr)) {
    return hr;
  }
  end_ += want;
  read_ += want;
  return S_OK;
}

HRESULT RecordWalk::Next(uint16_t* tag, uint8_t* type, uint32_t* length) {
  if (inValue_) {
    HRESULT hr = Skip();
    if (FAILED(hr)) {
      return hr;
    }
  }
  const uint64_t left = size_ - consumed_;
  if (left == 0) {
    return S_FALSE;
  }
  if (left < WQTLV_HEADER_SIZE) {
    return E_INVALID_DATA;  // cannot hold an element
  }
  HRESULT hr = Ensure(WQTLV_HEADER_SIZE);
  if (FAILED(hr)) {
    return hr;
  }
  WQByteReader r(buffer_.data() + begin_, WQTLV_HEADER_SIZE);
  uint8_t zero = 0;
  r.ReadU16BE(tag);
  r.ReadU8(type);
  r.ReadU8(&zero);  // not checked
  r.ReadU32BE(length);
  begin_ += WQTLV_HEADER_SIZE;
  consumed_ += WQTLV_HEADER_SIZE;
  if (*length > left - WQTLV_HEADER_SIZE) {
    return E_INVALID_DATA;  // the value would pass the end of the record
  }
  pending_ = *length;
  inValue_ = true;
  return S_OK;
}

HRESULT RecordWalk::Value(const uint8_t** bytes) {
  if (!inValue_) {
    return E_UNEXPECTED;
  }
  HRESULT hr = Ensure(pending_);
  if (FAILED(hr)) {
    return hr;
  }
  *bytes = buffer_.data() + begin_;
  begin_ += pending_;
  consumed_ += pending_;
  inValue_ = false;
  return S_OK;
}

HRESULT RecordWalk::Skip() {
  if (!inValue_) {
    return E_UNEXPECTED;
  }
  // Through the buffer a piece at a time: a value passed over may be as
  // large as the record.
  while (pending_ != 0) {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      HRESULT hr = Ensure(std::min<uint32_t>(pending_, std::max<uint32_t>(source_->PieceSize(), 1)));
      if (FAILED(hr)) {
        return hr;
      }
    }
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(pending_, end_ - begin_));
    begin_ += n;
    consumed_ += n;
    pending_ -= n;
  }
  inValue_ = false;
  return S_OK;
}

HRESULT RecordWalk::Restart() {
  HRESULT hr = source_->Rewind();
  if (FAILED(hr)) {
    return hr;
  }
  consumed_ = read_ = 0;
  begin_ = end_ = 0;
  pending_ = 0;
  inValue_ = false;
  return S_OK;
}

}  // namespace yfscat
