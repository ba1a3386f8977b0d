// Helpers of the file wiper that its tests reach directly.
#pragma once

#include <cstdint>

namespace wqwipe {

// The rounding unit for a file system's preferred block size: the size
// itself when it is a multiple of 512 from 512 to 65536, else 4096.
uint32_t SectorSizeFor(uint32_t blockSize);

// Bytes written for the chunk at offset of a file of size bytes: a whole
// chunk while one remains, else the rest rounded up to whole sectors.
uint32_t ChunkBytes(uint64_t offset, uint64_t size, uint32_t sectorSize);

// Makes direct-I/O opens fail as file systems without direct I/O do, so
// that the buffered path runs where the file system would allow it.
void RefuseDirectIoForTests(bool refuse);

}  // namespace wqwipe
