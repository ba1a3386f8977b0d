// GHASH (SP 800-38D) with one hash subkey H. The portable path multiplies
// through 16 tables of 256 entries (64 KiB from the heap, built per use);
// the hardware paths use carry-less multiplication with the powers
// H^1 .. H^16 and one reduction per group of blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/cpu.h"

namespace wqcc {

class Ghash {
 public:
  Ghash() = default;
  Ghash(const Ghash&) = delete;
  Ghash& operator=(const Ghash&) = delete;
  ~Ghash();

  // False when the portable tables cannot be allocated.
  bool Init(const uint8_t h[16], CpuPath path);
  // Hashes one section (additional data or ciphertext); a final partial
  // block is padded with zeros.
  void Update(const uint8_t* data, size_t length);
  // Adds the length block (bit lengths of both sections) and returns Y.
  void Final(uint64_t aadLength, uint64_t textLength, uint8_t out[16]);

 private:
  void Blocks(const uint8_t* data, size_t blocks);

  CpuPath path_ = CpuPath::kPortable;
  alignas(32) uint8_t y_[16] = {};
  alignas(32) uint8_t powers_[16 * 16] = {};  // H^16 .. H^1, hardware paths
  uint8_t* tables_ = nullptr;                 // portable path
};

// Hardware back ends (in their own files). `powers` holds H^16 .. H^1 in
// the back end's own form; y is the running value in block byte order.
void GhashClmulInit(const uint8_t h[16], uint8_t powers[256]);
void GhashClmulBlocks(const uint8_t powers[256], uint8_t y[16], const uint8_t* data, size_t blocks);
void GhashVpclmulBlocks(const uint8_t powers[256], uint8_t y[16], const uint8_t* data, size_t blocks);

}  // namespace wqcc
