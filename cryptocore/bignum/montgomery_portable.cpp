// Portable Montgomery kernels: full product (or square), then reduction,
// for any limb count; for the usual key sizes a product fused with its
// reduction, the limb count fixed when compiled so the loops unroll.
#include <array>
#include <cstring>
#include <utility>

#include "bignum/montgomery_kernels.h"

namespace wqbn {

namespace {

typedef unsigned __int128 u128;

// t[0..2n) = a * b.
void MulFull(const uint64_t* a, const uint64_t* b, uint32_t n, uint64_t* t) {
  uint64_t a0 = a[0];
  uint64_t c = 0;
  for (uint32_t j = 0; j < n; ++j) {
    u128 p = static_cast<u128>(a0) * b[j] + c;
    t[j] = static_cast<uint64_t>(p);
    c = static_cast<uint64_t>(p >> 64);
  }
  t[n] = c;
  for (uint32_t i = 1; i < n; ++i) {
    uint64_t ai = a[i];
    c = 0;
    for (uint32_t j = 0; j < n; ++j) {
      u128 p = static_cast<u128>(ai) * b[j] + t[i + j] + c;
      t[i + j] = static_cast<uint64_t>(p);
      c = static_cast<uint64_t>(p >> 64);
    }
    t[i + n] = c;
  }
}

// t[0..2n) = a^2: cross products once, doubled, plus the squares.
void SqrFull(const uint64_t* a, uint32_t n, uint64_t* t) {
  memset(t, 0, 2 * size_t{n} * sizeof(uint64_t));
  for (uint32_t i = 0; i + 1 < n; ++i) {
    uint64_t ai = a[i];
    uint64_t c = 0;
    for (uint32_t j = i + 1; j < n; ++j) {
      u128 p = static_cast<u128>(ai) * a[j] + t[i + j] + c;
      t[i + j] = static_cast<uint64_t>(p);
      c = static_cast<uint64_t>(p >> 64);
    }
    t[i + n] = c;
  }
  uint64_t carry = 0;
  for (uint32_t i = 0; i < 2 * n; ++i) {
    uint64_t v = t[i];
    t[i] = (v << 1) | carry;
    carry = v >> 63;
  }
  uint64_t c = 0;
  for (uint32_t i = 0; i < n; ++i) {
    u128 sq = static_cast<u128>(a[i]) * a[i];
    u128 lo = static_cast<u128>(t[2 * i]) + static_cast<uint64_t>(sq) + c;
    t[2 * i] = static_cast<uint64_t>(lo);
    u128 hi = static_cast<u128>(t[2 * i + 1]) + static_cast<uint64_t>(sq >> 64) + static_cast<uint64_t>(lo >> 64);
    t[2 * i + 1] = static_cast<uint64_t>(hi);
    c = static_cast<uint64_t>(hi >> 64);
  }
}

// r = x + top * 2^(64n) - m when that is not negative, else x; by mask.
void FinalSubtract(const uint64_t* x, uint64_t top, const uint64_t* m, uint32_t n, uint64_t* r) {
  uint64_t borrow = 0;
  for (uint32_t j = 0; j < n; ++j) {
    u128 d = static_cast<u128>(x[j]) - m[j] - borrow;
    r[j] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  uint64_t keepX = 0 - (borrow & (top ^ 1));
  for (uint32_t j = 0; j < n; ++j) {
    r[j] = (x[j] & keepX) | (r[j] & ~keepX);
  }
}

// r = t / R mod m for t < m * R (t, 2n limbs, is destroyed).
void Reduce(uint64_t* t, const uint64_t* m, uint64_t n0, uint32_t n, uint64_t* r) {
  uint64_t top = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t q = t[i] * n0;
    uint64_t c = 0;
    for (uint32_t j = 0; j < n; ++j) {
      u128 p = static_cast<u128>(q) * m[j] + t[i + j] + c;
      t[i + j] = static_cast<uint64_t>(p);
      c = static_cast<uint64_t>(p >> 64);
    }
    u128 s = static_cast<u128>(t[i + n]) + c + top;
    t[i + n] = static_cast<uint64_t>(s);
    top = static_cast<uint64_t>(s >> 64);
  }
  FinalSubtract(t + n, top, m, n, r);
}

void PortableMul(const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t n0, uint32_t n, uint64_t* r,
                 uint64_t* t) {
  MulFull(a, b, n, t);
  Reduce(t, m, n0, n, r);
}

void PortableSqr(const uint64_t* a, const uint64_t* m, uint64_t n0, uint32_t n, uint64_t* r, uint64_t* t) {
  SqrFull(a, n, t);
  Reduce(t, m, n0, n, r);
}

const Kernels kPortable = {PortableMul, PortableSqr};

// One pass per limb of b: t += a b[i], then t += m q and one limb down.
// t holds N + 2 limbs.
template <uint32_t N>
void FusedMul(const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t n0, uint32_t, uint64_t* r,
              uint64_t* t) {
  memset(t, 0, (N + 2) * sizeof(uint64_t));
  for (uint32_t i = 0; i < N; ++i) {
    const uint64_t bi = b[i];
    uint64_t c = 0;
    for (uint32_t j = 0; j < N; ++j) {
      u128 p = static_cast<u128>(a[j]) * bi + t[j] + c;
      t[j] = static_cast<uint64_t>(p);
      c = static_cast<uint64_t>(p >> 64);
    }
    u128 s = static_cast<u128>(t[N]) + c;
    t[N] = static_cast<uint64_t>(s);
    t[N + 1] = static_cast<uint64_t>(s >> 64);
    const uint64_t q = t[0] * n0;
    c = static_cast<uint64_t>((static_cast<u128>(m[0]) * q + t[0]) >> 64);
    for (uint32_t j = 1; j < N; ++j) {
      u128 p = static_cast<u128>(m[j]) * q + t[j] + c;
      t[j - 1] = static_cast<uint64_t>(p);
      c = static_cast<uint64_t>(p >> 64);
    }
    s = static_cast<u128>(t[N]) + c;
    t[N - 1] = static_cast<uint64_t>(s);
    t[N] = t[N + 1] + static_cast<uint64_t>(s >> 64);
  }
  FinalSubtract(t, t[N], m, N, r);
}

template <uint32_t N>
void FusedSqr(const uint64_t* a, const uint64_t* m, uint64_t n0, uint32_t n, uint64_t* r, uint64_t* t) {
  FusedMul<N>(a, a, m, n0, n, r, t);
}

// Limb counts of 1024- to 8192-bit moduli and of their primes.
constexpr uint32_t kFusedSizes[] = {8, 12, 16, 24, 32, 48, 64, 96, 128};

template <size_t... I>
constexpr std::array<Kernels, sizeof...(I)> MakeFused(std::index_sequence<I...>) {
  return {Kernels{FusedMul<kFusedSizes[I]>, FusedSqr<kFusedSizes[I]>}...};
}

constexpr size_t kFusedCount = sizeof(kFusedSizes) / sizeof(kFusedSizes[0]);
const std::array<Kernels, kFusedCount> kFused = MakeFused(std::make_index_sequence<kFusedCount>{});

}  // namespace

const Kernels& PortableKernels() { return kPortable; }

const Kernels& PortableKernelsFor(uint32_t n) {
  for (size_t k = 0; k < kFusedCount; ++k) {
    if (kFusedSizes[k] == n) {
      return kFused[k];
    }
  }
  return kPortable;
}

void ModDoubleMasked(uint64_t* a, const uint64_t* m, uint32_t n, uint64_t mask, uint64_t* t) {
  // t = 2a - m, keeping the carry out of 2a and the borrow of the subtraction.
  uint64_t carry = 0;
  uint64_t borrow = 0;
  for (uint32_t j = 0; j < n; ++j) {
    uint64_t v = a[j];
    uint64_t twice = (v << 1) | carry;
    carry = v >> 63;
    u128 d = static_cast<u128>(twice) - m[j] - borrow;
    t[j] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  uint64_t keepTwice = 0 - (borrow & (carry ^ 1));  // 2a < m
  carry = 0;
  for (uint32_t j = 0; j < n; ++j) {
    uint64_t v = a[j];
    uint64_t twice = (v << 1) | carry;
    carry = v >> 63;
    uint64_t doubled = (twice & keepTwice) | (t[j] & ~keepTwice);
    a[j] = (doubled & mask) | (v & ~mask);
  }
}

}  // namespace wqbn
