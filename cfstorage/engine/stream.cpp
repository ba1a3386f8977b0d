// Streams: reading, writing and resizing chains of sectors or of mini
// sectors, and moving a stream between the two when it crosses the cutoff.
// Runs of consecutive sectors are read and written with one call each.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "engine/engine.h"

namespace cfengine {

using namespace cfformat;

namespace {

std::atomic<bool> g_chainIndex{true};

// Largest run moved by one medium call.
constexpr uint32_t kMaxRunBytes = 8u << 20;

FileStore* Fs(StreamState* st) { return st->fs; }

uint64_t RoundUp(uint64_t v, uint32_t unit) { return (v + unit - 1) / unit * unit; }

ChildTree* ParentTree(StreamState* st) { return st->parent != nullptr ? &st->parent->children : nullptr; }

HRESULT Next(FileStore* fs, bool mini, uint32_t s, uint32_t* next) {
  HRESULT hr = mini ? MiniFatNext(fs, s, next) : FatNext(fs, s, next);
  if (hr == E_NOTFOUND) {
    return CF_E_CORRUPT;  // no table sector describes it: past the tables
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT Link(FileStore* fs, bool mini, uint32_t a, uint32_t b) {
  return mini ? MiniFatLink(fs, a, b) : FatLink(fs, a, b);
}

// What a walk meets instead of the next sector.
HRESULT BadLink(uint32_t v) { return IsCorruptLink(v) ? CF_E_CORRUPT : v == kEndOfChain ? CF_E_READ : CF_E_CORRUPT; }

bool UseIndex(const StreamState* st) { return !st->mini && g_chainIndex.load(std::memory_order_relaxed); }

uint32_t StartSector(StreamState* st) {
  const uint8_t* e = nullptr;
  if (FAILED(PeekEntry(Fs(st), st->entryId, &e))) {
    return kEndOfChain;
  }
  return GetU32(e + DiskAt(Fs(st), kXEntStartSector));
}

void WalkCheckClear(StreamState* st) {
  st->walkStart = kNotLoaded;
  st->walkUnits = 0;
  st->walkLast = kEndOfChain;
  st->walkSeen.clear();
}

void IndexClear(StreamState* st) {
  WalkCheckClear(st);
  st->chainRuns.clear();
  st->chainSeen.clear();
  st->chainStart = kNotLoaded;
}

// Units the index knows.
inline uint64_t IndexUnits(const StreamState* st) { return st->chainRuns.empty() ? 0 : st->chainRuns.back().end; }

// Last sector in the index; the index must not be empty.
inline uint32_t IndexLast(const StreamState* st) {
  const StreamState::ChainRun& r = st->chainRuns.back();
  const uint32_t begin = st->chainRuns.size() > 1 ? st->chainRuns[st->chainRuns.size() - 2].end : 0;
  return r.sector + (r.end - begin - 1);
}

// Index of the run holding unit u (< IndexUnits): the last run for reads in
// order, else a binary search.
inline size_t IndexRunOf(const StreamState* st, uint64_t u) {
  const auto& runs = st->chainRuns;
  const size_t last = runs.size() - 1;
  if (last == 0 || u >= runs[last - 1].end) {
    return last;
  }
  return static_cast<size_t>(std::upper_bound(runs.begin(), runs.end(), u,
                                              [](uint64_t v, const StreamState::ChainRun& r) { return v < r.end; }) -
                             runs.begin());
}

// Makes room in the seen set for sector s.
HRESULT IndexRoom(StreamState* st, uint32_t s) {
  try {
    st->chainSeen.resize(std::max({size_t{s} + 1, size_t{st->fs->medium.slotCount}, 2 * st->chainSeen.size()}));
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  return S_OK;
}

// Adds sector s at the end of the index; a sector met twice is a loop.
inline HRESULT IndexPush(StreamState* st, uint32_t s) {
  if (s >= st->chainSeen.size()) {
    HRESULT hr = IndexRoom(st, s);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (st->chainSeen[s]) {
    return CF_E_CORRUPT;
  }
  auto& runs = st->chainRuns;
  if (!runs.empty() && s == IndexLast(st) + 1) {
    ++runs.back().end;
  } else {
    try {
      runs.push_back({static_cast<uint32_t>(IndexUnits(st) + 1), s});
    } catch (...) {
      return CF_E_NOMEMORY;
    }
  }
  st->chainSeen[s] = true;
  return S_OK;
}

// Makes the index hold unit u of the stream, walking the chain on from
// where it knows it.
HRESULT IndexReach(StreamState* st, uint64_t u) {
  FileStore* fs = Fs(st);
  uint32_t start = StartSector(st);
  if (st->chainStart != start) {
    IndexClear(st);
    st->chainStart = start;
  }
  // A sector without a slot on the medium cannot be read; it is refused
  // before the index makes room for it.
  auto beyond = [fs](uint32_t s) { return uint64_t{s} + 1 >= fs->medium.slotCount; };
  if (st->chainRuns.empty()) {
    if (start > kMaxRegSect) {
      return BadLink(start);
    }
    if (beyond(start)) {
      return CF_E_SECTOR_RANGE;
    }
    HRESULT hr = IndexPush(st, start);
    if (FAILED(hr)) {
      return hr;
    }
  }
  const uint8_t* table = nullptr;
  uint32_t tableIndex = 0;
  uint32_t cur = IndexLast(st);
  for (uint64_t known = IndexUnits(st); known <= u; ++known) {
    uint32_t next = 0;
    HRESULT hr = FatNextFrom(fs, cur, &table, &tableIndex, &next);
    if (hr == E_NOTFOUND) {
      return CF_E_CORRUPT;  // no table sector describes it: past the tables
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (next > kMaxRegSect) {
      return BadLink(next);
    }
    if (beyond(next)) {
      return CF_E_SECTOR_RANGE;
    }
    hr = IndexPush(st, next);
    if (FAILED(hr)) {
      return hr;
    }
    cur = next;
  }
  return S_OK;
}

// Sector holding unit u of the stream, through the chain index.
HRESULT MapIndexed(StreamState* st, uint64_t u, uint32_t* sector) {
  HRESULT hr = IndexReach(st, u);
  if (FAILED(hr)) {
    return hr;
  }
  const size_t i = IndexRunOf(st, u);
  const uint64_t begin = i > 0 ? st->chainRuns[i - 1].end : 0;
  *sector = st->chainRuns[i].sector + static_cast<uint32_t>(u - begin);
  return S_OK;
}

// Without the index a walk only sees where it is going, so a chain that
// comes back to a sector it visited would be followed round for ever (or
// read as repeated data). The chain is checked once, as far as unit u, for
// a sector met twice; links that end it early are left to the walk.
HRESULT CheckWalk(StreamState* st, uint32_t start, uint64_t u) {
  if (st->walkStart != start) {
    WalkCheckClear(st);
    st->walkStart = start;
  }
  FileStore* fs = Fs(st);
  while (st->walkUnits <= u) {
    uint32_t s = start;
    if (st->walkUnits > 0) {
      HRESULT hr = Next(fs, st->mini, st->walkLast, &s);
      if (FAILED(hr)) {
        return S_OK;
      }
    }
    // A sector no read can reach is left to the walk as well; this keeps
    // the set of seen sectors as small as the medium.
    const uint64_t bound = st->mini ? (RoundUp(fs->miniStream.size, fs->sectorSize) + fs->sectorSize) / st->unit
                                    : fs->medium.slotCount;
    if (s > kMaxRegSect || s >= bound) {
      return S_OK;
    }
    try {
      if (s >= st->walkSeen.size()) {
        st->walkSeen.resize(std::max<size_t>(size_t{s} + 1, 2 * st->walkSeen.size()));
      }
    } catch (...) {
      return CF_E_NOMEMORY;
    }
    if (st->walkSeen[s]) {
      return CF_E_CORRUPT;
    }
    st->walkSeen[s] = true;
    st->walkLast = s;
    ++st->walkUnits;
  }
  return S_OK;
}

// Sector holding byte offset (at most limit) and the stream offset where
// that sector starts.
HRESULT MapOffsetTo(StreamState* st, uint64_t offset, uint64_t limit, bool useHint, uint32_t* sector,
                    uint64_t* sectorOffset) {
  if (offset > limit) {
    return CF_E_RANGE;
  }
  FileStore* fs = Fs(st);
  uint64_t u = offset / st->unit;
  if (u >= ChainBound(fs, st->mini)) {
    return CF_E_CORRUPT;  // longer than the table can describe: a loop
  }
  if (UseIndex(st)) {
    *sectorOffset = u * st->unit;
    return MapIndexed(st, u, sector);
  }
  HRESULT checked = CheckWalk(st, StartSector(st), u);
  if (FAILED(checked)) {
    return checked;
  }
  uint32_t s = 0;
  uint64_t at = 0;
  if (useHint && st->cacheSector < 0xFFFFFFFAu && offset >= st->cacheOffset) {
    s = st->cacheSector;
    at = st->cacheOffset / st->unit;
  } else {
    s = StartSector(st);
  }
  for (; at < u; ++at) {
    if (s > kMaxRegSect) {
      return BadLink(s);
    }
    HRESULT hr = Next(fs, st->mini, s, &s);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (s > kMaxRegSect) {
    return BadLink(s);
  }
  *sector = s;
  *sectorOffset = u * st->unit;
  return S_OK;
}

HRESULT MapOffset(StreamState* st, uint64_t offset, bool useHint, uint32_t* sector, uint64_t* sectorOffset) {
  return MapOffsetTo(st, offset, st->size, useHint, sector, sectorOffset);
}

// Appends sector s as unit u of the chain in the index.
void IndexAppend(StreamState* st, uint64_t u, uint32_t s) {
  if (!UseIndex(st)) {
    return;
  }
  if (u == 0) {
    IndexClear(st);
    st->chainStart = s;
  }
  if (IndexUnits(st) != u || FAILED(IndexPush(st, s))) {
    IndexClear(st);
  }
}

void IndexTruncate(StreamState* st, uint64_t units) {
  WalkCheckClear(st);
  if (units == 0) {
    IndexClear(st);
    return;
  }
  auto& runs = st->chainRuns;
  while (IndexUnits(st) > units) {
    const uint64_t begin = runs.size() > 1 ? runs[runs.size() - 2].end : 0;
    const uint64_t keep = units > begin ? units - begin : 0;
    const uint32_t first = runs.back().sector;
    for (uint64_t k = keep; k < runs.back().end - begin; ++k) {
      if (first + k < st->chainSeen.size()) {
        st->chainSeen[first + k] = false;
      }
    }
    if (keep == 0) {
      runs.pop_back();
    } else {
      runs.back().end = static_cast<uint32_t>(units);
    }
  }
}

void ForgetBuffer(StreamState* st) {
  st->cacheBuf.reset();
  st->cacheDirty = false;
  st->prevBuf.reset();
  st->prevDirty = false;
}

// Whether a regular stream's last changed unit waits in its buffer for the
// commit, which moves it beside the directory and tables it writes: one
// place on the medium beside the header, and the sector a header names is
// never written over.
bool TailWaits(const FileStore* fs) { return !fs->copy && fs->sectorSize >= 4096; }

// The stream's unit buffer, made when it has none; what it held is gone.
HRESULT HoldBuffer(StreamState* st) {
  st->cacheSector = kNotLoaded;
  if (!st->cacheBuf) {
    st->cacheBuf = NewBuf(st->unit);
  }
  return st->cacheBuf ? S_OK : CF_E_NOMEMORY;
}

// A regular unit just written at sector s, stream offset so: the buffer
// holds it when it can; else the position stays as the walk's hint.
void KeepUnit(StreamState* st, uint32_t s, uint64_t so, const uint8_t* bytes) {
  if (st->cacheBuf) {
    memcpy(st->cacheBuf.get(), bytes, st->unit);
  } else {
    st->cacheBuf = CopyBuf(bytes, st->unit);
  }
  st->cacheSector = s;
  st->cacheOffset = so;
}

HRESULT ReadMiniSectorPart(FileStore* fs, uint32_t m, uint32_t length, uint8_t* out);

HRESULT PositionCache(StreamState* st, uint64_t offset) {
  uint32_t s = 0;
  uint64_t so = 0;
  HRESULT hr = MapOffset(st, offset, true, &s, &so);
  if (FAILED(hr)) {
    return hr;
  }
  if (st->cacheBuf && st->cacheSector == s) {
    // One sector at two offsets: the chain runs in a circle.
    return st->cacheOffset == so ? S_OK : CF_E_CORRUPT;
  }
  hr = StreamFlushCache(st);
  if (FAILED(hr)) {
    return hr;
  }
  if (!st->cacheBuf) {
    st->cacheBuf = NewBuf(st->unit);
    if (!st->cacheBuf) {
      return CF_E_NOMEMORY;
    }
  }
  st->cacheSector = kNotLoaded;
  if (st->mini) {
    // Only the stream's own bytes of its last unit: reads never pass its
    // end, and a write or a resize drops the buffer first.
    const uint32_t own = static_cast<uint32_t>(std::min<uint64_t>(st->unit, st->size - so));
    memset(st->cacheBuf.get() + own, 0, st->unit - own);
    hr = ReadMiniSectorPart(Fs(st), s, own, st->cacheBuf.get());
  } else {
    hr = ReadSector(Fs(st), s, st->cacheBuf.get());
  }
  if (FAILED(hr)) {
    st->cacheBuf.reset();
    return hr;
  }
  st->cacheSector = s;
  st->cacheOffset = so;
  st->cacheDirty = false;
  return S_OK;
}

// Sectors of the mini stream HoldMiniSectors keeps: those of some thousand
// small streams, little beside the directory a compaction walks. Past them
// a small stream is read alone, as without them.
constexpr uint64_t kHeldMiniBytes = 512u << 10;

// Sector s of the mini stream, read whole and kept while sectors are held
// and the bound allows; nullptr when it is not kept.
const uint8_t* HeldMiniSector(FileStore* fs, uint32_t s) {
  DirectoryCopy& c = fs->dirCopy;
  if (!c.holdMini) {
    return nullptr;
  }
  auto it = c.mini.find(s);
  if (it != c.mini.end()) {
    return it->second.get();
  }
  if (c.miniBytes + fs->sectorSize > kHeldMiniBytes) {
    return nullptr;
  }
  SectorBuf buf(new (std::nothrow) uint8_t[fs->sectorSize]);
  // A sector the medium does not hold whole is read in parts, as before.
  if (!buf || FAILED(ReadSector(fs, s, buf.get()))) {
    return nullptr;
  }
  try {
    it = c.mini.emplace(s, std::move(buf)).first;
  } catch (...) {
    return nullptr;
  }
  c.miniBytes += fs->sectorSize;
  return it->second.get();
}

// Else a mini sector whose sector is not in the mini stream's cache is read
// alone: the small streams of a large file are read in no order, and the
// rest of their sector belongs to others.
HRESULT ReadMiniSectorPart(FileStore* fs, uint32_t m, uint32_t length, uint8_t* out) {
  StreamState* ms = &fs->miniStream;
  uint64_t b = uint64_t{m} * fs->miniSectorSize;
  uint32_t s = 0;
  uint64_t so = 0;
  HRESULT hr = MapOffset(ms, b, true, &s, &so);
  if (FAILED(hr)) {
    return hr;
  }
  if (ms->cacheBuf && ms->cacheSector == s) {
    // One sector at two offsets: the chain runs in a circle.
    if (ms->cacheOffset != so) {
      return CF_E_CORRUPT;
    }
    memcpy(out, ms->cacheBuf.get() + (b - so), length);
    return S_OK;
  }
  const uint8_t* held = HeldMiniSector(fs, s);
  if (held != nullptr) {
    memcpy(out, held + (b - so), length);
    return S_OK;
  }
  return ReadSectorPart(fs, s, static_cast<uint32_t>(b - so), length, out);
}

HRESULT ReadMiniSector(FileStore* fs, uint32_t m, uint8_t* out) {
  return ReadMiniSectorPart(fs, m, fs->miniSectorSize, out);
}

HRESULT WriteMiniSector(FileStore* fs, uint32_t m, const uint8_t* data) {
  HoldMiniSectors(fs, false);  // what they hold is about to change
  StreamState* ms = &fs->miniStream;
  uint8_t root[kXEntrySize];
  HRESULT hr = CopyEntry(fs, 0, root);
  if (FAILED(hr)) {
    return hr;
  }
  uint64_t b = uint64_t{m} * fs->miniSectorSize;
  uint64_t rounded = RoundUp(ms->size, fs->sectorSize);
  uint8_t* target = nullptr;
  if (b < rounded) {
    uint32_t s = 0;
    uint64_t so = 0;
    hr = MapOffsetTo(ms, b, rounded - 1, true, &s, &so);
    if (SUCCEEDED(hr) && !(ms->cacheBuf && ms->cacheSector == s)) {
      hr = StreamFlushCache(ms);
      if (SUCCEEDED(hr) && !ms->cacheBuf) {
        ms->cacheBuf = NewBuf(fs->sectorSize);
        hr = ms->cacheBuf ? S_OK : CF_E_NOMEMORY;
      }
      if (SUCCEEDED(hr)) {
        ms->cacheSector = kNotLoaded;
        hr = ReadSector(fs, s, ms->cacheBuf.get());
      }
      if (SUCCEEDED(hr)) {
        ms->cacheSector = s;
        ms->cacheOffset = so;
        ms->cacheDirty = false;
      }
    }
    if (FAILED(hr)) {
      return hr;
    }
    target = ms->cacheBuf.get() + (b - ms->cacheOffset);
  } else {
    if (b >= rounded + fs->sectorSize) {
      return CF_E_CORRUPT;  // the mini FAT reaches past the mini stream
    }
    uint32_t last = kEndOfChain;
    if (ms->size > 0) {
      uint64_t so = 0;
      hr = MapOffset(ms, ms->size - 1, true, &last, &so);
      if (FAILED(hr)) {
        return hr;
      }
    }
    hr = StreamFlushCache(ms);
    uint32_t c = 0;
    if (SUCCEEDED(hr)) {
      hr = FatAllocate(fs, &c);
    }
    if (SUCCEEDED(hr)) {
      hr = GrowMedium(fs, c);
    }
    if (SUCCEEDED(hr)) {
      hr = FatLink(fs, last, c);
    }
    if (FAILED(hr)) {
      return hr;
    }
    IndexAppend(ms, rounded / fs->sectorSize, c);
    if (!ms->cacheBuf) {
      ms->cacheBuf = NewBuf(fs->sectorSize);
      if (!ms->cacheBuf) {
        return CF_E_NOMEMORY;
      }
    }
    memset(ms->cacheBuf.get(), 0, fs->sectorSize);
    ms->cacheSector = c;
    ms->cacheOffset = rounded;
    ms->cacheDirty = false;
    if (GetU32(root + kXEntStartSector) == kEndOfChain || GetU32(root + kXEntStartSector) == kFreeSect) {
      PutU32(root + kXEntStartSector, c);
    }
    target = ms->cacheBuf.get() + (b - rounded);
  }
  if (data != nullptr) {
    memcpy(target, data, fs->miniSectorSize);
  } else {
    memset(target, 0, fs->miniSectorSize);
  }
  ms->cacheDirty = true;
  ms->size = std::max(ms->size, b + fs->miniSectorSize);
  uint32_t start = GetU32(root + kXEntStartSector);
  if (start == kEndOfChain || start == kFreeSect) {
    PutU32(root + kXEntStartSector, ms->cacheSector);
  }
  PutU64(root + kXEntSize, ms->size);
  WQFileTime now = 0;
  Now(&now);
  PutU64(root + kXEntModificationTime, now);
  return SetChildEntry(fs, nullptr, 0, root);
}

// Reads or writes one unit of the stream at sector s.
HRESULT ReadUnit(StreamState* st, uint32_t s, uint8_t* buf) {
  return st->mini ? ReadMiniSector(Fs(st), s, buf) : ReadSector(Fs(st), s, buf);
}
HRESULT WriteUnit(StreamState* st, uint32_t s, const uint8_t* buf) {
  return st->mini ? WriteMiniSector(Fs(st), s, buf) : WriteSector(Fs(st), s, buf, kKindStream);
}

// Number of units from unit u on (at most max) that lie in consecutive
// sectors starting at s.
HRESULT RunLength(StreamState* st, uint64_t u, uint32_t s, uint32_t max, uint32_t* run) {
  uint32_t n = 1;
  uint32_t cur = s;
  if (UseIndex(st) && max > 1) {
    // The index is taken as far as the run could reach in one step; where
    // the chain fails before, the run ends and the caller meets the failure
    // when it gets there.
    (void)IndexReach(st, u + max - 1);
    if (u < IndexUnits(st)) {
      const size_t i = IndexRunOf(st, u);
      const uint64_t begin = i > 0 ? st->chainRuns[i - 1].end : 0;
      if (st->chainRuns[i].sector + (u - begin) == s) {
        n = static_cast<uint32_t>(std::min<uint64_t>(max, st->chainRuns[i].end - u));
      }
    }
    *run = n;
    return S_OK;
  }
  while (n < max) {
    uint32_t next = 0;
    HRESULT hr = Next(Fs(st), false, cur, &next);
    if (FAILED(hr)) {
      return hr;
    }
    if (next != cur + 1) {
      break;
    }
    cur = next;
    ++n;
  }
  *run = n;
  return S_OK;
}

// The sectors of the chain from start, in order.
HRESULT ChainSectors(FileStore* fs, uint32_t start, bool mini, std::vector<uint32_t>* out) {
  const uint64_t bound = ChainBound(fs, mini);
  try {
    for (uint32_t s = start; s <= kMaxRegSect;) {
      if (out->size() > bound) {
        return CF_E_CORRUPT;
      }
      out->push_back(s);
      uint32_t next = 0;
      HRESULT hr = Next(fs, mini, s, &next);
      if (FAILED(hr)) {
        return hr;
      }
      if (IsCorruptLink(next) || next == kFreeSect) {
        return CF_E_CORRUPT;
      }
      s = next;
    }
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  return S_OK;
}

// The chain through sectors, in memory, as it was before they were freed.
void Relink(FileStore* fs, bool mini, const std::vector<uint32_t>& sectors) {
  for (size_t i = 0; i < sectors.size(); ++i) {
    (void)Link(fs, mini, sectors[i], i + 1 < sectors.size() ? sectors[i + 1] : kEndOfChain);
  }
}

// Ends an operation: the stream's data is written, and the commit makes its
// entry (with the tables) the file's. A replaced stream's old chain is freed
// in the same commit; when that commit fails, the chain is linked again, so
// the operation can still be put back.
HRESULT Finish(StreamState* st, bool writeEntry, const uint8_t* entry) {
  FileStore* fs = Fs(st);
  HRESULT first = S_OK;
  auto keep = [&first](HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(first)) {
      first = hr;
    }
  };
  // The commit that follows writes the mini stream's sector, or the
  // stream's own last changed unit, itself, beside the sectors it moves; in
  // a batch of a file whose commits move them, the commit at the batch's
  // end does. A copy defers its commit to no end that would; its small
  // streams share the mini stream's sector, which the copy's final commit
  // writes, so each is not written once for every stream in it.
  const bool moveAtEnd = fs->batchDepth != 0 && TailWaits(fs);
  if (st->deferEntry || (fs->deferFlush && !moveAtEnd && !(st->mini && fs->copy))) {
    keep(StreamFlushCache(st));
  }
  if (writeEntry) {
    keep(SetChildEntry(Fs(st), ParentTree(st), st->entryId, entry));
  }
  if (FAILED(first) || st->deferEntry) {
    return first;
  }
  std::vector<uint32_t> old;
  if (st->oldChain <= kMaxRegSect) {
    keep(ChainSectors(fs, st->oldChain, st->oldChainMini, &old));
    for (size_t i = 0; i < old.size() && SUCCEEDED(first); ++i) {
      keep(Link(fs, st->oldChainMini, old[i], kFreeSect));
    }
  }
  if (SUCCEEDED(first)) {
    keep(Commit(fs));
  }
  if (FAILED(first)) {
    Relink(fs, st->oldChainMini, old);
    return first;
  }
  ++st->commits;
  st->oldChain = kEndOfChain;
  return first;
}

void Stamp(uint8_t* entry, uint64_t size) {
  PutU64(entry + kXEntSize, size);
  WQFileTime now = 0;
  Now(&now);
  PutU64(entry + kXEntModificationTime, now);
}

// Writes zeros over bytes [from, to) of the stream's last unit.
HRESULT ZeroTail(StreamState* st, uint64_t from, uint64_t to) {
  if (from >= to) {
    return S_OK;
  }
  uint32_t s = 0;
  uint64_t so = 0;
  HRESULT hr = MapOffsetTo(st, from, RoundUp(st->size, st->unit) - 1, true, &s, &so);
  if (FAILED(hr)) {
    return hr;
  }
  SectorBuf work = NewBuf(st->unit);
  if (!work) {
    return CF_E_NOMEMORY;
  }
  hr = ReadUnit(st, s, work.get());
  if (FAILED(hr)) {
    return hr;
  }
  memset(work.get() + (from - so), 0, static_cast<size_t>(std::min<uint64_t>(to, so + st->unit) - from));
  return WriteUnit(st, s, work.get());
}

HRESULT MoveStream(StreamState* st, bool toMini, uint64_t carry);

// Sectors [from, got) of an append that failed were linked but never
// written: they leave the chain again, which ends after the last written
// unit (or the entry names none). A chain longer than the stream would be
// freed as the wrong kind, or never, once the stream is destroyed.
HRESULT DropUnwritten(StreamState* st, uint8_t* entry, uint32_t chainEnd, const uint32_t* sectors, uint32_t from,
                      uint32_t got) {
  FileStore* fs = Fs(st);
  HRESULT hr = S_OK;
  for (uint32_t j = from; j < got && SUCCEEDED(hr); ++j) {
    hr = FatLink(fs, sectors[j], kFreeSect);
  }
  const uint32_t end = from > 0 ? sectors[from - 1] : chainEnd;
  if (SUCCEEDED(hr) && end != kEndOfChain) {
    hr = FatLink(fs, end, kEndOfChain);
  }
  if (end == kEndOfChain) {
    PutU32(entry + kXEntStartSector, kEndOfChain);
  }
  IndexTruncate(st, (st->size + st->unit - 1) / st->unit);
  return hr;
}

// Whether units free units of the given kind lie inside the file already
// (free sectors below its end, free mini sectors inside the mini stream).
bool FreeInside(FileStore* fs, bool mini, uint64_t units) {
  const uint64_t slots =
      mini ? RoundUp(fs->miniStream.size, fs->sectorSize) / fs->miniSectorSize : fs->medium.slotCount;
  uint64_t found = 0;
  for (uint64_t s = 0; s < slots && found < units; ++s) {
    uint32_t next = 0;
    if (FAILED(Next(fs, mini, static_cast<uint32_t>(s), &next))) {
      return false;
    }
    found += next == kFreeSect && !IsHeld(fs, mini, static_cast<uint32_t>(s)) ? 1 : 0;
  }
  return found >= units;
}

// A new chain of count bytes (a replacement, or a stream moved across the
// cutoff) that the file cannot grow to hold (a file size limit, a medium
// with a fixed end) is refused before it changes a byte: the medium
// is grown by the most the new chain and its tables could take and set back
// at once. Without that room, the units must already lie free inside.
HRESULT CheckRoomFor(FileStore* fs, bool mini, uint64_t count) {
  const MediumDescriptor* desc = fs->medium.desc;
  const uint32_t unit = mini ? fs->miniSectorSize : fs->sectorSize;
  if (count > (uint64_t{kMaxRegSect} + 1) * unit) {
    return CF_E_MEDIUMFULL;  // more than a chain can hold
  }
  if (count == 0 || desc->SetSize == nullptr || desc->GetSize == nullptr) {
    return S_OK;
  }
  const uint64_t units = (count + unit - 1) / unit;
  const uint64_t data = (units * unit + fs->sectorSize - 1) / fs->sectorSize + 1;
  // The commit writes every changed table and directory sector to a new
  // place, and the FAT sectors that mark those.
  const uint64_t tables = (data + units) / fs->perSector + 3 + 2 * (CommitSectors(fs) + 3);
  uint64_t end = 0;
  HRESULT hr = desc->GetSize(fs->medium.handle, &end);
  if (FAILED(hr)) {
    return hr;
  }
  if (SUCCEEDED(desc->SetSize(fs->medium.handle, end + (data + tables) * fs->sectorSize))) {
    return desc->SetSize(fs->medium.handle, end);
  }
  const bool room = mini ? FreeInside(fs, true, units) && FreeInside(fs, false, tables) : FreeInside(fs, false, units + tables);
  return room ? S_OK : CF_E_MEDIUMFULL;
}

// What a stream was before an operation that builds it a new chain (a move
// across the cutoff, a whole replacement), so that a failure puts it back.
struct Saved {
  bool taken = false;
  uint8_t entry[kXEntrySize];
  uint8_t root[kXEntrySize];
  uint64_t size = 0;
  uint64_t position = 0;
  bool mini = false;
  uint64_t miniStreamSize = 0;
  uint32_t oldChain = kEndOfChain;
  bool oldChainMini = false;
  uint64_t commits = 0;
};

HRESULT Save(StreamState* st, Saved* saved) {
  FileStore* fs = Fs(st);
  HRESULT hr = CopyEntry(fs, st->entryId, saved->entry);
  if (SUCCEEDED(hr)) {
    hr = CopyEntry(fs, 0, saved->root);
  }
  if (FAILED(hr)) {
    return hr;
  }
  saved->size = st->size;
  saved->position = st->position;
  saved->mini = st->mini;
  saved->miniStreamSize = fs->miniStream.size;
  saved->oldChain = st->oldChain;
  saved->oldChainMini = st->oldChainMini;
  saved->commits = st->commits;
  saved->taken = true;
  return S_OK;
}

// The mini stream back to its size before a new mini chain grew it. The
// chain is freed already, so the sectors added hold no used mini sector;
// they leave the mini stream, which otherwise would reach the medium longer
// than the root entry there says.
void ShrinkMiniStream(FileStore* fs, const Saved& saved) {
  StreamState* ms = &fs->miniStream;
  if (ms->size <= saved.miniStreamSize) {
    return;
  }
  const uint64_t keep = RoundUp(saved.miniStreamSize, fs->sectorSize);
  uint32_t first = kEndOfChain;
  if (keep == 0) {
    first = StartSector(ms);
  } else {
    uint32_t last = 0;
    uint64_t so = 0;
    if (SUCCEEDED(MapOffsetTo(ms, keep - 1, RoundUp(ms->size, fs->sectorSize) - 1, false, &last, &so)) &&
        SUCCEEDED(Next(fs, false, last, &first)) && first <= kMaxRegSect) {
      (void)FatLink(fs, last, kEndOfChain);
    }
  }
  if (first <= kMaxRegSect) {
    (void)FreeChain(fs, first, false);
  }
  if (ms->cacheOffset >= keep) {
    StreamDropCache(ms);  // it held a sector given back
  }
  ms->size = saved.miniStreamSize;
  IndexTruncate(ms, keep / fs->sectorSize);
  (void)SetChildEntry(fs, nullptr, 0, saved.root);
}

// Puts the stream back as it was saved: its entry names the old chain
// again, which the medium never stopped naming, and the new chain (whatever
// of it was built, named by current or else by the entry in memory) is
// freed. The caller's failure stands.
void Restore(StreamState* st, const Saved& saved, const uint8_t* current = nullptr) {
  FileStore* fs = Fs(st);
  uint8_t now[kXEntrySize];
  uint32_t fresh = kEndOfChain;
  if (current != nullptr) {
    fresh = GetU32(current + kXEntStartSector);
  } else if (SUCCEEDED(CopyEntry(fs, st->entryId, now))) {
    fresh = GetU32(now + kXEntStartSector);
  }
  const bool freshMini = st->mini;
  const uint32_t old = GetU32(saved.entry + kXEntStartSector);
  (void)SetChildEntry(fs, ParentTree(st), st->entryId, saved.entry);
  if (fresh <= kMaxRegSect && !(fresh == old && freshMini == saved.mini)) {
    (void)FreeChain(fs, fresh, freshMini);
  }
  ShrinkMiniStream(fs, saved);
  st->size = saved.size;
  st->position = saved.position;
  st->mini = saved.mini;
  st->unit = saved.mini ? fs->miniSectorSize : fs->sectorSize;
  st->oldChain = saved.oldChain;
  st->oldChainMini = saved.oldChainMini;
  StreamDropCache(st);
  IndexClear(st);
}

// Whether a failed operation may still be undone: its entry never reached
// the medium.
bool Undoable(const StreamState* st, const Saved& saved) { return saved.taken && st->commits == saved.commits; }
}  // namespace

void SetChainIndexEnabled(bool enabled) { g_chainIndex.store(enabled, std::memory_order_relaxed); }

void StreamInit(StreamState* st, FileStore* fs, StorageHandle* parent, uint32_t entryId, uint64_t size) {
  st->entryId = entryId;
  st->parent = parent;
  st->fs = fs;
  st->size = size;
  st->mini = size <= MiniCutoff(fs);
  st->unit = st->mini ? fs->miniSectorSize : fs->sectorSize;
  st->position = 0;
  StreamDropCache(st);
}

HRESULT StreamFlushCache(StreamState* st) {
  if (st->mini) {
    st = &Fs(st)->miniStream;
  }
  if (st->prevDirty && st->prevBuf) {
    HRESULT hr = WriteSector(Fs(st), st->prevSector, st->prevBuf.get(), kKindStream);
    if (FAILED(hr)) {
      return hr;
    }
    st->prevDirty = false;
  }
  if (!st->cacheDirty || !st->cacheBuf) {
    return S_OK;
  }
  HRESULT hr = WriteSector(Fs(st), st->cacheSector, st->cacheBuf.get(), kKindStream);
  if (SUCCEEDED(hr)) {
    st->cacheDirty = false;
  }
  return hr;
}

HRESULT StreamSettle(StreamState* st) { return st->mini ? S_OK : StreamFlushCache(st); }

bool StreamTailWaits(const StreamState* st) {
  return !st->mini && ((st->cacheDirty && st->cacheBuf && st->cacheSector <= kMaxRegSect) ||
                       (st->prevDirty && st->prevBuf && st->prevSector <= kMaxRegSect));
}

HRESULT StreamUnitBefore(StreamState* st, uint64_t offset, uint32_t* before) {
  *before = kEndOfChain;
  uint64_t so = 0;
  return offset < st->unit ? S_OK : MapOffset(st, offset - 1, false, before, &so);
}

HRESULT MoveStreamUnit(StreamState* st, uint64_t offset, uint32_t* sector, bool* entryChanged) {
  FileStore* fs = Fs(st);
  const uint64_t u = offset / st->unit;
  uint32_t before = kEndOfChain;
  HRESULT hr = StreamUnitBefore(st, offset, &before);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t moved = 0;
  hr = MoveChainSector(fs, *sector, &moved);
  if (SUCCEEDED(hr) && u == 0) {
    uint8_t entry[kXEntrySize];
    hr = CopyEntry(fs, st->entryId, entry);
    if (SUCCEEDED(hr)) {
      PutU32(entry + kXEntStartSector, moved);
      hr = SetChildEntry(fs, ParentTree(st), st->entryId, entry);
      *entryChanged = true;
    }
  } else if (SUCCEEDED(hr)) {
    hr = FatSet(fs, before, moved);
  }
  if (FAILED(hr)) {
    return hr;
  }
  IndexTruncate(st, u);
  IndexAppend(st, u, moved);
  *sector = moved;
  return S_OK;
}

void StreamDropCache(StreamState* st) {
  st->prevBuf.reset();
  st->prevDirty = false;
  st->cacheBuf.reset();
  st->cacheSector = kNotLoaded;
  st->cacheOffset = 0;
  st->cacheDirty = false;
}

HRESULT FreeChain(FileStore* fs, uint32_t start, bool mini) {
  uint64_t bound = ChainBound(fs, mini);
  uint32_t s = start;
  for (uint64_t n = 0; s <= kMaxRegSect; ++n) {
    if (n > bound) {
      return CF_E_CORRUPT;
    }
    uint32_t next = 0;
    HRESULT hr = Next(fs, mini, s, &next);
    if (SUCCEEDED(hr)) {
      hr = Link(fs, mini, s, kFreeSect);
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (IsCorruptLink(next) || next == kFreeSect) {
      return CF_E_CORRUPT;
    }
    s = next;
  }
  return S_OK;
}

HRESULT StreamRead(StreamState* st, void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  HRESULT settled = StreamSettle(st);
  if (FAILED(settled)) {
    return settled;
  }
  if (st->position >= st->size) {
    return S_OK;
  }
  uint64_t n = std::min<uint64_t>(count, st->size - st->position);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    uint64_t pos = st->position;
    if (st->cacheBuf && pos >= st->cacheOffset && pos - st->cacheOffset < st->unit) {
      uint32_t off = static_cast<uint32_t>(pos - st->cacheOffset);
      uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(n, st->unit - off));
      memcpy(out, st->cacheBuf.get() + off, len);
      out += len;
      n -= len;
      st->position += len;
      *done += len;
      continue;
    }
    if (!st->mini && pos % st->unit == 0 && n >= st->unit) {
      // Whole sectors straight into the caller's buffer, a run at a time.
      uint32_t s = 0;
      uint64_t so = 0;
      HRESULT hr = MapOffset(st, pos, true, &s, &so);
      if (FAILED(hr)) {
        return hr;
      }
      uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(n / st->unit, kMaxRunBytes / st->unit));
      uint32_t run = 1;
      hr = RunLength(st, pos / st->unit, s, want, &run);
      if (FAILED(hr)) {
        return hr;
      }
      hr = ReadSectorRun(Fs(st), s, run, out);
      if (FAILED(hr)) {
        return hr;
      }
      uint32_t len = run * st->unit;
      ForgetBuffer(st);
      st->cacheSector = s + run - 1;
      st->cacheOffset = pos + len - st->unit;
      out += len;
      n -= len;
      st->position += len;
      *done += len;
      continue;
    }
    HRESULT hr = PositionCache(st, pos);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

HRESULT StreamWrite(StreamState* st, const void* data, uint32_t count, uint32_t* done) {
  FileStore* fs = Fs(st);
  if (done != nullptr) {
    *done = 0;
  }
  if (count > 0 && data == nullptr) {
    return CF_E_INVALIDARG;
  }
  // A regular stream keeps the unit it wrote last, as the medium holds it:
  // appends in small pieces then change it without reading it back. A mini
  // stream's copy would stand beside the mini stream's own.
  HRESULT hr = S_OK;
  if (st->mini) {
    ForgetBuffer(st);
  } else if (FAILED(hr = StreamSettle(st))) {
    return hr;
  }
  if (st->position > st->size) {
    hr = StreamSetSize(st, st->position, false);
    if (FAILED(hr)) {
      return hr;
    }
  }
  // A write that takes a mini stream past the cutoff moves it to regular
  // sectors first; when any of it fails, the stream is put back whole.
  Saved saved;
  if (st->mini && st->position + count > MiniCutoff(fs)) {
    hr = CheckRoomFor(fs, false, std::max(st->size, st->position + count));
    if (SUCCEEDED(hr)) {
      hr = Save(st, &saved);
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (st->size > 0) {
      hr = MoveStream(st, false, st->size);
    } else {
      st->mini = false;
      st->unit = fs->sectorSize;
      StreamDropCache(st);
    }
  }
  uint8_t entry[kXEntrySize];
  if (SUCCEEDED(hr)) {
    hr = CopyEntry(fs, st->entryId, entry);
  }
  uint8_t miniWork[1u << kMiniSectorShift];
  if (SUCCEEDED(hr) && st->mini && st->unit > sizeof miniWork) {
    hr = CF_E_CORRUPT;
  }
  if (FAILED(hr)) {
    if (saved.taken) {
      Restore(st, saved);
    }
    return hr;
  }
  const uint8_t* src = static_cast<const uint8_t*>(data);
  uint64_t left = count;
  uint32_t written = 0;
  uint64_t rounded = RoundUp(st->size, st->unit);
  bool touched = false;
  // Overwrite inside the units the stream already has.
  while (left > 0 && st->position < rounded) {
    uint32_t s = 0;
    uint64_t so = 0;
    hr = MapOffsetTo(st, st->position, rounded - 1, true, &s, &so);
    if (FAILED(hr)) {
      break;
    }
    uint32_t off = static_cast<uint32_t>(st->position - so);
    uint32_t len = 0;
    if (!st->mini && off == 0 && left >= st->unit) {
      uint32_t want = static_cast<uint32_t>(
          std::min<uint64_t>(std::min<uint64_t>(left, rounded - st->position) / st->unit, kMaxRunBytes / st->unit));
      uint32_t run = 1;
      hr = RunLength(st, st->position / st->unit, s, std::max<uint32_t>(want, 1), &run);
      if (SUCCEEDED(hr)) {
        hr = WriteSectorRun(fs, s, run, src);
      }
      if (FAILED(hr)) {
        break;
      }
      len = run * st->unit;
      KeepUnit(st, s + run - 1, st->position + len - st->unit, src + len - st->unit);
    } else {
      len = static_cast<uint32_t>(std::min<uint64_t>(left, st->unit - off));
      uint8_t* work = miniWork;
      if (!st->mini) {
        // A regular unit is changed in the stream's own buffer, read only
        // when it holds another.
        const bool held = st->cacheBuf && st->cacheSector == s && st->cacheOffset == so;
        if (!held && SUCCEEDED(hr = HoldBuffer(st)) && FAILED(hr = ReadSector(fs, s, st->cacheBuf.get()))) {
          ForgetBuffer(st);
        }
        if (FAILED(hr)) {
          break;
        }
        work = st->cacheBuf.get();
      } else if (len < st->unit && FAILED(hr = ReadUnit(st, s, work))) {
        break;
      }
      memcpy(work + off, src, len);
      // The write's last unit waits for the commit; so does a last unit it
      // filled when all it has left is a partial new one.
      const bool crossing = !st->mini && len < left && left - len < st->unit &&
                            st->position + len == rounded && TailWaits(fs);
      if (!st->mini && len == left && TailWaits(fs)) {
        st->cacheDirty = true;
      } else if (crossing) {
        std::swap(st->prevBuf, st->cacheBuf);
        st->prevSector = s;
        st->prevOffset = so;
        st->prevDirty = true;
      } else if (FAILED(hr = WriteUnit(st, s, work))) {
        break;
      }
      st->cacheSector = crossing ? kNotLoaded : s;
      st->cacheOffset = so;
    }
    src += len;
    left -= len;
    written += len;
    st->position += len;
    touched = true;
  }
  if (touched) {
    st->size = std::max(st->size, st->position);
    Stamp(entry, st->size);
  }
  // Append new units.
  if (SUCCEEDED(hr) && left > 0) {
    uint32_t last = kEndOfChain;
    if (st->size > 0) {
      uint64_t so = 0;
      hr = MapOffset(st, st->size - 1, true, &last, &so);
    }
    while (SUCCEEDED(hr) && left > 0) {
      uint64_t unitIndex = st->size / st->unit;
      if (st->mini) {
        uint32_t m = 0;
        hr = MiniFatAllocate(fs, &m);
        if (FAILED(hr)) {
          break;
        }
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(left, st->unit));
        memcpy(miniWork, src, len);
        memset(miniWork + len, 0, st->unit - len);
        hr = WriteMiniSector(fs, m, miniWork);
        if (SUCCEEDED(hr)) {
          hr = MiniFatLink(fs, last, m);
        }
        if (FAILED(hr)) {
          break;
        }
        if (GetU32(entry + kXEntStartSector) == kEndOfChain) {
          PutU32(entry + kXEntStartSector, m);
        }
        st->cacheSector = m;
        st->cacheOffset = st->size;
        last = m;
        src += len;
        left -= len;
        written += len;
        st->position += len;
        st->size = st->position;
        Stamp(entry, st->size);
        continue;
      }
      // Regular sectors: allocate and link a batch in the same order as one
      // at a time, then write the batch's data in runs.
      uint32_t batch = static_cast<uint32_t>(std::min<uint64_t>((left + st->unit - 1) / st->unit,
                                                                kMaxRunBytes / st->unit));
      uint32_t sectors[kMaxRunBytes / 512];
      uint32_t got = 0;
      const uint32_t chainEnd = last;
      for (; got < batch; ++got) {
        uint32_t s = 0;
        hr = FatAllocate(fs, &s, (left + st->appendAhead + st->unit - 1) / st->unit - got);
        if (SUCCEEDED(hr)) {
          hr = FatLink(fs, last, s);
        }
        if (FAILED(hr)) {
          break;
        }
        IndexAppend(st, unitIndex + got, s);
        if (GetU32(entry + kXEntStartSector) == kEndOfChain) {
          PutU32(entry + kXEntStartSector, s);
        }
        sectors[got] = s;
        last = s;
      }
      uint32_t i = 0;
      while (i < got && SUCCEEDED(hr)) {
        uint32_t run = 1;
        while (i + run < got && sectors[i + run] == sectors[i] + run) {
          ++run;
        }
        uint64_t bytes = std::min<uint64_t>(left, uint64_t{run} * st->unit);
        const uint64_t lastOffset = (st->size / st->unit + run - 1) * st->unit;
        if (bytes == uint64_t{run} * st->unit) {
          hr = WriteSectorRun(fs, sectors[i], run, src);
          if (SUCCEEDED(hr)) {
            KeepUnit(st, sectors[i + run - 1], lastOffset, src + bytes - st->unit);
          }
        } else {
          // The last, partial unit: its data then zeros.
          uint32_t whole = static_cast<uint32_t>(bytes / st->unit);
          if (whole > 0) {
            hr = WriteSectorRun(fs, sectors[i], whole, src);
          }
          if (SUCCEEDED(hr)) {
            hr = HoldBuffer(st);
          }
          if (SUCCEEDED(hr)) {
            const uint32_t part = static_cast<uint32_t>(bytes % st->unit);
            uint8_t* tail = st->cacheBuf.get();
            st->cacheSector = kNotLoaded;
            memcpy(tail, src + uint64_t{whole} * st->unit, part);
            memset(tail + part, 0, st->unit - part);
            if (st->prevDirty && whole == 0 && got == 1) {
              st->cacheDirty = true;  // beside the unit it follows
            } else {
              hr = WriteSector(fs, sectors[i] + whole, tail, kKindStream);
            }
          }
        }
        if (FAILED(hr)) {
          break;
        }
        st->cacheSector = sectors[i + run - 1];
        st->cacheOffset = lastOffset;
        src += bytes;
        left -= bytes;
        written += static_cast<uint32_t>(bytes);
        st->position += bytes;
        st->size = st->position;
        Stamp(entry, st->size);
        i += run;
      }
      if (FAILED(hr)) {
        (void)DropUnwritten(st, entry, chainEnd, sectors, i, got);
      }
    }
  }
  if (FAILED(hr)) {
    // What the write told done stays: the unit it filled goes where it lies.
    if (st->prevDirty && st->prevBuf) {
      (void)WriteSector(fs, st->prevSector, st->prevBuf.get(), kKindStream);
    }
    ForgetBuffer(st);  // what the medium holds of it is not known
  }
  if (FAILED(hr) && saved.taken) {
    Restore(st, saved, entry);
    return hr;
  }
  HRESULT fin = Finish(st, true, entry);
  if (FAILED(fin) && Undoable(st, saved)) {
    Restore(st, saved);
    return fin;
  }
  if (done != nullptr) {
    *done = written;
  }
  return FAILED(hr) ? hr : fin;
}

bool StreamSizeFits(const FileStore* fs, uint64_t size) {
  return size <= (uint64_t{fs->medium.slotCount} + 1) * fs->sectorSize;
}

void HoldMiniSectors(FileStore* fs, bool on) {
  DirectoryCopy& c = fs->dirCopy;
  c.holdMini = on;
  if (!on && c.miniBytes != 0) {
    c.mini.clear();
    c.miniBytes = 0;
  }
}

namespace {

// Sets the size within the stream's kind of chain. After a move (moved) a
// failure leaves the entry unsettled, for the caller to put back.
HRESULT Resize(StreamState* st, uint64_t s, bool moved) {
  FileStore* fs = Fs(st);
  ForgetBuffer(st);
  uint8_t entry[kXEntrySize];
  HRESULT hr = CopyEntry(fs, st->entryId, entry);
  if (FAILED(hr)) {
    return hr;
  }
  if (s == st->size) {
    // A move that already left the stream at its new size still has its
    // entry and old chain to settle.
    if (!moved) {
      return S_OK;
    }
    Stamp(entry, s);
    return Finish(st, true, entry);
  }
  uint64_t rounded = RoundUp(st->size, st->unit);
  if (s > st->size && s <= rounded) {
    // Room in the last unit: what lies there past the old end is cleared.
    hr = ZeroTail(st, st->size, s);
    st->size = s;
    Stamp(entry, s);
    HRESULT fin = Finish(st, true, entry);
    return FAILED(hr) ? hr : fin;
  }
  if (s < st->size) {
    // The smaller entry and the freed tail go in one commit, so the
    // medium never holds an entry longer than its chain.
    uint32_t start = GetU32(entry + kXEntStartSector);
    uint32_t freeFrom = start;
    uint32_t t = kEndOfChain;
    if (s > 0) {
      uint64_t so = 0;
      hr = MapOffset(st, s - 1, false, &t, &so);
      if (SUCCEEDED(hr)) {
        hr = Next(fs, st->mini, t, &freeFrom);
      }
    } else {
      PutU32(entry + kXEntStartSector, kEndOfChain);
    }
    if (FAILED(hr)) {
      return hr;
    }
    st->size = s;
    Stamp(entry, s);
    IndexTruncate(st, RoundUp(s, st->unit) / st->unit);
    hr = SetChildEntry(fs, ParentTree(st), st->entryId, entry);
    if (SUCCEEDED(hr) && t <= kMaxRegSect) {
      hr = Link(fs, st->mini, t, kEndOfChain);
    }
    if (SUCCEEDED(hr) && freeFrom <= kMaxRegSect) {
      hr = FreeChain(fs, freeFrom, st->mini);
    }
    st->cacheSector = kNotLoaded;
    HRESULT fin = Finish(st, false, entry);
    return FAILED(hr) ? hr : fin;
  }
  // Growth by whole units, all of them cleared.
  hr = ZeroTail(st, st->size, rounded);
  uint32_t last = kEndOfChain;
  if (SUCCEEDED(hr) && st->size > 0) {
    uint64_t so = 0;
    hr = MapOffset(st, st->size - 1, true, &last, &so);
  }
  if (FAILED(hr)) {
    return hr;
  }
  const uint64_t before = st->size;
  const uint32_t lastBefore = last;
  uint32_t firstNew = kEndOfChain;
  st->size = rounded;
  SectorBuf zeros;
  uint32_t zeroBytes = static_cast<uint32_t>(std::min<uint64_t>(RoundUp(s - rounded, st->unit), kMaxRunBytes));
  if (!st->mini && SUCCEEDED(hr)) {
    zeros = NewBuf(zeroBytes);
    hr = zeros ? S_OK : CF_E_NOMEMORY;
  }
  uint32_t runStart = 0;
  uint32_t runLen = 0;
  auto flushRun = [&]() -> HRESULT {
    HRESULT w = runLen > 0 ? WriteSectorRun(fs, runStart, runLen, zeros.get()) : S_OK;
    runLen = 0;
    return w;
  };
  while (SUCCEEDED(hr) && st->size < s) {
    uint32_t n = 0;
    uint64_t unitIndex = st->size / st->unit;
    if (st->mini) {
      hr = MiniFatAllocate(fs, &n);
      if (SUCCEEDED(hr)) {
        hr = WriteMiniSector(fs, n, nullptr);
      }
    } else {
      // A size set in one step is one run of sectors where the file has one.
      hr = FatAllocate(fs, &n, (s - st->size + st->unit - 1) / st->unit,
                       firstNew == kEndOfChain ? Placement::kNewRun : Placement::kRun);
      if (SUCCEEDED(hr)) {
        if (runLen > 0 && (n != runStart + runLen || (runLen + 1) * uint64_t{st->unit} > zeroBytes)) {
          hr = flushRun();
        }
        if (runLen == 0) {
          runStart = n;
        }
        ++runLen;
      }
    }
    if (SUCCEEDED(hr)) {
      hr = Link(fs, st->mini, last, n);
    }
    if (FAILED(hr)) {
      break;
    }
    IndexAppend(st, unitIndex, n);
    if (GetU32(entry + kXEntStartSector) == kEndOfChain) {
      PutU32(entry + kXEntStartSector, n);
    }
    if (firstNew == kEndOfChain) {
      firstNew = n;
    }
    st->cacheSector = n;
    st->cacheOffset = st->size;
    st->size += std::min<uint64_t>(st->unit, s - st->size);
    last = n;
  }
  if (SUCCEEDED(hr)) {
    hr = flushRun();
  }
  if (FAILED(hr)) {
    // A growth that failed keeps none of its units: those whose zeros were
    // never written would show old bytes, or lie past the medium's end.
    if (lastBefore != kEndOfChain) {
      (void)Link(fs, st->mini, lastBefore, kEndOfChain);
    } else {
      PutU32(entry + kXEntStartSector, kEndOfChain);
    }
    if (firstNew <= kMaxRegSect) {
      (void)FreeChain(fs, firstNew, st->mini);
    }
    st->size = before;
    st->cacheSector = kNotLoaded;
    IndexTruncate(st, RoundUp(before, st->unit) / st->unit);
    if (!moved) {
      (void)Finish(st, true, entry);
    }
    return hr;
  }
  Stamp(entry, st->size);
  return Finish(st, true, entry);
}

}  // namespace

HRESULT StreamSetSize(StreamState* st, uint64_t s, bool keepKind) {
  FileStore* fs = Fs(st);
  HRESULT settled = StreamSettle(st);
  if (FAILED(settled)) {
    return settled;
  }
  const uint32_t cutoff = MiniCutoff(fs);
  const bool toMini = !st->mini && s <= cutoff;
  if (keepKind || !(toMini || (st->mini && s > cutoff))) {
    return Resize(st, s, false);
  }
  // Across the cutoff: the bytes kept move to the other kind of chain,
  // and a failure anywhere puts the stream back on its old one.
  Saved saved;
  HRESULT hr = CheckRoomFor(fs, toMini, s);
  if (SUCCEEDED(hr)) {
    hr = Save(st, &saved);
  }
  if (FAILED(hr)) {
    return hr;
  }
  hr = MoveStream(st, toMini, std::min(st->size, s));
  if (SUCCEEDED(hr)) {
    hr = Resize(st, s, true);
  }
  if (FAILED(hr) && Undoable(st, saved)) {
    Restore(st, saved);
  }
  return hr;
}

namespace {

HRESULT WriteAll(StreamState* st, const void* data, uint32_t count) {
  uint32_t put = 0;
  HRESULT hr = count > 0 ? StreamWrite(st, data, count, &put) : S_OK;
  return SUCCEEDED(hr) && put != count ? CF_E_WRITE : hr;
}

// A part its source hands over a piece at a time, through one buffer.
HRESULT WriteFromSource(StreamState* st, const ContentPart& part) {
  constexpr uint32_t kPiece = 64 * 1024;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[std::min(kPiece, part.count)]);
  if (!buffer) {
    return CF_E_NOMEMORY;
  }
  HRESULT hr = S_OK;
  for (uint32_t done = 0; SUCCEEDED(hr) && done < part.count;) {
    const uint32_t n = std::min(kPiece, part.count - done);
    hr = part.source->Fill(buffer.get(), n);
    if (SUCCEEDED(hr)) {
      hr = WriteAll(st, buffer.get(), n);
    }
    done += n;
  }
  return hr;
}

}  // namespace

HRESULT StreamReplace(StreamState* st, const ContentPart* parts, uint32_t partCount) {
  FileStore* fs = Fs(st);
  uint32_t count = 0;
  for (uint32_t i = 0; i < partCount; ++i) {
    count += parts[i].count;  // the caller keeps the sum within 32 bits
  }
  if (st->oldChain <= kMaxRegSect) {
    return E_UNEXPECTED;  // another replacement is still settling
  }
  const bool toMini = count <= MiniCutoff(fs);
  HRESULT hr = StreamFlushCache(st);
  ForgetBuffer(st);
  if (SUCCEEDED(hr)) {
    hr = CheckRoomFor(fs, toMini, count);
  }
  Saved saved;
  if (SUCCEEDED(hr)) {
    hr = Save(st, &saved);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The new chain is built while the entry, in memory only, names none; the
  // medium keeps the old entry until the new chain is complete.
  uint8_t entry[kXEntrySize];
  memcpy(entry, saved.entry, sizeof entry);
  PutU32(entry + kXEntStartSector, kEndOfChain);
  PutU64(entry + kXEntSize, 0);
  hr = SetChildEntry(fs, ParentTree(st), st->entryId, entry);
  if (FAILED(hr)) {
    return hr;
  }
  st->size = 0;
  st->mini = toMini;
  st->unit = st->mini ? fs->miniSectorSize : fs->sectorSize;
  st->position = 0;
  StreamDropCache(st);
  IndexClear(st);
  st->deferEntry = true;
  for (uint32_t i = 0; SUCCEEDED(hr) && i < partCount; ++i) {
    hr = parts[i].data == nullptr && parts[i].count > 0 ? WriteFromSource(st, parts[i])
                                                        : WriteAll(st, parts[i].data, parts[i].count);
  }
  st->deferEntry = false;
  if (SUCCEEDED(hr)) {
    hr = CopyEntry(fs, st->entryId, entry);
  }
  if (SUCCEEDED(hr)) {
    st->oldChain = GetU32(saved.entry + kXEntStartSector);
    st->oldChainMini = saved.mini;
    Stamp(entry, count);
    hr = Finish(st, true, entry);
  }
  // Until the entry reaches the medium, a failure puts back the old chain
  // and gives back what the new one took.
  if (FAILED(hr) && Undoable(st, saved)) {
    Restore(st, saved);
  }
  return hr;
}

namespace {

// Moves the first carry bytes of the stream to the other kind of chain. The
// new chain is written first; the entry reaches the medium, and the old
// chain is freed, only when the calling operation ends with the stream's
// final size. A failure leaves the rest to the caller's Restore.
HRESULT MoveStream(StreamState* st, bool toMini, uint64_t carry) {
  FileStore* fs = Fs(st);
  const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(carry, MiniCutoff(fs)));
  SectorBuf buf = NewBuf(bytes == 0 ? 1 : bytes);
  if (!buf) {
    return CF_E_NOMEMORY;
  }
  const uint64_t saved = st->position;
  st->position = 0;
  uint32_t got = 0;
  HRESULT hr = StreamRead(st, buf.get(), bytes, &got);
  uint8_t entry[kXEntrySize];
  if (SUCCEEDED(hr)) {
    hr = got == bytes ? CopyEntry(fs, st->entryId, entry) : CF_E_CORRUPT;
  }
  if (FAILED(hr)) {
    st->position = saved;
    return hr;
  }
  const uint32_t oldStart = GetU32(entry + kXEntStartSector);
  const bool oldMini = st->mini;
  // Detach the old chain in memory only; the medium keeps the old entry
  // until the new chain is complete.
  PutU32(entry + kXEntStartSector, kEndOfChain);
  PutU64(entry + kXEntSize, 0);
  hr = SetChildEntry(Fs(st), ParentTree(st), st->entryId, entry);
  if (FAILED(hr)) {
    st->position = saved;
    return hr;
  }
  st->size = 0;
  st->mini = toMini;
  st->unit = toMini ? fs->miniSectorSize : fs->sectorSize;
  StreamDropCache(st);
  IndexClear(st);
  st->position = 0;
  uint32_t put = 0;
  st->deferEntry = true;
  hr = StreamWrite(st, buf.get(), got, &put);
  st->deferEntry = false;
  if (SUCCEEDED(hr) && put != got) {
    hr = CF_E_WRITE;
  }
  if (SUCCEEDED(hr) && st->oldChain > kMaxRegSect) {
    st->oldChain = oldStart;
    st->oldChainMini = oldMini;
  }
  st->position = saved;
  return hr;
}

}  // namespace

}  // namespace cfengine
