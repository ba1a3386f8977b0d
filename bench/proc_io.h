// What this process has read or written so far through read(2), write(2)
// and their kin (pread and pwrite included), as /proc/self/io counts it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace proc_io {

struct Io {
  uint64_t bytes = 0;
  uint64_t calls = 0;
};

// writes: the written side (wchar, syscw), else the read side (rchar, syscr).
inline Io Counted(bool writes) {
  Io io;
  std::ifstream f("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (f >> key >> value) {
    if (key == (writes ? "wchar:" : "rchar:")) {
      io.bytes = value;
    } else if (key == (writes ? "syscw:" : "syscr:")) {
      io.calls = value;
    }
  }
  return io;
}

}  // namespace proc_io
