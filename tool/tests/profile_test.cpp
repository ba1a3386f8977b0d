// The product profile: this program's identity as other parts ask for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/wqproduct.h"
#include "tool/wqapp.h"

namespace profile_test {

namespace {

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
  EXPECT_EQ(WQPROD_GetVersionOf(code, nullptr, nullptr, nullptr), S_OK);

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
  for (uint32_t id : {0u, 1032u, 1049u, 2052u, 3082u}) {
    EXPECT_EQ(WQAPP_IsSupportedLanguage(id), 0) << id;
  }
  void* image = &image;
  EXPECT_EQ(WQAPP_GetDefaultWatermarkImage(&image), S_OK);
  EXPECT_EQ(image, nullptr);
}

}  // namespace

}  // namespace profile_test
