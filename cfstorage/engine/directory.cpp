// The directory: the cache of directory sectors with its free-entry list,
// the entries themselves, and the child tree of a storage over them.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "engine/engine.h"

namespace cfengine {

using namespace cfformat;

namespace {

// Up to the name's end; what follows in out is zero.
// A damaged entry may fill its whole name field: the text still ends.
void ReadName(const uint8_t* entry, char16_t out[kNameBufUnits]) {
  uint32_t k = 0;
  for (; k + 1 < kNameBufUnits; ++k) {
    out[k] = static_cast<char16_t>(GetU16(entry + kXEntName + 2 * k));
    if (out[k] == 0) {
      break;
    }
  }
  for (; k < kNameBufUnits; ++k) {
    out[k] = 0;
  }
}

void WidenSector(const FileStore* fs, const uint8_t* disk, uint8_t* mem) {
  for (uint32_t i = 0; i < fs->entriesPerSector; ++i) {
    WidenEntry(fs->extended, disk + i * DiskStep(fs), mem + i * kXEntrySize);
  }
}

void NarrowSector(const FileStore* fs, const uint8_t* mem, uint8_t* disk) {
  memset(disk, 0, fs->sectorSize);
  for (uint32_t i = 0; i < fs->entriesPerSector; ++i) {
    NarrowEntry(fs->extended, mem + i * kXEntrySize, disk + i * DiskStep(fs));
  }
}

// A sector of the cache (mem) as the medium holds it; empty when out of memory.
SectorBuf Narrowed(const FileStore* fs, const uint8_t* mem) {
  SectorBuf disk = NewBuf(fs->sectorSize);
  if (disk) {
    NarrowSector(fs, mem, disk.get());
  }
  return disk;
}

uint32_t WideSectorBytes(const FileStore* fs) { return fs->entriesPerSector * kXEntrySize; }

HRESULT WriteDirSector(FileStore* fs, uint32_t sector, const uint8_t* mem) {
  SectorBuf disk = Narrowed(fs, mem);
  return disk ? WriteSector(fs, sector, disk.get(), kKindDirectory) : CF_E_NOMEMORY;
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

// Item index and the unloaded items after it whose sectors follow its own on
// the medium, read with one call.
HRESULT LoadItem(FileStore* fs, uint32_t index) {
  if (fs->dir.items[index].buf) {
    return S_OK;
  }
  uint32_t run = 1;
  while (run < kDirRun && index + run < fs->dir.items.size() && !fs->dir.items[index + run].buf &&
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
  for (uint32_t r = 0; r < run; ++r) {
    DirItem& item = fs->dir.items[index + r];
    // Every byte is set by the widening.
    SectorBuf buf(new (std::nothrow) uint8_t[WideSectorBytes(fs)]);
    if (!buf) {
      return CF_E_NOMEMORY;
    }
    WidenSector(fs, disk.get() + size_t{r} * fs->sectorSize, buf.get());
    item.buf = std::move(buf);
    for (uint32_t i = 0; i < fs->entriesPerSector; ++i) {
      fs->dir.storages = fs->dir.storages || item.buf[i * kXEntrySize + kXEntType] == kTypeStorage;
      if (!fs->dir.freeListed && item.buf[i * kXEntrySize + kXEntType] == kTypeFree) {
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
  if (id < fs->dir.freedFrom.size()) {
    fs->dir.freedFrom[id] = kNoStream;
  }
  return S_OK;
}

void ReleaseEntry(FileStore* fs, uint32_t id) {
  if (id < fs->dir.owner.size()) {
    try {
      if (fs->dir.freedFrom.size() <= id) {
        fs->dir.freedFrom.resize(fs->dir.owner.size(), kNoStream);
      }
      fs->dir.freedFrom[id] = fs->dir.owner[id];
    } catch (...) {
      // Unknown: the flush frees it after every tree is written.
    }
    fs->dir.owner[id] = kNoStream;
  }
}

int TreeCompare(void* user, const void* nodeKey, const void* sought) {
  return CompareEntryName(static_cast<const uint8_t*>(nodeKey) + kXEntName, static_cast<const char16_t*>(sought));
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
  uint8_t type = e[kXEntType];
  if (type == kTypeFree || type == kTypeRoot) {
    return CF_E_CORRUPT;  // a free entry or a second root inside a tree
  }
  hr = ClaimEntry(ct->fs, id, ct->entryId);
  if (FAILED(hr)) {
    return hr;
  }
  *left = GetU32(e + kXEntLeft);
  *right = GetU32(e + kXEntRight);
  *red = e[kXEntColour] == kColourRed ? 1 : 0;
  *key = e;
  return S_OK;
}

HRESULT TreeStore(void* user, uint32_t id, uint32_t left, uint32_t right, int red) {
  ChildTree* ct = static_cast<ChildTree*>(user);
  uint8_t* e = nullptr;
  if (id == kNoStream) {
    HRESULT hr = GetEntry(ct->fs, ct->entryId, &e);
    if (FAILED(hr)) {
      return hr;
    }
    PutU32(e + kXEntChild, left);
    return MarkEntryDirty(ct->fs, ct->entryId);
  }
  HRESULT hr = GetEntry(ct->fs, id, &e);
  if (FAILED(hr)) {
    return hr;
  }
  PutU32(e + kXEntLeft, left);
  PutU32(e + kXEntRight, right);
  e[kXEntColour] = red != 0 ? kColourRed : kColourBlack;
  return MarkEntryDirty(ct->fs, id);
}

void TreeNodeHint(const void* nodeKey, TreeHint* out) {
  EntryNameHint(static_cast<const uint8_t*>(nodeKey) + kXEntName, out);
}

void TreeSoughtHint(const void* sought, TreeHint* out) { NameHint(static_cast<const char16_t*>(sought), out); }

constexpr TreeOps kTreeOps = {TreeCompare, TreeLoad, TreeStore, TreeNodeHint, TreeSoughtHint};

// Copies content over entry, keeping the fields the tree owns.
void CopyKeepingLinks(uint8_t* entry, const uint8_t* content, bool keepSiblings) {
  uint8_t links[16];
  memcpy(links, entry + kXEntColour, 1);
  memcpy(links + 1, entry + kXEntLeft, 12);
  memcpy(entry, content, kXEntrySize);
  if (keepSiblings) {
    memcpy(entry + kXEntColour, links, 1);
    memcpy(entry + kXEntLeft, links + 1, 8);
  }
  memcpy(entry + kXEntChild, links + 9, 4);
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

namespace {

// Entry j's bit in a mask of changed entries; from entry 64 on, a change
// sets them all.
uint64_t ChangeBit(uint32_t j) { return j < 64 ? uint64_t{1} << j : ~uint64_t{0}; }
bool HasChanged(uint64_t changed, uint32_t j) { return (changed & ChangeBit(j)) != 0; }

}  // namespace

HRESULT RefreshDirectorySector(FileStore* fs, uint32_t sector) {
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
    WidenSector(fs, disk.get(), item.buf.get());
    item.onMedium = std::move(disk);
    item.changed = 0;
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
  *entry = fs->dir.items[index].buf.get() + (id % fs->entriesPerSector) * kXEntrySize;
  return S_OK;
}

HRESULT CopyEntry(FileStore* fs, uint32_t id, uint8_t out[kXEntrySize]) {
  uint8_t* e = nullptr;
  HRESULT hr = GetEntry(fs, id, &e);
  if (SUCCEEDED(hr)) {
    memcpy(out, e, kXEntrySize);
  }
  return hr;
}

HRESULT MarkEntryDirty(FileStore* fs, uint32_t id) {
  uint32_t index = id / fs->entriesPerSector;
  if (index >= fs->dir.items.size()) {
    return CF_E_INVALIDARG;
  }
  DirItem& item = fs->dir.items[index];
  const uint32_t j = id % fs->entriesPerSector;
  if (item.buf && item.buf[j * kXEntrySize + kXEntType] == kTypeStorage) {
    fs->dir.storages = true;
  }
  item.changed |= ChangeBit(j);
  if (!item.dirty) {
    item.dirty = true;
    item.nextDirty = fs->dir.dirtyHead;
    fs->dir.dirtyHead = static_cast<int32_t>(index);
  }
  // The first change takes what the open mended along.
  std::vector<std::pair<uint32_t, uint64_t>> mended = std::move(fs->dir.mended);
  fs->dir.mended.clear();
  for (const auto& [i, changed] : mended) {
    DirItem& m = fs->dir.items[i];
    m.changed |= changed;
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

bool InUse(const uint8_t* entry) { return entry[kXEntType] != kTypeFree; }

// One directory sector of a flush: what the medium held when the flush
// began and what it holds now, both as the medium holds them, and what the
// cache wants there. Images stay in the medium's form: a sector of the wide
// cache is several times larger, and a large directory's cache is too big to
// stay near the processor.
struct FlushSlot {
  int32_t index = 0;
  SectorBuf was;
  // Empty until the flush writes the sector: was. Once written, the medium
  // holds now's entries from nowFrom up to nowTo and was's elsewhere.
  SectorBuf now;
  uint32_t nowFrom = 0;
  uint32_t nowTo = 0;
  const uint8_t* want = nullptr;
  // Entries whose cache may differ from was; the others are the same on
  // both sides and are never read from the cache, which keeps a flush's
  // reads of a large, cold cache to the entries it changes.
  uint64_t changed = ~uint64_t{0};
  // was is what the medium holds (kept from the last flush or read back):
  // an image may then be composed and written only where it can differ,
  // rather than copied whole from a cold was and written whole.
  bool exact = false;

  bool Changed(uint32_t j) const { return HasChanged(changed, j); }
  // Entry j as the medium holds it now.
  const uint8_t* Now(uint32_t j, uint32_t step) const {
    return now && j >= nowFrom && j < nowTo ? now.get() + j * step : was.get() + j * step;
  }
};

// A tree whose entries change parents across sectors. Until the flush ends
// its top on the medium is red, which a tree at rest never is: an open after
// a crash knows which tree the entries cut loose belong to. The storage's
// child keeps naming the old top until everything below the new one is in
// place.
struct MovingTree {
  uint32_t storage = 0;
  uint32_t oldTop = kNoStream;
  uint32_t newTop = kNoStream;
  bool keepChild = true;
  bool oldTopRed = true;
  bool newTopRed = false;
  // The old top is freed: it stays in use, cut loose, until no child names it.
  bool holdOldTop = false;
};

// kRoot: as on the medium but for the mini stream's start and size in the
// root entry, which grow before any entry names the stream's new sectors.
enum class Image { kRoot, kMarked, kCut, kFinal };

struct DirFlush {
  FileStore* fs = nullptr;
  std::vector<FlushSlot> slots;
  std::vector<MovingTree> trees;
  SectorBuf scratch;  // the image being composed
  // One stage of a flush that moves several trees (see WriteStaged).
  bool stage = false;

  FlushSlot* Find(uint32_t index) {
    for (FlushSlot& s : slots) {
      if (static_cast<uint32_t>(s.index) == index) {
        return &s;
      }
    }
    return nullptr;
  }
  // Entry id, widened, as the medium held it when the flush began.
  HRESULT Was(uint32_t id, uint8_t out[kXEntrySize]) {
    FlushSlot* s = Find(id / fs->entriesPerSector);
    if (s != nullptr) {
      WidenEntry(fs->extended, s->was.get() + (id % fs->entriesPerSector) * DiskStep(fs), out);
      return S_OK;
    }
    uint8_t* e = nullptr;
    HRESULT hr = GetEntry(fs, id, &e);
    if (SUCCEEDED(hr)) {
      memcpy(out, e, kXEntrySize);
    }
    return hr;
  }
};

bool IsEntryId(const FileStore* fs, uint32_t id) { return id != 0 && id < EntryCount(fs); }

bool InUseOnMedium(const FileStore* fs, const uint8_t* was) { return was[DiskAt(fs, kXEntType)] != kTypeFree; }

uint32_t LinkOnMedium(const FileStore* fs, const uint8_t* was, uint32_t field) {
  return GetU32(was + DiskAt(fs, field));
}

// The entry cut loose, in the medium's form from the medium's (was) and the
// cache's (want): links that change are "no stream"; a new entry is in use
// already, with no links.
void CutEntry(const FileStore* fs, const uint8_t* was, const uint8_t* want, uint8_t* out) {
  if (!InUseOnMedium(fs, was) && InUse(want)) {
    NarrowEntry(fs->extended, want, out);
    for (uint32_t f : kLinkFields) {
      PutU32(out + DiskAt(fs, f), kNoStream);
    }
    return;
  }
  memcpy(out, was, DiskStep(fs));
  for (uint32_t f : kLinkFields) {
    if (LinkOnMedium(fs, was, f) != GetU32(want + f)) {
      PutU32(out + DiskAt(fs, f), kNoStream);
    }
  }
}

bool InMovingTree(const DirFlush& fl, uint32_t id) {
  for (const MovingTree& t : fl.trees) {
    if (id == t.storage || id == t.oldTop || id == t.newTop) {
      return true;
    }
  }
  return false;
}

// An entry the cache left as it was, outside the root and the moving trees:
// every image holds it as the medium did.
bool Settled(const DirFlush& fl, const FlushSlot& slot, uint32_t j) {
  const uint32_t id = static_cast<uint32_t>(slot.index) * fl.fs->entriesPerSector + j;
  return !slot.Changed(j) && id != 0 && !InMovingTree(fl, id);
}

// The entries an image of the slot can differ from the medium in lie from
// *from up to *to (equal when there are none).
void Unsettled(const DirFlush& fl, const FlushSlot& slot, uint32_t* from, uint32_t* to) {
  *from = *to = 0;
  for (uint32_t j = 0; j < fl.fs->entriesPerSector; ++j) {
    if (!Settled(fl, slot, j)) {
      *from = *to == 0 ? j : *from;
      *to = j + 1;
    }
  }
}

// The image's entries from `from` up to `to`, the settled ones as the
// medium holds them; a whole image also clears the bytes after the entries.
void Compose(const DirFlush& fl, const FlushSlot& slot, Image image, uint32_t from, uint32_t to, uint8_t* out) {
  const FileStore* fs = fl.fs;
  const uint32_t eps = fs->entriesPerSector;
  const uint32_t step = DiskStep(fs);
  memcpy(out + from * step, slot.was.get() + from * step, (to - from) * step);
  if (to == eps) {
    memset(out + eps * step, 0, fs->sectorSize - eps * step);
  }
  for (uint32_t j = from; j < to; ++j) {
    if (Settled(fl, slot, j)) {
      continue;
    }
    const uint32_t id = static_cast<uint32_t>(slot.index) * eps + j;
    const uint8_t* was = slot.was.get() + j * step;
    const uint8_t* want = slot.want + j * kXEntrySize;
    uint8_t* e = out + j * step;
    if (image == Image::kCut) {
      CutEntry(fs, was, want, e);
    } else if (image == Image::kFinal) {
      NarrowEntry(fs->extended, want, e);
    }  // kRoot and kMarked: as the medium holds it
    if (id == 0) {
      // The root's mini stream goes out first (kRoot), and no later image
      // of its sector takes the old one back.
      PutU32(e + DiskAt(fs, kXEntStartSector), GetU32(want + kXEntStartSector));
      PutU64(e + DiskAt(fs, kXEntSize), GetU64(want + kXEntSize));
    }
    for (const MovingTree& t : fl.trees) {
      if (id == t.oldTop && t.holdOldTop && image == Image::kFinal) {
        CutEntry(fs, was, want, e);
      }
      if (id == t.storage && t.keepChild) {
        PutU32(e + DiskAt(fs, kXEntChild), t.oldTop);
      }
      if ((id == t.oldTop && t.oldTopRed) || (id == t.newTop && t.newTopRed)) {
        e[DiskAt(fs, kXEntColour)] = kColourRed;
      }
    }
  }
}

// Whether the medium holds the image's entries from `from` up to `to`
// already (and, for a whole image, the bytes after the entries); settled
// entries are the same in both.
bool OnMedium(const DirFlush& fl, const FlushSlot& slot, const uint8_t* image, uint32_t from, uint32_t to) {
  const FileStore* fs = fl.fs;
  const uint32_t step = DiskStep(fs);
  for (uint32_t j = from; j < to; ++j) {
    if (!Settled(fl, slot, j) && memcmp(image + j * step, slot.Now(j, step), step) != 0) {
      return false;
    }
  }
  const uint32_t used = fs->entriesPerSector * step;
  if (to < fs->entriesPerSector || used == fs->sectorSize) {
    return true;
  }
  const uint8_t* tail = slot.now && slot.nowTo == fs->entriesPerSector ? slot.now.get() : slot.was.get();
  return memcmp(image + used, tail + used, fs->sectorSize - used) == 0;
}

// Writes the slot's image unless the medium holds it already.
HRESULT Put(DirFlush& fl, FlushSlot& slot, Image image) {
  FileStore* fs = fl.fs;
  const uint32_t bytes = fs->sectorSize;
  const uint32_t eps = fs->entriesPerSector;
  const uint32_t step = DiskStep(fs);
  const uint32_t sector = fs->dir.items[slot.index].sector;
  if (!fl.scratch) {
    fl.scratch = NewBuf(bytes);
    if (!fl.scratch) {
      return CF_E_NOMEMORY;
    }
  }
  // Where the rest is known to be on the medium, only the entries that can
  // differ are composed and written. A sector with bytes after its entries
  // is written whole, as those bytes are cleared.
  uint32_t from = 0;
  uint32_t to = eps;
  const bool part = slot.exact && eps * step == bytes && SectorOnMedium(fs, sector);
  if (part) {
    Unsettled(fl, slot, &from, &to);
    if (from == to) {
      return S_OK;
    }
  }
  Compose(fl, slot, image, from, to, fl.scratch.get());
  if (OnMedium(fl, slot, fl.scratch.get(), from, to)) {
    return S_OK;
  }
  // What the medium held before the flush outside [from, to) is was's: the
  // entries written earlier in this flush lie inside, as unsettled entries
  // only grow in number during a flush.
  HRESULT hr = part ? WriteSectorPart(fs, sector, from * step, (to - from) * step, fl.scratch.get() + from * step)
                    : WriteSector(fs, sector, fl.scratch.get(), kKindDirectory);
  if (SUCCEEDED(hr)) {
    std::swap(slot.now, fl.scratch);
    slot.nowFrom = from;
    slot.nowTo = to;
  }
  return hr;
}

HRESULT AddSlot(DirFlush& fl, uint32_t index, bool fromMedium) {
  FileStore* fs = fl.fs;
  if (fl.Find(index) != nullptr) {
    return S_OK;
  }
  HRESULT hr = LoadItem(fs, index);
  if (FAILED(hr)) {
    return hr;
  }
  const uint32_t bytes = fs->sectorSize;
  DirItem& item = fs->dir.items[index];
  FlushSlot slot;
  slot.index = static_cast<int32_t>(index);
  const bool known = item.onMedium != nullptr;
  slot.changed = known ? item.changed : fromMedium ? ~uint64_t{0} : 0;
  slot.exact = known || fromMedium;
  slot.was = known ? std::move(item.onMedium) : NewBuf(bytes);
  if (!slot.was) {
    return CF_E_NOMEMORY;
  }
  slot.want = item.buf.get();
  if (!known && fromMedium) {
    hr = ReadSector(fs, item.sector, slot.was.get());
    if (FAILED(hr)) {
      return hr;
    }
  } else if (!known) {
    NarrowSector(fs, slot.want, slot.was.get());  // clean: the medium holds the cache's bytes
  }
  try {
    fl.slots.push_back(std::move(slot));
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  return S_OK;
}

struct SlotFacts {
  bool links = false;    // a link field changes
  bool unlinks = false;  // one that named an entry
  bool adds = false;     // an entry comes into use
  bool frees = false;    // an entry goes out of use
};

SlotFacts Facts(const FileStore* fs, const FlushSlot& slot) {
  SlotFacts f;
  for (uint32_t j = 0; j < fs->entriesPerSector; ++j) {
    if (!slot.Changed(j)) {
      continue;
    }
    const uint8_t* was = slot.was.get() + j * DiskStep(fs);
    const uint8_t* want = slot.want + j * kXEntrySize;
    for (uint32_t field : kLinkFields) {
      const uint32_t old = LinkOnMedium(fs, was, field);
      const bool changed = old != GetU32(want + field);
      f.links = f.links || changed;
      f.unlinks = f.unlinks || (changed && old != kNoStream);
    }
    f.adds = f.adds || (!InUseOnMedium(fs, was) && InUse(want));
    f.frees = f.frees || (InUseOnMedium(fs, was) && !InUse(want));
  }
  return f;
}

HRESULT PutRoot(DirFlush& fl) {
  FlushSlot* s = fl.Find(0);
  return s == nullptr ? S_OK : Put(fl, *s, Image::kRoot);
}

// All link changes in one sector: that write moves every entry at once. Or
// no link that changes named an entry: nothing can be reached twice. New
// entries reach the medium before the links to them, entries freed after
// the links to them are gone, and the root entry's sector as early as it
// can.
HRESULT WriteInOneStep(DirFlush& fl, bool* done) {
  *done = false;
  std::vector<int> rank(fl.slots.size());
  size_t linkSectors = 0;
  bool unlinks = false;
  for (size_t k = 0; k < fl.slots.size(); ++k) {
    const SlotFacts f = Facts(fl.fs, fl.slots[k]);
    if (!f.links && f.adds && f.frees) {
      return S_OK;
    }
    rank[k] = f.links ? 2 : f.adds ? 0 : f.frees ? 3 : 1;
    linkSectors += f.links ? 1 : 0;
    unlinks = unlinks || f.unlinks;
  }
  if (linkSectors > 1 && unlinks) {
    return S_OK;
  }
  *done = true;
  const int first = *std::min_element(rank.begin(), rank.end());
  for (size_t k = 0; k < fl.slots.size(); ++k) {
    if (fl.slots[k].index == 0 && rank[k] != first) {
      HRESULT hr = PutRoot(fl);
      if (FAILED(hr)) {
        return hr;
      }
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (const bool root : {true, false}) {
      for (size_t k = 0; k < fl.slots.size(); ++k) {
        if (rank[k] == r && (fl.slots[k].index == 0) == root) {
          HRESULT hr = Put(fl, fl.slots[k], Image::kFinal);
          if (FAILED(hr)) {
            return hr;
          }
        }
      }
    }
  }
  return S_OK;
}

// The trees in which an entry that stays in use loses its parent link, with
// their old and new tops; their sectors join the flush.
HRESULT FindMovingTrees(DirFlush& fl) {
  FileStore* fs = fl.fs;
  // With the root the only storage (every sector was loaded at open, so
  // one is known), whatever a crash cuts loose goes back to the root's
  // tree: nothing needs marking.
  if (!fs->dir.storages) {
    return S_OK;
  }
  std::vector<uint32_t> storages;
  for (const FlushSlot& slot : fl.slots) {
    for (uint32_t j = 0; j < fs->entriesPerSector; ++j) {
      if (!slot.Changed(j)) {
        continue;
      }
      const uint8_t* was = slot.was.get() + j * DiskStep(fs);
      const uint8_t* want = slot.want + j * kXEntrySize;
      // A top the medium holds marked (a crash before, mended now): its tree
      // moves too, and no other tree may be marked before it is whole.
      const uint32_t id = static_cast<uint32_t>(slot.index) * fs->entriesPerSector + j;
      const uint32_t owner = id < fs->dir.owner.size() ? fs->dir.owner[id] : kNoStream;
      if (InUseOnMedium(fs, was) && was[DiskAt(fs, kXEntColour)] == kColourRed && owner != kNoStream &&
          std::find(storages.begin(), storages.end(), owner) == storages.end()) {
        uint8_t storage[kXEntrySize];
        if (SUCCEEDED(fl.Was(owner, storage)) && GetU32(storage + kXEntChild) == id) {
          storages.push_back(owner);
        }
      }
      for (uint32_t field : kLinkFields) {
        const uint32_t target = LinkOnMedium(fs, was, field);
        if (target == GetU32(want + field) || !IsEntryId(fs, target) || target >= fs->dir.owner.size() ||
            fs->dir.owner[target] == kNoStream) {
          continue;
        }
        uint8_t* t = nullptr;
        HRESULT hr = GetEntry(fs, target, &t);
        if (FAILED(hr)) {
          return hr;
        }
        const uint32_t storage = fs->dir.owner[target];
        if (InUse(t) && std::find(storages.begin(), storages.end(), storage) == storages.end()) {
          storages.push_back(storage);
        }
      }
    }
  }
  for (uint32_t storage : storages) {
    uint8_t was[kXEntrySize];
    uint8_t* want = nullptr;
    HRESULT hr = fl.Was(storage, was);
    if (SUCCEEDED(hr)) {
      hr = GetEntry(fs, storage, &want);
    }
    if (FAILED(hr)) {
      return hr;
    }
    MovingTree t;
    t.storage = storage;
    t.oldTop = GetU32(was + kXEntChild);
    t.newTop = GetU32(want + kXEntChild);
    uint8_t oldTop[kXEntrySize];
    if (!IsEntryId(fs, t.oldTop) || FAILED(fl.Was(t.oldTop, oldTop)) || !InUse(oldTop)) {
      continue;  // nothing on the medium to mark
    }
    uint8_t* oldWanted = nullptr;
    hr = GetEntry(fs, t.oldTop, &oldWanted);
    if (FAILED(hr)) {
      return hr;
    }
    t.holdOldTop = t.newTop != t.oldTop && !InUse(oldWanted);
    if (!IsEntryId(fs, t.newTop)) {
      t.newTop = kNoStream;
    }
    for (uint32_t id : {t.oldTop, t.newTop}) {
      if (id != kNoStream) {
        hr = AddSlot(fl, id / fs->entriesPerSector, false);  // every dirty sector has its slot
        if (FAILED(hr)) {
          return hr;
        }
      }
    }
    try {
      fl.trees.push_back(t);
    } catch (...) {
      return CF_E_NOMEMORY;
    }
  }
  return S_OK;
}

HRESULT PutAll(DirFlush& fl, Image image) {
  for (FlushSlot& slot : fl.slots) {
    HRESULT hr = Put(fl, slot, image);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

HRESULT PutEntrySector(DirFlush& fl, uint32_t id) {
  FlushSlot* s = id == kNoStream ? nullptr : fl.Find(id / fl.fs->entriesPerSector);
  return s == nullptr ? S_OK : Put(fl, *s, Image::kFinal);
}

// Links change in several sectors. Written as they stand, a crash between
// two writes can leave an entry under its old parent and its new one. First
// every changed link is cut ("no stream"), then the final sectors go out:
// at any point each link holds its old value, none, or its new value, so no
// walk reaches an entry twice. What a crash leaves cut loose hangs under the
// red top of its tree, which the next open rebuilds.
HRESULT WriteStaged(DirFlush& fl);

HRESULT WriteInPhases(DirFlush& fl) {
  HRESULT hr = FindMovingTrees(fl);
  if (FAILED(hr)) {
    return hr;
  }
  // An entry new in a tree that does not move would be in use, linked to
  // nothing, while another tree is marked: it goes in a stage of its own.
  bool otherAdds = false;
  for (const FlushSlot& slot : fl.slots) {
    for (uint32_t j = 0; j < fl.fs->entriesPerSector && fl.trees.size() == 1 && !otherAdds; ++j) {
      const uint32_t id = static_cast<uint32_t>(slot.index) * fl.fs->entriesPerSector + j;
      const uint8_t* was = slot.was.get() + j * DiskStep(fl.fs);
      const uint32_t owner = id < fl.fs->dir.owner.size() ? fl.fs->dir.owner[id] : kNoStream;
      otherAdds = slot.Changed(j) && !InUseOnMedium(fl.fs, was) && InUse(slot.want + j * kXEntrySize) &&
                  owner != fl.trees[0].storage;
    }
  }
  if ((fl.trees.size() > 1 || otherAdds) && !fl.stage) {
    return WriteStaged(fl);
  }
  for (MovingTree& t : fl.trees) {
    // Every tree is marked before any of them is cut.
    FlushSlot* s = fl.Find(t.oldTop / fl.fs->entriesPerSector);
    hr = Put(fl, *s, fl.trees.size() > 1 ? Image::kMarked : Image::kCut);
    if (FAILED(hr)) {
      return hr;
    }
  }
  hr = PutAll(fl, Image::kCut);
  for (MovingTree& t : fl.trees) {
    t.newTopRed = t.newTop != kNoStream;
  }
  if (SUCCEEDED(hr)) {
    hr = PutAll(fl, Image::kFinal);
  }
  for (MovingTree& t : fl.trees) {
    if (SUCCEEDED(hr)) {
      t.keepChild = false;
      hr = PutEntrySector(fl, t.storage);
    }
    if (SUCCEEDED(hr)) {
      t.holdOldTop = false;
      t.oldTopRed = false;
      hr = PutEntrySector(fl, t.oldTop);
    }
    if (SUCCEEDED(hr)) {
      t.newTopRed = false;
      hr = PutEntrySector(fl, t.newTop);
    }
  }
  return SUCCEEDED(hr) ? PutAll(fl, Image::kFinal) : hr;
}

// What the medium holds of the slot's sector now.
SectorBuf& MediumImage(const FileStore* fs, FlushSlot& slot) {
  if (slot.now) {
    const uint32_t step = DiskStep(fs);
    if (slot.nowFrom == 0 && slot.nowTo == fs->entriesPerSector) {
      slot.was = std::move(slot.now);
    } else {
      memcpy(slot.was.get() + slot.nowFrom * step, slot.now.get() + slot.nowFrom * step,
             (slot.nowTo - slot.nowFrom) * step);
    }
    slot.now.reset();
  }
  return slot.was;
}

// Several trees move: written one after the other, each in its own stage
// with its own mark, so a crash leaves at most one tree marked and what it
// cut loose belongs to that tree alone. First the root entry (the mini
// stream), then each tree's entries (a storage's child link with its own
// tree, an entry freed with the tree that held it), then the changes of
// trees that do not move (an entry new there is in use, linked to nothing,
// only once no tree is marked), last entries freed from no known tree,
// which no link names by then.
HRESULT WriteStaged(DirFlush& fl) {
  FileStore* fs = fl.fs;
  const uint32_t eps = fs->entriesPerSector;
  const uint32_t step = DiskStep(fs);
  const uint32_t rest = static_cast<uint32_t>(fl.trees.size()) + 1;
  const uint32_t last = rest + 1;
  // A tree the medium holds marked (a crash before, mended at open) goes
  // first: until it is whole no other tree may be marked beside it.
  try {
    std::vector<char> marked(fl.trees.size());
    for (size_t t = 0; t < fl.trees.size(); ++t) {
      uint8_t top[kXEntrySize];
      marked[t] = SUCCEEDED(fl.Was(fl.trees[t].oldTop, top)) && top[kXEntColour] == kColourRed;
    }
    std::vector<MovingTree> ordered;
    for (const char first : {1, 0}) {
      for (size_t t = 0; t < fl.trees.size(); ++t) {
        if (marked[t] == first) {
          ordered.push_back(fl.trees[t]);
        }
      }
    }
    fl.trees = std::move(ordered);
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  auto treeStage = [&](uint32_t storage) -> uint32_t {
    for (size_t t = 0; t < fl.trees.size(); ++t) {
      if (fl.trees[t].storage == storage) {
        return static_cast<uint32_t>(t) + 1;
      }
    }
    return 0;
  };
  auto entryStage = [&](uint32_t id, const uint8_t* medium, const uint8_t* cache) -> uint32_t {
    const bool frees = InUseOnMedium(fs, medium) && !InUse(cache);
    uint32_t owner = id != 0 && id < fs->dir.owner.size() ? fs->dir.owner[id] : kNoStream;
    if (frees && id < fs->dir.freedFrom.size()) {
      owner = fs->dir.freedFrom[id];
    }
    const uint32_t t = owner == kNoStream ? 0 : treeStage(owner);
    if (t != 0) {
      return t;  // an entry freed goes with the tree that let go of it
    }
    return id == 0 ? 0 : frees ? last : rest;
  };
  for (uint32_t stage = 0; stage <= last; ++stage) {
    DirFlush st;
    st.fs = fs;
    st.stage = true;
    std::vector<SectorBuf> wants;
    try {
      for (FlushSlot& full : fl.slots) {
        const uint8_t* medium = MediumImage(fs, full).get();
        const uint8_t* cache = full.want;
        SectorBuf want(new (std::nothrow) uint8_t[WideSectorBytes(fs)]);
        SectorBuf was = NewBuf(fs->sectorSize);
        if (!want || !was) {
          return CF_E_NOMEMORY;
        }
        memcpy(was.get(), medium, fs->sectorSize);
        FlushSlot slot;
        slot.index = full.index;
        slot.exact = true;
        slot.changed = 0;
        for (uint32_t j = 0; j < eps; ++j) {
          const uint32_t id = static_cast<uint32_t>(full.index) * eps + j;
          uint8_t* w = want.get() + j * kXEntrySize;
          const uint8_t* c = cache + j * kXEntrySize;
          const uint8_t* m = medium + j * step;
          WidenEntry(fs->extended, m, w);
          if (entryStage(id, m, c) <= stage) {
            memcpy(w, c, kXEntrySize);
          }
          const uint32_t own = treeStage(id);
          const uint32_t childStage = own != 0 ? own : entryStage(id, m, c);
          PutU32(w + kXEntChild, childStage <= stage ? GetU32(c + kXEntChild) : LinkOnMedium(fs, m, kXEntChild));
          uint8_t narrow[kXEntrySize];
          NarrowEntry(fs->extended, w, narrow);
          if (memcmp(narrow, m, step) != 0) {
            slot.changed |= ChangeBit(j);
          }
        }
        slot.was = std::move(was);
        slot.want = want.get();
        wants.push_back(std::move(want));
        st.slots.push_back(std::move(slot));
      }
    } catch (...) {
      return CF_E_NOMEMORY;
    }
    HRESULT hr = S_OK;
    if (stage == last) {
      hr = PutAll(st, Image::kFinal);  // nothing names them any more
    } else {
      bool done = false;
      hr = WriteInOneStep(st, &done);
      if (SUCCEEDED(hr) && !done) {
        hr = PutRoot(st);
      }
      if (SUCCEEDED(hr) && !done) {
        hr = WriteInPhases(st);
      }
    }
    // The full flush goes on from what this stage left on the medium.
    for (size_t k = 0; k < st.slots.size(); ++k) {
      if (st.slots[k].now) {
        fl.slots[k].was = std::move(MediumImage(fs, st.slots[k]));
        fl.slots[k].now.reset();
      }
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

// The item's sector written from what the medium holds and the entries
// changed since, when that is known; otherwise whole, from the cache.
HRESULT WriteDirItem(FileStore* fs, DirItem& item) {
  SectorBuf disk = std::move(item.onMedium);
  const uint32_t step = DiskStep(fs);
  // The changed entries lie from `from` up to `to`; when the medium holds
  // the rest, only they are written.
  uint32_t from = 0;
  uint32_t to = 0;
  if (disk) {
    for (uint32_t j = 0; j < fs->entriesPerSector; ++j) {
      if (HasChanged(item.changed, j)) {
        NarrowEntry(fs->extended, item.buf.get() + j * kXEntrySize, disk.get() + j * step);
        from = to == 0 ? j : from;
        to = j + 1;
      }
    }
  } else if (!(disk = Narrowed(fs, item.buf.get()))) {
    return CF_E_NOMEMORY;
  }
  const bool part = from < to && fs->entriesPerSector * step == fs->sectorSize && SectorOnMedium(fs, item.sector);
  HRESULT hr = part ? WriteSectorPart(fs, item.sector, from * step, (to - from) * step, disk.get() + from * step)
                    : WriteSector(fs, item.sector, disk.get(), kKindDirectory);
  if (SUCCEEDED(hr)) {
    item.onMedium = std::move(disk);
  }
  return hr;
}

}  // namespace

// Entries name chains: the mini stream's data and the tables go first, and
// when they cannot be written no entry is.
HRESULT FlushDirectory(FileStore* fs) {
  DirCache& d = fs->dir;
  if (d.dirtyHead < 0 || fs->deferFlush) {
    return S_OK;
  }
  HRESULT first = StreamFlushCache(&fs->miniStream);
  if (SUCCEEDED(first)) {
    first = MiniFatFlush(fs);
  }
  if (SUCCEEDED(first)) {
    first = FatFlush(fs);
  }
  if (FAILED(first)) {
    return first;
  }
  std::vector<int32_t> order;
  try {
    for (int32_t i = d.dirtyHead; i >= 0; i = d.items[i].nextDirty) {
      order.push_back(i);
    }
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  std::sort(order.begin(), order.end(), std::greater<int32_t>());
  HRESULT hr = S_OK;
  if (order.size() == 1) {
    hr = WriteDirItem(fs, d.items[order[0]]);
  } else {
    DirFlush fl;
    fl.fs = fs;
    for (int32_t i : order) {
      if (SUCCEEDED(hr)) {
        hr = AddSlot(fl, static_cast<uint32_t>(i), true);
      }
    }
    bool done = false;
    if (SUCCEEDED(hr)) {
      hr = WriteInOneStep(fl, &done);
    }
    if (SUCCEEDED(hr) && !done) {
      hr = PutRoot(fl);
    }
    if (SUCCEEDED(hr) && !done) {
      hr = WriteInPhases(fl);
    }
    // The next flush starts from what this one left on the medium; after a
    // failure that is not known.
    for (FlushSlot& slot : fl.slots) {
      if (SUCCEEDED(hr)) {
        if (slot.now && (slot.nowFrom != 0 || slot.nowTo != fs->entriesPerSector)) {
          const uint32_t step = DiskStep(fs);
          memcpy(slot.was.get() + slot.nowFrom * step, slot.now.get() + slot.nowFrom * step,
                 (slot.nowTo - slot.nowFrom) * step);
          slot.now.reset();
        }
        d.items[slot.index].onMedium = slot.now ? std::move(slot.now) : std::move(slot.was);
      }
    }
    // Sectors the flush marked without the cache changing them are set right
    // by the next one.
    for (const FlushSlot& slot : fl.slots) {
      if (FAILED(hr) && std::find(order.begin(), order.end(), slot.index) == order.end()) {
        try {
          order.push_back(slot.index);
        } catch (...) {
          return CF_E_NOMEMORY;
        }
      }
    }
  }
  // What failed stays on the dirty list for the next flush.
  d.dirtyHead = -1;
  for (int32_t i : order) {
    d.items[i].dirty = FAILED(hr);
    d.items[i].changed = FAILED(hr) ? d.items[i].changed : 0;
    d.items[i].nextDirty = -1;
    if (d.items[i].dirty) {
      d.items[i].nextDirty = d.dirtyHead;
      d.dirtyHead = i;
    }
  }
  return hr;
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
  SectorBuf buf = NewBuf(WideSectorBytes(fs));
  if (!buf) {
    return CF_E_NOMEMORY;
  }
  for (uint32_t i = 0; i < fs->entriesPerSector; ++i) {
    ClearedEntry(buf.get() + i * kXEntrySize);
  }
  hr = WriteDirSector(fs, sector, buf.get());
  if (SUCCEEDED(hr)) {
    hr = FatLink(fs, d.items.back().sector, sector);
  }
  if (SUCCEEDED(hr) && fs->sectorSize != 512) {
    hr = SetHeaderU32(fs, kHdrDirSectorCount, HeaderU32(fs, kHdrDirSectorCount) + 1);
  }
  if (SUCCEEDED(hr)) {
    hr = PushItem(fs, sector);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // Loading the new item lists its entries as free.
  uint32_t index = static_cast<uint32_t>(d.items.size() - 1);
  d.items[index].buf = std::move(buf);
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
  PutU32(e + kXEntLeft, BuildBalanced(fs, ids, lo, mid, depth + 1, height));
  PutU32(e + kXEntRight, BuildBalanced(fs, ids, mid + 1, hi, depth + 1, height));
  e[kXEntColour] = depth > 0 && depth == height ? kColourRed : kColourBlack;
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
    ReadName(e, name);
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
  // A flush that moves them must know which tree they are in.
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
  PutU32(e + kXEntChild, top);
  return MarkEntryDirty(fs, storage);
}

bool InTree(uint8_t type) { return type != kTypeFree && type != kTypeRoot; }

// Whether the directory shows a sign of a torn write: a red top, a link out
// of range or to an entry that is free or the root, an entry in use that no
// link names or that several do. Colours below the top are the writer's
// affair: other writers keep none. The sectors are read in runs as the
// medium holds them and not cached (a wide copy of a large directory would
// be most of a reader's memory); on the way, freeIds lists the free entries
// in order and storages tells whether any entry is a storage.
HRESULT MayBeTorn(FileStore* fs, bool* torn, std::vector<uint32_t>* freeIds, bool* storages) {
  *torn = false;
  *storages = false;
  const uint32_t count = EntryCount(fs);
  const uint32_t perSector = fs->entriesPerSector;
  const uint32_t step = DiskStep(fs);
  std::vector<uint8_t> types(count, kTypeFree);
  std::vector<uint8_t> colours(count, 0);
  std::vector<uint8_t> refs(count, 0);  // links naming each entry, up to 2
  std::vector<uint32_t> tops;           // entries a storage's child link names
  std::vector<uint8_t> disk(size_t{kDirRun} * fs->sectorSize);
  const std::vector<DirItem>& items = fs->dir.items;
  for (size_t index = 0; index < items.size();) {
    uint32_t run = 1;
    while (run < kDirRun && index + run < items.size() && items[index + run].sector == items[index].sector + run) {
      ++run;
    }
    if (FAILED(ReadSectorRun(fs, items[index].sector, run, disk.data()))) {
      for (uint32_t r = 0; r < run; ++r) {  // the sector that fails, as a read of it alone tells
        HRESULT hr = ReadSector(fs, items[index + r].sector, disk.data() + size_t{r} * fs->sectorSize);
        if (FAILED(hr)) {
          return hr;
        }
      }
    }
    for (uint32_t k = 0; k < run * perSector; ++k) {
      const uint64_t id = index * perSector + k;
      if (id >= count) {
        break;
      }
      const uint8_t* e = disk.data() + size_t{k / perSector} * fs->sectorSize + size_t{k % perSector} * step;
      const uint8_t type = e[DiskAt(fs, kXEntType)];
      types[id] = type;
      colours[id] = e[DiskAt(fs, kXEntColour)];
      *storages = *storages || type == kTypeStorage;
      if (type == kTypeFree) {
        freeIds->push_back(static_cast<uint32_t>(id));
      }
      if (type == kTypeFree || (id != 0 && type == kTypeRoot) || (id == 0 && type != kTypeRoot)) {
        continue;
      }
      for (uint32_t field : kLinkFields) {
        const uint32_t link = GetU32(e + DiskAt(fs, field));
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
  try {
    bool mayBeTorn = false;
    std::vector<uint32_t> freeIds;
    bool anyStorage = false;
    HRESULT hr = MayBeTorn(fs, &mayBeTorn, &freeIds, &anyStorage);
    if (FAILED(hr)) {
      return hr;
    }
    if (!mayBeTorn) {
      // Sectors load when first used; the free entries are known in order,
      // as if all were loaded.
      fs->dir.freeEntries = std::move(freeIds);
      fs->dir.freeListed = true;
      fs->dir.storages = fs->dir.storages || anyStorage;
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
      const uint32_t top = GetU32(entry(storages[k]) + kXEntChild);
      std::vector<uint32_t> pending{top};
      while (!pending.empty()) {
        const uint32_t id = pending.back();
        pending.pop_back();
        if (id == kNoStream) {
          continue;
        }
        if (id == 0 || id >= count || tree[id] != kUnseen || !InTree(entry(id)[kXEntType])) {
          torn[k] = true;
          continue;
        }
        const uint8_t* e = entry(id);
        tree[id] = static_cast<uint32_t>(k);
        members[k].push_back(id);
        pending.push_back(GetU32(e + kXEntRight));
        pending.push_back(GetU32(e + kXEntLeft));
        if (e[kXEntType] == kTypeStorage) {
          storages.push_back(id);
        }
      }
      if (!members[k].empty()) {
        torn[k] = torn[k] || entry(top)[kXEntColour] == kColourRed;
      }
      // In order, no name before the one before it.
      std::vector<uint32_t> path;
      char16_t names[2][kNameBufUnits];
      bool first = true;
      for (uint32_t id = top; !torn[k] && (id != kNoStream || !path.empty());) {
        if (id != kNoStream) {
          path.push_back(id);
          id = GetU32(entry(id) + kXEntLeft);
          continue;
        }
        id = path.back();
        path.pop_back();
        ReadName(entry(id), names[1]);
        torn[k] = !first && CompareNames(names[0], names[1]) > 0;
        memcpy(names[0], names[1], sizeof names[0]);
        first = false;
        id = GetU32(entry(id) + kXEntRight);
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
    auto loose = [&](uint32_t id) { return id != 0 && id < count && tree[id] == kUnseen && InTree(entry(id)[kXEntType]); };
    Sets sets;
    sets.up.resize(count);
    for (uint32_t id = 0; id < count; ++id) {
      sets.up[id] = id;
    }
    for (uint32_t id = 1; id < count; ++id) {
      if (!loose(id)) {
        continue;
      }
      for (uint32_t field : {kXEntLeft, kXEntRight}) {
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
      for (uint32_t field : {kXEntLeft, kXEntRight}) {
        const uint32_t link = GetU32(entry(id) + field);
        if (link != 0 && link < count && tree[link] != kUnseen && groupTree[g] == kUnseen) {
          groupTree[g] = tree[link];
        }
      }
    }
    for (uint32_t id = 1; id < count; ++id) {
      const uint32_t child = GetU32(entry(id) + kXEntChild);
      if (loose(id) && entry(id)[kXEntType] == kTypeStorage && loose(child) &&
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
          if (e[kXEntType] != kTypeStorage) {
            continue;
          }
          addStorage(id);
          const uint32_t inner = static_cast<uint32_t>(storages.size() - 1);
          torn[inner] = true;
          const uint32_t child = GetU32(e + kXEntChild);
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
      ReadName(entry(id), name);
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
      fs->dir.mended.emplace_back(i, item.changed);
    }
    item.dirty = false;
    item.nextDirty = -1;
    item.changed = 0;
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
  uint32_t child = GetU32(e + kXEntChild);
  return child == kNoStream ? S_OK : TreeSetRoot(&ct->tree, child);
}

HRESULT SetChildEntry(FileStore* fs, ChildTree* ct, uint32_t id, const uint8_t content[kXEntrySize]) {
  uint8_t* e = nullptr;
  HRESULT hr = GetEntry(fs, id, &e);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t oldType = e[kXEntType];
  uint8_t newType = content[kXEntType];
  char16_t oldName[kNameBufUnits];
  char16_t newName[kNameBufUnits];
  ReadName(e, oldName);
  ReadName(content, newName);
  if (oldType != kTypeFree && newType != kTypeFree) {
    if (CompareNames(oldName, newName) == 0) {
      CopyKeepingLinks(e, content, true);
    } else if (id == 0 || ct == nullptr) {
      return MarkEntryDirty(fs, id);  // the root is in no tree
    } else {
      hr = TreeDelete(&ct->tree, oldName);
      if (FAILED(hr)) {
        return hr == E_NOTFOUND ? CF_E_CORRUPT : hr;
      }
      CopyKeepingLinks(e, content, false);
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
    memcpy(e, content, kXEntrySize);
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
  memcpy(e, content, kXEntrySize);
  hr = TreeInsert(&ct->tree, id, e, newName);
  if (FAILED(hr)) {
    ClearedEntry(e);
    ReleaseEntry(fs, id);
    return hr;
  }
  fs->dir.freeEntries.erase(it);
  return MarkEntryDirty(fs, id);
}

HRESULT ClearChildEntry(ChildTree* ct, uint32_t id) {
  uint8_t cleared[kXEntrySize];
  ClearedEntry(cleared);
  return SetChildEntry(ct->fs, ct, id, cleared);
}

HRESULT FindChild(ChildTree* ct, const char16_t* name, uint8_t entry[kXEntrySize], uint32_t* id,
                  TreeNode** node) {
  TreeNode* n = nullptr;
  HRESULT hr = TreeFind(&ct->tree, name, &n);
  if (hr == E_NOTFOUND) {
    return CF_E_NOTFOUND;
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (entry != nullptr) {
    memcpy(entry, n->key, kXEntrySize);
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

}  // namespace cfengine
