// OAuth2 with PKCE: the authorize URL, the sign-in through the host's
// callback, the code exchange, the refresh and the token replies.
#include "auth/oauth2.h"

#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "access/wqaccalg.h"
#include "auth/echo_check.h"
#include "auth/web_clock.h"
#include "cryptocore/algids.h"
#include "cryptocore/random.h"
#include "foundation/wqconv.h"
#include "foundation/wqguid.h"
#include "foundation/wqjson.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqtrace.h"
#include "web/wqurl.h"

namespace wqweb {

namespace {

// Returned when the sign-in ended without an authorization code.
constexpr HRESULT E_HTTP_UNAUTHORIZED = static_cast<HRESULT>(0x80770401u);
// 96 bytes are 32 groups of three and encode to 128 base64 characters without padding, the longest
// code verifier RFC 7636 allows.
constexpr uint32_t kPkceRandomBytes = 96;

// A value as it goes into a query or a form body.
template <class Target>
HRESULT AppendParam(Target* target, const wchar_t* name, const wchar_t* value) {
  // The name is appended as it stands, with its "&" and "=", and only the value is encoded. The
  // target is untouched when encoding fails. Values can be secrets, so the encoded copy is
  // released with FreeSecretText.
  wchar_t* encoded = nullptr;
  HRESULT hr = WQWEB_EncodeQueryValue(value, &encoded);
  if (FAILED(hr)) {
    return hr;
  }
  *target += name;
  *target += encoded;
  FreeSecretText(encoded);
  return S_OK;
}

// The b64token of RFC 6750: what may stand after the scheme in an
// Authorization header. A reply with anything else (a line break above
// all) must not reach a request header.
bool IsHeaderToken(const wchar_t* text, size_t n) {
  // Takes a run of allowed characters, then a run of "=", and accepts only if that reaches the
  // end. "abc==" passes; "a=b" stops at index 2 of 3 and fails; empty text and "=" alone fail for
  // lack of a first character.
  size_t i = 0;
  const auto allowed = [](wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
           (c != L'\0' && wcschr(L"-._~+/", c) != nullptr);
  };
  while (i < n && allowed(text[i])) {
    ++i;
  }
  if (i == 0) {
    return false;
  }
  while (i < n && text[i] == L'=') {
    ++i;
  }
  return i == n;
}

// An authority the tokens may be posted to: https with a host the
// transport reads as we do.
bool IsHttpsUrl(const wchar_t* url) {
  wchar_t* scheme = nullptr;
  // scheme is compared only after the call succeeded, so wcscmp is not given the initial null. A
  // URL that cannot be split counts as not https.
  const bool https = SUCCEEDED(WQWEB_GetUrlOrigin(url, &scheme, nullptr, nullptr)) && wcscmp(scheme, L"https") == 0;
  free(scheme);
  return https;
}

// Size() counts bytes, hence the division: with a 4-byte wchar_t, 40 bytes are 10 characters. An
// absent value gives empty text.
SecretWString BstrText(const SecretBstr& s) {
  return s.Present() ? SecretWString(s.Get(), s.Size() / sizeof(wchar_t)) : SecretWString();
}

// Widens character by character, which is right for ASCII only. It is used on the base64url text
// of MakePkceText.
template <class Text>
SecretWString Widen(const Text& ascii) {
  return SecretWString(ascii.begin(), ascii.end());
}

// A member's text; E_NOTFOUND when the member is missing.
template <class Text>
HRESULT MemberText(iWQJSONItem* item, const wchar_t* name, Text* out) {
  // On failure the target keeps its old value, which lets callers treat a missing member as no
  // change. The text may be a token, so the copy is released with FreeSecretText.
  WQComPtr<iWQJSONItem> member;
  HRESULT hr = item->GetMember(name, member.Put(), 0);
  if (FAILED(hr)) {
    return hr;
  }
  wchar_t* text = nullptr;
  hr = member->GetString(&text);
  if (SUCCEEDED(hr)) {
    *out = text != nullptr ? text : L"";
    FreeSecretText(text);
  }
  return hr;
}

HRESULT ReadBody(iWQHttpRequest* request, uint8_t** body, uint32_t* length) {
  return ReadReplyBody(request, body, length);
}

void FreeBody(uint8_t* body, uint32_t length) {
  Wipe(body, length);
  free(body);
}

// The sign-in callback chain: the object's own callback, else the host's,
// whose "use the fallback" answer hands the same call to the fallback.
template <class Callback, class Call>
HRESULT RunCallbackChain(Callback own, Callback primary, Callback fallback, Call call) {
  // The object's own callback has the last word: even its "use the fallback" answer is returned as
  // it is and the host's callbacks are not tried.
  if (own != nullptr) {
    return call(own);
  }
  if (primary == nullptr) {
    return E_NOT_INITIALIZED;
  }
  HRESULT hr = call(primary);
  if (hr == WQWEB_E_USE_FALLBACK) {
    // Without a fallback the caller gets the primary's answer back, so it still sees a failure.
    hr = fallback != nullptr ? call(fallback) : WQWEB_E_USE_FALLBACK;
  }
  return hr;
}

}  // namespace

// Makes one fresh random text, used for the state as well as for the code verifier. The raw bytes
// and the stack buffer are wiped, and the old content of *out goes before the new is assigned,
// since assign may move to other memory.
HRESULT MakePkceText(SecretString* out) {
  uint8_t random[kPkceRandomBytes];
  HRESULT hr = WQCC_RandomBytes(nullptr, nullptr, 0, sizeof random, random);
  if (FAILED(hr)) {
    return hr;
  }
  char text[WQB64_EncodedLength(kPkceRandomBytes)];
  const size_t n = WQB64_EncodeUrl(random, sizeof random, text);
  Wipe(random, sizeof random);
  WipeString(out);
  out->assign(text, n);
  Wipe(text, sizeof text);
  return S_OK;
}

// The S256 method of RFC 7636: SHA-256 over the characters of the verifier, not over the random
// bytes behind them, then base64url.
HRESULT PkceChallenge(const SecretString& verifier, std::string* out) {
  uint8_t* digest = nullptr;
  uint32_t size = 0;
  HRESULT hr = WQACC_HashBuffer(WQALG_HASH_SHA256, reinterpret_cast<const uint8_t*>(verifier.data()),
                                static_cast<uint32_t>(verifier.size()), &digest, &size);
  if (FAILED(hr)) {
    return hr;
  }
  std::string text(WQB64_EncodedLength(size), '\0');
  WQB64_EncodeUrl(digest, size, text.data());
  free(digest);
  // The challenge is sent without padding. The 32 bytes of a SHA-256 digest need 43 characters; a
  // "=" that fills up to 44 is cut off here.
  while (!text.empty() && text.back() == '=') {
    text.pop_back();
  }
  *out = text;
  return S_OK;
}

COAuth2Core::~COAuth2Core() {
  WipeString(&clientId_);
  WipeString(&clientSecret_);
  WipeString(&codeVerifier_);
  WipeString(&state_);
}

HRESULT COAuth2Core::GetAuthType(int32_t* type) {
  if (type == nullptr) {
    return E_INVALIDARG;
  }
  *type = AuthType();
  return S_OK;
}

// Checks the arguments and copies both tokens into locals before the first member changes, so a
// refused or failed call leaves the object as it was. The server must be https because tokens and
// client secret will be posted to it.
HRESULT COAuth2Core::Configure(const wchar_t* authServerUrl, const wchar_t* redirectUri,
                                     const wchar_t* clientId, const wchar_t* clientSecret,
                                     const wchar_t* userAgent, WQBstr accessToken, uint64_t expiry,
                                     WQBstr refreshToken, const wchar_t* tokenScope, const wchar_t* serverUrl,
                                     int32_t ssoFlag, WQWEB_SignInCallback callback) {
  if (configured_) {
    return E_ALREADY_INITIALIZED;
  }
  if (Empty(authServerUrl) || Empty(clientId) || !IsHttpsUrl(authServerUrl)) {
    return E_INVALIDARG;
  }
  SecretBstr access, refresh;
  if (accessToken != nullptr && FAILED(access.CopyFrom(accessToken, WQBSTR_ByteLen(accessToken)))) {
    return E_OUTOFMEMORY;
  }
  if (refreshToken != nullptr && FAILED(refresh.CopyFrom(refreshToken, WQBSTR_ByteLen(refreshToken)))) {
    return E_OUTOFMEMORY;
  }
  authServerUrl_ = Str(authServerUrl);
  redirectUri_ = Str(redirectUri);
  clientId_ = SecretStr(clientId);
  clientSecret_ = SecretStr(clientSecret);
  userAgent_ = Str(userAgent);
  tokenScope_ = Str(tokenScope);
  serverUrl_ = Str(serverUrl);
  accessToken_.Reset(access.Release());
  refreshToken_.Reset(refresh.Release());
  expiry_ = expiry;
  ssoFlag_ = static_cast<uint32_t>(ssoFlag);
  callback_ = callback;
  Recompute();
  return S_OK;
}

// Sets the client's side only; the authorization server and the tokens are not touched.
HRESULT COAuth2Core::ConfigureClient(const wchar_t* clientId, const wchar_t* clientSecret,
                                           const wchar_t* userAgent, int32_t ssoFlag) {
  if (configured_) {
    return E_ALREADY_INITIALIZED;
  }
  if (Empty(clientId)) {
    return E_INVALIDARG;
  }
  clientId_ = SecretStr(clientId);
  clientSecret_ = SecretStr(clientSecret);
  userAgent_ = Str(userAgent);
  ssoFlag_ = static_cast<uint32_t>(ssoFlag);
  Recompute();
  return S_OK;
}

HRESULT COAuth2Core::SetClientInfo(const wchar_t* login, const wchar_t* accountLabel,
                                         const wchar_t* scopeOverride, const wchar_t* promptText,
                                         int32_t loginFlag) {
  // Null keeps the present login and account label, while the scope override, the prompt text and
  // the flag are replaced on each call.
  if (login != nullptr) {
    login_ = login;
  }
  if (accountLabel != nullptr) {
    accountLabel_ = accountLabel;
  }
  scopeOverride_ = Str(scopeOverride);
  promptText_ = Str(promptText);
  loginFlag_ = static_cast<uint32_t>(loginFlag);
  return S_OK;
}

// The access token is copied into a local and handed over last, so a failed copy of the refresh
// token leaves *accessToken unwritten. The expiry is in milliseconds, with 0 for none known.
HRESULT COAuth2Core::GetTokens(WQBstr* accessToken, uint64_t* expiry, WQBstr* refreshToken) {
  SecretBstr access;  // wiped when the refresh token cannot be copied
  if (accessToken != nullptr && accessToken_.Present()) {
    HRESULT hr = accessToken_.CopyTo(access.Put());
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (refreshToken != nullptr && refreshToken_.Present()) {
    HRESULT hr = refreshToken_.CopyTo(refreshToken);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (access.Present()) {
    *accessToken = access.Release();
  }
  if (expiry != nullptr) {
    *expiry = expiry_;
  }
  return S_OK;
}

// Has a side effect beyond the URL: state_ and codeVerifier_ are made anew and belong to this URL
// alone. A code obtained with an earlier URL can no longer be exchanged after another call.
HRESULT COAuth2Core::BuildAuthorizeUrl(std::wstring* url) {
  if (tokenScope_.empty()) {
    // The default is stored in the member, so the code exchange sends the same scope, and
    // ParseTokenResponse then leaves the server's scope aside.
    tokenScope_ = kDefaultScope;
  }
  wchar_t* base = nullptr;
  HRESULT hr = WQWEB_JoinUrl(authServerUrl_.c_str(), L"/authorize", &base, 0);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring text = std::wstring(base) + L"?response_type=code";
  free(base);
  if (!redirectUri_.empty()) {
    hr = AppendParam(&text, L"&redirect_uri=", redirectUri_.c_str());
  }
  if (SUCCEEDED(hr)) {
    hr = AppendParam(&text, L"&client_id=", clientId_.c_str());
  }
  if (SUCCEEDED(hr) && !login_.empty()) {
    hr = AppendParam(&text, L"&login_hint=", login_.c_str());
  }
  if (SUCCEEDED(hr) && (flags_ & WQWEB_OAUTH2_SEND_SCOPE) != 0) {
    // The override applies to the authorize URL; the token requests send tokenScope_.
    hr = AppendParam(&text, L"&scope=", scopeOverride_.empty() ? tokenScope_.c_str() : scopeOverride_.c_str());
  }
  if (FAILED(hr)) {
    return hr;
  }
  if ((flags_ & WQWEB_OAUTH2_LANGUAGE) != 0) {
    const uint32_t lcid = WQLOC_GetUserLcid();
    if (lcid != 0) {
      text += L"&lc=" + std::to_wstring(static_cast<int>(lcid));
    }
  }
  if ((flags_ & WQWEB_OAUTH2_RESPONSE_MODE) != 0) {
    text += L"&response_mode=query";
  }
  if ((flags_ & WQWEB_OAUTH2_OFFLINE) != 0) {
    text += L"&token_access_type=offline";
  }
  SecretString state;
  hr = MakePkceText(&state);
  if (FAILED(hr)) {
    return hr;
  }
  state_ = Widen(state);
  // The state is base64url text, whose characters may stand in a query as they are, so it is
  // appended without encoding.
  text += L"&state=";
  text += state_.c_str();

  SecretString verifier;
  std::string challenge;
  hr = MakePkceText(&verifier);
  if (SUCCEEDED(hr)) {
    hr = PkceChallenge(verifier, &challenge);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The verifier stays here and only its hash travels in the URL. RequestTokenWithCode later sends
  // the verifier itself, and the server compares the two.
  codeVerifier_ = verifier;
  text += L"&code_challenge=" + std::wstring(challenge.begin(), challenge.end()) + L"&code_challenge_method=S256";
  *url = text;
  return S_OK;
}

// Runs the whole interactive course: authorize URL, prompt, callback, check of the answer, code
// exchange and save. Success means that new tokens were received and saved.
HRESULT COAuth2Core::SignIn() {
  if (!configured_) {
    return E_NOT_INITIALIZED;
  }
  if (WQWEB_ShouldAskSignIn(authServerUrl_.c_str()) == 0) {
    return E_CANCEL;
  }
  std::wstring url;
  HRESULT hr = BuildAuthorizeUrl(&url);
  if (FAILED(hr)) {
    return hr;
  }
  // A prompt set through SetClientInfo is used as it is; otherwise one is built from the login and
  // the account label, with null for whichever is empty.
  std::wstring prompt = promptText_;
  if (prompt.empty()) {
    wchar_t* built = nullptr;
    hr = WQWEB_BuildSignInPrompt(Empty(login_.c_str()) ? nullptr : login_.c_str(),
                                 Empty(accountLabel_.c_str()) ? nullptr : accountLabel_.c_str(), &built);
    if (FAILED(hr)) {
      return hr;
    }
    prompt = built;
    free(built);
  }
  WQWEB_SignInCallback primary = nullptr;
  WQWEB_SignInCallback fallback = nullptr;
  WQWEB_GetSignInCallbacks(&primary, &fallback, nullptr, nullptr, nullptr);
  wchar_t* code = nullptr;
  wchar_t* returnedState = nullptr;
  hr = RunCallbackChain(callback_, primary, fallback, [&](WQWEB_SignInCallback callback) {
    // The lambda can run twice, for the primary and then for the fallback. What the first run left
    // is released and reset, so that its code is not leaked or taken for the fallback's answer.
    FreeSecretText(code);
    FreeSecretText(returnedState);
    code = nullptr;
    returnedState = nullptr;
    int32_t unused = 0;
    return callback(url.c_str(), prompt.c_str(), state_.c_str(), userAgent_.c_str(), nullptr, loginFlag_, ssoFlag_,
                    &code, &returnedState, &unused);
  });
  if (FAILED(hr)) {
    FreeSecretText(code);
    FreeSecretText(returnedState);
    return hr;
  }
  // ExchangeSignInAnswer takes over both texts and frees them, so they must not be used after this
  // call.
  return ExchangeSignInAnswer(code, returnedState);
}

// Owns code and returnedState and frees them on each path. The code is exchanged only if the
// returned state equals the one put into the URL.
HRESULT COAuth2Core::ExchangeSignInAnswer(wchar_t* code, wchar_t* returnedState) {
  HRESULT hr;
  if (Empty(code)) {
    Trace(WQTRACE_LEVEL_WARNING, L"The sign-in gave no authorization code");
    hr = E_HTTP_UNAUTHORIZED;
  } else if (returnedState == nullptr || state_.empty() || wcscmp(state_.c_str(), returnedState) != 0) {
    Trace(WQTRACE_LEVEL_ERROR, L"The sign-in answered with another state; its code is not used");
    hr = E_WQ_AUTHENTICATION_FAILED;
  } else {
    hr = RequestTokenWithCode(code);
  }
  FreeSecretText(code);
  FreeSecretText(returnedState);
  return hr;
}

// Prepares a request for the "/token" address under the authorization server and returns that
// address in *url. The https check comes first, before a request object exists.
HRESULT COAuth2Core::OpenTokenRequest(WQComPtr<iWQHttpRequest>* request, std::wstring* url) {
  // The refresh token, code and client secret go in the body: never in
  // clear, also for a configuration stored before this was checked.
  if (!IsHttpsUrl(authServerUrl_.c_str())) {
    return E_INVALID_DATA;
  }
  HRESULT hr = WQWEB_CreateHttpRequest(request->Put());
  if (SUCCEEDED(hr)) {
    hr = (*request)->SetOptions(1);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // Without a configured user agent a general one is built for this request; userAgent_ itself
  // stays empty.
  std::wstring agent = userAgent_;
  if (agent.empty()) {
    wchar_t* built = nullptr;
    hr = WQWEB_BuildUserAgent(nullptr, nullptr, &built);
    if (FAILED(hr)) {
      return hr;
    }
    agent = built;
    free(built);
  }
  wchar_t* joined = nullptr;
  hr = WQWEB_JoinUrl(authServerUrl_.c_str(), L"/token", &joined, 0);
  if (FAILED(hr)) {
    return hr;
  }
  *url = joined;
  free(joined);
  return (*request)->Initialize(nullptr, 0, 0, agent.c_str());
}

// Consumes the body: the wide text is wiped as soon as the UTF-8 copy has been tried, also when
// that failed. After a failed post the caller can still read status and reply from the request, as
// RefreshAccessToken does.
HRESULT COAuth2Core::PostForm(iWQHttpRequest* request, const std::wstring& url, SecretWString* body,
                                    uint32_t flag) {
  char* utf8 = nullptr;
  uint32_t bytes = 0;
  HRESULT hr = WQSTR_WideToUtf8(body->c_str(), &utf8, &bytes);
  WipeString(body);
  if (FAILED(hr)) {
    return hr;
  }
  hr = request->AddHeader(L"Content-Type", L"application/x-www-form-urlencoded");
  if (SUCCEEDED(hr)) {
    // The length comes from strlen, so the terminator is not posted.
    hr = request->Post(url.c_str(), utf8, static_cast<uint32_t>(strlen(utf8)), flag, L"&=._");
  }
  FreeSecretNarrow(utf8);
  return hr;
}

void COAuth2Core::ListSecrets(SecretList* out) const {
  const SecretWString access = BstrText(accessToken_);
  AddSecret(out, BstrText(refreshToken_));
  AddSecret(out, access);
  // The header value is "Bearer <token>": the token alone too.
  const size_t blank = access.find(L' ');
  if (blank != SecretWString::npos) {
    AddSecret(out, access.data() + blank + 1, access.size() - blank - 1);
  }
  AddSecret(out, clientSecret_);
  AddSecret(out, Widen(codeVerifier_));
}

// Exchanges the authorization code for tokens, using the verifier that BuildAuthorizeUrl left in
// codeVerifier_. Parsed tokens are saved at once, and a failed save is returned as the result
// although the object already holds the tokens.
HRESULT COAuth2Core::RequestTokenWithCode(const wchar_t* code) {
  WQComPtr<iWQHttpRequest> request;
  std::wstring url;
  if (tokenScope_.empty()) {
    tokenScope_ = kDefaultScope;
  }
  HRESULT hr = OpenTokenRequest(&request, &url);
  if (FAILED(hr)) {
    return hr;
  }
  SecretWString body = L"grant_type=authorization_code";
  if (!Empty(code)) {
    hr = AppendParam(&body, L"&code=", code);
  }
  if (SUCCEEDED(hr) && !redirectUri_.empty()) {
    // OAuth2 wants the same redirect URI here as in the authorize request, so it is sent under the
    // same condition as there.
    hr = AppendParam(&body, L"&redirect_uri=", redirectUri_.c_str());
  }
  if (SUCCEEDED(hr) && (flags_ & WQWEB_OAUTH2_SEND_SCOPE) != 0 && !tokenScope_.empty()) {
    hr = AppendParam(&body, L"&scope=", tokenScope_.c_str());
  }
  if (SUCCEEDED(hr)) {
    hr = AppendParam(&body, L"&client_id=", clientId_.c_str());
  }
  if (SUCCEEDED(hr) && !clientSecret_.empty()) {
    hr = AppendParam(&body, L"&client_secret=", clientSecret_.c_str());
  }
  if (SUCCEEDED(hr) && !codeVerifier_.empty()) {
    hr = AppendParam(&body, L"&code_verifier=", Widen(codeVerifier_).c_str());
  }
  if (SUCCEEDED(hr)) {
    hr = PostForm(request.Get(), url, &body, 0);
  }
  // PostForm wipes the body itself; this covers the case where an append failed and the post was
  // never reached.
  WipeString(&body);
  if (FAILED(hr)) {
    Trace(WQTRACE_LEVEL_ERROR, L"The code exchange at %ls failed: 0x%08X", url.c_str(), static_cast<uint32_t>(hr));
    return hr;
  }
  uint8_t* reply = nullptr;
  uint32_t length = 0;
  hr = ReadBody(request.Get(), &reply, &length);
  if (SUCCEEDED(hr)) {
    hr = ParseTokenResponse(reply, length);
  }
  FreeBody(reply, length);
  return FAILED(hr) ? hr : SaveToRegistry();
}

// Three kinds of result matter to the callers. S_OK means new tokens were parsed and saved,
// S_FALSE that refreshing is not possible and the user has to sign in, and a failure that asking
// the user is not the answer.
HRESULT COAuth2Core::RefreshAccessToken() {
  if (!refreshToken_.Present()) {
    return S_FALSE;
  }
  WQComPtr<iWQHttpRequest> request;
  std::wstring url;
  HRESULT hr = OpenTokenRequest(&request, &url);
  if (FAILED(hr)) {
    return hr;
  }
  SecretWString body = L"grant_type=refresh_token";
  const SecretWString refresh = BstrText(refreshToken_);
  hr = AppendParam(&body, L"&client_id=", clientId_.c_str());
  if (SUCCEEDED(hr) && !clientSecret_.empty()) {
    hr = AppendParam(&body, L"&client_secret=", clientSecret_.c_str());
  }
  if (SUCCEEDED(hr)) {
    hr = AppendParam(&body, L"&refresh_token=", refresh.c_str());
  }
  if (SUCCEEDED(hr) && (flags_ & WQWEB_OAUTH2_SEND_SCOPE) != 0 && !tokenScope_.empty()) {
    hr = AppendParam(&body, L"&scope=", tokenScope_.c_str());
  }
  if (SUCCEEDED(hr) && (flags_ & WQWEB_OAUTH2_RESPONSE_MODE) != 0) {
    body += L"&response_mode=query";
  }
  if (FAILED(hr)) {
    WipeString(&body);
    return hr;
  }
  hr = PostForm(request.Get(), url, &body, 1);
  uint8_t* reply = nullptr;
  uint32_t length = 0;
  if (SUCCEEDED(hr)) {
    // ParseTokenResponse replaces the refresh token only when the reply brings one, so a server
    // that keeps the old one valid need not repeat it.
    hr = ReadBody(request.Get(), &reply, &length);
    if (SUCCEEDED(hr)) {
      hr = ParseTokenResponse(reply, length);
    }
    FreeBody(reply, length);
    return FAILED(hr) ? hr : SaveToRegistry();
  }
  uint32_t status = 0;
  if (hr == E_WQ_NO_NETWORK_CONNEXION || FAILED(request->GetStatus(&status, nullptr)) || status == 0) {
    // No reply came: the server refused nothing, so the tokens stay and no
    // sign-in is asked for.
    return hr;
  }
  HRESULT aad = 0;
  if (SUCCEEDED(ReadBody(request.Get(), &reply, &length)) && reply != nullptr) {
    // The request carried the refresh token and the client's secret.
    TraceSignedErrorReply(length, status);
    // The reply is a counted buffer, and the copy gives the text search a terminated string. The
    // copy may hold secrets, so it is a SecretString.
    SecretString text(reinterpret_cast<const char*>(reply), length);
    if (FAILED(WQWEB_GetAadErrorCodeFromText(text.c_str(), static_cast<uint32_t>(text.size()), &aad))) {
      aad = 0;
    }
  }
  FreeBody(reply, length);
  // These answers are returned as errors and lead to no sign-in. Status 400 is in neither range:
  // it goes on to the error code test and, unless that code rules out a sign-in, ends in S_FALSE.
  if ((status >= 401 && status <= 417) || (status >= 500 && status <= 505)) {
    return WQWEB_HResultFromHttpStatus(status);
  }
  if (aad != 0 && WQWEB_IsNoUIAuthenticationError(aad) != 0) {
    return aad;
  }
  return S_FALSE;
}

// Works for both grants. The members are taken over one after another, so an error in a later one
// leaves the earlier ones already changed.
HRESULT COAuth2Core::ParseTokenResponse(const uint8_t* body, uint32_t length) {
  if (body == nullptr || length == 0) {
    return E_INVALID_DATA;
  }
  WQComPtr<iWQJSONItem> reply;
  HRESULT hr = WQJSON_Parse(reinterpret_cast<const char*>(body), length, reply.Put());
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring type;
  hr = MemberText(reply.Get(), L"token_type", &type);
  if (FAILED(hr) && hr != E_NOTFOUND) {
    return hr;
  }
  // The type becomes part of the Authorization header just as the token does, so it has to pass
  // the same character test.
  if (!type.empty() && !IsHeaderToken(type.data(), type.size())) {
    Trace(WQTRACE_LEVEL_ERROR, L"Token reply: the token type is no header token");
    return E_INVALID_DATA;
  }
  // A reply of "bearer" is stored as "Bearer". Only the first letter is changed, and only when the
  // first six are all lower case.
  if (type.compare(0, 6, L"bearer") == 0) {
    type[0] = L'B';
  }
  SecretWString token;
  hr = MemberText(reply.Get(), L"access_token", &token);
  if (SUCCEEDED(hr) && !token.empty() && !IsHeaderToken(token.data(), token.size())) {
    Trace(WQTRACE_LEVEL_ERROR, L"Token reply: the access token is no header token");
    WipeString(&token);
    return E_INVALID_DATA;
  }
  if (SUCCEEDED(hr) && !token.empty()) {
    // The whole header value is stored, for example "Bearer abc", so AuthorizeRequest can use it
    // as it is. Without a type the token stands alone.
    SecretWString value = type.empty() ? token : SecretWString(type.c_str()) + L" " + token;
    hr = accessToken_.CopyFrom(value.data(), static_cast<uint32_t>(value.size() * sizeof(wchar_t)));
    Trace(WQTRACE_LEVEL_INFO, L"Token reply: access token of %u characters", static_cast<unsigned>(token.size()));
    WipeString(&value);
  }
  WipeString(&token);
  if (FAILED(hr) && hr != E_NOTFOUND) {
    return hr;
  }
  // A missing or empty refresh token keeps the one the object has.
  hr = MemberText(reply.Get(), L"refresh_token", &token);
  if (SUCCEEDED(hr) && !token.empty()) {
    hr = refreshToken_.CopyFrom(token.data(), static_cast<uint32_t>(token.size() * sizeof(wchar_t)));
    Trace(WQTRACE_LEVEL_INFO, L"Token reply: refresh token of %u characters", static_cast<unsigned>(token.size()));
  }
  WipeString(&token);
  if (FAILED(hr) && hr != E_NOTFOUND) {
    return hr;
  }
  // The server's scope is taken only when none was configured or defaulted.
  if (tokenScope_.empty()) {
    hr = MemberText(reply.Get(), L"scope", &tokenScope_);
    if (FAILED(hr) && hr != E_NOTFOUND) {
      return hr;
    }
  }
  WQComPtr<iWQJSONItem> expires;
  hr = reply->GetMember(L"expires_in", expires.Put(), 0);
  // Without expires_in the expiry is 0, which EnsureToken and Refresh read as no known end when
  // there is no refresh token.
  if (hr == E_NOTFOUND) {
    expiry_ = 0;
    return S_OK;
  }
  if (FAILED(hr)) {
    return hr;
  }
  int32_t kind = -1;
  uint64_t seconds = 0;
  expires->GetKind(&kind);
  if (kind == eWQJSONKind_Number) {
    int32_t value = 0;
    expires->GetInt(&value);
    // The sign is extended before the conversion to unsigned, so the sum below wraps back: a value
    // of -1 gives an expiry 1000 ms before now, a token already expired.
    seconds = static_cast<uint64_t>(static_cast<int64_t>(value));
  } else if (kind == eWQJSONKind_String) {
    wchar_t* text = nullptr;
    if (SUCCEEDED(expires->GetString(&text)) && text != nullptr) {
      // The lifetime may also come as a JSON string. Text without a number gives 0, so the token
      // counts as expired at once.
      seconds = wcstoul(text, nullptr, 0);
    }
    free(text);
  }
  // Seconds become milliseconds on the clock that EnsureToken reads: with now at 1,000,000 and a
  // lifetime of 3600 the expiry is 4,600,000.
  expiry_ = NowMsWholeSeconds() + seconds * 1000;
  return S_OK;
}

// With a refresh token, a current access token is used, an old one is refreshed, and the user is
// asked only on S_FALSE. An expiry of 0 is never later than now, so in that case each call
// refreshes.
HRESULT COAuth2Core::EnsureToken() {
  const uint64_t now = NowMsWholeSeconds();
  if (refreshToken_.Present()) {
    if (now < expiry_ && accessToken_.Present()) {
      return S_OK;
    }
    HRESULT hr = RefreshAccessToken();
    if (FAILED(hr)) {
      return hr;
    }
    return hr == S_FALSE ? SignIn() : S_OK;
  }
  // The subtraction is unsigned on purpose of the zero case: an expiry of 0 wraps to the largest
  // value and the token counts as current. With 5000, a time of 4999 still passes and 5000 leads
  // to the sign-in.
  if (now == 0 || now <= expiry_ - 1) {
    return S_OK;
  }
  return SignIn();
}

// Leaves the refresh token case to EnsureToken. Without one, a current access token is enough;
// unlike EnsureToken, an object that has no token at all goes to the sign-in here.
HRESULT COAuth2Core::Refresh() {
  if (!configured_) {
    return E_NOT_INITIALIZED;
  }
  if (refreshToken_.Present()) {
    return EnsureToken();
  }
  if (accessToken_.Present()) {
    const uint64_t now = NowMsWholeSeconds();
    if (expiry_ == 0 || now == 0 || now < expiry_) {
      return S_OK;
    }
  }
  return SignIn();
}

HRESULT COAuth2Core::AuthorizeRequest(iWQHttpRequest* request, const wchar_t* url) {
  // A URL with this parameter gets no Authorization header. S_FALSE tells the caller so, and the
  // tokens are neither checked nor renewed.
  if (url != nullptr && wcsstr(url, L"&tempauth=") != nullptr) {
    return S_FALSE;
  }
  if (request == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = EnsureToken();
  if (FAILED(hr)) {
    return hr;
  }
  // EnsureToken goes by the expiry when there is no refresh token and can succeed without an
  // access token, so its presence is checked before the header is built.
  if (!accessToken_.Present()) {
    return E_FAIL;
  }
  const SecretWString value = BstrText(accessToken_);
  hr = request->AddHeader(L"Authorization", value.c_str());
  return FAILED(hr) ? hr : S_OK;
}

// Looks for an OAuth2 error in the reply and tries to get new tokens where that can help. Its
// findings go into the two flags: a recognized error, and even a failed renewal, still returns
// S_OK. A body that is empty or not JSON counts as no error.
HRESULT COAuth2Core::CheckResponse(iWQHttpRequest* request, int32_t* errorReply, int32_t* renewed) {
  if (!configured_) {
    return E_NOT_INITIALIZED;
  }
  if (request == nullptr) {
    return E_INVALIDARG;
  }
  int32_t error = 0;
  int32_t fresh = 0;
  uint8_t* body = nullptr;
  uint32_t length = 0;
  HRESULT hr = ReadBody(request, &body, &length);
  if (FAILED(hr)) {
    return hr;
  }
  WQComPtr<iWQJSONItem> reply;
  if (body != nullptr && length != 0 &&
      SUCCEEDED(WQJSON_Parse(reinterpret_cast<const char*>(body), length, reply.Put()))) {
    std::wstring text;
    WQComPtr<iWQJSONItem> description;
    if (SUCCEEDED(MemberText(reply.Get(), L"error", &text))) {
      error = 1;
      // invalid_grant means the server no longer accepts the grant, so refreshing is skipped and
      // the user signs in. Other "error" texts are reported without a renewal.
      if (wcscasecmp(text.c_str(), L"invalid_grant") == 0) {
        fresh = SUCCEEDED(SignIn()) ? 1 : 0;
      }
    } else if (SUCCEEDED(reply->GetMember(L"error_description", description.Put(), 0))) {
      error = 1;
      uint32_t status = 0;
      request->GetStatus(&status, nullptr);
      // A reply with only a description says too little by itself; the status decides. With 401 a
      // refresh is tried first, and the sign-in follows only on S_FALSE.
      if (status == 401) {
        HRESULT step = RefreshAccessToken();
        if (step == S_FALSE) {
          step = SignIn();
        }
        fresh = SUCCEEDED(step) ? 1 : 0;
      }
    }
  }
  FreeBody(body, length);
  if (errorReply != nullptr) {
    *errorReply = error;
  }
  if (renewed != nullptr) {
    *renewed = fresh;
  }
  return S_OK;
}

// The client id and secret are not among the values written. With saveAccess_ 0 the server
// addresses and the login are still saved, but scope, tokens and expiry are removed.
HRESULT COAuth2Core::WriteValues(ConfigWriter& w) {
  HRESULT hr = w.String(L"AuthServerUrl", authServerUrl_);
  if (SUCCEEDED(hr)) hr = w.String(L"AuthRedirectUri", redirectUri_);
  if (SUCCEEDED(hr)) hr = w.String(L"ServerUrl", serverUrl_);
  if (SUCCEEDED(hr)) hr = w.Dword(L"SaveAccess", static_cast<uint32_t>(saveAccess_));
  if (SUCCEEDED(hr) && saveAccess_ != 0) {
    hr = w.String(L"TokenScope", tokenScope_);
    if (SUCCEEDED(hr)) hr = w.Protected(L"TokenAccess", accessToken_.Get(), accessToken_.Size());
    if (SUCCEEDED(hr)) hr = w.Protected(L"TokenRefresh", refreshToken_.Get(), refreshToken_.Size());
    if (SUCCEEDED(hr)) hr = w.Qword(L"TokenExpiresIn", expiry_);
  } else if (SUCCEEDED(hr)) {
    // Tokens an earlier save kept must not outlive the user's choice.
    hr = w.Remove({L"TokenScope", L"TokenAccess", L"TokenRefresh", L"TokenExpiresIn"});
  }
  if (SUCCEEDED(hr)) hr = w.String(L"Login", login_);
  return hr;
}

HRESULT COAuth2Core::SaveToRegistry() {
  // The type is written first and then the values, inside one SaveWith call; the share variant
  // adds its link through its own WriteValues.
  return SaveWith([this](ConfigWriter& w) {
    HRESULT hr = w.Qword(L"AuthType", static_cast<uint64_t>(AuthType()));
    return FAILED(hr) ? hr : WriteValues(w);
  });
}

// Reads straight into the members, so a failure halfway leaves the values read so far. Missing
// values keep what the members held.
HRESULT COAuth2Core::ReadValues(ConfigReader& r) {
  auto optional = [](HRESULT hr) { return IsMissing(hr) ? S_OK : hr; };
  HRESULT hr = optional(r.String(L"AuthServerUrl", &authServerUrl_));
  if (SUCCEEDED(hr)) hr = optional(r.String(L"ServerUrl", &serverUrl_));
  // A missing SaveAccess counts as 1, so stored tokens are still looked for.
  uint32_t saveAccess = 1;
  if (SUCCEEDED(hr)) hr = optional(r.Dword(L"SaveAccess", &saveAccess));
  if (FAILED(hr)) {
    return hr;
  }
  saveAccess_ = static_cast<int32_t>(saveAccess);
  if (saveAccess_ != 0) {
    // A configuration saved without a redirect URI has none to read.
    hr = optional(r.String(L"AuthRedirectUri", &redirectUri_));
    if (FAILED(hr)) {
      return hr;
    }
    // A token that is missing or cannot be unprotected does not fail the load: the object goes on
    // without it, and the other values stay usable.
    if (FAILED(r.Protected(L"TokenAccess", &accessToken_))) {
      accessToken_.Reset();
    }
    if (FAILED(r.Protected(L"TokenRefresh", &refreshToken_))) {
      refreshToken_.Reset();
    }
    hr = optional(r.String(L"TokenScope", &tokenScope_));
    if (SUCCEEDED(hr)) hr = optional(r.Qword(L"TokenExpiresIn", &expiry_));
  }
  if (SUCCEEDED(hr)) hr = optional(r.String(L"Login", &login_));
  return hr;
}

HRESULT COAuth2Core::LoadFromRegistry(REFGUID id) {
  uint64_t key = 0;
  HRESULT hr = OpenForLoad(id, &key);
  if (FAILED(hr)) {
    return hr;
  }
  ConfigReader reader(key);
  return ReadValues(reader);
}

HRESULT COAuth2Core::Load(REFGUID id) {
  if (configured_) {
    return E_ALREADY_INITIALIZED;
  }
  HRESULT hr = LoadFromRegistry(id);
  if (FAILED(hr)) {
    return hr;
  }
  // The id is taken over only after the values were read, and Recompute runs last because it has
  // to see them.
  id_ = id;
  Recompute();
  return S_OK;
}

// ---------------------------------------------------------------------------
// The share-invitation variant.

HRESULT CWQWebAuthMSShare::SetInvitationLink(const wchar_t* link) {
  invitationLink_ = Str(link);
  return S_OK;
}

// The link is written whatever saveAccess_ says, after the base values.
HRESULT CWQWebAuthMSShare::WriteValues(ConfigWriter& w) {
  HRESULT hr = COAuth2Core::WriteValues(w);
  return FAILED(hr) ? hr : w.String(L"InvitationLink", invitationLink_);
}

HRESULT CWQWebAuthMSShare::ReadValues(ConfigReader& r) {
  HRESULT hr = COAuth2Core::ReadValues(r);
  if (SUCCEEDED(hr)) {
    std::wstring link;
    // The link is optional: if it cannot be read, for whatever reason, the load still succeeds and
    // the present link stays.
    if (SUCCEEDED(r.String(L"InvitationLink", &link))) {
      invitationLink_ = link;
    }
  }
  return hr;
}

// Follows the same course as COAuth2Core::SignIn, with the share callbacks and the invitation link
// added. It does not ask WQWEB_ShouldAskSignIn, and it builds the prompt from login and label
// without looking at promptText_.
HRESULT CWQWebAuthMSShare::SignIn() {
  if (!configured_) {
    return E_NOT_INITIALIZED;
  }
  std::wstring url;
  HRESULT hr = BuildAuthorizeUrl(&url);
  if (FAILED(hr)) {
    return hr;
  }
  wchar_t* prompt = nullptr;
  hr = WQWEB_BuildSignInPrompt(login_.empty() ? nullptr : login_.c_str(),
                               accountLabel_.empty() ? nullptr : accountLabel_.c_str(), &prompt);
  if (FAILED(hr)) {
    return hr;
  }
  WQWEB_ShareSignInCallback primary = nullptr;
  WQWEB_ShareSignInCallback fallback = nullptr;
  WQWEB_GetSignInCallbacks(nullptr, nullptr, nullptr, &primary, &fallback);
  wchar_t* code = nullptr;
  wchar_t* returnedState = nullptr;
  hr = RunCallbackChain(shareCallback_, primary, fallback, [&](WQWEB_ShareSignInCallback callback) {
    // As in the base class, the answer of a primary that asked for the fallback is released before
    // the fallback fills the same pointers.
    FreeSecretText(code);
    FreeSecretText(returnedState);
    code = nullptr;
    returnedState = nullptr;
    return callback(invitationLink_.empty() ? nullptr : invitationLink_.c_str(), url.c_str(), prompt,
                    state_.c_str(), userAgent_.c_str(), ssoFlag_, &code, &returnedState, nullptr);
  });
  free(prompt);
  if (FAILED(hr)) {
    FreeSecretText(code);
    FreeSecretText(returnedState);
    return hr;
  }
  // Both texts change owner here; the check of the state and the code exchange are shared with the
  // base class.
  return ExchangeSignInAnswer(code, returnedState);
}

}  // namespace wqweb

// The new object is not configured: until that is done, SignIn, Refresh and CheckResponse answer
// E_NOT_INITIALIZED.
HRESULT WQWEB_CreateOAuth2WebAuth(iWQWebAuth** out) {
  return wqweb::CWQWebAuthOAuth2::CreateInstance(iWQWebAuth::kIid, reinterpret_cast<void**>(out));
}

HRESULT WQWEB_CreateMSShareWebAuth(iWQWebAuth** out) {
  return wqweb::CWQWebAuthMSShare::CreateInstance(iWQWebAuth::kIid, reinterpret_cast<void**>(out));
}
