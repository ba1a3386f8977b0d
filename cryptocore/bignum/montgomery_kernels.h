// Montgomery product and square kernels over 64-bit limbs. The portable
// kernels are always built; faster ones for particular CPUs sit in their own
// files and are chosen once by a CPU-feature check.
#pragma once

#include <cstdint>

namespace wqbn {

// r = a * b / R mod m and r = a^2 / R mod m with R = 2^(64n), the result
// fully reduced. A product's factors: one below m, the other below m or
// anywhere below R (then a b < m R still); a square's below m. r may be a
// or b; t holds 3n + 1 limbs of work.
typedef void (*MontMulFn)(const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t n0, uint32_t n,
                          uint64_t* r, uint64_t* t);
typedef void (*MontSqrFn)(const uint64_t* a, const uint64_t* m, uint64_t n0, uint32_t n, uint64_t* r,
                          uint64_t* t);

struct Kernels {
  MontMulFn mul;
  MontSqrFn sqr;
};

// The Montgomery engines, slowest first: each CPU supports a prefix.
enum class MontPath : int {
  kPortable = 0,  // plain 64-bit limbs
  kMulx = 1,      // 64-bit limbs with MULX, ADCX and ADOX (BMI2, ADX)
  kIfma = 2,      // 52-bit digits on AVX-512 IFMA
};

// The best path this CPU supports.
MontPath BestMontPath();
// The path new contexts and exponentiations take: the best one unless a
// test or benchmark lowered it.
MontPath CurrentMontPath();
// Test hook: forces a path; refuses (false) one the CPU lacks.
bool SetMontPathForTesting(MontPath path);
// "portable", "mulx" or "ifma"; false for any other name.
bool MontPathFromName(const char* name, MontPath* path);

// The kernels for n limbs on the current path.
const Kernels& KernelsFor(uint32_t n);
// The portable kernels for any limb count (tests compare the others with
// them), and the fastest portable ones for n limbs.
const Kernels& PortableKernels();
const Kernels& PortableKernelsFor(uint32_t n);

// a = 2a mod m when mask is all ones, a unchanged when it is zero; the same
// work either way. t holds n limbs.
void ModDoubleMasked(uint64_t* a, const uint64_t* m, uint32_t n, uint64_t mask, uint64_t* t);

}  // namespace wqbn
