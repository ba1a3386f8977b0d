// The web metadata store: access files, the store description and the
// indexes of one cloud folder, moved through the connector, with a scan of
// the folder kept as a cache that operations renew on misses.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "access/wqaccfile.h"
#include "auth/text_util.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqproc.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "web/wqcloudconn.h"
#include "web/wqurl.h"
#include "web/wqwebstore.h"

namespace {

using wqweb::Hand;
using wqweb::Str;

// One of the three result codes by which ListStoreFolder recognises that the server no longer has
// the folder.
constexpr HRESULT kHttpNotFound = static_cast<HRESULT>(0x80770404u);
// This and the next value are floors for a time-out the caller gives, not defaults: ApplyTimeout
// turns 5000 into 12000 here and into 30000 for loading a file, and for 0 leaves the request as it
// is.
constexpr uint32_t kConnectMinMs = 12000;
constexpr uint32_t kLoadMinMs = 30000;

const wchar_t kIndexFolder[] = L"index";
const wchar_t kStoreXml[] = L"store.xml";

// Case counts. The size test comes first because a text shorter than the tail would make the start
// position wrap around and compare throw.
bool EndsWith(const std::wstring& text, const wchar_t* tail) {
  const size_t n = wcslen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// A name that the server gave may become a file of the cache folder only as
// a plain name: no separator, not "." or "..".
bool IsPlainName(const wchar_t* name) {
  return name != nullptr && *name != L'\0' && wcschr(name, L'/') == nullptr && wcschr(name, L'\\') == nullptr &&
         wcscmp(name, L".") != 0 && wcscmp(name, L"..") != 0;
}

// Owns a listing. Code that keeps an item takes it out by setting its slot to NULL, as Scan does,
// so that the destructor leaves it alone.
struct Items {
  WQCloudItemsOut out = {};
  ~Items() { WQCLOUD_FreeItems(out.items, out.count); }
};

// Owns one item; whoever hands p on sets it to NULL afterwards. It must not be copied, since both
// copies would free the same item.
struct Item {
  WQCloudItem* p = nullptr;
  ~Item() { WQCLOUD_FreeItem(p); }
  void Reset(WQCloudItem* item = nullptr) {
    WQCLOUD_FreeItem(p);
    p = item;
  }
};

struct Data {
  WQBstr p = nullptr;
  ~Data() { WQBSTR_Free(p); }
};

// Runs as the token's user while it lives.
class Impersonation {
 public:
  // A NULL token means to go on as the current user and counts as success. Callers must check
  // result() before any work, or after a failure they would act as the wrong user.
  explicit Impersonation(void* token) : token_(token) {
    result_ = token != nullptr ? WQPROC_ImpersonateUser(token) : S_OK;
  }
  ~Impersonation() {
    if (token_ != nullptr && SUCCEEDED(result_)) {
      WQPROC_RevertToSelf();
    }
  }
  HRESULT result() const { return result_; }

 private:
  void* token_;
  HRESULT result_;
};

// Two groups of state belong together: the connection (file_, drive_, request_, folderUrl_,
// parentUrl_), which Reopen replaces as a whole, and the last scan (order_, ids_, storeXml_,
// indexFolder_), which ForgetScan empties as a whole. Item URLs need both: an id from the scan
// under the parent of the folder URL. Init must succeed before the other interface methods do any
// work.
class CWQWebMetadataStorage : public CWQInternalComRootTpl<CWQWebMetadataStorage>,
                              public virtual iWQWebMetadataStorageBase,
                              public virtual iWQWebMetadataStorageAccessFiles,
                              public virtual iWQWebMetadataStorageAccessFilesStore {
 public:
  using Interfaces = WQInterfaces<CWQWebMetadataStorage, iWQWebMetadataStorageBase,
                                  iWQWebMetadataStorageAccessFiles, iWQWebMetadataStorageAccessFilesStore>;

  // Frees what the raw pointers own. The cache folder stays on disk; only ClearCache removes it.
  ~CWQWebMetadataStorage() override {
    ForgetScan();
    WQCLOUD_FreeItem(indexChoice_);
  }

  // iWQWebMetadataStorageBase
  HRESULT Init(iWQCloudFile* file, iWQHttpRequest* request, const wchar_t* folderUrl,
               const wchar_t* location) override {
    if (initialized_) {
      return E_ALREADY_INITIALIZED;
    }
    if (file == nullptr || request == nullptr || folderUrl == nullptr || location == nullptr) {
      return E_INVALIDARG;
    }
    // The drive interface is asked for before any field is set, so a failed Init changes nothing
    // and can be repeated.
    WQComPtr<iWQCloudDrive> drive;
    const HRESULT hr = file->QueryInterface(iWQCloudDrive::kIid, drive.PutVoid());
    if (FAILED(hr)) {
      return hr;
    }
    file_ = WQComPtr<iWQCloudFile>::Share(file);
    drive_ = drive;
    request_ = WQComPtr<iWQHttpRequest>::Share(request);
    folderUrl_ = folderUrl;
    location_ = location;
    initialized_ = true;
    return S_OK;
  }

  int32_t Connect(uint32_t timeoutMs, HRESULT* result) override {
    if (!initialized_) {
      if (result != nullptr) {
        *result = E_NOT_INITIALIZED;
      }
      return 0;
    }
    if (connected_) {
      if (result != nullptr) {
        *result = S_OK;
      }
      return 1;
    }
    // Refreshing the form digest is the connection check. Only success is remembered, and later
    // calls then answer without asking the server.
    ApplyTimeout(timeoutMs, kConnectMinMs);
    const HRESULT hr = drive_->RefreshFormDigest();
    connected_ = SUCCEEDED(hr);
    if (result != nullptr) {
      *result = hr;
    }
    return connected_ ? 1 : 0;
  }

  // iWQWebMetadataStorageAccessFiles
  HRESULT ListAccessFileNames(wchar_t*** names, uint32_t* count) override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    if (count == nullptr) {
      return E_INVALIDARG;
    }
    // Each listing scans anew and never answers from the cache.
    HRESULT hr = Scan();
    if (FAILED(hr)) {
      return hr;
    }
    *count = static_cast<uint32_t>(order_.size());
    if (names == nullptr) {
      return S_OK;
    }
    *names = nullptr;
    if (order_.empty()) {
      return S_OK;
    }
    auto* array = static_cast<wchar_t**>(calloc(order_.size(), sizeof(wchar_t*)));
    if (array == nullptr) {
      return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < order_.size(); ++i) {
      // Unwinds the strings made so far. *names is still NULL at this point, so the caller has
      // nothing to free.
      if (FAILED(hr = Hand(order_[i]->name, &array[i]))) {
        for (size_t k = 0; k < i; ++k) {
          free(array[k]);
        }
        free(array);
        return hr;
      }
    }
    *names = array;
    return S_OK;
  }

  // The items are copies, so they outlive the next scan, which frees those in order_. An empty
  // folder gives S_OK with a NULL array.
  HRESULT ListAccessFileItems(WQCloudItem*** items, uint32_t* count) override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    if (count == nullptr) {
      return E_INVALIDARG;
    }
    const HRESULT hr = Scan();
    if (FAILED(hr)) {
      return hr;
    }
    *count = static_cast<uint32_t>(order_.size());
    if (items == nullptr) {
      return S_OK;
    }
    *items = nullptr;
    if (order_.empty()) {
      return S_OK;
    }
    *items = WQCLOUD_CopyItems(order_.data(), static_cast<uint32_t>(order_.size()));
    return *items != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  // A ".yaf" name is asked of the server by its id, with one retry. The description is copied from
  // the last scan once the server confirms that it still exists.
  HRESULT GetFileItem(const wchar_t* name, WQCloudItem** item) override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    if (name == nullptr || item == nullptr) {
      return E_INVALIDARG;
    }
    *item = nullptr;
    const std::wstring text = name;
    if (EndsWith(text, L".yaf")) {
      return WithAccessFileUrl(name, [&](const std::wstring& url) {
        Item got;
        HRESULT hr = file_->GetItem(url.c_str(), &WQCLOUD_OnSingleItemResult, nullptr, &got.p);
        // A success without an item is made a failure, so that WithAccessFileUrl scans again and
        // retries.
        if (SUCCEEDED(hr) && got.p == nullptr) {
          hr = E_FILE_NOT_FOUND;
        }
        if (SUCCEEDED(hr)) {
          *item = got.p;
          // The caller owns the item now; without this line the destructor of got would free it.
          got.p = nullptr;
        }
        return hr;
      });
    }
    if (EndsWith(text, kStoreXml)) {
      HRESULT hr = KnownStoreXml();
      if (FAILED(hr)) {
        return hr;
      }
      *item = WQCLOUD_CopyItem(storeXml_);
      return *item != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    return E_FILE_NOT_FOUND;
  }

  HRESULT LoadAccessFile(const wchar_t* name, uint32_t timeoutMs, uint32_t sourceKind, void* userToken,
                         iAccessFile** file) override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    if (name == nullptr || file == nullptr) {
      return E_INVALIDARG;
    }
    // Stands before the transfer so that download and decoding both run as the user; each return
    // after it reverts.
    Impersonation as(userToken);
    if (FAILED(as.result())) {
      return as.result();
    }
    Data bytes;
    HRESULT hr = WithAccessFileUrl(name, [&](const std::wstring& url) {
      // Set in each attempt, because the scan between the two may reopen the session and put a new
      // request in request_.
      ApplyTimeout(timeoutMs, kLoadMinMs);
      // A first attempt may have left data behind, which the next Download would overwrite without
      // freeing it.
      WQBSTR_Free(bytes.p);
      bytes.p = nullptr;
      return file_->Download(url.c_str(), 0, 0, &WQCLOUD_OnDataResult, nullptr, &bytes.p, nullptr);
    });
    if (FAILED(hr)) {
      return hr;
    }
    if (bytes.p == nullptr) {
      return E_INVALID_DATA;
    }
    auto* raw = reinterpret_cast<uint8_t*>(bytes.p);
    const uint32_t size = WQBSTR_ByteLen(bytes.p);
    if (*file != nullptr) {
      WQBstr source = nullptr;
      uint32_t origin = 0;
      (*file)->GetSource(&source, &origin);
      // The name is passed on only when the access file has no source yet; otherwise NULL goes in
      // its place.
      const bool hadSource = source != nullptr && WQBSTR_Len(source) != 0;
      WQBSTR_Free(source);
      return (*file)->LoadFromMemory(raw, size, hadSource ? nullptr : name, sourceKind);
    }
    WQComPtr<iAccessFile> created;
    hr = WQACC_CreateAccessFile(created.Put());
    if (SUCCEEDED(hr)) {
      hr = created->LoadFromMemory(raw, size, name, sourceKind);
    }
    // Handed out only after the load succeeded, so on failure *file stays NULL and the new object
    // is released here.
    if (SUCCEEDED(hr)) {
      *file = created.Detach();
    }
    return hr;
  }

  HRESULT DownloadAccessFile(const wchar_t* name, const wchar_t* localPath) override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    if (name == nullptr || localPath == nullptr) {
      return E_INVALIDARG;
    }
    Item item;
    Data bytes;
    // Into memory, then written beside the target and renamed over it: no
    // temporary file of a guessable name in a shared folder.
    HRESULT hr = WithAccessFileUrl(name, [&](const std::wstring& url) {
      item.Reset();
      WQBSTR_Free(bytes.p);
      bytes.p = nullptr;
      // The item is fetched for its times, which the content does not carry.
      HRESULT result = file_->GetItem(url.c_str(), &WQCLOUD_OnSingleItemResult, nullptr, &item.p);
      if (SUCCEEDED(result)) {
        result = file_->Download(url.c_str(), 0, 0, &WQCLOUD_OnDataResult, nullptr, &bytes.p, nullptr);
      }
      return result;
    });
    if (SUCCEEDED(hr)) {
      // No data is no error here: NULL is written as an empty file, whereas LoadAccessFile refuses
      // it because it has nothing to decode.
      hr = WQFILE_WriteBuffer(localPath, bytes.p, bytes.p != nullptr ? WQBSTR_ByteLen(bytes.p) : 0);
    }
    if (SUCCEEDED(hr) && item.p != nullptr) {
      SetFileTimesFromItem(localPath, item.p);
    }
    return FAILED(hr) ? hr : S_OK;
  }

  // A known id is used as it is, and a scan runs only for an unknown name. 0 covers every failure,
  // a lost connection too, so it does not prove that the file is absent.
  int32_t AccessFileExists(const wchar_t* name) override {
    if (!initialized_ || name == nullptr) {
      return 0;
    }
    std::wstring url;
    return SUCCEEDED(AccessFileUrl(name, &url)) && SUCCEEDED(file_->ItemExists(url.c_str())) ? 1 : 0;
  }

  HRESULT UploadAccessFile(const wchar_t* name, void* userToken, iAccessFile* file) override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    if (name == nullptr || file == nullptr) {
      return E_INVALIDARG;
    }
    Impersonation as(userToken);
    if (FAILED(as.result())) {
      return as.result();
    }
    Data image;
    // The export runs under the user's token as well. image has to outlive the upload that reads
    // from it.
    HRESULT hr = file->ExportToBuffer(&image.p);
    if (SUCCEEDED(hr)) {
      hr = Uploaded(name, [&](Item* item) {
        return file_->UploadData(image.p, folderUrl_.c_str(), name, 1, &WQCLOUD_OnSingleItemResult, nullptr,
                                 &item->p, nullptr);
      });
    }
    return hr;
  }

  HRESULT UploadAccessFileFromPath(const wchar_t* name, void* userToken, const wchar_t* localPath) override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    if (name == nullptr || localPath == nullptr) {
      return E_INVALIDARG;
    }
    Impersonation as(userToken);
    if (FAILED(as.result())) {
      return as.result();
    }
    return Uploaded(name, [&](Item* item) {
      return file_->UploadFile(localPath, folderUrl_.c_str(), name, 1, &WQCLOUD_OnSingleItemResult, nullptr,
                               &item->p, nullptr);
    });
  }

  // iWQWebMetadataStorageAccessFilesStore
  HRESULT GetIndexInfo(uint32_t approved, uint32_t timeoutMs, wchar_t** path, WQFileTime* modified,
                       uint32_t* kind) override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    // Success guarantees a non-NULL indexChoice_, which the lines below use without a test.
    HRESULT hr = SelectIndexFile(approved, timeoutMs);
    if (FAILED(hr)) {
      return hr;
    }
    // Builds a path by name, for example the folder URL, "index" and "indexApp.gz", which
    // FetchToCache can take apart again. Downloads use by-id URLs instead.
    std::wstring text = folderUrl_;
    if (indexInFolder_) {
      text = Join(text, kIndexFolder);
    }
    text = Join(text, Str(indexChoice_->name));
    if (path != nullptr && FAILED(hr = Hand(text, path))) {
      return hr;
    }
    if (modified != nullptr) {
      *modified = 0;
      // A negative time is raised to 0 first; cast directly, -1 would become 18446744073709551615.
      WQTIME_UnixToFileTime(static_cast<uint64_t>(std::max<int64_t>(indexChoice_->lastModifiedTime, 0)),
                            modified);
    }
    if (kind != nullptr) {
      *kind = indexKind_;
    }
    return S_OK;
  }

  // Takes two things from the path: the last segment as the name, and whether the folder ends in
  // "index". The file is then looked up again in this store and fetched by its id.
  HRESULT FetchToCache(const wchar_t* path, wchar_t** localPath) override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    if (path == nullptr || localPath == nullptr) {
      return E_INVALIDARG;
    }
    wchar_t* folderPart = nullptr;
    wchar_t* namePart = nullptr;
    HRESULT hr = WQWEB_SplitLastSegment(path, L'/', &folderPart, &namePart);
    if (FAILED(hr)) {
      return hr;
    }
    const std::wstring folder = Str(folderPart), name = Str(namePart);
    free(folderPart);
    free(namePart);
    if (!IsPlainName(name.c_str())) {
      return E_INVALID_NAME;
    }
    Item item;
    const bool inIndex = EndsWith(folder, kIndexFolder);
    if (inIndex) {
      Items children;
      if (FAILED(hr = ListIndexFolder(0, &children))) {
        return hr;
      }
      for (uint32_t i = 0; i < children.out.count && item.p == nullptr; ++i) {
        const WQCloudItem* child = children.out.items[i];
        if (child != nullptr && child->name != nullptr && name == child->name) {
          // Copied because children frees the listing at the end of this block.
          item.p = WQCLOUD_CopyItem(child);
          if (item.p == nullptr) {
            return E_OUTOFMEMORY;
          }
        }
      }
      if (item.p == nullptr) {
        return E_FILE_NOT_FOUND;
      }
    } else if (FAILED(hr = GetFileItem(name.c_str(), &item.p))) {
      return hr;
    }
    std::wstring target;
    // Prepared only once the item is known, so asking for a missing file makes no cache folder.
    if (FAILED(hr = CacheFile(inIndex, name, &target))) {
      return hr;
    }
    if (FAILED(hr = DownloadItemTo(item.p, target))) {
      return hr;
    }
    return Hand(target, localPath);
  }

  HRESULT GetStoreXmlLocation(uint32_t timeoutMs, uint32_t* exists, wchar_t** folderUrl) override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    if (exists == nullptr || folderUrl == nullptr) {
      return E_INVALIDARG;
    }
    Item found;
    bool inIndex = false;
    // Here a time-out of 0 is raised to 12000 as well, unlike in ApplyTimeout.
    HRESULT hr = FindStoreXml(std::max(timeoutMs, kConnectMinMs), &found, &inIndex);
    if (SUCCEEDED(hr)) {
      *exists = 1;
      return Hand(inIndex ? Join(folderUrl_, kIndexFolder) : folderUrl_, folderUrl);
    }
    // A missing description is an answer and not an error: exists becomes 0, and the folder
    // returned is the index folder when the last scan found one, else the store folder.
    if (hr != E_FILE_NOT_FOUND) {
      return hr;
    }
    request_->SetTimeout(0, 0);
    *exists = 0;
    return Hand(indexFolder_ != nullptr ? Join(folderUrl_, kIndexFolder) : folderUrl_, folderUrl);
  }

  HRESULT DownloadStore(uint32_t withAccessFiles, wchar_t** cacheFolder, wchar_t** storeXmlPath) override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    HRESULT hr = FillCache(withAccessFiles, cacheFolder, storeXmlPath);
    // Removes the whole cache folder, with files of earlier fetches, so that a partly filled cache
    // is not left behind as if it were complete.
    if (FAILED(hr)) {
      ClearCache();
    }
    return hr;
  }

  HRESULT UploadStoreXml() override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    int isDirectory = 0;
    if (cacheFolder_.empty() || FAILED(WQFS_IsDirectory(cacheFolder_.c_str(), &isDirectory)) ||
        isDirectory == 0) {
      return S_FALSE;
    }
    // The copy in the cache's "index" folder wins over the one at its top. The target on the
    // server is decided separately by inIndex_, as the last lookup or index selection set it.
    std::wstring local = Join(Join(cacheFolder_, kIndexFolder), kStoreXml);
    if (!IsRegularFile(local)) {
      local = Join(cacheFolder_, kStoreXml);
      if (!IsRegularFile(local)) {
        return S_FALSE;
      }
    }
    Data content;
    HRESULT hr = WQFILE_ReadBlob(local.c_str(), &content.p);
    if (FAILED(hr)) {
      return hr;
    }
    // An empty file that reads as NULL is sent as a zero-length buffer.
    if (content.p == nullptr && (content.p = WQBSTR_AllocBytes("", 0)) == nullptr) {
      return E_OUTOFMEMORY;
    }
    std::wstring folder = folderUrl_;
    if (inIndex_ && FAILED(hr = IndexFolderUrl(&folder))) {
      return hr;
    }
    Item uploaded;
    hr = file_->UploadData(content.p, folder.c_str(), kStoreXml, 1, &WQCLOUD_OnSingleItemResult, nullptr,
                           &uploaded.p, nullptr);
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT SetCacheFolder(const wchar_t* folder) override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    // The folder is only noted here; EnsureCacheFolder checks it at the first use. Until then
    // cacheChecked_ stays false and ClearCache will not delete it. A cache folder used before
    // stays on disk.
    cacheFolder_ = Str(folder);
    cacheChecked_ = false;
    return S_OK;
  }

  HRESULT ClearCache() override {
    if (!initialized_) {
      return E_NOT_INITIALIZED;
    }
    // Only a folder the cache made or checked is removed; the next use makes
    // a new one, since a folder of the old name may by then be anyone's.
    const HRESULT hr = cacheChecked_ ? RemoveTree(cacheFolder_) : S_OK;
    // The folder is forgotten even when removing it failed; the failure is still returned.
    cacheFolder_.clear();
    cacheChecked_ = false;
    return hr;
  }

 private:
  // Serves both URLs and local cache paths. If the joiner refuses the parts, they are put together
  // with a slash, so the result is never empty.
  static std::wstring Join(const std::wstring& base, const std::wstring& part) {
    wchar_t* joined = nullptr;
    std::wstring out;
    if (SUCCEEDED(WQWEB_JoinUrl(base.c_str(), part.c_str(), &joined, 0))) {
      out = joined;
    } else {
      out = base + L"/" + part;
    }
    free(joined);
    return out;
  }

  // Uses lstat and not stat, so a link named like the description is no regular file and is not
  // uploaded.
  static bool IsRegularFile(const std::wstring& path) {
    char* narrow = nullptr;
    if (FAILED(WQSTR_WideToLocale(path.c_str(), &narrow))) {
      return false;
    }
    struct stat st;
    const bool regular = lstat(narrow, &st) == 0 && S_ISREG(st.st_mode);
    free(narrow);
    return regular;
  }

  void ApplyTimeout(uint32_t timeoutMs, uint32_t minimum) {
    if (timeoutMs != 0) {
      request_->SetTimeout(std::max(timeoutMs, minimum), 0);
    }
  }

  // Frees the items behind order_, storeXml_ and indexFolder_, so no pointer to them may be kept
  // across a scan. indexChoice_ is owned separately and survives.
  void ForgetScan() {
    for (WQCloudItem* item : order_) {
      WQCLOUD_FreeItem(item);
    }
    order_.clear();
    ids_.clear();
    WQCLOUD_FreeItem(storeXml_);
    storeXml_ = nullptr;
    WQCLOUD_FreeItem(indexFolder_);
    indexFolder_ = nullptr;
  }

  // The store folder's URL without its last segment: joined with an item
  // id it gives that item's by-id URL.
  const std::wstring& ParentUrl() {
    // Worked out once and kept. Reopen must clear it, or by-id URLs would still be built from the
    // old folder. A failed split leaves it empty and is tried again at the next call.
    if (parentUrl_.empty()) {
      wchar_t* parent = nullptr;
      if (SUCCEEDED(WQWEB_SplitLastSegment(folderUrl_.c_str(), L'/', &parent, nullptr))) {
        parentUrl_ = Str(parent);
      }
      free(parent);
    }
    return parentUrl_;
  }
  // The server's id as a path segment of the URL (an id that cannot be
  // encoded names nothing the server has, never the folder's parent).
  std::wstring ById(const wchar_t* id) {
    wchar_t* segment = nullptr;
    const HRESULT hr = WQWEB_EncodeIdSegment(Str(id).c_str(), &segment);
    const std::wstring url = Join(ParentUrl(), SUCCEEDED(hr) ? Str(segment) : std::wstring(L"%"));
    free(segment);
    return url;
  }

  HRESULT ListStoreFolder(Items* items) {
    HRESULT hr = file_->ListChildren(folderUrl_.c_str(), &WQCLOUD_OnItemsResult, nullptr, &items->out, 0);
    // A 404 in any of its forms (with or without the server's error body).
    if ((hr == kHttpNotFound || hr == E_NOTFOUND || hr == E_WQCLOUD_RESOURCE_NOT_FOUND) && SUCCEEDED(Reopen())) {
      // What the first call left is freed before out is used again. folderUrl_ is already the new
      // one, set by Reopen.
      WQCLOUD_FreeItems(items->out.items, items->out.count);
      items->out = {};
      hr = file_->ListChildren(folderUrl_.c_str(), &WQCLOUD_OnItemsResult, nullptr, &items->out, 0);
    }
    // An empty folder comes back as E_NO_MORE_FILES; callers get S_OK with no items.
    return hr == E_NO_MORE_FILES ? S_OK : hr;
  }

  // Sorts the listing into access files, description and index folder. The old scan is dropped
  // only after the new listing has arrived, so a failed call leaves the former one in place.
  HRESULT Scan() {
    Items items;
    const HRESULT hr = ListStoreFolder(&items);
    if (FAILED(hr)) {
      return hr;
    }
    ForgetScan();
    for (uint32_t i = 0; i < items.out.count; ++i) {
      // A reference to the slot: setting item to NULL below takes it out of the list and leaves it
      // to the member that now holds it.
      WQCloudItem*& item = items.out.items[i];
      // Without a name an item cannot be sorted, and without an id no URL can be built for it.
      if (item == nullptr || item->name == nullptr || item->id == nullptr) {
        continue;
      }
      const std::wstring name = item->name;
      if (item->isFolder == 0 && EndsWith(name, L".yaf")) {
        // For two files of one name order_ keeps both, while the map ends with the id of the later
        // one.
        ids_[name] = item->id;
        order_.push_back(item);
        item = nullptr;
      } else if (item->isFolder == 0 && wcscasecmp(item->name, L"Store.xml") == 0) {
        WQCLOUD_FreeItem(storeXml_);
        storeXml_ = item;
        item = nullptr;
      } else if (item->isFolder != 0 && name == kIndexFolder) {
        WQCLOUD_FreeItem(indexFolder_);
        indexFolder_ = item;
        item = nullptr;
      }
    }
    return S_OK;
  }

  // Gathers the new session in locals and moves it into the members only when the session and its
  // drive interface are both there, so a failure leaves the old connection in place.
  HRESULT Reopen() {
    WQComPtr<iWQCloudFile> file;
    WQComPtr<iWQHttpRequest> request;
    WQComPtr<iWQWebAuth> auth;
    wchar_t* folder = nullptr;
    // The stored folder is the one the server no longer knows: found again.
    HRESULT hr = WQWEB_ReopenWebStoreSession(location_.c_str(), file.Put(), request.Put(), auth.Put(), &folder);
    WQComPtr<iWQCloudDrive> drive;
    if (SUCCEEDED(hr)) {
      hr = file->QueryInterface(iWQCloudDrive::kIid, drive.PutVoid());
    }
    if (FAILED(hr)) {
      free(folder);
      return hr;
    }
    file_ = file;
    drive_ = drive;
    request_ = request;
    folderUrl_ = Str(folder);
    parentUrl_.clear();
    free(folder);
    WQWebStoreLocation parsed = {};
    if (SUCCEEDED(WQWEB_ParseWebStoreLocation(location_.c_str(), &parsed))) {
      // Best effort: a failure to save the settings does not undo the reopened session.
      WQWEB_SaveWebStoreConfig(location_.c_str(), auth.Get(), parsed.tenant, folderUrl_.c_str());
    }
    WQWEB_FreeWebStoreLocation(&parsed);
    return S_OK;
  }

  HRESULT AccessFileUrl(const wchar_t* name, std::wstring* url) {
    // Looks for the exact name, case included. A hit costs no request, so the id may be out of
    // date; WithAccessFileUrl makes up for that.
    auto found = ids_.find(name);
    if (found == ids_.end()) {
      const HRESULT hr = Scan();
      if (FAILED(hr)) {
        return hr;
      }
      found = ids_.find(name);
      if (found == ids_.end()) {
        return E_NOTFOUND;
      }
    }
    *url = ById(found->second.c_str());
    return S_OK;
  }

  // A transfer with the URL of the name; when it fails the folder is
  // scanned again and the transfer tried once more with the fresh URL (the
  // file may have been replaced under the same name).
  template <class Transfer>
  HRESULT WithAccessFileUrl(const wchar_t* name, Transfer&& transfer) {
    std::wstring url;
    HRESULT hr = AccessFileUrl(name, &url);
    if (FAILED(hr)) {
      return hr;
    }
    hr = transfer(url);
    // Any failure leads here, not just a missing file, so transfer can run twice and must reset
    // its outputs at the start. If the scan fails too, the first error is returned.
    if (FAILED(hr) && SUCCEEDED(Scan())) {
      const auto found = ids_.find(name);
      if (found == ids_.end()) {
        return E_NOTFOUND;
      }
      hr = transfer(ById(found->second.c_str()));
    }
    return hr;
  }

  template <class Upload>
  HRESULT Uploaded(const wchar_t* name, Upload&& upload) {
    // There is no second attempt as for downloads: an upload goes by folder and name and needs no
    // id that could be out of date.
    Item item;
    const HRESULT hr = upload(&item);
    if (FAILED(hr)) {
      return hr;
    }
    // The map learns the uploaded item's id (new, or the same).
    if (item.p != nullptr && item.p->id != nullptr) {
      ids_[name] = item.p->id;
    }
    return S_OK;
  }

  // Whether an item the last scan found is still there; one that is gone
  // is forgotten.
  HRESULT StillThere(WQCloudItem** known, bool* there) {
    *there = false;
    // An item without an id cannot be asked for, so it counts as not there.
    if (*known == nullptr || (*known)->id == nullptr) {
      return S_OK;
    }
    const HRESULT hr = file_->ItemExists(ById((*known)->id).c_str());
    if (SUCCEEDED(hr)) {
      *there = true;
      return S_OK;
    }
    // Only E_NOTFOUND drops the item. Other failures go to the caller and leave what is known in
    // place.
    if (hr != E_NOTFOUND) {
      return hr;
    }
    WQCLOUD_FreeItem(*known);
    *known = nullptr;
    return S_OK;
  }

  // The description item of the last scan, confirmed; a scan when there is
  // none or it is gone.
  HRESULT KnownStoreXml() {
    bool there = false;
    HRESULT hr = StillThere(&storeXml_, &there);
    if (FAILED(hr) || there) {
      return hr;
    }
    if (FAILED(hr = Scan())) {
      return hr;
    }
    return storeXml_ != nullptr ? S_OK : E_FILE_NOT_FOUND;
  }

  // Confirms the folder of the last scan, and scans when there is none or it is gone. A store
  // without an index folder gives E_FILE_NOT_FOUND, which FindStoreXml needs for its second step.
  HRESULT IndexFolderUrl(std::wstring* url) {
    bool there = false;
    HRESULT hr = StillThere(&indexFolder_, &there);
    if (FAILED(hr)) {
      return hr;
    }
    if (!there && FAILED(hr = Scan())) {
      return hr;
    }
    if (indexFolder_ == nullptr || indexFolder_->id == nullptr) {
      return E_FILE_NOT_FOUND;
    }
    *url = ById(indexFolder_->id);
    return S_OK;
  }

  HRESULT ListIndexFolder(uint32_t timeoutMs, Items* children) {
    std::wstring url;
    HRESULT hr = IndexFolderUrl(&url);
    if (FAILED(hr)) {
      return hr;
    }
    // Comes after IndexFolderUrl, whose scan may have replaced request_; set earlier, the time-out
    // could be lost.
    ApplyTimeout(timeoutMs, kConnectMinMs);
    hr = file_->ListChildren(url.c_str(), &WQCLOUD_OnItemsResult, nullptr, &children->out, 0);
    return hr == E_NO_MORE_FILES ? S_OK : hr;
  }

  // The result points into items, so copy it if it has to outlive the list. Case counts, and
  // folders are passed over.
  static const WQCloudItem* Named(const Items& items, const wchar_t* name) {
    for (uint32_t i = 0; i < items.out.count; ++i) {
      const WQCloudItem* item = items.out.items[i];
      if (item != nullptr && item->isFolder == 0 && item->name != nullptr && wcscmp(item->name, name) == 0) {
        return item;
      }
    }
    return nullptr;
  }

  HRESULT SelectIndexFile(uint32_t approved, uint32_t timeoutMs) {
    // A choice made for the other flag is no answer to this one.
    if (indexChoice_ != nullptr && indexChoice_->id != nullptr && indexApproved_ != (approved != 0)) {
      WQCLOUD_FreeItem(indexChoice_);
      indexChoice_ = nullptr;
    }
    // A remembered choice is used again as long as the server still has the file, which saves
    // listing the index folder.
    if (indexChoice_ != nullptr && indexChoice_->id != nullptr) {
      const HRESULT hr = file_->ItemExists(ById(indexChoice_->id).c_str());
      if (SUCCEEDED(hr)) {
        // FindStoreXml may have changed inIndex_ since the choice was made, and UploadStoreXml
        // goes by it.
        inIndex_ = indexInFolder_;
        return S_OK;
      }
      if (hr != E_NOTFOUND) {
        return hr;
      }
      WQCLOUD_FreeItem(indexChoice_);
      indexChoice_ = nullptr;
    }
    Items children;
    HRESULT hr = ListIndexFolder(timeoutMs, &children);
    if (FAILED(hr)) {
      return hr;
    }
    struct Choice {
      const wchar_t* name;
      uint32_t kind;
    };
    // In order of preference, the first name present wins: with approved set, "indexApp.gz" comes
    // before "indexApp.yci".
    const Choice choices[] = {{approved != 0 ? L"indexApp.gz" : L"indexUnapp.gz", WQWEB_INDEX_COMPRESSED},
                              {approved != 0 ? L"indexApp.yci" : L"indexUnapp.yci", WQWEB_INDEX_CACHE},
                              {L"Store.xml", WQWEB_INDEX_STORE_XML}};
    indexApproved_ = approved != 0;
    for (const Choice& choice : choices) {
      if (const WQCloudItem* item = Named(children, choice.name)) {
        return Choose(WQCLOUD_CopyItem(item), true, choice.kind);
      }
    }
    if (storeXml_ == nullptr) {
      return E_FILE_NOT_FOUND;
    }
    WQCloudItem* description = nullptr;
    if (FAILED(hr = GetFileItem(kStoreXml, &description))) {
      return hr;
    }
    return Choose(description, false, WQWEB_INDEX_STORE_XML);
  }

  // Takes ownership of item. NULL means that a copy failed, and the former choice is then left as
  // it was.
  HRESULT Choose(WQCloudItem* item, bool inFolder, uint32_t kind) {
    if (item == nullptr) {
      return E_OUTOFMEMORY;
    }
    WQCLOUD_FreeItem(indexChoice_);
    indexChoice_ = item;
    indexInFolder_ = inFolder ? 1 : 0;
    indexKind_ = kind;
    inIndex_ = inFolder;
    return S_OK;
  }

  // Looks in the index folder first, then in the store folder, and records in inIndex_ where the
  // description was, which steers a later UploadStoreXml.
  HRESULT FindStoreXml(uint32_t timeoutMs, Item* found, bool* inIndex) {
    request_->SetTimeout(timeoutMs, 0);
    Items children;
    HRESULT hr = ListIndexFolder(0, &children);
    if (SUCCEEDED(hr)) {
      if (const WQCloudItem* item = Named(children, kStoreXml)) {
        found->Reset(WQCLOUD_CopyItem(item));
        *inIndex = inIndex_ = true;
        return found->p != nullptr ? S_OK : E_OUTOFMEMORY;
      }
      // An index folder without the description is treated like a missing one: both go on to the
      // store folder.
      hr = E_FILE_NOT_FOUND;
    }
    if (hr != E_FILE_NOT_FOUND) {
      return hr;
    }
    // Set again because the scan inside ListIndexFolder may have put a new request in place.
    request_->SetTimeout(timeoutMs, 0);
    if (FAILED(hr = GetFileItem(kStoreXml, &found->p))) {
      return hr;
    }
    *inIndex = inIndex_ = false;
    return S_OK;
  }

  // The cache folder, made on first need: a new folder of our own (mode
  // 0700) in the temporary folder.
  HRESULT EnsureCacheFolder(bool index) {
    HRESULT hr = S_OK;
    if (cacheFolder_.empty()) {
      wchar_t* temp = nullptr;
      char* narrow = nullptr;
      hr = WQPATH_GetTempDir(&temp);
      if (SUCCEEDED(hr)) {
        hr = WQSTR_WideToLocale(temp, &narrow);
      }
      free(temp);
      if (FAILED(hr)) {
        return hr;
      }
      // mkdtemp writes over the six X in place, which is why it gets the string's own buffer.
      std::string pattern = std::string(narrow) + "/vyr-webstore-XXXXXX";
      free(narrow);
      if (mkdtemp(pattern.data()) == nullptr) {
        return WQHR_FromErrno(errno);
      }
      wchar_t* wide = nullptr;
      if (FAILED(hr = WQSTR_LocaleToWide(pattern.c_str(), &wide))) {
        // Without its wide name the new folder could not be used or cleared later, so it is
        // removed at once.
        rmdir(pattern.c_str());
        return hr;
      }
      cacheFolder_ = wide;
      free(wide);
    } else if (FAILED(hr = UseOwnFolder(cacheFolder_))) {
      return hr;
    }
    // Set before the sub-folder is made, so that ClearCache removes the folder even when that step
    // fails.
    cacheChecked_ = true;
    if (index) {
      hr = UseOwnFolder(Join(cacheFolder_, kIndexFolder));
    }
    return hr;
  }

  // A folder the cache writes into: made 0700 when missing; one that exists
  // is used only when it is a folder (not a link) of this process's user
  // that nobody else may write into, so no one else can plant files in it.
  static HRESULT UseOwnFolder(const std::wstring& folder) {
    char* narrow = nullptr;
    HRESULT hr = WQSTR_WideToLocale(folder.c_str(), &narrow);
    if (FAILED(hr)) {
      return hr;
    }
    struct stat st;
    // EEXIST passes on to the checks below, which a new folder goes through too. 022 are the write
    // bits of group and others: mode 0755 passes, while 0775 leaves 020 and gives E_DENIED.
    if (mkdir(narrow, 0700) != 0 && errno != EEXIST) {
      hr = WQHR_FromErrno(errno);
    } else if (lstat(narrow, &st) != 0) {
      hr = WQHR_FromErrno(errno);
    } else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
      hr = E_DENIED;
    }
    free(narrow);
    return hr;
  }

  // Removes a folder and all it holds through descriptors: a link met at any
  // level is removed as a link, never followed.
  static int RemoveTreeAt(int parent, const char* name) {
    // O_DIRECTORY with O_NOFOLLOW makes the open fail for a link or a plain file, which is then
    // unlinked by its name.
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOTDIR || errno == ELOOP) {
        return unlinkat(parent, name, 0) == 0 ? 0 : errno;
      }
      return errno;
    }
    // On success the stream owns fd and closedir closes it; only after a failure must it be closed
    // by hand.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      const int failure = errno;
      close(fd);
      return failure;
    }
    int failure = 0;
    while (const dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
        continue;
      }
      struct stat st;
      int rc = 0;
      if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        rc = errno;
      } else if (S_ISDIR(st.st_mode)) {
        rc = RemoveTreeAt(fd, entry->d_name);
      } else if (unlinkat(fd, entry->d_name, 0) != 0) {
        rc = errno;
      }
      // Keeps the first error and goes on, so that as much as possible is removed.
      failure = failure != 0 ? failure : rc;
    }
    closedir(dir);
    // The folder itself goes last, since it must be empty. If something stayed inside, the earlier
    // error is the one returned.
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && failure == 0) {
      failure = errno;
    }
    return failure;
  }

  static HRESULT RemoveTree(const std::wstring& folder) {
    char* narrow = nullptr;
    HRESULT hr = WQSTR_WideToLocale(folder.c_str(), &narrow);
    if (FAILED(hr)) {
      return hr;
    }
    std::string path = narrow;
    free(narrow);
    // Trailing slashes go first, or the name would be empty: "/tmp/c/" gives parent "/tmp" and
    // name "c", "/c" gives "/" and "c", and a bare "c" gives "." and "c".
    while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    }
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dir = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      return errno == ENOENT ? S_OK : WQHR_FromErrno(errno);
    }
    const int failure = RemoveTreeAt(dir, name.c_str());
    close(dir);
    // A tree that is already gone is the wanted state, so ENOENT counts as success.
    return failure == 0 || failure == ENOENT ? S_OK : WQHR_FromErrno(failure);
  }

  // Makes or checks the folders on the way, so the returned path can be written at once. The name
  // must already be a plain one; it is joined as it stands.
  HRESULT CacheFile(bool index, const std::wstring& name, std::wstring* path) {
    const HRESULT hr = EnsureCacheFolder(index);
    if (FAILED(hr)) {
      return hr;
    }
    const std::wstring folder = index ? Join(cacheFolder_, kIndexFolder) : cacheFolder_;
    *path = Join(folder, name);
    return S_OK;
  }

  // Fetches by id without a retry, so the item should come from a recent lookup. The content is
  // held in memory before the target is written.
  HRESULT DownloadItemTo(const WQCloudItem* item, const std::wstring& target) {
    if (item->id == nullptr) {
      return E_INVALID_DATA;
    }
    Data bytes;
    HRESULT hr = file_->Download(ById(item->id).c_str(), 0, 0, &WQCLOUD_OnDataResult, nullptr, &bytes.p, nullptr);
    if (SUCCEEDED(hr)) {
      hr = WQFILE_WriteBuffer(target.c_str(), bytes.p, bytes.p != nullptr ? WQBSTR_ByteLen(bytes.p) : 0);
    }
    if (SUCCEEDED(hr)) {
      SetFileTimesFromItem(target.c_str(), item);
    }
    return FAILED(hr) ? hr : S_OK;
  }

  static void SetFileTimesFromItem(const wchar_t* path, const WQCloudItem* item) {
    WQFileTime created = 0, accessed = 0, written = 0;
    WQTIME_UnixToFileTime(static_cast<uint64_t>(std::max<int64_t>(item->createdTime, 0)), &created);
    WQTIME_UnixToFileTime(static_cast<uint64_t>(std::max<int64_t>(item->writeTime, 0)), &accessed);
    WQTIME_UnixToFileTime(static_cast<uint64_t>(std::max<int64_t>(item->lastModifiedTime, 0)), &written);
    // The result is dropped: a file whose times cannot be set still counts as downloaded.
    WQFS_SetFileTimes(path, nullptr, &created, &accessed, &written);
  }

  HRESULT FillCache(uint32_t withAccessFiles, wchar_t** cacheFolder, wchar_t** storeXmlPath) {
    Item description;
    bool inIndex = false;
    HRESULT hr = FindStoreXml(0, &description, &inIndex);
    // A store without a description is no error: the folder is still prepared, and storeXmlPath
    // then names a file that was not downloaded, so callers must check for it.
    if (FAILED(hr) && hr != E_FILE_NOT_FOUND) {
      return hr;
    }
    std::wstring local;
    if (FAILED(hr = CacheFile(inIndex, kStoreXml, &local))) {
      return hr;
    }
    if (description.p != nullptr && FAILED(hr = DownloadItemTo(description.p, local))) {
      return hr;
    }
    if (withAccessFiles != 0) {
      // Scanned so that the ids are current. order_ stays unchanged during the loop because
      // DownloadItemTo never scans.
      if (FAILED(hr = Scan())) {
        return hr;
      }
      for (const WQCloudItem* item : order_) {
        // A name from the server never climbs out of the cache folder.
        if (!IsPlainName(item->name)) {
          continue;
        }
        if (FAILED(hr = DownloadItemTo(item, Join(cacheFolder_, item->name)))) {
          return hr;
        }
      }
    }
    if (cacheFolder != nullptr && FAILED(hr = Hand(cacheFolder_, cacheFolder))) {
      return hr;
    }
    if (storeXmlPath != nullptr && FAILED(hr = Hand(local, storeXmlPath))) {
      // The caller gets both texts or neither.
      if (cacheFolder != nullptr) {
        free(*cacheFolder);
        *cacheFolder = nullptr;
      }
      return hr;
    }
    return S_OK;
  }

  bool initialized_ = false;
  // Set by the first check that succeeds and not cleared afterwards, not even by Reopen.
  bool connected_ = false;
  WQComPtr<iWQCloudFile> file_;
  WQComPtr<iWQCloudDrive> drive_;
  WQComPtr<iWQHttpRequest> request_;
  std::wstring location_;
  std::wstring folderUrl_;
  std::wstring parentUrl_;
  std::vector<WQCloudItem*> order_;          // the ".yaf" files of the last scan
  std::map<std::wstring, std::wstring> ids_;  // their ids by name
  WQCloudItem* storeXml_ = nullptr;
  WQCloudItem* indexFolder_ = nullptr;
  // Owned apart from the scan; its place, kind and approved flag are in the fields below and
  // change along with it.
  WQCloudItem* indexChoice_ = nullptr;
  uint32_t indexInFolder_ = 0;
  uint32_t indexKind_ = 0;
  bool indexApproved_ = false;  // the approved flag the choice was made for
  bool inIndex_ = false;  // the last selection or lookup found its file in "index"
  std::wstring cacheFolder_;
  bool cacheChecked_ = false;  // made by us, or found to be ours alone
};

}  // namespace

// The caller owns the reference in *out and must call Init before the store does any work.
HRESULT WQWEB_CreateWebMetadataStorage(iWQWebMetadataStorageBase** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQWebMetadataStorage::CreateInstance(iWQWebMetadataStorageBase::kIid, reinterpret_cast<void**>(out));
}
