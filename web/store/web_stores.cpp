// Web stores of locations: the signed-in session of a location (stored
// settings, or a sign-in for the tenant and the discovery of its drive and
// folder), the process-wide map of stores, the entry points of the
// access-file layer and the services installed into it.
#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>

#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccweb.h"
#include "auth/text_util.h"
#include "foundation/wqprop.h"
#include "foundation/wqresult.h"
#include "foundation/wqtime.h"
#include "policy/policies.h"
#include "store/locations.h"
#include "web/wqcloudconn.h"
#include "web/wqurl.h"
#include "web/wqwebstore.h"

namespace {

using wqweb::Hand;
using wqweb::Str;

constexpr uint32_t kOAuth2Flags = 7;
constexpr int32_t kLoginFlag = 1;
constexpr uint32_t kMinTimeoutMs = 12000;

// The time-out of the connection being made on this thread: the requests
// of its sign-in and discovery are held to it too (0: the request object's
// own).
thread_local uint32_t t_sessionTimeoutMs = 0;

// Runs between Initialize and Open in both sign-in paths. A time-out of 5000 is raised to 12000,
// 30000 is kept as it is, and 0 leaves the request untouched.
void ApplySessionTimeout(iWQHttpRequest* request) {
  if (t_sessionTimeoutMs != 0) {
    request->SetTimeout(t_sessionTimeoutMs > kMinTimeoutMs ? t_sessionTimeoutMs : kMinTimeoutMs, 0);
  }
}

// ---------------------------------------------------------------------------
// The map of stores by location.

std::map<std::wstring, iWQWebMetadataStorageBase*>* g_stores = nullptr;

// Each entry owns one reference to its store, taken in WQWEB_AddStorage. The map object is never
// deleted, only emptied, so atexit is registered once and a call after the clearing still finds a
// valid, empty map.
std::map<std::wstring, iWQWebMetadataStorageBase*>& Stores() {
  if (g_stores == nullptr) {
    g_stores = new std::map<std::wstring, iWQWebMetadataStorageBase*>;
    atexit(&WQWEB_ClearStorageMap);
  }
  return *g_stores;
}

// Atomic because the provider can be replaced while another thread builds an agent string;
// UserAgent loads it once, so the null test and the call see the same pointer.
std::atomic<WQWEB_UserAgentProvider> g_userAgentProvider{nullptr};

// Takes the text from the installed provider, or builds the default without one. Either way the
// buffer belongs to this function and is freed here; on failure *out keeps its old value.
HRESULT UserAgent(std::wstring* out) {
  wchar_t* agent = nullptr;
  const WQWEB_UserAgentProvider provider = g_userAgentProvider.load();
  const HRESULT hr = provider != nullptr ? provider(&agent) : WQWEB_BuildUserAgent(nullptr, nullptr, &agent);
  if (SUCCEEDED(hr)) {
    *out = Str(agent);
  }
  free(agent);
  return hr;
}

std::wstring ReplaceTenant(const std::wstring& templ, const std::wstring& tenant) {
  // The template is a setting: its "%ls" is replaced as text, never used as
  // a format.
  std::wstring out = templ;
  // Only the first "%ls" is replaced: "a/%ls/b" with tenant "t1" gives "a/t1/b". A template
  // without the marker comes back unchanged.
  const size_t at = out.find(L"%ls");
  if (at != std::wstring::npos) {
    out.replace(at, 3, tenant);
  }
  return out;
}

std::wstring HostSuffixSetting() {
  WQWebStoreSettings settings;
  WQWEB_ReadWebStoreSettings(&settings);
  // The copy has to be made before the settings are freed, since the struct owns the text.
  const std::wstring suffix = Str(settings.hostSuffix);
  WQWEB_FreeWebStoreSettings(&settings);
  return suffix;
}

// The site root a stored folder URL begins with.
std::wstring SiteRootOf(const std::wstring& folderUrl) {
  const size_t at = folderUrl.find(L"_api/");
  return at == std::wstring::npos ? std::wstring() : folderUrl.substr(0, at);
}

// The request object and the sign-in that authorises it, kept together. auth is filled only after
// Open succeeded, so a failed set-up may leave request set and auth empty.
struct Session {
  WQComPtr<iWQHttpRequest> request;
  WQComPtr<iWQWebAuth> auth;
};

// The OAuth2 set-up shared by a stored configuration and a new sign-in, up
// to the opened request object.
HRESULT OpenRequest(iWQWebAuth* auth, const std::wstring& agent, Session* session) {
  HRESULT hr = WQWEB_CreateHttpRequest(session->request.Put());
  if (SUCCEEDED(hr)) {
    hr = session->request->Initialize(auth, 0, 0, agent.c_str());
  }
  // The time-out is set after Initialize and before Open, so it is already in place when Open
  // runs.
  if (SUCCEEDED(hr)) {
    ApplySessionTimeout(session->request.Get());
  }
  if (SUCCEEDED(hr)) {
    hr = session->request->Open();
  }
  if (SUCCEEDED(hr)) {
    session->auth = WQComPtr<iWQWebAuth>::Share(auth);
  }
  return hr;
}

HRESULT PromptFor(const std::wstring& siteRoot, std::wstring* prompt) {
  wchar_t* text = nullptr;
  const HRESULT hr = WQWEB_BuildSignInPromptText(siteRoot.c_str(), &text);
  if (SUCCEEDED(hr)) {
    *prompt = Str(text);
  }
  free(text);
  return hr;
}

// A session from a stored web-auth configuration. S_FALSE when the
// configuration gives no object (it signs in with nothing).
HRESULT SessionFromConfig(REFGUID id, const std::wstring& siteRoot, Session* session) {
  WQWebStoreSettings settings;
  WQWEB_ReadWebStoreSettings(&settings);
  const std::wstring clientId = Str(settings.clientId);
  WQWEB_FreeWebStoreSettings(&settings);
  int32_t sso = 0;
  WQWEB_GetSsoSetting(WQWEB_SSO_AZURE_IDENTITY, &sso);
  std::wstring agent, prompt;
  HRESULT hr = UserAgent(&agent);
  WQComPtr<iWQWebAuth> auth;
  if (SUCCEEDED(hr)) {
    hr = WQWEB_CreateWebAuthFromConfig(id, auth.Put());
  }
  // S_FALSE passes SUCCEEDED, so OpenSession compares the result with S_OK or S_FALSE itself
  // before it uses the session.
  if (SUCCEEDED(hr) && !auth) {
    return S_FALSE;
  }
  WQComPtr<iWQWebAuthOAuth2> oauth;
  if (SUCCEEDED(hr)) {
    hr = auth.As(&oauth);
  }
  if (SUCCEEDED(hr)) {
    hr = oauth->SetFlags(kOAuth2Flags);
  }
  if (SUCCEEDED(hr)) {
    hr = PromptFor(siteRoot, &prompt);
  }
  if (SUCCEEDED(hr)) {
    hr = oauth->SetClientInfo(nullptr, nullptr, nullptr, prompt.c_str(), kLoginFlag);
  }
  // The object was made from the stored configuration, so only the client id, agent and single
  // sign-on setting are supplied here. SignInTenant, which starts from an empty object, also
  // passes authority, redirect and scope.
  if (SUCCEEDED(hr)) {
    hr = oauth->ConfigureClient(clientId.c_str(), nullptr, agent.c_str(), sso);
  }
  return SUCCEEDED(hr) ? OpenRequest(auth.Get(), agent, session) : hr;
}

// Builds an OAuth2 object from the web store settings and opens a request with it. The session is
// touched only once the configuration succeeded; OpenSession then calls Refresh on the result
// before it counts the user as signed in.
HRESULT SignInTenant(const WQWebStoreLocation& where, Session* session) {
  WQComPtr<iWQHttpRequest> first;
  HRESULT hr = WQWEB_CreateHttpRequest(first.Put());
  if (FAILED(hr)) {
    return hr;
  }
  WQWebStoreSettings settings;
  WQWEB_ReadWebStoreSettings(&settings);
  const std::wstring authority = ReplaceTenant(Str(settings.authorityTemplate), Str(where.tenant));
  const std::wstring redirect = Str(settings.redirectUri), clientId = Str(settings.clientId);
  WQWEB_FreeWebStoreSettings(&settings);
  const std::wstring root = Str(where.siteRoot);
  const std::wstring scope = root + L"MyFiles.Write offline_access " + root + L"AllSites.Read";
  int32_t sso = 0;
  WQWEB_GetSsoSetting(WQWEB_SSO_AZURE_IDENTITY, &sso);
  std::wstring agent, prompt;
  WQComPtr<iWQWebAuth> auth;
  WQComPtr<iWQWebAuthOAuth2> oauth;
  hr = WQWEB_CreateOAuth2WebAuth(auth.Put());
  if (SUCCEEDED(hr)) {
    hr = auth.As(&oauth);
  }
  if (SUCCEEDED(hr)) {
    hr = UserAgent(&agent);
  }
  if (SUCCEEDED(hr)) {
    hr = oauth->SetFlags(kOAuth2Flags);
  }
  if (SUCCEEDED(hr)) {
    hr = PromptFor(root, &prompt);
  }
  if (SUCCEEDED(hr)) {
    hr = oauth->SetClientInfo(nullptr, nullptr, nullptr, prompt.c_str(), kLoginFlag);
  }
  if (SUCCEEDED(hr)) {
    hr = oauth->Configure(authority.c_str(), redirect.c_str(), clientId.c_str(), nullptr, agent.c_str(), nullptr, 0,
                          nullptr, scope.c_str(), nullptr, sso, nullptr);
  }
  if (FAILED(hr)) {
    return hr;
  }
  session->request = first;
  hr = session->request->Initialize(auth.Get(), 0, 0, agent.c_str());
  if (SUCCEEDED(hr)) {
    ApplySessionTimeout(session->request.Get());
  }
  if (SUCCEEDED(hr)) {
    hr = session->request->Open();
  }
  if (SUCCEEDED(hr)) {
    session->auth = auth;
  }
  return hr;
}

// A site root the service's token may go to: exactly "https://" host
// [":" port] "/", its host as the transport reads it a name under the
// service's suffix. A root from the registry or a location that reads
// otherwise (a '?' or '#' in what looks like the host) is refused. Each
// rule stands alone: the scheme, the host, and the root written as exactly
// the origin the transport reads.
bool IsServiceRoot(const std::wstring& root) {
  wchar_t* scheme = nullptr;
  wchar_t* host = nullptr;
  uint32_t port = 0;
  if (FAILED(WQWEB_GetUrlOrigin(root.c_str(), &scheme, &host, &port))) {
    return false;
  }
  const std::wstring name = Str(host);
  const std::wstring origin = Str(scheme) + L"://" + name;
  // Evaluated before the two strings are freed; only the result is needed afterwards.
  const bool https = wcscmp(scheme, L"https") == 0;
  free(scheme);
  free(host);
  // The suffix is a setting and may be typed in any case, while the comparison below is
  // case-sensitive, so it is lowered first.
  std::wstring suffix = HostSuffixSetting();
  for (wchar_t& c : suffix) {
    c = static_cast<wchar_t>(towlower(c));
  }
  // The host must be longer than the suffix and end in it: with ".example.com", "a.example.com"
  // passes and a host equal to the suffix does not. An empty suffix would match every host, so it
  // refuses all roots.
  if (!https || suffix.empty() || name.size() <= suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::wstring plain = origin + L"/";
  const std::wstring withPort = origin + L":" + std::to_wstring(port) + L"/";
  return (port == 443 && wcscasecmp(root.c_str(), plain.c_str()) == 0) ||
         wcscasecmp(root.c_str(), withPort.c_str()) == 0;
}

// One authorised GET of the discovery; the reply body. Signed as the
// connector signs: only a request to the site root's scheme, host and port.
HRESULT AuthorizedGet(const Session& session, const std::wstring& root, const std::wstring& url,
                      std::string* body) {
  // Both tests come before AuthorizeRequest, so a refused URL is neither signed nor sent.
  if (!IsServiceRoot(root) || WQWEB_IsSameOrigin(url.c_str(), root.c_str()) == 0) {
    return E_INVALID_DATA;
  }
  HRESULT hr = session.auth->AuthorizeRequest(session.request.Get(), url.c_str());
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (SUCCEEDED(hr)) {
    hr = session.request->Get(url.c_str(), &bytes, &length);
  }
  // A reply above the parser's limit is dropped before it is copied. A successful reply without a
  // buffer is accepted and becomes an empty body.
  if (SUCCEEDED(hr) && bytes != nullptr && length > wqweb::kMaxParsedReply) {
    hr = E_INVALID_DATA;
  }
  if (SUCCEEDED(hr)) {
    body->assign(reinterpret_cast<const char*>(bytes), bytes != nullptr ? length : 0);
  }
  free(bytes);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT Attach(const Session& session, const std::wstring& siteRoot, WQComPtr<iWQCloudFile>* file) {
  WQComPtr<iWQCloudDrive> drive;
  HRESULT hr = WQCLOUD_CreateConnector(drive.Put());
  WQCloudAttachInfo info{session.auth.Get(), session.request.Get(), siteRoot.c_str()};
  if (SUCCEEDED(hr)) {
    hr = drive->Attach(&info);
  }
  // The file interface is asked for after Attach, so the caller receives a connector only when it
  // is already bound to the session.
  if (SUCCEEDED(hr)) {
    hr = drive.As(file);
  }
  return hr;
}

// The site, its drive of the library and the folder's item id.
HRESULT Discover(const WQWebStoreLocation& where, const Session& session, WQComPtr<iWQCloudFile>* file,
                 std::wstring* folderUrl) {
  // Each answer feeds the next request: the site name gives the site id, the site id its list of
  // drives, the library URL picks the drive id from that list, and the path inside the drive gives
  // the item id.
  const std::wstring root = Str(where.siteRoot);
  wchar_t* site = nullptr;
  HRESULT hr = WQWEB_EncodeQueryValue(where.site, &site);
  if (FAILED(hr)) {
    return hr;
  }
  std::string reply;
  hr = AuthorizedGet(session, root, root + L"_api/v2.0/sites/root:/sites/" + site, &reply);
  free(site);
  if (FAILED(hr)) {
    return hr;
  }
  // The ids the server names go into URLs as path segments.
  wchar_t* siteId = nullptr;
  wchar_t* driveId = nullptr;
  wchar_t* segment = nullptr;
  hr = WQWEB_ParseSiteId(reply.data(), static_cast<uint32_t>(reply.size()), &siteId);
  if (SUCCEEDED(hr)) {
    hr = WQWEB_EncodeIdSegment(siteId, &segment);
  }
  if (SUCCEEDED(hr)) {
    hr = AuthorizedGet(session, root, root + L"_api/v2.0/sites/" + segment + L"/drives", &reply);
  }
  free(siteId);
  free(segment);
  // The pointer is reused for the drive id and the item id. Resetting it keeps the later free from
  // releasing the same buffer again when a step in between fails.
  segment = nullptr;
  if (SUCCEEDED(hr)) {
    hr = WQWEB_FindDriveIdByUrl(reply.data(), static_cast<uint32_t>(reply.size()), where.libraryUrl, &driveId);
  }
  if (SUCCEEDED(hr)) {
    hr = WQWEB_EncodeIdSegment(driveId, &segment);
  }
  const std::wstring drive = Str(segment);
  free(driveId);
  free(segment);
  segment = nullptr;
  if (SUCCEEDED(hr)) {
    hr = Attach(session, root, file);
  }
  // This path is given to the connector without the site root. When the location names nothing
  // below the library, rest is empty or "/" and the path stays "/_api/v2.0/drives/D/root:", the
  // top of the drive.
  std::wstring path = L"/_api/v2.0/drives/" + drive + L"/root:";
  const std::wstring rest = Str(where.rest);
  if (SUCCEEDED(hr) && !rest.empty() && rest != L"/") {
    wchar_t* joined = nullptr;
    hr = WQWEB_JoinUrl(path.c_str(), rest.c_str(), &joined, 0);
    path = Str(joined);
    free(joined);
  }
  wchar_t* itemId = nullptr;
  if (SUCCEEDED(hr)) {
    // The same connector object, asked for its drive interface because ResolveUrl is called
    // through that one.
    WQComPtr<iWQCloudDrive> connector;
    hr = file->As(&connector);
    if (SUCCEEDED(hr)) {
      hr = connector->ResolveUrl(path.c_str(), nullptr, &itemId, nullptr);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = WQWEB_EncodeIdSegment(itemId, &segment);
  }
  // The URL must keep the form root + "_api/...": it is stored, and on a later run SiteRootOf cuts
  // the root out of it at that marker.
  if (SUCCEEDED(hr)) {
    *folderUrl = root + L"_api/v2.0/drives/" + drive + L"/items/" + segment;
  }
  free(itemId);
  free(segment);
  return hr;
}

// ---------------------------------------------------------------------------
// The services of the access-file layer. The access layer may call from its
// background loader while a command runs; the stores have no lock of their
// own, so every call goes through one.

std::recursive_mutex g_serviceLock;
// Set by WQWEB_RegisterWebStoreServices; while it is null, unreachable stores are not reported to
// anyone.
void (*g_unreachable)(const wchar_t*, HRESULT) = nullptr;

// The cast is valid only because the connect service put exactly this interface pointer into the
// void*. Handing out another interface of the store there would break every service that goes
// through here.
iWQWebMetadataStorageAccessFiles* Files(void* store) { return static_cast<iWQWebMetadataStorageAccessFiles*>(store); }

// The entries are matched to the fields of WQACCWebStoreServices by position, so their order must
// follow that struct. Those that work on a store take g_serviceLock; the location test and the
// unreachable report do not.
const WQACCWebStoreServices kServices = {
    [](const wchar_t* location) -> int32_t { return WQWEB_IsWebStoreLocation(location); },
    [](const wchar_t* location, uint32_t timeoutMs, void** store) -> HRESULT {
      std::lock_guard<std::recursive_mutex> guard(g_serviceLock);
      HRESULT result = S_OK;
      iWQWebMetadataStorageAccessFiles* files = nullptr;
      // A return of 0 can come with a success code, such as S_FALSE for a location that is no web
      // store. It is turned into E_FAIL so that the access layer never sees success without a
      // store.
      if (WQWEB_ConnectWebStorage(location, timeoutMs, &result, &files, nullptr) == 0) {
        return FAILED(result) ? result : E_FAIL;
      }
      *store = files;
      return S_OK;
    },
    [](void* store, const wchar_t* name) -> int32_t {
      std::lock_guard<std::recursive_mutex> guard(g_serviceLock);
      return Files(store)->AccessFileExists(name);
    },
    [](void* store, const wchar_t* name, WQFileTime* time) -> HRESULT {
      std::lock_guard<std::recursive_mutex> guard(g_serviceLock);
      WQCloudItem* item = nullptr;
      HRESULT hr = Files(store)->GetFileItem(name, &item);
      if (SUCCEEDED(hr)) {
        // Times below zero are raised to 0 before the cast, because -1 as an unsigned 64-bit value
        // would be 18446744073709551615.
        hr = WQTIME_UnixToFileTime(static_cast<uint64_t>(item->lastModifiedTime > 0 ? item->lastModifiedTime : 0),
                                   time);
      }
      WQCLOUD_FreeItem(item);
      return hr;
    },
    [](void* store, const wchar_t* name, uint32_t timeoutMs, uint32_t origin, iAccessFile** file) -> HRESULT {
      std::lock_guard<std::recursive_mutex> guard(g_serviceLock);
      *file = nullptr;
      return Files(store)->LoadAccessFile(name, timeoutMs, origin, nullptr, file);
    },
    [](void* store, const wchar_t* name, const wchar_t* localPath) -> HRESULT {
      std::lock_guard<std::recursive_mutex> guard(g_serviceLock);
      return Files(store)->DownloadAccessFile(name, localPath);
    },
    [](void* store, const wchar_t* name, const wchar_t* localPath) -> HRESULT {
      std::lock_guard<std::recursive_mutex> guard(g_serviceLock);
      return Files(store)->UploadAccessFileFromPath(name, nullptr, localPath);
    },
    [](void* store) {
      std::lock_guard<std::recursive_mutex> guard(g_serviceLock);
      // Gives back the reference handed out by the connect service. The map keeps its own, so the
      // store stays available for the next connect.
      Files(store)->Release();
    },
    [](const wchar_t* location, HRESULT result) {
      if (g_unreachable != nullptr) {
        g_unreachable(location, result);
      }
    },
};

}  // namespace

HRESULT WQWEB_LookupStorage(const wchar_t* location, iWQWebMetadataStorageBase** out) {
  if (location == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  const auto found = Stores().find(location);
  if (found == Stores().end()) {
    return E_NOTFOUND;
  }
  found->second->AddRef();
  *out = found->second;
  return S_OK;
}

HRESULT WQWEB_AddStorage(const wchar_t* location, iWQWebMetadataStorageBase* store) {
  if (location == nullptr || store == nullptr) {
    return E_INVALIDARG;
  }
  // The new reference is taken before the old one is dropped. If the same store is added again
  // under its location, the other order could destroy it in between.
  store->AddRef();
  // operator[] creates a null slot for a new location, which is why the old value is tested before
  // Release.
  iWQWebMetadataStorageBase*& slot = Stores()[location];
  if (slot != nullptr) {
    slot->Release();
  }
  slot = store;
  return S_OK;
}

void WQWEB_ClearStorageMap() {
  if (g_stores == nullptr) {
    return;
  }
  // The entries are moved to a local map first, so a Release that leads back into the store map
  // finds it empty and does not disturb this loop.
  std::map<std::wstring, iWQWebMetadataStorageBase*> stores;
  stores.swap(*g_stores);
  for (auto& entry : stores) {
    entry.second->Release();
  }
}

void WQWEB_SetUserAgentProvider(WQWEB_UserAgentProvider provider) { g_userAgentProvider.store(provider); }

namespace {

// With stored, the settings of an earlier run give the folder without a
// discovery; without, the folder is discovered again.
HRESULT OpenSession(const wchar_t* location, bool stored, iWQCloudFile** file, iWQHttpRequest** request,
                    iWQWebAuth** webAuth, wchar_t** folderUrl) {
  if (location == nullptr) {
    return E_BAD_PATHNAME;
  }
  Session session;
  WQComPtr<iWQCloudFile> connector;
  std::wstring folder;
  GUID id = WQIID_NULL;
  // Starting from E_NOTFOUND lets a call without stored settings take the same path as one whose
  // lookup found none.
  HRESULT hr = E_NOTFOUND;
  if (stored) {
    wchar_t* storedFolder = nullptr;
    wchar_t* storedTenant = nullptr;
    hr = WQWEB_FindWebStoreConfig(location, nullptr, &id, &storedFolder, &storedTenant);
    folder = Str(storedFolder);
    free(storedFolder);
    free(storedTenant);
  }
  // Only a missing configuration leads on to the discovery; another failure of the lookup ends the
  // call.
  if (FAILED(hr) && hr != E_NOTFOUND) {
    return hr;
  }
  bool ready = false;
  if (SUCCEEDED(hr) && !SiteRootOf(folder).empty()) {
    // Settings of an earlier run: no discovery.
    const std::wstring root = SiteRootOf(folder);
    // The root comes from stored settings, so it is tested before a session is built on it.
    if (!IsServiceRoot(root)) {
      return E_INVALID_DATA;
    }
    hr = SessionFromConfig(id, root, &session);
    if (FAILED(hr)) {
      return hr;
    }
    // S_FALSE means the configuration gave no sign-in object. ready then stays false and the
    // location is parsed and discovered as if nothing had been stored.
    if (hr == S_OK) {
      if (FAILED(hr = Attach(session, root, &connector))) {
        return hr;
      }
      ready = true;
    }
  }
  WQWebStoreLocation where = {};
  if (!ready) {
    if (FAILED(hr = WQWEB_ParseWebStoreLocation(location, &where))) {
      return hr;
    }
    id = WQIID_NULL;
    // Looks for an existing sign-in for the same tenant and site root, which another location may
    // have left, before the user is asked again.
    hr = wqweb::FindTenantSignIn(Str(where.tenant), Str(where.siteRoot), &id);
    if (SUCCEEDED(hr)) {
      hr = SessionFromConfig(id, Str(where.siteRoot), &session);
      // Mapped to E_NOTFOUND so that a configuration without a sign-in object also reaches the new
      // sign-in below.
      if (hr == S_FALSE) {
        hr = E_NOTFOUND;
      }
    }
    if (hr == E_NOTFOUND) {
      // A new sign-in for the tenant, not more often than the back-off lets;
      // the stamp goes once the user signed in.
      hr = WQWEB_BeginTenantSignIn(where.tenant);
      if (SUCCEEDED(hr)) {
        hr = SignInTenant(where, &session);
      }
      if (SUCCEEDED(hr) && SUCCEEDED(hr = session.auth->Refresh())) {
        WQWEB_EndTenantSignIn(where.tenant);
      }
    }
    if (SUCCEEDED(hr)) {
      hr = Discover(where, session, &connector, &folder);
    }
    // The result of saving is not checked: the session works without it, and the next run merely
    // has to discover the folder again. This must come before where is freed, as it reads the
    // tenant from it.
    if (SUCCEEDED(hr)) {
      WQWEB_SaveWebStoreConfig(location, session.auth.Get(), where.tenant, folder.c_str());
    }
    WQWEB_FreeWebStoreLocation(&where);
    if (FAILED(hr)) {
      return hr;
    }
  }
  // Handing over the folder text is the one step here that can fail, so it comes first. The Detach
  // calls after it cannot fail, and no object is given out on an error.
  if (folderUrl != nullptr && FAILED(hr = Hand(folder, folderUrl))) {
    return hr;
  }
  if (file != nullptr) {
    *file = connector.Detach();
  }
  if (request != nullptr) {
    *request = session.request.Detach();
  }
  if (webAuth != nullptr) {
    *webAuth = session.auth.Detach();
  }
  return S_OK;
}

}  // namespace

// Tries the stored settings before a discovery. Each out pointer may be null; an object not asked
// for is released with the local session.
HRESULT WQWEB_OpenWebStoreSession(const wchar_t* location, iWQCloudFile** file, iWQHttpRequest** request,
                                  iWQWebAuth** webAuth, wchar_t** folderUrl) {
  return OpenSession(location, true, file, request, webAuth, folderUrl);
}

// Passes over the stored folder even if there is one, discovers it again and saves the result. An
// existing sign-in of the tenant may still be used.
HRESULT WQWEB_ReopenWebStoreSession(const wchar_t* location, iWQCloudFile** file, iWQHttpRequest** request,
                                    iWQWebAuth** webAuth, wchar_t** folderUrl) {
  return OpenSession(location, false, file, request, webAuth, folderUrl);
}

// Answers from the map when it can, otherwise opens a session, builds a store and adds it. S_FALSE
// with a null *out means the location is no web store. A failure is not remembered, so the next
// call tries again.
HRESULT WQWEB_GetWebStorage(const wchar_t* location, iWQWebMetadataStorageBase** out) {
  if (location == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  if (WQWEB_IsWebStoreLocation(location) == 0) {
    return S_FALSE;
  }
  if (SUCCEEDED(WQWEB_LookupStorage(location, out))) {
    return S_OK;
  }
  WQComPtr<iWQCloudFile> file;
  WQComPtr<iWQHttpRequest> request;
  wchar_t* folder = nullptr;
  HRESULT hr = WQWEB_OpenWebStoreSession(location, file.Put(), request.Put(), nullptr, &folder);
  WQComPtr<iWQWebMetadataStorageBase> store;
  if (SUCCEEDED(hr)) {
    hr = WQWEB_CreateWebMetadataStorage(store.Put());
  }
  // Init comes before WQWEB_AddStorage, so the map never holds a store whose set-up failed.
  if (SUCCEEDED(hr)) {
    hr = store->Init(file.Get(), request.Get(), folder, location);
  }
  free(folder);
  if (SUCCEEDED(hr)) {
    hr = WQWEB_AddStorage(location, store.Get());
  }
  if (FAILED(hr)) {
    return hr;
  }
  *out = store.Detach();
  return S_OK;
}

namespace {

// The location asked for, or the first access-file folder (or location of
// the location policy) that is a web store; S_FALSE when none.
HRESULT PickLocation(const wchar_t* location, bool fromLocationPolicy, std::wstring* out) {
  // A given location is only normalised here, not tested; WQWEB_GetWebStorage answers S_FALSE
  // later if it is no web store. Forward slashes make both spellings of a path share one key in
  // the map.
  if (location != nullptr) {
    wchar_t* forward = nullptr;
    const HRESULT hr = WQWEB_ForwardSlashes(location, &forward);
    if (SUCCEEDED(hr)) {
      *out = Str(forward);
    }
    free(forward);
    return hr;
  }
  if (!fromLocationPolicy) {
    WQAccessFileFolders folders;
    HRESULT hr = WQACC_GetAccessFileFolders(&folders, nullptr);
    if (FAILED(hr)) {
      return hr;
    }
    hr = S_FALSE;
    for (uint32_t i = 0; hr == S_FALSE && i < folders.count; ++i) {
      wchar_t* forward = nullptr;
      // A folder whose conversion fails is skipped like one that is no web store: hr stays S_FALSE
      // and the loop goes on.
      if (WQWEB_IsWebStoreLocation(folders.folders[i]) != 0 &&
          SUCCEEDED(WQWEB_ForwardSlashes(folders.folders[i], &forward))) {
        *out = Str(forward);
        hr = S_OK;
      }
      free(forward);
    }
    WQACC_FreeAccessFileFolders(&folders);
    return hr;
  }
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  // An unreadable policy counts as an empty one, whereas a failure to read the folders above is
  // returned to the caller.
  if (FAILED(WQACC_GetAccessFileLocationPolicy(&items, &count))) {
    return S_FALSE;
  }
  HRESULT hr = S_FALSE;
  for (uint32_t i = 0; hr == S_FALSE && i < count; ++i) {
    if (items[i].value == nullptr || *items[i].value == L'\0') {
      continue;
    }
    WQProperty** props = nullptr;
    uint32_t propCount = 0;
    if (FAILED(WQPROP_Parse(items[i].value, &props, &propCount, 0, L'\0', L'\0'))) {
      continue;
    }
    // Only the first property called "Location", in any letter case, counts for an item. If it is
    // no web store, the search moves on to the next item.
    for (uint32_t k = 0; k < propCount; ++k) {
      if (props[k]->name != nullptr && wcscasecmp(props[k]->name, L"Location") == 0) {
        if (props[k]->value != nullptr && WQWEB_IsWebStoreLocation(props[k]->value) != 0) {
          *out = props[k]->value;
          hr = S_OK;
        }
        break;
      }
    }
    WQPROP_FreeItems(props, propCount);
  }
  WQPOL_FreeList(items, count);
  return hr;
}

// Shared by the two getters below. S_FALSE from either step is passed on with *out null, so
// callers must not take SUCCEEDED as proof of an interface.
template <class I>
HRESULT StoreInterface(const wchar_t* location, bool fromLocationPolicy, I** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  std::wstring picked;
  HRESULT hr = PickLocation(location, fromLocationPolicy, &picked);
  if (hr != S_OK) {
    return hr;
  }
  WQComPtr<iWQWebMetadataStorageBase> store;
  hr = WQWEB_GetWebStorage(picked.c_str(), store.Put());
  if (hr != S_OK) {
    return hr;
  }
  return store->QueryInterface(I::kIid, reinterpret_cast<void**>(out));
}

}  // namespace

// The two getters differ when location is null: this one searches the access-file folders, the
// other the location policy.
HRESULT WQWEB_GetWebAccessFiles(const wchar_t* location, iWQWebMetadataStorageAccessFiles** out) {
  return StoreInterface(location, false, out);
}

HRESULT WQWEB_GetWebAccessFilesStore(const wchar_t* location, iWQWebMetadataStorageAccessFilesStore** out) {
  return StoreInterface(location, true, out);
}

// Returns 1 only when the store is connected; otherwise 0, with the reason in *result if the
// caller gave one and both out pointers null.
int32_t WQWEB_ConnectWebStorage(const wchar_t* location, uint32_t timeoutMs, HRESULT* result,
                                iWQWebMetadataStorageAccessFiles** files,
                                iWQWebMetadataStorageAccessFilesStore** store) {
  HRESULT ignored = S_OK;
  HRESULT& code = result != nullptr ? *result : ignored;
  if (files != nullptr) {
    *files = nullptr;
  }
  if (store != nullptr) {
    *store = nullptr;
  }
  if (location == nullptr) {
    code = E_BAD_PATHNAME;
    return 0;
  }
  WQComPtr<iWQWebMetadataStorageBase> base;
  // Hands the time-out down to ApplySessionTimeout, which may run deep inside this call. It is
  // reset right after, so later sessions on this thread do not inherit it. A store already in the
  // map opens no session here and gets the value only through Connect.
  t_sessionTimeoutMs = timeoutMs;
  code = WQWEB_GetWebStorage(location, base.Put());
  t_sessionTimeoutMs = 0;
  if (code != S_OK) {
    return 0;
  }
  WQComPtr<iWQWebMetadataStorageAccessFiles> filesOut;
  WQComPtr<iWQWebMetadataStorageAccessFilesStore> storeOut;
  // Both interfaces are fetched before Connect but handed out after it, so a missing interface or
  // a failed connection leaves the caller with nothing to release.
  if (files != nullptr && FAILED(code = base.As(&filesOut))) {
    return 0;
  }
  if (store != nullptr && FAILED(code = base.As(&storeOut))) {
    return 0;
  }
  const int32_t connected = base->Connect(timeoutMs, &code);
  if (connected == 0) {
    return 0;
  }
  if (files != nullptr) {
    *files = filesOut.Detach();
  }
  if (store != nullptr) {
    *store = storeOut.Detach();
  }
  return 1;
}

void WQWEB_RegisterWebStoreServices(void (*unreachable)(const wchar_t* location, HRESULT result)) {
  // The callback is stored before the table is installed, so the access layer cannot report
  // through the table while the callback is still unset.
  g_unreachable = unreachable;
  WQACC_SetWebStoreServices(&kServices);
}
