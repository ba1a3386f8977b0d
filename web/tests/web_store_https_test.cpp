// Web stores over a real HTTP stack: the curl request object against the
// local HTTPS server of store_server.py, which serves a cloud folder with
// access files, the store description and its index. A location signs in
// for its tenant, discovers its drive and folder and stores its settings;
// the store lists, downloads, caches, uploads, replaces and finds deleted
// files gone; the resolver finds access files through the web-store
// location and the cache when the server is stopped; an access file that
// vyrcmd cm wrote goes up, is found by name and opens with its password.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccresolve.h"
#include "access/wqaccweb.h"
#include "access/wqafloader.h"
#include "access/wqenckey.h"
#include "access/wqunwrap.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "foundation/wqtlv.h"
#include "msgcatalog.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "support/curl_request.h"
#include "support/oauth_server.h"
#include "support/web_env.h"
#include "support/web_helpers.h"
#include "testenv.h"
#include "web/wqcloudconn.h"
#include "web/wqwebstore.h"

namespace web_store_https_test {

namespace {

using webtest::FormValue;
using webtest::Take;
using webtest::Utf8;
using webtest::Wide;

// Browser counts here and SetUp sets it back to zero. Tests compare it to tell whether a store was
// opened with a new sign-in or with stored tokens.
int g_signIns = 0;

// Plays the browser: follows the authorize URL and reads the redirect.
HRESULT Browser(const wchar_t* url, const wchar_t*, const wchar_t*, const wchar_t*, void*, uint32_t, uint32_t,
                wchar_t** code, wchar_t** returnedState, int32_t*) {
  ++g_signIns;
  WQComPtr<iWQHttpRequest> request;
  HRESULT hr = WQWEB_CreateHttpRequest(request.Put());
  if (FAILED(hr)) {
    return hr;
  }
  // The result is not looked at, because what matters is the redirect: its target is read from the
  // request's Location header below.
  request->Get(url, nullptr, nullptr);
  const std::string location = webtest::ReplyLocation(request.Get());
  const std::string query = location.substr(location.find('?') + 1);
  *code = wcsdup(Wide(FormValue(query, "code")).c_str());
  *returnedState = wcsdup(Wide(FormValue(query, "state")).c_str());
  return S_OK;
}

// A failing ASSERT leaves only this helper, not SetUp, which then carries on with the next
// setting.
void SetSetting(const wchar_t* name, const std::wstring& value) {
  WQRegKey key;
  WQREG_KeyInit(&key);
  ASSERT_EQ(WQREG_CreateKey(&key, WQREG_HKEY_MACHINE_PRODUCT, WQWEB_WEBSTORE_SETTINGS_KEY, KEY_ALL_ACCESS), S_OK);
  ASSERT_EQ(WQREG_SetString(&key, name, value.c_str()), S_OK);
  WQREG_KeyRelease(&key);
}

std::string Bytes(const std::string& path) { return vyrtest::ReadFile(path); }

// lstat looks at the path itself, so a link reports its own mode and not that of its target. The
// mask drops the file type and keeps the permission, set-id and sticky bits: 040700 becomes 0700.
mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The time is converted to the unit the store reports, so that a downloaded file can be compared
// with the server's time directly.
WQFileTime MTime(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  WQFileTime t = 0;
  WQTIME_TimespecToFileTime(&st.st_mtim, &t);
  return t;
}

class WebStoreHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(server_.Running());
    webtest::InstallCurlRequests(server_.CaFile());
    WQWEB_SetSignInCallbacks(&Browser, nullptr, nullptr, nullptr, nullptr);
    g_signIns = 0;
    // The service is this host: its suffix, authority and registration.
    SetSetting(L"HostSuffix", L".0.0.1");
    SetSetting(L"AuthorityTemplate", server_.WideBase() + L"/oauth2");
    SetSetting(L"RedirectUri", L"http://localhost:8400/cb");
    SetSetting(L"ClientId", L"store-client");
    // The two name the same folder: location_ is the address a user would configure, folderUrl_
    // the API address that discovery must arrive at and that the settings must hold.
    location_ = server_.WideBase() + L"/sites/af/Shared%20Documents/store";
    folderUrl_ = server_.WideBase() + L"/_api/v2.0/drives/b!S1/items/ST";
  }
  void TearDown() override {
    // The map belongs to the process, not to the fixture. A store left in it would still be found
    // by the next test, with a connection to a server that has gone.
    WQWEB_ClearStorageMap();
    webtest::InstallCurlRequests("");
  }

  // Within one test, a further call may be answered from the process-wide map. A test that wants
  // the stored settings read again clears the map first.
  WQComPtr<iWQWebMetadataStorageBase> Store() {
    WQComPtr<iWQWebMetadataStorageBase> store;
    EXPECT_EQ(WQWEB_GetWebStorage(location_.c_str(), store.Put()), S_OK);
    return store;
  }
  template <class I>
  static WQComPtr<I> As(const WQComPtr<iWQWebMetadataStorageBase>& store) {
    WQComPtr<I> out;
    EXPECT_EQ(store.As(&out), S_OK);
    return out;
  }

  // The reply is searched as text, not parsed: the counter must be written as "item_gets": 3, with
  // one space after the colon, to give 3. A counter the reply does not name gives -1, which
  // callers must tell from 0.
  int Stat(const char* name) {
    WQComPtr<iWQHttpRequest> request;
    EXPECT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
    uint8_t* body = nullptr;
    uint32_t length = 0;
    const std::wstring url = server_.WideBase() + L"/admin/store/stats";
    EXPECT_EQ(request->Get(url.c_str(), &body, &length), S_OK);
    std::string text(reinterpret_cast<char*>(body), length);
    free(body);
    const std::string key = std::string("\"") + name + "\": ";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
  }
  void Admin(const std::wstring& path) {
    WQComPtr<iWQHttpRequest> request;
    ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
    const std::wstring url = server_.WideBase() + path;
    ASSERT_EQ(request->Post(url.c_str(), "", 0, 0, nullptr), S_OK);
  }

  // Names come back in the order of the store's list, which tests compare as it stands. Each
  // string is handed to Take, so only the array is left to free here.
  std::vector<std::string> Names(iWQWebMetadataStorageAccessFiles* files) {
    wchar_t** names = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(files->ListAccessFileNames(&names, &count), S_OK);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
      out.push_back(Utf8(Take(names[i])));
    }
    free(names);
    return out;
  }

  // Members are destroyed in reverse order, so the server goes first and the environment outlives
  // it. TearDown runs before either, while the server is still up.
  webtest::WebEnv env_;
  webtest::OAuthServer server_{"store_server.py"};
  std::wstring location_, folderUrl_;
};

TEST_F(WebStoreHttps, SignInDiscoveryAndStoredSettings) {
  WQComPtr<iWQWebMetadataStorageBase> store = Store();
  ASSERT_TRUE(store);
  EXPECT_EQ(g_signIns, 1);
  HRESULT code = E_FAIL;
  EXPECT_EQ(store->Connect(5000, &code), 1);
  EXPECT_EQ(code, S_OK);
  // The null arguments alone would give E_INVALIDARG on a new store; the check for a second Init
  // comes first.
  EXPECT_EQ(store->Init(nullptr, nullptr, nullptr, nullptr), E_ALREADY_INITIALIZED);

  // The settings of the location, and no back-off left for the tenant.
  GUID auth = WQIID_NULL;
  wchar_t* folder = nullptr;
  wchar_t* tenant = nullptr;
  ASSERT_EQ(WQWEB_FindWebStoreConfig(location_.c_str(), nullptr, &auth, &folder, &tenant), S_OK);
  EXPECT_EQ(Take(folder), folderUrl_);
  EXPECT_EQ(Take(tenant), L"127");
  EXPECT_FALSE(WQIID_IsNull(auth));
  WQRegKey timers;
  WQREG_KeyInit(&timers);
  ASSERT_EQ(WQWEB_OpenWebStoreTimerKey(KEY_READ, &timers), S_OK);
  uint32_t size = 0;
  EXPECT_TRUE(FAILED(WQREG_QueryBinary(&timers, L"127", nullptr, &size)));
  WQREG_KeyRelease(&timers);

  // A later run takes the stored settings and tokens: no sign-in, no
  // discovery.
  store.Reset();
  WQWEB_ClearStorageMap();
  env_.ReloadRegistry();
  // Taken after the reset and before the store is opened again, so that any lookup made by opening
  // or listing shows as a difference.
  const int lookups = Stat("item_gets");
  store = Store();
  ASSERT_TRUE(store);
  EXPECT_EQ(g_signIns, 1);
  EXPECT_EQ(As<iWQWebMetadataStorageAccessFiles>(store)->ListAccessFileItems(nullptr, &size), S_OK);
  EXPECT_EQ(Stat("item_gets"), lookups) << "the folder was looked up again";

  // A second location of the same tenant signs in with the tenant's stored
  // configuration.
  const std::wstring other = server_.WideBase() + L"/sites/af/Shared%20Documents";
  WQComPtr<iWQWebMetadataStorageBase> root;
  ASSERT_EQ(WQWEB_GetWebStorage(other.c_str(), root.Put()), S_OK);
  EXPECT_EQ(g_signIns, 1);
  ASSERT_EQ(WQWEB_FindWebStoreConfig(other.c_str(), nullptr, nullptr, &folder, nullptr), S_OK);
  EXPECT_EQ(Take(folder), server_.WideBase() + L"/_api/v2.0/drives/b!S1/items/R");
}

// A location whose percent-decoding is no well-formed UTF-8 is refused
// before anything is asked of the server: an overlong '/' would make it
// the location of the store above.
TEST_F(WebStoreHttps, ALocationWithAnOverlongSequenceIsRefused) {
  // %C0%AF is a two-byte form of the slash: the payload bits 00000 and 101111 give 0x2F. UTF-8
  // allows only the shortest form, so a strict decoder refuses it, while a loose one would read
  // /sites/af.
  const std::wstring overlong = server_.WideBase() + L"/sites%C0%AFaf/Shared%20Documents/store";
  // The host test alone accepts this URL, which shows that the refusal below comes from decoding
  // the path.
  ASSERT_TRUE(WQWEB_IsWebStoreLocation(overlong.c_str()));
  WQComPtr<iWQWebMetadataStorageBase> store;
  EXPECT_EQ(WQWEB_GetWebStorage(overlong.c_str(), store.Put()), E_INVALID_DATA);
  EXPECT_FALSE(store);
  EXPECT_EQ(g_signIns, 0);
  // Not an equality, because Stat gives -1 for a counter the server does not list, and either
  // answer means that no item was asked for.
  EXPECT_LE(Stat("item_gets"), 0);
  EXPECT_TRUE(FAILED(WQWEB_FindWebStoreConfig(overlong.c_str(), nullptr, nullptr, nullptr, nullptr)));
  // The well-formed location still signs in.
  EXPECT_TRUE(Store());
  EXPECT_EQ(g_signIns, 1);
}

TEST_F(WebStoreHttps, AFolderTheServerNoLongerKnowsIsFoundAgain) {
  ASSERT_TRUE(Store());
  // Without this, the next Store() could be answered from the map and would not read the settings
  // changed below.
  WQWEB_ClearStorageMap();
  // The stored settings name a folder the server does not have (moved or
  // made again since): its listing answers 404 with the server's error.
  WQComPtr<iWQWebAuth> auth;
  // Only the sign-in object is wanted, since saving a configuration needs one; the other results
  // are declined with null.
  ASSERT_EQ(WQWEB_OpenWebStoreSession(location_.c_str(), nullptr, nullptr, auth.Put(), nullptr), S_OK);
  const std::wstring gone = server_.WideBase() + L"/_api/v2.0/drives/b!S1/items/GONE";
  ASSERT_EQ(WQWEB_SaveWebStoreConfig(location_.c_str(), auth.Get(), L"127", gone.c_str()), S_OK);
  WQComPtr<iWQWebMetadataStorageBase> store = Store();
  ASSERT_TRUE(store);
  // The 7 makes sure that the 0 checked below was really written by the call.
  uint32_t count = 7;
  EXPECT_EQ(As<iWQWebMetadataStorageAccessFiles>(store)->ListAccessFileNames(nullptr, &count), S_OK);
  EXPECT_EQ(count, 0u);
  // Exactly one listing is counted, so the failed try at the missing folder does not show in this
  // counter.
  EXPECT_EQ(Stat("store_lists"), 1) << "the folder found again was listed";
  wchar_t* folder = nullptr;
  ASSERT_EQ(WQWEB_FindWebStoreConfig(location_.c_str(), nullptr, nullptr, &folder, nullptr), S_OK);
  EXPECT_EQ(Take(folder), folderUrl_) << "the settings name the folder found again";
  EXPECT_EQ(g_signIns, 1) << "the stored sign-in served";
}

TEST_F(WebStoreHttps, ListDownloadUploadReplaceAndDelete) {
  WQComPtr<iWQWebMetadataStorageBase> store = Store();
  ASSERT_TRUE(store);
  auto files = As<iWQWebMetadataStorageAccessFiles>(store);
  EXPECT_TRUE(Names(files.Get()).empty());
  EXPECT_EQ(files->AccessFileExists(L"team.yaf"), 0);

  vyrtest::TempDir dir;
  vyrtest::WriteFile(dir / "up.yaf", "first version");
  // The first argument names the file on the server and the last one the local source, which is
  // why up.yaf can be written anew and sent under another name.
  ASSERT_EQ(files->UploadAccessFileFromPath(L"team.yaf", nullptr, Wide(dir / "up.yaf").c_str()), S_OK);
  vyrtest::WriteFile(dir / "up.yaf", "other file");
  ASSERT_EQ(files->UploadAccessFileFromPath(L"other.yaf", nullptr, Wide(dir / "up.yaf").c_str()), S_OK);
  EXPECT_EQ(Names(files.Get()), (std::vector<std::string>{"team.yaf", "other.yaf"}));
  EXPECT_EQ(files->AccessFileExists(L"team.yaf"), 1);

  ASSERT_EQ(files->DownloadAccessFile(L"team.yaf", Wide(dir / "down.yaf").c_str()), S_OK);
  EXPECT_EQ(Bytes(dir / "down.yaf"), "first version");
  WQCloudItem* item = nullptr;
  ASSERT_EQ(files->GetFileItem(L"team.yaf", &item), S_OK);
  WQFileTime serverTime = 0;
  WQTIME_UnixToFileTime(static_cast<uint64_t>(item->lastModifiedTime), &serverTime);
  WQCLOUD_FreeItem(item);
  // A download gives the local file the server's modification time. The server's value is in Unix
  // time, so it is converted before the two are compared.
  EXPECT_EQ(MTime(dir / "down.yaf"), serverTime);

  // Replaced under the same name: the new content comes down.
  vyrtest::WriteFile(dir / "up.yaf", "second version");
  ASSERT_EQ(files->UploadAccessFileFromPath(L"team.yaf", nullptr, Wide(dir / "up.yaf").c_str()), S_OK);
  ASSERT_EQ(files->DownloadAccessFile(L"team.yaf", Wide(dir / "down.yaf").c_str()), S_OK);
  EXPECT_EQ(Bytes(dir / "down.yaf"), "second version");

  // Another client replaced it (a new id): one more scan finds it.
  Admin(L"/admin/store/replace?name=team.yaf");
  // Read after the replacement and just before the download, so the difference counts only the
  // listing needed to find the new id.
  const int lists = Stat("store_lists");
  ASSERT_EQ(files->DownloadAccessFile(L"team.yaf", Wide(dir / "again.yaf").c_str()), S_OK);
  EXPECT_EQ(Bytes(dir / "again.yaf"), "second version");
  EXPECT_EQ(Stat("store_lists"), lists + 1);

  // Deleted on the server: gone from the list, and nothing comes down.
  WQComPtr<iWQCloudFile> connector;
  // The deletion goes through a connector of its own and not through the store, so the store has
  // to notice by itself that the file is gone.
  ASSERT_EQ(WQWEB_OpenWebStoreSession(location_.c_str(), connector.Put(), nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(files->GetFileItem(L"other.yaf", &item), S_OK);
  const std::wstring url = server_.WideBase() + L"/_api/v2.0/drives/b!S1/items/" + item->id;
  WQCLOUD_FreeItem(item);
  ASSERT_EQ(connector->DeleteItem(url.c_str(), 0, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(files->AccessFileExists(L"other.yaf"), 0);
  // The two calls report a missing file differently: DownloadAccessFile with E_NOTFOUND,
  // GetFileItem with E_FILE_NOT_FOUND. Callers must not test for just one of them.
  EXPECT_EQ(files->DownloadAccessFile(L"other.yaf", Wide(dir / "gone.yaf").c_str()), E_NOTFOUND);
  EXPECT_EQ(Names(files.Get()), (std::vector<std::string>{"team.yaf"}));
  EXPECT_EQ(files->GetFileItem(L"notes.txt", &item), E_FILE_NOT_FOUND);
  ASSERT_EQ(files->GetFileItem(L"store.xml", &item), S_OK);
  EXPECT_EQ(Utf8(item->name), "Store.xml");
  WQCLOUD_FreeItem(item);
}

TEST_F(WebStoreHttps, IndexAndStoreDescriptionThroughTheCache) {
  WQComPtr<iWQWebMetadataStorageBase> store = Store();
  ASSERT_TRUE(store);
  auto cache = As<iWQWebMetadataStorageAccessFilesStore>(store);
  // S_FALSE is a success code, so SUCCEEDED would not tell it from a real upload; the value itself
  // has to be compared.
  EXPECT_EQ(cache->UploadStoreXml(), S_FALSE) << "nothing in a cache yet";

  wchar_t* path = nullptr;
  WQFileTime modified = 0;
  uint32_t kind = 0;
  ASSERT_EQ(cache->GetIndexInfo(1, 5000, &path, &modified, &kind), S_OK);
  const std::wstring indexPath = Take(path);
  EXPECT_EQ(indexPath, folderUrl_ + L"/index/indexApp.yci");
  EXPECT_EQ(kind, WQWEB_INDEX_CACHE);
  // Both counters are read after the first choice. The repeated call may then cost one item
  // request, to check the kept choice, but no new listing of the index folder.
  const int lists = Stat("index_lists"), gets = Stat("item_gets");
  ASSERT_EQ(cache->GetIndexInfo(1, 5000, &path, &modified, &kind), S_OK);
  free(path);
  EXPECT_EQ(Stat("index_lists"), lists) << "the choice is kept";
  EXPECT_EQ(Stat("item_gets"), gets + 1) << "and checked once";

  wchar_t* local = nullptr;
  ASSERT_EQ(cache->FetchToCache(indexPath.c_str(), &local), S_OK);
  const std::string fetched = Utf8(Take(local));
  EXPECT_EQ(Bytes(fetched), "approved cache");
  EXPECT_EQ(MTime(fetched), modified);
  // 19 is the length of /index/indexApp.yci: the cached copy keeps the subfolder as well as the
  // name.
  EXPECT_EQ(fetched.substr(fetched.size() - 19), "/index/indexApp.yci");

  uint32_t exists = 0;
  wchar_t* folder = nullptr;
  ASSERT_EQ(cache->GetStoreXmlLocation(0, &exists, &folder), S_OK);
  EXPECT_EQ(exists, 1u);
  // The store folder has a Store.xml of its own, as the test before this one shows, yet the index
  // folder is answered: a description there goes first.
  EXPECT_EQ(Take(folder), folderUrl_ + L"/index");

  // The whole store into a private cache folder; the description changed
  // there goes back into the index folder.
  auto files = As<iWQWebMetadataStorageAccessFiles>(store);
  vyrtest::TempDir dir;
  vyrtest::WriteFile(dir / "a.yaf", "access file a");
  ASSERT_EQ(files->UploadAccessFileFromPath(L"a.yaf", nullptr, Wide(dir / "a.yaf").c_str()), S_OK);
  wchar_t* cacheFolder = nullptr;
  wchar_t* storeXml = nullptr;
  ASSERT_EQ(cache->DownloadStore(1, &cacheFolder, &storeXml), S_OK);
  const std::string cached = Utf8(Take(cacheFolder)), description = Utf8(Take(storeXml));
  EXPECT_EQ(Mode(cached), 0700u);
  EXPECT_EQ(description, cached + "/index/store.xml");
  EXPECT_EQ(Bytes(description), "<store description='index'/>");
  EXPECT_EQ(Bytes(cached + "/a.yaf"), "access file a");
  vyrtest::WriteFile(description, "<store description='edited'/>");
  ASSERT_EQ(cache->UploadStoreXml(), S_OK);
  // Fetched again by its server URL, so the edited text has made the way up and back.
  ASSERT_EQ(cache->FetchToCache((folderUrl_ + L"/index/store.xml").c_str(), &local), S_OK);
  EXPECT_EQ(Bytes(Utf8(Take(local))), "<store description='edited'/>");
  ASSERT_EQ(cache->ClearCache(), S_OK);
  struct stat st{};
  EXPECT_NE(stat(cached.c_str(), &st), 0);
}

// lstat sees a link even when its target is missing, so a link left behind counts as present. The
// checks on removed links below depend on this.
bool Present(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// The cache folder is this user's alone: a new one after every clear, a
// caller's folder only when it is a real folder nobody else owns or may
// write into, and its removal follows no link at any level.
TEST_F(WebStoreHttps, TheCacheFolderIsOursAlone) {
  auto store = Store();
  auto cache = As<iWQWebMetadataStorageAccessFilesStore>(store);
  // Gives an empty folder name when the call returned none, so that failed cases can be compared
  // too. The description may be null, which free accepts.
  const auto download = [&cache](std::string* folder) {
    wchar_t* made = nullptr;
    wchar_t* description = nullptr;
    const HRESULT hr = cache->DownloadStore(0, &made, &description);
    *folder = made != nullptr ? Utf8(Take(made)) : "";
    free(description);
    return hr;
  };
  std::string first, second;
  ASSERT_EQ(download(&first), S_OK);
  ASSERT_EQ(cache->ClearCache(), S_OK);
  EXPECT_FALSE(Present(first));
  // Someone takes the old name meanwhile.
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022, so chmod sets the open
  // mode exactly.
  ASSERT_EQ(chmod(first.c_str(), 0777), 0);
  ASSERT_EQ(download(&second), S_OK);
  EXPECT_NE(second, first);
  EXPECT_EQ(Mode(second), 0700u);
  // rmdir removes only an empty directory, so its success is the proof that nothing was put there.
  EXPECT_EQ(rmdir(first.c_str()), 0) << "nothing was written into the planted folder";
  ASSERT_EQ(cache->ClearCache(), S_OK);
  EXPECT_FALSE(Present(second));

  vyrtest::TempDir dir;
  // This is where the links planted below lead. keep.txt is read again after each clear, to show
  // that the removal did not go through a link.
  const std::string outside = dir / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  vyrtest::WriteFile(outside + "/keep.txt", "not the cache's");
  const auto folder = [](const std::string& path, mode_t mode) {
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> plant;  // gives the folder to set
    HRESULT hr;
  } cases[] = {
      {"missing: made", [](const std::string& p) { return p; }, S_OK},
      {"own folder others may read", [&](const std::string& p) { return folder(p, 0755); }, S_OK},
      {"writable by the group", [&](const std::string& p) { return folder(p, 0770); }, E_DENIED},
      {"writable by all", [&](const std::string& p) { return folder(p, 01777); }, E_DENIED},
      {"file of ours",
       [&](const std::string& p) {
         // Owner and mode would pass here; the path is refused because it is a file and not a
         // folder.
         vyrtest::WriteFile(p, "", 0600);
         return p;
       },
       E_DENIED},
      {"link to a folder of ours",
       [&](const std::string& p) {
         EXPECT_EQ(symlink(outside.c_str(), p.c_str()), 0);
         return p;
       },
       E_DENIED},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.plant(dir / ("set" + std::to_string(n++)));
    // Setting the folder succeeds for each case, even the bad ones; the folder is judged only when
    // DownloadStore is about to use it.
    ASSERT_EQ(cache->SetCacheFolder(Wide(path).c_str()), S_OK);
    std::string got;
    EXPECT_EQ(download(&got), c.hr);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(got, path);
      // Either place will do, since the description may lie at the top or in the index folder.
      EXPECT_TRUE(Present(path + "/store.xml") || Present(path + "/index/store.xml"));
    } else {
      EXPECT_EQ(got, "");
      EXPECT_FALSE(Present(path + "/store.xml") || Present(path + "/index"));
      EXPECT_FALSE(Present(outside + "/store.xml") || Present(outside + "/index"));
    }
    ASSERT_EQ(cache->ClearCache(), S_OK);
    // Accepted folders must be gone and refused ones must still be there: a refused path was not
    // put to use, so the clear leaves it alone. For the link case, this sees the link itself.
    EXPECT_EQ(Present(path), FAILED(c.hr)) << "only a folder the cache used is removed";
    EXPECT_EQ(Bytes(outside + "/keep.txt"), "not the cache's");
  }

  // Links inside the folder, and the folder itself swapped for a link after
  // it was used: the removal takes the links, never what they point at.
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "folder swapped for a link" : "links inside");
    const std::string path = dir / (swapped ? "swapped" : "inside");
    // The path does not exist yet, so the download makes the folder and the cache counts it as
    // used. The links are planted only after that; earlier, the folder itself would have been
    // refused.
    ASSERT_EQ(cache->SetCacheFolder(Wide(path).c_str()), S_OK);
    std::string got;
    ASSERT_EQ(download(&got), S_OK);
    if (swapped) {
      ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
      ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(symlink(outside.c_str(), (path + "/escape").c_str()), 0);
      ASSERT_EQ(mkdir((path + "/sub").c_str(), 0700), 0);
      ASSERT_EQ(symlink(outside.c_str(), (path + "/sub/up").c_str()), 0);
      ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (path + "/sub/file").c_str()), 0);
    }
    ASSERT_EQ(cache->ClearCache(), S_OK);
    // In the swapped case the path is now a link, and the link must go while its target stays. The
    // renamed real folder is not looked at.
    EXPECT_FALSE(Present(path));
    EXPECT_EQ(Bytes(outside + "/keep.txt"), "not the cache's");
  }
}

TEST_F(WebStoreHttps, AFolderOfAnotherUserIsNotTheCache) {
  vyrtest::TempDir dir;
  const std::string theirs = dir / "theirs";
  // With mode 0755 nobody but the owner may write, and the same mode was accepted for a folder of
  // our own above. Ownership is therefore the only reason left for the refusal.
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  // Giving a folder away usually needs root, so without that right the test is skipped, not
  // failed. The user id one above ours need not belong to an account.
  if (chown(theirs.c_str(), geteuid() + 1, getegid()) != 0) {
    GTEST_SKIP() << "no other user to give a folder to here: " << strerror(errno);
  }
  auto store = Store();
  auto cache = As<iWQWebMetadataStorageAccessFilesStore>(store);
  ASSERT_EQ(cache->SetCacheFolder(Wide(theirs).c_str()), S_OK);
  wchar_t* made = nullptr;
  wchar_t* description = nullptr;
  EXPECT_EQ(cache->DownloadStore(0, &made, &description), E_DENIED);
  // A refused call leaves both results null, so there is nothing to free.
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(description, nullptr);
  EXPECT_FALSE(Present(theirs + "/store.xml") || Present(theirs + "/index"));
  ASSERT_EQ(cache->ClearCache(), S_OK);
  EXPECT_TRUE(Present(theirs)) << "a folder the cache never used is not removed";
}

}  // namespace

}  // namespace web_store_https_test
