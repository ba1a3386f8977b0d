// Helpers of the compound-file tests: files created and opened through the
// engine in a private folder, whole-stream reads and writes, and a reader of
// the raw bytes of a file that does not use the engine.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cfstorage/cfengine.h"
#include "cfstorage/cfmedium.h"
#include "testenv.h"

namespace cftest {

using namespace cfengine;

inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

inline HRESULT OpenMedium(const std::string& path, uint32_t access, uint32_t disposition, void** h) {
  return WQCFM_FileMedium()->Open(W(path).c_str(), access, 0, disposition, 0, h);
}

inline HRESULT CreateFile(const std::string& path, uint32_t flags, StorageHandle** root) {
  void* h = nullptr;
  HRESULT hr = OpenMedium(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, WQCFM_CREATE_ALWAYS, &h);
  if (FAILED(hr)) {
    return hr;
  }
  hr = CreateFileStore(W(path).c_str(), h, WQCFM_FileMedium(), flags, root);
  if (FAILED(hr)) {
    WQCFM_FileMedium()->Close(h);
  }
  return hr;
}

inline HRESULT OpenFile(const std::string& path, uint32_t mode, StorageHandle** root) {
  void* h = nullptr;
  uint32_t access = (mode & 1) != 0 ? WQCFM_ACCESS_READ : WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE;
  HRESULT hr = OpenMedium(path, access, WQCFM_OPEN_EXISTING, &h);
  if (FAILED(hr)) {
    return hr;
  }
  hr = OpenFileStore(W(path).c_str(), h, WQCFM_FileMedium(), mode, root);
  if (FAILED(hr)) {
    WQCFM_FileMedium()->Close(h);
  }
  return hr;
}

// The file medium, except that the process dies at the start of its n-th
// counted call once g_callsLeft is n: its writes, and with everyCall also
// its opens, closes and resizes.
inline int g_callsLeft = -1;

inline void CountCall() {
  if (g_callsLeft >= 0 && g_callsLeft-- == 0) {
    raise(SIGKILL);
  }
}

inline MediumDescriptor DyingMedium(bool everyCall) {
  MediumDescriptor d = *WQCFM_FileMedium();
  d.Write = [](void* h, const void* data, uint32_t n, uint32_t* done) {
    CountCall();
    return WQCFM_FileMedium()->Write(h, data, n, done);
  };
  d.WriteAt = [](void* h, const void* data, uint32_t n, uint32_t* done, uint64_t at) {
    CountCall();
    return WQCFM_FileMedium()->WriteAt(h, data, n, done, at);
  };
  if (everyCall) {
    d.Open = [](const wchar_t* name, uint32_t access, uint32_t share, uint32_t disposition, uint32_t reserved,
                void** out) {
      CountCall();
      return WQCFM_FileMedium()->Open(name, access, share, disposition, reserved, out);
    };
    d.Close = [](void* h) {
      CountCall();
      WQCFM_FileMedium()->Close(h);
    };
    d.SetSize = [](void* h, uint64_t size) {
      CountCall();
      return WQCFM_FileMedium()->SetSize(h, size);
    };
  }
  return d;
}

// What a writer killed at its n-th counted call got done: the steps it
// acknowledged, in order, and whether it finished instead of being killed.
struct WriterEnd {
  std::vector<uint32_t> acked;
  bool finished = false;
  bool killed = false;
};

// Runs writer(n, ackFd) in a child process; the writer sets g_callsLeft = n
// once it opened the file, so it dies at its n-th counted call, writes the
// number of each step it finished to ackFd and returns its exit code.
template <class Writer>
WriterEnd RunWriterKilledAt(Writer writer, int n) {
  WriterEnd end;
  int acks[2];
  if (pipe(acks) != 0) {
    ADD_FAILURE() << "pipe";
    return end;
  }
  const pid_t child = vyrtest::ForkAlone();
  if (child == 0) {
    close(acks[0]);
    _exit(writer(n, acks[1]));
  }
  close(acks[1]);
  for (uint32_t i = 0; child > 0 && read(acks[0], &i, sizeof i) == sizeof i;) {
    end.acked.push_back(i);
  }
  close(acks[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "fork or wait";
    return end;
  }
  end.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(end.finished || end.killed) << "writer ended with " << status;
  return end;
}

// Runs the writer killed at n = 0, 1, ... (at most limit times), the file
// put back to its bytes before each run; check(acks, finished) then looks at
// the file. Stops at the first run the writer finishes; returns how many
// runs were killed.
template <class Writer, class Check>
int KillAtEveryWrite(const std::string& path, int limit, Writer writer, Check check) {
  const std::string original = vyrtest::ReadFile(path);
  int kills = 0;
  bool finished = false;
  for (int n = 0; n < limit && !finished; ++n) {
    SCOPED_TRACE("killed at write " + std::to_string(n));
    vyrtest::WriteFile(path, original);
    const WriterEnd end = RunWriterKilledAt(writer, n);
    if (!end.finished && !end.killed) {
      return kills;
    }
    finished = end.finished;
    kills += finished ? 0 : 1;
    check(end.acked, finished);
  }
  EXPECT_TRUE(finished);
  return kills;
}

inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

inline HRESULT WriteAll(StreamHandle* s, const std::string& data) {
  uint32_t done = 0;
  HRESULT hr = WriteStream(s, data.data(), static_cast<uint32_t>(data.size()), &done);
  if (SUCCEEDED(hr) && done != data.size()) {
    return E_FAIL;
  }
  return hr;
}

inline HRESULT PutStream(StorageHandle* st, const std::wstring& name, const std::string& data) {
  StreamHandle* s = nullptr;
  HRESULT hr = CreateStream(st, name.c_str(), 0, &s);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WriteAll(s, data);
  HRESULT c = CloseStream(s);
  return FAILED(hr) ? hr : c;
}

// The whole stream from offset 0; empty with a failure recorded.
inline std::string ReadAll(StreamHandle* s) {
  ElementInfo info;
  EXPECT_EQ(StatStream(s, &info), S_OK);
  uint64_t at = 0;
  EXPECT_EQ(SeekStream(s, 0, 0, &at), S_OK);
  std::string out(info.size, '\0');
  uint32_t got = 0;
  EXPECT_EQ(ReadStream(s, out.data(), static_cast<uint32_t>(out.size()), &got), S_OK);
  EXPECT_EQ(got, out.size());
  out.resize(got);
  return out;
}

inline std::string GetStream(StorageHandle* st, const std::wstring& name) {
  StreamHandle* s = nullptr;
  HRESULT hr = OpenStream(st, name.c_str(), 0, &s);
  EXPECT_EQ(hr, S_OK) << std::string(name.begin(), name.end());
  if (FAILED(hr)) {
    return {};
  }
  std::string out = ReadAll(s);
  EXPECT_EQ(CloseStream(s), S_OK);
  return out;
}

inline std::vector<std::wstring> Names(StorageHandle* st) {
  std::vector<std::wstring> names;
  ElementInfo info;
  EnumHandle* e = nullptr;
  HRESULT hr = OpenEnum(st, &info, &e);
  if (hr == CF_E_NOMORE) {
    return names;
  }
  EXPECT_EQ(hr, S_OK);
  if (FAILED(hr)) {
    return names;
  }
  do {
    names.emplace_back(info.name);
  } while (NextElement(e, &info) == S_OK);
  EXPECT_EQ(CloseEnum(e), S_OK);
  return names;
}

inline uint32_t U32(const std::string& b, size_t at) {
  uint32_t v = 0;
  memcpy(&v, b.data() + at, 4);
  return v;
}
inline uint16_t U16(const std::string& b, size_t at) {
  uint16_t v = 0;
  memcpy(&v, b.data() + at, 2);
  return v;
}
inline void SetU32(std::string& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
inline void SetU16(std::string& b, size_t at, uint16_t v) { memcpy(b.data() + at, &v, 2); }

// Where a file's tables and directory lie, read from its bytes as the format
// says: the FAT through the header's slots and the DIFAT chain, chains
// through the FAT. Commits move these sectors, so tests find them here.
class Raw {
 public:
  explicit Raw(std::string bytes) : b_(std::move(bytes)) {
    ss_ = size_t{1} << U16(b_, cfformat::kHdrSectorShift);
    const uint32_t count = U32(b_, cfformat::kHdrFatSectorCount);
    uint32_t difat = U32(b_, cfformat::kHdrFirstDifatSector);
    const uint32_t n = static_cast<uint32_t>(ss_ / 4);
    for (uint32_t k = 0; k < count && k < 1000000; ++k) {
      if (k < cfformat::kHeaderDifatSlots) {
        fatSectors_.push_back(U32(b_, cfformat::kHdrDifat + 4 * k));
        continue;
      }
      const uint32_t j = (k - cfformat::kHeaderDifatSlots) % (n - 1);
      if (j == 0 && k > cfformat::kHeaderDifatSlots) {
        difat = U32(b_, Slot(difat) + 4 * (n - 1));
      }
      if (Slot(difat) + ss_ > b_.size()) {
        break;
      }
      fatSectors_.push_back(U32(b_, Slot(difat) + 4 * j));
    }
    const bool extended = static_cast<uint8_t>(b_[7]) == cfformat::kExtendedSignatureLast;
    per_ = ss_ / (extended ? cfformat::kXEntBytesPerEntry : cfformat::kEntrySize);
    entry_ = extended ? cfformat::kXEntrySize : cfformat::kEntrySize;
  }
  const std::string& Bytes() const { return b_; }
  size_t SectorSize() const { return ss_; }
  size_t Slot(uint32_t s) const { return (size_t{s} + 1) * ss_; }
  // Offset of sector s's FAT entry.
  size_t FatAt(uint32_t s) const { return Slot(fatSectors_.at(s / (ss_ / 4))) + 4 * (s % (ss_ / 4)); }
  uint32_t Fat(uint32_t s) const { return U32(b_, FatAt(s)); }
  // Sectors the FAT describes.
  uint32_t FatCount() const { return static_cast<uint32_t>(fatSectors_.size() * (ss_ / 4)); }
  const std::vector<uint32_t>& FatSectors() const { return fatSectors_; }
  std::vector<uint32_t> Chain(uint32_t start) const {
    std::vector<uint32_t> c;
    for (uint32_t s = start; s <= cfformat::kMaxRegSect && c.size() < 1000000 && s < FatCount(); s = Fat(s)) {
      c.push_back(s);
    }
    return c;
  }
  std::vector<uint32_t> DirSectors() const { return Chain(U32(b_, cfformat::kHdrFirstDirSector)); }
  // Offset of directory entry id (a standard or extended entry).
  size_t EntryAt(uint32_t id) const { return Slot(DirSectors().at(id / per_)) + entry_ * (id % per_); }
  std::string Entry(uint32_t id) const { return b_.substr(EntryAt(id), entry_); }
  // Offset of mini FAT entry m.
  size_t MiniFatAt(uint32_t m) const {
    return Slot(Chain(U32(b_, cfformat::kHdrFirstMiniFatSector)).at(m / (ss_ / 4))) + 4 * (m % (ss_ / 4));
  }

 private:
  std::string b_;
  size_t ss_ = 512;
  size_t entry_ = 128;
  size_t per_ = 4;
  std::vector<uint32_t> fatSectors_;
};

// A compound file as a peer sees it: storages map to nothing, streams to
// their bytes; paths joined with '/'.
using PeerTree = std::map<std::string, std::optional<std::string>>;

// The lines of a peer script's output, each split at its tabs.
inline std::vector<std::vector<std::string>> TabLines(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) {
      f.push_back(x);
    }
    rows.push_back(f);
  }
  return rows;
}

// Runs a reader script in peers/ that prints "D path" and "S path size copy"
// lines and copies each stream's bytes out.
inline PeerTree ReadWithPeerScript(const std::string& name, const std::string& file) {
  vyrtest::TempDir out;
  std::string script = vyrtest::SourceDir() + "/cfstorage/tests/peers/" + name;
  vyrtest::ProcessResult r = vyrtest::RunProcess({"/usr/bin/python3", script, file, out.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  PeerTree t;
  for (const std::vector<std::string>& f : TabLines(r.out)) {
    if (f.size() == 2 && f[0] == "D") {
      t[f[1]] = std::nullopt;
    } else if (f.size() == 4 && f[0] == "S") {
      std::string data = vyrtest::ReadFile(out / f[3]);
      EXPECT_EQ(std::to_string(data.size()), f[2]) << f[1];
      t[f[1]] = data;
    } else {
      ADD_FAILURE() << name << ": a line of " << f.size() << " fields";
    }
  }
  return t;
}

// Paths and contents of every stream (storages as "path/"), as python3's
// olefile sees the file.
inline std::map<std::string, std::string> OlefileStreams(const std::string& file) {
  std::map<std::string, std::string> t;
  for (const auto& [path, data] : ReadWithPeerScript("ole_dump.py", file)) {
    t[data ? path : path + "/"] = data.value_or("");
  }
  return t;
}

// What python3's olefile reads from each file: its verdict ("ok" or the
// defect it reports) and, when ok, every stream by path with its bytes.
struct OlefileRead {
  std::string verdict;
  std::map<std::string, std::string> streams;
};
inline std::map<std::string, OlefileRead> OlefileContents(const std::vector<std::string>& files,
                                                          bool streams = true) {
  std::vector<std::string> argv{"/usr/bin/python3", vyrtest::SourceDir() + "/cfstorage/tests/peers/ole_check.py"};
  if (streams) {
    argv.push_back("--contents");
  }
  argv.insert(argv.end(), files.begin(), files.end());
  vyrtest::ProcessResult r = vyrtest::RunProcess(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, OlefileRead> out;
  OlefileRead* at = nullptr;
  for (const std::vector<std::string>& f : TabLines(r.out)) {
    if (f.size() == 3 && f[0] == "F") {
      at = &out[f[1]];
      at->verdict = f[2];
    } else if (f.size() >= 2 && f[0] == "S" && at != nullptr) {
      std::string bytes;
      const std::string hex = f.size() > 2 ? f[2] : "";
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      at->streams[f[1]] = bytes;
    } else {
      ADD_FAILURE() << "ole_check.py --contents: a line of " << f.size() << " fields";
    }
  }
  return out;
}

// What python3's olefile says of each file, opened as strictly as
// OlefileStreams does and every stream read: "ok" or the defect it reports.
inline std::map<std::string, std::string> OlefileVerdicts(const std::vector<std::string>& files) {
  std::map<std::string, std::string> verdicts;
  for (const auto& [file, read] : OlefileContents(files, false)) {
    verdicts[file] = read.verdict;
  }
  return verdicts;
}


// Copies of the files killed writers left, kept before any open of ours
// repairs them, and read by olefile in one run at the end.
class KilledFiles {
 public:
  explicit KilledFiles(std::string prefix) : prefix_(std::move(prefix)) {}
  // Keeps a copy of path; returns its bytes.
  std::string Keep(const std::string& path) {
    std::string bytes = vyrtest::ReadFile(path);
    files_.push_back(prefix_ + std::to_string(files_.size()) + ".cf");
    vyrtest::WriteFile(files_.back(), bytes);
    return bytes;
  }
  const std::vector<std::string>& Files() const { return files_; }
  void ExpectOlefileReadsEach() const {
    const std::map<std::string, std::string> verdicts = OlefileVerdicts(files_);
    EXPECT_EQ(verdicts.size(), files_.size());
    for (const auto& [file, verdict] : verdicts) {
      EXPECT_EQ(verdict, "ok") << file;
    }
  }

 private:
  std::string prefix_;
  std::vector<std::string> files_;
};

}  // namespace cftest

namespace cftest {

// Byte strings compared without printing them whole.
inline ::testing::AssertionResult Same(const std::string& a, const std::string& b) {
  if (a == b) {
    return ::testing::AssertionSuccess();
  }
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) {
    ++i;
  }
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at "
                                       << i;
}

}  // namespace cftest
