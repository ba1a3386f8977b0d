// Storages and handles: sharing rules, counted child handles, kinds checked
// on open, enumeration, recursive destruction, invalidation and closing.
#include "cfstorage/cfapi.h"
#include "cftest.h"
#include "engine/engine.h"

namespace storage_test {

using namespace cftest;
using namespace cfformat;

namespace {

// Each test starts with a new s.cf in a folder of its own and its root storage open in root_.
// TearDown expects to close root_ successfully, so a test that closes the root itself must either
// open another one into root_ or set it to null; a second close of the same handle would fail the
// test.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateFile(dir_ / "s.cf", 0, &root_), S_OK); }
  void TearDown() override {
    if (root_ != nullptr) {
      EXPECT_EQ(CloseStorage(root_), S_OK);
    }
  }
  vyrtest::TempDir dir_;
  StorageHandle* root_ = nullptr;
};

TEST_F(StorageTest, AStreamIsOpenThroughOneHandle) {
  ASSERT_EQ(PutStream(root_, L"s", "abc"), S_OK);
  StreamHandle* a = nullptr;
  StreamHandle* b = nullptr;
  ASSERT_EQ(OpenStream(root_, L"s", 0, &a), S_OK);
  EXPECT_EQ(OpenStream(root_, L"s", 0, &b), CF_E_SHARING);
  // kOpenForce takes the stream over instead of reporting the sharing conflict. The earlier handle
  // a goes dead for reads and writes but still has to be closed by its owner, and that close
  // succeeds exactly once.
  ASSERT_EQ(OpenStream(root_, L"s", kOpenForce, &b), S_OK);
  char c = 0;
  uint32_t got = 0;
  EXPECT_EQ(ReadStream(a, &c, 1, &got), CF_E_BADHANDLE);
  EXPECT_EQ(WriteStream(a, "x", 1, &got), CF_E_BADHANDLE);
  EXPECT_EQ(ReadStream(b, &c, 1, &got), S_OK);
  EXPECT_EQ(c, 'a');
  EXPECT_EQ(CloseStream(a), S_OK) << "closing still works";
  EXPECT_EQ(CloseStream(a), CF_E_BADHANDLE) << "a closed handle is never read";
  EXPECT_EQ(CloseStream(b), S_OK);
}

TEST_F(StorageTest, AChildStorageOpenedTwiceIsOneCountedHandle) {
  StorageHandle* a = nullptr;
  ASSERT_EQ(CreateStorage(root_, L"sub", 0, &a), S_OK);
  StorageHandle* b = nullptr;
  ASSERT_EQ(OpenStorage(root_, L"sub", 0, &b), S_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(CloseStorage(a), S_OK);
  EXPECT_EQ(PutStream(b, L"in", "x"), S_OK) << "the second open still holds it";
  EXPECT_EQ(CloseStorage(b), S_OK);
  // a and b are the same pointer, so this is the third close against two opens: the count is used
  // up and the handle is refused from here on.
  EXPECT_EQ(CloseStorage(b), CF_E_BADHANDLE);
  EXPECT_EQ(PutStream(b, L"in2", "x"), CF_E_BADHANDLE);
}

TEST_F(StorageTest, KindsAreCheckedOnOpen) {
  ASSERT_EQ(PutStream(root_, L"stream", "x"), S_OK);
  StorageHandle* sub = nullptr;
  ASSERT_EQ(CreateStorage(root_, L"storage", 0, &sub), S_OK);
  ASSERT_EQ(CloseStorage(sub), S_OK);
  StreamHandle* s = nullptr;
  EXPECT_EQ(OpenStream(root_, L"storage", 0, &s), CF_E_BADTYPE);
  // kOpenCreate only covers a missing name. An existing element of the other kind is refused, not
  // replaced.
  EXPECT_EQ(OpenStream(root_, L"storage", kOpenCreate, &s), CF_E_BADTYPE);
  EXPECT_EQ(OpenStorage(root_, L"stream", 0, &sub), CF_E_BADTYPE);
  EXPECT_EQ(OpenStream(root_, L"missing", 0, &s), CF_E_NOTFOUND);
  ASSERT_EQ(OpenStream(root_, L"made", kOpenCreate, &s), S_OK);
  EXPECT_EQ(CloseStream(s), S_OK);
  ASSERT_EQ(OpenStorage(root_, L"madedir", kOpenCreate, &sub), S_OK);
  EXPECT_EQ(CloseStorage(sub), S_OK);
  // "made" is a stream by now. Creating reports a taken name as CF_E_EXISTS whichever kind holds
  // it, while opening reports the wrong kind as CF_E_BADTYPE.
  EXPECT_EQ(CreateStorage(root_, L"made", 0, &sub), CF_E_EXISTS);
  // Handles of one kind are refused where another is expected.
  ASSERT_EQ(OpenStream(root_, L"stream", 0, &s), S_OK);
  // The cast silences the compiler, so the kind has to be checked at run time. The refused close
  // must also leave the stream handle alive, as the proper close after it shows.
  EXPECT_EQ(CloseStorage(reinterpret_cast<StorageHandle*>(s)), CF_E_BADHANDLE);
  EXPECT_EQ(CloseStream(s), S_OK);
}

TEST_F(StorageTest, Enumeration) {
  ElementInfo info;
  // A non-null start value, so that the null check below proves that a failed OpenEnum clears the
  // pointer and does not merely leave it alone.
  EnumHandle* e = reinterpret_cast<EnumHandle*>(1);
  EXPECT_EQ(OpenEnum(root_, &info, &e), CF_E_NOMORE);
  EXPECT_EQ(e, nullptr);
  for (const wchar_t* n : {L"cc", L"b", L"a", L"dd"}) {
    ASSERT_EQ(PutStream(root_, n, "x"), S_OK);
  }
  ASSERT_EQ(OpenEnum(root_, &info, &e), S_OK);
  EXPECT_STREQ(info.name, L"a");
  EXPECT_EQ(info.type, kTypeStream);
  ASSERT_EQ(DestroyElement(root_, L"b"), S_OK) << "the element the enumerator reports next";
  ASSERT_EQ(NextElement(e, &info), S_OK);
  EXPECT_STREQ(info.name, L"cc");
  // A renamed element takes a new place: an enumerator about to report it
  // moves on past it.
  ASSERT_EQ(RenameElement(root_, L"dd", L"d"), S_OK);
  // Compound file directories order names by length first, so d sorts before cc, which has already
  // been reported, and nothing is left.
  EXPECT_EQ(NextElement(e, &info), CF_E_NOMORE);
  // The end is lasting, and a null info is accepted there.
  EXPECT_EQ(NextElement(e, nullptr), CF_E_NOMORE);
  EXPECT_EQ(CloseEnum(e), S_OK);
  EXPECT_EQ(CloseEnum(e), CF_E_BADHANDLE);
}

// Counts FREESECT entries in the first FAT sector and free directory entries.
std::pair<int, int> FreeCounts(const std::string& b) {
  const Raw raw(b);
  int sectors = 0;
  // A 512-byte sector holds 128 four-byte links. Links for sectors past the end of the file count
  // as free too, and a file of more than 128 sectors would be counted only in part.
  for (uint32_t i = 0; i < 128; ++i) {
    sectors += raw.Fat(i) == kFreeSect;
  }
  int entries = 0;
  for (uint32_t s : raw.DirSectors()) {
    // Four 128-byte entries fill a 512-byte directory sector.
    for (uint32_t i = 0; i < 4; ++i) {
      entries += b[raw.Slot(s) + 128 * i + kEntType] == kTypeFree;
    }
  }
  return {sectors, entries};
}

TEST_F(StorageTest, DestroyingAStorageFreesEverythingBelowIt) {
  ASSERT_EQ(PutStream(root_, L"keep", Pattern(6000, 1)), S_OK);
  StorageHandle* a = nullptr;
  ASSERT_EQ(CreateStorage(root_, L"a", 0, &a), S_OK);
  ASSERT_EQ(PutStream(a, L"big", Pattern(9000, 2)), S_OK);
  ASSERT_EQ(PutStream(a, L"small", Pattern(300, 3)), S_OK);
  StorageHandle* b = nullptr;
  ASSERT_EQ(CreateStorage(a, L"b", 0, &b), S_OK);
  ASSERT_EQ(PutStream(b, L"deep", Pattern(7000, 4)), S_OK);
  StreamHandle* open = nullptr;
  // Kept open two levels below a, so that the destruction meets a live handle and not only closed
  // elements.
  ASSERT_EQ(OpenStream(b, L"deep", 0, &open), S_OK);
  ASSERT_EQ(CloseStorage(b), S_OK) << "pending while its stream is open";
  ASSERT_EQ(CloseStorage(a), S_OK);

  ASSERT_EQ(DestroyElement(root_, L"a"), S_OK);
  char c = 0;
  uint32_t got = 0;
  EXPECT_EQ(ReadStream(open, &c, 1, &got), CF_E_BADHANDLE) << "a stream below a destroyed storage";
  EXPECT_EQ(CloseStream(open), S_OK);
  EXPECT_EQ(Names(root_), std::vector<std::wstring>{L"keep"});
  std::string b1 = vyrtest::ReadFile(dir_ / "s.cf");
  auto [freeSectors, freeEntries] = FreeCounts(b1);
  // Every entry but root and keep is free again; so are the chains of big
  // and deep (the mini stream keeps its sectors).
  const Raw raw(b1);
  const int dirSectors = static_cast<int>(raw.DirSectors().size());
  // Going by the chain found in the file keeps this right for any directory length: two sectors
  // give 2 * 4 - 2 = 6 free entries.
  EXPECT_EQ(freeEntries, dirSectors * 4 - 2);
  uint32_t used = 0;
  for (uint32_t i = 0; i < 128; ++i) {
    used += raw.Fat(i) != kFreeSect;
  }
  // 6000 bytes round up to 12 sectors of 512.
  uint32_t keepSectors = 12;
  // The root entry's size is the length of the mini stream, rounded up here to whole sectors: 300
  // bytes take five mini sectors of 64, and (320 + 511) / 512 = 1.
  uint32_t miniStream = (U32(b1, raw.EntryAt(0) + kEntSize) + 511) / 512;
  // The leading 1 is the FAT sector itself. With two directory sectors and one for the mini stream
  // the sum is 1 + 2 + 12 + 1 + 1 = 17; a higher count means a chain was lost.
  EXPECT_EQ(used, 1 + static_cast<uint32_t>(dirSectors) + keepSectors + miniStream + 1 /* mini FAT */);
  EXPECT_GT(freeSectors, 20);
  // Freed entries and sectors are used again.
  ASSERT_EQ(PutStream(root_, L"again", Pattern(9000, 5)), S_OK);
  // One entry fewer means a freed entry was taken. A directory grown by a sector would instead
  // show three more.
  EXPECT_EQ(FreeCounts(vyrtest::ReadFile(dir_ / "s.cf")).second, freeEntries - 1);
  EXPECT_TRUE(Same(GetStream(root_, L"keep"), Pattern(6000, 1)));
  EXPECT_TRUE(Same(GetStream(root_, L"again"), Pattern(9000, 5)));
}

TEST_F(StorageTest, ClosingWaitsForHandlesBelow) {
  StorageHandle* a = nullptr;
  ASSERT_EQ(CreateStorage(root_, L"a", 0, &a), S_OK);
  StreamHandle* s = nullptr;
  ASSERT_EQ(CreateStream(a, L"s", 0, &s), S_OK);
  ASSERT_EQ(CloseStorage(a), S_OK);
  // The refused call is given &s, the only copy of the live stream's handle. The writes below go
  // through it, so this refusal must leave the out pointer alone.
  EXPECT_EQ(CreateStream(a, L"t", 0, &s), CF_E_BADHANDLE) << "close pending";
  EXPECT_EQ(WriteAll(s, "still works"), S_OK);
  // Closing the root too: the file lives until the last handle goes.
  ASSERT_EQ(CloseStorage(root_), S_OK);
  // Keeps TearDown from closing the old handle again if the reopening below fails.
  root_ = nullptr;
  EXPECT_EQ(WriteAll(s, "!"), S_OK);
  EXPECT_EQ(CloseStream(s), S_OK);  // frees a, the root and the file store
  ASSERT_EQ(OpenFile(dir_ / "s.cf", 1, &root_), S_OK);
  StorageHandle* again = nullptr;
  ASSERT_EQ(OpenStorage(root_, L"a", 0, &again), S_OK);
  EXPECT_EQ(GetStream(again, L"s"), "still works!");
  EXPECT_EQ(CloseStorage(again), S_OK);
}

TEST_F(StorageTest, ReadOnlyFilesRefuseChanges) {
  ASSERT_EQ(PutStream(root_, L"s", "abc"), S_OK);
  ASSERT_EQ(CloseStorage(root_), S_OK);
  // The 1 opens the file read-only. TearDown then closes this new root.
  ASSERT_EQ(OpenFile(dir_ / "s.cf", 1, &root_), S_OK);
  StreamHandle* s = nullptr;
  ASSERT_EQ(OpenStream(root_, L"s", 0, &s), S_OK);
  uint32_t got = 0;
  EXPECT_EQ(WriteStream(s, "x", 1, &got), CF_E_READONLY);
  EXPECT_EQ(SetStreamSize(s, 0), CF_E_READONLY);
  EXPECT_EQ(CloseStream(s), S_OK);
  EXPECT_EQ(CreateStream(root_, L"t", 0, &s), CF_E_READONLY);
  EXPECT_EQ(DestroyElement(root_, L"s"), CF_E_READONLY);
  EXPECT_EQ(RenameElement(root_, L"s", L"t"), CF_E_READONLY);
  EXPECT_EQ(GetStream(root_, L"s"), "abc");
}

TEST_F(StorageTest, TimesClassAndInformation) {
  ASSERT_EQ(PutStream(root_, L"s", "abc"), S_OK);
  WQFileTime c = 123456789;
  // The null leaves the modification time out of the change; below it is only required to differ
  // from c.
  ASSERT_EQ(SetElementTimes(root_, L"s", &c, nullptr), S_OK);
  ElementInfo before;
  ASSERT_EQ(StatElement(root_, L"s", &before), S_OK);
  EXPECT_EQ(before.creationTime, c);
  EXPECT_NE(before.modificationTime, c);
  EXPECT_EQ(before.size, 3u);
  const uint8_t cls[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(SetClass(root_, cls, 1), S_OK);
  ElementInfo rootInfo;
  ASSERT_EQ(StatStorage(root_, &rootInfo), S_OK);
  EXPECT_EQ(rootInfo.type, kTypeRoot);
  EXPECT_EQ(memcmp(rootInfo.classId, cls, 16), 0);
  // The three bytes of s occupy one whole mini sector of 64 bytes.
  EXPECT_EQ(rootInfo.size, 64u) << "the mini stream";
  StorageInfo info;
  ASSERT_EQ(GetStorageInfo(root_, &info), S_OK);
  EXPECT_EQ(memcmp(info.classId, cls, 16), 0);
  std::string b = vyrtest::ReadFile(dir_ / "s.cf");
  // The root's class is kept twice, in its directory entry and in the header right after the
  // 8-byte signature, and both must agree.
  EXPECT_EQ(b.substr(8, 16), std::string(reinterpret_cast<const char*>(cls), 16));
  EXPECT_EQ(info.size, b.size());
  EXPECT_EQ(StatElement(root_, L"nothing", nullptr), CF_E_NOTFOUND);
}

// The standard variant's lock switches: locking is only switched on or
// off, and a mutex is destroyed once, only when one was created.
TEST(EngineLock, SwitchesOfTheStandardVariant) {
  // A reference to state shared by the whole process, so the calls below show through it. The test
  // must end with both flags false, or its own first checks would fail on a repeat in the same
  // process.
  cfengine::VariantLock& lock = cfengine::StandardVariantLock();
  EXPECT_FALSE(lock.enabled);
  EXPECT_FALSE(lock.created);
  // A nonzero value other than 1 must still come out as plain true.
  EXPECT_EQ(WQCFB_SetLocking(7), S_OK);
  EXPECT_TRUE(lock.enabled);
  EXPECT_EQ(WQCFB_SetLocking(0), S_OK);
  EXPECT_FALSE(lock.enabled);
  EXPECT_EQ(WQCFB_DestroyLock(), S_OK);
  EXPECT_FALSE(lock.created);

  pthread_mutexattr_t attributes;
  // The mutex is made by hand here, and created is set only once pthread_mutex_init has succeeded,
  // because WQCFB_DestroyLock goes by that flag.
  ASSERT_EQ(pthread_mutexattr_init(&attributes), 0);
  ASSERT_EQ(pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE), 0);
  ASSERT_EQ(pthread_mutex_init(&lock.mutex, &attributes), 0);
  pthread_mutexattr_destroy(&attributes);
  lock.created = true;
  EXPECT_EQ(WQCFB_DestroyLock(), S_OK);
  EXPECT_FALSE(lock.created);
  // Destroying a pthread mutex twice is undefined, so the cleared flag has to turn this second
  // call into a harmless success.
  EXPECT_EQ(WQCFB_DestroyLock(), S_OK);
  EXPECT_FALSE(lock.enabled);
}

}  // namespace

}  // namespace storage_test
