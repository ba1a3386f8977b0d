// The file wiper: the bytes that reach the file during each pass (read back
// through a second descriptor that bypasses the page cache), the buffered
// fallback on tmpfs, files that are not regular files, cancelling, the
// worker threads, folder trees with links, and the compound-file layer's
// delete-on-release going through it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cfstorage/cfobjects.h"
#include "container/wqwipe.h"
#include "container/wqyfsservices.h"
#include "containertest.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "wipe/wipe_internal.h"

namespace wipe_test {

using containertest::Pattern;
using vyrtest::ReadFile;
using vyrtest::TempDir;
using vyrtest::WriteFile;

namespace {

std::wstring Wide(const std::string& s) {
  wchar_t* w = nullptr;
  EXPECT_EQ(WQSTR_LocaleToWide(s.c_str(), &w), S_OK);
  std::wstring out = w != nullptr ? w : L"";
  free(w);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The file's bytes as the device holds them: O_DIRECT where the file system
// has it, so what only sits in the page cache is not seen.
std::string ReadRaw(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
  if (fd < 0) {
    fd = open(path.c_str(), O_RDONLY);
  }
  if (fd < 0) {
    ADD_FAILURE() << "open " << path;
    return {};
  }
  struct stat st;
  fstat(fd, &st);
  size_t aligned = (static_cast<size_t>(st.st_size) + 4095) / 4096 * 4096;
  void* buffer = nullptr;
  EXPECT_EQ(posix_memalign(&buffer, 4096, aligned + 4096), 0);
  std::string out;
  size_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, static_cast<char*>(buffer) + at, aligned + 4096 - at, static_cast<off_t>(at));
    if (n <= 0) {
      break;
    }
    at += static_cast<size_t>(n);
  }
  out.assign(static_cast<char*>(buffer), std::min(at, static_cast<size_t>(st.st_size)));
  free(buffer);
  close(fd);
  return out;
}

// A folder on tmpfs, which refuses direct I/O; empty when there is none.
class TmpfsDir {
 public:
  TmpfsDir() {
    struct statfs fs;
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
      return;
    }
    char tmpl[] = "/dev/shm/vyrwipe.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
      path_ = tmpl;
    }
  }
  ~TmpfsDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct DirectIoRefusal {
  explicit DirectIoRefusal(bool refuse) { wqwipe::RefuseDirectIoForTests(refuse); }
  ~DirectIoRefusal() { wqwipe::RefuseDirectIoForTests(false); }
};

// Writes past limit bytes fail (EFBIG) while it lives.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved);
    handler = signal(SIGXFSZ, SIG_IGN);
    rlimit lower{limit, saved.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, handler);
  }
  rlimit saved{};
  sighandler_t handler;
};

struct Seen {
  uint32_t state;
  HRESULT result;
  uint32_t pass;
  uint64_t done;
  uint64_t total;
  off_t fileSize;
  bool patternHeld;  // every byte written so far in this pass holds the pass's byte
};

struct Recorder {
  std::string path;
  std::vector<uint8_t> patterns;
  std::vector<Seen> seen;
  bool checkBytes = true;
};

void Record(void* context, const WQWipeProgress* p) {
  auto* r = static_cast<Recorder*>(context);
  Seen s{p->state, p->result, p->currentPass, p->bytesDone, p->totalBytes, SizeOf(r->path), false};
  EXPECT_STREQ(p->fileName, L"");
  if (r->checkBytes && s.fileSize >= 0 && p->currentPass < r->patterns.size()) {
    std::string raw = ReadRaw(r->path);
    uint64_t size = p->totalBytes / r->patterns.size();
    uint64_t upto = p->bytesDone - static_cast<uint64_t>(p->currentPass) * size;
    s.patternHeld = upto <= raw.size();
    for (uint64_t i = 0; s.patternHeld && i < upto; ++i) {
      s.patternHeld = static_cast<uint8_t>(raw[i]) == r->patterns[p->currentPass];
    }
  }
  r->seen.push_back(s);
}

TEST(FileWiper, SectorSizeFromTheFileSystemsBlockSize) {
  const std::pair<uint32_t, uint32_t> cases[] = {{512, 512},   {4096, 4096},   {65536, 65536}, {1536, 1536},
                                                 {1000, 4096}, {131072, 4096}, {0, 4096},      {256, 4096}};
  for (auto [block, sector] : cases) {
    EXPECT_EQ(wqwipe::SectorSizeFor(block), sector) << block;
  }
}

// Each pass's byte reaches the file (read back past the page cache), the
// last chunk is rounded up to a whole sector, and without deletion the file
// ends with its own length and the last pass's bytes. Where direct I/O is
// refused, buffered writes do the same.
TEST(FileWiper, EachPassReachesTheFileDirectOrBuffered) {
  TempDir disk;
  TmpfsDir shm;
  const uint64_t size = (1u << 20) + 1;
  const std::vector<uint8_t> patterns = {0xA5, 0x5A, 0xFF};
  struct Case {
    std::string folder;
    bool refuseDirect;
  };
  const Case cases[] = {{disk.path(), false}, {disk.path(), true}, {shm.path(), false}};
  for (const Case& c : cases) {
    if (c.folder.empty()) {
      continue;
    }
    DirectIoRefusal refusal(c.refuseDirect);
    for (int deleteFile : {0, 1}) {
      SCOPED_TRACE(c.folder + (c.refuseDirect ? " buffered" : "") + (deleteFile ? " delete" : " keep"));
      Recorder r;
      r.path = c.folder + "/plain.tmp";
      r.patterns = patterns;
      WriteFile(r.path, Pattern(size, 7));
      HRESULT hr = WQWIPE_WipeFileWithSectorSize(Wide(r.path).c_str(), patterns.data(), 3, Record, &r, 4096,
                                                 nullptr, deleteFile);
      ASSERT_EQ(hr, S_OK);
      // Start, two chunks per pass, end.
      ASSERT_EQ(r.seen.size(), 8u);
      EXPECT_EQ(r.seen[0].done, 0u);
      for (uint32_t pass = 0; pass < 3; ++pass) {
        const Seen& whole = r.seen[1 + 2 * pass];
        const Seen& last = r.seen[2 + 2 * pass];
        EXPECT_EQ(whole.pass, pass);
        EXPECT_EQ(whole.done, pass * size + (1u << 20));
        EXPECT_EQ(last.done, (pass + 1) * size);
        EXPECT_EQ(last.fileSize, static_cast<off_t>((1u << 20) + 4096)) << "the last chunk is one sector";
        EXPECT_TRUE(whole.patternHeld && last.patternHeld) << "pass " << pass;
        EXPECT_EQ(last.state, WQWIPE_STATE_RUNNING);
        EXPECT_EQ(last.total, 3 * size);
      }
      EXPECT_EQ(r.seen.back().state, WQWIPE_STATE_FINISHED);
      EXPECT_EQ(r.seen.back().result, S_OK);
      if (deleteFile) {
        EXPECT_FALSE(Exists(r.path));
      } else {
        EXPECT_EQ(ReadFile(r.path), std::string(size, '\xFF'));
      }
    }
  }
}

TEST(FileWiper, SmallAndEmptyFiles) {
  TempDir dir;
  const uint8_t three[] = {1, 2, 3};
  std::string ten = dir / "ten";
  WriteFile(ten, "0123456789");
  uint64_t total = 0;
  ASSERT_EQ(WQWIPE_GetWipeSize(Wide(ten).c_str(), 3, 0, nullptr, &total), S_OK);
  EXPECT_EQ(total, 30u);
  Recorder r;
  r.path = ten;
  r.patterns = {1, 2, 3};
  ASSERT_EQ(WQWIPE_WipeFile(Wide(ten).c_str(), three, 3, Record, &r, 0, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(r.seen.size(), 5u);
  for (uint32_t pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(r.seen[1 + pass].patternHeld);
    EXPECT_EQ(r.seen[1 + pass].done, 10u * (pass + 1));
  }
  EXPECT_EQ(ReadFile(ten), std::string(10, '\x03'));

  std::string empty = dir / "empty";
  WriteFile(empty, "");
  Recorder e;
  e.path = empty;
  e.patterns = {1, 2, 3};
  ASSERT_EQ(WQWIPE_WipeFile(Wide(empty).c_str(), three, 3, Record, &e, 0, nullptr, nullptr, 1), S_OK);
  EXPECT_EQ(e.seen.size(), 2u) << "no chunk to report";
  EXPECT_FALSE(Exists(empty));
}

// A pass that cannot write still ends with the file deleted when deletion
// was asked for, and the failure is the result either way; a kept file keeps
// its length.
TEST(FileWiper, FailedWriteIsReportedAndTheFileStillGoes) {
  TempDir dir;
  const uint8_t pattern = 0x77;
  const std::string original = Pattern(2u << 20, 9);
  for (int deleteFile : {1, 0}) {
    SCOPED_TRACE(deleteFile);
    std::string path = dir / "f";
    WriteFile(path, original);
    Recorder r;
    r.path = path;
    r.patterns = {pattern};
    r.checkBytes = false;
    HRESULT hr;
    {
      FileSizeLimit limit(1u << 20);
      hr = WQWIPE_WipeFile(Wide(path).c_str(), &pattern, 1, Record, &r, 0, nullptr, nullptr, deleteFile);
    }
    EXPECT_EQ(hr, WQHR_FromErrno(EFBIG));
    ASSERT_FALSE(r.seen.empty());
    EXPECT_EQ(r.seen.back().state, WQWIPE_STATE_FAILED);
    EXPECT_EQ(r.seen.back().result, hr);
    if (deleteFile) {
      EXPECT_FALSE(Exists(path));
    } else {
      std::string now = ReadFile(path);
      ASSERT_EQ(now.size(), original.size());
      EXPECT_EQ(now.substr(0, 1u << 20), std::string(1u << 20, '\x77'));
    }
  }
}

TEST(FileWiper, RefusesBadArgumentsBeforeTouchingTheFile) {
  TempDir dir;
  std::string path = dir / "f";
  WriteFile(path, "payload");
  std::wstring w = Wide(path);
  const uint8_t zero = 0;
  WQWipeJob* job = nullptr;
  EXPECT_EQ(WQWIPE_WipeFile(w.c_str(), &zero, 0, nullptr, nullptr, 0, nullptr, nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(WQWIPE_WipeFile(w.c_str(), nullptr, 1, nullptr, nullptr, 0, nullptr, nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(WQWIPE_WipeFile(w.c_str(), &zero, 1, nullptr, nullptr, 0, nullptr, &job, 1), E_INVALIDARG);
  EXPECT_EQ(WQWIPE_WipeFile(nullptr, &zero, 1, nullptr, nullptr, 0, nullptr, nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(job, nullptr);
  EXPECT_EQ(ReadFile(path), "payload");
  EXPECT_EQ(WQWIPE_WipeFile((w + L".missing").c_str(), &zero, 1, nullptr, nullptr, 0, nullptr, nullptr, 1),
            E_FILE_NOT_FOUND);
}

// A link is never followed, and neither FIFOs nor devices are opened: each
// is refused at once, leaving the link's target, the FIFO and the node.
TEST(FileWiper, LinksFifosAndDevicesAreRefused) {
  TempDir dir;
  std::string target = dir / "target";
  WriteFile(target, "secret that is not ours to wipe");
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  bool device = mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  std::vector<std::string> names = {"link", "fifo"};
  if (device) {
    names.push_back("null");
  }
  const uint8_t zero = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::wstring w = Wide(dir / name);
    HRESULT hr = WQWIPE_WipeFile(w.c_str(), &zero, 1, nullptr, nullptr, 0, nullptr, nullptr, 1);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_TRUE(Exists(dir / name)) << "refused before anything happened";
    uint64_t total = 0;
    EXPECT_TRUE(FAILED(WQWIPE_GetWipeSize(w.c_str(), 1, 0, nullptr, &total)));
  }
  EXPECT_EQ(ReadFile(target), "secret that is not ours to wipe");
  if (!device) {
    GTEST_SKIP() << "no device node could be made";
  }
}

TEST(FileWiper, CallersCancelFlagBeforeTheStart) {
  TempDir dir;
  const uint8_t zero = 0;
  for (int deleteFile : {0, 1}) {
    SCOPED_TRACE(deleteFile);
    std::string path = dir / "f";
    WriteFile(path, "keep me");
    int32_t cancel = 1;
    HRESULT hr = WQWIPE_WipeFile(Wide(path).c_str(), &zero, 1, nullptr, nullptr, 0, &cancel, nullptr, deleteFile);
    if (deleteFile) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_FALSE(Exists(path));
    } else {
      EXPECT_EQ(hr, E_CANCEL);
      EXPECT_EQ(ReadFile(path), "keep me");
    }
  }
  uint64_t total = 0;
  int32_t cancel = 1;
  WriteFile(dir / "g", "abc");
  EXPECT_EQ(WQWIPE_GetWipeSize(Wide(dir / "g").c_str(), 2, 1, &cancel, &total), E_CANCEL);
  EXPECT_EQ(WQWIPE_GetWipeSize(Wide(dir / "g").c_str(), 2, 0, &cancel, &total), S_OK);
  EXPECT_EQ(cancel, 0);
  EXPECT_EQ(total, 6u);
}

struct Gate {
  std::atomic<int> calls{0};
  std::atomic<WQWipeJob*> job{nullptr};
  std::promise<void> reached;
};

// Holds the worker after its first chunk until the caller has cancelled.
void HoldAfterFirstChunk(void* context, const WQWipeProgress* p) {
  auto* g = static_cast<Gate*>(context);
  if (g->calls.fetch_add(1) != 1) {
    return;
  }
  EXPECT_EQ(p->bytesDone, 1u << 20);
  g->reached.set_value();
  while (g->job.load() == nullptr || g->job.load()->cancelled.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(FileWiper, CancelStopsAJoinableWorker) {
  TempDir dir;
  std::string path = dir / "big";
  std::string original = Pattern(3u << 20, 3);
  WriteFile(path, original);
  const uint8_t pattern = 0xEE;
  Gate gate;
  WQWipeJob* job = nullptr;
  ASSERT_EQ(WQWIPE_WipeFile(Wide(path).c_str(), &pattern, 1, HoldAfterFirstChunk, &gate, 1, nullptr, &job, 0),
            S_OK);
  ASSERT_NE(job, nullptr);
  gate.job.store(job);
  gate.reached.get_future().wait();
  EXPECT_EQ(WQWIPE_CancelWipe(job), S_OK);
  EXPECT_EQ(job->state.load(), WQWIPE_STATE_CANCELLED);
  EXPECT_EQ(job->bytesDone.load(), 1u << 20);
  EXPECT_EQ(WQWIPE_CancelWipe(job), S_FALSE);
  EXPECT_EQ(WQWIPE_CloseWipe(job), S_OK);
  std::string now = ReadFile(path);
  ASSERT_EQ(now.size(), original.size());
  EXPECT_EQ(now.substr(0, 1u << 20), std::string(1u << 20, '\xEE'));
  EXPECT_EQ(now.substr(1u << 20), original.substr(1u << 20)) << "stopped after the first chunk";
}

TEST(FileWiper, FinishedJobsAndTheJobEvent) {
  TempDir dir;
  std::string path = dir / "f";
  WriteFile(path, Pattern(5000, 1));
  uint8_t* patterns = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQWIPE_DefaultPatterns(&patterns, &count), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(patterns[0], 0);
  Recorder r;
  r.path = path;
  r.patterns = {0};
  WQWipeJob* job = nullptr;
  ASSERT_EQ(WQWIPE_WipeFile(Wide(path).c_str(), patterns, count, Record, &r, 1, nullptr, &job, 1), S_OK);
  free(patterns);
  EXPECT_EQ(WQWIPE_WaitJobEvent(job), S_OK);
  EXPECT_EQ(WQWIPE_SignalJobEvent(job), S_OK);
  while (job->state.load() == WQWIPE_STATE_RUNNING) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(WQWIPE_CancelWipe(job), S_FALSE) << "already ended";
  EXPECT_EQ(job->result.load(), S_OK);
  EXPECT_EQ(WQWIPE_CloseWipe(job), S_OK);
  ASSERT_EQ(r.seen.size(), 3u);
  EXPECT_TRUE(r.seen[1].patternHeld);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(WQWIPE_CloseWipe(nullptr), S_OK);
}

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      n += e->d_name[0] != '.';
    }
    closedir(d);
  }
  return n;
}

struct Finish {
  std::promise<WQWipeProgress> last;
};

void OnFinish(void* context, const WQWipeProgress* p) {
  if (p->state != WQWIPE_STATE_RUNNING) {
    static_cast<Finish*>(context)->last.set_value(*p);
  }
}

// A detached worker (asked for, or a threaded wipe nobody takes the job of)
// ends the wipe and frees its job itself.
TEST(FileWiper, DetachedWorkersFinishAlone) {
  TempDir dir;
  const uint8_t pattern = 0x11;
  size_t before = ThreadCount();
  for (int asked : {1, 0}) {
    SCOPED_TRACE(asked);
    std::string path = dir / "f";
    WriteFile(path, Pattern(70000, 2));
    Finish finish;
    HRESULT hr = asked ? WQWIPE_WipeFileDetached(Wide(path).c_str(), &pattern, 1, OnFinish, &finish, nullptr, 1)
                       : WQWIPE_WipeFile(Wide(path).c_str(), &pattern, 1, OnFinish, &finish, 1, nullptr, nullptr, 1);
    ASSERT_EQ(hr, S_OK);
    WQWipeProgress last = finish.last.get_future().get();
    EXPECT_EQ(last.state, WQWIPE_STATE_FINISHED);
    EXPECT_EQ(last.bytesDone, 70000u);
    EXPECT_FALSE(Exists(path));
  }
  // The workers are gone before the leak check looks at their jobs.
  for (int i = 0; i < 5000 && ThreadCount() > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ThreadCount(), before);
}

// A folder tree: matching files are wiped (a hard link elsewhere sees the
// file emptied, not just unlinked), sub-folders go, links are removed without
// touching what they point at, and a linked folder is not entered.
TEST(FileWiper, FolderTreeWithNestedFoldersAndLinks) {
  TempDir dir;
  std::string root = dir / "root";
  std::string outside = dir / "outside";
  std::filesystem::create_directories(root + "/sub/deeper");
  std::filesystem::create_directories(outside);
  WriteFile(root + "/a.tmp", Pattern(9000, 1));
  WriteFile(root + "/keep.txt", "not matched");
  WriteFile(root + "/sub/b.tmp", Pattern(100, 2));
  WriteFile(root + "/sub/deeper/c.tmp", Pattern((1u << 20) + 17, 3), 0400);
  WriteFile(outside + "/target.tmp", "target");
  WriteFile(outside + "/victim.tmp", "victim");
  ASSERT_EQ(link((root + "/sub/deeper/c.tmp").c_str(), (outside + "/c.hardlink").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/target.tmp").c_str(), (root + "/sub/link.tmp").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/linkdir").c_str()), 0);
  const uint8_t pattern = 0;

  EXPECT_EQ(WQWIPE_WipeFolder(Wide(root).c_str(), 0, &pattern, 1, L"*.tmp"), 0u);
  EXPECT_FALSE(Exists(root + "/a.tmp"));
  EXPECT_FALSE(Exists(root + "/sub")) << "sub-folders are removed";
  EXPECT_TRUE(Exists(root + "/keep.txt"));
  EXPECT_TRUE(Exists(root + "/linkdir"));
  EXPECT_EQ(SizeOf(outside + "/c.hardlink"), 0) << "the file was wiped, not only unlinked";
  EXPECT_EQ(ReadFile(outside + "/target.tmp"), "target");
  EXPECT_EQ(ReadFile(outside + "/victim.tmp"), "victim");

  // A FIFO among the files cannot be wiped: it is still removed, and the
  // failure is reported.
  std::filesystem::create_directories(root + "/q");
  ASSERT_EQ(mkfifo((root + "/q/pipe.tmp").c_str(), 0600), 0);
  WriteFile(root + "/q/d.tmp", "d");
  EXPECT_EQ(WQWIPE_WipeFolder(Wide(root + "/q").c_str(), 1, &pattern, 1, L"*.tmp"), 1u);
  EXPECT_FALSE(Exists(root + "/q"));

  // The folder named is a link: nothing behind it is touched.
  EXPECT_EQ(WQWIPE_WipeFolder(Wide(root + "/linkdir").c_str(), 1, &pattern, 1, L"*"), 1u);
  EXPECT_EQ(ReadFile(outside + "/victim.tmp"), "victim");
}

// Registered at start-up, the wiper overwrites what a compound-file stream
// that deletes on release leaves behind.
TEST(FileWiper, DeleteOnReleaseStreamsAreWiped) {
  WQYFS_RegisterServices();
  TempDir dir;
  std::string path = dir / "scratch";
  IStream* stream = nullptr;
  ASSERT_EQ(WQSTG_CreateFileStream(Wide(path).c_str(), STGM_CREATE | STGM_READWRITE, 0x80, 1, 1, 0, &stream),
            S_OK);
  std::string data = Pattern(20000, 5);
  uint32_t written = 0;
  ASSERT_EQ(stream->Write(data.data(), static_cast<uint32_t>(data.size()), &written), S_OK);
  ASSERT_EQ(link(path.c_str(), (dir / "watch").c_str()), 0);
  stream->Release();
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(SizeOf(dir / "watch"), 0) << "overwritten and truncated before the unlink";
  WQSTG_SetFileWiper(nullptr);
}

}  // namespace

}  // namespace wipe_test
