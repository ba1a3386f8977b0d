// Readers of the document library's JSON replies.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "auth/text_util.h"
#include "auth/webauth_base.h"
#include "foundation/rtc.h"
#include "foundation/wqjsontext.h"
#include "foundation/wqtrace.h"
#include "web/wqcloudparse.h"
#include "web/wqurl.h"
#include "cloud/packed.h"

namespace wqcloud {
namespace {

using Item = WQComPtr<iWQJSONItem>;
using wqweb::Hand;

// Put() is given straight to the parser, so on success the caller's Item owns the root of the
// tree.
HRESULT Parse(const char* text, uint32_t length, Item* out) { return WQJSON_Parse(text, length, out->Put()); }

// A direct member; E_NOTFOUND when absent (or when there is no object).
HRESULT Find(iWQJSONItem* object, const wchar_t* name, Item* out) {
  // A null object counts as one without members. Callers use this to chain look-ups:
  // FindOptional(publication.Get(), ...) on a reply without "publication" gives S_OK and an empty
  // pointer.
  if (object == nullptr) {
    out->Reset();
    return E_NOTFOUND;
  }
  return object->GetMember(name, out->Put(), 0);
}

// A member that may be absent: S_OK with an empty pointer then.
HRESULT FindOptional(iWQJSONItem* object, const wchar_t* name, Item* out) {
  // Only E_NOTFOUND is turned into success; any other failure of the look-up still reaches the
  // caller.
  HRESULT hr = Find(object, name, out);
  if (hr == E_NOTFOUND) {
    out->Reset();
    return S_OK;
  }
  return hr;
}

// The text of a value; a value that is no string reads as an empty text.
HRESULT ReadText(iWQJSONItem* value, std::wstring* out) {
  wchar_t* text = nullptr;
  HRESULT hr = value->GetString(&text);
  if (FAILED(hr)) {
    return hr;
  }
  // A null text is read as empty, because assigning a null pointer to a wstring is not allowed.
  // The buffer belongs to this function and is freed once it has been copied.
  out->assign(text != nullptr ? text : L"");
  free(text);
  return S_OK;
}

// A member's text when the member is present.
HRESULT OptionalText(iWQJSONItem* object, const wchar_t* name, std::wstring* out, bool* present) {
  Item member;
  HRESULT hr = FindOptional(object, name, &member);
  *present = false;
  // Callers reuse one text and one flag for several members, so both are reset before the early
  // return; an absent member must not leave the previous text behind.
  out->clear();
  if (FAILED(hr) || !member) {
    return hr;
  }
  *present = true;
  // present is already true here, so it tells only that the member exists: an empty text, or a
  // value that is no string, counts as present with an empty out.
  return ReadText(member.Get(), out);
}

HRESULT RequiredText(iWQJSONItem* object, const wchar_t* name, std::wstring* out) {
  Item member;
  // An absent member is E_NOTFOUND here, but a present member with an empty text passes. A caller
  // that needs a non-empty text must test for that itself.
  HRESULT hr = Find(object, name, &member);
  return FAILED(hr) ? hr : ReadText(member.Get(), out);
}

std::wstring Format(const wchar_t* format, const std::wstring& a, const std::wstring& b) {
  // This bounds the result because each %ls in the format makes room for more than it leaves.
  // "/drives/%ls/items/%ls" with "d1" and "7" reserves 21 + 2 + 1 + 1 = 25 characters for a text
  // of 18 and its NUL.
  size_t size = wcslen(format) + a.size() + b.size() + 1;
  std::wstring out(size, L'\0');
  int n = swprintf(out.data(), size, format, a.c_str(), b.c_str());
  // Cuts off the unused tail, NUL included. A negative result from swprintf gives an empty text.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}
std::wstring Format3(const wchar_t* format, const std::wstring& a, const std::wstring& b, const std::wstring& c) {
  size_t size = wcslen(format) + a.size() + b.size() + c.size() + 1;
  std::wstring out(size, L'\0');
  int n = swprintf(out.data(), size, format, a.c_str(), b.c_str(), c.c_str());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Role of a "roles" array: 4 for a text beginning with 'r', 6 for any other
// non-empty text, 0 otherwise.
HRESULT RoleOf(iWQJSONItem* roles, uint32_t* role) {
  *role = 0;
  if (roles == nullptr || roles->GetCount() == 0) {
    return S_OK;
  }
  // Only the first entry decides: ["read","write"] gives 4 and ["write","read"] gives 6.
  Item first;
  HRESULT hr = roles->GetElement(0, first.Put());
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring text;
  hr = ReadText(first.Get(), &text);
  if (FAILED(hr)) {
    return hr;
  }
  if (!text.empty()) {
    *role = text[0] == L'r' ? 4 : 6;
  }
  return S_OK;
}

// Malloc'd copy of a text into a record field.
bool Put(const std::wstring& text, wchar_t** field) { return SUCCEEDED(Hand(text, field)); }
// An absent member counts as success and leaves the field alone, which in a record from calloc
// means NULL.
bool PutIf(bool present, const std::wstring& text, wchar_t** field) {
  return !present || Put(text, field);
}

// Record arrays built one record at a time; freed unless handed out.
template <class T, void (*FreeOne)(T*)>
class Records {
 public:
  Records() = default;
  // The list owns its records, so a copy would free the same pointers twice.
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  ~Records() { Clear(); }
  void Clear() {
    for (T* r : list_) {
      FreeOne(r);
    }
    list_.clear();
  }
  // Takes ownership whatever happens: when push_back throws, the record is freed here. A caller
  // must not free or touch it after false.
  bool Add(T* record) {
    try {
      list_.push_back(record);
      return true;
    } catch (...) {
      FreeOne(record);
      return false;
    }
  }
  uint32_t Size() const { return static_cast<uint32_t>(list_.size()); }
  // Moves the records into a malloc'd array that the caller then owns. An empty list gives NULL, 0
  // and S_OK. If the array cannot be made, the records stay here and the destructor frees them.
  HRESULT Hand(T*** out, uint32_t* count) {
    if (list_.empty()) {
      *out = nullptr;
      *count = 0;
      return S_OK;
    }
    T** array = static_cast<T**>(malloc(list_.size() * sizeof(T*)));
    if (array == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(array, list_.data(), list_.size() * sizeof(T*));
    *out = array;
    *count = Size();
    // Clears the vector without FreeOne: the pointers now belong to the array, and freeing them
    // here would leave it dangling.
    list_.clear();
    return S_OK;
  }

 private:
  std::vector<T*> list_;
};

using ItemRecords = Records<WQCloudItem, WQCLOUD_FreeItem>;
using GrantRecords = Records<WQCloudGrant, WQCLOUD_FreeGrant>;
using PermissionRecords = Records<WQCloudPermission, WQCLOUD_FreePermission>;

// The display name under object.member."user".
HRESULT UserDisplayName(iWQJSONItem* object, const wchar_t* member, std::wstring* out) {
  // Walks two levels, either of which may be missing; out is then left as the caller passed it and
  // the result is S_OK.
  Item by;
  Item user;
  HRESULT hr = FindOptional(object, member, &by);
  if (SUCCEEDED(hr) && by) {
    hr = FindOptional(by.Get(), L"user", &user);
  }
  if (SUCCEEDED(hr) && user) {
    bool present;
    hr = OptionalText(user.Get(), L"displayName", out, &present);
  }
  return hr;
}

}  // namespace

HRESULT CheckReservedName(const wchar_t* name) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  // The comparison is exact and case-sensitive: "root" is refused, while "Root" and "root2" pass.
  for (const wchar_t* reserved : {L"drive", L"drives", L"item", L"items", L"root"}) {
    if (wcscmp(name, reserved) == 0) {
      return E_INVALID_NAME;
    }
  }
  return S_OK;
}

// Reads every member into locals first, then allocates the record and derives its URLs from the
// ids, the name and the parent's path. *out is written only at the very end, so a failed call
// leaves it untouched. With brief set, the people, size, web URL and sharing members are not read
// and their fields stay empty or 0.
HRESULT ParseItem(iWQJSONItem* object, WQCloudItem** out, int brief) {
  if (object == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  Item id, driveType, name, created, modified, publication, folder, parent;
  HRESULT hr;
  // The results of these six look-ups are not tested. The code below looks at the pointers
  // instead, and a missing id or name is judged where a URL needs it.
  FindOptional(object, L"id", &id);
  FindOptional(object, L"driveType", &driveType);
  FindOptional(object, L"name", &name);
  FindOptional(object, L"createdDateTime", &created);
  FindOptional(object, L"lastModifiedDateTime", &modified);
  FindOptional(object, L"publication", &publication);
  if (FAILED(hr = FindOptional(object, L"folder", &folder)) ||
      FAILED(hr = FindOptional(object, L"parentReference", &parent))) {
    return hr;
  }

  std::wstring createdBy, modifiedBy, webUrl;
  int64_t size = 0;
  uint32_t shared = 0, permissionCount = 0;
  bool sharedPresent = false;
  if (!brief) {
    if (FAILED(hr = UserDisplayName(object, L"createdBy", &createdBy)) ||
        FAILED(hr = UserDisplayName(object, L"lastModifiedBy", &modifiedBy))) {
      return hr;
    }
    Item sizeItem, sharedItem, permissions;
    if (FAILED(hr = FindOptional(object, L"size", &sizeItem)) ||
        (sizeItem && FAILED(hr = sizeItem->GetInt64(&size)))) {
      return hr;
    }
    bool present;
    if (FAILED(hr = OptionalText(object, L"webUrl", &webUrl, &present)) ||
        FAILED(hr = FindOptional(object, L"shared", &sharedItem)) ||
        FAILED(hr = FindOptional(object, L"permissions", &permissions))) {
      return hr;
    }
    // The mere presence of "shared" marks the item as shared, whatever the member holds.
    // sharedPresent is kept apart from shared because it later also excuses a missing parent path.
    sharedPresent = static_cast<bool>(sharedItem);
    shared = sharedPresent ? 1 : 0;
    if (permissions) {
      permissionCount = permissions->GetCount();
      // Without a "shared" member the number of permissions decides: one permission gives 0, two
      // or more give 1.
      if (!sharedPresent) {
        shared = permissionCount > 1 ? 1 : 0;
      }
    }
  }

  std::wstring idText, nameText, createdText, modifiedText;
  if ((id && FAILED(hr = ReadText(id.Get(), &idText))) || (name && FAILED(hr = ReadText(name.Get(), &nameText))) ||
      (created && FAILED(hr = ReadText(created.Get(), &createdText))) ||
      (modified && FAILED(hr = ReadText(modified.Get(), &modifiedText)))) {
    return hr;
  }
  // An id must be non-empty to count, since URLs are built from it; a name counts as soon as the
  // member exists.
  bool hasId = id && !idText.empty();
  bool hasName = static_cast<bool>(name);

  uint32_t checkedOut = 0;
  std::wstring outEmail, outName;
  Item checkedOutBy;
  // publication may be empty here; Find reports that as not found, so an item without it simply is
  // not checked out.
  if (FAILED(hr = FindOptional(publication.Get(), L"checkedOutBy", &checkedOutBy))) {
    return hr;
  }
  if (checkedOutBy) {
    // The member alone means checked out. The user's email and name are extras and stay empty when
    // "user" is missing.
    checkedOut = 1;
    Item user;
    bool present;
    if (FAILED(hr = FindOptional(checkedOutBy.Get(), L"user", &user)) ||
        (user && (FAILED(hr = OptionalText(user.Get(), L"email", &outEmail, &present)) ||
                  FAILED(hr = OptionalText(user.Get(), L"displayName", &outName, &present))))) {
      return hr;
    }
  }

  uint32_t isFolder = 0, childCount = 0;
  if (folder) {
    isFolder = 1;
    Item children;
    int32_t n = 0;
    // A missing or unreadable count does not fail the item: it stays a folder, with childCount 0.
    if (SUCCEEDED(FindOptional(folder.Get(), L"childCount", &children)) && children &&
        SUCCEEDED(children->GetInt(&n))) {
      childCount = static_cast<uint32_t>(n);
    }
  }

  std::wstring driveTypeText;
  bool hasDriveType = false;
  // The object's own driveType wins; the one in parentReference is asked for only when the object
  // has none.
  if (driveType) {
    hasDriveType = SUCCEEDED(ReadText(driveType.Get(), &driveTypeText));
  } else if (parent) {
    hr = OptionalText(parent.Get(), L"driveType", &driveTypeText, &hasDriveType);
  }
  bool personal = driveTypeText == L"personal";

  std::wstring parentId, driveId, parentPath;
  bool hasParentId = false, hasDriveId = false, hasParentPath = false;
  if (parent) {
    if (FAILED(hr = OptionalText(parent.Get(), L"id", &parentId, &hasParentId)) ||
        FAILED(hr = OptionalText(parent.Get(), L"driveId", &driveId, &hasDriveId)) ||
        FAILED(hr = OptionalText(parent.Get(), L"path", &parentPath, &hasParentPath))) {
      return hr;
    }
    // From here on an empty text counts as absent, so that no URL such as "/drives//items/7" can
    // be built from an empty id.
    hasParentId = hasParentId && !parentId.empty();
    hasDriveId = hasDriveId && !driveId.empty();
    hasParentPath = hasParentPath && !parentPath.empty();
    // A personal drive's item may come without a parent path, so one is made from the ids. The
    // closing colon matters, because the code below looks for a colon and takes what follows as
    // the folder path. With drive "d1" and id "r", "/drives/d1/items/r:" leaves an empty folder
    // path; without a parent id, pathUrl is that same text and drivePath is "/".
    if (personal && !hasParentPath && hasDriveId && hasId) {
      parentPath = Format(L"/drives/%ls/items/%ls:", driveId, idText);
      hasParentPath = true;
    }
  }

  // Zeroed memory lets WQCLOUD_FreeItem release a half-filled record, and gives every field that
  // is not set below its NULL or 0.
  WQCloudItem* item = static_cast<WQCloudItem*>(calloc(1, sizeof(WQCloudItem)));
  if (item == nullptr) {
    return E_OUTOFMEMORY;
  }
  // Every failure after the allocation must return through this, or the record would leak.
  auto fail = [&](HRESULT code) {
    WQCLOUD_FreeItem(item);
    return code;
  };
  bool ok = true;
  // Without a drive id the object is accepted only if it has both a drive type and an id. Of the
  // drive-based URLs only itemUrl is set then; driveId, pathUrl, drivePath and the parent URLs
  // stay NULL.
  if (!hasDriveId) {
    if (!hasDriveType || !hasId) {
      return fail(E_NOTFOUND);
    }
    wchar_t* url = nullptr;
    if (FAILED(hr = WQWEB_JoinUrl(L"/drive", idText.c_str(), &url, 0))) {
      return fail(hr);
    }
    item->itemUrl = url;
  } else {
    if (!hasId) {
      return fail(E_NOTFOUND);
    }
    // Format takes two texts, so the empty second one just fills the last %ls: drive "d1" gives
    // "/drives/d1/root:". The && chain stops at the first copy that fails, and ok carries that
    // down to a single check.
    ok = Put(Format(L"/drives/%ls/root:%ls", driveId, L""), &item->driveRootUrl) &&
         Put(Format(L"/drives/%ls/items/%ls", driveId, idText), &item->itemUrl);
    if (!hasParentPath) {
      // The root has no parent, so it is its own path: pathUrl equals driveRootUrl and drivePath
      // is empty.
      if (hasName && nameText == L"root") {
        // pathUrl must name the root itself here, since there is no parent path to derive it from.
        ok = ok && Put(Format(L"/drives/%ls/root:%ls", driveId, L""), &item->pathUrl) &&
             Put(L"", &item->drivePath);
      } else if (!sharedPresent) {
        // An item that is neither the root nor marked "shared" cannot be placed and is refused.
        // One with "shared" goes on with a NULL pathUrl, which ParseSharedWithMe fills in later.
        return fail(E_NOTFOUND);
      }
    } else {
      // The folder path is what follows the first colon. For drive "d1", parent path
      // "/drive/root:/Docs" and name "a.txt", rest is "/Docs", pathUrl
      // "/drives/d1/root:/Docs/a.txt", drivePath "/Docs/a.txt" and parentPathUrl
      // "/drives/d1/root:/Docs".
      size_t colon = parentPath.find(L':');
      if (colon == std::wstring::npos || !hasName) {
        return fail(E_NOTFOUND);
      }
      std::wstring rest = parentPath.substr(colon + 1);
      std::wstring pathUrl;
      // On a personal drive the parent path is used as it stands instead of being rebuilt around
      // "root:". Without a parent id the path is taken to be the item's own, so no name is
      // appended.
      if (personal) {
        pathUrl = hasParentId ? Format(L"%ls/%ls", parentPath, nameText) : parentPath;
      } else {
        pathUrl = Format3(L"/drives/%ls/root:%ls/%ls", driveId, rest, nameText);
      }
      // Without a parent id, drivePath ends in the slash after rest, with no name, and
      // parentItemUrl stays NULL. With the id, both are filled.
      ok = ok && Put(pathUrl, &item->pathUrl) &&
           Put(Format(L"%ls/%ls", rest, hasParentId ? nameText : std::wstring()), &item->drivePath) &&
           (!hasParentId || Put(Format(L"/drives/%ls/items/%ls", driveId, parentId), &item->parentItemUrl)) &&
           Put(personal ? parentPath : Format(L"/drives/%ls/root:%ls", driveId, rest), &item->parentPathUrl);
    }
    ok = ok && Put(driveId, &item->driveId);
  }
  // The root is stored under the name "/". This must happen before CheckReservedName below, which
  // looks at the stored name and would otherwise refuse every root.
  ok = ok && (!hasId || Put(idText, &item->id)) &&
       Put(nameText == L"root" ? std::wstring(L"/") : nameText, &item->name) && Put(webUrl, &item->webUrl) &&
       Put(createdBy, &item->createdBy) && Put(modifiedBy, &item->modifiedBy) &&
       Put(outEmail, &item->checkedOutByEmail) && Put(outName, &item->checkedOutByName);
  // ok turns false only when a text could not be copied, so one code covers all the steps above.
  if (!ok) {
    return fail(E_OUTOFMEMORY);
  }
  // A date that is present must parse, or the whole record is refused; an absent one leaves the
  // time at zero.
  if (created && FAILED(hr = WQCLOUD_ParseIsoDateTime(createdText.c_str(), &item->createdTime))) {
    return fail(hr);
  }
  if (modified && FAILED(hr = WQCLOUD_ParseIsoDateTime(modifiedText.c_str(), &item->lastModifiedTime))) {
    return fail(hr);
  }
  item->writeTime = item->lastModifiedTime;
  item->size = size;
  item->isFolder = isFolder;
  item->isShared = shared;
  item->childCount = childCount;
  item->permissionCount = permissionCount;
  item->isCheckedOut = checkedOut;
  item->isValid = 1;
  // Refuses items stored as "drive", "drives", "item" or "items". The listing code recognises this
  // E_INVALID_NAME and skips the entry instead of failing the page.
  if (FAILED(hr = CheckReservedName(item->name))) {
    return fail(hr);
  }
  *out = item;
  return S_OK;
}

HRESULT ParseItemReply(const char* text, uint32_t length, WQCloudItem** out) {
  if (text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  Item root;
  HRESULT hr = Parse(text, length, &root);
  // A single item is read in full, never brief, and a reserved name is reported to the caller
  // rather than skipped.
  return FAILED(hr) ? hr : ParseItem(root.Get(), out, 0);
}

namespace {

// Where the records of a listing go: Add takes a record (freeing it when it
// fails), Reset drops what was added.
class RecordSink {
 public:
  virtual HRESULT Add(WQCloudItem* item) = 0;
  virtual void Reset() = 0;

 protected:
  // Protected and not virtual, so a sink cannot be deleted through this base; the functions below
  // keep their sinks on the stack.
  ~RecordSink() = default;
};

class RecordArray final : public RecordSink {
 public:
  // Records::Add already frees a record it cannot store, which is what the sink contract asks for.
  HRESULT Add(WQCloudItem* item) override { return kept_.Add(item) ? S_OK : E_OUTOFMEMORY; }
  void Reset() override { kept_.Clear(); }
  HRESULT Hand(WQCloudItem*** out, uint32_t* count) { return kept_.Hand(out, count); }

 private:
  ItemRecords kept_;
};

class PackedSink final : public RecordSink {
 public:
  explicit PackedSink(PackedList* list) : list_(list) {}
  HRESULT Add(WQCloudItem* item) override {
    // The list packs its own copy, so the full record is freed whether or not that worked. Only
    // one unpacked record exists at a time while a page is read this way.
    HRESULT hr = list_->AddCopy(item);
    WQCLOUD_FreeItem(item);
    return hr;
  }
  void Reset() override { list_->Clear(); }

 private:
  // Borrowed: the list must outlive the sink, and Reset empties the caller's list.
  PackedList* list_;
};

// One element of a listing as the listing keeps it: a record, nothing (a
// reserved name, or a record the filter drops), or a failure.
HRESULT TakeElement(iWQJSONItem* element, int brief, int sharedOnly, int unsharedOnly, RecordSink* sink) {
  WQCloudItem* item = nullptr;
  HRESULT hr = ParseItem(element, &item, brief);
  // One entry with a reserved name must not cost the caller the rest of the page, so it is passed
  // over in silence.
  if (hr == E_INVALID_NAME) {
    return S_OK;
  }
  if (FAILED(hr)) {
    return hr;
  }
  // sharedOnly takes precedence over unsharedOnly; with neither set, each record passes. A dropped
  // record is still owned here and has to be freed.
  if ((sharedOnly && item->isShared == 0) || (!sharedOnly && unsharedOnly && item->isShared == 1)) {
    WQCLOUD_FreeItem(item);
    return S_OK;
  }
  return sink->Add(item);
}

// What a page names as its next page, and whether it is to be followed.
struct NextLink {
  // May hold a text while more is false, namely when the caller did not want the link; test more,
  // not link.
  std::wstring link;
  bool more = false;
  bool read = false;  // the reply was read and its members looked up
};

// The listing read from one tree of the whole reply.
HRESULT WholeItemList(const char* text, uint32_t length, int brief, int sharedOnly, int unsharedOnly, bool wantLink,
                      RecordSink* sink, NextLink* next) {
  Item root, array;
  HRESULT hr = Parse(text, length, &root);
  if (FAILED(hr)) {
    return hr;
  }
  bool fromChildren = true;
  // "children" is looked for first and "value" only when it is absent. StreamItemList has to come
  // to the same choice, whatever the order of the members.
  if (FAILED(hr = FindOptional(root.Get(), L"children", &array))) {
    return hr;
  }
  if (!array) {
    fromChildren = false;
    if (FAILED(hr = FindOptional(root.Get(), L"value", &array))) {
      return hr;
    }
  }
  // A child listing embedded in an item carries its own next-page member.
  bool present = false;
  if (fromChildren && FAILED(hr = OptionalText(root.Get(), L"children@odata.nextLink", &next->link, &present))) {
    return hr;
  }
  if (!present && FAILED(hr = OptionalText(root.Get(), L"@odata.nextLink", &next->link, &present))) {
    return hr;
  }
  next->more = present && !next->link.empty() && wantLink;
  next->read = true;
  // An empty page ends the listing only when it names no next page.
  if ((!array || array->GetCount() == 0) && !next->more) {
    return E_NO_MORE_FILES;
  }
  // The array may be missing or empty here when a next page is named; the result is then S_OK with
  // no records, and the caller goes on to the next page.
  uint32_t n = array ? array->GetCount() : 0;
  for (uint32_t i = 0; i < n; ++i) {
    Item element;
    if (FAILED(hr = array->GetElement(static_cast<int32_t>(i), element.Put())) ||
        FAILED(hr = TakeElement(element.Get(), brief, sharedOnly, unsharedOnly, sink))) {
      return hr;
    }
  }
  return S_OK;
}

// After a value that ends at end: a comma and the next value, or close.
// false for anything else.
bool NextOf(const char** p, const char* end, char close, bool* more) {
  // On a comma, more keeps its value and *p stands on the next value. Otherwise *p stands on the
  // character found, so after true with more cleared it points at the closing bracket itself;
  // StreamItemList relies on that to step past it.
  const char* at = WQJSON_SkipBlanks(end);
  if (*at == ',') {
    *p = WQJSON_SkipBlanks(at + 1);
    return true;
  }
  *p = at;
  *more = false;
  return *at == close;
}

// Arrays and objects nested in node, itself counted.
uint32_t Nesting(const WQJSONNode* node) {
  // Only the low byte tells the kind of node, so the higher bits are masked off before comparing.
  const int32_t type = node->type & 0xFF;
  if (type != eWQJSON_Array && type != eWQJSON_Object) {
    return 0;
  }
  // Leaves count 0 and each container adds one to its deepest child: [[1],2] gives 2, and [] gives
  // 1.
  uint32_t deepest = 0;
  for (const WQJSONNode* c = node->child; c != nullptr; c = c->next) {
    deepest = std::max(deepest, Nesting(c));
  }
  return deepest + 1;
}

// The value at p parsed alone, as deep in the reply as level: NULL when the
// whole reply would not be read the same way.
WQJSONNode* ParseValueAt(const char* p, uint32_t level, const char** end) {
  WQJSONNode* node = WQJNODE_ParseEx(p, end, 0);
  // Parsed alone, a value starts at depth zero, so the containers around it are added back. A
  // listing element sits inside the reply object and its array, hence level 2: an element nesting
  // 3 deep is checked as 5.
  if (node != nullptr && Nesting(node) + level > WQJSON_MAX_DEPTH) {
    WQJNODE_Delete(node);
    return nullptr;
  }
  return node;
}

// The listing read one element at a time, so that no tree of the whole page
// is built: what WholeItemList gives, or *whole set when the reply is to be
// read that way (a reply that is not an object of the usual shape, or one
// that fails; the records added are then to be dropped). text ends with a
// NUL.
HRESULT StreamItemList(const char* text, int brief, int sharedOnly, int unsharedOnly, bool wantLink,
                       RecordSink* sink, NextLink* next, bool* whole) {
  *whole = true;
  // The roles double as indexes into seen, linkPresent and links, so those arrays must grow with
  // this enum.
  enum Role { kOther, kChildren, kValue, kChildrenLink, kLink };
  bool seen[5] = {};
  bool linkPresent[5] = {};
  std::wstring links[5];
  // The member whose records the sink holds at present, and how many elements it had.
  Role chosen = kOther;
  uint32_t chosenCount = 0;
  // A failing element is remembered rather than returned at once: the rest of the reply still has
  // to be checked for shape, and a later "children" may replace the array that failed.
  HRESULT failure = S_OK;
  const char* p = WQJSON_SkipBlanks(text);
  // Every early return from here on is S_OK with *whole still true, which tells ListInto to drop
  // what was added and read the reply as one tree.
  if (*p != '{') {
    return S_OK;
  }
  p = WQJSON_SkipBlanks(p + 1);
  for (bool more = *p != '}'; more;) {
    const char* end = nullptr;
    // The parser would accept any value here, so the quote is checked first: a key has to be a
    // string.
    if (*p != '"') {
      return S_OK;
    }
    // Reading the key with the JSON parser decodes its escapes and sets end behind the closing
    // quote.
    WQJSONNode* key = WQJNODE_ParseEx(p, &end, 0);
    if (key == nullptr) {
      return S_OK;
    }
    Role role = kOther;
    // A key without a text becomes "", which matches no role, so its value is parsed and dropped.
    const char* name = key->string != nullptr ? key->string : "";
    if (WQJSON_NamesEqualNoCase(name, "children")) {
      role = kChildren;
    } else if (WQJSON_NamesEqualNoCase(name, "value")) {
      role = kValue;
    } else if (WQJSON_NamesEqualNoCase(name, "children@odata.nextLink")) {
      role = kChildrenLink;
    } else if (WQJSON_NamesEqualNoCase(name, "@odata.nextLink")) {
      role = kLink;
    }
    WQJNODE_Delete(key);
    // Only the first member of a name counts, as a lookup finds it.
    const bool firstOfRole = role != kOther && !seen[role];
    // Marked only after firstOfRole was worked out from it; the other way round no member would
    // ever count as the first.
    if (role != kOther) {
      seen[role] = true;
    }
    p = WQJSON_SkipBlanks(end);
    if (*p != ':') {
      return S_OK;
    }
    p = WQJSON_SkipBlanks(p + 1);
    // The first "children" or "value" has to be an array, or the reply is read whole. A repeated
    // one is only walked past: as an array here, as any other value in the branch below.
    if ((role == kChildren || role == kValue) && (firstOfRole || *p == '[')) {
      if (*p != '[') {
        return S_OK;
      }
      // "children" wins over "value" wherever it stands.
      const bool take = firstOfRole && (role == kChildren || !seen[kChildren]);
      // In {"value":[a,b],"children":[c]} the two records of "value" are dropped, with any failure
      // they caused, and c is kept. In the reverse order "children" has been seen, so "value" is
      // walked but not taken.
      if (take) {
        sink->Reset();
        chosen = role;
        chosenCount = 0;
        failure = S_OK;
      }
      p = WQJSON_SkipBlanks(p + 1);
      for (bool elements = *p != ']'; elements;) {
        WQJSONNode* element = ParseValueAt(p, 2, &end);
        if (element == nullptr) {
          return S_OK;
        }
        // Counts elements, not kept records. A page whose entries were all filtered out is thus
        // not mistaken for an empty one, which would end the listing.
        chosenCount += take ? 1 : 0;
        // The tree parsed for the depth check is the one read.
        if (take && SUCCEEDED(failure)) {
          Item item;
          if (FAILED(WQJSON_Adopt(element, item.Put()))) {
            return S_OK;
          }
          // After the first failure the remaining elements are still parsed, to check them, but no
          // more records are made.
          failure = TakeElement(item.Get(), brief, sharedOnly, unsharedOnly, sink);
        } else {
          WQJNODE_Delete(element);
        }
        if (!NextOf(&p, end, ']', &elements)) {
          return S_OK;
        }
      }
      // Sets end just behind the "]", where a parsed value would have left it, so both branches
      // share the NextOf call below.
      end = p + 1;
    } else {
      // Level 1: a plain member lies inside the reply object only.
      WQJSONNode* value = ParseValueAt(p, 1, &end);
      if (value == nullptr) {
        return S_OK;
      }
      // Only the first link of each name is read; a repeated one is parsed and thrown away like
      // any unknown member.
      if ((role == kChildrenLink || role == kLink) && firstOfRole) {
        linkPresent[role] = true;
        Item link;
        if (FAILED(WQJSON_Adopt(value, link.Put())) || FAILED(ReadText(link.Get(), &links[role]))) {
          return S_OK;
        }
      } else {
        WQJNODE_Delete(value);
      }
    }
    if (!NextOf(&p, end, '}', &more)) {
      return S_OK;
    }
  }
  *whole = false;
  next->read = true;
  // Chosen after the loop because members may come in any order. The link of "children" counts
  // only when "children" itself was seen, as in WholeItemList.
  const Role from = seen[kChildren] && linkPresent[kChildrenLink] ? kChildrenLink : kLink;
  next->link = links[from];
  next->more = linkPresent[from] && !next->link.empty() && wantLink;
  // Matches the end test in WholeItemList: an empty page or one without an array ends the listing
  // unless it names a next page to follow.
  if ((chosen == kOther || chosenCount == 0) && !next->more) {
    return E_NO_MORE_FILES;
  }
  // A held failure of an element is returned with *whole already false, so ListInto passes it on
  // without a second reading.
  return failure;
}

// The listing of one page into sink, read element by element where it can
// be; text need not end with a NUL within length.
HRESULT ListInto(const char* text, uint32_t length, int brief, int sharedOnly, int unsharedOnly, bool wantLink,
                 RecordSink* sink, NextLink* next) {
  // strnlen tells whether the text has a NUL within length. "{}" and a NUL with length 3 gives n =
  // 2 and is read in place; "{}" with length 2 gives n == length and is copied, because the
  // streaming reader stops only at a NUL.
  const size_t n = length != 0 ? strnlen(text, length) : 0;
  std::string terminated;
  const char* readable = text;
  if (n != 0 && n == length) {
    try {
      terminated.assign(text, n);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    readable = terminated.c_str();
  }
  bool whole = true;
  // With no text to stream, whole stays true and WholeItemList decides what an empty reply means.
  HRESULT hr = n != 0 ? StreamItemList(readable, brief, sharedOnly, unsharedOnly, wantLink, sink, next, &whole) : S_OK;
  if (whole) {
    // The abandoned attempt may have added records and links; without this reset they would appear
    // twice or beside the wrong link.
    sink->Reset();
    *next = NextLink();
    hr = WholeItemList(text, length, brief, sharedOnly, unsharedOnly, wantLink, sink, next);
  }
  // E_NO_MORE_FILES is tested by name so that the end of a listing empties the sink whether or not
  // FAILED covers that code.
  if (FAILED(hr) || hr == E_NO_MORE_FILES) {
    sink->Reset();
  }
  return hr;
}

// A listing into a new record array; elementWise reads it one element at a
// time where it can.
HRESULT ListRecords(bool elementWise, const char* text, uint32_t length, WQCloudItem*** items, uint32_t* count,
                    wchar_t** nextLink, int brief, int sharedOnly, int unsharedOnly) {
  if (text == nullptr || items == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  // The two filters exclude each other, so a caller may set one at most.
  WQRTC_CHECK(!(sharedOnly && unsharedOnly));
  RecordArray kept;
  NextLink next;
  // A caller that passes no nextLink never has a next page to follow, so an empty page then always
  // ends its listing.
  const bool wantLink = nextLink != nullptr;
  HRESULT hr = elementWise ? ListInto(text, length, brief, sharedOnly, unsharedOnly, wantLink, &kept, &next)
                           : WholeItemList(text, length, brief, sharedOnly, unsharedOnly, wantLink, &kept, &next);
  // *count becomes 0 once the reply has been read, even if the call then fails or finds no
  // entries. A reply that does not parse leaves it untouched.
  if (next.read) {
    *count = 0;
  }
  if (FAILED(hr) || hr == E_NO_MORE_FILES) {
    return hr;
  }
  wchar_t* linkCopy = nullptr;
  // The link is copied before the records are handed over, so that running out of memory at either
  // step leaves *items and *nextLink unwritten.
  if (next.more && FAILED(Hand(next.link, &linkCopy))) {
    return E_OUTOFMEMORY;
  }
  uint32_t made = 0;
  WQCloudItem** array_out = nullptr;
  if (FAILED(hr = kept.Hand(&array_out, &made))) {
    free(linkCopy);
    return hr;
  }
  *items = array_out;
  *count = made;
  // Writes NULL when there is no next page, since linkCopy was never filled.
  if (nextLink != nullptr) {
    *nextLink = linkCopy;
  }
  return S_OK;
}

}  // namespace

HRESULT ParseItemList(const char* text, uint32_t length, WQCloudItem*** items, uint32_t* count,
                      wchar_t** nextLink, int brief, int sharedOnly, int unsharedOnly) {
  return ListRecords(true, text, length, items, count, nextLink, brief, sharedOnly, unsharedOnly);
}

HRESULT ParseItemPage(const char* text, uint32_t length, int brief, PackedList* page, wchar_t** nextLink) {
  if (text == nullptr || page == nullptr || nextLink == nullptr) {
    return E_INVALIDARG;
  }
  *nextLink = nullptr;
  // The sink writes straight into the caller's page and can clear it, so page should come in
  // empty. On failure, or when the listing has ended, it is left empty.
  PackedSink sink(page);
  NextLink next;
  // No filters are applied, so the page keeps shared and unshared items alike.
  HRESULT hr = ListInto(text, length, brief, 0, 0, true, &sink, &next);
  if (FAILED(hr) || hr == E_NO_MORE_FILES) {
    return hr;
  }
  // An empty page that names a next one succeeds here with a link and no records, so callers must
  // go by the link and not by the count.
  return next.more ? Hand(next.link, nextLink) : S_OK;
}

HRESULT ParseItemListWhole(const char* text, uint32_t length, WQCloudItem*** items, uint32_t* count,
                           wchar_t** nextLink, int brief, int sharedOnly, int unsharedOnly) {
  return ListRecords(false, text, length, items, count, nextLink, brief, sharedOnly, unsharedOnly);
}

HRESULT ParseSharedWithMe(const char* text, uint32_t length, WQCloudItem*** items, uint32_t* count,
                          wchar_t** nextLink, int brief) {
  if (text == nullptr || items == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  Item root, array;
  HRESULT hr = Parse(text, length, &root);
  if (FAILED(hr)) {
    return hr;
  }
  // Here "value" is tried first and "children" second, the reverse of an ordinary listing.
  if (FAILED(hr = FindOptional(root.Get(), L"value", &array)) ||
      (!array && FAILED(hr = FindOptional(root.Get(), L"children", &array)))) {
    return hr;
  }
  *count = 0;
  if (nextLink != nullptr) {
    *nextLink = nullptr;
  }
  if (!array || array->GetCount() == 0) {
    return E_NO_MORE_FILES;
  }
  ItemRecords made;
  uint32_t n = array->GetCount();
  for (uint32_t i = 0; i < n; ++i) {
    Item element, remote;
    // An entry without "remoteItem" fails the whole call, unlike a remote item that ParseItem
    // refuses, which is only left out.
    if (FAILED(hr = array->GetElement(static_cast<int32_t>(i), element.Put())) ||
        FAILED(hr = Find(element.Get(), L"remoteItem", &remote))) {
      return hr;
    }
    WQCloudItem* item = nullptr;
    // A refused record, such as one with a reserved name or without an id, is passed over so that
    // the others still reach the caller.
    if (FAILED(ParseItem(remote.Get(), &item, brief))) {
      continue;
    }
    item->isRemote = 1;
    // A shared item that came without a parent path has no pathUrl yet. It gets one as if it lay
    // in the drive's root: drive "d1" and name "a.txt" give "/drives/d1/root:/a.txt".
    if (wqweb::Empty(item->pathUrl)) {
      free(item->pathUrl);
      // Cleared so that WQCLOUD_FreeItem does not free the old text again if the new one cannot be
      // made.
      item->pathUrl = nullptr;
      if (!Put(Format(L"/drives/%ls/root:/%ls", wqweb::Str(item->driveId), wqweb::Str(item->name)),
               &item->pathUrl)) {
        WQCLOUD_FreeItem(item);
        return E_OUTOFMEMORY;
      }
    }
    if (!made.Add(item)) {
      return E_OUTOFMEMORY;
    }
  }
  // When every entry was passed over, this gives NULL, 0 and S_OK, not the E_NO_MORE_FILES of an
  // empty array.
  return made.Hand(items, count);
}

HRESULT ParsePermissions(const char* text, uint32_t length, WQCloudPermission*** permissions, uint32_t* count) {
  if (text == nullptr || permissions == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  Item root, array;
  HRESULT hr = Parse(text, length, &root);
  // "value" is required here: a reply without it is E_NOTFOUND, while an empty array gives no
  // permissions and S_OK.
  if (FAILED(hr) || FAILED(hr = Find(root.Get(), L"value", &array))) {
    return hr;
  }
  PermissionRecords made;
  uint32_t n = array->GetCount();
  for (uint32_t i = 0; i < n; ++i) {
    Item element, grantedTo, user, invitation, roles;
    if (FAILED(hr = array->GetElement(static_cast<int32_t>(i), element.Put())) ||
        FAILED(hr = FindOptional(element.Get(), L"grantedTo", &grantedTo))) {
      return hr;
    }
    // An entry without "grantedTo" has no user to report and is skipped.
    if (!grantedTo) {
      continue;
    }
    std::wstring userId, displayName, principal, permissionId;
    bool hasUserId = false, hasPrincipal = false;
    if (FAILED(hr = Find(grantedTo.Get(), L"user", &user)) ||
        FAILED(hr = OptionalText(user.Get(), L"id", &userId, &hasUserId)) ||
        FAILED(hr = RequiredText(user.Get(), L"displayName", &displayName)) ||
        FAILED(hr = OptionalText(user.Get(), L"email", &principal, &hasPrincipal))) {
      return hr;
    }
    // The principal is the user's email, else the invitation's email, else the inviter's id.
    // Presence decides, not content: an email that is present but empty ends the search.
    if (!hasPrincipal) {
      if (FAILED(hr = FindOptional(element.Get(), L"invitation", &invitation))) {
        return hr;
      }
      if (invitation) {
        if (FAILED(hr = OptionalText(invitation.Get(), L"email", &principal, &hasPrincipal))) {
          return hr;
        }
        if (!hasPrincipal) {
          Item invitedBy, inviter;
          // Once the search gets this far, "invitedBy" and its "user" must exist, or the whole
          // call fails; only the inviter's id may be missing.
          if (FAILED(hr = Find(invitation.Get(), L"invitedBy", &invitedBy)) ||
              FAILED(hr = Find(invitedBy.Get(), L"user", &inviter)) ||
              FAILED(hr = OptionalText(inviter.Get(), L"id", &principal, &hasPrincipal))) {
            return hr;
          }
        }
      }
    }
    uint32_t role = 0;
    if (FAILED(hr = RequiredText(element.Get(), L"id", &permissionId)) ||
        FAILED(hr = Find(element.Get(), L"roles", &roles)) || FAILED(hr = RoleOf(roles.Get(), &role))) {
      return hr;
    }
    auto* p = static_cast<WQCloudPermission*>(calloc(1, sizeof(WQCloudPermission)));
    if (p == nullptr) {
      return E_OUTOFMEMORY;
    }
    p->role = role;
    // An absent principal or user id stays NULL, while the display name and the permission id were
    // required above and are stored whatever their text.
    if (!PutIf(hasPrincipal, principal, &p->principal) || !PutIf(hasUserId, userId, &p->userId) ||
        !Put(displayName, &p->displayName) || !Put(permissionId, &p->permissionId)) {
      // The record has not been added to made yet, so nothing else would free it.
      WQCLOUD_FreePermission(p);
      return E_OUTOFMEMORY;
    }
    if (!made.Add(p)) {
      return E_OUTOFMEMORY;
    }
  }
  return made.Hand(permissions, count);
}

HRESULT ParseGrantList(iWQJSONItem* object, WQCloudGrant*** grants, uint32_t* count) {
  if (object == nullptr || grants == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  Item array;
  HRESULT hr = FindOptional(object, L"value", &array);
  if (FAILED(hr)) {
    return hr;
  }
  *count = 0;
  if (!array || array->GetCount() == 0) {
    return E_NO_MORE_FILES;
  }
  GrantRecords made;
  uint32_t n = array->GetCount();
  for (uint32_t i = 0; i < n; ++i) {
    Item element, roles, invitation, email, link;
    // Any of these members may be missing. A missing "invitation" is passed on as a null object,
    // which simply leaves email empty.
    if (FAILED(hr = array->GetElement(static_cast<int32_t>(i), element.Put())) ||
        FAILED(hr = FindOptional(element.Get(), L"roles", &roles)) ||
        FAILED(hr = FindOptional(element.Get(), L"invitation", &invitation)) ||
        FAILED(hr = FindOptional(invitation.Get(), L"email", &email)) ||
        FAILED(hr = FindOptional(element.Get(), L"link", &link))) {
      return hr;
    }
    auto* g = static_cast<WQCloudGrant*>(calloc(1, sizeof(WQCloudGrant)));
    // The grant is added before it is filled, so every early return below frees it through made.
    // The pointer stays valid because the list stores pointers, not records.
    if (g == nullptr || !made.Add(g)) {
      return E_OUTOFMEMORY;
    }
    if (FAILED(hr = RoleOf(roles.Get(), &g->role))) {
      return hr;
    }
    std::wstring text;
    bool present = false;
    if (email) {
      if (FAILED(hr = ReadText(email.Get(), &text)) || !Put(text, &g->displayName)) {
        // hr still holds success when Put was the step that failed, so this picks E_OUTOFMEMORY
        // then and the real code otherwise. The same pattern is used below.
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
      }
    }
    if (FAILED(hr = OptionalText(link.Get(), L"webUrl", &text, &present))) {
      return hr;
    }
    if (present) {
      // The site is the part of the link before "/:f:/": "s/a/:f:/x" gives "s/a". A link without
      // that marker leaves siteUrl NULL, and "@odata.id" is tried further down.
      if (!Put(text, &g->linkUrl) || FAILED(hr = CutUrlAt(g->linkUrl, L"/:f:/", &g->siteUrl))) {
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
      }
    }
    // An entry without an id is accepted: its principal is then made from an empty text.
    if (FAILED(hr = OptionalText(element.Get(), L"id", &text, &present)) || !Put(text, &g->principal)) {
      return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    // Second source for the site, used when the link gave none: an "@odata.id" of "s/a/_api/web"
    // is cut to "s/a".
    if (wqweb::Empty(g->siteUrl)) {
      if (FAILED(hr = OptionalText(element.Get(), L"@odata.id", &text, &present))) {
        return hr;
      }
      if (present) {
        free(g->siteUrl);
        g->siteUrl = nullptr;
        wchar_t* odataId = nullptr;
        if (!Put(text, &odataId)) {
          return E_OUTOFMEMORY;
        }
        hr = CutUrlAt(odataId, L"/_api", &g->siteUrl);
        // Freed before hr is looked at, so that both outcomes release it.
        free(odataId);
        if (FAILED(hr)) {
          return hr;
        }
      }
    }
  }
  return made.Hand(grants, count);
}

HRESULT ParseGrantReply(const char* text, uint32_t length, WQCloudGrant*** grants, uint32_t* count) {
  if (text == nullptr) {
    return E_INVALIDARG;
  }
  Item root;
  HRESULT hr = Parse(text, length, &root);
  return FAILED(hr) ? hr : ParseGrantList(root.Get(), grants, count);
}

// Fills one array from two sources: first a grant for each invitation of each sharing link, with
// grantKind 0, then one for each principal, with grantKind 1. A missing "links" or "principals"
// fails the call, though either may be empty.
HRESULT ParseSharingInformation(const char* text, uint32_t length, WQCloudGrant*** grants, uint32_t* count) {
  if (text == nullptr || grants == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  Item root, info, links, principals;
  HRESULT hr = Parse(text, length, &root);
  if (FAILED(hr) || FAILED(hr = Find(root.Get(), L"permissionsInformation", &info)) ||
      FAILED(hr = Find(info.Get(), L"links", &links)) || FAILED(hr = Find(info.Get(), L"principals", &principals))) {
    return hr;
  }
  GrantRecords made;
  uint32_t nLinks = links->GetCount();
  for (uint32_t i = 0; i < nLinks; ++i) {
    Item link, details, invitations;
    if (FAILED(hr = links->GetElement(static_cast<int32_t>(i), link.Put())) ||
        FAILED(hr = Find(link.Get(), L"linkDetails", &details)) ||
        FAILED(hr = Find(details.Get(), L"Invitations", &invitations))) {
      return hr;
    }
    uint32_t nInv = invitations->GetCount();
    // Skipped before LinkKind and ShareId are asked for, so a link without invitations may lack
    // them.
    if (nInv == 0) {
      continue;
    }
    Item linkKind;
    int32_t kind = 0;
    std::wstring shareId;
    if (FAILED(hr = Find(details.Get(), L"LinkKind", &linkKind)) || FAILED(hr = linkKind->GetInt(&kind)) ||
        FAILED(hr = RequiredText(details.Get(), L"ShareId", &shareId))) {
      return hr;
    }
    // The link's kind and share id are repeated in each grant: a link with three invitations gives
    // three grants that share both.
    for (uint32_t j = 0; j < nInv; ++j) {
      Item invitation, invitee;
      std::wstring email, login;
      bool hasEmail = false, hasLogin = false;
      if (FAILED(hr = invitations->GetElement(static_cast<int32_t>(j), invitation.Put())) ||
          FAILED(hr = Find(invitation.Get(), L"invitee", &invitee)) ||
          FAILED(hr = OptionalText(invitee.Get(), L"email", &email, &hasEmail)) ||
          FAILED(hr = OptionalText(invitee.Get(), L"loginName", &login, &hasLogin))) {
        return hr;
      }
      auto* g = static_cast<WQCloudGrant*>(calloc(1, sizeof(WQCloudGrant)));
      if (g == nullptr || !made.Add(g)) {
        return E_OUTOFMEMORY;
      }
      g->grantKind = 0;
      g->linkKind = kind;
      // The invitee's email serves as both principal and display name, as no separate name is read
      // here.
      if (!Put(email, &g->principal) || !Put(email, &g->displayName) || !Put(login, &g->loginName) ||
          !Put(shareId, &g->shareId)) {
        return E_OUTOFMEMORY;
      }
    }
  }
  uint32_t nPrincipals = principals->GetCount();
  for (uint32_t i = 0; i < nPrincipals; ++i) {
    Item element, principal, roleItem;
    std::wstring email, name, login;
    bool present = false;
    int32_t role = 0;
    if (FAILED(hr = principals->GetElement(static_cast<int32_t>(i), element.Put())) ||
        FAILED(hr = Find(element.Get(), L"principal", &principal)) ||
        FAILED(hr = RequiredText(principal.Get(), L"email", &email)) ||
        FAILED(hr = OptionalText(principal.Get(), L"name", &name, &present)) ||
        FAILED(hr = OptionalText(principal.Get(), L"loginName", &login, &present)) ||
        FAILED(hr = Find(element.Get(), L"role", &roleItem)) || FAILED(hr = roleItem->GetInt(&role))) {
      return hr;
    }
    // This range has to hold for the mapping below, which would turn any other value into 0.
    WQRTC_CHECK(role >= 1 && role <= 3);
    auto* g = static_cast<WQCloudGrant*>(calloc(1, sizeof(WQCloudGrant)));
    if (g == nullptr || !made.Add(g)) {
      return E_OUTOFMEMORY;
    }
    g->grantKind = 1;
    // Translates into the numbers RoleOf uses: 1 becomes 4, 2 becomes 6 and 3 becomes 0.
    g->role = role == 1 ? 4 : (role == 2 ? 6 : 0);
    if (!Put(email, &g->principal) || !Put(name, &g->displayName) || !Put(login, &g->loginName)) {
      return E_OUTOFMEMORY;
    }
  }
  return made.Hand(grants, count);
}

HRESULT ParseSiteUser(iWQJSONItem* object, WQCloudUser** out) {
  if (object == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  Item email, idItem;
  int32_t kind = -1;
  std::wstring emailText, principal, login;
  // Anything wrong with Email, whether missing, no string or empty, is reported as the one code
  // E_INVALID_DATA. The members read after it fail with their own codes.
  if (FAILED(Find(object, L"Email", &email)) || FAILED(email->GetKind(&kind)) || kind != eWQJSONKind_String ||
      FAILED(ReadText(email.Get(), &emailText)) || emailText.empty()) {
    return E_INVALID_DATA;
  }
  int32_t id = 0;
  HRESULT hr;
  if (FAILED(hr = Find(object, L"Id", &idItem)) || FAILED(hr = idItem->GetInt(&id)) ||
      FAILED(hr = RequiredText(object, L"UserPrincipalName", &principal)) ||
      FAILED(hr = RequiredText(object, L"LoginName", &login))) {
    return hr;
  }
  auto* user = static_cast<WQCloudUser*>(calloc(1, sizeof(WQCloudUser)));
  if (user == nullptr) {
    return E_OUTOFMEMORY;
  }
  user->flags = 1;
  // UserPrincipalName fills three fields: principalName, displayName and title. The numeric Id is
  // stored as decimal text.
  if (!Put(std::to_wstring(id), &user->id) || !Put(principal, &user->principalName) ||
      !Put(emailText, &user->email) || !Put(principal, &user->displayName) || !Put(principal, &user->title) ||
      !Put(login, &user->loginName)) {
    WQCLOUD_FreeUser(user);
    return E_OUTOFMEMORY;
  }
  *out = user;
  return S_OK;
}

// Updates a record the caller already has: old texts are freed as new ones replace them, so user
// must be initialised before the call. Every failure after the argument check clears the whole
// record.
HRESULT ParseCurrentUser(const char* text, uint32_t length, WQCloudCurrentUser* user) {
  if (text == nullptr || user == nullptr) {
    return E_INVALIDARG;
  }
  Item root;
  HRESULT hr = Parse(text, length, &root);
  if (FAILED(hr)) {
    WQCLOUD_ClearCurrentUser(user);
    return hr;
  }
  std::wstring title, email, login, upn;
  bool hasTitle = false, hasEmail = false, hasLogin = false, hasUpn = false;
  Item idItem;
  int32_t id = 0;
  auto soft = [](HRESULT r) { return r == E_OUTOFMEMORY ? S_OK : r; };
  if (FAILED(hr = OptionalText(root.Get(), L"Title", &title, &hasTitle)) ||
      FAILED(hr = soft(OptionalText(root.Get(), L"Email", &email, &hasEmail))) ||
      FAILED(hr = FindOptional(root.Get(), L"Id", &idItem)) || (idItem && FAILED(hr = idItem->GetInt(&id))) ||
      FAILED(hr = soft(OptionalText(root.Get(), L"LoginName", &login, &hasLogin))) ||
      FAILED(hr = soft(OptionalText(root.Get(), L"userPrincipalName", &upn, &hasUpn)))) {
    WQCLOUD_ClearCurrentUser(user);
    return hr;
  }
  std::wstring display, first, last;
  if (hasTitle) {
    display = title;
    // Splits at the first blank only: "One Two Three" gives first "One" and last "Two Three". A
    // title without a blank gives neither.
    size_t blank = title.find(L' ');
    if (blank != std::wstring::npos) {
      first = title.substr(0, blank);
      last = title.substr(blank + 1);
    }
  }
  std::wstring chosen;
  // The login is the first non-empty one of userPrincipalName, Email, Title and LoginName; when
  // all four are empty the reply is refused.
  if (!upn.empty()) {
    chosen = upn;
  } else if (!email.empty()) {
    chosen = email;
  } else if (!display.empty()) {
    chosen = display;
  } else if (!login.empty()) {
    chosen = login;
  } else {
    WQCLOUD_ClearCurrentUser(user);
    return static_cast<HRESULT>(0x80770403u);
  }
  // Copies first and frees the old text only after that, so a failed copy leaves the field intact.
  auto replace = [](const std::wstring& value, wchar_t** field) {
    wchar_t* copy = nullptr;
    if (FAILED(Hand(value, &copy))) {
      return false;
    }
    free(*field);
    *field = copy;
    return true;
  };
  // Parts the reply did not give, such as a missing Title or a last name, are not replaced and
  // keep what user held. email falls back to the chosen login only when the Email member is
  // absent, and a missing Id is stored as "0".
  bool ok = (!hasTitle || replace(display, &user->displayName)) && (first.empty() || replace(first, &user->firstName)) &&
            (last.empty() || replace(last, &user->lastName)) && replace(chosen, &user->login) &&
            replace(hasEmail ? email : chosen, &user->email) && replace(std::to_wstring(id), &user->id);
  if (!ok) {
    WQCLOUD_ClearCurrentUser(user);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT ParseServerError(iWQJSONItem* error, wchar_t** code, wchar_t** message, wchar_t** innerCode) {
  if (error == nullptr) {
    return E_INVALIDARG;
  }
  std::wstring codeText, messageText, innerText;
  // The error may be a plain string or an object. A string becomes the code, with the other two
  // texts empty; an object reads as an empty text, and its members are looked up instead.
  HRESULT hr = ReadText(error, &codeText);
  if (FAILED(hr)) {
    return hr;
  }
  if (codeText.empty()) {
    bool present;
    Item inner;
    if (FAILED(hr = OptionalText(error, L"code", &codeText, &present)) ||
        FAILED(hr = OptionalText(error, L"message", &messageText, &present)) ||
        FAILED(hr = FindOptional(error, L"innerError", &inner)) ||
        (inner && FAILED(hr = OptionalText(inner.Get(), L"code", &innerText, &present)))) {
      return hr;
    }
  }
  // All copies are made before any output is written, so on failure the caller's pointers are
  // unchanged. A null output pointer means that text is not wanted.
  wchar_t* made[3] = {nullptr, nullptr, nullptr};
  if ((code != nullptr && FAILED(Hand(codeText, &made[0]))) ||
      (message != nullptr && FAILED(Hand(messageText, &made[1]))) ||
      (innerCode != nullptr && FAILED(Hand(innerText, &made[2])))) {
    // Slots that were never filled are NULL, which free accepts.
    free(made[0]);
    free(made[1]);
    free(made[2]);
    return E_OUTOFMEMORY;
  }
  if (code != nullptr) {
    *code = made[0];
  }
  if (message != nullptr) {
    *message = made[1];
  }
  if (innerCode != nullptr) {
    *innerCode = made[2];
  }
  return S_OK;
}

HRESULT ParseDriveId(const char* text, uint32_t length, wchar_t** id) {
  if (text == nullptr || id == nullptr) {
    return E_INVALIDARG;
  }
  Item root;
  std::wstring value;
  HRESULT hr = Parse(text, length, &root);
  if (FAILED(hr) || FAILED(hr = RequiredText(root.Get(), L"id", &value))) {
    return hr;
  }
  return Hand(value, id);
}

HRESULT CutUrlAt(const wchar_t* url, const wchar_t* marker, wchar_t** prefix) {
  if (url == nullptr || marker == nullptr || prefix == nullptr) {
    return E_INVALIDARG;
  }
  // The first occurrence counts, and the marker itself is left out: "a/b/_api/c" cut at "/_api"
  // gives "a/b".
  const wchar_t* at = wcsstr(url, marker);
  // A missing marker is no failure: *prefix becomes NULL with S_OK, which lets ParseGrantList go
  // on to its second source.
  if (at == nullptr) {
    *prefix = nullptr;
    // The link itself grants access: the trace names only what is missing.
    wqweb::Trace(WQTRACE_LEVEL_WARNING,
                 L"Unhandled case, the Url format has changed and does not contains <%ls>. Issues may "
                 L"occur when importing sharelink.",
                 marker);
    return S_OK;
  }
  return wqweb::HandChars(url, static_cast<size_t>(at - url), prefix);
}

}  // namespace wqcloud
