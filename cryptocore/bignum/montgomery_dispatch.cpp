// Chooses the Montgomery engine once per process from the CPU's features.
#include <cpuid.h>

#include <atomic>
#include <cstring>

#include "bignum/montgomery_ifma.h"
#include "bignum/montgomery_kernels.h"
#include "bignum/montgomery_mulx.h"

namespace wqbn {

namespace {

bool HasMulxAdx() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
    // CPUID has no leaf 7 here, so b carries no feature bits to test.
    return false;
  }
  const bool bmi2 = (b & (1u << 8)) != 0;
  const bool adx = (b & (1u << 19)) != 0;
  // Both are needed: BMI2 brings MULX, ADX brings ADCX and ADOX.
  return bmi2 && adx;
}

MontPath Detect() {
  if (IfmaSupported()) {
    return MontPath::kIfma;
  }
  return HasMulxAdx() ? MontPath::kMulx : MontPath::kPortable;
}

// A MontPath as an int; -1, below every path, means none has been chosen yet.
std::atomic<int> g_current{-1};

}  // namespace

MontPath BestMontPath() {
  static const MontPath best = Detect();
  return best;
}

MontPath CurrentMontPath() {
  int v = g_current.load(std::memory_order_relaxed);
  if (v < 0) {
    // Threads that race to the first call compute the same cached value, and no other data is
    // published through it, so relaxed order is enough.
    v = static_cast<int>(BestMontPath());
    g_current.store(v, std::memory_order_relaxed);
  }
  return static_cast<MontPath>(v);
}

bool SetMontPathForTesting(MontPath path) {
  // Relies on MontPath's numeric order: with kMulx (1) as best, kPortable (0) passes and kIfma (2)
  // is refused.
  if (static_cast<int>(path) > static_cast<int>(BestMontPath())) {
    return false;
  }
  g_current.store(static_cast<int>(path), std::memory_order_relaxed);
  return true;
}

// A null or unknown name returns false and leaves *path untouched.
bool MontPathFromName(const char* name, MontPath* path) {
  static const struct {
    const char* name;
    MontPath path;
  } kNames[] = {{"portable", MontPath::kPortable}, {"mulx", MontPath::kMulx}, {"ifma", MontPath::kIfma}};
  for (const auto& entry : kNames) {
    if (name != nullptr && strcmp(name, entry.name) == 0) {
      *path = entry.path;
      return true;
    }
  }
  return false;
}

const Kernels& KernelsFor(uint32_t n) {
  // kIfma passes too, so 64-bit limb products, such as those in CrtExpSecret, also try these
  // kernels on that path.
  if (CurrentMontPath() >= MontPath::kMulx) {
    const Kernels* fast = MulxKernelsFor(n);
    // Null sends this limb count to the portable kernels.
    if (fast != nullptr) {
      return *fast;
    }
  }
  return PortableKernelsFor(n);
}

}  // namespace wqbn
