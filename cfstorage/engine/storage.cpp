// Storages and the handles into a file: creating, opening, describing,
// renaming, destroying and enumerating elements, and what closing does.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/engine.h"

namespace cfengine {

using namespace cfformat;

namespace {

// Nesting of storages deeper than this is refused as a corrupt file: it keeps
// recursive destruction within the stack.
constexpr uint32_t kMaxDepth = 1024;

// The parameter type takes an array of exactly five chars, so a tag that is not four characters
// and a terminator does not compile. The bytes are copied as they lie, so the value depends on the
// machine's byte order.
uint32_t Sig(const char (&s)[5]) {
  uint32_t v = 0;
  memcpy(&v, s, 4);
  return v;
}

// Each kind of handle carries a pair of these, one in its head and one in its own part. The Check
// functions below want both, and the matching kind, before they take a pointer for that handle.
const uint32_t kStg1 = Sig("STG1");
const uint32_t kStg2 = Sig("STG2");
const uint32_t kStm1 = Sig("STM1");
const uint32_t kStm2 = Sig("STM2");
const uint32_t kSte1 = Sig("STE1");
const uint32_t kSte2 = Sig("STE2");

// Compares by address and does nothing when h is not in the list, so CloseEnum and CloseStream can
// call it on both lists a handle may be in. The invalidated list holds pointers to heads, so
// callers pass &h->head for that one.
template <class T>
void Unlink(std::vector<T*>& list, const void* h) {
  auto it = std::find(list.begin(), list.end(), h);
  if (it != list.end()) {
    list.erase(it);
  }
}

// Turns the exception of a failed push_back into a result code. On failure the list is as it was
// and the handle still belongs to the caller, who must delete it or keep it elsewhere.
template <class T>
HRESULT Append(std::vector<T*>& list, T* h) {
  try {
    list.push_back(h);
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  return S_OK;
}

bool Unusable(uint32_t state) { return (state & (kStateClosePending | kStateInvalidated)) != 0; }

// With forClose an invalidated handle is still accepted, because its holder has to close it before
// its memory can go. Liveness is tested first, so the fields of h are read only after IsLiveHandle
// has accepted the pointer.
HRESULT CheckStorage(StorageHandle* h, bool forClose = false) {
  if (!IsLiveHandle(h) || h->head.sig1 != kStg1 || h->sig2 != kStg2 || h->head.kind != kKindStorage) {
    return CF_E_BADHANDLE;
  }
  // A pending close bars both use and a second close. An invalidated storage bars use, but can be
  // closed until closeAsked records that this has happened.
  if ((h->head.state & kStateClosePending) != 0 || (!forClose && Unusable(h->head.state)) ||
      (forClose && h->closeAsked)) {
    return CF_E_BADHANDLE;
  }
  return S_OK;
}

// For a close the state is ignored: a stream that was invalidated by a forced open or by the
// destruction of its element must still be closed by whoever holds it.
HRESULT CheckStream(StreamHandle* h, bool forClose = false) {
  if (!IsLiveHandle(h) || h->head.sig1 != kStm1 || h->sig2 != kStm2 || h->head.kind != kKindStreamH) {
    return CF_E_BADHANDLE;
  }
  return !forClose && Unusable(h->head.state) ? CF_E_BADHANDLE : S_OK;
}

HRESULT CheckEnum(EnumHandle* h, bool forClose = false) {
  if (!IsLiveHandle(h) || h->head.sig1 != kSte1 || h->sig2 != kSte2 || h->head.kind != kKindEnum) {
    return CF_E_BADHANDLE;
  }
  return !forClose && Unusable(h->head.state) ? CF_E_BADHANDLE : S_OK;
}

// Either the handle or the whole file can forbid changes; a writable handle does not override a
// read-only file.
bool ReadOnly(const HandleHead& head) {
  return (head.state & kStateReadOnly) != 0 || (head.fs->flags & kFlagReadOnly) != 0;
}

// Reads the entry through the wide kXEnt offsets, so e must be in that layout; entries straight
// from the tree's cache go through FillCachedInfo instead. The chain is not walked, hence the
// sector count of zero.
void FillInfo(const uint8_t* e, ElementInfo* info) {
  memset(info, 0, sizeof *info);
  EntryNameToWide(e, info->name, 256);
  info->type = e[kXEntType];
  memcpy(info->classId, e + kXEntClassId, 16);
  info->size = GetU64(e + kXEntSize);
  info->modificationTime = GetU64(e + kXEntModificationTime);
  info->creationTime = GetU64(e + kXEntCreationTime);
  info->chainSectorCount = 0;
  info->startSector = GetU32(e + kXEntStartSector);
}

// Makes a handle for entry id and hangs it in its owner's list, or among the file's roots when
// owner is null. On failure nothing is left in either list and *out is not written.
HRESULT NewStorage(FileStore* fs, StorageHandle* owner, uint32_t id, uint32_t flags, StorageHandle** out) {
  StorageHandle* h = new (std::nothrow) StorageHandle();
  if (h == nullptr) {
    return CF_E_NOMEMORY;
  }
  h->head.sig1 = kStg1;
  h->sig2 = kStg2;
  h->head.kind = kKindStorage;
  h->head.state = flags & kHandleFlagMask;
  h->head.entryId = id;
  h->head.newEntryId = id;
  h->head.owner = owner;
  h->head.fs = fs;
  HRESULT hr = ChildTreeInit(&h->children, fs, id);
  if (SUCCEEDED(hr)) {
    hr = owner != nullptr ? Append(owner->storages, h) : Append(fs->roots, h);
  }
  if (FAILED(hr)) {
    delete h;
    return hr;
  }
  // Registered last, when nothing can fail any more, so the error path above can delete the handle
  // without unregistering it.
  RegisterHandle(h);
  *out = h;
  return S_OK;
}

// The caller has already taken h out of its owner's list or the roots, and its own lists are
// empty. The handle leaves the registry before its memory is released.
void FreeStorage(StorageHandle* h) {
  UnregisterHandle(h);
  TreeFree(&h->children.tree);
  delete h;
}

// Declared ahead because the three functions call each other: Retry picks one of these two, and
// each of them goes on to Retry the owner, so one close can release a whole line of waiting
// storages.
HRESULT TryClose(StorageHandle* h);
HRESULT TryFreeInvalidated(StorageHandle* h);

// Handles below h point back to it through head.owner, the invalidated ones too, so h must outlive
// everything in these four lists.
bool ListsEmpty(const StorageHandle* h) {
  return h->streams.empty() && h->enums.empty() && h->storages.empty() && h->invalidated.empty();
}

// After a handle below h went away, h may be free to go too. Whatever
// closes the file last gets the result of its close.
HRESULT Retry(StorageHandle* h) {
  // TryFreeInvalidated passes its owner on without a test, so the way up may end here with null.
  if (h == nullptr) {
    return S_OK;
  }
  // Tested before the pending close, because an invalidated storage sits in its owner's
  // invalidated list, which TryClose does not search.
  if ((h->head.state & kStateInvalidated) != 0) {
    return TryFreeInvalidated(h);
  }
  return (h->head.state & kStateClosePending) != 0 ? TryClose(h) : S_OK;
}

// Frees h once nothing below it is left, else leaves it waiting and reports success. For example,
// closing the root with one stream open only marks the root; the later CloseStream empties its
// list, Retry comes back here, and CloseFileStore runs. Its result then becomes that of
// CloseStream.
HRESULT TryClose(StorageHandle* h) {
  if (!ListsEmpty(h)) {
    return S_OK;
  }
  // Copied out first, since FreeStorage deletes h and both are needed after it.
  StorageHandle* owner = h->head.owner;
  FileStore* fs = h->head.fs;
  if (owner != nullptr) {
    Unlink(owner->storages, h);
    FreeStorage(h);
    return Retry(owner);
  }
  Unlink(fs->roots, h);
  FreeStorage(h);
  // Another root handle still uses the file. The last root to go finds the list empty and closes
  // the file.
  if (!fs->roots.empty()) {
    fs->flags |= kFlagClosePending;
    return S_OK;
  }
  return CloseFileStore(fs);
}

// An invalidated storage stays until its owner has closed it and every
// handle invalidated with it is closed too.
HRESULT TryFreeInvalidated(StorageHandle* h) {
  // Both conditions can be met in either order: CloseStorage sets closeAsked and calls this, and
  // each handle closed below h comes here through Retry.
  if (!h->closeAsked || !ListsEmpty(h)) {
    return S_OK;
  }
  StorageHandle* owner = h->head.owner;
  if (owner != nullptr) {
    Unlink(owner->invalidated, &h->head);
  }
  FreeStorage(h);
  return Retry(owner);
}

// Only the state and the list change; head.owner stays, so a later close still finds its storage.
// The caller takes the handle out of its ordinary list, otherwise it would be in two lists at
// once.
HRESULT MoveInvalid(StorageHandle* owner, HandleHead* head) {
  head->state |= kStateInvalidated;
  return Append(owner->invalidated, head);
}

// A stream handle that goes invalid first writes the unit it holds for the
// commit where the unit lies, which its chain still names; a stream that
// goes away drops it.
HRESULT MoveInvalid(StorageHandle* owner, StreamHandle* s, bool destroyed = false) {
  // The order matters: dropping the cache discards a changed unit that has not been written. The
  // handle is moved even when that write failed, so that it can still be closed, and the write's
  // error is the one returned.
  const HRESULT settled = destroyed ? S_OK : StreamSettle(&s->st);
  StreamDropCache(&s->st);
  const HRESULT hr = MoveInvalid(owner, &s->head);
  return FAILED(settled) ? settled : hr;
}

// Every handle open under h becomes invalid and moves to its owner's list of
// invalidated handles.
HRESULT InvalidateHandles(StorageHandle* h) {
  // A failure does not stop the work: the remaining handles are still invalidated, and the first
  // error is kept. The lists are cleared after their loops, which is sound because MoveInvalid
  // adds to a different list than the one being walked.
  HRESULT hr = S_OK;
  for (StreamHandle* s : h->streams) {
    HRESULT r = MoveInvalid(h, s);
    hr = FAILED(hr) ? hr : r;
  }
  h->streams.clear();
  for (EnumHandle* e : h->enums) {
    HRESULT r = MoveInvalid(h, &e->head);
    hr = FAILED(hr) ? hr : r;
  }
  h->enums.clear();
  for (StorageHandle* c : h->storages) {
    // Goes down before the child itself is moved. Grandchildren land in the invalidated list of
    // their own parent, not of h, so each storage still waits for exactly the handles opened under
    // it.
    HRESULT r = InvalidateHandles(c);
    hr = FAILED(hr) ? hr : r;
    r = MoveInvalid(h, &c->head);
    hr = FAILED(hr) ? hr : r;
  }
  h->storages.clear();
  return hr;
}

// The child leaves the ordinary list first, so OpenChildStorage no longer finds it and the next
// open gets a new handle.
HRESULT InvalidateChildStorage(StorageHandle* storage, StorageHandle* child) {
  Unlink(storage->storages, child);
  HRESULT hr = InvalidateHandles(child);
  HRESULT r = MoveInvalid(storage, &child->head);
  return FAILED(hr) ? hr : r;
}

// Searches the ordinary list only; an invalidated handle for the same entry does not count as
// open.
StorageHandle* OpenChildStorage(StorageHandle* storage, uint32_t id) {
  for (StorageHandle* c : storage->storages) {
    if (c->head.entryId == id) {
      return c;
    }
  }
  return nullptr;
}

// Follows the owners up from storage, which counts as level 1. With 1023 storages above it the
// depth reaches 1024 and passes; one more is refused. Meeting id on the way means the entry to be
// opened is one of its own ancestors, which would make Destroy recurse without end.
HRESULT CheckNesting(StorageHandle* storage, uint32_t id) {
  uint32_t depth = 0;
  for (StorageHandle* h = storage; h != nullptr; h = h->head.owner) {
    if (h->head.entryId == id || ++depth > kMaxDepth) {
      return CF_E_CORRUPT;  // a storage inside itself
    }
  }
  return S_OK;
}

HRESULT DoCreate(StorageHandle* storage, const char16_t* name, uint8_t type, uint32_t* id);

// Opens the child stream found (or just made) at id.
HRESULT OpenStreamEntry(StorageHandle* storage, uint32_t id, const uint8_t entry[kXEntrySize], uint32_t flags,
                        StreamHandle** out) {
  HRESULT hr = S_OK;
  if (entry[kXEntType] != kTypeStream) {
    return CF_E_BADTYPE;
  }
  // Checked before a handle exists: a size larger than the medium could hold comes from a damaged
  // entry.
  if (!StreamSizeFits(storage->head.fs, GetU64(entry + kXEntSize))) {
    return CF_E_CORRUPT;
  }
  // A stream has one usable handle at a time. With kOpenForce the earlier one is invalidated,
  // which also writes its changed unit first. After an erase the next handle slides into place i,
  // so i advances only when nothing was removed.
  for (size_t i = 0; i < storage->streams.size();) {
    StreamHandle* s = storage->streams[i];
    if (s->head.entryId != id) {
      ++i;
      continue;
    }
    if ((flags & kOpenForce) == 0) {
      return CF_E_SHARING;
    }
    storage->streams.erase(storage->streams.begin() + static_cast<ptrdiff_t>(i));
    hr = MoveInvalid(storage, s);
    if (FAILED(hr)) {
      return hr;
    }
  }
  StreamHandle* h = new (std::nothrow) StreamHandle();
  if (h == nullptr) {
    return CF_E_NOMEMORY;
  }
  h->head.sig1 = kStm1;
  h->sig2 = kStm2;
  h->head.kind = kKindStreamH;
  h->head.state = flags & kHandleFlagMask;
  h->head.entryId = id;
  h->head.newEntryId = id;
  h->head.owner = storage;
  h->head.fs = storage->head.fs;
  // The size also decides the kind of chain: StreamInit takes a stream up to the cutoff as mini
  // and a longer one as regular. It must therefore be the size the entry has now.
  StreamInit(&h->st, storage->head.fs, storage, id, GetU64(entry + kXEntSize));
  hr = Append(storage->streams, h);
  if (FAILED(hr)) {
    delete h;
    return hr;
  }
  RegisterHandle(h);
  *out = h;
  return S_OK;
}

// The child named name, made as type when it is missing and flags ask so.
HRESULT FindOrCreate(StorageHandle* storage, const char16_t* name, uint8_t type, uint32_t flags,
                     uint8_t entry[kXEntrySize], uint32_t* id) {
  // An element that exists is returned whatever its type; the callers compare the type. DoCreate
  // gives back only the id, so the entry is copied out afterwards to fill the caller's buffer in
  // both cases.
  HRESULT hr = FindChild(&storage->children, name, entry, id, nullptr);
  if (hr == CF_E_NOTFOUND && (flags & kOpenCreate) != 0) {
    // Tested only when something has to be made, so kOpenCreate does no harm on a read-only file
    // if the element is already there.
    if (ReadOnly(storage->head)) {
      return CF_E_READONLY;
    }
    hr = DoCreate(storage, name, type, id);
    if (SUCCEEDED(hr)) {
      hr = CopyEntry(storage->head.fs, *id, entry);
    }
  }
  return hr;
}

HRESULT DoOpenStream(StorageHandle* storage, const char16_t* name, uint32_t flags, StreamHandle** out) {
  uint8_t entry[kXEntrySize];
  uint32_t id = 0;
  HRESULT hr = FindOrCreate(storage, name, kTypeStream, flags, entry, &id);
  return SUCCEEDED(hr) ? OpenStreamEntry(storage, id, entry, flags, out) : hr;
}

HRESULT DoOpenStorage(StorageHandle* storage, const char16_t* name, uint32_t flags, StorageHandle** out) {
  uint8_t entry[kXEntrySize];
  uint32_t id = 0;
  HRESULT hr = FindOrCreate(storage, name, kTypeStorage, flags, entry, &id);
  if (FAILED(hr)) {
    return hr;
  }
  if (entry[kXEntType] != kTypeStorage) {
    return CF_E_BADTYPE;
  }
  // Must pass before a handle is made, as recursion through the child lists relies on the depth
  // being bounded.
  hr = CheckNesting(storage, id);
  if (FAILED(hr)) {
    return hr;
  }
  // A storage that is already open is shared rather than refused: the same handle is returned and
  // its count goes up. With kOpenForce the old handle and all below it are invalidated instead,
  // and a new one is made.
  StorageHandle* open = OpenChildStorage(storage, id);
  if (open != nullptr && (flags & kOpenForce) != 0) {
    hr = InvalidateChildStorage(storage, open);
    if (FAILED(hr)) {
      return hr;
    }
    open = nullptr;
  }
  if (open != nullptr) {
    // The storage may be waiting to close because something below it is still open. Its count is
    // then 0, so this open makes it 1 and usable again. The flags of this call do not change the
    // state of the shared handle.
    ++open->opens;
    open->head.state &= ~kStateClosePending;
    *out = open;
    return S_OK;
  }
  return NewStorage(storage->head.fs, storage, id, flags, out);
}

// Wants the lookup to fail with CF_E_NOTFOUND; any other failure is passed on, so a directory that
// cannot be read does not lead to a duplicate name. The value in *id counts only on success.
HRESULT DoCreate(StorageHandle* storage, const char16_t* name, uint8_t type, uint32_t* id) {
  FileStore* fs = storage->head.fs;
  HRESULT hr = FindChild(&storage->children, name, nullptr, nullptr, nullptr);
  if (SUCCEEDED(hr)) {
    return CF_E_EXISTS;
  }
  if (hr != CF_E_NOTFOUND) {
    return hr;
  }
  hr = GetFreeEntry(fs, id);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t entry[kXEntrySize];
  BuildEntry(entry, name, type);
  hr = SetChildEntry(fs, &storage->children, *id, entry);
  return SUCCEEDED(hr) ? Commit(fs) : hr;
}

// Moves every enumerator of storage that would report node next on.
HRESULT SkipEnumerators(StorageHandle* storage, TreeNode* node) {
  // Must run while node is still in its place, since NextChild starts from it. With children A, B
  // and C in that order and an enumerator about to report B, destroying B moves it to C; for C it
  // becomes null with kNoStream, the end.
  for (EnumHandle* e : storage->enums) {
    if (e->next != node) {
      continue;
    }
    TreeNode* n = nullptr;
    HRESULT hr = NextChild(&storage->children, node, &n);
    if (FAILED(hr)) {
      return hr;
    }
    e->next = n;
    e->nextId = n != nullptr ? n->id : kNoStream;
  }
  return S_OK;
}

// Removes an element and, for a storage, everything in it, depth first. Each child ends in its own
// Commit call, so an error part of the way leaves the storage in place without the children
// already removed.
HRESULT Destroy(StorageHandle* storage, const char16_t* name) {
  FileStore* fs = storage->head.fs;
  uint8_t entry[kXEntrySize];
  uint32_t id = 0;
  TreeNode* node = nullptr;
  HRESULT hr = FindChild(&storage->children, name, entry, &id, &node);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t type = entry[kXEntType];
  if (type != kTypeStorage && type != kTypeStream) {
    return CF_E_BADTYPE;
  }
  hr = SkipEnumerators(storage, node);
  if (FAILED(hr)) {
    return hr;
  }
  if (type == kTypeStorage) {
    StorageHandle* sub = nullptr;
    // The forced open invalidates the handles others hold on this storage and below it, so sub is
    // a new handle that only this function uses. It also brings the nesting check to each level of
    // the recursion.
    hr = DoOpenStorage(storage, name, kOpenForce, &sub);
    if (FAILED(hr)) {
      return hr;
    }
    // Asks for the first child anew each time, because the one found before is gone. The name is
    // copied out since the node does not survive the call that destroys it.
    for (;;) {
      TreeNode* first = nullptr;
      hr = NextChild(&sub->children, nullptr, &first);
      if (FAILED(hr) || first == nullptr) {
        break;
      }
      char16_t childName[kNameBufUnits];
      CachedEntryName(sub->head.fs, static_cast<const uint8_t*>(first->key), childName);
      hr = Destroy(sub, childName);
      if (FAILED(hr)) {
        break;
      }
    }
    // Done even when the loop stopped on an error, or sub would stay in the storage's list as an
    // open child. The error is looked at only afterwards.
    --sub->opens;
    sub->head.state |= kStateClosePending;
    (void)TryClose(sub);  // a storage below ours: the file stays open
    if (FAILED(hr)) {
      return hr;
    }
    hr = ClearChildEntry(&storage->children, id);
    return FAILED(hr) ? hr : Commit(fs);
  }
  // Passing true drops a changed unit instead of writing it, as the sectors it belongs to are
  // about to be freed.
  for (size_t i = 0; i < storage->streams.size();) {
    StreamHandle* s = storage->streams[i];
    if (s->head.entryId != id) {
      ++i;
      continue;
    }
    storage->streams.erase(storage->streams.begin() + static_cast<ptrdiff_t>(i));
    hr = MoveInvalid(storage, s, true);
    if (FAILED(hr)) {
      return hr;
    }
  }
  // Both values come from the copy made at the start, so they outlast the clearing of the entry.
  // The cutoff itself counts as mini, as in StreamInit: with a cutoff of 4096, a stream of 4096
  // bytes is mini and one of 4097 is regular. The wrong kind would free sectors in the wrong
  // table.
  uint32_t start = GetU32(entry + kXEntStartSector);
  bool mini = GetU64(entry + kXEntSize) <= MiniCutoff(fs);
  // The entry and its chain go in one commit; the chain's sectors are held
  // until no header on the disk names them.
  hr = ClearChildEntry(&storage->children, id);
  // A start above kMaxRegSect is a marker and not a sector, as in an empty stream, so there is no
  // chain to free.
  if (SUCCEEDED(hr) && start <= kMaxRegSect) {
    hr = FreeChain(fs, start, mini);
  }
  return FAILED(hr) ? hr : Commit(fs);
}

}  // namespace

// The root is entry 0 and has no owner, which is what sends its close to the file itself in
// TryClose.
HRESULT NewRootHandle(FileStore* fs, StorageHandle** out) { return NewStorage(fs, nullptr, 0, 0, out); }

HRESULT CheckStorageHandle(StorageHandle* h) { return CheckStorage(h); }
void FillElementInfo(const uint8_t* entry, ElementInfo* info) { FillInfo(entry, info); }

// Tree nodes keep entries in the layout of the file, which depends on fs->extended, so they are
// widened before FillInfo applies its offsets.
void FillCachedInfo(const FileStore* fs, const uint8_t* entry, ElementInfo* info) {
  uint8_t wide[kXEntrySize];
  WidenEntry(fs->extended, entry, wide);
  FillInfo(wide, info);
}

HRESULT CreateStream(StorageHandle* storage, const wchar_t* name, uint32_t flags, StreamHandle** out) {
  HRESULT hr = CheckStorage(storage);
  if (FAILED(hr)) {
    return hr;
  }
  char16_t n16[kNameBufUnits];
  hr = NameToUtf16(name, n16, storage->head.fs->maxNameUnits);
  if (FAILED(hr)) {
    return hr;
  }
  if (out == nullptr) {
    return CF_E_INVALIDARG;
  }
  // All arguments and the right to write are checked before DoCreate, which commits; a refused
  // call leaves the file as it was.
  if (ReadOnly(storage->head)) {
    return CF_E_READONLY;
  }
  // The entry just made is opened where it is, not sought again by name.
  uint32_t id = 0;
  uint8_t entry[kXEntrySize];
  hr = DoCreate(storage, n16, kTypeStream, &id);
  if (SUCCEEDED(hr)) {
    hr = CopyEntry(storage->head.fs, id, entry);
  }
  return SUCCEEDED(hr) ? OpenStreamEntry(storage, id, entry, flags & ~kOpenCreate, out) : hr;
}

HRESULT OpenStream(StorageHandle* storage, const wchar_t* name, uint32_t flags, StreamHandle** out) {
  HRESULT hr = CheckStorage(storage);
  if (SUCCEEDED(hr)) {
    hr = TrimDirectory(storage->head.fs);
  }
  if (FAILED(hr)) {
    return hr;
  }
  char16_t n16[kNameBufUnits];
  hr = NameToUtf16(name, n16, storage->head.fs->maxNameUnits);
  if (FAILED(hr)) {
    return hr;
  }
  if (out == nullptr) {
    return CF_E_INVALIDARG;
  }
  return DoOpenStream(storage, n16, flags, out);
}

HRESULT CreateStorage(StorageHandle* storage, const wchar_t* name, uint32_t flags, StorageHandle** out) {
  HRESULT hr = CheckStorage(storage);
  if (FAILED(hr)) {
    return hr;
  }
  char16_t n16[kNameBufUnits];
  hr = NameToUtf16(name, n16, storage->head.fs->maxNameUnits);
  if (FAILED(hr)) {
    return hr;
  }
  if (out == nullptr) {
    return CF_E_INVALIDARG;
  }
  if (ReadOnly(storage->head)) {
    return CF_E_READONLY;
  }
  uint32_t id = 0;
  hr = DoCreate(storage, n16, kTypeStorage, &id);
  if (SUCCEEDED(hr)) {
    // Opened by name like any other storage. The entry is new, so there is nothing to create or to
    // force, and both flags are taken out.
    hr = DoOpenStorage(storage, n16, flags & ~(kOpenCreate | kOpenForce), out);
  }
  return hr;
}

HRESULT OpenStorage(StorageHandle* storage, const wchar_t* name, uint32_t flags, StorageHandle** out) {
  HRESULT hr = CheckStorage(storage);
  if (FAILED(hr)) {
    return hr;
  }
  char16_t n16[kNameBufUnits];
  hr = NameToUtf16(name, n16, storage->head.fs->maxNameUnits);
  if (FAILED(hr)) {
    return hr;
  }
  if (out == nullptr) {
    return CF_E_INVALIDARG;
  }
  // The handle may be one that is already open. Each successful open then needs a CloseStorage of
  // its own.
  return DoOpenStorage(storage, n16, flags, out);
}

HRESULT StatStorage(StorageHandle* storage, ElementInfo* info) {
  HRESULT hr = CheckStorage(storage);
  if (FAILED(hr)) {
    return hr;
  }
  if (info == nullptr) {
    return CF_E_INVALIDARG;
  }
  uint8_t e[kXEntrySize];
  // Reads the storage's own entry by id rather than by name in a parent, so it works for the root
  // as well.
  hr = CopyEntry(storage->head.fs, storage->head.entryId, e);
  if (SUCCEEDED(hr)) {
    FillInfo(e, info);
  }
  return hr;
}

HRESULT StatElement(StorageHandle* storage, const wchar_t* name, ElementInfo* info) {
  HRESULT hr = CheckStorage(storage);
  if (SUCCEEDED(hr)) {
    hr = TrimDirectory(storage->head.fs);
  }
  if (FAILED(hr)) {
    return hr;
  }
  char16_t n16[kNameBufUnits];
  hr = NameToUtf16(name, n16, storage->head.fs->maxNameUnits);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t e[kXEntrySize];
  hr = FindChild(&storage->children, n16, e, nullptr, nullptr);
  // With info null the call is a test for existence, and only the result code tells the answer.
  if (SUCCEEDED(hr) && info != nullptr) {
    FillInfo(e, info);
  }
  return hr;
}

HRESULT SetElementTimes(StorageHandle* storage, const wchar_t* name, const WQFileTime* creation,
                        const WQFileTime* modification) {
  HRESULT hr = CheckStorage(storage);
  if (FAILED(hr)) {
    return hr;
  }
  char16_t n16[kNameBufUnits];
  hr = NameToUtf16(name, n16, storage->head.fs->maxNameUnits);
  if (FAILED(hr)) {
    return hr;
  }
  if (ReadOnly(storage->head)) {
    return CF_E_READONLY;
  }
  // The whole entry is copied, changed and put back, so the fields not named here keep their
  // values. A null time leaves that field alone too.
  uint8_t e[kXEntrySize];
  uint32_t id = 0;
  hr = FindChild(&storage->children, n16, e, &id, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  if (creation != nullptr) {
    PutU64(e + kXEntCreationTime, *creation);
  }
  if (modification != nullptr) {
    PutU64(e + kXEntModificationTime, *modification);
  }
  hr = SetChildEntry(storage->head.fs, &storage->children, id, e);
  return SUCCEEDED(hr) ? Commit(storage->head.fs) : hr;
}

HRESULT SetClass(StorageHandle* storage, const uint8_t classId[16], int alsoHeader) {
  HRESULT hr = CheckStorage(storage);
  if (FAILED(hr)) {
    return hr;
  }
  if (classId == nullptr) {
    return CF_E_INVALIDARG;
  }
  if (ReadOnly(storage->head)) {
    return CF_E_READONLY;
  }
  FileStore* fs = storage->head.fs;
  uint8_t e[kXEntrySize];
  hr = CopyEntry(fs, storage->head.entryId, e);
  if (FAILED(hr)) {
    return hr;
  }
  memcpy(e + kXEntClassId, classId, 16);
  // The entry is a child in the owner's tree, and the change has to be made through that tree. The
  // root is nobody's child, so it passes null.
  ChildTree* owner = storage->head.owner != nullptr ? &storage->head.owner->children : nullptr;
  hr = SetChildEntry(fs, owner, storage->head.entryId, e);
  if (SUCCEEDED(hr) && alsoHeader != 0) {
    memcpy(fs->header + kHdrClassId, classId, 16);
    fs->headerDirty = true;
  }
  return SUCCEEDED(hr) ? Commit(fs) : hr;
}

// Looks up the new name first and then the old one. Renaming Data to DATA finds the same id both
// times and goes on; taking the name of another element ends in CF_E_EXISTS.
HRESULT RenameElement(StorageHandle* storage, const wchar_t* oldName, const wchar_t* newName) {
  HRESULT hr = CheckStorage(storage);
  if (FAILED(hr)) {
    return hr;
  }
  char16_t from[kNameBufUnits];
  char16_t to[kNameBufUnits];
  hr = NameToUtf16(oldName, from, storage->head.fs->maxNameUnits);
  if (SUCCEEDED(hr)) {
    hr = NameToUtf16(newName, to, storage->head.fs->maxNameUnits);
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (ReadOnly(storage->head)) {
    return CF_E_READONLY;
  }
  uint8_t e[kXEntrySize];
  uint32_t id = 0;
  TreeNode* node = nullptr;
  hr = FindChild(&storage->children, to, e, &id, &node);
  bool sameElement = false;
  if (SUCCEEDED(hr)) {
    // Only a change of case of the same element may keep its name's place.
    uint32_t oldId = 0;
    sameElement = SUCCEEDED(FindChild(&storage->children, from, nullptr, &oldId, nullptr)) && oldId == id;
    if (!sameElement) {
      return CF_E_EXISTS;
    }
  } else if (hr != CF_E_NOTFOUND) {
    return hr;
  }
  // Searched again because the lookup of the new name may have filled e, id and node, and the rest
  // needs them for the old name.
  hr = FindChild(&storage->children, from, e, &id, &node);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t type = e[kXEntType];
  if (type == kTypeStorage) {
    // An element with a usable handle is not renamed. Invalidated handles are in another list and
    // do not stand in the way.
    if (OpenChildStorage(storage, id) != nullptr) {
      return CF_E_SHARING;
    }
  } else if (type == kTypeStream) {
    for (StreamHandle* s : storage->streams) {
      if (s->head.entryId == id) {
        return CF_E_SHARING;
      }
    }
  } else {
    return CF_E_BADTYPE;
  }
  // Done while the node still has its old place: the new name can sort elsewhere, and an
  // enumerator standing on it would carry on from there, missing or repeating elements.
  hr = SkipEnumerators(storage, node);
  if (FAILED(hr)) {
    return hr;
  }
  // The field is cleared whole, so a shorter name leaves nothing of the longer one behind it.
  memset(e + kXEntName, 0, kXEntNameBytes);
  uint32_t units = 0;
  while (units < kXEntMaxNameUnits && to[units] != 0) {
    PutU16(e + kXEntName + 2 * units, static_cast<uint16_t>(to[units]));
    ++units;
  }
  // The length is in bytes and includes the terminator: abc gives (3 + 1) * 2 = 8.
  PutU16(e + kXEntNameLength, static_cast<uint16_t>((units + 1) * 2));
  hr = SetChildEntry(storage->head.fs, &storage->children, id, e);
  return SUCCEEDED(hr) ? Commit(storage->head.fs) : hr;
}

HRESULT DestroyElement(StorageHandle* storage, const wchar_t* name) {
  HRESULT hr = CheckStorage(storage);
  if (FAILED(hr)) {
    return hr;
  }
  char16_t n16[kNameBufUnits];
  hr = NameToUtf16(name, n16, storage->head.fs->maxNameUnits);
  if (FAILED(hr)) {
    return hr;
  }
  if (ReadOnly(storage->head)) {
    return CF_E_READONLY;
  }
  return Destroy(storage, n16);
}

// Batches nest and are counted for the file, not for the handle, so each successful call needs one
// EndBatch through some storage of the same file.
HRESULT BeginBatch(StorageHandle* storage) {
  HRESULT hr = CheckStorage(storage);
  if (FAILED(hr)) {
    return hr;
  }
  if (ReadOnly(storage->head)) {
    return CF_E_READONLY;
  }
  FileStore* fs = storage->head.fs;
  ++fs->batchDepth;
  fs->deferFlush = true;
  return S_OK;
}

HRESULT EndBatch(StorageHandle* storage) {
  HRESULT hr = CheckStorage(storage);
  if (FAILED(hr)) {
    return hr;
  }
  FileStore* fs = storage->head.fs;
  // Checked before the decrement, since an unsigned depth of 0 would wrap round.
  if (fs->batchDepth == 0) {
    return E_UNEXPECTED;
  }
  // Only the outermost end writes: after two begins the first EndBatch takes the depth from 2 to 1
  // and returns, and the second reaches 0 and flushes.
  if (--fs->batchDepth != 0) {
    return S_OK;
  }
  // What fails to reach the medium stays changed for the next commit.
  return FlushDeferred(fs);
}

// Hands over the first element at once and keeps its successor for NextElement. With children A
// and B, this call reports A and the next one B, then comes CF_E_NOMORE. An empty storage gives
// CF_E_NOMORE here and no handle, so there is nothing to close.
HRESULT OpenEnum(StorageHandle* storage, ElementInfo* first, EnumHandle** out) {
  HRESULT hr = CheckStorage(storage);
  if (FAILED(hr)) {
    return hr;
  }
  if (first == nullptr || out == nullptr) {
    return CF_E_INVALIDARG;
  }
  *out = nullptr;
  TreeNode* n = nullptr;
  hr = NextChild(&storage->children, nullptr, &n);
  if (FAILED(hr)) {
    return hr;
  }
  if (n == nullptr) {
    return CF_E_NOMORE;
  }
  FillCachedInfo(storage->head.fs, static_cast<const uint8_t*>(n->key), first);
  TreeNode* next = nullptr;
  // Found before the handle is made, so a failure leaves nothing to undo. Holding the successor
  // and not the element just reported lets the caller destroy that element between calls.
  hr = NextChild(&storage->children, n, &next);
  if (FAILED(hr)) {
    return hr;
  }
  EnumHandle* e = new (std::nothrow) EnumHandle();
  if (e == nullptr) {
    return CF_E_NOMEMORY;
  }
  e->head.sig1 = kSte1;
  e->sig2 = kSte2;
  e->head.kind = kKindEnum;
  e->head.entryId = storage->head.entryId;
  e->head.newEntryId = storage->head.entryId;
  e->head.owner = storage;
  e->head.fs = storage->head.fs;
  e->next = next;
  e->nextId = next != nullptr ? next->id : kNoStream;
  hr = Append(storage->enums, e);
  if (FAILED(hr)) {
    delete e;
    return hr;
  }
  RegisterHandle(e);
  *out = e;
  return S_OK;
}

HRESULT NextElement(EnumHandle* e, ElementInfo* info) {
  HRESULT hr = CheckEnum(e);
  if (SUCCEEDED(hr)) {
    hr = TrimDirectory(e->head.fs);
  }
  // An error recorded in the enumerator is returned before next is touched.
  if (FAILED(hr) || FAILED(hr = e->lost)) {
    return hr;
  }
  if (e->next == nullptr) {
    return CF_E_NOMORE;
  }
  // A null info skips the element: the position moves on all the same. If the step to the
  // successor fails, the position stays and the same element comes again.
  if (info != nullptr) {
    FillCachedInfo(e->head.fs, static_cast<const uint8_t*>(e->next->key), info);
  }
  TreeNode* n = nullptr;
  hr = NextChild(&e->head.owner->children, e->next, &n);
  if (FAILED(hr)) {
    return hr;
  }
  e->next = n;
  e->nextId = n != nullptr ? n->id : kNoStream;
  return S_OK;
}

HRESULT MatchChildren(StorageHandle* storage, uint32_t count, const wchar_t* (*nameAt)(void*, uint32_t), void* user,
                      uint8_t* found, HRESULT (*other)(void*, const ElementInfo*), void* otherUser) {
  HRESULT hr = CheckStorage(storage);
  if (SUCCEEDED(hr)) {
    hr = TrimDirectory(storage->head.fs);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The result array may be missing only when there are no names to match; both callbacks are
  // required even then.
  if (nameAt == nullptr || other == nullptr || (found == nullptr && count != 0)) {
    return CF_E_INVALIDARG;
  }
  return NameIndexMatch(storage->head.fs, storage->head.entryId, count, nameAt, user, found, other, otherUser);
}

HRESULT CloseEnum(EnumHandle* e) {
  HRESULT hr = CheckEnum(e, true);
  if (FAILED(hr)) {
    return hr;
  }
  // Taken before the delete. The enumerator is in one of the two lists, depending on whether it
  // was invalidated, and the storage may be waiting for just this handle, hence the Retry at the
  // end.
  StorageHandle* owner = e->head.owner;
  Unlink(owner->enums, e);
  Unlink(owner->invalidated, &e->head);
  UnregisterHandle(e);
  delete e;
  return Retry(owner);
}

HRESULT CloseStream(StreamHandle* s) {
  HRESULT hr = CheckStream(s, true);
  if (FAILED(hr)) {
    return hr;
  }
  // What waits for the commit goes where it lies; the close happens anyway.
  const HRESULT settled = (s->head.state & kStateInvalidated) == 0 ? StreamSettle(&s->st) : S_OK;
  StorageHandle* owner = s->head.owner;
  Unlink(owner->streams, s);
  Unlink(owner->invalidated, &s->head);
  UnregisterHandle(s);
  delete s;
  hr = Retry(owner);
  // The handle is gone whichever error is returned, so the caller must not close it again. A
  // failed write of the stream's data outranks the result of closing what was above it.
  return FAILED(settled) ? settled : hr;
}

// Counts down the opens that share the handle: with 2 the first call leaves 1 and changes nothing
// else, and the second goes on to the real close.
HRESULT CloseStorage(StorageHandle* storage) {
  HRESULT hr = CheckStorage(storage, true);
  if (FAILED(hr)) {
    return hr;
  }
  if (storage->opens > 1) {
    --storage->opens;
    return S_OK;
  }
  storage->opens = 0;
  if ((storage->head.state & kStateInvalidated) != 0) {
    // Remembers the close when handles below still hold the storage in memory; CheckStorage then
    // refuses a second one.
    storage->closeAsked = true;
    return TryFreeInvalidated(storage);
  }
  // From here CheckStorage refuses the handle, but it remains in its owner's list while handles
  // below it are open, where DoOpenStorage can find and revive it.
  storage->head.state |= kStateClosePending;
  return TryClose(storage);
}

HRESULT GetStorageInfo(StorageHandle* storage, StorageInfo* info) {
  HRESULT hr = CheckStorage(storage);
  if (FAILED(hr)) {
    return hr;
  }
  if (info == nullptr) {
    return CF_E_INVALIDARG;
  }
  FileStore* fs = storage->head.fs;
  // The size and times come from the medium's own Stat function, so a medium without a handle, a
  // descriptor or that function cannot answer.
  if (fs->medium.handle == nullptr || fs->medium.desc == nullptr) {
    return E_UNEXPECTED;
  }
  if (fs->medium.desc->Stat == nullptr) {
    return E_FAIL;
  }
  // Whoever reads the file whole by this size (a seal's digest) reads it as
  // the close leaves it.
  DropUnusedZeros(fs);
  memset(info, 0, sizeof *info);
  hr = fs->medium.desc->Stat(fs->medium.handle, nullptr, &info->creationTime, &info->accessTime,
                             &info->modificationTime, &info->size);
  if (FAILED(hr)) {
    return hr;
  }
  memcpy(info->classId, fs->header + kHdrClassId, 16);
  // The mask is 0110 0011 in binary: bits 0, 1, 5 and 6 are reported and the others are held back.
  info->flags = fs->flags & 0x63;
  info->sectorSize = fs->sectorSize;
  info->miniStreamCutoff = MiniCutoff(fs);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Streams.

HRESULT StatStream(StreamHandle* stream, ElementInfo* info) {
  HRESULT hr = CheckStream(stream);
  if (FAILED(hr)) {
    return hr;
  }
  if (info == nullptr) {
    return CF_E_INVALIDARG;
  }
  uint8_t e[kXEntrySize];
  // The size and times are those of the directory entry, not of the handle's own state.
  hr = CopyEntry(stream->head.fs, stream->head.entryId, e);
  if (SUCCEEDED(hr)) {
    FillInfo(e, info);
  }
  return hr;
}

HRESULT ReadStream(StreamHandle* stream, void* buffer, uint32_t count, uint32_t* done) {
  HRESULT hr = CheckStream(stream);
  if (FAILED(hr)) {
    return hr;
  }
  if (buffer == nullptr && count != 0) {
    return CF_E_INVALIDARG;
  }
  // StreamRead writes its count without a test for null, so it gets a local. The count is handed
  // on after a failure too, and tells how many bytes arrived before it. Reading at or past the end
  // succeeds with 0.
  uint32_t got = 0;
  hr = StreamRead(&stream->st, buffer, count, &got);
  if (done != nullptr) {
    *done = got;
  }
  return hr;
}

HRESULT WriteStream(StreamHandle* stream, const void* data, uint32_t count, uint32_t* done) {
  HRESULT hr = CheckStream(stream);
  if (FAILED(hr)) {
    return hr;
  }
  if (ReadOnly(stream->head)) {
    return CF_E_READONLY;
  }
  // StreamWrite itself handles a null data or done. A position beyond the end first grows the
  // stream up to it with zeros.
  return StreamWrite(&stream->st, data, count, done);
}

HRESULT SetStreamSize(StreamHandle* stream, uint64_t size) {
  HRESULT hr = CheckStream(stream);
  if (FAILED(hr)) {
    return hr;
  }
  if (ReadOnly(stream->head)) {
    return CF_E_READONLY;
  }
  // The last argument lets the stream change between mini and regular sectors when the size
  // crosses the cutoff. The position is not moved, so after shrinking it can lie past the end.
  return StreamSetSize(&stream->st, size, false);
}

HRESULT ReplaceStreamContent(StreamHandle* stream, const void* data, uint32_t count) {
  const ContentPart whole{data, count};
  return ReplaceStreamContentParts(stream, &whole, 1);
}

HRESULT ReplaceStreamContentParts(StreamHandle* stream, const ContentPart* parts, uint32_t partCount) {
  HRESULT hr = CheckStream(stream);
  if (FAILED(hr)) {
    return hr;
  }
  if (ReadOnly(stream->head)) {
    return CF_E_READONLY;
  }
  // Summed in 64 bits because StreamReplace adds the counts in 32: two parts of 0x80000000 bytes
  // would give 0 there, while here they give 2^32 and are refused. No parts at all give 0 and
  // empty the stream.
  uint64_t total = 0;
  for (uint32_t i = 0; i < partCount; ++i) {
    if (parts[i].count > 0 && parts[i].data == nullptr && parts[i].source == nullptr) {
      return CF_E_INVALIDARG;
    }
    total += parts[i].count;
  }
  if (total > UINT32_MAX) {
    return CF_E_INVALIDARG;
  }
  return StreamReplace(&stream->st, parts, partCount);
}

// The origins are 0 for the start, 1 for the current position and 2 for the end. In a stream of
// 100 bytes, origin 2 with offset -10 gives 90, while -101 is refused and leaves the position
// alone. Going past the end is allowed.
HRESULT SeekStream(StreamHandle* stream, int64_t offset, uint32_t origin, uint64_t* position) {
  HRESULT hr = CheckStream(stream);
  if (FAILED(hr)) {
    return hr;
  }
  StreamState& st = stream->st;
  int64_t base = 0;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = static_cast<int64_t>(st.position);
      break;
    case 2:
      base = static_cast<int64_t>(st.size);
      break;
    default:
      return CF_E_INVALIDARG;
  }
  int64_t at = 0;
  // The builtin reports a sum that does not fit instead of overflowing a signed value, which the
  // language leaves undefined. Such a sum gets the same error as a negative one.
  if (__builtin_add_overflow(base, offset, &at) || at < 0) {
    return CF_E_NEGATIVE_SEEK;
  }
  st.position = static_cast<uint64_t>(at);
  if (position != nullptr) {
    *position = st.position;
  }
  return S_OK;
}

// Tells where the unit holding position lies and how many bytes follow it without a break. With
// 512-byte sectors, 1300 bytes in sectors 10, 11 and 20 and position 600, the unit is 1, in sector
// 11: offset (11 + 1) * 512 = 6144, as the header takes the first place, and length 512. The
// offset is that of the unit, so the caller adds position % unit, here 88; the length is in whole
// units and can pass the stream's end.
HRESULT MapStreamRange(StreamHandle* stream, uint64_t position, uint64_t* mediumOffset, uint64_t* length) {
  HRESULT hr = CheckStream(stream);
  if (FAILED(hr)) {
    return hr;
  }
  if (mediumOffset == nullptr || length == nullptr) {
    return CF_E_INVALIDARG;
  }
  StreamState& st = stream->st;
  if (position > st.size) {
    return CF_E_RANGE;
  }
  // The caller reads the medium itself.
  if (FAILED(hr = StreamSettle(&st))) {
    return hr;
  }
  if (st.mini) {
    return CF_E_INVALIDARG;  // a mini stream has no place of its own on the medium
  }
  FileStore* fs = st.fs;
  uint8_t e[kXEntrySize];
  hr = CopyEntry(fs, st.entryId, e);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t s = GetU32(e + kXEntStartSector);
  uint64_t u = position / st.unit;
  for (uint64_t i = 0; i < u; ++i) {
    // A chain that ends before the wanted unit is corrupt, and the bound stops one that runs in a
    // circle.
    if (s > kMaxRegSect || i >= ChainBound(fs, false)) {
      return CF_E_CORRUPT;
    }
    hr = FatNext(fs, s, &s);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (s > kMaxRegSect) {
    // Ending exactly at the wanted unit is a read past the data. This happens when position equals
    // a size that fills its last unit, such as 1024 with units of 512.
    return s == kEndOfChain ? CF_E_READ : CF_E_CORRUPT;
  }
  uint64_t units = 1;
  uint32_t cur = s;
  uint64_t maxUnits = (st.size + st.unit - 1) / st.unit;
  // Stops at the stream's last unit even if the chain goes on. A link that cannot be read only
  // ends the run, because the units counted so far are still right.
  while (u + units < maxUnits) {
    uint32_t next = 0;
    hr = FatNext(fs, cur, &next);
    if (FAILED(hr) || next != cur + 1) {
      break;
    }
    cur = next;
    ++units;
  }
  *mediumOffset = (uint64_t{s} + 1) * fs->sectorSize;
  *length = units * st.unit;
  return S_OK;
}

}  // namespace cfengine
