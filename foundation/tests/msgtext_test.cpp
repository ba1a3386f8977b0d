// Message-catalogue texts: placeholders, the product-name rule, catalogues
// built with gencat, result-code messages, language choice and resource
// files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/wqmsgtext.h"
#include "msgcatalog.h"
#include "testenv.h"

namespace msgtext_test {

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring Take(wchar_t* text) {
  std::wstring copy = text != nullptr ? text : L"(null)";
  WQRES_FreeString(text);
  return copy;
}

std::wstring Apply(const wchar_t* text) {
  wchar_t* copy = static_cast<wchar_t*>(malloc((wcslen(text) + 1) * sizeof(wchar_t)));
  wcscpy(copy, text);
  return Take(WQRES_ApplyProductName(copy));
}

constexpr uint32_t kTestCode = 0x807A1234;
const WQErrorTextRow kTable[] = {
    {kTestCode, 0x20003},
    {0x8007000Eu, 0x20001},
    {0, 0},
};

const char kSource[] =
    "$quote \"\n"
    "$set 2\n"
    "1 \"Plain text\"\n"
    "2 \"Value %ls and %d\"\n"
    "3 \"Code text with %ls\"\n"
    "4 \"#WQ#Saved by #PRODUCTNAME#\"\n"
    "5 \"caf\xc3\xa9\"\n"
    "7 \"#Wq#keeps #PRODUCTNAME#\"\n"
    "8 \"Narrow %s %d\"\n";

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override { WQRES_SetProductName(L"VYRPRO", 6); }
  void TearDown() override {
    WQRES_CloseCatalog();
    WQRES_SetProductName(nullptr, 0);
  }
  std::wstring Open() {
    std::string path = vyrtest::BuildCatalogue(dir_.path(), "test.mdb", kSource);
    EXPECT_EQ(WQRES_OpenCatalog(Wide(dir_.path()).c_str(), Wide(path).c_str(), kTable, nullptr), S_OK);
    return Wide(path);
  }
  vyrtest::TempDir dir_;
};

TEST_F(Catalogue, ClosedCatalogueGivesPlaceholders) {
  EXPECT_FALSE(WQRES_IsCatalogOpen());
  EXPECT_EQ(Take(WQRES_LoadString(393653)), L"[RESID393653]");
  EXPECT_EQ(Take(WQRES_FormatString(0x20002, L"x", 5)), L"[RESID131074]");
  char* narrow = WQRES_LoadStringA(0x20001);
  EXPECT_STREQ(narrow, "[RESID131073]");
  WQRES_FreeStringA(narrow);
  EXPECT_EQ(Take(WQRES_FormatErrorMessage(static_cast<HRESULT>(0x80040154), nullptr)),
            L"Error 0x80040154");
  EXPECT_EQ(Take(WQRES_FormatErrorMessage(static_cast<HRESULT>(0x80040154), L"0x%08X")),
            L"0x80040154");
}

TEST_F(Catalogue, ProductNameRule) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"#wq#", L""},
      {L"#WQ#Saved by #PRODUCTNAME#", L"Saved by VYRPRO"},
      {L"#Wq#Saved by #PRODUCTNAME#", L"#Wq#Saved by #PRODUCTNAME#"},
      {L"Saved by #PRODUCTNAME#", L"Saved by #PRODUCTNAME#"},
      {L"#wq#a#b#PRODUCTNAME#c#", L"a#bVYRPROc#"},
      {L"#wq##PRODUCTNAME##PRODUCTNAME#", L"VYRPROVYRPRO"},
      {L"#wq#abcdefghijkl", L"abcdefghijkl"},
      {L"#wq#x", L"x"},
      {L"#wq#PRODUCTNAME#", L"PRODUCTNAME#"},
      {L"#w", L"#w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Apply(c.in), c.out);
  }
  // A name of 6 characters is written in place.
  wchar_t* text = static_cast<wchar_t*>(malloc(64 * sizeof(wchar_t)));
  wcscpy(text, L"#wq##PRODUCTNAME# and #PRODUCTNAME#");
  wchar_t* result = WQRES_ApplyProductName(text);
  EXPECT_EQ(result, text);
  EXPECT_EQ(Take(result), L"VYRPRO and VYRPRO");

  // A longer name needs a larger buffer; the inserted name is not scanned.
  static const wchar_t kLong[] = L"#PRODUCTNAME#-twenty";
  WQRES_SetProductName(kLong, 20);
  EXPECT_EQ(Apply(L"#wq##PRODUCTNAME#/#PRODUCTNAME#"), L"#PRODUCTNAME#-twenty/#PRODUCTNAME#-twenty");
  // Before a name is set the placeholder stays.
  WQRES_SetProductName(nullptr, 0);
  EXPECT_EQ(Apply(L"#wq##PRODUCTNAME#"), L"#PRODUCTNAME#");
}

TEST_F(Catalogue, TextsFromABuiltCatalogue) {
  Open();
  EXPECT_TRUE(WQRES_IsCatalogOpen());
  EXPECT_EQ(Take(WQRES_LoadString(0x20001)), L"Plain text");
  EXPECT_EQ(Take(WQRES_FormatString(0x20002, L"abc", 42)), L"Value abc and 42");
  EXPECT_EQ(Take(WQRES_LoadString(0x20004)), L"Saved by VYRPRO");
  EXPECT_EQ(Take(WQRES_LoadString(0x20005)), L"caf\u00e9");
  EXPECT_EQ(Take(WQRES_LoadString(0x20007)), L"#Wq#keeps #PRODUCTNAME#");
  EXPECT_EQ(Take(WQRES_LoadString(0x20099)), L"[RESID131225]");
  EXPECT_EQ(Take(WQRES_LoadString(0x10001)), L"[RESID65537]");

  // The narrow family hands out the entry's bytes as they are.
  char* narrow = WQRES_LoadStringA(0x20004);
  EXPECT_STREQ(narrow, "#WQ#Saved by #PRODUCTNAME#");
  WQRES_FreeStringA(narrow);
  narrow = WQRES_FormatStringA(0x20008, "n", 7);
  EXPECT_STREQ(narrow, "Narrow n 7");
  WQRES_FreeStringA(narrow);

  // Result codes: the table's text formatted with the arguments, else the
  // fallback formatted with the code.
  EXPECT_EQ(Take(WQRES_FormatErrorMessage(kTestCode, nullptr, L"detail")), L"Code text with detail");
  EXPECT_EQ(Take(WQRES_FormatErrorMessage(E_OUTOFMEMORY, nullptr)), L"Plain text");
  EXPECT_EQ(Take(WQRES_FormatErrorMessage(E_FAIL, L"Failed: %08X")), L"Failed: 80004005");
  EXPECT_EQ(Take(WQRES_FormatErrorMessage2(kTestCode)), L"Error 0x807A1234");

  // A second open keeps the open catalogue and its tables.
  EXPECT_EQ(WQRES_OpenCatalog(L"/other", L"/nonexistent.mdb", nullptr, nullptr), S_FALSE);
  EXPECT_EQ(Take(WQRES_FormatErrorMessage(E_OUTOFMEMORY, nullptr)), L"Plain text");

  // Closed again: placeholders, also for codes of the table.
  WQRES_CloseCatalog();
  EXPECT_EQ(Take(WQRES_LoadString(0x20001)), L"[RESID131073]");
  EXPECT_EQ(Take(WQRES_FormatErrorMessage(E_OUTOFMEMORY, nullptr)), L"[RESID131073]");
}

TEST_F(Catalogue, OpenFailures) {
  std::string missing = dir_.path() + "/missing.mdb";
  EXPECT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(missing).c_str(), kTable, nullptr), E_FILE_NOT_FOUND);
  EXPECT_FALSE(WQRES_IsCatalogOpen());
  // The file that could not be opened stays known after the layer closes.
  WQRES_CloseCatalog();
  ASSERT_NE(WQRES_GetUnopenedCatalogPath(), nullptr);
  EXPECT_EQ(std::string(WQRES_GetUnopenedCatalogPath()), missing);
  EXPECT_EQ(WQRES_OpenCatalog(nullptr, L"/x", kTable, nullptr), E_INVALIDARG);
  EXPECT_EQ(WQRES_GetUnopenedCatalogPath(), nullptr);
  wchar_t* folder = nullptr;
  EXPECT_EQ(WQRES_GetResourceFolder(&folder), E_INVALIDARG);  // before start-up
}

TEST_F(Catalogue, LanguageChoice) {
  struct Given {
    uint32_t in, out;
  } given[] = {{1031, 1031}, {1036, 1036}, {3082, 3082}, {2070, 2070}, {1032, 1033}, {0, 1033}};
  for (const auto& g : given) {
    uint32_t id = 0;
    EXPECT_EQ(WQRES_ChooseLanguage(1, g.in), S_OK);
    WQRES_GetLanguageId(&id);
    EXPECT_EQ(id, g.out) << g.in;
  }
  struct FromLang {
    const char* lang;
    uint32_t id;
  } fromLang[] = {{"fr_FR.UTF-8", 1036}, {"pt_BR.UTF-8", 2070}, {"de", 1031},   {"ko_KR", 1042},
                  {"nl_NL", 1043},       {"es_ES", 1034},       {"it_IT", 1040}, {"en_GB", 1033},
                  {"POSIX", 1033},       {"ja_JP.UTF-8", 1033}, {"FR_fr", 1033}, {nullptr, 1033}};
  for (const auto& f : fromLang) {
    if (f.lang != nullptr) {
      setenv("LANG", f.lang, 1);
    } else {
      unsetenv("LANG");
    }
    uint32_t id = 0;
    EXPECT_EQ(WQRES_ChooseLanguage(0, 1036), S_OK);
    WQRES_GetLanguageId(&id);
    EXPECT_EQ(id, f.id) << (f.lang ? f.lang : "(unset)");
  }
  // A reopen with an unknown language id takes 1033 even when the catalogue
  // cannot be opened.
  EXPECT_TRUE(FAILED(WQRES_ReopenCatalog(0, 0, L"vyr_pro", 1032, kTable)));
  uint32_t id = 0;
  WQRES_GetLanguageId(&id);
  EXPECT_EQ(id, 1033u);
}

TEST_F(Catalogue, CatalogueBesideTheProgram) {
  // Mode 0 looks beside the running program and names the resource folder
  // after it.
  WQRES_ChooseLanguage(1, 1036);
  HRESULT hr = WQRES_OpenLanguageCatalog(0, 0, nullptr, kTable, nullptr);
  EXPECT_EQ(hr, E_FILE_NOT_FOUND);
  wchar_t* folder = nullptr;
  ASSERT_EQ(WQRES_GetResourceFolder(&folder), S_OK);
  std::wstring expected = Wide(vyrtest::BinaryDir()) + L"/foundation/../Fic";
  EXPECT_EQ(std::wstring(folder), expected);
  free(folder);
  EXPECT_EQ(WQRES_OpenLanguageCatalog(2, 0, nullptr, kTable, nullptr), E_INVALIDARG);
}

TEST_F(Catalogue, UserLocaleId) {
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  setenv("LANG", "ja_JP.UTF-8", 1);
  EXPECT_EQ(WQLOC_GetUserLcid(), 1041u);
  setenv("LANG", "pt_PT.UTF-8", 1);
  EXPECT_EQ(WQLOC_GetUserLcid(), 1046u);
  setenv("LANG", "xx_XX", 1);
  EXPECT_EQ(WQLOC_GetUserLcid(), 1033u);
  unsetenv("LANG");
  EXPECT_EQ(WQLOC_GetUserLcid(), 0u);
}

TEST_F(Catalogue, ResourceFiles) {
  mkdir((dir_ / "ui").c_str(), 0755);
  vyrtest::WriteFile(dir_ / "ui/qt_de.qm", std::string("\x01\x00\x02qm", 5));
  vyrtest::WriteFile(dir_ / "ui/qt_fr.qm", "");
  Open();
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(WQRES_LoadResourceFile(4, &buffer, &size), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), std::string("\x01\x00\x02qm", 5));
  free(buffer);
  buffer = reinterpret_cast<uint8_t*>(1);
  ASSERT_EQ(WQRES_LoadResourceFile(6, &buffer, &size), S_OK);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(WQRES_LoadResourceFile(3, &buffer, &size), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQRES_LoadResourceFile(999, &buffer, &size), E_NOTFOUND);
}

TEST_F(Catalogue, SystemTableAgainstTheEnglishCatalogue) {
  std::string path = vyrtest::BuiltEnglishCatalogue();
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(path).c_str(), g_WQSystemErrorTexts, nullptr), S_OK);
  // Row 25 of set 1 is out of memory.
  std::wstring text = Take(WQRES_FormatErrorMessage(E_OUTOFMEMORY, nullptr));
  EXPECT_EQ(text, Take(WQRES_LoadString(0x10019)));
  EXPECT_EQ(text.find(L"[RESID"), std::wstring::npos);
  EXPECT_EQ(Take(WQRES_FormatErrorMessage(static_cast<HRESULT>(0x80040154), nullptr)),
            L"Error 0x80040154");
  // Every code of the table has its text, none is a placeholder.
  size_t rows = 0;
  size_t systemRows = 0;  // sets 18 and 19: errno, GLib file and storage codes
  for (const WQErrorTextRow* row = g_WQSystemErrorTexts; row->resId != 0; ++row, ++rows) {
    std::wstring message = Take(WQRES_FormatErrorMessage(static_cast<HRESULT>(row->code), nullptr));
    EXPECT_EQ(message.find(L"[RESID"), std::wstring::npos) << std::hex << row->code;
    EXPECT_NE(row->resId >> 16, 0u);
    systemRows += (row->resId >> 16) == 18 || (row->resId >> 16) == 19;
  }
  EXPECT_EQ(rows - systemRows, 449u + 64u);
  EXPECT_GT(systemRows, 0u);
}

}  // namespace

}  // namespace msgtext_test
