#include "cipher/cpu.h"

#include <cpuid.h>

#include <atomic>
#include <cstdint>

namespace wqcc {
namespace {

uint64_t ReadXcr0() {
  uint32_t eax = 0;
  uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

CpuPath Detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
    return CpuPath::kPortable;
  }
  const bool aes = (c & (1u << 25)) != 0;
  const bool pclmul = (c & (1u << 1)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  const bool osxsave = (c & (1u << 27)) != 0;
  const bool avx = (c & (1u << 28)) != 0;
  if (!aes || !pclmul || !sse41) {
    return CpuPath::kPortable;
  }
  // The wide path needs the OS to save the 256-bit registers.
  if (!osxsave || !avx || (ReadXcr0() & 0x6) != 0x6) {
    return CpuPath::kAesNi;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
    return CpuPath::kAesNi;
  }
  const bool avx2 = (b & (1u << 5)) != 0;
  const bool vaes = (c & (1u << 9)) != 0;
  const bool vpclmul = (c & (1u << 10)) != 0;
  return (avx2 && vaes && vpclmul) ? CpuPath::kVaes : CpuPath::kAesNi;
}

std::atomic<int> g_current{-1};

}  // namespace

CpuPath BestCpuPath() {
  static const CpuPath best = Detect();
  return best;
}

CpuPath CurrentCpuPath() {
  int v = g_current.load(std::memory_order_relaxed);
  if (v < 0) {
    v = static_cast<int>(BestCpuPath());
    g_current.store(v, std::memory_order_relaxed);
  }
  return static_cast<CpuPath>(v);
}

bool SetCpuPathForTesting(CpuPath path) {
  if (static_cast<int>(path) > static_cast<int>(BestCpuPath())) {
    return false;
  }
  g_current.store(static_cast<int>(path), std::memory_order_relaxed);
  return true;
}

}  // namespace wqcc
