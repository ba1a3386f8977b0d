// OAuth2 with PKCE against the scripted request object: the authorize URL,
// the state check, the code exchange, refresh and its error replies, the
// checks of refused requests, expiries on a fake clock, and a trace that
// never shows a secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "auth/text_util.h"
#include "cloud/connector.h"
#include "foundation/wqtrace.h"
#include "support/echo_forms.h"
#include "support/pkce_oracle.h"
#include "support/scripted_request.h"
#include "support/web_env.h"
#include "support/web_helpers.h"
#include "testenv.h"
#include "web/wqcloudconn.h"
#include "web/wqurl.h"
#include "web/wqwebauth.h"

namespace oauth2_test {

namespace {

using webtest::Base64;
using webtest::Bstr;
using webtest::EchoForm;
using webtest::EchoForms;
using webtest::Exchange;
using webtest::FormValue;
using webtest::Make;
using webtest::SentRequest;
using webtest::Take;
using webtest::TakeBstr;
using webtest::JsonString;
using webtest::TraceText;
using webtest::TraceWatch;

// The authority the tests configure. The object adds the endpoint itself, so the sign-in goes to
// this text plus /authorize and the POSTs go to kTokenUrl, which has to stay this text plus
// /token.
constexpr const wchar_t* kServer = L"https://login.example/tenant/oauth2/v2.0";
constexpr const wchar_t* kTokenUrl = L"https://login.example/tenant/oauth2/v2.0/token";
// The redirect holds ':', '/', '?' and '=', so it only arrives unchanged if it is escaped as one
// parameter value in both the authorize URL and the form body.
constexpr const wchar_t* kRedirect = L"http://localhost:8400/cb?x=1";

// Builds a token endpoint reply by joining text. Nothing is escaped, so both tokens must already
// be valid inside a JSON string. An empty refresh leaves the field out: TokenReply("A", "", 0)
// gives {"token_type":"bearer","access_token":"A","expires_in":0}.
std::string TokenReply(const std::string& access, const std::string& refresh, int expiresIn) {
  std::string reply = R"({"token_type":"bearer","access_token":")" + access + "\"";
  if (!refresh.empty()) {
    reply += R"(,"refresh_token":")" + refresh + "\"";
  }
  return reply + R"(,"expires_in":)" + std::to_string(expiresIn) + "}";
}

// A configured object; tokens optional.
WQComPtr<iWQWebAuthOAuth2> Configured(const wchar_t* access = nullptr, const wchar_t* refresh = nullptr,
                                      uint64_t expiry = 0, const wchar_t* secret = L"s=c#t") {
  auto oauth = Make<iWQWebAuthOAuth2>(&WQWEB_CreateOAuth2WebAuth);
  WQBstr a = access != nullptr ? Bstr(access) : nullptr;
  WQBstr r = refresh != nullptr ? Bstr(refresh) : nullptr;
  // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value. If Configure fails, the test is marked failed but goes on with the object.
  EXPECT_EQ(oauth->Configure(kServer, kRedirect, L"client&id", secret, L"agent/1", a, expiry, r, nullptr,
                             L"https://files.example", 1, nullptr),
            S_OK);
  // The strings are freed as soon as Configure returns, so what a test reads back later through
  // GetTokens has to be held by the object itself.
  WQBSTR_Free(a);
  WQBSTR_Free(r);
  return oauth;
}

// Reads the access token as GetTokens hands it out, scheme included, so tests compare with "Bearer
// AT1" and not "AT1". Without a token the tests expect an empty text. The expiry is in
// milliseconds.
std::wstring Access(iWQWebAuthOAuth2* oauth, uint64_t* expiry = nullptr) {
  WQBstr access = nullptr;
  EXPECT_EQ(oauth->GetTokens(&access, expiry, nullptr), S_OK);
  return TakeBstr(access);
}

std::wstring RefreshToken(iWQWebAuthOAuth2* oauth) {
  WQBstr refresh = nullptr;
  EXPECT_EQ(oauth->GetTokens(nullptr, nullptr, &refresh), S_OK);
  return TakeBstr(refresh);
}

// A scripted GET with a status and body. The other fields of Exchange keep their defaults, so a
// test that needs a transport failure or a check sets it afterwards, as TokenPost does with the
// method.
Exchange Reply(const std::wstring& url, uint32_t status, const std::string& body) {
  Exchange e;
  e.method = "GET";
  e.url = url;
  e.status = status;
  e.body = body;
  return e;
}

// The token endpoint's answer to a POST.
Exchange TokenPost(uint32_t status, const std::string& body) {
  Exchange e = Reply(kTokenUrl, status, body);
  e.method = "POST";
  return e;
}

// The code exchange the sign-in must be followed by, checked against the
// authorize URL the sign-in was shown.
Exchange CodeExchange(const std::string& code, const std::string& reply, const std::string& secret = "s=c#t") {
  Exchange e;
  e.method = "POST";
  e.url = kTokenUrl;
  e.body = reply;
  // The check runs when the request is sent, long after CodeExchange has returned, so code and
  // secret are captured by value. Capturing the parameters by reference would leave them dangling.
  e.check = [code, secret](const SentRequest& r) {
    // Stops the check before back() is called on an empty list, which would be undefined. It also
    // fails an exchange that was sent without any sign-in before it.
    ASSERT_FALSE(webtest::SignInCalls().empty());
    // The latest sign-in is the one that counts: in a test with several, each exchange has to
    // match the URL shown just before it, not the first one.
    const std::string query = webtest::QueryOf(webtest::SignInCalls().back().url);
    EXPECT_EQ(r.options, 1u);
    // The code exchange is sent with flag 0, while the refresh POST in
    // TokensExpireOnTheClockAndRefresh expects 1, so the two kinds of POST cannot share one
    // setting.
    EXPECT_EQ(r.postFlag, 0u);
    EXPECT_EQ(r.kept, L"&=._");
    EXPECT_EQ(r.userAgent, L"agent/1");
    EXPECT_EQ(r.Header(L"Content-Type"), L"application/x-www-form-urlencoded");
    // rfind with position 0 can only match at the start, so this is a prefix test that does not
    // search the rest of the body. It is used the same way for URLs and for the refresh body.
    EXPECT_EQ(r.body.rfind("grant_type=authorization_code&code=", 0), 0u) << r.body;
    EXPECT_EQ(FormValue(r.body, "code"), code);
    EXPECT_EQ(FormValue(r.body, "redirect_uri"), "http://localhost:8400/cb?x=1");
    EXPECT_EQ(FormValue(r.body, "client_id"), "client&id");
    EXPECT_EQ(FormValue(r.body, "client_secret"), secret);
    const std::string verifier = FormValue(r.body, "code_verifier");
    EXPECT_EQ(verifier.size(), 128u);
    // This ties the two halves of PKCE together: the authorize URL carried only the hash, and the
    // verifier sent now must hash to it. A verifier drawn anew between sign-in and exchange would
    // fail here.
    EXPECT_EQ(webtest::S256(verifier), FormValue(query, "code_challenge"));
  };
  return e;
}

// With no tokens configured, Refresh has nothing to refresh and goes to the sign-in callback. The
// answer's code is then exchanged by a POST, and the reply fills the tokens that GetTokens
// returns.
TEST(OAuth2, SignInBuildsTheAuthorizeUrlAndExchangesTheCode) {
  webtest::WebEnv env;
  webtest::Script script;
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
  auto oauth = Configured();
  ASSERT_EQ(oauth->SetClientInfo(L"ann+x@example.org", L"Ann", nullptr, L"Sign in, please", 0), S_OK);
  ASSERT_EQ(oauth->SetFlags(WQWEB_OAUTH2_SEND_SCOPE | WQWEB_OAUTH2_RESPONSE_MODE | WQWEB_OAUTH2_OFFLINE), S_OK);
  // The code holds '&', '=', a blank, '#' and '+', each of which would split or change the form
  // body if it were sent unescaped. CodeExchange expects the decoded value to be the same text.
  webtest::QueueSignIn({S_OK, L"c&d=e f#g+h"});
  script.Expect(CodeExchange("c&d=e f#g+h", TokenReply("AT1", "RT1", 3600)));

  ASSERT_EQ(oauth->Refresh(), S_OK);
  ASSERT_EQ(webtest::SignInCalls().size(), 1u);
  const webtest::SignInCall& call = webtest::SignInCalls()[0];
  EXPECT_EQ(call.prompt, L"Sign in, please");
  EXPECT_EQ(call.userAgent, L"agent/1");
  EXPECT_EQ(call.ssoFlag, 1u);
  const std::string url = webtest::Utf8(call.url);
  EXPECT_EQ(url.rfind("https://login.example/tenant/oauth2/v2.0/authorize?response_type=code&redirect_uri=", 0), 0u)
      << url;
  const std::string query = webtest::QueryOf(call.url);
  // The parameters in their order, each value arriving unchanged.
  const char* order[] = {"response_type=", "&redirect_uri=", "&client_id=", "&login_hint=", "&scope=",
                         "&response_mode=query", "&token_access_type=offline", "&state=", "&code_challenge=",
                         "&code_challenge_method=S256"};
  size_t at = 0;
  // Each search starts where the last one matched, so a parameter that is present but out of order
  // is not found. The first name has no '&' because it opens the query, and the '=' in
  // "&code_challenge=" keeps it from matching "&code_challenge_method=".
  for (const char* name : order) {
    const size_t found = query.find(name, at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  EXPECT_EQ(FormValue(query, "redirect_uri"), "http://localhost:8400/cb?x=1");
  EXPECT_EQ(FormValue(query, "client_id"), "client&id");
  EXPECT_EQ(FormValue(query, "login_hint"), "ann+x@example.org");
  EXPECT_EQ(FormValue(query, "scope"), "Files.ReadWrite.All offline_access User.ReadBasic.All Mail.Send");
  EXPECT_EQ(FormValue(query, "state").size(), 128u);
  // The callback is given the same state that the URL carries. That value is what the answer's
  // state is compared with, as the cases of SignInAnswersThatExchangeNothing show.
  EXPECT_EQ(webtest::Wide(FormValue(query, "state")), call.state);
  // A SHA-256 hash is 32 bytes, which makes 43 base64url characters without padding. A length of
  // 44 would mean that the '=' had been left on.
  EXPECT_EQ(FormValue(query, "code_challenge").size(), 43u);
  // No raw blank may remain in the query, though the scope list is separated by blanks; FormValue
  // above shows that they come back after decoding.
  EXPECT_EQ(query.find(' '), std::string::npos);

  uint64_t expiry = 0;
  // The reply said "bearer" in lower case; the object hands the scheme out as "Bearer".
  EXPECT_EQ(Access(oauth.Get(), &expiry), L"Bearer AT1");
  // The clock counts seconds and the expiry milliseconds. The fake clock has not been advanced
  // during the test, so the sum can be compared exactly instead of within a range.
  EXPECT_EQ(expiry, (webtest::NowSeconds() + 3600) * 1000);
  EXPECT_EQ(RefreshToken(oauth.Get()), L"RT1");
  GUID id{};
  ASSERT_EQ(oauth->GetId(&id), S_OK);
  EXPECT_FALSE(id == GUID{}) << "a successful exchange saves the configuration";
}

// Drives two sign-ins through CheckResponse on one object and compares what each URL carried. A
// state or verifier kept from the first sign-in would make the second predictable.
TEST(OAuth2, EachSignInDrawsNewStateAndVerifier) {
  webtest::WebEnv env;
  webtest::Script script;
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
  auto oauth = Configured();
  webtest::QueueSignIn({S_OK, L"one"});
  webtest::QueueSignIn({S_OK, L"two"});
  WQComPtr<iWQWebAuth> auth;
  ASSERT_EQ(WQComPtr<iWQWebAuthOAuth2>::Share(oauth.Get()).As(&auth), S_OK);
  int32_t error = 0;
  int32_t renewed = 0;
  // A refused request whose reply says invalid_grant signs in again, twice.
  for (int i = 0; i < 2; ++i) {
    // A refused resource request, not a token request. CheckResponse reads invalid_grant from its
    // reply and, as the object holds no refresh token, goes straight to the sign-in.
    Exchange refused;
    refused.method = "GET";
    refused.url = L"https://files.example/x";
    refused.status = 400;
    refused.body = R"({"error":"invalid_grant"})";
    script.Expect(refused);
    // No refresh token in the reply and expires_in 0: the object still has nothing to refresh with
    // in the second pass, so it has to sign in again instead of sending a refresh.
    script.Expect(CodeExchange(i == 0 ? "one" : "two", TokenReply(i == 0 ? "A" : "B", "", 0)));
    WQComPtr<iWQHttpRequest> request;
    ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
    // A refused status comes back as an HRESULT whose last three hex digits read like the status:
    // 400 gives 0x80770400. The token endpoint's 401, 403 and 500 follow the same pattern in other
    // tests.
    EXPECT_EQ(request->Get(L"https://files.example/x", nullptr, nullptr), static_cast<HRESULT>(0x80770400u));
    ASSERT_EQ(auth->CheckResponse(request.Get(), &error, &renewed), S_OK);
    // The two outputs are separate: error says that the reply named an error, renewed that new
    // tokens were fetched, so that the caller can send its request again.
    EXPECT_EQ(error, 1);
    EXPECT_EQ(renewed, 1);
  }
  ASSERT_EQ(webtest::SignInCalls().size(), 2u);
  const std::string first = webtest::QueryOf(webtest::SignInCalls()[0].url);
  const std::string second = webtest::QueryOf(webtest::SignInCalls()[1].url);
  EXPECT_NE(FormValue(first, "state"), FormValue(second, "state"));
  // The verifier itself is not in the URL, but equal verifiers would give equal challenges, so
  // different challenges prove different verifiers.
  EXPECT_NE(FormValue(first, "code_challenge"), FormValue(second, "code_challenge"));
  EXPECT_EQ(FormValue(first, "scope", nullptr), "");  // flag 4 not set
  EXPECT_EQ(Access(oauth.Get()), L"Bearer B");
}

// Sign-ins that end before the code exchange: an answer without a code, one with a wrong or
// missing state, a refusal, and missing callbacks. The state must be checked before anything is
// sent, since a code from another sign-in must not be redeemed.
TEST(OAuth2, SignInAnswersThatExchangeNothing) {
  webtest::WebEnv env;
  webtest::Script script;  // no request may be sent
  struct Case {
    const char* what;
    bool callbacks;
    HRESULT primary;
    bool fallback;
    webtest::SignInAnswer answer;
    HRESULT hr;
  } cases[] = {
      {"no code", true, S_OK, false, {S_OK, L""}, static_cast<HRESULT>(0x80770401u)},
      {"another state", true, S_OK, false, {S_OK, L"code", webtest::SignInAnswer::kOther}, E_WQ_AUTHENTICATION_FAILED},
      {"no state", true, S_OK, false, {S_OK, L"code", webtest::SignInAnswer::kNone}, E_WQ_AUTHENTICATION_FAILED},
      {"declined", true, S_OK, false, {E_CANCEL, L"code"}, E_CANCEL},
      {"fallback missing", true, WQWEB_E_USE_FALLBACK, false, {}, WQWEB_E_USE_FALLBACK},
      {"fallback without code", true, WQWEB_E_USE_FALLBACK, true, {S_OK, L""}, static_cast<HRESULT>(0x80770401u)},
      {"no callback", false, S_OK, false, {}, E_NOT_INITIALIZED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Callbacks are set for the whole process, so those of the previous case would otherwise still
    // answer in the "no callback" case.
    WQWEB_ResetSignInCallbacks();
    if (c.callbacks) {
      WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, c.fallback ? &webtest::ScriptedSignIn : nullptr, nullptr,
                               nullptr, nullptr);
      if (c.primary == WQWEB_E_USE_FALLBACK) {
        // Both callbacks are the same function and take their answers from one queue, so order
        // matters: the first entry makes the primary ask for the fallback, and the second, queued
        // only if there is a fallback, is what the fallback answers.
        webtest::QueueSignIn({WQWEB_E_USE_FALLBACK, L""});
      }
      if (c.primary != WQWEB_E_USE_FALLBACK || c.fallback) {
        webtest::QueueSignIn(c.answer);
      }
    }
    auto oauth = Configured();
    EXPECT_EQ(oauth->Refresh(), c.hr);
    EXPECT_EQ(Access(oauth.Get()), L"");
  }
  EXPECT_TRUE(script.Sent().empty());
}

// The mark is set for an authority, before an object for it exists. Refresh then ends with
// E_CANCEL and the callback is not reached, although one is installed and would be asked
// otherwise.
TEST(OAuth2, SessionMarkStopsTheSignIn) {
  webtest::WebEnv env;
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(WQWEB_StopAskingThisSession(kServer), S_OK);
  auto oauth = Configured();
  EXPECT_EQ(oauth->Refresh(), E_CANCEL);
  EXPECT_TRUE(webtest::SignInCalls().empty());
  auto unconfigured = Make<iWQWebAuthOAuth2>(&WQWEB_CreateOAuth2WebAuth);
  // Three states of Configure: before it, Refresh reports E_NOT_INITIALIZED; without a server it
  // is refused with E_INVALIDARG; and on an object already configured, a second call with valid
  // arguments gives E_ALREADY_INITIALIZED.
  EXPECT_EQ(unconfigured->Refresh(), E_NOT_INITIALIZED);
  EXPECT_EQ(unconfigured->Configure(nullptr, nullptr, L"c", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                    0, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(oauth->Configure(kServer, nullptr, L"c", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
                             nullptr),
            E_ALREADY_INITIALIZED);
}

TEST(OAuth2, TokensExpireOnTheClockAndRefresh) {
  webtest::WebEnv env;
  webtest::Script script;
  // 100 seconds from now, in milliseconds. The first EnsureToken must still accept the token, so
  // renewing early by 100 seconds or more would break this test; once the clock has moved by 100
  // seconds, the token must count as expired.
  const uint64_t expiry = (webtest::NowSeconds() + 100) * 1000;
  auto oauth = Configured(L"Bearer A0", L"r/t+==", expiry, nullptr);
  ASSERT_EQ(oauth->EnsureToken(), S_OK);  // still valid: nothing sent
  EXPECT_TRUE(script.Sent().empty());
  webtest::Advance(100);
  Exchange refresh;
  refresh.method = "POST";
  refresh.url = kTokenUrl;
  // The lifetime is a JSON string here, not a number, and the reply has no refresh token. The
  // checks below cover both: the text is read as 3600 seconds, and the old refresh token stays.
  refresh.body = R"({"token_type":"Bearer","access_token":"A1","expires_in":"3600"})";
  refresh.check = [](const SentRequest& r) {
    EXPECT_EQ(r.postFlag, 1u);
    EXPECT_EQ(r.options, 1u);
    EXPECT_EQ(r.body.rfind("grant_type=refresh_token&client_id=", 0), 0u) << r.body;
    EXPECT_EQ(FormValue(r.body, "refresh_token"), "r/t+==");
    // Starts as true so that only FormValue can make it false. An object configured without a
    // secret must leave the field out entirely; an empty client_secret would still count as
    // present.
    bool present = true;
    FormValue(r.body, "client_secret", &present);
    EXPECT_FALSE(present);
  };
  script.Expect(refresh);
  ASSERT_EQ(oauth->EnsureToken(), S_OK);
  uint64_t newExpiry = 0;
  EXPECT_EQ(Access(oauth.Get(), &newExpiry), L"Bearer A1");
  EXPECT_EQ(newExpiry, (webtest::NowSeconds() + 3600) * 1000);  // a text counts like the number
  EXPECT_EQ(RefreshToken(oauth.Get()), L"r/t+==");               // kept when the reply has none

  // A refresh reply without an access token keeps the old one.
  webtest::Advance(3600);
  // The last token lives 3600 seconds and the clock has just moved by as much, so this call
  // refreshes. The two tokens are updated independently: the missing access token keeps A1 while
  // r2 replaces the refresh token.
  script.ExpectPost(kTokenUrl, R"({"refresh_token":"r2"})");
  ASSERT_EQ(oauth->EnsureToken(), S_OK);
  EXPECT_EQ(Access(oauth.Get()), L"Bearer A1");
  EXPECT_EQ(RefreshToken(oauth.Get()), L"r2");
}

TEST(OAuth2, ExpiryZero) {
  webtest::WebEnv env;
  webtest::Script script;
  // Without a refresh token, expiry 0 never expires.
  auto lasting = Configured(L"Bearer A", nullptr, 0);
  // Ten years pass, and EnsureToken still accepts the token. Neither call may send or ask: the
  // script expects no request yet, and no sign-in callback is set, so trying to sign in would
  // fail.
  webtest::Advance(10 * 365 * 86400ull);
  EXPECT_EQ(lasting->EnsureToken(), S_OK);
  EXPECT_EQ(lasting->Refresh(), S_OK);
  // With one, every call refreshes.
  auto refreshing = Configured(L"Bearer A", L"R", 0);
  // Neither reply has an expires_in, so the token does not gain a lifetime from the first refresh.
  // That is why the second EnsureToken sends a request again and ends with A3, not A2.
  script.ExpectPost(kTokenUrl, R"({"access_token":"A2"})");
  script.ExpectPost(kTokenUrl, R"({"access_token":"A3"})");
  EXPECT_EQ(refreshing->EnsureToken(), S_OK);
  EXPECT_EQ(refreshing->EnsureToken(), S_OK);
  EXPECT_EQ(Access(refreshing.Get()), L"A3");  // no token type: the token alone
  EXPECT_EQ(script.Sent().size(), 2u);
}

// Each row starts with an expired token and one refresh that fails. Rows with signIn set go on to
// a sign-in and end with new tokens; the others return the failure and must leave both old tokens
// as they were.
TEST(OAuth2, RefreshFailuresAndWhenTheyLeadToASignIn) {
  webtest::WebEnv env;
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
  struct Case {
    const char* what;
    uint32_t status;
    HRESULT failure;
    const char* body;
    bool signIn;
    HRESULT hr;
  } cases[] = {
      {"invalid_grant", 400, S_OK, R"({"error":"invalid_grant","error_codes":[70008]})", true, S_OK},
      {"401", 401, S_OK, R"({"error":"invalid_client","error_codes":[7000215]})", false,
       static_cast<HRESULT>(0x80770401u)},
      {"403", 403, S_OK, R"({"error":"access_denied"})", false, static_cast<HRESULT>(0x80770403u)},
      {"429", 429, S_OK, R"({"error":"temporarily_unavailable"})", true, S_OK},
      {"500", 500, S_OK, "<html>oops</html>", false, static_cast<HRESULT>(0x80770500u)},
      {"no connexion", 0, E_WQ_NO_NETWORK_CONNEXION, "", false, E_WQ_NO_NETWORK_CONNEXION},
      // No reply at all is no refusal: the tokens stay, nobody is asked.
      {"network failure", 0, E_WQ_UNKNOWN_NETWORK_ERROR, "", false, E_WQ_UNKNOWN_NETWORK_ERROR},
      {"time-out", 0, static_cast<HRESULT>(0x80072EE2u), "", false, static_cast<HRESULT>(0x80072EE2u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new script for each row, so that an exchange left over from one row cannot answer the next
    // one's request.
    webtest::Script script;
    // The expiry is in milliseconds, so 1000 is one second after the clock's zero and long past.
    // EnsureToken therefore refreshes without the clock being moved.
    auto oauth = Configured(L"Bearer OLD", L"RT", 1000);
    Exchange refresh;
    refresh.method = "POST";
    refresh.url = kTokenUrl;
    // For the network rows, status is 0 and failure carries the HRESULT. EnsureToken must pass
    // that code on unchanged instead of turning it into one of the 0x8077 status codes.
    refresh.status = c.status;
    refresh.failure = c.failure;
    refresh.body = c.body;
    script.Expect(refresh);
    if (c.signIn) {
      webtest::QueueSignIn({S_OK, L"fresh-code"});
      script.Expect(CodeExchange("fresh-code", TokenReply("NEW", "RT2", 60)));
    }
    // The list of sign-ins grows over all rows of the test, so each row counts from where the
    // previous one ended.
    const size_t before = webtest::SignInCalls().size();
    EXPECT_EQ(oauth->EnsureToken(), c.hr);
    EXPECT_EQ(Access(oauth.Get()), c.signIn ? L"Bearer NEW" : L"Bearer OLD");
    EXPECT_EQ(RefreshToken(oauth.Get()), c.signIn ? L"RT2" : L"RT");
    EXPECT_EQ(webtest::SignInCalls().size() - before, c.signIn ? 1u : 0u);
  }
}

TEST(OAuth2, TokenRepliesThatCannotGoIntoAHeaderAreRefused) {
  webtest::WebEnv env;
  struct Case {
    const char* what;
    std::string reply;
    HRESULT hr;
    // The access token expected afterwards. A refused reply keeps the old one. Letters, digits and
    // "-._~+/" may appear in a token and '=' only at its end, so "ab=c" and "==" are refused while
    // "aZ09-._~+/==" passes.
    const wchar_t* access;
  } cases[] = {
      {"header injection in the token", R"({"token_type":"bearer","access_token":"abc\r\nX-Injected: 1"})",
       E_INVALID_DATA, L"Bearer OLD"},
      {"line feed alone", R"({"access_token":"abc\ndef"})", E_INVALID_DATA, L"Bearer OLD"},
      {"header injection in the type", R"({"token_type":"bearer\r\nX-Injected: 1","access_token":"abc"})",
       E_INVALID_DATA, L"Bearer OLD"},
      {"blank in the token", R"({"access_token":"abc def"})", E_INVALID_DATA, L"Bearer OLD"},
      {"comma in the token", R"({"access_token":"abc,def"})", E_INVALID_DATA, L"Bearer OLD"},
      {"padding inside", R"({"access_token":"ab=c"})", E_INVALID_DATA, L"Bearer OLD"},
      {"only padding", R"({"access_token":"=="})", E_INVALID_DATA, L"Bearer OLD"},
      {"non-ASCII letter", R"({"access_token":"ab\u00e9"})", E_INVALID_DATA, L"Bearer OLD"},
      {"tab in the type", R"({"token_type":"be\tarer","access_token":"abc"})", E_INVALID_DATA, L"Bearer OLD"},
      {"every allowed character", R"({"token_type":"bearer","access_token":"aZ09-._~+/=="})", S_OK,
       L"Bearer aZ09-._~+/=="},
      {"another scheme", R"({"token_type":"DPoP","access_token":"x.y.z"})", S_OK, L"DPoP x.y.z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    webtest::Script script;
    auto oauth = Configured(L"Bearer OLD", L"RT", 1000);
    script.ExpectPost(kTokenUrl, c.reply);
    EXPECT_EQ(oauth->EnsureToken(), c.hr);
    EXPECT_EQ(Access(oauth.Get()), c.access);
    // No row's reply has a refresh token, so RT has to remain whether the reply was taken or
    // refused. A refused reply must not cost the object its way to renew.
    EXPECT_EQ(RefreshToken(oauth.Get()), L"RT");
  }
}

TEST(OAuth2, AuthorizeRequestAndRefusedReplies) {
  webtest::WebEnv env;
  webtest::Script script;
  // An access token with expiry 0 and no refresh token does not expire, so AuthorizeRequest can
  // sign without a token request that the script does not expect.
  auto oauth = Configured(L"Bearer TOKEN", nullptr, 0);
  WQComPtr<iWQWebAuth> auth;
  ASSERT_EQ(WQComPtr<iWQWebAuthOAuth2>::Share(oauth.Get()).As(&auth), S_OK);

  WQComPtr<iWQHttpRequest> request;
  ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
  // A URL that already carries tempauth is not signed, and S_FALSE reports that. The same request
  // object is then authorized for a plain URL, so a header added here would show up as a second
  // one in the count below.
  EXPECT_EQ(auth->AuthorizeRequest(request.Get(), L"https://files.example/a?x=1&tempauth=abc"), S_FALSE);
  ASSERT_EQ(auth->AuthorizeRequest(request.Get(), L"https://files.example/a"), S_OK);
  script.Expect(Reply(L"https://files.example/a", 200, "{}"));
  ASSERT_EQ(request->Get(L"https://files.example/a", nullptr, nullptr), S_OK);
  ASSERT_EQ(script.Sent().size(), 1u);
  EXPECT_EQ(script.Sent()[0].Header(L"Authorization"), L"Bearer TOKEN");
  EXPECT_EQ(script.Sent()[0].headers.size(), 1u) << "the tempauth URL must not add a header";

  struct Case {
    const char* what;
    uint32_t status;
    const char* body;
    int32_t error;
    int32_t renewed;
  } cases[] = {
      {"other error", 400, R"({"error":"invalid_request"})", 1, 0},
      {"description only, not 401", 403, R"({"error_description":"no"})", 1, 0},
      {"not json", 500, "<html/>", 0, 0},
      {"empty", 404, "", 0, 0},
      {"json without error", 404, R"({"value":[]})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script.Expect(Reply(L"https://files.example/b", c.status, c.body));
    ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
    // The result is ignored, as every row is a refused request. CheckResponse reads the status and
    // the reply from the request object itself, so Get has to run before it.
    request->Get(L"https://files.example/b", nullptr, nullptr);
    // Both start at -1, a value no row expects, so the test fails if CheckResponse leaves one of
    // them unset.
    int32_t error = -1;
    int32_t renewed = -1;
    ASSERT_EQ(auth->CheckResponse(request.Get(), &error, &renewed), S_OK);
    // What counts is the reply's content, not its status: JSON with error or error_description
    // gives 1, while HTML, an empty body or JSON without either gives 0. No row renews, and no
    // sign-in callback is set until after the loop.
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(renewed, c.renewed);
  }
  // A 401 with only a description refreshes; without a refresh token that
  // is a sign-in.
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
  webtest::QueueSignIn({S_OK, L"c401"});
  script.Expect(Reply(L"https://files.example/c", 401, R"({"error_description":"expired"})"));
  // The new tokens come without a refresh token and with expiry 0, so the object holds a lasting
  // token again and the Access check below reads it without a refresh.
  script.Expect(CodeExchange("c401", TokenReply("AFTER401", "", 0)));
  ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
  request->Get(L"https://files.example/c", nullptr, nullptr);
  int32_t error = 0;
  int32_t renewed = 0;
  ASSERT_EQ(auth->CheckResponse(request.Get(), &error, &renewed), S_OK);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(renewed, 1);
  EXPECT_EQ(Access(oauth.Get()), L"Bearer AFTER401");
  EXPECT_EQ(auth->CheckResponse(nullptr, &error, &renewed), E_INVALIDARG);
}


// The web lines go to the diagnostic trace, never to the default trace
// (the tool's command log), and show no secret; a server's error reply is
// cut and its control characters escaped.
TEST(OAuth2, TraceNeverShowsSecrets) {
  webtest::WebEnv env;
  const std::string commandLog = env.dir() / "command.log";
  const char* oldTmp = getenv("TMP");
  // Copied at once, because the setenv below may change or free the text that getenv pointed to.
  // Afterwards oldTmp is only compared with null, to tell an unset TMP from an empty one.
  const std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
  // Sends the diagnostic trace into the test's own directory; it must be set before the trace is
  // opened.
  setenv("TMP", env.dir().path().c_str(), 1);
  int opened = 0;
  ASSERT_EQ(WQTRACE_OpenDefault(webtest::Wide(commandLog).c_str(), 0, &opened), S_OK);
  ASSERT_EQ(WQTRACE_OpenDiagnosticTrace(0, L"webtrace"), S_OK);
  wchar_t* diagnostic = nullptr;
  ASSERT_EQ(WQTRACE_GetPath(WQTRACE_GetDiagnosticTrace(), &diagnostic), S_OK);
  const std::string tracePath = webtest::Utf8(Take(diagnostic));
  const std::string errorJson = R"({"error":"invalid_client","error_codes":[7000215,2]})";
  const std::string forged = "FORGED-LINE";
  // A refusal with every trap in one body: an error code, a line break followed by a made-up line,
  // a filling longer than any cut, and an end mark. It has 52 + 2 + 11 + 2000 + 17 = 2082 bytes,
  // and that whole length is what the trace has to name.
  const std::string refused = errorJson + "\r\n" + forged + std::string(2000, 'x') + "TAIL-OF-THE-REPLY";
  {
    // Script and object live only in this block, so they are released while the traces are still
    // open and anything they trace on their way out is searched too.
    webtest::Script script;
    WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
    auto oauth = Configured(nullptr, nullptr, 0, L"CLIENT-SECRET-XYZ");
    webtest::QueueSignIn({S_OK, L"CODE-SECRET-XYZ"});
    script.Expect(CodeExchange("CODE-SECRET-XYZ", TokenReply("ACCESS-SECRET-XYZ", "REFRESH-SECRET-XYZ", 1),
                               "CLIENT-SECRET-XYZ"));
    Exchange bad;
    bad.method = "POST";
    bad.url = kTokenUrl;
    bad.status = 401;
    bad.body = refused;
    script.Expect(bad);
    ASSERT_EQ(oauth->Refresh(), S_OK);
    // The token from the exchange lives one second. Moving the clock by ten makes EnsureToken send
    // a refresh, which meets the scripted 401.
    webtest::Advance(10);
    EXPECT_EQ(oauth->EnsureToken(), static_cast<HRESULT>(0x80770401u));
  }
  // Both traces are closed before they are read, so the searches below see complete files; a line
  // still buffered could otherwise hide a secret.
  WQTRACE_CloseDiagnosticTrace();
  WQTRACE_CloseDefault();
  if (oldTmp != nullptr) {
    setenv("TMP", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMP");
  }
  const std::string text = TraceText(tracePath);
  // ACCESS-SECRET-XYZ has 17 characters: 6 + 1 + 6 + 1 + 3. This also proves that the trace was
  // written at all, without which the searches for absent text would pass on an empty file.
  EXPECT_NE(text.find("access token of 17 characters"), std::string::npos) << text;
  // The refused refresh carried the refresh token and the client's secret:
  // its reply is traced as length and status, its code withheld where it
  // shares a piece with a secret ("client").
  EXPECT_NE(text.find("an error of " + std::to_string(refused.size()) + " bytes with status 401"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("invalid_client"), std::string::npos) << text;
  EXPECT_EQ(text.find(forged), std::string::npos) << "no line of the server's making";
  EXPECT_EQ(text.find("xxxxxxxx"), std::string::npos) << text;
  for (const char* secret : {"ACCESS-SECRET", "REFRESH-SECRET", "CLIENT-SECRET", "CODE-SECRET"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the trace:\n" << text;
  }
  // The command log was open during the same calls, so a web line that went to the default trace
  // would be found here.
  const std::string log = TraceText(commandLog);
  EXPECT_EQ(log.find("access token of"), std::string::npos) << "web lines in the command log:\n" << log;
  EXPECT_EQ(log.find("invalid_client"), std::string::npos) << log;
}

// Tokens and the client secret go to the authority in the body of a POST:
// only over https, also for a configuration stored with another one.
TEST(OAuth2, TheAuthorityIsHttpsOnly) {
  webtest::WebEnv env;
  webtest::Script script;
  for (const wchar_t* authority : {L"http://login.example/tenant/oauth2/v2.0", L"HTTP://127.0.0.1:8443/oauth2",
                                   L"ftp://login.example/oauth2", L"login.example/oauth2",
                                   L"https://user@login.example/oauth2"}) {
    auto oauth = Make<iWQWebAuthOAuth2>(&WQWEB_CreateOAuth2WebAuth);
    EXPECT_EQ(oauth->Configure(authority, kRedirect, L"client", L"secret", nullptr, nullptr, 0, nullptr, nullptr,
                               nullptr, 0, nullptr),
              E_INVALIDARG)
        << webtest::Utf8(authority);
  }
  auto upper = Make<iWQWebAuthOAuth2>(&WQWEB_CreateOAuth2WebAuth);
  EXPECT_EQ(upper->Configure(L"HTTPS://login.example/t", kRedirect, L"client", nullptr, nullptr, nullptr, 0, nullptr,
                             nullptr, nullptr, 0, nullptr),
            S_OK);

  // A stored configuration edited to name an http authority: its refresh
  // token is not sent.
  auto oauth = Configured(L"Bearer A", L"STORED-REFRESH", 1);
  // Has to come before SaveConfig, which writes the configuration that is edited below. GetId then
  // gives the GUID from which the registry path is built.
  ASSERT_EQ(oauth->SetSaveAccess(1), S_OK);
  ASSERT_EQ(oauth->SaveConfig(), S_OK);
  GUID id{};
  ASSERT_EQ(oauth->GetId(&id), S_OK);
  WQRegKey key;
  WQREG_KeyInit(&key);
  ASSERT_EQ(WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, webtest::ConfigPath(id).c_str(), KEY_ALL_ACCESS), S_OK);
  ASSERT_EQ(WQREG_SetString(&key, L"AuthServerUrl", L"http://login.example/tenant/oauth2/v2.0"), S_OK);
  WQREG_KeyRelease(&key);
  // The registry is loaded anew after the key has been released, so the object created next reads
  // the edited value as stored.
  env.ReloadRegistry();
  WQComPtr<iWQWebAuth> loaded;
  ASSERT_EQ(WQWEB_CreateWebAuthFromConfig(id, loaded.Put()), S_OK);
  WQComPtr<iWQWebAuthOAuth2> again;
  ASSERT_EQ(loaded.As(&again), S_OK);
  ASSERT_EQ(again->ConfigureClient(L"client&id", L"s=c#t", nullptr, 0), S_OK);
  // Loading the edited configuration succeeds; it is the use that fails. The authority must
  // therefore be checked before each request as well, not only in Configure, which reports
  // E_INVALIDARG for the same fault.
  EXPECT_EQ(loaded->Refresh(), E_INVALID_DATA);
  EXPECT_TRUE(script.Sent().empty());
}

// A reply of the given JSON padded with blanks to size bytes.
std::string Padded(std::string json, size_t size) {
  // Takes the closing brace off, fills with blanks and puts the brace back, so the JSON stays
  // valid: {"a":1} padded to 10 becomes 6 characters, 3 blanks and the brace. The text must end in
  // '}' and size must not be below its length, or resize would cut it.
  json.pop_back();
  json.resize(size - 1, ' ');
  return json + "}";
}

// Every reply the object reads is held to the reply limit: a token reply,
// a refusal's error text and the reply CheckResponse looks at are refused
// above it, unread; a token reply at the limit is taken.
TEST(OAuth2, RepliesAboveTheLimitAreRefusedUnread) {
  webtest::WebEnv env;
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
  const size_t limit = wqweb::kMaxParsedReply;
  webtest::Script script;
  // One size on each side of the border: a reply of exactly the limit is taken, one byte more is
  // refused with E_INVALID_DATA, and the object then holds no token at all.
  for (const size_t size : {limit, limit + 1}) {
    auto oauth = Configured();
    webtest::QueueSignIn({S_OK, L"CODE"});
    script.Expect(CodeExchange("CODE", Padded(TokenReply("AT", "RT", 60), size)));
    EXPECT_EQ(oauth->Refresh(), size <= limit ? S_OK : E_INVALID_DATA) << size;
    EXPECT_EQ(Access(oauth.Get()), size <= limit ? L"Bearer AT" : L"") << size;
  }
  const size_t above = limit + 1;

  // A refresh's reply.
  auto oauth = Configured(L"Bearer OLD", L"RT", 1000);
  script.Expect(TokenPost(200, Padded(TokenReply("NEW", "RT2", 60), above)));
  // The oversized reply leaves the expired token in place. The next EnsureToken relies on that to
  // send a second refresh.
  EXPECT_EQ(oauth->EnsureToken(), E_INVALID_DATA);
  EXPECT_EQ(Access(oauth.Get()), L"Bearer OLD");

  // A refused refresh's error text is not read, so not traced either.
  script.Expect(TokenPost(401, Padded(R"({"error":"invalid_client"})", above)));
  TraceWatch trace(env);
  // An oversized refusal still reports its 401, unlike an oversized success reply, which gives
  // E_INVALID_DATA: the status is known without reading the body.
  const std::string text = trace.Of([&] { EXPECT_EQ(oauth->EnsureToken(), static_cast<HRESULT>(0x80770401u)); });
  EXPECT_EQ(text.find("invalid_client"), std::string::npos) << text.substr(0, 300);

  // The reply of a request the object is asked to check.
  WQComPtr<iWQWebAuth> auth;
  ASSERT_EQ(oauth.As(&auth), S_OK);
  WQComPtr<iWQHttpRequest> request;
  ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
  script.Expect(Reply(L"https://files.example/x", 400, Padded(R"({"error":"other"})", above)));
  request->Get(L"https://files.example/x", nullptr, nullptr);
  int32_t error = 0, renewed = 0;
  EXPECT_EQ(auth->CheckResponse(request.Get(), &error, &renewed), E_INVALID_DATA);
  EXPECT_EQ(error, 0);
  // Everything scripted was used, so none of the results above came about without the request that
  // was meant to cause it.
  EXPECT_EQ(script.Remaining(), 0u);
}

// A token endpoint that echoes the request into its refusal: the object's
// own secrets, in every form the echo may take, never reach the trace, also
// where the 512-byte cut would leave a piece of one.
TEST(OAuth2, AnEchoedRequestInARefusalShowsNoSecret) {
  webtest::WebEnv env;
  const char* oldTmp = getenv("TMP");
  const std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
  setenv("TMP", env.dir().path().c_str(), 1);
  ASSERT_EQ(WQTRACE_OpenDiagnosticTrace(0, L"echotrace"), S_OK);
  wchar_t* diagnostic = nullptr;
  ASSERT_EQ(WQTRACE_GetPath(WQTRACE_GetDiagnosticTrace(), &diagnostic), S_OK);
  const std::string tracePath = webtest::Utf8(Take(diagnostic));
  // The same secrets in four spellings: percent escapes in upper and lower case, plain text, and
  // JSON with escaped slashes. A search for the stored text alone would miss three of them.
  const std::string echoes[] = {
      "grant_type=refresh_token&client_id=client%26id&client_secret=SEC%2FRET%3D2&refresh_token=REF%2FRESH%2B1",
      "client_secret=SEC%2fRET%3d2&refresh_token=REF%2fRESH%2b1",
      "raw: SEC/RET=2 REF/RESH+1 ACC/ESS VER-",
      R"(json: {"client_secret":"SEC\/RET=2","refresh_token":"REF\/RESH+1","auth":"Bearer ACC\/ESS"})",
  };
  std::string body = R"({"error":"invalid_grant","echo":")";
  for (const std::string& echo : echoes) {
    body += echo + " ";
  }
  // The last copy of the refresh token starts just before the cut.
  body += std::string(505 - body.size(), '.') + "REF/RESH+1\"}";
  {
    webtest::Script script;
    // Expiry 1 is one millisecond, long past, so EnsureToken refreshes at once and sends the
    // refresh token and the client secret that the refusal repeats.
    auto oauth = Configured(L"Bearer ACC/ESS", L"REF/RESH+1", 1, L"SEC/RET=2");
    script.Expect(TokenPost(400, body));
    EXPECT_TRUE(FAILED(oauth->EnsureToken()));
  }
  WQTRACE_CloseDiagnosticTrace();
  if (oldTmp != nullptr) {
    setenv("TMP", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMP");
  }
  const std::string text = TraceText(tracePath);
  // Only the reply's length and status are traced.
  EXPECT_NE(text.find("an error of " + std::to_string(body.size()) + " bytes with status 400"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("invalid_grant"), std::string::npos) << text;
  // Short pieces of each secret rather than whole ones, so that a secret which is cut, partly
  // masked or escaped is still noticed.
  for (const char* piece : {"SEC", "RET%", "RET=", "REF", "RESH", "ACC/", "ACC\\/", "ESS"}) {
    EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in the trace:\n" << text;
  }
}

// A refusal that echoes a secret the object holds, in any form the echo may
// take, is not traced: only its length and status are. The same for the
// OAuth2 object's refused refresh and for the connector's refused request,
// signed by that object; a refusal without a secret is traced.
TEST(TracedRefusals, AnEchoedSecretInAnyFormLeavesOnlyTheLengthAndStatus) {
  webtest::WebEnv env;
  webtest::Script script;
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
  // Each secret holds '/', '+' or '=', characters that escaping changes, so its echo forms really
  // differ from the stored text.
  const std::string access = "ACC/ESS+tok=", refresh = "REF/RESH+1", secret = "SEC/RET=2";
  auto oauth = Configured(nullptr, nullptr, 0, webtest::Wide(secret).c_str());
  webtest::QueueSignIn({S_OK, L"CODE"});
  std::string verifier;
  Exchange exchange = CodeExchange("CODE", TokenReply(access, refresh, 3600), secret);
  // Replaces the checks that CodeExchange set: here the verifier is only recorded, as the object
  // draws it itself and the test has no other way to learn it. It is captured by reference and so
  // has to outlive the exchange.
  exchange.check = [&verifier](const SentRequest& r) { verifier = FormValue(r.body, "code_verifier"); };
  script.Expect(exchange);
  ASSERT_EQ(oauth->Refresh(), S_OK);
  ASSERT_EQ(verifier.size(), 128u);

  WQComPtr<iWQWebAuth> auth;
  ASSERT_EQ(oauth.As(&auth), S_OK);
  WQComPtr<iWQHttpRequest> request;
  ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
  WQComPtr<iWQCloudDrive> drive;
  ASSERT_EQ(WQCLOUD_CreateConnector(drive.Put()), S_OK);
  const std::wstring site = L"https://contoso.example/sites/team";
  WQCloudAttachInfo info{auth.Get(), request.Get(), site.c_str()};
  ASSERT_EQ(drive->Attach(&info), S_OK);
  void* self = nullptr;
  ASSERT_EQ(drive->QueryInterface(WQIID_NULL, &self), S_OK);
  // The raw pointer is borrowed. The Release below gives back the reference that QueryInterface
  // added, so the object lives only as long as drive does.
  auto* conn = static_cast<wqcloud::CAPIMSSPV2*>(self);
  drive->Release();

  // Each holder sends one refused request whose reply carries the echo.
  struct Holder {
    const char* what;
    uint32_t status;
    const char* code;
    // reply builds the refusal around an echo, and send scripts that body, sends the request and
    // checks its result. Keeping them apart lets the loop know the body's exact size before it is
    // sent.
    std::function<std::string(const std::string&)> reply;
    std::function<void(const std::string&)> send;
  };
  const std::wstring item = site + L"/_api/v2.0/drives/D/items/I";
  const Holder holders[] = {
      {"connector", 400, "invalidRequest",
       [](const std::string& echo) {
         return R"({"error":{"code":"invalidRequest","message":"The request )" + JsonString(echo) + R"( is bad."}})";
       },
       [&](const std::string& body) {
         script.Expect(Reply(item, 400, body));
         // Preparing comes before the Get, because it is what signs the connector's request. The
         // item lies under the attached site, so it does get signed.
         ASSERT_EQ(conn->PrepareCloudRequest(nullptr, item.c_str()), S_OK);
         EXPECT_EQ(conn->CheckCloudResponse(conn->Request()->Get(item.c_str(), nullptr, nullptr)),
                   static_cast<HRESULT>(0x80770400u));
       }},
      {"OAuth2 object", 401, "invalid_client",
       [](const std::string& echo) { return R"({"error":"invalid_client","echo":")" + echo + "\"}"; },
       [&](const std::string& body) {
         script.Expect(TokenPost(401, body));
         // Only this row moves the clock, so the connector's row, which runs first, still has a
         // token within its 3600 seconds. The 401 replaces no token, so each further pass sends
         // the same refresh token again.
         webtest::Advance(7200);  // past the token's lifetime: a refresh
         EXPECT_EQ(oauth->EnsureToken(), static_cast<HRESULT>(0x80770401u));
       }},
  };
  TraceWatch trace(env);
  for (const Holder& holder : holders) {
    // The cast gives all four pointers one type: verifier is not const while the others are, and a
    // braced list in a range loop needs a single element type.
    for (const std::string* held : {&access, &refresh, &secret, static_cast<const std::string*>(&verifier)}) {
      for (const EchoForm& form : EchoForms()) {
        const std::string echo = form.of(*held);
        const std::string body = holder.reply(echo);
        const std::string text = trace.Of([&] { holder.send(body); });
        const std::string withheld =
            "an error of " + std::to_string(body.size()) + " bytes with status " + std::to_string(holder.status);
        EXPECT_NE(text.find(withheld), std::string::npos)
            << holder.what << ", " << form.what << " of " << held->substr(0, 12) << ":\n"
            << text;
        // The first 8 characters are enough to catch a secret that was cut short, for example
        // "SEC/RET=" of "SEC/RET=2".
        EXPECT_EQ(text.find(held->substr(0, 8)), std::string::npos) << text;
      }
    }
    // Without an echo: still no text of the body of a reply to a request
    // that carried a secret, its code neither.
    const std::string body = holder.reply("OTHER/TOKEN+3=");
    const std::string text = trace.Of([&] { holder.send(body); });
    EXPECT_EQ(text.find("OTHER/TOKEN+3="), std::string::npos) << holder.what << ":\n" << text;
    EXPECT_EQ(text.find(holder.code), std::string::npos) << holder.what << ":\n" << text;
  }
  // A request that carried no credential (to another host): its refusal is
  // traced, cut and escaped, unless it echoes a secret the connector knows.
  const std::wstring elsewhere = L"https://files.example/x";
  const std::string errorJson = R"({"error":{"code":"gone","message":"OTHER/TOKEN+3="}})";
  const std::string unsigned_ = errorJson + "\r\nFORGED-LINE" + std::string(2000, 'x');
  const std::string plain = trace.Of([&] {
    script.Expect(Reply(elsewhere, 400, unsigned_));
    ASSERT_EQ(conn->PrepareCloudRequest(nullptr, elsewhere.c_str()), S_OK);
    conn->CheckCloudResponse(conn->Request()->Get(elsewhere.c_str(), nullptr, nullptr));
  });
  // The cut counts bytes of the reply, not of the escaped text: CR and LF count as 2, though they
  // are traced as 8 characters. With 52 bytes of JSON and 11 for the forged line, 512 - 52 - 2 -
  // 11 leaves 447 of the 2000 x.
  const size_t xs = 512 - errorJson.size() - 2 - strlen("FORGED-LINE");
  EXPECT_NE(plain.find(errorJson + "\\x0D\\x0AFORGED-LINE" + std::string(xs, 'x') + "...>"), std::string::npos)
      << plain;
  // One x more than fits must not appear; together with the check above this fixes the cut to the
  // byte.
  EXPECT_EQ(plain.find(std::string(xs + 1, 'x')), std::string::npos);
  for (const EchoForm& form : EchoForms()) {
    // Only the connector's reply builder is used here. Its send would go to the signed item, while
    // this request goes to the other host and carries no credential, so that the echo alone is the
    // reason to withhold.
    const std::string body = holders[0].reply(form.of(access));
    const std::string text = trace.Of([&] {
      script.Expect(Reply(elsewhere, 400, body));
      ASSERT_EQ(conn->PrepareCloudRequest(nullptr, elsewhere.c_str()), S_OK);
      conn->CheckCloudResponse(conn->Request()->Get(elsewhere.c_str(), nullptr, nullptr));
    });
    EXPECT_NE(text.find("repeats a secret"), std::string::npos) << form.what << ":\n" << text;
  }

  // A connector signed with an external token withholds that token too.
  auto token = Make<iWQWebAuthExternalToken>(&WQWEB_CreateExternalTokenWebAuth);
  ASSERT_TRUE(token);
  ASSERT_EQ(token->Configure(nullptr, L"X-Token", L"EXT/TOKEN+9"), S_OK);
  WQComPtr<iWQHttpRequest> second;
  ASSERT_EQ(WQWEB_CreateHttpRequest(second.Put()), S_OK);
  WQComPtr<iWQCloudDrive> other;
  ASSERT_EQ(WQCLOUD_CreateConnector(other.Put()), S_OK);
  WQCloudAttachInfo otherInfo{token.Get(), second.Get(), site.c_str()};
  ASSERT_EQ(other->Attach(&otherInfo), S_OK);
  ASSERT_EQ(other->QueryInterface(WQIID_NULL, &self), S_OK);
  auto* signedByToken = static_cast<wqcloud::CAPIMSSPV2*>(self);
  other->Release();
  // The echo is the whole header line in base64. "X-Token: " has 9 bytes, a multiple of 3, so the
  // token starts on a group border and is encoded just as it would be alone.
  const std::string body = holders[0].reply(Base64("X-Token: EXT/TOKEN+9", false));
  const std::string text = trace.Of([&] {
    script.Expect(Reply(item, 400, body));
    ASSERT_EQ(signedByToken->PrepareCloudRequest(nullptr, item.c_str()), S_OK);
    signedByToken->CheckCloudResponse(signedByToken->Request()->Get(item.c_str(), nullptr, nullptr));
  });
  EXPECT_NE(text.find("an error of " + std::to_string(body.size()) + " bytes with status 400"), std::string::npos)
      << text;
  // Every scripted reply was fetched, so each trace that was searched belongs to a request that
  // was really sent.
  EXPECT_EQ(script.Remaining(), 0u);
}

}  // namespace

}  // namespace oauth2_test
