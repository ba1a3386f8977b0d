// Montgomery contexts and the Chinese-remainder private operation.
#include "rsa/rsa_fast.h"

#include <memory>

#include "bignum/bignum_internal.h"
#include "bignum/montgomery_walk.h"

namespace wqrsa {

namespace {

// Secret numbers of one computation, wiped and released together.
class Secrets {
 public:
  explicit Secrets(const WQCC_Allocator* ctx) : ctx_(ctx) {}
  ~Secrets() {
    for (int i = 0; i < count_; ++i) {
      WQCC_BnFreeSecret(ctx_, items_[i]);
    }
  }
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;
  // A new number of the given size; null when memory runs out.
  WQCC_BigNum* Make(uint32_t bits) {
    if (count_ == kMax) {
      return nullptr;
    }
    WQCC_BigNum* x = WQCC_BnCreate(ctx_, bits);
    if (x != nullptr) {
      items_[count_++] = x;
    }
    return x;
  }
  WQCC_BigNum* FromBytes(const uint8_t* bytes, uint32_t n) {
    if (count_ == kMax) {
      return nullptr;
    }
    WQCC_BigNum* x = WQCC_BnFromBytes(ctx_, bytes, n);
    if (x != nullptr) {
      items_[count_++] = x;
    }
    return x;
  }
  // Hands a number over to another owner.
  WQCC_BigNum* Release(WQCC_BigNum* x) {
    for (int i = 0; i < count_; ++i) {
      if (items_[i] == x) {
        items_[i] = items_[--count_];
        items_[count_] = nullptr;
        return x;
      }
    }
    return x;
  }

 private:
  static constexpr int kMax = 16;
  const WQCC_Allocator* ctx_;
  WQCC_BigNum* items_[kMax] = {};
  int count_ = 0;
};

bool Equal(const WQCC_BigNum* a, const WQCC_BigNum* b) { return WQCC_BnCompare(a, b) == 0; }

// The key's CRT values when the blob's primes are consistent with n and d;
// false leaves the fast path without them.
bool LoadCrt(const WQCC_RsaKey* key, WQCC_RsaFast* fast) {
  const WQCC_Allocator* ctx = key->ctx;
  WQCC_RsaPrivateParts parts;
  if (key->blob == nullptr || WQCC_DerReadRsaPrivateKey(key->blob, key->blobLength, &parts) != WQCC_OK) {
    return false;
  }
  Secrets s(ctx);
  WQCC_BigNum* n = s.FromBytes(parts.modulus, parts.modulusLength);
  WQCC_BigNum* d = s.FromBytes(parts.privateExponent, parts.privateExponentLength);
  WQCC_BigNum* e = s.FromBytes(parts.publicExponent, parts.publicExponentLength);
  WQCC_BigNum* p = s.FromBytes(parts.prime1, parts.prime1Length);
  WQCC_BigNum* q = s.FromBytes(parts.prime2, parts.prime2Length);
  WQCC_BigNum* dp = s.FromBytes(parts.exponent1, parts.exponent1Length);
  WQCC_BigNum* dq = s.FromBytes(parts.exponent2, parts.exponent2Length);
  WQCC_BigNum* qinv = s.FromBytes(parts.coefficient, parts.coefficientLength);
  if (!n || !d || !e || !p || !q || !dp || !dq || !qinv) {
    return false;
  }
  // The blob must describe this key, with odd primes above 3.
  if (!Equal(n, key->modulus) || !Equal(d, key->exponent) || WQCC_BnCompareWord(p, 3) <= 0 ||
      WQCC_BnCompareWord(q, 3) <= 0 || (p->words[0] & 1) == 0 || (q->words[0] & 1) == 0 || Equal(p, q) ||
      WQCC_BnIsZero(dp) || WQCC_BnIsZero(dq) || WQCC_BnIsZero(qinv) || WQCC_BnCompare(qinv, p) >= 0) {
    return false;
  }
  uint32_t nBits = 32 * n->length + 64;
  WQCC_BigNum* t = s.Make(nBits);
  WQCC_BigNum* pm1 = s.Make(32 * p->length);
  WQCC_BigNum* qm1 = s.Make(32 * q->length);
  WQCC_BigNum* r = s.Make(nBits);
  if (!t || !pm1 || !qm1 || !r) {
    return false;
  }
  // n = p q
  if (WQCC_BnMul(p, q, t) != WQCC_OK || !Equal(t, n)) {
    return false;
  }
  // dp = d mod (p - 1), dq = d mod (q - 1), dp and dq non-zero
  WQCC_BnCopy(pm1, p);
  WQCC_BnSubWord(pm1, 1);
  WQCC_BnCopy(qm1, q);
  WQCC_BnSubWord(qm1, 1);
  if (WQCC_BnModAlloc(ctx, d, pm1, r) != WQCC_OK || !Equal(r, dp) || WQCC_BnModAlloc(ctx, d, qm1, r) != WQCC_OK ||
      !Equal(r, dq)) {
    return false;
  }
  // qinv q = 1 mod p
  if (WQCC_BnMul(qinv, q, t) != WQCC_OK || WQCC_BnModAlloc(ctx, t, p, r) != WQCC_OK ||
      WQCC_BnCompareWord(r, 1) != 0) {
    return false;
  }
  // Only primes make the halves agree with the whole exponentiation.
  if (!IsStrongProbablePrimeBase2(ctx, p) || !IsStrongProbablePrimeBase2(ctx, q)) {
    return false;
  }
  if (wqbn::MontCreate(ctx, p, &fast->primeP) != WQCC_OK || wqbn::MontCreate(ctx, q, &fast->primeQ) != WQCC_OK) {
    return false;
  }
  const uint32_t np = fast->primeP->limbs;
  fast->qinv = static_cast<uint64_t*>(WQCC_Alloc(ctx, np * sizeof(uint64_t)));
  if (fast->qinv == nullptr) {
    return false;
  }
  wqbn::WordsToLimbs(qinv->words, qinv->length, fast->qinv, np);
  fast->p = s.Release(p);
  fast->q = s.Release(q);
  fast->dp = s.Release(dp);
  fast->dq = s.Release(dq);
  // The check of each result with e costs little only for short exponents.
  fast->e = WQCC_BnBitLength(e) <= 64 && WQCC_BnCompareWord(e, 1) > 0 ? s.Release(e) : nullptr;
  return true;
}

void DropCrt(WQCC_RsaFast* fast) {
  if (fast->qinv != nullptr) {  // made after primeP
    WQCC_WipeAndVerify(fast->qinv, fast->primeP->limbs * sizeof(uint64_t));
    WQCC_Free(fast->ctx, fast->qinv);
  }
  wqbn::MontFree(fast->primeP);
  wqbn::MontFree(fast->primeQ);
  WQCC_BnFreeSecret(fast->ctx, fast->p);
  WQCC_BnFreeSecret(fast->ctx, fast->q);
  WQCC_BnFreeSecret(fast->ctx, fast->dp);
  WQCC_BnFreeSecret(fast->ctx, fast->dq);
  WQCC_BnFreeSecret(fast->ctx, fast->e);
  fast->primeP = fast->primeQ = nullptr;
  fast->p = fast->q = fast->dp = fast->dq = fast->e = nullptr;
  fast->qinv = nullptr;
}

// y^e == x (mod n)?
bool ResultChecks(const WQCC_RsaKey* key, const WQCC_BigNum* x, const WQCC_BigNum* y) {
  const WQCC_RsaFast* f = key->fast;
  Secrets s(key->ctx);
  WQCC_BigNum* back = s.Make(32 * key->modulus->length);
  if (back == nullptr || WQCC_BnCompare(y, key->modulus) >= 0) {
    return false;
  }
  return wqbn::MontExp(f->modulus, y, f->e, back) == WQCC_OK && Equal(back, x);
}

}  // namespace

WQCC_Status FastCreate(const WQCC_RsaKey* key, WQCC_RsaFast** out) {
  auto* fast = static_cast<WQCC_RsaFast*>(WQCC_Alloc(key->ctx, sizeof(WQCC_RsaFast)));
  if (fast == nullptr) {
    return WQCC_MEM;
  }
  *fast = WQCC_RsaFast{key->ctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  if ((key->modulus->words[0] & 1) != 0) {
    WQCC_Status st = wqbn::MontCreate(key->ctx, key->modulus, &fast->modulus);
    if (st != WQCC_OK) {
      FastFree(fast);
      return st;
    }
    if (key->isPrivate != 0 && !LoadCrt(key, fast)) {
      DropCrt(fast);
    }
  }
  *out = fast;
  return WQCC_OK;
}

void FastFree(WQCC_RsaFast* fast) {
  if (fast == nullptr) {
    return;
  }
  DropCrt(fast);
  wqbn::MontFree(fast->modulus);
  const WQCC_Allocator* ctx = fast->ctx;
  WQCC_WipeAndVerify(fast, sizeof(*fast));
  WQCC_Free(ctx, fast);
}

WQCC_Status KeyExp(const WQCC_RsaKey* key, const WQCC_BigNum* x, WQCC_BigNum* y) {
  const WQCC_RsaFast* f = key->fast;
  if (f == nullptr || f->modulus == nullptr) {
    WQCC_BigNum* r = nullptr;
    WQCC_Status st = key->isPrivate != 0 ? wqbn::ModExpSecretAlloc(key->ctx, x, key->exponent, key->modulus, &r)
                                         : WQCC_BnModExpAlloc(key->ctx, x, key->exponent, key->modulus, &r);
    if (st == WQCC_OK) {
      st = WQCC_BnCopy(y, r);
    }
    WQCC_BnFreeSecret(key->ctx, r);
    return st;
  }
  if (key->isPrivate == 0) {
    return wqbn::MontExp(f->modulus, x, key->exponent, y);
  }
  if (f->p != nullptr) {
    // x and the result as limbs: those of n, then those of p and q.
    const uint32_t nl = f->modulus->limbs;
    const uint32_t yl = f->primeP->limbs + f->primeQ->limbs;
    wqbn::Workspace ws(key->ctx, size_t{nl} + yl);
    if (ws.get() == nullptr) {
      return WQCC_MEM;
    }
    wqbn::WordsToLimbs(x->words, x->length, ws.get(), nl);
    WQCC_Status st = CrtExp(key, ws.get(), ws.get() + nl);
    if (st == WQCC_OK) {
      // The result is below n, whose words y holds.
      wqbn::LimbsToNumber(ws.get() + nl, yl, y);
    }
    if (st == WQCC_MEM) {
      return st;
    }
    if (st == WQCC_OK && (f->e == nullptr || ResultChecks(key, x, y))) {
      return WQCC_OK;
    }
    // A faulty half: fall through to the whole exponentiation.
  }
  return wqbn::MontExp(f->modulus, x, key->exponent, y, wqbn::ExpMode::kSecret);
}

WQCC_Status CrtExp(const WQCC_RsaKey* key, const uint64_t* x, uint64_t* y) {
  const WQCC_RsaFast* f = key->fast;
  const wqbn::CrtKey crt{f->primeP, f->primeQ, f->dp, f->dq, f->qinv};
  return wqbn::CrtExpSecret(crt, x, f->modulus->limbs, y);
}

bool IsStrongProbablePrimeBase2(const WQCC_Allocator* ctx, const WQCC_BigNum* c) {
  if ((c->words[0] & 1) == 0 || WQCC_BnCompareWord(c, 3) <= 0) {
    return false;
  }
  Secrets s(ctx);
  uint32_t bits = 32 * c->length;
  WQCC_BigNum* cm1 = s.Make(bits);
  WQCC_BigNum* r = s.Make(bits);
  WQCC_BigNum* y = s.Make(bits);
  WQCC_BigNum* two = s.Make(32);
  WQCC_BigNum* sq = s.Make(2 * bits);
  wqbn::MontContext* mont = nullptr;
  if (!cm1 || !r || !y || !two || !sq || wqbn::MontCreate(ctx, c, &mont) != WQCC_OK) {
    return false;
  }
  std::unique_ptr<wqbn::MontContext, void (*)(wqbn::MontContext*)> guard(mont, wqbn::MontFree);
  WQCC_BnCopy(cm1, c);
  WQCC_BnSubWord(cm1, 1);
  uint32_t shift = 0;
  while (WQCC_BnTestBit(cm1, shift) == 0) {
    ++shift;
  }
  WQCC_BnShiftRight(cm1, shift, r);
  WQCC_BnSetWord(two, 2);
  if (wqbn::MontExp(mont, two, r, y) != WQCC_OK) {
    return false;
  }
  if (WQCC_BnCompareWord(y, 1) == 0 || Equal(y, cm1)) {
    return true;
  }
  for (uint32_t i = 1; i < shift; ++i) {
    if (WQCC_BnSquare(y, sq) != WQCC_OK || WQCC_BnModAlloc(ctx, sq, c, y) != WQCC_OK) {
      return false;
    }
    if (Equal(y, cm1)) {
      return true;
    }
    if (WQCC_BnCompareWord(y, 1) == 0) {
      return false;
    }
  }
  return false;
}

}  // namespace wqrsa
