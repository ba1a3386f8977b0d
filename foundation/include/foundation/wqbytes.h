// Bounds-checked reading and big-endian writing of byte strings. Every
// parser of stored or received bytes reads through WQByteReader: a short
// input or a length field that lies is a failed read, never an over-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class WQByteReader {
 public:
  WQByteReader() = default;
  WQByteReader(const void* data, size_t length)
      : p_(static_cast<const uint8_t*>(data)), left_(data != nullptr ? length : 0) {}

  size_t Remaining() const { return left_; }
  bool Empty() const { return left_ == 0; }
  // Position of the next byte (for offsets relative to a known start).
  const uint8_t* Position() const { return p_; }

  bool ReadU8(uint8_t* out) {
    if (left_ < 1) {
      return false;
    }
    *out = p_[0];
    Advance(1);
    return true;
  }

  bool ReadU16BE(uint16_t* out) {
    if (left_ < 2) {
      return false;
    }
    *out = static_cast<uint16_t>(p_[0] << 8 | p_[1]);
    Advance(2);
    return true;
  }

  bool ReadU32BE(uint32_t* out) {
    if (left_ < 4) {
      return false;
    }
    *out = uint32_t{p_[0]} << 24 | uint32_t{p_[1]} << 16 | uint32_t{p_[2]} << 8 | p_[3];
    Advance(4);
    return true;
  }

  bool ReadU64BE(uint64_t* out) {
    uint32_t high = 0;
    uint32_t low = 0;
    if (left_ < 8) {
      return false;
    }
    ReadU32BE(&high);
    ReadU32BE(&low);
    *out = uint64_t{high} << 32 | low;
    return true;
  }

  // Little-endian forms, for on-disk formats that store integers that way.
  bool ReadU16LE(uint16_t* out) {
    if (left_ < 2) {
      return false;
    }
    *out = static_cast<uint16_t>(p_[0] | p_[1] << 8);
    Advance(2);
    return true;
  }

  bool ReadU32LE(uint32_t* out) {
    if (left_ < 4) {
      return false;
    }
    *out = uint32_t{p_[0]} | uint32_t{p_[1]} << 8 | uint32_t{p_[2]} << 16 | uint32_t{p_[3]} << 24;
    Advance(4);
    return true;
  }

  bool ReadU64LE(uint64_t* out) {
    uint32_t low = 0;
    uint32_t high = 0;
    if (left_ < 8) {
      return false;
    }
    ReadU32LE(&low);
    ReadU32LE(&high);
    *out = uint64_t{high} << 32 | low;
    return true;
  }

  // Hands out a pointer to the next n bytes and steps over them.
  bool ReadBytes(size_t n, const uint8_t** out) {
    if (left_ < n) {
      return false;
    }
    *out = p_;
    Advance(n);
    return true;
  }

  // Copies the next n bytes.
  bool CopyBytes(size_t n, void* out) {
    const uint8_t* from = nullptr;
    if (!ReadBytes(n, &from)) {
      return false;
    }
    if (n != 0) {
      memcpy(out, from, n);
    }
    return true;
  }

  bool Skip(size_t n) {
    const uint8_t* ignored = nullptr;
    return ReadBytes(n, &ignored);
  }

 private:
  void Advance(size_t n) {
    p_ += n;
    left_ -= n;
  }

  const uint8_t* p_ = nullptr;
  size_t left_ = 0;
};

// Big-endian stores into a buffer the caller has sized.
inline void WQBYTES_PutU16BE(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

inline void WQBYTES_PutU32BE(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

inline void WQBYTES_PutU64BE(uint8_t* out, uint64_t value) {
  WQBYTES_PutU32BE(out, static_cast<uint32_t>(value >> 32));
  WQBYTES_PutU32BE(out + 4, static_cast<uint32_t>(value));
}

// Little-endian stores into a buffer the caller has sized.
inline void WQBYTES_PutU16LE(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

inline void WQBYTES_PutU32LE(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

inline void WQBYTES_PutU64LE(uint8_t* out, uint64_t value) {
  WQBYTES_PutU32LE(out, static_cast<uint32_t>(value));
  WQBYTES_PutU32LE(out + 4, static_cast<uint32_t>(value >> 32));
}
