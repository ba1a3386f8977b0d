// The fast path of an RSA key: its modulus's Montgomery context and, for a
// private key whose blob carries consistent primes, the Chinese-remainder
// values. Results are those of the plain exponentiation bit for bit; a
// private result is checked with the public exponent and recomputed the
// plain way should the check ever fail.
#pragma once

#include "bignum/montgomery.h"
#include "cryptocore/rsa.h"

struct WQCC_RsaFast {
  const WQCC_Allocator* ctx;
  wqbn::MontContext* modulus;  // null for an even modulus
  // Present together or not at all.
  wqbn::MontContext* primeP;
  wqbn::MontContext* primeQ;
  WQCC_BigNum* p;
  WQCC_BigNum* q;
  WQCC_BigNum* dp;
  WQCC_BigNum* dq;
  uint64_t* qinv;  // q^-1 mod p in primeP's limbs
  WQCC_BigNum* e;  // for the result check; null when too long to be cheap
};

namespace wqrsa {

// Builds the fast path of a key (the key's numbers and blob are set).
// WQCC_MEM when memory runs out; an unusable blob only leaves CRT out.
WQCC_Status FastCreate(const WQCC_RsaKey* key, WQCC_RsaFast** out);
void FastFree(WQCC_RsaFast* fast);

// y = x^exponent mod n for the key (x < n); y has the modulus's capacity.
WQCC_Status KeyExp(const WQCC_RsaKey* key, const WQCC_BigNum* x, WQCC_BigNum* y);

// The private exponentiation of a key on the fast path with primes: x holds
// the modulus's limbs ((words + 1) / 2) and is below it, y receives those of
// p and q together. Nothing it branches on or reads from depends on the
// key's secrets or on x.
WQCC_Status CrtExp(const WQCC_RsaKey* key, const uint64_t* x, uint64_t* y);

// Strong probable-prime test to base 2 (c odd, above 3).
bool IsStrongProbablePrimeBase2(const WQCC_Allocator* ctx, const WQCC_BigNum* c);

}  // namespace wqrsa
