// The flat interface: files by path or on a medium, raw medium access and the
// argument checks the engine does not make itself; the rest hands over to
// the engine, which checks its handles before it looks inside them.
#include "cfstorage/cfapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/engine.h"

using namespace cfengine;
using namespace cfformat;

namespace {

// The liveness test comes first because the other two read through the pointer. A root is a live
// storage with no owner, so a substorage or a stream handle fails here.
bool IsRoot(StorageHandle* h) {
  return IsLiveHandle(h) && h->head.kind == kKindStorage && h->head.owner == nullptr;
}

// Signature and sector size of the header on a medium: 0x20 extended, 0x02
// 4096-byte sectors.
HRESULT HeaderFlags(void* medium, const MediumDescriptor* desc, uint32_t* flags) {
  if (desc->ReadAt == nullptr) {
    return E_FAIL;
  }
  // A file shorter than the header need not fail the read itself: a short count is caught by the
  // next test and reported as a bad header, not as a read error.
  uint8_t h[kHeaderSize];
  uint32_t got = 0;
  if (FAILED(desc->ReadAt(medium, h, kHeaderSize, &got, 0))) {
    return CF_E_READ;
  }
  // The first seven signature bytes must match exactly, while the eighth may take either of two
  // values and so tells an extended file from an ordinary one. The sector size is stored as a
  // power of two: a shift of 12 means 1 << 12 = 4096 bytes and sets the big-sector flag, and any
  // other shift leaves it clear without an error here.
  if (got < kHeaderSize || memcmp(h, kSignature, 7) != 0 ||
      (h[7] != kSignature[7] && h[7] != kExtendedSignatureLast)) {
    return CF_E_BADHEADER;
  }
  *flags = (h[7] == kExtendedSignatureLast ? kFlagExtended : 0) | (GetU16(h + kHdrSectorShift) == 12 ? kFlagBigSectors : 0);
  return S_OK;
}

// Bit 0 of the open mode means read-only; without it the file is opened for both reading and
// writing.
uint32_t OpenAccess(uint32_t mode) {
  return (mode & 1) != 0 ? WQCFM_ACCESS_READ : WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE;
}
// Packs two mode bits into the medium's share mask: bit 0 stays where it is and bit 6 moves down
// to bit 2. A mode of 0x41 gives 0x01 | 0x04 = 0x05; a mode of 0x40 gives 0x04.
uint32_t OpenShare(uint32_t mode) { return (mode & 0x01) | ((mode >> 4) & 0x04); }

}  // namespace

HRESULT WQCFB_CreateFile(const wchar_t* path, uint32_t flags, StorageHandle** out) {
  if (path == nullptr || out == nullptr) {
    return CF_E_INVALIDARG;
  }
  *out = nullptr;
  const MediumDescriptor* file = WQCFM_FileMedium();
  // When both bits are given, create-new wins over create-always. With neither, an existing file
  // is emptied, and the sync further down is skipped because no new name was made.
  uint32_t disposition = (flags & WQCFB_CREATE_NEW) != 0      ? WQCFM_CREATE_NEW
                         : (flags & WQCFB_CREATE_ALWAYS) != 0 ? WQCFM_CREATE_ALWAYS
                                                              : WQCFM_TRUNCATE_EXISTING;
  void* h = nullptr;
  HRESULT hr = file->Open(path, WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE, 0, disposition, 0, &h);
  if (FAILED(hr)) {
    return hr;
  }
  // Only the extended and big-sector bits reach the engine; the disposition bits have done their
  // work by now.
  hr = CreateFileStore(path, h, file, flags & 0x22, out);
  // Until the store exists the medium handle still belongs to this function, so a failure has to
  // close it here.
  if (FAILED(hr)) {
    file->Close(h);
    return hr;
  }
  // A name this call may have made is synced with its folder before anyone
  // is told the file exists: a close that reports success must not lose it.
  if (disposition != WQCFM_TRUNCATE_EXISTING && FAILED(hr = SyncNewFile((*out)->head.fs))) {
    // The store owns the medium handle by now, so it is closed through the storage and not through
    // the medium. The result of this close is dropped, and the caller gets the error of the sync.
    CloseStorage(*out);
    *out = nullptr;
  }
  return hr;
}

HRESULT WQCFB_OpenFile(const wchar_t* path, uint32_t mode, StorageHandle** out) {
  if (path == nullptr || out == nullptr) {
    return CF_E_INVALIDARG;
  }
  *out = nullptr;
  const MediumDescriptor* file = WQCFM_FileMedium();
  void* h = nullptr;
  HRESULT hr = file->Open(path, OpenAccess(mode), OpenShare(mode), WQCFM_OPEN_EXISTING, 0, &h);
  if (FAILED(hr)) {
    return hr;
  }
  // The store keeps the path, so that a compaction rebuilds the file beside
  // itself and renames it over, never rewriting it in place.
  uint32_t header = 0;
  // The header is checked before a store is built on the handle, so a file of another kind is
  // turned away first. A failure of either step ends in the one close below.
  hr = HeaderFlags(h, file, &header);
  if (SUCCEEDED(hr)) {
    hr = OpenFileStore(path, h, file, mode, out);
  }
  if (FAILED(hr)) {
    file->Close(h);
    return hr;
  }
  // Only once the file has been checked and opened for writing.
  RemoveStaleCompactionCopies(*out);
  return S_OK;
}

// A file that is not a storage is reported as a failure such as CF_E_BADHEADER, not as a success
// with a negative answer. The flags are written only when the header is good.
HRESULT WQCFB_IsStorageFile(const wchar_t* path, uint32_t* headerFlags) {
  if (path == nullptr || headerFlags == nullptr) {
    return CF_E_INVALIDARG;
  }
  const MediumDescriptor* file = WQCFM_FileMedium();
  void* h = nullptr;
  HRESULT hr = file->Open(path, WQCFM_ACCESS_READ, 1, WQCFM_OPEN_EXISTING, 0, &h);
  if (FAILED(hr)) {
    return hr;
  }
  hr = HeaderFlags(h, file, headerFlags);
  file->Close(h);
  return hr;
}

namespace {

enum class OnMedium { kCreate, kOpen, kFlags };

// Shared body of the three calls on a caller's medium. It works on a duplicate, so the caller's
// own handle is never closed here. A successful create or open leaves the duplicate with the new
// store; on a failure, or after reading only the flags, it is closed before returning.
HRESULT RunOnMedium(OnMedium what, void* medium, const MediumDescriptor* desc, const void* argument,
                    uint32_t value, StorageHandle** out, uint32_t* flags) {
  if (medium == nullptr || desc == nullptr || (out == nullptr && flags == nullptr)) {
    return CF_E_INVALIDARG;
  }
  // The call that reads only the flags passes no storage pointer, and the other two pass no flags
  // pointer.
  if (out != nullptr) {
    *out = nullptr;
  }
  // Close is demanded before anything is duplicated, since without it a duplicate could not be
  // given back on failure.
  if (desc->Duplicate == nullptr || desc->Close == nullptr) {
    return E_FAIL;
  }
  void* dup = nullptr;
  HRESULT hr = desc->Duplicate(medium, argument, &dup);
  if (FAILED(hr)) {
    return hr;
  }
  if (what == OnMedium::kCreate) {
    // A medium has no path to hand over, so the store gets a null one, unlike a store made by
    // WQCFB_CreateFile.
    hr = CreateFileStore(nullptr, dup, desc, value, out);
  } else {
    uint32_t header = 0;
    hr = HeaderFlags(dup, desc, &header);
    if (SUCCEEDED(hr) && what == OnMedium::kFlags) {
      *flags = header;
    } else if (SUCCEEDED(hr)) {
      hr = OpenFileStore(nullptr, dup, desc, value, out);
    }
  }
  if (FAILED(hr) || what == OnMedium::kFlags) {
    desc->Close(dup);
  }
  return hr;
}

}  // namespace

HRESULT WQCFB_CreateOnMedium(void* medium, const MediumDescriptor* desc, const void* argument, uint32_t flags,
                             StorageHandle** out) {
  if (out == nullptr) {
    return CF_E_INVALIDARG;
  }
  return RunOnMedium(OnMedium::kCreate, medium, desc, argument, flags, out, nullptr);
}

HRESULT WQCFB_OpenOnMedium(void* medium, const MediumDescriptor* desc, const void* argument, uint32_t mode,
                           StorageHandle** out) {
  if (out == nullptr) {
    return CF_E_INVALIDARG;
  }
  return RunOnMedium(OnMedium::kOpen, medium, desc, argument, mode, out, nullptr);
}

HRESULT WQCFB_ReadHeaderFlags(void* medium, const MediumDescriptor* desc, const void* argument,
                              uint32_t* headerFlags) {
  if (headerFlags == nullptr) {
    return CF_E_INVALIDARG;
  }
  return RunOnMedium(OnMedium::kFlags, medium, desc, argument, 0, nullptr, headerFlags);
}

namespace {

// Checks shared by raw reads and writes; the storage must be a usable root.
HRESULT CheckRaw(StorageHandle* root, uint32_t* done, FileStore** fs) {
  if (root == nullptr || done == nullptr || !IsRoot(root)) {
    return CF_E_INVALIDARG;
  }
  ElementInfo probe;
  HRESULT hr = StatStorage(root, &probe);  // the engine's own handle check
  if (FAILED(hr)) {
    return hr;
  }
  *fs = root->head.fs;
  // A root can pass the handle check and still have no store or no medium behind it. The callers
  // use both without looking again, so this must stay the last gate.
  if (*fs == nullptr || (*fs)->medium.handle == nullptr || (*fs)->medium.desc == nullptr) {
    return E_UNEXPECTED;
  }
  return S_OK;
}

}  // namespace

// The count in done is set to 0 only once the root has passed its checks; with a bad root it keeps
// its old value.
HRESULT WQCFB_ReadMedium(StorageHandle* root, void* buffer, uint32_t count, uint64_t offset, uint32_t* done) {
  FileStore* fs = nullptr;
  HRESULT hr = CheckRaw(root, done, &fs);
  if (FAILED(hr)) {
    return hr;
  }
  *done = 0;
  if (fs->medium.desc->ReadAt == nullptr) {
    return E_FAIL;
  }
  if (buffer == nullptr) {
    return CF_E_INVALIDARG;
  }
  uint32_t got = 0;
  // A read that brings nothing, as at the end of the medium, is an error here and not a success of
  // 0 bytes. A shorter read than asked succeeds, so callers must look at done.
  if (FAILED(ReadMediumAt(fs, buffer, count, offset, &got)) || got == 0) {
    return CF_E_READ;
  }
  *done = got;
  return S_OK;
}

HRESULT WQCFB_EndWholeRead(StorageHandle* root) {
  FileStore* fs = nullptr;
  // The shared check insists on a place for a count, though this call has none to report.
  uint32_t unused = 0;
  HRESULT hr = CheckRaw(root, &unused, &fs);
  if (SUCCEEDED(hr)) {
    DropDirectoryCopy(fs);
  }
  return hr;
}

// A raw write never goes to a file opened read-only, and the engine's caches
// stay in step with the medium (the header and any cached sector written over
// take the new bytes).
HRESULT WQCFB_WriteMedium(StorageHandle* root, const void* data, uint32_t count, uint64_t offset, uint32_t* done) {
  FileStore* fs = nullptr;
  HRESULT hr = CheckRaw(root, done, &fs);
  if (FAILED(hr)) {
    return hr;
  }
  *done = 0;
  if (fs->medium.desc->WriteAt == nullptr) {
    return E_FAIL;
  }
  // The whole store may be read-only, or just this root handle; either one refuses the write.
  if ((fs->flags & kFlagReadOnly) != 0 || (root->head.state & kStateReadOnly) != 0) {
    return CF_E_READONLY;
  }
  if (data == nullptr) {
    return CF_E_INVALIDARG;
  }
  // The order matters: cached changes go out first, so that they cannot later land on top of the
  // raw bytes, and the engine prepares for the range before the medium is touched.
  hr = FlushCachesForRawWrite(fs);
  if (SUCCEEDED(hr)) {
    hr = BeforeWrite(fs, offset, count, false);
  }
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t put = 0;
  hr = fs->medium.desc->WriteAt(fs->medium.handle, data, count, &put, offset);
  // A write that reports success but puts down 0 bytes is also treated as failed.
  if (FAILED(hr) || put == 0) {
    return WriteResult(hr, 0, count);
  }
  *done = put;
  // Only the bytes that were written are noted, not the count asked for. Should this step fail,
  // done already holds the count, so a failure here does not mean the medium is unchanged.
  return NoteRawWrite(fs, offset, data, put);
}

namespace {

// A root the raw checks pass that may write.
HRESULT CheckWritableRoot(StorageHandle* root, FileStore** fs) {
  uint32_t unused = 0;
  HRESULT hr = CheckRaw(root, &unused, fs);
  if (FAILED(hr)) {
    return hr;
  }
  return ((*fs)->flags & kFlagReadOnly) != 0 || (root->head.state & kStateReadOnly) != 0 ? CF_E_READONLY : S_OK;
}

}  // namespace

// Gives up what the old store has not committed and opens a second store on the same file. The old
// root is not closed here, so on success the caller holds two handles and must close both.
HRESULT WQCFB_AbandonChanges(StorageHandle* root, StorageHandle** fresh) {
  if (fresh == nullptr) {
    return CF_E_INVALIDARG;
  }
  *fresh = nullptr;
  FileStore* fs = nullptr;
  HRESULT hr = CheckWritableRoot(root, &fs);
  if (FAILED(hr)) {
    return hr;
  }
  const int fd = FileDescriptorOf(fs->medium.desc, fs->medium.handle);
  if (fd < 0) {
    return E_FAIL;  // only a file on disk is opened afresh
  }
  // From here on the old store refuses raw writes, syncs and quiet compaction, and this is not
  // undone when a later step fails. The read-only bit is masked out again when these flags become
  // the fresh store's open mode, or that store could not write either.
  fs->abandoned = true;
  fs->flags |= kFlagReadOnly;
  // Duplicating the descriptor reaches the very same open file even if its name has since changed,
  // and needs no second open by path.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return CF_E_READ;
  }
  const MediumDescriptor* file = WQCFM_FileMedium();
  void* h = nullptr;
  // The copied descriptor is closed directly only when wrapping it fails; afterwards it belongs to
  // the medium handle and goes with that.
  if (FAILED(hr = WQCFM_FileFromDescriptor(copy, &h))) {
    close(copy);
    return hr;
  }
  // No compaction: the fresh store writes in place only what its caller
  // asks for.
  hr = OpenFileStore(nullptr, h, file, (fs->flags & kOpenModeMask & ~kFlagReadOnly) | kFlagNoCompaction, fresh);
  if (FAILED(hr)) {
    file->Close(h);
    return hr;
  }
  // What the old store wrote past the last commit goes before anyone reads
  // the file whole.
  if (FAILED(hr = GiveBackFreeTail((*fresh)->head.fs))) {
    (void)CloseStorage(*fresh);
    *fresh = nullptr;
  }
  return hr;
}

HRESULT WQCFB_SyncMedium(StorageHandle* root) {
  FileStore* fs = nullptr;
  HRESULT hr = CheckWritableRoot(root, &fs);
  if (FAILED(hr)) {
    return hr;
  }
  // Commit comes first, and the trimming follows only if it succeeded. The unsynced mark is read
  // after both, so a store with nothing left to sync returns the commit's own result.
  hr = Commit(fs);
  if (SUCCEEDED(hr)) {
    DropUnusedZeros(fs);  // under the sync whose result the caller learns
  }
  return SUCCEEDED(hr) && fs->unsynced ? SyncMedium(fs) : hr;
}

namespace {

// The compaction heuristic of a writable file whose result its callers never
// see: after a destroy and before the last root handle goes.
// Not inside a batch: a compaction would rebuild the file from under it.
void MaybeCompactQuietly(StorageHandle* storage) {
  FileStore* fs = storage->head.fs;
  if ((fs->flags & (kFlagReadOnly | kFlagNoCompaction)) == 0 && (storage->head.state & kStateReadOnly) == 0 &&
      fs->batchDepth == 0) {
    (void)FlushFileStore(storage, 1);
  }
}

}  // namespace

HRESULT WQCFB_CloseStorage(StorageHandle* storage) {
  if (storage == nullptr) {
    return CF_E_INVALIDARG;
  }
  ElementInfo probe;
  // Being a root is tested first because the later tests read the store behind the handle. The
  // compaction is tried only when this is the file's sole root and no stream, enumeration or
  // substorage is still listed under it; otherwise the handle is simply closed. Bad handles fall
  // through to CloseStorage, which gives the error.
  if (IsRoot(storage) && SUCCEEDED(StatStorage(storage, &probe)) && storage->head.fs->roots.size() == 1 &&
      storage->streams.empty() && storage->enums.empty() && storage->storages.empty() &&
      storage->invalidated.empty()) {
    MaybeCompactQuietly(storage);
  }
  return CloseStorage(storage);
}
HRESULT WQCFB_GetStorageInfo(StorageHandle* storage, StorageInfo* info) {
  return storage == nullptr ? CF_E_INVALIDARG : GetStorageInfo(storage, info);
}
HRESULT WQCFB_StatStorage(StorageHandle* storage, ElementInfo* info) { return StatStorage(storage, info); }
HRESULT WQCFB_SetClass(StorageHandle* storage, const uint8_t classId[16], int alsoHeader) {
  return storage == nullptr ? CF_E_INVALIDARG : SetClass(storage, classId, alsoHeader);
}
HRESULT WQCFB_CreateStorage(StorageHandle* storage, const wchar_t* name, uint32_t flags, StorageHandle** out) {
  return CreateStorage(storage, name, flags, out);
}
HRESULT WQCFB_OpenStorage(StorageHandle* storage, const wchar_t* name, uint32_t flags, StorageHandle** out) {
  return OpenStorage(storage, name, flags, out);
}
HRESULT WQCFB_CreateStream(StorageHandle* storage, const wchar_t* name, uint32_t flags, StreamHandle** out) {
  return CreateStream(storage, name, flags, out);
}
HRESULT WQCFB_OpenStream(StorageHandle* storage, const wchar_t* name, uint32_t flags, StreamHandle** out) {
  return OpenStream(storage, name, flags, out);
}
HRESULT WQCFB_StatElement(StorageHandle* storage, const wchar_t* name, ElementInfo* info) {
  return StatElement(storage, name, info);
}
HRESULT WQCFB_SetElementTimes(StorageHandle* storage, const wchar_t* name, const WQFileTime* creation,
                              const WQFileTime* modification) {
  return SetElementTimes(storage, name, creation, modification);
}
HRESULT WQCFB_RenameElement(StorageHandle* storage, const wchar_t* oldName, const wchar_t* newName) {
  return RenameElement(storage, oldName, newName);
}
HRESULT WQCFB_DestroyElement(StorageHandle* storage, const wchar_t* name) {
  if (storage == nullptr || name == nullptr) {
    return CF_E_INVALIDARG;
  }
  HRESULT hr = DestroyElement(storage, name);
  // The helper reads the handle without checking it, so it may run only after the engine has
  // accepted the storage. Its outcome does not change the result of the destroy.
  if (SUCCEEDED(hr)) {
    MaybeCompactQuietly(storage);
  }
  return hr;
}
HRESULT WQCFB_Flush(StorageHandle* storage, uint32_t flag) {
  if (storage == nullptr) {
    return CF_E_INVALIDARG;
  }
  ElementInfo probe;
  HRESULT hr = StatStorage(storage, &probe);  // the engine's own handle check
  if (FAILED(hr)) {
    return hr;
  }
  // An explicit flush inside a batch is refused with an error, where the quiet compaction would
  // just be skipped.
  if (storage->head.fs->batchDepth != 0) {
    return CF_E_SHARING;
  }
  hr = FlushFileStore(storage, flag);
  // Other success codes of the engine are folded into S_OK, so callers can compare with it
  // directly.
  return FAILED(hr) ? hr : S_OK;
}
HRESULT WQCFB_BeginBatch(StorageHandle* storage) {
  return storage == nullptr ? CF_E_INVALIDARG : BeginBatch(storage);
}
HRESULT WQCFB_EndBatch(StorageHandle* storage) { return storage == nullptr ? CF_E_INVALIDARG : EndBatch(storage); }
HRESULT WQCFB_EnumElements(StorageHandle* storage, ElementInfo* first, EnumHandle** out) {
  return OpenEnum(storage, first, out);
}
HRESULT WQCFB_NextElement(EnumHandle* e, ElementInfo* info) { return NextElement(e, info); }
HRESULT WQCFB_CloseEnum(EnumHandle* e) { return CloseEnum(e); }
HRESULT WQCFB_MatchChildren(StorageHandle* storage, uint32_t count, const wchar_t* (*nameAt)(void*, uint32_t),
                            void* user, uint8_t* found, HRESULT (*other)(void*, const ElementInfo*), void* otherUser) {
  return MatchChildren(storage, count, nameAt, user, found, other, otherUser);
}

HRESULT WQCFB_CloseStream(StreamHandle* stream) { return CloseStream(stream); }
HRESULT WQCFB_StatStream(StreamHandle* stream, ElementInfo* info) { return StatStream(stream, info); }
HRESULT WQCFB_SeekStream(StreamHandle* stream, int64_t offset, uint32_t origin, uint64_t* position) {
  return SeekStream(stream, offset, origin, position);
}
HRESULT WQCFB_ReadStream(StreamHandle* stream, void* buffer, uint32_t count, uint32_t* done) {
  if (done == nullptr) {
    // The handle is still checked first.
    ElementInfo probe;
    HRESULT hr = StatStream(stream, &probe);
    return FAILED(hr) ? hr : CF_E_INVALIDARG;
  }
  // Reading 0 bytes succeeds on a good handle even with a null buffer, since the engine's read is
  // not reached. A bad handle still gives its error, with done already 0.
  if (count == 0) {
    *done = 0;
    ElementInfo probe;
    HRESULT hr = StatStream(stream, &probe);
    return FAILED(hr) ? hr : S_OK;
  }
  return ReadStream(stream, buffer, count, done);
}
HRESULT WQCFB_WriteStream(StreamHandle* stream, const void* data, uint32_t count, uint32_t* done) {
  return WriteStream(stream, data, count, done);
}
HRESULT WQCFB_SetStreamSize(StreamHandle* stream, uint64_t size) { return SetStreamSize(stream, size); }
HRESULT WQCFB_MapStreamRange(StreamHandle* stream, uint64_t position, uint64_t* mediumOffset, uint64_t* length) {
  return MapStreamRange(stream, position, mediumOffset, length);
}

// The caller owns the map it receives and gives it back through WQCFB_FreeSectorMap. On failure
// the pointer stays null and there is nothing to free.
HRESULT WQCFB_MapSectors(StorageHandle* storage, int32_t options, SectorMap** map) {
  if (map == nullptr) {
    return CF_E_INVALIDARG;
  }
  *map = nullptr;
  auto* m = new (std::nothrow) SectorMap();
  if (m == nullptr) {
    return CF_E_NOMEMORY;
  }
  HRESULT hr = MapSectors(storage, static_cast<uint32_t>(options), m);
  if (FAILED(hr)) {
    delete m;
    return hr;
  }
  *map = m;
  return S_OK;
}

void WQCFB_FreeSectorMap(SectorMap* map) {
  // The engine releases what the map holds while the object still exists; the object itself, made
  // with new above, goes last.
  FreeSectorMap(map);
  delete map;
}

HRESULT WQCFB_ReadSlot(StorageHandle* storage, uint32_t slot, uint8_t** buffer, uint32_t* sectorSize) {
  return ReadRawSector(storage, slot, buffer, sectorSize);
}
