// Web stores: access files (".yaf"), the store description and the indexes
// kept in one folder of a cloud document library, reached through the
// cloud-drive connector; the recognition of web-store locations
// ("https://<tenant><suffix>/sites/<site>/<library>[/folder...]"), their
// stored settings, the sign-in for a tenant with a back-off, and the
// process-wide map of stores that the access-file layer reaches.
//
// The store moves the description and the indexes as opaque bytes.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqreg.h"
#include "foundation/wqtypes.h"
#include "web/wqcloud.h"
#include "web/wqhttp.h"
#include "web/wqwebauth.h"

struct iAccessFile;
struct iWQCloudFile;

struct iWQWebMetadataStorageBase : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0x00000129);

  // E_ALREADY_INITIALIZED the second time; E_INVALIDARG for any NULL.
  virtual HRESULT Init(iWQCloudFile* file, iWQHttpRequest* request, const wchar_t* folderUrl,
                       const wchar_t* location) = 0;
  // Checks the connection once (a failed check is tried again by a later
  // call); a non-zero time-out is raised to at least 12000 ms.
  virtual int32_t Connect(uint32_t timeoutMs, HRESULT* result) = 0;
};

struct iWQWebMetadataStorageAccessFiles : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0x0000012A);

  // With names NULL only the count; the array and its strings are freed
  // with free().
  virtual HRESULT ListAccessFileNames(wchar_t*** names, uint32_t* count) = 0;
  virtual HRESULT ListAccessFileItems(WQCloudItem*** items, uint32_t* count) = 0;
  // A ".yaf" file or the store description ("store.xml"); a copy.
  virtual HRESULT GetFileItem(const wchar_t* name, WQCloudItem** item) = 0;
  // Decodes the file into *file, or into a new access file when *file is
  // NULL.
  virtual HRESULT LoadAccessFile(const wchar_t* name, uint32_t timeoutMs, uint32_t sourceKind, void* userToken,
                                 iAccessFile** file) = 0;
  virtual HRESULT DownloadAccessFile(const wchar_t* name, const wchar_t* localPath) = 0;
  virtual int32_t AccessFileExists(const wchar_t* name) = 0;
  virtual HRESULT UploadAccessFile(const wchar_t* name, void* userToken, iAccessFile* file) = 0;
  virtual HRESULT UploadAccessFileFromPath(const wchar_t* name, void* userToken, const wchar_t* localPath) = 0;
};

// Kinds of the selected index file.
enum : uint32_t {
  WQWEB_INDEX_STORE_XML = 1,
  WQWEB_INDEX_CACHE = 2,
  WQWEB_INDEX_COMPRESSED = 3,
};

struct iWQWebMetadataStorageAccessFilesStore : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0x0000012B);

  virtual HRESULT GetIndexInfo(uint32_t approved, uint32_t timeoutMs, wchar_t** path, WQFileTime* modified,
                               uint32_t* kind) = 0;
  virtual HRESULT FetchToCache(const wchar_t* path, wchar_t** localPath) = 0;
  virtual HRESULT GetStoreXmlLocation(uint32_t timeoutMs, uint32_t* exists, wchar_t** folderUrl) = 0;
  virtual HRESULT DownloadStore(uint32_t withAccessFiles, wchar_t** cacheFolder, wchar_t** storeXmlPath) = 0;
  // S_FALSE when there is nothing to upload.
  virtual HRESULT UploadStoreXml() = 0;
  virtual HRESULT SetCacheFolder(const wchar_t* folder) = 0;
  virtual HRESULT ClearCache() = 0;
};

// An empty store.
HRESULT WQWEB_CreateWebMetadataStorage(iWQWebMetadataStorageBase** out);

// The process-wide map of stores by location (case-sensitive).
HRESULT WQWEB_LookupStorage(const wchar_t* location, iWQWebMetadataStorageBase** out);
HRESULT WQWEB_AddStorage(const wchar_t* location, iWQWebMetadataStorageBase* store);
// Releases every store of the map (tests and hosts that shut down).
void WQWEB_ClearStorageMap();

// ---------------------------------------------------------------------------
// Settings of the service, string values of the machine registry under the
// product key's "WebStore": "HostSuffix" (beginning with a dot),
// "AuthorityTemplate" (with one "%ls" for the tenant), "RedirectUri" and
// "ClientId". Without a host suffix no location is a web store.

inline constexpr const wchar_t* WQWEB_WEBSTORE_SETTINGS_KEY = L"WebStore";
// Under the user's product key.
inline constexpr const wchar_t* WQWEB_WEBSTORE_KEY = L"WebMetadataStorage";
inline constexpr const wchar_t* WQWEB_WEBSTORE_TIMER_KEY = L"AuthTimer";

struct WQWebStoreSettings {
  wchar_t* hostSuffix;
  wchar_t* authorityTemplate;
  wchar_t* redirectUri;
  wchar_t* clientId;
};
HRESULT WQWEB_ReadWebStoreSettings(WQWebStoreSettings* settings);
void WQWEB_FreeWebStoreSettings(WQWebStoreSettings* settings);

// The parts of a location; texts freed with free(). The site root keeps the
// location's port when it names one.
struct WQWebStoreLocation {
  wchar_t* tenant;
  wchar_t* site;
  wchar_t* siteRoot;    // "https://<tenant><suffix>[:port]/"
  wchar_t* libraryUrl;  // site root + "sites/<site>/<library>"
  wchar_t* rest;        // the path after the library ("" or "/...")
};
void WQWEB_FreeWebStoreLocation(WQWebStoreLocation* location);

int32_t WQWEB_IsWebStoreLocation(const wchar_t* location);
HRESULT WQWEB_ParseWebStoreLocation(const wchar_t* location, WQWebStoreLocation* out);
// The text between the first and the last comma of the reply's "id".
HRESULT WQWEB_ParseSiteId(const char* reply, uint32_t size, wchar_t** siteId);
// The "id" of the first element of "value" whose decoded "webUrl" equals
// the library URL ignoring case.
HRESULT WQWEB_FindDriveIdByUrl(const char* reply, uint32_t size, const wchar_t* libraryUrl, wchar_t** driveId);

// Stored settings of the user's stores; each out optional (texts freed with
// free()). E_NOTFOUND when none matches.
HRESULT WQWEB_FindWebStoreConfig(const wchar_t* location, const wchar_t* tenant, GUID* webAuthId,
                                 wchar_t** folderUrl, wchar_t** tenantOut);
HRESULT WQWEB_SaveWebStoreConfig(const wchar_t* location, iWQWebAuth* webAuth, const wchar_t* tenant,
                                 const wchar_t* folderUrl);
HRESULT WQWEB_OpenWebStoreTimerKey(uint32_t access, WQRegKey* key);
// The sign-in back-off of a tenant: E_CANCEL while the last attempt is more
// recent than the interval (five minutes), else the attempt is stamped.
HRESULT WQWEB_BeginTenantSignIn(const wchar_t* tenant);
void WQWEB_EndTenantSignIn(const wchar_t* tenant);

HRESULT WQWEB_BuildSignInPromptText(const wchar_t* siteRoot, wchar_t** text);

// A user-agent provider fills a new text (freed with free()).
typedef HRESULT (*WQWEB_UserAgentProvider)(wchar_t** userAgent);
void WQWEB_SetUserAgentProvider(WQWEB_UserAgentProvider provider);

// A signed-in connection to the store of a location; each out optional,
// with one reference (the folder URL freed with free()).
HRESULT WQWEB_OpenWebStoreSession(const wchar_t* location, iWQCloudFile** file, iWQHttpRequest** request,
                                  iWQWebAuth** webAuth, wchar_t** folderUrl);
// The same without the stored folder: the store's folder is discovered
// again (and its settings saved), for a folder the server no longer knows.
HRESULT WQWEB_ReopenWebStoreSession(const wchar_t* location, iWQCloudFile** file, iWQHttpRequest** request,
                                    iWQWebAuth** webAuth, wchar_t** folderUrl);
// S_FALSE when the location is no web store.
HRESULT WQWEB_GetWebStorage(const wchar_t* location, iWQWebMetadataStorageBase** out);
// Without a location, the first access-file folder that is a web store.
HRESULT WQWEB_GetWebAccessFiles(const wchar_t* location, iWQWebMetadataStorageAccessFiles** out);
HRESULT WQWEB_GetWebAccessFilesStore(const wchar_t* location, iWQWebMetadataStorageAccessFilesStore** out);
int32_t WQWEB_ConnectWebStorage(const wchar_t* location, uint32_t timeoutMs, HRESULT* result,
                                iWQWebMetadataStorageAccessFiles** files,
                                iWQWebMetadataStorageAccessFilesStore** store);

// Installs the web stores into the access-file layer; unreachable (may be
// NULL) hears once per location when a store cannot be reached.
void WQWEB_RegisterWebStoreServices(void (*unreachable)(const wchar_t* location, HRESULT result));
