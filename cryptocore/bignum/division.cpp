// Long division, greatest common divisor and modular division.
#include <cstring>

#include "bignum/bignum_internal.h"
#include "cryptocore/bignum.h"
#include "foundation/rtc.h"

using wqbn::BitLengthOfWord;
using wqbn::Normalize;

namespace {

// Subtracts digit * d from the window w[0..ld] (digit never exceeds the true
// quotient digit, so the window stays non-negative).
void SubMulWindow(uint32_t* w, const uint32_t* d, uint32_t ld, uint32_t digit) {
  uint64_t carry = 0;
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < ld; ++i) {
    uint64_t p = uint64_t{digit} * d[i] + carry;
    carry = p >> 32;
    uint64_t t = uint64_t{w[i]} - static_cast<uint32_t>(p) - borrow;
    w[i] = static_cast<uint32_t>(t);
    borrow = (t >> 32) & 1;
  }
  w[ld] = static_cast<uint32_t>(uint64_t{w[ld]} - carry - borrow);
}

// Window w[0..ld) (without its top word) compared with d.
bool WindowBelowDivisor(const uint32_t* w, const uint32_t* d, uint32_t ld) {
  return wqbn::CompareWords(w, d, ld) < 0;
}

// Divides the scratch copy of a (la words plus a zero word) by d in place.
// Afterwards scratch[0..ld) is the remainder and scratch[ld..la] holds the
// quotient digits (the top word of each finished window is free for them).
void DivideInScratch(uint32_t* s, uint32_t la, const uint32_t* d, uint32_t ld) {
  uint32_t shift = 0;
  uint32_t estimateDivisor = d[0];
  if (ld > 1) {
    shift = static_cast<uint32_t>(__builtin_clz(d[ld - 1]));
    uint32_t top = shift == 0 ? d[ld - 1] : (d[ld - 1] << shift) | (d[ld - 2] >> (32 - shift));
    estimateDivisor = top + 1;  // may wrap to 0
  }
  for (uint32_t pos = la - ld + 1; pos-- > 0;) {
    uint32_t* w = s + pos;
    uint32_t digit;
    if (ld == 1) {
      uint64_t top = (uint64_t{w[1]} << 32) | w[0];
      digit = static_cast<uint32_t>(top / d[0]);
      // w[1] < d[0] here, so the digit fits one word.
    } else {
      uint64_t top = (uint64_t{w[ld]} << 32) | w[ld - 1];
      uint32_t next = w[ld - 2];
      uint64_t aligned = shift == 0 ? top : (top << shift) | (next >> (32 - shift));
      if (estimateDivisor == 0) {
        digit = static_cast<uint32_t>(aligned >> 32);
      } else {
        uint64_t q = aligned / estimateDivisor;
        digit = q > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(q);
      }
    }
    if (digit < 3) {
      digit = 0;
    } else {
      SubMulWindow(w, d, ld, digit);
    }
    while (w[ld] != 0) {
      w[ld] -= wqbn::SubWords(w, d, ld);
      ++digit;
    }
    while (!WindowBelowDivisor(w, d, ld)) {
      wqbn::SubWords(w, d, ld);
      ++digit;
    }
    w[ld] = digit;
  }
}

WQCC_Status DivModCore(const WQCC_BigNum* a, const WQCC_BigNum* d, uint32_t* scratch, WQCC_BigNum* q,
                       WQCC_BigNum* r) {
  WQRTC_CHECK(a != nullptr && d != nullptr && scratch != nullptr);
  if (a == nullptr || d == nullptr || scratch == nullptr) {
    return WQCC_ARG;
  }
  if (d->length == 0) {
    return WQCC_DIV0;
  }
  if (WQCC_BnCompare(a, d) < 0) {
    if (r != nullptr && r != a && r->capacity < a->length) {
      return WQCC_OVER;
    }
    if (q != nullptr) {
      q->length = 0;
    }
    if (r != nullptr) {
      WQCC_BnCopy(r, a);
    }
    return WQCC_OK;
  }
  uint32_t la = a->length;
  uint32_t ld = d->length;
  memcpy(scratch, a->words, sizeof(uint32_t) * size_t{la});
  scratch[la] = 0;
  DivideInScratch(scratch, la, d->words, ld);
  uint32_t qLen = Normalize(scratch + ld, la - ld + 1);
  uint32_t rLen = Normalize(scratch, ld);
  if ((q != nullptr && q->capacity < qLen) || (r != nullptr && r->capacity < rLen)) {
    return WQCC_OVER;
  }
  if (q != nullptr) {
    memcpy(q->words, scratch + ld, sizeof(uint32_t) * size_t{qLen});
    q->length = qLen;
  }
  if (r != nullptr) {
    memcpy(r->words, scratch, sizeof(uint32_t) * size_t{rLen});
    r->length = rLen;
  }
  return WQCC_OK;
}

uint32_t* AllocWords(const WQCC_Allocator* ctx, uint32_t n) {
  return static_cast<uint32_t*>(WQCC_Alloc(ctx, sizeof(uint32_t) * size_t{n}));
}

void FreeWords(const WQCC_Allocator* ctx, uint32_t* w, uint32_t n) {
  if (w != nullptr) {
    WQCC_WipeAndVerify(w, sizeof(uint32_t) * size_t{n});
    WQCC_Free(ctx, w);
  }
}

}  // namespace

WQCC_Status WQCC_BnDivMod(const WQCC_BigNum* a, const WQCC_BigNum* d, uint32_t* scratch, WQCC_BigNum* q,
                          WQCC_BigNum* r) {
  return DivModCore(a, d, scratch, q, r);
}

WQCC_Status WQCC_BnDivModAlloc(const WQCC_Allocator* ctx, const WQCC_BigNum* a, const WQCC_BigNum* d,
                               WQCC_BigNum* q, WQCC_BigNum* r) {
  WQRTC_CHECK(a != nullptr && d != nullptr);
  if (a == nullptr || d == nullptr) {
    return WQCC_ARG;
  }
  uint32_t n = a->length + 1;
  uint32_t* scratch = AllocWords(ctx, n);
  if (scratch == nullptr) {
    return WQCC_MEM;
  }
  WQCC_Status st = DivModCore(a, d, scratch, q, r);
  FreeWords(ctx, scratch, n);
  return st;
}

WQCC_Status WQCC_BnMod(const WQCC_BigNum* a, const WQCC_BigNum* d, uint32_t* scratch, WQCC_BigNum* r) {
  return DivModCore(a, d, scratch, nullptr, r);
}

WQCC_Status WQCC_BnModAlloc(const WQCC_Allocator* ctx, const WQCC_BigNum* a, const WQCC_BigNum* d,
                            WQCC_BigNum* r) {
  return WQCC_BnDivModAlloc(ctx, a, d, nullptr, r);
}

// ---- greatest common divisor -------------------------------------------------

WQCC_Status WQCC_BnGcd(const WQCC_Allocator* ctx, const WQCC_BigNum* a, const WQCC_BigNum* b, WQCC_BigNum* g) {
  WQRTC_CHECK(a != nullptr && b != nullptr && g != nullptr);
  if (a == nullptr || b == nullptr || g == nullptr) {
    return WQCC_ARG;
  }
  // Ties go to the second operand as the larger.
  const WQCC_BigNum* larger = WQCC_BnCompare(a, b) > 0 ? a : b;
  const WQCC_BigNum* smaller = larger == a ? b : a;
  if (smaller->length == 0) {
    return WQCC_ARG;
  }
  uint32_t capBits = 32 * smaller->length;
  uint32_t scratchWords = larger->length + 1;
  WQCC_BigNum* x = WQCC_BnCreate(ctx, capBits);
  WQCC_BigNum* y = WQCC_BnCreate(ctx, capBits);
  uint32_t* scratch = AllocWords(ctx, scratchWords);
  WQCC_Status st = WQCC_MEM;
  if (x != nullptr && y != nullptr && scratch != nullptr) {
    // x = larger mod smaller; then keep (smaller, x) as the pair.
    st = DivModCore(larger, smaller, scratch, nullptr, x);
    const WQCC_BigNum* result = smaller;
    if (st == WQCC_OK) {
      WQCC_BnCopy(y, smaller);
      // Invariant: gcd = gcd(y, x) with x < y.
      while (true) {
        if (x->length == 0) {
          result = y;
          break;
        }
        if (WQCC_BnCompareWord(x, 1) == 0) {
          result = x;
          break;
        }
        st = DivModCore(y, x, scratch, nullptr, y);  // y = y mod x
        if (st != WQCC_OK) {
          break;
        }
        WQCC_BigNum* t = x;
        x = y;
        y = t;
      }
      if (st == WQCC_OK) {
        st = WQCC_BnCopy(g, result);
      }
    }
  }
  FreeWords(ctx, scratch, scratchWords);
  WQCC_BnFreeSecret(ctx, x);
  WQCC_BnFreeSecret(ctx, y);
  return st;
}

// ---- modular division ----------------------------------------------------------

namespace {

// Working numbers of the extended Euclid, released together.
struct ModDivWork {
  const WQCC_Allocator* ctx;
  WQCC_BigNum* r0 = nullptr;
  WQCC_BigNum* r1 = nullptr;
  WQCC_BigNum* x0 = nullptr;
  WQCC_BigNum* x1 = nullptr;
  WQCC_BigNum* u = nullptr;
  WQCC_BigNum* t = nullptr;  // products, 2 * len(m) words
  uint32_t* scratch = nullptr;
  uint32_t scratchWords = 0;

  bool Create(uint32_t mWords) {
    uint32_t bits = 32 * mWords + 32;  // x0 + m needs one word more than m
    r0 = WQCC_BnCreate(ctx, bits);
    r1 = WQCC_BnCreate(ctx, bits);
    x0 = WQCC_BnCreate(ctx, bits);
    x1 = WQCC_BnCreate(ctx, bits);
    u = WQCC_BnCreate(ctx, bits);
    t = WQCC_BnCreate(ctx, 2 * bits);
    scratchWords = 2 * mWords + 3;
    scratch = AllocWords(ctx, scratchWords);
    return r0 && r1 && x0 && x1 && u && t && scratch;
  }
  ~ModDivWork() {
    WQCC_BnFreeSecret(ctx, r0);
    WQCC_BnFreeSecret(ctx, r1);
    WQCC_BnFreeSecret(ctx, x0);
    WQCC_BnFreeSecret(ctx, x1);
    WQCC_BnFreeSecret(ctx, u);
    WQCC_BnFreeSecret(ctx, t);
    FreeWords(ctx, scratch, scratchWords);
  }
};

// k = floor(b * r / m).
WQCC_Status QuotientOfProduct(ModDivWork& w, const WQCC_BigNum* b, const WQCC_BigNum* r, const WQCC_BigNum* m,
                              WQCC_BigNum* k) {
  if (r->length == 0 || b->length == 0) {
    k->length = 0;
    return WQCC_OK;
  }
  WQCC_Status st = WQCC_BnMul(b, r, w.t);
  if (st != WQCC_OK) {
    return st;
  }
  return DivModCore(w.t, m, w.scratch, k, nullptr);
}

}  // namespace

WQCC_Status WQCC_BnModDiv(const WQCC_Allocator* ctx, const WQCC_BigNum* a, const WQCC_BigNum* b,
                          const WQCC_BigNum* m, WQCC_BigNum* r, WQCC_BigNum* k) {
  WQRTC_CHECK(a != nullptr && b != nullptr && m != nullptr && r != nullptr);
  if (a == nullptr || b == nullptr || m == nullptr || r == nullptr) {
    return WQCC_ARG;
  }
  if (WQCC_BnCompare(a, m) >= 0 || WQCC_BnCompare(b, m) >= 0) {
    return WQCC_ARG;
  }
  if (a->length == 0) {
    r->length = 0;
    if (k != nullptr) {
      k->length = 0;
    }
    return WQCC_OK;
  }
  if (b->length == 0) {
    return WQCC_DIV0;
  }
  ModDivWork w{ctx};
  if (!w.Create(m->length)) {
    return WQCC_MEM;
  }
  // Invariant: x_i * b == a * r_i (mod m).
  WQCC_BnCopy(w.r0, m);
  WQCC_BnCopy(w.r1, b);
  w.x0->length = 0;
  WQCC_BnCopy(w.x1, a);
  WQCC_Status st = WQCC_OK;
  while (true) {
    // u = r0 / r1, r0 = r0 mod r1 (becomes r2).
    st = DivModCore(w.r0, w.r1, w.scratch, w.u, w.r0);
    if (st != WQCC_OK) {
      return st;
    }
    if (w.r0->length == 0) {
      if (WQCC_BnCompareWord(w.r1, 1) != 0) {
        return WQCC_NODIV;
      }
      break;
    }
    // x2 = (x0 - u * x1) mod m, kept in x0.
    if (w.u->length != 0 && w.x1->length != 0) {
      st = WQCC_BnMul(w.u, w.x1, w.t);
      if (st == WQCC_OK) {
        st = DivModCore(w.t, m, w.scratch, nullptr, w.t);
      }
      if (st != WQCC_OK) {
        return st;
      }
    } else {
      w.t->length = 0;
    }
    if (WQCC_BnCompare(w.x0, w.t) < 0) {
      WQCC_BnAdd(w.x0, m, w.x0);  // x0 < m, so x0 + m fits 2 * len(m) words
      WQCC_BnSub(w.x0, w.t);
    } else {
      WQCC_BnSub(w.x0, w.t);
    }
    // (r0, r1, x0, x1) <- (r1, r2, x1, x2)
    WQCC_BigNum* tmp = w.r0;
    w.r0 = w.r1;
    w.r1 = tmp;
    tmp = w.x0;
    w.x0 = w.x1;
    w.x1 = tmp;
  }
  if (r->capacity < w.x1->length) {
    return WQCC_OVER;
  }
  if (k != nullptr) {
    st = QuotientOfProduct(w, b, w.x1, m, k);
    if (st != WQCC_OK) {
      return st;
    }
  }
  WQCC_BnCopy(r, w.x1);
  return WQCC_OK;
}
