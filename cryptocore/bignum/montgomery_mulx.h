// Montgomery kernels over 64-bit limbs with MULX, ADCX and ADOX: the
// product and the reduction interleaved limb by limb, two carry chains per
// row. Chosen when the CPU has BMI2 and ADX.
#pragma once

#include <cstdint>

#include "bignum/montgomery_kernels.h"

namespace wqbn {

// The kernels for n limbs, or null when n is not a size they serve.
const Kernels* MulxKernelsFor(uint32_t n);

}  // namespace wqbn
