// GUID generation and text form.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "foundation/rtc.h"
#include "foundation/wqdiag.h"
#include "foundation/wqguid.h"
#include "foundation/wqresult.h"

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') {
    return c - L'0';
  }
  if (c >= L'a' && c <= L'f') {
    return c - L'a' + 10;
  }
  if (c >= L'A' && c <= L'F') {
    return c - L'A' + 10;
  }
  return -1;
}

// Value of the hexadecimal digits text[from, from + n); -1 on a non-digit.
int64_t ReadHex(const wchar_t* text, size_t from, size_t n) {
  int64_t value = 0;
  for (size_t i = from; i < from + n; ++i) {
    int d = HexValue(text[i]);
    if (d < 0) {
      return -1;
    }
    value = value << 4 | d;
  }
  return value;
}

// The 38 characters of the text form (no NUL) in any character type.
template <typename Char>
void FormatGuid(const GUID& g, Char* out) {
  size_t pos = 0;
  auto put = [&](uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      out[pos++] = static_cast<Char>(kUpperDigits[(value >> shift) & 0xF]);
    }
  };
  out[pos++] = '{';
  put(g.Data1, 8);
  out[pos++] = '-';
  put(g.Data2, 4);
  out[pos++] = '-';
  put(g.Data3, 4);
  out[pos++] = '-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  out[pos++] = '-';
  for (int i = 2; i < 8; ++i) {
    put(g.Data4[i], 2);
  }
  out[pos++] = '}';
}

}  // namespace

HRESULT WQGUID_CreateRandom(GUID* guid) {
  WQRTC_CHECK(guid != nullptr);
  if (guid == nullptr) {
    return E_INVALIDARG;
  }
  uint8_t bytes[sizeof(GUID)];
  size_t done = 0;
  while (done < sizeof bytes) {
    ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      HRESULT hr = WQHR_FromErrno(errno);
      return FAILED(hr) ? hr : E_FAIL;
    }
    done += static_cast<size_t>(n);
  }
  memcpy(guid, bytes, sizeof bytes);
  return S_OK;
}

HRESULT WQGUID_FromText(const wchar_t* text, GUID* guid) {
  WQRTC_CHECK(guid != nullptr);
  if (guid == nullptr) {
    return E_INVALIDARG;
  }
  if (text == nullptr) {
    memset(guid, 0, sizeof *guid);
    return S_OK;
  }
  // Read no further than the form needs: a longer text fails at its 39th
  // character.
  if (wcsnlen(text, WQGUID_TEXT_LENGTH + 1) != WQGUID_TEXT_LENGTH || text[0] != L'{' ||
      text[9] != L'-' || text[14] != L'-' || text[19] != L'-' || text[24] != L'-' || text[37] != L'}') {
    return CO_E_CLASSSTRING;
  }
  int64_t data1 = ReadHex(text, 1, 8);
  int64_t data2 = ReadHex(text, 10, 4);
  int64_t data3 = ReadHex(text, 15, 4);
  if (data1 < 0 || data2 < 0 || data3 < 0) {
    return CO_E_CLASSSTRING;
  }
  GUID parsed;
  parsed.Data1 = static_cast<uint32_t>(data1);
  parsed.Data2 = static_cast<uint16_t>(data2);
  parsed.Data3 = static_cast<uint16_t>(data3);
  static constexpr size_t kData4At[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    int64_t b = ReadHex(text, kData4At[i], 2);
    if (b < 0) {
      return CO_E_CLASSSTRING;
    }
    parsed.Data4[i] = static_cast<uint8_t>(b);
  }
  *guid = parsed;
  return S_OK;
}

uint32_t WQGUID_ToText(const GUID* guid, wchar_t* buffer, size_t size) {
  WQRTC_CHECK(guid != nullptr && buffer != nullptr);
  if (guid == nullptr || buffer == nullptr || size <= WQGUID_TEXT_LENGTH) {
    return 0;
  }
  FormatGuid(*guid, buffer);
  buffer[WQGUID_TEXT_LENGTH] = L'\0';
  return WQGUID_TEXT_LENGTH + 1;
}

const wchar_t* WQGUID_ToStaticText(const GUID* guid) {
  static thread_local wchar_t text[256];
  if (WQGUID_ToText(guid, text, 256) == 0) {
    return nullptr;
  }
  return text;
}

const char* WQDIAG_GuidName(const GUID* guid) {
  if (guid == nullptr) {
    return "(null)";
  }
  static thread_local char text[40];
  FormatGuid(*guid, text);
  text[WQGUID_TEXT_LENGTH] = '\0';
  return text;
}
