// Hexadecimal text and number parsers on arbitrary text (one character per
// byte): the count handed out never passes half the text, and a parse into
// a buffer of that size agrees with the measuring parse.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/wqguid.h"
#include "foundation/wqresult.h"
#include "foundation/wqtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(data[i] == 0 ? L'\x80' : static_cast<wchar_t>(data[i]));
  }
  size_t count = 0;
  HRESULT measured = WQSTR_HexToBytes(text.data(), text.size(), nullptr, 0, &count);
  if (SUCCEEDED(measured) || measured == E_TOO_SMALL) {
    if (count > size / 2) {
      __builtin_trap();
    }
    std::vector<uint8_t> out(count + 1);
    size_t again = 0;
    if (WQSTR_HexToBytes(text.data(), text.size(), out.data(), count, &again) != S_OK || again != count) {
      __builtin_trap();
    }
    std::vector<uint8_t> narrow(count + 1);
    if (WQSTR_HexToBytesNarrow(reinterpret_cast<const char*>(data), size, narrow.data(), count, &again) !=
            S_OK ||
        again != count || memcmp(out.data(), narrow.data(), count) != 0) {
      __builtin_trap();
    }
  }
  uint8_t* alloc = nullptr;
  if (WQSTR_HexToBytesAlloc(text.c_str(), &alloc, &count) == S_OK) {
    free(alloc);
  }
  const wchar_t* end = nullptr;
  uint64_t value = 0;
  HRESULT parsed = WQSTR_ParseUInt64(text.c_str(), size > 0 ? data[0] % 37 : 0, &end, &value);
  if (parsed == S_OK && (end < text.c_str() || end > text.c_str() + text.size())) {
    __builtin_trap();
  }
  return 0;
}
