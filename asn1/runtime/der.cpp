#include "asn1/asnder.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

bool WQDER_GetU8(WQDerReader* r, uint8_t* out) {
  if (r->length < 1) {
    return false;
  }
  *out = r->data[0];
  r->data++;
  r->length--;
  return true;
}

bool WQDER_GetBytes(WQDerReader* r, const uint8_t** out, size_t n) {
  if (r->length < n) {
    return false;
  }
  *out = r->data;
  r->data += n;
  r->length -= n;
  return true;
}

static int ReadTag(WQDerReader* r, WQDerTag* tag) {
  uint8_t b;
  if (!WQDER_GetU8(r, &b)) {
    return ASN1RT_E_TRUNCATED;
  }
  tag->tagClass = b >> 6;
  tag->constructed = (b & 0x20) != 0;
  uint32_t number = b & 0x1F;
  if (number == 0x1F) {
    number = 0;
    for (int i = 0;; i++) {
      if (!WQDER_GetU8(r, &b)) {
        return ASN1RT_E_TRUNCATED;
      }
      if (i == 0 && b == 0x80) {
        return ASN1RT_E_BAD_TAG;  // leading zero group
      }
      if (i == 4) {
        return ASN1RT_E_BAD_TAG;  // more than 28 bits of tag number
      }
      number = (number << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) {
        break;
      }
    }
    if (number < 0x1F) {
      return ASN1RT_E_BAD_TAG;  // should have used the one-byte form
    }
  }
  tag->number = number;
  return ASN1RT_OK;
}

static int ReadLength(WQDerReader* r, size_t* length) {
  uint8_t b;
  if (!WQDER_GetU8(r, &b)) {
    return ASN1RT_E_TRUNCATED;
  }
  if (b < 0x80) {
    *length = b;
    return ASN1RT_OK;
  }
  if (b == 0x80) {
    return ASN1RT_E_BAD_LENGTH;  // indefinite length
  }
  size_t n = b & 0x7F;
  if (n > 4) {
    return b == 0xFF ? ASN1RT_E_BAD_LENGTH : ASN1RT_E_TOO_LARGE;
  }
  const uint8_t* p;
  if (!WQDER_GetBytes(r, &p, n)) {
    return ASN1RT_E_TRUNCATED;
  }
  if (p[0] == 0) {
    return ASN1RT_E_BAD_LENGTH;  // leading zero byte
  }
  uint64_t value = 0;
  for (size_t i = 0; i < n; i++) {
    value = (value << 8) | p[i];
  }
  if (value < 0x80) {
    return ASN1RT_E_BAD_LENGTH;  // fits the short form
  }
  if (value > WQDER_MAX_LENGTH) {
    return ASN1RT_E_TOO_LARGE;
  }
  *length = static_cast<size_t>(value);
  return ASN1RT_OK;
}

int WQDER_GetElement(WQDerReader* r, WQDerTag* tag, WQDerReader* contents, WQDerReader* whole) {
  WQDerReader work = *r;
  int err = ReadTag(&work, tag);
  if (err != ASN1RT_OK) {
    return err;
  }
  size_t length = 0;
  err = ReadLength(&work, &length);
  if (err != ASN1RT_OK) {
    return err;
  }
  const uint8_t* body;
  if (!WQDER_GetBytes(&work, &body, length)) {
    return ASN1RT_E_TRUNCATED;
  }
  if (contents != nullptr) {
    *contents = WQDER_Reader(body, length);
  }
  if (whole != nullptr) {
    *whole = WQDER_Reader(r->data, r->length - work.length);
  }
  *r = work;
  return ASN1RT_OK;
}

int WQDER_PeekTag(const WQDerReader* r, WQDerTag* tag) {
  WQDerReader copy = *r;
  return ReadTag(&copy, tag);
}

// ---- runtime buffers -------------------------------------------------------

namespace {
constexpr size_t kHeader = 16;  // keeps the bytes 16-aligned
}

uint8_t* WQDER_AllocBuffer(size_t n) {
  uint8_t* block = static_cast<uint8_t*>(malloc(kHeader + n + 1));
  if (block == nullptr) {
    return nullptr;
  }
  size_t total = n + 1;
  memcpy(block, &total, sizeof total);
  block[kHeader + n] = 0;
  return block + kHeader;
}

void WQDER_FreeBuffer(void* bytes) {
  if (bytes == nullptr) {
    return;
  }
  uint8_t* block = static_cast<uint8_t*>(bytes) - kHeader;
  size_t total;
  memcpy(&total, block, sizeof total);
  explicit_bzero(block, kHeader + total);
  free(block);
}

// ---- writer ----------------------------------------------------------------

WQDerWriter::~WQDerWriter() {
  if (buffer_ != nullptr) {
    WQDER_FreeBuffer(buffer_);
  }
}

bool WQDerWriter::Fail(int error) {
  if (!failed_) {
    failed_ = true;
    error_ = error;
  }
  return false;
}

bool WQDerWriter::Grow(size_t extra) {
  if (failed_) {
    return false;
  }
  if (extra > WQDER_MAX_LENGTH || length_ + extra > WQDER_MAX_LENGTH) {
    return Fail(ASN1RT_E_TOO_LARGE);
  }
  if (length_ + extra <= capacity_) {
    return true;
  }
  size_t want = capacity_ < 64 ? 64 : capacity_ * 2;
  while (want < length_ + extra) {
    want *= 2;
  }
  // Allocate anew rather than realloc so the old bytes can be wiped.
  uint8_t* fresh = WQDER_AllocBuffer(want);
  if (fresh == nullptr) {
    return Fail(ASN1RT_E_NO_MEMORY);
  }
  if (buffer_ != nullptr) {
    memcpy(fresh, buffer_, length_);
    WQDER_FreeBuffer(buffer_);
  }
  buffer_ = fresh;
  capacity_ = want;
  return true;
}

bool WQDerWriter::AddU8(uint8_t b) {
  if (!Grow(1)) {
    return false;
  }
  buffer_[length_++] = b;
  return true;
}

bool WQDerWriter::AddBytes(const uint8_t* p, size_t n) {
  if (n == 0) {
    return !failed_;
  }
  if (!Grow(n)) {
    return false;
  }
  memcpy(buffer_ + length_, p, n);
  length_ += n;
  return true;
}

size_t WQDerWriter::BeginElement(const WQDerTag& tag) {
  uint8_t first = static_cast<uint8_t>((tag.tagClass << 6) | (tag.constructed ? 0x20 : 0));
  if (tag.number < 0x1F) {
    AddU8(first | static_cast<uint8_t>(tag.number));
  } else {
    AddU8(first | 0x1F);
    uint8_t groups[5];
    int n = 0;
    uint32_t v = tag.number;
    do {
      groups[n++] = v & 0x7F;
      v >>= 7;
    } while (v != 0);
    while (n > 0) {
      n--;
      AddU8(static_cast<uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
    }
  }
  AddU8(0);  // length placeholder
  return length_;
}

bool WQDerWriter::EndElement(size_t mark) {
  if (failed_) {
    return false;
  }
  size_t n = length_ - mark;
  if (n > WQDER_MAX_LENGTH) {
    return Fail(ASN1RT_E_TOO_LARGE);
  }
  if (n < 0x80) {
    buffer_[mark - 1] = static_cast<uint8_t>(n);
    return true;
  }
  uint8_t extra = 1;
  while (extra < 4 && (n >> (8 * extra)) != 0) {
    extra++;
  }
  if (!Grow(extra)) {
    return false;
  }
  memmove(buffer_ + mark + extra, buffer_ + mark, n);
  buffer_[mark - 1] = static_cast<uint8_t>(0x80 | extra);
  for (uint8_t i = 0; i < extra; i++) {
    buffer_[mark + i] = static_cast<uint8_t>(n >> (8 * (extra - 1 - i)));
  }
  length_ += extra;
  return true;
}

bool WQDerWriter::AddElement(const WQDerTag& tag, const uint8_t* contents, size_t n) {
  size_t mark = BeginElement(tag);
  AddBytes(contents, n);
  return EndElement(mark);
}

uint8_t* WQDerWriter::Release(uint64_t* length) {
  if (failed_) {
    return nullptr;
  }
  if (buffer_ == nullptr && !Grow(1)) {
    return nullptr;
  }
  uint8_t* out = buffer_;
  *length = length_;
  buffer_ = nullptr;
  length_ = capacity_ = 0;
  return out;
}
