// The web metadata store over a stand-in connector and a request object
// that records its time-outs: what it answers before Init, the time-outs it
// sets for the connection check and for loading an access file, which
// entries of a folder listing count, and the process-wide map of stores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/wqaccfile.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "support/recording_request.h"
#include "support/web_env.h"
#include "web/wqcloudconn.h"
#include "web/wqwebstore.h"

namespace web_metadata_store_test {

namespace {

using webtest::RecordingRequest;

// The item and both strings come from the C heap, and ListChildren hands each item to
// WQCLOUD_FreeItem. calloc leaves the fields not set here zero or null, so a test entry carries no
// size, time or URL.
WQCloudItem* NewItem(const wchar_t* id, const wchar_t* name, uint32_t folder) {
  auto* item = static_cast<WQCloudItem*>(calloc(1, sizeof(WQCloudItem)));
  item->id = wcsdup(id);
  item->name = wcsdup(name);
  item->isFolder = folder;
  return item;
}

// A folder listing and, for every item, the same few bytes.
class FakeConnector : public CWQInternalComRootTpl<FakeConnector>,
                      public virtual iWQCloudDrive,
                      public virtual iWQCloudFile {
 public:
  using Interfaces = WQInterfaces<FakeConnector, iWQCloudDrive, iWQCloudFile>;

  HRESULT Attach(const WQCloudAttachInfo*) override { return S_OK; }
  HRESULT GetCurrentUser(WQCloudCurrentUser*) override { return E_NOTIMPL; }
  HRESULT GetDefaultDrive(wchar_t**, wchar_t**, wchar_t**) override { return E_NOTIMPL; }
  HRESULT GetItemUrls(const wchar_t*, const wchar_t*, const wchar_t*, wchar_t**, wchar_t**) override {
    return E_NOTIMPL;
  }
  HRESULT ResolveUrl(const wchar_t*, wchar_t**, wchar_t**, wchar_t**) override { return E_NOTIMPL; }
  HRESULT GetTenantName(wchar_t**) override { return E_NOTIMPL; }
  // The store's connection check ends in this value: with an error in digest, Connect answers 0
  // and passes on that same code.
  HRESULT RefreshFormDigest() override { return digest; }

  HRESULT ItemExists(const wchar_t*) override { return S_OK; }
  HRESULT GetItem(const wchar_t*, WQCloudCompletion, iWQCloudCompletionTarget*, void*) override { return E_NOTIMPL; }
  // The path is ignored, so the folder and any subfolder answer with the same entries. The
  // completion runs inside this call, before it returns, so a test needs no waiting.
  HRESULT ListChildren(const wchar_t*, WQCloudCompletion function, iWQCloudCompletionTarget*, void* userData,
                       uint32_t) override {
    std::vector<WQCloudItem*> items;
    // An empty listing selects the default entries, so this connector cannot play an empty folder.
    // Of the six, only team.yaf is an access file: the others fail by the case of their extension,
    // by a further extension or by being folders.
    if (listing.empty()) {
      items = {NewItem(L"1", L"team.yaf", 0),     NewItem(L"2", L"UPPER.YAF", 0), NewItem(L"3", L"STORE.XML", 0),
               NewItem(L"4", L"Index", 1),        NewItem(L"5", L"notes.yaf.txt", 0),
               NewItem(L"6", L"dir.yaf", 1)};
    }
    // The ids are made from the position, L0, L1 and so on, which keeps them apart from the plain
    // numbers of the default entries.
    for (size_t i = 0; i < listing.size(); ++i) {
      items.push_back(NewItem((L"L" + std::to_wstring(i)).c_str(), listing[i].first.c_str(), listing[i].second));
    }
    WQComPtr<iWQCloudRequestResult> result;
    HRESULT hr = WQCLOUD_CreateResult(result.Put());
    if (SUCCEEDED(hr)) {
      hr = result->SetItems(eWQCloud_ListChildren, items.data(), static_cast<uint32_t>(items.size()), nullptr,
                            WQIID_NULL);
    }
    // The items are freed whether or not SetItems succeeded, and before the completion runs, so
    // the completion can read only what the result itself holds.
    for (WQCloudItem* item : items) {
      WQCLOUD_FreeItem(item);
    }
    // The completion's own code becomes the answer of the call. If the result could not be built,
    // the completion is not called at all.
    return SUCCEEDED(hr) ? function(userData, result.Get()) : hr;
  }
  HRESULT GetSharingInformation(const wchar_t*, WQCloudCompletion, iWQCloudCompletionTarget*, void*) override {
    return E_NOTIMPL;
  }
  HRESULT Unsupported() override { return E_NOTIMPL; }
  HRESULT CreateFolder(const wchar_t*, const wchar_t*, uint32_t, WQCloudCompletion, iWQCloudCompletionTarget*,
                       void*) override {
    return E_NOTIMPL;
  }
  HRESULT MoveItem(const wchar_t*, const wchar_t*, uint32_t, uint32_t, WQCloudCompletion, iWQCloudCompletionTarget*,
                   void*) override {
    return E_NOTIMPL;
  }
  HRESULT CopyItem(const wchar_t*, const wchar_t*, const wchar_t*, uint32_t, uint32_t, WQCloudCompletion,
                   iWQCloudCompletionTarget*, void*) override {
    return E_NOTIMPL;
  }
  HRESULT RenameItem(const wchar_t*, const wchar_t*, uint32_t, WQCloudCompletion, iWQCloudCompletionTarget*,
                     void*) override {
    return E_NOTIMPL;
  }
  HRESULT DeleteItem(const wchar_t*, uint32_t, WQCloudCompletion, iWQCloudCompletionTarget*, void*) override {
    return E_NOTIMPL;
  }
  HRESULT Download(const wchar_t* path, uint32_t, uint32_t, WQCloudCompletion function, iWQCloudCompletionTarget*,
                   void* userData, iWQCloudTransferObserver*) override {
    // Recorded before anything can fail, so a test sees which URL was asked for even when loading
    // the file ends in an error.
    downloads.push_back(path);
    WQComPtr<iWQCloudRequestResult> result;
    // 18 is the length of the text without its closing zero. The bytes are no access file on
    // purpose: LoadAccessFile gets as far as setting its time-out and downloading, then fails on
    // the content.
    WQBstr data = WQBSTR_AllocBytes("not an access file", 18);
    HRESULT hr = WQCLOUD_CreateResult(result.Put());
    if (SUCCEEDED(hr)) {
      hr = result->SetItems(eWQCloud_Download, nullptr, 0, data, WQIID_NULL);
    }
    WQBSTR_Free(data);
    return SUCCEEDED(hr) ? function(userData, result.Get()) : hr;
  }
  HRESULT DownloadToFile(const wchar_t*, uint32_t, uint32_t, WQCloudCompletion, iWQCloudCompletionTarget*, void*,
                         iWQCloudTransferObserver*) override {
    return E_NOTIMPL;
  }
  HRESULT UploadFile(const wchar_t*, const wchar_t*, const wchar_t*, uint32_t, WQCloudCompletion,
                     iWQCloudCompletionTarget*, void*, iWQCloudTransferObserver*) override {
    return E_NOTIMPL;
  }
  HRESULT UploadData(WQBstr, const wchar_t*, const wchar_t*, uint32_t, WQCloudCompletion, iWQCloudCompletionTarget*,
                     void*, iWQCloudTransferObserver*) override {
    return E_NOTIMPL;
  }
  HRESULT Search(const wchar_t*, const wchar_t*, WQCloudCompletion, iWQCloudCompletionTarget*, void*) override {
    return E_NOTIMPL;
  }
  HRESULT ForgetCachedItem(const wchar_t*) override { return S_OK; }
  HRESULT ListPermissions(const wchar_t*, WQCloudPermission***, uint32_t*) override { return E_NOTIMPL; }
  HRESULT CheckAttached() override { return S_OK; }
  HRESULT SetDownloadFolder(const wchar_t*) override { return S_OK; }

  // Tests change this through Fixture::connector after Init, to make the connection check fail and
  // then pass on the same store.
  HRESULT digest = S_OK;
  std::vector<std::wstring> downloads;
  // Names and folder flags every listing answers with, instead of the
  // default entries.
  std::vector<std::pair<std::wstring, uint32_t>> listing;
};

// The URL ends in the item id F, and the URLs of children are made from it: a listed item with id
// 1 is downloaded from .../items/1, not from .../items/F/1.
const wchar_t kFolder[] = L"https://h.store.test/_api/v2.0/drives/d1/items/F";

struct Fixture {
  WQComPtr<iWQWebMetadataStorageBase> store;
  // Both raw pointers own nothing. The constructor's smart pointers let go when it ends, so from
  // then on the objects live by the references the store took in Init, and the pointers must not
  // be used after store is reset.
  FakeConnector* connector = nullptr;
  RecordingRequest* request = nullptr;

  Fixture() {
    // The ASSERT macros return from the function and cannot be used in a constructor, so the
    // checks here are EXPECT: a failure is recorded and the constructor goes on.
    EXPECT_EQ(WQWEB_CreateWebMetadataStorage(store.Put()), S_OK);
    WQComPtr<iWQCloudFile> file;
    EXPECT_EQ(FakeConnector::CreateInstance(iWQCloudFile::kIid, file.PutVoid()), S_OK);
    WQComPtr<iWQHttpRequest> http;
    EXPECT_EQ(RecordingRequest::CreateInstance(iWQHttpRequest::kIid, http.PutVoid()), S_OK);
    EXPECT_EQ(store->Init(file.Get(), http.Get(), kFolder, L"https://h.store.test/sites/s/l"), S_OK);
    // FakeConnector inherits its interfaces virtually, and C++ allows no static_cast down from a
    // virtual base, so the way back to the concrete class has to be a dynamic_cast.
    connector = dynamic_cast<FakeConnector*>(file.Get());
    request = dynamic_cast<RecordingRequest*>(http.Get());
  }
};

TEST(WebMetadataStore, BeforeInitAndItsInterfaces) {
  WQComPtr<iWQWebMetadataStorageBase> store;
  ASSERT_EQ(WQWEB_CreateWebMetadataStorage(store.Put()), S_OK);
  EXPECT_EQ(WQWEB_CreateWebMetadataStorage(nullptr), E_INVALIDARG);
  WQComPtr<iWQWebMetadataStorageAccessFiles> files;
  WQComPtr<iWQWebMetadataStorageAccessFilesStore> cache;
  ASSERT_EQ(store.As(&files), S_OK);
  ASSERT_EQ(store.As(&cache), S_OK);
  WQComPtr<iWQCloudFile> other;
  EXPECT_EQ(store.As(&other), E_NOINTERFACE);
  HRESULT code = S_OK;
  // Connect answers 1 or 0 rather than an HRESULT; the reason for a 0 comes only through the
  // second argument, which may be null, as later tests show.
  EXPECT_EQ(store->Connect(0, &code), 0);
  EXPECT_EQ(code, E_NOT_INITIALIZED);
  EXPECT_EQ(files->AccessFileExists(L"a.yaf"), 0);
  uint32_t count = 0;
  EXPECT_EQ(files->ListAccessFileNames(nullptr, &count), E_NOT_INITIALIZED);
  EXPECT_EQ(cache->UploadStoreXml(), E_NOT_INITIALIZED);
  // The store is still uninitialized here, so the refusal is about the null connector and request,
  // not about a second Init.
  EXPECT_EQ(store->Init(nullptr, nullptr, kFolder, L"x"), E_INVALIDARG);
}

TEST(WebMetadataStore, TimeOutsOfTheCheckAndOfLoading) {
  struct Case {
    const char* what;
    uint32_t given;
    std::vector<uint32_t> set;
  };
  // A given time-out below 12000 is raised to it, so 5000 becomes 12000, while 20000 stays as it
  // is. Zero sets nothing, which is why its expected list is empty.
  for (const Case& c : {Case{"short check", 5000, {12000}}, Case{"long check", 20000, {20000}},
                        Case{"no time-out", 0, {}}}) {
    Fixture f;
    EXPECT_EQ(f.store->Connect(c.given, nullptr), 1) << c.what;
    EXPECT_EQ(f.request->timeouts, c.set) << c.what;
    // The second call must leave the recorded list as it was: a check that passed is remembered,
    // and the request object is not touched again.
    EXPECT_EQ(f.store->Connect(c.given, nullptr), 1) << c.what;
    EXPECT_EQ(f.request->timeouts, c.set) << c.what << ": connected once";
  }
  Fixture f;
  f.connector->digest = E_WQ_UNKNOWN_NETWORK_ERROR;
  HRESULT code = S_OK;
  EXPECT_EQ(f.store->Connect(0, &code), 0);
  EXPECT_EQ(code, E_WQ_UNKNOWN_NETWORK_ERROR);
  f.connector->digest = S_OK;
  EXPECT_EQ(f.store->Connect(0, &code), 1) << "a failed check is tried again";

  WQComPtr<iWQWebMetadataStorageAccessFiles> files;
  ASSERT_EQ(f.store.As(&files), S_OK);
  iAccessFile* loaded = nullptr;
  // The 10000 given here is below the least time-out for loading, so 30000 is what the request
  // must have recorded last. Connect(0) above added no entry of its own.
  EXPECT_TRUE(FAILED(files->LoadAccessFile(L"team.yaf", 10000, eWQAFOrigin_AccessFileFolder, nullptr, &loaded)));
  EXPECT_EQ(loaded, nullptr);
  // This has to be an ASSERT, since front() on an empty vector is undefined.
  ASSERT_FALSE(f.connector->downloads.empty());
  EXPECT_EQ(f.connector->downloads.front(), L"https://h.store.test/_api/v2.0/drives/d1/items/1");
  EXPECT_EQ(f.request->timeouts.back(), 30000u);
}

TEST(WebMetadataStore, WhatTheFolderListingCounts) {
  Fixture f;
  WQComPtr<iWQWebMetadataStorageAccessFiles> files;
  ASSERT_EQ(f.store.As(&files), S_OK);
  wchar_t** names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(files->ListAccessFileNames(&names, &count), S_OK);
  // The count must be certain before names[0] is read, hence ASSERT. The caller owns the list:
  // each name is freed first, then the array.
  ASSERT_EQ(count, 1u) << "upper-case extensions and folders are no access files";
  EXPECT_STREQ(names[0], L"team.yaf");
  free(names[0]);
  free(names);
  WQCloudItem* item = nullptr;
  // Asked for in lower case, the entry is found and keeps the spelling of the listing. This is
  // looser than the rule for access files, where UPPER.YAF does not count.
  ASSERT_EQ(files->GetFileItem(L"store.xml", &item), S_OK) << "the description in any case";
  EXPECT_STREQ(item->name, L"STORE.XML");
  WQCLOUD_FreeItem(item);
  WQComPtr<iWQWebMetadataStorageAccessFilesStore> cache;
  ASSERT_EQ(f.store.As(&cache), S_OK);
  wchar_t* path = nullptr;
  EXPECT_EQ(cache->GetIndexInfo(1, 0, &path, nullptr, nullptr), E_FILE_NOT_FOUND)
      << "\"Index\" is no index folder";
  uint32_t exists = 0;
  wchar_t* folder = nullptr;
  // With no index folder accepted, the description lying in the store folder itself counts, so the
  // answer is kFolder unchanged.
  EXPECT_EQ(cache->GetStoreXmlLocation(0, &exists, &folder), S_OK);
  EXPECT_EQ(exists, 1u);
  EXPECT_STREQ(folder, kFolder);
  free(folder);
}

TEST(WebMetadataStore, AKeptIndexChoiceAnswersOnlyItsOwnApprovedFlag) {
  Fixture f;
  f.connector->listing = {{L"index", 1}, {L"indexApp.gz", 0}, {L"indexUnapp.gz", 0}};
  WQComPtr<iWQWebMetadataStorageAccessFilesStore> cache;
  ASSERT_EQ(f.store.As(&cache), S_OK);
  const std::wstring index = L"https://h.store.test/_api/v2.0/drives/d1/items/F/index/";
  // The order covers a first choice, a change of the flag, the same flag twice and a change back.
  // A kept choice that forgot its flag would answer indexApp.gz on the second round.
  for (uint32_t approved : {1u, 0u, 0u, 1u}) {
    wchar_t* path = nullptr;
    uint32_t kind = 0;
    ASSERT_EQ(cache->GetIndexInfo(approved, 0, &path, nullptr, &kind), S_OK) << approved;
    EXPECT_EQ(std::wstring(path), index + (approved != 0 ? L"indexApp.gz" : L"indexUnapp.gz")) << approved;
    EXPECT_EQ(kind, 3u);
    free(path);
  }
}

TEST(WebMetadataStore, ProcessWideMapOfStores) {
  webtest::WebEnv env;
  WQComPtr<iWQWebMetadataStorageBase> a, b, found;
  ASSERT_EQ(WQWEB_CreateWebMetadataStorage(a.Put()), S_OK);
  ASSERT_EQ(WQWEB_CreateWebMetadataStorage(b.Put()), S_OK);
  EXPECT_EQ(WQWEB_LookupStorage(L"https://x/sites/a/b", found.Put()), E_NOTFOUND);
  ASSERT_EQ(WQWEB_AddStorage(L"https://x/sites/a/b", a.Get()), S_OK);
  ASSERT_EQ(WQWEB_LookupStorage(L"https://x/sites/a/b", found.Put()), S_OK);
  EXPECT_EQ(found.Get(), a.Get());
  EXPECT_EQ(WQWEB_LookupStorage(L"HTTPS://x/sites/a/b", found.Put()), E_NOTFOUND) << "keys keep their case";
  // Adding under a key already in the map replaces the store and drops the map's reference to the
  // old one.
  ASSERT_EQ(WQWEB_AddStorage(L"https://x/sites/a/b", b.Get()), S_OK);
  ASSERT_EQ(WQWEB_LookupStorage(L"https://x/sites/a/b", found.Put()), S_OK);
  EXPECT_EQ(found.Get(), b.Get());
  // found still holds a reference to b. Without this reset, the count of b checked below would be
  // 3 instead of 2.
  found.Reset();
  // The map holds one reference of each store it keeps: a's went with it.
  EXPECT_EQ(a->AddRef(), 2u);
  a->Release();
  // Clearing drops the map's reference to b. AddRef then gives 2, the test's own reference plus
  // the one just taken, and Release puts the count back.
  WQWEB_ClearStorageMap();
  EXPECT_EQ(b->AddRef(), 2u);
  b->Release();
}

}  // namespace

}  // namespace web_metadata_store_test
