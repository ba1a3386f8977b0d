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
inline constexpr HRESULT E_WQCLOUD_RESOURCE_NOT_FOUND = static_cast<HRESULT>(0x807A0664u);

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

// A new connector, not attached, with one reference.
HRESULT WQCLOUD_CreateConnector(iWQCloudDrive** out);

// Path helpers: "%ls:" for a path ending in "/root" (any case), else a copy;
// a copy without one trailing ':'.
HRESULT WQCLOUD_HasRootSuffix(const wchar_t* path, wchar_t** out);
HRESULT WQCLOUD_StripColon(const wchar_t* text, wchar_t** out);
