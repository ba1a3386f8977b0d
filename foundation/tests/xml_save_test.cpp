// Whole-file saves of XML documents: a failed save leaves the old file byte
// for byte, a replaced file keeps its owner and mode, a symbolic link stays
// and its target is replaced, and a first save never overwrites a file that
// appeared meanwhile.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqstring.h"
#include "foundation/wqxml.h"
#include "testenv.h"
#include "foundation_test_seams.h"

namespace xml_save_test {

namespace {

std::wstring Wide(const std::string& s) {
  wchar_t* w = nullptr;
  EXPECT_EQ(WQUTF8_ToWide(s.c_str(), &w), S_OK);
  std::wstring out = w;
  free(w);
  return out;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  if (d != nullptr) {
    closedir(d);
  }
  return names;
}

class XmlSave : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WQXML_CreateDocument(doc_.Put()), S_OK); }

  // A document whose text is about size bytes long.
  void Fill(size_t size) {
    std::string text = "<r><v>" + std::string(size, 'x') + "</v></r>";
    WQBstr bytes = WQBSTR_AllocBytes(text.data(), static_cast<uint32_t>(text.size()));
    ASSERT_EQ(doc_->LoadMemory(bytes), S_OK);
    WQBSTR_Free(bytes);
  }

  WQComPtr<iWQXmlDoc> doc_;
  vyrtest::TempDir dir_;
};

// The write fails part-way (a file-size limit stands in for a full disk):
// the old file is untouched and no temporary file stays behind.
TEST_F(XmlSave, FailedSaveLeavesTheOldFileByteForByte) {
  const std::string path = dir_ / "doc.xml";
  const std::string old = "<?xml version=\"1.0\"?>\n<old>kept</old>\n";
  vyrtest::WriteFile(path, old);
  Fill(64 * 1024);

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  HRESULT hr = doc_->SaveFile(Wide(path).c_str());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, previous);

  EXPECT_EQ(hr, WQHR_FromErrno(EFBIG));
  EXPECT_EQ(vyrtest::ReadFile(path), old);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"doc.xml"});
  // The failure names the file.
  wchar_t* subject = WQERR_TakeFailureSubject(hr);
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(std::wstring(subject), Wide(path));
  free(subject);
}

// Memory runs out while the text is taken in (the third piece here): the
// save fails with E_OUTOFMEMORY, nothing is thrown through libxml2, the
// old file stays byte for byte and no file is left beside it.
namespace out_of_memory {
int g_pieces = 0;
void FailThird(size_t) {
  if (++g_pieces == 3) {
    throw std::bad_alloc();
  }
}
}  // namespace out_of_memory

TEST_F(XmlSave, RunningOutOfMemoryMidwayKeepsTheOldFile) {
  const std::string path = dir_ / "doc.xml";
  const std::string old = "<?xml version=\"1.0\"?>\n<old>kept</old>\n";
  vyrtest::WriteFile(path, old);
  Fill(200 * 1024);
  out_of_memory::g_pieces = 0;
  WQXML_SetSaveTextHookForTests(out_of_memory::FailThird);
  HRESULT hr = E_FAIL;
  EXPECT_NO_THROW(hr = doc_->SaveFile(Wide(path).c_str()));
  WQXML_SetSaveTextHookForTests(nullptr);

  EXPECT_EQ(hr, E_OUTOFMEMORY);
  EXPECT_GE(out_of_memory::g_pieces, 3);
  EXPECT_EQ(vyrtest::ReadFile(path), old);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"doc.xml"});
}

TEST_F(XmlSave, ReplacedFileKeepsOwnerAndMode) {
  const std::string path = dir_ / "doc.xml";
  vyrtest::WriteFile(path, "<old/>");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  Fill(10);
  ASSERT_EQ(doc_->SaveFile(Wide(path).c_str()), S_OK);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
  }
  EXPECT_NE(vyrtest::ReadFile(path).find("<v>xxxxxxxxxx</v>"), std::string::npos);
  EXPECT_EQ(Names(dir_.path()).size(), 1u);
}

// Absolute, relative and chained links, and a link whose target does not
// exist yet: the links stay and the file they lead to is written.
TEST_F(XmlSave, SymbolicLinksStayAndTheirTargetIsReplaced) {
  ASSERT_EQ(mkdir((dir_ / "real").c_str(), 0755), 0);
  const std::string target = dir_ / "real/doc.xml";
  vyrtest::WriteFile(target, "<old/>");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), (dir_ / "absolute.xml").c_str()), 0);
  ASSERT_EQ(symlink("real/doc.xml", (dir_ / "relative.xml").c_str()), 0);
  ASSERT_EQ(symlink("relative.xml", (dir_ / "chained.xml").c_str()), 0);
  ASSERT_EQ(symlink("real/new.xml", (dir_ / "dangling.xml").c_str()), 0);

  size_t size = 1;
  for (const char* link : {"absolute.xml", "relative.xml", "chained.xml", "dangling.xml"}) {
    SCOPED_TRACE(link);
    Fill(size);
    ASSERT_EQ(doc_->SaveFile(Wide(dir_ / link).c_str()), S_OK);
    struct stat st;
    ASSERT_EQ(lstat((dir_ / link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const std::string written = std::string(link) == "dangling.xml" ? dir_ / "real/new.xml" : target;
    EXPECT_NE(vyrtest::ReadFile(written).find("<v>" + std::string(size, 'x') + "</v>"), std::string::npos);
    ++size;
  }
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(dir_ / "real").size(), 2u);
}

TEST_F(XmlSave, NewFileSaveNeverReplaces) {
  const std::string path = dir_ / "doc.xml";
  Fill(3);
  ASSERT_EQ(WQXML_SaveNewFile(doc_.Get(), Wide(path).c_str()), S_OK);
  const std::string first = vyrtest::ReadFile(path);
  Fill(4);
  EXPECT_EQ(WQXML_SaveNewFile(doc_.Get(), Wide(path).c_str()), E_EXISTS);
  EXPECT_EQ(vyrtest::ReadFile(path), first);
  EXPECT_EQ(Names(dir_.path()).size(), 1u);
  // A folder is never a file to save into.
  ASSERT_EQ(mkdir((dir_ / "folder").c_str(), 0755), 0);
  EXPECT_EQ(doc_->SaveFile(Wide(dir_ / "folder").c_str()), WQHR_FromErrno(EISDIR));
}

}  // namespace

}  // namespace xml_save_test
