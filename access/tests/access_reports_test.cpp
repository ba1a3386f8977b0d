// Texts about accesses from the English catalogue: one access described on
// several lines or one, and the report of what changed between two
// collections.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "access/wqaccstatus.h"
#include "access/wqwrap.h"
#include "foundation/wqcom.h"
#include "foundation/wqguid.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqsys.h"
#include "msgcatalog.h"

namespace access_reports_test {

namespace {

// Compares whole strings, so a changed word, separator or order in the produced texts fails a
// test. The fixture opens the English catalogue before its tests and closes it afterwards, while
// the appending test runs without it. Rows of plain values are turned into collections or
// descriptions, passed to the library and checked against literal text. Times and ids in the
// expected strings come from the library's own formatters, so only the text around them is pinned.
// Texts handed out by the library are owned by the test and released with free.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Copies the text and frees it, so the caller's pointer is dead afterwards. A null turns into
// "(null)", which keeps a missing text apart from an empty one in comparisons.
std::wstring Take(wchar_t* text) {
  std::wstring s = text != nullptr ? text : L"(null)";
  free(text);
  return s;
}

std::wstring TimeText(WQFileTime time) {
  wchar_t* text = nullptr;
  EXPECT_EQ(WQTIME_FormatDateTime(&time, &text), S_OK);
  return Take(text);
}

struct Access {
  uint32_t type;
  uint32_t flags;
  uint8_t id;
  std::wstring label;
};

// Suits password and certificate rows only, because every type other than password goes through
// the RSA interface. Just the first id byte is set; the zeroed record supplies the other fifteen.
WQComPtr<iCtlWrappings> Collection(const std::vector<Access>& accesses) {
  WQComPtr<iCtlWrappings> wrappings;
  EXPECT_EQ(WQACC_CreateWrappings(wrappings.Put()), S_OK);
  for (const Access& a : accesses) {
    WQComPtr<iCtlWrapping> wrapping;
    EXPECT_EQ(wrappings->CreateWrapping(a.type, wrapping.Put()), S_OK);
    WQBstr label = WQBSTR_Alloc(a.label.c_str());
    if (a.type == WQACC_TYPE_PASSWORD) {
      WQPwdAccessRecord r{};
      r.label = label;
      r.id[0] = a.id;
      r.flags = a.flags;
      WQComPtr<iCtlWrappingPwd> pwd;
      EXPECT_EQ(wrapping->QueryInterface(IID_iCtlWrappingPwd, pwd.PutVoid()), S_OK);
      EXPECT_EQ(pwd->SetFromRecord(&r), S_OK);
    } else {
      WQRsaAccessRecord r{};
      r.label = label;
      r.id[0] = a.id;
      r.flags = a.flags;
      WQComPtr<iCtlWrappingRSA> rsa;
      EXPECT_EQ(wrapping->QueryInterface(IID_iCtlWrappingRSA, rsa.PutVoid()), S_OK);
      EXPECT_EQ(rsa->SetFromRecord(&r), S_OK);
    }
    // The label is freed while the wrapping lives on, so the wrapping must hold its own copy for
    // the reports to name it later.
    WQBSTR_Free(label);
    EXPECT_EQ(wrappings->Add(wrapping.Get()), S_OK);
  }
  return wrappings;
}

class AccessReports : public ::testing::Test {
 protected:
  void SetUp() override {
    setlocale(LC_ALL, "C.UTF-8");
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(vyrtest::BuiltEnglishCatalogue()).c_str(), g_WQSystemErrorTexts,
                                nullptr),
              S_OK);
  }
  // GoogleTest also runs this after a fatal failure in SetUp, so closing can follow an opening
  // that failed.
  void TearDown() override { WQRES_CloseCatalog(); }
};

TEST_F(AccessReports, OneAccessDescribed) {
  constexpr WQFileTime kCreated = 0x01D9000000000000ull;
  constexpr WQFileTime kModified = 0x01DA000000000000ull;
  uint8_t id[16];
  // Gives the bytes 0x00, 0x11 and so on up to 0xFF; 0x11 * 15 is 255, which still fits one byte.
  for (uint8_t i = 0; i < 16; ++i) {
    id[i] = static_cast<uint8_t>(0x11 * i);
  }
  GUID guid;
  memcpy(&guid, id, 16);
  const std::wstring guidText = WQGUID_ToStaticText(&guid);

  struct Case {
    const char* what;
    uint32_t kind, flags;
    const wchar_t* fileName;
    WQFileTime created, modified;
    uint32_t oneLine;
    std::wstring expected;
  };
  const std::wstring nl = L"\n      ";
  // The flag words follow a fixed order, not the bit order of the value. 0x06 and 0x73 share only
  // bit 0x02, and their texts share only "administrator", which leaves "mandatory" for 0x04. 0x80
  // alone reads as "none". An unrecorded time drops its part, and so does a modification time
  // equal to the creation time.
  const Case cases[] = {
      {"password, all lines", WQACC_TYPE_PASSWORD, 0x06, nullptr, kCreated, kModified, 0,
       L"Access: desk" + nl + L"password access" + nl + L"Id: " + guidText + nl + L"Flags: mandatory administrator" +
           nl + L"Created: " + TimeText(kCreated) + nl + L"Modified: " + TimeText(kModified)},
      {"flag words in their order", WQACC_TYPE_CERTIFICATE, 0x73, nullptr, WQACC_UNRECORDED_TIME,
       WQACC_UNRECORDED_TIME, 1,
       L"Access: desk, certificate access, Id: " + guidText +
           L", Flags: recovery administrator not listed marked SOS only"},
      {"access file, unchanged since creation", WQACC_TYPE_INDIRECT, 0x80, L"other.yaf", kCreated, kCreated, 1,
       L"Access: desk, access-file access, Id: " + guidText + L", Flags: none, Access file: other.yaf, Created: " +
           TimeText(kCreated)},
      {"unknown kind", 9, 0, nullptr, WQACC_UNRECORDED_TIME, kModified, 1,
       L"Access: desk, access of an unknown kind, Id: " + guidText + L", Flags: none, Modified: " +
           TimeText(kModified)},
  };
  for (const Case& c : cases) {
    WQAccessDescription d{};
    d.kind = c.kind;
    d.label = WQBSTR_Alloc(L"desk");
    memcpy(d.id, id, 16);
    d.flags = c.flags;
    d.accessFileName = c.fileName != nullptr ? WQBSTR_Alloc(c.fileName) : nullptr;
    d.creationTime = c.created;
    d.modificationTime = c.modified;
    wchar_t* text = nullptr;
    EXPECT_EQ(WQACC_FormatAccessDescription(&d, &text, c.oneLine), S_OK) << c.what;
    EXPECT_EQ(Take(text), c.expected) << c.what;
    WQACC_ClearAccessRecord(&d);
  }
}

TEST_F(AccessReports, ChangesBetweenCollections) {
  constexpr uint32_t kPwd = WQACC_TYPE_PASSWORD;
  constexpr uint32_t kCert = WQACC_TYPE_CERTIFICATE;
  // Accesses are paired by id: 1 exists only here, 3 and 4 only in the second collection, 2 swaps
  // administrator for recovery, and 5 is the same in both and must stay out of the report.
  WQComPtr<iCtlWrappings> before = Collection({{kPwd, 0, 1, L"one"}, {kCert, WQACC_FLAG_ADMIN, 2, L"two"},
                                               {kPwd, WQACC_FLAG_RECOVERY, 5, L"five"}});
  WQComPtr<iCtlWrappings> after = Collection({{kCert, WQACC_FLAG_RECOVERY, 2, L"two"}, {kPwd, 0, 3, L"three"},
                                              {kPwd, WQACC_FLAG_ADMIN, 4, L"four"},
                                              {kPwd, WQACC_FLAG_RECOVERY, 5, L"five"}});
  wchar_t* report = nullptr;
  ASSERT_EQ(WQACC_DescribeAccessChanges(before.Get(), after.Get(), &report), S_OK);
  EXPECT_EQ(Take(report),
            L"These accesses were added:\n  three\n  four\n"
            L"One access was removed:\n  one\n"
            L"No longer an administrator access: two\nNow a recovery access: two\n");
  // Swapping the arguments turns additions into removals, and the headings change between singular
  // and plural with the number of labels under them.
  ASSERT_EQ(WQACC_DescribeAccessChanges(after.Get(), before.Get(), &report), S_OK);
  EXPECT_EQ(Take(report),
            L"One access was added:\n  one\n"
            L"These accesses were removed:\n  three\n  four\n"
            L"Now an administrator access: two\nNo longer a recovery access: two\n");
  ASSERT_EQ(WQACC_DescribeAccessChanges(after.Get(), after.Get(), &report), S_OK);
  // No difference must give an empty text, not a null; Take would otherwise show the null as
  // "(null)".
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(Take(report), L"");
}

TEST(AccessText, Append) {
  struct Case {
    const wchar_t* first;
    const wchar_t* second;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"ab", L"cd", L"abcd"}, {L"ab", L"", L"ab"}, {L"ab", nullptr, L"ab"}, {nullptr, L"cd", L"cd"},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The first text must come from the heap because the call takes it over: only the result is
    // freed below, even when a null second text leaves the wording unchanged.
    wchar_t* first = c.first != nullptr ? wcsdup(c.first) : nullptr;
    wchar_t* joined = WQACC_AppendText(first, c.second);
    if (c.expected == nullptr) {
      EXPECT_EQ(joined, nullptr);
    } else {
      ASSERT_NE(joined, nullptr);
      EXPECT_STREQ(joined, c.expected);
    }
    free(joined);
  }
}

}  // namespace

}  // namespace access_reports_test
