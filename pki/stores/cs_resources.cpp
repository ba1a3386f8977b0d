/*
 * Keeps certificates as files in named folders of a storage and an index of them in memory, and
 * makes both move together. Open picks the storage kind, then CreateCertStore or OpenCertStore
 * makes one certificate store current, and the folder, certificate and search calls work on that.
 * Changes go to the storage first and to the index second; the index reaches the storage only
 * through SaveIndex, CloseCertStore or a rebuild. File names are derived from certificate content,
 * so the same bytes lead to the same file name in whichever folder they are kept.
 */
#include "pki/csresources.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "cryptocore/hash.h"
#include "foundation/rtc.h"
#include "foundation/wqguid.h"
#include "foundation/wqstring.h"
#include "pki/asnobject.h"
#include "pki/certstorexml.h"
#include "pki/safestorage.h"
#include "stores/store_util.h"

namespace {

constexpr wchar_t kSafeStoreName[] = L"safe";

// Atomic, so the factory can be installed on one thread while another is inside Open. Null means
// that containers are not supported.
std::atomic<WQPKI_ContainerStorageFactory> g_containerStorage{nullptr};

// Turns success codes above zero, such as S_FALSE, into S_OK, so callers that compare with S_OK
// are not misled. Failures are negative and pass unchanged.
HRESULT Positive(HRESULT hr) { return hr > 0 ? S_OK : hr; }

// Compares lengths before bytes; two blobs of length zero are equal without memcmp being called on
// their pointers.
bool SameBlob(WQBstr a, WQBstr b) {
  uint32_t n = WQBSTR_ByteLen(a);
  return n == WQBSTR_ByteLen(b) && (n == 0 || memcmp(a, b, n) == 0);
}

// Works on two levels: CreateCertStore and its like handle a whole certificate store with its own
// index, CreateStore and its like handle a folder inside it.
class CCSResources : public CWQInternalComRootTpl<CCSResources>, public virtual iCertStoreResources {
 public:
  using Interfaces = WQInterfaces<CCSResources, iCertStoreResources>;

  // Builds a new storage and an empty-handed index object, and forgets which certificate store was
  // current. It does not save the index of a store still open, so CloseCertStore has to come first
  // if changes matter.
  HRESULT Open(int32_t kind) override {
    WQComPtr<iSafeStorage> storage;
    HRESULT hr;
    switch (kind) {
      case WQCSR_KIND_CONTAINER: {
        // Stores kept inside containers come with the container layer.
        WQPKI_ContainerStorageFactory factory = g_containerStorage.load();
        if (factory == nullptr) {
          return E_NOTIMPL;
        }
        hr = factory(storage.Put());
        break;
      }
      case WQCSR_KIND_DIRECTORY:
        hr = WQPKI_CreateDirectorySafeStorage(storage.Put());
        break;
      case WQCSR_KIND_MEMORY:
        hr = WQPKI_CreateMemorySafeStorage(storage.Put());
        break;
      default:
        return E_INTERNAL;
    }
    WQComPtr<iCertStoreXML> index;
    if (SUCCEEDED(hr)) {
      hr = WQPKI_CreateCertStoreXML(index.Put());
    }
    if (FAILED(hr)) {
      return hr;
    }
    // The members change only after both objects exist, so a failed Open leaves the earlier
    // storage, index and open state as they were.
    m_storage = storage;
    m_index = index;
    m_open.clear();
    m_isOpen = false;
    return S_OK;
  }

  HRESULT CreateCertStore(const wchar_t* name, uint32_t flags) override {
    WQRTC_CHECK(name != nullptr);
    if (!m_storage) {
      return E_NOT_INITIALIZED;
    }
    HRESULT hr = m_storage->CreateStore(name, flags & WQSAFE_REPLACE);
    if (SUCCEEDED(hr)) {
      m_open = name;
      m_isOpen = true;
      // A null blob starts the index with no entries. It stays in memory until SaveIndex or
      // CloseCertStore writes it.
      hr = m_index->Create(name, nullptr);
    }
    return Positive(hr);
  }

  // Makes an existing certificate store current, reading its index or rebuilding that from the
  // stored files when there is none. A null name selects the default store.
  HRESULT OpenCertStore(const wchar_t* name) override {
    if (!m_storage) {
      return E_NOT_INITIALIZED;
    }
    if (m_isOpen) {
      return E_ALREADY_INITIALIZED;
    }
    if (name == nullptr) {
      name = kSafeStoreName;
    }
    HRESULT hr = m_storage->OpenStore(name);
    if (FAILED(hr)) {
      return hr;
    }
    WQBstr blob = nullptr;
    hr = m_storage->ReadIndex(&blob);
    if (SUCCEEDED(hr)) {
      hr = m_index->Create(name, blob);
    } else if (hr == E_NOTFOUND) {
      // RebuildIndex opens and closes the storage by itself, so the storage is closed before it
      // and opened again after it. m_isOpen is still false here, which RebuildIndex insists on.
      // The index it leaves in m_index is used as it is.
      m_storage->CloseStore();
      hr = RebuildIndex(name);
      if (SUCCEEDED(hr)) {
        hr = m_storage->OpenStore(name);
      }
    }
    WQBSTR_Free(blob);
    if (FAILED(hr)) {
      return hr;
    }
    m_open = name;
    m_isOpen = true;
    return Positive(hr);
  }

  HRESULT DeleteCertStore(const wchar_t* name, uint32_t flags) override {
    if (!m_storage) {
      return E_NOT_INITIALIZED;
    }
    HRESULT hr = m_storage->DeleteStore(name, flags & WQSAFE_DELETE_NOT_EMPTY);
    if (FAILED(hr)) {
      return hr;
    }
    return m_index->DeleteFile(name);
  }

  HRESULT ReplaceAccess(const void* access, const void* accessId, uint32_t reserved, void* data) override {
    if (!m_storage) {
      return E_NOT_INITIALIZED;
    }
    return Positive(m_storage->ReplaceAccess(access, accessId, reserved, data));
  }

  // SaveIndex runs first because the index is written into the store that is still open in the
  // storage. It also rejects the call when nothing is open, before m_storage is used. If either
  // step fails, m_isOpen stays true and the call can be repeated.
  HRESULT CloseCertStore() override {
    HRESULT hr = SaveIndex();
    if (SUCCEEDED(hr)) {
      hr = m_storage->CloseStore();
    }
    if (SUCCEEDED(hr)) {
      m_open.clear();
      m_isOpen = false;
    }
    return Positive(hr);
  }

  HRESULT CreateStore(const wchar_t* name, uint32_t flags) override {
    if (!m_isOpen) {
      return E_NOT_INITIALIZED;
    }
    // Storage and index each get only their own flag bit. The index is changed only once the
    // folder exists.
    HRESULT hr = m_storage->CreateFolder(name, flags & WQSAFE_REPLACE);
    if (SUCCEEDED(hr)) {
      hr = m_index->AddStore(name, flags & WQCSX_STORE_REPLACE);
    }
    return Positive(hr);
  }

  HRESULT DeleteStore(const wchar_t* name, uint32_t flags) override {
    if (!m_isOpen) {
      return E_NOT_INITIALIZED;
    }
    HRESULT hr = m_storage->DeleteFolder(name, flags & WQSAFE_DELETE_NOT_EMPTY);
    if (SUCCEEDED(hr)) {
      hr = m_index->DeleteStore(name);
    }
    return Positive(hr);
  }

  HRESULT AddCertificate(iAsnObject* object, const wchar_t* store) override {
    WQRTC_CHECK(object != nullptr);
    if (!m_isOpen) {
      return E_NOT_INITIALIZED;
    }
    if (object == nullptr) {
      return E_INVALIDARG;
    }
    WQBstr content = nullptr;
    wchar_t* item = nullptr;
    HRESULT hr = object->GetData(&content);
    if (SUCCEEDED(hr)) {
      // The name comes from the content, so adding the same certificate again to a folder
      // addresses the same file.
      hr = WQPKI_MakeItemName(content, WQASNOBJ_CERTIFICATE, &item);
    }
    if (SUCCEEDED(hr)) {
      // The object carries its file name from here on; RemoveCertificate and LoadCertificate find
      // the file by it.
      hr = object->SetFileName(item);
    }
    if (SUCCEEDED(hr)) {
      hr = m_storage->WriteItem(item, content, store, 0);
    }
    if (SUCCEEDED(hr)) {
      hr = m_index->AddCertificate(object, store, WQCSX_ALL);
    }
    free(item);
    WQBSTR_Free(content);
    return Positive(hr);
  }

  HRESULT RemoveCertificate(iAsnObject* object, const wchar_t* store) override {
    if (!m_isOpen) {
      return E_NOT_INITIALIZED;
    }
    wchar_t* item = nullptr;
    // Uses the name already set on the object and does not compute it from content, so an object
    // without a file name ends in E_INVALIDARG.
    HRESULT hr = FileNameOf(object, &item);
    if (SUCCEEDED(hr)) {
      hr = m_storage->DeleteItem(item, store);
    }
    if (SUCCEEDED(hr)) {
      hr = m_index->DeleteCertificate(store, item);
    }
    free(item);
    return Positive(hr);
  }

  // Fills the object with the content of the file it names. Only the file name has to be set
  // beforehand.
  HRESULT LoadCertificate(iAsnObject* object, const wchar_t* store) override {
    // RebuildIndex calls this while m_isOpen is false, hence the second flag.
    if (!m_isOpen && !m_rebuilding) {
      return E_NOT_INITIALIZED;
    }
    wchar_t* item = nullptr;
    WQBstr content = nullptr;
    HRESULT hr = FileNameOf(object, &item);
    if (SUCCEEDED(hr)) {
      hr = m_storage->ReadItem(item, store, &content);
    }
    if (SUCCEEDED(hr)) {
      hr = object->SetData(content, WQASNOBJ_CERTIFICATE, 0);
    }
    free(item);
    WQBSTR_Free(content);
    return hr;
  }

  HRESULT GetCertificateStores(iAsnObject* object, WQBstr** names, uint32_t* count) override {
    WQRTC_CHECK(object != nullptr);
    if (!m_isOpen) {
      return E_NOT_INITIALIZED;
    }
    if (object == nullptr) {
      return E_INVALIDARG;
    }
    WQBstr content = nullptr;
    wchar_t* item = nullptr;
    HRESULT hr = object->GetData(&content);
    if (SUCCEEDED(hr)) {
      // Computing the name again lets an object that was never added here find the folders holding
      // the same certificate.
      hr = WQPKI_MakeItemName(content, WQASNOBJ_CERTIFICATE, &item);
    }
    if (SUCCEEDED(hr)) {
      hr = m_index->StoresOfFile(item, names, count);
    }
    free(item);
    WQBSTR_Free(content);
    return hr;
  }

  // Collects the possible issuers of a certificate from the given folders, or from every folder
  // when the list is null or empty. On success the caller owns the array and a reference to each
  // object; on failure the outputs are not written.
  HRESULT FindIssuerCertificates(iAsnObject* object, const wchar_t* const* stores, uint32_t storeCount,
                                 iAsnObject*** objects, uint32_t* count) override {
    WQRTC_CHECK(object != nullptr && objects != nullptr && count != nullptr);
    if (!m_isOpen) {
      return E_NOT_INITIALIZED;
    }
    if (object == nullptr || objects == nullptr || count == nullptr) {
      return E_INVALIDARG;
    }
    std::vector<std::wstring> searched;
    if (stores != nullptr && storeCount != 0) {
      for (uint32_t i = 0; i < storeCount; i++) {
        searched.emplace_back(stores[i] != nullptr ? stores[i] : L"");
      }
    } else {
      wchar_t** folders = nullptr;
      uint32_t folderCount = 0;
      HRESULT hr = m_storage->ListFolders(&folders, &folderCount);
      if (FAILED(hr)) {
        return hr;
      }
      for (uint32_t i = 0; i < folderCount; i++) {
        searched.emplace_back(folders[i]);
      }
      // The names were copied into `searched`, so the list can go at once.
      WQPKI_FreeFolderNames(folders, folderCount);
    }
    WQCertIndexInfo* info = nullptr;
    WQBstr digest = nullptr, keyId = nullptr;
    HRESULT hr = object->GetIndexInfo(&info);
    if (SUCCEEDED(hr)) {
      hr = WQB64_EncodeBstr(info->issuerDigest, &digest);
    }
    // The key identifier is optional; without it keyId stays null and the lookup has only the
    // issuer digest.
    if (SUCCEEDED(hr) && info->authorityKeyId != nullptr) {
      hr = WQB64_EncodeBstr(info->authorityKeyId, &keyId);
    }
    WQPKI_FreeIndexInfo(info);
    std::vector<iAsnObject*> collected;
    std::vector<WQBstr> contents;
    for (size_t s = 0; s < searched.size() && SUCCEEDED(hr); s++) {
      iAsnObject** found = nullptr;
      uint32_t foundCount = 0;
      hr = m_index->FindIssuerCertificates(searched[s].c_str(), digest, keyId, &found, &foundCount);
      // A folder without a match is no error; the search goes on with the next one.
      if (hr == E_NOTFOUND) {
        hr = S_OK;
        continue;
      }
      for (uint32_t i = 0; i < foundCount && SUCCEEDED(hr); i++) {
        WQBstr content = nullptr;
        // The content is read from the file so that it can be compared with what was collected
        // before.
        hr = LoadCertificate(found[i], searched[s].c_str());
        if (SUCCEEDED(hr)) {
          hr = found[i]->GetData(&content);
        }
        if (FAILED(hr)) {
          break;
        }
        // The same certificate may lie in several folders. If folders A and B both hold X and only
        // B holds Y, the result is X from A and Y from B, a count of 2.
        bool known = false;
        for (WQBstr c : contents) {
          known = known || SameBlob(c, content);
        }
        if (known) {
          WQBSTR_Free(content);
          continue;
        }
        // `contents` now owns the blob and frees it after the search. The added reference keeps
        // the object alive when the found array is freed below.
        contents.push_back(content);
        found[i]->AddRef();
        collected.push_back(found[i]);
      }
      WQPKI_FreeObjects(found, foundCount);
    }
    WQBSTR_Free(digest);
    WQBSTR_Free(keyId);
    for (WQBstr c : contents) {
      WQBSTR_Free(c);
    }
    iAsnObject** array = nullptr;
    // With no match the array stays null and the count is 0, still a success. Calling calloc for
    // zero elements could return null and be taken for lack of memory.
    if (SUCCEEDED(hr) && !collected.empty()) {
      array = static_cast<iAsnObject**>(calloc(collected.size(), sizeof(iAsnObject*)));
      hr = array != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
      for (iAsnObject* o : collected) {
        o->Release();
      }
      return hr;
    }
    // The references held by `collected` pass to the caller, so they are not released here.
    for (size_t i = 0; i < collected.size(); i++) {
      array[i] = collected[i];
    }
    *objects = array;
    *count = static_cast<uint32_t>(collected.size());
    return S_OK;
  }

  HRESULT Reserved18() override { return S_OK; }
  HRESULT Reserved19() override { return S_OK; }
  HRESULT Reserved20() override { return S_OK; }
  HRESULT Reserved21() override { return S_OK; }

  HRESULT StoreExists(const wchar_t* name, int32_t* exists) override {
    // Asks the storage for the folder, while ListStores answers from the index. m_isOpen implies
    // that both pointers are set, since a certificate store can be opened only after Open.
    return m_isOpen ? m_storage->FolderExists(name, exists) : E_NOT_INITIALIZED;
  }

  HRESULT ListStores(WQBstr** names, uint32_t* count) override {
    return m_isOpen ? m_index->ListStores(names, count) : E_NOT_INITIALIZED;
  }

  HRESULT GetCertificates(const wchar_t* store, iAsnObject*** objects, uint32_t* count) override {
    return m_isOpen ? m_index->GetCertificates(store, objects, count) : E_NOT_INITIALIZED;
  }

  HRESULT Search(const wchar_t* store, const wchar_t* text, int32_t matchCase, iAsnObject*** objects,
                 uint32_t* count) override {
    return m_isOpen ? m_index->Search(store, text, matchCase, objects, count) : E_NOT_INITIALIZED;
  }

  HRESULT FindByFileName(const wchar_t* store, const wchar_t* text, iAsnObject** object) override {
    return m_isOpen ? m_index->FindByFileName(store, text, object) : E_NOT_INITIALIZED;
  }

  // Loads the named index into the same m_index an open store works with, hence E_BUSY while one
  // is open. `valid` may be null; it tells how the index was found, before any rebuild.
  HRESULT ValidateIndexFile(const wchar_t* name, int32_t rebuild, int32_t* valid) override {
    if (!m_storage) {
      return E_NOT_INITIALIZED;
    }
    if (m_isOpen) {
      return E_BUSY;
    }
    HRESULT hr = m_index->Open(name, 0);
    uint32_t ok = 0;
    if (SUCCEEDED(hr)) {
      hr = m_index->Validate(&ok);
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (rebuild && !ok) {
      RebuildIndex(name);
    }
    if (valid != nullptr) {
      *valid = static_cast<int32_t>(ok);
    }
    return S_OK;
  }

  // Makes the index anew from the folders and files in the storage, writes it and closes the
  // storage again. m_index keeps the result.
  HRESULT RebuildIndex(const wchar_t* name) override {
    if (!m_storage) {
      return E_NOT_INITIALIZED;
    }
    if (m_isOpen) {
      return E_BUSY;
    }
    // Lets LoadCertificate work below although m_isOpen is false.
    m_rebuilding = true;
    HRESULT hr = m_storage->OpenStore(name);
    if (SUCCEEDED(hr)) {
      // A fresh index in memory; its own file is not touched.
      hr = m_index->Create(name, nullptr);
    }
    wchar_t** folders = nullptr;
    uint32_t folderCount = 0;
    if (SUCCEEDED(hr)) {
      hr = m_storage->ListFolders(&folders, &folderCount);
    }
    for (uint32_t f = 0; f < folderCount && SUCCEEDED(hr); f++) {
      // Added before its items are looked at, so an empty folder appears in the index too.
      hr = m_index->AddStore(folders[f], 0);
      WQBstr* items = nullptr;
      uint32_t itemCount = 0;
      if (SUCCEEDED(hr)) {
        hr = m_storage->ListItems(folders[f], &items, &itemCount);
      }
      for (uint32_t i = 0; i < itemCount && SUCCEEDED(hr); i++) {
        int32_t kind = 0;
        hr = FileKind(items[i], &kind);
        // A file with another ending is passed over; the code is reset because a failure would end
        // both loops.
        if (hr == E_NOTFOUND) {
          hr = S_OK;
          continue;
        }
        // Revocation lists are left out of the index. A failure also continues, and the loop
        // condition then stops the loop.
        if (FAILED(hr) || kind != WQASNOBJ_CERTIFICATE) {
          continue;
        }
        WQComPtr<iAsnObject> object;
        hr = WQPKI_CreateAsnObject(object.Put());
        if (SUCCEEDED(hr)) {
          // The name has to be set first, as LoadCertificate finds the file by it.
          hr = object->SetFileName(items[i]);
        }
        if (SUCCEEDED(hr)) {
          hr = LoadCertificate(object.Get(), folders[f]);
        }
        if (SUCCEEDED(hr)) {
          hr = m_index->AddCertificate(object.Get(), folders[f], WQCSX_ALL);
        }
      }
      WQPKI_FreeItemNames(items, itemCount);
    }
    WQPKI_FreeFolderNames(folders, folderCount);
    WQBstr blob = nullptr;
    if (SUCCEEDED(hr)) {
      hr = m_index->SaveToMemory(&blob);
    }
    if (SUCCEEDED(hr)) {
      hr = m_storage->WriteIndex(blob);
    }
    WQBSTR_Free(blob);
    if (SUCCEEDED(hr)) {
      hr = m_storage->CloseStore();
    }
    if (FAILED(hr)) {
      return hr;
    }
    m_rebuilding = false;
    return S_OK;
  }

  // Tells the kind from the ending alone, with case respected, so "a.CER" gives E_NOTFOUND.
  HRESULT FileKind(const wchar_t* item, int32_t* kind) override {
    WQRTC_CHECK(item != nullptr && kind != nullptr);
    if (item == nullptr || kind == nullptr) {
      return E_INVALIDARG;
    }
    size_t n = wcslen(item);
    // Keeps item + n - 4 inside the string. For "a.cer" n is 5 and the comparison starts at index
    // 1.
    if (n < 4) {
      return E_NOTFOUND;
    }
    if (wcscmp(item + n - 4, L".cer") == 0) {
      *kind = WQASNOBJ_CERTIFICATE;
    } else if (wcscmp(item + n - 4, L".crl") == 0) {
      *kind = WQASNOBJ_CRL;
    } else {
      return E_NOTFOUND;
    }
    return S_OK;
  }

  // Writes the index and leaves the store open, so it can be called between changes.
  HRESULT SaveIndex() override {
    if (!m_isOpen) {
      return E_NOT_INITIALIZED;
    }
    WQBstr blob = nullptr;
    HRESULT hr = m_index->SaveToMemory(&blob);
    if (SUCCEEDED(hr)) {
      hr = m_storage->WriteIndex(blob);
    }
    WQBSTR_Free(blob);
    return Positive(hr);
  }

 private:
  static HRESULT FileNameOf(iAsnObject* object, wchar_t** item) {
    WQRTC_CHECK(object != nullptr);
    if (object == nullptr) {
      return E_INVALIDARG;
    }
    HRESULT hr = object->GetFileName(item);
    return hr == E_NOTFOUND ? E_INVALIDARG : hr;
  }

  // Open sets the storage and the index together, so testing m_storage covers both.
  WQComPtr<iSafeStorage> m_storage;
  WQComPtr<iCertStoreXML> m_index;
  std::wstring m_open;
  bool m_isOpen = false;
  bool m_rebuilding = false;
};

}  // namespace

HRESULT WQPKI_CreateCertStoreResources(iCertStoreResources** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<CCSResources>::CreateInstance(IID_iCertStoreResources,
                                                             reinterpret_cast<void**>(out));
}

// Names a file after the MD5 digest of its content, written as a GUID, plus an ending for its
// kind. The caller frees the name.
HRESULT WQPKI_MakeItemName(WQBstr content, int32_t kind, wchar_t** name) {
  WQRTC_CHECK(name != nullptr);
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  GUID digest;
  static_assert(sizeof(digest) == 16);
  uint8_t bytes[16];
  if (WQCC_Md5Digest(reinterpret_cast<const uint8_t*>(content), WQBSTR_ByteLen(content), bytes) != WQCC_OK) {
    return E_OUTOFMEMORY;
  }
  // The digest read as a GUID in the Windows layout.
  digest.Data1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  // The low byte comes first: bytes 0x05 and 0x06 give 0x05 | 0x06 << 8, which is 0x0605. The last
  // eight bytes are copied below in their own order.
  digest.Data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  digest.Data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  memcpy(digest.Data4, bytes + 8, 8);
  // Room enough even for the braced form of a GUID, 38 characters and the terminator.
  wchar_t text[40];
  if (WQGUID_ToText(&digest, text, sizeof(text) / sizeof(text[0])) == 0) {
    return E_OUTOFMEMORY;
  }
  // FileKind reads these endings back. Any kind other than a certificate gets ".crl".
  return WQSTR_FormatAlloc(name, L"%ls%ls", text, kind == WQASNOBJ_CERTIFICATE ? L".cer" : L".crl");
}

// Takes effect at the next Open for a container; storages already made are not touched. Passing
// null makes such an Open return E_NOTIMPL again.
void WQPKI_SetContainerStorageFactory(WQPKI_ContainerStorageFactory factory) { g_containerStorage.store(factory); }
