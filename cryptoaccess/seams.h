// The provider's start-up state, read by the test programs' seam library
// (tests/seams); nothing in what ships reads it from outside the provider.
#pragma once

#include <mutex>

namespace wqseam {

extern std::mutex g_lock;
extern void* g_module;                 // guarded by g_lock
extern const wchar_t* g_generatorName;  // guarded by g_lock

}  // namespace wqseam
