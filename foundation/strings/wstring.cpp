// Wide strings: copying, comparing, case, search, replace and cutting.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "foundation/rtc.h"
#include "foundation/wqstring.h"

namespace {

wchar_t* AllocChars(size_t chars) {
  if (chars > SIZE_MAX / sizeof(wchar_t) - 1) {
    return nullptr;
  }
  return static_cast<wchar_t*>(malloc((chars + 1) * sizeof(wchar_t)));
}

wchar_t* CopyN(const wchar_t* src, size_t chars) {
  wchar_t* copy = AllocChars(chars);
  if (copy != nullptr) {
    wmemcpy(copy, src, chars);
    copy[chars] = L'\0';
  }
  return copy;
}

bool SameChar(wchar_t a, wchar_t b, bool caseSensitive) {
  return a == b || (!caseSensitive && towlower(a) == towlower(b));
}

bool SameRun(const wchar_t* a, const wchar_t* b, size_t n,
             bool caseSensitive) {
  for (size_t i = 0; i < n; ++i) {
    if (!SameChar(a[i], b[i], caseSensitive)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Copying, comparing and case.

HRESULT WQSTR_Duplicate(const wchar_t* src, wchar_t** out) {
  WQRTC_CHECK(src != nullptr && out != nullptr);
  if (src == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* copy = CopyN(src, wcslen(src));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

HRESULT WQSTR_DuplicateNarrow(const char* src, char** out) {
  WQRTC_CHECK(src != nullptr && out != nullptr);
  if (src == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  char* copy = strdup(src);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

HRESULT WQSTR_Compare(const wchar_t* a, const wchar_t* b, int* result) {
  WQRTC_CHECK(a != nullptr && b != nullptr && result != nullptr);
  if (a == nullptr || b == nullptr || result == nullptr) {
    return E_INVALIDARG;
  }
  // Unsigned, so that every value above 0x7FFFFFFF sorts last.
  size_t i = 0;
  while (a[i] != 0 && a[i] == b[i]) {
    ++i;
  }
  auto ca = static_cast<uint32_t>(a[i]);
  auto cb = static_cast<uint32_t>(b[i]);
  *result = ca < cb ? -1 : ca > cb ? 1 : 0;
  return S_OK;
}

wchar_t* WQSTR_UpperInPlace(wchar_t* str) {
  WQRTC_CHECK(str != nullptr);
  if (str != nullptr) {
    for (wchar_t* p = str; *p != 0; ++p) {
      *p = static_cast<wchar_t>(towupper(*p));
    }
  }
  return str;
}

wchar_t* WQSTR_LowerInPlace(wchar_t* str) {
  WQRTC_CHECK(str != nullptr);
  if (str != nullptr) {
    for (wchar_t* p = str; *p != 0; ++p) {
      *p = static_cast<wchar_t>(towlower(*p));
    }
  }
  return str;
}

bool WQSTR_IsSpace(wchar_t ch) { return (ch >= 9 && ch <= 13) || ch == 32; }

HRESULT WQSTR_JoinWithChar(const wchar_t* first, wchar_t ch,
                           const wchar_t* second, wchar_t** out) {
  WQRTC_CHECK(first != nullptr && second != nullptr && out != nullptr);
  if (first == nullptr || second == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t a = wcslen(first);
  size_t b = wcslen(second);
  wchar_t* text = AllocChars(a + 1 + b);
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  wmemcpy(text, first, a);
  text[a] = ch;
  wmemcpy(text + a + 1, second, b);
  text[a + 1 + b] = L'\0';
  *out = text;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Replace.

namespace {

// Positions of the non-overlapping occurrences of pattern in src, found left
// to right; the list starts with room for 8 and doubles.
struct Positions {
  size_t* at = nullptr;
  size_t count = 0;
  size_t room = 0;
  ~Positions() { free(at); }

  bool Add(size_t pos) {
    if (count == room) {
      size_t bigger = room == 0 ? 8 : room * 2;
      void* p = realloc(at, bigger * sizeof(size_t));
      if (p == nullptr) {
        return false;
      }
      at = static_cast<size_t*>(p);
      room = bigger;
    }
    at[count++] = pos;
    return true;
  }
};

HRESULT SinglePass(const wchar_t* src, size_t srcLen, const wchar_t* pattern,
                   const wchar_t* replacement, wchar_t** out) {
  size_t patLen = wcslen(pattern);
  size_t repLen = wcslen(replacement);
  Positions found;
  for (size_t i = 0; i + patLen <= srcLen;) {
    if (wmemcmp(src + i, pattern, patLen) == 0) {
      if (!found.Add(i)) {
        return E_OUTOFMEMORY;
      }
      i += patLen;
    } else {
      ++i;
    }
  }
  if (found.count == 0) {
    wchar_t* copy = CopyN(src, srcLen);
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    *out = copy;
    return S_OK;
  }
  size_t total = srcLen - found.count * patLen;
  if (repLen != 0 && found.count > (SIZE_MAX / sizeof(wchar_t) - total) / repLen) {
    return E_OUTOFMEMORY;
  }
  total += found.count * repLen;
  wchar_t* text = AllocChars(total);
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  wchar_t* p = text;
  size_t from = 0;
  for (size_t k = 0; k < found.count; ++k) {
    wmemcpy(p, src + from, found.at[k] - from);
    p += found.at[k] - from;
    wmemcpy(p, replacement, repLen);
    p += repLen;
    from = found.at[k] + patLen;
  }
  wmemcpy(p, src + from, srcLen - from);
  p[srcLen - from] = L'\0';
  *out = text;
  return S_OK;
}

const wchar_t* FindFrom(const wchar_t* text, size_t len, size_t from,
                        const wchar_t* pattern, size_t patLen) {
  for (size_t i = from; i + patLen <= len; ++i) {
    if (wmemcmp(text + i, pattern, patLen) == 0) {
      return text + i;
    }
  }
  return nullptr;
}

}  // namespace

HRESULT WQSTR_ReplaceAllSinglePass(const wchar_t* src, const wchar_t* pattern,
                                   const wchar_t* replacement, wchar_t** out) {
  WQRTC_CHECK(src != nullptr && pattern != nullptr && replacement != nullptr &&
              out != nullptr);
  if (src == nullptr || pattern == nullptr || replacement == nullptr ||
      out == nullptr || pattern[0] == 0) {
    return E_INVALIDARG;
  }
  return SinglePass(src, wcslen(src), pattern, replacement, out);
}

HRESULT WQSTR_ReplaceAll(const wchar_t* src, const wchar_t* pattern,
                         const wchar_t* replacement, wchar_t** out) {
  WQRTC_CHECK(src != nullptr && pattern != nullptr && replacement != nullptr &&
              out != nullptr);
  if (src == nullptr || pattern == nullptr || replacement == nullptr ||
      out == nullptr || pattern[0] == 0) {
    return E_INVALIDARG;
  }
  size_t len = wcslen(src);
  size_t patLen = wcslen(pattern);
  size_t repLen = wcslen(replacement);
  // Rescanning a text whose replacement holds the pattern would never end:
  // such a replacement is done in one pass.
  if (wcsstr(replacement, pattern) != nullptr) {
    return SinglePass(src, len, pattern, replacement, out);
  }
  wchar_t* text = CopyN(src, len);
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  // Text before the first occurrence holds no occurrence, and a replacement
  // changes nothing before it, so the scan from the start can begin
  // patLen - 1 characters before the last replacement.
  size_t from = 0;
  // Replacements can still build the pattern across their edges again and
  // again (a text that keeps growing); such a text is refused.
  size_t budget = len + 4096;
  while (const wchar_t* hit = FindFrom(text, len, from, pattern, patLen)) {
    if (budget-- == 0) {
      free(text);
      return E_FAIL;
    }
    size_t at = static_cast<size_t>(hit - text);
    size_t newLen = len - patLen + repLen;
    wchar_t* next = AllocChars(newLen);
    if (next == nullptr) {
      free(text);
      return E_OUTOFMEMORY;
    }
    wmemcpy(next, text, at);
    wmemcpy(next + at, replacement, repLen);
    wmemcpy(next + at + repLen, text + at + patLen, len - at - patLen);
    next[newLen] = L'\0';
    free(text);
    text = next;
    len = newLen;
    from = at >= patLen - 1 ? at - (patLen - 1) : 0;
  }
  *out = text;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Trim, prefix and suffix, search.

HRESULT WQSTR_Trim(wchar_t** out, const wchar_t* src, int mode,
                   const wchar_t* set) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (src == nullptr) {
    *out = nullptr;
    return S_OK;
  }
  if (set == nullptr) {
    set = L" \n\r\t";
  }
  size_t begin = 0;
  size_t end = wcslen(src);
  if (set[0] != 0) {
    if (mode != WQSTR_TRIM_END) {
      while (begin < end && wcschr(set, src[begin]) != nullptr) {
        ++begin;
      }
    }
    if (mode != WQSTR_TRIM_START) {
      while (end > begin && wcschr(set, src[end - 1]) != nullptr) {
        --end;
      }
    }
  }
  wchar_t* copy = CopyN(src + begin, end - begin);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

bool WQSTR_StartsWith(const wchar_t* str, const wchar_t* prefix,
                      bool caseSensitive) {
  if (prefix == nullptr) {
    return true;
  }
  if (str == nullptr) {
    return false;
  }
  size_t n = wcslen(prefix);
  return wcslen(str) >= n && SameRun(str, prefix, n, caseSensitive);
}

bool WQSTR_EndsWith(const wchar_t* str, const wchar_t* suffix,
                    bool caseSensitive) {
  if (suffix == nullptr) {
    return true;
  }
  if (str == nullptr) {
    return false;
  }
  size_t n = wcslen(suffix);
  size_t len = wcslen(str);
  return len >= n && SameRun(str + len - n, suffix, n, caseSensitive);
}

const wchar_t* WQSTR_FindNoCase(const wchar_t* str, const wchar_t* part) {
  if (str == nullptr || part == nullptr) {
    return nullptr;
  }
  size_t len = wcslen(str);
  size_t n = wcslen(part);
  for (size_t i = 0; i + n <= len; ++i) {
    if (SameRun(str + i, part, n, false)) {
      return str + i;
    }
  }
  return nullptr;
}

wchar_t* WQSTR_FindNoCase(wchar_t* str, const wchar_t* part) {
  return const_cast<wchar_t*>(
      WQSTR_FindNoCase(static_cast<const wchar_t*>(str), part));
}

// ---------------------------------------------------------------------------
// Split, insert, escape, shorten.

HRESULT WQSTR_Split(const wchar_t* src, const wchar_t* separator,
                    wchar_t*** array, uint32_t* count) {
  WQRTC_CHECK(separator != nullptr && array != nullptr && count != nullptr);
  if (separator == nullptr || array == nullptr || count == nullptr ||
      separator[0] == 0) {
    return E_INVALIDARG;
  }
  wchar_t** items = nullptr;
  uint32_t n = 0;
  uint32_t room = 0;
  size_t sepLen = wcslen(separator);
  const wchar_t* p = src != nullptr ? src : L"";
  while (*p != 0) {
    const wchar_t* next = wcsstr(p, separator);
    size_t pieceLen = next != nullptr ? static_cast<size_t>(next - p) : wcslen(p);
    if (pieceLen != 0) {
      wchar_t* piece = CopyN(p, pieceLen);
      bool ok = piece != nullptr;
      if (ok && n == room) {
        uint32_t bigger = room == 0 ? 2 : room * 2;
        void* grown = bigger > room ? realloc(items, bigger * sizeof(wchar_t*))
                                    : nullptr;
        ok = grown != nullptr;
        if (ok) {
          items = static_cast<wchar_t**>(grown);
          room = bigger;
        }
      }
      if (!ok) {
        free(piece);
        for (uint32_t k = 0; k < n; ++k) {
          free(items[k]);
        }
        free(items);
        return E_OUTOFMEMORY;
      }
      items[n++] = piece;
    }
    if (next == nullptr) {
      break;
    }
    p = next + sepLen;
  }
  *array = items;
  *count = n;
  return S_OK;
}

HRESULT WQSTR_InsertEvery(const wchar_t* src, const wchar_t* insertion,
                          uint32_t n, wchar_t** out) {
  WQRTC_CHECK(src != nullptr && insertion != nullptr && out != nullptr);
  if (src == nullptr || insertion == nullptr || src[0] == 0 ||
      insertion[0] == 0 || n == 0 || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t len = wcslen(src);
  size_t insLen = wcslen(insertion);
  size_t inserts = (len - 1) / n;
  if (inserts > (SIZE_MAX / sizeof(wchar_t) - len - 1) / insLen) {
    return E_OUTOFMEMORY;
  }
  wchar_t* text = AllocChars(len + inserts * insLen);
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  wchar_t* p = text;
  for (size_t i = 0; i < len; i += n) {
    size_t run = len - i < n ? len - i : n;
    wmemcpy(p, src + i, run);
    p += run;
    if (i + run < len) {
      wmemcpy(p, insertion, insLen);
      p += insLen;
    }
  }
  *p = L'\0';
  *out = text;
  return S_OK;
}

HRESULT WQSTR_EscapeXml(const wchar_t* src, wchar_t** out) {
  WQRTC_CHECK(src != nullptr && out != nullptr);
  if (src == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  auto entity = [](wchar_t c) -> const wchar_t* {
    switch (c) {
      case L'"':
        return L"&quot;";
      case L'&':
        return L"&amp;";
      case L'\'':
        return L"&apos;";
      case L'<':
        return L"&lt;";
      case L'>':
        return L"&gt;";
      default:
        return nullptr;
    }
  };
  size_t total = 0;
  for (const wchar_t* p = src; *p != 0; ++p) {
    const wchar_t* e = entity(*p);
    total += e != nullptr ? wcslen(e) : 1;
  }
  wchar_t* text = AllocChars(total);
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  wchar_t* w = text;
  for (const wchar_t* p = src; *p != 0; ++p) {
    if (const wchar_t* e = entity(*p)) {
      size_t n = wcslen(e);
      wmemcpy(w, e, n);
      w += n;
    } else {
      *w++ = *p;
    }
  }
  *w = L'\0';
  *out = text;
  return S_OK;
}

namespace {

// Appends the first `head` characters of s, then '~' and its last character.
wchar_t* PutAbbreviated(wchar_t* w, const wchar_t* s, size_t len, size_t head) {
  wmemcpy(w, s, head);
  w += head;
  *w++ = L'~';
  *w++ = s[len - 1];
  return w;
}

}  // namespace

HRESULT WQSTR_ShortenName(uint32_t maxChars, const wchar_t* name,
                          wchar_t** out) {
  WQRTC_CHECK(name != nullptr && out != nullptr);
  if (name == nullptr || out == nullptr || maxChars == 0) {
    return E_INVALIDARG;
  }
  size_t len = wcslen(name);
  size_t n = maxChars;
  if (len <= n) {
    return WQSTR_Duplicate(name, out);
  }
  wchar_t* text = AllocChars(n);
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  wchar_t* w = text;
  const wchar_t* dot = wcsrchr(name, L'.');
  size_t stemLen = dot != nullptr ? static_cast<size_t>(dot - name) : len;
  size_t extLen = dot != nullptr ? len - stemLen - 1 : 0;
  // Smallest useful stem: itself when short, else first, '~', last.
  size_t minStem = stemLen < 3 ? stemLen : 3;
  if (dot == nullptr || n < minStem + 3) {
    // No extension, or no room for one: the name's first characters and '~'.
    wmemcpy(w, name, n - 1);
    w += n - 1;
    *w++ = L'~';
  } else if (extLen + 1 + minStem <= n) {
    // The extension stays whole; the stem gives up what is missing.
    size_t stemRoom = n - 1 - extLen;
    if (stemLen - stemRoom == 1 && extLen >= 3) {
      // Losing one character gains nothing readable: cut the extension.
      wmemcpy(w, name, stemLen);
      w += stemLen;
      *w++ = L'.';
      wmemcpy(w, dot + 1, extLen - 2);
      w += extLen - 2;
      *w++ = L'~';
    } else {
      w = stemRoom >= 3 ? PutAbbreviated(w, name, stemLen, stemRoom - 2)
                        : (wmemcpy(w, name, stemRoom), w + stemRoom);
      *w++ = L'.';
      wmemcpy(w, dot + 1, extLen);
      w += extLen;
    }
  } else {
    // The extension does not fit: shortest stem, extension cut with '~'.
    w = stemLen <= 3 ? (wmemcpy(w, name, stemLen), w + stemLen)
                     : PutAbbreviated(w, name, stemLen, 1);
    *w++ = L'.';
    size_t extRoom = n - static_cast<size_t>(w - text);
    wmemcpy(w, dot + 1, extRoom - 1);
    w += extRoom - 1;
    *w++ = L'~';
  }
  *w = L'\0';
  *out = text;
  return S_OK;
}
