// Whole-file saves ended by SIGINT, SIGTERM or SIGHUP leave the folder as
// it was, and new files get the mode the umask gives them where there is no
// /proc to read the umask from.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/wqfile.h"
#include "foundation/wqstring.h"
#include "foundation/wqxml.h"
#include "registry_fixture.h"
#include "signalled_save.h"
#include "testenv.h"

namespace interrupted_save_test {

namespace {

std::wstring W(const std::string& s) { return regtest::Wide(s); }

struct Saver {
  const char* name;
  std::function<HRESULT(const std::string& folder)> save;
};

// Every way to save a whole file, each over a file there already or to a
// new one, in a folder holding "old", "old.xml" and "source".
std::vector<Saver> Savers(iWQXmlDoc* doc) {
  return {
      {"buffer over a file", [](const std::string& d) { return WQFILE_WriteBuffer(W(d + "/old").c_str(), "new", 3); }},
      {"new buffer", [](const std::string& d) { return WQFILE_WriteNewBuffer(W(d + "/new").c_str(), "new", 3); }},
      {"copy over a file",
       [](const std::string& d) { return WQFILE_Copy(W(d + "/source").c_str(), W(d + "/old").c_str(), 0); }},
      {"new copy", [](const std::string& d) { return WQFILE_Copy(W(d + "/source").c_str(), W(d + "/new").c_str(), 1); }},
      {"XML over a file", [doc](const std::string& d) { return doc->SaveFile(W(d + "/old.xml").c_str()); }},
      {"new XML file", [doc](const std::string& d) { return WQXML_SaveNewFile(doc, W(d + "/new.xml").c_str()); }},
  };
}

class InterruptedSave : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WQXML_CreateDocument(doc_.Put()), S_OK);
    WQBstr text = WQBSTR_AllocBytes("<r/>", 4);
    ASSERT_EQ(doc_->LoadMemory(text), S_OK);
    WQBSTR_Free(text);
    vyrtest::WriteFile(dir_ / "old", "old content", 0640);
    vyrtest::WriteFile(dir_ / "old.xml", "<old/>", 0640);
    vyrtest::WriteFile(dir_ / "source", "source bytes", 0666);
    ASSERT_EQ(chmod((dir_ / "source").c_str(), 0666), 0);
  }

  WQComPtr<iWQXmlDoc> doc_;
  vyrtest::TempDir dir_;
};

TEST_F(InterruptedSave, EachSignalLeavesTheFolderAsItWas) {
  const auto before = vyrtest::FolderAsItIs(dir_.path());
  for (const Saver& saver : Savers(doc_.Get())) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(saver.name) + ", signal " + std::to_string(signal));
      const int status = vyrtest::StatusOfASaveEndedBy(signal, [&] { saver.save(dir_.path()); });
      EXPECT_TRUE(vyrtest::EndedBy(status, signal)) << status;
      EXPECT_EQ(vyrtest::FolderAsItIs(dir_.path()), before);
    }
  }
}

// A signal the program ignores stays ignored: the save goes to its end.
TEST_F(InterruptedSave, AnIgnoredSignalLetsTheSaveEnd) {
  const int status = vyrtest::StatusOfASaveEndedBy(SIGHUP, [&] {
    signal(SIGHUP, SIG_IGN);
    _exit(WQFILE_WriteBuffer(W(dir_ / "old").c_str(), "new", 3) == S_OK ? 0 : 1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "old"), "new");
}

// Without /proc the umask still decides: in a private mount namespace with
// an empty tmpfs over /proc.
TEST_F(InterruptedSave, NewFilesTakeTheUmaskWithoutProc) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "covering /proc needs root";
  }
  const struct {
    mode_t umask;
    mode_t expected;
  } cases[] = {{077, 0600}, {027, 0640}, {0, 0666}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask));
    const std::string folder = dir_ / ("u" + std::to_string(round++));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    vyrtest::WriteFile(folder + "/source", "source bytes", 0666);
    ASSERT_EQ(chmod((folder + "/source").c_str(), 0666), 0);
    const pid_t child = vyrtest::ForkAlone();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/proc", "tmpfs", 0, "size=16k,mode=0555") != 0 || access("/proc/self/status", F_OK) == 0) {
        _exit(3);
      }
      umask(c.umask);
      int saved = 0;
      for (const Saver& saver : Savers(doc_.Get())) {
        saved += saver.save(folder) == S_OK;
        rename((folder + "/new").c_str(), (folder + "/new" + std::to_string(saved)).c_str());
      }
      saved += WQXML_SavePrivateFile(doc_.Get(), W(folder + "/private.xml").c_str()) == S_OK;
      _exit(saved == 7 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // New files (a copy no wider than its 0666 source) less the umask; a
    // private file 0600 whatever the umask.
    for (const char* name : {"old", "old.xml", "new2", "new4", "new.xml"}) {
      struct stat st {};
      ASSERT_EQ(stat((folder + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, c.expected) << name;
    }
    struct stat st {};
    ASSERT_EQ(stat((folder + "/private.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

using regtest::RegistryTest;

// With file locking and without, the registry's files are whole-file saves.
TEST_F(RegistryTest, ASignalMidSaveLeavesTheRegistryAsItWas) {
  for (const int locking : {1, 0}) {
    SCOPED_TRACE(locking);
    ASSERT_EQ(WQREG_SetFileLocking(locking), S_OK);
    {
      regtest::Key key;
      ASSERT_EQ(WQREG_CreateKey(key.get(), WQREG_HKEY_USER_PRODUCT, L"Settings", KEY_READ_WRITE), S_OK);
      ASSERT_EQ(WQREG_SetString(key.get(), L"Name", L"old"), S_OK);
    }
    const auto before = vyrtest::FolderAsItIs(dir_.path());
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      const int status = vyrtest::StatusOfASaveEndedBy(signal, [] {
        regtest::Key key;
        WQREG_OpenKey(key.get(), WQREG_HKEY_USER_PRODUCT, L"Settings", KEY_READ_WRITE);
        WQREG_SetString(key.get(), L"Name", L"new");
      });
      EXPECT_TRUE(vyrtest::EndedBy(status, signal)) << signal << ": " << status;
      EXPECT_EQ(vyrtest::FolderAsItIs(dir_.path()), before);
    }
  }
}

}  // namespace

}  // namespace interrupted_save_test
