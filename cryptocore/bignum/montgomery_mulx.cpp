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
  // Both pointers at the end, the index rising to zero: the loop steps
  // without touching the flags.
  T += n;
  src += n;
  uint64_t index = 0 - n;
  __asm__ volatile(
      "xor %%r8d, %%r8d\n\t"
      "1:\n\t"
      "mulx 0(%[s],%[c],8), %%rax, %%r9\n\t"
      "adcx 0(%[t],%[c],8), %%rax\n\t"
      "adox %%r8, %%rax\n\t"
      "mov %%rax, 0(%[t],%[c],8)\n\t"
      "mulx 8(%[s],%[c],8), %%rax, %%r8\n\t"
      "adcx 8(%[t],%[c],8), %%rax\n\t"
      "adox %%r9, %%rax\n\t"
      "mov %%rax, 8(%[t],%[c],8)\n\t"
      "mulx 16(%[s],%[c],8), %%rax, %%r9\n\t"
      "adcx 16(%[t],%[c],8), %%rax\n\t"
      "adox %%r8, %%rax\n\t"
      "mov %%rax, 16(%[t],%[c],8)\n\t"
      "mulx 24(%[s],%[c],8), %%rax, %%r8\n\t"
      "adcx 24(%[t],%[c],8), %%rax\n\t"
      "adox %%r9, %%rax\n\t"
      "mov %%rax, 24(%[t],%[c],8)\n\t"
      "lea 4(%[c]), %[c]\n\t"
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
      : [t] "+r"(T), [s] "+r"(src), [c] "+c"(index)
      : "d"(mult)
      : "rax", "r8", "r9", "cc", "memory");
}

// T[0..n) += src[0..n) * mult and T[n] += the carry out plus carryIn;
// returns the carry out of T[n] (n a multiple of 4).
inline uint64_t AddMulRowCarry(uint64_t* T, const uint64_t* src, uint64_t mult, uint64_t n, uint64_t carryIn) {
  T += n;
  src += n;
  uint64_t index = 0 - n;
  uint64_t out = carryIn;
  __asm__ volatile(
      "xor %%r8d, %%r8d\n\t"
      "1:\n\t"
      "mulx 0(%[s],%[c],8), %%rax, %%r9\n\t"
      "adcx 0(%[t],%[c],8), %%rax\n\t"
      "adox %%r8, %%rax\n\t"
      "mov %%rax, 0(%[t],%[c],8)\n\t"
      "mulx 8(%[s],%[c],8), %%rax, %%r8\n\t"
      "adcx 8(%[t],%[c],8), %%rax\n\t"
      "adox %%r9, %%rax\n\t"
      "mov %%rax, 8(%[t],%[c],8)\n\t"
      "mulx 16(%[s],%[c],8), %%rax, %%r9\n\t"
      "adcx 16(%[t],%[c],8), %%rax\n\t"
      "adox %%r8, %%rax\n\t"
      "mov %%rax, 16(%[t],%[c],8)\n\t"
      "mulx 24(%[s],%[c],8), %%rax, %%r8\n\t"
      "adcx 24(%[t],%[c],8), %%rax\n\t"
      "adox %%r9, %%rax\n\t"
      "mov %%rax, 24(%[t],%[c],8)\n\t"
      "lea 4(%[c]), %[c]\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      // T[n] += last high half, both carries and the carry in; the
      // carries out of it are summed.
      "mov $0, %%r9d\n\t"
      "mov 0(%[t]), %%rax\n\t"
      "adcx %%r8, %%rax\n\t"
      "adox %%r9, %%rax\n\t"
      "mov $0, %%r8d\n\t"
      "adcx %%r9, %%r8\n\t"
      "mov $0, %%r9d\n\t"
      "adox %%r9, %%r8\n\t"
      "add %[o], %%rax\n\t"
      "adc $0, %%r8\n\t"
      "mov %%rax, 0(%[t])\n\t"
      "mov %%r8, %[o]\n\t"
      : [t] "+r"(T), [s] "+r"(src), [c] "+c"(index), [o] "+r"(out)
      : "d"(mult)
      : "rax", "r8", "r9", "cc", "memory");
  return out;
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

// K products at once, the rows of each in turn: a row waits on the row
// before it, and the other product's row fills the wait.
template <int K>
__attribute__((target("bmi2,adx"))) void MulRows(const LimbTask* task, uint32_t n) {
  for (int k = 0; k < K; ++k) {
    memset(task[k].t, 0, (2 * size_t{n} + 1) * sizeof(uint64_t));
  }
  for (uint32_t i = 0; i < n; ++i) {
    for (int k = 0; k < K; ++k) {
      uint64_t* window = task[k].t + i;
      AddMulRow(window, task[k].a, task[k].b[i], n);
      AddMulRow(window, task[k].m, window[0] * task[k].n0, n);
    }
  }
  for (int k = 0; k < K; ++k) {
    SubtractByMask(task[k].t + n, task[k].t[2 * n], task[k].m, n, task[k].r);
  }
}

// t = 2t + the squares of a's limbs, t holding the cross products.
void DoubleAddSquares(const uint64_t* a, uint32_t n, uint64_t* t) {
  uint64_t shifted = 0;
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const u128 sq = static_cast<u128>(a[i]) * a[i];
    const uint64_t lo = t[2 * i];
    const uint64_t hi = t[2 * i + 1];
    const u128 sumLo = static_cast<u128>((lo << 1) | shifted) + static_cast<uint64_t>(sq) + carry;
    const u128 sumHi = static_cast<u128>((hi << 1) | (lo >> 63)) + static_cast<uint64_t>(sq >> 64) +
                       static_cast<uint64_t>(sumLo >> 64);
    shifted = hi >> 63;
    t[2 * i] = static_cast<uint64_t>(sumLo);
    t[2 * i + 1] = static_cast<uint64_t>(sumHi);
    carry = static_cast<uint64_t>(sumHi >> 64);
  }
}

// The squares of K numbers: each cross product once, then doubled, plus
// the squares of the limbs; then n reduction rows. b is not read.
template <int K>
__attribute__((target("bmi2,adx"))) void SqrRows(const LimbTask* task, uint32_t n) {
  for (int k = 0; k < K; ++k) {
    memset(task[k].t, 0, (2 * size_t{n} + 1) * sizeof(uint64_t));
    // a with its limbs up to the current row's cleared
    memcpy(task[k].t + 2 * n + 1, task[k].a, n * sizeof(uint64_t));
  }
  // Row i adds a[i] a[j] for j > i at t[i + j]; it starts at the multiple
  // of 4 at or below i + 1, the limbs below i + 1 of z being zero. What it
  // carries lands in t[i + n + 1], which no row has reached yet.
  for (uint32_t i = 0; i + 1 < n; ++i) {
    const uint32_t from = (i + 1) & ~3u;
    for (int k = 0; k < K; ++k) {
      uint64_t* z = task[k].t + 2 * n + 1;
      z[i] = 0;
      AddMulRow(task[k].t + i + from, z + from, task[k].a[i], n - from);
    }
  }
  uint64_t top[K];
  for (int k = 0; k < K; ++k) {
    DoubleAddSquares(task[k].a, n, task[k].t);
    top[k] = 0;
  }
  for (uint32_t i = 0; i < n; ++i) {
    for (int k = 0; k < K; ++k) {
      uint64_t* t = task[k].t;
      top[k] = AddMulRowCarry(t + i, task[k].m, t[i] * task[k].n0, n, top[k]);
    }
  }
  for (int k = 0; k < K; ++k) {
    SubtractByMask(task[k].t + n, top[k], task[k].m, n, task[k].r);
  }
}

void MulxMul(const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t n0, uint32_t n, uint64_t* r,
             uint64_t* t) {
  const LimbTask task{a, b, m, n0, r, t};
  MulRows<1>(&task, n);
}

void MulxSqr(const uint64_t* a, const uint64_t* m, uint64_t n0, uint32_t n, uint64_t* r, uint64_t* t) {
  const LimbTask task{a, a, m, n0, r, t};
  SqrRows<1>(&task, n);
}

const Kernels kMulx = {MulxMul, MulxSqr};

}  // namespace

const Kernels* MulxKernelsFor(uint32_t n) { return n % 4 == 0 ? &kMulx : nullptr; }

void MulxMulPair(const LimbTask* tasks, uint32_t n) { MulRows<2>(tasks, n); }

void MulxSqrPair(const LimbTask* tasks, uint32_t n) { SqrRows<2>(tasks, n); }

}  // namespace wqbn
