// The per-user certificate-store folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pki/wqcertstores.h"
#include "testenv.h"

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode;
}

class CertStores : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HOME", home_.path().c_str(), 1); }
  void TearDown() override { WQPKI_FreeCertStoresPath(); }
  vyrtest::TempDir home_;
};

TEST_F(CertStores, CreatesPrivateFoldersOnceAndKeepsExistingOnes) {
  ASSERT_EQ(WQPKI_InitCertStores(L"$HOME/.korvo", L"vyr_pro"), S_OK);
  mode_t base = ModeOf(home_ / ".korvo");
  mode_t stores = ModeOf(home_ / ".korvo/certstores");
  EXPECT_TRUE(S_ISDIR(base));
  EXPECT_TRUE(S_ISDIR(stores));
  EXPECT_EQ(base & 0777, 0700u);
  EXPECT_EQ(stores & 0777, 0700u);
  // A second start finds them and leaves their content alone.
  vyrtest::WriteFile(home_ / ".korvo/certstores/keep", "x");
  ASSERT_EQ(WQPKI_InitCertStores(L"${HOME}/.korvo", nullptr), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(home_ / ".korvo/certstores/keep"), "x");
  // An existing base folder keeps its mode.
  chmod((home_ / ".korvo").c_str(), 0755);
  ASSERT_EQ(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr), S_OK);
  EXPECT_EQ(ModeOf(home_ / ".korvo") & 0777, 0755u);
}

TEST_F(CertStores, PlantedLinksAreNotFollowed) {
  vyrtest::TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (home_ / ".korvo").c_str()), 0);
  EXPECT_TRUE(FAILED(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr)));
  EXPECT_EQ(ModeOf(elsewhere / "certstores"), 0u);

  unlink((home_ / ".korvo").c_str());
  ASSERT_EQ(mkdir((home_ / ".korvo").c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (home_ / ".korvo/certstores").c_str()), 0);
  EXPECT_TRUE(FAILED(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr)));
  EXPECT_TRUE(S_ISLNK(ModeOf(home_ / ".korvo/certstores")));
}

TEST_F(CertStores, FailuresOfTheFolderTree) {
  // A file where the folder should be.
  ASSERT_EQ(mkdir((home_ / ".korvo").c_str(), 0700), 0);
  vyrtest::WriteFile(home_ / ".korvo/certstores", "file");
  EXPECT_TRUE(FAILED(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr)));
  // A base whose parent does not exist.
  EXPECT_EQ(WQPKI_InitCertStores(L"$HOME/missing/.korvo", nullptr), E_FILE_NOT_FOUND);
  EXPECT_EQ(ModeOf(home_ / "missing"), 0u);
  EXPECT_EQ(WQPKI_InitCertStores(nullptr, nullptr), E_INVALIDARG);
}

}  // namespace
