// The runtime layer's start-up: its order, the user's folder and registry
// paths, and the roll-back of a half start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/wqmsgtext.h"
#include "foundation/wqproduct.h"
#include "foundation/wqresult.h"
#include "foundation/wqsys.h"
#include "msgcatalog.h"
#include "testenv.h"

namespace layer_startup_test {

namespace {

// The calls to the policy layer in order, each with the state of the other parts at that moment.
// Start empties it, so the entries belong to the latest start.
std::vector<std::string> g_calls;
std::wstring g_machinePath, g_userPath, g_subFolder;

// Stands in for the policy layer's start. It notes whether the catalogue is open and the product
// code is set, which lets the tests check the order of steps from the log alone.
HRESULT FakePolicyInit(const wchar_t* machine, const wchar_t* user, const wchar_t* sub, const void*, const void*,
                       uint32_t count, const void*) {
  g_calls.push_back(std::string("policies-up catalogue=") + (WQRES_IsCatalogOpen() ? "open" : "closed") +
                    " product=" + (WQPROD_GetProductCode() != nullptr ? "kept" : "none") +
                    " count=" + std::to_string(count));
  // Copied for checks made after the call; null becomes empty, since a wstring cannot be built
  // from a null pointer.
  g_machinePath = machine != nullptr ? machine : L"";
  g_userPath = user != nullptr ? user : L"";
  g_subFolder = sub != nullptr ? sub : L"";
  // The full start must still return S_OK, so the layer may neither compare with S_OK nor pass
  // this value on.
  return S_FALSE;  // counts as success
}

void FakePolicyTerm() {
  g_calls.push_back(std::string("policies-down catalogue=") + (WQRES_IsCatalogOpen() ? "open" : "closed"));
}

// The 256 reappears as "count=256" in the log, showing that the arguments are handed through.
const WQSysPolicyArgs kPolicies = {FakePolicyInit, FakePolicyTerm, nullptr, nullptr, 256, nullptr};

// Gives the permission bits in octal, such as "755", or "absent" when the folder cannot be
// examined.
std::string UserFolderMode(const std::string& home) {
  struct stat st;
  if (stat((home + "/.korvo").c_str(), &st) != 0) {
    return "absent";
  }
  char text[8];
  snprintf(text, sizeof text, "%o", st.st_mode & 0777);
  return text;
}

// Starts the layer with fixed paths, leaving flags and edition to the test. The $HOME$ mark
// reaches the policy layer unexpanded.
HRESULT Start(uint32_t flags, const wchar_t* edition) {
  g_calls.clear();
  return WQSYS_InitLayer(1, flags, edition, 1, 1033, g_WQSystemErrorTexts, L"/etc/korvo/vyr_pro-policies.xml",
                         L"$HOME$/.korvo/vyr_pro-userpolicies.xml", L"vyr_pro", &kPolicies);
}

TEST(SystemInfo, SmallServices) {
  // The character codes are added up: 65 + 66 = 131. An empty name gives 1, not 0. With a format
  // the finished text counts, here "A1".
  EXPECT_EQ(WQSTR_NameChecksum(L"AB"), 131u);
  EXPECT_EQ(WQSTR_NameChecksum(L""), 1u);
  EXPECT_EQ(WQSTR_NameChecksum(L"%ls%d", L"A", 1), 65u + 49u);
  unsetenv("VYR_P6_UNSET_VARIABLE");
  // Starts as a bogus non-null pointer, to prove that a failed lookup sets it to null.
  wchar_t* value = reinterpret_cast<wchar_t*>(1);
  EXPECT_EQ(WQENV_GetVariable("VYR_P6_UNSET_VARIABLE", &value), static_cast<HRESULT>(0x800700CB));
  EXPECT_EQ(value, nullptr);
  setenv("VYR_P6_SET_VARIABLE", "v", 1);
  ASSERT_EQ(WQENV_GetVariable("VYR_P6_SET_VARIABLE", &value), S_OK);
  EXPECT_STREQ(value, L"v");
  free(value);
  const WQFileTime noon = 0x01DB4E4F0A2B8000ull;  // some day in 2024, local time of the run
  // Both results are copied into strings straight away, so a buffer shared between calls could not
  // spoil the comparison. The texts are compared with each other because the time zone varies.
  std::wstring plain = WQTIME_FormatStatic(&noon, 0);
  std::wstring angled = WQTIME_FormatStatic(&noon, 1);
  EXPECT_EQ(angled, L"<" + plain + L">");
  const WQFileTime beforeEpoch = 1;
  EXPECT_STREQ(WQTIME_FormatStatic(&beforeEpoch, 0), L"<Time read error>");
  struct {
    const char* session;
    uint32_t kind;
  } desktops[] = {{"kde-plasma", 1}, {"gnome", 0}, {"xfce", 3}, {"twm", 4}, {"other", 5}, {nullptr, 5}};
  // A null session removes the variable, which must give the same kind as an unknown name, 5.
  for (const auto& d : desktops) {
    if (d.session != nullptr) {
      setenv("DESKTOP_SESSION", d.session, 1);
    } else {
      unsetenv("DESKTOP_SESSION");
    }
    EXPECT_EQ(WQSYS_GetDesktopKind(), d.kind);
  }
}

// A catalogue that cannot be opened fails the start-up after the policy
// layer came up, and everything is undone.
TEST(LayerStartup, MissingCatalogueRollsBack) {
  vyrtest::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  // Fixes the mask so that the folder's mode checked below does not depend on the calling shell.
  umask(022);
  HRESULT hr = Start(0, L"vyr_p6_no_such_edition");
  EXPECT_TRUE(FAILED(hr));
  // The product code is set before the policies start, the catalogue is not yet open, and the
  // failure stops the policies again.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"policies-up catalogue=closed product=kept count=256",
                                               "policies-down catalogue=closed"}));
  EXPECT_EQ(g_machinePath, L"/etc/korvo/vyr_pro-policies.xml");
  EXPECT_EQ(g_userPath, L"$HOME$/.korvo/vyr_pro-userpolicies.xml");
  EXPECT_EQ(g_subFolder, L"vyr_pro");
  EXPECT_EQ(WQPROD_GetProductCode(), nullptr);
  EXPECT_EQ(WQSYS_GetEditionId(), nullptr);
  EXPECT_EQ(WQSYS_GetUserRegistryPath(), nullptr);
  EXPECT_FALSE(WQRES_IsCatalogOpen());
  wchar_t* doc = nullptr;
  EXPECT_EQ(WQSYS_GetDocFolder(&doc), E_NOT_INITIALIZED);
  // The roll-back clears the state in the process, but the user's folder created on the way stays
  // on disk.
  EXPECT_EQ(UserFolderMode(home.path()), "755");
}

TEST(LayerStartup, FlagsSkipSteps) {
  vyrtest::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  struct {
    uint32_t flags;
    // Two calls are one start and one stop; with policies switched off neither happens.
    size_t policyCalls;
    std::string folder;
  } cases[] = {
      {WQSYS_NO_USER_FOLDER, 2, "absent"},
      {WQSYS_NO_POLICIES | WQSYS_NO_USER_FOLDER, 0, "absent"},
      {WQSYS_NO_REGISTRY_FILES, 2, "absent"},
  };
  // The cases share one home folder, so a folder made by one would show up in those after it.
  for (const auto& c : cases) {
    EXPECT_TRUE(FAILED(Start(c.flags, L"vyr_p6_no_such_edition")));
    EXPECT_EQ(g_calls.size(), c.policyCalls) << c.flags;
    EXPECT_EQ(UserFolderMode(home.path()), c.folder) << c.flags;
  }
}

// The whole start in a private mount namespace where the catalogue is
// installed; the test program runs itself there.
TEST(LayerStartup, FullStartAndStop) {
  // The test plays two parts. With this variable set it is the inner run and does the real checks;
  // otherwise it prepares the folders and starts itself again.
  if (getenv("VYR_LAYER_IN_SANDBOX") != nullptr) {
    ASSERT_EQ(Start(0, L"vyr_pro"), S_OK);
    EXPECT_TRUE(WQRES_IsCatalogOpen());
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_STREQ(WQPROD_GetProductCode(), L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}");
    EXPECT_STREQ(WQSYS_GetEditionId(), L"vyr_pro");
    EXPECT_STREQ(WQSYS_GetMachineRegistryPath(), L"/etc/korvo/korvo.registry");
    EXPECT_STREQ(WQSYS_GetUsersRegistryPath(), L"/etc/korvo/users.registry");
    std::string home = getenv("HOME");
    // Widens the path byte by byte, which is right for plain ASCII paths.
    EXPECT_EQ(std::wstring(WQSYS_GetUserRegistryPath()),
              std::wstring(home.begin(), home.end()) + L"/.korvo/korvo.registry");
    wchar_t* doc = nullptr;
    ASSERT_EQ(WQSYS_GetDocFolder(&doc), S_OK);
    EXPECT_STREQ(doc, L"/usr/share/doc/vyr_pro");
    free(doc);
    WQSYS_TermLayer();
    EXPECT_EQ(g_calls.back(), "policies-down catalogue=open");  // policies stop before the catalogue
    EXPECT_FALSE(WQRES_IsCatalogOpen());
    EXPECT_EQ(WQPROD_GetProductCode(), nullptr);
    return;
  }
  vyrtest::TempDir etc, share, home;
  ASSERT_EQ(mkdir((share / "vyr_pro").c_str(), 0755), 0);
  // The catalogue goes into a folder named after the edition that the inner run passes to Start.
  vyrtest::WriteFile(share / "vyr_pro/wqml0409.mdb", vyrtest::ReadFile(vyrtest::BuiltEnglishCatalogue()));
  char self[4096];
  // readlink adds no NUL, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // The filter picks this very test, and the variable keeps the inner run from starting another.
  vyrtest::ProcessResult run = vyrtest::RunSandboxed(etc.path(), share.path(), home.path(),
                                                     {self, "--gtest_filter=LayerStartup.FullStartAndStop"}, "",
                                                     {"VYR_LAYER_IN_SANDBOX=1"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // A filter that matches nothing can also end with status 0, so the line reporting one passed
  // test is required too.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

}  // namespace

}  // namespace layer_startup_test
