// Hexadecimal text to bytes.
#include <cstdlib>
#include <cwchar>

#include "foundation/rtc.h"
#include "foundation/wqguid.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "strings/secure_wipe.h"

namespace {

constexpr wchar_t kLeftToRightMark = 0x200E;

int HexValue(uint32_t c) {
  if (c >= '0' && c <= '9') {
    return static_cast<int>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<int>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<int>(c - 'A' + 10);
  }
  return -1;
}

// Blank and control characters separate bytes; wide text is tested on the
// low 16 bits of each character.
uint32_t SeparatorValue(wchar_t c) { return static_cast<uint32_t>(c) & 0xFFFFu; }
uint32_t SeparatorValue(char c) { return static_cast<unsigned char>(c); }
uint32_t CodeOf(wchar_t c) { return static_cast<uint32_t>(c); }
uint32_t CodeOf(char c) { return static_cast<unsigned char>(c); }

template <typename Char>
HRESULT HexToBytes(const Char* text, size_t length, uint8_t* buffer, size_t capacity, size_t* count) {
  WQRTC_CHECK(count != nullptr && (text != nullptr || length == 0));
  if (count == nullptr || (text == nullptr && length != 0) || (buffer == nullptr && capacity != 0)) {
    return E_INVALIDARG;
  }
  size_t n = 0;
  size_t i = 0;
  while (i < length) {
    if (SeparatorValue(text[i]) <= 32) {
      ++i;
      continue;
    }
    if (i + 1 >= length || HexValue(CodeOf(text[i])) < 0) {
      return E_INVALID_DATA;
    }
    int high;
    int low;
    if (text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      if (i + 3 >= length) {
        return E_INVALID_DATA;
      }
      high = HexValue(CodeOf(text[i + 2]));
      low = HexValue(CodeOf(text[i + 3]));
      i += 4;
    } else {
      high = HexValue(CodeOf(text[i]));
      low = HexValue(CodeOf(text[i + 1]));
      i += 2;
    }
    if (high < 0 || low < 0) {
      return E_INVALID_DATA;
    }
    if (n < capacity) {
      buffer[n] = static_cast<uint8_t>(high << 4 | low);
    }
    ++n;
  }
  *count = n;
  return n > capacity ? E_TOO_SMALL : S_OK;
}

}  // namespace

HRESULT WQSTR_HexToBytes(const wchar_t* text, size_t length, uint8_t* buffer, size_t capacity,
                         size_t* count) {
  return HexToBytes(text, length, buffer, capacity, count);
}

HRESULT WQSTR_HexToBytesNarrow(const char* text, size_t length, uint8_t* buffer, size_t capacity,
                               size_t* count) {
  return HexToBytes(text, length, buffer, capacity, count);
}

HRESULT WQSTR_HexToBytesAlloc(const wchar_t* text, uint8_t** buffer, size_t* count) {
  WQRTC_CHECK(buffer != nullptr && count != nullptr);
  if (buffer == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  if (text == nullptr) {
    *buffer = nullptr;
    *count = 0;
    return S_OK;
  }
  if (*text == kLeftToRightMark) {
    ++text;
  }
  size_t length = wcslen(text);
  // Every byte takes at least two characters.
  size_t capacity = length / 2;
  uint8_t* bytes = static_cast<uint8_t*>(malloc(capacity == 0 ? 1 : capacity));
  if (bytes == nullptr) {
    return E_OUTOFMEMORY;
  }
  size_t n = 0;
  HRESULT hr = WQSTR_HexToBytes(text, length, bytes, capacity, &n);
  if (FAILED(hr)) {
    WQWipeAndFree(bytes, capacity);
    return hr;
  }
  *buffer = bytes;
  *count = n;
  return S_OK;
}

HRESULT WQBSTR_FromHex(const wchar_t* text, WQBstr* out) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (text == nullptr || *text == L'\0') {
    return E_INVALID_DATA;
  }
  uint8_t* bytes = nullptr;
  size_t n = 0;
  HRESULT hr = WQSTR_HexToBytesAlloc(text, &bytes, &n);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr result = n > UINT32_MAX ? nullptr : WQBSTR_AllocBytes(bytes, static_cast<uint32_t>(n));
  WQWipeAndFree(bytes, n);
  if (result == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = result;
  return S_OK;
}
