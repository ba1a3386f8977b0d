// Storage media: "FILE" over a descriptor, "SUB" windows of another medium
// and "STREAM" over a caller's IStream; and whole compound files on each.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cfstorage/stginterfaces.h"
#include "cftest.h"

namespace medium_test {

using namespace cftest;

namespace {

// Handles from OpenMedium in these tests are used and closed through this table of operations; the
// window tests also pass it on as the parent's operations.
const MediumDescriptor* File() { return WQCFM_FileMedium(); }

// Counts the entries of /proc/self/fd. The total includes "." and ".." and the descriptor opendir
// itself holds, so it is a few too high by the same amount at each call: compare two results,
// don't read one as a number of open files.
int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) {
    ++n;
  }
  if (d != nullptr) {
    closedir(d);
  }
  return n;
}

// The order matters. The refused cases run while the file does not exist, which the two
// E_FILE_NOT_FOUND rows need and the stat afterwards confirms. Only then does CREATE_NEW make the
// file, and the same call again must fail because it is there.
TEST(FileMedium, OpenValues) {
  vyrtest::TempDir dir;
  const std::string path = dir / "f";
  void* h = nullptr;
  struct Case {
    uint32_t access;
    uint32_t disposition;
    HRESULT expected;
  };
  const Case refused[] = {
      {0, WQCFM_CREATE_ALWAYS, E_INVALIDARG},
      {WQCFM_ACCESS_READ, 5, E_INVALIDARG},
      {WQCFM_ACCESS_READ, 0, E_INVALIDARG},
      {WQCFM_ACCESS_READ, WQCFM_TRUNCATE_EXISTING, E_FILE_NOT_FOUND},
      {WQCFM_ACCESS_READ, WQCFM_OPEN_EXISTING, E_FILE_NOT_FOUND},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(OpenMedium(path, c.access, c.disposition, &h), c.expected) << c.access << " " << c.disposition;
  }
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0) << "nothing created";
  ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_WRITE, WQCFM_CREATE_NEW, &h), S_OK);
  File()->Close(h);
  EXPECT_EQ(OpenMedium(path, WQCFM_ACCESS_WRITE, WQCFM_CREATE_NEW, &h), E_FILE_EXISTS);

  // Which access values can write.
  const struct {
    uint32_t access;
    bool writes;
  } modes[] = {{0xC0000000u, true}, {0x10000000u, true}, {0x80000000u, false}};
  // The two writing modes come first, so the file already holds two bytes when the last handle,
  // which must fail to write, reads them. Reading has to work in all three modes.
  for (const auto& m : modes) {
    ASSERT_EQ(OpenMedium(path, m.access, WQCFM_OPEN_EXISTING, &h), S_OK);
    uint32_t done = 0;
    EXPECT_EQ(SUCCEEDED(File()->WriteAt(h, "ab", 2, &done, 0)), m.writes) << std::hex << m.access;
    char buf[2];
    EXPECT_EQ(File()->ReadAt(h, buf, 2, &done, 0), S_OK);
    File()->Close(h);
  }
}

// A new compound file gets 0666 less the umask, whichever way it is
// created: a container holds data, never a program.
TEST(FileMedium, NewFilesAreNeverExecutable) {
  vyrtest::TempDir dir;
  // umask can't be read without setting it, so this call sets a value just to learn the old one.
  // The mask belongs to the whole process, hence the restore at the end.
  const mode_t saved = umask(022);
  int n = 0;
  for (mode_t mask : {022, 077, 002, 0}) {
    for (uint32_t disposition : {WQCFM_CREATE_NEW, WQCFM_CREATE_ALWAYS}) {
      umask(mask);
      // A fresh name each round makes CREATE_ALWAYS create a file too; an existing one would keep
      // the mode it got under an earlier mask.
      const std::string path = dir / ("f" + std::to_string(n++));
      void* h = nullptr;
      ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_ALL, disposition, &h), S_OK);
      File()->Close(h);
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      // With mask 022 this expects 0644, with 077 it expects 0600. Masking with 07777 also checks
      // that the set-id and sticky bits are clear.
      EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << std::oct << mask << " " << disposition;
    }
  }
  umask(saved);
}

// Counts descriptors around each step: a duplicate, even one made from a duplicate, adds none, and
// the descriptor goes only when the last of the three handles is closed, in whatever order they
// were made.
TEST(FileMedium, DuplicatesShareOneDescriptor) {
  vyrtest::TempDir dir;
  int before = OpenFds();
  void* h = nullptr;
  ASSERT_EQ(OpenMedium(dir / "f", WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_CREATE_ALWAYS, &h), S_OK);
  void* d1 = nullptr;
  void* d2 = nullptr;
  ASSERT_EQ(File()->Duplicate(h, nullptr, &d1), S_OK);
  ASSERT_EQ(File()->Duplicate(d1, nullptr, &d2), S_OK);
  // The refused call gets &d2 although d2 is in use: it must leave d2 as it was, since the third
  // close below goes through it.
  EXPECT_EQ(File()->Duplicate(nullptr, nullptr, &d2), E_INVALIDARG);
  EXPECT_EQ(OpenFds(), before + 1);
  File()->Close(h);
  File()->Close(d1);
  EXPECT_EQ(OpenFds(), before + 1) << "open until the third close";
  File()->Close(d2);
  EXPECT_EQ(OpenFds(), before);
}

TEST(FileMedium, SeekSizeAndStat) {
  vyrtest::TempDir dir;
  void* h = nullptr;
  ASSERT_EQ(OpenMedium(dir / "f", WQCFM_ACCESS_ALL, WQCFM_CREATE_ALWAYS, &h), S_OK);
  uint32_t done = 0;
  ASSERT_EQ(File()->Write(h, "hello", 5, &done), S_OK);
  uint64_t at = 0;
  // Two back from the end of five bytes is 3. The refused seek that follows must not move the
  // position, or the read would not return "lo".
  EXPECT_EQ(File()->Seek(h, -2, &at, 2), S_OK);
  EXPECT_EQ(at, 3u);
  EXPECT_EQ(File()->Seek(h, 0, &at, 3), E_INVALIDARG);
  char buf[8] = {};
  // Asking for 8 bytes with 2 left is a success with a short count, not an error.
  ASSERT_EQ(File()->Read(h, buf, 8, &done), S_OK);
  EXPECT_EQ(std::string(buf, done), "lo");
  ASSERT_EQ(File()->SetSize(h, 1000), S_OK);
  uint64_t size = 0;
  ASSERT_EQ(File()->GetSize(h, &size), S_OK);
  EXPECT_EQ(size, 1000u);
  // 10.7 s after 1970 reads as whole seconds.
  struct timespec times[2] = {{10, 700000000}, {10, 700000000}};
  // Set after the last read and write, which could themselves change the times.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  WQFileTime m = 0;
  WQFileTime a = 0;
  ASSERT_EQ(File()->Stat(h, nullptr, nullptr, &a, &m, &size), S_OK);
  // Times count in units of 100 ns from 1601: ten seconds are 10 * 10000000 units, and the large
  // constant is the distance from 1601 to 1970. The 0.7 s is dropped.
  EXPECT_EQ(m, 10u * 10000000u + 116444736000000000u);
  EXPECT_EQ(a, m);
  File()->Close(h);
}

// A parent medium in memory for windows and for the "STREAM" medium: a
// minimal IStream.
class MemoryStream : public CWQInternalComRootTpl<MemoryStream>, public IStream {
 public:
  using Interfaces = WQInterfaces<MemoryStream, IStream, ISequentialStream>;
  std::string data;
  // May lie past the end of data: a read there returns nothing and a write fills the gap with
  // zeros.
  uint64_t pos = 0;

  // At or past the end n is 0 and the call still succeeds, so callers must look at the count. With
  // 10 bytes and pos 7, a request for 8 gives 3.
  HRESULT Read(void* buffer, uint32_t count, uint32_t* done) override {
    uint64_t n = pos >= data.size() ? 0 : std::min<uint64_t>(count, data.size() - pos);
    memcpy(buffer, data.data() + pos, n);
    pos += n;
    if (done != nullptr) {
      *done = static_cast<uint32_t>(n);
    }
    return S_OK;
  }
  // Grows data only when the write ends past it. Two bytes written at 12 into 10 bytes make 14,
  // with bytes 10 and 11 zero.
  HRESULT Write(const void* src, uint32_t count, uint32_t* done) override {
    if (data.size() < pos + count) {
      data.resize(pos + count, '\0');
    }
    memcpy(data.data() + pos, src, count);
    pos += count;
    if (done != nullptr) {
      *done = count;
    }
    return S_OK;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    int64_t base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(pos)
                                                                             : static_cast<int64_t>(data.size());
    // Checked before pos changes, so a refused seek leaves the position alone. An origin above 2
    // gets the end as its base above but never uses it. Seeking past the end is allowed.
    if (origin > 2 || base + offset < 0) {
      return E_INVALIDARG;
    }
    pos = static_cast<uint64_t>(base + offset);
    if (position != nullptr) {
      *position = pos;
    }
    return S_OK;
  }
  // Leaves pos where it is, even when the data is cut below it.
  HRESULT SetSize(uint64_t size) override {
    data.resize(size, '\0');
    return S_OK;
  }
  // Copying, region locks and cloning fail here, so the tests also show that the medium gets by on
  // a stream without them.
  HRESULT CopyTo(IStream*, uint64_t, uint64_t*, uint64_t*) override { return E_NOTIMPL; }
  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG* st, uint32_t) override {
    memset(st, 0, sizeof *st);
    st->cbSize = data.size();
    // An arbitrary fixed value that the medium's Stat must hand on unchanged.
    st->mtime = 42;
    return S_OK;
  }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

// Returns the class itself, not an interface, so that tests can set and inspect data and pos
// directly behind the medium's back.
WQComPtr<MemoryStream> NewMemory(const std::string& content) {
  MemoryStream* m = nullptr;
  EXPECT_EQ(MemoryStream::CreateInstance(WQIID_NULL, reinterpret_cast<void**>(&m)), S_OK);
  m->data = content;
  return WQComPtr<MemoryStream>(m);
}

TEST(StreamMedium, OperationsGoThroughTheStream) {
  WQComPtr<MemoryStream> m = NewMemory("0123456789");
  const MediumDescriptor* d = WQCFM_StreamMedium();
  m->pos = 7;
  void* h = nullptr;
  // The handle travels as void*, which loses its type. The cast must come first, because the
  // IStream part of an object with two bases need not lie at its start.
  ASSERT_EQ(d->Duplicate(static_cast<IStream*>(m.Get()), nullptr, &h), S_OK);
  EXPECT_EQ(m->pos, 0u) << "duplicating rewinds";
  uint64_t at = 0;
  ASSERT_EQ(d->Seek(h, 3, &at, 0), S_OK);
  // MemoryStream refuses origins above 2, so success shows that the medium replaces the origin
  // before it calls the stream: 3 + 2 = 5.
  ASSERT_EQ(d->Seek(h, 2, &at, 7), S_OK) << "an unknown origin counts from the position";
  EXPECT_EQ(at, 5u);
  char buf[4] = {};
  uint32_t done = 0;
  ASSERT_EQ(d->ReadAt(h, buf, 3, &done, 1), S_OK);
  EXPECT_EQ(std::string(buf, done), "123");
  EXPECT_EQ(m->pos, 5u) << "positioned reads restore the position";
  // Starts two bytes past the ten there are, so the size becomes 14.
  ASSERT_EQ(d->WriteAt(h, "xy", 2, &done, 12), S_OK);
  uint64_t size = 0;
  ASSERT_EQ(d->GetSize(h, &size), S_OK);
  EXPECT_EQ(size, 14u);
  WQFileTime mt = 0;
  ASSERT_EQ(d->Stat(h, nullptr, nullptr, nullptr, &mt, nullptr), S_OK);
  EXPECT_EQ(mt, 42u);
  d->Close(h);
}

TEST(SubMedium, AWindowBehindABase) {
  vyrtest::TempDir dir;
  void* parent = nullptr;
  ASSERT_EQ(OpenMedium(dir / "p", WQCFM_ACCESS_ALL, WQCFM_CREATE_ALWAYS, &parent), S_OK);
  const uint64_t b = 1000;
  ASSERT_EQ(File()->SetSize(parent, b), S_OK);
  // An arbitrary position, set so that the check further down can tell whether work through the
  // window disturbs it.
  ASSERT_EQ(File()->Seek(parent, 17, nullptr, 0), S_OK);
  const MediumDescriptor* sub = WQCFM_SubMedium();
  WQCFSubMediumArg arg{b, File()};
  void* v = nullptr;
  // A base equal to the parent's size is accepted, though the empty window has no size to report
  // until something is written. One byte further, as with far below, the duplicate itself fails.
  ASSERT_EQ(sub->Duplicate(parent, &arg, &v), S_OK);
  uint64_t size = 0;
  EXPECT_EQ(sub->GetSize(v, &size), E_FAIL) << "a parent no larger than the base";
  EXPECT_EQ(sub->Stat(v, nullptr, nullptr, nullptr, nullptr, &size), E_FAIL);
  uint32_t done = 0;
  ASSERT_EQ(sub->Write(v, Pattern(100, 1).data(), 100, &done), S_OK);
  ASSERT_EQ(sub->GetSize(v, &size), S_OK);
  EXPECT_EQ(size, 100u);
  uint64_t parentSize = 0;
  ASSERT_EQ(File()->GetSize(parent, &parentSize), S_OK);
  EXPECT_EQ(parentSize, b + 100);
  uint64_t at = 0;
  ASSERT_EQ(sub->Seek(v, -10, &at, 2), S_OK);
  // The window reports positions from its own start: the seek lands at 1090 in the parent and must
  // read as 90.
  EXPECT_EQ(at, b + 100 - 10 - b);
  uint64_t parentAt = 0;
  ASSERT_EQ(File()->Seek(parent, 0, &parentAt, 1), S_OK);
  EXPECT_EQ(parentAt, 17u) << "the parent's position is restored";
  char buf[10];
  // Reads from the window's own position, 90, although the parent's stands at 17.
  ASSERT_EQ(sub->Read(v, buf, 10, &done), S_OK);
  EXPECT_EQ(std::string(buf, done), Pattern(100, 1).substr(90));
  WQCFSubMediumArg far{parentSize + 1, File()};
  void* v2 = nullptr;
  EXPECT_EQ(sub->Duplicate(parent, &far, &v2), E_FAIL);
  sub->Close(v);
  File()->Close(parent);
}

// A whole compound file on a window of a file, and one on a caller's stream.
TEST(Media, CompoundFilesOnEveryMedium) {
  vyrtest::TempDir dir;
  void* parent = nullptr;
  ASSERT_EQ(OpenMedium(dir / "p", WQCFM_ACCESS_ALL, WQCFM_CREATE_ALWAYS, &parent), S_OK);
  ASSERT_EQ(File()->WriteAt(parent, "prefix", 6, nullptr, 0), S_OK);
  // The window starts exactly at the parent's end, so the compound file grows the parent as it is
  // written.
  ASSERT_EQ(File()->SetSize(parent, 4096), S_OK);
  WQCFSubMediumArg arg{4096, File()};

  WQComPtr<MemoryStream> m = NewMemory("");
  struct Target {
    const MediumDescriptor* desc;
    void* base;
    const void* arg;
  } targets[] = {{WQCFM_SubMedium(), parent, &arg},
                 {WQCFM_StreamMedium(), static_cast<IStream*>(m.Get()), nullptr}};
  for (const Target& t : targets) {
    void* h = nullptr;
    ASSERT_EQ(t.desc->Duplicate(t.base, t.arg, &h), S_OK);
    StorageHandle* root = nullptr;
    ASSERT_EQ(CreateFileStore(nullptr, h, t.desc, 0, &root), S_OK);
    // The two sizes lie on either side of the 4096-byte cutoff, so both the mini stream and
    // ordinary sectors get used on each medium.
    ASSERT_EQ(PutStream(root, L"small", Pattern(100, 2)), S_OK);
    ASSERT_EQ(PutStream(root, L"large", Pattern(20000, 3)), S_OK);
    ASSERT_EQ(CloseStorage(root), S_OK);  // closes h
    // Closing the storage closed the handle, so reopening needs a new duplicate of the same base.
    ASSERT_EQ(t.desc->Duplicate(t.base, t.arg, &h), S_OK);
    ASSERT_EQ(OpenFileStore(nullptr, h, t.desc, 1, &root), S_OK);
    EXPECT_TRUE(Same(GetStream(root, L"small"), Pattern(100, 2)));
    EXPECT_TRUE(Same(GetStream(root, L"large"), Pattern(20000, 3)));
    ASSERT_EQ(CloseStorage(root), S_OK);
  }
  File()->Close(parent);
  std::string p = vyrtest::ReadFile(dir / "p");
  EXPECT_EQ(p.substr(0, 6), "prefix") << "the window leaves what lies before it";
  // The compound file signature begins with 0xD0, here at the window's first byte and below at the
  // start of the stream's data.
  EXPECT_EQ(static_cast<uint8_t>(p[4096]), 0xD0);
  EXPECT_EQ(static_cast<uint8_t>(m->data[0]), 0xD0);
}

TEST(Media, MissingOperationsAreRefused) {
  MediumDescriptor d = *WQCFM_FileMedium();
  d.Seek = nullptr;
  vyrtest::TempDir dir;
  void* h = nullptr;
  ASSERT_EQ(OpenMedium(dir / "f", WQCFM_ACCESS_ALL, WQCFM_CREATE_ALWAYS, &h), S_OK);
  StorageHandle* root = nullptr;
  EXPECT_EQ(CreateFileStore(nullptr, h, &d, 0, &root), E_FAIL);
  // Starts again from the full table, so that ReadAt is the only operation lacking this time.
  d = *WQCFM_FileMedium();
  d.ReadAt = nullptr;
  EXPECT_EQ(OpenFileStore(nullptr, h, &d, 0, &root), E_FAIL);
  EXPECT_EQ(OpenFileStore(nullptr, nullptr, WQCFM_FileMedium(), 0, &root), CF_E_INVALIDARG);
  // The handle is still the caller's to close: a refused create or open does not take it over.
  File()->Close(h);
}

}  // namespace

}  // namespace medium_test
