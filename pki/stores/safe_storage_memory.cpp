// The memory storage: ordered tables of stores, folders and items, and one
// index blob for the whole storage.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/rtc.h"
#include "foundation/wqstring.h"
#include "pki/safestorage.h"
#include "stores/store_util.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ItemTable = std::map<std::wstring, Bytes>;
using FolderTable = std::map<std::wstring, ItemTable>;

// Copies by byte length, not up to a terminator, so zero bytes inside the content are kept.
Bytes ToBytes(WQBstr blob) {
  auto* p = reinterpret_cast<const unsigned char*>(blob);
  return Bytes(p, p + WQBSTR_ByteLen(blob));
}

// Hands out a new blob that the caller must free. The out variable is written only when the
// allocation succeeded, so after E_OUTOFMEMORY it still holds what the caller put there.
HRESULT ToBlob(const Bytes& bytes, WQBstr* out) {
  WQBstr blob = WQBSTR_AllocBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (blob == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = blob;
  return S_OK;
}

// Holds everything in nested maps: store name to folders, folder name to items, item name to
// bytes. SetRoot must come first, then CreateStore or OpenStore picks the one current store, and
// every folder and item method reaches its data through that store by way of Current.
class CVirtualSafeStorage : public CWQInternalComRootTpl<CVirtualSafeStorage>, public virtual iSafeStorage {
 public:
  using Interfaces = WQInterfaces<CVirtualSafeStorage, iSafeStorage>;

  // The path is ignored because nothing is kept on disk. The call only lifts the E_NOT_INITIALIZED
  // answer of the store methods.
  HRESULT SetRoot(const wchar_t*) override {
    m_opened = true;
    return S_OK;
  }

  HRESULT CreateStore(const wchar_t* name, uint32_t flags) override {
    WQRTC_CHECK(name != nullptr);
    if (name == nullptr) {
      return E_INVALIDARG;
    }
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    auto it = m_stores.find(name);
    if (it != m_stores.end()) {
      if (!(flags & WQSAFE_REPLACE)) {
        return E_EXISTS;
      }
      // Replacing drops the old store with all its folders and items; the new one starts empty.
      m_stores.erase(it);
    }
    m_stores.emplace(name, FolderTable());
    // Creating a store also makes it current, even if another one was current before. OpenStore is
    // stricter and refuses until CloseStore was called.
    m_current = name;
    m_hasCurrent = true;
    return S_OK;
  }

  HRESULT OpenStore(const wchar_t* name) override {
    WQRTC_CHECK(name != nullptr);
    if (name == nullptr) {
      return E_INVALIDARG;
    }
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    // This holds for the current store's own name too: opening it twice gives
    // E_ALREADY_INITIALIZED.
    if (m_hasCurrent) {
      return E_ALREADY_INITIALIZED;
    }
    if (m_stores.find(name) == m_stores.end()) {
      return E_NOTFOUND;
    }
    m_current = name;
    m_hasCurrent = true;
    return S_OK;
  }

  HRESULT CloseStore() override {
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    // Only the choice of store is forgotten. The contents stay in m_stores, and a later OpenStore
    // finds them again.
    m_current.clear();
    m_hasCurrent = false;
    return S_OK;
  }

  // A store deleted while current is forgotten with it, so nothing reaches
  // a store that is gone.
  HRESULT DeleteStore(const wchar_t* name, uint32_t) override {
    WQRTC_CHECK(name != nullptr);
    if (name == nullptr) {
      return E_INVALIDARG;
    }
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    auto it = m_stores.find(name);
    if (it == m_stores.end()) {
      return E_NOTFOUND;
    }
    if (m_hasCurrent && m_current == name) {
      m_current.clear();
      m_hasCurrent = false;
    }
    m_stores.erase(it);
    return S_OK;
  }

  // The index belongs to the storage as a whole, so neither SetRoot nor a current store is asked
  // for here or in WriteIndex.
  HRESULT ReadIndex(WQBstr* index) override {
    WQRTC_CHECK(index != nullptr);
    if (index == nullptr) {
      return E_POINTER;
    }
    return ToBlob(m_index, index);
  }

  HRESULT WriteIndex(WQBstr index) override {
    m_index = ToBytes(index);
    return S_OK;
  }

  HRESULT FolderExists(const wchar_t* name, int32_t* exists) override {
    WQRTC_CHECK(name != nullptr && exists != nullptr);
    FolderTable* folders = nullptr;
    // The store state is tested before the arguments, so a NULL name without a current store gives
    // E_NOT_INITIALIZED, not E_INVALIDARG.
    HRESULT hr = Current(&folders);
    if (FAILED(hr)) {
      return hr;
    }
    if (name == nullptr || exists == nullptr) {
      return E_INVALIDARG;
    }
    *exists = folders->count(name) != 0 ? 1 : 0;
    return S_OK;
  }

  HRESULT CreateFolder(const wchar_t* name, uint32_t flags) override {
    WQRTC_CHECK(name != nullptr);
    FolderTable* folders = nullptr;
    HRESULT hr = Current(&folders);
    if (FAILED(hr)) {
      return hr;
    }
    if (name == nullptr) {
      return E_INVALIDARG;
    }
    auto it = folders->find(name);
    if (it != folders->end()) {
      if (!(flags & WQSAFE_REPLACE)) {
        return E_EXISTS;
      }
      // The items of the old folder go with it.
      folders->erase(it);
    }
    folders->emplace(name, ItemTable());
    return S_OK;
  }

  HRESULT DeleteFolder(const wchar_t*, uint32_t) override { return E_NOTIMPL; }

  HRESULT WriteItem(const wchar_t* item, WQBstr content, const wchar_t* folder, uint32_t flags) override {
    ItemTable* items = nullptr;
    HRESULT hr = Folder(folder, &items);
    if (FAILED(hr)) {
      return hr;
    }
    WQRTC_CHECK(item != nullptr);
    if (item == nullptr) {
      return E_INVALIDARG;
    }
    auto it = items->find(item);
    // An existing item is overwritten only with WQSAFE_REPLACE; a new item needs no flag.
    if (it != items->end() && !(flags & WQSAFE_REPLACE)) {
      return E_EXISTS;
    }
    (*items)[item] = ToBytes(content);
    return S_OK;
  }

  // Removes the item when it is there; S_OK either way.
  HRESULT DeleteItem(const wchar_t* item, const wchar_t* folder) override {
    ItemTable* items = nullptr;
    // A failed folder lookup is swallowed as well: a NULL item, an unknown folder or no current
    // store all end in S_OK.
    if (item != nullptr && SUCCEEDED(Folder(folder, &items))) {
      items->erase(item);
    }
    return S_OK;
  }

  HRESULT ReadItem(const wchar_t* item, const wchar_t* folder, WQBstr* content) override {
    WQRTC_CHECK(item != nullptr && content != nullptr);
    ItemTable* items = nullptr;
    HRESULT hr = Folder(folder, &items);
    if (FAILED(hr)) {
      return hr;
    }
    if (item == nullptr || content == nullptr) {
      return E_INVALIDARG;
    }
    auto it = items->find(item);
    if (it == items->end()) {
      return E_NOTFOUND;
    }
    // The caller gets its own copy, so later writes to the item do not change it.
    return ToBlob(it->second, content);
  }

  HRESULT ListFolders(wchar_t*** names, uint32_t* count) override {
    WQRTC_CHECK(names != nullptr && count != nullptr);
    FolderTable* folders = nullptr;
    HRESULT hr = Current(&folders);
    if (FAILED(hr)) {
      return hr;
    }
    if (names == nullptr || count == nullptr) {
      return E_POINTER;
    }
    *names = nullptr;
    *count = 0;
    // An empty store is a success with a NULL array and count 0.
    if (folders->empty()) {
      return S_OK;
    }
    auto** array = static_cast<wchar_t**>(calloc(folders->size(), sizeof(wchar_t*)));
    if (array == nullptr) {
      return E_OUTOFMEMORY;
    }
    uint32_t n = 0;
    for (const auto& entry : *folders) {
      array[n] = pki::CopyText(entry.first.c_str());
      if (array[n] == nullptr) {
        // Here n counts the finished entries. If the third copy fails, n is 2, so two strings and
        // the array are freed, and the caller keeps the NULL and 0 set above.
        WQPKI_FreeFolderNames(array, n);
        return E_OUTOFMEMORY;
      }
      n++;
    }
    *names = array;
    *count = n;
    return S_OK;
  }

  HRESULT ListItems(const wchar_t* folder, WQBstr** names, uint32_t* count) override {
    WQRTC_CHECK(names != nullptr && count != nullptr);
    ItemTable* items = nullptr;
    HRESULT hr = Folder(folder, &items);
    if (FAILED(hr)) {
      return hr;
    }
    if (names == nullptr || count == nullptr) {
      return E_POINTER;
    }
    *names = nullptr;
    *count = 0;
    if (items->empty()) {
      return S_OK;
    }
    auto* array = static_cast<WQBstr*>(calloc(items->size(), sizeof(WQBstr)));
    if (array == nullptr) {
      return E_OUTOFMEMORY;
    }
    uint32_t n = 0;
    for (const auto& entry : *items) {
      // Item names are handed out as WQBstr, unlike folder names, so they must go back through
      // WQPKI_FreeItemNames.
      array[n] = WQBSTR_Alloc(entry.first.c_str());
      if (array[n] == nullptr) {
        WQPKI_FreeItemNames(array, n);
        return E_OUTOFMEMORY;
      }
      n++;
    }
    *names = array;
    *count = n;
    return S_OK;
  }

  // Changes nothing, and S_FALSE still passes a SUCCEEDED test.
  HRESULT ReplaceAccess(const void*, const void*, uint32_t, void*) override { return S_FALSE; }

 private:
  // The pointer handed out leads into m_stores. It stays valid while other stores are added, but
  // not once this store is erased or replaced.
  HRESULT Current(FolderTable** out) {
    if (!m_opened || !m_hasCurrent) {
      return E_NOT_INITIALIZED;
    }
    auto it = m_stores.find(m_current);
    if (it == m_stores.end()) {
      return E_NOT_INITIALIZED;
    }
    *out = &it->second;
    return S_OK;
  }

  // Failures come in a fixed order: no current store, then a NULL name, then E_NOTFOUND for an
  // unknown folder.
  HRESULT Folder(const wchar_t* folder, ItemTable** out) {
    WQRTC_CHECK(folder != nullptr);
    FolderTable* folders = nullptr;
    HRESULT hr = Current(&folders);
    if (FAILED(hr)) {
      return hr;
    }
    if (folder == nullptr) {
      return E_INVALIDARG;
    }
    auto it = folders->find(folder);
    if (it == folders->end()) {
      return E_NOTFOUND;
    }
    *out = &it->second;
    return S_OK;
  }

  bool m_opened = false;
  // Kept apart from m_current because an empty name is accepted as a store name, so an empty
  // string cannot stand for "none".
  bool m_hasCurrent = false;
  std::wstring m_current;
  Bytes m_index;
  std::map<std::wstring, FolderTable> m_stores;
};

}  // namespace

// The object comes back without a root, so the caller must call SetRoot before using any store.
HRESULT WQPKI_NewMemorySafeStorage(iSafeStorage** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<CVirtualSafeStorage>::CreateInstance(IID_iSafeStorage,
                                                                    reinterpret_cast<void**>(out));
}

HRESULT WQPKI_CreateMemorySafeStorage(iSafeStorage** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  iSafeStorage* storage = nullptr;
  HRESULT hr = WQPKI_NewMemorySafeStorage(&storage);
  if (SUCCEEDED(hr)) {
    // The root is set before the object is handed out, so callers can start with CreateStore. The
    // reference passes to the caller.
    storage->SetRoot(nullptr);
    *out = storage;
  }
  return hr;
}
