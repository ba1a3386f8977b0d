// The compound-file engine: a write-through engine over a medium. Every
// operation that changes the file has written what it changed before it
// returns, unless it runs inside a batch (see BeginBatch). Handles are opaque; every operation checks the handle it is given
// against the set of live handles before it looks inside, so a closed or
// foreign pointer is refused with CF_E_BADHANDLE, never read.
#pragma once

#include <cstdint>
#include <string>

#include "cfstorage/cfformat.h"
#include "cfstorage/cfmedium.h"
#include "cfstorage/stginterfaces.h"

namespace cfengine {

struct StorageHandle;
struct StreamHandle;
struct EnumHandle;

// What the engine tells about one element.
struct ElementInfo {
  wchar_t name[256];
  uint32_t type;  // 1 storage, 2 stream, 5 root storage
  uint8_t classId[16];
  uint64_t size;
  WQFileTime modificationTime;
  WQFileTime creationTime;
  uint32_t chainSectorCount;
  uint32_t startSector;
};

// What the engine tells about the file.
struct StorageInfo {
  uint8_t classId[16];
  uint64_t size;
  WQFileTime modificationTime;
  WQFileTime creationTime;
  WQFileTime accessTime;
  uint32_t flags;
  uint32_t sectorSize;
  uint32_t miniStreamCutoff;
};

// Files. The medium handle passes to the file store, which closes it when its
// last root storage closes; when opening fails the caller still owns it.
HRESULT CreateFileStore(const wchar_t* name, void* medium, const MediumDescriptor* desc, uint32_t createFlags,
                        StorageHandle** out);
HRESULT OpenFileStore(const wchar_t* name, void* medium, const MediumDescriptor* desc, uint32_t openMode,
                      StorageHandle** out);

// The bytes of directory sectors a file keeps between operations, for
// tests that need a directory larger than it; 0 puts the default back.
void SetDirectoryCacheBound(uint64_t bytes);

// Storages.
HRESULT CreateStream(StorageHandle* storage, const wchar_t* name, uint32_t flags, StreamHandle** out);
HRESULT OpenStream(StorageHandle* storage, const wchar_t* name, uint32_t flags, StreamHandle** out);
HRESULT CreateStorage(StorageHandle* storage, const wchar_t* name, uint32_t flags, StorageHandle** out);
HRESULT OpenStorage(StorageHandle* storage, const wchar_t* name, uint32_t flags, StorageHandle** out);
HRESULT StatStorage(StorageHandle* storage, ElementInfo* info);
HRESULT StatElement(StorageHandle* storage, const wchar_t* name, ElementInfo* info);
HRESULT SetElementTimes(StorageHandle* storage, const wchar_t* name, const WQFileTime* creation,
                        const WQFileTime* modification);
HRESULT SetClass(StorageHandle* storage, const uint8_t classId[16], int alsoHeader);
HRESULT RenameElement(StorageHandle* storage, const wchar_t* oldName, const wchar_t* newName);
HRESULT DestroyElement(StorageHandle* storage, const wchar_t* name);
HRESULT OpenEnum(StorageHandle* storage, ElementInfo* first, EnumHandle** out);
HRESULT NextElement(EnumHandle* e, ElementInfo* info);
// Which of count names (nameAt(user, i), valid until the next call) are
// children of storage, found[i] 1 or 0, and each child that none of them
// is handed to other: children whose names the caller knows cost no read
// of their entries, where a walk of the children reads every entry.
// S_FALSE, found untouched, when the storage cannot tell without a walk.
HRESULT MatchChildren(StorageHandle* storage, uint32_t count, const wchar_t* (*nameAt)(void* user, uint32_t i),
                      void* user, uint8_t* found, HRESULT (*other)(void* user, const ElementInfo* info),
                      void* otherUser);
HRESULT CloseEnum(EnumHandle* e);
HRESULT CloseStorage(StorageHandle* storage);
HRESULT GetStorageInfo(StorageHandle* storage, StorageInfo* info);

// Streams.
HRESULT StatStream(StreamHandle* stream, ElementInfo* info);
HRESULT ReadStream(StreamHandle* stream, void* buffer, uint32_t count, uint32_t* done);
HRESULT WriteStream(StreamHandle* stream, const void* data, uint32_t count, uint32_t* done);
HRESULT SetStreamSize(StreamHandle* stream, uint64_t size);
// Replaces the stream's whole content; a crash leaves the old content or the
// new one. The position ends after the new content.
HRESULT ReplaceStreamContent(StreamHandle* stream, const void* data, uint32_t count);
// The same with the content given in parts, one after another (a large
// value need not be copied into one buffer with the rest first). A part
// without data takes its count bytes from source, a piece at a time.
struct ContentPart {
  const void* data;
  uint32_t count;
  WQCFContentSource* source = nullptr;
};
HRESULT ReplaceStreamContentParts(StreamHandle* stream, const ContentPart* parts, uint32_t partCount);
HRESULT SeekStream(StreamHandle* stream, int64_t offset, uint32_t origin, uint64_t* position);
HRESULT MapStreamRange(StreamHandle* stream, uint64_t position, uint64_t* mediumOffset, uint64_t* length);
HRESULT CloseStream(StreamHandle* stream);

// Batches: from BeginBatch to the matching EndBatch the file's tables and
// directory stay in memory (stream data still goes out as it is written,
// into sectors the file does not name) and EndBatch commits them as one
// operation does: a crash before its header write leaves the file as it was
// before the batch. Batches nest; no compaction runs inside one.
HRESULT BeginBatch(StorageHandle* storage);
HRESULT EndBatch(StorageHandle* storage);

// Compaction. Flag 0 compacts at once; any other flag compacts only when
// the freed space is large enough for the file's size.
HRESULT FlushFileStore(StorageHandle* storage, uint32_t flag);
// Removes the copies that killed compactions left beside a file opened for
// writing, once no writer holds them (owner, lock and folder checked). Of
// the names that look like its copies, the first kCopyNamesLookedAt are
// looked at; the same removal runs before each compaction.
void RemoveStaleCompactionCopies(StorageHandle* root);
inline constexpr uint32_t kCopyNamesLookedAt = 256;

// A file on disk replaced whole by a copy built beside it, made as a
// compaction makes its own: under a fresh random name, created exclusively
// and private (0600), locked, and given the file's owner (where this
// process may) and permission bits on its descriptor before it holds any
// data. original is a descriptor on the file, path its name. Refused
// (E_DENIED) where a user other than the file's owner could rename
// names in its folder.
struct ReplacementCopy {
  int dir = -1;       // the file's folder
  std::string base;   // the file's name there
  std::string name;   // the copy's name there; empty once it took the file's
  int fd = -1;        // the copy, holding its lock
  int slot = -1;      // for its removal by a signal that ends the process
};
HRESULT CreateReplacementCopy(int original, const wchar_t* path, ReplacementCopy* out);
// Syncs the copy and renames it over the file, then syncs the folder.
HRESULT PutReplacementInPlace(ReplacementCopy* copy);
// Removes a copy that did not take the file's place; closes the descriptors.
void DropReplacementCopy(ReplacementCopy* copy);

// For tests of a compaction on disk: the probe sees the copy's descriptor
// at "opened" (just made, not locked yet) and "created" (locked and private
// to this process), and the copy, then its folder after the rename, are
// synced through g_compactSync (fsync). The folder of a file created by
// name is synced through it too, as by callers above that replace a file by
// a renamed copy. The removal of stale copies
// calls the probe with "looked at" (no descriptor) for each name like a
// copy's that it looks at, and with "stale?" and the descriptor of each one
// it opens to check.
extern void (*g_compactProbe)(const char* step, int fd);
extern int (*g_compactSync)(int fd);
// A file on disk is synced through g_commitSync (fdatasync): by a commit
// before it writes the header, once before a session's first write, and by
// the last close when anything was written since; tests record the sync
// points through it.
extern int (*g_commitSync)(int fd);
// Tests of what a crash leaves switch the repair of torn trees at open off,
// to read the file as a plain reader of the format does.
void SetRepairAtOpen(bool enabled);

// The sector map: which structure owns each slot of the medium (slot 0 the
// header, slot n sector n - 1). Options: 1 claim order, 2 element records,
// 4 owners. Kinds: 0 not claimed, 1 header, 2 DIFAT, 3 FAT, 4 mini FAT,
// 5 directory, 6 stream data, 7 free, 8 claimed more than once.
struct SectorMap {
  uint32_t options;
  uint32_t sectorSize;
  uint32_t slotCount;
  uint32_t* kinds;
  uint32_t* order;  // option 1: 1-based claim number within its kind
  uint32_t* owner;  // option 4: owning entry, or entries of a directory sector
  uint32_t elementCount;
  ElementInfo* elements;  // option 2: one per allocated directory entry
};
HRESULT MapSectors(StorageHandle* storage, uint32_t options, SectorMap* map);
void FreeSectorMap(SectorMap* map);
// A new buffer (malloc) holding slot n of the medium.
HRESULT ReadRawSector(StorageHandle* storage, uint32_t slot, uint8_t** buffer, uint32_t* sectorSize);

// Chain look-ups of large streams go through an in-memory index of their
// chain; this switches it off (for tests that compare the bytes written with
// and without it).
void SetChainIndexEnabled(bool enabled);

}  // namespace cfengine
