// The product profile: this program's identity as other parts ask for it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "container/wqvyr.h"
#include "foundation/wqproduct.h"
#include "msgcatalog.h"
#include "testenv.h"
#include "tool/wqapp.h"

namespace profile_test {

namespace {

// Checks what the program answers about itself: its product code and version, its languages, its
// watermark hook and a table of fixed values. Most tests call the profile and product functions
// directly and compare the answers. The start-up test instead runs this same test binary again in
// a sandbox, with a filter that selects ProfileChild and an environment variable that lets it run,
// so that start-up begins in a fresh process. Texts handed out through out pointers belong to the
// test, which releases them with free.
TEST(Profile, ProductCodeIsThisProgramsAndParses) {
  wchar_t* code = WQAPP_BuildProductCode();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(std::wstring(code), L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}");
  uint32_t major = 0, minor = 0, build = 0;
  EXPECT_EQ(ParseProductVersion(code, &major, &minor, &build), S_OK);
  EXPECT_EQ(major, WQAPP_GetVersionMajor());
  EXPECT_EQ(minor, WQAPP_GetVersionMinor());
  EXPECT_EQ(build, 11u);

  uint32_t ofMajor = 0, ofMinor = 0, ofBuild = 0;
  EXPECT_EQ(WQPROD_GetVersionOf(code, &ofMajor, &ofMinor, &ofBuild), S_OK);
  EXPECT_EQ(ofMajor, major);
  EXPECT_EQ(ofMinor, minor);
  EXPECT_EQ(ofBuild, build);
  // The three out values are optional: with none wanted, the code is still accepted.
  EXPECT_EQ(WQPROD_GetVersionOf(code, nullptr, nullptr, nullptr), S_OK);

  // Each kind of text is made in two ways, from the product code and from the numbers parsed out
  // of it above, and both must agree.
  for (uint32_t kind : {0u, 3u, 4u, 7u}) {
    wchar_t* viaCode = nullptr;
    wchar_t* direct = nullptr;
    ASSERT_EQ(WQPROD_GetVersionTextOf(code, kind, &viaCode), S_OK);
    ASSERT_EQ(WQPROD_FormatVersion(major, minor, build, kind, &direct), S_OK);
    EXPECT_EQ(std::wstring(viaCode), std::wstring(direct)) << kind;
    free(viaCode);
    free(direct);
  }
  free(code);
}

TEST(Profile, LanguageCheckAndWatermark) {
  for (uint32_t id : {1031u, 1033u, 1034u, 1036u, 1040u, 1042u, 1043u, 2070u}) {
    EXPECT_EQ(WQAPP_IsSupportedLanguage(id), 1) << id;
  }
  // 1032 lies between the supported 1031 and 1033, so a range check would fail here. 3082 has the
  // same low ten bits as the supported 1034 (both 10), so the whole id must count.
  for (uint32_t id : {0u, 1032u, 1049u, 2052u, 3082u}) {
    EXPECT_EQ(WQAPP_IsSupportedLanguage(id), 0) << id;
  }
  // Starts as a non-null address, so a hook that returns S_OK without writing its out value fails
  // the null check.
  void* image = &image;
  EXPECT_EQ(WQAPP_GetDefaultWatermarkImage(&image), S_OK);
  EXPECT_EQ(image, nullptr);
}

// The program's start-up, as main runs it, inside a sandbox of its own:
// from then on a new watermark is asked of the profile first.
TEST(Profile, StartUpHandsTheWatermarkHookToTheContainer) {
  vyrtest::TempDir dir;
  const std::string etc = dir / "etc", share = dir / "share", home = dir / "home";
  // mkdir makes one level at a time, so share must come before share/vyr_pro.
  for (const std::string& d : {etc, share, share + "/vyr_pro", home}) {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  }
  vyrtest::WriteFile(share + "/vyr_pro/wqml0409.mdb", vyrtest::ReadFile(vyrtest::BuiltEnglishCatalogue()));
  char self[4096];
  // readlink writes no terminator: one byte is held back for it, and n must be known positive
  // before it serves as an index.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const vyrtest::ProcessResult child =
      vyrtest::RunSandboxed(etc, share, home, {self, "--gtest_filter=ProfileChild.StartUpInTheSandbox"}, "",
                            {"LANG=C.UTF-8", "VYR_PROFILE_CHILD=1"});
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  // Exit status 0 is not enough, since gtest also ends with 0 when the test is skipped or the
  // filter matches nothing.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

// The child half of the test above: runs only when it starts it.
TEST(ProfileChild, StartUpInTheSandbox) {
  // An unfiltered run of the binary reaches this test too, without the variable, and must not
  // start the program up in the shared process.
  if (getenv("VYR_PROFILE_CHILD") == nullptr) {
    GTEST_SKIP() << "started only by Profile.StartUpHandsTheWatermarkHookToTheContainer";
  }
  // Holds only while nothing in this process has started the program up, hence the separate child.
  EXPECT_EQ(WQVYR_GetDefaultWatermarkSource(), nullptr);
  wchar_t* edition = nullptr;
  wchar_t* product = nullptr;
  ASSERT_EQ(WQAPP_GetProductId(&edition), S_OK);
  ASSERT_EQ(WQAPP_GetProductName(&product), S_OK);
  EXPECT_EQ(WQAPP_Initialize(1, 0, edition, product, 0, 0, WQAPP_GetVersionMajor(), WQAPP_GetVersionMinor()), S_OK);
  EXPECT_EQ(WQVYR_GetDefaultWatermarkSource(), &WQAPP_GetDefaultWatermarkImage);
  WQAPP_Terminate();
  free(edition);
  free(product);
}

// Every answer of the profile and of the product queries that no caller in
// this program uses, as the family's other programs expect them.
TEST(Profile, FixedAnswersAndFurtherQueries) {
  const std::wstring X12 = L"X12";
  wchar_t* cleared = const_cast<wchar_t*>(L"left over");
  // Called ahead of the table, which has one row for the answer and another for what became of
  // cleared.
  const HRESULT clearingAnswer = WQPROD_FurtherQueryClearingOut(&cleared);
  const struct {
    const char* what;
    int64_t answer;
    int64_t expected;
  } cases[] = {
      {"fixed text is X12", WQAPP_GetFixedText() == X12, 1},
      {"fixed number 1", WQAPP_GetFixedNumber1(), 0},
      {"fixed number 2", WQAPP_GetFixedNumber2(), 1},
      {"fixed number 3", WQAPP_GetFixedNumber3(), 2},
      {"fixed number 4", WQAPP_GetFixedNumber4(), 1},
      {"fixed number 5", WQAPP_GetFixedNumber5(), 1114445},
      {"fixed number 6", WQAPP_GetFixedNumber6(), 0},
      {"not implemented 1", WQAPP_NotImplemented1(), E_NOTIMPL},
      {"not implemented 2", WQAPP_NotImplemented2(), E_NOTIMPL},
      {"not implemented 3", WQAPP_NotImplemented3(), E_NOTIMPL},
      {"not implemented 4", WQAPP_NotImplemented4(), E_NOTIMPL},
      {"not implemented 5", WQAPP_NotImplemented5(), E_NOTIMPL},
      {"build number", WQAPP_GetVersionBuild(), 11},
      {"further query 1", WQPROD_FurtherQuery1(), E_NOTIMPL},
      {"further query 2", WQPROD_FurtherQuery2(), E_NOTIMPL},
      {"further query without argument", WQPROD_FurtherQueryRefusingArgument(nullptr), E_NOTIMPL},
      {"further query with an argument", WQPROD_FurtherQueryRefusingArgument(&X12), E_INVALIDARG},
      {"further query clearing its out value", clearingAnswer, E_NOTIMPL},
      {"its out value is cleared", cleared == nullptr, 1},
      {"clearing without an out value", WQPROD_FurtherQueryClearingOut(nullptr), E_NOTIMPL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer, c.expected) << c.what;
  }

  // The company and web address hooks hand out new copies of what the
  // product queries answer.
  wchar_t* company = nullptr;
  ASSERT_EQ(WQAPP_GetCompanyName(&company), S_OK);
  EXPECT_EQ(std::wstring(company), L"KORVO");
  wchar_t* web = nullptr;
  wchar_t* queried = nullptr;
  ASSERT_EQ(WQAPP_GetWebAddress(&web), S_OK);
  ASSERT_EQ(WQPROD_GetWebAddress(nullptr, &queried), S_OK);
  // Different pointers show two separate allocations, which the separate calls to free below
  // depend on.
  EXPECT_NE(web, queried);
  EXPECT_EQ(std::wstring(web), std::wstring(queried));
  // rfind from position 0 can match at the very start only, so this tests a prefix.
  EXPECT_EQ(std::wstring(web).rfind(L"https://", 0), 0u) << web;
  free(company);
  free(web);
  free(queried);
}

}  // namespace

}  // namespace profile_test
