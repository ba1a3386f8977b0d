// The allocation tables: FAT (reached through the header and the DIFAT
// chain) and mini FAT (a chain of regular sectors). Each keeps one sector in
// memory; scan starts and remembered positions let the next search or walk
// begin where the last one ended.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"

namespace cfengine {

using namespace cfformat;

namespace {

uint32_t Entry(const uint8_t* buf, uint32_t i) { return GetU32(buf + 4 * i); }
void SetEntry(uint8_t* buf, uint32_t i, uint32_t v) { PutU32(buf + 4 * i, v); }

void FillFree(uint8_t* buf, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    SetEntry(buf, i, kFreeSect);
  }
}

HRESULT EnsureBuf(SectorBuf* b, uint32_t size) {
  if (!*b) {
    *b = NewBuf(size);
    if (!*b) {
      return CF_E_NOMEMORY;
    }
  }
  return S_OK;
}

// Loads DIFAT sector i of the chain into the walker.
HRESULT DifatLoad(FileStore* fs, uint32_t i) {
  FatCache& c = fs->fat;
  if (c.difatBuf && c.difatSector != kNotLoaded && c.difatIndex == i) {
    return S_OK;
  }
  HRESULT hr = EnsureBuf(&c.difatBuf, fs->sectorSize);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t at = 0;
  uint32_t sector = HeaderU32(fs, kHdrFirstDifatSector);
  if (c.difatSector != kNotLoaded && c.difatIndex <= i) {
    at = c.difatIndex;
    sector = c.difatSector;
  } else if (sector > kMaxRegSect) {
    return E_FAIL;
  } else {
    hr = ReadSector(fs, sector, c.difatBuf.get());
    if (FAILED(hr)) {
      c.difatSector = kNotLoaded;
      return hr;
    }
    c.difatSector = sector;
    c.difatIndex = 0;
  }
  while (at < i) {
    uint32_t next = Entry(c.difatBuf.get(), fs->perSector - 1);
    if (IsCorruptLink(next)) {
      return CF_E_CORRUPT;
    }
    if (next > kMaxRegSect) {
      return E_FAIL;
    }
    c.difatSector = kNotLoaded;
    hr = ReadSector(fs, next, c.difatBuf.get());
    if (FAILED(hr)) {
      return hr;
    }
    ++at;
    c.difatSector = next;
    c.difatIndex = at;
  }
  return S_OK;
}

// Sector number of FAT sector k, or E_NOTFOUND.
HRESULT FatSectorOf(FileStore* fs, uint32_t k, uint32_t* sector) {
  if (k < kHeaderDifatSlots) {
    uint32_t s = HeaderU32(fs, kHdrDifat + 4 * k);
    if (s > 0xFFFFFFFAu) {
      return E_NOTFOUND;
    }
    *sector = s;
    return S_OK;
  }
  uint32_t j = k - kHeaderDifatSlots;
  uint32_t i = j / (fs->perSector - 1);
  if (i >= HeaderU32(fs, kHdrDifatSectorCount)) {
    return E_NOTFOUND;
  }
  HRESULT hr = DifatLoad(fs, i);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t s = Entry(fs->fat.difatBuf.get(), j % (fs->perSector - 1));
  if (s > 0xFFFFFFFAu) {
    return E_NOTFOUND;
  }
  *sector = s;
  return S_OK;
}

HRESULT FatLoad(FileStore* fs, uint32_t k) {
  FatCache& c = fs->fat;
  if (c.buf && c.sector != kNotLoaded && c.index == k) {
    return S_OK;
  }
  uint32_t sector = 0;
  HRESULT hr = FatSectorOf(fs, k, &sector);
  if (FAILED(hr)) {
    return hr;
  }
  if (sector > kMaxRegSect) {
    return E_FAIL;
  }
  hr = FatFlush(fs);
  if (FAILED(hr)) {
    return hr;
  }
  hr = EnsureBuf(&c.buf, fs->sectorSize);
  if (FAILED(hr)) {
    return hr;
  }
  c.sector = kNotLoaded;
  hr = ReadSector(fs, sector, c.buf.get());
  if (FAILED(hr)) {
    return hr;
  }
  c.sector = sector;
  c.index = k;
  c.freeHint = 0;
  return S_OK;
}

HRESULT FatSet(FileStore* fs, uint32_t s, uint32_t value) {
  uint32_t k = s / fs->perSector;
  HRESULT hr = FatLoad(fs, k);
  if (FAILED(hr)) {
    return hr;
  }
  FatCache& c = fs->fat;
  uint32_t old = Entry(c.buf.get(), s % fs->perSector);
  SetEntry(c.buf.get(), s % fs->perSector, value);
  c.dirty = true;
  if (value == kFreeSect) {
    c.freeHint = std::min(c.freeHint, s % fs->perSector);
    ++c.freeBalance;
    if (c.scanStart != -1 && k < c.scanStart) {
      c.scanStart = k;
    }
  }
  if (old == kFreeSect) {
    --c.freeBalance;
  }
  return S_OK;
}

HRESULT WriteTableSector(FileStore* fs, uint32_t sector, const uint8_t* buf, uint32_t kind) {
  return WriteSector(fs, sector, buf, kind);
}

// Adds one FAT sector, and a DIFAT sector with it when every DIFAT slot is
// taken. The new FAT sector is put at the first sector it describes, so its
// own entry marks it.
HRESULT AddFatSector(FileStore* fs, uint32_t* added) {
  FatCache& c = fs->fat;
  const uint32_t n = fs->perSector;
  SectorBuf buf = NewBuf(fs->sectorSize);
  if (!buf) {
    return CF_E_NOMEMORY;
  }
  // Find the first free slot: header slots, then along the DIFAT chain.
  uint32_t difatCount = HeaderU32(fs, kHdrDifatSectorCount);
  uint64_t index = 0;
  int64_t slotDifat = -2;  // -2: none found, -1: header
  uint32_t slotPos = 0;
  if (c.lastDifatIndex < 0) {
    for (uint32_t i = 0; i < kHeaderDifatSlots; ++i) {
      if (HeaderU32(fs, kHdrDifat + 4 * i) == kFreeSect) {
        slotDifat = -1;
        slotPos = i;
        index = i;
        break;
      }
    }
  }
  if (slotDifat == -2) {
    for (uint32_t d = c.lastDifatIndex < 0 ? 0 : static_cast<uint32_t>(c.lastDifatIndex); d < difatCount; ++d) {
      HRESULT hr = DifatLoad(fs, d);
      if (FAILED(hr)) {
        return hr;
      }
      for (uint32_t i = 0; i + 1 < n; ++i) {
        if (Entry(c.difatBuf.get(), i) == kFreeSect) {
          slotDifat = d;
          slotPos = i;
          index = kHeaderDifatSlots + uint64_t{d} * (n - 1) + i;
          break;
        }
      }
      if (slotDifat != -2) {
        break;
      }
    }
  }
  if (slotDifat != -2) {
    uint64_t f = index * n;
    if (f > kMaxRegSect) {
      return CF_E_SECTOR_RANGE;
    }
    FillFree(buf.get(), n);
    SetEntry(buf.get(), 0, kFatSect);
    HRESULT hr = WriteTableSector(fs, static_cast<uint32_t>(f), buf.get(), kKindFat);
    if (FAILED(hr)) {
      return hr;
    }
    if (slotDifat == -1) {
      PutU32(fs->header + kHdrDifat + 4 * slotPos, static_cast<uint32_t>(f));
      fs->headerDirty = true;
    } else {
      SetEntry(c.difatBuf.get(), slotPos, static_cast<uint32_t>(f));
      hr = WriteTableSector(fs, c.difatSector, c.difatBuf.get(), kKindDifat);
      if (FAILED(hr)) {
        return hr;
      }
      c.lastDifatIndex = slotDifat;
      c.lastDifatSector = c.difatSector;
    }
    *added = static_cast<uint32_t>(f);
    return SetHeaderU32(fs, kHdrFatSectorCount, HeaderU32(fs, kHdrFatSectorCount) + 1);
  }
  // Every slot is taken: a new DIFAT sector and a FAT sector after it.
  index = kHeaderDifatSlots + uint64_t{difatCount} * (n - 1);
  uint64_t d = index * n;
  if (d + 1 > kMaxRegSect) {
    return CF_E_SECTOR_RANGE;
  }
  uint32_t dSector = static_cast<uint32_t>(d);
  uint32_t fSector = dSector + 1;
  FillFree(buf.get(), n);
  SetEntry(buf.get(), 0, fSector);
  SetEntry(buf.get(), n - 1, kEndOfChain);
  HRESULT hr = WriteTableSector(fs, dSector, buf.get(), kKindDifat);
  if (FAILED(hr)) {
    return hr;
  }
  SectorBuf fat = NewBuf(fs->sectorSize);
  if (!fat) {
    return CF_E_NOMEMORY;
  }
  FillFree(fat.get(), n);
  SetEntry(fat.get(), 0, kDifSect);
  SetEntry(fat.get(), 1, kFatSect);
  hr = WriteTableSector(fs, fSector, fat.get(), kKindFat);
  if (FAILED(hr)) {
    return hr;
  }
  if (difatCount == 0) {
    PutU32(fs->header + kHdrFirstDifatSector, dSector);
  } else {
    hr = DifatLoad(fs, difatCount - 1);
    if (FAILED(hr)) {
      return hr;
    }
    SetEntry(c.difatBuf.get(), n - 1, dSector);
    hr = WriteTableSector(fs, c.difatSector, c.difatBuf.get(), kKindDifat);
    if (FAILED(hr)) {
      return hr;
    }
  }
  // The walker now holds the new DIFAT sector.
  hr = EnsureBuf(&c.difatBuf, fs->sectorSize);
  if (FAILED(hr)) {
    return hr;
  }
  memcpy(c.difatBuf.get(), buf.get(), fs->sectorSize);
  c.difatSector = dSector;
  c.difatIndex = difatCount;
  c.lastDifatIndex = difatCount;
  c.lastDifatSector = dSector;
  PutU32(fs->header + kHdrDifatSectorCount, difatCount + 1);
  PutU32(fs->header + kHdrFatSectorCount, HeaderU32(fs, kHdrFatSectorCount) + 1);
  fs->headerDirty = true;
  *added = fSector;
  return WriteHeader(fs);
}

HRESULT FirstFree(FileStore* fs, uint32_t k, uint32_t* sector, bool* found) {
  HRESULT hr = FatLoad(fs, k);
  if (FAILED(hr)) {
    return hr;
  }
  *found = false;
  FatCache& c = fs->fat;
  uint32_t j = c.freeHint;
  while (j < fs->perSector && Entry(c.buf.get(), j) != kFreeSect) {
    ++j;
  }
  c.freeHint = j;
  if (j < fs->perSector) {
    *sector = k * fs->perSector + j;
    *found = true;
  }
  return S_OK;
}

}  // namespace

HRESULT FatFlush(FileStore* fs) {
  FatCache& c = fs->fat;
  if (!c.dirty || c.sector == kNotLoaded) {
    return S_OK;
  }
  HRESULT hr = WriteSector(fs, c.sector, c.buf.get(), kKindFat);
  if (SUCCEEDED(hr)) {
    c.dirty = false;
  }
  return hr;
}

HRESULT FatNext(FileStore* fs, uint32_t s, uint32_t* next) {
  if (s > kMaxRegSect) {
    return E_NOTFOUND;
  }
  HRESULT hr = FatLoad(fs, s / fs->perSector);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t v = Entry(fs->fat.buf.get(), s % fs->perSector);
  if (v == s) {
    return CF_E_CORRUPT;
  }
  *next = v;
  return v >= 0xFFFFFFFBu ? S_FALSE : S_OK;
}

HRESULT FatLink(FileStore* fs, uint32_t a, uint32_t b) {
  if (a != kEndOfChain) {
    HRESULT hr = FatSet(fs, a, b);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (b < 0xFFFFFFFAu) {
    return FatSet(fs, b, kEndOfChain);
  }
  return S_OK;
}

HRESULT FatAllocate(FileStore* fs, uint32_t* out) {
  FatCache& c = fs->fat;
  uint32_t count = HeaderU32(fs, kHdrFatSectorCount);
  uint32_t sector = 0;
  bool found = false;
  for (uint32_t k = c.scanStart < 0 ? 0 : static_cast<uint32_t>(c.scanStart); k < count && !found; ++k) {
    HRESULT hr = FirstFree(fs, k, &sector, &found);
    if (hr == E_NOTFOUND) {
      break;
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (found) {
      c.scanStart = k;
    }
  }
  if (!found) {
    uint32_t added = 0;
    HRESULT hr = AddFatSector(fs, &added);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t k = added / fs->perSector;
    hr = FirstFree(fs, k, &sector, &found);
    if (FAILED(hr)) {
      return hr;
    }
    if (!found) {
      return CF_E_CORRUPT;
    }
    c.scanStart = k;
  }
  const uint32_t rangeLock = 0x80000000u / fs->sectorSize - 2;
  if (sector == rangeLock) {
    // The sector that holds the byte-range locks of other implementations is
    // never given to a stream.
    SectorBuf filler = NewBuf(fs->sectorSize);
    if (!filler) {
      return CF_E_NOMEMORY;
    }
    HRESULT hr = WriteSector(fs, rangeLock, filler.get(), kKindFree);
    if (SUCCEEDED(hr)) {
      hr = WriteSector(fs, rangeLock + 1, filler.get(), kKindFree);
    }
    if (SUCCEEDED(hr)) {
      hr = FatSet(fs, rangeLock, kEndOfChain);
    }
    uint32_t added = 0;
    if (SUCCEEDED(hr)) {
      hr = AddFatSector(fs, &added);
    }
    if (FAILED(hr)) {
      return hr;
    }
    sector = rangeLock + 1;
  }
  *out = sector;
  return S_OK;
}

uint64_t ChainBound(const FileStore* fs, bool mini) {
  if (mini) {
    return uint64_t{HeaderU32(fs, kHdrMiniFatSectorCount)} * fs->perSector;
  }
  return fs->medium.slotCount;
}

// ---------------------------------------------------------------------------
// Mini FAT.

namespace {

HRESULT MiniFatLoad(FileStore* fs, uint32_t k) {
  MiniFatCache& c = fs->miniFat;
  if (c.buf && c.sector != kNotLoaded && c.index == k) {
    return S_OK;
  }
  if (k >= HeaderU32(fs, kHdrMiniFatSectorCount)) {
    return CF_E_SECTOR_RANGE;
  }
  uint32_t first = HeaderU32(fs, kHdrFirstMiniFatSector);
  if (first == kEndOfChain) {
    return E_NOTFOUND;
  }
  uint32_t at = 0;
  uint32_t sector = first;
  if (c.sector != kNotLoaded && c.index <= k) {
    at = c.index;
    sector = c.sector;
  }
  if (c.furthestSector != kNotLoaded && c.furthestIndex <= k && c.furthestIndex > at) {
    at = c.furthestIndex;
    sector = c.furthestSector;
  }
  if (sector > kMaxRegSect) {
    return CF_E_CORRUPT;
  }
  while (at < k) {
    uint32_t next = 0;
    HRESULT hr = FatNext(fs, sector, &next);
    if (FAILED(hr)) {
      return hr;
    }
    if (next > kMaxRegSect) {
      return CF_E_CORRUPT;  // shorter than its count, or a bad link
    }
    sector = next;
    ++at;
  }
  HRESULT hr = MiniFatFlush(fs);
  if (FAILED(hr)) {
    return hr;
  }
  hr = EnsureBuf(&c.buf, fs->sectorSize);
  if (FAILED(hr)) {
    return hr;
  }
  c.sector = kNotLoaded;
  hr = ReadSector(fs, sector, c.buf.get());
  if (FAILED(hr)) {
    return hr;
  }
  c.sector = sector;
  c.index = k;
  if (c.furthestSector == kNotLoaded || k > c.furthestIndex) {
    c.furthestIndex = k;
    c.furthestSector = sector;
  }
  return S_OK;
}

HRESULT MiniFatSet(FileStore* fs, uint32_t m, uint32_t value) {
  uint32_t k = m / fs->perSector;
  HRESULT hr = MiniFatLoad(fs, k);
  if (FAILED(hr)) {
    return hr;
  }
  MiniFatCache& c = fs->miniFat;
  uint32_t old = Entry(c.buf.get(), m % fs->perSector);
  SetEntry(c.buf.get(), m % fs->perSector, value);
  c.dirty = true;
  if (value == kFreeSect) {
    ++c.freeBalance;
    if (c.scanStart != -1 && k < c.scanStart) {
      c.scanStart = k;
    }
  }
  if (old == kFreeSect) {
    --c.freeBalance;
  }
  return S_OK;
}

}  // namespace

HRESULT MiniFatFlush(FileStore* fs) {
  MiniFatCache& c = fs->miniFat;
  if (!c.dirty || c.sector == kNotLoaded) {
    return S_OK;
  }
  HRESULT hr = WriteSector(fs, c.sector, c.buf.get(), kKindMiniFat);
  if (SUCCEEDED(hr)) {
    c.dirty = false;
  }
  return hr;
}

HRESULT MiniFatNext(FileStore* fs, uint32_t m, uint32_t* next) {
  if (m > kMaxRegSect) {
    return E_NOTFOUND;
  }
  HRESULT hr = MiniFatLoad(fs, m / fs->perSector);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t v = Entry(fs->miniFat.buf.get(), m % fs->perSector);
  if (v == m) {
    return CF_E_CORRUPT;
  }
  *next = v;
  return v >= 0xFFFFFFFBu ? S_FALSE : S_OK;
}

HRESULT MiniFatLink(FileStore* fs, uint32_t a, uint32_t b) {
  if (a != kEndOfChain) {
    HRESULT hr = MiniFatSet(fs, a, b);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (b < 0xFFFFFFFAu) {
    return MiniFatSet(fs, b, kEndOfChain);
  }
  return S_OK;
}

HRESULT MiniFatAllocate(FileStore* fs, uint32_t* out) {
  MiniFatCache& c = fs->miniFat;
  uint32_t count = HeaderU32(fs, kHdrMiniFatSectorCount);
  for (uint32_t k = c.scanStart < 0 ? 0 : static_cast<uint32_t>(c.scanStart); k < count; ++k) {
    HRESULT hr = MiniFatLoad(fs, k);
    if (FAILED(hr)) {
      return hr;
    }
    for (uint32_t j = 0; j < fs->perSector; ++j) {
      if (Entry(c.buf.get(), j) == kFreeSect) {
        c.scanStart = k;
        *out = k * fs->perSector + j;
        return S_OK;
      }
    }
  }
  // A new mini FAT sector at the end of the mini FAT chain.
  uint32_t last = kEndOfChain;
  if (count != 0) {
    HRESULT hr = MiniFatLoad(fs, count - 1);
    if (FAILED(hr)) {
      return hr;
    }
    last = c.sector;
  }
  if (uint64_t{count} * fs->perSector > kMaxRegSect) {
    return CF_E_SECTOR_RANGE;
  }
  uint32_t sector = 0;
  HRESULT hr = FatAllocate(fs, &sector);
  if (SUCCEEDED(hr)) {
    hr = MiniFatFlush(fs);
  }
  if (SUCCEEDED(hr)) {
    hr = EnsureBuf(&c.buf, fs->sectorSize);
  }
  if (FAILED(hr)) {
    return hr;
  }
  FillFree(c.buf.get(), fs->perSector);
  c.sector = sector;
  c.index = count;
  c.dirty = false;
  c.furthestIndex = count;
  c.furthestSector = sector;
  hr = WriteSector(fs, sector, c.buf.get(), kKindMiniFat);
  if (FAILED(hr)) {
    c.sector = kNotLoaded;
    return hr;
  }
  if (HeaderU32(fs, kHdrFirstMiniFatSector) == kEndOfChain) {
    PutU32(fs->header + kHdrFirstMiniFatSector, sector);
  }
  hr = FatLink(fs, last, sector);
  if (FAILED(hr)) {
    return hr;
  }
  PutU32(fs->header + kHdrMiniFatSectorCount, count + 1);
  fs->headerDirty = true;
  hr = WriteHeader(fs);
  if (FAILED(hr)) {
    return hr;
  }
  c.scanStart = count;
  *out = count * fs->perSector;
  return S_OK;
}

}  // namespace cfengine
