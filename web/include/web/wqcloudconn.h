// The cloud-drive connector: one object per signed-in site that speaks to a
// cloud document library's REST API through the shared HTTP request object,
// with requests signed by a web-authentication object.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "web/wqcloud.h"
#include "web/wqhttp.h"
#include "web/wqwebauth.h"

// What Attach takes; each part may be NULL and is taken only while the
// connector has none.
struct WQCloudAttachInfo {
  iWQWebAuth* webAuth;
  iWQHttpRequest* request;
  const wchar_t* siteUrl;
};

// The connector's own failures.
inline constexpr HRESULT E_WQCLOUD_GRANT_INVALID = static_cast<HRESULT>(0x807A0651u);
inline constexpr HRESULT E_WQCLOUD_READ_ONLY_REQUIRED = static_cast<HRESULT>(0x807A0652u);
inline constexpr HRESULT E_WQCLOUD_FORBIDDEN_CHARACTER = static_cast<HRESULT>(0x807A0653u);
inline constexpr HRESULT E_WQCLOUD_ACCESS_DENIED = static_cast<HRESULT>(0x807A0654u);
inline constexpr HRESULT E_WQCLOUD_ACCOUNT_SUSPENDED = static_cast<HRESULT>(0x807A0655u);
inline constexpr HRESULT E_WQCLOUD_OWNER_SHARE_SELF = static_cast<HRESULT>(0x807A0656u);
inline constexpr HRESULT E_WQCLOUD_SECURE_SHARING_REFUSED = static_cast<HRESULT>(0x807A0657u);
inline constexpr HRESULT E_WQCLOUD_SUBMISSION_BLOCKED = static_cast<HRESULT>(0x807A0658u);
inline constexpr HRESULT E_WQCLOUD_TOKEN_REFRESH_FAILED = static_cast<HRESULT>(0x807A0659u);
inline constexpr HRESULT E_WQCLOUD_NO_REPLY = static_cast<HRESULT>(0x807A0660u);
inline constexpr HRESULT E_WQCLOUD_NO_DEFAULT_DRIVE = static_cast<HRESULT>(0x807A0661u);
inline constexpr HRESULT E_WQCLOUD_TOKEN_REFRESHED = static_cast<HRESULT>(0x807A0662u);
inline constexpr HRESULT E_WQCLOUD_MAIL_REFUSED = static_cast<HRESULT>(0x807A0663u);
inline constexpr HRESULT E_WQCLOUD_RESOURCE_NOT_FOUND = static_cast<HRESULT>(0x807A0664u);

// The setting that bounds how long any request of a connector may go
// without progress, in ms (see iWQHttpRequest::SetProgressTimeout); 0
// restores the default of 60 s. Read at each request.
inline constexpr uint32_t WQCLOUD_DEFAULT_PROGRESS_TIMEOUT_MS = 60000;
void WQCLOUD_SetProgressTimeout(uint32_t ms);
uint32_t WQCLOUD_GetProgressTimeout();

// The slowest pace a connector waits for: a request, or the pages of one
// listing together, that moves fewer than bytesPerSecond on average over a
// window of windowMs (or since it began, once a window has passed) fails
// with E_TIMEOUT and a trace line naming the server. 0 restores a value's
// default (1 KiB a second over 60 s). Read when a request or listing
// begins.
inline constexpr uint32_t WQCLOUD_DEFAULT_FLOOR_BYTES_PER_SECOND = 1024;
inline constexpr uint32_t WQCLOUD_DEFAULT_FLOOR_WINDOW_MS = 60000;
void WQCLOUD_SetRateFloor(uint32_t bytesPerSecond, uint32_t windowMs);
void WQCLOUD_GetRateFloor(uint32_t* bytesPerSecond, uint32_t* windowMs);

struct iWQCloudDrive : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0x00000107);

  virtual HRESULT Attach(const WQCloudAttachInfo* info) = 0;
  // Fills a zeroed record the caller owns.
  virtual HRESULT GetCurrentUser(WQCloudCurrentUser* user) = 0;
  virtual HRESULT GetDefaultDrive(wchar_t** driveId, wchar_t** tenantId, wchar_t** tenantName) = 0;
  virtual HRESULT GetItemUrls(const wchar_t* driveId, const wchar_t* itemId, const wchar_t* path,
                              wchar_t** itemUrl, wchar_t** pathUrl) = 0;
  // Splits a drive URL into its drive id, item id and path, asking the
  // server for the missing half; each out optional.
  virtual HRESULT ResolveUrl(const wchar_t* url, wchar_t** driveId, wchar_t** itemId, wchar_t** path) = 0;
  virtual HRESULT GetTenantName(wchar_t** name) = 0;
  // Tests the connection: the form digest and a probe of the root item.
  virtual HRESULT RefreshFormDigest() = 0;
};

// Told how far an upload has come: bytes the server confirmed, of total.
struct iWQCloudTransferObserver : public virtual IUnknown {
  virtual HRESULT OnProgress(uint64_t done, uint64_t total) = 0;
};

// Request kinds of the results the operations report.
enum : int32_t {
  eWQCloud_GetItem = 2,
  eWQCloud_ListChildren = 3,
  eWQCloud_SharingInformation = 4,
  eWQCloud_CreateFolder = 6,
  eWQCloud_Copy = 7,
  eWQCloud_Move = 8,
  eWQCloud_Rename = 9,
  eWQCloud_Delete = 10,
  eWQCloud_Download = 11,
  eWQCloud_Upload = 13,
  eWQCloud_Search = 14,
  eWQCloud_Invite = 16,
  eWQCloud_CreateLink = 17,
  eWQCloud_ListShared = 18,
  eWQCloud_SiteUsers = 20,
};

// What MoveItem and CopyItem with the replace flag read from their user
// data: the item already standing under the wanted name.
struct WQCloudReplaceInfo {
  const wchar_t* existingUrl;
  const wchar_t* existingName;
};

// Operations on drive items. Asynchronous ones report through the function
// when given, else through the target, before they return; with neither no
// result is made.
struct iWQCloudFile : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0x00000108);

  virtual HRESULT Attach(const WQCloudAttachInfo* info) = 0;
  // S_OK, E_NOTFOUND for a missing item, or the mapped failure.
  virtual HRESULT ItemExists(const wchar_t* path) = 0;
  virtual HRESULT GetItem(const wchar_t* path, WQCloudCompletion function, iWQCloudCompletionTarget* target,
                          void* userData) = 0;
  virtual HRESULT ListChildren(const wchar_t* folder, WQCloudCompletion function, iWQCloudCompletionTarget* target,
                               void* userData, uint32_t useCache) = 0;
  virtual HRESULT GetSharingInformation(const wchar_t* path, WQCloudCompletion function,
                                        iWQCloudCompletionTarget* target, void* userData) = 0;
  virtual HRESULT Unsupported() = 0;
  virtual HRESULT CreateFolder(const wchar_t* parent, const wchar_t* name, uint32_t reserved,
                               WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData) = 0;
  // With replace set, userData is a WQCloudReplaceInfo.
  virtual HRESULT MoveItem(const wchar_t* source, const wchar_t* targetFolder, uint32_t reserved, uint32_t replace,
                           WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData) = 0;
  virtual HRESULT CopyItem(const wchar_t* source, const wchar_t* targetFolder, const wchar_t* newName,
                           uint32_t reserved, uint32_t replace, WQCloudCompletion function,
                           iWQCloudCompletionTarget* target, void* userData) = 0;
  virtual HRESULT RenameItem(const wchar_t* path, const wchar_t* newName, uint32_t reserved,
                             WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData) = 0;
  virtual HRESULT DeleteItem(const wchar_t* path, uint32_t reserved, WQCloudCompletion function,
                             iWQCloudCompletionTarget* target, void* userData) = 0;
  // The content as the result's data.
  virtual HRESULT Download(const wchar_t* path, uint32_t rangeA, uint32_t rangeB, WQCloudCompletion function,
                           iWQCloudCompletionTarget* target, void* userData, iWQCloudTransferObserver* observer) = 0;
  // One item whose webUrl is the new local file.
  virtual HRESULT DownloadToFile(const wchar_t* path, uint32_t rangeA, uint32_t rangeB, WQCloudCompletion function,
                                 iWQCloudCompletionTarget* target, void* userData,
                                 iWQCloudTransferObserver* observer) = 0;
  virtual HRESULT UploadFile(const wchar_t* localPath, const wchar_t* folder, const wchar_t* name, uint32_t replace,
                             WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData,
                             iWQCloudTransferObserver* observer) = 0;
  virtual HRESULT UploadData(WQBstr data, const wchar_t* folder, const wchar_t* name, uint32_t replace,
                             WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData,
                             iWQCloudTransferObserver* observer) = 0;
  virtual HRESULT Search(const wchar_t* folder, const wchar_t* query, WQCloudCompletion function,
                         iWQCloudCompletionTarget* target, void* userData) = 0;
  virtual HRESULT ForgetCachedItem(const wchar_t* path) = 0;
  virtual HRESULT ListPermissions(const wchar_t* path, WQCloudPermission*** permissions, uint32_t* count) = 0;
  virtual HRESULT CheckAttached() = 0;
  virtual HRESULT SetDownloadFolder(const wchar_t* folder) = 0;
};

// Sharing, site users and mail.
struct iWQCloudShare : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0x00000109);

  virtual HRESULT Attach(const WQCloudAttachInfo* info) = 0;
  virtual HRESULT Invite(const wchar_t* path, WQCloudGrant* const* grants, uint32_t count, uint32_t reserved,
                         WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData) = 0;
  virtual HRESULT Unshare(const wchar_t* path, WQCloudGrant* const* grants, uint32_t count) = 0;
  // Reports the link's URL and share id as one grant.
  virtual HRESULT CreateLink(const wchar_t* path, uint32_t reserved, uint32_t viewOnly, WQCloudCompletion function,
                             iWQCloudCompletionTarget* target, void* userData) = 0;
  virtual HRESULT ListShared(const wchar_t* folder, uint32_t reserved, WQCloudCompletion function,
                             iWQCloudCompletionTarget* target, void* userData, uint32_t useCache) = 0;
  virtual HRESULT SearchSiteUsers(const wchar_t* filter, const wchar_t* loginName, WQCloudCompletion function,
                                  iWQCloudCompletionTarget* target, void* userData) = 0;
  // Recipients are read for their address (principalName).
  virtual HRESULT SendMail(WQCloudUser* const* to, uint32_t toCount, WQCloudUser* const* cc, uint32_t ccCount,
                           const wchar_t* subject, const wchar_t* body) = 0;
};

struct iWQCloudLock : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0x0000010A);

  virtual HRESULT Attach(const WQCloudAttachInfo* info) = 0;
  virtual HRESULT CheckOut(const wchar_t* path) = 0;
  virtual HRESULT CheckIn(const wchar_t* path) = 0;
};

// A new connector, not attached, with one reference.
HRESULT WQCLOUD_CreateConnector(iWQCloudDrive** out);

// The service's host-domain suffix (beginning with a dot): tenant names are
// read from site URLs by cutting it off, and "-my" before it for personal
// sites. Empty (the default) cuts nothing.
HRESULT WQCLOUD_SetHostSuffix(const wchar_t* suffix);

// Path helpers: "%ls:" for a path ending in "/root" (any case), else a copy;
// a copy without one trailing ':'.
HRESULT WQCLOUD_HasRootSuffix(const wchar_t* path, wchar_t** out);
HRESULT WQCLOUD_StripColon(const wchar_t* text, wchar_t** out);
