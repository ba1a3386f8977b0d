// VYR_MONT_PATH=portable|mulx|ifma runs a crypto test program on that
// Montgomery engine, so one test file proves every engine the CPU has. A
// path the CPU lacks skips the whole run (exit 77, which ctest counts as a
// skip).
#include <cstdio>
#include <cstdlib>

#include "bignum/montgomery_kernels.h"

namespace {

struct MontPathFromEnvironment {
  MontPathFromEnvironment() {
    const char* name = std::getenv("VYR_MONT_PATH");
    if (name == nullptr) {
      return;
    }
    wqbn::MontPath path;
    if (!wqbn::MontPathFromName(name, &path)) {
      std::fprintf(stderr, "VYR_MONT_PATH=%s: not portable, mulx or ifma\n", name);
      std::exit(2);
    }
    if (!wqbn::SetMontPathForTesting(path)) {
      std::fprintf(stderr, "VYR_MONT_PATH=%s: this CPU lacks the path; skipped\n", name);
      std::exit(77);
    }
  }
};

const MontPathFromEnvironment g_montPathFromEnvironment;

}  // namespace
