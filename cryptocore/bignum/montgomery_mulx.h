// Montgomery kernels over 64-bit limbs with MULX, ADCX and ADOX: the
// product and the reduction interleaved limb by limb, two carry chains per
// row. Chosen when the CPU has BMI2 and ADX.
#pragma once

#include <cstdint>

#include "bignum/montgomery_kernels.h"

namespace wqbn {

// The kernels for n limbs, or null when n is not a size they serve.
const Kernels* MulxKernelsFor(uint32_t n);

// One product of a joint call: r = a * b / R mod m (a^2 / R for the
// squares), t work space of 3n + 1 limbs.
struct LimbTask {
  const uint64_t* a;
  const uint64_t* b;
  const uint64_t* m;
  uint64_t n0;
  uint64_t* r;
  uint64_t* t;
};

// Two products (squares) at once, for n limbs that MulxKernelsFor serves:
// the rows of the two in turn, so each fills the other's waits.
void MulxMulPair(const LimbTask* tasks, uint32_t n);
void MulxSqrPair(const LimbTask* tasks, uint32_t n);

}  // namespace wqbn
