// Readers of the document library's replies: items, listings with their
// next-page link, shared items, permissions, grants, sharing information,
// site users, the signed-in user, server errors and drive ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "web/wqcloudparse.h"

namespace cloud_parsers_test {

namespace {

using namespace wqcloud;

// Turns a null field into the text "(null)", because building a std::wstring from a null pointer
// is undefined. It also lets the tables below tell a field left null from one set to an empty
// string.
std::wstring S(const wchar_t* s) { return s != nullptr ? s : L"(null)"; }
// The parsers take the text with an explicit length, so this counts the bytes without the
// terminator.
uint32_t L(const char* s) { return static_cast<uint32_t>(strlen(s)); }

// On S_OK the caller owns the item and must release it with WQCLOUD_FreeItem.
HRESULT Item(const char* json, WQCloudItem** out) { return ParseItemReply(json, L(json), out); }

TEST(CloudItemParser, BuildsUrlsFromTheParentReference) {
  const char* reply = R"({"id":"I1","name":"report.docx","size":1234,
    "createdDateTime":"2024-03-01T10:00:00Z","lastModifiedDateTime":"2024-03-01T12:00:00+02:00",
    "webUrl":"https://h/sites/s/report.docx",
    "createdBy":{"user":{"displayName":"Ann"}},"lastModifiedBy":{"user":{"displayName":"Bob"}},
    "publication":{"checkedOutBy":{"user":{"email":"c@example.com","displayName":"Cy"}}},
    "permissions":[{},{}],
    "parentReference":{"driveId":"b!D","id":"P1","path":"/drives/b!D/root:/Docs","driveType":"business"}})";
  WQCloudItem* item = nullptr;
  // An ASSERT, not an EXPECT, because every check below dereferences the item.
  ASSERT_EQ(Item(reply, &item), S_OK);
  EXPECT_EQ(S(item->driveId), L"b!D");
  EXPECT_EQ(S(item->id), L"I1");
  // The parent's path is cut just after its colon: "/drives/b!D/root:/Docs" gives
  // "/drives/b!D/root:". The part behind the colon, plus "/" and the name, becomes drivePath.
  EXPECT_EQ(S(item->driveRootUrl), L"/drives/b!D/root:");
  // The id forms join the parent's driveId with an id: the item's own here, the parent's "P1" for
  // parentItemUrl.
  EXPECT_EQ(S(item->itemUrl), L"/drives/b!D/items/I1");
  EXPECT_EQ(S(item->pathUrl), L"/drives/b!D/root:/Docs/report.docx");
  EXPECT_EQ(S(item->parentItemUrl), L"/drives/b!D/items/P1");
  EXPECT_EQ(S(item->parentPathUrl), L"/drives/b!D/root:/Docs");
  EXPECT_EQ(S(item->drivePath), L"/Docs/report.docx");
  EXPECT_EQ(S(item->webUrl), L"https://h/sites/s/report.docx");
  EXPECT_EQ(S(item->createdBy), L"Ann");
  EXPECT_EQ(S(item->modifiedBy), L"Bob");
  // 2024-03-01T10:00:00Z in Unix seconds. The modified time, 12:00 at +02:00, is the same instant,
  // so equal values show that the offset is subtracted and not dropped.
  EXPECT_EQ(item->createdTime, 1709287200);
  EXPECT_EQ(item->lastModifiedTime, 1709287200);
  EXPECT_EQ(item->writeTime, item->lastModifiedTime);
  EXPECT_EQ(item->size, 1234);
  EXPECT_EQ(item->isShared, 1u);  // two permissions, no "shared"
  EXPECT_EQ(item->permissionCount, 2u);
  EXPECT_EQ(item->isCheckedOut, 1u);
  EXPECT_EQ(S(item->checkedOutByEmail), L"c@example.com");
  EXPECT_EQ(S(item->checkedOutByName), L"Cy");
  EXPECT_EQ(item->isValid, 1u);
  WQCLOUD_FreeItem(item);
}

// One pointer serves all the cases, so each accepted item is freed before the next parse
// overwrites it.
TEST(CloudItemParser, EdgeShapes) {
  WQCloudItem* item = nullptr;
  // No parent reference: the default-drive form, no path URLs.
  ASSERT_EQ(Item(R"({"id":"X","driveType":"business","name":"a"})", &item), S_OK);
  // The drive type stands on the item itself here. Without it the same shape is refused, as the
  // second row of the table below shows.
  EXPECT_EQ(S(item->itemUrl), L"/drive/X");
  EXPECT_EQ(item->pathUrl, nullptr);
  EXPECT_EQ(item->driveRootUrl, nullptr);
  WQCLOUD_FreeItem(item);

  // The root: name "/" and the drive's root path.
  ASSERT_EQ(Item(R"({"id":"R","name":"root","folder":{"childCount":3},"parentReference":{"driveId":"D"}})", &item),
            S_OK);
  // The reply says "root", and the parser replaces it. The parent reference has neither path nor
  // id, yet the item is accepted, while an unshared item "a" with the same reference is refused
  // below.
  EXPECT_EQ(S(item->name), L"/");
  EXPECT_EQ(S(item->pathUrl), L"/drives/D/root:");
  // An empty string, not null: S would turn null into "(null)" and the check would fail.
  EXPECT_EQ(S(item->drivePath), L"");
  EXPECT_EQ(item->isFolder, 1u);
  EXPECT_EQ(item->childCount, 3u);
  WQCLOUD_FreeItem(item);

  // A personal drive without "path" uses the id form as parent path.
  ASSERT_EQ(Item(R"({"id":"I","name":"n.txt","parentReference":{"driveId":"D","id":"P","driveType":"personal"}})",
                 &item),
            S_OK);
  // The id in this path is the item's own "I", not the parent's "P". The name is then appended as
  // usual, and drivePath is again what follows the colon.
  EXPECT_EQ(S(item->parentPathUrl), L"/drives/D/items/I:");
  EXPECT_EQ(S(item->pathUrl), L"/drives/D/items/I:/n.txt");
  EXPECT_EQ(S(item->drivePath), L"/n.txt");
  WQCLOUD_FreeItem(item);

  // Refusals.
  struct Case {
    // Each row breaks one requirement. The path must contain a colon, since the drive root is cut
    // there, and a date that is present must parse. A reserved name has its own error code,
    // distinct from missing data.
    const char* json;
    HRESULT hr;
  } cases[] = {
      {R"({"name":"a","driveType":"business"})", E_NOTFOUND},                    // no id
      {R"({"id":"X","name":"a"})", E_NOTFOUND},                                  // no drive type
      {R"({"id":"X","name":"a","parentReference":{"driveId":"D"}})", E_NOTFOUND},  // no path, not shared
      {R"({"id":"X","name":"a","parentReference":{"driveId":"D","path":"nocolon"}})", E_NOTFOUND},
      {R"({"id":"X","name":"items","parentReference":{"driveId":"D","path":"/drive/root:"}})", E_INVALID_NAME},
      {R"({"id":"X","name":"a","createdDateTime":"garbage","parentReference":{"driveId":"D","path":"/d/root:"}})",
       E_INVALID_DATA},
      {"not json", E_INVALID_DATA},
  };
  for (const Case& c : cases) {
    // Reset for each row, so the null check below catches a refused reply that still hands out an
    // item.
    item = nullptr;
    EXPECT_EQ(Item(c.json, &item), c.hr) << c.json;
    EXPECT_EQ(item, nullptr);
  }
  // A shared item without a path is accepted.
  ASSERT_EQ(Item(R"({"id":"X","name":"a","shared":{},"parentReference":{"driveId":"D"}})", &item), S_OK);
  // The "shared" object is empty, so its presence alone marks the item as shared.
  EXPECT_EQ(item->isShared, 1u);
  EXPECT_EQ(item->pathUrl, nullptr);
  WQCLOUD_FreeItem(item);
  // Case matters: "Items" passes here, while an item called "items" is refused in the table above.
  EXPECT_EQ(CheckReservedName(L"Items"), S_OK);
  EXPECT_EQ(CheckReservedName(nullptr), E_INVALIDARG);
}

// One listing serves all the filters: 1 is unshared, 2 is shared through "shared", 3 has the
// reserved name, and 4 is shared through its two permissions.
const char* kListing = R"({"value":[
  {"id":"1","name":"a","parentReference":{"driveId":"D","path":"/drives/D/root:","id":"R"}},
  {"id":"2","name":"b","shared":{},"parentReference":{"driveId":"D","path":"/drives/D/root:","id":"R"}},
  {"id":"3","name":"items","parentReference":{"driveId":"D","path":"/drives/D/root:","id":"R"}},
  {"id":"4","name":"c","permissions":[1,2],"parentReference":{"driveId":"D","path":"/drives/D/root:","id":"R"}}],
  "@odata.nextLink":"https://h/_api/v2.0/drives/D/items/R/children?$skiptoken=2"})";

// A reserved name makes a single-item reply fail, but in a listing the entry is left out and the
// call still succeeds.
TEST(CloudListParser, DropsReservedNamesFiltersAndReadsTheNextLink) {
  struct Case {
    // These are the last two arguments of ParseItemList. Both zero keeps everything but the
    // reserved name; shared keeps b and c; unshared keeps only a.
    int shared, unshared;
    const wchar_t* names;
  } cases[] = {{0, 0, L"a,b,c,"}, {1, 0, L"b,c,"}, {0, 1, L"a,"}};
  for (const Case& c : cases) {
    WQCloudItem** items = nullptr;
    uint32_t count = 0;
    wchar_t* next = nullptr;
    ASSERT_EQ(ParseItemList(kListing, L(kListing), &items, &count, &next, 0, c.shared, c.unshared), S_OK);
    std::wstring names;
    for (uint32_t i = 0; i < count; ++i) {
      // Joining the names with a comma after each lets one comparison check the count, the order
      // and the content.
      names += S(items[i]->name) + L",";
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(S(next), L"https://h/_api/v2.0/drives/D/items/R/children?$skiptoken=2");
    // The link is a separate allocation released with free; WQCLOUD_FreeItems takes the array and
    // its items.
    free(next);
    WQCLOUD_FreeItems(items, count);
  }
}

TEST(CloudListParser, ChildListingsEmptyListsAndFailures) {
  const char* children = R"({"id":"R","children":[{"id":"1","name":"a","parentReference":{"driveId":"D",
    "path":"/drives/D/root:"}}],"children@odata.nextLink":"https://h/next2","@odata.nextLink":"https://h/other"})";
  WQCloudItem** items = nullptr;
  uint32_t count = 0;
  wchar_t* next = nullptr;
  ASSERT_EQ(ParseItemList(children, L(children), &items, &count, &next, 1, 0, 0), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(S(items[0]->drivePath), L"/");  // no parent id: empty leaf
  EXPECT_EQ(S(next), L"https://h/next2");
  free(next);
  WQCLOUD_FreeItems(items, count);

  const char* last = R"({"value":[{"id":"9","name":"z","parentReference":{"driveId":"D","path":"/d/root:"}}]})";
  // Starts as a non-null dummy, so the check below proves that the parser itself clears the
  // pointer on the last page. It must not be freed in this state.
  next = reinterpret_cast<wchar_t*>(&count);
  ASSERT_EQ(ParseItemList(last, L(last), &items, &count, &next, 0, 0, 0), S_OK);
  EXPECT_EQ(next, nullptr);
  WQCLOUD_FreeItems(items, count);

  // An empty array and a missing one end the same way, with E_NO_MORE_FILES and not success. The
  // count starts at 7 to show that zero is written, and the null next-link argument is accepted.
  for (const char* empty : {R"({"value":[]})", R"({"other":1})"}) {
    count = 7;
    EXPECT_EQ(ParseItemList(empty, L(empty), &items, &count, nullptr, 0, 0, 0), E_NO_MORE_FILES);
    EXPECT_EQ(count, 0u);
  }
  const char* bad = R"({"value":[{"id":"1","name":"a","parentReference":{"driveId":"D","path":"/d/root:"}},
    {"name":"no id","parentReference":{"driveId":"D","path":"/d/root:"}}]})";
  // One entry without an id fails the whole listing, even though the entry before it is well
  // formed. Only reserved names are skipped.
  EXPECT_EQ(ParseItemList(bad, L(bad), &items, &count, nullptr, 0, 0, 0), E_NOTFOUND);
  EXPECT_EQ(ParseItemList(nullptr, 0, &items, &count, nullptr, 0, 0, 0), E_INVALIDARG);
}

// The items sit one level down, in "remoteItem". The entry whose remote item has no id is skipped,
// so three entries give two items.
TEST(CloudListParser, SharedWithMeMarksRemoteItems) {
  const char* reply = R"({"value":[
    {"remoteItem":{"id":"A","name":"x.txt","shared":{},"parentReference":{"driveId":"E"}}},
    {"remoteItem":{"name":"no id"}},
    {"remoteItem":{"id":"B","name":"y","parentReference":{"driveId":"E","path":"/drives/E/root:/f","id":"F"}}}],
    "@odata.nextLink":"ignored"})";
  WQCloudItem** items = nullptr;
  uint32_t count = 0;
  wchar_t* next = reinterpret_cast<wchar_t*>(&count);
  ASSERT_EQ(ParseSharedWithMe(reply, L(reply), &items, &count, &next, 0), S_OK);
  // The reply does carry a next link, but this parser does not report it and clears the dummy
  // value set above.
  EXPECT_EQ(next, nullptr);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(items[0]->isRemote, 1u);
  // With no path in the reply, the drive's root is used: "/drives/E/root:" plus "/x.txt".
  // ParseItemReply leaves pathUrl null for a shared item of this shape.
  EXPECT_EQ(S(items[0]->pathUrl), L"/drives/E/root:/x.txt");
  EXPECT_EQ(S(items[1]->pathUrl), L"/drives/E/root:/f/y");
  WQCLOUD_FreeItems(items, count);
  // An entry with no "remoteItem" at all fails the call, unlike a remote item without an id, which
  // is skipped.
  const char* missing = R"({"value":[{"id":"A"}]})";
  EXPECT_EQ(ParseSharedWithMe(missing, L(missing), &items, &count, nullptr, 0), E_NOTFOUND);
}

TEST(CloudPermissionParser, PrincipalsAndRoles) {
  const char* reply = R"({"value":[
    {"id":"p1","roles":["read"],"grantedTo":{"user":{"id":"u1","displayName":"Ann","email":"ann@example.com"}}},
    {"id":"p2","roles":["owner"],"grantedTo":{"user":{"displayName":"Bob"}},"invitation":{"email":"bob@example.com"}},
    {"id":"p3","roles":[],"grantedTo":{"user":{"displayName":"Cy"}},"invitation":{"invitedBy":{"user":{"id":"inv"}}}},
    {"id":"p4","roles":["write"],"link":{"webUrl":"https://h/x"}},
    {"id":"p5","roles":[""],"grantedTo":{"user":{"displayName":"Dee"}}}]})";
  WQCloudPermission** perms = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(ParsePermissions(reply, L(reply), &perms, &count), S_OK);
  // p4 has only a link and no "grantedTo", so it is dropped and five entries give four. This must
  // be an ASSERT, because the loop below uses count to index the four-row table.
  ASSERT_EQ(count, 4u);
  struct Want {
    // Each row finds the principal elsewhere: p1 in the user's email, p2 in the invitation's
    // email, p3 in the inviter's id. p5 has none of these and still succeeds with null.
    const wchar_t* principal;
    const wchar_t* userId;
    const wchar_t* id;
    // "read" gives 4 and "owner" gives 6, while an empty role list or an empty role string gives
    // 0.
    uint32_t role;
  } want[] = {{L"ann@example.com", L"u1", L"p1", 4},
              {L"bob@example.com", L"(null)", L"p2", 6},
              {L"inv", L"(null)", L"p3", 0},
              {L"(null)", L"(null)", L"p5", 0}};
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(S(perms[i]->principal), want[i].principal) << i;
    EXPECT_EQ(S(perms[i]->userId), want[i].userId) << i;
    EXPECT_EQ(S(perms[i]->permissionId), want[i].id) << i;
    EXPECT_EQ(perms[i]->role, want[i].role) << i;
  }
  WQCLOUD_FreePermissions(perms, count);
  const char* noName = R"({"value":[{"id":"p","roles":["read"],"grantedTo":{"user":{"id":"u"}}}]})";
  // The display name is required: a user with an id but no name fails the call.
  EXPECT_EQ(ParsePermissions(noName, L(noName), &perms, &count), E_NOTFOUND);
  const char* empty = R"({"value":[]})";
  // A non-null dummy again, to show that the parser clears it. No permissions is a success here,
  // whereas an empty item listing returns E_NO_MORE_FILES.
  perms = reinterpret_cast<WQCloudPermission**>(&count);
  ASSERT_EQ(ParsePermissions(empty, L(empty), &perms, &count), S_OK);
  EXPECT_EQ(perms, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST(CloudGrantParser, InvitationRepliesAndSharingInformation) {
  const char* invite = R"({"value":[
    {"id":"g1","roles":["write"],"invitation":{"email":"ann@example.com"},
     "link":{"webUrl":"https://h/sites/s/:f:/r/abc"}},
    {"roles":["read"],"invitation":{"email":null},"@odata.id":"https://h/sites/t/_api/x"}]})";
  WQCloudGrant** grants = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(ParseGrantReply(invite, L(invite), &grants, &count), S_OK);
  ASSERT_EQ(count, 2u);
  // The principal of an invitation reply is the permission's id, and the email goes to
  // displayName.
  EXPECT_EQ(S(grants[0]->principal), L"g1");
  EXPECT_EQ(S(grants[0]->displayName), L"ann@example.com");
  // The site is the part of the link before "/:f:/". The second grant has no link, so its site
  // comes from "@odata.id", cut before "/_api/".
  EXPECT_EQ(S(grants[0]->siteUrl), L"https://h/sites/s");
  EXPECT_EQ(grants[0]->role, 6u);
  // A missing id and a null email become empty strings, not null pointers.
  EXPECT_EQ(S(grants[1]->principal), L"");
  EXPECT_EQ(S(grants[1]->displayName), L"");
  EXPECT_EQ(S(grants[1]->siteUrl), L"https://h/sites/t");
  EXPECT_EQ(grants[1]->role, 4u);
  WQCLOUD_FreeGrants(grants, count);

  const char* info = R"({"permissionsInformation":{
    "links":[{"linkDetails":{"LinkKind":2,"ShareId":"S1","Invitations":[
        {"invitee":{"email":"a@example.com","loginName":"i:a"}},{"invitee":{"email":"b@example.com"}},
        {"invitee":{}}]}},
      {"linkDetails":{"Invitations":[]}}],
    "principals":[{"principal":{"email":"p@example.com","name":"Pat","loginName":"i:p"},"role":1},
      {"principal":{"email":"q@example.com"},"role":2},{"principal":{"email":"r@example.com"},"role":3}]}})";
  ASSERT_EQ(ParseSharingInformation(info, L(info), &grants, &count), S_OK);
  // Three invitations from the first link, none from the second, then three principals. The loops
  // below rely on links coming before principals.
  ASSERT_EQ(count, 6u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(grants[i]->grantKind, 0u);
    // The kind and share id belong to the link, so each of its invitations gets a copy.
    EXPECT_EQ(grants[i]->linkKind, 2);
    EXPECT_EQ(S(grants[i]->shareId), L"S1");
  }
  EXPECT_EQ(S(grants[0]->loginName), L"i:a");
  EXPECT_EQ(S(grants[1]->displayName), L"b@example.com");
  EXPECT_EQ(S(grants[2]->principal), L"");
  // Sharing information uses numeric roles: 1 becomes 4, 2 becomes 6, and 3 becomes 0 without
  // failing the call.
  uint32_t roles[] = {4, 6, 0};
  for (uint32_t i = 3; i < 6; ++i) {
    EXPECT_EQ(grants[i]->grantKind, 1u);
    EXPECT_EQ(grants[i]->role, roles[i - 3]);
  }
  // A principal's name is preferred to its email, which is also present here.
  EXPECT_EQ(S(grants[3]->displayName), L"Pat");
  WQCLOUD_FreeGrants(grants, count);

  // A share id is needed once a link has an invitation. The second link above had neither, and
  // passed.
  const char* noShareId = R"({"permissionsInformation":{"links":[{"linkDetails":{"LinkKind":2,
    "Invitations":[{"invitee":{}}]}}],"principals":[]}})";
  EXPECT_EQ(ParseSharingInformation(noShareId, L(noShareId), &grants, &count), E_NOTFOUND);
  const char* nothing = R"({"permissionsInformation":{"links":[],"principals":[]}})";
  ASSERT_EQ(ParseSharingInformation(nothing, L(nothing), &grants, &count), S_OK);
  EXPECT_EQ(grants, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST(CloudUserParser, SiteUsersAndTheCurrentUser) {
  struct Case {
    // An email that is empty, not a string or absent is invalid data, while an absent Id is
    // E_NOTFOUND.
    const char* json;
    HRESULT hr;
  } users[] = {
      {R"({"Id":17,"Email":"u@example.com","UserPrincipalName":"u@example.com","LoginName":"i:0#.f|m|u"})", S_OK},
      {R"({"Id":17,"Email":"","UserPrincipalName":"u","LoginName":"l"})", E_INVALID_DATA},
      {R"({"Id":17,"Email":5,"UserPrincipalName":"u","LoginName":"l"})", E_INVALID_DATA},
      {R"({"Id":17,"UserPrincipalName":"u","LoginName":"l"})", E_INVALID_DATA},
      {R"({"Email":"u@example.com","UserPrincipalName":"u","LoginName":"l"})", E_NOTFOUND},
  };
  for (const Case& c : users) {
    WQComPtr<iWQJSONItem> root;
    ASSERT_EQ(WQJSON_Parse(c.json, L(c.json), root.Put()), S_OK);
    WQCloudUser* user = nullptr;
    EXPECT_EQ(ParseSiteUser(root.Get(), &user), c.hr) << c.json;
    if (user != nullptr) {
      // The numeric Id is stored as text.
      EXPECT_EQ(S(user->id), L"17");
      EXPECT_EQ(S(user->title), L"u@example.com");
      EXPECT_EQ(S(user->loginName), L"i:0#.f|m|u");
      EXPECT_EQ(user->flags, 1u);
      WQCLOUD_FreeUser(user);
    }
  }

  struct Current {
    // A title of two words is split into first and last name; a single word sets neither. The
    // login comes from the principal name, the login name or the title, and with none of them the
    // call fails. An absent email takes the login, but an empty one stays empty, as the second row
    // shows.
    const char* json;
    HRESULT hr;
    const wchar_t* first;
    const wchar_t* last;
    const wchar_t* login;
    const wchar_t* email;
  } current[] = {
      {R"({"Title":"Ann Lee","Id":7})", S_OK, L"Ann", L"Lee", L"Ann Lee", L"Ann Lee"},
      {R"({"Title":"Ann","Email":"","userPrincipalName":"ann@x","Id":7})", S_OK, L"(null)", L"(null)", L"ann@x",
       L""},
      {R"({"LoginName":"i:ann","Id":7})", S_OK, L"(null)", L"(null)", L"i:ann", L"i:ann"},
      {R"({"Id":7})", static_cast<HRESULT>(0x80770403u), L"(null)", L"(null)", L"(null)", L"(null)"},
      {"{", E_INVALID_DATA, L"(null)", L"(null)", L"(null)", L"(null)"},
  };
  for (const Current& c : current) {
    // Zeroed first, so the "(null)" columns also check that failing replies leave these fields
    // unset.
    WQCloudCurrentUser user{};
    EXPECT_EQ(ParseCurrentUser(c.json, L(c.json), &user), c.hr) << c.json;
    EXPECT_EQ(S(user.firstName), c.first) << c.json;
    EXPECT_EQ(S(user.lastName), c.last) << c.json;
    EXPECT_EQ(S(user.login), c.login) << c.json;
    EXPECT_EQ(S(user.email), c.email) << c.json;
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(S(user.id), L"7");
    }
    // The structure lives on the stack, so its contents are cleared rather than the whole freed.
    // This runs after failures too.
    WQCLOUD_ClearCurrentUser(&user);
  }
}

TEST(CloudErrorParser, ErrorMembersDriveIdsAndUrlCuts) {
  struct Case {
    // "error" may be a plain string, which becomes the code, or an object with its own members.
    // Whatever is absent comes back as an empty string, not null.
    const char* json;
    const wchar_t* code;
    const wchar_t* message;
    const wchar_t* inner;
  } cases[] = {
      {R"({"error":"invalid_grant"})", L"invalid_grant", L"", L""},
      {R"({"error":{"code":"accessDenied","message":"no","innerError":{"code":"ownerCannotShareWithSelf"}}})",
       L"accessDenied", L"no", L"ownerCannotShareWithSelf"},
      {R"({"error":{}})", L"", L"", L""},
  };
  for (const Case& c : cases) {
    WQComPtr<iWQJSONItem> root, error;
    ASSERT_EQ(WQJSON_Parse(c.json, L(c.json), root.Put()), S_OK);
    ASSERT_EQ(root->GetMember(L"error", error.Put(), 0), S_OK);
    wchar_t *code = nullptr, *message = nullptr, *inner = nullptr;
    ASSERT_EQ(ParseServerError(error.Get(), &code, &message, &inner), S_OK);
    EXPECT_EQ(S(code), c.code);
    EXPECT_EQ(S(message), c.message);
    EXPECT_EQ(S(inner), c.inner);
    free(code);
    free(message);
    free(inner);
  }
  wchar_t* id = nullptr;
  const char* drive = R"({"id":"b!xyz","driveType":"business"})";
  ASSERT_EQ(ParseDriveId(drive, L(drive), &id), S_OK);
  EXPECT_EQ(S(id), L"b!xyz");
  free(id);
  EXPECT_EQ(ParseDriveId("{}", 2, &id), E_NOTFOUND);
  // Another non-null dummy: when the marker is not in the URL, the cut still succeeds and sets the
  // prefix to null, so callers must check the pointer as well as the result.
  wchar_t* prefix = reinterpret_cast<wchar_t*>(&id);
  ASSERT_EQ(CutUrlAt(L"https://h/sites/s", L"/:f:/", &prefix), S_OK);
  EXPECT_EQ(prefix, nullptr);
}

}  // namespace

}  // namespace cloud_parsers_test
