// External tokens and share invitations: the header each request gets, the
// share sign-in with its own callback chain, and what their stored
// configurations keep.
#include <gtest/gtest.h>

#include <string>

#include "support/scripted_request.h"
#include "support/web_env.h"
#include "support/web_helpers.h"
#include "web/wqwebauth.h"

namespace share_external_test {

namespace {

using webtest::Bstr;
using webtest::Make;
using webtest::Take;
using webtest::TakeBstr;

// Used both as the server argument of Configure and as the start of the expected exchange address.
// It ends without a slash because the test appends "/token" itself.
constexpr const wchar_t* kServer = L"https://login.example/common/oauth2/v2.0";

// Sends one GET for each URL, in order, each on a new request object that auth has authorised
// first. *last keeps only the result for the final URL, and with an empty list it is not written
// at all, so callers set it beforehand.
std::vector<webtest::SentRequest> SendAuthorized(iWQWebAuth* auth, const std::vector<std::wstring>& urls,
                                                 HRESULT* last) {
  webtest::Script script;
  for (const std::wstring& url : urls) {
    // The exchange is announced before the request goes out. Status and body keep their defaults,
    // as only the outgoing headers matter here.
    webtest::Exchange e;
    e.method = "GET";
    e.url = url;
    script.Expect(e);
    WQComPtr<iWQHttpRequest> request;
    EXPECT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
    *last = auth->AuthorizeRequest(request.Get(), url.c_str());
    // Sent whatever AuthorizeRequest returned, so a caller can also look at the headers of a
    // request that was given none.
    request->Get(url.c_str(), nullptr, nullptr);
  }
  // Returned by value, so the caller can read the requests after the local script is gone.
  return script.Sent();
}

// Takes one object from unconfigured to configured. The order matters: once Configure has
// succeeded, the E_NOT_INITIALIZED results can no longer be provoked.
TEST(ExternalToken, HeaderOnEveryRequestButTempAuth) {
  webtest::WebEnv env;
  auto token = Make<iWQWebAuthExternalToken>(&WQWEB_CreateExternalTokenWebAuth);
  WQComPtr<iWQWebAuth> auth;
  // auth and token are two interfaces of the same object, so what is configured through token
  // governs what auth does.
  ASSERT_EQ(WQComPtr<iWQWebAuthExternalToken>::Share(token.Get()).As(&auth), S_OK);
  WQComPtr<iWQHttpRequest> none;
  // The object is not configured yet either, so this also fixes the order of the checks: the null
  // request is reported before the missing configuration.
  EXPECT_EQ(auth->AuthorizeRequest(none.Get(), L"https://x"), E_INVALIDARG);
  webtest::Script script;
  WQComPtr<iWQHttpRequest> request;
  ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
  EXPECT_EQ(auth->AuthorizeRequest(request.Get(), L"https://x"), E_NOT_INITIALIZED);
  EXPECT_EQ(auth->CheckResponse(request.Get(), nullptr, nullptr), E_NOT_INITIALIZED);
  // Header name and token are both required. The two refused calls must leave the object
  // untouched, or the valid Configure after them would fail as a second one.
  EXPECT_EQ(token->Configure(nullptr, L"X-Api-Key", nullptr), E_INVALIDARG);
  EXPECT_EQ(token->Configure(nullptr, nullptr, L"t"), E_INVALIDARG);
  ASSERT_EQ(token->Configure(L"https://files.example", L"X-Api-Key", L"tok en=/+&"), S_OK);
  // A second Configure is refused even with a name and a token. The header checked further down
  // still carries the first pair.
  EXPECT_EQ(token->Configure(nullptr, L"X", L"y"), E_ALREADY_INITIALIZED);
  int32_t type = 0;
  ASSERT_EQ(auth->GetAuthType(&type), S_OK);
  EXPECT_EQ(type, 8);
  EXPECT_EQ(auth->Refresh(), S_OK);

  HRESULT last = E_FAIL;
  auto sent = SendAuthorized(auth.Get(), {L"https://files.example/a"}, &last);
  EXPECT_EQ(last, S_OK);
  ASSERT_EQ(sent.size(), 1u);
  // The value holds a blank and URL characters on purpose: it must arrive exactly as configured,
  // with no escaping.
  EXPECT_EQ(sent[0].Header(L"X-Api-Key"), L"tok en=/+&");
  // With a tempauth parameter in the query, here as the second one, the request stays without the
  // header. S_FALSE is still a success code, so a caller that must tell the two cases apart has to
  // compare with S_OK.
  sent = SendAuthorized(auth.Get(), {L"https://files.example/a?x=1&tempauth=q"}, &last);
  EXPECT_EQ(last, S_FALSE);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].headers.empty());
  wchar_t* server = nullptr;
  ASSERT_EQ(token->GetServerUrl(&server), S_OK);
  EXPECT_EQ(Take(server), L"https://files.example");
  EXPECT_EQ(token->GetServerUrl(nullptr), E_INVALIDARG);
}

// Runs the same save and reload twice. With access saved, the token comes back and signs a
// request; without it, type and header name are stored but the token is not.
TEST(ExternalToken, StoredTokenFollowsSaveAccess) {
  webtest::WebEnv env;
  for (int32_t saveAccess : {1, 0}) {
    SCOPED_TRACE(saveAccess);
    auto token = Make<iWQWebAuthExternalToken>(&WQWEB_CreateExternalTokenWebAuth);
    ASSERT_EQ(token->Configure(L"https://files.example", L"Authorization", L"Bearer ext-123"), S_OK);
    ASSERT_EQ(token->SetSaveAccess(saveAccess), S_OK);
    ASSERT_EQ(token->SaveConfig(), S_OK);
    GUID id{};
    ASSERT_EQ(token->GetId(&id), S_OK);
    EXPECT_EQ(webtest::StoredNumber(id, L"AuthType"), 8u);
    EXPECT_EQ(webtest::StoredString(id, L"TokenHeaderName"), "Authorization");
    const std::string stored = webtest::StoredBytes(id, L"TokenAccess");
    EXPECT_EQ(stored.empty(), saveAccess == 0);
    if (!stored.empty()) {
      // What is stored starts with a marker, and the token's text must not be readable anywhere in
      // the bytes.
      EXPECT_EQ(stored.substr(0, 4), "_wq_");
      EXPECT_EQ(stored.find("ext-123"), std::string::npos);
    }
    env.ReloadRegistry();
    // Only the id passes from the saved object to the new one.
    WQComPtr<iWQWebAuth> loaded;
    ASSERT_EQ(WQWEB_CreateWebAuthFromConfig(id, loaded.Put()), S_OK);
    // Starts as a failure, so a result that was never written cannot pass for success.
    HRESULT last = E_FAIL;
    auto sent = SendAuthorized(loaded.Get(), {L"https://files.example/b"}, &last);
    // The load succeeds in both rounds; a missing token shows only when a request is to be
    // authorised.
    if (saveAccess == 1) {
      EXPECT_EQ(last, S_OK);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].Header(L"Authorization"), L"Bearer ext-123");
      EXPECT_EQ(loaded->Load(id), E_ALREADY_INITIALIZED);
    } else {
      EXPECT_EQ(last, E_NOT_INITIALIZED);  // no token, so not configured
    }
  }
}

// Builds the configuration by hand, with a type and header name that are valid and token bytes
// that are not, to show that such a token ends like a missing one.
TEST(ExternalToken, TokenThatCannotBeOpenedLeavesItUnconfigured) {
  webtest::WebEnv env;
  const GUID id = webtest::Guid(42);
  webtest::WriteConfig(id, 8, nullptr);
  WQRegKey key;
  WQREG_KeyInit(&key);
  ASSERT_EQ(WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, webtest::ConfigPath(id).c_str(), KEY_ALL_ACCESS), S_OK);
  ASSERT_EQ(WQREG_SetString(&key, L"TokenHeaderName", L"X-Key"), S_OK);
  // The length 10 counts the characters of the text without its closing zero.
  ASSERT_EQ(WQREG_SetBinary(&key, L"TokenAccess", "not a blob", 10), S_OK);
  WQREG_KeyRelease(&key);
  WQComPtr<iWQWebAuth> loaded;
  // Unusable token bytes do not make the load fail; the error appears at the first
  // AuthorizeRequest.
  ASSERT_EQ(WQWEB_CreateWebAuthFromConfig(id, loaded.Put()), S_OK);
  HRESULT last = E_FAIL;
  SendAuthorized(loaded.Get(), {L"https://files.example/c"}, &last);
  EXPECT_EQ(last, E_NOT_INITIALIZED);
}

// Follows one object through its states: unconfigured, without a callback, with callbacks that
// give no code, signed in, and finally rebuilt from its stored configuration.
TEST(ShareInvitation, SignInThroughTheShareCallbackChain) {
  webtest::WebEnv env;
  webtest::OpenEnglishCatalogue();
  WQComPtr<iWQWebAuth> auth;
  ASSERT_EQ(WQWEB_CreateMSShareWebAuth(auth.Put()), S_OK);
  WQComPtr<iWQWebAuthOAuth2> oauth;
  WQComPtr<iWQWebAuthMSShare> share;
  ASSERT_EQ(auth.As(&oauth), S_OK);
  ASSERT_EQ(auth.As(&share), S_OK);
  int32_t type = 0;
  ASSERT_EQ(auth->GetAuthType(&type), S_OK);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(auth->Refresh(), E_NOT_INITIALIZED);
  ASSERT_EQ(oauth->Configure(kServer, L"https://localhost/cb", L"share-client", nullptr, nullptr, nullptr, 0, nullptr,
                             nullptr, nullptr, 1, nullptr),
            S_OK);
  ASSERT_EQ(oauth->SetClientInfo(L"guest@example.org", L"Guest", nullptr, L"ignored prompt", 0), S_OK);
  ASSERT_EQ(share->SetInvitationLink(L"https://files.example/:f:/s/team/Invite?e=1&x=2"), S_OK);

  // Without any share callback: not initialised; the ordinary sign-in
  // callbacks do not count.
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(auth->Refresh(), E_NOT_INITIALIZED);

  // The host's callback passes to its fallback, which gives no code.
  WQWEB_SetSignInCallbacks(nullptr, nullptr, nullptr, &webtest::ScriptedShareSignIn, &webtest::ScriptedShareSignIn);
  // Both callback slots hold the same function, so the order of the queue decides the roles: the
  // first answer passes on, the second is the fallback's.
  webtest::QueueSignIn({WQWEB_E_USE_FALLBACK, L""});
  webtest::QueueSignIn({S_OK, L""});
  {
    webtest::Script script;
    // The callback's S_OK with an empty code must not count as a sign-in, so Refresh turns it into
    // a failure. The empty script plans no exchange, as there is no code to send.
    EXPECT_EQ(auth->Refresh(), static_cast<HRESULT>(0x80770401u));
  }
  ASSERT_EQ(webtest::SignInCalls().size(), 2u);
  // A reference into the recorded calls, so it is read before the next sign-in adds to them. Index
  // 1 is the fallback's call, which must get the same link and prompt data.
  const webtest::SignInCall& call = webtest::SignInCalls()[1];
  EXPECT_EQ(call.invitationLink, L"https://files.example/:f:/s/team/Invite?e=1&x=2");
  EXPECT_EQ(call.ssoFlag, 1u);
  EXPECT_NE(call.prompt.find(L"guest@example.org"), std::wstring::npos) << "the share prompt is always built";
  EXPECT_NE(call.prompt.find(L"Guest"), std::wstring::npos);

  // The object's own callback takes precedence and its code is exchanged.
  ASSERT_EQ(share->SetShareSignInCallback(&webtest::ScriptedShareSignIn), S_OK);
  webtest::QueueSignIn({S_OK, L"share-code"});
  webtest::Script script;
  webtest::Exchange exchange;
  exchange.method = "POST";
  exchange.url = std::wstring(kServer) + L"/token";
  exchange.body = R"({"token_type":"bearer","access_token":"SA","refresh_token":"SR","expires_in":60})";
  exchange.check = [](const webtest::SentRequest& r) {
    EXPECT_EQ(webtest::FormValue(r.body, "code"), "share-code");
    EXPECT_EQ(webtest::FormValue(r.body, "client_id"), "share-client");
  };
  script.Expect(exchange);
  ASSERT_EQ(auth->Refresh(), S_OK);
  WQBstr access = nullptr;
  ASSERT_EQ(oauth->GetTokens(&access, nullptr, nullptr), S_OK);
  // The reply's type "bearer" and token "SA" come back joined, with the type capitalised.
  EXPECT_EQ(TakeBstr(access), L"Bearer SA");

  // Saved with AuthType 4 and the link; rebuilt as a share object.
  GUID id{};
  // SaveConfig is never called here: the successful sign-in is expected to have stored the
  // configuration already.
  ASSERT_EQ(auth->GetId(&id), S_OK);
  EXPECT_EQ(webtest::StoredNumber(id, L"AuthType"), 4u);
  EXPECT_EQ(webtest::StoredString(id, L"InvitationLink"), "https://files.example/:f:/s/team/Invite?e=1&x=2");
  env.ReloadRegistry();
  WQComPtr<iWQWebAuth> loaded;
  ASSERT_EQ(WQWEB_CreateWebAuthFromConfig(id, loaded.Put()), S_OK);
  WQComPtr<iWQWebAuthMSShare> loadedShare;
  ASSERT_EQ(loaded.As(&loadedShare), S_OK);
  WQComPtr<iWQWebAuthOAuth2> loadedOAuth;
  ASSERT_EQ(loaded.As(&loadedOAuth), S_OK);
  // Only the client id is given again. The link is not, so the loaded object has to take it from
  // the store.
  ASSERT_EQ(loadedOAuth->ConfigureClient(L"share-client", nullptr, nullptr, 0), S_OK);
  // A new sign-in hands the stored link to the callback again.
  ASSERT_EQ(loadedShare->SetShareSignInCallback(&webtest::ScriptedShareSignIn), S_OK);
  webtest::QueueSignIn({S_OK, L"", webtest::SignInAnswer::kOther});
  EXPECT_EQ(loaded->CheckResponse(nullptr, nullptr, nullptr), E_INVALIDARG);
  webtest::Script none;
  webtest::Exchange refused;
  refused.method = "GET";
  refused.url = L"https://files.example/r";
  refused.status = 400;
  refused.body = R"({"error":"invalid_grant"})";
  none.Expect(refused);
  WQComPtr<iWQHttpRequest> request;
  ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
  // The result is ignored: the request only has to hold the 400 reply that CheckResponse examines
  // next.
  request->Get(L"https://files.example/r", nullptr, nullptr);
  int32_t error = 0;
  // Starts at 1, so the 0 checked below proves that the call wrote it. A sign-in without a code is
  // reported through this flag, while CheckResponse itself returns S_OK.
  int32_t renewed = 1;
  ASSERT_EQ(loaded->CheckResponse(request.Get(), &error, &renewed), S_OK);
  EXPECT_EQ(renewed, 0);
  EXPECT_EQ(webtest::SignInCalls().back().invitationLink, L"https://files.example/:f:/s/team/Invite?e=1&x=2");
}

}  // namespace

}  // namespace share_external_test
