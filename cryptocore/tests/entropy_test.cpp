// The entropy source: errno mapping, checked reads of the system's random
// source, time samples and WQCC_RandomBytes.
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "cryptocore/random.h"
#include "random/random_internal.h"
#include "testenv.h"

namespace entropy_test {

namespace {

using cctest::Bytes;

// Rows fall into three groups. Some codes have a mapping of their own, and two inputs may share a
// result, as 11 and 110 do. Codes without one match the value OR-ed into 0x80610000: 200 is 0xC8
// and gives 0x806100C8, while 0x12345 gives 0x80612345 because its top bit is already set in the
// base. The same OR leaves -5 at 0xFFFFFFFB.
TEST(ErrnoToResult, Table) {
  const struct {
    int error;
    uint32_t code;
  } cases[] = {
      {0, 0},           {1, 0x80610001u},   {2, 0x80070002u},   {3, 0x80610005u},   {7, 0x800700EAu},
      {11, 0x800705B4u}, {110, 0x800705B4u}, {12, 0x8007000Eu},  {13, 0x80070005u},  {14, 0x80004003u},
      {16, 0x800700AAu}, {17, 0x80070050u},  {18, 0x80610004u},  {21, 0x80610002u},  {22, 0x80070057u},
      {39, 0x80070091u}, {95, 0x80070032u},  {200, 0x806100C8u}, {4, 0x80610004u},   {0x12345, 0x80612345u},
      {-5, 0xFFFFFFFBu},
  };
  for (const auto& c : cases) {
    // The cast lets the signed result be compared with the unsigned table, and the streamed errno
    // names the row that failed.
    EXPECT_EQ(static_cast<uint32_t>(WQCC_ErrnoToResult(c.error)), c.code) << c.error;
  }
}

class DeviceTest : public testing::Test {
 protected:
  // The overrides outlast a single test body, so both are dropped here, even after a failed
  // assertion. Otherwise a later test would read this test's file or stub.
  void TearDown() override {
    wqcc::SetEntropyDeviceForTests(nullptr);
    wqcc::SetEntropySourceForTests(nullptr);
  }
  vyrtest::TempDir dir_;
};

TEST_F(DeviceTest, EveryByteMustComeFromTheSource) {
  // The two files lie on either side of the 32-byte request: 64 bytes are enough for it, 10 are
  // not.
  const std::string full = dir_ / "full", shortFile = dir_ / "short";
  vyrtest::WriteFile(full, std::string(64, '\x5a'));
  vyrtest::WriteFile(shortFile, std::string(10, '\x5a'));
  uint8_t out[32];

  wqcc::SetEntropyDeviceForTests(full.c_str());
  memset(out, 0, sizeof(out));
  EXPECT_EQ(WQCC_ReadUrandom(sizeof(out), out), S_OK);
  EXPECT_EQ(Bytes(out, out + sizeof(out)), Bytes(32, 0x5a));

  // A short read is a failure, and nothing read is left behind.
  wqcc::SetEntropyDeviceForTests(shortFile.c_str());
  // The 0x77 fill makes the zero check meaningful: neither an untouched buffer nor ten leftover
  // 0x5a bytes would pass it.
  memset(out, 0x77, sizeof(out));
  EXPECT_EQ(WQCC_ReadUrandom(sizeof(out), out), E_READ_FAULT);
  EXPECT_EQ(cctest::ToHex(out, sizeof(out)), std::string(64, '0'));

  const std::string missing = dir_ / "missing";
  wqcc::SetEntropyDeviceForTests(missing.c_str());
  EXPECT_EQ(WQCC_ReadUrandom(sizeof(out), out), E_FILE_NOT_FOUND);
  // Only the sign is checked, since a failed HRESULT is negative whichever error the folder read
  // produces.
  wqcc::SetEntropyDeviceForTests(dir_.path().c_str());  // a folder cannot be read
  EXPECT_LT(WQCC_ReadUrandom(sizeof(out), out), 0);
}

TEST_F(DeviceTest, KernelSourceAndArguments) {
  Bytes a(48), b(48);
  EXPECT_EQ(WQCC_ReadUrandom(48, a.data()), S_OK);
  EXPECT_EQ(WQCC_ReadUrandom(48, b.data()), S_OK);
  EXPECT_NE(a, b);
  // A null buffer is accepted only for a zero length; with four bytes wanted it is an argument
  // error.
  EXPECT_EQ(WQCC_ReadUrandom(0, nullptr), S_OK);
  EXPECT_EQ(WQCC_ReadUrandom(4, nullptr), E_INVALIDARG);
}

TEST_F(DeviceTest, RandomBytes) {
  Bytes a(100), b(100);
  EXPECT_EQ(WQCC_RandomBytes(nullptr, nullptr, 0, 100, a.data()), S_OK);
  EXPECT_EQ(WQCC_RandomBytes(nullptr, nullptr, 0, 100, b.data()), S_OK);
  EXPECT_NE(a, b);
  const Bytes seed(20, 3);
  // The same caller entropy still gives different bytes: the source and the
  // time sample are mixed in.
  EXPECT_EQ(WQCC_RandomBytes(nullptr, seed.data(), 20, 100, a.data()), S_OK);
  EXPECT_EQ(WQCC_RandomBytes(nullptr, seed.data(), 20, 100, b.data()), S_OK);
  EXPECT_NE(a, b);

  uint8_t untouched[4] = {1, 2, 3, 4};
  EXPECT_EQ(WQCC_RandomBytes(nullptr, nullptr, 0, 0, untouched), S_OK);
  EXPECT_EQ(untouched[0], 1);
  // One byte above the largest accepted request, so even a call that wrongly honoured 65537 would
  // stay inside the buffer.
  Bytes big(65537);
  EXPECT_EQ(WQCC_RandomBytes(nullptr, nullptr, 0, 65536, big.data()), S_OK);
  EXPECT_EQ(WQCC_RandomBytes(nullptr, nullptr, 0, 65537, big.data()), E_OUTOFMEMORY);
  EXPECT_EQ(WQCC_RandomBytes(nullptr, nullptr, 0, 8, nullptr), E_INVALIDARG);

  // The counter setting decides the outcome: after Reset(0) the call must report lack of memory,
  // after Reset(-1) it must succeed and leave no live allocation.
  cctest::CountingAllocator::Reset(0);
  EXPECT_EQ(WQCC_RandomBytes(cctest::CountingAllocator::Get(), nullptr, 0, 8, a.data()), E_OUTOFMEMORY);
  cctest::CountingAllocator::Reset(-1);
  EXPECT_EQ(WQCC_RandomBytes(cctest::CountingAllocator::Get(), nullptr, 0, 8, a.data()), S_OK);
  EXPECT_EQ(cctest::CountingAllocator::live, 0);
}

TEST_F(DeviceTest, RandomBytesFailWithoutTheSource) {
  for (HRESULT failure : {E_READ_FAULT, E_FILE_NOT_FOUND}) {
    // Being static, the variable can be used by the lambda without a capture, which keeps the
    // lambda convertible to a plain function pointer. It is assigned separately because a static
    // initializer would run only on the first pass.
    static HRESULT s_failure;
    s_failure = failure;
    wqcc::SetEntropySourceForTests([](uint32_t, uint8_t*) { return s_failure; });
    uint8_t out[16] = {};
    EXPECT_EQ(WQCC_RandomBytes(nullptr, nullptr, 0, sizeof(out), out), failure);
    EXPECT_EQ(cctest::ToHex(out, sizeof(out)), std::string(32, '0'));
  }
  wqcc::SetEntropyDeviceForTests("/nonexistent/urandom");
  uint8_t out[16];
  // The stub from the loop is still installed and last returned E_FILE_NOT_FOUND. Unless it is
  // removed, the check below would pass without the missing device ever being opened.
  wqcc::SetEntropySourceForTests(nullptr);
  EXPECT_EQ(WQCC_RandomBytes(nullptr, nullptr, 0, sizeof(out), out), E_FILE_NOT_FOUND);
}

TEST(TimeSample, DeltaAndMix) {
  // Microseconds since the sample just taken: no more than the time that
  // passed around both, however long the thread was held up.
  const auto Micros = [] {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Widening before the multiplication keeps the microsecond count from overflowing where time_t
    // is 32 bits.
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
  };
  const int64_t started = Micros();
  // This result is discarded; the call only sets the starting point for the next delta.
  WQCC_TimeSampleDelta();
  const uint32_t quick = WQCC_TimeSampleDelta();
  EXPECT_LE(static_cast<int64_t>(quick), Micros() - started);
  usleep(20000);
  EXPECT_GE(WQCC_TimeSampleDelta(), 20000u);

  // A time mix reseeds the instance: two instances from the same seed part.
  const Bytes seed(32, 9);
  WQCC_Generator* a = nullptr;
  WQCC_Generator* b = nullptr;
  ASSERT_EQ(WQCC_GeneratorCreate(&WQCC_HashDrbgSha256Descriptor, nullptr, 0, seed.data(), 32, nullptr, 0, &a),
            WQCC_OK);
  ASSERT_EQ(WQCC_GeneratorCreate(&WQCC_HashDrbgSha256Descriptor, nullptr, 0, seed.data(), 32, nullptr, 0, &b),
            WQCC_OK);
  Bytes x(32), y(32);
  // Only the first instance gets the mix, so the shared seed would otherwise make both outputs
  // equal.
  WQCC_MixTimeSample(a, nullptr, 0);
  ASSERT_EQ(WQCC_GeneratorGenerate(a, nullptr, 0, 32, x.data()), WQCC_OK);
  ASSERT_EQ(WQCC_GeneratorGenerate(b, nullptr, 0, 32, y.data()), WQCC_OK);
  EXPECT_NE(x, y);
  WQCC_GeneratorFree(a);
  WQCC_GeneratorFree(b);
}

}  // namespace

}  // namespace entropy_test
