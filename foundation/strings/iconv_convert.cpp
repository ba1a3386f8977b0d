// Conversions through iconv: numbered code pages, UTF-16 and wide strings,
// the locale's code set and ISO-8859-1.
#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <optional>

#include "foundation/rtc.h"
#include "foundation/wqbytes.h"
#include "foundation/wqconv.h"
#include "foundation/wqstring.h"
#include "foundation/wqdiag.h"

namespace {

// A failed call that left errno at 0 still fails.
HRESULT ErrnoResult(int err) { return err == 0 ? E_FAIL : WQHR_FromErrno(err); }

struct CodePage {
  const char* name;
  const char* iconvNames[3];  // tried in order; NULL ends the list
  uint32_t width;
};

constexpr CodePage kCodePages[] = {
    {"wchar", {"WCHAR_T", "UTF-32LE", "UCS-4LE"}, 4},
    {"utf-16", {"UTF-16LE", "UCS-2LE", nullptr}, 2},
    {"utf-8", {"UTF-8", nullptr, nullptr}, 1},
    {"windows-874", {"WINDOWS-874", nullptr, nullptr}, 1},
    {"windows-1250", {"WINDOWS-1250", nullptr, nullptr}, 1},
    {"windows-1251", {"WINDOWS-1251", nullptr, nullptr}, 1},
    {"windows-1252", {"WINDOWS-1252", nullptr, nullptr}, 1},
    {"windows-1253", {"WINDOWS-1253", nullptr, nullptr}, 1},
    {"windows-1254", {"WINDOWS-1254", nullptr, nullptr}, 1},
    {"windows-1255", {"WINDOWS-1255", nullptr, nullptr}, 1},
    {"windows-1256", {"WINDOWS-1256", nullptr, nullptr}, 1},
    {"windows-1257", {"WINDOWS-1257", nullptr, nullptr}, 1},
    {"windows-1258", {"WINDOWS-1258", nullptr, nullptr}, 1},
    {"iso-8859-2", {"ISO_8859-2", nullptr, nullptr}, 1},
    {"iso-8859-6", {"ISO_8859-6", nullptr, nullptr}, 1},
    {"euc-kr", {"EUC-KR", nullptr, nullptr}, 1},
    {"euc-jp", {"EUC-JP", nullptr, nullptr}, 1},
    {"shift_jis", {"SHIFT_JIS", "SHIFT-JIS", nullptr}, 1},
    {"iso-2022-jp", {"ISO-2022-JP", nullptr, nullptr}, 1},
    {"koi8-r", {"KOI8-R", nullptr, nullptr}, 1},
    {"big5", {"BIG5", "BIG-5", nullptr}, 1},
};
constexpr uint32_t kCodePageCount = sizeof(kCodePages) / sizeof(kCodePages[0]);

// Per code page, the position of the iconv name that last worked. Every
// value stored is a working position, so relaxed stores are enough.
std::atomic<uint8_t> g_namePosition[kCodePageCount];

uint32_t NameCount(const CodePage& cp) {
  uint32_t n = 0;
  while (n < 3 && cp.iconvNames[n] != nullptr) {
    ++n;
  }
  return n;
}

HRESULT OpenCodePages(uint32_t target, uint32_t source, iconv_t* cd) {
  const CodePage& t = kCodePages[target - 1];
  const CodePage& s = kCodePages[source - 1];
  uint32_t targetStart = g_namePosition[target - 1].load(std::memory_order_relaxed);
  uint32_t sourceStart = g_namePosition[source - 1].load(std::memory_order_relaxed);
  int lastError = 0;
  for (uint32_t si = sourceStart; si < NameCount(s); ++si) {
    for (uint32_t ti = targetStart; ti < NameCount(t); ++ti) {
      iconv_t h = iconv_open(t.iconvNames[ti], s.iconvNames[si]);
      if (h != reinterpret_cast<iconv_t>(-1)) {
        g_namePosition[target - 1].store(static_cast<uint8_t>(ti),
                                         std::memory_order_relaxed);
        g_namePosition[source - 1].store(static_cast<uint8_t>(si),
                                         std::memory_order_relaxed);
        *cd = h;
        return S_OK;
      }
      lastError = errno;
    }
  }
  return ErrnoResult(lastError);
}

// Growable output block through the caller's allocation pair, or through
// malloc/realloc when none is given.
class Block {
 public:
  Block(WQAllocFunc allocFn, WQFreeFunc freeFn)
      : alloc_(allocFn), free_(allocFn != nullptr ? freeFn : nullptr) {}
  ~Block() { Release(); }

  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

  bool Resize(size_t size, size_t keep) {
    if (alloc_ == nullptr) {
      void* p = realloc(data_, size != 0 ? size : 1);
      if (p == nullptr) {
        return false;
      }
      data_ = static_cast<unsigned char*>(p);
    } else {
      auto* p = static_cast<unsigned char*>(alloc_(size != 0 ? size : 1));
      if (p == nullptr) {
        return false;
      }
      if (data_ != nullptr && keep != 0) {
        memcpy(p, data_, keep);
      }
      Release();
      data_ = p;
    }
    size_ = size;
    return true;
  }

  unsigned char* Detach() {
    unsigned char* p = data_;
    data_ = nullptr;
    size_ = 0;
    return p;
  }

 private:
  void Release() {
    if (data_ == nullptr) {
      return;
    }
    if (alloc_ == nullptr) {
      free(data_);
    } else if (free_ != nullptr) {
      free_(data_);
    } else {
      free(data_);
    }
    data_ = nullptr;
  }

  WQAllocFunc alloc_;
  WQFreeFunc free_;
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

class Converter {
 public:
  explicit Converter(iconv_t cd) : cd_(cd) {}
  ~Converter() { iconv_close(cd_); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// The converters a thread opened for numbered code pages, kept for its next
// conversions: opening one costs far more than converting a name or a short
// text, which callers do once for every entry they store. The slots are
// plain data, never destroyed, so a thread's last destructors still find
// them closed and open converters of their own.
struct ConverterSlots {
  struct Slot {
    uint32_t target;
    uint32_t source;
    iconv_t cd;
    bool open;
  };
  static constexpr uint32_t kCount = 4;
  Slot slot[kCount];
  uint32_t next;
  bool closed;  // the thread's objects are going: nothing is kept any more
};
thread_local ConverterSlots t_slots;

// Closes what the slots hold when the thread ends.
struct ConverterCloser {
  bool armed = false;
  ~ConverterCloser() {
    for (ConverterSlots::Slot& s : t_slots.slot) {
      if (s.open) {
        iconv_close(s.cd);
        s.open = false;
      }
    }
    t_slots.closed = true;
  }
};
thread_local ConverterCloser t_closer;

// A converter in its initial shift state (a conversion that failed half-way
// may have left it in another); *kept is false when the caller must close it.
HRESULT KeptConverter(uint32_t target, uint32_t source, iconv_t* cd, bool* kept) {
  *kept = !t_slots.closed;
  if (t_slots.closed) {
    return OpenCodePages(target, source, cd);
  }
  for (ConverterSlots::Slot& s : t_slots.slot) {
    if (s.open && s.target == target && s.source == source) {
      iconv(s.cd, nullptr, nullptr, nullptr, nullptr);
      *cd = s.cd;
      return S_OK;
    }
  }
  iconv_t fresh = reinterpret_cast<iconv_t>(-1);
  HRESULT hr = OpenCodePages(target, source, &fresh);
  if (FAILED(hr)) {
    return hr;
  }
  t_closer.armed = true;  // its destructor now runs when the thread ends
  ConverterSlots::Slot& victim = t_slots.slot[t_slots.next];
  t_slots.next = (t_slots.next + 1) % ConverterSlots::kCount;
  if (victim.open) {
    iconv_close(victim.cd);
  }
  victim = {target, source, fresh, true};
  *cd = fresh;
  return S_OK;
}

HRESULT IconvFailure(int err) {
  if (err == EINVAL || err == EILSEQ) {
    return E_INVALIDARG;
  }
  return ErrnoResult(err);
}

// Runs the converter over the whole input into a block that grows by
// `growth` bytes whenever iconv runs out of room; the block keeps `width`
// spare bytes for the terminator. *used gets the converted size.
HRESULT RunGrowing(iconv_t cd, const void* src, size_t count, Block* block,
                   size_t width, size_t growth, size_t* used) {
  auto* in = static_cast<char*>(const_cast<void*>(src));
  size_t inLeft = count;
  size_t done = 0;
  // Input first, then one call without input that writes any closing shift
  // sequence of a stateful target.
  for (bool flushing = count == 0;;) {
    char* out = reinterpret_cast<char*>(block->data()) + done;
    size_t outLeft = block->size() - width - done;
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &out, &outLeft)
                        : iconv(cd, &in, &inLeft, &out, &outLeft);
    int err = errno;
    done = static_cast<size_t>(out - reinterpret_cast<char*>(block->data()));
    if (r != static_cast<size_t>(-1)) {
      if (flushing) {
        break;
      }
      flushing = true;
      continue;
    }
    if (err != E2BIG) {
      return IconvFailure(err);
    }
    if (!block->Resize(block->size() + growth, done)) {
      return E_OUTOFMEMORY;
    }
  }
  *used = done;
  return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Numbered code pages.

HRESULT WQCONV_ConvertEx(uint32_t targetCp, uint32_t sourceCp,
                         const void* source, uint32_t count, void** out,
                         uint32_t* outBytes, WQAllocFunc allocFn,
                         WQFreeFunc freeFn) {
  WQRTC_CHECK(out != nullptr && outBytes != nullptr);
  if (targetCp < 1 || targetCp > kCodePageCount || sourceCp < 1 ||
      sourceCp > kCodePageCount || out == nullptr || outBytes == nullptr ||
      (source == nullptr && count != 0)) {
    return E_INVALIDARG;
  }
  size_t width = kCodePages[targetCp - 1].width;
  Block block(allocFn, freeFn);
  size_t used = 0;
  if (targetCp == sourceCp) {
    if (!block.Resize(count + width, 0)) {
      return E_OUTOFMEMORY;
    }
    if (count != 0) {
      memcpy(block.data(), source, count);
    }
    used = count;
  } else {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    bool kept = true;
    HRESULT hr = KeptConverter(targetCp, sourceCp, &cd, &kept);
    if (FAILED(hr)) {
      return hr;
    }
    std::optional<Converter> own;
    if (!kept) {
      own.emplace(cd);
    }
    if (!block.Resize(count + width, 0)) {
      return E_OUTOFMEMORY;
    }
    size_t growth = count > 16 ? count : 16;
    hr = RunGrowing(cd, source, count, &block, width, growth, &used);
    if (FAILED(hr)) {
      return hr;
    }
    if (used > UINT32_MAX) {
      return E_OUTOFMEMORY;
    }
    if (used + width != block.size() && !block.Resize(used + width, used)) {
      return E_OUTOFMEMORY;
    }
  }
  memset(block.data() + used, 0, width);
  *outBytes = static_cast<uint32_t>(used);
  *out = block.Detach();
  return S_OK;
}

HRESULT WQCONV_Convert(uint32_t targetCp, uint32_t sourceCp,
                       const void* source, uint32_t count, void** out,
                       uint32_t* outBytes) {
  HRESULT hr = WQCONV_ConvertEx(targetCp, sourceCp, source, count, out,
                                outBytes, malloc, free);
  return hr > 0 ? S_OK : hr;
}

HRESULT WQCONV_CodePageFromName(const wchar_t* name, uint32_t* id) {
  WQRTC_CHECK(name != nullptr && id != nullptr);
  if (name == nullptr || id == nullptr) {
    return E_INVALIDARG;
  }
  for (uint32_t i = 0; i < kCodePageCount; ++i) {
    const char* candidate = kCodePages[i].name;
    size_t k = 0;
    while (candidate[k] != 0 && name[k] != 0 &&
           static_cast<wint_t>(candidate[k]) == towlower(name[k])) {
      ++k;
    }
    if (candidate[k] == 0 && name[k] == 0) {
      *id = i + 1;
      return S_OK;
    }
  }
  return E_NOTFOUND;
}

// ---------------------------------------------------------------------------
// UTF-16 and wide strings.

HRESULT WQSTR_Utf16NToWideEx(const uint16_t* src, uint32_t units,
                             uint32_t flags, wchar_t** out, uint32_t* outChars,
                             WQAllocFunc allocFn, WQFreeFunc freeFn) {
  WQRTC_CHECK(out != nullptr && (src != nullptr || units == 0));
  if (out == nullptr || (src == nullptr && units != 0) ||
      units > UINT32_MAX / 2) {
    return E_INVALIDARG;
  }
  if ((flags & WQCONV_REFUSE_NUL) != 0 &&
      WQUNI_Utf16Length(src, units) != units) {
    return E_INVALID_DATA;
  }
  void* buf = nullptr;
  uint32_t bytes = 0;
  HRESULT hr = WQCONV_ConvertEx(WQCP_WCHAR, WQCP_UTF16, src, units * 2, &buf,
                                &bytes, allocFn, freeFn);
  if (FAILED(hr)) {
    return hr;
  }
  *out = static_cast<wchar_t*>(buf);
  if (outChars != nullptr) {
    *outChars = bytes / sizeof(wchar_t);
  }
  return S_OK;
}

HRESULT WQSTR_Utf16NToWide(const uint16_t* src, uint32_t units, wchar_t** out,
                           uint32_t* outChars, WQAllocFunc allocFn,
                           WQFreeFunc freeFn) {
  return WQSTR_Utf16NToWideEx(src, units, 0, out, outChars, allocFn, freeFn);
}

HRESULT WQSTR_Utf16ToWide(const uint16_t* src, wchar_t** out,
                          uint32_t* outChars, WQAllocFunc allocFn,
                          WQFreeFunc freeFn) {
  WQRTC_CHECK(src != nullptr);
  if (src == nullptr) {
    return E_INVALIDARG;
  }
  return WQSTR_Utf16NToWideEx(src, WQUNI_Utf16Length(src, UINT32_MAX / 2), 0,
                              out, outChars, allocFn, freeFn);
}

HRESULT WQSTR_WideToUtf16(const wchar_t* src, uint16_t** out,
                          uint32_t* outUnits, WQAllocFunc allocFn,
                          WQFreeFunc freeFn) {
  WQRTC_CHECK(src != nullptr && out != nullptr);
  if (src == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t len = wcslen(src);
  if (len > UINT32_MAX / sizeof(wchar_t)) {
    return E_OUTOFMEMORY;
  }
  // A text of the basic plane alone is its units as they stand: no
  // converter needed (surrogates and values past it go to iconv, which
  // pairs or refuses them).
  if (std::all_of(src, src + len, [](wchar_t c) {
        const auto u = static_cast<uint32_t>(c);
        return u < 0xD800 || (u >= 0xE000 && u < 0x10000);
      })) {
    Block block(allocFn, freeFn);
    if (!block.Resize((len + 1) * 2, 0)) {
      return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < len; ++i) {
      WQBYTES_PutU16LE(block.data() + 2 * i, static_cast<uint16_t>(src[i]));
    }
    WQBYTES_PutU16LE(block.data() + 2 * len, 0);
    *out = reinterpret_cast<uint16_t*>(block.Detach());
    if (outUnits != nullptr) {
      *outUnits = static_cast<uint32_t>(len);
    }
    return S_OK;
  }
  void* buf = nullptr;
  uint32_t bytes = 0;
  HRESULT hr = WQCONV_ConvertEx(WQCP_UTF16, WQCP_WCHAR, src,
                                static_cast<uint32_t>(len * sizeof(wchar_t)),
                                &buf, &bytes, allocFn, freeFn);
  if (FAILED(hr)) {
    return hr;
  }
  *out = static_cast<uint16_t*>(buf);
  if (outUnits != nullptr) {
    *outUnits = bytes / 2;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Wide strings and narrow texts: one iconv call into a block that is large
// enough for any result, then shrunk.

namespace {

HRESULT OpenNamed(const char* to, const char* from, iconv_t* cd) {
  iconv_t h = iconv_open(to, from);
  if (h == reinterpret_cast<iconv_t>(-1)) {
    return ErrnoResult(errno);
  }
  *cd = h;
  return S_OK;
}

// Converts inBytes bytes at src into a new malloc block of outCapacity bytes,
// shrinks it to the result plus a terminator of width bytes.
HRESULT ConvertOnce(const char* to, const char* from, const void* src,
                    size_t inBytes, size_t outCapacity, size_t width,
                    void** out, size_t* outBytes) {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  HRESULT hr = OpenNamed(to, from, &cd);
  if (FAILED(hr)) {
    return hr;
  }
  Converter converter(cd);
  auto* buf = static_cast<char*>(malloc(outCapacity + width));
  if (buf == nullptr) {
    return E_OUTOFMEMORY;
  }
  char* in = static_cast<char*>(const_cast<void*>(src));
  size_t inLeft = inBytes;
  char* o = buf;
  size_t outLeft = outCapacity;
  if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &o, &outLeft) == static_cast<size_t>(-1)) {
    int err = errno;
    free(buf);
    return ErrnoResult(err);
  }
  size_t used = static_cast<size_t>(o - buf);
  void* shrunk = realloc(buf, used + width);
  if (shrunk != nullptr) {
    buf = static_cast<char*>(shrunk);
  }
  memset(buf + used, 0, width);
  *out = buf;
  *outBytes = used;
  return S_OK;
}

HRESULT WideToNarrow(const char* codeset, const wchar_t* src, char** out,
                     uint32_t* outBytes) {
  WQRTC_CHECK(src != nullptr && out != nullptr);
  if (src == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t len = wcslen(src);
  // Ten bytes per character cover every code set, shift sequences included;
  // the spare bytes hold a closing shift sequence.
  void* buf = nullptr;
  size_t used = 0;
  HRESULT hr = ConvertOnce(codeset, "WCHAR_T", src, len * sizeof(wchar_t),
                           len * 10 + 16, 1, &buf, &used);
  if (FAILED(hr)) {
    return hr;
  }
  if (used > UINT32_MAX) {
    free(buf);
    return E_OUTOFMEMORY;
  }
  *out = static_cast<char*>(buf);
  if (outBytes != nullptr) {
    *outBytes = static_cast<uint32_t>(used);
  }
  return S_OK;
}

HRESULT NarrowToWide(const char* codeset, const char* src, wchar_t** out,
                     uint32_t* outChars) {
  WQRTC_CHECK(src != nullptr && out != nullptr);
  if (src == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t len = strlen(src);
  void* buf = nullptr;
  size_t used = 0;
  HRESULT hr = ConvertOnce("WCHAR_T", codeset, src, len, len * 40 + 40,
                           sizeof(wchar_t), &buf, &used);
  if (FAILED(hr)) {
    return hr;
  }
  if (used / sizeof(wchar_t) > UINT32_MAX) {
    free(buf);
    return E_OUTOFMEMORY;
  }
  *out = static_cast<wchar_t*>(buf);
  if (outChars != nullptr) {
    *outChars = static_cast<uint32_t>(used / sizeof(wchar_t));
  }
  return S_OK;
}

}  // namespace

HRESULT WQSTR_LocaleToWide(const char* src, wchar_t** out,
                           uint32_t* outChars) {
  return NarrowToWide(nl_langinfo(CODESET), src, out, outChars);
}

HRESULT WQSTR_LocaleToWideBuffer(const char* src, wchar_t* buffer,
                                 uint32_t capacity) {
  WQRTC_CHECK(src != nullptr && buffer != nullptr);
  if (src == nullptr || buffer == nullptr) {
    return E_INVALIDARG;
  }
  size_t len = strlen(src);
  if (len >= capacity) {
    return E_OUTOFMEMORY;
  }
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  HRESULT hr = OpenNamed("WCHAR_T", nl_langinfo(CODESET), &cd);
  if (FAILED(hr)) {
    return hr;
  }
  Converter converter(cd);
  char* in = const_cast<char*>(src);
  size_t inLeft = len;
  char* o = reinterpret_cast<char*>(buffer);
  size_t outLeft = size_t{capacity - 1} * sizeof(wchar_t);
  if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &o, &outLeft) == static_cast<size_t>(-1)) {
    int err = errno;
    buffer[0] = L'\0';
    return err == E2BIG ? E_OUTOFMEMORY : ErrnoResult(err);
  }
  buffer[(o - reinterpret_cast<char*>(buffer)) / sizeof(wchar_t)] = L'\0';
  return S_OK;
}

HRESULT WQSTR_WideToLocale(const wchar_t* src, char** out, uint32_t* outBytes) {
  return WideToNarrow(nl_langinfo(CODESET), src, out, outBytes);
}

HRESULT WQSTR_WideToLatin1(const wchar_t* src, char** out, uint32_t* outBytes) {
  return WideToNarrow("ISO-8859-1", src, out, outBytes);
}

HRESULT WQSTR_Latin1ToWide(const char* src, wchar_t** out, uint32_t* outChars) {
  return NarrowToWide("ISO-8859-1", src, out, outChars);
}

WQBstr WQBSTR_FromLocale(const char* text, uint32_t chars) {
  if (text == nullptr) {
    return nullptr;
  }
  WQBstr result = WQBSTR_AllocLen(nullptr, chars);
  if (result == nullptr) {
    return nullptr;
  }
  // A conversion that stops early at a NUL leaves no stale heap bytes behind.
  memset(result, 0, size_t{chars} * sizeof(wchar_t));
  size_t n = mbstowcs(result, text, chars);
  if (n == static_cast<size_t>(-1)) {
    WQBSTR_Free(result);
    return nullptr;
  }
  WQRTC_CHECK(n == chars);
  return result;
}
