// The cloud-drive connector's records, its result object, the list cache,
// the ready-made completion functions and the time-text parsers.
//
// Records are plain malloc'd structures of malloc'd wide strings (NULL means
// absent); arrays are malloc'd arrays of record pointers with a separate
// count, in which a NULL entry is allowed and skipped. The field order and
// widths cross to the host process, so they are part of the interface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

struct WQCloudGrant {
  wchar_t* reserved;
  wchar_t* principal;    // e-mail of a principal or invitee, or a permission id
  wchar_t* loginName;
  wchar_t* displayName;  // a name or an e-mail
  wchar_t* linkUrl;
  wchar_t* siteUrl;
  uint32_t role;       // 0 none, 4 read, 6 write
  uint32_t grantKind;  // 0 link invitee, 1 principal
  int32_t linkKind;
  wchar_t* shareId;
};

struct WQCloudUser {
  wchar_t* id;  // decimal
  wchar_t* principalName;
  wchar_t* email;
  wchar_t* displayName;
  wchar_t* title;
  wchar_t* loginName;
  uint32_t flags;  // 1 for a site user
  wchar_t* tenantName;
};

struct WQCloudItem {
  wchar_t* driveId;
  wchar_t* id;
  wchar_t* driveRootUrl;
  wchar_t* itemUrl;
  wchar_t* pathUrl;
  wchar_t* parentItemUrl;
  wchar_t* parentPathUrl;
  wchar_t* name;
  wchar_t* drivePath;
  wchar_t* webUrl;
  wchar_t* createdBy;
  wchar_t* modifiedBy;
  int64_t createdTime;  // seconds since 1970 UTC
  int64_t lastModifiedTime;
  int64_t writeTime;
  int64_t size;
  uint32_t isFolder;
  uint32_t isShared;
  uint32_t childCount;
  WQCloudGrant** grants;
  uint32_t grantCount;
  uint32_t permissionCount;
  uint32_t isRemote;
  uint32_t isCheckedOut;
  wchar_t* checkedOutByEmail;
  wchar_t* checkedOutByName;
  WQCloudUser** users;
  uint32_t userCount;
  uint32_t isValid;
};

struct WQCloudCurrentUser {
  wchar_t* firstName;
  wchar_t* lastName;
  wchar_t* displayName;
  wchar_t* login;
  wchar_t* email;
  wchar_t* id;  // decimal
  int64_t reserved1;
  wchar_t* tenantId;
  wchar_t* reserved2;
  wchar_t* reserved3;
  int64_t reserved4;
};

struct WQCloudPermission {
  wchar_t* principal;
  wchar_t* userId;
  wchar_t* displayName;
  wchar_t* permissionId;
  uint32_t role;  // 0, 4 or 6
};

// Deep copies; NULL for a NULL source and when memory runs out.
WQCloudGrant* WQCLOUD_CopyGrant(const WQCloudGrant* grant);
WQCloudGrant** WQCLOUD_CopyGrants(WQCloudGrant* const* grants, uint32_t count);
WQCloudUser* WQCLOUD_CopyUser(const WQCloudUser* user);
WQCloudItem* WQCLOUD_CopyItem(const WQCloudItem* item);
WQCloudItem** WQCLOUD_CopyItems(WQCloudItem* const* items, uint32_t count);
// Copies of the items whose isShared is 1: none gives a NULL array and 0.
HRESULT WQCLOUD_CopySharedItems(WQCloudItem* const* items, uint32_t count, WQCloudItem*** out,
                                uint32_t* outCount);
// Releases; NULL is ignored.
void WQCLOUD_FreeItem(WQCloudItem* item);
void WQCLOUD_FreeGrant(WQCloudGrant* grant);
void WQCLOUD_FreeUser(WQCloudUser* user);
void WQCLOUD_FreePermission(WQCloudPermission* permission);
// Each entry, then the array.
void WQCLOUD_FreeItems(WQCloudItem** items, uint32_t count);
void WQCLOUD_FreeGrants(WQCloudGrant** grants, uint32_t count);
void WQCLOUD_FreePermissions(WQCloudPermission** permissions, uint32_t count);
// Frees every text of the record and zeroes it (the record stays the caller's).
void WQCLOUD_ClearCurrentUser(WQCloudCurrentUser* user);

// The outcome of one asynchronous connector operation.
struct iWQCloudRequestResult : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0x00000052);

  virtual HRESULT SetItems(int32_t kind, WQCloudItem* const* items, uint32_t count, WQBstr data,
                           GUID webAuthId) = 0;
  virtual HRESULT SetGrants(int32_t kind, WQCloudGrant* const* grants, uint32_t count, WQBstr data,
                            GUID webAuthId) = 0;
  // The stored request kind; 0 before a setter ran.
  virtual int32_t GetStatus() = 0;
  // Fresh deep copies the caller owns; with no entries only the count (0).
  virtual HRESULT GetItems(uint32_t* count, WQCloudItem*** items) = 0;
  virtual HRESULT GetGrants(uint32_t* count, WQCloudGrant*** grants) = 0;
  // A fresh counted copy; the output untouched when there is no data.
  virtual HRESULT GetData(WQBstr* out) = 0;
  virtual HRESULT GetWebAuthId(GUID* out) = 0;
};

HRESULT WQCLOUD_CreateResult(iWQCloudRequestResult** out);

// ---------------------------------------------------------------------------
// The list cache: folder listings by request URL (case-sensitive keys). It
// has no lock: its owner serialises every access.

struct WQCloudCacheEntry {
  WQCloudItem** items;
  uint32_t count;
};

// Releases the entry's records, its array and the entry.
void WQCLOUD_FreeCacheEntry(WQCloudCacheEntry* entry);

namespace wqcloud {
class PackedList;
}

class WQCloudItemCache {
 public:
  WQCloudItemCache() = default;
  ~WQCloudItemCache() { Destroy(); }
  WQCloudItemCache(const WQCloudItemCache&) = delete;
  WQCloudItemCache& operator=(const WQCloudItemCache&) = delete;

  void Init() { Destroy(); }
  void Destroy();
  HRESULT Remove(const wchar_t* key);
  int Contains(const wchar_t* key) const;
  HRESULT Lookup(const wchar_t* key, WQCloudItem*** items, uint32_t* count) const;
  HRESULT LookupEntry(const wchar_t* key, WQCloudCacheEntry** entry) const;
  // The entry's records to read, made on the first request and kept until
  // the entry changes; they are not the cache's own form, so they are handed
  // out const: only Store and StoreEntry change what the cache holds.
  HRESULT GetEntry(const wchar_t* key, const WQCloudCacheEntry** entry) const;
  // 183 (already there, kept) when the key is present and replace is 0.
  HRESULT Store(const wchar_t* key, WQCloudItem* const* items, uint32_t count, int replace);
  HRESULT StoreEntry(const wchar_t* key, const WQCloudCacheEntry* entry, int replace);

  // The connector's own access: a listing is stored and found as the
  // shared, unchanging list it was read into, never copied.
  HRESULT StoreList(const wchar_t* key, const std::shared_ptr<const wqcloud::PackedList>& list);
  HRESULT FindList(const wchar_t* key, std::shared_ptr<const wqcloud::PackedList>* list) const;

 private:
  HRESULT Put(const wchar_t* key, const std::shared_ptr<const wqcloud::PackedList>& list);

  struct Stored {
    std::shared_ptr<const wqcloud::PackedList> list;
    // Records made for GetEntry, kept until the entry changes.
    mutable WQCloudCacheEntry view{nullptr, 0};
    Stored() = default;
    Stored(const Stored&) = delete;
    Stored& operator=(const Stored&) = delete;
    ~Stored();
    uint32_t Count() const;
  };
  std::map<std::wstring, Stored> map_;
};

// What Store answers for a key it keeps as it is.
inline constexpr HRESULT WQCLOUD_S_ALREADY_EXISTS = 183;

// ---------------------------------------------------------------------------
// Completion functions: (user data, result); positive codes become S_OK.

typedef HRESULT (*WQCloudCompletion)(void* userData, iWQCloudRequestResult* result);

// A completion object: its first own slot receives (user data, result).
struct iWQCloudCompletionTarget : public virtual IUnknown {
  virtual HRESULT OnResult(void* userData, iWQCloudRequestResult* result) = 0;
};

struct WQCloudItemsOut {
  WQCloudItem** items;
  uint32_t count;
};
struct WQCloudGrantsOut {
  WQCloudGrant** grants;
  uint32_t count;
};

// userData: a WQBstr variable.
HRESULT WQCLOUD_OnDataResult(void* userData, iWQCloudRequestResult* result);
// userData: a WQCloudItemsOut.
HRESULT WQCLOUD_OnItemsResult(void* userData, iWQCloudRequestResult* result);
// userData: a WQCloudItem* variable; it receives the item when there is
// exactly one.
HRESULT WQCLOUD_OnSingleItemResult(void* userData, iWQCloudRequestResult* result);
// userData: a WQCloudGrantsOut.
HRESULT WQCLOUD_OnGrantsResult(void* userData, iWQCloudRequestResult* result);

// ---------------------------------------------------------------------------
// Times: seconds since 1970-01-01 00:00:00 UTC.

// The service's ISO-style texts; S_FALSE and 0 for an empty text.
HRESULT WQCLOUD_ParseIsoDateTime(const wchar_t* text, int64_t* seconds);
// A mail-style date with a numeric UTC offset.
HRESULT WQCLOUD_ParseHttpDate(const wchar_t* text, int64_t* seconds);
// Reads text with the strptime-style format (C locale) into a calendar
// record; as UTC, the offset then subtracted for a positive sign (a '+'
// zone) and added for a negative one, or, with local set, as local time
// under the zone's own daylight-saving rule. Trailing text is ignored.
HRESULT WQCLOUD_ParseTimeText(const wchar_t* text, const char* format, int sign, int64_t offset,
                              int64_t* seconds, int local);
// Skips blanks and tabs; the token runs to the next blank, tab or end.
void WQCLOUD_NextToken(const wchar_t* text, const wchar_t** start, size_t* length);
