// Montgomery multiplication and exponentiation over 64-bit limbs.
//
// Products are computed in full and then reduced (REDC); the final
// subtraction of every reduction is done with masks, and secret exponents
// are walked in fixed windows whose table entries are read by scanning the
// whole table, so the sequence of operations and memory accesses does not
// depend on the exponent's bits.
#include "bignum/montgomery.h"

#include <cstring>

#include "bignum/bignum_internal.h"
#include "bignum/montgomery_ifma.h"
#include "bignum/montgomery_kernels.h"
#include "bignum/montgomery_mulx.h"
#include "bignum/montgomery_walk.h"

namespace wqbn {

namespace {

// The work space of one walk over numbers of n limbs: t (3n + 1 limbs) for
// the engine's products, then acc, base and sel of n limbs each and a table
// of `entries` numbers; all null when it could not be allocated.
struct WalkSpace {
  WalkSpace(const MontContext* mc, uint32_t entries)
      : mem(mc->ctx, size_t{3 * mc->limbs + 1} + 3 * size_t{mc->limbs} + size_t{entries} * mc->limbs),
        t(mem.get()),
        acc(t != nullptr ? t + 3 * mc->limbs + 1 : nullptr),
        base(acc != nullptr ? acc + mc->limbs : nullptr),
        sel(base != nullptr ? base + mc->limbs : nullptr),
        table(sel != nullptr ? sel + mc->limbs : nullptr) {}
  Workspace mem;
  uint64_t* const t;
  uint64_t* const acc;
  uint64_t* const base;
  uint64_t* const sel;
  uint64_t* const table;
};

// out = acc / R mod m: a product with 1, which sel (n limbs) is made into.
template <class Engine>
void LeaveMontgomery(Engine& eng, const uint64_t* acc, uint64_t* sel, uint32_t n, uint64_t* out) {
  memset(sel, 0, n * sizeof(uint64_t));
  sel[0] = 1;
  eng.Mul(acc, sel, out);
}

// value mod m as limbs, value = 2^bits.
WQCC_Status PowerOfTwoMod(const WQCC_Allocator* ctx, uint32_t bits, const WQCC_BigNum* m, uint64_t* limbs,
                          uint32_t n) {
  WQCC_BigNum* p = WQCC_BnCreate(ctx, bits + 1);
  WQCC_BigNum* r = WQCC_BnCreate(ctx, 32 * m->length);
  WQCC_Status st = WQCC_MEM;
  if (p != nullptr && r != nullptr) {
    memset(p->words, 0, sizeof(uint32_t) * size_t{p->capacity});
    p->words[bits / 32] = 1u << (bits % 32);
    p->length = bits / 32 + 1;
    st = WQCC_BnModAlloc(ctx, p, m, r);
    if (st == WQCC_OK) {
      WordsToLimbs(r->words, r->length, limbs, n);
    }
  }
  WQCC_BnFree(ctx, p);
  WQCC_BnFreeSecret(ctx, r);  // a power of two modulo a prime tells the prime
  return st;
}

// The engine of 64-bit limbs with the portable or CPU-specific kernels.
class LimbEngine {
 public:
  LimbEngine(const MontContext* mc, uint64_t* t) : mc_(mc), k_(KernelsFor(mc->limbs)), t_(t) {}
  uint32_t Size() const { return mc_->limbs; }
  void Mul(const uint64_t* a, const uint64_t* b, uint64_t* r) { k_.mul(a, b, mc_->m, mc_->n0, mc_->limbs, r, t_); }
  void Sqr(const uint64_t* a, uint64_t* r) { k_.sqr(a, mc_->m, mc_->n0, mc_->limbs, r, t_); }
  void Select(const uint64_t* table, uint32_t entries, uint32_t index, uint64_t* out) {
    SelectEntry(table, entries, mc_->limbs, index, out);
  }

 private:
  const MontContext* mc_;
  const Kernels& k_;
  uint64_t* t_;
};

// Two moduli of the same limb count on the MULX kernels, every product of
// one made beside the matching product of the other.
class LimbPairEngine {
 public:
  LimbPairEngine(const MontContext* mc0, const MontContext* mc1, uint64_t* t0, uint64_t* t1)
      : mc0_(mc0), mc1_(mc1), t0_(t0), t1_(t1) {}
  uint32_t Size() const { return mc0_->limbs; }
  void Mul2(const uint64_t* a0, const uint64_t* b0, uint64_t* r0, const uint64_t* a1, const uint64_t* b1,
            uint64_t* r1) {
    const LimbTask tasks[2] = {{a0, b0, mc0_->m, mc0_->n0, r0, t0_}, {a1, b1, mc1_->m, mc1_->n0, r1, t1_}};
    MulxMulPair(tasks, mc0_->limbs);
  }
  void Sqr2(const uint64_t* a0, uint64_t* r0, const uint64_t* a1, uint64_t* r1) {
    const LimbTask tasks[2] = {{a0, a0, mc0_->m, mc0_->n0, r0, t0_}, {a1, a1, mc1_->m, mc1_->n0, r1, t1_}};
    MulxSqrPair(tasks, mc0_->limbs);
  }
  void Select(const uint64_t* table, uint32_t entries, uint32_t index, uint64_t* out) {
    SelectEntry(table, entries, mc0_->limbs, index, out);
  }

 private:
  const MontContext* mc0_;
  const MontContext* mc1_;
  uint64_t* t0_;
  uint64_t* t1_;
};

bool LimbsPairable(const MontContext* mc0, const MontContext* mc1) {
  return mc0->ifma == nullptr && mc1->ifma == nullptr && mc0->limbs == mc1->limbs &&
         CurrentMontPath() >= MontPath::kMulx && MulxKernelsFor(mc0->limbs) != nullptr;
}

// Both exponentiations of MontExpSecretPairLimbs in one walk over limbs.
WQCC_Status LimbExpSecretPair(const MontContext* const mc[2], const uint64_t* const x[2],
                              const WQCC_BigNum* const e[2], uint64_t* const out[2]) {
  const uint32_t n = mc[0]->limbs;
  const uint32_t longer = e[0]->length > e[1]->length ? e[0]->length : e[1]->length;
  const uint32_t width = WindowWidth(32 * longer);
  const uint32_t entries = 1u << width;
  // Per half: t (3n + 1 limbs), acc, base, sel and the table.
  const size_t half = size_t{3 * n + 1} + (3 + size_t{entries}) * n;
  Workspace ws(mc[0]->ctx, 2 * half);
  if (ws.get() == nullptr) {
    return WQCC_MEM;
  }
  PairWalk w;
  uint64_t* t[2];
  for (int k = 0; k < 2; ++k) {
    t[k] = ws.get() + k * half;
    w.acc[k] = t[k] + 3 * n + 1;
    uint64_t* base = w.acc[k] + n;
    w.base[k] = base;
    w.sel[k] = base + n;
    w.table[k] = base + 2 * n;
    w.one[k] = mc[k]->one;
    w.e[k] = e[k];
    LimbEngine eng(mc[k], t[k]);
    eng.Mul(x[k], mc[k]->rr, base);
  }
  LimbPairEngine pair(mc[0], mc[1], t[0], t[1]);
  WalkFixedWindowPair(pair, w, width);
  for (int k = 0; k < 2; ++k) {
    LimbEngine eng(mc[k], t[k]);
    LeaveMontgomery(eng, w.acc[k], w.sel[k], n, out[k]);
  }
  return WQCC_OK;
}

// out = x^e mod m over limbs in the constant-time walk, x below m.
WQCC_Status LimbExpSecret(const MontContext* mc, const uint64_t* x, const WQCC_BigNum* e, uint64_t* out) {
  const uint32_t n = mc->limbs;
  const uint32_t width = WindowWidth(32 * e->length);
  const uint32_t entries = 1u << width;
  WalkSpace w(mc, entries);
  if (w.t == nullptr) {
    return WQCC_MEM;
  }
  LimbEngine eng(mc, w.t);
  eng.Mul(x, mc->rr, w.base);
  WalkFixedWindow(eng, mc->one, w.base, e, width, w.table, w.sel, w.acc);
  LeaveMontgomery(eng, w.acc, w.sel, n, out);
  return WQCC_OK;
}

WQCC_Status ExpSecretLimbs(const MontContext* mc, const uint64_t* x, const WQCC_BigNum* e, uint64_t* out) {
  return mc->ifma != nullptr ? IfmaExpSecretLimbs(mc, x, e, out) : LimbExpSecret(mc, x, e, out);
}

bool ValidSecretPair(const MontContext* const mc[2], const void* const x[2], const WQCC_BigNum* const e[2],
                     const void* const out[2]) {
  for (int k = 0; k < 2; ++k) {
    if (mc[k] == nullptr || x[k] == nullptr || e[k] == nullptr || out[k] == nullptr || e[k]->length == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

WQCC_Status PowerOfTwoModNumber(const WQCC_Allocator* ctx, uint32_t bits, const WQCC_BigNum* m, WQCC_BigNum** out) {
  WQCC_BigNum* p = WQCC_BnCreate(ctx, bits + 1);
  WQCC_BigNum* r = WQCC_BnCreate(ctx, 32 * m->length);
  WQCC_Status st = WQCC_MEM;
  if (p != nullptr && r != nullptr) {
    p->words[bits / 32] = 1u << (bits % 32);
    p->length = bits / 32 + 1;
    st = WQCC_BnModAlloc(ctx, p, m, r);
  }
  WQCC_BnFree(ctx, p);
  if (st != WQCC_OK) {
    WQCC_BnFreeSecret(ctx, r);
    return st;
  }
  *out = r;
  return WQCC_OK;
}

WQCC_Status MontCreate(const WQCC_Allocator* ctx, const WQCC_BigNum* m, MontContext** out) {
  if (m == nullptr || out == nullptr || m->length == 0 || (m->words[0] & 1) == 0 ||
      WQCC_BnCompareWord(m, 1) == 0) {
    return WQCC_ARG;
  }
  uint32_t n = (m->length + 1) / 2;
  size_t bytes = sizeof(MontContext) + 3 * size_t{n} * sizeof(uint64_t);
  auto* mc = static_cast<MontContext*>(WQCC_Alloc(ctx, bytes));
  if (mc == nullptr) {
    return WQCC_MEM;
  }
  auto* limbs = reinterpret_cast<uint64_t*>(mc + 1);
  mc->ctx = ctx;
  mc->limbs = n;
  mc->words = m->length;
  mc->m = limbs;
  mc->rr = limbs + n;
  mc->one = limbs + 2 * n;
  mc->ifma = nullptr;
  WordsToLimbs(m->words, m->length, mc->m, n);
  // Newton's iteration doubles the correct low bits: 3, 6, 12, 24, 48, 96.
  uint64_t inv = mc->m[0];
  for (int i = 0; i < 5; ++i) {
    inv *= 2 - mc->m[0] * inv;
  }
  mc->n0 = 0 - inv;
  WQCC_Status st = PowerOfTwoMod(ctx, 64 * n, m, mc->one, n);
  if (st == WQCC_OK) {
    st = PowerOfTwoMod(ctx, 128 * n, m, mc->rr, n);
  }
  if (st == WQCC_OK && IfmaUsable(m)) {
    st = IfmaCreate(ctx, m, mc->n0, &mc->ifma);
  }
  if (st != WQCC_OK) {
    MontFree(mc);
    return st;
  }
  *out = mc;
  return WQCC_OK;
}

void MontFree(MontContext* mont) {
  if (mont == nullptr) {
    return;
  }
  const WQCC_Allocator* ctx = mont->ctx;
  IfmaFree(ctx, mont->ifma);
  // A prime of an RSA key is a modulus here: wipe it all.
  WQCC_WipeAndVerify(mont, sizeof(MontContext) + 3 * size_t{mont->limbs} * sizeof(uint64_t));
  WQCC_Free(ctx, mont);
}

WQCC_Status MontExp(const MontContext* mc, const WQCC_BigNum* x, const WQCC_BigNum* e, WQCC_BigNum* out,
                    ExpMode mode) {
  if (mc == nullptr || x == nullptr || e == nullptr || out == nullptr || e->length == 0) {
    return WQCC_ARG;
  }
  if (out->capacity < mc->words) {
    return WQCC_OVER;
  }
  const bool shortPublic = mode == ExpMode::kAuto && WQCC_BnBitLength(e) <= 65;
  if (mc->ifma != nullptr) {
    return IfmaExp(mc, x, e, shortPublic, out);
  }
  const uint32_t n = mc->limbs;
  const bool baseTwo = x->length == 1 && x->words[0] == 2;
  const uint32_t width = WindowWidth(32 * e->length);
  const uint32_t entries = (baseTwo || shortPublic) ? 0 : (1u << width);

  WalkSpace w(mc, entries);
  if (w.t == nullptr) {
    return WQCC_MEM;
  }
  uint64_t* acc = w.acc;
  uint64_t* base = w.base;
  uint64_t* sel = w.sel;
  LimbEngine eng(mc, w.t);

  WordsToLimbs(x->words, x->length, sel, n);
  eng.Mul(sel, mc->rr, base);  // base in Montgomery form

  if (baseTwo) {
    // Square, then double when the bit is set: the doubling is always
    // computed and kept by mask.
    memcpy(acc, mc->one, n * sizeof(uint64_t));
    for (uint32_t bit = 32 * e->length; bit-- > 0;) {
      eng.Sqr(acc, acc);
      uint64_t b = (e->words[bit / 32] >> (bit % 32)) & 1;
      ModDoubleMasked(acc, mc->m, n, 0 - b, sel);
    }
  } else if (shortPublic) {
    WalkPublic(eng, base, e, acc);
  } else {
    WalkFixedWindow(eng, mc->one, base, e, width, w.table, sel, acc);
  }
  LeaveMontgomery(eng, acc, sel, n, acc);
  LimbsToNumber(acc, n, out);
  return WQCC_OK;
}

WQCC_Status MontExpSecretPairLimbs(const MontContext* const mc[2], const uint64_t* const x[2],
                                   const WQCC_BigNum* const e[2], uint64_t* const out[2]) {
  const void* const xs[2] = {x[0], x[1]};
  const void* const outs[2] = {out[0], out[1]};
  if (!ValidSecretPair(mc, xs, e, outs)) {
    return WQCC_ARG;
  }
  if (IfmaPairable(mc[0], mc[1])) {
    return IfmaExpSecretPair(mc, x, e, out);
  }
  if (LimbsPairable(mc[0], mc[1])) {
    return LimbExpSecretPair(mc, x, e, out);
  }
  WQCC_Status st = ExpSecretLimbs(mc[0], x[0], e[0], out[0]);
  if (st == WQCC_OK) {
    st = ExpSecretLimbs(mc[1], x[1], e[1], out[1]);
  }
  return st;
}

WQCC_Status MontExpSecretPair(const MontContext* const mc[2], const WQCC_BigNum* const x[2],
                              const WQCC_BigNum* const e[2], WQCC_BigNum* const out[2]) {
  const void* const xs[2] = {x[0], x[1]};
  const void* const outs[2] = {out[0], out[1]};
  if (!ValidSecretPair(mc, xs, e, outs)) {
    return WQCC_ARG;
  }
  for (int k = 0; k < 2; ++k) {
    if (out[k]->capacity < mc[k]->words) {
      return WQCC_OVER;
    }
  }
  // x and the results as limbs: n0 + n1 limbs each.
  const uint32_t n0 = mc[0]->limbs;
  const uint32_t n1 = mc[1]->limbs;
  Workspace ws(mc[0]->ctx, 2 * (size_t{n0} + n1));
  if (ws.get() == nullptr) {
    return WQCC_MEM;
  }
  uint64_t* const xl[2] = {ws.get(), ws.get() + n0};
  uint64_t* const rl[2] = {ws.get() + n0 + n1, ws.get() + 2 * n0 + n1};
  for (int k = 0; k < 2; ++k) {
    WordsToLimbs(x[k]->words, x[k]->length, xl[k], mc[k]->limbs);
  }
  const uint64_t* const xc[2] = {xl[0], xl[1]};
  WQCC_Status st = MontExpSecretPairLimbs(mc, xc, e, rl);
  if (st == WQCC_OK) {
    LimbsToNumber(rl[0], n0, out[0]);
    LimbsToNumber(rl[1], n1, out[1]);
  }
  return st;
}

}  // namespace wqbn
