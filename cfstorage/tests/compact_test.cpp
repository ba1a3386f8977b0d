// Compaction through the storage object: freed space leaves the file, the
// live elements keep their bytes, class ids and times, the root stays usable,
// and a file on disk is replaced whole, leaving nothing beside it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "cfstorage/cfapi.h"
#include "cfstorage/cfobjects.h"
#include "cftest.h"
#include "engine/engine.h"
#include "foundation/wqdiag.h"
#include "foundation/wqtrace.h"
#include "heap_in_use.h"
#include "read_counting_medium.h"
#include "signalled_save.h"


namespace compact_test {

using namespace cftest;
using vyrtest::HeapInUse;

namespace {

template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() { Drop(); }
  void Drop() {
    if (p != nullptr) {
      p->Release();
      p = nullptr;
    }
  }
  T** operator&() { return &p; }
  T* operator->() { return p; }
};

HRESULT Put(IStorage* st, const wchar_t* name, const std::string& data) {
  Ref<IStream> s;
  HRESULT hr = st->CreateStream(name, STGM_READWRITE, 0, 0, &s);
  uint32_t done = 0;
  return FAILED(hr) ? hr : s->Write(data.data(), static_cast<uint32_t>(data.size()), &done);
}

std::string Get(IStorage* st, const wchar_t* name) {
  Ref<IStream> s;
  EXPECT_EQ(st->OpenStream(name, nullptr, 0, 0, &s), S_OK);
  std::string out;
  if (s.p == nullptr) {
    return out;
  }
  std::string buf(1 << 20, '\0');
  for (uint32_t got = 1; got > 0;) {
    EXPECT_EQ(s->Read(buf.data(), static_cast<uint32_t>(buf.size()), &got), S_OK);
    out.append(buf.data(), got);
  }
  return out;
}

HRESULT Flush(IStorage* st, int32_t light) {
  Ref<IWQCFRESIZE> r;
  HRESULT hr = st->QueryInterface(IWQCFRESIZE::kIid, reinterpret_cast<void**>(&r));
  return FAILED(hr) ? hr : r->Flush(light);
}

class CompactTest : public ::testing::Test {
 protected:
  vyrtest::TempDir dir_;
  std::string file_ = dir_ / "c.cf";
  std::wstring wfile_ = W(file_);

  void CopyWritesEachSectorAboutOnce(uint32_t flags);
  void CopyReadsEachSectorAboutOnce(uint32_t flags);
  void CopyMovesLargeStreamsInPieces(uint32_t flags);
  // The file opened writable through CountingMedium, the writes of a
  // compaction's copy counted from its creation on.
  MediumDescriptor counting_{};
  void OpenCountingCopyWrites(void** h, StorageHandle** root);
  // The file with "keep" and a "huge" stream whose removal frees space.
  void MakeFileWithAHugeStream() {
    Ref<IStorage> root;
    ASSERT_EQ(WQSTG_CreateStorageFile(wfile_.c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);
    ASSERT_EQ(Put(root.p, L"keep", Pattern(9000, 1)), S_OK);
    ASSERT_EQ(Put(root.p, L"huge", Pattern(4 << 20, 3)), S_OK);
    ASSERT_EQ(root->Commit(0), S_OK);
  }
  // check on files of standard sectors, then of big ones.
  template <class Check>
  void ForBothSectorSizes(Check check) {
    for (uint32_t flags : {0u, cfformat::kCreateBigSectors}) {
      SCOPED_TRACE(flags);
      check(flags);
      if (HasFatalFailure()) {
        return;
      }
    }
  }
};

TEST_F(CompactTest, FreedSpaceLeavesTheFileAndTheRestStays) {
  Ref<IStorage> root;
  ASSERT_EQ(WQSTG_CreateStorageFile(wfile_.c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);
  ASSERT_EQ(Put(root.p, L"keep", Pattern(9000, 1)), S_OK);
  ASSERT_EQ(Put(root.p, L"tiny", "t"), S_OK);
  {
    Ref<IStorage> sub;
    ASSERT_EQ(root->CreateStorage(L"sub", 0, 0, 0, &sub), S_OK);
    ASSERT_EQ(Put(sub.p, L"in", Pattern(100, 2)), S_OK);
  }
  ASSERT_EQ(Put(root.p, L"huge", Pattern(10 << 20, 3)), S_OK);
  uint64_t before = std::filesystem::file_size(file_);
  EXPECT_EQ(Flush(root.p, 1), S_OK) << "nothing freed yet: the heuristic leaves it";
  EXPECT_EQ(std::filesystem::file_size(file_), before);
  ASSERT_EQ(root->DestroyElement(L"huge"), S_OK);
  EXPECT_LT(std::filesystem::file_size(file_), 32768u) << "the destroy ran the heuristic";
  ASSERT_EQ(Flush(root.p, 1), S_OK);

  EXPECT_TRUE(Get(root.p, L"keep") == Pattern(9000, 1)) << "the root handle follows the new file";
  ASSERT_EQ(Put(root.p, L"after", "written after"), S_OK);
  root.Drop();
  auto t = OlefileStreams(file_);
  EXPECT_EQ(t.size(), 5u);
  EXPECT_EQ(t.count("sub/"), 1u);
  EXPECT_TRUE(t["keep"] == Pattern(9000, 1));
  EXPECT_EQ(t["tiny"], "t");
  EXPECT_EQ(t["sub/in"], Pattern(100, 2));
  EXPECT_EQ(t["after"], "written after");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << "no copy left beside it";
}

TEST_F(CompactTest, ClassIdsAndTimesAreKept) {
  Ref<IStorage> root;
  ASSERT_EQ(WQSTG_CreateStorageFile(wfile_.c_str(), WQCFB_CREATE_ALWAYS | 0x02, IID_IStorage, &root), S_OK);
  const CLSID rootId = WQIID_Main(0x77);
  const CLSID subId = WQIID_Main(0x78);
  ASSERT_EQ(root->SetClass(rootId), S_OK);
  {
    Ref<IStorage> sub;
    ASSERT_EQ(root->CreateStorage(L"sub", 0, 0, 0, &sub), S_OK);
    ASSERT_EQ(sub->SetClass(subId), S_OK);
  }
  ASSERT_EQ(Put(root.p, L"s", "x"), S_OK);
  const WQFileTime c = 130000000000000000ull;
  const WQFileTime m = 130000000000000001ull;
  ASSERT_EQ(root->SetElementTimes(L"s", &c, nullptr, &m), S_OK);
  ASSERT_EQ(root->SetElementTimes(L"sub", &m, nullptr, &c), S_OK);
  ASSERT_EQ(Flush(root.p, 0), S_OK);

  Ref<IEnumSTATSTG> e;
  ASSERT_EQ(root->EnumElements(0, nullptr, 0, &e), S_OK);
  STATSTG r[3];
  uint32_t got = 0;
  ASSERT_EQ(e->Next(3, r, &got), S_FALSE);
  ASSERT_EQ(got, 2u);
  for (uint32_t i = 0; i < got; ++i) {
    std::wstring n = r[i].pwcsName;
    free(r[i].pwcsName);
    if (n == L"s") {
      EXPECT_EQ(r[i].ctime, c);
      EXPECT_EQ(r[i].mtime, m);
    } else {
      EXPECT_EQ(n, L"sub");
      EXPECT_EQ(r[i].ctime, m);
      EXPECT_EQ(r[i].mtime, c);
      EXPECT_TRUE(WQIID_Equal(r[i].clsid, subId));
    }
  }
  STATSTG rs{};
  ASSERT_EQ(root->Stat(&rs, STATFLAG_NONAME), S_OK);
  EXPECT_TRUE(WQIID_Equal(rs.clsid, rootId));
  WQCFStorageInfo info{};
  Ref<IWQCFSEQUENTIALSTORAGE> seq;
  ASSERT_EQ(root->QueryInterface(IWQCFSEQUENTIALSTORAGE::kIid, reinterpret_cast<void**>(&seq)), S_OK);
  ASSERT_EQ(seq->GetStorageInfo(&info), S_OK);
  EXPECT_EQ(info.sectorSize, 4096u) << "the copy has the sector size of the file";
  std::string bytes = vyrtest::ReadFile(file_);
  EXPECT_EQ(memcmp(bytes.data() + 8, &subId, 16), 0) << "the header keeps the id last given to any storage";
}

TEST_F(CompactTest, RefusedWhileSomethingIsOpenOrReadOnly) {
  {
    Ref<IStorage> root;
    ASSERT_EQ(WQSTG_CreateStorageFile(wfile_.c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);
    ASSERT_EQ(Put(root.p, L"s", Pattern(20000, 4)), S_OK);
    std::string bytes = vyrtest::ReadFile(file_);
    Ref<IStream> open;
    ASSERT_EQ(root->OpenStream(L"s", nullptr, 0, 0, &open), S_OK);
    EXPECT_EQ(Flush(root.p, 0), STG_E_SHAREVIOLATION);
    EXPECT_TRUE(vyrtest::ReadFile(file_) == bytes);
    open.Drop();
  }
  Ref<IStorage> ro;
  ASSERT_EQ(WQSTG_OpenStorageFile(wfile_.c_str(), 1, IID_IStorage, &ro), S_OK);
  EXPECT_EQ(Flush(ro.p, 0), STG_E_ACCESSDENIED);
}

// Open storages follow their elements into the compacted file, wherever
// their entries land, and stay usable; the flush may come through any of them.
TEST_F(CompactTest, OpenStoragesStayUsable) {
  Ref<IStorage> root;
  ASSERT_EQ(WQSTG_CreateStorageFile(wfile_.c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(Put(root.p, (L"early" + std::to_wstring(i)).c_str(), Pattern(9000, i)), S_OK);
  }
  Ref<IStorage> sub;
  Ref<IStorage> inner;
  ASSERT_EQ(root->CreateStorage(L"sub", 0, 0, 0, &sub), S_OK);
  ASSERT_EQ(sub->CreateStorage(L"inner", 0, 0, 0, &inner), S_OK);
  ASSERT_EQ(Put(inner.p, L"x", Pattern(7000, 20)), S_OK);
  size_t before = vyrtest::ReadFile(file_).size();
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(root->DestroyElement((L"early" + std::to_wstring(i)).c_str()), S_OK);
  }
  ASSERT_EQ(Flush(inner.p, 0), S_OK);
  EXPECT_LT(vyrtest::ReadFile(file_).size(), before - 8 * 9000);
  EXPECT_EQ(Get(inner.p, L"x"), Pattern(7000, 20));
  ASSERT_EQ(Put(inner.p, L"y", "after"), S_OK);
  ASSERT_EQ(Put(sub.p, L"z", "also"), S_OK);
  inner.Drop();
  sub.Drop();
  root.Drop();
  ASSERT_EQ(WQSTG_OpenStorageFile(wfile_.c_str(), 1, IID_IStorage, &root), S_OK);
  ASSERT_EQ(root->OpenStorage(L"sub", nullptr, 0, nullptr, 0, &sub), S_OK);
  ASSERT_EQ(sub->OpenStorage(L"inner", nullptr, 0, nullptr, 0, &inner), S_OK);
  EXPECT_EQ(Get(inner.p, L"y"), "after");
  EXPECT_EQ(Get(inner.p, L"x"), Pattern(7000, 20));
  EXPECT_EQ(Get(sub.p, L"z"), "also");
}

// An open enumerator goes on with the element it would have handed out next.
TEST_F(CompactTest, OpenEnumeratorsGoOn) {
  Ref<IStorage> root;
  ASSERT_EQ(WQSTG_CreateStorageFile(wfile_.c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);
  const wchar_t* names[] = {L"a", L"b", L"c", L"d", L"e", L"f"};
  for (const wchar_t* n : names) {
    ASSERT_EQ(Put(root.p, n, Pattern(6000, n[0])), S_OK);
  }
  ASSERT_EQ(Put(root.p, L"zz-gone", Pattern(90000, 1)), S_OK);
  Ref<IEnumSTATSTG> middle;
  Ref<IEnumSTATSTG> done;
  ASSERT_EQ(root->EnumElements(0, nullptr, 0, &middle), S_OK);
  ASSERT_EQ(root->EnumElements(0, nullptr, 0, &done), S_OK);
  STATSTG st{};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(middle->Next(1, &st, nullptr), S_OK);
    free(st.pwcsName);
  }
  while (done->Next(1, &st, nullptr) == S_OK) {
    free(st.pwcsName);
  }
  // The destroy compacts (most of the file is gone), then a flush again.
  size_t before = vyrtest::ReadFile(file_).size();
  ASSERT_EQ(root->DestroyElement(L"zz-gone"), S_OK);
  EXPECT_LT(vyrtest::ReadFile(file_).size(), before);
  ASSERT_EQ(Flush(root.p, 0), S_OK);
  std::vector<std::wstring> rest;
  while (middle->Next(1, &st, nullptr) == S_OK) {
    rest.push_back(st.pwcsName);
    free(st.pwcsName);
  }
  EXPECT_EQ(rest, (std::vector<std::wstring>{L"c", L"d", L"e", L"f"}));
  EXPECT_EQ(done->Next(1, &st, nullptr), S_FALSE);
}

TEST_F(CompactTest, LastCloseRunsTheHeuristic) {
  {
    Ref<IStorage> root;
    ASSERT_EQ(WQSTG_CreateStorageFile(wfile_.c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, &root), S_OK);
    ASSERT_EQ(Put(root.p, L"a", Pattern(2 << 20, 7)), S_OK);
    ASSERT_EQ(Put(root.p, L"b", "b"), S_OK);
    Ref<IStream> held;
    ASSERT_EQ(root->OpenStream(L"b", nullptr, 0, 0, &held), S_OK);
    ASSERT_EQ(root->DestroyElement(L"a"), S_OK);
    EXPECT_GT(std::filesystem::file_size(file_), 2u << 20) << "an open stream holds compaction off";
  }
  EXPECT_LT(std::filesystem::file_size(file_), 32768u);
  EXPECT_EQ(OlefileStreams(file_)["b"], "b");
}

// A file opened from disk is compacted like a new one: into a copy beside
// it, synced, that takes its name (a new inode) with the old permission
// bits, never by rewriting the file under its own name.
TEST_F(CompactTest, AFileOpenedFromDiskIsReplacedNotRewritten) {
  ASSERT_NO_FATAL_FAILURE(MakeFileWithAHugeStream());
  ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(file_.c_str(), &before), 0);
  {
    Ref<IStorage> root;
    ASSERT_EQ(WQSTG_OpenStorageFile(wfile_.c_str(), 0x82, IID_IStorage, &root), S_OK);
    ASSERT_EQ(root->DestroyElement(L"huge"), S_OK);
    struct stat after {};
    ASSERT_EQ(stat(file_.c_str(), &after), 0);
    EXPECT_LT(after.st_size, 32768);
    EXPECT_NE(after.st_ino, before.st_ino) << "compacted in place";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_TRUE(Get(root.p, L"keep") == Pattern(9000, 1));
    ASSERT_EQ(Put(root.p, L"after", "written after"), S_OK);
  }
  auto t = OlefileStreams(file_);
  EXPECT_TRUE(t["keep"] == Pattern(9000, 1));
  EXPECT_EQ(t["after"], "written after");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << "no copy left beside it";
}

// A compaction ended by SIGINT, SIGTERM or SIGHUP once its copy is made
// leaves no copy beside the file.
TEST_F(CompactTest, ACompactionEndedByASignalLeavesNoCopy) {
  ASSERT_NO_FATAL_FAILURE(MakeFileWithAHugeStream());
  const std::string original = vyrtest::ReadFile(file_);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    vyrtest::WriteFile(file_, original);
    const int status = vyrtest::StatusOfASaveEndedBy(signal, [&] {
      g_compactProbe = [](const char* step, int) {
        if (strcmp(step, "created") == 0) {
          raise(vyrtest::g_signalBeforeRename);
        }
      };
      Ref<IStorage> root;
      if (WQSTG_OpenStorageFile(wfile_.c_str(), 0x82, IID_IStorage, &root) == S_OK) {
        root->DestroyElement(L"huge");
      }
    });
    EXPECT_TRUE(vyrtest::EndedBy(status, signal)) << status;
    // The removal reached the file before the copy was made; what counts
    // is that nothing is left beside it.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path());
    }
    EXPECT_EQ(names, std::vector<std::string>{file_});
  }
}

// A compaction killed at any step, from the copy's creation to the reopening
// of the renamed file, leaves the old file or the new one under the name,
// either opening with every kept stream whole, and at most its unfinished
// copy beside it.
TEST_F(CompactTest, AKilledCompactionLeavesTheOldOrTheNewFile) {
  const std::string keep = Pattern(300000, 1);
  {
    // What goes lies first, so the compacted file puts what stays where
    // the old one has other bytes.
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(file_, 0, &root), S_OK);
    ASSERT_EQ(PutStream(root, L"huge", Pattern(2 << 20, 3)), S_OK);
    ASSERT_EQ(PutStream(root, L"keep", keep), S_OK);
    StorageHandle* sub = nullptr;
    ASSERT_EQ(CreateStorage(root, L"sub", 0, &sub), S_OK);
    ASSERT_EQ(PutStream(sub, L"in", Pattern(100, 2)), S_OK);
    ASSERT_EQ(CloseStorage(sub), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  {
    // Space to give back, left in the file (0x10: no compaction yet).
    Ref<IStorage> root;
    ASSERT_EQ(WQSTG_OpenStorageFile(wfile_.c_str(), 0x92, IID_IStorage, &root), S_OK);
    ASSERT_EQ(root->DestroyElement(L"huge"), S_OK);
  }
  const std::string original = vyrtest::ReadFile(file_);
  ASSERT_GT(original.size(), 2u << 20);
  const MediumDescriptor dying = DyingMedium(true);
  int kills = 0;
  int killedAfterRename = 0;
  bool finished = false;
  for (int n = 0; n < 20000 && !finished; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    vyrtest::WriteFile(file_, original);
    const pid_t child = vyrtest::ForkAlone();
    ASSERT_GE(child, 0);
    if (child == 0) {
      void* h = nullptr;
      StorageHandle* root = nullptr;
      if (FAILED(OpenMedium(file_, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h)) ||
          FAILED(OpenFileStore(wfile_.c_str(), h, &dying, 0x10, &root))) {
        _exit(2);
      }
      g_callsLeft = n;
      const HRESULT hr = FlushFileStore(root, 0);
      g_callsLeft = -1;
      _exit(SUCCEEDED(hr) && SUCCEEDED(CloseStorage(root)) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) ? WEXITSTATUS(status) == 0 : WTERMSIG(status) == SIGKILL) << status;
    finished = WIFEXITED(status);
    kills += finished ? 0 : 1;
    const std::string now = vyrtest::ReadFile(file_);
    EXPECT_TRUE(now == original || now.size() < 400000) << "neither the old file nor a compacted one";
    killedAfterRename += !finished && now != original ? 1 : 0;
    StorageHandle* root = nullptr;
    ASSERT_EQ(OpenFile(file_, 1, &root), S_OK);
    EXPECT_TRUE(Same(GetStream(root, L"keep"), keep));
    StorageHandle* sub = nullptr;
    ASSERT_EQ(OpenStorage(root, L"sub", 1, &sub), S_OK);
    EXPECT_TRUE(Same(GetStream(sub, L"in"), Pattern(100, 2)));
    EXPECT_EQ(CloseStorage(sub), S_OK);
    EXPECT_EQ(StatElement(root, L"huge", nullptr), CF_E_NOTFOUND);
    EXPECT_EQ(CloseStorage(root), S_OK);
    // A killed compaction may leave its copy; a finished one leaves nothing.
    std::vector<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path() != file_) {
        beside.push_back(e.path());
      }
    }
    EXPECT_LE(beside.size(), finished ? 0u : 1u);
    for (const std::string& b : beside) {
      EXPECT_EQ(unlink(b.c_str()), 0);
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(kills, 10);
  EXPECT_GT(killedAfterRename, 0) << "no kill fell after the rename";
  RecordProperty("kills", kills);
  RecordProperty("kills after the rename", killedAfterRename);
}

// A compound file on a caller's stream is compacted in place: the copy is
// built after the old end and copied down.
TEST_F(CompactTest, InPlaceOnAStream) {
  Ref<IStream> mem;
  ASSERT_EQ(WQSTG_CreateStreamOnMemory(nullptr, 0, 1, &mem), S_OK);
  Ref<IStorage> st;
  ASSERT_EQ(WQSTG_StorageOnStream(mem.p, 0x04, IID_IStorage, &st), S_OK);
  ASSERT_EQ(Put(st.p, L"a", Pattern(50000, 5)), S_OK);
  ASSERT_EQ(Put(st.p, L"b", Pattern(3000000, 6)), S_OK);
  ASSERT_EQ(Put(st.p, L"c", "small"), S_OK);
  ASSERT_EQ(st->DestroyElement(L"b"), S_OK);
  ASSERT_EQ(Flush(st.p, 0), S_OK);
  STATSTG r{};
  ASSERT_EQ(mem->Stat(&r, 0), S_OK);
  EXPECT_LT(r.cbSize, 70000u);
  EXPECT_TRUE(Get(st.p, L"a") == Pattern(50000, 5));
  EXPECT_EQ(Get(st.p, L"c"), "small");
  st.Drop();

  // What is left on the stream is a whole compound file.
  std::string bytes(r.cbSize, '\0');
  uint32_t n = 0;
  ASSERT_EQ(mem->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(mem->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), &n), S_OK);
  vyrtest::WriteFile(dir_ / "m.cf", bytes);
  auto t = OlefileStreams(dir_ / "m.cf");
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(t["a"] == Pattern(50000, 5));
}


// A file left with 2 MiB of freed space in front of what it keeps.
std::string MakeWasteful(const std::string& file) {
  const std::string keep = Pattern(20000, 4);
  StorageHandle* root = nullptr;
  EXPECT_EQ(CreateFile(file, 0, &root), S_OK);
  EXPECT_EQ(PutStream(root, L"huge", Pattern(2 << 20, 3)), S_OK);
  EXPECT_EQ(PutStream(root, L"keep", keep), S_OK);
  EXPECT_EQ(DestroyElement(root, L"huge"), S_OK);
  EXPECT_EQ(CloseStorage(root), S_OK);
  return keep;
}

// What the copy was at each step of one compaction.
struct CopyWatch {
  std::string name;  // the container's name
  int fd = -1;
  ino_t ino = 0;
  mode_t modeAtCreation = 0;
  bool wrote = false;
  mode_t modeAtFirstWrite = 0;
  uid_t ownerAtFirstWrite = 0;
  int syncs = 0;
  bool namedBeforeSync = false;
};
CopyWatch* g_watch = nullptr;

void SeeWrite(void* h) {
  struct stat st {};
  if (g_watch != nullptr && !g_watch->wrote && WQCFM_FileDescriptor(h) == g_watch->fd &&
      fstat(g_watch->fd, &st) == 0) {
    g_watch->wrote = true;
    g_watch->modeAtFirstWrite = st.st_mode & 07777;
    g_watch->ownerAtFirstWrite = st.st_uid;
  }
}

MediumDescriptor Watching() {
  MediumDescriptor d = *WQCFM_FileMedium();
  d.Write = [](void* h, const void* data, uint32_t n, uint32_t* done) {
    SeeWrite(h);
    return WQCFM_FileMedium()->Write(h, data, n, done);
  };
  d.WriteAt = [](void* h, const void* data, uint32_t n, uint32_t* done, uint64_t at) {
    SeeWrite(h);
    return WQCFM_FileMedium()->WriteAt(h, data, n, done, at);
  };
  return d;
}

// The copy is private from its creation, has the container's owner and mode
// before its first byte, and is on the disk before it takes the name.
TEST_F(CompactTest, TheCopyIsPrivateThenTakesOwnerAndModeBeforeDataAndIsSyncedBeforeTheRename) {
  struct Case {
    mode_t mode;
    uid_t owner;  // given to the container when the test runs as root
  };
  for (const Case& c : {Case{0600, 65534}, Case{0640, 0}, Case{0604, 65534}}) {
    SCOPED_TRACE(std::to_string(c.mode));
    const std::string keep = MakeWasteful(file_);
    ASSERT_EQ(chmod(file_.c_str(), c.mode), 0);
    const uid_t owner = geteuid() == 0 ? c.owner : geteuid();
    ASSERT_EQ(chown(file_.c_str(), owner, static_cast<gid_t>(-1)), 0);
    struct stat before {};
    ASSERT_EQ(stat(file_.c_str(), &before), 0);

    CopyWatch watch;
    watch.name = file_;
    g_watch = &watch;
    g_compactProbe = [](const char* step, int fd) {
      struct stat st {};
      if (strcmp(step, "created") == 0 && fstat(fd, &st) == 0) {
        g_watch->fd = fd;
        g_watch->ino = st.st_ino;
        g_watch->modeAtCreation = st.st_mode & 07777;
      }
    };
    g_compactSync = [](int fd) {
      struct stat named {};
      if (fd == g_watch->fd) {
        ++g_watch->syncs;
        g_watch->namedBeforeSync = stat(g_watch->name.c_str(), &named) == 0 && named.st_ino == g_watch->ino;
      }
      return fsync(fd);
    };
    const MediumDescriptor watching = Watching();
    void* h = nullptr;
    StorageHandle* root = nullptr;
    ASSERT_EQ(OpenMedium(file_, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
    ASSERT_EQ(OpenFileStore(wfile_.c_str(), h, &watching, 0, &root), S_OK);
    EXPECT_EQ(FlushFileStore(root, 0), S_OK);
    EXPECT_EQ(CloseStorage(root), S_OK);
    g_compactProbe = nullptr;
    g_compactSync = fsync;
    g_watch = nullptr;

    EXPECT_EQ(watch.modeAtCreation, 0600u);
    EXPECT_TRUE(watch.wrote);
    EXPECT_EQ(watch.modeAtFirstWrite, c.mode);
    EXPECT_EQ(watch.ownerAtFirstWrite, owner);
    EXPECT_GE(watch.syncs, 1);
    EXPECT_FALSE(watch.namedBeforeSync) << "the copy took the name before it was synced";
    struct stat after {};
    ASSERT_EQ(stat(file_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, watch.ino);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_LT(after.st_size, before.st_size);
    EXPECT_TRUE(Same(OlefileStreams(file_)["keep"], keep));
  }
}

// The copy is only named once it is whole and synced, so its tables and
// directory are written once at the end, not after each copied element:
// what is left per copied small stream is its data, not the tables again.
// What the disk was asked to sync while a file was created by name.
struct CreationWatch {
  std::string name;
  std::vector<std::string> syncs;  // "file", "header" (the file with its header), "folder"
  int folderError = 0;             // the folder's sync fails with this
};
CreationWatch* g_creation = nullptr;

// A file created by name has its name on the disk before the create returns:
// its header synced first, then the folder that holds the name. A folder
// that cannot be synced fails the create.
TEST_F(CompactTest, ACreatedFileIsSyncedWithItsFolderBeforeTheCreateReturns) {
  struct Case {
    const char* what;
    uint32_t flags;
    bool existing;
    int folderError;
  };
  for (const Case& c : {Case{"new", WQCFB_CREATE_NEW, false, 0}, Case{"always", WQCFB_CREATE_ALWAYS, false, 0},
                        Case{"over a file", WQCFB_CREATE_ALWAYS, true, 0}, Case{"sync fails", WQCFB_CREATE_NEW, false, EIO}}) {
    SCOPED_TRACE(c.what);
    unlink(file_.c_str());
    if (c.existing) {
      vyrtest::WriteFile(file_, std::string(2048, 'x'));
    }
    CreationWatch watch;
    watch.name = file_;
    watch.folderError = c.folderError;
    g_creation = &watch;
    g_commitSync = [](int fd) {
      // What the sync makes durable: the header too once it is written.
      const std::string bytes = vyrtest::ReadFile(g_creation->name);
      g_creation->syncs.push_back(bytes.size() >= 512 && U32(bytes, 0) == 0xE011CFD0u ? "header" : "file");
      return fdatasync(fd);
    };
    g_compactSync = [](int fd) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        g_creation->syncs.push_back("folder");
        if (g_creation->folderError != 0) {
          errno = g_creation->folderError;
          return -1;
        }
      }
      return fsync(fd);
    };
    StorageHandle* root = nullptr;
    const HRESULT created = WQCFB_CreateFile(wfile_.c_str(), c.flags, &root);
    const std::vector<std::string> atCreate = watch.syncs;
    const HRESULT closed = root != nullptr ? WQCFB_CloseStorage(root) : S_OK;
    g_commitSync = fdatasync;
    g_compactSync = fsync;
    g_creation = nullptr;
    ASSERT_FALSE(atCreate.empty());
    EXPECT_EQ(atCreate.back(), "folder") << "the create returned before its name was synced";
    EXPECT_EQ(std::count(atCreate.begin(), atCreate.end(), "folder"), 1);
    ASSERT_GE(atCreate.size(), 2u);
    EXPECT_EQ(atCreate.end()[-2], "header") << "the name was synced before the header it leads to";
    if (c.folderError != 0) {
      EXPECT_EQ(created, WQHR_FromErrno(EIO));
      EXPECT_EQ(root, nullptr);
      continue;
    }
    EXPECT_EQ(created, S_OK);
    EXPECT_EQ(closed, S_OK);
  }
}

// Directory and small streams' sectors alike: the copy writes each about
// once, not once for every element in it.
TEST_F(CompactTest, TheCopyWritesItsDirectoryOnceNotPerElement) {
  ForBothSectorSizes([this](uint32_t flags) { CopyWritesEachSectorAboutOnce(flags); });
}

// The copy takes the small streams in name order, which scatters them over
// the mini stream: still each sector of the file is read about once, not
// once for every small stream in it.
TEST_F(CompactTest, TheCopyReadsTheFileAboutOnceNotPerSmallStream) {
  ForBothSectorSizes([this](uint32_t flags) { CopyReadsEachSectorAboutOnce(flags); });
}

// Reads of the file's directory sectors during a compaction, counted by
// the medium below: the descriptor read and its directory's sectors.
struct DirReads {
  int fd = -1;
  uint32_t sectorSize = 0;
  std::set<uint64_t> sectors;  // medium sector numbers, header slot first
  uint64_t reads = 0;          // directory sectors read, each time counted
};
DirReads g_dirReads;

// The file medium with g_dirReads counted (reset here) and every read's
// bytes in vyrtest::g_mediumReadBytes.
MediumDescriptor DirReadsCounting() {
  g_dirReads = DirReads();
  MediumDescriptor d = vyrtest::ReadCountingMedium();
  d.ReadAt = [](void* h, void* data, uint32_t n, uint32_t* done, uint64_t at) {
    if (WQCFM_FileDescriptor(h) == g_dirReads.fd && g_dirReads.sectorSize != 0) {
      for (uint64_t s = at / g_dirReads.sectorSize; s * g_dirReads.sectorSize < at + n; ++s) {
        g_dirReads.reads += g_dirReads.sectors.count(s);
      }
    }
    return vyrtest::ReadCountingMedium().ReadAt(h, data, n, done, at);
  };
  return d;
}

// A directory far larger than the sector cache, its names in random order
// against where their entries lie (half of them alike in their first
// characters): the copy reads each of its sectors a few times, not once for
// every time a walk in name order comes back.
TEST_F(CompactTest, TheCopyReadsTheDirectoryAFewTimesWhateverTheNameOrder) {
  constexpr int kStreams = 4000;
  {
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(file_, 0, &root), S_OK);
    ASSERT_EQ(BeginBatch(root), S_OK);
    ASSERT_EQ(PutStream(root, L"gone", Pattern(1 << 20, 9)), S_OK);
    for (int i = 0; i < kStreams; ++i) {
      char name[24];
      snprintf(name, sizeof name, i % 2 != 0 ? "h%08x" : "stream-%08x", static_cast<uint32_t>(i * 2654435761u));
      ASSERT_EQ(PutStream(root, W(name), Pattern(1 + i % 61, i)), S_OK);
    }
    ASSERT_EQ(DestroyElement(root, L"gone"), S_OK);
    ASSERT_EQ(EndBatch(root), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  struct Bound {
    ~Bound() { SetDirectoryCacheBound(0); }
  } bound;
  const MediumDescriptor counting = DirReadsCounting();
  void* h = nullptr;
  StorageHandle* root = nullptr;
  ASSERT_EQ(OpenMedium(file_, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
  ASSERT_EQ(OpenFileStore(wfile_.c_str(), h, &counting, 0, &root), S_OK);
  const cfengine::FileStore* fs = root->head.fs;
  for (const cfengine::DirItem& item : fs->dir.items) {
    g_dirReads.sectors.insert(uint64_t{item.sector} + 1);
  }
  const uint64_t dirSectors = g_dirReads.sectors.size();
  ASSERT_GT(dirSectors * fs->sectorSize, uint64_t{kStreams} * 100);
  // The cache holds an eighth of the directory, as 2 MiB hold a part of
  // the largest ones.
  SetDirectoryCacheBound(dirSectors * fs->sectorSize / 8);
  g_dirReads.sectorSize = fs->sectorSize;
  g_dirReads.fd = WQCFM_FileDescriptor(h);
  EXPECT_EQ(FlushFileStore(root, 0), S_OK);
  g_dirReads.fd = -1;
  EXPECT_LE(g_dirReads.reads, 4 * dirSectors)
      << "a directory of " << dirSectors << " sectors read " << g_dirReads.reads << " sectors";
  EXPECT_EQ(Names(root).size(), static_cast<size_t>(kStreams));
  for (int i = 0; i < kStreams; i += 97) {
    char name[24];
    snprintf(name, sizeof name, i % 2 != 0 ? "h%08x" : "stream-%08x", static_cast<uint32_t>(i * 2654435761u));
    EXPECT_TRUE(GetStream(root, W(name)) == Pattern(1 + i % 61, i)) << name;
  }
  EXPECT_EQ(CloseStorage(root), S_OK);
}

// A directory far larger than the sector cache, written over many commits
// so that its sectors lie apart, compacted and then, after a change, read
// whole as a seal reads it: the compaction reads each directory sector of
// the file once, whether or not names alike in their start make it compare
// whole names, and the whole read takes the copy's directory from what the
// reload read. Everything read comes to at most twice the compacted file.
TEST_F(CompactTest, ACompactionAndAWholeReadAfterItReadTheFileAtMostTwice) {
  struct Case {
    const char* what;
    const char* format;
  };
  const Case cases[] = {
      {"names apart in their start", "%05d"},
      {"names alike in their start", "an-entry-named-alike-%05d"},
  };
  constexpr int kStreams = 1500;
  constexpr int kPerCommit = 50;
  auto name = [](const Case& c, int i) {
    char out[48];
    snprintf(out, sizeof out, c.format, (i * 7919) % kStreams);
    return W(out);
  };
  struct Bound {
    ~Bound() { SetDirectoryCacheBound(0); }
  } bound;
  for (uint32_t flags : {0u, cfformat::kCreateBigSectors}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (flags != 0 ? ", big sectors" : ""));
      {
        StorageHandle* root = nullptr;
        ASSERT_EQ(CreateFile(file_, flags, &root), S_OK);
        ASSERT_EQ(PutStream(root, L"gone", Pattern(1 << 20, 9)), S_OK);
        for (int i = 0; i < kStreams; i += kPerCommit) {
          ASSERT_EQ(BeginBatch(root), S_OK);
          for (int k = i; k < i + kPerCommit; ++k) {
            ASSERT_EQ(PutStream(root, name(c, k), Pattern(20 + k % 3, k)), S_OK);
          }
          ASSERT_EQ(EndBatch(root), S_OK);
        }
        ASSERT_EQ(DestroyElement(root, L"gone"), S_OK);
        ASSERT_EQ(CloseStorage(root), S_OK);
      }
      const MediumDescriptor counting = DirReadsCounting();
      void* h = nullptr;
      StorageHandle* root = nullptr;
      ASSERT_EQ(OpenMedium(file_, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
      ASSERT_EQ(OpenFileStore(wfile_.c_str(), h, &counting, 0, &root), S_OK);
      const FileStore* fs = root->head.fs;
      for (const DirItem& item : fs->dir.items) {
        g_dirReads.sectors.insert(uint64_t{item.sector} + 1);
      }
      const uint64_t dirSectors = g_dirReads.sectors.size();
      SetDirectoryCacheBound(dirSectors * fs->sectorSize / 8);
      g_dirReads.sectorSize = fs->sectorSize;
      g_dirReads.fd = WQCFM_FileDescriptor(h);
      vyrtest::g_mediumReadBytes = 0;
      ASSERT_EQ(FlushFileStore(root, 0), S_OK);
      g_dirReads.fd = -1;
      EXPECT_LE(g_dirReads.reads, dirSectors) << "the file's directory sectors read by the compaction";
      // What a seal writes before it reads the file.
      ASSERT_EQ(PutStream(root, L"seal", Pattern(600, 5)), S_OK);
      const std::string file = vyrtest::ReadFile(file_);
      std::string got(file.size(), '\0');
      for (uint64_t at = 0; at < file.size();) {
        uint32_t done = 0;
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(1u << 20, file.size() - at));
        ASSERT_EQ(WQCFB_ReadMedium(root, got.data() + at, piece, at, &done), S_OK);
        at += done;
      }
      EXPECT_TRUE(got == file) << "the whole read gives the medium's bytes";
      ASSERT_EQ(WQCFB_EndWholeRead(root), S_OK);
      EXPECT_LE(vyrtest::g_mediumReadBytes, 2 * file.size())
          << "read " << vyrtest::g_mediumReadBytes << " bytes for a file of " << file.size();
      EXPECT_EQ(Names(root).size(), static_cast<size_t>(kStreams + 1));
      for (int i = 0; i < kStreams; i += 97) {
        EXPECT_TRUE(GetStream(root, name(c, i)) == Pattern(20 + i % 3, i));
      }
      EXPECT_EQ(CloseStorage(root), S_OK);
    }
  }
}

// Large streams pass from the file to the copy through a buffer far smaller
// than one of them: the heap never holds a large part of a stream while the
// copy reads and writes; each stream keeps its bytes and lies in as few runs
// of sectors as when it went over in writes of a mebibyte.
TEST_F(CompactTest, TheCopyMovesLargeStreamsThroughASmallBuffer) {
  ForBothSectorSizes([this](uint32_t flags) { CopyMovesLargeStreamsInPieces(flags); });
}

// Calls and bytes of one side of a compaction through CountingMedium:
// reads of the descriptor in g_sourceReads, writes of the one in
// g_copyWrites (-1: none counted); the most the heap held at any of them.
struct CountedIo {
  int fd = -1;
  int calls = 0;
  uint64_t bytes = 0;
  size_t heapPeak = 0;
};
CountedIo g_sourceReads;
CountedIo g_copyWrites;

MediumDescriptor CountingMedium() {
  g_sourceReads = CountedIo();
  g_copyWrites = CountedIo();
  MediumDescriptor d = *WQCFM_FileMedium();
  d.ReadAt = [](void* h, void* data, uint32_t n, uint32_t* done, uint64_t at) {
    if (WQCFM_FileDescriptor(h) == g_sourceReads.fd) {
      ++g_sourceReads.calls;
      g_sourceReads.bytes += n;
      g_sourceReads.heapPeak = std::max(g_sourceReads.heapPeak, HeapInUse());
    }
    return WQCFM_FileMedium()->ReadAt(h, data, n, done, at);
  };
  d.WriteAt = [](void* h, const void* data, uint32_t n, uint32_t* done, uint64_t at) {
    if (WQCFM_FileDescriptor(h) == g_copyWrites.fd) {
      ++g_copyWrites.calls;
      g_copyWrites.bytes += n;
      g_copyWrites.heapPeak = std::max(g_copyWrites.heapPeak, HeapInUse());
    }
    return WQCFM_FileMedium()->WriteAt(h, data, n, done, at);
  };
  return d;
}

// A damaged tree that hands out one name twice: the copy keeps one element
// of that name, as a second create under it would replace the first.
TEST_F(CompactTest, ANameTheTreeHandsOutTwiceIsCopiedOnce) {
  {
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(file_, 0, &root), S_OK);
    for (const wchar_t* name : {L"m", L"n", L"o", L"p"}) {
      ASSERT_EQ(PutStream(root, name, std::string(20, static_cast<char>(name[0]))), S_OK);
    }
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  // "o" becomes a second "n" (in every copy of the directory the file
  // holds): the tree's order still hands it out after the first.
  std::string bytes = vyrtest::ReadFile(file_);
  const std::string o("o\0\0\0", 4);
  int patched = 0;
  for (size_t at = bytes.find(o); at != std::string::npos; at = bytes.find(o, at + 1)) {
    if (at % 128 == 0 && bytes[at + 64] == 4) {
      bytes[at] = 'n';
      ++patched;
    }
  }
  ASSERT_GT(patched, 0);
  vyrtest::WriteFile(file_, bytes);
  void* h = nullptr;
  StorageHandle* root = nullptr;
  ASSERT_EQ(OpenMedium(file_, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
  ASSERT_EQ(OpenFileStore(wfile_.c_str(), h, WQCFM_FileMedium(), 0, &root), S_OK);
  ASSERT_EQ(Names(root).size(), 4u);
  EXPECT_EQ(FlushFileStore(root, 0), S_OK);
  const std::vector<std::wstring> names = Names(root);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"m", L"n", L"p"}));
  const std::string n = GetStream(root, L"n");
  EXPECT_TRUE(n == std::string(20, 'n') || n == std::string(20, 'o')) << n;
  EXPECT_EQ(GetStream(root, L"p"), std::string(20, 'p'));
  EXPECT_EQ(CloseStorage(root), S_OK);
}

// Names go into the copy as the file holds them, also where a character
// takes two units and where a name fills the field, in whatever order the
// streams were made; a name with a lone half of a pair is no name, and the
// copy is not made.
TEST_F(CompactTest, TheCopyKeepsEveryNameAsItStands) {
  const std::wstring fills(cfformat::kEntMaxNameUnits, L'x');
  const std::wstring pairs = std::wstring(cfformat::kEntMaxNameUnits - 2, L'y') + L"\U0001F600";
  const std::vector<std::wstring> names = {L"z", L"\U0001F600", L"a\U00010400b", fills, L"\u00e9t\u00e9", pairs, L"A", L"b"};
  std::map<std::wstring, std::string> wanted;
  {
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(file_, 0, &root), S_OK);
    ASSERT_EQ(PutStream(root, L"gone", Pattern(200000, 1)), S_OK);
    for (size_t i = 0; i < names.size(); ++i) {
      wanted[names[i]] = Pattern(10 + i * 700, static_cast<int>(i));
      ASSERT_EQ(PutStream(root, names[i], wanted[names[i]]), S_OK) << i;
    }
    ASSERT_EQ(PutStream(root, L"lone", "l"), S_OK);
    ASSERT_EQ(DestroyElement(root, L"gone"), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  const std::string made = vyrtest::ReadFile(file_);
  {
    StorageHandle* root = nullptr;
    ASSERT_EQ(OpenFile(file_, 0, &root), S_OK);
    EXPECT_EQ(FlushFileStore(root, 0), S_OK);
    std::vector<std::wstring> sorted = Names(root);
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::wstring> expected = names;
    expected.push_back(L"lone");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    for (const auto& [name, bytes] : wanted) {
      EXPECT_TRUE(Same(GetStream(root, name), bytes));
    }
    EXPECT_EQ(CloseStorage(root), S_OK);
  }
  EXPECT_LT(vyrtest::ReadFile(file_).size(), made.size()) << "no compaction";
  EXPECT_EQ(OlefileStreams(file_).size(), wanted.size() + 1);
  // "lone" loses the second half of its first unit's pair.
  std::string bytes = made;
  const std::string lone("l\0o\0n\0e\0", 8);
  int patched = 0;
  for (size_t at = bytes.find(lone); at != std::string::npos; at = bytes.find(lone, at + 1)) {
    if (at % 128 == 0) {
      bytes[at] = '\0';
      bytes[at + 1] = '\xd8';
      ++patched;
    }
  }
  ASSERT_GT(patched, 0);
  vyrtest::WriteFile(file_, bytes);
  StorageHandle* root = nullptr;
  ASSERT_EQ(OpenFile(file_, 0, &root), S_OK);
  EXPECT_EQ(FlushFileStore(root, 0), CF_E_BADNAME);
  EXPECT_EQ(Names(root).size(), names.size() + 1);
  EXPECT_TRUE(Same(GetStream(root, fills), wanted[fills]));
  EXPECT_EQ(CloseStorage(root), S_OK);
}

void CompactTest::CopyReadsEachSectorAboutOnce(uint32_t flags) {
  constexpr int kStreams = 1000;
  std::map<std::wstring, std::string> wanted;
  unlink(file_.c_str());
  {
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(file_, flags, &root), S_OK);
    ASSERT_EQ(PutStream(root, L"big", Pattern(20000, 5)), S_OK);
    // Created in an order unlike their names'.
    for (int i = 0; i < kStreams; ++i) {
      const int k = (i * 389) % kStreams;
      const std::wstring name = L"s" + std::to_wstring(k);
      wanted[name] = Pattern(10 + k % 50, k);
      ASSERT_EQ(PutStream(root, name.c_str(), wanted[name]), S_OK);
    }
    wanted[L"big"] = Pattern(20000, 5);
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  MediumDescriptor counting = CountingMedium();
  void* h = nullptr;
  StorageHandle* root = nullptr;
  ASSERT_EQ(OpenMedium(file_, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
  ASSERT_EQ(OpenFileStore(wfile_.c_str(), h, &counting, 0, &root), S_OK);
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  const uint64_t sectors = static_cast<uint64_t>(st.st_size) / (flags != 0 ? 4096 : 512);
  g_sourceReads.fd = WQCFM_FileDescriptor(h);
  EXPECT_EQ(FlushFileStore(root, 0), S_OK);
  g_sourceReads.fd = -1;
  for (const auto& [name, bytes] : wanted) {
    ASSERT_TRUE(Same(GetStream(root, name), bytes));
  }
  EXPECT_EQ(CloseStorage(root), S_OK);
  EXPECT_GT(g_sourceReads.calls, 0);
  EXPECT_LE(static_cast<uint64_t>(g_sourceReads.calls), sectors + 8) << g_sourceReads.bytes << " bytes";
  EXPECT_LE(g_sourceReads.bytes, static_cast<uint64_t>(st.st_size) * 3 / 2) << g_sourceReads.calls << " reads";
  EXPECT_EQ(OlefileStreams(file_).size(), wanted.size());
}

// Runs of consecutive sectors the chain of each regular stream of st lies
// in, by name.
std::map<std::wstring, int> RunsOfStreams(StorageHandle* st) {
  std::map<std::wstring, int> runs;
  ElementInfo info;
  EnumHandle* e = nullptr;
  EXPECT_EQ(OpenEnum(st, &info, &e), S_OK);
  do {
    if (info.type != cfformat::kTypeStream || info.size <= cfformat::kMiniStreamCutoff) {
      continue;
    }
    int n = 0;
    uint32_t last = cfformat::kEndOfChain;
    for (uint32_t s = info.startSector; s <= cfformat::kMaxRegSect;) {
      n += s != last + 1 ? 1 : 0;
      last = s;
      if (FAILED(FatNext(st->head.fs, last, &s))) {
        ADD_FAILURE() << "a chain runs into a table it cannot read";
        break;
      }
    }
    runs[info.name] = n;
  } while (NextElement(e, &info) == S_OK);
  EXPECT_EQ(CloseEnum(e), S_OK);
  return runs;
}

void CompactTest::OpenCountingCopyWrites(void** h, StorageHandle** root) {
  counting_ = CountingMedium();
  g_compactProbe = [](const char* step, int fd) {
    if (strcmp(step, "created") == 0) {
      g_copyWrites.fd = fd;
    }
  };
  ASSERT_EQ(OpenMedium(file_, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, h), S_OK);
  ASSERT_EQ(OpenFileStore(wfile_.c_str(), *h, &counting_, 0, root), S_OK);
}

void CompactTest::CopyMovesLargeStreamsInPieces(uint32_t flags) {
  // Sizes around a piece and a chunk of the copy, and one of several chunks.
  const size_t sizes[] = {4097, 65535, 65536, 65537, 1048576, 1048577, (3u << 20) + 4096 + 5};
  std::map<std::wstring, std::string> wanted;
  unlink(file_.c_str());
  {
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(file_, flags, &root), S_OK);
    ASSERT_EQ(PutStream(root, L"gone", Pattern(2 << 20, 1)), S_OK);
    for (size_t i = 0; i < std::size(sizes); ++i) {
      const std::wstring name = L"L" + std::to_wstring(i);
      wanted[name] = Pattern(sizes[i], static_cast<int>(i) + 2);
      ASSERT_EQ(PutStream(root, name.c_str(), wanted[name]), S_OK);
    }
    wanted[L"small"] = Pattern(100, 40);
    ASSERT_EQ(PutStream(root, L"small", wanted[L"small"]), S_OK);
    ASSERT_EQ(DestroyElement(root, L"gone"), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  void* h = nullptr;
  StorageHandle* root = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenCountingCopyWrites(&h, &root));
  struct stat before {};
  ASSERT_EQ(stat(file_.c_str(), &before), 0);
  const size_t heapBefore = HeapInUse();
  g_sourceReads.fd = WQCFM_FileDescriptor(h);
  EXPECT_EQ(FlushFileStore(root, 0), S_OK);
  g_sourceReads.fd = -1;
  g_copyWrites.fd = -1;
  g_compactProbe = nullptr;
  struct stat after {};
  ASSERT_EQ(stat(file_.c_str(), &after), 0);
  EXPECT_LT(after.st_size, before.st_size) << "no compaction";
  EXPECT_GT(g_copyWrites.calls, 0) << "no copy was made";
  const size_t held = std::max(g_sourceReads.heapPeak, g_copyWrites.heapPeak);
  EXPECT_LT(held, heapBefore + (512u << 10)) << held - heapBefore << " bytes more than before the compaction";
  // The pieces of a mebibyte are placed as one write of it would place
  // them: the table grows once for all its sectors, not between pieces.
  const std::map<std::wstring, int> runs = RunsOfStreams(root);
  EXPECT_EQ(runs.size(), std::size(sizes));
  for (const auto& [name, n] : runs) {
    const size_t mebibytes = (wanted[name].size() + (1u << 20) - 1) >> 20;
    EXPECT_LE(static_cast<size_t>(n), mebibytes + 1) << name << ": " << n << " runs, " << mebibytes << " MiB";
  }
  for (const auto& [name, bytes] : wanted) {
    ASSERT_TRUE(Same(GetStream(root, name), bytes));
  }
  EXPECT_EQ(CloseStorage(root), S_OK);
  std::map<std::string, std::string> streams = OlefileStreams(file_);
  EXPECT_EQ(streams.size(), wanted.size());
  EXPECT_TRUE(Same(streams["L6"], wanted[L"L6"]));
}

void CompactTest::CopyWritesEachSectorAboutOnce(uint32_t flags) {
  constexpr int kStreams = 300;
  std::map<std::wstring, std::string> wanted;
  unlink(file_.c_str());
  {
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFile(file_, flags, &root), S_OK);
    ASSERT_EQ(PutStream(root, L"huge", Pattern(2 << 20, 3)), S_OK);
    for (int i = 0; i < kStreams; ++i) {
      const std::wstring name = L"s" + std::to_wstring(i);
      wanted[name] = Pattern(100 + i, i);
      ASSERT_EQ(PutStream(root, name.c_str(), wanted[name]), S_OK);
    }
    ASSERT_EQ(DestroyElement(root, L"huge"), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  void* h = nullptr;
  StorageHandle* root = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenCountingCopyWrites(&h, &root));
  EXPECT_EQ(FlushFileStore(root, 0), S_OK);
  for (const auto& [name, bytes] : wanted) {
    ASSERT_TRUE(Same(GetStream(root, name), bytes));
  }
  EXPECT_EQ(CloseStorage(root), S_OK);
  g_compactProbe = nullptr;
  EXPECT_GT(g_copyWrites.fd, -1) << "no copy was made";
  EXPECT_GT(g_copyWrites.calls, 0);
  EXPECT_LT(g_copyWrites.calls, kStreams * 3);
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_LT(g_copyWrites.bytes, static_cast<uint64_t>(st.st_size) * 3 / 2) << g_copyWrites.calls << " writes";
  std::map<std::string, std::string> streams = OlefileStreams(file_);
  EXPECT_EQ(streams.size(), wanted.size());
  EXPECT_EQ(streams.count("huge"), 0u);
  EXPECT_TRUE(Same(streams["s7"], wanted[L"s7"]));
}

// Every stream below st by path ("a/b/name"), storages as "path/".
void Walk(StorageHandle* st, const std::string& at, std::map<std::string, std::string>* out) {
  for (const std::wstring& name : Names(st)) {
    const std::string path = at + std::string(name.begin(), name.end());
    StorageHandle* sub = nullptr;
    if (OpenStorage(st, name.c_str(), 0, &sub) == S_OK) {
      (*out)[path + "/"] = "";
      Walk(sub, path + "/", out);
      EXPECT_EQ(CloseStorage(sub), S_OK);
    } else {
      (*out)[path] = GetStream(st, name);
    }
  }
}

// A compaction does not hold a second whole directory beside the file's:
// the copy's goes out as it grows. Its trees are still whole and in name
// order afterwards, in storages that span many such steps and are open
// while they are taken, so every element is found again with its bytes,
// by the engine and by a peer.
TEST_F(CompactTest, TheCopyNeverHoldsItsWholeDirectory) {
  struct Case {
    uint32_t flags;
    int perStorage;  // streams in the root and in a/b; a holds twice as many
    bool peer;       // a peer reads it too (slow for many streams)
    bool inPlace;    // on a medium other than a file: the copy is built after its end
  };
  const Case cases[] = {
      {0, 8000, false, false},
      {cfformat::kCreateBigSectors, 8000, false, false},
      {cfformat::kCreateBigSectors, 600, true, false},
      {0, 600, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.flags << " " << c.perStorage << " " << c.inPlace);
    std::map<std::string, std::string> wanted;
    {
      StorageHandle* root = nullptr;
      ASSERT_EQ(CreateFile(file_, c.flags, &root), S_OK);
      ASSERT_EQ(BeginBatch(root), S_OK);
      StorageHandle* a = nullptr;
      StorageHandle* b = nullptr;
      ASSERT_EQ(OpenStorage(root, L"a", cfformat::kOpenCreate, &a), S_OK);
      ASSERT_EQ(OpenStorage(a, L"b", cfformat::kOpenCreate, &b), S_OK);
      wanted["a/"] = "";
      wanted["a/b/"] = "";
      ASSERT_EQ(PutStream(root, L"gone", Pattern(1 << 20, 9)), S_OK);
      const std::pair<StorageHandle*, std::string> places[] = {{root, ""}, {a, "a/"}, {a, "a/"}, {b, "a/b/"}};
      int i = 0;
      for (const auto& [st, at] : places) {
        for (int k = 0; k < c.perStorage; ++k, ++i) {
          // Mostly small streams, now and then one in regular sectors.
          const std::string name = "s" + std::to_string(i * 7919 % 100003);
          wanted[at + name] = Pattern(i % 1000 == 0 ? 5000 + i % 7 : 1 + i % 61, i);
          ASSERT_EQ(PutStream(st, W(name), wanted[at + name]), S_OK);
        }
      }
      ASSERT_EQ(DestroyElement(root, L"gone"), S_OK);
      ASSERT_EQ(CloseStorage(b), S_OK);
      ASSERT_EQ(CloseStorage(a), S_OK);
      ASSERT_EQ(EndBatch(root), S_OK);
      ASSERT_EQ(CloseStorage(root), S_OK);
    }
    const size_t dirBytes = wanted.size() * 128;
    static size_t peak = 0;
    MediumDescriptor sampling = *WQCFM_FileMedium();
    sampling.ReadAt = [](void* h, void* data, uint32_t n, uint32_t* done, uint64_t at) {
      peak = std::max(peak, HeapInUse());
      return WQCFM_FileMedium()->ReadAt(h, data, n, done, at);
    };
    sampling.WriteAt = [](void* h, const void* data, uint32_t n, uint32_t* done, uint64_t at) {
      peak = std::max(peak, HeapInUse());
      return WQCFM_FileMedium()->WriteAt(h, data, n, done, at);
    };
    if (c.inPlace) {
      wcscpy(sampling.name, L"SAMPLED");
    }
    void* h = nullptr;
    StorageHandle* root = nullptr;
    ASSERT_EQ(OpenMedium(file_, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_OPEN_EXISTING, &h), S_OK);
    ASSERT_EQ(OpenFileStore(wfile_.c_str(), h, &sampling, 0, &root), S_OK);
    // The file's own directory all in memory, as after a session that
    // touched every element; a and a/b stay open through the compaction.
    StorageHandle* a = nullptr;
    StorageHandle* b = nullptr;
    ASSERT_EQ(OpenStorage(root, L"a", 0, &a), S_OK);
    ASSERT_EQ(OpenStorage(a, L"b", 0, &b), S_OK);
    const size_t listed = Names(root).size() + Names(a).size() + Names(b).size();
    ASSERT_EQ(listed, wanted.size());
    struct stat was {};
    struct stat is {};
    ASSERT_EQ(stat(file_.c_str(), &was), 0);
    const size_t before = HeapInUse();
    peak = before;
    EXPECT_EQ(FlushFileStore(root, 0), S_OK);
    ASSERT_EQ(stat(file_.c_str(), &is), 0);
    EXPECT_EQ(is.st_ino == was.st_ino, c.inPlace) << "rewritten where it lies, not replaced";
    EXPECT_LT(is.st_size, was.st_size);
    // A small directory is no larger than what any compaction holds. The
    // walk may read the file's own directory again (its cache lets clean
    // sectors go between steps): up to one directory's worth, where a copy
    // held whole adds about another one and more.
    if (!c.peer) {
      EXPECT_LT(peak - before, dirBytes * 3 / 2) << "the compaction grew the heap by " << peak - before;
    }
    EXPECT_EQ(Names(b).size(), static_cast<size_t>(c.perStorage)) << "a/b open through it";
    EXPECT_EQ(CloseStorage(b), S_OK);
    EXPECT_EQ(CloseStorage(a), S_OK);
    std::map<std::string, std::string> got;
    Walk(root, "", &got);
    EXPECT_EQ(CloseStorage(root), S_OK);
    EXPECT_TRUE(got == wanted) << got.size() << " elements read back of " << wanted.size();
    if (c.peer) {
      EXPECT_TRUE(OlefileStreams(file_) == wanted) << "as a peer reads it";
    }
  }
}

std::string TraceText(const std::string& log) {
  const std::string raw = vyrtest::ReadFile(log);
  std::string text;
  for (size_t i = 4; i + 3 < raw.size(); i += 4) {  // UTF-32LE after the mark
    text += raw[i];
  }
  return text;
}

// Opened through a symbolic link, the real file is compacted in its own
// folder and the link stays a link. A file with a second hard link is left
// as it is (a renamed copy would leave the other name with the old bytes),
// and the trace says why.
TEST_F(CompactTest, LinksLeadToTheRealFileAndHardLinksHoldCompactionOff) {
  ASSERT_EQ(mkdir((dir_ / "a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ / "b").c_str(), 0700), 0);
  const std::string real = dir_ / "b/real.cf";
  const std::string link = dir_ / "a/link.cf";
  struct Case {
    bool symbolic;
    bool compacted;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.symbolic ? "symbolic link" : "hard link");
    unlink(real.c_str());
    unlink(link.c_str());
    const std::string keep = MakeWasteful(real);
    ASSERT_EQ(c.symbolic ? symlink("../b/real.cf", link.c_str()) : ::link(real.c_str(), link.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(real.c_str(), &before), 0);
    const std::string log = dir_ / "trace.log";
    unlink(log.c_str());
    ASSERT_EQ(WQTRACE_OpenDefault(W(log).c_str(), 0, nullptr), S_OK);
    StorageHandle* root = nullptr;
    ASSERT_EQ(OpenFile(link, 0, &root), S_OK);
    EXPECT_EQ(FlushFileStore(root, 0), c.compacted ? S_OK : S_FALSE);
    ASSERT_EQ(PutStream(root, L"after", "after"), S_OK);
    EXPECT_EQ(CloseStorage(root), S_OK);
    WQTRACE_CloseDefault();

    struct stat named {};
    ASSERT_EQ(lstat(link.c_str(), &named), 0);
    EXPECT_EQ(S_ISLNK(named.st_mode), c.symbolic);
    struct stat after {};
    ASSERT_EQ(stat(real.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.compacted);
    EXPECT_EQ(after.st_size < before.st_size, c.compacted);
    EXPECT_EQ(after.st_nlink, c.symbolic ? 1u : 2u);
    for (const std::string& name : {real, link}) {
      auto t = OlefileStreams(name);
      EXPECT_TRUE(Same(t["keep"], keep)) << name;
      EXPECT_EQ(t["after"], "after") << name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "a"), {}), 1) << "a copy beside the link";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "b"), {}), 1);
    const std::string text = TraceText(log);
    EXPECT_EQ(text.find("compaction of " + link + " skipped: the file has other hard links") != std::string::npos,
              !c.symbolic)
        << text;
  }
}

// A name that leads to another file by the time of the compaction (the
// open file was renamed away and something else put under its name) is
// never replaced by the copy.
TEST_F(CompactTest, ANameThatNoLongerLeadsToTheFileIsLeftAlone) {
  const std::string keep = MakeWasteful(file_);
  StorageHandle* root = nullptr;
  ASSERT_EQ(OpenFile(file_, 0, &root), S_OK);
  ASSERT_EQ(rename(file_.c_str(), (dir_ / "moved.cf").c_str()), 0);
  vyrtest::WriteFile(file_, "someone else's");
  const std::string log = dir_ / "trace.log";
  ASSERT_EQ(WQTRACE_OpenDefault(W(log).c_str(), 0, nullptr), S_OK);
  EXPECT_EQ(FlushFileStore(root, 0), S_FALSE);
  EXPECT_EQ(CloseStorage(root), S_OK);
  WQTRACE_CloseDefault();
  EXPECT_EQ(vyrtest::ReadFile(file_), "someone else's");
  EXPECT_TRUE(Same(OlefileStreams(dir_ / "moved.cf")["keep"], keep));
  EXPECT_NE(TraceText(log).find("skipped: its name no longer leads to it"), std::string::npos) << TraceText(log);
}

// In a folder where no copy can be made, compaction is skipped: the flush
// the last close runs and an explicit one succeed, what was written stays,
// and nothing is left beside the file. Run as another user, since root may
// write in any folder.
TEST_F(CompactTest, AFolderWithoutRoomForTheCopySkipsCompaction) {
  const std::string folder = dir_ / "ro";
  const std::string file = folder + "/c.cf";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);  // the other user passes through
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string keep = MakeWasteful(file);
  const uid_t user = geteuid() == 0 ? 65534 : geteuid();
  ASSERT_EQ(chown(file.c_str(), user, user), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  const pid_t child = vyrtest::ForkAlone();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(user) != 0 || setuid(user) != 0)) {
      _exit(10);
    }
    StorageHandle* root = nullptr;
    if (FAILED(OpenFile(file, 0, &root))) {
      _exit(11);
    }
    // A stream that grew the file and went again: the light flush wants to
    // compact too.
    const HRESULT more = PutStream(root, L"more", Pattern(3 << 20, 5));
    if (FAILED(more) || FAILED(PutStream(root, L"tail", Pattern(9000, 6))) ||
        FAILED(DestroyElement(root, L"more"))) {
      _exit(16);
    }
    const HRESULT light = FlushFileStore(root, 1);
    const HRESULT full = FlushFileStore(root, 0);
    const HRESULT put = PutStream(root, L"after", "after");
    const HRESULT closed = CloseStorage(root);
    _exit(light != S_FALSE ? 12 : full != S_FALSE ? 13 : FAILED(put) ? 14 : FAILED(closed) ? 15 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  auto t = OlefileStreams(file);
  EXPECT_TRUE(Same(t["keep"], keep));
  EXPECT_EQ(t["after"], "after");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}


// As the second local user: a shell command run through setpriv.
vyrtest::ProcessResult AsOtherUser(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script,
                                   "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vyrtest::RunProcess(argv);
}

std::string FdPath(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ec;
  return std::filesystem::read_symlink(link, ec).string();
}

// Another user who may rename names in the container's folder moves the
// copy aside the moment it exists and puts a link to a file of their choice
// under its name. Where the folder lets them (writable by others, not
// sticky) the file is compacted where it lies and keeps its inode; in a
// sticky folder they cannot move the copy, and the copy becomes the file.
// A folder of their own lets them rename anything in it, whatever its mode.
// Either way the container's name leads to the compacted container.
TEST_F(CompactTest, AnotherUserCannotPutTheirFileInTheCopysPlace) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as a second user";
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  const std::string theirs = dir_ / "theirs";
  vyrtest::WriteFile(theirs, "chosen by another user");
  ASSERT_EQ(chmod(theirs.c_str(), 0644), 0);
  struct Case {
    const char* name;
    mode_t folderMode;
    bool inPlace;
    uid_t folderOwner = 0;
  };
  for (const Case& c :
       {Case{"open", 0777, true}, Case{"sticky", 01777, false}, Case{"their folder", 0755, true, 65534}}) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ / c.name;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    const std::string file = folder + "/c.cf";
    const std::string keep = MakeWasteful(file);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    static std::string* target = nullptr;
    static int attacks = 0;
    static int swapped = 0;
    std::string chosen = theirs;
    target = &chosen;
    attacks = swapped = 0;
    g_compactProbe = [](const char* step, int fd) {
      if (strcmp(step, "created") != 0) {
        return;
      }
      ++attacks;
      const vyrtest::ProcessResult r =
          AsOtherUser("mv -f -- \"$1\" \"$1.aside\" 2>/dev/null && ln -s -- \"$2\" \"$1\"", {FdPath(fd), *target});
      swapped += r.status == 0 ? 1 : 0;
    };
    StorageHandle* root = nullptr;
    ASSERT_EQ(OpenFile(file, 0, &root), S_OK);
    const HRESULT flushed = FlushFileStore(root, 0);
    EXPECT_EQ(PutStream(root, L"after", "after"), S_OK);
    EXPECT_EQ(CloseStorage(root), S_OK);
    g_compactProbe = nullptr;
    EXPECT_EQ(flushed, S_OK);

    struct stat named {};
    ASSERT_EQ(lstat(file.c_str(), &named), 0);
    EXPECT_TRUE(S_ISREG(named.st_mode)) << "the container's name is no longer the container";
    EXPECT_EQ(vyrtest::ReadFile(theirs), "chosen by another user");
    EXPECT_EQ(named.st_ino == before.st_ino, c.inPlace);
    EXPECT_EQ(attacks, c.inPlace ? 0 : 1);
    EXPECT_EQ(swapped, 0);
    EXPECT_LT(named.st_size, before.st_size);
    auto t = OlefileStreams(file);
    EXPECT_TRUE(Same(t["keep"], keep));
    EXPECT_EQ(t["after"], "after");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  }
}

// A file with room to compact in a sticky folder all may write in, which
// the second user can reach; run as root to act as that user.
class SharedFolderCompactTest : public CompactTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to act as a second user";
    }
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    keep = MakeWasteful(file);
  }
  // A writable open, a compaction and the close, each succeeding: whether a
  // copy took the file's place.
  bool CompactedByCopy() {
    struct stat before {};
    struct stat after {};
    StorageHandle* root = nullptr;
    if (stat(file.c_str(), &before) != 0 || FAILED(OpenFile(file, 0, &root))) {
      return false;
    }
    const HRESULT flushed = FlushFileStore(root, 0);
    const HRESULT closed = CloseStorage(root);
    return flushed == S_OK && closed == S_OK && stat(file.c_str(), &after) == 0 && after.st_ino != before.st_ino;
  }
  const std::string folder = dir_ / "shared";
  const std::string file = folder + "/c.cf";
  std::string keep;
};

// Copy names cannot be taken in advance: another user who made every name
// of the numbered scheme in a sticky folder does not stop compaction, and
// their files stay. Copies that killed compactions left behind are removed
// by the next compaction when they are the owner's and no writer holds them;
// a copy a writer still holds, and names that only look alike, stay.
TEST_F(SharedFolderCompactTest, CopyNamesCannotBeTakenAndStaleCopiesGo) {
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  const vyrtest::ProcessResult taken =
      AsOtherUser("i=0; while [ $i -lt 100 ]; do : > \"$1.compact$i\" || exit 1; i=$((i+1)); done; "
                  ": > \"$1.compactffffffffffff\"",
                  {file});
  ASSERT_EQ(taken.status, 0) << taken.err;
  // The owner's leftovers: two stale copies, one a live writer still holds,
  // and files whose names are no copy's.
  const std::vector<std::string> stale = {file + ".compact7", file + ".compact0123456789ab"};
  const std::string held = file + ".compacta0a0a0a0a0a0";
  const std::vector<std::string> others = {file + ".compactnotes", file + ".compact123", file + ".compact0123456789AB"};
  for (const std::string& name : stale) {
    unlink(name.c_str());  // the other user's numbered file of the same name
    vyrtest::WriteFile(name, "stale");
  }
  for (const std::string& name : others) {
    vyrtest::WriteFile(name, "other");
  }
  vyrtest::WriteFile(held, "held");
  const int holder = vyrtest::HoldLock(held, LOCK_EX);
  ASSERT_GT(holder, 0);

  EXPECT_TRUE(CompactedByCopy()) << "not compacted";
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  EXPECT_TRUE(Same(OlefileStreams(file)["keep"], keep));
  for (const std::string& name : stale) {
    EXPECT_FALSE(std::filesystem::exists(name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(held));
  for (const std::string& name : others) {
    EXPECT_TRUE(std::filesystem::exists(name)) << name;
  }
  size_t theirs = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    theirs += stat(e.path().c_str(), &st) == 0 && st.st_uid == 65534 ? 1 : 0;
  }
  EXPECT_EQ(theirs, 100u);  // 100 numbered and the random-looking one, less the one replaced
}

// The copies beside c.cf, by name.
std::vector<std::string> CopiesBeside(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("c.cf.compact", 0) == 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The copy of a compaction killed before the copy took the file's name
// (full of data, with the file's mode) goes at the next open for writing,
// before any compaction: not at a read-only open, not when the file's folder
// lets other users rename names in it (by its mode, or as its owner), and
// never a copy another writer holds, another user's, a link, a second name
// of another file or a FIFO named like a copy.
TEST_F(CompactTest, AKilledCompactionsCopyGoesAtTheNextWritableOpen) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as a second user";
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  struct Case {
    const char* name;
    mode_t folderMode;
    bool removed;
    uid_t folderOwner = 0;
  };
  for (const Case& c : {Case{"sticky", 01777, true}, Case{"private", 0755, true}, Case{"open", 0777, false},
                        Case{"their folder", 0755, false, 65534}}) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ / c.name;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);  // a copy is made here, not in place
    const std::string file = folder + "/c.cf";
    const std::string keep = MakeWasteful(file);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const pid_t child = vyrtest::ForkAlone();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_compactSync = [](int) -> int { raise(SIGKILL); return 0; };
      StorageHandle* root = nullptr;
      _exit(OpenFile(file, 0, &root) == S_OK ? (FlushFileStore(root, 0), 3) : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::vector<std::string> left = CopiesBeside(folder);
    ASSERT_EQ(left.size(), 1u);
    const std::string stale = folder + "/" + left[0];
    struct stat st {};
    ASSERT_EQ(stat(stale.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(Same(OlefileStreams(stale)["keep"], keep)) << "a full copy";

    // Names like a copy's that are none of ours to remove.
    const std::string victim = folder + "/victim";
    vyrtest::WriteFile(victim, "victim");
    const std::string held = file + ".compacta0a0a0a0a0a0";
    vyrtest::WriteFile(held, "held");
    const int holder = vyrtest::HoldLock(held, LOCK_EX);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(symlink("victim", (file + ".compact0000000000aa").c_str()), 0);
    ASSERT_EQ(link(victim.c_str(), (file + ".compact0000000000bb").c_str()), 0);
    ASSERT_EQ(mkfifo((file + ".compact0000000000cc").c_str(), 0600), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    const vyrtest::ProcessResult theirs = AsOtherUser(": > \"$1.compact0000000000dd\" && : > \"$1.compact42\"", {file});
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    const std::vector<std::string> before = CopiesBeside(folder);
    ASSERT_EQ(before.size(), 7u);

    StorageHandle* root = nullptr;
    ASSERT_EQ(WQCFB_OpenFile(W(file).c_str(), 1, &root), S_OK);
    EXPECT_EQ(CloseStorage(root), S_OK);
    EXPECT_EQ(CopiesBeside(folder), before) << "a read-only open removed a copy";

    ASSERT_EQ(WQCFB_OpenFile(W(file).c_str(), 0, &root), S_OK);
    std::vector<std::string> want = before;
    if (c.removed) {
      want.erase(std::find(want.begin(), want.end(), left[0]));
    }
    EXPECT_EQ(CopiesBeside(folder), want);
    EXPECT_EQ(CloseStorage(root), S_OK);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(vyrtest::ReadFile(victim), "victim");
    EXPECT_EQ(vyrtest::ReadFile(held), "held");
    EXPECT_TRUE(Same(OlefileStreams(file)["keep"], keep));
  }
}

// A writable open of the file elsewhere removes stale copies; the copy of
// a compaction that runs at that moment is unlocked for an instant after it
// is made. Taken for stale and removed then, the compaction is skipped
// (traced) and the close succeeds, rather than a rename that fails.
TEST_F(CompactTest, ACopyRemovedBeforeItsLockSkipsTheCompaction) {
  const std::string keep = MakeWasteful(file_);
  static std::string* file = nullptr;
  static HRESULT openedMeanwhile = E_FAIL;
  file = &file_;
  openedMeanwhile = E_FAIL;
  g_compactProbe = [](const char* step, int) {
    if (strcmp(step, "opened") != 0) {
      return;
    }
    StorageHandle* other = nullptr;
    openedMeanwhile = WQCFB_OpenFile(W(*file).c_str(), 0, &other);
    if (SUCCEEDED(openedMeanwhile)) {
      openedMeanwhile = CloseStorage(other);
    }
  };
  const std::string log = dir_ / "trace.log";
  ASSERT_EQ(WQTRACE_OpenDefault(W(log).c_str(), 0, nullptr), S_OK);
  struct stat before {};
  ASSERT_EQ(stat(file_.c_str(), &before), 0);
  StorageHandle* root = nullptr;
  ASSERT_EQ(OpenFile(file_, 0, &root), S_OK);
  EXPECT_EQ(FlushFileStore(root, 0), S_FALSE);
  g_compactProbe = nullptr;
  EXPECT_EQ(openedMeanwhile, S_OK);
  EXPECT_EQ(PutStream(root, L"after", "after"), S_OK);
  EXPECT_EQ(CloseStorage(root), S_OK);
  WQTRACE_CloseDefault();
  EXPECT_NE(TraceText(log).find("skipped: its copy was removed by another process"), std::string::npos)
      << TraceText(log);
  struct stat after {};
  ASSERT_EQ(stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto t = OlefileStreams(file_);
  EXPECT_TRUE(Same(t["keep"], keep));
  EXPECT_EQ(t["after"], "after");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2) << "the file and the log";
}

// The name one compaction gave its copy is no guide to the next one's:
// another user who makes, in a sticky folder, every name the compactions
// so far used does not keep the next from making its copy, and their files
// stay.
TEST_F(SharedFolderCompactTest, EachCompactionsCopyHasANameOfItsOwn) {
  static std::vector<std::string>* used = nullptr;
  std::vector<std::string> names;
  used = &names;
  g_compactProbe = [](const char* step, int fd) {
    if (strcmp(step, "created") == 0) {
      used->push_back(FdPath(fd));
    }
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(CompactedByCopy());
    ASSERT_EQ(names.size(), size_t(round) + 1);
    const vyrtest::ProcessResult taken = AsOtherUser(": > \"$1\"", {names.back()});
    ASSERT_EQ(taken.status, 0) << taken.err;
  }
  g_compactProbe = nullptr;
  std::vector<std::string> distinct = names;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(distinct.size(), names.size());
  for (const std::string& name : names) {
    struct stat st {};
    EXPECT_EQ(stat(name.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 65534u) << name;
  }
  EXPECT_TRUE(Same(OlefileStreams(file)["keep"], keep));
}


// Another user fills a sticky folder with names like the copies of a file
// there: at a writable open and at a compaction only a bounded number of
// them is looked at, and none of theirs is opened. The owner's stale copy
// that is looked at is opened to be checked.
TEST_F(SharedFolderCompactTest, NamesLikeCopiesAreLookedAtBoundedAndOthersNeverOpened) {
  // Theirs: every numbered name and many random-looking ones.
  constexpr int kTheirs = 1000;
  for (int i = 0; i < kTheirs + 100; ++i) {
    char tail[16];
    snprintf(tail, sizeof tail, i < kTheirs ? "%012x" : "%d", i < kTheirs ? i : i - kTheirs);
    const int fd = open((file + ".compact" + tail).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << tail;
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
  }
  static int lookedAt = 0;
  static int opened = 0;
  static int openedTheirs = 0;
  g_compactProbe = [](const char* step, int fd) {
    struct stat st {};
    if (strcmp(step, "looked at") == 0) {
      ++lookedAt;
    } else if (strcmp(step, "stale?") == 0 && fstat(fd, &st) == 0) {
      ++opened;
      openedTheirs += st.st_uid != 0 ? 1 : 0;
    }
  };
  struct Step {
    const char* what;
    bool compact;
  };
  for (const Step& step : {Step{"writable open", false}, Step{"compaction", true}}) {
    SCOPED_TRACE(step.what);
    const std::string mine = file + ".compactfeedfeedfeed";
    vyrtest::WriteFile(mine, "stale");
    lookedAt = opened = openedTheirs = 0;
    StorageHandle* root = nullptr;
    ASSERT_EQ(step.compact ? OpenFile(file, 0, &root) : WQCFB_OpenFile(W(file).c_str(), 0, &root), S_OK);
    if (step.compact) {
      EXPECT_EQ(lookedAt, 0);
      EXPECT_EQ(FlushFileStore(root, 0), S_OK);
    }
    const int seen[] = {lookedAt, opened, openedTheirs};
    EXPECT_EQ(CloseStorage(root), S_OK);
    EXPECT_GT(seen[0], 0);
    EXPECT_LE(seen[0], int{kCopyNamesLookedAt});
    EXPECT_EQ(seen[2], 0);
    EXPECT_EQ(seen[1], std::filesystem::exists(mine) ? 0 : 1) << "the owner's copy is opened when looked at";
    unlink(mine.c_str());
  }
  g_compactProbe = nullptr;
  size_t theirs = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    theirs += stat(e.path().c_str(), &st) == 0 && st.st_uid == 65534 ? 1 : 0;
  }
  EXPECT_EQ(theirs, size_t{kTheirs} + 100);
  EXPECT_TRUE(Same(OlefileStreams(file)["keep"], keep));
}

}  // namespace

}  // namespace compact_test
