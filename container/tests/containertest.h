// Helpers of the container tests: a stream in memory behind the minimal
// stream interface, and python3 as a peer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "container/wqstreamlight.h"
#include "foundation/wqresult.h"
#include "testenv.h"

namespace containertest {

// Bytes in memory; every write's length is recorded.
class MemoryLight : public CWQInternalComRootTpl<MemoryLight>, public virtual iWQStreamLight {
 public:
  using Interfaces = WQInterfaces<MemoryLight, iWQStreamLight>;

  // The result is S_FALSE whenever fewer than size bytes were left, with count holding the real
  // number. With 10 bytes, pos 8 and size 4, n is 2, pos becomes 10 and the result is S_FALSE.
  HRESULT Read(void* buffer, uint32_t size, uint32_t* count) override {
    // Seek may leave pos beyond the end, so the subtraction is guarded; unsigned, it would
    // otherwise wrap to a huge count.
    uint64_t have = pos < bytes.size() ? bytes.size() - pos : 0;
    uint32_t n = static_cast<uint32_t>(have < size ? have : size);
    if (n != 0) {
      memcpy(buffer, bytes.data() + pos, n);
    }
    pos += n;
    if (count != nullptr) {
      *count = n;
    }
    return n < size ? S_FALSE : S_OK;
  }
  HRESULT Write(const void* buffer, uint32_t size, uint32_t* count) override {
    writes.push_back(size);
    // Grows when the write passes the end and otherwise overwrites in place. With 4 bytes, pos 6
    // and size 2, the string becomes 8 long and bytes 4 and 5 are zero.
    if (bytes.size() < pos + size) {
      bytes.resize(pos + size);
    }
    memcpy(bytes.data() + pos, buffer, size);
    pos += size;
    if (count != nullptr) {
      *count = size;
    }
    return S_OK;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(pos) : static_cast<int64_t>(bytes.size());
    // Refusal comes before pos is touched, so a failed seek leaves the position as it was. A
    // target past the end is accepted.
    if (origin > 2 || base + offset < 0) {
      return E_INVALIDARG;
    }
    pos = static_cast<uint64_t>(base + offset);
    if (position != nullptr) {
      *position = pos;
    }
    return S_OK;
  }

  std::string bytes;
  uint64_t pos = 0;
  std::vector<uint32_t> writes;
};

inline WQComPtr<MemoryLight> NewMemoryLight() {
  WQComPtr<MemoryLight> m(new MemoryLight());
  m->AddRef();
  return m;
}

inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  // Equal n and seed give equal bytes; the top byte is used because the low bits of such a
  // generator repeat after short periods.
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Text-like bytes that compress.
inline std::string Words(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon\n", "zeta "};
  std::string s;
  uint32_t x = seed + 7;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += kWords[(x >> 16) % 6];
  }
  // The last word may overshoot n, so the text is cut to the exact length.
  s.resize(n);
  return s;
}

// python3 with the given program; its standard output, status 0 expected.
inline std::string Python(const std::string& program, const std::string& input) {
  vyrtest::ProcessResult r = vyrtest::RunProcess({"/usr/bin/python3", "-c", program}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace containertest
