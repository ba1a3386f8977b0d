// Bounds-checked reading of the DER key blobs, shared by the RSA and
// Diffie-Hellman blob code.
#pragma once

#include <cstdint>

#include "cryptocore/rsa.h"

namespace wqder {

struct Element {
  uint32_t size;  // tag, length and content
  const uint8_t* content;
  uint32_t contentLength;
};

struct Magnitude {
  const uint8_t* data;  // leading zero octets dropped
  uint32_t length;
};

class Cursor {
 public:
  Cursor() = default;
  Cursor(const uint8_t* data, uint32_t length) : p_(data), left_(data != nullptr ? length : 0) {}

  bool Empty() const { return left_ == 0; }

  // One element with the given tag whose content lies inside the cursor.
  bool ReadElement(uint8_t tag, Element* out) {
    if (left_ < 1 || p_[0] != tag) {
      return false;
    }
    uint32_t header = 0;
    uint32_t length = 0;
    if (WQCC_DerReadLength(p_ + 1, left_ - 1, &header, &length) != WQCC_OK) {
      return false;
    }
    uint32_t room = left_ - 1 - header;
    if (length > room) {
      return false;
    }
    out->size = 1 + header + length;
    out->content = p_ + 1 + header;
    out->contentLength = length;
    p_ += out->size;
    left_ -= out->size;
    return true;
  }

  // A SEQUENCE that spans the whole cursor exactly; body is its content.
  bool ReadWholeSequence(Cursor* body) {
    Element e;
    if (!ReadElement(0x30, &e) || !Empty()) {
      return false;
    }
    *body = Cursor(e.content, e.contentLength);
    return true;
  }

  bool ReadMagnitude(Magnitude* out) {
    Element e;
    if (!ReadElement(0x02, &e)) {
      return false;
    }
    const uint8_t* d = e.content;
    uint32_t n = e.contentLength;
    while (n > 0 && *d == 0) {
      ++d;
      --n;
    }
    out->data = d;
    out->length = n;
    return true;
  }

  // A small INTEGER (see WQCC_DerReadSmallInteger); the status of the read.
  WQCC_Status ReadSmall(uint32_t* value) {
    uint32_t size = 0;
    WQCC_Status st = WQCC_DerReadSmallInteger(p_, left_, &size, value);
    if (st == WQCC_OK) {
      p_ += size;
      left_ -= size;
    }
    return st;
  }

 private:
  const uint8_t* p_ = nullptr;
  uint32_t left_ = 0;
};

// SEQUENCE of unsigned INTEGERs (big-endian magnitudes), measured or
// written as the DER writers of rsa.h describe.
WQCC_Status WriteUnsignedSequence(const uint8_t* const* values, const uint32_t* lengths, int count, uint8_t* out,
                                  uint32_t outLength, uint32_t* size);

}  // namespace wqder
