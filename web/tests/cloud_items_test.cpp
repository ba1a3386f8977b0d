// Item operations against the scripted request object: the exact request
// sequences of reading, paging, searching, creating, moving, copying with
// the copy monitor, renaming, deleting, checking out and in, and the drive
// queries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "auth/text_util.h"
#include "support/cloud_fixture.h"
#include "web/wqcloudparse.h"

namespace cloud_items_test {

namespace {

using webtest::CloudApi;
using webtest::Digest;
using webtest::Exchange;
using webtest::ItemJson;
using webtest::kCloudSite;
using webtest::Outcome;
using webtest::Reply;
using webtest::SentRequest;

// Expected URLs are compared with this string in the exact field order the connector sends, so
// adding or moving a field there has to be matched here. Item reads and child listings carry it;
// existence checks, searches and writes do not.
const std::wstring kSelect =
    L"?$select=id,name,webUrl,createdBy,lastModifiedBy,createdDateTime,lastModifiedDateTime,size,childCount,folder,"
    L"user,displayName,shared,parentReference,publication";

// Builds the absolute URL the script expects, while Path below builds the server-relative form
// handed to the connector. Item(L"I") is CloudApi() plus "/drives/D/items/I" and Path(L"I") is
// that same tail alone, so the tests also check how one becomes the other.
std::wstring Item(const wchar_t* id) { return CloudApi() + L"/drives/D/items/" + id; }
std::wstring Path(const wchar_t* id) { return std::wstring(L"/drives/D/items/") + id; }

// Adds nothing of its own: script_, file_, drive_, lock_ and conn_ are all inherited. Exchanges
// queued with script_.Expect are consumed in order, so a test states both which requests are made
// and their sequence.
class CloudItems : public webtest::CloudFixture {};

TEST_F(CloudItems, GetItemOfTheRootStandsAsItsOwnParent) {
  // The path "/" carries no ids, so /drive/root and /drive are read first and the item is then
  // fetched by the URL built from D and R.
  script_.Expect(Reply("GET", CloudApi() + L"/drive/root", R"({"id":"R","name":"root","parentReference":{"driveId":"D"}})"))
      .Expect(Reply("GET", CloudApi() + L"/drive", R"({"id":"D"})"))
      .Expect(Reply("GET", Item(L"R") + L"/" + kSelect, R"({"id":"R","name":"root","parentReference":{"driveId":"D"}})"));
  Outcome out;
  ASSERT_EQ(file_->GetItem(L"/", &Outcome::Keep, nullptr, &out), S_OK);
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.kind, eWQCloud_GetItem);
  ASSERT_EQ(out.items.size(), 1u);
  // The reply's parentReference holds a drive id but no path, so the root's own item URL fills the
  // parent field. The server's name "root" is likewise reported as "/".
  EXPECT_STREQ(out.items[0]->parentPathUrl, L"/drives/D/items/R");
  EXPECT_STREQ(out.items[0]->name, L"/");

  // An ordinary item keeps the parent the server named.
  script_.Expect(Reply("GET", Item(L"I") + L"/" + kSelect, ItemJson("I", "a.txt")));
  Outcome second;
  // This path already names drive and item, so a single request is enough.
  ASSERT_EQ(file_->GetItem(Path(L"I").c_str(), &Outcome::Keep, nullptr, &second), S_OK);
  ASSERT_EQ(second.items.size(), 1u);
  EXPECT_STREQ(second.items[0]->parentPathUrl, L"/drives/D/root:/P");
}

TEST_F(CloudItems, ItemExistsMapsWhatTheServerSays) {
  // A 404 becomes E_NOTFOUND whatever its body says, even an empty one. The other failures become
  // 0x80770000 with the three decimal digits of the status standing as hex digits: 503 gives
  // 0x80770503, not 0x807701F7.
  struct Case {
    uint32_t status;
    const char* body;
    HRESULT want;
  } cases[] = {
      {200, "{}", S_OK},
      {404, "", E_NOTFOUND},
      {404, R"({"error":{"code":"itemNotFound"}})", E_NOTFOUND},
      {404, R"({"error":{"code":"ResourceNotFound"}})", E_NOTFOUND},
      {401, R"({"error":{"code":"unauthenticated"}})", static_cast<HRESULT>(0x80770401u)},
      {503, "", static_cast<HRESULT>(0x80770503u)},
  };
  for (const Case& c : cases) {
    // The bare item URL is expected, without the field selection, since only the status matters to
    // an existence check.
    script_.Expect(Reply("GET", Item(L"I"), c.body, c.status));
    EXPECT_EQ(file_->ItemExists(Path(L"I").c_str()), c.want) << c.status << " " << c.body;
  }
  // Nothing is scripted for this call, so the null path has to be refused before a request goes
  // out.
  EXPECT_EQ(file_->ItemExists(nullptr), E_INVALIDARG);
}

TEST_F(CloudItems, NothingWorksBeforeAttachAndNullArgumentsAreRefused) {
  // A connector created here, not the fixture's, because it must stay unattached. The three other
  // interfaces are queried from the same object.
  WQComPtr<iWQCloudDrive> drive;
  ASSERT_EQ(WQCLOUD_CreateConnector(drive.Put()), S_OK);
  WQComPtr<iWQCloudFile> file;
  WQComPtr<iWQCloudShare> share;
  WQComPtr<iWQCloudLock> lock;
  ASSERT_EQ(drive.As(&file), S_OK);
  ASSERT_EQ(drive.As(&share), S_OK);
  ASSERT_EQ(drive.As(&lock), S_OK);
  Outcome out;
  // The missing attachment is reported ahead of anything about the arguments, so the null
  // completions and buffers in these calls are never what decides the result.
  EXPECT_EQ(file->GetItem(L"/x", &Outcome::Keep, nullptr, &out), E_NOT_INITIALIZED);
  EXPECT_EQ(file->ListChildren(L"/x", &Outcome::Keep, nullptr, &out, 0), E_NOT_INITIALIZED);
  EXPECT_EQ(file->DeleteItem(L"/x", 0, nullptr, nullptr, nullptr), E_NOT_INITIALIZED);
  EXPECT_EQ(file->Download(L"/x", 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOT_INITIALIZED);
  EXPECT_EQ(lock->CheckOut(L"/x"), E_NOT_INITIALIZED);
  EXPECT_EQ(share->SendMail(nullptr, 0, nullptr, 0, L"s", L"b"), E_NOT_INITIALIZED);
  // These test their arguments first.
  EXPECT_EQ(file->ItemExists(nullptr), E_INVALIDARG);
  EXPECT_EQ(drive->GetTenantName(nullptr), E_INVALIDARG);
  EXPECT_EQ(share->Unshare(L"/x", nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(file->Unsupported(), E_NOTIMPL);
  // A call refused up front returns its error and does not run the completion.
  EXPECT_EQ(out.calls, 0);

  // From here on the fixture's connector is used, so it is the null arguments and not the missing
  // attachment that cause the refusals.
  EXPECT_EQ(file_->GetItem(nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(file_->CopyItem(L"/a", L"/b", nullptr, 0, 0, nullptr, nullptr, nullptr), E_INVALIDARG);
  WQCloudPermission** perms = nullptr;
  // One of the two output pointers is valid; a null count alone is enough to refuse the call.
  EXPECT_EQ(file_->ListPermissions(L"/a", &perms, nullptr), E_INVALIDARG);
  // Proves that every refusal on the fixture's connector came before the first request.
  EXPECT_EQ(script_.Sent().size(), 0u);
}

TEST_F(CloudItems, ListChildrenPagesInServerOrderAndAnswersFromTheCache) {
  // Every page built through this helper also checks the Accept header, unless the caller replaces
  // the check afterwards.
  auto page = [](const std::wstring& url, const std::string& body) {
    Exchange e = Reply("GET", url, body);
    e.check = [](const SentRequest& r) { EXPECT_EQ(r.Header(L"Accept"), L"application/json"); };
    return e;
  };
  const std::string a = ItemJson("A", "a.txt"), b = ItemJson("B", "b.txt"), c = ItemJson("C", "c.txt");
  // This page also holds an item named "items", which is missing from the expected names below:
  // the listing drops it and keeps its neighbours in server order.
  Exchange second = page(std::wstring(kCloudSite) + L"/next?p=2",
                         R"({"value":[)" + b + "," + ItemJson("X", "items") +
                             R"(],"@odata.nextLink":"https://other.example/p3"})");
  Exchange third = page(L"https://other.example/p3", R"({"value":[)" + c + "]}");
  // The site's credentials go to the site's own host only.
  third.check = [](const SentRequest& r) { EXPECT_FALSE(r.HasHeader(L"Authorization")); };
  script_.Expect(page(Item(L"F") + L"/children" + kSelect,
                      R"({"value":[)" + a + R"(],"@odata.nextLink":"https://contoso.example/sites/team/next?p=2"})"))
      .Expect(second)
      .Expect(third);
  Outcome out;
  // The last argument, 1, allows an answer from the cache. Nothing is cached for this folder yet,
  // so all three pages are still fetched, and the completion gets them as one list.
  ASSERT_EQ(file_->ListChildren(Path(L"F").c_str(), &Outcome::Keep, nullptr, &out, 1), S_OK);
  EXPECT_EQ(out.kind, eWQCloud_ListChildren);
  EXPECT_EQ(out.names, (std::vector<std::wstring>{L"a.txt", L"b.txt", L"c.txt"}));

  // From the cache: no request.
  Outcome cached;
  ASSERT_EQ(file_->ListChildren(Path(L"F").c_str(), &Outcome::Keep, nullptr, &cached, 1), S_OK);
  EXPECT_EQ(cached.names, out.names);
  // The count is still that of the first listing: three pages, and none for the second call.
  EXPECT_EQ(script_.Sent().size(), 3u);

  // Without the cache flag the folder is read again; an empty folder is
  // an empty list, and it replaces the cached one.
  script_.Expect(page(Item(L"F") + L"/children" + kSelect, R"({"value":[]})"));
  Outcome empty;
  ASSERT_EQ(file_->ListChildren(Path(L"F").c_str(), &Outcome::Keep, nullptr, &empty, 0), S_OK);
  EXPECT_EQ(empty.calls, 1);
  EXPECT_TRUE(empty.names.empty());
  Outcome again;
  // Nothing is scripted for this call, so the empty list must have come from the cache. Had the
  // reading with flag 0 left the old entry in place, the three names would be back.
  ASSERT_EQ(file_->ListChildren(Path(L"F").c_str(), &Outcome::Keep, nullptr, &again, 1), S_OK);
  EXPECT_TRUE(again.names.empty());

  // A failing page reports nothing and caches nothing.
  ASSERT_EQ(file_->ForgetCachedItem(Path(L"F").c_str()), S_OK);
  script_.Expect(page(Item(L"F") + L"/children" + kSelect, R"({"value":[)" + a +
                                                                 R"(],"@odata.nextLink":"https://contoso.example/sites/team/n"})"))
      .Expect(Reply("GET", std::wstring(kCloudSite) + L"/n", "", 503));
  Outcome failed;
  EXPECT_EQ(file_->ListChildren(Path(L"F").c_str(), &Outcome::Keep, nullptr, &failed, 1),
            static_cast<HRESULT>(0x80770503u));
  // The first page was read in full and held a.txt, yet the completion is not called: a listing is
  // reported whole or not at all.
  EXPECT_EQ(failed.calls, 0);
}

// A result the caller keeps owns its records: they outlive the call, the
// cache entry they were listed into and a second reading of the folder.
// A page is held to its framing as a download is: two lengths that differ,
// one that is no number or one the body does not match leave no page.
TEST_F(CloudItems, AListingRefusesAPageItsLengthsDoNotFrame) {
  const std::string page = R"({"value":[)" + ItemJson("A", "a.txt") + "]}";
  // The body's true length in bytes, from which the cases below derive matching and mismatching
  // Content-Length values.
  const std::wstring size = std::to_wstring(page.size());
  struct Case {
    const char* what;
    webtest::Headers headers;
    HRESULT want;
  };
  // Repeated lengths are accepted if they agree. The second case spells the header in lower case,
  // so names must be matched without regard to case for the conflict to be seen, and the order of
  // the two values must not matter.
  const Case cases[] = {
      {"two lengths that differ", {{L"Content-Length", size}, {L"Content-Length", L"5"}}, E_INVALID_DATA},
      {"the other way round", {{L"Content-Length", L"5"}, {L"content-length", size}}, E_INVALID_DATA},
      {"a length that is no number", {{L"Content-Length", size + L"x"}}, E_INVALID_DATA},
      {"a length longer than the page", {{L"Content-Length", std::to_wstring(page.size() + 1)}}, E_INVALID_DATA},
      {"two lengths that agree", {{L"Content-Length", size}, {L"Content-Length", size}}, S_OK},
      {"no length", {}, S_OK},
  };
  for (const Case& c : cases) {
    Exchange reply = Reply("GET", Item(L"F") + L"/children" + kSelect, page);
    reply.replyHeaders = c.headers;
    script_.Expect(reply);
    Outcome out;
    // Flag 0 keeps the cache out of it, so each case really sends its request, even after a case
    // that succeeded.
    EXPECT_EQ(file_->ListChildren(Path(L"F").c_str(), &Outcome::Keep, nullptr, &out, 0), c.want) << c.what;
    EXPECT_EQ(out.calls, c.want == S_OK ? 1 : 0) << c.what;
    // The refused cases consume their exchange too: the lengths are judged on the reply, after the
    // request has been made.
    EXPECT_EQ(script_.Remaining(), 0u) << c.what;
  }
}

TEST_F(CloudItems, AKeptListingResultOwnsItsRecords) {
  // The user data is the vector itself, so each successful call appends one result, and the index
  // in the vector is the order of the calls.
  struct Kept {
    static HRESULT Hold(void* self, iWQCloudRequestResult* result) {
      result->AddRef();
      static_cast<std::vector<WQComPtr<iWQCloudRequestResult>>*>(self)->emplace_back(result);
      return S_OK;
    }
  };
  const auto namesOf = [](iWQCloudRequestResult* result) {
    std::vector<std::wstring> names;
    uint32_t count = 0;
    WQCloudItem** items = nullptr;
    // GetItems hands out an array the caller has to release with its count.
    EXPECT_EQ(result->GetItems(&count, &items), S_OK);
    for (uint32_t i = 0; i < count; ++i) {
      names.emplace_back(items[i]->name);
    }
    // Freed only after the loop has copied each name into a wstring, because the name pointers
    // belong to these records.
    WQCLOUD_FreeItems(items, count);
    return names;
  };
  const auto page = [](const std::string& items) {
    return Reply("GET", Item(L"F") + L"/children" + kSelect, R"({"value":[)" + items + "]}");
  };
  // Three replies serve the four calls below, as the second listing is answered from the cache.
  script_.Expect(page(ItemJson("A", "a.txt") + "," + ItemJson("B", "b.txt")))
      .Expect(page(ItemJson("C", "c.txt")))
      .Expect(Reply("GET", Item(L"F") + L"/search(q='x')", R"({"value":[)" + ItemJson("S", "s.txt") + "]}"));
  std::vector<WQComPtr<iWQCloudRequestResult>> kept;
  ASSERT_EQ(file_->ListChildren(Path(L"F").c_str(), &Kept::Hold, nullptr, &kept, 0), S_OK);
  ASSERT_EQ(file_->ListChildren(Path(L"F").c_str(), &Kept::Hold, nullptr, &kept, 1), S_OK);  // the cache
  ASSERT_EQ(file_->ListChildren(Path(L"F").c_str(), &Kept::Hold, nullptr, &kept, 0), S_OK);  // replaces it
  ASSERT_EQ(file_->Search(Path(L"F").c_str(), L"x", &Kept::Hold, nullptr, &kept), S_OK);
  // Drops the folder's cache entry before any kept result is read, so a result that merely pointed
  // into the cache would show here.
  ASSERT_EQ(file_->ForgetCachedItem(Path(L"F").c_str()), S_OK);
  ASSERT_EQ(kept.size(), 4u);
  const std::vector<std::wstring> first{L"a.txt", L"b.txt"};
  EXPECT_EQ(namesOf(kept[0].Get()), first);
  EXPECT_EQ(namesOf(kept[1].Get()), first);
  // The second reading changed the cached list to c.txt, while the two results taken before it
  // still show the first reading.
  EXPECT_EQ(namesOf(kept[2].Get()), std::vector<std::wstring>{L"c.txt"});
  EXPECT_EQ(namesOf(kept[3].Get()), std::vector<std::wstring>{L"s.txt"});
  // Read twice, a result hands a fresh copy each time.
  EXPECT_EQ(namesOf(kept[0].Get()), first);
  // GetStatus names the kind of operation that made the result. It is read here long after the
  // call returned.
  EXPECT_EQ(kept[0]->GetStatus(), eWQCloud_ListChildren);
  EXPECT_EQ(kept[3]->GetStatus(), eWQCloud_Search);
}

TEST_F(CloudItems, AReplyAboveTheLimitIsABadReply) {
  // Read whole into a tree, a reply costs a multiple of its size: one above
  // the limit is refused before it is parsed, one at the limit is read.
  const std::string head = R"({"value":[)" + ItemJson("A", "a.txt") + "]";
  // The two sizes are the limit itself and one byte more, which pins the comparison exactly. The
  // size_t operand makes the addition happen in size_t.
  for (const size_t size : {static_cast<size_t>(wqweb::kMaxParsedReply), wqweb::kMaxParsedReply + size_t{1}}) {
    std::string page = head;
    // Pads with spaces to one byte short of the size, and the closing brace makes up the last
    // byte. Spaces between ']' and '}' are valid JSON, so both pages hold the same single item and
    // differ in length alone.
    page.resize(size - 1, ' ');
    page += "}";
    script_.Expect(Reply("GET", Item(L"F") + L"/children" + kSelect, page));
    Outcome out;
    const HRESULT hr = file_->ListChildren(Path(L"F").c_str(), &Outcome::Keep, nullptr, &out, 0);
    if (size <= wqweb::kMaxParsedReply) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(out.names, std::vector<std::wstring>{L"a.txt"});
    } else {
      EXPECT_EQ(hr, E_INVALID_DATA);
      EXPECT_EQ(out.calls, 0);
    }
  }
  // 16u << 20 is 16 MiB and 64u << 20 is 64 MiB. A limit moved outside that range stops the build,
  // and with it a test that would allocate pages of that size.
  static_assert(wqweb::kMaxParsedReply >= (16u << 20) && wqweb::kMaxParsedReply <= (64u << 20),
                "a limit in the tens of MiB");
}

TEST_F(CloudItems, OnlyWebUrlsFromRepliesAreFollowed) {
  // A next-page link or a copy monitor of another scheme is never requested.
  script_.Expect(Reply("GET", Item(L"F") + L"/children" + kSelect,
                       R"({"value":[)" + ItemJson("A", "a.txt") + R"(],"@odata.nextLink":"file:///etc/passwd"})"));
  // The first page is well formed and holds an item, but its link spoils the whole listing. The
  // null completion is allowed and plays no part in the result.
  EXPECT_EQ(file_->ListChildren(Path(L"F").c_str(), nullptr, nullptr, nullptr, 0), E_INVALID_DATA);
  // The server has accepted the copy with 202, so the error below is about following its progress
  // and not about the request itself.
  Exchange copy = Reply("POST", Item(L"S") + L"/copy", "", 202);
  copy.replyHeaders = {{L"Location", L"file:///var/run/monitor"}};
  // The digest is fetched ahead of the first write of a test and then reused, which is why later
  // writes in the same test script none.
  script_.Expect(Digest()).Expect(copy);
  EXPECT_EQ(file_->CopyItem(Path(L"S").c_str(), Path(L"T").c_str(), L"c.txt", 0, 0, nullptr, nullptr, nullptr),
            E_INVALID_DATA);
  // All scripted exchanges were used up, so each refusal came after its reply had been read and
  // not before the request.
  EXPECT_EQ(script_.Remaining(), 0u);
}

TEST_F(CloudItems, PagingEndsOnALinkAlreadySeenAndFollowsOnlyPathsOfTheSite) {
  const std::wstring first = Item(L"F") + L"/children" + kSelect;
  const std::string a = ItemJson("A", "a.txt");
  // Reads the folder with flag 0 so that no round is answered by the cache left from an earlier
  // one, and checks that each scripted page was fetched.
  auto list = [&](const std::string& next) {
    Outcome out;
    const HRESULT hr = file_->ListChildren(Path(L"F").c_str(), &Outcome::Keep, nullptr, &out, 0);
    EXPECT_EQ(script_.Remaining(), 0u) << next;
    return std::make_pair(hr, out.names);
  };
  // A page naming itself, and two pages naming each other.
  script_.Expect(Reply("GET", first, R"({"value":[)" + a + R"(],"@odata.nextLink":")" + webtest::Utf8(first) + "\"}"));
  EXPECT_EQ(list("self").first, E_INVALID_DATA);
  const std::wstring second = std::wstring(kCloudSite) + L"/next?p=2";
  // The second page links back to the first. Only a memory of all links followed so far catches
  // this, since no page here names itself.
  script_.Expect(Reply("GET", first, R"({"value":[)" + a + R"(],"@odata.nextLink":")" + webtest::Utf8(second) + "\"}"))
      .Expect(Reply("GET", second, R"({"value":[],"@odata.nextLink":")" + webtest::Utf8(first) + "\"}"));
  EXPECT_EQ(list("loop").first, E_INVALID_DATA);

  // An empty page that names a next one does not end the listing. A link
  // that starts with one '/' is a path on the site's host, as the server
  // writes it; a relative one goes after the site URL.
  struct Joined {
    const char* link;
    std::wstring url;
  };
  // The first link begins with '/' and already contains /sites/team, so it joins the host alone;
  // the second joins the full site URL. In "next?p=a:b" the colon comes after the '?', so it does
  // not mark a scheme and the link counts as relative.
  for (const Joined& j :
       {Joined{"/sites/team/_api/v2.0/drives/D/items/F/children?$skiptoken=2",
               L"https://contoso.example/sites/team/_api/v2.0/drives/D/items/F/children?$skiptoken=2"},
        Joined{"_api/v2.0/drives/D/items/F/children?$skiptoken=3",
               std::wstring(kCloudSite) + L"/_api/v2.0/drives/D/items/F/children?$skiptoken=3"},
        Joined{"next?p=a:b", std::wstring(kCloudSite) + L"/next?p=a:b"}}) {
    script_.Expect(Reply("GET", first, R"({"value":[],"@odata.nextLink":")" + std::string(j.link) + "\"}"))
        .Expect(Reply("GET", j.url, R"({"value":[)" + a + "]}"));
    const auto listed = list(j.link);
    EXPECT_EQ(listed.first, S_OK) << j.link;
    // The name comes from the second page only, as the first one was empty: an empty page with a
    // link is not the end.
    EXPECT_EQ(listed.second, std::vector<std::wstring>{L"a.txt"});
    // The followed link stays on the site's host, so the last request carries the site's token.
    EXPECT_EQ(script_.Sent().back().Header(L"Authorization"), L"Bearer tok");
  }

  // Forms that name no path of the site are not requested.
  for (const char* link : {"//attacker.example/p", "/\\\\attacker.example/p", "\\\\attacker.example/p",
                           "javascript:x", "evil:8443/p"}) {
    script_.Expect(Reply("GET", first, R"({"value":[)" + a + R"(],"@odata.nextLink":")" + link + "\"}"));
    EXPECT_EQ(list(link).first, E_INVALID_DATA) << link;
  }

  // Fresh links without end: the listing stops at the page bound.
  static_assert(wqcloud::CAPIMSSPV2::kMaxPages <= 5000, "a page bound in the low thousands");
  // The earlier rounds of this test have already sent requests, so the bound is checked as a
  // difference and not as a total.
  const size_t before = script_.Sent().size();
  // Page p links to number p + 1, so no link ever repeats and the check for links already seen
  // cannot end the listing; only the page bound can.
  for (uint32_t p = 0; p < wqcloud::CAPIMSSPV2::kMaxPages; ++p) {
    Exchange e = Reply("GET", L"", R"({"value":[],"@odata.nextLink":"https://contoso.example/sites/team/n?p=)" +
                                       std::to_string(p + 1) + "\"}");
    script_.Expect(e);
  }
  // The last page allowed still names a next one. The listing then fails as a whole and does not
  // return a shortened list as if it were complete.
  EXPECT_EQ(list("endless").first, E_INVALID_DATA);
  EXPECT_EQ(script_.Sent().size() - before, wqcloud::CAPIMSSPV2::kMaxPages);
}

TEST_F(CloudItems, ACopyMonitorPathIsAPathOfTheSite) {
  Exchange copy = Reply("POST", Item(L"S") + L"/copy", "", 202);
  // The server writes the path from its host's root.
  copy.replyHeaders = {{L"Location", L"/sites/team/_api/v2.0/monitor/1"}};
  script_.Expect(Digest()).Expect(copy).Expect(
      Reply("GET", L"https://contoso.example/sites/team/_api/v2.0/monitor/1", R"({"status":"completed"})"));
  EXPECT_EQ(file_->CopyItem(Path(L"S").c_str(), Path(L"T").c_str(), L"c.txt", 0, 0, nullptr, nullptr, nullptr), S_OK);
  // The same exchange is sent again with a Location that starts with two slashes, which names
  // another host and not a path of the site.
  copy.replyHeaders = {{L"Location", L"//attacker.example/monitor"}};
  // No monitor request is scripted, nor a digest, as the one fetched for the first copy still
  // serves.
  script_.Expect(copy);
  EXPECT_EQ(file_->CopyItem(Path(L"S").c_str(), Path(L"T").c_str(), L"c.txt", 0, 0, nullptr, nullptr, nullptr),
            E_INVALID_DATA);
}

TEST_F(CloudItems, SearchQuotesTheQueryAndReadsBriefItemsOverPages) {
  // The server sends a size, a web URL and a sharing mark, so the checks below show that search
  // leaves these fields out and not that they were absent.
  const std::string found = ItemJson("A", "a.txt", R"(,"size":42,"webUrl":"https://x/a","shared":{})");
  // The quote is doubled, as an OData string literal requires, and the space is percent-encoded,
  // while '&' stays: it's a&b becomes it''s%20a&b. The next link starts with /drives, and such a
  // path goes after the API base, not after the host's root.
  script_.Expect(Reply("GET", Item(L"F") + L"/search(q='it''s%20a&b')",
                       R"({"value":[)" + found + R"(],"@odata.nextLink":"/drives/D/items/F/search(q='x')?$skiptoken=2"})"))
      .Expect(Reply("GET", Item(L"F") + L"/search(q='x')?$skiptoken=2", R"({"value":[)" + ItemJson("B", "b") + "]}"));
  Outcome out;
  ASSERT_EQ(file_->Search(Path(L"F").c_str(), L"it's a&b", &Outcome::Keep, nullptr, &out), S_OK);
  EXPECT_EQ(out.kind, eWQCloud_Search);
  ASSERT_EQ(out.names, (std::vector<std::wstring>{L"a.txt", L"b"}));
  // The reply said 42: search results are brief items, and size, web URL and sharing mark keep
  // their empty values.
  EXPECT_EQ(out.items[0]->size, 0);
  EXPECT_TRUE(out.items[0]->webUrl == nullptr || out.items[0]->webUrl[0] == L'\0');
  EXPECT_EQ(out.items[0]->isShared, 0u);
  EXPECT_FALSE(script_.Sent()[0].HasHeader(L"Accept"));

  script_.Expect(Reply("GET", Item(L"F") + L"/search(q='none')", R"({"value":[]})"));
  Outcome none;
  ASSERT_EQ(file_->Search(Path(L"F").c_str(), L"none", &Outcome::Keep, nullptr, &none), S_OK);
  // Finding nothing is a success, reported through one call with an empty list.
  EXPECT_EQ(none.calls, 1);
  EXPECT_EQ(none.kind, eWQCloud_Search);
  EXPECT_TRUE(none.names.empty());
}

TEST_F(CloudItems, CreateFolderChecksTheNameFirstThenPostsAfterTheParentCheck) {
  // Characters with a meaning in a URL or path give one error. The words "items" and "root", which
  // are segments of the connector's own item paths, give another.
  struct Case {
    const wchar_t* name;
    HRESULT want;
  } refused[] = {
      {L"a#b", E_WQCLOUD_FORBIDDEN_CHARACTER}, {L"50%", E_WQCLOUD_FORBIDDEN_CHARACTER},
      {L"x/y", E_WQCLOUD_FORBIDDEN_CHARACTER}, {L"a:b", E_WQCLOUD_FORBIDDEN_CHARACTER},
      {L"items", E_INVALID_NAME},              {L"root", E_INVALID_NAME},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(file_->CreateFolder(Path(L"F").c_str(), c.name, 0, nullptr, nullptr, nullptr), c.want);
  }
  // All six names were refused locally, before even the parent was looked up.
  EXPECT_EQ(script_.Sent().size(), 0u);

  // ItemJson pastes the name into JSON as it stands, so this raw string has to bring its own
  // backslashes. Once parsed, the name is New "one" with plain quotes.
  Exchange post = Reply("POST", Item(L"F") + L"/children", ItemJson("N", R"(New \"one\")"), 201);
  post.check = [](const SentRequest& r) {
    // The quotes in the name must arrive escaped, or the body would not be valid JSON. The
    // conflict behaviour "fail" asks the server to refuse a name that is taken, which leads to the
    // 409 case below.
    EXPECT_EQ(r.body, R"({"name":"New \"one\"","folder":{},"@name.conflictBehavior":"fail"})");
    EXPECT_EQ(r.Header(L"Content-Type"), L"application/json");
    EXPECT_EQ(r.Header(L"X-RequestDigest"), L"0xD");
  };
  // The order is parent, digest, post: the digest is fetched only once the parent is known to
  // exist.
  script_.Expect(Reply("GET", Item(L"F"), ItemJson("F", "F"))).Expect(Digest()).Expect(post);
  Outcome out;
  ASSERT_EQ(file_->CreateFolder(Path(L"F").c_str(), L"New \"one\"", 0, &Outcome::Keep, nullptr, &out), S_OK);
  EXPECT_EQ(out.kind, eWQCloud_CreateFolder);
  EXPECT_EQ(out.names, std::vector<std::wstring>{L"New \"one\""});

  // A missing parent and a name the server already has.
  script_.Expect(Reply("GET", Item(L"F"), "", 404));
  EXPECT_EQ(file_->CreateFolder(Path(L"F").c_str(), L"x", 0, nullptr, nullptr, nullptr), E_NOTFOUND);
  // The digest of the first creation is reused, so only the parent check and the post remain.
  script_.Expect(Reply("GET", Item(L"F"), ItemJson("F", "F")))
      .Expect(Reply("POST", Item(L"F") + L"/children", R"({"error":{"code":"nameAlreadyExists"}})", 409));
  // The error code in the body decides here: the result is E_FILE_EXISTS and not the 0x80770409
  // that the bare status would give.
  EXPECT_EQ(file_->CreateFolder(Path(L"F").c_str(), L"x", 0, nullptr, nullptr, nullptr), E_FILE_EXISTS);
}

TEST_F(CloudItems, RenameAndDelete) {
  Exchange patch = Reply("PATCH", Item(L"I"), ItemJson("I", "b.txt"));
  patch.check = [](const SentRequest& r) { EXPECT_EQ(r.body, R"({"name":"b.txt"})"); };
  // A rename first checks that the item exists, then fetches the digest and sends a PATCH holding
  // nothing but the new name.
  script_.Expect(Reply("GET", Item(L"I"), "{}")).Expect(Digest()).Expect(patch);
  Outcome out;
  ASSERT_EQ(file_->RenameItem(Path(L"I").c_str(), L"b.txt", 0, &Outcome::Keep, nullptr, &out), S_OK);
  EXPECT_EQ(out.kind, eWQCloud_Rename);
  EXPECT_EQ(out.names, std::vector<std::wstring>{L"b.txt"});

  script_.Expect(Reply("GET", Item(L"I"), "", 404));
  // The missing item gives E_FILE_NOT_FOUND here, whereas ItemExists and a missing parent in
  // CreateFolder give E_NOTFOUND. Callers that compare codes depend on the difference.
  EXPECT_EQ(file_->RenameItem(Path(L"I").c_str(), L"c.txt", 0, nullptr, nullptr, nullptr), E_FILE_NOT_FOUND);
  // Nothing is scripted for this call: the '?' is found before the existence check is sent.
  EXPECT_EQ(file_->RenameItem(Path(L"I").c_str(), L"c?txt", 0, nullptr, nullptr, nullptr),
            E_WQCLOUD_FORBIDDEN_CHARACTER);

  // Deletion reports through a completion object as well.
  struct Target : CWQInternalComRootTpl<Target>, iWQCloudCompletionTarget {
    using Interfaces [[maybe_unused]] = WQInterfaces<Target>;
    // Passes the user data on to the same recorder the function completions use, so both ways of
    // reporting can be checked alike.
    HRESULT OnResult(void* data, iWQCloudRequestResult* result) override {
      return Outcome::Keep(data, result);
    }
  };
  Target target;
  // Deletion sends its DELETE at once, without an existence check. The digest comes from the
  // rename above.
  script_.Expect(Reply("DELETE", Item(L"I"), "", 204)).Expect(Reply("DELETE", Item(L"I"), "", 423));
  Outcome deleted;
  ASSERT_EQ(file_->DeleteItem(Path(L"I").c_str(), 0, nullptr, &target, &deleted), S_OK);
  EXPECT_EQ(deleted.calls, 1);
  EXPECT_EQ(deleted.kind, eWQCloud_Delete);
  EXPECT_EQ(file_->DeleteItem(Path(L"I").c_str(), 0, nullptr, &target, &deleted),
            static_cast<HRESULT>(0x80770423u));
  // The count is still 1 from the first deletion: the failed one returned its error and left the
  // completion object alone.
  EXPECT_EQ(deleted.calls, 1);
}

TEST_F(CloudItems, MoveOntoAnExistingNameReplacesOnlyWhenAsked) {
  // A move is a PATCH on the source that changes only its parent reference. The same body is
  // expected for the first try and for the repeat after a conflict.
  auto move = [](uint32_t status, const std::string& body) {
    Exchange e = Reply("PATCH", Item(L"S"), body, status);
    e.check = [](const SentRequest& r) { EXPECT_EQ(r.body, R"({"parentReference":{"driveId":"D","id":"T"}})"); };
    return e;
  };
  const std::string conflict = R"({"error":{"code":"nameAlreadyExists"}})";
  script_.Expect(Digest()).Expect(move(409, conflict));
  Outcome out;
  EXPECT_EQ(file_->MoveItem(Path(L"S").c_str(), Path(L"T").c_str(), 0, 0, &Outcome::Keep, nullptr, &out),
            E_FILE_EXISTS);
  // With the flag but nothing named to set aside: the same.
  script_.Expect(move(409, conflict));
  // The replace flag is set but the user data is null, so there is no record of an existing item
  // and the conflict stands.
  EXPECT_EQ(file_->MoveItem(Path(L"S").c_str(), Path(L"T").c_str(), 0, 1, &Outcome::Keep, nullptr, nullptr),
            E_FILE_EXISTS);
  EXPECT_EQ(out.calls, 0);

  // Replace: the existing item is renamed aside, the move is sent again,
  // and the set-aside item deleted.
  std::wstring asideName;
  Exchange aside = Reply("PATCH", Item(L"E"), ItemJson("E", "aside"));
  aside.check = [&](const SentRequest& r) {
    // rfind with position 0 can match only at the start, so this tests the prefix. The rest of the
    // temporary name is left open, as the connector makes it up.
    EXPECT_EQ(r.body.rfind(R"({"name":"~wq)", 0), 0u) << r.body;
    asideName = webtest::Wide(r.body);
  };
  // The move is tried first, and the existing item is touched only after the 409. It is deleted
  // last, when the repeated move has succeeded, so until then its content can still be brought
  // back.
  script_.Expect(move(409, conflict))
      .Expect(Reply("GET", Item(L"E"), "{}"))
      .Expect(aside)
      .Expect(move(200, ItemJson("S", "a.txt")))
      .Expect(Reply("DELETE", Item(L"E"), "", 204));
  // The record holds the existing item's path and its real name. The name is needed to undo the
  // renaming if the second move fails.
  WQCloudReplaceInfo existing{L"/drives/D/items/E", L"a.txt"};
  // The record is the user data; the completion reads it back.
  struct Data {
    WQCloudReplaceInfo info;
    Outcome outcome;
  } data{existing, {}};
  // The connector passes on the whole user data pointer, so this wrapper picks out the outcome
  // member. Handing it straight to Outcome::Keep would treat the replace record as an Outcome.
  auto keep = [](void* self, iWQCloudRequestResult* result) -> HRESULT {
    return Outcome::Keep(&static_cast<Data*>(self)->outcome, result);
  };
  ASSERT_EQ(file_->MoveItem(Path(L"S").c_str(), Path(L"T").c_str(), 0, 1, keep, nullptr, &data), S_OK);
  EXPECT_EQ(data.outcome.kind, eWQCloud_Move);
  EXPECT_EQ(data.outcome.names, std::vector<std::wstring>{L"a.txt"});
  EXPECT_FALSE(asideName.empty());
}

TEST_F(CloudItems, AFailedSecondMoveGivesTheSetAsideItemItsNameBack) {
  const std::string conflict = R"({"error":{"code":"nameAlreadyExists"}})";
  Exchange restore = Reply("PATCH", Item(L"E"), ItemJson("E", "a.txt"));
  restore.check = [](const SentRequest& r) { EXPECT_EQ(r.body, R"({"name":"a.txt"})"); };
  // The run goes: conflict, item set aside, second move refused with 500, then the old name
  // restored. The restoring rename has its own existence check, which is why E is read twice.
  script_.Expect(Digest())
      .Expect(Reply("PATCH", Item(L"S"), conflict, 409))
      .Expect(Reply("GET", Item(L"E"), "{}"))
      .Expect(Reply("PATCH", Item(L"E"), ItemJson("E", "aside")))
      .Expect(Reply("PATCH", Item(L"S"), "", 500))
      .Expect(Reply("GET", Item(L"E"), "{}"))
      .Expect(restore);
  WQCloudReplaceInfo existing{L"/drives/D/items/E", L"a.txt"};
  Outcome out;
  // The result is the 500 of the second move; the successful restoring does not hide it. The user
  // data is the bare record here, so no completion that expects an Outcome may be given.
  EXPECT_EQ(file_->MoveItem(Path(L"S").c_str(), Path(L"T").c_str(), 0, 1, nullptr, nullptr, &existing),
            static_cast<HRESULT>(0x80770500u));
}

TEST_F(CloudItems, ASetAsideWhoseReplyCannotBeReadIsUndone) {
  // The rename aside is made on the server, but its reply is no item: the
  // existing item gets its name back, for a move and for a copy alike.
  const std::string conflict = R"({"error":{"code":"nameAlreadyExists"}})";
  Exchange restore = Reply("PATCH", Item(L"E"), ItemJson("E", "a.txt"));
  restore.check = [](const SentRequest& r) { EXPECT_EQ(r.body, R"({"name":"a.txt"})"); };
  WQCloudReplaceInfo existing{L"/drives/D/items/E", L"a.txt"};
  // The first reply is not JSON at all, the second is JSON without an id. Both came with a success
  // status, so the item has been renamed on the server even though the reply is unusable.
  for (const char* reply : {"<html>proxy error</html>", R"({"name":"no id"})"}) {
    script_.Expect(Digest())
        .Expect(Reply("PATCH", Item(L"S"), conflict, 409))
        .Expect(Reply("GET", Item(L"E"), "{}"))
        .Expect(Reply("PATCH", Item(L"E"), reply))
        .Expect(Reply("GET", Item(L"E"), "{}"))
        .Expect(restore);
    // Only failure is required, not a certain code. What matters is the scripted restoring, which
    // the check for remaining exchanges confirms.
    EXPECT_TRUE(FAILED(file_->MoveItem(Path(L"S").c_str(), Path(L"T").c_str(), 0, 1, nullptr, nullptr, &existing)))
        << reply;
    EXPECT_EQ(script_.Remaining(), 0u) << reply;
    // A copy sets the existing item aside before posting, without trying for a conflict first as a
    // move does. No POST is scripted, so the copy must stop once the set-aside is undone.
    script_.Expect(Reply("GET", Item(L"E"), "{}"))
        .Expect(Reply("PATCH", Item(L"E"), reply))
        .Expect(Reply("GET", Item(L"E"), "{}"))
        .Expect(restore);
    EXPECT_TRUE(FAILED(
        file_->CopyItem(Path(L"S").c_str(), Path(L"T").c_str(), L"a.txt", 0, 1, nullptr, nullptr, &existing)))
        << reply;
    EXPECT_EQ(script_.Remaining(), 0u) << reply;
    webtest::Advance(3600);  // the next round fetches its own digest
  }
}

// The connector under test while a copy is polled.
wqcloud::CAPIMSSPV2* g_polled = nullptr;
// Counts the sleeps during which the other thread got through. The sleep hook receives nothing but
// the milliseconds, so the connector and this count have to be globals.
std::atomic<int> g_lockFreeWhileSleeping{0};

// Another thread must get the connector's lock while the copy wait sleeps.
void SleepAndProbeLock(uint32_t ms) {
  EXPECT_EQ(ms, wqcloud::CAPIMSSPV2::kCopyPollMs);
  // The promise is shared with the thread because the thread is detached: if the wait below times
  // out, this function returns while the thread may still be blocked, and the promise must outlive
  // it.
  auto done = std::make_shared<std::promise<HRESULT>>();
  std::future<HRESULT> answer = done->get_future();
  // Detached and not joined, so that a lock held during the sleep shows up as a missing count and
  // does not hang the test for good.
  std::thread([done] { done->set_value(g_polled->CheckAttached()); }).detach();
  // A hang guard only: the other thread needs no time beyond the lock.
  if (answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready && answer.get() == S_OK) {
    ++g_lockFreeWhileSleeping;
  }
}

TEST_F(CloudItems, CopyWaitsForTheMonitorWithoutHoldingTheLock) {
  // Both globals are set before the hook is installed, since the hook uses them from the first
  // sleep on.
  g_polled = conn_;
  g_lockFreeWhileSleeping = 0;
  conn_->SetSleep(&SleepAndProbeLock);
  Exchange copy = Reply("POST", Item(L"S") + L"/copy", "", 202);
  // The monitor lives on another host than the site, so polling it must not carry the site's
  // token, as the check on the polls requires.
  copy.replyHeaders = {{L"Location", L"https://monitor.example/m1"}};
  copy.check = [](const SentRequest& r) {
    EXPECT_EQ(r.body, R"({"parentReference":{"driveId":"D","id":"T"},"name":"c.txt"})");
    EXPECT_EQ(r.Header(L"Prefer"), L"respond-async");
    EXPECT_EQ(r.Header(L"X-RequestDigest"), L"0xD");
  };
  Exchange poll = Reply("GET", L"https://monitor.example/m1", R"({"status":"inProgress"})");
  poll.check = [](const SentRequest& r) { EXPECT_FALSE(r.HasHeader(L"Authorization")); };
  // Copies the poll together with its header check; only the body differs, so the last poll is
  // tested in the same way.
  Exchange done = poll;
  done.body = R"({"status":"completed","resourceId":"N"})";
  script_.Expect(Digest()).Expect(copy).Expect(poll).Expect(poll).Expect(done);
  Outcome out;
  ASSERT_EQ(file_->CopyItem(Path(L"S").c_str(), Path(L"T").c_str(), L"c.txt", 0, 0, &Outcome::Keep, nullptr, &out),
            S_OK);
  EXPECT_EQ(out.kind, eWQCloud_Copy);
  // The monitor named the new item N, yet the copy reports an empty list: the item is not fetched
  // for the caller.
  EXPECT_TRUE(out.names.empty());
  // Three polls and three sleeps, one for each poll, and in each of them the other thread obtained
  // the lock.
  EXPECT_EQ(g_lockFreeWhileSleeping.load(), 3);

  // Without a monitor the copy counts as done.
  script_.Expect(Reply("POST", Item(L"S") + L"/copy", "", 202));
  ASSERT_EQ(file_->CopyItem(Path(L"S").c_str(), Path(L"T").c_str(), L"d.txt", 0, 0, nullptr, nullptr, nullptr), S_OK);
  // Takes the probing hook off the connector and leaves one that returns at once.
  conn_->SetSleep([](uint32_t) {});
}

TEST_F(CloudItems, CopyFailuresFromTheMonitorAndItsBound) {
  // The first two codes have results of their own. An unlisted code and a failure without any
  // error object share one general result.
  struct Case {
    const char* reply;
    HRESULT want;
  } cases[] = {
      {R"({"status":"failed","error":{"code":"nameAlreadyExists"}})", E_FILE_EXISTS},
      {R"({"status":"failed","error":{"code":"itemNotFound"}})", E_NOTFOUND},
      {R"({"status":"failed","error":{"code":"quotaLimitReached"}})", static_cast<HRESULT>(0x807A0088u)},
      {R"({"status":"failed"})", static_cast<HRESULT>(0x807A0088u)},
  };
  bool first = true;
  for (const Case& c : cases) {
    // All rounds run on one connector, so the digest is scripted for the first copy only.
    if (first) {
      script_.Expect(Digest());
      first = false;
    }
    Exchange copy = Reply("POST", Item(L"S") + L"/copy", "", 202);
    copy.replyHeaders = {{L"Location", L"https://monitor.example/m2"}};
    // The copy request itself succeeds each time; the failure is found in the body of a monitor
    // reply that arrives as an ordinary success.
    script_.Expect(copy).Expect(Reply("GET", L"https://monitor.example/m2", c.reply));
    EXPECT_EQ(file_->CopyItem(Path(L"S").c_str(), Path(L"T").c_str(), L"c.txt", 0, 0, nullptr, nullptr, nullptr),
              c.want)
        << c.reply;
  }

  // A copy that never finishes is given up after the bounded polls.
  Exchange copy = Reply("POST", Item(L"S") + L"/copy", "", 202);
  copy.replyHeaders = {{L"Location", L"https://monitor.example/m3"}};
  script_.Expect(copy);
  // Exactly as many unfinished replies are scripted as polls are allowed, so the E_TIMEOUT below
  // has to come right after the last of them.
  for (uint32_t i = 0; i < wqcloud::CAPIMSSPV2::kCopyMaxPolls; ++i) {
    script_.Expect(Reply("GET", L"https://monitor.example/m3", R"({"status":"inProgress"})"));
  }
  EXPECT_EQ(file_->CopyItem(Path(L"S").c_str(), Path(L"T").c_str(), L"c.txt", 0, 0, nullptr, nullptr, nullptr),
            E_TIMEOUT);
}

TEST_F(CloudItems, AFailedReplacingCopyRenamesTheSetAsideItemBack) {
  Exchange copy = Reply("POST", Item(L"S") + L"/copy", "", 202);
  copy.replyHeaders = {{L"Location", L"https://monitor.example/m4"}};
  Exchange restore = Reply("PATCH", Item(L"E"), ItemJson("E", "old.txt"));
  restore.check = [](const SentRequest& r) { EXPECT_EQ(r.body, R"({"name":"old.txt"})"); };
  // The digest follows the existence check because the rename is the first write here. After the
  // failed copy, the old name is put back by another check and rename.
  script_.Expect(Reply("GET", Item(L"E"), "{}"))
      .Expect(Digest())
      .Expect(Reply("PATCH", Item(L"E"), ItemJson("E", "aside")))
      .Expect(copy)
      .Expect(Reply("GET", L"https://monitor.example/m4", R"({"status":"failed","error":{"code":"nameAlreadyExists"}})"))
      .Expect(Reply("GET", Item(L"E"), "{}"))
      .Expect(restore);
  WQCloudReplaceInfo existing{L"/drives/D/items/E", L"old.txt"};
  // The result is the copy's own error from the monitor, not that of the restoring rename. The
  // name to restore, old.txt, comes from the record passed as user data.
  EXPECT_EQ(file_->CopyItem(Path(L"S").c_str(), Path(L"T").c_str(), L"old.txt", 0, 1, nullptr, nullptr, &existing),
            E_FILE_EXISTS);

  // Succeeding, the set-aside item goes.
  script_.Expect(Reply("GET", Item(L"E"), "{}"))
      .Expect(Reply("PATCH", Item(L"E"), ItemJson("E", "aside")))
      .Expect(Reply("POST", Item(L"S") + L"/copy", "", 202))
      .Expect(Reply("DELETE", Item(L"E"), "", 204));
  // With no monitor to wait for, the copy counts as done at once, and only then is the set-aside
  // item deleted.
  EXPECT_EQ(file_->CopyItem(Path(L"S").c_str(), Path(L"T").c_str(), L"old.txt", 0, 1, nullptr, nullptr, &existing),
            S_OK);
}

TEST_F(CloudItems, CheckOutAndCheckInPostWithoutADigest) {
  Exchange out = Reply("POST", Item(L"I") + L"/checkout", "", 204);
  // Both calls are writes, yet no digest is fetched for them and none is sent. The body is an
  // empty JSON object, not an empty string.
  out.check = [](const SentRequest& r) {
    EXPECT_EQ(r.body, "{}");
    EXPECT_FALSE(r.HasHeader(L"X-RequestDigest"));
    EXPECT_EQ(r.Header(L"Content-Type"), L"application/json");
  };
  script_.Expect(out).Expect(Reply("POST", Item(L"I") + L"/checkin", R"({"error":{"code":"notCheckedOut"}})", 400));
  EXPECT_EQ(lock_->CheckOut(Path(L"I").c_str()), S_OK);
  // The code "notCheckedOut" has no result of its own here, so the status decides: 400 becomes
  // 0x80770400.
  EXPECT_EQ(lock_->CheckIn(Path(L"I").c_str()), static_cast<HRESULT>(0x80770400u));
}

TEST_F(CloudItems, PermissionsAreReadFromTheItem) {
  script_.Expect(Reply("GET", Item(L"I") + L"/permissions",
                       R"({"value":[{"id":"p1","roles":["write"],"grantedTo":{"user":{"displayName":"Ann","email":"ann@example.org"}}}]})"));
  WQCloudPermission** perms = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(file_->ListPermissions(Path(L"I").c_str(), &perms, &count), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(perms[0]->permissionId, L"p1");
  // The single role "write" is turned into the number 6.
  EXPECT_EQ(perms[0]->role, 6u);
  // The array belongs to the caller and is released together with its count, after the last look
  // at the permission's strings.
  WQCLOUD_FreePermissions(perms, count);
}

TEST_F(CloudItems, ItemUrlsAskTheServerOnlyForTheMissingHalf) {
  wchar_t *itemUrl = nullptr, *pathUrl = nullptr;
  // Without an output pointer there is nothing to find out, so the call succeeds and sends no
  // request.
  EXPECT_EQ(drive_->GetItemUrls(L"D", L"I", nullptr, nullptr, nullptr), S_OK);
  // With both the id and the path given, the two URLs are put together locally.
  ASSERT_EQ(drive_->GetItemUrls(L"D", L"I", L"/a/b", &itemUrl, &pathUrl), S_OK);
  EXPECT_EQ(webtest::Take(itemUrl), L"/drives/D/items/I");
  EXPECT_EQ(webtest::Take(pathUrl), L"/drives/D/root:/a/b");
  EXPECT_EQ(script_.Sent().size(), 0u);

  // A path alone: the default drive, then the item by path (encoded).
  ExpectDrive();
  // The request encodes the space as %20, while the path URL handed back below keeps it as a plain
  // space.
  script_.Expect(Reply("GET", CloudApi() + L"/drives/D/root:/a%20b", ItemJson("K", "a b")));
  ASSERT_EQ(drive_->GetItemUrls(nullptr, nullptr, L"/a b", &itemUrl, &pathUrl), S_OK);
  EXPECT_EQ(webtest::Take(itemUrl), L"/drives/D/items/K");
  EXPECT_EQ(webtest::Take(pathUrl), L"/drives/D/root:/a b");

  // An id alone, for its path URL.
  script_.Expect(Reply("GET", CloudApi() + L"/drives/D/items/I", ItemJson("I", "x.txt")));
  ASSERT_EQ(drive_->GetItemUrls(L"D", L"I", nullptr, nullptr, &pathUrl), S_OK);
  EXPECT_EQ(webtest::Take(pathUrl), L"/drives/D/root:/P/x.txt");

  // Neither: the root.
  script_.Expect(Reply("GET", CloudApi() + L"/drive/root", R"({"id":"R","name":"root","parentReference":{"driveId":"D"}})"));
  ASSERT_EQ(drive_->GetItemUrls(L"D", nullptr, nullptr, &itemUrl, &pathUrl), S_OK);
  EXPECT_EQ(webtest::Take(itemUrl), L"/drives/D/items/R");
  // The root's path URL ends with the colon; no slash follows it.
  EXPECT_EQ(webtest::Take(pathUrl), L"/drives/D/root:");

  script_.Expect(Reply("GET", CloudApi() + L"/drives/D/root:/none", R"({"error":{"code":"itemNotFound"}})", 404));
  // The item URL needs the id, which only the server can supply for a path, so a path that does
  // not exist fails the call.
  EXPECT_EQ(drive_->GetItemUrls(L"D", nullptr, L"/none", &itemUrl, nullptr), E_NOTFOUND);
}

TEST_F(CloudItems, ResolveUrlFetchesOnlyWhatThePathLacks) {
  wchar_t *driveId = nullptr, *itemId = nullptr, *path = nullptr;
  // Drive and path both stand in the URL itself and the item id is not asked for, so no request is
  // needed.
  ASSERT_EQ(drive_->ResolveUrl(L"/_api/v2.0/drives/D/root:/a/b", &driveId, nullptr, &path), S_OK);
  EXPECT_EQ(webtest::Take(driveId), L"D");
  EXPECT_EQ(webtest::Take(path), L"/a/b");
  EXPECT_EQ(script_.Sent().size(), 0u);
  script_.Expect(Reply("GET", CloudApi() + L"/drives/D/root:/a/b", ItemJson("AB", "b")));
  // Now only the id is asked for, and it takes one request by path to learn it.
  ASSERT_EQ(drive_->ResolveUrl(L"/_api/v2.0/drives/D/root:/a/b", nullptr, &itemId, nullptr), S_OK);
  EXPECT_EQ(webtest::Take(itemId), L"AB");
  // The URL has no drive part to take apart, so the call fails without asking the server.
  EXPECT_EQ(drive_->ResolveUrl(L"/sites/x/lists/y", &driveId, nullptr, nullptr), E_NOTFOUND);
}

// The host suffix is process-wide: each test that sets it puts it back.
struct SuffixScope {
  explicit SuffixScope(const wchar_t* suffix) { WQCLOUD_SetHostSuffix(suffix); }
  // Runs also when a failed ASSERT returns from the test early, so the suffix does not leak into
  // the next test.
  ~SuffixScope() { WQCLOUD_SetHostSuffix(nullptr); }
};

TEST_F(CloudItems, TenantNamesComeFromTheListIdsOnceAndAreKept) {
  // The tenant name is the part of the site's host before this suffix, with a trailing "-my"
  // removed: contoso-my.docs.example gives contoso.
  SuffixScope suffix(L".docs.example");
  script_.Expect(Reply("GET", CloudApi() + L"/drive/root/SharePointIds",
                       R"({"siteUrl":"https://contoso-my.docs.example/personal/ann","listId":"L"})"));
  wchar_t* name = nullptr;
  ASSERT_EQ(drive_->GetTenantName(&name), S_OK);
  EXPECT_EQ(webtest::Take(name), L"contoso");
  // Nothing is scripted for this second query, so the name must have been kept from the first.
  ASSERT_EQ(drive_->GetTenantName(&name), S_OK);
  EXPECT_EQ(webtest::Take(name), L"contoso");

  // The current user without a tenant id gets the drive's.
  script_.Expect(Reply("GET", std::wstring(kCloudSite) + L"/_api/Web/CurrentUser",
                       R"({"Id":7,"Title":"Ann","Email":"ann@example.org","LoginName":"i:0#.f|membership|ann@example.org"})"));
  ExpectDrive();
  // The user reply holds no tenant id, so the default drive and then its ids are read to supply
  // T-1.
  script_.Expect(Reply("GET", CloudApi() + L"/drive/SharePointIds",
                       R"({"tenantId":"T-1","siteUrl":"https://fabrikam.docs.example/sites/x"})"));
  WQCloudCurrentUser user{};
  ASSERT_EQ(drive_->GetCurrentUser(&user), S_OK);
  EXPECT_STREQ(user.tenantId, L"T-1");
  // The strings in the record belong to the caller and are released by this call, after the check
  // above has read them.
  WQCLOUD_ClearCurrentUser(&user);
  wchar_t *driveId = nullptr, *tenantId = nullptr;
  // Answered without a request from what the user query left behind. The name is now fabrikam,
  // taken from the later ids reply, and no longer contoso.
  ASSERT_EQ(drive_->GetDefaultDrive(&driveId, &tenantId, &name), S_OK);
  EXPECT_EQ(webtest::Take(driveId), L"D");
  EXPECT_EQ(webtest::Take(tenantId), L"T-1");
  EXPECT_EQ(webtest::Take(name), L"fabrikam");
}

TEST_F(CloudItems, AListIdsReplyWithoutTheSiteUrlFailsTheTenantQuery) {
  script_.Expect(Reply("GET", CloudApi() + L"/drive/root/SharePointIds", R"({"listId":"L"})"));
  wchar_t* name = nullptr;
  EXPECT_EQ(drive_->GetTenantName(&name), E_NOTFOUND);
  // On failure the output stays null, so a caller has nothing to free.
  EXPECT_EQ(name, nullptr);
  // An empty one names no tenant: success, nothing written.
  script_.Expect(Reply("GET", CloudApi() + L"/drive/root/SharePointIds", R"({"siteUrl":""})"));
  EXPECT_EQ(drive_->GetTenantName(&name), S_OK);
  // Success does not promise a name: callers have to test the pointer before using it.
  EXPECT_EQ(name, nullptr);
}

}  // namespace

}  // namespace cloud_items_test
