// The storage services of the embedded access-file cache: the access layer
// sees a container's compound-file storages and streams as opaque pointers,
// which are IStorage and IStream objects here.
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "access/wqacccache.h"
#include "cfstorage/cfapi.h"
#include "cfstorage/stginterfaces.h"
#include "container/wqyfsservices.h"
#include "foundation/wqcom.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace {

// Objects cross as their IUnknown, so one release fits both kinds.
IStorage* AsStorage(void* object) { return dynamic_cast<IStorage*>(static_cast<IUnknown*>(object)); }
// The pointer must be one that Opaque made. The dynamic cast gives null for an object of the wrong
// kind, and the functions below use the result untested, so a stream must not be passed where a
// storage is expected.
IStream* AsStream(void* object) { return dynamic_cast<IStream*>(static_cast<IUnknown*>(object)); }

// Converts to IUnknown before the type is lost: an interface pointer may have another address than
// its IUnknown, and the casts back start from IUnknown.
template <class T>
void* Opaque(T* object) {
  return static_cast<IUnknown*>(object);
}

// On success the caller holds the new object's reference and gives it back through Release; on
// failure it gets null. The other open and create functions follow the same rule.
HRESULT OpenStorage(void* parent, const wchar_t* name, uint32_t mode, void** out) {
  IStorage* storage = nullptr;
  const HRESULT hr = AsStorage(parent)->OpenStorage(name, nullptr, mode, nullptr, 0, &storage);
  *out = SUCCEEDED(hr) ? Opaque(storage) : nullptr;
  return hr;
}

HRESULT CreateStorage(void* parent, const wchar_t* name, uint32_t mode, void** out) {
  IStorage* storage = nullptr;
  const HRESULT hr = AsStorage(parent)->CreateStorage(name, mode, 0, 0, &storage);
  *out = SUCCEEDED(hr) ? Opaque(storage) : nullptr;
  return hr;
}

HRESULT DestroyElement(void* parent, const wchar_t* name) { return AsStorage(parent)->DestroyElement(name); }

HRESULT RenameElement(void* parent, const wchar_t* oldName, const wchar_t* newName) {
  return AsStorage(parent)->RenameElement(oldName, newName);
}

HRESULT OpenStream(void* storage, const wchar_t* name, uint32_t mode, void** out) {
  IStream* stream = nullptr;
  const HRESULT hr = AsStorage(storage)->OpenStream(name, nullptr, mode, 0, &stream);
  *out = SUCCEEDED(hr) ? Opaque(stream) : nullptr;
  return hr;
}

HRESULT CreateStream(void* storage, const wchar_t* name, uint32_t mode, void** out) {
  IStream* stream = nullptr;
  const HRESULT hr = AsStorage(storage)->CreateStream(name, mode, 0, 0, &stream);
  *out = SUCCEEDED(hr) ? Opaque(stream) : nullptr;
  return hr;
}

// Returns the names of the streams directly in this storage, all or none: an error partway frees
// those gathered so far. The caller frees each name and the array.
HRESULT ListStreams(void* storage, wchar_t*** names, uint32_t* count) {
  *names = nullptr;
  *count = 0;
  WQComPtr<IEnumSTATSTG> elements;
  HRESULT hr = AsStorage(storage)->EnumElements(0, nullptr, 0, elements.Put());
  if (FAILED(hr)) {
    return hr;
  }
  std::vector<wchar_t*> found;
  for (;;) {
    STATSTG record = {};
    uint32_t fetched = 0;
    hr = elements->Next(1, &record, &fetched);
    // The end of the enumeration is a success code with nothing fetched, so both conditions are
    // needed, and the later FAILED test tells an error from a normal end.
    if (FAILED(hr) || fetched == 0) {
      break;
    }
    if (record.type == STGTY_STREAM && record.pwcsName != nullptr) {
      found.push_back(record.pwcsName);
    } else {
      // Substorages are left out, but their names were allocated too and must be freed here.
      free(record.pwcsName);
    }
  }
  // The extra zeroed slot ends the array with null and keeps the request above zero bytes for an
  // empty storage. Two streams give count 2 and three slots.
  auto* array = static_cast<wchar_t**>(calloc(found.size() + 1, sizeof(wchar_t*)));
  if (FAILED(hr) || array == nullptr) {
    for (wchar_t* name : found) {
      free(name);
    }
    free(array);
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < found.size(); ++i) {
    array[i] = found[i];
  }
  *names = array;
  *count = static_cast<uint32_t>(found.size());
  return S_OK;
}

HRESULT StreamSize(void* stream, uint64_t* size) {
  STATSTG record = {};
  // STATFLAG_NONAME asks for no name, so the pointer normally stays null and freeing it does
  // nothing.
  const HRESULT hr = AsStream(stream)->Stat(&record, STATFLAG_NONAME);
  free(record.pwcsName);
  *size = SUCCEEDED(hr) ? record.cbSize : 0;
  return hr;
}

HRESULT SetStreamSize(void* stream, uint64_t size) { return AsStream(stream)->SetSize(size); }

HRESULT Read(void* stream, void* buffer, uint32_t count, uint32_t* done) {
  return AsStream(stream)->Read(buffer, count, done);
}

HRESULT Write(void* stream, const void* data, uint32_t count, uint32_t* done) {
  return AsStream(stream)->Write(data, count, done);
}

HRESULT Commit(void* storage) { return AsStorage(storage)->Commit(0); }

// Takes a StorageHandle of the compound-file engine, not a pointer made by Opaque, so the two
// kinds of storage must not be mixed up. An empty stream succeeds with null bytes, and on failure
// the output is left untouched.
HRESULT ReadEngineStream(void* engineStorage, const wchar_t* name, WQBstr* bytes) {
  StreamHandle* stream = nullptr;
  HRESULT hr = WQCFB_OpenStream(static_cast<StorageHandle*>(engineStorage), name, 1, &stream);
  if (FAILED(hr)) {
    return hr;
  }
  ElementInfo info = {};
  hr = WQCFB_SeekStream(stream, 0, STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr)) {
    hr = WQCFB_StatStream(stream, &info);
  }
  // The allocation and the read take 32-bit lengths. Without this test a size of 0x100000000 would
  // be cut to 0.
  if (SUCCEEDED(hr) && info.size > 0xFFFFFFFFull) {
    hr = E_INVALID_DATA;
  }
  WQBstr buffer = nullptr;
  if (SUCCEEDED(hr) && info.size != 0) {
    buffer = WQBSTR_AllocBytes(nullptr, static_cast<uint32_t>(info.size));
    hr = buffer != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  uint32_t done = 0;
  if (SUCCEEDED(hr) && buffer != nullptr) {
    hr = WQCFB_ReadStream(stream, buffer, static_cast<uint32_t>(info.size), &done);
    if (SUCCEEDED(hr) && done != info.size) {
      hr = E_INTERNAL;  // shorter than its recorded size
    }
  }
  // Closed before the result is examined, so success and failure both release the stream.
  WQCFB_CloseStream(stream);
  if (FAILED(hr)) {
    WQBSTR_Free(buffer);
    return hr;
  }
  *bytes = buffer;
  return S_OK;
}

void AddRef(void* object) { static_cast<IUnknown*>(object)->AddRef(); }
void Release(void* object) { static_cast<IUnknown*>(object)->Release(); }

// Filled by position, so the order must match the structure's fields. Several entries share a
// signature, such as OpenStorage and CreateStorage, and the compiler would not notice a swap.
constexpr WQACCStorageServices kServices = {
    &OpenStorage, &CreateStorage, &DestroyElement, &RenameElement, &OpenStream, &CreateStream, &ListStreams,
    &StreamSize,  &SetStreamSize, &Read,           &Write,         &Commit,     &AddRef,       &Release,
    &ReadEngineStream,
};

}  // namespace

// The table is constant and lives as long as the program, so the pointer may be kept.
const WQACCStorageServices* WQYFS_GetAccessCacheStorageServices() { return &kServices; }

// Adds no reference: the caller's own must last while the pointer is in use, unless the user takes
// one through AddRef.
void* WQYFS_AccessCacheStorage(IStorage* storage) { return storage != nullptr ? Opaque(storage) : nullptr; }
