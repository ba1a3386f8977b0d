// Simple case folding over the generated table, used to compare names and
// patterns without regard to case independently of the locale.
#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "strings/casefold_table.h"
#include "strings/utf_codec.h"

using namespace wq::utf;

uint32_t WQUNI_FoldCodePoint(uint32_t cp) {
  uint32_t i = kWQCaseFoldBucketSize * ((cp ^ (cp >> 8) ^ (cp >> 16)) & 0xFF);
  for (; i < kWQCaseFoldEntries; ++i) {
    const WQCaseFoldEntry& e = g_WQCaseFoldTable[i];
    if (e.codePoint == 0) {
      break;
    }
    if (e.codePoint == cp) {
      return e.folded;
    }
  }
  return cp;
}

void WQUNI_FoldUtf32InPlace(uint32_t* buffer, uint32_t bytes) {
  WQRTC_CHECK(buffer != nullptr || bytes == 0);
  if (buffer == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < bytes / 4; ++i) {
    uint32_t cp = Unit32(buffer, i);
    uint32_t folded = WQUNI_FoldCodePoint(cp);
    if (folded != cp) {
      PutUnit32(buffer, i, folded);
    }
  }
}

void WQUNI_FoldUtf32InPlace(wchar_t* buffer, uint32_t bytes) {
  WQUNI_FoldUtf32InPlace(reinterpret_cast<uint32_t*>(buffer), bytes);
}

HRESULT WQUNI_FoldUtf8InPlace(uint8_t* buffer, uint32_t bytes) {
  WQRTC_CHECK(buffer != nullptr || bytes == 0);
  if (buffer == nullptr && bytes != 0) {
    return E_INVALIDARG;
  }
  for (uint32_t pos = 0; pos < bytes;) {
    uint32_t start = pos;
    uint32_t cp;
    HRESULT hr = DecodeUtf8(buffer, bytes, &pos, &cp);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t folded = WQUNI_FoldCodePoint(cp);
    if (folded == cp) {
      continue;
    }
    if (Utf8Length(folded) != pos - start) {
      return E_INTERNAL;
    }
    EncodeUtf8(folded, buffer + start);
  }
  return S_OK;
}

HRESULT WQUNI_FoldUtf16InPlace(uint16_t* buffer, uint32_t bytes) {
  WQRTC_CHECK(buffer != nullptr || bytes == 0);
  if (buffer == nullptr && bytes != 0) {
    return E_INVALIDARG;
  }
  if (bytes % 2 != 0) {
    return E_INVALID_DATA;
  }
  uint32_t units = bytes / 2;
  for (uint32_t pos = 0; pos < units;) {
    uint32_t start = pos;
    uint32_t cp;
    HRESULT hr = DecodeUtf16(buffer, units, &pos, &cp);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t folded = WQUNI_FoldCodePoint(cp);
    if (folded == cp) {
      continue;
    }
    uint32_t need = Utf16Length(folded);
    if (start + need > units) {
      return E_TOO_SMALL;
    }
    if (need != pos - start) {
      return E_INTERNAL;
    }
    EncodeUtf16(folded, buffer, start);
  }
  return S_OK;
}

HRESULT WQUNI_CompareUtf16NoCase(const uint16_t* a, const uint16_t* b,
                                 uint32_t maxUnits, int32_t* difference) {
  WQRTC_CHECK(a != nullptr && b != nullptr && difference != nullptr);
  if (a == nullptr || b == nullptr || difference == nullptr) {
    return E_INVALIDARG;
  }
  // Each text ends at its NUL, or after maxUnits units when that is not 0.
  uint32_t lenA = WQUNI_Utf16Length(a, maxUnits != 0 ? maxUnits : UINT32_MAX);
  uint32_t lenB = WQUNI_Utf16Length(b, maxUnits != 0 ? maxUnits : UINT32_MAX);
  uint32_t pa = 0;
  uint32_t pb = 0;
  while (pa < lenA || pb < lenB) {
    uint32_t ca = 0;
    uint32_t cb = 0;
    if (pa < lenA) {
      HRESULT hr = DecodeUtf16(a, lenA, &pa, &ca);
      if (FAILED(hr)) {
        return hr;
      }
    }
    if (pb < lenB) {
      HRESULT hr = DecodeUtf16(b, lenB, &pb, &cb);
      if (FAILED(hr)) {
        return hr;
      }
    }
    int32_t d = static_cast<int32_t>(WQUNI_FoldCodePoint(ca)) -
                static_cast<int32_t>(WQUNI_FoldCodePoint(cb));
    if (d != 0) {
      *difference = d;
      return S_OK;
    }
  }
  *difference = 0;
  return S_OK;
}
