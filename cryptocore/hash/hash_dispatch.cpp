// Chooses the SHA-1 and SHA-256 block functions once from the CPU's
// features. Until the choice is made (static initialisation) the portable
// functions are in place, so early callers are served too.
#include <cpuid.h>

#include <atomic>

#include "hash/hash_internal.h"

namespace wqcc {
namespace {

std::atomic<Block32Fn> g_sha1Blocks{Sha1BlocksPortable};
std::atomic<Block32Fn> g_sha256Blocks{Sha256BlocksPortable};

bool DetectShaNi() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (__get_cpuid_max(0, nullptr) < 7) {
    return false;
  }
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

void Choose(bool portable) {
  const bool fast = !portable && CpuHasShaNi();
  g_sha1Blocks.store(fast ? Sha1BlocksShaNi : Sha1BlocksPortable, std::memory_order_relaxed);
  g_sha256Blocks.store(fast ? Sha256BlocksShaNi : Sha256BlocksPortable, std::memory_order_relaxed);
}

const bool g_chosen = (Choose(false), true);

}  // namespace

bool CpuHasShaNi() {
  static const bool has = DetectShaNi();
  return has;
}

void ForcePortableHashes(bool portable) { Choose(portable); }

bool HashAccelerationActive() {
  (void)g_chosen;
  return g_sha256Blocks.load(std::memory_order_relaxed) == Sha256BlocksShaNi;
}

void Sha1Blocks(uint32_t* state, const uint8_t* data, size_t blocks) {
  g_sha1Blocks.load(std::memory_order_relaxed)(state, data, blocks);
}

void Sha256Blocks(uint32_t* state, const uint8_t* data, size_t blocks) {
  g_sha256Blocks.load(std::memory_order_relaxed)(state, data, blocks);
}

}  // namespace wqcc
