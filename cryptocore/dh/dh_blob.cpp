// The core's own Diffie-Hellman key blobs: SEQUENCE { INTEGER group number,
// [INTEGER x,] INTEGER y }.
#include "cryptocore/dh.h"
#include "cryptocore/rsa.h"
#include "rsa/der_cursor.h"
#include "foundation/rtc.h"

namespace {

// The group number, then the magnitudes; the whole blob must be used.
WQCC_Status ReadBlob(const uint8_t* data, uint32_t length, uint32_t* groupNumber, wqder::Magnitude* values,
                     int count) {
  WQRTC_CHECK(!(data == nullptr && length != 0));
  if (data == nullptr && length != 0) {
    return WQCC_ARG;
  }
  wqder::Cursor body;
  if (!wqder::Cursor(data, length).ReadWholeSequence(&body)) {
    return WQCC_DATA;
  }
  uint32_t number = 0;
  const WQCC_Status st = body.ReadSmall(&number);
  if (st != WQCC_OK) {
    return st;  // 1 for a group number that runs past the SEQUENCE, else 6
  }
  for (int i = 0; i < count; ++i) {
    if (!body.ReadMagnitude(&values[i]) || values[i].length == 0) {
      return WQCC_DATA;
    }
  }
  if (!body.Empty()) {
    return WQCC_DATA;
  }
  if (groupNumber != nullptr) {
    *groupNumber = number;
  }
  return WQCC_OK;
}

void Put(const wqder::Magnitude& m, const uint8_t** p, uint32_t* length) {
  if (p != nullptr) {
    *p = m.data;
  }
  if (length != nullptr) {
    *length = m.length;
  }
}

// The group number as big-endian octets for the INTEGER writer.
struct NumberBytes {
  uint8_t b[4];
  explicit NumberBytes(uint32_t v)
      : b{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)} {}
};

}  // namespace

WQCC_Status WQCC_DerReadDhPublicKey(const uint8_t* data, uint32_t length, uint32_t* groupNumber, const uint8_t** y,
                                    uint32_t* yLength) {
  wqder::Magnitude m[1];
  WQCC_Status st = ReadBlob(data, length, groupNumber, m, 1);
  if (st == WQCC_OK) {
    Put(m[0], y, yLength);
  }
  return st;
}

WQCC_Status WQCC_DerReadDhPrivateKey(const uint8_t* data, uint32_t length, uint32_t* groupNumber, const uint8_t** x,
                                     uint32_t* xLength, const uint8_t** y, uint32_t* yLength) {
  wqder::Magnitude m[2];
  WQCC_Status st = ReadBlob(data, length, groupNumber, m, 2);
  if (st == WQCC_OK) {
    Put(m[0], x, xLength);
    Put(m[1], y, yLength);
  }
  return st;
}

WQCC_Status WQCC_DerWriteDhPublicKey(uint32_t groupNumber, const uint8_t* y, uint32_t yLength, uint8_t* out,
                                     uint32_t outLength, uint32_t* size) {
  NumberBytes number(groupNumber);
  const uint8_t* values[2] = {number.b, y};
  const uint32_t lengths[2] = {4, yLength};
  return wqder::WriteUnsignedSequence(values, lengths, 2, out, outLength, size);
}

WQCC_Status WQCC_DerWriteDhPrivateKey(uint32_t groupNumber, const uint8_t* x, uint32_t xLength, const uint8_t* y,
                                      uint32_t yLength, uint8_t* out, uint32_t outLength, uint32_t* size) {
  NumberBytes number(groupNumber);
  const uint8_t* values[3] = {number.b, x, y};
  const uint32_t lengths[3] = {4, xLength, yLength};
  return wqder::WriteUnsignedSequence(values, lengths, 3, out, outLength, size);
}
