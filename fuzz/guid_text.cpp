// GUID text parser on arbitrary text (one character per byte, and the same
// bytes read as 32-bit characters): a text that parses prints back as the
// same text in upper case.
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <string>

#include "foundation/wqguid.h"
#include "foundation/wqresult.h"

namespace {

void ParseAndPrint(const std::wstring& text) {
  GUID g;
  if (WQGUID_FromText(text.c_str(), &g) != S_OK) {
    return;
  }
  wchar_t printed[39];
  if (WQGUID_ToText(&g, printed, 39) != 39) {
    __builtin_trap();
  }
  for (size_t i = 0; i < 38; ++i) {
    wchar_t c = text[i];
    wchar_t upper = (c >= L'a' && c <= L'f') ? c - L'a' + L'A' : c;
    if (printed[i] != upper) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring bytes;
  for (size_t i = 0; i < size; ++i) {
    bytes.push_back(data[i] == 0 ? L'\x80' : static_cast<wchar_t>(data[i]));
  }
  ParseAndPrint(bytes);
  std::wstring wide;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t c;
    memcpy(&c, data + i, 4);
    c &= 0x7FFFFFFF;
    wide.push_back(c == 0 ? L'\x80' : static_cast<wchar_t>(c));
  }
  ParseAndPrint(wide);
  return 0;
}
