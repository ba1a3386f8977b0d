// Environment references in paths and values, and setting variables.
#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"

namespace envexpand_test {

namespace {

// Sets or unsets variables for one test and puts the old values back.
class EnvFixture : public ::testing::Test {
 protected:
  // A null value unsets the variable. The value in force is recorded before each change, so
  // TearDown can undo what goes through here.
  void Set(const char* name, const char* value) {
    Remember(name);
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }

  // Restores newest first because a name changed several times has several entries, and the oldest
  // must win. USERNAME below is saved as its original value, then as unset, then as "us"; going
  // backwards ends on the original.
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->set) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
    // The locale belongs to the whole process, so a test that switched to UTF-8 would otherwise
    // change the conversions in later tests.
    setlocale(LC_ALL, "C");
  }

  // The call allocates the result, which is released with free. On failure a marker is returned,
  // so no string is built from a null pointer.
  std::wstring Expand(const std::wstring& source) {
    wchar_t* out = nullptr;
    HRESULT hr = WQENV_ExpandVariables(source.c_str(), &out);
    EXPECT_EQ(hr, S_OK) << source;
    if (FAILED(hr)) {
      return L"<failed>";
    }
    std::wstring s(out);
    free(out);
    return s;
  }

 private:
  // The flag keeps an unset variable apart from an empty one, since both are saved with an empty
  // value.
  struct Saved {
    std::string name;
    bool set;
    std::string value;
  };

  void Remember(const char* name) {
    const char* v = getenv(name);
    // The text is copied because a later setenv may invalidate the pointer getenv returned.
    saved_.push_back({name, v != nullptr, v != nullptr ? v : ""});
  }

  std::vector<Saved> saved_;
};

TEST_F(EnvFixture, ReferencesInEveryForm) {
  Set("HOME", "/home/u");
  Set("USERNAME", nullptr);
  Set("LOGNAME", "lg");
  Set("VYR_A", "aa");
  Set("VYR_B", "bb");
  Set("VYR-C", "cc");
  Set("VYR_EMPTY", "");
  Set("VYR_UNSET", nullptr);
  Set("VYR D", "dd");
  // Two rows worth tracing: in "${X$VYR_A}" the inner '$' discards X and starts VYR_A, which gives
  // "aa". In "${X${VYR_A}}" the first '}' ends VYR_A, so the second is ordinary text and gives
  // "aa}".
  struct Case {
    const wchar_t* source;
    const wchar_t* expanded;
  } cases[] = {
      {L"$HOME/x", L"/home/u/x"},
      {L"${HOME}x", L"/home/ux"},
      {L"$HOME}x", L"/home/ux"},        // a '}' ends a bare name and is dropped
      {L"a$", L"a"},
      {L"$.x", L".x"},
      {L"$}", L""},
      {L"${}", L""},
      {L"$USERNAME", L"lg"},            // falls back to LOGNAME
      {L"${username}", L"lg"},
      {L"$VYR_EMPTY|$VYR_UNSET|", L"||"},
      {L"$VYR_A$VYR_B", L"aabb"},
      {L"${VYR_A}${VYR_B}", L"aabb"},
      {L"${VYR_A", L"aa"},              // braced up to the end
      {L"${X$VYR_A}", L"aa"},           // a '$' in braces starts a new name
      {L"${X${VYR_A}}", L"aa}"},
      {L"$VYR-C", L"cc"},
      {L"${VYR D}", L"dd"},
      {L"$VYR_A.txt", L"aa.txt"},
      {L"x$$VYR_A", L"xaa"},
      {L"no references", L"no references"},
      {L"", L""},
      {L"\x00e9$VYR_A\x00e9", L"\x00e9" L"aa\x00e9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Expand(c.source), c.expanded) << c.source;
  }
  // USERNAME wins over LOGNAME when it is set; with both unset the reference expands to nothing.
  Set("USERNAME", "us");
  EXPECT_EQ(Expand(L"$USERNAME"), L"us");
  Set("LOGNAME", nullptr);
  Set("USERNAME", nullptr);
  EXPECT_EQ(Expand(L"[$USERNAME]"), L"[]");
}

TEST_F(EnvFixture, HomeWithoutTheVariableComesFromThePasswordDatabase) {
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  std::string dir = pw->pw_dir;
  std::wstring expected(dir.begin(), dir.end());
  Set("HOME", nullptr);
  EXPECT_EQ(Expand(L"$HOME/.korvo"), expected + L"/.korvo");
  // An empty HOME counts as missing, unlike VYR_EMPTY above, which expands to its empty value.
  Set("HOME", "");
  EXPECT_EQ(Expand(L"${HOME}"), expected);
  // Only HOME itself, by its exact name.
  EXPECT_EQ(Expand(L"[$home]"), L"[]");
}

// A name of 260 characters is still accepted in both forms. One more N makes 261, which fails and
// leaves the output null.
TEST_F(EnvFixture, LongNames) {
  std::string name(260, 'N');
  Set(name.c_str(), "long");
  std::wstring wide(name.begin(), name.end());
  EXPECT_EQ(Expand(L"$" + wide), L"long");
  EXPECT_EQ(Expand(L"${" + wide + L"}"), L"long");
  for (const std::wstring& source : {L"$" + wide + L"N", L"${" + wide + L"N}"}) {
    wchar_t* out = nullptr;
    EXPECT_EQ(WQENV_ExpandVariables(source.c_str(), &out), E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
  }
}

TEST_F(EnvFixture, ValuesAndNamesGoThroughTheLocale) {
  Set("VYR_E", "\xC3\xA9t\xC3\xA9");
  // The C locale cannot carry the value: the conversion's code comes back.
  wchar_t* out = nullptr;
  EXPECT_EQ(WQENV_ExpandVariables(L"$VYR_E", &out), static_cast<HRESULT>(0x80610054u));
  // Here the name itself cannot be converted to bytes, so the lookup fails with the same code as
  // an unconvertible value.
  EXPECT_EQ(WQENV_ExpandVariables(L"${\x00e9}", &out), static_cast<HRESULT>(0x80610054u));
  EXPECT_EQ(out, nullptr);
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  EXPECT_EQ(Expand(L"<$VYR_E>"), L"<\x00e9t\x00e9>");
}

TEST_F(EnvFixture, CountedStringAndBadArguments) {
  Set("VYR_A", "aa");
  WQBstr b = nullptr;
  ASSERT_EQ(WQENV_ExpandVariablesBstr(L"$VYR_A/b", &b), S_OK);
  // The length counts characters, not bytes: "aa/b" is 4.
  EXPECT_EQ(WQBSTR_Len(b), 4u);
  EXPECT_STREQ(b, L"aa/b");
  WQBSTR_Free(b);
  wchar_t* out = nullptr;
  EXPECT_EQ(WQENV_ExpandVariables(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(WQENV_ExpandVariables(L"x", nullptr), E_INVALIDARG);
  EXPECT_EQ(WQENV_ExpandVariablesBstr(nullptr, &b), E_INVALIDARG);
}

TEST_F(EnvFixture, SetVariable) {
  // Going through the fixture first records the old value, since the direct calls below bypass
  // Remember.
  Set("VYR_SET", nullptr);
  ASSERT_EQ(WQENV_SetVariable(L"VYR_SET", L"one"), S_OK);
  EXPECT_STREQ(getenv("VYR_SET"), "one");
  ASSERT_EQ(WQENV_SetVariable(L"VYR_SET", L""), S_OK);  // overwrites
  EXPECT_STREQ(getenv("VYR_SET"), "");
  EXPECT_EQ(WQENV_SetVariable(L"VYR=SET", L"x"), E_FAIL);
  EXPECT_EQ(WQENV_SetVariable(L"", L"x"), E_FAIL);
  EXPECT_EQ(WQENV_SetVariable(nullptr, L"x"), E_INVALIDARG);
  EXPECT_EQ(WQENV_SetVariable(L"VYR_SET", nullptr), E_INVALIDARG);
  // A value that cannot be converted leaves the variable as it was, here still empty.
  EXPECT_EQ(WQENV_SetVariable(L"VYR_SET", L"\x00e9"), static_cast<HRESULT>(0x80610054u));
  EXPECT_STREQ(getenv("VYR_SET"), "");
}

}  // namespace

}  // namespace envexpand_test
