// Web stores as the access-file code reaches them: through the services the
// web layer installs.
#include "access/wqaccweb.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "access/wqaccfile.h"
#include "foundation/wqcom.h"
#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace {

// Reaches web stores through a table of service functions that is installed from outside.
// WQACC_SetWebStoreServices keeps a copy of the table and publishes a pointer to it; while none is
// installed, Connect returns E_NOTIMPL. A WQACCWebStore gets its store handle from Connect, and
// the other store calls pass that handle back to the services. A failed connect is reported once
// per location, through a set guarded by a mutex. WQACC_LoadAccessFileFromWebStore joins these
// steps: connect, load one file, check its id and build its address.
std::atomic<const WQACCWebStoreServices*> g_services{nullptr};
WQACCWebStoreServices g_servicesCopy;

const WQACCWebStoreServices* Services() { return g_services.load(); }

// Locations already reported unreachable in this process.
std::mutex g_reportedLock;
std::set<std::wstring>* g_reported = nullptr;

void ReportUnreachable(const WQACCWebStoreServices* services, const wchar_t* location, HRESULT result) {
  if (services->unreachable == nullptr) {
    return;
  }
  {
    // The lock covers only the set and is dropped before the callback runs, so a callback that
    // reports another location does not deadlock.
    std::lock_guard<std::mutex> guard(g_reportedLock);
    if (g_reported == nullptr) {
      g_reported = new (std::nothrow) std::set<std::wstring>;
    }
    // insert gives false in second for a location already there, so a repeated failure of one
    // location ends here. Without memory for the set, nothing is reported.
    if (g_reported == nullptr || !g_reported->insert(location).second) {
      return;
    }
  }
  services->unreachable(location, result);
}

}  // namespace

void WQACC_SetWebStoreServices(const WQACCWebStoreServices* services) {
  if (services == nullptr) {
    g_services.store(nullptr);
    return;
  }
  g_servicesCopy = *services;
  g_services.store(&g_servicesCopy);
  std::lock_guard<std::mutex> guard(g_reportedLock);
  // New services start with an empty set, so a location reported to the former ones can be
  // reported again.
  if (g_reported != nullptr) {
    g_reported->clear();
  }
}

void WQACC_ReportWebStoreUnreachable(const wchar_t* location, HRESULT result) {
  const WQACCWebStoreServices* services = Services();
  if (services != nullptr && location != nullptr) {
    ReportUnreachable(services, location, result);
  }
}

int32_t WQACC_IsWebStoreLocation(const wchar_t* location) {
  const WQACCWebStoreServices* services = Services();
  return location != nullptr && services != nullptr && services->isWebStoreLocation(location) != 0 ? 1 : 0;
}

HRESULT WQACC_WebStoreAddress(const wchar_t* location, const wchar_t* name, WQBstr* address) {
  if (location == nullptr || name == nullptr || address == nullptr) {
    return E_INVALIDARG;
  }
  std::wstring text = location;
  // Trailing separators of both kinds are stripped before one slash is added: location "store/\"
  // and name "a" give "store/a".
  while (!text.empty() && (text.back() == L'/' || text.back() == L'\\')) {
    text.pop_back();
  }
  text += L'/';
  text += name;
  *address = WQBSTR_Alloc(text.c_str());
  return *address != nullptr ? S_OK : E_OUTOFMEMORY;
}

WQACCWebStore::~WQACCWebStore() {
  const WQACCWebStoreServices* services = Services();
  if (store_ != nullptr && services != nullptr) {
    services->release(store_);
  }
}

HRESULT WQACCWebStore::Connect(const wchar_t* location, uint32_t timeoutMs) {
  const WQACCWebStoreServices* services = Services();
  if (services == nullptr || location == nullptr) {
    return E_NOTIMPL;
  }
  // A second Connect gives back the former handle first; otherwise it would be overwritten below
  // and never released.
  if (store_ != nullptr) {
    services->release(store_);
    store_ = nullptr;
  }
  const HRESULT hr = services->connect(location, timeoutMs, &store_);
  if (FAILED(hr) || store_ == nullptr) {
    store_ = nullptr;
    // Success without a handle counts as a failure too and becomes E_FAIL, so S_OK means that
    // store_ is set.
    const HRESULT failure = FAILED(hr) ? hr : E_FAIL;
    ReportUnreachable(services, location, failure);
    return failure;
  }
  return S_OK;
}

bool WQACCWebStore::Holds(const wchar_t* name) const {
  return store_ != nullptr && name != nullptr && Services()->holds(store_, name) != 0;
}

HRESULT WQACCWebStore::ModifiedTime(const wchar_t* name, WQFileTime* time) const {
  return store_ != nullptr ? Services()->modifiedTime(store_, name, time) : E_NOT_INITIALIZED;
}

HRESULT WQACCWebStore::Load(const wchar_t* name, uint32_t timeoutMs, uint32_t origin, iAccessFile** file) const {
  return store_ != nullptr ? Services()->load(store_, name, timeoutMs, origin, file) : E_NOT_INITIALIZED;
}

HRESULT WQACCWebStore::DownloadRaw(const wchar_t* name, const wchar_t* localPath) const {
  return store_ != nullptr ? Services()->download(store_, name, localPath) : E_NOT_INITIALIZED;
}

HRESULT WQACCWebStore::Download(const wchar_t* name, const wchar_t* localPath) const {
  if (name == nullptr || localPath == nullptr) {
    return E_INVALIDARG;
  }
  WQACCPrivateFolder temp;
  if (!temp.ok()) {
    return E_DENIED;
  }
  // The download goes to a scratch folder and is copied to localPath only if it succeeded, so a
  // failed transfer leaves localPath untouched. temp removes the folder after the return value has
  // been computed.
  const std::wstring downloaded = temp.Entry(L"download");
  const HRESULT hr = DownloadRaw(name, downloaded.c_str());
  return FAILED(hr) ? hr : WQFILE_Copy(downloaded.c_str(), localPath, 0);
}

WQACCPrivateFolder::WQACCPrivateFolder() {
  wchar_t* temp = nullptr;
  char* narrow = nullptr;
  if (SUCCEEDED(WQPATH_GetTempDir(&temp)) && SUCCEEDED(WQSTR_WideToLocale(temp, &narrow))) {
    std::string pattern = narrow;
    pattern += "/vyr-webstore-XXXXXX";
    // mkdtemp needs a writable buffer: it replaces the X characters in place with a unique ending
    // and creates the folder for this user only.
    if (mkdtemp(pattern.data()) != nullptr) {
      wchar_t* wide = nullptr;
      if (SUCCEEDED(WQSTR_LocaleToWide(pattern.c_str(), &wide))) {
        path_ = wide;
      } else {
        // Without a wide path the destructor has nothing to remove, so the new, empty folder is
        // deleted here.
        rmdir(pattern.c_str());
      }
      free(wide);
    }
  }
  free(narrow);
  free(temp);
}

WQACCPrivateFolder::~WQACCPrivateFolder() {
  if (!path_.empty()) {
    WQFS_RemoveDirectoryTree(path_.c_str(), 1);
  }
}

HRESULT WQACCWebStore::Upload(const wchar_t* name, const wchar_t* localPath) const {
  return store_ != nullptr ? Services()->upload(store_, name, localPath) : E_NOT_INITIALIZED;
}

HRESULT WQACC_LoadAccessFileFromWebStore(const wchar_t* location, const wchar_t* name, uint32_t timeoutMs,
                                         const uint8_t* expectedId, iAccessFile** file, WQBstr* path) {
  if (location == nullptr || name == nullptr || file == nullptr) {
    return E_INVALIDARG;
  }
  *file = nullptr;
  WQACCWebStore store;
  HRESULT hr = store.Connect(location, timeoutMs);
  if (FAILED(hr)) {
    return hr;
  }
  WQComPtr<iAccessFile> loaded;
  hr = store.Load(name, timeoutMs, eWQAFOrigin_AccessFileFolder, loaded.Put());
  if (FAILED(hr)) {
    // A missing name and a file with the wrong id both come out as E_FILE_NOT_FOUND.
    return hr == E_NOTFOUND ? E_FILE_NOT_FOUND : hr;
  }
  uint8_t id[16];
  if (expectedId != nullptr && (FAILED(loaded->GetId(id)) || memcmp(id, expectedId, 16) != 0)) {
    return E_FILE_NOT_FOUND;
  }
  // The address is built before the file is handed over: if that fails, loaded still owns the file
  // and releases it, and *file stays null.
  if (path != nullptr && FAILED(hr = WQACC_WebStoreAddress(location, name, path))) {
    return hr;
  }
  *file = loaded.Detach();
  return S_OK;
}
