// Write-through order: a medium that stops taking writes after k of them
// stands for a crash at every point of an operation. Reopened, the file
// holds the stream as it was before or as it is after, never a mix, and
// the other streams are intact.
#include <functional>

#include "cftest.h"

namespace writeorder_test {

using namespace cftest;

namespace {

// Write budget shared by the failing medium and Check. It is zero outside the operation under
// test, so opening and closing the storage have to manage without a write.
int g_writesLeft = 0;

HRESULT FailingWriteAt(void* h, const void* data, uint32_t n, uint32_t* done, uint64_t off) {
  // The counter stays at zero once spent, so after the first refused write all later ones fail
  // too, as they would after a crash.
  if (g_writesLeft <= 0) {
    return E_WRITE_FAULT;
  }
  --g_writesLeft;
  return WQCFM_FileMedium()->WriteAt(h, data, n, done, off);
}

MediumDescriptor Failing() {
  // Only WriteAt is replaced in the copy; reads and the rest still go to the real file.
  MediumDescriptor d = *WQCFM_FileMedium();
  d.WriteAt = FailingWriteAt;
  return d;
}

struct Case {
  const char* what;
  size_t before;
  // The result is what a complete run would leave. It is returned even when writes were refused,
  // so Check can compare against it.
  std::function<std::string(StreamHandle*)> op;  // gives the content after
};

void Check(const Case& c) {
  vyrtest::TempDir dir;
  const std::string path = dir / "w.cf";
  const std::string old = Pattern(c.before, 1);
  StorageHandle* root = nullptr;
  ASSERT_EQ(CreateFile(path, 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, L"other", Pattern(6000, 2)), S_OK);
  ASSERT_EQ(PutStream(root, L"small", Pattern(300, 3)), S_OK);
  ASSERT_EQ(PutStream(root, L"s", old), S_OK);
  ASSERT_EQ(CloseStorage(root), S_OK);
  const std::string original = vyrtest::ReadFile(path);
  const MediumDescriptor failing = Failing();
  std::string after;
  bool completed = false;
  for (int k = 0; k < 200 && !completed; ++k) {
    // The round before may have left a half-done operation in the file, so each k starts from the
    // same bytes.
    vyrtest::WriteFile(path, original);
    void* h = nullptr;
    ASSERT_EQ(OpenMedium(path, WQCFM_ACCESS_ALL, WQCFM_OPEN_EXISTING, &h), S_OK);
    ASSERT_EQ(OpenFileStore(nullptr, h, &failing, 0, &root), S_OK);
    StreamHandle* s = nullptr;
    ASSERT_EQ(OpenStream(root, L"s", 0, &s), S_OK);
    g_writesLeft = k;
    after = c.op(s);
    // An operation of three writes uses up k = 0 to 3 and leaves one at k = 4, which ends the
    // loop.
    completed = g_writesLeft > 0;  // the operation needed fewer than k writes
    // Closing must not finish what the cut-off operation left undone, nor supply a write that a
    // completed one still needed.
    g_writesLeft = 0;
    EXPECT_EQ(CloseStream(s), S_OK);
    EXPECT_EQ(CloseStorage(root), S_OK);

    // Opened again by path, so the checks see what reached the file and not what the closed
    // handles held in memory.
    ASSERT_EQ(OpenFile(path, 1, &root), S_OK) << c.what << " after " << k << " writes";
    ElementInfo info;
    HRESULT hr = StatElement(root, L"s", &info);
    if (hr == CF_E_NOTFOUND) {
      EXPECT_TRUE(after.empty()) << c.what;  // only a destroy may lose it
    } else {
      std::string now = GetStream(root, L"s");
      EXPECT_TRUE(now == old || now == after)
          << c.what << " after " << k << " writes: " << Same(now, old).message() << " / " << Same(now, after).message();
    }
    EXPECT_TRUE(Same(GetStream(root, L"other"), Pattern(6000, 2))) << c.what << " " << k;
    EXPECT_TRUE(Same(GetStream(root, L"small"), Pattern(300, 3))) << c.what << " " << k;
    for (const std::wstring& n : Names(root)) {
      EXPECT_EQ(StatElement(root, n.c_str(), nullptr), S_OK) << c.what << " " << k;
    }
    EXPECT_EQ(CloseStorage(root), S_OK);
  }
  // Fails when 199 allowed writes were still not enough, since later crash points would then go
  // untried.
  EXPECT_TRUE(completed) << c.what;
}

TEST(WriteOrder, EveryPrefixOfTheWritesLeavesOldOrNew) {
  const Case cases[] = {
      {"mini stream moved out by a write", 4096,
       [](StreamHandle* s) {
         SeekStream(s, 0, 2, nullptr);
         WriteAll(s, "!");
         return Pattern(4096, 1) + "!";
       }},
      {"regular stream moved in by a resize", 10000,
       [](StreamHandle* s) {
         SetStreamSize(s, 100);
         return Pattern(100, 1);
       }},
      {"regular stream shrunk", 10000,
       [](StreamHandle* s) {
         SetStreamSize(s, 5000);
         return Pattern(5000, 1);
       }},
      {"regular stream grown by a write", 5000,
       [](StreamHandle* s) {
         SeekStream(s, 0, 2, nullptr);
         WriteAll(s, Pattern(7000, 4));
         return Pattern(5000, 1) + Pattern(7000, 4);
       }},
      {"mini stream shrunk", 1000,
       [](StreamHandle* s) {
         SetStreamSize(s, 10);
         return Pattern(10, 1);
       }},
  };
  for (const Case& c : cases) {
    // A failed ASSERT leaves only Check, so the remaining cases still run.
    Check(c);
  }
}

}  // namespace

}  // namespace writeorder_test
