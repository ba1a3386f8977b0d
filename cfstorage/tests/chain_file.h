// A compound file as another writer may leave it: 4096-byte sectors, the
// root's tree a chain in which every stream's right link names the next
// (all black, in name order, valid in every other way). Streams are named
// s000000, s000001, ...; all are empty but the last, which holds DataOf().
// Shared by the directory tests and the open bench.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace chainfile {

inline constexpr uint32_t kSector = 4096;
inline constexpr uint32_t kFree = 0xFFFFFFFFu;
inline constexpr uint32_t kEnd = 0xFFFFFFFEu;
inline constexpr uint32_t kFatSect = 0xFFFFFFFDu;
inline constexpr uint32_t kDataBytes = 2 * kSector;

inline std::string NameOf(uint32_t i) {
  char name[16];
  snprintf(name, sizeof name, "s%06u", i);
  return name;
}

inline std::string DataOf() {
  std::string d(kDataBytes, '\0');
  for (uint32_t i = 0; i < kDataBytes; ++i) {
    d[i] = static_cast<char>(i * 7 + i / 251);
  }
  return d;
}

inline constexpr uint32_t kPerDir = kSector / 128;

inline uint32_t DirSectors(uint32_t streams) { return (streams + 1 + kPerDir - 1) / kPerDir; }

inline uint32_t FatSectors(uint32_t streams) {
  const uint32_t perFat = kSector / 4;
  uint32_t fatSectors = 1;
  while (fatSectors * perFat < fatSectors + DirSectors(streams) + kDataBytes / kSector) {
    ++fatSectors;
  }
  return fatSectors;
}

// Where directory entry id lies in the file (0 the root, i + 1 stream i).
inline size_t EntryAt(uint32_t streams, uint32_t id) {
  return size_t{FatSectors(streams) + id / kPerDir + 1} * kSector + 128 * (id % kPerDir);
}

inline std::string ChainFile(uint32_t streams) {
  auto put32 = [](std::string& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); };
  auto put16 = [](std::string& b, size_t at, uint16_t v) { memcpy(b.data() + at, &v, 2); };
  const uint32_t perDir = kPerDir;
  const uint32_t perFat = kSector / 4;
  const uint32_t dirSectors = DirSectors(streams);
  const uint32_t dataSectors = kDataBytes / kSector;
  const uint32_t fatSectors = FatSectors(streams);
  const uint32_t total = fatSectors + dirSectors + dataSectors;
  std::string b(size_t{total + 1} * kSector, '\0');
  static const unsigned char kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  memcpy(b.data(), kSig, 8);
  put16(b, 0x18, 0x3E);
  put16(b, 0x1A, 4);
  put16(b, 0x1C, 0xFFFE);
  put16(b, 0x1E, 12);
  put16(b, 0x20, 6);
  put32(b, 0x28, dirSectors);
  put32(b, 0x2C, fatSectors);
  put32(b, 0x30, fatSectors);  // the directory follows the FAT
  put32(b, 0x38, 4096);
  put32(b, 0x3C, kEnd);
  put32(b, 0x44, kEnd);
  for (uint32_t i = 0; i < 109; ++i) {
    put32(b, 0x4C + 4 * i, i < fatSectors ? i : kFree);
  }
  auto sector = [](uint32_t s) { return size_t{s + 1} * kSector; };
  // The FAT: its own sectors, the directory's chain, the data's chain.
  for (uint32_t s = 0; s < fatSectors * perFat; ++s) {
    uint32_t v = kFree;
    if (s < fatSectors) {
      v = kFatSect;
    } else if (s < total) {
      const bool last = s + 1 == fatSectors + dirSectors || s + 1 == total;
      v = last ? kEnd : s + 1;
    }
    put32(b, sector(s / perFat) + 4 * (s % perFat), v);
  }
  const uint32_t dataStart = fatSectors + dirSectors;
  auto entry = [&](uint32_t id) { return EntryAt(streams, id); };
  auto name = [&](size_t at, const std::string& n) {
    for (size_t k = 0; k < n.size(); ++k) {
      put16(b, at + 2 * k, static_cast<uint16_t>(n[k]));
    }
    put16(b, at + 0x40, static_cast<uint16_t>(2 * (n.size() + 1)));
  };
  for (uint32_t id = 0; id < dirSectors * perDir; ++id) {
    const size_t at = entry(id);
    put32(b, at + 0x44, kFree);
    put32(b, at + 0x48, kFree);
    put32(b, at + 0x4C, kFree);
    if (id > streams) {
      continue;
    }
    b[at + 0x43] = 1;  // black
    if (id == 0) {
      name(at, "Root Entry");
      b[at + 0x42] = 5;
      put32(b, at + 0x4C, streams > 0 ? 1 : kFree);
      put32(b, at + 0x74, kEnd);
      continue;
    }
    name(at, NameOf(id - 1));
    b[at + 0x42] = 2;
    put32(b, at + 0x48, id < streams ? id + 1 : kFree);
    put32(b, at + 0x74, id == streams ? dataStart : kEnd);
    put32(b, at + 0x78, id == streams ? kDataBytes : 0);
  }
  const std::string data = DataOf();
  memcpy(b.data() + sector(dataStart), data.data(), data.size());
  return b;
}

}  // namespace chainfile
