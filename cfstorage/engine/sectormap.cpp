// The sector map: a diagnostic walk of the header, DIFAT, FAT, mini FAT,
// directory and stream chains that records which structure claims each
// slot of the medium, and the raw read of one slot.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/engine.h"

namespace cfengine {

using namespace cfformat;

namespace {

// Maps every slot of the medium to one of these kinds. MapSectors sizes the arrays and runs a
// Walk, which claims slot 0 for the header, then follows the DIFAT with its FAT sectors, the mini
// FAT and the directory with its stream chains. All of them report through Claim, where the first
// claimant gets the slot and a second one turns it into kind 8. Sector s lies in slot s + 1, which
// is why claims add one. ReadRawSector stands apart and copies one slot unparsed.
enum : uint32_t {
  kMapUnclaimed = 0,
  kMapHeader = 1,
  kMapDifat = 2,
  kMapFat = 3,
  kMapMiniFat = 4,
  kMapDirectory = 5,
  kMapStream = 6,
  kMapFree = 7,
  kMapTwice = 8,
};

// Holds the state of one run. It writes into the arrays of map but does not own them, and claimed_
// is separate from kinds because an untouched slot and kMapUnclaimed are both 0.
class Walk {
 public:
  Walk(FileStore* fs, SectorMap* map) : fs_(fs), map_(map), claimed_(map->slotCount, false) {}

  // CF_E_RANGE for a slot beyond the medium, CF_E_DOUBLECLAIM for a slot
  // claimed before (it becomes kind 8).
  // order 0: the next number of the kind; stream sectors pass their place
  // in their chain.
  HRESULT Claim(uint64_t slot, uint32_t kind, uint32_t owner, uint32_t order = 0) {
    if (slot >= map_->slotCount) {
      return CF_E_RANGE;
    }
    if (claimed_[slot]) {
      // Only the kind changes; order and owner still tell of the first claimant.
      map_->kinds[slot] = kMapTwice;
      ++doubles_;
      return CF_E_DOUBLECLAIM;
    }
    claimed_[slot] = true;
    map_->kinds[slot] = kind;
    if (map_->order != nullptr) {
      // Numbers start at 1: the first FAT sector claimed gets 1, the second 2. A 0 in the array
      // thus means the slot was never claimed.
      map_->order[slot] = order != 0 ? order : ++counts_[kind];
    }
    if (map_->owner != nullptr) {
      map_->owner[slot] = owner;
    }
    return S_OK;
  }

  // The DIFAT walk comes first and also claims the slots the FAT calls free, so a chain that later
  // runs through such a slot shows up as kind 8.
  HRESULT Run() {
    Claim(0, kMapHeader, kNoStream);
    HRESULT hr = WalkDifat();
    if (SUCCEEDED(hr)) hr = WalkMiniFat();
    if (SUCCEEDED(hr)) hr = WalkDirectory();
    for (uint32_t slot = 1; SUCCEEDED(hr) && slot < map_->slotCount; ++slot) {
      if (!claimed_[slot]) {
        Claim(slot, kMapUnclaimed, kNoStream);
      }
    }
    return hr;
  }

 private:
  HRESULT FatSector(uint32_t s, uint32_t* validBefore) {
    if (s >= 0xFFFFFFFBu) {
      return S_OK;
    }
    // Widened to 64 bits before the addition. A double claim is let through, and the sector is
    // still read.
    if (Claim(uint64_t{s} + 1, kMapFat, kNoStream) == CF_E_RANGE) {
      return S_OK;  // outside the medium: skipped
    }
    SectorBuf buf = NewBuf(fs_->sectorSize);
    if (!buf) {
      return CF_E_NOMEMORY;
    }
    HRESULT hr = ReadSector(fs_, s, buf.get());
    if (FAILED(hr)) {
      return hr;
    }
    for (uint32_t i = 0; i < fs_->perSector; ++i) {
      // Place of the entry in the whole FAT: with 128 entries per sector, entry 5 of the second
      // FAT sector is 1 * 128 + 5 = 133, so slot 134. The last FAT sector may describe sectors
      // past the end of the medium, hence the bound.
      uint64_t sector = uint64_t{*validBefore} * fs_->perSector + i;
      if (GetU32(buf.get() + 4 * i) == kFreeSect && sector + 1 < map_->slotCount) {
        Claim(sector + 1, kMapFree, kNoStream);
      }
    }
    ++*validBefore;
    return S_OK;
  }

  HRESULT WalkDifat() {
    uint32_t valid = 0;
    for (uint32_t i = 0; i < kHeaderDifatSlots; ++i) {
      HRESULT hr = FatSector(HeaderU32(fs_, kHdrDifat + 4 * i), &valid);
      if (FAILED(hr)) {
        return hr;
      }
    }
    uint32_t d = HeaderU32(fs_, kHdrFirstDifatSector);
    SectorBuf buf = NewBuf(fs_->sectorSize);
    if (!buf) {
      return CF_E_NOMEMORY;
    }
    // Both the header's count and the slot count bound the walk, because a double claim does not
    // stop it and the links could run in a circle.
    for (uint32_t n = 0; d <= kMaxRegSect && n < HeaderU32(fs_, kHdrDifatSectorCount) && n < map_->slotCount; ++n) {
      HRESULT hr = Claim(uint64_t{d} + 1, kMapDifat, kNoStream);
      if (hr == CF_E_RANGE) {
        return hr;
      }
      if (FAILED(hr = ReadSector(fs_, d, buf.get()))) {
        return hr;
      }
      std::vector<uint32_t> fats(fs_->perSector - 1);
      for (uint32_t i = 0; i + 1 < fs_->perSector; ++i) {
        fats[i] = GetU32(buf.get() + 4 * i);
      }
      // The last number in a DIFAT sector links to the next one: of 128 numbers, 127 name FAT
      // sectors and the one at byte 508 is the link.
      d = GetU32(buf.get() + 4 * (fs_->perSector - 1));
      for (uint32_t s : fats) {
        if (FAILED(hr = FatSector(s, &valid))) {
          return hr;
        }
      }
    }
    return S_OK;
  }

  HRESULT WalkMiniFat() {
    uint32_t s = HeaderU32(fs_, kHdrFirstMiniFatSector);
    for (uint64_t n = 0; s <= kMaxRegSect; ++n) {
      if (n >= map_->slotCount) {
        return CF_E_CORRUPT;  // longer than the medium: a loop
      }
      HRESULT hr = Claim(uint64_t{s} + 1, kMapMiniFat, kNoStream);
      if (hr == CF_E_RANGE) {
        return hr;
      }
      if (FAILED(hr = FatNext(fs_, s, &s))) {
        return hr;
      }
    }
    // Any number above kMaxRegSect ends the loop, so the ending itself still has to be checked.
    return IsCorruptLink(s) ? CF_E_CORRUPT : S_OK;
  }

  // Sectors of an entry's FAT chain as stream data; how many were walked.
  HRESULT WalkChain(uint32_t start, uint32_t owner, uint32_t* walked) {
    uint32_t s = start;
    *walked = 0;
    while (s <= kMaxRegSect) {
      if (*walked >= map_->slotCount) {
        return CF_E_CORRUPT;
      }
      HRESULT hr = Claim(uint64_t{s} + 1, kMapStream, owner, *walked + 1);
      if (hr == CF_E_RANGE) {
        return hr;
      }
      ++*walked;
      // The shared sector is counted in walked. A chain 5, 6, 7, 6 stops here with walked at 4,
      // and slot 7, which holds sector 6, becomes kind 8.
      if (hr == CF_E_DOUBLECLAIM) {
        break;  // the rest belongs to the chain that claimed it first
      }
      if (FAILED(hr = FatNext(fs_, s, &s))) {
        return hr;
      }
    }
    return S_OK;
  }

  HRESULT WalkDirectory() {
    const uint32_t step = DiskStep(fs_);
    const uint32_t lengthAt = DiskAt(fs_, kXEntNameLength);
    SectorBuf buf = NewBuf(fs_->sectorSize);
    if (!buf) {
      return CF_E_NOMEMORY;
    }
    uint32_t index = 0;
    uint32_t s = HeaderU32(fs_, kHdrFirstDirSector);
    for (uint64_t n = 0; s <= kMaxRegSect; ++n) {
      if (n >= map_->slotCount) {
        return CF_E_CORRUPT;
      }
      HRESULT hr = ReadSector(fs_, s, buf.get());
      if (FAILED(hr)) {
        return hr;
      }
      uint32_t allocated = 0;
      // index runs on over free entries and from sector to sector, so it is the entry's position
      // in the directory, which WalkChain records as owner.
      for (uint32_t i = 0; i < fs_->entriesPerSector; ++i, ++index) {
        const uint8_t* disk = buf.get() + i * step;
        // Both the name length and the type byte right after it must say free; an entry with only
        // one of them set is still listed.
        if (GetU16(disk + lengthAt) == 0 && disk[lengthAt + 2] == kTypeFree) {
          continue;
        }
        ++allocated;
        uint8_t wide[kXEntrySize];
        WidenEntry(fs_->extended, disk, wide);
        ElementInfo info;
        FillElementInfo(wide, &info);
        uint32_t walked = 0;
        // The root's chain is walked whatever its size. Entries that fail this test keep a
        // chainSectorCount of 0.
        if (info.type == kTypeRoot || info.size > MiniCutoff(fs_)) {
          if (FAILED(hr = WalkChain(info.startSector, index, &walked))) {
            return hr;
          }
        }
        info.chainSectorCount = walked;
        if ((map_->options & 2) != 0) {
          try {
            elements_.push_back(info);
          } catch (...) {
            return CF_E_NOMEMORY;
          }
        }
        // Counted with or without option 2; with it, this is also the length of the elements
        // array.
        ++map_->elementCount;
      }
      // Claimed only after its entries were read, because for a directory sector the owner field
      // holds the number of entries in use.
      hr = Claim(uint64_t{s} + 1, kMapDirectory, allocated);
      if (hr == CF_E_RANGE) {
        return hr;
      }
      if (FAILED(hr = FatNext(fs_, s, &s))) {
        return hr;
      }
    }
    return S_OK;
  }

 public:
  std::vector<ElementInfo> elements_;
  uint32_t doubles_ = 0;

 private:
  FileStore* fs_;
  SectorMap* map_;
  std::vector<bool> claimed_;
  uint32_t counts_[9] = {};
};

}  // namespace

// Option bits: 1 asks for order, 2 for the elements, 4 for owner. On success the caller releases
// the map with FreeSectorMap.
HRESULT MapSectors(StorageHandle* storage, uint32_t options, SectorMap* map) {
  HRESULT hr = CheckStorageHandle(storage);
  if (FAILED(hr)) {
    return hr;
  }
  if (map == nullptr) {
    return CF_E_INVALIDARG;
  }
  // Overwrites without freeing, so a map still holding arrays must go through FreeSectorMap first.
  // The zeroes let the failure paths below free a half-filled map.
  memset(map, 0, sizeof *map);
  FileStore* fs = storage->head.fs;
  if (fs->medium.handle == nullptr || fs->medium.desc == nullptr || fs->medium.desc->GetSize == nullptr) {
    return E_UNEXPECTED;
  }
  uint64_t size = 0;
  if (FAILED(hr = fs->medium.desc->GetSize(fs->medium.handle, &size))) {
    return hr;
  }
  // Rounds down: 1300 bytes in sectors of 512 give 2 slots, and the partial third is not mapped.
  uint64_t slots = size / fs->sectorSize;
  if (slots > 0xFFFFFFFFu) {
    return CF_E_NOMEMORY;
  }
  map->options = options;
  map->sectorSize = fs->sectorSize;
  map->slotCount = static_cast<uint32_t>(slots);
  map->kinds = new (std::nothrow) uint32_t[slots + 1]();
  if ((options & 1) != 0) {
    map->order = new (std::nothrow) uint32_t[slots + 1]();
  }
  if ((options & 4) != 0) {
    map->owner = new (std::nothrow) uint32_t[slots + 1]();
  }
  if (map->kinds == nullptr || ((options & 1) != 0 && map->order == nullptr) ||
      ((options & 4) != 0 && map->owner == nullptr)) {
    FreeSectorMap(map);
    return CF_E_NOMEMORY;
  }
  Walk walk(fs, map);
  hr = walk.Run();
  if (SUCCEEDED(hr) && (options & 2) != 0 && !walk.elements_.empty()) {
    map->elements = new (std::nothrow) ElementInfo[walk.elements_.size()];
    if (map->elements == nullptr) {
      hr = CF_E_NOMEMORY;
    } else {
      std::copy(walk.elements_.begin(), walk.elements_.end(), map->elements);
    }
  }
  if (FAILED(hr)) {
    FreeSectorMap(map);
    return hr;
  }
  return S_OK;  // sectors claimed twice are in the map as kind 8
}

void FreeSectorMap(SectorMap* map) {
  if (map == nullptr) {
    return;
  }
  delete[] map->kinds;
  delete[] map->order;
  delete[] map->owner;
  delete[] map->elements;
  // Clears the pointers and counts, so a second call finds only null arrays.
  memset(map, 0, sizeof *map);
}

// slot counts from the header at 0, unlike sector numbers. The outputs are set only on success,
// and the caller then owns the buffer.
HRESULT ReadRawSector(StorageHandle* storage, uint32_t slot, uint8_t** buffer, uint32_t* sectorSize) {
  if (buffer == nullptr || sectorSize == nullptr) {
    return CF_E_INVALIDARG;
  }
  HRESULT hr = CheckStorageHandle(storage);
  if (FAILED(hr)) {
    return hr;
  }
  FileStore* fs = storage->head.fs;
  if (slot >= fs->medium.slotCount) {
    return CF_E_SECTOR_RANGE;
  }
  // Comes from malloc, so it has to be released with free, unlike the arrays of a SectorMap.
  auto* buf = static_cast<uint8_t*>(malloc(fs->sectorSize));
  if (buf == nullptr) {
    return CF_E_NOMEMORY;
  }
  uint32_t got = 0;
  // A short read counts as a failure too. The offset is computed in 64 bits: slot 8388608 at 512
  // bytes already starts at 4 GiB.
  if (FAILED(fs->medium.desc->ReadAt(fs->medium.handle, buf, fs->sectorSize, &got,
                                     uint64_t{slot} * fs->sectorSize)) ||
      got != fs->sectorSize) {
    free(buf);
    return CF_E_READ;
  }
  *buffer = buf;
  *sectorSize = fs->sectorSize;
  return S_OK;
}

}  // namespace cfengine
