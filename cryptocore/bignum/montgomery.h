// Montgomery arithmetic with 64-bit limbs for odd moduli: the engine under
// modular exponentiation. Callers see 32-bit words; the limbs stay inside.
//
// A context is immutable once made, so one context (an RSA key's) may serve
// several threads; every exponentiation takes its own working memory from
// the context's allocator and wipes it before release.
#pragma once

#include <cstdint>

#include "cryptocore/bignum.h"

namespace wqbn {

struct IfmaContext;

struct MontContext {
  const WQCC_Allocator* ctx;
  uint32_t limbs;    // n: the modulus fills n 64-bit limbs
  uint32_t words;    // significant 32-bit words of the modulus
  uint64_t n0;       // -m^-1 mod 2^64
  uint64_t* m;       // modulus, n limbs
  uint64_t* rr;      // R^2 mod m, R = 2^(64n)
  uint64_t* one;     // R mod m
  IfmaContext* ifma; // the same modulus for the AVX-512 IFMA engine, or null
};

// How an exponent is walked. Every mode gives the same value.
enum class ExpMode {
  kAuto,    // short exponents (<= 65 bits) public, base 2 doubling, else the window
  kSecret,  // the constant-time fixed window, whatever the exponent
};

// m must be odd and above 1. WQCC_MEM when memory runs out.
WQCC_Status MontCreate(const WQCC_Allocator* ctx, const WQCC_BigNum* m, MontContext** out);
void MontFree(MontContext* mont);

// WQCC_BnModExpAlloc for a secret exponent: odd moduli always take the
// constant-time walk, however short the exponent.
WQCC_Status ModExpSecretAlloc(const WQCC_Allocator* ctx, const WQCC_BigNum* x, const WQCC_BigNum* e,
                              const WQCC_BigNum* m, WQCC_BigNum** out);

// 2^bits mod m as a new number.
WQCC_Status PowerOfTwoModNumber(const WQCC_Allocator* ctx, uint32_t bits, const WQCC_BigNum* m, WQCC_BigNum** out);

// out = x^e mod m for x < m (not checked here) and e > 0. out receives the
// normalised value; its capacity must be at least the modulus length.
WQCC_Status MontExp(const MontContext* mont, const WQCC_BigNum* x, const WQCC_BigNum* e, WQCC_BigNum* out,
                    ExpMode mode = ExpMode::kAuto);

// out[k] = x[k]^e[k] mod m[k] for k = 0, 1 with secret exponents, as two
// MontExp calls in kSecret mode would give; engines that can advance both in
// one loop do.
WQCC_Status MontExpSecretPair(const MontContext* const mc[2], const WQCC_BigNum* const x[2],
                              const WQCC_BigNum* const e[2], WQCC_BigNum* const out[2]);
// The same over limbs: x[k] and out[k] hold mc[k]->limbs limbs, x[k] below
// m[k], out[k] fully reduced. Which work is done and which memory is read
// depend only on the lengths, never on x, the exponents' words or m.
WQCC_Status MontExpSecretPairLimbs(const MontContext* const mc[2], const uint64_t* const x[2],
                                   const WQCC_BigNum* const e[2], uint64_t* const out[2]);

// A private exponent by its two primes (the Chinese remainder theorem).
struct CrtKey {
  const MontContext* p;
  const MontContext* q;
  const WQCC_BigNum* dp;  // d mod (p - 1)
  const WQCC_BigNum* dq;  // d mod (q - 1)
  const uint64_t* qinv;   // q^-1 mod p in p->limbs limbs
};

// y = x^d mod pq for x of xLimbs limbs below pq: y (p->limbs + q->limbs
// limbs) is the number below pq that is x^dp mod p and x^dq mod q. Every
// step, the reductions of x and the recombination included, does the same
// work and reads the same memory whatever the key's values and x.
WQCC_Status CrtExpSecret(const CrtKey& key, const uint64_t* x, uint32_t xLimbs, uint64_t* y);

}  // namespace wqbn
