// Internal state of the compound-file engine: the file store with its sector
// caches, the directory cache, the child trees and the handle records.
#pragma once

#include <pthread.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cfstorage/cfengine.h"
#include "cfstorage/cfformat.h"
#include "cfstorage/cfmedium.h"
#include "engine/rbtree.h"
#include "foundation/wqbytes.h"

namespace cfengine {

using SectorBuf = std::unique_ptr<uint8_t[]>;
// A zeroed buffer; nullptr when memory runs out.
SectorBuf NewBuf(uint32_t size);
// A buffer holding a copy of size bytes at from; nullptr when memory runs
// out. Bytes about to be written over need no zeros first.
SectorBuf CopyBuf(const uint8_t* from, uint32_t size);

// Little-endian field access inside buffers the engine owns. Reads of bytes
// that came from the medium go through WQByteReader where a length decides
// what is read; fixed offsets inside a whole sector buffer use these.
// They sit on every path through a table or an entry, so they are inline.
inline uint16_t GetU16(const uint8_t* p) {
  uint16_t v = 0;
  WQByteReader(p, 2).ReadU16LE(&v);
  return v;
}
inline uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  WQByteReader(p, 4).ReadU32LE(&v);
  return v;
}
inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  WQByteReader(p, 8).ReadU64LE(&v);
  return v;
}
inline void PutU16(uint8_t* p, uint16_t v) { WQBYTES_PutU16LE(p, v); }
inline void PutU32(uint8_t* p, uint32_t v) { WQBYTES_PutU32LE(p, v); }
inline void PutU64(uint8_t* p, uint64_t v) { WQBYTES_PutU64LE(p, v); }

// The lock of an engine variant: a recursive mutex with its created and
// enabled flags (see WQCFB_SetLocking).
struct VariantLock {
  pthread_mutex_t mutex;
  bool created = false;
  bool enabled = false;
};
VariantLock& StandardVariantLock();

struct Medium {
  std::unique_ptr<wchar_t[]> path;
  void* handle = nullptr;
  const MediumDescriptor* desc = nullptr;
  uint32_t sectorSize = 0;
  uint32_t slotCount = 0;
  // The first slot of the zeros written ahead of the file's growth (see
  // ZeroAhead); none while it is past slotCount.
  uint32_t zeroedFrom = UINT32_MAX;
  // The end of the last zeros written ahead: none are written again short
  // of it.
  uint32_t zeroedTo = 0;
};

// One sector of an allocation table held in memory. Table sectors stay
// cached for the life of the file store (clean ones may be dropped when the
// cache grows large); changed ones go to a new place at the next commit.
struct TableSector {
  uint32_t sector = cfformat::kNotLoaded;
  SectorBuf buf;
  bool dirty = false;
  // Its place is named by no header written yet: written there, not moved.
  bool fresh = false;
  // No entry before this one is free but held ones (FAT sectors).
  uint32_t freeHint = 0;
};

struct TableCache {
  std::unordered_map<uint32_t, TableSector> byIndex;
  std::vector<uint32_t> dirty;  // indices, each once
  uint32_t lastIndex = 0xFFFFFFFFu;
  TableSector* last = nullptr;
  uint64_t bytes = 0;
  // Look-ups of a sector, what tests weigh an operation's table work by.
  uint64_t lookUps = 0;
};

struct FatCache {
  TableCache table;
  int64_t scanStart = -1;
  int32_t freeBalance = 0;
  // DIFAT: the chain's sector numbers as far as walked, and its sectors.
  std::vector<uint32_t> difatChain;
  TableCache difat;
  int64_t lastDifatIndex = -1;  // -1: the header
  uint32_t runNext = cfformat::kEndOfChain;  // after the sector a run took last
  // Every sector from here to the end of what the FAT describes may be
  // given (free and not held), so a run at the end is found without walking
  // the free room a growing file keeps there. kNoFreeTail: not known.
  static constexpr uint32_t kNoFreeTail = 0xFFFFFFFFu;
  uint32_t freeTail = kNoFreeTail;
  // The run of free sectors the moves of a commit in progress take, and
  // how many of it are left (see PlanMoves).
  uint32_t moveNext = cfformat::kEndOfChain;
  uint32_t moveLeft = 0;
  // No hole of i or more free sectors begins before holeFrom[i] (the last
  // for i and more): a search for a run of i starts there. Never less for
  // a longer run.
  static constexpr uint32_t kHoleLengths = 32;
  uint32_t holeFrom[kHoleLengths] = {};
  // Work space of commits, kept between them: the copy of a run of
  // sectors WriteInOrder writes with one call, sized for the longest run
  // met so far.
  SectorBuf run;
  size_t runRoom = 0;
};

struct MiniFatCache {
  TableCache table;
  // Sector of each mini FAT index, as far as the chain was walked.
  std::vector<uint32_t> chain;
  int64_t scanStart = -1;
  int32_t freeBalance = 0;
};

// The tree links of one entry (colour, left, right, child: one run of
// bytes in either layout) as the last commit left them.
struct CommittedLinks {
  static constexpr uint32_t kBytes = 13;
  uint32_t slot = 0;  // the entry's place in its sector
  uint8_t bytes[kBytes] = {};
};

// Kept from the moment a tree change makes a clean sector dirty: the links
// of each entry the trees changed since, before their first change. A
// commit that finds them all again leaves the sector where it is; any other
// change to the sector ends the record, and the sector is written.
struct CommittedRecord {
  bool kept = false;
  std::vector<CommittedLinks> links;  // its room kept for the next record
  explicit operator bool() const { return kept; }
  void reset() {
    kept = false;
    links.clear();
  }
};

struct DirItem {
  uint32_t sector = 0;
  SectorBuf buf;
  int32_t nextDirty = -1;
  bool dirty = false;
  // Its place is named by no header written yet (see TableSector).
  bool fresh = false;
  CommittedRecord committed;
};

// The children of every storage by name (see nameindex.cpp): a slot holds a
// tag from a keyed hash of the storage and the name, and the entry's id.
// Off and empty when the open's pass over the directory did not make it, or
// a change could not be followed: the trees serve look-ups then.
struct NameIndex {
  bool on = false;
  uint64_t key[2] = {};
  std::vector<uint64_t> slots;  // tag << 32 | id
  // The keyed hash of each entry's name, as the open's pass read it or a
  // change gave it since.
  std::vector<uint64_t> hashes;
  uint32_t live = 0;
  uint32_t filled = 0;  // live slots and those of removed names
  // The last name hashed and its hash: a look-up that misses and the add
  // that follows it, or a create and the open after it, hash it once.
  char16_t lastName[cfformat::kXEntMaxNameUnits + 1] = {};
  uint32_t lastUnits = UINT32_MAX;
  uint64_t lastHash = 0;
};

struct StreamState;

struct CommitWrite {
  uint32_t sector;
  const uint8_t* data;
};

// A stream's unit that waits for the commit to move it (see Commit).
struct WaitingUnit {
  StreamState* st;
  uint64_t offset;
  uint32_t* sector;
  SectorBuf* buf;
  bool* dirty;
};

// The directory cache holds each sector as the medium does: a standard
// file's entries take 128 bytes each, not the 576 of the wide layout, which
// for a directory of many thousand streams is most of an open's memory.
// Fields of a cached entry lie where DiskAt puts them; CopyEntry and
// SetChildEntry hand entries in and out in the wide layout.
struct DirCache {
  std::vector<DirItem> items;
  int32_t dirtyHead = -1;
  std::vector<uint32_t> freeEntries;
  // The storage whose tree holds each entry, as far as trees were walked:
  // an entry that turns up in a second storage's tree is a corrupt file.
  std::vector<uint32_t> owner;
  // Sectors the open mended in memory (item indices): they join the first
  // change of the file, so an open itself writes nothing.
  std::vector<uint32_t> mended;
  // freeEntries lists every free entry of the directory, in sectors loaded
  // or not (the open found them without caching the sectors): loading a
  // sector adds none.
  bool freeListed = false;
  // Bytes of sector buffers held, and what TrimDirectory keeps them to:
  // twice the bound when one operation alone took more (a tree walked from
  // end to end, as damaged files chain every entry), so that such a file is
  // not read again whole for every step.
  uint64_t loadedBytes = 0;
  uint64_t bound = 0;  // 0: the default
  uint32_t opsSinceTrim = 0;
  bool trimmed = false;
  uint32_t runEnd = 0;  // the item after the last run loaded
  NameIndex names;
  // Work space of commits, kept between them.
  std::vector<int32_t> order;
  std::vector<int32_t> changed;
  std::vector<uint32_t> linked;
  std::vector<StreamState*> tails;
  std::vector<CommitWrite> writes;
  std::vector<WaitingUnit> units;
  // The last entry read alone (see PeekEntry): a look-up of one entry in a
  // sector not cached reads its bytes, not the sector, and does not grow
  // the cache with a sector the next look-up will not use. Dropped when any
  // sector loads, since only a loaded sector can change. The root entry,
  // which every small stream's read asks for beside its own entry, has a
  // slot of its own.
  uint32_t aloneId[2] = {cfformat::kNotLoaded, cfformat::kNotLoaded};
  uint8_t alone[2][cfformat::kXEntrySize] = {};
  void ForgetAlone() { aloneId[0] = aloneId[1] = cfformat::kNotLoaded; }
};

// Sectors (or mini sectors) freed since the header before last: the medium
// may still need them, as the last header written, or the one before when
// that one is not yet known to be on the disk, names them. They are free in
// the tables but given to nothing until a later commit's sync made a header
// that no longer names them durable.
// A sector taken since the last header and freed again was never named by
// a header: it is not held.
struct HeldSectors {
  std::vector<uint64_t> allBits;  // a bit each
  size_t count = 0;
  std::vector<uint32_t> sinceHeader;   // freed since the last header write
  std::vector<uint32_t> beforeHeader;  // freed before it, named by the one before
  std::vector<uint64_t> takenBits;     // taken since the last header, a bit each
  std::vector<uint32_t> taken;
};

// The directory's sectors as the open's pass read them, kept when the open
// was told that a read of the whole file follows: raw reads take those
// sectors from here and not from the medium, so the directory is read once
// for both. A sector goes when anything is written over it; all go when
// that read ends.
struct DirectoryCopy {
  std::vector<uint32_t> sectors;  // sorted
  std::vector<uint32_t> at;       // sectors[i]'s bytes begin at at[i]
  std::vector<uint8_t> bytes;
  // While a compaction copies the store: whole sectors of its mini stream
  // as read (see HoldMiniSectors). Like the directory's, they go with the
  // first write.
  bool holdMini = false;
  std::unordered_map<uint32_t, SectorBuf> mini;
  uint64_t miniBytes = 0;
};

struct StorageHandle;
struct FileStore;

struct StreamState {
  uint32_t entryId = 0;
  StorageHandle* parent = nullptr;
  FileStore* fs = nullptr;
  uint64_t size = 0;
  bool mini = false;
  uint32_t unit = 0;
  uint64_t position = 0;
  uint32_t cacheSector = cfformat::kNotLoaded;
  uint64_t cacheOffset = 0;
  SectorBuf cacheBuf;
  bool cacheDirty = false;
  // The unit a small write filled before it went on into a new one: it
  // waits for the commit beside that one (see StreamTailWaits).
  SectorBuf prevBuf;
  uint32_t prevSector = cfformat::kNotLoaded;
  uint64_t prevOffset = 0;
  bool prevDirty = false;
  // Chain index of a regular stream, as far as known: its runs of
  // consecutive sectors in order, run i holding units [end of run i - 1,
  // end) from its first sector on. A read finds its run here without a
  // walk, and a stream in few runs takes few bytes. Valid while chainStart
  // matches the entry's start sector.
  struct ChainRun {
    uint32_t end;     // units of the chain up to and including this run
    uint32_t sector;  // first sector of the run
  };
  std::vector<ChainRun> chainRuns;
  uint32_t chainStart = cfformat::kNotLoaded;
  // Sectors in the index, so a chain that comes back to itself is caught
  // however short the loop.
  std::vector<bool> chainSeen;
  // Walks without the index (mini chains): how far the chain from
  // walkStart is known to visit no sector twice, and its last sector there.
  uint32_t walkStart = cfformat::kNotLoaded;
  uint64_t walkUnits = 0;
  uint32_t walkLast = cfformat::kEndOfChain;
  std::vector<bool> walkSeen;
  // After a move between the mini stream and regular sectors: the new chain
  // is in place but the entry on the medium still names the old one, which
  // is freed once the operation has written the entry with its final size.
  bool deferEntry = false;
  uint32_t oldChain = cfformat::kEndOfChain;
  bool oldChainMini = false;
  // Times an operation's entry reached the medium: an operation that fails
  // before its entry did can still put the stream back as it was.
  uint64_t commits = 0;
  // Bytes the caller appends right after the current write, as one write
  // with it: new sectors are placed as for that one write.
  uint64_t appendAhead = 0;
};

enum HandleKind : uint32_t { kKindStorage = 1, kKindStreamH = 2, kKindEnum = 3 };

inline constexpr uint32_t kStateReadOnly = 0x00000001u;
inline constexpr uint32_t kStateClosePending = 0x10000000u;
inline constexpr uint32_t kStateInvalidated = 0x40000000u;

// Common head of every handle record.
struct HandleHead {
  uint32_t sig1 = 0;
  HandleKind kind = kKindStorage;
  uint32_t state = 0;
  uint32_t entryId = 0;
  uint32_t newEntryId = 0;
  StorageHandle* owner = nullptr;  // none for a root storage
  FileStore* fs = nullptr;
};

// The child tree of a storage: its own entry and the tree over its children.
struct ChildTree {
  FileStore* fs = nullptr;
  uint32_t entryId = 0;
  Tree tree;
};

struct StorageHandle {
  HandleHead head;
  ChildTree children;
  std::vector<StreamHandle*> streams;
  std::vector<EnumHandle*> enums;
  std::vector<StorageHandle*> storages;
  std::vector<HandleHead*> invalidated;
  uint32_t opens = 1;  // a child storage opened twice is one handle
  bool closeAsked = false;  // an invalidated handle its owner has closed
  uint32_t sig2 = 0;
};

struct StreamHandle {
  HandleHead head;
  StreamState st;
  uint32_t sig2 = 0;
};

struct EnumHandle {
  HandleHead head;
  TreeNode* next = nullptr;
  uint32_t nextId = cfformat::kNoStream;
  // Why its next element could not be found again after TrimDirectory:
  // every later step fails with it.
  HRESULT lost = S_OK;
  uint32_t sig2 = 0;
};

struct FileStore {
  uint32_t flags = 0;
  uint32_t sectorSize = 0;
  uint32_t miniSectorSize = 0;
  uint32_t perSector = 0;  // table entries per sector
  uint32_t entriesPerSector = 0;
  bool extended = false;
  uint32_t maxNameUnits = cfformat::kEntMaxNameUnits;
  Medium medium;
  uint8_t header[cfformat::kHeaderSize] = {};
  bool headerDirty = false;
  FatCache fat;
  MiniFatCache miniFat;
  DirCache dir;
  StreamState miniStream;
  std::vector<StorageHandle*> roots;
  uint64_t baseSize = 0;
  // Tables and directory stay in memory until FlushDeferred: for a copy that
  // nothing names before it is complete, per-operation writes buy nothing.
  bool deferFlush = false;
  // Such a copy: its commit writes tables and directory where they lie,
  // without moving them or syncing.
  bool copy = false;
  HeldSectors held;
  HeldSectors heldMini;
  // Directory and table sectors the last commit wrote.
  uint32_t lastCommitSectors = 0;
  // Open batches (BeginBatch): their changes reach the medium together.
  uint32_t batchDepth = 0;
  // A sync made the last header of whoever wrote the file before us the
  // disk's; until then nothing is written (see BeforeWrite).
  bool settled = false;
  // Written since the last sync: the close syncs.
  bool unsynced = false;
  bool keepDirectory = false;  // the open's pass keeps what it reads
  DirectoryCopy dirCopy;
  // What no commit took is given up (see WQCFB_AbandonChanges): nothing more
  // is written, grown or cut.
  bool abandoned = false;
};

// The descriptor of a file on disk behind the medium, or -1.
int FileDescriptorOf(const MediumDescriptor* d, void* handle);

// Header fields.
uint32_t HeaderU32(const FileStore* fs, uint32_t offset);
HRESULT SetHeaderU32(FileStore* fs, uint32_t offset, uint32_t value);
// Makes what is written before it durable; a medium that is no file on disk
// has nothing to sync.
HRESULT SyncMedium(FileStore* fs);
// Called before n bytes of the store are written at offset on the medium.
// takeRoomLeft: the first write of a session lets its close cut the room a
// killed writer left ahead (not for a raw write).
HRESULT BeforeWrite(FileStore* fs, uint64_t offset, uint64_t n, bool takeRoomLeft = true);

// Medium.
void DropDirectoryCopy(FileStore* fs);
// The kept sectors (see DirectoryCopy) that n bytes at offset touch go.
void ForgetKeptSectors(FileStore* fs, uint64_t offset, uint64_t n);
// A raw read of count bytes at offset (*got of them read, 0 at the end),
// the directory's sectors taken from its copy while there is one.
HRESULT ReadMediumAt(FileStore* fs, void* buffer, uint32_t count, uint64_t offset, uint32_t* got);
HRESULT ReadSector(FileStore* fs, uint32_t sector, uint8_t* buf);
HRESULT WriteSector(FileStore* fs, uint32_t sector, const uint8_t* buf, uint32_t kind);
// Reads or writes count whole consecutive sectors from sector on, in one call.
HRESULT ReadSectorRun(FileStore* fs, uint32_t sector, uint32_t count, uint8_t* buf);
// What a write of want bytes that put put and returned hr gives its caller:
// E_DISK_FULL where the file system had no room, CF_E_WRITE for other faults.
HRESULT WriteResult(HRESULT hr, uint32_t put, uint32_t want);
HRESULT WriteSectorRun(FileStore* fs, uint32_t sector, uint32_t count, const uint8_t* buf);
// The same with sector + i's bytes at bufs[i], for a file on disk, which
// takes them in one call without a copy into one buffer first.
inline constexpr uint32_t kMaxGathered = 256;
bool GathersWrites(const FileStore* fs);
HRESULT WriteSectorsGathered(FileStore* fs, uint32_t sector, uint32_t count, const uint8_t* const* bufs);
// Reads length bytes at offset within a sector, which they must not pass.
HRESULT ReadSectorPart(FileStore* fs, uint32_t sector, uint32_t offset, uint32_t length, uint8_t* buf);
// Whether the medium holds the whole of sector, so that writing part of it
// leaves the rest as it was.
bool SectorOnMedium(const FileStore* fs, uint32_t sector);
// Writes length bytes at offset within a sector the medium holds whole.
HRESULT WriteSectorPart(FileStore* fs, uint32_t sector, uint32_t offset, uint32_t length, const uint8_t* data);
HRESULT GrowMedium(FileStore* fs, uint32_t sector);
// The zeroed slots past the last sector in use or held, and their cut: at
// the close, under the sync a caller asks for, and before a caller learns
// the file's size to read it whole.
uint32_t UnusedZeros(FileStore* fs);
void DropUnusedZeros(FileStore* fs);
// Cuts the free sectors the file ends in, whatever they hold (what a store
// that gave up its changes wrote there, its room ahead).
HRESULT GiveBackFreeTail(FileStore* fs);

// FAT, DIFAT and mini FAT.
HRESULT FatNext(FileStore* fs, uint32_t sector, uint32_t* next);
// FatNext for a walk along a chain: the table sector it last read stays in
// *table (its number in *index) until the walk leaves it. Nothing else may
// touch the tables between two calls. Inline: a long chain takes one call a
// sector. FatTableAt hands out the buffer of FAT sector k, reading it in
// first when it is not held.
HRESULT FatTableAt(FileStore* fs, uint32_t k, const uint8_t** table);
inline HRESULT FatNextFrom(FileStore* fs, uint32_t sector, const uint8_t** table, uint32_t* index, uint32_t* next) {
  if (sector > cfformat::kMaxRegSect) {
    return E_NOTFOUND;
  }
  // perSector is a power of two; a division here would be most of a walk.
  const uint32_t k = sector >> std::countr_zero(fs->perSector);
  if (*table == nullptr || *index != k) {
    HRESULT hr = FatTableAt(fs, k, table);
    if (FAILED(hr)) {
      return hr;
    }
    *index = k;
  }
  const uint32_t v = GetU32(*table + 4 * (sector & (fs->perSector - 1)));
  if (v == sector) {
    return CF_E_CORRUPT;
  }
  *next = v;
  return v >= 0xFFFFFFFBu ? S_FALSE : S_OK;
}
HRESULT FatLink(FileStore* fs, uint32_t a, uint32_t b);
// One FAT entry; a sector freed is held until no header names it.
HRESULT FatSet(FileStore* fs, uint32_t s, uint32_t value);
// upcoming: how many sectors the caller is about to allocate one after the
// other; when the table must grow it reserves room for them in one piece.
// kNewRun and kRun keep them in one run of sectors: kNewRun starts it after
// the last sector in use (or where the table grows), kRun takes the sector
// after the last one it gave.
enum class Placement { kFirstFree, kNewRun, kRun };
HRESULT FatAllocate(FileStore* fs, uint32_t* sector, uint64_t upcoming = 1,
                    Placement placement = Placement::kFirstFree);
HRESULT MiniFatNext(FileStore* fs, uint32_t sector, uint32_t* next);
HRESULT MiniFatLink(FileStore* fs, uint32_t a, uint32_t b);
HRESULT MiniFatAllocate(FileStore* fs, uint32_t* sector);
// A sector of a chain (the directory's, the mini FAT's) moved to a new place
// before it is written: the new sector takes old's link, and old is freed.
HRESULT MoveChainSector(FileStore* fs, uint32_t old, uint32_t* moved);
// The commit's table part: changed mini FAT, FAT and DIFAT sectors move to
// new places (and the tables and header name those), then every sector
// written by the commit is listed with its bytes.
// Before a commit moves dirMoves directory (and stream) sectors and its
// changed tables: finds a run of free sectors for them all, so that they
// reach the disk in one write and not in one a sector; EndMoves forgets
// it. linked holds the sectors whose links those moves change (each moved
// sector and the one before it in its chain): their FAT sectors change too.
HRESULT PlanMoves(FileStore* fs, uint64_t dirMoves, const std::vector<uint32_t>& linked);
void EndMoves(FileStore* fs);
HRESULT MoveTables(FileStore* fs);
HRESULT ListTableWrites(FileStore* fs, std::vector<CommitWrite>* writes);
// Writes in sector order, runs of consecutive sectors with one call each.
HRESULT WriteInOrder(FileStore* fs, std::vector<CommitWrite>& writes);
// After the sync: sectors freed before the last header go back to use.
void ReleaseHeld(FileStore* fs);
// After the header write: the tables are what the medium holds.
void TablesCommitted(FileStore* fs);
bool TablesPending(const FileStore* fs);
// Cached table sectors that a raw write of the medium changed take its bytes.
void PatchTables(FileStore* fs, uint64_t offset, const uint8_t* data, uint32_t n);
// Longest chain a table can hold: walks longer than this run in a cycle.
uint64_t ChainBound(const FileStore* fs, bool mini);
// Whether a free (mini) sector is still held for the headers on the disk.
bool IsHeld(const FileStore* fs, bool mini, uint32_t s);
// Sectors the next commit writes for what is changed now.
uint64_t CommitSectors(const FileStore* fs);

// Directory.
HRESULT LoadDirectoryChain(FileStore* fs);
uint32_t EntryCount(const FileStore* fs);
// The entry as the cache holds it (see DirCache).
HRESULT GetEntry(FileStore* fs, uint32_t id, uint8_t** entry);
// The entry to read, not to change: from the cache when its sector is
// there, else read alone; valid until the next call into the directory.
HRESULT PeekEntry(FileStore* fs, uint32_t id, const uint8_t** entry);
// An element record from a cached entry.
void FillCachedInfo(const FileStore* fs, const uint8_t* entry, ElementInfo* info);
HRESULT CopyEntry(FileStore* fs, uint32_t id, uint8_t out[cfformat::kXEntrySize]);
HRESULT MarkEntryDirty(FileStore* fs, uint32_t id);
// The same for a change of the entry's tree links alone, kept before it
// (see CommittedRecord).
HRESULT MarkLinksDirty(FileStore* fs, uint32_t id);
// Ends an operation (or a batch): what it changed becomes the file's with
// one header write. Changed directory and table sectors go to sectors that
// no header names, the new places are synced, and then the header that
// names them is written. A crash before that write leaves the file as the
// last commit left it, and the sectors that file uses are never written
// over before a header that no longer names them is on the disk.
HRESULT Commit(FileStore* fs);
// Ends deferFlush with a commit.
HRESULT FlushDeferred(FileStore* fs);
HRESULT GetFreeEntry(FileStore* fs, uint32_t* id);
// Called where an operation begins, holding no entry or tree node of the
// directory: when the cached directory sectors take more than a bound and
// all of them are as the medium holds them, the sectors go and with them
// every tree's loaded nodes (which point into them); both load again as
// used. Open enumerators find their next element again by its name.
HRESULT TrimDirectory(FileStore* fs);
// Whether the whole directory has room in the sector cache.
bool DirectoryFitsCache(const FileStore* fs);
// ct is none for the root entry, which is in no tree.
HRESULT SetChildEntry(FileStore* fs, ChildTree* ct, uint32_t id, const uint8_t content[cfformat::kXEntrySize]);
HRESULT ClearChildEntry(ChildTree* ct, uint32_t id);
HRESULT ChildTreeInit(ChildTree* ct, FileStore* fs, uint32_t entryId);
HRESULT FindChild(ChildTree* ct, const char16_t* name, uint8_t entry[cfformat::kXEntrySize], uint32_t* id,
                  TreeNode** node);
HRESULT NextChild(ChildTree* ct, TreeNode* node, TreeNode** next);
// Between the wide layout and a variant's own (128 or 576 bytes).
void WidenEntry(bool extended, const uint8_t* disk, uint8_t* mem);
// An entry's bytes in a directory sector as the medium holds it, and where a
// field of the wide layout lies there.
uint32_t DiskStep(const FileStore* fs);
uint32_t DiskAt(const FileStore* fs, uint32_t wide);
void NarrowEntry(bool extended, const uint8_t* mem, uint8_t* disk);
// Loads a cached directory sector again after the medium changed under it.
HRESULT RefreshDirectorySector(FileStore* fs, uint32_t sector);
// Reads the whole directory and, where it shows signs of a torn write (a red
// top, a link out of range or to an entry not in use, an entry in use that
// no link or several name), rebuilds each storage's damaged tree in memory
// from the entries it reaches and those no tree reaches; rebuilt counts
// them. Nothing is written: a writable file takes the mended trees with its
// first change, a read-only one never.
HRESULT RepairDirectoryTrees(FileStore* fs, bool writable, uint32_t* rebuilt);
void BuildEntry(uint8_t out[cfformat::kXEntrySize], const char16_t* name, uint8_t type);
// The name index (NameIndex). What the open's pass over the directory read
// of each entry; the index is made from it when the trees hold no sign of a
// torn write.
struct DirectoryPass {
  std::vector<uint32_t> links;    // left, right and child of each entry
  std::vector<uint64_t> hashes;   // of each entry's name, under key
  uint64_t key[2] = {};
  bool keyed = false;
};
void BuildNameIndex(FileStore* fs, const std::vector<uint8_t>& types, DirectoryPass& pass);
void NameIndexOff(FileStore* fs);
// The child of storage parent named name: S_OK with its id, CF_E_NOTFOUND,
// or S_FALSE when the index is off. Each id found is confirmed against its
// entry (its name, type and storage).
HRESULT NameIndexFind(FileStore* fs, uint32_t parent, const char16_t* name, uint32_t* id);
// A tree change followed; the index goes off when it cannot follow.
void NameIndexAdd(FileStore* fs, uint32_t parent, uint32_t id, const char16_t* name);
void NameIndexRemove(FileStore* fs, uint32_t parent, uint32_t id, const char16_t* name);
// Which of count names (nameAt(user, i)) are children of storage parent:
// found[i] 1 or 0, and each child that no name is, its entry read alone,
// handed to other. A name is known a child by the index and the hash of
// the child's name alone, so the children whose names the caller knows cost
// no read. S_FALSE, found untouched, when the index is off.
HRESULT NameIndexMatch(FileStore* fs, uint32_t parent, uint32_t count, const wchar_t* (*nameAt)(void*, uint32_t),
                       void* user, uint8_t* found, HRESULT (*other)(void*, const ElementInfo*), void* otherUser);
void ClearedEntry(uint8_t out[cfformat::kXEntrySize]);

// Names.
// Longest name in UTF-16 units and the buffer that holds any name with its NUL.
inline constexpr uint32_t kNameBufUnits = cfformat::kXEntMaxNameUnits + 1;
// Name units a cached entry's name field holds.
uint32_t NameFieldUnits(const FileStore* fs);
// The name of a cached entry, up to its field's end; the rest of out is zero.
void CachedEntryName(const FileStore* fs, const uint8_t* entry, char16_t out[kNameBufUnits]);
// Wide name to NUL-padded UTF-16; CF_E_BADNAME when it has more than maxUnits.
HRESULT NameToUtf16(const wchar_t* name, char16_t out[kNameBufUnits], uint32_t maxUnits);
// UTF-16 name of an entry (bounded by its field) to a wide string.
void EntryNameToWide(const uint8_t* entry, wchar_t* out, uint32_t capacity, uint32_t fieldUnits = kNameBufUnits);
// The order of names in a tree: shorter first, then a fixed case fold.
int CompareNames(const char16_t* a, const char16_t* b);
// The same with an entry's name field (fieldUnits long) as the first name.
int CompareEntryName(const uint8_t* entry, const char16_t* name, uint32_t fieldUnits = kNameBufUnits);
// Keyed hashes, alike for names CompareNames finds equal.
uint64_t NameHash(const uint64_t key[2], const char16_t* name);
uint64_t EntryNameHash(const uint64_t key[2], const uint8_t* entry, uint32_t fieldUnits);
uint64_t MixHash(const uint64_t key[2], uint64_t a, uint64_t b);
// Prefixes that order names as CompareNames does, as far as they go.
void NameHint(const char16_t* name, TreeHint* out);
void EntryNameHint(const uint8_t* entry, TreeHint* out, uint32_t fieldUnits = kNameBufUnits);

// Streams.
void StreamInit(StreamState* st, FileStore* fs, StorageHandle* parent, uint32_t entryId, uint64_t size);
HRESULT StreamRead(StreamState* st, void* buffer, uint32_t count, uint32_t* done);
HRESULT StreamWrite(StreamState* st, const void* data, uint32_t count, uint32_t* done);
HRESULT StreamSetSize(StreamState* st, uint64_t size, bool keepKind);
// The whole content replaced by data: written to a chain of its own first,
// so the medium holds the old content or the new, never a mix.
HRESULT StreamReplace(StreamState* st, const ContentPart* parts, uint32_t partCount);
HRESULT StreamFlushCache(StreamState* st);
// The mini stream's changed sector and a regular stream's last changed
// unit (with the one a small write filled before it, StreamTailWaits) wait
// in memory for the commit, which moves each to a new place (see
// MoveChainSector) that its chain, or its entry for the first, names, and
// writes it beside its other moves; entryChanged when an entry names the
// new place. Before anything that would pass over a stream's buffers,
// StreamSettle writes its units where they lie.
bool StreamTailWaits(const StreamState* st);
// The sector before the unit at offset in its chain, kEndOfChain for the
// first.
HRESULT StreamUnitBefore(StreamState* st, uint64_t offset, uint32_t* before);
// Moves the waiting unit at offset, now at *sector, and sets *sector to
// its new place.
HRESULT MoveStreamUnit(StreamState* st, uint64_t offset, uint32_t* sector, bool* entryChanged);
HRESULT StreamSettle(StreamState* st);
void StreamDropCache(StreamState* st);
HRESULT FreeChain(FileStore* fs, uint32_t start, bool mini);
uint32_t MiniCutoff(const FileStore* fs);
// Whether a stream of this recorded size fits in the sectors the file has
// (one partial sector at the end allowed): a larger size is damage, and
// nothing may be allocated for it.
bool StreamSizeFits(const FileStore* fs, uint64_t size);
// From on until off, a read of a small stream keeps the whole sector of the
// mini stream it lies in (up to a bound), and later reads in that sector
// take their bytes from there: a compaction reads the small streams in name
// order, scattered over the mini stream. Off lets the sectors go.
void HoldMiniSectors(FileStore* fs, bool on);

// Handles.
void RegisterHandle(const void* h);
void UnregisterHandle(const void* h);
bool IsLiveHandle(const void* h);
void FreeFileStore(FileStore* fs, bool closeMedium);
// The last close: what the store wrote since its last sync is synced, then
// the store and its medium go; the sync's failure is returned.
HRESULT CloseFileStore(FileStore* fs);
// A live, usable storage handle, else CF_E_BADHANDLE.
HRESULT CheckStorageHandle(StorageHandle* h);
// An element record from an entry in the wide layout.
void FillElementInfo(const uint8_t* entry, ElementInfo* info);
// Raw writes past the engine: whatever the engine still holds goes to the
// medium first, and afterwards every cached copy of a sector written over
// takes the new bytes, so neither side undoes the other.
HRESULT FlushCachesForRawWrite(FileStore* fs);
// The states of the streams open on the store, invalidated ones left out.
HRESULT OpenStreamStates(FileStore* fs, std::vector<StreamState*>* out);
HRESULT NoteRawWrite(FileStore* fs, uint64_t offset, const void* data, uint32_t n);
HRESULT Now(WQFileTime* t);
// A file just made under its name: what it holds is synced, then the folder
// the name is in (through g_compactSync), so the name lasts a power loss.
HRESULT SyncNewFile(FileStore* fs);

}  // namespace cfengine
