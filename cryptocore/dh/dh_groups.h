// The built-in Diffie-Hellman groups.
#pragma once

#include <cstdint>

namespace wqdh {

struct Group {
  uint32_t id;        // 1 to 4
  uint32_t number;    // RFC 3526 group number, 15 to 18
  uint32_t bits;
  const char* primeHex;
};

extern const Group kGroups[4];

}  // namespace wqdh
