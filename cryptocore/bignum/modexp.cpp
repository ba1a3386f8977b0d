// Modular exponentiation. Odd moduli go through the Montgomery engine; even
// moduli (which neither RSA nor Diffie-Hellman use) through products and
// long division in the caller's product and scratch.
#include "bignum/bignum_internal.h"
#include "bignum/montgomery.h"
#include "cryptocore/bignum.h"
#include "foundation/rtc.h"

namespace {

// acc = x^e mod m by square-and-multiply with full divisions.
WQCC_Status ModExpByDivision(const WQCC_BigNum* x, const WQCC_BigNum* e, const WQCC_BigNum* m,
                             WQCC_BigNum* product, uint32_t* scratch, WQCC_BigNum* acc) {
  WQRTC_CHECK(product != nullptr && scratch != nullptr);
  if (product == nullptr || scratch == nullptr) {
    return WQCC_ARG;
  }
  WQCC_Status st = WQCC_BnCopy(acc, x);
  for (uint32_t bit = WQCC_BnBitLength(e) - 1; st == WQCC_OK && bit-- > 0;) {
    st = WQCC_BnSquare(acc, product);
    if (st == WQCC_OK) {
      st = WQCC_BnMod(product, m, scratch, acc);
    }
    if (st == WQCC_OK && WQCC_BnTestBit(e, bit)) {
      st = WQCC_BnMul(acc, x, product);
      if (st == WQCC_OK) {
        st = WQCC_BnMod(product, m, scratch, acc);
      }
    }
  }
  return st;
}

}  // namespace

WQCC_Status WQCC_BnModExp(const WQCC_Allocator* ctx, const WQCC_BigNum* x, const WQCC_BigNum* e,
                          const WQCC_BigNum* m, WQCC_BigNum* product, uint32_t* scratch, WQCC_BigNum* r) {
  WQRTC_CHECK(x != nullptr && e != nullptr && m != nullptr && r != nullptr);
  if (x == nullptr || e == nullptr || m == nullptr || r == nullptr) {
    return WQCC_ARG;
  }
  if (WQCC_BnCompare(x, m) >= 0 || e->length == 0) {
    return WQCC_ARG;
  }
  if (WQCC_BnCompareWord(m, 1) == 0) {
    r->length = 0;  // everything is 0 modulo 1
    return WQCC_OK;
  }
  // The result is built apart so that r may be x and a short r is refused
  // without being touched.
  WQCC_BigNum* acc = WQCC_BnCreate(ctx, 32 * m->length);
  if (acc == nullptr) {
    return WQCC_MEM;
  }
  WQCC_Status st;
  if ((m->words[0] & 1) != 0) {
    wqbn::MontContext* mont = nullptr;
    st = wqbn::MontCreate(ctx, m, &mont);
    if (st == WQCC_OK) {
      st = wqbn::MontExp(mont, x, e, acc);
      wqbn::MontFree(mont);
    }
  } else {
    st = ModExpByDivision(x, e, m, product, scratch, acc);
  }
  if (st == WQCC_OK) {
    st = WQCC_BnCopy(r, acc);
  }
  WQCC_BnFreeSecret(ctx, acc);
  return st;
}

WQCC_Status wqbn::ModExpSecretAlloc(const WQCC_Allocator* ctx, const WQCC_BigNum* x, const WQCC_BigNum* e,
                                    const WQCC_BigNum* m, WQCC_BigNum** out) {
  if (x == nullptr || e == nullptr || m == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  if ((m->length > 0 && (m->words[0] & 1) == 0) || WQCC_BnCompareWord(m, 1) <= 0) {
    return WQCC_BnModExpAlloc(ctx, x, e, m, out);
  }
  if (WQCC_BnCompare(x, m) >= 0 || e->length == 0) {
    return WQCC_ARG;
  }
  WQCC_BigNum* result = WQCC_BnCreate(ctx, 32 * m->length);
  if (result == nullptr) {
    return WQCC_MEM;
  }
  wqbn::MontContext* mont = nullptr;
  WQCC_Status st = wqbn::MontCreate(ctx, m, &mont);
  if (st == WQCC_OK) {
    st = wqbn::MontExp(mont, x, e, result, wqbn::ExpMode::kSecret);
    wqbn::MontFree(mont);
  }
  if (st != WQCC_OK) {
    WQCC_BnFreeSecret(ctx, result);
    return st;
  }
  *out = result;
  return WQCC_OK;
}

WQCC_Status WQCC_BnModExpAlloc(const WQCC_Allocator* ctx, const WQCC_BigNum* x, const WQCC_BigNum* e,
                               const WQCC_BigNum* m, WQCC_BigNum** out) {
  WQRTC_CHECK(x != nullptr && e != nullptr && m != nullptr && out != nullptr);
  if (x == nullptr || e == nullptr || m == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  if (WQCC_BnCompare(x, m) >= 0) {
    return WQCC_ARG;
  }
  uint32_t mBits = WQCC_BnBitLength(m);
  WQCC_BigNum* result = WQCC_BnCreate(ctx, mBits);
  WQCC_BigNum* product = nullptr;
  uint32_t* scratch = nullptr;
  WQCC_Status st = WQCC_MEM;
  if (result != nullptr) {
    if ((m->words[0] & 1) == 0) {
      product = WQCC_BnCreate(ctx, 2 * mBits + 32);
      scratch = WQCC_BnCreateScratch(ctx, m);
    }
    if ((m->words[0] & 1) != 0 || (product != nullptr && scratch != nullptr)) {
      st = WQCC_BnModExp(ctx, x, e, m, product, scratch, result);
    }
  }
  WQCC_BnFreeSecret(ctx, product);
  WQCC_BnFreeScratch(ctx, scratch, m);
  if (st != WQCC_OK) {
    WQCC_BnFreeSecret(ctx, result);
    return st;
  }
  *out = result;
  return WQCC_OK;
}
