// The service's time texts as seconds since 1970.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <locale.h>

#include "foundation/wqconv.h"
#include "web/wqcloud.h"

namespace {

// Accepts the ASCII digits alone, so the subtraction of L'0' in Digits2 gives 0 to 9. Digits2
// checks nothing itself: test both characters here first.
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
int Digits2(const wchar_t* p) { return (p[0] - L'0') * 10 + (p[1] - L'0'); }

// strptime under the classic C locale, whatever the process uses.
const char* ParseWithClassicLocale(const char* text, const char* format, struct tm* tm) {
  // Made once, on the first call, and kept for the life of the process. If it can't be made,
  // strptime runs under the locale in force.
  static locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // uselocale changes the calling thread alone, so other threads keep their locale; the old one
  // must be put back before returning.
  locale_t previous = classic != nullptr ? uselocale(classic) : nullptr;
  const char* end = strptime(text, format, tm);
  if (previous != nullptr) {
    uselocale(previous);
  }
  return end;
}

// The offset after the sign: hhmm, hh, or hh:mm, and nothing after it.
bool ReadOffset(const wchar_t* p, int64_t* offset) {
  // The length is settled before any character is indexed. "0530" gives 5 * 3600 + 30 * 60 = 19800
  // seconds, and "05:30" the same.
  size_t n = wcslen(p);
  if (n == 4 && IsDigit(p[0]) && IsDigit(p[1]) && IsDigit(p[2]) && IsDigit(p[3])) {
    *offset = Digits2(p) * 3600 + Digits2(p + 2) * 60;
    return true;
  }
  if (n >= 2 && IsDigit(p[0]) && IsDigit(p[1])) {
    if (n == 2) {
      *offset = Digits2(p) * 3600;
      return true;
    }
    if (n == 5 && p[2] == L':' && IsDigit(p[3]) && IsDigit(p[4])) {
      *offset = Digits2(p) * 3600 + Digits2(p + 3) * 60;
      return true;
    }
  }
  return false;
}

}  // namespace

// Turns the text into a broken-down time, then into seconds, as local time or as UTC moved by
// offset. Text left over after the format has matched is ignored, so a fraction such as ".123"
// after the seconds is dropped.
HRESULT WQCLOUD_ParseTimeText(const wchar_t* text, const char* format, int sign, int64_t offset,
                              int64_t* seconds, int local) {
  if (text == nullptr || format == nullptr || seconds == nullptr) {
    return E_INVALIDARG;
  }
  char* utf8 = nullptr;
  HRESULT hr = WQSTR_WideToUtf8(text, &utf8);
  if (FAILED(hr)) {
    return hr;
  }
  struct tm tm;
  // strptime sets just the fields its format names; the others must not hold stack garbage when
  // the time is computed.
  memset(&tm, 0, sizeof tm);
  const char* end = ParseWithClassicLocale(utf8, format, &tm);
  free(utf8);
  // end points into the freed text, so it may be compared with null but not read.
  if (end == nullptr) {
    return E_INVALID_DATA;
  }
  time_t t;
  if (local) {
    // The zone's rule decides whether daylight saving applies at that time.
    tm.tm_isdst = -1;
    t = mktime(&tm);
  } else {
    t = timegm(&tm);
  }
  // -1 is the error value and also the true result for 23:59:59 UTC on 31 December 1969, so that
  // day is let through. tm_year counts from 1900 and tm_mon from 0.
  if (t == static_cast<time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
    return E_INVALID_DATA;
  }
  int64_t value = static_cast<int64_t>(t);
  if (!local) {
    // A time ahead of UTC has its offset taken off: 12:00 at +02:00 is 43200 - 7200 = 36000, or
    // 10:00 UTC. mktime has already applied the zone to a local time.
    value += sign > 0 ? -offset : (sign < 0 ? offset : 0);
  }
  *seconds = value;
  return S_OK;
}

// Picks a format by the separators present, then looks for a zone. Empty text is no error: it
// gives 0 with S_FALSE, which tells it from a parsed 1970 date.
HRESULT WQCLOUD_ParseIsoDateTime(const wchar_t* text, int64_t* seconds) {
  if (seconds == nullptr) {
    return E_INVALIDARG;
  }
  if (text == nullptr || text[0] == L'\0') {
    *seconds = 0;
    return S_FALSE;
  }
  const char* format;
  bool offsets = true;
  // The order of these tests matters: a full timestamp also contains '-' and ':', so the narrower
  // forms come last.
  if (text[0] == L'T') {
    format = "T%H:%M:%S";
  } else if (wcschr(text, L'T') != nullptr) {
    format = "%Y-%m-%dT%H:%M:%S";
  } else if (wcschr(text, L' ') != nullptr) {
    format = "%Y-%m-%d %H:%M:%S";
  } else if (wcschr(text, L'-') != nullptr) {
    format = "%Y-%m-%d";
    offsets = false;
  } else if (wcschr(text, L':') != nullptr) {
    format = "%H:%M:%S";
  } else {
    return E_INVALID_DATA;
  }
  if (!offsets) {
    return WQCLOUD_ParseTimeText(text, format, 0, 0, seconds, 0);
  }
  // The zone is sought from the first colon on, so the hyphens of the date aren't taken for the
  // sign of an offset.
  const wchar_t* colon = wcschr(text, L':');
  if (colon == nullptr) {
    return E_INVALID_DATA;
  }
  std::wstring before;
  const wchar_t* mark = wcschr(colon, L'Z');
  if (mark != nullptr) {
    before.assign(text, static_cast<size_t>(mark - text));
    return WQCLOUD_ParseTimeText(before.c_str(), format, 0, 0, seconds, 0);
  }
  mark = wcschr(colon, L'+');
  if (mark == nullptr) {
    mark = wcschr(colon, L'-');
  }
  // A date and time without a zone is read in the process's local zone, while a date alone is read
  // as UTC above.
  if (mark == nullptr) {
    return WQCLOUD_ParseTimeText(text, format, 0, 0, seconds, 1);
  }
  int64_t offset = 0;
  if (!ReadOffset(mark + 1, &offset)) {
    return E_INVALID_DATA;
  }
  // "2024-01-02T03:04:05-05:00" is cut before the last '-', with offset 18000 and sign -1, and
  // comes out as 08:04:05 UTC.
  before.assign(text, static_cast<size_t>(mark - text));
  return WQCLOUD_ParseTimeText(before.c_str(), format, *mark == L'+' ? 1 : -1, offset, seconds, 0);
}

// The token is a view into text, not a copy. At the end of the text the length is 0 and start
// points at the terminator.
void WQCLOUD_NextToken(const wchar_t* text, const wchar_t** start, size_t* length) {
  const wchar_t* p = text != nullptr ? text : L"";
  while (*p == L' ' || *p == L'\t') {
    ++p;
  }
  const wchar_t* q = p;
  while (*q != L'\0' && *q != L' ' && *q != L'\t') {
    ++q;
  }
  if (start != nullptr) {
    *start = p;
  }
  if (length != nullptr) {
    *length = static_cast<size_t>(q - p);
  }
}

// Reads an optional weekday, then day, month, year, time and numeric offset, as in "Tue, 02 Jan
// 2024 03:04:05 +0100". The names are matched here, and the fields go on as numbers.
HRESULT WQCLOUD_ParseHttpDate(const wchar_t* text, int64_t* seconds) {
  if (text == nullptr || seconds == nullptr) {
    return E_INVALIDARG;
  }
  const wchar_t* tok;
  size_t len;
  const wchar_t* rest = text;
  auto next = [&]() {
    WQCLOUD_NextToken(rest, &tok, &len);
    rest = tok + len;
  };
  next();
  if (len == 0) {
    return E_INVALID_DATA;
  }
  if (!IsDigit(tok[0])) {
    static const wchar_t* const kDays[] = {L"Mon,", L"Tue,", L"Wed,", L"Thu,", L"Fri,", L"Sat,", L"Sun,"};
    bool known = false;
    for (const wchar_t* day : kDays) {
      // Comparing len characters lets "Tue" pass without its comma. The weekday isn't held against
      // the date.
      if (len <= 4 && wcsncasecmp(tok, day, len) == 0) {
        known = true;
      }
    }
    if (!known) {
      return E_INVALID_DATA;
    }
    next();
    if (len == 0 || !IsDigit(tok[0])) {
      return E_INVALID_DATA;
    }
  }
  unsigned day;
  if (len == 1 && IsDigit(tok[0])) {
    day = static_cast<unsigned>(tok[0] - L'0');
  } else if (len == 2 && IsDigit(tok[0]) && IsDigit(tok[1])) {
    day = static_cast<unsigned>(Digits2(tok));
  } else {
    return E_INVALID_DATA;
  }
  next();
  static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                           L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    // Without the test for 0, an empty token would match every month, since comparing no
    // characters finds no difference.
    if (len != 0 && len <= 3 && wcsncasecmp(tok, kMonths[i], len) == 0) {
      month = i + 1;
    }
  }
  if (month == 0) {
    return E_INVALID_DATA;
  }
  next();
  if (len != 4 || !IsDigit(tok[0]) || !IsDigit(tok[1]) || !IsDigit(tok[2]) || !IsDigit(tok[3])) {
    return E_INVALID_DATA;
  }
  unsigned year = static_cast<unsigned>(Digits2(tok) * 100 + Digits2(tok + 2));
  next();
  unsigned hour, minute, second = 0;
  if ((len == 5 || len == 8) && IsDigit(tok[0]) && IsDigit(tok[1]) && tok[2] == L':' && IsDigit(tok[3]) &&
      IsDigit(tok[4])) {
    hour = static_cast<unsigned>(Digits2(tok));
    minute = static_cast<unsigned>(Digits2(tok + 3));
    if (len == 8) {
      if (tok[5] != L':' || !IsDigit(tok[6]) || !IsDigit(tok[7])) {
        return E_INVALID_DATA;
      }
      second = static_cast<unsigned>(Digits2(tok + 6));
    }
  } else {
    return E_INVALID_DATA;
  }
  next();
  if (len != 5 || (tok[0] != L'+' && tok[0] != L'-') || !IsDigit(tok[1]) || !IsDigit(tok[2]) ||
      !IsDigit(tok[3]) || !IsDigit(tok[4])) {
    return E_INVALID_DATA;
  }
  int64_t offset = Digits2(tok + 1) * 3600 + Digits2(tok + 3) * 60;
  int sign = tok[0] == L'+' ? 1 : -1;
  wchar_t fields[64];
  // The text is rebuilt as "02 01 2024 03:04:05", 19 characters, which fits the buffer. Values out
  // of range, such as hour 25, are left for strptime to refuse.
  swprintf(fields, 64, L"%.2u %.2u %.4u %.2u:%.2u:%.2u", day, month, year, hour, minute, second);
  HRESULT hr = WQCLOUD_ParseTimeText(fields, "%d %m %Y %T", sign, offset, seconds, 0);
  return FAILED(hr) ? E_INVALID_DATA : hr;
}
