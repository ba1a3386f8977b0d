// The entropy source: the kernel's random source, the wall clock and a
// snapshot of stack memory; and WQCC_RandomBytes on top of them.
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "random/random_internal.h"

const WQCC_Allocator WQCC_CoreAllocator = {WQCC_DefaultAlloc, WQCC_DefaultFree};

namespace wqcc {
namespace {

std::atomic<EntropySource> g_sourceOverride{nullptr};
std::atomic<const char*> g_deviceOverride{nullptr};

// Wall-clock time of the previous sample, in microseconds since the epoch.
std::atomic<uint64_t> g_previousSample{0};
// Counter mixed into the 32 source bytes of every WQCC_RandomBytes call.
std::atomic<uint32_t> g_randomBytesCounter{0};

HRESULT ReadDevice(const char* path, uint32_t count, uint8_t* out) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return WQCC_ErrnoToResult(errno);
  }
  uint32_t done = 0;
  HRESULT hr = S_OK;
  while (done < count) {
    ssize_t n = read(fd, out + done, count - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      hr = WQCC_ErrnoToResult(errno);
      break;
    }
    if (n == 0) {
      hr = E_READ_FAULT;  // the source ended early
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  close(fd);
  return hr;
}

HRESULT ReadKernel(uint32_t count, uint8_t* out) {
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = getrandom(out + done, count - done, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == ENOSYS) {
      return ReadDevice("/dev/urandom", count, out);
    }
    if (n <= 0) {
      return n < 0 ? WQCC_ErrnoToResult(errno) : E_READ_FAULT;
    }
    done += static_cast<uint32_t>(n);
  }
  return S_OK;
}

void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Copies a 512-byte block of this thread's stack: the 512-byte aligned block
// inside a local area of this frame, so it never leaves memory the stack
// owns. Its content is whatever earlier calls left there.
__attribute__((noinline)) void SnapshotStack(uint8_t* out) {
  uint8_t area[1024];
  const uintptr_t start = (reinterpret_cast<uintptr_t>(area) + 511) & ~static_cast<uintptr_t>(511);
  const volatile uint8_t* block = reinterpret_cast<const volatile uint8_t*>(start);
  for (uint32_t i = 0; i < 512; ++i) {
    out[i] = block[i];
  }
  explicit_bzero(area, sizeof(area));
}

}  // namespace

void SetEntropySourceForTests(EntropySource source) { g_sourceOverride.store(source); }
void SetEntropyDeviceForTests(const char* path) { g_deviceOverride.store(path); }

WQCC_Status ContinuousTest(uint8_t* previous, const uint8_t* block, uint32_t length) {
  if (memcmp(previous, block, length) == 0) {
    return WQCC_DATA;
  }
  memcpy(previous, block, length);
  return WQCC_OK;
}

}  // namespace wqcc

using namespace wqcc;

HRESULT WQCC_ErrnoToResult(int error) {
  struct Row {
    int error;
    uint32_t code;
  };
  static constexpr Row kRows[] = {
      {1, 0x80610001u},  {2, 0x80070002u},  {3, 0x80610005u},  {7, 0x800700EAu},  {11, 0x800705B4u},
      {110, 0x800705B4u}, {12, 0x8007000Eu}, {13, 0x80070005u}, {14, 0x80004003u}, {16, 0x800700AAu},
      {17, 0x80070050u}, {18, 0x80610004u}, {21, 0x80610002u}, {22, 0x80070057u}, {39, 0x80070091u},
      {95, 0x80070032u},
  };
  if (error <= 0) {
    return static_cast<HRESULT>(error);
  }
  for (const Row& row : kRows) {
    if (row.error == error) {
      return static_cast<HRESULT>(row.code);
    }
  }
  return static_cast<HRESULT>(0x80610000u | (static_cast<uint32_t>(error) & 0xFFFFu));
}

HRESULT WQCC_ReadUrandom(uint32_t count, uint8_t* out) {
  if (count == 0) {
    return S_OK;
  }
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr;
  if (EntropySource source = g_sourceOverride.load(); source != nullptr) {
    hr = source(count, out);
  } else if (const char* path = g_deviceOverride.load(); path != nullptr) {
    hr = ReadDevice(path, count, out);
  } else {
    hr = ReadKernel(count, out);
  }
  if (hr < 0) {
    WQCC_Wipe(out, count);
  }
  return hr;
}

namespace wqcc {
namespace {

// Reads the wall clock into *tv, records it as the previous sample and
// returns the microseconds since the sample before.
uint32_t TakeSample(struct timeval* tv) {
  gettimeofday(tv, nullptr);
  const uint64_t now = static_cast<uint64_t>(tv->tv_sec) * 1000000u + static_cast<uint64_t>(tv->tv_usec);
  const uint64_t previous = g_previousSample.exchange(now);
  return static_cast<uint32_t>(now - previous);
}

}  // namespace
}  // namespace wqcc

uint32_t WQCC_TimeSampleDelta() {
  struct timeval tv;
  return TakeSample(&tv);
}

void WQCC_MixTimeSample(WQCC_Generator* instance, const uint8_t* additional, uint32_t length) {
  uint8_t record[WQCC_TIME_SAMPLE_SIZE];
  struct timeval tv;
  const uint32_t delta = TakeSample(&tv);  // the record carries the new sample's time
  SnapshotStack(record);
  PutLe64(record + 512, static_cast<uint64_t>(static_cast<int64_t>(tv.tv_sec)));
  PutLe64(record + 520, static_cast<uint64_t>(static_cast<int64_t>(tv.tv_usec)));
  for (int i = 0; i < 4; ++i) {
    record[528 + i] = static_cast<uint8_t>(delta >> (8 * i));
  }
  (void)WQCC_GeneratorReseed(instance, record, sizeof(record), additional, length);
  WQCC_Wipe(record, sizeof(record));
}

HRESULT WQCC_RandomBytes(const WQCC_Allocator* allocator, const uint8_t* entropy, uint32_t entropyLength,
                         uint32_t count, uint8_t* out) {
  if ((out == nullptr && count != 0) || !InputOk(entropy, entropyLength)) {
    return E_INVALIDARG;
  }
  WQCC_Generator* g = nullptr;
  if (WQCC_GeneratorCreate(&WQCC_HashDrbgSha256Descriptor, allocator, 0, entropy, entropyLength, nullptr, 0, &g) !=
      WQCC_OK) {
    return E_OUTOFMEMORY;
  }
  uint8_t fresh[32];
  HRESULT hr = WQCC_ReadUrandom(sizeof(fresh), fresh);
  if (hr >= 0) {
    const uint32_t counter = g_randomBytesCounter.fetch_add(0x1011101u) + 0x1011101u;
    for (int i = 0; i < 4; ++i) {
      fresh[i] ^= static_cast<uint8_t>(counter >> (8 * i));
    }
    WQCC_MixTimeSample(g, fresh, sizeof(fresh));
    hr = WQCC_GeneratorGenerate(g, nullptr, 0, count, out) == WQCC_OK ? S_OK : E_OUTOFMEMORY;
  }
  WQCC_Wipe(fresh, sizeof(fresh));
  WQCC_GeneratorFree(g);
  return hr;
}

// Eight bytes a step from the low end: the hash generator adds values as
// long as its seed at every output, and a byte a step cost as much as the
// hashing around it.
void WQCC_AddBigEndian(uint8_t* target, uint32_t targetLength, const uint8_t* addend, uint32_t addendLength) {
  uint64_t carry = 0;
  uint32_t low = 0;
  for (; low + 8 <= targetLength; low += 8) {
    if (low >= addendLength && carry == 0) {
      return;  // nothing left to add: the higher bytes stay
    }
    uint64_t t = 0;
    memcpy(&t, target + targetLength - low - 8, 8);
    t = __builtin_bswap64(t);
    const uint64_t a = low < addendLength ? wqcc::WordBelow(addend, addendLength, low) : 0;
    const uint64_t partial = t + a;
    const uint64_t sum = partial + carry;
    carry = (partial < t || sum < partial) ? 1 : 0;
    const uint64_t out = __builtin_bswap64(sum);
    memcpy(target + targetLength - low - 8, &out, 8);
  }
  for (; low < targetLength; ++low) {
    uint64_t sum = target[targetLength - 1 - low] + carry;
    if (low < addendLength) {
      sum += addend[addendLength - 1 - low];
    }
    target[targetLength - 1 - low] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
}

void WQCC_IncrementBigEndian(uint8_t* buffer, uint32_t length) {
  for (uint32_t i = length; i > 0; --i) {
    if (++buffer[i - 1] != 0) {
      return;
    }
  }
}
