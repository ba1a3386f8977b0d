// Counted strings: one heap block holding the u32 byte length, the data and
// four zero bytes; the handle points at the data.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/rtc.h"
#include "foundation/wqstring.h"

namespace {

constexpr size_t kLargePage = size_t{2} << 20;
constexpr size_t kLargeBuffer = size_t{4} << 20;

constexpr size_t kHeader = sizeof(uint32_t);
constexpr size_t kTrailer = 4;

unsigned char* BlockOf(const wchar_t* str) {
  return reinterpret_cast<unsigned char*>(const_cast<wchar_t*>(str)) - kHeader;
}

}  // namespace

void WQMEM_PreferLargePages(void* data, size_t length) {
  if (data == nullptr || length < kLargeBuffer) {
    return;
  }
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + length) & ~(kLargePage - 1);
  if (to > from) {
    (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
}

WQBstr WQBSTR_AllocBytes(const void* src, uint32_t byteLen) {
  auto* block = static_cast<unsigned char*>(
      malloc(size_t{byteLen} + kHeader + kTrailer));
  if (block == nullptr) {
    return nullptr;
  }
  WQMEM_PreferLargePages(block, size_t{byteLen} + kHeader + kTrailer);
  memcpy(block, &byteLen, kHeader);
  if (src != nullptr && byteLen != 0) {
    memcpy(block + kHeader, src, byteLen);
  }
  memset(block + kHeader + byteLen, 0, kTrailer);
  return reinterpret_cast<WQBstr>(block + kHeader);
}

WQBstr WQBSTR_AllocLen(const wchar_t* src, uint32_t chars) {
  // A length whose byte count does not fit the u32 header cannot be stored.
  if (chars > (UINT32_MAX - kHeader - kTrailer) / sizeof(wchar_t)) {
    WQRTC_CHECK(false);
    return nullptr;
  }
  return WQBSTR_AllocBytes(src, chars * sizeof(wchar_t));
}

WQBstr WQBSTR_Alloc(const wchar_t* src) {
  if (src == nullptr) {
    return nullptr;
  }
  size_t len = wcslen(src);
  if (len > UINT32_MAX) {
    return nullptr;
  }
  return WQBSTR_AllocLen(src, static_cast<uint32_t>(len));
}

void WQBSTR_Free(WQBstr str) {
  if (str != nullptr) {
    free(BlockOf(str));
  }
}

uint32_t WQBSTR_ByteLen(const wchar_t* str) {
  if (str == nullptr) {
    return 0;
  }
  uint32_t len;
  memcpy(&len, BlockOf(str), kHeader);
  return len;
}

uint32_t WQBSTR_Len(const wchar_t* str) {
  return WQBSTR_ByteLen(str) / sizeof(wchar_t);
}

int WQBSTR_ReplaceLen(WQBstr* var, const wchar_t* src, uint32_t chars) {
  WQRTC_CHECK(var != nullptr);
  if (var == nullptr) {
    return 0;
  }
  WQBstr copy = WQBSTR_AllocLen(src, chars);
  if (copy == nullptr) {
    return 0;
  }
  WQBSTR_Free(*var);
  *var = copy;
  return 1;
}

int WQBSTR_Replace(WQBstr* var, const wchar_t* src) {
  size_t len = src != nullptr ? wcslen(src) : 0;
  if (len > UINT32_MAX) {
    return 0;
  }
  return WQBSTR_ReplaceLen(var, src, static_cast<uint32_t>(len));
}

HRESULT WQBSTR_FormatV(WQBstr* out, const wchar_t* format, va_list args) {
  WQRTC_CHECK(out != nullptr && format != nullptr);
  if (out == nullptr || format == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* text = nullptr;
  HRESULT hr = WQSTR_FormatAllocV(&text, format, args);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr result = WQBSTR_Alloc(text);
  free(text);
  if (result == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = result;
  return S_OK;
}

HRESULT WQBSTR_Format(WQBstr* out, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = WQBSTR_FormatV(out, format, args);
  va_end(args);
  return hr;
}
