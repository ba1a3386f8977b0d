// Montgomery products with MULX, ADCX and ADOX.
//
// Each step of the outer loop adds a * b[i] and m * q to a window of the
// work limbs that slides up one limb per step, so nothing is shifted: after
// n steps the window's top n + 1 limbs hold the product, below 2m. A row
// keeps the low halves on the carry flag and the high halves on the
// overflow flag, so the two sums run side by side; both rows of a step go
// through the window in one pass, four limbs at a time, and a square's
// reduction takes its rows two by two the same way. The final subtraction
// is made by mask, like the portable kernels'.
#include "bignum/montgomery_mulx.h"

#include <immintrin.h>

#include <cstring>

namespace wqbn {

namespace {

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

// Two rows through four limbs of T at the index: the first row (src times
// the word at byte k of %[k]) adds the four limbs of T on the carry flag
// and its high halves on the overflow flag into r8-r11; the second row
// (src at the displacements d0-d3, word at byte k) adds its low halves on
// the carry flag and its high halves on the overflow flag. Each row closes
// both flags into its carry register at the end of the four (r12, r13),
// so every limb of T is loaded and stored once; rax and rbx hold products.
#define WQ_MULX_ROW_A(src, k)              \
  "mov " k "(%[k]), %%rdx\n\t"            \
  "mulx 0(" src ",%[c],8), %%r8, %%rax\n\t"   \
  "adox %%r12, %%r8\n\t"                   \
  "adcx 0(%[t],%[c],8), %%r8\n\t"          \
  "mulx 8(" src ",%[c],8), %%r9, %%r12\n\t"   \
  "adox %%rax, %%r9\n\t"                   \
  "adcx 8(%[t],%[c],8), %%r9\n\t"          \
  "mulx 16(" src ",%[c],8), %%r10, %%rax\n\t" \
  "adox %%r12, %%r10\n\t"                  \
  "adcx 16(%[t],%[c],8), %%r10\n\t"        \
  "mulx 24(" src ",%[c],8), %%r11, %%r12\n\t" \
  "adox %%rax, %%r11\n\t"                  \
  "adcx 24(%[t],%[c],8), %%r11\n\t"        \
  "mov $0, %%ebx\n\t"                      \
  "adox %%rbx, %%r12\n\t"                  \
  "adcx %%rbx, %%r12\n\t"
#define WQ_MULX_ROW_B(src, d0, d1, d2, d3, k) \
  "mov " k "(%[k]), %%rdx\n\t"               \
  "mulx " d0 "(" src ",%[c],8), %%rbx, %%rax\n\t" \
  "adcx %%rbx, %%r8\n\t"                      \
  "adox %%r13, %%r8\n\t"                      \
  "mulx " d1 "(" src ",%[c],8), %%rbx, %%r13\n\t" \
  "adcx %%rbx, %%r9\n\t"                      \
  "adox %%rax, %%r9\n\t"                      \
  "mulx " d2 "(" src ",%[c],8), %%rbx, %%rax\n\t" \
  "adcx %%rbx, %%r10\n\t"                     \
  "adox %%r13, %%r10\n\t"                     \
  "mulx " d3 "(" src ",%[c],8), %%rbx, %%r13\n\t" \
  "adcx %%rbx, %%r11\n\t"                     \
  "adox %%rax, %%r11\n\t"                     \
  "mov $0, %%ebx\n\t"                         \
  "adox %%rbx, %%r13\n\t"                     \
  "adcx %%rbx, %%r13\n\t"
#define WQ_MULX_STORE                \
  "mov %%r8, 0(%[t],%[c],8)\n\t"   \
  "mov %%r9, 8(%[t],%[c],8)\n\t"   \
  "mov %%r10, 16(%[t],%[c],8)\n\t" \
  "mov %%r11, 24(%[t],%[c],8)\n\t"

// One step of a product, both rows in one pass: T[0..n] += a * b + m * q,
// q = (T[0] + a[0] b) n0 making T[0] zero, the carry out of T[n] added to
// T[n + 1]; k holds b, then room for q, then n0; n is a multiple of 4.
inline void MulStep(uint64_t* T, const uint64_t* a, const uint64_t* m, uint64_t* k, uint64_t n) {
  T += n;
  a += n;
  m += n;
  uint64_t index = 0 - n;
  __asm__ volatile(
      "xor %%r12d, %%r12d\n\t"
      "xor %%r13d, %%r13d\n\t"
      // The first four limbs: q from the first limb of the row of a.
      WQ_MULX_ROW_A("%[a]", "0")
      "mov %%r8, %%rdx\n\t"
      "imul 16(%[k]), %%rdx\n\t"
      "mov %%rdx, 8(%[k])\n\t"
      "xor %%ebx, %%ebx\n\t"  // clears both flags after imul
      WQ_MULX_ROW_B("%[m]", "0", "8", "16", "24", "8")
      WQ_MULX_STORE
      // The index rising to zero leaves both flags clear until the end.
      "add $4, %[c]\n\t"
      "jz 2f\n\t"
      "1:\n\t"
      WQ_MULX_ROW_A("%[a]", "0")
      WQ_MULX_ROW_B("%[m]", "0", "8", "16", "24", "8")
      WQ_MULX_STORE
      "add $4, %[c]\n\t"
      "jnz 1b\n\t"
      "2:\n\t"
      // T[n] += both carries; what they carry goes to T[n + 1].
      "mov 0(%[t]), %%r8\n\t"
      "xor %%r9d, %%r9d\n\t"
      "add %%r12, %%r8\n\t"
      "adc $0, %%r9\n\t"
      "add %%r13, %%r8\n\t"
      "adc $0, %%r9\n\t"
      "mov %%r8, 0(%[t])\n\t"
      "add %%r9, 8(%[t])\n\t"
      : [t] "+r"(T), [a] "+r"(a), [m] "+r"(m), [c] "+r"(index)
      : [k] "r"(k)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "cc", "memory");
}

// Two rows of a reduction in one pass: T[0..n+1] += m q0 + m q1 2^64 + top
// 2^(64n), q0 = T[0] n0 making T[0] zero, q1 making T[1] zero after the
// first row; returns the carry out of T[n + 1]. k has room for q0 and q1,
// then holds n0; n is a multiple of 4. The second row lags one limb behind
// the first, so its first four limbs take three products.
inline uint64_t ReduceStep2(uint64_t* T, const uint64_t* m, uint64_t* k, uint64_t n, uint64_t top) {
  T += n;
  m += n;
  uint64_t index = 0 - n;
  __asm__ volatile(
      "xor %%r12d, %%r12d\n\t"
      "xor %%r13d, %%r13d\n\t"
      "mov 0(%[t],%[c],8), %%rdx\n\t"
      "imul 16(%[k]), %%rdx\n\t"
      "mov %%rdx, 0(%[k])\n\t"
      "xor %%ebx, %%ebx\n\t"
      WQ_MULX_ROW_A("%[m]", "0")
      "mov %%r9, %%rdx\n\t"
      "imul 16(%[k]), %%rdx\n\t"
      "mov %%rdx, 8(%[k])\n\t"
      "xor %%ebx, %%ebx\n\t"
      "mulx 0(%[m],%[c],8), %%rbx, %%rax\n\t"
      "adcx %%rbx, %%r9\n\t"
      "mulx 8(%[m],%[c],8), %%rbx, %%r13\n\t"
      "adcx %%rbx, %%r10\n\t"
      "adox %%rax, %%r10\n\t"
      "mulx 16(%[m],%[c],8), %%rbx, %%rax\n\t"
      "adcx %%rbx, %%r11\n\t"
      "adox %%r13, %%r11\n\t"
      "mov %%rax, %%r13\n\t"
      "mov $0, %%ebx\n\t"
      "adox %%rbx, %%r13\n\t"
      "adcx %%rbx, %%r13\n\t"
      WQ_MULX_STORE
      "add $4, %[c]\n\t"
      "jz 2f\n\t"
      "1:\n\t"
      WQ_MULX_ROW_A("%[m]", "0")
      WQ_MULX_ROW_B("%[m]", "-8", "0", "8", "16", "8")
      WQ_MULX_STORE
      "add $4, %[c]\n\t"
      "jnz 1b\n\t"
      "2:\n\t"
      // T[n] += both carries, the top and the low half of m[n - 1] q1;
      // T[n + 1] += its high half and what T[n] carries. Two rows may
      // carry 2 out of T[n + 1]; the next pass adds it like any top.
      "mulx -8(%[m]), %%rbx, %%rax\n\t"
      "mov 0(%[t]), %%r8\n\t"
      "xor %%r9d, %%r9d\n\t"
      "add %%r12, %%r8\n\t"
      "adc $0, %%r9\n\t"
      "add %%r13, %%r8\n\t"
      "adc $0, %%r9\n\t"
      "add %%rbx, %%r8\n\t"
      "adc $0, %%r9\n\t"
      "add %[top], %%r8\n\t"
      "adc $0, %%r9\n\t"
      "mov %%r8, 0(%[t])\n\t"
      "xor %k[top], %k[top]\n\t"
      "add %%r9, %%rax\n\t"
      "adc $0, %[top]\n\t"
      "add %%rax, 8(%[t])\n\t"
      "adc $0, %[top]\n\t"
      : [t] "+r"(T), [m] "+r"(m), [c] "+r"(index), [top] "+r"(top)
      : [k] "r"(k)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "cc", "memory");
  return top;
}

#undef WQ_MULX_ROW_A
#undef WQ_MULX_ROW_B
#undef WQ_MULX_STORE

// r = x + top 2^(64n) - m when that is not negative, else x; by mask.
inline void SubtractByMask(const uint64_t* x, uint64_t top, const uint64_t* m, uint32_t n, uint64_t* r) {
  unsigned char borrow = 0;
  for (uint32_t j = 0; j < n; ++j) {
    unsigned long long d;
    borrow = _subborrow_u64(borrow, x[j], m[j], &d);
    r[j] = d;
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
  uint64_t consts[K][3];  // b[i], q, n0 of each product
  for (int k = 0; k < K; ++k) {
    consts[k][2] = task[k].n0;
  }
  for (uint32_t i = 0; i < n; ++i) {
    for (int k = 0; k < K; ++k) {
      consts[k][0] = task[k].b[i];
      MulStep(task[k].t + i, task[k].a, task[k].m, consts[k], n);
    }
  }
  for (int k = 0; k < K; ++k) {
    SubtractByMask(task[k].t + n, task[k].t[2 * n], task[k].m, n, task[k].r);
  }
}

// t = 2t + the squares of a's limbs, t holding the cross products: each
// limb added to itself on the carry flag (the doubling, the top bit of one
// limb carried into the next), the squares on the overflow flag; n even.
inline void DoubleAddSquares(const uint64_t* a, uint64_t n, uint64_t* t) {
  uint64_t count = n / 2;
  __asm__ volatile(
      "xor %%r8d, %%r8d\n\t"
      "1:\n\t"
      "mov 0(%[a]), %%rdx\n\t"
      "mulx %%rdx, %%rax, %%rbx\n\t"
      "mov 0(%[t]), %%r8\n\t"
      "mov 8(%[t]), %%r9\n\t"
      "adcx %%r8, %%r8\n\t"
      "adcx %%r9, %%r9\n\t"
      "adox %%rax, %%r8\n\t"
      "adox %%rbx, %%r9\n\t"
      "mov %%r8, 0(%[t])\n\t"
      "mov %%r9, 8(%[t])\n\t"
      "mov 8(%[a]), %%rdx\n\t"
      "mulx %%rdx, %%rax, %%rbx\n\t"
      "mov 16(%[t]), %%r8\n\t"
      "mov 24(%[t]), %%r9\n\t"
      "adcx %%r8, %%r8\n\t"
      "adcx %%r9, %%r9\n\t"
      "adox %%rax, %%r8\n\t"
      "adox %%rbx, %%r9\n\t"
      "mov %%r8, 16(%[t])\n\t"
      "mov %%r9, 24(%[t])\n\t"
      "lea 16(%[a]), %[a]\n\t"
      "lea 32(%[t]), %[t]\n\t"
      "lea -1(%[c]), %[c]\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      : [a] "+r"(a), [t] "+r"(t), [c] "+c"(count)
      :
      : "rax", "rbx", "rdx", "r8", "r9", "cc", "memory");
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
  uint64_t consts[K][3];  // q0, q1, n0 of each reduction
  for (int k = 0; k < K; ++k) {
    consts[k][2] = task[k].n0;
  }
  for (uint32_t i = 0; i < n; i += 2) {
    for (int k = 0; k < K; ++k) {
      top[k] = ReduceStep2(task[k].t + i, task[k].m, consts[k], n, top[k]);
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
