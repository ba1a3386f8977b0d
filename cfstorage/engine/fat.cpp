// The allocation tables: FAT (reached through the header and the DIFAT
// chain) and mini FAT (a chain of regular sectors). Their sectors are kept in
// memory once read; an operation changes them there and its commit writes
// them to new places, which the header then names. Scan starts and
// remembered positions let the next search or walk begin where the last one
// ended. A sector freed stays held (see HeldSectors) until no header the
// disk may still hold names it.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Clean table sectors kept beyond this are dropped; a file that names one
// sector as many table sectors cannot make the cache grow without bound.
constexpr uint64_t kCleanCacheBytes = 64ull << 20;
// Table sectors that follow one another on the medium are read together,
// this many at most.
constexpr uint32_t kTableReadAhead = 32;

TableSector* Cached(TableCache& c, uint32_t k) {
  ++c.lookUps;
  if (c.last != nullptr && c.lastIndex == k) {
    return c.last;
  }
  auto it = c.byIndex.find(k);
  if (it == c.byIndex.end()) {
    return nullptr;
  }
  c.lastIndex = k;
  c.last = &it->second;
  return c.last;
}

void DropClean(TableCache& c, uint32_t sectorSize) {
  for (auto it = c.byIndex.begin(); it != c.byIndex.end();) {
    if (!it->second.dirty) {
      c.bytes -= sectorSize;
      it = c.byIndex.erase(it);
    } else {
      ++it;
    }
  }
  c.last = nullptr;
  c.lastIndex = 0xFFFFFFFFu;
}

// A new entry for index k holding sector; its buffer is zeroed.
HRESULT Insert(FileStore* fs, TableCache& c, uint32_t k, uint32_t sector, TableSector** out) {
  if (c.bytes >= kCleanCacheBytes) {
    DropClean(c, fs->sectorSize);
  }
  SectorBuf buf = NewBuf(fs->sectorSize);
  if (!buf) {
    return CF_E_NOMEMORY;
  }
  TableSector* t = nullptr;
  try {
    t = &c.byIndex[k];
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  if (!t->buf) {
    c.bytes += fs->sectorSize;
  }
  t->sector = sector;
  t->buf = std::move(buf);
  t->dirty = false;
  t->fresh = false;
  t->freeHint = 0;
  c.lastIndex = k;
  c.last = t;
  *out = t;
  return S_OK;
}

// Table sector k (at sector) from the cache, read from the medium first
// when it is not there.
HRESULT Load(FileStore* fs, TableCache& c, uint32_t k, uint32_t sector, TableSector** out) {
  TableSector* t = Cached(c, k);
  if (t != nullptr && t->sector == sector) {
    *out = t;
    return S_OK;
  }
  if (t != nullptr && t->dirty) {
    return CF_E_CORRUPT;  // one table index at two places
  }
  HRESULT hr = Insert(fs, c, k, sector, &t);
  if (SUCCEEDED(hr)) {
    hr = ReadSector(fs, sector, t->buf.get());
  }
  if (FAILED(hr)) {
    if (t != nullptr) {
      c.byIndex.erase(k);
      c.bytes -= fs->sectorSize;
      c.last = nullptr;
      c.lastIndex = 0xFFFFFFFFu;
    }
    return hr;
  }
  *out = t;
  return S_OK;
}

// Called before a sector changes: the next commit writes it.
HRESULT MarkDirty(TableCache& c, uint32_t k, TableSector* t) {
  if (t->dirty) {
    return S_OK;
  }
  try {
    c.dirty.push_back(k);
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  t->dirty = true;
  return S_OK;
}

bool Held(const HeldSectors& h, uint32_t s) {
  return h.count != 0 && s / 64 < h.allBits.size() && (h.allBits[s / 64] >> (s % 64) & 1) != 0;
}

// Notes a change of sector s between free and in use.
HRESULT NoteUse(HeldSectors& h, uint32_t s, bool nowFree) {
  const size_t word = s / 64;
  const uint64_t bit = uint64_t{1} << (s % 64);
  try {
    if (!nowFree) {
      if (Held(h, s)) {
        return S_OK;  // linked again (an undone free): a header still names it
      }
      if (h.takenBits.size() <= word) {
        h.takenBits.resize(std::max(word + 1, h.takenBits.size() * 2), 0);
      }
      if ((h.takenBits[word] & bit) == 0) {
        h.takenBits[word] |= bit;
        h.taken.push_back(s);
      }
      return S_OK;
    }
    if (word < h.takenBits.size() && (h.takenBits[word] & bit) != 0) {
      h.takenBits[word] &= ~bit;  // its entry in taken goes at the commit
      return S_OK;
    }
    if (!Held(h, s)) {
      if (h.allBits.size() <= word) {
        h.allBits.resize(std::max(word + 1, h.allBits.size() * 2), 0);
      }
      h.sinceHeader.push_back(s);
      h.allBits[word] |= bit;
      ++h.count;
    }
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  return S_OK;
}

// DIFAT sector i of the chain.
HRESULT DifatLoad(FileStore* fs, uint32_t i, TableSector** out) {
  FatCache& c = fs->fat;
  if (c.difatChain.empty()) {
    uint32_t first = HeaderU32(fs, kHdrFirstDifatSector);
    if (first > kMaxRegSect) {
      return E_FAIL;
    }
    c.difatChain.push_back(first);
  }
  while (c.difatChain.size() <= i) {
    uint32_t at = static_cast<uint32_t>(c.difatChain.size() - 1);
    TableSector* t = nullptr;
    HRESULT hr = Load(fs, c.difat, at, c.difatChain[at], &t);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t next = Entry(t->buf.get(), fs->perSector - 1);
    if (IsCorruptLink(next)) {
      return CF_E_CORRUPT;
    }
    if (next > kMaxRegSect) {
      return E_FAIL;
    }
    try {
      c.difatChain.push_back(next);
    } catch (...) {
      return CF_E_NOMEMORY;
    }
  }
  return Load(fs, c.difat, i, c.difatChain[i], out);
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
  TableSector* d = nullptr;
  HRESULT hr = DifatLoad(fs, i, &d);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t s = Entry(d->buf.get(), j % (fs->perSector - 1));
  if (s > 0xFFFFFFFAu) {
    return E_NOTFOUND;
  }
  *sector = s;
  return S_OK;
}

// Table sectors k+1, k+2, ... that follow sector on the medium and are not
// held yet: how many of them, with k, one read can bring in.
uint32_t FatRunAt(FileStore* fs, uint32_t k, uint32_t sector) {
  TableCache& c = fs->fat.table;
  const uint64_t room = (kCleanCacheBytes - std::min(c.bytes, kCleanCacheBytes)) / fs->sectorSize;
  uint32_t run = 1;
  while (run < kTableReadAhead && run < room && uint64_t{sector} + run + 1 < fs->medium.slotCount &&
         sector + run <= kMaxRegSect && c.byIndex.find(k + run) == c.byIndex.end()) {
    uint32_t s = 0;
    if (FAILED(FatSectorOf(fs, k + run, &s)) || s != sector + run) {
      break;
    }
    ++run;
  }
  return run;
}

// Reads run table sectors from sector on into the cache as indices k on.
HRESULT LoadRun(FileStore* fs, uint32_t k, uint32_t sector, uint32_t run) {
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size_t{run} * fs->sectorSize]);
  if (!buf) {
    return CF_E_NOMEMORY;
  }
  HRESULT hr = ReadSectorRun(fs, sector, run, buf.get());
  for (uint32_t i = 0; SUCCEEDED(hr) && i < run; ++i) {
    TableSector* t = nullptr;
    hr = Insert(fs, fs->fat.table, k + i, sector + i, &t);
    if (SUCCEEDED(hr)) {
      std::memcpy(t->buf.get(), buf.get() + size_t{i} * fs->sectorSize, fs->sectorSize);
    }
  }
  return hr;
}

HRESULT FatLoad(FileStore* fs, uint32_t k, TableSector** out) {
  TableSector* t = Cached(fs->fat.table, k);
  if (t != nullptr) {
    *out = t;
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
  // A long stream's table lies in runs; reading a run at once spares a
  // read per table sector. When that goes wrong, the one sector is read on
  // its own, and what that read fails with is what counts.
  const uint32_t run = FatRunAt(fs, k, sector);
  if (run > 1 && SUCCEEDED(LoadRun(fs, k, sector, run)) && (t = Cached(fs->fat.table, k)) != nullptr) {
    *out = t;
    return S_OK;
  }
  return Load(fs, fs->fat.table, k, sector, out);
}

// The sector that holds the byte-range locks of other implementations
// (the bytes from 0x7FFFFF00 on), never given to a stream.
uint32_t RangeLockSector(const FileStore* fs) { return 0x80000000u / fs->sectorSize - 2; }

// Whether sector s, described by table sector t, may take part of a run:
// free, not held, not the range-lock sectors.
bool RunMayTake(const FileStore* fs, const TableSector* t, uint64_t s) {
  const uint32_t rangeLock = RangeLockSector(fs);
  return Entry(t->buf.get(), static_cast<uint32_t>(s % fs->perSector)) == kFreeSect && s != rangeLock &&
         s != rangeLock + 1 && !Held(fs->held, static_cast<uint32_t>(s));
}

// RunMayTake for the 64 sectors from base + 64 * w on, a bit each (base a
// multiple of 64): the scan for a run passes a word of them at a time.
uint64_t RunMayTakeWord(const FileStore* fs, const TableSector* t, uint64_t base, uint32_t w) {
  // The all-ones value reads the same in either byte order.
  const uint8_t* p = t->buf.get() + 256 * size_t{w};
  uint64_t bits = 0;
#if defined(__SSE2__)
  const __m128i free = _mm_set1_epi32(-1);
  for (uint32_t i = 0; i < 64; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i));
    bits |= uint64_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, free)))) << i;
  }
#else
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t v = 0;
    memcpy(&v, p + 4 * i, 4);
    bits |= uint64_t{v == kFreeSect} << i;
  }
#endif
  const uint64_t first = base + 64 * uint64_t{w};
  const HeldSectors& h = fs->held;
  if (h.count != 0 && first / 64 < h.allBits.size()) {
    bits &= ~h.allBits[first / 64];
  }
  for (const uint64_t lock : {uint64_t{RangeLockSector(fs)}, uint64_t{RangeLockSector(fs)} + 1}) {
    if (lock - first < 64) {
      bits &= ~(uint64_t{1} << (lock - first));
    }
  }
  return bits;
}

// Whether PlanMoves' scan counts sector s in a hole: 1 yes, 0 no, -1 its
// table sector is not held. end: the sectors the FAT describes.
int InHole(FileStore* fs, uint64_t s, uint64_t end) {
  if (s >= end) {
    return 0;
  }
  TableSector* t = Cached(fs->fat.table, static_cast<uint32_t>(s / fs->perSector));
  if (t == nullptr) {
    return -1;
  }
  return RunMayTake(fs, t, s) ? 1 : 0;
}

void ForgetHoles(FatCache& c) { std::fill(std::begin(c.holeFrom), std::end(c.holeFrom), 0u); }

// Sector s may be free now: the hole it is in, when it begins before where
// a search for a run as long would start, is where that search starts.
// Returns where the part of the hole looked at ends.
uint64_t MayJoinHole(FileStore* fs, uint32_t s) {
  FatCache& c = fs->fat;
  constexpr uint32_t kMost = FatCache::kHoleLengths - 1;
  const uint64_t end = uint64_t{HeaderU32(fs, kHdrFatSectorCount)} * fs->perSector;
  int open = InHole(fs, s, end);
  if (open == 0) {
    return uint64_t{s} + 1;
  }
  uint32_t a = s;
  for (uint32_t steps = 0; open == 1 && a > 0; ++steps) {
    open = steps < 2 * kMost ? InHole(fs, a - 1, end) : -1;
    a -= open == 1 ? 1 : 0;
  }
  if (open == -1) {
    ForgetHoles(c);  // where it begins is not known
    return uint64_t{s} + 1;
  }
  // The longest run whose search would start after a (holeFrom grows
  // with the length).
  uint32_t longest = kMost;
  while (longest >= 2 && c.holeFrom[longest] <= a) {
    --longest;
  }
  uint64_t b = uint64_t{s} + 1;
  if (longest < 2) {
    return b;
  }
  while (open != -1 && b - a < longest && (open = InHole(fs, b, end)) == 1) {
    ++b;
  }
  if (open == -1) {
    ForgetHoles(c);  // where it ends is not known
    return b;
  }
  for (uint64_t i = 2; i <= std::min<uint64_t>(b - a, longest); ++i) {
    c.holeFrom[i] = std::min(c.holeFrom[i], a);
  }
  return b;
}

}  // namespace

HRESULT FatSet(FileStore* fs, uint32_t s, uint32_t value) {
  uint32_t k = s / fs->perSector;
  TableSector* t = nullptr;
  HRESULT hr = FatLoad(fs, k, &t);
  if (FAILED(hr)) {
    return hr;
  }
  FatCache& c = fs->fat;
  if (FAILED(hr = MarkDirty(c.table, k, t))) {
    return hr;
  }
  uint32_t old = Entry(t->buf.get(), s % fs->perSector);
  if ((value == kFreeSect) != (old == kFreeSect) && FAILED(hr = NoteUse(fs->held, s, value == kFreeSect))) {
    return hr;
  }
  SetEntry(t->buf.get(), s % fs->perSector, value);
  if (value != kFreeSect && s >= c.freeTail) {
    c.freeTail = s + 1;
  }
  if (value == kFreeSect) {
    if (!Held(fs->held, s)) {
      MayJoinHole(fs, s);  // a held sector is in no hole until it is released
    }
    t->freeHint = std::min(t->freeHint, s % fs->perSector);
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

namespace {

// A table sector made in memory for index k at sector: all entries free.
HRESULT NewTableSector(FileStore* fs, TableCache& c, uint32_t k, uint32_t sector, TableSector** out) {
  HRESULT hr = Insert(fs, c, k, sector, out);
  if (FAILED(hr)) {
    return hr;
  }
  FillFree((*out)->buf.get(), fs->perSector);
  try {
    c.dirty.push_back(k);
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  (*out)->dirty = true;
  (*out)->fresh = true;  // named by the next header only
  return S_OK;
}

// The first free DIFAT slot from the remembered position on: its FAT index,
// or none.
HRESULT FirstFreeSlot(FileStore* fs, uint64_t* index, bool* found) {
  FatCache& c = fs->fat;
  const uint32_t n = fs->perSector;
  *found = false;
  if (c.lastDifatIndex < 0) {
    for (uint32_t i = 0; i < kHeaderDifatSlots; ++i) {
      if (HeaderU32(fs, kHdrDifat + 4 * i) == kFreeSect) {
        *index = i;
        *found = true;
        return S_OK;
      }
    }
  }
  uint32_t difatCount = HeaderU32(fs, kHdrDifatSectorCount);
  for (uint32_t d = c.lastDifatIndex < 0 ? 0 : static_cast<uint32_t>(c.lastDifatIndex); d < difatCount; ++d) {
    TableSector* t = nullptr;
    HRESULT hr = DifatLoad(fs, d, &t);
    if (FAILED(hr)) {
      return hr;
    }
    for (uint32_t i = 0; i + 1 < n; ++i) {
      if (Entry(t->buf.get(), i) == kFreeSect) {
        *index = kHeaderDifatSlots + uint64_t{d} * (n - 1) + i;
        *found = true;
        return S_OK;
      }
    }
  }
  *index = kHeaderDifatSlots + uint64_t{difatCount} * (n - 1);
  return S_OK;
}

// The DIFAT sector that holds the slot of FAT index idx, added at *next
// when it is not there yet (its sector then goes into marks as DIFSECT).
// S_FALSE when the slot is taken.
HRESULT SlotFor(FileStore* fs, uint64_t idx, uint32_t* next, std::vector<uint32_t>* marks, TableSector** difat,
                uint32_t* slot) {
  FatCache& c = fs->fat;
  const uint32_t n = fs->perSector;
  *difat = nullptr;
  if (idx < kHeaderDifatSlots) {
    *slot = static_cast<uint32_t>(idx);
    return HeaderU32(fs, kHdrDifat + 4 * static_cast<uint32_t>(idx)) == kFreeSect ? S_OK : S_FALSE;
  }
  uint32_t d = static_cast<uint32_t>((idx - kHeaderDifatSlots) / (n - 1));
  *slot = static_cast<uint32_t>((idx - kHeaderDifatSlots) % (n - 1));
  uint32_t difatCount = HeaderU32(fs, kHdrDifatSectorCount);
  HRESULT hr = S_OK;
  if (d < difatCount) {
    hr = DifatLoad(fs, d, difat);
    if (FAILED(hr)) {
      return hr;
    }
    return Entry((*difat)->buf.get(), *slot) == kFreeSect ? S_OK : S_FALSE;
  }
  if (d > difatCount) {
    return CF_E_CORRUPT;
  }
  // A new DIFAT sector, chained after the last one.
  uint32_t dSector = (*next)++;
  if (difatCount > 0) {
    TableSector* prev = nullptr;
    if (FAILED(hr = DifatLoad(fs, difatCount - 1, &prev))) {
      return hr;
    }
    if (FAILED(hr = MarkDirty(c.difat, difatCount - 1, prev))) {
      return hr;
    }
    SetEntry(prev->buf.get(), n - 1, dSector);
  } else {
    PutU32(fs->header + kHdrFirstDifatSector, dSector);
  }
  if (FAILED(hr = NewTableSector(fs, c.difat, difatCount, dSector, difat))) {
    return hr;
  }
  SetEntry((*difat)->buf.get(), n - 1, kEndOfChain);
  try {
    c.difatChain.resize(difatCount);
    c.difatChain.push_back(dSector);
    marks->push_back(dSector);
    marks->push_back(kDifSect);
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  PutU32(fs->header + kHdrDifatSectorCount, difatCount + 1);
  fs->headerDirty = true;
  return S_OK;
}

// Adds FAT sectors when the table is full: as many as are wanted (at most
// half a table sector's worth), with any DIFAT sectors they need, all
// placed together at the first sector the first new FAT sector describes.
// The free sectors after them then form one run.
HRESULT AddFatSectors(FileStore* fs, uint32_t want) {
  FatCache& c = fs->fat;
  const uint32_t n = fs->perSector;
  uint64_t index = 0;
  bool found = false;
  HRESULT hr = FirstFreeSlot(fs, &index, &found);
  if (FAILED(hr)) {
    return hr;
  }
  const uint64_t base = index * n;
  if (base + n - 1 > kMaxRegSect) {
    return CF_E_SECTOR_RANGE;
  }
  want = std::clamp<uint32_t>(want, 1, std::max<uint32_t>(1, n / 2));
  ForgetHoles(c);  // the free sectors added join a hole at the table's end
  c.freeTail = FatCache::kNoFreeTail;  // the new table sectors lie in it
  uint32_t next = static_cast<uint32_t>(base);
  std::vector<uint32_t> marks;  // pairs of sector and FAT value
  uint32_t added = 0;
  for (; added < want; ++added) {
    TableSector* difat = nullptr;
    uint32_t slot = 0;
    hr = SlotFor(fs, index + added, &next, &marks, &difat, &slot);
    if (FAILED(hr)) {
      return hr;
    }
    if (hr == S_FALSE) {
      break;  // the file's slots are not in order: stop here
    }
    uint32_t f = next++;
    TableSector* t = nullptr;
    if (FAILED(hr = NewTableSector(fs, c.table, static_cast<uint32_t>(index + added), f, &t))) {
      return hr;
    }
    if (difat == nullptr) {
      PutU32(fs->header + kHdrDifat + 4 * slot, f);
      fs->headerDirty = true;
    } else {
      if (FAILED(hr = MarkDirty(c.difat, static_cast<uint32_t>((index + added - kHeaderDifatSlots) / (n - 1)),
                                difat))) {
        return hr;
      }
      SetEntry(difat->buf.get(), slot, f);
      c.lastDifatIndex = static_cast<int64_t>((index + added - kHeaderDifatSlots) / (n - 1));
    }
    try {
      marks.push_back(f);
      marks.push_back(kFatSect);
    } catch (...) {
      return CF_E_NOMEMORY;
    }
  }
  if (added == 0) {
    return CF_E_CORRUPT;
  }
  // Every sector placed lies in the first new FAT sector's range.
  TableSector* first = Cached(c.table, static_cast<uint32_t>(index));
  for (size_t i = 0; i + 1 < marks.size(); i += 2) {
    SetEntry(first->buf.get(), static_cast<uint32_t>(marks[i] - base), marks[i + 1]);
  }
  PutU32(fs->header + kHdrFatSectorCount, HeaderU32(fs, kHdrFatSectorCount) + added);
  fs->headerDirty = true;
  return S_OK;
}

HRESULT FirstFree(FileStore* fs, uint32_t k, uint32_t* sector, bool* found) {
  TableSector* t = nullptr;
  HRESULT hr = FatLoad(fs, k, &t);
  if (FAILED(hr)) {
    return hr;
  }
  *found = false;
  uint32_t j = t->freeHint;
  while (j < fs->perSector && (Entry(t->buf.get(), j) != kFreeSect || Held(fs->held, k * fs->perSector + j))) {
    ++j;
  }
  t->freeHint = j;
  if (j < fs->perSector) {
    *sector = k * fs->perSector + j;
    *found = true;
  }
  return S_OK;
}

}  // namespace

void PatchTables(FileStore* fs, uint64_t offset, const uint8_t* data, uint32_t n) {
  ForgetHoles(fs->fat);
  fs->fat.freeTail = FatCache::kNoFreeTail;
  for (TableCache* c : {&fs->fat.table, &fs->fat.difat, &fs->miniFat.table}) {
    for (auto& [k, t] : c->byIndex) {
      uint64_t begin = (uint64_t{t.sector} + 1) * fs->sectorSize;
      uint64_t end = begin + fs->sectorSize;
      uint64_t from = std::max(begin, offset);
      uint64_t to = std::min(end, offset + n);
      if (t.buf && from < to) {
        memcpy(t.buf.get() + (from - begin), data + (from - offset), to - from);
      }
    }
  }
}

HRESULT FatNext(FileStore* fs, uint32_t s, uint32_t* next) {
  const uint8_t* table = nullptr;
  uint32_t index = 0;
  return FatNextFrom(fs, s, &table, &index, next);
}

HRESULT FatTableAt(FileStore* fs, uint32_t k, const uint8_t** table) {
  TableSector* t = nullptr;
  HRESULT hr = FatLoad(fs, k, &t);
  if (SUCCEEDED(hr)) {
    *table = t->buf.get();
  }
  return hr;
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

namespace {

// Whether sector s is free and may be given out.
HRESULT Available(FileStore* fs, uint32_t s, bool* yes) {
  uint32_t next = 0;
  HRESULT hr = FatNext(fs, s, &next);
  *yes = SUCCEEDED(hr) && next == kFreeSect && !Held(fs->held, s);
  return hr == E_NOTFOUND || hr == S_FALSE ? S_OK : hr;
}

// A run starts after the last sector in use, where the table has room for
// want sectors in a row.
HRESULT RunAtEnd(FileStore* fs, uint64_t want, uint32_t* sector, bool* found) {
  const uint64_t end = uint64_t{HeaderU32(fs, kHdrFatSectorCount)} * fs->perSector;
  // Sectors freed just before the known tail join it here.
  uint64_t from = std::min<uint64_t>(end, fs->fat.freeTail);
  for (bool yes = true; yes && from > 0;) {
    HRESULT hr = Available(fs, static_cast<uint32_t>(from - 1), &yes);
    if (FAILED(hr)) {
      return hr;
    }
    from -= yes ? 1 : 0;
  }
  fs->fat.freeTail = static_cast<uint32_t>(from);
  if (end - from >= want) {
    *sector = static_cast<uint32_t>(from);
    *found = true;
  }
  return S_OK;
}

}  // namespace

HRESULT FatAllocate(FileStore* fs, uint32_t* out, uint64_t upcoming, Placement placement) {
  FatCache& c = fs->fat;
  uint32_t count = HeaderU32(fs, kHdrFatSectorCount);
  uint32_t sector = 0;
  bool found = false;
  // Places that free and held sectors leave between others are no place
  // for a run: it goes after the last sector in use, or where the table
  // grows.
  bool grow = false;
  if (placement == Placement::kRun && c.runNext <= kMaxRegSect) {
    HRESULT hr = Available(fs, c.runNext, &found);
    if (FAILED(hr)) {
      return hr;
    }
    sector = c.runNext;
  }
  if (!found && placement != Placement::kFirstFree) {
    HRESULT hr = RunAtEnd(fs, std::max<uint64_t>(upcoming, 1), &sector, &found);
    if (FAILED(hr)) {
      return hr;
    }
    grow = !found;
  }
  for (uint32_t k = c.scanStart < 0 ? 0 : static_cast<uint32_t>(c.scanStart); k < count && !found && !grow; ++k) {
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
    // Room for what is coming, and for a growing file a quarter of the
    // table again, so its data runs stay long.
    const uint64_t perRun = fs->perSector - 1;
    uint64_t want = (upcoming + perRun - 1) / perRun;
    if (upcoming > 1) {
      want = std::max<uint64_t>(want, count / 4);
    }
    HRESULT hr = AddFatSectors(fs, static_cast<uint32_t>(std::min<uint64_t>(want, fs->perSector)));
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t k = count;
    for (uint32_t end = HeaderU32(fs, kHdrFatSectorCount); k < end && !found; ++k) {
      hr = FirstFree(fs, k, &sector, &found);
      if (FAILED(hr)) {
        return hr;
      }
    }
    if (!found) {
      return CF_E_CORRUPT;
    }
    c.scanStart = sector / fs->perSector;
  }
  const uint32_t rangeLock = RangeLockSector(fs);
  if (sector == rangeLock) {
    // The sector that holds the byte-range locks of other implementations is
    // never given to a stream.
    c.runNext = kEndOfChain;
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
    if (SUCCEEDED(hr)) {
      hr = AddFatSectors(fs, 1);
    }
    if (FAILED(hr)) {
      return hr;
    }
    sector = rangeLock + 1;
  }
  c.runNext = sector + 1;
  *out = sector;
  return S_OK;
}

uint64_t ChainBound(const FileStore* fs, bool mini) {
  if (mini) {
    return uint64_t{HeaderU32(fs, kHdrMiniFatSectorCount)} * fs->perSector;
  }
  // Sectors taken but not yet written lie past the medium's end.
  return std::max<uint64_t>(fs->medium.slotCount, uint64_t{HeaderU32(fs, kHdrFatSectorCount)} * fs->perSector);
}

bool IsHeld(const FileStore* fs, bool mini, uint32_t s) { return Held(mini ? fs->heldMini : fs->held, s); }

uint64_t CommitSectors(const FileStore* fs) {
  uint64_t n = fs->fat.table.dirty.size() + fs->fat.difat.dirty.size() + fs->miniFat.table.dirty.size();
  for (int32_t i = fs->dir.dirtyHead; i >= 0; i = fs->dir.items[i].nextDirty) {
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Mini FAT.

namespace {

HRESULT MiniFatLoad(FileStore* fs, uint32_t k, TableSector** out) {
  MiniFatCache& c = fs->miniFat;
  TableSector* t = Cached(c.table, k);
  if (t != nullptr) {
    *out = t;
    return S_OK;
  }
  if (k >= HeaderU32(fs, kHdrMiniFatSectorCount)) {
    return CF_E_SECTOR_RANGE;
  }
  uint32_t first = HeaderU32(fs, kHdrFirstMiniFatSector);
  if (first == kEndOfChain) {
    return E_NOTFOUND;
  }
  if (c.chain.empty()) {
    if (first > kMaxRegSect) {
      return CF_E_CORRUPT;
    }
    c.chain.push_back(first);
  }
  while (c.chain.size() <= k) {
    uint32_t next = 0;
    HRESULT hr = FatNext(fs, c.chain.back(), &next);
    if (FAILED(hr)) {
      return hr;
    }
    if (next > kMaxRegSect) {
      return CF_E_CORRUPT;  // shorter than its count, or a bad link
    }
    try {
      c.chain.push_back(next);
    } catch (...) {
      return CF_E_NOMEMORY;
    }
  }
  return Load(fs, c.table, k, c.chain[k], out);
}

HRESULT MiniFatSet(FileStore* fs, uint32_t m, uint32_t value) {
  uint32_t k = m / fs->perSector;
  TableSector* t = nullptr;
  HRESULT hr = MiniFatLoad(fs, k, &t);
  if (FAILED(hr)) {
    return hr;
  }
  MiniFatCache& c = fs->miniFat;
  if (FAILED(hr = MarkDirty(c.table, k, t))) {
    return hr;
  }
  uint32_t old = Entry(t->buf.get(), m % fs->perSector);
  if ((value == kFreeSect) != (old == kFreeSect) && FAILED(hr = NoteUse(fs->heldMini, m, value == kFreeSect))) {
    return hr;
  }
  SetEntry(t->buf.get(), m % fs->perSector, value);
  if (value == kFreeSect) {
    t->freeHint = std::min(t->freeHint, m % fs->perSector);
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

HRESULT FlushDeferred(FileStore* fs) {
  fs->deferFlush = false;
  return Commit(fs);
}

HRESULT MiniFatNext(FileStore* fs, uint32_t m, uint32_t* next) {
  if (m > kMaxRegSect) {
    return E_NOTFOUND;
  }
  TableSector* t = nullptr;
  HRESULT hr = MiniFatLoad(fs, m / fs->perSector, &t);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t v = Entry(t->buf.get(), m % fs->perSector);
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
    TableSector* t = nullptr;
    HRESULT hr = MiniFatLoad(fs, k, &t);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t j = t->freeHint;
    while (j < fs->perSector &&
           (Entry(t->buf.get(), j) != kFreeSect || Held(fs->heldMini, k * fs->perSector + j))) {
      ++j;
    }
    t->freeHint = j;
    if (j < fs->perSector) {
      c.scanStart = k;
      *out = k * fs->perSector + j;
      return S_OK;
    }
  }
  // A new mini FAT sector at the end of the mini FAT chain.
  uint32_t last = kEndOfChain;
  if (count != 0) {
    TableSector* t = nullptr;
    HRESULT hr = MiniFatLoad(fs, count - 1, &t);
    if (FAILED(hr)) {
      return hr;
    }
    last = t->sector;
  }
  if (uint64_t{count} * fs->perSector > kMaxRegSect) {
    return CF_E_SECTOR_RANGE;
  }
  uint32_t sector = 0;
  HRESULT hr = FatAllocate(fs, &sector);
  if (FAILED(hr)) {
    return hr;
  }
  try {
    c.chain.resize(count);
    c.chain.push_back(sector);
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  TableSector* t = nullptr;
  hr = NewTableSector(fs, c.table, count, sector, &t);
  if (FAILED(hr)) {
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
  c.scanStart = count;
  *out = count * fs->perSector;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Commit.

namespace {

// Whether table sector k of c is changed and still lies where a header
// names it: the commit moves it.
bool MovesAtCommit(TableCache& c, uint32_t k) {
  const TableSector* t = Cached(c, k);
  return t != nullptr && t->dirty && !t->fresh;
}

size_t CountToMove(TableCache& c) {
  return static_cast<size_t>(
      std::count_if(c.dirty.begin(), c.dirty.end(), [&](uint32_t k) { return MovesAtCommit(c, k); }));
}

std::vector<uint32_t> ToMove(TableCache& c) {
  std::vector<uint32_t> out;
  for (uint32_t k : c.dirty) {
    if (MovesAtCommit(c, k)) {
      out.push_back(k);
    }
  }
  return out;
}

// A sector for a moved directory or table sector: the next of the planned
// run while it lasts, else the first free one.
HRESULT AllocateMoved(FileStore* fs, uint32_t* out) {
  FatCache& c = fs->fat;
  if (c.moveLeft > 0) {
    bool yes = false;
    HRESULT hr = Available(fs, c.moveNext, &yes);
    if (FAILED(hr)) {
      return hr;
    }
    if (yes) {
      *out = c.moveNext++;
      --c.moveLeft;
      return S_OK;
    }
    c.moveLeft = 0;
  }
  return FatAllocate(fs, out);
}

// FAT sectors a run is looked for in: the search costs no more than a few
// table sectors a commit however large the file.
constexpr uint32_t kMoveSearchSectors = 8;

}  // namespace

HRESULT PlanMoves(FileStore* fs, uint64_t dirMoves, const std::vector<uint32_t>& linked) {
  FatCache& c = fs->fat;
  c.moveLeft = 0;
  // Sectors smaller than a page of the disk share its blocks already.
  if (fs->copy || fs->sectorSize < 4096) {
    return S_OK;
  }
  uint64_t want = dirMoves + CountToMove(fs->miniFat.table) + CountToMove(c.difat);
  // The moves change the FAT where the moved sectors and those before them
  // are named, and where the run is: each of its sectors not yet to move
  // will be. The run's own is counted apart when the FAT has several.
  std::vector<uint32_t> fat = ToMove(c.table);
  for (uint32_t s : linked) {
    const uint32_t k = s / fs->perSector;
    const TableSector* t = Cached(c.table, k);
    if (s <= kMaxRegSect && !(t != nullptr && t->dirty && t->fresh) &&
        std::find(fat.begin(), fat.end(), k) == fat.end()) {
      fat.push_back(k);
    }
  }
  const uint32_t count = HeaderU32(fs, kHdrFatSectorCount);
  want += fat.empty() ? 1 : fat.size() + (count > 1 ? 1 : 0);
  if (want < 2) {
    return S_OK;
  }
  // The first hole between sectors in use that takes every move, else a
  // run after the last sector in use: the commit writes one place beside
  // the header. Holes too short for the moves are left to streams.
  const uint32_t first = c.scanStart < 0 ? 0 : static_cast<uint32_t>(c.scanStart);
  // From sector from on: the first hole that takes want (bestLength less
  // when there is none), and where a later scan for as many may begin.
  uint32_t bestStart = 0;
  uint64_t bestLength = 0;
  uint64_t ended = 0;
  auto scan = [&](uint64_t from) -> HRESULT {
    uint32_t start = 0;
    uint64_t length = 0;
    bestStart = 0;
    bestLength = 0;
    bool scannedToEnd = false;
    auto endHole = [&] {
      if (length > bestLength) {
        bestStart = start;
        bestLength = length;
      }
      length = 0;
    };
    uint64_t scanned = from;
    // The window goes from where this scan begins: one counted from the first
    // free sector would never pass a few table sectors at the file's start,
    // and every later commit's moves would go to a new run at the end.
    const uint32_t begin = static_cast<uint32_t>(std::max<uint64_t>(first, from / fs->perSector));
    for (uint32_t k = begin; k < count && k - begin < kMoveSearchSectors && bestLength < want; ++k) {
      scannedToEnd = k + 1 == count;
      TableSector* t = nullptr;
      HRESULT hr = FatLoad(fs, k, &t);
      if (hr == E_NOTFOUND) {
        break;
      }
      if (FAILED(hr)) {
        return hr;
      }
      // Nothing before the hint is free but held sectors.
      uint32_t j = t->freeHint;
      if (j > 0) {
        endHole();
      }
      const uint64_t base = uint64_t{k} * fs->perSector;
      j = std::max<uint64_t>(j, from > base ? from - base : 0);
      scanned = base + fs->perSector;
      // Sector by sector, a sector that may not be taken ends the hole; a
      // word's runs of either kind are passed at once.
      uint64_t word = 0;
      for (uint32_t w = ~0u; j < fs->perSector && bestLength < want;) {
        if (j / 64 != w) {
          w = j / 64;
          word = RunMayTakeWord(fs, t, base, w);
        }
        // The shift brings in zeros: neither count passes the word's end.
        const uint64_t rest = word >> (j % 64);
        if ((rest & 1) == 0) {
          endHole();
          j += rest == 0 ? 64 - j % 64 : static_cast<uint32_t>(std::countr_zero(rest));
          continue;
        }
        const auto n = static_cast<uint32_t>(std::countr_one(rest));
        start = length == 0 ? static_cast<uint32_t>(base + j) : start;
        length += n;
        j += n;
      }
    }
    if (bestLength < want && length >= want && scannedToEnd) {
      bestStart = start;
      bestLength = length;
    }
    // No hole the scan passed takes want.
    ended = bestLength >= want ? bestStart : length > 0 ? start : scanned;
    return S_OK;
  };
  // What earlier scans found for runs as long or shorter holds while no
  // sector they passed became free: this one begins where they ended.
  const uint32_t known = static_cast<uint32_t>(std::min<uint64_t>(want, FatCache::kHoleLengths - 1));
  HRESULT hr = scan(*std::max_element(c.holeFrom, c.holeFrom + known + 1));
  if (FAILED(hr)) {
    return hr;
  }
  for (uint32_t i = known; i < FatCache::kHoleLengths; ++i) {
    c.holeFrom[i] = std::max<uint32_t>(c.holeFrom[i], static_cast<uint32_t>(ended));
  }
  if (bestLength < want) {
    // Where a stream's run would start; the streams' own run goes on where
    // it was.
    const uint32_t runNext = c.runNext;
    uint32_t at = 0;
    hr = FatAllocate(fs, &at, want, Placement::kNewRun);
    c.runNext = runNext;
    if (FAILED(hr)) {
      return hr;
    }
    bestStart = at;
    bestLength = want;
  }
  c.moveNext = bestStart;
  c.moveLeft = static_cast<uint32_t>(want);
  return S_OK;
}

void EndMoves(FileStore* fs) { fs->fat.moveLeft = 0; }

HRESULT MoveChainSector(FileStore* fs, uint32_t old, uint32_t* moved) {
  uint32_t next = 0;
  HRESULT hr = FatNext(fs, old, &next);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t n = 0;
  hr = AllocateMoved(fs, &n);
  if (SUCCEEDED(hr)) {
    hr = FatSet(fs, n, next);
  }
  if (SUCCEEDED(hr)) {
    hr = FatSet(fs, old, kFreeSect);
  }
  if (SUCCEEDED(hr)) {
    *moved = n;
  }
  return hr;
}

namespace {

// Table sector t moves to a new sector marked as kind in the FAT; the old
// one is freed.
HRESULT MoveTableSector(FileStore* fs, TableSector* t, uint32_t kind) {
  const uint32_t old = t->sector;
  uint32_t n = 0;
  HRESULT hr = AllocateMoved(fs, &n);
  if (FAILED(hr)) {
    return hr;
  }
  t->sector = n;
  t->fresh = true;
  hr = FatSet(fs, n, kind);
  return SUCCEEDED(hr) ? FatSet(fs, old, kFreeSect) : hr;
}

HRESULT MoveFatSector(FileStore* fs, uint32_t k, TableSector* t) {
  HRESULT hr = MoveTableSector(fs, t, kFatSect);
  if (FAILED(hr)) {
    return hr;
  }
  if (k < kHeaderDifatSlots) {
    PutU32(fs->header + kHdrDifat + 4 * k, t->sector);
    fs->headerDirty = true;
    return S_OK;
  }
  const uint32_t j = k - kHeaderDifatSlots;
  const uint32_t i = j / (fs->perSector - 1);
  TableSector* d = nullptr;
  if (FAILED(hr = DifatLoad(fs, i, &d)) || FAILED(hr = MarkDirty(fs->fat.difat, i, d))) {
    return hr;
  }
  SetEntry(d->buf.get(), j % (fs->perSector - 1), t->sector);
  return S_OK;
}

HRESULT MoveDifatSector(FileStore* fs, uint32_t i, TableSector* t) {
  FatCache& c = fs->fat;
  HRESULT hr = MoveTableSector(fs, t, kDifSect);
  if (FAILED(hr)) {
    return hr;
  }
  c.difatChain[i] = t->sector;
  if (i == 0) {
    PutU32(fs->header + kHdrFirstDifatSector, t->sector);
    fs->headerDirty = true;
    return S_OK;
  }
  TableSector* p = nullptr;
  if (FAILED(hr = DifatLoad(fs, i - 1, &p)) || FAILED(hr = MarkDirty(c.difat, i - 1, p))) {
    return hr;
  }
  SetEntry(p->buf.get(), fs->perSector - 1, t->sector);
  return S_OK;
}

}  // namespace

HRESULT MoveTables(FileStore* fs) {
  if (fs->copy) {
    return S_OK;
  }
  try {
    MiniFatCache& m = fs->miniFat;
    for (uint32_t k : ToMove(m.table)) {
      TableSector* t = Cached(m.table, k);
      uint32_t n = 0;
      HRESULT hr = MoveChainSector(fs, t->sector, &n);
      if (SUCCEEDED(hr) && k == 0) {
        PutU32(fs->header + kHdrFirstMiniFatSector, n);
        fs->headerDirty = true;
      } else if (SUCCEEDED(hr)) {
        hr = k <= m.chain.size() ? FatSet(fs, m.chain[k - 1], n) : CF_E_CORRUPT;
      }
      if (FAILED(hr)) {
        return hr;
      }
      m.chain[k] = n;
      t->sector = n;
      t->fresh = true;
    }
    // Moving a table sector changes the FAT (and the DIFAT or the header)
    // again: until every changed sector has moved once. One that moved in
    // this commit stays where it went, as no header names it yet.
    FatCache& c = fs->fat;
    for (bool moved = true; moved;) {
      moved = false;
      for (uint32_t k : ToMove(c.table)) {
        HRESULT hr = MoveFatSector(fs, k, Cached(c.table, k));
        if (FAILED(hr)) {
          return hr;
        }
        moved = true;
      }
      for (uint32_t i : ToMove(c.difat)) {
        HRESULT hr = MoveDifatSector(fs, i, Cached(c.difat, i));
        if (FAILED(hr)) {
          return hr;
        }
        moved = true;
      }
    }
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  return S_OK;
}

HRESULT ListTableWrites(FileStore* fs, std::vector<CommitWrite>* writes) {
  try {
    for (TableCache* c : {&fs->fat.table, &fs->fat.difat, &fs->miniFat.table}) {
      for (uint32_t k : c->dirty) {
        TableSector* t = Cached(*c, k);
        if (t != nullptr && t->dirty) {
          writes->push_back({t->sector, t->buf.get()});
        }
      }
    }
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  return S_OK;
}

HRESULT WriteInOrder(FileStore* fs, std::vector<CommitWrite>& writes) {
  std::sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) { return a.sector < b.sector; });
  const uint32_t size = fs->sectorSize;
  constexpr size_t kMaxRun = 256;
  // Runs up to this long use the buffer kept between commits; a longer one
  // (a copy's) has its own for the time of its write. Not cleared: every
  // byte of a run is copied in before it is written.
  constexpr size_t kKeptRun = 32;
  SectorBuf& kept = fs->fat.run;
  size_t& room = fs->fat.runRoom;
  const bool gather = GathersWrites(fs);
  static_assert(kMaxRun <= kMaxGathered);
  HRESULT hr = S_OK;
  for (size_t i = 0; i < writes.size() && SUCCEEDED(hr);) {
    size_t n = 1;
    while (i + n < writes.size() && n < kMaxRun && writes[i + n].sector == writes[i].sector + n) {
      ++n;
    }
    if (n == 1) {
      hr = WriteSector(fs, writes[i].sector, writes[i].data, kKindFat);
    } else if (gather) {
      const uint8_t* bufs[kMaxRun];
      for (size_t j = 0; j < n; ++j) {
        bufs[j] = writes[i + j].data;
      }
      hr = WriteSectorsGathered(fs, writes[i].sector, static_cast<uint32_t>(n), bufs);
    } else {
      SectorBuf own;
      if (n > kKeptRun) {
        own.reset(new (std::nothrow) uint8_t[n * size]);
      } else if (room < n) {
        kept.reset(new (std::nothrow) uint8_t[kKeptRun * size]);
        room = kept ? kKeptRun : 0;
      }
      uint8_t* run = n > kKeptRun ? own.get() : kept.get();
      if (run == nullptr) {
        return CF_E_NOMEMORY;
      }
      for (size_t j = 0; j < n; ++j) {
        memcpy(run + j * size, writes[i + j].data, size);
      }
      hr = WriteSectorRun(fs, writes[i].sector, static_cast<uint32_t>(n), run);
    }
    i += n;
  }
  return hr;
}

namespace {

void Release(HeldSectors& h, TableCache& c, int64_t* scanStart, uint32_t perSector) {
  for (uint32_t s : h.beforeHeader) {
    if (Held(h, s)) {
      h.allBits[s / 64] &= ~(uint64_t{1} << (s % 64));
      --h.count;
    }
    const uint32_t k = s / perSector;
    TableSector* t = Cached(c, k);
    if (t != nullptr) {
      t->freeHint = std::min(t->freeHint, s % perSector);
    }
    if (*scanStart != -1 && k < *scanStart) {
      *scanStart = k;
    }
  }
}

}  // namespace

void ReleaseHeld(FileStore* fs) {
  Release(fs->held, fs->fat.table, &fs->fat.scanStart, fs->perSector);
  // Once none of them is held: a released sector beside another joins its
  // hole, which is looked at once.
  std::vector<uint32_t>& released = fs->held.beforeHeader;
  std::sort(released.begin(), released.end());
  uint64_t seen = 0;
  for (uint32_t s : released) {
    seen = s < seen ? seen : MayJoinHole(fs, s);
  }
  fs->held.beforeHeader.clear();
  Release(fs->heldMini, fs->miniFat.table, &fs->miniFat.scanStart, fs->perSector);
  fs->heldMini.beforeHeader.clear();
}

void TablesCommitted(FileStore* fs) {
  for (TableCache* c : {&fs->fat.table, &fs->fat.difat, &fs->miniFat.table}) {
    for (uint32_t k : c->dirty) {
      TableSector* t = Cached(*c, k);
      if (t != nullptr) {
        t->dirty = false;
        t->fresh = false;
      }
    }
    c->dirty.clear();
  }
  for (HeldSectors* h : {&fs->held, &fs->heldMini}) {
    h->beforeHeader.swap(h->sinceHeader);  // released by the next commit's sync
    h->sinceHeader.clear();
    for (uint32_t s : h->taken) {
      h->takenBits[s / 64] &= ~(uint64_t{1} << (s % 64));
    }
    h->taken.clear();
  }
}

bool TablesPending(const FileStore* fs) {
  return !fs->fat.table.dirty.empty() || !fs->fat.difat.dirty.empty() || !fs->miniFat.table.dirty.empty();
}

}  // namespace cfengine
