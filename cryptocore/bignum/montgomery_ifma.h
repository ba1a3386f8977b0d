// The Montgomery engine on AVX-512 IFMA: 52-bit digits in 64-bit lanes,
// eight to a register, with almost-Montgomery products (results below 2m).
// Chosen once by a CPU-feature check; the portable engine is always there.
#pragma once

#include <cstdint>

#include "bignum/montgomery.h"

namespace wqbn {

// Whether new contexts for this modulus get the IFMA engine: the CPU has
// it, tests have not switched it off, and the modulus is not too long.
bool IfmaUsable(const WQCC_BigNum* m);
WQCC_Status IfmaCreate(const WQCC_Allocator* ctx, const WQCC_BigNum* m, uint64_t n0, IfmaContext** out);
void IfmaFree(const WQCC_Allocator* ctx, IfmaContext* ifma);
// out = x^e mod m through mc->ifma.
WQCC_Status IfmaExp(const MontContext* mc, const WQCC_BigNum* x, const WQCC_BigNum* e, bool shortPublic,
                    WQCC_BigNum* out);

// Whether this CPU has the engine at all.
bool IfmaSupported();
// Test hook: contexts made afterwards use (true) or skip (false) the engine.
void SetIfmaForTests(bool enabled);

}  // namespace wqbn
