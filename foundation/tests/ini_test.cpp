/*
 * Drives the WQINI functions against real files in a temporary folder and checks that they behave
 * as GLib's key files do. The fixture sets a UTF-8 locale and initialises one WQIniFile, which the
 * tests then fill by loading text or by starting an empty key file; until one of these is done,
 * reads and saves are refused. Results are checked through the getters, through the bytes on disk
 * and, for saving, against the same edits made with GLib itself. Names and values cross between
 * wide and narrow text by the current locale, so the locale set in the fixture is part of what
 * each test depends on.
 */
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "foundation/wqconv.h"
#include "foundation/wqini.h"
#include "testenv.h"

namespace ini_test {

namespace {

// A GLib key file error is added to a fixed base: G_KEY_FILE_ERROR_PARSE, which is 1, gives
// 0x80600001. The base has the top bit set, so code 0 is a failure too. The sum is made unsigned
// and only then cast.
constexpr HRESULT GlibKeyFileCode(int code) { return static_cast<HRESULT>(0x80600000u + static_cast<uint32_t>(code)); }

// Converts by the locale in force, so it has to run after SetUp has chosen UTF-8. A failed
// conversion is reported and gives an empty string, and the test goes on.
std::wstring Wide(const std::string& narrow) {
  wchar_t* wide = nullptr;
  EXPECT_EQ(WQSTR_LocaleToWide(narrow.c_str(), &wide), S_OK);
  std::wstring result = wide != nullptr ? wide : L"";
  free(wide);
  return result;
}

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as a string of its own because the next setlocale call may overwrite the text that this
    // one returns.
    saved_ = setlocale(LC_ALL, nullptr);
    // The accented names in these tests can only be converted in a locale that holds them.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    WQINI_Init(&ini_);
  }
  // Puts back the locale the process had, also after a test that switched it again, so that later
  // tests are not affected.
  void TearDown() override {
    WQINI_Free(&ini_);
    setlocale(LC_ALL, saved_.c_str());
  }

  std::wstring Path(const std::string& name) { return Wide(dir_ / name); }

  // Goes through a file because loading takes a path. A failed ASSERT here leaves only this
  // helper; the calling test continues.
  void LoadText(const std::string& text) {
    vyrtest::WriteFile(dir_ / "in.ini", text);
    ASSERT_EQ(WQINI_Load(&ini_, Path("in.ini").c_str()), S_OK);
  }

  // Copies the value out and frees the library's block. On failure value is left alone, so callers
  // look at the result code first.
  HRESULT Get(const wchar_t* group, const wchar_t* key, std::wstring* value) {
    // An address no call would return, which shows that a failing read sets the pointer to null
    // instead of leaving it.
    wchar_t* text = reinterpret_cast<wchar_t*>(1);
    HRESULT hr = WQINI_GetString(&ini_, group, key, &text);
    if (SUCCEEDED(hr)) {
      *value = text;
      free(text);
    } else {
      EXPECT_EQ(text, nullptr);
    }
    return hr;
  }

  std::string saved_;
  vyrtest::TempDir dir_;
  WQIniFile ini_;
};

// A file that cannot be found is no reason to drop what is loaded: the first text stays readable
// after the failed load.
TEST_F(IniTest, LoadOfMissingPathKeepsTheKeyFileHeld) {
  LoadText("[Global]\nName=first\n");
  EXPECT_EQ(WQINI_Load(&ini_, Path("absent.ini").c_str()), E_FILE_NOT_FOUND);
  std::wstring value;
  EXPECT_EQ(Get(L"Global", L"Name", &value), S_OK);
  EXPECT_EQ(value, L"first");
}

// Unlike a missing path, a file that is found but does not parse costs the old content.
TEST_F(IniTest, LoadOfMalformedFileGivesGlibCodeAndEmptyKeyFile) {
  LoadText("[Global]\nName=first\n");
  vyrtest::WriteFile(dir_ / "bad.ini", "[Global\nthis is no key line\n");
  EXPECT_EQ(WQINI_Load(&ini_, Path("bad.ini").c_str()), GlibKeyFileCode(G_KEY_FILE_ERROR_PARSE));
  std::wstring value;
  // The code for a missing group, not a missing key, proves that all of [Global] is gone.
  EXPECT_EQ(Get(L"Global", L"Name", &value), GlibKeyFileCode(G_KEY_FILE_ERROR_GROUP_NOT_FOUND));
  // Still usable: the failed load left a new, empty key file.
  EXPECT_EQ(WQINI_SetString(&ini_, L"A", L"b", L"c"), S_OK);
}

// The group is looked up before the key, so a key asked for in an unknown group reports the group.
TEST_F(IniTest, MissingGroupsAndKeysGiveTheirGlibCodes) {
  LoadText("[Suspend]\nIdentity=unix-user:*\n");
  struct Case {
    const wchar_t* group;
    const wchar_t* key;
    HRESULT expected;
  } cases[] = {
      {L"Suspend", L"ResultActive", GlibKeyFileCode(G_KEY_FILE_ERROR_KEY_NOT_FOUND)},
      {L"Other", L"ResultActive", GlibKeyFileCode(G_KEY_FILE_ERROR_GROUP_NOT_FOUND)},
      {L"Suspend", L"Identity", S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key);
    std::wstring value;
    EXPECT_EQ(Get(c.group, c.key, &value), c.expected);
  }
}

TEST_F(IniTest, SaveWritesGlibTextAndKeepsComments) {
  const std::string original = "# permission file\n[Suspend]\n# who\nIdentity=unix-user:*\n";
  LoadText(original);
  ASSERT_EQ(WQINI_SetString(&ini_, L"Suspend", L"ResultActive", L"no"), S_OK);
  // Neither the group nor the key exists yet; setting a value creates both, here with names
  // outside ASCII.
  ASSERT_EQ(WQINI_SetString(&ini_, L"Caf\u00e9", L"Cl\u00e9", L"\u00e9t\u00e9"), S_OK);
  ASSERT_EQ(WQINI_Save(&ini_, Path("out.ini").c_str()), S_OK);

  // The same edits made with GLib directly give the text expected.
  GKeyFile* peer = g_key_file_new();
  // The peer must keep comments as well, or its text would lack the two comment lines that the
  // saved file is expected to hold.
  ASSERT_TRUE(g_key_file_load_from_data(peer, original.c_str(), original.size(), G_KEY_FILE_KEEP_COMMENTS, nullptr));
  g_key_file_set_string(peer, "Suspend", "ResultActive", "no");
  g_key_file_set_string(peer, "Caf\xC3\xA9", "Cl\xC3\xA9", "\xC3\xA9t\xC3\xA9");
  gchar* expected = g_key_file_to_data(peer, nullptr, nullptr);
  const std::string written = vyrtest::ReadFile(dir_ / "out.ini");
  EXPECT_EQ(written, expected);
  g_free(expected);
  g_key_file_free(peer);
  // Checks the parts against fixed text too, since equality with the peer would also hold if both
  // had lost something.
  for (const char* part : {"# permission file\n", "[Suspend]\n# who\nIdentity=unix-user:*\nResultActive=no\n",
                           "[Caf\xC3\xA9]\nCl\xC3\xA9=\xC3\xA9t\xC3\xA9\n"}) {
    EXPECT_NE(written.find(part), std::string::npos) << part;
  }

  // A second object reads the file back, so the value has to come from disk and not from the
  // object that saved it.
  WQIniFile again;
  WQINI_Init(&again);
  ASSERT_EQ(WQINI_Load(&again, Path("out.ini").c_str()), S_OK);
  wchar_t* value = nullptr;
  ASSERT_EQ(WQINI_GetString(&again, L"Caf\u00e9", L"Cl\u00e9", &value), S_OK);
  EXPECT_STREQ(value, L"\u00e9t\u00e9");
  free(value);
  WQINI_Free(&again);
}

TEST_F(IniTest, SaveReplacesTheFileOnlyWhenTheNewOneIsComplete) {
  const std::string target = dir_ / "target.ini";
  vyrtest::WriteFile(target, "[Old]\nkey=old value\n");
  // A reader that has the old file open keeps seeing all of it: the save
  // puts a new file in its place instead of emptying the old one.
  int fd = open(target.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(WQINI_New(&ini_), S_OK);
  ASSERT_EQ(WQINI_SetString(&ini_, L"New", L"key", L"new value"), S_OK);
  ASSERT_EQ(WQINI_Save(&ini_, Path("target.ini").c_str()), S_OK);
  char buffer[64] = {};
  // The descriptor still refers to the file opened before the save. Had the save truncated and
  // rewritten that file, the new text would show up here.
  ssize_t got = pread(fd, buffer, sizeof buffer - 1, 0);
  close(fd);
  // A failed read gives -1, which is turned into an empty string and so fails the comparison.
  EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "[Old]\nkey=old value\n");
  EXPECT_EQ(vyrtest::ReadFile(target), "[New]\nkey=new value\n");
}

TEST_F(IniTest, FailedSaveLeavesTargetAsItWas) {
  // A folder in the way: the save fails and the folder and its content stay.
  ASSERT_EQ(mkdir((dir_ / "folder.ini").c_str(), 0755), 0);
  vyrtest::WriteFile(dir_ / "folder.ini/inside", "kept");
  ASSERT_EQ(WQINI_New(&ini_), S_OK);
  ASSERT_EQ(WQINI_SetString(&ini_, L"A", L"b", L"c"), S_OK);
  // The folder is not empty, so it can be neither overwritten nor replaced by a file.
  EXPECT_TRUE(FAILED(WQINI_Save(&ini_, Path("folder.ini").c_str())));
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "folder.ini/inside"), "kept");
  // Into a folder that does not exist nothing is written.
  EXPECT_TRUE(FAILED(WQINI_Save(&ini_, Path("missing/x.ini").c_str())));
}

// A key file without groups is still written out: the old content must not survive just because
// there is no new text.
TEST_F(IniTest, SavingAnEmptyKeyFileLeavesAnEmptyFile) {
  vyrtest::WriteFile(dir_ / "empty.ini", "[Old]\nk=v\n");
  ASSERT_EQ(WQINI_New(&ini_), S_OK);
  ASSERT_EQ(WQINI_Save(&ini_, Path("empty.ini").c_str()), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "empty.ini"), "");
}

// Success does not mean that the key was there or could be parsed: "yes", an empty value, a
// missing key and a missing group all give S_OK with 0. Callers that must tell these apart need
// HasKey or GetString.
TEST_F(IniTest, BooleansReadAsGlibParsesThemAndFailuresGiveZero) {
  LoadText("[B]\nt=true\nf=false\none=1\nzero=0\nyes=yes\nempty=\n");
  struct Case {
    const wchar_t* key;
    int expected;
  } cases[] = {{L"t", 1}, {L"f", 0}, {L"one", 1}, {L"zero", 0}, {L"yes", 0}, {L"empty", 0}, {L"absent", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key);
    // Starts at neither 0 nor 1, so an expected 0 must have been stored by the call.
    int value = 7;
    EXPECT_EQ(WQINI_GetBoolean(&ini_, L"B", c.key, &value), S_OK);
    EXPECT_EQ(value, c.expected);
  }
  int value = 7;
  EXPECT_EQ(WQINI_GetBoolean(&ini_, L"NoGroup", L"t", &value), S_OK);
  EXPECT_EQ(value, 0);

  // Any nonzero value is written as the word true; the 5 itself is not kept.
  ASSERT_EQ(WQINI_SetBoolean(&ini_, L"B", L"set", 5), S_OK);
  ASSERT_EQ(WQINI_SetBoolean(&ini_, L"B", L"clear", 0), S_OK);
  std::wstring text;
  EXPECT_EQ(Get(L"B", L"set", &text), S_OK);
  EXPECT_EQ(text, L"true");
  EXPECT_EQ(Get(L"B", L"clear", &text), S_OK);
  EXPECT_EQ(text, L"false");
}

// Order follows the file, not the alphabet: Zeta before Alpha, and b before a. Alpha has no keys
// and is listed all the same, with a count of 0.
TEST_F(IniTest, GroupsAndKeysComeInFileOrder) {
  LoadText("[Zeta]\nb=1\na=2\n[Alpha]\n[Mid]\nonly=x\n");
  WQIniGroup* groups = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQINI_GetGroups(&ini_, &groups, &count), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(groups[0].name, L"Zeta");
  ASSERT_EQ(groups[0].keyCount, 2u);
  EXPECT_STREQ(groups[0].keys[0], L"b");
  EXPECT_STREQ(groups[0].keys[1], L"a");
  EXPECT_STREQ(groups[1].name, L"Alpha");
  EXPECT_EQ(groups[1].keyCount, 0u);
  EXPECT_STREQ(groups[2].name, L"Mid");
  ASSERT_EQ(groups[2].keyCount, 1u);
  EXPECT_STREQ(groups[2].keys[0], L"only");
  // Ownership is in three parts: each name is freed by the caller, the keys by
  // WQINI_FreeGroupKeys, which also clears the count and the pointer, and the array itself comes
  // last because the loop still reads it.
  for (uint32_t i = 0; i < count; ++i) {
    free(groups[i].name);
    WQINI_FreeGroupKeys(&groups[i]);
    EXPECT_EQ(groups[i].keyCount, 0u);
    EXPECT_EQ(groups[i].keys, nullptr);
  }
  free(groups);

  // Starting a new key file drops the three groups held before. The pointer and count are reused,
  // so the call has to store both again.
  ASSERT_EQ(WQINI_New(&ini_), S_OK);
  ASSERT_EQ(WQINI_GetGroups(&ini_, &groups, &count), S_OK);
  EXPECT_EQ(count, 0u);
  free(groups);
}

TEST_F(IniTest, PresenceTestsAndRemovals) {
  LoadText("[G]\nk=v\nother=w\n[H]\nx=y\n");
  struct Case {
    const wchar_t* group;
    const wchar_t* key;  // NULL: test the group
    int expected;
  } before[] = {{L"G", nullptr, 1}, {L"Q", nullptr, 0}, {L"G", L"k", 1}, {L"G", L"nope", 0}, {L"Q", L"k", 0}};
  for (const Case& c : before) {
    int exists = 7;
    if (c.key == nullptr) {
      EXPECT_EQ(WQINI_HasGroup(&ini_, c.group, &exists), S_OK);
    } else {
      EXPECT_EQ(WQINI_HasKey(&ini_, c.group, c.key, &exists), S_OK);
    }
    EXPECT_EQ(exists, c.expected) << c.group;
  }
  // Removal is idempotent: taking away a key twice, or from a group that does not exist, succeeds
  // each time.
  EXPECT_EQ(WQINI_RemoveKey(&ini_, L"G", L"k"), S_OK);
  EXPECT_EQ(WQINI_RemoveKey(&ini_, L"G", L"k"), S_OK);
  EXPECT_EQ(WQINI_RemoveKey(&ini_, L"Q", L"k"), S_OK);
  EXPECT_EQ(WQINI_RemoveGroup(&ini_, L"H"), S_OK);
  EXPECT_EQ(WQINI_RemoveGroup(&ini_, L"H"), S_OK);
  int exists = 7;
  EXPECT_EQ(WQINI_HasKey(&ini_, L"G", L"k", &exists), S_OK);
  EXPECT_EQ(exists, 0);
  // Removing k leaves its neighbour and the group in place.
  EXPECT_EQ(WQINI_HasKey(&ini_, L"G", L"other", &exists), S_OK);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(WQINI_HasGroup(&ini_, L"H", &exists), S_OK);
  EXPECT_EQ(exists, 0);
}

TEST_F(IniTest, ArgumentAndStateErrors) {
  wchar_t* value = nullptr;
  int flag = 0;
  // Initialising alone gives no key file, so reading and saving are refused until WQINI_New or a
  // load.
  EXPECT_EQ(WQINI_GetString(&ini_, L"G", L"k", &value), E_NOT_INITIALIZED);
  EXPECT_EQ(WQINI_Save(&ini_, Path("x.ini").c_str()), E_NOT_INITIALIZED);
  ASSERT_EQ(WQINI_New(&ini_), S_OK);
  EXPECT_EQ(WQINI_GetString(&ini_, nullptr, L"k", &value), E_INVALIDARG);
  EXPECT_EQ(WQINI_GetString(&ini_, L"G", L"k", nullptr), E_INVALIDARG);
  EXPECT_EQ(WQINI_SetString(&ini_, L"G", nullptr, L"v"), E_INVALIDARG);
  EXPECT_EQ(WQINI_HasKey(&ini_, L"G", L"k", nullptr), E_INVALIDARG);
  EXPECT_EQ(WQINI_Load(nullptr, L"/x"), E_INVALIDARG);
  EXPECT_EQ(WQINI_New(nullptr), E_INVALIDARG);
  // A name the locale cannot hold fails the conversion and changes nothing.
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  EXPECT_TRUE(FAILED(WQINI_SetString(&ini_, L"G", L"k\u00e9", L"v")));
  // Asks for the group, not the key: a set that reached GLib would have created G, so its absence
  // shows that the conversion of the key fails before anything is touched.
  EXPECT_EQ(WQINI_HasGroup(&ini_, L"G", &flag), S_OK);
  EXPECT_EQ(flag, 0);
}

}  // namespace

}  // namespace ini_test
