/*
 * Exercises the WQFS file functions in a temporary folder and compares their results with what
 * plain POSIX calls see there. FsTest fixes the umask and gives each test its own folder;
 * CrossDeviceTest adds a second folder on another device for moves that must copy. Tests prepare
 * files with POSIX calls or the vyrtest helpers, call WQFS with widened paths, then inspect the
 * disk. Towards the end, callbacks feed raw descriptors into handles, and a provider backed by the
 * map g_files is mounted at /vfs. Mounts and the umask are process-wide, so they are undone after
 * use.
 */
#include "foundation/wqfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "testenv.h"

namespace fs_test {

namespace {

// Widens byte by byte without decoding, so it suits only the plain ASCII names used in these
// tests.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Returns the permission bits of the entry itself, since lstat does not follow a symbolic link. A
// failed lstat gives 0, which looks the same as a file with mode 0000; compare against a nonzero
// mode to prove the file is there.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Uses lstat so that a dangling symbolic link still counts as present.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class FsTest : public ::testing::Test {
 protected:
  // The expected modes rest on this mask: 0666 & ~022 gives 0644 for files and 0777 & ~022 gives
  // 0755 for folders. Without it the results would depend on the shell that started the tests.
  void SetUp() override { oldMask_ = umask(022); }
  void TearDown() override { umask(oldMask_); }
  std::string P(const std::string& name) const { return dir_ / name; }
  std::wstring WP(const std::string& name) const { return W(dir_ / name); }
  // Built with the fixture object, which gtest creates anew for each test, so names such as "a" or
  // "f" can be reused between tests.
  vyrtest::TempDir dir_;
  mode_t oldMask_ = 0;
};

// Each row pairs an access and a disposition with the expected result. A missing parent folder
// gives E_PATH_NOT_FOUND even with WQFS_OPEN_ALWAYS, while a missing last component gives
// E_FILE_NOT_FOUND. A folder may be opened for reading but not for writing, and asking for no
// access at all is an argument error.
TEST_F(FsTest, CreateFileResults) {
  mkdir(P("folder").c_str(), 0755);
  vyrtest::WriteFile(P("file"), "x");
  struct Case {
    const char* what;
    std::string path;
    uint32_t access, disposition;
    HRESULT expected;
  } cases[] = {
      {"folder, create new", "folder", WQFS_GENERIC_WRITE, WQFS_CREATE_NEW, E_DENIED},
      {"folder for writing", "folder", WQFS_GENERIC_WRITE, WQFS_OPEN_EXISTING, E_DENIED},
      {"missing folder", "nofolder/file", WQFS_GENERIC_READ, WQFS_OPEN_ALWAYS, E_PATH_NOT_FOUND},
      {"missing file", "none", WQFS_GENERIC_READ, WQFS_OPEN_EXISTING, E_FILE_NOT_FOUND},
      {"existing, create new", "file", WQFS_GENERIC_WRITE, WQFS_CREATE_NEW, E_FILE_EXISTS},
      {"no access", "file", 0, WQFS_OPEN_EXISTING, E_INVALIDARG},
      {"bad disposition", "file", WQFS_GENERIC_READ, 9, E_INVALIDARG},
      {"folder for reading", "folder", WQFS_GENERIC_READ, WQFS_OPEN_EXISTING, S_OK},
      {"attributes only", "file", WQFS_READ_ATTRIBUTES, WQFS_OPEN_EXISTING, S_OK},
  };
  for (const auto& c : cases) {
    WQFsHandle* handle = nullptr;
    EXPECT_EQ(WQFS_CreateFile(WP(c.path).c_str(), c.access, 0, c.disposition, 0, &handle), c.expected) << c.what;
    // A handle must come back exactly when the call succeeds; a failure has to leave the pointer
    // null.
    EXPECT_EQ(handle != nullptr, c.expected == S_OK) << c.what;
    // In the failing rows handle is still null, so this also relies on closing null being
    // accepted.
    WQFS_CloseHandle(handle);
  }
  WQFsHandle* handle = nullptr;
  EXPECT_EQ(WQFS_CreateFile(nullptr, WQFS_GENERIC_READ, 0, WQFS_OPEN_EXISTING, 0, &handle), E_INVALIDARG);
}

TEST_F(FsTest, NewFilesHaveNoExecuteBits) {
  // With the umask 022 a normal file ends up as 0644 and a read-only one as 0444.
  struct Case {
    const char* name;
    uint32_t attributes;
    mode_t mode;
  } cases[] = {{"normal", WQFS_ATTR_NORMAL, 0644}, {"readonly", WQFS_ATTR_READONLY, 0444}};
  for (const auto& c : cases) {
    WQFsHandle* handle = nullptr;
    // The read-only row still asks for write access: on POSIX the mode given at creation does not
    // limit the descriptor that created the file.
    ASSERT_EQ(WQFS_CreateFile(WP(c.name).c_str(), WQFS_GENERIC_WRITE, 0, WQFS_CREATE_ALWAYS, c.attributes, &handle),
              S_OK);
    WQFS_CloseHandle(handle);
    EXPECT_EQ(ModeOf(P(c.name)), c.mode) << c.name;
  }
}

// The steps build on each other: file content, size and pointer position carry over from one call
// to the next, so inserting or reordering a step changes the numbers expected later.
TEST_F(FsTest, HandleOperations) {
  WQFsHandle* handle = nullptr;
  ASSERT_EQ(WQFS_CreateFile(WP("f").c_str(), WQFS_GENERIC_READ | WQFS_GENERIC_WRITE, 0, WQFS_CREATE_NEW, 0, &handle),
            S_OK);
  uint32_t done = 0;
  ASSERT_EQ(WQFS_WriteFile(handle, "hello world", 11, &done), S_OK);
  EXPECT_EQ(done, 11u);
  uint64_t position = 0;
  // The offset is a positive 64-bit value; cut to a signed 32-bit number it would turn into -1.
  // Moving past the end is allowed and does not grow the file, as the next seek shows.
  ASSERT_EQ(WQFS_SetFilePointer(handle, 0xFFFFFFFFll, 0, &position), S_OK);
  EXPECT_EQ(position, 0xFFFFFFFFull);
  // Origin 2 counts from the end: the file holds 11 bytes, so 11 - 5 = 6, the start of "world".
  ASSERT_EQ(WQFS_SetFilePointer(handle, -5, 2, &position), S_OK);
  EXPECT_EQ(position, 6u);
  char buffer[16] = {};
  // Asks for 16 bytes where only 5 are left. A short read is a success and done tells the real
  // count; the zeroed buffer supplies the terminator for the string comparison.
  ASSERT_EQ(WQFS_ReadFile(handle, buffer, 16, &done), S_OK);
  EXPECT_EQ(done, 5u);
  EXPECT_STREQ(buffer, "world");
  // Origin 3 is out of range, and the next line would land at -100, before the start of the file.
  // Both must be refused.
  EXPECT_EQ(WQFS_SetFilePointer(handle, 0, 3, &position), E_INVALIDARG);
  EXPECT_NE(WQFS_SetFilePointer(handle, -100, 0, &position), S_OK);

  // Writes one byte at offset 0, turning "hello world" into "Jello world". It overwrites in place,
  // so the size below is still 11.
  ASSERT_EQ(WQFS_WriteFileAt(handle, "J", 1, 0, &done), S_OK);
  // The earlier read left "world" in the buffer; clearing it makes sure that "Jello" and its
  // terminator come from this read.
  memset(buffer, 0, sizeof(buffer));
  ASSERT_EQ(WQFS_ReadFileAt(handle, buffer, 5, 0, &done), S_OK);
  EXPECT_STREQ(buffer, "Jello");

  uint64_t size = 0;
  ASSERT_EQ(WQFS_GetFileSize(handle, &size), S_OK);
  EXPECT_EQ(size, 11u);
  // Cuts the file to its first 3 bytes; the later size check through the file info must agree.
  ASSERT_EQ(WQFS_SetFileSize(handle, 3), S_OK);
  ASSERT_EQ(WQFS_GetFileSize(handle, &size), S_OK);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(WQFS_FlushFile(handle), S_OK);

  uint32_t attributes = 0;
  WQFileTime write = 0;
  ASSERT_EQ(WQFS_GetFileInfoByHandle(handle, &attributes, nullptr, nullptr, &write, &size), S_OK);
  EXPECT_EQ(attributes, static_cast<uint32_t>(WQFS_ATTR_NORMAL));
  EXPECT_EQ(size, 3u);
  // The new time lies 100000000 - 1234500 = 98765500 units before the old one, so the comparison
  // below cannot pass if the call left the time as it was.
  WQFileTime newWrite = write - 10 * 10000000ull + 1234500;
  ASSERT_EQ(WQFS_SetFileInfo(handle, nullptr, nullptr, nullptr, &newWrite), S_OK);
  WQFileTime check = 0;
  ASSERT_EQ(WQFS_GetFileInfoByHandle(handle, nullptr, nullptr, nullptr, &check, nullptr), S_OK);
  EXPECT_EQ(check, newWrite);
  WQFS_CloseHandle(handle);

  // Failures report no bytes moved.
  ASSERT_EQ(WQFS_CreateFile(WP("f").c_str(), WQFS_GENERIC_READ, 0, WQFS_OPEN_EXISTING, 0, &handle), S_OK);
  // 77 is a marker: only a call that itself stores 0 on failure can make the check pass. The
  // handle is open for reading only, so the write has to fail.
  done = 77;
  EXPECT_NE(WQFS_WriteFile(handle, "x", 1, &done), S_OK);
  EXPECT_EQ(done, 0u);
  done = 77;
  // A null buffer with a nonzero count is an argument error, and done must still be reset.
  EXPECT_EQ(WQFS_ReadFile(handle, nullptr, 1, &done), E_INVALIDARG);
  EXPECT_EQ(done, 0u);
  WQFS_CloseHandle(handle);
  WQFS_CloseHandle(nullptr);
}

// Read-only is 1, normal 128 and directory 16. The folder with mode 0555 combines two of them, 16
// + 1 = 17, while normal stands alone and is not added to others.
TEST_F(FsTest, AttributesByPath) {
  vyrtest::WriteFile(P("ro"), "x", 0444);
  vyrtest::WriteFile(P("rw"), "x", 0644);
  mkdir(P("dir").c_str(), 0555);
  mkdir(P("wdir").c_str(), 0755);
  struct Case {
    std::string path;
    uint32_t attributes;
  } cases[] = {{"ro", 1}, {"rw", 128}, {"dir", 17}, {"wdir", 16}};
  for (const auto& c : cases) {
    uint32_t attributes = 0;
    ASSERT_EQ(WQFS_GetFileInfo(WP(c.path).c_str(), &attributes, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(attributes, c.attributes) << c.path;
  }
  // Starts at -1 so that a call which stores nothing cannot pass for a "no".
  int isDir = -1;
  ASSERT_EQ(WQFS_IsDirectory(WP("dir").c_str(), &isDir), S_OK);
  EXPECT_EQ(isDir, 1);
  ASSERT_EQ(WQFS_IsDirectory(WP("ro").c_str(), &isDir), S_OK);
  EXPECT_EQ(isDir, 0);
  uint32_t attributes = 0;
  // The two errors tell the caller what is missing: the folder "none" on the way to x, or the last
  // component itself.
  EXPECT_EQ(WQFS_GetFileInfo(WP("none/x").c_str(), &attributes, nullptr, nullptr, nullptr, nullptr),
            E_PATH_NOT_FOUND);
  EXPECT_EQ(WQFS_GetFileInfo(WP("none").c_str(), &attributes, nullptr, nullptr, nullptr, nullptr), E_FILE_NOT_FOUND);

  // Clearing read-only makes the file writable as a new file would be.
  ASSERT_EQ(WQFS_SetFileAttributes(WP("ro").c_str(), WQFS_ATTR_NORMAL), S_OK);
  // The umask decides which write bits return: 0222 & ~022 is 0200, and 0444 | 0200 gives 0644.
  // Group and others stay without write permission.
  EXPECT_EQ(ModeOf(P("ro")), 0644u);
  ASSERT_EQ(WQFS_SetFileAttributes(WP("rw").c_str(), WQFS_ATTR_READONLY), S_OK);
  EXPECT_EQ(ModeOf(P("rw")), 0444u);

  // The two times differ so that a mix-up of access and write time would show.
  WQFileTime access = 0x01D0000000000000ull, write = 0x01D1000000000000ull;
  ASSERT_EQ(WQFS_SetFileTimes(WP("rw").c_str(), nullptr, nullptr, &access, &write), S_OK);
  WQFileTime a = 0, w = 0;
  ASSERT_EQ(WQFS_GetFileInfo(WP("rw").c_str(), nullptr, nullptr, &a, &w, nullptr), S_OK);
  EXPECT_EQ(a, access);
  EXPECT_EQ(w, write);
}

// Covers deleting, creating and renaming by path, including which error wins when several could
// apply and that a refused call leaves the disk unchanged.
TEST_F(FsTest, PathOperations) {
  mkdir(P("folder").c_str(), 0755);
  // Deleting a folder as a file is refused and the folder survives; RemoveDirectory is the call
  // for that.
  EXPECT_EQ(WQFS_DeleteFile(WP("folder").c_str()), E_DENIED);
  EXPECT_TRUE(Exists(P("folder")));
  EXPECT_EQ(WQFS_DeleteFile(WP("none").c_str()), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQFS_DeleteFile(WP("none/x").c_str()), E_PATH_NOT_FOUND);
  EXPECT_EQ(WQFS_CreateDirectory(WP("folder").c_str()), E_EXISTS);
  EXPECT_EQ(WQFS_CreateDirectory(WP("none/x").c_str()), E_PATH_NOT_FOUND);
  ASSERT_EQ(WQFS_CreateDirectory(WP("made").c_str()), S_OK);
  EXPECT_EQ(ModeOf(P("made")), 0755u);
  ASSERT_EQ(WQFS_RemoveDirectory(WP("made").c_str()), S_OK);
  EXPECT_FALSE(Exists(P("made")));

  vyrtest::WriteFile(P("a"), "A");
  vyrtest::WriteFile(P("b"), "B");
  // Without WQFS_MOVE_REPLACE an existing target blocks the rename, and both files must keep their
  // content.
  EXPECT_EQ(WQFSNAT_Rename(WP("a").c_str(), WP("b").c_str(), 0), E_FILE_EXISTS);
  EXPECT_EQ(vyrtest::ReadFile(P("a")), "A");
  EXPECT_EQ(vyrtest::ReadFile(P("b")), "B");
  // A missing source is reported whether or not the target exists: b is there, c is not.
  EXPECT_EQ(WQFSNAT_Rename(WP("none").c_str(), WP("b").c_str(), 0), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQFSNAT_Rename(WP("none").c_str(), WP("c").c_str(), 0), E_FILE_NOT_FOUND);
  // Here the source exists, so the missing target folder is what the error reports.
  EXPECT_EQ(WQFSNAT_Rename(WP("a").c_str(), WP("no/c").c_str(), 0), E_PATH_NOT_FOUND);
  ASSERT_EQ(WQFSNAT_Rename(WP("a").c_str(), WP("b").c_str(), WQFS_MOVE_REPLACE), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(P("b")), "A");
}

TEST_F(FsTest, MoveOnOneDevice) {
  vyrtest::WriteFile(P("a"), "A");
  vyrtest::WriteFile(P("b"), "B");
  EXPECT_EQ(WQFS_MoveFile(WP("a").c_str(), WP("b").c_str(), 0), E_FILE_EXISTS);
  // Permission to copy does not include permission to overwrite; replacing needs its own flag.
  EXPECT_EQ(WQFS_MoveFile(WP("a").c_str(), WP("b").c_str(), WQFS_MOVE_COPY_ALLOWED), E_FILE_EXISTS);
  ASSERT_EQ(WQFS_MoveFile(WP("a").c_str(), WP("b").c_str(), WQFS_MOVE_REPLACE), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(P("b")), "A");
  EXPECT_FALSE(Exists(P("a")));
  // A replacing move must not leave a backup of the old target behind.
  EXPECT_FALSE(Exists(P("b.bak")));
}

// Another file system for moves that need a copy.
class CrossDeviceTest : public FsTest {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, but gtest still calls
  // TearDown. The base SetUp therefore runs first, so that the saved umask is valid on every way
  // out.
  void SetUp() override {
    FsTest::SetUp();
    struct stat here, there;
    // Must be a writable array, because mkdtemp replaces the six X characters in place with the
    // real name.
    char pattern[] = "/dev/shm/vyrf4XXXXXX";
    if (stat(dir_.path().c_str(), &here) != 0 || mkdtemp(pattern) == nullptr ||
        stat(pattern, &there) != 0) {
      GTEST_SKIP() << "no second file system";
    }
    // Stored before the device comparison, so TearDown removes the folder even when the test is
    // skipped for lying on one device.
    other_ = pattern;
    if (here.st_dev == there.st_dev) {
      GTEST_SKIP() << "the shared-memory folder is on the same device";
    }
  }
  void TearDown() override {
    // Empty when no second folder was recorded; there is then nothing to delete.
    if (!other_.empty()) {
      WQFILE_DeleteTree(W(other_).c_str());
    }
    FsTest::TearDown();
  }
  std::string O(const std::string& name) const { return other_ + "/" + name; }
  std::string other_;
};

TEST_F(CrossDeviceTest, MovesAcrossDevices) {
  vyrtest::WriteFile(P("a"), "content A");
  vyrtest::WriteFile(O("b"), "B");
  // For utimensat the first entry is the access time and the second the modification time, so
  // 1400000000 is the value expected on the target later.
  struct timespec times[2] = {{1300000000, 0}, {1400000000, 0}};
  utimensat(AT_FDCWD, P("a").c_str(), times, 0);
  chmod(P("a").c_str(), 0444);

  // Without WQFS_MOVE_COPY_ALLOWED the move fails on the device boundary whether the target
  // exists, is new or may be replaced. The checks after it make sure that the failed replace
  // neither changed b nor left a backup.
  EXPECT_EQ(WQFS_MoveFile(WP("a").c_str(), W(O("b")).c_str(), 0), E_NOT_SAME_DEVICE);
  EXPECT_EQ(WQFS_MoveFile(WP("a").c_str(), W(O("new")).c_str(), 0), E_NOT_SAME_DEVICE);
  EXPECT_EQ(WQFS_MoveFile(WP("a").c_str(), W(O("b")).c_str(), WQFS_MOVE_REPLACE), E_NOT_SAME_DEVICE);
  EXPECT_EQ(vyrtest::ReadFile(O("b")), "B");
  EXPECT_FALSE(Exists(O("b.bak")));

  // Both flags are needed here: one to copy between devices, the other to overwrite b. Content,
  // write time and the read-only state must arrive, and the source must be gone.
  ASSERT_EQ(WQFS_MoveFile(WP("a").c_str(), W(O("b")).c_str(), WQFS_MOVE_REPLACE | WQFS_MOVE_COPY_ALLOWED), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(O("b")), "content A");
  EXPECT_FALSE(Exists(P("a")));
  EXPECT_FALSE(Exists(O("b.bak")));
  struct stat st;
  ASSERT_EQ(stat(O("b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1400000000);
  EXPECT_EQ(st.st_mode & 0222, 0u);  // read-only came along

  // 200000 bytes make a copy through a smaller buffer take several rounds, so a lost or repeated
  // block changes the length.
  vyrtest::WriteFile(P("c"), std::string(200000, 'c'));
  ASSERT_EQ(WQFS_MoveFile(WP("c").c_str(), W(O("c")).c_str(), WQFS_MOVE_COPY_ALLOWED), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(O("c")), std::string(200000, 'c'));
  EXPECT_FALSE(Exists(P("c")));
}

TEST_F(FsTest, FindWithPatterns) {
  for (const char* name : {"a.txt", "B.TXT", "readme", "x.y.z"}) vyrtest::WriteFile(P(name), "x");
  mkdir(P("sub").c_str(), 0755);
  ASSERT_EQ(mkfifo(P("pipe").c_str(), 0644), 0);  // listing it must not block

  // Runs a whole search and returns the attributes by name. The first result goes out through a
  // pointer so that callers can tell a refused pattern from an empty match. A failed start must
  // leave the handle null, and a good one must end with E_NO_MORE_FILES before the handle is
  // closed.
  auto find = [&](const wchar_t* pattern, HRESULT* first) {
    std::map<std::string, uint32_t> found;
    WQFsFind* handle = nullptr;
    wchar_t* name = nullptr;
    uint32_t attributes = 0;
    *first = WQFS_FindFirstFile(W(dir_.path()).c_str(), pattern, &handle, &name, &attributes, nullptr, nullptr,
                                nullptr, nullptr);
    if (FAILED(*first)) {
      EXPECT_EQ(handle, nullptr);
      return found;
    }
    HRESULT hr = S_OK;
    while (hr == S_OK) {
      // Each name is allocated for the caller, who copies it and frees it before the next call
      // overwrites the pointer.
      found[std::string(name, name + wcslen(name))] = attributes;
      free(name);
      name = nullptr;
      hr = WQFS_FindNextFile(handle, &name, &attributes, nullptr, nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(hr, E_NO_MORE_FILES);
    WQFS_FindClose(handle);
    return found;
  };
  // Matching follows the old DOS rules and ignores case. "*.*" also finds names without a dot,
  // "*." finds only those, and "readme.*" finds plain "readme". "x.y." finds nothing, as x.y.z has
  // a further part after that dot. The entries "." and ".." are not expected in a listing.
  struct Case {
    const wchar_t* pattern;
    std::set<std::string> names;
  } cases[] = {
      {L"*.*", {"a.txt", "B.TXT", "readme", "x.y.z", "sub", "pipe"}},
      {L"*", {"a.txt", "B.TXT", "readme", "x.y.z", "sub", "pipe"}},
      {L"*.TXT", {"a.txt", "B.TXT"}},
      {L"*.", {"readme", "sub", "pipe"}},
      {L"readme.*", {"readme"}},
      {L"x.y.", {}},
      {L"?.txt", {"a.txt", "B.TXT"}},
  };
  for (const auto& c : cases) {
    HRESULT first = S_OK;
    auto found = find(c.pattern, &first);
    std::set<std::string> names;
    for (const auto& entry : found) names.insert(entry.first);
    EXPECT_EQ(names, c.names) << c.pattern;
    // A pattern without a match is reported by the first call as E_FILE_NOT_FOUND, not as success
    // with an empty list.
    EXPECT_EQ(first, c.names.empty() ? E_FILE_NOT_FOUND : S_OK) << c.pattern;
    if (found.count("sub")) {
      EXPECT_EQ(found["sub"], static_cast<uint32_t>(WQFS_ATTR_DIRECTORY));
    }
    if (found.count("a.txt")) {
      EXPECT_EQ(found["a.txt"], static_cast<uint32_t>(WQFS_ATTR_NORMAL));
    }
  }
  HRESULT first = S_OK;
  // The pattern itself is invalid, which is a different error from finding nothing.
  find(L"**", &first);
  EXPECT_EQ(first, E_INVALIDARG);
  mkdir(P("empty").c_str(), 0755);
  WQFsFind* handle = nullptr;
  // An empty folder counts as no match. Null may be passed for outputs the caller does not need.
  EXPECT_EQ(WQFS_FindFirstFile(WP("empty").c_str(), L"*.*", &handle, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr),
            E_FILE_NOT_FOUND);
  // A missing search folder gives E_FILE_NOT_FOUND too, unlike creating or deleting below a
  // missing folder, which gives E_PATH_NOT_FOUND.
  EXPECT_EQ(WQFS_FindFirstFile(WP("missing").c_str(), L"*", &handle, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr),
            E_FILE_NOT_FOUND);
}

TEST_F(FsTest, RemoveTree) {
  mkdir(P("t").c_str(), 0755);
  vyrtest::WriteFile(P("t/f"), "x");
  // With 0 as the second argument only an empty folder may go, and the file inside must survive
  // the refusal.
  EXPECT_EQ(WQFS_RemoveDirectoryTree(WP("t").c_str(), 0), E_DIR_NOT_EMPTY);
  EXPECT_TRUE(Exists(P("t/f")));

  mkdir(P("t/sub").c_str(), 0755);
  // A read-only file inside the tree must not stop the removal.
  vyrtest::WriteFile(P("t/sub/ro"), "x", 0444);
  mkdir(P("outside").c_str(), 0755);
  vyrtest::WriteFile(P("outside/keep"), "keep");
  // The link points out of the tree. Removal has to delete the link itself and not walk through
  // it, which the surviving "keep" file proves.
  ASSERT_EQ(symlink(P("outside").c_str(), P("t/sub/link").c_str()), 0);
  ASSERT_EQ(WQFS_RemoveDirectoryTree(WP("t").c_str(), 1), S_OK);
  EXPECT_FALSE(Exists(P("t")));
  EXPECT_EQ(vyrtest::ReadFile(P("outside/keep")), "keep");
  EXPECT_EQ(WQFS_RemoveDirectoryTree(WP("t").c_str(), 0), S_OK);  // missing: nothing to do
}

TEST_F(FsTest, UniqueFiles) {
  // Numbering starts at 2 even though no a.txt exists, and the number goes before the extension.
  // The second round must pass over the name handed out by the first.
  const char* expected[] = {"a(2).txt", "a(3).txt"};
  for (const char* name : expected) {
    wchar_t* path = nullptr;
    ASSERT_EQ(WQFS_CreateUniqueFile(W(dir_.path()).c_str(), L"a.txt", &path), S_OK);
    EXPECT_EQ(std::wstring(path), WP(name));
    free(path);
  }
  // Without an extension the number is appended at the end.
  wchar_t* path = nullptr;
  ASSERT_EQ(WQFS_CreateUniqueFile(W(dir_.path()).c_str(), L"plain", &path), S_OK);
  EXPECT_EQ(std::wstring(path), WP("plain(2)"));
  free(path);
  EXPECT_EQ(WQFS_CreateUniqueFile(WP("missing").c_str(), L"a.txt", &path), E_PATH_NOT_FOUND);
}

// The context carries the path as a narrow string; the descriptor goes out through fd and passes
// to the handle being made.
HRESULT OpenForCallback(void* context, int* fd) {
  *fd = open(static_cast<const char*>(context), O_RDONLY | O_CLOEXEC);
  return *fd >= 0 ? S_OK : E_FILE_NOT_FOUND;
}
// Remembers the descriptor of the failing callback, since no handle comes back through which the
// test could ask for it.
int g_leftFd = -1;
// Stores an open descriptor and then reports failure, to check that the caller closes what was
// left in fd.
HRESULT OpenThenFail(void* context, int* fd) {
  *fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  g_leftFd = *fd;
  return E_DENIED;
}

TEST_F(FsTest, HandlesAroundDescriptors) {
  vyrtest::WriteFile(P("f"), "abc");
  std::string path = P("f");
  WQFsHandle* handle = nullptr;
  ASSERT_EQ(WQFS_CreateFileFromCallback(OpenForCallback, const_cast<char*>(path.c_str()), &handle), S_OK);
  char buffer[4] = {};
  uint32_t done = 0;
  ASSERT_EQ(WQFS_ReadFile(handle, buffer, 3, &done), S_OK);
  EXPECT_STREQ(buffer, "abc");
  int fd = -1;
  ASSERT_EQ(WQFS_GetHandleDescriptor(handle, &fd), S_OK);
  // F_GETFD fails on a closed descriptor, so a result of 0 or more shows that it is open. The
  // check after closing must follow at once, because a later open could reuse the number.
  EXPECT_GE(fcntl(fd, F_GETFD), 0);
  WQFS_CloseHandle(handle);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with the handle

  EXPECT_EQ(WQFS_CreateFileFromCallback(OpenThenFail, nullptr, &handle), E_DENIED);
  EXPECT_EQ(fcntl(g_leftFd, F_GETFD), -1);  // the stored descriptor was closed

  int raw = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(WQFS_HandleFromDescriptor(raw, &handle), S_OK);
  uint64_t size = 0;
  ASSERT_EQ(WQFS_GetFileSize(handle, &size), S_OK);
  EXPECT_EQ(size, 3u);
  WQFS_CloseHandle(handle);
}

// --- a mounted provider ---------------------------------------------------

// Files of a tiny in-memory provider, by rest path.
std::map<std::wstring, std::string> g_files;
// State of one open handle. It keeps the name and looks the data up at each call, so handles on
// the same file see each other's writes.
struct MemState {
  std::wstring name;
  size_t position;
};

// Frees the MemState that MemOpen allocated, so it must run exactly once per handle.
HRESULT MemClose(intptr_t state) {
  delete reinterpret_cast<MemState*>(state);
  return S_OK;
}
HRESULT MemRead(intptr_t state, void* buffer, uint32_t n, uint32_t* done) {
  auto* s = reinterpret_cast<MemState*>(state);
  const std::string& data = g_files[s->name];
  // The inner min keeps the subtraction from wrapping below zero. With 7 bytes of data, position 5
  // and n = 16 it takes 2; at the end it takes 0, which is still a success.
  size_t take = std::min<size_t>(n, data.size() - std::min(data.size(), s->position));
  memcpy(buffer, data.data() + s->position, take);
  s->position += take;
  *done = static_cast<uint32_t>(take);
  return S_OK;
}
// Appends at the end and leaves position alone, which is enough for writing a file from start to
// finish.
HRESULT MemWrite(intptr_t state, const void* data, uint32_t n, uint32_t* done) {
  auto* s = reinterpret_cast<MemState*>(state);
  g_files[s->name].append(static_cast<const char*>(data), n);
  *done = n;
  return S_OK;
}
// Callers may pass null for values they don't want. The write time is a fixed value, and the other
// two times are not filled in.
HRESULT MemGetInfo(intptr_t state, uint32_t* attributes, WQFileTime*, WQFileTime*, WQFileTime* write,
                   uint64_t* size) {
  auto* s = reinterpret_cast<MemState*>(state);
  if (attributes) *attributes = WQFS_ATTR_NORMAL;
  if (write) *write = 0x01D0000000000000ull;
  if (size) *size = g_files[s->name].size();
  return S_OK;
}
// Attributes and times cannot be stored here, yet a copying move into the provider must still
// succeed.
HRESULT MemSetInfo(intptr_t, const uint32_t*, const WQFileTime*, const WQFileTime*, const WQFileTime*) {
  return E_NOTIMPL;
}
// The entries go by position, with null for operations that this provider lacks. MemOpen hands out
// the address, so the table has to outlive each handle.
const WQFsOps kMemOps = {MemClose, MemRead, nullptr,    MemWrite, nullptr, nullptr,
                         nullptr,  nullptr, MemGetInfo, MemSetInfo, nullptr, nullptr};

// rest is the path below the mount point with its leading slash, such as "/doc". Access and
// attributes are ignored; only the disposition decides.
HRESULT MemOpen(const wchar_t* rest, uint32_t, uint32_t, uint32_t disposition, uint32_t, const WQFsOps** ops,
                intptr_t* state) {
  bool exists = g_files.count(rest) != 0;
  if (disposition == WQFS_OPEN_EXISTING && !exists) return E_FILE_NOT_FOUND;
  if (disposition == WQFS_CREATE_NEW && exists) return E_FILE_EXISTS;
  // Creates a missing file and empties an existing one only for WQFS_CREATE_ALWAYS; the remaining
  // dispositions keep the old content.
  if (!exists || disposition == WQFS_CREATE_ALWAYS) g_files[rest] = "";
  *ops = &kMemOps;
  *state = reinterpret_cast<intptr_t>(new MemState{rest, 0});
  return S_OK;
}
HRESULT MemNotImpl(const wchar_t*) { return E_NOTIMPL; }
HRESULT MemDelete(const wchar_t* rest) { return g_files.erase(rest) ? S_OK : E_FILE_NOT_FOUND; }
// Ignores the flags and overwrites an existing target without asking.
HRESULT MemRename(const wchar_t* from, const wchar_t* to, uint32_t) {
  if (!g_files.count(from)) return E_FILE_NOT_FOUND;
  g_files[to] = g_files[from];
  g_files.erase(from);
  return S_OK;
}

TEST_F(FsTest, MountedProviderServesItsPrefix) {
  // The map is global and could hold entries from an earlier run of this test in the same process.
  g_files.clear();
  WQFsProviderFuncs funcs = {MemOpen, MemNotImpl, MemDelete, MemNotImpl, MemRename, nullptr, nullptr, nullptr};
  // Rename is a required entry, whereas the last three may be null, as the successful registration
  // of funcs shows.
  WQFsProviderFuncs incomplete = funcs;
  incomplete.rename = nullptr;
  EXPECT_EQ(WQFS_RegisterProvider(L"/vfs", &incomplete, 0), E_INVALIDARG);
  ASSERT_EQ(WQFS_RegisterProvider(L"/vfs", &funcs, 0), S_OK);
  EXPECT_EQ(WQFS_RegisterProvider(L"/VFS/sub", &funcs, 0), E_EXISTS);  // lies under /vfs
  // The prefix matches without regard to case and only at whole path components: /Vfs/a/b lies
  // under the mount, /vfsx does not.
  EXPECT_EQ(WQFS_IsMounted(L"/vfs"), 1);
  EXPECT_EQ(WQFS_IsMounted(L"/Vfs/a/b"), 1);
  EXPECT_EQ(WQFS_IsMounted(L"/vfsx"), 0);

  WQFsHandle* handle = nullptr;
  ASSERT_EQ(WQFS_CreateFile(L"/vfs/doc", WQFS_GENERIC_WRITE, 0, WQFS_CREATE_NEW, 0, &handle), S_OK);
  uint32_t done = 0;
  ASSERT_EQ(WQFS_WriteFile(handle, "virtual", 7, &done), S_OK);
  WQFS_CloseHandle(handle);
  // Read straight from the map, which shows that the mount prefix was stripped and the slash kept.
  EXPECT_EQ(g_files[L"/doc"], "virtual");

  // Out of the provider onto the native side, and back in: copies.
  ASSERT_EQ(WQFS_MoveFile(L"/vfs/doc", WP("out").c_str(), 0), E_NOT_SAME_DEVICE);
  ASSERT_EQ(WQFS_MoveFile(L"/vfs/doc", WP("out").c_str(), WQFS_MOVE_COPY_ALLOWED), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(P("out")), "virtual");
  EXPECT_EQ(g_files.count(L"/doc"), 0u);
  ASSERT_EQ(WQFS_MoveFile(WP("out").c_str(), L"/vfs/in", WQFS_MOVE_COPY_ALLOWED), S_OK);
  EXPECT_EQ(g_files[L"/in"], "virtual");
  EXPECT_FALSE(Exists(P("out")));

  // Inside the provider a move is its own rename.
  ASSERT_EQ(WQFS_MoveFile(L"/vfs/in", L"/vfs/renamed", 0), S_OK);
  EXPECT_EQ(g_files.count(L"/renamed"), 1u);
  EXPECT_EQ(WQFS_DeleteFile(L"/vfs/renamed"), S_OK);
  EXPECT_TRUE(g_files.empty());

  // A path below the mount point is enough to name the provider. The second attempt finds nothing
  // left to remove.
  ASSERT_EQ(WQFS_UnregisterProvider(L"/vfs/anything"), S_OK);
  EXPECT_EQ(WQFS_IsMounted(L"/vfs"), 0);
  EXPECT_EQ(WQFS_UnregisterProvider(L"/vfs"), E_NOTFOUND);
}

}  // namespace

}  // namespace fs_test
