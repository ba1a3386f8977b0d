// Internal pieces shared by the generators, the layer and their tests.
#pragma once

#include <cstdint>
#include <cstring>

#include "cryptocore/random.h"
#include "foundation/rtc.h"

namespace wqcc {

// Common head of the Hash, HMAC and CTR generator states.
struct DrbgCommon {
  const WQCC_Allocator* allocator;
  uint8_t continuousTest;
  uint8_t error;
  uint8_t firstBlock;
  int32_t reseedCounter;  // negative once it has passed 2^31 - 1
};

// The eight bytes of value that end `low` bytes above its low end, read as a
// big-endian number; bytes below its start read as zero.
inline uint64_t WordBelow(const uint8_t* value, uint32_t length, uint32_t low) {
  uint64_t w = 0;
  if (low + 8 <= length) {
    memcpy(&w, value + length - low - 8, 8);
    return __builtin_bswap64(w);
  }
  for (uint32_t k = 8; k-- > 0;) {
    w = w << 8 | (low + k < length ? value[length - 1 - low - k] : 0);
  }
  return w;
}

// One piece of a logically concatenated input; absent pieces have length 0.
struct Piece {
  const uint8_t* data;
  uint32_t length;
};

// Copies the pieces one after the other to out; returns the bytes written.
inline uint32_t GatherPieces(const Piece* pieces, int count, uint8_t* out) {
  uint32_t at = 0;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].length != 0) {
      memcpy(out + at, pieces[i].data, pieces[i].length);
      at += pieces[i].length;
    }
  }
  return at;
}

// A block of the allocator context that is wiped before it is released.
class SecretBlock {
 public:
  SecretBlock(const WQCC_Allocator* allocator, uint32_t length)
      : allocator_(allocator), length_(length),
        data_(length != 0 ? static_cast<uint8_t*>(WQCC_Alloc(allocator, length)) : nullptr) {}
  ~SecretBlock() { Release(); }
  SecretBlock(const SecretBlock&) = delete;
  SecretBlock& operator=(const SecretBlock&) = delete;

  uint8_t* get() const { return data_; }
  bool ok() const { return length_ == 0 || data_ != nullptr; }
  void Release() {
    if (data_ != nullptr) {
      WQCC_Wipe(data_, length_);
      WQCC_Free(allocator_, data_);
      data_ = nullptr;
    }
  }

 private:
  const WQCC_Allocator* allocator_;
  uint32_t length_;
  uint8_t* data_;
};

// Room for a copy of a seed-long value: on the stack for the seed lengths of
// the built-in generators, from the allocator context for longer ones;
// wiped either way.
class SeedScratch {
 public:
  SeedScratch(const WQCC_Allocator* allocator, uint32_t length)
      : length_(length), heap_(allocator, length > sizeof(local_) ? length : 0) {}
  ~SeedScratch() {
    if (length_ <= sizeof(local_)) {
      WQCC_Wipe(local_, length_);
    }
  }
  SeedScratch(const SeedScratch&) = delete;
  SeedScratch& operator=(const SeedScratch&) = delete;

  uint8_t* get() { return length_ <= sizeof(local_) ? local_ : heap_.get(); }
  bool ok() const { return heap_.ok(); }

 private:
  uint32_t length_;
  SecretBlock heap_;
  uint8_t local_[128];
};

// An input pointer is acceptable when it is given or its length is 0.
inline bool InputOk(const uint8_t* data, uint32_t length) { return data != nullptr || length == 0; }

// The checks every generate entry makes first; they never set the error flag.
inline WQCC_Status DrbgGenerateChecks(const DrbgCommon* c, uint32_t count, const uint8_t* out) {
  if (c->error != 0) {
    return WQCC_DATA;
  }
  if (c->reseedCounter < 0) {
    return WQCC_OVER;
  }
  if (count > WQCC_DRBG_MAX_REQUEST || (out == nullptr && count != 0)) {
    return WQCC_ARG;
  }
  return WQCC_OK;
}

// Wipes and frees one state buffer of a generator and clears its pointer.
inline void DrbgDropBuffer(const WQCC_Allocator* a, uint8_t*& p, uint32_t length) {
  if (p != nullptr) {
    WQCC_Wipe(p, length);
    WQCC_Free(a, p);
    p = nullptr;
  }
}

inline void DrbgCountGenerate(DrbgCommon* c) {
  c->reseedCounter = static_cast<int32_t>(static_cast<uint32_t>(c->reseedCounter) + 1u);
}

// Continuous test on one output block: a block equal to the previous one
// is a failure; otherwise it becomes the previous block.
WQCC_Status ContinuousTest(uint8_t* previous, const uint8_t* block, uint32_t length);

// ---- Test hooks -------------------------------------------------------------

// Replaces the system's random source (null restores it).
using EntropySource = HRESULT (*)(uint32_t count, uint8_t* out);
void SetEntropySourceForTests(EntropySource source);
// Reads this file instead of the kernel's source (null restores it).
void SetEntropyDeviceForTests(const char* path);

// Reseed counter of a Hash, HMAC or CTR generator state.
void SetReseedCounterForTests(void* state, int32_t value);
int32_t GetReseedCounterForTests(const void* state);

// The layer's 256-byte state and counters.
void GetRngStateForTests(uint8_t out[WQCC_RNG_STATE_SIZE]);
uint32_t GetRngSeedLengthForTests();
uint32_t GetRngAdditionalForTests(uint8_t out[WQCC_RNG_MAX_ADDITIONAL]);
uint32_t GetRngPoolCounterForTests();
// How many times the state was renewed since the process began.
uint64_t GetRngRenewalsForTests();
uint32_t GetRngReadyForTests();
const WQCC_Generator* GetRngMainForTests();

}  // namespace wqcc
