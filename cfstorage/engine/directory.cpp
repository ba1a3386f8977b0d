// The directory: the cache of directory sectors with its free-entry list,
// the entries themselves, and the child tree of a storage over them.
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "engine/engine.h"

namespace cfengine {

using namespace cfformat;

namespace {

// Up to the name's end (at most fieldUnits units); what follows in out is
// zero. A damaged entry may fill its whole name field: the text still ends.
void ReadName(const uint8_t* entry, char16_t out[kNameBufUnits], uint32_t fieldUnits = kNameBufUnits) {
  const uint32_t limit = fieldUnits < kNameBufUnits - 1 ? fieldUnits : kNameBufUnits - 1;
  uint32_t k = 0;
  for (; k < limit; ++k) {
    out[k] = static_cast<char16_t>(GetU16(entry + kXEntName + 2 * k));
    if (out[k] == 0) {
      break;
    }
  }
  memset(out + k, 0, (kNameBufUnits - k) * sizeof(char16_t));
}

// A directory sector read from the medium into the cache: its entries as
// they are, the bytes after the last entry zero (as every write leaves them).
void CacheSector(const FileStore* fs, const uint8_t* disk, uint8_t* mem) {
  const uint32_t used = fs->entriesPerSector * DiskStep(fs);
  memcpy(mem, disk, used);
  memset(mem + used, 0, fs->sectorSize - used);
}

// A cached entry cleared (free, no links).
void ClearCached(const FileStore* fs, uint8_t* e) {
  uint8_t wide[kXEntrySize];
  ClearedEntry(wide);
  NarrowEntry(fs->extended, wide, e);
}

HRESULT PushItem(FileStore* fs, uint32_t sector) {
  try {
    DirItem item;
    item.sector = sector;
    fs->dir.items.push_back(std::move(item));
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  return S_OK;
}

HRESULT AddFree(FileStore* fs, uint32_t id) {
  try {
    fs->dir.freeEntries.push_back(id);
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  return S_OK;
}

// Directory sectors that follow one another on the medium are read together,
// this many at most.
constexpr uint32_t kDirRun = 64;
// The largest directory the open keeps a copy of (see DirectoryCopy): a
// container's most entries take 8 MiB.
constexpr uint64_t kDirectoryCopyBound = 16u << 20;

// Clean directory sectors beyond this many bytes are dropped (see
// TrimDirectory): a directory of tens of thousands of streams, walked whole
// by a look-up of each or an enumeration, is then not all held at once.
constexpr uint64_t kDirCacheBytes = 2ull << 20;
std::atomic<uint64_t> g_dirCacheBound{kDirCacheBytes};

uint64_t DirBound(const FileStore* fs) { return std::max(g_dirCacheBound.load(), fs->dir.bound); }

// Item index and the unloaded items after it whose sectors follow its own on
// the medium, read with one call.
HRESULT LoadItem(FileStore* fs, uint32_t index) {
  if (fs->dir.items[index].buf) {
    return S_OK;
  }
  fs->dir.ForgetAlone();
  // Once sectors were dropped, no more are read ahead than the bound has
  // room for.
  // A walk that goes from sector to sector at random (a tree of random
  // names) reads only what it asks for: a run read ahead would be dropped
  // unused and push out what the walk comes back to.
  uint32_t most = kDirRun;
  if (fs->dir.trimmed) {
    const uint64_t room = (DirBound(fs) - std::min(DirBound(fs), fs->dir.loadedBytes)) / fs->sectorSize;
    most = index == fs->dir.runEnd ? static_cast<uint32_t>(std::clamp<uint64_t>(room, 1, kDirRun)) : 1;
  }
  uint32_t run = 1;
  while (run < most && index + run < fs->dir.items.size() && !fs->dir.items[index + run].buf &&
         fs->dir.items[index + run].sector == fs->dir.items[index].sector + run) {
    ++run;
  }
  std::unique_ptr<uint8_t[]> disk(new (std::nothrow) uint8_t[size_t{run} * fs->sectorSize]);
  if (!disk) {
    return CF_E_NOMEMORY;
  }
  HRESULT hr = ReadSectorRun(fs, fs->dir.items[index].sector, run, disk.get());
  if (FAILED(hr) && run > 1) {
    run = 1;  // the run reaches past the medium's end: that is the first sector's failure alone
    hr = ReadSector(fs, fs->dir.items[index].sector, disk.get());
  }
  if (FAILED(hr)) {
    return hr;
  }
  fs->dir.runEnd = index + run;
  for (uint32_t r = 0; r < run; ++r) {
    DirItem& item = fs->dir.items[index + r];
    // Every byte is set by the copy.
    SectorBuf buf(new (std::nothrow) uint8_t[fs->sectorSize]);
    if (!buf) {
      return CF_E_NOMEMORY;
    }
    CacheSector(fs, disk.get() + size_t{r} * fs->sectorSize, buf.get());
    item.buf = std::move(buf);
    fs->dir.loadedBytes += fs->sectorSize;
    for (uint32_t i = 0; i < fs->entriesPerSector; ++i) {
      if (!fs->dir.freeListed && item.buf[i * DiskStep(fs) + DiskAt(fs, kXEntType)] == kTypeFree) {
        hr = AddFree(fs, (index + r) * fs->entriesPerSector + i);
        if (FAILED(hr)) {
          return hr;
        }
      }
    }
  }
  return S_OK;
}

// Records that storage holds entry id; CF_E_CORRUPT when another does.
HRESULT ClaimEntry(FileStore* fs, uint32_t id, uint32_t storage) {
  std::vector<uint32_t>& owner = fs->dir.owner;
  try {
    if (owner.size() <= id) {
      owner.resize(std::max<size_t>(size_t{id} + 1, EntryCount(fs)), kNoStream);
    }
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  if (owner[id] != kNoStream && owner[id] != storage) {
    return CF_E_CORRUPT;
  }
  owner[id] = storage;
  return S_OK;
}

void ReleaseEntry(FileStore* fs, uint32_t id) {
  if (id < fs->dir.owner.size()) {
    fs->dir.owner[id] = kNoStream;
  }
}

int TreeCompare(void* user, const void* nodeKey, const void* sought) {
  return CompareEntryName(static_cast<const uint8_t*>(nodeKey) + kXEntName, static_cast<const char16_t*>(sought),
                          NameFieldUnits(static_cast<ChildTree*>(user)->fs));
}

HRESULT TreeLoad(void* user, uint32_t id, uint32_t* left, uint32_t* right, int* red, const void** key) {
  ChildTree* ct = static_cast<ChildTree*>(user);
  if (id == 0 || id >= EntryCount(ct->fs)) {
    return CF_E_CORRUPT;
  }
  uint8_t* e = nullptr;
  HRESULT hr = GetEntry(ct->fs, id, &e);
  if (FAILED(hr)) {
    return hr;
  }
  const FileStore* fs = ct->fs;
  uint8_t type = e[DiskAt(fs, kXEntType)];
  if (type == kTypeFree || type == kTypeRoot) {
    return CF_E_CORRUPT;  // a free entry or a second root inside a tree
  }
  hr = ClaimEntry(ct->fs, id, ct->entryId);
  if (FAILED(hr)) {
    return hr;
  }
  *left = GetU32(e + DiskAt(fs, kXEntLeft));
  *right = GetU32(e + DiskAt(fs, kXEntRight));
  *red = e[DiskAt(fs, kXEntColour)] == kColourRed ? 1 : 0;
  *key = e;
  return S_OK;
}

uint32_t LinksAt(const FileStore* fs, uint32_t slot) { return slot * DiskStep(fs) + DiskAt(fs, kXEntColour); }

// Before a tree change touches an entry's links: a clean sector starts a
// record, and each entry joins it with its links as committed.
void KeepCommitted(FileStore* fs, uint32_t id) {
  DirItem& item = fs->dir.items[id / fs->entriesPerSector];
  if (!item.dirty && !item.fresh && item.buf) {
    item.committed.reset();
    item.committed.kept = true;
  }
  if (!item.committed) {
    return;
  }
  const uint32_t slot = id % fs->entriesPerSector;
  for (const CommittedLinks& l : item.committed.links) {
    if (l.slot == slot) {
      return;  // the first change's links stay
    }
  }
  CommittedLinks l;
  l.slot = slot;
  memcpy(l.bytes, item.buf.get() + LinksAt(fs, slot), CommittedLinks::kBytes);
  try {
    item.committed.links.push_back(l);
  } catch (...) {
    item.committed.reset();  // the sector counts as changed
  }
}

HRESULT TreeStore(void* user, uint32_t id, uint32_t left, uint32_t right, int red) {
  ChildTree* ct = static_cast<ChildTree*>(user);
  uint8_t* e = nullptr;
  if (id == kNoStream) {
    HRESULT hr = GetEntry(ct->fs, ct->entryId, &e);
    if (FAILED(hr)) {
      return hr;
    }
    if (GetU32(e + DiskAt(ct->fs, kXEntChild)) == left) {
      return S_OK;
    }
    KeepCommitted(ct->fs, ct->entryId);
    PutU32(e + DiskAt(ct->fs, kXEntChild), left);
    return MarkLinksDirty(ct->fs, ct->entryId);
  }
  HRESULT hr = GetEntry(ct->fs, id, &e);
  if (FAILED(hr)) {
    return hr;
  }
  const FileStore* fs = ct->fs;
  const uint8_t colour = red != 0 ? kColourRed : kColourBlack;
  // A node the tree touched but left as it was costs its sector no write.
  if (GetU32(e + DiskAt(fs, kXEntLeft)) == left && GetU32(e + DiskAt(fs, kXEntRight)) == right &&
      e[DiskAt(fs, kXEntColour)] == colour) {
    return S_OK;
  }
  KeepCommitted(ct->fs, id);
  PutU32(e + DiskAt(fs, kXEntLeft), left);
  PutU32(e + DiskAt(fs, kXEntRight), right);
  e[DiskAt(fs, kXEntColour)] = colour;
  return MarkLinksDirty(ct->fs, id);
}

void TreeNodeHint(void* user, const void* nodeKey, TreeHint* out) {
  EntryNameHint(static_cast<const uint8_t*>(nodeKey) + kXEntName, out, NameFieldUnits(static_cast<ChildTree*>(user)->fs));
}

void TreeSoughtHint(const void* sought, TreeHint* out) { NameHint(static_cast<const char16_t*>(sought), out); }

constexpr TreeOps kTreeOps = {TreeCompare, TreeLoad, TreeStore, TreeNodeHint, TreeSoughtHint};

// Copies content (wide) over a cached entry, keeping the fields the tree owns.
void CopyKeepingLinks(const FileStore* fs, uint8_t* entry, const uint8_t* content, bool keepSiblings) {
  uint8_t wide[kXEntrySize];
  memcpy(wide, content, kXEntrySize);
  if (keepSiblings) {
    wide[kXEntColour] = entry[DiskAt(fs, kXEntColour)];
    memcpy(wide + kXEntLeft, entry + DiskAt(fs, kXEntLeft), 8);
  }
  memcpy(wide + kXEntChild, entry + DiskAt(fs, kXEntChild), 4);
  NarrowEntry(fs->extended, wide, entry);
}

}  // namespace

// A standard entry keeps its 64-byte name field and its 64 bytes of fields;
// the rest of the wide entry is zero.
void WidenEntry(bool extended, const uint8_t* disk, uint8_t* mem) {
  if (extended) {
    memcpy(mem, disk, kXEntrySize);
    return;
  }
  memset(mem, 0, kXEntrySize);
  memcpy(mem, disk, kEntNameBytes);
  memcpy(mem + kXEntNameLength, disk + kEntNameLength, kEntrySize - kEntNameLength);
}

uint32_t DiskStep(const FileStore* fs) { return fs->extended ? kXEntrySize : kEntrySize; }

uint32_t DiskAt(const FileStore* fs, uint32_t wide) {
  return fs->extended || wide < kXEntNameLength ? wide : wide - kXEntShift;
}

void NarrowEntry(bool extended, const uint8_t* mem, uint8_t* disk) {
  if (extended) {
    memcpy(disk, mem, kXEntrySize);
    return;
  }
  memcpy(disk, mem, kEntNameBytes);
  memcpy(disk + kEntNameLength, mem + kXEntNameLength, kEntrySize - kEntNameLength);
}

uint32_t NameFieldUnits(const FileStore* fs) { return fs->extended ? kNameBufUnits : kEntNameBytes / 2; }

void CachedEntryName(const FileStore* fs, const uint8_t* entry, char16_t out[kNameBufUnits]) {
  ReadName(entry, out, NameFieldUnits(fs));
}

HRESULT RefreshDirectorySector(FileStore* fs, uint32_t sector) {
  fs->dir.ForgetAlone();
  bool indexed = false;
  for (const DirItem& item : fs->dir.items) {
    indexed = indexed || item.sector == sector;
  }
  if (indexed) {
    NameIndexOff(fs);  // the names there may be others now
  }
  for (DirItem& item : fs->dir.items) {
    if (item.sector != sector || !item.buf) {
      continue;
    }
    SectorBuf disk = NewBuf(fs->sectorSize);
    if (!disk) {
      return CF_E_NOMEMORY;
    }
    HRESULT hr = ReadSector(fs, sector, disk.get());
    if (FAILED(hr)) {
      return hr;
    }
    // In place: tree nodes point into the buffer.
    CacheSector(fs, disk.get(), item.buf.get());
    item.committed.reset();  // no longer what the medium holds
  }
  return S_OK;
}

HRESULT LoadDirectoryChain(FileStore* fs) {
  fs->dir = DirCache();
  uint32_t s = HeaderU32(fs, kHdrFirstDirSector);
  if (s > kMaxRegSect) {
    return CF_E_BADHEADER;
  }
  HRESULT hr = S_OK;
  while (s != kEndOfChain) {
    if (fs->dir.items.size() >= fs->medium.slotCount) {
      hr = CF_E_CORRUPT;  // longer than the medium: a loop
      break;
    }
    hr = PushItem(fs, s);
    if (FAILED(hr)) {
      break;
    }
    uint32_t next = 0;
    hr = FatNext(fs, s, &next);
    if (FAILED(hr)) {
      break;
    }
    if (IsCorruptLink(next)) {
      hr = CF_E_CORRUPT;
      break;
    }
    if (next == kFreeSect) {
      hr = E_NOTFOUND;
      break;
    }
    s = next;
  }
  if (SUCCEEDED(hr)) {
    hr = LoadItem(fs, 0);
  }
  if (FAILED(hr)) {
    fs->dir = DirCache();
  }
  return hr;
}

uint32_t EntryCount(const FileStore* fs) {
  uint64_t n = uint64_t{fs->dir.items.size()} * fs->entriesPerSector;
  return n > kMaxRegSect ? kMaxRegSect : static_cast<uint32_t>(n);
}

HRESULT GetEntry(FileStore* fs, uint32_t id, uint8_t** entry) {
  uint32_t index = id / fs->entriesPerSector;
  if (index >= fs->dir.items.size()) {
    return CF_E_INVALIDARG;
  }
  HRESULT hr = LoadItem(fs, index);
  if (FAILED(hr)) {
    return hr;
  }
  *entry = fs->dir.items[index].buf.get() + (id % fs->entriesPerSector) * DiskStep(fs);
  return S_OK;
}

HRESULT PeekEntry(FileStore* fs, uint32_t id, const uint8_t** entry) {
  DirCache& d = fs->dir;
  const uint32_t index = id / fs->entriesPerSector;
  if (index >= d.items.size()) {
    return CF_E_INVALIDARG;
  }
  // A sector loaded lists its free entries when the open did not.
  if (d.items[index].buf || !d.freeListed) {
    uint8_t* e = nullptr;
    HRESULT hr = GetEntry(fs, id, &e);
    *entry = e;
    return hr;
  }
  const int slot = id == 0 ? 1 : 0;
  if (d.aloneId[slot] != id) {
    d.aloneId[slot] = kNotLoaded;
    HRESULT hr = ReadSectorPart(fs, d.items[index].sector, (id % fs->entriesPerSector) * DiskStep(fs), DiskStep(fs),
                                d.alone[slot]);
    if (FAILED(hr)) {
      return hr;
    }
    d.aloneId[slot] = id;
  }
  *entry = d.alone[slot];
  return S_OK;
}

HRESULT CopyEntry(FileStore* fs, uint32_t id, uint8_t out[kXEntrySize]) {
  const uint8_t* e = nullptr;
  HRESULT hr = PeekEntry(fs, id, &e);
  if (SUCCEEDED(hr)) {
    WidenEntry(fs->extended, e, out);
  }
  return hr;
}

HRESULT MarkEntryDirty(FileStore* fs, uint32_t id) {
  uint32_t index = id / fs->entriesPerSector;
  if (index >= fs->dir.items.size()) {
    return CF_E_INVALIDARG;
  }
  // More than links may have changed: the record no longer tells.
  fs->dir.items[index].committed.reset();
  return MarkLinksDirty(fs, id);
}

HRESULT MarkLinksDirty(FileStore* fs, uint32_t id) {
  uint32_t index = id / fs->entriesPerSector;
  if (index >= fs->dir.items.size()) {
    return CF_E_INVALIDARG;
  }
  DirItem& item = fs->dir.items[index];
  if (!item.dirty) {
    item.dirty = true;
    item.nextDirty = fs->dir.dirtyHead;
    fs->dir.dirtyHead = static_cast<int32_t>(index);
  }
  // The first change takes what the open mended along.
  std::vector<uint32_t> mended = std::move(fs->dir.mended);
  fs->dir.mended.clear();
  for (uint32_t i : mended) {
    DirItem& m = fs->dir.items[i];
    if (!m.dirty) {
      m.dirty = true;
      m.nextDirty = fs->dir.dirtyHead;
      fs->dir.dirtyHead = static_cast<int32_t>(i);
    }
  }
  return S_OK;
}

namespace {

constexpr uint32_t kLinkFields[3] = {kXEntLeft, kXEntRight, kXEntChild};

// Changed directory sectors that still lie where a header names them move
// to new sectors; the chain (and the header, for the first) names those.
// Where the commit's moves take a run, new sectors the directory grew by
// join it too.
HRESULT MoveDirectorySectors(FileStore* fs, const std::vector<int32_t>& order, bool freshToo) {
  DirCache& d = fs->dir;
  for (int32_t i : order) {
    DirItem& item = d.items[i];
    if (item.fresh && !freshToo) {
      continue;
    }
    uint32_t n = 0;
    HRESULT hr = MoveChainSector(fs, item.sector, &n);
    if (SUCCEEDED(hr) && i == 0) {
      hr = SetHeaderU32(fs, kHdrFirstDirSector, n);
    } else if (SUCCEEDED(hr)) {
      hr = FatSet(fs, d.items[i - 1].sector, n);
    }
    if (FAILED(hr)) {
      return hr;
    }
    item.sector = n;
    item.fresh = true;
  }
  return S_OK;
}

// A sector changed and changed back (a node a rename took out of its tree
// and put back, a colour flipped twice) holds what the last commit left
// there: it stays where the header names it, neither moved nor written.
void DropUnchanged(FileStore* fs, std::vector<int32_t>* order) {
  size_t kept = 0;
  for (int32_t i : *order) {
    const DirItem& item = fs->dir.items[i];
    bool changed = item.fresh || !item.committed;
    for (size_t k = 0; !changed && k < item.committed.links.size(); ++k) {
      const CommittedLinks& l = item.committed.links[k];
      changed = memcmp(item.buf.get() + LinksAt(fs, l.slot), l.bytes, CommittedLinks::kBytes) != 0;
    }
    if (changed) {
      (*order)[kept++] = i;
    }
  }
  order->resize(kept);
}

}  // namespace

HRESULT Commit(FileStore* fs) {
  DirCache& d = fs->dir;
  if (fs->deferFlush) {
    return S_OK;
  }
  // Mini stream data goes where no committed entry names it: the sectors
  // held in the mini FAT are not given out again before it is safe. Where
  // the commit's moves take a run of sectors, the changed sector of the
  // mini stream moves into it too, and the commit writes one place beside
  // the header.
  // So does the last changed unit of each open regular stream.
  StreamState* ms = &fs->miniStream;
  const bool joins = !fs->copy && fs->sectorSize >= 4096;
  std::vector<StreamState*>& tails = d.tails;
  tails.clear();
  HRESULT hr = OpenStreamStates(fs, &tails);
  if (FAILED(hr)) {
    return hr;
  }
  tails.erase(std::remove_if(tails.begin(), tails.end(), [](const StreamState* st) { return !StreamTailWaits(st); }),
              tails.end());
  for (size_t i = 0; i < tails.size() && !joins; ++i) {
    if (FAILED(hr = StreamSettle(tails[i]))) {
      return hr;
    }
  }
  if (!joins) {
    tails.clear();
  }
  const bool pending = d.dirtyHead >= 0 || TablesPending(fs) || fs->headerDirty || !tails.empty();
  const bool moveMini = pending && joins && ms->cacheDirty && ms->cacheBuf && ms->cacheSector <= kMaxRegSect;
  hr = moveMini ? S_OK : StreamFlushCache(ms);
  if (FAILED(hr)) {
    return hr;
  }
  if (!pending) {
    return S_OK;
  }
  std::vector<int32_t>& order = d.order;
  std::vector<int32_t>& changed = d.changed;  // with the ones DropUnchanged took out
  std::vector<CommitWrite>& writes = d.writes;
  writes.clear();
  std::vector<WaitingUnit>& units = d.units;
  units.clear();
  try {
    auto collect = [&] {
      order.clear();
      for (int32_t i = d.dirtyHead; i >= 0; i = d.items[i].nextDirty) {
        order.push_back(i);
      }
      std::sort(order.begin(), order.end());
      changed = order;
      if (!fs->copy) {
        DropUnchanged(fs, &order);
      }
    };
    collect();
    // One allocation for what a commit of an entry or two writes.
    writes.reserve(order.size() + 16);
    uint64_t moves = 0;
    for (int32_t i : order) {
      moves += d.items[i].fresh && !joins ? 0 : 1;
    }
    // The units that wait for the commit: the mini stream's, and each open
    // stream's (the one a small write filled before the one it ended in).
    if (moveMini) {
      units.push_back({ms, ms->cacheOffset, &ms->cacheSector, &ms->cacheBuf, &ms->cacheDirty});
    }
    for (StreamState* st : tails) {
      if (st->prevDirty && st->prevBuf) {
        units.push_back({st, st->prevOffset, &st->prevSector, &st->prevBuf, &st->prevDirty});
      }
      if (st->cacheDirty && st->cacheBuf && st->cacheSector <= kMaxRegSect) {
        units.push_back({st, st->cacheOffset, &st->cacheSector, &st->cacheBuf, &st->cacheDirty});
      }
    }
    std::vector<uint32_t>& linked = d.linked;
    linked.clear();
    for (int32_t i : order) {
      if (!d.items[i].fresh || joins) {
        linked.push_back(d.items[i].sector);
        linked.push_back(i > 0 ? d.items[i - 1].sector : kEndOfChain);
      }
    }
    for (const WaitingUnit& u : units) {
      // A first unit is named by its entry: the mini stream's by the root
      // entry, whose sector may be to move already.
      const bool named = u.st == ms ? u.offset == 0 && !d.items.empty() && !d.items[0].dirty : u.offset < u.st->unit;
      moves += named ? 2 : 1;
      linked.push_back(*u.sector);
      linked.push_back(kEndOfChain);
      hr = SUCCEEDED(hr) ? StreamUnitBefore(u.st, u.offset, &linked.back()) : hr;
    }
    if (SUCCEEDED(hr)) {
      hr = PlanMoves(fs, moves, linked);
    }
    bool entriesChanged = false;
    for (size_t i = 0; i < units.size() && SUCCEEDED(hr); ++i) {
      hr = MoveStreamUnit(units[i].st, units[i].offset, units[i].sector, &entriesChanged);
    }
    if (SUCCEEDED(hr) && entriesChanged) {
      collect();
    }
    if (SUCCEEDED(hr) && !fs->copy) {
      hr = MoveDirectorySectors(fs, order, joins);
    }
    if (SUCCEEDED(hr)) {
      hr = MoveTables(fs);
    }
    EndMoves(fs);
    for (int32_t i : order) {
      if (SUCCEEDED(hr)) {
        hr = LoadItem(fs, static_cast<uint32_t>(i));
      }
      // The cache holds the sector as the medium does.
      if (SUCCEEDED(hr)) {
        writes.push_back({d.items[i].sector, d.items[i].buf.get()});
      }
    }
    if (SUCCEEDED(hr)) {
      hr = ListTableWrites(fs, &writes);
    }
    for (size_t i = 0; i < units.size() && SUCCEEDED(hr); ++i) {
      writes.push_back({*units[i].sector, units[i].buf->get()});
    }
  } catch (...) {
    hr = CF_E_NOMEMORY;
  }
  // Everything the new header names is written and on the disk before the
  // header: a crash on either side of its write leaves one whole file.
  if (SUCCEEDED(hr)) {
    hr = WriteInOrder(fs, writes);
  }
  for (size_t i = 0; i < units.size() && SUCCEEDED(hr); ++i) {
    *units[i].dirty = false;
  }
  if (SUCCEEDED(hr) && !fs->copy) {
    hr = SyncMedium(fs);
  }
  if (FAILED(hr)) {
    return hr;  // all stays changed for the next commit
  }
  // The header written last is on the disk now: what was freed before it
  // was written is named by no header the disk holds.
  ReleaseHeld(fs);
  hr = WriteSector(fs, 0xFFFFFFFFu, fs->header, kKindHeader);
  if (FAILED(hr)) {
    return hr;
  }
  fs->headerDirty = false;
  fs->lastCommitSectors = static_cast<uint32_t>(writes.size());
  TablesCommitted(fs);
  for (int32_t i : changed) {
    d.items[i].committed.reset();
    d.items[i].dirty = false;
    d.items[i].fresh = false;
    d.items[i].nextDirty = -1;
  }
  d.dirtyHead = -1;
  return S_OK;
}

void ClearedEntry(uint8_t out[kXEntrySize]) {
  memset(out, 0, kXEntrySize);
  PutU32(out + kXEntLeft, kNoStream);
  PutU32(out + kXEntRight, kNoStream);
  PutU32(out + kXEntChild, kNoStream);
}

void BuildEntry(uint8_t out[kXEntrySize], const char16_t* name, uint8_t type) {
  ClearedEntry(out);
  uint32_t units = 0;
  while (units < kXEntMaxNameUnits && name[units] != 0) {
    PutU16(out + kXEntName + 2 * units, static_cast<uint16_t>(name[units]));
    ++units;
  }
  PutU16(out + kXEntNameLength, static_cast<uint16_t>((units + 1) * 2));
  out[kXEntType] = type;
  out[kXEntColour] = kColourRed;
  WQFileTime now = 0;
  Now(&now);
  PutU64(out + kXEntCreationTime, now);
  PutU64(out + kXEntModificationTime, now);
  PutU32(out + kXEntStartSector, kEndOfChain);
}

HRESULT GetFreeEntry(FileStore* fs, uint32_t* id) {
  DirCache& d = fs->dir;
  for (size_t i = d.items.size(); !d.freeListed && d.freeEntries.empty() && i > 0; --i) {
    HRESULT hr = LoadItem(fs, static_cast<uint32_t>(i - 1));
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (!d.freeEntries.empty()) {
    *id = d.freeEntries.front();
    return S_OK;
  }
  if ((d.items.size() + 1) * uint64_t{fs->entriesPerSector} > kMaxRegSect) {
    return CF_E_SECTOR_RANGE;
  }
  uint32_t sector = 0;
  HRESULT hr = FatAllocate(fs, &sector);
  if (FAILED(hr)) {
    return hr;
  }
  SectorBuf buf = NewBuf(fs->sectorSize);
  if (!buf) {
    return CF_E_NOMEMORY;
  }
  for (uint32_t i = 0; i < fs->entriesPerSector; ++i) {
    ClearCached(fs, buf.get() + i * DiskStep(fs));
  }
  hr = FatLink(fs, d.items.back().sector, sector);
  if (SUCCEEDED(hr) && fs->sectorSize != 512) {
    hr = SetHeaderU32(fs, kHdrDirSectorCount, HeaderU32(fs, kHdrDirSectorCount) + 1);
  }
  if (SUCCEEDED(hr)) {
    hr = PushItem(fs, sector);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // Loading the new item lists its entries as free. The next commit writes
  // it where it is: no header names it yet.
  uint32_t index = static_cast<uint32_t>(d.items.size() - 1);
  d.items[index].buf = std::move(buf);
  d.loadedBytes += fs->sectorSize;
  d.items[index].fresh = true;
  d.items[index].dirty = true;
  d.items[index].nextDirty = d.dirtyHead;
  d.dirtyHead = static_cast<int32_t>(index);
  for (uint32_t i = 0; i < fs->entriesPerSector; ++i) {
    hr = AddFree(fs, index * fs->entriesPerSector + i);
    if (FAILED(hr)) {
      return hr;
    }
  }
  *id = d.freeEntries.front();
  return S_OK;
}

namespace {

// A balanced tree over ids (sorted by name) from lo to hi; the nodes of its
// deepest level red, all others black, so every path has as many black nodes.
uint32_t BuildBalanced(FileStore* fs, const std::vector<uint32_t>& ids, size_t lo, size_t hi, uint32_t depth,
                       uint32_t height) {
  if (lo >= hi) {
    return kNoStream;
  }
  const size_t mid = lo + (hi - lo) / 2;
  uint8_t* e = nullptr;
  (void)GetEntry(fs, ids[mid], &e);  // loaded by the walk
  PutU32(e + DiskAt(fs, kXEntLeft), BuildBalanced(fs, ids, lo, mid, depth + 1, height));
  PutU32(e + DiskAt(fs, kXEntRight), BuildBalanced(fs, ids, mid + 1, hi, depth + 1, height));
  e[DiskAt(fs, kXEntColour)] = depth > 0 && depth == height ? kColourRed : kColourBlack;
  (void)MarkEntryDirty(fs, ids[mid]);
  return ids[mid];
}

// The tree of storage rebuilt from the entries its walk reached once; of two
// entries with one name the first reached stays.
HRESULT RebuildTree(FileStore* fs, uint32_t storage, std::vector<uint32_t> ids) {
  std::vector<std::pair<std::u16string, uint32_t>> named;
  named.reserve(ids.size());
  for (uint32_t id : ids) {
    uint8_t* e = nullptr;
    HRESULT hr = GetEntry(fs, id, &e);
    if (FAILED(hr)) {
      return hr;
    }
    char16_t name[kNameBufUnits];
    CachedEntryName(fs, e, name);
    named.emplace_back(name, id);
  }
  auto less = [](const auto& a, const auto& b) { return CompareNames(a.first.c_str(), b.first.c_str()) < 0; };
  std::stable_sort(named.begin(), named.end(), less);
  ids.clear();
  for (size_t i = 0; i < named.size(); ++i) {
    if (i == 0 || less(named[i - 1], named[i])) {
      ids.push_back(named[i].second);
    }
  }
  // Each entry belongs to one tree: one reached from two is damage.
  for (uint32_t id : ids) {
    HRESULT hr = ClaimEntry(fs, id, storage);
    if (FAILED(hr)) {
      return hr;
    }
  }
  uint32_t height = 0;
  while ((size_t{2} << height) <= ids.size()) {
    ++height;
  }
  const uint32_t top = BuildBalanced(fs, ids, 0, ids.size(), 0, height);
  uint8_t* e = nullptr;
  HRESULT hr = GetEntry(fs, storage, &e);
  if (FAILED(hr)) {
    return hr;
  }
  PutU32(e + DiskAt(fs, kXEntChild), top);
  return MarkEntryDirty(fs, storage);
}

bool InTree(uint8_t type) { return type != kTypeFree && type != kTypeRoot; }

// Whether the directory shows a sign of a torn write: a red top, a link out
// of range or to an entry that is free or the root, an entry in use that no
// link names or that several do. Colours below the top are the writer's
// affair: other writers keep none. The sectors are read in runs as the
// medium holds them and not cached (a wide copy of a large directory would
// be most of a reader's memory); on the way, freeIds lists the free entries
// in order.
HRESULT MayBeTorn(FileStore* fs, bool* torn, std::vector<uint32_t>* freeIds, std::vector<uint8_t>* typesOut,
                  DirectoryPass* pass) {
  *torn = false;
  const uint32_t count = EntryCount(fs);
  const uint32_t perSector = fs->entriesPerSector;
  const uint32_t step = DiskStep(fs);
  std::vector<uint8_t>& types = *typesOut;
  types.assign(count, kTypeFree);
  // The name index is made from this pass (see BuildNameIndex): the links
  // and a hash of each name, under a key of this open's own.
  pass->keyed = getrandom(pass->key, sizeof pass->key, GRND_NONBLOCK) == sizeof pass->key;
  if (pass->keyed) {
    pass->links.assign(size_t{count} * 3, kNoStream);
    pass->hashes.assign(count, 0);
  }
  std::vector<uint8_t> colours(count, 0);
  std::vector<uint8_t> refs(count, 0);  // links naming each entry, up to 2
  std::vector<uint32_t> tops;           // entries a storage's child link names
  const std::vector<DirItem>& items = fs->dir.items;
  // Kept for the read of the whole file that follows, the sectors are read
  // into their copy, each where its place in the chain puts it.
  DirectoryCopy& copy = fs->dirCopy;
  copy = DirectoryCopy();
  bool keep = fs->keepDirectory && uint64_t{fs->sectorSize} * items.size() <= kDirectoryCopyBound;
  if (keep) {
    try {
      copy.bytes.resize(size_t{fs->sectorSize} * items.size());
    } catch (...) {
      keep = false;  // the read that follows reads the medium
    }
  }
  std::vector<uint8_t> disk(keep ? 0 : size_t{kDirRun} * fs->sectorSize);
  // A sector the cache holds as the medium does (the root entry's run, read
  // by the open) is taken from there.
  const bool cachedAsOnMedium = perSector * step == fs->sectorSize;
  auto cached = [&](size_t index) { return cachedAsOnMedium && items[index].buf && !items[index].dirty; };
  for (size_t index = 0; index < items.size();) {
    uint32_t run = 1;
    uint8_t* const into = keep ? copy.bytes.data() + index * fs->sectorSize : disk.data();
    if (cached(index)) {
      memcpy(into, items[index].buf.get(), fs->sectorSize);
    } else {
      while (run < kDirRun && index + run < items.size() && items[index + run].sector == items[index].sector + run &&
             !cached(index + run)) {
        ++run;
      }
    }
    if (!cached(index) && FAILED(ReadSectorRun(fs, items[index].sector, run, into))) {
      for (uint32_t r = 0; r < run; ++r) {  // the sector that fails, as a read of it alone tells
        HRESULT hr = ReadSector(fs, items[index + r].sector, into + size_t{r} * fs->sectorSize);
        if (FAILED(hr)) {
          copy = DirectoryCopy();
          return hr;
        }
      }
    }
    for (uint32_t k = 0; k < run * perSector; ++k) {
      const uint64_t id = index * perSector + k;
      if (id >= count) {
        break;
      }
      const uint8_t* e = into + size_t{k / perSector} * fs->sectorSize + size_t{k % perSector} * step;
      const uint8_t type = e[DiskAt(fs, kXEntType)];
      types[id] = type;
      colours[id] = e[DiskAt(fs, kXEntColour)];
      if (type == kTypeFree) {
        freeIds->push_back(static_cast<uint32_t>(id));
      }
      if (type == kTypeFree || (id != 0 && type == kTypeRoot) || (id == 0 && type != kTypeRoot)) {
        continue;
      }
      if (pass->keyed) {
        pass->hashes[id] = EntryNameHash(pass->key, e + kXEntName, NameFieldUnits(fs));
      }
      for (uint32_t f = 0; f < 3; ++f) {
        const uint32_t field = kLinkFields[f];
        const uint32_t link = GetU32(e + DiskAt(fs, field));
        if (pass->keyed && (field != kXEntChild || type != kTypeStream)) {
          pass->links[3 * id + f] = link;
        }
        if (link == kNoStream || (field == kXEntChild && type == kTypeStream)) {
          continue;
        }
        if (link == 0 || link >= count) {
          *torn = true;
          continue;
        }
        refs[link] = static_cast<uint8_t>(std::min(refs[link] + 1, 2));
        if (field == kXEntChild) {
          tops.push_back(link);
        }
      }
    }
    index += run;
  }
  if (keep) {
    try {
      std::vector<std::pair<uint32_t, uint32_t>> order;
      order.reserve(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        order.emplace_back(items[i].sector, static_cast<uint32_t>(i));
      }
      std::sort(order.begin(), order.end());
      copy.sectors.reserve(order.size());
      copy.at.reserve(order.size());
      for (const auto& [sector, i] : order) {
        copy.sectors.push_back(sector);
        copy.at.push_back(i * fs->sectorSize);
      }
    } catch (...) {
      copy = DirectoryCopy();
    }
  }
  for (uint32_t top : tops) {
    *torn = *torn || colours[top] == kColourRed;
  }
  for (uint32_t id = 1; id < count && !*torn; ++id) {
    *torn = refs[id] != (InTree(types[id]) ? 1 : 0);
  }
  return S_OK;
}

// Disjoint sets of entry ids, joined along the links of entries no tree
// reached.
struct Sets {
  std::vector<uint32_t> up;
  uint32_t Find(uint32_t x) {
    while (up[x] != x) {
      up[x] = up[up[x]];
      x = up[x];
    }
    return x;
  }
  void Join(uint32_t a, uint32_t b) { up[Find(a)] = Find(b); }
};

}  // namespace

// A writer stopped between two directory sectors leaves entries hanging from
// neither parent under a red top (its mark while entries move), and older
// writers could leave an entry hanging from both. A tree that reaches an
// entry twice or a free one, has a red top, is out of name order or loses
// entries is rebuilt from the entries it reaches once and those no tree
// reaches that belong to it. Such entries keep the links among themselves
// that the writer had not changed yet: a group of them linked to an entry of
// a tree, or hanging from a storage's child, belongs there; a group linked to
// nothing goes to the tree marked torn, of several the first that holds none
// of its names. Everything is one pass over the entries and their links.
HRESULT RepairDirectoryTrees(FileStore* fs, bool writable, uint32_t* rebuilt) {
  *rebuilt = 0;
  const uint32_t count = EntryCount(fs);
  constexpr uint32_t kUnseen = kNoStream;
  // Fields of the cached entries.
  const uint32_t typeAt = DiskAt(fs, kXEntType);
  const uint32_t colourAt = DiskAt(fs, kXEntColour);
  const uint32_t leftAt = DiskAt(fs, kXEntLeft);
  const uint32_t rightAt = DiskAt(fs, kXEntRight);
  const uint32_t childAt = DiskAt(fs, kXEntChild);
  try {
    bool mayBeTorn = false;
    std::vector<uint32_t> freeIds;
    std::vector<uint8_t> types;
    DirectoryPass pass;
    HRESULT hr = MayBeTorn(fs, &mayBeTorn, &freeIds, &types, &pass);
    if (FAILED(hr)) {
      return hr;
    }
    if (!mayBeTorn) {
      // Sectors load when first used; the free entries are known in order,
      // as if all were loaded.
      fs->dir.freeEntries = std::move(freeIds);
      fs->dir.freeListed = true;
      BuildNameIndex(fs, types, pass);
      return S_OK;
    }
    for (uint32_t index = 0; index < fs->dir.items.size(); ++index) {
      hr = LoadItem(fs, index);
      if (FAILED(hr)) {
        return hr;
      }
    }
    std::vector<uint32_t> tree(count, kUnseen);  // index of the storage whose tree holds the entry
    std::vector<uint32_t> storages{0};
    std::vector<std::vector<uint32_t>> members;  // per storage, in walk order
    std::vector<bool> torn;
    auto entry = [&](uint32_t id) {
      uint8_t* e = nullptr;
      (void)GetEntry(fs, id, &e);  // every sector is loaded
      return e;
    };
    // Walks the tree of storages[k]; storages it reaches join the list.
    auto walk = [&](size_t k) {
      const uint32_t top = GetU32(entry(storages[k]) + childAt);
      std::vector<uint32_t> pending{top};
      while (!pending.empty()) {
        const uint32_t id = pending.back();
        pending.pop_back();
        if (id == kNoStream) {
          continue;
        }
        if (id == 0 || id >= count || tree[id] != kUnseen || !InTree(entry(id)[typeAt])) {
          torn[k] = true;
          continue;
        }
        const uint8_t* e = entry(id);
        tree[id] = static_cast<uint32_t>(k);
        members[k].push_back(id);
        pending.push_back(GetU32(e + rightAt));
        pending.push_back(GetU32(e + leftAt));
        if (e[typeAt] == kTypeStorage) {
          storages.push_back(id);
        }
      }
      if (!members[k].empty()) {
        torn[k] = torn[k] || entry(top)[colourAt] == kColourRed;
      }
      // In order, no name before the one before it.
      std::vector<uint32_t> path;
      char16_t names[2][kNameBufUnits];
      bool first = true;
      for (uint32_t id = top; !torn[k] && (id != kNoStream || !path.empty());) {
        if (id != kNoStream) {
          path.push_back(id);
          id = GetU32(entry(id) + leftAt);
          continue;
        }
        id = path.back();
        path.pop_back();
        CachedEntryName(fs, entry(id), names[1]);
        torn[k] = !first && CompareNames(names[0], names[1]) > 0;
        memcpy(names[0], names[1], sizeof names[0]);
        first = false;
        id = GetU32(entry(id) + rightAt);
      }
    };
    auto addStorage = [&](uint32_t id) {
      storages.push_back(id);
      members.emplace_back();
      torn.push_back(false);
    };
    for (size_t k = 0; k < storages.size(); ++k) {
      members.emplace_back();
      torn.push_back(false);
      walk(k);
    }
    const std::vector<bool> tornByWalk = torn;

    // Entries in use that no walk reached, in groups joined by their links.
    auto loose = [&](uint32_t id) { return id != 0 && id < count && tree[id] == kUnseen && InTree(entry(id)[typeAt]); };
    Sets sets;
    sets.up.resize(count);
    for (uint32_t id = 0; id < count; ++id) {
      sets.up[id] = id;
    }
    for (uint32_t id = 1; id < count; ++id) {
      if (!loose(id)) {
        continue;
      }
      for (uint32_t field : {leftAt, rightAt}) {
        const uint32_t link = GetU32(entry(id) + field);
        if (loose(link)) {
          sets.Join(id, link);
        }
      }
    }
    // Per group (by its representative): the tree it belongs to as far as
    // known, the loose storage whose child it hangs from, and its members.
    std::vector<uint32_t> groupTree(count, kUnseen);
    std::vector<uint32_t> hangsFrom(count, kUnseen);
    std::vector<std::vector<uint32_t>> groups(count);
    std::vector<uint32_t> reps;
    for (uint32_t id = 1; id < count; ++id) {
      if (!loose(id)) {
        continue;
      }
      const uint32_t g = sets.Find(id);
      if (groups[g].empty()) {
        reps.push_back(g);
      }
      groups[g].push_back(id);
      for (uint32_t field : {leftAt, rightAt}) {
        const uint32_t link = GetU32(entry(id) + field);
        if (link != 0 && link < count && tree[link] != kUnseen && groupTree[g] == kUnseen) {
          groupTree[g] = tree[link];
        }
      }
    }
    for (uint32_t id = 1; id < count; ++id) {
      const uint32_t child = GetU32(entry(id) + childAt);
      if (loose(id) && entry(id)[typeAt] == kTypeStorage && loose(child) &&
          sets.Find(child) != sets.Find(id)) {
        hangsFrom[sets.Find(child)] = id;
      }
    }
    // A group joins its tree; the trees of its storages take the groups
    // that hang from them, and so on down.
    auto place = [&](uint32_t g, uint32_t k) {
      std::vector<std::pair<uint32_t, uint32_t>> work{{g, k}};
      while (!work.empty()) {
        const auto [group, at] = work.back();
        work.pop_back();
        for (uint32_t id : groups[group]) {
          tree[id] = at;
          members[at].push_back(id);
          torn[at] = true;
          const uint8_t* e = entry(id);
          if (e[typeAt] != kTypeStorage) {
            continue;
          }
          addStorage(id);
          const uint32_t inner = static_cast<uint32_t>(storages.size() - 1);
          torn[inner] = true;
          const uint32_t child = GetU32(e + childAt);
          if (loose(child) && hangsFrom[sets.Find(child)] == id) {
            work.emplace_back(sets.Find(child), inner);
          }
        }
        groups[group].clear();
      }
    };
    for (uint32_t g : reps) {
      if (groupTree[g] != kUnseen && !groups[g].empty()) {
        place(g, groupTree[g]);
      }
    }
    // Groups linked to nothing: the tree found torn (the root's when none
    // is), of several the first without a name of the group.
    std::vector<uint32_t> marked;
    for (size_t k = 0; k < tornByWalk.size(); ++k) {
      if (tornByWalk[k]) {
        marked.push_back(static_cast<uint32_t>(k));
      }
    }
    // None marked: with the root the only storage its writer marks nothing;
    // with others, an entry linked to nothing is one that came into use
    // before its link was written, never told stored.
    if (marked.empty() && storages.size() == 1) {
      marked.push_back(0);
    }
    std::vector<std::unique_ptr<std::vector<std::u16string>>> namesOf(storages.size());
    auto nameOf = [&](uint32_t id) {
      char16_t name[kNameBufUnits];
      CachedEntryName(fs, entry(id), name);
      return std::u16string(name);
    };
    auto holdsNone = [&](uint32_t k, const std::vector<uint32_t>& group) {
      if (!namesOf[k]) {
        namesOf[k] = std::make_unique<std::vector<std::u16string>>();
        for (uint32_t id : members[k]) {
          namesOf[k]->push_back(nameOf(id));
        }
        std::sort(namesOf[k]->begin(), namesOf[k]->end());
      }
      for (uint32_t id : group) {
        if (std::binary_search(namesOf[k]->begin(), namesOf[k]->end(), nameOf(id))) {
          return false;
        }
      }
      return true;
    };
    for (uint32_t g : reps) {
      if (groups[g].empty() || hangsFrom[g] != kUnseen || marked.empty()) {
        continue;
      }
      uint32_t at = marked[0];
      for (size_t i = 0; marked.size() > 1 && i < marked.size(); ++i) {
        if (holdsNone(marked[i], groups[g])) {
          at = marked[i];
          break;
        }
      }
      place(g, at);
    }
    for (size_t k = 0; k < storages.size(); ++k) {
      if (torn[k]) {
        HRESULT hr = RebuildTree(fs, storages[k], std::move(members[k]));
        if (FAILED(hr)) {
          return hr;
        }
        ++*rebuilt;
      }
    }
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  // Held in memory: a writable file writes the mended trees with its first
  // change, a read-only one never.
  for (uint32_t i = 0; i < fs->dir.items.size(); ++i) {
    DirItem& item = fs->dir.items[i];
    if (item.dirty && writable) {
      fs->dir.mended.push_back(i);
    }
    item.dirty = false;
    item.nextDirty = -1;
  }
  fs->dir.dirtyHead = -1;
  return S_OK;
}

HRESULT ChildTreeInit(ChildTree* ct, FileStore* fs, uint32_t entryId) {
  ct->fs = fs;
  ct->entryId = entryId;
  TreeCreate(&ct->tree, kTreeOps, ct, kNoStream);
  uint8_t* e = nullptr;
  HRESULT hr = GetEntry(fs, entryId, &e);
  if (FAILED(hr)) {
    return hr;
  }
  try {
    TreeReserve(&ct->tree, 0);
    TreeReserve(&ct->tree, entryId);
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  uint32_t child = GetU32(e + DiskAt(fs, kXEntChild));
  return child == kNoStream ? S_OK : TreeSetRoot(&ct->tree, child);
}

namespace {

HRESULT ChangeChildEntry(FileStore* fs, ChildTree* ct, uint32_t id, const uint8_t content[kXEntrySize]) {
  uint8_t* e = nullptr;
  HRESULT hr = GetEntry(fs, id, &e);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t oldType = e[DiskAt(fs, kXEntType)];
  uint8_t newType = content[kXEntType];
  char16_t oldName[kNameBufUnits];
  char16_t newName[kNameBufUnits];
  CachedEntryName(fs, e, oldName);
  ReadName(content, newName);
  if (oldType != kTypeFree && newType != kTypeFree) {
    if (CompareNames(oldName, newName) == 0) {
      CopyKeepingLinks(fs, e, content, true);
    } else if (id == 0 || ct == nullptr) {
      return MarkEntryDirty(fs, id);  // the root is in no tree
    } else {
      hr = TreeDelete(&ct->tree, oldName);
      if (FAILED(hr)) {
        return hr == E_NOTFOUND ? CF_E_CORRUPT : hr;
      }
      CopyKeepingLinks(fs, e, content, false);
      hr = TreeInsert(&ct->tree, id, e, newName);
      if (FAILED(hr)) {
        return hr;
      }
    }
    return MarkEntryDirty(fs, id);
  }
  if (ct == nullptr) {
    return CF_E_INVALIDARG;
  }
  if (oldType != kTypeFree) {
    hr = TreeDelete(&ct->tree, oldName);
    if (FAILED(hr)) {
      return hr == E_NOTFOUND ? CF_E_CORRUPT : hr;
    }
    NarrowEntry(fs->extended, content, e);
    ReleaseEntry(fs, id);
    hr = MarkEntryDirty(fs, id);
    return SUCCEEDED(hr) ? AddFree(fs, id) : hr;
  }
  auto it = std::find(fs->dir.freeEntries.begin(), fs->dir.freeEntries.end(), id);
  if (it == fs->dir.freeEntries.end()) {
    return E_NOTFOUND;
  }
  hr = ClaimEntry(fs, id, ct->entryId);
  if (FAILED(hr)) {
    return hr;
  }
  NarrowEntry(fs->extended, content, e);
  hr = TreeInsert(&ct->tree, id, e, newName);
  if (FAILED(hr)) {
    ClearCached(fs, e);
    ReleaseEntry(fs, id);
    return hr;
  }
  fs->dir.freeEntries.erase(it);
  return MarkEntryDirty(fs, id);
}

}  // namespace

// The name index follows each change of a tree; a change that fails part
// way leaves the trees as it left them, which the index no longer follows.
HRESULT SetChildEntry(FileStore* fs, ChildTree* ct, uint32_t id, const uint8_t content[kXEntrySize]) {
  uint8_t* e = nullptr;
  HRESULT hr = GetEntry(fs, id, &e);
  if (FAILED(hr)) {
    return hr;
  }
  // Most changes keep the kind and the name (a stream's size, a time): the
  // entry takes the new fields where it is, and neither a tree nor the
  // index changes.
  const uint16_t length = GetU16(content + kXEntNameLength);
  const uint8_t type = content[kXEntType];
  if (type != kTypeFree && e[DiskAt(fs, kXEntType)] == type && GetU16(e + DiskAt(fs, kXEntNameLength)) == length &&
      length >= 2 && length <= 2 * NameFieldUnits(fs) && memcmp(e + DiskAt(fs, kXEntName), content, length) == 0) {
    CopyKeepingLinks(fs, e, content, true);
    return MarkEntryDirty(fs, id);
  }
  const bool was = fs->dir.names.on && InTree(e[DiskAt(fs, kXEntType)]);
  char16_t oldName[kNameBufUnits] = {};
  if (was) {
    CachedEntryName(fs, e, oldName);
  }
  hr = ChangeChildEntry(fs, ct, id, content);
  if (FAILED(hr)) {
    NameIndexOff(fs);
    return hr;
  }
  char16_t newName[kNameBufUnits];
  ReadName(content, newName);
  const bool is = InTree(content[kXEntType]);
  if (ct == nullptr || id == 0) {
    // No tree to follow: the index holds while the entry keeps its name and
    // its place in a tree (the root's own entry has none).
    if (was != is || (was && CompareNames(oldName, newName) != 0)) {
      NameIndexOff(fs);
    }
    return hr;
  }
  if (was && (!is || CompareNames(oldName, newName) != 0)) {
    NameIndexRemove(fs, ct->entryId, id, oldName);
  }
  if (is && (!was || CompareNames(oldName, newName) != 0)) {
    NameIndexAdd(fs, ct->entryId, id, newName);
  }
  return hr;
}

HRESULT ClearChildEntry(ChildTree* ct, uint32_t id) {
  uint8_t cleared[kXEntrySize];
  ClearedEntry(cleared);
  return SetChildEntry(ct->fs, ct, id, cleared);
}

HRESULT FindChild(ChildTree* ct, const char16_t* name, uint8_t entry[kXEntrySize], uint32_t* id,
                  TreeNode** node) {
  // Through the index when no tree node is asked for: no path of the tree
  // is read.
  uint32_t found = 0;
  HRESULT hr = node == nullptr ? NameIndexFind(ct->fs, ct->entryId, name, &found) : S_FALSE;
  if (hr != S_FALSE) {
    if (FAILED(hr)) {
      return hr;
    }
    if (entry != nullptr) {
      hr = CopyEntry(ct->fs, found, entry);
      if (FAILED(hr)) {
        return hr;
      }
    }
    if (id != nullptr) {
      *id = found;
    }
    return S_OK;
  }
  TreeNode* n = nullptr;
  hr = TreeFind(&ct->tree, name, &n);
  if (hr == E_NOTFOUND) {
    return CF_E_NOTFOUND;
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (entry != nullptr) {
    WidenEntry(ct->fs->extended, static_cast<const uint8_t*>(n->key), entry);
  }
  if (id != nullptr) {
    *id = n->id;
  }
  if (node != nullptr) {
    *node = n;
  }
  return S_OK;
}

HRESULT NextChild(ChildTree* ct, TreeNode* node, TreeNode** next) {
  *next = nullptr;
  HRESULT hr = node == nullptr ? TreeFirst(&ct->tree, next) : TreeNext(&ct->tree, node, next);
  if (hr == E_NOTFOUND) {
    *next = nullptr;
    return S_FALSE;
  }
  return hr;
}

namespace {

void CollectStorages(StorageHandle* s, std::vector<StorageHandle*>* out) {
  out->push_back(s);
  for (StorageHandle* c : s->storages) {
    CollectStorages(c, out);
  }
}

// Every loaded node of a clean tree freed; the tree loads them again from
// its root. Throws std::bad_alloc before it changes anything.
void UnloadTree(ChildTree* ct) {
  Tree& t = ct->tree;
  const uint32_t root = t.header.childId[0];
  IdSet reserved;  // as ChildTreeInit reserves them
  reserved.Insert(0);
  reserved.Insert(ct->entryId);
  TreeCreate(&t, TreeOps(t.ops), t.user, t.nilId);
  t.loaded = std::move(reserved);
  (void)TreeSetRoot(&t, root);
}

}  // namespace

void SetDirectoryCacheBound(uint64_t bytes) { g_dirCacheBound.store(bytes != 0 ? bytes : kDirCacheBytes); }

bool DirectoryFitsCache(const FileStore* fs) { return uint64_t{fs->dir.items.size()} * fs->sectorSize <= DirBound(fs); }

HRESULT TrimDirectory(FileStore* fs) {
  DirCache& d = fs->dir;
  ++d.opsSinceTrim;
  // Only sectors that hold what the medium holds may be read again: none
  // changed or mended in memory, and every free entry listed already (a
  // sector loaded again lists none).
  if (d.loadedBytes <= DirBound(fs) || !d.freeListed || d.dirtyHead >= 0 || !d.mended.empty() ||
      fs->deferFlush || fs->copy || fs->batchDepth != 0) {
    return S_OK;
  }
  if (d.trimmed && d.opsSinceTrim <= 1) {
    d.bound = 2 * DirBound(fs);  // one operation's sectors: keep them
    if (d.loadedBytes <= d.bound) {
      return S_OK;
    }
  }
  struct OpenEnum {
    EnumHandle* e;
    char16_t name[kNameBufUnits];
  };
  std::vector<StorageHandle*> storages;
  std::vector<OpenEnum> enums;
  try {
    for (StorageHandle* r : fs->roots) {
      CollectStorages(r, &storages);
    }
    for (StorageHandle* s : storages) {
      if (s->children.tree.dirtyHead != nullptr || !s->invalidated.empty()) {
        return S_OK;
      }
      for (EnumHandle* e : s->enums) {
        if (e->next != nullptr) {
          enums.push_back(OpenEnum{e, {}});
          CachedEntryName(fs, static_cast<const uint8_t*>(e->next->key), enums.back().name);
        }
      }
    }
    for (StorageHandle* s : storages) {
      UnloadTree(&s->children);
    }
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  for (DirItem& item : d.items) {
    if (item.buf) {
      item.buf.reset();
      d.loadedBytes -= fs->sectorSize;
    }
  }
  if (d.opsSinceTrim > 4) {
    d.bound = 0;  // several operations filled it: the default serves
  }
  d.trimmed = true;
  d.opsSinceTrim = 0;
  HRESULT first = S_OK;
  for (OpenEnum& o : enums) {
    EnumHandle* e = o.e;
    e->next = nullptr;
    uint32_t id = 0;
    HRESULT hr = FindChild(&e->head.owner->children, o.name, nullptr, &id, &e->next);
    if (SUCCEEDED(hr) && id != e->nextId) {
      hr = CF_E_CORRUPT;
    }
    if (FAILED(hr)) {
      e->next = nullptr;
      e->lost = hr;
      first = SUCCEEDED(first) ? hr : first;
    }
  }
  return first;
}

}  // namespace cfengine
