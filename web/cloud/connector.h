// The connector object: its state, the attach step and the request pipeline
// every operation follows. The operations on items, transfers and sharing
// build on the helpers declared here.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/wqlock.h"
#include "web/wqcloudconn.h"

namespace wqcloud {

class CAPIMSSPV2 : public CWQInternalComRootTpl<CAPIMSSPV2>, public virtual iWQCloudDrive, public CLockerMutex {
 public:
  using Interfaces = WQInterfaces<CAPIMSSPV2, iWQCloudDrive>;

  CAPIMSSPV2() = default;
  ~CAPIMSSPV2() override;

  // iWQCloudDrive
  HRESULT Attach(const WQCloudAttachInfo* info) override;
  HRESULT GetCurrentUser(WQCloudCurrentUser* user) override;
  HRESULT GetDefaultDrive(wchar_t** driveId, wchar_t** tenantId, wchar_t** tenantName) override;
  HRESULT GetItemUrls(const wchar_t* driveId, const wchar_t* itemId, const wchar_t* path, wchar_t** itemUrl,
                      wchar_t** pathUrl) override;
  HRESULT ResolveUrl(const wchar_t* url, wchar_t** driveId, wchar_t** itemId, wchar_t** path) override;
  HRESULT GetTenantName(wchar_t** name) override;
  HRESULT RefreshFormDigest() override;

  // Operations shared by the file interface.
  HRESULT ForgetCachedItem(const wchar_t* path);
  HRESULT CheckAttached();
  HRESULT SetDownloadFolder(const wchar_t* folder);

  // Request helpers, called under the object lock.
  HRESULT PrepareCloudRequest(IUnknown* observer, const wchar_t* url);
  HRESULT BuildRequestUrl(const wchar_t* path, int asIs, wchar_t** url, wchar_t** driveId, wchar_t** itemId);
  HRESULT CheckCloudResponse(HRESULT sendResult);
  HRESULT MapCloudServerError(HRESULT code, const uint8_t* body, uint32_t length, int* refreshed);
  HRESULT EnsureDriveId();
  HRESULT GetRootItemId(wchar_t** id);
  HRESULT GetRootItemIds(wchar_t** url, wchar_t** id);
  HRESULT EnsureFormDigest();
  HRESULT GetDownloadUrl(const wchar_t* path, wchar_t** url);
  HRESULT EnsureUser(const wchar_t* logonName, uint8_t** body, uint32_t* length);
  HRESULT UnshareLinkRequest(int32_t linkKind, const wchar_t* shareId, const wchar_t* siteUrl, const wchar_t* listId,
                             const wchar_t* itemId);
  HRESULT ExpandDriveUrl(const wchar_t* url, wchar_t** out);
  HRESULT ReportResult(WQCloudCompletion function, iWQCloudCompletionTarget* callback, void* userData, int32_t kind,
                       WQCloudItem* const* items, uint32_t itemCount, WQCloudGrant* const* grants,
                       uint32_t grantCount, WQBstr data);
  static HRESULT CheckItemName(const wchar_t* name);

  // Whether the request to url may carry the site's credentials: https to
  // the site's own host only.
  bool SendsCredentialsTo(const wchar_t* url) const;

  WQCloudItemCache& ChildrenCache() { return childrenCache_; }
  WQCloudItemCache& SharedCache() { return sharedCache_; }
  iWQHttpRequest* Request() const { return request_; }
  const std::wstring& SiteUrl() const { return siteUrl_; }
  const std::wstring& DefaultDriveId() const { return driveId_; }
  const std::wstring& DownloadFolder() const { return downloadFolder_; }

 private:
  // GET of an item URL (joined behind the API prefix and the site when it
  // lacks them), checked and parsed.
  HRESULT FetchItem(const std::wstring& url, WQCloudItem** item);
  // The reply body of the last request as text.
  HRESULT ReadBody(std::string* body);

  uint32_t attached_ = 0;
  iWQHttpRequest* request_ = nullptr;
  iWQWebAuth* webAuth_ = nullptr;
  std::wstring driveId_;
  std::wstring rootItemId_;
  std::wstring rootItemUrl_;
  std::wstring siteUrl_;
  std::wstring rootTenantName_;
  std::wstring driveTenantId_;
  std::wstring driveTenantName_;
  WQCloudItemCache childrenCache_;
  WQCloudItemCache sharedCache_;
  std::wstring downloadFolder_;
  std::wstring formDigest_;
  int64_t formDigestExpiry_ = 0;
};

}  // namespace wqcloud
