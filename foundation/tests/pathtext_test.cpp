/*
 * Runs the path-text helpers over tables of inputs and expected results: joining, splitting off
 * parents and last components, extensions, comparison, prefixes and name rules. No test creates a
 * file, as the checks concern the text alone. Wide results go through Take, which frees them,
 * while counted strings are freed with WQBSTR_Free. The pointers returned by the WQPATH_Find calls
 * are only compared, never freed. Where a function has a counted-string twin, some tests send the
 * same rows through both, so that the two cannot drift apart.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqstring.h"

namespace pathtext_test {

namespace {

// Takes ownership of text: it is copied and then freed, so the caller must not use the pointer
// again. A null result becomes "(null)" and fails the comparison instead of crashing it.
std::wstring Take(wchar_t* text) {
  std::wstring copy = text ? text : L"(null)";
  free(text);
  return copy;
}

// The join leaves one separator at the seam: "/a//" and "//b/" give "/a/b/", with the name's
// trailing slash kept. A backslash already at the seam counts as that separator, so "/a" and "\b"
// get no slash. An empty name still gets one, giving "/a/".
TEST(PathTextTest, Combine) {
  struct Case {
    const wchar_t* base;
    const wchar_t* name;
    const wchar_t* joined;
  } cases[] = {
      {L"/a/", L"/b", L"/a/b"},   {L"a\\", L"b", L"a\\b"},   {L"/a", L"", L"/a/"},
      {L"", L"b", L"/b"},         {L"/a", L"\\b", L"/a\\b"}, {L"/a//", L"//b/", L"/a/b/"},
      {L"/", L"x", L"/x"},        {L"a", L"b", L"a/b"},      {L"", L"", L"/"},
  };
  for (const auto& c : cases) {
    wchar_t* out = nullptr;
    ASSERT_EQ(WQPATH_Combine(c.base, c.name, &out), S_OK);
    EXPECT_EQ(Take(out), c.joined) << c.base << " + " << c.name;
  }
  wchar_t* out = nullptr;
  ASSERT_EQ(WQPATH_Combine3(L"/a/", L"b", L"/c", &out), S_OK);
  EXPECT_EQ(Take(out), L"/a/b/c");
  WQBstr counted = nullptr;
  ASSERT_EQ(WQPATH_CombineBstr(L"/a", L"b", &counted), S_OK);
  EXPECT_EQ(WQBSTR_Len(counted), 4u);
  EXPECT_EQ(std::wstring(counted), L"/a/b");
  WQBSTR_Free(counted);
  EXPECT_EQ(WQPATH_Combine(nullptr, L"b", &out), E_INVALIDARG);
}

// Trailing separators do not count as a component, so "/a/b/" has the parent "/a", the same as
// "/a/b" would. A relative name without a folder yields ".", and the root is its own parent.
TEST(PathTextTest, ParentAndLastComponent) {
  struct Case {
    const wchar_t* path;
    const wchar_t* parent;
  } parents[] = {
      {L"/", L"/"},     {L"/a", L"/"},    {L"/a//b", L"/a"}, {L"/a/b/", L"/a"},
      {L"x/y", L"x"},   {L"x", L"."},     {L"x/", L"."},     {L"//a", L"/"},
  };
  for (const auto& c : parents) {
    wchar_t* out = nullptr;
    ASSERT_EQ(WQPATH_GetParent(c.path, &out), S_OK) << c.path;
    EXPECT_EQ(Take(out), c.parent) << c.path;
    WQBstr counted = WQBSTR_Alloc(c.path);
    WQBstr parent = nullptr;
    ASSERT_EQ(WQPATH_GetParentBstr(counted, &parent), S_OK);
    EXPECT_EQ(std::wstring(parent), c.parent);
    WQBSTR_Free(parent);
    WQBSTR_Free(counted);
  }
  wchar_t* out = nullptr;
  EXPECT_EQ(WQPATH_GetParent(L"", &out), E_INVALIDARG);

  // The two functions differ on purpose in these rows. WQPATH_GetLastComponent splits at '/' only
  // and looks past a trailing slash; WQPATH_FindLastComponent also splits at a backslash and gives
  // an empty text after a trailing slash.
  struct Last {
    const wchar_t* path;
    const wchar_t* component;  // WQPATH_GetLastComponent
    const wchar_t* found;      // WQPATH_FindLastComponent
  } lasts[] = {
      {L"/a/b", L"b", L"b"}, {L"/a/b/", L"b", L""}, {L"a\\b", L"a\\b", L"b"}, {L"name", L"name", L"name"},
  };
  for (const auto& c : lasts) {
    ASSERT_EQ(WQPATH_GetLastComponent(c.path, &out), S_OK);
    EXPECT_EQ(Take(out), c.component) << c.path;
    EXPECT_STREQ(WQPATH_FindLastComponent(c.path), c.found) << c.path;
  }
  EXPECT_EQ(WQPATH_FindLastComponent(L""), nullptr);
  EXPECT_STREQ(WQPATH_FindLastComponentLocale("a/b\\c"), "c");
}

// Only the last dot of the last component starts an extension, and not when it is the name's first
// character: ".profile" becomes ".profile.bak". The suffix brings its own dot, and an empty or
// null one just strips, as "x." to "x".
TEST(PathTextTest, Extensions) {
  struct Case {
    const wchar_t* path;
    const wchar_t* suffix;
    const wchar_t* replaced;
  } cases[] = {
      {L"a/b.txt", L".bak", L"a/b.bak"}, {L"a.d/b", L".bak", L"a.d/b.bak"},
      {L".profile", L".bak", L".profile.bak"}, {L"a/.profile", L".bak", L"a/.profile.bak"},
      {L"x.tar.gz", L"", L"x.tar"}, {L"x.", nullptr, L"x"}, {L"a\\b.c", L".d", L"a\\b.d"},
  };
  for (const auto& c : cases) {
    wchar_t* out = nullptr;
    ASSERT_EQ(WQPATH_ReplaceExtension(c.path, c.suffix, &out), S_OK);
    EXPECT_EQ(Take(out), c.replaced) << c.path;
  }
  wchar_t* out = nullptr;
  EXPECT_EQ(WQPATH_ReplaceExtension(L"", L".x", &out), E_INVALIDARG);

  EXPECT_STREQ(WQPATH_FindFileName(L"/a/b.c"), L"b.c");
  EXPECT_STREQ(WQPATH_FindFileName(L"plain"), L"plain");
  EXPECT_STREQ(WQPATH_FindExtension(L"/a.d/b.txt"), L"txt");
  EXPECT_STREQ(WQPATH_FindExtension(L"/a.d/b"), L"");
  EXPECT_STREQ(WQPATH_FindDotExtension(L"/a/b.tar.gz"), L".gz");
}

// Case is ignored, and so is one trailing slash, which also makes "" equal to "/". A second slash
// is not forgiven: "/a" and "/a//" differ.
TEST(PathTextTest, Equality) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int equal;
  } cases[] = {
      {L"/Tmp/x/", L"/tmp/X", 1}, {L"", L"/", 1},       {L"/a", L"/a//", 0},
      {L"/a", L"/ab", 0},         {L"/a/b", L"/A/B", 1}, {L"x", L"y", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WQPATH_Equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    WQBstr a = WQBSTR_Alloc(c.a), b = WQBSTR_Alloc(c.b);
    EXPECT_EQ(WQPATH_EqualBstr(a, b), c.equal) << c.a << " vs " << c.b;
    WQBSTR_Free(a);
    WQBSTR_Free(b);
  }
}

// Prefixes are compared by whole components, without regard to case or to repeated separators, so
// "/srv/shared/x" does not start with "/srv/share". The remaining value counts the components
// after the prefix, 2 for "dir/file". A prefix without components matches nothing.
TEST(PathTextTest, PrefixesAndRelativity) {
  struct Case {
    const wchar_t* path;
    const wchar_t* prefix;
    int has;
    uint32_t remaining;
  } cases[] = {
      {L"/Srv/Share/dir/file", L"/srv/share", 1, 2},
      {L"//srv///share/", L"srv/share", 1, 0},
      {L"/srv/shared/x", L"/srv/share", 0, 0},
      {L"/srv", L"/srv/share", 0, 0},
      {L"/srv", L"", 0, 0},
      {L"/srv", L"///", 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t remaining = 77;
    EXPECT_EQ(WQPATH_HasPrefix(c.path, c.prefix, &remaining, L'/'), c.has) << c.path << " / " << c.prefix;
    if (c.has) {
      EXPECT_EQ(remaining, c.remaining) << c.path;
    }
  }
  EXPECT_EQ(WQPATH_HasPrefix(L"\\\\srv\\x", L"\\srv", nullptr, L'\\'), 1);

  EXPECT_EQ(WQPATH_IsRelative(L"a/b"), 1);
  EXPECT_EQ(WQPATH_IsRelative(L"/a"), 0);
  EXPECT_EQ(WQPATH_IsRelative(L"~/a"), 0);
  // An empty or null path also answers 0, so a 0 here does not mean that the path is absolute.
  EXPECT_EQ(WQPATH_IsRelative(L""), 0);
  EXPECT_EQ(WQPATH_IsRelative(nullptr), 0);
}

// The rule is at most eight characters, then optionally one dot and at most three more, applied to
// the last component only. That is why "dir.longname/ok.txt" passes and "A.B.c"-like names with
// two dots do not.
TEST(PathTextTest, ShortNames) {
  struct Case {
    const wchar_t* path;
    int shortName;
  } cases[] = {
      {L"", 1},           {L"ABCDEFGH", 1},     {L"ABCDEFGHI", 0},    {L"/x/ABCDEFGH.TXT", 1},
      {L"ABCDEFGHI.TXT", 0}, {L"A.TEXT", 0},    {L"A.B.C", 0},        {L".abc", 1},
      {L".abcd", 0},      {L".", 0},            {L"a.", 1},           {L"dir.longname/ok.txt", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WQPATH_IsShortName(c.path), c.shortName) << c.path;
  }
}

// Device names are refused in any case of letters, but only as the whole name: "CON.txt", "COM0"
// and "COM10" pass. The superscript one of U+00B9 counts as a port digit.
TEST(PathTextTest, NameValidation) {
  struct Case {
    const wchar_t* name;
    bool valid;
  } cases[] = {
      {L"aux", false},    {L"COM1", false},    {L"lpt9", false},  {L"COM\u00B9", false}, {L"name.", false},
      {L"name ", false},  {L"a:b", false},     {L"a\x1f", false}, {L"CON.txt", true},     {L"COM0", true},
      {L"COM10", true},   {L"console", true},  {L"ok name", true},
  };
  for (const auto& c : cases) {
    WQBstr name = WQBSTR_Alloc(c.name);
    EXPECT_EQ(WQPATH_ValidateName(name), c.valid ? S_OK : E_FS_INVALID_NAME) << c.name;
    WQBSTR_Free(name);
  }
  EXPECT_EQ(WQPATH_ValidateName(nullptr), E_FS_INVALID_NAME);
  std::wstring longName(256, L'a');
  WQBstr tooLong = WQBSTR_Alloc(longName.c_str());
  EXPECT_EQ(WQPATH_ValidateName(tooLong), E_FS_INVALID_NAME);
  WQBSTR_Free(tooLong);
}

TEST(PathTextTest, LocaleJoinAndInvalidCharacters) {
  char* joined = nullptr;
  ASSERT_EQ(WQPATH_JoinLocale("/a//", "//b", &joined), S_OK);
  EXPECT_STREQ(joined, "/a/b");
  free(joined);
  // An array and not a pointer to a literal, because the text is changed in place. Both separators
  // are replaced as well, so the call suits a single name and not a whole path.
  wchar_t text[] = L"a:b*c?d/e\\f|g<h>i\"j";
  WQPATH_ReplaceInvalidChars(text, L'_');
  EXPECT_STREQ(text, L"a_b_c_d_e_f_g_h_i_j");
}

}  // namespace

}  // namespace pathtext_test
