// Sharing: invitations, removal of shares, anonymous links, shared
// listings, the sharing information of an item, site users and mail, with
// the list-ids request they and the drive queries need.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "auth/text_util.h"
#include "cloud/connector.h"
#include "foundation/wqconv.h"
#include "web/wqcloudparse.h"

namespace wqcloud {
namespace {

using wqweb::Hand;
using wqweb::Str;

// Sends the connector's sharing requests and turns the JSON replies into items, grants and users
// for the caller's completion. Entry points such as Invite and SendMail take the connector's lock;
// helpers such as GetSharePointIds, InvitePass and DeletePermission take none and run under the
// caller's. Requests go through the one request_ object, so a reply has to be read before the next
// request is prepared. The list-ids request feeds the tenant name, the sharing information and the
// removal of shares. Results sit in holders that free on early return whatever they still own. A
// process-wide host suffix behind its own mutex decides how a site URL is cut to a tenant name.
std::mutex g_suffixLock;
std::wstring g_hostSuffix;

// Returns a copy made under the lock, so a caller can go on searching it while
// WQCLOUD_SetHostSuffix assigns another value.
std::wstring HostSuffix() {
  std::lock_guard<std::mutex> hold(g_suffixLock);
  return g_hostSuffix;
}

// The tenant part of a site URL: cut at the personal-site suffix, then at
// the host suffix, without the scheme.
std::wstring TenantOf(const std::wstring& siteUrl) {
  std::wstring text = siteUrl;
  const std::wstring suffix = HostSuffix();
  // An empty suffix has to skip the cuts: find matches an empty string at 0, and the erase would
  // then wipe the whole text.
  if (!suffix.empty()) {
    // The personal form is tried first. With the suffix ".example", "abc-my.example/x" becomes
    // "abc"; a search for the suffix alone would leave "abc-my".
    size_t at = text.find(L"-my" + suffix);
    if (at != std::wstring::npos) {
      text.erase(at);
    }
    at = text.find(suffix);
    if (at != std::wstring::npos) {
      text.erase(at);
    }
  }
  // The search resumes where the last 8 characters were removed, so it ends once no further scheme
  // follows. This also runs without a suffix, when it is the only change made to the URL.
  for (size_t at = text.find(L"https://"); at != std::wstring::npos; at = text.find(L"https://", at)) {
    text.erase(at, 8);
  }
  return text;
}

// A query value: only unreserved characters and the OData punctuation stay
// literal, so a filter cannot add parameters of its own.
HRESULT EncodeQueryValue(const wchar_t* value, std::wstring* out) {
  return PercentEncode(value, "-._~'()!*,:@/", out);
}

// Reads a string member into out, which stays untouched on failure. A member that yields no text
// is E_NOTFOUND, a code CreateLink translates for its own callers.
HRESULT MemberText(iWQJSONItem* object, const wchar_t* name, std::wstring* out) {
  WQComPtr<iWQJSONItem> member;
  wchar_t* text = nullptr;
  HRESULT hr;
  if (FAILED(hr = object->GetMember(name, member.Put(), 0)) || FAILED(hr = member->GetString(&text))) {
    return hr;
  }
  if (text == nullptr) {
    return E_NOTFOUND;
  }
  *out = Take(text);
  return S_OK;
}

// Owns the grants gathered over both passes of InvitePass. Copying is deleted because two copies
// would free each grant twice.
struct GrantArray {
  std::vector<WQCloudGrant*> grants;
  GrantArray() = default;
  GrantArray(const GrantArray&) = delete;
  GrantArray& operator=(const GrantArray&) = delete;
  ~GrantArray() {
    for (WQCloudGrant* g : grants) {
      WQCLOUD_FreeGrant(g);
    }
  }
};

// Owns parsed users until SearchSiteUsers passes them to its result item and clears the vector.
// Copying is deleted for the same double-free reason as in GrantArray.
struct UserArray {
  std::vector<WQCloudUser*> users;
  UserArray() = default;
  UserArray(const UserArray&) = delete;
  UserArray& operator=(const UserArray&) = delete;
  ~UserArray() {
    for (WQCloudUser* u : users) {
      WQCLOUD_FreeUser(u);
    }
  }
};

}  // namespace

// Each output is optional, and only members that were asked for are read, so a reply without
// tenantId fails only a caller who wants it. Outputs are written once every string has been made,
// so a failure leaves them all as they were. The strings become the caller's to free. The call
// replaces whatever reply request_ held.
HRESULT CAPIMSSPV2::GetSharePointIds(const wchar_t* itemUrl, wchar_t** listId, wchar_t** listItemId,
                                     wchar_t** siteUrl, wchar_t** tenantId, wchar_t** tenantName) {
  wchar_t* raw = nullptr;
  HRESULT hr = BuildRequestUrl(itemUrl, 1, &raw, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring url;
  if (FAILED(hr = Join(Take(raw), L"/SharePointIds", &url)) || FAILED(hr = PrepareCloudRequest(nullptr, url.c_str())) ||
      FAILED(hr = CheckCloudResponse(request_->Get(url.c_str(), nullptr, nullptr)))) {
    return hr;
  }
  std::string body;
  WQComPtr<iWQJSONItem> reply;
  if (FAILED(hr = ReadBody(&body)) ||
      FAILED(hr = WQJSON_Parse(body.data(), static_cast<uint32_t>(body.size()), reply.Put()))) {
    return hr;
  }
  std::wstring list, listItem, site, tenant;
  // The tenant name has no member of its own here: it is cut from siteUrl, so asking for either
  // one requires that member.
  if ((listId != nullptr && FAILED(hr = MemberText(reply.Get(), L"listId", &list))) ||
      (listItemId != nullptr && FAILED(hr = MemberText(reply.Get(), L"listItemId", &listItem))) ||
      (tenantId != nullptr && FAILED(hr = MemberText(reply.Get(), L"tenantId", &tenant))) ||
      ((siteUrl != nullptr || tenantName != nullptr) && FAILED(hr = MemberText(reply.Get(), L"siteUrl", &site)))) {
    return hr;
  }
  std::wstring name = TenantOf(site);
  // Asked for both, the caller gets the site URL in its cut form too.
  if (siteUrl != nullptr && tenantName != nullptr) {
    site = name;
  }
  // All slots start as null, so the cleanup can free all five whichever copy failed; free ignores
  // a null pointer.
  wchar_t* made[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (FAILED(hr = HandOpt(list, listId != nullptr ? &made[0] : nullptr)) ||
      FAILED(hr = HandOpt(listItem, listItemId != nullptr ? &made[1] : nullptr)) ||
      FAILED(hr = HandOpt(site, siteUrl != nullptr ? &made[2] : nullptr)) ||
      FAILED(hr = HandOpt(tenant, tenantId != nullptr ? &made[3] : nullptr)) ||
      FAILED(hr = HandOpt(name, tenantName != nullptr ? &made[4] : nullptr))) {
    for (wchar_t* m : made) {
      free(m);
    }
    return hr;
  }
  // Nothing below can fail. The order has to match the slots of made: the site is slot 2 and the
  // tenant id slot 3, unlike the order in which the members were read.
  wchar_t** outs[5] = {listId, listItemId, siteUrl, tenantId, tenantName};
  for (int i = 0; i < 5; ++i) {
    if (outs[i] != nullptr) {
      *outs[i] = made[i];
    }
  }
  return S_OK;
}

// Asks for the tenant name of the drive root once and keeps it. An empty rootTenantName_ doubles
// as the mark for "not known yet", so a name that came back empty is requested again on the next
// call, and a failure stores nothing.
HRESULT CAPIMSSPV2::EnsureRootTenantName() {
  if (!rootTenantName_.empty()) {
    return S_OK;
  }
  wchar_t* name = nullptr;
  HRESULT hr = GetSharePointIds(L"/_api/v2.0/drive/root", nullptr, nullptr, nullptr, nullptr, &name);
  if (SUCCEEDED(hr)) {
    rootTenantName_ = Take(name);
  }
  return hr;
}

// Hands out a copy of the cached name. When the name is empty the result is S_OK and *name is not
// written, so a caller should set it to null beforehand.
HRESULT CAPIMSSPV2::GetTenantName(wchar_t** name) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  HRESULT hr = EnsureRootTenantName();
  if (FAILED(hr)) {
    return hr;
  }
  // A site URL the server left empty names no tenant.
  return rootTenantName_.empty() ? S_OK : Hand(rootTenantName_, name);
}

// Deletes one permission of an item. The id is encoded before it joins the path, since it is data
// and not part of the URL's structure. It takes no lock and overwrites request_'s reply; Unshare
// calls it with the lock held.
HRESULT CAPIMSSPV2::DeletePermission(const wchar_t* itemUrl, const wchar_t* permissionId) {
  if (itemUrl == nullptr || permissionId == nullptr) {
    return E_INVALIDARG;
  }
  std::wstring encoded, joined;
  HRESULT hr;
  if (FAILED(hr = EncodePath(permissionId, &encoded)) ||
      FAILED(hr = Join(itemUrl, L"/permissions/" + encoded, &joined))) {
    return hr;
  }
  wchar_t* raw = nullptr;
  if (FAILED(hr = BuildRequestUrl(joined.c_str(), 1, &raw, nullptr, nullptr))) {
    return hr;
  }
  std::wstring url = Take(raw);
  if (FAILED(hr = PrepareCloudRequest(nullptr, url.c_str(), FormDigest::kRequired))) {
    return hr;
  }
  return CheckCloudResponse(request_->Delete(url.c_str()));
}

// Needs two requests: the first finds the list and list item behind the path, the second asks that
// list item for its permissions. The reported item carries just the grants; its other fields stay
// zero.
HRESULT CAPIMSSPV2::GetSharingInformation(const wchar_t* path, WQCloudCompletion function,
                                          iWQCloudCompletionTarget* target, void* userData) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  wchar_t *raw = nullptr, *list = nullptr, *listItem = nullptr;
  std::wstring itemUrl;
  HRESULT hr = TargetUrl(path != nullptr, path, 1, &itemUrl);
  if (FAILED(hr) || FAILED(hr = GetSharePointIds(itemUrl.c_str(), &list, &listItem, nullptr, nullptr, nullptr))) {
    return hr;
  }
  // The ids end up between single quotes in the URL, where a lone quote would end an OData
  // literal, so both pass through ODataLiteral before they are joined.
  std::wstring listText = Take(list), listItemText = Take(listItem), listLiteral, itemLiteral;
  if (FAILED(hr = ODataLiteral(listText.c_str(), &listLiteral)) ||
      FAILED(hr = ODataLiteral(listItemText.c_str(), &itemLiteral))) {
    return hr;
  }
  const std::wstring text = L"/_api/Web/Lists('" + listLiteral + L"')/GetItemById('" + itemLiteral +
                            L"')/GetSharingInformation?$Expand=permissionsInformation&$select=permissionsInformation";
  if (FAILED(hr = BuildRequestUrl(text.c_str(), 1, &raw, nullptr, nullptr))) {
    return hr;
  }
  std::wstring url = Take(raw);
  // The call is a POST although it only reads, which is why it carries a digest and a body. The
  // body is the two characters "{}", and the length argument has to change with it.
  if (FAILED(hr = PrepareCloudRequest(nullptr, url.c_str(), FormDigest::kRequired)) ||
      FAILED(hr = request_->AddHeader(L"Content-Type", L"application/json")) ||
      FAILED(hr = request_->AddHeader(L"Accept", L"application/json")) ||
      FAILED(hr = CheckCloudResponse(request_->Post(url.c_str(), "{}", 2, 0, nullptr)))) {
    return hr;
  }
  std::string body;
  if (FAILED(hr = ReadBody(&body))) {
    return hr;
  }
  // The zeroed item gives the parser null and 0 to fill in, and the holder releases it on each
  // return below.
  ItemHolder item;
  item.item = static_cast<WQCloudItem*>(calloc(1, sizeof(WQCloudItem)));
  if (item.item == nullptr) {
    return E_OUTOFMEMORY;
  }
  hr = ParseSharingInformation(body.data(), static_cast<uint32_t>(body.size()), &item.item->grants,
                               &item.item->grantCount);
  // No grants in the reply is a valid answer: the item is reported with an empty grant list.
  if (hr == E_NO_MORE_FILES) {
    hr = S_OK;
  }
  if (FAILED(hr)) {
    return hr;
  }
  return ReportResult(function, target, userData, eWQCloud_SharingInformation, &item.item, 1, nullptr, 0, nullptr);
}

// Sends at most two invitations, read first and then write, because one request body has a single
// roles list for all its recipients. An addressChoice of 1 uses the login name and falls back to
// the display name when that is empty; otherwise the display name is used. The grants of both
// replies are pooled and reported once. A failed pass returns before the report, and GrantArray
// frees what was gathered.
HRESULT CAPIMSSPV2::InvitePass(const wchar_t* path, WQCloudGrant* const* grants, uint32_t count,
                               WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData,
                               int addressChoice) {
  wchar_t* raw = nullptr;
  HRESULT hr = BuildRequestUrl(path, 0, &raw, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring base = Take(raw), url;
  // An item addressed by path needs a second colon to close the path before an action follows:
  // "/root:/a.txt" becomes "/root:/a.txt:/invite".
  if (base.find(L"/root:") != std::wstring::npos) {
    base += L':';
  }
  if (FAILED(hr = Join(base, L"/invite", &url))) {
    return hr;
  }
  GrantArray result;
  static const wchar_t* const kRoles[2] = {L"read", L"write"};
  for (int pass = 0; pass < 2; ++pass) {
    WQComPtr<iWQJSONItem> body;
    if (FAILED(hr = WQJSON_CreateObject(body.Put())) || FAILED(hr = body->AddBool(L"requireSignIn", 1)) ||
        FAILED(hr = body->AddBool(L"sendInvitation", 0)) ||
        FAILED(hr = body->AddStringArray(L"roles", &kRoles[pass], 1)) || FAILED(hr = body->AddArray(L"recipients"))) {
      return hr;
    }
    uint32_t qualifying = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const WQCloudGrant* g = grants[i];
      if (g == nullptr) {
        continue;
      }
      // Roles 0 and 4 count as read. Write needs both bits of 6, so 6 and 7 qualify. Roles 1, 2, 3
      // and 5 match neither test and are left out of both passes.
      const bool read = (g->role & ~4u) == 0;
      const bool write = (g->role & 6u) == 6u;
      if (pass == 0 ? !read : !write) {
        continue;
      }
      const wchar_t* address = addressChoice == 1 && !wqweb::Empty(g->loginName) ? g->loginName : g->displayName;
      WQComPtr<iWQJSONItem> recipient;
      if (FAILED(hr = WQJSON_CreateObject(recipient.Put())) ||
          FAILED(hr = recipient->AddString(L"email", address != nullptr ? address : L"")) ||
          FAILED(hr = body->AppendItem(L"recipients", recipient.Get()))) {
        return hr;
      }
      ++qualifying;
    }
    // No request goes out for a role without recipients. If neither pass finds one, the method
    // still succeeds and reports zero grants.
    if (qualifying == 0) {
      continue;
    }
    if (FAILED(hr = body->AddString(L"message", L""))) {
      return hr;
    }
    if (pass == 0) {
      hr = SendJson("POST", url, body.Get(), false);
    } else {
      // Post reads straight from this buffer, so it is freed after the call, on the success and
      // the failure path alike.
      char* printed = nullptr;
      if (FAILED(hr = body->PrintUtf8(&printed, 0))) {
        return hr;
      }
      // The invitation may go through without a digest.
      if (SUCCEEDED(hr = PrepareCloudRequest(nullptr, url.c_str(), FormDigest::kOptional)) &&
          SUCCEEDED(hr = request_->AddHeader(L"Content-Type", L"application/json"))) {
        hr = CheckCloudResponse(
            request_->Post(url.c_str(), printed, static_cast<uint32_t>(strlen(printed)), 0, nullptr));
      }
      free(printed);
    }
    if (FAILED(hr)) {
      return hr;
    }
    std::string reply;
    WQCloudGrant** parsed = nullptr;
    uint32_t n = 0;
    if (FAILED(hr = ReadBody(&reply))) {
      return hr;
    }
    hr = ParseGrantReply(reply.data(), static_cast<uint32_t>(reply.size()), &parsed, &n);
    if (hr == E_NO_MORE_FILES) {
      hr = S_OK;
      n = 0;
    }
    if (FAILED(hr)) {
      return hr;
    }
    // The grants move to result, so only the array that held them is freed below. Freeing the
    // grants as well would leave result with dangling pointers.
    for (uint32_t i = 0; i < n; ++i) {
      result.grants.push_back(parsed[i]);
    }
    free(parsed);
  }
  // data() of an empty vector may be null, so an empty result passes the address of a null entry,
  // with a count of 0.
  WQCloudGrant* none = nullptr;
  return ReportResult(function, target, userData, eWQCloud_Invite, nullptr, 0,
                      result.grants.empty() ? &none : result.grants.data(),
                      static_cast<uint32_t>(result.grants.size()), nullptr);
}

// Tries the invitation with display names and, if that fails for whatever reason, once more with
// login names. The second result is then the one returned. The unnamed number is ignored. Null
// grants with a count of 0 are accepted and lead to an empty report.
HRESULT CAPIMSSPV2::Invite(const wchar_t* path, WQCloudGrant* const* grants, uint32_t count, uint32_t,
                           WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  if (path == nullptr || (grants == nullptr && count != 0)) {
    return E_INVALIDARG;
  }
  HRESULT hr = InvitePass(path, grants, count, function, target, userData, 0);
  if (FAILED(hr)) {
    hr = InvitePass(path, grants, count, function, target, userData, 1);
  }
  return hr;
}

// Removes access in two stages: permissions whose principal matches a grant, then links, which are
// the grants with grantKind 0. It stops at the first failure, and whatever was removed by then
// stays removed.
HRESULT CAPIMSSPV2::Unshare(const wchar_t* path, WQCloudGrant* const* grants, uint32_t count) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (path == nullptr || grants == nullptr || count == 0) {
    return E_INVALIDARG;
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  wchar_t *raw = nullptr, *list = nullptr, *listItem = nullptr, *site = nullptr;
  HRESULT hr = BuildRequestUrl(path, 0, &raw, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring itemUrl = Take(raw);
  // The tenant name is not requested along with the site, because GetSharePointIds would then
  // return the site URL in its cut form, and the link request below is given the uncut one.
  if (FAILED(hr = GetSharePointIds(itemUrl.c_str(), &list, &listItem, &site, nullptr, nullptr))) {
    return hr;
  }
  std::wstring listText = Take(list), listItemText = Take(listItem), siteText = Take(site);
  WQCloudPermission** permissions = nullptr;
  uint32_t permissionCount = 0;
  if (FAILED(hr = ListPermissions(itemUrl.c_str(), &permissions, &permissionCount))) {
    return hr;
  }
  // Works on a list fetched before the first deletion, so deleting does not disturb the loop.
  // Principals have to match exactly, including case; permissions without one are passed over.
  for (uint32_t p = 0; p < permissionCount && SUCCEEDED(hr); ++p) {
    const WQCloudPermission* permission = permissions[p];
    if (permission == nullptr || wqweb::Empty(permission->principal)) {
      continue;
    }
    for (uint32_t g = 0; g < count; ++g) {
      if (grants[g] != nullptr && grants[g]->principal != nullptr &&
          wcscmp(permission->principal, grants[g]->principal) == 0) {
        // One permission goes once, however many grants name it.
        hr = DeletePermission(itemUrl.c_str(), permission->permissionId);
        break;
      }
    }
  }
  // Freed before hr is tested, so a failed deletion releases the list too.
  WQCLOUD_FreePermissions(permissions, permissionCount);
  if (FAILED(hr)) {
    return hr;
  }
  // Links are removed by kind, one request for each. Grants with link kinds 2, 2 and 3 cause two
  // requests, and the first grant of kind 2 supplies the share id.
  std::set<int32_t> handled;
  for (uint32_t g = 0; g < count; ++g) {
    const WQCloudGrant* grant = grants[g];
    if (grant == nullptr || grant->grantKind != 0) {
      continue;
    }
    // Without a share id and a link kind there is nothing to address the link by, so the loop ends
    // here.
    if (grant->shareId == nullptr || grant->linkKind == 0) {
      return E_INTERNAL;
    }
    if (!handled.insert(grant->linkKind).second) {
      continue;
    }
    if (FAILED(hr = UnshareLinkRequest(grant->linkKind, grant->shareId, siteText.c_str(), listText.c_str(),
                                       listItemText.c_str()))) {
      return hr;
    }
  }
  return S_OK;
}

// Creates an anonymous link, for viewing if viewOnly is not 0 and for editing otherwise. The reply
// is turned into a single grant, which is freed here as soon as the report returns. The unnamed
// number is ignored.
HRESULT CAPIMSSPV2::CreateLink(const wchar_t* path, uint32_t, uint32_t viewOnly, WQCloudCompletion function,
                               iWQCloudCompletionTarget* target, void* userData) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  std::wstring base, url;
  HRESULT hr = TargetUrl(path != nullptr, path, 0, &base);
  if (FAILED(hr)) {
    return hr;
  }
  // The same closing colon as in InvitePass, for an item addressed by path.
  if (wcsstr(path, L"/root:") != nullptr) {
    base += L':';
  }
  WQComPtr<iWQJSONItem> body;
  if (FAILED(hr = Join(base, L"/_api/v2.0/createLink", &url)) || FAILED(hr = WQJSON_CreateObject(body.Put())) ||
      FAILED(hr = body->AddString(L"type", viewOnly != 0 ? L"view" : L"edit")) ||
      FAILED(hr = body->AddString(L"scope", L"anonymous")) || FAILED(hr = SendJson("POST", url, body.Get(), false))) {
    return hr;
  }
  // The link is what the caller asked for: a reply without it is a failure.
  std::string reply;
  WQComPtr<iWQJSONItem> parsed, link;
  std::wstring shareId, webUrl;
  if (FAILED(hr = ReadBody(&reply)) ||
      FAILED(hr = WQJSON_Parse(reply.data(), static_cast<uint32_t>(reply.size()), parsed.Put())) ||
      FAILED(hr = MemberText(parsed.Get(), L"id", &shareId)) ||
      FAILED(hr = parsed->GetMember(L"link", link.Put(), 0)) || FAILED(hr = MemberText(link.Get(), L"webUrl", &webUrl))) {
    // A missing member would come out as E_NOTFOUND, which a caller could take for a missing item,
    // so it is reported as a malformed reply.
    return hr == E_NOTFOUND ? E_INVALID_DATA : hr;
  }
  if (shareId.empty() || webUrl.empty()) {
    return E_INVALID_DATA;
  }
  WQCloudGrant* grant = static_cast<WQCloudGrant*>(calloc(1, sizeof(WQCloudGrant)));
  if (grant == nullptr) {
    return E_OUTOFMEMORY;
  }
  // 4 and 6 are the values InvitePass sorts into read and write, and a grantKind of 0 is what
  // Unshare takes for a link.
  grant->role = viewOnly != 0 ? 4u : 6u;
  grant->grantKind = 0;
  if (FAILED(hr = Hand(shareId, &grant->shareId)) || FAILED(hr = Hand(webUrl, &grant->linkUrl)) ||
      FAILED(hr = CutUrlAt(grant->linkUrl, L"/:", &grant->siteUrl))) {
    WQCLOUD_FreeGrant(grant);
    return hr;
  }
  hr = ReportResult(function, target, userData, eWQCloud_CreateLink, nullptr, 0, &grant, 1, nullptr);
  WQCLOUD_FreeGrant(grant);
  return hr;
}

// Joins two sources under one cache key: the folder's children that are shared, and the items
// others share with this user. The second request is the same whichever folder is asked for.
HRESULT CAPIMSSPV2::ListShared(const wchar_t* folder, uint32_t, WQCloudCompletion function,
                               iWQCloudCompletionTarget* target, void* userData, uint32_t useCache) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  std::wstring url;
  HRESULT hr = TargetUrl(folder != nullptr, folder, 0, &url);
  if (FAILED(hr)) {
    return hr;
  }
  // On a hit ReportCached has already reported the list, so returning here avoids a second report.
  // A miss falls through to the server.
  if (useCache != 0) {
    bool hit = false;
    hr = ReportCached(sharedCache_, url, eWQCloud_ListShared, function, target, userData, &hit);
    if (FAILED(hr) || hit) {
      return hr;
    }
  }
  SharedList children, sharedChildren;
  PackedList subset;
  // The full children list is stored as well, so listing the shared items also refreshes
  // childrenCache_ for this folder.
  if (FAILED(hr = ReadChildren(url, false, &children)) || FAILED(hr = childrenCache_.StoreList(url.c_str(), children)) ||
      FAILED(hr = children->CopyShared(&subset)) || FAILED(hr = Share(&subset, &sharedChildren)) ||
      FAILED(hr = sharedCache_.StoreList(url.c_str(), sharedChildren))) {
    return hr;
  }
  std::wstring withMe;
  if (FAILED(hr = Join(siteUrl_, L"/_api/v2.0/drive/sharedWithMe?allowExternal=true", &withMe)) ||
      FAILED(hr = PrepareCloudRequest(nullptr, withMe.c_str())) ||
      FAILED(hr = CheckCloudResponse(request_->Get(withMe.c_str(), nullptr, nullptr)))) {
    return hr;
  }
  std::string body;
  if (FAILED(hr = ReadBody(&body))) {
    return hr;
  }
  ItemArray others;
  // An empty body counts as nothing shared and is not given to the parser.
  if (!body.empty()) {
    hr = ParseSharedWithMe(body.data(), static_cast<uint32_t>(body.size()), &others.items, &others.count, nullptr, 0);
    if (hr == E_NO_MORE_FILES) {
      hr = S_OK;
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  // The combined list begins with the shared children's list itself.
  SharedList shared = sharedChildren;
  // Without items from others, shared stays the children's list and nothing is copied.
  if (others.count != 0) {
    PackedList all;
    all.StartWith(sharedChildren);
    for (uint32_t i = 0; i < others.count; ++i) {
      if (others.items[i] != nullptr) {
        // The flag is set before AddCopy so that the packed copy carries it.
        others.items[i]->isShared = 1;
      }
      if (FAILED(hr = all.AddCopy(others.items[i]))) {
        return hr;
      }
    }
    if (FAILED(hr = Share(&all, &shared))) {
      return hr;
    }
  }
  // An empty result drops the cache entry instead of storing an empty list. E_NOTFOUND then means
  // there was no entry to drop, which is no failure.
  hr = shared->Count() != 0 ? sharedCache_.StoreList(url.c_str(), shared) : sharedCache_.Remove(url.c_str());
  if (FAILED(hr) && hr != E_NOTFOUND) {
    return hr;
  }
  return ReportList(function, target, userData, eWQCloud_ListShared, shared);
}

// Lists the site's users, narrowed by filter if one is given. If the server returns none and
// loginName is set, EnsureUser is asked for that one account. The users travel to the completion
// inside a single item, each with the root tenant's name filled in.
HRESULT CAPIMSSPV2::SearchSiteUsers(const wchar_t* filter, const wchar_t* loginName, WQCloudCompletion function,
                                    iWQCloudCompletionTarget* target, void* userData) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  std::wstring text = L"/_api/Web/siteusers";
  HRESULT hr;
  if (filter != nullptr) {
    std::wstring encoded;
    if (FAILED(hr = EncodeQueryValue(filter, &encoded))) {
      return hr;
    }
    text += L"?$select=Id,DisplayName,email,surname,UserPrincipalName,LoginName&$filter=" + encoded;
  }
  wchar_t* raw = nullptr;
  if (FAILED(hr = BuildRequestUrl(text.c_str(), 1, &raw, nullptr, nullptr))) {
    return hr;
  }
  std::wstring url = Take(raw);
  // The verbose OData format wraps the answer in "d", and a collection in "results" inside it. The
  // parsing below depends on that shape.
  if (FAILED(hr = PrepareCloudRequest(nullptr, url.c_str())) ||
      FAILED(hr = request_->AddHeader(L"Accept", L"application/json; odata=verbose")) ||
      FAILED(hr = CheckCloudResponse(request_->Get(url.c_str(), nullptr, nullptr)))) {
    return hr;
  }
  std::string body;
  WQComPtr<iWQJSONItem> reply, d, results, error;
  if (FAILED(hr = ReadBody(&body)) ||
      FAILED(hr = WQJSON_Parse(body.data(), static_cast<uint32_t>(body.size()), reply.Put()))) {
    return hr;
  }
  // An error can arrive in a reply whose status passed the check, so it is looked for before the
  // data.
  if (SUCCEEDED(reply->GetMember(L"ErrorMessage", error.Put(), 0))) {
    return E_UNEXPECTED;
  }
  int32_t kind = 0;
  if (FAILED(hr = reply->GetMember(L"d", d.Put(), 0)) || FAILED(hr = d->GetMember(L"results", results.Put(), 0)) ||
      FAILED(hr = results->GetKind(&kind))) {
    return hr;
  }
  if (kind != eWQJSONKind_Array) {
    return E_INVALID_DATA;
  }
  UserArray users;
  const uint32_t n = results->GetCount();
  // An element that cannot be read or parsed is left out, and the search continues with the rest.
  for (uint32_t i = 0; i < n; ++i) {
    WQComPtr<iWQJSONItem> element;
    WQCloudUser* user = nullptr;
    if (SUCCEEDED(results->GetElement(static_cast<int32_t>(i), element.Put())) &&
        SUCCEEDED(ParseSiteUser(element.Get(), &user))) {
      users.users.push_back(user);
    }
  }
  // Tests the server's own count, not the number of users parsed. A failure in this fallback is
  // not reported: the result simply stays empty.
  if (n == 0 && loginName != nullptr) {
    uint8_t* ensured = nullptr;
    uint32_t length = 0;
    if (SUCCEEDED(EnsureUser(loginName, &ensured, &length)) && ensured != nullptr) {
      WQComPtr<iWQJSONItem> made, madeD;
      WQCloudUser* user = nullptr;
      if (SUCCEEDED(WQJSON_Parse(reinterpret_cast<const char*>(ensured), length, made.Put())) &&
          SUCCEEDED(made->GetMember(L"d", madeD.Put(), 0)) && SUCCEEDED(ParseSiteUser(madeD.Get(), &user))) {
        users.users.push_back(user);
      }
    }
    free(ensured);
  }
  // May send a request through request_, which is harmless at this point because the replies above
  // are already parsed into objects.
  if (FAILED(hr = EnsureRootTenantName())) {
    return hr;
  }
  for (WQCloudUser* user : users.users) {
    // The pointer is cleared before Hand runs. If Hand failed with the old value still in place,
    // UserArray's destructor would free that string a second time.
    free(user->tenantName);
    user->tenantName = nullptr;
    if (FAILED(hr = Hand(rootTenantName_, &user->tenantName))) {
      return hr;
    }
  }
  ItemHolder item;
  item.item = static_cast<WQCloudItem*>(calloc(1, sizeof(WQCloudItem)));
  if (item.item == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (!users.users.empty()) {
    item.item->users = static_cast<WQCloudUser**>(malloc(users.users.size() * sizeof(WQCloudUser*)));
    if (item.item->users == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(item.item->users, users.users.data(), users.users.size() * sizeof(WQCloudUser*));
    item.item->userCount = static_cast<uint32_t>(users.users.size());
    // The item owns the users from here on; without the clear, both holders would free them.
    users.users.clear();
  }
  return ReportResult(function, target, userData, eWQCloud_SiteUsers, &item.item, 1, nullptr, 0, nullptr);
}

// Sends one mail with an HTML body. A null recipient array is accepted when its count is 0, and
// entries that are null or have no principalName are skipped without an error.
HRESULT CAPIMSSPV2::SendMail(WQCloudUser* const* to, uint32_t toCount, WQCloudUser* const* cc, uint32_t ccCount,
                             const wchar_t* subject, const wchar_t* body) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  if ((to == nullptr && toCount != 0) || (cc == nullptr && ccCount != 0) || subject == nullptr || body == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<iWQJSONItem> json, properties, header;
  HRESULT hr;
  // To and CC are created up front because recipients are appended to them later; they are sent
  // even when they stay empty. The extra header marks the body as text/html.
  if (FAILED(hr = WQJSON_CreateObject(json.Put())) || FAILED(hr = WQJSON_CreateObject(properties.Put())) ||
      FAILED(hr = WQJSON_CreateObject(header.Put())) || FAILED(hr = properties->AddString(L"Subject", subject)) ||
      FAILED(hr = properties->AddString(L"Body", body)) || FAILED(hr = properties->AddArray(L"To")) ||
      FAILED(hr = properties->AddArray(L"CC")) || FAILED(hr = properties->AddArray(L"AdditionalHeaders")) ||
      FAILED(hr = header->AddString(L"Key", L"content-type")) || FAILED(hr = header->AddString(L"Value", L"text/html")) ||
      FAILED(hr = header->AddString(L"ValueType", L"Edm.String")) ||
      FAILED(hr = properties->AppendItem(L"AdditionalHeaders", header.Get()))) {
    return hr;
  }
  struct List {
    const wchar_t* name;
    WQCloudUser* const* users;
    uint32_t count;
  } lists[2] = {{L"To", to, toCount}, {L"CC", cc, ccCount}};
  for (const List& list : lists) {
    for (uint32_t i = 0; i < list.count; ++i) {
      if (list.users[i] != nullptr && list.users[i]->principalName != nullptr &&
          FAILED(hr = properties->AppendString(list.name, list.users[i]->principalName))) {
        return hr;
      }
    }
  }
  if (FAILED(hr = json->AddItem(L"properties", properties.Get()))) {
    return hr;
  }
  wchar_t* raw = nullptr;
  char* printed = nullptr;
  if (FAILED(hr = BuildRequestUrl(L"/_api/SP.Utilities.Utility.SendEmail", 1, &raw, nullptr, nullptr))) {
    return hr;
  }
  std::wstring url = Take(raw);
  if (FAILED(hr = json->PrintUtf8(&printed, 0))) {
    return hr;
  }
  // hr covers the preparation and sent the transfer itself. The initial E_FAIL does not reach the
  // caller, since a failed preparation returns its own code first.
  HRESULT sent = E_FAIL;
  if (SUCCEEDED(hr = PrepareCloudRequest(nullptr, url.c_str(), FormDigest::kRequired)) &&
      SUCCEEDED(hr = request_->AddHeader(L"Content-Type", L"application/json")) &&
      SUCCEEDED(hr = request_->AddHeader(L"Accept", L"application/json; odata=verbose"))) {
    sent = request_->Post(url.c_str(), printed, static_cast<uint32_t>(strlen(printed)), 0, nullptr);
  }
  free(printed);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t status = 0;
  // A failed Post that still has a status means the server did answer. That case goes on to the
  // check below and ends as E_WQCLOUD_MAIL_REFUSED, whereas a transport failure keeps its own
  // code.
  if (FAILED(sent) && (FAILED(request_->GetStatus(&status, nullptr)) || status == 0)) {
    return sent;  // no reply at all
  }
  return FAILED(CheckCloudResponse(sent)) ? E_WQCLOUD_MAIL_REFUSED : S_OK;
}

}  // namespace wqcloud

// Null clears the suffix, after which TenantOf only strips the scheme. A tenant name that a
// connector has already cached is not worked out again, so set the suffix before the first tenant
// query. Exceptions stop here and become a result code.
HRESULT WQCLOUD_SetHostSuffix(const wchar_t* suffix) {
  try {
    std::lock_guard<std::mutex> hold(wqcloud::g_suffixLock);
    wqcloud::g_hostSuffix = suffix != nullptr ? suffix : L"";
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
