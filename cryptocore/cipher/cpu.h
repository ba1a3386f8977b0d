// Which CPU-specific code paths the block ciphers and modes take. The choice
// is made once from the CPU's feature bits; tests may lower it to prove that
// every path gives the same results.
#pragma once

namespace wqcc {

enum class CpuPath : int {
  kPortable = 0,  // table-driven ciphers, table-driven GHASH
  kAesNi = 1,     // AES-NI and PCLMULQDQ on 128-bit registers
  kVaes = 2,      // VAES and VPCLMULQDQ on 256-bit registers (AVX2)
};

// The best path this CPU supports.
CpuPath BestCpuPath();

// The path in use: the best one unless a test lowered it.
CpuPath CurrentCpuPath();

// Test hook: forces a path; refuses (false) a path the CPU lacks.
bool SetCpuPathForTesting(CpuPath path);

}  // namespace wqcc
