/*
 * Reads two fields of the provider's shared start state, each under that state's lock.
 */
#include "cryptoaccess_test_seams.h"

#include "seams.h"

void* WQCA_GetExtensionModuleForTests() {
  std::lock_guard<std::mutex> guard(wqseam::g_lock);
  return wqseam::g_module;
}

const wchar_t* WQCA_GetGeneratorNameForTests() {
  std::lock_guard<std::mutex> guard(wqseam::g_lock);
  return wqseam::g_generatorName;
}
