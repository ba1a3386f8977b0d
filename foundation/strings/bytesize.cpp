// Byte counts for people: one decimal and the unit's catalogue text.
#include <cstdlib>
#include <cwchar>

#include "foundation/wqmsgtext.h"
#include "foundation/wqtext.h"

namespace {

// Catalogue texts of the units.
constexpr uint32_t kBytesText = 0xC0002;
constexpr uint32_t kKilobytesText = 0xC0003;
constexpr uint32_t kMegabytesText = 0xC0004;
constexpr uint32_t kGigabytesText = 0xC0005;

constexpr size_t kTextSize = 64;

// "%.1f" of the number followed directly by the unit text, cut so that the
// whole keeps within 63 characters.
void Compose(double number, uint32_t unitText, wchar_t (&text)[kTextSize]) {
  int n = swprintf(text, kTextSize, L"%.1f", number);
  if (n < 0) {
    text[0] = L'\0';
  }
  wchar_t* unit = WQRES_LoadString(unitText);
  if (unit != nullptr) {
    size_t used = wcslen(text);
    wcsncat(text, unit, kTextSize - 1 - used);
  }
  WQRES_FreeString(unit);
}

}  // namespace

wchar_t* WQSTR_FormatByteSize(int64_t count) {
  uint64_t magnitude = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  double value = static_cast<double>(count);
  wchar_t text[kTextSize];
  if (magnitude < 1024) {
    Compose(value, kBytesText, text);
  } else if (magnitude <= 1048575) {
    Compose(value / 1024.0, kKilobytesText, text);
  } else if (magnitude <= 1073741823) {
    Compose(value / 1048576.0, kMegabytesText, text);
  } else {
    Compose(value / 1073741824.0, kGigabytesText, text);
  }
  size_t n = wcslen(text) + 1;
  wchar_t* copy = static_cast<wchar_t*>(malloc(n * sizeof(wchar_t)));
  if (copy != nullptr) {
    wmemcpy(copy, text, n);
  }
  return copy;
}

const wchar_t* WQSTR_FormatByteSizeDecimal(uint64_t count) {
  static thread_local wchar_t text[kTextSize];
  double value = static_cast<double>(count);
  if (count < 1000) {
    Compose(value, kBytesText, text);
  } else if (count <= 999999) {
    Compose(value / 1e3, kKilobytesText, text);
  } else if (count < 1000000000) {
    Compose(value / 1e6, kMegabytesText, text);
  } else {
    Compose(value / 1e9, kGigabytesText, text);
  }
  return text;
}
