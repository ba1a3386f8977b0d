// Chooses the SHA-1, SHA-256 and SHA-512 block functions once from the
// CPU's features. Until the choice is made (static initialisation) the portable
// functions are in place, so early callers are served too.
#include <cpuid.h>

#include <atomic>

#include "hash/hash_internal.h"

namespace wqcc {
namespace {

std::atomic<Block32Fn> g_sha1Blocks{Sha1BlocksPortable};
std::atomic<Block32Fn> g_sha256Blocks{Sha256BlocksPortable};
std::atomic<Block64Fn> g_sha512Blocks{Sha512BlocksPortable};
std::atomic<bool> g_sha256Lanes{false};

struct CpuFeatures {
  bool sha = false;
  bool avx2 = false;
  bool avx512vl = false;
  bool avx512bw = false;
  bool bmi2 = false;
};

CpuFeatures Detect() {
  CpuFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return f;
  }
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (__get_cpuid_max(0, nullptr) < 7) {
    return f;
  }
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  f.sha = ssse3 && sse41 && (ebx & (1u << 29)) != 0;
  f.bmi2 = (ebx & (1u << 8)) != 0;
  // Vector registers are usable only when the OS saves them: XCR0 bits 1
  // and 2 for AVX, and bits 5 to 7 as well for AVX-512.
  unsigned xcr0 = 0;
  if (osxsave && avx) {
    unsigned hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(hi) : "c"(0));
  }
  f.avx2 = (xcr0 & 0x06u) == 0x06u && (ebx & (1u << 5)) != 0;
  f.avx512vl = (xcr0 & 0xE6u) == 0xE6u && (ebx & (1u << 16)) != 0 && (ebx & (1u << 31)) != 0;
  f.avx512bw = (xcr0 & 0xE6u) == 0xE6u && (ebx & (1u << 16)) != 0 && (ebx & (1u << 30)) != 0;
  return f;
}

const CpuFeatures& Features() {
  static const CpuFeatures features = Detect();
  return features;
}

void Choose(bool portable) {
  const bool fast = !portable && CpuHasShaNi();
  g_sha1Blocks.store(fast ? Sha1BlocksShaNi : Sha1BlocksPortable, std::memory_order_relaxed);
  g_sha256Blocks.store(fast ? Sha256BlocksShaNi : Sha256BlocksPortable, std::memory_order_relaxed);
  Block64Fn sha512 = Sha512BlocksPortable;
  if (!portable && CpuHasAvx512VlBmi2()) {
    sha512 = Sha512BlocksAvx512;
  } else if (!portable && CpuHasAvx2Bmi2()) {
    sha512 = Sha512BlocksAvx2;
  }
  g_sha512Blocks.store(sha512, std::memory_order_relaxed);
  g_sha256Lanes.store(!portable && CpuHasAvx512Bw(), std::memory_order_relaxed);
}

const bool g_chosen = (Choose(false), true);

}  // namespace

bool CpuHasShaNi() { return Features().sha; }

bool CpuHasAvx2Bmi2() { return Features().avx2 && Features().bmi2; }

bool CpuHasAvx512VlBmi2() { return Features().avx512vl && Features().bmi2; }

bool CpuHasAvx512Bw() { return Features().avx512bw; }

void ForcePortableHashes(bool portable) { Choose(portable); }

bool HashAccelerationActive() {
  (void)g_chosen;
  return g_sha256Blocks.load(std::memory_order_relaxed) == Sha256BlocksShaNi;
}

bool Sha256LanesActive() {
  (void)g_chosen;
  return g_sha256Lanes.load(std::memory_order_relaxed);
}

bool Sha512AccelerationActive() {
  (void)g_chosen;
  return g_sha512Blocks.load(std::memory_order_relaxed) != Sha512BlocksPortable;
}

void Sha1Blocks(uint32_t* state, const uint8_t* data, size_t blocks) {
  g_sha1Blocks.load(std::memory_order_relaxed)(state, data, blocks);
}

void Sha256Blocks(uint32_t* state, const uint8_t* data, size_t blocks) {
  g_sha256Blocks.load(std::memory_order_relaxed)(state, data, blocks);
}

void Sha512Blocks(uint64_t* state, const uint8_t* data, size_t blocks) {
  g_sha512Blocks.load(std::memory_order_relaxed)(state, data, blocks);
}

}  // namespace wqcc
