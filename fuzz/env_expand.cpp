// Environment expansion on arbitrary text (one character per byte) against a
// fixed environment, so runs are repeatable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/wqresult.h"
#include "foundation/wqtext.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("HOME", "/home/fuzz", 1);
  setenv("LOGNAME", "fuzz", 1);
  unsetenv("USERNAME");
  setenv("A", "$A${A}", 1);  // values are never expanded again
  setenv("B", "", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text;
  for (size_t i = 0; i < size; ++i) {
    // Only ASCII, which the C locale carries; other bytes become '$'.
    text.push_back(data[i] == 0 || data[i] > 0x7F ? L'$' : static_cast<wchar_t>(data[i]));
  }
  wchar_t* out = nullptr;
  HRESULT hr = WQENV_ExpandVariables(text.c_str(), &out);
  if (SUCCEEDED(hr)) {
    free(out);
  } else if (hr != E_OUTOFMEMORY) {
    __builtin_trap();
  }
  return 0;
}
