// The connector object: its state, the attach step and the request pipeline
// every operation follows. The operations on items, transfers and sharing
// build on the helpers declared here.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "foundation/wqevent.h"
#include "foundation/wqjson.h"
#include "auth/text_util.h"
#include "foundation/wqlock.h"
#include "web/wqcloudconn.h"
#include "web/wqurl.h"
#include "cloud/packed.h"

namespace wqcloud {

inline bool StartsNoCase(const std::wstring& text, const wchar_t* prefix) {
  size_t n = wcslen(prefix);
  return text.size() >= n && wcsncasecmp(text.c_str(), prefix, n) == 0;
}
inline bool EndsNoCase(const std::wstring& text, const wchar_t* suffix) {
  size_t n = wcslen(suffix);
  return text.size() >= n && wcscasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// Takes a malloc'd text into a std::wstring.
inline std::wstring Take(wchar_t* s) {
  std::wstring out = s != nullptr ? std::wstring(s) : std::wstring();
  free(s);
  return out;
}

inline HRESULT Join(const std::wstring& base, const std::wstring& relative, std::wstring* out) {
  wchar_t* joined = nullptr;
  HRESULT hr = WQWEB_JoinUrl(base.c_str(), relative.c_str(), &joined, 0);
  if (SUCCEEDED(hr)) {
    *out = Take(joined);
  }
  return hr;
}

// Frees the header pairs GetResponseHeaders handed out.
inline void FreeHeaders(WQWEB_HttpHeader* headers, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    free(headers[i].name);
    free(headers[i].value);
  }
  free(headers);
}


// Record holders that free what they hold when they go.
struct ItemHolder {
  WQCloudItem* item = nullptr;
  ItemHolder() = default;
  ItemHolder(const ItemHolder&) = delete;
  ItemHolder& operator=(const ItemHolder&) = delete;
  ~ItemHolder() { WQCLOUD_FreeItem(item); }
};
struct ItemArray {
  WQCloudItem** items = nullptr;
  uint32_t count = 0;
  ItemArray() = default;
  ItemArray(const ItemArray&) = delete;
  ItemArray& operator=(const ItemArray&) = delete;
  ~ItemArray() { WQCLOUD_FreeItems(items, count); }
};

// Whether a URL a reply names may be requested: web URLs and paths of the
// site only, never another scheme the request object might also speak.
inline bool IsWebUrl(const std::wstring& url) {
  return StartsNoCase(url, L"https://") || StartsNoCase(url, L"http://") || (!url.empty() && url[0] == L'/');
}

// Where a URL leads, as it may be traced: scheme, host and port, read as
// the transport reads them. A server may put a token anywhere else (path,
// ';' parameters, an encoded query), so nothing else is shown.
std::wstring TracedOrigin(const std::wstring& url);

// Milliseconds of the monotonic clock.
uint64_t MonotonicMs();

// The pace of the requests of one run (a request, or the pages of one
// listing) held to the floor rate: one deadline for the run, which each
// floor's worth of bytes moves on, and a floor for every window.
class PaceMeter {
 public:
  // A new run from now, with the floor read from the setting.
  void Start();
  // A new request of the run, to url: the bytes of the one before count.
  void NextRequest(const std::wstring& url);
  // S_OK while the run keeps its pace with total bytes of the current
  // request so far; else E_TIMEOUT, traced once, naming the server.
  HRESULT Check(uint64_t bytes);
  static HRESULT CheckOf(void* meter, uint64_t bytes) { return static_cast<PaceMeter*>(meter)->Check(bytes); }

 private:
  uint32_t floor_ = WQCLOUD_DEFAULT_FLOOR_BYTES_PER_SECOND;
  uint32_t windowMs_ = WQCLOUD_DEFAULT_FLOOR_WINDOW_MS;
  uint64_t startMs_ = 0;
  uint64_t done_ = 0;     // bytes of the run's finished requests
  uint64_t current_ = 0;  // bytes of the current request so far
  uint64_t markMs_ = 0;   // where the current window began
  uint64_t markBytes_ = 0;
  bool traced_ = false;
  std::wstring server_;
};

// How the transport knew where the last reply's body ended.
struct ReplyFraming {
  bool hasLength = false;  // a Content-Length for the bytes as handed over
  uint64_t length = 0;
  bool chunked = false;
  // The first Content-Range: "bytes first-last/total"; absent or unreadable
  // leaves hasRange false.
  bool hasRange = false;
  uint64_t rangeFirst = 0;
  uint64_t rangeLast = 0;
};

// The framing of the last reply. Two Content-Length headers that differ,
// or one that is no number, or two Content-Range headers: E_INVALID_DATA,
// no length the body can be held to.
HRESULT ReadFraming(iWQHttpRequest* request, ReplyFraming* out);

// A copy into an optional output.
HRESULT HandOpt(const std::wstring& value, wchar_t** out);
// An OData string literal's content: single quotes doubled, then encoded
// as one path segment ('/' too).
HRESULT ODataLiteral(const wchar_t* value, std::wstring* out);
// Percent-encodes text as UTF-8, keeping letters, digits and kept literal.
HRESULT PercentEncode(const wchar_t* text, const char* kept, std::wstring* out);
// Percent-encodes what a URL path part may not carry literally.
HRESULT EncodePath(const std::wstring& path, std::wstring* out);
// A server's id as one path segment (WQWEB_EncodeIdSegment).
HRESULT EncodeId(const std::wstring& id, std::wstring* out);

class CAPIMSSPV2 : public CWQInternalComRootTpl<CAPIMSSPV2>,
                   public virtual iWQCloudDrive,
                   public virtual iWQCloudFile,
                   public virtual iWQCloudShare,
                   public virtual iWQCloudLock,
                   public CLockerMutex {
 public:
  using Interfaces = WQInterfaces<CAPIMSSPV2, iWQCloudDrive, iWQCloudFile, iWQCloudShare, iWQCloudLock>;

  // How long a server-side copy is waited for: polls and total time.
  static constexpr uint32_t kCopyPollMs = 500;
  static constexpr uint32_t kCopyMaxPolls = 240;
  static constexpr uint64_t kCopyMaxWaitMs = 180000;
  // Uploads go in pieces of this size; retryable failures are retried this
  // often in all per upload.
  static constexpr uint32_t kChunkSize = 0x500000;
  static constexpr uint32_t kUploadRetries = 2;
  // A server that keeps sending next-page links cannot keep a listing (and
  // the connector's lock) going for ever.
  static constexpr uint32_t kMaxPages = 2000;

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

  // iWQCloudFile
  HRESULT ItemExists(const wchar_t* path) override;
  HRESULT GetItem(const wchar_t* path, WQCloudCompletion function, iWQCloudCompletionTarget* target,
                  void* userData) override;
  HRESULT ListChildren(const wchar_t* folder, WQCloudCompletion function, iWQCloudCompletionTarget* target,
                       void* userData, uint32_t useCache) override;
  HRESULT GetSharingInformation(const wchar_t* path, WQCloudCompletion function, iWQCloudCompletionTarget* target,
                                void* userData) override;
  HRESULT Unsupported() override { return E_NOTIMPL; }
  HRESULT CreateFolder(const wchar_t* parent, const wchar_t* name, uint32_t reserved, WQCloudCompletion function,
                       iWQCloudCompletionTarget* target, void* userData) override;
  HRESULT MoveItem(const wchar_t* source, const wchar_t* targetFolder, uint32_t reserved, uint32_t replace,
                   WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData) override;
  HRESULT CopyItem(const wchar_t* source, const wchar_t* targetFolder, const wchar_t* newName, uint32_t reserved,
                   uint32_t replace, WQCloudCompletion function, iWQCloudCompletionTarget* target,
                   void* userData) override;
  HRESULT RenameItem(const wchar_t* path, const wchar_t* newName, uint32_t reserved, WQCloudCompletion function,
                     iWQCloudCompletionTarget* target, void* userData) override;
  HRESULT DeleteItem(const wchar_t* path, uint32_t reserved, WQCloudCompletion function,
                     iWQCloudCompletionTarget* target, void* userData) override;
  HRESULT Download(const wchar_t* path, uint32_t rangeA, uint32_t rangeB, WQCloudCompletion function,
                   iWQCloudCompletionTarget* target, void* userData, iWQCloudTransferObserver* observer) override;
  HRESULT DownloadToFile(const wchar_t* path, uint32_t rangeA, uint32_t rangeB, WQCloudCompletion function,
                         iWQCloudCompletionTarget* target, void* userData,
                         iWQCloudTransferObserver* observer) override;
  HRESULT UploadFile(const wchar_t* localPath, const wchar_t* folder, const wchar_t* name, uint32_t replace,
                     WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData,
                     iWQCloudTransferObserver* observer) override;
  HRESULT UploadData(WQBstr data, const wchar_t* folder, const wchar_t* name, uint32_t replace,
                     WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData,
                     iWQCloudTransferObserver* observer) override;
  HRESULT Search(const wchar_t* folder, const wchar_t* query, WQCloudCompletion function,
                 iWQCloudCompletionTarget* target, void* userData) override;
  HRESULT ForgetCachedItem(const wchar_t* path) override;
  HRESULT ListPermissions(const wchar_t* path, WQCloudPermission*** permissions, uint32_t* count) override;
  HRESULT CheckAttached() override;
  HRESULT SetDownloadFolder(const wchar_t* folder) override;

  // iWQCloudShare
  HRESULT Invite(const wchar_t* path, WQCloudGrant* const* grants, uint32_t count, uint32_t reserved,
                 WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData) override;
  HRESULT Unshare(const wchar_t* path, WQCloudGrant* const* grants, uint32_t count) override;
  HRESULT CreateLink(const wchar_t* path, uint32_t reserved, uint32_t viewOnly, WQCloudCompletion function,
                     iWQCloudCompletionTarget* target, void* userData) override;
  HRESULT ListShared(const wchar_t* folder, uint32_t reserved, WQCloudCompletion function,
                     iWQCloudCompletionTarget* target, void* userData, uint32_t useCache) override;
  HRESULT SearchSiteUsers(const wchar_t* filter, const wchar_t* loginName, WQCloudCompletion function,
                          iWQCloudCompletionTarget* target, void* userData) override;
  HRESULT SendMail(WQCloudUser* const* to, uint32_t toCount, WQCloudUser* const* cc, uint32_t ccCount,
                   const wchar_t* subject, const wchar_t* body) override;

  // iWQCloudLock
  HRESULT CheckOut(const wchar_t* path) override;
  HRESULT CheckIn(const wchar_t* path) override;

  // Downloads the item's content into the local file target: the bytes go
  // to a private file beside it that replaces target only once complete.
  // The received length of the last download reply held against its
  // Content-Length and, without a range, the item's size as the server
  // states it; a reply ended by the server's close alone, of an item that
  // states no size, cannot be told whole and is refused too.
  // A range (first and last byte, both 0 for none) is taken only from a
  // 206 naming exactly those bytes, or cut from a 200 of the whole item:
  // *skip is then where the bytes asked for begin.
  HRESULT CheckDownloadedLength(const wchar_t* path, uint32_t rangeA, uint32_t rangeB, uint64_t received,
                                uint64_t* skip);
  HRESULT DownloadInto(const wchar_t* path, uint32_t rangeA, uint32_t rangeB, iWQCloudTransferObserver* observer,
                       const wchar_t* target);

  // Internal requests of the sharing operations.
  HRESULT GetSharePointIds(const wchar_t* itemUrl, wchar_t** listId, wchar_t** listItemId, wchar_t** siteUrl,
                           wchar_t** tenantId, wchar_t** tenantName);
  HRESULT DeletePermission(const wchar_t* itemUrl, const wchar_t* permissionId);

  // Request helpers, called under the object lock.
  // Whether a request carries the form digest: not at all, or fetched first
  // when it has expired, its failure stopping the request or not.
  enum class FormDigest { kNone, kRequired, kOptional };
  // Readies the shared request object for one request to url: the form
  // digest fetched first when asked for, then PrepareRequest, then the
  // site's credentials (token and digest) when url is the site's own.
  // A link the server handed out (serverLink) may carry a token of its own
  // anywhere in it: its refusal is traced as one of a signed request.
  HRESULT PrepareCloudRequest(IUnknown* observer, const wchar_t* url, FormDigest digest = FormDigest::kNone,
                              bool serverLink = false);
  HRESULT BuildRequestUrl(const wchar_t* path, int asIs, wchar_t** url, wchar_t** driveId, wchar_t** itemId);
  HRESULT CheckCloudResponse(HRESULT sendResult);
  HRESULT MapCloudServerError(HRESULT code, const uint8_t* body, uint32_t length, int* refreshed);
  HRESULT EnsureDriveId();
  HRESULT GetRootItemId(wchar_t** id);
  HRESULT GetRootItemIds(wchar_t** url, wchar_t** id);
  // Fetches a new form digest when there is none or it has expired.
  HRESULT EnsureFormDigest();
  HRESULT GetDownloadUrl(const wchar_t* path, wchar_t** url);
  HRESULT EnsureUser(const wchar_t* logonName, uint8_t** body, uint32_t* length);
  HRESULT UnshareLinkRequest(int32_t linkKind, const wchar_t* shareId, const wchar_t* siteUrl, const wchar_t* listId,
                             const wchar_t* itemId);
  HRESULT ExpandDriveUrl(const wchar_t* url, wchar_t** out);
  HRESULT ReportResult(WQCloudCompletion function, iWQCloudCompletionTarget* callback, void* userData, int32_t kind,
                       WQCloudItem* const* items, uint32_t itemCount, WQCloudGrant* const* grants,
                       uint32_t grantCount, WQBstr data);
  // As ReportResult, sharing list with the result: a listing is held once
  // (with the cache) while the caller takes its own copy.
  HRESULT ReportList(WQCloudCompletion function, iWQCloudCompletionTarget* callback, void* userData, int32_t kind,
                     const SharedList& list);
  GUID WebAuthId();
  static void Deliver(WQCloudCompletion function, iWQCloudCompletionTarget* callback, void* userData,
                      iWQCloudRequestResult* result);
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
  // Holds the pages of one listing to one pace for as long as it lives;
  // otherwise each request is a run of its own.
  class PaceRun {
   public:
    explicit PaceRun(CAPIMSSPV2* conn) : conn_(conn) {
      conn_->pace_.Start();
      conn_->paceRun_ = true;
    }
    ~PaceRun() { conn_->paceRun_ = false; }
    PaceRun(const PaceRun&) = delete;
    PaceRun& operator=(const PaceRun&) = delete;

   private:
    CAPIMSSPV2* conn_;
  };
  // What the copy wait sleeps with (tests step it without waiting).
  void SetSleep(void (*sleep)(uint32_t ms)) { sleep_ = sleep; }

 private:
  // GET of an item URL (joined behind the API prefix and the site when it
  // lacks them), checked and parsed.
  HRESULT FetchItem(const std::wstring& url, WQCloudItem** item);
  // The reply body of the last request as text.
  HRESULT ReadBody(std::string* body);
  // Sends one prepared request with a JSON body (method "POST", "PATCH" or
  // "PUT") and checks it.
  HRESULT SendJson(const char* method, const std::wstring& url, iWQJSONItem* body, bool digest);
  // The reply of the last request parsed as one item.
  HRESULT ReadItem(WQCloudItem** item);
  // A URL a reply names, as it is requested: an absolute web URL as it
  // stands, a path joined to the site URL; anything else E_INVALID_DATA.
  HRESULT ReplyUrl(const std::wstring& link, std::wstring* url);
  // Every page of a listing from first, appended in server order.
  // Each page's body is read and dropped before the next is asked for.
  HRESULT ReadPages(const std::wstring& first, bool accept, int brief, bool buildNext, SharedList* list);
  HRESULT ReadChildren(const std::wstring& folderUrl, bool accept, SharedList* list);
  // What an operation on one item checks first (attached, then valid), and
  // the request URL of path; called under the lock.
  HRESULT TargetUrl(bool valid, const wchar_t* path, int asIs, std::wstring* url, std::wstring* driveId = nullptr,
                    std::wstring* itemId = nullptr);
  // A cached listing of url, reported as kind; *hit tells whether it was.
  HRESULT ReportCached(WQCloudItemCache& cache, const std::wstring& url, int32_t kind, WQCloudCompletion function,
                       iWQCloudCompletionTarget* target, void* userData, bool* hit);
  // Check-out and check-in differ only by the action posted.
  HRESULT PostItemAction(const wchar_t* path, const wchar_t* action);
  // What both uploads do once their arguments passed.
  HRESULT UploadFrom(WQBstr data, const wchar_t* localPath, const wchar_t* folder, const wchar_t* name,
                     uint32_t replace, WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData,
                     iWQCloudTransferObserver* observer);
  HRESULT WaitForCopy();
  // Renames the item at existingUrl to a unique name; its URL under that
  // name. A rename whose reply cannot be read is undone.
  HRESULT SetAside(const wchar_t* existingUrl, const wchar_t* existingName, std::wstring* asideUrl);
  HRESULT UploadSession(WQBstr data, const wchar_t* localPath, const std::wstring& folderUrl, const wchar_t* name,
                        uint32_t replace, WQCloudCompletion function, iWQCloudCompletionTarget* target,
                        void* userData, iWQCloudTransferObserver* observer);
  HRESULT UploadSimple(const std::wstring& folderUrl, const wchar_t* name, uint32_t replace,
                       WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData,
                       iWQCloudTransferObserver* observer);
  HRESULT UploadPrepare(const wchar_t* folder, const wchar_t* name, std::wstring* folderUrl);
  // GET of a download into memory or a file, falling back to the item's
  // download URL.
  HRESULT FetchContent(const wchar_t* path, uint32_t rangeA, uint32_t rangeB, iWQCloudTransferObserver* observer,
                       const wchar_t* file);
  HRESULT InvitePass(const wchar_t* path, WQCloudGrant* const* grants, uint32_t count, WQCloudCompletion function,
                     iWQCloudCompletionTarget* target, void* userData, int addressChoice);
  HRESULT EnsureRootTenantName();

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
  // Whether the last prepared request carried a credential; until one is
  // prepared, every reply counts as a signed request's.
  bool signedRequest_ = true;
  // The header values the web-auth object added to the last request it
  // signed, held against the trace of its refusal.
  std::vector<wqweb::SecretString> signedWith_;
  void (*sleep_)(uint32_t ms) = &WQTHR_Sleep;
  PaceMeter pace_;
  bool paceRun_ = false;
};

}  // namespace wqcloud
