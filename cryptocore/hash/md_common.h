// Buffering and padding shared by MD5, SHA-1 and SHA-256 (64-byte blocks,
// a byte count in two u32 words).
#pragma once

#include <cstring>

#include "hash/hash_internal.h"

namespace wqcc {

template <class Ctx, Block32Fn Blocks>
inline void Absorb64(Ctx* c, const uint8_t* data, size_t length) {
  if (length == 0) {
    return;
  }
  size_t p = c->countLow & 63u;
  uint64_t count = ((uint64_t{c->countHigh} << 32) | c->countLow) + length;
  c->countLow = static_cast<uint32_t>(count);
  c->countHigh = static_cast<uint32_t>(count >> 32);
  if (p != 0) {
    size_t take = 64 - p;
    if (length < take) {
      memcpy(c->buffer + p, data, length);
      return;
    }
    memcpy(c->buffer + p, data, take);
    Blocks(c->state, c->buffer, 1);
    data += take;
    length -= take;
  }
  size_t blocks = length / 64;
  if (blocks != 0) {
    Blocks(c->state, data, blocks);
    data += blocks * 64;
    length -= blocks * 64;
  }
  if (length != 0) {
    memcpy(c->buffer, data, length);
  }
}

// Appends 0x80, zeros and the bit length (little-endian for MD5,
// big-endian for the SHA family) and compresses the last block(s).
template <class Ctx, Block32Fn Blocks, bool kBigEndianLength>
inline void Pad64(Ctx* c) {
  size_t p = c->countLow & 63u;
  c->buffer[p++] = 0x80;
  if (p > 56) {
    memset(c->buffer + p, 0, 64 - p);
    Blocks(c->state, c->buffer, 1);
    p = 0;
  }
  memset(c->buffer + p, 0, 56 - p);
  uint32_t bitsHigh = (c->countHigh << 3) | (c->countLow >> 29);
  uint32_t bitsLow = c->countLow << 3;
  if (kBigEndianLength) {
    Store32Be(c->buffer + 56, bitsHigh);
    Store32Be(c->buffer + 60, bitsLow);
  } else {
    Store32Le(c->buffer + 56, bitsLow);
    Store32Le(c->buffer + 60, bitsHigh);
  }
  Blocks(c->state, c->buffer, 1);
}

}  // namespace wqcc
