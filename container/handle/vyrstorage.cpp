// The safe-storage view of containers: each store is one container file in
// the view's location, opened through the handle API.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "access/wqaccadd.h"
#include "container/wqvyr.h"
#include "container/wqvyrstorage.h"
#include "cryptoaccess/wqca.h"
#include "foundation/rtc.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqstring.h"

namespace {

// Maps a model of stores, folders and items onto container files: a store is one file under a root
// location, a folder is an entry inside it, and an item is an entry within a folder. The root has
// to be set before a store is created, opened or deleted by name. One object holds at most one
// open store, and index, folder and item calls work on its handle until it is closed. Names pass a
// single-component check before they are joined into a path. Listings and emptiness tests share
// one search wrapper.
constexpr wchar_t kIndexEntry[] = L"index.xml";
constexpr uint32_t kOpenWithLoadedKeys = 0x30000000;

// Turns a positive success code into S_OK, so S_FALSE (1) comes back as 0; failures are negative
// and pass unchanged.
HRESULT Positive(HRESULT hr) { return hr > 0 ? S_OK : hr; }

// Only OpenStore and ReadIndex translate the code this way; the other methods hand
// E_FILE_NOT_FOUND on as it is.
HRESULT NotFoundAsMissing(HRESULT hr) { return hr == E_FILE_NOT_FOUND ? E_NOTFOUND : hr; }

// A search without a match may end with either code. Both count as an empty result, anything else
// as a real failure.
bool SearchFoundNothing(HRESULT hr) { return hr == E_NO_MORE_FILES || hr == E_FILE_NOT_FOUND; }

// Store, folder and item names are single components: a separator or a dot
// folder would reach past the view's own files or entries.
HRESULT CheckName(const wchar_t* name) {
  WQRTC_CHECK(name != nullptr);
  // The null test comes first because the others read the string. "a.b" and "..." pass; "", ".",
  // "..", "a/b" and "a\b" are refused.
  if (name == nullptr || name[0] == L'\0' || wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0 ||
      wcspbrk(name, L"/\\") != nullptr) {
    return E_INVALIDARG;
  }
  return S_OK;
}

// Owns a joined path and frees it on every way out of a method. Hand it on by pointer or
// reference: a copy would free the same path twice.
struct Joined {
  wchar_t* path = nullptr;
  ~Joined() { free(path); }
};

// On success the handle has to be closed by whoever asked for it: OpenStore keeps it as the
// current store, DeleteStore closes it after looking inside.
HRESULT OpenFile(const Joined& path, WQVyrHandle* handle) {
  return WQVYR_Open(path.path, kOpenWithLoadedKeys, nullptr, nullptr, nullptr, nullptr, handle);
}

// An open search of the handle API, closed when it goes.
struct Search {
  // Borrowed, and it must stay open until the search is gone, since the destructor passes it to
  // the close call.
  WQVyrHandle handle;
  WQVyrFind find = nullptr;
  WQVyrFindData data{};
  explicit Search(WQVyrHandle h) : handle(h) {}
  ~Search() {
    if (find != nullptr) {
      WQVYR_FindClose(handle, find);
    }
  }
  HRESULT First(const wchar_t* pattern) { return WQVYR_FindFirst(handle, pattern, &find, &data); }
  HRESULT Next() { return WQVYR_FindNext(handle, find, &data); }
};

// S_OK when nothing matches the pattern, E_DIR_NOT_EMPTY when something does.
HRESULT NothingMatches(WQVyrHandle handle, const wchar_t* pattern) {
  Search search(handle);
  HRESULT hr = search.First(pattern);
  // One match settles the answer, so Next is not needed; the destructor closes the search on
  // return.
  if (SUCCEEDED(hr)) {
    return E_DIR_NOT_EMPTY;
  }
  // A failed search must not pass for an empty one, because both callers delete on S_OK.
  return SearchFoundNothing(hr) ? S_OK : hr;
}

// location_ outlives single stores, while store_ and storePath_ belong together: MakeCurrent sets
// both and CloseStore clears both.
class CVyrStorage : public CWQInternalComRootTpl<CVyrStorage>, public virtual iSafeStorage {
 public:
  using Interfaces = WQInterfaces<CVyrStorage, iSafeStorage>;

  ~CVyrStorage() override {
    // The owner closes its store; one left open is still closed here rather
    // than lost with its changes.
    WQRTC_CHECK(store_ == nullptr);
    if (store_ != nullptr) {
      // A destructor cannot return the result, so a failed save is lost here; only CloseStore
      // reports it.
      WQVYR_Close(store_, nullptr, nullptr);
    }
    free(location_);
    free(storePath_);
  }

  HRESULT SetRoot(const wchar_t* root) override {
    WQRTC_CHECK(root != nullptr);
    if (root == nullptr) {
      return E_INVALIDARG;
    }
    // The copy is made before the old root is freed, so a lack of memory leaves the previous root
    // in force. A store already open is not affected; the new root counts for names used later.
    wchar_t* copy = wcsdup(root);
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    free(location_);
    location_ = copy;
    return S_OK;
  }

  // The new store becomes the current one at once. An OpenStore after it fails with
  // E_ALREADY_INITIALIZED until CloseStore is called.
  HRESULT CreateStore(const wchar_t* name, uint32_t flags) override {
    Joined path;
    HRESULT hr = NextStorePath(name, &path);
    if (FAILED(hr)) {
      return hr;
    }
    WQVyrHandle handle = nullptr;
    hr = WQVYR_Create(path.path, flags & WQSAFE_REPLACE, nullptr, &handle);
    if (FAILED(hr)) {
      return hr;
    }
    MakeCurrent(handle, &path);
    return S_OK;
  }

  HRESULT OpenStore(const wchar_t* name) override {
    Joined path;
    HRESULT hr = NextStorePath(name, &path);
    if (FAILED(hr)) {
      return hr;
    }
    WQVyrHandle handle = nullptr;
    hr = OpenFile(path, &handle);
    if (FAILED(hr)) {
      return NotFoundAsMissing(hr);
    }
    MakeCurrent(handle, &path);
    return S_OK;
  }

  HRESULT CloseStore() override {
    // Closing with nothing open succeeds, so a second call does no harm.
    if (store_ == nullptr) {
      return S_OK;
    }
    // The handle is gone whatever the close says; a failed save is still
    // the caller's to know.
    HRESULT hr = WQVYR_Close(store_, nullptr, nullptr);
    store_ = nullptr;
    free(storePath_);
    storePath_ = nullptr;
    return Positive(hr);
  }

  // Works on a store by name and does not touch the current one. Without WQSAFE_DELETE_NOT_EMPTY
  // the container has to be openable, as it is searched first; with the flag the file is removed
  // without a look inside.
  HRESULT DeleteStore(const wchar_t* name, uint32_t flags) override {
    Joined path;
    HRESULT hr = StorePath(name, &path);
    if (FAILED(hr)) {
      return hr;
    }
    if ((flags & WQSAFE_DELETE_NOT_EMPTY) != 0) {
      // A missing file is no error.
      return Positive(WQFILE_Delete(path.path));
    }
    WQVyrHandle handle = nullptr;
    // Here a missing file is an error, unlike in the forced delete above.
    if (FAILED(hr = OpenFile(path, &handle))) {
      return hr;
    }
    if (FAILED(hr = NothingMatches(handle, L"*"))) {
      // The result of this close is dropped in favour of the reason for stopping: E_DIR_NOT_EMPTY
      // or the search's own failure.
      WQVYR_Close(handle, nullptr, nullptr);
      return hr;
    }
    // The handle is closed before its file is removed, and a failed close keeps the file.
    hr = WQVYR_Close(handle, nullptr, nullptr);
    return FAILED(hr) ? hr : Positive(WQFILE_Delete(path.path));
  }

  HRESULT ReadIndex(WQBstr* index) override {
    WQRTC_CHECK(index != nullptr);
    HRESULT hr = NeedStore();
    if (FAILED(hr)) {
      return hr;
    }
    if (index == nullptr) {
      return E_POINTER;
    }
    *index = nullptr;
    return NotFoundAsMissing(Positive(WQVYR_ReadEntry(store_, kIndexEntry, index, nullptr, nullptr, nullptr)));
  }

  // The index is a single entry outside the folders. The replace flag is fixed, so a later write
  // takes the place of an earlier one without the caller asking for it.
  HRESULT WriteIndex(WQBstr index) override {
    HRESULT hr = NeedStore();
    if (FAILED(hr)) {
      return hr;
    }
    return Positive(WQVYR_WriteEntry(store_, index, kIndexEntry, WQVYR_STORE_REPLACE, nullptr, nullptr));
  }

  // An entry of this name that is not a folder gives 0, and so does a failed attribute query; the
  // call itself still returns S_OK.
  HRESULT FolderExists(const wchar_t* name, int32_t* exists) override {
    WQRTC_CHECK(exists != nullptr);
    HRESULT hr = NeedStore(name);
    if (FAILED(hr)) {
      return hr;
    }
    if (exists == nullptr) {
      return E_POINTER;
    }
    uint32_t attributes = 0;
    *exists = SUCCEEDED(WQVYR_GetEntryAttributes(store_, name, &attributes)) &&
                      (attributes & WQVYR_ATTR_FOLDER) != 0
                  ? 1
                  : 0;
    return S_OK;
  }

  HRESULT CreateFolder(const wchar_t* name, uint32_t flags) override {
    int32_t exists = 0;
    HRESULT hr = FolderExists(name, &exists);
    if (FAILED(hr)) {
      return hr;
    }
    if (exists != 0) {
      if ((flags & WQSAFE_REPLACE) == 0) {
        return E_EXISTS;
      }
      // There is no emptiness test here, unlike in DeleteFolder: items in the old folder do not
      // hold up its replacement.
      if (FAILED(hr = WQVYR_DeleteEntry(store_, name))) {
        return hr;
      }
    }
    return Positive(WQVYR_CreateFolder(store_, name));
  }

  HRESULT DeleteFolder(const wchar_t* name, uint32_t flags) override {
    HRESULT hr = NeedStore(name);
    if (FAILED(hr)) {
      return hr;
    }
    if ((flags & WQSAFE_DELETE_NOT_EMPTY) == 0) {
      // The pattern joins the folder's name with *, so the test looks at what is inside this
      // folder and not at the rest of the store.
      Joined pattern;
      if (FAILED(hr = WQPATH_Combine(name, L"*", &pattern.path)) || FAILED(hr = NothingMatches(store_, pattern.path))) {
        return hr;
      }
    }
    return Positive(WQVYR_DeleteEntry(store_, name));
  }

  // Unlike with the index, the caller decides about replacing: only the WQSAFE_REPLACE bit of
  // flags reaches the entry write.
  HRESULT WriteItem(const wchar_t* item, WQBstr content, const wchar_t* folder, uint32_t flags) override {
    Joined path;
    HRESULT hr = ItemPath(item, folder, &path);
    if (FAILED(hr)) {
      return hr;
    }
    return Positive(WQVYR_WriteEntry(store_, content, path.path, flags & WQSAFE_REPLACE, nullptr, nullptr));
  }

  HRESULT DeleteItem(const wchar_t* item, const wchar_t* folder) override {
    Joined path;
    HRESULT hr = ItemPath(item, folder, &path);
    return FAILED(hr) ? hr : Positive(WQVYR_DeleteEntry(store_, path.path));
  }

  HRESULT ReadItem(const wchar_t* item, const wchar_t* folder, WQBstr* content) override {
    WQRTC_CHECK(content != nullptr);
    Joined path;
    HRESULT hr = ItemPath(item, folder, &path);
    if (FAILED(hr)) {
      return hr;
    }
    if (content == nullptr) {
      return E_POINTER;
    }
    *content = nullptr;
    return Positive(WQVYR_ReadEntry(store_, path.path, content, nullptr, nullptr, nullptr));
  }

  HRESULT ListFolders(wchar_t*** names, uint32_t* count) override {
    WQRTC_CHECK(names != nullptr && count != nullptr);
    HRESULT hr = NeedStore();
    if (FAILED(hr)) {
      return hr;
    }
    if (names == nullptr || count == nullptr) {
      return E_POINTER;
    }
    // The two lambdas are a pair: the release function has to suit names made with wcsdup, because
    // Collect calls it on a partial list when it gives up.
    return Collect<wchar_t*>(L"*", true, names, count, [](const wchar_t* name) { return wcsdup(name); },
                             [](wchar_t** list, uint32_t n) { WQPKI_FreeFolderNames(list, n); });
  }

  HRESULT ListItems(const wchar_t* folder, WQBstr** names, uint32_t* count) override {
    WQRTC_CHECK(names != nullptr && count != nullptr);
    HRESULT hr = NeedStore(folder);
    if (FAILED(hr)) {
      return hr;
    }
    if (names == nullptr || count == nullptr) {
      return E_POINTER;
    }
    Joined pattern;
    if (FAILED(hr = WQPATH_Combine(folder, L"*", &pattern.path))) {
      return hr;
    }
    // With false, subfolders are left out. These names are WQBstr, so the list needs another
    // release function than the folder names.
    return Collect<WQBstr>(pattern.path, false, names, count, [](const wchar_t* name) { return WQBSTR_Alloc(name); },
                           [](WQBstr* list, uint32_t n) { WQPKI_FreeItemNames(list, n); });
  }

  // access: the IUnknown of the crypto access object the new key handle
  // belongs to (the container's own when NULL); accessId: the 16-byte id of the access to
  // replace; data: the new key's handle (uint64_t).
  HRESULT ReplaceAccess(const void* access, const void* accessId, uint32_t, void* data) override {
    WQRTC_CHECK(accessId != nullptr && data != nullptr);
    HRESULT hr = NeedStore();
    if (FAILED(hr)) {
      return hr;
    }
    if (accessId == nullptr || data == nullptr) {
      return E_INVALIDARG;
    }
    // A locked store has no key to wrap the new access with.
    WQComPtr<iEncryptionKey> key;
    hr = WQVYR_GetContainerKey(store_, key.Put());
    // No key object yet and a key object without a handle both mean locked. HasHandle is asked
    // only after the key call succeeded.
    if (hr == E_NOT_INITIALIZED || (SUCCEEDED(hr) && !key->HasHandle())) {
      return E_DENIED;
    }
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<IWQCA> ca;
    if (FAILED(hr = CryptoAccess(static_cast<IUnknown*>(const_cast<void*>(access)), &ca))) {
      return hr;
    }
    WQComPtr<iCtlWrappings> copy;
    if (FAILED(hr = WQVYR_CloneWrappings(store_, copy.Put()))) {
      return hr;
    }
    const auto* id = static_cast<const uint8_t*>(accessId);
    WQComPtr<iCtlWrapping> wrapping;
    uint32_t position = 0;
    // A success without a wrapping also counts as not found; position is there only because the
    // call wants it.
    if (FAILED(copy->FindById(id, wrapping.Put(), &position)) || !wrapping) {
      return E_NOTFOUND;
    }
    // data is read as a uint64_t, so it must point to eight readable bytes.
    const uint64_t newKey = *static_cast<const uint64_t*>(data);
    // Type 1 is replaced through its label, type 2 through the id the caller gave. The label is
    // freed whether or not it could be read.
    switch (wrapping->GetType()) {
      case 1: {
        WQBstr label = nullptr;
        hr = wrapping->GetLabel(&label);
        if (SUCCEEDED(hr)) {
          hr = WQACC_ReplacePasswordAccess(ca.Get(), copy.Get(), key.Get(), label, newKey, 0);
        }
        WQBSTR_Free(label);
        break;
      }
      case 2:
        hr = WQACC_ReplaceCertificateAccess(ca.Get(), copy.Get(), key.Get(), id, newKey, 0);
        break;
      default:
        // S_FALSE says that nothing was changed: other types have no replacement here, and the
        // clone is dropped.
        return S_FALSE;
    }
    if (FAILED(hr)) {
      return hr;
    }
    return Positive(WQVYR_SetWrappings(store_, copy.Get()));
  }

 private:
  HRESULT NeedStore() const { return store_ != nullptr ? S_OK : E_NOT_INITIALIZED; }

  // A valid name of a folder in the open store.
  HRESULT NeedStore(const wchar_t* name) const {
    // A bad name is reported ahead of a closed store: E_INVALIDARG wins over E_NOT_INITIALIZED.
    HRESULT hr = CheckName(name);
    return FAILED(hr) ? hr : NeedStore();
  }

  HRESULT StorePath(const wchar_t* name, Joined* path) const {
    HRESULT hr = CheckName(name);
    if (FAILED(hr)) {
      return hr;
    }
    if (location_ == nullptr) {
      return E_NOT_INITIALIZED;
    }
    return WQPATH_Combine(location_, name, &path->path);
  }

  // The file of a store about to be created or opened: none may be open.
  HRESULT NextStorePath(const wchar_t* name, Joined* path) const {
    WQRTC_CHECK(store_ == nullptr);
    HRESULT hr = StorePath(name, path);
    if (FAILED(hr)) {
      return hr;
    }
    // The path is already filled when an open store makes this fail; the caller's Joined frees it.
    return store_ != nullptr ? E_ALREADY_INITIALIZED : S_OK;
  }

  // An item always needs a folder: a null or empty folder name fails the name check.
  HRESULT ItemPath(const wchar_t* item, const wchar_t* folder, Joined* path) const {
    HRESULT hr = CheckName(item);
    if (SUCCEEDED(hr)) {
      hr = NeedStore(folder);
    }
    return FAILED(hr) ? hr : WQPATH_Combine(folder, item, &path->path);
  }

  // Clearing path->path moves the ownership to storePath_. Without it the caller's Joined would
  // free the path while the store still points to it.
  void MakeCurrent(WQVyrHandle handle, Joined* path) {
    store_ = handle;
    storePath_ = path->path;
    path->path = nullptr;
  }

  // A given object is only borrowed and queried. Otherwise unknown keeps the container's own
  // object referenced until QueryInterface has taken a reference for out.
  HRESULT CryptoAccess(IUnknown* given, WQComPtr<IWQCA>* out) const {
    WQComPtr<IUnknown> unknown;
    if (given == nullptr) {
      HRESULT hr = WQVYR_GetCryptoAccess(store_, unknown.Put());
      if (FAILED(hr)) {
        return hr;
      }
      given = unknown.Get();
    }
    return given->QueryInterface(IWQCA::kIid, reinterpret_cast<void**>(out->Put()));
  }

  // The names of the matches of pattern that are folders (or that are not),
  // copied by copy into an array grown one name at a time.
  template <typename Name, typename Copy, typename Free>
  HRESULT Collect(const wchar_t* pattern, bool folders, Name** names, uint32_t* count, Copy copy, Free freeAll) {
    *names = nullptr;
    *count = 0;
    // The list is built aside and the outputs stay null and 0 until the search has ended well, so
    // the caller gets a complete list or none.
    Name* list = nullptr;
    uint32_t n = 0;
    Search search(store_);
    HRESULT hr = search.First(pattern);
    if (SearchFoundNothing(hr)) {
      return S_OK;
    }
    while (SUCCEEDED(hr)) {
      // One comparison serves both listings: a match is kept when its folder bit agrees with
      // folders.
      if (((search.data.attributes & WQVYR_ATTR_FOLDER) != 0) == folders) {
        // With n = 2 this asks for room for 3 names; the first round passes null, which makes
        // realloc allocate.
        auto* grown = static_cast<Name*>(realloc(list, (n + 1) * sizeof(Name)));
        Name name = grown != nullptr ? copy(search.data.name) : nullptr;
        // A successful realloc has released the old block, so list must follow before the branch
        // below can free it. After a failed one the old block is still valid and list keeps it.
        if (grown != nullptr) {
          list = grown;
        }
        if (name == nullptr) {
          freeAll(list, n);
          return E_OUTOFMEMORY;
        }
        list[n++] = name;
      }
      hr = search.Next();
    }
    // Any failure ends the loop, but only E_NO_MORE_FILES is its normal end; the rest discard what
    // was gathered.
    if (hr != E_NO_MORE_FILES) {
      freeAll(list, n);
      return hr;
    }
    *names = list;
    *count = n;
    return S_OK;
  }

  wchar_t* location_ = nullptr;
  wchar_t* storePath_ = nullptr;
  WQVyrHandle store_ = nullptr;
};

}  // namespace

// The new object has no root yet: SetRoot must be called before any store name is used.
HRESULT WQYFS_CreateContainerSafeStorage(iSafeStorage** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CVyrStorage::CreateInstance(IID_iSafeStorage, reinterpret_cast<void**>(out));
}

HRESULT WQYFS_CreateCertStoreSafeStorage(iSafeStorage** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  const wchar_t* location = WQPKI_GetCertStoresPath();
  if (location == nullptr) {
    return E_OUTOFMEMORY;
  }
  // SetRoot makes its own copy, so location is only borrowed and not freed here.
  return CVyrStorage::CreateInstanceFilled(IID_iSafeStorage, reinterpret_cast<void**>(out),
                                           [&](CVyrStorage* s) { return s->SetRoot(location); });
}
