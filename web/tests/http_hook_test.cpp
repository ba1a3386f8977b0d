// The host's hooks: without a request factory every web request of every
// kind ends with E_NOTIMPL; callbacks replace and hand back.
#include <gtest/gtest.h>

#include "foundation/wqstring.h"
#include "support/web_env.h"
#include "web/wqhttp.h"
#include "web/wqwebauth.h"

namespace http_hook_test {

namespace {

// Primary and Fallback are only compared by address in the last test, which never calls them.
// There are two of them so that a mix-up between the sign-in slot and the fallback slot shows.
HRESULT Primary(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, void*, uint32_t, uint32_t, wchar_t**,
                wchar_t**, int32_t*) {
  return S_OK;
}

HRESULT Fallback(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, void*, uint32_t, uint32_t,
                 wchar_t**, wchar_t**, int32_t*) {
  return S_OK;
}

TEST(HttpHook, NoFactoryMeansNotImplemented) {
  webtest::WebEnv env;
  // A junk non-null start value: the null check below then proves that a failing call still writes
  // its out parameter. It must not be used as an object.
  iWQHttpRequest* request = reinterpret_cast<iWQHttpRequest*>(1);
  EXPECT_EQ(WQWEB_CreateHttpRequest(&request), E_NOTIMPL);
  EXPECT_EQ(request, nullptr);
  EXPECT_EQ(WQWEB_CreateHttpRequest(nullptr), E_INVALIDARG);
  // After this a non-null factory is registered, yet creating a request still gives E_NOTIMPL. A
  // non-null factory therefore doesn't tell a caller that requests work.
  WQWEB_InstallStubHttpRequestFactory();
  EXPECT_NE(WQWEB_GetHttpRequestFactory(), nullptr);
  EXPECT_EQ(WQWEB_CreateHttpRequest(&request), E_NOTIMPL);
}

TEST(HttpHook, EveryTokenRequestEndsNotImplementedWithoutAFactory) {
  webtest::WebEnv env;
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, &webtest::ScriptedShareSignIn, nullptr);
  for (auto factory : {&WQWEB_CreateOAuth2WebAuth, &WQWEB_CreateMSShareWebAuth}) {
    WQComPtr<iWQWebAuth> auth;
    ASSERT_EQ(factory(auth.Put()), S_OK);
    WQComPtr<iWQWebAuthOAuth2> oauth;
    ASSERT_EQ(auth.As(&oauth), S_OK);
    // The test frees this string right after Configure and needs the token only later, in
    // EnsureToken.
    WQBstr refresh = WQBSTR_Alloc(L"r-token");
    ASSERT_EQ(oauth->Configure(L"https://login.example/tenant/oauth2/v2.0", L"https://localhost/cb", L"client",
                               nullptr, nullptr, nullptr, 0, refresh, nullptr, nullptr, 0, nullptr),
              S_OK);
    WQBSTR_Free(refresh);
    // The refresh cannot be sent; the exchange after a sign-in neither.
    EXPECT_EQ(oauth->EnsureToken(), E_NOTIMPL);
    // Without tokens a refresh signs in; the code then cannot be exchanged.
    webtest::QueueSignIn({S_OK, L"code-1"});
    // A second object is needed because the first one holds a refresh token and would try that
    // instead of signing in.
    WQComPtr<iWQWebAuth> other;
    ASSERT_EQ(factory(other.Put()), S_OK);
    WQComPtr<iWQWebAuthOAuth2> second;
    ASSERT_EQ(other.As(&second), S_OK);
    ASSERT_EQ(second->Configure(L"https://login.example", nullptr, L"client", nullptr, nullptr, nullptr, 0, nullptr,
                                nullptr, nullptr, 0, nullptr),
              S_OK);
    EXPECT_EQ(second->Refresh(), E_NOTIMPL);
  }
}

TEST(HttpHook, CallbacksAreReplacedOnlyWhenGiven) {
  webtest::WebEnv env;
  WQWEB_SetSignInCallbacks(&Primary, &Fallback, nullptr, nullptr, nullptr);
  // Null leaves a slot as it was, so the two calls add up: slots one and two come from the first
  // call, slot four from this one.
  WQWEB_SetSignInCallbacks(nullptr, nullptr, nullptr, &webtest::ScriptedShareSignIn, nullptr);
  WQWEB_SignInCallback signIn = nullptr;
  WQWEB_SignInCallback fallback = nullptr;
  // Starts non-null so that the check for nullptr proves the getter reports a slot that was never
  // filled. The fifth out pointer is null because a caller may leave out what it doesn't want.
  WQWEB_CredentialCallback credentials = reinterpret_cast<WQWEB_CredentialCallback>(1);
  WQWEB_ShareSignInCallback share = nullptr;
  WQWEB_GetSignInCallbacks(&signIn, &fallback, &credentials, &share, nullptr);
  EXPECT_EQ(signIn, &Primary);
  EXPECT_EQ(fallback, &Fallback);
  EXPECT_EQ(credentials, nullptr);
  EXPECT_EQ(share, &webtest::ScriptedShareSignIn);
}

}  // namespace

}  // namespace http_hook_test
