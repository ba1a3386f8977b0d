// Result-code mappings, diagnostic names and the scratch ring.
#include <glib.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wqdiag.h"
#include "foundation/wqresult.h"

namespace results_test {

namespace {

// Pins down the numbers that the result-code conversions return, the texts that the name lookups
// give, and the places where the scratch ring puts its buffers. Several tests walk a table of
// inputs and expected values; the two errno directions share ErrnoCase, which pairs an errno with
// the code it maps to or comes back from. The scratch ring keeps its offset between calls, so the
// single-threaded ring tests first bring it to a known place instead of assuming a fresh ring.
struct ErrnoCase {
  int err;
  uint32_t code;
};

// An errno without a special code becomes 0x80610000 plus its low 16 bits: 95 (0x5F) gives
// 0x8061005F, 0x12345 loses its top digit and gives 0x80612345, and -1 gives 0x8061FFFF. Two codes
// are shared: ESRCH takes that of EIO, and EINTR that of EXDEV.
TEST(ErrnoMapping, KnownAndUnknownValues) {
  const ErrnoCase cases[] = {
      {0, 0x00000000u},          {EPERM, 0x80610001u},  {ENOENT, 0x80070002u},
      {ESRCH, 0x80610005u},      {EIO, 0x80610005u},    {EINTR, 0x80610004u},
      {E2BIG, 0x800700EAu},      {ENOMEM, 0x8007000Eu}, {EACCES, 0x80070005u},
      {EFAULT, 0x80004003u},     {EBUSY, 0x800700AAu},  {EEXIST, 0x80070050u},
      {EXDEV, 0x80610004u},      {EISDIR, 0x80610002u}, {EINVAL, 0x80070057u},
      {ENOTEMPTY, 0x80070091u},  {ETIMEDOUT, 0x800705B4u}, {95, 0x8061005Fu},
      {EILSEQ, 0x80610054u},     {0x12345, 0x80612345u}, {-1, 0x8061FFFFu},
  };
  for (const ErrnoCase& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(WQHR_FromErrno(c.err)), c.code) << "errno " << c.err;
    // The negated entry point must undo the sign before mapping, so ENOENT goes in as -2 and the
    // row for -1 goes in as 1.
    EXPECT_EQ(static_cast<uint32_t>(WQHR_FromNegErrno(-c.err)), c.code) << "errno " << c.err;
  }
}

// The low half of a 0x8061 code comes back as a signed 16-bit number, so 0x8061FFFE gives -2 and
// not 65534. A shared code can return only one errno, which is why ESRCH and EINTR have no row
// here.
TEST(ErrnoMapping, ReverseMapping) {
  const ErrnoCase cases[] = {
      {0, 0x00000000u},        {EPERM, 0x80610001u},   {ENOENT, 0x80070002u},
      {EIO, 0x80610005u},      {EXDEV, 0x80610004u},   {EISDIR, 0x80610002u},
      {E2BIG, 0x800700EAu},    {ENOMEM, 0x8007000Eu},  {EACCES, 0x80070005u},
      {EFAULT, 0x80004003u},   {EBUSY, 0x800700AAu},   {EEXIST, 0x80070050u},
      {EINVAL, 0x80070057u},   {ENOTEMPTY, 0x80070091u}, {ETIMEDOUT, 0x800705B4u},
      {-1, 0x8061FFFFu},       {-2, 0x8061FFFEu},      {95, 0x8061005Fu},
      // Not from an errno at all: the code without its severity bit.
      {0x007A0002, 0x807A0002u}, {0x0007000D, 0x8007000Du}, {1, 0x00000001u},
  };
  for (const ErrnoCase& c : cases) {
    HRESULT hr = static_cast<HRESULT>(c.code);
    EXPECT_EQ(WQHR_ToErrno(hr), c.err) << std::hex << c.code;
    EXPECT_EQ(WQHR_ToNegErrno(hr), -c.err) << std::hex << c.code;
  }
}

TEST(ErrnoMapping, RoundTripKeepsEveryErrnoButTheTwoSharedCodes) {
  for (int err = 0; err < 200; ++err) {
    int back = WQHR_ToErrno(WQHR_FromErrno(err));
    if (err == ESRCH) {
      EXPECT_EQ(back, EIO);
    } else if (err == EINTR) {
      EXPECT_EQ(back, EXDEV);
    } else {
      // Equality here also shows that no further pair in the range shares a code, since two errnos
      // with one code could not both come back.
      EXPECT_EQ(back, err) << "errno " << err;
    }
  }
}

TEST(Code63, TakesLow16Bits) {
  EXPECT_EQ(static_cast<uint32_t>(WQHR_FromCode63(0)), 0x80630000u);
  EXPECT_EQ(static_cast<uint32_t>(WQHR_FromCode63(0x1234)), 0x80631234u);
  // The upper half of the input is dropped: 0xABCDEF01 leaves EF01 below the fixed 0x8063.
  EXPECT_EQ(static_cast<uint32_t>(WQHR_FromCode63(0xABCDEF01u)), 0x8063EF01u);
}

TEST(GErrorMapping, FileErrorsAndOtherDomains) {
  // Pairs without a special code become 0x80600000 plus the GLib code, and the domain is lost:
  // G_FILE_ERROR_ISDIR and G_KEY_FILE_ERROR_PARSE are both 1 and both give 0x80600001.
  struct Case {
    GQuark domain;
    int code;
    uint32_t hr;
  } cases[] = {
      {G_FILE_ERROR, G_FILE_ERROR_EXIST, 0x80070050u},
      {G_FILE_ERROR, G_FILE_ERROR_ISDIR, 0x80600001u},
      {G_FILE_ERROR, G_FILE_ERROR_ACCES, 0x80070005u},
      {G_FILE_ERROR, G_FILE_ERROR_NAMETOOLONG, 0x8007007Bu},
      {G_FILE_ERROR, G_FILE_ERROR_NOENT, 0x80070002u},
      {G_FILE_ERROR, G_FILE_ERROR_NXIO, 0x800700A1u},
      {G_FILE_ERROR, G_FILE_ERROR_TXTBSY, 0x80070020u},
      {G_FILE_ERROR, G_FILE_ERROR_NOSPC, 0x80070070u},
      {G_FILE_ERROR, G_FILE_ERROR_INVAL, 0x80070057u},
      {G_FILE_ERROR, G_FILE_ERROR_PERM, 0x80070005u},
      {G_FILE_ERROR, G_FILE_ERROR_NOSYS, 0x80004001u},
      {G_FILE_ERROR, G_FILE_ERROR_FAILED, 0x80600018u},
      {G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND, 0x80600004u},
      {G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_NOT_FOUND, 0x80600002u},
      {G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, 0x80600001u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(WQHR_FromGErrorCode(c.domain, c.code)), c.hr)
        << g_quark_to_string(c.domain) << " " << c.code;
    GError* error = g_error_new_literal(c.domain, c.code, "x");
    EXPECT_EQ(static_cast<uint32_t>(WQHR_FromGError(error)), c.hr);
    g_error_free(error);
  }
  // A failure reported without a GError still has to end up as a failure code.
  EXPECT_EQ(WQHR_FromGError(nullptr), E_FAIL);
}

TEST(GErrorMapping, ErrorOfARealKeyFileLoad) {
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  ASSERT_FALSE(g_key_file_load_from_file(kf, "/nonexistent/korvo-test.ini", G_KEY_FILE_NONE, &error));
  // A missing file is reported in the file error domain even though a key file function failed, so
  // the file table decides the code.
  EXPECT_EQ(WQHR_FromGError(error), E_FILE_NOT_FOUND);
  g_error_free(error);
  g_key_file_free(kf);
}

TEST(ResultName, NamedCodes) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0x00000000u, "S_OK"},
      {0x00000001u, "S_FALSE"},
      {0x8000FFFFu, "E_UNEXPECTED"},
      {0x80030005u, "STG_E_ACCESSDENIED"},
      {0x800401F3u, "CO_E_CLASSSTRING"},
      {0x80070005u, "E_DENIED"},
      {0x800700B7u, "E_EXISTS"},
      {0x8061FFFFu, "E_RESTART"},
      {0x80620022u, "E_QT_OUT_OF_RANGE_ELEMENT"},
      {0x807900A0u, "E_CKR_PIN_INCORRECT"},
      {0x807901A1u, "E_CKR_MUTEX_NOT_LOCKED"},
      {0x007A0020u, "S_HELP_SHOWN"},
      {0x807A0008u, "E_VERSION"},
      {0x807A0504u, "E_WQ_WQCS_CERTIFICATE_HASH_CHECK_FAILED"},
      {0x807B0001u, "E_LDAP_SERVER_DOWN"},
      {0x807B000Bu, "E_LDAP_REFERRAL_LIMIT_EXCEEDED"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(WQDIAG_ResultName(static_cast<HRESULT>(c.code)), c.name);
  }
}

TEST(ResultName, EveryNamedCodeFindsItsOwnName) {
  size_t n = 0;
// The list macro calls this once per code. The lookup must return the very name that was passed,
// so two names with the same value would make one of the checks fail.
#define WQ_CHECK_NAME(name, value) \
  EXPECT_STREQ(WQDIAG_ResultName(name), #name); \
  ++n;
  // The count ties the test to the length of the list: adding or removing a code means changing
  // 272 as well.
  WQ_RESULT_CODES(WQ_CHECK_NAME)
#undef WQ_CHECK_NAME
  EXPECT_EQ(n, 272u);
}

TEST(ResultName, UnknownCodesPrintTheirValue) {
  EXPECT_STREQ(WQDIAG_ResultName(static_cast<HRESULT>(0x807A9999u)), "0x807A9999 [!!!]");
  // A code that the errno mapping produces for EIO has no name of its own and takes the fallback
  // form, eight upper-case hex digits and a marker.
  EXPECT_STREQ(WQDIAG_ResultName(static_cast<HRESULT>(0x80610005u)), "0x80610005 [!!!]");
  EXPECT_STREQ(WQDIAG_ResultName(2), "0x00000002 [!!!]");
  // Below and above every named code.
  EXPECT_STREQ(WQDIAG_ResultName(static_cast<HRESULT>(0xFFFFFFFFu)), "0xFFFFFFFF [!!!]");
  // This is the largest value of a signed 32-bit HRESULT, while 0xFFFFFFFF is the largest when the
  // bits are read unsigned.
  EXPECT_STREQ(WQDIAG_ResultName(0x7FFFFFFF), "0x7FFFFFFF [!!!]");
}

TEST(ResultName, FallbackTextsAreKeptApartPerThread) {
  const char* mine = WQDIAG_ResultName(static_cast<HRESULT>(0x80001111u));
  std::thread other([] { WQDIAG_ResultName(static_cast<HRESULT>(0x80002222u)); });
  // The join makes sure the other thread has written its text before the first one is compared;
  // with one buffer for all threads, mine would now read 0x80002222.
  other.join();
  EXPECT_STREQ(mine, "0x80001111 [!!!]");
}

// The status is written in hex digits that read as decimal, so 0x80770404 means 404. The top bit
// selects the E_ or S_ prefix.
TEST(HttpResultName, NamesFollowTheStatusDigits) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0x00770100u, "S_HTTP_100_CONTINUE"},
      {0x00770200u, "S_HTTP_200_OK"},
      {0x80770200u, "E_HTTP_200_OK"},
      {0x00770203u, "S_HTTP_203_NON_AUTHORITATIVE_INFORMATION"},
      {0x00770307u, "S_HTTP_307_TEMPORARY_REDIRECT"},
      {0x80770306u, "E_HTTP_306_UNUSED_CODE"},
      {0x80770404u, "E_HTTP_404_NOT_FOUND"},
      {0x80770416u, "E_HTTP_416_REQUESTED_RANGE_NOT_SATISFIABLE"},
      {0x80770423u, "E_HTTP_423_RESOURCE_LOCKED"},
      {0x80770505u, "E_HTTP_505_HTTP_VERSION_NOT_SUPPORTED"},
      // No success name for 306 nor for statuses of 400 and up.
      {0x00770306u, "0x00770306 [!!!]"},
      {0x00770404u, "0x00770404 [!!!]"},
      // Digits that are no status, statuses without a name, other facilities.
      {0x8077040Au, "0x8077040A [!!!]"},
      {0x80770418u, "0x80770418 [!!!]"},
      {0x80771404u, "0x80771404 [!!!]"},
      {0x80780404u, "0x80780404 [!!!]"},
      {0x00000000u, "0x00000000 [!!!]"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(WQDIAG_HttpResultName(static_cast<HRESULT>(c.code)), c.name);
  }
}

TEST(SmallNames, ErrnoAndBool) {
  EXPECT_STREQ(WQDIAG_ErrnoName(ENOENT), "ENOENT");
  EXPECT_STREQ(WQDIAG_ErrnoName(E2BIG), "E2BIG");
  EXPECT_STREQ(WQDIAG_ErrnoName(EFAULT), "EFAULT");
  EXPECT_STREQ(WQDIAG_ErrnoName(ENOTEMPTY), "ENOTEMPTY");
  // Only some errnos have names here; EIO falls back to its value in hex.
  EXPECT_STREQ(WQDIAG_ErrnoName(EIO), "0x00000005 [!!!]");
  EXPECT_STREQ(WQDIAG_ErrnoName(-1), "0xFFFFFFFF [!!!]");
  EXPECT_STREQ(WQDIAG_BoolName(0), "FALSE");
  EXPECT_STREQ(WQDIAG_BoolName(1), "TRUE");
  // Values other than 0 and 1 count as true but keep their signed decimal value in the text.
  EXPECT_STREQ(WQDIAG_BoolName(2), "TRUE(2)");
  EXPECT_STREQ(WQDIAG_BoolName(INT32_MIN), "TRUE(-2147483648)");
}

TEST(ScratchRing, ConsecutiveBuffersAndTheWrap) {
  char* a = WQDIAG_AllocScratch(5);
  char* b = WQDIAG_AllocScratch(5);
  ASSERT_NE(a, nullptr);
  // Sizes are rounded up to multiples of 8, so two requests for 5 bytes lie 8 apart.
  if (b != a + 8) {
    // The ring wrapped between the two calls; then b is its start.
    a = b;
    b = WQDIAG_AllocScratch(5);
  }
  EXPECT_EQ(b, a + 8);
  // A request that cannot fit behind the current offset wraps to the start,
  // and the next one follows it.
  char* start = WQDIAG_AllocScratch(WQDIAG_SCRATCH_SIZE);
  ASSERT_NE(start, nullptr);
  // The full-size request left no room, so this one wraps to the start and takes 8 bytes. The 9
  // bytes after it take 16, which puts the next buffer at 8 + 16 = 24.
  EXPECT_EQ(WQDIAG_AllocScratch(1), start);
  EXPECT_EQ(WQDIAG_AllocScratch(9), start + 8);
  EXPECT_EQ(WQDIAG_AllocScratch(0), start + 24);
  EXPECT_EQ(WQDIAG_AllocScratch(WQDIAG_SCRATCH_SIZE + 1), nullptr);
  // The whole area is usable.
  char* whole = WQDIAG_AllocScratch(WQDIAG_SCRATCH_SIZE);
  // The refused oversize request has not spoilt the ring: a full-size one still gets the start.
  EXPECT_EQ(whole, start);
  memset(whole, 'x', WQDIAG_SCRATCH_SIZE);
}

TEST(ScratchRing, ResizeOnlyTheMostRecentBuffer) {
  char* start = WQDIAG_AllocScratch(WQDIAG_SCRATCH_SIZE);
  EXPECT_EQ(WQDIAG_AllocScratch(8), start);  // wraps
  char* p = WQDIAG_AllocScratch(100);
  ASSERT_EQ(p, start + 8);
  // Shrinking gives back the tail: 100 bytes took 104, 10 need 16, so the next buffer starts at p
  // + 16.
  EXPECT_TRUE(WQDIAG_ResizeScratch(p, 100, 10));  // keeps 16 bytes
  char* q = WQDIAG_AllocScratch(5);
  EXPECT_EQ(q, p + 16);
  EXPECT_FALSE(WQDIAG_ResizeScratch(p, 10, 50));  // q was taken after it
  EXPECT_TRUE(WQDIAG_ResizeScratch(q, 5, 40));    // grows in place
  EXPECT_TRUE(WQDIAG_ResizeScratch(q, 40, 3));    // after a resize, too
  EXPECT_EQ(WQDIAG_AllocScratch(1), q + 8);
  char local[8];
  // A pointer from outside the ring is refused.
  EXPECT_FALSE(WQDIAG_ResizeScratch(local, 8, 8));
  char* last = WQDIAG_AllocScratch(8);
  EXPECT_FALSE(WQDIAG_ResizeScratch(last, 8, WQDIAG_SCRATCH_SIZE));  // past the end
  // A refused resize leaves the offset alone, so the next buffer follows the 8 bytes of last.
  EXPECT_EQ(WQDIAG_AllocScratch(1), last + 8);
}

TEST(ScratchRing, ThreadsNeverShareABuffer) {
  // Each round every thread takes one buffer, fills it, and checks it after
  // all have written; a round takes far less than the ring, so any clash is
  // a fault of the ring, not a legitimate wrap.
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::barrier sync(kThreads);
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &clashes, &sync] {
      for (int i = 0; i < kRounds; ++i) {
        // Sizes run from 1 to 200, so eight threads ask for at most 1600 bytes a round. Round 1 of
        // thread 2 asks for 1 + (7 + 26) % 200 = 34.
        size_t size = 1 + static_cast<size_t>((i * 7 + t * 13) % 200);
        char* p = WQDIAG_AllocScratch(size);
        memset(p, 'a' + t, size);
        // Checking starts only after all threads have filled their buffers, otherwise a later
        // overwrite would go unseen.
        sync.arrive_and_wait();
        for (size_t k = 0; k < size; ++k) {
          if (p[k] != 'a' + t) {
            clashes.fetch_add(1);
            break;
          }
        }
        // Nobody starts the next round while a buffer is still being checked, because later rounds
        // may rightly wrap onto it.
        sync.arrive_and_wait();
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(clashes.load(), 0);
}

}  // namespace

}  // namespace results_test
