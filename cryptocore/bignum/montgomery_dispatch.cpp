// Chooses the Montgomery kernels once per process.
#include "bignum/montgomery_kernels.h"

namespace wqbn {

const Kernels& KernelsFor(uint32_t n) {
  (void)n;
  return PortableKernels();
}

}  // namespace wqbn
