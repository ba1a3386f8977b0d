// OAuth2 with PKCE across a real HTTP stack: the curl request object against
// the local HTTPS authorization server, which checks the code challenge
// against the verifier (S256), rotates refresh tokens and answers
// invalid_grant once they are revoked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/curl_request.h"
#include "support/oauth_server.h"
#include "support/pkce_oracle.h"
#include "support/web_env.h"
#include "support/web_helpers.h"
#include "web/wqurl.h"
#include "web/wqwebauth.h"

namespace oauth2_https_test {

namespace {

using webtest::FormValue;
using webtest::Make;
using webtest::TakeBstr;

// Globals because the sign-in callback is a plain function without access to the fixture. SetUp
// resets both, so no test sees the values of the one before.
bool g_forgeState = false;
int g_browserVisits = 0;

// Plays the browser: follows nothing, reads the redirect's code and state.
HRESULT Browser(const wchar_t* url, const wchar_t*, const wchar_t*, const wchar_t*, void*, uint32_t, uint32_t,
                wchar_t** code, wchar_t** returnedState, int32_t*) {
  // Counted before anything can fail, so the number covers failed sign-ins too.
  ++g_browserVisits;
  WQComPtr<iWQHttpRequest> request;
  HRESULT hr = WQWEB_CreateHttpRequest(request.Put());
  if (FAILED(hr)) {
    return hr;
  }
  // The result of Get isn't looked at; only the status decides, and anything but a 302 means that
  // no code was issued.
  request->Get(url, nullptr, nullptr);
  uint32_t status = 0;
  request->GetStatus(&status, nullptr);
  if (status != 302) {
    return E_FAIL;
  }
  const std::string location = webtest::ReplyLocation(request.Get());
  // Everything after the question mark. Without one, npos + 1 wraps to 0 and the whole location is
  // searched.
  const std::string query = location.substr(location.find('?') + 1);
  *code = wcsdup(webtest::Wide(FormValue(query, "code")).c_str());
  const std::string state = FormValue(query, "state");
  std::string answered = state;
  // Keeps the length and always changes the value: kab becomes xab, xab becomes yab. An empty
  // state stays empty.
  if (g_forgeState && !answered.empty()) {
    answered[0] = answered[0] == 'x' ? 'y' : 'x';  // one character changed, whatever it was
  }
  *returnedState = wcsdup(webtest::Wide(answered).c_str());
  // Code and state are malloc strings that now belong to the caller. A forged state also ends in
  // S_OK, so noticing it is left to the code that asked.
  return S_OK;
}

// GoogleTest builds a new fixture for each test, and with it a new server object, which is why the
// tests can expect exact counts. env_ is declared first, so it exists before the server and
// outlives it.
class OAuth2Https : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs against a server that isn't
    // up.
    ASSERT_TRUE(server_.Running());
    webtest::InstallCurlRequests(server_.CaFile());
    WQWEB_SetSignInCallbacks(&Browser, nullptr, nullptr, nullptr, nullptr);
    g_forgeState = false;
    g_browserVisits = 0;
  }
  void TearDown() override { webtest::InstallCurlRequests(""); }

  // The client id, secret and user name contain a space, &, = and +, characters with a meaning of
  // their own in queries and forms. A sign-in only works if they are escaped on the way.
  WQComPtr<iWQWebAuthOAuth2> Configured() {
    auto oauth = Make<iWQWebAuthOAuth2>(&WQWEB_CreateOAuth2WebAuth);
    const std::wstring authServer = server_.WideBase() + L"/oauth2";
    EXPECT_EQ(oauth->Configure(authServer.c_str(), L"http://localhost:8400/cb", L"client 1&x", L"s&=cret",
                               L"vyr-test", nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr),
              S_OK);
    EXPECT_EQ(oauth->SetClientInfo(L"ann+x@example.org", nullptr, nullptr, L"prompt", 0), S_OK);
    return oauth;
  }

  int Stat(const char* name) {
    WQComPtr<iWQHttpRequest> request;
    EXPECT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
    uint8_t* body = nullptr;
    uint32_t length = 0;
    const std::wstring url = server_.WideBase() + L"/admin/stats";
    EXPECT_EQ(request->Get(url.c_str(), &body, &length), S_OK);
    // Copied by length before the body is freed; the string also supplies the terminator that atoi
    // needs.
    const std::string text(reinterpret_cast<char*>(body), length);
    free(body);
    // Matches the name in quotes, a colon and exactly one space, so the text "token": 2 gives 2. A
    // name that isn't there gives -1 and can't pass for a count of 0.
    const std::string key = std::string("\"") + name + "\": ";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
  }

  // Returns the error of AuthorizeRequest without contacting the server, otherwise the result of
  // the GET. A caller therefore sees in one value whether the token was available and accepted.
  HRESULT Resource(iWQWebAuth* auth) {
    WQComPtr<iWQHttpRequest> request;
    EXPECT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
    const std::wstring url = server_.WideBase() + L"/resource";
    HRESULT hr = auth->AuthorizeRequest(request.Get(), url.c_str());
    return FAILED(hr) ? hr : request->Get(url.c_str(), nullptr, nullptr);
  }

  webtest::WebEnv env_;
  webtest::OAuthServer server_;
};

TEST_F(OAuth2Https, SignInRefreshAndRevokedRefreshToken) {
  auto oauth = Configured();
  WQComPtr<iWQWebAuth> auth;
  ASSERT_EQ(WQComPtr<iWQWebAuthOAuth2>::Share(oauth.Get()).As(&auth), S_OK);

  // Without any token a request is refused until a sign-in ran.
  EXPECT_EQ(Resource(auth.Get()), E_FAIL);
  // The sign-in: authorize, redirect, code exchange with the verifier.
  ASSERT_EQ(auth->Refresh(), S_OK);
  ASSERT_EQ(Resource(auth.Get()), S_OK);
  EXPECT_EQ(g_browserVisits, 1);
  EXPECT_EQ(Stat("token"), 1);
  EXPECT_EQ(Stat("bad_verifier"), 0);
  // One success, though Resource ran twice: the refused first attempt never became a request.
  EXPECT_EQ(Stat("resource_ok"), 1);
  WQBstr access = nullptr;
  WQBstr refresh = nullptr;
  ASSERT_EQ(oauth->GetTokens(&access, nullptr, &refresh), S_OK);
  const std::wstring firstAccess = TakeBstr(access);
  const std::wstring firstRefresh = TakeBstr(refresh);
  // rfind from position 0 tests for a prefix. The token is handed out with its scheme, ready for a
  // header.
  EXPECT_EQ(firstAccess.rfind(L"Bearer at-", 0), 0u);

  // An hour later the token is refreshed, not signed in again.
  webtest::Advance(3600);
  // Nobody calls Refresh here; AuthorizeRequest notices the age of the token and renews it first.
  ASSERT_EQ(Resource(auth.Get()), S_OK);
  EXPECT_EQ(g_browserVisits, 1);
  EXPECT_EQ(Stat("refresh"), 1);
  ASSERT_EQ(oauth->GetTokens(&access, nullptr, &refresh), S_OK);
  // Both tokens must change: the server issues a new refresh token with each refresh, and the
  // object has to keep the new one for next time.
  EXPECT_NE(TakeBstr(access), firstAccess);
  EXPECT_NE(TakeBstr(refresh), firstRefresh);

  // Revoked refresh tokens: invalid_grant, so a new interactive sign-in.
  WQComPtr<iWQHttpRequest> revoke;
  ASSERT_EQ(WQWEB_CreateHttpRequest(revoke.Put()), S_OK);
  ASSERT_EQ(revoke->Post((server_.WideBase() + L"/admin/revoke").c_str(), "", 0, 0, nullptr), S_OK);
  // Without this second hour the current access token would still do, and the revoked refresh
  // token would never be tried.
  webtest::Advance(3600);
  ASSERT_EQ(Resource(auth.Get()), S_OK);
  // The refused attempt counts as well, so refresh goes to 2 before the second browser visit and
  // the second code exchange.
  EXPECT_EQ(Stat("refresh"), 2);
  EXPECT_EQ(g_browserVisits, 2);
  EXPECT_EQ(Stat("token"), 2);
  EXPECT_EQ(Stat("resource_ok"), 3);

  // The saved configuration holds the last tokens.
  GUID id{};
  ASSERT_EQ(auth->GetId(&id), S_OK);
  WQComPtr<iWQWebAuth> loaded;
  // The test never calls SaveConfig, so the object stored its tokens itself.
  ASSERT_EQ(WQWEB_CreateWebAuthFromConfig(id, loaded.Put()), S_OK);
  WQComPtr<iWQWebAuthOAuth2> loadedOAuth;
  ASSERT_EQ(loaded.As(&loadedOAuth), S_OK);
  // The client's details are given again before the loaded object is used. The visit count stays
  // at 2 because the loaded tokens are enough.
  ASSERT_EQ(loadedOAuth->ConfigureClient(L"client 1&x", L"s&=cret", L"vyr-test", 0), S_OK);
  ASSERT_EQ(Resource(loaded.Get()), S_OK);
  EXPECT_EQ(g_browserVisits, 2);
}

TEST_F(OAuth2Https, ServerRefusesAVerifierThatIsNotTheChallengesOwn) {
  // The peer's own check: a code exchanged with another verifier fails, so
  // the successful exchanges above prove the challenge and verifier match.
  WQComPtr<iWQHttpRequest> request;
  ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
  // Challenge and verifier come from texts of equal length, so only their content can be the
  // reason for the refusal.
  const std::string challenge = webtest::S256(std::string(128, 'A'));
  const std::wstring authorize = server_.WideBase() +
                                 L"/oauth2/authorize?response_type=code&client_id=c&redirect_uri=http%3A%2F%2Fl%2F"
                                 L"&state=s&code_challenge=" +
                                 webtest::Wide(challenge) + L"&code_challenge_method=S256";
  wchar_t* code = nullptr;
  wchar_t* state = nullptr;
  // Called directly, as an ordinary function, to get a real code for this challenge; the web auth
  // object plays no part in this test.
  ASSERT_EQ(Browser(authorize.c_str(), nullptr, nullptr, nullptr, nullptr, 0, 0, &code, &state, nullptr), S_OK);
  const std::string body = "grant_type=authorization_code&code=" + webtest::Utf8(code) +
                           "&redirect_uri=http%3A%2F%2Fl%2F&client_id=c&code_verifier=" + std::string(128, 'B');
  free(code);
  free(state);
  ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
  request->AddHeader(L"Content-Type", L"application/x-www-form-urlencoded");
  EXPECT_EQ(request->Post((server_.WideBase() + L"/oauth2/token").c_str(), body.data(),
                          static_cast<uint32_t>(body.size()), 0, L"&=._"),
            static_cast<HRESULT>(0x80770400u));
  // Shows that the 400 came from the verifier check and not from some other faulty field in the
  // hand-made form.
  EXPECT_EQ(Stat("bad_verifier"), 1);
}

TEST_F(OAuth2Https, ForgedStateExchangesNoCode) {
  auto oauth = Configured();
  g_forgeState = true;
  // Browser reports success and delivers a genuine code, so this error can only come from
  // comparing the returned state with the one sent.
  EXPECT_EQ(oauth->Refresh(), E_WQ_AUTHENTICATION_FAILED);
  EXPECT_EQ(g_browserVisits, 1);
  EXPECT_EQ(Stat("authorize"), 1);
  // The code never left the client: the state is checked before the exchange, not after it.
  EXPECT_EQ(Stat("token"), 0);
}

}  // namespace

}  // namespace oauth2_https_test
