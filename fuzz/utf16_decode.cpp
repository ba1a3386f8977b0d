// Strict UTF-16 decoding on arbitrary bytes: the strict decoders, the iconv
// route and the folding agree on what is valid and on the code points.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/wqconv.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) {
    return 0;
  }
  auto bytes = static_cast<uint32_t>(size);
  std::vector<uint16_t> units(size / 2 + 1);
  memcpy(units.data(), data, size);
  uint32_t unitCount = bytes / 2;

  uint32_t* points = nullptr;
  uint32_t pointBytes = 0;
  uint32_t count = 0;
  HRESULT hr = WQUNI_Utf16ToUtf32(units.data(), bytes, &points, &pointBytes, &count);
  Check(hr == S_OK || hr == E_INVALID_DATA);
  bool ok = SUCCEEDED(hr);
  Check(!ok || pointBytes == count * 4);
  if (bytes % 2 != 0) {
    Check(!ok);
  }

  uint32_t utf8Len = 0;
  Check(SUCCEEDED(WQUNI_Utf16ToUtf8Length(units.data(), bytes, &utf8Len)) == ok);

  if (ok) {
    // UTF-8 and back gives the same units.
    uint8_t* u8 = nullptr;
    uint32_t u8Bytes = 0;
    Check(WQUNI_Utf16ToUtf8(units.data(), bytes, &u8, &u8Bytes) == S_OK && u8Bytes == utf8Len);
    uint16_t* back = nullptr;
    uint32_t backBytes = 0;
    Check(WQUNI_Utf8ToUtf16(u8, u8Bytes, &back, &backBytes) == S_OK);
    Check(backBytes == bytes && memcmp(back, units.data(), bytes) == 0);
    WQUNI_Free(back);
    if (u8Bytes > 0) {
      std::vector<uint8_t> buf(u8Bytes);
      uint32_t cap = u8Bytes - 1;
      Check(WQUNI_Utf16ToUtf8Buffer(units.data(), bytes, buf.data(), &cap) == E_TOO_SMALL);
    }
    WQUNI_Free(u8);
  }

  // The iconv route accepts the same texts and gives the same points.
  if (bytes % 2 == 0) {
    wchar_t* wide = nullptr;
    uint32_t chars = 0;
    HRESULT viaIconv = WQSTR_Utf16NToWide(units.data(), unitCount, &wide, &chars);
    Check(SUCCEEDED(viaIconv) == ok);
    if (ok) {
      Check(chars == count && memcmp(wide, points, size_t{count} * 4) == 0);
    }
    free(wide);
  }

  // Folding keeps the unit count, and a folded copy compares equal.
  std::vector<uint16_t> folded(units);
  HRESULT hrFold = WQUNI_FoldUtf16InPlace(folded.data(), bytes);
  Check(SUCCEEDED(hrFold) == ok);
  if (ok && unitCount > 0) {
    int32_t diff = 1;
    Check(WQUNI_CompareUtf16NoCase(units.data(), folded.data(), unitCount, &diff) == S_OK);
    Check(diff == 0);
  }
  WQUNI_Free(points);
  return 0;
}
