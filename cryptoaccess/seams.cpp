/*
 * Defines the provider's shared start-up state: lock, module handle, generator name.
 */
#include "seams.h"

namespace wqseam {

std::mutex g_lock;
void* g_module = nullptr;
const wchar_t* g_generatorName = nullptr;

}  // namespace wqseam
