// Character-set conversions and case folding, checked against fixed cases,
// glibc's iconv and Python's codecs.
#include <iconv.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wqconv.h"
#include "foundation/wqstring.h"
#include "strings/casefold_table.h"
#include "testenv.h"

namespace conv_test {

namespace {

using Bytes = std::vector<uint8_t>;
using Units = std::vector<uint16_t>;
using Points = std::vector<uint32_t>;

// Writes two digits for each byte, high half first. No bytes give a dash, the mark that FromHex
// and the Python script also use for an empty text.
std::string Hex(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s.empty() ? "-" : s;
}

// Shows the elements as they lie in memory. On a little-endian machine the unit 0x00E9 becomes
// e900, the byte order in which the Python script reads its requests.
template <typename T>
std::string Hex(const std::vector<T>& v) {
  return Hex(v.data(), v.size() * sizeof(T));
}

// Reverses Hex: a dash gives no bytes, and a last digit without a partner is ignored.
Bytes FromHex(const std::string& s) {
  Bytes out;
  if (s == "-") {
    return out;
  }
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Measures with strlen, so a text holding a real zero byte would be cut there; such texts need an
// explicit length.
Bytes B(const char* s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s),
               reinterpret_cast<const uint8_t*>(s) + strlen(s));
}

// Sets LC_ALL for one scope.
class LocaleScope {
 public:
  explicit LocaleScope(const char* name) {
    const char* old = setlocale(LC_ALL, nullptr);
    // Copied at once, because the next setlocale call may overwrite the string that the query
    // returned.
    saved_ = old != nullptr ? old : "C";
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  // The locale belongs to the whole process, so scopes have to nest; ending them out of order
  // would restore the wrong name.
  ~LocaleScope() { setlocale(LC_ALL, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_;
};

// ---------------------------------------------------------------------------
// The Python oracle: one line per request, one line per answer.

const char kOracle[] = R"PY(
import sys
def cps(h):
    d = bytes.fromhex('' if h == '-' else h)
    return [int.from_bytes(d[i:i + 4], 'little') for i in range(0, len(d), 4)]
def hx(b):
    return b.hex() or '-'
out = []
for line in sys.stdin.read().splitlines():
    f = line.split(' ')
    try:
        if f[0] == 'enc':
            s = ''.join(chr(c) for c in cps(f[1]))
            out.append(hx(s.encode('utf-8', 'surrogatepass')) + ' ' +
                       hx(s.encode('utf-16-le', 'surrogatepass')))
        elif f[0] == 'dec8':
            s = bytes.fromhex('' if f[1] == '-' else f[1]).decode('utf-8', 'surrogatepass')
            out.append(''.join('%08x' % ord(c) for c in s) or '-')
        elif f[0] == 'dec16':
            s = bytes.fromhex('' if f[1] == '-' else f[1]).decode('utf-16-le')
            out.append(''.join('%08x' % ord(c) for c in s) or '-')
        elif f[0] == 'cp':
            s = bytes.fromhex(f[2]).decode('utf-8')
            out.append(hx(s.encode(f[1])))
    except (ValueError, OverflowError, UnicodeError):
        out.append('ERR')
print('\n'.join(out))
)PY";

// Sends the requests to one Python run and pairs answers with requests by position. "enc" takes
// code points and answers UTF-8 and UTF-16, "dec8" and "dec16" answer code points, and "cp"
// encodes UTF-8 text with a named codec. Whatever Python refuses comes back as ERR, which keeps
// the lines in step. Surrogate values pass in "enc" and "dec8" but not in "dec16".
std::vector<std::string> AskPython(const std::vector<std::string>& requests) {
  std::string input;
  for (const std::string& r : requests) {
    input += r + "\n";
  }
  vyrtest::ProcessResult r = vyrtest::RunProcess({"/usr/bin/python3", "-c", kOracle}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    answers.push_back(line);
  }
  EXPECT_EQ(answers.size(), requests.size());
  // If Python failed, callers still index by request; the missing answers are then empty strings
  // and the comparisons fail without reading out of range.
  answers.resize(requests.size());
  return answers;
}

// Reads eight digits for each code point in number order, so 000000e9 is U+00E9. Hex writes memory
// order instead, so the two do not fit together.
Points ParsePoints(const std::string& s) {
  Points p;
  if (s == "-") {
    return p;
  }
  for (size_t i = 0; i + 8 <= s.size(); i += 8) {
    p.push_back(static_cast<uint32_t>(std::stoul(s.substr(i, 8), nullptr, 16)));
  }
  return p;
}

// ---------------------------------------------------------------------------
// Random texts.

class TextGen {
 public:
  // A fixed seed gives the same sequence in each run, so a failing input can be produced again.
  // Adding a draw anywhere shifts the texts that follow.
  explicit TextGen(uint32_t seed) : rng_(seed) {}

  // The range is 0 to n - 1, and n must not be 0.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  uint32_t CodePoint(bool allowInvalid) {
    static const uint32_t edges[] = {0,      0x7F,   0x80,   0x7FF,  0x800,   0xFFFF,
                                     0x10000, 0x10FFFF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF,
                                     0xFEFF, 0xFFFE, 0xE9,   0x20AC, 0x1F600};
    // Cases 0 to 3 give one range for each UTF-8 length from one to four bytes, and two more cases
    // pick from the edges. Without allowInvalid the result is at most 5, so the default is out of
    // reach. Even then zero and surrogate values can occur, through the edges and the three-byte
    // range.
    switch (Below(allowInvalid ? 7 : 6)) {
      case 0:
        return 1 + Below(0x7F);
      case 1:
        return 0x80 + Below(0x800 - 0x80);
      case 2:
        return 0x800 + Below(0x10000 - 0x800);
      case 3:
        return 0x10000 + Below(0x100000);
      case 4:
      case 5:
        return edges[Below(sizeof(edges) / sizeof(edges[0]))];
      default:
        // Gives 0x110000 to 0x7FFFFFFF: beyond Unicode, yet not negative in a signed 32-bit
        // wchar_t.
        return 0x110000 + Below(0x7FEF0000);
    }
  }

  Points Text(size_t maxLen, bool allowInvalid) {
    // The added 1 makes maxLen itself a possible length and keeps Below from dividing by 0 when
    // maxLen is 0.
    Points p(Below(static_cast<uint32_t>(maxLen) + 1));
    for (uint32_t& c : p) {
      c = CodePoint(allowInvalid);
    }
    return p;
  }

  // UTF-8-like bytes: a valid text, then a few damaging edits, among them
  // overlong, surrogate, long and cut sequences.
  Bytes Utf8Like() {
    Points p = Text(12, false);
    uint8_t* enc = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(WQUNI_Utf32ToUtf8(p.data(), static_cast<uint32_t>(p.size()), &enc, &n), S_OK);
    Bytes b(enc, enc + n);
    WQUNI_Free(enc);
    static const char* const pieces[] = {
        "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xF0\x80\x80\x80",
        "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xFC\x84\x80\x80\x80\x80",
        "\xFE\x80\x80\x80\x80\x80\x80", "\xFF\x80\x80\x80\x80\x80\x80\x80", "\x80", "\xBF",
        "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xED\xBF\xBF", "\xC0\xAF", "\xF7\xBF\xBF\xBF"};
    // Gives 0 to 3 edits, so about a quarter of the texts stay as encoded.
    uint32_t edits = Below(4);
    for (uint32_t e = 0; e < edits; ++e) {
      // The position may be just past the last byte. Inserting and resizing allow that;
      // overwriting does not, so that case checks it first.
      uint32_t at = Below(static_cast<uint32_t>(b.size()) + 1);
      switch (Below(4)) {
        case 0: {
          const char* piece = pieces[Below(sizeof(pieces) / sizeof(pieces[0]))];
          b.insert(b.begin() + at, piece, piece + strlen(piece));
          break;
        }
        case 1:
          if (at < b.size()) {
            b[at] = static_cast<uint8_t>(rng_());
          }
          break;
        case 2:
          b.resize(at);
          break;
        default:
          b.insert(b.begin() + at, static_cast<uint8_t>(0x80 | Below(0x80)));
          break;
      }
    }
    return b;
  }

  // UTF-16 units: a valid text with lone, swapped or cut surrogates mixed in.
  Units Utf16Like() {
    Points p = Text(12, false);
    Units u;
    // Surrogate values in the random text are dropped here, so the units start out well formed and
    // the edits below are what can break them.
    for (uint32_t c : p) {
      if (c >= 0x10000) {
        // 0xD7C0 is 0xD800 less 0x10000 >> 10, which saves subtracting 0x10000 first. For U+1F600,
        // c >> 10 is 0x7D and gives 0xD83D; the low ten bits are 0x200 and give 0xDE00.
        u.push_back(static_cast<uint16_t>(0xD7C0 + (c >> 10)));
        u.push_back(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
      } else if (c < 0xD800 || c > 0xDFFF) {
        u.push_back(static_cast<uint16_t>(c));
      }
    }
    // Well-formed text holds surrogates in pairs, so one extra makes their number odd and the text
    // malformed wherever it lands. About half of the inputs are therefore refused.
    if (Below(2) == 0) {
      uint32_t at = Below(static_cast<uint32_t>(u.size()) + 1);
      static const uint16_t odd[] = {0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD83D};
      u.insert(u.begin() + at, odd[Below(5)]);
    }
    // At least two units are needed, or the range handed to Below would be 0 or wrap. Swapping two
    // ordinary units leaves valid text; swapping the halves of a pair does not.
    if (Below(4) == 0 && u.size() >= 2) {
      uint32_t at = Below(static_cast<uint32_t>(u.size()) - 1);
      std::swap(u[at], u[at + 1]);
    }
    return u;
  }

 private:
  std::mt19937 rng_;
};

// ---------------------------------------------------------------------------
// Strict converters: fixed cases.

struct Utf8Case {
  const char* bytes;
  size_t len;
  HRESULT hr;
  Points points;  // UTF-32 result
};

TEST(StrictUtf8, DecodingCases) {
  // The decoder is strict about the shape of a sequence and not about its value: missing, stray or
  // wrong continuation bytes fail, while overlong forms and surrogates pass. In F8 88 80 80 80 the
  // lead gives no bits and 88 gives 8, shifted left by 18, which is 0x200000.
  const Utf8Case cases[] = {
      {"\xC3\xA9", 2, S_OK, {0xE9}},
      {"\xC3", 1, E_INVALID_DATA, {}},
      {"a\xC0\x80" "b", 4, S_OK, {'a', 0, 'b'}},  // overlong NUL kept
      {"\xC0\xAF", 2, S_OK, {'/'}},
      {"\xE0\x80\x80", 3, S_OK, {0}},
      {"\xED\xA0\x80", 3, S_OK, {0xD800}},  // surrogate value kept
      {"\xF0\x9F\x98\x80", 4, S_OK, {0x1F600}},
      {"\xF4\x90\x80\x80", 4, S_OK, {0x110000}},
      {"\xF7\xBF\xBF\xBF", 4, S_OK, {0x1FFFFF}},
      {"\xF8\x88\x80\x80\x80", 5, S_OK, {0x200000}},
      {"\xFD\xBF\xBF\xBF\xBF\xBF", 6, S_OK, {0x7FFFFFFF}},
      {"\xFE\x80\x80\x80\x80\x80\x80", 7, S_OK, {0}},
      // More than 31 bits cannot live in a wchar_t.
      {"\xFE\x82\x80\x80\x80\x80\x80", 7, E_INVALID_DATA, {}},
      {"\xFF\x80\x80\x80\x80\x80\x80\x80", 8, S_OK, {0}},
      {"\xFF\x80\x80\x80\x80\x80\x80", 7, E_INVALID_DATA, {}},
      {"\x80", 1, E_INVALID_DATA, {}},
      {"a\xBF", 2, E_INVALID_DATA, {}},
      {"\xE2\x82", 2, E_INVALID_DATA, {}},
      {"\xE2\x28\xA1", 3, E_INVALID_DATA, {}},
      {"\xF0\x9F\x98" "A", 4, E_INVALID_DATA, {}},
      {"", 0, S_OK, {}},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(Hex(c.bytes, c.len));
    uint32_t* out = nullptr;
    // Starts at an unlikely value, so a count the converter failed to write would show.
    uint32_t count = 999;
    HRESULT hr = WQUNI_Utf8ToUtf32(reinterpret_cast<const uint8_t*>(c.bytes),
                                   static_cast<uint32_t>(c.len), &out, &count);
    ASSERT_EQ(hr, c.hr);
    if (FAILED(hr)) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Points(out, out + count), c.points);
    WQUNI_Free(out);

    // The NUL-terminated wide form agrees, for texts without a real 0 byte.
    wchar_t* wide = nullptr;
    uint32_t chars = 999;
    // This form finds the end of the text itself. The table holds no real zero byte, but C0 80
    // decodes to a zero character and must still be counted in chars.
    ASSERT_EQ(WQUTF8_ToWide(c.bytes, &wide, &chars), S_OK);
    EXPECT_EQ(chars, c.points.size());
    // Compared one by one, because a string comparison would stop at a decoded zero.
    for (uint32_t i = 0; i < chars; ++i) {
      EXPECT_EQ(static_cast<uint32_t>(wide[i]), c.points[i]);
    }
    EXPECT_EQ(wide[chars], L'\0');
    free(wide);
  }
}

TEST(StrictUtf8, RefusingDecodedNul) {
  struct NulCase {
    const char* bytes;
    size_t len;
    HRESULT plain;
    HRESULT checked;
  };
  // With the flag set, a zero character is refused whatever its spelling: a real zero byte or an
  // overlong form of two, three or seven bytes. Without it the same texts convert.
  const NulCase cases[] = {
      {"path/a", 6, S_OK, S_OK},
      {"path\xC0\x80/../x", 11, S_OK, E_INVALID_DATA},
      {"\xE0\x80\x80", 3, S_OK, E_INVALID_DATA},
      {"\xFE\x80\x80\x80\x80\x80\x80", 7, S_OK, E_INVALID_DATA},
      {"a\0b", 3, S_OK, E_INVALID_DATA},  // a real zero byte inside a counted text
      {"\xC3", 1, E_INVALID_DATA, E_INVALID_DATA},
  };
  for (const NulCase& c : cases) {
    SCOPED_TRACE(Hex(c.bytes, c.len));
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes);
    auto n = static_cast<uint32_t>(c.len);
    for (uint32_t flags : {0u, static_cast<uint32_t>(WQCONV_REFUSE_NUL)}) {
      HRESULT expected = flags != 0 ? c.checked : c.plain;
      wchar_t* out = nullptr;
      uint32_t count = 0;
      EXPECT_EQ(WQUNI_Utf8ToWcsEx(bytes, n, flags, &out, &count), expected);
      // The WQUNI functions return blocks for WQUNI_Free, the WQSTR and WQUTF8 ones blocks for
      // free. On a refused text the pointer is still null here, which WQUNI_Free accepts.
      WQUNI_Free(out);
      out = nullptr;
      EXPECT_EQ(WQSTR_Utf8NToWideEx(c.bytes, n, flags, &out, &count), expected);
      if (SUCCEEDED(expected)) {
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out[count], L'\0');
      }
      free(out);
      // The terminated form would end "a\0b" at its zero and succeed with "a", where the counted
      // forms refuse it, so such a text is left out.
      if (memchr(c.bytes, 0, c.len) == nullptr) {
        out = nullptr;
        EXPECT_EQ(WQUTF8_ToWideEx(c.bytes, flags, &out, &count), expected);
        free(out);
      }
    }
  }
}

TEST(StrictUtf8, EncodingCases) {
  struct EncodeCase {
    Points points;
    HRESULT hr;
    const char* utf8;
  };
  // Encoding is narrower than decoding: 0x110000 is refused here, though F4 90 80 80 decodes to
  // it. A decoded text therefore cannot be assumed to encode again.
  const EncodeCase cases[] = {
      {{0x1F600}, S_OK, "\xF0\x9F\x98\x80"},
      {{'a', 0xE9, 0x20AC}, S_OK, "a\xC3\xA9\xE2\x82\xAC"},
      {{0xD800}, S_OK, "\xED\xA0\x80"},
      {{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF}, S_OK,
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {{'a', 0x110000}, E_INVALID_DATA, nullptr},
      {{0xFFFFFFFF}, E_INVALID_DATA, nullptr},
  };
  for (const EncodeCase& c : cases) {
    uint8_t* out = nullptr;
    uint32_t bytes = 0;
    ASSERT_EQ(WQUNI_Utf32ToUtf8(c.points.data(), static_cast<uint32_t>(c.points.size()),
                                &out, &bytes),
              c.hr);
    std::wstring wide;
    for (uint32_t p : c.points) {
      // Where wchar_t is signed, 0xFFFFFFFF becomes -1 here; the wide form has to refuse it just
      // as the UTF-32 form does.
      wide += static_cast<wchar_t>(p);
    }
    char* text = nullptr;
    uint32_t textLen = 0;
    ASSERT_EQ(WQUTF8_FromWide(wide.c_str(), &text, &textLen), c.hr);
    if (FAILED(c.hr)) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(text, nullptr);
      continue;
    }
    EXPECT_EQ(Hex(out, bytes), Hex(c.utf8, strlen(c.utf8)));
    EXPECT_EQ(textLen, strlen(c.utf8));
    EXPECT_STREQ(text, c.utf8);
    WQUNI_Free(out);
    free(text);
  }
  char* text = nullptr;
  // The length pointer may be null when the caller does not want the length.
  EXPECT_EQ(WQSTR_WideToUtf8(L"\u00e9", &text, nullptr), S_OK);
  EXPECT_STREQ(text, "\xC3\xA9");
  free(text);
}

TEST(StrictUtf16, Cases) {
  uint16_t* u16 = nullptr;
  uint32_t bytes = 0;
  const uint32_t smile[] = {0x1F600};
  // The size is in bytes, 4 for one code point, whereas WQUNI_Utf32ToUtf8 takes the number of code
  // points.
  ASSERT_EQ(WQUNI_Utf32ToUtf16(smile, 4, &u16, &bytes), S_OK);
  ASSERT_EQ(bytes, 4u);
  EXPECT_EQ(u16[0], 0xD83D);
  EXPECT_EQ(u16[1], 0xDE00);
  WQUNI_Free(u16);

  const uint32_t lone[] = {0xD800};
  // A lone surrogate is written out as it stands, although the UTF-16 readers tested below refuse
  // it.
  ASSERT_EQ(WQUNI_Utf32ToUtf16(lone, 4, &u16, &bytes), S_OK);
  ASSERT_EQ(bytes, 2u);
  EXPECT_EQ(u16[0], 0xD800);
  WQUNI_Free(u16);

  const uint32_t big[] = {0x110000};
  u16 = nullptr;
  EXPECT_EQ(WQUNI_Utf32ToUtf16(big, 4, &u16, &bytes), E_INVALID_DATA);
  EXPECT_EQ(u16, nullptr);
  const wchar_t wide[] = {L'a', 0x10FFFF};
  ASSERT_EQ(WQUNI_WcsToUtf16(wide, 8, &u16, &bytes), S_OK);
  // 'a' is 61 00, and U+10FFFF is the pair DBFF DFFF, each unit stored low byte first.
  EXPECT_EQ(Hex(u16, bytes), "6100ffdbffdf");
  WQUNI_Free(u16);

  struct LengthCase {
    Units units;
    HRESULT hr;
    uint32_t utf8;
  };
  const LengthCase cases[] = {
      {{0xDE00, 0xD83D}, E_INVALID_DATA, 0},
      {{'a', 0xD83D}, E_INVALID_DATA, 0},
      {{0xD83D, 'a'}, E_INVALID_DATA, 0},
      {{0xD83D, 0xDE00}, S_OK, 4},
      {{'a', 0, 'b'}, S_OK, 3},  // a zero unit is one byte like any other
      {{0xE9, 0x20AC}, S_OK, 5},
      {{}, S_OK, 0},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(Hex(c.units));
    uint32_t len = 999;
    // Sizes of UTF-16 input are in bytes, so twice the number of units.
    auto n = static_cast<uint32_t>(c.units.size() * 2);
    EXPECT_EQ(WQUNI_Utf16ToUtf8Length(c.units.data(), n, &len), c.hr);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(len, c.utf8);
      // The buffer form: exact capacity fits, one byte less does not.
      std::vector<uint8_t> buf(c.utf8 + 1);
      // Goes in as the capacity and comes back as the number of bytes written; no room for a
      // terminator is needed.
      uint32_t cap = c.utf8;
      EXPECT_EQ(WQUNI_Utf16ToUtf8Buffer(c.units.data(), n, buf.data(), &cap), S_OK);
      EXPECT_EQ(cap, c.utf8);
      if (c.utf8 > 0) {
        cap = c.utf8 - 1;
        EXPECT_EQ(WQUNI_Utf16ToUtf8Buffer(c.units.data(), n, buf.data(), &cap), E_TOO_SMALL);
      }
    }
  }
  uint32_t len;
  const uint16_t odd[] = {'a', 'b'};
  // Three bytes cannot be whole units, which counts as bad data; a null result pointer is a bad
  // argument.
  EXPECT_EQ(WQUNI_Utf16ToUtf8Length(odd, 3, &len), E_INVALID_DATA);
  EXPECT_EQ(WQUNI_Utf16ToUtf8Length(odd, 4, nullptr), E_INVALIDARG);

  const uint16_t terminated[] = {'a', 'b', 0, 'c'};
  // The limit exceeds the array's four units, but the zero at index 2 ends the search before that
  // matters.
  EXPECT_EQ(WQUNI_Utf16Length(terminated, 10), 2u);
  EXPECT_EQ(WQUNI_Utf16Length(terminated, 1), 1u);
}

TEST(StrictConverters, EmptyInputAndNullOut) {
  // A count of 0 gives an allocated empty buffer.
  uint8_t* u8 = nullptr;
  uint16_t* u16 = nullptr;
  uint32_t* u32 = nullptr;
  wchar_t* w = nullptr;
  uint32_t size = 99;
  uint32_t count = 99;
  // A null input is accepted because the count is 0; the same null with a count of 3 is refused
  // further down. The result is still a real block that has to be freed.
  ASSERT_EQ(WQUNI_Utf32ToUtf8(nullptr, 0, &u8, &size), S_OK);
  EXPECT_NE(u8, nullptr);
  EXPECT_EQ(size, 0u);
  WQUNI_Free(u8);
  size = 99;
  ASSERT_EQ(WQUNI_Utf8ToUtf16(nullptr, 0, &u16, &size), S_OK);
  EXPECT_NE(u16, nullptr);
  EXPECT_EQ(size, 0u);
  WQUNI_Free(u16);
  size = 99;
  // Reports both the size in bytes and the number of characters.
  ASSERT_EQ(WQUNI_Utf16ToWcs(nullptr, 0, &w, &size, &count), S_OK);
  EXPECT_NE(w, nullptr);
  EXPECT_EQ(size + count, 0u);
  WQUNI_Free(w);
  ASSERT_EQ(WQUNI_Utf8ToUtf32(B("").data(), 0, &u32, &count), S_OK);
  EXPECT_NE(u32, nullptr);
  WQUNI_Free(u32);
  WQUNI_Free(nullptr);

  const uint8_t a[] = {'a'};
  const uint16_t a16[] = {'a'};
  const uint32_t a32[] = {'a'};
  EXPECT_EQ(WQUNI_Utf8ToUtf32(a, 1, nullptr, &count), E_INVALIDARG);
  EXPECT_EQ(WQUNI_Utf8ToUtf16(a, 1, nullptr, &size), E_INVALIDARG);
  EXPECT_EQ(WQUNI_Utf16ToUtf8(a16, 2, nullptr, &size), E_INVALIDARG);
  EXPECT_EQ(WQUNI_Utf32ToUtf16(a32, 4, nullptr, &size), E_INVALIDARG);
  EXPECT_EQ(WQUNI_WcsToUtf8(L"a", 1, nullptr, &size), E_INVALIDARG);
  EXPECT_EQ(WQUNI_Utf8ToUtf32(nullptr, 3, &u32, &count), E_INVALIDARG);
  EXPECT_EQ(WQUTF8_ToWide(nullptr, &w, nullptr), E_INVALIDARG);
}

TEST(StrictConverters, Utf8ToUtf16Forms) {
  struct Case {
    const char* utf8;
    HRESULT hr;
    Units units;
  };
  // UTF-16 output has a ceiling that UTF-32 output lacks: F4 90 80 80 decodes to 0x110000, which
  // no surrogate pair can express. A lone surrogate still passes.
  const Case cases[] = {
      {"a\xC3\xA9", S_OK, {'a', 0xE9}},
      {"\xF0\x9F\x98\x80", S_OK, {0xD83D, 0xDE00}},
      {"\xED\xA0\x80", S_OK, {0xD800}},
      {"\xC0\x80", S_OK, {0}},
      {"\xF4\x90\x80\x80", E_INVALID_DATA, {}},  // above U+10FFFF: no UTF-16 form
      {"\xE2\x82", E_INVALID_DATA, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    Bytes in = B(c.utf8);
    auto n = static_cast<uint32_t>(in.size());
    uint32_t len = 0;
    // Measures without converting; the length is in bytes and must equal the size the allocating
    // form reports.
    EXPECT_EQ(WQUNI_Utf8ToUtf16Length(in.data(), n, &len), c.hr);
    uint16_t* out = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(WQUNI_Utf8ToUtf16(in.data(), n, &out, &size), c.hr);
    if (FAILED(c.hr)) {
      continue;
    }
    EXPECT_EQ(len, size);
    EXPECT_EQ(Units(out, out + size / 2), c.units);
    WQUNI_Free(out);
    std::vector<uint16_t> buf(c.units.size() + 1);
    uint32_t cap = size;
    EXPECT_EQ(WQUNI_Utf8ToUtf16Buffer(in.data(), n, buf.data(), &cap), S_OK);
    EXPECT_EQ(cap, size);
    // Each successful case has at least one unit, so size - 1 cannot wrap.
    cap = size - 1;
    EXPECT_EQ(WQUNI_Utf8ToUtf16Buffer(in.data(), n, buf.data(), &cap), E_TOO_SMALL);
  }
}

TEST(Utf8Text, CountAndControls) {
  struct CountCase {
    const char* text;
    uint32_t count;
  };
  // Counting does not validate: a cut sequence such as E2 82 counts as one character and the call
  // still succeeds.
  const CountCase counts[] = {
      {"", 0},          {"abc", 3},       {"a\xC3\xA9", 2},
      {"\xC3", 1},      {"\xE2\x82", 1},  {"\xF0\x9F\x98\x80x", 2},
      {"\xE2\x82\xAC\xE2\x82\xAC", 2},
  };
  for (const CountCase& c : counts) {
    uint32_t n = 99;
    EXPECT_EQ(WQUTF8_CountChars(c.text, &n), S_OK);
    EXPECT_EQ(n, c.count) << c.text;
  }

  struct ControlCase {
    const char* text;
    bool clean;
  };
  // The check has to decode and not look at single bytes: EC 8A 80 contains 8A and 80, which as
  // characters would be controls, but here they are parts of U+C280. U+009F is the last control of
  // the upper block, so C2 9F fails and C2 A0 passes. Malformed text fails as well.
  const ControlCase controls[] = {
      {"plain text", true},  {"tab\there", false}, {"line\nfeed", false},
      {"\xEC\x8A\x80", true},  // U+C280
      {"\xC2\x80", false},      // U+0080
      {"\xC2\x9F", false},      {"\xC2\xA0", true},  {"del\x7F", false},
      {"\xC3", false},          {"\xE2\x82\xAC", true}, {"", true},
  };
  for (const ControlCase& c : controls) {
    EXPECT_EQ(WQUNI_IsUtf8TextWithoutControls(reinterpret_cast<const uint8_t*>(c.text),
                                              static_cast<uint32_t>(strlen(c.text))),
              c.clean)
        << Hex(c.text, strlen(c.text));
  }
  // A null pointer fails even with length 0, whereas the empty text in the table passes.
  EXPECT_FALSE(WQUNI_IsUtf8TextWithoutControls(nullptr, 0));

  WQBstr b = WQSTR_Utf8ToBstr("h\xC3\xA9\xF0\x9F\x98\x80");
  ASSERT_NE(b, nullptr);
  // Counts characters: the 7 input bytes are three characters of one, two and four bytes.
  EXPECT_EQ(WQBSTR_Len(b), 3u);
  EXPECT_STREQ(b, L"h\u00e9\U0001F600");
  WQBSTR_Free(b);
  EXPECT_EQ(WQSTR_Utf8ToBstr("bad\xC3"), nullptr);
  EXPECT_EQ(WQSTR_Utf8ToBstr(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Strict converters against Python's codecs.

TEST(StrictOracle, EncodingAgreesWithPython) {
  TextGen gen(20240601);
  std::vector<Points> texts;
  std::vector<std::string> requests;
  for (int i = 0; i < 400; ++i) {
    // One text in four may hold values beyond Unicode, which both sides must refuse.
    texts.push_back(gen.Text(16, i % 4 == 3));
    requests.push_back("enc " + Hex(texts.back()));
  }
  std::vector<std::string> answers = AskPython(requests);
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    const Points& t = texts[i];
    uint8_t* u8 = nullptr;
    uint32_t n8 = 0;
    HRESULT hr8 = WQUNI_Utf32ToUtf8(t.data(), static_cast<uint32_t>(t.size()), &u8, &n8);
    uint16_t* u16 = nullptr;
    uint32_t n16 = 0;
    HRESULT hr16 = WQUNI_Utf32ToUtf16(t.data(), static_cast<uint32_t>(t.size() * 4), &u16, &n16);
    // Python gives ERR here for values above 0x10FFFF; surrogates are let through by its
    // surrogatepass handler.
    if (answers[i] == "ERR") {
      EXPECT_EQ(hr8, E_INVALID_DATA);
      EXPECT_EQ(hr16, E_INVALID_DATA);
      continue;
    }
    ASSERT_EQ(hr8, S_OK);
    ASSERT_EQ(hr16, S_OK);
    EXPECT_EQ(Hex(u8, n8) + " " + Hex(u16, n16), answers[i]);

    // Back again: UTF-8 decodes to the same points; the UTF-16 form has the
    // same UTF-8 size unless surrogate values (which pair up there) occur.
    uint32_t* back = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(WQUNI_Utf8ToUtf32(u8, n8, &back, &count), S_OK);
    EXPECT_EQ(Points(back, back + count), t);
    WQUNI_Free(back);
    bool surrogates = false;
    for (uint32_t c : t) {
      // The points D83D and DE00 take 3 + 3 bytes in UTF-8, but side by side in UTF-16 they form
      // one pair of 4 bytes, and a lone one is refused there. Either would make the size check
      // fail without a fault in the encoder.
      surrogates |= c >= 0xD800 && c <= 0xDFFF;
    }
    if (!surrogates) {
      uint32_t utf8Len = 0;
      ASSERT_EQ(WQUNI_Utf16ToUtf8Length(u16, n16, &utf8Len), S_OK);
      EXPECT_EQ(utf8Len, n8);
    }
    WQUNI_Free(u8);
    WQUNI_Free(u16);
  }
}

TEST(StrictOracle, Utf8DecodingAgreesWithPython) {
  TextGen gen(77);
  std::vector<Bytes> inputs;
  std::vector<std::string> requests;
  for (int i = 0; i < 1500; ++i) {
    inputs.push_back(gen.Utf8Like());
    requests.push_back("dec8 " + Hex(inputs.back()));
  }
  std::vector<std::string> answers = AskPython(requests);
  int accepted = 0;
  int lenient = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    const Bytes& in = inputs[i];
    uint32_t* out = nullptr;
    uint32_t count = 0;
    HRESULT hr = WQUNI_Utf8ToUtf32(in.data(), static_cast<uint32_t>(in.size()), &out, &count);
    if (answers[i] != "ERR") {
      // Python accepts it (surrogates passed): the very same code points.
      ASSERT_EQ(hr, S_OK);
      EXPECT_EQ(Points(out, out + count), ParsePoints(answers[i]));
      ++accepted;
    } else if (SUCCEEDED(hr)) {
      // Accepted here only as a non-shortest or beyond-Unicode form: the
      // canonical encoding of the result differs from the input.
      uint8_t* again = nullptr;
      uint32_t n = 0;
      // Encoding again fails if the result holds a value above 0x10FFFF; that too explains why
      // Python refused the input.
      if (SUCCEEDED(WQUNI_Utf32ToUtf8(out, count, &again, &n))) {
        EXPECT_NE(Hex(again, n), Hex(in));
        WQUNI_Free(again);
      }
      ++lenient;
    }
    WQUNI_Free(out);
  }
  // The generator reaches every outcome.
  EXPECT_GT(accepted, 200);
  // Without a lower bound, a change to the generator could leave the branch for lenient results
  // untested and the test would still pass.
  EXPECT_GT(lenient, 20);
}

TEST(StrictOracle, Utf16DecodingAgreesWithPythonAndIconv) {
  TextGen gen(4242);
  std::vector<Units> inputs;
  std::vector<std::string> requests;
  for (int i = 0; i < 1000; ++i) {
    inputs.push_back(gen.Utf16Like());
    requests.push_back("dec16 " + Hex(inputs.back()));
  }
  std::vector<std::string> answers = AskPython(requests);
  int refused = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    const Units& in = inputs[i];
    auto bytes = static_cast<uint32_t>(in.size() * 2);
    wchar_t* strict = nullptr;
    uint32_t size = 0;
    uint32_t count = 0;
    HRESULT hr = WQUNI_Utf16ToWcs(in.data(), bytes, &strict, &size, &count);
    wchar_t* viaIconv = nullptr;
    uint32_t chars = 0;
    // This function takes the number of units, where WQUNI_Utf16ToWcs above takes bytes.
    HRESULT hrIconv = WQSTR_Utf16NToWide(in.data(), static_cast<uint32_t>(in.size()),
                                         &viaIconv, &chars);
    uint32_t utf8Len = 0;
    HRESULT hrLen = WQUNI_Utf16ToUtf8Length(in.data(), bytes, &utf8Len);
    if (answers[i] == "ERR") {
      EXPECT_EQ(hr, E_INVALID_DATA);
      EXPECT_EQ(hrLen, E_INVALID_DATA);
      // The two routes may fail with different codes, so only failure itself is required of this
      // one.
      EXPECT_TRUE(FAILED(hrIconv));
      ++refused;
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(hrIconv, S_OK);
    ASSERT_EQ(hrLen, S_OK);
    Points expected = ParsePoints(answers[i]);
    EXPECT_EQ(count, expected.size());
    EXPECT_EQ(size, expected.size() * 4);
    EXPECT_EQ(Points(strict, strict + count), expected);
    EXPECT_EQ(Points(viaIconv, viaIconv + chars), expected);
    EXPECT_EQ(viaIconv[chars], L'\0');
    WQUNI_Free(strict);
    free(viaIconv);
  }
  EXPECT_GT(refused, 100);
}

// ---------------------------------------------------------------------------
// iconv conversions.

struct AllocCounter {
  // The converter takes plain function pointers with no context argument, so the counters have to
  // be static. A test sets both to 0 before the call it measures.
  static int allocs;
  static int frees;
  static void* Alloc(size_t n) {
    ++allocs;
    return malloc(n);
  }
  static void Free(void* p) {
    ++frees;
    free(p);
  }
};
int AllocCounter::allocs = 0;
int AllocCounter::frees = 0;

TEST(CodePages, NamesAndPlainCases) {
  struct NameCase {
    const wchar_t* name;
    HRESULT hr;
    uint32_t id;
  };
  // Letter case is ignored, but the name must match otherwise: a trailing space or the alias
  // "latin1" is not found.
  const NameCase names[] = {
      {L"UTF-8", S_OK, 3},       {L"utf-16", S_OK, 2},       {L"WChar", S_OK, 1},
      {L"Shift_JIS", S_OK, 18},  {L"BIG5", S_OK, 21},        {L"windows-1252", S_OK, 7},
      {L"latin1", E_NOTFOUND, 0}, {L"utf-8 ", E_NOTFOUND, 0}, {L"", E_NOTFOUND, 0},
  };
  for (const NameCase& c : names) {
    uint32_t id = 0;
    EXPECT_EQ(WQCONV_CodePageFromName(c.name, &id), c.hr);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(id, c.id);
    }
  }

  void* out = nullptr;
  uint32_t bytes = 0;
  // The target code page comes first, the source second.
  ASSERT_EQ(WQCONV_Convert(WQCP_WCHAR, WQCP_UTF8, "AB", 2, &out, &bytes), S_OK);
  ASSERT_EQ(bytes, 8u);
  // Reads 12 bytes though 8 are reported: a terminator as wide as one target character follows the
  // text and is not counted.
  EXPECT_EQ(Hex(out, 12), "410000004200000000000000");
  free(out);

  // Same code page: a copy with the terminator.
  ASSERT_EQ(WQCONV_Convert(WQCP_UTF16, WQCP_UTF16, "a\0b\0", 4, &out, &bytes), S_OK);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(Hex(out, 6), "610062000000");
  free(out);

  // Malformed input and unknown ids.
  EXPECT_EQ(WQCONV_Convert(WQCP_WCHAR, WQCP_UTF8, "\xC3(", 2, &out, &bytes), E_INVALIDARG);
  EXPECT_EQ(WQCONV_Convert(WQCP_WCHAR, WQCP_UTF8, "\xC3", 1, &out, &bytes), E_INVALIDARG);
  EXPECT_EQ(WQCONV_Convert(0, WQCP_UTF8, "a", 1, &out, &bytes), E_INVALIDARG);
  EXPECT_EQ(WQCONV_Convert(WQCP_UTF8, 22, "a", 1, &out, &bytes), E_INVALIDARG);

  // Empty input converts to just the terminator.
  ASSERT_EQ(WQCONV_Convert(WQCP_UTF16, WQCP_UTF8, "", 0, &out, &bytes), S_OK);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(Hex(out, 2), "0000");
  free(out);
}

TEST(CodePages, GrowthThroughCallerFunctions) {
  std::string text(1000, 'x');
  AllocCounter::allocs = 0;
  AllocCounter::frees = 0;
  void* out = nullptr;
  uint32_t bytes = 0;
  // UTF-8 to UTF-32 needs four times the input: the block grows.
  ASSERT_EQ(WQCONV_ConvertEx(WQCP_WCHAR, WQCP_UTF8, text.data(), 1000, &out, &bytes,
                             AllocCounter::Alloc, AllocCounter::Free),
            S_OK);
  EXPECT_EQ(bytes, 4000u);
  const auto* w = static_cast<const wchar_t*>(out);
  EXPECT_EQ(std::wstring(w), std::wstring(1000, L'x'));
  EXPECT_GE(AllocCounter::allocs, 3);
  // Every block but the one handed back went through the free function.
  EXPECT_EQ(AllocCounter::frees, AllocCounter::allocs - 1);
  AllocCounter::Free(out);

  // A failure frees what it allocated.
  AllocCounter::allocs = 0;
  AllocCounter::frees = 0;
  // The bad byte comes last, after 1000 good ones, so the failure happens when the output has
  // already been growing.
  std::string bad = text + "\xFF";
  EXPECT_EQ(WQCONV_ConvertEx(WQCP_WCHAR, WQCP_UTF8, bad.data(), 1001, &out, &bytes,
                             AllocCounter::Alloc, AllocCounter::Free),
            E_INVALIDARG);
  // Nothing is handed back on failure, so the two counts match exactly, without the difference of
  // one seen above.
  EXPECT_EQ(AllocCounter::frees, AllocCounter::allocs);
}

// A conversion that fails half-way through a stateful code set leaves no
// shift state behind for the next conversion of the same pair.
TEST(CodePages, NextConversionStartsInTheInitialState) {
  struct Case {
    const char* what;
    uint32_t target;
    uint32_t source;
    std::string failing;  // fails after a shift sequence was handled
    std::string plain;
    std::string want;     // plain converted from the initial state, as hex
  };
  // "F|" is the bytes 46 7C, which are plain ASCII in the initial state but U+65E5 after the shift
  // to JIS X 0208. A shift left over from the failed call would thus change the result when
  // decoding, and add an escape sequence when encoding. The final 00 in the wanted text is the
  // terminator.
  const Case kCases[] = {
      // U+65E5 then an emoji ISO-2022-JP cannot encode.
      {"encoding", WQCP_ISO_2022_JP, WQCP_UTF8, "\xE6\x97\xA5\xF0\x9F\x98\x80", "F|", "467c00"},
      // Shift to JIS X 0208, one character, then a byte no state allows.
      {"decoding", WQCP_UTF8, WQCP_ISO_2022_JP, "\x1B$BF|\xFF", "F|", "467c00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The second round makes the failing conversion follow a successful one as well.
    for (int round = 0; round < 2; ++round) {
      void* out = nullptr;
      uint32_t bytes = 0;
      EXPECT_EQ(WQCONV_Convert(c.target, c.source, c.failing.data(), static_cast<uint32_t>(c.failing.size()), &out,
                               &bytes),
                E_INVALIDARG);
      ASSERT_EQ(WQCONV_Convert(c.target, c.source, c.plain.data(), static_cast<uint32_t>(c.plain.size()), &out,
                               &bytes),
                S_OK);
      EXPECT_EQ(Hex(out, bytes + 1), c.want);
      free(out);
    }
  }
}

// A thread's last objects may still convert after the converters the
// thread kept are closed.
struct ConversionAtThreadEnd {
  // Null until a thread sets it, so the destructor converts nothing in threads that did not ask
  // for it.
  std::string* out = nullptr;
  HRESULT* result = nullptr;
  ~ConversionAtThreadEnd() {
    if (out != nullptr) {
      void* converted = nullptr;
      uint32_t bytes = 0;
      *result = WQCONV_Convert(WQCP_ISO_2022_JP, WQCP_UTF8, "\xE6\x97\xA5", 3, &converted, &bytes);
      if (SUCCEEDED(*result)) {
        *out = Hex(converted, bytes);
        free(converted);
      }
    }
  }
};
// Objects of this kind are destroyed in the reverse order of their construction, so one built
// before the thread's kept converters outlives them.
thread_local ConversionAtThreadEnd t_conversionAtEnd;

TEST(CodePages, ConversionWhileTheThreadEnds) {
  std::string late;
  HRESULT result = E_FAIL;
  std::thread([&] {
    t_conversionAtEnd.out = &late;  // set up first, so it goes last
    t_conversionAtEnd.result = &result;
    void* converted = nullptr;
    uint32_t bytes = 0;
    // Makes this thread open a converter for the same pair, so that there is one to be closed
    // before the late conversion runs.
    ASSERT_EQ(WQCONV_Convert(WQCP_ISO_2022_JP, WQCP_UTF8, "\xE6\x97\xA5", 3, &converted, &bytes), S_OK);
    free(converted);
  }).join();
  // Both results are written while the thread's own objects are destroyed; join returns after
  // that, so reading them here is no race.
  ASSERT_EQ(result, S_OK);
  EXPECT_EQ(late, "1b2442467c1b2842");  // U+65E5 between the shifts to JIS X 0208 and back
}

struct Sample {
  uint32_t id;
  // Python's name for the code page. The wide ones name the byte order, since plain "utf-16" would
  // put a byte order mark in front.
  const char* python;
  const char* utf8;
};

const Sample kSamples[] = {
    {WQCP_WCHAR, "utf-32-le", "wide \xF0\x9F\x98\x80 text"},
    {WQCP_UTF16, "utf-16-le", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    {WQCP_UTF8, "utf-8", "\xE2\x82\xAC 5"},
    {WQCP_WINDOWS_874, "cp874", "\xE0\xB8\xA0\xE0\xB8\xB2\xE0\xB8\xA9\xE0\xB8\xB2\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2"},
    {WQCP_WINDOWS_1250, "cp1250", "\xC5\x81\xC3\xB3\x64\xC5\xBA \xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD"},
    {WQCP_WINDOWS_1251, "cp1251", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    {WQCP_WINDOWS_1252, "cp1252", "Caf\xC3\xA9 \xE2\x82\xAC na\xC3\xAFve"},
    {WQCP_WINDOWS_1253, "cp1253", "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"},
    {WQCP_WINDOWS_1254, "cp1254", "\xC4\xB0stanbul \xC4\x9F\xC3\xBC\xC5\x9F"},
    {WQCP_WINDOWS_1255, "cp1255", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
    {WQCP_WINDOWS_1256, "cp1256", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"},
    {WQCP_WINDOWS_1257, "cp1257", "\xC4\x85\xC4\x8D\xC4\x99\xC4\x97\xC4\xAF\xC5\xA1\xC5\xB3\xC5\xAB\xC5\xBE"},
    {WQCP_WINDOWS_1258, "cp1258", "\xC4\x90\xC6\xA1n \xC6\xB0"},
    {WQCP_ISO_8859_2, "iso8859_2", "\xC5\x81\xC3\xB3\x64\xC5\xBA \xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD"},
    {WQCP_ISO_8859_6, "iso8859_6", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"},
    {WQCP_EUC_KR, "euc_kr", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
    {WQCP_EUC_JP, "euc_jp", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88"},
    {WQCP_SHIFT_JIS, "shift_jis", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88"},
    // Ends in the double-byte set: the closing shift back to ASCII matters.
    {WQCP_ISO_2022_JP, "iso2022_jp", "text \xE6\x97\xA5\xE6\x9C\xAC"},
    {WQCP_KOI8_R, "koi8_r", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    {WQCP_BIG5, "big5", "\xE4\xB8\xAD\xE6\x96\x87\xE7\xB9\x81\xE9\xAB\x94"},
};

TEST(CodePages, EveryCodePageAgreesWithPython) {
  std::vector<std::string> requests;
  for (const Sample& s : kSamples) {
    requests.push_back(std::string("cp ") + s.python + " " + Hex(s.utf8, strlen(s.utf8)));
  }
  std::vector<std::string> answers = AskPython(requests);
  // Keeps Python's bytes by code page for the way back and for the direct conversion at the end.
  std::map<uint32_t, Bytes> encoded;
  for (size_t i = 0; i < std::size(kSamples); ++i) {
    const Sample& s = kSamples[i];
    SCOPED_TRACE(s.python);
    ASSERT_NE(answers[i], "ERR");
    void* out = nullptr;
    uint32_t bytes = 0;
    ASSERT_EQ(WQCONV_Convert(s.id, WQCP_UTF8, s.utf8, static_cast<uint32_t>(strlen(s.utf8)),
                             &out, &bytes),
              S_OK);
    // Compared with Python's bytes, and the way back starts from those as well, so two errors that
    // cancel out in a round trip cannot hide.
    EXPECT_EQ(Hex(out, bytes), answers[i]);
    free(out);
    encoded[s.id] = FromHex(answers[i]);

    // And back to UTF-8 from Python's bytes.
    const Bytes& in = encoded[s.id];
    ASSERT_EQ(WQCONV_Convert(WQCP_UTF8, s.id, in.data(), static_cast<uint32_t>(in.size()), &out,
                             &bytes),
              S_OK);
    EXPECT_EQ(std::string(static_cast<char*>(out), bytes), s.utf8);
    free(out);
  }
  // Between two single-byte code pages without passing through UTF-8.
  const Bytes& cyr = encoded[WQCP_WINDOWS_1251];
  void* out = nullptr;
  uint32_t bytes = 0;
  // Works because the samples for windows-1251 and KOI8-R hold the same text; changing one of them
  // alone would break the comparison.
  ASSERT_EQ(WQCONV_Convert(WQCP_KOI8_R, WQCP_WINDOWS_1251, cyr.data(),
                           static_cast<uint32_t>(cyr.size()), &out, &bytes),
            S_OK);
  EXPECT_EQ(Hex(out, bytes), Hex(encoded[WQCP_KOI8_R]));
  free(out);
}

TEST(Utf16Wide, ThroughIconv) {
  const uint16_t text[] = {'h', 0xE9, 0xD83D, 0xDE00, 0};
  wchar_t* wide = nullptr;
  uint32_t chars = 0;
  ASSERT_EQ(WQSTR_Utf16ToWide(text, &wide, &chars), S_OK);
  // Four units give three characters, as the surrogate pair becomes one.
  EXPECT_EQ(chars, 3u);
  EXPECT_STREQ(wide, L"h\u00e9\U0001F600");
  free(wide);

  uint16_t* u16 = nullptr;
  uint32_t units = 0;
  AllocCounter::allocs = 0;
  AllocCounter::frees = 0;
  ASSERT_EQ(WQSTR_WideToUtf16(L"h\u00e9\U0001F600", &u16, &units, AllocCounter::Alloc,
                              AllocCounter::Free),
            S_OK);
  EXPECT_EQ(units, 4u);
  // Ten bytes cover the four units and the zero unit after them.
  EXPECT_EQ(Hex(u16, 10), Hex(text, 10));
  EXPECT_GE(AllocCounter::allocs, 1);
  AllocCounter::Free(u16);

  const uint16_t lone[] = {'a', 0xDC00, 0};
  wide = nullptr;
  EXPECT_TRUE(FAILED(WQSTR_Utf16ToWide(lone, &wide, &chars)));
  EXPECT_EQ(wide, nullptr);
  u16 = nullptr;
  const wchar_t beyond[] = {L'a', static_cast<wchar_t>(0x110000), 0};
  EXPECT_TRUE(FAILED(WQSTR_WideToUtf16(beyond, &u16, &units)));
  EXPECT_EQ(u16, nullptr);
  // Stricter than WQUNI_Utf32ToUtf16, which writes a lone 0xD800 as it stands.
  const wchar_t loneWide[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  EXPECT_TRUE(FAILED(WQSTR_WideToUtf16(loneWide, &u16, &units))) << "a surrogate is no character";
  EXPECT_EQ(u16, nullptr);

  // Texts of the basic plane alone, little-endian units and a zero after.
  struct Plain {
    const wchar_t* text;
    std::vector<uint16_t> units;
  };
  // D7FF and E000 are the neighbours of the surrogate range, so a range check that is off by one
  // would refuse or alter them.
  for (const Plain& p : {Plain{L"", {0}}, Plain{L"Az", {'A', 'z', 0}},
                         Plain{L"\u00e9\ud7ff\ue000\ufffd\uffff", {0xE9, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0}}}) {
    ASSERT_EQ(WQSTR_WideToUtf16(p.text, &u16, &units), S_OK);
    EXPECT_EQ(units, p.units.size() - 1);
    EXPECT_EQ(Hex(u16, p.units.size() * 2), Hex(p.units.data(), p.units.size() * 2));
    free(u16);
  }

  // A zero unit inside a counted text: kept, or refused when asked.
  const uint16_t withNul[] = {'a', 0, 'b'};
  ASSERT_EQ(WQSTR_Utf16NToWide(withNul, 3, &wide, &chars), S_OK);
  EXPECT_EQ(chars, 3u);
  EXPECT_EQ(wide[2], L'b');
  free(wide);
  wide = nullptr;
  EXPECT_EQ(WQSTR_Utf16NToWideEx(withNul, 3, WQCONV_REFUSE_NUL, &wide, &chars), E_INVALID_DATA);
  EXPECT_EQ(wide, nullptr);
  // With a count of 1 the zero lies outside the text, so the flag has nothing to refuse.
  ASSERT_EQ(WQSTR_Utf16NToWideEx(withNul, 1, WQCONV_REFUSE_NUL, &wide, &chars), S_OK);
  EXPECT_STREQ(wide, L"a");
  free(wide);
}

TEST(LocaleText, Utf8LocaleAgreesWithPython) {
  LocaleScope locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  TextGen gen(99);
  std::vector<std::wstring> texts;
  std::vector<std::string> requests;
  for (int i = 0; i < 200; ++i) {
    std::wstring w;
    for (uint32_t c : gen.Text(20, false)) {
      // A zero would end the terminated text early, and a surrogate value is no character that a
      // locale could encode.
      if (c != 0 && (c < 0xD800 || c > 0xDFFF)) {
        w += static_cast<wchar_t>(c);
      }
    }
    texts.push_back(w);
    Points p(w.begin(), w.end());
    requests.push_back("enc " + Hex(p));
  }
  std::vector<std::string> answers = AskPython(requests);
  for (size_t i = 0; i < texts.size(); ++i) {
    char* narrow = nullptr;
    uint32_t bytes = 0;
    ASSERT_EQ(WQSTR_WideToLocale(texts[i].c_str(), &narrow, &bytes), S_OK);
    // The answer holds the UTF-8 form, a space and the UTF-16 form; just the first is wanted. An
    // empty text is a dash on both sides.
    std::string expected = answers[i].substr(0, answers[i].find(' '));
    EXPECT_EQ(Hex(narrow, bytes), expected);
    EXPECT_EQ(strlen(narrow), bytes);
    wchar_t* wide = nullptr;
    uint32_t chars = 0;
    ASSERT_EQ(WQSTR_LocaleToWide(narrow, &wide, &chars), S_OK);
    EXPECT_EQ(std::wstring(wide), texts[i]);
    EXPECT_EQ(chars, texts[i].size());
    free(wide);
    free(narrow);
  }
}

TEST(LocaleText, CodeSetFailuresAndBuffers) {
  {
    // The "C" locale has no encoding for U+00E9, so the conversion fails and the pointer stays
    // null; ASCII text still converts.
    LocaleScope locale("C");
    ASSERT_TRUE(locale.ok());
    char* narrow = nullptr;
    EXPECT_EQ(WQSTR_WideToLocale(L"caf\u00e9", &narrow), static_cast<HRESULT>(0x80610054));
    EXPECT_EQ(narrow, nullptr);
    ASSERT_EQ(WQSTR_WideToLocale(L"plain", &narrow), S_OK);
    EXPECT_STREQ(narrow, "plain");
    free(narrow);
  }
  LocaleScope locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  wchar_t buf[4];
  // The capacity counts wide characters including the terminator: "abc" needs exactly 4, and
  // "abcd" would need 5.
  EXPECT_EQ(WQSTR_LocaleToWideBuffer("abc", buf, 4), S_OK);
  EXPECT_STREQ(buf, L"abc");
  EXPECT_EQ(WQSTR_LocaleToWideBuffer("abcd", buf, 4), E_OUTOFMEMORY);
  // Four bytes but two characters: fits.
  EXPECT_EQ(WQSTR_LocaleToWideBuffer("\xC3\xA9\xC3\xA9", buf, 5), S_OK);
  EXPECT_STREQ(buf, L"\u00e9\u00e9");
  wchar_t* wide = nullptr;
  EXPECT_EQ(WQSTR_LocaleToWide("bad\xFF", &wide), static_cast<HRESULT>(0x80610054));
  EXPECT_EQ(wide, nullptr);

  // The count is in characters: the text has four bytes, but U+00E9 takes two of them, which
  // leaves three.
  WQBstr b = WQBSTR_FromLocale("ab\xC3\xA9", 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(WQBSTR_Len(b), 3u);
  EXPECT_STREQ(b, L"ab\u00e9");
  WQBSTR_Free(b);
  // Stops early at the text's NUL; the rest of the counted string is zero.
  b = WQBSTR_FromLocale("ab", 4);
  ASSERT_NE(b, nullptr);
  // The string keeps the requested length of 4 though the text gave two characters, so the length
  // does not tell where the text ends.
  EXPECT_EQ(WQBSTR_Len(b), 4u);
  EXPECT_EQ(b[0], L'a');
  EXPECT_EQ(b[2], L'\0');
  EXPECT_EQ(b[3], L'\0');
  WQBSTR_Free(b);
  EXPECT_EQ(WQBSTR_FromLocale("\xFF\xFE", 2), nullptr);
  EXPECT_EQ(WQBSTR_FromLocale(nullptr, 2), nullptr);
}

TEST(LocaleText, Latin1AgreesWithIconvTable) {
  std::wstring all;
  // Starts at 1 because a zero would end the terminated text.
  for (wchar_t c = 1; c <= 0xFF; ++c) {
    all += c;
  }
  char* narrow = nullptr;
  uint32_t bytes = 0;
  ASSERT_EQ(WQSTR_WideToLatin1(all.c_str(), &narrow, &bytes), S_OK);
  ASSERT_EQ(bytes, 255u);
  for (uint32_t i = 0; i < bytes; ++i) {
    // In Latin-1 the byte value equals the code point, and index 0 holds character 1.
    EXPECT_EQ(static_cast<uint8_t>(narrow[i]), i + 1);
  }
  wchar_t* wide = nullptr;
  uint32_t chars = 0;
  ASSERT_EQ(WQSTR_Latin1ToWide(narrow, &wide, &chars), S_OK);
  EXPECT_EQ(std::wstring(wide), all);
  EXPECT_EQ(chars, 255u);
  free(wide);
  free(narrow);
  narrow = nullptr;
  EXPECT_EQ(WQSTR_WideToLatin1(L"\u20ac", &narrow), static_cast<HRESULT>(0x80610054));
  EXPECT_EQ(narrow, nullptr);
}

// ---------------------------------------------------------------------------
// Case folding.

struct FoldingData {
  std::map<uint32_t, uint32_t> simple;  // C and S mappings
  std::map<uint32_t, std::pair<int, int>> ages;
};

// Searches the inclusive ranges in file order. A code point in none of them gets 99.0, later than
// any real version, so the caller's limit treats it as not yet assigned.
std::pair<int, int> AgeOf(const std::vector<std::tuple<uint32_t, uint32_t, int, int>>& ranges,
                          uint32_t cp) {
  for (const auto& [lo, hi, major, minor] : ranges) {
    if (cp >= lo && cp <= hi) {
      return {major, minor};
    }
  }
  return {99, 0};
}

// The simple foldings of characters assigned by Unicode 6.0, read from the
// committed data files.
std::map<uint32_t, uint32_t> ExpectedFoldings() {
  std::string dir = vyrtest::SourceDir() + "/foundation/strings/";
  std::vector<std::tuple<uint32_t, uint32_t, int, int>> ranges;
  std::istringstream ages(vyrtest::ReadFile(dir + "DerivedAge.txt"));
  for (std::string line; std::getline(ages, line);) {
    // Cutting at the hash leaves comment lines without a semicolon, and the next check skips them
    // along with blank lines.
    line = line.substr(0, line.find('#'));
    size_t semi = line.find(';');
    if (semi == std::string::npos) {
      continue;
    }
    std::string range = line.substr(0, semi);
    size_t dots = range.find("..");
    uint32_t lo = static_cast<uint32_t>(std::stoul(range.substr(0, dots), nullptr, 16));
    // A line names one code point or a range such as 0041..005A; without the dots both ends are
    // the same.
    uint32_t hi = dots == std::string::npos
                      ? lo
                      : static_cast<uint32_t>(std::stoul(range.substr(dots + 2), nullptr, 16));
    std::string version = line.substr(semi + 1);
    // stoi skips the leading space and stops at the point, so " 6.0" gives 6 here, and the part
    // after the point gives 0.
    int major = std::stoi(version);
    int minor = std::stoi(version.substr(version.find('.') + 1));
    ranges.emplace_back(lo, hi, major, minor);
  }
  std::map<uint32_t, uint32_t> result;
  std::istringstream folds(vyrtest::ReadFile(dir + "CaseFolding.txt"));
  for (std::string line; std::getline(folds, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream f(line);
    std::string code, status, mapping;
    std::getline(f, code, ';');
    std::getline(f, status, ';');
    std::getline(f, mapping, ';');
    uint32_t cp = static_cast<uint32_t>(std::stoul(code, nullptr, 16));
    // The fields are split at the semicolon alone, so the status keeps its leading space. Full and
    // Turkic mappings are left out, as are code points beyond the basic plane.
    if (cp > 0xFFFF || (status != " C" && status != " S")) {
      continue;
    }
    // Pairs compare the major number first, so 5.2 passes and 6.1 does not.
    if (AgeOf(ranges, cp) > std::make_pair(6, 0)) {
      continue;
    }
    result[cp] = static_cast<uint32_t>(std::stoul(mapping, nullptr, 16));
  }
  return result;
}

TEST(CaseFolding, NamedCases) {
  struct FoldCase {
    uint32_t cp;
    uint32_t folded;
  };
  // U+0130 has no simple mapping and stays itself. U+1E9E takes its simple mapping to U+00DF, not
  // the full one to two letters. U+10400 lies beyond the basic plane, and U+AB70 came after
  // Unicode 6.0, so both stay unchanged.
  const FoldCase cases[] = {
      {'A', 'a'},         {'z', 'z'},         {0x130, 0x130},  {0xC0, 0xE0},
      {0x10400, 0x10400}, {0xB5, 0x3BC},      {0x1E9E, 0xDF},  {0x410, 0x430},
      {0xFF21, 0xFF41},   {0x212A, 'k'},      {0, 0},          {0xAB70, 0xAB70},
      {0x13F8, 0x13F8},   {0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(WQUNI_FoldCodePoint(c.cp), c.folded) << std::hex << c.cp;
  }
}

TEST(CaseFolding, TableMatchesUnicodeData) {
  std::map<uint32_t, uint32_t> expected = ExpectedFoldings();
  // Guards the reading of the data files: if the parser dropped lines, the expected map would
  // shrink and the loop would blame the table.
  EXPECT_EQ(expected.size(), 1010u);
  // Walks the whole code space and not just the expected keys, so a mapping the table should not
  // have is found too.
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    auto it = expected.find(cp);
    uint32_t want = it != expected.end() ? it->second : cp;
    ASSERT_EQ(WQUNI_FoldCodePoint(cp), want) << std::hex << cp;
  }
}

TEST(CaseFolding, TableLayout) {
  // Each mapping sits at the first free entry at or after its bucket start:
  // no empty entry between the bucket start and the mapping, and no scan
  // longer than 8 entries.
  uint32_t mappings = 0;
  uint32_t longest = 0;
  for (uint32_t i = 0; i < kWQCaseFoldEntries; ++i) {
    uint32_t cp = g_WQCaseFoldTable[i].codePoint;
    // A code point of 0 marks an empty entry, so U+0000 cannot have a mapping of its own.
    if (cp == 0) {
      continue;
    }
    ++mappings;
    // Folds the code point to one byte to pick the bucket. For 0x212A that is 0x2A ^ 0x21 = 0x0B,
    // so its scan starts at 11 times the bucket size.
    uint32_t start = kWQCaseFoldBucketSize * ((cp ^ (cp >> 8) ^ (cp >> 16)) & 0xFF);
    // A mapping may spill into later buckets but does not wrap round to the front of the table.
    ASSERT_LE(start, i) << std::hex << cp;
    for (uint32_t k = start; k < i; ++k) {
      // A lookup that stops at the first empty entry would miss a mapping placed behind a gap.
      ASSERT_NE(g_WQCaseFoldTable[k].codePoint, 0u) << std::hex << cp;
    }
    longest = std::max(longest, i - start + 1);
  }
  EXPECT_EQ(mappings, 1010u);
  EXPECT_LE(longest, 8u);
}

TEST(CaseFolding, GeneratedSourceIsReproducible) {
  vyrtest::TempDir tmp;
  std::string dir = vyrtest::SourceDir() + "/foundation/strings/";
  vyrtest::ProcessResult r =
      vyrtest::RunProcess({"/usr/bin/python3", dir + "gen_casefold.py", dir + "CaseFolding.txt",
                           dir + "DerivedAge.txt", tmp / "table.cpp"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compares the whole text, so a change to the generator or to the data files has to come with a
  // newly generated table.
  EXPECT_EQ(vyrtest::ReadFile(tmp / "table.cpp"), vyrtest::ReadFile(dir + "casefold_table.cpp"));
}

TEST(CaseFolding, InPlaceForms) {
  // Each of these letters folds to one of the same encoded length, which folding in place depends
  // on; A-grave goes from C3 80 to C3 A0.
  Bytes u8 = B("\xC3\x80" "Bc\xD0\x90\xEF\xBC\xA1");  // A-grave, B, c, Cyrillic A, fullwidth A
  ASSERT_EQ(WQUNI_FoldUtf8InPlace(u8.data(), static_cast<uint32_t>(u8.size())), S_OK);
  EXPECT_EQ(Hex(u8), Hex(B("\xC3\xA0" "bc\xD0\xB0\xEF\xBD\x81")));

  // Kelvin sign folds to a one-byte 'k': refused, the text before is folded.
  Bytes kelvin = B("A\xE2\x84\xAA" "B");
  EXPECT_EQ(WQUNI_FoldUtf8InPlace(kelvin.data(), static_cast<uint32_t>(kelvin.size())),
            E_INTERNAL);
  EXPECT_EQ(kelvin[0], 'a');
  // The letter after the refused character keeps its case, which shows that folding stopped there.
  // A caller must expect a half-folded buffer after an error.
  EXPECT_EQ(kelvin.back(), 'B');
  Bytes broken = B("A\xC3");
  EXPECT_EQ(WQUNI_FoldUtf8InPlace(broken.data(), 2), E_INVALID_DATA);

  // In UTF-16 the Kelvin sign and 'k' are both one unit.
  Units u16 = {0x212A, 'Q', 0xC0, 0xD801, 0xDC00};
  // The size is in bytes, 10 for five units. The surrogate pair is U+10400, which has no folding
  // here and comes through unchanged.
  ASSERT_EQ(WQUNI_FoldUtf16InPlace(u16.data(), 10), S_OK);
  EXPECT_EQ(u16, (Units{'k', 'q', 0xE0, 0xD801, 0xDC00}));
  Units lone = {'A', 0xDC00};
  EXPECT_EQ(WQUNI_FoldUtf16InPlace(lone.data(), 4), E_INVALID_DATA);

  Points u32 = {'A', 0x212A, 0x10400, 0x391};
  WQUNI_FoldUtf32InPlace(u32.data(), 16);
  EXPECT_EQ(u32, (Points{'a', 'k', 0x10400, 0x3B1}));
  wchar_t w[] = L"\u00c9T\u00c9";
  // Twelve bytes are the three letters; the terminator stays outside.
  WQUNI_FoldUtf32InPlace(w, 12);
  EXPECT_STREQ(w, L"\u00e9t\u00e9");
}

TEST(CaseFolding, CompareUtf16NoCase) {
  struct CompareCase {
    Units a;
    Units b;
    // The most units to compare; 0 means up to the terminators. With 3, "abcX" and "ABCy" are
    // equal; with 4, x against y decides.
    uint32_t n;
    HRESULT hr;
    int sign;
  };
  // A malformed surrogate is an error even where the texts already differ at that unit, so no
  // order is reported for such input.
  const CompareCase cases[] = {
      {{'H', 'e', 'L', 'L', 'o', 0}, {'h', 'E', 'l', 'l', 'O', 0}, 0, S_OK, 0},
      {{0x212A, 0}, {'K', 0}, 0, S_OK, 0},
      {{'a', 'b', 0}, {'a', 'b', 'c', 0}, 0, S_OK, -1},
      {{'b', 0}, {'A', 0}, 0, S_OK, 1},
      {{'a', 'b', 'c', 'X', 0}, {'A', 'B', 'C', 'y', 0}, 3, S_OK, 0},
      {{'a', 'b', 'c', 'X', 0}, {'A', 'B', 'C', 'y', 0}, 4, S_OK, -1},
      {{0xD801, 0xDC00, 0}, {0xD801, 0xDC28, 0}, 0, S_OK, -1},  // no supplementary folding
      {{'a', 0xDC00, 0}, {'a', 'b', 0}, 0, E_INVALID_DATA, 0},
      {{'a', 0xD801, 0}, {'a', 'b', 0}, 0, E_INVALID_DATA, 0},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(Hex(c.a) + " / " + Hex(c.b));
    int32_t diff = 1234;
    ASSERT_EQ(WQUNI_CompareUtf16NoCase(c.a.data(), c.b.data(), c.n, &diff), c.hr);
    if (SUCCEEDED(c.hr)) {
      // Reduces the difference to -1, 0 or 1, as the table fixes the sign and not the size.
      EXPECT_EQ((diff > 0) - (diff < 0), c.sign);
    }
  }
  int32_t diff = 0;
  const uint16_t a[] = {'b', 0};
  const uint16_t b[] = {'A', 0};
  ASSERT_EQ(WQUNI_CompareUtf16NoCase(a, b, 0, &diff), S_OK);
  // The difference is taken after folding: 98 - 97 is 1, where the raw units 'b' and 'A' would
  // give 33.
  EXPECT_EQ(diff, 'b' - 'a');
  EXPECT_EQ(WQUNI_CompareUtf16NoCase(nullptr, b, 0, &diff), E_INVALIDARG);
}

}  // namespace

}  // namespace conv_test
