// Bus and interface names on arbitrary bytes: our checks, which keep the
// listener from needing libdbus to accept a name, agree with the library's.
#include <dbus/dbus.h>

#include <cstdint>
#include <string>

#include "foundation/wqpower.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The library takes C strings: the text ends at the first zero.
  const std::string name(reinterpret_cast<const char*>(data), size);
  const char* text = name.c_str();
  if (WQPOWER_IsInterfaceName(text) != (dbus_validate_interface(text, nullptr) != 0) ||
      WQPOWER_IsBusName(text) != (dbus_validate_bus_name(text, nullptr) != 0)) {
    __builtin_trap();
  }
  return 0;
}
