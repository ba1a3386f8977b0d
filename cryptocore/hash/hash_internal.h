// Contexts and block functions of the digests, shared by the digest files,
// the HMAC and PBKDF2 fast paths and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cryptocore/wqcc.h"

namespace wqcc {

extern const WQCC_HashDesc kMd5Desc;
extern const WQCC_HashDesc kSha1Desc;
extern const WQCC_HashDesc kSha256Desc;
extern const WQCC_HashDesc kSha512Desc;

struct Md5Context {
  uint32_t countLow;  // bytes fed so far, low word first
  uint32_t countHigh;
  uint32_t state[4];
  uint8_t buffer[64];
};

struct Sha1Context {
  uint32_t countHigh;
  uint32_t countLow;
  uint32_t state[5];
  uint8_t buffer[64];
};

struct Sha256Context {
  uint32_t countHigh;
  uint32_t countLow;
  uint32_t state[8];
  uint8_t buffer[64];
};

struct Sha512Context {
  uint64_t count;
  uint64_t state[8];
  uint8_t buffer[128];
};

// The round constants of SHA-256, for every block function of it.
alignas(64) inline constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

typedef void (*Block32Fn)(uint32_t* state, const uint8_t* data, size_t blocks);
typedef void (*Block64Fn)(uint64_t* state, const uint8_t* data, size_t blocks);

// Compress whole blocks into the chaining words; the SHA-1 and SHA-256
// entries use the hardware path when the CPU has one.
void Md5Blocks(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha1Blocks(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha256Blocks(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha512Blocks(uint64_t* state, const uint8_t* data, size_t blocks);

// Portable block functions, always built.
void Sha1BlocksPortable(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha256BlocksPortable(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha512BlocksPortable(uint64_t* state, const uint8_t* data, size_t blocks);

// SHA-NI block functions; call only when CpuHasShaNi().
void Sha1BlocksShaNi(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha256BlocksShaNi(uint32_t* state, const uint8_t* data, size_t blocks);

// Two independent block runs of one length, side by side; the same
// preconditions as the single-run functions above.
void Sha1BlocksShaNiX2(uint32_t* stateA, const uint8_t* a, uint32_t* stateB, const uint8_t* b, size_t blocks);
void Sha256BlocksShaNiX2(uint32_t* stateA, const uint8_t* a, uint32_t* stateB, const uint8_t* b, size_t blocks);

bool CpuHasShaNi();

// Sixteen independent SHA-256 block runs of one length, one in each lane
// of the AVX-512 registers: state[i][lane] is chaining word i of a lane,
// data[lane] its blocks. Call only when CpuHasAvx512Bw().
void Sha256BlocksAvx512X16(uint32_t (*state)[16], const uint8_t* const* data, size_t blocks);
bool CpuHasAvx512Bw();
// Whether batches of SHA-256 messages currently go sixteen at a time.
bool Sha256LanesActive();

// SHA-512 block functions with the schedule in vector registers and BMI2
// rotations; call only when the matching CPU check says yes.
void Sha512BlocksAvx2(uint64_t* state, const uint8_t* data, size_t blocks);
void Sha512BlocksAvx512(uint64_t* state, const uint8_t* data, size_t blocks);

bool CpuHasAvx2Bmi2();
bool CpuHasAvx512VlBmi2();

// Test hook: true forces the portable block functions, false restores the
// choice made from the CPU. Not for use while other threads hash.
void ForcePortableHashes(bool portable);
// Whether SHA-1 and SHA-256 currently run on the SHA extensions.
bool HashAccelerationActive();
// Whether SHA-512 currently runs on a vector block function.
bool Sha512AccelerationActive();

void Md5Init(Md5Context* c);
void Md5Absorb(Md5Context* c, const uint8_t* data, size_t length);
void Md5Finish(Md5Context* c, uint8_t* out);  // writes 16 bytes, zeroes c

void Sha1Init(Sha1Context* c);
void Sha1Absorb(Sha1Context* c, const uint8_t* data, size_t length);
void Sha1Finish(Sha1Context* c, uint8_t* out);  // 20 bytes

void Sha256Init(Sha256Context* c);
void Sha256Absorb(Sha256Context* c, const uint8_t* data, size_t length);
void Sha256Finish(Sha256Context* c, uint8_t* out);  // 32 bytes

void Sha512Init(Sha512Context* c);
void Sha512Absorb(Sha512Context* c, const uint8_t* data, size_t length);
void Sha512Finish(Sha512Context* c, uint8_t* out);  // 64 bytes

inline uint32_t Load32Be(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t Load64Be(const uint8_t* p) { return (uint64_t{Load32Be(p)} << 32) | Load32Be(p + 4); }
inline uint32_t Load32Le(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void Store32Be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void Store64Be(uint8_t* p, uint64_t v) {
  Store32Be(p, static_cast<uint32_t>(v >> 32));
  Store32Be(p + 4, static_cast<uint32_t>(v));
}
inline void Store32Le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t Rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

}  // namespace wqcc
