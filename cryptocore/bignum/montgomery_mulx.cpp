// Montgomery products with MULX, ADCX and ADOX.
//
// Each step of the outer loop adds a * b[i] and then m * q to a window of
// the work limbs that slides up one limb per step, so nothing is shifted:
// after n steps the window's top n + 1 limbs hold the product, below 2m.
// A row keeps the low halves on the carry flag and the high halves on the
// overflow flag, so the two sums run side by side. The final subtraction is
// made by mask, like the portable kernels'.
#include "bignum/montgomery_mulx.h"

#include <cstring>

namespace wqbn {

namespace {

typedef unsigned __int128 u128;

// T[0..n] += src[0..n) * mult, the carry out added to T[n + 1]; n is a
// multiple of 4.
inline void AddMulRow(uint64_t* T, const uint64_t* src, uint64_t mult, uint64_t n) {
  uint64_t groups = n / 4;
  __asm__ volatile(
      "xor %%r8d, %%r8d\n\t"
      "1:\n\t"
      "mulx 0(%[s]), %%rax, %%r9\n\t"
      "adcx 0(%[t]), %%rax\n\t"
      "adox %%r8, %%rax\n\t"
      "mov %%rax, 0(%[t])\n\t"
      "mulx 8(%[s]), %%rax, %%r8\n\t"
      "adcx 8(%[t]), %%rax\n\t"
      "adox %%r9, %%rax\n\t"
      "mov %%rax, 8(%[t])\n\t"
      "mulx 16(%[s]), %%rax, %%r9\n\t"
      "adcx 16(%[t]), %%rax\n\t"
      "adox %%r8, %%rax\n\t"
      "mov %%rax, 16(%[t])\n\t"
      "mulx 24(%[s]), %%rax, %%r8\n\t"
      "adcx 24(%[t]), %%rax\n\t"
      "adox %%r9, %%rax\n\t"
      "mov %%rax, 24(%[t])\n\t"
      "lea 32(%[s]), %[s]\n\t"
      "lea 32(%[t]), %[t]\n\t"
      "lea -1(%[c]), %[c]\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      // T[n] += last high half + both carries; their carries go on up.
      "mov $0, %%r9d\n\t"
      "mov 0(%[t]), %%rax\n\t"
      "adcx %%r8, %%rax\n\t"
      "adox %%r9, %%rax\n\t"
      "mov %%rax, 0(%[t])\n\t"
      "mov 8(%[t]), %%rax\n\t"
      "adcx %%r9, %%rax\n\t"
      "adox %%r9, %%rax\n\t"
      "mov %%rax, 8(%[t])\n\t"
      : [t] "+r"(T), [s] "+r"(src), [c] "+c"(groups)
      : "d"(mult)
      : "rax", "r8", "r9", "cc", "memory");
}

// r = x + top 2^(64n) - m when that is not negative, else x; by mask.
inline void SubtractByMask(const uint64_t* x, uint64_t top, const uint64_t* m, uint32_t n, uint64_t* r) {
  uint64_t borrow = 0;
  for (uint32_t j = 0; j < n; ++j) {
    u128 d = static_cast<u128>(x[j]) - m[j] - borrow;
    r[j] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  const uint64_t keepX = 0 - (borrow & (top ^ 1));
  for (uint32_t j = 0; j < n; ++j) {
    r[j] = (x[j] & keepX) | (r[j] & ~keepX);
  }
}

// t holds 2n + 1 limbs: the window of step i is t[i .. i + n + 1].
__attribute__((target("bmi2,adx"))) void MulxMul(const uint64_t* a, const uint64_t* b, const uint64_t* m,
                                                 uint64_t n0, uint32_t n, uint64_t* r, uint64_t* t) {
  memset(t, 0, (2 * size_t{n} + 1) * sizeof(uint64_t));
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t* window = t + i;
    AddMulRow(window, a, b[i], n);
    AddMulRow(window, m, window[0] * n0, n);
  }
  SubtractByMask(t + n, t[2 * n], m, n, r);
}

__attribute__((target("bmi2,adx"))) void MulxSqr(const uint64_t* a, const uint64_t* m, uint64_t n0, uint32_t n,
                                                 uint64_t* r, uint64_t* t) {
  MulxMul(a, a, m, n0, n, r, t);
}

const Kernels kMulx = {MulxMul, MulxSqr};

}  // namespace

const Kernels* MulxKernelsFor(uint32_t n) { return n % 4 == 0 ? &kMulx : nullptr; }

}  // namespace wqbn
