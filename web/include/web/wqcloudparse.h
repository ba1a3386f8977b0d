// The readers of the document library's JSON replies: they turn a reply
// into the cloud records. They own nothing they are given, and on failure
// free every record they made; arrays handed out are freed with the
// WQCLOUD_Free* functions.
#pragma once

#include <cstdint>

#include "foundation/wqjson.h"
#include "web/wqcloud.h"

namespace wqcloud {

// One drive item; brief skips the creator, modifier, size, web URL and
// sharing members.
HRESULT ParseItem(iWQJSONItem* object, WQCloudItem** out, int brief);
HRESULT ParseItemReply(const char* text, uint32_t length, WQCloudItem** out);
// A listing: "children" or "value"; E_NO_MORE_FILES and count 0 when empty.
// The next-page link is NULL when the reply has none.
HRESULT ParseItemList(const char* text, uint32_t length, WQCloudItem*** items, uint32_t* count,
                      wchar_t** nextLink, int brief, int sharedOnly, int unsharedOnly);
HRESULT ParseSharedWithMe(const char* text, uint32_t length, WQCloudItem*** items, uint32_t* count,
                          wchar_t** nextLink, int brief);
HRESULT ParsePermissions(const char* text, uint32_t length, WQCloudPermission*** permissions, uint32_t* count);
HRESULT ParseGrantList(iWQJSONItem* object, WQCloudGrant*** grants, uint32_t* count);
HRESULT ParseGrantReply(const char* text, uint32_t length, WQCloudGrant*** grants, uint32_t* count);
HRESULT ParseSharingInformation(const char* text, uint32_t length, WQCloudGrant*** grants, uint32_t* count);
HRESULT ParseSiteUser(iWQJSONItem* object, WQCloudUser** out);
HRESULT ParseCurrentUser(const char* text, uint32_t length, WQCloudCurrentUser* user);
// The "error" member of a reply; each out optional (empty texts when absent).
HRESULT ParseServerError(iWQJSONItem* error, wchar_t** code, wchar_t** message, wchar_t** innerCode);
// "id" of a drive reply.
HRESULT ParseDriveId(const char* text, uint32_t length, wchar_t** id);
// A copy of url cut before the first marker; NULL (and S_OK) without one.
HRESULT CutUrlAt(const wchar_t* url, const wchar_t* marker, wchar_t** prefix);
// E_INVALID_NAME for the reserved names "drive", "drives", "item", "items"
// and "root" (case-sensitive).
HRESULT CheckReservedName(const wchar_t* name);

}  // namespace wqcloud
