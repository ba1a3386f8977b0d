// Strict converters between UTF-8, UTF-16 and UTF-32. Every allocating
// converter validates the whole input and sizes its output first, then
// allocates exactly once and converts.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqstring.h"
#include "strings/utf_codec.h"

using namespace wq::utf;

namespace {

// malloc(0) may answer NULL; an empty result is still a real block.
void* AllocExact(size_t bytes) { return malloc(bytes != 0 ? bytes : 1); }

bool BadInput(const void* src, uint32_t count) {
  return src == nullptr && count != 0;
}

// UTF-8 bytes to UTF-32; appendNul adds one zero code point after the text
// (not counted in *outCount).
HRESULT Utf8ToUtf32Core(const uint8_t* src, uint32_t bytes, uint32_t flags,
                        bool appendNul, uint32_t** out, uint32_t* outCount) {
  uint32_t count = 0;
  for (uint32_t pos = 0; pos < bytes; ++count) {
    uint32_t cp;
    HRESULT hr = DecodeUtf8(src, bytes, &pos, &cp);
    if (FAILED(hr)) {
      return hr;
    }
    if (cp == 0 && (flags & WQCONV_REFUSE_NUL) != 0) {
      return E_INVALID_DATA;
    }
  }
  size_t units = size_t{count} + (appendNul ? 1 : 0);
  auto* buf = static_cast<uint32_t*>(AllocExact(units * sizeof(uint32_t)));
  if (buf == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t i = 0;
  for (uint32_t pos = 0; pos < bytes; ++i) {
    DecodeUtf8(src, bytes, &pos, &buf[i]);
  }
  if (appendNul) {
    buf[count] = 0;
  }
  *out = buf;
  if (outCount != nullptr) {
    *outCount = count;
  }
  return S_OK;
}

// UTF-32 code points (any alignment) to UTF-8.
HRESULT Utf32ToUtf8Core(const void* src, uint32_t count, uint8_t** out,
                        uint32_t* outBytes) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n = Utf8Length(Unit32(src, i));
    if (n == 0) {
      return E_INVALID_DATA;
    }
    total += n;
  }
  if (total > UINT32_MAX) {
    return E_OUTOFMEMORY;
  }
  auto* buf = static_cast<uint8_t*>(AllocExact(total));
  if (buf == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint8_t* p = buf;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t cp = Unit32(src, i);
    EncodeUtf8(cp, p);
    p += Utf8Length(cp);
  }
  *out = buf;
  if (outBytes != nullptr) {
    *outBytes = static_cast<uint32_t>(total);
  }
  return S_OK;
}

HRESULT Utf32ToUtf16Core(const void* src, uint32_t bytes, uint16_t** out,
                         uint32_t* outBytes) {
  if (bytes % 4 != 0) {
    return E_INVALID_DATA;
  }
  uint32_t count = bytes / 4;
  uint64_t units = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n = Utf16Length(Unit32(src, i));
    if (n == 0) {
      return E_INVALID_DATA;
    }
    units += n;
  }
  if (units * 2 > UINT32_MAX) {
    return E_OUTOFMEMORY;
  }
  auto* buf = static_cast<uint16_t*>(AllocExact(units * 2));
  if (buf == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t cp = Unit32(src, i);
    EncodeUtf16(cp, buf, at);
    at += Utf16Length(cp);
  }
  *out = buf;
  if (outBytes != nullptr) {
    *outBytes = static_cast<uint32_t>(units * 2);
  }
  return S_OK;
}

HRESULT Utf16ToUtf32Core(const void* src, uint32_t bytes, uint32_t** out,
                         uint32_t* outBytes, uint32_t* outCount) {
  if (bytes % 2 != 0) {
    return E_INVALID_DATA;
  }
  uint32_t units = bytes / 2;
  uint32_t count = 0;
  for (uint32_t pos = 0; pos < units; ++count) {
    uint32_t cp;
    HRESULT hr = DecodeUtf16(src, units, &pos, &cp);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (uint64_t{count} * 4 > UINT32_MAX) {
    return E_OUTOFMEMORY;
  }
  auto* buf = static_cast<uint32_t*>(AllocExact(size_t{count} * 4));
  if (buf == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t i = 0;
  for (uint32_t pos = 0; pos < units; ++i) {
    DecodeUtf16(src, units, &pos, &buf[i]);
  }
  *out = buf;
  if (outBytes != nullptr) {
    *outBytes = count * 4;
  }
  if (outCount != nullptr) {
    *outCount = count;
  }
  return S_OK;
}

// Walks a UTF-16 text; with dst, writes its UTF-8 form into dst (capacity
// bytes). *written gets the UTF-8 size.
HRESULT Utf16ToUtf8Walk(const void* src, uint32_t bytes, uint8_t* dst,
                        uint32_t capacity, uint32_t* written) {
  if (bytes % 2 != 0) {
    return E_INVALID_DATA;
  }
  uint32_t units = bytes / 2;
  uint64_t total = 0;
  for (uint32_t pos = 0; pos < units;) {
    uint32_t cp;
    HRESULT hr = DecodeUtf16(src, units, &pos, &cp);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t n = Utf8Length(cp);
    if (dst != nullptr) {
      if (total + n > capacity) {
        return E_TOO_SMALL;
      }
      EncodeUtf8(cp, dst + total);
    }
    total += n;
  }
  if (total > UINT32_MAX) {
    return E_OUTOFMEMORY;
  }
  *written = static_cast<uint32_t>(total);
  return S_OK;
}

// Walks a UTF-8 text; with dst, writes its UTF-16 form at dst (capacity
// bytes). *written gets the UTF-16 size in bytes.
HRESULT Utf8ToUtf16Walk(const uint8_t* src, uint32_t bytes, uint16_t* dst,
                        uint32_t capacity, uint32_t* written) {
  uint64_t total = 0;
  for (uint32_t pos = 0; pos < bytes;) {
    uint32_t cp;
    HRESULT hr = DecodeUtf8(src, bytes, &pos, &cp);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t n = Utf16Length(cp);
    if (n == 0) {
      return E_INVALID_DATA;
    }
    if (dst != nullptr) {
      if (total + 2 * n > capacity) {
        return E_TOO_SMALL;
      }
      EncodeUtf16(cp, dst, static_cast<uint32_t>(total / 2));
    }
    total += 2 * n;
  }
  if (total > UINT32_MAX) {
    return E_OUTOFMEMORY;
  }
  *written = static_cast<uint32_t>(total);
  return S_OK;
}

HRESULT CheckedStrlen(const char* src, uint32_t* len) {
  size_t n = strlen(src);
  if (n >= UINT32_MAX) {
    return E_OUTOFMEMORY;
  }
  *len = static_cast<uint32_t>(n);
  return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// UTF-8 text and wide strings.

HRESULT WQSTR_Utf8NToWideEx(const char* src, uint32_t n, uint32_t flags,
                            wchar_t** out, uint32_t* outChars) {
  WQRTC_CHECK(out != nullptr && !BadInput(src, n));
  if (out == nullptr || BadInput(src, n)) {
    return E_INVALIDARG;
  }
  uint32_t* buf = nullptr;
  HRESULT hr = Utf8ToUtf32Core(reinterpret_cast<const uint8_t*>(src), n, flags,
                               true, &buf, outChars);
  if (SUCCEEDED(hr)) {
    *out = reinterpret_cast<wchar_t*>(buf);
  }
  return hr;
}

HRESULT WQSTR_Utf8NToWide(const char* src, uint32_t n, wchar_t** out,
                          uint32_t* outChars) {
  return WQSTR_Utf8NToWideEx(src, n, 0, out, outChars);
}

HRESULT WQUTF8_ToWideEx(const char* src, uint32_t flags, wchar_t** out,
                        uint32_t* outChars) {
  WQRTC_CHECK(src != nullptr && out != nullptr);
  if (src == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t len;
  HRESULT hr = CheckedStrlen(src, &len);
  if (FAILED(hr)) {
    return hr;
  }
  return WQSTR_Utf8NToWideEx(src, len, flags, out, outChars);
}

HRESULT WQUTF8_ToWide(const char* src, wchar_t** out, uint32_t* outChars) {
  return WQUTF8_ToWideEx(src, 0, out, outChars);
}

HRESULT WQSTR_Utf8ToWide(const char* src, wchar_t** out, uint32_t* outChars) {
  return WQUTF8_ToWideEx(src, 0, out, outChars);
}

HRESULT WQUTF8_FromWide(const wchar_t* src, char** out, uint32_t* outBytes) {
  WQRTC_CHECK(src != nullptr && out != nullptr);
  if (src == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t len = wcslen(src);
  if (len >= UINT32_MAX) {
    return E_OUTOFMEMORY;
  }
  uint8_t* buf = nullptr;
  uint32_t bytes = 0;
  HRESULT hr =
      Utf32ToUtf8Core(src, static_cast<uint32_t>(len) + 1, &buf, &bytes);
  if (FAILED(hr)) {
    return hr;
  }
  *out = reinterpret_cast<char*>(buf);
  if (outBytes != nullptr) {
    *outBytes = bytes - 1;
  }
  return S_OK;
}

HRESULT WQSTR_WideToUtf8(const wchar_t* src, char** out, uint32_t* outBytes) {
  HRESULT hr = WQUTF8_FromWide(src, out, outBytes);
  return hr > 0 ? S_OK : hr;
}

WQBstr WQSTR_Utf8ToBstr(const char* src) {
  if (src == nullptr) {
    return nullptr;
  }
  wchar_t* wide = nullptr;
  uint32_t count = 0;
  if (FAILED(WQUTF8_ToWide(src, &wide, &count))) {
    return nullptr;
  }
  WQBstr result = WQBSTR_AllocLen(wide, count);
  free(wide);
  return result;
}

HRESULT WQUTF8_CountChars(const char* src, uint32_t* count) {
  WQRTC_CHECK(src != nullptr && count != nullptr);
  if (src == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(src);
  uint32_t n = 0;
  while (*p != 0) {
    uint8_t lead = *p;
    int size = 1;
    if (lead >= 0x80) {
      size = (lead & 0x20) == 0 ? 2 : (lead & 0x10) == 0 ? 3 : 4;
    }
    ++n;
    ++p;
    // A sequence cut by the terminator still ends the count there.
    for (int k = 1; k < size && *p != 0; ++k) {
      ++p;
    }
  }
  *count = n;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Strict buffer converters.

HRESULT WQUNI_Utf32ToUtf8(const uint32_t* src, uint32_t count, uint8_t** out,
                          uint32_t* outBytes) {
  WQRTC_CHECK(out != nullptr && !BadInput(src, count));
  if (out == nullptr || BadInput(src, count)) {
    return E_INVALIDARG;
  }
  return Utf32ToUtf8Core(src, count, out, outBytes);
}

HRESULT WQUNI_WcsToUtf8(const wchar_t* src, uint32_t count, uint8_t** out,
                        uint32_t* outBytes) {
  WQRTC_CHECK(out != nullptr && !BadInput(src, count));
  if (out == nullptr || BadInput(src, count)) {
    return E_INVALIDARG;
  }
  return Utf32ToUtf8Core(src, count, out, outBytes);
}

HRESULT WQUNI_Utf8ToUtf32(const uint8_t* src, uint32_t bytes, uint32_t** out,
                          uint32_t* outCount) {
  WQRTC_CHECK(out != nullptr && !BadInput(src, bytes));
  if (out == nullptr || BadInput(src, bytes)) {
    return E_INVALIDARG;
  }
  return Utf8ToUtf32Core(src, bytes, 0, false, out, outCount);
}

HRESULT WQUNI_Utf8ToWcsEx(const uint8_t* src, uint32_t bytes, uint32_t flags,
                          wchar_t** out, uint32_t* outCount) {
  WQRTC_CHECK(out != nullptr && !BadInput(src, bytes));
  if (out == nullptr || BadInput(src, bytes)) {
    return E_INVALIDARG;
  }
  uint32_t* buf = nullptr;
  HRESULT hr = Utf8ToUtf32Core(src, bytes, flags, false, &buf, outCount);
  if (SUCCEEDED(hr)) {
    *out = reinterpret_cast<wchar_t*>(buf);
  }
  return hr;
}

HRESULT WQUNI_Utf8ToWcs(const uint8_t* src, uint32_t bytes, wchar_t** out,
                        uint32_t* outCount) {
  return WQUNI_Utf8ToWcsEx(src, bytes, 0, out, outCount);
}

HRESULT WQUNI_Utf32ToUtf16(const uint32_t* src, uint32_t bytes,
                           uint16_t** out, uint32_t* outBytes) {
  WQRTC_CHECK(out != nullptr && !BadInput(src, bytes));
  if (out == nullptr || BadInput(src, bytes)) {
    return E_INVALIDARG;
  }
  return Utf32ToUtf16Core(src, bytes, out, outBytes);
}

HRESULT WQUNI_WcsToUtf16(const wchar_t* src, uint32_t bytes, uint16_t** out,
                         uint32_t* outBytes) {
  WQRTC_CHECK(out != nullptr && !BadInput(src, bytes));
  if (out == nullptr || BadInput(src, bytes)) {
    return E_INVALIDARG;
  }
  return Utf32ToUtf16Core(src, bytes, out, outBytes);
}

HRESULT WQUNI_Utf16ToUtf32(const uint16_t* src, uint32_t bytes,
                           uint32_t** out, uint32_t* outBytes,
                           uint32_t* outCount) {
  WQRTC_CHECK(out != nullptr && !BadInput(src, bytes));
  if (out == nullptr || BadInput(src, bytes)) {
    return E_INVALIDARG;
  }
  return Utf16ToUtf32Core(src, bytes, out, outBytes, outCount);
}

HRESULT WQUNI_Utf16ToWcs(const uint16_t* src, uint32_t bytes, wchar_t** out,
                         uint32_t* outBytes, uint32_t* outCount) {
  WQRTC_CHECK(out != nullptr && !BadInput(src, bytes));
  if (out == nullptr || BadInput(src, bytes)) {
    return E_INVALIDARG;
  }
  uint32_t* buf = nullptr;
  HRESULT hr = Utf16ToUtf32Core(src, bytes, &buf, outBytes, outCount);
  if (SUCCEEDED(hr)) {
    *out = reinterpret_cast<wchar_t*>(buf);
  }
  return hr;
}

HRESULT WQUNI_Utf16ToUtf8Length(const uint16_t* src, uint32_t bytes,
                                uint32_t* outLength) {
  WQRTC_CHECK(outLength != nullptr && !BadInput(src, bytes));
  if (outLength == nullptr || BadInput(src, bytes)) {
    return E_INVALIDARG;
  }
  return Utf16ToUtf8Walk(src, bytes, nullptr, 0, outLength);
}

HRESULT WQUNI_Utf16ToUtf8(const uint16_t* src, uint32_t bytes, uint8_t** out,
                          uint32_t* outBytes) {
  WQRTC_CHECK(out != nullptr && !BadInput(src, bytes));
  if (out == nullptr || BadInput(src, bytes)) {
    return E_INVALIDARG;
  }
  uint32_t size = 0;
  HRESULT hr = Utf16ToUtf8Walk(src, bytes, nullptr, 0, &size);
  if (FAILED(hr)) {
    return hr;
  }
  auto* buf = static_cast<uint8_t*>(AllocExact(size));
  if (buf == nullptr) {
    return E_OUTOFMEMORY;
  }
  Utf16ToUtf8Walk(src, bytes, buf, size, &size);
  *out = buf;
  if (outBytes != nullptr) {
    *outBytes = size;
  }
  return S_OK;
}

HRESULT WQUNI_Utf16ToUtf8Buffer(const uint16_t* src, uint32_t bytes,
                                uint8_t* buffer, uint32_t* inOutLength) {
  WQRTC_CHECK(inOutLength != nullptr && !BadInput(src, bytes));
  if (inOutLength == nullptr || BadInput(src, bytes) ||
      (buffer == nullptr && *inOutLength != 0)) {
    return E_INVALIDARG;
  }
  uint32_t written = 0;
  // A NULL buffer of capacity 0 still reports E_TOO_SMALL for any text.
  uint8_t none = 0;
  HRESULT hr = Utf16ToUtf8Walk(src, bytes, buffer != nullptr ? buffer : &none,
                               *inOutLength, &written);
  if (SUCCEEDED(hr)) {
    *inOutLength = written;
  }
  return hr;
}

HRESULT WQUNI_Utf8ToUtf16Length(const uint8_t* src, uint32_t bytes,
                                uint32_t* outBytes) {
  WQRTC_CHECK(outBytes != nullptr && !BadInput(src, bytes));
  if (outBytes == nullptr || BadInput(src, bytes)) {
    return E_INVALIDARG;
  }
  return Utf8ToUtf16Walk(src, bytes, nullptr, 0, outBytes);
}

HRESULT WQUNI_Utf8ToUtf16(const uint8_t* src, uint32_t bytes, uint16_t** out,
                          uint32_t* outBytes) {
  WQRTC_CHECK(out != nullptr && !BadInput(src, bytes));
  if (out == nullptr || BadInput(src, bytes)) {
    return E_INVALIDARG;
  }
  uint32_t size = 0;
  HRESULT hr = Utf8ToUtf16Walk(src, bytes, nullptr, 0, &size);
  if (FAILED(hr)) {
    return hr;
  }
  auto* buf = static_cast<uint16_t*>(AllocExact(size));
  if (buf == nullptr) {
    return E_OUTOFMEMORY;
  }
  Utf8ToUtf16Walk(src, bytes, buf, size, &size);
  *out = buf;
  if (outBytes != nullptr) {
    *outBytes = size;
  }
  return S_OK;
}

HRESULT WQUNI_Utf8ToUtf16Buffer(const uint8_t* src, uint32_t bytes,
                                uint16_t* buffer, uint32_t* inOutBytes) {
  WQRTC_CHECK(inOutBytes != nullptr && !BadInput(src, bytes));
  if (inOutBytes == nullptr || BadInput(src, bytes) ||
      (buffer == nullptr && *inOutBytes != 0)) {
    return E_INVALIDARG;
  }
  uint32_t written = 0;
  uint16_t none = 0;
  HRESULT hr = Utf8ToUtf16Walk(src, bytes, buffer != nullptr ? buffer : &none,
                               *inOutBytes, &written);
  if (SUCCEEDED(hr)) {
    *inOutBytes = written;
  }
  return hr;
}

uint32_t WQUNI_Utf16Length(const uint16_t* src, uint32_t maxUnits) {
  WQRTC_CHECK(src != nullptr);
  if (src == nullptr) {
    return 0;
  }
  uint32_t n = 0;
  while (n < maxUnits && Unit16(src, n) != 0) {
    ++n;
  }
  return n;
}

void WQUNI_Free(void* buffer) { free(buffer); }

bool WQUNI_IsUtf8TextWithoutControls(const uint8_t* text, uint32_t bytes) {
  if (text == nullptr) {
    return false;
  }
  for (uint32_t pos = 0; pos < bytes;) {
    uint32_t cp;
    if (FAILED(DecodeUtf8(text, bytes, &pos, &cp))) {
      return false;
    }
    if ((cp >= 0x01 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F)) {
      return false;
    }
  }
  return true;
}
