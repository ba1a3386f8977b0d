// GUID generation and text form.
#include <sys/mman.h>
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

HRESULT SystemRandom(uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(out + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      HRESULT hr = WQHR_FromErrno(errno);
      return FAILED(hr) ? hr : E_FAIL;
    }
    done += static_cast<size_t>(n);
  }
  return S_OK;
}

// A thread's system random bytes for GUIDs, drawn a page at a time: storing
// many small entries makes a GUID for each, and a system call for every 16
// bytes cost more than the rest of the GUID. The kernel clears the page in
// a child after fork, so a child never hands out its parent's next GUIDs;
// where it cannot, and once the thread's objects are going, every GUID is
// drawn on its own. The state is plain data, never destroyed, so a
// thread's last destructors still find it.
struct RandomPage {
  uint32_t left;  // bytes not handed out, at the end of bytes; 0 after a fork
  uint8_t bytes[4080];
};
struct RandomPageState {
  RandomPage* page;
  bool unavailable;
};
thread_local RandomPageState t_random;

// Unmaps the page when the thread ends.
struct RandomPageCloser {
  bool armed = false;
  ~RandomPageCloser() {
    if (t_random.page != nullptr) {
      munmap(t_random.page, sizeof(RandomPage));
      t_random.page = nullptr;
    }
    t_random.unavailable = true;
  }
};
thread_local RandomPageCloser t_randomCloser;

bool MapRandomPage() {
  if (t_random.unavailable) {
    return false;
  }
  void* p = mmap(nullptr, sizeof(RandomPage), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    t_random.unavailable = true;
    return false;
  }
  if (madvise(p, sizeof(RandomPage), MADV_WIPEONFORK) != 0) {
    munmap(p, sizeof(RandomPage));
    t_random.unavailable = true;
    return false;
  }
  t_randomCloser.armed = true;  // its destructor now runs when the thread ends
  t_random.page = static_cast<RandomPage*>(p);  // zero-filled: nothing left
  return true;
}

HRESULT TakeRandom(uint8_t* out, size_t length) {
  if (t_random.page == nullptr && !MapRandomPage()) {
    return SystemRandom(out, length);
  }
  RandomPage* page = t_random.page;
  if (page->left < length) {
    HRESULT hr = SystemRandom(page->bytes, sizeof page->bytes);
    if (FAILED(hr)) {
      return hr;
    }
    page->left = sizeof page->bytes;
  }
  uint8_t* from = page->bytes + sizeof page->bytes - page->left;
  memcpy(out, from, length);
  memset(from, 0, length);
  page->left -= static_cast<uint32_t>(length);
  return S_OK;
}

}  // namespace

HRESULT WQGUID_CreateRandom(GUID* guid) {
  WQRTC_CHECK(guid != nullptr);
  if (guid == nullptr) {
    return E_INVALIDARG;
  }
  uint8_t bytes[sizeof(GUID)];
  HRESULT hr = TakeRandom(bytes, sizeof bytes);
  if (FAILED(hr)) {
    return hr;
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
