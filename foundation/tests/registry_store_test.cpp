// The root files: their format, re-reading after another writer, files that
// do not parse, and writing in place.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "foundation/wqfailpath.h"
#include "foundation/wqfilelock.h"
#include "other_user_lock.h"
#include "registry_fixture.h"
#include "signalled_save.h"
#include "foundation_test_seams.h"

namespace registry_store_test {

namespace {

using regtest::Key;
using regtest::QueryString;
using regtest::RegistryTest;

ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(RegistryTest, FileFormat) {
  Key key;
  ASSERT_EQ(WQREG_CreateKey(key.get(), WQREG_HKEY_USER_PRODUCT, nullptr, KEY_READ_WRITE), S_OK);
  ASSERT_EQ(WQREG_OpenUserProductKey(key.get(), KEY_READ_WRITE, 0), S_OK);
  ASSERT_EQ(WQREG_SetString(key.get(), L"Path", L"/home/u/work"), S_OK);
  ASSERT_EQ(WQREG_SetDword(key.get(), L"Count", 15), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(user_),
            "<?xml version=\"1.0\"?>\n"
            "<registry>\n"
            "  <regkey name=\"vyr_pro\">\n"
            "    <regsz name=\"Path\">/home/u/work</regsz>\n"
            "    <regdword name=\"Count\">15</regdword>\n"
            "  </regkey>\n"
            "</registry>\n");
}

TEST_F(RegistryTest, ReadsHandWrittenFiles) {
  vyrtest::WriteFile(machine_,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<registry>\n"
                     "  <regsz name=\"AtRoot\">top</regsz>\n"
                     "  <regkey name=\"vyr_pro\">\n"
                     "    <!-- comment -->\n"
                     "    <unknown name=\"Big\">x</unknown>\n"
                     "    <regkey name=\"Big\"/>\n"
                     "    <regdword name=\"Big\">4294967295</regdword>\n"
                     "    <regdword name=\"Text\">12abc</regdword>\n"
                     "    <regbinary name=\"Bad\">!!!</regbinary>\n"
                     "    <regbinary name=\"Bad\">AQI=</regbinary>\n"
                     "    <regqword name=\"Neg\">-1</regqword>\n"
                     "  </regkey>\n"
                     "</registry>\n");
  Key key;
  ASSERT_EQ(WQREG_OpenKey(key.get(), WQREG_HKEY_MACHINE_PRODUCT, nullptr, KEY_READ), S_OK);
  uint32_t dword = 0;
  // Elements that are no values are passed over.
  ASSERT_EQ(WQREG_QueryDword(key.get(), L"Big", &dword), S_OK);
  EXPECT_EQ(dword, 0xFFFFFFFFu);
  ASSERT_EQ(WQREG_QueryDword(key.get(), L"Text", &dword), S_OK);
  EXPECT_EQ(dword, 12u);
  uint8_t bytes[4];
  uint32_t size = sizeof bytes;
  ASSERT_EQ(WQREG_QueryBinary(key.get(), L"Bad", bytes, &size), S_OK);
  EXPECT_EQ(size, 2u);
  uint64_t qword = 0;
  ASSERT_EQ(WQREG_QueryQword(key.get(), L"Neg", &qword), S_OK);
  EXPECT_EQ(qword, UINT64_MAX);
  // A value element that does not decode stops the enumeration.
  wchar_t* name = nullptr;
  uint32_t type = 0;
  EXPECT_EQ(WQREG_EnumValue(key.get(), 0, &name, &type), E_INVALID_DATA);
  EXPECT_EQ(WQREG_EnumValue(key.get(), 1, &name, &type), E_INVALIDARG) << "no list is left behind";
  Key root;
  WQREG_KeyAttach(root.get(), WQREG_HKEY_MACHINE);
  EXPECT_EQ(QueryString(root.get(), L"AtRoot"), L"top");
}

// A value save changes the element the key's path and the value's name
// select, the first in document order: under a second key of a repeated
// name when only that one holds it, never an element or attribute in a
// namespace; a new value goes to the first key of the path.
TEST_F(RegistryTest, ASaveChangesTheFirstElementThePathSelects) {
  vyrtest::WriteFile(machine_,
                     "<registry xmlns:o=\"urn:o\">"
                     "<regkey name=\"vyr_pro\">"
                     "<o:regkey name=\"k\"><regsz name=\"v\">in a namespace</regsz></o:regkey>"
                     "<regkey o:name=\"k\"><regsz name=\"v\">name in a namespace</regsz></regkey>"
                     "<regkey name=\"k\"><regsz name=\"other\">x</regsz></regkey>"
                     "<regkey name=\"k\">"
                     "<o:regsz name=\"v\">element in a namespace</o:regsz>"
                     "<regsz o:name=\"v\">its name in a namespace</regsz>"
                     "<regsz name=\"v\">old</regsz>"
                     "<regsz name=\"v\">second</regsz>"
                     "</regkey>"
                     "</regkey>"
                     "</registry>");
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_MACHINE_PRODUCT, L"k", L"v", L"new"), S_OK);
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_MACHINE_PRODUCT, L"k", L"w", L"added"), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(machine_),
            "<?xml version=\"1.0\"?>\n"
            "<registry xmlns:o=\"urn:o\">\n"
            "  <regkey name=\"vyr_pro\">\n"
            "    <o:regkey name=\"k\">\n"
            "      <regsz name=\"v\">in a namespace</regsz>\n"
            "    </o:regkey>\n"
            "    <regkey o:name=\"k\">\n"
            "      <regsz name=\"v\">name in a namespace</regsz>\n"
            "    </regkey>\n"
            "    <regkey name=\"k\">\n"
            "      <regsz name=\"other\">x</regsz>\n"
            "      <regsz name=\"w\">added</regsz>\n"
            "    </regkey>\n"
            "    <regkey name=\"k\">\n"
            "      <o:regsz name=\"v\">element in a namespace</o:regsz>\n"
            "      <regsz o:name=\"v\">its name in a namespace</regsz>\n"
            "      <regsz name=\"v\">new</regsz>\n"
            "      <regsz name=\"v\">second</regsz>\n"
            "    </regkey>\n"
            "  </regkey>\n"
            "</registry>\n");
}

TEST_F(RegistryTest, BlankStringValuesKeepTheirText) {
  vyrtest::WriteFile(machine_,
                     "<registry>\n  <regkey name=\"k\">\n    <regsz name=\"Blank\">   </regsz>\n"
                     "    <regsz name=\"Lines\">\n\n</regsz>\n  </regkey>\n</registry>\n");
  ASSERT_EQ(WQREG_WriteDwordAt(WQREG_HKEY_MACHINE, L"k", L"n", 1), S_OK);
  Key key;
  ASSERT_EQ(WQREG_OpenKey(key.get(), WQREG_HKEY_MACHINE, L"k", KEY_READ), S_OK);
  EXPECT_EQ(QueryString(key.get(), L"Blank"), L"   ");
  EXPECT_EQ(QueryString(key.get(), L"Lines"), L"\n\n");
  EXPECT_NE(vyrtest::ReadFile(machine_).find("    <regdword name=\"n\">1</regdword>\n"), std::string::npos)
      << vyrtest::ReadFile(machine_);
}

TEST_F(RegistryTest, ZeroLengthBinaryRoundTrips) {
  ASSERT_EQ(WQREG_WriteBinaryAt(WQREG_HKEY_MACHINE, L"k", L"none", "", 0), S_OK);
  EXPECT_NE(vyrtest::ReadFile(machine_).find("<regbinary name=\"none\"/>"), std::string::npos);
  ASSERT_EQ(WQREG_SetFilePaths(nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(WQREG_SetFilePaths(wideMachine_.c_str(), wideUser_.c_str(), wideUsers_.c_str()), S_OK);
  WQBstr value = nullptr;
  ASSERT_EQ(WQREG_ReadBinaryAt(WQREG_HKEY_MACHINE, L"k", L"none", &value), S_OK);
  EXPECT_EQ(WQBSTR_ByteLen(value), 0u);
  WQBSTR_Free(value);
  Key key;
  ASSERT_EQ(WQREG_OpenKey(key.get(), WQREG_HKEY_MACHINE, L"k", KEY_READ), S_OK);
  wchar_t* name = nullptr;
  uint32_t type = 0;
  ASSERT_EQ(WQREG_EnumValue(key.get(), 0, &name, &type), S_OK);
  EXPECT_STREQ(name, L"none");
  EXPECT_EQ(type, REG_BINARY);
  free(name);
}

TEST_F(RegistryTest, ChangesOfAnotherWriterAreReadAgain) {
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_MACHINE, L"k", L"v", L"ours"), S_OK);
  Key key;
  ASSERT_EQ(WQREG_OpenKey(key.get(), WQREG_HKEY_MACHINE, L"k", KEY_READ), S_OK);
  EXPECT_EQ(QueryString(key.get(), L"v"), L"ours");
  vyrtest::WriteFile(machine_,
                     "<registry><regkey name=\"k\"><regsz name=\"v\">theirs, longer</regsz>"
                     "<regkey name=\"new\"/></regkey></registry>");
  // An open key reads the document as it was loaded; opening loads again.
  EXPECT_EQ(QueryString(key.get(), L"v"), L"ours");
  Key fresh;
  ASSERT_EQ(WQREG_OpenKey(fresh.get(), WQREG_HKEY_MACHINE, L"k/new", KEY_READ), S_OK);
  EXPECT_EQ(QueryString(key.get(), L"v"), L"theirs, longer");
  // An edit applies to what is in the file now.
  vyrtest::WriteFile(machine_, "<registry><regkey name=\"k\"><regsz name=\"w\">third</regsz></regkey></registry>");
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_MACHINE, L"k", L"x", L"mine"), S_OK);
  std::string file = vyrtest::ReadFile(machine_);
  EXPECT_NE(file.find("third"), std::string::npos) << file;
  EXPECT_NE(file.find("mine"), std::string::npos);
  EXPECT_EQ(file.find("theirs"), std::string::npos);
}

// Each save writes a new file beside the old one and renames it over: an
// edit whose file cannot be written (here the size limit a full disk acts
// like) leaves the old content whole and nothing beside it.
TEST_F(RegistryTest, AnEditThatCannotBeWrittenLeavesTheOldFileWhole) {
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_USERS, L"k", L"a", std::wstring(2000, L'a').c_str()), S_OK);
  const std::string before = vyrtest::ReadFile(users_);
  ASSERT_GT(before.size(), 2000u);
  const ino_t inode = Inode(users_);
  ASSERT_EQ(WQREG_WriteDwordAt(WQREG_HKEY_USERS, L"k", L"b", 2), S_OK);
  EXPECT_NE(Inode(users_), inode) << "a save replaces the file";
  const auto saved = vyrtest::FolderAsItIs(dir_.path());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {512, 512};
    setrlimit(RLIMIT_FSIZE, &limit);
    const HRESULT hr = WQREG_WriteStringAt(WQREG_HKEY_USERS, L"k", L"a", std::wstring(4000, L'c').c_str());
    _exit(FAILED(hr) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save past the limit failed";
  EXPECT_EQ(vyrtest::FolderAsItIs(dir_.path()), saved);
  // Root's save of another user's file in root's folder keeps its owner.
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(users_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(WQREG_WriteDwordAt(WQREG_HKEY_USERS, L"k", L"b", 3), S_OK);
    struct stat st;
    ASSERT_EQ(stat(users_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

TEST_F(RegistryTest, UnreadableFileIsSetAsideNeverEmptied) {
  const std::string garbage = "this is not XML <<<";
  vyrtest::WriteFile(user_, garbage);
  Key key;
  EXPECT_EQ(WQREG_OpenKey(key.get(), WQREG_HKEY_USER, L"k", KEY_READ), E_FILE_NOT_FOUND);
  ASSERT_TRUE(regtest::Exists(user_ + ".unreadable"));
  EXPECT_EQ(vyrtest::ReadFile(user_ + ".unreadable"), garbage);
  EXPECT_FALSE(regtest::Exists(user_));
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_USER, L"k", L"v", L"fresh"), S_OK);
  EXPECT_NE(vyrtest::ReadFile(user_).find("fresh"), std::string::npos);

  // A second one does not replace the first; the first load of an edit sets
  // it aside too.
  ASSERT_EQ(WQREG_SetFilePaths(nullptr, nullptr, nullptr), S_OK);
  vyrtest::WriteFile(user_, "<registry><unclosed>");
  ASSERT_EQ(WQREG_SetFilePaths(wideMachine_.c_str(), wideUser_.c_str(), wideUsers_.c_str()), S_OK);
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_USER, L"k", L"v", L"again"), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(user_ + ".unreadable"), garbage);
  EXPECT_EQ(vyrtest::ReadFile(user_ + ".unreadable.1"), "<registry><unclosed>");
  EXPECT_NE(vyrtest::ReadFile(user_).find("again"), std::string::npos);
}

TEST_F(RegistryTest, FileThatBreaksAfterLoadingIsNotOverwritten) {
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_MACHINE, L"k", L"v", L"good"), S_OK);
  Key key;
  ASSERT_EQ(WQREG_OpenKey(key.get(), WQREG_HKEY_MACHINE, L"k", KEY_READ_WRITE), S_OK);
  const std::string garbage = "<registry><broken";
  vyrtest::WriteFile(machine_, garbage);
  Key other;
  EXPECT_EQ(WQREG_OpenKey(other.get(), WQREG_HKEY_MACHINE, L"k", KEY_READ), E_FAIL);
  EXPECT_EQ(QueryString(key.get(), L"v"), L"good") << "the loaded document stays";
  EXPECT_EQ(WQREG_SetString(key.get(), L"w", L"x"), E_FAIL);
  EXPECT_EQ(vyrtest::ReadFile(machine_), garbage);
  // Test files only: the teardown's xmllint would reject it.
  vyrtest::WriteFile(machine_, "<registry/>");
}

TEST_F(RegistryTest, EmptyFileIsAnEmptyRegistry) {
  vyrtest::WriteFile(users_, "");
  Key key;
  EXPECT_EQ(WQREG_OpenKey(key.get(), WQREG_HKEY_USERS, L"k", KEY_READ), E_FILE_NOT_FOUND);
  EXPECT_FALSE(regtest::Exists(users_ + ".unreadable"));
  ASSERT_EQ(WQREG_CreateKey(key.get(), WQREG_HKEY_USERS, L"k", KEY_READ_WRITE), S_OK);
}

TEST_F(RegistryTest, FailedEditOfAMissingFileLeavesNothing) {
  Key root;
  WQREG_KeyAttach(root.get(), WQREG_HKEY_MACHINE);
  EXPECT_EQ(WQREG_DeleteSubKey(root.get(), L"k"), E_NOTFOUND);
  EXPECT_FALSE(regtest::Exists(machine_));
  // Deleting a missing value saves, as every successful edit does.
  EXPECT_EQ(WQREG_DeleteValue(root.get(), L"v"), S_OK);
  EXPECT_TRUE(regtest::Exists(machine_));
}

TEST_F(RegistryTest, WithoutFileLocking) {
  ASSERT_EQ(WQREG_SetFileLocking(0), S_OK);
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_MACHINE, L"k", L"v", L"unlocked"), S_OK);
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_MACHINE, L"k", L"w", L"too"), S_OK);
  wchar_t* text = nullptr;
  ASSERT_EQ(WQREG_ReadStringAt(WQREG_HKEY_MACHINE, L"k", L"v", &text), S_OK);
  EXPECT_STREQ(text, L"unlocked");
  free(text);
  ASSERT_EQ(WQREG_SetFileLocking(1), S_OK);
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The user's file holds protected secrets: 0600 when made, and every save
// takes away bits another writer put back. The machine file keeps the
// default bits.
TEST_F(RegistryTest, OnlyItsOwnerMayReadTheUserFile) {
  const mode_t saved = umask(022);
  for (int locking : {1, 0}) {
    SCOPED_TRACE(locking != 0 ? "with file locking" : "without file locking");
    ASSERT_EQ(WQREG_SetFileLocking(locking), S_OK);
    ASSERT_EQ(WQREG_SetFilePaths(nullptr, nullptr, nullptr), S_OK);
    unlink(user_.c_str());
    unlink(machine_.c_str());
    ASSERT_EQ(WQREG_SetFilePaths(wideMachine_.c_str(), wideUser_.c_str(), wideUsers_.c_str()), S_OK);
    ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_USER, L"k", L"v", L"first"), S_OK);
    EXPECT_EQ(ModeOf(user_), 0600u);
    ASSERT_EQ(chmod(user_.c_str(), 0644), 0);
    ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_USER, L"k", L"v", L"second"), S_OK);
    EXPECT_EQ(ModeOf(user_), 0600u);
    EXPECT_NE(vyrtest::ReadFile(user_).find("second"), std::string::npos);
    ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_MACHINE, L"k", L"v", L"shared"), S_OK);
    EXPECT_EQ(ModeOf(machine_), 0644u);
  }
  ASSERT_EQ(WQREG_SetFileLocking(1), S_OK);
  umask(saved);
}

TEST_F(RegistryTest, ReloadAndRefreshOfTheMachineFile) {
  EXPECT_EQ(WQREG_ReloadMachineFile(), S_OK) << "no file: nothing changes";
  vyrtest::WriteFile(machine_, "<registry><regsz name=\"v\">one</regsz></registry>");
  ASSERT_EQ(WQREG_RefreshMachine(), S_OK);
  Key root;
  WQREG_KeyAttach(root.get(), WQREG_HKEY_MACHINE);
  EXPECT_EQ(QueryString(root.get(), L"v"), L"one");
  vyrtest::WriteFile(machine_, "<registry><regsz name=\"v\">two, reloaded</regsz></registry>");
  ASSERT_EQ(WQREG_ReloadMachineFile(), S_OK);
  EXPECT_EQ(QueryString(root.get(), L"v"), L"two, reloaded");
  EXPECT_EQ(WQREG_RefreshUser(), S_OK);
  ASSERT_EQ(WQREG_SetFilePaths(nullptr, wideUser_.c_str(), nullptr), S_OK);
  EXPECT_EQ(WQREG_ReloadMachineFile(), E_FILE_NOT_FOUND);
}

TEST(FileLocks, OpenersAndStamps) {
  vyrtest::TempDir dir;
  std::wstring path = regtest::Wide(dir / "f");
  WQFileLock lock = WQFILELOCK_INIT;
  EXPECT_EQ(WQFILE_OpenLockedShared(path.c_str(), &lock), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQFILE_OpenLockedExclusive(path.c_str(), 0, &lock, nullptr), E_FILE_NOT_FOUND);
  int created = 0;
  ASSERT_EQ(WQFILE_OpenLockedExclusive(path.c_str(), 1, &lock, &created), S_OK);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(lock.locked, 1);
  WQFileStamp written;
  ASSERT_EQ(WQFILE_WriteLocked(&lock, path.c_str(), "abcdef", 6, &written), S_OK);
  ASSERT_EQ(WQFILE_WriteLocked(&lock, path.c_str(), "xy", 2, nullptr), S_OK);
  // The lock went with the save to the file the path names now.
  const int other = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(other);
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  WQFileStamp read;
  ASSERT_EQ(WQFILE_ReadLocked(&lock, &bytes, &size, &read), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), "xy") << "cut to the new length";
  free(bytes);
  EXPECT_FALSE(WQFILE_SameStamp(written, read));
  WQFileStamp named;
  ASSERT_EQ(WQFILE_GetStamp(path.c_str(), &named), S_OK);
  EXPECT_TRUE(WQFILE_SameStamp(named, read));
  // The stamp a write gives is the file's, whether it was cut or kept its
  // length.
  for (const std::string& text : {std::string("uv"), std::string("u"), std::string("longer text")}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(WQFILE_WriteLocked(&lock, path.c_str(), text.data(), static_cast<uint32_t>(text.size()), &written),
              S_OK);
    ASSERT_EQ(WQFILE_GetStamp(path.c_str(), &named), S_OK);
    EXPECT_TRUE(WQFILE_SameStamp(named, written));
    EXPECT_EQ(vyrtest::ReadFile(dir / "f"), text);
  }
  // A file put at the path by someone who did not lock it is not the one
  // locked: it is not written over.
  vyrtest::WriteFile(dir / "g", "not locked");
  ASSERT_EQ(rename((dir / "g").c_str(), (dir / "f").c_str()), 0);
  EXPECT_EQ(WQFILE_WriteLocked(&lock, path.c_str(), "lost", 4, nullptr), E_SHARING_VIOLATION);
  EXPECT_EQ(vyrtest::ReadFile(dir / "f"), "not locked");
  WQFILE_UnlockAndClose(&lock);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_EQ(lock.locked, 0);
  ASSERT_EQ(WQFILE_OpenLockedExclusive(path.c_str(), 1, &lock, &created), S_OK);
  EXPECT_EQ(created, 0);
  WQFILE_UnlockAndClose(&lock);
  WQFILE_UnlockAndClose(&lock);  // twice is harmless
}

// Whether a flock request on the file with this inode waits in /proc/locks
// (lines such as "3: -> FLOCK  ADVISORY  WRITE 41 00:2a:1234 0 EOF").
bool SomeoneWaitsOn(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string tail = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> FLOCK") != std::string::npos && line.find(tail) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Another process saves the file again and again (a new file, locked first,
// renamed over the path) while an opener waits for the lock; each save sends
// the opener on to the new file. However many saves it waits out, it gets
// the lock of the file that stays.
TEST(FileLocks, AnOpenerOutlastsEverySaveItWaitsOut) {
  vyrtest::TempDir dir;
  const std::string path = dir / "f";
  vyrtest::WriteFile(path, "0");
  ASSERT_TRUE(std::ifstream("/proc/locks").good());
  constexpr int kSaves = 100;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t saver = fork();
  ASSERT_GE(saver, 0);
  if (saver == 0) {
    int held = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (held < 0 || flock(held, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) {
      _exit(1);
    }
    for (int save = 1; save <= kSaves + 1; ++save) {
      while (!SomeoneWaitsOn(Inode(path))) {
        sched_yield();
      }
      if (save > kSaves) {
        break;
      }
      const std::string next = path + ".new";
      const std::string text = std::to_string(save);
      int fd = open(next.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
          flock(fd, LOCK_EX) != 0 || rename(next.c_str(), path.c_str()) != 0) {
        _exit(1);
      }
      close(held);  // lets the opener have the file it waited for, now aside
      held = fd;
    }
    _exit(0);  // the last file is let go with the process
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  WQFileLock lock = WQFILELOCK_INIT;
  const HRESULT hr = WQFILE_OpenLockedExclusive(regtest::Wide(path).c_str(), 0, &lock, nullptr);
  kill(saver, SIGKILL);  // a saver still waiting for an opener that gave up
  int status = 0;
  waitpid(saver, &status, 0);
  ASSERT_EQ(hr, S_OK);
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(WQFILE_ReadLocked(&lock, &bytes, &size, nullptr), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), std::to_string(kSaves));
  free(bytes);
  WQFILE_UnlockAndClose(&lock);
}

// Runs body in a child process that must end well within the guard (it
// waits for locks a few times 50 ms): a wait for a lock that never ends
// fails the test instead of stopping the run. The child's exit status, or
// -1 when it hung or died.
int InGuardedChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NamesFile(HRESULT hr, const std::string& path) {
  const wchar_t* subject = WQERR_PeekFailureSubject(hr);
  return subject != nullptr && std::wstring(subject) == regtest::Wide(path);
}

// A shared file that any user may read, locked by another user who never
// lets go: every opener's wait ends. Exclusive openers, and shared ones
// against an exclusive lock, fail with E_SHARING_VIOLATION naming the file;
// the reader of a file that is only ever replaced whole gets its last
// content without the lock. The lock outlasts any wait, so nothing here
// depends on time; each failed check sets its own bit of the status.
TEST(FileLocks, AnotherUsersLockEndsEveryWait) {
  vyrtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir / "shared";
  vyrtest::WriteFile(path, "last", 0644);
  const std::wstring wide = regtest::Wide(path);
  struct Case {
    const char* how;
    uint32_t waitMs;  // 0: no wait at all
  };
  for (const Case& c : {Case{"-x", 0}, Case{"-x", 50}, Case{"-s", 50}}) {
    SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.waitMs));
    vyrtest::OtherUsersLock held(path, c.how);
    ASSERT_TRUE(held.held());
    const bool exclusive = std::string(c.how) == "-x";
    EXPECT_EQ(InGuardedChild([&] {
                WQFILE_SetLockWait(c.waitMs);
                int failed = 0;
                WQFileLock lock = WQFILELOCK_INIT;
                HRESULT hr = WQFILE_OpenLockedExclusive(wide.c_str(), 0, &lock, nullptr);
                failed |= hr == E_SHARING_VIOLATION && NamesFile(hr, path) && lock.fd < 0 ? 0 : 1;
                WQFILE_UnlockAndClose(&lock);
                hr = WQFILE_OpenLockedShared(wide.c_str(), &lock);
                if (exclusive) {
                  failed |= hr == E_SHARING_VIOLATION && NamesFile(hr, path) && lock.fd < 0 ? 0 : 2;
                } else {
                  failed |= hr == S_OK && lock.locked == 1 ? 0 : 2;
                }
                WQFILE_UnlockAndClose(&lock);
                hr = WQFILE_OpenForReading(wide.c_str(), &lock);
                uint8_t* bytes = nullptr;
                uint32_t size = 0;
                failed |= hr == S_OK && lock.locked == (exclusive ? 0 : 1) ? 0 : 4;
                if (SUCCEEDED(hr) && SUCCEEDED(WQFILE_ReadLocked(&lock, &bytes, &size, nullptr))) {
                  failed |= std::string(reinterpret_cast<char*>(bytes), size) == "last" ? 0 : 8;
                  free(bytes);
                } else {
                  failed |= 8;
                }
                WQFILE_UnlockAndClose(&lock);
                // Found held once, the file is not waited for again: the
                // next wait would outlast the guard.
                WQFILE_SetLockWait(3600 * 1000);
                hr = WQFILE_OpenLockedExclusive(wide.c_str(), 0, &lock, nullptr);
                failed |= hr == E_SHARING_VIOLATION ? 0 : 16;
                WQFILE_UnlockAndClose(&lock);
                return failed;
              }),
              0);
  }
}

// The same for the registry's root files, which are written in place and so
// never read without the lock: a read fails naming the file, and so does an
// edit, which also leaves the file as it was.
TEST_F(RegistryTest, AnotherUsersLockOnARootFileEndsInAnErrorNamingIt) {
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_MACHINE_PRODUCT, L"k", L"v", L"before"), S_OK);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(machine_.c_str(), 0644), 0);
  const std::string before = vyrtest::ReadFile(machine_);
  for (const char* how : {"-x", "-s"}) {
    SCOPED_TRACE(how);
    vyrtest::OtherUsersLock held(machine_, how);
    ASSERT_TRUE(held.held());
    const bool exclusive = std::string(how) == "-x";
    EXPECT_EQ(InGuardedChild([&] {
                WQFILE_SetLockWait(50);
                int failed = 0;
                // A fresh start reads the file anew.
                WQREG_SetFilePaths(nullptr, nullptr, nullptr);
                WQREG_SetFilePaths(wideMachine_.c_str(), wideUser_.c_str(), wideUsers_.c_str());
                wchar_t* text = nullptr;
                HRESULT hr = WQREG_ReadStringAt(WQREG_HKEY_MACHINE_PRODUCT, L"k", L"v", &text);
                if (exclusive) {
                  failed |= hr == E_SHARING_VIOLATION && NamesFile(hr, machine_) ? 0 : 1;
                } else {
                  failed |= hr == S_OK && std::wstring(text) == L"before" ? 0 : 1;
                }
                free(text);
                hr = WQREG_WriteStringAt(WQREG_HKEY_MACHINE_PRODUCT, L"k", L"v", L"after");
                failed |= hr == E_SHARING_VIOLATION && NamesFile(hr, machine_) ? 0 : 2;
                // Every later use of the root tries once, never waits again.
                WQFILE_SetLockWait(3600 * 1000);
                text = nullptr;
                hr = WQREG_ReadStringAt(WQREG_HKEY_MACHINE_PRODUCT, L"k", L"v", &text);
                failed |= hr == (exclusive ? E_SHARING_VIOLATION : S_OK) ? 0 : 4;
                free(text);
                hr = WQREG_WriteStringAt(WQREG_HKEY_MACHINE_PRODUCT, L"k", L"v", L"after");
                failed |= hr == E_SHARING_VIOLATION ? 0 : 8;
                return failed;
              }),
              0);
    EXPECT_EQ(vyrtest::ReadFile(machine_), before);
  }
}


// Waits for a lock begun in this process, and what the hook does as one
// begins besides counting it.
int g_waits = 0;
void (*g_onWait)() = nullptr;

void CountWait(int) {
  ++g_waits;
  if (g_onWait != nullptr) {
    g_onWait();
  }
}

std::string g_replaced;

// Saves g_replaced whole, as every writer of such a file does.
void SaveNewVersion() {
  const std::string next = g_replaced + ".new";
  vyrtest::WriteFile(next, "after", 0644);
  rename(next.c_str(), g_replaced.c_str());
}

std::string ReadAll(const WQFileLock& lock) {
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  if (FAILED(WQFILE_ReadLocked(&lock, &bytes, &size, nullptr))) {
    return "(unreadable)";
  }
  std::string text(reinterpret_cast<char*>(bytes), size);
  free(bytes);
  return text;
}

// A reader that waits out another user's lock on a file that is only ever
// replaced whole reads what the path names once the wait is over: a save
// that replaced the file while it waited is what it reads (locked, since
// nobody holds the new file), not the version set aside.
TEST(FileLocks, AReaderPastTheWaitReadsWhatThePathNamesThen) {
  vyrtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir / "shared";
  vyrtest::WriteFile(path, "before", 0644);
  vyrtest::OtherUsersLock held(path, "-x");
  ASSERT_TRUE(held.held());
  EXPECT_EQ(InGuardedChild([&] {
              WQFILE_SetLockWait(50);
              g_replaced = path;
              g_onWait = SaveNewVersion;
              WQFILE_SetLockWaitHookForTests(CountWait);
              int failed = 0;
              WQFileLock lock = WQFILELOCK_INIT;
              failed |= WQFILE_OpenForReading(regtest::Wide(path).c_str(), &lock) == S_OK ? 0 : 1;
              failed |= ReadAll(lock) == "after" ? 0 : 2;
              failed |= lock.locked == 1 ? 0 : 4;
              failed |= g_waits == 1 ? 0 : 8;
              WQFILE_UnlockAndClose(&lock);
              return failed;
            }),
            0);
}

// Others that save a file while this process waits for its lock make
// progress however many queue before it, so that wait is given back: a file
// another user then holds without end still gets the whole wait, and so
// fails naming it (a reader reads it unlocked). The save comes as the first
// wait begins; the holder of the version set aside keeps it (the wait runs
// out) or lets go (the lock comes on a file the path no longer names).
// Either way the opener locks the saved version.
const vyrtest::OtherUsersLock* g_setAside = nullptr;

void SaveWhileWaited() {
  if (g_waits == 1) {
    SaveNewVersion();
    if (g_setAside != nullptr) {
      g_setAside->LetGo();
    }
  }
}

TEST(FileLocks, WaitsBehindSavesOfOthersLeaveTheWholeWait) {
  vyrtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string busy = dir / "busy";
  const std::string held = dir / "held";
  enum Opener { kExclusive, kShared, kReading };
  for (Opener opener : {kExclusive, kShared, kReading}) {
    for (bool letsGo : {false, true}) {
      SCOPED_TRACE(std::to_string(opener) + (letsGo ? " lets go" : " keeps it"));
      vyrtest::WriteFile(busy, "before", 0644);
      vyrtest::WriteFile(held, "held", 0644);
      vyrtest::OtherUsersLock busyHolder(busy, "-x");
      vyrtest::OtherUsersLock heldHolder(held, "-x");
      ASSERT_TRUE(busyHolder.held() && heldHolder.held());
      EXPECT_EQ(InGuardedChild([&] {
                  WQFILE_SetLockWait(50);
                  g_replaced = busy;
                  g_setAside = letsGo ? &busyHolder : nullptr;
                  g_onWait = SaveWhileWaited;
                  WQFILE_SetLockWaitHookForTests(CountWait);
                  auto open = [&](const std::string& path, WQFileLock* lock) {
                    const std::wstring wide = regtest::Wide(path);
                    return opener == kExclusive ? WQFILE_OpenLockedExclusive(wide.c_str(), 0, lock, nullptr)
                           : opener == kShared  ? WQFILE_OpenLockedShared(wide.c_str(), lock)
                                                : WQFILE_OpenForReading(wide.c_str(), lock);
                  };
                  int failed = 0;
                  WQFileLock lock = WQFILELOCK_INIT;
                  HRESULT hr = open(busy, &lock);
                  failed |= hr == S_OK && lock.locked == 1 && ReadAll(lock) == "after" ? 0 : 1;
                  WQFILE_UnlockAndClose(&lock);
                  hr = open(held, &lock);
                  if (opener == kReading) {
                    failed |= hr == S_OK && lock.locked == 0 && ReadAll(lock) == "held" ? 0 : 2;
                  } else {
                    failed |= hr == E_SHARING_VIOLATION && NamesFile(hr, held) ? 0 : 2;
                  }
                  WQFILE_UnlockAndClose(&lock);
                  failed |= g_waits == 2 ? 0 : 4;
                  return failed;
                }),
                0);
    }
  }
}

// A file saved again at every wait while another user holds it: the waits
// given back run out, and the opener fails naming the file rather than
// waiting for ever (the child's alarm would end it).
void ChangeHeldFile() {
  const int fd = open(g_replaced.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    (void)!write(fd, "+", 1);
    close(fd);
  }
}

TEST(FileLocks, AFileSavedAtEveryWaitStillEndsTheWait) {
  vyrtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string busy = dir / "busy";
  vyrtest::WriteFile(busy, "before", 0644);
  vyrtest::OtherUsersLock holder(busy, "-x");
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(InGuardedChild([&] {
              WQFILE_SetLockWait(20);
              g_replaced = busy;
              g_onWait = ChangeHeldFile;
              WQFILE_SetLockWaitHookForTests(CountWait);
              WQFileLock lock = WQFILELOCK_INIT;
              const HRESULT hr = WQFILE_OpenLockedExclusive(regtest::Wide(busy).c_str(), 0, &lock, nullptr);
              WQFILE_UnlockAndClose(&lock);
              return hr == E_SHARING_VIOLATION && NamesFile(hr, busy) && g_waits > 1 ? 0 : 1;
            }),
            0);
}

// Another user holds two files. The process's first wait runs out, and no
// later open waits again: not for the other file, nor for the other kind of
// lock on the same one. A file nobody holds is still locked at once.
TEST(FileLocks, AllHeldFilesTogetherAreWaitedForOnce) {
  vyrtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string first = dir / "first";
  const std::string second = dir / "second";
  const std::string unheld = dir / "unheld";
  for (const std::string& path : {first, second, unheld}) {
    vyrtest::WriteFile(path, path, 0644);
  }
  vyrtest::OtherUsersLock heldFirst(first, "-x");
  vyrtest::OtherUsersLock heldSecond(second, "-x");
  ASSERT_TRUE(heldFirst.held() && heldSecond.held());
  EXPECT_EQ(InGuardedChild([&] {
              WQFILE_SetLockWait(50);
              WQFILE_SetLockWaitHookForTests(CountWait);
              int failed = 0;
              WQFileLock lock = WQFILELOCK_INIT;
              HRESULT hr = WQFILE_OpenForReading(regtest::Wide(first).c_str(), &lock);
              failed |= hr == S_OK && lock.locked == 0 && ReadAll(lock) == first ? 0 : 1;
              WQFILE_UnlockAndClose(&lock);
              hr = WQFILE_OpenLockedShared(regtest::Wide(second).c_str(), &lock);
              failed |= hr == E_SHARING_VIOLATION && NamesFile(hr, second) ? 0 : 2;
              WQFILE_UnlockAndClose(&lock);
              hr = WQFILE_OpenLockedExclusive(regtest::Wide(first).c_str(), 0, &lock, nullptr);
              failed |= hr == E_SHARING_VIOLATION && NamesFile(hr, first) ? 0 : 4;
              WQFILE_UnlockAndClose(&lock);
              hr = WQFILE_OpenLockedExclusive(regtest::Wide(unheld).c_str(), 0, &lock, nullptr);
              failed |= hr == S_OK && lock.locked == 1 ? 0 : 8;
              WQFILE_UnlockAndClose(&lock);
              failed |= g_waits == 1 ? 0 : 16;
              return failed;
            }),
            0);
}

}  // namespace

}  // namespace registry_store_test
