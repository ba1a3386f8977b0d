// Saves to names another local user prepared: their links on the way, their
// nodes at the target, folders in which they rename names, and FIFOs they
// open and never read. Run as root, with nobody (65534) as the other user.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "foundation/wqconv.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "foundation/wqfilelock.h"
#include "foundation/wqsavepath.h"
#include "foundation/wqxml.h"
#include "testenv.h"

namespace save_target_test {

namespace {

constexpr uid_t kOther = 65534;  // nobody
constexpr uid_t kThird = 65533;

std::wstring W(const std::string& s) {
  wchar_t* wide = nullptr;
  EXPECT_EQ(WQSTR_LocaleToWide(s.c_str(), &wide), S_OK) << s;
  std::wstring copy = wide ? wide : L"";
  free(wide);
  return copy;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The savers a user's named output goes through.
struct Saver {
  const char* name;
  std::function<HRESULT(const std::string& target)> save;
};

class SaveTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "a second user's links, nodes and folders need root";
    }
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(WQXML_CreateDocument(doc_.Put()), S_OK);
    WQBstr text = WQBSTR_AllocBytes("<r/>", 4);
    ASSERT_EQ(doc_->LoadMemory(text), S_OK);
    WQBSTR_Free(text);
    vyrtest::WriteFile(P("source"), "copied bytes");
  }

  std::string P(const std::string& name) const { return dir_ / name; }

  // A folder of the given mode and owner.
  std::string Folder(const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = P(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  std::vector<Saver> Savers() {
    return {
        {"WriteBuffer", [](const std::string& t) { return WQFILE_WriteBuffer(W(t).c_str(), "written", 7); }},
        {"Copy", [this](const std::string& t) { return WQFILE_Copy(W(P("source")).c_str(), W(t).c_str(), 0); }},
        {"XML save", [this](const std::string& t) { return doc_->SaveFile(W(t).c_str()); }},
    };
  }

  vyrtest::TempDir dir_;
  WQComPtr<iWQXmlDoc> doc_;
};

// A link at the target (which the XML save follows) or on the way to it
// (a folder named through a link, which every save follows) is followed
// only when it is root's; another user's is refused, whoever owns the
// folder it lies in, and nothing is written or created where it points.
TEST_F(SaveTarget, LinksAreFollowedOnlyWhenTheyAreTheCallers) {
  const std::string vault = Folder("vault", 0700, 0);
  struct FolderCase {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  const FolderCase folders[] = {
      {"own", 0755, 0}, {"sticky", 01777, 0}, {"open", 0777, 0}, {"theirs", 0755, kOther}};
  int made = 0;
  for (const Saver& saver : Savers()) {
    for (const FolderCase& f : folders) {
      for (const uid_t linkOwner : {uid_t{0}, kOther}) {
        for (const bool onTheWay : {false, true}) {
          if (!onTheWay && std::string(saver.name) != "XML save") {
            continue;  // the others refuse any link at the target
          }
          for (const bool dangling : {false, true}) {
            const std::string tag = std::to_string(made++);
            SCOPED_TRACE(std::string(saver.name) + ", folder " + f.name + ", link of " + std::to_string(linkOwner) +
                         (onTheWay ? ", on the way" : ", at the target") + (dangling ? ", dangling" : ""));
            const std::string folder = Folder("f" + tag, f.mode, f.owner);
            const std::string inVault = vault + "/" + (onTheWay ? "d" : "v") + tag;
            if (onTheWay) {
              ASSERT_EQ(mkdir(inVault.c_str(), 0700), 0);
            }
            const std::string written = onTheWay ? inVault + "/out" : inVault;
            if (!dangling) {
              vyrtest::WriteFile(written, "secret", 0600);
            }
            const std::string link = folder + "/link";
            ASSERT_EQ(symlink(inVault.c_str(), link.c_str()), 0);
            ASSERT_EQ(lchown(link.c_str(), linkOwner, linkOwner), 0);

            const HRESULT hr = saver.save(onTheWay ? link + "/out" : link);

            if (linkOwner == 0) {
              EXPECT_EQ(hr, S_OK);
              EXPECT_NE(vyrtest::ReadFile(written), "secret");
              EXPECT_TRUE(S_ISLNK(Lstat(link).st_mode));
            } else {
              EXPECT_EQ(hr, E_NOT_PERMITTED);
              if (dangling) {
                EXPECT_FALSE(Exists(written));
              } else {
                EXPECT_EQ(vyrtest::ReadFile(written), "secret");
              }
            }
          }
        }
      }
    }
  }
}

// A FIFO, device or file of another user at the target, in a folder
// another user may write, is refused before it is opened; in root's own
// folder it takes the save as before. Root's own nodes take it anywhere,
// but a file replaced through a rename only where no other user may rename
// in the folder.
TEST_F(SaveTarget, NodesOfOtherUsersAreRefusedWhereOthersMayWrite) {
  enum Kind { kFifo, kDevice, kFile };
  struct Case {
    const char* name;
    Kind kind;
    uid_t nodeOwner;
    mode_t folderMode;
    uid_t folderOwner;
    HRESULT expected;
  };
  const Case cases[] = {
      {"their FIFO, sticky folder", kFifo, kOther, 01777, 0, E_NOT_PERMITTED},
      {"their FIFO, their folder", kFifo, kOther, 0755, kOther, E_NOT_PERMITTED},
      {"their FIFO, own folder", kFifo, kOther, 0755, 0, S_OK},
      {"own FIFO, sticky folder", kFifo, 0, 01777, 0, S_OK},
      {"own FIFO, their folder", kFifo, 0, 0755, kOther, S_OK},
      {"their device, sticky folder", kDevice, kOther, 01777, 0, E_NOT_PERMITTED},
      {"their device, own folder", kDevice, kOther, 0755, 0, S_OK},
      {"own device, sticky folder", kDevice, 0, 01777, 0, S_OK},
      {"their file, sticky folder", kFile, kOther, 01777, 0, E_NOT_PERMITTED},
      {"their file, their folder", kFile, kOther, 0755, kOther, E_NOT_PERMITTED},
      {"their file, own folder", kFile, kOther, 0755, 0, S_OK},
      {"own file, sticky folder", kFile, 0, 01777, 0, S_OK},
      {"own file, their folder", kFile, 0, 0755, kOther, E_NOT_PERMITTED},
  };
  int made = 0;
  for (const Saver& saver : Savers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(saver.name) + ", " + c.name);
      const std::string folder = Folder("f" + std::to_string(made++), c.folderMode, c.folderOwner);
      const std::string target = folder + "/target";
      int reader = -1;
      switch (c.kind) {
        case kFifo:
          ASSERT_EQ(mkfifo(target.c_str(), 0666), 0);
          reader = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          ASSERT_GE(reader, 0);
          break;
        case kDevice:  // /dev/null's numbers
          ASSERT_EQ(mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
          break;
        case kFile:
          vyrtest::WriteFile(target, "theirs", 0666);
          break;
      }
      ASSERT_EQ(lchown(target.c_str(), c.nodeOwner, c.nodeOwner), 0);
      const struct stat before = Lstat(target);

      EXPECT_EQ(saver.save(target), c.expected);

      const struct stat after = Lstat(target);
      EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
      if (reader >= 0) {
        char got[64];
        const ssize_t n = read(reader, got, sizeof got);
        EXPECT_EQ(n > 0, c.expected == S_OK) << n;
        close(reader);
      }
      if (c.expected != S_OK) {
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (c.kind == kFile) {
          EXPECT_EQ(vyrtest::ReadFile(target), "theirs");
        }
      } else if (c.kind == kFile) {
        EXPECT_NE(vyrtest::ReadFile(target), "theirs");
      }
    }
  }
}

// A FIFO whose reader never reads: the save waits for room only within
// the process's wait (none here), then fails naming the FIFO; it is never
// reported as done.
TEST_F(SaveTarget, AFifoNobodyReadsFailsWithinTheWait) {
  const std::string big(300000, 'x');
  vyrtest::WriteFile(P("source"), big);
  const uint32_t wait = WQFILE_GetLockWait();
  WQFILE_SetLockWait(0);
  std::vector<Saver> savers = Savers();
  savers[0].save = [&big](const std::string& t) {
    return WQFILE_WriteBuffer(W(t).c_str(), big.data(), static_cast<uint32_t>(big.size()));
  };
  int made = 0;
  for (const Saver& saver : savers) {
    if (std::string(saver.name) == "XML save") {
      continue;  // a small document fits the FIFO's buffer
    }
    SCOPED_TRACE(saver.name);
    const std::string fifo = P("fifo" + std::to_string(made++));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(saver.save(fifo), E_TIMEOUT);
    const wchar_t* subject = WQERR_PeekFailureSubject(E_TIMEOUT);
    EXPECT_EQ(subject != nullptr ? std::wstring(subject) : L"", W(fifo));
    close(reader);
  }
  WQFILE_SetLockWait(wait);
}

// Another user renames the temporary file aside as it is about to be
// renamed over the target, and links a third user's file in under its
// name. Where they may rename in the folder (open, or theirs), the save is
// refused before a temporary file exists; elsewhere their rename fails and
// the save lands. Either way the target never becomes the third user's
// file, and that file keeps its one name.
namespace swap {
std::string g_third;
int g_swaps = 0;
void SwapAside(const char* temp, const char*) {
  ++g_swaps;
  vyrtest::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                       "mv -f \"$1\" \"$1.aside\" && ln \"$2\" \"$1\"", "sh", temp, g_third});
}
}  // namespace swap

TEST_F(SaveTarget, ARacingSwapperNeverPutsAnotherFileAtTheTarget) {
  swap::g_third = P("third");
  vyrtest::WriteFile(swap::g_third, "third", 0666);
  ASSERT_EQ(chown(swap::g_third.c_str(), kThird, kThird), 0);
  ASSERT_EQ(chmod(swap::g_third.c_str(), 0666), 0);  // so that the other user may link it
  struct FolderCase {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool refused;
  };
  const FolderCase folders[] = {
      {"open", 0777, 0, true}, {"theirs", 0755, kOther, true}, {"sticky", 01777, 0, false}, {"own", 0755, 0, false}};
  WQFILE_SetBeforeRenameHookForTests(swap::SwapAside);
  int made = 0;
  for (const Saver& saver : Savers()) {
    for (const FolderCase& f : folders) {
      SCOPED_TRACE(std::string(saver.name) + ", " + f.name);
      const std::string folder = Folder("f" + std::to_string(made++), f.mode, f.owner);
      const std::string target = folder + "/target";
      vyrtest::WriteFile(target, "old", 0644);
      swap::g_swaps = 0;

      EXPECT_EQ(saver.save(target), f.refused ? E_NOT_PERMITTED : S_OK);

      EXPECT_EQ(swap::g_swaps, f.refused ? 0 : 1);
      const struct stat third = Lstat(swap::g_third);
      const struct stat at = Lstat(target);
      EXPECT_NE(at.st_ino, third.st_ino);
      EXPECT_EQ(third.st_nlink, 1u);
      EXPECT_EQ(vyrtest::ReadFile(swap::g_third), "third");
      EXPECT_EQ(vyrtest::ReadFile(target) == "old", f.refused);
    }
  }
  WQFILE_SetBeforeRenameHookForTests(nullptr);
}

}  // namespace

}  // namespace save_target_test
