// Entries of a container by path: folders, storing data from memory, files
// or other entries, reading them back, moving, deleting and searching.
//
// Storing over an existing entry writes the new entry under a name of its
// own first and swaps the names only when its data is complete, so a failed
// store never costs the old content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "catalog/packed_name.h"
#include "cfstorage/cfengine.h"
#include "cfstorage/cfobjects.h"
#include "container/wqvyr.h"
#include "container/wqyfscat.h"
#include "container/wqyfsstream.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "foundation/wqfilelock.h"
#include "foundation/wqguid.h"
#include "foundation/wqsavepath.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "foundation/wqwild.h"
#include "handle/handle_util.h"

using vyrhandle::CheckCall;
using vyrhandle::CheckChange;
using vyrhandle::Container;
using vyrhandle::Fold;
using vyrhandle::Invalid;

// A search's results, taken when it starts: per entry found, what a find
// record gives in 40 bytes, its name packed in one buffer for all. A folder
// of tens of thousands of entries then costs tens of bytes an entry, not a
// full record; the results are kept in pieces, so that the last ones found
// do not copy all the others into a block twice their size.
struct WQVyrFindContext {
  struct Found {
    WQFileTime creationTime;
    WQFileTime lastAccessTime;
    WQFileTime lastWriteTime;
    uint64_t size;
    uint32_t nameAt;     // in names
    uint16_t nameBytes;  // packed: a name a find record can hold is shorter than 65,536 bytes
    bool folder;
    uint8_t failure;  // an entry the search cannot give fails FindNext there (kFailed...)
  };
  std::deque<Found> found;
  std::string names;
  size_t next = 0;
};

namespace {

constexpr uint32_t kChunk = 32768;
constexpr uint8_t kRoot[16] = {};
constexpr uint32_t kAllChildren = WQYFS_LIST_FOLDERS | WQYFS_LIST_FILES;

// Data comes from memory, a file or another entry; read gives fewer bytes
// than asked only at the end.
struct Source {
  uint64_t size = 0;
  WQFileTime creation = 0;
  WQFileTime lastWrite = 0;
  WQFileTime lastAccess = 0;
  std::function<HRESULT(uint8_t*, uint32_t, uint32_t*)> read;
  WQComPtr<IStream> stream;  // behind read, when it is a stream
};

struct PathParts {
  std::wstring folder;  // empty: the root
  std::wstring name;
};

PathParts Split(const wchar_t* path) {
  std::wstring p = path;
  size_t slash = p.rfind(L'/');
  if (slash == std::wstring::npos) {
    return {L"", p};
  }
  return {p.substr(0, slash), p.substr(slash + 1)};
}

// Names become catalogue entries that callers may later turn into paths,
// and that a search must be able to report: one too long for the find
// record would make every listing of its folder fail.
bool ValidName(const std::wstring& name) {
  constexpr size_t kFindRoom = sizeof(WQVyrFindData::name) / sizeof(wchar_t);
  return !name.empty() && name.size() < kFindRoom && name != L"." && name != L".." &&
         name.find(L'\\') == std::wstring::npos;
}

// The path of a new entry, split; its name must be one an entry may carry.
HRESULT SplitNew(const wchar_t* path, PathParts* parts) {
  *parts = Split(path);
  return ValidName(parts->name) ? S_OK : E_INVALID_NAME;
}

HRESULT Catalog(iYFS* container, WQComPtr<iYFSCat>* out) { return container->GetCatalog(out->Put()); }

// Only a locked container tries the keys already loaded; an unlocked one
// has nothing to gain and a new one would commit its first data again.
HRESULT Unlock(iYFS* container) {
  if (container->IsUnlocked() != 0) {
    return S_OK;
  }
  HRESULT hr = container->UnlockWithLoadedKeys(0);
  return hr == E_UNEXPECTED ? S_OK : Fold(hr);
}

HRESULT Info(iYFSCat* cat, const uint8_t id[16], WQYfsEntryInfo* info) {
  memset(info, 0, sizeof *info);
  return cat->GetEntryInfo(id, info);
}

// A folder by its path; the root for an empty one. A file is no folder.
HRESULT FindFolder(iYFSCat* cat, const std::wstring& folder, uint8_t id[16]) {
  if (folder.empty()) {
    memset(id, 0, 16);
    return S_OK;
  }
  HRESULT hr = cat->FindEntryByPathEx(folder.c_str(), id);
  if (FAILED(hr)) {
    return hr;
  }
  WQYfsEntryInfo info;
  hr = Info(cat, id, &info);
  bool isFolder = info.folder != 0;
  WQYFS_ClearEntryInfo(&info);
  return FAILED(hr) ? hr : isFolder ? S_OK : E_PATH_NOT_FOUND;
}

HRESULT FindEntry(iYFSCat* cat, const wchar_t* path, uint8_t id[16], WQYfsEntryInfo* info) {
  HRESULT hr = cat->FindEntryByPathEx(path, id);
  if (hr == S_FALSE) {
    return E_FILE_NOT_FOUND;  // the root itself is no entry
  }
  return SUCCEEDED(hr) ? Info(cat, id, info) : hr;
}

// The container's catalogue and the folder of this path in it.
HRESULT OpenFolder(iYFS* container, const std::wstring& path, WQComPtr<iYFSCat>* cat, uint8_t id[16]) {
  HRESULT hr = Catalog(container, cat);
  return FAILED(hr) ? hr : FindFolder(cat->Get(), path, id);
}

// The container's catalogue and the entry of this path in it; the record is
// cleared first, so the caller may clear it whatever the outcome.
HRESULT OpenEntry(iYFS* container, const wchar_t* path, WQComPtr<iYFSCat>* cat, uint8_t id[16],
                  WQYfsEntryInfo* info) {
  memset(info, 0, sizeof *info);
  HRESULT hr = Catalog(container, cat);
  return FAILED(hr) ? hr : FindEntry(cat->Get(), path, id, info);
}

const wchar_t* DisplayName(const WQYfsEntryInfo* info) {
  if (info->plainName != nullptr) {
    return info->plainName;
  }
  return info->storedName != nullptr ? info->storedName : L"";
}

// The file entry of this name in the folder, whatever case it is stored in.
HRESULT FindFileChild(iYFSCat* cat, const uint8_t folder[16], const std::wstring& name, uint8_t id[16]) {
  WQYfsEntryInfo** list = nullptr;
  uint32_t count = 0;
  HRESULT hr = cat->ListChildren(WQYFS_LIST_FILES, folder, &list, &count);
  if (FAILED(hr)) {
    return hr;
  }
  hr = E_FILE_NOT_FOUND;
  for (uint32_t i = 0; i < count; ++i) {
    if (wcscasecmp(DisplayName(list[i]), name.c_str()) == 0) {
      memcpy(id, list[i]->id, 16);
      hr = S_OK;
      break;
    }
  }
  WQYFS_FreeEntryInfoList(list, count);
  return hr;
}

HRESULT SideName(const std::wstring& name, std::wstring* out) {
  GUID g{};
  HRESULT hr = WQGUID_CreateRandom(&g);
  if (FAILED(hr)) {
    return hr;
  }
  // In front, so the name keeps its extension (masked names show it).
  wchar_t prefix[24];
  swprintf(prefix, 24, L"~%08x%04x~", static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2));
  *out = prefix + name;
  return S_OK;
}

// A file written beside its target under a private name, flushed, and
// renamed over the target only when complete: a failure half-way leaves the
// old target as it was and no partial file. A replaced file's permission
// bits are kept (less the umask where it was another user's and others may
// write in the folder); a device or FIFO at the target is written into,
// and no other kind of file is ever replaced. Links of other users on the
// way, their nodes at the target in a folder others may write, and folders
// others may rename in are refused; the folder checked is the one written
// in (WQSaveTarget).
class SideFile {
 public:
  HRESULT Begin(const wchar_t* target, bool replace) {
    char* narrow = nullptr;
    HRESULT hr = WQSTR_WideToLocale(target, &narrow);
    if (FAILED(hr)) {
      return hr;
    }
    hr = target_.Open(narrow, replace);
    free(narrow);
    if (hr == WQHR_FromErrno(EISDIR)) {
      hr = replace ? E_DENIED : E_FILE_EXISTS;
      WQERR_SetFailureSubject(hr, target);  // the folder, which "denied" alone would not name
      return hr;
    }
    if (hr == E_EXISTS) {
      return E_FILE_EXISTS;
    }
    if (SUCCEEDED(hr) && !target_.inPlace()) {
      hr = target_.CreateBeside(".part");
    }
    return hr;
  }

  // Into a FIFO or device the bytes wait for room only within the
  // process's wait.
  HRESULT Write(const uint8_t* data, uint32_t length) {
    return target_.Write(data, length);
  }

  HRESULT Commit(WQFileTime lastAccess, WQFileTime lastWrite) {
    if (!target_.inPlace()) {
      const HRESULT hr = WQFILE_SetOpenFileTimes(target_.fd(), lastAccess, lastWrite);
      if (FAILED(hr)) {
        return hr;
      }
    }
    const HRESULT hr = target_.Commit(cfengine::g_compactSync);
    return hr == E_EXISTS ? E_FILE_EXISTS : hr;
  }

 private:
  WQSaveTarget target_;
};

HRESULT Report(WQVyrProgressCallback progress, void* context, uint64_t total, uint64_t done) {
  return progress != nullptr ? progress(context, total, done) : S_OK;
}

// Copies the source to the stream chunk by chunk, reporting the start and
// each chunk written.
using Sink = std::function<HRESULT(const uint8_t*, uint32_t)>;

Sink StreamSink(IStream* to) {
  return [to](const uint8_t* data, uint32_t length) {
    uint32_t done = 0;
    HRESULT hr = to->Write(data, length, &done);
    return FAILED(hr) ? hr : done != length ? E_WRITE_FAULT : S_OK;
  };
}

HRESULT Pump(Source* source, const Sink& to, WQVyrProgressCallback progress, void* context, uint64_t* written) {
  *written = 0;
  HRESULT hr = Report(progress, context, source->size, 0);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t buffer[kChunk];
  for (;;) {
    uint32_t got = 0;
    if (FAILED(hr = source->read(buffer, kChunk, &got))) {
      return hr;
    }
    if (got != 0) {
      if (FAILED(hr = to(buffer, got))) {
        return hr;
      }
      *written += got;
      if (FAILED(hr = Report(progress, context, source->size, *written))) {
        return hr;
      }
    }
    if (got < kChunk) {
      return S_OK;
    }
  }
}

// Writes the source into the new entry's stream and records its MACs.
HRESULT WriteData(iYFS* container, iYFSCat* cat, const uint8_t id[16], Source* source,
                  WQVyrProgressCallback progress, void* context) {
  WQComPtr<IStream> stream;
  uint64_t written = 0;
  HRESULT hr = container->CreateEntryStream(id, stream.Put());
  if (FAILED(hr) || FAILED(hr = Pump(source, StreamSink(stream.Get()), progress, context, &written))) {
    return hr;
  }
  // An empty entry still gets its (empty) checksums.
  uint8_t none = 0;
  if (written == 0 && FAILED(hr = stream->Write(&none, 0, nullptr))) {
    return hr;
  }
  if (FAILED(hr = stream->Seek(0, STREAM_SEEK_SET, nullptr)) || FAILED(hr = stream->Commit(10))) {
    return hr;
  }
  if (container->GetControlKind() <= 1) {
    return S_OK;
  }
  WQComPtr<iYFSStreamInfo> info;
  if (FAILED(hr = stream->QueryInterface(IID_iYFSStreamInfo, info.PutVoid()))) {
    return hr;
  }
  WQBstr plain = nullptr;
  WQBstr stored = nullptr;
  uint64_t macKey = 0;
  hr = info->GetStreamInfo(&plain, &stored, nullptr);
  if (SUCCEEDED(hr) && SUCCEEDED(hr = container->GetMacKey(&macKey))) {
    hr = cat->SetEntryBlobs(id, macKey, plain, stored);
  }
  WQBSTR_Free(plain);
  WQBSTR_Free(stored);
  return hr;
}

void Discard(iYFS* container, iYFSCat* cat, const uint8_t id[16]) {
  cat->RemoveEntry(id);
  container->DeleteEntryStream(id);
}

// The new entry takes the name; the old one leaves the catalogue, and its
// data goes once the catalogue without it is saved.
HRESULT SwapIn(iYFS* container, iYFSCat* cat, const uint8_t newId[16], const uint8_t oldId[16],
               const std::wstring& name) {
  std::wstring aside;
  HRESULT hr = SideName(name, &aside);
  if (FAILED(hr) || FAILED(hr = cat->MoveEntry(oldId, nullptr, aside.c_str()))) {
    return hr;
  }
  if (FAILED(hr = cat->MoveEntry(newId, nullptr, name.c_str()))) {
    cat->MoveEntry(oldId, nullptr, name.c_str());
    return hr;
  }
  return cat->RemoveEntry(oldId);
}

// The compound-file operations of one store reach the file together: its
// tables and directory are written once, when the store ends. The store is
// acknowledged only after that write; a crash before it leaves the file
// without the entry (data and tables go before the directory that names them).
class Batch {
 public:
  explicit Batch(iYFS* container) {
    IStorage* root = container->GetRootStorage();
    if (root != nullptr && SUCCEEDED(root->QueryInterface(IWQCFBATCH::kIid, batch_.PutVoid())) &&
        FAILED(batch_->BeginBatch())) {
      batch_.Reset();
    }
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { (void)End(); }

  HRESULT End() {
    HRESULT hr = batch_ ? batch_->EndBatch() : S_OK;
    batch_.Reset();
    return hr;
  }

 private:
  WQComPtr<IWQCFBATCH> batch_;
};

HRESULT StoreBatched(WQVyrHandle handle, const wchar_t* path, uint32_t flags, Source* source,
                     WQVyrProgressCallback progress, void* context, uint8_t storedId[16]) {
  iYFS* container = Container(handle);
  PathParts parts;
  WQComPtr<iYFSCat> cat;
  uint8_t folder[16];
  HRESULT hr = SplitNew(path, &parts);
  if (FAILED(hr) || FAILED(hr = OpenFolder(container, parts.folder, &cat, folder))) {
    return hr;
  }
  uint8_t newId[16] = {};
  uint8_t oldId[16] = {};
  uint8_t replaced[16] = {};
  bool replacing = false;
  hr = cat->AddEntry(parts.name.c_str(), folder, 0, &source->size, &source->creation, &source->lastWrite,
                     &source->lastAccess, 1, newId, replaced);
  if (hr == E_EXISTS) {
    if ((flags & WQVYR_STORE_REPLACE) == 0) {
      return hr;
    }
    std::wstring aside;
    if (FAILED(hr = FindFileChild(cat.Get(), folder, parts.name, oldId)) || FAILED(hr = SideName(parts.name, &aside))) {
      return hr;
    }
    hr = cat->AddEntry(aside.c_str(), folder, 0, &source->size, &source->creation, &source->lastWrite,
                       &source->lastAccess, 1, newId, replaced);
    replacing = true;
  }
  if (FAILED(hr)) {
    return hr;
  }
  hr = WriteData(container, cat.Get(), newId, source, progress, context);
  source->stream.Reset();  // a copy over itself deletes what it read
  if (SUCCEEDED(hr) && replacing) {
    hr = SwapIn(container, cat.Get(), newId, oldId, parts.name);
  }
  if (SUCCEEDED(hr)) {
    hr = container->SaveEntryChanges();
  }
  if (FAILED(hr)) {
    Discard(container, cat.Get(), newId);
    return hr;
  }
  if (replacing) {
    // The saved catalogue no longer names it; a stream left over is
    // reconciled when the catalogue is next loaded.
    container->DeleteEntryStream(oldId);
  }
  memcpy(storedId, newId, 16);
  return S_OK;
}

HRESULT Store(WQVyrHandle handle, const wchar_t* path, uint32_t flags, Source* source,
              WQVyrProgressCallback progress, void* context) {
  iYFS* container = Container(handle);
  uint8_t id[16] = {};
  Batch batch(container);
  HRESULT hr = StoreBatched(handle, path, flags, source, progress, context, id);
  const HRESULT written = batch.End();
  if (SUCCEEDED(hr) && FAILED(written)) {
    // Not on the file, so not stored: a later write must not bring it back.
    WQComPtr<iYFSCat> cat;
    if (SUCCEEDED(Catalog(container, &cat))) {
      Discard(container, cat.Get(), id);
      (void)container->SaveEntryChanges();
    }
    return vyrhandle::NameFullDisk(container, written);
  }
  return vyrhandle::NameFullDisk(container, hr);
}

// The checks of a store into the container, which then takes its keys.
HRESULT PrepareStore(WQVyrHandle handle, std::initializer_list<const void*> required) {
  HRESULT hr = CheckChange(handle, required);
  return FAILED(hr) ? hr : Unlock(Container(handle));
}

// Reads the entry's stream up to its recorded size and no further: a stream
// that ends early or still holds data after it (a lying record, a stream
// that inflates without end) is a damaged entry, never data handed out as
// whole.
void StreamSource(Source* source) {
  IStream* stream = source->stream.Get();
  const uint64_t size = source->size;
  source->read = [stream, size, at = uint64_t{0}](uint8_t* buffer, uint32_t want, uint32_t* got) mutable {
    *got = 0;
    const uint64_t left = size - at;
    if (left < want) {
      want = static_cast<uint32_t>(left);
    }
    uint32_t n = 0;
    while (n < want) {
      uint32_t part = 0;
      HRESULT hr = stream->Read(buffer + n, want - n, &part);
      if (FAILED(hr)) {
        return hr;
      }
      if (part == 0) {
        return E_INVALID_DATA;  // shorter than recorded
      }
      n += part;
    }
    at += n;
    *got = n;
    if (at == size) {
      uint8_t more = 0;
      uint32_t extra = 0;
      HRESULT hr = stream->Read(&more, 1, &extra);
      if (FAILED(hr)) {
        return hr;
      }
      if (extra != 0) {
        *got = 0;
        return E_INVALID_DATA;  // longer than recorded
      }
    }
    return S_OK;
  };
}

// The entry's data stream, opened for reading, with the entry's record.
HRESULT OpenSourceEntry(iYFS* container, const wchar_t* path, Source* source) {
  WQComPtr<iYFSCat> cat;
  uint8_t id[16];
  WQYfsEntryInfo info;
  HRESULT hr = OpenEntry(container, path, &cat, id, &info);
  if (SUCCEEDED(hr) && info.folder != 0) {
    hr = E_DENIED;
  }
  if (SUCCEEDED(hr)) {
    source->size = info.size;
    source->creation = info.creationTime;
    source->lastWrite = info.lastWriteTime;
    source->lastAccess = info.lastAccessTime;
    hr = container->OpenEntryStream(id, source->stream.Put());
  }
  WQYFS_ClearEntryInfo(&info);
  if (SUCCEEDED(hr)) {
    StreamSource(source);
  }
  return hr;
}

// An entry's data to read, the container unlocked first if it can be.
HRESULT OpenForRead(WQVyrHandle handle, const wchar_t* path, Source* source) {
  iYFS* container = Container(handle);
  HRESULT hr = Unlock(container);
  return FAILED(hr) ? hr : OpenSourceEntry(container, path, source);
}

HRESULT CopyWithin(WQVyrHandle from, WQVyrHandle to, const wchar_t* source, const wchar_t* destination,
                   uint32_t flags, WQVyrProgressCallback progress, void* context) {
  // Both handles are known to be live.
  HRESULT hr = CheckChange(to, {source, destination});
  if (FAILED(hr) || (from != to && FAILED(hr = Unlock(Container(from)))) || FAILED(hr = Unlock(Container(to)))) {
    return hr;
  }
  Source data;
  if (FAILED(hr = OpenSourceEntry(Container(from), source, &data))) {
    return hr;
  }
  return Store(to, destination, flags, &data, progress, context);
}

// Is folder below ancestor (or ancestor itself)?
HRESULT IsWithin(iYFSCat* cat, const uint8_t folder[16], const uint8_t ancestor[16], bool* within) {
  uint8_t at[16];
  memcpy(at, folder, 16);
  *within = false;
  for (uint32_t depth = 0; memcmp(at, kRoot, 16) != 0 && depth <= WQYFS_MAX_ENTRIES; ++depth) {
    if (memcmp(at, ancestor, 16) == 0) {
      *within = true;
      return S_OK;
    }
    WQYfsEntryInfo info;
    HRESULT hr = Info(cat, at, &info);
    memcpy(at, info.parentId, 16);
    WQYFS_ClearEntryInfo(&info);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

// A search result or an entry's record.
template <class Out>
void FillInfo(const WQYfsEntryInfo* info, Out* data) {
  data->attributes = info->folder != 0 ? WQVYR_ATTR_FOLDER : 0;
  data->creationTime = info->creationTime;
  data->lastAccessTime = info->lastAccessTime;
  data->lastWriteTime = info->lastWriteTime;
  data->size = info->size;
}

void FreeFind(WQVyrFind find) { delete find; }

// Why FindNext fails at a result.
constexpr uint8_t kFailedPattern = 1;  // E_FAIL: the pattern could not be matched against its name
constexpr uint8_t kFailedName = 2;     // E_BAD_PATHNAME: its name is too long for a find record

struct FindTaking {
  WQVyrFind find;
  WQWildPattern* pattern;
};

// One entry of a folder into a search's results when its name matches.
HRESULT TakeFound(void* context, const WQYfsEntryInfo* child) {
  auto* taking = static_cast<FindTaking*>(context);
  std::wstring name = DisplayName(child);
  std::wstring lower = name;
  WQSTR_LowerInPlace(lower.data());
  int rc = WQWILD_Match(taking->pattern, lower.c_str(), static_cast<uint32_t>(lower.size()));
  if (rc == WQWILD_NO_MATCH) {
    return S_OK;
  }
  WQVyrFindContext::Found f{};
  f.failure = rc != WQWILD_OK ? kFailedPattern : name.size() >= WQVYR_FIND_NAME_CHARS ? kFailedName : 0;
  std::string& names = taking->find->names;
  try {
    if (f.failure == 0) {
      f.creationTime = child->creationTime;
      f.lastAccessTime = child->lastAccessTime;
      f.lastWriteTime = child->lastWriteTime;
      f.size = child->size;
      f.folder = child->folder != 0;
      f.nameAt = static_cast<uint32_t>(names.size());
      packed_name::Append(name.data(), name.size(), &names);
      f.nameBytes = static_cast<uint16_t>(names.size() - f.nameAt);
      if (names.size() > UINT32_MAX) {
        return E_OUTOFMEMORY;
      }
    }
    taking->find->found.push_back(f);
  } catch (const std::bad_alloc&) {
    names.resize(f.nameAt);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace

HRESULT WQVYR_CreateFolder(WQVyrHandle handle, const wchar_t* path) {
  HRESULT hr = CheckChange(handle, {path});
  if (FAILED(hr)) {
    return hr;
  }
  iYFS* container = Container(handle);
  PathParts parts;
  WQComPtr<iYFSCat> cat;
  uint8_t folder[16];
  if (FAILED(hr = SplitNew(path, &parts)) || FAILED(hr = OpenFolder(container, parts.folder, &cat, folder))) {
    return hr;
  }
  WQFileTime now = 0;
  WQTIME_GetSystemTimeAsFileTime(&now);
  uint8_t id[16];
  hr = cat->AddEntry(parts.name.c_str(), folder, 1, nullptr, nullptr, &now, nullptr, 1, id, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  return Fold(container->SaveEntryChanges());
}

HRESULT WQVYR_WriteEntry(WQVyrHandle handle, const WQBstr data, const wchar_t* path, uint32_t flags,
                         WQVyrProgressCallback progress, void* context) {
  HRESULT hr = PrepareStore(handle, {path});
  if (FAILED(hr)) {
    return hr;
  }
  Source source;
  source.size = data != nullptr ? WQBSTR_ByteLen(data) : 0;
  WQTIME_GetSystemTimeAsFileTime(&source.creation);
  source.lastWrite = source.lastAccess = source.creation;
  uint64_t at = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  source.read = [&](uint8_t* buffer, uint32_t size, uint32_t* got) {
    uint64_t left = source.size - at;
    *got = static_cast<uint32_t>(left < size ? left : size);
    if (*got != 0) {
      memcpy(buffer, bytes + at, *got);
    }
    at += *got;
    return S_OK;
  };
  return Store(handle, path, flags, &source, progress, context);
}

HRESULT WQVYR_ImportFile(WQVyrHandle handle, const wchar_t* sourcePath, const wchar_t* path, uint32_t flags,
                         WQVyrProgressCallback progress, void* context) {
  HRESULT hr = PrepareStore(handle, {sourcePath, path});
  if (FAILED(hr)) {
    return hr;
  }
  Source source;
  if (FAILED(hr = WQSTG_CreateFileStream(sourcePath, STGM_READ, 0x80, 0, 0, 0, source.stream.Put()))) {
    return hr;
  }
  STATSTG st{};
  if (FAILED(hr = source.stream->Stat(&st, STATFLAG_NONAME))) {
    return hr;
  }
  source.size = st.cbSize;
  source.creation = st.ctime;
  source.lastWrite = st.mtime;
  source.lastAccess = st.atime;
  StreamSource(&source);
  return Store(handle, path, flags, &source, progress, context);
}

HRESULT WQVYR_CopyEntry(WQVyrHandle handle, const wchar_t* source, const wchar_t* destination, uint32_t flags,
                        WQVyrProgressCallback progress, void* context) {
  if (Invalid(handle)) {
    return E_HANDLE;
  }
  return CopyWithin(handle, handle, source, destination, flags, progress, context);
}

HRESULT WQVYR_CopyEntryTo(WQVyrHandle sourceHandle, WQVyrHandle destinationHandle, const wchar_t* source,
                          const wchar_t* destination, uint32_t flags, WQVyrProgressCallback progress,
                          void* context) {
  if (Invalid(sourceHandle) || Invalid(destinationHandle)) {
    return E_HANDLE;
  }
  return CopyWithin(sourceHandle, destinationHandle, source, destination, flags, progress, context);
}

HRESULT WQVYR_ReadEntry(WQVyrHandle handle, const wchar_t* path, WQBstr* data, void*,
                        WQVyrProgressCallback progress, void* context) {
  HRESULT hr = CheckCall(handle, {path, data});
  Source source;
  if (FAILED(hr) || FAILED(hr = OpenForRead(handle, path, &source))) {
    return hr;
  }
  // A counted buffer holds less than 4 GiB.
  if (source.size > UINT32_MAX) {
    return E_FILE_TOO_LARGE;
  }
  const auto size = static_cast<uint32_t>(source.size);
  // The buffer grows with what the stream gives: a recorded size alone never
  // makes a large allocation.
  std::vector<uint8_t> bytes;
  hr = Report(progress, context, size, 0);
  while (SUCCEEDED(hr)) {
    const size_t have = bytes.size();
    uint32_t got = 0;
    try {
      bytes.resize(have + kChunk);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
      break;
    }
    hr = source.read(bytes.data() + have, kChunk, &got);
    bytes.resize(have + got);
    if (FAILED(hr) || got == 0) {
      break;
    }
    hr = Report(progress, context, size, bytes.size());
  }
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr buffer = WQBSTR_AllocBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (buffer == nullptr) {
    return E_OUTOFMEMORY;
  }
  *data = buffer;
  return S_OK;
}

HRESULT WQVYR_ExtractFile(WQVyrHandle handle, const wchar_t* path, const wchar_t* target, uint32_t replace,
                          WQVyrProgressCallback progress, void* context) {
  HRESULT hr = CheckCall(handle, {path, target});
  Source source;
  if (FAILED(hr) || FAILED(hr = OpenForRead(handle, path, &source))) {
    return hr;
  }
  SideFile file;
  if (FAILED(hr = file.Begin(target, replace == 1))) {
    return hr;
  }
  uint64_t written = 0;
  hr = Pump(&source, [&file](const uint8_t* data, uint32_t length) { return file.Write(data, length); }, progress,
            context, &written);
  if (SUCCEEDED(hr)) {
    hr = file.Commit(source.lastAccess, source.lastWrite);
  }
  return Fold(hr);
}

HRESULT WQVYR_MoveEntry(WQVyrHandle handle, const wchar_t* source, const wchar_t* destination, uint32_t flags) {
  PathParts parts;
  HRESULT hr = CheckChange(handle, {source, destination});
  if (FAILED(hr) || FAILED(hr = SplitNew(destination, &parts))) {
    return hr;
  }
  iYFS* container = Container(handle);
  WQComPtr<iYFSCat> cat;
  uint8_t id[16];
  uint8_t folder[16];
  WQYfsEntryInfo info;
  hr = OpenEntry(container, source, &cat, id, &info);
  bool isFolder = info.folder != 0;
  std::wstring oldName = SUCCEEDED(hr) ? DisplayName(&info) : L"";
  WQYFS_ClearEntryInfo(&info);
  if (FAILED(hr) || FAILED(hr = FindFolder(cat.Get(), parts.folder, folder))) {
    return hr;
  }
  if (isFolder) {
    // A folder moved below itself would leave the tree.
    bool within = false;
    if (FAILED(hr = IsWithin(cat.Get(), folder, id, &within))) {
      return hr;
    }
    if (within) {
      return E_INVALIDARG;
    }
  }
  uint8_t existing[16];
  if (SUCCEEDED(cat->FindChild(parts.name.c_str(), folder, existing)) && memcmp(existing, id, 16) == 0) {
    // The entry itself under another case: rename through a name of its own.
    std::wstring aside;
    if (FAILED(hr = SideName(parts.name, &aside)) || FAILED(hr = cat->MoveEntry(id, nullptr, aside.c_str()))) {
      return hr;
    }
  }
  hr = cat->MoveEntry(id, folder, parts.name.c_str());
  if (hr == E_EXISTS && (flags & WQVYR_STORE_REPLACE) != 0) {
    if (FAILED(hr = WQVYR_DeleteEntry(handle, destination))) {
      cat->MoveEntry(id, nullptr, oldName.c_str());
      return hr;
    }
    hr = cat->MoveEntry(id, folder, parts.name.c_str());
  }
  if (FAILED(hr)) {
    cat->MoveEntry(id, nullptr, oldName.c_str());
    return hr;
  }
  return Fold(container->SaveEntryChanges());
}

HRESULT WQVYR_DeleteEntry(WQVyrHandle handle, const wchar_t* path) {
  HRESULT hr = CheckChange(handle, {path});
  if (FAILED(hr)) {
    return hr;
  }
  iYFS* container = Container(handle);
  WQComPtr<iYFSCat> cat;
  uint8_t id[16];
  WQYfsEntryInfo info;
  hr = OpenEntry(container, path, &cat, id, &info);
  bool isFolder = info.folder != 0;
  WQYFS_ClearEntryInfo(&info);
  if (FAILED(hr) || FAILED(hr = cat->RemoveEntry(id))) {
    return hr;
  }
  // The removal reaches the file before the data goes: a delete that cannot
  // be recorded (a full disk) leaves the entry as it was, and no reader
  // meets an entry without its stream.
  if (FAILED(hr = container->SaveEntryChanges())) {
    WQYFS_RestoreRemovedEntry(cat.Get(), id);
    return hr;
  }
  // A stream left behind names no entry: the next load's repair takes it.
  if (!isFolder) {
    (void)container->DeleteEntryStream(id);
  }
  return S_OK;
}

HRESULT WQVYR_DeleteRootFiles(WQVyrHandle handle) {
  if (Invalid(handle)) {
    return E_HANDLE;
  }
  WQVyrFind find = nullptr;
  WQVyrFindData data{};
  HRESULT hr = WQVYR_FindFirst(handle, L"*", &find, &data);
  if (hr == E_FILE_NOT_FOUND || hr == E_NO_MORE_FILES) {
    return S_FALSE;
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The search lists the folder as it was when it started.
  while (SUCCEEDED(hr)) {
    if ((data.attributes & WQVYR_ATTR_FOLDER) == 0 && FAILED(hr = WQVYR_DeleteEntry(handle, data.name))) {
      break;
    }
    hr = WQVYR_FindNext(handle, find, &data);
  }
  WQVYR_FindClose(handle, find);
  return hr == E_NO_MORE_FILES ? S_OK : hr;
}

HRESULT WQVYR_GetEntryAttributes(WQVyrHandle handle, const wchar_t* path, uint32_t* attributes) {
  HRESULT hr = CheckCall(handle, {path, attributes});
  if (FAILED(hr)) {
    return hr;
  }
  WQVyrEntryInfo info{};
  hr = WQVYR_GetEntryInfo(handle, path, &info);
  if (SUCCEEDED(hr)) {
    *attributes = info.attributes;
  }
  return hr;
}

HRESULT WQVYR_GetEntryInfo(WQVyrHandle handle, const wchar_t* path, WQVyrEntryInfo* out) {
  HRESULT hr = CheckCall(handle, {path, out});
  if (FAILED(hr)) {
    return hr;
  }
  WQComPtr<iYFSCat> cat;
  uint8_t id[16];
  WQYfsEntryInfo info;
  hr = OpenEntry(Container(handle), path, &cat, id, &info);
  if (SUCCEEDED(hr)) {
    FillInfo(&info, out);
  }
  WQYFS_ClearEntryInfo(&info);
  return Fold(hr);
}

HRESULT WQVYR_GetEntryCount(WQVyrHandle handle, uint32_t* count) {
  WQComPtr<iYFSCat> cat;
  HRESULT hr = CheckCall(handle, {count});
  if (FAILED(hr) || FAILED(hr = Catalog(Container(handle), &cat))) {
    return hr;
  }
  return Fold(cat->GetEntryCount(count));
}

HRESULT WQVYR_GetItemCount(WQVyrHandle handle, uint32_t* count) { return WQVYR_GetEntryCount(handle, count); }

HRESULT WQVYR_GetTotalSize(WQVyrHandle handle, uint64_t* size) {
  WQComPtr<iYFSCat> cat;
  WQYfsEntryInfo** list = nullptr;
  uint32_t count = 0;
  HRESULT hr = CheckCall(handle, {size});
  if (FAILED(hr) || FAILED(hr = Catalog(Container(handle), &cat)) ||
      FAILED(hr = cat->ListChildren(kAllChildren, nullptr, &list, &count))) {
    return hr;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    total += list[i]->size;
  }
  WQYFS_FreeEntryInfoList(list, count);
  *size = total;
  return S_OK;
}

HRESULT WQVYR_FindFirst(WQVyrHandle handle, const wchar_t* pattern, WQVyrFind* find, WQVyrFindData* data) {
  HRESULT hr = CheckCall(handle, {pattern, find, data});
  if (FAILED(hr)) {
    return hr;
  }
  PathParts parts = Split(pattern);
  WQComPtr<iYFSCat> cat;
  uint8_t folder[16];
  if (FAILED(hr = OpenFolder(Container(handle), parts.folder, &cat, folder))) {
    return hr;
  }
  auto* context = new (std::nothrow) WQVyrFindContext();
  if (context == nullptr) {
    return E_OUTOFMEMORY;
  }
  std::wstring lower = parts.name;
  WQSTR_LowerInPlace(lower.data());
  FindTaking taking{context, nullptr};
  int rc = WQWILD_Compile(nullptr, nullptr, lower.c_str(), static_cast<uint32_t>(lower.size()), &taking.pattern);
  if (rc != WQWILD_OK) {
    FreeFind(context);
    return rc == WQWILD_NO_MEMORY ? E_OUTOFMEMORY : E_INVALIDARG;
  }
  hr = cat->VisitChildren(kAllChildren, folder, TakeFound, &taking);
  WQWILD_Free(nullptr, taking.pattern);
  if (FAILED(hr)) {
    FreeFind(context);
    return hr;
  }
  if (FAILED(hr = WQVYR_FindNext(handle, context, data))) {
    FreeFind(context);
    return hr;
  }
  *find = context;
  return S_OK;
}

HRESULT WQVYR_FindNext(WQVyrHandle, WQVyrFind find, WQVyrFindData* data) {
  if (find == nullptr || data == nullptr) {
    return E_INVALIDARG;
  }
  if (find->next >= find->found.size()) {
    return E_NO_MORE_FILES;
  }
  const WQVyrFindContext::Found& f = find->found[find->next++];
  if (f.failure != 0) {
    return f.failure == kFailedName ? E_BAD_PATHNAME : E_FAIL;
  }
  data->attributes = f.folder ? WQVYR_ATTR_FOLDER : 0;
  data->creationTime = f.creationTime;
  data->lastAccessTime = f.lastAccessTime;
  data->lastWriteTime = f.lastWriteTime;
  data->size = f.size;
  const auto* packed = reinterpret_cast<const uint8_t*>(find->names.data()) + f.nameAt;
  const size_t length = packed_name::Length(packed, f.nameBytes);
  packed_name::Unpack(packed, f.nameBytes, data->name);
  data->name[length] = 0;
  return S_OK;
}

HRESULT WQVYR_FindClose(WQVyrHandle, WQVyrFind find) {
  if (find != nullptr) {
    FreeFind(find);
  }
  return S_OK;
}

HRESULT WQVYR_OpenEntryStream(WQVyrHandle handle, const wchar_t* path, IStream** out) {
  WQComPtr<iYFSCat> cat;
  uint8_t id[16];
  HRESULT hr = CheckCall(handle, {path, out});
  if (FAILED(hr)) {
    return hr;
  }
  hr = Catalog(Container(handle), &cat);
  if (SUCCEEDED(hr) && SUCCEEDED(hr = cat->FindEntryByPathEx(path, id))) {
    hr = hr == S_FALSE ? E_FILE_NOT_FOUND : Container(handle)->OpenEntryStream(id, out);
  }
  return Fold(hr);
}
