// The minimal DER reader and writer of the key blobs: definite lengths,
// SEQUENCE and INTEGER. Every read goes through a bounds-checked cursor, so
// a lying length is an error, never an over-read.
#include <cstring>

#include "cryptocore/rsa.h"
#include "rsa/der_cursor.h"
#include "foundation/rtc.h"

using wqder::Cursor;

WQCC_Status WQCC_DerReadLength(const uint8_t* data, uint32_t length, uint32_t* headerSize, uint32_t* value) {
  WQRTC_CHECK(!(data == nullptr && length != 0));
  if (data == nullptr && length != 0) {
    return WQCC_ARG;
  }
  if (length == 0) {
    return WQCC_DATA;
  }
  uint8_t first = data[0];
  uint32_t header = 1;
  uint32_t v = first;
  if (first >= 0x80) {
    uint32_t count = first - 0x80u;
    if (count < 1 || count > 4 || 1 + count > length) {
      return WQCC_DATA;
    }
    uint64_t acc = 0;
    for (uint32_t i = 0; i < count; ++i) {
      acc = (acc << 8) | data[1 + i];
    }
    if (acc == 0 || acc >= 0x80000000u) {
      return WQCC_DATA;
    }
    header = 1 + count;
    v = static_cast<uint32_t>(acc);
  }
  if (headerSize != nullptr) {
    *headerSize = header;
  }
  if (value != nullptr) {
    *value = v;
  }
  return WQCC_OK;
}

WQCC_Status WQCC_DerReadInteger(const uint8_t* data, uint32_t length, uint32_t* elementSize,
                                const uint8_t** content, uint32_t* contentLength) {
  WQRTC_CHECK(!(data == nullptr && length != 0));
  if (data == nullptr && length != 0) {
    return WQCC_ARG;
  }
  Cursor c(data, length);
  wqder::Element e;
  if (!c.ReadElement(0x02, &e)) {
    return WQCC_DATA;
  }
  if (elementSize != nullptr) {
    *elementSize = e.size;
  }
  if (content != nullptr) {
    *content = e.content;
  }
  if (contentLength != nullptr) {
    *contentLength = e.contentLength;
  }
  return WQCC_OK;
}

WQCC_Status WQCC_DerReadUnsigned(const uint8_t* data, uint32_t length, int skipLeadingZeros, uint32_t* elementSize,
                                 const uint8_t** magnitude, uint32_t* magnitudeLength) {
  uint32_t size = 0;
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  WQCC_Status st = WQCC_DerReadInteger(data, length, &size, &p, &n);
  if (st != WQCC_OK) {
    return st;
  }
  if (skipLeadingZeros != 0) {
    while (n > 0 && *p == 0) {
      ++p;
      --n;
    }
  }
  if (elementSize != nullptr) {
    *elementSize = size;
  }
  if (magnitude != nullptr) {
    *magnitude = p;
  }
  if (magnitudeLength != nullptr) {
    *magnitudeLength = n;
  }
  return WQCC_OK;
}

WQCC_Status WQCC_DerReadSmallInteger(const uint8_t* data, uint32_t length, uint32_t* elementSize,
                                     uint32_t* value) {
  WQRTC_CHECK(!(data == nullptr && length != 0));
  if (data == nullptr && length != 0) {
    return WQCC_ARG;
  }
  if (length < 2 || data[0] != 0x02 || data[1] > 5) {
    return WQCC_DATA;
  }
  uint32_t n = data[1];
  if (n > length - 2) {
    return WQCC_OVER;
  }
  const uint8_t* p = data + 2;
  if (n > 0 && (p[0] & 0x80) != 0) {
    return WQCC_DATA;
  }
  if (n == 5 && p[0] != 0) {
    return WQCC_DATA;
  }
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    v = (v << 8) | p[i];
  }
  if (elementSize != nullptr) {
    *elementSize = 2 + n;
  }
  if (value != nullptr) {
    *value = static_cast<uint32_t>(v);
  }
  return WQCC_OK;
}

WQCC_Status WQCC_DerReadRsaPublicKey(const uint8_t* data, uint32_t length, const uint8_t** modulus,
                                     uint32_t* modulusLength, const uint8_t** publicExponent,
                                     uint32_t* publicExponentLength) {
  WQRTC_CHECK(!(data == nullptr && length != 0));
  if (data == nullptr && length != 0) {
    return WQCC_ARG;
  }
  Cursor body;
  wqder::Magnitude n;
  wqder::Magnitude e;
  if (!Cursor(data, length).ReadWholeSequence(&body) || !body.ReadMagnitude(&n) || !body.ReadMagnitude(&e) ||
      !body.Empty()) {
    return WQCC_DATA;
  }
  if (n.length == 0 || e.length == 0 || e.length > n.length || n.length % 2 != 0) {
    return WQCC_DATA;
  }
  if (modulus != nullptr) {
    *modulus = n.data;
  }
  if (modulusLength != nullptr) {
    *modulusLength = n.length;
  }
  if (publicExponent != nullptr) {
    *publicExponent = e.data;
  }
  if (publicExponentLength != nullptr) {
    *publicExponentLength = e.length;
  }
  return WQCC_OK;
}

WQCC_Status WQCC_DerReadRsaPrivateKey(const uint8_t* data, uint32_t length, WQCC_RsaPrivateParts* parts) {
  WQRTC_CHECK(!(data == nullptr && length != 0));
  if (data == nullptr && length != 0) {
    return WQCC_ARG;
  }
  Cursor body;
  wqder::Magnitude m[9];  // version, n, e, d, p, q, dp, dq, qinv
  if (!Cursor(data, length).ReadWholeSequence(&body)) {
    return WQCC_DATA;
  }
  for (auto& item : m) {
    if (!body.ReadMagnitude(&item)) {
      return WQCC_DATA;
    }
  }
  if (!body.Empty()) {
    return WQCC_DATA;
  }
  const wqder::Magnitude& n = m[1];
  if (m[0].length != 0 || n.length == 0 || n.length % 2 != 0 || m[2].length > n.length || m[3].length == 0 ||
      m[3].length > n.length) {
    return WQCC_DATA;
  }
  for (int i = 4; i < 9; ++i) {
    if (m[i].length > n.length / 2) {
      return WQCC_DATA;
    }
  }
  if (parts != nullptr) {
    *parts = WQCC_RsaPrivateParts{n.data,    n.length,    m[2].data, m[2].length, m[3].data, m[3].length,
                                  m[4].data, m[4].length, m[5].data, m[5].length, m[6].data, m[6].length,
                                  m[7].data, m[7].length, m[8].data, m[8].length};
  }
  return WQCC_OK;
}

// ---- writers -----------------------------------------------------------------------

namespace {

// Measure-or-write helper: callers pass null and 0 to measure.
bool MeasureOnly(const uint8_t* out, uint32_t outLength) { return out == nullptr && outLength == 0; }

uint32_t LengthSize(uint32_t value) {
  if (value < 128) {
    return 1;
  }
  if (value < 256) {
    return 2;
  }
  if (value <= 0xFFFF) {
    return 3;
  }
  return 4;
}

// Writes a length known to be encodable into room known to be enough.
uint8_t* PutLength(uint8_t* p, uint32_t value) {
  uint32_t size = LengthSize(value);
  if (size == 1) {
    *p++ = static_cast<uint8_t>(value);
    return p;
  }
  *p++ = static_cast<uint8_t>(0x80 + size - 1);
  for (uint32_t i = size - 1; i-- > 0;) {
    *p++ = static_cast<uint8_t>(value >> (8 * i));
  }
  return p;
}

struct IntegerPlan {
  const uint8_t* magnitude;  // leading zeros dropped
  uint32_t length;
  bool pad;                  // a 0x00 octet in front
  uint32_t size;             // whole element
};

WQCC_Status PlanInteger(const uint8_t* data, uint32_t length, IntegerPlan* plan) {
  if (length > 0xFFFFFF) {
    return WQCC_ARG;
  }
  WQRTC_CHECK(!(data == nullptr && length != 0));
  if (data == nullptr && length != 0) {
    return WQCC_ARG;
  }
  while (length > 0 && *data == 0) {
    ++data;
    --length;
  }
  plan->magnitude = data;
  plan->length = length;
  plan->pad = length == 0 || (data[0] & 0x80) != 0;
  uint32_t content = length + (plan->pad ? 1 : 0);
  if (content > 0xFFFFFF) {
    return WQCC_ARG;
  }
  plan->size = 1 + LengthSize(content) + content;
  return WQCC_OK;
}

uint8_t* PutInteger(uint8_t* p, const IntegerPlan& plan) {
  *p++ = 0x02;
  p = PutLength(p, plan.length + (plan.pad ? 1 : 0));
  if (plan.pad) {
    *p++ = 0x00;
  }
  if (plan.length > 0) {
    memcpy(p, plan.magnitude, plan.length);
  }
  return p + plan.length;
}

}  // namespace

WQCC_Status wqder::WriteUnsignedSequence(const uint8_t* const* values, const uint32_t* lengths, int count, uint8_t* out,
                          uint32_t outLength, uint32_t* size) {
  WQRTC_CHECK(size != nullptr && !(out == nullptr && outLength != 0));
  if (size == nullptr || (out == nullptr && outLength != 0)) {
    return WQCC_ARG;
  }
  if (count > 9) {
    return WQCC_ARG;
  }
  IntegerPlan plans[9];
  uint64_t content = 0;
  for (int i = 0; i < count; ++i) {
    WQCC_Status st = PlanInteger(values[i], lengths[i], &plans[i]);
    if (st != WQCC_OK) {
      return st;
    }
    content += plans[i].size;
  }
  if (content > 0xFFFFFF) {
    return WQCC_ARG;
  }
  uint32_t total = 1 + LengthSize(static_cast<uint32_t>(content)) + static_cast<uint32_t>(content);
  *size = total;
  if (MeasureOnly(out, outLength)) {
    return WQCC_OK;
  }
  if (outLength < total) {
    return WQCC_OVER;
  }
  uint8_t* p = out;
  *p++ = 0x30;
  p = PutLength(p, static_cast<uint32_t>(content));
  for (int i = 0; i < count; ++i) {
    p = PutInteger(p, plans[i]);
  }
  return WQCC_OK;
}

WQCC_Status WQCC_DerWriteLength(uint32_t value, uint8_t* out, uint32_t outLength, uint32_t* size) {
  WQRTC_CHECK(size != nullptr && !(out == nullptr && outLength != 0));
  if (size == nullptr || (out == nullptr && outLength != 0)) {
    return WQCC_ARG;
  }
  if (value > 0xFFFFFF) {
    return WQCC_ARG;
  }
  uint32_t n = LengthSize(value);
  *size = n;
  if (MeasureOnly(out, outLength)) {
    return WQCC_OK;
  }
  if (outLength < n) {
    return WQCC_OVER;
  }
  PutLength(out, value);
  return WQCC_OK;
}

WQCC_Status WQCC_DerWriteUnsigned(const uint8_t* magnitude, uint32_t magnitudeLength, uint8_t* out,
                                  uint32_t outLength, uint32_t* size) {
  WQRTC_CHECK(size != nullptr && !(out == nullptr && outLength != 0));
  if (size == nullptr || (out == nullptr && outLength != 0)) {
    return WQCC_ARG;
  }
  IntegerPlan plan;
  WQCC_Status st = PlanInteger(magnitude, magnitudeLength, &plan);
  if (st != WQCC_OK) {
    return st;
  }
  *size = plan.size;
  if (MeasureOnly(out, outLength)) {
    return WQCC_OK;
  }
  if (outLength < plan.size) {
    return WQCC_OVER;
  }
  PutInteger(out, plan);
  return WQCC_OK;
}

WQCC_Status WQCC_DerWriteSmallInteger(uint32_t value, uint8_t* out, uint32_t outLength, uint32_t* size) {
  uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return WQCC_DerWriteUnsigned(bytes, 4, out, outLength, size);
}

WQCC_Status WQCC_DerWriteRsaPublicKey(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                                      uint32_t exponentLength, uint8_t* out, uint32_t outLength, uint32_t* size) {
  const uint8_t* values[2] = {modulus, exponent};
  const uint32_t lengths[2] = {modulusLength, exponentLength};
  return wqder::WriteUnsignedSequence(values, lengths, 2, out, outLength, size);
}

WQCC_Status WQCC_DerWriteRsaPrivateKey(const uint8_t* modulus, uint32_t modulusLength,
                                       const uint8_t* privateExponent, uint32_t privateExponentLength,
                                       const uint8_t* publicExponent, uint32_t publicExponentLength,
                                       const uint8_t* prime1, uint32_t prime1Length, const uint8_t* prime2,
                                       uint32_t prime2Length, const uint8_t* exponent1, uint32_t exponent1Length,
                                       const uint8_t* exponent2, uint32_t exponent2Length,
                                       const uint8_t* coefficient, uint32_t coefficientLength, uint8_t* out,
                                       uint32_t outLength, uint32_t* size) {
  static const uint8_t kZero = 0;
  const uint8_t* values[9] = {&kZero, modulus, publicExponent, privateExponent, prime1,
                              prime2, exponent1, exponent2, coefficient};
  const uint32_t lengths[9] = {1, modulusLength, publicExponentLength, privateExponentLength, prime1Length,
                               prime2Length, exponent1Length, exponent2Length, coefficientLength};
  return wqder::WriteUnsignedSequence(values, lengths, 9, out, outLength, size);
}
