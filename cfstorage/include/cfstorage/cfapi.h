// The flat interface above the compound-file engine: files by path or on an
// open medium, raw medium access through a root storage, and the handle
// operations. Results are engine codes (facility 0x54) or the medium's own.
#pragma once

#include <cstdint>

#include "cfstorage/cfengine.h"

using cfengine::ElementInfo;
using cfengine::EnumHandle;
using cfengine::StorageHandle;
using cfengine::StorageInfo;
using cfengine::StreamHandle;

// Create flags of WQCFB_CreateFile beyond the engine's own (0x02, 0x20).
inline constexpr uint32_t WQCFB_CREATE_ALWAYS = 0x04;
inline constexpr uint32_t WQCFB_CREATE_NEW = 0x08;

// Files.
HRESULT WQCFB_CreateFile(const wchar_t* path, uint32_t flags, StorageHandle** out);
HRESULT WQCFB_OpenFile(const wchar_t* path, uint32_t mode, StorageHandle** out);
HRESULT WQCFB_IsStorageFile(const wchar_t* path, uint32_t* headerFlags);
HRESULT WQCFB_CreateOnMedium(void* medium, const MediumDescriptor* desc, const void* argument, uint32_t flags,
                             StorageHandle** out);
HRESULT WQCFB_OpenOnMedium(void* medium, const MediumDescriptor* desc, const void* argument, uint32_t mode,
                           StorageHandle** out);
HRESULT WQCFB_ReadHeaderFlags(void* medium, const MediumDescriptor* desc, const void* argument,
                              uint32_t* headerFlags);

// The sector map of the whole file and one raw slot (slot 0 the header);
// the map is freed with WQCFB_FreeSectorMap, the slot's buffer with free.
using cfengine::SectorMap;
HRESULT WQCFB_MapSectors(StorageHandle* storage, int32_t options, SectorMap** map);
void WQCFB_FreeSectorMap(SectorMap* map);

// Locking of the engine's standard variant: SetLocking sets its enabled
// flag, DestroyLock destroys its mutex when one was created and clears the
// created flag. Nothing creates the mutex, so no operation is serialised:
// callers keep a file store and its handles to one thread at a time.
HRESULT WQCFB_SetLocking(int on);
HRESULT WQCFB_DestroyLock();
HRESULT WQCFB_ReadSlot(StorageHandle* storage, uint32_t slot, uint8_t** buffer, uint32_t* sectorSize);

// Raw access to the medium through a root storage handle.
HRESULT WQCFB_ReadMedium(StorageHandle* root, void* buffer, uint32_t count, uint64_t offset, uint32_t* done);
HRESULT WQCFB_WriteMedium(StorageHandle* root, const void* data, uint32_t count, uint64_t offset, uint32_t* done);
// A read of the whole file that an open with kOpenKeepDirectory announced is
// over: the directory the open kept for it goes.
HRESULT WQCFB_EndWholeRead(StorageHandle* root);
// Makes all the file's changes and raw writes so far durable.
HRESULT WQCFB_SyncMedium(StorageHandle* root);
// Gives up every change of a writable file on disk that no commit took
// (what a full disk left half written): from then on the store writes,
// grows and cuts nothing, and *fresh is a store opened afresh on the same
// file, through the same descriptor, as the last commit left it. Handles
// of the old store still read; they are closed as usual.
HRESULT WQCFB_AbandonChanges(StorageHandle* root, StorageHandle** fresh);

// Storages.
HRESULT WQCFB_CloseStorage(StorageHandle* storage);
HRESULT WQCFB_GetStorageInfo(StorageHandle* storage, StorageInfo* info);
HRESULT WQCFB_StatStorage(StorageHandle* storage, ElementInfo* info);
HRESULT WQCFB_SetClass(StorageHandle* storage, const uint8_t classId[16], int alsoHeader);
HRESULT WQCFB_CreateStorage(StorageHandle* storage, const wchar_t* name, uint32_t flags, StorageHandle** out);
HRESULT WQCFB_OpenStorage(StorageHandle* storage, const wchar_t* name, uint32_t flags, StorageHandle** out);
HRESULT WQCFB_CreateStream(StorageHandle* storage, const wchar_t* name, uint32_t flags, StreamHandle** out);
HRESULT WQCFB_OpenStream(StorageHandle* storage, const wchar_t* name, uint32_t flags, StreamHandle** out);
HRESULT WQCFB_StatElement(StorageHandle* storage, const wchar_t* name, ElementInfo* info);
HRESULT WQCFB_SetElementTimes(StorageHandle* storage, const wchar_t* name, const WQFileTime* creation,
                              const WQFileTime* modification);
HRESULT WQCFB_RenameElement(StorageHandle* storage, const wchar_t* oldName, const wchar_t* newName);
HRESULT WQCFB_DestroyElement(StorageHandle* storage, const wchar_t* name);
HRESULT WQCFB_Flush(StorageHandle* storage, uint32_t flag);
// See BeginBatch in cfengine.h; a flush inside a batch is refused.
HRESULT WQCFB_BeginBatch(StorageHandle* storage);
HRESULT WQCFB_EndBatch(StorageHandle* storage);
HRESULT WQCFB_EnumElements(StorageHandle* storage, ElementInfo* first, EnumHandle** out);
HRESULT WQCFB_NextElement(EnumHandle* e, ElementInfo* info);
HRESULT WQCFB_CloseEnum(EnumHandle* e);
// See MatchChildren in cfengine.h.
HRESULT WQCFB_MatchChildren(StorageHandle* storage, uint32_t count, const wchar_t* (*nameAt)(void* user, uint32_t i),
                            void* user, uint8_t* found, HRESULT (*other)(void* user, const ElementInfo* info),
                            void* otherUser);

// Streams.
HRESULT WQCFB_CloseStream(StreamHandle* stream);
HRESULT WQCFB_StatStream(StreamHandle* stream, ElementInfo* info);
HRESULT WQCFB_SeekStream(StreamHandle* stream, int64_t offset, uint32_t origin, uint64_t* position);
HRESULT WQCFB_ReadStream(StreamHandle* stream, void* buffer, uint32_t count, uint32_t* done);
HRESULT WQCFB_WriteStream(StreamHandle* stream, const void* data, uint32_t count, uint32_t* done);
HRESULT WQCFB_SetStreamSize(StreamHandle* stream, uint64_t size);
HRESULT WQCFB_MapStreamRange(StreamHandle* stream, uint64_t position, uint64_t* mediumOffset, uint64_t* length);
