// Operations on drive items: reading, listing page by page, searching,
// creating, moving, copying (with the wait for the server's copy), renaming,
// deleting, checking out and in, and the drive-level queries.
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "auth/text_util.h"
#include "auth/webauth_base.h"
#include "cloud/connector.h"
#include "foundation/wqevent.h"
#include "foundation/wqfile.h"
#include "foundation/wqtrace.h"
#include "web/wqcloudparse.h"

namespace wqcloud {
namespace {

using wqweb::Hand;
using wqweb::Str;

// One of the two results that ItemExists turns into E_NOTFOUND.
constexpr HRESULT kHttp404 = static_cast<HRESULT>(0x80770404u);
// What WaitForCopy returns when the server reports a failed copy without an error code that has a
// result of its own.
constexpr HRESULT kCopyFailed = static_cast<HRESULT>(0x807A0088u);

// Begins with '?', so it goes last on a URL: GetItem joins it to the item's URL, and ReadChildren
// puts it after "/children".
const wchar_t kItemFields[] =
    L"?$select=id,name,webUrl,createdBy,lastModifiedBy,createdDateTime,lastModifiedDateTime,size,childCount,folder,"
    L"user,displayName,shared,parentReference,publication";

HRESULT NewObject(WQComPtr<iWQJSONItem>* out) { return WQJSON_CreateObject(out->Put()); }

// {"parentReference":{"driveId":...,"id":...}} and, when given, "name".
HRESULT ParentBody(const std::wstring& driveId, const std::wstring& itemId, const wchar_t* name,
                   WQComPtr<iWQJSONItem>* out) {
  // MoveItem passes no name, so the item keeps its own; CopyItem passes the new one.
  WQComPtr<iWQJSONItem> parent;
  HRESULT hr;
  if (FAILED(hr = NewObject(out)) || FAILED(hr = NewObject(&parent)) ||
      FAILED(hr = parent->AddString(L"driveId", driveId.c_str())) ||
      FAILED(hr = parent->AddString(L"id", itemId.c_str())) ||
      FAILED(hr = (*out)->AddItem(L"parentReference", parent.Get()))) {
    return hr;
  }
  return name != nullptr ? (*out)->AddString(L"name", name) : S_OK;
}

// A unique name for an item set aside: the last component of a fresh
// temporary file's path, the file removed again.
HRESULT UniqueName(std::wstring* name) {
  // The temporary file serves for its name alone, which is why the result of deleting it isn't
  // looked at.
  wchar_t* temp = nullptr;
  HRESULT hr = WQFILE_CreateTempFile(&temp, 0);
  if (FAILED(hr)) {
    return hr;
  }
  WQFILE_DeleteTree(temp);
  wchar_t* last = nullptr;
  hr = WQPATH_GetLastComponent(temp, &last);
  free(temp);
  if (SUCCEEDED(hr)) {
    *name = Take(last);
  }
  return hr;
}

}  // namespace

// Prints the body, readies the shared request, sends and checks. The reply stays in request_ for
// ReadItem, so no other request may come between the two. Any method but "PATCH" and "PUT" is sent
// as POST. With digest set, a form digest that can't be had stops the request.
HRESULT CAPIMSSPV2::SendJson(const char* method, const std::wstring& url, iWQJSONItem* body, bool digest) {
  char* printed = nullptr;
  HRESULT hr = body->PrintUtf8(&printed, 0);
  if (FAILED(hr)) {
    return hr;
  }
  const uint32_t length = static_cast<uint32_t>(strlen(printed));
  // The header is added after PrepareCloudRequest, because that call readies the shared object for
  // a new request.
  if (SUCCEEDED(hr = PrepareCloudRequest(nullptr, url.c_str(), digest ? FormDigest::kRequired : FormDigest::kNone)) &&
      SUCCEEDED(hr = request_->AddHeader(L"Content-Type", L"application/json"))) {
    HRESULT sent;
    if (strcmp(method, "PATCH") == 0) {
      sent = request_->Patch(url.c_str(), printed, length);
    } else if (strcmp(method, "PUT") == 0) {
      sent = request_->Put(url.c_str(), printed, length, 0, 0);
    } else {
      sent = request_->Post(url.c_str(), printed, length, 0, nullptr);
    }
    hr = CheckCloudResponse(sent);
  }
  free(printed);
  return hr;
}

// Reads whatever reply request_ holds now, so call it straight after the request it belongs to,
// under the same lock.
HRESULT CAPIMSSPV2::ReadItem(WQCloudItem** item) {
  std::string body;
  HRESULT hr = ReadBody(&body);
  return FAILED(hr) ? hr : ParseItemReply(body.data(), static_cast<uint32_t>(body.size()), item);
}

// Fetches a page, checks its length, parses it, adds its records to all, and goes on with the link
// it names until a page names none. The caller's list is filled at the very end, so an error on
// any page yields no partial listing. accept adds the Accept header, brief goes to the parser, and
// buildNext chooses how a link becomes the next URL.
HRESULT CAPIMSSPV2::ReadPages(const std::wstring& first, bool accept, int brief, bool buildNext, SharedList* list) {
  PackedList all;
  std::wstring url = first;
  std::set<std::wstring> seen;
  // The pages share one deadline: many small pages, each slow, would
  // otherwise hold the listing (and the lock) for as long as they like.
  PaceRun pace(this);
  HRESULT hr = S_OK;
  for (uint32_t page = 0; !url.empty(); ++page) {
    // A link back to a page already read would list it again, for ever.
    if (page == kMaxPages || !seen.insert(url).second) {
      // With kMaxPages at 2000, pages 0 to 1999 are read; a link to one more fails the whole
      // listing rather than cutting it short unnoticed.
      wqweb::Trace(WQTRACE_LEVEL_WARNING, L"The listing from %ls pages without end", first.c_str());
      return E_INVALID_DATA;
    }
    // From the second page on the URL comes from the server, so it is marked as a server link,
    // which may carry a token of its own.
    if (FAILED(hr = PrepareCloudRequest(nullptr, url.c_str(), FormDigest::kNone, page != 0)) ||
        (accept && FAILED(hr = request_->AddHeader(L"Accept", L"application/json"))) ||
        FAILED(hr = CheckCloudResponse(request_->Get(url.c_str(), nullptr, nullptr)))) {
      return hr;
    }
    uint8_t* body = nullptr;
    uint32_t length = 0;
    if (FAILED(hr = wqweb::ReadReplyBody(request_, &body, &length))) {
      return hr;
    }
    // A page is held to its framing as a download is: lengths that differ
    // leave no telling where the page ends.
    ReplyFraming framing;
    // A reply without a Content-Length, such as a chunked one, skips the comparison. A missing
    // body counts as 0 bytes.
    if (FAILED(hr = ReadFraming(request_, &framing)) ||
        (framing.hasLength && framing.length != (body != nullptr ? length : 0))) {
      free(body);
      wqweb::Trace(WQTRACE_LEVEL_ERROR, L"A page of the listing from %ls does not match its Content-Length",
                   first.c_str());
      return E_INVALID_DATA;
    }
    // With a NUL after it the page is read where it lies, without a copy.
    const bool any = body != nullptr && length != 0;
    // On success realloc has taken over body and text is the one pointer to free; on failure body
    // is still valid and must be freed by itself.
    char* text = any ? static_cast<char*>(realloc(body, static_cast<size_t>(length) + 1)) : nullptr;
    if (any && text == nullptr) {
      free(body);
      return E_OUTOFMEMORY;
    }
    PackedList records;
    wchar_t* next = nullptr;
    if (text != nullptr) {
      text[length] = '\0';
      hr = ParseItemPage(text, length + 1, brief, &records, &next);
    } else {
      // Reached when the body is null or has no bytes; an empty page still goes through the
      // parser, so the parser decides whether it is an error.
      free(body);
      hr = ParseItemPage("", 0, brief, &records, &next);
    }
    free(text);
    // This result is no failure here: the records and the next link of such a page are used like
    // those of any other.
    if (hr == E_NO_MORE_FILES) {
      hr = S_OK;
    }
    // Taken before hr is tested, so the link's memory is freed when parsing failed too.
    std::wstring link = Take(next);
    if (FAILED(hr) || FAILED(hr = all.Take(&records))) {
      return hr;
    }
    // An empty url ends the loop, so it is cleared before the page's link, if there is one, fills
    // it again.
    url.clear();
    if (!link.empty()) {
      if (buildNext) {
        wchar_t* built = nullptr;
        if (!IsWebUrl(link) || FAILED(hr = BuildRequestUrl(link.c_str(), 0, &built, nullptr, nullptr))) {
          // If IsWebUrl refused the link, hr still holds the success of the page and must be
          // replaced by an error.
          return FAILED(hr) ? hr : E_INVALID_DATA;
        }
        url = Take(built);
      } else if (FAILED(hr = ReplyUrl(link, &url))) {
        return hr;
      }
    }
  }
  return Share(&all, list);
}

// Resolves a link by its form. WaitForCopy passes the same string as link and url, so each branch
// has to finish reading link before it writes *url.
HRESULT CAPIMSSPV2::ReplyUrl(const std::wstring& link, std::wstring* url) {
  if (StartsNoCase(link, L"https://") || StartsNoCase(link, L"http://")) {
    *url = link;
    return S_OK;
  }
  // A server-absolute path ("/sites/team/_api/...") names a resource on the
  // site's host, so it goes after the site's origin; a relative one goes
  // after the site URL. A scheme-relative "//host", a backslash and any
  // other scheme are not followed.
  if (link.empty() || link.find(L'\\') != std::wstring::npos) {
    return E_INVALID_DATA;
  }
  if (link[0] == L'/') {
    const size_t authority = siteUrl_.find(L"://");
    // Without "://" the search is skipped, since adding 3 to npos would wrap round. A site URL
    // with no path leaves path at npos, and substr then takes all of it.
    const size_t path = authority == std::wstring::npos ? authority : siteUrl_.find(L'/', authority + 3);
    if (link.size() < 2 || link[1] == L'/' || authority == std::wstring::npos) {
      return E_INVALID_DATA;
    }
    *url = siteUrl_.substr(0, path) + link;
    return S_OK;
  }
  // A colon ahead of the first '/', '?' or '#' marks a scheme: "mailto:x" is refused, while
  // "items?t=a:b" passes, its colon lying in the query.
  if (link.substr(0, link.find_first_of(L"/?#")).find(L':') != std::wstring::npos) {
    return E_INVALID_DATA;
  }
  return Join(siteUrl_, link, url);
}

// Next-page links of a child listing go through ReplyUrl, since buildNext is false, and its
// records are parsed with brief at 0.
HRESULT CAPIMSSPV2::ReadChildren(const std::wstring& folderUrl, bool accept, SharedList* list) {
  std::wstring first;
  HRESULT hr = Join(folderUrl, std::wstring(L"/children") + kItemFields, &first);
  return FAILED(hr) ? hr : ReadPages(first, accept, 0, false, list);
}

// valid carries the caller's own argument checks, made before the call and judged here after the
// attached test, so a detached connector answers E_NOT_INITIALIZED even for bad arguments. On
// failure the outputs stay as they were.
HRESULT CAPIMSSPV2::TargetUrl(bool valid, const wchar_t* path, int asIs, std::wstring* url, std::wstring* driveId,
                              std::wstring* itemId) {
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  if (!valid) {
    return E_INVALIDARG;
  }
  wchar_t *raw = nullptr, *d = nullptr, *i = nullptr;
  // The ids are asked for just when the caller wants them.
  HRESULT hr = BuildRequestUrl(path, asIs, &raw, driveId != nullptr ? &d : nullptr, itemId != nullptr ? &i : nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  *url = Take(raw);
  if (driveId != nullptr) {
    *driveId = Take(d);
  }
  if (itemId != nullptr) {
    *itemId = Take(i);
  }
  return S_OK;
}

// A miss is S_OK with *hit false, so the caller must look at both. *hit is set before the report,
// so a report that fails is returned as an error and doesn't lead to a fresh fetch.
HRESULT CAPIMSSPV2::ReportCached(WQCloudItemCache& cache, const std::wstring& url, int32_t kind,
                                 WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData,
                                 bool* hit) {
  *hit = false;
  SharedList list;
  HRESULT hr = cache.FindList(url.c_str(), &list);
  if (hr == E_NOTFOUND) {
    return S_OK;
  }
  if (FAILED(hr)) {
    return hr;
  }
  *hit = true;
  return ReportList(function, target, userData, kind, list);
}

// Asks the server with a GET on the item's URL. CreateFolder, RenameItem and SetAside call this
// while the lock is already held, so the lock must allow the same thread to take it again. It uses
// the shared request, so the reply of any earlier request is gone afterwards.
HRESULT CAPIMSSPV2::ItemExists(const wchar_t* path) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  wchar_t* raw = nullptr;
  HRESULT hr = BuildRequestUrl(path, 0, &raw, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring url = Take(raw);
  if (FAILED(hr = PrepareCloudRequest(nullptr, url.c_str()))) {
    return hr;
  }
  hr = CheckCloudResponse(request_->Get(url.c_str(), nullptr, nullptr));
  // Both ways of saying that nothing is there become E_NOTFOUND, the one value RenameItem and
  // SetAside test for.
  if (hr == kHttp404 || hr == E_WQCLOUD_RESOURCE_NOT_FOUND) {
    return E_NOTFOUND;
  }
  return FAILED(hr) ? hr : S_OK;
}

// The drive and item ids are fetched along with the URL because an item without a parent gets a
// parent path built from them.
HRESULT CAPIMSSPV2::GetItem(const wchar_t* path, WQCloudCompletion function, iWQCloudCompletionTarget* target,
                            void* userData) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  std::wstring base, driveId, itemId, url;
  HRESULT hr = TargetUrl(path != nullptr, path, 0, &base, &driveId, &itemId);
  if (FAILED(hr) || FAILED(hr = Join(base, kItemFields, &url)) || FAILED(hr = PrepareCloudRequest(nullptr, url.c_str())) ||
      FAILED(hr = CheckCloudResponse(request_->Get(url.c_str(), nullptr, nullptr)))) {
    return hr;
  }
  // The holder frees the item on every way out, after the report as well as after an error.
  ItemHolder item;
  if (FAILED(hr = ReadItem(&item.item))) {
    return hr;
  }
  // The root has no parent: it stands as its own.
  if (item.item->parentPathUrl == nullptr &&
      FAILED(hr = Hand(L"/drives/" + driveId + L"/items/" + itemId, &item.item->parentPathUrl))) {
    return hr;
  }
  return ReportResult(function, target, userData, eWQCloud_GetItem, &item.item, 1, nullptr, 0, nullptr);
}

HRESULT CAPIMSSPV2::ListChildren(const wchar_t* folder, WQCloudCompletion function, iWQCloudCompletionTarget* target,
                                 void* userData, uint32_t useCache) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  std::wstring url;
  HRESULT hr = TargetUrl(folder != nullptr, folder, 0, &url);
  if (FAILED(hr)) {
    return hr;
  }
  // useCache at 0 skips the lookup but not the store below, so such a call also refreshes what
  // later cached calls see.
  if (useCache != 0) {
    bool hit = false;
    hr = ReportCached(childrenCache_, url, eWQCloud_ListChildren, function, target, userData, &hit);
    if (FAILED(hr) || hit) {
      return hr;
    }
  }
  SharedList list;
  // The request URL is the cache key, so the lookup above and this store must use the same one. A
  // listing that can't be stored isn't reported.
  if (FAILED(hr = ReadChildren(url, true, &list)) || FAILED(hr = childrenCache_.StoreList(url.c_str(), list))) {
    return hr;
  }
  return ReportList(function, target, userData, eWQCloud_ListChildren, list);
}

// Results aren't cached. The query becomes an OData literal first: O'Brien has its quote doubled
// to O''Brien before encoding, or it would end the literal early.
HRESULT CAPIMSSPV2::Search(const wchar_t* folder, const wchar_t* query, WQCloudCompletion function,
                           iWQCloudCompletionTarget* target, void* userData) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  std::wstring folderUrl, literal, first;
  SharedList list;
  HRESULT hr = TargetUrl(folder != nullptr && query != nullptr, folder, 0, &folderUrl);
  if (FAILED(hr) || FAILED(hr = ODataLiteral(query, &literal)) ||
      FAILED(hr = Join(folderUrl, L"/search(q='" + literal + L"')", &first)) ||
      FAILED(hr = ReadPages(first, false, 1, true, &list))) {
    return hr;
  }
  return ReportList(function, target, userData, eWQCloud_Search, list);
}

HRESULT CAPIMSSPV2::ListPermissions(const wchar_t* path, WQCloudPermission*** permissions, uint32_t* count) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  std::wstring base, url;
  // Unlike the other operations here, this one passes 1 for asIs.
  HRESULT hr = TargetUrl(path != nullptr && permissions != nullptr && count != nullptr, path, 1, &base);
  if (FAILED(hr) || FAILED(hr = Join(base, L"/permissions", &url)) || FAILED(hr = PrepareCloudRequest(nullptr, url.c_str())) ||
      FAILED(hr = CheckCloudResponse(request_->Get(url.c_str(), nullptr, nullptr)))) {
    return hr;
  }
  std::string body;
  if (FAILED(hr = ReadBody(&body))) {
    return hr;
  }
  *permissions = nullptr;
  *count = 0;
  // The outputs were cleared once the reply was read; an error before that leaves the caller's
  // variables untouched.
  return ParsePermissions(body.data(), static_cast<uint32_t>(body.size()), permissions, count);
}

// Both name checks come before any request. The parent is then looked up by itself, so a missing
// one gives E_NOTFOUND before anything is posted.
HRESULT CAPIMSSPV2::CreateFolder(const wchar_t* parent, const wchar_t* name, uint32_t, WQCloudCompletion function,
                                 iWQCloudCompletionTarget* target, void* userData) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  if (parent == nullptr || name == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr;
  if (FAILED(hr = CheckItemName(name)) || FAILED(hr = CheckReservedName(name)) || FAILED(hr = ItemExists(parent))) {
    return hr;
  }
  wchar_t* raw = nullptr;
  if (FAILED(hr = BuildRequestUrl(parent, 0, &raw, nullptr, nullptr))) {
    return hr;
  }
  std::wstring url;
  WQComPtr<iWQJSONItem> body, empty;
  // The body reads {"name":...,"folder":{},"@name.conflictBehavior":"fail"}: the empty object
  // marks the new item as a folder, and a name already in use is to be an error.
  if (FAILED(hr = Join(Take(raw), L"/children", &url)) || FAILED(hr = NewObject(&body)) ||
      FAILED(hr = NewObject(&empty)) || FAILED(hr = body->AddString(L"name", name)) ||
      FAILED(hr = body->AddItem(L"folder", empty.Get())) ||
      FAILED(hr = body->AddString(L"@name.conflictBehavior", L"fail")) ||
      FAILED(hr = SendJson("POST", url, body.Get(), true))) {
    return hr;
  }
  ItemHolder item;
  if (FAILED(hr = ReadItem(&item.item))) {
    return hr;
  }
  return ReportResult(function, target, userData, eWQCloud_CreateFolder, &item.item, 1, nullptr, 0, nullptr);
}

// MoveItem, CopyItem and SetAside also use this to give an item its old name back, with the lock
// held and no completion.
HRESULT CAPIMSSPV2::RenameItem(const wchar_t* path, const wchar_t* newName, uint32_t, WQCloudCompletion function,
                               iWQCloudCompletionTarget* target, void* userData) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  if (path == nullptr || newName == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr;
  if (FAILED(hr = CheckItemName(newName)) || FAILED(hr = CheckReservedName(newName))) {
    return hr;
  }
  hr = ItemExists(path);
  if (FAILED(hr)) {
    // A missing item is E_FILE_NOT_FOUND here, not the E_NOTFOUND that ItemExists returns.
    return hr == E_NOTFOUND ? E_FILE_NOT_FOUND : hr;
  }
  wchar_t* raw = nullptr;
  if (FAILED(hr = BuildRequestUrl(path, 0, &raw, nullptr, nullptr))) {
    return hr;
  }
  std::wstring url = Take(raw);
  WQComPtr<iWQJSONItem> body;
  // The body holds the name and no parentReference, so the item stays in its folder.
  if (FAILED(hr = NewObject(&body)) || FAILED(hr = body->AddString(L"name", newName)) ||
      FAILED(hr = SendJson("PATCH", url, body.Get(), true))) {
    return hr;
  }
  ItemHolder item;
  if (FAILED(hr = ReadItem(&item.item))) {
    return hr;
  }
  return ReportResult(function, target, userData, eWQCloud_Rename, &item.item, 1, nullptr, 0, nullptr);
}

HRESULT CAPIMSSPV2::DeleteItem(const wchar_t* path, uint32_t, WQCloudCompletion function,
                               iWQCloudCompletionTarget* target, void* userData) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  std::wstring url;
  HRESULT hr = TargetUrl(path != nullptr, path, 0, &url);
  // The form digest is required: if it can't be fetched, nothing is deleted.
  if (FAILED(hr) || FAILED(hr = PrepareCloudRequest(nullptr, url.c_str(), FormDigest::kRequired)) ||
      FAILED(hr = CheckCloudResponse(request_->Delete(url.c_str())))) {
    return hr;
  }
  // The deletion stands whatever becomes of the report.
  ReportResult(function, target, userData, eWQCloud_Delete, nullptr, 0, nullptr, 0, nullptr);
  return S_OK;
}

// First step of a replacement: the item in the way is renamed, not deleted, so that MoveItem and
// CopyItem can restore it if their own request fails. They delete it by *asideUrl once the new
// item is in place.
HRESULT CAPIMSSPV2::SetAside(const wchar_t* existingUrl, const wchar_t* existingName, std::wstring* asideUrl) {
  std::wstring name;
  HRESULT hr = UniqueName(&name);
  if (FAILED(hr) || FAILED(hr = ItemExists(existingUrl))) {
    return hr == E_NOTFOUND ? E_FILE_NOT_FOUND : hr;
  }
  // The request URL of a path is the item's id URL, which still names the
  // item once it is renamed.
  wchar_t* raw = nullptr;
  if (FAILED(hr = BuildRequestUrl(existingUrl, 0, &raw, nullptr, nullptr))) {
    return hr;
  }
  const std::wstring url = Take(raw);
  WQComPtr<iWQJSONItem> body;
  if (FAILED(hr = NewObject(&body)) || FAILED(hr = body->AddString(L"name", name.c_str())) ||
      FAILED(hr = SendJson("PATCH", url, body.Get(), true))) {
    return hr;
  }
  ItemHolder renamed;
  if (FAILED(hr = ReadItem(&renamed.item))) {
    // Renamed on the server all the same: it gets its name back.
    if (existingName != nullptr) {
      // The result of the restoring rename is dropped, so the caller gets the error that led to
      // it.
      RenameItem(url.c_str(), existingName, 0, nullptr, nullptr, nullptr);
    }
    return hr;
  }
  *asideUrl = !wqweb::Empty(renamed.item->itemUrl) ? std::wstring(renamed.item->itemUrl) : url;
  return S_OK;
}

// Tries the plain move first. If that ends in E_FILE_EXISTS and replace is set, the steps are: set
// the existing item aside, move again, then delete the one set aside. If the second move fails,
// the old name is given back.
HRESULT CAPIMSSPV2::MoveItem(const wchar_t* source, const wchar_t* targetFolder, uint32_t reserved, uint32_t replace,
                             WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  if (source == nullptr || targetFolder == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t *raw = nullptr, *d = nullptr, *i = nullptr;
  HRESULT hr = BuildRequestUrl(source, 0, &raw, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring url = Take(raw);
  // Of the target folder just the two ids are needed for the body, so no URL is asked for.
  if (FAILED(hr = BuildRequestUrl(targetFolder, 0, nullptr, &d, &i))) {
    return hr;
  }
  std::wstring driveId = Take(d), itemId = Take(i);
  WQComPtr<iWQJSONItem> body;
  if (FAILED(hr = ParentBody(driveId, itemId, nullptr, &body))) {
    return hr;
  }
  ItemHolder item;
  hr = SendJson("PATCH", url, body.Get(), true);
  if (SUCCEEDED(hr)) {
    if (FAILED(hr = ReadItem(&item.item))) {
      return hr;
    }
    return ReportResult(function, target, userData, eWQCloud_Move, &item.item, 1, nullptr, 0, nullptr);
  }
  // userData has two uses: it goes to the completion, and with replace set it is read as a
  // WQCloudReplaceInfo. A caller that sets replace must pass that type or null.
  const auto* existing = static_cast<const WQCloudReplaceInfo*>(userData);
  // hr still holds the first move's error, so every case that can't be replaced returns it
  // unchanged.
  if (hr != E_FILE_EXISTS || replace == 0 || existing == nullptr || existing->existingUrl == nullptr) {
    return hr;
  }
  std::wstring aside;
  if (FAILED(hr = SetAside(existing->existingUrl, existing->existingName, &aside))) {
    return hr;
  }
  if (FAILED(hr = SendJson("PATCH", url, body.Get(), true)) || FAILED(hr = ReadItem(&item.item))) {
    if (existing->existingName != nullptr) {
      // Undone by the URL from SetAside; hr keeps the error of the move, whatever becomes of this
      // rename.
      RenameItem(aside.c_str(), existing->existingName, reserved, nullptr, nullptr, nullptr);
    }
    return hr;
  }
  // The move stands by now, so the result isn't tested; if the deletion fails, the old item stays
  // under its unique name.
  DeleteItem(aside.c_str(), reserved, nullptr, nullptr, nullptr);
  return ReportResult(function, target, userData, eWQCloud_Move, &item.item, 1, nullptr, 0, nullptr);
}

// Takes the monitor URL from the headers of the last reply, so it must run straight after the copy
// request. It gives up the lock while it sleeps; for that to let others in, the lock may be held
// just once here, by CopyItem's guard.
HRESULT CAPIMSSPV2::WaitForCopy() {
  WQWEB_HttpHeader* headers = nullptr;
  uint32_t count = 0;
  HRESULT hr = request_->GetResponseHeaders(&headers, &count);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring monitor;
  for (uint32_t i = 0; i < count; ++i) {
    // The first Location with a value counts; later ones are passed over.
    if (headers[i].name != nullptr && wcscmp(headers[i].name, L"Location") == 0 && monitor.empty()) {
      monitor = Str(headers[i].value);
    }
  }
  FreeHeaders(headers, count);
  // Without a monitor URL there is nothing to wait for, and the copy counts as done.
  if (monitor.empty()) {
    return S_OK;
  }
  if (FAILED(hr = ReplyUrl(monitor, &monitor))) {
    return hr;
  }
  const uint64_t start = MonotonicMs();
  // 240 polls of 500 ms make 120 seconds of sleep, below the limit of 180 seconds. The time limit
  // takes effect when the requests themselves are slow.
  for (uint32_t poll = 0; poll < kCopyMaxPolls && MonotonicMs() - start < kCopyMaxWaitMs; ++poll) {
    // Other callers may use the connector while the server copies.
    Unlock();
    sleep_(kCopyPollMs);
    if (FAILED(hr = Lock())) {
      return hr;
    }
    // Others may have used request_ during the sleep, so it is readied anew for each poll; what
    // must outlast the sleep is kept in locals.
    if (FAILED(hr = PrepareCloudRequest(nullptr, monitor.c_str(), FormDigest::kNone, true)) ||
        FAILED(hr = CheckCloudResponse(request_->Get(monitor.c_str(), nullptr, nullptr)))) {
      return hr;
    }
    std::string body;
    WQComPtr<iWQJSONItem> reply, status;
    if (FAILED(hr = ReadBody(&body)) ||
        FAILED(hr = WQJSON_Parse(body.data(), static_cast<uint32_t>(body.size()), reply.Put()))) {
      return hr;
    }
    wchar_t* text = nullptr;
    // A reply that has no status, or one that isn't text, ends the wait as a success.
    if (FAILED(reply->GetMember(L"status", status.Put(), 0)) || FAILED(status->GetString(&text)) ||
        text == nullptr) {
      return S_OK;
    }
    std::wstring value = Take(text);
    if (value == L"completed") {
      return S_OK;
    }
    // Any status other than "completed" and "failed" leads to another poll.
    if (value == L"failed") {
      WQComPtr<iWQJSONItem> error;
      wchar_t* code = nullptr;
      if (FAILED(reply->GetMember(L"error", error.Put(), 0)) ||
          FAILED(ParseServerError(error.Get(), &code, nullptr, nullptr))) {
        return kCopyFailed;
      }
      std::wstring errorCode = Take(code);
      // These two codes get results of their own; any other, or an error that can't be parsed, is
      // kCopyFailed.
      if (errorCode == L"nameAlreadyExists") {
        return E_FILE_EXISTS;
      }
      return errorCode == L"itemNotFound" ? E_NOTFOUND : kCopyFailed;
    }
  }
  // Just the origin is traced, because the monitor URL may hold a token. The server may still
  // finish the copy after this, though CopyItem treats the timeout as a failure.
  wqweb::Trace(WQTRACE_LEVEL_WARNING, L"The copy monitored at %ls did not finish in time",
               TracedOrigin(monitor).c_str());
  return E_TIMEOUT;
}

// Unlike MoveItem, this sets an item to be replaced aside before the copy is asked for, without
// waiting for a name clash. On failure it gets its name back, on success it is deleted.
HRESULT CAPIMSSPV2::CopyItem(const wchar_t* source, const wchar_t* targetFolder, const wchar_t* newName,
                             uint32_t reserved, uint32_t replace, WQCloudCompletion function,
                             iWQCloudCompletionTarget* target, void* userData) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  if (source == nullptr || targetFolder == nullptr || newName == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr;
  if (FAILED(hr = CheckItemName(newName)) || FAILED(hr = CheckReservedName(newName))) {
    return hr;
  }
  wchar_t *expanded = nullptr, *raw = nullptr, *d = nullptr, *i = nullptr;
  if (FAILED(hr = ExpandDriveUrl(source, &expanded))) {
    return hr;
  }
  hr = BuildRequestUrl(expanded, 0, &raw, nullptr, nullptr);
  free(expanded);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring sourceUrl = Take(raw);
  if (FAILED(hr = BuildRequestUrl(targetFolder, 0, nullptr, &d, &i))) {
    return hr;
  }
  std::wstring driveId = Take(d), itemId = Take(i);
  // With replace at 0 userData stays opaque and goes to the completion alone; otherwise it must be
  // null or a WQCloudReplaceInfo.
  const auto* existing = replace != 0 ? static_cast<const WQCloudReplaceInfo*>(userData) : nullptr;
  std::wstring aside;
  if (existing != nullptr && existing->existingUrl != nullptr &&
      FAILED(hr = SetAside(existing->existingUrl, existing->existingName, &aside))) {
    return hr;
  }
  std::wstring url;
  WQComPtr<iWQJSONItem> body;
  char* printed = nullptr;
  // The first step that fails ends the chain and leaves its error in hr for the restore below.
  // "respond-async" asks the server to answer before the copy is finished, which is why
  // WaitForCopy follows.
  if (SUCCEEDED(hr = Join(sourceUrl, L"/copy", &url)) && SUCCEEDED(hr = ParentBody(driveId, itemId, newName, &body)) &&
      SUCCEEDED(hr = body->PrintUtf8(&printed, 0)) &&
      SUCCEEDED(hr = PrepareCloudRequest(nullptr, url.c_str(), FormDigest::kRequired)) &&
      SUCCEEDED(hr = request_->AddHeader(L"Content-Type", L"application/json")) &&
      SUCCEEDED(hr = request_->AddHeader(L"Prefer", L"respond-async")) && SUCCEEDED(hr = request_->SetFlags(0)) &&
      SUCCEEDED(hr = CheckCloudResponse(
                    request_->Post(url.c_str(), printed, static_cast<uint32_t>(strlen(printed)), 0, nullptr)))) {
    hr = WaitForCopy();
  }
  // Still null if the chain stopped before printing, which free accepts.
  free(printed);
  if (FAILED(hr)) {
    // aside is filled only after existing was found non-null, so existing can be read here without
    // another test.
    if (!aside.empty() && existing->existingName != nullptr) {
      RenameItem(aside.c_str(), existing->existingName, reserved, nullptr, nullptr, nullptr);
    }
    return hr;
  }
  if (!aside.empty()) {
    DeleteItem(aside.c_str(), reserved, nullptr, nullptr, nullptr);
  }
  // No item goes with the report, as the server's reply isn't parsed into one.
  return ReportResult(function, target, userData, eWQCloud_Copy, nullptr, 0, nullptr, 0, nullptr);
}

// Posts an empty JSON object, its 2 bytes being "{}", to the item's URL with action appended. No
// form digest is asked for, and the reply's content isn't read.
HRESULT CAPIMSSPV2::PostItemAction(const wchar_t* path, const wchar_t* action) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  std::wstring base, url;
  HRESULT hr = TargetUrl(path != nullptr, path, 0, &base);
  if (FAILED(hr) || FAILED(hr = Join(base, action, &url)) || FAILED(hr = PrepareCloudRequest(nullptr, url.c_str())) ||
      FAILED(hr = request_->AddHeader(L"Content-Type", L"application/json"))) {
    return hr;
  }
  return CheckCloudResponse(request_->Post(url.c_str(), "{}", 2, 0, nullptr));
}

HRESULT CAPIMSSPV2::CheckOut(const wchar_t* path) { return PostItemAction(path, L"/checkout"); }

HRESULT CAPIMSSPV2::CheckIn(const wchar_t* path) { return PostItemAction(path, L"/checkin"); }

// The two outputs are worked out separately, and the server is asked just for what the arguments
// don't give. With drive D and item I, itemUrl is "/drives/D/items/I" without fetching the item.
HRESULT CAPIMSSPV2::GetItemUrls(const wchar_t* driveIdIn, const wchar_t* itemId, const wchar_t* path,
                                wchar_t** itemUrl, wchar_t** pathUrl) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  // With no output wanted the call succeeds before any request is made.
  if (itemUrl == nullptr && pathUrl == nullptr) {
    return S_OK;
  }
  HRESULT hr;
  std::wstring drive;
  if (driveIdIn != nullptr) {
    drive = driveIdIn;
  } else {
    if (FAILED(hr = EnsureDriveId())) {
      return hr;
    }
    drive = driveId_;
  }
  // Holds the path as the caller gave it; it is percent-encoded below just for the request.
  const std::wstring byPath = L"/drives/" + drive + L"/root:" + Str(path);
  std::wstring item, pathText;
  if (itemUrl != nullptr) {
    // For itemUrl an item id takes precedence over a path, and with neither the root's id is used.
    if (itemId != nullptr) {
      item = L"/drives/" + drive + L"/items/" + itemId;
    } else if (path != nullptr) {
      std::wstring encoded;
      ItemHolder fetched;
      if (FAILED(hr = EncodePath(path, &encoded)) ||
          FAILED(hr = FetchItem(L"/drives/" + drive + L"/root:" + encoded, &fetched.item))) {
        return hr;
      }
      if (wqweb::Empty(fetched.item->itemUrl)) {
        return E_NOTFOUND;
      }
      item = fetched.item->itemUrl;
    } else {
      wchar_t* root = nullptr;
      if (FAILED(hr = GetRootItemId(&root))) {
        return hr;
      }
      item = L"/drives/" + drive + L"/items/" + Take(root);
    }
  }
  if (pathUrl != nullptr) {
    // For pathUrl the path takes precedence. The item is fetched just when an id came without a
    // path; with neither, the drive's root prefix is the answer.
    if (path != nullptr || itemId == nullptr) {
      pathText = byPath;
    } else {
      ItemHolder fetched;
      if (FAILED(hr = FetchItem(L"/drives/" + drive + L"/items/" + itemId, &fetched.item))) {
        return hr;
      }
      if (wqweb::Empty(fetched.item->pathUrl)) {
        return E_NOTFOUND;
      }
      pathText = fetched.item->pathUrl;
    }
  }
  // Both copies are made before either is handed out, so if the second fails the first is freed
  // and the caller's outputs are untouched.
  wchar_t* made[2] = {nullptr, nullptr};
  if (FAILED(hr = HandOpt(item, itemUrl != nullptr ? &made[0] : nullptr)) ||
      FAILED(hr = HandOpt(pathText, pathUrl != nullptr ? &made[1] : nullptr))) {
    free(made[0]);
    return hr;
  }
  if (itemUrl != nullptr) {
    *itemUrl = made[0];
  }
  if (pathUrl != nullptr) {
    *pathUrl = made[1];
  }
  return S_OK;
}

}  // namespace wqcloud
