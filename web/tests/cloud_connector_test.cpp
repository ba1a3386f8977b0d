// The connector's request pipeline against the scripted request object:
// attaching, URL building, credentials per host, the form digest, response
// checks with the server error map, and the small request helpers.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "auth/text_util.h"
#include "cloud/connector.h"
#include "foundation/wqstring.h"
#include "support/scripted_request.h"
#include "support/web_env.h"
#include "web/wqcloudconn.h"
#include "web/wqwebstore.h"

namespace cloud_connector_test {

namespace {

using webtest::Exchange;
using webtest::Script;
using webtest::SentRequest;
using wqcloud::CAPIMSSPV2;

// The expected URLs are built by appending "/_api/..." to this text, so it must keep its https
// scheme and have no trailing slash.
const wchar_t* kSite = L"https://contoso.example/sites/team";
// FakeAuth::GetId hands this out. It is non-zero, so a GUID that was never filled in cannot
// compare equal to it.
const GUID kAuthId = {0xA1B2C3D4, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Takes over a string returned through an out parameter and frees it, so the caller's pointer must
// not be used afterwards. A null becomes the text "(null)", which lets a comparison fail with a
// readable message instead of building a wstring from null.
std::wstring Take(wchar_t* s) {
  std::wstring out = s != nullptr ? s : L"(null)";
  free(s);
  return out;
}

// A web-auth object that signs with a fixed bearer token; with oauth set it
// also offers the OAuth2 interface, whose token renewal answers renewResult.
class FakeAuth : public CWQInternalComRootTpl<FakeAuth>, public virtual iWQWebAuthOAuth2 {
 public:
  using Interfaces = WQInterfaces<FakeAuth, iWQWebAuth, iWQWebAuthOAuth2>;
  // The Interfaces list names iWQWebAuthOAuth2 unconditionally, so withholding it has to happen
  // here, before the base class looks the id up. The flag is read on each query, which lets a test
  // switch the ability off on an object that is already attached.
  HRESULT InternalQueryInterface(REFIID iid, void** out) override {
    if (!oauth && WQIID_Equal(iid, iWQWebAuthOAuth2::kIid)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return CWQInternalComRootTpl<FakeAuth>::InternalQueryInterface(iid, out);
  }
  HRESULT Load(REFGUID) override { return E_NOTIMPL; }
  // The type stays OAuth2 even when oauth is false. The interface query is then the only sign that
  // renewal is not available.
  HRESULT GetAuthType(int32_t* type) override {
    *type = eWQWebAuth_OAuth2;
    return S_OK;
  }
  // The scripted request records its headers, so the presence of this one tells a test whether the
  // pipeline asked for the request to be signed.
  HRESULT AuthorizeRequest(iWQHttpRequest* request, const wchar_t*) override {
    return request->AddHeader(L"Authorization", L"Bearer tok");
  }
  HRESULT CheckResponse(iWQHttpRequest*, int32_t*, int32_t*) override { return S_OK; }
  HRESULT Refresh() override { return S_OK; }
  HRESULT GetId(GUID* id) override {
    *id = kAuthId;
    return S_OK;
  }
  HRESULT SaveConfig() override { return S_OK; }
  HRESULT GetSaveAccess(int32_t*) override { return S_OK; }
  HRESULT SetSaveAccess(int32_t) override { return S_OK; }
  HRESULT Configure(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, WQBstr, uint64_t,
                    WQBstr, const wchar_t*, const wchar_t*, int32_t, WQWEB_SignInCallback) override {
    return S_OK;
  }
  HRESULT SetSignInCallback(WQWEB_SignInCallback) override { return S_OK; }
  HRESULT ConfigureClient(const wchar_t*, const wchar_t*, const wchar_t*, int32_t) override { return S_OK; }
  HRESULT SetClientInfo(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, int32_t) override {
    return S_OK;
  }
  HRESULT SetFlags(uint32_t) override { return S_OK; }
  // Counts the calls, failed ones included, so a test can tell a renewal that failed from one that
  // was never tried.
  HRESULT EnsureToken() override {
    ++renewals;
    return renewResult;
  }
  HRESULT GetTokens(WQBstr*, uint64_t*, WQBstr*) override { return E_NOTIMPL; }
  HRESULT GetServerUrl(wchar_t**) override { return E_NOTIMPL; }
  HRESULT GetUserAgent(wchar_t**) override { return E_NOTIMPL; }

  // Cleared by a test to make the OAuth2 interface query fail with E_NOINTERFACE.
  bool oauth = true;
  // Returned unchanged by EnsureToken, so setting a failure here makes the next renewal fail.
  HRESULT renewResult = S_OK;
  int renewals = 0;
};

// Describes one expected GET with its reply. Reply headers, transport failure and the check
// callback keep the defaults of Exchange, and callers that need them set them on the returned
// object.
Exchange Get(const std::wstring& url, const std::string& body, uint32_t status = 200) {
  Exchange e;
  e.method = "GET";
  e.url = url;
  e.body = body;
  e.status = status;
  return e;
}

// A completion object that copies the items it is handed.
struct Target : CWQInternalComRootTpl<Target>, iWQCloudCompletionTarget {
  using Interfaces = WQInterfaces<Target>;
  // The data pointer is cast without a check, so whoever reports to this object must pass a
  // WQCloudItemsOut. The copied items then belong to that caller, who releases them with
  // WQCLOUD_FreeItems.
  HRESULT OnResult(void* data, iWQCloudRequestResult* result) override {
    kind = result->GetStatus();
    return WQCLOUD_OnItemsResult(static_cast<WQCloudItemsOut*>(data), result);
  }
  int32_t kind = 0;
};

// Gives each test a connector already attached to kSite with a FakeAuth and a scripted request.
// Tests queue the expected exchanges in script_ and then call either the public interfaces on
// drive_ or the implementation class through conn_.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed clock makes the digest expiry depend only on the webtest::Advance calls in a test.
    webtest::SetNow(1700000000);
    ASSERT_EQ(FakeAuth::CreateInstance(iWQWebAuth::kIid, reinterpret_cast<void**>(auth_.Put())), S_OK);
    ASSERT_EQ(WQWEB_CreateHttpRequest(request_.Put()), S_OK);
    ASSERT_EQ(WQCLOUD_CreateConnector(drive_.Put()), S_OK);
    WQCloudAttachInfo info{auth_.Get(), request_.Get(), kSite};
    ASSERT_EQ(drive_->Attach(&info), S_OK);
    // Asking for WQIID_NULL yields the address of the implementation object itself. It comes back
    // as void*, so the cast must name exactly that class; a cast to one of its bases could give a
    // wrong address.
    void* self = nullptr;
    ASSERT_EQ(drive_->QueryInterface(WQIID_NULL, &self), S_OK);
    conn_ = static_cast<CAPIMSSPV2*>(self);
    drive_->Release();  // the zero id handed out a reference too
  }
  // Reaches the concrete FakeAuth behind the interface pointer. The query added a reference that
  // is given back at once, so the result is borrowed and lives only as long as auth_ is held.
  FakeAuth* Auth() {
    void* self = nullptr;
    auth_->QueryInterface(WQIID_NULL, &self);
    auth_->Release();
    return static_cast<FakeAuth*>(self);
  }
  // Sends a GET through the pipeline and checks the response.
  HRESULT SendAndCheck(const std::wstring& url) {
    // Preparation and sending must name the same URL, because preparation decides from it which
    // headers to attach. When preparation fails nothing is sent, and an exchange queued for the
    // call stays in the script.
    HRESULT hr = conn_->PrepareCloudRequest(nullptr, url.c_str());
    return FAILED(hr) ? hr : conn_->CheckCloudResponse(conn_->Request()->Get(url.c_str(), nullptr, nullptr));
  }
  // Returns "(null)" when no URL was produced, so a test that expects a failure reads the code
  // through hr. The drive and item ids are not asked for here.
  std::wstring Build(const wchar_t* path, int asIs, HRESULT* hr = nullptr) {
    wchar_t* url = nullptr;
    HRESULT r = conn_->BuildRequestUrl(path, asIs, &url, nullptr, nullptr);
    if (hr != nullptr) {
      *hr = r;
    }
    return Take(url);
  }

  // Members are destroyed in reverse order of declaration. Keeping the environment and the script
  // first means they outlive the connector, request and web-auth pointers below.
  webtest::WebEnv env_;
  Script script_;
  WQComPtr<iWQWebAuth> auth_;
  WQComPtr<iWQHttpRequest> request_;
  WQComPtr<iWQCloudDrive> drive_;
  // Borrowed from drive_ without a reference of its own, so it is valid only while drive_ holds
  // the connector.
  CAPIMSSPV2* conn_ = nullptr;
};

// Builds its objects by hand instead of using the fixture, since it needs a connector that has not
// been attached yet.
TEST(CloudConnectorAttach, PartsAreTakenOnceAndOnlyAllThreeAttach) {
  webtest::WebEnv env;
  Script script;
  WQComPtr<iWQWebAuth> auth, other;
  WQComPtr<iWQHttpRequest> request;
  ASSERT_EQ(FakeAuth::CreateInstance(iWQWebAuth::kIid, reinterpret_cast<void**>(auth.Put())), S_OK);
  ASSERT_EQ(FakeAuth::CreateInstance(iWQWebAuth::kIid, reinterpret_cast<void**>(other.Put())), S_OK);
  ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
  WQComPtr<iWQCloudDrive> drive;
  ASSERT_EQ(WQCLOUD_CreateConnector(drive.Put()), S_OK);
  EXPECT_EQ(WQCLOUD_CreateConnector(nullptr), E_INVALIDARG);
  void* self = nullptr;
  ASSERT_EQ(drive->QueryInterface(WQIID_NULL, &self), S_OK);
  auto* conn = static_cast<CAPIMSSPV2*>(self);
  drive->Release();

  // Before attaching, these entry points report E_NOT_INITIALIZED without sending anything; no
  // exchange is scripted here.
  EXPECT_EQ(conn->CheckAttached(), E_NOT_INITIALIZED);
  EXPECT_EQ(drive->RefreshFormDigest(), E_NOT_INITIALIZED);
  EXPECT_EQ(conn->ForgetCachedItem(L"/x"), E_NOT_INITIALIZED);
  WQCloudCurrentUser user{};
  EXPECT_EQ(drive->GetCurrentUser(&user), E_NOT_INITIALIZED);
  // A null description is accepted and changes nothing, so the connector is still waiting for its
  // parts afterwards.
  EXPECT_EQ(drive->Attach(nullptr), S_OK);
  // Attaching may happen in steps. This call supplies only the web-auth object and succeeds, yet
  // CheckAttached goes on failing until the request and the site URL have arrived as well.
  WQCloudAttachInfo first{auth.Get(), nullptr, nullptr};
  ASSERT_EQ(drive->Attach(&first), S_OK);
  EXPECT_EQ(conn->CheckAttached(), E_NOT_INITIALIZED);
  // Supplies the two parts still missing, which completes the attachment.
  WQCloudAttachInfo second{other.Get(), request.Get(), kSite};
  ASSERT_EQ(drive->Attach(&second), S_OK);
  EXPECT_EQ(conn->CheckAttached(), S_OK);
  // A part that is already set is not replaced: the call succeeds, but the site URL remains kSite.
  WQCloudAttachInfo third{nullptr, nullptr, L"https://elsewhere.example"};
  ASSERT_EQ(drive->Attach(&third), S_OK);
  EXPECT_EQ(conn->SiteUrl(), kSite);

  // The first web-auth object stays: its id goes into results.
  GUID seen{};
  // The lambda captures nothing, so it converts to a plain function pointer. Its only way to pass
  // the id out is the data pointer, which ReportResult hands through as &seen.
  auto completion = [](void* data, iWQCloudRequestResult* result) -> HRESULT {
    return result->GetWebAuthId(static_cast<GUID*>(data));
  };
  ASSERT_EQ(conn->ReportResult(completion, nullptr, &seen, 4, nullptr, 0, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(memcmp(&seen, &kAuthId, sizeof seen), 0);
  EXPECT_EQ(conn->SetDownloadFolder(L"/tmp/dl"), S_OK);
  EXPECT_EQ(conn->DownloadFolder(), L"/tmp/dl");
  // Null is a valid argument here and clears the folder to an empty string.
  EXPECT_EQ(conn->SetDownloadFolder(nullptr), S_OK);
  EXPECT_EQ(conn->DownloadFolder(), L"");
}

TEST_F(ConnectorTest, RequestUrlsForEveryKindOfPath) {
  const std::wstring api = std::wstring(kSite) + L"/_api/v2.0";
  // Paths used as they stand: no request.
  EXPECT_EQ(Build(L"/drive/root:/a/b:", 0), api + L"/drive/root:/a/b");
  // With the flag at 0, an absolute URL on another host comes back unchanged, query included. In
  // the case above it, the site and API prefix are put in front and the trailing colon is dropped.
  EXPECT_EQ(Build(L"https://other.example/x?y", 0), L"https://other.example/x?y");
  // The path already begins with the API prefix, so only the site goes in front; "/_api/v2.0" must
  // not appear twice.
  EXPECT_EQ(Build(L"/_api/v2.0/drives/D/items/I", 0), api + L"/drives/D/items/I");
  EXPECT_EQ(Build(L"/_api/contextinfo", 1), std::wstring(kSite) + L"/_api/contextinfo");
  // An absolute URL with the site's host in capitals keeps the caller's spelling; it is neither
  // lowered nor prefixed a second time.
  EXPECT_EQ(Build((std::wstring(L"HTTPS://CONTOSO.example/sites/team") + L"/_api/x").c_str(), 1),
            L"HTTPS://CONTOSO.example/sites/team/_api/x");
  // None of the paths above may cost a round trip. This has to be checked before the first
  // exchange is scripted below.
  ASSERT_EQ(script_.Sent().size(), 0u);

  // The root: its item, then the default drive; both cached afterwards.
  script_.Expect(Get(api + L"/drive/root",
                     R"({"id":"R","name":"root","parentReference":{"driveId":"D","driveType":"business"}})"))
      .Expect(Get(api + L"/drive", R"({"id":"D"})"));
  // The two replies supply item id R and drive id D, which together form the id URL. The second
  // call has no exchange left to use, so it passes only if both values were kept.
  EXPECT_EQ(Build(L"", 0), api + L"/drives/D/items/R");
  EXPECT_EQ(Build(L"/", 0), api + L"/drives/D/items/R");

  // A relative path is resolved through the server, its parts encoded.
  script_.Expect(Get(api + L"/drives/D/root:/Docs/a%20b%231%25.txt",
                     R"({"id":"I7","name":"a b#1%.txt","parentReference":{"driveId":"D","path":"/drive/root:/Docs"}})"));
  // Encoding works on each path part: in "a b#1%.txt" the space becomes %20, '#' becomes %23 and
  // '%' becomes %25, while the slashes between parts stay. The three results are separate
  // allocations, each released by its own Take.
  wchar_t *url = nullptr, *driveId = nullptr, *itemId = nullptr;
  ASSERT_EQ(conn_->BuildRequestUrl(L"/Docs/a b#1%.txt", 0, &url, &driveId, &itemId), S_OK);
  EXPECT_EQ(Take(url), api + L"/drives/D/items/I7");
  EXPECT_EQ(Take(driveId), L"D");
  EXPECT_EQ(Take(itemId), L"I7");

  // A by-path drive URL is turned into its id form.
  script_.Expect(Get(api + L"/drives/E/root:/x", R"({"id":"X1","name":"x","parentReference":{"driveId":"E",
      "path":"/drives/E/root:"}})"));
  // The drive named in the URL is used rather than the default drive D, and the id X1 from the
  // reply replaces "root:/x".
  EXPECT_EQ(Build(L"/_api/v2.0/drives/E/root:/x", 0), api + L"/drives/E/items/X1");

  // Not found on the server: E_NOTFOUND for a relative path.
  script_.Expect(Get(api + L"/drives/D/root:/missing", R"({"error":{"code":"itemNotFound"}})", 404));
  HRESULT hr = S_OK;
  // The missing leading slash is supplied, so "missing" is looked up as "/drives/D/root:/missing".
  Build(L"missing", 0, &hr);
  EXPECT_EQ(hr, E_NOTFOUND);
}

TEST_F(ConnectorTest, ServerIdsAndLiteralsStayOnePathSegment) {
  const std::wstring api = std::wstring(kSite) + L"/_api/v2.0";
  // Ids with characters that would end a segment or begin a query: the
  // root's URL still names the root.
  script_.Expect(Get(api + L"/drive/root",
                     R"({"id":"R/..?x#1","name":"root","parentReference":{"driveId":"D","driveType":"business"}})"))
      .Expect(Get(api + L"/drive", R"({"id":"b!D:1/2"})"));
  // Each id is encoded as one whole segment: ':' becomes %3a, '/' becomes %2f, '?' becomes %3f and
  // '#' becomes %23, while '!' and '.' stay. The drive id is the one from the /drive reply,
  // "b!D:1/2", not the "D" in the item's parentReference.
  EXPECT_EQ(Build(L"", 0), api + L"/drives/b!D%3a1%2f2/items/R%2f..%3fx%231");
  script_.Expect(Get(api + L"/drives/b!D%3a1%2f2/root:/Docs",
                     R"({"id":"I/7","name":"Docs","parentReference":{"driveId":"D","path":"/drive/root:"}})"));
  // The reply's parentReference says "D", but the URL keeps the drive that was asked, and the item
  // id "I/7" turns into I%2f7.
  EXPECT_EQ(Build(L"/Docs", 0), api + L"/drives/b!D%3a1%2f2/items/I%2f7");

  // A '/' in an OData literal stays inside the literal.
  script_.ExpectPost(std::wstring(kSite) + L"/_api/contextinfo",
                     R"({"FormDigestValue":"0xD","FormDigestTimeoutSeconds":600})");
  Exchange unshare;
  unshare.method = "POST";
  // List id "L/../1" becomes L%2f..%2f1 and item id "7?#" becomes 7%3f%23, so neither adds a
  // segment nor starts a query inside the parentheses.
  unshare.url = std::wstring(kSite) + L"/_api/Web/Lists('L%2f..%2f1')/GetItemById('7%3f%23')/UnshareLink";
  script_.Expect(unshare);
  EXPECT_EQ(conn_->UnshareLinkRequest(2, L"s", kSite, L"L/../1", L"7?#"), S_OK);
}

TEST_F(ConnectorTest, DefaultDriveMissingAndPathHelpers) {
  const std::wstring api = std::wstring(kSite) + L"/_api/v2.0";
  script_.Expect(Get(api + L"/drive", "", 404));
  wchar_t* out = nullptr;
  // A 404 for /drive gets a code of its own here instead of the plain status code, and the out
  // pointer is left null.
  EXPECT_EQ(conn_->ExpandDriveUrl(L"https://h/_api/v2.0/drive/items/x", &out), E_WQCLOUD_NO_DEFAULT_DRIVE);
  EXPECT_EQ(out, nullptr);
  // The failed lookup was not remembered, so the next expansion asks the server for the default
  // drive again.
  script_.Expect(Get(api + L"/drive", R"({"id":"b!Z"})"));
  // Only the "/drive" segment is replaced, by "/drives/" and the id. The host comes from the given
  // URL, while the lookup itself goes to the attached site.
  ASSERT_EQ(conn_->ExpandDriveUrl(L"https://h/_api/v2.0/drive/root:/a/b", &out), S_OK);
  EXPECT_EQ(Take(out), L"https://h/_api/v2.0/drives/b!Z/root:/a/b");
  // "/drives/q" already names a drive, so it comes back as a copy and no request is made.
  ASSERT_EQ(conn_->ExpandDriveUrl(L"https://h/_api/v2.0/drives/q", &out), S_OK);
  EXPECT_EQ(Take(out), L"https://h/_api/v2.0/drives/q");

  // ResolveUrl splits a by-path URL without asking the server.
  wchar_t *driveId = nullptr, *path = nullptr;
  // Out parameters that are not wanted may be null. Here the drive id is "E" and the path is what
  // follows "root:", that is "/a/b".
  ASSERT_EQ(drive_->ResolveUrl(L"/drives/E/root:/a/b", &driveId, nullptr, &path), S_OK);
  EXPECT_EQ(Take(driveId), L"E");
  EXPECT_EQ(Take(path), L"/a/b");
  // A URL that ends at the root has no path of its own and is reported as "/" rather than as an
  // empty string.
  ASSERT_EQ(drive_->ResolveUrl(L"/drives/E/root", nullptr, nullptr, &path), S_OK);
  EXPECT_EQ(Take(path), L"/");
  EXPECT_EQ(drive_->ResolveUrl(L"/sites/x/y", &driveId, nullptr, nullptr), E_NOTFOUND);

  // The refused characters tried here are '#', '%', ':' and the backslash. Spaces and accented
  // letters pass, and a null name is an argument error rather than a forbidden character.
  struct Case {
    const wchar_t* name;
    HRESULT hr;
  } names[] = {{L"report.docx", S_OK},         {L"a#b", E_WQCLOUD_FORBIDDEN_CHARACTER},
               {L"100%", E_WQCLOUD_FORBIDDEN_CHARACTER}, {L"x:y", E_WQCLOUD_FORBIDDEN_CHARACTER},
               {L"a\\b", E_WQCLOUD_FORBIDDEN_CHARACTER}, {L"caf\u00e9 \u00e0", S_OK},
               {nullptr, E_INVALIDARG}};
  for (const Case& c : names) {
    EXPECT_EQ(CAPIMSSPV2::CheckItemName(c.name), c.hr);
  }
  // The result is an allocated copy in either case. The colon is added only when the last segment
  // is exactly "root", compared without regard to case, so "rooted" is left as it is.
  ASSERT_EQ(WQCLOUD_HasRootSuffix(L"/drives/D/ROOT", &out), S_OK);
  EXPECT_EQ(Take(out), L"/drives/D/ROOT:");
  ASSERT_EQ(WQCLOUD_HasRootSuffix(L"/drives/D/rooted", &out), S_OK);
  EXPECT_EQ(Take(out), L"/drives/D/rooted");
  // Only one trailing colon is removed, so "a::" gives "a:".
  ASSERT_EQ(WQCLOUD_StripColon(L"a::", &out), S_OK);
  EXPECT_EQ(Take(out), L"a:");
}

TEST_F(ConnectorTest, CredentialsGoOnlyToTheSitesOwnHostOverHttps) {
  // A URL is signed only when its scheme is https, its host equals the site's host ignoring case,
  // and its port is 443, written out or implied. The site's name appearing in a longer host, in
  // user info, in a query or in a fragment does not count.
  struct Case {
    const wchar_t* url;
    bool signed_;
  } cases[] = {
      {L"https://contoso.example/sites/team/_api/v2.0/drive", true},
      {L"https://CONTOSO.example:443/other", true},
      {L"http://contoso.example/sites/team/_api/v2.0/drive", false},
      {L"https://contoso.example.evil.example/x", false},
      {L"https://cdn.example/download?token=1", false},
      {L"https://attacker.example?@contoso.example/sites/team", false},
      {L"https://attacker.example#@contoso.example/sites/team", false},
      {L"https://contoso.example@attacker.example/sites/team", false},
      {L"https://contoso.example\\@attacker.example/sites/team", false},
      {L"https://contoso.example:8443/sites/team", false},
      {L"https://contoso.example:444/sites/team", false},
  };
  for (const Case& c : cases) {
    Exchange e = Get(c.url, "{}");
    // The reference to c is still valid when the callback runs, because the exchange is used up by
    // SendAndCheck in the same pass of the loop.
    e.check = [&](const SentRequest& r) {
      EXPECT_EQ(r.HasHeader(L"Authorization"), c.signed_) << std::string(r.url.begin(), r.url.end());
    };
    script_.Expect(e);
    // A URL that gets no credentials is still sent and its reply accepted; only the header is left
    // out.
    EXPECT_EQ(SendAndCheck(c.url), S_OK);
  }
}

TEST_F(ConnectorTest, FormDigestGoesOnlyWithTheToken) {
  const std::wstring context = std::wstring(kSite) + L"/_api/contextinfo";
  // One digest reply is scripted for all five uploads: the first one, which goes to the site
  // itself, uses it up.
  script_.ExpectPost(context, R"({"FormDigestValue":"0xD","FormDigestTimeoutSeconds":600})");
  struct Case {
    const wchar_t* url;
    bool own;
  } cases[] = {
      {L"https://contoso.example/sites/team/_api/v2.0/drives/D/items/I", true},
      {L"https://upload.example/session/1?token=2", false},
      {L"https://contoso.example:8443/sites/team/upload", false},
      {L"https://upload.example?@contoso.example/sites/team", false},
      {L"http://contoso.example/sites/team/upload", false},
  };
  for (const Case& c : cases) {
    Exchange e;
    e.method = "PUT";
    e.url = c.url;
    e.check = [&](const SentRequest& r) {
      EXPECT_EQ(r.HasHeader(L"X-RequestDigest"), c.own) << std::string(r.url.begin(), r.url.end());
      EXPECT_EQ(r.HasHeader(L"Authorization"), c.own) << std::string(r.url.begin(), r.url.end());
    };
    script_.Expect(e);
    // kRequired does not override the host rule. For the four URLs outside the site's origin,
    // preparation succeeds and both headers are simply missing.
    ASSERT_EQ(conn_->PrepareCloudRequest(nullptr, c.url, CAPIMSSPV2::FormDigest::kRequired), S_OK);
    EXPECT_EQ(conn_->CheckCloudResponse(conn_->Request()->Put(c.url, "x", 1, 0, 0)), S_OK);
  }
}

TEST_F(ConnectorTest, ARefusedDigestLeavesNoPreparedRequestBehind) {
  const std::wstring context = std::wstring(kSite) + L"/_api/contextinfo";
  // Answers the digest request that comes before the deletion. No exchange is scripted for the
  // DELETE itself, as it must not be sent.
  script_.ExpectPost(context, R"({"error":{"code":"accessDenied"}})", 403);
  WQComPtr<iWQCloudFile> file;
  ASSERT_EQ(drive_.As(&file), S_OK);
  EXPECT_EQ(file->DeleteItem(L"/drives/D/items/I", 0, nullptr, nullptr, nullptr), static_cast<HRESULT>(0x80770403u));
  // Nothing was prepared for the deletion, so nothing of it can follow the
  // next request, wherever it goes.
  EXPECT_EQ(script_.Abandoned(), 0u);
  const std::wstring elsewhere = L"https://cdn.example/file";
  Exchange e = Get(elsewhere, "x");
  // The message reads headers[0] only when the expectation fails, which means the list is not
  // empty, so an empty list is never indexed.
  e.check = [](const SentRequest& r) { EXPECT_TRUE(r.headers.empty()) << webtest::Utf8(r.headers[0].first); };
  script_.Expect(e);
  EXPECT_EQ(SendAndCheck(elsewhere), S_OK);
}

TEST_F(ConnectorTest, TheStoresCheckHoldsTheDigestRequestToItsTimeOut) {
  // The store sets its time-out on the connection's request object; the
  // digest request of the check goes through that object too.
  const std::wstring api = std::wstring(kSite) + L"/_api/v2.0";
  WQComPtr<iWQWebMetadataStorageBase> store;
  ASSERT_EQ(WQWEB_CreateWebMetadataStorage(store.Put()), S_OK);
  WQComPtr<iWQCloudFile> file;
  ASSERT_EQ(drive_.As(&file), S_OK);
  // The store gets the same request object that the connector was attached with. That sharing is
  // what carries the store's time-out over to requests the connector sends.
  ASSERT_EQ(store->Init(file.Get(), request_.Get(), (api + L"/drives/D/items/F").c_str(), kSite), S_OK);
  Exchange digest;
  digest.method = "POST";
  digest.url = std::wstring(kSite) + L"/_api/contextinfo";
  digest.body = R"({"FormDigestValue":"0xD","FormDigestTimeoutSeconds":600})";
  // The recorded time-out must be 12000 ms at the moment the digest request goes out, a different
  // number from the 5000 given to Connect below.
  digest.check = [](const SentRequest& r) { EXPECT_EQ(r.timeoutMs, 12000u); };
  Exchange probe = Get(api + L"/drives/D/items/R", "");
  // Get is used only to fill in the URL and an empty body; the exchange expected is a HEAD.
  probe.method = "HEAD";
  // The order is fixed by what each step needs: the root item and the default drive give the ids R
  // and D for the probe's URL, and the digest must be there before the probe that follows it.
  script_.Expect(Get(api + L"/drive/root",
                     R"({"id":"R","name":"root","parentReference":{"driveId":"D","driveType":"business"}})"))
      .Expect(Get(api + L"/drive", R"({"id":"D"})"))
      .Expect(digest)
      .Expect(probe);
  // Starts as a failure, so the S_OK expected below must have been written by Connect. The return
  // value is a separate answer, and 1 is the one expected here.
  HRESULT code = E_FAIL;
  EXPECT_EQ(store->Connect(5000, &code), 1);
  EXPECT_EQ(code, S_OK);
}

// Whether thread tid sleeps in a futex wait on an address inside
// [begin, end): the kernel shows the blocking call and its arguments.
static bool WaitsOnFutexIn(pid_t tid, const void* begin, const void* end) {
  char path[64];
  // The files under /proc/self/task are named by kernel thread id, which is why the caller obtains
  // tid through gettid and not from a std::thread id.
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  // The file cannot be opened once the thread has exited. The answer is then false, and the
  // caller's loop notices the finished future instead.
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    return false;
  }
  long number = -1;
  unsigned long address = 0;
  // For a blocked thread the line begins with the system call number in decimal, followed by its
  // arguments in hexadecimal. For a running thread it holds the word "running", so nothing is
  // converted and got is not 2.
  const int got = fscanf(f, "%ld %lx", &number, &address);
  fclose(f);
  // The first argument of futex is the address waited on. Requiring it to lie in the given range
  // tells a wait on this lock from a wait on some other one.
  return got == 2 && number == SYS_futex && address >= reinterpret_cast<uintptr_t>(begin) &&
         address < reinterpret_cast<uintptr_t>(end);
}

TEST_F(ConnectorTest, TheDownloadFolderIsSetUnderTheLock) {
  // While an operation holds the connector's lock, another thread's setting
  // of the download folder waits for it (a download reads the folder). The
  // test goes on once that thread either finished or sleeps on the
  // connector's own mutex, so no timing decides the outcome.
  ASSERT_EQ(conn_->SetDownloadFolder(L"/tmp/before"), S_OK);
  // Held by the test's own thread until the Unlock below, so the background thread can only wait
  // meanwhile.
  ASSERT_EQ(conn_->Lock(), S_OK);
  CAPIMSSPV2* conn = conn_;
  // Zero means the background thread has not yet published its id. It is atomic because the loop
  // below reads it while that thread writes it.
  std::atomic<pid_t> tid{0};
  // The async policy forces a real thread. A deferred task would run only inside get(), so
  // wait_for would never report ready and the loop would not end.
  std::future<HRESULT> setting = std::async(std::launch::async, [conn, &tid] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    return conn->SetDownloadFolder(L"/tmp/elsewhere");
  });
  // The conversion to the base class gives the address of the mutex part inside the connector, and
  // the futex word is looked for within exactly that many bytes.
  const CLockerMutex* lock = conn_;
  const char* lockBegin = reinterpret_cast<const char*>(lock);
  bool finished = false;
  for (;;) {
    // A zero wait only asks for the state. Finishing here means SetDownloadFolder returned
    // although the lock was held, which the expectation further down reports.
    finished = setting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (finished || (tid != 0 && WaitsOnFutexIn(tid, lockBegin, lockBegin + sizeof(CLockerMutex)))) {
      break;
    }
    sched_yield();
  }
  // Copied before Unlock, because from then on the other thread may write the folder at any
  // moment.
  const std::wstring underLock = conn_->DownloadFolder();
  // Must come before get(): the background call needs the lock to finish, and waiting for it while
  // still holding the lock would block for good.
  conn_->Unlock();
  EXPECT_FALSE(finished) << "setting the folder did not wait for the lock";
  EXPECT_EQ(underLock, L"/tmp/before") << "the folder was written while the lock was held";
  // Waits for the background call to end, so the read on the next line cannot overlap its write.
  EXPECT_EQ(setting.get(), S_OK);
  EXPECT_EQ(conn_->DownloadFolder(), L"/tmp/elsewhere");
}

TEST_F(ConnectorTest, ServerErrorsMapToTheirCodes) {
  const std::wstring url = std::wstring(kSite) + L"/_api/v2.0/drives/D/items/I";
  // Here failure is a transport error reported by the request itself, and want is the code after
  // mapping. Where no known error code applies, the status digits are placed in the low half of
  // 0x80770000, so 404 gives 0x80770404. A known innerError code wins over the outer one, and the
  // invoke-app header matters only together with accessDenied.
  struct Case {
    uint32_t status;
    std::string body;
    webtest::Headers headers;
    HRESULT failure;
    HRESULT want;
  } cases[] = {
      {404, R"({"error":{"code":"ResourceNotFound"}})", {}, S_OK, E_WQCLOUD_RESOURCE_NOT_FOUND},
      {404, R"({"error":{"code":"itemNotFound","message":"gone"}})", {}, S_OK, E_NOTFOUND},
      {404, "", {}, S_OK, static_cast<HRESULT>(0x80770404u)},
      {404, "<html>not json</html>", {}, S_OK, static_cast<HRESULT>(0x80770404u)},
      {409, R"({"error":{"code":"nameAlreadyExists","message":"exists"}})", {}, S_OK, E_FILE_EXISTS},
      {403, R"({"error":{"code":"accessDenied"}})", {}, S_OK, E_WQCLOUD_ACCESS_DENIED},
      {403, R"({"error":{"code":"ErrorAccountSuspend"}})", {}, S_OK, E_WQCLOUD_ACCOUNT_SUSPENDED},
      {403, R"({"error":{"code":"accessDenied"}})", {{L"X-MS-InvokeApp", L"1; RequireReadOnly"}}, S_OK,
       E_WQCLOUD_READ_ONLY_REQUIRED},
      {403, R"({"error":{"code":"other"}})", {{L"x-ms-invokeapp", L"RequireReadOnly"}}, S_OK,
       static_cast<HRESULT>(0x80770403u)},
      {400, R"({"error":"invalid_grant"})", {}, S_OK, E_WQCLOUD_GRANT_INVALID},
      {400, R"({"error":{"code":"x","innerError":{"code":"secureSharingInvalidRequest"}}})", {}, S_OK,
       E_WQCLOUD_SECURE_SHARING_REFUSED},
      {503, R"({"error":{"code":"invalid_grant","innerError":{"code":"ownerCannotShareWithSelf"}}})", {}, S_OK,
       E_WQCLOUD_OWNER_SHARE_SELF},
      {503, R"({"error":{"code":"serviceNotAvailable"}})", {{L"Retry-After", L"5"}}, S_OK,
       static_cast<HRESULT>(0x80770503u)},
      {429, R"({"error":{"code":"activityLimitReached"}})", {{L"Retry-After", L"120"}}, S_OK,
       static_cast<HRESULT>(0x80770429u)},
      // A redirect that reached the connector was not followed: a failure.
      {302, "<html>moved</html>", {{L"Location", L"https://login.example/"}}, S_OK,
       static_cast<HRESULT>(0x80770302u)},
      {301, "", {}, S_OK, static_cast<HRESULT>(0x80770301u)},
      {304, "", {}, S_OK, static_cast<HRESULT>(0x80770304u)},
      {200, "", {}, E_WQ_UNKNOWN_NETWORK_ERROR, E_WQCLOUD_NO_REPLY},
      {200, "{}", {}, S_OK, S_OK},
  };
  for (const Case& c : cases) {
    Exchange e = Get(url, c.body, c.status);
    e.replyHeaders = c.headers;
    e.failure = c.failure;
    // One exchange is queued per row, so a 429 or 503 with Retry-After is expected to be reported
    // to the caller and not sent a second time.
    script_.Expect(e);
    EXPECT_EQ(SendAndCheck(url), c.want) << c.status << " " << c.body;
  }
}

TEST_F(ConnectorTest, IdentityProviderCodesAndTokenRenewal) {
  const std::wstring url = std::wstring(kSite) + L"/_api/v2.0/drive";
  // "error_codes" wins over the "error" member.
  script_.Expect(Get(url, R"({"error":"invalid_grant","error_codes":[70008]})", 400));
  HRESULT aad = S_OK;
  const char* codes = R"({"error_codes":[70008]})";
  // The expected code comes from the helper that translates identity provider codes, so the test
  // compares the two paths instead of fixing a number.
  ASSERT_EQ(WQWEB_GetAadErrorCodeFromText(codes, static_cast<uint32_t>(strlen(codes)), &aad), S_OK);
  EXPECT_EQ(SendAndCheck(url), aad);
  // Without this, the comparison above could also hold if "invalid_grant" had decided the result.
  EXPECT_NE(aad, E_WQCLOUD_GRANT_INVALID);

  FakeAuth* auth = Auth();
  const std::string expired = R"({"error":{"code":"InvalidAuthenticationToken","message":"expired"}})";
  script_.Expect(Get(url, expired, 401));
  // A successful renewal still returns a code other than S_OK. The pipeline does not repeat the
  // request, so the caller has to send it again with the new token.
  EXPECT_EQ(SendAndCheck(url), E_WQCLOUD_TOKEN_REFRESHED);
  EXPECT_EQ(auth->renewals, 1);
  auth->renewResult = E_FAIL;
  script_.Expect(Get(url, expired, 401));
  EXPECT_EQ(SendAndCheck(url), E_WQCLOUD_TOKEN_REFRESH_FAILED);
  // The status 401 alone does not start a renewal. The error code must name the token, so the
  // count stays at 2.
  script_.Expect(Get(url, R"({"error":{"code":"somethingElse"}})", 401));
  EXPECT_EQ(SendAndCheck(url), static_cast<HRESULT>(0x80770401u));
  EXPECT_EQ(auth->renewals, 2);
  auth->oauth = false;  // a web-auth kind that cannot renew
  script_.Expect(Get(url, expired, 401));
  EXPECT_EQ(SendAndCheck(url), static_cast<HRESULT>(0x80770401u));
  EXPECT_EQ(auth->renewals, 2);
}

TEST_F(ConnectorTest, FormDigestIsFetchedOnceAndRenewedAfterItsTimeout) {
  const std::wstring context = std::wstring(kSite) + L"/_api/contextinfo";
  Exchange digest;
  digest.method = "POST";
  digest.url = context;
  digest.body = R"({"FormDigestValue":"0xDIGEST,1","FormDigestTimeoutSeconds":1800})";
  digest.check = [](const SentRequest& r) {
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.Header(L"Accept"), L"application/json; odata=nometadata");
    EXPECT_EQ(r.Header(L"Authorization"), L"Bearer tok");
  };
  Exchange unshare;
  unshare.method = "POST";
  // Two rules of encoding meet here: the quote in "L'1" is doubled as an OData literal requires,
  // and the space in "7 x" becomes %20.
  unshare.url = std::wstring(kSite) + L"/_api/Web/Lists('L''1')/GetItemById('7%20x')/UnshareLink";
  unshare.check = [](const SentRequest& r) {
    EXPECT_EQ(r.Header(L"X-RequestDigest"), L"0xDIGEST,1");
    EXPECT_EQ(r.Header(L"Content-Type"), L"application/json");
    // The share id s"1 is escaped as JSON, so its quote arrives as \" and does not end the string.
    EXPECT_EQ(r.body, R"({"linkKind":2,"shareId":"s\"1"})");
  };
  // One digest serves two calls. Asking for a second one would not match the next exchange in the
  // script.
  script_.Expect(digest).Expect(unshare).Expect(unshare);
  EXPECT_EQ(conn_->UnshareLinkRequest(2, L"s\"1", kSite, L"L'1", L"7 x"), S_OK);
  webtest::Advance(1800);  // still valid at the expiry itself
  EXPECT_EQ(conn_->UnshareLinkRequest(2, L"s\"1", kSite, L"L'1", L"7 x"), S_OK);

  // Now 1801 seconds after the fetch, one past the 1800 the server granted, so the next call must
  // fetch a new digest first.
  webtest::Advance(1);
  digest.body = R"({"FormDigestValue":"0xSECOND","FormDigestTimeoutSeconds":60})";
  // The request after expiry must carry the new value; the old one would show up here as
  // 0xDIGEST,1.
  unshare.check = [](const SentRequest& r) { EXPECT_EQ(r.Header(L"X-RequestDigest"), L"0xSECOND"); };
  script_.Expect(digest).Expect(unshare);
  EXPECT_EQ(conn_->UnshareLinkRequest(2, L"s\"1", kSite, L"L'1", L"7 x"), S_OK);
}

TEST_F(ConnectorTest, RefusedDigestAndFailedProbesAreFailures) {
  const std::wstring api = std::wstring(kSite) + L"/_api/v2.0";
  const std::wstring context = std::wstring(kSite) + L"/_api/contextinfo";
  // The probe's URL needs the root's ids, so they are looked up before the digest. They stay
  // cached, and the later refreshes script neither lookup again.
  script_.Expect(Get(api + L"/drive/root",
                     R"({"id":"R","name":"root","parentReference":{"driveId":"D","driveType":"business"}})"))
      .Expect(Get(api + L"/drive", R"({"id":"D"})"))
      .ExpectPost(context, R"({"error":{"code":"accessDenied"}})", 403);
  EXPECT_EQ(drive_->RefreshFormDigest(), static_cast<HRESULT>(0x80770403u));

  script_.ExpectPost(context, R"({"FormDigestValue":"0xD"})");  // no timeout member
  // A reply without a timeout is refused as a whole. Its digest value is not kept, which is why
  // the first probe below scripts another digest request.
  EXPECT_EQ(drive_->RefreshFormDigest(), E_NOTFOUND);

  // A transport failure of the probe comes back unchanged, whereas CheckCloudResponse turns the
  // same failure into E_WQCLOUD_NO_REPLY. HTTP failures become the plain status code.
  struct Case {
    uint32_t status;
    HRESULT failure;
    HRESULT want;
  } probes[] = {
      {200, S_OK, S_OK},
      {408, S_OK, static_cast<HRESULT>(0x80770408u)},
      {500, S_OK, static_cast<HRESULT>(0x80770500u)},
      {0, E_WQ_UNKNOWN_NETWORK_ERROR, E_WQ_UNKNOWN_NETWORK_ERROR},
  };
  // Only the first refresh fetches a digest. The following ones reuse it, even after a probe has
  // failed with 408 or 500.
  bool first = true;
  for (const Case& c : probes) {
    if (first) {
      script_.ExpectPost(context, R"({"FormDigestValue":"0xD","FormDigestTimeoutSeconds":600})");
      first = false;
    }
    Exchange probe;
    probe.method = "HEAD";
    probe.url = api + L"/drives/D/items/R";
    probe.status = c.status;
    probe.failure = c.failure;
    probe.check = [](const SentRequest& r) {
      EXPECT_EQ(r.Header(L"Authorization"), L"Bearer tok");
      EXPECT_EQ(r.Header(L"X-RequestDigest"), L"0xD");
    };
    script_.Expect(probe);
    EXPECT_EQ(drive_->RefreshFormDigest(), c.want) << c.status;
  }
}

TEST_F(ConnectorTest, EnsureUserSendsTheNameAsJson) {
  const std::wstring context = std::wstring(kSite) + L"/_api/contextinfo";
  script_.ExpectPost(context, R"({"FormDigestValue":"0xD","FormDigestTimeoutSeconds":600})");
  Exchange ensure;
  ensure.method = "POST";
  ensure.url = std::wstring(kSite) + L"/_api/Web/ensureuser";
  ensure.body = R"({"d":{"Id":12}})";
  ensure.check = [](const SentRequest& r) {
    // The caller passes the bare name, and the "i:0#.f|membership|" prefix is put in front by
    // EnsureUser. The apostrophe stays as it is, while the double quote is escaped for JSON.
    EXPECT_EQ(r.body, R"({"logonName":"i:0#.f|membership|o'hara\"@example.com"})");
    EXPECT_EQ(r.Header(L"Accept"), L"application/json; odata=verbose");
    EXPECT_EQ(r.Header(L"X-RequestDigest"), L"0xD");
  };
  script_.Expect(ensure);
  uint8_t* body = nullptr;
  uint32_t length = 0;
  // On success the caller owns the buffer and releases it with free. Its size is given by length,
  // so the comparison does not rely on a terminating zero.
  ASSERT_EQ(conn_->EnsureUser(L"o'hara\"@example.com", &body, &length), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(body), length), R"({"d":{"Id":12}})");
  free(body);
  // A null name is refused before anything is sent; no exchange is scripted for it.
  EXPECT_EQ(conn_->EnsureUser(nullptr, &body, &length), E_INVALIDARG);
}

// The user check's reply and a download into memory are held to the reply
// limit like every other reply: one above it is refused, not handed out.
TEST_F(ConnectorTest, RepliesAboveTheLimitAreNotHandedOut) {
  std::string big = R"({"d":{"Id":12}})";
  // Trailing spaces keep the text valid JSON, so its size, one byte over the limit, is the only
  // reason to refuse it.
  big.resize(wqweb::kMaxParsedReply + size_t{1}, ' ');
  script_.ExpectPost(std::wstring(kSite) + L"/_api/contextinfo",
                     R"({"FormDigestValue":"0xD","FormDigestTimeoutSeconds":600})");
  script_.ExpectPost(std::wstring(kSite) + L"/_api/Web/ensureuser", big);
  uint8_t* body = nullptr;
  // Starts at 7 to show that the refused call resets the length to 0 and does not merely leave it
  // untouched.
  uint32_t length = 7;
  EXPECT_EQ(conn_->EnsureUser(L"ann@example.com", &body, &length), E_INVALID_DATA);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(length, 0u);
  free(body);

  WQComPtr<iWQCloudFile> file;
  ASSERT_EQ(drive_.As(&file), S_OK);
  const std::wstring content = std::wstring(kSite) + L"/_api/v2.0/drives/D/items/I/content";
  // Tries the limit itself, which must still be accepted, and the first size above it.
  for (const size_t size : {size_t{wqweb::kMaxParsedReply}, wqweb::kMaxParsedReply + size_t{1}}) {
    // A range of exactly that size, so no item lookup follows.
    Exchange reply = Get(content, std::string(size, 'b'));
    reply.status = 206;
    reply.replyHeaders = {{L"Content-Length", std::to_wstring(size)},
                          {L"Content-Range", L"bytes 1-" + std::to_wstring(size) + L"/*"}};
    script_.Expect(reply);
    WQBstr data = nullptr;
    const HRESULT hr = file->Download(L"/drives/D/items/I", 1, static_cast<uint32_t>(size), &WQCLOUD_OnDataResult,
                                      nullptr, &data, nullptr);
    EXPECT_EQ(hr, size <= wqweb::kMaxParsedReply ? S_OK : E_INVALID_DATA) << size;
    // The length is read only from a non-null result; a refused download must leave data null,
    // which counts as 0 bytes.
    EXPECT_EQ(data != nullptr ? size_t{WQBSTR_ByteLen(data)} : 0u, size <= wqweb::kMaxParsedReply ? size : 0u);
    WQBSTR_Free(data);
  }
  // Shows that each scripted reply was really requested, so no refusal came about before its
  // request was sent.
  EXPECT_EQ(script_.Remaining(), 0u);
}

TEST_F(ConnectorTest, ForgetCachedItemAndReportResult) {
  // The caches are keyed by the full request URL. ForgetCachedItem gets only "/drive/root:/Docs"
  // and has to build this same key from it.
  const std::wstring key = std::wstring(kSite) + L"/_api/v2.0/drive/root:/Docs";
  WQCloudItem item{};
  // The name points at a literal, so this item must never be passed to WQCLOUD_FreeItems.
  item.name = const_cast<wchar_t*>(L"x");
  WQCloudItem* items[1] = {&item};
  ASSERT_EQ(conn_->ChildrenCache().Store(key.c_str(), items, 1, 0), S_OK);
  ASSERT_EQ(conn_->SharedCache().Store(key.c_str(), items, 1, 0), S_OK);
  // One call clears the entry from both caches, the children's and the shared one.
  EXPECT_EQ(conn_->ForgetCachedItem(L"/drive/root:/Docs"), S_OK);
  EXPECT_EQ(conn_->ChildrenCache().Contains(key.c_str()), 0);
  EXPECT_EQ(conn_->SharedCache().Contains(key.c_str()), 0);
  // Forgetting an entry that is no longer there is a success, so callers need not check first.
  EXPECT_EQ(conn_->ForgetCachedItem(L"/drive/root:/Docs"), S_OK);
  EXPECT_EQ(conn_->ForgetCachedItem(nullptr), E_INVALIDARG);

  // The callback object gets the result when no function is given.
  Target target;
  // The object lives on the stack. This extra reference keeps paired AddRef and Release calls from
  // bringing the count to zero and deleting it.
  target.AddRef();
  WQCloudItemsOut got{};
  ASSERT_EQ(conn_->ReportResult(nullptr, &target, &got, 12, items, 1, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(target.kind, 12);
  ASSERT_EQ(got.count, 1u);
  // The items received must be copies, since the reported ones belong to the caller. That is also
  // why they are freed separately on the next line.
  EXPECT_NE(got.items[0], &item);
  WQCLOUD_FreeItems(got.items, got.count);
  // With neither a function nor an object to call, reporting does nothing and still succeeds.
  EXPECT_EQ(conn_->ReportResult(nullptr, nullptr, &got, 12, items, 1, nullptr, 0, nullptr), S_OK);
}

}  // namespace

}  // namespace cloud_connector_test
