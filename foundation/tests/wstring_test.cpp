// Wide strings, counted strings and growable text buffers.
#include <clocale>
#include <cstdint>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wqescape.h"
#include "foundation/wqstring.h"

namespace wstring_test {

namespace {

// Owns a malloc'd wide string handed back by the functions under test.
struct Wide {
  // Starts null so that a call which fails without writing its result leaves nothing to free.
  // Tests pass &x.p as the out-parameter; the struct is the one owner, so a copy of a filled one
  // would free the same pointer twice.
  wchar_t* p = nullptr;
  ~Wide() { free(p); }
  // A null pointer turns into the text "<null>", so a function that reports success without giving
  // a string shows up as a mismatch rather than as a crash.
  std::wstring str() const { return p != nullptr ? std::wstring(p) : L"<null>"; }
};

// Makes wide text printable in failure messages: ASCII is kept and anything from 0x80 up becomes
// '?'. It loses information, so it serves the messages and not the comparisons.
std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) {
    s += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return s;
}

// ---------------------------------------------------------------------------
// Counted strings.

TEST(CountedString, LayoutAndLengths) {
  // An empty string is a real allocation with length 0 and a terminator, distinct from null, and
  // has to be freed like any other.
  WQBstr empty = WQBSTR_Alloc(L"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(WQBSTR_ByteLen(empty), 0u);
  EXPECT_EQ(WQBSTR_Len(empty), 0u);
  EXPECT_EQ(empty[0], L'\0');
  WQBSTR_Free(empty);

  // Null counts as a string of length 0 and may be freed, so callers need no check of their own.
  // Allocating from null gives null back, not an empty string.
  EXPECT_EQ(WQBSTR_Len(nullptr), 0u);
  EXPECT_EQ(WQBSTR_ByteLen(nullptr), 0u);
  WQBSTR_Free(nullptr);
  EXPECT_EQ(WQBSTR_Alloc(nullptr), nullptr);

  // Five bytes are no whole number of 4-byte characters: the byte length stays 5 while the
  // character length rounds down, 5 / 4 = 1. The zero in the middle shows that the bytes are
  // copied by count and not up to a terminator.
  const unsigned char bytes[5] = {1, 2, 0, 4, 5};
  WQBstr raw = WQBSTR_AllocBytes(bytes, 5);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(WQBSTR_ByteLen(raw), 5u);
  EXPECT_EQ(WQBSTR_Len(raw), 1u);
  const auto* data = reinterpret_cast<const unsigned char*>(raw);
  EXPECT_EQ(memcmp(data, bytes, 5), 0);
  // The stored length sits just before the data, four zero bytes after it.
  uint32_t stored;
  // Copied out with memcpy because the length lies in front of the pointer the caller holds, and
  // reading it through a cast pointer would break the aliasing rules.
  memcpy(&stored, data - 4, 4);
  EXPECT_EQ(stored, 5u);
  EXPECT_EQ(memcmp(data + 5, "\0\0\0\0", 4), 0);
  WQBSTR_Free(raw);

  // Embedded NULs: the stored length is what counts.
  const wchar_t text[] = {L'a', 0, L'b'};
  // The count is in characters: 3 characters of 4 bytes give a byte length of 12. Index 3 is the
  // terminator, which neither length includes.
  WQBstr counted = WQBSTR_AllocLen(text, 3);
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(WQBSTR_Len(counted), 3u);
  EXPECT_EQ(WQBSTR_ByteLen(counted), 12u);
  EXPECT_EQ(counted[2], L'b');
  EXPECT_EQ(counted[3], L'\0');
  WQBSTR_Free(counted);

  WQBstr copy = WQBSTR_Alloc(L"h\u00e9llo");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(WQBSTR_Len(copy), 5u);
  EXPECT_STREQ(copy, L"h\u00e9llo");
  WQBSTR_Free(copy);
}

// Whether the kernel may back the mapping that holds the address with
// huge pages (its own answer in /proc/self/smaps); -1 when not listed.
int HugePagesAllowedAt(const void* address) {
  // Walks the listing as a small state machine: a header line says whether the address falls in
  // the mapping that follows, and the first THPeligible line read while inside gives the answer.
  // The end of a range is exclusive.
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    uintptr_t from = 0;
    uintptr_t to = 0;
    char dash = 0;
    std::istringstream head(line);
    // A header looks like "7f00-7f80 rw-p 0 08:01", so its first colon comes after its first
    // space. In a field line such as "Size: 4 kB" the colon comes first, which keeps a field name
    // that begins with hex digits from passing as a range.
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
      inside = from <= at && at < to;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      // The label "THPeligible:" is 12 characters long; stoi skips the blanks that follow it and
      // reads the 0 or 1.
      return std::stoi(line.substr(12));
    }
  }
  return -1;
}

// A counted string of megabytes asks for huge pages before it is filled;
// a small one leaves its memory as it is.
TEST(CountedString, LargeStringsAskForHugePages) {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(mode, modes);
  // The test can tell asked from unasked memory just in the madvise mode. Under "always" the plain
  // vector below would be eligible too, under "never" nothing would. An unreadable file leaves
  // modes empty and skips as well.
  if (modes.find("[madvise]") == std::string::npos) {
    GTEST_SKIP() << "huge pages are not given on request here: " << modes;
  }
  const uint32_t large = 16u << 20;
  WQBstr big = WQBSTR_AllocBytes(nullptr, large);
  ASSERT_NE(big, nullptr);
  const auto start = reinterpret_cast<uintptr_t>(big);
  // Rounds up to the first 2 MiB boundary at or after the start: 0x10000010 becomes 0x10200000.
  // The start itself follows the stored length and may lie on a page outside the range that was
  // asked for, while the rounded address is less than 2 MiB in, well inside the 16 MiB.
  const uintptr_t aligned = (start + (2u << 20) - 1) & ~uintptr_t{(2u << 20) - 1};
  EXPECT_EQ(HugePagesAllowedAt(reinterpret_cast<const void*>(aligned)), 1);
  // Writes the whole requested size to prove that it is usable, then checks that the length stored
  // in front of the data is unharmed.
  memset(big, 0x5A, large);
  EXPECT_EQ(WQBSTR_ByteLen(big), large);
  WQBSTR_Free(big);

  // The counterpart: ordinary memory of the same size answers 0 at first and 1 after the explicit
  // request, so the 1 seen above comes from the allocation asking and not from the system's
  // defaults.
  std::vector<uint8_t> plain(16u << 20);
  const auto p = reinterpret_cast<uintptr_t>(plain.data());
  const uintptr_t inner = (p + (2u << 20) - 1) & ~uintptr_t{(2u << 20) - 1};
  EXPECT_EQ(HugePagesAllowedAt(reinterpret_cast<const void*>(inner)), 0) << "memory nobody asked for";
  WQMEM_PreferLargePages(plain.data(), plain.size());
  EXPECT_EQ(HugePagesAllowedAt(reinterpret_cast<const void*>(inner)), 1);
  // A null range of size zero has to be accepted quietly.
  WQMEM_PreferLargePages(nullptr, 0);
}

// The replace functions take the address of the variable and exchange the string it holds,
// returning 1 on success rather than an HRESULT. After each call the variable holds the new
// string, and the test frees just the last one. A variable that holds null is a valid start.
TEST(CountedString, ReplaceAndFormat) {
  WQBstr var = WQBSTR_Alloc(L"old");
  EXPECT_EQ(WQBSTR_Replace(&var, L"new text"), 1);
  EXPECT_STREQ(var, L"new text");
  EXPECT_EQ(WQBSTR_Len(var), 8u);
  // Takes the first 3 of the 6 characters, and the result is terminated after them although the
  // source goes on.
  EXPECT_EQ(WQBSTR_ReplaceLen(&var, L"abcdef", 3), 1);
  EXPECT_EQ(WQBSTR_Len(var), 3u);
  EXPECT_STREQ(var, L"abc");
  WQBSTR_Free(var);

  WQBstr null_var = nullptr;
  EXPECT_EQ(WQBSTR_Replace(&null_var, L"x"), 1);
  EXPECT_STREQ(null_var, L"x");
  WQBSTR_Free(null_var);

  WQBstr formatted = nullptr;
  // The length is 2 + 1 + 2 + 1 + 4 = 10 characters, so the stored count matches the formatted
  // text without its terminator.
  ASSERT_EQ(WQBSTR_Format(&formatted, L"%ls-%d-%04X", L"id", 42, 0xBEEF), S_OK);
  EXPECT_STREQ(formatted, L"id-42-BEEF");
  EXPECT_EQ(WQBSTR_Len(formatted), 10u);
  WQBSTR_Free(formatted);
}

// ---------------------------------------------------------------------------
// Copying, comparing, case.

TEST(WideString, DuplicateCompareJoin) {
  Wide copy;
  ASSERT_EQ(WQSTR_Duplicate(L"abc\u20ac", &copy.p), S_OK);
  EXPECT_EQ(copy.str(), L"abc\u20ac");
  wchar_t* untouched = nullptr;
  EXPECT_EQ(WQSTR_Duplicate(nullptr, &untouched), E_INVALIDARG);
  EXPECT_EQ(untouched, nullptr);

  char* narrow = nullptr;
  ASSERT_EQ(WQSTR_DuplicateNarrow("n\xc3\xa9", &narrow), S_OK);
  EXPECT_STREQ(narrow, "n\xc3\xa9");
  free(narrow);
  EXPECT_EQ(WQSTR_DuplicateNarrow(nullptr, &narrow), E_INVALIDARG);

  // Gives just the sign of the result, since the size of a positive or negative answer is not part
  // of what is checked.
  struct CompareCase {
    std::wstring a, b;
    int sign;
  };
  const CompareCase cases[] = {
      {L"abc", L"abc", 0},
      {L"abc", L"abd", -1},
      {L"abd", L"abc", 1},
      {L"ab", L"abc", -1},
      {L"", L"", 0},
      {L"B", L"a", -1},  // code-point order, not case order
      {std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF)), L"\U0010FFFF", 1},
  };
  for (const CompareCase& c : cases) {
    // 99 is a value to be overwritten: left as it is, it would count as positive and fail the
    // cases that expect 0 or -1.
    int r = 99;
    ASSERT_EQ(WQSTR_Compare(c.a.c_str(), c.b.c_str(), &r), S_OK);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << Narrow(c.a) << " vs " << Narrow(c.b);
  }
  int r;
  EXPECT_EQ(WQSTR_Compare(nullptr, L"a", &r), E_INVALIDARG);
  EXPECT_EQ(WQSTR_Compare(L"a", nullptr, &r), E_INVALIDARG);

  Wide joined;
  // The separator is put in whatever the parts hold, so two empty parts still give a text of one
  // character. A null part is refused, not taken as empty.
  ASSERT_EQ(WQSTR_JoinWithChar(L"dir", L'/', L"file", &joined.p), S_OK);
  EXPECT_EQ(joined.str(), L"dir/file");
  Wide joined_empty;
  ASSERT_EQ(WQSTR_JoinWithChar(L"", L'=', L"", &joined_empty.p), S_OK);
  EXPECT_EQ(joined_empty.str(), L"=");
  wchar_t* none = nullptr;
  EXPECT_EQ(WQSTR_JoinWithChar(nullptr, L'/', L"x", &none), E_INVALIDARG);
}

TEST(WideString, CaseAndSpace) {
  const char* old = setlocale(LC_CTYPE, nullptr);
  // The name is copied because a later setlocale call may overwrite the buffer it points to. The
  // case functions need a UTF-8 locale for letters beyond ASCII. If the switch fails the locale is
  // unchanged, so the early return leaves nothing to restore.
  std::string saved = old != nullptr ? old : "C";
  ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  wchar_t upper[] = L"abc\u00e9\u03b1z1";
  // Both functions work on the caller's array and return the same pointer, so the lower-case call
  // below starts from the upper-case text this one left. Null is passed through.
  EXPECT_EQ(WQSTR_UpperInPlace(upper), upper);
  EXPECT_STREQ(upper, L"ABC\u00c9\u0391Z1");
  EXPECT_STREQ(WQSTR_LowerInPlace(upper), L"abc\u00e9\u03b1z1");
  EXPECT_EQ(WQSTR_UpperInPlace(nullptr), nullptr);
  // Restored so that tests run later in this process see the locale they would have had without
  // this one.
  setlocale(LC_CTYPE, saved.c_str());

  // Runs through each code below 0x3000, so characters such as the no-break space (0xA0) must not
  // count as space. The vertical tab (11) does count here, unlike in the default set of
  // WQSTR_Trim.
  for (int c = 0; c < 0x3000; ++c) {
    bool expected = (c >= 9 && c <= 13) || c == 32;
    EXPECT_EQ(WQSTR_IsSpace(static_cast<wchar_t>(c)), expected) << c;
  }
}

TEST(WideString, ControlCharactersEscapedForShowing) {
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"plain text \u00e9\u03b1 \\ back", L"plain text \u00e9\u03b1 \\ back"},
      {L"line\nand\ttab", L"line\\x0aand\\x09tab"},
      {L"a\u2028b\u2029c\u0085d", L"a\\u2028b\\u2029c\\x85d"},
      {L"zero\u200bwidth\u200d\ufeffbom\u00ad\u2060", L"zero\\u200bwidth\\u200d\\ufeffbom\\xad\\u2060"},
      {L"\x1b[2Jclear", L"\\x1b[2Jclear"},
      {L"hidden\rshown", L"hidden\\x0dshown"},
      {L"a\x01" L"b\x7f\x9b\x80z", L"a\\x01b\\x7f\\x9b\\x80z"},
      {L"exe.\u202etxt", L"exe.\\u202etxt"},
      {L"\u2066x\u2069\u200f", L"\\u2066x\\u2069\\u200f"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    Wide out;
    ASSERT_EQ(WQSTR_EscapeControls(c.in.c_str(), &out.p), S_OK);
    EXPECT_EQ(out.str(), c.out);
    // The two functions have to agree: the check answers true exactly when escaping would change
    // the text.
    EXPECT_EQ(WQSTR_HasControls(c.in.c_str()), c.in != c.out);
  }
  wchar_t* none = nullptr;
  EXPECT_EQ(WQSTR_EscapeControls(nullptr, &none), E_INVALIDARG);
}

// Packs its arguments into the va_list that WQSTR_FormatShownV expects and ends the list before
// returning, whatever the result.
HRESULT Shown(wchar_t** out, bool asciiOnly, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = WQSTR_FormatShownV(out, format, args, asciiOnly);
  va_end(args);
  return hr;
}

// Only the format lays a line out: the values' line ends, tabs and
// invisible characters are escaped, whatever the directive.
TEST(WideString, FormattedValuesAreEscapedTheFormatIsKept) {
  struct Case {
    // The results are filled in after the table is built, straight into each element. The hr
    // fields start as E_FAIL, so a case whose call is missing fails instead of passing unnoticed.
    const char* name;
    Wide out;
    HRESULT hr;
    std::wstring expected;
  };
  Case cases[4] = {{"values", {}, E_FAIL, L"[a\\x0ab] 0042 | x\\u2028y   |\n\t-7 \\x09"},
                   {"precision and width", {}, E_FAIL, L"   ab\\x0a|"},
                   {"ascii only", {}, E_FAIL, L"\\u00fcber\nk\\u00e9\\x0a 5"},
                   {"narrow and percent", {}, E_FAIL, L"50% n\\x0ar"}};
  cases[0].hr = Shown(&cases[0].out.p, false, L"[%ls] %04X | %-6ls|\n\t%d %lc", L"a\nb", 0x42u, L"x\u2028y", -7,
                      static_cast<wint_t>(L'\t'));
  // Precision and width act before escaping. The value is cut to 3 characters, "ab" and the line
  // end, then padded with 3 blanks to 6, and then the line end grows to \x0a. The shown text is
  // therefore wider than the width asked for.
  cases[1].hr = Shown(&cases[1].out.p, false, L"%*.*ls|", 6, 3, L"ab\nzz");
  cases[2].hr = Shown(&cases[2].out.p, true, L"%ls\nk\u00e9%ls %zu", L"\u00fcber", L"\n", static_cast<size_t>(5));
  cases[3].hr = Shown(&cases[3].out.p, false, L"50%% %hs", "n\nr");
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.hr, S_OK);
    EXPECT_EQ(c.out.str(), c.expected);
  }
  Wide refused;
  // %n would write through its argument instead of printing it, and a format that ends in a lone %
  // has no directive to carry out. Both are refused as a whole and not printed in part.
  EXPECT_EQ(Shown(&refused.p, false, L"%n", nullptr), E_INVALIDARG);
  EXPECT_EQ(Shown(&refused.p, false, L"cut %"), E_INVALIDARG);
}

// ---------------------------------------------------------------------------
// Formatting.

HRESULT FormatV(wchar_t** out, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = WQSTR_FormatAllocV(out, format, args);
  va_end(args);
  return hr;
}

// Gives the length the text would have, without the terminator, and makes no string.
HRESULT LengthV(size_t* length, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = WQSTR_FormatLengthV(length, format, args);
  va_end(args);
  return hr;
}

TEST(Formatting, WholeTextAtEverySize) {
  // Around the scratch sizes: 255 characters needs a second attempt.
  for (size_t n : {0u, 1u, 253u, 254u, 255u, 256u, 510u, 511u, 512u, 5000u, 70000u}) {
    std::wstring body(n, L'x');
    // Marks each seventh position with a letter that depends on the position (7 gives 'h', 14
    // gives 'o'), so a piece that is lost, repeated or shifted while the buffer grows changes the
    // comparison.
    for (size_t i = 0; i < n; i += 7) {
      body[i] = static_cast<wchar_t>(L'a' + i % 26);
    }
    Wide out;
    ASSERT_EQ(FormatV(&out.p, L"%ls", body.c_str()), S_OK) << n;
    EXPECT_EQ(out.str(), body) << n;
    size_t length = 0;
    // The brackets add 2 characters, so a body of 253 measures 255 here: the same list of sizes
    // reaches the scratch limits at other offsets.
    ASSERT_EQ(LengthV(&length, L"[%ls]", body.c_str()), S_OK);
    EXPECT_EQ(length, n + 2);
    Wide variadic;
    ASSERT_EQ(WQSTR_FormatAlloc(&variadic.p, L"%d:%ls", 7, body.c_str()), S_OK);
    EXPECT_EQ(variadic.str(), L"7:" + body);
  }
  // Arguments are seen afresh by every attempt.
  std::wstring long_arg(600, L'q');
  Wide mixed;
  // The integers stand on both sides of a 600-character string. If a second attempt went on
  // reading a list already used by the first, these values would come out wrong.
  ASSERT_EQ(FormatV(&mixed.p, L"%d %ls %d", 1, long_arg.c_str(), 2), S_OK);
  EXPECT_EQ(mixed.str(), L"1 " + long_arg + L" 2");
}

TEST(Formatting, WithoutArgumentListTheFormatIsCopied) {
  Wide out;
  // With no list to read from, directives must not be interpreted: %d has no value to fetch, and
  // even %% stays two characters.
  ASSERT_EQ(WQSTR_FormatAllocV(&out.p, L"%d%%"), S_OK);
  EXPECT_EQ(out.str(), L"%d%%");
}

TEST(Formatting, UnformattableTextFailsInsteadOfGrowingForever) {
  const char* old = setlocale(LC_CTYPE, nullptr);
  std::string saved = old != nullptr ? old : "C";
  ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  // A narrow argument that is not valid in the locale cannot be formatted.
  Wide out;
  // The bytes are no valid UTF-8, so the wide formatter reports an error with a negative result,
  // the same sign it gives for a buffer that is too small. A loop that just enlarged the buffer
  // would not end; here it gives up with E_OUTOFMEMORY and leaves no string behind.
  EXPECT_EQ(WQSTR_FormatAlloc(&out.p, L"x%sy", "\xff\xfe"), E_OUTOFMEMORY);
  EXPECT_EQ(out.p, nullptr);
  setlocale(LC_CTYPE, saved.c_str());
}

TEST(Formatting, CutToFit) {
  wchar_t buf[8];
  // The size counts the terminator: 8 leaves room for 7 characters and 1 leaves room for none. A
  // cut text is still S_OK, so the result does not tell the caller that something was lost.
  EXPECT_EQ(WQSTR_FormatInto(buf, 8, L"%ls", L"0123456789"), S_OK);
  EXPECT_STREQ(buf, L"0123456");
  EXPECT_EQ(WQSTR_FormatInto(buf, 8, L"%d", 42), S_OK);
  EXPECT_STREQ(buf, L"42");
  EXPECT_EQ(WQSTR_FormatInto(buf, 1, L"abc"), S_OK);
  EXPECT_STREQ(buf, L"");
  // Longer than any first attempt: the start of the whole text.
  std::wstring big(1000, L'z');
  big[0] = L'A';
  EXPECT_EQ(WQSTR_FormatInto(buf, 8, L"%ls", big.c_str()), S_OK);
  EXPECT_STREQ(buf, L"Azzzzzz");

  Wide cut;
  // Here the limit counts characters without the terminator, so 5 keeps five of them, whereas the
  // 8 given to WQSTR_FormatInto keeps seven.
  ASSERT_EQ(WQSTR_FormatAllocN(&cut.p, 5, L"%ls-%d", L"abcdef", 9), S_OK);
  EXPECT_EQ(cut.str(), L"abcde");
  Wide fits;
  ASSERT_EQ(WQSTR_FormatAllocN(&fits.p, 5, L"%d", 123), S_OK);
  EXPECT_EQ(fits.str(), L"123");
}

TEST(Formatting, NarrowTexts) {
  for (size_t n : {0u, 62u, 63u, 64u, 65u, 1000u}) {
    std::string body(n, 'k');
    // The frame adds 5 characters to the body, so a body of 62 makes a text of 67. This function
    // returns the string itself, null on failure, and the caller releases it with free.
    char* text = WQSTR_FormatNarrow("<%s|%d>", body.c_str(), -5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "<" + body + "|-5>");
    free(text);
  }
}

// ---------------------------------------------------------------------------
// Replace.

struct ReplaceCase {
  const wchar_t* src;
  const wchar_t* pattern;
  const wchar_t* replacement;
  const wchar_t* rescanned;    // WQSTR_ReplaceAll
  const wchar_t* single_pass;  // WQSTR_ReplaceAllSinglePass
};

// Rescanning repeats until no match is left, also for matches formed by earlier replacements.
// Removing "ab" from "aabb" leaves "ab" after one pass, which the rescan removes too, giving "". A
// single pass goes on behind each replacement and does not look back.
TEST(Replace, RescanAndSinglePass) {
  const ReplaceCase cases[] = {
      {L"aaaa", L"aa", L"a", L"a", L"aa"},
      {L"aabb", L"ab", L"", L"", L"ab"},
      {L"a.b.c", L".", L"", L"abc", L"abc"},
      {L"none here", L"xyz", L"Q", L"none here", L"none here"},
      {L"", L"a", L"b", L"", L""},
      {L"%HOME%/x/%HOME%", L"%HOME%", L"/home/u", L"/home/u/x//home/u",
       L"/home/u/x//home/u"},
      // A replacement that holds the pattern would never end when rescanned.
      {L"abc", L"b", L"bb", L"abbc", L"abbc"},
      {L"x\\\\\\\\y", L"\\\\", L"\\", L"x\\y", L"x\\\\y"},
  };
  for (const ReplaceCase& c : cases) {
    Wide all;
    ASSERT_EQ(WQSTR_ReplaceAll(c.src, c.pattern, c.replacement, &all.p), S_OK);
    EXPECT_EQ(all.str(), c.rescanned) << Narrow(c.src);
    Wide single;
    ASSERT_EQ(WQSTR_ReplaceAllSinglePass(c.src, c.pattern, c.replacement, &single.p), S_OK);
    EXPECT_EQ(single.str(), c.single_pass) << Narrow(c.src);
  }
}

// An empty pattern would match at each position without moving on, so it is refused. An empty
// replacement is fine, but a null one is not. The shared pointer is still null after all five
// calls, so nothing has to be freed.
TEST(Replace, RefusedArguments) {
  wchar_t* out = nullptr;
  EXPECT_EQ(WQSTR_ReplaceAll(L"abc", L"", L"x", &out), E_INVALIDARG);
  EXPECT_EQ(WQSTR_ReplaceAllSinglePass(L"abc", L"", L"x", &out), E_INVALIDARG);
  EXPECT_EQ(WQSTR_ReplaceAll(nullptr, L"a", L"x", &out), E_INVALIDARG);
  EXPECT_EQ(WQSTR_ReplaceAllSinglePass(L"abc", nullptr, L"x", &out), E_INVALIDARG);
  EXPECT_EQ(WQSTR_ReplaceAllSinglePass(L"abc", L"a", nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
}

TEST(Replace, ReplacementsThatRebuildThePatternEnd) {
  // "ab" -> "bba" never holds "ab" itself, yet every pass builds a new one
  // across its edge and the text doubles with each leading 'a'.
  std::wstring src(40, L'a');
  // With n leading letters the final text would hold 2^n 'b' and n 'a'. For 40 that is about 10^12
  // characters, so the call has to stop at a bound of its own and fail without a result.
  src += L"b";
  wchar_t* out = nullptr;
  EXPECT_EQ(WQSTR_ReplaceAll(src.c_str(), L"ab", L"bba", &out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  // A few such steps stay within bounds and give the rewritten text.
  Wide small;
  // The passes give "aab", "abba", "bbaba" and "bbbbaa": 2^2 = 4 'b' and 2 'a'.
  ASSERT_EQ(WQSTR_ReplaceAll(L"aab", L"ab", L"bba", &small.p), S_OK);
  EXPECT_EQ(small.str(), L"bbbbaa");
}

// ---------------------------------------------------------------------------
// Trim, prefixes, search.

TEST(Trim, ModesAndSets) {
  struct TrimCase {
    const wchar_t* src;
    // Mode 1 trims the end, 2 the start and 3 both; 0 acts like 3.
    int mode;
    // A set of single characters, in which order does not matter: "xy" strips both "xyx" and "yx".
    // Null selects the default set of blank, tab, carriage return and line feed, while an empty
    // set strips nothing.
    const wchar_t* set;
    const wchar_t* expected;
  };
  const TrimCase cases[] = {
      {L" \tx \r\n", 3, nullptr, L"x"},
      {L" \tx \r\n", 1, nullptr, L" \tx"},
      {L" \tx \r\n", 2, nullptr, L"x \r\n"},
      {L" \tx \r\n", 0, nullptr, L"x"},
      {L" \t\r\n", 3, nullptr, L""},
      {L"", 3, nullptr, L""},
      {L"\vx\v", 3, nullptr, L"\vx\v"},  // vertical tab is not in the default set
      {L"--a-b--", 3, L"-", L"a-b"},
      {L"--a-b--", 1, L"-", L"--a-b"},
      {L"  a  ", 3, L"", L"  a  "},
      {L"xyxHELLOyx", 3, L"xy", L"HELLO"},
  };
  for (const TrimCase& c : cases) {
    Wide out;
    ASSERT_EQ(WQSTR_Trim(&out.p, c.src, c.mode, c.set), S_OK);
    EXPECT_EQ(out.str(), c.expected) << Narrow(c.src) << " mode " << c.mode;
  }
  // An address that is no real pointer, to prove that a null source stores null in the result
  // while still reporting success. Left alone, it would fail the check after the call.
  wchar_t* out = reinterpret_cast<wchar_t*>(1);
  EXPECT_EQ(WQSTR_Trim(&out, nullptr, 3, nullptr), S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(WQSTR_Trim(nullptr, L"x", 3, nullptr), E_INVALIDARG);
}

TEST(Search, PrefixSuffixAndFind) {
  struct AffixCase {
    const wchar_t* str;
    // A null affix matches like an empty one, whereas a null text does not match a real affix. An
    // affix longer than the text is simply no match.
    const wchar_t* affix;
    bool case_sensitive;
    bool starts;
    bool ends;
  };
  const AffixCase cases[] = {
      {L"Hello", L"He", true, true, false},
      {L"Hello", L"he", true, false, false},
      {L"Hello", L"he", false, true, false},
      {L"Hello", L"LO", false, false, true},
      {L"Hello", L"lo", true, false, true},
      {L"Hello", L"", true, true, true},
      {L"Hi", L"Hello", false, false, false},
      {L"Hello", nullptr, true, true, true},
      {nullptr, L"a", true, false, false},
      {L"abcabc", L"abc", true, true, true},
  };
  for (const AffixCase& c : cases) {
    EXPECT_EQ(WQSTR_StartsWith(c.str, c.affix, c.case_sensitive), c.starts)
        << (c.str ? Narrow(c.str) : "null") << " / " << (c.affix ? Narrow(c.affix) : "null");
    EXPECT_EQ(WQSTR_EndsWith(c.str, c.affix, c.case_sensitive), c.ends)
        << (c.str ? Narrow(c.str) : "null") << " / " << (c.affix ? Narrow(c.affix) : "null");
  }

  const wchar_t* hay = L"Path/To/FILE.txt";
  // The result points into the searched text and is not a copy, so it is compared by address and
  // must not be freed.
  EXPECT_EQ(WQSTR_FindNoCase(hay, L"file"), hay + 8);
  EXPECT_EQ(WQSTR_FindNoCase(hay, L"TO/"), hay + 5);
  EXPECT_EQ(WQSTR_FindNoCase(hay, L"path"), hay);
  EXPECT_EQ(WQSTR_FindNoCase(hay, L"txt"), hay + 13);
  EXPECT_EQ(WQSTR_FindNoCase(hay, L"dat"), nullptr);
  EXPECT_EQ(WQSTR_FindNoCase(L"ab", L"abc"), nullptr);
  EXPECT_EQ(WQSTR_FindNoCase(hay, nullptr), nullptr);
  EXPECT_EQ(WQSTR_FindNoCase(static_cast<const wchar_t*>(nullptr), L"a"), nullptr);
}

// ---------------------------------------------------------------------------
// Split, insert, escape, shorten.

TEST(Split, PiecesAndEmptyInput) {
  struct SplitCase {
    const wchar_t* src;
    const wchar_t* sep;
    // Empty pieces are dropped wherever they occur. The separator is matched as a whole string:
    // with "::" the single colon in "b:c" stays part of its piece.
    std::vector<std::wstring> pieces;
  };
  const SplitCase cases[] = {
      {L";;a;;b;", L";", {L"a", L"b"}},
      {L"one", L";", {L"one"}},
      {L"a::b:c::", L"::", {L"a", L"b:c"}},
      {L"x;y;z;w;v", L";", {L"x", L"y", L"z", L"w", L"v"}},  // past the first doubling
      {L";;;", L";", {}},
  };
  for (const SplitCase& c : cases) {
    wchar_t** array = nullptr;
    uint32_t count = 99;
    ASSERT_EQ(WQSTR_Split(c.src, c.sep, &array, &count), S_OK);
    ASSERT_EQ(count, c.pieces.size()) << Narrow(c.src);
    // Each piece is an allocation of its own and so is the array, so the caller frees the pieces
    // first and the array last.
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(std::wstring(array[i]), c.pieces[i]);
      free(array[i]);
    }
    free(array);
  }
  for (const wchar_t* empty : {L"", static_cast<const wchar_t*>(nullptr)}) {
    // Both results start with values that must not survive: an empty or null source succeeds, but
    // has to overwrite them with null and 0.
    wchar_t** array = reinterpret_cast<wchar_t**>(1);
    uint32_t count = 99;
    ASSERT_EQ(WQSTR_Split(empty, L";", &array, &count), S_OK);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
  }
  wchar_t** array;
  uint32_t count;
  EXPECT_EQ(WQSTR_Split(L"a;b", L"", &array, &count), E_INVALIDARG);
  EXPECT_EQ(WQSTR_Split(L"a;b", nullptr, &array, &count), E_INVALIDARG);
  EXPECT_EQ(WQSTR_Split(L"a;b", L";", nullptr, &count), E_INVALIDARG);
}

TEST(InsertEvery, GroupsWithoutTrailingInsertion) {
  struct InsertCase {
    const wchar_t* src;
    const wchar_t* ins;
    uint32_t n;
    const wchar_t* expected;
  };
  // The insertion follows each full group of n characters unless the text ends there: 6 characters
  // in groups of 2 take two insertions, not three. A group as long as the text or longer changes
  // nothing.
  const InsertCase cases[] = {
      {L"abcdef", L"-", 2, L"ab-cd-ef"},
      {L"abcde", L"-", 2, L"ab-cd-e"},
      {L"abc", L"::", 1, L"a::b::c"},
      {L"abc", L" ", 3, L"abc"},
      {L"abc", L" ", 10, L"abc"},
  };
  for (const InsertCase& c : cases) {
    Wide out;
    ASSERT_EQ(WQSTR_InsertEvery(c.src, c.ins, c.n, &out.p), S_OK);
    EXPECT_EQ(out.str(), c.expected);
  }
  wchar_t* out = nullptr;
  // Empty texts are refused here, the source included, although splitting and trimming accept an
  // empty source. A group size of 0 would give no progress.
  EXPECT_EQ(WQSTR_InsertEvery(L"", L"-", 2, &out), E_INVALIDARG);
  EXPECT_EQ(WQSTR_InsertEvery(L"ab", L"", 2, &out), E_INVALIDARG);
  EXPECT_EQ(WQSTR_InsertEvery(L"ab", L"-", 0, &out), E_INVALIDARG);
  EXPECT_EQ(WQSTR_InsertEvery(nullptr, L"-", 2, &out), E_INVALIDARG);
  EXPECT_EQ(WQSTR_InsertEvery(L"ab", L"-", 2, nullptr), E_INVALIDARG);
}

TEST(EscapeXml, Entities) {
  struct EscapeCase {
    const wchar_t* src;
    const wchar_t* expected;
  };
  // Each ampersand is escaped, even one that already begins an entity, so escaping the same text
  // twice changes it again. Characters beyond ASCII pass through unchanged.
  const EscapeCase cases[] = {
      {L"a<b", L"a&lt;b"},
      {L"it's", L"it&apos;s"},
      {L"\"q\" & <t>", L"&quot;q&quot; &amp; &lt;t&gt;"},
      {L"&amp;", L"&amp;amp;"},
      {L"plain \u00e9", L"plain \u00e9"},
      {L"", L""},
  };
  for (const EscapeCase& c : cases) {
    Wide out;
    ASSERT_EQ(WQSTR_EscapeXml(c.src, &out.p), S_OK);
    EXPECT_EQ(out.str(), c.expected);
  }
  wchar_t* out = nullptr;
  EXPECT_EQ(WQSTR_EscapeXml(nullptr, &out), E_INVALIDARG);
}

TEST(ShortenName, FitsWithinTheLimit) {
  struct ShortenCase {
    uint32_t n;
    const wchar_t* name;
    const wchar_t* expected;
  };
  // The extension is kept if it can be. For limit 12 and "verylongfilename.txt", ".txt" takes 4,
  // leaving 8 for the stem: its first 6 characters, '~' and its last one give "verylo~e.txt".
  // Without a dot the name is cut and ends in '~'.
  const ShortenCase cases[] = {
      {20, L"short.txt", L"short.txt"},
      {9, L"short.txt", L"short.txt"},
      {8, L"abcdefghij", L"abcdefg~"},
      {1, L"abcdefghij", L"~"},
      {12, L"verylongfilename.txt", L"verylo~e.txt"},
      {10, L"abcdefghij.txt", L"abcd~j.txt"},
      // Losing a single stem character: the stem stays whole.
      {14, L"abcdefghij.text", L"abcdefghij.te~"},
      {13, L"abcdefghij.text", L"abcdef~j.text"},
      // The extension does not fit: shortest stem, extension cut.
      {8, L"a.verylongext", L"a.veryl~"},
      {10, L"document.extension", L"d~t.exten~"},
      {4, L"abcdef.txt", L"abc~"},
  };
  for (const ShortenCase& c : cases) {
    Wide out;
    ASSERT_EQ(WQSTR_ShortenName(c.n, c.name, &out.p), S_OK);
    EXPECT_EQ(out.str(), c.expected) << c.n << " " << Narrow(c.name);
    EXPECT_LE(out.str().size(), c.n);
  }
  // Every limit gives a name that fits, for names with and without dots.
  for (const wchar_t* name : {L"a", L"name.ext", L".hidden_file", L"x.y.z.longer",
                              L"trailingdot.", L"no_extension_at_all"}) {
    size_t len = wcslen(name);
    // Goes one past the length, to cover the exact fit and a spare place. A name that fits has to
    // come back unchanged, and a shortened one has to show it with a '~'.
    for (uint32_t n = 1; n <= len + 1; ++n) {
      Wide out;
      ASSERT_EQ(WQSTR_ShortenName(n, name, &out.p), S_OK);
      EXPECT_LE(out.str().size(), n) << Narrow(name) << " " << n;
      if (len <= n) {
        EXPECT_EQ(out.str(), name);
      } else {
        EXPECT_NE(out.str().find(L'~'), std::wstring::npos) << Narrow(name) << " " << n;
      }
    }
  }
  wchar_t* out = nullptr;
  // A limit of 0 has no room even for the '~', so it is an error and not an empty name.
  EXPECT_EQ(WQSTR_ShortenName(0, L"abc", &out), E_INVALIDARG);
  EXPECT_EQ(WQSTR_ShortenName(5, nullptr, &out), E_INVALIDARG);
}

// ---------------------------------------------------------------------------
// Growable buffer.

TEST(StringBuffer, AppendDetachCopy) {
  WQStringBuffer buf;
  // Init has to come before any other call. The buffer then has no text at all, which reads as
  // null, counts as empty and cannot be copied.
  WQSTRBUF_Init(&buf);
  EXPECT_EQ(WQSTRBUF_GetText(&buf), nullptr);
  EXPECT_TRUE(WQSTRBUF_IsEmpty(&buf));
  wchar_t* copy = nullptr;
  EXPECT_EQ(WQSTRBUF_CopyText(&buf, &copy), E_INVALIDARG);

  ASSERT_EQ(WQSTRBUF_Append(&buf, L"abc"), S_OK);
  EXPECT_EQ(buf.length, 3u);
  EXPECT_STREQ(WQSTRBUF_GetText(&buf), L"abc");
  ASSERT_EQ(WQSTRBUF_Append(&buf, L""), S_OK);
  ASSERT_EQ(WQSTRBUF_AppendFormat(&buf, L"-%d-%ls", 12, L"\u00e9"), S_OK);
  EXPECT_STREQ(WQSTRBUF_GetText(&buf), L"abc-12-\u00e9");
  // The length field is kept in step with the terminated text by both kinds of append.
  EXPECT_EQ(buf.length, wcslen(buf.text));
  EXPECT_FALSE(WQSTRBUF_IsEmpty(&buf));
  // Unlike an empty text, null is refused, and the content gathered so far stays as it was.
  EXPECT_EQ(WQSTRBUF_Append(&buf, nullptr), E_INVALIDARG);
  EXPECT_STREQ(WQSTRBUF_GetText(&buf), L"abc-12-\u00e9");

  ASSERT_EQ(WQSTRBUF_CopyText(&buf, &copy), S_OK);
  EXPECT_STREQ(copy, L"abc-12-\u00e9");
  EXPECT_NE(copy, buf.text);
  free(copy);

  std::wstring expected = L"abc-12-\u00e9";
  // Adds 200 times 10 characters to the 8 already there. At 2008 characters the earlier text has
  // to survive each move to larger storage.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(WQSTRBUF_Append(&buf, L"0123456789"), S_OK);
    expected += L"0123456789";
  }
  EXPECT_EQ(std::wstring(buf.text), expected);
  EXPECT_EQ(buf.length, expected.size());

  // The text passes to the caller, who releases it with free. The buffer goes back to its state
  // after Init and can be filled again without another Init, as the next append does.
  wchar_t* detached = WQSTRBUF_Detach(&buf);
  EXPECT_EQ(std::wstring(detached), expected);
  EXPECT_EQ(WQSTRBUF_GetText(&buf), nullptr);
  EXPECT_TRUE(WQSTRBUF_IsEmpty(&buf));
  free(detached);

  // An empty first append already makes a text.
  ASSERT_EQ(WQSTRBUF_Append(&buf, L""), S_OK);
  EXPECT_STREQ(WQSTRBUF_GetText(&buf), L"");
  // An empty text and no text both count as empty; just the pointer tells them apart.
  EXPECT_TRUE(WQSTRBUF_IsEmpty(&buf));
  WQSTRBUF_Free(&buf);
  EXPECT_EQ(WQSTRBUF_GetText(&buf), nullptr);
}

}  // namespace

}  // namespace wstring_test
