// GUIDs: text form both ways (checked against Python's uuid module), random
// generation and the diagnostic name.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wqdiag.h"
#include "foundation/wqguid.h"
#include "foundation/wqresult.h"
#include "testenv.h"

namespace guid_test {

namespace {

// Takes the bytes in memory order, so the integer fields get their values from the machine's byte
// order.
GUID FromBytes(const uint8_t (&b)[16]) {
  GUID g;
  memcpy(&g, b, 16);
  return g;
}

// Prints bytes in memory order, not in the order of the GUID text. The string also serves as a key
// for the sets below.
std::string Hex(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<const uint8_t*>(data)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The text shows the first three fields as numbers stored in little-endian order, so bytes 00 11
// 22 33 appear as 33221100, 44 55 as 5544 and 66 77 as 7766. The last eight bytes appear in their
// stored order, beginning with 8899.
constexpr uint8_t kSample[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr wchar_t kSampleText[] = L"{33221100-5544-7766-8899-AABBCCDDEEFF}";

TEST(GuidText, WritesTheWindowsLayoutInUpperCase) {
  GUID g = FromBytes(kSample);
  // 38 characters plus the terminator; the returned count includes the terminator.
  wchar_t text[39];
  EXPECT_EQ(WQGUID_ToText(&g, text, 39), 39u);
  EXPECT_STREQ(text, kSampleText);

  // One element too few: the call must return 0 and write nothing, not even a cut-off text. The
  // marker characters reveal a partial write.
  wchar_t small[38];
  wmemset(small, L'#', 38);
  EXPECT_EQ(WQGUID_ToText(&g, small, 38), 0u);
  for (wchar_t c : small) {
    EXPECT_EQ(c, L'#');
  }
  EXPECT_EQ(WQGUID_ToText(&g, nullptr, 39), 0u);

  EXPECT_STREQ(WQGUID_ToStaticText(&g), kSampleText);
  EXPECT_EQ(WQGUID_ToStaticText(nullptr), nullptr);
  EXPECT_STREQ(WQDIAG_GuidName(&g), "{33221100-5544-7766-8899-AABBCCDDEEFF}");
  EXPECT_STREQ(WQDIAG_GuidName(nullptr), "(null)");
}

TEST(GuidText, ParsesEitherCase) {
  for (const wchar_t* text : {L"{33221100-5544-7766-8899-AABBCCDDEEFF}",
                              L"{33221100-5544-7766-8899-aabbccddeeff}",
                              L"{33221100-5544-7766-8899-AaBbCcDdEeFf}"}) {
    GUID g;
    // The filler makes a byte that the parser skipped show up in the comparison.
    memset(&g, 0x5A, sizeof g);
    ASSERT_EQ(WQGUID_FromText(text, &g), S_OK) << text;
    EXPECT_EQ(Hex(&g, 16), Hex(kSample, 16));
  }
}

TEST(GuidText, NullIsTheZeroGuid) {
  GUID g;
  memset(&g, 0x5A, sizeof g);
  // A null text is accepted and clears the GUID, while the empty string is refused in the next
  // test.
  EXPECT_EQ(WQGUID_FromText(nullptr, &g), S_OK);
  EXPECT_EQ(Hex(&g, 16), std::string(32, '0'));
  EXPECT_EQ(WQGUID_FromText(kSampleText, nullptr), E_INVALIDARG);
}

TEST(GuidText, RefusesEveryOtherForm) {
  // Most entries differ from a valid text in one spot. 0x10031 would become 0x31, the digit 1, if
  // cut to 16 bits, so digits must be compared at full width. The literals are split there because
  // a hex escape would otherwise swallow the digits after it.
  const wchar_t* bad[] = {
      L"",
      L"33221100-5544-7766-8899-AABBCCDDEEFF",      // no braces
      L"{33221100-5544-7766-8899-AABBCCDDEEFG}",    // g
      L"{33221100-5544-7766-8899-AABBCCDDEEF}",     // 37 characters
      L"{33221100-5544-7766-8899-AABBCCDDEEFF}x",   // 39 characters
      L"{33221100-5544-7766-8899-AABBCCDDEEFF ",    // no closing brace
      L"(33221100-5544-7766-8899-AABBCCDDEEFF)",    // other brackets
      L"{332211005-544-7766-8899-AABBCCDDEEFF}",    // dash moved
      L"{33221100-5544-7766-88990AABBCCDDEEFF}",    // dash missing
      L"{33221100_5544-7766-8899-AABBCCDDEEFF}",
      L"{+3221100-5544-7766-8899-AABBCCDDEEFF}",    // a sign is no digit
      L"{ 3221100-5544-7766-8899-AABBCCDDEEFF}",
      L"{33221100-5544-7766-8899-AABBCCDDEEF" L"\xFF10" L"}",  // full-width digit
      L"{3322" L"\x10031" L"100-5544-7766-8899-AABBCCDDEEFF}",  // digit in the low bits only
  };
  for (const wchar_t* text : bad) {
    GUID g;
    memset(&g, 0x5A, sizeof g);
    // Prints the text as raw bytes, four per wide character on this platform, so that unusual
    // characters can be read in a failure message.
    EXPECT_EQ(WQGUID_FromText(text, &g), CO_E_CLASSSTRING) << Hex(text, wcslen(text) * 4);
    EXPECT_EQ(Hex(&g, 16), "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a")
        << "the GUID must stay untouched";
  }
}

// Python's uuid module writes the same GUIDs: random GUIDs from Python parse
// to its little-endian bytes, and ours print as its upper-case text.
TEST(GuidText, AgreesWithPythonUuid) {
  // The script answers each input line with its text in upper case, and only after the end of
  // input prints 200 GUIDs of its own as little-endian hex and lower-case text. The reader below
  // depends on that order.
  const char* script =
      "import sys, uuid\n"
      "for line in sys.stdin:\n"
      "    line = line.strip()\n"
      "    if line:\n"
      "        print('{' + str(uuid.UUID(bytes_le=bytes.fromhex(line))).upper() + '}')\n"
      "for i in range(200):\n"
      "    u = uuid.uuid4()\n"
      "    print(u.bytes_le.hex(), '{' + str(u) + '}')\n";
  std::vector<GUID> ours;
  std::string input;
  for (int i = 0; i < 200; ++i) {
    GUID g;
    ASSERT_EQ(WQGUID_CreateRandom(&g), S_OK);
    ours.push_back(g);
    input += Hex(&g, 16) + "\n";
  }
  vyrtest::ProcessResult r = vyrtest::RunProcess({"/usr/bin/python3", "-c", script}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  // Takes exactly as many lines as were sent, which leaves the stream at the first GUID made by
  // Python.
  for (const GUID& g : ours) {
    ASSERT_TRUE(std::getline(lines, line));
    wchar_t text[39];
    ASSERT_EQ(WQGUID_ToText(&g, text, 39), 39u);
    EXPECT_EQ(std::wstring(text), Widen(line));
  }
  int parsed = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string bytesLe;
    std::string text;
    fields >> bytesLe >> text;
    GUID g;
    ASSERT_EQ(WQGUID_FromText(Widen(text).c_str(), &g), S_OK) << text;
    EXPECT_EQ(Hex(&g, 16), bytesLe) << text;
    ++parsed;
  }
  // Without this count, output that stopped early would let the loop above pass with too few
  // comparisons.
  EXPECT_EQ(parsed, 200);
}

TEST(GuidRandom, EveryBitVariesAndNoGuidRepeats) {
  constexpr int kCount = 2000;
  std::set<std::string> seen;
  uint8_t ones[16] = {};
  uint8_t zeros[16] = {};
  for (int i = 0; i < kCount; ++i) {
    GUID g;
    ASSERT_EQ(WQGUID_CreateRandom(&g), S_OK);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&g);
    for (int k = 0; k < 16; ++k) {
      // Gathers the bits seen as 1, and in the next line those seen as 0. Both masks must reach
      // 0xFF for each byte, so no bit may be fixed, not even the version and variant bits of a
      // version 4 UUID. Over 2000 GUIDs a random bit practically cannot stay the same.
      ones[k] |= b[k];
      zeros[k] |= static_cast<uint8_t>(~b[k]);
    }
    seen.insert(Hex(&g, 16));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(ones[k], 0xFF) << "byte " << k;
    EXPECT_EQ(zeros[k], 0xFF) << "byte " << k;
  }
  EXPECT_EQ(WQGUID_CreateRandom(nullptr), E_INVALIDARG);
}

TEST(GuidRandom, ThreadsGetDistinctGuids) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Sized before the threads start, and each thread appends only to its own list, so no lock is
  // needed. A failed call adds nothing and is caught by the size check after the join.
  std::vector<std::vector<GUID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) {
        GUID g;
        if (WQGUID_CreateRandom(&g) == S_OK) {
          made[t].push_back(g);
        }
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  std::set<std::string> seen;
  for (const auto& list : made) {
    EXPECT_EQ(list.size(), static_cast<size_t>(kEach));
    for (const GUID& g : list) {
      seen.insert(Hex(&g, 16));
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// Parent and child go on from the same point after a fork: the child's
// GUIDs must still differ from the ones its parent makes next.
TEST(GuidRandom, ChildAfterForkMakesOtherGuids) {
  constexpr int kEach = 4;
  GUID first;
  ASSERT_EQ(WQGUID_CreateRandom(&first), S_OK);  // the thread's bytes are drawn
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    GUID made[kEach];
    bool ok = true;
    for (GUID& g : made) {
      ok = ok && WQGUID_CreateRandom(&g) == S_OK;
    }
    // Leaves through _exit so that the child does not run the parent's exit handlers or flush
    // copied output buffers. The exit code carries the child's result.
    _exit(ok && write(fds[1], made, sizeof made) == static_cast<ssize_t>(sizeof made) ? 0 : 1);
  }
  // With the parent's write end closed, read sees the end of the pipe if the child dies without
  // writing, and does not hang.
  close(fds[1]);
  GUID theirs[kEach];
  // The 4 * 16 = 64 bytes are below the size up to which a pipe write is atomic, so one read gets
  // them together.
  const ssize_t got = read(fds[0], theirs, sizeof theirs);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof theirs));
  std::set<std::string> seen;
  for (const GUID& g : theirs) {
    seen.insert(Hex(&g, 16));
  }
  for (int i = 0; i < kEach; ++i) {
    GUID g;
    ASSERT_EQ(WQGUID_CreateRandom(&g), S_OK);
    seen.insert(Hex(&g, 16));
  }
  // Four from the child and four from the parent; a random state shared after the fork would make
  // pairs collapse in the set.
  EXPECT_EQ(seen.size(), static_cast<size_t>(2 * kEach));
}

// A thread's last objects may still make GUIDs after the generator's own
// state for that thread is gone.
struct GuidAtThreadEnd {
  GUID* out = nullptr;
  HRESULT* result = nullptr;
  // Runs during thread exit. The null check covers threads that never set a target.
  ~GuidAtThreadEnd() {
    if (out != nullptr) {
      *result = WQGUID_CreateRandom(out);
    }
  }
};
thread_local GuidAtThreadEnd t_guidAtEnd;

TEST(GuidRandom, MadeWhileTheThreadEnds) {
  GUID late{};
  // Starts as a failure, so the test also fails if the destructor never ran.
  HRESULT result = E_FAIL;
  GUID early{};
  // Thread-local objects are destroyed in reverse order of construction, and join returns only
  // after that, so late and result are complete when read below.
  std::thread([&] {
    t_guidAtEnd.out = &late;  // set up first, so it goes last
    t_guidAtEnd.result = &result;
    ASSERT_EQ(WQGUID_CreateRandom(&early), S_OK);
  }).join();
  ASSERT_EQ(result, S_OK);
  const GUID zero{};
  EXPECT_NE(memcmp(&late, &zero, 16), 0);
  EXPECT_NE(memcmp(&late, &early, 16), 0);
}

// The other thread writes a different text into its own buffer; the pointer obtained here must
// still show the first text after that thread has ended.
TEST(GuidText, StaticTextBelongsToItsThread) {
  GUID a = FromBytes(kSample);
  const wchar_t* mine = WQGUID_ToStaticText(&a);
  std::thread other([] {
    GUID zero{};
    WQGUID_ToStaticText(&zero);
  });
  other.join();
  EXPECT_STREQ(mine, kSampleText);
}

}  // namespace

}  // namespace guid_test
