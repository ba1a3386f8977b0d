// Strict UTF-8 decoding on arbitrary bytes: every decoder and the folding
// agree on what is valid and on the code points.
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
  auto n = static_cast<uint32_t>(size);
  uint32_t* points = nullptr;
  uint32_t count = 0;
  HRESULT hr = WQUNI_Utf8ToUtf32(data, n, &points, &count);
  Check(hr == S_OK || hr == E_INVALID_DATA);
  bool ok = SUCCEEDED(hr);
  bool hasNul = false;
  bool unicode = true;
  bool controls = false;
  uint32_t utf16Bytes = 0;
  for (uint32_t i = 0; ok && i < count; ++i) {
    uint32_t c = points[i];
    Check(c <= 0x7FFFFFFF);
    hasNul |= c == 0;
    unicode &= c <= 0x10FFFF;
    controls |= (c >= 1 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
    utf16Bytes += c > 0xFFFF ? 4 : 2;
  }

  // The NUL-refusing form fails exactly where a NUL was decoded.
  wchar_t* wide = nullptr;
  uint32_t wideCount = 0;
  HRESULT checked = WQUNI_Utf8ToWcsEx(data, n, WQCONV_REFUSE_NUL, &wide, &wideCount);
  Check(SUCCEEDED(checked) == (ok && !hasNul));
  WQUNI_Free(wide);

  // The terminated wide form decodes the same points.
  wide = nullptr;
  HRESULT terminated = WQSTR_Utf8NToWide(reinterpret_cast<const char*>(data), n, &wide, &wideCount);
  Check(SUCCEEDED(terminated) == ok);
  if (ok) {
    Check(wideCount == count && wide[count] == 0);
    Check(memcmp(wide, points, size_t{count} * 4) == 0);
  }
  free(wide);

  // UTF-16 needs values within Unicode.
  uint32_t length = 0;
  HRESULT hr16 = WQUNI_Utf8ToUtf16Length(data, n, &length);
  Check(SUCCEEDED(hr16) == (ok && unicode));
  if (SUCCEEDED(hr16)) {
    Check(length == utf16Bytes);
  }

  Check(WQUNI_IsUtf8TextWithoutControls(data, n) == (ok && !controls));

  if (ok && unicode) {
    // Canonical re-encoding decodes to the same points.
    uint8_t* again = nullptr;
    uint32_t againBytes = 0;
    Check(WQUNI_Utf32ToUtf8(points, count, &again, &againBytes) == S_OK);
    Check(againBytes <= n);
    uint32_t* back = nullptr;
    uint32_t backCount = 0;
    Check(WQUNI_Utf8ToUtf32(again, againBytes, &back, &backCount) == S_OK);
    Check(backCount == count && memcmp(back, points, size_t{count} * 4) == 0);
    WQUNI_Free(back);
    WQUNI_Free(again);
  }

  // Lead-byte counting matches for texts without zero bytes or long forms.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  uint32_t counted = 0;
  Check(WQUTF8_CountChars(text.data(), &counted) == S_OK);
  bool shortForms = memchr(data, 0, size) == nullptr;
  for (size_t i = 0; i < size; ++i) {
    shortForms &= data[i] < 0xF8;
  }
  if (ok && shortForms) {
    Check(counted == count);
  }

  // Folding in place keeps the text valid and folds every point.
  std::vector<uint8_t> folded(data, data + size);
  HRESULT hrFold = WQUNI_FoldUtf8InPlace(folded.data(), n);
  if (!ok) {
    // A length-changing fold can stop the walk before the bad sequence.
    Check(hrFold == E_INVALID_DATA || hrFold == E_INTERNAL);
  } else if (hrFold == S_OK) {
    uint32_t* fp = nullptr;
    uint32_t fc = 0;
    Check(WQUNI_Utf8ToUtf32(folded.data(), n, &fp, &fc) == S_OK && fc == count);
    for (uint32_t i = 0; i < count; ++i) {
      Check(fp[i] == WQUNI_FoldCodePoint(points[i]));
    }
    WQUNI_Free(fp);
  } else {
    Check(hrFold == E_INTERNAL);
  }
  WQUNI_Free(points);
  return 0;
}
