// The connector over a real HTTP stack: the curl request object against the
// local HTTPS server's drive service, signed by an OAuth2 object that signed
// in at the same server.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <atomic>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include "cloud/connector.h"
#include "support/cloud_fixture.h"
#include "support/curl_request.h"
#include "support/echo_forms.h"
#include "support/heap_meter.h"
#include "support/oauth_server.h"
#include "support/web_env.h"
#include "support/web_helpers.h"
#include "web/wqcloudparse.h"
#include "web/wqurl.h"
#include "web/wqwebauth.h"

namespace cloud_https_test {

namespace {

using webtest::FormValue;
using webtest::MeasuredListing;
using webtest::Make;
using wqcloud::CAPIMSSPV2;

std::wstring Take(wchar_t* s) {
  std::wstring out = s != nullptr ? s : L"(null)";
  free(s);
  return out;
}

// Plays the browser: reads the redirect's code and state.
HRESULT Browser(const wchar_t* url, const wchar_t*, const wchar_t*, const wchar_t*, void*, uint32_t, uint32_t,
                wchar_t** code, wchar_t** returnedState, int32_t*) {
  WQComPtr<iWQHttpRequest> request;
  HRESULT hr = WQWEB_CreateHttpRequest(request.Put());
  if (FAILED(hr)) {
    return hr;
  }
  request->Get(url, nullptr, nullptr);
  const std::string location = webtest::ReplyLocation(request.Get());
  const std::string query = location.substr(location.find('?') + 1);
  *code = wcsdup(webtest::Wide(FormValue(query, "code")).c_str());
  *returnedState = wcsdup(webtest::Wide(FormValue(query, "state")).c_str());
  return S_OK;
}

class CloudHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Running());
    webtest::InstallCurlRequests(server_.CaFile());
    WQWEB_SetSignInCallbacks(&Browser, nullptr, nullptr, nullptr, nullptr);
    oauth_ = Make<iWQWebAuthOAuth2>(&WQWEB_CreateOAuth2WebAuth);
    const std::wstring authServer = server_.WideBase() + L"/oauth2";
    ASSERT_EQ(oauth_->Configure(authServer.c_str(), L"http://localhost:8400/cb", L"client", nullptr, L"vyr-test",
                                nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr),
              S_OK);
    WQComPtr<iWQWebAuth> auth;
    ASSERT_EQ(WQComPtr<iWQWebAuthOAuth2>::Share(oauth_.Get()).As(&auth), S_OK);
    ASSERT_EQ(auth->Refresh(), S_OK);  // the sign-in
    WQComPtr<iWQHttpRequest> request;
    ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
    ASSERT_EQ(WQCLOUD_CreateConnector(drive_.Put()), S_OK);
    site_ = server_.WideBase() + L"/sites/team";
    WQCloudAttachInfo info{auth.Get(), request.Get(), site_.c_str()};
    ASSERT_EQ(drive_->Attach(&info), S_OK);
    void* self = nullptr;
    ASSERT_EQ(drive_->QueryInterface(WQIID_NULL, &self), S_OK);
    conn_ = static_cast<CAPIMSSPV2*>(self);
    drive_->Release();
  }
  void TearDown() override {
    drive_.Reset();
    oauth_.Reset();
    webtest::InstallCurlRequests("");
  }

  // A GET through the pipeline, checked; the body on success.
  HRESULT Get(const std::wstring& url, std::string* body) {
    HRESULT hr = conn_->PrepareCloudRequest(nullptr, url.c_str());
    if (SUCCEEDED(hr)) {
      hr = conn_->CheckCloudResponse(conn_->Request()->Get(url.c_str(), nullptr, nullptr));
    }
    if (SUCCEEDED(hr) && body != nullptr) {
      uint8_t* bytes = nullptr;
      uint32_t length = 0;
      hr = conn_->Request()->GetResponseBody(&bytes, &length);
      body->assign(reinterpret_cast<char*>(bytes), bytes != nullptr ? length : 0);
      free(bytes);
    }
    return hr;
  }

  // The body of a GET of one of the server's admin routes.
  std::string Admin(const wchar_t* path) {
    WQComPtr<iWQHttpRequest> request;
    EXPECT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
    uint8_t* body = nullptr;
    uint32_t length = 0;
    const std::wstring url = server_.WideBase() + path;
    EXPECT_EQ(request->Get(url.c_str(), &body, &length), S_OK);
    std::string text(reinterpret_cast<char*>(body), body != nullptr ? length : 0);
    free(body);
    return text;
  }

  int Stat(const char* name) {
    const std::string text = Admin(L"/admin/stats");
    const std::string key = std::string("\"") + name + "\": ";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
  }

  // Stages the body the echo route and refused refreshes answer with.
  void StageEcho(const std::string& body) {
    WQComPtr<iWQHttpRequest> request;
    ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
    const std::wstring url = server_.WideBase() + L"/admin/echo";
    ASSERT_EQ(request->Post(url.c_str(), body.data(), static_cast<uint32_t>(body.size()), 0, nullptr), S_OK);
  }
  std::string LastVerifier() {
    const std::string text = Admin(L"/admin/verifier");
    const size_t at = text.find(": \"") + 3;
    return text.substr(at, text.rfind('"') - at);
  }
  CAPIMSSPV2* Connector(iWQWebAuth* auth, WQComPtr<iWQCloudDrive>* keep) {
    WQComPtr<iWQHttpRequest> request;
    EXPECT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
    EXPECT_EQ(WQCLOUD_CreateConnector(keep->Put()), S_OK);
    WQCloudAttachInfo info{auth, request.Get(), site_.c_str()};
    EXPECT_EQ((*keep)->Attach(&info), S_OK);
    void* self = nullptr;
    EXPECT_EQ((*keep)->QueryInterface(WQIID_NULL, &self), S_OK);
    (*keep)->Release();
    return static_cast<CAPIMSSPV2*>(self);
  }

  webtest::WebEnv env_;
  webtest::OAuthServer server_;
  WQComPtr<iWQWebAuthOAuth2> oauth_;
  WQComPtr<iWQCloudDrive> drive_;
  CAPIMSSPV2* conn_ = nullptr;
  std::wstring site_;
};

TEST_F(CloudHttps, PathsResolveAndListingsPageThroughTheNextLink) {
  // A path with a blank, a number sign and an accent reaches the server
  // encoded and comes back as the item's id URL.
  wchar_t *url = nullptr, *driveId = nullptr, *itemId = nullptr;
  ASSERT_EQ(conn_->BuildRequestUrl(L"/Docs/e#1.txt", 0, &url, &driveId, &itemId), S_OK);
  EXPECT_EQ(Take(url), site_ + L"/_api/v2.0/drives/b!D1/items/C4");
  EXPECT_EQ(Take(driveId), L"b!D1");
  EXPECT_EQ(Take(itemId), L"C4");
  ASSERT_EQ(conn_->BuildRequestUrl(L"Docs/d\u00e9.txt", 0, &url, nullptr, nullptr), S_OK);
  EXPECT_EQ(Take(url), site_ + L"/_api/v2.0/drives/b!D1/items/C3");
  EXPECT_EQ(conn_->BuildRequestUrl(L"/Docs/none.txt", 0, &url, nullptr, nullptr), E_NOTFOUND);

  // The listing pages itself through the next links over HTTPS: three
  // pages; the reserved name "items" is dropped.
  WQComPtr<iWQCloudFile> file;
  ASSERT_EQ(drive_.As(&file), S_OK);
  WQCloudItemsOut listed{};
  ASSERT_EQ(file->ListChildren(L"/Docs", &WQCLOUD_OnItemsResult, nullptr, &listed, 0), S_OK);
  std::wstring names;
  for (uint32_t i = 0; i < listed.count; ++i) {
    names += std::wstring(listed.items[i]->drivePath) + L";";
  }
  WQCLOUD_FreeItems(listed.items, listed.count);
  EXPECT_EQ(names, L"/Docs/a.txt;/Docs/b c.txt;/Docs/d\u00e9.txt;/Docs/e#1.txt;/Docs/f.txt;");
  EXPECT_EQ(Stat("pages"), 3);

  std::string body;
  ASSERT_EQ(Get(site_ + L"/_api/v2.0/drives/b!D1/items/C1/permissions", &body), S_OK);
  WQCloudPermission** perms = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(wqcloud::ParsePermissions(body.data(), static_cast<uint32_t>(body.size()), &perms, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::wstring(perms[1]->principal), L"bob@example.org");
  EXPECT_EQ(perms[0]->role, 6u);
  WQCLOUD_FreePermissions(perms, count);
}

TEST_F(CloudHttps, ARequestObjectNeverFollowsARedirect) {
  // A redirect is the reply: status and Location come back, the headers of
  // this request go nowhere else.
  WQComPtr<iWQHttpRequest> request;
  ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
  const std::wstring url = server_.WideBase() + L"/moved";
  ASSERT_EQ(request->PrepareRequest(nullptr, url.c_str()), S_OK);
  ASSERT_EQ(request->AddHeader(L"X-RequestDigest", L"0xDIGEST"), S_OK);
  ASSERT_EQ(request->CommitRequest(nullptr), S_OK);
  ASSERT_EQ(request->Get(url.c_str(), nullptr, nullptr), S_OK);
  uint32_t status = 0;
  ASSERT_EQ(request->GetStatus(&status, nullptr), S_OK);
  EXPECT_EQ(status, 302u);
  EXPECT_NE(webtest::ReplyLocation(request.Get()).find("/moved-to"), std::string::npos);
  EXPECT_LE(Stat("followed"), 0);
}

TEST_F(CloudHttps, ErrorRepliesDigestAndTokenRenewal) {
  struct Case {
    const wchar_t* path;
    HRESULT want;
  } cases[] = {
      {L"/_api/v2.0/drives/b!D1/items/gone", E_WQCLOUD_RESOURCE_NOT_FOUND},
      {L"/_api/v2.0/drives/b!D1/root:/nowhere", E_NOTFOUND},
      {L"/throttled", static_cast<HRESULT>(0x80770429u)},
      {L"/busy", static_cast<HRESULT>(0x80770503u)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get(site_ + c.path, nullptr), c.want);
  }

  // The digest is fetched once for both changes.
  uint8_t* body = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(conn_->EnsureUser(L"ann@example.org", &body, &length), S_OK);
  EXPECT_NE(std::string(reinterpret_cast<char*>(body), length).find("i:0#.f|membership|ann@example.org"),
            std::string::npos);
  free(body);
  ASSERT_EQ(conn_->EnsureUser(L"bob@example.org", &body, &length), S_OK);
  free(body);
  EXPECT_EQ(Stat("digest"), 1);

  // A folder that already holds the name: 409 becomes "file exists".
  const std::wstring children = site_ + L"/_api/v2.0/drives/b!D1/items/F/children";
  ASSERT_EQ(conn_->PrepareCloudRequest(nullptr, children.c_str(), wqcloud::CAPIMSSPV2::FormDigest::kRequired), S_OK);
  const char create[] = R"({"name":"a.txt","folder":{}})";
  EXPECT_EQ(conn_->CheckCloudResponse(conn_->Request()->Post(children.c_str(), create, sizeof create - 1, 0, nullptr)),
            E_FILE_EXISTS);

  // Tokens the server dropped: a 401 makes the connector ask the OAuth2
  // object for a valid token and tell the caller to send again.
  WQComPtr<iWQHttpRequest> admin;
  ASSERT_EQ(WQWEB_CreateHttpRequest(admin.Put()), S_OK);
  const std::wstring expire = server_.WideBase() + L"/admin/expire";
  ASSERT_EQ(admin->Post(expire.c_str(), "", 0, 0, nullptr), S_OK);
  const std::wstring item = site_ + L"/_api/v2.0/drives/b!D1/items/C0";
  EXPECT_EQ(Get(item, nullptr), E_WQCLOUD_TOKEN_REFRESHED);
  EXPECT_EQ(Stat("drive_refused"), 1);
  // Once the token's lifetime has passed it is refreshed before the send.
  webtest::Advance(3601);
  EXPECT_EQ(Get(item, nullptr), S_OK);
  EXPECT_EQ(Stat("refresh"), 1);
  EXPECT_EQ(drive_->RefreshFormDigest(), S_OK);
}

}  // namespace

namespace {

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  for (dirent* e = dir != nullptr ? readdir(dir) : nullptr; e != nullptr; e = readdir(dir)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
      names.push_back(e->d_name);
    }
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  return names;
}

HRESULT KeepItem(void* out, iWQCloudRequestResult* result) {
  return WQCLOUD_OnSingleItemResult(out, result);
}

TEST_F(CloudHttps, SixtyFourMegabytesGoUpInChunksAndComeBackWhole) {
  WQComPtr<iWQCloudFile> file;
  ASSERT_EQ(drive_.As(&file), S_OK);
  vyrtest::TempDir local;
  std::string content(64u << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  const std::string source = local / "source.bin";
  std::ofstream(source, std::ios::binary) << content;

  WQCloudItem* uploaded = nullptr;
  ASSERT_EQ(file->UploadFile(webtest::Wide(source).c_str(), L"/drives/b!D1/items/F", L"big one.bin", 0, &KeepItem,
                             nullptr, &uploaded, nullptr),
            S_OK);
  ASSERT_NE(uploaded, nullptr);
  EXPECT_STREQ(uploaded->name, L"big one.bin");
  EXPECT_EQ(uploaded->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(Stat("chunks"), 13);  // 64 MiB in pieces of 5 MiB
  const std::wstring path = std::wstring(L"/drives/b!D1/items/") + uploaded->id;
  WQCLOUD_FreeItem(uploaded);

  vyrtest::TempDir downloads;
  ASSERT_EQ(file->SetDownloadFolder(webtest::Wide(downloads.path()).c_str()), S_OK);
  WQCloudItem* downloaded = nullptr;
  ASSERT_EQ(file->DownloadToFile(path.c_str(), 0, 0, &KeepItem, nullptr, &downloaded, nullptr), S_OK);
  ASSERT_NE(downloaded, nullptr);
  const std::string copy = webtest::Utf8(downloaded->webUrl);
  WQCLOUD_FreeItem(downloaded);
  EXPECT_EQ(copy.rfind(downloads.path() + "/", 0), 0u);
  EXPECT_TRUE(ReadFileBytes(copy) == content);
  EXPECT_EQ(FolderNames(downloads.path()).size(), 1u);

  // A name the folder has: the server's conflict, and nothing left open.
  EXPECT_EQ(file->UploadFile(webtest::Wide(source).c_str(), L"/drives/b!D1/items/F", L"a.txt", 0, nullptr, nullptr,
                             nullptr, nullptr),
            E_FILE_EXISTS);
}

TEST_F(CloudHttps, ADownloadCutHalfWayLeavesTheOldFile) {
  vyrtest::TempDir folder;
  const std::string target = folder / "store.yaf";
  std::ofstream(target, std::ios::binary) << "the old access file";
  EXPECT_TRUE(FAILED(conn_->DownloadInto(L"/drives/b!D1/items/CUT", 0, 0, nullptr, webtest::Wide(target).c_str())));
  EXPECT_EQ(ReadFileBytes(target), "the old access file");
  EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"store.yaf"});

  // A body with no length ended by the server closing looks whole to the
  // transport: the item's size shows it is not.
  EXPECT_EQ(conn_->DownloadInto(L"/drives/b!D1/items/CLOSED", 0, 0, nullptr, webtest::Wide(target).c_str()),
            E_INVALID_DATA);
  EXPECT_EQ(ReadFileBytes(target), "the old access file");
  EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"store.yaf"});

  // The same in memory: no content is handed over. Neither is one that
  // only the close ended, of an item that states no size, nor one shorter
  // than its Content-Length that a request object not holding bodies to
  // it took for whole.
  WQComPtr<iWQCloudFile> memory;
  ASSERT_EQ(drive_.As(&memory), S_OK);
  webtest::SetCurlHoldsBodiesToLength(false);
  for (const wchar_t* item : {L"CLOSED", L"CLOSEDNS", L"SHORT"}) {
    const std::wstring path = std::wstring(L"/drives/b!D1/items/") + item;
    WQBstr data = nullptr;
    EXPECT_EQ(memory->Download(path.c_str(), 0, 0, &WQCLOUD_OnDataResult, nullptr, &data, nullptr), E_INVALID_DATA)
        << webtest::Utf8(item);
    EXPECT_EQ(data, nullptr);
    WQBSTR_Free(data);
    EXPECT_EQ(conn_->DownloadInto(path.c_str(), 0, 0, nullptr, webtest::Wide(target).c_str()), E_INVALID_DATA)
        << webtest::Utf8(item);
    EXPECT_TRUE(ReadFileBytes(target) == "the old access file") << webtest::Utf8(item);
    EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"store.yaf"});
  }
  webtest::SetCurlHoldsBodiesToLength(true);

  // The same through a fresh file: nothing is left behind.
  WQComPtr<iWQCloudFile> file;
  ASSERT_EQ(drive_.As(&file), S_OK);
  ASSERT_EQ(file->SetDownloadFolder(webtest::Wide(folder.path()).c_str()), S_OK);
  EXPECT_TRUE(FAILED(file->DownloadToFile(L"/drives/b!D1/items/CUT", 0, 0, nullptr, nullptr, nullptr, nullptr)));
  EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"store.yaf"});
}

// A reply to a request that carried a secret is traced as its status, its
// length and its error code, never its body: whatever form the echo of a
// secret takes, the listed ones and those no search lists, and whatever
// object signed the request. A code that is a piece of a secret is not
// shown either.
TEST_F(CloudHttps, ARefusalOfASignedRequestShowsNoBody) {
  webtest::TraceWatch trace(env_);
  const std::wstring echo = site_ + L"/echo";
  struct Signer {
    const char* what;
    CAPIMSSPV2* conn;
    std::vector<std::string> secrets;
  };
  std::vector<Signer> signers;
  // The OAuth2 object: its access token, its refresh token, the verifier.
  WQBstr access = nullptr, refresh = nullptr;
  uint64_t expiry = 0;
  ASSERT_EQ(oauth_->GetTokens(&access, &expiry, &refresh), S_OK);
  const std::string accessText = webtest::Utf8(webtest::TakeBstr(access));
  ASSERT_EQ(accessText.rfind("Bearer ", 0), 0u);
  signers.push_back({"OAuth2", conn_,
                     {accessText.substr(7), webtest::Utf8(webtest::TakeBstr(refresh)), LastVerifier()}});
  ASSERT_EQ(signers.back().secrets.back().size(), 128u);
  // An external token set as "Bearer <T>": an echo of T alone.
  auto token = Make<iWQWebAuthExternalToken>(&WQWEB_CreateExternalTokenWebAuth);
  ASSERT_TRUE(token);
  ASSERT_EQ(token->Configure(nullptr, L"Authorization", L"Bearer Ext3rnal.T0ken-9x"), S_OK);
  WQComPtr<iWQCloudDrive> externalDrive;
  signers.push_back({"external token", Connector(token.Get(), &externalDrive), {"Ext3rnal.T0ken-9x"}});
  // NTLM: the password the request object signs with.
  WQComPtr<iWQWebAuth> ntlm;
  ASSERT_EQ(WQWEB_CreateNTLMWebAuth(ntlm.Put()), S_OK);
  WQComPtr<iWQWebAuthNTLM> ntlmConfig;
  ASSERT_EQ(ntlm.As(&ntlmConfig), S_OK);
  ASSERT_EQ(ntlmConfig->Configure(server_.WideBase().c_str(), L"/sites/team", nullptr, L"CORP", 0, 1, nullptr), S_OK);
  ASSERT_EQ(ntlmConfig->SetPassword(L"Ntlm-Pa55.word/7"), S_OK);
  WQComPtr<iWQCloudDrive> ntlmDrive;
  signers.push_back({"NTLM", Connector(ntlm.Get(), &ntlmDrive), {"Ntlm-Pa55.word/7"}});
  // An object that is not one of the library's.
  void* self = nullptr;
  ASSERT_EQ(webtest::CloudTestAuth::CreateInstance(WQIID_NULL, &self), S_OK);
  auto* key = static_cast<webtest::CloudTestAuth*>(self);
  key->header = L"X-Api-Key";
  key->value = L"F0reign-Key.77aa";
  WQComPtr<iWQWebAuth> foreign = WQComPtr<iWQWebAuth>::Share(key);
  key->Release();
  WQComPtr<iWQCloudDrive> foreignDrive;
  signers.push_back({"foreign object", Connector(foreign.Get(), &foreignDrive), {"F0reign-Key.77aa"}});
  // An outside object signing Basic: its header holds the password only
  // encoded.
  ASSERT_EQ(webtest::CloudTestAuth::CreateInstance(WQIID_NULL, &self), S_OK);
  auto* basic = static_cast<webtest::CloudTestAuth*>(self);
  const std::wstring basicValue = L"Basic " + webtest::Wide(webtest::Base64("ann:Ba5ic-Pa55w0rd.k", false));
  basic->value = basicValue.c_str();
  WQComPtr<iWQWebAuth> basicAuth = WQComPtr<iWQWebAuth>::Share(basic);
  basic->Release();
  WQComPtr<iWQCloudDrive> basicDrive;
  signers.push_back({"Basic by an outside object", Connector(basicAuth.Get(), &basicDrive), {"Ba5ic-Pa55w0rd.k"}});

  std::vector<webtest::EchoForm> forms = webtest::EchoForms();
  for (const webtest::EchoForm& form : webtest::UnlistedEchoForms()) {
    forms.push_back(form);
  }
  // Withheld: the body and every form of the secret in it, its code too;
  // shown: status and length.
  const auto check = [&](const std::string& what, const std::string& secret, const std::string& echoed,
                         const std::string& body, const std::string& text) {
    EXPECT_NE(text.find("an error of " + std::to_string(body.size()) + " bytes with status 400"), std::string::npos)
        << what << ":\n" << text;
    EXPECT_EQ(text.find(secret.substr(0, 6)), std::string::npos) << what << ":\n" << text;
    if (echoed.size() >= 6) {
      EXPECT_EQ(text.find(echoed.substr(echoed.size() / 2 - 3, 6)), std::string::npos) << what << ":\n" << text;
    }
    EXPECT_EQ(text.find("and code"), std::string::npos) << what << ":\n" << text;
  };
  for (const Signer& signer : signers) {
    for (const std::string& secret : signer.secrets) {
      for (const webtest::EchoForm& form : forms) {
        const std::string echoed = form.of(secret);
        const std::string body = R"({"error":{"code":"invalidRequest","message":"The request )" + echoed + R"( is bad."}})";
        StageEcho(body);
        const std::string text = trace.Of([&] {
          ASSERT_EQ(signer.conn->PrepareCloudRequest(nullptr, echo.c_str()), S_OK);
          EXPECT_EQ(signer.conn->CheckCloudResponse(signer.conn->Request()->Get(echo.c_str(), nullptr, nullptr)),
                    static_cast<HRESULT>(0x80770400u));
        });
        check(std::string(signer.what) + ", " + form.what, secret, echoed, body, text);
      }
      // Nor is a code field made of the secret, in shapes no search can
      // list, nor a code without an echo: no text of the body at all.
      for (const auto& [shape, code] : webtest::CodeShapedForms(secret)) {
        const std::string body = R"({"error":{"code":")" + code + R"(","message":"x"}})";
        StageEcho(body);
        const std::string text = trace.Of([&] {
          ASSERT_EQ(signer.conn->PrepareCloudRequest(nullptr, echo.c_str()), S_OK);
          signer.conn->CheckCloudResponse(signer.conn->Request()->Get(echo.c_str(), nullptr, nullptr));
        });
        check(std::string(signer.what) + ", code of " + shape, secret, code, body, text);
        EXPECT_EQ(text.find(code), std::string::npos) << signer.what << ", " << shape << ":\n" << text;
      }
    }
  }

  // The OAuth2 object's refused refresh: it carried the refresh token and
  // the client's secret; an interactive sign-in follows each.
  auto withSecret = Make<iWQWebAuthOAuth2>(&WQWEB_CreateOAuth2WebAuth);
  const std::wstring authServer = server_.WideBase() + L"/oauth2";
  ASSERT_EQ(withSecret->Configure(authServer.c_str(), L"http://localhost:8400/cb", L"client", L"Cl1ent.Secr3t-x",
                                  L"vyr-test", nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr),
            S_OK);
  WQComPtr<iWQWebAuth> signIn;
  ASSERT_EQ(WQComPtr<iWQWebAuthOAuth2>::Share(withSecret.Get()).As(&signIn), S_OK);
  ASSERT_EQ(signIn->Refresh(), S_OK);
  for (const webtest::EchoForm& form : forms) {
    refresh = nullptr;
    ASSERT_EQ(withSecret->GetTokens(nullptr, nullptr, &refresh), S_OK);
    ASSERT_NE(refresh, nullptr);
    const std::string refreshText = webtest::Utf8(webtest::TakeBstr(refresh));
    for (const std::string& secret : {refreshText, std::string("Cl1ent.Secr3t-x"), LastVerifier()}) {
      const std::string echoed = form.of(secret);
      const std::string body = R"({"error":"invalid_grant","error_description":"bad )" + echoed + R"("})";
      StageEcho(body);
      webtest::Advance(3601);
      const std::string text = trace.Of([&] {
        // Refused, then signed in again once the echo is gone.
        WQWEB_SetSignInCallbacks([](const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, void*, uint32_t,
                                    uint32_t, wchar_t**, wchar_t**, int32_t*) -> HRESULT { return E_CANCEL; },
                                 nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(withSecret->EnsureToken(), E_CANCEL);
      });
      check(std::string("refresh, ") + form.what, secret, echoed, body, text);
    }
  }
  StageEcho("");
}

// A copy the server does not finish in time: the monitor's URL, which the
// server chose, is traced as its scheme, host and port only, wherever the
// server put a token in it.
TEST_F(CloudHttps, AMonitorUrlIsTracedAsItsOriginOnly) {
  webtest::TraceWatch trace(env_);
  conn_->SetSleep([](uint32_t) {});
  WQComPtr<iWQCloudFile> file;
  ASSERT_EQ(drive_.As(&file), S_OK);
  const std::string origin = webtest::Utf8(server_.WideBase());
  // The new name picks the monitor: token in query and fragment, in the
  // path, in a ';' parameter, after "%3F", in a server-absolute path.
  for (const wchar_t* name : {L"copy.txt", L"path.txt", L"param.txt", L"encoded.txt", L"absolute.txt"}) {
    const int before = std::max(Stat("monitor"), 0);
    const std::string text = trace.Of([&] {
      EXPECT_EQ(file->CopyItem(L"/drives/b!D1/items/C0", L"/drives/b!D1/items/F", name, 0, 0, nullptr, nullptr,
                               nullptr),
                E_TIMEOUT);
    });
    EXPECT_EQ(Stat("monitor") - before, static_cast<int>(CAPIMSSPV2::kCopyMaxPolls)) << webtest::Utf8(name);
    EXPECT_NE(text.find("monitored at " + origin + " did not finish"), std::string::npos) << text;
    EXPECT_EQ(text.find("M0N1T0R-T0KEN"), std::string::npos) << text;
    EXPECT_EQ(text.find("/monitor"), std::string::npos) << text;
  }
}

// A ranged download is taken only from a 206 that names exactly the bytes
// asked for and carries them all, or cut from a 200 of the whole item;
// anything else fails, in memory and to a file, and the old file stays.
TEST_F(CloudHttps, ARangeIsTakenOnlyAsAsked) {
  WQComPtr<iWQCloudFile> file;
  ASSERT_EQ(drive_.As(&file), S_OK);
  vyrtest::TempDir folder;
  const std::string target = folder / "store.yaf";
  std::string asked;
  for (uint32_t i = 10; i <= 19; ++i) {
    asked += static_cast<char>((i * 7 + 3) & 0xFF);
  }
  struct Case {
    const wchar_t* item;
    uint32_t first, last;
    HRESULT want;
  };
  const Case cases[] = {
      {L"RNG-honour", 10, 19, S_OK},           // 206 of the bytes asked
      {L"RNG-whole", 10, 19, S_OK},            // 200 of the whole item: cut
      {L"RNG-other", 10, 19, E_INVALID_DATA},  // 206 of bytes 500-509
      {L"RNG-short", 10, 19, E_INVALID_DATA},  // 206 of 5 of the 10 bytes
      {L"RNG-long", 10, 19, E_INVALID_DATA},   // 206 of 15 bytes
      {L"RNG-nocr", 10, 19, E_INVALID_DATA},   // 206 naming no range
      {L"RNG-less", 10, 19, E_INVALID_DATA},   // 200 of less than the item
      {L"RNG-honour", 19, 10, E_INVALIDARG},   // no range at all
  };
  for (const Case& c : cases) {
    const std::wstring path = std::wstring(L"/drives/b!D1/items/") + c.item;
    WQBstr data = nullptr;
    EXPECT_EQ(file->Download(path.c_str(), c.first, c.last, &WQCLOUD_OnDataResult, nullptr, &data, nullptr), c.want)
        << webtest::Utf8(c.item);
    const std::string got = data != nullptr ? std::string(reinterpret_cast<const char*>(data), WQBSTR_ByteLen(data)) : "";
    WQBSTR_Free(data);
    EXPECT_TRUE(got == (c.want == S_OK ? asked : "")) << webtest::Utf8(c.item) << ": " << got.size() << " bytes";

    std::ofstream(target, std::ios::binary | std::ios::trunc) << "the old access file";
    EXPECT_EQ(conn_->DownloadInto(path.c_str(), c.first, c.last, nullptr, webtest::Wide(target).c_str()), c.want)
        << webtest::Utf8(c.item);
    EXPECT_TRUE(ReadFileBytes(target) == (c.want == S_OK ? asked : "the old access file")) << webtest::Utf8(c.item);
    EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"store.yaf"}) << webtest::Utf8(c.item);
  }
}

// When "/content" fails, the item's download link is followed over https
// only: a plain link is not, its scheme is named, nothing is asked of it,
// the old file stays and the failure of "/content" is reported.
TEST_F(CloudHttps, APlainDownloadLinkIsNotFollowed) {
  webtest::TraceWatch trace(env_);
  vyrtest::TempDir folder;
  const std::string target = folder / "store.yaf";
  std::ofstream(target, std::ios::binary) << "the old access file";
  const std::string text = trace.Of([&] {
    EXPECT_EQ(conn_->DownloadInto(L"/drives/b!D1/items/PLAINLINK", 0, 0, nullptr, webtest::Wide(target).c_str()),
              static_cast<HRESULT>(0x80770503u));
  });
  EXPECT_NE(text.find("its scheme is http, not https"), std::string::npos) << text;
  EXPECT_LE(Stat("plain"), 0);
  EXPECT_EQ(ReadFileBytes(target), "the old access file");
  EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"store.yaf"});
  WQComPtr<iWQCloudFile> file;
  ASSERT_EQ(drive_.As(&file), S_OK);
  WQBstr data = nullptr;
  EXPECT_EQ(file->Download(L"/drives/b!D1/items/PLAINLINK", 0, 0, &WQCLOUD_OnDataResult, nullptr, &data, nullptr),
            static_cast<HRESULT>(0x80770503u));
  EXPECT_EQ(data, nullptr);
  EXPECT_LE(Stat("plain"), 0);
  // An https link is followed.
  EXPECT_EQ(conn_->DownloadInto(L"/drives/b!D1/items/HTTPSLINK", 0, 0, nullptr, webtest::Wide(target).c_str()), S_OK);
  EXPECT_EQ(ReadFileBytes(target), "linked bytes!");
}

// A reply longer than the limit on a body read into memory is not read on:
// the request fails, no body is kept, and the server could not push the
// rest (the client stopped taking it).
TEST_F(CloudHttps, ABodyAboveTheLimitIsNotHeld) {
  EXPECT_EQ(Get(site_ + L"/huge", nullptr), E_INVALID_DATA);
  uint8_t* body = nullptr;
  uint32_t length = 7;
  ASSERT_EQ(conn_->Request()->GetResponseBody(&body, &length), S_OK);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(length, 0u);
  free(body);
  const int sent = Stat("huge_sent");
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 128 << 20);
  // The connector goes on.
  EXPECT_EQ(Get(site_ + L"/_api/v2.0/drives/b!D1/items/C0", nullptr), S_OK);
}

// A listing of four pages of about 4 MiB over HTTPS: the server's pages are
// read one at a time and held as packed records, so what the listing holds
// once reported stays under the bytes of its pages, and where every block is
// counted its peak up to the completion (the request object's body and TLS
// buffers included) stays under 8 pages. The caller's own copy is not
// counted: the result hands out records of wide strings, as it must.
TEST_F(CloudHttps, AListingOfLargePagesHoldsLessThanItsPages) {
  std::string page;
  ASSERT_EQ(Get(site_ + L"/_api/v2.0/drives/b!D1/items/BIG4/children", &page), S_OK);
  const auto pageBytes = static_cast<int64_t>(page.size());
  ASSERT_GT(pageBytes, 1 << 20);
  page = std::string();
  WQComPtr<iWQCloudFile> file;
  ASSERT_EQ(drive_.As(&file), S_OK);
  webtest::HeapMeter meter;
  MeasuredListing seen;
  seen.meter = &meter;
  seen.base = webtest::HeapMeter::InUse();
  meter.Restart();
  ASSERT_EQ(file->ListChildren(L"/drives/b!D1/items/BIG4", &MeasuredListing::Measure, nullptr, &seen, 0), S_OK);
  EXPECT_EQ(seen.count, 4u * 7400u);
  EXPECT_EQ(seen.last, L"/drives/b!D1/root:/af/report 7399.yaf");
  EXPECT_GT(seen.held, 0);
  EXPECT_LT(seen.held, 4 * pageBytes) << "held once reported, pages of " << pageBytes << " bytes";
  if (meter.CountsPeaks()) {
    EXPECT_GT(seen.peak, 0);
    EXPECT_LT(seen.peak, 8 * pageBytes) << "peak from the request to the completion";
  }
}

// A server that accepts a request and then says nothing holds the
// connector (and its lock) only for the bound on time without progress,
// and the operation fails as timed out; the connector then serves again.
TEST_F(CloudHttps, ASilentServerTimesOut) {
  WQCLOUD_SetProgressTimeout(1000);
  WQComPtr<iWQCloudFile> file;
  ASSERT_EQ(drive_.As(&file), S_OK);
  WQCloudItemsOut listed{};
  EXPECT_EQ(file->ListChildren(L"/drives/b!D1/items/SILENT", &WQCLOUD_OnItemsResult, nullptr, &listed, 0), E_TIMEOUT);
  EXPECT_EQ(listed.count, 0u);
  EXPECT_EQ(Get(site_ + L"/silent", nullptr), E_TIMEOUT);
  WQCLOUD_SetProgressTimeout(0);
  EXPECT_EQ(WQCLOUD_GetProgressTimeout(), WQCLOUD_DEFAULT_PROGRESS_TIMEOUT_MS);
  WQCloudItem* item = nullptr;
  EXPECT_EQ(file->GetItem(L"/drives/b!D1/items/C0", &KeepItem, nullptr, &item), S_OK);
  WQCLOUD_FreeItem(item);
}

// A server that keeps sending, but far below the floor rate, is stopped
// once a window has passed: a download into memory or a file, and a
// listing whose small pages each come within a window but together far
// too slowly. Each fails as timed out, naming the server, and the
// connector's lock is free again for another thread.
TEST_F(CloudHttps, ATricklingServerIsStoppedAtTheFloorRate) {
  WQCLOUD_SetRateFloor(1024, 1000);
  webtest::TraceWatch trace(env_);
  const std::string origin = webtest::Utf8(server_.WideBase());
  vyrtest::TempDir folder;
  const std::string target = folder / "store.yaf";
  std::ofstream(target, std::ios::binary) << "the old access file";
  WQComPtr<iWQCloudFile> file;
  ASSERT_EQ(drive_.As(&file), S_OK);
  const struct {
    const char* what;
    std::function<HRESULT()> run;
  } cases[] = {
      {"a download into memory",
       [&] {
         WQBstr data = nullptr;
         const HRESULT hr =
             file->Download(L"/drives/b!D1/items/TRICKLE", 0, 0, &WQCLOUD_OnDataResult, nullptr, &data, nullptr);
         EXPECT_EQ(data, nullptr);
         WQBSTR_Free(data);
         return hr;
       }},
      {"a download to a file",
       [&] {
         return conn_->DownloadInto(L"/drives/b!D1/items/TRICKLE", 0, 0, nullptr, webtest::Wide(target).c_str());
       }},
      {"a listing of slow small pages",
       [&] {
         WQCloudItemsOut listed{};
         const HRESULT hr =
             file->ListChildren(L"/drives/b!D1/items/TRICKLEPAGES", &WQCLOUD_OnItemsResult, nullptr, &listed, 0);
         EXPECT_EQ(listed.count, 0u);
         WQCLOUD_FreeItems(listed.items, listed.count);
         return hr;
       }},
  };
  for (const auto& c : cases) {
    const std::string text = trace.Of([&] { EXPECT_EQ(c.run(), E_TIMEOUT) << c.what; });
    EXPECT_NE(text.find("The server " + origin + " sent"), std::string::npos) << c.what << ":\n" << text;
    EXPECT_EQ(ReadFileBytes(target), "the old access file");
    HRESULT other = E_FAIL;
    std::thread([&] {
      WQCloudItem* item = nullptr;
      other = file->GetItem(L"/drives/b!D1/items/C0", &KeepItem, nullptr, &item);
      WQCLOUD_FreeItem(item);
    }).join();
    EXPECT_EQ(other, S_OK) << c.what;
  }
  WQCLOUD_SetRateFloor(0, 0);
  uint32_t floor = 0, window = 0;
  WQCLOUD_GetRateFloor(&floor, &window);
  EXPECT_EQ(floor, WQCLOUD_DEFAULT_FLOOR_BYTES_PER_SECOND);
  EXPECT_EQ(window, WQCLOUD_DEFAULT_FLOOR_WINDOW_MS);
}

TEST_F(CloudHttps, ThreadsSharingOneConnectorTakeTurns) {
  // Every operation holds the connector while it uses the one request
  // object: listings and reads from several threads all come out whole.
  WQComPtr<iWQCloudFile> file;
  ASSERT_EQ(drive_.As(&file), S_OK);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&file, &wrong, t] {
      for (int i = 0; i < 5; ++i) {
        WQCloudItemsOut listed{};
        WQCloudItem* item = nullptr;
        if (FAILED(file->ListChildren(L"/drives/b!D1/items/F", &WQCLOUD_OnItemsResult, nullptr, &listed, 0)) ||
            listed.count != 5) {
          ++wrong;
        }
        WQCLOUD_FreeItems(listed.items, listed.count);
        // Not C2: it is named "items", a name no item may have.
        const int ids[] = {0, 1, 3, 4, 5};
        const std::wstring path = L"/drives/b!D1/items/C" + std::to_wstring(ids[(t + i) % 5]);
        if (FAILED(file->GetItem(path.c_str(), &KeepItem, nullptr, &item)) || item == nullptr ||
            std::wstring(item->id) != path.substr(path.rfind(L'/') + 1)) {
          ++wrong;
        }
        WQCLOUD_FreeItem(item);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

}  // namespace cloud_https_test
