// Container options: the policy text with forced options, the user's
// registry values beneath it, setters under forced options, the policy text
// written back, and the watermark file check against digests python3 makes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "container/wqyfsopt.h"
#include "containertest.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "testenv.h"

namespace options_test {

namespace {

// These cases follow the container options record from its sources to its getters and back. A case
// sets the policy text as an override and user values in a registry file of its own, then reads
// both into o_, where forced policy options win over the user's. Setters, the text writer and the
// watermark check work on that same record. A read does not reset the record first: some fields
// keep their old value when no source supplies one, so the order of reads within a case matters.
constexpr uint32_t kVyrOptions = 200;
constexpr uint64_t kUser = WQREG_HKEY_USER_PRODUCT;

// rows_ is a member so that the table handed to WQPOL_Init lives on until WQPOL_Term in TearDown.
class ContainerOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed flag is cleared in a copy, which leaves the product's own table as it is. The flag
    // has to go before the policy text can be overridden.
    rows_.assign(WQPOL_ProductValueRows(), WQPOL_ProductValueRows() + kWQPolicyRowCount);
    rows_[kVyrOptions].flags &= ~kWQPolicyFixed;
    ASSERT_EQ(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                         rows_.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
    ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
    const std::wstring d = W(dir_.path());
    ASSERT_EQ(WQREG_SetFilePaths((d + L"/m.registry").c_str(), (d + L"/u.registry").c_str(),
                                 (d + L"/s.registry").c_str()),
              S_OK);
    // The value is copied before setenv, which may invalidate the pointer getenv returned. hadTmp_
    // keeps an unset variable apart from an empty one, so TearDown can restore either state.
    const char* tmp = getenv("TMP");
    savedTmp_ = tmp != nullptr ? tmp : "";
    hadTmp_ = tmp != nullptr;
    setenv("TMP", (dir_ / "tmp").c_str(), 1);
    WQOPT_InitContainerOptions(&o_);
  }
  // Undoes SetUp backwards: overrides are cleared and ended before the policies themselves are
  // shut down.
  void TearDown() override {
    WQOPT_FreeContainerOptions(&o_);
    if (hadTmp_) {
      setenv("TMP", savedTmp_.c_str(), 1);
    } else {
      unsetenv("TMP");
    }
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
    WQPOL_ClearOverrides();
    WQPOL_EndOverrides();
    WQPOL_Term();
  }

  static std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
  // Sets the complete text, in the form Name={Value=...;Forced=...} with semicolons between the
  // options.
  void Policy(const std::wstring& text) { ASSERT_EQ(WQPOL_SetOverrideString(kVyrOptions, text.c_str()), S_OK); }
  void User(const wchar_t* name, uint32_t value) {
    ASSERT_EQ(WQREG_WriteDwordAt(kUser, WQOPT_USER_KEY, name, value), S_OK);
  }
  // A failed read of any kind counts as no value.
  bool HasUser(const wchar_t* name) {
    uint32_t v = 0;
    return SUCCEEDED(WQREG_ReadDwordAt(kUser, WQOPT_USER_KEY, name, &v));
  }
  // Reads into the record as it stands. A case that wants the defaults back must free and
  // initialize o_ first.
  void Read() { WQOPT_ReadContainerOptions(&o_); }

  vyrtest::TempDir dir_;
  std::vector<WQPolicyValueRow> rows_;
  std::string savedTmp_;
  bool hadTmp_ = false;
  WQContainerOptions o_;
};

TEST_F(ContainerOptions, NothingSetGivesTheDefaultsAndTheTemporaryFolder) {
  Read();
  EXPECT_EQ(o_.loaded, 1u);
  EXPECT_EQ(WQOPT_GetOpenMode(&o_), 0u);
  EXPECT_EQ(WQOPT_GetNotifyUserOnReintegration(&o_), 0u) << "cleared by the read, not the initial 1";
  EXPECT_EQ(WQOPT_GetInactivityTimer(&o_, nullptr), 5u);
  ASSERT_NE(WQOPT_GetLocation(&o_), nullptr);
  // The folder was never created: an unforced location is only named by the read.
  EXPECT_EQ(std::wstring(WQOPT_GetLocation(&o_)), W(dir_ / "tmp"));
  // Walks down the sources of the location: TMP first, /tmp when that is unset, and then the
  // user's EditFolder, which comes before both.
  unsetenv("TMP");
  Read();
  EXPECT_STREQ(WQOPT_GetLocation(&o_), L"/tmp");
  ASSERT_EQ(WQREG_WriteStringAt(kUser, WQOPT_USER_KEY, L"EditFolder", L"/work/here"), S_OK);
  Read();
  EXPECT_STREQ(WQOPT_GetLocation(&o_), L"/work/here");
}

// The rows show that OpenOnly and ModifyOnly force themselves even with Forced=0 or N, that case
// and leading blanks do not matter, and that Opened counts as Open. For unforced rows the mode
// column is not compared, because the user's Modify, mode 2, is expected instead.
TEST_F(ContainerOptions, OpenModeWordsAndTheirForcedFlag) {
  struct Case {
    const wchar_t* value;
    const wchar_t* forced;
    uint32_t mode;
    uint32_t isForced;
  } cases[] = {
      {L"OpenOnly", L"0", 1, 1},  {L"openonly", L"N", 1, 1},   {L"Open", L"0", 0, 0},
      {L"Opened", L"Yes", 0, 1},  {L"ModifyOnly", L"0", 3, 1}, {L"  Modify", L"1", 2, 1},
      {L"Sideways", L"0", 0, 0},
  };
  for (const Case& c : cases) {
    Policy(std::wstring(L"OpenMode={Value=") + c.value + L";Forced=" + c.forced + L"}");
    User(L"EditFlags", 1);  // Modify, unless the policy forces the mode
    Read();
    const uint32_t want = c.isForced != 0 ? c.mode : 2;
    EXPECT_EQ(WQOPT_GetOpenMode(&o_), want) << c.value;
    EXPECT_EQ(WQOPT_IsOpenModeForced(&o_), c.isForced) << c.value;
    // An unforced option must leave the user's value stored, so both outcomes are checked.
    EXPECT_EQ(HasUser(L"EditFlags"), c.isForced == 0) << "a forced option's user value is deleted: " << c.value;
    WQPOL_ClearOverrides();
  }
}

TEST_F(ContainerOptions, PolicyValuesAndUserValuesBeneathThem) {
  // Covers the spellings the text allows: 0x10 is read as 16, yes and y as true, FALSE as false,
  // and the blanks before ab01 are dropped.
  Policy(L"InactivityTimer={Value=0x10;Forced=0};DisableWatermark={Value=yes;Forced=1};"
         L"DisableWorkFile={Value=FALSE};NotifyUserOfReintegration={Value=1;Forced=y};"
         L"Location={Value=Auto};WatermarkFile={Value=/srv/mark.png;Forced=1};WatermarkSha256={Value=  ab01}");
  User(L"DisableWatermark", 0);
  User(L"DisableInactivity", 7);
  User(L"CheckForUpdateAtLaunch", 1);
  Read();
  // Starts at 9, so a getter that does not write the flag cannot pass for either 0 or 1.
  uint32_t forced = 9;
  EXPECT_EQ(WQOPT_GetInactivityTimer(&o_, &forced), 16u);
  EXPECT_EQ(forced, 0u);
  EXPECT_EQ(WQOPT_GetDisableWatermark(&o_, &forced), 1u);
  EXPECT_EQ(forced, 1u);
  EXPECT_FALSE(HasUser(L"DisableWatermark")) << "deleted at every read while forced";
  EXPECT_EQ(WQOPT_GetDisableWorkFile(&o_, &forced), 0u);
  EXPECT_EQ(WQOPT_GetDisableInactivity(&o_, nullptr), 1u) << "user values are taken as booleans";
  EXPECT_EQ(WQOPT_GetCheckForUpdateAtLaunch(&o_), 1u);
  EXPECT_EQ(WQOPT_GetNotifyUserOnReintegration(&o_), 1u);
  EXPECT_EQ(WQOPT_IsNotifyUserOnReintegrationForced(&o_), 1u);
  EXPECT_STREQ(WQOPT_GetWatermarkFile(&o_), L"/srv/mark.png");
  EXPECT_EQ(WQOPT_IsWatermarkFileForced(&o_), 1u);
  EXPECT_STREQ(WQOPT_GetWatermarkSha256(&o_), L"ab01");
  EXPECT_EQ(std::wstring(WQOPT_GetLocation(&o_)), W(dir_ / "tmp")) << "an unforced location is replaced";

  // Out-of-range policy timers are ignored (the record keeps what it had);
  // a user's is taken as stored.
  WQPOL_ClearOverrides();
  Policy(L"InactivityTimer={Value=1000}");
  Read();
  // 16 is left over from the first read, as o_ was not initialized again and 1000 was ignored.
  EXPECT_EQ(WQOPT_GetInactivityTimer(&o_, nullptr), 16u);
  // Only a new record shows that the refused 1000 leads to the default 5 and not to some other
  // value.
  WQOPT_FreeContainerOptions(&o_);
  WQOPT_InitContainerOptions(&o_);
  Read();
  EXPECT_EQ(WQOPT_GetInactivityTimer(&o_, nullptr), 5u);
  User(L"InactivityTimer", 1000);
  Read();
  EXPECT_EQ(WQOPT_GetInactivityTimer(&o_, nullptr), 1000u);

  // A forced location is created and the user's folder dropped.
  WQPOL_ClearOverrides();
  // Two missing levels, so creating only the last folder would not be enough.
  const std::string forcedDir = dir_ / "forced/deep";
  Policy(L"Location={Value=" + W(forcedDir) + L";Forced=1}");
  ASSERT_EQ(WQREG_WriteStringAt(kUser, WQOPT_USER_KEY, L"EditFolder", L"/elsewhere"), S_OK);
  Read();
  EXPECT_EQ(std::wstring(WQOPT_GetLocation(&o_)), W(forcedDir));
  struct stat st {};
  EXPECT_TRUE(stat(forcedDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  // Null from the start, so the free below does nothing if the failed read leaves it untouched.
  wchar_t* folder = nullptr;
  EXPECT_TRUE(FAILED(WQREG_ReadStringAt(kUser, WQOPT_USER_KEY, L"EditFolder", &folder)));
  free(folder);
}

TEST_F(ContainerOptions, SettersWriteTheUserValueAndRespectForcedOptions) {
  Policy(L"DisableWatermark={Value=0;Forced=1};OpenMode={Value=ModifyOnly}");
  Read();
  // Under a forced option the setter answers S_FALSE and leaves the field at 0, yet still writes
  // the user value. The 5 is stored as 1, since the option is a boolean.
  EXPECT_EQ(WQOPT_SetDisableWatermark(&o_, 5), S_FALSE);
  EXPECT_EQ(WQOPT_GetDisableWatermark(&o_, nullptr), 0u);
  uint32_t stored = 0;
  ASSERT_EQ(WQREG_ReadDwordAt(kUser, WQOPT_USER_KEY, L"DisableWatermark", &stored), S_OK);
  EXPECT_EQ(stored, 1u);
  // ModifyOnly forces the mode without a Forced entry, so it stays at 3.
  EXPECT_EQ(WQOPT_SetOpenMode(&o_, 0), S_FALSE);
  EXPECT_EQ(WQOPT_GetOpenMode(&o_), 3u);

  // Sets neighbouring bits and leaves bit 0 clear, so that the later SetOpenMode can show it
  // touches nothing else: 0xF0 becomes 0xF1.
  User(L"EditFlags", 0xF0);
  EXPECT_EQ(WQOPT_SetDisableWorkFile(&o_, 1), S_OK);
  EXPECT_EQ(WQOPT_GetDisableWorkFile(&o_, nullptr), 1u);
  // The setter takes 1234, although the policy text is held to a smaller range.
  EXPECT_EQ(WQOPT_SetInactivityTimer(&o_, 1234), S_OK);
  EXPECT_EQ(WQOPT_GetInactivityTimer(&o_, nullptr), 1234u);
  EXPECT_EQ(WQOPT_SetLocation(&o_, L"/mine"), S_OK);
  EXPECT_STREQ(WQOPT_GetLocation(&o_), L"/mine");
  // Null empties the field but not the stored value; after the next Read the location is /mine
  // again.
  EXPECT_EQ(WQOPT_SetLocation(&o_, nullptr), S_OK);
  EXPECT_EQ(WQOPT_GetLocation(&o_), nullptr);
  // With the policy text gone nothing is forced, and the next Read lets SetOpenMode succeed.
  WQPOL_ClearOverrides();
  Read();
  EXPECT_EQ(WQOPT_SetOpenMode(&o_, 2), S_OK);
  ASSERT_EQ(WQREG_ReadDwordAt(kUser, WQOPT_USER_KEY, L"EditFlags", &stored), S_OK);
  EXPECT_EQ(stored, 0xF1u) << "only bit 0 changes";
  Read();
  EXPECT_EQ(WQOPT_GetOpenMode(&o_), 2u);
  EXPECT_EQ(WQOPT_GetDisableWorkFile(&o_, nullptr), 1u);
  EXPECT_STREQ(WQOPT_GetLocation(&o_), L"/mine");

  ASSERT_EQ(WQOPT_ResetUserOptions(&o_), S_OK);
  EXPECT_FALSE(HasUser(L"EditFlags"));
  // Unlike the work file option, the mode does fall back to 0 once its user value is gone.
  EXPECT_EQ(WQOPT_GetOpenMode(&o_), 0u);
  EXPECT_EQ(WQOPT_GetDisableWorkFile(&o_, nullptr), 1u) << "a missing value keeps the field";
}

// The text comes out in a normal form: only the options that were set appear, each with its Forced
// entry. OpenOnly gains Forced=1 because the word itself forces the mode.
TEST_F(ContainerOptions, PolicyTextWrittenBackReadsTheSame) {
  Policy(L"OpenMode={Value=OpenOnly};Location={Value=/srv/box;Forced=1};DisableWatermark={Value=1}");
  Read();
  wchar_t* text = nullptr;
  ASSERT_EQ(WQOPT_FormatPolicyText(&o_, &text), S_OK);
  EXPECT_STREQ(text, L"OpenMode={Value=OpenOnly;Forced=1};Location={Value=/srv/box;Forced=1};"
                     L"DisableWatermark={Value=1;Forced=0}");
  WQPOL_ClearOverrides();
  Policy(text);
  // Freed while the override is still to be read, so the round trip relies on the policy code
  // having its own copy.
  free(text);
  // A second record proves that the values come from the written text and are not left over in o_.
  WQContainerOptions again;
  WQOPT_InitContainerOptions(&again);
  WQOPT_ReadContainerOptions(&again);
  EXPECT_EQ(again.openMode, 1u);
  EXPECT_STREQ(again.location, L"/srv/box");
  EXPECT_EQ(again.disableWatermark, 1u);
  WQOPT_FreeContainerOptions(&again);
  // The modes with a word are 0 to 3, so 4 cannot be written as text.
  o_.openMode = 4;
  EXPECT_EQ(WQOPT_FormatPolicyText(&o_, &text), E_INTERNAL);
}

TEST_F(ContainerOptions, WatermarkFileCheckedAgainstItsDigest) {
  const std::string mark = dir_ / "mark.png";
  // The check compares digests and does not decode the picture, so any bytes will do. The hex
  // escape ends at the P, which is not a hex digit.
  vyrtest::WriteFile(mark, "\x89PNG not really an image");
  auto hexOf = [&](const char* hash) {
    vyrtest::ProcessResult r = vyrtest::RunProcess(
        {"/usr/bin/python3", "-c",
         "import hashlib,sys; print(hashlib." + std::string(hash) + "(open(sys.argv[1],'rb').read()).hexdigest())",
         mark});
    EXPECT_EQ(r.status, 0);
    // Cuts off the one newline that print puts after the digest.
    return W(r.out.substr(0, r.out.size() - 1));
  };
  const std::wstring sha256 = hexOf("sha256");
  const std::wstring sha512 = hexOf("sha512");
  std::wstring wrong = sha256;
  wrong[0] = wrong[0] == L'0' ? L'1' : L'0';
  // A file without any digest passes, but one with only a SHA-1 digest is refused rather than
  // treated as unchecked. In the last row the wrong SHA-256 does no harm because SHA-512 decides.
  struct Case {
    const char* what;
    std::wstring options;
    bool ok;
    HRESULT code;
  } cases[] = {
      {"no file", L"", false, static_cast<HRESULT>(0x807A0002u)},
      {"missing file", L"WatermarkFile={Value=" + W(dir_ / "none.png") + L"}", false, E_FILE_NOT_FOUND},
      {"no digest", L"WatermarkFile={Value=" + W(mark) + L"}", true, S_OK},
      {"SHA-1 only", L"WatermarkFile={Value=" + W(mark) + L"};WatermarkSha1={Value=00ff}", false,
       E_WQ_CRYPTO_MECH_INVALID},
      {"SHA-256", L"WatermarkFile={Value=" + W(mark) + L"};WatermarkSha256={Value=" + sha256 + L"}", true, S_OK},
      {"SHA-256 wrong", L"WatermarkFile={Value=" + W(mark) + L"};WatermarkSha256={Value=" + wrong + L"}", false,
       E_INVALID_DATA},
      {"SHA-512 wins over a wrong SHA-256",
       L"WatermarkFile={Value=" + W(mark) + L"};WatermarkSha256={Value=" + wrong + L"};WatermarkSha512={Value=" +
           sha512 + L"}",
       true, S_OK},
  };
  // o_ is carried over from row to row, so a row added here has to reckon with what earlier reads
  // left in it.
  for (const Case& c : cases) {
    WQPOL_ClearOverrides();
    if (!c.options.empty()) {
      Policy(c.options);
    }
    Read();
    // No row expects 1, so a code that was never written fails the comparison.
    HRESULT code = 1;
    EXPECT_EQ(WQOPT_CheckWatermarkFile(&o_, &code), c.ok) << c.what;
    EXPECT_EQ(code, c.code) << c.what;
  }

  WQBstr image = nullptr;
  // Begins as a non-null marker, so the null check below proves that the function wrote to it. The
  // marker is not a real string and must not be freed.
  WQBstr second = reinterpret_cast<WQBstr>(1);
  ASSERT_EQ(WQWM_LoadWatermarkImage(W(mark).c_str(), &image, &second), S_OK);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(image), WQBSTR_ByteLen(image)), vyrtest::ReadFile(mark));
  WQBSTR_Free(image);
  EXPECT_EQ(WQWM_LoadWatermarkImage(nullptr, &image, nullptr), E_INVALIDARG);
}

}  // namespace

}  // namespace options_test
