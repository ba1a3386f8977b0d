// An access-file folder that is a web store, through the built program in
// the sandbox: vyrcmd installs no request object, so cm says once that the
// store cannot be reached, finds the named access file in the cache folder
// all the same, fails for a name kept nowhere else, and makes no local
// folder of the address.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "msgcatalog.h"
#include "testenv.h"
#include "tooltest.h"

namespace web_store_folder_e2e_test {

namespace {

using vyrtest::Quote;

constexpr const char* kStore = "https://team.store.test/sites/af/Lib";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

class WebStoreFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tooltest::MakeSandboxFolders(root_.path(), &etc_, &share_, &home_));
    vyrtest::WriteFile(etc_ + "/record-protection.key", "00112233445566778899aabbccddeeff\n", 0600);
    vyrtest::WriteFile(etc_ + "/vyr_pro-policies.xml",
                       std::string("<?xml version=\"1.0\"?>\n<root><policies><policy id='AccessFilesLocation'><sz>") +
                           kStore + "</sz></policy></policies></root>\n");
    // The service's host suffix, in the machine registry the program reads.
    const std::wstring machine = Wide(etc_ + "/korvo.registry");
    const std::wstring user = Wide(root_ / "unused-user.registry");
    const std::wstring users = Wide(root_ / "unused-users.registry");
    ASSERT_EQ(WQREG_SetFilePaths(machine.c_str(), user.c_str(), users.c_str()), S_OK);
    ASSERT_EQ(WQREG_SetProductKeyPath(L"vyr_pro"), S_OK);
    WQRegKey key;
    WQREG_KeyInit(&key);
    ASSERT_EQ(WQREG_CreateKey(&key, WQREG_HKEY_MACHINE_PRODUCT, L"WebStore", KEY_ALL_ACCESS), S_OK);
    ASSERT_EQ(WQREG_SetString(&key, L"HostSuffix", L".store.test"), S_OK);
    WQREG_KeyRelease(&key);
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
  }

  static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

  void Run(const std::string& steps) {
    const std::string script = "cd " + Quote(root_.path()) + "\nV=" + Quote(vyrtest::VyrcmdPath()) +
                               "\nexport LANG=C.UTF-8 LC_ALL=C.UTF-8\n" + steps;
    vyrtest::WriteFile(root_ / "steps.sh", script);
    const vyrtest::ProcessResult r = vyrtest::RunSandboxed(etc_, share_, home_, {"/bin/sh", root_ / "steps.sh"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string Read(const std::string& name) { return vyrtest::ReadFile(root_ / name); }

  vyrtest::TempDir root_;
  std::string etc_, share_, home_;
};

TEST_F(WebStoreFolder, UnreachableStoreIsToldOnceAndTheCacheAnswers) {
  Run("$V cm -q -f other.yaf -l Other -p 'Helpdesk;a;Str0ng-Pass#2026;N' >other.out 2>other.err; echo $? >other.rc\n"
      "mkdir -p \"$HOME/.korvo/cache\" && chmod 755 \"$HOME/.korvo/cache\" && mv other.yaf \"$HOME/.korvo/cache/\"\n"
      "$V cm -q -f top.yaf -l Top -a other.yaf >top.out 2>top.err; echo $? >top.rc\n"
      "$V cm -q -f lost.yaf -l Lost -a missing.yaf >lost.out 2>lost.err; echo $? >lost.rc\n");
  ASSERT_EQ(Read("other.rc"), "0\n") << Read("other.err");
  const std::string warning = "Warning: the access-file folder " + std::string(kStore) + " is a web store";
  EXPECT_EQ(Count(Read("other.err"), warning), 0u) << "nothing was looked up";
  EXPECT_EQ(Read("top.rc"), "0\n") << Read("top.err");
  EXPECT_EQ(Count(Read("top.err"), warning), 1u) << Read("top.err");
  EXPECT_NE(Read("lost.rc"), "0\n");
  EXPECT_EQ(Count(Read("lost.err"), warning), 1u) << Read("lost.err");
  EXPECT_NE(Read("lost.err").find("missing.yaf"), std::string::npos) << Read("lost.err");
  struct stat st{};
  EXPECT_NE(stat((root_ / "https:").c_str(), &st), 0) << "the address became a local folder";
}

}  // namespace

}  // namespace web_store_folder_e2e_test
