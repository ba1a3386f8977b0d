// Sharing, site users and mail against the scripted request object:
// invitations by role, unsharing permissions and links, anonymous links,
// shared listings and their cache, site users and mail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cloud_fixture.h"

namespace cloud_sharing_test {

namespace {

using webtest::CloudApi;
using webtest::Digest;
using webtest::Exchange;
using webtest::ItemJson;
using webtest::kCloudSite;
using webtest::Outcome;
using webtest::Reply;
using webtest::SentRequest;

// The full address a scripted request is expected at. Path below gives the same item in the short
// form passed to the calls under test, so the two must name the same drive.
std::wstring Item(const wchar_t* id) { return CloudApi() + L"/drives/D/items/" + id; }
std::wstring Path(const wchar_t* id) { return std::wstring(L"/drives/D/items/") + id; }
std::wstring Site(const wchar_t* rest) { return std::wstring(kCloudSite) + rest; }

// Borrows its strings: the const_casts only satisfy the field types, and the literals must never
// reach WQCLOUD_FreeGrant. The defaults describe a grant to a person; the link grants below pass
// kind 0 together with a linkKind and a shareId.
WQCloudGrant Grant(const wchar_t* principal, const wchar_t* login, const wchar_t* display, uint32_t role,
                   uint32_t kind = 1, int32_t linkKind = 0, const wchar_t* shareId = nullptr) {
  WQCloudGrant g{};
  g.principal = const_cast<wchar_t*>(principal);
  g.loginName = const_cast<wchar_t*>(login);
  g.displayName = const_cast<wchar_t*>(display);
  g.role = role;
  g.grantKind = kind;
  g.linkKind = linkKind;
  g.shareId = const_cast<wchar_t*>(shareId);
  return g;
}

// Scripts one invitation request with its reply. The recipients text goes into the array
// unchanged, so callers pass finished JSON objects separated by commas. The id in the reply is
// what later appears as the principal of the reported grant.
Exchange Invitation(const char* role, const std::string& recipients, const std::string& replyId, bool digest) {
  Exchange e = Reply("POST", Item(L"I") + L"/invite",
                     R"({"value":[{"id":")" + replyId + R"(","roles":[")" + role + R"("]}]})");
  const std::string body = std::string(R"({"requireSignIn":true,"sendInvitation":false,"roles":[")") + role +
                           R"("],"recipients":[)" + recipients + R"(],"message":""})";
  // Captures by value because the check runs when the request is sent, long after this function
  // has returned. The body is compared as text, so the order of the JSON keys matters too.
  e.check = [body, digest](const SentRequest& r) {
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.HasHeader(L"X-RequestDigest"), digest);
  };
  return e;
}

class CloudSharing : public webtest::CloudFixture {};

TEST_F(CloudSharing, InvitationsGoReadFirstThenWriteAndSkipOtherRoles) {
  // The login and display names differ so that the request body shows which was used: the display
  // name first, and the login name only in the repeated attempt below.
  WQCloudGrant reader = Grant(nullptr, L"ann.login@x", L"ann@x", 4);
  WQCloudGrant none = Grant(nullptr, nullptr, L"zed@x", 0);
  WQCloudGrant writer = Grant(nullptr, nullptr, L"bob@x", 6);
  WQCloudGrant other = Grant(nullptr, nullptr, L"carl@x", 2);
  // Grants are gathered by role, not by position. ann (4) and zed (0) share the read invitation
  // although bob and carl stand between them, bob (6) gets the write one, and carl (2) gets none.
  WQCloudGrant* grants[] = {&reader, &writer, &other, &none};
  // The digest is fetched between the two invitations, since only the write request carries it.
  script_.Expect(Invitation("read", R"({"email":"ann@x"},{"email":"zed@x"})", "perm-r", false))
      .Expect(Digest())
      .Expect(Invitation("write", R"({"email":"bob@x"})", "perm-w", true));
  Outcome out;
  // Both replies end up in one report, with the read grant ahead of the write grant.
  ASSERT_EQ(share_->Invite(Path(L"I").c_str(), grants, 4, 0, &Outcome::Keep, nullptr, &out), S_OK);
  EXPECT_EQ(out.kind, eWQCloud_Invite);
  ASSERT_EQ(out.grants.size(), 2u);
  EXPECT_STREQ(out.grants[0]->principal, L"perm-r");
  EXPECT_STREQ(out.grants[1]->principal, L"perm-w");

  // Only grants of no invitable role: nothing sent, an empty report.
  WQCloudGrant* others[] = {&other};
  Outcome empty;
  ASSERT_EQ(share_->Invite(Path(L"I").c_str(), others, 1, 0, &Outcome::Keep, nullptr, &empty), S_OK);
  // The completion function still runs once with nothing to report, so a caller waiting for it is
  // not left hanging.
  EXPECT_EQ(empty.calls, 1);
  EXPECT_EQ(empty.kind, eWQCloud_Invite);
  EXPECT_TRUE(empty.grants.empty());

  // A refused first attempt is made again with the login names.
  WQCloudGrant* readers[] = {&reader};
  // The 400 applies to the first attempt only. Its body is not checked here; the second exchange
  // checks that the login name has replaced the display name.
  script_.Expect(Reply("POST", Item(L"I") + L"/invite", R"({"error":{"code":"invalidRequest"}})", 400))
      .Expect(Invitation("read", R"({"email":"ann.login@x"})", "perm-2", false));
  Outcome retried;
  ASSERT_EQ(share_->Invite(Path(L"I").c_str(), readers, 1, 0, &Outcome::Keep, nullptr, &retried), S_OK);
  ASSERT_EQ(retried.grants.size(), 1u);
  EXPECT_STREQ(retried.grants[0]->principal, L"perm-2");
}

TEST_F(CloudSharing, UnshareDeletesMatchingPermissionsAndEachLinkKindOnce) {
  // Bob is matched by his address to a permission in the server's list. The other three grants are
  // links: two of kind 2 with different share ids and one of kind 3.
  WQCloudGrant bob = Grant(L"bob@example.org", nullptr, L"Bob", 4);
  WQCloudGrant link1 = Grant(nullptr, nullptr, nullptr, 4, 0, 2, L"s1");
  WQCloudGrant link2 = Grant(nullptr, nullptr, nullptr, 4, 0, 2, L"s2");
  WQCloudGrant link3 = Grant(nullptr, nullptr, nullptr, 6, 0, 3, L"s3");
  // link1 and link2 share a kind, so only the first one met is sent: "s1" goes out and "s2" does
  // not. Putting bob between them shows that duplicates need not be neighbours.
  WQCloudGrant* grants[] = {&link1, &bob, &link2, &link3};
  // Every link removal goes to the same address, built from the list id "L" and item id "7" the
  // server returned, and only the body tells the links apart.
  auto unshare = [](const std::string& body, uint32_t status = 200) {
    Exchange e = Reply("POST", Site(L"/_api/Web/Lists('L')/GetItemById('7')/UnshareLink"), "{}", status);
    e.check = [body](const SentRequest& r) { EXPECT_EQ(r.body, body); };
    return e;
  };
  const std::string ids = R"({"listId":"L","listItemId":"7","siteUrl":"https://contoso.example/sites/team"})";
  // Ann's permission p1 matches none of the grants and must survive; only p2 may be deleted.
  const std::string perms =
      R"({"value":[{"id":"p1","roles":["owner"],"grantedTo":{"user":{"displayName":"Ann","email":"ann@example.org"}}},
                   {"id":"p2","roles":["read"],"grantedTo":{"user":{"displayName":"Bob","email":"bob@example.org"}}}]})";
  // The ids and the permission list are read before anything is changed. One digest is fetched
  // ahead of the first change, and the two link removals after it script no further fetch.
  script_.Expect(Reply("GET", Item(L"I") + L"/SharePointIds", ids))
      .Expect(Reply("GET", Item(L"I") + L"/permissions", perms))
      .Expect(Digest())
      .Expect(Reply("DELETE", Item(L"I") + L"/permissions/p2", "", 204))
      .Expect(unshare(R"({"linkKind":2,"shareId":"s1"})"))
      .Expect(unshare(R"({"linkKind":3,"shareId":"s3"})"));
  ASSERT_EQ(share_->Unshare(Path(L"I").c_str(), grants, 4), S_OK);

  // The server's refusal of a link removal is the result.
  WQCloudGrant* links[] = {&link3};
  // The permission list is empty, so no DELETE follows. No digest is scripted either, because the
  // one from the call above is still in use.
  script_.Expect(Reply("GET", Item(L"I") + L"/SharePointIds", ids))
      .Expect(Reply("GET", Item(L"I") + L"/permissions", R"({"value":[]})"))
      .Expect(unshare(R"({"linkKind":3,"shareId":"s3"})", 403));
  // The HTTP status reappears as the last three hex digits of the result: 403 gives 0x80770403, so
  // it is not the decimal value 403 in the low bits.
  EXPECT_EQ(share_->Unshare(Path(L"I").c_str(), links, 1), static_cast<HRESULT>(0x80770403u));

  WQCloudGrant broken = Grant(nullptr, nullptr, nullptr, 4, 0, 2, nullptr);
  WQCloudGrant* bad[] = {&broken};
  // A link without a share id cannot be named to the server. The call reads both lists as usual
  // and then fails without sending a removal.
  script_.Expect(Reply("GET", Item(L"I") + L"/SharePointIds", ids))
      .Expect(Reply("GET", Item(L"I") + L"/permissions", R"({"value":[]})"));
  EXPECT_EQ(share_->Unshare(Path(L"I").c_str(), bad, 1), E_INTERNAL);
}

TEST_F(CloudSharing, CreateLinkReturnsTheLinkAndItsShareId) {
  // The reply uses the permission format: its id becomes the grant's shareId, link.webUrl becomes
  // linkUrl, and the role "read" becomes 4.
  Exchange create = Reply("POST", Item(L"I") + L"/_api/v2.0/createLink",
                          R"({"id":"L1","roles":["read"],"link":{"type":"view","scope":"anonymous",
                              "webUrl":"https://contoso.example/:b:/s/team/abc"}})");
  create.check = [](const SentRequest& r) {
    EXPECT_EQ(r.body, R"({"type":"view","scope":"anonymous"})");
    EXPECT_FALSE(r.HasHeader(L"X-RequestDigest"));
  };
  script_.Expect(create);
  Outcome out;
  // The third argument selects the kind of link: 1 asks for "view" here, and 0 asks for "edit" in
  // the loop below.
  ASSERT_EQ(share_->CreateLink(Path(L"I").c_str(), 0, 1, &Outcome::Keep, nullptr, &out), S_OK);
  EXPECT_EQ(out.kind, eWQCloud_CreateLink);
  ASSERT_EQ(out.grants.size(), 1u);
  EXPECT_STREQ(out.grants[0]->linkUrl, L"https://contoso.example/:b:/s/team/abc");
  EXPECT_STREQ(out.grants[0]->shareId, L"L1");
  EXPECT_EQ(out.grants[0]->role, 4u);

  // A reply that does not say what link was made is no success.
  for (const char* reply : {"{}", R"({"id":"L2"})", R"({"id":"L2","link":{}})", "not json"}) {
    Exchange edit = Reply("POST", Item(L"I") + L"/_api/v2.0/createLink", reply);
    edit.check = [](const SentRequest& r) { EXPECT_EQ(r.body, R"({"type":"edit","scope":"anonymous"})"); };
    script_.Expect(edit);
    Outcome failed;
    // Any failure code will do, since the replies break at different stages. What matters is that
    // the completion function is not called, which the zero count below confirms.
    EXPECT_TRUE(FAILED(share_->CreateLink(Path(L"I").c_str(), 0, 0, &Outcome::Keep, nullptr, &failed))) << reply;
    EXPECT_EQ(failed.calls, 0);
  }
}

TEST_F(CloudSharing, SharingInformationAsksTheSiteApiForTheListItem) {
  // The list id in the script is L'1, and inside the quoted OData literal its quote has to be
  // doubled, giving 'L''1'. A single quote would end the literal early.
  Exchange info = Reply("POST",
                        Site(L"/_api/Web/Lists('L''1')/GetItemById('7')/GetSharingInformation"
                             L"?$Expand=permissionsInformation&$select=permissionsInformation"),
                        R"({"permissionsInformation":{"links":[{"linkDetails":{"LinkKind":2,"ShareId":"S1",
                            "Invitations":[{"invitee":{"email":"a@example.com"}}]}}],
                            "principals":[{"principal":{"email":"p@example.com","name":"Pat"},"role":2}]}})");
  // This POST only reads, yet it needs a body of "{}" and the digest, which has to arrive as 0xD
  // from the exchange scripted just before it.
  info.check = [](const SentRequest& r) {
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.Header(L"Accept"), L"application/json");
    EXPECT_EQ(r.Header(L"X-RequestDigest"), L"0xD");
  };
  // The list and item ids come first because the address of the main request is made from them.
  script_.Expect(Reply("GET", Item(L"I") + L"/SharePointIds", R"({"listId":"L'1","listItemId":"7"})"))
      .Expect(Digest())
      .Expect(info);
  Outcome out;
  ASSERT_EQ(file_->GetSharingInformation(Path(L"I").c_str(), &Outcome::Keep, nullptr, &out), S_OK);
  EXPECT_EQ(out.kind, eWQCloud_SharingInformation);
  ASSERT_EQ(out.items.size(), 1u);
  // One grant comes from the link and one from the principal, in that order; the invitee inside
  // the link does not add a third. The principal's role 2 in this reply is reported as 6.
  ASSERT_EQ(out.items[0]->grantCount, 2u);
  EXPECT_STREQ(out.items[0]->grants[0]->shareId, L"S1");
  EXPECT_EQ(out.items[0]->grants[1]->role, 6u);
}

TEST_F(CloudSharing, ListSharedCombinesSharedChildrenWithSharedWithMeAndCachesThem) {
  // The script matches the whole address, so a change to the selected fields in the library must
  // be repeated here. "shared" has to be among them, or shared children could not be told from the
  // rest.
  const std::wstring children =
      Item(L"F") +
      L"/children?$select=id,name,webUrl,createdBy,lastModifiedBy,createdDateTime,lastModifiedDateTime,size,"
      L"childCount,folder,user,displayName,shared,parentReference,publication";
  // Only A carries a "shared" object, so A alone belongs in the combined list, while B must still
  // be cached as an ordinary child.
  Exchange page = Reply("GET", children,
                        R"({"value":[)" + ItemJson("A", "a.txt", R"(,"shared":{"scope":"users"})") + "," +
                            ItemJson("B", "b.txt") + "]}");
  page.check = [](const SentRequest& r) { EXPECT_FALSE(r.HasHeader(L"Accept")); };
  const std::wstring withMe = CloudApi() + L"/drive/sharedWithMe?allowExternal=true";
  script_.Expect(page).Expect(Reply(
      "GET", withMe,
      R"({"value":[{"remoteItem":{"id":"RI","name":"r.txt","parentReference":{"driveId":"E","path":"/drives/E/root:/x"}}}]})"));
  Outcome out;
  // The last argument of 1 permits the use of the cache, which is still empty, so both requests go
  // out. The same call below is then answered without any request.
  ASSERT_EQ(share_->ListShared(Path(L"F").c_str(), 0, &Outcome::Keep, nullptr, &out, 1), S_OK);
  EXPECT_EQ(out.kind, eWQCloud_ListShared);
  ASSERT_EQ(out.names, (std::vector<std::wstring>{L"a.txt", L"r.txt"}));
  // The remote item's JSON has no "shared" object; being listed under sharedWithMe is enough to
  // mark it.
  EXPECT_EQ(out.items[1]->isShared, 1u);
  Outcome cached;
  ASSERT_EQ(share_->ListShared(Path(L"F").c_str(), 0, &Outcome::Keep, nullptr, &cached, 1), S_OK);
  EXPECT_EQ(cached.names, out.names);
  // The children were cached on the way.
  Outcome listed;
  ASSERT_EQ(file_->ListChildren(Path(L"F").c_str(), &Outcome::Keep, nullptr, &listed, 1), S_OK);
  EXPECT_EQ(listed.names, (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
  // Three calls, two requests: the second listing and the children listing were both served from
  // the cache.
  EXPECT_EQ(script_.Sent().size(), 2u);

  // Nothing shared either way: an empty report and no cache entry left.
  page.body = R"({"value":[)" + ItemJson("B", "b.txt") + "]}";
  // Two complete rounds of requests. An empty body and an empty array both have to count as
  // nothing shared with the user.
  script_.Expect(page).Expect(Reply("GET", withMe, "")).Expect(page).Expect(Reply("GET", withMe, R"({"value":[]})"));
  Outcome none;
  // The 0 goes past the entries cached above. The call after it passes 1 and still has to ask the
  // server, which proves that the earlier combined listing is no longer stored.
  ASSERT_EQ(share_->ListShared(Path(L"F").c_str(), 0, &Outcome::Keep, nullptr, &none, 0), S_OK);
  EXPECT_EQ(none.calls, 1);
  EXPECT_TRUE(none.names.empty());
  Outcome again;
  ASSERT_EQ(share_->ListShared(Path(L"F").c_str(), 0, &Outcome::Keep, nullptr, &again, 1), S_OK);
  // All four exchanges have been used, so neither round was answered from the cache.
  EXPECT_EQ(script_.Remaining(), 0u);

  // A folder without children (an empty page or no array at all) still
  // lists what is shared with the user.
  for (const char* empty : {R"({"value":[]})", "{}"}) {
    page.body = empty;
    script_.Expect(page).Expect(Reply(
        "GET", withMe,
        R"({"value":[{"remoteItem":{"id":"RI","name":"r.txt","parentReference":{"driveId":"E","path":"/drives/E/root:/x"}}}]})"));
    Outcome onlyRemote;
    ASSERT_EQ(share_->ListShared(Path(L"F").c_str(), 0, &Outcome::Keep, nullptr, &onlyRemote, 0), S_OK) << empty;
    EXPECT_EQ(onlyRemote.names, std::vector<std::wstring>{L"r.txt"}) << empty;
  }
}

// The suffix is set through a free function and not on the fixture, so it would carry over into
// later tests. The destructor resets it even when an ASSERT leaves the test early.
struct SuffixScope {
  explicit SuffixScope(const wchar_t* suffix) { WQCLOUD_SetHostSuffix(suffix); }
  ~SuffixScope() { WQCLOUD_SetHostSuffix(nullptr); }
};

TEST_F(CloudSharing, SiteUsersFallBackToTheEnsuredUserAndCarryTheTenant) {
  SuffixScope suffix(L".docs.example");
  const std::wstring query = Site(L"/_api/Web/siteusers?$select=Id,DisplayName,email,surname,UserPrincipalName,"
                                  L"LoginName&$filter=substringof('ann',Email)");
  // An empty result triggers the fallback: the address in the second argument is sent to
  // ensureuser, which first needs a digest, and the user it returns takes the place of the search
  // result.
  Exchange users = Reply("GET", query, R"({"d":{"results":[]}})");
  users.check = [](const SentRequest& r) { EXPECT_EQ(r.Header(L"Accept"), L"application/json; odata=verbose"); };
  script_.Expect(users)
      .Expect(Digest())
      .Expect(Reply("POST", Site(L"/_api/Web/ensureuser"),
                    R"({"d":{"Id":21,"Email":"ann@example.org","UserPrincipalName":"ann@example.org",
                        "LoginName":"i:0#.f|membership|ann@example.org"}})"))
      .Expect(Reply("GET", CloudApi() + L"/drive/root/SharePointIds",
                    R"({"siteUrl":"https://contoso.docs.example/sites/team"})"));
  Outcome out;
  ASSERT_EQ(share_->SearchSiteUsers(L"substringof('ann',Email)", L"ann@example.org", &Outcome::Keep, nullptr, &out),
            S_OK);
  EXPECT_EQ(out.kind, eWQCloud_SiteUsers);
  ASSERT_EQ(out.items.size(), 1u);
  ASSERT_EQ(out.items[0]->userCount, 1u);
  // The reply has the id as the number 21, while the record holds it as text.
  EXPECT_STREQ(out.items[0]->users[0]->id, L"21");
  // The tenant is what remains of the host once the suffix is taken off: contoso.docs.example
  // without .docs.example leaves contoso.
  EXPECT_STREQ(out.items[0]->users[0]->tenantName, L"contoso");

  // A filter cannot add query parameters; unparsable users are left out.
  script_.Expect(Reply("GET",
                       Site(L"/_api/Web/siteusers?$select=Id,DisplayName,email,surname,UserPrincipalName,LoginName"
                            L"&$filter=x%26%24top%3d1"),
                       R"({"d":{"results":[{"Id":1,"Email":"","UserPrincipalName":"u","LoginName":"l"},
                           {"Id":2,"Email":"b@example.org","UserPrincipalName":"b@example.org","LoginName":"i:b"}]}})"));
  Outcome filtered;
  // The special characters are percent-encoded, so x&$top=1 travels as x%26%24top%3d1 and stays
  // part of the filter. Without that, the & would begin a new parameter.
  ASSERT_EQ(share_->SearchSiteUsers(L"x&$top=1", nullptr, &Outcome::Keep, nullptr, &filtered), S_OK);
  // Two users are returned, but the first has an empty Email and is dropped; the rest of the list
  // is kept.
  ASSERT_EQ(filtered.items[0]->userCount, 1u);
  EXPECT_STREQ(filtered.items[0]->users[0]->id, L"2");

  // Three malformed replies get three codes: an error message in place of data, results that are
  // an object and not an array, and no results member at all. A missing list is thus told apart
  // from one of the wrong type.
  struct Case {
    const char* reply;
    HRESULT want;
  } cases[] = {
      {R"({"ErrorMessage":"no"})", E_UNEXPECTED},
      {R"({"d":{"results":{}}})", E_INVALID_DATA},
      {R"({"d":{}})", E_NOTFOUND},
  };
  for (const Case& c : cases) {
    script_.Expect(Reply("GET", Site(L"/_api/Web/siteusers"), c.reply));
    // A null filter leaves the whole query part off the address. No completion function is given
    // either, so the return value alone carries the outcome.
    EXPECT_EQ(share_->SearchSiteUsers(nullptr, nullptr, nullptr, nullptr, nullptr), c.want) << c.reply;
  }
}

TEST_F(CloudSharing, MailGoesThroughTheSiteAndRefusalsHaveTheirOwnCode) {
  WQCloudUser to{};
  // Only the principal name is filled in, and it is what appears in the "To" list. It borrows a
  // literal, so the user must not be freed.
  to.principalName = const_cast<wchar_t*>(L"a@example.org");
  WQCloudUser* recipients[] = {&to};
  Exchange mail = Reply("POST", Site(L"/_api/SP.Utilities.Utility.SendEmail"), "{}");
  mail.check = [](const SentRequest& r) {
    // Quotes in the subject are escaped while the markup in the body is passed as it is. With no
    // copy recipients, "CC" is still sent as an empty array.
    EXPECT_EQ(r.body,
              R"({"properties":{"Subject":"S \"1\"","Body":"<b>B</b>","To":["a@example.org"],"CC":[],)"
              R"("AdditionalHeaders":[{"Key":"content-type","Value":"text/html","ValueType":"Edm.String"}]}})");
    EXPECT_EQ(r.Header(L"X-RequestDigest"), L"0xD");
  };
  // The digest is fetched for this first mail only; the two mails that follow script no new fetch.
  script_.Expect(Digest()).Expect(mail);
  EXPECT_EQ(share_->SendMail(recipients, 1, nullptr, 0, L"S \"1\"", L"<b>B</b>"), S_OK);

  script_.Expect(Reply("POST", Site(L"/_api/SP.Utilities.Utility.SendEmail"), R"({"error":{"code":"x"}})", 403));
  // The 403 is turned into a code of its own for mail, not into the 0x80770403 form that Unshare
  // returns for the same status.
  EXPECT_EQ(share_->SendMail(recipients, 1, recipients, 1, L"S", L"B"), E_WQCLOUD_MAIL_REFUSED);
  Exchange lost = Reply("POST", Site(L"/_api/SP.Utilities.Utility.SendEmail"), "");
  // Here the request itself fails and there is no answer from the server, so the network error
  // must come back unchanged and not be mistaken for a refusal.
  lost.failure = E_WQ_NO_NETWORK_CONNEXION;
  script_.Expect(lost);
  EXPECT_EQ(share_->SendMail(recipients, 1, nullptr, 0, L"S", L"B"), E_WQ_NO_NETWORK_CONNEXION);
}

}  // namespace

}  // namespace cloud_sharing_test
