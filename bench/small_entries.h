// Stores n small numbered entries ("e0", "e1", ...) of 16 bytes each, the
// load the entry benches measure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "container/wqvyr.h"
#include "foundation/wqstring.h"

namespace small_entries {

inline bool Write(WQVyrHandle h, int64_t n) {
  bool ok = true;
  for (int64_t i = 0; ok && i < n; ++i) {
    char data[32];
    snprintf(data, sizeof data, "entry %010lld", static_cast<long long>(i));
    WQBstr b = WQBSTR_AllocBytes(data, 16);
    const std::wstring name = L"e" + std::to_wstring(i);
    ok = SUCCEEDED(WQVYR_WriteEntry(h, b, name.c_str(), 0, nullptr, nullptr));
    WQBSTR_Free(b);
  }
  return ok;
}

}  // namespace small_entries
