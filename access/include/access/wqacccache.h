// The access-file cache embedded in a container: a storage element of the
// container's compound file holding one stream per access file that the
// container's indirect accesses name, so that the container opens where the
// access-file folders are out of reach.
//
// Stream layout (little-endian): u32 n (UTF-16 units of the name, not 0),
// the name in UTF-16LE with one zero unit, u32 d (not 0), d bytes of the
// access file as stored on disk; the stream is exactly 10 + 2n + d bytes.
//
// The compound-file objects live in a layer above this one: the container
// layer installs the storage services at start-up. Storages and streams are
// opaque pointers here (the container layer hands out their IUnknown).
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct iAccessFile;
struct iCtlWrappings;

struct WQACCStorageServices {
  // Every storage and stream handed out carries one reference, given back
  // with release. Modes are the compound-file modes (0 read, 2 read-write).
  HRESULT (*openStorage)(void* parent, const wchar_t* name, uint32_t mode, void** storage);
  HRESULT (*createStorage)(void* parent, const wchar_t* name, uint32_t mode, void** storage);
  HRESULT (*destroyElement)(void* parent, const wchar_t* name);
  HRESULT (*renameElement)(void* parent, const wchar_t* oldName, const wchar_t* newName);
  HRESULT (*openStream)(void* storage, const wchar_t* name, uint32_t mode, void** stream);
  HRESULT (*createStream)(void* storage, const wchar_t* name, uint32_t mode, void** stream);
  // The names of the stream elements, in the storage's order: a new array
  // of new strings (each freed with free(), then the array).
  HRESULT (*listStreams)(void* storage, wchar_t*** names, uint32_t* count);
  HRESULT (*streamSize)(void* stream, uint64_t* size);
  HRESULT (*setStreamSize)(void* stream, uint64_t size);
  // From and to the stream's current position.
  HRESULT (*read)(void* stream, void* buffer, uint32_t count, uint32_t* done);
  HRESULT (*write)(void* stream, const void* data, uint32_t count, uint32_t* done);
  HRESULT (*commit)(void* storage);
  void (*addRef)(void* object);
  void (*release)(void* object);
  // The whole stream of that name in an open storage handle of the
  // compound-file engine (not a storage object); E_INTERNAL when it reads
  // short; an empty stream gives S_OK and NULL.
  HRESULT (*readEngineStream)(void* engineStorage, const wchar_t* name, WQBstr* bytes);
};

// NULL removes them; until they are installed every operation on a
// container storage answers E_NOTIMPL. Set at start-up.
void WQACC_SetStorageServices(const WQACCStorageServices* services);
// The product's temporary-name prefix that starts the cache's name (copied;
// NULL or empty: none).
void WQACC_SetTempNamePrefix(const wchar_t* prefix);

// A reference more or less on a storage or stream, through the installed
// services (nothing without them).
void WQACC_AddRefStorage(void* object);
void WQACC_ReleaseStorage(void* object);
// The whole stream of that name in an engine storage handle (E_NOTIMPL
// without services).
HRESULT WQACC_ReadEngineStream(void* engineStorage, const wchar_t* name, WQBstr* bytes);

// The name of the cache's storage element.
const wchar_t* WQACC_GetContainerCacheName();
// base64url of the SHA-1 of the upper-cased name (4 bytes a character): 28
// characters. E_UNEXPECTED without SHA-1, E_FAIL when the digest fails.
HRESULT WQACC_GetContainerCacheStreamName(const wchar_t* name, WQBstr* streamName);
HRESULT WQACC_WriteContainerCacheStream(const WQBstr data, const wchar_t* name, void* cacheStorage);
// Checks the whole layout (E_INVALID_DATA on any breach); name and data
// each optional.
HRESULT WQACC_ReadContainerCacheStream(void* stream, uint64_t size, WQBstr* name, WQBstr* data);
// As a new access file with no path and origin 8.
HRESULT WQACC_DecodeContainerCacheStream(void* stream, uint64_t size, WQBstr* name, iAccessFile** file);
// STG_E_FILENOTFOUND when the cache holds no stream for the name.
HRESULT WQACC_LoadFromContainerCache(void* containerStorage, const wchar_t* name, iAccessFile** file);
HRESULT WQACC_ReadContainerCacheBytes(void* containerStorage, const wchar_t* name, WQBstr* data);
// Every readable entry up to the first that fails; no cache gives none.
// Arrays freed with free() after their entries (WQBSTR_Free, Release).
HRESULT WQACC_ListContainerCache(void* containerStorage, WQBstr** names, iAccessFile*** files, uint32_t* count);
HRESULT WQACC_RemoveContainerCache(void* containerStorage);
HRESULT WQACC_StoreFileInContainerCache(void* containerStorage, const wchar_t* path);
// Rebuilds the cache from the access files attached to the collection's
// indirect accesses (flags 0x01 unmarked files, 0x02 files of the personal
// kind, 0x04 mandatory ones and their files). The new cache is built under
// a temporary name and takes the cache's place only when complete, so a
// failed rebuild leaves the old cache; files that came from the old cache
// are carried over from it.
HRESULT WQACC_BuildContainerCache(iCtlWrappings* wrappings, uint32_t flags, const uint8_t* ids, uint32_t idCount,
                                  void* containerStorage);
