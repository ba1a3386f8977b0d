// A sync hook for tests of what reaches the disk: it keeps the file's bytes
// as each sync makes them durable, then syncs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace syncedbytes {

// The bytes of the file last synced, as that sync left them.
inline std::string g_atLastSync;

inline int KeepAndSync(int fd) {
  struct stat st {};
  std::string bytes;
  if (fstat(fd, &st) == 0) {
    bytes.resize(static_cast<size_t>(st.st_size));
    if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      bytes = "unread";
    }
  }
  g_atLastSync = bytes;
  return fdatasync(fd);
}

}  // namespace syncedbytes
