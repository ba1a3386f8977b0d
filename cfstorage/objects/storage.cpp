// The storage object over an engine storage handle, its element enumerator
// and the creators of root storages.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "cfstorage/cfapi.h"
#include "cfstorage/cfengine.h"
#include "cfstorage/cfmedium.h"
#include "cfstorage/cfobjects.h"
#include "cfstorage/cfpropset.h"
#include "enumtpl.h"

namespace {

// Wraps an engine storage handle in a COM object that offers storage, property-set, medium, batch
// and matching interfaces. CCFStorage owns its handle and passes it to the engine; a handle the
// engine returns is wrapped at once in a new object that takes it over. CCFEnumSTATSTG lists
// elements through StatStgWalk and copies names with MallocCopy, while ForEachOfType walks them
// for CopyTo. The functions at the end create or open a root storage on a file, on a replacement
// copy or on an IStream, and finish in WQSTG_NewCFStorage.
wchar_t* MallocCopy(const wchar_t* s) {
  size_t n = wcslen(s) + 1;
  auto* p = static_cast<wchar_t*>(malloc(n * sizeof(wchar_t)));
  if (p != nullptr) {
    wmemcpy(p, s, n);
  }
  return p;
}

// ---------------------------------------------------------------------------

struct StatStgWalk {
  using Source = StorageHandle;
  using Handle = EnumHandle;
  using Info = ElementInfo;
  using Record = STATSTG;
  static HRESULT First(StorageHandle* s, ElementInfo* i, EnumHandle** h) { return WQCFB_EnumElements(s, i, h); }
  static HRESULT Next(EnumHandle* h, ElementInfo* i) { return WQCFB_NextElement(h, i); }
  static void Close(EnumHandle* h) { WQCFB_CloseEnum(h); }
  static HRESULT Fill(ElementInfo* info, STATSTG* r) {
    // The engine's name lives only until its next step.
    r->pwcsName = MallocCopy(info->name);
    if (r->pwcsName == nullptr) {
      return E_OUTOFMEMORY;
    }
    r->type = info->type;
    r->cbSize = info->size;
    r->mtime = info->modificationTime;
    r->ctime = info->creationTime;
    r->atime = info->modificationTime;
    r->grfMode = STGM_READWRITE;
    r->grfLocksSupported = LOCK_EXCLUSIVE;
    memcpy(&r->clsid, info->classId, 16);
    return S_OK;
  }
  // Nothing to free: the name belongs to the engine, and only Fill's copy is owned by the record.
  static void Drop(ElementInfo*) {}
  static void Clear(STATSTG* r) {
    free(r->pwcsName);
    r->pwcsName = nullptr;
  }
};

class CCFEnumSTATSTG : public CWQInternalComRootTpl<CCFEnumSTATSTG>,
                       public CCFEnumTpl<IEnumSTATSTG, StatStgWalk> {
 public:
  using Interfaces = WQInterfaces<CCFEnumSTATSTG, IEnumSTATSTG>;
};

// ---------------------------------------------------------------------------

// Walks the engine's enumeration of a storage, calling fn for each element
// of one type; the enumeration is closed however it ends.
template <class Fn>
HRESULT ForEachOfType(StorageHandle* storage, uint32_t type, Fn fn) {
  ElementInfo info;
  EnumHandle* e = nullptr;
  HRESULT hr = WQCFB_EnumElements(storage, &info, &e);
  while (SUCCEEDED(hr)) {
    if (info.type == type) {
      // The name is the engine's and is valid only until WQCFB_NextElement, so fn must not keep
      // it.
      hr = fn(info.name);
      if (FAILED(hr)) {
        break;
      }
    }
    hr = WQCFB_NextElement(e, &info);
  }
  if (e != nullptr) {
    WQCFB_CloseEnum(e);
  }
  // CF_E_NOMORE is a failure code that ends the loop at the normal end of the walk, so it becomes
  // S_OK; another failure, from the engine or fn, is returned as it is.
  return hr == CF_E_NOMORE ? S_OK : hr;
}

// GetStorageInfo, ReadAt and WriteAt return engine codes as they are, while the methods of the
// storage and property-set interfaces pass them through WQSTG_MapResult.
class CCFStorage : public CWQInternalComRootTpl<CCFStorage>,
                   public IStorage,
                   public IPropertySetStorage,
                   public IWQCFSEQUENTIALSTORAGE,
                   public IWQCFRESIZE,
                   public IWQCFBATCH,
                   public IWQCFCHILDMATCH,
                   public IWQCFABANDON {
 public:
  using Interfaces = WQInterfaces<CCFStorage, IStorage, IPropertySetStorage, IWQCFSEQUENTIALSTORAGE, IWQCFRESIZE,
                                  IWQCFBATCH, IWQCFCHILDMATCH, IWQCFABANDON>;
  ~CCFStorage() override {
    if (handle_ != nullptr) {
      WQCFB_CloseStorage(handle_);
    }
  }
  // From here on the destructor closes h, so the caller must give up its own pointer.
  void Take(StorageHandle* h) { handle_ = h; }

  HRESULT CreateStream(const wchar_t* name, uint32_t, uint32_t, uint32_t, IStream** out) override {
    if (out == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    *out = nullptr;
    StreamHandle* s = nullptr;
    HRESULT hr = WQCFB_CreateStream(handle_, name, 0, &s);
    return WQSTG_MapResult(FAILED(hr) ? hr : WQSTG_NewCFStream(s, out));
  }
  HRESULT OpenStream(const wchar_t* name, void*, uint32_t mode, uint32_t, IStream** out) override {
    if (out == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    *out = nullptr;
    StreamHandle* s = nullptr;
    // Of mode only STGM_CREATE is looked at; the access bits have no effect here.
    HRESULT hr = WQCFB_OpenStream(handle_, name, (mode & STGM_CREATE) != 0 ? cfformat::kOpenCreate : 0, &s);
    return WQSTG_MapResult(FAILED(hr) ? hr : WQSTG_NewCFStream(s, out));
  }
  HRESULT CreateStorage(const wchar_t* name, uint32_t, uint32_t, uint32_t, IStorage** out) override {
    if (out == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    *out = nullptr;
    StorageHandle* s = nullptr;
    HRESULT hr = WQCFB_CreateStorage(handle_, name, 0, &s);
    return WQSTG_MapResult(FAILED(hr) ? hr : WQSTG_NewCFStorage(s, IStorage::kIid, reinterpret_cast<void**>(out)));
  }
  HRESULT OpenStorage(const wchar_t* name, IStorage*, uint32_t mode, wchar_t**, uint32_t, IStorage** out) override {
    if (out == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    *out = nullptr;
    StorageHandle* s = nullptr;
    // CopyTo relies on the STGM_CREATE case to make destination storages that do not exist yet.
    HRESULT hr = WQCFB_OpenStorage(handle_, name, (mode & STGM_CREATE) != 0 ? cfformat::kOpenCreate : 0, &s);
    return WQSTG_MapResult(FAILED(hr) ? hr : WQSTG_NewCFStorage(s, IStorage::kIid, reinterpret_cast<void**>(out)));
  }

  // Streams first, then storages, recursively; a destination stream of the
  // same name is replaced, a destination storage receives the elements.
  HRESULT CopyTo(uint32_t excludeCount, const IID* excludeIds, wchar_t** excludeNames, IStorage* dest) override {
    if (dest == nullptr || excludeCount != 0 || excludeIds != nullptr || excludeNames != nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    HRESULT hr = ForEachOfType(handle_, STGTY_STREAM, [&](const wchar_t* name) {
      // The result is ignored, since the destination may have no such element, and the create that
      // follows reports its own failure.
      dest->DestroyElement(name);
      IStream* to = nullptr;
      HRESULT r = dest->CreateStream(name, STGM_CREATE | STGM_READWRITE, 0, 0, &to);
      // Both pointers start null and each step runs only if the last one succeeded, so the
      // releases below are right at whatever step it stopped.
      IStream* from = nullptr;
      if (SUCCEEDED(r)) {
        r = OpenStream(name, nullptr, 0, 0, &from);
      }
      if (SUCCEEDED(r)) {
        // The largest count stands for the whole stream: the copy ends where the source does.
        r = from->CopyTo(to, ~uint64_t{0}, nullptr, nullptr);
      }
      if (from != nullptr) {
        from->Release();
      }
      if (to != nullptr) {
        to->Release();
      }
      return r;
    });
    if (SUCCEEDED(hr)) {
      hr = ForEachOfType(handle_, STGTY_STORAGE, [&](const wchar_t* name) {
        IStorage* to = nullptr;
        // Opened rather than replaced, so elements already in the destination stay and the two
        // trees merge.
        HRESULT r = dest->OpenStorage(name, nullptr, STGM_CREATE | STGM_READWRITE, nullptr, 0, &to);
        IStorage* from = nullptr;
        if (SUCCEEDED(r)) {
          r = OpenStorage(name, nullptr, 0, nullptr, 0, &from);
        }
        if (SUCCEEDED(r)) {
          // Recurses through the interface with the same rules: a tree a/b/c descends one level
          // per call, and the storages opened at each level stay open until the levels below are
          // done.
          r = from->CopyTo(0, nullptr, nullptr, to);
        }
        if (from != nullptr) {
          from->Release();
        }
        if (to != nullptr) {
          to->Release();
        }
        return r;
      });
    }
    return WQSTG_MapResult(hr);
  }
  HRESULT MoveElementTo(const wchar_t*, IStorage*, const wchar_t*, uint32_t) override { return E_NOTIMPL; }
  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT EnumElements(uint32_t, void*, uint32_t, IEnumSTATSTG** out) override {
    if (out == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    StorageHandle* h = handle_;
    // Start fetches the first element during creation, so an engine error surfaces here and not in
    // the first Next; an empty storage gives an enumerator that is already finished.
    return WQSTG_MapResult(CCFEnumSTATSTG::CreateInstanceFilled(
        IEnumSTATSTG::kIid, reinterpret_cast<void**>(out), [h](CCFEnumSTATSTG* e) { return e->Start(h); }));
  }
  HRESULT DestroyElement(const wchar_t* name) override {
    if (name == nullptr) {
      return STG_E_FILENOTFOUND;
    }
    return WQSTG_MapResult(WQCFB_DestroyElement(handle_, name));
  }
  HRESULT RenameElement(const wchar_t* oldName, const wchar_t* newName) override {
    return WQSTG_MapResult(WQCFB_RenameElement(handle_, oldName, newName));
  }
  HRESULT SetElementTimes(const wchar_t* name, const WQFileTime* creation, const WQFileTime*,
                          const WQFileTime* modification) override {
    return WQSTG_MapResult(WQCFB_SetElementTimes(handle_, name, creation, modification));
  }
  HRESULT SetClass(const CLSID& classId) override {
    uint8_t id[16];
    memcpy(id, &classId, 16);
    return WQSTG_MapResult(WQCFB_SetClass(handle_, id, 1));
  }
  HRESULT SetStateBits(uint32_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG* record, uint32_t flags) override {
    // Only the form without a name is supported, which is why pwcsName is set to null below.
    if (record == nullptr || flags != STATFLAG_NONAME) {
      return STG_E_INVALIDPARAMETER;
    }
    ElementInfo info;
    HRESULT hr = WQCFB_StatStorage(handle_, &info);
    if (FAILED(hr)) {
      return WQSTG_MapResult(hr);
    }
    record->pwcsName = nullptr;
    record->type = STGTY_STORAGE;
    record->cbSize = info.size;
    record->mtime = info.modificationTime;
    record->ctime = info.creationTime;
    record->atime = info.modificationTime;
    memcpy(&record->clsid, info.classId, 16);
    record->grfMode |= STGM_READWRITE;
    return S_OK;
  }

  // Property sets.
  HRESULT Create(const GUID& fmtid, const CLSID* classId, uint32_t flags, uint32_t, IPropertyStorage** out) override {
    if (out == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    *out = nullptr;
    uint8_t id[16];
    wchar_t name[28];
    memcpy(id, &fmtid, 16);
    // Create, Open and Delete all derive the name from the id in the same way, so a set made under
    // an id is found under it again.
    CfFmtIdToName(id, name);
    CfPropSet* set = nullptr;
    HRESULT hr = CfPropSetCreate(handle_, id, name, reinterpret_cast<const uint8_t*>(classId),
                                 flags == PROPSETFLAG_NONSIMPLE ? CFPROP_NONSIMPLE : 0, &set);
    return WQSTG_MapResult(FAILED(hr) ? hr : WQSTG_NewPropertyStorage(set, out));
  }
  HRESULT Open(const GUID& fmtid, uint32_t mode, IPropertyStorage** out) override {
    if (out == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    *out = nullptr;
    uint8_t id[16];
    wchar_t name[28];
    memcpy(id, &fmtid, 16);
    CfFmtIdToName(id, name);
    // Low two bits of 0 mean read-only: mode 0 gives CFPROP_READONLY, mode 2 neither flag, and 2
    // with STGM_CREATE gives CFPROP_CREATE alone.
    uint32_t flags = ((mode & 3) == 0 ? CFPROP_READONLY : 0) | ((mode & STGM_CREATE) != 0 ? CFPROP_CREATE : 0);
    CfPropSet* set = nullptr;
    HRESULT hr = CfPropSetOpen(handle_, id, name, flags, &set);
    return WQSTG_MapResult(FAILED(hr) ? hr : WQSTG_NewPropertyStorage(set, out));
  }
  HRESULT Delete(const GUID& fmtid) override {
    uint8_t id[16];
    wchar_t name[28];
    memcpy(id, &fmtid, 16);
    CfFmtIdToName(id, name);
    return WQSTG_MapResult(CfPropSetDelete(handle_, id, name));
  }
  HRESULT Enum(void**) override { return E_NOTIMPL; }

  HRESULT BeginSequential(int32_t) override { return S_OK; }
  HRESULT EndSequential() override {
    (void)WQCFB_EndWholeRead(handle_);  // nothing kept for a storage opened otherwise
    return S_OK;
  }
  HRESULT GetStorageInfo(WQCFStorageInfo* out) override {
    if (out == nullptr) {
      return CF_E_INVALIDARG;
    }
    StorageInfo info;
    HRESULT hr = WQCFB_GetStorageInfo(handle_, &info);
    if (FAILED(hr)) {
      return hr;
    }
    out->mediumSize = info.size;
    out->sectorSize = info.sectorSize;
    out->miniStreamCutoff = info.miniStreamCutoff;
    return S_OK;
  }
  HRESULT ReadAt(void* buffer, uint32_t size, uint64_t offset, uint32_t* done) override {
    if (buffer == nullptr || done == nullptr) {
      return CF_E_INVALIDARG;
    }
    return WQCFB_ReadMedium(handle_, buffer, size, offset, done);
  }
  HRESULT WriteAt(const void* data, uint32_t size, uint64_t offset, uint32_t* done) override {
    if (data == nullptr || done == nullptr) {
      return CF_E_INVALIDARG;
    }
    return WQCFB_WriteMedium(handle_, data, size, offset, done);
  }
  HRESULT Sync() override { return WQSTG_MapResult(WQCFB_SyncMedium(handle_)); }
  HRESULT Flush(int32_t light) override {
    return WQSTG_MapResult(WQCFB_Flush(handle_, static_cast<uint32_t>(light)));
  }
  HRESULT AbandonChanges(IStorage** fresh) override {
    if (fresh == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    *fresh = nullptr;
    StorageHandle* root = nullptr;
    // The engine gives a new root, which gets an object of its own; this object keeps its handle
    // and still closes it.
    const HRESULT hr = WQCFB_AbandonChanges(handle_, &root);
    return WQSTG_MapResult(FAILED(hr) ? hr : WQSTG_NewCFStorage(root, IID_IStorage, reinterpret_cast<void**>(fresh)));
  }
  HRESULT BeginBatch() override { return WQSTG_MapResult(WQCFB_BeginBatch(handle_)); }
  HRESULT EndBatch() override { return WQSTG_MapResult(WQCFB_EndBatch(handle_)); }
  HRESULT MatchChildren(uint32_t count, WQCFNameList* names, uint8_t* found) override {
    if (names == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    // Lambdas without captures convert to plain function pointers, so the name list travels as the
    // user argument; it must stay valid until the call returns.
    auto nameAt = [](void* user, uint32_t i) { return static_cast<WQCFNameList*>(user)->Name(i); };
    auto other = [](void* user, const ElementInfo* info) {
      return static_cast<WQCFNameList*>(user)->Other(info->name, info->type);
    };
    const HRESULT hr = WQCFB_MatchChildren(handle_, count, nameAt, names, found, other, names);
    // S_FALSE is kept apart so that callers see it unchanged by the mapping.
    return hr == S_FALSE ? S_FALSE : WQSTG_MapResult(hr);
  }

 private:
  StorageHandle* handle_ = nullptr;
};

}  // namespace

// Takes over handle whatever the result. Once the object has it, the local copy is null and only
// the destructor closes it; if Take never ran, it is closed below. Callers must not close it after
// a failure.
HRESULT WQSTG_NewCFStorage(StorageHandle* handle, REFIID iid, void** out) {
  HRESULT hr = CCFStorage::CreateInstanceFilled(iid, out, [&](CCFStorage* s) {
    s->Take(handle);
    handle = nullptr;
    return S_OK;
  });
  if (handle != nullptr) {
    WQCFB_CloseStorage(handle);
  }
  return hr;
}

// 4096 gives 0x02 and each other size, 512 included, gives 0. WQSTG_CreateReplacement lets this
// bit through its mask.
uint32_t WQSTG_SectorSizeToCreateFlag(uint32_t sectorSize) { return sectorSize == 4096 ? 0x02 : 0; }

HRESULT WQSTG_CreateStorageFile(const wchar_t* path, uint64_t flags, REFIID iid, IStorage** out) {
  if (out != nullptr) {
    *out = nullptr;
  }
  if (path == nullptr || out == nullptr || !WQIID_Equal(iid, IID_IStorage)) {
    return CF_E_INVALIDARG;
  }
  StorageHandle* root = nullptr;
  // Engine codes are returned unmapped here, unlike in WQSTG_OpenStorageFile; only the low 32 bits
  // of flags reach the engine.
  HRESULT hr = WQCFB_CreateFile(path, static_cast<uint32_t>(flags), &root);
  if (FAILED(hr)) {
    return hr;
  }
  return WQSTG_NewCFStorage(root, iid, reinterpret_cast<void**>(out));
}

// Holds the copy from WQSTG_CreateReplacement until WQSTG_DropReplacement deletes it.
struct WQSTGReplacement {
  cfengine::ReplacementCopy copy;
};

// Builds the store on a second descriptor of the copy file. The caller gets two things to look
// after: the storage in out and the record in replacement, which stays null on failure and
// otherwise must end in WQSTG_DropReplacement, also after WQSTG_PutReplacementInPlace, since that
// does not delete it.
HRESULT WQSTG_CreateReplacement(int original, const wchar_t* path, uint64_t flags, IStorage** out,
                                WQSTGReplacement** replacement) {
  if (out != nullptr) {
    *out = nullptr;
  }
  if (replacement != nullptr) {
    *replacement = nullptr;
  }
  if (path == nullptr || out == nullptr || replacement == nullptr) {
    return CF_E_INVALIDARG;
  }
  auto* made = new (std::nothrow) WQSTGReplacement;
  if (made == nullptr) {
    return CF_E_NOMEMORY;
  }
  HRESULT hr = cfengine::CreateReplacementCopy(original, path, &made->copy);
  // The store gets a descriptor of its own; the copy's lock stays with the
  // first until the copy has taken the file's name.
  const int fd = SUCCEEDED(hr) ? fcntl(made->copy.fd, F_DUPFD_CLOEXEC, 0) : -1;
  // A failed duplication leaves hr at success, so it is turned into an error before fd is used.
  if (SUCCEEDED(hr) && fd < 0) {
    hr = CF_E_WRITE;
  }
  void* h = nullptr;
  if (SUCCEEDED(hr) && FAILED(hr = WQCFM_FileFromDescriptor(fd, &h))) {
    // The descriptor belongs to the handle only once that call succeeds.
    close(fd);
  }
  StorageHandle* root = nullptr;
  if (SUCCEEDED(hr)) {
    // The mask passes two flag bits only: 0x26 becomes 0x22.
    hr = WQCFB_CreateOnMedium(h, WQCFM_FileMedium(), nullptr, static_cast<uint32_t>(flags) & 0x22, &root);
    // Runs on failure too. It drops this function's reference; a store that was made keeps the
    // descriptor open through a duplicate of the handle.
    WQCFM_FileMedium()->Close(h);
  }
  if (SUCCEEDED(hr)) {
    hr = WQSTG_NewCFStorage(root, IID_IStorage, reinterpret_cast<void**>(out));
  }
  if (FAILED(hr)) {
    // Cleans up for every failure since the allocation, so the steps above only set hr.
    WQSTG_DropReplacement(made);
    return hr;
  }
  *replacement = made;
  return S_OK;
}

HRESULT WQSTG_PutReplacementInPlace(WQSTGReplacement* replacement) {
  return replacement == nullptr ? CF_E_INVALIDARG : cfengine::PutReplacementInPlace(&replacement->copy);
}

void WQSTG_DropReplacement(WQSTGReplacement* replacement) {
  if (replacement != nullptr) {
    cfengine::DropReplacementCopy(&replacement->copy);
    delete replacement;
  }
}

HRESULT WQSTG_OpenStorageFile(const wchar_t* path, int32_t mode, REFIID iid, IStorage** out) {
  // Cleared before the checks, so a refused call also leaves null in out.
  if (out != nullptr) {
    *out = nullptr;
  }
  if (path == nullptr || out == nullptr || !WQIID_Equal(iid, IID_IStorage)) {
    return STG_E_INVALIDPARAMETER;
  }
  StorageHandle* root = nullptr;
  HRESULT hr = WQCFB_OpenFile(path, static_cast<uint32_t>(mode), &root);
  if (FAILED(hr)) {
    return WQSTG_MapResult(hr);
  }
  return WQSTG_MapResult(WQSTG_NewCFStorage(root, iid, reinterpret_cast<void**>(out)));
}

HRESULT WQSTG_StorageOnStream(IStream* stream, int32_t flags, REFIID iid, IStorage** out) {
  if (out != nullptr) {
    *out = nullptr;
  }
  if (stream == nullptr || out == nullptr || !WQIID_Equal(iid, IID_IStorage)) {
    return STG_E_INVALIDPARAMETER;
  }
  StorageHandle* root = nullptr;
  uint32_t f = static_cast<uint32_t>(flags);
  // Bit 0x04 chooses between a new store and an existing one: 0x06 creates, 0x02 opens. The stream
  // is the medium's handle and is cast back from void* to IStream*, so exactly an IStream pointer
  // must be passed.
  HRESULT hr = (f & 0x04) != 0 ? WQCFB_CreateOnMedium(stream, WQCFM_StreamMedium(), nullptr, f, &root)
                               : WQCFB_OpenOnMedium(stream, WQCFM_StreamMedium(), nullptr, f, &root);
  if (FAILED(hr)) {
    return WQSTG_MapResult(hr);
  }
  return WQSTG_MapResult(WQSTG_NewCFStorage(root, iid, reinterpret_cast<void**>(out)));
}
