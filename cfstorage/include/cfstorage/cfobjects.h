// Creators of the compound-file objects: root storages of files and of
// caller streams, streams over memory blocks and plain files.
#pragma once

#include <cstdint>

#include "cfstorage/stginterfaces.h"

// A new compound file; flags are the engine's create flags (0x02 4096-byte
// sectors, 0x04 create always, 0x08 create new, 0x20 extended). Results are
// the engine's own codes.
HRESULT WQSTG_CreateStorageFile(const wchar_t* path, uint64_t flags, REFIID iid, IStorage** out);
// An existing compound file; mode bit 0 opens it read-only, and 0x100
// (cfformat::kOpenKeepDirectory) keeps the directory the open reads for a
// read of the whole file that follows (IWQCFSEQUENTIALSTORAGE::ReadAt, up to
// its EndSequential).
HRESULT WQSTG_OpenStorageFile(const wchar_t* path, int32_t mode, REFIID iid, IStorage** out);
// A new compound file that is to replace the file on disk open on the
// descriptor original (named path), built beside it the safe way: under a
// fresh random name, private from its creation, locked, with the file's
// owner and permission bits set on its descriptor; E_DENIED where another
// user could rename names in the file's folder. Flags as above (0x02,
// 0x20). Once *out is committed and released, WQSTG_PutReplacementInPlace
// syncs the copy and renames it over the file; WQSTG_DropReplacement
// removes a copy that did not take the file's place.
struct WQSTGReplacement;
HRESULT WQSTG_CreateReplacement(int original, const wchar_t* path, uint64_t flags, IStorage** out,
                                WQSTGReplacement** replacement);
HRESULT WQSTG_PutReplacementInPlace(WQSTGReplacement* replacement);
void WQSTG_DropReplacement(WQSTGReplacement* replacement);
// A compound file on a caller's stream; flag 0x04 creates a new one.
HRESULT WQSTG_StorageOnStream(IStream* stream, int32_t flags, REFIID iid, IStorage** out);
uint32_t WQSTG_SectorSizeToCreateFlag(uint32_t sectorSize);

// A stream over a block of memory. With owns set the stream takes the
// malloc'ed block; otherwise the block stays the caller's and is copied on
// the first change.
HRESULT WQSTG_CreateStreamOnMemory(void* block, uint64_t size, int32_t owns, IStream** out,
                                   const uint8_t* classId = nullptr);
// A stream over a plain file.
HRESULT WQSTG_CreateFileStream(const wchar_t* path, uint32_t mode, uint32_t attributes, int32_t createNew,
                               int32_t deleteOnRelease, uint32_t reserved, IStream** out);

// The wiper a file stream that deletes on release uses; the encrypted
// container fills it at start-up. Until then such a file is only deleted.
typedef HRESULT (*WQSTG_WipeFileFn)(const wchar_t* path);
void WQSTG_SetFileWiper(WQSTG_WipeFileFn wipe);

namespace cfengine {
struct StreamHandle;
struct StorageHandle;
}
// The stream object over an engine stream handle, which it takes over (the
// handle is closed also when this fails).
HRESULT WQSTG_NewCFStream(cfengine::StreamHandle* handle, IStream** out);
// The storage object over an engine storage handle, taken over likewise.
HRESULT WQSTG_NewCFStorage(cfengine::StorageHandle* handle, REFIID iid, void** out);

struct CfPropSet;
// The property storage object over a property-set handle, taken over likewise.
HRESULT WQSTG_NewPropertyStorage(CfPropSet* set, IPropertyStorage** out);
