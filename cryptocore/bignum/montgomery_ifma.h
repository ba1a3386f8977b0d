// The Montgomery engine on AVX-512 IFMA: 52-bit digits in 64-bit lanes,
// eight to a register, with almost-Montgomery products (results below 2m).
// Chosen once by a CPU-feature check; the portable engine is always there.
#pragma once

#include <cstdint>

#include "bignum/montgomery.h"

namespace wqbn {

// Whether new contexts for this modulus get the IFMA engine: it is the
// current path and the modulus is not too long.
bool IfmaUsable(const WQCC_BigNum* m);
WQCC_Status IfmaCreate(const WQCC_Allocator* ctx, const WQCC_BigNum* m, uint64_t n0, IfmaContext** out);
void IfmaFree(const WQCC_Allocator* ctx, IfmaContext* ifma);
// out = x^e mod m through mc->ifma.
WQCC_Status IfmaExp(const MontContext* mc, const WQCC_BigNum* x, const WQCC_BigNum* e, bool shortPublic,
                    WQCC_BigNum* out);
// out = x^e mod m through mc->ifma in the constant-time walk; x and out
// hold mc->limbs limbs, x below m.
WQCC_Status IfmaExpSecretLimbs(const MontContext* mc, const uint64_t* x, const WQCC_BigNum* e, uint64_t* out);
// Whether two contexts' engines can advance in one loop: both on IFMA with
// the same digit count.
bool IfmaPairable(const MontContext* mc0, const MontContext* mc1);
// out[k] = x[k]^e[k] mod m[k] for both, constant-time, in one walk; x[k]
// and out[k] hold mc[k]->limbs limbs.
WQCC_Status IfmaExpSecretPair(const MontContext* const mc[2], const uint64_t* const x[2],
                              const WQCC_BigNum* const e[2], uint64_t* const out[2]);

// Whether this CPU has the engine at all.
bool IfmaSupported();
// Test hook: carries lanes (8 per register, vecs registers) into 52-bit
// digits as products are carried, the carry out of the top dropped.
void IfmaCarryForTesting(uint64_t* lanes, uint32_t vecs);

}  // namespace wqbn
