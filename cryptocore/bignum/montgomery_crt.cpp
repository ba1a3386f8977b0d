// The private exponentiation by the two primes, over limbs.
//
// Everything around the two exponentiations is as constant in time as they
// are: x is reduced modulo each prime by Montgomery products (a product
// with one factor below m and the other below R is below 2m before its
// final subtraction, so any limbs may enter), the difference of the halves
// is corrected by a masked addition, and the recombination y = m2 + h q is
// a schoolbook product of fixed lengths. No division, no comparison.
#include <cstring>

#include "bignum/montgomery.h"
#include "bignum/montgomery_kernels.h"
#include "bignum/montgomery_walk.h"

namespace wqbn {

namespace {

typedef unsigned __int128 u128;

// Products modulo one prime through the kernels of its limb count.
class Residues {
 public:
  Residues(const MontContext* mc, uint64_t* t) : mc_(mc), k_(KernelsFor(mc->limbs)), t_(t) {}
  uint32_t Size() const { return mc_->limbs; }
  // r = a b / R mod m: a below R, b below m, or the other way round.
  void Mul(const uint64_t* a, const uint64_t* b, uint64_t* r) const {
    k_.mul(a, b, mc_->m, mc_->n0, mc_->limbs, r, t_);
  }

  // r = a - b mod m for a and b below m: the modulus is added back by mask.
  void Sub(const uint64_t* a, const uint64_t* b, uint64_t* r) const {
    const uint32_t n = mc_->limbs;
    uint64_t borrow = 0;
    for (uint32_t j = 0; j < n; ++j) {
      const u128 d = static_cast<u128>(a[j]) - b[j] - borrow;
      r[j] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    const uint64_t mask = 0 - borrow;
    uint64_t carry = 0;
    for (uint32_t j = 0; j < n; ++j) {
      const u128 s = static_cast<u128>(r[j]) + (mc_->m[j] & mask) + carry;
      r[j] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
  }

  // r = a + b mod m for a and b below m; s holds n limbs of work.
  void Add(const uint64_t* a, const uint64_t* b, uint64_t* r, uint64_t* s) const {
    const uint32_t n = mc_->limbs;
    uint64_t carry = 0;
    for (uint32_t j = 0; j < n; ++j) {
      const u128 v = static_cast<u128>(a[j]) + b[j] + carry;
      s[j] = static_cast<uint64_t>(v);
      carry = static_cast<uint64_t>(v >> 64);
    }
    uint64_t borrow = 0;
    for (uint32_t j = 0; j < n; ++j) {
      const u128 d = static_cast<u128>(s[j]) - mc_->m[j] - borrow;
      r[j] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    const uint64_t keepSum = 0 - (borrow & (carry ^ 1));  // a + b < m
    for (uint32_t j = 0; j < n; ++j) {
      r[j] = (s[j] & keepSum) | (r[j] & ~keepSum);
    }
  }

  // r = x R mod m for x of count limbs (count > 0), Horner's rule over
  // pieces of n limbs from the top; c holds n limbs of work, s n more.
  void ToMontgomery(const uint64_t* x, uint32_t count, uint64_t* r, uint64_t* c, uint64_t* s) const {
    const uint32_t n = mc_->limbs;
    const uint32_t pieces = (count + n - 1) / n;
    const uint32_t top = (pieces - 1) * n;
    memset(c, 0, n * sizeof(uint64_t));
    memcpy(c, x + top, (count - top) * sizeof(uint64_t));
    Mul(c, mc_->rr, r);
    for (uint32_t k = pieces - 1; k-- > 0;) {
      Mul(r, mc_->rr, r);              // (value so far) R^2
      Mul(x + size_t{k} * n, mc_->rr, c);  // the next piece, R
      Add(r, c, r, s);
    }
  }

 private:
  const MontContext* mc_;
  const Kernels& k_;
  uint64_t* t_;
};

// y = h q + m2: h of hn limbs, q and m2 of qn limbs, y of hn + qn limbs;
// the sum must fit.
void MulAdd(const uint64_t* h, uint32_t hn, const uint64_t* q, const uint64_t* m2, uint32_t qn, uint64_t* y) {
  memset(y, 0, (size_t{hn} + qn) * sizeof(uint64_t));
  for (uint32_t i = 0; i < hn; ++i) {
    uint64_t c = 0;
    for (uint32_t j = 0; j < qn; ++j) {
      const u128 p = static_cast<u128>(h[i]) * q[j] + y[i + j] + c;
      y[i + j] = static_cast<uint64_t>(p);
      c = static_cast<uint64_t>(p >> 64);
    }
    y[i + qn] = c;
  }
  uint64_t c = 0;
  for (uint32_t j = 0; j < qn; ++j) {
    const u128 s = static_cast<u128>(y[j]) + m2[j] + c;
    y[j] = static_cast<uint64_t>(s);
    c = static_cast<uint64_t>(s >> 64);
  }
  for (uint32_t j = qn; j < hn + qn; ++j) {
    const u128 s = static_cast<u128>(y[j]) + c;
    y[j] = static_cast<uint64_t>(s);
    c = static_cast<uint64_t>(s >> 64);
  }
}

}  // namespace

WQCC_Status CrtExpSecret(const CrtKey& key, const uint64_t* x, uint32_t xLimbs, uint64_t* y) {
  if (key.p == nullptr || key.q == nullptr || key.dp == nullptr || key.dq == nullptr || key.qinv == nullptr ||
      x == nullptr || y == nullptr || xLimbs == 0) {
    return WQCC_ARG;
  }
  const uint32_t np = key.p->limbs;
  const uint32_t nq = key.q->limbs;
  const uint32_t wide = np > nq ? np : nq;
  // t: 3 wide + 1 limbs; xp, m1, h: np each; xq, m2: nq each; one, u, c,
  // s: wide each.
  Workspace ws(key.p->ctx, size_t{3 * wide + 1} + 3 * size_t{np} + 2 * size_t{nq} + 4 * size_t{wide});
  uint64_t* t = ws.get();
  if (t == nullptr) {
    return WQCC_MEM;
  }
  uint64_t* xp = t + 3 * wide + 1;
  uint64_t* m1 = xp + np;
  uint64_t* h = m1 + np;
  uint64_t* xq = h + np;
  uint64_t* m2 = xq + nq;
  uint64_t* one = m2 + nq;
  uint64_t* u = one + wide;
  uint64_t* c = u + wide;
  uint64_t* s = c + wide;
  const Residues modP(key.p, t);
  const Residues modQ(key.q, t);
  memset(one, 0, wide * sizeof(uint64_t));
  one[0] = 1;

  // x mod p and x mod q: into Montgomery form, then out of it.
  modP.ToMontgomery(x, xLimbs, u, c, s);
  modP.Mul(u, one, xp);
  modQ.ToMontgomery(x, xLimbs, u, c, s);
  modQ.Mul(u, one, xq);

  const MontContext* const mc[2] = {key.p, key.q};
  const uint64_t* const xs[2] = {xp, xq};
  const WQCC_BigNum* const es[2] = {key.dp, key.dq};
  uint64_t* const outs[2] = {m1, m2};
  WQCC_Status st = MontExpSecretPairLimbs(mc, xs, es, outs);
  if (st != WQCC_OK) {
    return st;
  }

  // h = (m1 - m2) qinv mod p, as (m1 R - m2 R) qinv / R; m2 < q may be
  // above p, so it is reduced like x.
  modP.ToMontgomery(m2, nq, u, c, s);
  modP.Mul(m1, key.p->rr, h);
  modP.Sub(h, u, h);
  modP.Mul(h, key.qinv, h);
  // h < p and m2 < q, so h q + m2 < pq.
  MulAdd(h, np, key.q->m, m2, nq, y);
  return WQCC_OK;
}

}  // namespace wqbn
