// Test hooks of the extension registration.
#pragma once

#include <cstdint>

namespace wqcc {

uint32_t ExtLiveKeysForTests();
uint32_t ExtLiveGeneratorsForTests();
int32_t ExtRegistrationCountForTests();

}  // namespace wqcc
