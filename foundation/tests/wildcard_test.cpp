/*
 * Tests the wildcard matcher, which compiles a pattern once and then matches counted texts against
 * it. Most tests go through Compiled, which compiles in its constructor, keeps the result code and
 * frees the pattern at the end of its scope. Fixed tables cover the language, and a slow but
 * simple recursive matcher checks it again on random inputs. Others count allocations through the
 * caller's functions, rebuild the pattern's text and try a pattern with many stars.
 */
#include "foundation/wqwild.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace wildcard_test {

namespace {

// Owns the compiled pattern and frees it in the destructor, so objects of this type are not to be
// copied.
struct Compiled {
  // Has to stay in front of rc. Members are initialized in the order of their declaration, and the
  // compile call that sets rc writes to p; the other way round the null would overwrite the
  // result.
  WQWildPattern* p = nullptr;
  int rc;
  explicit Compiled(const std::wstring& pattern, uint32_t flags = 0)
      : rc(WQWILD_CompileEx(nullptr, nullptr, pattern.data(), static_cast<uint32_t>(pattern.size()), flags, &p)) {}
  ~Compiled() { WQWILD_Free(nullptr, p); }
  int Match(const std::wstring& text) const {
    return WQWILD_Match(p, text.data(), static_cast<uint32_t>(text.size()));
  }
};

// A star takes any run without a slash, also an empty one, and a question mark exactly one
// character that is no slash. Two endings are special: "*." matches names without a dot, and "*.*"
// also matches names that have none. "*ab" on "aab" needs a second try: with an empty star b meets
// a, and only when the star takes the first a does the rest fit.
TEST(WildcardTest, MatchTable) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* text;
    bool matches;
  } cases[] = {
      {L"*.txt", L"a.txt", true},     {L"*.txt", L".txt", true},      {L"*.txt", L"d/a.txt", false},
      {L"*.txt", L"a.txt2", false},   {L"a?c", L"abc", true},         {L"a?c", L"a/c", false},
      {L"a?c", L"ac", false},         {L"a?c", L"abbc", false},       {L"*.", L"readme", true},
      {L"*.", L"a.b", false},         {L"*.", L"a/b", false},         {L"*.*", L"readme", true},
      {L"*.*", L"a.b", true},         {L"*.*", L"a/b", false},        {L"abc", L"abc", true},
      {L"abc", L"abcd", false},       {L"abc", L"ab", false},         {L"*", L"", true},
      {L"*", L"any text", true},      {L"*", L"x/y", false},          {L"a*b*b", L"ab", false},
      {L"a*b*b", L"abb", true},       {L"a*b*b", L"axbyb", true},     {L"a*b*b", L"axb/b", false},
      {L"*a*", L"bab", true},         {L"?", L"/", false},            {L"??", L"ab", true},
      {L"x*?y", L"xy", false},        {L"x*?y", L"xzy", true},        {L"*?", L"a/b", false},
      {L"pre*mid*suf", L"premidsuf", true}, {L"pre*mid*suf", L"pre-mi-suf", false},
      {L"*ab", L"aab", true},         {L"a.b*", L"a.b/c", false},     {L"a.b*", L"a.bc", true},
      {L"?.*", L"a.b", true},         {L"?.*", L"ab", false},
  };
  for (const auto& c : cases) {
    Compiled compiled(c.pattern);
    ASSERT_EQ(compiled.rc, WQWILD_OK) << c.pattern;
    EXPECT_EQ(compiled.Match(c.text), c.matches ? WQWILD_OK : WQWILD_NO_MATCH) << c.pattern << " ~ " << c.text;
  }
}

TEST(WildcardTest, StarCrossingSlash) {
  Compiled compiled(L"a*z", WQWILD_STAR_CROSSES_SLASH);
  ASSERT_EQ(compiled.rc, WQWILD_OK);
  EXPECT_EQ(compiled.Match(L"a/b/z"), WQWILD_OK);
  Compiled plain(L"a*z");
  EXPECT_EQ(plain.Match(L"a/b/z"), WQWILD_NO_MATCH);
}

// Two stars in a row are refused wherever they stand, also in "*.**", which begins like the
// special "*.*". A refused pattern leaves the pointer null.
TEST(WildcardTest, RefusedPatterns) {
  const wchar_t* refused[] = {L"", L"**", L"a**", L"*.**", L"x?**y"};
  for (const wchar_t* pattern : refused) {
    Compiled compiled(pattern);
    EXPECT_EQ(compiled.rc, WQWILD_REFUSED) << pattern;
    EXPECT_EQ(compiled.p, nullptr);
  }
}

TEST(WildcardTest, CountedPatternNeedsNoTerminator) {
  const wchar_t text[] = L"*.txtGARBAGE";
  WQWildPattern* p = nullptr;
  // The length 5 ends the pattern after "*.txt". The text is counted in the same way: 5 characters
  // of "a.txtX" match, and 6 take in the X and don't.
  ASSERT_EQ(WQWILD_Compile(nullptr, nullptr, text, 5, &p), WQWILD_OK);
  EXPECT_EQ(WQWILD_Match(p, L"a.txtX", 5), WQWILD_OK);
  EXPECT_EQ(WQWILD_Match(p, L"a.txtX", 6), WQWILD_NO_MATCH);
  WQWILD_Free(nullptr, p);
}

// The text is rebuilt from the compiled form, so it can differ from the source: "*.*" comes back
// as "*".
TEST(WildcardTest, RebuiltText) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* rebuilt;
  } cases[] = {{L"a*b?c", L"a*b?c"}, {L"*.*", L"*"}, {L"x*.", L"x*."}, {L"plain", L"plain"}};
  for (const auto& c : cases) {
    Compiled compiled(c.pattern);
    uint32_t length = WQWILD_TextLength(compiled.p);
    EXPECT_EQ(length, wcslen(c.rebuilt));
    // The length doesn't count the terminator, so the buffer needs one more: 6 for "a*b?c". The
    // filler shows a missing terminator, as a # would then follow the text.
    std::wstring buffer(length + 1, L'#');
    EXPECT_EQ(WQWILD_ToText(compiled.p, buffer.data(), length), E_TOO_SMALL);
    ASSERT_EQ(WQWILD_ToText(compiled.p, buffer.data(), length + 1), S_OK);
    EXPECT_EQ(std::wstring(buffer.c_str()), c.rebuilt);
  }
}

// Counts allocations and frees through the caller's functions, and can fail
// the n-th allocation.
int g_allocs = 0, g_frees = 0, g_failAt = -1;
void* CountingAlloc(size_t size) {
  // The number is compared before it is raised, so g_failAt counts from 0 and -1 lets every call
  // through. The call that fails is counted too.
  if (g_allocs++ == g_failAt) {
    return nullptr;
  }
  return malloc(size);
}
void CountingFree(void* block) {
  ++g_frees;
  free(block);
}

TEST(WildcardTest, CallerAllocatorAndOutOfMemory) {
  const std::wstring pattern = L"a*b?c*d";
  g_allocs = g_frees = 0;
  g_failAt = -1;
  WQWildPattern* p = nullptr;
  ASSERT_EQ(WQWILD_Compile(CountingAlloc, CountingFree, pattern.data(), 7, &p), WQWILD_OK);
  int total = g_allocs;
  EXPECT_EQ(total, 4);  // the record and three nodes
  WQWILD_Free(CountingFree, p);
  EXPECT_EQ(g_frees, total);
  // Fails each allocation in turn. With failAt 2 the first two blocks exist when the third is
  // refused, so exactly two frees are due.
  for (int failAt = 0; failAt < total; ++failAt) {
    g_allocs = g_frees = 0;
    g_failAt = failAt;
    p = nullptr;
    EXPECT_EQ(WQWILD_Compile(CountingAlloc, CountingFree, pattern.data(), 7, &p), WQWILD_NO_MEMORY);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(g_frees, failAt);  // everything allocated before was freed
  }
}

// Straightforward recursive reading of the pattern language, as an oracle
// for the compiled matcher.
bool Reference(const std::wstring& pat, size_t pi, const std::wstring& text, size_t ti, bool cross) {
  // At the end of the pattern the text has to be used up too, so a match always covers the whole
  // text.
  if (pi == pat.size()) {
    return ti == text.size();
  }
  wchar_t c = pat[pi];
  if (c == L'?') {
    return ti < text.size() && text[ti] != L'/' && Reference(pat, pi + 1, text, ti + 1, cross);
  }
  if (c == L'*') {
    // Holds only when the dot is the last character of the pattern. The rest of the text may then
    // have neither a dot nor a slash, whatever cross says.
    if (pi + 2 == pat.size() && pat[pi + 1] == L'.') {
      return text.find_first_of(L"/.", ti) == std::wstring::npos;
    }
    if (pi + 3 == pat.size() && pat[pi + 1] == L'.' && pat[pi + 2] == L'*') {
      return text.find(L'/', ti) == std::wstring::npos;  // never crosses, even with the flag
    }
    // Tries each length for the star, from none up to the rest of the text, hence the <=. The star
    // may stop in front of a slash but not take it: for "a*b" on "a/b" the b is tried at the
    // slash, fails, and the search ends there.
    for (size_t j = ti; j <= text.size(); ++j) {
      if (Reference(pat, pi + 1, text, j, cross)) {
        return true;
      }
      if (j < text.size() && text[j] == L'/' && !cross) {
        return false;
      }
    }
    return false;
  }
  return ti < text.size() && text[ti] == c && Reference(pat, pi + 1, text, ti + 1, cross);
}

TEST(WildcardTest, AgreesWithReferenceOnRandomInputs) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const wchar_t patternChars[] = L"ab./*?";
  const wchar_t textChars[] = L"ab./";
  int compared = 0;
  for (int i = 0; i < 60000; ++i) {
    std::wstring pattern, text;
    // Patterns have 1 to 7 characters and are never empty, as an empty one would be refused. Texts
    // have 0 to 8. The small alphabets make matches and special endings frequent.
    int pl = 1 + rng() % 7, tl = rng() % 9;
    for (int k = 0; k < pl; ++k) pattern += patternChars[rng() % 6];
    for (int k = 0; k < tl; ++k) text += textChars[rng() % 4];
    uint32_t flags = rng() % 4 == 0 ? WQWILD_STAR_CROSSES_SLASH : 0;
    Compiled compiled(pattern, flags);
    if (pattern.find(L"**") != std::wstring::npos) {
      ASSERT_EQ(compiled.rc, WQWILD_REFUSED) << pattern;
      continue;
    }
    ASSERT_EQ(compiled.rc, WQWILD_OK) << pattern;
    bool expected = Reference(pattern, 0, text, 0, flags != 0);
    ASSERT_EQ(compiled.Match(text), expected ? WQWILD_OK : WQWILD_NO_MATCH)
        << "pattern " << pattern << " text " << text << " flags " << flags;
    ++compared;
  }
  // Refused patterns are skipped above, so this makes sure that enough comparisons were left to
  // mean something.
  EXPECT_GT(compared, 30000);
}

// The 40 stars could share out 3000 equal letters in a vast number of ways, and the missing b
// makes all of them fail. A matcher that tried them all would not come back, so finishing at all
// is the check. With a b added the same pattern matches.
TEST(WildcardTest, ManyStarsStayFast) {
  std::wstring pattern;
  for (int i = 0; i < 40; ++i) pattern += L"*a";
  pattern += L"*b";
  std::wstring text(3000, L'a');
  Compiled compiled(pattern);
  ASSERT_EQ(compiled.rc, WQWILD_OK);
  EXPECT_EQ(compiled.Match(text), WQWILD_NO_MATCH);
  EXPECT_EQ(compiled.Match(text + L"b"), WQWILD_OK);
}

}  // namespace

}  // namespace wildcard_test
